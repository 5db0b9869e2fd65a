// hostfs: guest paths below the mount point are the same relative paths
// below a host folder, and guest descriptors are host descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/task.h"

// Changes the guest makes go to the change feed; the temporary mounts
// metafs makes of a bind mount's folder (no mount point) report their own.
static void record(struct mount* m, const char* path, int kind) {
    if (m->point) metafs_record_change(path, kind);
}

// Host path of a guest path relative to the mount: no leading "/", "." for the root.
static const char* host_rel(const char* path) {
    while (*path == '/') path++;
    return *path ? path : ".";
}

// Every host lookup stays beneath the mount's folder, whatever the guest
// swaps into the tree between resolving a path and using it: symbolic links
// are followed only while they stay inside, ".." never leaves, and no
// /proc magic link is followed (openat2 with RESOLVE_BENEATH; on a host
// without it, a walk that opens each component itself without following).
static bool no_openat2 = false;

// An open that may wait (a FIFO's for its other end) is one a signal for
// the task breaks off, as Linux's is, however close to the open it came:
// -1 and EINTR, for the call to answer or make again as the handler says.
// (The folders of a walk are opened with O_PATH, which never waits.)
static int open_call(bool may_wait, long nr, long a1, long a2, long a3, long a4) {
    if (!may_wait) return (int)syscall(nr, a1, a2, a3, a4);
    long r = host_blocking_call(nr, a1, a2, a3, a4);
    if (r >= 0) return (int)r;
    errno = (int)-r;
    return -1;
}

static int walk_beneath(int root, const char* rel, int flags, mode_t mode, bool may_wait) {
    char buf[MAX_PATH];
    size_t len = strlen(rel);
    if (len >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, rel, len + 1);
    int dir = fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return -1;
    char* p = buf;
    for (;;) {
        while (*p == '/') p++;
        char* end = p + strcspn(p, "/");
        bool last = true;
        for (char* q = end; *q; q++)
            if (*q != '/') last = false;
        *end = 0;
        if (strcmp(p, "..") == 0) {
            close(dir);
            errno = EXDEV;
            return -1;
        }
        int fd = last ? open_call(may_wait, SYS_openat, dir, (long)(*p ? p : "."), flags | O_NOFOLLOW, mode)
                      : openat(dir, p, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(dir);
        if (fd < 0) {
            errno = e;
            return -1;
        }
        if (last) return fd;
        dir = fd;
        p = end + 1;
    }
}

static int open_beneath(int root, const char* rel, int flags, mode_t mode, bool may_wait = false) {
    if (!no_openat2) {
        struct {
            uint64_t flags, mode, resolve;
        } how = {(uint64_t)(unsigned)flags, (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (uint64_t)(mode & 07777) : 0,
                 0x08 /* RESOLVE_BENEATH */ | 0x02 /* RESOLVE_NO_MAGICLINKS */};
        long fd;
        do fd = open_call(may_wait, SYS_openat2, root, (long)rel, (long)&how, sizeof(how));
        while (fd < 0 && errno == EAGAIN);
        if (fd >= 0 || errno != ENOSYS) return (int)fd;
        no_openat2 = true;
    }
    return walk_beneath(root, rel, flags, mode, may_wait);
}

// The folder that holds a path's last component, opened beneath the mount,
// and that component; operations then name only it (never following it).
struct parent_dir {
    int fd = -1;
    const char* name = ".";
    char buf[MAX_PATH];
    ~parent_dir() {
        if (fd >= 0) close(fd);
    }
    int open(struct mount* m, const char* path) {
        const char* rel = host_rel(path);
        size_t len = strlen(rel);
        if (len >= sizeof(buf)) return -ENAMETOOLONG;
        memcpy(buf, rel, len + 1);
        while (len > 1 && buf[len - 1] == '/') buf[--len] = 0;
        char* slash = strrchr(buf, '/');
        const char* dir = ".";
        if (slash) {
            *slash = 0;
            name = slash + 1;
            dir = buf;
        } else {
            name = buf;
        }
        if (strcmp(name, "..") == 0) return -EXDEV;
        fd = open_beneath(m->root_fd, dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        return fd < 0 ? errno_map() : 0;
    }
};

static int hostfs_mount(struct mount* m) {
    char* real = realpath(m->source, nullptr);
    if (!real) return errno_map();
    int fd = open(real, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno_map();
        free(real);
        return e;
    }
    free(m->source);
    m->source = real;
    m->root_fd = fd;
    return 0;
}

static int hostfs_umount(struct mount* m) {
    if (m->root_fd >= 0) close(m->root_fd);
    m->root_fd = -1;
    return 0;
}

struct fd* hostfs_open_fd(int host_fd) {
    struct fd* f = fd_create(&hostfs_fdops);
    if (!f) return nullptr;
    f->real_fd = host_fd;
    return f;
}

struct fd* hostfs_adopt_opened(int fd, int hflags) {
    struct stat st;
    const bool file = (hflags & O_TRUNC) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const host_file_id id = file ? host_file_id{(uint64_t)st.st_dev, (uint64_t)st.st_ino} : host_file_id{};
    if (file) {
        // Opened for reading only, the file is still cut when it may be
        // written: through a descriptor of the same file opened for writing
        // (which the host refuses as it would the cut).
        int cut_fd = fd;
        if ((hflags & O_ACCMODE) == O_RDONLY) {
            char self[40];
            snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            cut_fd = open(self, O_WRONLY | O_CLOEXEC);
        }
        const int r = cut_fd < 0 ? -1 : mem_file_cut(cut_fd, 0, &id);
        int err = r < 0 ? errno_map() : 0;
        if (cut_fd >= 0 && cut_fd != fd) close(cut_fd);
        if (r < 0) {
            close(fd);
            return ERR_PTR<struct fd>(err);
        }
    }
    struct fd* f = hostfs_open_fd(fd);
    if (!f) {
        close(fd);
        return ERR_PTR<struct fd>(-ENOMEM);
    }
    if (file) {
        f->host_dev = id.dev;
        f->host_ino = id.ino;
        f->host_id_known = 1;
    }
    return f;
}

static struct fd* hostfs_open(struct mount* m, const char* path, int flags, int mode) {
    const int hflags = guest::open_flags_to_host((uint32_t)flags) | O_CLOEXEC;
    // (Made so that a signal breaks it off, which also has the task read as
    // asleep in /proc while its host thread waits in it.)
    int fd = open_beneath(m->root_fd, host_rel(path), hflags & ~O_TRUNC, (mode_t)mode, true);
    if (fd < 0) return ERR_PTR<struct fd>(errno_map());
    struct fd* f = hostfs_adopt_opened(fd, hflags);
    if (IS_ERR(f)) return f;
    if (flags & (guest::O_WRONLY_ | guest::O_RDWR_ | guest::O_CREAT_ | guest::O_TRUNC_ | guest::O_APPEND_))
        record(m, path, CHANGE_WRITTEN);
    return f;
}

static const struct {
    const char* name;
    int major, minor;
} dev_names[] = {
    {"null", 1, 3},  {"zero", 1, 5}, {"full", 1, 7},    {"random", 1, 8},
    {"urandom", 1, 9}, {"tty", 5, 0}, {"console", 5, 1}, {"ptmx", 5, 2},
};

// Plain files at the device names stand for the devices.
static void apply_dev_names(const char* path, statbuf* out) {
    if (strncmp(path, "/dev/", 5) != 0 || (out->mode & guest::S_IFMT_) != guest::S_IFREG_) return;
    for (auto& d : dev_names) {
        if (strcmp(path + 5, d.name) == 0) {
            out->mode = guest::S_IFCHR_ | 0666;
            out->rdev = guest::dev_make((uint32_t)d.major, (uint32_t)d.minor);
        }
    }
}

static int hostfs_stat(struct mount* m, const char* path, statbuf* out) {
    struct stat st;
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    if (fstatat(d.fd, d.name, &st, AT_SYMLINK_NOFOLLOW) < 0) return errno_map();
    statbuf_from_host(out, &st);
    apply_dev_names(path, out);
    return 0;
}

static int hostfs_getpath(struct fd* f, char* buf);

// The same rule as stat, so that an open of /dev/null reaches the device.
static int hostfs_fstat(struct fd* f, statbuf* out) {
    struct stat st;
    if (fstat(f->real_fd, &st) < 0) return errno_map();
    statbuf_from_host(out, &st);
    if (S_ISREG(st.st_mode) && f->mount && f->mount->fs == &hostfs) {
        char path[MAX_PATH];
        if (hostfs_getpath(f, path) == 0) apply_dev_names(path, out);
    }
    return 0;
}

static ssize_t hostfs_readlink(struct mount* m, const char* path, char* buf, size_t size) {
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    ssize_t n = readlinkat(d.fd, d.name, buf, size);
    return n < 0 ? errno_map() : n;
}

static int hostfs_link(struct mount* m, const char* src, const char* dst) {
    parent_dir a, b;
    if (int err = a.open(m, src)) return err;
    if (int err = b.open(m, dst)) return err;
    if (linkat(a.fd, a.name, b.fd, b.name, 0) < 0) return errno_map();
    record(m, dst, CHANGE_WRITTEN);
    return 0;
}
static int hostfs_unlink(struct mount* m, const char* path) {
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    if (unlinkat(d.fd, d.name, 0) < 0) return errno_map();
    record(m, path, CHANGE_REMOVED);
    return 0;
}
static int hostfs_rmdir(struct mount* m, const char* path) {
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    if (unlinkat(d.fd, d.name, AT_REMOVEDIR) < 0) return errno_map();
    record(m, path, CHANGE_REMOVED);
    return 0;
}
static int hostfs_rename(struct mount* m, const char* src, const char* dst, unsigned flags) {
    parent_dir a, b;
    if (int err = a.open(m, src)) return err;
    if (int err = b.open(m, dst)) return err;
    // The host's call keeps the refusal and the swap atomic.
    unsigned hflags = (flags & guest::RENAME_NOREPLACE_ ? RENAME_NOREPLACE : 0) | (flags & guest::RENAME_EXCHANGE_ ? RENAME_EXCHANGE : 0);
    if ((hflags ? renameat2(a.fd, a.name, b.fd, b.name, hflags) : renameat(a.fd, a.name, b.fd, b.name)) < 0) return errno_map();
    record(m, src, flags & guest::RENAME_EXCHANGE_ ? CHANGE_MOVED_IN : CHANGE_REMOVED);
    record(m, dst, CHANGE_MOVED_IN);
    return 0;
}
static int hostfs_symlink(struct mount* m, const char* target, const char* path) {
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    if (symlinkat(target, d.fd, d.name) < 0) return errno_map();
    record(m, path, CHANGE_WRITTEN);
    return 0;
}
static int make_node(struct mount* m, const char* path, uint32_t mode) {
    uint32_t type = mode & guest::S_IFMT_;
    if (type == guest::S_IFREG_ || type == 0) {
        int fd = open_beneath(m->root_fd, host_rel(path), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode & 07777);
        if (fd < 0) return errno_map();
        close(fd);
        return 0;
    }
    if (type == guest::S_IFIFO_) {
        parent_dir d;
        if (int err = d.open(m, path)) return err;
        return mkfifoat(d.fd, d.name, mode & 07777) < 0 ? errno_map() : 0;
    }
    if (type == guest::S_IFSOCK_) {
        // The name of a bound local socket: a node only, the socket itself
        // lives elsewhere.
        parent_dir d;
        if (int err = d.open(m, path)) return err;
        return mknodat(d.fd, d.name, S_IFSOCK | (mode & 07777), 0) < 0 ? errno_map() : 0;
    }
    return -EPERM;
}
static int hostfs_mknod(struct mount* m, const char* path, uint32_t mode, uint64_t) {
    int err = make_node(m, path, mode);
    if (err == 0) record(m, path, CHANGE_WRITTEN);
    return err;
}

int hostfs_fifo_node() {
    // Made in a private folder of its own and its name taken off at once:
    // the FIFO lives as long as the descriptor, and nothing of it is left
    // on the host after the process.
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    char dir[PATH_MAX], path[PATH_MAX + 8];
    if ((size_t)snprintf(dir, sizeof(dir), "%s/ziv-fifo-XXXXXX", tmp) >= sizeof(dir)) return -ENAMETOOLONG;
    if (!mkdtemp(dir)) return errno_map();
    snprintf(path, sizeof(path), "%s/fifo", dir);
    int node = mkfifo(path, 0600) < 0 ? -1 : open(path, O_PATH | O_CLOEXEC);
    const int err = node < 0 ? errno_map() : 0;
    unlink(path);
    rmdir(dir);
    return node < 0 ? err : node;
}

int hostfs_reopen_host(int host_fd, int flags) {
    // The object's name was resolved by the guest (or it has none): only
    // what the object itself takes of the flags is passed (the link to it
    // must be followed, and it is neither made nor cut).
    char self[40];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", host_fd);
    const int hflags = (guest::open_flags_to_host((uint32_t)flags) & (O_ACCMODE | O_NONBLOCK | O_APPEND)) | O_CLOEXEC;
    int fd = open_call(true, SYS_openat, AT_FDCWD, (long)self, hflags, 0);
    return fd < 0 ? errno_map() : fd;
}

struct fd* hostfs_open_fifo(int node, int flags) {
    int fd = hostfs_reopen_host(node, flags);
    if (fd < 0) return ERR_PTR<struct fd>(fd);
    struct fd* f = hostfs_open_fd(fd);
    if (!f) {
        close(fd);
        return ERR_PTR<struct fd>(-ENOMEM);
    }
    return f;
}

static int hostfs_mkdir(struct mount* m, const char* path, uint32_t mode) {
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    if (mkdirat(d.fd, d.name, mode) < 0) return errno_map();
    record(m, path, CHANGE_WRITTEN);
    return 0;
}

static int hostfs_setattr(struct mount* m, const char* path, int attr, uint64_t value) {
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    switch (attr) {
        case ATTR_UID:
            if (fchownat(d.fd, d.name, (uid_t)value, (gid_t)-1, AT_SYMLINK_NOFOLLOW) < 0 && errno != EPERM)
                return errno_map();
            return 0;
        case ATTR_GID:
            if (fchownat(d.fd, d.name, (uid_t)-1, (gid_t)value, AT_SYMLINK_NOFOLLOW) < 0 && errno != EPERM)
                return errno_map();
            return 0;
        case ATTR_MODE: {
            // Through a descriptor of the file itself, never a link in its place.
            int fd = openat(d.fd, d.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return errno_map();
            struct stat st;
            int r = fstat(fd, &st) < 0 ? errno_map() : 0;
            if (r == 0 && S_ISLNK(st.st_mode)) r = -EOPNOTSUPP;
            char proc[64];
            snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
            if (r == 0 && chmod(proc, (mode_t)(uint16_t)value) < 0) r = errno_map();
            close(fd);
            return r;
        }
        case ATTR_SIZE: {
            int fd = openat(d.fd, d.name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return errno_map();
            int r = mem_file_cut(fd, value) < 0 ? errno_map() : 0;
            close(fd);
            if (r == 0) record(m, path, CHANGE_TRUNCATED);
            return r;
        }
        default: return -EINVAL;
    }
}

// A cut made through a descriptor: the host file's identity is asked once
// for the descriptor.
static int cut_through(struct fd* f, uint64_t size) {
    if (!__atomic_load_n(&f->host_id_known, __ATOMIC_ACQUIRE)) {
        struct stat st;
        if (fstat(f->real_fd, &st) < 0) return errno_map();
        if (!S_ISREG(st.st_mode)) return ftruncate(f->real_fd, (off_t)size) < 0 ? errno_map() : 0;
        f->host_dev = (uint64_t)st.st_dev;
        f->host_ino = (uint64_t)st.st_ino;
        __atomic_store_n(&f->host_id_known, 1, __ATOMIC_RELEASE);
    }
    const host_file_id id = {f->host_dev, f->host_ino};
    return mem_file_cut(f->real_fd, size, &id) < 0 ? errno_map() : 0;
}

static int hostfs_fsetattr(struct fd* f, int attr, uint64_t value) {
    switch (attr) {
        case ATTR_UID:
            if (fchown(f->real_fd, (uid_t)value, (gid_t)-1) < 0 && errno != EPERM) return errno_map();
            return 0;
        case ATTR_GID:
            if (fchown(f->real_fd, (uid_t)-1, (gid_t)value) < 0 && errno != EPERM) return errno_map();
            return 0;
        case ATTR_MODE: return fchmod(f->real_fd, (mode_t)(uint16_t)value) < 0 ? errno_map() : 0;
        case ATTR_SIZE: return cut_through(f, value);
        default: die("TODO: other attrs");
    }
}

static int hostfs_utime(struct mount* m, const char* path, guest::timespec atime, guest::timespec mtime) {
    struct timespec ts[2] = {{(time_t)atime.sec, (long)atime.nsec}, {(time_t)mtime.sec, (long)mtime.nsec}};
    parent_dir d;
    if (int err = d.open(m, path)) return err;
    return utimensat(d.fd, d.name, ts, AT_SYMLINK_NOFOLLOW) < 0 ? errno_map() : 0;
}

static int hostfs_statfs(struct mount* m, statfsbuf* out) {
    struct statvfs sv;
    if (fstatvfs(m->root_fd, &sv) < 0) return errno_map();
    out->bsize = sv.f_bsize;
    out->blocks = sv.f_blocks;
    out->bfree = sv.f_bfree;
    out->bavail = sv.f_bavail;
    out->files = sv.f_files;
    out->ffree = sv.f_ffree;
    out->namelen = sv.f_namemax;
    out->frsize = sv.f_frsize;
    return 0;
}

static int hostfs_getpath(struct fd* f, char* buf) {
    char host[MAX_PATH];
    if (host_fd_path(f->real_fd, host, sizeof(host)) < 0) return -EPERM;
    // The host names a file removed since it was opened by its last path
    // and " (deleted)", unless that is the name of the file itself.
    int removed = 0;
    static const char deleted[] = " (deleted)";
    const size_t hl = strlen(host), dl = sizeof(deleted) - 1;
    if (hl > dl && strcmp(host + hl - dl, deleted) == 0) {
        struct stat named, own;
        if (lstat(host, &named) != 0 || fstat(f->real_fd, &own) != 0 || named.st_dev != own.st_dev ||
            named.st_ino != own.st_ino) {
            host[hl - dl] = '\0';
            removed = 1;
        }
    }
    const char* src = f->mount ? f->mount->source : "/";
    size_t sl = strlen(src);
    if (strcmp(src, "/") == 0 && strcmp(host, "/") != 0) {
        strcpy(buf, host);
    } else if (strncmp(host, src, sl) == 0 && (host[sl] == '/' || host[sl] == '\0')) {
        strcpy(buf, host + sl);
    } else if (f->mount && f->mount == bind_mount_host() && metafs_bind_mount_resolve_path(host, buf, MAX_PATH)) {
        // A file of a bind mount's host folder, named by its guest path.
    } else {
        strcpy(buf, "/");
    }
    return removed;
}

// A new description of the file f is open on (a removed one's, by its
// /proc link): the host opens its descriptor's link again, the wait of a
// FIFO's open for its other end broken off by a signal; O_TRUNC cuts it as
// an open by its name does. (The caller checked that it may.)
static struct fd* hostfs_reopen(struct fd* f, int flags) {
    const int hflags = guest::open_flags_to_host((uint32_t)flags);
    int fd;
    if (flags & guest::O_PATH_) {
        // (A name only: nothing is opened that could wait.)
        char self[40];
        snprintf(self, sizeof(self), "/proc/self/fd/%d", f->real_fd);
        fd = open(self, O_PATH | O_CLOEXEC);
        if (fd < 0) return ERR_PTR<struct fd>(errno_map());
        struct fd* named = hostfs_open_fd(fd);
        if (!named) close(fd);
        return named ? named : ERR_PTR<struct fd>(-ENOMEM);
    }
    fd = hostfs_reopen_host(f->real_fd, flags);
    if (fd < 0) return ERR_PTR<struct fd>(fd);
    return hostfs_adopt_opened(fd, (hflags & (O_ACCMODE | O_TRUNC)) | O_CLOEXEC);
}

void (*hostfs_socket_closing)(struct fd* f) = nullptr;

static int hostfs_close(struct fd* f) {
    int err = 0;
    if (hostfs_socket_closing && f->real_fd >= 0 && f->type == (uint16_t)guest::S_IFSOCK_ &&
        (f->stat.mode & guest::S_IFMT_) == guest::S_IFSOCK_)
        hostfs_socket_closing(f);
    if (f->dir) {
        closedir((DIR*)f->dir);
        f->dir = nullptr;
    }
    int proxy = __atomic_load_n(&f->lock_proxy, __ATOMIC_SEQ_CST);
    if (proxy > 0) close(proxy - 1);
    if (f->real_fd >= 0 && close(f->real_fd) < 0) err = errno_map();
    f->real_fd = -1;
    return err;
}

// flock through a proxy file per host file, so that two guest descriptors of
// one file conflict, and locks work on files that cannot be locked.
static const char* flock_dir() {
    static char dir[PATH_MAX];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        const char* tmp = getenv("TMPDIR");
        if (!tmp || !*tmp) tmp = "/tmp";
        snprintf(dir, sizeof(dir), "%s/ziv-flock", tmp);
        mkdir(dir, 0700);
    });
    return dir;
}

static int hostfs_flock(struct fd* f, int op) {
    int proxy = __atomic_load_n(&f->lock_proxy, __ATOMIC_SEQ_CST);
    if (proxy == 0) {
        struct stat st;
        if (fstat(f->real_fd, &st) < 0) return errno_map();
        char path[PATH_MAX];
        snprintf(path, sizeof(path), "%s/%llx-%llx", flock_dir(), (unsigned long long)st.st_dev,
                 (unsigned long long)st.st_ino);
        int pfd = open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (pfd < 0) return errno_map();
        int expected = 0;
        if (__atomic_compare_exchange_n(&f->lock_proxy, &expected, pfd + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            proxy = pfd + 1;
        } else {
            close(pfd);
            proxy = expected;
        }
    }
    // A lock to be waited for is taken by a wait that a signal breaks off
    // however close to it the signal comes.
    int r = flock(proxy - 1, (op & 0xf) | LOCK_NB);
    if (r < 0 && errno == EWOULDBLOCK && !(op & LOCK_NB))
        r = (int)host_blocking_call_errno(SYS_flock, proxy - 1, op & 0xf);
    return r < 0 ? errno_map() : 0;
}

static ssize_t hostfs_read(struct fd* f, void* buf, size_t size) {
    ssize_t n;
    n = host_blocking_call_errno(SYS_read, f->real_fd, (long)buf, (long)size);
    return n < 0 ? errno_map() : n;
}
static ssize_t hostfs_write(struct fd* f, const void* buf, size_t size) {
    ssize_t n;
    n = host_blocking_call_errno(SYS_write, f->real_fd, (long)buf, (long)size);
    return n < 0 ? errno_map() : n;
}
static ssize_t hostfs_pread(struct fd* f, void* buf, size_t size, int64_t off) {
    ssize_t n;
    do n = pread(f->real_fd, buf, size, off);
    while (n < 0 && errno == EINTR);
    return n < 0 ? errno_map() : n;
}
static ssize_t hostfs_pwrite(struct fd* f, const void* buf, size_t size, int64_t off) {
    ssize_t n;
    do n = pwrite(f->real_fd, buf, size, off);
    while (n < 0 && errno == EINTR);
    return n < 0 ? errno_map() : n;
}

// The host's pwritev2 puts it at the end (an offset of -1 moves the
// position there too).
static ssize_t hostfs_write_end(struct fd* f, const void* buf, size_t size, bool move) {
    struct iovec v = {const_cast<void*>(buf), size};
    ssize_t n;
    do n = pwritev2(f->real_fd, &v, 1, move ? -1 : 0, RWF_APPEND);
    while (n < 0 && errno == EINTR);
    return n < 0 ? errno_map() : n;
}

// fallocate: the host punches or zeroes the range, so that maps of the
// file see the zeros too; a host file system that keeps no zeroing of its
// own (a tmpfs) punches it instead, which reads the same. A file is made
// longer by a cut, as ftruncate makes it.
static int hostfs_fallocate(struct fd* f, int mode, uint64_t off, uint64_t len, uint64_t limit) {
    struct stat st;
    if (fstat(f->real_fd, &st) < 0) return errno_map();
    const uint64_t end = off + len;
    const bool longer = !(mode & FALLOC_FL_KEEP_SIZE) && end > (uint64_t)st.st_size;
    if (longer && end > limit) return -EFBIG;
    if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
        const int how = (mode & FALLOC_FL_ZERO_RANGE ? FALLOC_FL_ZERO_RANGE : FALLOC_FL_PUNCH_HOLE) |
                        FALLOC_FL_KEEP_SIZE;
        int r;
        do r = fallocate(f->real_fd, how, (off_t)off, (off_t)len);
        while (r < 0 && errno == EINTR);
        if (r < 0 && errno == EOPNOTSUPP && (how & FALLOC_FL_ZERO_RANGE)) {
            do r = fallocate(f->real_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)off, (off_t)len);
            while (r < 0 && errno == EINTR);
        }
        if (r < 0) return errno_map();
    }
    return longer ? cut_through(f, end) : 0;
}

static int hostfs_opendir(struct fd* f) {
    if (f->dir) return 0;
    int d = dup(f->real_fd);
    if (d < 0) return -EIO;
    DIR* dir = fdopendir(d);
    if (!dir) {
        close(d);
        return -EIO;
    }
    rewinddir(dir);
    f->dir = dir;
    return 0;
}

// The type a stat of a listed entry gives, so that a program walking the
// folder need not stat each entry: the host's listing's (a host stat only
// where that leaves it out), and a device's for the plain files that
// apply_dev_names makes devices.
static uint8_t entry_type(struct fd* f, const struct dirent* e) {
    unsigned type = e->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd((DIR*)f->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) return 0;
        type = IFTODT(st.st_mode);
    }
    if (type == DT_REG && f->mount && f->mount->fs == &hostfs) {
        bool device_name = false;
        for (auto& d : dev_names) device_name = device_name || strcmp(e->d_name, d.name) == 0;
        char dir[MAX_PATH], path[MAX_PATH + 260];
        if (device_name && hostfs_getpath(f, dir) == 0) {
            snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
            statbuf sb{};
            sb.mode = guest::S_IFREG_;
            apply_dev_names(path, &sb);
            return guest::dt_of_mode(sb.mode);
        }
    }
    // The host numbers the types as Linux does, as the guest does.
    static_assert(DT_SOCK == guest::dt_of_mode(guest::S_IFSOCK_) && DT_LNK == guest::dt_of_mode(guest::S_IFLNK_));
    return (uint8_t)type;
}

static int hostfs_readdir(struct fd* f, dir_entry* out) {
    if (hostfs_opendir(f) < 0) return -EIO;
    while (true) {
        errno = 0;
        struct dirent* e = readdir((DIR*)f->dir);
        if (!e && errno) return errno_map();
        // (The C library takes a removed folder's ENOENT for the listing's
        // end; the guest is told it, as Linux tells it.)
        struct stat st;
        if (!e) return fstat(f->real_fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink == 0 ? -ENOENT : 0;
        size_t n = strlen(e->d_name);
        if (n >= 256) {
            ziv_printk("FIXME hostfs_readdir: skipping entry with name longer than NAME_MAX (%zu bytes)\n", n);
            continue;
        }
        out->inode = e->d_ino;
        memcpy(out->name, e->d_name, n + 1);
        out->type = entry_type(f, e);
        return 1;
    }
}

static int64_t hostfs_telldir(struct fd* f) {
    if (hostfs_opendir(f) < 0) return 0;
    return telldir((DIR*)f->dir);
}
static void hostfs_seekdir(struct fd* f, int64_t pos) {
    if (hostfs_opendir(f) < 0) return;
    seekdir((DIR*)f->dir, pos);
}

static int64_t hostfs_lseek(struct fd* f, int64_t off, int whence) {
    if (whence == SEEK_SET && f->dir) {
        seekdir((DIR*)f->dir, off);
        return off;
    }
    if (whence > 2 || whence < 0) return -EINVAL;
    off_t r = lseek(f->real_fd, off, whence);
    return r < 0 ? errno_map() : r;
}

static int hostfs_fsync(struct fd* f) { return fsync(f->real_fd) < 0 ? errno_map() : 0; }

static int hostfs_getflags(struct fd* f) {
    int fl = fcntl(f->real_fd, F_GETFL);
    if (fl < 0) return errno_map();
    return (int)guest::open_flags_from_host(fl);
}
static int hostfs_setflags(struct fd* f, int flags) {
    int hf = 0;
    if (flags & guest::O_APPEND_) hf |= O_APPEND;
    if (flags & guest::O_NONBLOCK_) hf |= O_NONBLOCK;
    return fcntl(f->real_fd, F_SETFL, hf) < 0 ? errno_map() : 0;
}

static int hostfs_poll(struct fd* f) {
    int acc = (int)(f->flags & guest::O_ACCMODE_);
    short events = acc == guest::O_RDONLY_ ? (POLLIN | POLLPRI)
                   : acc == guest::O_WRONLY_ ? (POLLPRI | POLLOUT)
                                              : (POLLIN | POLLPRI | POLLOUT);
    // Pipes and sockets are opened read-write on the host side: ask for all.
    if (is_adhoc_fd(f)) events = POLLIN | POLLPRI | POLLOUT;
    struct pollfd p = {f->real_fd, events, 0};
    if (::poll(&p, 1, 0) <= 0) return 0;
    int r = p.revents;
    if (r & POLLNVAL) {
        ziv_printk("pollnval %d flags %d events %d revents %d\n", f->real_fd, (int)f->flags, events, r);
        r = 0;
        for (short e : {(short)POLLIN, (short)POLLOUT, (short)POLLPRI}) {
            struct pollfd q = {f->real_fd, e, 0};
            if (::poll(&q, 1, 0) > 0 && !(q.revents & POLLNVAL)) r |= q.revents;
        }
    }
    if (r & POLLHUP) r |= POLLOUT;
    if (is_adhoc_fd(f) && (f->stat.mode & guest::S_IFMT_) == guest::S_IFIFO_) r &= ~POLLPRI;
    return r & ~POLLNVAL;
}

static int hostfs_mmap(struct fd* f, struct mem* mem, uint64_t start, uint64_t pages, int64_t offset, int prot,
                       int flags) {
    uint64_t P = real_page_size;
    uint64_t base = (uint64_t)offset & ~(P - 1);
    uint64_t L = ((uint64_t)offset - base) + pages * 4096;
    int hprot = PROT_READ | ((prot & P_WRITE) ? PROT_WRITE : 0);
    int hflags = flags & (MAP_SHARED | MAP_PRIVATE);
    // Every map needs a file open for reading, a shared writable one a file
    // open for writing too, whatever the file's size.
    const uint32_t acc = f->flags & guest::O_ACCMODE_;
    if (acc == guest::O_WRONLY_) return -EACCES;
    if ((flags & MAP_SHARED) && (prot & P_WRITE) && acc != guest::O_RDWR_) return -EACCES;
    struct stat st;
    void* host;
    bool have_stat = fstat(f->real_fd, &st) == 0;
    bool host_file_map = true;
    // Entries for the pages in the file and a margin past its end, up to a
    // gigabyte; the rest (a database maps its whole map size, the file a
    // fraction of it, or a sparse file of that size) get theirs when
    // touched (see pt_map_file).
    constexpr uint64_t kMarginPages = 256, kEagerPages = 1ull << 18;
    uint64_t eager = pages < kEagerPages ? pages : kEagerPages;
    if (!have_stat || (uint64_t)offset + pages * 4096 <= (uint64_t)st.st_size) {
        host = mmap(nullptr, L, hprot, hflags, f->real_fd, (off_t)base);
        // (EPERM: a shared writable map of a memory file sealed against writes.)
        if (host == MAP_FAILED) return errno == EACCES || errno == EPERM ? -errno : -ENOMEM;
    } else {
        // The map is the file itself past its end too: a shared one's writes
        // reach the file, it sees every other writer's (also once the file
        // grows; a private one in the pages no store has copied yet), and a
        // page wholly past the end faults as on Linux (see
        // mem_host_readable). A file the host cannot map is read into a copy.
        host = mmap(nullptr, L, hprot, hflags, f->real_fd, (off_t)base);
        const uint64_t in_file =
            (uint64_t)st.st_size > (uint64_t)offset ? ((uint64_t)st.st_size - (uint64_t)offset + 4095) / 4096 : 0;
        if (in_file + kMarginPages < eager) eager = in_file + kMarginPages;
        if (host == MAP_FAILED && errno == EPERM) return -EPERM;
        if (host == MAP_FAILED) {
            eager = pages;
            host_file_map = false;
            host = mmap(nullptr, L, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (host == MAP_FAILED) return -ENOMEM;
            uint64_t F = (uint64_t)st.st_size > base ? (uint64_t)st.st_size - base : 0;
            if (F > L) F = L;
            uint64_t whole = F & ~(P - 1);
            uint64_t done = 0;
            if (whole) {
                void* r = mmap(host, whole, hprot, MAP_FIXED | hflags, f->real_fd, (off_t)base);
                if (r != MAP_FAILED) done = whole;
            }
            while (done < F) {
                ssize_t n = pread(f->real_fd, (char*)host + done, F - done, (off_t)(base + done));
                if (n <= 0) break;
                done += (uint64_t)n;
            }
            uint64_t ro_start = (whole + P - 1) & ~(P - 1);
            if (!(prot & P_WRITE) && ro_start < L) mprotect((char*)host + ro_start, L - ro_start, PROT_READ);
        }
    }
    const host_file_id file = have_stat ? host_file_id{(uint64_t)st.st_dev, (uint64_t)st.st_ino} : host_file_id{};
    int err = pt_map_file(mem, start, pages, host, (uint64_t)offset - base, (uint32_t)prot, eager,
                          have_stat ? &file : nullptr);
    if (err == 0 && host_file_map && (flags & MAP_PRIVATE))
        if (struct page_data* pd = mem_page_data(mem, start, nullptr)) pd->host_file_map = true;
    return err;
}

static ssize_t hostfs_ioctl_size(int cmd) {
    switch (cmd) {
        case 0x5401:
        case 0x5402:
        case 0x5403:
        case 0x5404: return 36;
        case 0x5413: return 8;
        case 0x541b: return 4;
        default: return -1;
    }
}

static int hostfs_ioctl(struct fd* f, int cmd, void* arg) {
    switch (cmd) {
        case 0x5401: {
            struct termios t;
            if (!isatty(f->real_fd) || tcgetattr(f->real_fd, &t) < 0) return -ENOTTY;
            guest::termios g{};
            g.iflag = t.c_iflag;
            g.oflag = t.c_oflag;
            g.cflag = t.c_cflag;
            g.lflag = t.c_lflag;
            memcpy(arg, &g, sizeof(g));
            return 0;
        }
        case 0x5402:
        case 0x5403:
        case 0x5404: {
            struct termios t;
            if (!isatty(f->real_fd) || tcgetattr(f->real_fd, &t) < 0) return 0;
            guest::termios g;
            memcpy(&g, arg, sizeof(g));
            t.c_iflag = g.iflag;
            t.c_oflag = g.oflag;
            t.c_cflag = g.cflag;
            t.c_lflag = g.lflag;
            tcsetattr(f->real_fd, cmd == 0x5402 ? TCSANOW : cmd == 0x5403 ? TCSADRAIN : TCSAFLUSH, &t);
            return 0;
        }
        case 0x5413: {
            struct winsize w;
            if (!isatty(f->real_fd) || ioctl(f->real_fd, TIOCGWINSZ, &w) < 0) return -ENOTTY;
            guest::winsize g = {w.ws_row, w.ws_col, w.ws_xpixel, w.ws_ypixel};
            memcpy(arg, &g, sizeof(g));
            return 0;
        }
        case 0x541b: {
            int n = 0;
            if (ioctl(f->real_fd, FIONREAD, &n) < 0) return errno_map();
            memcpy(arg, &n, 4);
            return 0;
        }
        default: return -ENOTTY;
    }
}

const struct fs_ops hostfs = {
    .name = "real",
    .magic = 0x7265616c,
    .mount = hostfs_mount,
    .umount = hostfs_umount,
    .statfs = hostfs_statfs,
    .open = hostfs_open,
    .readlink = hostfs_readlink,
    .link = hostfs_link,
    .unlink = hostfs_unlink,
    .rmdir = hostfs_rmdir,
    .rename = hostfs_rename,
    .symlink = hostfs_symlink,
    .mknod = hostfs_mknod,
    .mkdir = hostfs_mkdir,
    .close = hostfs_close,
    .stat = hostfs_stat,
    .fstat = hostfs_fstat,
    .setattr = hostfs_setattr,
    .fsetattr = hostfs_fsetattr,
    .utime = hostfs_utime,
    .getpath = hostfs_getpath,
    .flock = hostfs_flock,
    .inode_orphaned = nullptr,
    .reopen = hostfs_reopen,
};

const struct fd_ops hostfs_fdops = {
    .read = hostfs_read,
    .write = hostfs_write,
    .pread = hostfs_pread,
    .pwrite = hostfs_pwrite,
    .lseek = hostfs_lseek,
    .readdir = hostfs_readdir,
    .telldir = hostfs_telldir,
    .seekdir = hostfs_seekdir,
    .mmap = hostfs_mmap,
    .poll = hostfs_poll,
    .ioctl_size = hostfs_ioctl_size,
    .ioctl = hostfs_ioctl,
    .fsync = hostfs_fsync,
    .close = hostfs_close,
    .getflags = hostfs_getflags,
    .setflags = hostfs_setflags,
    .write_end = hostfs_write_end,
    .fallocate = hostfs_fallocate,
};
