// A thread that waits in a call a signal breaks off gets every signal sent
// to it, however close to its going into the call the signal comes.  The
// main thread sends one at a time, each a little later after the last was
// handled than the one before, and waits for it to be handled: none may be
// left pending while the waiter sleeps on in its call (a write longer than
// the room its handler makes in a named FIFO included).  Then
// what the broken-off call answers, with a handler that restarts calls and
// one that does not, and a copy between files that signals do not break
// off.
#include "rt.h"
RT_START

enum { SYS_fcntl = 25, SYS_socketpair = 199, SYS_recvfrom = 207, SYS_sched_yield = 124, SYS_copy_file_range = 285,
       SYS_lseek = 62 };
enum { SIGUSR1 = 10, SIGUSR2 = 12, ROUNDS = 10000 };

static volatile int handled, waiter_tid, done, gone;
static int fds[2];
static char bytes[8192];
static char stacks[5][32768] __attribute__((aligned(16)));
static volatile int mode;

static void on_signal(int s, void* info, void* uc) {
    (void)s, (void)info, (void)uc;
    // A write to a named FIFO finds room again, less than it writes.
    if (mode == 4) sc(SYS_read, fds[0], bytes + 4096, 4096);
    handled++;
}

static void waiter(void) {
    waiter_tid = (int)sc(SYS_gettid);
    while (!done) {
        switch (mode) {
        case 0: sc(SYS_read, fds[0], bytes, 1); break;
        case 1: sc(SYS_read, fds[0], bytes, sizeof(bytes)); break;
        case 2: sc(SYS_write, fds[1], bytes, 1); break;
        case 3: sc(SYS_recvfrom, fds[0], bytes, 1, 0, 0, 0); break;
        case 4: sc(SYS_write, fds[1], bytes, sizeof(bytes)); break;
        }
    }
    gone = 1;
    sc(SYS_exit, 0);
}

// Waits up to two seconds for the handler to have run `expected` times.
static int wait_handled(int expected) {
    for (long i = 0; i < 200000 && handled != expected; i++) {
        if (i < 2000) {
            sc(SYS_sched_yield);
        } else {
            long ts[2] = {0, 10000};
            sc(SYS_nanosleep, ts, 0);
        }
    }
    return handled == expected;
}

static void run(const char* what, int m) {
    mode = m;
    handled = 0;
    done = 0;
    gone = 0;
    waiter_tid = 0;
    if (m == 3) {
        sc(SYS_socketpair, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, fds);
    } else if (m == 4) {
        sc(33 /* mknodat */, -100, "wake-fifo", 010600 /* S_IFIFO | 0600 */, 0);
        fds[0] = (int)sc(56 /* openat */, -100, "wake-fifo", 04000 /* O_RDONLY | O_NONBLOCK */);
        fds[1] = (int)sc(56 /* openat */, -100, "wake-fifo", 1 /* O_WRONLY */);
        remove_file("wake-fifo");
    } else {
        sc(SYS_pipe2, fds, 0);
    }
    if (m == 4) sc(SYS_fcntl, fds[0], 4 /* F_SETFL */, 04000 /* O_NONBLOCK */);
    if (m == 2) {
        // A full pipe: each write of the waiter waits.
        sc(SYS_fcntl, fds[1], 4 /* F_SETFL */, 04000 /* O_NONBLOCK */);
        while (sc(SYS_write, fds[1], bytes, sizeof(bytes)) > 0) {
        }
        while (sc(SYS_write, fds[1], bytes, 1) > 0) {
        }
        sc(SYS_fcntl, fds[1], 4 /* F_SETFL */, 0);
    }
    spawn_thread(waiter, stacks[m] + sizeof(stacks[m]));
    while (!waiter_tid) sc(SYS_sched_yield);
    long pid = sc(SYS_getpid);
    unsigned long x = 0x9e3779b97f4a7c15ul;
    int expected = 0, lost = 0;
    for (int i = 0; i < ROUNDS; i++) {
        for (volatile unsigned long spin = xorshift(&x) % (1 + i % 4000); spin; spin--) {
        }
        sc(SYS_tgkill, pid, waiter_tid, SIGUSR1);
        expected++;
        if (!wait_handled(expected)) {
            // Left pending: a second signal wakes the waiter to take both.
            lost++;
            sc(SYS_tgkill, pid, waiter_tid, SIGUSR2);
            expected++;
            wait_handled(expected);
        }
    }
    done = 1;
    while (!gone) {
        sc(SYS_tgkill, pid, waiter_tid, SIGUSR2);
        long ts[2] = {0, 1000000};
        sc(SYS_nanosleep, ts, 0);
    }
    sc(SYS_close, fds[0]);
    sc(SYS_close, fds[1]);
    line(what, lost);
}

// A read of an empty pipe that a signal breaks off once the reader waits:
// with SA_RESTART it goes on to the byte written after, without it answers
// EINTR.
static volatile long answer;
static volatile int reader_tid, answered;
static void reader(void) {
    reader_tid = (int)sc(SYS_gettid);
    char c = 0;
    long r = sc(SYS_read, fds[0], &c, 1);
    answer = r == 1 ? c : r;
    answered = 1;
    sc(SYS_exit, 0);
}
static void broken_off(const char* what, int restart, char* stack_top) {
    struct ksigaction sa = {on_signal, 4 /* SA_SIGINFO */ | (restart ? 0x10000000 : 0), 0, 0};
    sc(SYS_rt_sigaction, SIGUSR1, &sa, 0, 8);
    sc(SYS_pipe2, fds, 0);
    reader_tid = 0;
    answered = 0;
    spawn_thread(reader, stack_top);
    while (!reader_tid) sc(SYS_sched_yield);
    long pid = sc(SYS_getpid);
    // Asleep in its read (up to about 10 s).
    for (int i = 0; i < 1000 && thread_state(pid, reader_tid) != 'S'; i++) {
        long ts[2] = {0, 10000000};
        sc(SYS_nanosleep, ts, 0);
    }
    const int before = handled;
    sc(SYS_tgkill, pid, reader_tid, SIGUSR1);
    while (handled == before) sc(SYS_sched_yield);
    sc(SYS_write, fds[1], "r", 1);
    while (!answered) sc(SYS_sched_yield);
    line(what, answer);
    sc(SYS_close, fds[0]);
    sc(SYS_close, fds[1]);
}

static volatile int copier_done;
static volatile int copier_tid;
static void copier_signals(void) {
    long pid = sc(SYS_getpid);
    while (!copier_done) {
        sc(SYS_tgkill, pid, copier_tid, SIGUSR2);
        sc(SYS_sched_yield);
    }
    sc(SYS_exit, 0);
}

int main(void) {
    static const int sigs[] = {SIGUSR1, SIGUSR2, 0};
    catch_signals(on_signal, sigs);
    run("signals left pending by a small read", 0);
    run("by a large read", 1);
    run("by a write to a full pipe", 2);
    run("by a recvfrom", 3);
    run("by a write longer than a named FIFO's room", 4);
    mode = 0;
    static char more[2][32768] __attribute__((aligned(16)));
    broken_off("a read broken off with SA_RESTART", 1, more[0] + sizeof(more[0]));
    broken_off("without", 0, more[1] + sizeof(more[1]));
    // A copy of 4 MiB between files while signals keep coming.
    long in = open_empty("wake-copy-in"), out = open_empty("wake-copy-out");
    for (int i = 0; i < 512; i++) sc(SYS_write, in, bytes, sizeof(bytes));
    sc(SYS_lseek, in, 0, 0);
    copier_tid = (int)sc(SYS_gettid);
    spawn_thread(copier_signals, stacks[0] + sizeof(stacks[0]));
    long copied = 0, r;
    while ((r = sc(SYS_copy_file_range, in, 0, out, 0, 4 << 20, 0)) > 0 || r == -4) copied += r > 0 ? r : 0;
    copier_done = 1;
    line("copied through signals", copied);
    int from_pipe[2];
    sc(SYS_pipe2, from_pipe, 0);
    sc(SYS_write, from_pipe[1], "p", 1);
    line("a copy from a pipe", sc(SYS_copy_file_range, from_pipe[0], 0, out, 0, 1, 0));
    long event = sc(19 /* eventfd2 */, 0, 0);
    line("from an event file", sc(SYS_copy_file_range, event, 0, out, 0, 8, 0));
    line("into one", sc(SYS_copy_file_range, in, 0, event, 0, 8, 0));
    remove_file("wake-copy-in");
    remove_file("wake-copy-out");
    return 0;
}
