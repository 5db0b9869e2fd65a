// Paired gadgets: two adjacent register-only integer instructions run by
// one gadget (three, for the members triples have).
//
// Besides its work, each gadget costs its transfer to the next one (the
// load of the next word and an indirect jump, which the host predicts per
// gadget, not per site of it) and a store-to-load round trip through the
// register file for each register it reads that the gadget before wrote.
// For register-only instructions the work is about a host cycle, so
// straight-line integer code (hash rounds, bignum carries, address
// arithmetic) spends its time on those.  A pair makes one transfer for two
// instructions and hands results on in host registers.  Only instructions
// that cannot fault and read or write nothing but general registers and
// the flags are paired, so a pair is never left half-way: interrupts,
// signals and faults find the guest state at an instruction boundary as
// before.
//
// Words of a pair: [pair gadget][first operand word][second operand word]
// (the members and their operand words: pair_ops.h); a triple has a third
// operand word.
#include <array>
#include <utility>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/round_run.h"

namespace pair_ops {

namespace {
constexpr unsigned kSrcFns[] = {CH32, CH32N, MAJ32, MAJ32N};
constexpr unsigned kSrcSigmas[] = {SIGC_S0, SIGC_S1};
// [choice/majority][sigma][sigma first][from the value register]
template <unsigned I>
constexpr Gadget src_member() {
    static_assert(sizeof kSrcSigmas / sizeof kSrcSigmas[0] == 2);
    constexpr unsigned fn = kSrcFns[I / 8], sig = kSrcSigmas[I / 4 % 2];
    constexpr bool sigma_first = I / 2 % 2, in = I % 2;
    if constexpr (sigma_first)
        return &gadget_pair_src<sig, fn, in>;
    else
        return &gadget_pair_src<fn, sig, in>;
}
template <unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> src_table(std::integer_sequence<unsigned, I...>) {
    return {{src_member<I>()...}};
}
constexpr unsigned kSrcCount = sizeof kSrcFns / sizeof kSrcFns[0] * 8;
const std::array<Gadget, kSrcCount> kPairsSrc = src_table(std::make_integer_sequence<unsigned, kSrcCount>{});
// [choice/majority][sigma][from the value register][keep][then]
template <unsigned I>
constexpr Gadget src_sum_member() {
    return &gadget_pair_src_sum<kSrcFns[I / 48], kSrcSigmas[I / 24 % 2], (I / 12 % 2) != 0, I / 3 % 4, I % 3>;
}
template <unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> src_sum_table(std::integer_sequence<unsigned, I...>) {
    return {{src_sum_member<I>()...}};
}
constexpr unsigned kSrcSumCount = sizeof kSrcFns / sizeof kSrcFns[0] * 48;
const std::array<Gadget, kSrcSumCount> kPairsSrcSum =
    src_sum_table(std::make_integer_sequence<unsigned, kSrcSumCount>{});
}  // namespace

namespace {
template <unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> add_in_table(std::integer_sequence<unsigned, I...>) {
    return {{&gadget_pair_add_in<I / 2, I % 2 == 0 ? ADD32 : ADD64>...}};
}
// [first member][ADD32, ADD64]
const std::array<Gadget, 2 * UOP_COUNT> kPairsAddIn = add_in_table(std::make_integer_sequence<unsigned, 2 * UOP_COUNT>{});
}  // namespace

Gadget pair_add_in_member(unsigned a, unsigned b) {
    if (a >= UOP_COUNT || (b != ADD32 && b != ADD64)) return nullptr;
    return kPairsAddIn[a * 2 + (b == ADD64)];
}

Gadget pair_src_sum_member(unsigned fn, unsigned sig, bool fwd_a, unsigned keep, unsigned then) {
    if (sig < SIGC_S0 || sig > SIGC_S1 || keep > 3 || then > 2) return nullptr;
    for (unsigned i = 0; i < 4; i++)
        if (kSrcFns[i] == fn) return kPairsSrcSum[i * 48 + (sig - SIGC_S0) * 24 + fwd_a * 12 + keep * 3 + then];
    return nullptr;
}

Gadget pair_src_member(unsigned a, unsigned b, bool fwd_a) {
    bool sigma_first = b < SIGC_S0 || b > SIGC_S1;
    unsigned fn = sigma_first ? b : a, sig = sigma_first ? a : b;
    if (sig < SIGC_S0 || sig > SIGC_S1) return nullptr;
    for (unsigned i = 0; i < 4; i++)
        if (kSrcFns[i] == fn) return kPairsSrc[i * 8 + (sig - SIGC_S0) * 4 + sigma_first * 2 + fwd_a];
    return nullptr;
}

static uint64_t rw(unsigned rd, unsigned rn, unsigned rm = 0, unsigned ra = 0) {
    return rd | rn << 8 | rm << 16 | (uint64_t)ra << 24;
}

// (The matchers' gate in gen.cpp lists the classes below, CLASSIFIED: a
// class added here goes there too, or the pairs never see it.)
bool classify(uint32_t insn, uint64_t pc, decoded* d) {
    unsigned sf = insn >> 31, rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
    d->rd = rd;
    d->sets_flags = false;
    // ADR and ADRP: the address is known here; one that fits in 32 bits is
    // a constant move.
    if ((insn & 0x1f000000) == 0x10000000) {
        int64_t imm = (int64_t)((uint64_t)(((insn >> 5) & 0x7ffff) << 2 | ((insn >> 29) & 3)) << 43) >> 43;
        uint64_t v = sf ? (pc & ~0xfffull) + ((uint64_t)imm << 12) : pc + (uint64_t)imm;
        if (rd == 31 || (v >> 32)) return false;
        d->uop = MOVI;
        d->word = rd | v << 32;
        return true;
    }
    // Logical (shifted register), not ANDS.
    if ((insn & 0x1f000000) == 0x0a000000) {
        unsigned opc = (insn >> 29) & 3, type = (insn >> 22) & 3, imm6 = (insn >> 10) & 63;
        bool n = insn & (1u << 21);
        if (opc == 3 || rd == 31 || rm == 31 || (!sf && imm6 >= 32)) return false;
        if (rn == 31) {  // MOV
            if (opc != 1 || n || imm6 != 0) return false;
            d->uop = MOV32 + sf;
            d->word = rw(rd, rm);
            return true;
        }
        d->word = rw(rd, rn, rm, imm6);
        if (imm6 == 0 && !(n && opc != 0)) {
            d->uop = (n ? BIC32 : opc == 0 ? AND32 : opc == 1 ? ORR32 : EOR32) + sf;
            return true;
        }
        if (n) return false;
        if (opc == 2 && type == 3) d->uop = EOR_ROR32 + sf;
        else if (opc == 2 && type == 1) d->uop = EOR_LSR32 + sf;
        else if (opc == 2 && type == 0) d->uop = EOR_LSL32 + sf;
        else if (opc == 1 && type == 0) d->uop = ORR_LSL32 + sf;
        else if (opc == 1 && type == 1) d->uop = ORR_LSR32 + sf;
        else return false;
        return true;
    }
    // Add/subtract (shifted register).
    if ((insn & 0x1f200000) == 0x0b000000) {
        unsigned type = (insn >> 22) & 3, imm6 = (insn >> 10) & 63;
        bool sub = insn & (1u << 30), s = insn & (1u << 29);
        if (rd == 31 || rn == 31 || rm == 31 || type == 3 || (!sf && imm6 >= 32)) return false;
        d->word = rw(rd, rn, rm, imm6);
        if (s) {
            if (imm6 != 0) return false;
            d->uop = (sub ? SUBS32 : ADDS32) + sf;
            d->sets_flags = true;
            return true;
        }
        if (imm6 == 0) {
            d->uop = (sub ? SUB32 : ADD32) + sf;
            return true;
        }
        if (sub || type != 0) return false;
        d->uop = ADD_LSL32 + sf;
        return true;
    }
    // Add (extended register), 64-bit, not setting flags: 31 is SP for Rd
    // and Rn.  UXTX and SXTX extend nothing: a sign extension from 64 bits.
    if ((insn & 0xffe00000) == 0x8b200000) {
        unsigned option = (insn >> 13) & 7, imm3 = (insn >> 10) & 7;
        if (rm == 31 || imm3 > 4) return false;
        d->word = rw(rd, rn, rm, imm3);
        if (option < 3) {
            d->uop = ADDX_U64;
            d->word |= (uint64_t)(option == 0 ? 0xffu : option == 1 ? 0xffffu : 0xffffffffu) << 32;
        } else {
            d->uop = ADDX_S64;
            unsigned bits = (option & 3) == 3 ? 64 : 8u << (option & 3);
            d->word |= (uint64_t)(64 - bits) << 32;
        }
        return true;
    }
    // Add/subtract (immediate), not setting flags: 31 is SP.
    if ((insn & 0x3f800000) == 0x11000000) {
        uint64_t imm = (insn >> 10) & 0xfff;
        if (insn & (1u << 22)) imm <<= 12;
        d->uop = ((insn & (1u << 30)) ? SUBI32 : ADDI32) + sf;
        d->word = rw(rd, rn) | imm << 32;
        return true;
    }
    // Move wide.
    if ((insn & 0x1f800000) == 0x12800000) {
        unsigned opc = (insn >> 29) & 3, hw = (insn >> 21) & 3;
        uint64_t imm16 = (insn >> 5) & 0xffff;
        if (rd == 31 || opc == 1 || (!sf && hw >= 2)) return false;
        if (opc == 3) {
            d->uop = MOVK32 + sf;
            d->word = rw(rd, 0, 0, hw * 16) | imm16 << 32;
            return true;
        }
        uint64_t v = imm16 << (hw * 16);
        if (opc == 0) v = sf ? ~v : (uint32_t)~v;
        if (v >> 32) return false;
        d->uop = MOVI;
        d->word = rd | v << 32;
        return true;
    }
    // Bitfield: the shift and extract aliases.
    if ((insn & 0x1f800000) == 0x13000000) {
        unsigned opc = (insn >> 29) & 3, n = (insn >> 22) & 1, immr = (insn >> 16) & 63, imms = (insn >> 10) & 63;
        unsigned bits = sf ? 64 : 32;
        if (rd == 31 || rn == 31 || n != sf || (!sf && (immr >= 32 || imms >= 32))) return false;
        if (opc == 2 && imms == bits - 1) {
            d->uop = LSRI32 + sf;
            d->word = rw(rd, rn, 0, immr);
        } else if (opc == 2 && imms + 1 == immr) {
            d->uop = LSLI32 + sf;
            d->word = rw(rd, rn, 0, bits - 1 - imms);
        } else if (opc == 0 && imms == bits - 1) {
            d->uop = ASRI32 + sf;
            d->word = rw(rd, rn, 0, immr);
        } else if (opc == 2 && imms >= immr && imms - immr < 32) {
            d->uop = UBFX32 + sf;
            uint64_t mask = imms - immr == 31 ? 0xffffffffull : (1ull << (imms - immr + 1)) - 1;
            d->word = rw(rd, rn, 0, immr) | mask << 32;
        } else if (opc == 2 && imms < immr && imms < 32) {
            d->uop = UBFIZ32 + sf;
            uint64_t mask = imms == 31 ? 0xffffffffull : (1ull << (imms + 1)) - 1;
            d->word = rw(rd, rn, 0, bits - immr) | mask << 32;
        } else if (opc == 0 && sf && immr == 0 && imms == 31) {
            d->uop = SXTW;
            d->word = rw(rd, rn);
        } else {
            return false;
        }
        return true;
    }
    // EXTR with both sources the same register: ROR (immediate).
    if ((insn & 0x7fa00000) == 0x13800000) {
        unsigned n = (insn >> 22) & 1, imms = (insn >> 10) & 63;
        if (n != sf || rn != rm || rd == 31 || rn == 31 || (!sf && imms >= 32)) return false;
        d->uop = RORI32 + sf;
        d->word = rw(rd, rn, 0, imms);
        return true;
    }
    // Logical (immediate), not ANDS, with a mask of at most 32 bits.
    if ((insn & 0x1f800000) == 0x12000000) {
        unsigned opc = (insn >> 29) & 3, n = (insn >> 22) & 1;
        if (opc == 3 || rd == 31 || rn == 31 || (!sf && n)) return false;
        uint64_t imm;
        if (!decode_logical_imm(n, (insn >> 10) & 63, (insn >> 16) & 63, sf ? 64 : 32, &imm) || (imm >> 32))
            return false;
        d->uop = (opc == 0 ? ANDI32 : opc == 1 ? ORRI32 : EORI32) + sf;
        d->word = rw(rd, rn) | imm << 32;
        return true;
    }
    // MADD (MUL when Ra is the zero register) and UMULH.
    if ((insn & 0x7fe08000) == 0x1b000000) {
        unsigned ra = (insn >> 10) & 31;
        if (rd == 31 || rn == 31 || rm == 31 || (ra != 31 && !sf)) return false;
        d->uop = ra == 31 ? MUL32 + sf : MADD64;
        d->word = rw(rd, rn, rm, ra);
        return true;
    }
    if ((insn & 0xffe08000) == 0x9bc00000) {
        if (rd == 31 || rn == 31 || rm == 31) return false;
        d->uop = UMULH;
        d->word = rw(rd, rn, rm);
        return true;
    }
    // Conditional select and increment (CSET: both sources the zero register).
    if ((insn & 0x7fe00800) == 0x1a800000) {
        unsigned cond = (insn >> 12) & 15;
        bool inc = insn & (1u << 10);
        if (rd == 31) return false;
        uint64_t mask = (uint64_t)kCondMasks.m[cond] << 32;
        if (rn == 31 && rm == 31 && inc) {
            d->uop = CSET32 + sf;
            d->word = rw(rd, 0) | mask;
            return true;
        }
        if (rn == 31 || rm == 31) return false;
        d->uop = (inc ? CSINC32 : CSEL32) + sf;
        d->word = rw(rd, rn, rm) | mask;
        return true;
    }
    return false;
}

static bool is_bcond(uint32_t insn) { return (insn & 0xff000010) == 0x54000000; }

}  // namespace

namespace {

using namespace pair_ops;

// A register handed on in a host register is taken as Rn only: where the
// operation commutes and it is Rm, the two trade places.
void take_as_rn(decoded* d, unsigned reg) {
    if (commutes(d->uop) && word_byte(&d->word, 2) == reg && word_byte(&d->word, 1) != reg)
        d->word = (d->word & ~0xffff00ull) | (uint64_t)word_byte(&d->word, 1) << 16 | (uint64_t)reg << 8;
}

// Whether a and b are a choice or majority member and a big sigma whose
// source is one of the function's (see gadget_pair_src); *fn_word is then
// the function's word turned so that the source is its Rn byte.  The
// majority is symmetric in its three sources, but MAJ32 also stores
// x & y, so only x and y may trade places there; the choice's e has a
// role of its own.  The function never writes a source (the decoder folds
// only such functions), but a sigma chain may end in its own source: the
// function after it then reads the sigma, not the one load of x.
bool shares_source(const decoded& a, const decoded& b, uint64_t* fn_word) {
    if (!pair_src_member(a.uop, b.uop, false)) return false;
    bool sigma_first = a.uop == SIGC_S0 || a.uop == SIGC_S1;
    const decoded& fn = sigma_first ? b : a;
    const decoded& sig = sigma_first ? a : b;
    unsigned x = word_byte(&sig.word, 1);
    if (sigma_first && word_byte(&sig.word, 0) == x) return false;
    unsigned k = 1;
    while (k <= 3 && word_byte(&fn.word, k) != x) k++;
    if (k > (fn.uop == MAJ32N ? 3u : fn.uop == MAJ32 ? 2u : 1u)) return false;
    *fn_word = fn.word;
    if (k != 1) {
        uint64_t other = word_byte(&fn.word, 1);
        *fn_word = (fn.word & ~(0xffull << 8 * k | 0xff00ull)) | (uint64_t)x << 8 | other << 8 * k;
    }
    return true;
}

// Such a pair emitted as one gadget loading the source once (true).
bool emit_shared_source(struct gen_state* s, decoded* a, decoded* b, unsigned incoming) {
    uint64_t fn_word;
    if (!shares_source(*a, *b, &fn_word)) return false;
    bool sigma_first = a->uop == SIGC_S0 || a->uop == SIGC_S1;
    (sigma_first ? b : a)->word = fn_word;
    unsigned x = word_byte(&(sigma_first ? a : b)->word, 1);
    gen(s, reinterpret_cast<uint64_t>(pair_src_member(a->uop, b->uop, incoming == x)));
    gen(s, a->word);
    gen(s, b->word);
    return true;
}

// Whether c is the 32-bit ADD of the two results of such a pair a, b
// (see gadget_pair_src_sum): two different registers, neither of them the
// choice's or majority's byte-4 register.
bool sums_results(const decoded& a, const decoded& b, const decoded& c) {
    uint64_t fn_word;
    if (c.uop != ADD32 || a.rd == b.rd || !shares_source(a, b, &fn_word)) return false;
    unsigned n = word_byte(&c.word, 1), m = word_byte(&c.word, 2);
    if (!((n == a.rd && m == b.rd) || (n == b.rd && m == a.rd))) return false;
    const decoded& fn = is_ch_maj(a.uop) ? a : b;
    const decoded& sig = is_ch_maj(a.uop) ? b : a;
    return !writes_byte4(fn.uop) || word_byte(&fn.word, 4) != sig.rd;
}

// Whether d, after c (sums_results), can take c's sum as its Rn in the
// same gadget: a 32-bit ADD reading it (turned so that it is the Rn).
bool adds_to_sum(const decoded& c, decoded* d) {
    if (d->uop != ADD32) return false;
    take_as_rn(d, c.rd);
    return word_byte(&d->word, 1) == c.rd;
}

// Emits a, b (sums_results) and their sum c as one gadget, and d after
// them where given (adds_to_sum; `then` as gadget_pair_src_sum's Then);
// keep_fn and keep_sig tell whether the function's and the sigma's
// results are stored.  Returns the register it leaves in the value
// register.
unsigned emit_sum(struct gen_state* s, const decoded& a, const decoded& b, const decoded& c, const decoded* d,
                  unsigned then, unsigned incoming, bool keep_fn, bool keep_sig) {
    const decoded& fn = is_ch_maj(a.uop) ? a : b;
    const decoded& sig = is_ch_maj(a.uop) ? b : a;
    uint64_t fn_word;
    shares_source(a, b, &fn_word);
    unsigned x = word_byte(&sig.word, 1);
    gen(s, reinterpret_cast<uint64_t>(pair_src_sum_member(fn.uop, sig.uop, incoming == x,
                                                          (keep_fn ? 1u : 0u) | (keep_sig ? 2u : 0u), d ? then : 0)));
    gen(s, fn_word);
    gen(s, sig.word);
    gen(s, c.word);
    if (!d) return c.rd;
    gen(s, d->word);
    return d->rd;
}

uint64_t writes(const decoded& d);

// Whether b (turned so that a's result is its Rn) adds a's result to the
// register `incoming` the value register holds, which a does not write
// (see gadget_pair_add_in).
bool adds_incoming(const decoded& a, const decoded& b, unsigned incoming) {
    unsigned ard = word_byte(&a.word, 0);
    return incoming != GEN_NO_REG && ard != 31 && ard != incoming && !(writes(a) >> incoming & 1) &&
           (b.uop == ADD32 || b.uop == ADD64) && word_byte(&b.word, 1) == ard && word_byte(&b.word, 2) == incoming;
}

// A run of register moves alone (a loop's renaming of its working
// variables in a block of its own, which its branch back ends) as one
// gadget: the two groups' moves in turn, each register byte read by a
// load of its own.  Inside a longer run the groups pick their bytes out
// of one load of the word (see uop), which keeps a busy run's loads down;
// alone, the picks are a chain of shifts that each move waits on, where
// the byte loads all issue at once (busybox's SHA-256 round, whose moves
// are such a block, ran 4 % faster).  Hands on the second group's first
// move, as the pair does.
template <unsigned L, bool Wide>
inline uint64_t moves_loaded(struct jit_frame* f, const uint64_t* w) {
    uint64_t first = 0;
    for (unsigned k = 0; k < L; k++) {
        uint64_t v;
        if constexpr (Wide) {
            v = xsp_base(f)[word_byte(w, 2 * k + 1)];
        } else {
            uint32_t x;
            memcpy(&x, &xsp_base(f)[word_byte(w, 2 * k + 1)], 4);
            v = x;
        }
        xsp_base(f)[word_byte(w, 2 * k)] = v;
        if (k == 0) first = v;
    }
    return first;
}
template <unsigned LA, unsigned LB, bool Wide>
GADGET(gadget_move_groups) {
    moves_loaded<LA, Wide>(f, ip);
    value = moves_loaded<LB, Wide>(f, ip + 1);
    NEXT(2);
}
// The gadget for move groups a and b of one width; nullptr for others.
Gadget move_groups_member(unsigned a, unsigned b) {
    if (!is_move_group(a) || !is_move_group(b) || (a - MOVG3_32) % 2 != (b - MOVG3_32) % 2) return nullptr;
    static const Gadget kGroups[2][2][2] = {
        {{&gadget_move_groups<3, 3, false>, &gadget_move_groups<3, 3, true>},
         {&gadget_move_groups<3, 4, false>, &gadget_move_groups<3, 4, true>}},
        {{&gadget_move_groups<4, 3, false>, &gadget_move_groups<4, 3, true>},
         {&gadget_move_groups<4, 4, false>, &gadget_move_groups<4, 4, true>}}};
    return kGroups[move_group_len(a) - 3][move_group_len(b) - 3][(a - MOVG3_32) % 2];
}

// Emits a and b as one pair gadget; `incoming` is the register the value
// register holds (GEN_NO_REG: none).  Returns the register it leaves there.
unsigned emit_pair(struct gen_state* s, decoded a, decoded b, unsigned incoming) {
    if (emit_shared_source(s, &a, &b, incoming)) return b.rd != 31 ? b.rd : GEN_NO_REG;
    if (incoming != GEN_NO_REG) take_as_rn(&a, incoming);
    take_as_rn(&b, word_byte(&a.word, 0));
    bool fwd = reads_rn(b.uop) && word_byte(&b.word, 1) == word_byte(&a.word, 0);
    // The first instruction's Rn is what the gadget before left in the
    // value register: taken from there (the common case of a pair after a
    // pair in a dependency chain).
    bool in = incoming != GEN_NO_REG && takes_incoming(a.uop) && word_byte(&a.word, 1) == incoming;
    // The second overwriting the first's result, read only as its Rn:
    // the first's store is left out.
    unsigned ard = word_byte(&a.word, 0);
    Gadget over = fwd && ard != 31 && word_byte(&b.word, 0) == ard &&
                          !(reads_rm(b.uop) && word_byte(&b.word, 2) == ard)
                      ? pair_over_member(a.uop, b.uop, in)
                      : nullptr;
    // Folding what a byte walk's load just loaded, the pair joins the load.
    if (over && in && gen_byte_fold(s, a.uop, a.word, b.uop, b.word)) return b.rd != 31 ? b.rd : GEN_NO_REG;
    Gadget add_in = !over && !in && adds_incoming(a, b, incoming) ? pair_add_in_member(a.uop, b.uop) : nullptr;
    gen(s, reinterpret_cast<uint64_t>(over     ? over
                                      : in     ? pair_in_member(a.uop, b.uop, fwd)
                                      : add_in ? add_in
                                               : pair_of(a.uop, b.uop, fwd)));
    gen(s, a.word);
    gen(s, b.word);
    return b.rd != 31 ? b.rd : GEN_NO_REG;
}

// Emits a, b and c as one triple when all three are triple members
// (forwarding as emit_pair does, along the three); false otherwise.
bool emit_triple(struct gen_state* s, decoded a, decoded b, decoded c, unsigned* incoming) {
    if (triple_slot(a.uop) < 0 || triple_slot(b.uop) < 0 || triple_slot(c.uop) < 0) return false;
    if (*incoming != GEN_NO_REG) take_as_rn(&a, *incoming);
    take_as_rn(&b, word_byte(&a.word, 0));
    take_as_rn(&c, word_byte(&b.word, 0));
    bool fa = *incoming != GEN_NO_REG && reads_rn(a.uop) && word_byte(&a.word, 1) == *incoming;
    bool fb = reads_rn(b.uop) && word_byte(&b.word, 1) == word_byte(&a.word, 0);
    bool fc = reads_rn(c.uop) && word_byte(&c.word, 1) == word_byte(&b.word, 0);
    gen(s, reinterpret_cast<uint64_t>(triple_member(a.uop, b.uop, c.uop, fa, fb, fc)));
    gen(s, a.word);
    gen(s, b.word);
    gen(s, c.word);
    *incoming = c.rd != 31 ? c.rd : GEN_NO_REG;
    return true;
}

// A hash round's body (some forty instructions as clang lays it out) fits
// in one run, so its chains are folded and ordered as a whole.  Sets of
// members are bit masks of 64 bits.
constexpr unsigned kRunMax = 48;
static_assert(kRunMax < 64);

// What a member reads and writes: bits 0-31 the register file (31: SP),
// bit 32 the flags.
constexpr unsigned kFlags = 32;
uint64_t reads(const decoded& d) {
    unsigned u = d.uop;
    uint64_t r = 0;
    if (reads_rn(u)) r |= 1ull << word_byte(&d.word, 1);
    if (reads_rm(u)) r |= 1ull << word_byte(&d.word, 2);
    if (u == MADD64 || is_ch_maj(u) || u == ADD3_32) r |= 1ull << word_byte(&d.word, 3);
    if (u == MOVK32 || u == MOVK64) r |= 1ull << word_byte(&d.word, 0);
    if (is_move_group(u))
        for (unsigned k = 1; k < move_group_len(u); k++) r |= 1ull << word_byte(&d.word, 2 * k + 1);
    if (u >= CSEL32 && u <= CSET64) r |= 1ull << kFlags;
    return r;
}
uint64_t writes(const decoded& d) {
    uint64_t group = 0;
    if (is_move_group(d.uop))
        for (unsigned k = 1; k < move_group_len(d.uop); k++) group |= 1ull << word_byte(&d.word, 2 * k);
    return group | 1ull << word_byte(&d.word, 0) | (is_sigma(d.uop) ? 1ull << word_byte(&d.word, 2) : 0) |
           (writes_byte4(d.uop) ? 1ull << word_byte(&d.word, 4) : 0) |
           (d.sets_flags ? 1ull << kFlags : 0);
}

// Whether run[0, n) writes register r again after member `at` before
// anything reads it (a value then never seen).
bool rewritten_after(const decoded* run, unsigned n, unsigned at, unsigned r) {
    for (unsigned k = at + 1; k < n; k++) {
        if (reads(run[k]) >> r & 1) return false;
        if (writes(run[k]) >> r & 1) return true;
    }
    return false;
}

// Whether ADD run[c] sums the results of a choice or majority and a big
// sigma of one source (sums_results) in the members of run[0, c) that
// last wrote its two operands: *a and *b are then those two, in run order.
bool sums_pair_before(const decoded* run, unsigned c, unsigned* a, unsigned* b) {
    unsigned writer[2] = {kRunMax, kRunMax};
    for (unsigned side = 0; side < 2; side++)
        for (unsigned k = c; k-- > 0;)
            if (writes(run[k]) >> word_byte(&run[c].word, 1 + side) & 1) {
                writer[side] = k;
                break;
            }
    *a = std::min(writer[0], writer[1]);
    *b = std::max(writer[0], writer[1]);
    return *b != kRunMax && *a != *b && sums_results(run[*a], run[*b], run[c]);
}

}  // namespace

uint64_t pair_ops::registers_read(const decoded& d) { return reads(d); }
uint64_t pair_ops::registers_written(const decoded& d) { return writes(d); }

namespace {

// The constant chain (SIGC_S0..SIGC_s1) with these steps (as in
// kSigmaSteps) and amounts (bytes 3-5 of a sigma member's word), or
// UOP_COUNT.
unsigned constant_sigma(unsigned steps, uint64_t amounts) {
    unsigned a0 = (unsigned)(amounts >> 24) & 0xff, a1 = (unsigned)(amounts >> 32) & 0xff,
             a2 = (unsigned)(amounts >> 40) & 0xff;
    for (unsigned k = 0; k < sizeof kSigmaConst / sizeof kSigmaConst[0]; k++) {
        const sigma_const& c = kSigmaConst[k];
        bool first_two = (a0 == c.a && a1 == c.b) || (a0 == c.b && a1 == c.a);
        // Three rotates into t: the three in any order.
        bool any_order = c.steps == 24 && (first_two ? a2 == c.c
                                                     : (a2 == c.a || a2 == c.b) && (a0 == c.c || a1 == c.c) &&
                                                           a0 + a1 + a2 == c.a + c.b + c.c);
        if (steps == c.steps && ((first_two && a2 == c.c) || any_order)) return SIGC_S0 + k;
    }
    return UOP_COUNT;
}

// The sigma chains of a run (see pair_ops.h): a 32-bit ROR or LSR of x
// into t, then the EOR of t with x shifted again (into any register), and
// where that went into t, the next EOR of t with x shifted once more.  The
// chain becomes one member in the place of its last instruction, reading
// x's value from the register the last step read it from (x, or a copy
// of it): what runs between its instructions neither touches t nor writes
// that register (it would see t early, or change what the later steps
// read), so the state after the member is the state after the last
// instruction.  Returns the number
// of members left in run[0, n).
unsigned fold_sigma_chains(decoded* run, unsigned n) {
    auto shift_of = [](unsigned u) { return u == RORI32 || u == EOR_ROR32 ? 0u : 1u; };
    // The first member at or after `from` that touches t, when it is an
    // EOR (shifted register) of t and a register holding x's value: x
    // itself, or a copy a move made of it (compilers rename a round's
    // working variables with moves in the middle of its chains), neither
    // written since.  *same holds those registers and follows the members
    // passed; *src is set to the step's.  n where the value is lost
    // first.  (Steps of chains folded already are skipped: their work is
    // in their chain's member, later in the run.)
    bool gone[kRunMax] = {};
    auto next_step = [&](unsigned from, unsigned t, uint64_t* same, unsigned* src) {
        for (unsigned j = from; j < n; j++) {
            if (gone[j]) continue;
            uint64_t r = reads(run[j]), w = writes(run[j]);
            unsigned u = run[j].uop;
            if ((r | w) >> t & 1) {
                unsigned m = word_byte(&run[j].word, 2);
                bool eor = u == EOR_ROR32 || u == EOR_LSR32;
                if (!eor || word_byte(&run[j].word, 1) != t || !(*same >> m & 1)) return n;
                *src = m;
                return j;
            }
            bool copy = (u == MOV32 || u == MOV64) && (*same >> word_byte(&run[j].word, 1) & 1);
            *same &= ~w;
            if (copy) *same |= 1ull << word_byte(&run[j].word, 0);
            if (!*same) return n;
        }
        return n;
    };
    for (unsigned i = 0; i < n; i++) {
        unsigned u = run[i].uop;
        if (gone[i] || (u != RORI32 && u != LSRI32)) continue;
        unsigned t = word_byte(&run[i].word, 0), x = word_byte(&run[i].word, 1);
        if (t == x) continue;
        uint64_t same = 1ull << x;
        unsigned src = x;
        unsigned j = next_step(i + 1, t, &same, &src);
        if (j == n) continue;
        unsigned steps = shift_of(u) | shift_of(run[j].uop) << 1, last = j;
        uint64_t amounts = (uint64_t)word_byte(&run[i].word, 3) << 24 | (uint64_t)word_byte(&run[j].word, 3) << 32;
        if (word_byte(&run[j].word, 0) == t) {
            unsigned src_k = src;
            unsigned k = next_step(j + 1, t, &same, &src_k);
            if (k < n) {
                src = src_k;
                steps |= shift_of(run[k].uop) << 2 | 8;
                amounts |= (uint64_t)word_byte(&run[k].word, 3) << 40;
                last = k;
            }
        }
        unsigned d = word_byte(&run[last].word, 0);
        if (d == t) steps |= 16;
        unsigned uop = UOP_COUNT;
        for (unsigned v = SIG2_RR; v < SIGC_S0; v++)
            if (kSigmaSteps[v - SIG2_RR] == steps) uop = v;
        if (uop == UOP_COUNT) continue;
        if (unsigned c = constant_sigma(steps, amounts); c != UOP_COUNT) uop = c;
        // The member reads the value where the last step did.
        run[last] = decoded{uop, d | (uint64_t)src << 8 | (uint64_t)t << 16 | amounts, d, false};
        gone[i] = true;
        if (last != j) gone[j] = true;
    }
    unsigned m = 0;
    for (unsigned i = 0; i < n; i++)
        if (!gone[i]) run[m++] = run[i];
    return m;
}

// The choice and majority functions of a run (see pair_ops.h), each one
// member in the place of its last instruction, the final EOR: what runs
// between an instruction of the function and the last one neither
// touches that instruction's result nor writes its sources, so the member
// sees the sources the instructions saw and the state after it is the
// state after the last one.  Returns the number of members left in
// run[0, n).
unsigned fold_ch_maj(decoded* run, unsigned n) {
    auto rd = [&](unsigned i) { return word_byte(&run[i].word, 0); };
    auto rn = [&](unsigned i) { return word_byte(&run[i].word, 1); };
    auto rm = [&](unsigned i) { return word_byte(&run[i].word, 2); };
    // Whether i has operation u on the registers {a, b} in either order.
    auto on = [&](unsigned i, unsigned u, unsigned a, unsigned b) {
        return run[i].uop == u && ((rn(i) == a && rm(i) == b) || (rn(i) == b && rm(i) == a));
    };
    bool gone[kRunMax] = {};
    // True when nothing in (first, last) but the members of `parts` reads
    // or writes `results` or writes `sources` (a member folded away there
    // counts as touching everything: its work moved to its chain's place).
    auto apart = [&](unsigned first, unsigned last, uint64_t parts, uint64_t results, uint64_t sources) {
        for (unsigned j = first + 1; j < last; j++) {
            if (parts >> j & 1) continue;
            if (gone[j] || ((reads(run[j]) | writes(run[j])) & results) || (writes(run[j]) & sources)) return false;
        }
        return true;
    };
    // The last member before `last` whose result is r, when it is
    // operation u on {a, b}; n otherwise.  (Anything else that touches r
    // in between is caught by `apart`.)
    auto find = [&](unsigned last, unsigned u, unsigned a, unsigned b, unsigned r) {
        for (unsigned j = last; j-- > 0;) {
            if (gone[j]) continue;
            if (rd(j) == r) return on(j, u, a, b) ? j : n;
        }
        return n;
    };
    // The last member before `before` whose result is r (kRunMax: none).
    auto last_writer = [&](unsigned before, unsigned r) {
        for (unsigned i = before; i-- > 0;)
            if (!gone[i] && rd(i) == r) return i;
        return kRunMax;
    };
    // Whether the run writes r again after `at` before anything reads it.
    for (unsigned k = 0; k < n; k++) {
        if (gone[k] || run[k].uop != EOR32) continue;
        unsigned d = rd(k);
        for (unsigned side = 0; side < 2; side++) {
            unsigned other = side ? rn(k) : rm(k);
            if ((side ? rm(k) : rn(k)) != d || other == d || d == 31 || other == 31) continue;
            // The choice: d = BIC(g, e) before, t = AND(e, f) before.
            unsigned j = last_writer(k, d);
            if (j == kRunMax) continue;
            if (run[j].uop == BIC32) {
                unsigned g = rn(j), e = rm(j), t = other;
                unsigned i = last_writer(k, t);
                if (i == kRunMax || run[i].uop != AND32 || (rn(i) != e && rm(i) != e)) continue;
                unsigned fr = rn(i) == e ? rm(i) : rn(i);
                uint64_t srcs = 1ull << e | 1ull << fr | 1ull << g, res = 1ull << d | 1ull << t;
                if (g == 31 || e == 31 || fr == 31 || (srcs & res) || t == d) continue;
                uint64_t parts = 1ull << i | 1ull << j;
                if (!apart(i, k, parts, 1ull << t, 1ull << e | 1ull << fr) ||
                    !apart(j, k, parts, 1ull << d, 1ull << e | 1ull << g))
                    continue;
                run[k] = decoded{CH32, d | (uint64_t)e << 8 | (uint64_t)fr << 16 | (uint64_t)g << 24 | (uint64_t)t << 32, d, false};
                gone[i] = gone[j] = true;
                break;
            }
            // The majority: d = AND(EOR(x, y), z) before, u = AND(x, y) before.
            if (run[j].uop == AND32 && (rn(j) == d || rm(j) == d)) {
                unsigned z = rn(j) == d ? rm(j) : rn(j), u = other;
                unsigned a = last_writer(j, d);
                if (a == kRunMax || run[a].uop != EOR32) continue;
                unsigned x = rn(a), y = rm(a);
                unsigned b = find(k, AND32, x, y, u);
                if (b == n) continue;
                uint64_t srcs = 1ull << x | 1ull << y | 1ull << z, res = 1ull << d | 1ull << u;
                if (x == 31 || y == 31 || z == 31 || (srcs & res) || u == d) continue;
                uint64_t parts = 1ull << a | 1ull << b | 1ull << j;
                if (!apart(a, k, parts, 1ull << d, 1ull << x | 1ull << y) ||
                    !apart(b, k, parts, 1ull << u, 1ull << x | 1ull << y) || !apart(j, k, parts, 0, 1ull << z))
                    continue;
                run[k] = decoded{MAJ32, d | (uint64_t)x << 8 | (uint64_t)y << 16 | (uint64_t)z << 24 | (uint64_t)u << 32, d, false};
                gone[a] = gone[b] = gone[j] = true;
                break;
            }
            // The majority with the last EOR into the register of x & y
            // (clang's order): d = AND(x, y) before, m = AND(EOR(x, y), z)
            // before.  The member leaves m's partial result unwritten, so
            // it takes only a run that writes m again before reading it.
            if (run[j].uop == AND32) {
                unsigned mreg = other, jm = last_writer(k, mreg);
                if (jm == kRunMax || run[jm].uop != AND32 || (rn(jm) != mreg && rm(jm) != mreg)) continue;
                unsigned z = rn(jm) == mreg ? rm(jm) : rn(jm), a = last_writer(jm, mreg);
                if (a == kRunMax || run[a].uop != EOR32) continue;
                unsigned x = rn(a), y = rm(a);
                if (!on(j, AND32, x, y)) continue;
                uint64_t srcs = 1ull << x | 1ull << y | 1ull << z, res = 1ull << d | 1ull << mreg;
                if (x == 31 || y == 31 || z == 31 || (srcs & res) || !rewritten_after(run, n, k, mreg)) continue;
                uint64_t parts = 1ull << a | 1ull << j | 1ull << jm;
                if (!apart(a, k, parts, 1ull << mreg, 1ull << x | 1ull << y) ||
                    !apart(j, k, parts, 1ull << d, 1ull << x | 1ull << y) || !apart(jm, k, parts, 0, 1ull << z))
                    continue;
                run[k] = decoded{MAJ32N, d | (uint64_t)x << 8 | (uint64_t)y << 16 | (uint64_t)z << 24, d, false};
                gone[a] = gone[j] = gone[jm] = true;
                break;
            }
        }
    }
    unsigned m = 0;
    for (unsigned i = 0; i < n; i++)
        if (!gone[i]) run[m++] = run[i];
    return m;
}

// Adjacent register moves of one width, three or four at a time, as one
// member (see pair_ops.h) where their destinations differ and no source
// is an earlier destination of the group: then reading every source
// first and storing after is the moves in order.  Six go as two groups of
// three, which one pair then takes.  Returns the number of members left
// in run[0, n).
unsigned fold_move_groups(decoded* run, unsigned n) {
    unsigned m = 0;
    for (unsigned i = 0; i < n;) {
        unsigned u = run[i].uop;
        // The longest stretch from i that may be one group (at most four).
        unsigned len = 0;
        uint64_t dests = 0;
        while (len < 4 && i + len < n && run[i + len].uop == u && (u == MOV32 || u == MOV64)) {
            unsigned d = word_byte(&run[i + len].word, 0), src = word_byte(&run[i + len].word, 1);
            if ((dests >> d & 1) || (dests >> src & 1)) break;
            dests |= 1ull << d;
            len++;
        }
        // Of a stretch of five or six, three go first (the rest then makes
        // a group of three or stays as two moves).
        unsigned more = 0;
        for (unsigned j = i + len; j < n && run[j].uop == u && more < 3; j++) more++;
        if (len == 4 && (more == 1 || more == 2)) len = 3;
        if (len < 3) {
            run[m++] = run[i++];
            continue;
        }
        // The group hands on its first move's value: first goes the move
        // whose destination the run reads soonest after the group, where
        // no earlier move of the group reads that destination (the next
        // gadget may then take it from the value register: a round's new e
        // for the choice and Σ1 right after the renaming).
        auto dest = [&](unsigned k) { return word_byte(&run[i + k].word, 0); };
        auto source = [&](unsigned k) { return word_byte(&run[i + k].word, 1); };
        uint64_t group = 0;
        for (unsigned k = 0; k < len; k++) group |= 1ull << dest(k);
        unsigned first = 0;
        for (unsigned j = i + len; j < n; j++) {
            uint64_t r = reads(run[j]) & group;
            if (!r) continue;
            for (unsigned k = 0; k < len; k++) {
                bool may = r >> dest(k) & 1;
                for (unsigned q = 0; q < k && may; q++) may = source(q) != dest(k);
                if (may) {
                    first = k;
                    break;
                }
            }
            break;
        }
        uint64_t word = run[i + first].word & 0xffff;
        for (unsigned k = 0, at = 1; k < len; k++)
            if (k != first) word |= (run[i + k].word & 0xffff) << 16 * at++;
        unsigned g = (len == 3 ? MOVG3_32 : MOVG4_32) + (u == MOV64);
        run[m++] = decoded{g, word, run[i + first].rd, false};
        i += len;
    }
    return m;
}

// A 32-bit ADD whose sum only a later 32-bit ADD reads, as one of its two
// operands, and which is dead after it (that ADD writes its register, or
// the run writes it again before anything reads it) goes into that ADD as
// one member of three sources (ADD3_32) in the later one's place: what
// runs between neither touches the sum's register nor writes the first
// ADD's operands, so the member reads what both instructions read.  The
// sum's store and its load back are left out, and a chain of four such
// ADDs is two members.  Returns the number of members left in run[0, n).
unsigned fold_add_chains(decoded* run, unsigned n) {
    auto byte = [&](unsigned i, unsigned k) { return word_byte(&run[i].word, k); };
    bool gone[kRunMax] = {};
    for (unsigned i = 0; i < n; i++) {
        if (run[i].uop != ADD32) continue;
        unsigned t = byte(i, 0);
        uint64_t operands = 1ull << byte(i, 1) | 1ull << byte(i, 2);
        // (The sum of a choice or majority and the big sigma of its source
        // goes with the two into one gadget; see gadget_pair_src_sum.)
        unsigned a, b;
        if (sums_pair_before(run, i, &a, &b)) continue;
        // The first member after it that touches the sum; none between
        // may write its operands (the later ADD may: it reads them first).
        unsigned j = i + 1;
        for (; j < n; j++) {
            if ((reads(run[j]) | writes(run[j])) >> t & 1) break;
            if (writes(run[j]) & operands) j = n;
        }
        if (j >= n || run[j].uop != ADD32) continue;
        // (Read as both operands, the sum would be added twice.)
        unsigned n_j = byte(j, 1), m_j = byte(j, 2);
        if ((n_j == t) == (m_j == t)) continue;
        unsigned other = n_j == t ? m_j : n_j, d = byte(j, 0);
        if (d != t && !rewritten_after(run, n, j, t)) continue;
        run[j] = decoded{ADD3_32, d | (uint64_t)byte(i, 1) << 8 | (uint64_t)byte(i, 2) << 16 | (uint64_t)other << 24, d, false};
        gone[i] = true;
    }
    unsigned m = 0;
    for (unsigned i = 0; i < n; i++)
        if (!gone[i]) run[m++] = run[i];
    return m;
}

// A partial result of a folded member that a later member of the run
// writes again before anything reads it is never seen: nothing outside
// sees the state inside the run.  A sigma chain then goes into its result
// alone, as the members of chains whose result is t do (t becomes the
// result's register), and the choice and majority members leave out their
// byte-4 register; each saves a store and the pick of its register byte.
constexpr bool sigma_t_mirrors() {
    for (unsigned u = SIG2_RR; u <= SIG3_RRL; u++)
        if (kSigmaSteps[u + (SIG2T_RR - SIG2_RR) - SIG2_RR] != (kSigmaSteps[u - SIG2_RR] | 16)) return false;
    return true;
}
static_assert(sigma_t_mirrors(), "each chain's member into t follows its own at a fixed distance");
void drop_dead_parts(decoded* run, unsigned n) {
    auto dead = [&](unsigned i, unsigned r) { return rewritten_after(run, n, i, r); };
    for (unsigned i = 0; i < n; i++) {
        unsigned u = run[i].uop, d = word_byte(&run[i].word, 0);
        if ((u >= SIG2_RR && u <= SIG3_RRL) || u == SIGC_s0 || u == SIGC_s1) {
            unsigned t = word_byte(&run[i].word, 2);
            if (t == d || !dead(i, t)) continue;
            run[i].uop = u == SIGC_s0 ? SIGC_s0T : u == SIGC_s1 ? SIGC_s1T : u + (SIG2T_RR - SIG2_RR);
            run[i].word = (run[i].word & ~0xff0000ull) | (uint64_t)d << 16;
            // Into its result, a chain of three rotates may be a big sigma
            // (which the choice or majority of its source, and their sum,
            // then take into one gadget).
            if (run[i].uop >= SIG2T_RR && run[i].uop <= SIG3T_RRL)
                if (unsigned c = constant_sigma(kSigmaSteps[run[i].uop - SIG2_RR], run[i].word & 0xffffff000000ull);
                    c == SIGC_S0 || c == SIGC_S1)
                    run[i].uop = c;
        } else if (writes_byte4(u) && dead(i, word_byte(&run[i].word, 4))) {
            run[i].uop = u == CH32 ? CH32N : MAJ32N;
        }
    }
}

// Whether d can take `reg` from a host register as its Rn (after a swap).
bool can_take(const decoded& d, unsigned reg, bool first) {
    if (reg == GEN_NO_REG || !reads_rn(d.uop) || (first && !takes_incoming(d.uop))) return false;
    return word_byte(&d.word, 1) == reg || (commutes(d.uop) && word_byte(&d.word, 2) == reg);
}

// Whether d is an ADD or SUB (immediate) of general registers and the
// instructions at pc are a CMP and a B.cond.
bool steps_before_compare(struct gen_state* s, const decoded& d, uint64_t pc) {
    if (d.uop < ADDI32 || d.uop > SUBI64 || word_byte(&d.word, 0) == 31 || word_byte(&d.word, 1) == 31) return false;
    uint32_t cmp, br;
    if (!gen_peek_next_insn(pc, s->tlb, &cmp) || !gen_peek_next_insn(pc + 4, s->tlb, &br)) return false;
    bool imm;
    return gen_plain_cmp(cmp, &imm) && is_bcond(br);
}

}  // namespace

// A run of adjacent pairable instructions is paired in an order of its
// own: nothing in it can fault or reads anything but registers and flags,
// and nothing outside sees the state between two of its gadgets, so any
// order that keeps each register's and the flags' readers and writers in
// their program order leaves the same state at the run's end.  The order
// follows dependency chains, so that an instruction comes right after the
// one whose result it reads and takes that result from a host register
// (inside a pair, or the value register from the pair before) instead of
// through the register file, where each store-to-load round trip on a
// chain costs several host cycles.
int gen_fused_pair(struct gen_state* s, uint32_t insn) {
    decoded run[kRunMax];
    if (!classify(insn, s->insn_ip, &run[0])) return 0;
    unsigned n = 1;
    // The address after each member's instruction: a renamed loop's copies
    // have moves left out between them (see loop_rename.cpp).
    uint64_t end_pc[kRunMax];
    end_pc[0] = s->ip;
    for (uint64_t pc = s->ip; n < kRunMax && (int64_t)(pc + 4 - s->block->start) <= 4080; pc += 4) {
        uint32_t next, after;
        if (!gen_peek_next_insn(pc, s->tlb, &next)) break;
        if (s->renamed && next == GEN_RENAMED_MOVE) {
            end_pc[n - 1] = pc + 4;
            continue;
        }
        if (gen_crc_step_at(s, pc, next) || !classify(next, pc, &run[n])) break;
        // A flag setter that a conditional branch follows is left to the
        // compare-and-branch gadgets.
        if (run[n].sets_flags && (!gen_peek_next_insn(pc + 4, s->tlb, &after) || is_bcond(after))) break;
        end_pc[n++] = pc + 4;
    }
    // The last copy of a renamed loop puts the registers back in their
    // slots at its end, with its members.
    if (s->renamed)
        if (unsigned m = gen_renamed_moves_back(s, end_pc[n - 1], run + n, kRunMax - n)) {
            for (unsigned i = 0; i < m; i++) end_pc[n + i] = end_pc[n - 1];
            n += m;
        }
    if (n < 2) return 0;
    // From three on every member is taken (a triple can take an odd
    // count's last one, or it goes alone); two go as one pair.  An odd
    // last one that is an index step before a CMP and a B.cond is left to
    // the step-compare-and-branch gadgets, which take all three.
    unsigned insns = n >= 3 ? n : 2;
    if (n % 2 == 1 && steps_before_compare(s, run[n - 1], end_pc[n - 1])) insns = n - 1;
    unsigned count = fold_move_groups(run, fold_ch_maj(run, fold_sigma_chains(run, insns)));
    drop_dead_parts(run, count);
    count = fold_add_chains(run, count);
    uint64_t rd[kRunMax], wr[kRunMax];
    for (unsigned i = 0; i < count; i++) {
        rd[i] = reads(run[i]);
        wr[i] = writes(run[i]);
    }
    // The member writing the base of an access right after the run goes
    // last where it stands apart from the rest of the run (it reads nothing
    // the run or the gadget before wrote, and nothing after it depends on
    // it, so no chain is cut): the access then takes its base from the
    // value register, not through a store and a load of the register file
    // on the path to its address (a hash chain's `add x1, x7, w4, uxth`
    // before a load at [x1, w21, sxtw]).
    unsigned late = kRunMax;
    uint32_t access;
    if (gen_peek_next_insn(end_pc[insns - 1], s->tlb, &access) && (access & 0x3e000000) == 0x38000000) {
        unsigned base = (access >> 5) & 31;
        for (unsigned j = count; base != 31 && j-- > 0;)
            if (wr[j] >> base & 1) {
                late = j;
                if (s->fwd_reg != GEN_NO_REG && (rd[j] >> s->fwd_reg & 1)) late = kRunMax;
                for (unsigned i = 0; i < count; i++)
                    if (i != j && ((rd[i] & wr[j]) || (wr[i] & (rd[j] | wr[j])))) late = kRunMax;
                break;
            }
    }
    // The same for a compare right after the run: the member writing one
    // of its registers goes last where nothing after it in the run depends
    // on it (what comes before it goes first anyway), and the compare takes
    // that register from the value register (a loop's `add x9, x9, #1`
    // scheduled early by the compiler, before its `cmp x14, x9`).
    uint32_t compare;
    bool late_for_compare = false, compare_imm;
    if (late == kRunMax && gen_peek_next_insn(end_pc[insns - 1], s->tlb, &compare) &&
        gen_plain_cmp(compare, &compare_imm)) {
        uint64_t operands = 1ull << ((compare >> 5) & 31);
        if (!compare_imm) operands |= 1ull << ((compare >> 16) & 31);
        operands &= ~(1ull << 31);
        for (unsigned j = count; j-- > 0;)
            if (wr[j] & operands) {
                late = j;
                if (s->fwd_reg != GEN_NO_REG && (rd[j] >> s->fwd_reg & 1)) late = kRunMax;
                for (unsigned i = j + 1; i < count; i++)
                    if ((rd[i] & wr[j]) || (wr[i] & (rd[j] | wr[j]))) late = kRunMax;
                late_for_compare = late != kRunMax;
                break;
            }
    }
    // Members still to place: one may go next once every earlier member it
    // depends on (it reads what that writes, writes what that reads or
    // writes) is placed.
    uint64_t left = (1ull << count) - 1;
    // Whether j may go once the members of `except` are placed too.
    auto ready_but = [&](unsigned j, uint64_t except) {
        for (unsigned i = 0; i < j; i++)
            if (((left & ~except) >> i & 1) && ((rd[j] & wr[i]) || (wr[j] & (rd[i] | wr[i])))) return false;
        return true;
    };
    // A choice or majority and a big sigma of one source whose results an
    // ADD sums (see gadget_pair_src_sum) go as one gadget only where they
    // are neighbours in the order, which program order often is not (the
    // sum waits for a reader of its register that the compiler put
    // between): the three are held back until all three may go, and then
    // go in a row.  partner[j] is the other of j's two (kRunMax: none),
    // sum_of[j] their sum.
    unsigned partner[kRunMax], sum_of[kRunMax];
    for (unsigned j = 0; j < count; j++) partner[j] = kRunMax;
    for (unsigned c = 0; c < count; c++) {
        unsigned a, b;
        if (run[c].uop != ADD32 || c == late || !sums_pair_before(run, c, &a, &b) || a == late || b == late ||
            partner[a] != kRunMax || partner[b] != kRunMax)
            continue;
        partner[a] = b, partner[b] = a;
        sum_of[a] = sum_of[b] = c;
    }
    unsigned last = s->fwd_reg;
    unsigned order[kRunMax];
    unsigned queued[2], queue_len = 0;
    for (unsigned k = 0; k < count; k++) {
        unsigned pick = kRunMax;
        if (queue_len) {
            pick = queued[0];
            queued[0] = queued[1];
            queue_len--;
        } else {
            // The first member that may go, unless a later one takes the
            // value register; one of a sum's two only when its partner and
            // the sum may follow it (or nothing else may go).
            auto group_ready = [&](unsigned j) {
                unsigned p = partner[j];
                return ready_but(p, 0) && ready_but(sum_of[j], 1ull << j | 1ull << p);
            };
            unsigned held_back = kRunMax;
            for (unsigned j = 0; j < count; j++) {
                if (!(left >> j & 1) || (j == late && left != 1ull << late) || !ready_but(j, 0)) continue;
                if (partner[j] != kRunMax && !group_ready(j)) {
                    if (held_back == kRunMax) held_back = j;
                    continue;
                }
                if (pick == kRunMax) pick = j;
                if (can_take(run[j], last, k % 2 == 0)) {
                    pick = j;
                    break;
                }
            }
            if (pick == kRunMax) pick = held_back;
            if (unsigned p = partner[pick]; p != kRunMax) {
                if (group_ready(pick)) queued[0] = p, queued[1] = sum_of[pick], queue_len = 2;
                partner[p] = partner[pick] = kRunMax;
            }
        }
        order[k] = pick;
        left &= ~(1ull << pick);
        last = word_byte(&run[pick].word, 0) == 31 ? GEN_NO_REG : word_byte(&run[pick].word, 0);
    }
    // A counter step that went last for a compare closing the loop joins
    // the compare and its branch in one gadget: one transfer less per pass,
    // and the compare takes the step's result from a host register.
    bool step_joins = late_for_compare && count >= 2 && order[count - 1] == late &&
                      gen_step_cmp_loop(s, run[late].uop, run[late].word, end_pc[insns - 1], false);
    if (step_joins) count--;
    unsigned total = count + (step_joins ? 1u : 0u);
    // Whether register r is written again from order[k] on before anything
    // reads it (a joined counter step counts: it runs after the run).
    auto dead_from = [&](unsigned k, unsigned r) {
        for (; k < total; k++) {
            if (rd[order[k]] >> r & 1) return false;
            if (wr[order[k]] >> r & 1) return true;
        }
        return false;
    };
    // For a sum at order[k]: whether the function's and the sigma's results
    // must be stored (they are seen later, and the ADD does not write
    // their register).
    auto sum_keeps = [&](unsigned k, bool* keep_fn, bool* keep_sig) {
        const decoded &a = run[order[k]], &b = run[order[k + 1]], &c = run[order[k + 2]];
        const decoded& fn = is_ch_maj(a.uop) ? a : b;
        const decoded& sig = is_ch_maj(a.uop) ? b : a;
        *keep_fn = fn.rd != c.rd && !dead_from(k + 3, fn.rd);
        *keep_sig = sig.rd != c.rd && !dead_from(k + 3, sig.rd);
    };
    // For a sum at order[k] and the ADD after it taking the sum (*d,
    // turned): gadget_pair_src_sum's Then, 2 where the sum is not seen
    // again (the ADD reads it as its Rn only, and it or a later member
    // writes its register before anything reads it), else 1; 0 when the
    // ADD cannot join.
    auto sum_then = [&](unsigned k, decoded* d) -> unsigned {
        const decoded& c = run[order[k + 2]];
        if (!adds_to_sum(c, d)) return 0;
        bool once = word_byte(&d->word, 2) != c.rd && (d->rd == c.rd || dead_from(k + 4, c.rd));
        return once ? 2 : 1;
    };
    // The register the value register holds when order[k] begins: the
    // result of the member before it, in whatever gadget that went.
    auto held = [&](unsigned k) -> unsigned {
        if (k == 0) return s->fwd_reg;
        unsigned r = run[order[k - 1]].rd;
        return r == 31 ? GEN_NO_REG : r;
    };
    // The members go into gadgets along `order` in the split of least
    // cost, in host instructions as estimated here: a transfer 3, a member
    // 5, less 2 for each operand a member takes from a host register (the
    // value register, the result of the member before it in the gadget, a
    // source a shared-source pair loads once) and for each store left out;
    // a member alone takes nothing from a host register (1 more).  The
    // run's last member alone goes with the load after it where a gadget
    // takes the two: no transfer of its own (which can decide a split of
    // three or more only).  At equal cost a triple goes before a pair and a
    // pair before a member alone.
    bool last_fits = count >= 3 && gen_member_load_fits(s, run[order[count - 1]], end_pc[insns - 1]);
    enum : uint8_t { kAlone, kPair, kTriple, kSum, kSumThen, kWide };
    int cost[kRunMax + 1];
    uint8_t plan[kRunMax];
    // (kWide: the members from k on that wide[k] runs as one gadget.)
    wide_match wide[kRunMax];
    unsigned wide_in[kRunMax];
    cost[count] = 0;
    for (unsigned k = count; k-- > 0;) {
        const decoded& a = run[order[k]];
        unsigned in = held(k);
        int best = k == count - 1 && last_fits ? 5 : 3 + 5 + 1 + cost[k + 1];
        uint8_t how = kAlone;
        if (k + 2 <= count) {
            const decoded& b = run[order[k + 1]];
            uint64_t fn_word;
            int c = 3 + 10 + cost[k + 2];
            if (shares_source(a, b, &fn_word))
                c -= 2 + 2 * (in == word_byte(&(is_ch_maj(a.uop) ? b : a).word, 1));
            else {
                decoded turned = b;
                take_as_rn(&turned, word_byte(&a.word, 0));
                bool in_a = can_take(a, in, true);
                c -= 2 * (in_a + can_take(b, a.rd, false) + (!in_a && adds_incoming(a, turned, in)));
            }
            if (c <= best) best = c, how = kPair;
        }
        if (k + 3 <= count) {
            const decoded &b = run[order[k + 1]], &c3 = run[order[k + 2]];
            if (triple_slot(a.uop) >= 0 && triple_slot(b.uop) >= 0 && triple_slot(c3.uop) >= 0) {
                int c = 3 + 15 + cost[k + 3] -
                        2 * (can_take(a, in, false) + can_take(b, a.rd, false) + can_take(c3, b.rd, false));
                if (c <= best) best = c, how = kTriple;
            }
            if (sums_results(a, b, c3)) {
                bool keep_fn, keep_sig;
                sum_keeps(k, &keep_fn, &keep_sig);
                int c = 3 + 15 + cost[k + 3] - 2 - 4 - 2 * (in == word_byte(&(is_ch_maj(a.uop) ? b : a).word, 1)) -
                        2 * (!keep_fn + !keep_sig);
                if (c <= best) best = c, how = kSum;
                decoded d = k + 4 <= count ? run[order[k + 3]] : decoded{};
                if (unsigned then = k + 4 <= count ? sum_then(k, &d) : 0) {
                    c += 5 - 2 - 2 * (then == 2) + cost[k + 4] - cost[k + 3];
                    if (c <= best) best = c, how = kSumThen;
                }
            }
        }
        // A longer stretch whose shape has a gadget of its own.
        const decoded* stretch[kWideMax];
        const unsigned most = std::min(kWideMax, count - k);
        for (unsigned i = 0; i < most; i++) stretch[i] = &run[order[k + i]];
        wide_match found[4];
        for (unsigned f = 0, n = most >= 4 ? wide_run_matches(stretch, most, in, found, 4) : 0; f < n; f++) {
            int c = 3 + 5 * (int)found[f].len - 2 * (int)found[f].forwarded + cost[k + found[f].len];
            if (c <= best) best = c, how = kWide, wide[k] = found[f], wide_in[k] = in;
        }
        cost[k] = best;
        plan[k] = how;
    }
    unsigned incoming = s->fwd_reg;
    for (unsigned k = 0; k < count;) {
        if (plan[k] == kWide) {
            const unsigned len = wide[k].len;
            // (Matched with the register the split expected in the value
            // register; every gadget before leaves its last member's, but
            // where another did, the members go alone.)
            if (incoming == wide_in[k]) {
                wide_run_emit(s, wide[k], len, k == 0, s->insn_ip, k + len == count && !step_joins, end_pc[insns - 1]);
            } else {
                s->wide_end = 0;
                for (unsigned i = 0; i < len; i++) {
                    gen(s, reinterpret_cast<uint64_t>(single_member(run[order[k + i]].uop)));
                    gen(s, run[order[k + i]].word);
                }
            }
            k += len;
            unsigned r = run[order[k - 1]].rd;
            incoming = r != 31 ? r : GEN_NO_REG;
        } else if (plan[k] == kSum || plan[k] == kSumThen) {
            bool keep_fn, keep_sig;
            sum_keeps(k, &keep_fn, &keep_sig);
            decoded d = plan[k] == kSumThen ? run[order[k + 3]] : decoded{};
            unsigned then = plan[k] == kSumThen ? sum_then(k, &d) : 0;
            incoming = emit_sum(s, run[order[k]], run[order[k + 1]], run[order[k + 2]], then ? &d : nullptr, then,
                                incoming, keep_fn, keep_sig);
            k += then ? 4 : 3;
        } else if (plan[k] == kTriple) {
            emit_triple(s, run[order[k]], run[order[k + 1]], run[order[k + 2]], &incoming);
            k += 3;
        } else if (plan[k] == kPair) {
            const decoded &a = run[order[k]], &b = run[order[k + 1]];
            if (Gadget moves = count == 2 ? move_groups_member(a.uop, b.uop) : nullptr) {
                gen(s, reinterpret_cast<uint64_t>(moves));
                gen(s, a.word);
                gen(s, b.word);
                incoming = b.rd;
            } else {
                incoming = emit_pair(s, a, b, incoming);
            }
            k += 2;
        } else {
            const decoded& a = run[order[k]];
            // The last member alone goes with a load or a store after the
            // run where a gadget takes the two.
            if (k == count - 1 &&
                (gen_member_load(s, a, end_pc[insns - 1]) || gen_member_store(s, a, end_pc[insns - 1])))
                return 1;
            gen(s, reinterpret_cast<uint64_t>(single_member(a.uop)));
            gen(s, a.word);
            incoming = a.rd != 31 ? a.rd : GEN_NO_REG;
            k++;
        }
    }
    if (step_joins) {
        gen_step_cmp_loop(s, run[late].uop, run[late].word, end_pc[insns - 1], true);
        return 2;
    }
    s->value_reg = incoming;
    s->ip = end_pc[insns - 1];
    return 1;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_pair
#include "Emulator/jit/likely_successor_aliases.h"
