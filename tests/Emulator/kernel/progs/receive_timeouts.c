// Receives on sockets with a receive timeout (SO_RCVTIMEO): what each
// answers, and whether it waited the timeout out. An empty local stream's
// and datagram socket's recv, read and recvmsg answer EAGAIN after the
// time; a MSG_WAITALL receive that has the first bytes answers them when
// the time passes before the rest. A negative time never waits; a timeout
// set back to none waits for the input; an accepted TCP connection has the
// listener's timeout, a local one none; a listening socket's receive
// answers at once, also once shut for reading (a TCP one listens no more).
// The expected lines are a native run's.
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { WAIT_MS = 100 };
static long R(long r) { return r < 0 ? -errno : r; }

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void set_timeout(int fd, long sec, long usec) {
    struct timeval tv = {sec, usec};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv)) printf("setsockopt %d\n", errno);
}

enum call { RECV, READ, RECVMSG };
static const char* calls[] = {"recv", "read", "recvmsg"};

// One call on r, printed with the time it took (at least the timeout, or
// less).
static void timed_call(const char* what, int r, enum call c, int flags) {
    char b[100];
    struct iovec iov = {b, sizeof b};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
    const double start = now_ms();
    long got = R(c == RECV ? recv(r, b, sizeof b, flags) : c == READ ? read(r, b, sizeof b) : recvmsg(r, &m, flags));
    const double took = now_ms() - start;
    printf("%-28s %-7s: %ld, %s\n", what, calls[c], got,
           took >= WAIT_MS - 5 ? "after the timeout" : "before the timeout");
}

// 10 bytes written to fd twice the timeout from now, by another thread.
static int later_fd;
static void* write_later(void* arg) {
    (void)arg;
    usleep(2 * WAIT_MS * 1000);
    write(later_fd, "0123456789", 10);
    return 0;
}
static pthread_t later(int fd) {
    pthread_t t;
    later_fd = fd;
    pthread_create(&t, 0, write_later, 0);
    return t;
}

// A listener l of the family, set a timeout of WAIT_MS, and a connection
// to it: the accepted end in *s, the client in *c.
static void accepted(int family, int* l, int* s, int* c) {
    struct sockaddr_storage st = {0};
    socklen_t len;
    if (family == AF_UNIX) {
        struct sockaddr_un* u = (struct sockaddr_un*)&st;
        u->sun_family = AF_UNIX;
        strcpy(u->sun_path, "receive-timeouts.sock");
        unlink(u->sun_path);
        len = sizeof *u;
    } else {
        struct sockaddr_in* a = (struct sockaddr_in*)&st;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    *l = socket(family, SOCK_STREAM, 0);
    bind(*l, (struct sockaddr*)&st, len);
    getsockname(*l, (struct sockaddr*)&st, &len);
    set_timeout(*l, 0, WAIT_MS * 1000);
    listen(*l, 4);
    *c = socket(family, SOCK_STREAM, 0);
    connect(*c, (struct sockaddr*)&st, len);
    *s = accept(*l, 0, 0);
}

static void udp_pair(int* r, int* w) {
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof a;
    *r = socket(AF_INET, SOCK_DGRAM, 0);
    bind(*r, (struct sockaddr*)&a, sizeof a);
    getsockname(*r, (struct sockaddr*)&a, &len);
    *w = socket(AF_INET, SOCK_DGRAM, 0);
    connect(*w, (struct sockaddr*)&a, sizeof a);
}

int main(void) {
    setvbuf(stdout, 0, _IONBF, 0);
    // (A receive that waits for ever ends here.)
    alarm(30);
    int sv[2], u[2];
    for (int c = RECV; c <= RECVMSG; c++) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        set_timeout(sv[0], 0, WAIT_MS * 1000);
        timed_call("empty local stream", sv[0], c, 0);
        write(sv[1], "0123456789", 10);
        if (c != READ) timed_call("local stream, all of 100", sv[0], c, MSG_WAITALL);
        write(sv[1], "0123456789", 10);
        timed_call("local stream holding 10", sv[0], c, 0);
        close(sv[0]);
        close(sv[1]);
        udp_pair(&u[0], &u[1]);
        set_timeout(u[0], 0, WAIT_MS * 1000);
        timed_call("empty datagram socket", u[0], c, 0);
        close(u[0]);
        close(u[1]);
    }
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    set_timeout(sv[0], -1, 0);
    timed_call("negative timeout", sv[0], RECV, 0);
    set_timeout(sv[0], 0, WAIT_MS * 1000);
    set_timeout(sv[0], 0, 0);
    pthread_t t = later(sv[1]);
    timed_call("timeout set back to none", sv[0], RECV, 0);
    pthread_join(t, 0);
    close(sv[0]);
    close(sv[1]);
    for (int unix_ = 0; unix_ < 2; unix_++) {
        int l, s, c;
        accepted(unix_ ? AF_UNIX : AF_INET, &l, &s, &c);
        t = later(c);
        timed_call(unix_ ? "accepted local stream" : "accepted TCP stream", s, RECV, 0);
        pthread_join(t, 0);
        timed_call(unix_ ? "local listener" : "TCP listener", l, RECV, 0);
        shutdown(l, SHUT_RD);
        timed_call(unix_ ? "local listener, shut" : "TCP listener, shut", l, RECV, 0);
        close(l);
        close(s);
        close(c);
    }
    unlink("receive-timeouts.sock");
    return 0;
}
