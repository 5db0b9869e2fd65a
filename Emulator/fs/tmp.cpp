// tmpfs: a file system held in host memory (create, read, write, mkdir,
// list, stat; no removal or renaming).
#include <sys/mman.h>
#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/task.h"

struct tmpfs_inode {
    uint32_t refcount;
    struct lock lock;
    statbuf stat;
    char* data;
};

struct tmpfs_entry {
    char name[257];
    struct tmpfs_inode* inode;
    uint64_t id;
    struct tmpfs_entry* parent;
    struct list children;
    uint64_t next_id;
    uint32_t refcount;
    struct lock lock;
    struct list siblings;
};

static std::atomic<uint64_t> next_inode{1};

static struct tmpfs_inode* inode_new(uint32_t mode) {
    auto* i = (struct tmpfs_inode*)calloc(1, sizeof(struct tmpfs_inode));
    if (!i) return nullptr;
    i->refcount = 1;
    lock_init(&i->lock);
    i->stat.inode = next_inode.fetch_add(1);
    i->stat.mode = mode;
    i->stat.uid = current ? current->euid : 0;
    i->stat.gid = current ? current->egid : 0;
    return i;
}

// File contents are guest memory as much as its anonymous pages are: they
// are charged to the same cap and brake, so tmpfs cannot grow past them.
static int64_t data_pages(uint64_t size) { return (int64_t)((size + 4095) / 4096); }

static void inode_put(struct tmpfs_inode* i) {
    if (__atomic_sub_fetch(&i->refcount, 1, __ATOMIC_SEQ_CST) != 0) return;
    if (int64_t n = data_pages(i->stat.size)) anon_pages_unreserve(n);
    free(i->data);
    lock_destroy(&i->lock);
    free(i);
}

static struct tmpfs_entry* entry_get(struct tmpfs_entry* e) {
    __atomic_add_fetch(&e->refcount, 1, __ATOMIC_SEQ_CST);
    return e;
}

static void entry_put(struct tmpfs_entry* e) {
    while (e && __atomic_sub_fetch(&e->refcount, 1, __ATOMIC_SEQ_CST) == 0) {
        struct tmpfs_entry* parent = e->parent;
        if (parent) {
            lock(&parent->lock);
            klist_remove(&e->siblings);
            unlock(&parent->lock);
        }
        inode_put(e->inode);
        lock_destroy(&e->lock);
        free(e);
        e = parent;
    }
}

static bool is_dir(struct tmpfs_inode* i) { return (i->stat.mode & guest::S_IFMT_) == guest::S_IFDIR_; }

static struct tmpfs_entry* entry_new(const char* name, struct tmpfs_inode* inode) {
    auto* e = (struct tmpfs_entry*)calloc(1, sizeof(struct tmpfs_entry));
    if (!e) return nullptr;
    snprintf(e->name, sizeof(e->name), "%s", name);
    e->inode = inode;
    e->refcount = 1;
    klist_init(&e->children);
    klist_init(&e->siblings);
    lock_init(&e->lock);
    return e;
}

// Adds a named entry to dir (the caller holds dir->lock). Consumes the inode reference.
static int dir_link_locked(struct tmpfs_entry* dir, const char* name, struct tmpfs_inode* inode,
                           struct tmpfs_entry** out) {
    if (!is_dir(dir->inode)) {
        inode_put(inode);
        return -ENOTDIR;
    }
    struct tmpfs_entry* e = entry_new(name, inode);
    if (!e) {
        inode_put(inode);
        return -ENOMEM;
    }
    e->parent = entry_get(dir);
    e->id = dir->next_id++;
    klist_add_tail(&dir->children, &e->siblings);
    if (out) *out = entry_get(e);
    return 0;
}

static struct tmpfs_entry* find_child(struct tmpfs_entry* dir, const char* name) {
    for (list* l = dir->children.next; l != &dir->children; l = l->next) {
        auto* c = klist_entry(l, struct tmpfs_entry, siblings);
        if (strcmp(c->name, name) == 0) return c;
    }
    return nullptr;
}

// Returns the entry (with a reference) for path, or with `parent` its parent
// directory and the last name in *last.
static struct tmpfs_entry* lookup(struct tmpfs_entry* root, const char* path, bool parent, char* last) {
    struct tmpfs_entry* cur = entry_get(root);
    const char* cursor = path;
    char comp[256];
    int err = 0;
    if (last) last[0] = '\0';
    while (path_next_component(&cursor, comp, &err)) {
        if (parent && *cursor == '\0') {
            strcpy(last, comp);
            return cur;
        }
        lock(&cur->lock);
        if (!is_dir(cur->inode)) {
            unlock(&cur->lock);
            entry_put(cur);
            return ERR_PTR<struct tmpfs_entry>(-ENOTDIR);
        }
        struct tmpfs_entry* child = find_child(cur, comp);
        if (child) entry_get(child);
        unlock(&cur->lock);
        entry_put(cur);
        if (!child) return ERR_PTR<struct tmpfs_entry>(-ENOENT);
        cur = child;
    }
    if (err < 0) {
        entry_put(cur);
        return ERR_PTR<struct tmpfs_entry>(err);
    }
    return cur;
}

static struct tmpfs_entry* root_of(struct mount* m) { return (struct tmpfs_entry*)m->data; }

static int tmpfs_mount(struct mount* m) {
    struct tmpfs_inode* i = inode_new(guest::S_IFDIR_ | 0777);
    if (!i) return -ENOMEM;
    struct tmpfs_entry* root = entry_new("", i);
    if (!root) {
        inode_put(i);
        return -ENOMEM;
    }
    m->data = root;
    return 0;
}

static void tree_free(struct tmpfs_entry* e) {
    while (!klist_empty(&e->children)) {
        auto* c = klist_entry(e->children.next, struct tmpfs_entry, siblings);
        klist_remove(&c->siblings);
        tree_free(c);
    }
    inode_put(e->inode);
    lock_destroy(&e->lock);
    free(e);
}

// A mount with descriptors or inodes in use is refused before this runs
// (its reference count is not zero), so the tree can go as a whole.
static int tmpfs_umount(struct mount* m) {
    struct tmpfs_entry* root = root_of(m);
    if (root) tree_free(root);
    m->data = nullptr;
    return 0;
}

extern const struct fd_ops tmpfs_fdops;

static struct fd* make_fd(struct tmpfs_entry* e) {
    struct fd* f = fd_create(&tmpfs_fdops);
    if (!f) {
        entry_put(e);
        return ERR_PTR<struct fd>(-ENOMEM);
    }
    f->tmpfs.entry = e;
    lock(&e->lock);
    if (!klist_empty(&e->children))
        f->tmpfs.cursor = entry_get(klist_entry(e->children.next, struct tmpfs_entry, siblings));
    unlock(&e->lock);
    return f;
}

static struct fd* tmpfs_open(struct mount* m, const char* path, int flags, int mode) {
    struct tmpfs_entry* e;
    if ((flags & guest::O_CREAT_) && path[0] != '\0') {
        char last[256];
        struct tmpfs_entry* dir = lookup(root_of(m), path, true, last);
        if (IS_ERR(dir)) return ERR_PTR<struct fd>(PTR_ERR(dir));
        lock(&dir->lock);
        if (!is_dir(dir->inode)) {
            unlock(&dir->lock);
            entry_put(dir);
            return ERR_PTR<struct fd>(-ENOTDIR);
        }
        e = find_child(dir, last);
        if (e) {
            if (flags & guest::O_EXCL_) {
                unlock(&dir->lock);
                entry_put(dir);
                return ERR_PTR<struct fd>(-EEXIST);
            }
            entry_get(e);
        } else {
            struct tmpfs_inode* i = inode_new(guest::S_IFREG_ | ((uint32_t)mode & 07777));
            int err = i ? dir_link_locked(dir, last, i, &e) : -ENOMEM;
            if (err < 0) {
                unlock(&dir->lock);
                entry_put(dir);
                return ERR_PTR<struct fd>(err);
            }
        }
        unlock(&dir->lock);
        entry_put(dir);
    } else {
        e = lookup(root_of(m), path, false, nullptr);
        if (IS_ERR(e)) return ERR_PTR<struct fd>(PTR_ERR(e));
    }
    // (Whether the caller may write the file was checked before the open.)
    if ((flags & guest::O_TRUNC_) && !is_dir(e->inode)) {
        struct tmpfs_inode* i = e->inode;
        lock(&i->lock);
        if (int64_t n = data_pages(i->stat.size)) anon_pages_unreserve(n);
        free(i->data);
        i->data = nullptr;
        i->stat.size = 0;
        unlock(&i->lock);
    }
    return make_fd(e);
}

static int tmpfs_mkdir(struct mount* m, const char* path, uint32_t mode) {
    if (path[0] == '\0') return -EEXIST;
    char last[256];
    struct tmpfs_entry* dir = lookup(root_of(m), path, true, last);
    if (IS_ERR(dir)) return (int)PTR_ERR(dir);
    lock(&dir->lock);
    int err;
    if (!is_dir(dir->inode))
        err = -ENOTDIR;
    else if (find_child(dir, last))
        err = -EEXIST;
    else {
        struct tmpfs_inode* i = inode_new(guest::S_IFDIR_ | (mode & 07777));
        err = i ? dir_link_locked(dir, last, i, nullptr) : -ENOMEM;
    }
    unlock(&dir->lock);
    entry_put(dir);
    return err;
}

static int tmpfs_stat(struct mount* m, const char* path, statbuf* out) {
    struct tmpfs_entry* e = lookup(root_of(m), path, false, nullptr);
    if (IS_ERR(e)) return (int)PTR_ERR(e);
    lock(&e->inode->lock);
    *out = e->inode->stat;
    unlock(&e->inode->lock);
    entry_put(e);
    return 0;
}

static int tmpfs_fstat(struct fd* f, statbuf* out) {
    struct tmpfs_inode* i = f->tmpfs.entry->inode;
    lock(&i->lock);
    *out = i->stat;
    unlock(&i->lock);
    return 0;
}

static int tmpfs_close(struct fd* f) {
    if (f->tmpfs.cursor) entry_put(f->tmpfs.cursor);
    f->tmpfs.cursor = nullptr;
    if (f->tmpfs.entry) entry_put(f->tmpfs.entry);
    f->tmpfs.entry = nullptr;
    return 0;
}

static int tmpfs_getpath(struct fd* f, char* buf) {
    struct tmpfs_entry* e = f->tmpfs.entry;
    // Collect the names from the entry up to the root, then reverse.
    const char* names[MAX_PATH / 2];
    int n = 0;
    for (struct tmpfs_entry* p = e; p && p->parent; p = p->parent) {
        if (n == (int)(MAX_PATH / 2)) return -ENAMETOOLONG;
        names[n++] = p->name;
    }
    size_t len = 0;
    buf[0] = '\0';
    for (int i = n - 1; i >= 0; i--) {
        size_t l = strlen(names[i]);
        if (len + 1 + l > MAX_PATH - 1) return -ENAMETOOLONG;
        buf[len++] = '/';
        memcpy(buf + len, names[i], l + 1);
        len += l;
    }
    return 0;
}

// A descriptor reads only what it was opened to read and writes only what
// it was opened to write (a folder's too): anything else is EBADF.
static bool opened_to(struct fd* f, bool write) {
    const uint32_t acc = (uint32_t)fd_getflags(f) & guest::O_ACCMODE_;
    return acc == guest::O_RDWR_ || acc == (write ? guest::O_WRONLY_ : guest::O_RDONLY_);
}

// Reads and writes at an offset leave the descriptor's position alone:
// another thread may read or seek it meanwhile. A range whose end would
// pass the largest offset is refused whole.
static ssize_t tmpfs_pread(struct fd* f, void* buf, size_t size, int64_t off) {
    struct tmpfs_inode* i = f->tmpfs.entry->inode;
    if (!opened_to(f, false)) return -EBADF;
    if (off < 0 || size > (uint64_t)(INT64_MAX - off)) return -EINVAL;
    lock(&i->lock);
    if (is_dir(i)) {
        unlock(&i->lock);
        return -EISDIR;
    }
    size_t n = 0;
    if ((uint64_t)off < i->stat.size) {
        n = i->stat.size - (uint64_t)off;
        if (n > size) n = size;
        memcpy(buf, i->data + off, n);
    }
    unlock(&i->lock);
    return (ssize_t)n;
}

static constexpr uint64_t max_file_size = 1ull << 40;

// A descriptor opened to append writes at the file's end, whatever offset
// or position it is given (*end gets where the write ended).
static ssize_t write_at(struct fd* f, const void* buf, size_t size, int64_t off, uint64_t* end_out) {
    struct tmpfs_inode* i = f->tmpfs.entry->inode;
    if (!opened_to(f, true)) return -EBADF;
    if (off < 0 || size > (uint64_t)(INT64_MAX - off)) return -EINVAL;
    const bool append = fd_getflags(f) & guest::O_APPEND_;
    lock(&i->lock);
    if (is_dir(i)) {
        unlock(&i->lock);
        return -EISDIR;
    }
    const uint64_t at = append ? i->stat.size : (uint64_t)off;
    // Writing nothing makes no file longer, wherever it is asked for.
    if (size == 0) {
        unlock(&i->lock);
        return 0;
    }
    if (at > max_file_size || size > max_file_size - at) {
        unlock(&i->lock);
        return -EFBIG;
    }
    uint64_t end = at + size;
    if (end > i->stat.size) {
        int64_t more = data_pages(end) - data_pages(i->stat.size);
        if (more > 0) {
            bool ok = anon_pages_reserve(more);
            anon_pages_precharged(0);
            if (!ok) {
                unlock(&i->lock);
                return -ENOSPC;
            }
        }
        char* d = (char*)realloc(i->data, end ? end : 1);
        if (!d) {
            if (more > 0) anon_pages_unreserve(more);
            unlock(&i->lock);
            return -ENOMEM;
        }
        memset(d + i->stat.size, 0, end - i->stat.size);
        i->data = d;
        i->stat.size = end;
    }
    memcpy(i->data + at, buf, size);
    unlock(&i->lock);
    if (end_out) *end_out = end;
    return (ssize_t)size;
}

static ssize_t tmpfs_pwrite(struct fd* f, const void* buf, size_t size, int64_t off) {
    return write_at(f, buf, size, off, nullptr);
}

// A read or a write at the position holds the descriptor's lock, as a seek
// does: the position moves as one with the transfer, whatever another
// thread does to it meanwhile.
static ssize_t tmpfs_read(struct fd* f, void* buf, size_t size) {
    lock(&f->lock);
    ssize_t n = tmpfs_pread(f, buf, size, (int64_t)f->offset);
    if (n > 0) f->offset += (uint64_t)n;
    unlock(&f->lock);
    return n;
}

static ssize_t tmpfs_write(struct fd* f, const void* buf, size_t size) {
    lock(&f->lock);
    uint64_t end = 0;
    ssize_t n = write_at(f, buf, size, (int64_t)f->offset, &end);
    if (n > 0) f->offset = end;
    unlock(&f->lock);
    return n;
}

static int64_t tmpfs_lseek(struct fd* f, int64_t off, int whence) {
    uint64_t size = 0;
    if (whence == 2) {
        lock(&f->tmpfs.entry->inode->lock);
        size = f->tmpfs.entry->inode->stat.size;
        unlock(&f->tmpfs.entry->inode->lock);
    }
    int err = generic_seek(f, off, whence, size);
    return err < 0 ? err : (int64_t)f->offset;
}

static int tmpfs_readdir(struct fd* f, dir_entry* out) {
    struct tmpfs_entry* dir = f->tmpfs.entry;
    if (!is_dir(dir->inode)) return -ENOTDIR;
    lock(&f->lock);
    lock(&dir->lock);
    struct tmpfs_entry* c = f->tmpfs.cursor;
    if (!c) {
        unlock(&dir->lock);
        unlock(&f->lock);
        return 0;
    }
    out->inode = c->inode->stat.inode;
    snprintf(out->name, sizeof(out->name), "%s", c->name);
    struct tmpfs_entry* next = nullptr;
    if (c->siblings.next != &dir->children) next = entry_get(klist_entry(c->siblings.next, struct tmpfs_entry, siblings));
    f->tmpfs.cursor = next;
    unlock(&dir->lock);
    unlock(&f->lock);
    entry_put(c);
    return 1;
}

static int64_t tmpfs_telldir(struct fd* f) { return f->tmpfs.cursor ? (int64_t)f->tmpfs.cursor->id : -1; }

static void tmpfs_seekdir(struct fd* f, int64_t pos) {
    struct tmpfs_entry* dir = f->tmpfs.entry;
    lock(&dir->lock);
    struct tmpfs_entry* found = nullptr;
    for (list* l = dir->children.next; l != &dir->children; l = l->next) {
        auto* c = klist_entry(l, struct tmpfs_entry, siblings);
        if (c->id >= (uint64_t)pos) {
            found = entry_get(c);
            break;
        }
    }
    struct tmpfs_entry* old = f->tmpfs.cursor;
    f->tmpfs.cursor = found;
    unlock(&dir->lock);
    if (old) entry_put(old);
}

// A private map is a copy of the file's bytes as they are when it is made
// (zeros past its end), which is all a program being run needs of its file.
// A shared map would have to stay one with the file: there is none.
static int tmpfs_mmap(struct fd* f, struct mem* mem, uint64_t start, uint64_t pages, int64_t off, int prot,
                      int flags) {
    struct tmpfs_inode* i = f->tmpfs.entry->inode;
    if (flags & MAP_SHARED) return -ENODEV;
    if (!opened_to(f, false)) return -EACCES;
    if (off < 0) return -EINVAL;
    const uint64_t len = pages * 4096;
    void* host = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (host == MAP_FAILED) return -ENOMEM;
    lock(&i->lock);
    if ((uint64_t)off < i->stat.size) {
        uint64_t n = i->stat.size - (uint64_t)off;
        memcpy(host, i->data + off, n < len ? n : len);
    }
    unlock(&i->lock);
    if (!(prot & P_WRITE)) mprotect(host, len, PROT_READ);
    return pt_map_file(mem, start, pages, host, 0, (uint32_t)prot, pages, nullptr);
}

const struct fd_ops tmpfs_fdops = {
    .read = tmpfs_read,
    .write = tmpfs_write,
    .pread = tmpfs_pread,
    .pwrite = tmpfs_pwrite,
    .lseek = tmpfs_lseek,
    .readdir = tmpfs_readdir,
    .telldir = tmpfs_telldir,
    .seekdir = tmpfs_seekdir,
    .mmap = tmpfs_mmap,
};

const struct fs_ops tmpfs = {
    .name = "tmpfs",
    .magic = 0x01021994,
    .mount = tmpfs_mount,
    .umount = tmpfs_umount,
    .open = tmpfs_open,
    .mkdir = tmpfs_mkdir,
    .close = tmpfs_close,
    .stat = tmpfs_stat,
    .fstat = tmpfs_fstat,
    .getpath = tmpfs_getpath,
};
