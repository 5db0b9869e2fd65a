// Calls that would wait, entered with a signal pending: a tracer sends the
// signal while the caller stops on its way into the call, so that it is
// pending as the call begins. The call waits for nothing and the handler
// runs; without SA_RESTART the call answers EINTR, with it the call is made
// again and waits for what the tracer then gives it (a byte, room, a
// connection, room in a listener's backlog, a writer at a named FIFO's
// other end). One that has what it would wait for (a connection waiting)
// takes it all the same.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/ptrace.h>
#include <unistd.h>

#include "trace_entries.h"

static volatile int handled;
static void on_signal(int s) { (void)s; handled++; }

enum {
    READ_PIPE, READ_FIFO, WRITE_PIPE, RECV, SEND, RECVMSG, SENDMSG, READ_SOCKET, WRITE_SOCKET, TIMED_RECV, ACCEPT,
    ACCEPT_READY, CONNECT_LOCAL, TIMED_CONNECT, CONNECT_TCP, OPEN_FIFO
};
static const struct {
    const char* what;
    long nr;
} kinds[] = {
    {"read of an empty pipe", SYS_read},        {"read of an empty named FIFO", SYS_read},
    {"write into a full pipe", SYS_write},      {"recv from an empty socket", SYS_recvfrom},
    {"send into a full socket", SYS_sendto},    {"recvmsg from an empty socket", SYS_recvmsg},
    {"sendmsg into a full socket", SYS_sendmsg}, {"read of an empty socket", SYS_read},
    {"write into a full socket", SYS_write},    {"recv from an empty socket with a timeout", SYS_recvfrom},
    {"accept with none waiting", SYS_accept4},  {"accept with one waiting", SYS_accept4},
    {"connect to a full local listener", SYS_connect},
    {"connect to a full local listener with a timeout", SYS_connect},
    {"connect to a full TCP listener", SYS_connect},
    {"open of a named FIFO with no writer", SYS_openat},
};
static int ends[2], listener;
static struct sockaddr_un addr;
static struct sockaddr_in inet_addr;
static socklen_t addr_len;
static char buf[1 << 20];
static char fifo_path[256];
static pid_t fifo_writer = -1;

static void fill(int fd) {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (write(fd, buf, sizeof buf) > 0) {
    }
    fcntl(fd, F_SETFL, 0);
}
static void set_up(int kind, const char* dir) {
    switch (kind) {
        case READ_FIFO: {
            char path[256];
            snprintf(path, sizeof path, "%s/sae-fifo", dir);
            unlink(path);
            mkfifo(path, 0600);
            ends[0] = open(path, O_RDONLY | O_NONBLOCK);
            ends[1] = open(path, O_WRONLY);
            fcntl(ends[0], F_SETFL, 0);
            unlink(path);
            break;
        }
        case ACCEPT:
        case ACCEPT_READY:
        case CONNECT_LOCAL:
        case TIMED_CONNECT:
            listener = socket(AF_UNIX, SOCK_STREAM, 0);
            memset(&addr, 0, sizeof addr);
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "signal-at-entry-%d", (int)getpid());
            addr_len = (socklen_t)(sizeof(sa_family_t) + 1 + strlen(addr.sun_path + 1));
            bind(listener, (struct sockaddr*)&addr, addr_len);
            listen(listener, kind == ACCEPT || kind == ACCEPT_READY ? 4 : 0);
            ends[0] = ends[1] = -1;
            if (kind == ACCEPT_READY) {
                ends[1] = socket(AF_UNIX, SOCK_STREAM, 0);
                connect(ends[1], (struct sockaddr*)&addr, addr_len);
            }
            // A backlog of none holds one connection; the next waits.
            if (kind == CONNECT_LOCAL || kind == TIMED_CONNECT) {
                ends[1] = socket(AF_UNIX, SOCK_STREAM, 0);
                connect(ends[1], (struct sockaddr*)&addr, addr_len);
                ends[0] = socket(AF_UNIX, SOCK_STREAM, 0);
            }
            break;
        case CONNECT_TCP:
            listener = socket(AF_INET, SOCK_STREAM, 0);
            memset(&inet_addr, 0, sizeof inet_addr);
            inet_addr.sin_family = AF_INET;
            inet_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(listener, (struct sockaddr*)&inet_addr, sizeof inet_addr);
            addr_len = sizeof inet_addr;
            getsockname(listener, (struct sockaddr*)&inet_addr, &addr_len);
            listen(listener, 0);
            ends[1] = socket(AF_INET, SOCK_STREAM, 0);
            connect(ends[1], (struct sockaddr*)&inet_addr, sizeof inet_addr);
            ends[0] = socket(AF_INET, SOCK_STREAM, 0);
            break;
        case OPEN_FIFO:
            snprintf(fifo_path, sizeof fifo_path, "%s/sae-open-fifo", dir);
            unlink(fifo_path);
            mkfifo(fifo_path, 0600);
            ends[0] = ends[1] = -1;
            break;
        case READ_PIPE:
        case WRITE_PIPE: pipe(ends); break;
        default: socketpair(AF_UNIX, SOCK_STREAM, 0, ends); break;
    }
    if (kind == WRITE_PIPE || kind == SEND || kind == SENDMSG || kind == WRITE_SOCKET) fill(ends[1]);
    if (kind == TIMED_RECV || kind == TIMED_CONNECT) {
        struct timeval tv = {30, 0};
        setsockopt(ends[0], SOL_SOCKET, kind == TIMED_RECV ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
    }
}
static long call(int kind) {
    struct iovec v = {buf, 1};
    struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1};
    switch (kind) {
        case RECV:
        case TIMED_RECV: return syscall(SYS_recvfrom, ends[0], buf, 1, 0, 0, 0);
        case RECVMSG: return syscall(SYS_recvmsg, ends[0], &m, 0);
        case SENDMSG: return syscall(SYS_sendmsg, ends[1], &m, 0);
        case SEND: return syscall(SYS_sendto, ends[1], buf, 1, 0, 0, 0);
        case WRITE_PIPE:
        case WRITE_SOCKET: return syscall(SYS_write, ends[1], buf, 1);
        case ACCEPT:
        case ACCEPT_READY: {
            long r = syscall(SYS_accept4, listener, 0, 0, 0);
            return r >= 0 ? 1 : r;  // (1: a descriptor of the connection)
        }
        case CONNECT_LOCAL:
        case TIMED_CONNECT: return syscall(SYS_connect, ends[0], &addr, addr_len);
        case CONNECT_TCP: return syscall(SYS_connect, ends[0], &inet_addr, sizeof inet_addr);
        case OPEN_FIFO: {
            int fd = open(fifo_path, O_RDONLY);
            return fd >= 0 ? 1 : fd;  // (1: a descriptor of the FIFO)
        }
        default: return syscall(SYS_read, ends[0], buf, 1);
    }
}
// What the call made again takes.
static void give(int kind) {
    switch (kind) {
        case WRITE_PIPE:
        case SEND:
        case SENDMSG:
        case WRITE_SOCKET:
            fcntl(ends[0], F_SETFL, O_NONBLOCK);
            while (read(ends[0], buf, sizeof buf) > 0) {
            }
            break;
        case ACCEPT: connect(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr*)&addr, addr_len); break;
        case CONNECT_LOCAL:
        case TIMED_CONNECT:
        case CONNECT_TCP: close(accept(listener, 0, 0)); break;
        case OPEN_FIFO:
            // (A writer of its own, whose open waits for the reader's.)
            if ((fifo_writer = fork()) == 0) _exit(open(fifo_path, O_WRONLY) < 0);
            break;
        default: write(ends[1], "x", 1); break;
    }
}

static void caller(int kind, int restart) {
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGUSR1, &sa, 0);
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    raise(SIGSTOP);
    long r = call(kind);
    if (r < 0) r = -errno;
    printf("  answer %ld, handled %d\n", r, handled);
    fflush(stdout);
    _exit(0);
}

// The signal as the call goes in; what it waits for only as it goes in
// again.
struct entry_state {
    int kind, entries;
};
static void at_entry(pid_t pid, const struct ptrace_syscall_info* info, void* arg) {
    struct entry_state* st = arg;
    if ((long)info->entry.nr != kinds[st->kind].nr) return;
    if (st->entries++ == 0)
        kill(pid, SIGUSR1);
    else
        give(st->kind);
}

static void one(int kind, int restart, const char* dir) {
    printf("%s, %s:\n", kinds[kind].what, restart ? "SA_RESTART" : "no SA_RESTART");
    fflush(stdout);
    set_up(kind, dir);
    pid_t pid = fork();
    if (pid == 0) caller(kind, restart);
    struct entry_state st = {kind, 0};
    trace_entries(pid, at_entry, &st);
    close(ends[0]);
    close(ends[1]);
    if (kind >= ACCEPT && kind != OPEN_FIFO) close(listener);
    if (kind == OPEN_FIFO) {
        if (fifo_writer > 0) {
            // (Its open is let go should the reader's have failed.)
            int fd = open(fifo_path, O_RDONLY | O_NONBLOCK);
            waitpid(fifo_writer, 0, 0);
            close(fd);
            fifo_writer = -1;
        }
        unlink(fifo_path);
    }
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    for (unsigned k = 0; k < sizeof kinds / sizeof kinds[0]; k++)
        for (int restart = 0; restart < 2; restart++) one((int)k, restart, dir);
    return 0;
}
