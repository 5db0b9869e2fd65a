// A run of decimal digits folded into a number, as gcc lays out the digit
// case of a byte-wise scanner (`if (c >= '0' && c <= '9') num = num * 10 +
// (c - '0')` inside `for (i = 0; i < len; i++)`):
//
//     H: add  xA, xD, xM, lsl #1     // num = digit + 2 * (5 * num)
//        add  xI, xI, #1
//        cmp  xI, xN
//        b.C1 E                      // the end of the text
//        ldrb wC, [xB, xI]
//        add  xM, xA, xA, lsl #2     // 5 * num, for the next digit
//        sub  wD, wC, #'0'
//        and  wT, wD, #0xff
//        sxtw xD, wD
//        cmp  wT, #9
//        b.C2 H                      // another digit
//     X:
//
// as one gadget that runs the loop itself, entered at H, the block's
// start: apart, a digit costs six gadgets and their transfers, and the
// number and the index make a round trip through the register file at
// each.  Here they stay in host registers.
//
// Between two rounds the guest's state is exact (the registers as the
// round left them, the flags of its last compare), and the gadget writes
// it wherever it leaves: at E and X through their successor words, with
// the flags of the compare that left; after kDigitRun rounds at H, for the
// loop's poke and period checks; at the byte load, with the round's first
// four instructions done, when the inline probe does not take the byte
// (a miss, or a fault: the load then runs on its own and names itself).
// Nothing else can leave or fault, so a signal finds the guest between
// instructions.
//
// clang lays the same loop out with a multiply-add, a count down and a
// walking pointer:
//
//     H: madd xN, xN, xTEN, xD      // num = num * ten + digit
//        subs xK, xK, #1            // the bytes left
//        add  xP, xP, #1
//        b.C1 E
//        ldrb wC, [xP]
//        sub  wD, wC, #'0'
//        cmp  wD, #9
//        b.C2 H
//     X:
//
// (gadget_digit_madd_loop, the same ways out).
//
// Words: [gadget][A byte 0, D 1, M 2, I 3, N 4, B 5, C 6, T 7][the SUB's
// immediate, the compare's immediate << 32][H][successor word of E]
// [successor word of X].  C1 and C2: the conditions of the two B.conds
// (C1 on the 64-bit compare of I with N, C2 on the 32-bit one of T with its
// immediate).  clang's: [gadget][N byte 0, TEN 1, D 2, K 3, P 4, C 5][the
// SUB's immediate, the compare's << 32][H][successor word of E][successor
// word of X], C1 on the SUBS (K against 1).
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

constexpr unsigned kDigitRun = 4096;

template <unsigned C1, unsigned C2>
GADGET(gadget_digit_loop) {
    const unsigned ra = word_byte(ip, 0), rd = word_byte(ip, 1), rm = word_byte(ip, 2), ri = word_byte(ip, 3);
    const unsigned rn = word_byte(ip, 4), rb = word_byte(ip, 5), rc = word_byte(ip, 6), rt = word_byte(ip, 7);
    uint64_t* x = f->cpu.regs;
    const uint64_t n = x[rn], b = x[rb];
    const uint32_t zero = (uint32_t)ip[1], top = (uint32_t)(ip[1] >> 32);
    uint64_t a = x[ra], d = x[rd], m = x[rm], i = x[ri], c = x[rc], tv = x[rt];
    // Every register the loop writes, as the instructions so far left them.
    auto settle = [&] {
        x[ra] = a;
        x[rd] = d;
        x[rm] = m;
        x[ri] = i;
        x[rc] = c;
        x[rt] = tv;
    };
    for (unsigned r = 0; r < kDigitRun; r++) {
        a = d + (m << 1);
        i++;
        if (compare_holds<true, C1>(i, n)) {
            settle();
            settle_compare_flags<true>(f, i, n);
            TRANSFER_AT(ip[3], 0);
        }
        void* p;
        if (__builtin_expect(!tlb_fast<false, 1>(t, b + i, &p), 0)) {
            settle();
            settle_compare_flags<true>(f, i, n);
            f->cpu.pc = ip[2] + 16;
            LEAVE(INT_NONE);
        }
        c = *static_cast<const uint8_t*>(p);
        m = a + (a << 2);
        const uint32_t d32 = (uint32_t)c - zero;
        tv = d32 & 0xff;
        d = (uint64_t)(int64_t)(int32_t)d32;
        if (!compare_holds<false, C2>(tv, top)) {
            settle();
            settle_compare_flags<false>(f, tv, top);
            TRANSFER_AT(ip[4], 1);
        }
    }
    settle();
    settle_compare_flags<false>(f, tv, top);
    f->cpu.pc = ip[2];
    LEAVE(INT_NONE);
}

template <unsigned C1, unsigned C2>
GADGET(gadget_digit_madd_loop) {
    const unsigned rn = word_byte(ip, 0), rten = word_byte(ip, 1), rd = word_byte(ip, 2), rk = word_byte(ip, 3);
    const unsigned rp = word_byte(ip, 4), rc = word_byte(ip, 5);
    uint64_t* x = f->cpu.regs;
    const uint64_t ten = x[rten];
    const uint32_t zero = (uint32_t)ip[1], top = (uint32_t)(ip[1] >> 32);
    uint64_t num = x[rn], d = x[rd], k = x[rk], p = x[rp], c = x[rc];
    auto settle = [&] {
        x[rn] = num;
        x[rd] = d;
        x[rk] = k;
        x[rp] = p;
        x[rc] = c;
    };
    for (unsigned r = 0; r < kDigitRun; r++) {
        num = num * ten + d;
        const uint64_t left = k;
        k--;
        p++;
        if (compare_holds<true, C1>(left, 1)) {
            settle();
            settle_compare_flags<true>(f, left, 1);
            TRANSFER_AT(ip[3], 0);
        }
        void* q;
        if (__builtin_expect(!tlb_fast<false, 1>(t, p, &q), 0)) {
            settle();
            settle_compare_flags<true>(f, left, 1);
            f->cpu.pc = ip[2] + 16;
            LEAVE(INT_NONE);
        }
        c = *static_cast<const uint8_t*>(q);
        d = (uint32_t)((uint32_t)c - zero);
        if (!compare_holds<false, C2>(d, top)) {
            settle();
            settle_compare_flags<false>(f, d, top);
            TRANSFER_AT(ip[4], 1);
        }
    }
    settle();
    settle_compare_flags<false>(f, d, top);
    f->cpu.pc = ip[2];
    LEAVE(INT_NONE);
}

template <bool Madd, unsigned C1>
uint64_t digit_loop_member(unsigned c2) {
#define M(c) (Madd ? G(gadget_digit_madd_loop<C1, c>) : G(gadget_digit_loop<C1, c>))
    static const uint64_t table[14] = {M(0), M(1), M(2), M(3), 0, 0, 0, 0, M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
    return table[c2];
}

template <bool Madd>
uint64_t digit_loop_pick(unsigned c1, unsigned c2) {
    switch (c1) {
        case 0: return digit_loop_member<Madd, 0>(c2);
        case 1: return digit_loop_member<Madd, 1>(c2);
        case 2: return digit_loop_member<Madd, 2>(c2);
        case 3: return digit_loop_member<Madd, 3>(c2);
        case 8: return digit_loop_member<Madd, 8>(c2);
        case 9: return digit_loop_member<Madd, 9>(c2);
        case 10: return digit_loop_member<Madd, 10>(c2);
        case 11: return digit_loop_member<Madd, 11>(c2);
        case 12: return digit_loop_member<Madd, 12>(c2);
        default: return digit_loop_member<Madd, 13>(c2);
    }
}

}  // namespace

// clang's layout (see gadget_digit_madd_loop), `insn` the MADD at `at`.
static bool gen_digit_madd_loop(struct gen_state* s, uint64_t at, uint32_t insn) {
    uint32_t w[7];
    for (unsigned k = 0; k < 7; k++)
        if (!gen_peek_next_insn(at + 4 + 4 * k, s->tlb, &w[k])) return false;
    // MADD xN, xN, xTEN, xD.
    const unsigned rn = rd_of(insn), rten = rm_of(insn), rd = (insn >> 10) & 31;
    if (rn_of(insn) != rn) return false;
    // SUBS xK, xK, #1; ADD xP, xP, #1; B.C1 E.
    const unsigned rk = rd_of(w[0]), rp = rd_of(w[1]);
    if (w[0] != (0xf1000400u | rk << 5 | rk) || w[1] != (0x91000400u | rp << 5 | rp) ||
        (w[2] & 0xff000010) != 0x54000000 || !value_cond(w[2] & 15))
        return false;
    // LDRB wC, [xP]; SUB wD, wC, #imm; CMP wD, #imm; B.C2 H.
    const unsigned rc = rd_of(w[3]);
    if (w[3] != (0x39400000u | rp << 5 | rc) || (w[4] & 0xffc003ff) != (0x51000000u | rc << 5 | rd) ||
        (w[5] & 0xffc003ff) != (0x7100001fu | rd << 5) || (w[6] & 0xff000010) != 0x54000000 ||
        !value_cond(w[6] & 15) || branch19_target(at + 28, w[6]) != at)
        return false;
    const uint64_t exit = branch19_target(at + 12, w[2]);
    const unsigned regs[] = {rn, rten, rd, rk, rp, rc};
    if (exit == at || !regs_apart(regs, 6)) return false;
    gen(s, digit_loop_pick<true>(w[2] & 15, w[6] & 15));
    gen(s, rn | rten << 8 | rd << 16 | rk << 24 | (uint64_t)rp << 32 | (uint64_t)rc << 40);
    gen(s, ((w[4] >> 10) & 0xfff) | (uint64_t)((w[5] >> 10) & 0xfff) << 32);
    gen(s, at);
    gen_successor(s, 0, exit);
    gen_successor(s, 1, at + 32);
    s->ip = at + 32;
    return true;
}

bool gen_digit_loop(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip;
    // At the block's start, nothing pending on the flags, the loop in one
    // page: ADD xA, xD, xM, LSL #1 (gcc), or MADD (clang).
    if (at != s->block->start || s->flagless_writer || s->pending_at || g_trace_highbits || s->renamed ||
        (at >> 12) != ((at + 40) >> 12))
        return false;
    if ((insn & 0xffe08000) == 0x9b000000) return gen_digit_madd_loop(s, at, insn);
    if ((insn & 0xffe0fc00) != 0x8b000400) return false;
    uint32_t w[10];
    for (unsigned k = 0; k < 10; k++)
        if (!gen_peek_next_insn(at + 4 + 4 * k, s->tlb, &w[k])) return false;
    const unsigned ra = rd_of(insn), rd = rn_of(insn), rm = rm_of(insn);
    const unsigned ri = rd_of(w[0]), rn = rm_of(w[1]), rb = rn_of(w[3]), rc = rd_of(w[3]), rt = rd_of(w[6]);
    // ADD xI, xI, #1; CMP xI, xN; B.C1 E.
    if (w[0] != (0x91000400u | ri << 5 | ri) || w[1] != (0xeb00001fu | rn << 16 | ri << 5) ||
        (w[2] & 0xff000010) != 0x54000000 || !value_cond(w[2] & 15))
        return false;
    // LDRB wC, [xB, xI]; ADD xM, xA, xA, LSL #2.
    if ((w[3] & 0xffe0fc00) != 0x38606800 || rm_of(w[3]) != ri || w[4] != (0x8b000800u | ra << 16 | ra << 5 | rm))
        return false;
    // SUB wD, wC, #imm; AND wT, wD, #0xff; SXTW xD, wD; CMP wT, #imm; B.C2 H.
    if ((w[5] & 0xffc003ff) != (0x51000000u | rc << 5 | rd) || w[6] != (0x12001c00u | rd << 5 | rt) ||
        w[7] != (0x93407c00u | rd << 5 | rd) || (w[8] & 0xffc003ff) != (0x7100001fu | rt << 5) ||
        (w[9] & 0xff000010) != 0x54000000 || !value_cond(w[9] & 15) || branch19_target(at + 40, w[9]) != at)
        return false;
    const uint64_t exit = branch19_target(at + 12, w[2]);
    if (exit == at) return false;
    const unsigned regs[] = {ra, rd, rm, ri, rn, rb, rc, rt};
    if (!regs_apart(regs, 8)) return false;
    gen(s, digit_loop_pick<false>(w[2] & 15, w[9] & 15));
    gen(s, ra | rd << 8 | rm << 16 | ri << 24 | (uint64_t)rn << 32 | (uint64_t)rb << 40 | (uint64_t)rc << 48 |
               (uint64_t)rt << 56);
    gen(s, ((w[5] >> 10) & 0xfff) | (uint64_t)((w[8] >> 10) & 0xfff) << 32);
    gen(s, at);
    gen_successor(s, 0, exit);
    gen_successor(s, 1, at + 44);
    s->ip = at + 44;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_digits
#include "Emulator/jit/likely_successor_aliases.h"
