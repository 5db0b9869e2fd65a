#include "App/Home/TessaryProjectScan.h"

#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace fwk {

namespace {

constexpr int kMaxDepth = 256;

// What one pass over a tree found. The fingerprint mixes the identity and
// time stamps of every folder and file of the tree: it changes when an
// entry is added, removed or renamed anywhere in it, and when a file is
// rewritten in place (a shell's ">>" leaves its folder untouched).
struct TreeState {
    quint64 count = 0;
    double newest = -1;  // seconds since 1970; < 0: no dated file
    quint64 fingerprint = 1469598103934665603ull;
};

void mix(quint64& h, quint64 v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= 1099511628211ull;
    }
}

double seconds(const struct timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

void mixEntry(TreeState& state, const struct stat& st) {
    mix(state.fingerprint, quint64(st.st_ino));
    mix(state.fingerprint, quint64(st.st_dev));
    mix(state.fingerprint, quint64(st.st_size));
    mix(state.fingerprint, quint64(st.st_mtim.tv_sec) * 1000000000ull + quint64(st.st_mtim.tv_nsec));
    mix(state.fingerprint, quint64(st.st_ctim.tv_sec) * 1000000000ull + quint64(st.st_ctim.tv_nsec));
}

// Walks the folder open at fd (taken over and closed). Every entry goes
// into the fingerprint; every visible file is also counted and dated.
void walkFolder(int fd, int depth, TreeState& state) {
    struct stat self {};
    if (fstat(fd, &self) == 0) mixEntry(state, self);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.') continue;  // hidden items, "." and ".." alike
        unsigned char type = entry->d_type;
        struct stat st {};
        bool statted = false;
        if (type == DT_UNKNOWN) {
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                statted = true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            } else {
                type = DT_REG;  // unreadable attributes: still a file, without a date
            }
        }
        if (type == DT_LNK) continue;
        if (type == DT_DIR) {
            if (depth >= kMaxDepth) continue;
            const int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) walkFolder(child, depth + 1, state);
            continue;
        }
        ++state.count;
        if (!statted && fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        mixEntry(state, st);
        const double modified = seconds(st.st_mtim);
        if (modified > state.newest) state.newest = modified;
    }
    closedir(dir);
}

TreeState walkTree(const QString& folder) {
    TreeState state;
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walkFolder(fd, 0, state);
    return state;
}

std::optional<double> recordedSave(const QString& folder) {
    const QByteArray bytes = fw::Files::readFile(QDir(folder).filePath(kProjectStateFileName), nullptr, 1 << 20);
    if (bytes.isEmpty()) return std::nullopt;
    const QVariant parsed = fw::JSON::read(bytes);
    if (parsed.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariant value = parsed.toMap().value(QStringLiteral("lastSaved"));
    if (!fw::IsNumber(value)) return std::nullopt;
    return fw::Num(value);
}

std::optional<QDateTime> combine(const QString& folder, double newest) {
    std::optional<double> date = recordedSave(folder);
    if (newest >= 0 && (!date || newest > *date)) date = newest;
    if (!date) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(*date * 1000.0));
}

std::mutex& cacheLock() {
    static std::mutex m;
    return m;
}
// The fingerprint of each tree as last seen.
QHash<QString, quint64>& cache() {
    static QHash<QString, quint64> c;
    return c;
}
std::atomic<quint64> walks{0};

bool folderExists(const QString& path) { return fw::Files::isDirectory(fw::Files::resolvingSymlinksInPath(path)); }

}  // namespace

std::optional<QDateTime> LastSaved(const QString& folder, quint64* count) {
    const TreeState state = walkTree(folder);
    if (count) *count = state.count;
    return combine(folder, state.newest);
}

// Stating every file costs the same whether or not the tree changed, so
// one walk serves both as the check and as the answer; only a tree that
// differs from the one remembered counts as a walk.
std::optional<QDateTime> CachedLastSaved(const QString& folder, quint64* count) {
    const TreeState state = walkTree(folder);
    {
        std::lock_guard<std::mutex> guard(cacheLock());
        auto it = cache().constFind(folder);
        if (it == cache().constEnd() || *it != state.fingerprint) {
            ++walks;
            cache().insert(folder, state.fingerprint);
        }
    }
    if (count) *count = state.count;
    return combine(folder, state.newest);
}

void TessaryResetScanCacheForTesting() {
    std::lock_guard<std::mutex> guard(cacheLock());
    cache().clear();
    walks = 0;
}

quint64 TessaryScanWalkCount() { return walks.load(); }

QString TessaryTrashFolder() { return QDir(Docs()).filePath(kTrashFolderName); }

TessaryProjectListing TessaryScanProjects(bool trash) {
    const QString trashFolder = TessaryTrashFolder();
    {
        // A restore moves trash entries under the same lock, so an entry
        // is never deleted while it is being moved back. When another
        // writer holds the lock the pruning waits for the next reload.
        Lease lease = FWKGitLease::tryWrite();
        if (lease) FWKPruneProjectTrash(trashFolder, QDateTime::currentDateTimeUtc());
    }
    QStringList list;
    QSet<QString> seen;
    auto add = [&](const QString& path) {
        if (seen.contains(path)) return;
        seen.insert(path);
        list << path;
    };
    if (trash) {
        QDir dir(trashFolder);
        for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                 QDir::Unsorted)) {
            const std::optional<QString> path = Child(trashFolder, name);
            if (path && fw::Files::isDirectory(*path)) add(*path);
        }
    } else {
        // Resolved like every listed path (the data folder may be reached
        // through a link), so a remembered project and its folder are one
        // row and the pages compare like with like.
        const QString projects = fw::Files::resolvingSymlinksInPath(Projects());
        const QString documents = fw::Files::resolvingSymlinksInPath(Docs());
        for (const QString& name : fw::Strings(fw::Defaults::standard().object(QStringLiteral("TessaryRecent")))) {
            if (!NameOK(name)) continue;
            const std::optional<QString> path =
                Child(name.startsWith(QLatin1String("Imported-")) ? documents : projects, name);
            if (path && folderExists(*path)) add(*path);
        }
        for (const QString& folder : {projects, documents}) {
            QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                       QDir::Unsorted);
            fw::Files::sortFinderOrder(names);
            for (const QString& name : names) {
                if (name.startsWith(QLatin1Char('.'))) continue;
                if (folder == documents && !name.startsWith(QLatin1String("Imported-"))) continue;
                const std::optional<QString> path = Child(folder, name);
                if (path && fw::Files::isDirectory(*path)) add(*path);
            }
        }
    }
    if (!trash) {
        // Merge backups past their keeping time go with the other leftovers;
        // when a writer holds the lock they wait for the next reload.
        Lease lease = FWKGitLease::tryWrite();
        if (lease)
            for (const QString& path : list) FWKPruneMergeBackups(path, QDateTime::currentDateTimeUtc());
    }
    TessaryProjectListing result;
    QHash<QString, double> order;
    for (const QString& path : list) {
        quint64 count = 0;
        const std::optional<QDateTime> date = CachedLastSaved(path, &count);
        result.counts.insert(path, count);
        if (date) result.dates.insert(path, *date);
        result.names.insert(path, ProjectName(path));
        // The kind shown: "package" false (the number 0 too) builds no package.
        const QVariant package = Config(path).value(QStringLiteral("package"));
        if ((package.typeId() == QMetaType::Bool && !package.toBool()) || (fw::IsNumber(package) && fw::Num(package) == 0))
            result.libraries.insert(path);
        order.insert(path, date ? double(date->toMSecsSinceEpoch()) : -1e300);
    }
    std::stable_sort(list.begin(), list.end(), [&](const QString& a, const QString& b) {
        const double da = order.value(a), db = order.value(b);
        if (da != db) return da > db;
        return fw::Files::finderCompare(a, b) < 0;
    });
    result.paths = list;
    result.valid = true;
    return result;
}

}  // namespace fwk
