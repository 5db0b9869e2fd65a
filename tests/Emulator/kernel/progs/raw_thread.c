// Threads: clone with a shared address space and TLS, futex wait and wake,
// child tid clearing on exit.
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

// clone with the child starting on `stack`: the child jumps to thread_main.
static long spawn(void) {
    register long x8 __asm__("x8") = SYS_clone;
    register long x0 __asm__("x0") = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                     CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    register long x1 __asm__("x1") = (long)(stack + sizeof(stack));
    register long x2 __asm__("x2") = (long)&child_tid;
    register long x3 __asm__("x3") = 0x1234560;
    register long x4 __asm__("x4") = (long)&child_tid;
    __asm__ volatile(
        "svc #0\n"
        "cbnz x0, 1f\n"
        "bl thread_main\n"
        "1:\n"
        : "+r"(x0)
        : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4)
        : "memory", "x30");
    return x0;
}

int main(void) {
    long tid = spawn();
    line("clone gave a thread id", tid > 0);
    while (word != 1) sc(SYS_futex, &word, 0, 0, 0, 0, 0);
    line("thread saw its tls", seen_tls == 0x1234560);
    line("parent tid written", child_tid == tid);
    line("wait with a stale value", sc(SYS_futex, &word, 0, 5, 0, 0, 0));
    word = 2;
    sc(SYS_futex, &word, 1, 1, 0, 0, 0);
    // The kernel clears child_tid and wakes it when the thread ends.
    // Read once per round (see raw_clone3.c): a second read could see the
    // exit's 0 and wait past the only wake.
    for (int seen; (seen = child_tid) != 0;) sc(SYS_futex, &child_tid, 0, (long)seen, 0, 0, 0);
    line("thread ended", child_tid);
    line("same process", sc(SYS_getpid) == sc(SYS_gettid));
    return 0;
}
