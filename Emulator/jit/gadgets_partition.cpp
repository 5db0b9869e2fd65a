// A quicksort's Hoare partition, both scans and the exchange, as clang lays
// out `while (i <= j) { while (v[i] < p) i++; while (v[j] > p) j--;
// if (i <= j) { swap(v[i], v[j]); i++; j--; } }`:
//
//     H:  mov  xJ, xJH
//         cmp  xI, xJH
//         b.C0 E                     // the partition done
//         mov  xT, xI
//     S1: ldr  wA, [xBASE, xT, lsl #2]
//         add  xT, xT, #1
//         cmp  wA, wP                // (or cmp wP, wA)
//         b.C1 S1
//         sub  xI, xT, #1
//         add  xQ, xBASE, xT, lsl #2
//     S2: ldr  wB, [xBASE, xJ, lsl #2]
//         sub  xJ, xJ, #1
//         cmp  wB, wP2               // (or cmp wP2, wB)
//         b.C2 S2
//         add  xJH, xJ, #1
//         cmp  xI, xJH
//         b.C3 H                     // crossed: no exchange
//         add  xR, xBASE, xJ, lsl #2
//         mov  xI, xT
//         mov  xJH, xJ
//         stur wB, [xQ, #-4]         // (STUR or STR, any offset)
//         str  wA, [xR, #4]
//         b    H
//
// (X registers and LSL #3 for 64-bit elements; the steps, shifts and
// offsets as the instructions give them) as one gadget entered at H: apart,
// a round costs a dozen gadgets, two scan gadgets each probing the TLB
// afresh for the one or two elements a scan mostly takes, and the indices'
// round trips through the register file between them.  Here the indices
// stay in host registers and each side's page, probed once for reads and
// writes, serves its loads and the exchange's stores while they stay in it.
//
// Every instruction's effect is kept in a local as the guest would have it,
// with the operands of the last compare, so the guest state is exact at
// every instruction boundary the gadget leaves at: E through its successor
// word; a load or store whose page the kept ones and the inline probe do
// not take (a miss, or a fault: the access then runs on its own, with the
// instructions before it done, and names itself); and a load after
// kPartitionRun loads, for the loop's poke and period checks.  Nothing
// else can leave or fault, so a signal finds the guest between
// instructions.
//
// The conditions are any of those on the order of two values (not on N or
// V alone), carried as masks over the three order bits (see order_index).
//
// Words: [gadget][J byte 0, JH 1, I 2, T 3, A 4, B 5, Q 6, R 7][BASE byte
// 0, P 1, P2 2, Q's shift 3, R's shift 4][the masks of C0..C3, a byte
// each][T's step][I less T][J's step][JH less J][the two stores' offsets,
// in that order][H][successor word of E].
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

constexpr unsigned kPartitionRun = 4096;

// Bit 0 x < y unsigned, bit 1 x < y signed, bit 2 x == y: a condition on
// the flags of x - y (but MI, PL, VS, VC) holds for a set of these.
template <bool Sf>
inline unsigned order_index(uint64_t x, uint64_t y) {
    using U = std::conditional_t<Sf, uint64_t, uint32_t>;
    using S = std::make_signed_t<U>;
    const U a = (U)x, b = (U)y;
    return (unsigned)(a < b) | (unsigned)((S)a < (S)b) << 1 | (unsigned)(a == b) << 2;
}

template <bool Sf>
inline bool mask_holds(unsigned mask, uint64_t x, uint64_t y) {
    return (mask >> order_index<Sf>(x, y)) & 1;
}

// Each side of the partition keeps the page it walks; a load of a side
// takes its page only where it grants writes too (tlb_kept_access with
// both), since the exchange stores where the scans loaded.  A store looks
// at both sides' pages before the probe.
template <unsigned Size>
inline bool side_store(struct tlb* t, const tlb_kept_page& si, const tlb_kept_page& sj, uint64_t a, uint64_t v) {
    char* host;
    if (!tlb_kept_hit<Size>(t, si.page, si.offset, a, &host) && !tlb_kept_hit<Size>(t, sj.page, sj.offset, a, &host)) {
        void* p;
        if (!tlb_fast<true, Size>(t, a, &p)) return false;
        host = static_cast<char*>(p);
    }
    memcpy(host, &v, Size);
    return true;
}

template <unsigned Size, bool Second1, bool Second2>
GADGET(gadget_partition_loop) {
    constexpr bool sf = Size == 8;
    constexpr unsigned shift = Size == 8 ? 3 : 2;
    uint64_t* x = f->cpu.regs;
    const unsigned rj = word_byte(ip, 0), rjh = word_byte(ip, 1), ri = word_byte(ip, 2), rt = word_byte(ip, 3);
    const unsigned ra = word_byte(ip, 4), rb = word_byte(ip, 5), rq = word_byte(ip, 6), rr = word_byte(ip, 7);
    const uint64_t base = x[word_byte(ip + 1, 0)], p1 = x[word_byte(ip + 1, 1)], p2 = x[word_byte(ip + 1, 2)];
    const unsigned qshift = word_byte(ip + 1, 3), rshift = word_byte(ip + 1, 4);
    const unsigned m0 = word_byte(ip + 2, 0), m1 = word_byte(ip + 2, 1), m2 = word_byte(ip + 2, 2),
                   m3 = word_byte(ip + 2, 3);
    const uint64_t tstep = ip[3], ifromt = ip[4], jstep = ip[5], jhfromj = ip[6], qoff = ip[7], roff = ip[8];
    const uint64_t head = ip[9];
    uint64_t j = x[rj], jh = x[rjh], i = x[ri], tv = x[rt], a = x[ra], b = x[rb], q = x[rq], r = x[rr];
    // The last compare's operands and width, for the flags wherever the
    // gadget leaves.
    uint64_t fx = 0, fy = 0;
    bool fwide = true;
    auto settle = [&] {
        x[rj] = j;
        x[rjh] = jh;
        x[ri] = i;
        x[rt] = tv;
        x[ra] = a;
        x[rb] = b;
        x[rq] = q;
        x[rr] = r;
        if (fwide)
            settle_compare_flags<true>(f, fx, fy);
        else
            settle_compare_flags<false>(f, fx, fy);
    };
    tlb_kept_page si, sj;
    unsigned loads = 0;
    uint64_t at;
    for (;;) {
        j = jh;
        fx = i;
        fy = jh;
        fwide = true;
        if (mask_holds<true>(m0, i, jh)) {
            settle();
            TRANSFER_AT(ip[10], 0);
        }
        tv = i;
        for (;;) {
            char* h;
            if (__builtin_expect(loads >= kPartitionRun || !tlb_kept_access<Size, true, true>(t, si, base + (tv << shift), &h), 0)) {
                at = head + 16;
                goto leave;
            }
            loads++;
            a = 0;
            memcpy(&a, h, Size);
            tv += tstep;
            fx = Second1 ? p1 : a;
            fy = Second1 ? a : p1;
            fwide = sf;
            if (!mask_holds<sf>(m1, fx, fy)) break;
        }
        i = tv + ifromt;
        q = base + (tv << qshift);
        for (;;) {
            char* h;
            if (__builtin_expect(loads >= kPartitionRun || !tlb_kept_access<Size, true, true>(t, sj, base + (j << shift), &h), 0)) {
                at = head + 40;
                goto leave;
            }
            loads++;
            b = 0;
            memcpy(&b, h, Size);
            j += jstep;
            fx = Second2 ? p2 : b;
            fy = Second2 ? b : p2;
            fwide = sf;
            if (!mask_holds<sf>(m2, fx, fy)) break;
        }
        jh = j + jhfromj;
        fx = i;
        fy = jh;
        fwide = true;
        if (mask_holds<true>(m3, i, jh)) continue;
        r = base + (j << rshift);
        i = tv;
        jh = j;
        if (__builtin_expect(!side_store<Size>(t, si, sj, q + qoff, b), 0)) {
            at = head + 80;
            goto leave;
        }
        if (__builtin_expect(!side_store<Size>(t, si, sj, r + roff, a), 0)) {
            at = head + 84;
            goto leave;
        }
    }
leave:
    settle();
    f->cpu.pc = at;
    LEAVE(INT_NONE);
}

template <unsigned Size>
uint64_t partition_pick(bool second1, bool second2) {
    if (second1) return second2 ? G(gadget_partition_loop<Size, true, true>) : G(gadget_partition_loop<Size, true, false>);
    return second2 ? G(gadget_partition_loop<Size, false, true>) : G(gadget_partition_loop<Size, false, false>);
}

// The mask of a B.cond's condition over order_index; 0 for one it cannot
// carry (MI, PL, VS, VC, AL, NV) or a word that is no B.cond.
unsigned cond_mask(uint32_t w) {
    if ((w & 0xff000010) != 0x54000000) return 0;
    switch (w & 15) {
        case 0: return 0x10;   // eq
        case 1: return 0x0f;   // ne
        case 2: return 0x15;   // hs
        case 3: return 0x0a;   // lo
        case 8: return 0x05;   // hi
        case 9: return 0x1a;   // ls
        case 10: return 0x13;  // ge
        case 11: return 0x0c;  // lt
        case 12: return 0x03;  // gt
        case 13: return 0x1c;  // le
        default: return 0;
    }
}

// MOV Xd, Xm.
bool is_mov(uint32_t w, unsigned d, unsigned m) { return w == (0xaa0003e0u | m << 16 | d); }
// CMP Xn, Xm (or Wn, Wm).
bool is_cmp(uint32_t w, bool sf, unsigned n, unsigned m) {
    return w == ((sf ? 0xeb00001fu : 0x6b00001fu) | m << 16 | n << 5);
}
// ADD or SUB Xd, Xn, #imm: the value added.
bool addsub_imm(uint32_t w, unsigned d, unsigned n, uint64_t* delta) {
    if ((w & 0xbf8003ff) != (0x91000000u | n << 5 | d)) return false;
    uint64_t imm = (w >> 10) & 0xfff;
    if (w & (1u << 22)) imm <<= 12;
    *delta = (w & (1u << 30)) ? (uint64_t)0 - imm : imm;
    return true;
}
// ADD Xd, Xn, Xm, LSL #sh: the shift.
bool add_lsl(uint32_t w, unsigned d, unsigned n, unsigned m, unsigned* sh) {
    if ((w & 0xffff03ff) != (0x8b000000u | m << 16 | n << 5 | d)) return false;
    *sh = (w >> 10) & 63;
    return true;
}
// STUR or STR (unsigned offset) of the element's size: the offset.
bool store_imm(uint32_t w, bool sf, unsigned t, unsigned n, uint64_t* off) {
    const uint32_t regs = n << 5 | t, size = sf ? 0xc0000000u : 0x80000000u;
    if ((w & 0xffe00fff) == (0x38000000u | size | regs)) {
        *off = (uint64_t)(int64_t)((int32_t)(w << 11) >> 23);
        return true;
    }
    if ((w & 0xffc003ff) == (0x39000000u | size | regs)) {
        *off = (uint64_t)((w >> 10) & 0xfff) << (sf ? 3 : 2);
        return true;
    }
    return false;
}
// LDR Wt (or Xt), [Xn, Xm, LSL #size].
bool load_indexed(uint32_t w, bool sf, unsigned t, unsigned n, unsigned m) {
    return w == ((sf ? 0xf8607800u : 0xb8607800u) | m << 16 | n << 5 | t);
}

}  // namespace

bool gen_partition_loop(struct gen_state* s, uint32_t insn) {
    constexpr unsigned kWords = 22;
    const uint64_t at = s->insn_ip;
    // Nothing pending on the flags, the loop in the block's page and within
    // the span a block may cover.
    if (s->flagless_writer || s->pending_at || g_trace_highbits || s->renamed || watch_armed() ||
        (insn & 0xffe0ffe0) != 0xaa0003e0 ||
        (at >> 12) != ((at + 4 * kWords) >> 12) || (at >> 12) != (s->block->start >> 12) ||
        (int64_t)(at + 4 * (kWords + 1) - s->block->start) > 4080)
        return false;
    // A register move is common: each word costs a TLB lookup, so the head
    // (compare, exit branch, move, first load) is tested word by word and
    // the rest read only once it matches.
    uint32_t w[kWords + 1];
    w[0] = insn;
    const unsigned rj = rd_of(w[0]), rjh = rm_of(w[0]);
    if (!gen_peek_next_insn(at + 4, s->tlb, &w[1])) return false;
    const unsigned ri = rn_of(w[1]);
    if (!is_cmp(w[1], true, ri, rjh)) return false;
    if (!gen_peek_next_insn(at + 8, s->tlb, &w[2]) || !cond_mask(w[2])) return false;
    if (!gen_peek_next_insn(at + 12, s->tlb, &w[3])) return false;
    const unsigned rt = rd_of(w[3]);
    if (!is_mov(w[3], rt, ri)) return false;
    if (!gen_peek_next_insn(at + 16, s->tlb, &w[4])) return false;
    const unsigned ra = rd_of(w[4]), rbase = rn_of(w[4]);
    const bool sf = (w[4] >> 30) == 3;
    if (!load_indexed(w[4], sf, ra, rbase, rt)) return false;
    for (unsigned k = 5; k <= kWords; k++)
        if (!gen_peek_next_insn(at + 4 * k, s->tlb, &w[k])) return false;
    const unsigned rb = rd_of(w[10]), rq = rd_of(w[9]), rr = rd_of(w[17]);
    // The second scan's load, and each load's compare either way.
    if (!load_indexed(w[10], sf, rb, rbase, rj)) return false;
    const bool second1 = rm_of(w[6]) == ra, second2 = rm_of(w[12]) == rb;
    const unsigned rp1 = second1 ? rn_of(w[6]) : rm_of(w[6]), rp2 = second2 ? rn_of(w[12]) : rm_of(w[12]);
    if (!is_cmp(w[6], sf, second1 ? rp1 : ra, second1 ? ra : rp1) ||
        !is_cmp(w[12], sf, second2 ? rp2 : rb, second2 ? rb : rp2))
        return false;
    uint64_t tstep, ifromt, jstep, jhfromj, qoff, roff;
    unsigned qshift, rshift;
    if (!addsub_imm(w[5], rt, rt, &tstep) || !addsub_imm(w[8], ri, rt, &ifromt) || !add_lsl(w[9], rq, rbase, rt, &qshift) ||
        !addsub_imm(w[11], rj, rj, &jstep) || !addsub_imm(w[14], rjh, rj, &jhfromj) || !is_cmp(w[15], true, ri, rjh) ||
        !add_lsl(w[17], rr, rbase, rj, &rshift) || !is_mov(w[18], ri, rt) || !is_mov(w[19], rjh, rj) ||
        !store_imm(w[20], sf, rb, rq, &qoff) || !store_imm(w[21], sf, ra, rr, &roff))
        return false;
    // The branches: out at E, back to each scan's load, back to H, and the
    // jump home.
    const unsigned m0 = cond_mask(w[2]), m1 = cond_mask(w[7]), m2 = cond_mask(w[13]), m3 = cond_mask(w[16]);
    if (!m0 || !m1 || !m2 || !m3 || branch19_target(at + 28, w[7]) != at + 16 || branch19_target(at + 52, w[13]) != at + 40 ||
        branch19_target(at + 64, w[16]) != at || w[22] != (0x14000000u | ((uint32_t)(-22) & 0x3ffffff)))
        return false;
    const uint64_t exit = branch19_target(at + 8, w[2]);
    if (exit == at) return false;
    // The registers the loop writes apart; those it only reads none of them.
    const unsigned written[] = {rj, rjh, ri, rt, ra, rb, rq, rr};
    if (!regs_apart(written, 8)) return false;
    for (unsigned read : {rbase, rp1, rp2}) {
        if (read == 31) return false;
        for (unsigned k : written)
            if (read == k) return false;
    }
    gen(s, sf ? partition_pick<8>(second1, second2) : partition_pick<4>(second1, second2));
    gen(s, rj | rjh << 8 | ri << 16 | rt << 24 | (uint64_t)ra << 32 | (uint64_t)rb << 40 | (uint64_t)rq << 48 |
               (uint64_t)rr << 56);
    gen(s, rbase | rp1 << 8 | rp2 << 16 | qshift << 24 | (uint64_t)rshift << 32);
    gen(s, m0 | m1 << 8 | m2 << 16 | m3 << 24);
    gen(s, tstep);
    gen(s, ifromt);
    gen(s, jstep);
    gen(s, jhfromj);
    gen(s, qoff);
    gen(s, roff);
    gen(s, at);
    gen_successor(s, 0, exit);
    s->ip = at + 4 * (kWords + 1);
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_partition
#include "Emulator/jit/likely_successor_aliases.h"
