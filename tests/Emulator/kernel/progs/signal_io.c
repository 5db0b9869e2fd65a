// Calls a signal comes to while they move bytes between files: what
// arrives at the far end, what offsets say, and what the calls answer.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <linux/ptrace.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trace_entries.h"
#include "io_setup.h"

enum { SIZE = 1 << 20 };
static unsigned char pattern[SIZE];
static volatile int handled;
static void on_signal(int s) { (void)s; handled++; }

static int file_of_pattern(const char* path) {
    for (int i = 0; i < SIZE; i++) pattern[i] = (unsigned char)(i * 7 + i / 4093);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (write(fd, pattern, SIZE) != SIZE) return -1;
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// ---- sendfile: every byte of the file arrives once, in order ----

struct drain {
    int fd;
    long got;
    int same;
};
static void* drainer(void* p) {
    struct drain* d = p;
    static unsigned char buf[65536];
    d->same = 1;
    ssize_t n;
    while ((n = read(d->fd, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (d->got + n > SIZE || memcmp(buf, pattern + d->got, (size_t)n) != 0) d->same = 0;
        d->got += n;
    }
    return 0;
}

static volatile int sending_done;
static pthread_t sender;
static void* signaller(void* p) {
    (void)p;
    while (!sending_done) {
        pthread_kill(sender, SIGUSR1);
        sched_yield();
    }
    return 0;
}

// into a pipe a thread reads while signals keep coming to the sender;
// `at` sends from an offset of its own, else from the file's.
static void sendfile_through_signals(const char* what, int in, int at) {
    int p[2];
    pipe(p);
    lseek(in, 0, SEEK_SET);
    struct drain d = {p[0], 0, 0};
    pthread_t r, s;
    pthread_create(&r, 0, drainer, &d);
    sender = pthread_self();
    sending_done = 0;
    pthread_create(&s, 0, signaller, 0);
    off_t off = 0;
    long sent = 0;
    while (sent < SIZE) {
        ssize_t n = sendfile(p[1], in, at ? &off : 0, SIZE - sent);
        if (n > 0) sent += n;
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    sending_done = 1;
    pthread_join(s, 0);
    close(p[1]);
    pthread_join(r, 0);
    printf("%s: sent %ld, arrived %ld, same bytes %d, offset %ld\n", what, sent, d.got, d.same,
           at ? (long)off : (long)lseek(in, 0, SEEK_CUR));
    close(p[0]);
}

// into a socket that takes no more for now: EAGAIN, and what it did not
// take is sent by the next call.
static void sendfile_through_eagain(int in) {
    int s[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    fcntl(s[0], F_SETFL, O_NONBLOCK);
    lseek(in, 0, SEEK_SET);
    static unsigned char got[SIZE];
    long sent = 0, arrived = 0, refused = 0;
    while (arrived < SIZE) {
        ssize_t n;
        while ((n = sendfile(s[0], in, 0, SIZE - sent)) > 0) sent += n;
        if (n < 0 && errno == EAGAIN) refused++;
        else if (n < 0 || sent < SIZE) break;
        ssize_t m;
        while ((m = recv(s[1], got + arrived, SIZE - arrived, MSG_DONTWAIT)) > 0) arrived += m;
    }
    printf("sendfile into a full socket: sent %ld, arrived %ld, same bytes %d, offset %ld, refused %d\n", sent, arrived,
           memcmp(got, pattern, SIZE) == 0, (long)lseek(in, 0, SEEK_CUR), refused > 0);
    close(s[0]);
    close(s[1]);
}

// into a socket whose small buffer takes part of a write (a host write of
// ours, Linux's own sendfile takes whole pages): what each call
// answers is what arrived, and the file's position (or the call's offset)
// moves by that, never by what was read for the write; `at` sends from an
// offset of its own.
static void sendfile_through_short_writes(const char* what, int in, int at) {
    int s[2];
    small_nonblocking_pair(s);
    lseek(in, 0, SEEK_SET);
    static unsigned char got[SIZE];
    off_t off = 0;
    long sent = 0, arrived = 0;
    while (arrived < SIZE) {
        ssize_t n;
        while ((n = sendfile(s[0], in, at ? &off : 0, SIZE - sent)) > 0) sent += n;
        if (n < 0 && errno != EAGAIN) break;
        if (n == 0 && sent < SIZE) break;
        ssize_t m;
        while ((m = recv(s[1], got + arrived, SIZE - arrived, MSG_DONTWAIT)) > 0) arrived += m;
    }
    printf("%s: sent %ld, arrived %ld, same bytes %d, offset %ld\n", what, sent, arrived,
           memcmp(got, pattern, SIZE) == 0, at ? (long)off : (long)lseek(in, 0, SEEK_CUR));
    close(s[0]);
    close(s[1]);
}

// ---- calls that wait, broken off by a handler ----

// A lock held by another descriptor, or a sendfile into a full pipe.
static int lock_fd, send_kind, full[2];
static volatile int lock_answer, lock_answered;
static volatile pid_t locker_tid;
static void* locker(void* p) {
    (void)p;
    locker_tid = (pid_t)syscall(SYS_gettid);
    long r = send_kind ? sendfile(full[1], lock_fd, 0, 100) : flock(lock_fd, LOCK_EX);
    lock_answer = r < 0 ? -errno : (int)r;
    lock_answered = 1;
    return 0;
}
static char state_of(pid_t tid) {
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return '?';
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return '?';
    buf[n] = 0;
    char* e = strrchr(buf, ')');
    return e && e[1] == ' ' ? e[2] : '?';
}
static void broken_off(const char* what, const char* path, int restart, int kind) {
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGUSR1, &sa, 0);
    int holder = open(path, O_RDONLY);
    lock_fd = open(path, O_RDONLY);
    send_kind = kind;
    static char b[65536];
    if (kind) {
        pipe(full);
        fcntl(full[1], F_SETFL, O_NONBLOCK);
        while (write(full[1], b, sizeof b) > 0) {
        }
        fcntl(full[1], F_SETFL, 0);
    } else {
        flock(holder, LOCK_EX);
    }
    locker_tid = 0;
    lock_answered = 0;
    pthread_t t;
    pthread_create(&t, 0, locker, 0);
    while (!locker_tid) sched_yield();
    for (int i = 0; i < 1000 && state_of(locker_tid) != 'S'; i++) usleep(10000);
    int before = handled;
    syscall(SYS_tgkill, getpid(), locker_tid, SIGUSR1);
    while (handled == before) sched_yield();
    // The handler has run: a call made again waits on for the lock or the
    // room.
    for (int i = 0; i < 1000 && !lock_answered && state_of(locker_tid) != 'S'; i++) usleep(10000);
    close(holder);
    if (kind) read(full[0], b, sizeof b);
    pthread_join(t, 0);
    printf("%s %d\n", what, lock_answer);
    close(lock_fd);
    if (kind) {
        close(full[0]);
        close(full[1]);
    }
}

// ---- copy_file_range: which fault it answers first ----

static void copy_range_answers(const char* dir) {
    char path[256], app[256];
    snprintf(path, sizeof path, "%s/sio-copy", dir);
    snprintf(app, sizeof app, "%s/sio-append", dir);
    int in = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    write(in, "abcdefgh", 8);
    int append = open(app, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    int p[2];
    pipe(p);
    write(p[1], "p", 1);
    loff_t* bad = (loff_t*)8;
    loff_t zero = 0;
    struct {
        const char* what;
        int in;
        loff_t* off_in;
        int out;
        loff_t* off_out;
    } cases[] = {
        {"copy into an O_APPEND file", in, &zero, append, 0},
        {"its offset pointer bad", in, &zero, append, bad},
        {"from a pipe with its offset pointer bad", p[0], bad, in, 0},
        {"into a pipe with its offset pointer bad", in, &zero, p[1], bad},
        {"from a directory with its offset pointer bad", open(dir, O_RDONLY), bad, in, 0},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        ssize_t r = copy_file_range(cases[i].in, cases[i].off_in, cases[i].out, cases[i].off_out, 4, 0);
        printf("%s %ld\n", cases[i].what, r < 0 ? (long)-errno : (long)r);
    }
    struct stat st;
    fstat(append, &st);
    printf("the O_APPEND file's length %ld\n", (long)st.st_size);
    unlink(path);
    unlink(app);
}


// ---- a write longer than a pipe's room, made with a signal pending ----
// A tracer sends the signal while the writer stops on its way into the
// write, so that it is pending as the write begins: the write takes what
// fits and answers that, as Linux answers it, instead of waiting with the
// signal left pending.

// Then many one-byte writes into a named FIFO with room, a signal pending
// as each begins: each writes its byte, and what the write made for itself
// to get there is gone after it (the writer's host descriptors do not grow
// with the writes).
enum { FIFO_WRITES = 200 };
// Both ends of a named FIFO made at `path`, which is gone again.
static void fifo_pair(const char* path, int fds[2]) {
    unlink(path);
    mkfifo(path, 0600);
    fds[0] = open(path, O_RDONLY | O_NONBLOCK);
    fds[1] = open(path, O_WRONLY);
    unlink(path);
}

// The writer counts the signals it takes, asks to be traced and stops for
// its tracer to take it.
static void stop_for_the_tracer(void) {
    handled = 0;
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, 0);
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    raise(SIGSTOP);
}

static void writer_of(int kind, const char* dir) {
    int fds[2];
    char path[256];
    snprintf(path, sizeof path, "%s/sio-fifo", dir);
    if (kind == 2) {
        fifo_pair(path, fds);
        stop_for_the_tracer();
        int ones = 0;
        char c = 'x';
        for (int i = 0; i < FIFO_WRITES; i++) {
            if (syscall(SYS_write, fds[1], &c, 1) == 1) ones++;
            read(fds[0], &c, 1);
        }
        printf("  writes %d, of one byte each %d, handled %d\n", FIFO_WRITES, ones, handled);
        fflush(stdout);
        _exit(0);
    }
    if (kind == 0) {
        fifo_pair(path, fds);
    } else {
        pipe(fds);
    }
    static char b[65536];
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    while (write(fds[1], b, sizeof b) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    read(fds[0], b, 4096);
    stop_for_the_tracer();
    long r = syscall(SYS_write, fds[1], b, 8192);
    if (r < 0) r = -errno;
    printf("  answer %ld, handled %d\n", r, handled);
    fflush(stdout);
    _exit(0);
}

// The signal as the write goes in: the first write's, or each one-byte
// write's into the FIFO (kind 2).
struct write_state {
    int kind, sent;
};
static void at_write(pid_t pid, const struct ptrace_syscall_info* info, void* arg) {
    struct write_state* st = arg;
    if ((st->sent && st->kind != 2) || info->entry.nr != SYS_write || (st->kind == 2 && info->entry.args[2] != 1)) return;
    kill(pid, SIGUSR1);
    st->sent = 1;
}

static void write_with_a_signal_pending(const char* what, int kind, const char* dir) {
    printf("%s:\n", what);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) writer_of(kind, dir);
    struct write_state st = {kind, 0};
    trace_entries(pid, at_write, &st);
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    // (Traced: qemu-user traces no guest.)
    if (argc > 2 && strcmp(argv[2], "traced") == 0) {
        write_with_a_signal_pending("a write longer than a named FIFO's room", 0, dir);
        write_with_a_signal_pending("a pipe's", 1, dir);
        return 0;
    }
    if (argc > 2 && strcmp(argv[2], "fifo-writes") == 0) {
        write_with_a_signal_pending("one-byte writes into a named FIFO", 2, dir);
        return 0;
    }
    char path[256];
    snprintf(path, sizeof path, "%s/sio-in", dir);
    int in = file_of_pattern(path);
    // (A sendfile a signal breaks off: qemu-user's does not break off.)
    if (argc > 2 && strcmp(argv[2], "sendfile") == 0) {
        broken_off("sendfile into a full pipe broken off with SA_RESTART", path, 1, 1);
        broken_off("without", path, 0, 1);
        unlink(path);
        return 0;
    }
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, 0);
    sendfile_through_eagain(in);
    sendfile_through_short_writes("sendfile into a socket that takes part of a write", in, 0);
    sendfile_through_short_writes("from an offset of its own", in, 1);
    sendfile_through_signals("sendfile into a pipe through signals", in, 0);
    sendfile_through_signals("from an offset of its own", in, 1);
    broken_off("flock broken off with SA_RESTART", path, 1, 0);
    broken_off("without", path, 0, 0);
    copy_range_answers(dir);
    unlink(path);
    return 0;
}
