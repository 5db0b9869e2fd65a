// A pipe reopened through /proc/self/fd/N: the new description is one of
// the same pipe with the access the open asked for (either end may be
// opened for reading, writing or both), it keeps the pipe when the first
// ends are closed, and the pipe ends for its readers once every writer of
// whatever open is gone; a named FIFO's end reopens the same way. A
// socket's link opens nothing (ENXIO).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/netlink.h>

static long answer(long r) { return r < 0 ? -errno : r; }

static int reopen(int fd, int flags) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int r = open(path, flags);
    return r < 0 ? -errno : r;
}

static void got(const char* what, int fd) {
    char buf[64] = {0};
    long n = answer(read(fd, buf, sizeof buf - 1));
    printf("%s %ld%s%s\n", what, n, n > 0 ? " " : "", n > 0 ? buf : "");
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    int p[2];
    pipe(p);
    // (Reads that find nothing answer EAGAIN rather than wait.)
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    struct {
        const char* what;
        int end;
        int flags;
    } opens[] = {
        {"the read end opened to write", 0, O_WRONLY},
        {"the write end opened to read", 1, O_RDONLY | O_NONBLOCK},
        {"the read end opened to read and write", 0, O_RDWR | O_NONBLOCK},
        {"the write end opened to write", 1, O_WRONLY},
    };
    int fds[4];
    for (int i = 0; i < 4; i++) {
        fds[i] = reopen(p[opens[i].end], opens[i].flags);
        struct stat a, b;
        fstat(p[0], &a);
        fstat(fds[i], &b);
        printf("%s: %d, the same pipe %d\n", opens[i].what, fds[i] >= 0, fds[i] >= 0 && a.st_ino == b.st_ino);
    }
    printf("written through the first %ld\n", answer(write(fds[0], "one", 3)));
    got("read from the read end", p[0]);
    printf("a read through the first %ld\n", answer(read(fds[0], (char[4]){0}, 4)));
    printf("written through the write end %ld\n", answer(write(p[1], "two", 3)));
    got("read through the second", fds[1]);
    printf("a write through the second %ld\n", answer(write(fds[1], "x", 1)));
    printf("written through the third %ld\n", answer(write(fds[2], "three", 5)));
    got("read through the third", fds[2]);
    printf("written through the fourth %ld\n", answer(write(fds[3], "four", 4)));
    got("read through the second", fds[1]);
    close(p[0]);
    close(p[1]);
    printf("written with the first ends closed %ld\n", answer(write(fds[0], "five", 4)));
    got("read through the second", fds[1]);
    close(fds[0]);
    close(fds[2]);
    close(fds[3]);
    got("with every writer gone, read", fds[1]);
    close(fds[1]);

    // Opens a pipe's link refuses, and a socket's.
    int q[2], s[2];
    pipe(q);
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    struct {
        const char* what;
        int fd;
        int flags;
    } refused[] = {
        {"a pipe's link with O_NOFOLLOW", q[0], O_WRONLY | O_NOFOLLOW},
        {"a pipe's link with O_DIRECTORY", q[0], O_RDONLY | O_DIRECTORY},
        {"a socket's link", s[0], O_RDWR},
    };
    for (int i = 0; i < 3; i++) printf("%s %d\n", refused[i].what, reopen(refused[i].fd, refused[i].flags));

    // The links of a pipe's ends, a socket's and a route netlink socket's:
    // the link names the object by its kind and inode, stat follows it to
    // the object, lstat finds a link.
    int named[] = {q[0], q[1], s[0], socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE)};
    for (int i = 0; i < 4; i++) {
        char path[64], text[64] = {0}, expect[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", named[i]);
        long n = answer(readlink(path, text, sizeof text - 1));
        struct stat own, via, link;
        fstat(named[i], &own);
        snprintf(expect, sizeof expect, "%s:[%lu]", i < 2 ? "pipe" : "socket", (unsigned long)own.st_ino);
        long st = answer(stat(path, &via)), lst = answer(lstat(path, &link));
        printf("link %d: names it %d; stat %ld, the same object %d, its kind %o; lstat %ld, a link %d\n", i,
               n > 0 && strcmp(text, expect) == 0, st, st == 0 && via.st_ino == own.st_ino && via.st_dev == own.st_dev,
               st == 0 ? via.st_mode & S_IFMT : 0, lst, lst == 0 && S_ISLNK(link.st_mode));
    }

    char fifo[256];
    snprintf(fifo, sizeof fifo, "%s/pipe-reopen-fifo", dir);
    unlink(fifo);
    mkfifo(fifo, 0600);
    int fr = open(fifo, O_RDONLY | O_NONBLOCK), fw = open(fifo, O_WRONLY);
    int fw2 = reopen(fr, O_WRONLY);
    printf("a FIFO's read end opened to write %d\n", fw2 >= 0);
    printf("written through it %ld\n", answer(write(fw2, "fifo", 4)));
    got("read from the read end", fr);
    int fr2 = reopen(fw, O_RDONLY | O_NONBLOCK);
    printf("its write end opened to read %d\n", fr2 >= 0);
    printf("written through the write end %ld\n", answer(write(fw, "back", 4)));
    got("read through it", fr2);
    unlink(fifo);
    return 0;
}
