#pragma once
// File helpers over POSIX calls. Type tests use lstat and never follow a
// symbolic link; opens refuse links where the caller asks; writes go through
// a temporary file in the same folder so a crash leaves the old file whole.
// Failures carry domain kErrorDomain with the errno as code and a Chinese
// sentence naming the file.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QFileDevice;

namespace fw::Files {

inline const QString kErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

// lstat-based tests: a link is only ever a link, never what it points to.
bool exists(const QString& path);       // anything at that name, a dangling link included
bool isRegularFile(const QString& path);
bool isDirectory(const QString& path);
bool isSymlink(const QString& path);

// Opens without following a link at the last component (O_NOFOLLOW and
// O_CLOEXEC are added to flags). Returns the descriptor or -1 with errno.
int openNoFollow(const QString& path, int flags, int mode = 0600);

// Writes all of bytes to the descriptor, going on after a signal and after
// a short write. False with errno set when a write fails (ENOSPC for one
// that took nothing).
bool writeAll(int fd, const char* bytes, qint64 length);

// Copies what is left to read of descriptor in to descriptor out, in
// blocks, going on after a signal. 0 when all was written, else the errno
// of the read or write that failed (ENOSPC for a write that took nothing).
// The callers open, check and close the files, each by its own rules.
int copyDescriptor(int in, int out);

// Reads a whole regular file. Without followLinks a link at the path is
// refused. maxBytes >= 0 refuses larger files (EFBIG) instead of reading
// them. Other file types (folders, fifos, devices) are refused.
QByteArray readFile(const QString& path, Error* error = nullptr, qint64 maxBytes = -1, bool followLinks = false);

// Writes data to path atomically: a temporary file in the same folder is
// written, fsynced and renamed over the target, and the folder is synced.
// mode < 0 keeps the mode of the file being replaced (0666 & ~umask for a
// new one); mode >= 0 is applied exactly. On failure the old file is left
// as it was and the temporary file is removed.
bool writeAtomically(const QString& path, const QByteArray& data, Error* error = nullptr, int mode = -1);

// Test seam: called after the temporary file is written and synced and
// before the rename. A test can end the process there to show that a crash
// leaves the old file. Pass nullptr to remove. Only test programs link it
// (tests/support).
void setAtomicWriteHookForTesting(std::function<void(const QString& tempPath)> hook);

// Creates path and missing parents with the given mode (existing folders
// keep theirs). Fails when something other than a folder is in the way.
bool createDirectories(const QString& path, Error* error = nullptr, int mode = 0755);

// NSString's stringByStandardizingPath: expands a leading "~", collapses
// "//" and "/./", drops a trailing "/", and in absolute paths resolves ".."
// lexically ("/.." stays "/"); relative paths keep their "..".
QString standardizingPath(const QString& path);

// realpath() for a path whose tail may not exist yet: the longest existing
// prefix is resolved (links followed) and the rest appended as standardised.
// Relative paths are taken from the current folder. Empty on failure (for
// example a loop of links).
QString resolvedPath(const QString& path);

// NSString's stringByResolvingSymlinksInPath: resolvedPath(), or the
// standardised path itself where links cannot be resolved (a loop, a
// dangling link); never empty for a non-empty path.
QString resolvingSymlinksInPath(const QString& path);

// Whether path is folder itself or lies below it, both taken as
// resolvedPath gives them: links followed, so a link inside that leads out
// is outside, and a tail that does not exist yet is judged by the part that
// does. False when either is empty or cannot be resolved.
bool isInside(const QString& path, const QString& folder);

// Renames from to to, failing with EEXIST instead of replacing anything at
// to (renameat2 RENAME_NOREPLACE; link+unlink where the file system lacks it).
bool renameNoReplace(const QString& from, const QString& to, Error* error = nullptr);

// Removes path and, for a real folder, everything below it. Links are
// removed themselves, never followed. A missing path is not an error.
bool removeRecursively(const QString& path, Error* error = nullptr);

// Walks the tree under root without following links, parents before their
// children, entries of a folder in no particular order. The visitor gets
// the path, the path relative to root and the lstat of the entry; it
// returns Continue, SkipChildren (for a folder) or Stop. Links, devices and
// the like are reported but never entered. Folders that cannot be read
// whole (not listed, or listed but their entries not looked at) are
// skipped and reported through error once the walk ends (false; the first
// such folder's full path is the error's "NSFilePath"); a Stop is not an
// error.
enum class WalkAction { Continue, SkipChildren, Stop };
struct WalkEntry {
    QString path;
    QString relativePath;
    bool isDirectory = false;
    bool isRegularFile = false;
    bool isSymlink = false;
    qint64 size = 0;        // st_size
    qint64 allocated = 0;   // st_blocks * 512
    double modified = 0;    // seconds since 1970
    quint64 device = 0, inode = 0;
    int mode = 0;           // st_mode
};
bool walk(const QString& root, const std::function<WalkAction(const WalkEntry&)>& visitor, Error* error = nullptr);

// The attributes of the item at path without following a final link (type,
// size, file number = inode, file-system number = device), as
// attributesOfItemAtPath: reports them. relativePath is left empty.
bool attributesOfItem(const QString& path, WalkEntry* out, Error* error = nullptr);

// When the item at path (a final link is not followed), or behind an open
// descriptor, was created: nanoseconds since 1970 (statx birth time).
// Nothing where the file system keeps no such time. With device and inode it
// tells an item from one made at the same path after the first was deleted:
// Linux hands a freed inode number out again at once.
std::optional<qint64> birthTime(const QString& path);
std::optional<qint64> birthTime(int fd);

// Total and available bytes of the file system holding path (statvfs; the
// available space is what an unprivileged writer may use).
struct FileSystemSpace {
    qint64 total = 0;
    qint64 available = 0;
};
bool fileSystemSpace(const QString& path, FileSystemSpace* out, Error* error = nullptr);

// Finder order: numbers compared by value ("file2" before "file10"), case
// ignored, then a plain comparison so the order is total.
int finderCompare(const QString& a, const QString& b);
void sortFinderOrder(QStringList& names);

// Why an operation on a Qt file device failed, in the app's language (Qt's
// own errorString() is English): the errno the failing call left when it
// names one, else the kind of failure the device records. Callers clear
// errno before the call, since Qt can fail without a system call.
QString deviceErrorText(const QFileDevice& device, int err);

}  // namespace fw::Files
