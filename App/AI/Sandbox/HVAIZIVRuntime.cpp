#include "App/AI/Sandbox/HVAIZIVRuntime.h"

#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVGuestFiles.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeQueue.h"
#include "App/AI/Sandbox/HVAIZIVRuntimeState.h"
#include "App/AI/Sandbox/HVAIZIVVerdicts.h"
#include "App/AI/Sandbox/LBResourceStore.h"
#include "App/AI/Sandbox/ZIVRootDigest.h"
#include "App/AI/Sandbox/ZIVRootImport.h"
#include "App/Remote/LBRemotePorts.h"
#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/fs/tty.h"
#include "Emulator/kernel/socket.h"
#include "Emulator/kernel/task.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/NameServers.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/UUID.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QMap>
#include <QSet>
#include <QUrl>

#include <cerrno>
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hvai {

namespace {

constexpr int kTerminalMajor = 136;
constexpr int kDefaultConcurrency = 8;

QByteArray ArgBuffer(const QStringList& strings) {
    QByteArray b;
    for (const QString& s : strings) {
        b += s.toUtf8();
        b.append('\0');
    }
    b.append('\0');
    return b;
}

using ziv::HasControl;
using ziv::ValidUtf8;

// Output text: UTF-8, skipping up to three leading bytes of a cut ring,
// else ISO Latin-1.

QString OutputText(const QByteArray& tail, bool truncated) {
    for (int skip = 0; skip <= (truncated ? 3 : 0) && skip < std::max<int>(1, tail.size()); skip++) {
        const QByteArray part = tail.mid(skip);
        if (ValidUtf8(part)) return QString::fromUtf8(part);
    }
    return QString::fromLatin1(tail);
}

uint64_t RandomContext() {
    uint64_t v = 0;
    while (v == 0)
        if (getrandom(&v, sizeof(v), 0) != (ssize_t)sizeof(v)) v = (uint64_t)fw::SystemUptime() * 2654435761u + 1;
    return v;
}

}  // namespace

// ------------------------------------------------------------ the kernel side

namespace {

int DriverWrite(struct tty* tty, const void* buf, size_t len, bool) {
    if (len) HVAIZIVRuntime::shared().receive(QByteArray(static_cast<const char*>(buf), (qsizetype)len), tty->num);
    return (int)len;
}
void DriverReaderWaiting(struct tty* tty) { HVAIZIVRuntime::shared().readerWaiting(tty->num); }
const struct tty_driver_ops kDriverOps = {nullptr, nullptr, nullptr, DriverWrite, nullptr, nullptr, DriverReaderWaiting};
struct tty_driver gJobTerminals = {&kDriverOps, 0, nullptr, 0};

void ListenerHook(uint64_t job, int fd, int port, bool active) {
    HVAIZIVRuntime::shared().listener(job, fd, port, active);
}

// Guest connections pass the same address policy as the app's own.
int ConnectPolicy(const struct sockaddr* addr, socklen_t) {
    const fw::HttpAddressPolicy policy = HVAIZIVRuntime::addressPolicy();
    if (!policy) return 0;
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        port = ntohs(in->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        port = ntohs(in6->sin6_port);
    } else {
        return 0;
    }
    return policy(QString::fromLatin1(text), port) ? 0 : -EACCES;
}

// Host services on the loopback that are not the guest's own: refused
// unless the user lets them through ("LumbraZIVHostLoopbackPorts": "all",
// or ports separated by commas or spaces; empty by default). Name servers
// the guest's resolver may be pointed at stay reachable; the app's own
// remote-access listeners never are, whatever the setting says.
int LoopbackPolicy(int port, int) {
    if (port == (int)lb::RemotePort() || port == (int)lb::RemoteDAVPort()) return -ECONNREFUSED;
    fw::Defaults& defaults = fw::Defaults::standard();
    if (port == 53) return 0;
    return HVAIZIVRuntime::hostLoopbackPortAllowed(defaults.string(QStringLiteral("LumbraZIVHostLoopbackPorts")), port)
               ? 0
               : -ECONNREFUSED;
}

void ExitHook(struct task* t, int status) {
    int pid = t->group && t->group->leader ? t->group->leader->pid : t->pid;
    HVAIZIVRuntime::shared().exited(pid, status);
}

}  // namespace

void ReleaseTTY(struct tty* t) {
    lock(&ttys_lock);
    tty_release(t);
    unlock(&ttys_lock);
}

struct tty* RetainTTY(struct tty* t) {
    lock(&ttys_lock);
    lock(&t->lock);
    t->refcount++;
    unlock(&t->lock);
    unlock(&ttys_lock);
    return t;
}

namespace {

void DiscardUnstartedTask(struct task* t) { discard_new_init_child(t); }

}  // namespace

guest::winsize WindowOf(int columns, int rows) {
    guest::winsize ws{};
    ws.row = (uint16_t)std::clamp(rows, 1, 300);
    ws.col = (uint16_t)std::clamp(columns, 20, 500);
    return ws;
}

// ------------------------------------------------------------ the runtime

HVAIZIVRuntime& HVAIZIVRuntime::shared() {
    // The runtime lives for the process, but its queue must be done before
    // the process's statics go at exit: a session still being prepared when
    // the app quits would otherwise run on into destroyed objects. When the
    // application object goes (or at exit without one), the queue finishes
    // what it was asked to do and takes nothing more.
    static HVAIZIVRuntime* runtime = [] {
        auto* made = new HVAIZIVRuntime();
        void (*finish)() = [] {
            // The queue's last blocks may still hand history to the
            // writer, which then puts all it holds on disk.
            HVAIZIVRuntime::shared().d_->queue.close();
            HVAIZIVRuntime::shared().d_->historyWriter.close();
        };
        if (QCoreApplication::instance())
            qAddPostRoutine(finish);
        else
            std::atexit(finish);
        return made;
    }();
    return *runtime;
}

HVAIZIVRuntime::HVAIZIVRuntime() : d_(std::make_shared<State>()) {}

void HVAIZIVRuntime::drainForTesting() { d_->queue.sync([] {}); }

QString HVAIZIVRuntime::archivePath() {
    return QDir(fw::AppPaths::bundleRoot()).filePath(QStringLiteral("zIV/alpine-minirootfs-3.21.0-aarch64.tar.gz"));
}

QString HVAIZIVRuntime::developerToolsArchivePath() {
    return QDir(fw::AppPaths::bundleRoot()).filePath(QStringLiteral("zIV/developer-tools.tar"));
}

bool HVAIZIVRuntime::developerToolsAvailable() {
    return QFileInfo(developerToolsArchivePath()).isFile() || LBResourceStore::entry(QStringLiteral("developer-tools"));
}

QString HVAIZIVRuntime::reverseToolsArchivePath() {
    return QDir(fw::AppPaths::bundleRoot()).filePath(QStringLiteral("zIV/reverse-tools.tar"));
}

bool HVAIZIVRuntime::reverseToolsAvailable() {
    return QFileInfo(reverseToolsArchivePath()).isFile() || LBResourceStore::entry(QStringLiteral("reverse-tools"));
}

bool HVAIZIVRuntime::fileHasDigest(const QString& path, const QString& digest) {
    if (digest.isEmpty() || ziv::FileIdentity(path) == "-") return false;
    const QString name = QStringLiteral("digest:") + path;
    const QList<ziv::TrackedFile> files{{path, true}};
    const QByteArray identity = ziv::Identities(files, digest.toLatin1());
    if (ziv::Vouched(name, identity)) return true;
    if (fw::Sha256HexOfFile(path) != digest) return false;
    ziv::Vouch(name, identity, files, digest.toLatin1());
    return true;
}

bool HVAIZIVRuntime::available() {
    static const bool ok = fileHasDigest(archivePath(), QString::fromLatin1(kZIVRootArchiveSHA256));
    return ok;
}

QString HVAIZIVRuntime::sessionKey(const QString& session) {
    if (session.isEmpty()) return QStringLiteral("missing");
    return fw::Sha256Hex(session);
}

QString HVAIZIVRuntime::environmentKey() { return HVAIZIVEnvironment::sharedKey(); }

QString HVAIZIVRuntime::environmentFolder() {
    return HVAIZIVEnvironment::basePath() + QLatin1Char('/') + environmentKey() + QStringLiteral("/data");
}

QString HVAIZIVRuntime::environmentMountPoint() { return QStringLiteral("/sessions/") + environmentKey(); }

void SetState(HVAIZIVRuntime::State& d, const QString& text, const QString& session) {
    {
        std::lock_guard<std::mutex> g(d.mu);
        d.states.insert(HVAIZIVRuntime::sessionKey(session), text);
    }
    Main([session, text] {
        fw::NotificationCenter::defaultCenter().post(HVAIZIVStatusChanged, session, {{QStringLiteral("state"), text}});
    });
}

// The importer reports in the C libraries' English: the user reads why in
// Chinese, with the library's own words kept as the detail.
static QString RootImportText(const rootfs_error& e) {
    const QString detail = QString::fromUtf8(e.message ? e.message : "");
    const QString tail = detail.isEmpty() ? QString() : QStringLiteral("（%1）").arg(detail);
    // A full or read-only disk is the root failing to take the files, not
    // the archive failing to be read.
    const bool full = e.code == ENOSPC || e.code == EROFS || e.code == EDQUOT;
    switch (e.type) {
    // The host's own detail is only strerror's English for the same code.
    case ROOTFS_HOST: return (full ? QStringLiteral("写入失败：") : QString()) + fw::ErrnoText(e.code);
    case ROOTFS_CANCELLED: return QStringLiteral("已取消");
    case ROOTFS_SQLITE: return QStringLiteral("文件信息数据库读写失败") + tail;
    default:
        // libarchive passes the file system's errno through; its other
        // codes only say the data is not an archive it can read.
        if (full) return QStringLiteral("写入失败：") + fw::ErrnoText(e.code) + tail;
        for (int file : {ENOENT, EACCES, EPERM, EISDIR, EIO})
            if (e.code == file) return QStringLiteral("归档无法读取：") + fw::ErrnoText(e.code) + tail;
        return QStringLiteral("归档无法读取或已损坏") + tail;
    }
}

// Archives go into an environment root with their owners, modes and device
// nodes, which metafs keeps in the root's database beside the files.
bool ZIVImportRoot(const QString& archive, const QString& root, QString* message, bool into) {
    const QByteArray a = QFile::encodeName(archive), r = QFile::encodeName(root);
    rootfs_error e{};
    const bool ok = into ? metafs_import_into(r.constData(), a.constData(), &e)
                         : metafs_import_root_error(r.constData(), a.constData(), &e);
    if (!ok && message) *message = RootImportText(e);
    free(e.message);
    return ok;
}

namespace {

// The names of an archive's entries, one a line as `tar -t` gives them, so
// the tools it put in place can be removed again; the list goes into the
// root as a file of its own (through an archive, so the guest sees it).
void WriteToolList(const QString& archivePath, const QString& root, const char* listName) {
    struct archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    QByteArray names;
    if (archive_read_open_filename(a, QFile::encodeName(archivePath).constData(), 65536) == ARCHIVE_OK) {
        struct archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            names += archive_entry_pathname(e);
            names += '\n';
        }
    }
    archive_read_free(a);
    if (names.isEmpty()) return;
    const QString list = root + QStringLiteral(".list.tgz");
    struct archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_pax_restricted(w);
    if (archive_write_open_filename(w, QFile::encodeName(list).constData()) == ARCHIVE_OK) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, listName);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, names.size());
        archive_entry_set_mtime(e, time(nullptr), 0);
        archive_write_header(w, e);
        archive_write_data(w, names.constData(), (size_t)names.size());
        archive_entry_free(e);
        archive_write_close(w);
    }
    archive_write_free(w);
    QString message;
    if (!ZIVImportRoot(list, root, &message, true)) qWarning("zIV: tool list not written: %s", qPrintable(message));
    QFile::remove(list);
}

QString KernelRoot() { return HVAIZIVEnvironment::basePath() + QStringLiteral("/kernel"); }
QString EnvironmentRoot() { return HVAIZIVEnvironment::basePath() + QLatin1Char('/') + HVAIZIVEnvironment::sharedKey(); }
QString EnvironmentPoint() { return QStringLiteral("/sessions/") + HVAIZIVEnvironment::sharedKey(); }

// Two app processes on one container unpack one at a time.
struct InstallLock {
    int fd;
    InstallLock() {
        fd = ::open(QFile::encodeName(HVAIZIVEnvironment::basePath() + QStringLiteral("/.install.lock")).constData(),
                    O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~InstallLock() {
        if (fd >= 0) ::close(fd);
    }
};

// Unpacks the root archive into a root folder once: into a staging folder
// beside it, marked complete and moved into place. A folder that is there
// without the marker is never replaced.
bool InstallRoot(const QString& root, fw::Error* error) {
    InstallLock lock;
    const QString marker = root + QStringLiteral("/.lumbra-rootfs-v1");
    if (fw::Files::exists(marker)) return true;
    if (fw::Files::exists(root))
        return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("沙盒初始化未完成，已保留原目录；请在终端页面重试或检查存储空间。"));
    const QString partial = root + QStringLiteral(".partial-") + fw::UUID::string();
    auto failed = [&](const fw::Error& e) {
        fw::Files::removeRecursively(partial);
        return fw::fail(error, e);
    };
    if (::mkdir(QFile::encodeName(partial).constData(), 0700) != 0)
        return failed(ZIVError(QStringLiteral("Linux 根文件系统初始化失败：%1").arg(fw::ErrnoText(errno))));
    QString message;
    if (!ZIVImportRoot(HVAIZIVRuntime::archivePath(), partial, &message))
        return failed(ZIVError(QStringLiteral("Linux 根文件系统初始化失败：%1").arg(message.isEmpty() ? QStringLiteral("原因不明") : message)));
    fw::Error e;
    ::chmod(QFile::encodeName(partial).constData(), 0700);
    if (!fw::Files::writeAtomically(partial + QStringLiteral("/.lumbra-rootfs-v1"), QByteArray(kZIVRootArchiveSHA256), &e) ||
        !fw::Files::renameNoReplace(partial, root, &e))
        return failed(e);
    return true;
}

// The developer tools install from the bundle's offline archive unless the
// user turned their automatic install off (before the environment is
// mounted, straight into its root).
void InstallDeveloperToolsArchive() {
    const QString data = HVAIZIVRuntime::environmentFolder();
    const QVariant autoload = fw::Defaults::standard().object(QStringLiteral("LumbraZIVDeveloperToolsAutoload"));
    const QString toolMarker = data + QStringLiteral("/usr/local/share/lumbra/developer-tools");
    if ((autoload.isValid() && !autoload.toBool()) || !QFileInfo(HVAIZIVRuntime::developerToolsArchivePath()).isFile() ||
        fw::Files::exists(toolMarker))
        return;
    QString message;
    if (!ZIVImportRoot(HVAIZIVRuntime::developerToolsArchivePath(), EnvironmentRoot(), &message, true))
        qWarning("zIV: developer tools not installed: %s", qPrintable(message));
    else
        WriteToolList(HVAIZIVRuntime::developerToolsArchivePath(), EnvironmentRoot(), "usr/local/share/lumbra/developer-tools.files");
}

// A metafs root mounted at a point of the kernel's namespace.
int MountRoot(const QString& root, const char* point) {
    char* real = realpath(QFile::encodeName(root + QStringLiteral("/data")).constData(), nullptr);
    if (!real) return -ENOENT;
    const QByteArray info = "db=" + QFile::encodeName(root + QStringLiteral("/fsmeta.db"));
    lock(&mounts_lock);
    const int err = do_mount(&metafs, real, point, info.constData(), 0);
    unlock(&mounts_lock);
    free(real);
    return err;
}

// The current task's root and working folder become the guest path.
int SetRoot(const char* path) {
    struct fd* f = generic_open(path, guest::O_DIRECTORY_, 0);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    fs_chroot(current->fs, f);
    fs_chdir(current->fs, fd_retain(f));
    return 0;
}

// The device nodes every root has, and the links to the caller's own
// descriptors a Linux /dev has beside them (/dev/stdin, /dev/fd, which
// scripts name); existing entries stay as they are.
void Devices() {
    generic_mkdirat(AT_PWD, "/dev", 0755);
    generic_mkdirat(AT_PWD, "/dev/pts", 0755);
    static const struct {
        const char* path;
        uint32_t major, minor;
    } nodes[] = {{"/dev/console", 4, 1}, {"/dev/tty", 5, 0},    {"/dev/ptmx", 5, 2},    {"/dev/null", 1, 3},
                 {"/dev/zero", 1, 5},    {"/dev/full", 1, 7},   {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}};
    for (const auto& n : nodes) generic_mknodat(AT_PWD, n.path, guest::S_IFCHR_ | 0666, guest::dev_make(n.major, n.minor));
    static const struct {
        const char* path;
        const char* target;
    } links[] = {{"/dev/fd", "/proc/self/fd"},
                 {"/dev/stdin", "/proc/self/fd/0"},
                 {"/dev/stdout", "/proc/self/fd/1"},
                 {"/dev/stderr", "/proc/self/fd/2"}};
    for (const auto& l : links) generic_symlinkat(l.target, AT_PWD, l.path);
}

}  // namespace

// The guest's resolver configuration from the host's name servers: IPv4
// before IPv6, and the fallback server (a setting) when there is none.
QByteArray HVAIZIVRuntime::deviceDNS() { return resolverConfiguration(fw::SystemNameServers()); }

QByteArray HVAIZIVRuntime::resolverConfiguration(const QList<fw::NameServer>& servers) {
    QStringList lines{QStringLiteral("options timeout:3 attempts:2")}, six;
    for (const fw::NameServer& s : servers)
        (s.ipv6 ? six : lines) << QStringLiteral("nameserver %1").arg(s.address);
    lines += six;
    if (lines.size() == 1) {
        const QString fallback = fw::Defaults::standard().object(QStringLiteral("LumbraZIVFallbackNameServer")).toString();
        lines << QStringLiteral("nameserver ") + (fallback.isEmpty() ? QStringLiteral("1.1.1.1") : fallback);
    }
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

namespace {

// The runtime's console: what init and the kernel write to it is dropped.
int ConsoleInit(struct tty*) { return 0; }
int ConsoleWrite(struct tty*, const void*, size_t len, bool) { return (int)len; }
const struct tty_driver_ops kConsoleOps = {ConsoleInit, nullptr, nullptr, ConsoleWrite, nullptr, nullptr, nullptr};
struct tty* gConsoleTTYs[8];
struct tty_driver gConsole = {&kConsoleOps, 4, gConsoleTTYs, 8};

}  // namespace

// The sandbox folder's pending maintenance and migration, under the
// install lock; the shared database's check is left owed.
static bool PrepareBase(HVAIZIVRuntime::State& d, const QString& base, fw::Error* error) {
    bool owed = false;
    if (!HVAIZIVEnvironment::upgradeFlatRootAtBase(HVAIZIVEnvironment::sharedKey(), base, error) ||
        !HVAIZIVEnvironment::applyPendingAtBase(base, error) || !HVAIZIVEnvironment::prepareSharedLeavingCheckAtBase(base, &owed, error))
        return false;
    d.sharedCheckOwed = owed;
    return true;
}

// Boots the kernel on the queue (once per process) on its own root, after
// the sandbox folder's pending maintenance and migration.
static bool Boot(HVAIZIVRuntime::State& d, const QString& session, fw::Error* error) {
    if (d.booted) return true;
    if (d.bootFailed)
        return fw::fail(error, kZIVErrorDomain, 1, d.failure.isEmpty() ? QStringLiteral("内核启动失败，请重新打开 App。") : d.failure);
    if (const char* missing = jit_host_missing_features()) {
        // Translated code would stop on the first instruction this processor
        // lacks: say so once instead of crashing the app.
        std::lock_guard<std::mutex> g(d.mu);
        d.bootFailed = true;
        d.failure = QStringLiteral("此处理器缺少 Linux 环境所需的指令 (%1)，请使用为此处理器构建的版本。").arg(QString::fromUtf8(missing));
        return fw::fail(error, kZIVErrorDomain, 1, d.failure);
    }
    SetState(d, QStringLiteral("正在初始化 Linux"), session);
    const QString base = HVAIZIVEnvironment::basePath();
    if (!fw::Files::createDirectories(base, error, 0700)) return false;
    {
        // The shared database's check, started ahead, goes on while the
        // kernel boots on its own root; the environment's mount waits for
        // its verdict (MountEnvironment).
        InstallLock lock;
        if (!PrepareBase(d, base, error)) return false;
    }
    if (!InstallRoot(KernelRoot(), error)) return false;
    struct task* saved = current;
    int err = MountRoot(KernelRoot(), "");
    if (err == 0) err = start_first_process();
    if (err < 0) {
        current = saved;
        std::lock_guard<std::mutex> g(d.mu);
        d.bootFailed = true;
        d.failure = QStringLiteral("zIV 内核启动失败 (%1)，请重启 App 后重试。").arg(err);
        return fw::fail(error, kZIVErrorDomain, 1, d.failure);
    }
    d.init = current;
    lock(&ttys_lock);
    tty_drivers[4] = &gConsole;
    unlock(&ttys_lock);
    set_console_device(4, 1);
    Devices();
    create_stdio("/dev/console", 4, 1);
    generic_mkdirat(AT_PWD, "/sessions", 0700);
    exit_hook = ExitHook;
    ziv::StartMemoryMonitor();
    ziv_listener_hook = ListenerHook;
    ziv_connect_policy = ConnectPolicy;
    ziv_loopback_policy = LoopbackPolicy;
    current = saved;
    std::lock_guard<std::mutex> g(d.mu);
    d.booted = true;
    return true;
}

// The shared environment at /sessions/<key> of the kernel's namespace, once
// per process; the init task's root from then on, and every job's.
static bool MountEnvironment(HVAIZIVRuntime::State& d, const QString& session, fw::Error* error) {
    const QString key = HVAIZIVEnvironment::sharedKey();
    if (d.environmentEntered) return true;
    AsInit as(d.init);
    const QByteArray point = EnvironmentPoint().toUtf8();
    if (!d.mounts.contains(key)) {
        SetState(d, QStringLiteral("正在准备共享工具环境"), session);
        // Nothing opens the shared database before it passed its check:
        // neither the tools' install into it nor the mount.
        if (d.sharedCheckOwed) {
            InstallLock lock;
            const QString base = HVAIZIVEnvironment::basePath();
            // After a refusal, a plan made since (a snapshot's restore) is
            // carried out first, as the boot would have.
            if (d.sharedCheckFailed && !PrepareBase(d, base, error)) return false;
            if (d.sharedCheckOwed && !HVAIZIVEnvironment::checkSharedAtBase(base, error)) {
                d.sharedCheckFailed = true;
                return false;
            }
            d.sharedCheckOwed = false;
        }
        if (!InstallRoot(EnvironmentRoot(), error)) return false;
        InstallDeveloperToolsArchive();
        generic_mkdirat(AT_PWD, point.constData(), 0700);
        if (int err = MountRoot(EnvironmentRoot(), point.constData()); err < 0)
            return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("共享工具环境挂载失败 (%1)").arg(err));
        std::lock_guard<std::mutex> g(d.mu);
        d.mounts.insert(key, EnvironmentPoint());
    }
    // Until the init task stands in the environment nothing may act on
    // the kernel's root in its place: entering is tried again each time.
    if (SetRoot(point.constData()) < 0) return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("共享环境初始化失败"));
    d.environmentEntered = true;
    Devices();
    for (const char* dir : {"/workspace", "/workspace/imports", "/workspace/projects", "/workspace/sessions", "/proc"})
        generic_mkdirat(AT_PWD, dir, 0755);
    if (generic_mkdirat(AT_PWD, "/tmp", 0777) == 0) generic_setattrat(AT_PWD, "/tmp", ATTR_MODE, 01777, false);
    // glibc's sem_open and shm_open make their objects in /dev/shm (Python's
    // multiprocessing locks and queues among them), which anyone may make
    // files in, as on Linux.
    if (generic_mkdirat(AT_PWD, "/dev/shm", 0777) == 0) generic_setattrat(AT_PWD, "/dev/shm", ATTR_MODE, 01777, false);
    lock(&mounts_lock);
    do_mount(&devptsfs, "devpts", (point + "/dev/pts").constData(), "", 0);
    do_mount(&procfs, "proc", (point + "/proc").constData(), "", 0);
    unlock(&mounts_lock);
    return true;
}

// Up to limit bytes of a regular file of the current task's namespace
// (empty when it cannot be read).
static QByteArray GuestFileText(const char* path, qsizetype limit) {
    QByteArray text;
    struct fd* f = generic_open(path, guest::O_RDONLY_, 0);
    if (IS_ERR(f)) return text;
    if (f->type == guest::S_IFREG_ && f->ops && f->ops->read) {
        char buf[4096];
        while (text.size() < limit) {
            const ssize_t n = f->ops->read(f, buf, (size_t)std::min<qsizetype>((qsizetype)sizeof(buf), limit - text.size()));
            if (n <= 0) break;
            text.append(buf, n);
        }
    }
    fd_close(f);
    return text;
}

bool Prepare(HVAIZIVRuntime::State& d, const QString& session, fw::Error* error) {
    // The shared database's check, the longest read before the environment
    // is mounted, goes on beside the archive check, the maintenance steps
    // and the kernel's boot; the mount waits for its verdict.
    if (!d.booted && !d.bootFailed) HVAIZIVEnvironment::checkSharedAhead(HVAIZIVEnvironment::basePath());
    if (session.isEmpty() || session.size() > 512 || !HVAIZIVRuntime::available())
        return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("此构建未包含可用的 zIV 运行库或 Linux 根文件系统校验失败。"));
    if (!Boot(d, session, error) || !MountEnvironment(d, session, error)) return false;
    const QString key = HVAIZIVRuntime::sessionKey(session);
    {
        std::lock_guard<std::mutex> g(d.mu);
        d.mounts.insert(key, EnvironmentPoint());
    }
    // A skill view that cannot be mounted leaves the session without it,
    // not without its terminal, files and processes.
    if (fw::Error skills; !ziv::MountSkills(d.projectRoots.value(key), key, &skills))
        qWarning("zIV: skills not mounted for this session: %s", qPrintable(skills.describe()));
    {
        // The session's own folder (and its bound project's) on every
        // preparation, and the resolver configuration from the host's
        // current name servers; existing folders stay as they are.
        AsInit as(d.init);
        const int made = generic_mkdirat(AT_PWD, ("/workspace/sessions/" + key).toUtf8().constData(), 0755);
        if (made < 0 && made != -17) return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("共享环境初始化失败"));
        const QString root = d.projectRoots.value(key);
        if (!root.isEmpty())
            generic_mkdirat(AT_PWD, ("/workspace/projects/" + HVAIZIVRuntime::sessionKey(root)).toUtf8().constData(), 0755);
        // Written only when the servers changed: truncating a file waits
        // for the host's disk at times, and this runs on every preparation.
        const QByteArray dns = HVAIZIVRuntime::deviceDNS();
        if (GuestFileText("/etc/resolv.conf", dns.size() + 1) != dns) {
            struct fd* resolv = generic_open("/etc/resolv.conf", guest::O_WRONLY_ | guest::O_CREAT_ | guest::O_TRUNC_, 0644);
            if (!IS_ERR(resolv)) {
                if (resolv->ops && resolv->ops->write) resolv->ops->write(resolv, dns.constData(), (size_t)dns.size());
                fd_close(resolv);
            }
        }
    }
    ziv::MountGrantedDirectories(session);
    SetState(d, QStringLiteral("就绪"), session);
    return true;
}

// The newest copy of a project's sources in the guest ("" when none).
QString HVAIZIVRuntime::latestProjectCopy(const QString& root) {
    if (root.isEmpty()) return QString();
    const QString dir = QStringLiteral("/workspace/projects/") + sessionKey(root);
    const QFileInfoList copies = QDir(environmentFolder() + dir)
                                     .entryInfoList({QStringLiteral("source-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                                    QDir::Time);
    return copies.isEmpty() ? QString() : dir + QLatin1Char('/') + copies.first().fileName();
}

// A project's jobs start in its newest source copy, else in its folder.
static QString WorkingDirectory(HVAIZIVRuntime::State& d, const QString& key) {
    const QString root = d.projectRoots.value(key);
    if (!root.isEmpty()) {
        if (const QString copy = HVAIZIVRuntime::latestProjectCopy(root); !copy.isEmpty()) return copy;
        const QString dir = QStringLiteral("/workspace/projects/") + HVAIZIVRuntime::sessionKey(root);
        if (QFileInfo(HVAIZIVRuntime::environmentFolder() + dir).isDir()) return dir;
    }
    return QStringLiteral("/workspace/sessions/") + key;
}

// Every process of the job ends (the scan runs off the queue).
void Kill(HVAIZIVRuntime::State& d, const JobRef& job) {
    const uint64_t context = job->context;
    struct task* init = d.init;
    if (!context || !init) return;
    fw::DispatchQueue::global(fw::QoS::Utility).async([context, init] {
        AsInit as(init);
        lock(&pids_lock);
        for (int p = 2; p <= MAX_PID; p++) {
            struct task* t = pid_get_task(p);
            if (t && t->group && t->group->job_tag == context) send_signal(t, SIGKILL_, SIGINFO_NIL);
        }
        unlock(&pids_lock);
    });
}

static void FlushOutput(HVAIZIVRuntime::State& d, const JobRef& job) {
    QByteArray chunk;
    {
        std::lock_guard<std::mutex> g(d.mu);
        if (job->pendingOutput.isEmpty()) return;
        chunk = job->pendingOutput;
        job->pendingOutput.clear();
    }
    if (job->terminal) {
        const QString session = job->session;
        Main([session, chunk] {
            fw::NotificationCenter::defaultCenter().post(HVAIZIVTerminalOutput, session, {{QStringLiteral("data"), chunk}});
        });
    }
    if (job->output) {
        auto out = job->output;
        Main([out, chunk] { out(chunk); });
    }
}

constexpr qsizetype kStderrKept = 16384;

// Moves what a raw job wrote into its buffers and writes pending input.
void DrainStdio(HVAIZIVRuntime::State& d, const JobRef& job) {
    char buf[16384];
    for (int stream = 0; stream < 2; stream++) {
        int& fd = stream == 0 ? job->rawOut : job->rawErr;
        qsizetype taken = 0;
        while (fd >= 0 && taken < 262144) {
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            taken += n;
            std::lock_guard<std::mutex> g(d.mu);
            if (stream == 0) {
                job->rawBuffer.append(buf, n);
                if (job->rawBuffer.size() > kStdoutLimit && !job->cancelled) {
                    job->cancelled = true;
                    Kill(d, job);
                    break;
                }
            } else {
                job->rawErrors.append(buf, n);
                if (job->rawErrors.size() > kStderrKept) job->rawErrors.remove(0, job->rawErrors.size() - kStderrKept);
            }
        }
    }
    if (!job->rawPending.isEmpty() && job->rawIn >= 0) {
        ssize_t n = ::send(job->rawIn, job->rawPending.constData(), (size_t)job->rawPending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) job->rawPending.remove(0, n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ::close(job->rawIn);
            job->rawIn = -1;
        }
    }
}

void Complete(HVAIZIVRuntime::State& d, const JobRef& job, int status, const fw::Error& error) {
    if (job->done) return;
    job->environment.clear();
    if (job->raw) {
        DrainStdio(d, job);
        if (job->rawIn >= 0) {
            ::close(job->rawIn);
            job->rawIn = -1;
        }
    }
    FlushOutput(d, job);
    QString text;
    {
        std::lock_guard<std::mutex> g(d.mu);
        job->done = true;
        job->exitStatus = (status & 0x7f) ? 128 + (status & 0x7f) : (status >> 8) & 0xff;
        job->finishedAt = fw::SystemUptime();
        job->listeners.clear();
        d.jobs.remove(job->pid);
        if (job->terminal && d.terminals.value(job->key) == job) d.terminals.remove(job->key);
        // The ring keeps slack while output comes; the result is its limit.
        if (job->tail.size() > job->ringLimit) {
            job->tail = job->tail.right(job->ringLimit);
            job->truncated = true;
        }
        if (job->terminal) d.replays.insert(job->key, job->tail);
        text = OutputText(job->tail, job->truncated);
    }
    Kill(d, job);
    ziv::ForgetJobSession(job->context);
    if (job->nativeTTY) {
        ReleaseTTY(job->nativeTTY);
        job->nativeTTY = nullptr;
    }
    if (job->terminal) SetState(d, QStringLiteral("终端已退出，可重新打开"), job->session);
    else
        SetState(d, job->cancelled ? QStringLiteral("命令已取消") : job->timedOut ? QStringLiteral("命令超时") : QStringLiteral("命令已结束"),
                 job->session);
    QVariantMap result{{QStringLiteral("exit_code"), job->exitStatus},
                       {QStringLiteral("output"), text},
                       {QStringLiteral("truncated"), job->truncated},
                       {QStringLiteral("cancelled"), job->cancelled},
                       {QStringLiteral("timed_out"), job->timedOut},
                       {QStringLiteral("duration"), std::max(0.0, job->finishedAt - job->start)},
                       {QStringLiteral("environment"), QStringLiteral("isolated_alpine_linux")},
                       {QStringLiteral("project_modified"), false}};
    if (job->managed) {
        SaveProcessHistory(d, job->session);
        PruneProcessJobs(d);
    }
    if (auto done = std::move(job->completion)) {
        job->completion = nullptr;
        Main([done, result, error] {
            if (error) done(std::nullopt, error);
            else done(result, fw::Error());
        });
    }
}

// Ends a job now: its tasks are killed and it completes with status 9.
void EndJob(HVAIZIVRuntime::State& d, const JobRef& job, bool timedOut) {
    if (job->done) return;
    (timedOut ? job->timedOut : job->cancelled) = true;
    Kill(d, job);
    Complete(d, job, 9, fw::Error());
}

void CloseRaw(ZIVJob& j) {
    for (int* fd : {&j.rawIn, &j.rawOut, &j.rawErr})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

namespace {

// Standard input, output and error of a raw job: socket pairs whose guest
// ends become the task's descriptors 0 to 2 and whose host ends stay with
// the runtime, non-blocking.
int RawStdio(struct task* t, const JobRef& job) {
    int pairs[3][2];
    for (int i = 0; i < 3; i++) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i]) < 0) {
            int e = -errno;
            for (int k = 0; k < i; k++) {
                ::close(pairs[k][0]);
                ::close(pairs[k][1]);
            }
            return e;
        }
        fcntl(pairs[i][0], F_SETFL, O_NONBLOCK);
    }
    job->rawIn = pairs[0][0];
    job->rawOut = pairs[1][0];
    job->rawErr = pairs[2][0];
    struct fdtable* table = t->files;
    lock(&table->lock);
    // A program without one of its three descriptors would read or write
    // whatever it opens first in their place: the start fails instead (the
    // caller closes the runtime's ends).
    auto unmade = [&](int from) {
        for (int k = from; k < 3; k++) ::close(pairs[k][1]);
        unlock(&table->lock);
        return -ENOMEM;
    };
    if (table->size < 3 && fdtable_resize(table, 3) < 0) return unmade(0);
    for (int i = 0; i < 3; i++) {
        struct fd* f = adhoc_fd_create(&hostfs_fdops);
        if (!f) return unmade(i);
        f->real_fd = pairs[i][1];
        f->stat.mode = guest::S_IFSOCK_ | 0600;
        f->type = (uint16_t)guest::S_IFSOCK_;
        f->flags = guest::O_RDWR_;
        if (table->files[i]) fd_close(table->files[i]);
        table->files[i] = f;
    }
    unlock(&table->lock);
    return 0;
}

}  // namespace

// Starts the job's task on a terminal of the runtime's driver.
bool StartJob(HVAIZIVRuntime::State& d, const JobRef& job, int columns, int rows, fw::Error* error) {
    ziv::MemoryStatus();
    AsInit as(d.init);
    if (adopt_new_init_child() < 0) return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("无法创建 Linux 进程"));
    struct task* t = current;
    job->context = RandomContext();
    t->group->job_tag = job->context;
    ziv::SetJobSession(job->context, job->key);
    auto failed = [&](int e) {
        ziv::ForgetJobSession(job->context);
        CloseRaw(*job);
        if (job->nativeTTY) {
            ReleaseTTY(job->nativeTTY);
            job->nativeTTY = nullptr;
        }
        DiscardUnstartedTask(t);
        return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("Linux shell 启动失败 (%1)").arg(e));
    };
    // A new task starts in the kernel's own root: the job sees only the
    // shared environment.
    if (int e = SetRoot(HVAIZIVRuntime::environmentMountPoint().toUtf8().constData()); e < 0) return failed(e);
    if (job->raw) {
        if (int e = RawStdio(t, job); e < 0) return failed(e);
    } else {
        // The job leads a session of its own and its terminal becomes that
        // session's controlling terminal when the job opens it, so a shell
        // on it has job control.
        lock(&pids_lock);
        task_setsid(t);
        unlock(&pids_lock);
        struct tty* term = pty_open_internal(&gJobTerminals);
        if (IS_ERR(term)) return failed((int)PTR_ERR(term));
        job->nativeTTY = term;
        job->ttyNumber = term->num;
        tty_set_winsize(term, WindowOf(columns, rows));
        char path[32];
        snprintf(path, sizeof(path), "/dev/pts/%d", term->num);
        if (int e = create_stdio(path, kTerminalMajor, (uint32_t)term->num); e < 0) return failed(e);
    }
    const QByteArray dir = WorkingDirectory(d, job->key).toUtf8();
    struct fd* cwd = generic_open(dir.constData(), guest::O_DIRECTORY_, 0);
    if (!IS_ERR(cwd)) fs_chdir(t->fs, cwd);
    QStringList env{QStringLiteral("LUMBRA_SKILLS_DIR=/skills/") + job->key,
                    QStringLiteral("LUMBRA_ENVIRONMENT=shared"),
                    QStringLiteral("HOME=/root"),
                    QStringLiteral("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
                    QStringLiteral("TERM=xterm-256color"),
                    QStringLiteral("LANG=C.UTF-8"),
                    QStringLiteral("PS1=\\u@\\h:\\w \\$ ")};
    for (auto it = job->environment.constBegin(); it != job->environment.constEnd(); ++it)
        env << it.key() + QLatin1Char('=') + it.value().toString();
    QStringList args = job->terminal ? QStringList{QStringLiteral("sh"), QStringLiteral("-i")}
                                     : QStringList{QStringLiteral("sh"), QStringLiteral("-c"), job->command};
    if (job->raw) args = QStringList{job->executable} + job->arguments;
    const QByteArray ab = ArgBuffer(args), eb = ArgBuffer(env);
    const QByteArray program = job->raw ? job->executable.toUtf8() : QByteArray("/bin/sh");
    if (int e = do_execve(program.constData(), (size_t)args.size(), ab.constData(), eb.constData()); e < 0) return failed(e);
    job->pid = t->pid;
    job->start = fw::SystemUptime();
    {
        std::lock_guard<std::mutex> g(d.mu);
        d.jobs.insert(job->pid, job);
        if (job->terminal) d.terminals.insert(job->key, job);
        if (job->managed) d.processJobs.insert(job->processID, job);
        if (job->raw) d.stdioJobs.insert(job->processID, job);
        if (job->terminal) d.replays.insert(job->key, job->tail);
    }
    if (task_start(t) < 0) {
        std::lock_guard<std::mutex> g(d.mu);
        d.jobs.remove(job->pid);
        d.terminals.remove(job->key);
        d.processJobs.remove(job->processID);
        d.stdioJobs.remove(job->processID);
        if (job->nativeTTY) ReleaseTTY(job->nativeTTY);
        job->nativeTTY = nullptr;
        CloseRaw(*job);
        ziv::ForgetJobSession(job->context);
        DiscardUnstartedTask(t);
        return fw::fail(error, kZIVErrorDomain, 1, QStringLiteral("无法启动 Linux 执行线程"));
    }
    return true;
}

int ConcurrencyLimit() {
    qint64 v = fw::Defaults::standard().object(QStringLiteral("LumbraZIVProcessConcurrencyLimit")).toLongLong();
    return v <= 0 ? kDefaultConcurrency : (int)std::clamp<qint64>(v, 4, kDefaultConcurrency);
}

void HVAIZIVRuntime::prepareSession(const QString& session, ZIVErrorBlock completion) {
    auto d = d_;
    d->queue.async([d, session, completion] {
        fw::Error error;
        Prepare(*d, session, &error);
        if (completion) Main([completion, error] { completion(error); });
    });
}

void HVAIZIVRuntime::execute(const QString& command, const QString& session, double timeout,
                             std::function<void(const QByteArray&)> output, ZIVResultBlock completion) {
    auto d = d_;
    d->queue.async([d, command, session, timeout, output, completion] {
        auto failWith = [&](const fw::Error& e) {
            if (completion) Main([completion, e] { completion(std::nullopt, e); });
        };
        const QByteArray utf8 = command.toUtf8();
        if (command.isEmpty() || command.contains(QChar(0)) || utf8.size() > kMaxCommandBytes)
            return failWith(ZIVError(QStringLiteral("命令为空、包含空字符或超过 64 KiB")));
        fw::Error error;
        if (!Prepare(*d, session, &error)) return failWith(error);
        {
            std::lock_guard<std::mutex> g(d->mu);
            const int limit = ConcurrencyLimit();
            // Open terminals are the user's own, not commands waiting.
            const auto commands = std::count_if(d->jobs.cbegin(), d->jobs.cend(), [](const JobRef& j) { return !j->terminal; });
            if (commands >= limit)
                return failWith(ZIVError(QStringLiteral("已有 %1 个 Linux 任务运行，请等待或取消后再试。").arg(limit)));
        }
        auto job = std::make_shared<ZIVJob>();
        job->session = session;
        job->key = sessionKey(session);
        job->command = command;
        job->output = output;
        job->completion = completion;
        if (!StartJob(*d, job, 120, 40, &error)) {
            job->completion = nullptr;
            return failWith(error);
        }
        SetState(*d, QStringLiteral("正在执行命令"), session);
        if (timeout > 0) {
            std::weak_ptr<ZIVJob> weak = job;
            d->queue.after(timeout, [d, weak] {
                JobRef j = weak.lock();
                if (!j || j->done) return;
                j->timedOut = true;
                Kill(*d, j);
            });
        }
    });
}

void HVAIZIVRuntime::openTerminal(const QString& session, int columns, int rows, ZIVErrorBlock completion) {
    auto d = d_;
    d->queue.async([d, session, columns, rows, completion] {
        fw::Error error;
        if (Prepare(*d, session, &error)) {
            ziv::AutoInstallForSession(session);
            const QString key = sessionKey(session);
            bool running;
            {
                std::lock_guard<std::mutex> g(d->mu);
                running = d->terminals.contains(key);
            }
            if (!running) {
                auto job = std::make_shared<ZIVJob>();
                job->session = session;
                job->key = key;
                job->terminal = job->managed = true;
                job->processID = fw::UUID::string();
                job->ringLimit = job->pendingLimit = kTerminalRing;
                {
                    // A terminal opened again continues the session's ring and offsets.
                    std::lock_guard<std::mutex> g(d->mu);
                    job->tail = d->replays.value(key);
                    job->totalBytes = job->spoolBase = (quint64)job->tail.size();
                }
                if (StartJob(*d, job, columns, rows, &error)) SaveProcessHistory(*d, session);
            }
        }
        if (completion) Main([completion, error] { completion(error); });
    });
}

namespace {

// Keyboard input goes in from a global queue: its echo comes back through
// the terminal driver into the runtime queue, which must never wait for it.
// Input waiting for its terminal, in the order it was typed.  Feeding can
// block while the guest's input buffer is full, so it runs off the
// runtime's queue; one feeder per terminal keeps the order (a Ctrl-C must
// not overtake the line typed before it, nor the line after it overtake
// the Ctrl-C).  Every waiting piece holds a reference on its terminal.
struct PendingInput {
    std::deque<QByteArray> pieces;
};
std::mutex feed_mu;
std::map<struct tty*, PendingInput> feeding;  // terminals with a feeder running

}  // namespace

void FeedTerminal(struct task* init, struct tty* term, const QByteArray& data) {
    {
        std::lock_guard<std::mutex> g(feed_mu);
        auto it = feeding.find(term);
        if (it != feeding.end()) {
            it->second.pieces.push_back(data);
            return;
        }
        feeding[term].pieces.push_back(data);
    }
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([init, term] {
        AsInit as(init);
        for (;;) {
            QByteArray piece;
            {
                std::lock_guard<std::mutex> g(feed_mu);
                auto it = feeding.find(term);
                if (it->second.pieces.empty()) {
                    feeding.erase(it);
                    return;
                }
                piece = std::move(it->second.pieces.front());
                it->second.pieces.pop_front();
            }
            qsizetype off = 0;
            while (off < piece.size()) {
                ssize_t n = tty_input(term, piece.constData() + off, (size_t)(piece.size() - off), true);
                if (n <= 0) break;
                off += n;
            }
            ReleaseTTY(term);
        }
    });
}

void HVAIZIVRuntime::writeTerminal(const QString& session, const QByteArray& data) {
    if (data.isEmpty() || data.size() > 65536) return;
    auto d = d_;
    d->queue.async([d, session, data] {
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            job = d->terminals.value(sessionKey(session));
        }
        if (job && job->nativeTTY && !job->done) FeedTerminal(d->init, RetainTTY(job->nativeTTY), data);
    });
}

void HVAIZIVRuntime::resizeTerminal(const QString& session, int columns, int rows) {
    auto d = d_;
    d->queue.async([d, session, columns, rows] {
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            job = d->terminals.value(sessionKey(session));
        }
        if (!job || !job->nativeTTY || job->done) return;
        AsInit as(d->init);
        tty_set_winsize(job->nativeTTY, WindowOf(columns, rows));
    });
}

void HVAIZIVRuntime::closeTerminal(const QString& session) {
    auto d = d_;
    d->queue.async([d, session] {
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            job = d->terminals.value(sessionKey(session));
        }
        if (job && !job->done) {
            job->cancelled = true;
            Kill(*d, job);
        }
    });
}

void HVAIZIVRuntime::cancelCommands(const QString& session) {
    auto d = d_;
    d->queue.async([d, session] {
        const QString key = sessionKey(session);
        QList<JobRef> jobs;
        {
            std::lock_guard<std::mutex> g(d->mu);
            jobs = d->jobs.values();
        }
        for (const JobRef& job : jobs) {
            if (job->key != key || job->terminal || job->toolInstall || job->done) continue;
            job->cancelled = true;
            Kill(*d, job);
        }
    });
}

QByteArray HVAIZIVRuntime::terminalReplay(const QString& session) {
    std::lock_guard<std::mutex> g(d_->mu);
    const QString key = sessionKey(session);
    if (const JobRef job = d_->terminals.value(key); job && !job->done) return job->tail.right(job->ringLimit);
    return d_->replays.value(key);
}

QVariantMap HVAIZIVRuntime::status(const QString& session) {
    const bool avail = available();
    std::lock_guard<std::mutex> g(d_->mu);
    const QString key = sessionKey(session);
    return {{QStringLiteral("available"), avail},
            {QStringLiteral("booted"), d_->booted},
            {QStringLiteral("sessionReady"), d_->mounts.contains(key) ? 1 : 0},
            {QStringLiteral("terminalRunning"), d_->terminals.contains(key) ? 1 : 0},
            {QStringLiteral("state"), d_->states.value(key, QStringLiteral("尚未启动"))},
            {QStringLiteral("hostShellFallback"), false},
            {QStringLiteral("liveProjectMount"), false}};
}

namespace {

// The guest folder a job's shell is in, seen from its own root; empty when
// it cannot be read.
QString CurrentDirectory(HVAIZIVRuntime::State& d, const ZIVJob& job) {
    if (job.done || !job.pid || !d.init) return QString();
    AsInit as(d.init);
    struct fd *pwd = nullptr, *root = nullptr;
    lock(&pids_lock);
    struct task* t = pid_get_task(job.pid);
    if (t && t->fs) {
        lock(&t->fs->lock);
        if (t->fs->pwd && t->fs->root) {
            pwd = fd_retain(t->fs->pwd);
            root = fd_retain(t->fs->root);
        }
        unlock(&t->fs->lock);
    }
    unlock(&pids_lock);
    QString out;
    if (pwd && root) {
        char cwdPath[4097] = {}, rootPath[4097] = {};
        if (generic_getpath(pwd, cwdPath) == 0 && generic_getpath(root, rootPath) == 0) {
            const QString c = QString::fromUtf8(cwdPath), r = QString::fromUtf8(rootPath);
            if (c == r) out = QStringLiteral("/");
            else if (r == QLatin1String("/")) out = c;
            else if (c.startsWith(r + QLatin1Char('/'))) out = c.mid(r.size());
        }
    }
    if (pwd) fd_close(pwd);
    if (root) fd_close(root);
    return out;
}

}  // namespace

void HVAIZIVRuntime::terminalContext(const QString& session, const QString& process, std::function<void(const QVariantMap&)> completion) {
    auto d = d_;
    d->queue.async([d, session, process, completion] {
        const QString key = sessionKey(session);
        const QString root = d->projectRoots.value(key);
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            job = process.isEmpty() ? d->terminals.value(key) : d->processJobs.value(process);
        }
        if (job && job->session != session) job = nullptr;
        const QString current = job ? CurrentDirectory(*d, *job) : QString();
        bool running;
        {
            std::lock_guard<std::mutex> g(d->mu);
            running = job && !job->done;
        }
        const QVariantMap context{
            {QStringLiteral("session_id"), session},
            {QStringLiteral("session_title"), d->sessionTitles.value(key)},
            {QStringLiteral("local_terminal"), session == kZIVLocalTerminalSession},
            {QStringLiteral("project_name"), root.isEmpty() ? QString() : QFileInfo(root).fileName()},
            {QStringLiteral("shared_environment"), true},
            {QStringLiteral("default_directory"), root.isEmpty() ? QStringLiteral("/workspace/sessions/") + key
                                                                 : QStringLiteral("/workspace/projects/") + sessionKey(root)},
            {QStringLiteral("current_directory"), current},
            {QStringLiteral("running"), running ? 1 : 0},
            {QStringLiteral("process_id"), job ? job->processID : QString()},
            {QStringLiteral("manual_terminal"), job && job->terminal},
            {QStringLiteral("accessible"), process.isEmpty() || job ? 1 : 0}};
        if (completion) Main([completion, context] { completion(context); });
    });
}

void HVAIZIVRuntime::configureSessionTitle(const QString& title, const QString& session) {
    if (session.isEmpty()) return;
    auto d = d_;
    // One space for each line-break character (a CR LF pair gives two),
    // then the first 120 characters.
    QString clean = title;
    for (QChar& c : clean)
        if ((c >= u'\n' && c <= u'\r') || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029)) c = u' ';
    clean.truncate(120);
    d->queue.async([d, clean, session] { d->sessionTitles.insert(sessionKey(session), clean); });
}

void HVAIZIVRuntime::configureProject(const QString& root, const QString& session) {
    if (session.isEmpty()) return;
    auto d = d_;
    d->queue.async([d, root, session] { d->projectRoots.insert(sessionKey(session), root); });
}

// ------------------------------------------------------------ the kernel's entry points

namespace {

constexpr quint64 kSpoolLimit = 67108864;

// A managed job's output also goes to its spool file (up to 64 MiB), so
// output older than the ring stays readable. Called under the state's
// mutex: it only makes the file and reserves the bytes; SpoolWrite writes
// them after the mutex is let go (the main thread's queries take it), still
// on the runtime's queue, so reads of the spool come after.
struct SpoolPiece {
    QString path;
    QByteArray bytes;
};
SpoolPiece SpoolReserve(ZIVJob& j, const QByteArray& bytes) {
    if (!j.managed || bytes.isEmpty() || j.spoolStopped || j.spooledBytes >= kSpoolLimit) return {};
    if (j.spoolPath.isEmpty()) {
        const QString dir = QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("Lumbra/TerminalOutput/") + j.key);
        if (!QDir().mkpath(dir)) return {};
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        const QString path = QDir(dir).filePath(j.processID + QStringLiteral(".log"));
        int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return {};
        ::close(fd);
        j.spoolPath = path;
    }
    const qsizetype n = (qsizetype)std::min<quint64>((quint64)bytes.size(), kSpoolLimit - j.spooledBytes);
    j.spooledBytes += (quint64)n;
    return {j.spoolPath, bytes.left(n)};
}

// Writes a reserved piece; what could not be written is taken back off
// the count, and the spool ends there (later output after a gap would sit
// at the wrong offsets).
void SpoolWrite(std::mutex& mu, ZIVJob& j, const SpoolPiece& piece) {
    if (piece.bytes.isEmpty()) return;
    ssize_t w = -1;
    int fd = ::open(QFile::encodeName(piece.path).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        w = ::write(fd, piece.bytes.constData(), (size_t)piece.bytes.size());
        ::close(fd);
    }
    if (w == (ssize_t)piece.bytes.size()) return;
    std::lock_guard<std::mutex> g(mu);
    j.spooledBytes -= (quint64)(piece.bytes.size() - std::max<ssize_t>(w, 0));
    j.spoolStopped = true;
}

// Guest output in flight to the runtime's queue: a writer waits while too
// much is, so a chatty process cannot outrun the runtime without bound.
// The wait is bounded (the queue could be waiting on the writer's tty).
constexpr qint64 kOutputInFlightLimit = 8 * 1024 * 1024;
std::mutex gOutputMu;
std::condition_variable gOutputDrained;
// Read without the lock by a reader about to sleep (see readerWaiting).
std::atomic<qint64> gOutputInFlight{0};

void OutputQueued(qint64 n) {
    std::unique_lock<std::mutex> l(gOutputMu);
    gOutputDrained.wait_for(l, std::chrono::milliseconds(500), [] { return gOutputInFlight < kOutputInFlightLimit; });
    gOutputInFlight += n;
}

void OutputTaken(qint64 n) {
    {
        std::lock_guard<std::mutex> l(gOutputMu);
        gOutputInFlight -= n;
    }
    gOutputDrained.notify_all();
}

// Output after a quiet spell goes on at once (a prompt, the echo of a key).
// What follows is gathered: it goes on once the guest has written nothing
// for kSettle (the rest of a command's output with the prompt after it),
// never sooner than kMinimumGap after the last piece and never later than
// kCoalescing, so a stream of output comes as a few pieces a second.
constexpr auto kCoalescing = std::chrono::milliseconds(50);
constexpr auto kSettle = std::chrono::milliseconds(2);
constexpr auto kMinimumGap = std::chrono::milliseconds(4);
// Once the program waits for input (a shell after its prompt, an editor
// after a redraw) what it wrote is complete and goes on at once, at most
// this often.
constexpr auto kWaitingGap = std::chrono::milliseconds(1);

void FlushWhenSettled(const std::shared_ptr<HVAIZIVRuntime::State>& d, const JobRef& job) {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard<std::mutex> g(d->mu);
        due = std::max(job->lastFlush + kMinimumGap, std::min(job->lastOutput + kSettle, job->lastFlush + kCoalescing));
        if (now >= due) {
            job->flushScheduled = false;
            d->heldOutputs--;
            // When a waiting reader had it all sent early, nothing goes now
            // and the last piece's time stays.
            if (!job->pendingOutput.isEmpty()) job->lastFlush = now;
        }
    }
    if (now >= due) {
        FlushOutput(*d, job);
        return;
    }
    d->queue.after(std::chrono::duration<double>(due - now).count(), [d, job] { FlushWhenSettled(d, job); });
}

// Output held back when its program waits for input goes on now, or
// kWaitingGap after the last piece. The gathering timer still runs and
// finds nothing left.
void FlushForWaitingReader(const std::shared_ptr<HVAIZIVRuntime::State>& d, const JobRef& job) {
    {
        std::lock_guard<std::mutex> g(d->mu);
        if (job->done || !job->flushScheduled || job->pendingOutput.isEmpty()) return;
        const auto now = std::chrono::steady_clock::now();
        if (const auto due = job->lastFlush + kWaitingGap; now < due) {
            d->queue.after(std::chrono::duration<double>(due - now).count(), [d, job] { FlushForWaitingReader(d, job); });
            return;
        }
        job->lastFlush = now;
    }
    FlushOutput(*d, job);
}

}  // namespace

void HVAIZIVRuntime::receive(const QByteArray& bytes, int tty) {
    auto d = d_;
    OutputQueued(bytes.size());
    d->queue.async([d, bytes, tty] {
        struct Taken {
            qint64 n;
            ~Taken() { OutputTaken(n); }
        } taken{bytes.size()};
        JobRef job;
        bool flushNow = false;
        SpoolPiece piece;
        {
            std::lock_guard<std::mutex> g(d->mu);
            for (const JobRef& j : d->jobs)
                if (j->ttyNumber == tty && !j->done) job = j;
            if (!job) return;
            piece = SpoolReserve(*job, bytes);
            job->totalBytes += (quint64)bytes.size();
            job->tail += bytes;
            // The ring is trimmed with slack: programs write line by line,
            // and moving the whole ring on every write would make long
            // output quadratic. Readers take what they ask for from it.
            if (job->tail.size() > 2 * job->ringLimit) {
                job->tail.remove(0, job->tail.size() - job->ringLimit);
                job->truncated = true;
            }
            if (job->terminal || job->output) {
                job->pendingOutput += bytes;
                // A terminal's output is never dropped: a full buffer is
                // posted at once instead of waiting for the coalescing delay.
                flushNow = job->terminal && job->pendingOutput.size() >= job->pendingLimit;
                if (!flushNow && job->pendingOutput.size() > job->pendingLimit) {
                    job->pendingOutput.remove(0, job->pendingOutput.size() - job->pendingLimit);
                    job->truncated = true;
                }
            }
        }
        SpoolWrite(d->mu, *job, piece);
        if (!job->terminal && !job->output) return;
        if (flushNow) {
            FlushOutput(*d, job);
            return;
        }
        bool leading = false;
        {
            std::lock_guard<std::mutex> g(d->mu);
            const auto now = std::chrono::steady_clock::now();
            job->lastOutput = now;
            if (job->flushScheduled) return;
            leading = now - job->lastFlush >= kCoalescing;
            if (leading) job->lastFlush = now;
            else {
                job->flushScheduled = true;
                d->heldOutputs++;
            }
        }
        if (leading) FlushOutput(*d, job);
        else FlushWhenSettled(d, job);
    });
}

void HVAIZIVRuntime::readerWaiting(int tty) {
    auto d = d_;
    // Output the program wrote just before it went to read may still be on
    // its way to the queue, not yet held: the block posted here runs after
    // it and finds it held.
    if (d->heldOutputs.load(std::memory_order_relaxed) <= 0 && gOutputInFlight.load(std::memory_order_relaxed) <= 0)
        return;
    d->queue.async([d, tty] {
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            for (const JobRef& j : d->jobs)
                if (j->ttyNumber == tty && !j->done) job = j;
        }
        if (job) FlushForWaitingReader(d, job);
    });
}

void HVAIZIVRuntime::exited(int pid, int status) {
    auto d = d_;
    d->queue.async([d, pid, status] {
        JobRef job;
        {
            std::lock_guard<std::mutex> g(d->mu);
            job = d->jobs.value(pid);
        }
        if (job) Complete(*d, job, status, fw::Error());
        AsInit as(d->init);
        siginfo_ info{};
        do_wait(1, pid, &info, nullptr, 4 | 1);  // WEXITED | WNOHANG
    });
}

void HVAIZIVRuntime::listener(uint64_t context, int fd, int port, bool active) {
    auto d = d_;
    d->queue.async([d, context, fd, port, active] {
        std::lock_guard<std::mutex> g(d->mu);
        for (const JobRef& j : d->jobs) {
            if (j->context != context || j->done) continue;
            if (active) j->listeners.insert(fd, port);
            else j->listeners.remove(fd);
        }
    });
}

namespace {
std::mutex gPolicyLock;
fw::HttpAddressPolicy gPolicy;
}  // namespace

bool HVAIZIVRuntime::hostLoopbackPortAllowed(const QString& setting, int port) {
    const QString text = setting.trimmed();
    if (text.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0) return true;
    for (const QString& part : text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int allowed = part.toInt(&ok);
        if (ok && allowed == port) return true;
    }
    return false;
}

void HVAIZIVRuntime::setAddressPolicy(fw::HttpAddressPolicy policy) {
    std::lock_guard<std::mutex> g(gPolicyLock);
    gPolicy = std::move(policy);
}

fw::HttpAddressPolicy HVAIZIVRuntime::addressPolicy() {
    std::lock_guard<std::mutex> g(gPolicyLock);
    return gPolicy;
}

}  // namespace hvai

// ------------------------------------------------------------ services of the runtime's other files

namespace hvai {
struct RuntimeAccess {
    static HVAIZIVRuntime::State& shared() { return *HVAIZIVRuntime::shared().d_; }
};
}  // namespace hvai

namespace hvai::ziv {

namespace {
HVAIZIVRuntime::State& Shared() { return RuntimeAccess::shared(); }
}  // namespace

void Async(fw::Task work) { Shared().queue.async(std::move(work)); }
void After(double seconds, fw::Task work) { Shared().queue.after(seconds, std::move(work)); }
bool PrepareSession(const QString& session, fw::Error* error) { return Prepare(Shared(), session, error); }
bool EnvironmentEntered() { return Shared().environmentEntered; }
void BindProject(const QString& session, const QString& root) {
    Shared().projectRoots.insert(HVAIZIVRuntime::sessionKey(session), root);
}

ProcessSnapshot Snapshot(const QString& processID) {
    HVAIZIVRuntime::State& d = Shared();
    std::lock_guard<std::mutex> g(d.mu);
    const JobRef job = d.processJobs.value(processID);
    if (!job) return {};
    return {true, job->done, job->cancelled, job->timedOut, job->exitStatus, job->tail.right(job->ringLimit)};
}

void RetainToolProcess(const QString& processID) {
    HVAIZIVRuntime::State& d = Shared();
    std::lock_guard<std::mutex> g(d.mu);
    if (const JobRef job = d.processJobs.value(processID)) job->toolInstall = true;
}

void EndProcess(const QString& processID, bool timedOut) {
    HVAIZIVRuntime::State& d = Shared();
    JobRef job;
    {
        std::lock_guard<std::mutex> g(d.mu);
        job = d.processJobs.value(processID);
    }
    if (job) EndJob(d, job, timedOut);
}

InitContext::InitContext() : saved_(current) { current = Shared().init; }
InitContext::~InitContext() { current = static_cast<struct task*>(saved_); }

}  // namespace hvai::ziv
