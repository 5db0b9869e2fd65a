// A timer that fires while its process reads it and its parent waits for
// it: each child's POSIX timer fires every microsecond, or every
// nanosecond (always behind, however fast a pass is), its signal
// ignored, while the child reads the timer again and again, and the parent
// polls it with wait4(WNOHANG|WUNTRACED). The expiry signals the process
// while the reads and the waits look at the timer and the process, and
// none of them may wait for another for ever.
#include "rt.h"
RT_START

int main(void) {
    for (int i = 0; i < 30; i++) {
        long pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
        if (pid == 0) {
            struct ksigaction ign = {(void (*)(int, void*, void*))1 /* SIG_IGN */, 0, 0, 0};
            sc(SYS_rt_sigaction, 12 /* SIGUSR2 */, &ign, 0, 8);
            struct { long value; int signo, notify, tid, pad[11]; } ev = {0, 12, 0 /* SIGEV_SIGNAL */, 0, {0}};
            int id = -1;
            if (sc(107 /* timer_create */, 1 /* CLOCK_MONOTONIC */, &ev, &id) != 0) sc(SYS_exit_group, 50);
            const long ns = i % 2 ? 1 : 1000;
            long spec[4] = {0, ns, 0, ns};
            sc(110 /* timer_settime */, id, 0, spec, 0);
            long buf[4];
            for (long k = 0; k < 100000; k++) sc(108 /* timer_gettime */, id, buf);
            sc(SYS_exit_group, 3);
        }
        int status = -1;
        long got = 0;
        while (got == 0 || (got > 0 && (status & 0xff) == 0x7f)) got = sc(SYS_wait4, pid, &status, 3, 0);
        if (status != 0x300) line("bad status", status);
    }
    line("done", 1);
    return 0;
}
