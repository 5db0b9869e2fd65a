// What of a process's timers an exec keeps: its POSIX timers are deleted,
// its interval timer runs on, a signal pending stays pending.
#include "rt.h"
RT_START

enum { SYS_execve = 221, SYS_setitimer = 103, SYS_timer_create = 107, SYS_timer_gettime = 108,
       SYS_timer_settime = 110, SYS_timer_delete = 111, SYS_rt_sigpending = 136 };
enum { SIGUSR1 = 10, SIGUSR2 = 12 };

struct sigevent_ {
    long value;
    int signo, notify, tid, pad[11];
};

static int after_exec(void) {
    long its[4];
    line("gettime of the old timer", sc(SYS_timer_gettime, 0, its));
    line("delete of the old timer", sc(SYS_timer_delete, 1, 0));
    long none[4] = {0, 0, 0, 0}, old[4] = {0, 0, 0, 0};
    sc(SYS_setitimer, 0, none, old);
    line("interval timer left above 90 s", old[2] >= 90);
    unsigned long pending = 0;
    sc(SYS_rt_sigpending, &pending, 8);
    line("SIGUSR1 still pending", (pending >> (SIGUSR1 - 1)) & 1);
    struct sigevent_ ev = {0, SIGUSR2, 0 /* SIGEV_SIGNAL */, 0, {0}};
    int id = -1;
    line("a new timer", sc(SYS_timer_create, 1, &ev, &id));
    line("its gettime", sc(SYS_timer_gettime, id, its));
    return 0;
}

int main_args(int argc, char** argv, char** envp) {
    if (argc > 1) return after_exec();
    struct sigevent_ ev = {0, SIGUSR2, 0 /* SIGEV_SIGNAL */, 0, {0}};
    int ids[2] = {-1, -1};
    sc(SYS_timer_create, 1 /* CLOCK_MONOTONIC */, &ev, &ids[0]);
    sc(SYS_timer_create, 1, &ev, &ids[1]);
    line("ids", ids[0] * 10 + ids[1]);
    long its[4] = {0, 0, 100, 0};
    sc(SYS_timer_settime, ids[0], 0, its, 0);
    long iv[4] = {0, 0, 100, 0};
    sc(SYS_setitimer, 0, iv, 0);
    unsigned long usr1 = 1ul << (SIGUSR1 - 1);
    sc(SYS_rt_sigprocmask, 0, &usr1, 0, 8);
    sc(SYS_kill, sc(SYS_getpid), SIGUSR1);
    char* args[] = {argv[0], "after", 0};
    line("execve", sc(SYS_execve, "/progs/raw_exec_timers", args, envp));
    return 1;
}
int main(void) { return 1; }
