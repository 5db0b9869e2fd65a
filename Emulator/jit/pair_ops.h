// Internal to the JIT: the register-only integer instructions that pair
// with their neighbour in one gadget (see gadgets_pair.cpp), each a member
// run by `uop` on its operand word.
//
// Operand word: byte 0 Rd, byte 1 Rn, byte 2 Rm, byte 3 Ra or a shift
// amount, position or least significant bit, the high half an immediate,
// a mask or a condition's mask of flag values.  Register bytes index the
// register file directly (31 is SP there); the decoder pairs a
// zero-register operand only in members that do not read it.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/int_ops.h"

namespace pair_ops {


// The members, in table order.
// The 32- and 64-bit forms of a member are neighbours (32 first), up to
// the members with one form only.
enum Uop : unsigned {
    ADD32, ADD64, SUB32, SUB64, AND32, AND64, ORR32, ORR64, EOR32, EOR64, BIC32, BIC64,
    ADD_LSL32, ADD_LSL64,
    EOR_ROR32, EOR_ROR64, EOR_LSR32, EOR_LSR64, EOR_LSL32, EOR_LSL64,
    ORR_LSL32, ORR_LSL64, ORR_LSR32, ORR_LSR64,
    ADDI32, ADDI64, SUBI32, SUBI64,
    MOV32, MOV64, MOVK32, MOVK64,
    LSLI32, LSLI64, LSRI32, LSRI64, ASRI32, ASRI64, RORI32, RORI64,
    UBFX32, UBFX64, UBFIZ32, UBFIZ64,
    ANDI32, ANDI64, ORRI32, ORRI64, EORI32, EORI64,
    MUL32, MUL64,
    ADDS32, ADDS64, SUBS32, SUBS64,
    CSEL32, CSEL64, CSINC32, CSINC64, CSET32, CSET64,
    MOVI, SXTW, MADD64, UMULH,
    // ADD (extended register), 64-bit: Rm zero- or sign-extended, shifted.
    ADDX_U64, ADDX_S64,
    // Rotate-xor chains of one 32-bit source (the sigma functions of
    // SHA-2), each two or three instructions as one member (see sigma
    // below): the shift of each step, R (ROR) or L (LSR), in order; T:
    // the result goes to the chain's own register.
    SIG2_RR, SIG2_RL, SIG2_LR, SIG3_RRR, SIG3_LRR, SIG3_RLR, SIG3_RRL,
    SIG2T_RR, SIG2T_RL, SIG2T_LR, SIG3T_RRR, SIG3T_LRR, SIG3T_RLR, SIG3T_RRL,
    // Chains of three with the shifts of SHA-256's four functions (see
    // kSigmaConst): the amounts are constants of the gadget.
    SIGC_S0, SIGC_S1, SIGC_s0, SIGC_s1,
    // SHA-2's choice and majority functions as compilers lay them out,
    // each three or four 32-bit instructions as one member (see below).
    CH32, MAJ32,
    // Three or four adjacent register moves (the renaming of a hash
    // round's working variables) as one member; see move_group below.
    MOVG3_32, MOVG3_64, MOVG4_32, MOVG4_64,
    // The choice and majority members without their byte-4 register: the
    // run writes it again before anything reads it (see drop_dead_parts).
    CH32N, MAJ32N,
    // The small sigmas of kSigmaConst into their result alone (the same
    // reason: t is written again before anything reads it).
    SIGC_s0T, SIGC_s1T,
    // Two 32-bit ADDs whose second adds a register to the first's sum,
    // which nothing else reads (a hash round's sums, as clang lays them
    // out: t += s1; t += ch), as one member: Rd = Rn + Rm + byte 3's
    // register.
    ADD3_32,
    UOP_COUNT
};

// Byte k of the operand word: read as a load of its own, or (Whole) taken
// from one load of the whole word by a shift and a zero-extension.  In
// straight-line register code, loads of registers are most of the work,
// and byte loads queue with them where the shifts run beside them: the
// sigma members (three to six bytes) and the members of one source
// register (Rd, Rn and at most an amount: moves, immediates, shifts and
// bitfields) take their bytes from the word.  Members of two or three
// source registers keep the byte loads: given the word, the compiler
// copies it once per byte it picks, and with those copies the hash and
// parse rows gained 3-6 % but the interpreter and shell-loop rows lost
// 4-6 %.
//
// Byte 1 is picked out of %ah into %ecx in an asm statement, one host
// instruction where a shift and a zero-extension take two: left to
// itself the compiler picks high bytes out of any register that has one,
// and a second such pick in the gadget then needs %bh, a callee-saved
// register pushed and popped on every run.  The pick is 64 bits wide, so
// the register index needs no further zero-extension.
template <bool Whole = false>
inline uint64_t rbyte(const uint64_t* w, unsigned k) {
    if constexpr (!Whole) {
        return word_byte(w, k);
    } else {
        uint64_t v = w[0];
        if (k == 1) {
            uint64_t r;
            __asm__("movzbl %h1, %k0" : "=c"(r) : "a"(v));
            return r;
        }
        v >>= 8 * k;
        return (unsigned)v & 0xff;
    }
}
template <bool Whole = false>
inline uint64_t file_reg(struct jit_frame* f, const uint64_t* w, unsigned k) { return xsp_base(f)[rbyte<Whole>(w, k)]; }
// The low half of a register, with a 32-bit load: a member working on low
// halves then needs no move to clear the upper half of what it stores.
template <bool Whole = false>
inline uint32_t file_reg32(struct jit_frame* f, const uint64_t* w, unsigned k) {
    uint32_t v;
    memcpy(&v, &xsp_base(f)[rbyte<Whole>(w, k)], 4);
    return v;
}
template <bool Whole = false>
inline uint64_t put(struct jit_frame* f, const uint64_t* w, uint64_t r) {
    xsp_base(f)[rbyte<Whole>(w, 0)] = r;
    return r;
}
template <bool Whole = false>
inline unsigned amount(const uint64_t* w) { return rbyte<Whole>(w, 3); }
inline uint64_t hi32(const uint64_t* w) { return word_hi32(w); }
inline bool holds(struct jit_frame* f, const uint64_t* w) {
    return __builtin_unpredictable((word_hi32(w) >> (f->cpu.nzcv >> 28)) & 1);
}
template <bool Sf>
inline uint64_t width(uint64_t v) {
    return Sf ? v : (uint32_t)v;
}

// A sigma member's shifts: bit i set for an LSR at step i, bit 3 for a
// chain of three, bit 4 for a result into t.
constexpr unsigned kSigmaSteps[] = {0, 2, 1, 8, 9, 10, 12, 16, 18, 17, 24, 25, 26, 28};
constexpr bool is_sigma(unsigned u) { return (u >= SIG2_RR && u <= SIGC_s1) || u == SIGC_s0T || u == SIGC_s1T; }
// The choice and majority members; all but the N ones also write byte
// 4's register.
constexpr bool is_ch_maj(unsigned u) { return u == CH32 || u == MAJ32 || u == CH32N || u == MAJ32N; }
constexpr bool writes_byte4(unsigned u) { return u == CH32 || u == MAJ32; }
constexpr bool is_move_group(unsigned u) { return u >= MOVG3_32 && u <= MOVG4_64; }
constexpr unsigned move_group_len(unsigned u) { return u <= MOVG3_64 ? 3 : 4; }
// The constant chains: steps as in kSigmaSteps and the three amounts.
// Each step's shift XORs into the result, so the order of the three (and
// of the first two, which make t) does not matter: the decoder matches
// them as sets.  Compiled with the amounts known, each shift is one host
// instruction (a rotate by a register amount costs more on some hosts)
// and no amount is read from the word.
struct sigma_const {
    unsigned steps, a, b, c;
};
constexpr sigma_const kSigmaConst[] = {
    {24, 2, 13, 22},  // Σ0: three rotates into t
    {24, 6, 11, 25},  // Σ1
    {12, 7, 18, 3},   // σ0: t = two rotates, Rd = t ^ x >> 3
    {12, 17, 19, 10}, // σ1
};
template <bool Lsr>
inline uint32_t sigma_shift(uint32_t x, unsigned n) {
    return Lsr ? x >> n : (uint32_t)ror32(x, n);
}

// The members of one source register, which take their bytes from one
// load of the word (see rbyte).
constexpr bool whole_word(unsigned u) {
    return (u >= ADDI32 && u <= MOV64) || (u >= LSLI32 && u <= EORI64) || u == SXTW;
}

// Members that read Rm (the choice and majority members, and the
// three-source ADD, a register in byte 3 too).
constexpr bool reads_rm(unsigned u) {
    return u <= ADD_LSL64 || (u >= EOR_ROR32 && u <= ORR_LSR64) || u == MUL32 || u == MUL64 ||
           (u >= ADDS32 && u <= CSINC64) || u == MADD64 || u == UMULH || u == ADDX_U64 || u == ADDX_S64 || is_ch_maj(u) ||
           u == ADD3_32;
}

// Members that do not read Rn (they have no forwarded member).
constexpr bool reads_rn(unsigned u) { return u != MOVK32 && u != MOVK64 && u != CSET32 && u != CSET64 && u != MOVI; }

// Put: the result goes to Rd; without it only the value comes back (a pair
// whose second member overwrites Rd with what it makes of this value).
template <bool Put, bool Whole = false>
inline uint64_t result(struct jit_frame* f, const uint64_t* w, uint64_t r) {
    return Put ? put<Whole>(f, w, r) : r;
}

// Runs member U with operand word *w; returns the value written to Rd.
// Fwd: Rn is `fwd` (the first instruction of the pair wrote it) instead
// of the register file's copy, which would be a store-to-load round trip.
// FwdM: Rm is `fwd_m` (the gadget before left it in the value register).
template <unsigned U, bool Fwd = false, bool Put = true, bool FwdM = false>
inline uint64_t uop(struct jit_frame* f, const uint64_t* w, [[maybe_unused]] uint64_t fwd = 0,
                    [[maybe_unused]] uint64_t fwd_m = 0) {
    constexpr bool kWhole = whole_word(U);
    auto reg = [f, fwd, fwd_m](const uint64_t* w, unsigned k) {
        return Fwd && k == 1 ? fwd : FwdM && k == 2 ? fwd_m : file_reg<kWhole>(f, w, k);
    };
    constexpr bool sf = U >= MOVI || U % 2 == 1;
    // The choice and majority members pick Rd and Rn out of one load of
    // the word (%al and %ah, one host instruction each) and load their
    // other bytes alone, where a pick would take a shift and a mask; with
    // Rn forwarded, Rd is a byte load too.
    [[maybe_unused]] constexpr bool kLow = !Fwd;
    if constexpr (U <= BIC64) {
        constexpr unsigned op = (U - ADD32) / 2;
        uint64_t a = reg(w, 1), b = reg(w, 2), r;
        if constexpr (op == 0) r = a + b;
        else if constexpr (op == 1) r = a - b;
        else if constexpr (op == 2) r = a & b;
        else if constexpr (op == 3) r = a | b;
        else if constexpr (op == 4) r = a ^ b;
        else r = a & ~b;
        return result<Put, kWhole>(f, w, width<sf>(r));
    } else if constexpr (U <= ADD_LSL64) {
        return result<Put, kWhole>(f, w, width<sf>(reg(w, 1) + (reg(w, 2) << amount<kWhole>(w))));
    } else if constexpr (U <= ORR_LSR64) {
        constexpr unsigned k = (U - EOR_ROR32) / 2;  // EOR ror, lsr, lsl; ORR lsl, lsr
        uint64_t m = width<sf>(reg(w, 2)), b;
        unsigned n = amount<kWhole>(w);
        if constexpr (k == 0) b = sf ? ror64(m, n) : ror32((uint32_t)m, n);
        else if constexpr (k == 1 || k == 4) b = m >> n;
        else b = m << n;
        uint64_t a = reg(w, 1);
        return result<Put, kWhole>(f, w, width<sf>(k <= 2 ? a ^ b : a | b));
    } else if constexpr (U <= SUBI64) {
        uint64_t a = reg(w, 1), imm = hi32(w);
        return result<Put, kWhole>(f, w, width<sf>(U <= ADDI64 ? a + imm : a - imm));
    } else if constexpr (U <= MOV64) {
        return result<Put, kWhole>(f, w, width<sf>(reg(w, 1)));
    } else if constexpr (U <= MOVK64) {
        // MOVK: the new halfword in the high half, its position in byte 3.
        unsigned sh = amount<kWhole>(w);
        uint64_t v = reg(w, 0);
        return result<Put, kWhole>(f, w, width<sf>((v & ~(0xffffull << sh)) | (hi32(w) << sh)));
    } else if constexpr (U <= RORI64) {
        constexpr unsigned k = (U - LSLI32) / 2;
        uint64_t v = width<sf>(reg(w, 1));
        unsigned n = amount<kWhole>(w);
        uint64_t r;
        if constexpr (k == 0) r = v << n;
        else if constexpr (k == 1) r = v >> n;
        else if constexpr (k == 2) r = sf ? (uint64_t)((int64_t)v >> n) : (uint64_t)(uint32_t)((int32_t)(uint32_t)v >> n);
        else r = sf ? ror64(v, n) : ror32((uint32_t)v, n);
        return result<Put, kWhole>(f, w, width<sf>(r));
    } else if constexpr (U <= UBFX64) {
        // The field's mask (at most 32 bits) in the high half, its lsb in byte 3.
        return result<Put, kWhole>(f, w, (reg(w, 1) >> amount<kWhole>(w)) & hi32(w));
    } else if constexpr (U <= UBFIZ64) {
        // The same, the field put at its lsb (it stays within the width).
        return result<Put, kWhole>(f, w, (reg(w, 1) & hi32(w)) << amount<kWhole>(w));
    } else if constexpr (U <= EORI64) {
        constexpr unsigned k = (U - ANDI32) / 2;
        uint64_t a = reg(w, 1), imm = hi32(w);
        return result<Put, kWhole>(f, w, width<sf>(k == 0 ? a & imm : k == 1 ? a | imm : a ^ imm));
    } else if constexpr (U <= MUL64) {
        return result<Put, kWhole>(f, w, width<sf>(reg(w, 1) * reg(w, 2)));
    } else if constexpr (U <= SUBS64) {
        uint32_t nzcv;
        uint64_t a = reg(w, 1), b = reg(w, 2);
        uint64_t r = U <= ADDS64 ? add_flags<sf>(a, b, &nzcv) : sub_flags<sf>(a, b, &nzcv);
        f->cpu.nzcv = nzcv;
        return result<Put, kWhole>(f, w, r);
    } else if constexpr (U <= CSINC64) {
        uint64_t x = reg(w, 1), y = reg(w, 2);
        if constexpr (U >= CSINC32) y += 1;
        return result<Put, kWhole>(f, w, width<sf>(holds(f, w) ? x : y));
    } else if constexpr (U <= CSET64) {
        return result<Put, kWhole>(f, w, holds(f, w) ? 0 : 1);
    } else if constexpr (U == MOVI) {
        return result<Put, kWhole>(f, w, hi32(w));
    } else if constexpr (U == SXTW) {
        return result<Put, kWhole>(f, w, (uint64_t)(int64_t)(int32_t)reg(w, 1));
    } else if constexpr (U == MADD64) {
        return result<Put, kWhole>(f, w, reg(w, 3) + reg(w, 1) * reg(w, 2));
    } else if constexpr (U == UMULH) {
        return result<Put, kWhole>(f, w, (uint64_t)(((unsigned __int128)reg(w, 1) * reg(w, 2)) >> 64));
    } else if constexpr (U == ADDX_U64) {
        // The extension's mask in the high half, the shift in byte 3.
        return result<Put, kWhole>(f, w, reg(w, 1) + ((reg(w, 2) & hi32(w)) << amount<kWhole>(w)));
    } else if constexpr (U == ADDX_S64) {
        // Byte 4: 64 less the width extended from; the shift in byte 3.
        unsigned k = word_byte(w, 4);
        return result<Put, kWhole>(f, w, reg(w, 1) + ((uint64_t)((int64_t)(reg(w, 2) << k) >> k) << amount<kWhole>(w)));
    } else if constexpr (U == CH32 || U == CH32N) {
        // The choice of e (Rn) between f (Rm) and g (byte 3):
        //     AND t, e, f
        //     BIC d, g, e
        //     EOR d, d, t        (either operand order)
        // t is byte 4.  The decoder folds only chains whose t and d differ
        // from e, f and g and from each other, so t is stored before d.
        uint32_t e = Fwd ? (uint32_t)fwd : file_reg32<kLow>(f, w, 1), t = e & file_reg32(f, w, 2);
        if constexpr (U == CH32) xsp_base(f)[word_byte(w, 4)] = t;
        return result<Put, kLow>(f, w, (uint32_t)(file_reg32(f, w, 3) & ~e) ^ t);
    } else if constexpr (U == MAJ32 || U == MAJ32N) {
        // The majority of x (Rn), y (Rm) and z (byte 3):
        //     EOR d, x, y
        //     AND u, x, y
        //     AND d, d, z
        //     EOR d, d, u        (operands of the last two in either order)
        // u is byte 4; stored before d, the two differing from x, y and z
        // and from each other.
        uint32_t x = Fwd ? (uint32_t)fwd : file_reg32<kLow>(f, w, 1), y = file_reg32(f, w, 2), u = x & y;
        if constexpr (U == MAJ32) xsp_base(f)[word_byte(w, 4)] = u;
        return result<Put, kLow>(f, w, ((x ^ y) & file_reg32(f, w, 3)) ^ u);
    } else if constexpr (U == ADD3_32) {
        return result<Put, kWhole>(f, w, (uint32_t)(reg(w, 1) + reg(w, 2) + file_reg(f, w, 3)));
    } else if constexpr (is_move_group(U)) {
        // Moves k = 0.. of the group: byte 2k the destination, byte 2k+1
        // the source.  The decoder groups only moves whose destinations
        // differ and whose sources are no earlier move's destination, so
        // no move reads what another stores and each may go load, store in
        // turn (a value held over the stores would need callee-saved host
        // registers).  The word sits in %rax and goes down two bytes per
        // move: the destination is then %al and the source %ah, each
        // picked with one zero-extending move (the source into %ecx, as a
        // high-byte register cannot go to a register that needs a REX
        // prefix), where shifting each byte down on its own takes two host
        // instructions.  Byte 0's value is the member's result (what a pair
        // hands on).
        constexpr unsigned L = move_group_len(U);
        constexpr bool wide = (U - MOVG3_32) % 2 == 1;
        auto load = [f](uint64_t r) -> uint64_t {
            if constexpr (wide) {
                return xsp_base(f)[r];
            } else {
                uint32_t x;
                memcpy(&x, &xsp_base(f)[r], 4);
                return x;
            }
        };
        uint64_t v = w[0], first = 0;
        for (unsigned k = 0; k < L; k++) {
            uint64_t d, src;  // 64-bit, so that no further zero-extension follows
            if (k > 0) __asm__("shr $16, %0" : "+a"(v));
            __asm__("movzbl %h2, %k1\n\tmovzbl %b2, %k0" : "=r"(d), "=c"(src) : "a"(v));
            if (k == 0) {
                first = Fwd ? width<wide>(fwd) : load(src);
                if constexpr (Put) xsp_base(f)[d] = first;
            } else {
                xsp_base(f)[d] = load(src);
            }
        }
        return first;
    } else if constexpr (U >= SIGC_S0) {
        constexpr bool into_result = U == SIGC_s0T || U == SIGC_s1T;
        constexpr sigma_const K = kSigmaConst[U == SIGC_s0T ? SIGC_s0 - SIGC_S0 : U == SIGC_s1T ? SIGC_s1 - SIGC_S0 : U - SIGC_S0];
        uint32_t x = Fwd ? (uint32_t)fwd : file_reg32<true>(f, w, 1);
        uint32_t t = (uint32_t)ror32(x, K.a) ^ (uint32_t)ror32(x, K.b);
        if constexpr ((K.steps & 16) == 0 && !into_result) xsp_base(f)[rbyte<true>(w, 2)] = t;
        return result<Put, true>(f, w, t ^ ((K.steps & 4) ? x >> K.c : (uint32_t)ror32(x, K.c)));
    } else {
        // A sigma chain on source x (Rn):
        //     ROR|LSR t, x, #a
        //     EOR     t', t, x, ROR|LSR #b      (two: t' is Rd)
        //     EOR     d, t, x, ROR|LSR #c       (three: t' is t)
        // Byte 2 is t, byte 3 a, bytes 4 and 5 b and c; t is stored before
        // Rd, which may be x, or t (the T members store it once).
        static_assert(is_sigma(U));
        constexpr unsigned k = kSigmaSteps[U - SIG2_RR];
        constexpr bool into_t = (k & 16) != 0;
        // The amounts come down one copy of the word in %rcx, a byte at a
        // time: a 32-bit shift reads only the low five bits of its count,
        // so each needs no mask and no copy of its own (picked apart, the
        // compiler spends two or three host instructions on each).
        uint32_t x = Fwd ? (uint32_t)fwd : file_reg32<true>(f, w, 1);
        // (Each step down waits for the shift before it, so the compiler
        // keeps no second copy.)  The word comes round by 24 bits rather
        // than down: one rotate into a second register (the bytes it
        // brings round to the top are never shifted down to the count).
        uint64_t amounts = w[0] >> 24 | w[0] << 40;
#if defined(__x86_64__)
        __asm__("" : "+c"(amounts));
#endif
        uint32_t t = sigma_shift<(k & 1) != 0>(x, (unsigned)amounts & 31);
#if defined(__x86_64__)
        __asm__("shrq $8, %0" : "+c"(amounts) : "r"(t));
#else
        amounts >>= 8;
#endif
        uint32_t r = t ^ sigma_shift<(k & 2) != 0>(x, (unsigned)amounts & 31);
        if constexpr ((k & 8) != 0) {
            if constexpr (!into_t) xsp_base(f)[rbyte<true>(w, 2)] = r;
#if defined(__x86_64__)
            __asm__("shrq $8, %0" : "+c"(amounts) : "r"(r));
#else
            amounts >>= 8;
#endif
            r ^= sigma_shift<(k & 4) != 0>(x, (unsigned)amounts & 31);
        } else if constexpr (!into_t) {
            xsp_base(f)[rbyte<true>(w, 2)] = t;
        }
        return result<Put, true>(f, w, r);
    }
}

// FwdA: the first instruction's Rn is the incoming value register (the
// gadget before left that register's value there); FwdB: the second's Rn
// is the first's Rd.  Each a store-to-load round trip through the register
// file saved.
template <unsigned A, unsigned B, bool FwdA, bool FwdB>
GADGET(gadget_pair) {
    uint64_t r = uop<A, FwdA>(f, ip, value);
    value = uop<B, FwdB>(f, ip + 1, r);
    NEXT(2);
}

// A pair whose second member reads the first's result as its Rn (and by
// no other operand) and writes the same register: the first's result is
// handed on in a host register and never stored, as the second overwrites
// it (`add x8, x8, x9` then `lsl x8, x8, #2`, a hash's `eor` then `mul`).
template <unsigned A, unsigned B, bool FwdA>
GADGET(gadget_pair_over) {
    uint64_t r = uop<A, FwdA, false>(f, ip, value);
    value = uop<B, true>(f, ip + 1, r);
    NEXT(2);
}

// A pair whose second member, an ADD, adds the first's result (its Rn) to
// the incoming value register (its Rm), which the first does not write:
// both its operands come from host registers, where the incoming one
// would be loaded back from the register file that the gadget before just
// stored it to (a hash round's T1 = (Σ1(e) + ch(e, f, g)) + (k + w), the
// one sum left by the gadget before, the other made by the first member).
template <unsigned A, unsigned B>
GADGET(gadget_pair_add_in) {
    uint64_t r = uop<A>(f, ip);
    value = uop<B, true, true, true>(f, ip + 1, r, value);
    NEXT(2);
}
// The gadget for first member a and b (ADD32 or ADD64); nullptr for other
// members.
Gadget pair_add_in_member(unsigned a, unsigned b);

// A choice or majority member and a big sigma of SHA-256 on the same
// source, in either order (a round computes Σ1(e) beside ch(e, f, g) and
// Σ0(a) beside maj(a, b, c)): the source is loaded once for the two, or
// taken from the incoming value register (FwdA).  Neither member writes
// any register the other reads as its source, so both see it as it was.
template <unsigned A, unsigned B, bool FwdA>
GADGET(gadget_pair_src) {
    uint64_t x = FwdA ? value : file_reg32<true>(f, ip, 1);
    uop<A, true>(f, ip, x);
    value = uop<B, true>(f, ip + 1, x);
    NEXT(2);
}
// The pair of a and b (one of CH32, CH32N, MAJ32, MAJ32N, the other
// SIGC_S0 or SIGC_S1) whose Rn bytes name one register; nullptr for
// other members.
Gadget pair_src_member(unsigned a, unsigned b, bool fwd_a);

// Such a pair and the 32-bit ADD of its two results, as SHA-256 makes
// T1 from Σ1(e) + ch(e, f, g) and T2 from Σ0(a) + maj(a, b, c): the sum
// is taken from the two host registers, and a result the run writes again
// before anything reads it (the ADD's own register, or one the round
// reuses) is not stored.  Keep: bit 0 stores the function's result, bit 1
// the sigma's.  Words: [function][sigma][ADD]; the function's Rn byte is
// the source.  The function goes first whatever the order of the
// instructions: neither writes what the other reads, and the decoder
// takes only results that differ from each other and from the choice's or
// majority's byte-4 register.
//
// Then: a fourth word, a 32-bit ADD taking the sum as its Rn (the round's
// new a, T1 + T2), with the sum stored (1) or not (2: the ADD or the run
// writes its register again before anything else reads it).
//
// The source's register byte is loaded alone: nothing else here picks a
// byte of the function's word from a register (the function's members
// load theirs alone when the source is handed in), so a load of the whole
// word would cost a pick on top.
template <unsigned Fn, unsigned Sig, bool FwdA, unsigned Keep, unsigned Then>
GADGET(gadget_pair_src_sum) {
    uint64_t x = FwdA ? value : file_reg32(f, ip, 1);
    uint32_t a = (uint32_t)uop<Fn, true, (Keep & 1) != 0>(f, ip, x);
    uint32_t b = (uint32_t)uop<Sig, true, (Keep & 2) != 0>(f, ip + 1, x);
    uint64_t sum = (uint32_t)(a + b);
    if constexpr (Then == 0) {
        value = put(f, ip + 2, sum);
        NEXT(3);
    } else {
        if constexpr (Then == 1) put(f, ip + 2, sum);
        value = uop<ADD32, true>(f, ip + 3, sum);
        NEXT(4);
    }
}
// The gadget for function fn (CH32, CH32N, MAJ32, MAJ32N) and sigma sig
// (SIGC_S0, SIGC_S1); nullptr for other members.
Gadget pair_src_sum_member(unsigned fn, unsigned sig, bool fwd_a, unsigned keep, unsigned then);

// The second members such pairs have: those reading and writing no
// register but Rn, Rm and Rd.
constexpr bool overwrites_first(unsigned u) {
    return u <= SUBI64 || (u >= LSLI32 && u <= MUL64) || u == SXTW;
}
Gadget pair_over_member(unsigned a, unsigned b, bool fwd_a);

template <bool FwdA, bool FwdB, unsigned I>
constexpr Gadget pair_member() {
    constexpr unsigned a = I / UOP_COUNT, b = I % UOP_COUNT;
    if constexpr ((FwdA && !reads_rn(a)) || (FwdB && !reads_rn(b)))
        return nullptr;
    else
        return &gadget_pair<a, b, FwdA, FwdB>;
}

// The pair of members a and b (fwd: b's Rn is a's result), nullptr where
// there is none.  The pairs are compiled in four units side by side
// (gadgets_pair_0.cpp to _3.cpp): one for each half of the first members,
// with the second's Rn forwarded or not.
constexpr unsigned kPairsLateFirst = UOP_COUNT / 2;
Gadget pairs_early(unsigned a, unsigned b);
Gadget pairs_late(unsigned a, unsigned b);
Gadget pairs_early_fwd(unsigned a, unsigned b);
Gadget pairs_late_fwd(unsigned a, unsigned b);
inline Gadget pair_of(unsigned a, unsigned b, bool fwd) {
    if (a < kPairsLateFirst) return fwd ? pairs_early_fwd(a, b) : pairs_early(a, b);
    return fwd ? pairs_late_fwd(a, b) : pairs_late(a, b);
}
// A unit's table: [the first member from First on][the second].
template <bool FwdB, unsigned First, unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> pairs_part(std::integer_sequence<unsigned, I...>) {
    return {{pair_member<false, FwdB, First * UOP_COUNT + I>()...}};
}

// The first members (the data-processing ones up to the rotates) also
// have pairs taking Rn from the incoming value register.
constexpr bool takes_incoming(unsigned u) { return u <= RORI64 && reads_rn(u); }
Gadget pair_in_member(unsigned a, unsigned b, bool fwd_b);

// Triples: three members in one gadget, one transfer for three
// instructions, for the members below (the ones straight-line code runs
// most: constants, address and counter arithmetic, register moves, and
// the 32-bit logic, shifts, rotates and sums of hash rounds).  FwdA, FwdB and FwdC: the
// member's Rn is the value register the gadget before left, the first's
// result, the second's result.
constexpr unsigned kTripleUops[] = {MOVI, ADDI64, MOV64, ADD64, MOV32, SUBI64,
                                    SUB64, ADDI32, ADD32, EOR32, AND32, EOR_ROR32,
                                    RORI32, BIC32, LSRI32, ADDX_U64, SXTW, ADD3_32};
constexpr unsigned kTriple = sizeof(kTripleUops) / sizeof(kTripleUops[0]);
constexpr int triple_slot(unsigned u) {
    for (unsigned i = 0; i < kTriple; i++)
        if (kTripleUops[i] == u) return (int)i;
    return -1;
}

template <unsigned A, unsigned B, unsigned C, bool FwdA, bool FwdB, bool FwdC>
GADGET(gadget_triple) {
    uint64_t r = uop<A, FwdA>(f, ip, value);
    r = uop<B, FwdB>(f, ip + 1, r);
    value = uop<C, FwdC>(f, ip + 2, r);
    NEXT(3);
}

template <bool FwdA, bool FwdB, bool FwdC, unsigned I>
constexpr Gadget triple_member() {
    constexpr unsigned a = kTripleUops[I / (kTriple * kTriple)], b = kTripleUops[I / kTriple % kTriple],
                       c = kTripleUops[I % kTriple];
    if constexpr ((FwdA && !reads_rn(a)) || (FwdB && !reads_rn(b)) || (FwdC && !reads_rn(c)))
        return nullptr;
    else
        return &gadget_triple<a, b, c, FwdA, FwdB, FwdC>;
}

// The triple of members a, b, c (all in kTripleUops) with the given
// forwarding; compiled in eight units, one for each FwdA, FwdB and FwdC.
Gadget triple_member(unsigned a, unsigned b, unsigned c, bool fwd_a, bool fwd_b, bool fwd_c);
// Member u alone in a gadget (a run's last member that no pair or triple took).
Gadget single_member(unsigned u);

// A member's decoded instruction.
struct decoded {
    unsigned uop;
    uint64_t word;
    unsigned rd;  // the register written (31: SP, which the value register never stands for)
    bool sets_flags;
};

// The pairable encodings; false for everything else.  `pc` is the
// instruction's own address (ADR and ADRP become constants).
bool classify(uint32_t insn, uint64_t pc, decoded* d);
// The registers a member reads (bit n: register n of the file, 31 being
// SP) and bit 32 for the flags.
uint64_t registers_read(const decoded& d);

// Members whose Rn and Rm may trade places (the decoder swaps them so that
// a register handed on in a host register is the one read as Rn).
constexpr bool commutes(unsigned u) {
    return (u <= EOR64 && u != SUB32 && u != SUB64) || u == MUL32 || u == MUL64 || u == ADDS32 || u == ADDS64 || u == MADD64 || u == UMULH ||
           u == MAJ32 || u == MAJ32N || u == ADD3_32;
}

// A renamed loop copy's closing CMP (or SUBS, its difference into *rd)
// and B.cond on its operands: whether the next copy follows.  Quiet:
// nothing the copies run reads the flags and nothing can leave them
// half-way, so going on only tells whether the branch is taken, and the
// flags are made only when the copies are left (on the host they take
// some eight instructions, a tenth of a hash round's copy).  Leaving,
// the flags are the guest's: none that a copy's closing compare left
// deferred on an earlier round may be settled over them.  (Going on, the
// next copy sees them only where a CSEL or CINC of its own reads them, or
// a load may leave it half-way: there the compare is not quiet.  The next
// closing compare writes or defers its own.)
template <bool Subs, unsigned Cond, bool Sf, bool Quiet>
inline bool copy_goes_on(struct jit_frame* f, uint64_t a, uint64_t b, [[maybe_unused]] uint64_t* rd) {
    if constexpr (Quiet) {
        if constexpr (Subs) *rd = Sf ? a - b : (uint32_t)(a - b);
        if (__builtin_expect(compare_holds<Sf, Cond>(a, b), 1)) return true;
    }
    uint32_t nzcv;
    const uint64_t d = sub_flags<Sf>(a, b, &nzcv);
    if constexpr (Subs) *rd = d;
    f->cpu.nzcv = nzcv;
    if constexpr (!Quiet)
        if (__builtin_expect(cond_holds(nzcv, Cond), 1)) return true;
    f->deferred_bits = 0;
    return false;
}

}  // namespace pair_ops
