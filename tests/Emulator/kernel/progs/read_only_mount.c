// Nothing is written on a read-only mount: every call that would change a
// name, a file's bytes or its attributes there fails with EROFS (a name
// that is there already answers EEXIST to a creation, a folder opened to
// write EISDIR, calls on a descriptor as they do for one not open for
// writing); access(W_OK) says EROFS, statfs sets ST_RDONLY and a shared
// writable map is refused, as is making a shared map writable, whatever
// the file's size. Reading goes on as before. The first argument is such a
// mount holding files "f" (4096 bytes), "g" (100) and "h" (4101), a folder
// "d" and a link "l"; the second an empty writable folder, where shared
// maps of files they reach past are written to the file, and which the
// program then mounts a tmpfs on with MS_RDONLY itself.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "folder_paths.h"

static void report(const char* what, int rc) {
    const char* e = rc >= 0 ? "ok" : errno == EROFS ? "EROFS" : errno == EEXIST ? "EEXIST" : errno == EISDIR ? "EISDIR"
                                : errno == ENOENT   ? "ENOENT" : errno == EINVAL ? "EINVAL" : errno == EBADF ? "EBADF"
                                : errno == EACCES   ? "EACCES" : errno == EPERM ? "EPERM"
                                : errno == EOPNOTSUPP ? "EOPNOTSUPP" : errno == ENOMEM ? "ENOMEM" : "other";
    printf("%s: %s\n", what, e);
}

static sigjmp_buf bus_at;
static volatile int bus_code;
static void on_bus(int sig, siginfo_t* info, void* ctx) {
    (void)sig;
    (void)ctx;
    bus_code = info->si_code;
    siglongjmp(bus_at, 1);
}

static int closing(int fd) {
    if (fd >= 0) close(fd);
    return fd;
}

static int read_only_flag(const char* path) {
    struct statvfs v;
    struct statfs s;
    return statvfs(path, &v) == 0 && statfs(path, &s) == 0 && (v.f_flag & ST_RDONLY) && (s.f_flags & ST_RDONLY);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    dir = argv[1];
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    report("open to write", closing(open(at("f"), O_WRONLY)));
    report("open to truncate", closing(open(at("f"), O_RDONLY | O_TRUNC)));
    report("open to create", closing(open(at("new"), O_WRONLY | O_CREAT, 0644)));
    report("open to create, there already", closing(open(at("f"), O_WRONLY | O_CREAT | O_EXCL, 0644)));
    report("open a folder to write", closing(open(at("d"), O_WRONLY)));
    report("open to read", closing(open(at("f"), O_RDONLY)));
    report("open to read, creating", closing(open(at("f"), O_RDONLY | O_CREAT, 0644)));
    report("mkdir", mkdir(at("new"), 0755));
    report("mkdir, there already", mkdir(at("d"), 0755));
    report("rmdir", rmdir(at("d")));
    report("unlink", unlink(at("f")));
    report("unlink, missing", unlink(at("missing")));
    report("rename", rename(at("f"), at("new")));
    report("link", link(at("f"), at("new")));
    report("symlink", symlink("f", at("new")));
    report("symlink, there already", symlink("f", at("l")));
    report("mknod", mknod(at("new"), S_IFIFO | 0644, 0));
    // A name under a folder that is not there is not found before the
    // mount is asked.
    report("mkdir in a missing folder", mkdir(at("nodir/new"), 0755));
    report("create in a missing folder", closing(open(at("nodir/new"), O_WRONLY | O_CREAT, 0644)));
    report("symlink in a missing folder", symlink("f", at("nodir/new")));
    report("mknod in a missing folder", mknod(at("nodir/new"), S_IFIFO | 0644, 0));
    report("link into a missing folder", link(at("f"), at("nodir/new")));
    report("open a nameless file", closing(open(dir, O_TMPFILE | O_RDWR, 0600)));
    report("chmod", chmod(at("f"), 0600));
    report("chmod, missing", chmod(at("missing"), 0600));
    report("chown", chown(at("f"), 0, 0));
    report("lchown", lchown(at("l"), 0, 0));
    report("truncate", truncate(at("f"), 0));
    report("truncate a folder", truncate(at("d"), 0));
    report("setxattr", setxattr(at("f"), "user.k", "v", 1, 0));
    report("removexattr", removexattr(at("f"), "user.k"));
    int dfd = open(dir, O_RDONLY | O_DIRECTORY);
    report("fchownat from the folder", fchownat(dfd, "f", 0, 0, 0));
    report("fchownat from the folder, missing", fchownat(dfd, "missing", 0, 0, 0));
    report("fchownat of the folder itself", fchownat(dfd, "", 0, 0, AT_EMPTY_PATH));
    report("fchownat changing neither", fchownat(dfd, "f", -1, -1, 0));
    report("fchownat changing neither, missing", fchownat(dfd, "missing", -1, -1, 0));
    close(dfd);
    report("utimensat", utimensat(AT_FDCWD, at("f"), now, 0));
    report("access to write", access(at("f"), W_OK));
    report("access to write a folder", access(at("d"), W_OK));
    report("access to read", access(at("f"), R_OK));
    int fd = open(at("f"), O_RDONLY);
    report("fchmod", fchmod(fd, 0600));
    report("fchown", fchown(fd, 0, 0));
    report("ftruncate", ftruncate(fd, 0));
    report("fallocate", fallocate(fd, 0, 0, 8192));
    report("futimens", futimens(fd, now));
    void* m = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    report("shared writable map", m == MAP_FAILED ? -1 : 0);
    m = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
    report("shared map to read", m == MAP_FAILED ? -1 : 0);
    m = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    report("private writable map", m == MAP_FAILED ? -1 : 0);
    m = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
    report("shared map made writable", m == MAP_FAILED ? -1 : mprotect(m, 4096, PROT_READ | PROT_WRITE));
    // One call over a private page, that shared map and a page not mapped:
    // the private page changes, the call fails at the shared map; over a
    // hole first, it fails there.
    if (m != MAP_FAILED) {
        char* three = mmap(0, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(three + 2 * 4096, 4096);
        m = mmap(three + 4096, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
        report("a private and a shared map made writable", mprotect(three, 3 * 4096, PROT_READ | PROT_WRITE));
        int pp[2];
        printf("the private one writable: %d\n",
               pipe(pp) == 0 && write(pp[1], "x", 1) == 1 && read(pp[0], three, 1) == 1 && three[0] == 'x');
        close(pp[0]);
        close(pp[1]);
        munmap(three, 4096);
        report("a hole and a shared map made writable", mprotect(three, 2 * 4096, PROT_READ | PROT_WRITE));
        munmap(three + 4096, 4096);
    }
    close(fd);
    // Files the map reaches past: "g" is shorter than a page, "h" a page and
    // a few bytes.
    static const struct {
        const char* name;
        size_t len;
    } shorter[] = {{"g", 4096}, {"h", 8192}};
    for (unsigned i = 0; i < sizeof shorter / sizeof shorter[0]; i++) {
        char what[128];
        size_t len = shorter[i].len;
        fd = open(at(shorter[i].name), O_RDONLY);
        m = mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        snprintf(what, sizeof what, "%s: shared writable map", shorter[i].name);
        report(what, m == MAP_FAILED ? -1 : 0);
        m = mmap(0, len, PROT_READ, MAP_SHARED, fd, 0);
        snprintf(what, sizeof what, "%s: shared map made writable", shorter[i].name);
        report(what, m == MAP_FAILED ? -1 : mprotect(m, len, PROT_READ | PROT_WRITE));
        m = mmap(0, len, PROT_READ, MAP_PRIVATE, fd, 0);
        snprintf(what, sizeof what, "%s: private map made writable", shorter[i].name);
        report(what, m == MAP_FAILED ? -1 : mprotect(m, len, PROT_READ | PROT_WRITE));
        close(fd);
    }
    printf("statfs read-only: %d\n", read_only_flag(dir));
    struct stat st;
    printf("file kept: %d\n", stat(at("f"), &st) == 0 && st.st_size == 4096 && stat(at("new"), &st) != 0);

    // On a writable folder, a shared map of a file it reaches past still
    // writes to the file: mapped writable, or made writable after.
    dir = argv[2];
    for (unsigned i = 0; i < sizeof shorter / sizeof shorter[0]; i++) {
        for (int later = 0; later < 2; later++) {
            size_t len = shorter[i].len, size = len == 4096 ? 100 : 4101;
            fd = open(at(shorter[i].name), O_RDWR | O_CREAT | O_TRUNC, 0644);
            char fill[4101], back[6] = "";
            memset(fill, 'y', size);
            int ok = fd >= 0 && write(fd, fill, size) == (ssize_t)size;
            unsigned char* w = mmap(0, len, later ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ok = ok && w != MAP_FAILED && (!later || mprotect(w, len, PROT_READ | PROT_WRITE) == 0);
            if (ok) {
                memcpy(w + 10, "hello", 5);
                munmap(w, len);
            }
            ok = ok && pread(fd, back, 5, 10) == 5 && strcmp(back, "hello") == 0;
            printf("%s: shared map%s writes to the file: %d\n", shorter[i].name, later ? " made writable" : "", ok);
            close(fd);
            unlink(at(shorter[i].name));
        }
    }

    // Past the file's end a shared map's page cannot be touched: a load
    // there raises SIGBUS, a call copying from it fails with EFAULT.
    fd = open(at("p"), O_RDWR | O_CREAT | O_TRUNC, 0644);
    int pp[2];
    volatile char* past = fd >= 0 && write(fd, "past", 4) == 4 && pipe(pp) == 0
                              ? mmap(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                              : MAP_FAILED;
    if (past != MAP_FAILED) {
        struct sigaction sa = {0}, was;
        sa.sa_sigaction = on_bus;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &sa, &was);
        int sig = sigsetjmp(bus_at, 1) ? bus_code : 0;
        if (!sig) (void)past[4096];
        sigaction(SIGBUS, &was, 0);
        const char* copy = write(pp[1], (const void*)(past + 4096), 10) < 0 && errno == EFAULT ? "EFAULT" : "other";
        const char* name = open((const char*)(past + 4096), O_RDONLY) < 0 && errno == EFAULT ? "EFAULT" : "other";
        printf("past the end: load %s, a copy from there %s, a name from there %s, before it %c\n",
               sig == BUS_ADRERR ? "SIGBUS" : sig ? "other signal" : "none", copy, name, past[0]);
        munmap((void*)past, 2 * 4096);
        close(pp[0]);
        close(pp[1]);
    }
    close(fd);
    unlink(at("p"));

    // On a writable folder too, a name is looked up from its descriptor.
    dfd = open(dir, O_RDONLY | O_DIRECTORY);
    report("fchownat from a writable folder", closing(open(at("o"), O_WRONLY | O_CREAT, 0644)) < 0 ? -1 : fchownat(dfd, "o", 0, 0, 0));
    report("fchownat from a writable folder, missing", fchownat(dfd, "missing", 0, 0, 0));
    report("fchownat from a writable folder changing neither, missing", fchownat(dfd, "missing", -1, -1, 0));
    unlink(at("o"));
    close(dfd);

    // A mount the program makes itself with MS_RDONLY.
    report("mount read-only", mount("none", dir, "tmpfs", MS_RDONLY, 0));
    report("mkdir there", mkdir(at("new"), 0755));
    report("create there", closing(open(at("new"), O_WRONLY | O_CREAT, 0644)));
    printf("statfs read-only there: %d\n", read_only_flag(dir));
    report("umount", umount(dir));
    report("mkdir after umount", rmdir(at("new")) == 0 ? 0 : mkdir(at("new"), 0755));
    rmdir(at("new"));
    return 0;
}
