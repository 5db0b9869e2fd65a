// Loops made of returns alone: each first makes more calls than the
// return stack holds from one call site, none of them returning, so that
// every entry names the instruction after that call; there a return to
// that same instruction runs forever.  No call and no branch is left in the
// loop.  Each runs in a child, which a signal must still stop: the
// interval timer's SIGALRM, whose handler ends the child with a code of its
// own, or the parent's SIGKILL.
#include "rt.h"
RT_START

enum { SYS_setitimer = 103 };

// spin_N(): never returns.
__asm__(
    ".text\n"
    // RET with X30.
    ".global spin_x30\nspin_x30:\n mov x19, #200\n"
    "1: bl 2f\n"
    "3: ret\n"
    "2: subs x19, x19, #1\n b.ne 1b\n adr x30, 3b\n b 3b\n"

    // RET with another register.
    ".global spin_reg\nspin_reg:\n mov x19, #200\n"
    "1: bl 2f\n"
    "3: ret x1\n"
    "2: subs x19, x19, #1\n b.ne 1b\n adr x1, 3b\n b 3b\n"

    // A function's epilogue with its RET: the link register reloaded from
    // the frame each time, the frame left in place.
    ".global spin_epilogue\nspin_epilogue:\n mov x19, #200\n adr x9, 3f\n str x9, [sp, #-16]!\n"
    "1: bl 2f\n"
    "3: ldr x30, [sp], #0\n ret\n"
    "2: subs x19, x19, #1\n b.ne 1b\n b 3b\n"

    // The same with a pair reloaded first.
    ".global spin_epilogue_pair\nspin_epilogue_pair:\n mov x19, #200\n adr x9, 3f\n"
    " stp x9, x9, [sp, #-16]!\n"
    "1: bl 2f\n"
    "3: ldp x29, x30, [sp, #0]\n add sp, sp, #0\n ret\n"
    "2: subs x19, x19, #1\n b.ne 1b\n b 3b\n");

void spin_x30(void), spin_reg(void), spin_epilogue(void), spin_epilogue_pair(void);

static int alarm_code;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    sc(SYS_exit_group, alarm_code);
}

int main(void) {
    struct {
        const char* name;
        void (*spin)(void);
        int killed;  // stopped by the parent's SIGKILL, not the timer
    } cases[] = {
        {"ret x30", spin_x30, 0},
        {"ret x1", spin_reg, 0},
        {"epilogue", spin_epilogue, 0},
        {"epilogue pair", spin_epilogue_pair, 0},
        {"ret x30 killed", spin_x30, 1},
        {"epilogue killed", spin_epilogue, 1},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
        if (pid == 0) {
            if (!cases[i].killed) {
                alarm_code = 40 + (int)i;
                struct ksigaction sa = {on_alarm, 4 /* SA_SIGINFO */, 0, 0};
                sc(SYS_rt_sigaction, 14, &sa, 0, 8);
                long timer[4] = {0, 0, 0, 20000};  // once, after 20 ms
                sc(SYS_setitimer, 0, timer, 0);
            }
            cases[i].spin();
            sc(SYS_exit_group, 1);
        }
        if (cases[i].killed) {
            long ts[2] = {0, 20000000};
            sc(SYS_nanosleep, ts, 0);
            sc(SYS_kill, pid, 9);
        }
        int status = 0;
        long reaped = sc(SYS_wait4, pid, &status, 0, 0);
        puts_(cases[i].name);
        puts_(reaped == pid ? ": status " : ": not reaped ");
        put_hex((unsigned)status);
        puts_("\n");
    }
    return 0;
}
