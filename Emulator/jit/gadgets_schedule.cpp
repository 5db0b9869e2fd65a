// SHA-256's message schedule loop, W[t] = σ1(W[t-2]) + W[t-7] + σ0(W[t-15])
// + W[t-16] for t from 16 to 63, as one gadget that runs the whole loop.
// Apart, a pass costs half a dozen gadgets and as many indirect jumps, each
// load probes the TLB, and every value goes through the register file
// between them: a third of busybox sha256sum's time went there.  Here the
// values stay in host registers and one probe serves every access of a
// pass that lies in the page the last pass used.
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
// cleared; one the gadget has not written yet keeps its own).
#include <algorithm>
#include <initializer_list>
#include <cstring>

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

// Whether a pass's whole span [lo, hi] lies in one page that grants both
// reads and writes: the page kept from the pass before (compared with the
// stale mask or'ed in, so that another thread's flush makes it fail), else
// the TLB's entry, which is then kept.
static inline bool span_kept(struct tlb* t, uint64_t lo, uint64_t hi, uint64_t& page, uint64_t& offset) {
    if (((lo ^ hi) >> 12) != 0) return false;
    const uint64_t stale = *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
    if (((lo & ~0xfffull) | stale) == page) return true;
    uint64_t tag;
    const struct tlb_entry* e = tlb_probe<1>(t, lo, &tag);
    if (e->read_tag != tag || e->write_tag != tag) return false;
    page = tag;
    offset = e->host_offset;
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
    uint64_t page = MEMO_NO_PAGE, offset = 0;
    for (;;) {
        const uint64_t lo = st.p + omin, hi = st.p + omax;
        const bool direct = span_kept(t, lo, hi, page, offset);
        if (__builtin_expect(direct, 1)) {
            // Every access of the passes that stay in the page kept goes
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
            // The miss handling may have emptied the entries.
            page = MEMO_NO_PAGE;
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

// The vector loop's registers by role, in the order of the words' bytes.
enum VecSlot : unsigned { VX, V0, V2, V5, V6, V15, V16, V4, VH16, V7, kVecSlots };
// The instruction that first writes each (a run that leaves in its first
// pass before it leaves the register as it was).
constexpr unsigned kVecFirstWrite[kVecSlots] = {5, 2, 0, 1, 3, 4, 6, 7, 9, 13};
constexpr unsigned kVecWords = 9;

GADGET(gadget_schedule_loop_vec) {
    uint64_t* x = f->cpu.regs;
    vreg* vr = f->cpu.vregs;
    unsigned r[kVecSlots];
    for (unsigned i = 0; i < 8; i++) r[i] = word_byte(ip, i);
    r[VH16] = word_byte(ip + 1, 0);
    r[V7] = word_byte(ip + 1, 1);
    const unsigned rp = word_byte(ip + 1, 2), re = word_byte(ip + 1, 3);
    // Signed, as in the scalar loop.
    const int64_t o15 = (int64_t)ip[2], o16 = (int64_t)ip[3], o7 = (int64_t)ip[4];
    const uint64_t pstep = ip[5], omin = ip[6], omax = ip[7];
    const uint64_t e = x[re];
    uint64_t v[kVecSlots];
    for (unsigned i = 0; i < kVecSlots; i++) v[i] = vr[r[i]].d[0];
    uint64_t p = x[rp], compared = 0;
    unsigned done = 0;
    // The instruction a fault stopped the run at (0: none).
    unsigned failed = 0;
    bool last = false;
    uint64_t page = MEMO_NO_PAGE, offset = 0;
    for (;;) {
        const uint64_t lo = p + omin, hi = p + omax;
        const bool direct = span_kept(t, lo, hi, page, offset);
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
            u32x4 wv = {(uint32_t)v[VX], (uint32_t)(v[VX] >> 32), 0, 0}, prev = wv, a15 = wv, a16 = wv, a7 = wv;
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
                memcpy(h, &wv, 8);
                h += pstep;
                j++;
                last = h == end;
            } while (!last && h <= limit && j < n);
            auto word = [](const u32x4& r) { return lanes(r[0], r[1]); };
            const uint64_t w = word(wv), w15 = word(a15), w16 = word(a16), w7 = word(a7);
            // The registers as the last pass left them.
            v[V2] = shl2(w15, 14) | ushr2(w15, 18);
            v[V5] = shl2(w15, 25) | ushr2(w15, 7);
            v[V0] = add2(lanes(sigma1(prev[0]), sigma1(prev[1])), add2(w7, w16));
            v[V6] = shl2(word(prev), 15) | ushr2(word(prev), 17);
            v[V15] = ushr2(w15, 3);
            v[V16] = w16;
            v[V4] = add2(w7, w16);
            v[VH16] = ushr2(w15, 18);
            v[V7] = ushr2(w15, 7);
            v[VX] = w;
            p += j * pstep;
            done += (unsigned)j;
            compared = p;
            if (last || done >= kScheduleRun) break;
            continue;
        }
        // Access by access, in the instructions' order.
        v[V2] = ushr2(v[VX], 19);
        v[V5] = ushr2(v[VX], 17);
        v[V0] = shl2(v[VX], 13);
        v[V6] = shl2(v[VX], 15);
        if (!mem_read<8>(f, t, p + o15, &v[V15])) {
            failed = 4;
            break;
        }
        v[VX] = ushr2(v[VX], 10);
        if (!mem_read<8>(f, t, p + o16, &v[V16])) {
            failed = 6;
            break;
        }
        if (!mem_read<8>(f, t, p + o7, &v[V4])) {
            failed = 7;
            break;
        }
        v[V0] |= v[V2];
        v[VH16] = ushr2(v[V15], 18);
        v[V6] |= v[V5];
        v[V2] = shl2(v[V15], 14);
        v[V5] = shl2(v[V15], 25);
        v[V7] = ushr2(v[V15], 7);
        v[V4] = add2(v[V4], v[V16]);
        v[V15] = ushr2(v[V15], 3);
        v[V0] ^= v[V6];
        v[V2] |= v[VH16];
        v[V5] |= v[V7];
        v[V0] ^= v[VX];
        v[VX] = v[V2] ^ v[V5];
        v[V0] = add2(v[V0], v[V4]);
        v[VX] ^= v[V15];
        v[VX] = add2(v[V0], v[VX]);
        if (!mem_write<8>(f, t, p, &v[VX])) {
            failed = 24;
            break;
        }
        p += pstep;
        page = MEMO_NO_PAGE;
        compared = p;
        done++;
        last = p == e;
        if (last || done >= kScheduleRun) break;
    }
    for (unsigned i = 0; i < kVecSlots; i++)
        if (done || kVecFirstWrite[i] < failed) {
            vr[r[i]].d[0] = v[i];
            vr[r[i]].d[1] = 0;
        }
    x[rp] = p;
    if (done) settle_compare_flags<true>(f, e, compared);
    if (failed || !last) {
        // A fault runs its access again on its own; a run that did not
        // come round goes on at H.
        f->cpu.pc = ip[8] + 4 * failed;
        LEAVE(INT_NONE);
    }
    NEXT(kVecWords);
}

// A 32-bit LDR (unsigned offset) or LDUR, or with `store` STR or STUR:
// its registers and offset.
bool access32(uint32_t w, bool store, unsigned* rt, unsigned* rn, uint64_t* off) {
    const uint32_t opc = store ? 0 : 0x00400000u;
    *rt = rd_of(w);
    *rn = rn_of(w);
    if ((w & 0xffc00000u) == (0xb9000000u | opc)) {
        *off = (uint64_t)((w >> 10) & 0xfff) << 2;
        return true;
    }
    if ((w & 0xffe00c00u) == (0xb8000000u | opc)) {
        *off = (uint64_t)(int64_t)((int32_t)(w << 11) >> 23);
        return true;
    }
    return false;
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
    for (unsigned i = 1; i < kInsns; i++)
        if (!gen_peek_next_insn(at + 4 * i, s->tlb, &w[i])) return false;
    unsigned rb, rp2, rt, rp3, rb2, rp4, ra2, rp5;
    uint64_t o2, o3, o4, o5, cstep, pstep;
    const unsigned rc = rd_of(w[1]);
    if (!add_imm_self(w[1], false, rc, &cstep) || !access32(w[2], false, &rb, &rp2, &o2) ||
        !add_imm_self(w[3], true, rp, &pstep) || !access32(w[10], false, &rt, &rp3, &o3) ||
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
// LDUR Dt, [Xn, #off]: its registers and offset.
bool ldur_d(uint32_t w, unsigned* t, unsigned* n, uint64_t* off) {
    if ((w & 0xffe00c00u) != 0xfc400000u) return false;
    *t = rd_of(w);
    *n = rn_of(w);
    *off = (uint64_t)(int64_t)((int32_t)(w << 11) >> 23);
    return true;
}

}  // namespace

bool gen_schedule_loop_vec(struct gen_state* s, uint32_t insn) {
    constexpr unsigned kInsns = 27;
    const uint64_t at = s->insn_ip;
    // USHR Vd.2S, Vn.2S, #19 first.
    if ((insn & 0xfffffc00u) != (vec_ushr(0, 0, 19)) || s->flagless_writer || s->pending_at || g_trace_highbits ||
        s->renamed || watch_armed() || (at >> 12) != ((at + 4 * (kInsns - 1)) >> 12) ||
        (at >> 12) != (s->block->start >> 12) || (int64_t)(at + 4 * kInsns - s->block->start) > 4080)
        return false;
    uint32_t w[kInsns];
    w[0] = insn;
    for (unsigned i = 1; i < kInsns; i++)
        if (!gen_peek_next_insn(at + 4 * i, s->tlb, &w[i])) return false;
    unsigned r[kVecSlots];
    r[V2] = rd_of(w[0]);
    r[VX] = rn_of(w[0]);
    r[V5] = rd_of(w[1]);
    r[V0] = rd_of(w[2]);
    r[V6] = rd_of(w[3]);
    unsigned rp, rp2, rp3;
    uint64_t o15, o16, o7;
    if (!ldur_d(w[4], &r[V15], &rp, &o15) || !ldur_d(w[6], &r[V16], &rp2, &o16) || !ldur_d(w[7], &r[V4], &rp3, &o7) ||
        rp2 != rp || rp3 != rp)
        return false;
    r[VH16] = rd_of(w[9]);
    r[V7] = rd_of(w[13]);
    const unsigned X = r[VX], A0 = r[V0], A2 = r[V2], A5 = r[V5], A6 = r[V6], L15 = r[V15], L16 = r[V16], L7 = r[V4],
                   H16 = r[VH16], H7 = r[V7];
    const uint32_t want[kInsns] = {
        vec_ushr(A2, X, 19), vec_ushr(A5, X, 17), vec_shl(A0, X, 13), vec_shl(A6, X, 15), w[4],
        vec_ushr(X, X, 10), w[6], w[7], vec_orr(A0, A0, A2), vec_ushr(H16, L15, 18),
        vec_orr(A6, A6, A5), vec_shl(A2, L15, 14), vec_shl(A5, L15, 25), vec_ushr(H7, L15, 7),
        vec_add(L7, L7, L16), vec_ushr(L15, L15, 3), vec_eor(A0, A0, A6), vec_orr(A2, A2, H16),
        vec_orr(A5, A5, H7), vec_eor(A0, A0, X), vec_eor(X, A2, A5), vec_add(A0, A0, L7),
        vec_eor(X, X, L15), vec_add(X, A0, X), w[24], w[25], w[26],
    };
    for (unsigned i = 0; i < kInsns; i++)
        if (w[i] != want[i]) return false;
    // STR Dx, [Xp], #step; CMP Xe, Xp; B.NE H.
    if ((w[24] & 0xffe00fffu) != (0xfc000400u | rp << 5 | X)) return false;
    const uint64_t pstep = (uint64_t)(int64_t)((int32_t)(w[24] << 11) >> 23);
    // (A loop walking down, or not at all, is no schedule.)
    if ((int64_t)pstep <= 0) return false;
    const unsigned re = rn_of(w[25]);
    if (w[25] != (0xeb00001fu | rp << 16 | re << 5) || (w[26] & 0xff00001fu) != 0x54000001u ||
        branch19_target(at + 104, w[26]) != at)
        return false;
    for (unsigned i = 0; i < kVecSlots; i++)
        for (unsigned j = i + 1; j < kVecSlots; j++)
            if (r[i] == r[j]) return false;
    if (rp == 31 || re == 31 || rp == re) return false;
    int64_t lo = 0, hi = 7;
    for (uint64_t o : {o15, o16, o7}) {
        lo = std::min<int64_t>(lo, (int64_t)o);
        hi = std::max<int64_t>(hi, (int64_t)o + 7);
    }
    gen(s, G(gadget_schedule_loop_vec));
    uint64_t regs = 0;
    for (unsigned i = 0; i < 8; i++) regs |= (uint64_t)r[i] << (8 * i);
    gen(s, regs);
    gen(s, r[VH16] | r[V7] << 8 | rp << 16 | re << 24);
    gen(s, o15);
    gen(s, o16);
    gen(s, o7);
    gen(s, pstep);
    gen(s, (uint64_t)lo);
    gen(s, (uint64_t)hi);
    gen(s, at);
    s->ip = at + 4 * kInsns;
    return true;
}
