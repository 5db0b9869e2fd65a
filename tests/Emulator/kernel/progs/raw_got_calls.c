// Calls through a PLT stub (by BL, by BLR, and by a B of a function that
// tail-calls it), and loads of a word by ADRP and LDR as
// position-independent code loads a global's address, from a page of
// their own that is mostly read-only, as a library's GOT is once the
// dynamic linker has bound it: between runs the words are changed every
// way a program can change them (mprotect, write, mprotect back; written
// while writable; the page unmapped and mapped again, or mapped over),
// left alone while other mappings change, or their page left without
// access so that the stub's load and the ADRP's load fault; every call must
// go where the GOT word names now and every load read the word as it is,
// with x16 and x17 as the stub and the loads leave them.  Last, the page
// is one whose bytes change with no change of the mappings: a private map
// of a file never written (the file is written), a shared read-only map
// of a file (written through a writable shared map of it), the process's own
// page written through /proc/self/mem, a shared anonymous page written by a
// child forked while it was mapped.
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_RW = 3, PROT_RWX = 7, MAP_PRIV_ANON = 0x22, MAP_PRIV_ANON_FIXED = 0x32 };
enum { MAP_SHARED_ = 1, MAP_SHARED_FIXED = 0x11, MAP_PRIVATE_FIXED = 0x12, MAP_SHARED_ANON_FIXED = 0x31 };
enum { SYS_openat = 56, SYS_ftruncate = 46, SYS_unlinkat = 35, SYS_pwrite = 68,
       AT_FDCWD = -100, O_RW = 2, O_CREAT_TRUNC = 0x240 };
enum { CALLER = 0, STUB = 64, LOADS = 128, BLR_CALLER = 192, TAIL_CALLER = 256, TAIL = 320 };
enum { CALLEE_A = 4096, CALLEE_B = 4096 + 64, GOT_PAGE = 8192, GOT_OFF = 16 };

static char* const base = (char*)0x30000000;

static unsigned add_imm(unsigned d, unsigned n, unsigned imm) { return 0x91000000u | imm << 10 | n << 5 | d; }
static unsigned branch26(unsigned op, unsigned long from, unsigned long to) {
    return op | (unsigned)(((to - from) >> 2) & 0x3ffffff);
}
#define MOV_X15_X30 0xaa1e03efu
#define BLR_X1 0xd63f0020u
#define SUBS_X0_1 0xf1000400u
// B.NE two instructions back.
#define BNE_BACK_2 0x54ffffc1u
#define RET 0xd65f03c0u
#define RET_X15 0xd65f01e0u

static void sync_code(void* a) {
    __asm__ volatile("dc cvau, %0\n dsb ish\n ic ivau, %0\n dsb ish\n isb" ::"r"(a) : "memory");
}
static void put(unsigned off, unsigned insn) {
    *(unsigned*)(base + off) = insn;
    sync_code(base + off);
}
static unsigned long* got_word(void) { return (unsigned long*)(base + GOT_PAGE + GOT_OFF); }
static unsigned long* data_word(void) { return (unsigned long*)(base + GOT_PAGE + GOT_OFF + 8); }
// The GOT word names callee A or B, the data word holds 1 or 100 with it.
static void set_words(int b) {
    *got_word() = (unsigned long)base + (b ? CALLEE_B : CALLEE_A);
    *data_word() = b ? 100 : 1;
}
static unsigned adrp(unsigned at, unsigned d) {
    unsigned long pc = (unsigned long)base + at, g = (unsigned long)got_word();
    long pages = (long)((g & ~0xfffull) - (pc & ~0xfffull)) >> 12;
    return 0x90000000u | (unsigned)(pages & 3) << 29 | (unsigned)((pages >> 2) & 0x7ffff) << 5 | d;
}
static unsigned ldr_x(unsigned t, unsigned n, unsigned long word) {
    return 0xf9400000u | (unsigned)((word & 0xfff) >> 3) << 10 | n << 5 | t;
}
static void protect_got(int prot) { sc(SYS_mprotect, base + GOT_PAGE, 4096, prot); }

// The caller's loop (BL to the stub while x0 counts down), the linker's
// stub shape through the GOT word, and two callees adding 1 and 100 to x11.
static void setup(void) {
    sc(SYS_mmap, base, 8192, PROT_RWX, MAP_PRIV_ANON_FIXED, -1, 0);
    sc(SYS_mmap, base + GOT_PAGE, 4096, PROT_RW, MAP_PRIV_ANON_FIXED, -1, 0);
    static const unsigned callers[] = {CALLER, BLR_CALLER, TAIL_CALLER};
    for (int i = 0; i < 3; i++) {
        unsigned at = callers[i];
        unsigned long call = (unsigned long)base + at + 4;
        put(at, MOV_X15_X30);
        put(at + 4, at == BLR_CALLER ? BLR_X1
                                     : branch26(0x94000000u, call, (unsigned long)base + (at == CALLER ? STUB : TAIL)));
        put(at + 8, SUBS_X0_1);
        put(at + 12, BNE_BACK_2);
        put(at + 16, RET_X15);
    }
    put(TAIL, branch26(0x14000000u, (unsigned long)base + TAIL, (unsigned long)base + STUB));
    unsigned long g = (unsigned long)got_word();
    put(STUB, adrp(STUB, 16));
    put(STUB + 4, ldr_x(17, 16, g));
    put(STUB + 8, add_imm(16, 16, (unsigned)(g & 0xfff)));
    put(STUB + 12, 0xd61f0000u | 17 << 5);
    put(CALLEE_A, add_imm(11, 11, 1));
    put(CALLEE_A + 4, RET);
    put(CALLEE_B, add_imm(11, 11, 100));
    put(CALLEE_B + 4, RET);
    // The loads' loop: the data word into the ADRP's own register, then
    // into another one (the ADRP's keeps the page), each added to x11.
    put(LOADS, adrp(LOADS, 17));
    put(LOADS + 4, ldr_x(17, 17, (unsigned long)data_word()));
    put(LOADS + 8, 0x8b110000u | 11 << 5 | 11);
    put(LOADS + 12, adrp(LOADS + 12, 16));
    put(LOADS + 16, ldr_x(12, 16, (unsigned long)data_word()));
    put(LOADS + 20, 0x8b0c0000u | 11 << 5 | 11);
    put(LOADS + 24, SUBS_X0_1);
    put(LOADS + 28, 0x54ffff21u);  // b.ne LOADS
    put(LOADS + 32, RET);
    set_words(0);
    protect_got(PROT_R);
}

// Runs n rounds of the loop at `at` and prints x11 and the stub's or the
// loads' registers.
static void run_at(unsigned at, const char* what, long n) {
    register long x0 __asm__("x0") = n;
    register long x11 __asm__("x11") = 0;
    register unsigned long x16 __asm__("x16") = 0;
    register unsigned long x17 __asm__("x17") = 0;
    register char* x1 __asm__("x1") = base + STUB;
    register char* entry __asm__("x9") = base + at;
    __asm__ volatile("blr %[e]"
                     : "+r"(x0), "+r"(x11), "+r"(x16), "+r"(x17)
                     : "r"(x1), [e] "r"(entry)
                     : "x12", "x15", "x30", "memory", "cc");
    puts_(what);
    puts_(": sum ");
    put_num(x11);
    puts_(", x16 +");
    put_hex(x16 - (unsigned long)base);
    puts_(", x17 +");
    put_hex(x17 - (unsigned long)base);
    puts_("\n");
}
// The loops of calls by BL, BLR and a tail call, then the loads'.
static const unsigned loops[] = {CALLER, BLR_CALLER, TAIL_CALLER, LOADS};
static const char* const loop_names[] = {"", "  blr: ", "  tail call: ", "  loads: "};
static void run(const char* what, long n) {
    for (int i = 0; i < 4; i++) {
        puts_(loop_names[i]);
        run_at(loops[i], what, n);
    }
}

// The stub's load faults on a GOT page without access: the handler names
// where, then gives the page its read access back and lets the load run
// again.
static void on_fault(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* w = sigcontext_words(uc);
    puts_("fault at +");
    put_hex(w[33] - (unsigned long)base);
    puts_(", address +");
    put_hex(*(unsigned long*)((char*)info + 16) - (unsigned long)base);
    puts_(", x30 +");
    put_hex(w[1 + 30] - (unsigned long)base);
    puts_(", x16 +");
    put_hex(w[1 + 16] - (unsigned long)base);
    line(", calls left", (long)w[1]);
    line("  sum so far", (long)w[1 + 11]);
    protect_got(PROT_R);
}

// Ways to change the GOT page's words under a read-only map of it without
// a change of the mappings: each maps the page with the words naming
// callee A, then writes them (b: name callee B) its own way.
static long file_fd, shared_fd, mem_fd;
static unsigned long* shared_words;
static void words_at(unsigned long out[2], int b) {
    out[0] = (unsigned long)base + (b ? CALLEE_B : CALLEE_A);
    out[1] = b ? 100 : 1;
}
static void file_write(int b) {
    unsigned long w[2];
    words_at(w, b);
    sc(SYS_pwrite, file_fd, w, sizeof w, GOT_OFF);
}
static void file_map(void) {
    file_fd = sc(SYS_openat, AT_FDCWD, "got_words", O_RW | O_CREAT_TRUNC, 0600);
    sc(SYS_unlinkat, AT_FDCWD, "got_words", 0);
    sc(SYS_ftruncate, file_fd, 4096);
    file_write(0);
    sc(SYS_mmap, base + GOT_PAGE, 4096, PROT_R, MAP_PRIVATE_FIXED, file_fd, 0);
}
static void shared_write(int b) { words_at(shared_words, b); }
static void shared_map(void) {
    shared_fd = sc(SYS_openat, AT_FDCWD, "got_shared", O_RW | O_CREAT_TRUNC, 0600);
    sc(SYS_unlinkat, AT_FDCWD, "got_shared", 0);
    sc(SYS_ftruncate, shared_fd, 4096);
    shared_words = (unsigned long*)((char*)sc(SYS_mmap, 0, 4096, PROT_RW, MAP_SHARED_, shared_fd, 0) + GOT_OFF);
    shared_write(0);
    sc(SYS_mmap, base + GOT_PAGE, 4096, PROT_R, MAP_SHARED_FIXED, shared_fd, 0);
}
static void mem_write(int b) {
    unsigned long w[2];
    words_at(w, b);
    line("  bytes written", sc(SYS_pwrite, mem_fd, w, sizeof w, got_word()));
}
static void mem_map(void) {
    mem_fd = sc(SYS_openat, AT_FDCWD, "/proc/self/mem", O_RW);
    line("  /proc/self/mem open", mem_fd >= 0);
    sc(SYS_mmap, base + GOT_PAGE, 4096, PROT_RW, MAP_PRIV_ANON_FIXED, -1, 0);
    set_words(0);
    protect_got(PROT_R);
}
// The child is forked before the first run (a fork changes the parent's
// mappings' flags: after it, nothing is left fixed). It writes the words
// when the parent asks through one pipe and says done through the other;
// it ends when the parent's end of the first pipe closes.
static int to_child[2], from_child[2];
static long child_pid;
static void child_write(int b) {
    char c = (char)b;
    sc(SYS_write, to_child[1], &c, 1);
    sc(SYS_read, from_child[0], &c, 1);
}
static void child_map(void) {
    sc(SYS_mmap, base + GOT_PAGE, 4096, PROT_RW, MAP_SHARED_ANON_FIXED, -1, 0);
    set_words(0);
    sc(SYS_pipe2, to_child, 0);
    sc(SYS_pipe2, from_child, 0);
    child_pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
    if (child_pid == 0) {
        sc(SYS_close, to_child[1]);
        sc(SYS_close, from_child[0]);
        for (char c; sc(SYS_read, to_child[0], &c, 1) == 1;) {
            set_words(c);
            sc(SYS_write, from_child[1], &c, 1);
        }
        sc(SYS_exit_group, 0);
    }
    sc(SYS_close, to_child[0]);
    sc(SYS_close, from_child[1]);
    protect_got(PROT_R);
}
static void child_end(void) {
    sc(SYS_close, to_child[1]);
    sc(SYS_close, from_child[0]);
    int st = -1;
    sc(SYS_wait4, child_pid, &st, 0, 0);
    line("  child's status", st);
}
static const struct {
    const char* name;
    void (*map)(void);
    void (*write)(int b);
    void (*end)(void);
} unseen_writes[] = {
    {"private map of a file, the file written", file_map, file_write},
    {"shared map of a file, written through another shared map", shared_map, shared_write},
    {"written through /proc/self/mem", mem_map, mem_write},
    {"shared anonymous map, written by a child", child_map, child_write, child_end},
};

int main(void) {
    struct ksigaction sa = {on_fault, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, 11, &sa, 0, 8);
    setup();
    run("read-only", 50);
    run("read-only again", 50);

    protect_got(PROT_RW);
    set_words(1);
    protect_got(PROT_R);
    run("made writable, written, made read-only", 50);

    char* other = (char*)sc(SYS_mmap, 0, 4096, PROT_RW, MAP_PRIV_ANON, -1, 0);
    sc(SYS_munmap, other, 4096);
    run("other mappings changed", 50);

    protect_got(PROT_RW);
    run("writable", 50);
    set_words(0);
    run("written while writable", 50);
    set_words(1);
    run("written again while writable", 50);
    set_words(0);
    protect_got(PROT_R);
    run("read-only once more", 50);

    sc(SYS_munmap, base + GOT_PAGE, 4096);
    sc(SYS_mmap, base + GOT_PAGE, 4096, PROT_RW, MAP_PRIV_ANON_FIXED, -1, 0);
    set_words(1);
    protect_got(PROT_R);
    run("unmapped, mapped again", 50);

    sc(SYS_mmap, base + GOT_PAGE, 4096, PROT_RW, MAP_PRIV_ANON_FIXED, -1, 0);
    set_words(0);
    protect_got(PROT_R);
    run("mapped over", 50);

    for (int i = 0; i < 4; i++) {
        protect_got(0);
        puts_(loop_names[i]);
        run_at(loops[i], "without access", 50);
    }
    run("read-only at the end", 50);

    for (unsigned i = 0; i < sizeof unseen_writes / sizeof unseen_writes[0]; i++) {
        line(unseen_writes[i].name, 0);
        unseen_writes[i].map();
        run("  as mapped", 50);
        unseen_writes[i].write(1);
        run("  written", 50);
        unseen_writes[i].write(0);
        run("  written back", 50);
        unseen_writes[i].write(1);
        run("  written again", 50);
        if (unseen_writes[i].end) unseen_writes[i].end();
    }
    return 0;
}
