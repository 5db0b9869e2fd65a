// Descriptors on a tmpfs whose names went away: a folder removed or
// replaced (and a working folder removed) while its descriptor is open and
// another takes its name, a file unlinked or replaced while open, reached
// through its descriptor and its /proc/self/fd link; a folder listed again
// after a seek, and one descriptor of a folder listed by several threads
// at once. With "mount" the folder is a tmpfs mounted for the run.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io_setup.h"

#include "folder_paths.h"

static long R(long r) { return r < 0 ? -errno : r; }

static void put(const char* name, const char* text) {
    int fd = open(at(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, text, strlen(text)) < 0) perror("write");
    close(fd);
}

// "[contents]" of the name, or its error.
static const char* cat(const char* name) {
    static char out[80];
    char b[64] = "";
    int fd = open(at(name), O_RDONLY);
    long k = fd < 0 ? -errno : read(fd, b, 63);
    if (k >= 0) b[k] = 0;
    if (k < 0) snprintf(out, sizeof out, "%ld", k); else snprintf(out, sizeof out, "[%s]", b);
    if (fd >= 0) close(fd);
    return out;
}

// 0 when path opens with these flags, or the error.
static long open_answer(const char* path, int flags) {
    int fd = open(path, flags, 0644);
    if (fd < 0) return -errno;
    close(fd);
    return 0;
}

static long there(const char* name) {
    struct stat st;
    return R(lstat(at(name), &st));
}

struct d64 {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

// The names a listing of fd from where it is gives (. and .. left out).
static long count_names(int fd) {
    char buf[4096];
    long n = 0, k;
    while ((k = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0)
        for (long o = 0; o < k; o += ((struct d64*)(buf + o))->reclen) {
            const char* name = ((struct d64*)(buf + o))->name;
            if (strcmp(name, ".") && strcmp(name, "..")) n++;
        }
    return k < 0 ? -errno : n;
}

// The /proc link at lp, with the test's folder left out of it.
static const char* link_at(const char* lp) {
    static char out[600];
    char t[600];
    long n = readlink(lp, t, sizeof t - 1);
    if (n < 0) {
        snprintf(out, sizeof out, "%ld", -(long)errno);
        return out;
    }
    t[n] = 0;
    size_t dl = strlen(dir);
    snprintf(out, sizeof out, "%s", strncmp(t, dir, dl) == 0 ? t + dl : t);
    return out;
}

static const char* fd_link(int fd) {
    char lp[64];
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", fd);
    return link_at(lp);
}

static void removed_folders(void) {
    printf("== a removed or replaced folder's descriptor\n");
    struct stat st;
    mkdir(at("d"), 0755);
    int dfd = open(at("d"), O_RDONLY | O_DIRECTORY);
    rmdir(at("d"));
    mkdir(at("d"), 0755);
    put("d/kept", "k");
    // (Each call in its own statement: a call's arguments are made in no
    // set order.)
    int x = openat(dfd, "x", O_CREAT | O_WRONLY, 0644);
    const long made = x < 0 ? -(long)errno : 0L;
    if (x >= 0) close(x);
    long mk = R(mkdirat(dfd, "y", 0755));
    long un = R(unlinkat(dfd, "kept", 0));
    const long mv = R(renameat(dfd, "kept", dfd, "k2"));
    printf("removed, a new one of its name: openat O_CREAT %ld, mkdirat %ld, unlinkat %ld, renameat %ld, "
           "getdents %ld\n", made, mk, un, mv, count_names(dfd));
    printf("  new d: x %ld y %ld kept %s\n", there("d/x"), there("d/y"), cat("d/kept"));
    close(dfd);

    mkdir(at("a"), 0755);
    mkdir(at("b"), 0755);
    put("a/inside", "in");
    int bfd = open(at("b"), O_RDONLY | O_DIRECTORY);
    const long ren = R(rename(at("a"), at("b")));
    un = R(unlinkat(bfd, "inside", 0));
    x = openat(bfd, "made", O_CREAT | O_WRONLY, 0644);
    const long made2 = x < 0 ? -(long)errno : 0L;
    if (x >= 0) close(x);
    const long inside = R(fstatat(bfd, "inside", &st, 0));
    printf("replaced by a rename %ld: unlinkat %ld, openat O_CREAT %ld, fstatat %ld, getdents %ld\n", ren, un, made2,
           inside, count_names(bfd));
    fstat(bfd, &st);
    printf("  new b: inside %s", cat("b/inside"));
    printf(" made %ld; the old one's nlink %ld, link %s\n", there("b/made"), (long)st.st_nlink, fd_link(bfd));
    close(bfd);

    mkdir(at("m"), 0755);
    int mfd = open(at("m"), O_RDONLY | O_DIRECTORY);
    rename(at("m"), at("m2"));
    mkdir(at("m"), 0755);
    x = openat(mfd, "z", O_CREAT | O_WRONLY, 0644);
    if (x >= 0) close(x);
    printf("moved away: openat makes m2/z %ld", there("m2/z"));
    printf(", m/z %ld, link %s\n", there("m/z"), fd_link(mfd));
    close(mfd);

    char old[512];
    if (!getcwd(old, sizeof old)) perror("getcwd");
    mkdir(at("c"), 0755);
    if (chdir(at("c")) < 0) perror("chdir");
    rmdir(at("c"));
    mkdir(at("c"), 0755);
    x = open("w", O_CREAT | O_WRONLY, 0644);
    const long made3 = x < 0 ? -(long)errno : 0L;
    if (x >= 0) close(x);
    char cw[512];
    const char* g = getcwd(cw, sizeof cw);
    const long gerr = g ? 0 : -(long)errno;
    mk = R(mkdir("v", 0755));
    printf("working folder removed: open O_CREAT %ld, c/w %ld, getcwd %ld, mkdir %ld\n", made3, there("c/w"), gerr, mk);
    printf("  its link %s\n", link_at("/proc/self/cwd"));
    // Its parent is still reached through "..".
    put("up", "above");
    int ufd = open("../up", O_RDONLY);
    char ub[16] = "";
    const long uk = ufd >= 0 ? read(ufd, ub, 15) : -errno;
    if (ufd >= 0) close(ufd);
    const long cd = R(chdir(".."));
    g = getcwd(cw, sizeof cw);
    printf("  ../up %ld [%s], chdir .. %ld, back in the test's folder %d\n", uk, uk > 0 ? ub : "", cd,
           g && strcmp(cw, dir) == 0);
    if (chdir(old) < 0) perror("chdir");
}

// "." of a removed folder is the folder itself, though it holds no names;
// so is "/" (and its "..") of a root removed, which ".." never leaves.
static void removed_folders_themselves(void) {
    printf("== a removed folder itself\n");
    struct stat st;
    char old[512];
    if (!getcwd(old, sizeof old)) perror("getcwd");
    mkdir(at("r"), 0755);
    int rfd = open(at("r"), O_RDONLY | O_DIRECTORY);
    if (chdir(at("r")) < 0) perror("chdir");
    rmdir(at("r"));
    mkdir(at("r"), 0755);
    put("r/new", "n");
    const long s1 = R(stat(".", &st));
    const long nlink = (long)st.st_nlink;
    const long s2 = R(fstatat(rfd, ".", &st, 0));
    const long s3 = R(fstatat(rfd, "./", &st, 0));
    const long s4 = R(fstatat(rfd, "./.", &st, 0));
    printf("stat . %ld nlink %ld, fstatat . %ld ./ %ld ./. %ld, ", s1, nlink, s2, s3, s4);
    printf("new %ld ./new %ld, access . %ld\n", R(stat("new", &st)), R(fstatat(rfd, "./new", &st, 0)),
           R(faccessat(rfd, ".", R_OK | W_OK, 0)));
    int o = open(".", O_RDONLY | O_DIRECTORY);
    const long on = o < 0 ? -(long)errno : count_names(o);
    if (o >= 0) close(o);
    o = openat(rfd, ".", O_RDONLY | O_CREAT, 0644);
    const long oc = o < 0 ? -(long)errno : 0L;
    if (o >= 0) close(o);
    o = open(".", O_RDWR);
    const long ow = o < 0 ? -(long)errno : 0L;
    if (o >= 0) close(o);
    printf("open . lists %ld, O_CREAT %ld, O_RDWR %ld, mkdir . %ld, rmdir . %ld\n", on, oc, ow, R(mkdir(".", 0755)),
           R(rmdir(".")));
    const long cd = R(chdir("."));
    char cw[512];
    const long gw = getcwd(cw, sizeof cw) ? 0 : -(long)errno;
    printf("chdir . %ld, getcwd %ld, new still %s\n", cd, gw, cat("r/new"));
    close(rfd);
    if (chdir(old) < 0) perror("chdir");

    put("outside", "o");
    mkdir(at("jail"), 0755);
    int ready[2], go[2];
    if (pipe(ready) < 0 || pipe(go) < 0) perror("pipe");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        const long cr = R(chroot(at("jail")));
        if (chdir("/") < 0) perror("chdir");
        if (write(ready[1], "x", 1) < 0 || read(go[0], &c, 1) < 0) perror("pipe");
        // (The folder of the jail's name now is another, with a file in.)
        printf("root removed (chroot %ld): stat / %ld", cr, R(stat("/", &st)));
        printf(" nlink %ld, /.. %ld, . %ld, .. %ld\n", (long)st.st_nlink, R(stat("/..", &st)), R(stat(".", &st)),
               R(stat("..", &st)));
        printf("  /../outside %ld, ../outside %ld, ../../outside %ld, /inside %ld, inside %ld\n",
               R(access("/../outside", F_OK)), R(access("../outside", F_OK)), R(access("../../outside", F_OK)),
               R(access("/inside", F_OK)), R(access("inside", F_OK)));
        int r = open("/..", O_RDONLY | O_DIRECTORY);
        const long rn = r < 0 ? -(long)errno : count_names(r);
        if (r >= 0) close(r);
        const long up = R(chdir(".."));
        printf("  open /.. lists %ld, chdir .. %ld, then outside %ld, stat . %ld\n", rn, up,
               R(access("outside", F_OK)), R(stat(".", &st)));
        _exit(0);
    }
    char c;
    if (read(ready[0], &c, 1) < 0) perror("pipe");
    rmdir(at("jail"));
    mkdir(at("jail"), 0755);
    put("jail/inside", "i");
    if (write(go[1], "x", 1) < 0) perror("pipe");
    int status;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    close(go[1]);
}

static void removed_files(void) {
    printf("== an unlinked or replaced file's descriptor\n");
    struct stat st;
    char lp[64];
    struct timespec ts[2] = {{1000, 0}, {2000, 0}};

    put("t", "target");
    put("s", "source");
    int tfd = open(at("t"), O_RDWR);
    rename(at("s"), at("t"));
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", tfd);
    printf("replaced: futimens %ld", R(futimens(tfd, ts)));
    stat(at("t"), &st);
    const long new_mtime = (long)st.st_mtime;
    fstat(tfd, &st);
    printf(", its mtime %ld nlink %ld, the new t's mtime is 2000: %d\n", (long)st.st_mtime, (long)st.st_nlink,
           new_mtime == 2000);
    printf("  link %s\n", fd_link(tfd));
    int rfd = open(lp, O_RDWR);
    char b[32] = "";
    long k = rfd >= 0 ? read(rfd, b, 31) : -errno;
    if (k >= 0) b[k] = 0;
    const long w = rfd >= 0 ? (long)write(rfd, "!", 1) : -1L;
    printf("  open of its link: %ld [%s], written %ld\n", k, b, w);
    if (rfd >= 0) close(rfd);
    const long sr = R(stat(lp, &st));
    printf("  stat of its link %ld: nlink %ld size %ld\n", sr, (long)st.st_nlink, (long)st.st_size);
    struct timespec ts2[2] = {{3000, 0}, {4000, 0}};
    const long tr = R(truncate(lp, 3));
    printf("  truncate of its link %ld, utimensat of its link %ld\n", tr, R(utimensat(AT_FDCWD, lp, ts2, 0)));
    fstat(tfd, &st);
    memset(b, 0, sizeof b);
    k = pread(tfd, b, 31, 0);
    printf("  its own: %ld [%s] mtime %ld; t %s\n", k, b, (long)st.st_mtime, cat("t"));
    const long l1 = R(linkat(AT_FDCWD, lp, AT_FDCWD, at("t2"), AT_SYMLINK_FOLLOW));
    const long l2 = R(linkat(tfd, "", AT_FDCWD, at("t3"), AT_EMPTY_PATH));
    printf("  linkat of its link %ld, of itself %ld: t2 %ld", l1, l2, there("t2"));
    printf(" t3 %ld\n", there("t3"));
    close(tfd);

    put("g", "g");
    int gfd = open(at("g"), O_RDWR);
    unlink(at("g"));
    printf("unlinked, its name free: futimens %ld", R(futimens(gfd, ts)));
    fstat(gfd, &st);
    printf(", its mtime %ld; link %s\n", (long)st.st_mtime, fd_link(gfd));
    // Its link names a file that is there, and one that another may only
    // read is cut by no one else.
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", gfd);
    if (write(gfd, "keep", 4) < 0) perror("write");
    printf("  its link: O_CREAT|O_EXCL %ld, O_CREAT %ld (and /proc/self/maps O_CREAT|O_EXCL %ld)\n",
           open_answer(lp, O_RDWR | O_CREAT | O_EXCL), open_answer(lp, O_RDWR | O_CREAT),
           open_answer("/proc/self/maps", O_RDONLY | O_CREAT | O_EXCL));
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) < 0 || setuid(65534) < 0) perror("setuid");
        const long ro = open_answer(lp, O_RDONLY);
        const long rt = open_answer(lp, O_RDONLY | O_TRUNC);
        printf("  another user's opens of it: O_RDONLY %ld, O_RDONLY|O_TRUNC %ld, O_WRONLY %ld", ro, rt,
               open_answer(lp, O_WRONLY));
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    fstat(gfd, &st);
    printf("; its size %ld\n", (long)st.st_size);
    close(gfd);

    // A file with a second name keeps it when its first goes.
    put("h", "h");
    link(at("h"), at("h1"));
    int hfd = open(at("h"), O_RDONLY);
    unlink(at("h"));
    snprintf(lp, sizeof lp, "/proc/self/fd/%d", hfd);
    printf("one of two names gone: link %s", fd_link(hfd));
    const long l3 = R(linkat(AT_FDCWD, lp, AT_FDCWD, at("h2"), AT_SYMLINK_FOLLOW));
    printf(", linkat of its link %ld, h2 %s\n", l3, cat("h2"));
    close(hfd);

    if (symlink("one", at("l")) < 0) perror("symlink");
    int lfd = open(at("l"), O_PATH | O_NOFOLLOW);
    unlink(at("l"));
    if (symlink("two", at("l")) < 0) perror("symlink");
    char t[64] = "";
    k = readlinkat(lfd, "", t, sizeof t - 1);
    if (k >= 0) t[k] = 0;
    printf("a replaced link: readlinkat of its descriptor %ld [%s]\n", k, t);
    close(lfd);

    put("o", "o");
    stat(at("o"), &st);
    const struct timespec before = st.st_ctim;
    struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    const long r1 = R(utimensat(AT_FDCWD, at("o"), omit, 0));
    int ofd = open(at("o"), O_RDONLY);
    const long r2 = R(futimens(ofd, omit));
    close(ofd);
    stat(at("o"), &st);
    printf("both times left alone: %ld %ld, ctime moved %d\n", r1, r2,
           st.st_ctim.tv_sec != before.tv_sec || st.st_ctim.tv_nsec != before.tv_nsec);
}

static void seeks(void) {
    printf("== a folder listed again\n");
    mkdir(at("l5"), 0755);
    for (int i = 0; i < 5; i++) {
        char n[16];
        snprintf(n, sizeof n, "l5/f%d", i);
        put(n, "z");
    }
    int fd = open(at("l5"), O_RDONLY | O_DIRECTORY);
    const long n1 = count_names(fd);
    const long s = R(lseek(fd, 0, SEEK_SET));
    printf("listed %ld, lseek to 0 %ld, listed %ld\n", n1, s, count_names(fd));
    close(fd);
    DIR* d = opendir(at("l5"));
    int a = 0, c = 0;
    struct dirent* e;
    while ((e = readdir(d))) a += e->d_name[0] == 'f';
    rewinddir(d);
    while ((e = readdir(d))) c += e->d_name[0] == 'f';
    printf("readdir %d names, after rewinddir %d\n", a, c);
    readdir(d);
    rewinddir(d);
    readdir(d);
    readdir(d);
    readdir(d);
    long told = telldir(d);
    e = readdir(d);
    char name[256];
    snprintf(name, sizeof name, "%s", e ? e->d_name : "-");
    while (readdir(d)) {
    }
    seekdir(d, told);
    e = readdir(d);
    printf("seekdir back to a told place: %s\n",
           e && strcmp(e->d_name, name) == 0 ? "the same entry" : e ? "another" : "the end");
    // The end has a place too: told, sought from where the listing is, and
    // sought back to after a rewind (at once, and after a name was read).
    rewinddir(d);
    long end = -5;
    while (readdir(d)) end = telldir(d);
    const long cur = R(lseek(dirfd(d), 0, SEEK_CUR));
    rewinddir(d);
    seekdir(d, end);
    e = readdir(d);
    printf("at the end: told %s, lseek SEEK_CUR %s, after a rewind sought back to it: %s", end >= 0 ? "a place" : "-1",
           cur >= 0 ? "a place" : "an error", e ? e->d_name : "the end");
    rewinddir(d);
    readdir(d);
    seekdir(d, end);
    e = readdir(d);
    printf(", after a name: %s\n", e ? e->d_name : "the end");
    // A name made once the listing is at its end is not listed by it.
    rewinddir(d);
    while (readdir(d)) {
    }
    put("l5/late", "z");
    e = readdir(d);
    printf("  a name made at the end: %s", e ? e->d_name : "the end");
    seekdir(d, end);
    e = readdir(d);
    printf(", after a seek to the end: %s; the end told %ld\n", e ? e->d_name : "the end", end);
    closedir(d);
}

// Which of the folder itself and its parent an inode number is.
static const char* whose(unsigned long long ino, const struct stat* self, const struct stat* parent) {
    return ino == self->st_ino ? "itself" : ino == parent->st_ino ? "its parent" : "another";
}

// The first two records of a listing of path, named, typed and told as
// whose inodes they are, then how many there are in all.
static void heads(const char* label, const char* path, const struct stat* parent) {
    struct stat self;
    stat(path, &self);
    char buf[4096];
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    long k = syscall(SYS_getdents64, fd, buf, sizeof buf), n = 0;
    printf("%s:", label);
    for (long o = 0; o < k; o += ((struct d64*)(buf + o))->reclen, n++) {
        const struct d64* d = (const struct d64*)(buf + o);
        if (n < 2)
            printf(" %s (type %d, %s, d_off %s)", d->name, d->type, whose(d->ino, &self, parent),
                   d->off == 1 ? "1" : d->off > 1 ? "a place" : "none");
    }
    while ((k = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0)
        for (long o = 0; o < k; o += ((struct d64*)(buf + o))->reclen) n++;
    printf("; %ld records\n", n);
    close(fd);
}

// "." and ".." are listed first, as folders: the folder itself and its
// parent (at the mount's root, itself again); a listing's places go on
// across them.
static void dots(void) {
    printf("== . and ..\n");
    mkdir(at("dd"), 0755);
    mkdir(at("dd/in"), 0755);
    put("dd/in/x", "z");
    mkdir(at("dd2"), 0755);
    struct stat top, dd, dd2;
    stat(dir, &top);
    stat(at("dd"), &dd);
    stat(at("dd2"), &dd2);
    heads("the mount's root", dir, &top);
    heads("a folder below", at("dd/in"), &dd);
    rename(at("dd/in"), at("dd2/in"));
    heads("moved to another", at("dd2/in"), &dd2);
    heads("empty", at("dd"), &top);
    DIR* d = opendir(at("dd2/in"));
    const long t0 = telldir(d);
    struct dirent* e = readdir(d);
    const long t1 = telldir(d);
    e = readdir(d);
    const long t2 = telldir(d);
    e = readdir(d);
    printf("places: . at %ld, .. at %ld, then %s", t0, t1, e ? e->d_name : "the end");
    e = readdir(d);
    const long end = telldir(d);
    printf(", then %s\n", e ? e->d_name : "the end");
    const long at[] = {t1, t2, t0, end};
    const char* what[] = {"..", "the next", ".", "the end"};
    printf("  sought to");
    for (int i = 0; i < 4; i++) {
        seekdir(d, at[i]);
        e = readdir(d);
        printf(" %s: %s%s", what[i], e ? e->d_name : "the end", i < 3 ? "," : "\n");
    }
    rewinddir(d);
    e = readdir(d);
    printf("  rewound: %s", e ? e->d_name : "the end");
    char buf[256];
    const long s = R(lseek(dirfd(d), 1, SEEK_SET));
    const long k = syscall(SYS_getdents64, dirfd(d), buf, sizeof buf);
    printf(", lseek to 1 %ld: %s\n", s, k > 0 ? ((struct d64*)buf)->name : "nothing");
    closedir(d);
}

enum { NAMES = 600, ROUNDS = 8, THREADS = 4 };
static int shared_fd;
static int seen[NAMES];
static pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;

static void* lister(void* unused) {
    (void)unused;
    char buf[64];
    long k;
    while ((k = syscall(SYS_getdents64, shared_fd, buf, sizeof buf)) > 0)
        for (long o = 0; o < k; o += ((struct d64*)(buf + o))->reclen) {
            const char* n = ((struct d64*)(buf + o))->name;
            if (n[0] != 'n') continue;
            pthread_mutex_lock(&seen_lock);
            seen[atoi(n + 1)]++;
            pthread_mutex_unlock(&seen_lock);
        }
    return 0;
}

static void shared_listing(void) {
    printf("== one descriptor listed by %d threads\n", THREADS);
    mkdir(at("many"), 0755);
    char p[64];
    for (int i = 0; i < NAMES; i++) {
        snprintf(p, sizeof p, "many/n%d", i);
        close(open(at(p), O_CREAT | O_WRONLY, 0644));
    }
    long repeated = 0, missed = 0;
    for (int round = 0; round < ROUNDS; round++) {
        memset(seen, 0, sizeof seen);
        shared_fd = open(at("many"), O_RDONLY | O_DIRECTORY);
        pthread_t t[THREADS];
        for (int i = 0; i < THREADS; i++) pthread_create(&t[i], 0, lister, 0);
        for (int i = 0; i < THREADS; i++) pthread_join(t[i], 0);
        close(shared_fd);
        for (int i = 0; i < NAMES; i++) {
            if (seen[i] > 1) repeated++;
            if (!seen[i]) missed++;
        }
    }
    printf("repeated %ld, missed %ld\n", repeated, missed);
}

int main(int argc, char** argv) {
    dir = argv[1];
    if (mount_tmpfs_if_asked(dir, argc, argv) < 0) return 1;
    setvbuf(stdout, 0, _IONBF, 0);
    removed_folders();
    removed_folders_themselves();
    removed_files();
    seeks();
    dots();
    shared_listing();
    return 0;
}
