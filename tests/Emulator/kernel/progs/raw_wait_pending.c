// A wait for signals that another signal, pending as the wait begins,
// ends at once. The child is stopped by its tracer at the entry of a
// sigtimedwait for SIGUSR1 only, after it last looked at its signals; the
// tracer sends it a SIGTERM (default action) and lets it run on. The wait
// must answer EINTR at once, and the SIGTERM is taken (its signal stop
// comes to the tracer); a wait that slept out its two seconds would answer
// EAGAIN.
#include "rt.h"
RT_START

#define PTRACE 117
#define WAIT_TIMEOUT 137

int main(void) {
    long pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
    if (pid == 0) {
        sc(PTRACE, 0 /* TRACEME */, 0, 0, 0);
        sc(SYS_kill, sc(SYS_getpid), 19 /* SIGSTOP */);
        unsigned long set = 1ul << (10 - 1);  // SIGUSR1
        long ts[2] = {2, 0};
        sc(WAIT_TIMEOUT, &set, 0, ts, 8);
        sc(SYS_exit_group, 40);
    }
    int status = 0;
    sc(SYS_wait4, pid, &status, 0, 0);
    line("stopped", status);
    sc(PTRACE, 24 /* SYSCALL */, pid, 0, 0);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("at the call's entry", status);
    long regs[34];
    struct { void* base; long len; } iov = {regs, sizeof(regs)};
    sc(PTRACE, 0x4204 /* GETREGSET */, pid, 1 /* NT_PRSTATUS */, &iov);
    line("call", regs[8]);
    sc(SYS_kill, pid, 15 /* SIGTERM */);
    sc(PTRACE, 24 /* SYSCALL */, pid, 0, 0);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("at the call's exit", status);
    sc(PTRACE, 0x4204 /* GETREGSET */, pid, 1 /* NT_PRSTATUS */, &iov);
    line("result", regs[0]);
    sc(PTRACE, 7 /* CONT */, pid, 0, 0);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("signal stop", status);
    sc(PTRACE, 7 /* CONT */, pid, 0, 15);
    sc(SYS_wait4, pid, &status, 0, 0);
    line("ended", status);
    return 0;
}
