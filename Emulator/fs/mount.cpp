// The file-system registry, the mount table with its longest-prefix lookup,
// the per-task file-system context, and mount/umount2/statfs/fstatfs.
#include <cstdlib>
#include <cstring>

#include "Emulator/fs/fs.h"
#include "Emulator/kernel/task.h"

// Decides which file system answers for a guest path, and holds the umask, working folder and root
// that tasks resolve names with. Mounts sit in one list ordered by falling length of mount point,
// so the first prefix match is the longest. mount_find hands a mount out with its refcount raised
// and mount_release gives it back; a mount whose count is not zero cannot be removed. mounts_lock
// guards the list and the counts, but do_mount, do_umount and mount_remove do not take it
// themselves, so sys_mount and sys_umount2 hold it around them.
struct lock mounts_lock = {PTHREAD_MUTEX_INITIALIZER, 0};
struct list mounts = {&mounts, &mounts};

static const struct fs_ops* filesystems[10];

// Slots fill from the front and are never emptied, so the first null one ends the search.
// Registering the same table twice changes nothing; an eleventh distinct one ends the process.
void fs_register(const struct fs_ops* fs) {
    for (auto& slot : filesystems) {
        if (slot == fs) return;
        if (!slot) {
            slot = fs;
            return;
        }
    }
    die("reached filesystem limit");
}

static void register_defaults() {
    static bool done = false;
    if (done) return;
    done = true;
    fs_register(&hostfs);
    fs_register(&procfs);
    fs_register(&devptsfs);
    fs_register(&tmpfs);
}

// The built-in file systems are added on the first call. One registered before that sits in an
// earlier slot and wins if two share a name.
const struct fs_ops* fs_find(const char* name) {
    register_defaults();
    for (auto* fs : filesystems)
        if (fs && fs->name && strcmp(fs->name, name) == 0) return fs;
    return nullptr;
}

// Stands in for the root while nothing is mounted there (a kernel set up
// without a root): every operation fails with ENOENT instead of the lookup
// ending the process.
namespace {
int no_root_error(struct mount*) { return -ENOENT; }
struct fd* no_root_open(struct mount*, const char*, int, int) { return ERR_PTR<struct fd>(-ENOENT); }
int no_root_stat(struct mount*, const char*, statbuf*) { return -ENOENT; }
int no_root_fstat(struct fd*, statbuf*) { return -ENOENT; }
int no_root_getpath(struct fd*, char*) { return -ENOENT; }
int no_root_statfs(struct mount*, statfsbuf*) { return -ENOENT; }
// open and stat must be real functions because generic_openat and generic_statat call them without
// a null test. The null entries are ones the path code tests for first.
const struct fs_ops no_root_fs = {
    .name = "none",
    .magic = 0,
    .mount = no_root_error,
    .umount = no_root_error,
    .statfs = no_root_statfs,
    .open = no_root_open,
    .readlink = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .rmdir = nullptr,
    .rename = nullptr,
    .symlink = nullptr,
    .mknod = nullptr,
    .mkdir = nullptr,
    .close = nullptr,
    .stat = no_root_stat,
    .fstat = no_root_fstat,
    .setattr = nullptr,
    .fsetattr = nullptr,
    .utime = nullptr,
    .getpath = no_root_getpath,
    .flock = nullptr,
    .inode_orphaned = nullptr,
};
char no_root_point[] = "";
// Never linked into the list, so do_umount cannot reach it. Its empty point makes
// find_mount_and_trim_path cut nothing off the path.
struct mount no_root_mount = {no_root_point, no_root_point, no_root_point, 0, &no_root_fs, 1, {nullptr, nullptr}, -1, nullptr};
}  // namespace

struct mount* mount_find(const char* path) {
    // Paths normally arrive normalised; one that is not (a file system that
    // named itself oddly) is looked up in its tidy form, from the root.
    char tidy[MAX_PATH + 1];
    if (!path_is_normalized(path)) {
        // One byte goes to the added slash and one to the terminator, so MAX_PATH - 1 bytes of
        // path just fill tidy.
        size_t n = strnlen(path, MAX_PATH - 1);
        tidy[0] = '/';
        memcpy(tidy + 1, path, n);
        tidy[n + 1] = '\0';
        path_tidy(tidy);
        path = tidy;
    }
    lock(&mounts_lock);
    struct mount* found = nullptr;
    for (list* l = mounts.next; l != &mounts; l = l->next) {
        struct mount* m = klist_entry(l, struct mount, mounts);
        size_t n = strlen(m->point);
        // The match must end at a part boundary: "/dev" holds "/dev/null" but not "/development",
        // where path[4] is 'e'. The root's point is "", so n is 0 and it matches any path that
        // gets this far down the list.
        if (strncmp(m->point, path, n) == 0 && (path[n] == '\0' || path[n] == '/')) {
            found = m;
            break;
        }
    }
    if (!found) {
        ziv_printk("mount_find: no mount holds %s\n", path);
        found = &no_root_mount;
    }
    // Raised before the lock is dropped, so an unmount that comes next sees the mount in use and
    // answers EBUSY.
    found->refcount++;
    unlock(&mounts_lock);
    return found;
}

// For a caller that already has a reference; without one the mount could be freed before the lock
// is taken.
void mount_retain(struct mount* m) {
    lock(&mounts_lock);
    m->refcount++;
    unlock(&mounts_lock);
}

// Reaching zero frees nothing; it only lets mount_remove succeed.
void mount_release(struct mount* m) {
    lock(&mounts_lock);
    m->refcount--;
    unlock(&mounts_lock);
}

int do_mount(const struct fs_ops* fs, const char* source, const char* point, const char* info, int flags) {
    struct mount* m = (struct mount*)calloc(1, sizeof(struct mount));
    if (!m) return -ENOMEM;
    m->point = strdup(point);
    m->source = strdup(source ? source : "");
    m->info = strdup(info ? info : "");
    m->flags = flags;
    m->fs = fs;
    // calloc left 0 here, which is a valid descriptor number, so "none" has to be set by hand.
    m->root_fd = -1;
    if (!m->point || !m->source || !m->info) {
        free(m->point);
        free(m->source);
        free(m->info);
        free(m);
        return -ENOMEM;
    }
    // Runs before the mount is linked, so a failure leaves the table as it was.
    if (fs->mount) {
        int err = fs->mount(m);
        if (err < 0) {
            free(m->point);
            free(m->source);
            free(m->info);
            free(m);
            return err;
        }
    }
    size_t n = strlen(m->point);
    list* before = &mounts;
    for (list* l = mounts.next; l != &mounts; l = l->next) {
        struct mount* e = klist_entry(l, struct mount, mounts);
        // With points "/dev/pts", "/dev" and "", a new "/sys" (length 4) goes in just before
        // "/dev". Equal lengths put the newer mount first, so a second mount on one point hides
        // the older and is the first to be unmounted. If no point is as short, the new one goes to
        // the tail.
        if (strlen(e->point) <= n) {
            before = l;
            break;
        }
    }
    klist_add_after(before->prev, &m->mounts);
    path_cache_invalidate();
    return 0;
}

int mount_remove(struct mount* m) {
    if (m->refcount != 0) return -EBUSY;
    if (m->fs->umount) {
        int err = m->fs->umount(m);
        // A file system that refuses leaves its mount in the table, still usable.
        if (err < 0) return err;
    }
    klist_remove(&m->mounts);
    path_cache_invalidate();
    free(m->point);
    free(m->source);
    free(m->info);
    free(m);
    return 0;
}

int do_umount(const char* point) {
    for (list* l = mounts.next; l != &mounts; l = l->next) {
        struct mount* m = klist_entry(l, struct mount, mounts);
        // Must return at once: m and its list links are freed on success.
        if (strcmp(m->point, point) == 0) return mount_remove(m);
    }
    return -EINVAL;
}

bool mount_param_flag(const char* params, const char* name) {
    if (!params || !*params) return false;
    size_t n = strlen(name);
    const char* p = params;
    while (true) {
        if (strncmp(p, name, n) == 0) return true;
        const char* comma = strchr(p, ',');
        if (!comma) return false;
        p = comma + 1;
    }
}

// ---- fs_info ----

struct fs_info* fs_info_new() {
    struct fs_info* fs = (struct fs_info*)calloc(1, sizeof(struct fs_info));
    if (!fs) return nullptr;
    fs->refcount = 1;
    lock_init(&fs->lock);
    return fs;
}

// The copy holds its own references to both folders, so a later chdir or chroot on either side
// does not move the other.
struct fs_info* fs_info_copy(struct fs_info* src) {
    struct fs_info* fs = fs_info_new();
    if (!fs) return nullptr;
    lock(&src->lock);
    fs->umask = src->umask;
    fs->pwd = src->pwd ? fd_retain(src->pwd) : nullptr;
    fs->root = src->root ? fd_retain(src->root) : nullptr;
    unlock(&src->lock);
    return fs;
}

void fs_info_release(struct fs_info* fs) {
    if (__atomic_sub_fetch(&fs->refcount, 1, __ATOMIC_SEQ_CST) != 0) return;
    if (fs->pwd) fd_close(fs->pwd);
    if (fs->root) fd_close(fs->root);
    lock_destroy(&fs->lock);
    free(fs);
}

// Puts f (whose reference it takes) in one of the folder slots; the old
// folder is let go outside the lock.
static void fs_replace(struct fs_info* fs, struct fd** slot, struct fd* f) {
    // Path lookups retain the slot's descriptor under this same lock, so none can pick up the old
    // one after the swap without a reference of its own.
    lock(&fs->lock);
    struct fd* old = *slot;
    *slot = f;
    unlock(&fs->lock);
    if (old) fd_close(old);
}

void fs_chdir(struct fs_info* fs, struct fd* f) { fs_replace(fs, &fs->pwd, f); }

void fs_chroot(struct fs_info* fs, struct fd* f) { fs_replace(fs, &fs->root, f); }

// ---- system calls ----

int user_read_path(uint64_t addr, char* buf) {
    if (user_read_string(addr, buf, MAX_PATH)) return -EFAULT;
    if (memchr(buf, 0, MAX_PATH) == nullptr) return -ENAMETOOLONG;
    return 0;
}

// The result is borrowed from holder, which must outlive its use. AT_PWD is a marker and leaves
// holder untouched.
struct fd* at_fd(int64_t dirfd, fd_ref& holder) {
    if ((int)dirfd == guest::AT_FDCWD_) return AT_PWD;
    holder.p = f_get_raw((int)dirfd);
    return holder.p;
}

static bool job_tagged() { return current && current->group && current->group->job_tag != 0; }

int64_t sys_mount(int64_t source_addr, int64_t target_addr, int64_t type_addr, int64_t flags, int64_t data_addr) {
    if (job_tagged()) return -EPERM;
    static thread_local char source[MAX_PATH], target[MAX_PATH], data[MAX_PATH];
    char type[101] = {};
    if (user_read_string((uint64_t)source_addr, source, MAX_PATH)) return -EFAULT;
    if (user_read_string((uint64_t)target_addr, target, MAX_PATH)) return -EFAULT;
    source[MAX_PATH - 1] = target[MAX_PATH - 1] = 0;
    // The buffer outlives the call, so without this a mount with no data would get the text of an
    // earlier one on this thread.
    data[0] = 0;
    if (data_addr && user_read_string((uint64_t)data_addr, data, MAX_PATH)) return -EFAULT;
    data[MAX_PATH - 1] = 0;
    // Reads at most 100 bytes into 101 zeroed ones, so the name is always terminated.
    if (user_read_string((uint64_t)type_addr, type, 100)) return -EFAULT;
    const int64_t supported = 1 | 2 | 4 | 8 | 0x8000;
    if (flags & ~supported) {
        ziv_printk("FIXME missing mount flags %#x\n", (unsigned)(flags & ~supported));
        return -EINVAL;
    }
    const struct fs_ops* fs = fs_find(type);
    if (!fs) return -EINVAL;
    // Host folders enter the guest only through the runtime's own mounts.
    if (fs == &hostfs) return -EPERM;
    statbuf st{};
    int err = generic_statat(AT_PWD, target, &st, true);
    if (err < 0) return err;
    if ((st.mode & guest::S_IFMT_) != guest::S_IFDIR_) return -ENOTDIR;
    char point[MAX_PATH];
    // The stored point must be the resolved path, since mount_find compares text only; "/" becomes
    // "". This has to come before the lock below, because resolving calls mount_find, which takes
    // mounts_lock.
    err = path_normalize(AT_PWD, target, point, N_SYMLINK_FOLLOW);
    if (err < 0) return err;
    lock(&mounts_lock);
    // 0x8000 is accepted but not kept: flags 0x8001 are stored as 1.
    err = do_mount(fs, source, point, data, (int)(flags & 0xf));
    unlock(&mounts_lock);
    return err;
}

int64_t sys_umount2(int64_t target_addr, int64_t flags) {
    if (job_tagged()) return -EPERM;
    char target[MAX_PATH];
    if (user_read_path((uint64_t)target_addr, target)) return -EFAULT;
    char point[MAX_PATH];
    int err = path_normalize(AT_PWD, target, point, (flags & 8) ? N_SYMLINK_NOFOLLOW : N_SYMLINK_FOLLOW);
    if (err < 0) return err;
    lock(&mounts_lock);
    // The point must match exactly; a path merely inside a mount gives EINVAL.
    err = do_umount(point);
    unlock(&mounts_lock);
    return err;
}

static int statfs_mount(struct mount* m, uint64_t buf) {
    statfsbuf st{};
    if (m->fs->statfs) {
        int err = m->fs->statfs(m, &st);
        if (err < 0) return err;
    }
    // A file system that leaves the type at 0, or has no statfs at all, is reported by its magic.
    if (st.type == 0) st.type = m->fs->magic;
    if (m->flags & MOUNT_READ_ONLY) st.flags |= 1;  // ST_RDONLY
    // The struct is copied to the guest byte for byte, so its size must equal the guest's.
    static_assert(sizeof(statfsbuf) == sizeof(guest::statfs64));
    memset(st.spare, 0, sizeof(st.spare));
    if (user_write(buf, &st, sizeof(st))) return -EFAULT;
    return 0;
}

int64_t sys_statfs_arm64(int64_t path_addr, int64_t buf) {
    char path[MAX_PATH];
    if (user_read_path((uint64_t)path_addr, path)) return -EFAULT;
    char norm[MAX_PATH];
    int err = path_normalize(AT_PWD, path, norm, N_SYMLINK_NOFOLLOW);
    if (err < 0) return err;
    struct mount* m = mount_find(norm);
    err = statfs_mount(m, (uint64_t)buf);
    mount_release(m);
    return err;
}

int64_t sys_fstatfs_arm64(int64_t fdn, int64_t buf) {
    fd_ref f(f_get_raw((int)fdn));
    if (!f) return -EBADF;
    // No mount_retain is needed: the open descriptor keeps its mount's reference, and f keeps the
    // descriptor.
    return statfs_mount(f->mount, (uint64_t)buf);
}
