// metafs: the guest root. File contents are host files below the data
// folder R/data (through hostfs, so every lookup stays beneath it); what the
// host cannot keep for the guest lives in R/fsmeta.db beside it, keyed by
// the guest path. A host change and its database change happen inside one
// transaction where the order matters: the database never names a host
// object that does not exist.
//
// Paths below a bind mount go to its host folder (resolved beneath that
// folder); paths the embedding code's translate hook claims are plain host
// paths with no records.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/task.h"

extern const struct fd_ops metafs_fdops;

namespace {

metafs_db* db_of(struct mount* m) { return static_cast<metafs_db*>(m->data); }

// Paths arrive relative to the mount point with a leading "/"; the root
// may come as "/" or as the empty string, and is the empty key.
struct key {
    char k[MAX_PATH];
    explicit key(const char* path) {
        snprintf(k, sizeof(k), "%s", path);
        size_t n = strlen(k);
        while (n > 0 && k[n - 1] == '/') k[--n] = 0;
    }
    operator const char*() const { return k; }
};

uint32_t euid() { return current ? current->euid : 0; }
uint32_t egid() { return current ? current->egid : 0; }

enum { T_NONE, T_SLOT, T_HOOK };

// Where a path's host object is: in the data folder, beneath a bind
// mount's host folder (a temporary mount of that folder and the path below
// it, for hostfs's own operations), or at a host path the hook named.
struct target {
    int kind = T_NONE;
    char host[MAX_PATH];
    char rel[MAX_PATH];
    struct mount slot {};
    int error = 0;
    explicit target(const char* path) {
        slot.root_fd = -1;
        bool hook = false;
        if (!bind_mount_translate_path_ex(path, host, sizeof(host), &hook)) return;
        if (hook) {
            kind = T_HOOK;
            return;
        }
        const char* rest = "";
        int n = bind_mount_slot(path, &rest, nullptr);
        if (n < 0) return;
        kind = T_SLOT;
        slot.root_fd = bind_mount_open_slot(n, rest, rel, sizeof(rel));
        if (slot.root_fd < 0) error = errno_map();
    }
    ~target() {
        if (slot.root_fd >= 0) close(slot.root_fd);
    }
    target(const target&) = delete;
    target& operator=(const target&) = delete;
};

int host_result(int r) { return r < 0 ? errno_map() : 0; }

bool write_like(int flags) {
    return (flags & (guest::O_WRONLY_ | guest::O_RDWR_ | guest::O_CREAT_ | guest::O_TRUNC_ | guest::O_APPEND_)) != 0;
}

struct fd* fd_error(int err) { return ERR_PTR<struct fd>(err); }

int metafs_mount(struct mount* m) {
    const char* slash = strrchr(m->source, '/');
    const char* base = slash ? slash + 1 : m->source;
    if (strcmp(base, "data") != 0) {
        ziv_printk("metafs: the source \"%s\" is not a data folder\n", m->source);
        return -EINVAL;
    }
    std::string db_path = std::string(m->source, (size_t)(base - m->source)) + "fsmeta.db";
    int err = hostfs.mount(m);
    if (err < 0) return err;
    auto* db = new metafs_db;
    err = fake_db_init(db, db_path.c_str(), m->root_fd);
    if (err < 0) {
        delete db;
        hostfs.umount(m);
        return err;
    }
    m->data = db;
    bind_mount_set_host(m);
    return 0;
}

int metafs_umount(struct mount* m) {
    if (auto* db = db_of(m)) {
        int rc = fake_db_deinit(db);
        if (rc != 0) ziv_printk("sqlite failed to close: %d\n", rc);
        delete db;
        m->data = nullptr;
    }
    if (bind_mount_host() == m) bind_mount_set_host(nullptr);
    return hostfs.umount(m);
}

struct fd* metafs_open(struct mount* m, const char* path, int flags, int mode) {
    key k(path);
    if (write_like(flags) && bind_mount_read_only(k)) return fd_error(-EROFS);
    target t(k);
    if (t.error) return fd_error(t.error);
    metafs_db* db = db_of(m);
    struct fd* f;
    if (t.kind == T_HOOK) {
        const int hflags = guest::open_flags_to_host((uint32_t)flags) | O_CLOEXEC;
        int fd = open(t.host, hflags & ~O_TRUNC, 0666);
        if (fd < 0) return fd_error(errno_map());
        f = hostfs_adopt_opened(fd, hflags);
        if (IS_ERR(f)) return f;
        if (write_like(flags)) metafs_record_change(k, CHANGE_WRITTEN);
        struct stat st;
        f->fake_inode = fstat(fd, &st) == 0 ? st.st_ino : 1;
        return f;
    }
    if (t.kind == T_SLOT) {
        f = hostfs.open(&t.slot, t.rel, flags, 0666);
        if (IS_ERR(f)) return f;
        if (write_like(flags)) metafs_record_change(k, CHANGE_WRITTEN);
    } else {
        f = hostfs.open(m, k, flags, 0666);
        if (IS_ERR(f)) return f;
    }
    uint64_t inode = 0;
    fake_stat st{};
    db_begin_read(db);
    if (path_read_stat(db, k, &st, &inode)) {
        f->cached_stat = st;
        f->cached_stat_valid = 1;
    }
    int err = db_commit(db);
    if (err == 0 && inode == 0 && (flags & guest::O_CREAT_)) {
        fake_stat fresh{((uint32_t)mode & 07777) | guest::S_IFREG_, euid(), egid(), 0};
        db_begin_write(db);
        inode = path_get_inode(db, k);
        if (inode == 0) inode = path_create(db, k, &fresh);
        err = db_commit(db);
    }
    if (err == 0 && inode == 0 && bind_mount_within(k)) inode = bind_mount_ensure_inode(db, m, k);
    if (err < 0 || inode == 0) {
        fd_close(f);
        return fd_error(err < 0 ? err : -ENOENT);
    }
    f->fake_inode = inode;
    f->ops = &metafs_fdops;
    f->inode = inode_get(m, inode);
    if (!f->inode) {
        fd_close(f);
        return fd_error(-ENOMEM);
    }
    return f;
}

// A new description of what f is open on, which its path may no longer
// name (a removed working folder's ".", a removed file's /proc link): the
// host object opened again, with f's record. Opened to write, it goes to
// the feed under the names its record still has, as an open by a name
// does (the name it was opened by may be gone, another link left).
struct fd* metafs_reopen(struct fd* f, int flags) {
    struct fd* again = hostfs.reopen(f, flags);
    if (IS_ERR(again)) return again;
    again->fake_inode = f->fake_inode;
    again->ops = f->ops;
    if (write_like(flags) && !(flags & guest::O_PATH_) && f->ops == &metafs_fdops && f->fake_inode) {
        metafs_db* db = db_of(f->mount);
        std::vector<std::string> names;
        db_begin_read(db);
        inode_paths(db, f->fake_inode, [&](const char* path) {
            names.push_back(path);
            return true;
        });
        db_commit(db);
        for (const std::string& name : names) metafs_record_change(name.c_str(), CHANGE_WRITTEN);
    }
    return again;
}

ssize_t metafs_readlink(struct mount* m, const char* path, char* buf, size_t size) {
    key k(path);
    metafs_db* db = db_of(m);
    fake_stat st{};
    db_begin_read(db);
    if (!path_read_stat(db, k, &st, nullptr)) {
        db_rollback(db);
        return -ENOENT;
    }
    if ((st.mode & guest::S_IFMT_) != guest::S_IFLNK_) {
        db_rollback(db);
        return -EINVAL;
    }
    target t(k);
    ssize_t n;
    if (t.error) {
        n = t.error;
    } else if (t.kind == T_HOOK) {
        n = readlink(t.host, buf, size);
        if (n < 0) n = errno == EINVAL ? -EINVAL : errno_map();
    } else {
        n = t.kind == T_SLOT ? hostfs.readlink(&t.slot, t.rel, buf, size) : hostfs.readlink(m, k, buf, size);
    }
    if (n == -EINVAL) {
        // The link is a host file holding the target.
        struct fd* f = t.kind == T_SLOT ? hostfs.open(&t.slot, t.rel, guest::O_RDONLY_, 0)
                       : t.kind == T_HOOK ? nullptr
                                          : hostfs.open(m, k, guest::O_RDONLY_, 0);
        if (!f) {
            int fd = open(t.host, O_RDONLY | O_CLOEXEC);
            f = fd < 0 ? fd_error(errno_map()) : hostfs_open_fd(fd);
        }
        if (IS_ERR(f)) {
            n = PTR_ERR(f);
        } else {
            n = hostfs_fdops.read(f, buf, size);
            fd_close(f);
        }
    }
    int err = db_commit(db);
    return err < 0 ? err : n;
}

int metafs_link(struct mount* m, const char* src_path, const char* dst_path) {
    key src(src_path), dst(dst_path);
    if (bind_mount_read_only(dst)) return -EROFS;
    target a(src), b(dst);
    if ((a.kind == T_HOOK) != (b.kind == T_HOOK) || (a.kind == T_SLOT) != (b.kind == T_SLOT)) return -EXDEV;
    if (a.kind == T_HOOK) {
        if (link(a.host, b.host) < 0) return errno_map();
        metafs_record_change(dst, CHANGE_WRITTEN);
        return 0;
    }
    if (a.error || b.error) return a.error ? a.error : b.error;
    metafs_db* db = db_of(m);
    db_begin_write(db);
    int err = a.kind == T_SLOT ? linkat(a.slot.root_fd, a.rel, b.slot.root_fd, b.rel, 0) < 0 ? errno_map() : 0
                               : hostfs.link(m, src, dst);
    if (err < 0) {
        db_rollback(db);
        return err;
    }
    path_link(db, src, dst);
    err = db_commit(db);
    if (err == 0 && a.kind == T_SLOT) metafs_record_change(dst, CHANGE_WRITTEN);
    return err;
}

int remove_path(struct mount* m, const char* path, bool dir) {
    key k(path);
    if (bind_mount_read_only(k)) return -EROFS;
    target t(k);
    if (t.kind == T_HOOK) {
        if ((dir ? rmdir(t.host) : unlink(t.host)) < 0) return errno_map();
        metafs_record_change(k, CHANGE_REMOVED);
        return 0;
    }
    if (t.error) return t.error;
    metafs_db* db = db_of(m);
    if (bind_mount_within(k)) bind_mount_ensure_inode(db, m, k);
    int err;
    if (t.kind == T_SLOT) {
        err = unlinkat(t.slot.root_fd, t.rel, dir ? AT_REMOVEDIR : 0) < 0 ? errno_map() : 0;
        if (err < 0) return err;
        db_begin_write(db);
    } else {
        db_begin_write(db);
        err = dir ? hostfs.rmdir(m, k) : hostfs.unlink(m, k);
        if (err < 0) {
            db_rollback(db);
            return err;
        }
    }
    uint64_t inode = path_unlink(db, k);
    err = db_commit(db);
    if (t.kind == T_SLOT) metafs_record_change(k, CHANGE_REMOVED);
    if (inode) inode_check_orphaned(m, inode);
    return err;
}

int metafs_unlink(struct mount* m, const char* path) { return remove_path(m, path, false); }
int metafs_rmdir(struct mount* m, const char* path) { return remove_path(m, path, true); }

int metafs_rename(struct mount* m, const char* src_path, const char* dst_path, unsigned flags) {
    key src(src_path), dst(dst_path);
    if (bind_mount_read_only(src) || bind_mount_read_only(dst)) return -EROFS;
    target a(src), b(dst);
    if ((a.kind == T_NONE) != (b.kind == T_NONE) || (a.kind == T_HOOK) != (b.kind == T_HOOK)) return -EXDEV;
    const bool exchange = flags & guest::RENAME_EXCHANGE_;
    // The host's renameat2 answers the refusals and makes the swap atomic;
    // the records follow it.
    unsigned hflags = (flags & guest::RENAME_NOREPLACE_ ? RENAME_NOREPLACE : 0) | (exchange ? RENAME_EXCHANGE : 0);
    if (a.kind == T_HOOK) {
        if (renameat2(AT_FDCWD, a.host, AT_FDCWD, b.host, hflags) < 0) return errno_map();
        metafs_record_change(src, exchange ? CHANGE_MOVED_IN : CHANGE_REMOVED);
        metafs_record_change(dst, CHANGE_MOVED_IN);
        return 0;
    }
    if (a.error || b.error) return a.error ? a.error : b.error;
    if (a.kind == T_SLOT && renameat2(a.slot.root_fd, a.rel, b.slot.root_fd, b.rel, hflags) < 0) return errno_map();
    metafs_db* db = db_of(m);
    db_begin_write(db);
    uint64_t old = path_get_inode(db, dst);
    uint64_t moved = path_get_inode(db, src);
    // Two names of one file: rename leaves both as they are (a swap too);
    // the name is still taken for one that must not replace.
    if (old != 0 && old == moved) {
        int err = db_commit(db);
        return flags & guest::RENAME_NOREPLACE_ ? -EEXIST : err;
    }
    bool orphan = false;
    if (exchange) {
        // Through a name no path can have (every path starts with "/").
        static const char aside[] = "\x01";
        path_rename(db, src, aside);
        path_rename(db, dst, src);
        path_rename(db, aside, dst);
    } else {
        path_rename(db, src, dst);
        orphan = old != 0 && old != moved;
        if (orphan) inode_note_orphan(db, old);
    }
    int err;
    if (a.kind == T_SLOT) {
        err = db_commit(db);
        metafs_record_change(src, exchange ? CHANGE_MOVED_IN : CHANGE_REMOVED);
        metafs_record_change(dst, CHANGE_MOVED_IN);
    } else {
        err = hostfs.rename(m, src, dst, flags);
        if (err < 0) {
            db_rollback(db);
            return err;
        }
        err = db_commit(db);
    }
    if (orphan) inode_check_orphaned(m, old);
    return err;
}

int metafs_symlink(struct mount* m, const char* target_text, const char* path) {
    key k(path);
    if (bind_mount_read_only(k)) return -EROFS;
    target t(k);
    if (t.kind == T_HOOK) return -EPERM;
    if (t.error) return t.error;
    struct mount* where = t.kind == T_SLOT ? &t.slot : m;
    const char* name = t.kind == T_SLOT ? t.rel : (const char*)k;
    metafs_db* db = db_of(m);
    db_begin_write(db);
    struct fd* f = hostfs.open(where, name, guest::O_WRONLY_ | guest::O_CREAT_ | guest::O_EXCL_, 0666);
    if (IS_ERR(f)) {
        db_rollback(db);
        return (int)PTR_ERR(f);
    }
    size_t len = strlen(target_text);
    ssize_t n = hostfs_fdops.write(f, target_text, len);
    fd_close(f);
    if (n < 0 || (size_t)n != len) {
        int err = n < 0 ? (int)n : -EIO;
        hostfs.unlink(where, name);
        db_rollback(db);
        return err;
    }
    fake_stat st{guest::S_IFLNK_ | 0777, euid(), egid(), 0};
    path_create(db, k, &st);
    int err = db_commit(db);
    if (err == 0 && t.kind == T_SLOT) metafs_record_change(k, CHANGE_WRITTEN);
    return err;
}

int metafs_mknod(struct mount* m, const char* path, uint32_t mode, uint64_t dev) {
    key k(path);
    if (bind_mount_read_only(k)) return -EROFS;
    uint32_t type = mode & guest::S_IFMT_;
    if (type == guest::S_IFCHR_ || type == guest::S_IFBLK_) {
        if (euid() != 0) return -EPERM;
    }
    target t(k);
    if (t.kind == T_HOOK) return -EPERM;
    if (t.error) return t.error;
    struct mount* where = t.kind == T_SLOT ? &t.slot : m;
    const char* name = t.kind == T_SLOT ? t.rel : (const char*)k;
    uint32_t host_mode = type == guest::S_IFCHR_ || type == guest::S_IFBLK_ || type == guest::S_IFSOCK_ || type == 0
                             ? (guest::S_IFREG_ | 0666)
                             : (type | 0666);
    int err = hostfs.mknod(where, name, host_mode, 0);
    if (err < 0 && err != -EEXIST) return err;
    const bool made = err == 0;
    metafs_db* db = db_of(m);
    db_begin_write(db);
    if (path_get_inode(db, k) == 0) {
        fake_stat st{(type ? mode : (mode | guest::S_IFREG_)), euid(), egid(),
                     type == guest::S_IFCHR_ || type == guest::S_IFBLK_ ? (uint32_t)dev : 0};
        path_create(db, k, &st);
    } else if (err == -EEXIST) {
        // The guest's name is taken (binding a local socket to it twice
        // must fail, or the first socket can no longer be reached).
        db_commit(db);
        return -EEXIST;
    }
    err = db_commit(db);
    if (err == 0 && made && t.kind == T_SLOT) metafs_record_change(k, CHANGE_WRITTEN);
    return err;
}

int metafs_mkdir(struct mount* m, const char* path, uint32_t mode) {
    key k(path);
    if (bind_mount_read_only(k)) return -EROFS;
    target t(k);
    if (t.kind == T_HOOK) {
        if (mkdir(t.host, 0777) < 0) return errno_map();
        metafs_record_change(k, CHANGE_WRITTEN);
        return 0;
    }
    if (t.error) return t.error;
    metafs_db* db = db_of(m);
    if (t.kind == T_SLOT) {
        if (mkdirat(t.slot.root_fd, t.rel, 0777) < 0) return errno_map();
        db_begin_write(db);
    } else {
        db_begin_write(db);
        int err = hostfs.mkdir(m, k, 0777);
        if (err < 0) {
            db_rollback(db);
            return err;
        }
    }
    fake_stat st{(mode & 07777) | guest::S_IFDIR_, euid(), egid(), 0};
    path_create(db, k, &st);
    int err = db_commit(db);
    if (err < 0) {
        // Without its record the new folder is not the guest's: left on the
        // host it would hide nothing yet keep the name from being made again.
        if (t.kind == T_SLOT) unlinkat(t.slot.root_fd, t.rel, AT_REMOVEDIR);
        else hostfs.rmdir(m, k);
        return err;
    }
    if (t.kind == T_SLOT) metafs_record_change(k, CHANGE_WRITTEN);
    return err;
}

void apply(statbuf* out, uint64_t inode, const fake_stat& st) {
    // A link the guest made is a host file holding its target, whose
    // blocks are a file's: as on a disk, a target shorter than 60 bytes is
    // kept in the inode, a longer one takes a block.
    if ((st.mode & guest::S_IFMT_) == guest::S_IFLNK_ && (out->mode & guest::S_IFMT_) != guest::S_IFLNK_)
        out->blocks = out->size < 60 ? 0 : (out->blksize ? out->blksize : 4096) / 512;
    out->inode = inode;
    out->mode = st.mode;
    out->uid = st.uid;
    out->gid = st.gid;
    out->rdev = st.rdev;
}

void host_fill(statbuf* out, const struct stat& hs, bool plain_modes) {
    statbuf_from_host(out, &hs);
    if (plain_modes) {
        out->mode = (hs.st_mode & S_IFMT) | (S_ISDIR(hs.st_mode) ? 0755 : 0644);
        out->uid = out->gid = 0;
        out->rdev = 0;
    }
}

int slot_stat(target& t, struct stat* hs) {
    int fd = openat(t.slot.root_fd, t.rel, O_PATH | O_CLOEXEC);
    if (fd < 0) return errno_map();
    int r = fstat(fd, hs) < 0 ? errno_map() : 0;
    close(fd);
    return r;
}

int metafs_stat(struct mount* m, const char* path, statbuf* out) {
    key k(path);
    target t(k);
    if (t.kind == T_HOOK) {
        struct stat hs;
        if (stat(t.host, &hs) < 0) return errno_map();
        host_fill(out, hs, true);
        return 0;
    }
    if (t.error) return t.error;
    metafs_db* db = db_of(m);
    fake_stat st{};
    uint64_t inode = 0;
    db_begin_read(db);
    bool found = path_read_stat(db, k, &st, &inode);
    int err;
    if (!found) {
        db_rollback(db);
        if (!bind_mount_within(k)) return -ENOENT;
        if (!bind_mount_ensure_inode(db, m, k)) return -ENOENT;
        db_begin_read(db);
        found = path_read_stat(db, k, &st, &inode);
        if ((err = db_commit(db)) < 0) return err;
        if (!found) return -ENOENT;
    } else if ((err = db_commit(db)) < 0) {
        return err;
    }
    if (t.kind == T_SLOT) {
        struct stat hs;
        if ((err = slot_stat(t, &hs)) < 0) return err;
        statbuf_from_host(out, &hs);
    } else if ((err = hostfs.stat(m, k, out)) < 0) {
        return err;
    }
    apply(out, inode, st);
    return 0;
}

int metafs_fstat(struct fd* f, statbuf* out) {
    int err = hostfs.fstat(f, out);
    if (err < 0) return err;
    if (f->cached_stat_valid) {
        f->cached_stat_valid = 0;
        apply(out, f->fake_inode, f->cached_stat);
        return 0;
    }
    metafs_db* db = db_of(f->mount);
    fake_stat st{};
    db_begin_read(db);
    if (f->fake_inode && inode_read_stat_if_exist(db, f->fake_inode, &st)) {
        if ((err = db_commit(db)) < 0) return err;
        apply(out, f->fake_inode, st);
        return 0;
    }
    db_rollback(db);
    char path[MAX_PATH];
    if (f->mount->fs->getpath(f, path) < 0) return -ENOENT;
    char host[MAX_PATH];
    bool hook = false;
    if (bind_mount_translate_path_ex(path, host, sizeof(host), &hook) && hook) {
        out->mode = (out->mode & guest::S_IFMT_) | ((out->mode & guest::S_IFMT_) == guest::S_IFDIR_ ? 0755 : 0644);
        out->uid = out->gid = 0;
        out->rdev = 0;
        return 0;
    }
    return -ENOENT;
}

int change_record(fake_stat* st, int attr, uint64_t value) {
    switch (attr) {
        case ATTR_UID: st->uid = (uint32_t)value; return 0;
        case ATTR_GID: st->gid = (uint32_t)value; return 0;
        case ATTR_MODE: st->mode = (st->mode & guest::S_IFMT_) | ((uint32_t)value & 07777); return 0;
        default: ziv_printk("attr_size should be handled by hostfs\n"); return -EIO;
    }
}

// A hooked file cut by name is cut as ftruncate cuts it (a map of it in
// any address space may hold its pages: mem_file_cut). Whatever else the
// name is (a folder, a fifo, a device: nothing to open for it) is left to
// the host's truncate and its answer.
static int hook_cut(const char* host, uint64_t size) {
    struct stat st;
    if (stat(host, &st) != 0 || !S_ISREG(st.st_mode)) return host_result(truncate(host, (off_t)size));
    // (O_NONBLOCK: a name replaced by a fifo meanwhile is not waited on.)
    int fd = open(host, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_map();
    const int r = mem_file_cut(fd, size) < 0 ? errno_map() : 0;
    close(fd);
    return r;
}

int metafs_setattr(struct mount* m, const char* path, int attr, uint64_t value) {
    key k(path);
    if (bind_mount_read_only(k)) return -EROFS;
    target t(k);
    if (t.kind == T_HOOK) {
        if (attr == ATTR_MODE) return host_result(chmod(t.host, (mode_t)(value & 07777)));
        if (attr != ATTR_SIZE) return 0;
        int err = hook_cut(t.host, value);
        if (err == 0) metafs_record_change(k, CHANGE_TRUNCATED);
        return err;
    }
    if (t.error) return t.error;
    if (attr == ATTR_SIZE) {
        int err = t.kind == T_SLOT ? hostfs.setattr(&t.slot, t.rel, attr, value) : hostfs.setattr(m, k, attr, value);
        if (err == 0 && t.kind == T_SLOT) metafs_record_change(k, CHANGE_TRUNCATED);
        return err;
    }
    metafs_db* db = db_of(m);
    fake_stat st{};
    uint64_t inode = 0;
    db_begin_read(db);
    if (!path_read_stat(db, k, &st, &inode)) {
        db_rollback(db);
        if (!bind_mount_within(k) || !bind_mount_ensure_inode(db, m, k)) return -ENOENT;
        db_begin_read(db);
        if (!path_read_stat(db, k, &st, &inode)) {
            db_rollback(db);
            return -ENOENT;
        }
    }
    int err = change_record(&st, attr, value);
    if (err < 0) {
        db_rollback(db);
        return err;
    }
    inode_write_stat(db, inode, &st);
    return db_commit(db);
}

// The times of a path's host object where it is: the hook's host path, the
// file below a bound folder, or the data folder's.
static int metafs_utime(struct mount* m, const char* path, guest::timespec atime, guest::timespec mtime) {
    key k(path);
    if (bind_mount_read_only(k)) return -EROFS;
    target t(k);
    if (t.kind == T_HOOK) {
        // (UTIME_NOW and UTIME_OMIT are the host's values too.)
        struct timespec ts[2] = {{(time_t)atime.sec, (long)atime.nsec}, {(time_t)mtime.sec, (long)mtime.nsec}};
        return host_result(utimensat(AT_FDCWD, t.host, ts, AT_SYMLINK_NOFOLLOW));
    }
    if (t.error) return t.error;
    return t.kind == T_SLOT ? hostfs.utime(&t.slot, t.rel, atime, mtime) : hostfs.utime(m, k, atime, mtime);
}

int metafs_fsetattr(struct fd* f, int attr, uint64_t value) {
    if (attr == ATTR_SIZE) return hostfs.fsetattr(f, attr, value);
    metafs_db* db = db_of(f->mount);
    fake_stat st{};
    db_begin_read(db);
    bool found = f->fake_inode && inode_read_stat_if_exist(db, f->fake_inode, &st);
    int err = db_commit(db);
    if (err < 0) return err;
    if (!found) return attr == ATTR_MODE ? host_result(fchmod(f->real_fd, (mode_t)(value & 07777))) : 0;
    db_begin_write(db);
    if (!inode_read_stat_if_exist(db, f->fake_inode, &st) || (err = change_record(&st, attr, value)) < 0) {
        db_rollback(db);
        return err < 0 ? err : -ENOENT;
    }
    inode_write_stat(db, f->fake_inode, &st);
    return db_commit(db);
}

void metafs_inode_orphaned(struct mount* m, uint64_t inode) {
    metafs_db* db = db_of(m);
    if (!db) return;
    db_begin_write(db);
    inode_try_cleanup(db, inode);
    inode_clear_orphan(db, inode);
    db_commit(db);
}

// The database of the listing under way on this thread, whose entries are
// all looked up in one read transaction (see metafs_readdir_begin).
thread_local metafs_db* listing_db = nullptr;

// A listing call looks up every entry it returns: in one transaction
// rather than one each.
void metafs_readdir_begin(struct fd* f) {
    metafs_db* db = db_of(f->mount);
    if (!db || listing_db) return;
    db_begin_read(db);
    listing_db = db;
}

void metafs_readdir_end(struct fd*) {
    if (!listing_db) return;
    db_commit(listing_db);
    listing_db = nullptr;
}

int metafs_readdir(struct fd* f, dir_entry* out) {
    assert(f->ops == &metafs_fdops && "fd->ops == &metafs_fdops");
    metafs_db* db = db_of(f->mount);
    const bool listing = listing_db == db;
    char dir[MAX_PATH];
    if (fd_mount_path(f, dir) < 0) dir[0] = 0;
    key base(dir);
    for (;;) {
        int r = hostfs_fdops.readdir(f, out);
        if (r <= 0) return r;
        // Names only, and only of the chat app's folders, when asked for.
        if (ziv_verbose_trace_enabled && (strstr(dir, "tovick") || strstr(dir, "Library/TovickChat")))
            fprintf(stderr, "metafs_readdir: getpath=\"%s\" entry=\"%s\"\n", dir, out->name);
        char path[MAX_PATH];
        if (strcmp(out->name, ".") == 0) {
            snprintf(path, sizeof(path), "%s", (const char*)base);
        } else if (strcmp(out->name, "..") == 0) {
            snprintf(path, sizeof(path), "%s", (const char*)base);
            char* slash = strrchr(path, '/');
            if (slash) *slash = 0;
        } else if ((size_t)snprintf(path, sizeof(path), "%s/%s", (const char*)base, out->name) >= sizeof(path)) {
            continue;  // a name no guest path can hold
        }
        char host[MAX_PATH];
        bool hook = false;
        if (bind_mount_translate_path_ex(path, host, sizeof(host), &hook) && hook) {
            // What stat gives of a hooked path: its host file's, followed.
            struct stat hs;
            out->type = stat(host, &hs) == 0 ? (uint8_t)IFTODT(hs.st_mode) : 0;
            return 1;
        }
        // The entry's type is its record's, as stat gives it (a FIFO kept as
        // a plain host file is a FIFO), read with the inode in one lookup.
        fake_stat st{};
        uint64_t inode = 0;
        if (!listing) db_begin_read(db);
        bool found = path_read_stat(db, path, &st, &inode);
        if (!listing) db_commit(db);
        if (found) {
            out->inode = inode;
            out->type = guest::dt_of_mode(st.mode);
            return 1;
        }
        // Host files without a record are not the guest's, except below a
        // bind mount, whose host folder is what it shows (its record is
        // written in a transaction of its own).
        if (bind_mount_within(path)) {
            if (listing) db_commit(db);
            inode = bind_mount_ensure_inode(db, f->mount, path);
            if (inode != 0) {
                db_begin_read(db);
                found = path_read_stat(db, path, &st, nullptr);
                db_commit(db);
            }
            if (listing) db_begin_read(db);
            if (inode != 0) {
                out->inode = inode;
                out->type = found ? guest::dt_of_mode(st.mode) : 0;
                return 1;
            }
        }
    }
}

}  // namespace

// Opens any existing name of an inode.
struct fd* metafs_open_inode(struct mount* m, uint64_t inode) {
    metafs_db* db = db_of(m);
    struct fd* found = fd_error(-ENOENT);
    db_begin_read(db);
    inode_paths(db, inode, [&](const char* path) {
        struct fd* f = hostfs.open(m, path, guest::O_RDWR_, 0);
        if (IS_ERR(f) && PTR_ERR(f) == -EISDIR) f = hostfs.open(m, path, guest::O_RDONLY_, 0);
        if (IS_ERR(f) && PTR_ERR(f) == -ENOENT) return true;
        found = f;
        return false;
    });
    db_commit(db);
    if (!IS_ERR(found)) {
        found->fake_inode = inode;
        found->ops = &metafs_fdops;
    }
    return found;
}

static struct fd_ops make_metafs_fdops() {
    struct fd_ops o = hostfs_fdops;
    o.readdir = metafs_readdir;
    o.readdir_begin = metafs_readdir_begin;
    o.readdir_end = metafs_readdir_end;
    return o;
}

const struct fd_ops metafs_fdops = make_metafs_fdops();

const struct fs_ops metafs = {
    .name = "fake",
    .magic = 0x66616b65,
    .mount = metafs_mount,
    .umount = metafs_umount,
    .statfs = hostfs.statfs,
    .open = metafs_open,
    .readlink = metafs_readlink,
    .link = metafs_link,
    .unlink = metafs_unlink,
    .rmdir = metafs_rmdir,
    .rename = metafs_rename,
    .symlink = metafs_symlink,
    .mknod = metafs_mknod,
    .mkdir = metafs_mkdir,
    .close = hostfs.close,
    .stat = metafs_stat,
    .fstat = metafs_fstat,
    .setattr = metafs_setattr,
    .fsetattr = metafs_fsetattr,
    .utime = metafs_utime,
    .getpath = hostfs.getpath,
    .flock = hostfs.flock,
    .inode_orphaned = metafs_inode_orphaned,
    .reopen = metafs_reopen,
};
