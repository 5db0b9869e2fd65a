// The git engine's shared part: the queue, library set-up, guarded opening
// of the repository, result translation, safe paths, the remote rule, the
// credential store and creating a repository.

#include "App/Git/FWKGitService.h"

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/GitSocketStream.h"
#include "App/Git/GitSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace fwk {

namespace git {

bool Fail(fw::Error* error, const QString& message) {
    return fw::fail(error, kGitErrorDomain, 1, message.isEmpty() ? QStringLiteral("Git 操作失败") : message);
}

QString CredentialKey(const QString& url) {
    QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || url.isEmpty()) return url;
    u.setUserInfo(QString());
    u.setQuery(QString());
    u.setFragment(QString());
    QString path = u.path(QUrl::FullyEncoded);
    if (path.endsWith('/')) path.chop(1);
    if (path.endsWith(QStringLiteral(".git"))) path.chop(4);
    u.setPath(path, QUrl::TolerantMode);
    if (!u.host().isEmpty()) u.setHost(u.host().toLower());
    return u.toString(QUrl::FullyEncoded);
}

QString LastMessage() {
    const git_error* e = git_error_last();
    return e && e->message ? QString::fromUtf8(e->message) : QString();
}

bool Check(int code, fw::Error* error) {
    if (code >= 0) return true;
    switch (code) {
    case GIT_ENONFASTFORWARD:
        return Fail(error, QStringLiteral("远端有本机尚未合入的提交。请先点击“检查并同步”；如两边独立创建了历史，可选择“发布到新分支”，保留两边内容。"));
    case GIT_EUNBORNBRANCH:
        return Fail(error, QStringLiteral("此项目还没有本机版本。请先点击“保存本机版本”，再连接和同步远端。"));
    case GIT_EAUTH:
        return Fail(error, QStringLiteral("认证未通过。请检查当前仓库使用的账号、PAT 是否过期，以及令牌是否包含此仓库的 Contents 读写权限。"));
    default: {
        QString text = StreamFailure();
        if (text.isEmpty()) text = LastMessage();
        if (text.isEmpty()) text = QStringLiteral("操作未完成");
        return Fail(error, QStringLiteral("Git (%1)：%2").arg(code).arg(text));
    }
    }
}

QString Safe(const QString& root, const QString& relative) {
    if (relative.isEmpty() || relative.startsWith('/')) return {};
    const QStringList parts = relative.split('/');
    for (const QString& part : parts) {
        if (part == QLatin1String(".git") || part == QLatin1String("..") ||
            part.startsWith(QLatin1String(".tessary-git-")))
            return {};
    }
    const QString joined = root + '/' + relative;
    const QString base = fw::Files::resolvingSymlinksInPath(root);
    const QString full = fw::Files::resolvingSymlinksInPath(joined);
    if (!full.startsWith(base + '/')) return {};
    return joined;
}

namespace {
bool LoopbackHost(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}
}  // namespace

bool TransportURL(const QString& url, fw::Error* error) {
    const QUrl u(url);
    if (!u.userName().isEmpty() || !u.password().isEmpty())
        return Fail(error, QStringLiteral("请把用户名和令牌填写在认证设置中，仓库地址不携带凭据。"));
    const QString scheme = u.scheme().toLower();
    if (FWKGitService::localRemotesAllowed()) {
        if (scheme == QLatin1String("file") && u.isValid()) return true;
        if ((scheme == QLatin1String("git") || scheme == QLatin1String("http")) && LoopbackHost(u.host()))
            return true;
    }
    if (scheme != QLatin1String("https") || u.host().isEmpty())
        return Fail(error, QStringLiteral("请填写 HTTPS 仓库地址，例如 https://github.com/用户/仓库.git 或 "
                                          "https://gitee.com/用户/仓库.git。"));
    return true;
}

QString Digest(const QByteArray* bytes) {
    if (!bytes) return QStringLiteral("missing");
    return fw::Sha256Hex(*bytes);
}

QString FileDigest(const QString& path) {
    if (!fw::Files::isRegularFile(path)) return QStringLiteral("missing");
    fw::Error e;
    const QByteArray data = fw::Files::readFile(path, &e);
    if (e) return QStringLiteral("missing");
    return Digest(&data);
}

QString OID(const git_oid* oid) {
    char text[GIT_OID_HEXSZ + 1] = {0};
    if (oid) git_oid_tostr(text, sizeof text, oid);
    return QString::fromLatin1(text);
}

bool Utf8(const QByteArray& bytes, QString* out) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return false;
    if (out) *out = text;
    return true;
}

QString S(const char* text) {
    if (!text) return {};
    QString out;
    return Utf8(QByteArray(text), &out) ? out : QString();
}

bool AutoPath(const QString& relative) {
    static const QStringList names = {".git", ".theos", ".build", "build", "DerivedData", "packages",
                                      ".package-link-cache", ".TessaryTrash", "node_modules"};
    static const QStringList prefixes = {".tessary-", "Build-", "Snapshot-"};
    static const QStringList extensions = {"o", "tmp", "deb", "dylib", "ipa", "swp", "p12",
                                           "mobileprovision", "key", "pem"};
    static const QStringList lastNames = {"credentials", "credentials.json", ".git-credentials", ".netrc",
                                          ".ds_store"};
    const QStringList parts = relative.split('/', Qt::SkipEmptyParts);
    if (parts.isEmpty()) return false;
    if (parts.size() > 1 && parts[0] == QLatin1String(".lumbra") && parts[1] == QLatin1String("summaries")) return false;
    for (const QString& part : parts) {
        if (names.contains(part)) return false;
        for (const QString& prefix : prefixes)
            if (part.startsWith(prefix)) return false;
    }
    const QString last = parts.last().toLower();
    const int dot = last.lastIndexOf('.');
    if (dot > 0 && extensions.contains(last.mid(dot + 1))) return false;
    if (last.startsWith(QLatin1String(".env")) || lastNames.contains(last)) return false;
    return true;
}

double Now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace git

using namespace git;

namespace {

// A lock younger than this may belong to a git that is still starting or
// that another user's process (invisible in /proc) runs right now.
constexpr qint64 kStaleLockAgeSeconds = 120;

bool Inside(const QString& path, const QString& folder) {
    return !path.isEmpty() && (path == folder || path.startsWith(folder + QLatin1Char('/')));
}

// Whether some process may still own a lock of the repository at root:
// one that holds a file below the repository open, or a git whose working
// folder is inside it. Git closes index.lock while it runs the commit hooks
// and the message editor, so an open file alone does not show a live git;
// a git whose folder cannot be read (another user's) counts as live too.
bool RepositoryBusy(const QString& root, const QString& dotGit) {
    const uid_t me = ::getuid();
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.isEmpty() || !pid.at(0).isDigit() || pid.toLongLong() == ::getpid()) continue;
        const QString base = QStringLiteral("/proc/") + pid;
        QFile comm(base + QStringLiteral("/comm"));
        const QByteArray name = comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
        const bool isGit = name == "git" || name.startsWith("git-");
        struct stat owner {};
        const bool mine = ::stat(base.toUtf8().constData(), &owner) == 0 && owner.st_uid == me;
        if (isGit) {
            const QString cwd = QFile::symLinkTarget(base + QStringLiteral("/cwd"));
            if (cwd.isEmpty() ? !mine || me != 0 : Inside(cwd, root)) return true;
        }
        const QDir fds(base + QStringLiteral("/fd"));
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
            if (Inside(QFile::symLinkTarget(fds.filePath(fd)), dotGit)) return true;
    }
    return false;
}

// A lock file left by a git that ended in the middle of a change (a crash,
// a kill) would make every later change of the repository fail until
// someone deleted it by hand. Work on repositories is serialised in this
// process by the git lease, so such a file is never one of ours in flight.
// Only an old lock goes, and only while no other process works in the
// repository: the user's own git may be waiting in its editor.
void ClearStaleLocks(const QString& dotGit) {
    QStringList locks;
    for (const char* name : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "MERGE_HEAD.lock", "config.lock",
                             "packed-refs.lock", "FETCH_HEAD.lock"}) {
        const QString path = dotGit + QLatin1Char('/') + QLatin1String(name);
        if (QFileInfo(path).isFile()) locks << path;
    }
    QDirIterator refs(dotGit + QStringLiteral("/refs"), {QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden,
                      QDirIterator::Subdirectories);
    while (refs.hasNext()) locks << refs.next();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList old;
    for (const QString& lock : locks) {
        const QFileInfo info(lock);
        if (info.lastModified().toUTC().secsTo(now) >= kStaleLockAgeSeconds) old << lock;
    }
    if (old.isEmpty()) return;
    const QString resolvedGit = QFileInfo(dotGit).canonicalFilePath();
    const QString resolvedRoot = QFileInfo(resolvedGit).absolutePath();
    if (resolvedGit.isEmpty() || RepositoryBusy(resolvedRoot, resolvedGit)) return;
    for (const QString& lock : old) QFile::remove(lock);
}
}  // namespace

FWKGitService::FWKGitService(const QString& root) : root_(root) {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // This libgit2 has no connect and server time-out options: our own
        // socket stream enforces 15 s to connect and 30 s per server wait.
        RegisterSocketStream();
    });
}

fw::DispatchQueue& FWKGitService::queue() {
    static fw::SerialQueue* q = [] {
        auto* made = new fw::SerialQueue(kGitKeychainService);
        made->setMainThreadMustNotWait(QStringLiteral("the main thread never waits on the git queue"));
        return made;
    }();
    return *q;
}

// A test program links the switch that opens local remotes (tests/support);
// the app links none and stays on HTTPS remotes.
bool FWKGitLocalRemotesTestSwitch() __attribute__((weak));

bool FWKGitService::localRemotesAllowed() { return FWKGitLocalRemotesTestSwitch && FWKGitLocalRemotesTestSwitch(); }

FWKGitService::ProgressBlock FWKGitService::progress() const {
    std::lock_guard<std::mutex> l(mu_);
    return progress_;
}
void FWKGitService::setProgress(ProgressBlock block) {
    std::lock_guard<std::mutex> l(mu_);
    progress_ = std::move(block);
}
QString FWKGitService::pushRejection() const {
    std::lock_guard<std::mutex> l(mu_);
    return pushRejection_;
}
void FWKGitService::setPushRejection(const QString& value) {
    std::lock_guard<std::mutex> l(mu_);
    pushRejection_ = value;
}
QString FWKGitService::transportOrigin() const {
    std::lock_guard<std::mutex> l(mu_);
    return transportOrigin_;
}
void FWKGitService::setTransportOrigin(const QString& value) {
    std::lock_guard<std::mutex> l(mu_);
    transportOrigin_ = value;
}

bool FWKGitService::withRepo(const RepoBlock& block, fw::Error* error) {
    Lease lease = FWKGitLease::acquire();
    if (FWKGitLease::isBuilding(root_))
        return Fail(error, QStringLiteral("构建写入期间暂停 Git 操作，构建完成后继续。"));
    const QString dotGit = root_ + QStringLiteral("/.git");
    struct stat st {};
    if (::lstat(dotGit.toUtf8().constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(error, QStringLiteral("此项目尚未初始化 Git，或 .git 不是项目内的目录。"));
    Repo repo;
    if (!Check(git_repository_open_ext(repo.out(), root_.toUtf8().constData(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                       nullptr),
               error))
        return false;
    // Both sides resolved: the library reports the metadata folder with
    // links resolved, and a project may live below a linked folder.
    const QString meta = fw::Files::resolvingSymlinksInPath(QString::fromUtf8(git_repository_path(repo)));
    if (meta != fw::Files::resolvingSymlinksInPath(dotGit))
        return Fail(error, QStringLiteral("仓库元数据应位于当前项目 .git 目录内。"));
    // The agent's compaction records (.lumbra/summaries) hold conversation
    // text: like the app's own state files they are never staged or pushed.
    git_ignore_add_rule(repo, ".tessary-*\n.package-link-cache/\n/.lumbra/summaries/\n");
    ClearStaleLocks(dotGit);
    return block(repo, error);
}

bool FWKGitService::initialize(fw::Error* error) {
    Lease lease = FWKGitLease::acquire();
    const QString dotGit = root_ + QStringLiteral("/.git");
    if (fw::Files::exists(dotGit)) return Fail(error, QStringLiteral("项目已存在 .git，请直接查看源代码管理。"));
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = 0;
    opts.initial_head = "main";
    {
        Repo repo;
        if (!Check(git_repository_init_ext(repo.out(), root_.toUtf8().constData(), &opts), error)) return false;
    }
    const QString ignorePath = root_ + QStringLiteral("/.gitignore");
    // The block is appended to the file's bytes as they are: decoding first
    // would drop every existing rule of a file that is not valid UTF-8.
    QByteArray bytes;
    if (fw::Files::isRegularFile(ignorePath)) {
        fw::Error readError;
        bytes = fw::Files::readFile(ignorePath, &readError, -1, true);
        if (readError) return fw::fail(error, readError);
    }
    bytes += QByteArrayLiteral(
        "\n# Lumbra generated build / local state\n.theos/\n.build/\nbuild/\nBuild-*/\nDerivedData/\npackages/\n"
        "*.o\n*.deb\n*.dylib\n.DS_Store\n.tessary-*\n.package-link-cache/\n");
    return fw::Files::writeAtomically(ignorePath, bytes, error);
}

// ------------------------------------------------------------ credentials

QVariantMap FWKGitService::credentialForURL(const QString& url) {
    QByteArray data;
    if (fw::SecretStore::standard().copy(kGitKeychainService, CredentialKey(url), &data) != fw::errSecSuccess)
        return {};
    const QVariant value = fw::JSON::read(data);
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

bool FWKGitService::saveCredentialForURL(const QString& url, const QString& username, const QString& token,
                                         fw::Error* error) {
    if (!TransportURL(url, error)) return false;
    if (token.isEmpty()) {
        deleteCredentialForURL(url);
        return true;
    }
    if (username.isEmpty()) return Fail(error, QStringLiteral("请填写 Git 用户名。"));
    QVariantMap value{{QStringLiteral("username"), username}, {QStringLiteral("token"), token}};
    const QByteArray data = fw::JSON::write(value, fw::JSON::None, error);
    if (data.isEmpty()) return false;
    auto& store = fw::SecretStore::standard();
    const QString account = CredentialKey(url);
    int status = store.update(kGitKeychainService, account, data, fw::kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
    if (status == fw::errSecItemNotFound)
        status = store.add(kGitKeychainService, account, data, fw::kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
    if (status != fw::errSecSuccess)
        return Fail(error, QStringLiteral("钥匙串保存失败 (%1)，请检查签名的钥匙串权限。").arg(status));
    return true;
}

void FWKGitService::deleteCredentialForURL(const QString& url) {
    fw::SecretStore::standard().remove(kGitKeychainService, CredentialKey(url));
}

}  // namespace fwk
