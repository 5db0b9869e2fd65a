// The SIGSEGVs the kernel raises itself: for a handler's frame that cannot
// be written, and for an rt_sigreturn whose frame cannot be used. Each case
// runs in a child; its SIGSEGV handler tells what it was given.
#include "rt.h"
RT_START

enum { SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SA_SIGINFO = 4, SA_ONSTACK = 0x08000000, SIGCHLD = 17 };

static char good_stack[65536] __attribute__((aligned(16)));
static char alt_stack[65536] __attribute__((aligned(16)));
static unsigned long used_sp;

static int code_of(void* info) { return ((int*)info)[2]; }
static unsigned long addr_of(void* info) { return *(unsigned long*)((char*)info + 16); }

static void run_case(const char* name, void (*body)(void)) {
    puts_(name);
    puts_(":\n");
    long pid = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        body();
        sc(SYS_exit_group, 0);
    }
    int status = -1;
    sc(SYS_wait4, pid, &status, 0, 0);
    line("  status", status);
}

// ---- a handler's frame that cannot be written ----

static void first_handler(int s, void* i, void* u) {
    (void)s, (void)i, (void)u;
    puts_("  the handler ran\n");
}

// Linux leaves the thread where the signal found it and sends SIGSEGV with
// the kernel's code (SI_KERNEL, no address).
static void segv_after_frame(int s, void* info, void* uc) {
    unsigned long* sc_ = sigcontext_words(uc);
    line("  signal", s);
    line("  code", code_of(info));
    line("  address", (long)addr_of(info));
    line("  where the signal found it", sc_[33] != (unsigned long)first_handler && sc_[32] == used_sp);
}

static void unwritable_frame(unsigned long first_mask) {
    struct {
        void* sp;
        int flags;
        int pad;
        size_t size;
    } ss = {(void*)0x1000, 0, 0, 65536};
    sc(SYS_sigaltstack, &ss, 0);
    struct ksigaction segv = {segv_after_frame, SA_SIGINFO, 0, 0};
    sc(SYS_rt_sigaction, SIGSEGV, &segv, 0, 8);
    struct ksigaction first = {first_handler, SA_SIGINFO | SA_ONSTACK, 0, first_mask};
    sc(SYS_rt_sigaction, SIGUSR1, &first, 0, 8);
    register unsigned long sp __asm__("x9");
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    used_sp = sp;
    sc(SYS_kill, sc(SYS_getpid), SIGUSR1);
    puts_("  goes on after the kill\n");
}
static void unwritable_plain(void) { unwritable_frame(0); }
static void unwritable_masking(void) { unwritable_frame(1ul << (SIGSEGV - 1)); }

// A read the signal broke off answers EINTR (its handler has no
// SA_RESTART), though the SIGSEGV's handler has it: the choice was made
// for the first signal.
static int wake_pipe[2];
static void segv_writes(int s, void* i, void* u) {
    (void)s, (void)i, (void)u;
    sc(SYS_write, wake_pipe[1], "w", 1);
}
static void unwritable_in_read(void) {
    struct {
        void* sp;
        int flags;
        int pad;
        size_t size;
    } ss = {(void*)0x1000, 0, 0, 65536};
    sc(SYS_sigaltstack, &ss, 0);
    sc(SYS_pipe2, wake_pipe, 0);
    struct ksigaction segv = {segv_writes, SA_SIGINFO | 0x10000000 /* SA_RESTART */, 0, 0};
    sc(SYS_rt_sigaction, SIGSEGV, &segv, 0, 8);
    struct ksigaction first = {first_handler, SA_SIGINFO | SA_ONSTACK, 0, 0};
    sc(SYS_rt_sigaction, SIGUSR1, &first, 0, 8);
    long parent = sc(SYS_getpid);
    long sender = sc(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (sender == 0) {
        for (int i = 0; i < 100; i++) {
            long ts[2] = {0, 50000000};
            sc(SYS_nanosleep, ts, 0);
            sc(SYS_kill, parent, SIGUSR1);
        }
        sc(SYS_exit_group, 0);
    }
    // A signal that comes between two reads leaves its byte for the next;
    // one that breaks a read off must end it with EINTR.
    long r = 0;
    for (int i = 0; i < 50 && r != -4; i++) {
        char c;
        r = sc(SYS_read, wake_pipe[0], &c, 1);
    }
    sc(SYS_kill, sender, 9);
    sc(SYS_wait4, sender, 0, 0, 0);
    line("  a read answered EINTR", r == -4);
}

// ---- where a handler's frame lies ----

// Linux's: the handler's sp is its siginfo, the ucontext 128 above.
unsigned long seen[3];
void frame_handler(int, void*, void*);
__asm__(".global frame_handler\nframe_handler:\n"
        " adrp x9, seen\n add x9, x9, :lo12:seen\n mov x10, sp\n"
        " str x10, [x9]\n str x1, [x9, 8]\n str x2, [x9, 16]\n ret\n");
static void frame_place(void) {
    struct ksigaction sa = {frame_handler, SA_SIGINFO, 0, 0};
    sc(SYS_rt_sigaction, SIGUSR1, &sa, 0, 8);
    sc(SYS_kill, sc(SYS_getpid), SIGUSR1);
    line("  siginfo above the sp", (long)(seen[1] - seen[0]));
    line("  ucontext above the sp", (long)(seen[2] - seen[0]));
}

// ---- an rt_sigreturn whose frame cannot be used ----

static void sent_on(void) {
    unsigned long blocked = 0;
    sc(SYS_rt_sigprocmask, 0, 0, &blocked, 8);
    line("  SIGUSR2 blocked afterwards", (blocked >> (SIGUSR2 - 1)) & 1);
    sc(SYS_exit_group, 0);
}

// Linux sends SIGSEGV with SEGV_MAPERR (1) or SEGV_ACCERR (2) at the sp
// the call ends with; the handler then sends the child on to sent_on.
static void segv_after_return(int s, void* info, void* uc) {
    unsigned long* sc_ = sigcontext_words(uc);
    line("  signal", s);
    line("  code", code_of(info));
    line("  address is the sp", addr_of(info) == used_sp);
    line("  address 0", addr_of(info) == 0);
    line("  saved sp is the sp", sc_[32] == used_sp);
    line("  saved pc 0", sc_[33] == 0);
    line("  saved x0", (long)sc_[1]);
    sc_[32] = (unsigned long)(good_stack + sizeof good_stack);
    sc_[33] = (unsigned long)sent_on;
}

static void return_with_sp(unsigned long sp) {
    struct {
        void* sp;
        int flags;
        int pad;
        size_t size;
    } ss = {alt_stack, 0, 0, sizeof alt_stack};
    sc(SYS_sigaltstack, &ss, 0);
    struct ksigaction segv = {segv_after_return, SA_SIGINFO | SA_ONSTACK, 0, 0};
    sc(SYS_rt_sigaction, SIGSEGV, &segv, 0, 8);
    used_sp = sp;
    register long x0 __asm__("x0") = 12345;
    register long x8 __asm__("x8") = SYS_rt_sigreturn;
    register unsigned long x9 __asm__("x9") = sp;
    __asm__ volatile("mov sp, x9\nsvc #0\n" : "+r"(x0) : "r"(x8), "r"(x9) : "memory");
    for (;;) {
    }
}

static char* two_pages_second_closed(void) {
    char* p = (char*)sc(SYS_mmap, 0, 8192, 3, 0x22, -1, 0);
    sc(SYS_mprotect, p + 4096, 4096, 0);
    return p;
}
static void misaligned(void) { return_with_sp((unsigned long)(good_stack + 32768 + 8)); }
static void unreadable(void) { return_with_sp((unsigned long)(two_pages_second_closed() + 4096)); }
// The mask (at 0xa8 in the frame) readable, the registers (from 0x138) not.
static void mask_only(void) {
    char* p = two_pages_second_closed();
    unsigned long sp = (unsigned long)(p + 4096 - 0x100);
    *(unsigned long*)(sp + 0xa8) = 1ul << (SIGUSR2 - 1);
    return_with_sp(sp);
}
static void past_the_space(void) { return_with_sp(1ul << 48); }

int main(void) {
    run_case("a frame that cannot be written", unwritable_plain);
    run_case("a frame that cannot be written, SIGSEGV in the handler's mask", unwritable_masking);
    run_case("a frame that cannot be written for a signal that broke off a read", unwritable_in_read);
    run_case("a handler's frame", frame_place);
    run_case("rt_sigreturn off the frame's alignment", misaligned);
    run_case("rt_sigreturn of a frame the process may not read", unreadable);
    run_case("rt_sigreturn of a frame whose mask alone is readable", mask_only);
    run_case("rt_sigreturn past the address space", past_the_space);
    return 0;
}
