/*
 * Saves single text files, copies project trees and clears out old build records, trash entries
 * and merge backups. A copy runs in two passes: Scan walks the source through ListFolder and
 * Excluded, collecting relative paths and a byte total, then FWKCopyProject creates the
 * destination and works from that list. FWKWriteDocument reads, compares and replaces a file under
 * one process-wide mutex. The prune functions choose by JSON records and modification times, and
 * hand no error back to their callers.
 */
#include "App/Projects/ProjectFiles.h"

#include "App/Projects/PathUtil.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace fwk {

namespace {

bool Fail(fw::Error* error, int code, const QString& message) {
    return fw::fail(error, kFilesErrorDomain, code, message);
}

fw::Error PosixError(int err, const QString& path) {
    return fw::Error(fw::Files::kErrorDomain, err,
                     QStringLiteral("无法读取“%1”：%2").arg(LastComponent(path), fw::ErrnoText(err)));
}

// Coordinated writes of this process are ordered against each other.
std::mutex& coordination() {
    static std::mutex m;
    return m;
}

QVariantMap ReadObject(const QString& path) {
    fw::Error error;
    const QByteArray data = fw::Files::readFile(path, &error, 1048576);
    if (error) return {};
    return fw::Dict(fw::JSON::read(data));
}

// An unlistable folder gives an empty list here, where ListFolder reports an error. Hidden is
// needed because merge backups begin with a dot; NoDotAndDotDot keeps the folder itself and its
// parent out of the deletion loops.
QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Unsorted);
}

const QString kCancelled = QStringLiteral("已取消准备项目");

struct CopyItem {
    QString relative;
    qint64 size;
};

// The names in a folder, or nothing with the system's error: a folder the
// scan cannot list would leave its files out of a copy reported as whole.
std::optional<QStringList> ListFolder(const QString& folder, fw::Error* error) {
    DIR* d = ::opendir(QFile::encodeName(folder).constData());
    int err = d ? 0 : errno;
    QStringList names;
    if (d) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call. Decoding a name may also set it, hence the second reset.
        errno = 0;
        while (const struct dirent* e = ::readdir(d)) {
            const QString name = QFile::decodeName(e->d_name);
            if (name != QLatin1String(".") && name != QLatin1String("..")) names << name;
            errno = 0;
        }
        // Kept before closedir, which may overwrite errno. A failure halfway discards the names
        // read so far.
        err = errno;
        ::closedir(d);
    }
    if (err == 0) return names;
    fw::fail(error, fw::Error(fw::Files::kErrorDomain, err,
                              QStringLiteral("无法读取文件夹“%1”：%2").arg(LastComponent(folder), fw::ErrnoText(err))));
    return std::nullopt;
}

// Depth-first scan; a folder is entered before its contents are listed.
bool Scan(const QString& source, const QString& relative, bool skipSecrets, fw::Progress* progress,
          std::vector<CopyItem>& items, qint64& total, fw::Error* error) {
    const QString folder = relative.isEmpty() ? source : source + QLatin1Char('/') + relative;
    const std::optional<QStringList> names = ListFolder(folder, error);
    if (!names) return false;
    for (const QString& name : *names) {
        const QString rel = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        if (progress && progress->isCancelled()) return Fail(error, 3072, kCancelled);
        // Tested before lstat, so an excluded link or socket does not fail the copy, and an
        // excluded folder is dropped whole without being entered.
        if (Excluded(rel, skipSecrets)) continue;
        struct stat st {};
        const QString full = source + QLatin1Char('/') + rel;
        if (::lstat(QFile::encodeName(full).constData(), &st) != 0) return fw::fail(error, PosixError(errno, full));
        if (S_ISLNK(st.st_mode)) return Fail(error, 3, QStringLiteral("项目含链接，请先转换为普通文件：") + rel);
        if (S_ISDIR(st.st_mode)) {
            // Folders add no item of their own. The second pass creates them from the file paths,
            // so a folder with no copied file below it does not appear in the destination.
            if (!Scan(source, rel, skipSecrets, progress, items, total, error)) return false;
            continue;
        }
        if (!S_ISREG(st.st_mode)) return Fail(error, 3, QStringLiteral("项目含特殊文件"));
        items.push_back({rel, qint64(st.st_size)});
        total += qint64(st.st_size);
    }
    return true;
}

}  // namespace

bool FWKWriteDocument(const QString& path, const std::optional<QByteArray>& expected,
                      const std::optional<QString>& text, fw::Error* error) {
    if (path.isEmpty() || !text) return Fail(error, 1, QStringLiteral("文件路径或内容无效"));
    fw::Error remembered;
    bool written = false;
    {
        // Held from the read to the replacement. If two callers both start from the bytes A, the
        // first writes B, and the second then reads B, finds it differs from A and gets 409
        // instead of overwriting it.
        std::lock_guard<std::mutex> guard(coordination());
        const QByteArray disk = fw::Files::readFile(path, &remembered);
        if (!remembered) {
            if (expected && disk == *expected) {
                // mode -1: the replacement keeps the old file's permission
                // bits, so a saved script stays executable.
                written = fw::Files::writeAtomically(path, text->toUtf8(), &remembered, -1);
            } else {
                remembered = fw::Error(kFilesErrorDomain, 409,
                                       QStringLiteral("磁盘文件已被其他操作修改，已保留双方内容。请选择处理方式。"));
            }
        }
    }
    if (!written) {
        if (remembered) return fw::fail(error, remembered);
        return Fail(error, 2, QStringLiteral("保存未完成"));
    }
    return true;
}

bool Excluded(const QString& relativePath, bool skipSecrets) {
    static const QSet<QString> kNames{".git", ".svn", ".theos", ".build", "build", "DerivedData", "packages", "__MACOSX"};
    // Each component is tested, not just the last: src/build/a.c is excluded by build. The
    // .tessary- prefix also covers the state file and the merge backup folders kept inside the
    // project.
    for (const QString& c : relativePath.split(QLatin1Char('/'))) {
        if (kNames.contains(c) || c.startsWith(QLatin1String(".tessary-"))) return true;
        if (skipSecrets) {
            if (c.startsWith(QLatin1String(".env"))) return true;
            const QString lower = c.toLower();
            if (lower == QLatin1String("credentials.json") || lower == QLatin1String("auth.json")) return true;
        }
    }
    const QString ext = LowerExtension(relativePath);
    if (ext == QLatin1String("o") || ext == QLatin1String("deb") || ext == QLatin1String("tmp") ||
        ext == QLatin1String("swp"))
        return true;
    if (skipSecrets && (ext == QLatin1String("p12") || ext == QLatin1String("pfx") || ext == QLatin1String("pem") ||
                        ext == QLatin1String("key") || ext == QLatin1String("mobileprovision")))
        return true;
    return false;
}

bool FWKCopyProject(const QString& source, const QString& destination, bool skipSecrets, fw::Progress* progress,
                    const CopyProgress& callback, fw::Error* error) {
    std::vector<CopyItem> items;
    qint64 total = 0;
    // The scan finishes before the destination is created, so a link, a special file or a cancel
    // found here leaves nothing on disk. Later failures leave the files copied so far in place for
    // the caller to handle.
    if (!Scan(source, QString(), skipSecrets, progress, items, total, error)) return false;
    fw::Progress scratch;  // keeps the loop simple when the caller has no progress object
    fw::Progress& p = progress ? *progress : scratch;
    // A project holding only empty files has a total of 0; using 1 keeps the total above zero, and
    // the last setCompletedUnitCount brings it to 1 of 1.
    p.setTotalUnitCount(std::max<qint64>(total, 1));
    p.setCompletedUnitCount(0);
    if (callback) callback(p);
    if (!fw::Files::createDirectories(destination, error, 0777)) return false;
    for (const CopyItem& item : items) {
        if (p.isCancelled()) return Fail(error, 3072, kCancelled);
        const QString from = source + QLatin1Char('/') + item.relative;
        const QString to = destination + QLatin1Char('/') + item.relative;
        if (!fw::Files::createDirectories(to.left(to.lastIndexOf(QLatin1Char('/'))), error, 0777)) return false;
        QFile in(from);
        errno = 0;  // Qt can fail without a system call; an older errno is no reason
        if (!in.copy(to)) {
            const int err = errno;
            return fw::fail(error, fw::Error(fw::Files::kErrorDomain, err ? err : EIO,
                                             QStringLiteral("无法复制“%1”：%2").arg(item.relative, fw::Files::deviceErrorText(in, err))));
        }
        // Contents and attributes: the modification time travels too.
        struct stat st {};
        if (::stat(QFile::encodeName(from).constData(), &st) == 0) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, AT_SYMLINK_NOFOLLOW);
            ::chmod(QFile::encodeName(to).constData(), st.st_mode & 07777);
        }
        // Counts the copy's real size, which can differ from the scanned one if the source changed
        // meanwhile; the count is set to the total after the loop.
        p.advance(QFileInfo(to).size());
        if (callback) callback(p);
    }
    p.setCompletedUnitCount(p.totalUnitCount());
    return true;
}

void FWKPruneBuildCaches(const QString& documents, const QString& projectRoot, const QString& currentRecord) {
    struct Candidate {
        QString path;
        qint64 modified;
    };
    std::vector<Candidate> candidates;
    for (const QString& name : Entries(documents)) {
        if (!name.startsWith(QLatin1String("Build-"))) continue;
        const QString record = documents + QLatin1Char('/') + name;
        // Ownership is an exact string match, so projectRoot must be spelled as it is in the
        // record. Records with no readable owner are left alone.
        const QVariant project = ReadObject(record + QStringLiteral("/.tessary-cache-owner.json")).value("project");
        if (!fw::IsString(project) || project.toString() != projectRoot) continue;
        struct stat st {};
        // Stays 0 when lstat fails, which sorts the record as the oldest. Otherwise 2 s and 5 ns
        // become 2000000005.
        qint64 modified = 0;
        if (::lstat(QFile::encodeName(record).constData(), &st) == 0)
            modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        candidates.push_back({record, modified});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    QString newestSuccess;
    for (const Candidate& c : candidates)
        if (fw::Flag(ReadObject(c.path + QStringLiteral("/report.json")), QStringLiteral("success"))) {
            newestSuccess = c.path;
            break;
        }
    // Indexes 0 to 4 are the five newest. With eight records and the newest success at index 6,
    // only 5 and 7 can go, less the current record.
    for (size_t i = 5; i < candidates.size(); ++i) {
        const QString& record = candidates[i].path;
        if (record == currentRecord || record == newestSuccess) continue;
        // The snapshot path comes from a file, so it is deleted only as a direct child of
        // documents with the Snapshot- prefix: with documents /d, /d/Snapshot-1 goes and
        // /d/x/Snapshot-1 stays. The record itself goes either way.
        const QVariant snapshot = ReadObject(record + QStringLiteral("/.tessary-cache-owner.json")).value("snapshot");
        if (fw::IsString(snapshot)) {
            const QString s = snapshot.toString();
            const int slash = s.lastIndexOf(QLatin1Char('/'));
            if (slash >= 0 && s.left(slash) == documents && s.mid(slash + 1).startsWith(QLatin1String("Snapshot-")))
                fw::Files::removeRecursively(s);
        }
        // Comes last because the owner file inside names the snapshot; a run stopped earlier can
        // find both again.
        fw::Files::removeRecursively(record);
    }
}

unsigned FWKPruneProjectTrash(const QString& trashFolder, const QDateTime& now) {
    if (!fw::Files::isDirectory(trashFolder)) return 0;
    const double nowSeconds = now.toMSecsSinceEpoch() / 1000.0;
    unsigned removed = 0;
    for (const QString& name : Entries(trashFolder)) {
        const QString entry = trashFolder + QLatin1Char('/') + name;
        if (!fw::Files::isDirectory(entry)) continue;
        const QString recordPath = entry + QStringLiteral("/.tessary-trash.json");
        if (fw::Files::isSymlink(recordPath)) continue;
        QVariantMap record = ReadObject(recordPath);
        const QVariant deletedAt = record.value(QStringLiteral("deletedAt"));
        const double when = fw::Num(deletedAt);
        // A missing, zero or future date gives no usable age. Writing the present time starts the
        // seven days now and keeps the record's other fields; if the write fails, the next pruning
        // tries again.
        if (!fw::IsNumber(deletedAt) || when == 0 || when > nowSeconds) {
            record.insert(QStringLiteral("deletedAt"), nowSeconds);
            const QByteArray data = fw::JSON::write(record);
            if (!data.isEmpty()) fw::Files::writeAtomically(recordPath, data);
            continue;
        }
        // 604800 is 7 times 86400 seconds, and the limit is inclusive. An entry that could not be
        // removed is not counted.
        if (nowSeconds - when >= 604800 && fw::Files::removeRecursively(entry)) ++removed;
    }
    return removed;
}

unsigned FWKPruneMergeBackups(const QString& projectRoot, const QDateTime& now) {
    struct stat st {};
    // git keeps MERGE_HEAD while a merge is unfinished, so its presence stops the pruning
    // altogether.
    if (::lstat(QFile::encodeName(projectRoot + QStringLiteral("/.git/MERGE_HEAD")).constData(), &st) == 0) return 0;
    const qint64 nowSeconds = now.toSecsSinceEpoch();
    unsigned removed = 0;
    for (const QString& name : Entries(projectRoot)) {
        if (!name.startsWith(kMergeBackupPrefix)) continue;
        // The rest of the name must parse as a UUID, so a folder that merely shares the prefix is
        // kept.
        if (QUuid::fromString(QStringView(name).mid(kMergeBackupPrefix.size())).isNull()) continue;
        const QString backup = projectRoot + QLatin1Char('/') + name;
        // lstat keeps a link to a folder from passing as a backup. It also refills st for this
        // entry, whose modification time serves as the backup's age.
        if (::lstat(QFile::encodeName(backup).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (nowSeconds - qint64(st.st_mtim.tv_sec) >= 604800 && fw::Files::removeRecursively(backup)) ++removed;
    }
    return removed;
}

}  // namespace fwk
