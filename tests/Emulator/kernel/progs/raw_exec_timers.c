// What of a process's timers an exec keeps: its POSIX timers are deleted,
// with the signals they queued that no thread took; its interval timer runs
// on, a signal sent pending stays pending.  A deleted timer's signal goes
// with it too, one sent by kill does not; timer_create checks what it is
// asked to send.
#include "rt.h"
RT_START

enum { SYS_execve = 221, SYS_setitimer = 103, SYS_timer_create = 107, SYS_timer_gettime = 108,
       SYS_timer_settime = 110, SYS_timer_delete = 111, SYS_rt_sigpending = 136 };
enum { SIGUSR1 = 10, SIGUSR2 = 12, SIGRT8 = 40 };

static unsigned long pending_set(void) {
    unsigned long pending = 0;
    sc(SYS_rt_sigpending, &pending, 8);
    return pending;
}

// Waits (2 s at most) for a signal a timer sends while it is blocked.
static int wait_pending(int sig) {
    for (int i = 0; i < 2000; i++) {
        if ((pending_set() >> (sig - 1)) & 1) return 1;
        long ms[2] = {0, 1000000};
        sc(SYS_nanosleep, ms, 0);
    }
    return 0;
}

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
    unsigned long pending = pending_set();
    line("SIGUSR1 still pending", (pending >> (SIGUSR1 - 1)) & 1);
    line("SIGUSR2 of the old timer pending", (pending >> (SIGUSR2 - 1)) & 1);
    struct sigevent_ ev = {0, SIGUSR2, 0 /* SIGEV_SIGNAL */, 0, {0}};
    int id = -1;
    line("a new timer", sc(SYS_timer_create, 1, &ev, &id));
    line("its gettime", sc(SYS_timer_gettime, id, its));
    static const struct {
        const char* what;
        int signo, notify, tid;
    } asks[] = {
        {"signal 65", 65, 0, 0},
        {"signal 0", 0, 0, 0},
        {"signal -1", -1, 0, 0},
        {"signal 64", 64, 0, 0},
        {"SIGEV_NONE with signal 0", 0, 1, 0},
        {"SIGEV_THREAD", SIGUSR2, 2, 0},
        {"SIGEV_THREAD_ID of another process", SIGUSR2, 4, -1},
        {"SIGEV_THREAD_ID of itself", SIGUSR2, 4, 0},
        {"notify 3", SIGUSR2, 3, 0},
    };
    for (unsigned i = 0; i < sizeof(asks) / sizeof(asks[0]); i++) {
        struct sigevent_ e = {0, asks[i].signo, asks[i].notify, 0, {0}};
        e.tid = asks[i].tid < 0 ? (int)sc(173 /* getppid */) : asks[i].tid == 0 && asks[i].notify == 4 ? (int)sc(SYS_gettid) : 0;
        int made = -1;
        long r = sc(SYS_timer_create, 1, &e, &made);
        line(asks[i].what, r);
        if (r == 0) sc(SYS_timer_delete, made, 0);
    }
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
    unsigned long blocked = 1ul << (SIGUSR1 - 1) | 1ul << (SIGUSR2 - 1) | 1ul << (SIGRT8 - 1);
    sc(SYS_rt_sigprocmask, 0, &blocked, 0, 8);
    sc(SYS_kill, sc(SYS_getpid), SIGUSR1);
    // A timer deleted with its signal waiting, next to one kill sent.
    struct sigevent_ rt = {0, SIGRT8, 0, 0, {0}};
    int rt_id = -1;
    sc(SYS_timer_create, 1, &rt, &rt_id);
    long soon[4] = {0, 0, 0, 1};
    sc(SYS_timer_settime, rt_id, 0, soon, 0);
    line("signal 40 of a timer waits", wait_pending(SIGRT8));
    sc(SYS_kill, sc(SYS_getpid), SIGRT8);
    sc(SYS_timer_delete, rt_id, 0);
    line("signal 40 kill sent still pending", (pending_set() >> (SIGRT8 - 1)) & 1);
    struct {
        int signo, errno_, code, rest[29];
    } info = {0, 0, -1, {0}};
    long zero[2] = {0, 0};
    unsigned long rt_set = 1ul << (SIGRT8 - 1);
    line("taken", sc(137 /* rt_sigtimedwait */, &rt_set, &info, zero, 8));
    line("from kill", info.code == 0);
    line("signal 40 pending after", (pending_set() >> (SIGRT8 - 1)) & 1);
    // The second timer fires while SIGUSR2 is blocked; the exec drops it.
    sc(SYS_timer_settime, ids[1], 0, soon, 0);
    line("SIGUSR2 of a timer waits", wait_pending(SIGUSR2));
    char* args[] = {argv[0], "after", 0};
    line("execve", sc(SYS_execve, "/progs/raw_exec_timers", args, envp));
    return 1;
}
int main(void) { return 1; }
