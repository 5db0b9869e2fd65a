// A call that a signal without a handler reaches goes on: the main thread
// reads a pipe while another thread blocks SIGCHLD and SIGWINCH (so they
// stay pending for the process instead of being thrown away) and a child
// exits, then a SIGWINCH comes; the read answers only when the other
// thread writes, with its byte, never EINTR.
#include "rt.h"
RT_START

static char stack[65536] __attribute__((aligned(16)));
static int fds[2];
static volatile int blocked;

static void other(void) {
    unsigned long set = (1ul << (17 - 1)) | (1ul << (28 - 1));  // SIGCHLD, SIGWINCH
    sc(SYS_rt_sigprocmask, 0 /* SIG_BLOCK */, &set, 0, 8);
    blocked = 1;
    sc(SYS_futex, &blocked, 1 /* WAKE */, 1);
    long pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
    if (pid == 0) sc(SYS_exit_group, 0);
    long ts[2] = {0, 100000000};
    sc(SYS_nanosleep, ts, 0);
    sc(SYS_kill, sc(SYS_getpid), 28);
    sc(SYS_nanosleep, ts, 0);
    sc(SYS_write, fds[1], "x", 1);
    sc(SYS_exit, 0);
}

int main(void) {
    sc(SYS_pipe2, fds, 0);
    spawn_thread(other, stack + sizeof(stack));
    wait_flag(&blocked);
    char c = 0;
    long n = sc(SYS_read, fds[0], &c, 1);
    line("read", n);
    line("byte", c);
    int status = 0;
    line("child waited", sc(SYS_wait4, -1, &status, 0, 0) > 0);
    return 0;
}
