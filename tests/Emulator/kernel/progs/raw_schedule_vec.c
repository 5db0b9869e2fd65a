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
#include "schedule_vec.h"

// name_run(x0 P, x1 E): the loop from its head, the vector registers it
// writes set first from `vinit` (high halves too) and X from the two
// words at [P, #xoff] (those before P; where everything is read above the
// store, two in the page on whichever side of it P starts).  W[t-15],
// W[t-16] and W[t-7] are read at [P, #o15], [P, #o16] and [P, #o7], and P
// steps by `step`: "far" reads W[t-7] past the store, so that this load is
// the one to reach a page above first; "up15" and "up16" read everything
// above the store, the one named highest; "down" walks down; "ldr" is
// "up15" with its loads by LDR (scaled offsets) rather than LDUR; "zr"
// compares P with XZR in place of E (`e`), so that it comes round only at
// a fault.  Returns NZCV at the recovery point, P in regs_out and the
// vector registers (v0-v7, v16, v17, whole) in vregs_out.
#define VSCHED_LOOP(name, ld, o15, o16, o7, step, e)                                              \
    ".balign 128\n.global " #name "_head\n" #name "_head:\n"                                   \
    "1: ushr v2.2s, v1.2s, #19\n ushr v5.2s, v1.2s, #17\n shl v0.2s, v1.2s, #13\n"              \
    " shl v6.2s, v1.2s, #15\n " #ld " d3, [x0, #" #o15 "]\n ushr v1.2s, v1.2s, #10\n"           \
    " " #ld " d17, [x0, #" #o16 "]\n " #ld " d4, [x0, #" #o7 "]\n orr v0.8b, v0.8b, v2.8b\n"     \
    " ushr v16.2s, v3.2s, #18\n orr v6.8b, v6.8b, v5.8b\n shl v2.2s, v3.2s, #14\n"              \
    " shl v5.2s, v3.2s, #25\n ushr v7.2s, v3.2s, #7\n add v4.2s, v4.2s, v17.2s\n"              \
    " ushr v3.2s, v3.2s, #3\n eor v0.8b, v0.8b, v6.8b\n orr v2.8b, v2.8b, v16.8b\n"             \
    " orr v5.8b, v5.8b, v7.8b\n eor v0.8b, v0.8b, v1.8b\n eor v1.8b, v2.8b, v5.8b\n"            \
    " add v0.2s, v0.2s, v4.2s\n eor v1.8b, v1.8b, v3.8b\n add v1.2s, v0.2s, v1.2s\n"            \
    " str d1, [x0], #" #step "\n cmp " #e ", x0\n b.ne 1b\n"
#define VSCHED_RUN(name, ld, o15, o16, o7, step, xoff, e) \
    VSCHED_ENTRY(name, xoff) " mov x12, x1\n" VSCHED_LOOP(name, ld, o15, o16, o7, step, e) VSCHED_RECOVER(name)
__asm__(VSCHED_RUN(vsched, ldur, -60, -64, -28, 8, -8, x12) VSCHED_RUN(vfar, ldur, -60, -64, 100, 8, -8, x12)
            VSCHED_RUN(vup15, ldur, 24, 8, 16, 8, 32, x12) VSCHED_RUN(vup16, ldur, 8, 24, 16, 8, 32, x12)
                VSCHED_RUN(vdown, ldur, -60, -64, -28, -8, -8, x12) VSCHED_RUN(vldr, ldr, 24, 8, 16, 8, 32, x12)
                    VSCHED_RUN(vzr, ldur, -60, -64, -28, 8, -8, xzr));

#define VSCHED_DECLARE(name) long name##_run(unsigned* p, unsigned* e); void name##_head(void), name##_recover(void);
VSCHED_DECLARE(vsched)
VSCHED_DECLARE(vfar)
VSCHED_DECLARE(vup15)
VSCHED_DECLARE(vup16)
VSCHED_DECLARE(vdown)
VSCHED_DECLARE(vldr)
VSCHED_DECLARE(vzr)
enum { kSched, kFar, kUp15, kUp16, kDown, kLdr, kZr };
static const struct {
    long (*run)(unsigned*, unsigned*);
    void (*head)(void), (*recover)(void);
    long step;
} kLoops[] = {
    {vsched_run, vsched_head, vsched_recover, 8}, {vfar_run, vfar_head, vfar_recover, 8},
    {vup15_run, vup15_head, vup15_recover, 8},    {vup16_run, vup16_head, vup16_recover, 8},
    {vdown_run, vdown_head, vdown_recover, -8},    {vldr_run, vldr_head, vldr_recover, 8},
    {vzr_run, vzr_head, vzr_recover, 8},
};

// The loop (vsched's, or with model_o7 100 vfar's), instruction by
// instruction (pc the instruction's index, 27 past it).
static long model_o7 = -28;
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
        case 7: v[d = 4] = LD(model_o7); break;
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

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    check_stop(uc, (unsigned long)kLoops[model_o7 == 100 ? kFar : kSched].head, 27, 16, model_step);
}

int main(void) {
    unsigned* v = fault_page();
    // Which loop, where P starts (bytes from the page's start) and the
    // passes: below the page the first pass's W[t-15] load faults (or its
    // W[t-16] load, across the page's start), above it the store (or far's
    // W[t-7] load) in the first pass or after several.  P at the page's
    // end: the store alone in the hole, in the first pass.  Everything read
    // above the store: P in the hole below (the store alone faults, in the
    // first pass), and the loads running into the page above after
    // several passes (W[t-15]'s first, or W[t-16]'s), by LDUR and by LDR.
    // Walking down, the loads run into the page below after several
    // passes.  Compared with XZR, the loop runs into the hole below (in
    // its first pass) or above (after several), its flags those of 0 - P.
    struct {
        int loop;
        long start;
        long passes;
    } cases[] = {
        {kSched, 52, 24}, {kSched, 4096 - 8, 24}, {kSched, 4096 - 8 * 6, 24}, {kSched, 4096 - 8 * 20, 24},
        {kFar, 4096 - 100, 24}, {kFar, 4096 - 108, 24}, {kFar, 4096 - 108 - 8 * 9, 24}, {kSched, 60, 24},
        {kSched, 4096 - 8 * 3, 3}, {kSched, 4096, 24}, {kUp15, -8, 24}, {kUp15, 4096 - 32 - 8 * 5, 24},
        {kUp16, 4096 - 32 - 8 * 5, 24}, {kDown, 64 + 8 * 4, 24}, {kDown, 64 + 8 * 30, 24},
        {kLdr, -8, 24},   {kLdr, 4096 - 32 - 8 * 5, 24}, {kZr, 52, 24}, {kZr, 4096 - 8 * 6, 24},
    };
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const int l = cases[c].loop;
        unsigned* p = (unsigned*)((char*)v + cases[c].start);
        fault_run(kLoops[l].run, kLoops[l].head, kLoops[l].recover, p,
                  (unsigned*)((char*)p + kLoops[l].step * cases[c].passes));
    }
    fault_sum(v);
    stopped_runs(vsched_run, 16, on_alarm);
    // Far's W[t-7] load reads ahead of its store: the pass the loop leaves
    // after (at a stop, or every so many passes) is replayed from words
    // that later passes write.
    model_o7 = 100;
    stopped_runs(vfar_run, 16, on_alarm);
    return 0;
}
