// Receives on sockets with a receive timeout (SO_RCVTIMEO): what each
// answers, and whether it waited the timeout out. An empty local stream's
// and datagram socket's recv, read and recvmsg answer EAGAIN after the
// time; a MSG_WAITALL receive that has the first bytes answers them when
// the time passes before the rest.  The expected lines are a native run's.
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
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
    return 0;
}
