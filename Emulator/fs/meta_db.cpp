// The metadata database of a metafs root, "fsmeta.db" beside its data
// folder: one 16-byte stat record per guest inode (`stats`), one row per
// name (`paths`, keyed by the guest path as bytes, so hard links are two
// rows with one inode), and the inodes that lost their last name while
// still open (`orphans`). One connection per mount, its statements prepared
// once, one transaction at a time under the mount's lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/task.h"

// The schema starts at version 3, so the next migrate adds the orphans table and brings it to 4.
// While db_inode is still 0 it does not match the database file's inode, and fake_db_init runs
// rebuild.
const char* const metafs_schema =
    "create table meta (id integer unique default 0, db_inode integer); insert into meta (db_inode) values (0); "
    "create table stats (inode integer primary key, stat blob); "
    "create table paths (path blob primary key, inode integer references stats(inode)); "
    "create index inode_to_path on paths (inode, path); pragma user_version=3;";

// Indexed by the DB_ enum in meta.h, so both lists must keep the same order. The rename selects a
// folder's contents by a key range, not by a pattern, so the primary key index can serve it and
// special characters in names need no escaping.
static const char* const statement_sql[DB_STATEMENTS] = {
    "begin deferred",
    "begin immediate",
    "commit",
    "rollback",
    "select inode from paths where path = ?",
    "select inode, stat from stats natural join paths where path = ?",
    "insert into stats (stat) values (?)",
    "insert or replace into paths values (?, last_insert_rowid())",
    "select stat from stats where inode = ?",
    "update stats set stat = ? where inode = ?",
    "insert or replace into paths (path, inode) values (?, ?)",
    "delete from paths where path = ?",
    "update or replace paths set path = change_prefix(path, ?, ?) where (path >= ? and path < ?) or path = ?",
    "select path from paths where inode = ?",
    "delete from stats where inode = ? and not exists (select 1 from paths where inode = stats.inode)",
    "insert or ignore into orphans (inode) values (?)",
    "delete from orphans where inode = ?",
};

// SQL function behind path_rename: swaps the first old_len bytes of a path for a new prefix. With
// path "/a/b/c", old_len 4 and prefix "/x" the result has 2 + 6 - 4 = 4 bytes, "/x/c".
static void change_prefix(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 3) {
        sqlite3_result_error(ctx, "argc == 3", -1);
        return;
    }
    const char* path = (const char*)sqlite3_value_blob(argv[0]);
    int path_len = sqlite3_value_bytes(argv[0]);
    int old_len = sqlite3_value_int(argv[1]);
    const char* prefix = (const char*)sqlite3_value_blob(argv[2]);
    int prefix_len = sqlite3_value_bytes(argv[2]);
    // A length outside the path counts as the whole path, so the tail copied below never has a
    // negative size.
    if (old_len < 0 || old_len > path_len) old_len = path_len;
    int n = prefix_len + path_len - old_len;
    // sqlite3_malloc returns null for a size of 0, which would be taken for lack of memory, so at
    // least one byte is requested.
    char* out = (char*)sqlite3_malloc(n > 0 ? n : 1);
    if (!out) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    if (prefix_len) memcpy(out, prefix, (size_t)prefix_len);
    if (path_len - old_len) memcpy(out + prefix_len, path + old_len, (size_t)(path_len - old_len));
    // The result has to be a blob: SQLite never treats text and a blob as equal, so a text key
    // would not be found by later lookups. SQLite takes over the buffer and releases it with
    // sqlite3_free.
    sqlite3_result_blob(ctx, out, n, sqlite3_free);
}

void metafs_register_functions(sqlite3* db) {
    // Must run on a connection before the rename statement is prepared, since preparing SQL with
    // an unknown function fails.
    sqlite3_create_function(db, "change_prefix", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, change_prefix, nullptr,
                            nullptr);
}

// ---- stepping with retry ----

static constexpr int kRetries = 50;

// Only marks and logs the failure. The caller carries on with its remaining statements, and
// db_commit turns the mark into a rollback and -EIO.
static void unrecoverable(metafs_db* db, const char* what) {
    db->broken = true;
    ziv_printk("sqlite error: %d %#x %s (%s)\n", sqlite3_errcode(db->db), sqlite3_extended_errcode(db->db),
               sqlite3_errmsg(db->db), what);
}

// True means a row is ready and the statement is still in progress: read its columns, then call
// db_reset. False means either no more rows or an error, and only db->broken tells the two apart.
static bool db_exec(metafs_db* db, sqlite3_stmt* stmt) {
    for (int attempt = 0; attempt < kRetries; attempt++) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE || rc == SQLITE_OK) return false;
        int code = sqlite3_errcode(db->db);
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED) {
            unrecoverable(db, sqlite3_sql(stmt));
            return false;
        }
        // A statement that met a busy database is reset before it is stepped again. The reset
        // keeps the bound parameters, so the retry runs with the same values.
        sqlite3_reset(stmt);
        usleep(20000);
    }
    // Still busy: the operation fails (EIO at its commit) rather than
    // carrying on as if the statement had run.
    db->broken = true;
    ziv_printk("metafs: database still busy after %d attempts (%s)\n", kRetries, sqlite3_sql(stmt));
    return false;
}

// Ends a statement so it can be bound and run again, which also invalidates column pointers taken
// from it.
static void db_reset(metafs_db*, sqlite3_stmt* stmt) {
    for (int attempt = 0; attempt < kRetries; attempt++) {
        // sqlite3_reset hands back the error of the last step rather than one of its own, so a
        // failure code here does not mean that the reset failed.
        int rc = sqlite3_reset(stmt);
        if (rc == SQLITE_OK) return;
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return;  // the step already reported it
        usleep(20000);
    }
    ziv_printk("WARNING: db_reset_retry exhausted %d attempts\n", kRetries);
}

static void db_exec_reset(metafs_db* db, sqlite3_stmt* stmt) {
    db_exec(db, stmt);
    db_reset(db, stmt);
}

// Binds the bytes without the terminating NUL, as a blob to match the stored keys.
// SQLITE_TRANSIENT makes SQLite copy them, so the caller's string may go away before the statement
// runs.
static void bind_path(sqlite3_stmt* stmt, int n, const char* path) {
    sqlite3_bind_blob(stmt, n, path, (int)strlen(path), SQLITE_TRANSIENT);
}

// Takes the mount's lock and keeps it until db_commit or db_rollback, so each begin needs exactly
// one of them. The mutex is not recursive: a second begin on the same thread would hang.
void db_begin_read(metafs_db* db) {
    db->lock->lock();
    // Cleared before the begin statement, so that a begin which fails leaves its own mark for
    // db_commit to find.
    db->broken = false;
    db_exec_reset(db, db->stmt[DB_BEGIN_READ]);
}

// The immediate form takes SQLite's write lock at once. Contention with another connection
// therefore shows up here, before any record has been changed, and not at the first write.
void db_begin_write(metafs_db* db) {
    db->lock->lock();
    db->broken = false;
    db_exec_reset(db, db->stmt[DB_BEGIN_WRITE]);
}

int db_commit(metafs_db* db) {
    if (db->broken) {
        // db_rollback releases the lock, so this branch must return without reaching the unlock
        // below.
        db_rollback(db);
        return -EIO;
    }
    db_exec_reset(db, db->stmt[DB_COMMIT]);
    // Copied while the lock is held, because the flag is cleared below and the next transaction
    // may change it as soon as the lock is released.
    bool failed = db->broken;
    // Autocommit 0 means the failed commit left the transaction open. It has to be closed here, or
    // the next begin would fail for being nested.
    if (failed && sqlite3_get_autocommit(db->db) == 0) {
        sqlite3_step(db->stmt[DB_ROLLBACK]);
        sqlite3_reset(db->stmt[DB_ROLLBACK]);
    }
    db->broken = false;
    db->lock->unlock();
    return failed ? -EIO : 0;
}

void db_rollback(metafs_db* db) {
    // Some errors make SQLite roll back by itself, and a begin may have failed outright.
    // Autocommit is then on, and a rollback statement would only raise another error.
    if (sqlite3_get_autocommit(db->db) == 0) db_exec_reset(db, db->stmt[DB_ROLLBACK]);
    db->broken = false;
    db->lock->unlock();
}

// ---- record operations (inside a transaction the caller opened) ----

uint64_t path_get_inode(metafs_db* db, const char* path) {
    sqlite3_stmt* s = db->stmt[DB_PATH_GET_INODE];
    bind_path(s, 1, path);
    // 0 stands for a path without a row. A failed lookup gives 0 too, but also sets broken. The
    // column is read before the reset below discards it.
    uint64_t inode = db_exec(db, s) ? (uint64_t)sqlite3_column_int64(s, 0) : 0;
    db_reset(db, s);
    return inode;
}

static bool read_blob(sqlite3_stmt* s, int col, fake_stat* out) {
    const void* blob = sqlite3_column_blob(s, col);
    // A blob of another size is rejected without touching *out, so a damaged record is never
    // copied in part.
    if (!blob || sqlite3_column_bytes(s, col) != (int)sizeof(fake_stat)) return false;
    memcpy(out, blob, sizeof(*out));
    return true;
}

// Either output pointer may be null. Without a row neither output is written; with a row whose
// blob has the wrong size, the inode is still set and the stat is zeroed, but the result is false.
bool path_read_stat(metafs_db* db, const char* path, fake_stat* stat, uint64_t* inode) {
    sqlite3_stmt* s = db->stmt[DB_PATH_READ_STAT];
    bind_path(s, 1, path);
    bool found = db_exec(db, s);
    if (found) {
        if (inode) *inode = (uint64_t)sqlite3_column_int64(s, 0);
        fake_stat st{};
        if (!read_blob(s, 1, &st)) found = false;
        if (stat) *stat = st;
    }
    db_reset(db, s);
    return found;
}

// Makes a new inode with its first name, inside a write transaction. The two inserts must follow
// each other directly, because the second picks up the inode through last_insert_rowid(). An
// existing row for the path is replaced.
uint64_t path_create(metafs_db* db, const char* path, const fake_stat* stat) {
    sqlite3_stmt* s = db->stmt[DB_STATS_INSERT];
    sqlite3_bind_blob(s, 1, stat, sizeof(*stat), SQLITE_TRANSIENT);
    db_exec_reset(db, s);
    // Read before the second insert: paths has rowids of its own, so afterwards this call would
    // return the number of the paths row and not the inode.
    uint64_t inode = (uint64_t)sqlite3_last_insert_rowid(db->db);
    s = db->stmt[DB_PATHS_INSERT_LAST];
    bind_path(s, 1, path);
    db_exec_reset(db, s);
    return inode;
}

bool inode_read_stat_if_exist(metafs_db* db, uint64_t inode, fake_stat* stat) {
    sqlite3_stmt* s = db->stmt[DB_INODE_READ_STAT];
    sqlite3_bind_int64(s, 1, (sqlite3_int64)inode);
    bool found = db_exec(db, s) && read_blob(s, 0, stat);
    db_reset(db, s);
    return found;
}

// An inode without a record is left without one: the update then matches no row, which SQLite does
// not report as an error.
void inode_write_stat(metafs_db* db, uint64_t inode, const fake_stat* stat) {
    sqlite3_stmt* s = db->stmt[DB_INODE_WRITE_STAT];
    sqlite3_bind_blob(s, 1, stat, sizeof(*stat), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, (sqlite3_int64)inode);
    db_exec_reset(db, s);
}

void path_link(metafs_db* db, const char* src, const char* dst) {
    uint64_t inode = path_get_inode(db, src);
    if (inode == 0) {
        // A missing source fails the whole transaction, so the caller learns of it as -EIO from
        // db_commit and not from this call.
        db->broken = true;
        ziv_printk("metafs link(%s, %s): nonexistent src path\n", src, dst);
        return;
    }
    sqlite3_stmt* s = db->stmt[DB_PATH_LINK];
    bind_path(s, 1, dst);
    sqlite3_bind_int64(s, 2, (sqlite3_int64)inode);
    db_exec_reset(db, s);
}

uint64_t path_unlink(metafs_db* db, const char* path) {
    // Looked up first, since the inode can no longer be found by this path once the row is
    // deleted.
    uint64_t inode = path_get_inode(db, path);
    if (inode == 0) return 0;
    sqlite3_stmt* s = db->stmt[DB_PATH_UNLINK];
    bind_path(s, 1, path);
    db_exec_reset(db, s);
    // Noted even when other hard links remain. That does no harm, because the statements that
    // delete stat records check first that no path refers to the inode.
    inode_note_orphan(db, inode);
    return inode;
}

// Moves a name and everything below it in one update, replacing rows already at the new paths.
// Renaming "/a" to "/c" turns "/a" into "/c" and "/a/b" into "/c/b".
void path_rename(metafs_db* db, const char* src, const char* dst) {
    sqlite3_stmt* s = db->stmt[DB_PATH_RENAME];
    // '0' is the byte right after '/', so the range from "/a/" up to but not including "/a0" holds
    // exactly the keys that begin with "/a/". Neighbours such as "/a-b" and "/ab" fall outside it.
    std::string below = std::string(src) + "/", after = std::string(src) + "0";
    // The byte length of the old prefix, as change_prefix expects; the number of characters would
    // be wrong for names outside ASCII.
    sqlite3_bind_int64(s, 1, (sqlite3_int64)strlen(src));
    bind_path(s, 2, dst);
    sqlite3_bind_blob(s, 3, below.data(), (int)below.size(), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 4, after.data(), (int)after.size(), SQLITE_TRANSIENT);
    bind_path(s, 5, src);
    db_exec_reset(db, s);
}

// The note is stored in the database, so it outlasts the process: if the record is not cleaned up
// in this run, the next fake_db_init does it. Noting an inode twice has no further effect.
void inode_note_orphan(metafs_db* db, uint64_t inode) {
    sqlite3_stmt* s = db->stmt[DB_INODE_NOTE_ORPHAN];
    sqlite3_bind_int64(s, 1, (sqlite3_int64)inode);
    db_exec_reset(db, s);
}

void inode_clear_orphan(metafs_db* db, uint64_t inode) {
    sqlite3_stmt* s = db->stmt[DB_INODE_CLEAR_ORPHAN];
    sqlite3_bind_int64(s, 1, (sqlite3_int64)inode);
    db_exec_reset(db, s);
}

// Deletes the stat record only if no path refers to the inode, so calling it for a file that still
// has a name changes nothing. The orphans row is separate and goes through inode_clear_orphan.
void inode_try_cleanup(metafs_db* db, uint64_t inode) {
    sqlite3_stmt* s = db->stmt[DB_TRY_CLEANUP_INODE];
    sqlite3_bind_int64(s, 1, (sqlite3_int64)inode);
    db_exec_reset(db, s);
}

// fn runs while the shared statement is between rows and the lock is held. It must not call
// inode_paths on the same database, which would rebind and reset that statement, nor begin a
// transaction.
void inode_paths(metafs_db* db, uint64_t inode, const std::function<bool(const char*)>& fn) {
    sqlite3_stmt* s = db->stmt[DB_PATH_FROM_INODE];
    sqlite3_bind_int64(s, 1, (sqlite3_int64)inode);
    while (db_exec(db, s)) {
        // Copied because the column bytes carry no terminating NUL and stay valid only until the
        // next step.
        std::string p((const char*)sqlite3_column_blob(s, 0), (size_t)sqlite3_column_bytes(s, 0));
        if (!fn(p.c_str())) break;
    }
    // Needed after an early stop as well, since the statement would otherwise stay open and could
    // not be bound again.
    db_reset(db, s);
}

// ---- opening ----

namespace {

// A failure while opening, migrating or rebuilding leaves the mount unmade.
struct open_failed {};

// Returns 0 or an SQLite code, and leaves *out null on failure. It reports through its result and
// not through db->broken, because the metafs_db is not yet set up while opening.
int prepare_checked(sqlite3* db, const char* sql, sqlite3_stmt** out) {
    for (int attempt = 0; attempt < kRetries; attempt++) {
        int rc = sqlite3_prepare_v2(db, sql, -1, out, nullptr);
        if (rc == SQLITE_OK) return 0;
        sqlite3_finalize(*out);
        *out = nullptr;
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            ziv_printk("metafs db init error: prepare sql=%s — code=%d ext=%#x msg=%s\n", sql, rc, sqlite3_extended_errcode(db),
                       sqlite3_errmsg(db));
            return rc;
        }
        usleep(20000);
    }
    ziv_printk("metafs db init: prepare exhausted %d retries: %s\n", kRetries, sql);
    return SQLITE_BUSY;
}

// Returns SQLITE_ROW, SQLITE_DONE or an error code. The statement stays the caller's to finalize
// in each case.
int step_checked(sqlite3* db, sqlite3_stmt* stmt, const char* sql) {
    for (int attempt = 0; attempt < kRetries; attempt++) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            ziv_printk("metafs db init error: step sql=%s — code=%d ext=%#x msg=%s\n", sql, rc, sqlite3_extended_errcode(db),
                       sqlite3_errmsg(db));
            return rc;
        }
        sqlite3_reset(stmt);
        usleep(20000);
    }
    ziv_printk("metafs db init: step exhausted %d retries: %s\n", kRetries, sql);
    return SQLITE_BUSY;
}

int exec_oneshot(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (int rc = prepare_checked(db, sql, &s)) return rc;
    int rc = step_checked(db, s, sql);
    sqlite3_finalize(s);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : rc;
}

// Runs a whole list of statements separated by semicolons. On failure it throws without rolling
// back, which is left to the caller or to closing the connection.
void exec_or_fail(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        ziv_printk("sqlite error while rebuilding: %s\n", sqlite3_errmsg(db));
        throw open_failed{};
    }
}

// Entry v takes a database from version v to v + 1. Entry 1 drops names without a record and adds
// a trigger that deletes a record with its last name; entry 2 removes that trigger, so a record
// can outlive its names, and entry 3 adds the table that tracks such records.
const char* const migrations[4] = {
    "create index inode_to_path on paths (inode, path);",
    ("create table paths_new (path blob primary key, inode integer references stats(inode));"
    "insert into paths_new select * from paths where exists (select 1 from stats where inode = paths.inode);"
    "drop table paths; alter table paths_new rename to paths;"
    "create index inode_to_path on paths (inode, path);"
    "delete from stats where not exists (select 1 from paths where inode = stats.inode);"
    "create trigger delete_path after delete on paths when not exists (select 1 from paths where inode = old.inode) "
    "begin delete from stats where not exists (select 1 from paths where inode = old.inode) and inode = old.inode; end;"),
    "drop trigger delete_path",
    ("create table orphans (inode integer primary key);"
     "delete from stats where not exists (select 1 from paths where inode = stats.inode);"),
};

void migrate(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(db, "pragma user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    // A database at the current version is left as it is (no write).
    if (version >= 4) return;
    // The steps and the new version number are committed together, so an interrupted migration
    // starts again from the old version. If a step throws, fail() in fake_db_init closes the
    // connection, which rolls the transaction back.
    exec_or_fail(db, "begin");
    int next = version;
    if (version <= 3) {
        // A version 3 database runs only entry 3; one at version 0 runs all four in order. A
        // negative version is treated as 0 to keep the index in range.
        for (int v = version < 0 ? 0 : version; v <= 3; v++) exec_or_fail(db, migrations[v]);
        next = 4;
    }
    exec_or_fail(db, ("pragma user_version = " + std::to_string(next)).c_str());
    exec_or_fail(db, "commit");
}

// Owns a statement for one scope, so that it is finalized when an exception leaves the scope too.
struct prepared {
    sqlite3_stmt* s = nullptr;
    prepared(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            ziv_printk("sqlite error while rebuilding: %s\n", sqlite3_errmsg(db));
            throw open_failed{};
        }
    }
    ~prepared() { sqlite3_finalize(s); }
    void step_done(sqlite3* db) {
        int rc = sqlite3_step(s);
        // Reset before the check, so the statement is ready for new values whatever the outcome;
        // rc keeps the result of the step.
        sqlite3_reset(s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            ziv_printk("sqlite error while rebuilding: %s\n", sqlite3_errmsg(db));
            throw open_failed{};
        }
    }
};

// The root was copied or moved: inode numbers are the host's again, and
// names that the copy turned into separate files become hard links again.
void rebuild(sqlite3* db, int root_fd) {
    exec_or_fail(db, "begin");
    try {
        // The old rows are set aside so that paths and stats can be filled again under new
        // numbers. paths is emptied before stats because its inode column refers to stats and
        // foreign keys are enforced.
        exec_or_fail(db,
                     "create table paths_old (path blob primary key, inode integer);"
                     "create table stats_old (inode integer primary key, stat blob);"
                     "insert into paths_old select * from paths; insert into stats_old select * from stats;"
                     "delete from paths; delete from stats;");
        prepared rows(db, "select path, inode from paths_old");
        prepared old_stat(db, "select stat from stats_old where inode = ?");
        prepared put_path(db, "insert into paths (path, inode) values (?, ?)");
        prepared put_stat(db, "replace into stats (inode, stat) values (?, ?)");
        std::unordered_map<uint64_t, std::pair<std::string, uint64_t>> first;  // old inode → first path, new inode
        int rc;
        while ((rc = sqlite3_step(rows.s)) == SQLITE_ROW) {
            std::string key((const char*)sqlite3_column_blob(rows.s, 0), (size_t)sqlite3_column_bytes(rows.s, 0));
            uint64_t old = (uint64_t)sqlite3_column_int64(rows.s, 1);
            // The leading slash is removed because fstatat ignores root_fd for an absolute path:
            // "/usr/bin" becomes "usr/bin", and the root's empty key becomes ".".
            std::string rel = key.empty() ? "." : key.substr(key[0] == '/' ? 1 : 0);
            struct stat st;
            // A name whose file is not found in the data folder gets no row in the new tables.
            if (fstatat(root_fd, rel.c_str(), &st, 0) < 0) continue;
            uint64_t inode = st.st_ino;
            auto it = first.find(old);
            // A second name of an old inode is made a link to the first again. If "/a" and "/b"
            // shared inode 7 and the copy gave them 101 and 102, "/b" is removed and linked to
            // "/a", and both rows get 101.
            if (it != first.end()) {
                const std::string& to = it->second.first;
                std::string from = to.empty() ? "." : to.substr(to[0] == '/' ? 1 : 0);
                if (unlinkat(root_fd, rel.c_str(), 0) == 0) linkat(root_fd, from.c_str(), root_fd, rel.c_str(), 0);
                inode = it->second.second;
            } else {
                first[old] = {key, inode};
            }
            sqlite3_bind_int64(old_stat.s, 1, (sqlite3_int64)old);
            // Without a record the name is left out, since a paths row must refer to an existing
            // stats row.
            if (sqlite3_step(old_stat.s) != SQLITE_ROW) {
                sqlite3_reset(old_stat.s);
                continue;
            }
            sqlite3_bind_int64(put_stat.s, 1, (sqlite3_int64)inode);
            sqlite3_bind_blob(put_stat.s, 2, sqlite3_column_blob(old_stat.s, 0), sqlite3_column_bytes(old_stat.s, 0),
                              SQLITE_TRANSIENT);
            // Only now may the old statement be reset: the bind above has copied the blob, which
            // the reset invalidates.
            sqlite3_reset(old_stat.s);
            // The record goes in before the name that refers to it, as the foreign key requires. A
            // further name of the same inode just writes the same record again.
            put_stat.step_done(db);
            sqlite3_bind_blob(put_path.s, 1, key.data(), (int)key.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(put_path.s, 2, (sqlite3_int64)inode);
            put_path.step_done(db);
        }
        // The loop also ends on a read error. Without this check a partial scan would be committed
        // and the remaining names lost.
        if (rc != SQLITE_DONE) {
            ziv_printk("sqlite error while rebuilding: %s\n", sqlite3_errmsg(db));
            throw open_failed{};
        }
    } catch (const open_failed&) {
        // The prepared statements live inside the try block, so they are already finalized when
        // the rollback runs.
        sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
        throw;
    }
    exec_or_fail(db, "drop table paths_old; drop table stats_old; commit");
}

// Roots made by earlier builds keyed their records by host inode, in a
// table `meta` (ino, mode, uid, gid, rdev), and kept guest links as host
// links. They become the current schema: one record per name found in the
// data folder (names of one host file share one inode), links turned into
// files holding their targets.
struct old_row {
    uint32_t mode, uid, gid, rdev;
};

// Walks one folder and calls itself for the folders in it. dir is the data folder's descriptor at
// every depth, and key is the guest path of the folder at hand, empty at the top. made maps host
// inodes to the new inodes across the whole walk.
void convert_names(sqlite3* db, int dir, const std::string& key, const std::unordered_map<uint64_t, old_row>& rows,
                   std::unordered_map<uint64_t, int64_t>& made, prepared& put_stat, prepared& put_path) {
    // The top level works on a duplicate because closedir closes the descriptor it was given, and
    // dir is still needed for the rest of the walk.
    int fd = key.empty() ? fcntl(dir, F_DUPFD_CLOEXEC, 0) : openat(dir, key.c_str() + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    // The names are collected and the folder closed first. The temporary files and renames below
    // then cannot disturb the listing, and deep trees do not hold a descriptor open per level.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::string child = key + "/" + name;
        const char* rel = child.c_str() + 1;
        struct stat st;
        if (fstatat(dir, rel, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
        // Taken before a link is replaced by a file, which has another inode. The old rows are
        // keyed by the link's own number.
        uint64_t host = st.st_ino;
        auto row = rows.find(host);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(dir, rel, target, sizeof(target));
            // The target is written to a temporary file that is then renamed over the link, so the
            // name holds either the old link or the complete file. On failure the link stays and
            // the name gets no row.
            std::string temp = child + ".link-converting";
            int out = n < 0 ? -1 : openat(dir, temp.c_str() + 1, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (out < 0) continue;
            bool written = write(out, target, (size_t)n) == n;
            close(out);
            if (!written || renameat(dir, temp.c_str() + 1, dir, rel) < 0) {
                unlinkat(dir, temp.c_str() + 1, 0);
                continue;
            }
            fstatat(dir, rel, &st, AT_SYMLINK_NOFOLLOW);
        }
        // A host inode met before gives its new inode to this name too, which is how host hard
        // links become guest hard links.
        auto known = made.find(host);
        int64_t inode;
        if (known != made.end()) {
            inode = known->second;
        } else {
            // The old record supplies mode, owner and device number if there is one. Otherwise the
            // host type decides: a folder gets 0755 and a regular file 0644, both owned by 0:0.
            fake_stat rec{};
            if (row != rows.end())
                rec = {row->second.mode, row->second.uid, row->second.gid, row->second.rdev};
            else
                rec = {S_ISDIR(st.st_mode) ? (guest::S_IFDIR_ | 0755) : S_ISLNK(st.st_mode) ? (guest::S_IFLNK_ | 0777)
                       : S_ISFIFO(st.st_mode)                           ? (guest::S_IFIFO_ | 0644)
                                                                        : (guest::S_IFREG_ | 0644),
                       0, 0, 0};
            sqlite3_bind_blob(put_stat.s, 1, &rec, sizeof(rec), SQLITE_TRANSIENT);
            put_stat.step_done(db);
            // Has to be read before the paths insert, which changes the last rowid.
            inode = sqlite3_last_insert_rowid(db);
            made[host] = inode;
        }
        sqlite3_bind_blob(put_path.s, 1, child.data(), (int)child.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(put_path.s, 2, inode);
        put_path.step_done(db);
        if (S_ISDIR(st.st_mode)) convert_names(db, dir, child, rows, made, put_stat, put_path);
    }
}

void convert_inode_keyed(sqlite3* db, int root_fd) {
    sqlite3_stmt* probe = nullptr;
    // Tells the layouts apart by the column ino, which the current meta table does not have. A
    // database without a meta table gives a count of 0 and is left alone.
    bool old = sqlite3_prepare_v2(db, "select count(*) from pragma_table_info('meta') where name = 'ino'", -1, &probe, nullptr) ==
                   SQLITE_OK &&
               sqlite3_step(probe) == SQLITE_ROW && sqlite3_column_int(probe, 0) > 0;
    sqlite3_finalize(probe);
    if (!old) return;
    ziv_printk("metafs: converting a database keyed by host inode\n");
    exec_or_fail(db, "begin");
    try {
        std::unordered_map<uint64_t, old_row> rows;
        {
            // The old rows are read into memory in a scope of their own, so this statement is
            // finalized before the table it reads is dropped.
            prepared q(db, "select ino, mode, uid, gid, rdev from meta");
            while (sqlite3_step(q.s) == SQLITE_ROW)
                rows[(uint64_t)sqlite3_column_int64(q.s, 0)] = {(uint32_t)sqlite3_column_int64(q.s, 1), (uint32_t)sqlite3_column_int64(q.s, 2),
                                                                (uint32_t)sqlite3_column_int64(q.s, 3), (uint32_t)sqlite3_column_int64(q.s, 4)};
        }
        // The current schema has its own table called meta with other columns, so the old one must
        // go first.
        exec_or_fail(db, "drop table meta;");
        exec_or_fail(db, metafs_schema);
        prepared put_stat(db, "insert into stats (stat) values (?)");
        prepared put_path(db, "insert or replace into paths values (?, ?)");
        struct stat st;
        fake_stat root{guest::S_IFDIR_ | 0755, 0, 0, 0};
        if (fstat(root_fd, &st) == 0) {
            auto r = rows.find(st.st_ino);
            if (r != rows.end()) root = {r->second.mode, r->second.uid, r->second.gid, 0};
        }
        // convert_names records only what lies below the folder it is given, so the root's own
        // record and its empty key are written here.
        sqlite3_bind_blob(put_stat.s, 1, &root, sizeof(root), SQLITE_TRANSIENT);
        put_stat.step_done(db);
        sqlite3_bind_blob(put_path.s, 1, "", 0, SQLITE_STATIC);
        sqlite3_bind_int64(put_path.s, 2, sqlite3_last_insert_rowid(db));
        put_path.step_done(db);
        std::unordered_map<uint64_t, int64_t> made;
        convert_names(db, root_fd, "", rows, made, put_stat, put_path);
    } catch (const open_failed&) {
        sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
        throw;
    }
    // The new meta row has db_inode 0, so fake_db_init next migrates this database from version 3
    // to 4 and then runs rebuild, which replaces the numbers given here with host inodes.
    exec_or_fail(db, "commit");
}

}  // namespace

// Opens and repairs the database in a fixed order: convert the old layout, migrate, rebuild if the
// file has moved, drop orphans, then prepare the statements. Returns 0, -EINVAL if the file cannot
// be opened, or -EIO after any later failure.
int fake_db_init(metafs_db* d, const char* db_path, int root_fd) {
    sqlite3* db = nullptr;
    // Without the create flag a missing database is an error and no empty one is made. NOMUTEX
    // turns off SQLite's own locking of the connection, so threads sharing it must hold the
    // mount's lock.
    if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        ziv_printk("error opening database: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        // SQLite usually returns a handle even when opening fails, and it has to be closed as
        // well; closing null does nothing.
        sqlite3_close(db);
        return -EINVAL;
    }
    auto fail = [&]() {
        ziv_printk("metafs db init: FAILED for %s — mount aborted (app kept alive)\n", db_path);
        // Statements prepared so far are finalized first, because sqlite3_close refuses to close a
        // connection that still has some.
        for (auto*& s : d->stmt) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        sqlite3_close(db);
        d->db = nullptr;
        return -EIO;
    };
    sqlite3_busy_timeout(db, 5000);
    metafs_register_functions(db);
    for (const char* sql : {"pragma journal_mode=wal", "pragma foreign_keys=true"})
        if (exec_oneshot(db, sql) != 0) return fail();
    // These affect speed and not the layout of the data, so a failure is only logged. The map is
    // 256 MiB, and the negative cache size counts KiB, giving 64 MiB.
    for (const char* sql : {"pragma mmap_size=268435456", "pragma cache_size=-65536", "pragma synchronous=NORMAL",
                            "pragma temp_store=MEMORY"})
        if (exec_oneshot(db, sql) != 0) ziv_printk("metafs db init: tuning pragma failed (continuing): %s\n", sql);
    try {
        // Comes before migrate, whose steps expect the paths and stats tables that the conversion
        // creates.
        convert_inode_keyed(db, root_fd);
        migrate(db);
        struct stat st;
        if (stat(db_path, &st) < 0) {
            ziv_printk("stat database: %s\n", strerror(errno));
            return fail();
        }
        sqlite3_stmt* q = nullptr;
        if (prepare_checked(db, "select db_inode from meta", &q) != 0) return fail();
        const bool row = sqlite3_step(q) == SQLITE_ROW;
        // A copied database file has a new inode, so a stored number that differs from the file's
        // own shows that the files in the data folder may have new numbers too.
        const bool moved = row && (uint64_t)sqlite3_column_int64(q, 0) != (uint64_t)st.st_ino;
        sqlite3_finalize(q);
        // Runs before the new number is stored. If the process stops in between, the next open
        // still sees the mismatch and rebuilds again.
        if (moved) rebuild(db, root_fd);
        // Written only when it changes: a mount of an unchanged root writes nothing.
        if (!row || moved) {
            if (prepare_checked(db, "update meta set db_inode = ?", &q) != 0) return fail();
            sqlite3_bind_int64(q, 1, (sqlite3_int64)st.st_ino);
            int rc = step_checked(db, q, "update meta set db_inode = ?");
            sqlite3_finalize(q);
            if (rc != SQLITE_DONE) return fail();
        }
    } catch (const open_failed&) {
        return fail();
    }
    // Orphans left by the last run (files unlinked while open) go now; with
    // none the database is not written.
    sqlite3_stmt* any = nullptr;
    if (prepare_checked(db, "select exists (select 1 from orphans)", &any) != 0) return fail();
    const bool orphans = sqlite3_step(any) == SQLITE_ROW && sqlite3_column_int(any, 0) != 0;
    sqlite3_finalize(any);
    // Records go before the list that names them, so a stop between the two statements leaves the
    // list for the next open to finish.
    if (orphans && (exec_oneshot(db,
                                 "delete from stats where inode in (select inode from orphans) and not exists (select 1 from paths where "
                                 "inode = stats.inode)") != 0 ||
                    exec_oneshot(db, "delete from orphans") != 0))
        return fail();
    // Prepared last, since these statements name tables such as orphans that exist only after the
    // migration.
    for (int i = 0; i < DB_STATEMENTS; i++)
        if (prepare_checked(db, statement_sql[i], &d->stmt[i]) != 0) return fail();
    // Set only once everything has succeeded: fake_db_deinit takes a null db to mean there is
    // nothing to close.
    d->db = db;
    d->lock = new std::mutex;
    return 0;
}

// Call it when no transaction is open and no thread is using the database, since it deletes the
// lock as well. A second call finds db null and returns 0; otherwise the result is SQLite's close
// code.
int fake_db_deinit(metafs_db* d) {
    if (!d->db) return 0;
    for (auto*& s : d->stmt) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    int rc = sqlite3_close(d->db);
    d->db = nullptr;
    delete d->lock;
    d->lock = nullptr;
    return rc;
}
