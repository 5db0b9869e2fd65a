// A pty's master once its slave is closed reads what the slave wrote and
// then answers EIO, polls as hung up and still takes writes; the slave
// opened again reads and writes anew. A slave whose master is closed reads
// the end of the file and answers EIO to writes.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static long answer(long r) { return r < 0 ? -errno : r; }

static void got(const char* what, int fd) {
    char buf[16] = {0};
    long n = answer(read(fd, buf, sizeof buf - 1));
    for (char* c = buf; *c; c++)
        if (*c == '\r' || *c == '\n') *c = '.';
    printf("  %s: %ld%s%s\n", what, n, n > 0 ? " " : "", n > 0 ? buf : "");
}

static void ready(const char* what, int fd) {
    struct pollfd p = {fd, POLLIN | POLLOUT, 0};
    int n = poll(&p, 1, 0);
    printf("  %s: %d%s%s%s%s\n", what, n, p.revents & POLLIN ? " in" : "", p.revents & POLLOUT ? " out" : "",
           p.revents & POLLHUP ? " hup" : "", p.revents & POLLERR ? " err" : "");
}

int main(void) {
    int m, s;
    char name[64];
    printf("the slave closed:\n");
    openpty(&m, &s, name, NULL, NULL);
    close(s);
    ready("poll", m);
    got("read", m);
    got("read again", m);
    s = open(name, O_RDWR | O_NOCTTY);
    printf("  the slave opened again: %s\n", s >= 0 ? "yes" : strerror(errno));
    write(s, "back\n", 5);
    got("read", m);
    close(s);
    close(m);

    printf("the slave wrote and closed:\n");
    openpty(&m, &s, name, NULL, NULL);
    write(s, "hi\n", 3);
    close(s);
    ready("poll", m);
    got("read", m);
    got("read again", m);
    printf("  write: %ld\n", answer(write(m, "x", 1)));
    close(m);

    printf("the master closed:\n");
    openpty(&m, &s, name, NULL, NULL);
    write(m, "hi\n", 3);
    close(m);
    ready("poll", s);
    got("read", s);
    printf("  write: %ld\n", answer(write(s, "x", 1)));
    close(s);
    return 0;
}
