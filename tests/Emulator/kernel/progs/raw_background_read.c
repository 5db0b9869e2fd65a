// A read of the controlling terminal from a background process group
// sends SIGTTIN, and a stop signal sent throws away a SIGCONT waiting
// (here one the reader blocks), as any other sender's does.
#include "rt.h"
#include "pty.h"
RT_START

enum { SYS_openat = 56, SYS_setsid = 157, SYS_setpgid = 154, SYS_rt_sigpending = 136, AT_FDCWD = -100,
       O_RDWR = 2, SIGCHLD = 17, SIGCONT = 18, SIGTTIN = 21 };

static volatile int handled;
static void on_ttin(int s, void* i, void* u) {
    (void)i, (void)u;
    handled = s;
}

static long fork_(void) { return sc(SYS_clone, SIGCHLD, 0, 0, 0, 0); }

static long cont_pending(void) {
    unsigned long p = 0;
    sc(SYS_rt_sigpending, &p, 8);
    return (p >> (SIGCONT - 1)) & 1;
}

static int reader(long slave) {
    sc(SYS_setpgid, 0, 0);
    struct ksigaction sa = {on_ttin, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, SIGTTIN, &sa, 0, 8);
    unsigned long cont = 1ul << (SIGCONT - 1);
    sc(SYS_rt_sigprocmask, 0, &cont, 0, 8);
    sc(SYS_kill, sc(SYS_getpid), SIGCONT);
    line("SIGCONT pending before", cont_pending());
    char ch;
    line("read", sc(SYS_read, slave, &ch, 1));
    line("SIGTTIN handled", handled == SIGTTIN);
    line("SIGCONT pending after", cont_pending());
    return 0;
}

int main(void) {
    long pid = fork_();
    if (pid == 0) {
        sc(SYS_setsid);
        char path[32];
        new_pty(path);
        long slave = sc(SYS_openat, AT_FDCWD, path, O_RDWR);
        long c = fork_();
        if (c == 0) sc(SYS_exit_group, reader(slave));
        int status = -1;
        sc(SYS_wait4, c, &status, 0, 0);
        line("status", status);
        sc(SYS_exit_group, 0);
    }
    int status = -1;
    sc(SYS_wait4, pid, &status, 0, 0);
    return 0;
}
