// An open of a descriptor's /proc/self/fd link opens what the descriptor
// is, as on Linux: a pipe's either end opens the same pipe for the access
// asked (whichever end it was), a FIFO the FIFO again (also once removed,
// and waiting for the other side as a FIFO's open does, broken off by a
// signal), /dev/null the device, a regular file with O_APPEND and O_TRUNC
// taking effect; a socket and the objects of no file (eventfd, epoll,
// timerfd) answer ENXIO.  With "mount" after the folder, the
// folder is a tmpfs mounted for the run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "io_setup.h"

// Reopens descriptors through their /proc/self/fd links and prints what each new one can do. Four
// tables run in turn, for pipes, a FIFO, a device with a regular file, and objects without a file;
// they share the reopen helper, and the FIFO and file tables create their nodes in this folder.
// Everything runs in one thread, so the tables must arrange that the other side is already open,
// or that an alarm is set, before an open that could wait.
static char dir[256];

// Gives a new open description with its own access, flags and position, unlike dup, which would
// share the old one. A failure comes back as negative errno, so callers can test the sign and
// print the reason.
static int reopen(int fd, int flags) {
    char p[64];
    snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    int r = open(p, flags);
    return r < 0 ? -errno : r;
}

static const char* access_of(int fd) {
    // The access mode is a field and not a set of bits: O_RDONLY is 0, so it has to be masked out
    // and compared.
    int a = fcntl(fd, F_GETFL) & O_ACCMODE;
    return a == O_RDONLY ? "r" : a == O_WRONLY ? "w" : "rw";
}

// Device and inode together identify an object; a failed fstat on either side counts as not the
// same.
static int same_object(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Bytes through the pair: written to `w`, read back from `r`.
static void pass(int w, int r, const char* what) {
    char buf[32] = {0};
    // The write comes first, so the read finds bytes waiting and does not block the only thread.
    ssize_t wrote = write(w, what, strlen(what));
    ssize_t got = read(r, buf, sizeof buf - 1);
    printf(" written %zd, read %zd \"%s\"", wrote, got, got > 0 ? buf : "");
}

static void pipe_table(void) {
    printf("a pipe:\n");
    const char* const ends[] = {"read end", "write end"};
    const int modes[] = {O_RDONLY, O_WRONLY};
    const char* const mode_names[] = {"O_RDONLY", "O_WRONLY"};
    for (int e = 0; e < 2; e++) {
        for (int m = 0; m < 2; m++) {
            int p[2];
            // A new pipe for each combination keeps one round's ends and bytes out of the next.
            pipe(p);
            int n = reopen(p[e], modes[m]);
            printf("  the %s with %s: open %d", ends[e], mode_names[m], n >= 0);
            if (n >= 0) {
                printf(", access %s, the same pipe %d,", access_of(n), same_object(n, p[0]));
                // The new descriptor is paired with the original opposite end: a new reader gets
                // what p[1] writes, a new writer feeds p[0].
                if (modes[m] == O_RDONLY)
                    pass(p[1], n, "to the new reader");
                else
                    pass(n, p[0], "from the new writer");
                close(n);
            } else {
                printf(" %d", n);
            }
            printf("\n");
            close(p[0]);
            close(p[1]);
        }
    }
    int p[2];
    pipe(p);
    int n = reopen(p[0], O_RDWR);
    printf("  the read end with O_RDWR: open %d, access %s,", n >= 0, n >= 0 ? access_of(n) : "-");
    if (n >= 0) {
        pass(n, n, "both ways");
        close(n);
    }
    printf("\n");
    close(p[1]);
    // p[0] is still open as a reader, which is what a nonblocking open for writing needs; without
    // one it would answer ENXIO.
    n = reopen(p[0], O_WRONLY | O_NONBLOCK);
    printf("  a nonblocking writer once no writer is left: open %d\n", n >= 0);
    if (n >= 0) close(n);
    n = reopen(p[0], O_RDONLY | O_NONBLOCK);
    printf("  a nonblocking reader then: open %d\n", n >= 0);
    if (n >= 0) close(n);
    close(p[0]);
}

static void on_alarm(int sig) { (void)sig; }

// An open that must wait for the other side, broken off by an alarm.
static void wait_broken_off(int fd, int flags, const char* what) {
    struct sigaction sa;
    // Zero flags leave out SA_RESTART, so the alarm makes the open return EINTR instead of
    // starting it again.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    alarm(1);
    int n = reopen(fd, flags);
    // Cancels the alarm if the open returned at once, so it cannot break off a later call.
    alarm(0);
    printf("  %s: %s\n", what, n == -EINTR ? "waits, broken off by an alarm with EINTR" : "did not wait");
    if (n >= 0) close(n);
}

static void fifo_table(void) {
    char path[300];
    snprintf(path, sizeof path, "%s/fifo", dir);
    // A FIFO left by an earlier run would make mkfifo fail.
    unlink(path);
    printf("a fifo:\n");
    if (mkfifo(path, 0600) != 0) {
        perror("mkfifo");
        return;
    }
    // On Linux, opening a FIFO for both directions does not wait, and it supplies the reader that
    // the blocking writer open below needs.
    int both = open(path, O_RDWR);
    int r = reopen(both, O_RDONLY | O_NONBLOCK);
    int w = reopen(both, O_WRONLY);
    printf("  reader open %d, writer open %d, the fifo itself %d,", r >= 0, w >= 0, r >= 0 && same_object(r, both));
    if (r >= 0 && w >= 0) pass(w, r, "through the fifo");
    printf("\n");
    if (w >= 0) close(w);
    if (r >= 0) close(r);
    close(both);

    // O_PATH refers to the FIFO without opening it, so it counts as neither reader nor writer.
    // With the other ends closed above, the opens that follow find no other side.
    int named = open(path, O_PATH);
    int n = reopen(named, O_WRONLY | O_NONBLOCK);
    printf("  through an O_PATH descriptor, a nonblocking writer with no reader: %d\n", n);
    if (n >= 0) close(n);
    wait_broken_off(named, O_RDONLY, "a reader with no writer");
    wait_broken_off(named, O_WRONLY, "a writer with no reader");
    // The nonblocking reader has to come first: a blocking writer open would wait here for a
    // reader that never arrives. It stays open for the step after the removal.
    r = reopen(named, O_RDONLY | O_NONBLOCK);
    w = r >= 0 ? reopen(named, O_WRONLY) : -1;
    printf("  a nonblocking reader %d, then a writer %d,", r >= 0, w >= 0);
    if (r >= 0 && w >= 0) pass(w, r, "by the path's descriptor");
    printf("\n");
    if (w >= 0) close(w);

    printf("  removed: %d\n", unlink(path));
    // The name is gone, but r and named still hold the FIFO. This writer finds r as its reader,
    // and the blocking reader after it finds this writer, so neither waits.
    w = reopen(r, O_WRONLY);
    int r2 = reopen(named, O_RDONLY);
    printf("  a writer by the reader's link %d, a reader by the O_PATH link %d,", w >= 0 ? 1 : w, r2 >= 0 ? 1 : r2);
    if (w >= 0 && r2 >= 0) {
        pass(w, r2, "still");
        struct stat st;
        fstat(r2, &st);
        printf(", a fifo %d, links %d", S_ISFIFO(st.st_mode), (int)st.st_nlink);
    }
    printf("\n");
    if (w >= 0) close(w);
    if (r2 >= 0) close(r2);
    close(r);
    close(named);
}

static void device_and_file(void) {
    printf("/dev/null:\n");
    int null = open("/dev/null", O_WRONLY);
    // The descriptor is write-only, yet the new open asks for reading: access comes from the open
    // and not from the descriptor behind the link.
    int n = reopen(null, O_RDONLY);
    char buf[16];
    printf("  opened to read %d, read %zd", n >= 0, n >= 0 ? read(n, buf, sizeof buf) : (ssize_t)n);
    if (n >= 0) close(n);
    n = reopen(null, O_RDWR);
    printf("; opened to read and write %d, written %zd\n", n >= 0, n >= 0 ? write(n, "gone", 4) : (ssize_t)n);
    if (n >= 0) close(n);
    close(null);

    printf("a regular file:\n");
    char path[300];
    snprintf(path, sizeof path, "%s/file", dir);
    int f = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(f, "hello", 5);
    int ro = open(path, O_RDONLY);
    n = reopen(ro, O_WRONLY | O_APPEND);
    // Moves to the start to show O_APPEND at work: the write still lands at the end, turning
    // "hello" into "hello!".
    lseek(n, 0, SEEK_SET);
    printf("  O_WRONLY|O_APPEND by a reader's link: open %d, access %s, written %zd", n >= 0,
           n >= 0 ? access_of(n) : "-", n >= 0 ? write(n, "!", 1) : (ssize_t)n);
    if (n >= 0) close(n);
    memset(buf, 0, sizeof buf);
    printf(", the file %zd \"%s\"\n", pread(f, buf, sizeof buf - 1, 0), buf);
    // The truncation is seen through f as well, since both descriptions are of one file; its size
    // becomes 0.
    n = reopen(ro, O_RDWR | O_TRUNC);
    struct stat st;
    fstat(f, &st);
    printf("  O_RDWR|O_TRUNC: open %d, size then %lld, position %lld\n", n >= 0, (long long)st.st_size,
           n >= 0 ? (long long)lseek(n, 0, SEEK_CUR) : -1ll);
    if (n >= 0) close(n);
    pwrite(f, "kept", 4, 0);
    unlink(path);
    n = reopen(ro, O_RDWR | O_APPEND);
    memset(buf, 0, sizeof buf);
    // Kept out of the printf below, because arguments are evaluated in no set order and pread must
    // run after the write to find "kept!".
    ssize_t appended = n >= 0 ? write(n, "!", 1) : (ssize_t)n;
    printf("  removed, then O_RDWR|O_APPEND: open %d, written %zd, the file %zd \"%s\"\n", n >= 0 ? 1 : n, appended,
           pread(f, buf, sizeof buf - 1, 0), buf);
    if (n >= 0) close(n);
    close(ro);
    close(f);
}

static void no_file(void) {
    printf("objects of no file:\n");
    int s[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    int ev = eventfd(0, 0);
    int ep = epoll_create1(0);
    int tm = timerfd_create(CLOCK_MONOTONIC, 0);
    const struct {
        const char* name;
        int fd;
    } objects[] = {{"a socket", s[0]}, {"an eventfd", ev}, {"an epoll", ep}, {"a timerfd", tm}};
    for (unsigned i = 0; i < sizeof objects / sizeof objects[0]; i++) {
        int r = reopen(objects[i].fd, O_RDONLY);
        int w = reopen(objects[i].fd, O_RDWR);
        printf("  %s: to read %d, to read and write %d\n", objects[i].name, r, w);
        if (r >= 0) close(r);
        if (w >= 0) close(w);
        // Closes s[0] along with the others; its peer s[1] is closed after the loop.
        close(objects[i].fd);
    }
    close(s[1]);
}

int main(int argc, char** argv) {
    snprintf(dir, sizeof dir, "%s", argc > 1 ? argv[1] : ".");
    mkdir(dir, 0755);
    int mounted = mount_tmpfs_if_asked(dir, argc, argv);
    if (mounted < 0) return 1;
    // Unbuffered, so the lines already printed are out even if a later open hangs.
    setvbuf(stdout, 0, _IONBF, 0);
    pipe_table();
    fifo_table();
    device_and_file();
    no_file();
    // The tables have closed their files in the folder by now; an open one would keep the mount
    // busy.
    if (mounted) umount(dir);
    return 0;
}
