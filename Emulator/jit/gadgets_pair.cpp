// Paired gadgets: two adjacent register-only integer instructions run by
// one gadget.
//
// Each gadget of the stream costs its transfer to the next one (the load of
// the next word and an indirect jump, about three host cycles) besides its
// work, and for the register-only instructions the work is about a cycle:
// straight-line integer code (hash rounds, bignum carries, address
// arithmetic) spends most of its time in transfers.  A pair runs both
// instructions and then makes one transfer.  Only instructions that cannot
// fault and read or write nothing but general registers and the flags are
// paired, so a pair is never left half-way: interrupts, signals and faults
// find the guest state at an instruction boundary as before.
//
// Words of a pair: [pair gadget][first operand word][second operand word].
// Operand word: byte 0 Rd, byte 1 Rn, byte 2 Rm, byte 3 Ra or a shift
// amount, position or least significant bit, the high half an immediate,
// a mask or a condition's mask of flag values.  Register bytes index the
// register file directly (31 is SP there); the decoder pairs a
// zero-register operand only in members that do not read it.
#include <array>
#include <utility>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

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
    UBFX32, UBFX64,
    ANDI32, ANDI64, ORRI32, ORRI64, EORI32, EORI64,
    MUL32, MUL64,
    ADDS32, ADDS64, SUBS32, SUBS64,
    CSEL32, CSEL64, CSINC32, CSINC64, CSET32, CSET64,
    MOVI, SXTW, MADD64, UMULH,
    UOP_COUNT
};

inline uint64_t file_reg(struct jit_frame* f, const uint64_t* w, unsigned k) { return xsp_base(f)[word_byte(w, k)]; }
inline uint64_t put(struct jit_frame* f, const uint64_t* w, uint64_t r) {
    xsp_base(f)[word_byte(w, 0)] = r;
    return r;
}
inline unsigned amount(const uint64_t* w) { return word_byte(w, 3); }
inline uint64_t hi32(const uint64_t* w) { return word_hi32(w); }
inline bool holds(struct jit_frame* f, const uint64_t* w) {
    return __builtin_unpredictable((word_hi32(w) >> (f->cpu.nzcv >> 28)) & 1);
}
template <bool Sf>
inline uint64_t width(uint64_t v) {
    return Sf ? v : (uint32_t)v;
}

// Members that do not read Rn (they have no forwarded member).
constexpr bool reads_rn(unsigned u) { return u != MOVK32 && u != MOVK64 && u != CSET32 && u != CSET64 && u != MOVI; }

// Runs member U with operand word *w; returns the value written to Rd.
// Fwd: Rn is `fwd` (the first instruction of the pair wrote it) instead
// of the register file's copy, which would be a store-to-load round trip.
template <unsigned U, bool Fwd = false>
inline uint64_t uop(struct jit_frame* f, const uint64_t* w, [[maybe_unused]] uint64_t fwd = 0) {
    auto reg = [f, fwd](const uint64_t* w, unsigned k) { return Fwd && k == 1 ? fwd : file_reg(f, w, k); };
    constexpr bool sf = U >= MOVI || U % 2 == 1;
    if constexpr (U <= BIC64) {
        constexpr unsigned op = (U - ADD32) / 2;
        uint64_t a = reg(w, 1), b = reg(w, 2), r;
        if constexpr (op == 0) r = a + b;
        else if constexpr (op == 1) r = a - b;
        else if constexpr (op == 2) r = a & b;
        else if constexpr (op == 3) r = a | b;
        else if constexpr (op == 4) r = a ^ b;
        else r = a & ~b;
        return put(f, w, width<sf>(r));
    } else if constexpr (U <= ADD_LSL64) {
        return put(f, w, width<sf>(reg(w, 1) + (reg(w, 2) << amount(w))));
    } else if constexpr (U <= ORR_LSR64) {
        constexpr unsigned k = (U - EOR_ROR32) / 2;  // EOR ror, lsr, lsl; ORR lsl, lsr
        uint64_t m = width<sf>(reg(w, 2)), b;
        unsigned n = amount(w);
        if constexpr (k == 0) b = sf ? ror64(m, n) : ror32((uint32_t)m, n);
        else if constexpr (k == 1 || k == 4) b = m >> n;
        else b = m << n;
        uint64_t a = reg(w, 1);
        return put(f, w, width<sf>(k <= 2 ? a ^ b : a | b));
    } else if constexpr (U <= SUBI64) {
        uint64_t a = reg(w, 1), imm = hi32(w);
        return put(f, w, width<sf>(U <= ADDI64 ? a + imm : a - imm));
    } else if constexpr (U <= MOV64) {
        return put(f, w, width<sf>(reg(w, 1)));
    } else if constexpr (U <= MOVK64) {
        // MOVK: the new halfword in the high half, its position in byte 3.
        unsigned sh = amount(w);
        uint64_t v = reg(w, 0);
        return put(f, w, width<sf>((v & ~(0xffffull << sh)) | (hi32(w) << sh)));
    } else if constexpr (U <= RORI64) {
        constexpr unsigned k = (U - LSLI32) / 2;
        uint64_t v = width<sf>(reg(w, 1));
        unsigned n = amount(w);
        uint64_t r;
        if constexpr (k == 0) r = v << n;
        else if constexpr (k == 1) r = v >> n;
        else if constexpr (k == 2) r = sf ? (uint64_t)((int64_t)v >> n) : (uint64_t)(uint32_t)((int32_t)(uint32_t)v >> n);
        else r = sf ? ror64(v, n) : ror32((uint32_t)v, n);
        return put(f, w, width<sf>(r));
    } else if constexpr (U <= UBFX64) {
        // The field's mask (at most 32 bits) in the high half, its lsb in byte 3.
        return put(f, w, (reg(w, 1) >> amount(w)) & hi32(w));
    } else if constexpr (U <= EORI64) {
        constexpr unsigned k = (U - ANDI32) / 2;
        uint64_t a = reg(w, 1), imm = hi32(w);
        return put(f, w, width<sf>(k == 0 ? a & imm : k == 1 ? a | imm : a ^ imm));
    } else if constexpr (U <= MUL64) {
        return put(f, w, width<sf>(reg(w, 1) * reg(w, 2)));
    } else if constexpr (U <= SUBS64) {
        uint32_t nzcv;
        uint64_t a = reg(w, 1), b = reg(w, 2);
        uint64_t r = U <= ADDS64 ? add_flags<sf>(a, b, &nzcv) : sub_flags<sf>(a, b, &nzcv);
        f->cpu.nzcv = nzcv;
        return put(f, w, r);
    } else if constexpr (U <= CSINC64) {
        uint64_t x = reg(w, 1), y = reg(w, 2);
        if constexpr (U >= CSINC32) y += 1;
        return put(f, w, width<sf>(holds(f, w) ? x : y));
    } else if constexpr (U <= CSET64) {
        return put(f, w, holds(f, w) ? 0 : 1);
    } else if constexpr (U == MOVI) {
        return put(f, w, hi32(w));
    } else if constexpr (U == SXTW) {
        return put(f, w, (uint64_t)(int64_t)(int32_t)reg(w, 1));
    } else if constexpr (U == MADD64) {
        return put(f, w, reg(w, 3) + reg(w, 1) * reg(w, 2));
    } else {
        static_assert(U == UMULH);
        return put(f, w, (uint64_t)(((unsigned __int128)reg(w, 1) * reg(w, 2)) >> 64));
    }
}

// Fwd: the second instruction's Rn is the first one's Rd.
template <unsigned A, unsigned B, bool Fwd>
GADGET(gadget_pair) {
    uint64_t r = uop<A>(f, ip);
    value = uop<B, Fwd>(f, ip + 1, r);
    NEXT(2);
}

template <bool Fwd, unsigned I>
constexpr Gadget pair_member() {
    constexpr unsigned a = I / UOP_COUNT, b = I % UOP_COUNT;
    if constexpr (Fwd && !reads_rn(b))
        return nullptr;
    else
        return &gadget_pair<a, b, Fwd>;
}
template <unsigned... I>
constexpr std::array<Gadget, 2 * sizeof...(I)> pair_table(std::integer_sequence<unsigned, I...>) {
    return {{pair_member<false, I>()..., pair_member<true, I>()...}};
}
// [forwarded][first][second]
const std::array<Gadget, 2 * UOP_COUNT * UOP_COUNT> kPairs =
    pair_table(std::make_integer_sequence<unsigned, UOP_COUNT * UOP_COUNT>{});

struct decoded {
    unsigned uop;
    uint64_t word;
    unsigned rd;  // the register written (31: SP, which the value register never stands for)
    bool sets_flags;
};

uint64_t rw(unsigned rd, unsigned rn, unsigned rm = 0, unsigned ra = 0) {
    return rd | rn << 8 | rm << 16 | (uint64_t)ra << 24;
}

// The pairable encodings; false for everything else.
bool classify(uint32_t insn, decoded* d) {
    unsigned sf = insn >> 31, rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
    d->rd = rd;
    d->sets_flags = false;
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

bool is_bcond(uint32_t insn) { return (insn & 0xff000010) == 0x54000000; }

}  // namespace

int gen_fused_pair(struct gen_state* s, uint32_t insn) {
    decoded a, b;
    if (!classify(insn, &a)) return 0;
    uint32_t second, third;
    if (!gen_peek_next_insn(s->ip, s->tlb, &second) || !classify(second, &b)) return 0;
    // A flag-setting second instruction that a conditional branch follows
    // is left to the compare-and-branch gadgets.
    bool has_third = gen_peek_next_insn(s->ip + 4, s->tlb, &third);
    if (b.sets_flags && (!has_third || is_bcond(third))) return 0;
    s->ip += 4;
    bool fwd = reads_rn(b.uop) && word_byte(&b.word, 1) == word_byte(&a.word, 0);
    gen(s, reinterpret_cast<uint64_t>(kPairs[(fwd ? UOP_COUNT * UOP_COUNT : 0) + a.uop * UOP_COUNT + b.uop]));
    gen(s, a.word);
    gen(s, b.word);
    if (b.rd != 31) s->value_reg = b.rd;
    return 1;
}
