// SHA-256's message schedule loop, W[t] = σ1(W[t-2]) + W[t-7] + σ0(W[t-15])
// + W[t-16] for t from 16 to 63, as one gadget that runs the whole loop.
// Apart, a pass costs half a dozen gadgets and as many indirect jumps, each
// load probes the TLB, and every value goes through the register file
// between them: a third of busybox sha256sum's time went there.  Here the
// values stay in host registers and one probe serves all the passes whose
// accesses lie in one page.
//
// The form gcc gives busybox's loop (any registers, any offsets, LDR or
// LDUR for each load and STR or STUR for the store, a 32- or 64-bit
// compare of the count):
//
//     H:  ldr  wA, [xP, #o1]          // W[t-2]
//         add  wC, wC, #cstep
//         ldr  wB, [xP, #o2]          // W[t-15]
//         add  xP, xP, #pstep
//         ror  wT, wA, #19
//         eor  wT, wT, wA, ror #17
//         eor  wA, wT, wA, lsr #10    // σ1
//         ror  wT, wB, #18
//         eor  wT, wT, wB, ror #7
//         eor  wB, wT, wB, lsr #3     // σ0
//         ldur wT, [xP, #o3]          // W[t-16]
//         add  wA, wA, wB
//         ldr  wB, [xP, #o4]          // W[t-7]
//         add  wB, wB, wT
//         add  wA, wA, wB
//         str  wA, [xP, #o5]          // W[t]
//         cmp  wC, #K
//         b.ne H
//
// Every instruction's effect is kept in a local as the guest would have
// it, so the state is exact at every boundary the gadget leaves at: past
// the loop (the block goes on with the code after it), at an access that
// faults (the registers as before it: the first load's fault is the
// gadget's own, at H; any later access is left to run on its own at its
// pc, which then faults there), and at H after kScheduleRun passes, so
// that a loop with a count that never comes round still lets the loop see
// pokes and the period.  Nothing else can leave or fault, so a signal
// finds the guest between instructions.
//
// Words: [gadget][A byte 0, B 1, T 2, C 3, P 4][o1][o2][o3][o4][o5][pstep]
// [cstep][K][H][the lowest and highest byte a pass touches, from P at its
// start].
//
// gcc -O2 vectorises the same loop of a plain C block function two words
// at a time (σ1 of the two words the pass before stored, kept in X):
//
//     H:  ushr v2.2s, vX.2s, #19      shl  v2.2s, v15.2s, #14
//         ushr v5.2s, vX.2s, #17      shl  v5.2s, v15.2s, #25
//         shl  v0.2s, vX.2s, #13      ushr v7.2s, v15.2s, #7
//         shl  v6.2s, vX.2s, #15      add  v4.2s, v4.2s, v16.2s
//         ldur d15, [xP, #o15]        ushr v15.2s, v15.2s, #3
//         ushr vX.2s, vX.2s, #10      eor  v0.8b, v0.8b, v6.8b
//         ldur d16, [xP, #o16]        orr  v2.8b, v2.8b, vH16.8b
//         ldur d4, [xP, #o7]          orr  v5.8b, v5.8b, v7.8b
//         orr  v0.8b, v0.8b, v2.8b    eor  v0.8b, v0.8b, vX.8b
//         ushr vH16.2s, v15.2s, #18   eor  vX.8b, v2.8b, v5.8b
//         orr  v6.8b, v6.8b, v5.8b    add  v0.2s, v0.2s, v4.2s
//                                     eor  vX.8b, vX.8b, v15.8b
//                                     add  vX.2s, v0.2s, vX.2s
//                                     str  dX, [xP], #pstep
//                                     cmp  xE, xP
//                                     b.ne H
//
// (v0 ... v16 stand for any ten vector registers apart.)  It runs the same
// way, its ten registers written as the D forms do (the high halves
// cleared; one the gadget has not written yet keeps its own).  gcc lays
// the same loop out in other orders too (kVecForms below has each).
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

constexpr unsigned kScheduleRun = 4096;
constexpr unsigned kScheduleWords = 12;
// The accesses' places in the loop, as byte offsets from H.
constexpr unsigned kAccessAt[5] = {0, 8, 40, 48, 60};

// (int_ops.h's ror32 gives its result as a register's 64 bits.)
inline uint32_t ror(uint32_t v, unsigned n) { return (uint32_t)ror32(v, n); }
inline uint32_t sigma1(uint32_t v) { return ror(v, 19) ^ ror(v, 17) ^ (v >> 10); }
inline uint32_t sigma0(uint32_t v) { return ror(v, 18) ^ ror(v, 7) ^ (v >> 3); }

// The loop's registers as the guest has them between its instructions.
struct ScalarState {
    uint64_t a, b, t, c, p;
};

// Whether a pass's whole span [lo, hi] lies in one page whose entry grants
// both reads and writes; then `offset` is its host offset.  Nothing is kept
// from one call to the next: the passes straight on the host go on until
// the span leaves their page, and the step (never below zero) does not
// bring it back.
static inline bool span_page(struct tlb* t, uint64_t lo, uint64_t hi, uint64_t& offset) {
    tlb_kept_page k;
    if (((lo ^ hi) >> 12) != 0 || !tlb_kept_take<1, true, true>(t, k, lo)) return false;
    offset = k.offset;
    return true;
}

template <bool CmpSf>
inline bool count_done(uint64_t c, uint64_t k) {
    return CmpSf ? c == k : (uint32_t)c == (uint32_t)k;
}

template <bool CmpSf>
GADGET(gadget_schedule_loop) {
    uint64_t* x = f->cpu.regs;
    const unsigned ra = word_byte(ip, 0), rb = word_byte(ip, 1), rt = word_byte(ip, 2), rc = word_byte(ip, 3),
                   rp = word_byte(ip, 4);
    // The offsets are signed (a schedule reads below its pointer): held as
    // unsigned words, adding them to a host pointer would wrap it.
    const int64_t o1 = (int64_t)ip[1], o2 = (int64_t)ip[2], o3 = (int64_t)ip[3], o4 = (int64_t)ip[4],
                  o5 = (int64_t)ip[5];
    const uint64_t pstep = ip[6];
    const uint32_t cstep = (uint32_t)ip[7];
    const uint64_t k = ip[8], head = ip[9], omin = ip[10], omax = ip[11];
    ScalarState st{x[ra], x[rb], x[rt], x[rc], x[rp]};
    // The count the last compare saw (valid once a pass is done).
    uint64_t compared = 0;
    unsigned done = 0;
    // The access a fault stopped the run at (-1: none).
    int failed = -1;
    for (;;) {
        const uint64_t lo = st.p + omin, hi = st.p + omax;
        uint64_t offset = 0;
        const bool direct = span_page(t, lo, hi, offset);
        if (__builtin_expect(direct, 1)) {
            // Every access of the passes that stay in the page probed goes
            // straight to the host: as many passes as fit before the span
            // runs out of the page, at most the ones left of the run.
            // (The step is an ADD's immediate: never below zero.)
            const uint64_t n = kScheduleRun - done;
            const char* limit = reinterpret_cast<const char*>((lo | 0xfff) - omax + offset);
            char* h = reinterpret_cast<char*>(st.p + offset);
            uint32_t a = 0, b = 0, w16 = 0, c = (uint32_t)st.c;
            auto ld = [](const char* at) {
                uint32_t v;
                memcpy(&v, at, 4);
                return v;
            };
            uint64_t j = 0;
            bool last = false;
            do {
                a = ld(h + o1);
                c += cstep;
                b = ld(h + o2);
                h += pstep;
                a = sigma1(a) + sigma0(b);
                w16 = ld(h + o3);
                b = ld(h + o4) + w16;
                a += b;
                memcpy(h + o5, &a, 4);
                j++;
                last = count_done<CmpSf>(c, k);
            } while (!last && h <= limit && j < n);
            st.a = a;
            st.b = b;
            st.t = w16;
            st.c = c;
            st.p += j * pstep;
            done += (unsigned)j;
            compared = c;
            if (last || done >= kScheduleRun) break;
            continue;
        } else {
            // Access by access, each probed on its own (a miss is handled
            // in place); one that faults ends the run as the instructions
            // before it left the state.
            uint32_t v;
            if (!mem_read<4>(f, t, st.p + o1, &v)) {
                failed = 0;
                break;
            }
            st.a = v;
            st.c = (uint32_t)(st.c + cstep);
            if (!mem_read<4>(f, t, st.p + o2, &v)) {
                failed = 1;
                break;
            }
            st.b = v;
            st.p += pstep;
            const uint32_t a0 = (uint32_t)st.a, b0 = (uint32_t)st.b;
            st.t = ror(a0, 19) ^ ror(a0, 17);
            st.a = (uint32_t)st.t ^ (a0 >> 10);
            st.t = ror(b0, 18) ^ ror(b0, 7);
            st.b = (uint32_t)st.t ^ (b0 >> 3);
            if (!mem_read<4>(f, t, st.p + o3, &v)) {
                failed = 2;
                break;
            }
            st.t = v;
            st.a = (uint32_t)(st.a + st.b);
            if (!mem_read<4>(f, t, st.p + o4, &v)) {
                failed = 3;
                break;
            }
            st.b = (uint32_t)(v + st.t);
            st.a = (uint32_t)(st.a + st.b);
            const uint32_t w = (uint32_t)st.a;
            if (!mem_write<4>(f, t, st.p + o5, &w)) {
                failed = 4;
                break;
            }
        }
        compared = st.c;
        done++;
        if (count_done<CmpSf>(st.c, k) || done >= kScheduleRun) break;
    }
    x[ra] = st.a;
    x[rb] = st.b;
    x[rt] = st.t;
    x[rc] = st.c;
    x[rp] = st.p;
    if (done) settle_compare_flags<CmpSf>(f, compared, k);
    if (failed >= 0) {
        // A fault: the first load's is this gadget's own (its instruction
        // is the gadget's first); a later access runs again on its own.
        if (failed == 0) return mem_fault(f, ip, t, 0);
        f->cpu.pc = head + kAccessAt[failed];
        LEAVE(INT_NONE);
    }
    if (!count_done<CmpSf>(st.c, k)) {
        f->cpu.pc = head;
        LEAVE(INT_NONE);
    }
    NEXT(kScheduleWords);
}

// Two 32-bit lanes in one word, as a D register holds them.
inline uint64_t lanes(uint32_t lo, uint32_t hi) { return lo | (uint64_t)hi << 32; }
inline uint64_t ushr2(uint64_t v, unsigned n) { return lanes((uint32_t)v >> n, (uint32_t)(v >> 32) >> n); }
inline uint64_t shl2(uint64_t v, unsigned n) { return lanes((uint32_t)v << n, (uint32_t)(v >> 32) << n); }
inline uint64_t add2(uint64_t a, uint64_t b) {
    return lanes((uint32_t)a + (uint32_t)b, (uint32_t)(a >> 32) + (uint32_t)(b >> 32));
}

// A vectorised form, instruction by instruction up to the compare: what
// each does to which of its ten vector registers (slots, in the order of
// the words' bytes; slot 0 is X, σ1's operand and the stored sum), which
// of the three loads it is (W[t-15], W[t-16], W[t-7]), where the pointer
// steps.  The same table drives the matcher, the passes run access by
// access, and the registers' values after the passes run straight on
// the host (the last of them is replayed from its loaded words), so a
// form is its table and nothing else.
enum VecOp : uint8_t { kUshr, kShl, kOrr, kEor, kAdd, kLoad, kStep, kStore, kStorePost };
struct VecInsn {
    VecOp op;
    uint8_t d, n, m, imm;  // slots; the shift, or the load's number
};
struct VecForm {
    unsigned n;  // instructions before CMP Xe, Xp; B.NE H
    VecInsn insn[26];
};
constexpr unsigned kVecSlots = 10, kVecWords = 10;
enum VecLoad : uint8_t { kW15, kW16, kW7 };
constexpr VecInsn ushr(uint8_t d, uint8_t n, uint8_t s) { return {kUshr, d, n, 0, s}; }
constexpr VecInsn shl(uint8_t d, uint8_t n, uint8_t s) { return {kShl, d, n, 0, s}; }
constexpr VecInsn orr(uint8_t d, uint8_t n, uint8_t m) { return {kOrr, d, n, m, 0}; }
constexpr VecInsn eor(uint8_t d, uint8_t n, uint8_t m) { return {kEor, d, n, m, 0}; }
constexpr VecInsn add(uint8_t d, uint8_t n, uint8_t m) { return {kAdd, d, n, m, 0}; }
constexpr VecInsn load(uint8_t d, VecLoad which) { return {kLoad, d, 0, 0, which}; }
constexpr VecInsn kStepP = {kStep, 0, 0, 0, 0};
constexpr VecForm kVecForms[] = {
    // gcc's first order (slots: X, v0, v2, v5, v6, v15, v16, v4, vH16,
    // v7 of the layout at the top).
    {25,
     {ushr(2, 0, 19), ushr(3, 0, 17), shl(1, 0, 13), shl(4, 0, 15), load(5, kW15), ushr(0, 0, 10), load(6, kW16),
      load(7, kW7), orr(1, 1, 2), ushr(8, 5, 18), orr(4, 4, 3), shl(2, 5, 14), shl(3, 5, 25), ushr(9, 5, 7),
      add(7, 7, 6), ushr(5, 5, 3), eor(1, 1, 4), orr(2, 2, 8), orr(3, 3, 9), eor(1, 1, 0), eor(0, 2, 3),
      add(1, 1, 7), eor(0, 0, 5), add(0, 1, 0), {kStorePost, 0, 0, 0, 0}}},
    // gcc's other order: the shift pairs the other way round, W[t-15]
    // and W[t-7] by LDR, the pointer stepped by an ADD in the middle and
    // the sum stored with STUR past it:
    //     H:  shl  v4.2s, vX.2s, #15       ushr v7.2s, v3.2s, #7
    //         shl  v2.2s, vX.2s, #13       ldr  d4, [xP, #o7]
    //         ushr v0.2s, vX.2s, #17       ushr v3.2s, v3.2s, #3
    //         ushr v6.2s, vX.2s, #19       eor  v0.8b, v0.8b, v6.8b
    //         ldr  d3, [xP, #o15]          orr  v2.8b, v2.8b, v16.8b
    //         ushr vX.2s, vX.2s, #10       orr  v5.8b, v5.8b, v7.8b
    //         ldur d17, [xP, #o16]         add  v4.2s, v4.2s, v17.2s
    //         add  xP, xP, #pstep          eor  v0.8b, v0.8b, vX.8b
    //         orr  v0.8b, v0.8b, v4.8b     eor  vX.8b, v2.8b, v5.8b
    //         orr  v6.8b, v6.8b, v2.8b     add  v0.2s, v0.2s, v4.2s
    //         ushr v16.2s, v3.2s, #18      eor  vX.8b, vX.8b, v3.8b
    //         shl  v2.2s, v3.2s, #14       add  vX.2s, v0.2s, vX.2s
    //         shl  v5.2s, v3.2s, #25       stur dX, [xP, #os]
    //                                      cmp  xE, xP
    //                                      b.ne H
    // (slots: X, v4, v2, v0, v6, v3, v17, v16, v5, v7).
    {26,
     {shl(1, 0, 15), shl(2, 0, 13), ushr(3, 0, 17), ushr(4, 0, 19), load(5, kW15), ushr(0, 0, 10), load(6, kW16),
      kStepP, orr(3, 3, 1), orr(4, 4, 2), ushr(7, 5, 18), shl(2, 5, 14), shl(8, 5, 25), ushr(9, 5, 7),
      load(1, kW7), ushr(5, 5, 3), eor(3, 3, 4), orr(2, 2, 7), orr(8, 8, 9), add(1, 1, 6), eor(3, 3, 0),
      eor(0, 2, 8), add(3, 3, 1), eor(0, 0, 5), add(0, 3, 0), {kStore, 0, 0, 0, 0}}},
};
constexpr unsigned kVecFormCount = sizeof kVecForms / sizeof kVecForms[0];

// What the gadget counts on in a form: X the only register a pass reads
// before writing it (so its registers follow from X and its three loaded
// words), each load once, the pointer stepped once, X stored last, and no
// access at the head (a fault leaves at its access's own instruction).
constexpr bool vec_form_ok(const VecForm& F) {
    unsigned written = 1, loads = 0, steps = 0;
    for (unsigned i = 0; i < F.n; i++) {
        const VecInsn& in = F.insn[i];
        const bool two = in.op == kOrr || in.op == kEor || in.op == kAdd;
        if (in.op <= kAdd && (!(written >> in.n & 1) || (two && !(written >> in.m & 1)))) return false;
        if (in.op >= kLoad && i == 0) return false;
        if (in.op == kLoad) loads += 1u << 4 * in.imm;
        if (in.op == kStep || in.op == kStorePost) steps++;
        if (in.op <= kLoad) written |= 1u << in.d;
    }
    const VecInsn& last = F.insn[F.n - 1];
    return loads == 0x111 && steps == 1 && written == (1u << kVecSlots) - 1 && last.d == 0 &&
           (last.op == kStore || last.op == kStorePost);
}
template <unsigned... Form>
constexpr bool vec_forms_ok(std::integer_sequence<unsigned, Form...>) {
    return (vec_form_ok(kVecForms[Form]) && ...);
}
static_assert(vec_forms_ok(std::make_integer_sequence<unsigned, kVecFormCount>()));

// A pass of form F as its instructions have it, from the slots' values v
// and the pointer at H: loads from guest memory (Memory: the instruction
// a fault stopped at is returned, v and p as the instructions before it
// left them) or from `got` (the store left out: a replay of a pass the
// host ran, for the registers it leaves).
struct VecPass {
    uint64_t* v;
    uint64_t p0, p;      // P at H, P as the guest has it
    const int64_t* off;  // W[t-15], W[t-16], W[t-7] and the store, from P at H
    uint64_t pstep;
    const uint64_t* got;  // the loaded words, by load
    unsigned written;     // the slots written
};
template <unsigned Form, bool Memory, unsigned I = 0>
[[gnu::always_inline]] inline unsigned vec_pass(struct jit_frame* f, struct tlb* t, VecPass& s) {
    constexpr VecForm F = kVecForms[Form];
    if constexpr (I == F.n) {
        return 0;
    } else {
        constexpr VecInsn in = F.insn[I];
        uint64_t* v = s.v;
        if constexpr (in.op == kUshr) v[in.d] = ushr2(v[in.n], in.imm);
        else if constexpr (in.op == kShl) v[in.d] = shl2(v[in.n], in.imm);
        else if constexpr (in.op == kOrr) v[in.d] = v[in.n] | v[in.m];
        else if constexpr (in.op == kEor) v[in.d] = v[in.n] ^ v[in.m];
        else if constexpr (in.op == kAdd) v[in.d] = add2(v[in.n], v[in.m]);
        else if constexpr (in.op == kLoad) {
            if constexpr (Memory) {
                if (!mem_read<8>(f, t, s.p0 + (uint64_t)s.off[in.imm], &v[in.d])) return I;
            } else {
                v[in.d] = s.got[in.imm];
            }
        } else if constexpr (in.op == kStep) {
            s.p = s.p0 + s.pstep;
        } else {
            if constexpr (Memory) {
                if (!mem_write<8>(f, t, s.p0 + (uint64_t)s.off[3], &v[in.d])) return I;
            }
            if constexpr (in.op == kStorePost) s.p = s.p0 + s.pstep;
        }
        if constexpr (in.op <= kLoad) s.written |= 1u << in.d;
        return vec_pass<Form, Memory, I + 1>(f, t, s);
    }
}

// Words: [gadget][slots 0-7][slots 8, 9, P, E][o15][o16][o7][os, the
// store's][pstep][the lowest and highest byte a pass touches][H], the
// offsets from P at H.
template <unsigned Form>
GADGET(gadget_schedule_loop_vec) {
    uint64_t* x = f->cpu.regs;
    vreg* vr = f->cpu.vregs;
    unsigned r[kVecSlots];
    for (unsigned i = 0; i < 8; i++) r[i] = word_byte(ip, i);
    r[8] = word_byte(ip + 1, 0);
    r[9] = word_byte(ip + 1, 1);
    const unsigned rp = word_byte(ip + 1, 2), re = word_byte(ip + 1, 3);
    // Signed, as in the scalar loop.
    const int64_t off[4] = {(int64_t)ip[2], (int64_t)ip[3], (int64_t)ip[4], (int64_t)ip[5]};
    const uint64_t pstep = ip[6], omin = ip[7], omax = ip[8], head = ip[9];
    const uint64_t e = x[re];
    uint64_t v[kVecSlots];
    for (unsigned i = 0; i < kVecSlots; i++) v[i] = vr[r[i]].d[0];
    uint64_t p = x[rp], compared = 0;
    unsigned done = 0, written = 0;
    // The instruction a fault stopped the run at (0: none).
    unsigned failed = 0;
    bool last = false;
    for (;;) {
        const uint64_t lo = p + omin, hi = p + omax;
        uint64_t offset = 0;
        const bool direct = span_page(t, lo, hi, offset);
        if (__builtin_expect(direct, 1)) {
            // The passes that stay in the page (the step is above zero)
            // and in the run.
            const uint64_t n = kScheduleRun - done;
            const char* limit = reinterpret_cast<const char*>((lo | 0xfff) - omax + offset);
            char* h = reinterpret_cast<char*>(p + offset);
            // Both lanes at once in the low half of a host vector: the
            // σ functions are then a dozen vector instructions a pass.
            typedef uint32_t u32x4 __attribute__((vector_size(16)));
            auto ld = [](const char* at) {
                u32x4 r = {0, 0, 0, 0};
                memcpy(&r, at, 8);
                return r;
            };
            const int64_t o15 = off[0], o16 = off[1], o7 = off[2], os = off[3];
            u32x4 wv = {(uint32_t)v[0], (uint32_t)(v[0] >> 32), 0, 0}, prev = wv, a15 = wv, a16 = wv, a7 = wv;
            // Where the loop comes round, as a host address.
            const char* end = reinterpret_cast<const char*>(e + offset);
            uint64_t j = 0;
            do {
                a15 = ld(h + o15);
                a16 = ld(h + o16);
                a7 = ld(h + o7);
                prev = wv;
                const u32x4 s1 = ((wv >> 19) | (wv << 13)) ^ ((wv >> 17) | (wv << 15)) ^ (wv >> 10);
                const u32x4 s0 = ((a15 >> 18) | (a15 << 14)) ^ ((a15 >> 7) | (a15 << 25)) ^ (a15 >> 3);
                wv = s1 + (a7 + a16) + s0;
                memcpy(h + os, &wv, 8);
                h += pstep;
                j++;
                last = h == end;
            } while (!last && h <= limit && j < n);
            // The registers as the last pass left them: that pass again,
            // from its X and its loaded words.
            auto word = [](const u32x4& r) { return lanes(r[0], r[1]); };
            const uint64_t got[3] = {word(a15), word(a16), word(a7)};
            v[0] = word(prev);
            VecPass s{v, p + (j - 1) * pstep, 0, off, pstep, got, 0};
            vec_pass<Form, false>(f, t, s);
            p = s.p;
            done += (unsigned)j;
            compared = p;
            if (last || done >= kScheduleRun) break;
            continue;
        }
        // Access by access, in the instructions' order.
        VecPass s{v, p, p, off, pstep, nullptr, 0};
        failed = vec_pass<Form, true>(f, t, s);
        written |= s.written;
        p = s.p;
        if (failed) break;
        compared = p;
        done++;
        last = p == e;
        if (last || done >= kScheduleRun) break;
    }
    // The D forms clear the high halves; a register the run left in its
    // first pass before writing it keeps its own.
    for (unsigned i = 0; i < kVecSlots; i++)
        if (done || (written >> i & 1)) {
            vr[r[i]].d[0] = v[i];
            vr[r[i]].d[1] = 0;
        }
    x[rp] = p;
    if (done) settle_compare_flags<true>(f, e, compared);
    if (failed || !last) {
        // A fault runs its access again on its own; a run that did not
        // come round goes on at H.
        f->cpu.pc = head + 4 * failed;
        LEAVE(INT_NONE);
    }
    NEXT(kVecWords);
}

// An LDR (unsigned offset) or LDUR, or with `store` STR or STUR, whose
// unsigned-offset form is `base` (its store's opcode) and scales its
// offset by 1 << scale: its registers and offset.
bool access_of(uint32_t w, uint32_t base, unsigned scale, bool store, unsigned* rt, unsigned* rn, uint64_t* off) {
    const uint32_t opc = store ? 0 : 0x00400000u;
    *rt = rd_of(w);
    *rn = rn_of(w);
    if ((w & 0xffc00000u) == (base | opc)) {
        *off = (uint64_t)((w >> 10) & 0xfff) << scale;
        return true;
    }
    // (The unscaled form's opcode lies just below.)
    if ((w & 0xffe00c00u) == ((base - 0x01000000u) | opc)) {
        *off = (uint64_t)(int64_t)((int32_t)(w << 11) >> 23);
        return true;
    }
    return false;
}
// A 32-bit one (W registers).
bool access32(uint32_t w, bool store, unsigned* rt, unsigned* rn, uint64_t* off) {
    return access_of(w, 0xb9000000u, 2, store, rt, rn, off);
}

// ADD (immediate) of width sf, Rd = Rn = r: the value added.
bool add_imm_self(uint32_t w, bool sf, unsigned r, uint64_t* imm) {
    if ((w & 0xff8003ffu) != ((sf ? 0x91000000u : 0x11000000u) | r << 5 | r)) return false;
    *imm = (uint64_t)((w >> 10) & 0xfff) << ((w & (1u << 22)) ? 12 : 0);
    return true;
}

uint32_t ror_w(unsigned d, unsigned n, unsigned s) { return 0x13800000u | n << 16 | s << 10 | n << 5 | d; }
// EOR Wd, Wn, Wm, <shift> #s (shift 1 LSR, 3 ROR).
uint32_t eor_w(unsigned d, unsigned n, unsigned m, unsigned shift, unsigned s) {
    return 0x4a000000u | shift << 22 | m << 16 | s << 10 | n << 5 | d;
}
uint32_t add_w(unsigned d, unsigned n, unsigned m) { return 0x0b000000u | m << 16 | n << 5 | d; }

}  // namespace

bool gen_schedule_loop(struct gen_state* s, uint32_t insn) {
    constexpr unsigned kInsns = 18;
    const uint64_t at = s->insn_ip;
    unsigned ra, rp;
    uint64_t o1;
    // The first load, nothing pending on the flags, the loop in the
    // block's page and within the span a block may cover.
    if (!access32(insn, false, &ra, &rp, &o1) || s->flagless_writer || s->pending_at || g_trace_highbits ||
        s->renamed || watch_armed() || (at >> 12) != ((at + 4 * (kInsns - 1)) >> 12) ||
        (at >> 12) != (s->block->start >> 12) || (int64_t)(at + 4 * kInsns - s->block->start) > 4080)
        return false;
    uint32_t w[kInsns];
    w[0] = insn;
    unsigned rb, rp2, rt, rp3, rb2, rp4, ra2, rp5;
    uint64_t o2, o3, o4, o5, cstep, pstep;
    // (The three words after the load, a common one, are tested before
    // the rest is read.)
    for (unsigned i = 1; i < 4; i++)
        if (!gen_peek_next_insn(at + 4 * i, s->tlb, &w[i])) return false;
    const unsigned rc = rd_of(w[1]);
    if (!add_imm_self(w[1], false, rc, &cstep) || !access32(w[2], false, &rb, &rp2, &o2) ||
        !add_imm_self(w[3], true, rp, &pstep) || rp2 != rp)
        return false;
    for (unsigned i = 4; i < kInsns; i++)
        if (!gen_peek_next_insn(at + 4 * i, s->tlb, &w[i])) return false;
    if (!access32(w[10], false, &rt, &rp3, &o3) ||
        !access32(w[12], false, &rb2, &rp4, &o4) || !access32(w[15], true, &ra2, &rp5, &o5))
        return false;
    if (rp2 != rp || rp3 != rp || rp4 != rp || rp5 != rp || rb2 != rb || ra2 != ra) return false;
    if (w[4] != ror_w(rt, ra, 19) || w[5] != eor_w(rt, rt, ra, 3, 17) || w[6] != eor_w(ra, rt, ra, 1, 10) ||
        w[7] != ror_w(rt, rb, 18) || w[8] != eor_w(rt, rt, rb, 3, 7) || w[9] != eor_w(rb, rt, rb, 1, 3) ||
        w[11] != add_w(ra, ra, rb) || w[13] != add_w(rb, rb, rt) || w[14] != add_w(ra, ra, rb))
        return false;
    // CMP Wc (or Xc), #K and B.NE back to H.
    const bool cmp_sf = (w[16] >> 31) != 0;
    if ((w[16] & 0x7f8003ffu) != (0x7100001fu | rc << 5) || (w[17] & 0xff00001fu) != 0x54000001u ||
        branch19_target(at + 68, w[17]) != at)
        return false;
    const uint64_t k = (uint64_t)((w[16] >> 10) & 0xfff) << ((w[16] & (1u << 22)) ? 12 : 0);
    const unsigned regs[] = {ra, rb, rt, rc, rp};
    if (!regs_apart(regs, 5)) return false;
    // The bytes a pass touches, from P at its start.
    const int64_t offs[5] = {(int64_t)o1, (int64_t)o2, (int64_t)(pstep + o3), (int64_t)(pstep + o4),
                             (int64_t)(pstep + o5)};
    int64_t lo = offs[0], hi = offs[0];
    for (int64_t o : offs) {
        lo = o < lo ? o : lo;
        hi = o > hi ? o : hi;
    }
    gen(s, cmp_sf ? G(gadget_schedule_loop<true>) : G(gadget_schedule_loop<false>));
    gen(s, ra | rb << 8 | rt << 16 | rc << 24 | (uint64_t)rp << 32);
    gen(s, o1);
    gen(s, o2);
    gen(s, o3);
    gen(s, o4);
    gen(s, o5);
    gen(s, pstep);
    gen(s, cstep);
    gen(s, k);
    gen(s, at);
    gen(s, (uint64_t)lo);
    gen(s, (uint64_t)(hi + 3));
    s->ip = at + 4 * kInsns;
    return true;
}

namespace {

uint32_t vec_ushr(unsigned d, unsigned n, unsigned sh) { return 0x2f000400u | (64 - sh) << 16 | n << 5 | d; }
uint32_t vec_shl(unsigned d, unsigned n, unsigned sh) { return 0x0f005400u | (32 + sh) << 16 | n << 5 | d; }
uint32_t vec_orr(unsigned d, unsigned n, unsigned m) { return 0x0ea01c00u | m << 16 | n << 5 | d; }
uint32_t vec_eor(unsigned d, unsigned n, unsigned m) { return 0x2e201c00u | m << 16 | n << 5 | d; }
uint32_t vec_add(unsigned d, unsigned n, unsigned m) { return 0x0ea08400u | m << 16 | n << 5 | d; }

// The same of a D register.
bool access_d(uint32_t w, bool store, unsigned* rt, unsigned* rn, uint64_t* off) {
    return access_of(w, 0xfd000000u, 3, store, rt, rn, off);
}

// The registers a form's instructions name, bound as they are met.
struct VecBinding {
    unsigned r[kVecSlots];
    unsigned p = 32;
    bool bind(unsigned& slot, unsigned reg) {
        if (slot == 32) slot = reg;
        return slot == reg;
    }
};

// Whether the words w are form F's loop: its registers and offsets from P
// at H (W[t-15], W[t-16], W[t-7], the store) and the step.
bool match_vec_form(const VecForm& F, const uint32_t* w, VecBinding& b, int64_t* off, uint64_t* pstep) {
    std::fill(b.r, b.r + kVecSlots, 32u);
    bool stepped = false;
    uint64_t before[4] = {};  // each access's offset, and whether the step came first
    bool after[4] = {};
    for (unsigned i = 0; i < F.n; i++) {
        const VecInsn& in = F.insn[i];
        if (in.op <= kAdd) {
            if (!b.bind(b.r[in.d], rd_of(w[i])) || !b.bind(b.r[in.n], rn_of(w[i]))) return false;
            const bool two = in.op >= kOrr;
            if (two && !b.bind(b.r[in.m], rm_of(w[i]))) return false;
            const unsigned d = b.r[in.d], n = b.r[in.n], m = two ? b.r[in.m] : 0;
            const uint32_t want = in.op == kUshr ? vec_ushr(d, n, in.imm)
                                  : in.op == kShl ? vec_shl(d, n, in.imm)
                                  : in.op == kOrr ? vec_orr(d, n, m)
                                  : in.op == kEor ? vec_eor(d, n, m)
                                                  : vec_add(d, n, m);
            if (w[i] != want) return false;
            continue;
        }
        unsigned rt, rn;
        uint64_t o;
        if (in.op == kStep) {
            if (b.p == 32 || !add_imm_self(w[i], true, b.p, pstep)) return false;
            stepped = true;
            continue;
        }
        if (in.op == kStorePost) {
            // STR Dt, [Xp], #step.
            if ((w[i] & 0xffe00c00u) != 0xfc000400u) return false;
            rt = rd_of(w[i]);
            rn = rn_of(w[i]);
            o = 0;
            *pstep = (uint64_t)(int64_t)((int32_t)(w[i] << 11) >> 23);
        } else if (!access_d(w[i], in.op == kStore, &rt, &rn, &o)) {
            return false;
        }
        const unsigned k = in.op == kLoad ? in.imm : 3;
        if (!b.bind(b.r[in.d], rt) || !b.bind(b.p, rn)) return false;
        before[k] = o;
        after[k] = stepped;
    }
    for (unsigned k = 0; k < 4; k++) off[k] = (int64_t)(before[k] + (after[k] ? *pstep : 0));
    return true;
}

}  // namespace

namespace {

template <unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> vec_gadgets(std::integer_sequence<unsigned, I...>) {
    return {{&gadget_schedule_loop_vec<I>...}};
}
// (One gadget a form, each form its own.)
const std::array<Gadget, kVecFormCount> kVecGadgets = vec_gadgets(std::make_integer_sequence<unsigned, kVecFormCount>());

// Whether `insn` may begin form F (its first instruction, a shift of X).
bool vec_first(const VecForm& F, uint32_t insn) {
    const VecInsn& in = F.insn[0];
    return (insn & 0xfffffc00u) == (in.op == kUshr ? vec_ushr(0, 0, in.imm) : vec_shl(0, 0, in.imm));
}

// Form `form` of the vector loop at the instruction being translated.
bool gen_vec_form(struct gen_state* s, uint32_t insn, unsigned form) {
    constexpr unsigned kMaxInsns = sizeof(VecForm::insn) / sizeof(VecInsn) + 2;
    const uint64_t at = s->insn_ip;
    const VecForm& F = kVecForms[form];
    const unsigned insns = F.n + 2;
    // Nothing pending on the flags, the loop in the block's page and
    // within the span a block may cover.
    if (s->flagless_writer || s->pending_at || g_trace_highbits || s->renamed || watch_armed() ||
        (at >> 12) != ((at + 4 * (insns - 1)) >> 12) || (at >> 12) != (s->block->start >> 12) ||
        (int64_t)(at + 4 * insns - s->block->start) > 4080)
        return false;
    uint32_t w[kMaxInsns];
    w[0] = insn;
    for (unsigned i = 1; i < insns; i++)
        if (!gen_peek_next_insn(at + 4 * i, s->tlb, &w[i])) return false;
    VecBinding b;
    int64_t off[4];
    uint64_t pstep = 0;
    if (!match_vec_form(F, w, b, off, &pstep)) return false;
    // CMP Xe, Xp; B.NE H.
    const unsigned rp = b.p, re = rn_of(w[F.n]);
    if (w[F.n] != (0xeb00001fu | rp << 16 | re << 5) || (w[F.n + 1] & 0xff00001fu) != 0x54000001u ||
        branch19_target(at + 4 * (F.n + 1), w[F.n + 1]) != at)
        return false;
    // (A loop walking down, or not at all, is no schedule.)
    if ((int64_t)pstep <= 0) return false;
    for (unsigned i = 0; i < kVecSlots; i++)
        for (unsigned j = i + 1; j < kVecSlots; j++)
            if (b.r[i] == b.r[j]) return false;
    if (rp == 31 || re == 31 || rp == re) return false;
    int64_t lo = off[3], hi = off[3] + 7;
    for (int64_t o : off) {
        lo = std::min(lo, o);
        hi = std::max(hi, o + 7);
    }
    gen(s, reinterpret_cast<uint64_t>(kVecGadgets[form]));
    uint64_t regs = 0;
    for (unsigned i = 0; i < 8; i++) regs |= (uint64_t)b.r[i] << (8 * i);
    gen(s, regs);
    gen(s, b.r[8] | b.r[9] << 8 | rp << 16 | re << 24);
    for (int64_t o : off) gen(s, (uint64_t)o);
    gen(s, pstep);
    gen(s, (uint64_t)lo);
    gen(s, (uint64_t)hi);
    gen(s, at);
    s->ip = at + 4 * insns;
    return true;
}

}  // namespace

bool gen_schedule_loop_vec(struct gen_state* s, uint32_t insn) {
    // (Every form whose first instruction this is.)
    for (unsigned form = 0; form < kVecFormCount; form++)
        if (vec_first(kVecForms[form], insn) && gen_vec_form(s, insn, form)) return true;
    return false;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_schedule
#include "Emulator/jit/likely_successor_aliases.h"
