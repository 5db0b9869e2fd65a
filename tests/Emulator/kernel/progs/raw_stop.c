// Job-control stops seen by the parent: SIGSTOP, WUNTRACED, SIGCONT.
#include "rt.h"
RT_START

int main(void) {
    long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
    if (pid == 0) {
        for (;;) {
            long ts[2] = {0, 10000000};
            sc(SYS_nanosleep, ts, 0);
        }
    }
    int status = 0;
    sc(SYS_kill, pid, 19);
    // Without option 2 (WUNTRACED) this wait would hang, as the child loops forever and a stop
    // does not end it.
    line("stopped child reported", sc(SYS_wait4, pid, &status, 2, 0) == pid);
    puts_("status ");
    // A stop by signal 19 gives 19 << 8 | 0x7f = 0x137f.
    put_hex((unsigned)status);
    puts_("\n");
    sc(SYS_kill, pid, 18);
    sc(SYS_kill, pid, 9);
    line("killed child reaped", sc(SYS_wait4, pid, &status, 0, 0) == pid);
    puts_("status ");
    // Death by signal 9 leaves it in the low seven bits: 0x9.
    put_hex((unsigned)status);
    puts_("\n");
    return 0;
}
