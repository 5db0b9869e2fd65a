// The file-system layer driven directly as the init task: paths, mounts,
// descriptors, tmpfs, hostfs, record locks, pipes and devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/poll.h"
#include "Emulator/kernel/memory.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"

// Sets the cap, in pages, that tmpfs contents are charged against. The last test lowers it and
// puts 131072 back before it ends.
void ziv_set_anon_page_limit(int64_t pages);

// The system calls take each argument as int64_t, guest pointers included. Tests therefore pass
// guest addresses, not host ones, and move the data with user_read and user_write.
int64_t sys_pipe2(int64_t addr, int64_t flags);
int64_t sys_read(int64_t fd, int64_t buf, int64_t count);
int64_t sys_write(int64_t fd, int64_t buf, int64_t count);
int64_t sys_openat(int64_t dirfd, int64_t path, int64_t flags, int64_t mode);
int64_t sys_lseek64(int64_t fd, int64_t off, int64_t whence);

namespace {
namespace fsys = std::filesystem;
using namespace guest;

// Runs each test as the init task, with the host folder `tmp` visible to the guest as /tmp: what
// write_host puts at "etc/passwd" is opened as "/tmp/etc/passwd". Setup can go through either
// side, so a test can prepare a state on the host and check what the guest calls make of it.
class FsTest : public ::testing::Test {
protected:
    // `current` can only be set once the kernel is booted, and `tmp` is read after the fresh
    // folder is made. Tests that replace current->fs or current->files put the saved pointer back
    // before they end.
    void SetUp() override {
        kt::boot();
        kt::fresh_tmp();
        current = kt::init_task();
        tmp = kt::host_tmp();
    }
    // Makes missing parent folders first, and replaces the text of a file that exists. The stream
    // is a temporary, so it is flushed and closed by the end of the statement and a guest open on
    // the next line sees the whole text.
    void write_host(const std::string& rel, const std::string& text) {
        fsys::create_directories(fsys::path(tmp + "/" + rel).parent_path());
        std::ofstream(tmp + "/" + rel) << text;
    }
    // Turns a failure into the text "error <number>", so one string comparison covers both
    // outcomes. The root normalises to the empty string, not to "/".
    std::string norm(const char* path, int flags = N_SYMLINK_FOLLOW, struct fd* at = AT_PWD) {
        char out[MAX_PATH];
        int err = path_normalize(at, path, out, flags);
        if (err < 0) return "error " + std::to_string(err);
        return out;
    }
    // Opens a guest path and returns the descriptor number, or the error.
    int open_fd(const char* path, int flags, int mode = 0644) {
        // A failed open comes back as an error encoded in the pointer, so it must be tested with
        // IS_ERR before use. On success the reference passes to the descriptor table, and the
        // caller closes the number with f_close.
        struct fd* f = generic_open(path, flags, mode);
        if (IS_ERR(f)) return (int)PTR_ERR(f);
        return f_install(f, flags);
    }
    std::string tmp;
};

TEST_F(FsTest, NormalisationTable) {
    fsys::create_directories(tmp + "/home/u");
    fsys::create_directories(tmp + "/usr/bin");
    fsys::create_symlink("usr/bin", tmp + "/bin");
    write_host("usr/bin/sh", "x");
    write_host("etc/passwd", "root");
    // Builds the chain l0 -> l1 -> ... -> l5 -> l6, where l6 is a plain file. Starting at l1
    // crosses five links and is allowed; starting at l0 crosses six and gives -ELOOP.
    for (int i = 0; i < 6; i++) fsys::create_symlink("l" + std::to_string(i + 1), tmp + "/l" + std::to_string(i));
    write_host("l6", "end");
    // In the first row four ".." leave /tmp/home/u: two reach /tmp, the third reaches the root and
    // the fourth stays there, so "etc" lands in /etc. N_SYMLINK_NOFOLLOW spares only the last
    // component: "/tmp/bin" stays a link, but in "/tmp/bin/./sh" the link is in the middle and is
    // followed.
    struct {
        const char* path;
        int flags;
        std::string want;
    } cases[] = {
        {"/tmp/home/u/../../../../etc", N_SYMLINK_FOLLOW, "/etc"},
        {"/tmp//home/./u/", N_SYMLINK_FOLLOW, "/tmp/home/u"},
        {"/tmp/bin/sh", N_SYMLINK_FOLLOW, "/tmp/usr/bin/sh"},
        {"/tmp/bin", N_SYMLINK_NOFOLLOW, "/tmp/bin"},
        {"/tmp/bin/./sh", N_SYMLINK_NOFOLLOW, "/tmp/usr/bin/sh"},
        {"/tmp/l1", N_SYMLINK_FOLLOW, "/tmp/l6"},  // five links
        {"/tmp/l0", N_SYMLINK_FOLLOW, "error " + std::to_string(-ELOOP)},  // six
        {"/tmp/etc/passwd/x", N_SYMLINK_FOLLOW, "error " + std::to_string(-ENOTDIR)},
        {"", N_SYMLINK_FOLLOW, "error " + std::to_string(-ENOENT)},
        {"/", N_SYMLINK_FOLLOW, ""},
    };
    for (auto& c : cases) EXPECT_EQ(norm(c.path, c.flags), c.want) << c.path;
}

TEST_F(FsTest, RelativePathsStartAtTheWorkingDirectory) {
    fsys::create_directories(tmp + "/w/sub");
    struct fd* dir = generic_open("/tmp/w", 0, 0);
    ASSERT_FALSE(IS_ERR(dir));
    struct fs_info* saved = current->fs;
    // The directory change is made on a private copy, so the init task's own working directory is
    // untouched when the saved pointer returns.
    current->fs = fs_info_copy(saved);
    // fs_chdir takes over the reference to `dir`, which is why nothing closes it here.
    fs_chdir(current->fs, dir);
    EXPECT_EQ(norm("sub/../sub"), "/tmp/w/sub");
    // From /tmp/w the first ".." gives /tmp, the second the root, and the third cannot climb
    // further.
    EXPECT_EQ(norm("../../.."), "");
    fs_info_release(current->fs);
    current->fs = saved;
}

// A task rooted below "/" resolves absolute names under its root, and never
// receives a result cached for a task with another root.
TEST_F(FsTest, RootedTasksAndTheCacheKey) {
    fsys::create_directories(tmp + "/jail/lib");
    fsys::create_directories(tmp + "/lib");
    fsys::create_symlink("/lib", tmp + "/jail/ln");
    EXPECT_EQ(norm("/tmp/lib"), "/tmp/lib");  // cached for the real root
    struct fd* jail = generic_open("/tmp/jail", 0, 0);
    ASSERT_FALSE(IS_ERR(jail));
    struct fs_info* saved = current->fs;
    struct fs_info* jailed = fs_info_copy(saved);
    // The copy holds its own reference to the old root, which is dropped before the pointer is
    // overwritten. The reference from generic_open then becomes the root's, and the working
    // directory needs a second one, hence fd_retain below.
    fd_close(jailed->root);
    jailed->root = jail;
    fs_chdir(jailed, fd_retain(jail));
    current->fs = jailed;
    // The same string as the lookup above must now give another answer, so the root has to be part
    // of what the cache compares. Results are still spelled from the real root, and /tmp/jail/tmp
    // was not created: a name need not exist to be normalised.
    EXPECT_EQ(norm("/tmp/lib"), "/tmp/jail/tmp/lib");
    // Inside the jail ".." stops at the jail's root, and the absolute link target "/lib" starts
    // from it too, giving /tmp/jail/lib and not the /lib of the real root.
    EXPECT_EQ(norm("/../x"), "/tmp/jail/x");
    EXPECT_EQ(norm("/ln"), "/tmp/jail/lib");
    current->fs = saved;
    EXPECT_EQ(norm("/tmp/lib"), "/tmp/lib");
    fs_info_release(jailed);
}

TEST_F(FsTest, MountLookupIsLongestPrefix) {
    fsys::create_directories(tmp + "/a/b");
    fsys::create_directories(tmp + "/a/bc");
    // mounts_lock is held around do_mount and do_umount, and released before any call that
    // resolves a path.
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&tmpfs, "t1", "/tmp/a", "", 0), 0);
    unlock(&mounts_lock);
    // The tmpfs hides the host folder: make b inside it before mounting there.
    ASSERT_EQ(generic_mkdirat(AT_PWD, "/tmp/a/b", 0755), 0);
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&tmpfs, "t2", "/tmp/a/b", "", 0), 0);
    unlock(&mounts_lock);
    // The prefix is compared by whole components: "/tmp/a/bc" begins with the text "/tmp/a/b" but
    // belongs to /tmp/a, and "/tmp/ab" belongs to /tmp. The root mount's point is the empty
    // string.
    struct {
        const char* path;
        const char* point;
    } cases[] = {{"/tmp/a", "/tmp/a"}, {"/tmp/a/bc", "/tmp/a"}, {"/tmp/a/b/c", "/tmp/a/b"}, {"/tmp/ab", "/tmp"},
                 {"/", ""}};
    for (auto& c : cases) {
        // mount_find returns a reference, and each one must be released or the unmounts below
        // could find the mount busy.
        struct mount* m = mount_find(c.path);
        EXPECT_STREQ(m->point, c.point) << c.path;
        mount_release(m);
    }
    // An open descriptor on the mount's own root is enough to keep it busy. After it closes the
    // unmount succeeds, and a repeat gives -EINVAL because the path must be a mount point itself,
    // not merely lie inside /tmp/a.
    int n = open_fd("/tmp/a/b", 0);
    ASSERT_GE(n, 0);
    lock(&mounts_lock);
    EXPECT_EQ(do_umount("/tmp/a/b"), -EBUSY);
    unlock(&mounts_lock);
    f_close(n);
    lock(&mounts_lock);
    EXPECT_EQ(do_umount("/tmp/a/b"), 0);
    EXPECT_EQ(do_umount("/tmp/a/b"), -EINVAL);
    EXPECT_EQ(do_umount("/tmp/a"), 0);
    unlock(&mounts_lock);
}

// A file system that names its folders with a stray ending ("/" or "/."
// after every name, so its root comes out as "/"): paths through it still
// resolve as they would through a well-behaved one.
const char* odd_ending = "";
// Appends only after tmpfs has succeeded, since on failure `buf` may hold no string to extend.
int odd_getpath(struct fd* f, char* buf) {
    int err = tmpfs.getpath(f, buf);
    if (err == 0) strcat(buf, odd_ending);
    return err;
}

TEST_F(FsTest, StrayEndingsFromAFileSystemStillResolve) {
    // A copy of the tmpfs operations with only getpath exchanged. It is static because the mount
    // is given its address, and the real tmpfs table stays as it was.
    static struct fs_ops odd = tmpfs;
    odd.getpath = odd_getpath;
    fsys::create_directories(tmp + "/odd");
    for (const char* ending : {"/", "/.", "//./"}) {
        odd_ending = ending;
        lock(&mounts_lock);
        ASSERT_EQ(do_mount(&odd, "odd", "/tmp/odd", "", 0), 0);
        unlock(&mounts_lock);
        // The mkdir succeeds in every round because each round mounts a new, empty tmpfs; a "d"
        // left from the round before would give -EEXIST.
        ASSERT_EQ(generic_mkdirat(AT_PWD, "/tmp/odd/d", 0755), 0) << ending;
        struct fd* root = generic_open("/tmp/odd", O_DIRECTORY_, 0);
        struct fd* d = generic_open("/tmp/odd/d", O_DIRECTORY_, 0);
        ASSERT_FALSE(IS_ERR(root));
        ASSERT_FALSE(IS_ERR(d));
        char path[MAX_PATH];
        // With the ending "/." the file system reports the root as "/." and the folder as "/d/.".
        // The layer above must cut these back before it joins them to the mount point, or the
        // names would carry the ending into later lookups.
        ASSERT_EQ(generic_getpath(root, path), 0);
        EXPECT_STREQ(path, "/tmp/odd") << ending;
        ASSERT_EQ(generic_getpath(d, path), 0);
        EXPECT_STREQ(path, "/tmp/odd/d") << ending;
        struct fd* f = generic_openat(d, "f", O_CREAT_ | O_WRONLY_, 0644);
        ASSERT_FALSE(IS_ERR(f)) << ending;
        fd_close(f);
        statbuf st{};
        EXPECT_EQ(generic_statat(root, "d/f", &st, true), 0) << ending;
        EXPECT_EQ(generic_statat(d, "../d/./f", &st, true), 0) << ending;
        EXPECT_EQ(generic_statat(root, "missing", &st, true), -ENOENT) << ending;
        // The working directory gets its own reference, as `d` is still closed separately below.
        fs_chdir(current->fs, fd_retain(d));
        EXPECT_EQ(norm("f"), "/tmp/odd/d/f") << ending;
        // A trailing slash asks for a folder, so it must still fail on the regular file "f", even
        // where the file system's own names end in a slash.
        EXPECT_EQ(norm("./f/"), "error " + std::to_string(-ENOTDIR)) << ending;
        // The working directory has to leave the mount before the unmount, as its reference would
        // otherwise keep the mount busy.
        fs_chdir(current->fs, generic_open("/", O_DIRECTORY_, 0));
        fd_close(d);
        fd_close(root);
        lock(&mounts_lock);
        EXPECT_EQ(do_umount("/tmp/odd"), 0) << ending;
        unlock(&mounts_lock);
    }
    odd_ending = "";
}

// A lookup given an untidy path answers for its tidy form.
TEST_F(FsTest, MountLookupTidiesItsPath) {
    for (const char* path : {"/tmp//x", "/tmp/./x", "//tmp/", "tmp/x", "/tmp/."}) {
        struct mount* m = mount_find(path);
        ASSERT_NE(m, nullptr) << path;
        EXPECT_STREQ(m->point, "/tmp") << path;
        mount_release(m);
        // The trimming works in place, so it gets a copy of the literal. It leaves the part below
        // the mount point: "/tmp//x" becomes "/x", and "//tmp/" becomes the empty string.
        char trimmed[MAX_PATH];
        strcpy(trimmed, path);
        // Only mount_find is tried with a path that lacks its leading slash.
        if (path[0] != '/') continue;
        m = find_mount_and_trim_path(trimmed);
        EXPECT_STREQ(m->point, "/tmp") << path;
        EXPECT_TRUE(strcmp(trimmed, "/x") == 0 || trimmed[0] == '\0') << path << " -> " << trimmed;
        mount_release(m);
    }
}

// A flag matches when an option begins with it: "r" is found in "rw", while "rw,exec" has no
// option beginning with "noexec".
TEST_F(FsTest, MountParamFlag) {
    EXPECT_TRUE(mount_param_flag("ro,noexec", "noexec"));
    EXPECT_FALSE(mount_param_flag("", "ro"));
    EXPECT_TRUE(mount_param_flag("rw", "r"));
    EXPECT_FALSE(mount_param_flag("rw,exec", "noexec"));
}

TEST_F(FsTest, DescriptorTableGrowthDupAndCloexec) {
    struct fdtable* saved = current->files;
    // The table starts with three slots and grows to just what is needed: five opens give size 5,
    // and a duplicate at number 100 gives size 101. New descriptors take the lowest free number.
    current->files = fdtable_new(3);
    write_host("f", "data");
    for (int i = 0; i < 5; i++) EXPECT_EQ(open_fd("/tmp/f", 0), i);
    EXPECT_EQ(current->files->size, 5u);
    EXPECT_EQ(sys_dup3(1, 100, O_CLOEXEC_), 100);
    EXPECT_EQ(current->files->size, 101u);
    EXPECT_EQ(sys_fcntl(100, 1, 0), 1);
    EXPECT_EQ(sys_close(100), 0);
    EXPECT_EQ(sys_close(100), -EBADF);
    EXPECT_EQ(sys_fcntl(0, 0, 10), 10);  // F_DUPFD from 10
    EXPECT_EQ(sys_fcntl(0, 1030, 3), 5);  // F_DUPFD_CLOEXEC: lowest free from 3
    EXPECT_EQ(sys_fcntl(5, 1, 0), 1);
    EXPECT_EQ(sys_dup3(0, -1, 0), -EBADF);
    EXPECT_EQ(sys_close_range(3, ~0u, 4), 0);  // only marks
    EXPECT_NE(fdtable_get(current->files, 4), nullptr);
    // By now 3, 4, 5 and 10 carry the close-on-exec mark, so this closes them and leaves 0 to 2
    // open. The upper bound ~0u lies far past the table's end and is accepted in both close_range
    // calls.
    fdtable_do_cloexec(current->files);
    EXPECT_EQ(fdtable_get(current->files, 4), nullptr);
    EXPECT_NE(fdtable_get(current->files, 2), nullptr);
    EXPECT_EQ(sys_close_range(0, ~0u, 0), 0);
    EXPECT_EQ(fdtable_get(current->files, 0), nullptr);
    fdtable_release(current->files);
    current->files = saved;
}

// A descriptor in use stays valid when another thread sharing the table
// closes its slot.
TEST_F(FsTest, LookedUpDescriptorOutlivesClose) {
    write_host("g", "0123456789");
    int n = open_fd("/tmp/g", 0);
    ASSERT_GE(n, 0);
    // f_get takes a reference of its own. f_close then empties the slot and drops the table's
    // reference only, so the read still works until fd_close gives up the last one.
    struct fd* f = f_get(n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f_close(n), 0);
    char buf[4];
    EXPECT_EQ(f->ops->pread(f, buf, 4, 2), 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    fd_close(f);
}

TEST_F(FsTest, NofileLimitRefusesAndCloses) {
    struct fdtable* saved = current->files;
    current->files = fdtable_new(3);
    auto old = current->group->limits[7];
    // With a limit of 3 the numbers 0 to 2 are usable, and the fourth open is refused because its
    // number would be 3. The limit belongs to the task's group, so it is saved and put back.
    current->group->limits[7].cur = 3;
    write_host("h", "x");
    for (int i = 0; i < 3; i++) EXPECT_EQ(open_fd("/tmp/h", 0), i);
    EXPECT_EQ(open_fd("/tmp/h", 0), -EMFILE);
    current->group->limits[7] = old;
    fdtable_release(current->files);
    current->files = saved;
}

TEST_F(FsTest, OpenChecksBeforeTruncating) {
    write_host("ro", "keep me");
    chmod((tmp + "/ro").c_str(), 0444);
    uint32_t euid = current->euid;
    // Mode 0444 grants write to nobody, and the effective user 1000 keeps root's exemption from
    // applying. The id is changed only around the open. If truncation came before the permission
    // check, the open would still fail but the file would be empty.
    current->euid = 1000;
    struct fd* f = generic_open("/tmp/ro", O_WRONLY_ | O_TRUNC_, 0);
    current->euid = euid;
    EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -EACCES);
    std::ifstream in(tmp + "/ro");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(s, "keep me");
}

TEST_F(FsTest, OpenRefusals) {
    fsys::create_directories(tmp + "/d");
    write_host("file", "x");
    // Each row must fail with its own error. The flag value 3 sets both access-mode bits, which
    // names none of the three access modes.
    struct {
        const char* path;
        int flags;
        long want;
    } cases[] = {
        {"/tmp/d", O_WRONLY_, -EISDIR},
        {"/tmp/file", O_DIRECTORY_, -ENOTDIR},
        {"/tmp/file", 3, -EINVAL},
        {"/tmp/missing", 0, -ENOENT},
        {"/tmp/file", O_CREAT_ | O_EXCL_ | O_WRONLY_, -EEXIST},
    };
    for (auto& c : cases) {
        struct fd* f = generic_open(c.path, c.flags, 0644);
        EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, c.want) << c.path;
        if (!IS_ERR(f)) fd_close(f);
    }
}

TEST_F(FsTest, TwoOpensShareOneInode) {
    write_host("shared", "x");
    struct fd* a = generic_open("/tmp/shared", 0, 0);
    struct fd* b = generic_open("/tmp/shared", 0, 0);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    // Both descriptors must point at one inode object, not at two equal ones, since state such as
    // record locks has to be shared between opens. The count follows the open descriptors: 2, then
    // 1 after the first close.
    EXPECT_EQ(a->inode, b->inode);
    EXPECT_EQ(a->inode->refcount, 2u);
    fd_close(a);
    EXPECT_EQ(b->inode->refcount, 1u);
    fd_close(b);
}

TEST_F(FsTest, TmpfsFilesAndListing) {
    fsys::create_directories(tmp + "/t");
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&tmpfs, "tmpfs", "/tmp/t", "", 0), 0);
    unlock(&mounts_lock);
    struct fd* f = generic_open("/tmp/t/file", O_CREAT_ | O_RDWR_, 0644);
    ASSERT_FALSE(IS_ERR(f));
    // Writing 10 bytes at offset 100 of an empty file leaves a gap that reads as zeros and a size
    // of 110. One byte before the end is then 109, while 200 before it would be -90 and is
    // refused.
    f->offset = 100;
    EXPECT_EQ(f->ops->write(f, "0123456789", 10), 10);
    statbuf st{};
    f->mount->fs->fstat(f, &st);
    EXPECT_EQ(st.size, 110u);
    EXPECT_EQ(f->ops->lseek(f, -1, 2), 109);
    EXPECT_EQ(f->ops->lseek(f, -200, 2), -EINVAL);
    // The successful seek left the offset at 109, so it is reset to read the file from its start.
    // The read asks for 120 bytes and gets the 110 that exist.
    f->offset = 0;
    char buf[120];
    EXPECT_EQ(f->ops->read(f, buf, sizeof(buf)), 110);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[109], '9');
    char path[MAX_PATH];
    EXPECT_EQ(generic_getpath(f, path), 0);
    EXPECT_STREQ(path, "/tmp/t/file");
    fd_close(f);
    EXPECT_EQ(generic_mkdirat(AT_PWD, "/tmp/t/dir", 0755), 0);
    EXPECT_EQ(generic_mkdirat(AT_PWD, "/tmp/t/dir", 0755), -EEXIST);
    EXPECT_EQ(generic_mkdirat(AT_PWD, "/tmp/t/dir/x", 0755), 0);
    struct fd* again = generic_open("/tmp/t/file", O_TRUNC_ | O_WRONLY_, 0);
    ASSERT_FALSE(IS_ERR(again));
    again->mount->fs->fstat(again, &st);
    EXPECT_EQ(st.size, 0u);  // emptied by O_TRUNC, as on Linux
    fd_close(again);
    EXPECT_EQ(IS_ERR(generic_open("/tmp/t/nope", 0, 0)), true);

    struct fd* d = generic_open("/tmp/t", 0, 0);
    ASSERT_FALSE(IS_ERR(d));
    dir_entry e;
    std::string names;
    std::vector<int64_t> offs;
    // The place is taken after each entry, so it names where the next read would go on. The nested
    // folder dir/x must not show up in this listing.
    while (d->ops->readdir(d, &e) == 1) {
        names += std::string(e.name) + ",";
        offs.push_back(d->ops->telldir(d));
    }
    EXPECT_EQ(names, ".,..,file,dir,");
    // Each place is the next entry's (".." at 1, the names from 2); the
    // end's is past any entry's (as Linux's tmpfs tells it), and a seek back
    // to it after a rewind lists nothing more.
    EXPECT_EQ(offs, (std::vector<int64_t>{1, 2, 3, 0x7fffffff}));
    d->ops->seekdir(d, 0);
    d->ops->seekdir(d, offs.back());
    EXPECT_EQ(d->ops->readdir(d, &e), 0);
    fd_close(d);
    // A removed name is gone from the folder and from look-ups.
    EXPECT_EQ(generic_unlinkat(AT_PWD, "/tmp/t/file"), 0);
    EXPECT_EQ(PTR_ERR(generic_open("/tmp/t/file", O_RDONLY_, 0)), -ENOENT);
    d = generic_open("/tmp/t", 0, 0);
    ASSERT_FALSE(IS_ERR(d));
    names.clear();
    while (d->ops->readdir(d, &e) == 1) names += std::string(e.name) + ",";
    EXPECT_EQ(names, ".,..,dir,");
    fd_close(d);
    lock(&mounts_lock);
    // The unmount works although "dir" still holds "x": open references keep a mount busy,
    // contents do not.
    EXPECT_EQ(do_umount("/tmp/t"), 0);  // the process goes on
    unlock(&mounts_lock);
}

// A tmpfs FIFO's pipe is the host's, held by its node: it stays through
// an unlink while descriptors of it are open, and once they close, no
// host descriptor of it is left; nor of a node left when the mount goes.
TEST_F(FsTest, TmpfsFifoLeavesNothingOnTheHostOnceGone) {
    fsys::create_directories(tmp + "/tf");
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&tmpfs, "tmpfs", "/tmp/tf", "", 0), 0);
    unlock(&mounts_lock);
    // Counts this process's host descriptors. The one used to list the folder is counted too, but
    // equally in each call, so comparing two counts stays valid.
    auto host_fds = [] {
        size_t n = 0;
        for (auto it = fsys::directory_iterator("/proc/self/fd"); it != fsys::directory_iterator(); ++it) n++;
        return n;
    };
    const size_t before = host_fds();
    ASSERT_EQ(generic_mknodat(AT_PWD, "/tmp/tf/fifo", S_IFIFO_ | 0600, 0), 0);
    // The reader opens first: a non-blocking open for writing fails on a FIFO that has no reader.
    struct fd* r = generic_open("/tmp/tf/fifo", O_RDONLY_ | O_NONBLOCK_, 0);
    ASSERT_FALSE(IS_ERR(r));
    struct fd* w = generic_open("/tmp/tf/fifo", O_WRONLY_ | O_NONBLOCK_, 0);
    ASSERT_FALSE(IS_ERR(w));
    EXPECT_EQ(generic_unlinkat(AT_PWD, "/tmp/tf/fifo"), 0);
    EXPECT_EQ(w->ops->write(w, "ab", 2), 2);
    char b[4];
    EXPECT_EQ(r->ops->read(r, b, sizeof b), 2);
    fd_close(w);
    // The read must return 0, end of file, and not -EAGAIN. Whatever the node itself keeps of the
    // pipe must therefore not count as a writer.
    EXPECT_EQ(r->ops->read(r, b, sizeof b), 0);  // no writer left
    fd_close(r);
    EXPECT_EQ(host_fds(), before);
    ASSERT_EQ(generic_mknodat(AT_PWD, "/tmp/tf/kept", S_IFIFO_ | 0600, 0), 0);
    // The host's pipe is made with the node, before anyone opens it, so unmounting has to release
    // it even though no descriptor was opened.
    EXPECT_GT(host_fds(), before);
    lock(&mounts_lock);
    EXPECT_EQ(do_umount("/tmp/tf"), 0);
    unlock(&mounts_lock);
    EXPECT_EQ(host_fds(), before);
}

TEST_F(FsTest, GetdentsRecordLengths) {
    fsys::create_directories(tmp + "/g");
    write_host("g/a", "");
    int n = open_fd("/tmp/g", 0);
    ASSERT_GE(n, 0);
    uint64_t buf = kt::guest_alloc(4096);
    // The smallest record takes 24 bytes, so a buffer of 20 can hold none. The next call must
    // still start with the first entry.
    EXPECT_EQ(sys_getdents64(n, (int64_t)buf, 20), -EINVAL);  // nothing fits, and nothing is lost
    int64_t got = sys_getdents64(n, (int64_t)buf, 4096);
    ASSERT_GT(got, 0);
    std::vector<char> data((size_t)got);
    ASSERT_EQ(user_read(buf, data.data(), data.size()), 0);
    std::vector<std::pair<std::string, int>> recs;
    // Each record gives its own length, and the name follows the head directly. The step must use
    // that length, as the padding after the name varies.
    for (int64_t off = 0; off < got;) {
        guest::dirent64_head h;
        memcpy(&h, data.data() + off, sizeof(h));
        recs.push_back({data.data() + off + sizeof(h), h.reclen});
        off += h.reclen;
    }
    // The host folder's order is not fixed, so the records are sorted before they are compared.
    // For "a" the length is 19 + 1 + 1 = 21, padded to 24; for ".." it is 22, padded to 24.
    std::sort(recs.begin(), recs.end());
    // Linux pads each record to a multiple of 8 bytes: 19 bytes of head,
    // the name and its NUL.
    ASSERT_EQ(recs.size(), 3u);  // ".", "..", "a"
    EXPECT_EQ(recs[0], (std::pair<std::string, int>{".", 24}));
    EXPECT_EQ(recs[1], (std::pair<std::string, int>{"..", 24}));
    EXPECT_EQ(recs[2], (std::pair<std::string, int>{"a", 24}));
    EXPECT_EQ(sys_getdents64(n, (int64_t)buf, 4096), 0);
    f_close(n);
}

TEST_F(FsTest, StatxReportsDeviceNumbers) {
    statbuf sb{};
    sb.rdev = dev_make(136, 3);
    sb.mode = S_IFCHR_ | 0620;
    guest::statx x = statx_convert(sb);
    EXPECT_EQ(x.rdev_major, 136u);
    EXPECT_EQ(x.rdev_minor, 3u);
    EXPECT_EQ(x.mask, 0x7ffu);
    // The minor number is split around the major: its low byte 0x34 stays at the bottom, major 1
    // gives 0x100, and the rest, 0x12, moves up to 0x1200000. Together they make 0x1200134.
    EXPECT_EQ(dev_make(1, 0x1234), 0x1200134u);
}

TEST_F(FsTest, HostfsDevNamesAreCharacterDevices) {
    statbuf st{};
    ASSERT_EQ(generic_statat(AT_PWD, "/dev/null", &st, true), 0);
    EXPECT_EQ(st.mode, S_IFCHR_ | 0666);
    EXPECT_EQ(st.rdev, dev_make(1, 3));
    int n = open_fd("/dev/zero", O_RDWR_);
    ASSERT_GE(n, 0);
    struct fd* f = f_get(n);
    char buf[10];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(f->ops->read(f, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
    EXPECT_EQ(f->ops->poll(f), POLLIN_ | POLLOUT_);
    // Two references end here: the one f_get took, and then the table's.
    fd_close(f);
    f_close(n);
    n = open_fd("/dev/full", O_RDWR_);
    f = f_get(n);
    EXPECT_EQ(f->ops->write(f, "x", 1), -ENOSPC);
    fd_close(f);
    f_close(n);
    n = open_fd("/dev/null", O_RDWR_);
    f = f_get(n);
    EXPECT_EQ(f->ops->read(f, buf, 10), 0);
    EXPECT_EQ(f->ops->write(f, "abc", 3), 3);
    fd_close(f);
    f_close(n);
}

TEST_F(FsTest, RecordLocksBetweenTables) {
    write_host("lk", std::string(100, 'x'));
    struct fdtable* a_table = current->files;
    int a = open_fd("/tmp/lk", O_RDWR_);
    ASSERT_GE(a, 0);
    struct fd* fa = f_get(a);
    // Two descriptor tables stand in for two processes, as record locks belong to a table. The
    // owner is read from current->files and not from the descriptor, so the matching table must be
    // current before each lock call.
    struct fdtable* b_table = fdtable_new(3);
    current->files = b_table;
    int b = open_fd("/tmp/lk", O_RDWR_);
    struct fd* fb = f_get(b);
    current->files = a_table;

    // In this test type 0 is a read lock, 1 a write lock and 2 an unlock. Whence 0 counts from the
    // start and 2 from the end of the file, and a length of 0 reaches to the end.
    auto lk = [](int type, int whence, int64_t start, int64_t len) {
        guest::flock fl{};
        fl.type = (int16_t)type;
        fl.whence = (int16_t)whence;
        fl.start = start;
        fl.len = len;
        return fl;
    };
    guest::flock fl = lk(1, 0, 0, 100);
    EXPECT_EQ(fcntl_setlk(fa, &fl), 0);
    current->files = b_table;
    fl = lk(0, 0, 50, 10);
    EXPECT_EQ(fcntl_getlk(fb, &fl), 0);
    EXPECT_EQ(fl.type, 1);
    EXPECT_EQ(fl.start, 0);
    EXPECT_EQ(fl.len, 100);
    // The query overwrote the request with the lock that stands in its way, so the request is
    // built again before it is used to set a lock.
    fl = lk(0, 0, 50, 10);
    EXPECT_EQ(fcntl_setlk(fb, &fl), -EAGAIN);
    current->files = a_table;
    // Unlock a hole: two pieces remain.
    fl = lk(2, 0, 20, 10);
    EXPECT_EQ(fcntl_setlk(fa, &fl), 0);
    current->files = b_table;
    // A's lock on 0-99 has lost 20-29 and is now 0-19 and 30-99, so B can take byte 25. The query
    // for 90-99 then reports the piece in the way, which starts at 30 and is 70 long.
    fl = lk(1, 0, 25, 1);
    EXPECT_EQ(fcntl_setlk(fb, &fl), 0);
    fl = lk(1, 2, -10, 10);  // bytes 90-99, still A's
    EXPECT_EQ(fcntl_getlk(fb, &fl), 0);
    EXPECT_EQ(fl.start, 30);
    EXPECT_EQ(fl.len, 70);
    current->files = a_table;
    // Closing any descriptor of the file in A's table drops A's locks.
    int a2 = open_fd("/tmp/lk", O_RDONLY_);
    // `a` and `fa` are still open on the file, yet closing the unrelated read-only descriptor is
    // enough. B can then lock the whole file, its own lock on byte 25 being no conflict.
    f_close(a2);
    current->files = b_table;
    fl = lk(1, 0, 0, 0);
    EXPECT_EQ(fcntl_setlk(fb, &fl), 0);
    current->files = a_table;
    fl = lk(1, 0, 5, 1);
    EXPECT_EQ(fcntl_getlk(fa, &fl), 0);
    EXPECT_EQ(fl.len, 0);  // to the end
    fd_close(fa);
    fd_close(fb);
    f_close(a);
    fdtable_release(b_table);
}

TEST_F(FsTest, ReadLockOnWriteOnlyDescriptorIsRefused) {
    write_host("wo", "x");
    int n = open_fd("/tmp/wo", O_WRONLY_);
    struct fd* f = f_get(n);
    guest::flock fl{};
    fl.type = 0;
    EXPECT_EQ(fcntl_setlk(f, &fl), -EBADF);
    // An unlock needs no particular access, so the same descriptor may do it.
    fl.type = 2;
    EXPECT_EQ(fcntl_setlk(f, &fl), 0);
    fd_close(f);
    f_close(n);
}

TEST_F(FsTest, PipesAreFifosAndHonourNonblock) {
    uint64_t mem = kt::guest_alloc(4096);
    // The two numbers are written to guest memory as 32-bit integers, read end first. The data
    // buffers sit further on in the same page, at 64 and 128, clear of them.
    ASSERT_EQ(sys_pipe2((int64_t)mem, O_NONBLOCK_ | O_CLOEXEC_), 0);
    int32_t fds[2];
    ASSERT_EQ(user_read(mem, fds, 8), 0);
    // The pipe is empty but has a writer, so a blocking read would hang the test here.
    EXPECT_EQ(sys_read(fds[0], (int64_t)mem + 64, 10), -EAGAIN);
    ASSERT_EQ(user_write(mem + 128, "hey", 3), 0);
    EXPECT_EQ(sys_write(fds[1], (int64_t)mem + 128, 3), 3);
    EXPECT_EQ(sys_read(fds[0], (int64_t)mem + 64, 10), 3);
    EXPECT_EQ(sys_lseek64(fds[0], 0, 0), -ESPIPE);
    struct fd* f = f_get(fds[0]);
    statbuf st{};
    f->mount->fs->fstat(f, &st);
    EXPECT_EQ(st.mode, S_IFIFO_ | 0660);
    EXPECT_EQ(st.uid, current->uid);
    fd_close(f);
    EXPECT_EQ(sys_pipe2((int64_t)mem, O_DIRECT_), -EINVAL);
    f_close(fds[0]);
    f_close(fds[1]);
}

TEST_F(FsTest, AdhocPaths) {
    struct fd* f = adhoc_fd_create(nullptr);
    char buf[MAX_PATH];
    EXPECT_EQ(generic_getpath(f, buf), 0);
    EXPECT_STREQ(buf, "anon_inode:[unknown]");
    // Without operations a descriptor is named by its inode number: while none is set it gets the
    // anonymous name, and with 7 set the number appears in it.
    f->stat.inode = 7;
    EXPECT_EQ(generic_getpath(f, buf), 0);
    EXPECT_STREQ(buf, "unknown:[7]");
    fd_close(f);
}

TEST_F(FsTest, DynamicDeviceRegistry) {
    // Static, because the registry is given its address and the entry is not removed at the end of
    // the test.
    static const struct dev_ops dev = {nullptr, {}};
    // The refusals change one thing at a time from the accepted character device 240, 5: a minor
    // past 255, another major, then a block device. None of them may leave an entry behind, or the
    // valid registration would give -EEXIST.
    EXPECT_EQ(dyn_dev_register(&dev, DEV_CHAR, 240, 256), -EINVAL);
    EXPECT_EQ(dyn_dev_register(&dev, DEV_CHAR, 241, 5), -EINVAL);
    EXPECT_EQ(dyn_dev_register(&dev, DEV_BLOCK, 240, 5), -EINVAL);
    EXPECT_EQ(dyn_dev_register(&dev, DEV_CHAR, 240, 5), 0);
    EXPECT_EQ(dyn_dev_register(&dev, DEV_CHAR, 240, 5), -EEXIST);
    struct fd* f = fd_create(nullptr);
    EXPECT_EQ(dyn_open_char(240, 6, f), -ENXIO);
    EXPECT_EQ(dyn_open_char(240, 5, f), 0);
    fd_close(f);
}

}  // namespace

namespace {

// Host links inside a host folder mount, as a guest could plant or swap in
// after its path was resolved: no operation reaches outside the folder.
TEST_F(FsTest, HostfsLookupsStayBeneathTheFolder) {
    // The folder lies beside the mounted one, within reach of a single "..", and the process id
    // keeps runs side by side from sharing it.
    std::string outside = fsys::path(tmp).parent_path().string() + "/hostfs-outside-" + std::to_string(getpid());
    fsys::create_directories(outside);
    std::ofstream(outside + "/secret") << "host";
    fsys::permissions(outside + "/secret", fsys::perms(0600));
    fsys::create_directory_symlink(outside, tmp + "/abs");
    fsys::create_directory_symlink("../" + fsys::path(outside).filename().string(), tmp + "/rel");
    fsys::create_symlink(outside + "/secret", tmp + "/file");
    // The operations are called on the mount directly, so path normalisation does not resolve the
    // links first and the file system has to refuse them itself. The paths are relative to the
    // mount point.
    struct mount* m = mount_find("/tmp/x");
    ASSERT_STREQ(m->point, "/tmp");
    statbuf st{};
    for (const char* dir : {"/abs", "/rel"}) {
        std::string p = std::string(dir) + "/secret";
        EXPECT_LT(m->fs->stat(m, p.c_str(), &st), 0) << p;
        struct fd* f = m->fs->open(m, p.c_str(), O_RDONLY_, 0);
        EXPECT_TRUE(IS_ERR(f)) << p;
        if (!IS_ERR(f)) fd_close(f);
        EXPECT_LT(m->fs->mkdir(m, (std::string(dir) + "/made").c_str(), 0755), 0) << dir;
        EXPECT_LT(m->fs->unlink(m, p.c_str()), 0) << p;
        EXPECT_LT(m->fs->rename(m, p.c_str(), "/taken", 0), 0) << p;
    }
    // Here the link is the last component, not a folder on the way. Following it would change the
    // outer file's mode or empty it.
    EXPECT_LT(m->fs->setattr(m, "/file", ATTR_MODE, 0666), 0);
    EXPECT_LT(m->fs->setattr(m, "/file", ATTR_SIZE, 0), 0);
    struct fd* f = m->fs->open(m, "/file", O_RDONLY_, 0);
    EXPECT_TRUE(IS_ERR(f));
    if (!IS_ERR(f)) fd_close(f);
    // Inside the folder, links that stay inside still work.
    write_host("in/target", "inner");
    fsys::create_directory_symlink("in", tmp + "/inlink");
    EXPECT_EQ(m->fs->stat(m, "/inlink/target", &st), 0);
    mount_release(m);
    // An error code alone does not prove that nothing happened, so the host side is examined too:
    // the secret is still there with mode 0600 and its 4 bytes, and no folder was made next to it.
    EXPECT_TRUE(fsys::exists(outside + "/secret"));
    EXPECT_FALSE(fsys::exists(outside + "/made"));
    EXPECT_EQ(fsys::status(outside + "/secret").permissions(), fsys::perms(0600));
    EXPECT_EQ(fsys::file_size(outside + "/secret"), 4u);
    fsys::remove_all(outside);
}

// File contents count against the guest's memory cap: a tmpfs file cannot
// grow past it, and the pages come back when the file goes.
TEST_F(FsTest, TmpfsContentsAreChargedToTheMemoryCap) {
    fsys::create_directories(tmp + "/capped");
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&tmpfs, "tmpfs", "/tmp/capped", "", 0), 0);
    unlock(&mounts_lock);
    int64_t before = __atomic_load_n(&anon_page_count, __ATOMIC_SEQ_CST);
    struct fd* f = generic_open("/tmp/capped/big", O_CREAT_ | O_RDWR_, 0644);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->ops->write(f, "x", 1), 1);
    // A single byte is charged as a whole page.
    EXPECT_EQ(__atomic_load_n(&anon_page_count, __ATOMIC_SEQ_CST), before + 1);
    ziv_set_anon_page_limit(before + 64);
    // The byte lands in the 257th page and the cap leaves room for 63 more, so the write is
    // refused only because the gap before it is charged as well.
    f->offset = 1 << 20;  // 256 pages: past the cap
    EXPECT_EQ(f->ops->write(f, "y", 1), -ENOSPC);
    // This offset exceeds what a file may be, so it must be refused as too big and not as out of
    // space.
    f->offset = uint64_t(1) << 62;
    EXPECT_EQ(f->ops->write(f, "y", 1), -EFBIG);
    ziv_set_anon_page_limit(131072);
    fd_close(f);
    lock(&mounts_lock);
    EXPECT_EQ(do_umount("/tmp/capped"), 0);
    unlock(&mounts_lock);
    // Closing the descriptor leaves the file in the mount, so it is the unmount that has to return
    // its pages.
    EXPECT_EQ(__atomic_load_n(&anon_page_count, __ATOMIC_SEQ_CST), before);
}

}  // namespace
