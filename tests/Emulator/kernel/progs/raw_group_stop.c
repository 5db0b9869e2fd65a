// A stop signal stops every thread of the process: threads blocked in a
// read of a pipe, a futex wait and sigtimedwait are woken and stop with the
// one that took the signal, none of them runs until SIGCONT, and then the
// read and the futex wait go on while sigtimedwait answers EINTR (as
// signal(7) says of it).
#include "rt.h"
RT_START

enum { SYS_rt_sigtimedwait = 137, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19, SIGUSR1 = 10 };

struct shared {
    int tids[4];
    volatile long results[3];
    volatile int ended[3];
};
static struct shared* sh;
static int data_pipe[2], end_pipe[2];
static volatile int futex_word;
static char stacks[3][16384] __attribute__((aligned(16)));

static void reader(void) {
    sh->tids[1] = (int)sc(SYS_gettid);
    char c = 0;
    long r = sc(SYS_read, data_pipe[0], &c, 1);
    sh->results[0] = r == 1 ? c : r;
    sh->ended[0] = 1;
    sc(SYS_exit, 0);
}
static void futex_waiter(void) {
    sh->tids[2] = (int)sc(SYS_gettid);
    long r;
    do r = sc(SYS_futex, &futex_word, 0 /* FUTEX_WAIT */, 0, 0, 0, 0);
    while (r == -11 && futex_word == 0);
    // The wake may come before the wait is back after the continue: then
    // the wait goes on to find the word changed (EAGAIN), as on Linux.
    // Either way the wait went on: only an EINTR would say otherwise.
    sh->results[1] = r == -11 ? 0 : r;
    sh->ended[1] = 1;
    sc(SYS_exit, 0);
}
static void signal_waiter(void) {
    sh->tids[3] = (int)sc(SYS_gettid);
    unsigned long set = 1ul << (SIGUSR1 - 1);
    sh->results[2] = sc(SYS_rt_sigtimedwait, &set, 0, 0, 8);
    sh->ended[2] = 1;
    sc(SYS_exit, 0);
}

static int child(void) {
    unsigned long usr1 = 1ul << (SIGUSR1 - 1);
    sc(SYS_rt_sigprocmask, 0 /* SIG_BLOCK */, &usr1, 0, 8);
    sh->tids[0] = (int)sc(SYS_gettid);
    void (*fns[3])(void) = {reader, futex_waiter, signal_waiter};
    for (int i = 0; i < 3; i++) spawn_thread(fns[i], stacks[i] + sizeof stacks[i]);
    char c;
    sc(SYS_read, end_pipe[0], &c, 1);
    futex_word = 1;
    sc(SYS_futex, &futex_word, 1 /* FUTEX_WAKE */, 1, 0, 0, 0);
    for (int i = 0; i < 3; i++)
        while (!sh->ended[i]) {
            long ts[2] = {0, 1000000};
            sc(SYS_nanosleep, ts, 0);
        }
    line("read goes on", sh->results[0]);
    line("futex wait goes on", sh->results[1]);
    line("sigtimedwait", sh->results[2]);
    return 0;
}

// Waits (up to about 10 s) until every thread listed shows `want`.
static int all_show(long pid, int first, int count, char want) {
    for (int tries = 0; tries < 1000; tries++) {
        int all = 1;
        for (int i = first; i < first + count; i++)
            if (thread_state(pid, sh->tids[i]) != want) all = 0;
        if (all) return 1;
        long ts[2] = {0, 10000000};
        sc(SYS_nanosleep, ts, 0);
    }
    return 0;
}

int main(void) {
    sh = (struct shared*)sc(SYS_mmap, 0, 4096, 3, 0x21 /* MAP_SHARED | MAP_ANONYMOUS */, -1, 0);
    sc(SYS_pipe2, data_pipe, 0);
    sc(SYS_pipe2, end_pipe, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) sc(SYS_exit_group, child());
    // Every thread must have run before the stop: one stopped before its
    // first instruction has no id to look up.
    while (!sh->tids[1] || !sh->tids[2] || !sh->tids[3]) {
        long ts[2] = {0, 1000000};
        sc(SYS_nanosleep, ts, 0);
    }
    // sigtimedwait must have begun before the stop for its EINTR.
    all_show(pid, 3, 1, 'S');
    sc(SYS_kill, pid, SIGSTOP);
    int status = -1;
    sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0);
    line("stopped", status == 0x137f);
    line("every thread stopped", all_show(pid, 0, 4, 'T'));
    sc(SYS_write, data_pipe[1], "x", 1);
    long ts[2] = {0, 50000000};
    sc(SYS_nanosleep, ts, 0);
    line("no call ended while stopped", !sh->ended[0] && !sh->ended[1] && !sh->ended[2]);
    line("every thread still stopped", all_show(pid, 0, 4, 'T'));
    sc(SYS_kill, pid, SIGCONT);
    sc(SYS_kill, pid, SIGUSR1);
    sc(SYS_write, end_pipe[1], "e", 1);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("status", status);
    return 0;
}
