// A quicksort's partition loop (both scans and the exchange, as clang lays
// them out) run two ways.  First over arrays whose scans run into an
// unmapped page, upwards and downwards, starting k elements before it: the
// load faults, and the handler prints the frame's registers (addresses
// relative to the array) and flags and resumes at the loop's recovery
// point, which returns the flags.  Then over a random array partitioned
// pass after pass while a timer's signals stop it (longer than the loads
// the gadget takes at a time, so that it leaves inside): once a pass, the
// handler replays the loop instruction by instruction from the pass's
// start on a copy of the array until it stands where the frame does, and
// checks every register the loop writes, the flags and the whole array
// against the replay.  The
// loop starts a line of 128 bytes, so that it runs across no page of code.
#include "rt.h"
RT_START

enum { kElements = 16384 };

// name_run(x0 base, x1 lo, x2 hi, x3 pivot): the loop from its head with
// i = lo and j = hi, the exchange storing at [q, #qoff] and [r, #roff];
// returns NZCV at the recovery point (past the loop, or where the fault
// handler resumes).  The registers the loop writes start as fixed values
// (addresses as offsets from the base), as do the flags; the pivot's
// register has high bits the 32-bit compares do not see.
#define PART_LOOP(name, qoff, roff)                                                              \
    ".balign 128\n.global " #name "_head\n" #name "_head:\n"                                    \
    "1: mov x9, x22\n cmp x20, x22\n b.gt 3f\n mov x10, x20\n"                                  \
    ".global " #name "_load1\n" #name "_load1:\n"                                               \
    "2: ldr w11, [x23, x10, lsl #2]\n add x10, x10, #1\n cmp w11, w8\n b.lo 2b\n"              \
    " sub x20, x10, #1\n add x12, x23, x10, lsl #2\n"                                           \
    ".global " #name "_load2\n" #name "_load2:\n"                                               \
    "4: ldr w13, [x23, x9, lsl #2]\n sub x9, x9, #1\n cmp w13, w8\n b.hi 4b\n"                 \
    " add x22, x9, #1\n cmp x20, x22\n b.gt 1b\n add x14, x23, x9, lsl #2\n mov x20, x10\n"    \
    " mov x22, x9\n stur w13, [x12, #" #qoff "]\n str w11, [x14, #" #roff "]\n b 1b\n"
#define PART_RUN(name, qoff, roff)                                                               \
    ".text\n.global " #name "_run\n" #name "_run:\n stp x29, x30, [sp, #-96]!\n"                \
    " stp x19, x20, [sp, #16]\n stp x21, x22, [sp, #32]\n stp x23, x24, [sp, #48]\n"            \
    " mov x23, x0\n mov x20, x1\n mov x22, x2\n mov x8, x3\n movk x8, #0x8765, lsl #48\n"       \
    " mov x9, #0x909\n mov x10, #0x1010\n mov x11, #0x1111\n mov x13, #0x1313\n"               \
    " add x12, x0, #0x121\n add x14, x0, #0x141\n mov x15, #0x20000000\n msr nzcv, x15\n"      \
    PART_LOOP(name, qoff, roff)                                                                  \
    "3:\n.global " #name "_recover\n" #name "_recover:\n mrs x0, nzcv\n ldp x19, x20, [sp, #16]\n" \
    " ldp x21, x22, [sp, #32]\n ldp x23, x24, [sp, #48]\n ldp x29, x30, [sp], #96\n ret\n"
// The exchange as clang lays it out, and one whose stores reach far
// enough to land in the holes beside the array's page.
__asm__(PART_RUN(part, -4, 4) PART_RUN(far, -256, 4100));

long part_run(unsigned* base, long lo, long hi, unsigned pivot);
long far_run(unsigned* base, long lo, long hi, unsigned pivot);
void part_head(void), part_load1(void), part_load2(void), part_recover(void), far_head(void), far_recover(void);

// The loop the fault handler reports on: its head and recovery point.
static unsigned long fault_head = 0, fault_recover = 0;
static unsigned long array_base;

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = fault_report_opening(info, uc, "head", fault_head, "base", array_base);
    static const int idx[] = {9, 22, 20, 10, 11, 13};
    for (unsigned k = 0; k < sizeof idx / sizeof idx[0]; k++) {
        puts_(" x");
        put_num(idx[k]);
        puts_(" ");
        put_hex(sc_[1 + idx[k]]);
    }
    puts_(" x12-base ");
    put_num((long)(sc_[1 + 12] - array_base));
    puts_(" x14-base ");
    put_num((long)(sc_[1 + 14] - array_base));
    puts_("\n");
    sc_[33] = fault_recover;
}

// The loop, instruction by instruction (pc the instruction's index, 23
// past the loop), on `v` at the guest address `base`.
struct model {
    unsigned long j, jh, i, t, a, b, q, r, nzcv;
    unsigned pc;
};
static unsigned long sub_nzcv(unsigned long x, unsigned long y, int wide) {
    if (!wide) {
        unsigned a = (unsigned)x, b = (unsigned)y, d = a - b;
        return (unsigned long)((d >> 31) << 3 | (d == 0) << 2 | (a >= b) << 1 |
                               ((((a ^ b) & (a ^ d)) >> 31) & 1));
    }
    unsigned long d = x - y;
    return (d >> 63) << 3 | (unsigned long)(d == 0) << 2 | (unsigned long)(x >= y) << 1 | (((x ^ y) & (x ^ d)) >> 63);
}
static void model_step(struct model* m, unsigned* v, unsigned long base, unsigned p) {
    unsigned next = m->pc + 1;
    switch (m->pc) {
        case 0: m->j = m->jh; break;
        case 1: m->nzcv = sub_nzcv(m->i, m->jh, 1); break;
        case 2: if ((long)m->i > (long)m->jh) next = 23; break;
        case 3: m->t = m->i; break;
        case 4: m->a = v[m->t]; break;
        case 5: m->t += 1; break;
        case 6: m->nzcv = sub_nzcv(m->a, p, 0); break;
        case 7: if ((unsigned)m->a < p) next = 4; break;
        case 8: m->i = m->t - 1; break;
        case 9: m->q = base + m->t * 4; break;
        case 10: m->b = v[m->j]; break;
        case 11: m->j -= 1; break;
        case 12: m->nzcv = sub_nzcv(m->b, p, 0); break;
        case 13: if ((unsigned)m->b > p) next = 10; break;
        case 14: m->jh = m->j + 1; break;
        case 15: m->nzcv = sub_nzcv(m->i, m->jh, 1); break;
        case 16: if ((long)m->i > (long)m->jh) next = 0; break;
        case 17: m->r = base + m->j * 4; break;
        case 18: m->i = m->t; break;
        case 19: m->jh = m->j; break;
        case 20: v[(m->q - 4 - base) / 4] = (unsigned)m->b; break;
        case 21: v[(m->r + 4 - base) / 4] = (unsigned)m->a; break;
        default: next = 0; break;
    }
    m->pc = next;
}

static unsigned pristine[kElements], work[kElements], replay[kElements];
static unsigned spin_pivot;
// One check a pass: a replay under a slow emulator takes longer than the
// timer's period.
static volatile int pass_checked;
static long checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    const unsigned long head = (unsigned long)part_head, pc = sc_[33];
    if (pc < head || pc >= head + 92 || pass_checked) return;
    pass_checked = 1;
    const unsigned long base = (unsigned long)work;
    struct model m = {0x909, kElements - 1, 0, 0x1010, 0x1111, 0x1313, base + 0x121, base + 0x141, 2, 0};
    for (unsigned k = 0; k < kElements; k++) replay[k] = pristine[k];
    const unsigned at = (unsigned)((pc - head) / 4);
    while (m.pc != 23 &&
           !(m.pc == at && m.i == sc_[1 + 20] && m.t == sc_[1 + 10] && m.j == sc_[1 + 9] && m.jh == sc_[1 + 22]))
        model_step(&m, replay, base, spin_pivot);
    checks++;
    const unsigned long want[] = {m.j, m.jh, m.i, m.t, m.a, m.b, m.q, m.r, m.nzcv};
    static const int regs[] = {9, 22, 20, 10, 11, 13, 12, 14, 31};
    int bad = m.pc == 23 ? 32 : -1;
    for (int r = 0; r < 9 && bad < 0; r++) {
        const unsigned long got = r == 8 ? sc_[34] >> 28 & 15 : sc_[1 + regs[r]];
        if (got != want[r]) bad = r;
    }
    for (unsigned k = 0; k < kElements && bad < 0; k++)
        if (work[k] != replay[k]) bad = 33;
    if (bad >= 0 && mismatches++ == 0) {
        bad_reg = bad < 9 ? regs[bad] : bad;
        bad_got = bad < 8 ? sc_[1 + regs[bad]] : bad == 8 ? sc_[34] >> 28 & 15 : pc - head;
        bad_want = bad < 9 ? want[bad] : 0;
    }
}

int main(void) {
    // A page with holes on both sides: the scans run off its top and its
    // bottom.
    unsigned* v = page_between_holes(segv_handler);
    array_base = (unsigned long)v;
    fault_head = (unsigned long)part_head, fault_recover = (unsigned long)part_recover;
    static const long starts[] = {1, 2, 37, 1023, 1024};
    for (unsigned s = 0; s < sizeof starts / sizeof starts[0]; s++) {
        // Up: every element below the pivot from `lo` to the page's end.
        const long lo = 1024 - starts[s];
        for (long k = 0; k < 1024; k++) v[k] = (unsigned)(k % 50);
        line("up: after sigreturn nzcv", part_run(v, lo, 1023, 100) >> 28);
        // Down: every element above it, the first scan stopping at once.
        for (long k = 0; k < 1024; k++) v[k] = 200 + (unsigned)(k % 7);
        line("down: after sigreturn nzcv", part_run(v, 0, starts[s] - 1, 100) >> 28);
    }
    // Both scans stopping inside, the exchanges done, the loop's end.
    for (long k = 0; k < 1024; k++) v[k] = (unsigned)((k * 7919) % 1000);
    line("inside: nzcv", part_run(v, 0, 1023, v[512]) >> 28);
    unsigned long sum = 0;
    for (long k = 0; k < 1024; k++) sum = sum * 31 + v[k];
    puts_("inside: sum ");
    put_hex(sum);
    puts_("\n");
    // The exchange's stores into the holes: the first below the page
    // (the first scan stopping near its start), or the first in the page
    // and the second above it.  Each store either way has what comes
    // before it done and nothing after.
    fault_head = (unsigned long)far_head, fault_recover = (unsigned long)far_recover;
    static const long far_starts[] = {0, 3, 63, 64, 65, 200, 700};
    for (unsigned s = 0; s < sizeof far_starts / sizeof far_starts[0]; s++) {
        for (long k = 0; k < 1024; k++) v[k] = (unsigned)((k * 7919) % 1000);
        line("far: after sigreturn nzcv", far_run(v, far_starts[s], 1023, 500) >> 28);
        sum = 0;
        for (long k = 0; k < 1024; k++) sum = sum * 31 + v[k];
        puts_("far: sum ");
        put_hex(sum);
        puts_("\n");
    }
    // The array readable only (after it is filled): the scans load, and
    // the first exchange's store faults with nothing stored.
    for (long k = 0; k < 1024; k++) v[k] = (unsigned)((k * 7919) % 1000);
    sc(SYS_mprotect, v, 4096, 1 /* PROT_READ */);
    fault_head = (unsigned long)part_head, fault_recover = (unsigned long)part_recover;
    line("read-only: after sigreturn nzcv", part_run(v, 0, 1023, v[512]) >> 28);
    sc(SYS_mprotect, v, 4096, 3 /* PROT_READ | PROT_WRITE */);
    sum = 0;
    for (long k = 0; k < 1024; k++) sum = sum * 31 + v[k];
    puts_("read-only: sum ");
    put_hex(sum);
    puts_("\n");

    // Stops: pass after pass over a copy of the random array.
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kElements; i++) pristine[i] = (unsigned)(xorshift(&x) >> 16);
    spin_pivot = pristine[kElements / 2];
    alarm_every(on_alarm, 300);
    unsigned long result = 0;
    for (int pass = 0; pass < 300; pass++) {
        for (unsigned k = 0; k < kElements; k++) work[k] = pristine[k];
        pass_checked = 0;
        result += (unsigned long)part_run(work, 0, kElements - 1, spin_pivot);
    }
    alarm_stop();
    for (unsigned k = 0; k < kElements; k++) result = result * 31 + work[k];
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
