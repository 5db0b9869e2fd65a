// clone3 threads: stack and TLS from the argument record, parent and child
// tid words, futex wake on exit. (qemu-user has no clone3.)
#include "rt.h"
RT_START

enum { CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800, CLONE_THREAD = 0x10000,
       CLONE_SYSVSEM = 0x40000, CLONE_SETTLS = 0x80000, CLONE_PARENT_SETTID = 0x100000,
       CLONE_CHILD_CLEARTID = 0x200000 };

static volatile int word;
static volatile int child_tid = -1;
static volatile unsigned long seen_tls;
static char stack[65536] __attribute__((aligned(16)));

__attribute__((used, noinline)) long thread_main(void) {
    unsigned long tp;
    __asm__ volatile("mrs %0, tpidr_el0" : "=r"(tp));
    seen_tls = tp;
    word = 1;
    sc(SYS_futex, &word, 1 /* WAKE */, 1, 0, 0, 0);
    // Wait until the main thread moves the word on.
    while (word != 2) sc(SYS_futex, &word, 0 /* WAIT */, 1, 0, 0, 0);
    sc(SYS_exit, 0);
    return 0;
}

// The same thread made with clone3 (flags, child tid, parent tid, stack and
// TLS in the argument record).
static long spawn3(void) {
    static unsigned long args[11];
    args[0] = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
              CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    args[2] = (unsigned long)&child_tid;  // child_tid
    args[3] = (unsigned long)&child_tid;  // parent_tid
    args[5] = (unsigned long)stack;       // stack
    args[6] = sizeof(stack);              // stack_size
    args[7] = 0x7654320;                  // tls
    register long x8 __asm__("x8") = 435;
    register long x0 __asm__("x0") = (long)args;
    register long x1 __asm__("x1") = 88;
    __asm__ volatile(
        "svc #0\n"
        "cbnz x0, 1f\n"
        "bl thread_main\n"
        "1:\n"
        : "+r"(x0)
        : "r"(x8), "r"(x1)
        : "memory", "x30");
    return x0;
}

static void run_one(long (*make)(void), unsigned long tls) {
    word = 0;
    child_tid = -1;
    long tid = make();
    line("thread id", tid > 0);
    while (word != 1) sc(SYS_futex, &word, 0, 0, 0, 0, 0);
    line("thread saw its tls", seen_tls == tls);
    line("parent tid written", child_tid == tid);
    word = 2;
    sc(SYS_futex, &word, 1, 1, 0, 0, 0);
    // The word is read once per round: read again for the futex's expected
    // value, it could already be 0 from the exit, and the wait would then
    // sleep past the only wake.
    for (int seen; (seen = child_tid) != 0;) sc(SYS_futex, &child_tid, 0, (long)seen, 0, 0, 0);
    line("thread ended", child_tid);
}

int main(void) {
    run_one(spawn3, 0x7654320);
    line("size below 64", sc(435, 0, 40));
    return 0;
}
