// A minimal freestanding runtime for focused kernel tests: raw system calls
// and a few helpers, integer code only.
#pragma once

typedef unsigned long size_t;
typedef long ssize_t;
typedef unsigned long uint64_t;
typedef unsigned int uint32_t;

static inline long sc6(long n, long a, long b, long c, long d, long e, long f) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}
#define sc(...) sc_(__VA_ARGS__, 0, 0, 0, 0, 0, 0, 0)
#define sc_(n, a, b, c, d, e, f, ...) sc6(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))

enum {
    SYS_close = 57, SYS_pipe2 = 59, SYS_read = 63, SYS_write = 64, SYS_exit = 93, SYS_exit_group = 94,
    SYS_kill = 129, SYS_rt_sigaction = 134, SYS_rt_sigprocmask = 135, SYS_rt_sigreturn = 139, SYS_getpid = 172,
    SYS_munmap = 215, SYS_mremap = 216, SYS_clone = 220, SYS_mmap = 222, SYS_mprotect = 226, SYS_wait4 = 260,
    SYS_nanosleep = 101, SYS_sigaltstack = 132, SYS_gettid = 178, SYS_tgkill = 131, SYS_futex = 98,
};

void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);

static inline size_t slen(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}
static inline void puts_(const char* s) { sc(SYS_write, 1, s, slen(s)); }
static inline void put_num(long v) {
    char buf[24];
    int i = 23;
    buf[i] = 0;
    int neg = v < 0;
    unsigned long u = neg ? -(unsigned long)v : (unsigned long)v;
    do {
        buf[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) buf[--i] = '-';
    puts_(buf + i);
}
static inline void put_hex(unsigned long v) {
    char buf[20];
    int i = 19;
    buf[i] = 0;
    do {
        buf[--i] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    buf[--i] = 'x';
    buf[--i] = '0';
    puts_(buf + i);
}
static inline void line(const char* label, long v) {
    puts_(label);
    puts_(" ");
    put_num(v);
    puts_("\n");
}

struct ksigaction {
    void (*handler)(int, void*, void*);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
};

// Holes that loads fault on: unmapped pages, or with RT_HOLES=guard in the
// environment pages mprotected to PROT_NONE (set before main runs).
static int rt_guard_holes;
static inline void make_hole(void* at, size_t bytes) {
    if (rt_guard_holes)
        sc(SYS_mprotect, at, bytes, 0);
    else
        sc(SYS_munmap, at, bytes);
}
static inline void rt_read_env(char** envp) {
    for (; *envp; envp++) {
        const char* e = *envp;
        const char* want = "RT_HOLES=guard";
        size_t i = 0;
        while (want[i] && e[i] == want[i]) i++;
        if (!want[i] && !e[i]) rt_guard_holes = 1;
    }
}

// Faulting loads: SIGSEGV goes to `handler` with its siginfo and
// ucontext, and the end of a page that a hole follows is returned (loads
// running up to it fault there).
static inline long* page_before_hole(void (*handler)(int, void*, void*)) {
    struct ksigaction sa = {handler, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, 11, &sa, 0, 8);
    char* pages = (char*)sc(SYS_mmap, 0, 8192, 3, 0x22, -1, 0);
    make_hole(pages + 4096, 4096);
    return (long*)(pages + 4096);
}
// The same, and the page a hole comes before too: the start of the page
// between them.
static inline unsigned* page_between_holes(void (*handler)(int, void*, void*)) {
    struct ksigaction sa = {handler, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, 11, &sa, 0, 8);
    char* pages = (char*)sc(SYS_mmap, 0, 3 * 4096, 3, 0x22, -1, 0);
    make_hole(pages, 4096);
    make_hole(pages + 2 * 4096, 4096);
    return (unsigned*)(pages + 4096);
}
// The programs' random data: the next word of a xorshift sequence whose
// state is *x.
static inline unsigned long xorshift(unsigned long* x) {
    *x ^= *x << 13;
    *x ^= *x >> 7;
    *x ^= *x << 17;
    return *x;
}
// A clone with `flags` whose child runs `fn` on the stack below
// `stack_top`; fn ends with SYS_exit.  The child's id, or the error.
static inline long clone_run(long flags, void (*fn)(void), char* stack_top) {
    register long x8 __asm__("x8") = SYS_clone;
    register long x0 __asm__("x0") = flags;
    register long x1 __asm__("x1") = (long)stack_top;
    register void (*x9)(void) __asm__("x9") = fn;
    __asm__ volatile(
        "svc #0\n"
        "cbnz x0, 1f\n"
        "blr x9\n"
        "1:\n"
        : "+r"(x0)
        : "r"(x8), "r"(x1), "r"(x9)
        : "memory", "x30");
    return x0;
}
// A thread of the process (its memory, files and handlers shared) that
// runs `fn` on the stack below `stack_top`; fn ends with SYS_exit.  The
// new thread's id, or the error.
static inline long spawn_thread(void (*fn)(void), char* stack_top) {
    // CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM
    return clone_run(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000, fn, stack_top);
}
// Reads the file at `path` whole into `text` (at most size - 1 bytes,
// NUL-ended): its length, 0 when it cannot be opened.
static inline long read_text(const char* path, char* text, long size) {
    long fd = sc(56 /* openat */, -100, path, 0, 0);
    long n = 0, got;
    while (fd >= 0 && n < size - 1 && (got = sc(SYS_read, fd, text + n, size - 1 - n)) > 0) n += got;
    if (fd >= 0) sc(SYS_close, fd);
    text[n] = 0;
    return n;
}
// The lowercase hex number at *c; *c moves past it.
static inline unsigned long read_hex(const char** c) {
    unsigned long v = 0;
    for (; (**c >= '0' && **c <= '9') || (**c >= 'a' && **c <= 'f'); (*c)++)
        v = v * 16 + (unsigned long)(**c <= '9' ? **c - '0' : **c - 'a' + 10);
    return v;
}
// Waits until *flag is no longer 0 (another thread sets it and wakes it).
static inline void wait_flag(volatile int* flag) {
    for (int seen; (seen = *flag) == 0;) {
        long ts[2] = {0, 10000000};
        sc(SYS_futex, flag, 0 /* WAIT */, seen, ts, 0, 0);
    }
}
// Timer signals that stop a loop: SIGALRM goes to `handler` (with its
// siginfo and ucontext, restarting calls), every `us` microseconds until
// alarm_stop().
static inline void alarm_every(void (*handler)(int, void*, void*), long us) {
    struct ksigaction sa = {handler, 4 | 0x10000000 /* SA_SIGINFO | SA_RESTART */, 0, 0};
    sc(SYS_rt_sigaction, 14, &sa, 0, 8);
    long timer[4] = {0, us, 0, us};
    sc(103 /* setitimer */, 0, timer, 0);
}
static inline void alarm_stop(void) {
    long off[4] = {0, 0, 0, 0};
    sc(103 /* setitimer */, 0, off, 0);
}
// Seconds, and nanoseconds, on the monotonic clock.
static inline long monotonic_seconds(void) {
    long ts[2] = {0, 0};
    sc(113 /* clock_gettime */, 1 /* CLOCK_MONOTONIC */, ts);
    return ts[0];
}
static inline long monotonic_ns(void) {
    long ts[2] = {0, 0};
    sc(113 /* clock_gettime */, 1 /* CLOCK_MONOTONIC */, ts);
    return ts[0] * 1000000000 + ts[1];
}
// Runs `one` (a run of a loop a timer's signals stop, `on_alarm` checking
// a stop of it, *checks counting those checked) forty times, and more
// (which change nothing the program prints but the stops' count) while
// fewer than three stops were checked: how many land inside the loop
// depends on the machine's speed and load, so the runs go on for up to a
// minute rather than a count (on a loaded machine most signals come while
// the process waits for a processor, and land outside the loop).  `one`
// folds its run into the result it is given; the forty runs' result is
// returned.
static inline unsigned long runs_under_alarm(void (*on_alarm)(int, void*, void*), const volatile long* checks,
                                             unsigned long (*one)(unsigned long result)) {
    alarm_every(on_alarm, 300);
    unsigned long result = 0;
    const long until = monotonic_seconds() + 60;
    for (int run = 0; run < 40 || (*checks < 3 && monotonic_seconds() < until); run++) {
        const unsigned long next = one(result);
        if (run < 40) result = next;
    }
    alarm_stop();
    return result;
}
// What such a program prints: the loop's result, whether the handler
// checked several stops (how many depends on the machine, so only that),
// how many held other registers, and the first of them.
static inline void report_stops(unsigned long result, long checks, long mismatches, long bad_reg, unsigned long got,
                                unsigned long want) {
    puts_("result ");
    put_hex(result);
    puts_("\n");
    line("checked several stops at the loop's head", checks >= 3);
    line("stops with other registers", mismatches);
    if (mismatches) {
        line("first wrong register (31: the flags)", bad_reg);
        puts_("got ");
        put_hex(got);
        puts_(" wanted ");
        put_hex(want);
        puts_("\n");
    }
}
// The kernel's ucontext holds its sigcontext (fault address, x0-x30, sp,
// pc, pstate) at byte 176.
static inline unsigned long* sigcontext_words(void* uc) { return (unsigned long*)((char*)uc + 176); }
// A fault handler's report opens with the flags, then the pc and the fault
// address as distances from points the program names:
// "fault: nzcv N pc-<pc_name> D addr-<addr_name> D". Returns the saved
// registers (x0-x30 at 1..31, pc at 33, pstate at 34).
static inline unsigned long* fault_report_opening(void* info, void* uc, const char* pc_name, unsigned long pc_from,
                                                  const char* addr_name, unsigned long addr_from) {
    unsigned long* sc_ = sigcontext_words(uc);
    puts_("fault: nzcv ");
    put_hex(sc_[34] >> 28);
    puts_(" pc-");
    puts_(pc_name);
    puts_(" ");
    put_num((long)(sc_[33] - pc_from));
    puts_(" addr-");
    puts_(addr_name);
    puts_(" ");
    put_num((long)(*(unsigned long*)((char*)info + 16) - addr_from));
    return sc_;
}

// A signal handler's report of a stop: "  signal S code C addr A pc P",
// the address as a distance from `addr_from`, the pc from `pc_from` (no
// line end, so the handler may add registers). Returns the saved
// registers, as above.
static inline unsigned long* signal_report_at(int sig, void* info, void* uc, unsigned long addr_from,
                                              unsigned long pc_from) {
    unsigned long* sc_ = sigcontext_words(uc);
    puts_("  signal ");
    put_num(sig);
    puts_(" code ");
    put_num(((int*)info)[2]);
    puts_(" addr ");
    put_num((long)(*(unsigned long*)((char*)info + 16) - addr_from));
    puts_(" pc ");
    put_num((long)(sc_[33] - pc_from));
    return sc_;
}
// The same with both as distances from the page the program names.
static inline unsigned long* signal_report(int sig, void* info, void* uc, unsigned long from) {
    return signal_report_at(sig, info, uc, from, from);
}

// A byte load and a byte store of one instruction each, so that a fault's
// handler can step over it (the load then gives -1).
static inline long load_byte(const volatile char* p) {
    register long x0 __asm__("x0") = -1;
    register const volatile char* x1 __asm__("x1") = p;
    __asm__ volatile("ldrb w0, [x1]" : "+r"(x0) : "r"(x1) : "memory");
    return x0;
}
static inline void store_byte(volatile char* p, long v) {
    register long x0 __asm__("x0") = v;
    register volatile char* x1 __asm__("x1") = p;
    __asm__ volatile("strb w0, [x1]" : : "r"(x0), "r"(x1) : "memory");
}

// The signal the last stepped-over access raised (0: none) and its code:
// step_over_fault, caught for SIGSEGV and SIGBUS, records them and moves
// the pc past the access (load_byte then gives -1).
static volatile long step_sig, step_code;
static inline void step_over_fault(int s, void* info, void* uc) {
    step_sig = s;
    step_code = ((int*)info)[2];
    sigcontext_words(uc)[33] += 4;
}
// "label: value" of a byte load or store, or the signal it raised.
static inline void touch_line(const char* label, const volatile char* p, int write, long v) {
    step_sig = 0;
    if (write)
        store_byte((volatile char*)p, v);
    else
        v = load_byte(p);
    puts_(label);
    if (step_sig) {
        puts_(": signal ");
        put_num(step_sig);
        puts_(" code ");
        put_num(step_code);
    } else {
        puts_(": ");
        put_num(v);
    }
    puts_("\n");
}

// `handler`, given its siginfo and ucontext, for each signal of `sigs` (a
// list that ends in 0).
static inline void catch_signals(void (*handler)(int, void*, void*), const int* sigs) {
    struct ksigaction sa = {handler, 4 /* SA_SIGINFO */, 0, 0};
    for (; *sigs; sigs++) sc(SYS_rt_sigaction, *sigs, &sa, 0, 8);
}
// A handler's way out of a call that stopped: the call answers -1, at its
// return address.  `s` are the saved registers (see sigcontext_words).
static inline void return_minus_one(unsigned long* s) {
    s[1] = (unsigned long)-1;
    s[33] = s[31];
}

// Files for the programs that map them: one made empty (created if need
// be) for reading and writing, its length set, bytes written at a place,
// and the file removed.
static inline long open_empty(const char* path) {
    return sc(56 /* openat */, -100, path, 2 | 0100 | 01000 /* O_RDWR | O_CREAT | O_TRUNC */, 0600);
}
static inline long set_length(long fd, unsigned long length) { return sc(46 /* ftruncate */, fd, length); }
static inline long write_at(long fd, const void* bytes, size_t n, unsigned long at) {
    return sc(68 /* pwrite64 */, fd, bytes, n, at);
}
static inline void remove_file(const char* path) { sc(35 /* unlinkat */, -100, path, 0); }

// The state letter of a thread in /proc/PID/task/TID/stat ('?' when it
// cannot be read).
static inline char thread_state(long pid, long tid) {
    char path[64] = "/proc/";
    int n = 6;
    long parts[2] = {pid, tid};
    for (int k = 0; k < 2; k++) {
        char d[24];
        int m = 0;
        long v = parts[k];
        do d[m++] = (char)('0' + v % 10); while ((v /= 10) > 0);
        while (m) path[n++] = d[--m];
        const char* sep = k == 0 ? "/task/" : "/stat";
        while (*sep) path[n++] = *sep++;
    }
    path[n] = 0;
    long fd = sc(56 /* openat */, -100 /* AT_FDCWD */, path, 0);
    if (fd < 0) return '?';
    char buf[256];
    long got = sc(SYS_read, fd, buf, sizeof buf - 1);
    sc(SYS_close, fd);
    for (long i = got - 2; i > 0; i--)
        if (buf[i] == ')' && buf[i + 1] == ' ') return buf[i + 2];
    return '?';
}
// Waits, up to about ten seconds, until that thread waits in a call.
static inline void wait_until_asleep(long pid, long tid) {
    for (int i = 0; i < 1000 && thread_state(pid, tid) != 'S'; i++) {
        long ts[2] = {0, 10000000};
        sc(SYS_nanosleep, ts, 0);
    }
}

int main(void);
// Optional: programs that want their arguments define main_args.
int main_args(int argc, char** argv, char** envp) __attribute__((weak));

#define RT_START                                                                          \
    void* memset(void* d, int c, size_t n) {                                              \
        char* p = (char*)d;                                                               \
        while (n--) *p++ = (char)c;                                                       \
        return d;                                                                         \
    }                                                                                     \
    void* memcpy(void* d, const void* s, size_t n) {                                      \
        char* p = (char*)d;                                                               \
        const char* q = (const char*)s;                                                   \
        while (n--) *p++ = *q++;                                                          \
        return d;                                                                         \
    }                                                                                     \
    __attribute__((used)) void start_c(long* sp) {                                        \
        rt_read_env((char**)(sp + 2 + sp[0]));                                            \
        if (main_args)                                                                    \
            sc(SYS_exit_group, main_args((int)sp[0], (char**)(sp + 1), (char**)(sp + 2 + sp[0]))); \
        sc(SYS_exit_group, main());                                                       \
    }                                                                                     \
    __asm__(".global _start\n_start:\n mov x0, sp\n bl start_c\n");
