/*
 * Wraps Linux file system calls for callers that hold paths as QString, and turns error numbers
 * into Chinese sentences. Paths become bytes through native() just before a call, and most
 * failures leave through posixFail(), which pairs a sentence about the item with the errno text
 * and keeps the number in the error. Deleting and walking trees descend through open folder
 * descriptors instead of paths, so a link met inside the tree is handled as an entry and not
 * entered. The path functions come in two kinds: standardizingPath() works on text alone, while
 * resolvedPath() asks the disk and is what isInside() relies on. The only state kept between calls
 * is one collator per thread, used for name ordering.
 */
#include "Platform/Foundation/Files.h"

#include <QCollator>
#include <QDir>
#include <QFileDevice>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace fw {

QString ErrnoText(int err) {
    switch (err) {
    case EPERM: return QStringLiteral("操作不被允许");
    case ENOENT: return QStringLiteral("文件或文件夹不存在");
    case EINTR: return QStringLiteral("操作被中断");
    case EIO: return QStringLiteral("读写出错");
    case EBADF: return QStringLiteral("文件句柄无效");
    case EAGAIN: return QStringLiteral("资源暂时不可用，请稍后重试");
    case ENOMEM: return QStringLiteral("内存不足");
    case EACCES: return QStringLiteral("没有访问权限");
    case EBUSY: return QStringLiteral("设备或资源正忙");
    case EEXIST: return QStringLiteral("已存在同名文件或文件夹");
    case EXDEV: return QStringLiteral("不能在不同的磁盘之间移动");
    case ENOTDIR: return QStringLiteral("路径中有一项不是文件夹");
    case EISDIR: return QStringLiteral("这是一个文件夹");
    case EINVAL: return QStringLiteral("参数无效");
    case ENFILE: return QStringLiteral("系统打开的文件过多");
    case EMFILE: return QStringLiteral("打开的文件过多");
    case ETXTBSY: return QStringLiteral("文件正被运行中的程序使用");
    case EFBIG: return QStringLiteral("文件过大");
    case ENOSPC: return QStringLiteral("存储空间不足");
    case ESPIPE: return QStringLiteral("无法在此定位");
    case EROFS: return QStringLiteral("文件系统只读");
    case EMLINK: return QStringLiteral("链接过多");
    case EPIPE: return QStringLiteral("连接已断开");
    case ENAMETOOLONG: return QStringLiteral("文件名过长");
    case ENOTEMPTY: return QStringLiteral("文件夹不为空");
    case ELOOP: return QStringLiteral("符号链接层级过多");
    case EOPNOTSUPP: return QStringLiteral("不支持此操作");
    case EADDRINUSE: return QStringLiteral("地址已被占用");
    case EADDRNOTAVAIL: return QStringLiteral("地址不可用");
    case ENETUNREACH: return QStringLiteral("网络不可达");
    case ECONNABORTED: return QStringLiteral("连接已中止");
    case ECONNRESET: return QStringLiteral("连接被对方重置");
    case ETIMEDOUT: return QStringLiteral("操作超时");
    case ECONNREFUSED: return QStringLiteral("连接被拒绝");
    case EHOSTUNREACH: return QStringLiteral("无法访问主机");
    case EDQUOT: return QStringLiteral("超出磁盘配额");
    case ECANCELED: return QStringLiteral("操作已取消");
    default: break;
    }
    // Returns null for a number the C library does not know, hence the fallback word: 9999 gives
    // "系统错误 9999（unknown）".
    const char* d = strerrordesc_np(err);
    return QStringLiteral("系统错误 %1（%2）").arg(err).arg(d ? QString::fromUtf8(d) : QStringLiteral("unknown"));
}

}  // namespace fw

namespace fw::Files {

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

QString errnoText(int err) { return ErrnoText(err); }

// Builds "sentence：reason" and stores err both as the code and in userInfo. Always returns false,
// so a failing function can return the call itself. Callers pass errno as an argument, which reads
// it before anything here can change it.
bool posixFail(Error* error, int err, const QString& sentence) {
    return fail(error, kErrorDomain, err, QStringLiteral("%1：%2").arg(sentence, errnoText(err)),
                {{QStringLiteral("NSPOSIXErrorCode"), err}});
}

// The part after the last slash: "/a/b" gives "b", but "/a/b/" gives an empty name, so callers
// that accept a trailing slash strip it first.
QString fileName(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// Works on the text only: "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". The result can
// always be opened as a folder name, never an empty string, provided the path has no doubled slash
// at its start.
QString parentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return QStringLiteral(".");
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

// Keeps a lone "/" as it is, so the root never turns into an empty path; "a//" becomes "a".
QString stripTrailingSlashes(QString p) {
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    return p;
}

// Removes name under dirfd without following links; returns 0 or an errno.
int removeAt(int dirfd, const char* name) {
    struct stat st;
    // An entry that is already gone counts as removed, so another process deleting the same tree
    // does not make this fail. The same holds for the two unlinkat() calls below.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    // Opening relative to dirfd with O_NOFOLLOW means that a folder swapped for a link after the
    // fstatat() above fails to open, instead of having the link's target emptied.
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // A folder without write or search permission for us (read-only trees
    // from archives, module caches) cannot be emptied; it is ours to remove.
    if ((st.st_mode & 0700) != 0700) fchmod(fd, (st.st_mode & 07777) | 0700);
    DIR* d = fdopendir(fd);
    if (!d) {
        // Saved first because close() may overwrite errno. fdopendir() takes over fd only when it
        // succeeds, so on this path it still has to be closed here.
        int err = errno;
        ::close(fd);
        return err;
    }
    // The names are collected before anything is deleted, because what readdir() returns is
    // unspecified for entries removed while the folder is being read.
    std::vector<QByteArray> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    int result = 0;
    for (const QByteArray& n : names) {
        // Depth first: the children go before their folder, since AT_REMOVEDIR below needs it
        // empty. The first failure ends the loop, and what was removed up to then stays removed.
        result = removeAt(fd, n.constData());
        if (result) break;
    }
    closedir(d);  // closes fd
    if (result) return result;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

// lstat() looks at the link itself, so a dangling link exists. The result is also false when the
// path cannot be examined, for example because a parent folder denies search permission.
bool exists(const QString& path) {
    struct stat st;
    return !path.isEmpty() && lstat(native(path).constData(), &st) == 0;
}

bool isRegularFile(const QString& path) {
    struct stat st;
    return !path.isEmpty() && lstat(native(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// False for a link that points to a folder; the sibling checks judge the link itself in the same
// way.
bool isDirectory(const QString& path) {
    struct stat st;
    return !path.isEmpty() && lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSymlink(const QString& path) {
    struct stat st;
    return !path.isEmpty() && lstat(native(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Returns a descriptor the caller must close, or -1 with errno set. O_NOFOLLOW concerns the last
// component only: a link there fails with ELOOP, while links in the parent folders are still
// followed.
int openNoFollow(const QString& path, int flags, int mode) {
    return ::open(native(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Repeats write() until all bytes are out, since one call may take fewer than asked. On failure
// errno tells why, and part of the data may already be written. A length of 0 succeeds without a
// call.
bool writeAll(int fd, const char* bytes, qint64 length) {
    for (qint64 done = 0; done < length;) {
        // Asks for at most 1 GiB at a time, below the limit Linux puts on a single write.
        const ssize_t n = ::write(fd, bytes + done, size_t(std::min<qint64>(length - done, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, but the callers read errno after a false return, so it
        // is given a value here.
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// Copies from the current position of in to its end and returns 0 or an errno. Both descriptors
// stay open and belong to the caller.
int copyDescriptor(int in, int out) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        if (!writeAll(out, buffer.data(), got)) return errno;
    }
}

// A failure and an empty file both give an empty array; only the error tells them apart. A
// negative maxBytes means no limit, and a file of exactly maxBytes is accepted.
QByteArray readFile(const QString& path, Error* error, qint64 maxBytes, bool followLinks) {
    const QString what = QStringLiteral("无法读取文件“%1”").arg(fileName(path));
    // Non-blocking so that a fifo in place of the file cannot hang the open.
    int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        posixFail(error, errno, what);
        return {};
    }
    // Zeroed so that st_mode can be read below even when fstat() fails; the code is then EINVAL.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        fail(error, kErrorDomain, err, QStringLiteral("%1：不是普通文件").arg(what), {{QStringLiteral("NSPOSIXErrorCode"), err}});
        return {};
    }
    if (maxBytes >= 0 && st.st_size > maxBytes) {
        ::close(fd);
        posixFail(error, EFBIG, what);
        return {};
    }
    QByteArray out;
    // Only a size hint. The loop reads until end of file, because the size may change meanwhile
    // and some files, such as those in /proc, report 0.
    out.reserve(qsizetype(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            posixFail(error, err, what);
            return {};
        }
        if (n == 0) break;
        out.append(buf, n);
        if (maxBytes >= 0 && out.size() > maxBytes) {  // grew while we read
            ::close(fd);
            posixFail(error, EFBIG, what);
            return {};
        }
    }
    ::close(fd);
    return out;
}

// A test program links a hook run just before the rename (tests/support);
// the app links none.
std::function<void(const QString&)> TestAtomicWriteHook() __attribute__((weak));

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old content or the new, never a mixture. A negative mode keeps the permissions of an existing
// regular file and leaves a new file to the umask. A link at path is replaced by the file; its
// target is not written.
bool writeAtomically(const QString& path, const QByteArray& data, Error* error, int mode) {
    const QString what = QStringLiteral("无法写入文件“%1”").arg(fileName(path));
    if (path.isEmpty() || path.endsWith(u'/')) return posixFail(error, EINVAL, what);
    const QString dir = parentOf(path);
    int keepMode = mode;
    if (keepMode < 0) {
        struct stat st;
        if (lstat(native(path).constData(), &st) == 0 && S_ISREG(st.st_mode)) keepMode = int(st.st_mode & 07777);
    }
    QString temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The temporary file lies in the target's folder because rename() cannot cross file
        // systems. The random number is padded to 16 hex digits; O_EXCL rejects a name already
        // taken, and only that case leads to another attempt.
        temp = dir + QStringLiteral("/.fw-%1.tmp").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar(u'0'));
        // 0666 lets the umask decide the mode of a new file, as open() does.
        fd = ::open(native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return posixFail(error, errno, what);
    const QByteArray nativeTemp = native(temp);
    // Takes the errno as an argument so that it is read before close() and unlink() can change it.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(nativeTemp.constData());
        return posixFail(error, err, what);
    };
    // Set explicitly, because the mode given to open() is cut down by the umask.
    if (keepMode >= 0 && fchmod(fd, mode_t(keepMode)) != 0) return abandon(errno);
    if (!writeAll(fd, data.constData(), data.size())) return abandon(errno);
    // The data must reach the disk before the rename does; otherwise a crash could leave the new
    // name on an empty or partial file.
    if (fsync(fd) != 0) return abandon(errno);
    // close() can be the first call to report a write error on some file systems. abandon() is not
    // used here since it would close the same descriptor twice.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(nativeTemp.constData());
        return posixFail(error, err, what);
    }
    // The function is a weak symbol, so its address is null when no definition is linked, and
    // calling it then would crash.
    if (TestAtomicWriteHook)
        if (const auto hook = TestAtomicWriteHook()) hook(temp);
    if (::rename(nativeTemp.constData(), native(path).constData()) != 0) {
        int err = errno;
        ::unlink(nativeTemp.constData());
        return posixFail(error, err, what);
    }
    // The rename is durable only once the folder itself is synced.
    int dfd = ::open(native(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to sync the folder is not reported: the target has been replaced by now, so the
    // write counts as done.
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Creates every missing folder along the path, like mkdir -p; mode is still subject to the umask.
// Folders made before a failure are left in place.
bool createDirectories(const QString& path, Error* error, int mode) {
    const QString what = QStringLiteral("无法创建文件夹“%1”").arg(fileName(stripTrailingSlashes(path)));
    if (path.isEmpty()) return posixFail(error, EINVAL, what);
    struct stat st;
    // stat() follows links here, so a link to a folder is accepted as the folder.
    if (stat(native(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        return posixFail(error, ENOTDIR, what);
    }
    const QStringList parts = path.split(u'/');
    QString current = path.startsWith(u'/') ? QStringLiteral("/") : QString();
    for (const QString& part : parts) {
        if (part.isEmpty() || part == u'.') continue;
        // Grows the path one part at a time: "/a/b" tries "/a", then "/a/b". The slash is left out
        // after the root and at the start of a relative path.
        current += (current.isEmpty() || current.endsWith(u'/')) ? part : QStringLiteral("/") + part;
        const QByteArray n = native(current);
        if (mkdir(n.constData(), mode_t(mode)) == 0) continue;
        const int err = errno;
        // EEXIST is the normal answer for parents that are already there, and also when another
        // process creates the folder at the same moment. Anything that is not a folder in that
        // place is reported as ENOTDIR.
        if (err == EEXIST && stat(n.constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return posixFail(error, err == EEXIST ? ENOTDIR : err, what);
    }
    return true;
}

// Tidies the text without looking at the disk: "/a//b/./../c" becomes "/a/c", and "/.." stays at
// "/". Links are not considered, so the result may name another place than the kernel would reach
// when a link precedes "..".
QString standardizingPath(const QString& input) {
    if (input.isEmpty()) return input;
    QString path = input;
    if (path == u'~' || path.startsWith(QStringLiteral("~/"))) path = QDir::homePath() + path.mid(1);
    const bool absolute = path.startsWith(u'/');
    QStringList out;
    for (const QString& part : path.split(u'/')) {
        if (part.isEmpty() || part == u'.') continue;
        // In a relative path ".." is kept, since what it climbs out of may lie above the path's
        // start: "../x" stays "../x".
        if (part == QStringLiteral("..") && absolute) {
            if (!out.isEmpty()) out.removeLast();
            continue;
        }
        out << part;
    }
    if (absolute) return QStringLiteral("/") + out.join(u'/');
    return out.isEmpty() ? QStringLiteral(".") : out.join(u'/');
}

// Gives the absolute path with links resolved, also when its end does not exist yet: if /l links
// to /d, "/l/new" gives "/d/new". An empty result means it could not be determined, and callers
// must treat that as a failure.
QString resolvedPath(const QString& input) {
    if (input.isEmpty()) return {};
    QString path = input;
    if (path == u'~' || path.startsWith(QStringLiteral("~/"))) path = QDir::homePath() + path.mid(1);
    if (!path.startsWith(u'/')) path = QDir::currentPath() + u'/' + path;
    // A path that exists whole resolves in one call, to what the walk
    // below would give; the walk (one realpath per component, each reading
    // every link of its prefix again) is for paths with a missing end.
    {
        char buf[PATH_MAX];
        if (realpath(native(path).constData(), buf)) return QFile::decodeName(buf);
    }
    QString current = QStringLiteral("/");
    bool existing = true;  // every component so far exists and is resolved
    for (const QString& part : path.split(u'/')) {
        if (part.isEmpty() || part == u'.') continue;
        if (part == QStringLiteral("..")) {
            current = parentOf(current);  // current is already a real path
            continue;
        }
        const QString next = current == u'/' ? current + part : current + u'/' + part;
        if (existing) {
            char buf[PATH_MAX];
            if (realpath(native(next).constData(), buf)) {
                current = QFile::decodeName(buf);
                continue;
            }
            // Only a missing component may be carried on as plain text. With a link loop or a
            // denied folder the real location is unknown, so no path is returned.
            if (errno != ENOENT) return {};
            // A dangling link is a link whose target does not exist yet: the
            // path names the link, not something new next to it.
            if (isSymlink(next)) return {};
            existing = false;
        }
        current = next;
    }
    return current;
}

QString resolvingSymlinksInPath(const QString& path) {
    const QString r = resolvedPath(path);
    return r.isEmpty() ? standardizingPath(path) : r;
}

// Compares the resolved forms, so a link cannot make an outside path look inside. The folder
// counts as inside itself, and a path that cannot be resolved counts as outside.
bool isInside(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty()) return false;
    const QString f = resolvedPath(folder), p = resolvedPath(path);
    if (f.isEmpty() || p.isEmpty()) return false;
    // The added slash keeps "/a/bc" from matching the folder "/a/b"; the root already ends in one.
    return p == f || p.startsWith(f == QLatin1String("/") ? f : f + QLatin1Char('/'));
}

// Moves an item and fails with EEXIST if the target name is taken. The kernel does check and move
// in one step where the file system supports the flag; the rest is the fallback.
bool renameNoReplace(const QString& from, const QString& to, Error* error) {
    const QString what = QStringLiteral("无法将“%1”移动到“%2”").arg(fileName(from), fileName(to));
    const QByteArray f = native(from), t = native(to);
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return posixFail(error, errno, what);
    // The file system has no RENAME_NOREPLACE: link() refuses an existing
    // target just as well for anything but folders.
    struct stat st;
    if (lstat(f.constData(), &st) != 0) return posixFail(error, errno, what);
    if (!S_ISDIR(st.st_mode)) {
        // link() gives the item its second name, and the old name is dropped only after that
        // worked, so the content has a name at every moment.
        if (::link(f.constData(), t.constData()) != 0) return posixFail(error, errno, what);
        ::unlink(f.constData());
        return true;
    }
    // Folders cannot be hard linked, and plain rename() would silently replace an empty folder, so
    // the target is looked up first.
    if (lstat(t.constData(), &st) == 0) return posixFail(error, EEXIST, what);
    if (::rename(f.constData(), t.constData()) != 0) return posixFail(error, errno, what);
    return true;
}

// Deletes an item with everything below it; an item that does not exist is a success. As trailing
// slashes are stripped, "link/" deletes the link and leaves its target alone.
bool removeRecursively(const QString& input, Error* error) {
    const QString path = stripTrailingSlashes(input);
    const QString what = QStringLiteral("无法删除“%1”").arg(fileName(path));
    if (path.isEmpty()) return posixFail(error, EINVAL, what);
    const QString name = fileName(path);
    // These names do not denote an entry that can be removed from its parent folder, so they are
    // refused before anything is touched.
    if (path == u'/' || name == u'.' || name == QStringLiteral("..")) return posixFail(error, EPERM, what);
    int dfd = ::open(native(parentOf(path)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        // Without the parent folder the item cannot exist either, which is the wanted outcome.
        if (errno == ENOENT) return true;
        return posixFail(error, errno, what);
    }
    const int err = removeAt(dfd, native(name).constData());
    ::close(dfd);
    if (err) return posixFail(error, err, what);
    return true;
}

namespace {

WalkEntry entryFrom(const QString& path, const QString& relative, const struct stat& st) {
    WalkEntry e;
    e.path = path;
    e.relativePath = relative;
    e.isDirectory = S_ISDIR(st.st_mode);
    e.isRegularFile = S_ISREG(st.st_mode);
    e.isSymlink = S_ISLNK(st.st_mode);
    e.size = qint64(st.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. A sparse file can therefore have a size far above this value.
    e.allocated = qint64(st.st_blocks) * 512;
    // Seconds since 1970 as a double, which cannot hold present-day times to the exact nanosecond;
    // compare for equality only with values made the same way.
    e.modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    e.device = quint64(st.st_dev);
    e.inode = quint64(st.st_ino);
    // The whole st_mode, file type bits included; mask with 07777 for the permissions alone.
    e.mode = int(st.st_mode);
    return e;
}

// Visits the children of the open folder dirfd; returns false on Stop.
bool walkFolder(int dirfd, const QString& path, const QString& relative,
                const std::function<WalkAction(const WalkEntry&)>& visitor, int* firstError, QString* failedPath) {
    // Takes over dirfd: closedir() closes it at the end, or close() below when this call fails.
    // Such a folder is recorded and passed over, so true is returned and the siblings are still
    // visited.
    DIR* d = fdopendir(dirfd);
    if (!d) {
        if (!*firstError) {
            *firstError = errno;
            *failedPath = path;
        }
        ::close(dirfd);
        return true;
    }
    // All names are read before the first visit, so the visitor may delete or rename entries
    // without disturbing the listing.
    std::vector<QByteArray> names;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    bool keepGoing = true;
    for (const QByteArray& n : names) {
        struct stat st;
        if (fstatat(dirfd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone meanwhile is no loss; an entry the folder does not let us
            // see (listable but not searchable) is one.
            if (errno != ENOENT && !*firstError) {
                *firstError = errno;
                *failedPath = path;
            }
            continue;
        }
        const QString name = QFile::decodeName(n);
        const QString childPath = path + u'/' + name;
        const QString childRel = relative.isEmpty() ? name : relative + u'/' + name;
        // A folder is reported before its children, which is what lets the visitor answer
        // SkipChildren for it.
        const WalkAction a = visitor(entryFrom(childPath, childRel, st));
        if (a == WalkAction::Stop) {
            keepGoing = false;
            break;
        }
        if (a == WalkAction::SkipChildren || !S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW makes this fail if the folder was replaced by a link since fstatat(). One
        // descriptor stays open per level of depth during the descent.
        int fd = openat(dirfd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (!*firstError) {
                *firstError = errno;
                *failedPath = childPath;
            }
            continue;
        }
        if (!walkFolder(fd, childPath, childRel, visitor, firstError, failedPath)) {
            keepGoing = false;
            break;
        }
    }
    closedir(d);
    return keepGoing;
}

}  // namespace

// Visits everything below input, but not input itself. Unreadable folders do not end the walk; the
// first such error is reported after it, so false can come back although the visitor has seen the
// rest. A Stop from the visitor is not an error.
bool walk(const QString& input, const std::function<WalkAction(const WalkEntry&)>& visitor, Error* error) {
    const QString root = stripTrailingSlashes(input);
    struct stat st;
    if (root.isEmpty() || lstat(native(root).constData(), &st) != 0)
        return posixFail(error, root.isEmpty() ? EINVAL : errno, QStringLiteral("无法读取“%1”").arg(fileName(root)));
    if (!S_ISDIR(st.st_mode)) return true;  // a link or a file has no children to walk
    int fd = ::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return posixFail(error, errno, QStringLiteral("无法读取文件夹“%1”").arg(fileName(root)));
    int firstError = 0;
    QString failedPath;
    walkFolder(fd, root, QString(), visitor, &firstError, &failedPath);
    if (firstError)
        return fail(error, kErrorDomain, firstError,
                    QStringLiteral("无法读取文件夹“%1”：%2").arg(fileName(failedPath), errnoText(firstError)),
                    {{QStringLiteral("NSPOSIXErrorCode"), firstError}, {QStringLiteral("NSFilePath"), failedPath}});
    return true;
}

// Describes the item itself, not a link's target, and leaves relativePath empty. With a null out
// it only checks that the item can be examined.
bool attributesOfItem(const QString& path, WalkEntry* out, Error* error) {
    struct stat st;
    if (path.isEmpty() || lstat(native(path).constData(), &st) != 0)
        return posixFail(error, path.isEmpty() ? EINVAL : errno, QStringLiteral("无法读取“%1”的属性").arg(fileName(path)));
    if (out) *out = entryFrom(path, QString(), st);
    return true;
}

namespace {

std::optional<qint64> birthTimeAt(int dirfd, const char* path, int flags) {
    struct statx sx;
    // A successful statx() is not enough: a file system that stores no creation time leaves the
    // STATX_BTIME bit clear.
    if (statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    // Nanoseconds since 1970 in one integer: 2 s and 5 ns give 2000000005.
    return qint64(sx.stx_btime.tv_sec) * 1000000000 + qint64(sx.stx_btime.tv_nsec);
}

}  // namespace

std::optional<qint64> birthTime(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return birthTimeAt(AT_FDCWD, native(path).constData(), AT_SYMLINK_NOFOLLOW);
}

// The empty name with AT_EMPTY_PATH asks about the open descriptor itself, so the answer holds
// even if the file was renamed after opening.
std::optional<qint64> birthTime(int fd) { return fd < 0 ? std::nullopt : birthTimeAt(fd, "", AT_EMPTY_PATH); }

bool fileSystemSpace(const QString& path, FileSystemSpace* out, Error* error) {
    struct statvfs v;
    if (statvfs(native(path).constData(), &v) != 0)
        return posixFail(error, errno, QStringLiteral("无法读取“%1”所在磁盘的容量").arg(fileName(path)));
    if (out) {
        // Block counts are in units of f_frsize, not f_bsize.
        out->total = qint64(v.f_blocks) * qint64(v.f_frsize);
        // f_bavail leaves out the blocks reserved for the superuser, so total minus available can
        // exceed what files occupy.
        out->available = qint64(v.f_bavail) * qint64(v.f_frsize);
    }
    return true;
}

// Compares by alternating runs of digits and text and returns -1, 0 or 1. For "file9" and "file10"
// the run "file" is equal, then 9 against 10 gives -1, where a plain text compare would put
// "file10" first.
int finderCompare(const QString& a, const QString& b) {
    // Text runs go through the collator (case ignored); digit runs compare
    // by value here, because Qt 6.4's collator ignores numeric mode.
    thread_local QCollator collator = [] {
        // Qt's C-locale collator is a plain code-unit compare; a process
        // started without LANG still gets a linguistic order.
        QLocale locale;
        if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator c{locale};
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    auto digit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = digit(a[i]), db = digit(b[j]);
        if (da != db) return da ? -1 : 1;  // numbers before text, as in Finder
        qsizetype ie = i, je = j;
        if (da) {
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            QStringView na = QStringView(a).mid(i, ie - i), nb = QStringView(b).mid(j, je - j);
            while (na.size() > 1 && na.front() == u'0') na = na.mid(1);
            while (nb.size() > 1 && nb.front() == u'0') nb = nb.mid(1);
            // With leading zeros gone, the longer number is the larger one, and at equal length
            // character order is numeric order. Nothing is converted to an integer, so long digit
            // runs cannot overflow.
            if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
            if (int r = na.compare(nb)) return r < 0 ? -1 : 1;
        } else {
            while (ie < a.size() && !digit(a[ie])) ++ie;
            while (je < b.size() && !digit(b[je])) ++je;
            if (int r = collator.compare(QStringView(a).mid(i, ie - i), QStringView(b).mid(j, je - j)))
                return r < 0 ? -1 : 1;
        }
        i = ie;
        j = je;
    }
    // All shared runs were equal, so the name with something left over comes later: "a" before
    // "a1".
    if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
    // Separates names the runs treat as equal, such as "a01" and "a1" or "A" and "a", by their
    // code units. Only identical strings give 0, so the order does not depend on the input order.
    const int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void sortFinderOrder(QStringList& names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& a, const QString& b) { return finderCompare(a, b) < 0; });
}

// A positive err is taken as an errno and preferred, being more precise; with 0 or less the text
// comes from the device's own error category.
QString deviceErrorText(const QFileDevice& device, int err) {
    if (err > 0) return ErrnoText(err);
    switch (device.error()) {
    case QFileDevice::ReadError: return QStringLiteral("读取失败");
    case QFileDevice::WriteError: return QStringLiteral("写入失败");
    case QFileDevice::FatalError: return QStringLiteral("发生严重错误");
    case QFileDevice::ResourceError: return QStringLiteral("系统资源不足（如磁盘已满）");
    case QFileDevice::OpenError: return QStringLiteral("无法打开");
    case QFileDevice::AbortError: return QStringLiteral("操作已中止");
    case QFileDevice::TimeOutError: return QStringLiteral("操作超时");
    case QFileDevice::RemoveError: return QStringLiteral("无法删除");
    case QFileDevice::RenameError: return QStringLiteral("无法重命名");
    case QFileDevice::PositionError: return QStringLiteral("无法定位到文件中的位置");
    case QFileDevice::ResizeError: return QStringLiteral("无法调整文件大小");
    case QFileDevice::PermissionsError: return QStringLiteral("没有权限");
    case QFileDevice::CopyError: return QStringLiteral("无法复制");
    default: return QStringLiteral("原因不明");
    }
}

}  // namespace fw::Files
