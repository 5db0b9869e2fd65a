// SHA-256's message schedule loop (as gcc lays it out for busybox) run
// two ways.  First over arrays that run into an unmapped page, below or
// above, placed so that each of the loop's accesses in turn is the first
// to fault, in the first pass or after several: the handler prints the
// frame's registers (addresses relative to the page), the flags and the
// pc and resumes at the loop's recovery point.  Then over a long array
// scheduled again and again while a timer's signals stop it (more passes
// than the gadget takes at a time, so that it leaves inside): once a run,
// the handler replays the loop instruction by instruction from the run's
// start on a copy of the array until it stands where the frame does, and
// checks every register the loop writes, the flags and the whole array
// against the replay.  The loop starts a line of 128 bytes, so that it
// runs across no page of code.
#include "rt.h"
RT_START

// name_run(x0 P, x1 the count): the loop from its head, W[t-2] read at
// [P, #o1] and W[t-7] at [P, #o4] after the step (56 and 32 as gcc has
// them; "far" reads W[t-7] further on and "high" W[t-2], so that this load
// is the one to reach a page above first).  A, B and T
// start as fixed values with high bits set, the flags as C.  Returns NZCV
// at the recovery point, the registers in `regs_out`.
#define SCHED_LOOP(name, o1, o4)                                                                     \
    ".balign 128\n.global " #name "_head\n" #name "_head:\n"                                    \
    "1: ldr w1, [x2, #" #o1 "]\n add w4, w4, #1\n ldr w3, [x2, #4]\n add x2, x2, #4\n"               \
    " ror w5, w1, #19\n eor w5, w5, w1, ror #17\n eor w1, w5, w1, lsr #10\n"                     \
    " ror w5, w3, #18\n eor w5, w5, w3, ror #7\n eor w3, w5, w3, lsr #3\n"                       \
    " ldur w5, [x2, #-4]\n add w1, w1, w3\n ldur w3, [x2, #" #o4 "]\n add w3, w3, w5\n"        \
    " add w1, w1, w3\n str w1, [x2, #60]\n cmp w4, #64\n b.ne 1b\n"
#define SCHED_RUN(name, o1, o4)                                                                      \
    ".text\n.global " #name "_run\n" #name "_run:\n mov x2, x0\n mov x4, x1\n"                  \
    " mov x1, #0x1111\n movk x1, #0xdead, lsl #48\n mov x3, #0x3333\n movk x3, #0xbeef, lsl #32\n" \
    " mov x5, #0x5555\n movk x5, #0xcafe, lsl #48\n mov x15, #0x20000000\n msr nzcv, x15\n"    \
    SCHED_LOOP(name, o1, o4)                                                                         \
    ".global " #name "_recover\n" #name "_recover:\n adrp x9, regs_out\n add x9, x9, :lo12:regs_out\n" \
    " stp x1, x2, [x9]\n stp x3, x4, [x9, #16]\n str x5, [x9, #32]\n mrs x0, nzcv\n ret\n"
__asm__(SCHED_RUN(sched, 56, 32) SCHED_RUN(far, 56, 200) SCHED_RUN(high, 252, 32));

long sched_run(unsigned* p, unsigned long count);
long far_run(unsigned* p, unsigned long count);
long high_run(unsigned* p, unsigned long count);
void sched_head(void), sched_recover(void), far_head(void), far_recover(void), high_head(void), high_recover(void);

unsigned long regs_out[5];  // x1, x2, x3, x4, x5

static unsigned long fault_head, fault_recover, page_base;

static void print_regs(const unsigned long* x1_to_x5) {
    puts_(" x1 ");
    put_hex(x1_to_x5[0]);
    puts_(" x3 ");
    put_hex(x1_to_x5[2]);
    puts_(" x4 ");
    put_hex(x1_to_x5[3]);
    puts_(" x5 ");
    put_hex(x1_to_x5[4]);
    puts_(" x2-page ");
    put_num((long)(x1_to_x5[1] - page_base));
    puts_("\n");
}

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = fault_report_opening(info, uc, "head", fault_head, "page", page_base);
    print_regs(&sc_[2]);
    sc_[33] = fault_recover;
}

// The loop, instruction by instruction (pc the instruction's index, 18
// past the loop), on the array `v` that the guest address `base` starts.
struct model {
    unsigned long a, b, t, c, p, nzcv;
    unsigned pc;
};
static unsigned ror32(unsigned v, unsigned n) { return (v >> n) | (v << (32 - n)); }
static unsigned long sub_nzcv32(unsigned a, unsigned b) {
    unsigned d = a - b;
    return (unsigned long)((d >> 31) << 3 | (d == 0) << 2 | (a >= b) << 1 | ((((a ^ b) & (a ^ d)) >> 31) & 1));
}
static void model_step(struct model* m, unsigned* v, unsigned long base) {
    unsigned next = m->pc + 1;
#define AT(o) v[(m->p + (o) - base) / 4]
    switch (m->pc) {
        case 0: m->a = AT(56); break;
        case 1: m->c = (unsigned)(m->c + 1); break;
        case 2: m->b = AT(4); break;
        case 3: m->p += 4; break;
        case 4: m->t = ror32((unsigned)m->a, 19); break;
        case 5: m->t = (unsigned)m->t ^ ror32((unsigned)m->a, 17); break;
        case 6: m->a = (unsigned)m->t ^ ((unsigned)m->a >> 10); break;
        case 7: m->t = ror32((unsigned)m->b, 18); break;
        case 8: m->t = (unsigned)m->t ^ ror32((unsigned)m->b, 7); break;
        case 9: m->b = (unsigned)m->t ^ ((unsigned)m->b >> 3); break;
        case 10: m->t = AT(-4); break;
        case 11: m->a = (unsigned)(m->a + m->b); break;
        case 12: m->b = AT(32); break;
        case 13: m->b = (unsigned)(m->b + m->t); break;
        case 14: m->a = (unsigned)(m->a + m->b); break;
        case 15: AT(60) = (unsigned)m->a; break;
        case 16: m->nzcv = sub_nzcv32((unsigned)m->c, 64); break;
        case 17: if ((unsigned)m->c == 64) next = 18; else next = 0; break;
        default: next = 18; break;
    }
#undef AT
    m->pc = next;
}

enum { kPasses = 40000, kWords = kPasses + 80 };
static unsigned pristine[kWords], work[kWords], replay[kWords];
static const unsigned long kCount = 0xabcd000000000000ul | (unsigned)(64 - kPasses);
static volatile int run_checked;
static long checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    const unsigned long head = (unsigned long)sched_head, pc = sc_[33];
    if (pc < head || pc >= head + 72 || run_checked) return;
    run_checked = 1;
    const unsigned long base = (unsigned long)work;
    struct model m = {0xdead000000001111ul, 0x0000beef00003333ul, 0xcafe000000005555ul, kCount, base, 2, 0};
    for (unsigned k = 0; k < kWords; k++) replay[k] = pristine[k];
    const unsigned at = (unsigned)((pc - head) / 4);
    while (m.pc != 18 && !(m.pc == at && m.p == sc_[1 + 2] && m.c == sc_[1 + 4])) model_step(&m, replay, base);
    checks++;
    const unsigned long want[] = {m.a, m.b, m.t, m.c, m.p, m.nzcv};
    static const int regs[] = {1, 3, 5, 4, 2, 31};
    int bad = m.pc == 18 ? 32 : -1;
    for (int r = 0; r < 6 && bad < 0; r++) {
        const unsigned long got = r == 5 ? sc_[34] >> 28 & 15 : sc_[1 + regs[r]];
        if (got != want[r]) bad = r;
    }
    for (unsigned k = 0; k < kWords && bad < 0; k++)
        if (work[k] != replay[k]) bad = 33;
    if (bad >= 0 && mismatches++ == 0) {
        bad_reg = bad < 6 ? regs[bad] : bad;
        bad_got = bad < 5 ? sc_[1 + regs[bad]] : bad == 5 ? sc_[34] >> 28 & 15 : pc - head;
        bad_want = bad < 6 ? want[bad] : 0;
    }
}

// One run of the stops, folded into `result`.
static unsigned long stopped_once(unsigned long result) {
    for (unsigned k = 0; k < kWords; k++) work[k] = pristine[k];
    run_checked = 0;
    const long nzcv = sched_run(work, kCount);
    return (result + (unsigned long)nzcv) * 31 + regs_out[0] + regs_out[2] + regs_out[4];
}

int main(void) {
    unsigned* v = page_between_holes(segv_handler);
    page_base = (unsigned long)v;
    for (unsigned k = 0; k < 1024; k++) v[k] = k * 0x9e3779b9u;
    // Where P starts (bytes from the page's start) and the count: below
    // the page the first pass's first, second or third load faults (the
    // rest of the loads run off the page's start), above it the store (or
    // far's W[t-7] load, or high's W[t-2] load) in the first pass or after
    // a few.
    struct {
        int kind;  // 0 sched, 1 far, 2 high
        long start;
        unsigned long count;
    } cases[] = {
        {0, -60, 16}, {0, -56, 16}, {0, -8, 16}, {0, -4, 16}, {0, 4096 - 64, 16}, {0, 4096 - 84, 16},
        {0, 4096 - 64 - 4 * 40, 0xffffffff00000010ul}, {1, 4096 - 204, 16}, {1, 4096 - 224, 16}, {1, 4096 - 224, 60},
        {1, 4096 - 204 - 4 * 47, 16}, {1, -4, 16}, {2, 4096 - 252, 16}, {2, 4096 - 252 - 4 * 5, 16},
        {2, 4096 - 252 - 4 * 47, 0xffffffff00000010ul},
    };
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        static void (*const heads[])(void) = {sched_head, far_head, high_head};
        static void (*const recovers[])(void) = {sched_recover, far_recover, high_recover};
        static long (*const runs[])(unsigned*, unsigned long) = {sched_run, far_run, high_run};
        fault_head = (unsigned long)heads[cases[c].kind];
        fault_recover = (unsigned long)recovers[cases[c].kind];
        unsigned* p = (unsigned*)((char*)v + cases[c].start);
        long nzcv = runs[cases[c].kind](p, cases[c].count);
        line("after sigreturn nzcv", nzcv >> 28);
        puts_("regs");
        print_regs(regs_out);
    }
    // A whole schedule inside the page, and one across a page boundary
    // of the long array.
    line("inside: nzcv", sched_run(v, 16) >> 28);
    puts_("regs");
    print_regs(regs_out);
    unsigned long sum = 0;
    for (unsigned k = 0; k < 1024; k++) sum = sum * 31 + v[k];
    puts_("inside: sum ");
    put_hex(sum);
    puts_("\n");
    page_base = ((unsigned long)work + 4096) & ~4095ul;
    for (unsigned k = 0; k < 200; k++) ((unsigned*)(page_base - 100))[k] = k * 0x9e3779b9u;
    line("across: nzcv", sched_run((unsigned*)(page_base - 100), 16) >> 28);
    puts_("regs");
    print_regs(regs_out);
    sum = 0;
    for (unsigned k = 0; k < 200; k++) sum = sum * 31 + ((unsigned*)(page_base - 100))[k];
    puts_("across: sum ");
    put_hex(sum);
    puts_("\n");

    // Stops: run after run over a copy of the long array.
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kWords; i++) pristine[i] = (unsigned)(xorshift(&x) >> 16);
    unsigned long result = runs_under_alarm(on_alarm, &checks, stopped_once);
    for (unsigned k = 0; k < kWords; k++) result = result * 31 + work[k];
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
