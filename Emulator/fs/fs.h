// The file-system layer: the operation tables every file system implements,
// open files and descriptor tables, the mount table, per-task file-system
// context, paths, inodes and the generic operations built on them.
//
// Kernel convention: 0 or a non-negative result, or a negative Linux errno.
// Functions returning an object return it or an errno folded into the
// pointer (see IS_ERR).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "Emulator/fs/abi.h"
#include "Emulator/jit/cpu.h"
#include "Emulator/kernel/sync.h"

struct fd;
struct mount;
struct mem;
struct tty;
struct poll;
struct timer;
struct inode_data;
struct tmpfs_entry;
struct proc_entry;
struct proc_data;

template <typename T> inline T* ERR_PTR(long err) { return reinterpret_cast<T*>((intptr_t)err); }
inline bool IS_ERR(const void* p) { return (uintptr_t)p >= (uintptr_t)-4095; }
inline long PTR_ERR(const void* p) { return (long)(intptr_t)p; }

// Circular list helpers over the `list` node of cpu.h.
inline void klist_init(list* l) { l->next = l->prev = l; }
inline bool klist_empty(const list* l) { return l->next == l || l->next == nullptr; }
inline void klist_add_after(list* pos, list* item) {
    if (pos->next == nullptr) klist_init(pos);
    item->next = pos->next;
    item->prev = pos;
    pos->next->prev = item;
    pos->next = item;
}
inline void klist_add_head(list* head, list* item) { klist_add_after(head, item); }
inline void klist_add_tail(list* head, list* item) {
    if (head->next == nullptr) klist_init(head);
    klist_add_after(head->prev, item);
}
inline void klist_remove(list* item) {
    if (item->next && item->next != item) {
        item->prev->next = item->next;
        item->next->prev = item->prev;
    }
    item->next = item->prev = item;
}
inline bool klist_linked(const list* item) { return item->next && item->next != item; }
#define klist_entry(ptr, type, member) ((type*)((char*)(ptr)-offsetof(type, member)))

struct statfsbuf {
    uint64_t type, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen, frsize, flags;
    uint64_t spare[4];
};

struct dir_entry {
    uint64_t inode;
    char name[257];
    uint8_t type;  // as getdents64 tells it; 0, unknown, unless the file system fills it in
};

enum { ATTR_UID = 0, ATTR_GID = 1, ATTR_MODE = 2, ATTR_SIZE = 3 };

struct fs_ops {
    const char* name;
    uint32_t magic;
    int (*mount)(struct mount* m);
    int (*umount)(struct mount* m);
    int (*statfs)(struct mount* m, statfsbuf* out);
    struct fd* (*open)(struct mount* m, const char* path, int flags, int mode);
    ssize_t (*readlink)(struct mount* m, const char* path, char* buf, size_t size);
    int (*link)(struct mount* m, const char* src, const char* dst);
    int (*unlink)(struct mount* m, const char* path);
    int (*rmdir)(struct mount* m, const char* path);
    // flags: RENAME_NOREPLACE_ or RENAME_EXCHANGE_ (checked by the caller).
    int (*rename)(struct mount* m, const char* src, const char* dst, unsigned flags);
    int (*symlink)(struct mount* m, const char* target, const char* path);
    int (*mknod)(struct mount* m, const char* path, uint32_t mode, uint64_t dev);
    int (*mkdir)(struct mount* m, const char* path, uint32_t mode);
    int (*close)(struct fd* f);
    int (*stat)(struct mount* m, const char* path, statbuf* out);
    int (*fstat)(struct fd* f, statbuf* out);
    int (*setattr)(struct mount* m, const char* path, int attr, uint64_t value);
    int (*fsetattr)(struct fd* f, int attr, uint64_t value);
    int (*utime)(struct mount* m, const char* path, guest::timespec atime, guest::timespec mtime);
    // f's path in its mount: 0, or 1 when the file (or a folder above it)
    // was removed or replaced since it was opened, with the path it had
    // last (that name is another file's now, or nothing's).
    int (*getpath)(struct fd* f, char* buf);
    int (*flock)(struct fd* f, int op);
    void (*inode_orphaned)(struct mount* m, uint64_t inode);
    // Optional: the calls on a name above, made on the file f is open on
    // itself (what a descriptor or its /proc link names, which need not be
    // what its path names now). setattr_of checks as setattr does, by the
    // file's owner and mode rather than the descriptor's access; flink
    // gives the file the name dst in f's mount. Reopen makes a new
    // description of the file (f's mount and the open's checks are the
    // caller's). A file system without them is asked by f's path.
    int (*futime)(struct fd* f, guest::timespec atime, guest::timespec mtime);
    ssize_t (*freadlink)(struct fd* f, char* buf, size_t size);
    int (*setattr_of)(struct fd* f, int attr, uint64_t value);
    int (*flink)(struct fd* f, const char* dst);
    struct fd* (*reopen)(struct fd* f, int flags);
};

struct fd_ops {
    ssize_t (*read)(struct fd* f, void* buf, size_t size);
    ssize_t (*write)(struct fd* f, const void* buf, size_t size);
    ssize_t (*pread)(struct fd* f, void* buf, size_t size, int64_t off);
    ssize_t (*pwrite)(struct fd* f, const void* buf, size_t size, int64_t off);
    int64_t (*lseek)(struct fd* f, int64_t off, int whence);
    int (*readdir)(struct fd* f, dir_entry* out);
    int64_t (*telldir)(struct fd* f);
    void (*seekdir)(struct fd* f, int64_t pos);
    int (*mmap)(struct fd* f, struct mem* m, uint64_t start_page, uint64_t pages, int64_t off, int prot,
                int flags);
    int (*poll)(struct fd* f);
    ssize_t (*ioctl_size)(int cmd);
    int (*ioctl)(struct fd* f, int cmd, void* arg);
    int (*fsync)(struct fd* f);
    int (*close)(struct fd* f);
    int (*getflags)(struct fd* f);
    int (*setflags)(struct fd* f, int flags);
    // A task is about to sleep until the file has input (optional).
    void (*awaiting_input)(struct fd* f);
    // Around one listing call's run of readdir (optional): the file system
    // may answer all of its entries in one go.
    void (*readdir_begin)(struct fd* f);
    void (*readdir_end)(struct fd* f);
    // A write at the file's end, whatever its position (optional), as
    // pwritev2 asks with RWF_APPEND; with `move` the position goes where
    // the write ended, as one through a descriptor opened O_APPEND.
    ssize_t (*write_end)(struct fd* f, const void* buf, size_t size, bool move);
    // fallocate on a regular file open to write (optional: EOPNOTSUPP),
    // its range and mode checked by the caller: 0 makes the file as long
    // as the range's end where it is shorter, KEEP_SIZE leaves it (nothing
    // is reserved ahead), PUNCH_HOLE|KEEP_SIZE and ZERO_RANGE (with
    // KEEP_SIZE or not) make the range's bytes within the file read as
    // zeros, ZERO_RANGE without KEEP_SIZE making the file as long as the
    // range's end too. A file system answers EOPNOTSUPP for a mode it does
    // not take, before anything else. Where the file would have to grow
    // past `limit` bytes it is left as it was: EFBIG.
    int (*fallocate)(struct fd* f, int mode, uint64_t off, uint64_t len, uint64_t limit);
    // A file whose reads and writes move one record of this many bytes
    // (eventfd's and timerfd's 8, 0 for others): a shorter count answers
    // EINVAL before the buffer is looked at, a read takes its record and
    // only then copies it out (a fault there loses it) and a write needs
    // the record's bytes whole (EFAULT).
    uint8_t record;
    // The copy of a record read out as far as it goes (a short count), not EFAULT.
    bool record_in_part;
};

// A mount's flags, as mount(2) takes them.
enum { MOUNT_READ_ONLY = 1 };

struct mount {
    char* point;
    char* source;
    char* info;
    int flags;
    const struct fs_ops* fs;
    unsigned refcount;
    struct list mounts;
    int root_fd;
    void* data;
};

// The metadata metafs keeps for one guest inode (meta.h).
struct fake_stat {
    uint32_t mode, uid, gid, rdev;
};
static_assert(sizeof(fake_stat) == 16);

struct fd {
    uint32_t refcount;  // atomic
    uint32_t flags;
    uint16_t type;
    const struct fd_ops* ops;
    struct list poll_fds;
    struct lock poll_lock;
    uint64_t offset;

    // Private state of the kind of object behind the descriptor.
    union {
        struct {
            struct tty* tty;
            struct list tty_link;
        } tty;
        struct {
            int num;
        } devpts;
        struct {
            struct proc_entry* entry;
            struct proc_data* data;
        } proc;
        struct {
            struct poll* poll;
        } epoll;
        struct {
            uint64_t val;
            // EFD_SEMAPHORE: a read takes one from the count, not all of it.
            bool semaphore;
        } eventfd;
        struct {
            struct netlink_sock* sock;
        } netlink;
        struct {
            struct timer* timer;
            uint64_t expirations;
        } timerfd;
        struct {
            int32_t pid;
            int32_t exited;
            struct list link;
        } pidfd;
        struct {
            // Bound to the wildcard address of its family while the host
            // socket sits on a loopback address (atomic; see sys_bind).
            uint8_t wildcard;
            // Listening (atomic), and the job tag of the group that made
            // it listen, for the report of its close.
            uint8_t listening;
            uint64_t listen_job;
            // The port and type a guest socket holds on this machine
            // (bound or listening), 0 while none; see ziv_loopback_policy.
            int32_t held_port, held_type;
            // What a receive must know of the socket, kept as the guest
            // sets it so that the receive asks the host nothing (atomic;
            // see input_wait): its receive timeout in nanoseconds (0 none,
            // -1 one that never waits) and whether it listens.
            int64_t recv_timeout;
            uint8_t accepting;
        } inet;
    };

    // tmpfs: the node the descriptor was opened through, apart from the
    // union: a device opened through a node fills the union with its own
    // state, and the descriptor stays the node's for its stat, its path
    // and its close.
    struct {
        struct tmpfs_entry* entry;
        // The next entry to list, and the place it had when it was
        // picked (an entry removed or moved meanwhile leaves it); at the
        // end, no entry and a place past the last.
        struct tmpfs_entry* cursor;
        uint64_t pos;
    } tmpfs;

    struct mount* mount;
    int real_fd;
    // The host file's identity, asked once for the cuts made through the
    // descriptor (see mem_file_cut): host_id_known (atomic) set after the
    // other two.
    uint64_t host_dev, host_ino;
    uint8_t host_id_known;
    int32_t lock_proxy;  // atomic: host descriptor + 1 of the flock proxy
    void* dir;           // host DIR*
    struct inode_data* inode;
    // metafs: the guest inode number, and its record as read at open for
    // the first fstat.
    uint64_t fake_inode;
    struct fake_stat cached_stat;
    uint8_t cached_stat_valid;
    statbuf stat;  // whole metadata of ad-hoc descriptors
    // A folder's path in its mount as last asked, and the name generation
    // and time it was asked at (see fd_mount_path); malloc'd.
    char* known_path;
    uint64_t known_path_generation;
    uint64_t known_path_time;
    struct lock lock;
    struct cond cond;
    // Held through a whole listing call (getdents) and a seek: threads
    // sharing the descriptor list it one call after another, each going on
    // from where the last left it.
    struct lock listing_lock;
};

struct fdtable {
    uint32_t refcount;  // atomic
    uint32_t size;
    struct fd** files;
    uint8_t* cloexec;
    struct lock lock;
};

struct fs_info {
    uint32_t refcount;  // atomic
    uint16_t umask;
    struct fd* pwd;
    struct fd* root;
    struct lock lock;
};

struct inode_data {
    uint32_t refcount;
    uint64_t number;
    struct mount* mount;
    struct list chain;
    struct list posix_locks;
    struct cond posix_unlock;
    uint32_t socket_id;
    bool orphaned;
    struct lock lock;
};

// ---- descriptors (fd.cpp) ----
struct fd* fd_create(const struct fd_ops* ops);
struct fd* fd_retain(struct fd* f);
int fd_close(struct fd* f);
int fd_getflags(struct fd* f);
int fd_setflags(struct fd* f, int flags);

struct fdtable* fdtable_new(unsigned size);
int fdtable_resize(struct fdtable* t, unsigned size);
struct fdtable* fdtable_copy(struct fdtable* t);
void fdtable_release(struct fdtable* t);
struct fd* fdtable_get(struct fdtable* t, int n);
void fdtable_do_cloexec(struct fdtable* t);

// The current task's descriptor n with a reference taken (null when empty):
// another thread sharing the table may close the slot while the caller still
// uses the descriptor. Release with fd_close (or hold it in an fd_ref).
// Descriptors opened with O_PATH only name a file: f_get leaves them out
// (the calls that read, write or change a file answer EBADF for them), and
// f_get_raw, for the calls that take a name's place (fstat, fchdir, the
// start of a relative path), includes them.
struct fd* f_get(int n);
// The current process's descriptor limit (RLIMIT_NOFILE's soft value).
uint64_t nofile_limit();
struct fd* f_get_raw(int n);
int f_install_start(struct fd* f, int start);
int f_install(struct fd* f, int flags);
int f_close(int n);

struct fd_ref {
    struct fd* p = nullptr;
    fd_ref() = default;
    explicit fd_ref(struct fd* f) : p(f) {}
    fd_ref(const fd_ref&) = delete;
    fd_ref& operator=(const fd_ref&) = delete;
    ~fd_ref() {
        if (p) fd_close(p);
    }
    struct fd* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    struct fd* get() const { return p; }
};

extern struct mount adhoc_mount;
struct fd* adhoc_fd_create(const struct fd_ops* ops);
bool is_adhoc_fd(struct fd* f);
// Gives an ad-hoc description of a host object (a pipe, a socket) that
// object's device and inode, so that two descriptions of one object look
// alike and its /proc link names it.
void adhoc_take_host_identity(struct fd* f);
// A new device and inode for an object the host holds nothing for, from
// the host's own numbering of objects of its kind (sockets, or shared
// memory with `socket` false), so that it is never one a host object lends
// another description. False where the host made none.
bool host_new_identity(bool socket, uint64_t* dev, uint64_t* inode);

// A new description of the pipe `end` is an end of, with the access and
// O_NONBLOCK of `flags` (a pipe opened again by its /proc link).
struct fd* pipe_reopen(struct fd* end, int flags);
// A new description of the memory file (memfd_create) `file`, with the
// access of `flags` (opened again by its /proc link); ENXIO for any other
// object.
struct fd* memory_file_reopen(struct fd* file, int flags);
// What an open of the /proc link at `path` (inside procfs) gives when the
// link names no place in the tree: a new description of its pipe or its
// memory file, ENXIO for any other object; nullptr when `path` is no such
// link.
struct fd* proc_open_anonymous(const char* path, int flags);
// The description the /proc/PID/fd link at `path` (inside procfs) names
// when no path names its file (a pipe's, a socket's, a removed file's),
// held; nullptr otherwise.
struct fd* proc_link_object(const char* path);
// Whether the /proc link at `path` (inside procfs) is a descriptor's whose
// file was removed since it was opened.
bool proc_link_removed(const char* path);
// What a stat that follows such a link finds: the object itself (0 or an
// error in `out`'s place); 1 when `path` is no such link.
int proc_stat_anonymous(const char* path, statbuf* out);

int dyn_dev_register(const void* dev, int type, int major, int minor);
int dyn_open_char(int major, int minor, struct fd* f);
// Whether the file is a memory device that never looks at a transfer's
// buffer in that direction: a null device's read (nothing to read), the
// write of /dev/null, /dev/zero or a random device (the bytes are dropped).
bool dev_ignores_buffer(const struct fd* f, bool write);
// Whether a map of the device is anonymous memory (/dev/zero's: zeros, a
// private copy or memory shared with the children the process makes).
bool dev_maps_as_anonymous(const struct fd* f);
// Whether the file is one of /proc's made as text at each read, which
// cannot be written (no write at an offset either).
bool procfs_text_only(const struct fd* f);

int64_t sys_close(int64_t n);
int64_t sys_dup(int64_t oldfd);
int64_t sys_dup3(int64_t oldfd, int64_t newfd, int64_t flags);
int64_t sys_fcntl(int64_t fd, int64_t cmd, int64_t arg);
int64_t sys_close_range(int64_t first, int64_t last, int64_t flags);

// ---- mounts and file-system context (mount.cpp) ----
extern struct lock mounts_lock;
extern struct list mounts;
void fs_register(const struct fs_ops* fs);
const struct fs_ops* fs_find(const char* name);
struct mount* mount_find(const char* path);
void mount_retain(struct mount* m);
void mount_release(struct mount* m);
int do_mount(const struct fs_ops* fs, const char* source, const char* point, const char* info, int flags);
int do_umount(const char* point);
int mount_remove(struct mount* m);
bool mount_param_flag(const char* params, const char* name);
// -EROFS when nothing may be written on the mount, else 0.
static inline int mount_writable(const struct mount* m) { return m && (m->flags & MOUNT_READ_ONLY) ? -EROFS : 0; }

struct fs_info* fs_info_new();
struct fs_info* fs_info_copy(struct fs_info* fs);
void fs_info_release(struct fs_info* fs);
void fs_chdir(struct fs_info* fs, struct fd* f);
// Takes over f as the root (the old one is released).
void fs_chroot(struct fs_info* fs, struct fd* f);

int64_t sys_mount(int64_t source, int64_t target, int64_t type, int64_t flags, int64_t data);
int64_t sys_umount2(int64_t target, int64_t flags);
int64_t sys_statfs_arm64(int64_t path, int64_t buf);
int64_t sys_fstatfs_arm64(int64_t fd, int64_t buf);

// ---- paths (path.cpp) ----
#define AT_PWD ((struct fd*)-2)
// N_ANONYMOUS_LINK (for an open): a last /proc link that names no place in
// the tree (a pipe's, a socket's, a removed file's) is left as the link
// itself, for the open to take its object from it. N_REMOVED_LINK: only a
// removed file's is.
enum {
    N_SYMLINK_FOLLOW = 1,
    N_SYMLINK_NOFOLLOW = 2,
    N_PARENT_DIR_WRITE = 4,
    N_ANONYMOUS_LINK = 8,
    N_REMOVED_LINK = 16,
};
constexpr size_t MAX_PATH = 4096;
int path_normalize(struct fd* at, const char* path, char* out, int flags);
// The same, for a call that can act on a removed folder itself: a walk
// ending in one (a path of only "." parts from a removed working folder or
// descriptor, or "/" and ".." parts at a removed root) answers 1 and gives
// that folder's description in *itself, held, where path_normalize answers
// ENOENT (no path names it).
int path_normalize_itself(struct fd* at, const char* path, char* out, int flags, struct fd** itself);
// A new description of what f is open on, as an open of its path with
// these flags would make it (its checks made); its file system must have
// reopen.
struct fd* generic_reopen(struct fd* f, int flags);
bool path_is_normalized(const char* path);
// Collapses repeated slashes, drops "." parts and a trailing slash, in place.
void path_tidy(char* path);
bool path_next_component(const char** cursor, char* component, int* err);
void path_cache_invalidate();
// A file's owner or mode changed (a folder passed in look-ups may be one).
void path_attributes_changed();
void path_cache_stats(uint64_t out[6]);
struct mount* find_mount_and_trim_path(char* path);
bool contains_mount_point(const char* path);
int access_check(const statbuf* st, int mask);
// The kernel path of f; ENOENT when it names nothing any more (a removed
// folder's descriptor, a working folder removed, an unlinked file's).
int generic_getpath(struct fd* f, char* out);
// The path of f as its /proc link names it: a file removed since it was
// opened is named by its last path and " (deleted)", as Linux names it.
int generic_linkname(struct fd* f, char* out);
// The path of f within its mount, as its file system names it (a folder's
// is remembered while no name changes): 0, or 1 for a file removed since
// with the path it had (see fs_ops.getpath).
int fd_mount_path(struct fd* f, char* rel);
// The kernel path of the root of `fs` ("/" without a root of its own).
int fs_root_path(struct fs_info* fs, char* out);
// A kernel path as seen below a root: the root's path is taken off the
// front (the root itself becomes "/"); false, with the path unchanged,
// when the path lies outside it. A root of "/" changes nothing.
bool path_below_root(const char* root, char* path);
struct fd* generic_openat(struct fd* at, const char* path, int flags, int mode);
struct fd* generic_open(const char* path, int flags, int mode);
int generic_accessat(struct fd* at, const char* path, int mask);
// follow: the source's last link is followed (linkat with AT_SYMLINK_FOLLOW).
int generic_linkat(struct fd* src_at, const char* src, struct fd* dst_at, const char* dst, bool follow = false);
int generic_unlinkat(struct fd* at, const char* path);
int generic_rmdirat(struct fd* at, const char* path);
// flags as renameat2 takes them: RENAME_NOREPLACE_ or RENAME_EXCHANGE_.
int generic_renameat(struct fd* src_at, const char* src, struct fd* dst_at, const char* dst, unsigned flags = 0);
int generic_symlinkat(const char* target, struct fd* at, const char* path);
int generic_mknodat(struct fd* at, const char* path, uint32_t mode, uint64_t dev);
int generic_mkdirat(struct fd* at, const char* path, uint32_t mode);
int generic_setattrat(struct fd* at, const char* path, int attr, uint64_t value, bool follow);
// Whether the named object may be changed: 0, or why not (the look-up's
// error, ENOENT for a missing name; then EROFS on a read-only mount).
int generic_changeable_at(struct fd* at, const char* path, bool follow);
int generic_utime(struct fd* at, const char* path, guest::timespec atime, guest::timespec mtime, bool follow);
ssize_t generic_readlinkat(struct fd* at, const char* path, char* buf, size_t size);
int generic_seek(struct fd* f, int64_t off, int whence, uint64_t size);
int generic_statat(struct fd* at, const char* path, statbuf* out, bool follow);

// ---- inodes, stat, getdents (stat.cpp) ----
extern struct lock inodes_lock;
struct inode_data* inode_get_unlocked(struct mount* m, uint64_t number);
struct inode_data* inode_get(struct mount* m, uint64_t number);
void inode_retain(struct inode_data* i);
void inode_release(struct inode_data* i);
void inode_check_orphaned(struct mount* m, uint64_t number);
size_t fill_dirent_64(void* out, uint64_t inode, int64_t off, const char* name, int type);

int64_t sys_fstatat64(int64_t dirfd, int64_t path, int64_t statbuf_addr, int64_t flags);
int64_t sys_fstat64(int64_t fd, int64_t statbuf_addr);
int64_t sys_statx(int64_t dirfd, int64_t path, int64_t flags, int64_t mask, int64_t statx_addr);
int64_t sys_getdents64(int64_t fd, int64_t buf, int64_t count);

// ---- record locks (lock.cpp) ----
// With `ofd` (F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW) the lock asked about
// or set is the description's own (l_pid must be 0), not the process's.
int fcntl_getlk(struct fd* f, guest::flock* fl, bool ofd = false);
// With `wait` (F_SETLKW) a lock another process holds is waited for, until
// it goes or a signal comes (-EINTR); a wait that would close a circle of
// waiting processes answers -EDEADLK.  Given `fdn`, the descriptor of the
// caller's table it came by, a lock set after that descriptor was closed
// (or came to name another file) is given back: -EBADF.
int fcntl_setlk(struct fd* f, guest::flock* fl, bool wait = false, int fdn = -1, bool ofd = false);
// Takes away the locks of the file `f` names that `owner` holds: a table's
// (a close of any descriptor of the file), or `f`'s own (its last close).
void file_lock_remove_owned_by(struct fd* f, const void* owner);

// ---- file systems ----
extern const struct fs_ops hostfs;
extern const struct fd_ops hostfs_fdops;
// Told of a guest socket's last close, before its host socket goes (the
// socket layer forgets what it knew of it and reports a listener's end).
extern void (*hostfs_socket_closing)(struct fd* f);
extern const struct fs_ops tmpfs;
extern const struct fs_ops devptsfs;
extern const struct fs_ops procfs;
struct fd* hostfs_open_fd(int host_fd);  // an ad-hoc descriptor on a host descriptor
// The descriptor of a host file opened with `hflags` (host open flags)
// less O_TRUNC: with O_TRUNC the file is then cut to nothing as ftruncate
// cuts it (a map of it in any address space may hold its pages:
// mem_file_cut). The host descriptor is the result's, or closed on error.
struct fd* hostfs_adopt_opened(int host_fd, int hflags);
// A FIFO the host holds with no name, for a file system that keeps its own
// names (tmpfs): an O_PATH host descriptor of it, or an error.
int hostfs_fifo_node();
// An open of such a FIFO, as an open of a named one is (`flags` the
// guest's): every opener shares its pipe, and the open waits for the other
// end as the host's does, broken off by a signal.
struct fd* hostfs_open_fifo(int node, int flags);
// The host's open of what its descriptor `host_fd` is open on, taking the
// access, O_NONBLOCK and O_APPEND of the guest's `flags` (a FIFO's, a
// pipe's or a file's description made anew): a host descriptor, or an
// error. A FIFO's open waits for the other end as the host's does, broken
// off by a signal.
int hostfs_reopen_host(int host_fd, int flags);

// ---- devices (dev.cpp) ----
enum { DEV_BLOCK = 0, DEV_CHAR = 1 };
struct dev_ops {
    int (*open)(int major, int minor, struct fd* f);
    struct fd_ops fd;
};
int dev_open(int major, int minor, int kind, struct fd* f);


// Common resolution of an at-descriptor argument of a system call:
// AT_FDCWD becomes AT_PWD; anything else is looked up (with a reference
// held by `holder`). Returns null with *err set when it is not open.
struct fd* at_fd(int64_t dirfd, fd_ref& holder);

// Copies a guest path (at most 4096 bytes with its NUL); 0 or -EFAULT.
int user_read_path(uint64_t addr, char* buf);
