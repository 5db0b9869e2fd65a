// Nodes of every kind mknod makes in a tmpfs folder, and what each opens
// as: their types, modes and device numbers by lstat and in a listing, the
// errors of making them, a FIFO's pipe shared by its openers (the open
// rules of O_NONBLOCK, a reader forked to wait in its open for the writer,
// bytes dropped once the last opener closes, a FIFO removed while open),
// device nodes opened as the devices their numbers name (the controlling
// terminal's among them, in a session of its own), a local socket bound
// inside the folder and connected to by its path, then each name removed.
// With "mount" after the folder, the folder is a tmpfs mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io_setup.h"
#include "listing.h"

static char dir[256];

// The path of a name in the folder (a few at a time).
static const char* at(const char* name) {
    static char p[4][512];
    static int k;
    k = (k + 1) % 4;
    snprintf(p[k], sizeof p[k], "%s/%s", dir, name);
    return p[k];
}

// A call's answer: its result, or minus its errno.
static long rc(long r) { return r < 0 ? -errno : r; }

static const char* kind(mode_t m) {
    switch (m & S_IFMT) {
        case S_IFIFO: return "fifo";
        case S_IFCHR: return "chr";
        case S_IFBLK: return "blk";
        case S_IFSOCK: return "sock";
        case S_IFREG: return "reg";
        case S_IFDIR: return "dir";
        case S_IFLNK: return "lnk";
        default: return "?";
    }
}

static void show_stat(const char* label, const struct stat* st) {
    printf("%s %s %o %u,%u", label, kind(st->st_mode), st->st_mode & 07777, major(st->st_rdev), minor(st->st_rdev));
}

static const struct {
    const char* name;
    mode_t mode;
    unsigned major, minor;
} nodes[] = {
    {"fifo", S_IFIFO | 0640, 0, 0},
    {"null", S_IFCHR | 0666, 1, 3},
    {"zero", S_IFCHR | 0666, 1, 5},
    {"tty", S_IFCHR | 0666, 5, 0},
    // Numbers kept for local use, which no driver takes.
    {"unknown-chr", S_IFCHR | 0600, 60, 1},
    {"blk", S_IFBLK | 0600, 60, 2},
    // Numbers given with a type that has none are not kept.
    {"sock", S_IFSOCK | 0666, 1, 3},
    {"reg", S_IFREG | 0666, 0, 0},
    {"plain", 0666, 0, 0},
};
enum { kNodes = sizeof nodes / sizeof nodes[0] };

static void make_nodes(void) {
    printf("made:\n");
    for (int i = 0; i < kNodes; i++) {
        long r = rc(mknod(at(nodes[i].name), nodes[i].mode, makedev(nodes[i].major, nodes[i].minor)));
        struct stat st;
        char label[64];
        snprintf(label, sizeof label, "  %s %ld", nodes[i].name, r);
        if (lstat(at(nodes[i].name), &st) == 0)
            show_stat(label, &st);
        else
            printf("%s lstat %d", label, -errno);
        printf("\n");
    }
    struct entry e[32];
    int n = list(dir, e, 32);
    if (n > 2) qsort(e + 2, (size_t)(n - 2), sizeof e[0], by_name);
    printf("listed:");
    for (int i = 2; i < n; i++) printf(" %s %s", e[i].name, type_name(e[i].type));
    printf("\n");
}

// A user without the right to make devices, in a child. (It works in the
// folder, which anyone may write, by names relative to it: the folders
// above need not let it through.)
static void as_user(void) {
    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        if (chdir(dir) != 0) _exit(1);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
        printf("  a device by a user %ld\n", rc(mknod("user-chr", S_IFCHR | 0600, makedev(1, 3))));
        printf("  a block device by a user %ld\n", rc(mknod("user-blk", S_IFBLK | 0600, makedev(60, 2))));
        printf("  a device by a user over a name taken %ld\n", rc(mknod("null", S_IFCHR | 0600, makedev(1, 3))));
        printf("  a device by a user in a missing folder %ld\n", rc(mknod("missing/chr", S_IFCHR | 0600, makedev(1, 3))));
        printf("  a fifo by a user %ld\n", rc(mknod("user-fifo", S_IFIFO | 0600, 0)));
        fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(c, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) printf("  the user's child failed %#x\n", st);
    unlink(at("user-fifo"));
}

static void errors(void) {
    printf("errors:\n");
    printf("  a fifo over a fifo %ld\n", rc(mknod(at("fifo"), S_IFIFO | 0600, 0)));
    printf("  mkfifo over a device %ld\n", rc(mkfifo(at("null"), 0600)));
    printf("  a socket node over a file %ld\n", rc(mknod(at("reg"), S_IFSOCK | 0600, 0)));
    printf("  a device over a socket node %ld\n", rc(mknod(at("sock"), S_IFCHR | 0600, makedev(1, 3))));
    printf("  in a missing folder %ld\n", rc(mknod(at("missing/fifo"), S_IFIFO | 0600, 0)));
    printf("  below a file %ld\n", rc(mknod(at("reg/fifo"), S_IFIFO | 0600, 0)));
    printf("  below a fifo %ld\n", rc(mknod(at("fifo/fifo"), S_IFIFO | 0600, 0)));
    printf("  a folder's type %ld\n", rc(mknod(at("new-dir"), S_IFDIR | 0700, 0)));
    printf("  a link's type %ld\n", rc(mknod(at("new-link"), S_IFLNK | 0700, 0)));
    printf("  an unknown type %ld\n", rc(mknod(at("new-odd"), 0150000 | 0700, 0)));
    printf("  the folder itself %ld\n", rc(mknod(dir, S_IFIFO | 0600, 0)));
    printf("  a link at the folder itself %ld\n", rc(symlink("reg", dir)));
    as_user();
}

static void show_read(int fd, const char* label) {
    char b[64];
    long n = rc(read(fd, b, sizeof b - 1));
    b[n > 0 ? n : 0] = 0;
    printf("  %s %ld \"%s\"\n", label, n, b);
}

static void fifo(void) {
    const char* f = at("fifo");
    printf("the fifo:\n");
    printf("  a nonblocking open to write with no reader %ld\n", rc(open(f, O_WRONLY | O_NONBLOCK)));
    int r = open(f, O_RDONLY | O_NONBLOCK);
    int w = open(f, O_WRONLY | O_NONBLOCK);
    printf("  then a nonblocking reader's %d and writer's %d\n", r >= 0, w >= 0);
    show_read(r, "read with nothing written");
    printf("  written %ld\n", rc(write(w, "abc", 3)));
    int r2 = open(f, O_RDONLY | O_NONBLOCK);
    char one = 0;
    long got = rc(read(r, &one, 1));
    printf("  the first reader reads %ld '%c'\n", got, one);
    show_read(r2, "a second reader's open shares the pipe:");
    struct stat st;
    fstat(w, &st);
    show_stat("  the writer's fstat", &st);
    struct stat node;
    lstat(f, &node);
    printf(", the node's inode %d\n", st.st_ino == node.st_ino);
    close(w);
    show_read(r, "read with no writer left");
    close(r);
    close(r2);

    int rw = open(f, O_RDWR | O_NONBLOCK);
    printf("  written through a read-write open %ld\n", rc(write(rw, "left", 4)));
    close(rw);
    rw = open(f, O_RDWR | O_NONBLOCK);
    show_read(rw, "once the last opener closed, read");
    close(rw);

    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        int fd = open(f, O_RDONLY);
        char b[64];
        long got = 0, n;
        while ((n = read(fd, b + got, sizeof b - 1 - (size_t)got)) > 0) got += n;
        b[got] = 0;
        printf("  the forked reader, its open %d, read \"%s\" to the end\n", fd >= 0, b);
        fflush(stdout);
        _exit(0);
    }
    // (The reader opens first most often; the writer's open waits either way.)
    usleep(50 * 1000);
    w = open(f, O_WRONLY);
    long n = rc(write(w, "through the fifo", 16));
    close(w);
    int status = 0;
    waitpid(c, &status, 0);
    printf("  the writer's open %d, written %ld, the reader exited %d\n", w >= 0, n, WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    r = open(f, O_RDONLY | O_NONBLOCK);
    w = open(f, O_WRONLY);
    long removed = rc(unlink(f));
    printf("  removed while open %ld, lstat then %ld\n", removed, rc(lstat(f, &st)));
    printf("  written %ld\n", rc(write(w, "still", 5)));
    show_read(r, "read");
    fstat(r, &st);
    show_stat("  the reader's fstat", &st);
    printf(", links %lu\n", (unsigned long)st.st_nlink);
    close(w);
    close(r);
}

// The descriptor is the device's, and stays the node's for fstat and for
// its /proc link.
static void show_opened(int fd, const char* name) {
    struct stat st, node;
    fstat(fd, &st);
    lstat(at(name), &node);
    char link[64], target[600];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    long n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    show_stat("    fstat", &st);
    printf(", the node's inode %d, its link names the node %d\n", st.st_ino == node.st_ino, strcmp(target, at(name)) == 0);
}

static void terminal(void) {
    fflush(stdout);
    pid_t c = fork();
    if (c == 0) {
        setsid();
        int m = posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) _exit(1);
        // The session's leader opens its terminal: it becomes the controlling one.
        int s = open(ptsname(m), O_RDWR);
        int t = open(at("tty"), O_RDWR);
        printf("  tty: open %d\n", t >= 0);
        if (s < 0 || t < 0) _exit(2);
        printf("    written %ld\n", rc(write(t, "hi", 2)));
        struct pollfd p = {m, POLLIN, 0};
        poll(&p, 1, 5000);
        show_read(m, "  read from the terminal's master");
        show_opened(t, "tty");
        close(t);
        fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(c, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) printf("  the terminal's child failed %#x\n", st);
}

static void devices(void) {
    printf("devices:\n");
    int fd = open(at("null"), O_RDWR);
    char b[4] = {1, 2, 3, 4};
    long written = rc(write(fd, "bytes", 5));
    printf("  null: open %d, written %ld, read %ld\n", fd >= 0, written, rc(read(fd, b, 4)));
    show_opened(fd, "null");
    close(fd);
    fd = open(at("zero"), O_RDONLY);
    long n = rc(read(fd, b, 4));
    printf("  zero: open %d, read %ld, zeros %d\n", fd >= 0, n, b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
    show_opened(fd, "zero");
    close(fd);
    terminal();
    printf("  unknown-chr: open %ld\n", rc(open(at("unknown-chr"), O_RDWR)));
    printf("  blk: open %ld\n", rc(open(at("blk"), O_RDONLY)));
    printf("  sock: open %ld\n", rc(open(at("sock"), O_RDWR)));
    fd = open(at("plain"), O_RDWR);
    written = rc(write(fd, "file", 4));
    lseek(fd, 0, SEEK_SET);
    printf("  plain: open %d, written %ld\n", fd >= 0, written);
    show_read(fd, "  read from its start");
    close(fd);
}

static long connect_to(const char* path) {
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    long r = rc(connect(c, (struct sockaddr*)&a, sizeof a));
    close(c);
    return r;
}

static void sockets(void) {
    long removed;
    printf("a bound socket:\n");
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", at("bound"));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    long bound = rc(bind(s, (struct sockaddr*)&a, sizeof a));
    printf("  bound %ld, listening %ld\n", bound, rc(listen(s, 4)));
    struct stat st;
    lstat(at("bound"), &st);
    show_stat("  its node", &st);
    printf("\n");
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    printf("  connected by its path %ld\n", rc(connect(c, (struct sockaddr*)&a, sizeof a)));
    int got = accept(s, 0, 0);
    printf("  sent %ld\n", rc(write(c, "ping", 4)));
    show_read(got, "the accepted end reads");
    close(got);
    close(c);
    int again = socket(AF_UNIX, SOCK_STREAM, 0);
    printf("  another bound to the name %ld\n", rc(bind(again, (struct sockaddr*)&a, sizeof a)));
    close(again);
    printf("  connected to the socket node mknod made %ld\n", connect_to(at("sock")));
    printf("  connected to a file %ld\n", connect_to(at("reg")));
    removed = rc(unlink(at("bound")));
    printf("  the name removed %ld, connected then %ld\n", removed, connect_to(at("bound")));
    close(s);
}

static void removal(void) {
    printf("removed:");
    for (int i = 0; i < kNodes; i++) printf(" %s %ld", nodes[i].name, rc(unlink(at(nodes[i].name))));
    printf("\n");
    struct entry e[8];
    printf("  entries left %d\n", list(dir, e, 8));
}

int main(int argc, char** argv) {
    snprintf(dir, sizeof dir, "%s", argc > 1 ? argv[1] : ".");
    if (mount_tmpfs_if_asked(dir, argc, argv) < 0) return 1;
    umask(022);
    make_nodes();
    errors();
    fifo();
    devices();
    sockets();
    removal();
    return 0;
}
