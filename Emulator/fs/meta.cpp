// metafs: a host folder whose file contents are host files and whose Linux
// metadata (type, permission bits, owner, group, device number) lives in a
// SQLite database, "fsmeta.db", beside the tree. The database is keyed by
// the host inode, so hard links share their entry and renames keep it; a
// device node is an empty host file whose entry says what it is. Every
// change is its own transaction in write-ahead mode with full syncs, so an
// entry once committed survives the process being killed.
//
// The host side also imports a root file system archive into such a folder
// and exports one from it, owners, modes, devices and links included.
#include <archive.h>
#include <dirent.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/task.h"

namespace {

struct meta_db {
    sqlite3* db = nullptr;
    sqlite3_stmt* lookup = nullptr;  // kept prepared: every stat asks it
    std::mutex mu;
};

struct meta_row {
    uint32_t mode, uid, gid;
    uint64_t rdev;
};

// The database of a folder is "fsmeta.db" inside it; an environment root
// keeps it beside its "data" folder instead.
sqlite3* open_db_file(const std::string& path);
sqlite3* open_db(const char* folder) { return open_db_file(std::string(folder) + "/fsmeta.db"); }

sqlite3* open_db_file(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS meta(ino INTEGER PRIMARY KEY, mode INTEGER NOT NULL, uid INTEGER NOT NULL,"
        " gid INTEGER NOT NULL, rdev INTEGER NOT NULL DEFAULT 0);";
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

bool get_row(meta_db* m, uint64_t ino, meta_row* out) {
    std::lock_guard<std::mutex> g(m->mu);
    if (!m->lookup &&
        sqlite3_prepare_v2(m->db, "SELECT mode, uid, gid, rdev FROM meta WHERE ino = ?", -1, &m->lookup, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* st = m->lookup;
    sqlite3_bind_int64(st, 1, (sqlite3_int64)ino);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    if (found) {
        out->mode = (uint32_t)sqlite3_column_int64(st, 0);
        out->uid = (uint32_t)sqlite3_column_int64(st, 1);
        out->gid = (uint32_t)sqlite3_column_int64(st, 2);
        out->rdev = (uint64_t)sqlite3_column_int64(st, 3);
    }
    sqlite3_reset(st);
    return found;
}

int put_row(meta_db* m, uint64_t ino, const meta_row& r) {
    std::lock_guard<std::mutex> g(m->mu);
    sqlite3_stmt* st;
    if (sqlite3_prepare_v2(m->db, "INSERT OR REPLACE INTO meta(ino, mode, uid, gid, rdev) VALUES(?, ?, ?, ?, ?)", -1, &st,
                           nullptr) != SQLITE_OK)
        return -EIO;
    sqlite3_bind_int64(st, 1, (sqlite3_int64)ino);
    sqlite3_bind_int64(st, 2, r.mode);
    sqlite3_bind_int64(st, 3, r.uid);
    sqlite3_bind_int64(st, 4, r.gid);
    sqlite3_bind_int64(st, 5, (sqlite3_int64)r.rdev);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : -EIO;
}

void drop_row(meta_db* m, uint64_t ino) {
    std::lock_guard<std::mutex> g(m->mu);
    sqlite3_stmt* st;
    if (sqlite3_prepare_v2(m->db, "DELETE FROM meta WHERE ino = ?", -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_int64(st, 1, (sqlite3_int64)ino);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

meta_db* db_of(struct mount* m) { return static_cast<meta_db*>(m->data); }

// The host status of a path of the mount (never following a last link).
int host_stat(struct mount* m, const char* path, struct stat* st) {
    statbuf sb{};
    int err = hostfs.stat(m, path, &sb);
    if (err < 0) return err;
    memset(st, 0, sizeof(*st));
    st->st_ino = sb.inode;
    st->st_mode = sb.mode;
    st->st_nlink = sb.nlink;
    return 0;
}

void apply(statbuf* out, const meta_row& r) {
    out->mode = r.mode;
    out->uid = r.uid;
    out->gid = r.gid;
    out->rdev = r.rdev;
}

// A new file belongs to the creating task.
void record_new(struct mount* m, const char* path, uint32_t mode, uint64_t rdev = 0) {
    struct stat st;
    if (host_stat(m, path, &st) < 0) return;
    meta_row r{mode, current ? current->euid : 0, current ? current->egid : 0, rdev};
    put_row(db_of(m), st.st_ino, r);
}

int metafs_mount(struct mount* m) {
    int err = hostfs.mount(m);
    if (err < 0) return err;
    auto* db = new meta_db;
    // Mount data "db=<path>" names a database outside the tree.
    db->db = strncmp(m->info, "db=", 3) == 0 ? open_db_file(m->info + 3) : open_db(m->source);
    if (!db->db) {
        delete db;
        hostfs.umount(m);
        return -EIO;
    }
    m->data = db;
    return 0;
}

int metafs_umount(struct mount* m) {
    if (auto* db = db_of(m)) {
        sqlite3_finalize(db->lookup);
        sqlite3_close(db->db);
        delete db;
        m->data = nullptr;
    }
    return hostfs.umount(m);
}

int metafs_stat(struct mount* m, const char* path, statbuf* out) {
    int err = hostfs.stat(m, path, out);
    if (err < 0) return err;
    meta_row r;
    if (get_row(db_of(m), out->inode, &r)) apply(out, r);
    return 0;
}

int metafs_fstat(struct fd* f, statbuf* out) {
    int err = hostfs.fstat(f, out);
    if (err < 0) return err;
    meta_row r;
    if (get_row(db_of(f->mount), out->inode, &r)) apply(out, r);
    return 0;
}

int change(struct mount* m, uint64_t ino, uint32_t host_mode, int attr, uint64_t value) {
    meta_db* db = db_of(m);
    meta_row r;
    if (!get_row(db, ino, &r)) r = {host_mode, 0, 0, 0};
    switch (attr) {
        case ATTR_UID: r.uid = (uint32_t)value; break;
        case ATTR_GID: r.gid = (uint32_t)value; break;
        case ATTR_MODE: r.mode = (r.mode & guest::S_IFMT_) | ((uint32_t)value & 07777); break;
        default: return -EINVAL;
    }
    return put_row(db, ino, r);
}

int metafs_setattr(struct mount* m, const char* path, int attr, uint64_t value) {
    if (attr == ATTR_SIZE) return hostfs.setattr(m, path, attr, value);
    statbuf sb{};
    int err = hostfs.stat(m, path, &sb);
    if (err < 0) return err;
    return change(m, sb.inode, sb.mode, attr, value);
}

int metafs_fsetattr(struct fd* f, int attr, uint64_t value) {
    if (attr == ATTR_SIZE) return hostfs.fsetattr(f, attr, value);
    statbuf sb{};
    int err = hostfs.fstat(f, &sb);
    if (err < 0) return err;
    return change(f->mount, sb.inode, sb.mode, attr, value);
}

struct fd* metafs_open(struct mount* m, const char* path, int flags, int mode) {
    bool creating = false;
    if (flags & guest::O_CREAT_) {
        statbuf sb{};
        creating = hostfs.stat(m, path, &sb) == -ENOENT;
    }
    // Contents stay readable and writable by the host user whatever the
    // guest's permission bits say; those live in the database.
    struct fd* f = hostfs.open(m, path, flags, creating ? (mode | 0600) : mode);
    if (!IS_ERR(f) && creating) record_new(m, path, guest::S_IFREG_ | ((uint32_t)mode & 07777));
    return f;
}

int metafs_mkdir(struct mount* m, const char* path, uint32_t mode) {
    int err = hostfs.mkdir(m, path, mode | 0700);
    if (err == 0) record_new(m, path, guest::S_IFDIR_ | (mode & 07777));
    return err;
}

int metafs_symlink(struct mount* m, const char* target, const char* path) {
    int err = hostfs.symlink(m, target, path);
    if (err == 0) record_new(m, path, guest::S_IFLNK_ | 0777);
    return err;
}

int metafs_mknod(struct mount* m, const char* path, uint32_t mode, uint64_t dev) {
    uint32_t type = mode & guest::S_IFMT_;
    if (type == guest::S_IFCHR_ || type == guest::S_IFBLK_ || type == guest::S_IFSOCK_) {
        if (current && current->euid != 0 && type != guest::S_IFSOCK_) return -EPERM;
        int err = hostfs.mknod(m, path, guest::S_IFREG_ | 0600, 0);
        if (err == 0) record_new(m, path, mode, dev);
        return err;
    }
    int err = hostfs.mknod(m, path, type == 0 ? (guest::S_IFREG_ | (mode & 07777) | 0600) : (mode | 0600), dev);
    if (err == 0) record_new(m, path, (type ? type : guest::S_IFREG_) | (mode & 07777));
    return err;
}

// The entry goes with the file's last name.
int remove_name(struct mount* m, const char* path, bool dir) {
    statbuf sb{};
    int err = hostfs.stat(m, path, &sb);
    if (err < 0) return err;
    err = dir ? hostfs.rmdir(m, path) : hostfs.unlink(m, path);
    if (err == 0 && (dir || sb.nlink <= 1)) drop_row(db_of(m), sb.inode);
    return err;
}
int metafs_unlink(struct mount* m, const char* path) { return remove_name(m, path, false); }
int metafs_rmdir(struct mount* m, const char* path) { return remove_name(m, path, true); }

int metafs_rename(struct mount* m, const char* src, const char* dst) {
    statbuf old{};
    bool replaced = hostfs.stat(m, dst, &old) == 0 && old.nlink <= 1;
    int err = hostfs.rename(m, src, dst);
    if (err == 0 && replaced) {
        statbuf now{};
        if (hostfs.stat(m, dst, &now) == 0 && now.inode != old.inode) drop_row(db_of(m), old.inode);
    }
    return err;
}

}  // namespace

// Everything not listed here is hostfs's own: contents, links, times,
// locks and paths are the host's.
static struct fs_ops make_metafs() {
    struct fs_ops o = hostfs;
    o.name = "metafs";
    o.magic = 0x6d657461;
    o.mount = metafs_mount;
    o.umount = metafs_umount;
    o.open = metafs_open;
    o.unlink = metafs_unlink;
    o.rmdir = metafs_rmdir;
    o.rename = metafs_rename;
    o.symlink = metafs_symlink;
    o.mknod = metafs_mknod;
    o.mkdir = metafs_mkdir;
    o.stat = metafs_stat;
    o.fstat = metafs_fstat;
    o.setattr = metafs_setattr;
    o.fsetattr = metafs_fsetattr;
    return o;
}

const struct fs_ops metafs = make_metafs();

// ---- host side: import and export ----

namespace {

void set_error(char* err, size_t size, const char* text) {
    if (err && size) snprintf(err, size, "%s", text ? text : "unknown");
}

bool inside(const char* name) {
    if (!name || name[0] == '/') return false;
    for (const char* p = name; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!end) break;
        p = end + 1;
    }
    return true;
}

std::string clean(const char* name) {
    std::string s = name;
    while (s.rfind("./", 0) == 0) s.erase(0, 2);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

static int import_into(const char* folder, sqlite3* db, const char* archive_path, char* err, size_t err_size);

int metafs_import(const char* folder, const char* archive_path, char* err, size_t err_size) {
    return import_into(folder, open_db(folder), archive_path, err, err_size);
}

int metafs_import_root(const char* root, const char* archive_path, char* err, size_t err_size) {
    const std::string data = std::string(root) + "/data";
    mkdir(data.c_str(), 0755);
    return import_into(data.c_str(), open_db_file(std::string(root) + "/fsmeta.db"), archive_path, err, err_size);
}

static int import_into(const char* folder, sqlite3* db, const char* archive_path, char* err, size_t err_size) {
    if (!db) return set_error(err, err_size, "metadata database"), -EIO;
    struct archive* in = archive_read_new();
    archive_read_support_filter_all(in);
    archive_read_support_format_all(in);
    struct archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_UNLINK);
    int result = 0;
    std::vector<std::pair<std::string, meta_row>> rows;
    if (archive_read_open_filename(in, archive_path, 65536) != ARCHIVE_OK) {
        set_error(err, err_size, archive_error_string(in));
        result = -EIO;
    }
    std::string base = std::string(folder) + "/";
    while (result == 0) {
        struct archive_entry* e;
        int r = archive_read_next_header(in, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            set_error(err, err_size, archive_error_string(in));
            result = -EIO;
            break;
        }
        std::string name = clean(archive_entry_pathname(e));
        const char* hard = archive_entry_hardlink(e);
        if (name.empty() || name == "." || name == "fsmeta.db" || name.rfind("fsmeta.db-", 0) == 0) continue;
        if (!inside(name.c_str()) || (hard && !inside(clean(hard).c_str()))) {
            set_error(err, err_size, "entry outside the root");
            result = -EINVAL;
            break;
        }
        meta_row row{(uint32_t)archive_entry_mode(e), (uint32_t)archive_entry_uid(e), (uint32_t)archive_entry_gid(e),
                     guest::dev_make((uint32_t)archive_entry_rdevmajor(e), (uint32_t)archive_entry_rdevminor(e))};
        mode_t type = archive_entry_filetype(e);
        // The host keeps contents the host user can always reach; devices
        // are empty files.
        if (type == AE_IFCHR || type == AE_IFBLK) {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, 0);
        }
        if (type != AE_IFLNK)
            archive_entry_set_perm(e, type == AE_IFDIR || (type == AE_IFREG && (row.mode & 0111)) ? 0755 : 0644);
        archive_entry_set_pathname(e, (base + name).c_str());
        if (hard) archive_entry_set_hardlink(e, (base + clean(hard)).c_str());
        r = archive_write_header(out, e);
        if (r < ARCHIVE_WARN) {
            set_error(err, err_size, archive_error_string(out));
            result = -EIO;
            break;
        }
        if (archive_entry_size(e) > 0) {
            const void* buf;
            size_t size;
            la_int64_t off;
            while ((r = archive_read_data_block(in, &buf, &size, &off)) == ARCHIVE_OK) archive_write_data_block(out, buf, size, off);
        }
        archive_write_finish_entry(out);
        if (!hard) rows.push_back({base + name, row});
    }
    archive_read_free(in);
    archive_write_free(out);
    if (result == 0) {
        // Directories' own entries are written after their contents were
        // extracted; one transaction holds the whole import.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta(ino, mode, uid, gid, rdev) VALUES(?, ?, ?, ?, ?)", -1, &st, nullptr);
        for (auto& [path, row] : rows) {
            struct stat hs;
            if (lstat(path.c_str(), &hs) < 0) continue;
            sqlite3_bind_int64(st, 1, (sqlite3_int64)hs.st_ino);
            sqlite3_bind_int64(st, 2, row.mode);
            sqlite3_bind_int64(st, 3, row.uid);
            sqlite3_bind_int64(st, 4, row.gid);
            sqlite3_bind_int64(st, 5, (sqlite3_int64)row.rdev);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            set_error(err, err_size, sqlite3_errmsg(db));
            result = -EIO;
        }
    }
    sqlite3_close(db);
    return result;
}

namespace {

struct exporter {
    sqlite3* db;
    struct archive* out;
    struct archive_entry_linkresolver* links;
    std::string root;
    const char* error = nullptr;

    bool row(uint64_t ino, meta_row* r) {
        sqlite3_stmt* st;
        if (sqlite3_prepare_v2(db, "SELECT mode, uid, gid, rdev FROM meta WHERE ino = ?", -1, &st, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_int64(st, 1, (sqlite3_int64)ino);
        bool found = sqlite3_step(st) == SQLITE_ROW;
        if (found) *r = {(uint32_t)sqlite3_column_int64(st, 0), (uint32_t)sqlite3_column_int64(st, 1),
                         (uint32_t)sqlite3_column_int64(st, 2), (uint64_t)sqlite3_column_int64(st, 3)};
        sqlite3_finalize(st);
        return found;
    }

    bool write(struct archive_entry* e, const std::string& host) {
        struct archive_entry* sparse = nullptr;
        archive_entry_linkify(links, &e, &sparse);
        for (struct archive_entry* x : {e, sparse}) {
            if (!x) continue;
            if (archive_write_header(out, x) < ARCHIVE_WARN) return (error = archive_error_string(out)), false;
            if (archive_entry_size(x) > 0 && archive_entry_filetype(x) == AE_IFREG && !archive_entry_hardlink(x)) {
                int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return (error = "file unreadable"), false;
                char buf[65536];
                ssize_t n;
                while ((n = read(fd, buf, sizeof(buf))) > 0) archive_write_data(out, buf, (size_t)n);
                close(fd);
            }
        }
        return true;
    }

    bool walk(const std::string& rel) {
        std::string host = rel.empty() ? root : root + "/" + rel;
        DIR* d = opendir(host.c_str());
        if (!d) return (error = "folder unreadable"), false;
        std::vector<std::string> names;
        while (struct dirent* de = readdir(d)) {
            std::string n = de->d_name;
            if (n == "." || n == "..") continue;
            if (rel.empty() && (n == "fsmeta.db" || n.rfind("fsmeta.db-", 0) == 0)) continue;
            names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (auto& n : names) {
            std::string r = rel.empty() ? n : rel + "/" + n;
            std::string h = root + "/" + r;
            struct stat st;
            if (lstat(h.c_str(), &st) < 0) continue;
            struct archive_entry* e = archive_entry_new();
            archive_entry_copy_stat(e, &st);
            archive_entry_set_pathname(e, r.c_str());
            meta_row m;
            if (row(st.st_ino, &m)) {
                archive_entry_set_mode(e, m.mode);
                archive_entry_set_uid(e, m.uid);
                archive_entry_set_gid(e, m.gid);
                archive_entry_set_uname(e, nullptr);
                archive_entry_set_gname(e, nullptr);
                if ((m.mode & S_IFMT) == S_IFCHR || (m.mode & S_IFMT) == S_IFBLK) {
                    archive_entry_set_size(e, 0);
                    archive_entry_set_rdevmajor(e, guest::dev_major(m.rdev));
                    archive_entry_set_rdevminor(e, guest::dev_minor(m.rdev));
                }
            } else {
                archive_entry_set_uid(e, 0);
                archive_entry_set_gid(e, 0);
            }
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t n2 = readlink(h.c_str(), target, sizeof(target) - 1);
                if (n2 >= 0) {
                    target[n2] = 0;
                    archive_entry_set_symlink(e, target);
                }
            }
            bool ok = write(e, h);
            archive_entry_free(e);
            if (!ok) return false;
            if (S_ISDIR(st.st_mode) && !walk(r)) return false;
        }
        return true;
    }
};

}  // namespace

static int export_from(const char* folder, sqlite3* db, const char* archive_path, char* err, size_t err_size);

int metafs_export(const char* folder, const char* archive_path, char* err, size_t err_size) {
    return export_from(folder, open_db(folder), archive_path, err, err_size);
}

int metafs_export_root(const char* root, const char* archive_path, char* err, size_t err_size) {
    const std::string data = std::string(root) + "/data";
    return export_from(data.c_str(), open_db_file(std::string(root) + "/fsmeta.db"), archive_path, err, err_size);
}

static int export_from(const char* folder, sqlite3* db, const char* archive_path, char* err, size_t err_size) {
    if (!db) return set_error(err, err_size, "metadata database"), -EIO;
    struct archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    archive_write_add_filter_gzip(out);
    exporter x{db, out, archive_entry_linkresolver_new(), folder};
    archive_entry_linkresolver_set_strategy(x.links, archive_format(out));
    int result = 0;
    if (archive_write_open_filename(out, archive_path) != ARCHIVE_OK) {
        set_error(err, err_size, archive_error_string(out));
        result = -EIO;
    } else if (!x.walk("")) {
        set_error(err, err_size, x.error);
        result = -EIO;
    }
    if (archive_write_close(out) != ARCHIVE_OK && result == 0) {
        set_error(err, err_size, archive_error_string(out));
        result = -EIO;
    }
    archive_write_free(out);
    archive_entry_linkresolver_free(x.links);
    sqlite3_close(db);
    return result;
}
