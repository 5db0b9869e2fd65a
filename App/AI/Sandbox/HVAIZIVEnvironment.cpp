/*
 * Maintains the sandbox's Linux environments on disk: picks and checks the shared one, copies,
 * snapshots and swaps roots, and lists what is there. Each environment is a folder under the base
 * named by a 64-digit key, with its files in "data" beside a metadata database. Risky changes are
 * first written down as one plan by schedule and carried out later by applyPendingAtBase, at a
 * time when no environment is mounted. Steps are renames that refuse to overwrite, ordered so that
 * an interrupted run can be recognised from the folders and records it left. The public operations
 * serialise on gLock.
 */
#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVVerdicts.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hvai {

namespace {

namespace Files = fw::Files;

std::mutex gLock;  // the one lock every operation of the class takes

// The check started ahead (checkSharedAhead): a later check of the same
// database waits for it instead of reading the database a second time.
struct AheadCheck {
    // Guards the fields below. It is taken while gLock is held, so code that holds it must not ask
    // for gLock.
    std::mutex mu;
    std::condition_variable done;
    QString root;
    // running is true while the thread reads the database; started stays true afterwards, which
    // limits the process to one check ahead.
    bool running = false, started = false;
};
// Allocated once and not freed, because the detached thread may still use it while static objects
// are being destroyed.
AheadCheck& Ahead() {
    static auto* a = new AheadCheck;
    return *a;
}
void WaitForAhead(const QString& root) {
    AheadCheck& a = Ahead();
    std::unique_lock<std::mutex> l(a.mu);
    // A check of another root, or one that was not started, does not hold the caller up.
    a.done.wait(l, [&] { return !a.running || a.root != root; });
}

HVAIZIVRootCatalogAccess& Catalog() {
    static auto* access = new HVAIZIVRootCatalogAccess;
    return *access;
}

// The catalogue's digest of a version, or empty.
QString VersionDigest(const QString& version) {
    // The catalogue is a callback run with gLock held, so it must not call back into the
    // operations of this class that take the lock. Without one installed the digest is empty.
    if (!Catalog().catalog) return QString();
    for (const QVariant& entry : Catalog().catalog())
        if (entry.toMap().value(QStringLiteral("id")).toString() == version) return entry.toMap().value(QStringLiteral("sha256")).toString();
    return QString();
}

// A file at the top of a root; ValidRoot requires it, and its text is the digest of the archive
// the root came from.
const QString kMarker = QStringLiteral(".lumbra-rootfs-v1");
// Remembers which old environment becomes the shared one and whether that move is pending or
// complete.
const QString kMigration = QStringLiteral("shared-environment.plist");
// The mere presence of this file blocks new plans and snapshot deletion, so each operation removes
// it as its last step or just before the final cleanup.
const QString kPlan = QStringLiteral("pending-maintenance.plist");
const QString kSnapshots = QStringLiteral("snapshots");
// Where the old shared environment waits during a swap. The name is not a key, so the inventory
// does not list it as an environment.
const QString kSharedPrevious = QStringLiteral(".shared-previous");
const QStringList& kOperations = *new QStringList{QStringLiteral("backup"), QStringLiteral("reset"), QStringLiteral("restore"),
                              QStringLiteral("delete"), QStringLiteral("activate")};

const QString kSharedIncomplete = QStringLiteral("共享环境不完整，已保留数据；请从环境管理恢复快照，不会自动重装覆盖。");

bool Fail(fw::Error* error, const QString& message) { return fw::fail(error, kZIVEnvironmentErrorDomain, 1, message); }

QString Join(const QString& a, const QString& b) { return a + QLatin1Char('/') + b; }

// Looks at the name itself: a symbolic link is reported as a link and not as its target, which the
// directory and file tests below rely on.
bool Lstat(const QString& p, struct stat* st) { return ::lstat(QFile::encodeName(p).constData(), st) == 0; }

bool PlainDirectory(const QString& p) {
    struct stat st;
    return Lstat(p, &st) && S_ISDIR(st.st_mode);
}

// Refuses a symbolic link anywhere along the path, not just in its last part.
bool CanonicalDirectory(const QString& p) { return PlainDirectory(p) && p == Files::resolvedPath(p); }

// The base must also be absolute and in standard form, so "/a/../b" is refused even when it names
// a real folder.
bool SafeBase(const QString& p) {
    return p.startsWith(QLatin1Char('/')) && p == Files::standardizingPath(p) && p == Files::resolvedPath(p) && PlainDirectory(p);
}

// A file with a second hard link is refused, since writing to it would also change whatever the
// other name belongs to.
bool Regular(const QString& p) {
    struct stat st;
    return Lstat(p, &st) && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool Exists(const QString& p) { return Files::exists(p); }

// Only read, but opened for writing: a read-only connection to a database
// in write-ahead mode leaves its log and index files behind in the root.
// Never called on a mounted environment.
//
// The check before a mount (beforeMount) leaves the log as it is, for the
// mount opens it again at once and folding it in on close would wait for
// the disk on every launch; and it is made again only when the database or
// its log changed since it last passed (a launch after one that wrote
// nothing into the environment reads no page of it).
bool DatabaseValid(const QString& root, bool beforeMount = false, bool ahead = false) {
    sqlite3* db = nullptr;
    bool ok = false;
    const QString path = Join(root, QStringLiteral("fsmeta.db"));
    // Refused before SQLite sees it, since SQLite would follow a symbolic link.
    if (!Regular(path)) return false;
    // The log is tracked with the database because committed changes may still be in it alone.
    const QList<ziv::TrackedFile> files{{path, true}, {path + QStringLiteral("-wal"), false, true}};
    const QString name = QStringLiteral("database:") + path;
    // The thread of the check ahead passes ahead, or it would wait here for itself to end.
    if (beforeMount && !ahead) WaitForAhead(root);
    // Taken before the database is read, so a verdict is tied to the state the files had when the
    // check began.
    const QByteArray identity = ziv::Identities(files, "quick_check");
    // Only the check before a mount accepts an earlier verdict; copies and swaps read the database
    // each time.
    if (beforeMount && ziv::Vouched(name, identity)) return true;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        if (beforeMount) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // The check reads every page once: mapped, and with room for all of
        // them, it neither copies nor reads any page twice.
        sqlite3_exec(db, "PRAGMA mmap_size=268435456; PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        // quick_check answers with the single row "ok" when it finds nothing, and with
        // descriptions of the damage otherwise, so the first row is enough.
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(st, 0);
            ok = text && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
        }
        sqlite3_finalize(st);
    }
    // The handle is closed after a failed open as well, since SQLite can return one even then. The
    // statement has to be finalized first, or the close would be refused.
    sqlite3_close(db);
    // A failure is not recorded, so the next check reads the database again.
    if (ok && beforeMount) ziv::Vouch(name, identity, files, "quick_check");
    return ok;
}

// Judges the layout alone and reads no database page, which makes it cheap enough for listings.
bool ValidRoot(const QString& p) {
    return CanonicalDirectory(p) && PlainDirectory(Join(p, QStringLiteral("data"))) && Regular(Join(p, QStringLiteral("fsmeta.db"))) &&
           Regular(Join(p, kMarker));
}

// Adds the full database check to the layout. It opens the database for writing, so the root must
// not be mounted.
bool UsableRoot(const QString& p) { return ValidRoot(p) && DatabaseValid(p); }

// A missing file, a linked one and one that holds no map all give an empty map. Callers that must
// tell these apart, as PrepareShared does, look at the file themselves.
QVariantMap ReadRecord(const QString& path) {
    if (!Regular(path)) return {};
    return fw::PlistReadFile(path).toMap();
}

bool WriteRecord(const QString& path, const QVariantMap& record, fw::Error* error) {
    // An empty encoding counts as failure, so an existing record is not replaced by an empty file.
    const QByteArray bytes = fw::PlistWrite(record, fw::PlistFormat::Binary, error);
    if (bytes.isEmpty()) return false;
    return Files::writeAtomically(path, bytes, error, 0600);
}

// A new folder (0700) whose parent must exist.
bool MakeFolder(const QString& p, fw::Error* error) {
    // An existing folder is an error here, which proves to the caller that the folder is new. The
    // mode is set once more afterwards because the umask may have taken bits from it.
    if (::mkdir(QFile::encodeName(p).constData(), 0700) != 0) {
        const int err = errno;
        return fw::fail(error, Files::kErrorDomain, err,
                        QStringLiteral("无法创建文件夹“%1”：%2").arg(QFileInfo(p).fileName(), fw::ErrnoText(err)),
                        {{QStringLiteral("NSPOSIXErrorCode"), err}});
    }
    ::chmod(QFile::encodeName(p).constData(), 0700);
    return true;
}

// Fails when the destination exists. The swaps below depend on this: no step can overwrite an
// environment that turned up unexpectedly.
bool Move(const QString& from, const QString& to, fw::Error* error) { return Files::renameNoReplace(from, to, error); }
bool Remove(const QString& p, fw::Error* error = nullptr) { return Files::removeRecursively(p, error); }

// The date given to items whose creation time is unknown; it puts such a snapshot last in the
// newest-first list.
QDateTime DistantPast() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); }

struct Measure {
    qint64 bytes = 0, files = 0;
};

// Counts names but allocated space once per inode: one file of 8192 bytes under two names gives 2
// files and 8192 bytes. Folders and links add their space without being counted as files.
Measure MeasureTree(const QString& root) {
    Measure m;
    QSet<QString> seen;
    Files::walk(root, [&](const Files::WalkEntry& e) {
        const QString identity = QStringLiteral("%1:%2").arg(e.device).arg(e.inode);
        if (e.isRegularFile) {
            m.files++;
            if (seen.contains(identity)) return Files::WalkAction::Continue;
            seen.insert(identity);
        }
        m.bytes += e.allocated;
        return Files::WalkAction::Continue;
    });
    return m;
}

bool ValidUUID(const QString& text) { return fw::UUID::isValid(text); }

// Empty when the marker is missing or is not a plain file with one name.
QString MarkerText(const QString& root) {
    if (!Regular(Join(root, kMarker))) return QString();
    return QString::fromUtf8(Files::readFile(Join(root, kMarker), nullptr, 4096)).trimmed();
}

// A snapshot folder that belongs to key (any folder key when key is empty)
// and holds a valid root.
bool SnapshotOf(const QString& folder, const QString& key, QVariantMap* record = nullptr) {
    // Judges the folder and its record; the callers test the "rootfs" folder beside the record
    // themselves, with ValidRoot or through CopyRoot.
    if (!CanonicalDirectory(folder) || !Regular(Join(folder, QStringLiteral("snapshot.plist")))) return false;
    const QVariantMap r = ReadRecord(Join(folder, QStringLiteral("snapshot.plist")));
    const QString owner = r.value(QStringLiteral("sessionKey")).toString();
    // The owner must be stored as a string and have the form of a key, because it is compared with
    // folder names.
    if (r.value(QStringLiteral("sessionKey")).typeId() != QMetaType::QString || !HVAIZIVEnvironment::isKey(owner)) return false;
    if (!key.isEmpty() && owner != key) return false;
    if (record) *record = r;
    return true;
}

// ---- the copy

bool CopyFile(const QString& from, const QString& to, const struct stat& st, fw::Error* error) {
    const QString what = QStringLiteral("无法复制“%1”").arg(QFileInfo(from).fileName());
    auto posix = [&](int err) {
        return fw::fail(error, Files::kErrorDomain, err, QStringLiteral("%1：%2").arg(what, fw::ErrnoText(err)),
                        {{QStringLiteral("NSPOSIXErrorCode"), err}});
    };
    // Opened without following links, in case the name became a link after the caller looked at
    // it.
    const int in = Files::openNoFollow(from, O_RDONLY);
    if (in < 0) return posix(errno);
    // O_EXCL makes an existing target an error instead of overwriting it. The umask can reduce
    // this mode, so it is set again once the contents are in.
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(in);
        return posix(err);
    }
    // Returns an error number, zero for success; the later steps keep the first error that
    // occurred.
    int err = Files::copyDescriptor(in, out);
    if (!err && ::fsync(out) != 0) err = errno;
    // Set after the contents, because writing would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!err) ::futimens(out, times);
    ::fchmod(out, st.st_mode & 07777);
    // A delayed write error can show up at close, so its result counts unless an earlier error is
    // already held.
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    return err ? posix(err) : true;
}

// The metadata database is keyed by host inode: the copy's entries move to
// the inodes of the copied files, and entries of files that are not in the
// tree any more are dropped (their numbers could name another copy).
bool RekeyDatabase(const QString& root, const QHash<quint64, quint64>& inodes) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(Join(root, QStringLiteral("fsmeta.db"))).constData(), &db, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that has to be released.
        sqlite3_close(db);
        return false;
    }
    // A database keyed by guest path needs nothing: the kernel gives a
    // copied root its own inode numbers (and its hard links back) when it
    // mounts it.
    sqlite3_stmt* probe = nullptr;
    // An "ino" column in "meta" tells a database keyed by inode. Without such a table or column
    // the count is 0 and the entries are left as they are.
    bool byInode = sqlite3_prepare_v2(db, "SELECT count(*) FROM pragma_table_info('meta') WHERE name = 'ino'", -1, &probe, nullptr) ==
                       SQLITE_OK &&
                   sqlite3_step(probe) == SQLITE_ROW && sqlite3_column_int(probe, 0) > 0;
    sqlite3_finalize(probe);
    if (!byInode) {
        // Folding the log in leaves the copy's database complete in its one file.
        const bool folded = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return folded;
    }
    // synchronous is set before the transaction begins, since SQLite does not change it inside
    // one. From here the new keys take effect together or not at all.
    bool ok = sqlite3_exec(db,
                           "PRAGMA synchronous=FULL; BEGIN IMMEDIATE;"
                           "CREATE TEMP TABLE remap(old INTEGER PRIMARY KEY, new INTEGER NOT NULL);",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO remap(old, new) VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK;
    for (auto it = inodes.constBegin(); ok && it != inodes.constEnd(); ++it) {
        sqlite3_bind_int64(st, 1, (sqlite3_int64)it.key());
        sqlite3_bind_int64(st, 2, (sqlite3_int64)it.value());
        ok = sqlite3_step(st) == SQLITE_DONE;
        // The statement has to be reset before it can be bound for the next pair.
        sqlite3_reset(st);
    }
    // Suppose inode 5 becomes 7 and 7 becomes 5. The first update below stores -8 and -6, which
    // meet no existing key, and the second turns them into 7 and 5. Direct updates would collide
    // on the way when the column is unique.
    sqlite3_finalize(st);
    // Negative keys on the way, so no new number meets an old one.
    ok = ok && sqlite3_exec(db,
                            "DELETE FROM meta WHERE ino NOT IN (SELECT old FROM remap);"
                            "UPDATE meta SET ino = -(SELECT new FROM remap WHERE old = meta.ino) - 1;"
                            "UPDATE meta SET ino = -ino - 1;"
                            "DROP TABLE remap; COMMIT;",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    // Also reached when the transaction did not begin; the rollback then fails without effect and
    // its result is ignored.
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Fold the write-ahead log in, so the copy is one file again.
    if (ok) ok = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Copies an unmounted root into a new folder. The source is checked first and the copy last; on
// failure the partial copy is deleted and the source's files stay in place. The caller holds
// gLock.
bool CopyRoot(const QString& source, const QString& destination, fw::Error* error) {
    const QString parent = QFileInfo(destination).path();
    // The parent must exist already and the destination must not, so the cleanup on failure can
    // only delete what this call made.
    if (!UsableRoot(source) || !CanonicalDirectory(parent) || Exists(destination))
        return Fail(error, QStringLiteral("文件系统或元数据校验失败，原数据未修改。"));
    if (!MakeFolder(destination, error)) return false;
    fw::Error failure;
    bool ok = true;
    QHash<QString, QString> firstCopy;  // "dev:ino" of a linked file -> its copy
    QHash<quint64, quint64> inodes;     // source inode -> copy inode
    QList<QPair<QByteArray, struct stat>> folders;  // their times once their contents are in
    // A folder the walk cannot list would be missing from the copy, and a
    // snapshot or a restore without it is no copy of the environment.
    const bool walked = Files::walk(source, [&](const Files::WalkEntry& e) {
        // The walk reports the source folder itself first; its counterpart was made above.
        if (e.relativePath.isEmpty()) return Files::WalkAction::Continue;
        const QString to = Join(destination, e.relativePath);
        struct stat st;
        if (!Lstat(e.path, &st)) {
            ok = false;
            return Files::WalkAction::Stop;
        }
        const QByteArray toBytes = QFile::encodeName(to);
        if (S_ISDIR(st.st_mode)) {
            // The owner gets full access so that entries can be created inside: a folder of mode
            // 0555 becomes 0755 in the copy.
            ok = ::mkdir(toBytes.constData(), 0700) == 0 && ::chmod(toBytes.constData(), (st.st_mode & 07777) | 0700) == 0;
            if (ok) folders.append({toBytes, st});
        } else if (S_ISLNK(st.st_mode)) {
            // The guest's symbolic links are host links: copied as links,
            // never followed.
            char target[4097];
            // A target of 4096 bytes fills the space and may have been cut off, so 4095 bytes is
            // the longest accepted.
            const ssize_t n = ::readlink(QFile::encodeName(e.path).constData(), target, sizeof(target) - 1);
            ok = n >= 0 && n < (ssize_t)sizeof(target) - 1;
            if (ok) {
                target[n] = '\0';
                ok = ::symlink(target, toBytes.constData()) == 0;
            }
        } else if (S_ISFIFO(st.st_mode)) {
            // The pipe is made anew; opening the old one to read it could block.
            ok = ::mkfifo(toBytes.constData(), st.st_mode & 07777) == 0;
        } else if (S_ISREG(st.st_mode)) {
            // Inode numbers are unique within one device, so both numbers make up the identity.
            const QString identity = QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino);
            if (st.st_nlink > 1 && firstCopy.contains(identity)) {
                // A later name of a file already copied becomes a hard link to that copy, so
                // linked names keep sharing their contents and take the space once.
                ok = ::link(QFile::encodeName(firstCopy.value(identity)).constData(), toBytes.constData()) == 0;
            } else {
                ok = CopyFile(e.path, to, st, &failure);
                if (ok && st.st_nlink > 1) firstCopy.insert(identity, to);
            }
        } else {
            ok = false;  // a device or socket has no place in an environment's files
        }
        struct stat made;
        // Every kind of entry is recorded, folders and links included, since an entry missing from
        // this map loses its metadata in RekeyDatabase.
        if (ok && Lstat(to, &made)) inodes.insert((quint64)st.st_ino, (quint64)made.st_ino);
        return ok ? Files::WalkAction::Continue : Files::WalkAction::Stop;
    });
    ok = ok && walked;
    // Writing a folder's entries changed its times: they are set last.
    for (const auto& [path, st] : folders) {
        if (!ok) break;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ok = ::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // Rekeying needs the complete inode map, so it waits for the end of the walk. The copy then
    // has to pass the same check as the source.
    ok = ok && RekeyDatabase(destination, inodes) && UsableRoot(destination);
    if (!ok) {
        Remove(destination);
        // failure is set by CopyFile alone; the other causes share the general message.
        if (error) *error = failure ? failure : fw::Error(kZIVEnvironmentErrorDomain, 1, QStringLiteral("快照包含异常文件或复制校验失败，原环境已保留。"));
        return false;
    }
    return true;
}

// ---- migration

int Score(const QString& root) {
    // Ranks an old environment by how much was installed in it, so that the most used one becomes
    // the shared one. With three packages, python3, git and one local program it gives 31 + 200 +
    // 10 = 241.
    int score = 1;
    const QString db = Join(root, QStringLiteral("data/var/lib/dpkg/status"));
    struct stat st;
    // A status file above 16 MiB is not read, and the package part of the score is then left out.
    if (Lstat(db, &st) && S_ISREG(st.st_mode) && st.st_size <= 16777216) {
        QFile f(db);
        // The first entry starts the file without a newline before it, so splitting gives as many
        // pieces as packages: three packages give 3 pieces and a score of 31.
        if (f.open(QIODevice::ReadOnly)) score = 10 * (int)QString::fromUtf8(f.readAll()).split(QStringLiteral("\nPackage: ")).size() + 1;
    }
    for (const char* tool : {"data/usr/bin/python3", "data/usr/bin/node", "data/usr/bin/git", "data/opt/lumbra-reverse/usr/bin/radare2"})
        if (Exists(Join(root, QString::fromLatin1(tool)))) score += 100;
    // A folder that does not exist lists no entries and adds nothing.
    score += 10 * (int)QDir(Join(root, QStringLiteral("data/usr/local/bin")))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                      .size();
    return score;
}

// The shared environment's database check before it is mounted (waiting for
// the one started ahead), with its message on failure; gLock held.
bool CheckShared(const QString& base, fw::Error* error) {
    // Uses the check meant for mounting, which may accept an earlier verdict when the files are
    // unchanged.
    const QString shared = Join(base, HVAIZIVEnvironment::sharedKey());
    if (!SafeBase(base) || !ValidRoot(shared) || !DatabaseValid(shared, true)) return Fail(error, kSharedIncomplete);
    return true;
}

// An environment that is there has its database check left owed
// (checkOwed): the caller passes CheckShared before anything opens it.
bool PrepareShared(const QString& base, fw::Error* error, bool* checkOwed) {
    *checkOwed = false;
    if (!SafeBase(base)) return Fail(error, QStringLiteral("共享环境目录不安全，旧数据已保留。"));
    const QString recordPath = Join(base, kMigration);
    QVariantMap record;
    // A record that exists but cannot be understood stops here. Taking it for a first launch could
    // choose a different environment and migrate twice.
    if (Exists(recordPath)) {
        const QVariant read = Regular(recordPath) ? fw::PlistReadFile(recordPath) : QVariant();
        record = read.toMap();
        if (read.typeId() != QMetaType::QVariantMap || record.value(QStringLiteral("format")).toLongLong() != 1)
            return Fail(error, QStringLiteral("共享环境迁移记录异常，未覆盖任何环境。"));
    }
    const QString shared = Join(base, HVAIZIVEnvironment::sharedKey());
    if (Exists(shared)) {
        if (!ValidRoot(shared)) return Fail(error, kSharedIncomplete);
        // Pending beside an existing shared environment means that the earlier run stopped after
        // the move and before the record was updated; what remains is the check and the record.
        if (record.value(QStringLiteral("state")).toString() == QLatin1String("pending")) {
            // A migration is marked complete only over a database that passed.
            if (!CheckShared(base, error)) return false;
            record.insert(QStringLiteral("state"), QStringLiteral("complete"));
            return WriteRecord(recordPath, record, error);
        }
        *checkOwed = true;
        return true;
    }
    // Complete without a shared folder is a valid state: there is nothing to migrate, and the call
    // succeeds with no check owed.
    if (record.value(QStringLiteral("state")).toString() == QLatin1String("complete")) return true;
    // First launch with this layout: each old environment that passes the full check is scored,
    // and the best one is chosen.
    if (record.isEmpty()) {
        QString source;
        int best = -1;
        QStringList names = QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& name : names) {
            if (!HVAIZIVEnvironment::isKey(name) || name == HVAIZIVEnvironment::sharedKey() || !UsableRoot(Join(base, name))) continue;
            const int s = Score(Join(base, name));
            // The comparison is strict and the names are sorted, so of two equal scores the first
            // name wins on every run.
            if (s > best) {
                best = s;
                source = name;
            }
        }
        // Written before the folder moves, so a run that is interrupted continues with the same
        // source and does not choose again.
        record = {{QStringLiteral("format"), 1},
                  {QStringLiteral("state"), source.isEmpty() ? QStringLiteral("complete") : QStringLiteral("pending")},
                  {QStringLiteral("sourceKey"), source},
                  {QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc()}};
        if (!WriteRecord(recordPath, record, error)) return false;
    }
    const QString source = record.value(QStringLiteral("sourceKey")).toString();
    if (source.isEmpty()) return true;
    // Checked again, because the choice may have been recorded in an earlier launch and the folder
    // may have changed since.
    if (!HVAIZIVEnvironment::isKey(source) || source == HVAIZIVEnvironment::sharedKey() || !UsableRoot(Join(base, source)))
        return Fail(error, QStringLiteral("待迁移的旧环境不可用，数据已保留，未创建空环境替代。"));
    if (!Move(Join(base, source), shared, error)) return false;
    record.insert(QStringLiteral("state"), QStringLiteral("complete"));
    return WriteRecord(recordPath, record, error);
}

// ---- the plan

bool Activate(const QString& base, const QString& key, QVariantMap plan, fw::Error* error) {
    // Exchanges the environment of key with the shared one in three renames: shared to the waiting
    // name, chosen to shared, waiting to the chosen key. Afterwards both environments exist with
    // their names exchanged. The tests before the first rename recognise where an interrupted run
    // stopped.
    const QString planPath = Join(base, kPlan);
    const QString E = Join(base, key), S = Join(base, HVAIZIVEnvironment::sharedKey()), P = Join(base, kSharedPrevious);
    // The renames are finished and just the plan was left. Without the phase this state looks like
    // the one before the swap, and a repeat would exchange the two back.
    if (plan.value(QStringLiteral("phase")).toString() == QLatin1String("swapped") && ValidRoot(S) && ValidRoot(E) && !Exists(P))
        return Remove(planPath, error);
    if (key == HVAIZIVEnvironment::sharedKey()) return Fail(error, QStringLiteral("已经是共享环境。"));
    // Stopped between the second and third rename: the chosen environment is already the shared
    // one, so the old one takes the free key.
    if (Exists(P) && Exists(S)) {
        if (Exists(E)) return Fail(error, QStringLiteral("环境切换存在两个副本，请先检查；未删除任何数据。"));
        return Move(P, E, error) && Remove(planPath, error);
    }
    // Stopped after the first rename: the shared environment goes back to its place and the swap
    // starts over.
    if (Exists(P) && !Move(P, S, error)) return false;
    // Both databases are checked before anything moves, so a damaged environment does not become
    // the shared one.
    if (!UsableRoot(E) || !UsableRoot(S)) return Fail(error, QStringLiteral("环境校验失败，未切换。"));
    if (!Move(S, P, error)) return false;
    if (!Move(E, S, error)) {
        // Puts the shared environment back, so a failed second rename leaves the state as it was.
        Move(P, S, nullptr);
        return false;
    }
    plan.insert(QStringLiteral("phase"), QStringLiteral("swapped"));
    return WriteRecord(planPath, plan, error) && Move(P, E, error) && Remove(planPath, error);
}

bool Delete(const QString& base, const QString& key, fw::Error* error) {
    // The folder is renamed before its contents go, so a half-deleted environment is not found
    // under its key. An interrupted run finds the renamed folder and continues with it.
    const QString E = Join(base, key), D = E + QStringLiteral(".delete");
    if (Exists(E)) {
        if (!UsableRoot(E) || Exists(D)) return Fail(error, QStringLiteral("环境已变化，未执行删除。"));
        if (!Move(E, D, error)) return false;
    }
    if (Exists(D)) {
        if (!CanonicalDirectory(D)) return Fail(error, QStringLiteral("待删除环境路径异常。"));
        if (!Remove(D, error)) return false;
    }
    // Removed last: as long as the plan is there, the next run continues the deletion.
    return Remove(Join(base, kPlan), error);
}

bool Rebuild(const QString& base, const QString& key, const QString& operation, const QVariantMap& plan, fw::Error* error) {
    const QString planPath = Join(base, kPlan);
    // Carries out backup, reset and restore. Each begins with a safety snapshot; backup ends
    // there. Reset sets the environment aside and leaves its key empty, while restore puts a copy
    // of the chosen snapshot in its place.
    const QString E = Join(base, key), V = E + QStringLiteral(".previous");
    // The environment was set aside by an interrupted run. It returns to its key before anything
    // else; if the key is occupied too, neither copy is touched.
    if (PlainDirectory(V)) {
        if (PlainDirectory(E)) return Fail(error, QStringLiteral("检测到未完成的环境切换，两个副本均已保留；请先导出检查。"));
        if (!Move(V, E, error)) return false;
    }
    if (!ValidRoot(E)) return Fail(error, QStringLiteral("当前环境不完整；原数据保留，不执行重建。"));
    const QString snapshots = Join(base, kSnapshots);
    // The folder is made with the first snapshot; a link in its place fails this test.
    if (!PlainDirectory(snapshots) && !MakeFolder(snapshots, nullptr)) return Fail(error, QStringLiteral("快照目录不可用。"));
    if (snapshots != Files::resolvedPath(snapshots)) return Fail(error, QStringLiteral("快照目录不能是符号链接。"));
    // The safety snapshot comes first: whatever follows, the data is kept.
    const QString safety = Join(snapshots, fw::UUID::string());
    if (!MakeFolder(safety, error)) return false;
    // The record is written after the copy. SnapshotOf needs it, so an interrupted snapshot is not
    // taken for a finished one.
    if (!CopyRoot(E, Join(safety, QStringLiteral("rootfs")), error) ||
        !WriteRecord(Join(safety, QStringLiteral("snapshot.plist")),
                     {{QStringLiteral("sessionKey"), key},
                      {QStringLiteral("createdAt"), QDateTime::currentDateTimeUtc()},
                      {QStringLiteral("reason"), operation}},
                     error)) {
        Remove(safety);
        return false;
    }
    if (operation == QLatin1String("backup")) return Remove(planPath, error);
    QString R;
    if (operation == QLatin1String("restore")) {
        const QVariant snapshot = plan.value(QStringLiteral("snapshot"));
        // The identifier becomes part of a path, so anything but a UUID is refused before it is
        // joined.
        if (snapshot.typeId() != QMetaType::QString || !ValidUUID(snapshot.toString()))
            return Fail(error, QStringLiteral("快照ID无效，原数据与备份均已保留。"));
        const QString folder = Join(snapshots, snapshot.toString());
        if (!SnapshotOf(folder, key)) return Fail(error, QStringLiteral("快照不属于该会话或已损坏。"));
        R = Join(base, QStringLiteral(".restore-") + fw::UUID::string());
        // Copied beside the environment while that is still in place, so a damaged snapshot or a
        // full disk is found before the swap. The snapshot itself is kept.
        if (!CopyRoot(Join(folder, QStringLiteral("rootfs")), R, error)) return false;
    }
    // From here until the plan is removed, a failure has to bring the environment back from this
    // name.
    if (!Move(E, V, error)) {
        if (!R.isEmpty()) Remove(R);
        return false;
    }
    // For a reset there is no copy to move in, and the key stays empty.
    if (!R.isEmpty() && !Move(R, E, error)) {
        Move(V, E, nullptr);
        Remove(R);
        return false;
    }
    // Removing the plan settles the operation. If that fails, the new environment is moved out and
    // the old one returns, since a plan left behind would run again on the next start.
    if (!Remove(planPath, error)) {
        if (Exists(E)) Move(E, R.isEmpty() ? Join(base, QStringLiteral(".restore-") + fw::UUID::string()) : R, nullptr);
        Move(V, E, nullptr);
        if (!R.isEmpty()) Remove(R);
        return false;
    }
    // The old files go after everything else is settled; the safety snapshot still holds them.
    Remove(V);
    return true;
}

// ---- the earlier flat layout

// Names an environment folder holds in the current layout.
bool LayoutName(const QString& name) {
    // The log and index files of the database count as part of the layout, because they can remain
    // beside it after an unclean end.
    return name == QLatin1String("data") || name == QLatin1String("fsmeta.db") || name == QLatin1String("fsmeta.db-wal") ||
           name == QLatin1String("fsmeta.db-shm") || name == kMarker;
}

}  // namespace

// Links are resolved here because SafeBase refuses a base that has one in its path.
QString HVAIZIVEnvironment::basePath() {
    return Join(Files::resolvingSymlinksInPath(fw::AppPaths::applicationSupport()), QStringLiteral("Lumbra/zIV-v1"));
}

// A digest has the form of a key, so the shared environment passes the same tests as the others.
// Changing the text would leave existing shared environments under a name nobody looks for.
QString HVAIZIVEnvironment::sharedKey() { return fw::Sha256Hex(QStringLiteral("lumbra.ziv.shared-environment")); }

// Upper-case digits are refused, and so are dots and slashes. A key can therefore be joined to a
// path as one name, and folders such as "<key>.previous" are not taken for environments.
bool HVAIZIVEnvironment::isKey(const QString& key) {
    if (key.size() != 64) return false;
    return std::all_of(key.begin(), key.end(), [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

bool HVAIZIVEnvironment::validRoot(const QString& root) { return ValidRoot(root); }

// The lock is not recursive, so code in this file that already holds it calls CopyRoot directly.
bool HVAIZIVEnvironment::copyRoot(const QString& source, const QString& destination, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    return CopyRoot(source, destination, error);
}

void HVAIZIVEnvironment::setRootCatalog(const HVAIZIVRootCatalogAccess& access) {
    std::lock_guard<std::mutex> g(gLock);
    Catalog() = access;
}

HVAIZIVRootCatalogAccess HVAIZIVEnvironment::rootCatalog() {
    std::lock_guard<std::mutex> g(gLock);
    return Catalog();
}

// Starts the slow database check on its own thread and returns at once. Nothing is reported: a
// pass is remembered for the check before the mount, and after a failure that check reads the
// database again and gives the error.
void HVAIZIVEnvironment::checkSharedAhead(const QString& base) {
    const QString shared = Join(base, sharedKey());
    {
        std::lock_guard<std::mutex> g(gLock);
        // A waiting plan may rename or replace the shared environment, so no check is started
        // ahead of it.
        if (!SafeBase(base) || Exists(Join(base, kPlan)) || !ValidRoot(shared)) return;
        const QVariant record = Regular(Join(base, kMigration)) ? fw::PlistReadFile(Join(base, kMigration)) : QVariant();
        if (record.toMap().value(QStringLiteral("state")).toString() != QLatin1String("complete")) return;
    }
    AheadCheck& a = Ahead();
    {
        std::lock_guard<std::mutex> l(a.mu);
        if (a.started) return;  // once per process, as the check it stands in for
        // Set before the thread exists, so a check that comes right after this call already waits.
        a.started = a.running = true;
        a.root = shared;
    }
    std::thread([shared] {
        // Runs without gLock. A caller waiting in WaitForAhead holds that lock, and taking it here
        // would block both for good.
        DatabaseValid(shared, true, true);
        AheadCheck& a = Ahead();
        {
            std::lock_guard<std::mutex> l(a.mu);
            a.running = false;
        }
        a.done.notify_all();
    }).detach();
}

// Prepares the shared environment and settles an owed check under one hold of the lock, so no
// other operation comes between the two.
bool HVAIZIVEnvironment::prepareSharedAtBase(const QString& base, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    bool owed = false;
    return PrepareShared(base, error, &owed) && (!owed || CheckShared(base, error));
}

// Returns sooner than prepareSharedAtBase. When checkOwed comes back true, checkSharedAtBase has
// to pass before the environment is opened.
bool HVAIZIVEnvironment::prepareSharedLeavingCheckAtBase(const QString& base, bool* checkOwed, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    return PrepareShared(base, error, checkOwed);
}

bool HVAIZIVEnvironment::checkSharedAtBase(const QString& base, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    return CheckShared(base, error);
}

// Walks the base and each environment and snapshot again to measure them, all under the lock, so
// it can take long and holds up other operations. A base that is refused gives the empty
// inventory.
QVariantMap HVAIZIVEnvironment::inventoryAtBase(const QString& base) {
    std::lock_guard<std::mutex> g(gLock);
    QVariantMap inventory{{QStringLiteral("version"), QStringLiteral("Lumbra Linux 3.21.0")},
                          {QStringLiteral("bytes"), 0},
                          {QStringLiteral("sessions"), QVariantList()},
                          {QStringLiteral("snapshots"), QVariantList()},
                          {QStringLiteral("pending"), QVariantMap()}};
    if (!SafeBase(base)) return inventory;
    // Measured in one walk, so snapshots are included and a file linked between folders is counted
    // once.
    inventory.insert(QStringLiteral("bytes"), MeasureTree(base).bytes);
    // A root whose digest matches this one is shown as 3.22.0; every other root, also one without
    // a marker, as 3.21.0.
    const QString next = VersionDigest(QStringLiteral("alpine-3.22.0"));
    QVariantList sessions;
    for (const QString& name : QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString folder = Join(base, name);
        if (!isKey(name) || !PlainDirectory(folder)) continue;
        const QString digest = MarkerText(folder);
        const Measure m = MeasureTree(folder);
        const QDateTime born = QFileInfo(folder).birthTime();
        sessions << QVariantMap{{QStringLiteral("key"), name},
                                {QStringLiteral("shared"), name == sharedKey()},
                                {QStringLiteral("archiveSHA256"), digest},
                                {QStringLiteral("version"), !next.isEmpty() && digest == next ? QStringLiteral("Lumbra Linux 3.22.0")
                                                                                              : QStringLiteral("Lumbra Linux 3.21.0")},
                                {QStringLiteral("valid"), ValidRoot(folder)},
                                {QStringLiteral("createdAt"), born.isValid() ? born.toUTC() : DistantPast()},
                                {QStringLiteral("bytes"), m.bytes},
                                {QStringLiteral("files"), m.files}};
    }
    inventory.insert(QStringLiteral("sessions"), sessions);
    QVariantList snapshots;
    const QString area = Join(base, kSnapshots);
    if (CanonicalDirectory(area)) {
        for (const QString& name : QDir(area).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            const QString folder = Join(area, name);
            QVariantMap record;
            // Snapshots that fail a test are left out of the list, while environments are listed
            // with "valid" set to false.
            if (!ValidUUID(name) || !SnapshotOf(folder, QString(), &record) || !ValidRoot(Join(folder, QStringLiteral("rootfs"))))
                continue;
            const QVariant created = record.value(QStringLiteral("createdAt"));
            const Measure m = MeasureTree(folder);
            snapshots << QVariantMap{{QStringLiteral("id"), name},
                                     {QStringLiteral("sessionKey"), record.value(QStringLiteral("sessionKey"))},
                                     {QStringLiteral("createdAt"), created.typeId() == QMetaType::QDateTime ? created : QVariant(DistantPast())},
                                     {QStringLiteral("bytes"), m.bytes},
                                     {QStringLiteral("files"), m.files}};
        }
    }
    // Newest first; equal dates keep the order of their names.
    std::stable_sort(snapshots.begin(), snapshots.end(), [](const QVariant& a, const QVariant& b) {
        return a.toMap().value(QStringLiteral("createdAt")).toDateTime() > b.toMap().value(QStringLiteral("createdAt")).toDateTime();
    });
    inventory.insert(QStringLiteral("snapshots"), snapshots);
    inventory.insert(QStringLiteral("pending"), ReadRecord(Join(base, kPlan)));
    return inventory;
}

// Writes the plan and changes no environment; applyPendingAtBase carries it out. The tests here
// give an early answer and are made again then, when the data may have changed.
bool HVAIZIVEnvironment::schedule(const QString& operation, const QString& key, const QString& snapshot, const QString& base,
                                  fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    if (!SafeBase(base) || !isKey(key) || !kOperations.contains(operation) || !ValidRoot(Join(base, key)))
        return Fail(error, QStringLiteral("环境或操作无效，请刷新后重试。"));
    // There is room for one plan, and overwriting one that has begun would lose what is needed to
    // finish it.
    if (Exists(Join(base, kPlan))) return Fail(error, QStringLiteral("已有待执行维护，请先完成或取消。"));
    if (operation == QLatin1String("restore")) {
        if (!ValidUUID(snapshot)) return Fail(error, QStringLiteral("快照ID无效。"));
        const QString folder = Join(Join(base, kSnapshots), snapshot);
        if (!SnapshotOf(folder, key) || !ValidRoot(Join(folder, QStringLiteral("rootfs"))))
            return Fail(error, QStringLiteral("快照不属于该会话或已损坏。"));
    }
    return WriteRecord(Join(base, kPlan),
                       {{QStringLiteral("operation"), operation},
                        {QStringLiteral("sessionKey"), key},
                        {QStringLiteral("snapshot"), operation == QLatin1String("restore") ? snapshot : QString()},
                        {QStringLiteral("requestedAt"), QDateTime::currentDateTimeUtc()}},
                       error);
}

bool HVAIZIVEnvironment::deleteSnapshot(const QString& snapshot, const QString& base, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    if (!SafeBase(base) || !ValidUUID(snapshot)) return Fail(error, QStringLiteral("快照路径无效，未删除。"));
    // The waiting plan may be a restore from this very snapshot.
    if (Exists(Join(base, kPlan))) return Fail(error, QStringLiteral("请先完成或取消维护安排，再删除快照。"));
    const QString folder = Join(Join(base, kSnapshots), snapshot);
    if (!SnapshotOf(folder, QString()) || !ValidRoot(Join(folder, QStringLiteral("rootfs"))))
        return Fail(error, QStringLiteral("快照已变化或不完整，未删除。"));
    return Remove(folder, error);
}

// Drops a plan that has not begun. A plan that cannot be read gives an empty operation and can be
// dropped too, which is the way out when applyPendingAtBase refuses it.
bool HVAIZIVEnvironment::cancelPendingAtBase(const QString& base, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    if (!SafeBase(base)) return Fail(error, QStringLiteral("环境目录无效。"));
    const QString planPath = Join(base, kPlan);
    const QVariantMap plan = ReadRecord(planPath);
    const QString operation = plan.value(QStringLiteral("operation")).toString();
    const QString key = plan.value(QStringLiteral("sessionKey")).toString();
    // The renamed folder shows that the deletion is under way; without the plan nothing would
    // finish it.
    if (operation == QLatin1String("delete") && isKey(key) && Exists(Join(base, key) + QStringLiteral(".delete")))
        return Fail(error, QStringLiteral("环境删除已开始，不能取消；请重启后继续完成清理。"));
    // Either sign means that environments may be away from their own names, and the plan is needed
    // to bring them back.
    if (operation == QLatin1String("activate") &&
        (plan.value(QStringLiteral("phase")).toString() == QLatin1String("swapped") || Exists(Join(base, kSharedPrevious))))
        return Fail(error, QStringLiteral("环境切换已开始，不能取消；请重启后完成恢复。"));
    if (Exists(planPath)) return Remove(planPath, error);
    return true;
}

bool HVAIZIVEnvironment::applyPendingAtBase(const QString& base, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    if (!SafeBase(base)) return Fail(error, QStringLiteral("环境目录不可维护。"));
    const QString planPath = Join(base, kPlan);
    // Nothing planned counts as success, so this can be called at each start.
    if (!Exists(planPath)) return true;
    const QVariantMap plan = ReadRecord(planPath);
    const QString key = plan.value(QStringLiteral("sessionKey")).toString();
    const QString operation = plan.value(QStringLiteral("operation")).toString();
    // The plan is kept when it is refused, so the caller sees the error until it is cancelled.
    if (!isKey(key) || !kOperations.contains(operation))
        return Fail(error, QStringLiteral("维护记录无效；原数据保留，请取消待办后重试。"));
    if (operation == QLatin1String("activate")) return Activate(base, key, plan, error);
    if (operation == QLatin1String("delete")) return Delete(base, key, error);
    return Rebuild(base, key, operation, plan, error);
}

// Turns a folder that mixes guest files with the database into the current layout by renames
// alone. The staging folder has a fixed name per key, so a later call finds and continues an
// interrupted upgrade.
bool HVAIZIVEnvironment::upgradeFlatRootAtBase(const QString& key, const QString& base, fw::Error* error) {
    std::lock_guard<std::mutex> g(gLock);
    if (!SafeBase(base) || !isKey(key)) return Fail(error, QStringLiteral("共享环境目录不安全，旧数据已保留。"));
    const QString root = Join(base, key), staging = Join(base, QStringLiteral(".upgrade-") + key);
    // A flat folder holds the guest's own top-level names beside the
    // database; the whole folder becomes the staging folder's "data".
    if (!Exists(staging)) {
        if (!PlainDirectory(root) || !Regular(Join(root, QStringLiteral("fsmeta.db")))) return true;
        const QStringList names = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // A folder with just data, fsmeta.db and the marker is current already; one that also
        // holds bin or etc is flat.
        if (std::all_of(names.begin(), names.end(), LayoutName)) return true;
        if (!MakeFolder(staging, error)) return false;
        if (!Move(root, Join(staging, QStringLiteral("data")), error)) {
            Remove(staging);
            return false;
        }
    }
    if (!PlainDirectory(Join(staging, QStringLiteral("data"))))
        return Fail(error, kSharedIncomplete);
    // The database (renamed with its log, so its inode keys stay) and the
    // marker come up beside "data".
    for (const QString& name : {QStringLiteral("fsmeta.db"), QStringLiteral("fsmeta.db-wal"), QStringLiteral("fsmeta.db-shm"), kMarker}) {
        // Files moved by an earlier run are skipped, so the loop can be repeated.
        const QString inner = Join(Join(staging, QStringLiteral("data")), name);
        if (Exists(inner) && !Exists(Join(staging, name)) && !Move(inner, Join(staging, name), error)) return false;
    }
    if (Exists(root)) return Fail(error, QStringLiteral("环境切换存在两个副本，请先检查；未删除任何数据。"));
    // The last rename makes the finished folder appear under its key in one step; until then the
    // key is free.
    return Move(staging, root, error);
}

}  // namespace hvai
