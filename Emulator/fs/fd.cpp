// Open files, descriptor tables, ad-hoc descriptors and the descriptor
// system calls (close, dup, dup3, fcntl, close_range).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/poll.h"
#include "Emulator/kernel/task.h"

struct fd* fd_create(const struct fd_ops* ops) {
    struct fd* f = (struct fd*)calloc(1, sizeof(struct fd));
    if (!f) return nullptr;
    f->refcount = 1;
    f->ops = ops;
    f->real_fd = -1;
    klist_init(&f->poll_fds);
    lock_init(&f->poll_lock);
    lock_init(&f->lock);
    lock_init(&f->listing_lock);
    cond_init(&f->cond);
    return f;
}

struct fd* fd_retain(struct fd* f) {
    __atomic_add_fetch(&f->refcount, 1, __ATOMIC_SEQ_CST);
    return f;
}

int fd_close(struct fd* f) {
    if (__atomic_sub_fetch(&f->refcount, 1, __ATOMIC_SEQ_CST) != 0) return 0;
    // The description's own (OFD) locks go with it, and their waiters wake.
    if (f->inode) file_lock_remove_owned_by(f, f);
    poll_cleanup_fd(f);
    int err = 0;
    if (f->ops && f->ops->close) err = f->ops->close(f);
    if (f->mount && f->mount->fs->close && (void*)f->mount->fs->close != (void*)(f->ops ? f->ops->close : nullptr)) {
        int e = f->mount->fs->close(f);
        if (e < 0) err = e;
    }
    if (f->inode) inode_release(f->inode);
    if (f->mount) mount_release(f->mount);
    lock_destroy(&f->poll_lock);
    lock_destroy(&f->lock);
    lock_destroy(&f->listing_lock);
    cond_destroy(&f->cond);
    free(f->known_path);
    free(f);
    return err;
}

int fd_getflags(struct fd* f) {
    if (f->ops && f->ops->getflags) return f->ops->getflags(f);
    return (int)f->flags;
}

int fd_setflags(struct fd* f, int flags) {
    if (f->ops && f->ops->setflags) return f->ops->setflags(f, flags);
    const uint32_t mask = guest::O_APPEND_ | guest::O_NONBLOCK_;
    f->flags = (f->flags & ~mask) | ((uint32_t)flags & mask);
    return 0;
}

// ---- tables ----

static size_t bitmap_bytes(unsigned size) { return size ? (size - 1) / 8 + 1 : 1; }

struct fdtable* fdtable_new(unsigned size) {
    struct fdtable* t = (struct fdtable*)calloc(1, sizeof(struct fdtable));
    if (!t) return ERR_PTR<struct fdtable>(-ENOMEM);
    t->files = (struct fd**)calloc(size ? size : 1, sizeof(struct fd*));
    t->cloexec = (uint8_t*)calloc(bitmap_bytes(size), 1);
    if (!t->files || !t->cloexec) {
        free(t->files);
        free(t->cloexec);
        free(t);
        return ERR_PTR<struct fdtable>(-ENOMEM);
    }
    t->refcount = 1;
    t->size = size;
    lock_init(&t->lock);
    return t;
}

int fdtable_resize(struct fdtable* t, unsigned size) {
    if (size <= t->size) die("fdtable_resize: shrinking from %u to %u", t->size, size);
    struct fd** files = (struct fd**)calloc(size, sizeof(struct fd*));
    uint8_t* cloexec = (uint8_t*)calloc(bitmap_bytes(size), 1);
    if (!files || !cloexec) {
        free(files);
        free(cloexec);
        return -ENOMEM;
    }
    memcpy(files, t->files, sizeof(struct fd*) * t->size);
    memcpy(cloexec, t->cloexec, bitmap_bytes(t->size));
    free(t->files);
    free(t->cloexec);
    t->files = files;
    t->cloexec = cloexec;
    t->size = size;
    return 0;
}

static bool cloexec_get(struct fdtable* t, int n) { return t->cloexec[n / 8] & (1 << (n % 8)); }
static void cloexec_set(struct fdtable* t, int n, bool on) {
    if (on)
        t->cloexec[n / 8] |= (uint8_t)(1 << (n % 8));
    else
        t->cloexec[n / 8] &= (uint8_t) ~(1 << (n % 8));
}

struct fdtable* fdtable_copy(struct fdtable* src) {
    lock(&src->lock);
    struct fdtable* t = fdtable_new(src->size);
    if (IS_ERR(t)) {
        unlock(&src->lock);
        return t;
    }
    for (unsigned i = 0; i < src->size; i++)
        if (src->files[i]) t->files[i] = fd_retain(src->files[i]);
    memcpy(t->cloexec, src->cloexec, bitmap_bytes(src->size));
    unlock(&src->lock);
    return t;
}

// Empties slot n (the caller holds the table's lock) and gives back its
// description, for the caller to let go of once the table's lock is let go
// of: the last reference's close takes the inodes' lock (and a pipe's or a
// socket's own), which a lookup holding a task's locks may be waiting
// under, as one of /proc/PID/fd does.
static struct fd* fdtable_take_slot(struct fdtable* t, int n) {
    struct fd* f = t->files[n];
    if (!f) return nullptr;
    if (f->inode) file_lock_remove_owned_by(f, t);
    t->files[n] = nullptr;
    cloexec_set(t, n, false);
    return f;
}

void fdtable_release(struct fdtable* t) {
    lock(&t->lock);
    if (__atomic_sub_fetch(&t->refcount, 1, __ATOMIC_SEQ_CST) != 0) {
        unlock(&t->lock);
        return;
    }
    std::vector<struct fd*> taken;
    for (unsigned i = 0; i < t->size; i++)
        if (t->files[i]) taken.push_back(fdtable_take_slot(t, (int)i));
    free(t->files);
    free(t->cloexec);
    t->files = nullptr;
    t->size = 0;
    unlock(&t->lock);
    for (struct fd* f : taken) fd_close(f);
    lock_destroy(&t->lock);
    free(t);
}

struct fd* fdtable_get(struct fdtable* t, int n) {
    if (n < 0 || (unsigned)n >= t->size) return nullptr;
    return t->files[n];
}

void fdtable_do_cloexec(struct fdtable* t) {
    lock(&t->lock);
    std::vector<struct fd*> taken;
    for (unsigned i = 0; i < t->size; i++)
        if (t->files[i] && cloexec_get(t, (int)i)) taken.push_back(fdtable_take_slot(t, (int)i));
    unlock(&t->lock);
    for (struct fd* f : taken) fd_close(f);
}

struct fd* f_get_raw(int n) {
    if (!current || !current->files) return nullptr;
    struct fdtable* t = current->files;
    lock(&t->lock);
    struct fd* f = fdtable_get(t, n);
    if (f) fd_retain(f);
    unlock(&t->lock);
    return f;
}

struct fd* f_get(int n) {
    struct fd* f = f_get_raw(n);
    if (f && (f->flags & guest::O_PATH_)) {
        fd_close(f);
        return nullptr;
    }
    return f;
}

uint64_t nofile_limit() {
    if (!current || !current->group) return 1024;
    return current->group->limits[7].cur;
}

int f_install_start(struct fd* f, int start) {
    struct fdtable* t = current->files;
    uint64_t limit = nofile_limit();
    uint64_t end = t->size < limit ? t->size : limit;
    uint64_t candidate = (uint64_t)start;
    bool found = false;
    for (uint64_t i = (uint64_t)start; i < end; i++) {
        if (!t->files[i]) {
            candidate = i;
            found = true;
            break;
        }
    }
    if (!found) candidate = (uint64_t)start < end ? end : (uint64_t)start;
    if (candidate + 1 > limit) {
        fd_close(f);
        return -EMFILE;
    }
    if (candidate >= t->size) {
        int err = fdtable_resize(t, (unsigned)candidate + 1);
        if (err < 0) {
            fd_close(f);
            return err;
        }
    }
    t->files[candidate] = f;
    cloexec_set(t, (int)candidate, false);
    return (int)candidate;
}

int f_install(struct fd* f, int flags) {
    struct fdtable* t = current->files;
    // (Held once more through the table's lock, so that a refused f is let
    // go of after it, as a closed slot's description is.)
    fd_retain(f);
    lock(&t->lock);
    int n = f_install_start(f, 0);
    if (n >= 0 && (flags & guest::O_CLOEXEC_)) cloexec_set(t, n, true);
    unlock(&t->lock);
    if (n >= 0 && (flags & guest::O_NONBLOCK_)) fd_setflags(f, guest::O_NONBLOCK_);
    fd_close(f);
    return n;
}

int f_close(int n) {
    struct fdtable* t = current->files;
    lock(&t->lock);
    struct fd* f = n >= 0 && (unsigned)n < t->size ? fdtable_take_slot(t, n) : nullptr;
    unlock(&t->lock);
    return f ? fd_close(f) : -EBADF;
}

// ---- ad-hoc descriptors ----

// A memory file (memfd_create): a regular ad-hoc descriptor over a host
// memfd, which holds its bytes, size and times.
static bool is_memory_file(struct fd* f) { return (f->stat.mode & guest::S_IFMT_) == guest::S_IFREG_ && f->real_fd >= 0; }

static int adhoc_fstat(struct fd* f, statbuf* out) {
    *out = f->stat;
    struct stat st;
    if (is_memory_file(f) && fstat(f->real_fd, &st) == 0) {
        statbuf host{};
        statbuf_from_host(&host, &st);
        out->size = host.size;
        out->blocks = host.blocks;
        out->nlink = host.nlink;
        out->atime = host.atime, out->atime_nsec = host.atime_nsec;
        out->mtime = host.mtime, out->mtime_nsec = host.mtime_nsec;
        out->ctime = host.ctime, out->ctime_nsec = host.ctime_nsec;
    }
    return 0;
}

static int adhoc_fsetattr(struct fd* f, int attr, uint64_t value) {
    switch (attr) {
        case ATTR_UID: f->stat.uid = (uint32_t)value; return 0;
        case ATTR_GID: f->stat.gid = (uint32_t)value; return 0;
        case ATTR_MODE: f->stat.mode = (f->stat.mode & ~07777u) | ((uint32_t)value & 07777); return 0;
        case ATTR_SIZE:
            if (!is_memory_file(f)) return -EINVAL;
            // A descriptor open for reading only cannot be cut, as Linux's
            // ftruncate answers; a sealed size is the host's EPERM.
            if ((f->flags & guest::O_ACCMODE_) == guest::O_RDONLY_) return -EINVAL;
            if ((int64_t)value < 0) return -EINVAL;
            return ftruncate(f->real_fd, (off_t)value) < 0 ? errno_map() : 0;
        default: return -EINVAL;
    }
}

static int adhoc_getpath(struct fd* f, char* buf) {
    // A memory file is named "/memfd:NAME" and is a removed file (its link
    // has " (deleted)"), as on Linux: the host's memfd has the guest's name
    // and its link is that name.
    if (is_memory_file(f)) {
        char self[40];
        snprintf(self, sizeof(self), "/proc/self/fd/%d", f->real_fd);
        const ssize_t n = readlink(self, buf, MAX_PATH - 1);
        if (n < 0) return errno_map();
        static const char deleted[] = " (deleted)";
        const size_t dl = sizeof(deleted) - 1;
        buf[n] = '\0';
        if ((size_t)n >= dl && strcmp(buf + n - dl, deleted) == 0) buf[n - dl] = '\0';
        return 1;
    }
    // A pipe or a socket is named by its kind and inode, as Linux names it.
    const uint32_t kind = f->stat.mode & guest::S_IFMT_;
    const char* what = kind == guest::S_IFIFO_ ? "pipe" : kind == guest::S_IFSOCK_ ? "socket" : "unknown";
    if (f->stat.inode)
        snprintf(buf, MAX_PATH, "%s:[%lu]", what, (unsigned long)f->stat.inode);
    else
        snprintf(buf, MAX_PATH, "anon_inode:[%s]", "unknown");
    return 0;
}

static const struct fs_ops adhoc_fs = {
    .name = nullptr,
    .magic = 0x09041934,
    .fstat = adhoc_fstat,
    .fsetattr = adhoc_fsetattr,
    .getpath = adhoc_getpath,
};

struct mount adhoc_mount = {
    .point = (char*)"",
    .source = nullptr,
    .info = nullptr,
    .flags = 0,
    .fs = &adhoc_fs,
    .refcount = 0,
    .mounts = {},
    .root_fd = -1,
    .data = nullptr,
};

struct fd* adhoc_fd_create(const struct fd_ops* ops) {
    struct fd* f = fd_create(ops);
    if (!f) return nullptr;
    mount_retain(&adhoc_mount);
    f->mount = &adhoc_mount;
    return f;
}

bool is_adhoc_fd(struct fd* f) { return f->mount == &adhoc_mount; }

void adhoc_take_host_identity(struct fd* f) {
    struct stat st;
    if (f->real_fd < 0 || fstat(f->real_fd, &st) < 0) return;
    f->stat.dev = guest::dev_make(major(st.st_dev), minor(st.st_dev));
    f->stat.inode = st.st_ino;
}

bool host_new_identity(bool socket, uint64_t* dev, uint64_t* inode) {
    // (The host numbers its objects afresh each time: the number of one
    // made and closed here is taken by nothing else.)
    const int fd = socket ? ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : memfd_create("", MFD_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok) return false;
    *dev = guest::dev_make(major(st.st_dev), minor(st.st_dev));
    *inode = st.st_ino;
    return true;
}

// ---- dynamic character devices (major 240) ----

static const struct dev_ops* dyn_devs[256];
static struct lock dyn_lock = {PTHREAD_MUTEX_INITIALIZER, 0};

int dyn_dev_register(const void* dev, int type, int major, int minor) {
    if (type != DEV_CHAR || !dev || major != 240 || minor < 0 || minor > 255) return -EINVAL;
    lock(&dyn_lock);
    int err = 0;
    if (dyn_devs[minor])
        err = -EEXIST;
    else
        dyn_devs[minor] = (const struct dev_ops*)dev;
    unlock(&dyn_lock);
    return err;
}

int dyn_open_char(int major, int minor, struct fd* f) {
    if (major != 240) die("dyn_open_char: major %d", major);
    if (minor < 0 || minor > 255) return -ENXIO;
    const struct dev_ops* d = __atomic_load_n(&dyn_devs[minor], __ATOMIC_ACQUIRE);
    if (!d) return -ENXIO;
    f->ops = &d->fd;
    return d->open ? d->open(240, minor, f) : 0;
}

// ---- system calls ----

int64_t sys_close(int64_t n) { return f_close((int)n); }

int64_t sys_dup(int64_t oldfd) {
    struct fdtable* t = current->files;
    lock(&t->lock);
    struct fd* f = fdtable_get(t, (int)oldfd);
    int res = -EBADF;
    if (f) res = f_install_start(fd_retain(f), 0);
    unlock(&t->lock);
    return res;
}

int64_t sys_dup3(int64_t oldfd, int64_t newfd_, int64_t flags) {
    int newfd = (int)newfd_;
    // Unlike dup2, dup3 takes only O_CLOEXEC and refuses a number onto
    // itself.
    if (flags & ~(int64_t)guest::O_CLOEXEC_) return -EINVAL;
    if (newfd_ == oldfd) return -EINVAL;
    struct fdtable* t = current->files;
    lock(&t->lock);
    struct fd* f = fdtable_get(t, (int)oldfd);
    if (!f) {
        unlock(&t->lock);
        return -EBADF;
    }
    if (newfd < 0) {
        unlock(&t->lock);
        return -EBADF;
    }
    // A number the limit does not allow is a bad number, not a full table.
    if ((uint64_t)newfd + 1 > nofile_limit()) {
        unlock(&t->lock);
        return -EBADF;
    }
    if ((unsigned)newfd >= t->size) {
        int err = fdtable_resize(t, (unsigned)newfd + 1);
        if (err < 0) {
            unlock(&t->lock);
            return err;
        }
    }
    fd_retain(f);
    struct fd* replaced = fdtable_take_slot(t, newfd);
    t->files[newfd] = f;
    cloexec_set(t, newfd, (flags & guest::O_CLOEXEC_) != 0);
    unlock(&t->lock);
    if (replaced) fd_close(replaced);
    return newfd;
}

int64_t sys_fcntl(int64_t fdn, int64_t cmd, int64_t arg) {
    struct fdtable* t = current->files;
    lock(&t->lock);
    struct fd* fp = fdtable_get(t, (int)fdn);
    if (!fp) {
        unlock(&t->lock);
        return -EBADF;
    }
    fd_ref f(fd_retain(fp));
    bool cloexec = cloexec_get(t, (int)fdn);
    unlock(&t->lock);
    // A descriptor that only names a file is copied, marked and asked for
    // its flags, nothing more.
    if ((f->flags & guest::O_PATH_) && cmd != 0 && cmd != 1030 && cmd != 1 && cmd != 2 && cmd != 3) return -EBADF;

    switch (cmd) {
        case 0:  // F_DUPFD
        case 1030: {  // F_DUPFD_CLOEXEC
            // A lowest number at or past the limit can never be given.
            if (arg < 0 || (uint64_t)arg >= nofile_limit()) return -EINVAL;
            lock(&t->lock);
            int n = f_install_start(fd_retain(f.get()), (int)arg);
            if (n >= 0 && cmd == 1030) cloexec_set(t, n, true);
            unlock(&t->lock);
            return n;
        }
        case 1: return cloexec ? 1 : 0;
        case 2:
            lock(&t->lock);
            if (fdtable_get(t, (int)fdn) == f.get()) cloexec_set(t, (int)fdn, arg & 1);
            unlock(&t->lock);
            return 0;
        case 3: return fd_getflags(f.get());
        case 4: return fd_setflags(f.get(), (int)arg);
        case 5:   // F_GETLK
        case 6:   // F_SETLK
        case 7:   // F_SETLKW
        case 36:  // F_OFD_GETLK
        case 37:  // F_OFD_SETLK
        case 38: {  // F_OFD_SETLKW
            guest::flock fl;
            if (user_read((uint64_t)arg, &fl, sizeof(fl))) return -EFAULT;
            const bool ofd = cmd >= 36, get = cmd == 5 || cmd == 36;
            int err = get ? fcntl_getlk(f.get(), &fl, ofd)
                          : fcntl_setlk(f.get(), &fl, cmd == 7 || cmd == 38, (int)fdn, ofd);
            if (err < 0) return err;
            if (get && user_write((uint64_t)arg, &fl, sizeof(fl))) return -EFAULT;
            return 0;
        }
        case 12:
        case 13:
        case 14: {
            guest::flock64_packed p;
            if (user_read((uint64_t)arg, &p, sizeof(p))) return -EFAULT;
            guest::flock fl{};
            fl.type = p.type;
            fl.whence = p.whence;
            fl.start = p.start;
            fl.len = p.len;
            fl.pid = p.pid;
            int err = cmd == 12 ? fcntl_getlk(f.get(), &fl) : fcntl_setlk(f.get(), &fl, cmd == 14, (int)fdn);
            if (err < 0) return err;
            if (cmd == 12) {
                p.type = fl.type;
                p.whence = fl.whence;
                p.start = fl.start;
                p.len = fl.len;
                p.pid = fl.pid;
                if (user_write((uint64_t)arg, &p, sizeof(p))) return -EFAULT;
            }
            return 0;
        }
        case 1031:  // F_SETPIPE_SZ
        case 1032: {  // F_GETPIPE_SZ
            // Guest pipes and fifos are host ones: the host keeps their
            // capacity. Past the system's maximum (1 MiB) only root may go.
            struct fd* p = f.get();
            if (p->type != guest::S_IFIFO_ || p->real_fd < 0) return -EBADF;
            if (cmd == 1031 && (uint32_t)arg > (1u << 20) && current->euid != 0) return -EPERM;
            int r = cmd == 1031 ? fcntl(p->real_fd, F_SETPIPE_SZ, (unsigned)(uint32_t)arg) : fcntl(p->real_fd, F_GETPIPE_SZ);
            return r < 0 ? errno_map() : r;
        }
        case 1033:  // F_ADD_SEALS
        case 1034: {  // F_GET_SEALS
            // Only a memory file takes seals (one made without
            // MFD_ALLOW_SEALING is sealed against more); the host's memfd
            // keeps them and refuses what they forbid.
            if (!is_adhoc_fd(f.get()) || !is_memory_file(f.get())) return -EINVAL;
            if (cmd == 1033 && (f->flags & guest::O_ACCMODE_) == guest::O_RDONLY_) return -EPERM;
            int r = cmd == 1033 ? fcntl(f->real_fd, F_ADD_SEALS, (int)arg) : fcntl(f->real_fd, F_GET_SEALS);
            return r < 0 ? errno_map() : r;
        }
        default: return -EINVAL;
    }
}

// memfd_create: a file in memory with no name in any folder, read, written,
// cut and mapped (shared between processes too) through its descriptor.
int64_t sys_memfd_create(int64_t name_addr, int64_t flags) {
    constexpr int64_t kCloexec = 1, kAllowSealing = 2;
    if (flags & ~(kCloexec | kAllowSealing)) return -EINVAL;
    // Linux's limit: "memfd:" and the name fit in a file name.
    constexpr size_t kNameMax = 249;
    char name[kNameMax + 1];
    if (user_read_string((uint64_t)name_addr, name, sizeof(name))) return -EFAULT;
    if (!memchr(name, '\0', sizeof(name))) return -EINVAL;
    const int host = memfd_create(name, MFD_CLOEXEC | ((flags & kAllowSealing) ? MFD_ALLOW_SEALING : 0));
    if (host < 0) return errno_map();
    struct fd* f = adhoc_fd_create(&hostfs_fdops);
    if (!f) {
        close(host);
        return -ENOMEM;
    }
    f->real_fd = host;
    f->type = (uint16_t)guest::S_IFREG_;
    f->stat.mode = guest::S_IFREG_ | 0777;
    f->stat.uid = current->euid;
    f->stat.gid = current->egid;
    f->stat.nlink = 1;
    f->stat.blksize = 4096;
    f->flags = guest::O_RDWR_;
    adhoc_take_host_identity(f);
    return f_install(f, (flags & kCloexec) ? guest::O_CLOEXEC_ : 0);
}

struct fd* memory_file_reopen(struct fd* file, int flags) {
    if (!is_adhoc_fd(file) || !is_memory_file(file)) return ERR_PTR<struct fd>(-ENXIO);
    statbuf st{};
    adhoc_fstat(file, &st);
    const int acc = flags & guest::O_ACCMODE_;
    int mask = acc == guest::O_RDWR_ ? 6 : acc == guest::O_WRONLY_ ? 2 : 4;
    if (flags & guest::O_TRUNC_) mask |= 2;
    if (access_check(&st, mask) < 0) return ERR_PTR<struct fd>(-EACCES);
    const int host = hostfs_reopen_host(file->real_fd, flags);
    if (host < 0) return ERR_PTR<struct fd>(host);
    // (O_TRUNC cuts it as an open of a file by its name does; a cut a seal
    // forbids is the host's EPERM.)
    const int hflags = guest::open_flags_to_host((uint32_t)flags);
    struct fd* f = hostfs_adopt_opened(host, (hflags & (O_ACCMODE | O_TRUNC)) | O_CLOEXEC);
    if (IS_ERR(f)) return f;
    mount_retain(&adhoc_mount);
    f->mount = &adhoc_mount;
    f->type = file->type;
    f->stat = file->stat;
    f->flags = (uint32_t)(flags & (guest::O_ACCMODE_ | guest::O_APPEND_ | guest::O_NONBLOCK_));
    return f;
}

int64_t sys_close_range(int64_t first_, int64_t last_, int64_t flags) {
    uint32_t first = (uint32_t)first_, last = (uint32_t)last_;
    if (first > last) return -EINVAL;
    struct fdtable* t = current->files;
    lock(&t->lock);
    if (t->size == 0) {
        unlock(&t->lock);
        return 0;
    }
    if (last > t->size - 1) last = t->size - 1;
    std::vector<struct fd*> taken;
    for (uint64_t i = first; i <= last; i++) {
        if (!t->files[i]) continue;
        if (flags & 4)
            cloexec_set(t, (int)i, true);
        else
            taken.push_back(fdtable_take_slot(t, (int)i));
    }
    unlock(&t->lock);
    for (struct fd* f : taken) fd_close(f);
    return 0;
}
