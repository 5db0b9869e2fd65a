// File system calls: names, reading and writing, offsets and vectors, ioctl,
// working directory and root, attributes, copying between descriptors.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/fs/poll.h"
#include "Emulator/kernel/socket.h"
#include "Emulator/kernel/task.h"

static uint16_t current_umask() {
    lock(&current->fs->lock);
    uint16_t u = current->fs->umask;
    unlock(&current->fs->lock);
    return u;
}

#define GET_PATH(var, addr)                                   \
    char var[MAX_PATH];                                       \
    if (user_read_path((uint64_t)(addr), var)) return -EFAULT

#define GET_AT(var, holder, dirfd)          \
    fd_ref holder;                          \
    struct fd* var = at_fd((dirfd), holder); \
    if (!var) return -EBADF

int64_t sys_openat(int64_t dirfd, int64_t path_addr, int64_t flags, int64_t mode) {
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    if (flags & guest::O_CREAT_) mode &= ~(int64_t)current_umask();
    struct fd* f = generic_openat(at, path, (int)flags, (int)mode);
    if (IS_ERR(f)) return PTR_ERR(f);
    return f_install(f, (int)flags);
}

int64_t sys_faccessat2(int64_t dirfd, int64_t path_addr, int64_t mode, int64_t flags) {
    if (flags & ~(int64_t)(guest::AT_EACCESS_ | guest::AT_SYMLINK_NOFOLLOW_ | guest::AT_EMPTY_PATH_)) return -EINVAL;
    if (mode & ~7) return -EINVAL;
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    struct task* t = current;
    if (flags & guest::AT_EACCESS_) return generic_accessat(at, path, (int)mode);
    uint32_t euid = t->euid, egid = t->egid;
    t->euid = t->uid;
    t->egid = t->gid;
    int r = generic_accessat(at, path, (int)mode);
    t->euid = euid;
    t->egid = egid;
    return r;
}

// faccessat has no flags: its fourth register is whatever the caller left.
int64_t sys_faccessat(int64_t dirfd, int64_t path_addr, int64_t mode) { return sys_faccessat2(dirfd, path_addr, mode, 0); }

int64_t sys_readlinkat(int64_t dirfd, int64_t path_addr, int64_t buf, int64_t size) {
    if (size <= 0) return -EINVAL;
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    char out[MAX_PATH];
    size_t n = (uint64_t)size < MAX_PATH ? (size_t)size : MAX_PATH;
    ssize_t r = generic_readlinkat(at, path, out, n);
    if (r < 0) return r;
    if (user_write((uint64_t)buf, out, (size_t)r)) return -EFAULT;
    return r;
}

int64_t sys_linkat(int64_t olddirfd, int64_t oldpath, int64_t newdirfd, int64_t newpath, int64_t flags) {
    if (flags & ~(int64_t)(guest::AT_SYMLINK_FOLLOW_ | guest::AT_EMPTY_PATH_)) return -EINVAL;
    GET_PATH(a, oldpath);
    GET_PATH(b, newpath);
    GET_AT(at1, h1, olddirfd);
    GET_AT(at2, h2, newdirfd);
    return generic_linkat(at1, a, at2, b, (flags & guest::AT_SYMLINK_FOLLOW_) != 0);
}

int64_t sys_unlinkat(int64_t dirfd, int64_t path_addr, int64_t flags) {
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    if (flags & ~(int64_t)guest::AT_REMOVEDIR_) return -EINVAL;
    if (flags & guest::AT_REMOVEDIR_) return generic_rmdirat(at, path);
    return generic_unlinkat(at, path);
}

int64_t sys_renameat2(int64_t olddirfd, int64_t oldpath, int64_t newdirfd, int64_t newpath, int64_t flags) {
    // A swap neither refuses a taken name nor leaves a whiteout behind;
    // whiteouts (for union mounts) are made by no file system here.
    if ((uint64_t)flags & ~(uint64_t)(guest::RENAME_NOREPLACE_ | guest::RENAME_EXCHANGE_ | guest::RENAME_WHITEOUT_)) return -EINVAL;
    if ((flags & guest::RENAME_EXCHANGE_) && (flags & (guest::RENAME_NOREPLACE_ | guest::RENAME_WHITEOUT_))) return -EINVAL;
    if (flags & guest::RENAME_WHITEOUT_) return -EINVAL;
    GET_PATH(a, oldpath);
    GET_PATH(b, newpath);
    GET_AT(at1, h1, olddirfd);
    GET_AT(at2, h2, newdirfd);
    return generic_renameat(at1, a, at2, b, (unsigned)flags);
}

int64_t sys_renameat(int64_t olddirfd, int64_t oldpath, int64_t newdirfd, int64_t newpath) {
    return sys_renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}

int64_t sys_symlinkat(int64_t target_addr, int64_t dirfd, int64_t path_addr) {
    GET_PATH(target, target_addr);
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    return generic_symlinkat(target, at, path);
}

int64_t sys_mknodat(int64_t dirfd, int64_t path_addr, int64_t mode, int64_t dev) {
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    mode &= ~(int64_t)current_umask();
    return generic_mknodat(at, path, (uint32_t)mode, (uint64_t)dev);
}

int64_t sys_mkdirat(int64_t dirfd, int64_t path_addr, int64_t mode) {
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    return generic_mkdirat(at, path, (uint32_t)(mode & 0777 & ~(int64_t)current_umask()));
}

// ---- reading and writing ----

// Whether a descriptor was opened for reading (for writing with `write`).
// (Its access mode is the one it was opened with: no call changes it.)
static bool opened_for(struct fd* f, bool write) {
    const uint32_t acc = f->flags & guest::O_ACCMODE_;
    return write ? acc == guest::O_WRONLY_ || acc == guest::O_RDWR_ : acc == guest::O_RDONLY_ || acc == guest::O_RDWR_;
}

// A descriptor's access mode is checked before anything of the caller's
// is looked at, as Linux checks it: a write through one opened only to
// read answers EBADF whatever its buffer, vector or count; a positioned
// transfer on a file without offsets (a pipe's, a socket's) answers ESPIPE
// before that.
static int may_transfer(struct fd* f, bool write) { return opened_for(f, write) ? 0 : -EBADF; }

// A file that cannot be read (written) at all, an epoll's or a timer's
// write, answers EINVAL before its buffer is looked at, as Linux does.
static int can_transfer(struct fd* f, bool write) {
    const bool can = f->ops && (write ? f->ops->write || f->ops->pwrite : f->ops->read || f->ops->pread);
    return can ? 0 : -EINVAL;
}
static int may_transfer_at(struct fd* f, bool write) {
    const bool stream = f->type == guest::S_IFIFO_ || f->type == guest::S_IFSOCK_;
    // (A /proc file whose text is made at each read takes no write at an
    // offset, as Linux's seq files take none: ESPIPE whatever its mode.)
    const bool seekable = !stream && f->ops && !(write && procfs_text_only(f)) &&
                          (write ? f->ops->pwrite || (f->ops->lseek && f->ops->write)
                                 : f->ops->pread || (f->ops->lseek && f->ops->read));
    return seekable ? may_transfer(f, write) : -ESPIPE;
}

static int64_t fd_position(struct fd* f);
static bool regular_size(struct fd* f, uint64_t* size);

// RLIMIT_FSIZE, as Linux holds a regular file's write to it: a write of *n
// bytes at `at` (-1: the file's position, its end when it appends) is cut
// at the limit, and one that would begin at the limit or past it answers
// EFBIG and sends the thread SIGXFSZ. A write of nothing is not looked at,
// nor a file of another kind.
static int size_limited(struct fd* f, size_t* n, int64_t at) {
    if (!*n || f->type != guest::S_IFREG_) return 0;
    const uint64_t limit = rlimit(1);
    if (limit == UINT64_MAX) return 0;
    if (at < 0) {
        uint64_t size;
        if (!(fd_getflags(f) & guest::O_APPEND_))
            at = fd_position(f);
        else if (regular_size(f, &size))
            at = (int64_t)size;
        if (at < 0) return 0;
    }
    if ((uint64_t)at >= limit) {
        send_signal(current, SIGXFSZ_, SIGINFO_NIL);
        return -EFBIG;
    }
    *n = (size_t)std::min<uint64_t>(*n, limit - (uint64_t)at);
    return 0;
}

// A file read or written at its position holds the descriptor's lock, as
// lseek and the positioned calls do: the position moves as one with the
// transfer, and the file's operations are always called under it.
static ssize_t fd_read(struct fd* f, void* buf, size_t n) {
    if (f->ops && f->ops->read) return f->ops->read(f, buf, n);
    if (f->ops && f->ops->pread) {
        lock(&f->lock);
        ssize_t r = f->ops->pread(f, buf, n, (int64_t)f->offset);
        if (r > 0) {
            if (f->ops->lseek)
                f->ops->lseek(f, r, 1);
            else
                f->offset += (uint64_t)r;
        }
        unlock(&f->lock);
        return r;
    }
    return -EINVAL;  // (a file that cannot be read or written at all: an epoll's, a timer's write)
}

static ssize_t fd_write(struct fd* f, const void* buf, size_t n) {
    if (int err = size_limited(f, &n, -1)) return err;
    if (f->ops && f->ops->write) return f->ops->write(f, buf, n);
    if (f->ops && f->ops->pwrite) {
        lock(&f->lock);
        ssize_t r = f->ops->pwrite(f, buf, n, (int64_t)f->offset);
        if (r > 0) {
            if (f->ops->lseek)
                f->ops->lseek(f, r, 1);
            else
                f->offset += (uint64_t)r;
        }
        unlock(&f->lock);
        return r;
    }
    return -EINVAL;
}

// Reads and writes at an offset hold the descriptor's lock, as a seek
// does (a /proc file makes its text in a buffer of the descriptor's). A
// file without them of its own is read or written through its position,
// put back after.
static ssize_t fd_pread(struct fd* f, void* buf, size_t n, int64_t off) {
    if (!f->ops || !(f->ops->pread || (f->ops->lseek && f->ops->read))) return -ESPIPE;
    lock(&f->lock);
    ssize_t r;
    if (f->ops->pread) {
        r = f->ops->pread(f, buf, n, off);
    } else {
        int64_t saved = f->ops->lseek(f, 0, 1);
        r = saved < 0 ? saved : f->ops->lseek(f, off, 0);
        if (r >= 0) {
            r = f->ops->read(f, buf, n);
            f->ops->lseek(f, saved, 0);
        }
    }
    unlock(&f->lock);
    return r;
}

static ssize_t fd_pwrite(struct fd* f, const void* buf, size_t n, int64_t off) {
    if (!f->ops || !(f->ops->pwrite || (f->ops->lseek && f->ops->write))) return -ESPIPE;
    if (int err = size_limited(f, &n, off)) return err;
    lock(&f->lock);
    ssize_t r;
    if (f->ops->pwrite) {
        r = f->ops->pwrite(f, buf, n, off);
    } else {
        int64_t saved = f->ops->lseek(f, 0, 1);
        r = saved < 0 ? saved : f->ops->lseek(f, off, 0);
        if (r >= 0) {
            r = f->ops->write(f, buf, n);
            f->ops->lseek(f, saved, 0);
        }
    }
    unlock(&f->lock);
    return r;
}

// A description's position, and setting it, under its lock: through the
// file's seek where it has one (a host file's position is the host's),
// else the descriptor's own.
static int64_t fd_position(struct fd* f) {
    lock(&f->lock);
    int64_t at = f->ops->lseek ? f->ops->lseek(f, 0, 1) : (int64_t)f->offset;
    unlock(&f->lock);
    return at;
}

static void fd_set_position(struct fd* f, int64_t at) {
    lock(&f->lock);
    if (f->ops->lseek)
        f->ops->lseek(f, at, 0);
    else
        f->offset = (uint64_t)at;
    unlock(&f->lock);
}

// One transfer moves at most this much (a short count, as Linux caps a
// transfer too), through a buffer allocated without throwing: a guest asking
// for more than the host can give gets ENOMEM, never an aborted app.
constexpr size_t max_transfer = 64u << 20;

struct io_buffer {
    char* data = nullptr;
    ~io_buffer() { free(data); }
    bool get(size_t n) { return (data = static_cast<char*>(malloc(n ? n : 1))) != nullptr; }
};

static size_t capped(int64_t count) { return (uint64_t)count > max_transfer ? max_transfer : (size_t)count; }

// Linux's check of a caller's range: it lies wholly below the top of the
// address space, whatever the count would be cut to after (EFAULT, before
// anything of the file's is looked at).
static bool range_ok(uint64_t buf, uint64_t count) {
    constexpr uint64_t top = MEM_PAGES * PAGE_SIZE;
    return count <= top && buf <= top - count;
}

static bool is_stream(struct fd* f) { return f->type == guest::S_IFIFO_ || f->type == guest::S_IFSOCK_; }

// A regular file's size, where its file system tells it. (A host file's
// size is the host's: asked of it directly, without what a file system
// keeps of its own besides.)
static bool regular_size(struct fd* f, uint64_t* size) {
    const struct fs_ops* fs = f->mount ? f->mount->fs : nullptr;
    if (f->type != guest::S_IFREG_ || !(fs == &hostfs || fs == &tmpfs || fs == &metafs) || !fs->fstat) return false;
    struct stat hs;
    statbuf st{};
    if (f->real_fd >= 0 && fstat(f->real_fd, &hs) == 0)
        *size = (uint64_t)hs.st_size;
    else if (fs->fstat(f, &st) == 0)
        *size = st.size;
    else
        return false;
    return true;
}

// How far into a read's buffer of want bytes (at offset `at`, -1 for the
// file's position) the file can fill it: a regular file's bytes past the
// offset, a pipe's capacity (never more waits in it), a socket's waiting
// bytes or else a window (a stream's read may come short of its count). Only
// that far is the buffer walked before the read: a walk of a huge count,
// page by page, would cost a read of a few bytes far more than the bytes.
// (A short count is walked whole, as a file whose size is no measure of
// its bytes, a /proc file's, is.)
constexpr size_t walk_whole = 64u << 10;
constexpr size_t socket_window = 1u << 20;

static size_t read_reach(struct fd* f, size_t want, int64_t at, bool measure = false) {
    if (want <= walk_whole && !measure) return want;
    if (is_stream(f)) {
        if (f->real_fd < 0) return want;
        int waiting = 0;
        if (ioctl(f->real_fd, FIONREAD, &waiting) < 0) waiting = 0;
        size_t window = socket_window;
        if (f->type == guest::S_IFIFO_) {
            const int size = fcntl(f->real_fd, F_GETPIPE_SZ);
            window = size > 0 ? (size_t)size : want;
        }
        return std::min(want, std::max((size_t)waiting, window));
    }
    uint64_t size;
    if (!regular_size(f, &size)) return want;
    if (at < 0 && (at = fd_position(f)) < 0) return want;
    return (uint64_t)at >= size ? 0 : (size_t)std::min<uint64_t>(want, size - (uint64_t)at);
}

// How many of want bytes a read asks of its file, the first k of its first
// lim bytes (its reach) writable by the process, or -EFAULT: checked before
// the file is read, so that a bad buffer loses nothing (the file's position
// stays, no byte of a pipe or a socket is taken). A buffer good as far as
// the file reaches reads the whole count (a stream's its reach). A file
// reads the writable part (a short count, as Linux's copy that stops at the
// bad page), but one opened O_DIRECT none of it (Linux takes the whole
// buffer's pages first). A host pipe or socket is read with `fit` set: it
// gives what fits of its chunks whole (read_fitting).
// A host file opened O_DIRECT moves its bytes straight between the
// caller's pages and the disk, taking the pages first: a buffer bad in part
// answers EFAULT, read or written (nothing is moved here). A tmpfs copies
// as without O_DIRECT, a short count.
static bool direct(struct fd* f) {
    if (is_stream(f) || !(f->flags & guest::O_DIRECT_) || f->real_fd < 0) return false;
    const struct fs_ops* fs = f->mount ? f->mount->fs : nullptr;
    struct statfs sf;
    return (fs == &hostfs || fs == &metafs) && fstatfs(f->real_fd, &sf) == 0 && sf.f_type != TMPFS_MAGIC;
}

static int64_t read_count(struct fd* f, size_t k, size_t lim, size_t want, bool* fit) {
    *fit = false;
    if (k == lim) return (int64_t)(is_stream(f) ? lim : want);
    // (With no byte writable too: the host then waits for its input and
    // answers EFAULT as Linux does, a datagram dropped, a pipe's bytes
    // and a stream's kept.)
    if (is_stream(f) && f->ops == &hostfs_fdops && f->real_fd >= 0) {
        *fit = true;
        return (int64_t)k;
    }
    if (!k) return -EFAULT;
    if (direct(f)) return -EFAULT;
    return (int64_t)k;
}

// A host pipe's or socket's read into a buffer whose first k bytes are
// writable, as Linux gives it: the chunks that fit whole (a pipe's pages,
// a socket's messages), and the first that does not left waiting; EFAULT
// if none fits.
static ssize_t read_fitting(struct fd* f, io_buffer& out, size_t k) {
    fitting_buffer fit;
    if (!fit.make(k)) return -ENOMEM;
    ssize_t r = host_blocking_call_errno(SYS_read, f->real_fd, (long)fit.start, (long)k + 1);
    if (r < 0) r = errno_map();
    if (r > 0) {
        if (out.get((size_t)r))
            memcpy(out.data, fit.start, (size_t)r);
        else
            r = -ENOMEM;
    }
    return r;
}

// The file read into n bytes of a fresh buffer (at its position when at is -1).
static ssize_t read_into(struct fd* f, io_buffer& tmp, size_t n, bool fit, int64_t at) {
    if (fit) return read_fitting(f, tmp, n);
    if (!tmp.get(n)) return -ENOMEM;
    return at < 0 ? fd_read(f, tmp.data, n) : fd_pread(f, tmp.data, n, at);
}

// How many of n bytes a write gives the file, the first k of them readable
// by the process, or the error. A pipe without a reader answers EPIPE (and
// SIGPIPE) before its buffer is read; a socket takes nothing of a buffer it
// cannot read whole, a pipe only its whole pages (Linux copies a socket's
// message, a pipe's page, whole or not at all); a file takes the readable
// part (a file opened O_DIRECT none).
static int64_t write_part(struct fd* f, size_t k, size_t n) {
    if (k == n) return (int64_t)n;
    if (f->ops && f->ops->record) {
        if (n < f->ops->record) return -EINVAL;
        return k < f->ops->record ? -EFAULT : (int64_t)k;
    }
    if (direct(f)) return -EFAULT;
    if (f->type == guest::S_IFIFO_ && f->real_fd >= 0) {
        struct pollfd p = {f->real_fd, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) {
            send_signal(current, SIGPIPE_, SIGINFO_NIL);
            return -EPIPE;
        }
    }
    if (f->type == guest::S_IFIFO_) k -= k % PAGE_SIZE;
    if (!k || f->type == guest::S_IFSOCK_) return -EFAULT;
    return (int64_t)k;
}

// The part of the caller's buffer of want bytes a write gives the file
// (write_part), copied into tmp: its count, or the error.
static int64_t take_buffer(struct fd* f, uint64_t buf, size_t want, io_buffer& tmp) {
    const int64_t n = write_part(f, user_accessible(buf, want, false), want);
    if (n < 0) return n;
    if (!tmp.get((size_t)n)) return -ENOMEM;
    if (n && user_read(buf, tmp.data, (size_t)n)) return -EFAULT;
    return n;
}

// A file's bytes read at its position but not copied out (the process
// unmapped the buffer meanwhile) are put back: its position goes back.
static void put_back(struct fd* f, ssize_t r) {
    if (f->type != guest::S_IFREG_ || !f->ops) return;
    lock(&f->lock);
    if (f->ops->lseek)
        f->ops->lseek(f, -r, 1);
    else
        f->offset -= (uint64_t)r;
    unlock(&f->lock);
}

// A read of want bytes, at the file's position (at -1) or at an offset,
// into the caller's memory: `check(n)` tells how many of its first n bytes
// are writable (and may trim the destination to them), `recheck(n)` the
// same without trimming, `put(data, n)` copies them in (nonzero: a fault).
// Bytes read past the part walked before (a file grown meanwhile, one whose
// size is no measure) are checked after: those past a bad page are a
// file's to read again (a short count).
template <class Check, class Recheck, class Put>
static int64_t read_checked(struct fd* f, size_t want, int64_t at, Check check, Recheck recheck, Put put) {
    if (f->ops && f->ops->record) {
        // A record is taken, then copied out: a buffer bad in part loses it.
        if (want < f->ops->record) return -EINVAL;
        io_buffer tmp;
        ssize_t r = read_into(f, tmp, f->ops->record, false, at);
        if (r <= 0) return r;
        const size_t ok = recheck((size_t)r);
        if (ok < (size_t)r) {
            if (!ok || !f->ops->record_in_part) return -EFAULT;
            r = (ssize_t)ok;
        }
        return put(tmp.data, (size_t)r) ? -EFAULT : r;
    }
    if (int err = want ? await_host_input(f, false) : 0) return err;
    size_t lim = read_reach(f, want, at);
    size_t k = check(lim);
    // (A short buffer bad past the file's end, at its end too, reads as
    // a good one: no byte would go there.)
    if (k < lim && lim == want && !is_stream(f)) lim = std::max(k, read_reach(f, want, at, true));
    bool fit;
    int64_t n = read_count(f, k, lim, want, &fit);
    if (n < 0) return n;
    io_buffer tmp;
    ssize_t r = read_into(f, tmp, (size_t)n, fit, at);
    if (r > 0 && (size_t)r > lim) {
        const size_t ok = recheck((size_t)r);
        if (ok < (size_t)r) {
            if (at < 0) put_back(f, r - (ssize_t)ok);
            if (!ok) return -EFAULT;
            r = (ssize_t)ok;
        }
    }
    if (r > 0 && put(tmp.data, (size_t)r)) {
        if (at < 0) put_back(f, r);
        return -EFAULT;
    }
    return r;
}

static int64_t read_buffer(struct fd* f, uint64_t buf, size_t want, int64_t at) {
    auto accessible = [&](size_t n) { return user_accessible(buf, n, true); };
    return read_checked(f, want, at, accessible, accessible,
                        [&](const char* data, size_t n) { return user_write(buf, data, n); });
}

int64_t sys_read(int64_t fdn, int64_t buf, int64_t count) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer(f.get(), false)) return err;
    if (int err = can_transfer(f.get(), false)) return err;
    if (!range_ok((uint64_t)buf, (uint64_t)count)) return -EFAULT;
    if (f->type == guest::S_IFDIR_) return -EISDIR;
    if (dev_ignores_buffer(f.get(), false)) return 0;
    return read_buffer(f.get(), (uint64_t)buf, capped(count), -1);
}

int64_t sys_write(int64_t fdn, int64_t buf, int64_t count) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer(f.get(), true)) return err;
    if (int err = can_transfer(f.get(), true)) return err;
    if (!range_ok((uint64_t)buf, (uint64_t)count)) return -EFAULT;
    size_t want = capped(count);
    if (dev_ignores_buffer(f.get(), true)) return (int64_t)want;
    io_buffer tmp;
    int64_t n = take_buffer(f.get(), (uint64_t)buf, want, tmp);
    if (n < 0) return n;
    return fd_write(f.get(), tmp.data, (size_t)n);
}

// The vector's entries up to the transfer cap (the last one shortened), in
// Linux's order: a length that is negative as a signed size answers
// EINVAL, then an entry past the address space EFAULT.
static int read_iov(uint64_t addr, int64_t count, std::vector<guest::iovec>& v, size_t* total) {
    if (count < 0 || count > 1024) return -EINVAL;
    guest::iovec raw[1024];
    if (count && user_read(addr, raw, sizeof(guest::iovec) * (size_t)count)) return -EFAULT;
    for (int64_t i = 0; i < count; i++)
        if (raw[i].len > (uint64_t)INT64_MAX) return -EINVAL;
    for (int64_t i = 0; i < count; i++)
        if (!range_ok(raw[i].base, raw[i].len)) return -EFAULT;
    v.clear();
    *total = 0;
    for (int64_t i = 0; i < count && *total < max_transfer; i++) {
        guest::iovec e = raw[i];
        if (e.len > max_transfer - *total) e.len = max_transfer - *total;
        *total += e.len;
        v.push_back(e);
    }
    return 0;
}

// The vector cut at its first byte the process may not write (read), and
// the count of bytes left in it (only its first limit bytes looked at).
static size_t accessible_entries(std::vector<guest::iovec>& v, bool write, size_t limit = SIZE_MAX) {
    const vector_reach r = vector_accessible(v.data(), v.size(), 0, limit, write);
    if (r.short_entry < v.size()) {
        v[r.short_entry].len = r.short_len;
        v.resize(r.short_entry + 1);
    }
    return r.bytes;
}

static int scatter(const std::vector<guest::iovec>& v, const char* data, size_t n) {
    for (auto& e : v) {
        if (!n) break;
        size_t c = e.len < n ? e.len : n;
        if (c && user_write(e.base, data, c)) return -EFAULT;
        data += c;
        n -= c;
    }
    return 0;
}

static int gather(const std::vector<guest::iovec>& v, size_t total, io_buffer& out) {
    if (!out.get(total)) return -ENOMEM;
    size_t at = 0;
    for (auto& e : v) {
        if (!e.len || at >= total) continue;
        const size_t c = e.len < total - at ? e.len : total - at;
        if (user_read(e.base, out.data + at, c)) return -EFAULT;
        at += c;
    }
    return 0;
}

// As take_buffer, of a vector (cut at its first byte the process may not read).
static int64_t take_vector(struct fd* f, std::vector<guest::iovec>& v, size_t total, io_buffer& tmp) {
    const int64_t n = write_part(f, accessible_entries(v, false), total);
    if (n < 0) return n;
    if (int err = gather(v, (size_t)n, tmp); err < 0) return err;
    return n;
}

static int64_t read_vector(struct fd* f, std::vector<guest::iovec>& v, size_t total, int64_t at) {
    return read_checked(
        f, total, at, [&](size_t n) { return accessible_entries(v, true, n); },
        [&](size_t n) {
            std::vector<guest::iovec> w = v;
            return accessible_entries(w, true, n);
        },
        [&](const char* data, size_t n) { return scatter(v, data, n); });
}

int64_t sys_readv(int64_t fdn, int64_t iov, int64_t count) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer(f.get(), false)) return err;
    if (int err = can_transfer(f.get(), false)) return err;
    std::vector<guest::iovec> v;
    size_t total;
    int err = read_iov((uint64_t)iov, count, v, &total);
    if (err < 0) return err;
    if (f->type == guest::S_IFDIR_) return -EISDIR;
    if (dev_ignores_buffer(f.get(), false)) return 0;
    return read_vector(f.get(), v, total, -1);
}

int64_t sys_writev(int64_t fdn, int64_t iov, int64_t count) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer(f.get(), true)) return err;
    if (int err = can_transfer(f.get(), true)) return err;
    std::vector<guest::iovec> v;
    size_t total;
    int err = read_iov((uint64_t)iov, count, v, &total);
    if (err < 0) return err;
    if (dev_ignores_buffer(f.get(), true)) return (int64_t)total;
    io_buffer tmp;
    int64_t n = take_vector(f.get(), v, total, tmp);
    if (n < 0) return n;
    return fd_write(f.get(), tmp.data, (size_t)n);
}

int64_t sys_lseek64(int64_t fdn, int64_t off, int64_t whence) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (!f->ops || !f->ops->lseek) return -ESPIPE;
    // A folder's seek waits for a listing call of another thread to end.
    const bool folder = f->type == guest::S_IFDIR_;
    if (folder) lock(&f->listing_lock);
    lock(&f->lock);
    int64_t r = f->ops->lseek(f.get(), off, (int)whence);
    unlock(&f->lock);
    if (folder) unlock(&f->listing_lock);
    return r;
}

int64_t sys_pread(int64_t fdn, int64_t buf, int64_t count, int64_t off) {
    if (off < 0) return -EINVAL;  // (before the descriptor, as Linux)
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer_at(f.get(), false)) return err;
    if (!range_ok((uint64_t)buf, (uint64_t)count)) return -EFAULT;
    if ((uint64_t)off + (uint64_t)count > (uint64_t)INT64_MAX) return -EINVAL;
    if (dev_ignores_buffer(f.get(), false)) return 0;
    return read_buffer(f.get(), (uint64_t)buf, capped(count), off);
}

int64_t sys_pwrite(int64_t fdn, int64_t buf, int64_t count, int64_t off) {
    if (off < 0) return -EINVAL;  // (before the descriptor, as Linux)
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer_at(f.get(), true)) return err;
    if (!range_ok((uint64_t)buf, (uint64_t)count)) return -EFAULT;
    if ((uint64_t)off + (uint64_t)count > (uint64_t)INT64_MAX) return -EINVAL;
    size_t want = capped(count);
    if (dev_ignores_buffer(f.get(), true)) return (int64_t)want;
    io_buffer tmp;
    int64_t n = take_buffer(f.get(), (uint64_t)buf, want, tmp);
    if (n < 0) return n;
    return fd_pwrite(f.get(), tmp.data, (size_t)n, off);
}

int64_t sys_preadv(int64_t fdn, int64_t iov, int64_t count, int64_t lo, int64_t hi) {
    // A 64-bit caller's offset is whole in its low word (the high one is
    // for 32-bit callers, and ignored).
    const int64_t off = lo;
    (void)hi;
    if (off < 0) return -EINVAL;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer_at(f.get(), false)) return err;
    std::vector<guest::iovec> v;
    size_t total;
    int err = read_iov((uint64_t)iov, count, v, &total);
    if (err < 0) return err;
    if (dev_ignores_buffer(f.get(), false)) return 0;
    return read_vector(f.get(), v, total, off);
}

int64_t sys_pwritev(int64_t fdn, int64_t iov, int64_t count, int64_t lo, int64_t hi) {
    const int64_t off = lo;  // (as preadv's)
    (void)hi;
    if (off < 0) return -EINVAL;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = may_transfer_at(f.get(), true)) return err;
    std::vector<guest::iovec> v;
    size_t total;
    int err = read_iov((uint64_t)iov, count, v, &total);
    if (err < 0) return err;
    if (dev_ignores_buffer(f.get(), true)) return (int64_t)total;
    io_buffer tmp;
    int64_t n = take_vector(f.get(), v, total, tmp);
    if (n < 0) return n;
    return fd_pwrite(f.get(), tmp.data, (size_t)n, off);
}

int64_t sys_preadv2(int64_t fdn, int64_t iov, int64_t count, int64_t lo, int64_t hi, int64_t flags) {
    if (flags & ~(int64_t)(1 | 8)) return -EOPNOTSUPP;
    if (flags & 8) {
        fd_ref f(f_get((int)fdn));
        if (!f) return -EBADF;
        if (f->ops && f->ops->poll && !(f->ops->poll(f.get()) & guest::POLLIN_)) return -EAGAIN;
    }
    // An offset of -1 is the file's own position (glibc passes its high
    // word as 0xffffffff, which a 64-bit kernel ignores).
    if (lo == -1) return sys_readv(fdn, iov, count);
    return sys_preadv(fdn, iov, count, lo, hi);
}

// A vector written at a file's end (pwritev2's RWF_APPEND), moving its
// position there with `move`.
static int64_t write_vector_at_end(struct fd* f, int64_t iov, int64_t count, bool move) {
    std::vector<guest::iovec> v;
    size_t total;
    int err = read_iov((uint64_t)iov, count, v, &total);
    if (err < 0) return err;
    io_buffer tmp;
    int64_t n = take_vector(f, v, total, tmp);
    if (n < 0) return n;
    size_t room = (size_t)n;
    uint64_t end;
    if (regular_size(f, &end))
        if (int err = size_limited(f, &room, (int64_t)end)) return err;
    return f->ops->write_end(f, tmp.data, room, move);
}

int64_t sys_pwritev2(int64_t fdn, int64_t iov, int64_t count, int64_t lo, int64_t hi, int64_t flags) {
    constexpr int64_t RWF_APPEND_ = 0x10;
    const bool whole = lo == -1;  // (as preadv2's)
    // RWF_APPEND writes at a file's end whatever the offset, and moves the
    // position only when the call names none, as on Linux; a file that
    // keeps no end of its own (a pipe, a terminal, a /proc file) is written
    // as without it.
    if (flags & RWF_APPEND_) {
        if (!whole && lo < 0) return -EINVAL;
        fd_ref f(f_get((int)fdn));
        if (!f) return -EBADF;
        if (f->type == guest::S_IFREG_ && f->ops && f->ops->write_end) {
            int err = whole ? may_transfer(f.get(), true) : may_transfer_at(f.get(), true);
            if (err == 0 && whole) err = can_transfer(f.get(), true);
            if (err) return err;
            return write_vector_at_end(f.get(), iov, count, whole);
        }
    }
    if (whole) return sys_writev(fdn, iov, count);
    return sys_pwritev(fdn, iov, count, lo, hi);
}

int64_t sys_sendfile64(int64_t out_fd, int64_t in_fd, int64_t off_addr, int64_t count) {
    // The checks come in Linux's order, which programs see through the
    // errno of a call that breaks more than one rule: the offset is read
    // first, then the input is checked (open for reading, able to be read
    // at an offset when one is given, its range), then the output (open
    // for writing, not appending unless it is a pipe), then what can be
    // sent from.
    int64_t off = 0;
    if (off_addr && user_get((uint64_t)off_addr, off)) return -EFAULT;
    fd_ref in(f_get((int)in_fd));
    if (!in || !opened_for(in.get(), false)) return -EBADF;
    if (off_addr && (in->type == guest::S_IFIFO_ || in->type == guest::S_IFSOCK_ ||
                     (in->ops && fd_position(in.get()) == -ESPIPE)))
        return -ESPIPE;
    if (count < 0) return -EINVAL;
    if (off_addr && (off < 0 || count > INT64_MAX - off)) return -EINVAL;
    fd_ref out(f_get((int)out_fd));
    if (!out || !opened_for(out.get(), true)) return -EBADF;
    if ((fd_getflags(out.get()) & guest::O_APPEND_) && out->type != guest::S_IFIFO_) return -EINVAL;
    if (!(in->ops && (in->ops->read || in->ops->pread)) || !(out->ops && out->ops->write)) return -EINVAL;
    // (A count of 0 sends nothing from anything, a directory too.)
    if (in->type == guest::S_IFDIR_) return count ? -EINVAL : 0;
    // A file that reads at an offset is read at one and its position moved
    // only by what the write took: bytes a full or non-blocking output
    // refused, or a signal kept from being written, are still the file's
    // to send next time.
    const bool at_position = !off_addr && in->ops->pread;
    if (at_position) {
        // The range from the position on may not run past the largest offset.
        int64_t at = fd_position(in.get());
        if (at >= 0 && count > INT64_MAX - at) return -EINVAL;
    }
    char buf[4096];
    int64_t done = 0;
    while (done < count) {
        size_t want = (size_t)(count - done) < sizeof(buf) ? (size_t)(count - done) : sizeof(buf);
        ssize_t r;
        if (at_position) {
            off = fd_position(in.get());
            r = off < 0 ? off : fd_pread(in.get(), buf, want, off);
            // A pipe, a socket or a terminal is no file to send from: Linux
            // answers EINVAL (ESPIPE with an offset), and takes nothing.
            if (off == -ESPIPE) return done ? done : -EINVAL;
        } else if (off_addr) {
            // (A file without a positioned read of its own is read at the
            // offset through its position.)
            r = fd_pread(in.get(), buf, want, off);
            if (r == -ESPIPE) return done ? done : -EINVAL;
        } else {
            r = fd_read(in.get(), buf, want);
        }
        if (r < 0) {
            if (done) break;
            return r;
        }
        if (r == 0) break;
        ssize_t w = fd_write(out.get(), buf, (size_t)r);
        if (w > 0 && at_position) fd_set_position(in.get(), off + w);
        if (w < 0) {
            if (done) break;
            return w;
        }
        done += w;
        if (off_addr) off += w;
        if (w < r) {
            // A file's write cut at RLIMIT_FSIZE leaves the rest to a next
            // one, which Linux's copy makes: refused, with its SIGXFSZ.
            size_t rest = (size_t)(r - w);
            size_limited(out.get(), &rest, -1);
            break;
        }
    }
    if (off_addr && user_put((uint64_t)off_addr, off)) return -EFAULT;
    return done;
}

int64_t sys_copy_file_range(int64_t fd_in, int64_t off_in_addr, int64_t fd_out, int64_t off_out_addr, int64_t length,
                            int64_t flags) {
    // The checks come in Linux's order: the descriptors, the offsets'
    // pointers (a bad one answers EFAULT whatever the files are), the
    // flags, the kinds of file, the access modes, then the ranges.
    fd_ref in(f_get((int)fd_in));
    fd_ref out(f_get((int)fd_out));
    if (!in || !out) return -EBADF;
    int64_t off_in = 0, off_out = 0;
    if (off_in_addr && user_get((uint64_t)off_in_addr, off_in)) return -EFAULT;
    if (off_out_addr && user_get((uint64_t)off_out_addr, off_out)) return -EFAULT;
    if (flags) return -EINVAL;
    if (in->type == guest::S_IFDIR_ || out->type == guest::S_IFDIR_) return -EISDIR;
    // Regular files only, as on Linux: a pipe, a socket or an event file
    // would make the copy wait.
    auto regular = [](const struct fd* f) {
        struct stat st;
        if (f->real_fd >= 0) return fstat(f->real_fd, &st) == 0 && S_ISREG(st.st_mode);
        return f->type == guest::S_IFREG_;
    };
    if (!(in->ops && (in->ops->read || in->ops->pread)) || !(out->ops && (out->ops->write || out->ops->pwrite)))
        return -EINVAL;
    if (!regular(in.get()) || !regular(out.get())) return -EINVAL;
    // A file opened to append takes bytes only at its end, never at an
    // offset of the copy's.
    if (!opened_for(in.get(), false) || !opened_for(out.get(), true) || (fd_getflags(out.get()) & guest::O_APPEND_))
        return -EBADF;
    // Where each side starts: the offset given (any value, a negative one
    // too, is an offset), else the file's position, which the copy moves.
    int64_t from = off_in_addr ? off_in : fd_position(in.get());
    int64_t to = off_out_addr ? off_out : fd_position(out.get());
    if (from < 0 && !off_in_addr) return (int)from;
    if (to < 0 && !off_out_addr) return (int)to;
    // A range whose end wraps past the top of the offsets is EOVERFLOW (on
    // either side before a negative start on the other), a negative start
    // EINVAL, as on Linux; a length past INT64_MAX is no fault in itself.
    const uint64_t len_asked = (uint64_t)length;
    if ((uint64_t)from + len_asked < (uint64_t)from || (uint64_t)to + len_asked < (uint64_t)to) return -EOVERFLOW;
    if (from < 0 || to < 0) return -EINVAL;
    // RLIMIT_FSIZE cuts the copy's length before it begins.
    size_t room = (size_t)len_asked;
    if (int err = size_limited(out.get(), &room, to)) return err;
    const uint64_t len = std::min<uint64_t>(len_asked, room);
    // Within one file the ranges may not overlap (the copy would overwrite
    // what it has still to read): Linux answers EINVAL, reckoning with the
    // length asked for.
    // (Files the host keeps are compared as the host knows them, the
    // others, a tmpfs's, as the guest does.)
    auto same_file = [](struct fd* a, struct fd* b) {
        struct stat as, bs;
        if (a->real_fd >= 0 && b->real_fd >= 0)
            return fstat(a->real_fd, &as) == 0 && fstat(b->real_fd, &bs) == 0 && as.st_dev == bs.st_dev &&
                   as.st_ino == bs.st_ino;
        if (a->real_fd >= 0 || b->real_fd >= 0 || a->mount != b->mount || !a->mount->fs->fstat) return false;
        statbuf ag{}, bg{};
        return a->mount->fs->fstat(a, &ag) == 0 && a->mount->fs->fstat(b, &bg) == 0 && ag.dev == bg.dev &&
               ag.inode == bg.inode;
    };
    if (len > 0 && same_file(in.get(), out.get())) {
        auto end_of = [len](int64_t at) { return len > (uint64_t)(INT64_MAX - at) ? INT64_MAX : at + (int64_t)len; };
        if (to < end_of(from) && from < end_of(to)) return -EINVAL;
    }
    char buf[4096];
    uint64_t done = 0;
    int64_t read_err = 0;
    while (done < len) {
        // Nothing lies past the largest offset: reading there finds the end.
        uint64_t room = (uint64_t)(INT64_MAX - from);
        size_t want = (size_t)std::min<uint64_t>({len - done, sizeof(buf), room});
        if (!want) break;
        ssize_t r;
        do r = fd_pread(in.get(), buf, want, from);
        while (r == -EINTR);
        if (r <= 0) {
            read_err = r;
            break;
        }
        ssize_t w;
        // What would end past the largest offset is cut there; nothing can
        // be written at it (the file would be too big).
        const size_t fits = (size_t)std::min<uint64_t>((uint64_t)r, (uint64_t)(INT64_MAX - to));
        if (!fits)
            w = -EFBIG;
        else
            do w = fd_pwrite(out.get(), buf, fits, to);
            while (w == -EINTR);
        if (w <= 0) {
            if (!done) return w;
            break;
        }
        from += w;
        to += w;
        done += (uint64_t)w;
        if (w < r) break;
    }
    if (read_err < 0 && !done) return read_err;
    // Both sides are moved by what was copied before a pointer that cannot
    // take its offset is answered (EFAULT): the bytes are written.
    bool fault = false;
    if (off_in_addr) {
        fault = user_put((uint64_t)off_in_addr, from) != 0;
    } else if (done) {
        fd_set_position(in.get(), from);
    }
    if (off_out_addr) {
        fault = user_put((uint64_t)off_out_addr, to) != 0 || fault;
    } else if (done) {
        fd_set_position(out.get(), to);
    }
    if (fault) return -EFAULT;
    return (int64_t)done;
}

// ---- splice, tee and vmsplice ----

// Guest pipes and FIFOs are host ones: the host's splice, tee and vmsplice
// move their bytes as Linux does (what one call moves, where it waits,
// the pipes' own refusals), and a file whose reads and writes are the
// host's own (a host or meta folder's file, a host socket or terminal) is
// spliced by the host as it is. Only a file the guest keeps itself (a
// tmpfs's, a /proc file, a memory device) is read or written through its
// operations, beside the host pipe.
constexpr uint32_t SPLICE_F_NONBLOCK_ = 2;
constexpr uint32_t SPLICE_F_ALL_ = 1 | 2 | 4 | 8;  // MOVE, NONBLOCK, MORE, GIFT

static bool is_pipe(struct fd* f) { return f->type == guest::S_IFIFO_ && f->real_fd >= 0; }

static bool host_bytes(struct fd* f) {
    return f->real_fd >= 0 && f->ops && f->ops->read == hostfs_fdops.read && f->ops->write == hostfs_fdops.write;
}

// Whether the host's call on the file may wait on the file itself, not
// only on its pipes: such a call is not tried first without waiting, which
// would wait on the host unbroken by the guest's signals.
static bool may_wait_itself(struct fd* f) {
    struct stat st;
    return !is_pipe(f) && !(fstat(f->real_fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)));
}

static int64_t host_result(long r) {
    if (r >= 0) return r;
    errno = (int)-r;
    return errno_map();  // (EPIPE sends SIGPIPE, as Linux's splice does)
}

// The host's splice, tee or vmsplice `nr` with its flags last (a5 for
// splice, a3 otherwise): tried first without waiting where nothing but a
// pipe can wait, then, unless the caller asked for no wait (a pipe side's
// non-blocking description the host's own says too), made as a call that
// waits as a pipe's read does: a signal breaks it off with EINTR. (One
// that would not wait is so made even with a signal pending, as on Linux.)
static int64_t host_move(long nr, bool try_first, uint32_t flags, long a0, long a1, long a2, long a3 = 0,
                         long a4 = 0) {
    long a[6] = {a0, a1, a2, a3, a4, 0};
    const int at = nr == SYS_splice ? 5 : 3;
    if (try_first) {
        a[at] = (long)(flags | SPLICE_F_NONBLOCK_);
        long r = syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
        if (r >= 0) return r;
        if ((errno != EAGAIN && errno != EINTR) || (flags & SPLICE_F_NONBLOCK_)) return errno_map();
    }
    a[at] = (long)flags;
    return host_result(host_blocking_call(nr, a[0], a[1], a[2], a[3], a[4], a[5]));
}

// Waits until the host pipe polls ready for `events` (or hangs up, or has
// lost its readers): the events seen, -EAGAIN without waiting, -EINTR.
static int64_t pipe_wait(struct fd* p, short events, bool nonblock) {
    for (;;) {
        struct pollfd q = {p->real_fd, events, 0};
        int n = ::poll(&q, 1, 0);
        if (n < 0 && errno != EINTR) return errno_map();
        if (n > 0) return q.revents;
        if (nonblock) return -EAGAIN;
        q.revents = 0;
        long r = host_wait_call(SYS_ppoll, (long)&q, 1, 0, 0, 0);
        if (r == -EINTR) return -EINTR;
    }
}

static size_t pipe_bytes(struct fd* p) {
    int n = 0;
    return ioctl(p->real_fd, FIONREAD, &n) == 0 && n > 0 ? (size_t)n : 0;
}

static size_t pipe_capacity(struct fd* p) {
    int n = fcntl(p->real_fd, F_GETPIPE_SZ);
    return n > 0 ? (size_t)n : 65536;
}

// A file the guest keeps itself that Linux splices: a regular file or a
// device (a terminal, a memory device), one with the operation asked for.
static bool guest_spliceable(struct fd* f, bool write) {
    if (f->type != guest::S_IFREG_ && f->type != guest::S_IFCHR_) return false;
    return f->ops && (write ? f->ops->write || f->ops->pwrite : f->ops->read || f->ops->pread);
}
static bool guest_seekable(struct fd* f) { return f->ops->pread || f->ops->pwrite || f->ops->lseek; }

// Bytes for a host pipe, given to it by the host's vmsplice, which takes
// what the pipe has room for and no more, each call's in pages of their
// own as a file's splice gives them. The pipe keeps the pages it is given:
// they are a map of their own, unmapped after, which nothing writes again.
struct pipe_pages {
    char* data = nullptr;
    size_t size = 0;
    ~pipe_pages() {
        if (data) ::munmap(data, size);
    }
    bool get(size_t n) {
        void* m = ::mmap(nullptr, n ? n : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        data = static_cast<char*>(m);
        size = n ? n : 1;
        return true;
    }
    struct iovec span(size_t n) const { return {data, n}; }
};

// A guest-kept file into a host pipe: at most what the pipe has room for,
// once it has any. A file read at an offset (its own position, or the
// caller's) moves by what the pipe took, as sendfile's does.
static int64_t guest_file_to_pipe(struct fd* in, int64_t* off, struct fd* p, size_t len, bool nonblock) {
    const int64_t ready = pipe_wait(p, POLLOUT, nonblock);
    if (ready < 0) return ready;
    if (ready & POLLERR) {
        send_signal(current, SIGPIPE_, SIGINFO_NIL);
        return -EPIPE;
    }
    const size_t cap = pipe_capacity(p), held = pipe_bytes(p);
    const size_t n = std::min({len, cap > held ? cap - held : (size_t)PAGE_SIZE, max_transfer});
    pipe_pages tmp;
    if (!tmp.get(n)) return -ENOMEM;
    const bool positioned = off || in->ops->pread;
    int64_t at = off ? *off : positioned ? fd_position(in) : 0;
    if (at < 0) return at;
    ssize_t r = positioned ? fd_pread(in, tmp.data, n, at) : fd_read(in, tmp.data, n);
    if (r <= 0) return r;
    struct iovec v = tmp.span((size_t)r);
    const long w = syscall(SYS_vmsplice, p->real_fd, &v, 1, SPLICE_F_NONBLOCK_);
    if (w < 0) return errno_map();
    if (off)
        *off = at + w;
    else if (positioned)
        fd_set_position(in, at + w);
    return w;
}

// A host pipe into a guest-kept file: what the pipe holds, once it holds
// anything (0 once it is empty with no writer left). The bytes are looked
// at through a copy the host's tee makes, and only those the file took are
// taken from the pipe: none is lost to a file that takes fewer.
static int64_t pipe_to_guest_file(struct fd* p, struct fd* out, int64_t* off, size_t len, bool nonblock) {
    for (;;) {
        const int64_t ready = pipe_wait(p, POLLIN, nonblock);
        if (ready < 0) return ready;
        if (!pipe_bytes(p)) {
            if (!(ready & POLLIN)) return 0;  // (empty, and no writer is left)
            continue;
        }
        int s[2];
        if (pipe2(s, O_CLOEXEC | O_NONBLOCK) < 0) return errno_map();
        fcntl(s[1], F_SETPIPE_SZ, (int)pipe_capacity(p));
        long k = syscall(SYS_tee, p->real_fd, s[1], std::min(len, max_transfer), SPLICE_F_NONBLOCK_);
        if (k < 0 && errno == EAGAIN && !nonblock) {
            // (Another reader took the bytes first: they are waited for again.)
            close(s[0]);
            close(s[1]);
            continue;
        }
        int64_t result;
        io_buffer tmp;
        if (k <= 0) {
            result = k == 0 ? 0 : errno_map();
        } else if (!tmp.get((size_t)k)) {
            result = -ENOMEM;
        } else if ((k = read(s[0], tmp.data, (size_t)k)) <= 0) {
            result = k == 0 ? 0 : errno_map();
        } else {
            // (At the file's position when no offset is given, which the write moves.)
            ssize_t w = off ? fd_pwrite(out, tmp.data, (size_t)k, *off) : fd_write(out, tmp.data, (size_t)k);
            result = w;
            if (w > 0) {
                // The bytes the file took leave the pipe, into the copy's
                // pipe (read empty above, closed below).
                syscall(SYS_splice, p->real_fd, nullptr, s[1], nullptr, (size_t)w, SPLICE_F_NONBLOCK_);
                if (off) *off += w;
            }
        }
        close(s[0]);
        close(s[1]);
        return result;
    }
}

int64_t sys_splice(int64_t fd_in, int64_t off_in_addr, int64_t fd_out, int64_t off_out_addr, int64_t length,
                   int64_t flags_arg) {
    // The checks come in Linux's order: the length (nothing to move is
    // no fault), the flags, the descriptors, an offset for a pipe side,
    // the offsets' pointers (the output's first), the access modes, then
    // that one side is a pipe.
    const size_t len = (size_t)length;
    const uint32_t flags = (uint32_t)flags_arg;
    if (!len) return 0;
    if (flags & ~SPLICE_F_ALL_) return -EINVAL;
    fd_ref in(f_get((int)fd_in));
    if (!in) return -EBADF;
    fd_ref out(f_get((int)fd_out));
    if (!out) return -EBADF;
    const bool ipipe = is_pipe(in.get()), opipe = is_pipe(out.get());
    if ((ipipe && off_in_addr) || (opipe && off_out_addr)) return -ESPIPE;
    int64_t off_in = 0, off_out = 0;
    if (off_out_addr && user_get((uint64_t)off_out_addr, off_out)) return -EFAULT;
    if (off_in_addr && user_get((uint64_t)off_in_addr, off_in)) return -EFAULT;
    if (!opened_for(in.get(), false) || !opened_for(out.get(), true)) return -EBADF;
    if (!ipipe && !opipe) return -EINVAL;
    struct fd* file = ipipe ? out.get() : in.get();
    int64_t* off = ipipe ? (off_out_addr ? &off_out : nullptr) : (off_in_addr ? &off_in : nullptr);
    int64_t moved;
    // A file's RLIMIT_FSIZE cuts what a splice writes into it (the host's
    // would not: it is not the guest's).
    size_t room = len;
    if (ipipe && !(fd_getflags(file) & guest::O_APPEND_))
        if (int err = size_limited(file, &room, off ? *off : -1)) return err;
    if (host_bytes(file)) {
        loff_t host_in = off_in, host_out = off_out;
        moved = host_move(SYS_splice, !may_wait_itself(file), flags, in->real_fd, off_in_addr ? (long)&host_in : 0,
                          out->real_fd, off_out_addr ? (long)&host_out : 0, (long)room);
        off_in = host_in;
        off_out = host_out;
    } else {
        // (A pipe's non-blocking description makes its side not wait, as
        // on Linux, whatever the flags.)
        struct fd* p = ipipe ? in.get() : out.get();
        const bool nonblock = (flags & SPLICE_F_NONBLOCK_) || (fd_getflags(p) & guest::O_NONBLOCK_);
        if (!guest_spliceable(file, ipipe)) return -EINVAL;
        if (off && (!guest_seekable(file) || *off < 0)) return -EINVAL;
        if (ipipe && (fd_getflags(file) & guest::O_APPEND_)) return -EINVAL;
        moved = ipipe ? pipe_to_guest_file(p, file, off, room, nonblock)
                      : guest_file_to_pipe(file, off, p, len, nonblock);
    }
    if (moved < 0) return moved;
    // Bytes left in the pipe past the limit are the next write's of
    // Linux's splice, refused with its SIGXFSZ.
    if (room < len && (size_t)moved == room && pipe_bytes(in.get())) {
        size_t rest = len - room;
        size_limited(file, &rest, off ? *off : -1);
    }
    // The offsets moved are given back, the output's first (EFAULT for
    // a pointer that cannot take one: the bytes are moved all the same).
    if (off_out_addr && user_put((uint64_t)off_out_addr, off_out)) return -EFAULT;
    if (off_in_addr && user_put((uint64_t)off_in_addr, off_in)) return -EFAULT;
    return moved;
}

int64_t sys_tee(int64_t fd_in, int64_t fd_out, int64_t length, int64_t flags_arg) {
    // Linux's order: the flags before the length, then the descriptors,
    // their access modes, and that both are pipes (two, not one).
    const uint32_t flags = (uint32_t)flags_arg;
    if (flags & ~SPLICE_F_ALL_) return -EINVAL;
    if (!length) return 0;
    fd_ref in(f_get((int)fd_in));
    if (!in) return -EBADF;
    fd_ref out(f_get((int)fd_out));
    if (!out) return -EBADF;
    if (!opened_for(in.get(), false) || !opened_for(out.get(), true)) return -EBADF;
    if (!is_pipe(in.get()) || !is_pipe(out.get())) return -EINVAL;
    return host_move(SYS_tee, true, flags, in->real_fd, out->real_fd, (long)(size_t)length);
}

// vmsplice: the caller's memory into a pipe (a descriptor open for
// writing), as a write that moves at most what the pipe has room for once
// it has any, or a pipe's bytes into the caller's memory (one open only
// for reading), as a read.
int64_t sys_vmsplice(int64_t fdn, int64_t iov, int64_t count, int64_t flags_arg) {
    const uint32_t flags = (uint32_t)flags_arg;
    if (flags & ~SPLICE_F_ALL_) return -EINVAL;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    const bool to_pipe = opened_for(f.get(), true);
    if (!to_pipe && !opened_for(f.get(), false)) return -EBADF;
    std::vector<guest::iovec> v;
    size_t total;
    if (int err = read_iov((uint64_t)iov, count, v, &total)) return err;
    if (!total) return 0;
    if (!is_pipe(f.get())) return -EBADF;
    // (Past a page the process cannot use, nothing is moved: a short count.)
    const size_t k = accessible_entries(v, !to_pipe, to_pipe ? std::min(total, pipe_capacity(f.get())) : total);
    if (!k) return -EFAULT;
    if (to_pipe) {
        pipe_pages tmp;
        if (!tmp.get(k)) return -ENOMEM;
        char* at = tmp.data;
        for (auto& e : v) {
            const size_t c = std::min<size_t>(e.len, k - (size_t)(at - tmp.data));
            if (c && user_read(e.base, at, c)) return -EFAULT;
            at += c;
        }
        struct iovec hv = tmp.span(k);
        return host_move(SYS_vmsplice, true, flags, f->real_fd, (long)&hv, 1);
    }
    io_buffer tmp;
    if (!tmp.get(k)) return -ENOMEM;
    struct iovec hv = {tmp.data, k};
    const int64_t r = host_move(SYS_vmsplice, true, flags, f->real_fd, (long)&hv, 1);
    if (r > 0 && scatter(v, tmp.data, (size_t)r)) return -EFAULT;
    return r;
}

// ---- control ----

static int fd_ioctl(struct fd* f, int cmd, uint64_t arg) {
    if (!f->ops || !f->ops->ioctl_size) return -ENOTTY;
    ssize_t size = f->ops->ioctl_size(cmd);
    if (size < 0) return -ENOTTY;
    if (size == 0) return f->ops->ioctl(f, cmd, (void*)(uintptr_t)arg);
    std::vector<char> buf((size_t)size);
    if (user_read(arg, buf.data(), (size_t)size)) return -EFAULT;
    int r = f->ops->ioctl(f, cmd, buf.data());
    if (r >= 0 && user_write(arg, buf.data(), (size_t)size)) return -EFAULT;
    return r;
}

int64_t sys_ioctl(int64_t fdn, int64_t cmd, int64_t arg) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    switch ((uint32_t)cmd) {
        case 0x5450: sys_fcntl(fdn, 2, 0); return 0;
        case 0x5451: sys_fcntl(fdn, 2, 1); return 0;
        case 0x5421: {
            int32_t on;
            if (user_get((uint64_t)arg, on)) return -EFAULT;
            int fl = fd_getflags(f.get());
            if (fl < 0) return fl;
            return fd_setflags(f.get(), on ? (fl | (int)guest::O_NONBLOCK_) : (fl & ~(int)guest::O_NONBLOCK_));
        }
        default: return fd_ioctl(f.get(), (int)cmd, (uint64_t)arg);
    }
}

int64_t sys_getcwd(int64_t buf, int64_t size) {
    struct fs_info* fs = current->fs;
    lock(&fs->lock);
    fd_ref pwd(fd_retain(fs->pwd));
    unlock(&fs->lock);
    char path[MAX_PATH];
    int err = generic_getpath(pwd.get(), path);
    if (err < 0) return err;
    char rootp[MAX_PATH];
    if (fs_root_path(fs, rootp) == 0 && !path_below_root(rootp, path)) return -EACCES;
    size_t n = strlen(path) + 1;
    if (n > (uint64_t)size) return -ERANGE;
    if (user_write((uint64_t)buf, path, n)) return -EFAULT;
    return (int64_t)n;
}

static int open_dir(const char* path, struct fd** out) {
    statbuf st{};
    int err = generic_statat(AT_PWD, path, &st, true);
    if (err < 0) return err;
    if ((st.mode & guest::S_IFMT_) != guest::S_IFDIR_) return -ENOTDIR;
    struct fd* f = generic_open(path, guest::O_RDONLY_, 0);
    if (IS_ERR(f)) return (int)PTR_ERR(f);
    *out = f;
    return 0;
}

int64_t sys_chdir(int64_t path_addr) {
    GET_PATH(path, path_addr);
    struct fd* f;
    int err = open_dir(path, &f);
    if (err < 0) return err;
    fs_chdir(current->fs, f);
    return 0;
}

int64_t sys_fchdir(int64_t fdn) {
    struct fd* f = f_get_raw((int)fdn);
    if (!f) return -EBADF;
    if (f->type != guest::S_IFDIR_) {
        fd_close(f);
        return -ENOTDIR;
    }
    fs_chdir(current->fs, f);
    return 0;
}

int64_t sys_chroot(int64_t path_addr) {
    if (current->group && current->group->job_tag) return -EPERM;
    GET_PATH(path, path_addr);
    struct fd* f;
    int err = open_dir(path, &f);
    if (err < 0) return err;
    fs_chroot(current->fs, f);
    return 0;
}

int64_t sys_umask(int64_t mask) {
    struct fs_info* fs = current->fs;
    lock(&fs->lock);
    int old = fs->umask;
    fs->umask = (uint16_t)(mask & 0777);
    unlock(&fs->lock);
    return old;
}

int64_t sys_flock(int64_t fdn, int64_t op) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (!f->mount->fs->flock) return -EBADF;
    return f->mount->fs->flock(f.get(), (int)op);
}

// sync: every host file system that holds a guest mount is flushed once
// (not the whole host: the app's own writes elsewhere are not the guest's
// to wait for).
int64_t sys_sync() {
    std::vector<int> roots;
    lock(&mounts_lock);
    for (list* l = mounts.next; l != &mounts; l = l->next) {
        struct mount* m = klist_entry(l, struct mount, mounts);
        if (m->root_fd >= 0) {
            const int fd = fcntl(m->root_fd, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0) roots.push_back(fd);
        }
    }
    unlock(&mounts_lock);
    std::vector<dev_t> done;
    for (int fd : roots) {
        struct stat st;
        if (fstat(fd, &st) == 0 && std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
            done.push_back(st.st_dev);
            syncfs(fd);
        }
        close(fd);
    }
    return 0;
}

// The host file system of a descriptor: its own host file's, else its
// mount's; -1 for those held in memory (tmpfs, pipes), which have nothing
// to flush.
static int host_fs_fd(struct fd* f) {
    if (f->real_fd >= 0) return f->real_fd;
    return f->mount && f->mount->root_fd >= 0 ? f->mount->root_fd : -1;
}

int64_t sys_syncfs(int64_t fdn) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    const int host = host_fs_fd(f.get());
    return host >= 0 && syncfs(host) < 0 ? errno_map() : 0;
}

int64_t sys_sync_file_range(int64_t fdn, int64_t offset, int64_t nbytes, int64_t flags) {
    constexpr int64_t kKnown = 1 | 2 | 4;  // WAIT_BEFORE, WRITE, WAIT_AFTER
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if ((flags & ~kKnown) || offset < 0 || nbytes < 0 || offset + nbytes < offset) return -EINVAL;
    if (f->type == guest::S_IFIFO_ || f->type == guest::S_IFSOCK_ || f->type == guest::S_IFCHR_) return -ESPIPE;
    if (f->real_fd < 0) return 0;
    return sync_file_range(f->real_fd, offset, nbytes, (unsigned)flags) < 0 ? errno_map() : 0;
}

int64_t sys_fsync(int64_t fdn) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    return f->ops && f->ops->fsync ? f->ops->fsync(f.get()) : 0;
}

int64_t sys_fadvise64(int64_t fdn, int64_t, int64_t, int64_t) {
    fd_ref f(f_get((int)fdn));
    return f ? 0 : -EBADF;
}

// ---- extended attributes ----
// No file system here keeps extended attributes: none is ever stored (a
// change is refused with EOPNOTSUPP, as a file system without them answers),
// so a read finds none and a listing is empty. The calls check what Linux
// checks before the file system is asked, in its order: the flags, the
// name (ERANGE for an empty or too long one) and the value's size, then
// the file (and for a change the mount), then the name's namespace.
namespace {
constexpr size_t XATTR_NAME_MAX_ = 255, XATTR_SIZE_MAX_ = 65536;
constexpr int64_t XATTR_CREATE_ = 1, XATTR_REPLACE_ = 2;

int xattr_name_in(int64_t addr, char (&name)[XATTR_NAME_MAX_ + 1]) {
    if (user_read_string((uint64_t)addr, name, sizeof name)) return -EFAULT;
    if (!memchr(name, 0, sizeof name) || !name[0]) return -ERANGE;
    return 0;
}

// 0 for a name in a namespace Linux knows, EINVAL for a namespace's bare
// prefix, EOPNOTSUPP for any other name.
int xattr_namespace(const char* name) {
    for (const char* prefix : {"user.", "trusted.", "security."}) {
        const size_t n = strlen(prefix);
        if (!strncmp(name, prefix, n)) return name[n] ? 0 : -EINVAL;
    }
    if (!strcmp(name, "system.posix_acl_access") || !strcmp(name, "system.posix_acl_default")) return 0;
    return -EOPNOTSUPP;
}

int xattr_set_args(int64_t name_addr, int64_t value_addr, int64_t size, int64_t flags,
                   char (&name)[XATTR_NAME_MAX_ + 1]) {
    if (flags & ~(XATTR_CREATE_ | XATTR_REPLACE_)) return -EINVAL;
    if (int err = xattr_name_in(name_addr, name)) return err;
    if ((uint64_t)size > XATTR_SIZE_MAX_) return -E2BIG;
    std::vector<char> value((size_t)size);
    if (size && user_read((uint64_t)value_addr, value.data(), value.size())) return -EFAULT;
    return 0;
}

int64_t xattr_set_at(int64_t path_addr, int64_t name_addr, int64_t value_addr, int64_t size, int64_t flags,
                     bool follow) {
    char name[XATTR_NAME_MAX_ + 1];
    if (int err = xattr_set_args(name_addr, value_addr, size, flags, name)) return err;
    GET_PATH(path, path_addr);
    if (int err = generic_changeable_at(AT_PWD, path, follow)) return err;
    if (int err = xattr_namespace(name)) return err;
    return -EOPNOTSUPP;
}

int64_t xattr_get_at(int64_t path_addr, int64_t name_addr, bool follow) {
    char name[XATTR_NAME_MAX_ + 1];
    if (int err = xattr_name_in(name_addr, name)) return err;
    GET_PATH(path, path_addr);
    statbuf st{};
    if (int err = generic_statat(AT_PWD, path, &st, follow)) return err;
    if (int err = xattr_namespace(name)) return err;
    return -ENODATA;
}

int64_t xattr_list_at(int64_t path_addr, bool follow) {
    GET_PATH(path, path_addr);
    statbuf st{};
    if (int err = generic_statat(AT_PWD, path, &st, follow)) return err;
    return 0;
}

int64_t xattr_remove_at(int64_t path_addr, int64_t name_addr, bool follow) {
    char name[XATTR_NAME_MAX_ + 1];
    if (int err = xattr_name_in(name_addr, name)) return err;
    GET_PATH(path, path_addr);
    if (int err = generic_changeable_at(AT_PWD, path, follow)) return err;
    if (int err = xattr_namespace(name)) return err;
    return -ENODATA;
}
}  // namespace

int64_t sys_setxattr(int64_t path, int64_t name, int64_t value, int64_t size, int64_t flags) {
    return xattr_set_at(path, name, value, size, flags, true);
}
int64_t sys_lsetxattr(int64_t path, int64_t name, int64_t value, int64_t size, int64_t flags) {
    return xattr_set_at(path, name, value, size, flags, false);
}
int64_t sys_fsetxattr(int64_t fdn, int64_t name_addr, int64_t value, int64_t size, int64_t flags) {
    char name[XATTR_NAME_MAX_ + 1];
    if (int err = xattr_set_args(name_addr, value, size, flags, name)) return err;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = mount_writable(f->mount)) return err;
    if (int err = xattr_namespace(name)) return err;
    return -EOPNOTSUPP;
}
int64_t sys_getxattr(int64_t path, int64_t name, int64_t, int64_t) { return xattr_get_at(path, name, true); }
int64_t sys_lgetxattr(int64_t path, int64_t name, int64_t, int64_t) { return xattr_get_at(path, name, false); }
int64_t sys_fgetxattr(int64_t fdn, int64_t name_addr, int64_t, int64_t) {
    char name[XATTR_NAME_MAX_ + 1];
    if (int err = xattr_name_in(name_addr, name)) return err;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = xattr_namespace(name)) return err;
    return -ENODATA;
}
int64_t sys_listxattr(int64_t path, int64_t, int64_t) { return xattr_list_at(path, true); }
int64_t sys_llistxattr(int64_t path, int64_t, int64_t) { return xattr_list_at(path, false); }
int64_t sys_flistxattr(int64_t fdn, int64_t, int64_t) {
    fd_ref f(f_get((int)fdn));
    return f ? 0 : -EBADF;
}
int64_t sys_removexattr(int64_t path, int64_t name) { return xattr_remove_at(path, name, true); }
int64_t sys_lremovexattr(int64_t path, int64_t name) { return xattr_remove_at(path, name, false); }
int64_t sys_fremovexattr(int64_t fdn, int64_t name_addr) {
    char name[XATTR_NAME_MAX_ + 1];
    if (int err = xattr_name_in(name_addr, name)) return err;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = mount_writable(f->mount)) return err;
    if (int err = xattr_namespace(name)) return err;
    return -ENODATA;
}

// ---- attributes ----

int64_t sys_fchmod(int64_t fdn, int64_t mode) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = mount_writable(f->mount)) return err;
    if (!f->mount->fs->fsetattr) return -EPERM;
    const int err = f->mount->fs->fsetattr(f.get(), ATTR_MODE, (uint64_t)(mode & 07777));
    if (err == 0) path_attributes_changed();
    return err;
}

int64_t sys_fchmodat(int64_t dirfd, int64_t path_addr, int64_t mode) {
    GET_PATH(path, path_addr);
    GET_AT(at, h, dirfd);
    return generic_setattrat(at, path, ATTR_MODE, (uint64_t)(mode & 07777), true);
}

int64_t sys_fchmodat2(int64_t dirfd, int64_t path_addr, int64_t mode, int64_t flags) {
    if (flags & ~(int64_t)(guest::AT_SYMLINK_NOFOLLOW_ | guest::AT_EMPTY_PATH_)) return -EINVAL;
    GET_PATH(path, path_addr);
    if (path[0] == '\0') {
        if (!(flags & guest::AT_EMPTY_PATH_)) return -ENOENT;
        if ((int)dirfd == guest::AT_FDCWD_) return generic_setattrat(AT_PWD, ".", ATTR_MODE, (uint64_t)(mode & 07777), true);
        return sys_fchmod(dirfd, mode);
    }
    GET_AT(at, h, dirfd);
    if (flags & guest::AT_SYMLINK_NOFOLLOW_) {
        statbuf st{};
        int err = generic_statat(at, path, &st, false);
        if (err < 0) return err;
        if ((st.mode & guest::S_IFMT_) == guest::S_IFLNK_) return -EOPNOTSUPP;
    }
    return generic_setattrat(at, path, ATTR_MODE, (uint64_t)(mode & 07777), !(flags & guest::AT_SYMLINK_NOFOLLOW_));
}

int64_t sys_fchown32(int64_t fdn, int64_t uid, int64_t gid) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (int err = mount_writable(f->mount)) return err;
    if (f->mount->fs == &hostfs) return 0;
    if (!f->mount->fs->fsetattr) {
        // A file system that keeps no owners (/proc, a pipe's) can only be
        // given the owner it shows.
        statbuf st{};
        if (!f->mount->fs->fstat || f->mount->fs->fstat(f.get(), &st) < 0) return -EPERM;
        const bool same = ((int32_t)uid == -1 || (uint32_t)uid == st.uid) && ((int32_t)gid == -1 || (uint32_t)gid == st.gid);
        return same ? 0 : -EPERM;
    }
    int err = 0;
    bool changed = false;
    if ((int32_t)uid != -1) changed = (err = f->mount->fs->fsetattr(f.get(), ATTR_UID, (uint32_t)uid)) == 0;
    if (err == 0 && (int32_t)gid != -1) changed |= (err = f->mount->fs->fsetattr(f.get(), ATTR_GID, (uint32_t)gid)) == 0;
    if (changed) path_attributes_changed();
    return err;
}

int64_t sys_fchownat(int64_t dirfd, int64_t path_addr, int64_t uid, int64_t gid, int64_t flags) {
    if (flags & ~(int64_t)(guest::AT_SYMLINK_NOFOLLOW_ | guest::AT_EMPTY_PATH_)) return -EINVAL;
    GET_PATH(path, path_addr);
    if (path[0] == '\0') {
        if (!(flags & guest::AT_EMPTY_PATH_)) return -ENOENT;
        if ((int)dirfd != guest::AT_FDCWD_) return sys_fchown32(dirfd, uid, gid);
        path[0] = '.';
        path[1] = '\0';
    }
    GET_AT(at, h, dirfd);
    bool follow = !(flags & guest::AT_SYMLINK_NOFOLLOW_);
    // Changing neither still looks the name up and needs a writable mount.
    if ((int32_t)uid == -1 && (int32_t)gid == -1) return generic_changeable_at(at, path, follow);
    if ((int32_t)uid != -1) {
        int err = generic_setattrat(at, path, ATTR_UID, (uint32_t)uid, follow);
        if (err < 0) return err;
    }
    if ((int32_t)gid != -1) return generic_setattrat(at, path, ATTR_GID, (uint32_t)gid, follow);
    return 0;
}

// A regular file made longer than RLIMIT_FSIZE allows: EFBIG, and
// SIGXFSZ to the thread, as Linux's.
static int size_allowed(struct fd* f, int64_t len) {
    if (f->type != guest::S_IFREG_ || len < 0 || (uint64_t)len <= rlimit(1)) return 0;
    send_signal(current, SIGXFSZ_, SIGINFO_NIL);
    return -EFBIG;
}

int64_t sys_truncate64(int64_t path_addr, int64_t len) {
    GET_PATH(path, path_addr);
    return generic_setattrat(AT_PWD, path, ATTR_SIZE, (uint64_t)len, true);
}

int64_t sys_ftruncate64(int64_t fdn, int64_t len) {
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    // No file on a read-only mount is open for writing.
    if (mount_writable(f->mount)) return -EINVAL;
    if (!f->mount->fs->fsetattr) return -EPERM;
    if (int err = size_allowed(f.get(), len)) return err;
    return f->mount->fs->fsetattr(f.get(), ATTR_SIZE, (uint64_t)len);
}

// Whether fallocate takes the mode at all, as Linux sorts its modes: one
// operation (KEEP_SIZE aside), a hole punched keeping the size, a range
// collapsed or inserted changing it.
static bool fallocate_mode_known(int mode) {
    using namespace guest;
    constexpr int known = FALLOC_FL_KEEP_SIZE_ | FALLOC_FL_PUNCH_HOLE_ | FALLOC_FL_COLLAPSE_RANGE_ |
                          FALLOC_FL_ZERO_RANGE_ | FALLOC_FL_INSERT_RANGE_ | FALLOC_FL_UNSHARE_RANGE_;
    if (mode & ~known) return false;
    switch (mode & ~FALLOC_FL_KEEP_SIZE_) {
        case 0:
        case FALLOC_FL_UNSHARE_RANGE_:
        case FALLOC_FL_ZERO_RANGE_: return true;
        case FALLOC_FL_PUNCH_HOLE_: return mode & FALLOC_FL_KEEP_SIZE_;
        case FALLOC_FL_COLLAPSE_RANGE_:
        case FALLOC_FL_INSERT_RANGE_: return !(mode & FALLOC_FL_KEEP_SIZE_);
        default: return false;
    }
}

// The range, the mode and the descriptor are looked at in Linux's order;
// the file's own system then takes the mode or refuses it. Collapsing,
// inserting and unsharing a range are done by none here.
int64_t sys_fallocate(int64_t fdn, int64_t mode_, int64_t off, int64_t len) {
    const int mode = (int)mode_;
    fd_ref f(f_get((int)fdn));
    if (!f) return -EBADF;
    if (off < 0 || len <= 0) return -EINVAL;
    if (!fallocate_mode_known(mode)) return -EOPNOTSUPP;
    if (!opened_for(f.get(), true)) return -EBADF;
    if (mount_writable(f->mount)) return -EBADF;  // as for ftruncate
    if (f->type == guest::S_IFIFO_) return -ESPIPE;
    if (f->type == guest::S_IFDIR_) return -EISDIR;
    if (f->type != guest::S_IFREG_) return -ENODEV;
    if (off > INT64_MAX - len) return -EFBIG;
    if (mode & (guest::FALLOC_FL_COLLAPSE_RANGE_ | guest::FALLOC_FL_INSERT_RANGE_ | guest::FALLOC_FL_UNSHARE_RANGE_))
        return -EOPNOTSUPP;
    if (!f->ops || !f->ops->fallocate) return -EOPNOTSUPP;
    // A file that would grow past RLIMIT_FSIZE: SIGXFSZ too, as size_allowed.
    const uint64_t limit = rlimit(1);
    const int err = f->ops->fallocate(f.get(), mode, (uint64_t)off, (uint64_t)len, limit);
    if (err == -EFBIG && (uint64_t)(off + len) > limit) send_signal(current, SIGXFSZ_, SIGINFO_NIL);
    return err;
}

int64_t sys_utimensat(int64_t dirfd, int64_t path_addr, int64_t times_addr, int64_t flags) {
    if (flags & ~(int64_t)(guest::AT_SYMLINK_NOFOLLOW_ | guest::AT_EMPTY_PATH_)) return -EINVAL;
    guest::timespec t[2];
    if (times_addr) {
        if (user_read((uint64_t)times_addr, t, sizeof(t))) return -EFAULT;
    } else {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        t[0] = t[1] = {now.tv_sec, now.tv_nsec};
    }
    // A null name (futimens) or an empty one with AT_EMPTY_PATH names the
    // descriptor itself, which need not be a directory.
    char path[MAX_PATH] = "";
    if (path_addr && user_read_path((uint64_t)path_addr, path)) return -EFAULT;
    const bool self = !path_addr || (path[0] == '\0' && (flags & guest::AT_EMPTY_PATH_));
    if (!self && path[0] == '\0') return -ENOENT;
    GET_AT(at, h, dirfd);
    if (self && path_addr && at == AT_PWD) return generic_utime(at, ".", t[0], t[1], true);
    return generic_utime(at, self ? nullptr : path, t[0], t[1], !(flags & guest::AT_SYMLINK_NOFOLLOW_));
}
