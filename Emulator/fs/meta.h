// metafs: a root folder R whose R/data holds the guest files as host files
// and whose R/fsmeta.db (SQLite) holds what the host cannot keep for the
// guest: file types of special files, permission bits, owners, device
// numbers, hard-link identity and inode numbers. Also the root archive
// import and export, bind mounts of host folders into the root, the
// path-translation hooks and the change feed.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Emulator/fs/fs.h"

struct fs_ops;
struct mount;

// Mounted by the host only (it is not among the types a guest may name).
// The mount's source is R/data.
extern const struct fs_ops metafs;

// ---- the metadata database (meta_db.cpp) ----

// fake_stat (fs.h): the 16-byte record of one guest inode, stored as a
// blob in host order.

enum {
    DB_BEGIN_READ,
    DB_BEGIN_WRITE,
    DB_COMMIT,
    DB_ROLLBACK,
    DB_PATH_GET_INODE,
    DB_PATH_READ_STAT,
    DB_STATS_INSERT,
    DB_PATHS_INSERT_LAST,
    DB_INODE_READ_STAT,
    DB_INODE_WRITE_STAT,
    DB_PATH_LINK,
    DB_PATH_UNLINK,
    DB_PATH_RENAME,
    DB_PATH_FROM_INODE,
    DB_TRY_CLEANUP_INODE,
    DB_INODE_NOTE_ORPHAN,
    DB_INODE_CLEAR_ORPHAN,
    DB_STATEMENTS
};

struct metafs_db {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt[DB_STATEMENTS] = {};
    std::mutex* lock = nullptr;
    // Set when the transaction in progress met an error it cannot recover
    // from: its commit rolls back and the operation fails with EIO.
    bool broken = false;
};

int fake_db_init(metafs_db* db, const char* db_path, int root_fd);
int fake_db_deinit(metafs_db* db);

void db_begin_read(metafs_db* db);
void db_begin_write(metafs_db* db);
// 0, or -EIO after rolling back a transaction that failed.
int db_commit(metafs_db* db);
void db_rollback(metafs_db* db);

uint64_t path_get_inode(metafs_db* db, const char* path);
bool path_read_stat(metafs_db* db, const char* path, fake_stat* stat, uint64_t* inode);
uint64_t path_create(metafs_db* db, const char* path, const fake_stat* stat);
bool inode_read_stat_if_exist(metafs_db* db, uint64_t inode, fake_stat* stat);
void inode_write_stat(metafs_db* db, uint64_t inode, const fake_stat* stat);
void path_link(metafs_db* db, const char* src, const char* dst);
uint64_t path_unlink(metafs_db* db, const char* path);
void path_rename(metafs_db* db, const char* src, const char* dst);
void inode_note_orphan(metafs_db* db, uint64_t inode);
void inode_clear_orphan(metafs_db* db, uint64_t inode);
void inode_try_cleanup(metafs_db* db, uint64_t inode);
// Calls fn with every path of an inode until it returns false.
void inode_paths(metafs_db* db, uint64_t inode, const std::function<bool(const char*)>& fn);

// The schema of a new database (run by the import inside its transaction).
extern const char* const metafs_schema;
// Registers change_prefix(path, old_len, new_prefix) on a connection.
void metafs_register_functions(sqlite3* db);

// ---- import and export (rootfs.cpp) ----

struct rootfs_error {
    int32_t step;
    int32_t type;  // 0 archive library, 1 SQLite, 2 host call, 3 cancelled
    int32_t code;
    char* message;  // malloc'd; the caller frees it
};
enum { ROOTFS_ARCHIVE = 0, ROOTFS_SQLITE = 1, ROOTFS_HOST = 2, ROOTFS_CANCELLED = 3 };

// Called with the path at hand and the fraction done; setting *cancel to 1
// stops the operation.
typedef void (*rootfs_progress)(void* context, const char* path, uint8_t* cancel, double fraction);

// Unpacks a gzip-compressed tar archive into a new root folder (which must
// not exist): contents into root/data, metadata into root/fsmeta.db.
bool metafs_import(const char* archive, const char* root, rootfs_error* err, void* context, rootfs_progress progress);
// Writes a root as a gzip-compressed pax archive with modes, owners, device
// numbers and hard links from its database.
bool metafs_export(const char* root, const char* archive, rootfs_error* err, void* context, rootfs_progress progress);
// Unpacks an archive on top of an existing root that is not mounted (a
// tool set added to a root before boot); the same steps as the import.
bool metafs_import_into(const char* root, const char* archive, rootfs_error* err);
// The same two with a message instead of the record (0 or -EIO): the
// import also takes a root folder that exists already, with an empty data
// folder in it, as long as it has no database yet.
int metafs_import_root(const char* root, const char* archive, char* err, size_t err_size);
int metafs_export_root(const char* root, const char* archive, char* err, size_t err_size);
// The root import with the record of its failure (its step, kind and code)
// for the caller to put into words.
bool metafs_import_root_error(const char* root, const char* archive, rootfs_error* err);
// An archive name as a database key: "./usr//bin/." becomes "/usr/bin",
// "." the empty string; false for a name with a ".." component.
bool path_normalize(const char* source, char* destination);

// ---- bind mounts, path hooks and the change feed (bind.cpp) ----

enum { CHANGE_WRITTEN = 0, CHANGE_REMOVED = 1, CHANGE_MOVED_IN = 2, CHANGE_TRUNCATED = 3 };

struct metafs_change {
    char path[1024];
    int32_t kind;
    uint64_t time;
    uint64_t job_tag;
};

// Makes a guest path of the most recently mounted metafs stand for a host
// folder or file; 0 or a negative errno.
int metafs_bind_mount(const char* linux_path, const char* host_path, bool read_only);
int metafs_bind_unmount(const char* linux_path);
// 1 with the host path for a guest path that a bind mount or the translate
// hook claims; *hook (when given) tells which.
int bind_mount_translate_path_ex(const char* path, char* out, size_t size, bool* hook);
int metafs_bind_mount_translate_path(const char* path, char* out, size_t size);
// 1 with the guest path of a host path below a bind mount (or one the
// reverse hook names).
int metafs_bind_mount_resolve_path(const char* host_path, char* out, size_t size);

// The slot of a bind mount holding a path and the rest of the path below
// it (empty for the slot itself); -1 when none does.
int bind_mount_slot(const char* path, const char** rest, bool* read_only);
// The host folder (or the folder of the file) of slot n, opened O_PATH; the
// name to use below it for `rest` goes to *rel. -1 with errno on failure.
int bind_mount_open_slot(int n, const char* rest, char* rel, size_t rel_size);
bool bind_mount_read_only(const char* path);
// The host path of an open descriptor (Linux's stand-in for F_GETPATH).
int host_fd_path(int fd, char* out, size_t size);
bool bind_mount_within(const char* path);
uint64_t bind_mount_ensure_inode(metafs_db* db, struct mount* m, const char* path);
struct mount* bind_mount_host();
void bind_mount_set_host(struct mount* m);  // null clears when it is m

// (guest path, job tag, out, size) → non-zero when it claims the path.
typedef int (*metafs_translate_hook)(const char* path, uint64_t job_tag, char* out, size_t size);
// (host path, out, size) → bit 0 set when it wrote a guest path.
typedef int (*metafs_reverse_hook)(const char* host_path, char* out, size_t size);
void metafs_set_path_translate_hook(metafs_translate_hook hook);
void metafs_set_path_reverse_hook(metafs_reverse_hook hook);
void metafs_set_rootfs_data_path(const char* host_path);

void metafs_record_change(const char* path, int kind);
void metafs_install_change_consumer(std::function<void(const metafs_change*, size_t)> consumer);
uint64_t metafs_change_dropped_count();
