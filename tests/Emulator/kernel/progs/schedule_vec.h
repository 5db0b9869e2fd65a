// What the programs running gcc's vectorised SHA-256 schedule loops share
// (raw_schedule_vec, raw_schedule_vec_step): the registers a run starts
// from and gives back, the fault handler printing them, the instruction
// by instruction model a timer's stop is checked against, and the two
// halves of main (the faulting runs over a page between holes, and the
// stopped runs over a long array).  Included after RT_START.

// The head of name_run(x0 P, x1 E), before its loop: the vector registers
// the loop writes set from `vinit` (high halves too), then (`x_from`) X
// loaded and NZCV set to C alone.
#define VSCHED_ENTRY(name, x_from)                                                                 \
    ".text\n.global " #name "_run\n" #name "_run:\n adrp x9, vinit\n"                              \
    " add x9, x9, :lo12:vinit\n ldp q0, q1, [x9]\n ldp q2, q3, [x9, #32]\n ldp q4, q5, [x9, #64]\n" \
    " ldp q6, q7, [x9, #96]\n ldp q16, q17, [x9, #128]\n ldur d1, [x0, #" #x_from "]\n"          \
    " mov x15, #0x20000000\n msr nzcv, x15\n"
// The recovery point past the loop: the vector registers (v0-v7, v16,
// v17, whole) to vregs_out, P to regs_out, NZCV returned.
#define VSCHED_RECOVER(name)                                                                          \
    ".global " #name "_recover\n" #name "_recover:\n adrp x9, vregs_out\n add x9, x9, :lo12:vregs_out\n" \
    " stp q0, q1, [x9]\n stp q2, q3, [x9, #32]\n stp q4, q5, [x9, #64]\n stp q6, q7, [x9, #96]\n"      \
    " stp q16, q17, [x9, #128]\n adrp x9, regs_out\n add x9, x9, :lo12:regs_out\n str x0, [x9]\n"      \
    " mrs x0, nzcv\n ret\n"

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

// The frame's sigcontext words past pstate: the vector registers at 38
// on, two words each.
static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = fault_report_opening(info, uc, "head", fault_head, "page", page_base);
    puts_(" x0-page ");
    put_num((long)(sc_[1] - page_base));
    print_vregs(sc_ + 38, 1);
    sc_[33] = fault_recover;
}

// The loop's state, the vector registers' low halves in lanes of two
// words, and which of them the model wrote (their high halves are then
// zero); pc the instruction's index, the loop's length past it.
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

// (Room past the last pass for a load 100 bytes ahead.)
enum { kPasses = 40000, kWords = 2 * kPasses + 48 };
static unsigned pristine[kWords], work[kWords], replay[kWords];
static volatile int run_checked;
static long checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

// A timer's stop of the run over work + `first` (the loop `len`
// instructions from `head`, modelled by `step`): once a run, the model
// replays the loop from the pristine array up to the frame's pc and P,
// and the flags, all ten vector registers and the array must be its.
static void check_stop(void* uc, unsigned long head, unsigned len, unsigned first,
                       void (*step)(struct model*, unsigned*, unsigned long)) {
    unsigned long* sc_ = sigcontext_words(uc);
    const unsigned long pc = sc_[33];
    if (pc < head || pc >= head + 4 * len || run_checked) return;
    run_checked = 1;
    const unsigned long base = (unsigned long)work;
    struct model m;
    for (int k = 0; k < 32; k++) m.v[k] = 0;
    for (int k = 0; k < 10; k++) m.v[kVregs[k]] = vinit[2 * k];
    m.p = base + 4 * first;
    m.e = m.p + 8ul * kPasses;
    m.nzcv = 2;
    m.written = 1u << 1;  // X, loaded with LDUR D
    m.pc = 0;
    for (unsigned k = 0; k < kWords; k++) replay[k] = pristine[k];
    m.v[1] = replay[14] | (unsigned long)replay[15] << 32;
    const unsigned at = (unsigned)((pc - head) / 4);
    while (m.pc != len && !(m.pc == at && m.p == sc_[1])) step(&m, replay, base);
    checks++;
    int bad = m.pc == len ? 32 : -1;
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

// The page the faulting runs use, between two holes, its words filled;
// the fault handler set.
static unsigned* fault_page(void) {
    unsigned* v = page_between_holes(segv_handler);
    page_base = (unsigned long)v;
    for (unsigned k = 0; k < 1024; k++) v[k] = k * 0x9e3779b9u;
    return v;
}

// One faulting run from P to E of the loop at `head`: what it gave back.
static void fault_run(long (*run)(unsigned*, unsigned*), void (*head)(void), void (*recover)(void), unsigned* p,
                      unsigned* e) {
    fault_head = (unsigned long)head;
    fault_recover = (unsigned long)recover;
    const long nzcv = run(p, e);
    line("after sigreturn nzcv", nzcv >> 28);
    puts_("regs x0-page ");
    put_num((long)(regs_out[0] - page_base));
    print_vregs(vregs_out, 0);
}

static void fault_sum(const unsigned* v) {
    unsigned long sum = 0;
    for (unsigned k = 0; k < 1024; k++) sum = sum * 31 + v[k];
    puts_("faults: sum ");
    put_hex(sum);
    puts_("\n");
}

// Stops: run after run of the loop over a copy of the long array, from
// work + `first`, while `on_alarm` checks one stop a run.
static long (*stopped_run)(unsigned*, unsigned*);
static unsigned stopped_first;
static unsigned long stopped_once(unsigned long result) {
    for (unsigned k = 0; k < kWords; k++) work[k] = pristine[k];
    run_checked = 0;
    result += (unsigned long)stopped_run(work + stopped_first, work + stopped_first + 2 * kPasses);
    for (int k = 0; k < 20; k++) result = result * 31 + vregs_out[k];
    return result;
}
static void stopped_runs(long (*run)(unsigned*, unsigned*), unsigned first, void (*on_alarm)(int, void*, void*)) {
    checks = mismatches = 0;
    bad_reg = -1;
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kWords; i++) pristine[i] = (unsigned)(xorshift(&x) >> 16);
    stopped_run = run;
    stopped_first = first;
    unsigned long result = runs_under_alarm(on_alarm, &checks, stopped_once);
    for (unsigned k = 0; k < kWords; k++) result = result * 31 + work[k];
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
}
