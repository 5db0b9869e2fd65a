// The last real-time signal, 64, through every call that takes a signal
// number, and 65 refused by each; a child whose exit signal is 64 sends it.
#include "rt.h"
RT_START

enum { SYS_rt_sigpending = 136, SYS_rt_sigtimedwait = 137, SYS_rt_sigqueueinfo = 138,
       SYS_rt_tgsigqueueinfo = 240, SIGLAST = 64, SIGCHLD = 17 };

static volatile int handled;
// Runs on the sending thread, so main finds the number in handled as soon as the sending call
// returns. It is volatile so that main reads it afresh each time.
static void on_signal(int s, void* i, void* u) {
    (void)i, (void)u;
    handled = s;
}

// Signal n is bit n - 1, so 64 takes bit 63, the top of the 8-byte mask; 65 has no bit at all.
static const unsigned long LAST = 1ul << (SIGLAST - 1);

// Builds the siginfo by hand as ints: signal in word 0, code in word 2, sender's pid in word 4,
// value in word 6. Returns the raw result of the call.
static long queued(int sig, int value, int to_thread) {
    int info[32] = {0};
    info[0] = sig;
    info[2] = -1;  // SI_QUEUE
    info[4] = (int)sc(SYS_getpid);
    info[6] = value;
    return to_thread ? sc(SYS_rt_tgsigqueueinfo, sc(SYS_getpid), sc(SYS_gettid), sig, info)
                     : sc(SYS_rt_sigqueueinfo, sc(SYS_getpid), sig, info);
}

// The zero timeout makes this a poll: with nothing queued it returns an error at once, and the
// zeroed info prints code 0 and value 0.
static void waited(void) {
    int info[32] = {0};
    long ts[2] = {0, 0};
    long r = sc(SYS_rt_sigtimedwait, &LAST, info, ts, 8);
    puts_("  wait ");
    put_num(r);
    puts_(" code ");
    put_num(info[2]);
    puts_(" value ");
    put_num(info[6]);
    puts_("\n");
}

int main(void) {
    struct ksigaction sa = {on_signal, 4 /* SA_SIGINFO */, 0, 0};
    line("sigaction 64", sc(SYS_rt_sigaction, SIGLAST, &sa, 0, 8));
    line("sigaction 65", sc(SYS_rt_sigaction, SIGLAST + 1, &sa, 0, 8));
    struct ksigaction back = {0, 0, 0, 0};
    sc(SYS_rt_sigaction, SIGLAST, 0, &back, 8);
    line("the handler read back", back.handler == on_signal);
    line("kill 64", sc(SYS_kill, sc(SYS_getpid), SIGLAST));
    line("  handled", handled);
    line("kill 65", sc(SYS_kill, sc(SYS_getpid), SIGLAST + 1));
    handled = 0;
    line("tgkill 64", sc(SYS_tgkill, sc(SYS_getpid), sc(SYS_gettid), SIGLAST));
    line("  handled", handled);
    line("tgkill 65", sc(SYS_tgkill, sc(SYS_getpid), sc(SYS_gettid), SIGLAST + 1));
    unsigned long old = 0, now = 0, pending = 0;
    line("block 64", sc(SYS_rt_sigprocmask, 0 /* SIG_BLOCK */, &LAST, &old, 8));
    sc(SYS_rt_sigprocmask, 0, 0, &now, 8);
    line("  blocked", (now & LAST) != 0);
    sc(SYS_kill, sc(SYS_getpid), SIGLAST);
    sc(SYS_rt_sigpending, &pending, 8);
    line("  pending", (pending & LAST) != 0);
    line("sigqueueinfo 64", queued(SIGLAST, 77, 0));
    line("tgsigqueueinfo 64", queued(SIGLAST, 78, 1));
    line("sigqueueinfo 65", queued(SIGLAST + 1, 79, 0));
    line("tgsigqueueinfo 65", queued(SIGLAST + 1, 79, 1));
    // Real-time signals queue instead of merging, so three are waiting. The thread's own queue
    // goes first: 78, then the plain kill (code 0), then 77; the fourth wait finds nothing.
    for (int i = 0; i < 4; i++) waited();
    handled = 0;
    sc(SYS_kill, sc(SYS_getpid), SIGLAST);
    // The pending signal is delivered before this call returns, so handled is already set below.
    sc(SYS_rt_sigprocmask, 1 /* SIG_UNBLOCK */, &LAST, 0, 8);
    line("unblocked, handled", handled);
    // A child that ends sends its exit signal; one past 64 sends nothing.
    sc(SYS_rt_sigprocmask, 0, &LAST, 0, 8);
    for (int sig = SIGLAST; sig <= SIGLAST + 1; sig++) {
        long c = sc(SYS_clone, sig, 0, 0, 0, 0);
        if (c == 0) sc(SYS_exit_group, 3);
        int status = -1;
        line("exit signal", sig);
        // Without __WALL, wait4 passes over a child whose exit signal is not SIGCHLD. Exit code 3
        // sits in the second byte: 3 << 8 = 0x300.
        line("  waited", sc(SYS_wait4, c, &status, 0x40000000 /* __WALL */, 0) == c && status == 0x300);
        pending = 0;
        sc(SYS_rt_sigpending, &pending, 8);
        line("  64 pending", (pending & LAST) != 0);
        long ts[2] = {0, 0};
        // Takes the first child's 64 off the queue, or the round for 65 would still see it
        // pending.
        sc(SYS_rt_sigtimedwait, &LAST, 0, ts, 8);
    }
    unsigned long args[8] = {0, 0, 0, 0, SIGLAST + 1, 0, 0, 0};
    line("clone3 exit signal 65", sc(435 /* clone3 */, args, sizeof args));
    return 0;
}
