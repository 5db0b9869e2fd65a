// Calls whose callee, return point or both are rewritten, unmapped and
// mapped again, or replaced by exec while the call's words stay chained to
// them: each call and return must run the code as it is now.  A loop of
// calls in three forms (BL, BLR, BL to a PLT stub) is written at run time
// into pages of its own: the call is the last instruction of the first
// page, so that its return point starts the second, the callee starts the
// third and the stub the fourth; rewriting one of them leaves the calling
// block in place.  Faults on the first instruction of a callee and of a
// return point, reached by calls and returns that ran chained, name that
// instruction with x30 as the call left it, and timer signals that stop the
// loop anywhere see registers that agree with each other.
#include "rt.h"
RT_START

enum { PROT_RWX = 7, MAP_PRIV_ANON_FIXED = 0x32, SYS_execve = 221 };
enum { CALLER = 4088, RETPT = 4096, CALLEE = 8192, STUB = 12288, PAGES = 16384 };
enum { FORM_BL, FORM_BLR, FORM_PLT };
static const char* const form_names[] = {"bl", "blr", "plt"};

static char* const base = (char*)0x20000000;
static unsigned long got;
static long scratch[4];

static unsigned add_imm(unsigned d, unsigned n, unsigned imm) { return 0x91000000u | imm << 10 | n << 5 | d; }
static unsigned branch26(unsigned op, unsigned long from, unsigned long to) {
    return op | (unsigned)(((to - from) >> 2) & 0x3ffffff);
}
static unsigned bne(unsigned long from, unsigned long to) {
    return 0x54000001u | (unsigned)((((to - from) >> 2) & 0x7ffff) << 5);
}
#define MOV_X15_X30 0xaa1e03efu
#define BLR_X1 0xd63f0020u
#define RET 0xd65f03c0u
#define RET_X15 0xd65f01e0u
#define SUBS_X0_1 0xf1000400u
#define LDR_X12_X13 0xf94001acu
#define LDR_X12_X14 0xf94001ccu

static void sync_code(void* a) {
    __asm__ volatile("dc cvau, %0\n dsb ish\n ic ivau, %0\n dsb ish\n isb" ::"r"(a) : "memory");
}
static void put(unsigned off, unsigned insn) {
    *(unsigned*)(base + off) = insn;
    sync_code(base + off);
}
static void map(unsigned off, unsigned len) { sc(SYS_mmap, base + off, len, PROT_RWX, MAP_PRIV_ANON_FIXED, -1, 0); }
static void remap(unsigned off) {
    sc(SYS_munmap, base + off, 4096);
    map(off, 4096);
}

// How a callee or return point adds its step: an ADD of the immediate; a
// load through x13 (callee) or x14 (return point), stepped on, first; the
// step moved into x12 and added from there (a first instruction of another
// kind than the code it replaces).
enum { PLAIN, LOAD, MOVED };
static unsigned add_step(unsigned at, unsigned reg, unsigned step, int how) {
    if (how == LOAD) {
        unsigned ptr = reg == 11 ? 13 : 14;
        put(at, ptr == 13 ? LDR_X12_X13 : LDR_X12_X14);
        put(at + 4, add_imm(ptr, ptr, 8));
        at += 8;
    }
    if (how == MOVED) {
        put(at, 0xd2800000u | step << 5 | 12);
        put(at + 4, 0x8b0c0000u | reg << 5 | reg);
        return at + 8;
    }
    put(at, add_imm(reg, reg, step));
    return at + 4;
}
// The callee adds its step to x11.
static void write_callee(unsigned step, int how) { put(add_step(CALLEE, 11, step, how), RET); }
// The return point adds its step to x10 and goes round again while x0
// counts down.
static void write_return(unsigned step, int how) {
    unsigned at = add_step(RETPT, 10, step, how) - 4;
    put(at + 4, SUBS_X0_1);
    put(at + 8, bne((unsigned long)base + at + 8, (unsigned long)base + CALLER + 4));
    put(at + 12, RET_X15);
}
static void write_caller(int form) {
    put(CALLER, MOV_X15_X30);
    unsigned long call = (unsigned long)base + CALLER + 4;
    put(CALLER + 4, form == FORM_BLR ? BLR_X1
                                     : branch26(0x94000000u, call, (unsigned long)base + (form == FORM_PLT ? STUB : CALLEE)));
}
// The linker's stub shape through the GOT word `got`, which names the callee.
static void write_stub(void) {
    got = (unsigned long)base + CALLEE;
    unsigned long pc = (unsigned long)base + STUB, g = (unsigned long)&got;
    long pages = (long)((g & ~0xfffull) - (pc & ~0xfffull)) >> 12;
    put(STUB, 0x90000000u | (unsigned)(pages & 3) << 29 | (unsigned)((pages >> 2) & 0x7ffff) << 5 | 16);
    put(STUB + 4, 0xf9400000u | (unsigned)((g & 0xfff) >> 3) << 10 | 16 << 5 | 17);
    put(STUB + 8, add_imm(16, 16, (unsigned)(g & 0xfff)));
    put(STUB + 12, 0xd61f0000u | 17 << 5);
}

// Runs n calls; x13 and x14 go to the loads.  Returns x11 (the callee's
// sum), *rets gets x10 (the return point's).
static long calls(long n, long* rets, long* x13_in, long* x14_in) {
    register long x0 __asm__("x0") = n;
    register long x1 __asm__("x1") = (long)(base + CALLEE);
    register long x10 __asm__("x10") = 0;
    register long x11 __asm__("x11") = 0;
    register long* x13 __asm__("x13") = x13_in;
    register long* x14 __asm__("x14") = x14_in;
    register char* entry __asm__("x9") = base + CALLER;
    __asm__ volatile("blr %[e]"
                     : "+r"(x0), "+r"(x10), "+r"(x11), "+r"(x13), "+r"(x14)
                     : "r"(x1), [e] "r"(entry)
                     : "x12", "x15", "x16", "x17", "x30", "memory", "cc");
    *rets = x10;
    return x11;
}

static void report(const char* what, long callee, long rets) {
    puts_(what);
    puts_(": callee ");
    put_num(callee);
    puts_(", returns ");
    put_num(rets);
    puts_("\n");
}
static void run_and_report(const char* what, long n) {
    long rets = 0;
    long callee = calls(n, &rets, scratch, scratch);
    report(what, callee, rets);
}

static void setup(int form) {
    map(0, PAGES);
    write_stub();
    write_callee(1, PLAIN);
    write_return(1, PLAIN);
    write_caller(form);
}

// Code rewritten, unmapped and mapped again under chained calls.
static void rewrites(int form) {
    puts_(form_names[form]);
    puts_("\n");
    setup(form);
    run_and_report("first", 50);
    write_callee(100, MOVED);
    run_and_report("callee rewritten", 50);
    write_return(7, MOVED);
    run_and_report("return point rewritten", 50);
    remap(CALLEE);
    write_callee(3, PLAIN);
    run_and_report("callee mapped again", 50);
    remap(RETPT);
    write_return(2, PLAIN);
    run_and_report("return point mapped again", 50);
    sc(SYS_munmap, base, PAGES);
}

// Faults: the handler prints where the fault came, then points the load at
// memory that reads and lets the loop end after this call.
static long* hole;
static void on_fault(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* w = sigcontext_words(uc);
    puts_("fault at +");
    put_hex(w[33] - (unsigned long)base);
    puts_(", x30 +");
    put_hex(w[1 + 30] - (unsigned long)base);
    puts_(", address hole");
    put_num((long)(w[0] - (unsigned long)hole));
    line(", calls left", (long)w[1]);
    line("  callee sum", (long)w[1 + 11]);
    line("  return sum", (long)w[1 + 10]);
    w[1 + 13] = w[1 + 14] = (unsigned long)scratch;
    w[1 + 0] = 1;
}

static void faults(int form) {
    puts_(form_names[form]);
    puts_(" faults\n");
    setup(form);
    long rets = 0, callee;
    write_callee(1, LOAD);
    callee = calls(40, &rets, hole - 20, scratch);
    report("callee faulted", callee, rets);
    write_callee(1, PLAIN);
    write_return(1, LOAD);
    callee = calls(40, &rets, scratch, hole - 25);
    report("return point faulted", callee, rets);
    sc(SYS_munmap, base, PAGES);
}

// Timer signals: wherever the loop stops in the pages, x11 - x10 is 0 or 1,
// x10 + x0 is n or n + 1, and in the callee or the stub x30 is the return
// point.
enum { SIGNAL_CALLS = 3000000 };
static long checks, mismatches, bad_reg;
static unsigned long bad_got, bad_want;
static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* w = sigcontext_words(uc);
    unsigned long pc = w[33];
    if (pc < (unsigned long)base || pc >= (unsigned long)base + PAGES) return;
    checks++;
    unsigned long x0 = w[1], x10 = w[1 + 10], x11 = w[1 + 11], x30 = w[1 + 30];
    int bad = -1;
    unsigned long got_v = 0, want = 0;
    if (x11 - x10 > 1) bad = 11, got_v = x11, want = x10;
    else if (x10 + x0 - SIGNAL_CALLS > 1) bad = 0, got_v = x0, want = SIGNAL_CALLS - x10;
    else if (pc >= (unsigned long)base + CALLEE && x30 != (unsigned long)base + RETPT)
        bad = 30, got_v = x30, want = (unsigned long)base + RETPT;
    if (bad >= 0 && !mismatches++) bad_reg = bad, bad_got = got_v, bad_want = want;
}

static void signals(int form) {
    puts_(form_names[form]);
    puts_(" under timer signals\n");
    setup(form);
    checks = mismatches = 0;
    alarm_every(on_alarm, 300);
    long rets = 0;
    long callee = calls(SIGNAL_CALLS, &rets, scratch, scratch);
    alarm_stop();
    report_stops((unsigned long)(callee + rets), checks, mismatches, bad_reg, bad_got, bad_want);
    sc(SYS_munmap, base, PAGES);
}

// The pages replaced in place, as exec replaces them but within one
// image: everything unmapped while the calls are chained, mapped again
// and written with other code at the same addresses.  Exec starts its new
// image with a block cache of its own; here only the pages' retirement,
// which takes the call's words and their copies back, keeps the calls
// right.
static void replaced(int form) {
    puts_(form_names[form]);
    puts_(" replaced\n");
    setup(form);
    run_and_report("before", 50);
    sc(SYS_munmap, base, PAGES);
    setup(form);
    write_callee(9, PLAIN);
    write_return(4, PLAIN);
    run_and_report("after", 50);
    sc(SYS_munmap, base, PAGES);
}

// Exec: the calls run, then the program replaces itself and runs other
// code at the same addresses.
static int exec_stage(const char* arg) {
    if (arg[0] == 'e') {
        setup(FORM_BL);
        run_and_report("before exec", 50);
        char* argv[] = {"raw_call_copies", "again", 0};
        char* envp[] = {0};
        line("execve failed", sc(SYS_execve, "/progs/raw_call_copies", argv, envp));
        return 1;
    }
    setup(FORM_BL);
    write_callee(9, PLAIN);
    write_return(4, PLAIN);
    run_and_report("after exec", 50);
    return 0;
}

int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc > 1) return exec_stage(argv[1]);
    for (int form = FORM_BL; form <= FORM_PLT; form++) rewrites(form);
    for (int form = FORM_BL; form <= FORM_PLT; form++) replaced(form);
    hole = page_before_hole(on_fault);
    for (int form = FORM_BL; form <= FORM_PLT; form++) faults(form);
    for (int form = FORM_BL; form <= FORM_PLT; form++) signals(form);
    return 0;
}

int main(void) { return 0; }
