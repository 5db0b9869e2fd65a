/*
 * Packs a folder into a ZIP inside a fresh temporary directory and returns the ZIP's URL; if
 * archiving fails, that directory is removed and the URL is empty. Add writes one entry and, for a
 * directory, hands each child to AddChild, which checks and opens it and calls Add again, depth
 * first. One Budget passes by reference through this recursion, so its limits hold for the whole
 * tree. Children are opened relative to their parent's descriptor, not by full path, and the first
 * failure ends the walk.
 */
#include "Extensions/Share/HVShareFolderArchive.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>

#include <archive.h>
#include <clocale>
#include <locale.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

// The shared folder itself counts as an entry, which leaves room for 9,999 items below it.
constexpr quint64 kMaxEntries = 10000;
constexpr quint64 kMaxBytes = 536870912ull;
constexpr int kMaxComponents = 128;
constexpr qsizetype kMaxPathBytes = 4096;
constexpr size_t kChunk = 64 * 1024;

// A std::function must not be copied while another thread assigns it, hence a mutex here where the
// time limit manages with an atomic.
std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const QString&)>& readHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}
std::atomic<double>& timeLimit() {
    static std::atomic<double> limit{90.0};
    return limit;
}

// The steady clock keeps the limit unaffected by changes to the system time. One buffer suffices
// because files are read one after another, never nested.
struct Budget {
    quint64 bytes = 0;
    quint64 entries = 0;
    std::chrono::steady_clock::time_point start;
    std::vector<char> buffer;  // one read buffer per ZIP, off the stack
    bool overTime() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeLimit().load();
    }
};

bool Fail(fw::Error* error, const QString& message) {
    return fw::fail(error, kHVShareFolderErrorDomain, 1, message);
}

// Names become path components inside the ZIP. The backslash is refused as well because some
// unpackers take it for a separator; control characters such as a newline are refused too.
bool SafeName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return false;
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control) return false;
    return true;
}

// libarchive converts names through the thread's locale; in the "C"
// locale a non-ASCII name has no multibyte form and the ZIP writer fails on
// it. Our names are UTF-8, so the ZIP is written under a UTF-8 character
// type for this thread only.
class ScopedUtf8Locale {
public:
    ScopedUtf8Locale() {
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        // If the locale could not be created, the thread keeps its current one and the destructor
        // has nothing to undo.
        if (utf8_) previous_ = uselocale(utf8_);
    }
    ~ScopedUtf8Locale() {
        if (utf8_) {
            // The old locale must be back in place before the free, since freeing one still in use
            // is undefined.
            uselocale(previous_);
            freelocale(utf8_);
        }
    }

private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

struct EntryGuard {
    archive_entry* entry = archive_entry_new();
    ~EntryGuard() { archive_entry_free(entry); }
};

// Declared ahead because Add and AddChild call each other. The descriptor stays the caller's to
// close.
bool Add(archive* writer, int fd, const QString& relative, const struct stat& st, Budget& budget, fw::Error* error);

bool AddChild(archive* writer, int parent, const char* rawName, const QString& relative, Budget& budget,
              fw::Error* error) {
    const QString name = QString::fromUtf8(rawName);
    // A name that does not survive the round trip is no valid UTF-8.
    if (name.toUtf8() != QByteArray(rawName) || !SafeName(name))
        return Fail(error, QStringLiteral("文件夹内有无法读取的名称或项目。"));
    struct stat st {};
    // Describes a link itself, not its target, so the type check below refuses it.
    if (fstatat(parent, rawName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(error, QStringLiteral("文件夹内有无法读取的名称或项目。"));
    const bool directory = S_ISDIR(st.st_mode);
    if (!directory && !S_ISREG(st.st_mode))
        return Fail(error, QStringLiteral("文件夹含符号链接或特殊文件，请移除后重试。不会跟随链接读取其他目录。"));
    // The entry may be replaced after fstatat: O_NOFOLLOW then fails on a link, and O_NONBLOCK
    // keeps the open from waiting on a FIFO.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    const int fd = openat(parent, rawName, flags);
    if (fd < 0) return Fail(error, QStringLiteral("无法读取文件夹中的项目，请确认其已下载到本机。"));
    struct stat opened {};
    // Equal device and inode numbers show that the opened item is the one examined above, not
    // another that took its name in between.
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        close(fd);
        return Fail(error, QStringLiteral("文件夹在分享期间发生变化，请重试。"));
    }
    const bool ok = Add(writer, fd, relative + QLatin1Char('/') + name, opened, budget, error);
    close(fd);
    return ok;
}

bool Add(archive* writer, int fd, const QString& relative, const struct stat& st, Budget& budget, fw::Error* error) {
    // "a/b/c" has two slashes and so three components. The limit also bounds the depth of the
    // recursion, and with it the number of open descriptors.
    if (relative.count(QLatin1Char('/')) + 1 > kMaxComponents || fw::Text::utf8Length(relative) > kMaxPathBytes)
        return Fail(error, QStringLiteral("文件夹层级或名称过长，请缩短后重试。"));
    budget.entries += 1;
    if (budget.entries > kMaxEntries || budget.bytes > kMaxBytes || budget.overTime())
        return Fail(error, QStringLiteral("文件夹超过 10000 项 / 512 MiB，或处理时间过长。请分批分享。"));
    const bool directory = S_ISDIR(st.st_mode);
    if (!directory && !S_ISREG(st.st_mode))
        return Fail(error, QStringLiteral("文件夹含符号链接或特殊文件，请移除后重试。不会跟随链接读取其他目录。"));
    if (!directory) {
        // bytes was checked against the maximum just above, so the subtraction cannot wrap. With
        // 500 MiB used, a 12 MiB file still fits and a 13 MiB one does not.
        if (st.st_size < 0 || quint64(st.st_size) > kMaxBytes - budget.bytes)
            return Fail(error, QStringLiteral("文件夹内容超过 512 MiB，请分批分享。"));
        budget.bytes += quint64(st.st_size);
    }

    {
        // The entry is freed at the end of this block, before file data is copied or children are
        // visited.
        EntryGuard guard;
        const QByteArray path = relative.toUtf8();
        archive_entry_set_pathname_utf8(guard.entry, path.constData());
        archive_entry_set_filetype(guard.entry, directory ? AE_IFDIR : AE_IFREG);
        // Fixed modes are written, so the source's own permissions do not reach the ZIP.
        archive_entry_set_perm(guard.entry, directory ? 0700 : 0600);
        archive_entry_set_mtime(guard.entry, st.st_mtim.tv_sec, 0);
        archive_entry_set_size(guard.entry, directory ? 0 : st.st_size);
        if (archive_write_header(writer, guard.entry) != ARCHIVE_OK)
            return Fail(error, QStringLiteral("无法写入文件夹 ZIP 副本，请检查可用存储空间。"));
    }

    if (!directory) {
        const QString ioFailure = QStringLiteral("文件读取或 ZIP 写入失败，请确认文件已下载且有可用存储空间。");
        quint64 left = quint64(st.st_size);
        char* buffer = budget.buffer.data();
        while (left > 0) {
            if (budget.overTime()) return Fail(error, QStringLiteral("文件夹读取时间过长，请下载到本机后分批分享。"));
            // A file of 150,000 bytes is read as 65,536, 65,536 and 18,928, unless a read returns
            // less.
            const size_t want = left < kChunk ? size_t(left) : kChunk;
            ssize_t got;
            do {
                got = read(fd, buffer, want);
            } while (got < 0 && errno == EINTR);
            // Zero here means the file ended before the size announced in its header, so it counts
            // as a failure.
            if (got <= 0) return Fail(error, ioFailure);
            if (archive_write_data(writer, buffer, size_t(got)) != got) return Fail(error, ioFailure);
            left -= quint64(got);
        }
        {
            std::function<void(const QString&)> hook;
            {
                // The hook is copied under the lock and called outside it, so it may itself call
                // the setter without deadlock.
                std::lock_guard<std::mutex> lock(hookMutex());
                hook = readHook();
            }
            if (hook) hook(relative);
        }
        struct stat after {};
        // The loop stops at the announced size and would not notice a file that grew or was
        // rewritten in place; size and modification time reveal it. The hook runs before this
        // check so that its changes are seen.
        if (fstat(fd, &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
            return Fail(error, QStringLiteral("分享期间文件发生变化，请等修改完成后重试。"));
        return true;
    }

    // fdopendir takes over the descriptor and closedir closes it. The duplicate keeps fd open for
    // AddChild and for the caller's own close.
    const int copy = dup(fd);
    DIR* stream = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!stream) {
        if (copy >= 0) close(copy);
        return Fail(error, QStringLiteral("无法列出文件夹内容。"));
    }
    // The duplicate shares its offset with fd: start the listing afresh.
    rewinddir(stream);
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on error, and only errno tells them apart, so
        // any earlier value must be cleared.
        errno = 0;
        const dirent* entry = readdir(stream);
        if (!entry) {
            if (errno != 0) ok = Fail(error, QStringLiteral("无法完整读取文件夹内容。"));
            break;
        }
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        if (!AddChild(writer, fd, entry->d_name, relative, budget, error)) {
            ok = false;
            break;
        }
    }
    closedir(stream);
    return ok;
}

}  // namespace

void HVShareFolderArchiveSetReadHookForTesting(std::function<void(const QString&)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    readHook() = std::move(hook);
}

// Zero or a negative value restores 90 seconds. A running archive sees the change at its next
// check.
void HVShareFolderArchiveSetTimeLimitForTesting(double seconds) { timeLimit() = seconds > 0 ? seconds : 90.0; }

QUrl HVShareFolderArchive(const QUrl& folder, const QString& givenName, fw::Error* error) {
    // The name serves as file name and top folder: "Photos" gives Photos.zip with its entries
    // under Photos.
    const QString name = SafeName(givenName) ? givenName : QStringLiteral("SharedFolder");
    const QByteArray path = folder.toLocalFile().toUtf8();
    // A URL that is not a local file gives an empty path and fails here. O_NOFOLLOW concerns only
    // the last path component.
    const int fd = path.isEmpty() ? -1 : open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Fail(error, QStringLiteral("无法读取分享的文件夹，请先下载到本机。"));
        return {};
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        Fail(error, QStringLiteral("分享来源已不再是文件夹。"));
        return {};
    }
    // A new directory per call keeps two shares of the same name apart. On success it is left in
    // place, since the returned URL points into it.
    const QString work = QDir(fw::AppPaths::tmp()).filePath(QStringLiteral("LumbraFolder-") + fw::UUID::string());
    fw::Error created;
    if (!fw::Files::createDirectories(work, &created, 0700)) {
        close(fd);
        if (error) *error = created;
        return {};
    }
    const QString zipPath = QDir(work).filePath(name + QStringLiteral(".zip"));

    // Lives until the function returns, so it also covers the closing of the archive.
    const ScopedUtf8Locale utf8;
    archive* writer = archive_write_new();
    bool ok = writer && archive_write_set_format_zip(writer) == ARCHIVE_OK &&
              archive_write_open_filename(writer, zipPath.toUtf8().constData()) == ARCHIVE_OK;
    if (!ok) {
        Fail(error, QStringLiteral("无法创建文件夹 ZIP 副本。"));
    } else {
        Budget budget;
        budget.start = std::chrono::steady_clock::now();
        budget.buffer.resize(kChunk);
        ok = Add(writer, fd, name, st, budget, error);
    }
    close(fd);
    if (writer) {
        // Closing writes the ZIP's central directory and can fail even when each entry succeeded.
        // An earlier failure keeps its own message.
        const bool closed = archive_write_close(writer) == ARCHIVE_OK;
        if (ok && !closed) ok = Fail(error, QStringLiteral("无法完成文件夹 ZIP，请检查存储空间。"));
        archive_write_free(writer);
    }
    if (!ok) {
        fw::Files::removeRecursively(work);
        return {};
    }
    return QUrl::fromLocalFile(zipPath);
}
