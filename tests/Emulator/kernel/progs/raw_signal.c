// Signals: handlers and sigreturn, SA_RESETHAND, queued real-time signals,
// the alternate stack, and a fault at address 0.
#include "rt.h"
RT_START

static volatile int hits[65];
static volatile long last_code;
static volatile unsigned long fault_addr;
static volatile unsigned long handler_sp;
static char altstack[16384];

static void handler(int sig, void* info, void* uc) {
    (void)uc;
    hits[sig]++;
    last_code = ((int*)info)[2];
    long x;
    handler_sp = (unsigned long)&x;
}

static void segv_handler(int sig, void* info, void* uc) {
    (void)uc;
    (void)sig;
    fault_addr = *(unsigned long*)((char*)info + 16);
    last_code = ((int*)info)[2];
    puts_("segv code ");
    put_num(last_code);
    puts_(" addr ");
    put_hex(fault_addr);
    puts_("\n");
    sc(SYS_exit_group, 7);
}

// Faults at one store, each skipped by its handler: the same fault over
// and over is the program's own doing, never a hang to end.
static volatile long skipped;
static void skip_handler(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    skipped++;
    sigcontext_words(uc)[33] += 4;
}
void poke_word(volatile long* at, long v);
__asm__(".text\n.p2align 4\n.globl poke_word\n.type poke_word, %function\npoke_word:\n"
        "    str x1, [x0]\n    ret\n");

// A fault whose signal the thread blocks or ignores, or that its own
// handler repeats, ends the process with that signal.
static void faulting_handler(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    (void)uc;
    *(volatile long*)16 = 1;
}

static void trap_handler(int sig, void* info, void* uc) {
    (void)info;
    hits[sig]++;
    sigcontext_words(uc)[33] += 4;
}

// A branch to an address that is no multiple of four.
static volatile long bus_code;
static volatile unsigned long bus_addr, bus_pc;
static void bus_handler(int sig, void* info, void* uc) {
    hits[sig]++;
    bus_code = ((int*)info)[2];
    bus_addr = *(unsigned long*)((char*)info + 16);
    unsigned long* s = sigcontext_words(uc);
    bus_pc = s[33];
    s[33] = s[31];  // back to the caller
}

static long setaction(int sig, void (*h)(int, void*, void*), unsigned long flags) {
    struct ksigaction sa = {h, flags | 4 /* SA_SIGINFO */, 0, 0};
    return sc(SYS_rt_sigaction, sig, &sa, 0, 8);
}

int main(void) {
    long pid = sc(SYS_getpid);
    setaction(10, handler, 0);
    sc(SYS_kill, pid, 10);
    line("usr1 handled", hits[10]);
    line("code is SI_USER", last_code);

    setaction(12, handler, 0x80000000 /* SA_RESETHAND */);
    sc(SYS_kill, pid, 12);
    line("usr2 once", hits[12]);
    struct ksigaction old;
    sc(SYS_rt_sigaction, 12, 0, &old, 8);
    line("usr2 reset to default", old.handler == 0);

    // Block SIGRTMIN and a standard signal, send each twice, then unblock.
    setaction(34, handler, 0);
    setaction(14, handler, 0);
    unsigned long set = (1ul << 33) | (1ul << 13), oldset = 0;
    sc(SYS_rt_sigprocmask, 0, &set, &oldset, 8);
    sc(SYS_kill, pid, 34);
    sc(SYS_kill, pid, 34);
    sc(SYS_kill, pid, 14);
    sc(SYS_kill, pid, 14);
    line("nothing delivered while blocked", hits[34] + hits[14]);
    sc(SYS_rt_sigprocmask, 1, &set, 0, 8);
    line("real-time delivered twice", hits[34]);
    line("standard delivered once", hits[14]);

    // Alternate stack.
    struct {
        void* sp;
        int flags;
        int pad;
        size_t size;
    } ss = {altstack, 0, 0, sizeof(altstack)};
    line("sigaltstack", sc(SYS_sigaltstack, &ss, 0));
    setaction(10, handler, 0x08000000 /* SA_ONSTACK */);
    sc(SYS_kill, pid, 10);
    line("ran on the alternate stack",
         handler_sp >= (unsigned long)altstack && handler_sp < (unsigned long)altstack + sizeof(altstack));
    ss.size = 1024;
    line("small alternate stack refused", sc(SYS_sigaltstack, &ss, 0));

    line("sigaction of SIGKILL", setaction(9, handler, 0));

    // A breakpoint reaches the handler the program set for it.
    setaction(5, trap_handler, 0);
    __asm__ volatile("brk #0");
    __asm__ volatile("brk #1");
    line("breakpoints handled", hits[5]);

    setaction(7, bus_handler, 0);
    for (unsigned long off = 1; off < 4; off++) {
        const unsigned long target = (unsigned long)&poke_word + off;
        ((void (*)(void))target)();
        line("misaligned branch: code", bus_code);
        line("  at the target", bus_addr == target && bus_pc == target);
    }
    line("  signals", hits[7]);

    for (int way = 0; way < 4; way++) {
        long child = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
        if (child == 0) {
            // (qemu reports the signal on the same descriptor.)
            sc(SYS_close, 2);
            unsigned long segv = 1ul << 10, ill = 1ul << 3;
            if (way == 0) sc(SYS_rt_sigprocmask, 0, &segv, 0, 8);
            if (way == 1) setaction(11, (void (*)(int, void*, void*))1 /* SIG_IGN */, 0);
            if (way == 2) setaction(11, faulting_handler, 0);
            if (way == 3) {
                sc(SYS_rt_sigprocmask, 0, &ill, 0, 8);
                __asm__ volatile(".inst 0x00000000");
            }
            *(volatile long*)16 = 1;
            sc(SYS_exit_group, 0);
        }
        int status = 0;
        sc(SYS_wait4, child, &status, 0, 0);
        static const char* const ways[] = {"blocked", "ignored", "repeated by its handler", "of an undefined instruction, blocked"};
        puts_("fault signal ");
        puts_(ways[way]);
        line(": killed by", status & 0x7f);
    }

    setaction(11, skip_handler, 0);
    volatile long* none = (volatile long*)sc(SYS_mmap, 0, 4096, 0 /* PROT_NONE */, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
    for (long i = 0; i < 1000; i++) poke_word(none, i);
    line("faults at one store, each skipped", skipped);

    setaction(11, segv_handler, 0);
    volatile long* null = 0;
    return (int)*null;
}
