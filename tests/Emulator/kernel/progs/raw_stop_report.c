// A group stop is reported to the parent only once every thread of the
// process has stopped, and no thread of a stopped process runs guest code.
//
// Without arguments: the child's leader waits while another thread makes
// threads without end, each of which spins a while and then bumps a
// counter. The parent stops and continues the child over and over; after
// each report the counter must not move, whatever clone the stop met.
//
// With "report": a thread of the child waits for its vfork child, which
// sleeps 200 ms before it ends; a wait for a stop cannot end before that
// thread has stopped, then every thread shows T at once, and SIGCHLD says
// CLD_STOPPED with the stop signal (none with SA_NOCLDSTOP).
#include "rt.h"
RT_START

enum { SYS_rt_sigtimedwait = 137, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19, SIGKILL = 9 };

enum { SLOTS = 16, STACK = 16384 };

struct shared {
    volatile long counter;
    volatile int go;
    volatile int tids[2];
    volatile int vfork_started, vfork_done;
    volatile int busy[SLOTS];
};
static struct shared* sh;
static char* stacks;
static char vfork_stack[16384] __attribute__((aligned(16)));
static char thread_stacks[2][16384] __attribute__((aligned(16)));

static void nap_us(long us) {
    long ts[2] = {us / 1000000, (us % 1000000) * 1000};
    sc(SYS_nanosleep, ts, 0);
}

// A new thread: its slot is the stack it runs on.
static void bumper(void) {
    char* sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    long slot = (sp - stacks) / STACK;
    for (volatile int i = 0; i < 20000; i++) {
    }
    sh->counter++;
    __atomic_store_n(&sh->busy[slot], 0, __ATOMIC_SEQ_CST);
    sc(SYS_exit, 0);
}

static void cloner(void) {
    while (!sh->go) nap_us(1000);
    for (long n = 0;; n++) {
        int slot = (int)(n % SLOTS);
        if (__atomic_load_n(&sh->busy[slot], __ATOMIC_SEQ_CST)) continue;
        sh->busy[slot] = 1;
        spawn_thread(bumper, stacks + (slot + 1) * STACK);
    }
}

static void vfork_child(void) {
    sh->vfork_started = 1;
    nap_us(200000);
    sh->vfork_done = 1;
    sc(SYS_exit_group, 0);
}

static void vforker(void) {
    sh->tids[1] = (int)sc(SYS_gettid);
    // CLONE_VM | CLONE_VFORK, SIGCHLD
    clone_run(0x100 | 0x4000 | SIGCHLD, vfork_child, vfork_stack + sizeof vfork_stack);
    for (;;) nap_us(1000000);
}

// The SIGCHLD waiting for the parent, taken without waiting: its number
// (or the error), code and status.
static void take_sigchld(const char* label) {
    unsigned long set = 1ul << (SIGCHLD - 1);
    long zero[2] = {0, 0};
    int info[32] = {0};
    long r = sc(SYS_rt_sigtimedwait, &set, info, zero, 8);
    puts_(label);
    puts_(": ");
    put_num(r);
    if (r > 0) {
        puts_(" code ");
        put_num(info[2]);
        puts_(" status ");
        put_num(info[6]);
    }
    puts_("\n");
}

static void report(void) {
    unsigned long chld = 1ul << (SIGCHLD - 1);
    sc(SYS_rt_sigprocmask, 0 /* SIG_BLOCK */, &chld, 0, 8);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        sh->tids[0] = (int)sc(SYS_gettid);
        spawn_thread(vforker, thread_stacks[0] + sizeof thread_stacks[0]);
        for (;;) nap_us(1000000);
    }
    while (!sh->vfork_started) nap_us(1000);
    sc(SYS_kill, pid, SIGSTOP);
    // Asked again and again (WNOHANG), the wait reports the stop no sooner
    // than it is told of it.
    int status = -1;
    while (sc(SYS_wait4, pid, &status, 2 | 1 /* WUNTRACED | WNOHANG */, 0) == 0) nap_us(1000);
    line("stopped", status == 0x137f);
    line("the vfork child had ended", sh->vfork_done);
    line("every thread shows T", thread_state(pid, sh->tids[0]) == 'T' && thread_state(pid, sh->tids[1]) == 'T');
    take_sigchld("SIGCHLD");
    // SA_NOCLDSTOP: the parent hears of no stop (nor of the continue).
    struct ksigaction sa = {0, 1 /* SA_NOCLDSTOP */, 0, 0};
    sc(SYS_rt_sigaction, SIGCHLD, &sa, 0, 8);
    sc(SYS_kill, pid, SIGCONT);
    sc(SYS_kill, pid, SIGSTOP);
    status = -1;
    sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0);
    line("stopped again", status == 0x137f);
    take_sigchld("SIGCHLD with SA_NOCLDSTOP");
    sc(SYS_kill, pid, SIGKILL);
    sc(SYS_wait4, pid, &status, 0, 0);
}

static void clones(void) {
    stacks = (char*)sc(SYS_mmap, 0, SLOTS * STACK, 3, 0x22, -1, 0);
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        spawn_thread(cloner, thread_stacks[1] + sizeof thread_stacks[1]);
        for (;;) nap_us(1000000);
    }
    sh->go = 1;
    int moved = 0;
    for (int round = 0; round < 300; round++) {
        nap_us(1000);
        sc(SYS_kill, pid, SIGSTOP);
        int status = -1;
        sc(SYS_wait4, pid, &status, 2 /* WUNTRACED */, 0);
        long before = sh->counter;
        nap_us(2000);
        if (sh->counter != before) moved++;
        sc(SYS_kill, pid, SIGCONT);
    }
    line("rounds in which a thread ran while stopped", moved);
    line("the threads ran", sh->counter > 0);
    sc(SYS_kill, pid, SIGKILL);
    int status;
    sc(SYS_wait4, pid, &status, 0, 0);
}

int main(void) { return 0; }

int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    sh = (struct shared*)sc(SYS_mmap, 0, 4096, 3, 0x21 /* MAP_SHARED | MAP_ANONYMOUS */, -1, 0);
    if (argc > 1 && argv[1][0] == 'r')
        report();
    else
        clones();
    return 0;
}
