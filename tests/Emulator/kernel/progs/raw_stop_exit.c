// Stops that race a thread's exit_group: in each child one thread stops
// its own process over and over, another ends it after a while, and the
// main thread spins (and takes the stops); the parent continues every stop
// it sees. Every child must end by its exit_group's code (never left
// stopped, never reported with a stop's status), and nothing may hang.
#include "rt.h"
RT_START

enum { SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19, CHILDREN = 200 };

static char stacks[2][16384] __attribute__((aligned(16)));
static volatile long delay;

static void ender(void) {
    for (volatile long i = 0; i < delay; i++) {
    }
    sc(SYS_exit_group, 7);
}

static void stopper(void) {
    for (;;) sc(SYS_kill, sc(SYS_getpid), SIGSTOP);
}

static int child(void) {
    spawn_thread(stopper, stacks[0] + sizeof stacks[0]);
    spawn_thread(ender, stacks[1] + sizeof stacks[1]);
    for (volatile unsigned long spin = 0;; spin++) {
    }
    return 0;
}

int main(void) {
    int by_exit = 0, other = 0;
    unsigned long x = 88172645463325252ul;
    for (int c = 0; c < CHILDREN; c++) {
        // The exit_group comes after a different time in each child, so
        // that some land while the main thread takes a stop.
        delay = (long)(xorshift(&x) % 20000);
        long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        if (pid == 0) sc(SYS_exit_group, child());
        for (;;) {
            int status = 0;
            if (sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0) != pid) {
                other++;
                break;
            }
            if ((status & 0xff) == 0x7f) {
                sc(SYS_kill, pid, SIGCONT);
                continue;
            }
            if (status == 0x700)
                by_exit++;
            else
                other++;
            break;
        }
    }
    line("ended by their exit_group", by_exit);
    line("ended otherwise", other);
    return 0;
}
