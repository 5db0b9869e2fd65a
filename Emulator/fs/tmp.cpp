// tmpfs: a file system held in host memory.
//
// Each name is an entry of its folder's list, holding a reference to its
// inode; open files, listings and look-ups hold references to entries. A
// name removed leaves its folder's list at once, and its entry and inode
// live on while anything still refers to them (an unlinked file is read and
// written through its descriptors until the last one closes). Such a
// descriptor names no path any more: what has its old name now is another
// file's, so calls through it act on its own file or answer ENOENT.
//
// Locks: a folder's entry lock guards its list (and the names, places and
// parents of the entries on it); an inode's lock guards its metadata and
// bytes, taken after any entry lock. Changes that take more than one
// folder's lock (rmdir, rename) are made one at a time under names_lock,
// which also keeps the chain of parents still while a path is built from it.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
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
    // A FIFO's host node (hostfs_fifo_node), whose pipe every opener of
    // the FIFO shares; -1 for any other kind.
    int fifo;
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
    // A folder removed (under its own lock): no name is made in it again.
    bool removed;
    // Taken off its folder's list (atomic, set under the folder's lock): a
    // descriptor of it, or of anything below it, names nothing any more.
    bool gone;
};

static struct lock names_lock = {PTHREAD_MUTEX_INITIALIZER, 0};

static std::atomic<uint64_t> next_inode{1};

static void set_now(uint32_t* sec, uint32_t* nsec) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    *sec = (uint32_t)t.tv_sec;
    *nsec = (uint32_t)t.tv_nsec;
}

// The inode's status changed (and with `modified` its contents, a folder's
// names included); the caller holds its lock.
static void stamp(struct tmpfs_inode* i, bool modified) {
    set_now(&i->stat.ctime, &i->stat.ctime_nsec);
    if (modified) {
        i->stat.mtime = i->stat.ctime;
        i->stat.mtime_nsec = i->stat.ctime_nsec;
    }
}

// Adds delta to the inode's link count (none left: 0) and marks the change.
static void relink(struct tmpfs_inode* i, int delta, bool modified = false) {
    lock(&i->lock);
    if (delta < 0 && i->stat.nlink < (uint32_t)-delta)
        i->stat.nlink = 0;
    else
        i->stat.nlink += (uint32_t)delta;
    stamp(i, modified);
    unlock(&i->lock);
}

static struct tmpfs_inode* inode_new(uint32_t mode) {
    auto* i = (struct tmpfs_inode*)calloc(1, sizeof(struct tmpfs_inode));
    if (!i) return nullptr;
    i->refcount = 1;
    i->fifo = -1;
    lock_init(&i->lock);
    i->stat.inode = next_inode.fetch_add(1);
    i->stat.mode = mode;
    i->stat.uid = current ? current->euid : 0;
    i->stat.gid = current ? current->egid : 0;
    // A folder is named by its parent and by its own "." entry.
    i->stat.nlink = (mode & guest::S_IFMT_) == guest::S_IFDIR_ ? 2 : 1;
    stamp(i, true);
    i->stat.atime = i->stat.mtime;
    i->stat.atime_nsec = i->stat.mtime_nsec;
    return i;
}

// File contents are guest memory as much as its anonymous pages are: they
// are charged to the same cap and brake, so tmpfs cannot grow past them.
static int64_t data_pages(uint64_t size) { return (int64_t)((size + 4095) / 4096); }

static void inode_put(struct tmpfs_inode* i) {
    if (__atomic_sub_fetch(&i->refcount, 1, __ATOMIC_SEQ_CST) != 0) return;
    if (int64_t n = data_pages(i->stat.size)) anon_pages_unreserve(n);
    if (i->fifo >= 0) close(i->fifo);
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

// A folder's listing gives "." at place 0 and ".." at 1, as Linux's tmpfs
// does; its names have places from 2 on, in the order they were made there.
static constexpr uint64_t dot_place = 0, dotdot_place = 1, first_name_place = 2;

static struct tmpfs_entry* entry_new(const char* name, struct tmpfs_inode* inode) {
    auto* e = (struct tmpfs_entry*)calloc(1, sizeof(struct tmpfs_entry));
    if (!e) return nullptr;
    snprintf(e->name, sizeof(e->name), "%s", name);
    e->inode = inode;
    e->next_id = first_name_place;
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
    if (dir->removed) {
        inode_put(inode);
        return -ENOENT;
    }
    struct tmpfs_entry* e = entry_new(name, inode);
    if (!e) {
        inode_put(inode);
        return -ENOMEM;
    }
    e->parent = entry_get(dir);
    e->id = dir->next_id++;
    klist_add_tail(&dir->children, &e->siblings);
    // A new folder's ".." names its parent.
    relink(dir->inode, is_dir(inode) ? 1 : 0, true);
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
    // A folder's listing starts at its "." (no cursor, place 0).
    f->tmpfs.entry = e;
    return f;
}

// A FIFO opens as the host's FIFO behind it (the pipe all its openers
// share, the wait for the other end a signal breaks off); the descriptor
// stays the node's for its stat and its path.
static struct fd* open_fifo(struct tmpfs_entry* e, int flags) {
    // (Refused before any wait, as Linux refuses it.)
    struct fd* f = flags & guest::O_DIRECTORY_ ? ERR_PTR<struct fd>(-ENOTDIR) : hostfs_open_fifo(e->inode->fifo, flags);
    if (IS_ERR(f)) {
        entry_put(e);
        return f;
    }
    f->tmpfs.entry = e;
    return f;
}

static constexpr uint64_t max_file_size = 1ull << 40;

// Gives a file `size` bytes (the caller holds its lock): bytes added read
// as zeros, and those past a cut are gone, even if it grows again.
static int resize_locked(struct tmpfs_inode* i, uint64_t size) {
    if (size > max_file_size) return -EFBIG;
    const uint64_t old = i->stat.size;
    const int64_t more = data_pages(size) - data_pages(old);
    if (more > 0) {
        bool ok = anon_pages_reserve(more);
        anon_pages_precharged(0);
        if (!ok) return -ENOSPC;
    }
    if (size == 0) {
        free(i->data);
        i->data = nullptr;
    } else if (size != old) {
        char* d = (char*)realloc(i->data, size);
        if (d) {
            if (size > old) memset(d + old, 0, size - old);
            i->data = d;
        } else if (size > old) {
            if (more > 0) anon_pages_unreserve(more);
            return -ENOMEM;
        }
    }
    if (more < 0) anon_pages_unreserve(-more);
    i->stat.size = size;
    stamp(i, true);
    return 0;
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
    if ((flags & guest::O_TRUNC_) && (e->inode->stat.mode & guest::S_IFMT_) == guest::S_IFREG_) {
        struct tmpfs_inode* i = e->inode;
        lock(&i->lock);
        resize_locked(i, 0);
        unlock(&i->lock);
    }
    if (e->inode->fifo >= 0 && !(flags & guest::O_PATH_)) return open_fifo(e, flags);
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

// The entry's path (under names_lock: no rename changes a name or a parent
// meanwhile); 1 when it or a folder above it was removed or replaced since,
// with the path it had last: that name is another file's now, or nothing.
static int getpath_locked(struct tmpfs_entry* e, char* buf) {
    // Collect the names from the entry up to the root, then reverse.
    const char* names[MAX_PATH / 2];
    int n = 0;
    bool gone = false;
    for (struct tmpfs_entry* p = e; p && p->parent; p = p->parent) {
        if (n == (int)(MAX_PATH / 2)) return -ENAMETOOLONG;
        names[n++] = p->name;
        if (__atomic_load_n(&p->gone, __ATOMIC_ACQUIRE)) gone = true;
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
    return gone ? 1 : 0;
}

static int tmpfs_getpath(struct fd* f, char* buf) {
    lock(&names_lock);
    int err = getpath_locked(f->tmpfs.entry, buf);
    unlock(&names_lock);
    return err;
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

// A descriptor opened to append writes at the file's end, whatever offset
// or position it is given, and so does a write asked to (*end gets where
// the write ended).
static ssize_t write_at(struct fd* f, const void* buf, size_t size, int64_t off, uint64_t* end_out,
                        bool at_end = false) {
    struct tmpfs_inode* i = f->tmpfs.entry->inode;
    if (!opened_to(f, true)) return -EBADF;
    if (off < 0 || size > (uint64_t)(INT64_MAX - off)) return -EINVAL;
    const bool append = at_end || (fd_getflags(f) & guest::O_APPEND_);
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
    stamp(i, true);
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

static ssize_t tmpfs_write_end(struct fd* f, const void* buf, size_t size, bool move) {
    lock(&f->lock);
    uint64_t end = 0;
    ssize_t n = write_at(f, buf, size, 0, &end, true);
    if (n > 0 && move) f->offset = end;
    unlock(&f->lock);
    return n;
}

// The place of a listing's end, past any entry's, as Linux's tmpfs tells
// it: a listing that got there stays there (a tell of it and a seek back to
// it too), so names made meanwhile never make a listing go on for good.
static constexpr uint64_t listing_end = 0x7fffffff;

// The first entry of dir at or after place pos, with a reference (the
// caller holds dir->lock); null past the last.
static struct tmpfs_entry* child_from(struct tmpfs_entry* dir, uint64_t pos) {
    if (pos >= listing_end) return nullptr;
    for (list* l = dir->children.next; l != &dir->children; l = l->next) {
        auto* c = klist_entry(l, struct tmpfs_entry, siblings);
        if (c->id >= pos) return entry_get(c);
    }
    return nullptr;
}

// Lists the folder on from the first entry at or after place pos (from its
// "." or ".." at their places).
static void move_cursor(struct fd* f, int64_t pos) {
    struct tmpfs_entry* dir = f->tmpfs.entry;
    lock(&dir->lock);
    struct tmpfs_entry* found = (uint64_t)pos < first_name_place ? nullptr : child_from(dir, (uint64_t)pos);
    struct tmpfs_entry* old = f->tmpfs.cursor;
    f->tmpfs.cursor = found;
    f->tmpfs.pos = found ? found->id : (uint64_t)pos < listing_end ? (uint64_t)pos : listing_end;
    unlock(&dir->lock);
    if (old) entry_put(old);
}

static int64_t tmpfs_lseek(struct fd* f, int64_t off, int whence) {
    uint64_t size = 0;
    if (whence == 2) {
        lock(&f->tmpfs.entry->inode->lock);
        size = f->tmpfs.entry->inode->stat.size;
        unlock(&f->tmpfs.entry->inode->lock);
    }
    int err = generic_seek(f, off, whence, size);
    if (err < 0) return err;
    // A folder's offset is the place of its next entry to list (as its
    // listing tells it): 0 lists it again from its first.
    if (is_dir(f->tmpfs.entry->inode) && whence != 2) move_cursor(f, (int64_t)f->offset);
    return (int64_t)f->offset;
}


// One listing call holds the descriptor's and the folder's locks from its
// first entry to its last (readdir_begin to readdir_end), as Linux lists a
// folder's entries of one call at once: names made, removed or moved
// meanwhile show in the next call or not at all, never twice in one.
struct tmpfs_listing {
    struct fd* f;
    struct tmpfs_entry* stale;  // a reference to let go after the locks
    uint64_t dotdot;            // the inode ".." names
};
static thread_local struct tmpfs_listing held_listing;

// The inode number ".." of dir names: its parent's, or its own at the root of
// the mount, as on Linux. names_lock keeps the parent there while it is read,
// so this is asked before the listing's locks are taken (names_lock first).
static uint64_t dotdot_inode(struct tmpfs_entry* dir) {
    lock(&names_lock);
    const uint64_t n = (dir->parent ? dir->parent : dir)->inode->stat.inode;
    unlock(&names_lock);
    return n;
}

// The entry the listing goes on with (the caller holds both locks). The
// entry picked was removed or moved since (to another folder, or to another
// place in this one): the listing goes on with the entry now first at its
// place, so that no name is skipped; the old reference is to be let go.
static struct tmpfs_entry* cursor_now(struct fd* f, struct tmpfs_entry* dir, struct tmpfs_entry** stale) {
    struct tmpfs_entry* c = f->tmpfs.cursor;
    if (c && (__atomic_load_n(&c->parent, __ATOMIC_RELAXED) != dir || !klist_linked(&c->siblings) ||
              c->id != f->tmpfs.pos)) {
        *stale = c;
        c = child_from(dir, f->tmpfs.pos);
        f->tmpfs.cursor = c;
        if (c) f->tmpfs.pos = c->id;
    }
    return c;
}

static void tmpfs_readdir_begin(struct fd* f) {
    struct tmpfs_entry* dir = f->tmpfs.entry;
    if (!is_dir(dir->inode)) return;
    const uint64_t dotdot = dotdot_inode(dir);
    lock(&f->lock);
    lock(&dir->lock);
    held_listing.f = f;
    held_listing.stale = nullptr;
    held_listing.dotdot = dotdot;
    cursor_now(f, dir, &held_listing.stale);
}

static void tmpfs_readdir_end(struct fd* f) {
    if (held_listing.f != f) return;
    struct tmpfs_entry* stale = held_listing.stale;
    held_listing = {};
    unlock(&f->tmpfs.entry->lock);
    unlock(&f->lock);
    if (stale) entry_put(stale);
}

static int tmpfs_readdir(struct fd* f, dir_entry* out) {
    struct tmpfs_entry* dir = f->tmpfs.entry;
    if (!is_dir(dir->inode)) return -ENOTDIR;
    const bool held = held_listing.f == f;
    const uint64_t dotdot = held ? held_listing.dotdot : dotdot_inode(dir);
    if (!held) {
        lock(&f->lock);
        lock(&dir->lock);
    }
    if (!dir->removed && f->tmpfs.pos < first_name_place) {
        const bool dot = f->tmpfs.pos == dot_place;
        out->inode = dot ? dir->inode->stat.inode : dotdot;
        snprintf(out->name, sizeof(out->name), "%s", dot ? "." : "..");
        out->type = guest::DT_DIR_;
        // After "..", the folder's first name now (none: the end).
        struct tmpfs_entry* next = dot ? nullptr : child_from(dir, first_name_place);
        f->tmpfs.cursor = next;
        f->tmpfs.pos = dot ? dotdot_place : next ? next->id : listing_end;
        if (!held) {
            unlock(&dir->lock);
            unlock(&f->lock);
        }
        return 1;
    }
    // A held listing's cursor was made sure of at its start, and nothing
    // has moved since.
    struct tmpfs_entry* stale = nullptr;
    struct tmpfs_entry* c = dir->removed ? nullptr : held ? f->tmpfs.cursor : cursor_now(f, dir, &stale);
    int r = dir->removed ? -ENOENT : c ? 1 : 0;
    if (c) {
        out->inode = c->inode->stat.inode;
        out->type = guest::dt_of_mode(c->inode->stat.mode);
        snprintf(out->name, sizeof(out->name), "%s", c->name);
        struct tmpfs_entry* next = nullptr;
        if (c->siblings.next != &dir->children)
            next = entry_get(klist_entry(c->siblings.next, struct tmpfs_entry, siblings));
        f->tmpfs.cursor = next;
        f->tmpfs.pos = next ? next->id : listing_end;
        // c is on the folder's list, which holds it: this is never its last reference.
        entry_put(c);
    }
    if (!held) {
        unlock(&dir->lock);
        unlock(&f->lock);
        if (stale) entry_put(stale);
    }
    return r;
}

static int64_t tmpfs_telldir(struct fd* f) { return (int64_t)f->tmpfs.pos; }

static void tmpfs_seekdir(struct fd* f, int64_t pos) { move_cursor(f, pos); }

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

// fallocate as Linux's tmpfs takes it: a punched range reads as zeros, and
// a file grows, or is let grow with KEEP_SIZE (nothing is reserved ahead),
// within the size limit; no other mode, not ZERO_RANGE either, is done.
static int tmpfs_fallocate(struct fd* f, int mode, uint64_t off, uint64_t len, uint64_t limit) {
    if (mode & ~(guest::FALLOC_FL_KEEP_SIZE_ | guest::FALLOC_FL_PUNCH_HOLE_)) return -EOPNOTSUPP;
    struct tmpfs_inode* i = f->tmpfs.entry->inode;
    const uint64_t end = off + len;
    int err = 0;
    lock(&i->lock);
    if (mode & guest::FALLOC_FL_PUNCH_HOLE_) {
        if (off < i->stat.size) {
            memset(i->data + off, 0, std::min(end, i->stat.size) - off);
            stamp(i, true);
        }
    } else if (end > i->stat.size) {
        if (end > limit || end > max_file_size)
            err = -EFBIG;
        else if (!(mode & guest::FALLOC_FL_KEEP_SIZE_))
            err = resize_locked(i, end);
    }
    unlock(&i->lock);
    return err;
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
    .readdir_begin = tmpfs_readdir_begin,
    .readdir_end = tmpfs_readdir_end,
    .write_end = tmpfs_write_end,
    .fallocate = tmpfs_fallocate,
};

// ---- removing, linking and moving names ----

static void lock_pair(struct tmpfs_entry* a, struct tmpfs_entry* b) {
    if (a == b) {
        lock(&a->lock);
    } else if (a < b) {
        lock(&a->lock);
        lock(&b->lock);
    } else {
        lock(&b->lock);
        lock(&a->lock);
    }
}

static void unlock_pair(struct tmpfs_entry* a, struct tmpfs_entry* b) {
    unlock(&a->lock);
    if (a != b) unlock(&b->lock);
}

// Takes e off its folder's list (the caller holds the folder's lock): its
// name is free at once. The tree's reference to e is the caller's now.
static void take_off(struct tmpfs_entry* dir, struct tmpfs_entry* e) {
    klist_remove(&e->siblings);
    __atomic_store_n(&e->gone, true, __ATOMIC_RELEASE);
    relink(e->inode, is_dir(e->inode) ? -2 : -1);
    relink(dir->inode, is_dir(e->inode) ? -1 : 0, true);
}

static int tmpfs_unlink(struct mount* m, const char* path) {
    char last[256];
    struct tmpfs_entry* dir = lookup(root_of(m), path, true, last);
    if (IS_ERR(dir)) return (int)PTR_ERR(dir);
    lock(&dir->lock);
    struct tmpfs_entry* e = nullptr;
    int err = 0;
    if (!is_dir(dir->inode))
        err = -ENOTDIR;
    else if (last[0] == '\0')
        err = -EISDIR;  // the mount's own folder
    else if (!(e = find_child(dir, last)))
        err = -ENOENT;
    else if (is_dir(e->inode))
        err = -EISDIR;
    else
        take_off(dir, e);
    unlock(&dir->lock);
    if (err == 0) entry_put(e);
    entry_put(dir);
    return err;
}

static int tmpfs_rmdir(struct mount* m, const char* path) {
    char last[256];
    lock(&names_lock);
    struct tmpfs_entry* dir = lookup(root_of(m), path, true, last);
    if (IS_ERR(dir)) {
        unlock(&names_lock);
        return (int)PTR_ERR(dir);
    }
    lock(&dir->lock);
    struct tmpfs_entry* e = nullptr;
    int err = 0;
    if (!is_dir(dir->inode))
        err = -ENOTDIR;
    else if (last[0] == '\0')
        err = -EBUSY;
    else if (!(e = find_child(dir, last)))
        err = -ENOENT;
    else if (!is_dir(e->inode))
        err = -ENOTDIR;
    if (err == 0) {
        lock(&e->lock);
        if (!klist_empty(&e->children))
            err = -ENOTEMPTY;
        else
            e->removed = true;
        unlock(&e->lock);
    }
    if (err == 0) take_off(dir, e);
    unlock(&dir->lock);
    unlock(&names_lock);
    if (err == 0) entry_put(e);
    entry_put(dir);
    return err;
}

// Whether e is the folder `top` or lies below it (under names_lock).
static bool within(struct tmpfs_entry* e, struct tmpfs_entry* top) {
    for (; e; e = e->parent)
        if (e == top) return true;
    return false;
}

static void set_place(struct tmpfs_entry* e, struct tmpfs_entry* dir, const char* name) {
    snprintf(e->name, sizeof(e->name), "%s", name);
    __atomic_store_n(&e->parent, dir, __ATOMIC_RELAXED);
    e->id = dir->next_id++;
    klist_add_tail(&dir->children, &e->siblings);
}

// The move itself, with both folders' locks held. The entries whose
// references are to go once the locks are let go are put in drop.
static int rename_locked(struct tmpfs_entry* sdir, const char* slast, struct tmpfs_entry* ddir, const char* dlast,
                         unsigned flags, struct tmpfs_entry** drop, int* ndrop) {
    const bool exchange = flags & guest::RENAME_EXCHANGE_;
    if (!is_dir(sdir->inode) || !is_dir(ddir->inode)) return -ENOTDIR;
    if (slast[0] == '\0' || dlast[0] == '\0') return -EBUSY;
    struct tmpfs_entry* s = find_child(sdir, slast);
    if (!s) return -ENOENT;
    struct tmpfs_entry* d = find_child(ddir, dlast);
    if (!d && (exchange || ddir->removed)) return -ENOENT;
    // Two names of one file are left as they are.
    if (d && d->inode == s->inode) return flags & guest::RENAME_NOREPLACE_ ? -EEXIST : 0;
    if (d && (flags & guest::RENAME_NOREPLACE_)) return -EEXIST;
    const bool s_dir = is_dir(s->inode), d_dir = d && is_dir(d->inode);
    if (d && !exchange) {
        if (s_dir && !d_dir) return -ENOTDIR;
        if (!s_dir && d_dir) return -EISDIR;
    }
    // A folder cannot go below itself.
    if (s_dir && within(ddir, s)) return -EINVAL;
    if (exchange && d_dir && within(sdir, d)) return -EINVAL;
    if (d_dir && !exchange) {
        // Replaced only when empty (the source's own folder never is).
        if (d == sdir) return -ENOTEMPTY;
        lock(&d->lock);
        const bool empty = klist_empty(&d->children);
        if (empty) d->removed = true;
        unlock(&d->lock);
        if (!empty) return -ENOTEMPTY;
    }
    if (exchange) {
        char name[sizeof(s->name)];
        snprintf(name, sizeof(name), "%s", s->name);
        klist_remove(&s->siblings);
        klist_remove(&d->siblings);
        set_place(s, ddir, d->name);
        set_place(d, sdir, name);
        // Each parent's reference passes from one entry to the other.
        if (sdir != ddir && s_dir != d_dir) {
            relink(sdir->inode, s_dir ? -1 : 1);
            relink(ddir->inode, s_dir ? 1 : -1);
        }
        relink(d->inode, 0);
    } else {
        if (d) {
            take_off(ddir, d);
            drop[(*ndrop)++] = d;
        }
        klist_remove(&s->siblings);
        if (sdir != ddir) {
            entry_get(ddir);
            drop[(*ndrop)++] = sdir;
            if (s_dir) {
                relink(sdir->inode, -1);
                relink(ddir->inode, 1);
            }
        }
        set_place(s, ddir, dlast);
    }
    relink(s->inode, 0);
    relink(sdir->inode, 0, true);
    if (ddir != sdir) relink(ddir->inode, 0, true);
    return 0;
}

static int tmpfs_rename(struct mount* m, const char* src, const char* dst, unsigned flags) {
    char slast[256], dlast[256];
    lock(&names_lock);
    struct tmpfs_entry* sdir = lookup(root_of(m), src, true, slast);
    if (IS_ERR(sdir)) {
        unlock(&names_lock);
        return (int)PTR_ERR(sdir);
    }
    struct tmpfs_entry* ddir = lookup(root_of(m), dst, true, dlast);
    if (IS_ERR(ddir)) {
        unlock(&names_lock);
        entry_put(sdir);
        return (int)PTR_ERR(ddir);
    }
    struct tmpfs_entry* drop[2];
    int ndrop = 0;
    lock_pair(sdir, ddir);
    int err = rename_locked(sdir, slast, ddir, dlast, flags, drop, &ndrop);
    unlock_pair(sdir, ddir);
    unlock(&names_lock);
    for (int i = 0; i < ndrop; i++) entry_put(drop[i]);
    entry_put(sdir);
    entry_put(ddir);
    return err;
}

// Gives e's file the name dst too. A file whose every name is gone (held
// only by its descriptors) takes no new one.
static int link_entry(struct mount* m, struct tmpfs_entry* e, const char* dst) {
    if (is_dir(e->inode)) return -EPERM;
    char last[256];
    struct tmpfs_entry* dir = lookup(root_of(m), dst, true, last);
    if (IS_ERR(dir)) return (int)PTR_ERR(dir);
    lock(&dir->lock);
    int err;
    if (!is_dir(dir->inode)) {
        err = -ENOTDIR;
    } else if (find_child(dir, last)) {
        err = -EEXIST;
    } else {
        // (The inode's lock is taken after the folder's, so no unlink of
        // its last name slips in between the count read and the new name.)
        lock(&e->inode->lock);
        const bool unnamed = e->inode->stat.nlink == 0;
        unlock(&e->inode->lock);
        if (unnamed) {
            err = -ENOENT;
        } else {
            __atomic_add_fetch(&e->inode->refcount, 1, __ATOMIC_SEQ_CST);
            err = dir_link_locked(dir, last, e->inode, nullptr);
            if (err == 0) relink(e->inode, 1);
        }
    }
    unlock(&dir->lock);
    entry_put(dir);
    return err;
}

static int tmpfs_link(struct mount* m, const char* src, const char* dst) {
    struct tmpfs_entry* e = lookup(root_of(m), src, false, nullptr);
    if (IS_ERR(e)) return (int)PTR_ERR(e);
    int err = link_entry(m, e, dst);
    entry_put(e);
    return err;
}

static int tmpfs_flink(struct fd* f, const char* dst) { return link_entry(f->mount, f->tmpfs.entry, dst); }

// Gives the new inode i the name path, unless it is taken (the mount's own
// folder too). Consumes the inode reference.
static int add_name(struct mount* m, const char* path, struct tmpfs_inode* i) {
    if (path[0] == '\0') {
        inode_put(i);
        return -EEXIST;
    }
    char last[256];
    struct tmpfs_entry* dir = lookup(root_of(m), path, true, last);
    if (IS_ERR(dir)) {
        inode_put(i);
        return (int)PTR_ERR(dir);
    }
    lock(&dir->lock);
    int err = 0;
    if (!is_dir(dir->inode))
        err = -ENOTDIR;
    else if (find_child(dir, last))
        err = -EEXIST;
    if (err < 0)
        inode_put(i);
    else
        err = dir_link_locked(dir, last, i, nullptr);
    unlock(&dir->lock);
    entry_put(dir);
    return err;
}

static int tmpfs_symlink(struct mount* m, const char* target, const char* path) {
    const size_t len = strlen(target);
    struct tmpfs_inode* i = inode_new(guest::S_IFLNK_ | 0777);
    if (!i) return -ENOMEM;
    lock(&i->lock);
    int err = resize_locked(i, len);
    if (err == 0) memcpy(i->data, target, len);
    // A target shorter than 128 bytes is kept in the inode; a longer one
    // takes a page of its own, which the link's blocks count.
    if (err == 0) i->stat.blocks = len < 128 ? 0 : 4096 / 512;
    unlock(&i->lock);
    if (err < 0) {
        inode_put(i);
        return err;
    }
    return add_name(m, path, i);
}

// A regular file (type 0 is one, as on Linux), a FIFO with its host FIFO
// behind it, a device with its numbers, or the name of a local socket
// (the socket itself is the socket layer's, which finds it by the node's
// inode). Whether the caller may make a device was decided before.
static int tmpfs_mknod(struct mount* m, const char* path, uint32_t mode, uint64_t dev) {
    uint32_t type = mode & guest::S_IFMT_;
    if (type == 0) type = guest::S_IFREG_;
    const bool device = type == guest::S_IFCHR_ || type == guest::S_IFBLK_;
    if (!device && type != guest::S_IFREG_ && type != guest::S_IFIFO_ && type != guest::S_IFSOCK_) return -EINVAL;
    struct tmpfs_inode* i = inode_new(type | (mode & 07777));
    if (!i) return -ENOMEM;
    // (mknod takes the numbers as 32 bits, the form stat gives them in.)
    if (device) i->stat.rdev = (uint32_t)dev;
    if (type == guest::S_IFIFO_) {
        const int node = hostfs_fifo_node();
        if (node < 0) {
            inode_put(i);
            return node;
        }
        i->fifo = node;
    }
    return add_name(m, path, i);
}

static ssize_t read_link(struct tmpfs_inode* i, char* buf, size_t size) {
    lock(&i->lock);
    ssize_t n = -EINVAL;
    if ((i->stat.mode & guest::S_IFMT_) == guest::S_IFLNK_) {
        n = (ssize_t)(i->stat.size < size ? i->stat.size : size);
        memcpy(buf, i->data, (size_t)n);
    }
    unlock(&i->lock);
    return n;
}

static ssize_t tmpfs_readlink(struct mount* m, const char* path, char* buf, size_t size) {
    struct tmpfs_entry* e = lookup(root_of(m), path, false, nullptr);
    if (IS_ERR(e)) return PTR_ERR(e);
    ssize_t n = read_link(e->inode, buf, size);
    entry_put(e);
    return n;
}

static ssize_t tmpfs_freadlink(struct fd* f, char* buf, size_t size) {
    return read_link(f->tmpfs.entry->inode, buf, size);
}

// ---- sizes, owners and times ----

// The file system keeps no other owner or mode than the ones a file was
// made with: only the owner it has may be given again.
static int change_attr(struct tmpfs_inode* i, int attr, uint64_t value, bool by_descriptor) {
    lock(&i->lock);
    const uint32_t type = i->stat.mode & guest::S_IFMT_;
    int err;
    if (attr == ATTR_SIZE) {
        if (by_descriptor)
            err = type == guest::S_IFREG_ ? 0 : -EINVAL;
        else
            err = type == guest::S_IFDIR_ ? -EISDIR : type != guest::S_IFREG_ ? -EINVAL : access_check(&i->stat, 2);
        if (err == 0) err = (int64_t)value < 0 ? -EINVAL : resize_locked(i, value);
    } else if (attr == ATTR_UID || attr == ATTR_GID) {
        err = value == (attr == ATTR_UID ? i->stat.uid : i->stat.gid) ? 0 : -EPERM;
    } else {
        err = -EPERM;
    }
    unlock(&i->lock);
    return err;
}

static int tmpfs_setattr(struct mount* m, const char* path, int attr, uint64_t value) {
    struct tmpfs_entry* e = lookup(root_of(m), path, false, nullptr);
    if (IS_ERR(e)) return (int)PTR_ERR(e);
    int err = change_attr(e->inode, attr, value, false);
    entry_put(e);
    return err;
}

static int tmpfs_setattr_of(struct fd* f, int attr, uint64_t value) {
    return change_attr(f->tmpfs.entry->inode, attr, value, false);
}

// A descriptor cuts only a file it was opened to write.
static int tmpfs_fsetattr(struct fd* f, int attr, uint64_t value) {
    if (attr == ATTR_SIZE && !opened_to(f, true)) return -EINVAL;
    return change_attr(f->tmpfs.entry->inode, attr, value, true);
}

static void set_time(uint32_t* sec, uint32_t* nsec, guest::timespec t) {
    constexpr int64_t now = (1 << 30) - 1, omit = (1 << 30) - 2;
    if (t.nsec == omit) return;
    if (t.nsec == now) {
        set_now(sec, nsec);
        return;
    }
    *sec = (uint32_t)t.sec;
    *nsec = (uint32_t)t.nsec;
}

static int set_times(struct tmpfs_inode* i, guest::timespec atime, guest::timespec mtime) {
    // Both left alone: nothing changes, not even the status time.
    constexpr int64_t omit = (1 << 30) - 2;
    if (atime.nsec == omit && mtime.nsec == omit) return 0;
    int err = 0;
    lock(&i->lock);
    if (current && current->euid != 0 && current->euid != i->stat.uid) {
        err = -EPERM;
    } else {
        set_time(&i->stat.atime, &i->stat.atime_nsec, atime);
        set_time(&i->stat.mtime, &i->stat.mtime_nsec, mtime);
        stamp(i, false);
    }
    unlock(&i->lock);
    return err;
}

static int tmpfs_utime(struct mount* m, const char* path, guest::timespec atime, guest::timespec mtime) {
    struct tmpfs_entry* e = lookup(root_of(m), path, false, nullptr);
    if (IS_ERR(e)) return (int)PTR_ERR(e);
    int err = set_times(e->inode, atime, mtime);
    entry_put(e);
    return err;
}

static int tmpfs_futime(struct fd* f, guest::timespec atime, guest::timespec mtime) {
    return set_times(f->tmpfs.entry->inode, atime, mtime);
}

// A new description of what f is open on (the open of its /proc link),
// its contents cut with O_TRUNC; the caller checked that it may. A FIFO
// opens its pipe again, waiting for the other end as an open by its name
// does.
static struct fd* tmpfs_reopen(struct fd* f, int flags) {
    struct tmpfs_entry* e = entry_get(f->tmpfs.entry);
    if (e->inode->fifo >= 0 && !(flags & guest::O_PATH_)) return open_fifo(e, flags);
    if ((flags & guest::O_TRUNC_) && (e->inode->stat.mode & guest::S_IFMT_) == guest::S_IFREG_) {
        lock(&e->inode->lock);
        resize_locked(e->inode, 0);
        unlock(&e->inode->lock);
    }
    return make_fd(e);
}

const struct fs_ops tmpfs = {
    .name = "tmpfs",
    .magic = 0x01021994,
    .mount = tmpfs_mount,
    .umount = tmpfs_umount,
    .open = tmpfs_open,
    .readlink = tmpfs_readlink,
    .link = tmpfs_link,
    .unlink = tmpfs_unlink,
    .rmdir = tmpfs_rmdir,
    .rename = tmpfs_rename,
    .symlink = tmpfs_symlink,
    .mknod = tmpfs_mknod,
    .mkdir = tmpfs_mkdir,
    .close = tmpfs_close,
    .stat = tmpfs_stat,
    .fstat = tmpfs_fstat,
    .setattr = tmpfs_setattr,
    .fsetattr = tmpfs_fsetattr,
    .utime = tmpfs_utime,
    .getpath = tmpfs_getpath,
    .futime = tmpfs_futime,
    .freadlink = tmpfs_freadlink,
    .setattr_of = tmpfs_setattr_of,
    .flink = tmpfs_flink,
    .reopen = tmpfs_reopen,
};
