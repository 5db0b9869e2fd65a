// In-memory inodes shared by the descriptors of one file, the stat system
// calls and directory listing.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"

struct lock inodes_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
static struct list inode_buckets[1024];

static struct list* bucket(uint64_t number) {
    struct list* b = &inode_buckets[number % 1024];
    if (b->next == nullptr) klist_init(b);
    return b;
}

struct inode_data* inode_get_unlocked(struct mount* m, uint64_t number) {
    struct list* b = bucket(number);
    struct inode_data* found = nullptr;
    for (list* l = b->next; l != b; l = l->next) {
        struct inode_data* i = klist_entry(l, struct inode_data, chain);
        if (i->mount == m && i->number == number) {
            found = i;
            break;
        }
    }
    if (!found) {
        found = (struct inode_data*)calloc(1, sizeof(struct inode_data));
        if (!found) return nullptr;
        found->number = number;
        found->mount = m;
        mount_retain(m);
        klist_init(&found->posix_locks);
        cond_init(&found->posix_unlock);
        lock_init(&found->lock);
        klist_add_head(b, &found->chain);
    }
    lock(&found->lock);
    found->refcount++;
    unlock(&found->lock);
    return found;
}

struct inode_data* inode_get(struct mount* m, uint64_t number) {
    lock(&inodes_lock);
    struct inode_data* i = inode_get_unlocked(m, number);
    unlock(&inodes_lock);
    return i;
}

void inode_retain(struct inode_data* i) {
    lock(&i->lock);
    i->refcount++;
    unlock(&i->lock);
}

void inode_release(struct inode_data* i) {
    lock(&inodes_lock);
    lock(&i->lock);
    if (--i->refcount > 0) {
        unlock(&i->lock);
        unlock(&inodes_lock);
        return;
    }
    klist_remove(&i->chain);
    struct mount* m = i->mount;
    if (i->orphaned && m->fs->inode_orphaned) m->fs->inode_orphaned(m, i->number);
    unlock(&i->lock);
    unlock(&inodes_lock);
    mount_release(m);
    // Locks still listed belong to tables that never closed their slot.
    while (!klist_empty(&i->posix_locks)) {
        list* l = i->posix_locks.next;
        klist_remove(l);
        free(l);
    }
    cond_destroy(&i->posix_unlock);
    lock_destroy(&i->lock);
    free(i);
}

void inode_check_orphaned(struct mount* m, uint64_t number) {
    lock(&inodes_lock);
    struct list* b = bucket(number);
    bool in_memory = false;
    for (list* l = b->next; l != b; l = l->next) {
        struct inode_data* i = klist_entry(l, struct inode_data, chain);
        if (i->mount == m && i->number == number) {
            lock(&i->lock);
            i->orphaned = true;
            unlock(&i->lock);
            in_memory = true;
            break;
        }
    }
    if (!in_memory && m->fs->inode_orphaned) m->fs->inode_orphaned(m, number);
    unlock(&inodes_lock);
}

size_t fill_dirent_64(void* out, uint64_t inode, int64_t off, const char* name, int type) {
    size_t n = strlen(name);
    // Records start on 8-byte boundaries, as Linux lays them out: the name
    // is padded with zeros up to the next one.
    size_t reclen = (sizeof(guest::dirent64_head) + n + 1 + 7) & ~(size_t)7;
    guest::dirent64_head h;
    h.ino = inode;
    h.off = off;
    h.reclen = (uint16_t)reclen;
    h.type = (uint8_t)type;
    memcpy(out, &h, sizeof(h));
    memcpy((char*)out + sizeof(h), name, n + 1);
    memset((char*)out + sizeof(h) + n + 1, 0, reclen - sizeof(h) - n - 1);
    return reclen;
}

static int stat_path(int64_t dirfd, uint64_t path_addr, bool follow, statbuf* st) {
    char path[MAX_PATH];
    if (user_read_path(path_addr, path)) return -EFAULT;
    fd_ref holder;
    struct fd* at = at_fd(dirfd, holder);
    if (!at) return -EBADF;
    return generic_statat(at, path, st, follow);
}

// The descriptor itself (AT_EMPTY_PATH with an empty path); AT_FDCWD means
// the working directory.
static int stat_fd_itself(int64_t dirfd, statbuf* st) {
    if ((int)dirfd == guest::AT_FDCWD_) {
        lock(&current->fs->lock);
        fd_ref pwd(fd_retain(current->fs->pwd));
        unlock(&current->fs->lock);
        return pwd->mount->fs->fstat(pwd.get(), st);
    }
    fd_ref f(f_get_raw((int)dirfd));
    if (!f) return -EBADF;
    return f->mount->fs->fstat(f.get(), st);
}

int64_t sys_fstatat64(int64_t dirfd, int64_t path, int64_t addr, int64_t flags) {
    if (flags & ~(int64_t)(guest::AT_SYMLINK_NOFOLLOW_ | guest::AT_NO_AUTOMOUNT_ | guest::AT_EMPTY_PATH_)) return -EINVAL;
    statbuf st{};
    int err;
    char first = 0;
    // C libraries implement fstat as fstatat(fd, "", AT_EMPTY_PATH).
    if ((flags & guest::AT_EMPTY_PATH_) && user_read((uint64_t)path, &first, 1) == 0 && first == 0)
        err = stat_fd_itself(dirfd, &st);
    else
        err = stat_path(dirfd, (uint64_t)path, !(flags & guest::AT_SYMLINK_NOFOLLOW_), &st);
    if (err < 0) return err;
    guest::stat64 s = stat_convert_arm64(st);
    return user_write((uint64_t)addr, &s, sizeof(s)) ? -EFAULT : 0;
}

int64_t sys_fstat64(int64_t fdn, int64_t addr) {
    fd_ref f(f_get_raw((int)fdn));
    if (!f) return -EBADF;
    statbuf st{};
    int err = f->mount->fs->fstat(f.get(), &st);
    if (err < 0) return err;
    guest::stat64 s = stat_convert_arm64(st);
    return user_write((uint64_t)addr, &s, sizeof(s)) ? -EFAULT : 0;
}

int64_t sys_statx(int64_t dirfd, int64_t path_addr, int64_t flags, int64_t, int64_t addr) {
    char path[MAX_PATH];
    if (user_read_path((uint64_t)path_addr, path)) return -EFAULT;
    fd_ref holder;
    struct fd* at = at_fd(dirfd, holder);
    if (!at) return -EBADF;
    statbuf st{};
    int err;
    if ((flags & guest::AT_EMPTY_PATH_) && path[0] == '\0') {
        err = stat_fd_itself(dirfd, &st);
    } else {
        err = generic_statat(at, path, &st, !(flags & guest::AT_SYMLINK_NOFOLLOW_));
    }
    if (err < 0) return err;
    guest::statx x = statx_convert(st);
    return user_write((uint64_t)addr, &x, sizeof(x)) ? -EFAULT : 0;
}

int64_t sys_getdents64(int64_t fdn, int64_t buf, int64_t count) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (f->type != guest::S_IFDIR_ || !f->ops || !f->ops->readdir) return -ENOTDIR;
    auto tell = [&]() -> int64_t { return f->ops->telldir ? f->ops->telldir(f.get()) : (int64_t)f->offset; };
    // The records are gathered here and copied out at once: one store into
    // the caller's memory per call rather than one per entry. An answer
    // may hold fewer entries than fit, so a huge buffer is filled in part.
    const uint64_t room = std::min<uint64_t>((uint64_t)count, 1u << 20);
    std::vector<char> records;
    records.reserve((size_t)std::min<uint64_t>(room, 1u << 15));
    // One call at a time per descriptor, from its first record to where
    // the next is to start: a call of another thread in between would list
    // again what this one answers, or have this one's end move it back.
    struct listing_guard {
        struct lock* l;
        explicit listing_guard(struct lock* l) : l(l) { lock(l); }
        ~listing_guard() { unlock(l); }
    } held(&f->listing_lock);
    const int64_t first = tell();
    int64_t pos = first;
    char rec[300];
    if (f->ops->readdir_begin) f->ops->readdir_begin(f.get());
    int r;
    while (true) {
        pos = tell();
        dir_entry e{};
        r = f->ops->readdir(f.get(), &e);
        if (r <= 0) {
            if (r == 0) pos = tell();
            break;
        }
        size_t len = fill_dirent_64(rec, e.inode, tell(), e.name, e.type);
        if (records.size() + len > room) break;
        records.insert(records.end(), rec, rec + len);
    }
    if (f->ops->readdir_end) f->ops->readdir_end(f.get());
    if (r < 0) return r;
    // Nothing fits: an answer of 0 would tell the caller the folder has no
    // more entries. A buffer the caller cannot be written leaves the
    // listing where it was.
    const bool refused = r > 0 && records.empty();
    const bool fault = !records.empty() && user_write((uint64_t)buf, records.data(), records.size());
    if (fault) pos = first;
    f->offset = (uint64_t)pos;
    if (f->ops->seekdir) f->ops->seekdir(f.get(), pos);
    if (refused) return -EINVAL;
    if (fault) return -EFAULT;
    return (int64_t)records.size();
}
