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
#include "schedule_vec.h"

// name_run(x0 P, x1 E): the loop from its head, P at W[t-15] (the words
// below it too), the vector registers it writes set first from `vinit`
// (high halves too) and X from W[t-2], W[t-1].  W[t-7] is read at
// [P, #o7] past the step ("far" reads past the store, so that this load
// is the one to reach a page above first), and P steps by `step` (text:
// "page" steps a page a pass, an ADD of 1, LSL #12).  Returns NZCV at the
// recovery point, P in regs_out and the vector registers (v0-v7, v16, v17,
// whole) in vregs_out.
#define VSTEP_LOOP(name, o7, step)                                                             \
    ".balign 128\n.global " #name "_head\n" #name "_head:\n"                                   \
    "1: shl v4.2s, v1.2s, #15\n shl v2.2s, v1.2s, #13\n ushr v0.2s, v1.2s, #17\n"               \
    " ushr v6.2s, v1.2s, #19\n ldr d3, [x0]\n ushr v1.2s, v1.2s, #10\n ldur d17, [x0, #-4]\n"  \
    " add x0, x0, #" step "\n orr v0.8b, v0.8b, v4.8b\n orr v6.8b, v6.8b, v2.8b\n"             \
    " ushr v16.2s, v3.2s, #18\n shl v2.2s, v3.2s, #14\n shl v5.2s, v3.2s, #25\n"               \
    " ushr v7.2s, v3.2s, #7\n ldr d4, [x0, #" #o7 "]\n ushr v3.2s, v3.2s, #3\n"                \
    " eor v0.8b, v0.8b, v6.8b\n orr v2.8b, v2.8b, v16.8b\n orr v5.8b, v5.8b, v7.8b\n"          \
    " add v4.2s, v4.2s, v17.2s\n eor v0.8b, v0.8b, v1.8b\n eor v1.8b, v2.8b, v5.8b\n"          \
    " add v0.2s, v0.2s, v4.2s\n eor v1.8b, v1.8b, v3.8b\n add v1.2s, v0.2s, v1.2s\n"           \
    " stur d1, [x0, #52]\n cmp x1, x0\n b.ne 1b\n"
#define VSTEP_RUN(name, o7, step) VSCHED_ENTRY(name, 52) VSTEP_LOOP(name, o7, step) VSCHED_RECOVER(name)
__asm__(VSTEP_RUN(vstep, 24, "8") VSTEP_RUN(vfar, 72, "8") VSTEP_RUN(vpage, 24, "1, lsl #12"));

#define VSTEP_DECLARE(name) long name##_run(unsigned* p, unsigned* e); void name##_head(void), name##_recover(void);
VSTEP_DECLARE(vstep)
VSTEP_DECLARE(vfar)
VSTEP_DECLARE(vpage)
enum { kStep, kFar, kPage };
static const struct {
    long (*run)(unsigned*, unsigned*);
    void (*head)(void), (*recover)(void);
    long step;
} kLoops[] = {
    {vstep_run, vstep_head, vstep_recover, 8},
    {vfar_run, vfar_head, vfar_recover, 8},
    {vpage_run, vpage_head, vpage_recover, 4096},
};
// Pages that "page" runs through without a fault.
static unsigned pages[5 * 1024] __attribute__((aligned(4096)));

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

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    check_stop(uc, (unsigned long)vstep_head, kLoopLen, 1, model_step);
}

int main(void) {
    unsigned* v = fault_page();
    // Which loop, where P starts (bytes from the page's start) and the
    // passes.  Below the page the first pass's W[t-15] load faults (P 8
    // below it) or its W[t-16] load, across the page's start (P at it);
    // above it the store (past the step) in the first pass or after
    // several, or far's W[t-7] load (past the step too), in the first pass
    // or after several; a run that ends just below the page above faults
    // nowhere.  A page a pass: the first pass's W[t-7] load past the step,
    // in the hole above, or its first load in the hole below (its X
    // read in the page).
    struct {
        int loop;
        long start;
        long passes;
    } cases[] = {
        {kStep, -8, 24},      {kStep, 0, 24},         {kStep, 4096 - 64, 24}, {kStep, 4096 - 64 - 8 * 5, 24},
        {kStep, 4096 - 64 - 8 * 19, 24}, {kFar, 4096 - 84, 24}, {kFar, 4096 - 84 - 8 * 9, 24}, {kStep, 4, 24},
        {kStep, 4096 - 64 - 8 * 3, 3},   {kPage, 64, 3},         {kPage, -48, 3},
    };
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        const int l = cases[c].loop;
        unsigned* p = (unsigned*)((char*)v + cases[c].start);
        fault_run(kLoops[l].run, kLoops[l].head, kLoops[l].recover, p,
                  (unsigned*)((char*)p + kLoops[l].step * cases[c].passes));
    }
    // A page a pass through four pages, every access in a page of its own
    // but the first two loads.
    for (unsigned k = 0; k < 5 * 1024; k++) pages[k] = k * 0x9e3779b9u;
    page_base = (unsigned long)pages;
    fault_run(vpage_run, vpage_head, vpage_recover, pages + 16, pages + 16 + 4 * 1024);
    unsigned long sum = 0;
    for (unsigned k = 0; k < 5 * 1024; k++) sum = sum * 31 + pages[k];
    puts_("pages: sum ");
    put_hex(sum);
    puts_("\n");
    fault_sum(v);
    stopped_runs(vstep_run, 1, on_alarm);
    return 0;
}
