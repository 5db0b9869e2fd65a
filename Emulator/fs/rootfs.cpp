// Root file system archives in and out of a metafs root: the import unpacks
// a gzip tar archive into root/data with every entry's type, permissions,
// owner, group and device number in root/fsmeta.db (the host files keep
// none of them); the export writes the root back as a pax archive whose
// modes, owners, devices and hard links come from the database.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"

// Rewrites an archive name into the key form the database uses: one '/' before each component, no
// "." parts, no doubled or trailing slashes. "./usr//lib/" becomes "/usr/lib", while "/", "." and
// "./" all become the empty key, which stands for the root folder. A ".." component anywhere fails
// the whole name, even in "a/../b"; destination then holds an unterminated part and must not be
// used. The result can be one byte longer than the source ("a" gives "/a"), so destination needs
// strlen(source) + 2 bytes.
bool path_normalize(const char* source, char* destination) {
    char* w = destination;
    const char* p = source;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!(n == 1 && p[0] == '.')) {
            *w++ = '/';
            memcpy(w, p, n);
            w += n;
        }
        p += n;
    }
    *w = 0;
    return true;
}

namespace {

// Returns false in every case so that callers can write "return fail(...)". The old message is
// freed before the new one is stored, so a caller's rootfs_error must start zeroed or hold a
// message from an earlier failure; whoever owns the struct frees the last message. A null err
// drops the details.
bool fail(rootfs_error* err, int step, int type, int code, const char* message) {
    if (err) {
        err->step = step;
        err->type = type;
        err->code = code;
        free(err->message);
        err->message = strdup(message ? message : "");
    }
    return false;
}

// Reads errno before anything else can change it. Callers that clean up between the failing call
// and this one have to save errno and put it back, as the hard link and parent folder steps in
// unpack do.
bool fail_host(rootfs_error* err, int step) {
    int e = errno;
    return fail(err, step, ROOTFS_HOST, e, strerror(e));
}

// All of the bytes at the offset. A disk that fills part-way takes a short
// write without an error; the next write then says why (ENOSPC), so the
// reason reported is that one and never an older errno.
bool write_all(int fd, const void* data, size_t size, off_t at) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A short write moves all three values on: if 6 of 10 bytes go out at offset 100, the next
        // round writes 4 bytes at 106.
        const ssize_t n = pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= size_t(n);
        at += n;
    }
    return true;
}

// The code and text are read from the connection's latest error, so this has to run before another
// call on the same db replaces it.
bool fail_sqlite(rootfs_error* err, int step, sqlite3* db) {
    return fail(err, step, ROOTFS_SQLITE, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

bool fail_archive(rootfs_error* err, int step, struct archive* a) {
    return fail(err, step, ROOTFS_ARCHIVE, a ? archive_errno(a) : 0, a ? archive_error_string(a) : "");
}

// The folder holding a key's last component, opened beneath the data
// folder without following any link (a root may hold bind-mount links to
// host folders, which an archive must never write through).
int open_parent(int data, const std::string& key, std::string* name) {
    // The key must be a normalized, non-empty one, since the leading '/' is relied on.
    // "/etc/passwd" gives folder "etc" and name "passwd"; "/etc" has its only slash at 0, so the
    // folder is "." and the name "etc". Dropping the leading slash matters: openat ignores its
    // folder descriptor for an absolute path. The caller closes the returned descriptor; on
    // failure it is negative and errno tells why.
    size_t slash = key.rfind('/');
    *name = key.substr(slash + 1);
    std::string dir = slash == 0 ? "." : key.substr(1, slash - 1);
    struct {
        uint64_t flags, mode, resolve;
    } how = {O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0x08 /* RESOLVE_BENEATH */ | 0x04 /* RESOLVE_NO_SYMLINKS */};
    long fd = syscall(SYS_openat2, data, dir.c_str(), &how, sizeof(how));
    if (fd < 0 && errno == ENOSYS) fd = openat(data, dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return (int)fd;
}

// Finalizes on every way out of a scope. It must be declared after the connection it belongs to,
// so that it is destroyed first: sqlite3_close refuses to close while statements are still open.
// Code that finalizes by hand sets s to null, which makes the destructor's call a no-op.
struct stmt {
    sqlite3_stmt* s = nullptr;
    ~stmt() { sqlite3_finalize(s); }
};

// A folder's key with its access time at index 0 and modification time at index 1, the order
// utimensat takes.
struct dir_time {
    std::string key;
    struct timespec times[2];
};

// The entries of an archive into an open root: one transaction on db.
bool unpack(sqlite3* db, int data, const char* archive_path, rootfs_error* err, void* context, rootfs_progress progress) {
    struct archive* a = archive_read_new();
    if (!a) return fail(err, 105, ROOTFS_ARCHIVE, 0, "");
    struct reader {
        struct archive* a;
        ~reader() { archive_read_free(a); }
    } hold{a};
    // libarchive answers ARCHIVE_WARN when it can handle gzip only through an external program,
    // which still works, so only results below that count as failure.
    if (archive_read_support_filter_gzip(a) < ARCHIVE_WARN || archive_read_support_format_tar(a) != ARCHIVE_OK)
        return fail_archive(err, 105, a);
    if (archive_read_open_filename(a, archive_path, 65536) != ARCHIVE_OK) return fail_archive(err, 109, a);
    struct stat as;
    if (stat(archive_path, &as) < 0) return fail_host(err, 113);
    // An empty file counts as one byte so that the progress division never has a zero divisor.
    double total = as.st_size > 0 ? (double)as.st_size : 1.0;
    stmt put_stat, put_path, put_link;
    // Each entry adds a stats row, and the row's id becomes the inode that put_path stores for the
    // name. Several paths may point at one stats row, which is how hard links are kept.
    if (sqlite3_prepare_v2(db, "insert into stats (stat) values (?)", -1, &put_stat.s, nullptr) != SQLITE_OK)
        return fail_sqlite(err, 116, db);
    if (sqlite3_prepare_v2(db, "insert or replace into paths values (?, ?)", -1, &put_path.s, nullptr) != SQLITE_OK)
        return fail_sqlite(err, 117, db);
    // Gives the new name the inode already recorded for the link's target, so both names share one
    // stats row and thus one mode, owner and device number.
    if (sqlite3_prepare_v2(db, "insert or replace into paths values (?, (select inode from paths where path = ? limit 1))", -1,
                           &put_link.s, nullptr) != SQLITE_OK)
        return fail_sqlite(err, 118, db);
    bool root_seen = false;
    // Folders take their archive times once everything inside them is
    // written (writing into a folder changes its time).
    std::vector<dir_time> dir_times;
    char key[MAX_PATH + 1], target[MAX_PATH + 1];
    for (;;) {
        struct archive_entry* e;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        // A header read with only a warning still yields an entry and is unpacked; anything worse
        // ends the import.
        if (r < ARCHIVE_WARN) return fail_archive(err, 242, a);
        const char* raw = archive_entry_pathname(e);
        if (!raw) continue;
        // Together with the extra byte in key, this bound makes normalization fit: a name of
        // MAX_PATH - 1 characters can grow by one slash to MAX_PATH, plus the terminator.
        if (strlen(raw) >= MAX_PATH) {
            fprintf(stderr, "warning: skipped entry with a too long name %.64s...\n", raw);
            continue;
        }
        if (!path_normalize(raw, key)) {
            fprintf(stderr, "warning: skipped possible path traversal %s\n", raw);
            continue;
        }
        if (progress) {
            uint8_t cancel = 0;
            // Filter -1 counts bytes as read from the archive file, before decompression, which is
            // the same measure as its size on disk: 30 MB read of a 120 MB archive reports 0.25. A
            // callback that sets cancel makes the import fail, so nothing is committed.
            progress(context, key, &cancel, (double)archive_filter_bytes(a, -1) / total);
            if (cancel) return fail(err, 132, ROOTFS_CANCELLED, 0, "");
        }
        bool is_root = key[0] == 0;
        std::string k = key;
        // A hard link entry has no record of its own. Its target goes through the same
        // normalization as names do, because it serves both as a path beneath data and as the key
        // looked up in paths. The target has to exist already, from an earlier entry or an earlier
        // import, or linkat fails and the import stops.
        if (const char* hard = archive_entry_hardlink(e)) {
            if (strlen(hard) >= MAX_PATH || !path_normalize(hard, target) || target[0] == 0) {
                fprintf(stderr, "warning: almost pwned by hardlink %s\n", hard);
                continue;
            }
            if (is_root) continue;
            std::string from_name, to_name;
            int from = open_parent(data, target, &from_name);
            int to = from < 0 ? -1 : open_parent(data, k, &to_name);
            int linked = -1;
            if (to >= 0) {
                // linkat does not replace an existing name, so a file left from an earlier entry
                // or import is removed first. Usually there is none, hence the ignored result.
                unlinkat(to, to_name.c_str(), 0);
                linked = linkat(from, from_name.c_str(), to, to_name.c_str(), 0);
            }
            // The close calls could overwrite errno, which fail_host reports below.
            int saved = errno;
            if (from >= 0) close(from);
            if (to >= 0) close(to);
            errno = saved;
            if (linked < 0) return fail_host(err, 144);
            sqlite3_bind_blob(put_link.s, 1, k.data(), (int)k.size(), SQLITE_TRANSIENT);
            sqlite3_bind_blob(put_link.s, 2, target, (int)strlen(target), SQLITE_TRANSIENT);
            int rc = sqlite3_step(put_link.s);
            // Reset before the result is checked, so the statement is ready for the next link; the
            // connection keeps the step's error for fail_sqlite.
            sqlite3_reset(put_link.s);
            if (rc != SQLITE_DONE) return fail_sqlite(err, 147, db);
            continue;
        }
        mode_t type = archive_entry_filetype(e);
        int parent = AT_FDCWD;
        std::string name = ".";
        if (!is_root) {
            // Missing parents, outermost first.
            for (size_t at = k.find('/', 1); at != std::string::npos; at = k.find('/', at + 1)) {
                std::string part, dir = k.substr(0, at);
                int pd = open_parent(data, dir, &part);
                if (pd < 0) return fail_host(err, 160);
                int made = mkdirat(pd, part.c_str(), 0777);
                int saved = errno;
                close(pd);
                if (made < 0 && saved != EEXIST) {
                    errno = saved;
                    return fail_host(err, 160);
                }
            }
            parent = open_parent(data, k, &name);
            if (parent < 0) return fail_host(err, 160);
        }
        // Closes the parent on each continue and return below. For the root entry it holds -1,
        // because data belongs to the caller and must stay open.
        struct closer {
            int fd;
            ~closer() {
                if (fd >= 0) close(fd);
            }
        } parent_hold{is_root ? -1 : parent};
        int dir = is_root ? data : parent;
        const char* n = is_root ? "." : name.c_str();
        bool skip = false;
        // Devices, symbolic links and sockets all become ordinary host files: a link's file holds
        // its target as text, the others stay empty. What they really are is kept only in the
        // recorded mode, which the export reads back.
        if (type == AE_IFREG || type == AE_IFCHR || type == AE_IFBLK || type == AE_IFLNK || type == AE_IFSOCK) {
            int fd = is_root ? -1 : openat(dir, n, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                // A folder already standing at this name stays, and the entry is dropped without a
                // record. The same goes for a root entry that claims to be one of these types.
                if (is_root || errno == EISDIR) {
                    skip = true;
                } else {
                    return fail_host(err, 176);
                }
            } else {
                if (type == AE_IFLNK) {
                    const char* link = archive_entry_symlink(e);
                    size_t len = link ? strlen(link) : 0;
                    if (len && !write_all(fd, link, len, 0)) {
                        close(fd);
                        return fail_host(err, 202);
                    }
                } else if (type == AE_IFREG) {
                    const void* buf;
                    size_t size;
                    la_int64_t off;
                    // Blocks carry their own offsets and may leave gaps for sparse files. Since
                    // the file was just truncated, a gap such as the one between a block ending at
                    // 4096 and the next at 65536 reads back as zeros.
                    while ((r = archive_read_data_block(a, &buf, &size, &off)) == ARCHIVE_OK) {
                        if (!write_all(fd, buf, size, (off_t)off)) {
                            close(fd);
                            return fail_host(err, 196);
                        }
                    }
                    if (r != ARCHIVE_EOF) {
                        close(fd);
                        return fail_archive(err, 196, a);
                    }
                }
                close(fd);
            }
        } else if (type == AE_IFIFO) {
            mkfifoat(dir, n, 0666);
        } else if (type == AE_IFDIR) {
            // The folder may exist already, made as a missing parent of an earlier entry or by an
            // earlier import.
            if (!is_root && mkdirat(dir, n, 0777) < 0 && errno != EEXIST) return fail_host(err, 183);
        }
        if (skip) continue;
        // UTIME_OMIT leaves a time untouched, so one the archive does not give stays as the host
        // set it.
        struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (archive_entry_atime_is_set(e)) ts[0] = {archive_entry_atime(e), archive_entry_atime_nsec(e)};
        if (archive_entry_mtime_is_set(e)) ts[1] = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
        if (type == AE_IFDIR) {
            dir_times.push_back({k, {ts[0], ts[1]}});
        } else if (type != AE_IFIFO || faccessat(dir, n, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            if (utimensat(dir, n, ts, 0) < 0 && errno != ENOENT) return fail_host(err, 227);
        }
        // The mode holds type and permission bits together. The device number stays 0 except for
        // character and block devices, where major and minor are packed in the guest's layout.
        fake_stat st{(uint32_t)archive_entry_mode(e), (uint32_t)archive_entry_uid(e), (uint32_t)archive_entry_gid(e), 0};
        if (type == AE_IFCHR || type == AE_IFBLK)
            st.rdev = (uint32_t)guest::dev_make((uint32_t)archive_entry_rdevmajor(e), (uint32_t)archive_entry_rdevminor(e));
        sqlite3_bind_blob(put_stat.s, 1, &st, sizeof(st), SQLITE_TRANSIENT);
        int rc = sqlite3_step(put_stat.s);
        sqlite3_reset(put_stat.s);
        if (rc != SQLITE_DONE) return fail_sqlite(err, 236, db);
        sqlite3_bind_blob(put_path.s, 1, k.data(), (int)k.size(), SQLITE_TRANSIENT);
        // The id has to be taken right after the stats insert, before the insert into paths can
        // change what the connection reports as its last row.
        sqlite3_bind_int64(put_path.s, 2, sqlite3_last_insert_rowid(db));
        rc = sqlite3_step(put_path.s);
        sqlite3_reset(put_path.s);
        if (rc != SQLITE_DONE) return fail_sqlite(err, 239, db);
        if (is_root) root_seen = true;
    }
    // Innermost folders first, so setting a folder's time does not move its parent's.
    for (auto it = dir_times.rbegin(); it != dir_times.rend(); ++it) {
        std::string name;
        // The empty key is the root itself, which has no parent to open and is reached through
        // data. Folder times are best effort: a failure in this loop does not fail the import.
        if (it->key.empty()) {
            utimensat(data, ".", it->times, 0);
            continue;
        }
        int pd = open_parent(data, it->key, &name);
        if (pd < 0) continue;
        utimensat(pd, name.c_str(), it->times, AT_SYMLINK_NOFOLLOW);
        close(pd);
    }
    if (!root_seen) {
        sqlite3_stmt* q = nullptr;
        bool exists = sqlite3_prepare_v2(db, "select 1 from paths where path = x''", -1, &q, nullptr) == SQLITE_OK &&
                      sqlite3_step(q) == SQLITE_ROW;
        sqlite3_finalize(q);
        // If neither the archive nor the database has a record for the root folder, it gets one: a
        // folder with mode 0755, owner 0 and group 0. When adding to an existing root, the record
        // already there is kept.
        if (!exists) {
            fake_stat st{guest::S_IFDIR_ | 0755, 0, 0, 0};
            sqlite3_bind_blob(put_stat.s, 1, &st, sizeof(st), SQLITE_TRANSIENT);
            int rc = sqlite3_step(put_stat.s);
            sqlite3_reset(put_stat.s);
            if (rc != SQLITE_DONE) return fail_sqlite(err, 248, db);
            sqlite3_bind_blob(put_path.s, 1, "", 0, SQLITE_STATIC);
            sqlite3_bind_int64(put_path.s, 2, sqlite3_last_insert_rowid(db));
            rc = sqlite3_step(put_path.s);
            sqlite3_reset(put_path.s);
            if (rc != SQLITE_DONE) return fail_sqlite(err, 251, db);
        }
    }
    sqlite3_finalize(put_stat.s);
    put_stat.s = nullptr;
    sqlite3_finalize(put_path.s);
    put_path.s = nullptr;
    sqlite3_finalize(put_link.s);
    put_link.s = nullptr;
    return true;
}

// Closing also rolls back a transaction that was not committed, which import_new relies on for its
// early returns.
struct connection {
    sqlite3* db = nullptr;
    ~connection() { sqlite3_close(db); }
};

struct descriptor {
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

namespace {

// Creates a root from an archive. With folder_made false the folder must not exist yet, and mkdir
// failing is what stops an existing one from being reused. With it true the folder may exist, but
// not with a database inside.
bool import_new(const char* archive, const char* root, rootfs_error* err, void* context, rootfs_progress progress,
                bool folder_made) {
    std::string R = root;
    if (mkdir(root, 0777) < 0 && !(folder_made && errno == EEXIST)) return fail_host(err, 83);
    if (folder_made && access((R + "/fsmeta.db").c_str(), F_OK) == 0) {
        // access succeeded here, so errno says nothing useful; it is set so that fail_host reports
        // a reason.
        errno = EEXIST;
        return fail_host(err, 83);
    }
    // The result is not checked because the folder may exist already; if it is really missing, the
    // open below fails and reports it.
    mkdir((R + "/data").c_str(), 0777);
    descriptor data;
    if ((data.fd = open((R + "/data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) return fail_host(err, 91);
    connection c;
    // SQLite normally hands back a handle even when opening fails; fail_sqlite reads the reason
    // from it, and the connection still has to close it.
    if (sqlite3_open_v2((R + "/fsmeta.db").c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return fail_sqlite(err, 97, c.db);
    // This has to come before "begin": SQLite does not change the journal mode inside a
    // transaction.
    if (sqlite3_exec(c.db, "pragma journal_mode=wal", nullptr, nullptr, nullptr) != SQLITE_OK) return fail_sqlite(err, 98, c.db);
    if (sqlite3_exec(c.db, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) return fail_sqlite(err, 99, c.db);
    if (sqlite3_exec(c.db, metafs_schema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail_sqlite(err, 100, c.db);
    // The database's own inode, which a mount compares to find a copied or
    // moved root: recorded now, so the first mount of a fresh root does
    // not take it for a copy and rewrite every record (and leave a WAL of
    // the whole database for each later process to read back at its open).
    struct stat dbs;
    if (stat((R + "/fsmeta.db").c_str(), &dbs) < 0) return fail_host(err, 100);
    {
        // The inner block finalizes the statement before the unpacking starts.
        stmt put_inode;
        if (sqlite3_prepare_v2(c.db, "update meta set db_inode = ?", -1, &put_inode.s, nullptr) != SQLITE_OK)
            return fail_sqlite(err, 100, c.db);
        sqlite3_bind_int64(put_inode.s, 1, (sqlite3_int64)dbs.st_ino);
        if (sqlite3_step(put_inode.s) != SQLITE_DONE) return fail_sqlite(err, 100, c.db);
    }
    // The tables, the inode and the records all belong to one transaction, so a failure leaves
    // none of them once the connection closes. The root folder and the files unpacked so far
    // remain.
    if (!unpack(c.db, data.fd, archive, err, context, progress)) return false;
    if (sqlite3_exec(c.db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) return fail_sqlite(err, 257, c.db);
    return true;
}

// Turns a result into the int form: 0, or -EIO with the text cut to fit the caller's buffer. Step,
// type and code are not passed on. It frees the message, so e must not be used for its text
// afterwards.
int message_result(bool ok, rootfs_error* e, char* err, size_t size) {
    if (!ok && err && size) snprintf(err, size, "%s", e->message && *e->message ? e->message : "unknown");
    free(e->message);
    return ok ? 0 : -EIO;
}

}  // namespace

bool metafs_import(const char* archive, const char* root, rootfs_error* err, void* context, rootfs_progress progress) {
    return import_new(archive, root, err, context, progress, false);
}

int metafs_import_root(const char* root, const char* archive, char* err, size_t err_size) {
    // Zeroed because fail frees the old message pointer before setting a new one.
    rootfs_error e{};
    // Mind the order: the root comes first in this function's parameters, the archive first in
    // import_new's.
    return message_result(import_new(archive, root, &e, nullptr, nullptr, true), &e, err, err_size);
}

// As metafs_import_root, but the caller gets the full error and has to free its message.
bool metafs_import_root_error(const char* root, const char* archive, rootfs_error* err) {
    return import_new(archive, root, err, nullptr, nullptr, true);
}

int metafs_export_root(const char* root, const char* archive, char* err, size_t err_size) {
    rootfs_error e{};
    return message_result(metafs_export(root, archive, &e, nullptr, nullptr), &e, err, err_size);
}

// Unpacks over a root that already exists. Without the create flag a missing database is an error,
// not a reason to start an empty one. Files and records with the same names are replaced by the
// archive's.
bool metafs_import_into(const char* root, const char* archive, rootfs_error* err) {
    std::string R = root;
    descriptor data;
    if ((data.fd = open((R + "/data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) return fail_host(err, 91);
    connection c;
    if (sqlite3_open_v2((R + "/fsmeta.db").c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail_sqlite(err, 97, c.db);
    sqlite3_busy_timeout(c.db, 5000);
    // Takes the write lock at once, waiting up to 5000 ms for another writer, so a busy database
    // is found before any host file is touched.
    if (sqlite3_exec(c.db, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) return fail_sqlite(err, 99, c.db);
    if (!unpack(c.db, data.fd, archive, err, nullptr, nullptr)) {
        // Restores the records only; changes to the host files are not undone.
        sqlite3_exec(c.db, "rollback", nullptr, nullptr, nullptr);
        return false;
    }
    if (sqlite3_exec(c.db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) return fail_sqlite(err, 257, c.db);
    return true;
}

// Contents, sizes, times and link counts come from the host files; types, permissions, owners,
// devices and link identity come from the database. The output file is opened before the root is
// looked at, so a failed or cancelled export can leave an incomplete archive behind.
bool metafs_export(const char* root, const char* archive_path, rootfs_error* err, void* context, rootfs_progress progress) {
    std::string R = root;
    struct archive* out = archive_write_new();
    if (!out) return fail(err, 270, ROOTFS_ARCHIVE, 0, "");
    // Releases the archive on every return. The resolver is created later, so links stays null
    // until then.
    struct writer {
        struct archive* a;
        struct archive_entry_linkresolver* links = nullptr;
        ~writer() {
            if (links) archive_entry_linkresolver_free(links);
            archive_write_free(a);
        }
    } hold{out};
    if (archive_write_add_filter_gzip(out) != ARCHIVE_OK || archive_write_set_format_pax(out) != ARCHIVE_OK)
        return fail_archive(err, 270, out);
    if (archive_write_open_filename(out, archive_path) != ARCHIVE_OK) return fail_archive(err, 274, out);
    descriptor data;
    if ((data.fd = open((R + "/data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) return fail_host(err, 281);
    connection c;
    if (sqlite3_open_v2((R + "/fsmeta.db").c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return fail_sqlite(err, 287, c.db);
    sqlite3_busy_timeout(c.db, 5000);
    // Holds one read snapshot, so the count and the rows below agree even if another process
    // writes in between. Nothing is changed, so it is never committed and ends with the
    // connection.
    if (sqlite3_exec(c.db, "begin", nullptr, nullptr, nullptr) != SQLITE_OK) return fail_sqlite(err, 288, c.db);
    double total = 1;
    {
        stmt count;
        if (sqlite3_prepare_v2(c.db, "select count(path) from paths", -1, &count.s, nullptr) != SQLITE_OK)
            return fail_sqlite(err, 290, c.db);
        if (sqlite3_step(count.s) != SQLITE_ROW) return fail_sqlite(err, 291, c.db);
        total = (double)sqlite3_column_int64(count.s, 0);
        // The handle is gone even when finalize reports an error, so it is set to null on both
        // ways out, or the destructor would finalize it twice.
        if (sqlite3_finalize(count.s) != SQLITE_OK) {
            count.s = nullptr;
            return fail_sqlite(err, 293, c.db);
        }
        count.s = nullptr;
    }
    if (total < 1) total = 1;
    hold.links = archive_entry_linkresolver_new();
    archive_entry_linkresolver_set_strategy(hold.links, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
    stmt rows;
    // One row per path, so a file with three names comes up three times with the same inode. No
    // order is asked for, so which name comes first is not fixed.
    if (sqlite3_prepare_v2(c.db, "select path, inode, stat from paths, stats using (inode)", -1, &rows.s, nullptr) != SQLITE_OK)
        return fail_sqlite(err, 299, c.db);
    uint64_t handled = 0;
    int rc;
    for (; (rc = sqlite3_step(rows.s)) == SQLITE_ROW; handled++) {
        std::string key((const char*)sqlite3_column_blob(rows.s, 0), (size_t)sqlite3_column_bytes(rows.s, 0));
        fake_stat st{};
        // A blob of any other size is not copied, and the record stays all zero.
        if (sqlite3_column_bytes(rows.s, 2) == (int)sizeof(st)) memcpy(&st, sqlite3_column_blob(rows.s, 2), sizeof(st));
        // The empty root key gives "." and "/etc" gives "./etc", relative names that work both for
        // openat beneath data and as archive names.
        std::string path = "." + key;
        if (progress) {
            uint8_t cancel = 0;
            // Skipped paths count too, as handled moves on with every row: four paths report 0,
            // 0.25, 0.5 and 0.75.
            progress(context, path.c_str(), &cancel, (double)handled / total);
            if (cancel) return fail(err, 312, ROOTFS_CANCELLED, 0, "");
        }
        struct stat hs;
        if (fstatat(data.fd, path.c_str(), &hs, 0) < 0) {
            // A record whose host file is gone is left out of the archive instead of ending the
            // export.
            if (errno == ENOENT) {
                printf("skipping %s\n", path.c_str());
                continue;
            }
            return fail_host(err, 327);
        }
        struct archive_entry* e = archive_entry_new();
        struct entry_hold {
            struct archive_entry* e;
            ~entry_hold() {
                if (e) archive_entry_free(e);
            }
        } entry{e};
        archive_entry_set_pathname(e, path.c_str());
        // The resolver recognizes hard links by device and inode. The inode is the database's, so
        // names sharing a stats row are matched, and the device is the same constant for all.
        // Entries with a link count of 1 are not tracked, which is why the host's count is passed
        // on.
        archive_entry_set_ino64(e, (la_int64_t)sqlite3_column_int64(rows.s, 1));
        archive_entry_set_dev(e, 1);
        archive_entry_set_nlink(e, (unsigned)hs.st_nlink);
        archive_entry_set_mode(e, st.mode & 0xffff);
        archive_entry_set_uid(e, st.uid);
        archive_entry_set_gid(e, st.gid);
        uint32_t type = st.mode & guest::S_IFMT_;
        if (type == guest::S_IFCHR_ || type == guest::S_IFBLK_) {
            archive_entry_set_rdevmajor(e, guest::dev_major(st.rdev));
            archive_entry_set_rdevminor(e, guest::dev_minor(st.rdev));
        }
        // A symbolic link's host file has a length too, but its text goes into the header, so its
        // size must be 0 or the archive would expect a body.
        archive_entry_set_size(e, type == guest::S_IFREG_ ? hs.st_size : 0);
        archive_entry_set_atime(e, hs.st_atim.tv_sec, hs.st_atim.tv_nsec);
        archive_entry_set_mtime(e, hs.st_mtim.tv_sec, hs.st_mtim.tv_nsec);
        archive_entry_set_ctime(e, hs.st_ctim.tv_sec, hs.st_ctim.tv_nsec);
        descriptor file;
        if (type == guest::S_IFREG_ || type == guest::S_IFLNK_) {
            file.fd = openat(data.fd, path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file.fd < 0) return fail_host(err, type == guest::S_IFLNK_ ? 347 : 370);
            if (type == guest::S_IFLNK_) {
                // One byte more than is read, which leaves room for the terminator at
                // target[4096].
                char target[4097];
                ssize_t n = read(file.fd, target, 4096);
                if (n < 0) return fail_host(err, 347);
                target[n] = 0;
                archive_entry_set_symlink(e, target);
            }
        }
        struct archive_entry* spare = nullptr;
        struct archive_entry* next = e;
        // With the pax strategy the first name of a file passes through unchanged and later names
        // become links to it with their size cleared.
        archive_entry_linkify(hold.links, &next, &spare);
        for (struct archive_entry* x : {next, spare}) {
            if (!x) continue;
            if (archive_write_header(out, x) < ARCHIVE_WARN) return fail_archive(err, 365, out);
            // Only regular files with a size have a body. Later hard links fail the size test, so
            // the contents are stored once.
            if (x != e || type != guest::S_IFREG_ || archive_entry_size(x) <= 0) continue;
            char buf[8192];
            ssize_t n;
            while ((n = read(file.fd, buf, sizeof(buf))) > 0) {
                la_ssize_t w = archive_write_data(out, buf, (size_t)n);
                if (w < 0) return fail_archive(err, 365, out);
                if (w < n) printf("uh oh\n");
            }
            if (n < 0) return fail_host(err, 370);
        }
        // The entry made above is freed by its holder; only other entries the resolver hands back
        // are freed here.
        if (next != e && next) archive_entry_free(next);
        if (spare && spare != e) archive_entry_free(spare);
    }
    // The loop ends on anything but a row, so a read error has to be told apart from the normal
    // end, or a cut-off archive would pass as complete.
    if (rc != SQLITE_DONE) return fail_sqlite(err, 300, c.db);
    if (sqlite3_finalize(rows.s) != SQLITE_OK) {
        rows.s = nullptr;
        return fail_sqlite(err, 381, c.db);
    }
    rows.s = nullptr;
    // Closing writes what is still buffered and the end of the archive, so a full disk may show
    // only here. The destructor's free would close it as well, but its result is not looked at.
    if (archive_write_close(out) != ARCHIVE_OK) return fail_archive(err, 386, out);
    return true;
}
