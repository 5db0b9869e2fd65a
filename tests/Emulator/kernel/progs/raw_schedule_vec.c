// SHA-256's message schedule loop as gcc -O2 vectorises it (two words a
// pass, ten vector registers) run two ways, as raw_schedule runs the
// scalar one.  First over arrays that run into an unmapped page, below or
// above, so that each of the pass's accesses in turn is the first to
// fault, in the first pass (where some of the registers are not written
// yet and keep their high halves) or after several: the handler prints
// the frame's registers, vector ones whole, and resumes at the recovery
// point.  Then over a long array while a timer's signals stop it: once a
// run, the handler replays the loop instruction by instruction and checks
// the pointer, all ten vector registers, the flags and the array.
#include "rt.h"
RT_START

// name_run(x0 P, x1 E): the loop from its head, the vector registers it
// writes set first from `vinit` (high halves too) and X from the two
// words at [P, #xoff] (those before P; where everything is read above the
// store, two in the page on whichever side of it P starts).  W[t-15],
// W[t-16] and W[t-7] are read at [P, #o15], [P, #o16] and [P, #o7], and P
// steps by `step`: "far" reads W[t-7] past the store, so that this load is
// the one to reach a page above first; "up15" and "up16" read everything
// above the store, the one named highest; "down" walks down.  Returns NZCV
// at the recovery point, P in regs_out and the vector registers (v0-v7,
// v16, v17, whole) in vregs_out.
#define VSCHED_LOOP(name, o15, o16, o7, step)                                                   \
    ".balign 128\n.global " #name "_head\n" #name "_head:\n"                                   \
    "1: ushr v2.2s, v1.2s, #19\n ushr v5.2s, v1.2s, #17\n shl v0.2s, v1.2s, #13\n"              \
    " shl v6.2s, v1.2s, #15\n ldur d3, [x0, #" #o15 "]\n ushr v1.2s, v1.2s, #10\n"              \
    " ldur d17, [x0, #" #o16 "]\n ldur d4, [x0, #" #o7 "]\n orr v0.8b, v0.8b, v2.8b\n"          \
    " ushr v16.2s, v3.2s, #18\n orr v6.8b, v6.8b, v5.8b\n shl v2.2s, v3.2s, #14\n"              \
    " shl v5.2s, v3.2s, #25\n ushr v7.2s, v3.2s, #7\n add v4.2s, v4.2s, v17.2s\n"              \
    " ushr v3.2s, v3.2s, #3\n eor v0.8b, v0.8b, v6.8b\n orr v2.8b, v2.8b, v16.8b\n"             \
    " orr v5.8b, v5.8b, v7.8b\n eor v0.8b, v0.8b, v1.8b\n eor v1.8b, v2.8b, v5.8b\n"            \
    " add v0.2s, v0.2s, v4.2s\n eor v1.8b, v1.8b, v3.8b\n add v1.2s, v0.2s, v1.2s\n"            \
    " str d1, [x0], #" #step "\n cmp x12, x0\n b.ne 1b\n"
#define VSCHED_RUN(name, o15, o16, o7, step, xoff)                                               \
    ".text\n.global " #name "_run\n" #name "_run:\n mov x12, x1\n adrp x9, vinit\n"            \
    " add x9, x9, :lo12:vinit\n ldp q0, q1, [x9]\n ldp q2, q3, [x9, #32]\n ldp q4, q5, [x9, #64]\n" \
    " ldp q6, q7, [x9, #96]\n ldp q16, q17, [x9, #128]\n ldur d1, [x0, #" #xoff "]\n"        \
    " mov x15, #0x20000000\n msr nzcv, x15\n" VSCHED_LOOP(name, o15, o16, o7, step)           \
    ".global " #name "_recover\n" #name "_recover:\n adrp x9, vregs_out\n add x9, x9, :lo12:vregs_out\n" \
    " stp q0, q1, [x9]\n stp q2, q3, [x9, #32]\n stp q4, q5, [x9, #64]\n stp q6, q7, [x9, #96]\n" \
    " stp q16, q17, [x9, #128]\n adrp x9, regs_out\n add x9, x9, :lo12:regs_out\n str x0, [x9]\n" \
    " mrs x0, nzcv\n ret\n"
__asm__(VSCHED_RUN(vsched, -60, -64, -28, 8, -8) VSCHED_RUN(vfar, -60, -64, 100, 8, -8)
            VSCHED_RUN(vup15, 24, 8, 16, 8, 32) VSCHED_RUN(vup16, 8, 24, 16, 8, 32)
                VSCHED_RUN(vdown, -60, -64, -28, -8, -8));

#define VSCHED_DECLARE(name) long name##_run(unsigned* p, unsigned* e); void name##_head(void), name##_recover(void);
VSCHED_DECLARE(vsched)
VSCHED_DECLARE(vfar)
VSCHED_DECLARE(vup15)
VSCHED_DECLARE(vup16)
VSCHED_DECLARE(vdown)
enum { kSched, kFar, kUp15, kUp16, kDown };
static const struct {
    long (*run)(unsigned*, unsigned*);
    void (*head)(void), (*recover)(void);
    long step;
} kLoops[] = {
    {vsched_run, vsched_head, vsched_recover, 8}, {vfar_run, vfar_head, vfar_recover, 8},
    {vup15_run, vup15_head, vup15_recover, 8},    {vup16_run, vup16_head, vup16_recover, 8},
    {vdown_run, vdown_head, vdown_recover, -8},
};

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

// The loop, instruction by instruction (pc the instruction's index, 27
// past it); the vector registers' low halves in lanes of two words, and
// which of them the model wrote (their high halves are then zero).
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
    unsigned next = m->pc + 1;
    int d = -1;
#define LD(o) (mem[(m->p + (o) - base) / 4] | (unsigned long)mem[(m->p + (o) - base) / 4 + 1] << 32)
    switch (m->pc) {
        case 0: v[d = 2] = ushr2(v[1], 19); break;
        case 1: v[d = 5] = ushr2(v[1], 17); break;
        case 2: v[d = 0] = shl2(v[1], 13); break;
        case 3: v[d = 6] = shl2(v[1], 15); break;
        case 4: v[d = 3] = LD(-60); break;
        case 5: v[d = 1] = ushr2(v[1], 10); break;
        case 6: v[d = 17] = LD(-64); break;
        case 7: v[d = 4] = LD(-28); break;
        case 8: v[d = 0] = v[0] | v[2]; break;
        case 9: v[d = 16] = ushr2(v[3], 18); break;
        case 10: v[d = 6] = v[6] | v[5]; break;
        case 11: v[d = 2] = shl2(v[3], 14); break;
        case 12: v[d = 5] = shl2(v[3], 25); break;
        case 13: v[d = 7] = ushr2(v[3], 7); break;
        case 14: v[d = 4] = add2(v[4], v[17]); break;
        case 15: v[d = 3] = ushr2(v[3], 3); break;
        case 16: v[d = 0] = v[0] ^ v[6]; break;
        case 17: v[d = 2] = v[2] | v[16]; break;
        case 18: v[d = 5] = v[5] | v[7]; break;
        case 19: v[d = 0] = v[0] ^ v[1]; break;
        case 20: v[d = 1] = v[2] ^ v[5]; break;
        case 21: v[d = 0] = add2(v[0], v[4]); break;
        case 22: v[d = 1] = v[1] ^ v[3]; break;
        case 23: v[d = 1] = add2(v[0], v[1]); break;
        case 24:
            mem[(m->p - base) / 4] = (unsigned)v[1];
            mem[(m->p - base) / 4 + 1] = (unsigned)(v[1] >> 32);
            m->p += 8;
            break;
        case 25: m->nzcv = sub_nzcv64(m->e, m->p); break;
        case 26: next = m->p == m->e ? 27 : 0; break;
        default: next = 27; break;
    }
#undef LD
    if (d >= 0) m->written |= 1u << (d == 16 ? 8 : d == 17 ? 9 : d);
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
    const unsigned long head = (unsigned long)vsched_head, pc = sc_[33];
    if (pc < head || pc >= head + 108 || run_checked) return;
    run_checked = 1;
    const unsigned long base = (unsigned long)work;
    struct model m;
    for (int k = 0; k < 32; k++) m.v[k] = 0;
    for (int k = 0; k < 10; k++) m.v[kVregs[k]] = vinit[2 * k];
    m.p = base + 64;
    m.e = m.p + 8ul * kPasses;
    m.nzcv = 2;
    m.written = 1u << 1;  // X, loaded with LDUR D
    m.pc = 0;
    for (unsigned k = 0; k < kWords; k++) replay[k] = pristine[k];
    m.v[1] = replay[14] | (unsigned long)replay[15] << 32;
    const unsigned at = (unsigned)((pc - head) / 4);
    while (m.pc != 27 && !(m.pc == at && m.p == sc_[1])) model_step(&m, replay, base);
    checks++;
    int bad = m.pc == 27 ? 32 : -1;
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
    // Which loop, where P starts (bytes from the page's start) and the
    // passes: below the page the first pass's W[t-15] load faults (or its
    // W[t-16] load, across the page's start), above it the store (or far's
    // W[t-7] load) in the first pass or after several.  P at the page's
    // end: the store alone in the hole, in the first pass.  Everything read
    // above the store: P in the hole below (the store alone faults, in the
    // first pass), and the loads running into the page above after
    // several passes (W[t-15]'s first, or W[t-16]'s).  Walking down, the
    // loads run into the page below after several passes.
    struct {
        int loop;
        long start;
        long passes;
    } cases[] = {
        {kSched, 52, 24}, {kSched, 4096 - 8, 24}, {kSched, 4096 - 8 * 6, 24}, {kSched, 4096 - 8 * 20, 24},
        {kFar, 4096 - 100, 24}, {kFar, 4096 - 108, 24}, {kFar, 4096 - 108 - 8 * 9, 24}, {kSched, 60, 24},
        {kSched, 4096 - 8 * 3, 3}, {kSched, 4096, 24}, {kUp15, -8, 24}, {kUp15, 4096 - 32 - 8 * 5, 24},
        {kUp16, 4096 - 32 - 8 * 5, 24}, {kDown, 64 + 8 * 4, 24}, {kDown, 64 + 8 * 30, 24},
    };
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        fault_head = (unsigned long)kLoops[cases[c].loop].head;
        fault_recover = (unsigned long)kLoops[cases[c].loop].recover;
        unsigned* p = (unsigned*)(pages + 4096 + cases[c].start);
        long nzcv = kLoops[cases[c].loop].run(p, (unsigned*)((char*)p + kLoops[cases[c].loop].step * cases[c].passes));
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
        const long nzcv = vsched_run(work + 16, work + 16 + 2 * kPasses);
        if (run >= 40) continue;
        result += (unsigned long)nzcv;
        for (int k = 0; k < 20; k++) result = result * 31 + vregs_out[k];
    }
    alarm_stop();
    for (unsigned k = 0; k < kWords; k++) result = result * 31 + work[k];
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
