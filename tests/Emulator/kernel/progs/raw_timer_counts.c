// What a process's POSIX timers count: their ids count on from 0 and are
// not handed out again (a fork starts again from 0, an exec goes on), a
// process may hold many more than a handful, and a timer that fires while
// its signal still waits queues no second record but counts an overrun,
// which the record taken and timer_getoverrun report; setting it again
// drops a record that waits. Only records a timer queued itself count: a
// record sent with a timer's code, or the interval timer's SIGALRM (which
// comes from the kernel), is none of a timer's.
#include "rt.h"
RT_START

enum { SYS_execve = 221, SYS_setitimer = 103, SYS_rt_sigqueueinfo = 138, SYS_timer_create = 107, SYS_timer_gettime = 108, SYS_timer_getoverrun = 109, SYS_timer_settime = 110,
       SYS_timer_delete = 111, SYS_rt_sigpending = 136, SYS_rt_sigtimedwait = 137 };
enum { SIGALRM = 14, SIGRT2 = 34, SIGRT3 = 35 };

struct sigevent_ {
    long value;
    int signo, notify, tid, pad[11];
};

static long make(int signo, int* id) {
    struct sigevent_ ev = {0, signo, 0 /* SIGEV_SIGNAL */, 0, {0}};
    *id = -1;
    return sc(SYS_timer_create, 1 /* CLOCK_MONOTONIC */, &ev, id);
}

struct info_ {
    int signo, errno_, code, pad;
    int tid, overrun;
    long rest[13];
};

// Takes a waiting record of `sig` without waiting: its signal number, or
// -11 when none waits.
static long take(int sig, struct info_* info) {
    unsigned long set = 1ul << (sig - 1);
    long zero[2] = {0, 0};
    return sc(SYS_rt_sigtimedwait, &set, info, zero, 8);
}

static int after_exec(long last) {
    int id;
    make(SIGRT2, &id);
    line("after an exec the next id follows the last", id == last + 1);
    return 0;
}

int main_args(int argc, char** argv, char** envp) {
    if (argc > 2) {
        long last = 0;
        for (const char* c = argv[2]; *c; c++) last = last * 10 + (*c - '0');
        return after_exec(last);
    }
    int ids[4];
    for (int i = 0; i < 3; i++) make(SIGRT2, &ids[i]);
    sc(SYS_timer_delete, ids[0], 0);
    make(SIGRT2, &ids[3]);
    line("ids", ids[0] * 1000 + ids[1] * 100 + ids[2] * 10 + ids[3]);
    line("the deleted id is gone", sc(SYS_timer_delete, ids[0], 0));

    // Many timers at once.
    static int many[200];
    long made = 0;
    for (int i = 0; i < 200; i++)
        if (make(SIGRT2, &many[i]) == 0) made++;
    line("timers made of 200", made);
    long armed = 0;
    long far[4] = {0, 0, 100, 0};
    for (int i = 0; i < 200; i++)
        if (sc(SYS_timer_settime, many[i], 0, far, 0) == 0) armed++;
    line("armed", armed);
    long deleted = 0;
    for (int i = 0; i < 200; i++)
        if (sc(SYS_timer_delete, many[i], 0) == 0) deleted++;
    line("deleted", deleted);

    // A periodic timer whose signal is blocked: one record, the rest
    // overruns.
    unsigned long blocked = 1ul << (SIGRT3 - 1);
    sc(SYS_rt_sigprocmask, 0, &blocked, 0, 8);
    int t;
    make(SIGRT3, &t);
    long every_50ms[4] = {0, 50000000, 0, 50000000};
    sc(SYS_timer_settime, t, 0, every_50ms, 0);
    long wait[2] = {1, 0};
    sc(SYS_nanosleep, wait, 0);
    line("overruns while the record waits", sc(SYS_timer_getoverrun, t));
    struct info_ info = {0};
    line("taken", take(SIGRT3, &info));
    line("from the timer", info.code == -2 && info.tid == t);
    line("its record counts overruns", info.overrun > 5);
    line("timer_getoverrun counts them too", sc(SYS_timer_getoverrun, t) == info.overrun);
    // (The timer runs on: the next firing is up to 50 ms away. A thread
    // held off the processor until that firing, as on a loaded machine,
    // finds its record, which is a new firing's and not a second record of
    // the ones counted: then it is taken for none.)
    struct info_ second = {0};
    long left[4] = {0, 0, 0, 0};
    sc(SYS_timer_gettime, t, left);
    const long from = monotonic_ns();
    long again = take(SIGRT3, &second);
    if (again == SIGRT3 && monotonic_ns() - from + 1000000 >= left[2] * 1000000000 + left[3]) again = -11;
    line("a second record", again);
    long ms_150[2] = {0, 150000000};
    sc(SYS_nanosleep, ms_150, 0);
    sc(SYS_timer_settime, t, 0, far, 0);
    line("a record waiting as the timer is set again", take(SIGRT3, &second));
    line("its overruns after", sc(SYS_timer_getoverrun, t));
    sc(SYS_timer_delete, t, 0);

    // A record sent with a timer's code and id is not the timer's.
    blocked |= 1ul << (SIGRT2 - 1) | 1ul << (SIGALRM - 1);
    sc(SYS_rt_sigprocmask, 0, &blocked, 0, 8);
    make(SIGRT2, &t);
    struct info_ forged = {SIGRT2, 0, -2, 0, t, 0, {0}};
    sc(SYS_rt_sigqueueinfo, sc(SYS_getpid), SIGRT2, &forged);
    long soon[4] = {0, 0, 0, 1000000};
    sc(SYS_timer_settime, t, 0, soon, 0);
    long ms_20[2] = {0, 20000000};
    sc(SYS_nanosleep, ms_20, 0);
    long records = 0;
    while (take(SIGRT2, &second) > 0) records++;
    line("records of a timer beside one sent with its code", records);
    sc(SYS_timer_delete, t, 0);
    // One aimed at this thread queues one record on the thread's own queue.
    struct sigevent_ at_me = {0, SIGRT2, 4 /* SIGEV_THREAD_ID */, (int)sc(SYS_gettid), {0}};
    sc(SYS_timer_create, 1, &at_me, &t);
    sc(SYS_timer_settime, t, 0, every_50ms, 0);
    long ms_300[2] = {0, 300000000};
    sc(SYS_nanosleep, ms_300, 0);
    records = 0;
    while (take(SIGRT2, &second) > 0) records++;
    line("records of a timer aimed at this thread", records);
    sc(SYS_timer_delete, t, 0);
    // Without a sigevent: SIGALRM, the id for value.
    sc(SYS_timer_create, 1, 0, &t);
    sc(SYS_timer_settime, t, 0, soon, 0);
    sc(SYS_nanosleep, ms_20, 0);
    take(SIGALRM, &second);
    line("without a sigevent: from the timer, its id for value", second.code == -2 && second.rest[0] == t);
    sc(SYS_timer_delete, t, 0);

    // A child's ids start again from 0; an exec's follow on. The child's
    // timer 0 sends while a SIGALRM of its interval timer waits.
    long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
    if (pid == 0) {
        long in_1ms[4] = {0, 0, 0, 1000};
        sc(SYS_setitimer, 0, in_1ms, 0);
        sc(SYS_nanosleep, ms_20, 0);
        int id;
        make(SIGRT2, &id);
        line("a child's first id", id);
        sc(SYS_timer_settime, id, 0, soon, 0);
        sc(SYS_nanosleep, ms_20, 0);
        line("it sends while a SIGALRM waits", take(SIGRT2, &info));
        take(SIGALRM, &info);
        line("the interval timer's SIGALRM comes from the kernel", info.code);
        return 0;
    }
    int status;
    sc(SYS_wait4, pid, &status, 0, 0);
    int last;
    make(SIGRT2, &last);
    char num[12];
    int n = 0;
    for (long v = last; n == 0 || v; v /= 10) num[n++] = (char)('0' + v % 10);
    for (int i = 0; i < n / 2; i++) {
        char c = num[i];
        num[i] = num[n - 1 - i];
        num[n - 1 - i] = c;
    }
    num[n] = 0;
    char* args[] = {argv[0], "after", num, 0};
    line("execve", sc(SYS_execve, "/progs/raw_timer_counts", args, envp));
    return 1;
}
int main(void) { return 1; }
