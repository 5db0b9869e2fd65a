// SHA-256's message schedule loop vectorised by gcc -O2 in its other
// order (the suite's schedule benchmark): the shift pairs the other way
// round, W[t-15] and W[t-7] by LDR, the pointer stepped by an ADD between
// the loads and the sum stored past it with STUR.  Run two ways, as
// raw_schedule_vec runs the first order.  First over arrays that run into
// an unmapped page, below or above, so that each access in turn is the
// first to fault, in the first pass (some registers not written yet keep
// their high halves; the store and "far"'s W[t-7] load fault with P
// already stepped) or after several: the handler prints the frame's
// registers, vector ones whole, and resumes at the recovery point.  Then
// over a long array while a timer's signals stop it: once a run, the
// handler replays the loop instruction by instruction from a table of
// its own and checks the pointer, the ten vector registers, the flags and
// the array.
#include "rt.h"
RT_START

// name_run(x0 P, x1 E): the loop from its head, P at W[t-15] (the words
// below it too), the vector registers it writes set first from `vinit`
// (high halves too) and X from W[t-2], W[t-1].  W[t-7] is read at
// [P, #o7] past the step ("far" reads past the store, so that this load
// is the one to reach a page above first).  Returns NZCV at the recovery
// point, P in regs_out and the vector registers (v0-v7, v16, v17, whole)
// in vregs_out.
#define VSTEP_LOOP(name, o7)                                                                   \
    ".balign 128\n.global " #name "_head\n" #name "_head:\n"                                   \
    "1: shl v4.2s, v1.2s, #15\n shl v2.2s, v1.2s, #13\n ushr v0.2s, v1.2s, #17\n"               \
    " ushr v6.2s, v1.2s, #19\n ldr d3, [x0]\n ushr v1.2s, v1.2s, #10\n ldur d17, [x0, #-4]\n"  \
    " add x0, x0, #8\n orr v0.8b, v0.8b, v4.8b\n orr v6.8b, v6.8b, v2.8b\n"                    \
    " ushr v16.2s, v3.2s, #18\n shl v2.2s, v3.2s, #14\n shl v5.2s, v3.2s, #25\n"               \
    " ushr v7.2s, v3.2s, #7\n ldr d4, [x0, #" #o7 "]\n ushr v3.2s, v3.2s, #3\n"                \
    " eor v0.8b, v0.8b, v6.8b\n orr v2.8b, v2.8b, v16.8b\n orr v5.8b, v5.8b, v7.8b\n"          \
    " add v4.2s, v4.2s, v17.2s\n eor v0.8b, v0.8b, v1.8b\n eor v1.8b, v2.8b, v5.8b\n"          \
    " add v0.2s, v0.2s, v4.2s\n eor v1.8b, v1.8b, v3.8b\n add v1.2s, v0.2s, v1.2s\n"           \
    " stur d1, [x0, #52]\n cmp x1, x0\n b.ne 1b\n"
#define VSTEP_RUN(name, o7)                                                                     \
    ".text\n.global " #name "_run\n" #name "_run:\n adrp x9, vinit\n"                          \
    " add x9, x9, :lo12:vinit\n ldp q0, q1, [x9]\n ldp q2, q3, [x9, #32]\n ldp q4, q5, [x9, #64]\n" \
    " ldp q6, q7, [x9, #96]\n ldp q16, q17, [x9, #128]\n ldur d1, [x0, #52]\n"                \
    " mov x15, #0x20000000\n msr nzcv, x15\n" VSTEP_LOOP(name, o7)                            \
    ".global " #name "_recover\n" #name "_recover:\n adrp x9, vregs_out\n add x9, x9, :lo12:vregs_out\n" \
    " stp q0, q1, [x9]\n stp q2, q3, [x9, #32]\n stp q4, q5, [x9, #64]\n stp q6, q7, [x9, #96]\n" \
    " stp q16, q17, [x9, #128]\n adrp x9, regs_out\n add x9, x9, :lo12:regs_out\n str x0, [x9]\n" \
    " mrs x0, nzcv\n ret\n"
__asm__(VSTEP_RUN(vstep, 24) VSTEP_RUN(vfar, 72));

long vstep_run(unsigned* p, unsigned* e);
long vfar_run(unsigned* p, unsigned* e);
void vstep_head(void), vstep_recover(void), vfar_head(void), vfar_recover(void);

// v0..v7, v16, v17 at start, two words each.
unsigned long vinit[20] = {
    0x0123456789abcdeful, 0x1111111111111111ul, 0x2222222222222222ul, 0x3333333333333333ul,
    0x4444444444444444ul, 0x5555555555555555ul, 0x6666666666666666ul, 0x7777777777777777ul,
    0x8888888888888888ul, 0x9999999999999999ul, 0xaaaaaaaaaaaaaaaaul, 0xbbbbbbbbbbbbbbbbul,
    0xccccccccccccccccul, 0xddddddddddddddddul, 0xeeeeeeeeeeeeeeeeul, 0xfedcba9876543210ul,
    0x0f0f0f0f0f0f0f0ful, 0xf0f0f0f0f0f0f0f0ul, 0x1234123412341234ul, 0x5678567856785678ul,
};
unsigned long vregs_out[20], regs_out[1];
static const int kVregs[10] = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17};

static unsigned long fault_head, fault_recover, page_base;

// Ten registers whole from `v` (the frame's vregs, or vregs_out's order).
static void print_vregs(const unsigned long* v, int frame) {
    for (int k = 0; k < 10; k++) {
        const unsigned long* r = frame ? v + 2 * kVregs[k] : v + 2 * k;
        puts_(" v");
        put_num(kVregs[k]);
        puts_(" ");
        put_hex(r[1]);
        puts_(":");
        put_hex(r[0]);
    }
    puts_("\n");
}

// The frame's sigcontext words: x0-x30 at 1..31, pc at 33, pstate at 34,
// and the vector registers at 38 on, two words each.
static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = sigcontext_words(uc);
    puts_("fault: nzcv ");
    put_hex(sc_[34] >> 28);
    puts_(" pc-head ");
    put_num((long)(sc_[33] - fault_head));
    puts_(" addr-page ");
    put_num((long)(*(unsigned long*)((char*)info + 16) - page_base));
    puts_(" x0-page ");
    put_num((long)(sc_[1] - page_base));
    print_vregs(sc_ + 38, 1);
    sc_[33] = fault_recover;
}

// The loop (vstep's), one entry an instruction: vector registers by
// number, a shift or a byte offset from x0.
enum { USHR, SHL, ORR, EOR, ADD, LD, STEP, ST, CMP, BNE };
static const struct {
    unsigned char op, d, n, m;
    signed char imm;
} kLoop[] = {
    {SHL, 4, 1, 0, 15}, {SHL, 2, 1, 0, 13}, {USHR, 0, 1, 0, 17}, {USHR, 6, 1, 0, 19}, {LD, 3, 0, 0, 0},
    {USHR, 1, 1, 0, 10}, {LD, 17, 0, 0, -4}, {STEP, 0, 0, 0, 8}, {ORR, 0, 0, 4, 0}, {ORR, 6, 6, 2, 0},
    {USHR, 16, 3, 0, 18}, {SHL, 2, 3, 0, 14}, {SHL, 5, 3, 0, 25}, {USHR, 7, 3, 0, 7}, {LD, 4, 0, 0, 24},
    {USHR, 3, 3, 0, 3}, {EOR, 0, 0, 6, 0}, {ORR, 2, 2, 16, 0}, {ORR, 5, 5, 7, 0}, {ADD, 4, 4, 17, 0},
    {EOR, 0, 0, 1, 0}, {EOR, 1, 2, 5, 0}, {ADD, 0, 0, 4, 0}, {EOR, 1, 1, 3, 0}, {ADD, 1, 0, 1, 0},
    {ST, 1, 0, 0, 52}, {CMP, 0, 0, 0, 0}, {BNE, 0, 0, 0, 0},
};
enum { kLoopLen = sizeof kLoop / sizeof kLoop[0] };

// The loop's state, the vector registers' low halves in lanes of two
// words, and which of them the model wrote (their high halves are then
// zero); pc the instruction's index, kLoopLen past the loop.
struct model {
    unsigned long v[32], p, e, nzcv;
    unsigned written;
    unsigned pc;
};
static unsigned long lanes(unsigned lo, unsigned hi) { return lo | (unsigned long)hi << 32; }
static unsigned long ushr2(unsigned long v, unsigned n) { return lanes((unsigned)v >> n, (unsigned)(v >> 32) >> n); }
static unsigned long shl2(unsigned long v, unsigned n) { return lanes((unsigned)v << n, (unsigned)(v >> 32) << n); }
static unsigned long add2(unsigned long a, unsigned long b) {
    return lanes((unsigned)a + (unsigned)b, (unsigned)(a >> 32) + (unsigned)(b >> 32));
}
static unsigned long sub_nzcv64(unsigned long x, unsigned long y) {
    unsigned long d = x - y;
    return (d >> 63) << 3 | (unsigned long)(d == 0) << 2 | (unsigned long)(x >= y) << 1 | (((x ^ y) & (x ^ d)) >> 63);
}
static void model_step(struct model* m, unsigned* mem, unsigned long base) {
    unsigned long* v = m->v;
    const unsigned char op = kLoop[m->pc].op, d = kLoop[m->pc].d, n = kLoop[m->pc].n, k = kLoop[m->pc].m;
    const long imm = kLoop[m->pc].imm;
    const unsigned long at = (m->p + imm - base) / 4;
    unsigned next = m->pc + 1;
    switch (op) {
        case USHR: v[d] = ushr2(v[n], imm); break;
        case SHL: v[d] = shl2(v[n], imm); break;
        case ORR: v[d] = v[n] | v[k]; break;
        case EOR: v[d] = v[n] ^ v[k]; break;
        case ADD: v[d] = add2(v[n], v[k]); break;
        case LD: v[d] = mem[at] | (unsigned long)mem[at + 1] << 32; break;
        case STEP: m->p += imm; break;
        case ST:
            mem[at] = (unsigned)v[d];
            mem[at + 1] = (unsigned)(v[d] >> 32);
            break;
        case CMP: m->nzcv = sub_nzcv64(m->e, m->p); break;
        default: next = m->p == m->e ? kLoopLen : 0; break;
    }
    if (op <= LD) m->written |= 1u << (d == 16 ? 8 : d == 17 ? 9 : d);
    m->pc = next;
}

enum { kPasses = 40000, kWords = 2 * kPasses + 40 };
static unsigned pristine[kWords], work[kWords], replay[kWords];
static volatile int run_checked;
static long checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    const unsigned long head = (unsigned long)vstep_head, pc = sc_[33];
    if (pc < head || pc >= head + 4 * kLoopLen || run_checked) return;
    run_checked = 1;
    const unsigned long base = (unsigned long)work;
    struct model m;
    for (int k = 0; k < 32; k++) m.v[k] = 0;
    for (int k = 0; k < 10; k++) m.v[kVregs[k]] = vinit[2 * k];
    m.p = base + 4;
    m.e = m.p + 8ul * kPasses;
    m.nzcv = 2;
    m.written = 1u << 1;  // X, loaded with LDUR D
    m.pc = 0;
    for (unsigned k = 0; k < kWords; k++) replay[k] = pristine[k];
    m.v[1] = replay[14] | (unsigned long)replay[15] << 32;
    const unsigned at = (unsigned)((pc - head) / 4);
    while (m.pc != kLoopLen && !(m.pc == at && m.p == sc_[1])) model_step(&m, replay, base);
    checks++;
    int bad = m.pc == kLoopLen ? 32 : -1;
    unsigned long got = 0, want = 0;
    if (bad < 0 && (sc_[34] >> 28 & 15) != m.nzcv) bad = 31, got = sc_[34] >> 28 & 15, want = m.nzcv;
    for (int k = 0; k < 10 && bad < 0; k++) {
        const unsigned long* r = sc_ + 38 + 2 * kVregs[k];
        const unsigned long hi = m.written >> k & 1 ? 0 : vinit[2 * k + 1];
        if (r[0] != m.v[kVregs[k]]) bad = 64 + kVregs[k], got = r[0], want = m.v[kVregs[k]];
        else if (r[1] != hi) bad = 96 + kVregs[k], got = r[1], want = hi;
    }
    for (unsigned k = 0; k < kWords && bad < 0; k++)
        if (work[k] != replay[k]) bad = 33;
    if (bad >= 0 && mismatches++ == 0) {
        bad_reg = bad;
        bad_got = got;
        bad_want = want;
    }
}

int main(void) {
    struct ksigaction sa = {segv_handler, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, 11, &sa, 0, 8);
    char* pages = (char*)sc(SYS_mmap, 0, 3 * 4096, 3, 0x22, -1, 0);
    make_hole(pages, 4096);
    make_hole(pages + 2 * 4096, 4096);
    unsigned* v = (unsigned*)(pages + 4096);
    page_base = (unsigned long)v;
    for (unsigned k = 0; k < 1024; k++) v[k] = k * 0x9e3779b9u;
    // Where P starts (bytes from the page's start) and the passes.  Below
    // the page the first pass's W[t-15] load faults (P 8 below it) or its
    // W[t-16] load, across the page's start (P at it); above it the store
    // (past the step) in the first pass or after several, or far's W[t-7]
    // load (past the step too), in the first pass or after several; a run
    // that ends just below the page above faults nowhere.
    struct {
        int far;
        long start;
        long passes;
    } cases[] = {
        {0, -8, 24}, {0, 0, 24}, {0, 4096 - 64, 24}, {0, 4096 - 64 - 8 * 5, 24}, {0, 4096 - 64 - 8 * 19, 24},
        {1, 4096 - 84, 24}, {1, 4096 - 84 - 8 * 9, 24}, {0, 4, 24}, {0, 4096 - 64 - 8 * 3, 3},
    };
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        fault_head = cases[c].far ? (unsigned long)vfar_head : (unsigned long)vstep_head;
        fault_recover = cases[c].far ? (unsigned long)vfar_recover : (unsigned long)vstep_recover;
        unsigned* p = (unsigned*)(pages + 4096 + cases[c].start);
        long nzcv = cases[c].far ? vfar_run(p, p + 2 * cases[c].passes) : vstep_run(p, p + 2 * cases[c].passes);
        line("after sigreturn nzcv", nzcv >> 28);
        puts_("regs x0-page ");
        put_num((long)(regs_out[0] - page_base));
        print_vregs(vregs_out, 0);
    }
    unsigned long sum = 0;
    for (unsigned k = 0; k < 1024; k++) sum = sum * 31 + v[k];
    puts_("faults: sum ");
    put_hex(sum);
    puts_("\n");

    // Stops: run after run over a copy of the long array.
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kWords; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        pristine[i] = (unsigned)(x >> 16);
    }
    alarm_every(on_alarm, 300);
    unsigned long result = 0;
    // Forty runs, and more (which change nothing the program prints but
    // the stops' count) while fewer than three stops were checked: how
    // many land inside the loop depends on the machine's speed and load.
    for (int run = 0; run < 40 || (checks < 3 && run < 400); run++) {
        for (unsigned k = 0; k < kWords; k++) work[k] = pristine[k];
        run_checked = 0;
        const long nzcv = vstep_run(work + 1, work + 1 + 2 * kPasses);
        if (run >= 40) continue;
        result += (unsigned long)nzcv;
        for (int k = 0; k < 20; k++) result = result * 31 + vregs_out[k];
    }
    alarm_stop();
    for (unsigned k = 0; k < kWords; k++) result = result * 31 + work[k];
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
