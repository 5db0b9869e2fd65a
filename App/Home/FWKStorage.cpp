/*
 * Sorts the app's files into storage categories, measures them and deletes what the user picks.
 * Roots and Category split the documents and library folders into roots, StorageScan adds the
 * temporary folder and the bundle and measures each root, and the resulting summary is the input
 * of the listing and cleaning functions. Items carry a signature, an identity and a resolved path.
 * Cleaning compares these with the disk again, so callers scan first and hand back items from the
 * scan or the listing unchanged.
 */
#include "App/Home/FWKStorage.h"

#include "App/Projects/DocumentStore.h"
#include "App/Remote/LBRemoteWorkspace.h"

#include "Platform/Foundation/Files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QUuid>

#include <openssl/sha.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// Scan entries and listed items share these keys, which is why either can be given to the cleaning
// functions. The last string is no key but the signature value of a path that is missing or a
// symbolic link.
const QString kSignature = QStringLiteral("signature");
const QString kBytes = QStringLiteral("bytes");
const QString kIdentity = QStringLiteral("identity");
const QString kPath = QStringLiteral("path");
const QString kCategory = QStringLiteral("category");
const QString kResolved = QStringLiteral("resolved");
const QString kMissing = QStringLiteral("missing-or-link");

fw::Error SE(const QString& message) { return fw::Error(kStorageErrorDomain, 1, message); }

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool lstatPath(const QString& path, struct stat* st) { return ::lstat(native(path).constData(), st) == 0; }

// Device and inode name the object itself, not its path: editing a file keeps the pair, while
// another file put under the same name normally has a different one.
QString identityOf(const struct stat& st) {
    return QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
}

bool isUUID(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// Hidden entries, and with the System flag broken links and special files, are included so that
// they are not lost from the statistics. An unreadable folder gives an empty list.
QStringList listing(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
}

QString stripSlash(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

// The added slash keeps siblings apart: "/a/bc" is not inside "/a/b", although the text begins the
// same way. A folder is not inside itself; equalsOrInside covers that case.
bool liesInside(const QString& path, const QString& folder) {
    const QString f = stripSlash(folder);
    return path.startsWith(f + QLatin1Char('/'));
}

bool equalsOrInside(const QString& path, const QString& folder) { return path == stripSlash(folder) || liesInside(path, folder); }

// Follows every link in the path and gives an empty string if that fails. Comparing the result
// with the one from the scan shows whether a parent folder now leads elsewhere.
QString resolvedPath(const QString& path) {
    char buffer[PATH_MAX];
    if (!::realpath(native(path).constData(), buffer)) return QString();
    return QFile::decodeName(buffer);
}

quint64 u64(const QVariant& v) { return v.toULongLong(); }

// The recursive measurement of one root.
struct Measurer {
    // XOR of one SHA-256 per entry. The order in which readdir returns names therefore has no
    // influence, and the relative path in each hashed line keeps the lines of different entries
    // distinct.
    unsigned char digest[32] = {};
    quint64 total = 0;
    // Device and inode of files with several names that have already been counted.
    std::unordered_set<std::string> links;
    std::string line;

    // Adds one entry to the signature and the size. No file content is read: a change shows
    // through the size, mode, inode or times, which keeps the scan of large trees quick.
    void visit(const std::string& relative, const struct stat& st) {
        char numbers[256];
        const int n = std::snprintf(numbers, sizeof numbers, "|%llu|%llu|%llu|%u|%lld.%ld|%lld.%ld",
                                    (unsigned long long)st.st_dev, (unsigned long long)st.st_ino,
                                    (unsigned long long)st.st_size, unsigned(st.st_mode), (long long)st.st_mtim.tv_sec,
                                    long(st.st_mtim.tv_nsec), (long long)st.st_ctim.tv_sec, long(st.st_ctim.tv_nsec));
        line.assign(relative);
        line.append(numbers, size_t(n));
        unsigned char hash[32];
        SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), hash);
        for (int i = 0; i < 32; ++i) digest[i] ^= hash[i];
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            char key[64];
            std::snprintf(key, sizeof key, "%llu:%llu", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
            // A second name of the same file still changes the signature, but its blocks are not
            // added again: two hard links to a file of 8 blocks count 4096 bytes, not 8192.
            if (!links.insert(key).second) return;
        }
        // st_blocks counts units of 512 bytes whatever the file system's block size is. This is
        // the space occupied, so a sparse file adds less than its length.
        total += quint64(st.st_blocks) * 512;
    }

    // Takes over dirFd: closedir closes it at the end, and the failure branch closes it by hand.
    // Each level of depth keeps one descriptor open while its subfolders are visited.
    void walk(int dirFd, const std::string& relative) {
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            ::close(dirFd);
            return;
        }
        while (dirent* e = ::readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            struct stat st;
            // An entry that vanishes between readdir and this call is left out.
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::string child = relative.empty() ? std::string(e->d_name) : relative + "/" + e->d_name;
            visit(child, st);
            if (S_ISDIR(st.st_mode)) {
                // Opened relative to the current folder and without following links, so a folder
                // swapped for a link after the check above is not entered. If opening fails, the
                // folder's own entry stays counted and its contents are missing from the total.
                const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) walk(fd, child);
            }
        }
        ::closedir(dir);
    }
};

// Deletes a tree without following links: the folder's own entries first.
bool removeTree(int parentFd, const char* name, QString* failure) {
    struct stat st;
    // A name that is already gone counts as removed. Links are examined themselves, so a link to a
    // folder goes to the plain unlink at the end.
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            *failure = fw::ErrnoText(errno);
            return false;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            *failure = fw::ErrnoText(errno);
            return false;
        }
        bool ok = true;
        while (dirent* e = ::readdir(dir)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            // The first failure ends the work at every level above it, with its message in
            // failure; entries deleted before it stay deleted.
            if (!removeTree(::dirfd(dir), e->d_name, failure)) {
                ok = false;
                break;
            }
        }
        ::closedir(dir);
        if (!ok) return false;
        // Works only on an empty folder, so it has to follow the loop.
        if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
            *failure = fw::ErrnoText(errno);
            return false;
        }
        return true;
    }
    if (::unlinkat(parentFd, name, 0) != 0) {
        *failure = fw::ErrnoText(errno);
        return false;
    }
    return true;
}

// Whether every folder of the tree (and the folder holding it) lets us
// remove its entries, so a deletion is not stopped half-way by a
// read-only folder. Returns the first folder that does not.
std::optional<QString> unremovable(const QString& path) {
    const QString parent = QFileInfo(path).absolutePath();
    // Removing a name needs write and search permission on the folder that holds it, not on the
    // item. This check is therefore enough for a plain file or a link.
    if (::access(native(parent).constData(), W_OK | X_OK) != 0) return parent;
    struct stat st;
    if (!lstatPath(path, &st) || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::optional<QString> blocked;
    fw::Files::walk(path, [&](const fw::Files::WalkEntry& e) {
        if (e.isDirectory && ::access(native(e.path).constData(), W_OK | X_OK) != 0) {
            blocked = e.path;
            return fw::Files::WalkAction::Stop;
        }
        return fw::Files::WalkAction::Continue;
    });
    return blocked;
}

// Copies a definition row and adds the size, so a group carries its name, symbol and texts
// together with its total.
QVariantMap group(const QVariantMap& row, quint64 bytes) {
    QVariantMap g = row;
    g[kBytes] = QVariant::fromValue<qulonglong>(bytes);
    return g;
}

// Links are left out, since their target may lie outside the scanned folders. A link at root level
// thus appears in no category and cannot be chosen for cleaning.
void addRoot(QVariantList& out, const QString& path, const QString& category) {
    struct stat st;
    if (!lstatPath(path, &st) || S_ISLNK(st.st_mode)) return;
    out.append(QVariantMap{{kPath, path}, {kCategory, category}});
}

bool existsNoFollow(const QString& path) {
    struct stat st;
    return lstatPath(path, &st);
}

// Age goes by the modification time and must exceed 86400 seconds, which is 24 hours. A file dated
// in the future gives a negative age and is not old.
bool oldTemporary(const QString& path) {
    struct stat st;
    if (!lstatPath(path, &st)) return false;
    return qint64(std::time(nullptr)) - qint64(st.st_mtim.tv_sec) > 86400;
}

}  // namespace

// Puts exactly one slash between the parts: "/a/" and "/b" give "/a/b", and "/" with "b" gives
// "/b".
QString Join(const QString& folder, const QString& name) {
    QString f = folder;
    while (f.endsWith(QLatin1Char('/')) && f.size() > 1) f.chop(1);
    QString n = name;
    while (n.startsWith(QLatin1Char('/'))) n.remove(0, 1);
    return f == QLatin1String("/") ? f + n : f + QLatin1Char('/') + n;
}

// False for a link to a folder, so callers descend only into folders that really lie here.
bool RealDirectory(const QString& path) {
    struct stat st;
    return lstatPath(path, &st) && S_ISDIR(st.st_mode);
}

// The one list of categories, built on the first call. Its order is the order of the groups in a
// scan, its ids must match the strings that Category and Roots assign, and its clear flag is what
// Clearable reports. Bytes under an id without a row would be missing from the groups and the
// total.
const QVariantList& Definitions() {
    static const QVariantList table = [] {
        struct Row {
            const char *id, *name, *level;
            bool clear;
            const char *symbol, *impact;
        };
        const Row rows[] = {
            {"published", "已导出构建产物", "独立保存", true, "shippingbox.fill", "单独保存的 deb、dylib 和构建记录；不会随自动构建缓存清理删除。"},
            {"userfiles", "其他用户文件", "请先确认", true, "doc.on.doc", "Documents 中未归入项目的原文件、导出文件及自建目录。可逐项查看并选择；删除前请先保存需要的内容。"},
            {"received", "接收文件与解包副本", "重要输入", true, "tray.full", "包含接收原文件、目录附件解包及终端导出。删除后相关读取入口失效，请先保存所需文件。"},
            {"localbackups", "本机备份文件", "请先导出", true, "archivebox", "删除已创建的本机备份，无法再从这些文件恢复。"},
            {"linuxSnapshots", "Linux 环境快照", "恢复副本", true, "externaldrive.badge.timemachine", "仅删除环境恢复快照，不删除当前 Linux 文件系统；存在待执行维护时暂不允许清理。"},
            {"terminal", "终端历史与持久输出", "可清理", true, "text.alignleft", "删除终端输出日志、进程历史及可重建技能视图。请先结束终端任务并保存需要的日志。"},
            {"archives", "Linux 安装包缓存", "可重新下载", true, "arrow.down.doc", "删除已下载的 rootfs 安装归档，已安装的 Linux 环境保留。"},
            {"resources", "已下载工具与 SDK 资源", "查看明细", false, "wrench.and.screwdriver", "下载的工具与 SDK 压缩资源。到开发工具安装页面卸载，避免已加载工具被直接移除。"},
            {"restorehistory", "已完成恢复的暂存与回滚副本", "请先确认", true, "arrow.uturn.backward.circle", "删除旧恢复暂存与恢复前副本，将失去回滚能力；正在等待恢复的数据保留。"},
            {"restoredata", "备份恢复工作区", "查看明细", false, "arrow.uturn.backward", "恢复校验暂存、待恢复数据和恢复前回滚副本。待恢复任务及回滚文件保留。"},
            {"linux", "Linux 文件系统", "保留", false, "terminal", "当前 Linux 文件和已安装工具。点击查看明细，可进入环境管理安排重建或删除；快照和终端输出已单列。"},
            {"cache", "SDK 与缓存", "可重新生成", true, "arrow.triangle.2.circlepath", "SDK 会在下次构建时重新解压，首次构建稍慢。"},
            {"temporary", "过期临时文件", "低重要性", true, "clock.arrow.circlepath", "仅清理本软件生成且超过 24 小时的临时文件。"},
            {"builds", "构建结果与源码快照", "请先导出产物", true, "shippingbox", "删除 dylib、deb、构建日志和快照；项目源码保留，需重新构建生成结果。"},
            {"exports", "头文件导出 ZIP", "影响分享", true, "doc.zipper", "删除导出的 ZIP，包括历史备份。保留的 IPA 可再次生成；先保存需要的副本。"},
            {"headers", "导出头文件", "重要文件", true, "curlybraces", "会话里的头文件目录将失效，包括旧版备份。需保留原 IPA 才能重新导出。"},
            {"ipa", "AI 导入的 IPA 副本", "重要输入", true, "app.badge", "AI 将失去这些 IPA 的本机读取入口，后续导出需重新选择原 IPA。外部原文件保留。"},
            {"attachments", "AI 参考附件与二进制", "重要输入", true, "paperclip", "删除本机参考副本；相关会话再次读取或分析时需重新添加。聊天记录保留。"},
            {"trash", "项目回收站", "清理后不可恢复", true, "trash", "永久删除回收站项目，提前结束剩余的 7 天恢复期。"},
            {"projects", "项目源码与 Git 历史", "保留", false, "folder", "通过项目列表管理，清理不会删除这些内容。"},
            {"sessions", "AI 会话记录", "保留", false, "bubble.left.and.bubble.right", "包括消息中的图片与已发送文本；通过会话列表管理。"},
            {"backups", "AI 修改备份与操作记录", "保留", false, "arrow.uturn.backward", "用于撤回与审查操作，清理不会删除。"},
            {"application", "软件与内置工具链", "必要内容", false, "app", "程序、编译器和内置资源，保留。"},
            {"other", "设置与未分类数据", "保留", false, "internaldrive", "点击逐层查看实际目录及大小；未确认用途的数据不进行批量删除。"},
        };
        QVariantList list;
        for (const Row& r : rows)
            list.append(QVariantMap{{QStringLiteral("id"), QString::fromUtf8(r.id)},
                                    {QStringLiteral("name"), QString::fromUtf8(r.name)},
                                    {QStringLiteral("impact"), QString::fromUtf8(r.impact)},
                                    {QStringLiteral("level"), QString::fromUtf8(r.level)},
                                    {QStringLiteral("symbol"), QString::fromUtf8(r.symbol)},
                                    {QStringLiteral("clear"), r.clear}});
        return list;
    }();
    return table;
}

// An id that is not in the table gives false, so an unknown category is protected from cleaning.
bool Clearable(const QString& category) {
    for (const QVariant& row : Definitions())
        if (row.toMap().value(QStringLiteral("id")).toString() == category) return row.toMap().value(QStringLiteral("clear")).toBool();
    return false;
}

// Maps a name relative to the documents or library folder to a category id. In documents only the
// first path component decides, and names that fit no rule become user files; in the library they
// become "other", which cannot be cleared.
QString Category(const QString& name, bool documents) {
    const QString first = name.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    if (documents) {
        if (first == QLatin1String("Projects") || (first.startsWith(QLatin1String("Imported-")) && isUUID(first.mid(9))))
            return QStringLiteral("projects");
        static const QStringList received{QStringLiteral("Incoming"), QStringLiteral("接收文件"),
                                          QStringLiteral("AttachmentArchives"), QStringLiteral("LumbraLinuxExports")};
        if (received.contains(first)) return QStringLiteral("received");
        if (first == QLatin1String("LumbraBackups")) return QStringLiteral("localbackups");
        if (first == QLatin1String(".TessaryTrash")) return QStringLiteral("trash");
        if (first == QLatin1String("AIClassDumpInputs")) return QStringLiteral("ipa");
        if (first == QLatin1String("ClassDumpExports") || first == QStringLiteral("头文件导出")) return QStringLiteral("exports");
        if (first == QStringLiteral("构建产物")) return QStringLiteral("published");
        // Accepts a UUID alone (36 characters) or a UUID, ".previous-" and a second UUID: 36 + 10
        // + 36 = 82, with the second one starting at 46. Any other name with this prefix stays a
        // user file.
        if (first.startsWith(QLatin1String("ClassDump-"))) {
            const QString rest = first.mid(10);
            if ((rest.size() == 36 && isUUID(rest)) ||
                (rest.size() == 82 && isUUID(rest.left(36)) && rest.mid(36, 10) == QLatin1String(".previous-") &&
                 isUUID(rest.mid(46))))
                return QStringLiteral("headers");
        }
        if ((first.startsWith(QLatin1String("Build-")) && isUUID(first.mid(6))) ||
            (first.startsWith(QLatin1String("Snapshot-")) && isUUID(first.mid(9))))
            return QStringLiteral("builds");
        return QStringLiteral("userfiles");
    }
    if (first == QLatin1String("Caches")) return QStringLiteral("cache");
    // These prefixes end in a slash, so the folder name must match in full. Roots adds a slash to
    // the names it passes for this purpose.
    if (name.startsWith(QLatin1String("Application Support/HolvaneAI/Sessions/"))) return QStringLiteral("sessions");
    if (name.startsWith(QLatin1String("Application Support/HolvaneAI/Attachments/")) ||
        name.startsWith(QLatin1String("Application Support/HolvaneAI/Binaries/")))
        return QStringLiteral("attachments");
    if (name.startsWith(QLatin1String("Application Support/HolvaneAI/Tools/"))) return QStringLiteral("backups");
    return QStringLiteral("other");
}

// Appends the roots of one folder. Documents are split one level deep; in the library a few known
// folders are opened further, so that their parts can have categories of their own. An opened
// folder is not added itself, so no root lies inside another and nothing is counted twice.
void Roots(const QString& folder, bool documents, QVariantList& out) {
    if (!RealDirectory(folder)) return;
    for (const QString& name : listing(folder)) {
        const QString path = Join(folder, name);
        if (!documents && name == QLatin1String("Application Support") && RealDirectory(path)) {
            for (const QString& c : listing(path)) {
                const QString cp = Join(path, c);
                if (c == QLatin1String("HolvaneAI") && RealDirectory(cp)) {
                    for (const QString& g : listing(cp))
                        addRoot(out, Join(cp, g),
                                Category(QStringLiteral("Application Support/HolvaneAI/") + g + QLatin1Char('/'), false));
                } else if (c == QLatin1String("Lumbra") && RealDirectory(cp)) {
                    for (const QString& d : listing(cp)) {
                        const QString dp = Join(cp, d);
                        if (d == QLatin1String("zIV-v1") && RealDirectory(dp)) {
                            // While this file exists, snapshots are filed under "linux", which
                            // cannot be cleared. Cleaning runs Roots again, so a file that appears
                            // after the scan also blocks them.
                            const bool pending = existsNoFollow(Join(dp, QStringLiteral("pending-maintenance.plist")));
                            for (const QString& e : listing(dp))
                                addRoot(out, Join(dp, e),
                                        e == QLatin1String("snapshots") && !pending ? QStringLiteral("linuxSnapshots")
                                                                                     : QStringLiteral("linux"));
                            continue;
                        }
                        static const QStringList terminal{QStringLiteral("TerminalOutput"), QStringLiteral("zIV-process-history"),
                                                          QStringLiteral("TerminalHistory"), QStringLiteral("SkillViews")};
                        QString category = QStringLiteral("other");
                        if (terminal.contains(d)) category = QStringLiteral("terminal");
                        else if (d == QLatin1String("RootArchives")) category = QStringLiteral("archives");
                        else if (d == QLatin1String("DownloadedResources")) category = QStringLiteral("resources");
                        addRoot(out, dp, category);
                    }
                } else if (c == QLatin1String("LumbraRestore") && RealDirectory(cp)) {
                    // The same scheme for restores: with a pending file everything here is
                    // "restoredata" and protected. Without it, the rollback folder and folders
                    // named by a UUID become history that may be cleared.
                    const bool pending = existsNoFollow(Join(cp, QStringLiteral("pending.json")));
                    for (const QString& g : listing(cp))
                        addRoot(out, Join(cp, g),
                                !pending && (g == QLatin1String("rollback") || isUUID(g)) ? QStringLiteral("restorehistory")
                                                                                          : QStringLiteral("restoredata"));
                } else {
                    addRoot(out, cp, QStringLiteral("other"));
                }
            }
            continue;
        }
        if (!documents && name == QLatin1String("Caches") && RealDirectory(path)) {
            // Each child becomes a root of its own, so cache entries can be shown and deleted
            // singly while the Caches folder stays.
            for (const QString& c : listing(path)) addRoot(out, Join(path, c), QStringLiteral("cache"));
            continue;
        }
        QString category = Category(name, documents);
        // A folder that would count as user files is a project if it holds one of the marker
        // files, which moves it to a category that cannot be cleared. The marker must be a regular
        // file; a link does not count.
        if (documents && category == QLatin1String("userfiles") && RealDirectory(path)) {
            struct stat st;
            for (const char* marker : {"Quillfold.json", "Makefile"})
                if (lstatPath(Join(path, QString::fromLatin1(marker)), &st) && S_ISREG(st.st_mode)) category = QStringLiteral("projects");
        }
        addRoot(out, path, category);
    }
}

// Gives size, signature and identity of a path. A missing path or a link has zero bytes, a fixed
// signature and no identity.
QVariantMap Measure(const QString& path) {
    struct stat st;
    const QByteArray p = native(path);
    if (::lstat(p.constData(), &st) != 0 || S_ISLNK(st.st_mode))
        return {{kBytes, QVariant::fromValue<qulonglong>(0)}, {kSignature, kMissing}};
    Measurer m;
    // The root goes in under an empty relative path, so its own metadata is part of the signature,
    // while the place where the tree lies is not part of the hashed text.
    m.visit(std::string(), st);
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) m.walk(fd, std::string());
    }
    // 32 bytes give 64 hex digits plus a terminator. Each snprintf writes two digits and a zero,
    // which the next round overwrites.
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", m.digest[i]);
    return {{kBytes, QVariant::fromValue<qulonglong>(m.total)},
            {kSignature, QString::fromLatin1(hex, 64)},
            {kIdentity, identityOf(st)}};
}

// Collects the roots first and then measures them in that order, since the number of roots per
// category has to be known for the progress reports. The work runs on the calling thread, and so
// does the progress callback.
QVariantMap StorageScan(const QString& documents, const QString& library, const QString& temporary,
                        const QString& bundle, const StorageProgress& progress) {
    QVariantList roots;
    Roots(documents, true, roots);
    Roots(library, false, roots);
    if (RealDirectory(temporary)) {
        static const QStringList prefixes{QStringLiteral("classdump-image-"), QStringLiteral("HVAI-Extract-"),
                                          QStringLiteral("ClassDump-"),       QStringLiteral("Holvane-"),
                                          QStringLiteral("lumbra-backup-"),   QStringLiteral("lumbra-restore-"),
                                          QStringLiteral("presentation257-"), lb::kRemoteExportPrefix,
                                          lb::kRemoteClassDumpPrefix,         lb::kRemoteInputPrefix};
        for (const QString& name : listing(temporary)) {
            const QString path = Join(temporary, name);
            struct stat st;
            if (!lstatPath(path, &st) || S_ISLNK(st.st_mode)) continue;
            bool prefixed = false;
            for (const QString& prefix : prefixes) prefixed = prefixed || name.startsWith(prefix);
            const bool old = qint64(std::time(nullptr)) - qint64(st.st_mtim.tv_sec) > 86400;
            // Needs both a known prefix and an age above 24 hours. Everything else in the
            // temporary folder is counted as "other" and cannot be cleared.
            roots.append(QVariantMap{{kPath, path}, {kCategory, prefixed && old ? QStringLiteral("temporary") : QStringLiteral("other")}});
        }
    }
    if (!bundle.isEmpty()) roots.append(QVariantMap{{kPath, bundle}, {kCategory, QStringLiteral("application")}});

    quint64 deviceTotal = 0, deviceFree = 0;
    if (fw::Files::FileSystemSpace space; fw::Files::fileSystemSpace(documents, &space)) {
        deviceTotal = quint64(space.total);
        deviceFree = quint64(space.available);
    }
    // Counts the roots still to be measured for each category; a category is complete when its
    // number reaches 0.
    QHash<QString, int> remaining;
    QHash<QString, quint64> bytes;
    for (const QVariant& r : roots) remaining[r.toMap().value(kCategory).toString()] += 1;

    static std::mutex cacheLock;
    static QString cachedBundle;
    static QVariantMap cachedMeasure;

    QVariantList entries;
    for (const QVariant& r : roots) {
        QVariantMap entry = r.toMap();
        const QString path = entry.value(kPath).toString(), category = entry.value(kCategory).toString();
        QVariantMap measure;
        if (progress && category == QLatin1String("application")) {
            // The bundle is measured once per path and then reused by scans that report progress.
            // The lock is held during the measurement, so a second scan waits for the result
            // instead of walking the same tree.
            std::lock_guard<std::mutex> lock(cacheLock);
            if (cachedBundle != path || cachedMeasure.isEmpty()) {
                cachedMeasure = Measure(path);
                cachedBundle = path;
            }
            measure = cachedMeasure;
        } else {
            measure = Measure(path);
        }
        for (auto it = measure.cbegin(); it != measure.cend(); ++it) entry[it.key()] = it.value();
        // Kept so that ItemRoot can later tell whether the path still leads to the same place.
        entry[kResolved] = resolvedPath(path);
        entries.append(entry);
        bytes[category] += u64(measure.value(kBytes));
        // Reports once per finished category, not per root: with three cache roots the report
        // comes after the third. The groups carry the sizes known so far, and those with roots
        // left are marked pending; a category without roots is never pending.
        if (--remaining[category] == 0 && progress) {
            QVariantList groups;
            quint64 total = 0;
            for (const QVariant& row : Definitions()) {
                const QString id = row.toMap().value(QStringLiteral("id")).toString();
                QVariantMap g = group(row.toMap(), bytes.value(id));
                g[QStringLiteral("pending")] = remaining.value(id) > 0;
                total += bytes.value(id);
                groups.append(g);
            }
            progress({{QStringLiteral("groups"), groups},
                      {QStringLiteral("total"), QVariant::fromValue<qulonglong>(total)},
                      {QStringLiteral("pending"), true},
                      {QStringLiteral("deviceTotal"), QVariant::fromValue<qulonglong>(deviceTotal)},
                      {QStringLiteral("deviceFree"), QVariant::fromValue<qulonglong>(deviceFree)}});
        }
    }
    // The final groups are built anew and have no pending mark. The total is the sum over the
    // table's categories.
    QVariantList groups;
    quint64 total = 0;
    for (const QVariant& row : Definitions()) {
        const QString id = row.toMap().value(QStringLiteral("id")).toString();
        groups.append(group(row.toMap(), bytes.value(id)));
        total += bytes.value(id);
    }
    return {{QStringLiteral("groups"), groups},
            {QStringLiteral("entries"), entries},
            {QStringLiteral("total"), QVariant::fromValue<qulonglong>(total)},
            {QStringLiteral("deviceTotal"), QVariant::fromValue<qulonglong>(deviceTotal)},
            {QStringLiteral("deviceFree"), QVariant::fromValue<qulonglong>(deviceFree)},
            {QStringLiteral("documents"), documents},
            {QStringLiteral("library"), library},
            {QStringLiteral("temporary"), temporary},
            {QStringLiteral("bundle"), bundle}};
}

QVariantMap FWKStorageScan(const QString& documents, const QString& library, const QString& temporary,
                           const QString& bundle) {
    // With an empty progress function the bundle cache is bypassed, and the bundle is measured on
    // every call.
    return StorageScan(documents, library, temporary, bundle, {});
}

// The gate for listing and deleting: gives the scan entry whose root holds the path, or nothing if
// the path does not belong to that category or the way to it has changed since the scan.
std::optional<QVariantMap> ItemRoot(const QVariantMap& summary, const QString& category, const QString& path) {
    bool known = false;
    for (const QVariant& row : Definitions()) known = known || row.toMap().value(QStringLiteral("id")).toString() == category;
    // The path must be absolute and already in clean form. "/a/b/../c" becomes "/a/c" when
    // cleaned, differs from the input and is refused, so the prefix test below cannot be misled by
    // dot segments.
    if (!known || path.isEmpty() || QDir::cleanPath(path) != path || !path.startsWith(QLatin1Char('/'))) return std::nullopt;
    for (const QVariant& v : summary.value(QStringLiteral("entries")).toList()) {
        const QVariantMap entry = v.toMap();
        if (entry.value(kCategory).toString() != category) continue;
        const QString root = entry.value(kPath).toString();
        if (!equalsOrInside(path, root)) continue;
        // A parent folder replaced by a link gives another resolved path, although the root's own
        // name has not changed.
        if (resolvedPath(root) != entry.value(kResolved).toString()) return std::nullopt;
        struct stat st;
        if (!lstatPath(root, &st) || S_ISLNK(st.st_mode)) return std::nullopt;
        QString current = root;
        // Checks each component below the root, the last one included; each must exist and not be
        // a link. For the root "/d/x" and the path "/d/x/a/b" these are "/d/x/a" and "/d/x/a/b".
        // If the path is the root itself, nothing is left to check.
        for (const QString& part : path.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            current = Join(current, part);
            if (!lstatPath(current, &st) || S_ISLNK(st.st_mode)) return std::nullopt;
        }
        return entry;
    }
    return std::nullopt;
}

// Measures a path afresh and returns it in the form of a scan entry. Cleaning uses the same
// function to get the current state for its comparison.
std::optional<QVariantMap> StorageItem(const QVariantMap& summary, const QString& category, const QString& path) {
    if (!ItemRoot(summary, category, path)) return std::nullopt;
    struct stat st;
    if (!lstatPath(path, &st)) return std::nullopt;
    QVariantMap item = Measure(path);
    item[kPath] = path;
    item[kCategory] = category;
    item[QStringLiteral("directory")] = S_ISDIR(st.st_mode);
    item[kResolved] = resolvedPath(path);
    return item;
}

// Lists one level: the contents of the given folder, or the start of a category if none is given.
// Each item is measured with its whole tree, so a call can take long for large folders. Only an
// invalid folder gives no list at all; an unreadable one sets the error and still returns what was
// found.
std::optional<QVariantList> FWKStorageChildren(const QVariantMap& summary, const QString& category,
                                               const std::optional<QString>& directory, fw::Error* error) {
    // In these categories the roots are mostly containers, so their contents are listed in place
    // of the folder. The other categories show their roots as they are.
    static const QStringList expandable{QStringLiteral("exports"),   QStringLiteral("ipa"),     QStringLiteral("attachments"),
                                        QStringLiteral("trash"),     QStringLiteral("published"), QStringLiteral("received"),
                                        QStringLiteral("localbackups"), QStringLiteral("terminal"), QStringLiteral("archives"),
                                        QStringLiteral("linuxSnapshots")};
    QStringList candidates;
    auto children = [&](const QString& folder) {
        QDir dir(folder);
        if (!dir.exists() || !dir.isReadable()) {
            if (error) *error = SE(QStringLiteral("无法读取目录：") + folder);
            return;
        }
        for (const QString& name : listing(folder)) candidates << Join(folder, name);
    };
    if (directory) {
        if (!ItemRoot(summary, category, *directory) || !RealDirectory(*directory)) {
            if (error) *error = SE(QStringLiteral("目录已变化，请刷新统计"));
            return std::nullopt;
        }
        children(*directory);
    } else {
        for (const QVariant& v : summary.value(QStringLiteral("entries")).toList()) {
            const QVariantMap entry = v.toMap();
            if (entry.value(kCategory).toString() != category) continue;
            const QString path = entry.value(kPath).toString();
            if (expandable.contains(category) && RealDirectory(path)) children(path);
            else candidates << path;
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString& a, const QString& b) { return fw::Files::finderCompare(a, b) < 0; });
    QVariantList items;
    for (const QString& path : candidates)
        if (auto item = StorageItem(summary, category, path)) items.append(*item);
    return items;
}

// Works in stages: admit the items, drop nested ones, verify all of them, then delete one by one.
// Refusals in the first three stages return nothing and leave the disk unchanged. After that a map
// is returned even if single items failed; the failures are listed in it and joined in the error.
std::optional<QVariantMap> FWKStorageCleanItemsProgress(const QVariantMap& summary, const QVariantList& items,
                                                        const std::shared_ptr<fw::Progress>& progress,
                                                        const StorageCleanUpdate& update, fw::Error* error) {
    auto fail = [&](const QString& message) -> std::optional<QVariantMap> {
        if (error) *error = SE(message);
        return std::nullopt;
    };
    if (items.isEmpty()) return fail(QStringLiteral("请选择文件或目录"));
    const QString documents = summary.value(QStringLiteral("documents")).toString();
    const QString library = summary.value(QStringLiteral("library")).toString();
    const QString temporary = stripSlash(summary.value(QStringLiteral("temporary")).toString());

    // The roots as they are now: a folder reclassified since the scan is no
    // longer a root of the category it was shown under.
    QVariantList current;
    Roots(documents, true, current);
    Roots(library, false, current);
    for (const QVariant& v : summary.value(QStringLiteral("entries")).toList()) {
        const QVariantMap entry = v.toMap();
        const QString path = entry.value(kPath).toString();
        if (entry.value(kCategory).toString() != QLatin1String("temporary")) continue;
        // Roots does not cover the temporary folder, so its entries come from the summary. They
        // count only if they lie directly in that folder and are still older than a day, so a file
        // written to since the scan is dropped.
        if (stripSlash(QFileInfo(path).path()) != temporary || !oldTemporary(path)) continue;
        current.append(entry);
    }

    QVariantList admitted;
    QStringList paths;
    for (const QVariant& v : items) {
        const QVariantMap item = v.toMap();
        const QVariant pathValue = item.value(kPath);
        const QString category = item.value(kCategory).toString();
        // One unsuitable item refuses the whole request, before anything has been touched.
        if (pathValue.typeId() != QMetaType::QString || !Clearable(category) ||
            !ItemRoot(summary, category, pathValue.toString()))
            return fail(QStringLiteral("无效或受保护的清理目标"));
        const QString path = pathValue.toString();
        bool covered = false;
        // The category must match too: a folder that has become a project since the scan is no
        // longer covered as a user file.
        for (const QVariant& r : current) {
            const QVariantMap root = r.toMap();
            if (root.value(kCategory).toString() == category && equalsOrInside(path, root.value(kPath).toString())) covered = true;
        }
        if (!covered) return fail(QStringLiteral("目标路径或分类已变化，请刷新后重试"));
        if (paths.contains(path)) continue;
        paths << path;
        admitted.append(item);
    }
    QVariantList survivors;
    for (const QVariant& v : admitted) {
        const QString path = v.toMap().value(kPath).toString();
        bool nested = false;
        // If "/a" and "/a/b" are both chosen, only "/a" stays. The inner one would be gone by its
        // turn and be reported as failed, and its size would otherwise be counted twice.
        for (const QString& other : paths) nested = nested || liesInside(path, other);
        if (!nested) survivors.append(v);
    }
    const qint64 n = survivors.size();
    // Two units per item, one for verifying and one for deleting: three items make six.
    if (progress) progress->setTotalUnitCount(qMax<qint64>(1, 2 * n));
    auto completed = [&] { return progress ? progress->completedUnitCount() : 0; };
    auto cancelled = [&] { return progress && progress->isCancelled(); };

    for (const QVariant& v : survivors) {
        if (cancelled()) break;
        const QVariantMap item = v.toMap();
        const QString path = item.value(kPath).toString();
        if (update)
            update({{QStringLiteral("stage"), QStringLiteral("正在校验所选内容")},
                    {QStringLiteral("name"), fwk::FWKDocumentDisplayName(path)},
                    {QStringLiteral("completed"), completed()},
                    {QStringLiteral("total"), 2 * n}});
        // All items are verified before the first deletion, so a change found in any of them ends
        // the call with nothing deleted. The signature covers the metadata of the whole tree, so
        // even a change deep inside a folder is noticed.
        const auto fresh = StorageItem(summary, item.value(kCategory).toString(), path);
        if (!fresh || fresh->value(kSignature) != item.value(kSignature) || fresh->value(kResolved) != item.value(kResolved))
            return fail(QStringLiteral("所选内容已变化，请刷新后重新确认"));
        if (progress) progress->advance(1);
    }

    quint64 removed = 0;
    qint64 count = 0;
    QStringList failed;
    const QString sdkCache = Join(library, QStringLiteral("Caches/HolvaneSDK"));
    for (const QVariant& v : survivors) {
        // Also true after a cancelled verification, so unverified items are not deleted. Items
        // deleted before a cancellation stay deleted and are counted in the result.
        if (cancelled()) break;
        const QVariantMap item = v.toMap();
        const QString path = item.value(kPath).toString(), category = item.value(kCategory).toString();
        const QString name = fwk::FWKDocumentDisplayName(path);
        if (update)
            update({{QStringLiteral("stage"), QStringLiteral("正在删除")},
                    {QStringLiteral("name"), name},
                    {QStringLiteral("completed"), completed()},
                    {QStringLiteral("total"), 2 * n},
                    {QStringLiteral("removed"), QVariant::fromValue<qulonglong>(removed)}});
        QString reason;
        // Looked up again for each item, because a maintenance or restore task may have been
        // scheduled since the roots were classified.
        if ((category == QLatin1String("linuxSnapshots") &&
             existsNoFollow(Join(library, QStringLiteral("Application Support/Lumbra/zIV-v1/pending-maintenance.plist")))) ||
            (category == QLatin1String("restorehistory") &&
             existsNoFollow(Join(library, QStringLiteral("Application Support/LumbraRestore/pending.json")))))
            reason = QStringLiteral("已有待执行恢复任务，跳过此副本");
        struct stat st;
        // Verifying many items can take a while, so the path and the identity are checked once
        // more right before the deletion. Here a mismatch skips only this item, whereas in the
        // verifying stage it ended the call.
        if (!ItemRoot(summary, category, path) || !lstatPath(path, &st) || identityOf(st) != item.value(kIdentity).toString())
            reason = QStringLiteral("路径已变化，跳过");
        if (reason.isEmpty()) {
            // Asked before the first unlink, so that a read-only folder deep in the tree leaves
            // the item whole instead of half deleted.
            if (const auto blocked = unremovable(path)) {
                reason = QStringLiteral("没有删除权限，未作更改：") + *blocked;
            } else {
                const QByteArray parent = native(QFileInfo(path).absolutePath());
                const int parentFd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                QString failure;
                if (parentFd < 0) failure = fw::ErrnoText(errno);
                else {
                    // The name is removed relative to the opened parent folder. An empty failure
                    // text afterwards means success.
                    removeTree(parentFd, native(QFileInfo(path).fileName()).constData(), &failure);
                    ::close(parentFd);
                }
                reason = failure;
            }
        }
        if (!reason.isEmpty()) {
            failed << QStringLiteral("%1：%2").arg(name, reason);
        } else {
            // The size comes from the item as it was listed, since the tree can no longer be
            // measured.
            removed += u64(item.value(kBytes));
            count += 1;
            // Deleting something below a cache folder with a 64-character name also removes that
            // folder's ".complete" file, so a folder with parts missing no longer carries the
            // mark. The first component after the cache path is that folder; if it was itself the
            // deleted item, there is nothing left to remove.
            if (liesInside(path, sdkCache)) {
                const QString first = path.mid(sdkCache.size() + 1).section(QLatin1Char('/'), 0, 0);
                if (first.size() == 64) QFile::remove(Join(Join(sdkCache, first), QStringLiteral(".complete")));
            }
        }
        // Advances for skipped and failed items as well, so the count reaches its total unless the
        // run is cancelled.
        if (progress) progress->advance(1);
    }
    // The error is set next to a valid result; callers see partial failures through either.
    if (!failed.isEmpty() && error) *error = SE(failed.join(QLatin1Char('\n')));
    return QVariantMap{{QStringLiteral("removed"), QVariant::fromValue<qulonglong>(removed)},
                       {QStringLiteral("items"), count},
                       {QStringLiteral("failed"), failed},
                       {QStringLiteral("cancelled"), cancelled()}};
}

std::optional<QVariantMap> FWKStorageCleanItems(const QVariantMap& summary, const QVariantList& items, fw::Error* error) {
    return FWKStorageCleanItemsProgress(summary, items, nullptr, {}, error);
}

// Cleans whole categories. A single one that may not be cleared refuses the request, and so does
// an empty set.
std::optional<QVariantMap> FWKStorageClean(const QVariantMap& summary, const std::set<QString>& categories,
                                           fw::Error* error) {
    bool ok = !categories.empty();
    for (const QString& c : categories) ok = ok && Clearable(c);
    if (!ok) {
        if (error) *error = SE(QStringLiteral("请选择可清理的类别"));
        return std::nullopt;
    }
    QVariantList items;
    // Scan entries already carry path, signature, identity and resolved path, so they serve as
    // items unchanged. If the categories hold no entries, the empty list is refused further down.
    for (const QVariant& v : summary.value(QStringLiteral("entries")).toList())
        if (categories.count(v.toMap().value(kCategory).toString())) items.append(v);
    return FWKStorageCleanItems(summary, items, error);
}

// Uses SI units with steps of 1000 and one decimal: 1500000 becomes "1.5 MB". The English locale
// keeps the decimal point whatever the system language is.
QString Bytes(quint64 bytes) {
    if (bytes == 0) return QStringLiteral("0 KB");
    return QLocale(QLocale::English).formattedDataSize(qint64(bytes), 1, QLocale::DataSizeSIFormat);
}
