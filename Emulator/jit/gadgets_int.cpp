// Integer data-processing gadgets and their decoders.
//
// Operand word of the register forms: byte 0 Rd, byte 1 Rn, byte 2 Rm
// (register numbers and nothing else in those bytes), 24 sf, 25-26 shift type, 27-32 shift amount / lsb, 33-35 option, 36-39
// cond, 40-43 nzcv, high 16 bits (48-63) small immediates.
#include <array>
#include <climits>
#include <utility>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/fused_cmp_gadgets.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/pair_ops.h"

#define RD clean_reg_byte(ip, 0)
#define RN clean_reg_byte(ip, 1)
#define RM clean_reg_byte(ip, 2)
#define SHTYPE fld(ip[0], 25, 2)
#define SHAMT fld(ip[0], 27, 6)
#define NZCVF fld(ip[0], 40, 4)
#define IMM16 fld(ip[0], 48, 16)

// Fast members are emitted only when no zero-register operand is 31, so
// they index the register file directly (slot 31 of the file is SP).
template <bool Fast>
static inline uint64_t RX(struct jit_frame* f, unsigned n) {
    return Fast ? xsp_base(f)[n] : rx(f, n);
}
template <bool Fast>
static inline void WX(struct jit_frame* f, unsigned n, uint64_t v) {
    if (Fast)
        xsp_base(f)[n] = v;
    else
        wx(f, n, v);
}

// Forwarded operands: Fwd 1 takes Rn, Fwd 2 takes Rm from the value
// register, where the directly preceding gadget left the register's value;
// the generator picks such a member only in that case.
// (The register byte `k` is read only when the register is: a register
// byte load is never dropped once written.)
template <bool Fast, unsigned Fwd, unsigned Which>
static inline uint64_t SRC(struct jit_frame* f, const uint64_t* ip, uint64_t value, unsigned k) {
    if constexpr (Fwd == Which) return value;
    return RX<Fast>(f, clean_reg_byte(ip, k));
}

static uint64_t W(unsigned rd, unsigned rn, unsigned rm, bool sf) {
    return rd | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)sf << 24);
}

// ---- immediates ----
// ADD/SUB (immediate): imm in bits 32-63.
// FwdN: Rn (not SP) comes from the value register.  Every member leaves
// its result in the value register, except Keep members (non-flag forms),
// which leave it holding what it held for the instruction after them.
template <bool Sub, bool S, bool Sf, bool Fast = false, bool FwdN = false, bool Keep = false>
static GADGET(gadget_addsub_imm) {
    uint64_t imm = word_hi32(ip);
    uint64_t a = FwdN ? value : xsp_base(f)[RN];
    if (S) {
        uint32_t nzcv;
        uint64_t r = Sub ? sub_flags<Sf>(a, imm, &nzcv) : add_flags<Sf>(a, imm, &nzcv);
        f->cpu.nzcv = nzcv;
        // Fast here means Rd is 31: the compare forms write no register.
        // Otherwise Rd is a general register (31 would be the compare).
        if (!Fast) f->cpu.regs[RD] = r;
        if (!Keep) value = r;
    } else {
        uint64_t r = Sub ? a - imm : a + imm;
        if (!Sf) r = (uint32_t)r;
        xsp_base(f)[RD] = r;
        if (!Keep) value = r;
    }
    NEXT(1);
}

// Logical (immediate): [word][imm].  Rd is SP for the non-flag forms.
// Fast: Rn not 31.
template <unsigned Op, bool Sf, bool Fast = false>
static GADGET(gadget_logic_imm) {
    uint64_t a = RX<Fast>(f, RN), imm = ip[1], r;
    switch (Op) {
        case 0: r = a & imm; break;
        case 1: r = a | imm; break;
        case 2: r = a ^ imm; break;
        default: r = a & imm; break;
    }
    if (!Sf) r = (uint32_t)r;
    if (Op == 3) {
        f->cpu.nzcv = logic_flags<Sf>(r);
        wx(f, RD, r);
    } else {
        wsp(f, RD, r);
    }
    NEXT(2);
}

// Rd <- constant: [Rd][value].  The generator never emits it for the
// zero register (writing it does nothing), so Rd indexes the file directly.
GADGET(gadget_movi) {
    f->cpu.regs[clean_reg_byte(ip, 0)] = ip[1];
    NEXT(2);
}

// MOVK (Rd not 31): bits 8-13 shift, 48-63 imm16.
template <bool Sf>
static GADGET(gadget_movk) {
    // The shift's byte holds nothing else; the value and address registers
    // hold the old value and the new field (see gadget_csel).
    unsigned sh = word_byte(ip, 1);
    uint64_t v = f->cpu.regs[RD];
    value = v;
    addr = (uint64_t)(word_hi32(ip) >> 16) << sh;
    v = (v & ~(0xffffull << sh)) | addr;
    if (!Sf) v = (uint32_t)v;
    f->cpu.regs[RD] = v;
    NEXT(1);
}

// Bitfield moves: [word: Rd Rn, R in 27-32, S in 48-53][wmask][tmask].
template <unsigned Opc, bool Sf, bool Fast = false>
static GADGET(gadget_bitfield) {
    unsigned R = SHAMT;
    uint64_t wmask = ip[1], tmask = ip[2];
    uint64_t src = RX<Fast>(f, RN);
    // The value and address registers hold the source and the rotation
    // (see gadget_csel).
    value = src;
    uint64_t rot = Sf ? ror64(src, R) : ror32((uint32_t)src, R);
    addr = rot;
    uint64_t r;
    if (Opc == 0) {  // SBFM
        uint64_t bot = rot & wmask;
        // S (bits 48-53) by a load of its own byte: taken from the word
        // loaded for R, it would hold a register for the whole gadget.
        unsigned S = word_byte(ip, 6) & 63;
        uint64_t top = ((src >> S) & 1) ? ~0ull : 0;
        // (top & ~tmask) | (bot & tmask), with one value fewer live.
        r = top ^ ((top ^ bot) & tmask);
    } else if (Opc == 1) {  // BFM
        uint64_t dst = RX<Fast>(f, RD);
        uint64_t bot = (dst & ~wmask) | (rot & wmask);
        r = (dst & ~tmask) | (bot & tmask);
    } else {  // UBFM
        r = rot & wmask & tmask;
    }
    if (!Sf) r = (uint32_t)r;
    WX<Fast>(f, RD, r);
    NEXT(3);
}

// UBFM (LSR, LSL, UBFX, UBFIZ, UXTB, UXTH by immediate): [word: Rd Rn, R
// in 27-32][wmask & tmask].  Of its two masks only their intersection
// matters, so the generator joins them: one operand word less to load.
template <bool Sf, bool Fast = false>
static GADGET(gadget_ubfm) {
    unsigned R = SHAMT;
    uint64_t src = RX<Fast>(f, RN);
    uint64_t rot = Sf ? ror64(src, R) : ror32((uint32_t)src, R);
    uint64_t r = rot & ip[1];
    if (!Sf) r = (uint32_t)r;
    WX<Fast>(f, RD, r);
    NEXT(2);
}

// ROR (immediate), EXTR with Rn = Rm, none of the registers 31; the
// result stays in the value register.
template <bool Sf>
static GADGET(gadget_ror_fast) {
    uint64_t v = f->cpu.regs[RN];
    unsigned lsb = SHAMT;
    value = Sf ? ror64(v, lsb) : ror32((uint32_t)v, lsb);
    f->cpu.regs[RD] = value;
    NEXT(1);
}

template <bool Sf>
static GADGET(gadget_extr) {
    unsigned lsb = SHAMT;
    uint64_t hi = rx(f, RN), lo = rx(f, RM), r;
    if (Sf) {
        r = lsb ? (lo >> lsb) | (hi << (64 - lsb)) : lo;
    } else {
        uint64_t cat = ((uint64_t)(uint32_t)hi << 32) | (uint32_t)lo;
        r = (uint32_t)(cat >> lsb);
    }
    wx(f, RD, r);
    NEXT(1);
}

// ---- shifted and extended registers ----
template <bool Sf>
static inline uint64_t shifted(uint64_t v, unsigned type, unsigned amount) {
    if (!Sf) v = (uint32_t)v;
    switch (type) {
        case 0: v = v << amount; break;
        case 1: v = v >> amount; break;
        case 2: v = Sf ? (uint64_t)((int64_t)v >> amount) : (uint64_t)(uint32_t)((int32_t)(uint32_t)v >> amount); break;
        default: v = Sf ? ror64(v, amount) : ror32((uint32_t)v, amount); break;
    }
    return Sf ? v : (uint32_t)v;
}

// Sh: the shift type fixed at translation (0-3), 4 = no shift, -1 = read
// from the operand word.  Fixing it spares the fast members a branch chain.
template <bool Sf, int Sh>
static inline uint64_t shifted_by(const uint64_t* ip, uint64_t v) {
    if (Sh == 4) return Sf ? v : (uint32_t)v;
    return shifted<Sf>(v, Sh < 0 ? SHTYPE : (unsigned)Sh, SHAMT);
}

static inline uint64_t extended(uint64_t v, unsigned option, unsigned shift) {
    switch (option) {
        case 0: v = (uint8_t)v; break;
        case 1: v = (uint16_t)v; break;
        case 2: v = (uint32_t)v; break;
        case 4: v = (uint64_t)(int64_t)(int8_t)v; break;
        case 5: v = (uint64_t)(int64_t)(int16_t)v; break;
        case 6: v = (uint64_t)(int64_t)(int32_t)v; break;
        default: break;
    }
    return v << shift;
}

// Logical (shifted register): Op 0 AND, 1 ORR, 2 EOR, 3 ANDS; N inverts Rm.
// NoRd: TST (ANDS to the zero register), with Rn and Rm not 31.
template <unsigned Op, bool N, bool Sf, bool Fast = false, int Sh = -1, unsigned Fwd = 0, bool NoRd = false>
static GADGET(gadget_logic_reg) {
    uint64_t a = SRC<Fast, Fwd, 1>(f, ip, value, 1), b = shifted_by<Sf, Sh>(ip, SRC<Fast, Fwd, 2>(f, ip, value, 2)), r;
    // As in gadget_addsub_reg.
    if (!Fast) {
        value = a;
        addr = b;
    }
    if (N) b = ~b;
    switch (Op) {
        case 0: case 3: r = a & b; break;
        case 1: r = a | b; break;
        default: r = a ^ b; break;
    }
    if (!Sf) r = (uint32_t)r;
    if (Op == 3) f->cpu.nzcv = logic_flags<Sf>(r);
    if (!NoRd) WX<Fast>(f, RD, r);
    if (Fast && !NoRd) value = r;
    NEXT(1);
}

// MOV Xd, Xm (ORR with the zero register, no shift).
GADGET(gadget_mov_reg) {
    wx(f, RD, rx(f, RN));
    NEXT(1);
}
GADGET(gadget_mov_reg32) {
    wx(f, RD, (uint32_t)rx(f, RN));
    NEXT(1);
}
// Neither register is 31.
static GADGET(gadget_mov_reg_fast) {
    value = f->cpu.regs[RN];
    f->cpu.regs[RD] = value;
    NEXT(1);
}
static GADGET(gadget_mov_reg32_fast) {
    value = (uint32_t)f->cpu.regs[RN];
    f->cpu.regs[RD] = value;
    NEXT(1);
}

// NoRd: the flag-setting form whose destination is the zero register (CMP,
// CMN), with Rn and Rm not 31.
template <bool Sub, bool S, bool Sf, bool Fast = false, int Sh = -1, bool NoRd = false, unsigned Fwd = 0>
static GADGET(gadget_addsub_reg) {
    uint64_t a = SRC<Fast, Fwd, 1>(f, ip, value, 1), b = shifted_by<Sf, Sh>(ip, SRC<Fast, Fwd, 2>(f, ip, value, 2)), r;
    // The members with a zero-register operand leave nothing in the value
    // register (their decoder claims it only for the fast ones): it and the
    // address register hold the operands (see gadget_csel).
    if (!Fast) {
        value = a;
        addr = b;
    }
    if (S) {
        uint32_t nzcv;
        r = Sub ? sub_flags<Sf>(a, b, &nzcv) : add_flags<Sf>(a, b, &nzcv);
        f->cpu.nzcv = nzcv;
    } else {
        r = Sub ? a - b : a + b;
        if (!Sf) r = (uint32_t)r;
    }
    if (!NoRd) WX<Fast>(f, RD, r);
    if (Fast) value = r;
    NEXT(1);
}

// One member per extension option: a switch on the option read from the
// word would be one host indirect jump shared by every site of the gadget,
// mispredicted whenever neighbouring sites extend differently.
template <bool Sub, bool S, bool Sf, unsigned Opt>
static GADGET(gadget_addsub_ext) {
    uint64_t a = rsp(f, RN), b = extended(rx(f, RM), Opt, SHAMT), r;
    if (S) {
        uint32_t nzcv;
        r = Sub ? sub_flags<Sf>(a, b, &nzcv) : add_flags<Sf>(a, b, &nzcv);
        f->cpu.nzcv = nzcv;
        wx(f, RD, r);
    } else {
        r = Sub ? a - b : a + b;
        if (!Sf) r = (uint32_t)r;
        wsp(f, RD, r);
    }
    NEXT(1);
}

template <bool Sub, bool S, bool Sf>
static GADGET(gadget_adc) {
    uint64_t a = rx(f, RN), b = rx(f, RM);
    if (Sub) b = ~b;
    uint32_t nzcv;
    uint64_t r = add_with_carry<Sf>(a, b, (f->cpu.nzcv >> 29) & 1, &nzcv);
    if (S) f->cpu.nzcv = nzcv;
    wx(f, RD, r);
    NEXT(1);
}

// CCMP/CCMN: Rm field holds imm5 for the immediate forms.
// The compare is made either way and the flags picked without a branch
// (see gadget_csel; the condition mask is in bits 48-63 here too).
// Fast: Rn (and Rm of the register form) not 31.
template <bool Sub, bool Imm, bool Sf, bool Fast = false>
static GADGET(gadget_ccmp) {
    uint64_t a = RX<Fast>(f, RN), b = Imm ? RM : RX<Fast>(f, RM);
    uint32_t nzcv;
    if (Sub)
        sub_flags<Sf>(a, b, &nzcv);
    else
        add_flags<Sf>(a, b, &nzcv);
    uint32_t holds = word_hi32(ip) >> 16, old = f->cpu.nzcv;
    f->cpu.nzcv = __builtin_unpredictable((holds >> (old >> 28)) & 1) ? nzcv : (uint32_t)NZCVF << 28;
    NEXT(1);
}

// Both candidates are computed and one is picked without a branch: the
// condition often follows data (carries, comparisons of loaded values), so
// a host branch on it would be mispredicted about half the time.  The word
// carries the condition as its mask of the flag values it holds for (bits
// 48-63), so the test is one bit test.
// Zero (with Fast): 1 Rn, 2 Rm is the zero register, the other registers
// are not.
template <unsigned Op, bool Sf, bool Fast = false, unsigned Zero = 0>
static GADGET(gadget_csel) {
    uint64_t x = Zero == 1 ? 0 : RX<Fast>(f, RN), y = Zero == 2 ? 0 : RX<Fast>(f, RM);
    // Nothing after this gadget reads the value and address registers (its
    // decoder claims neither): holding the candidates, they leave the
    // members for zero-register operands room for the rest without a
    // callee-saved register.
    if (!Fast) {
        value = x;
        addr = y;
    } else if (Zero) {
        value = Zero == 1 ? y : x;
    }
    if (Op == 1) y = y + 1;
    if (Op == 2) y = ~y;
    if (Op == 3) y = 0 - y;
    uint32_t holds = word_hi32(ip) >> 16;
    uint64_t r = __builtin_unpredictable((holds >> (f->cpu.nzcv >> 28)) & 1) ? x : y;
    if (!Sf) r = (uint32_t)r;
    WX<Fast>(f, RD, r);
    NEXT(1);
}

// CSET and CSETM (CSINC and CSINV of the zero register with itself, Rd not
// 31): Rd is 0 where the condition holds, else 1 or all ones.
template <bool Inv, bool Sf>
static GADGET(gadget_cset) {
    uint32_t holds = word_hi32(ip) >> 16;
    uint64_t r = ((holds >> (f->cpu.nzcv >> 28)) & 1) ^ 1;
    if (Inv) r = 0 - r;
    if (!Sf) r = (uint32_t)r;
    f->cpu.regs[RD] = r;
    NEXT(1);
}

// ---- one and two sources ----
// Fast: Rd and Rn not 31.
template <unsigned Op, bool Sf, bool Fast = false>
static GADGET(gadget_dp1) {
    uint64_t v = RX<Fast>(f, RN), r = 0;
    if (!Sf) v = (uint32_t)v;
    switch (Op) {
        case 0: r = Sf ? rbit64(v) : rbit64(v) >> 32; break;
        case 1: r = rev16(v); break;
        case 2: r = Sf ? rev32x(v) : __builtin_bswap32((uint32_t)v); break;
        case 3: r = __builtin_bswap64(v); break;
        case 4: r = Sf ? (v ? __builtin_clzll(v) : 64) : (v ? __builtin_clz((uint32_t)v) : 32); break;
        case 5: r = Sf ? cls64(v) : cls64((uint64_t)(int64_t)(int32_t)(uint32_t)v) - 32; break;
    }
    if (!Sf) r = (uint32_t)r;
    WX<Fast>(f, RD, r);
    NEXT(1);
}

// Fast: Rd, Rn and Rm not 31.
template <unsigned Op, bool Sf, bool Fast = false>
static GADGET(gadget_dp2) {
    uint64_t a = RX<Fast>(f, RN), b = RX<Fast>(f, RM), r = 0;
    if (!Sf) a = (uint32_t)a, b = (uint32_t)b;
    const unsigned mask = Sf ? 63 : 31;
    switch (Op) {
        case 0: r = b ? a / b : 0; break;  // UDIV
        case 1:                           // SDIV
            if (Sf) {
                int64_t x = (int64_t)a, y = (int64_t)b;
                r = y == 0 ? 0 : (x == INT64_MIN && y == -1) ? (uint64_t)x : (uint64_t)(x / y);
            } else {
                int32_t x = (int32_t)a, y = (int32_t)b;
                r = y == 0 ? 0 : (x == INT32_MIN && y == -1) ? (uint32_t)x : (uint32_t)(x / y);
            }
            break;
        case 2: r = a << (b & mask); break;
        case 3: r = a >> (b & mask); break;
        case 4: r = Sf ? (uint64_t)((int64_t)a >> (b & mask)) : (uint32_t)((int32_t)a >> (b & mask)); break;
        case 5: r = Sf ? ror64(a, b & mask) : ror32((uint32_t)a, b & mask); break;
    }
    if (!Sf) r = (uint32_t)r;
    WX<Fast>(f, RD, r);
    NEXT(1);
}

// CRC32{B,H,W,X} and CRC32C: size in Sz (0-3), C selects the Castagnoli polynomial.
template <unsigned Sz, bool C>
static GADGET(gadget_crc32) {
    uint32_t acc = (uint32_t)rx(f, RN);
    uint64_t data = rx(f, RM);
    wx(f, RD, crc32_update(acc, data, 1u << Sz, C));
    NEXT(1);
}

// ---- three sources: Ra in bits 48-52 ----
// NoA: Ra is the zero register (MUL, MNEG, SMULL, UMULL...).
template <unsigned Op, bool Sf, bool Fast = false, bool NoA = false, unsigned Fwd = 0>
static GADGET(gadget_dp3) {
    uint64_t a = SRC<Fast, Fwd, 1>(f, ip, value, 1), b = SRC<Fast, Fwd, 2>(f, ip, value, 2),
             c = NoA ? 0 : RX<Fast>(f, fld(ip[0], 48, 5)), r = 0;
    switch (Op) {
        case 0: r = c + a * b; break;
        case 1: r = c - a * b; break;
        case 2: r = c + (uint64_t)((int64_t)(int32_t)a * (int64_t)(int32_t)b); break;
        case 3: r = c - (uint64_t)((int64_t)(int32_t)a * (int64_t)(int32_t)b); break;
        case 4: r = (uint64_t)(((__int128)(int64_t)a * (int64_t)b) >> 64); break;
        case 5: r = c + (uint64_t)(uint32_t)a * (uint32_t)b; break;
        case 6: r = c - (uint64_t)(uint32_t)a * (uint32_t)b; break;
        case 7: r = (uint64_t)(((unsigned __int128)a * b) >> 64); break;
    }
    if (!Sf) r = (uint32_t)r;
    WX<Fast>(f, RD, r);
    if (Fast) value = r;
    NEXT(1);
}

uint64_t gen_cmp_stay_member(bool sf, bool imm, unsigned cond) {
    return fused_cmp_member((unsigned)sf | (unsigned)imm << 1 | 1u << 7, cond);
}

// 32-bit AND with a bitmask immediate, compare of its result with an
// immediate, B.cond: [Rd 0-4, Rn 5-9, compare imm12 10-21][AND mask]
// [taken word][not-taken word].  The AND result is written whichever way
// the branch goes.
template <unsigned Cond>
static GADGET(gadget_fused_and_cmp32_bcond) {
    uint64_t w = ip[0];
    uint32_t r = (uint32_t)f->cpu.regs[fld(w, 5, 5)] & (uint32_t)ip[1];
    f->cpu.regs[fld(w, 0, 5)] = r;
    uint32_t nzcv;
    sub_flags<false>(r, fld(w, 10, 12), &nzcv);
    f->cpu.nzcv = nzcv;
    if (cond_holds(nzcv, Cond)) SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2], __ATOMIC_RELAXED), 0);
    SUCCESSOR_TRANSFER(__atomic_load_n(&ip[3], __ATOMIC_RELAXED), 1);
}

// No members for mi, pl, vs and vc: such triples are not fused.
static const uint64_t fused_and_cmp32_table[14] = {
    G(gadget_fused_and_cmp32_bcond<0>),  G(gadget_fused_and_cmp32_bcond<1>),  G(gadget_fused_and_cmp32_bcond<2>),
    G(gadget_fused_and_cmp32_bcond<3>),  0, 0, 0, 0,
    G(gadget_fused_and_cmp32_bcond<8>),  G(gadget_fused_and_cmp32_bcond<9>),  G(gadget_fused_and_cmp32_bcond<10>),
    G(gadget_fused_and_cmp32_bcond<11>), G(gadget_fused_and_cmp32_bcond<12>), G(gadget_fused_and_cmp32_bcond<13>),
};

// AND Wd, Wn, #mask; CMP Wd, #imm; B.cond -> one gadget ending the block.
static bool try_fuse_and_cmp32(struct gen_state* s, unsigned rd, unsigned rn, uint64_t mask) {
    if (rd == 31 || rn == 31) return false;
    uint32_t cmp, br;
    if (!gen_peek_next_insn(s->ip, s->tlb, &cmp) || (cmp & 0xffc0001f) != 0x7100001f || ((cmp >> 5) & 31) != rd)
        return false;
    if (!gen_peek_next_insn(s->ip + 4, s->tlb, &br) || (br & 0xff000010) != 0x54000000 || (br & 0xf) >= 14 ||
        !fused_and_cmp32_table[br & 0xf])
        return false;
    uint64_t branch_pc = s->ip + 4;
    int64_t off = (int64_t)((uint64_t)((br >> 5) & 0x7ffff) << 45) >> 43;
    s->ip += 8;
    gen(s, fused_and_cmp32_table[br & 0xf]);
    gen(s, rd | (rn << 5) | (uint64_t)(cmp & 0x3ffc00));
    gen(s, (uint32_t)mask);
    gen_successor(s, 0, branch_pc + off);
    gen_successor(s, 1, branch_pc + 4);
    return true;
}

// A compare followed directly by B.cond (not AL/NV) becomes one gadget that
// ends the block (2), or, closing a loop whose body the block repeats, goes
// on with the next copy (1); 0 when the next word is not such a branch.
static int try_fuse_bcond(struct gen_state* s, bool sf, bool imm, uint64_t word, bool subs = false,
                          bool fast = false);

// A compare whose B.cond comes after a few register-only instructions
// that neither read the flags nor touch the compare's registers, as
// compilers schedule a loop's count early:
//
//     subs x10, x10, #1
//     eor  x8, x8, x13
//     mul  x8, x8, x9
//     b.ne loop
//
// The run goes first and the compare joins its branch in one gadget.
// Nothing in the run can fault or leave the block, so no one sees the
// order: at every point where the guest state is seen both orders agree.
// Returns as try_fuse_bcond; 0 when the instructions are not such a run.
static int fuse_bcond_past_run(struct gen_state* s, bool sf, bool imm, uint64_t word, bool subs, bool fast) {
    // A renamed loop's last copy puts its registers back with the run
    // before its branch (see gen_renamed_moves_back).
    if (s->renamed) return 0;
    constexpr unsigned kRunMax = 6;
    unsigned rd = fld(word, 0, 5), rn = fld(word, 8, 5), rm = fld(word, 16, 5);
    uint64_t pc = s->ip;
    uint32_t run[kRunMax];
    unsigned n = 0;
    for (;; pc += 4) {
        if ((int64_t)(pc + 4 - s->block->start) > 4080) return 0;
        uint32_t insn;
        if (!gen_peek_next_insn(pc, s->tlb, &insn)) return 0;
        if ((insn & 0xff000010) == 0x54000000 && (insn & 0xf) < 14) break;
        pair_ops::decoded d;
        if (n == kRunMax || !pair_ops::classify(insn, pc, &d) || d.sets_flags ||
            (d.uop >= pair_ops::CSEL32 && d.uop <= pair_ops::CSET64))
            return 0;
        // Its result must not be one of the compare's sources or its
        // destination, and it must not read the compare's destination.
        // (Only the registers it reads count: the zero bytes of a word
        // that names fewer would keep every run away from a count in x0.)
        unsigned w = word_byte(&d.word, 0);
        if (w == rn || (!imm && w == rm) || (subs && w == rd)) return 0;
        if (subs && (pair_ops::registers_read(d) >> rd & 1)) return 0;
        run[n++] = insn;
    }
    if (n == 0) return 0;
    uint64_t compare_ip = s->insn_ip, branch_pc = pc;
    // The run as its own instructions would be translated, in pairs where
    // they pair (the value register handed on from piece to piece as
    // gen_step hands it on).
    for (uint64_t at = s->ip; at < branch_pc;) {
        uint32_t insn = run[(at - compare_ip - 4) / 4];
        s->insn_ip = at;
        s->ip = at + 4;
        if (!gen_fused_pair(s, insn)) {
            unsigned op0 = (insn >> 25) & 0xf;
            if (op0 == 8 || op0 == 9)
                gen_dp_imm(s, insn);
            else
                gen_dp_reg(s, insn);
        }
        at = s->ip;
        s->fwd_reg = s->value_reg;
        s->value_reg = GEN_NO_REG;
    }
    s->insn_ip = compare_ip;
    s->ip = branch_pc;
    return try_fuse_bcond(s, sf, imm, word, subs, fast);
}

static int try_fuse_bcond(struct gen_state* s, bool sf, bool imm, uint64_t word, bool subs, bool fast) {
    unsigned rn = fld(word, 8, 5);
    bool fwdn = (imm || fast) && rn != 31 && s->fwd_reg == rn;
    unsigned rm = fld(word, 16, 5);
    bool fwdm = !imm && fast && !fwdn && rm != 31 && s->fwd_reg == rm;
    uint32_t next;
    if (!gen_peek_next_insn(s->ip, s->tlb, &next)) return 0;
    if ((next & 0xff000010) != 0x54000000 || (next & 0xf) >= 14)
        return g_trace_highbits ? 0 : fuse_bcond_past_run(s, sf, imm, word, subs, fast);
    uint64_t branch_pc = s->ip;
    int64_t off = (int64_t)((uint64_t)((next >> 5) & 0x7ffff) << 45) >> 43;
    s->ip += 4;
    bool stay = gen_loop_stays(s, branch_pc, branch_pc + off);
    bool loop = !stay && gen_loops_to_start(s, branch_pc + off);
    unsigned cond = next & 0xf;
    // Going on past the branch: the stay member of the inverted condition.
    bool side = !stay && !loop && gen_side_exits(s, branch_pc + off);
    if (side) {
        stay = true;
        if (!gen_goes_on_at_target(s, branch_pc, branch_pc + off)) cond ^= 1;
    }
    // A stay member takes no forwarded Rm.
    bool fwdm_used = fwdm && !stay;
    bool fast_member = fwdn || (fast && !imm) || fwdm_used;
    // (A loop copy's member: stay without side.)
    bool stays_in = false;
    bool deferred = (loop || (stay && !side)) && gen_loop_flags_deferred(s, s->insn_ip, &stays_in);
    // A loop member whose body cannot leave writes its flags only leaving.
    bool loop_flagless = loop && deferred && stays_in;
    unsigned choices = (unsigned)sf | (unsigned)imm << 1 | (unsigned)subs << 2 | (unsigned)fast_member << 3 |
                       (unsigned)fwdn << 4 | (unsigned)loop << 5 | (unsigned)fwdm_used << 6 | (unsigned)stay << 7 |
                       (unsigned)loop_flagless << 8 | (unsigned)deferred << 9;
    if (stay && deferred) {
        s->deferred_index[s->deferred_copies] = s->size;
        s->deferred_plain[s->deferred_copies++] = fused_cmp_member(choices & ~(1u << 9), cond);
        gen(s, fused_cmp_member(choices, cond));
    } else if (stay)
        gen_stay_member(s, fused_cmp_member(choices, cond), fused_cmp_member(choices | 1u << 8, cond),
                        gen_stay_continues_at(s, !side, branch_pc, branch_pc + off));
    else
        gen(s, fused_cmp_member(choices, cond));
    gen(s, word);
    // A stay member hands the value register on (but for a difference
    // written over it).
    if (stay && !(subs && fld(word, 0, 5) == s->fwd_reg)) s->value_reg = s->fwd_reg;
    if (side) return gen_cond_branch_end(s, false, true, branch_pc, branch_pc + off);
    if (stay) {
        gen_loop_stay_exit(s, branch_pc);
        return 1;
    }
    if (deferred) s->deferred_closed = true;
    gen_successor(s, 0, branch_pc + off);
    gen_successor(s, 1, branch_pc + 4);
    return 2;
}

// ---- decoders ----
static bool decode_bit_masks(unsigned n, unsigned imms, unsigned immr, bool immediate, unsigned datasize,
                             uint64_t* wmask, uint64_t* tmask) {
    unsigned combined = (n << 6) | (~imms & 0x3f);
    if (combined == 0) return false;
    int len = 31 - __builtin_clz(combined);
    if (len < 1) return false;
    unsigned levels = (1u << len) - 1;
    if (immediate && (imms & levels) == levels) return false;
    unsigned S = imms & levels, R = immr & levels;
    unsigned diff = (S - R) & levels;
    unsigned esize = 1u << len;
    uint64_t welem = S + 1 >= 64 ? ~0ull : (1ull << (S + 1)) - 1;
    uint64_t telem = diff + 1 >= 64 ? ~0ull : (1ull << (diff + 1)) - 1;
    auto emask = esize == 64 ? ~0ull : (1ull << esize) - 1;
    auto rot = [&](uint64_t v) { return R ? ((v >> R) | (v << (esize - R))) & emask : v; };
    welem = rot(welem);
    uint64_t w = 0, t = 0;
    for (unsigned i = 0; i < datasize; i += esize) {
        w |= welem << i;
        t |= telem << i;
    }
    *wmask = w;
    *tmask = t;
    return true;
}

bool decode_logical_imm(unsigned n, unsigned imms, unsigned immr, unsigned datasize, uint64_t* out) {
    uint64_t t;
    return decode_bit_masks(n, imms, immr, true, datasize, out, &t);
}

#define SF_PAIR(tmpl, ...) (sf ? G(tmpl<__VA_ARGS__, true>) : G(tmpl<__VA_ARGS__, false>))

int gen_dp_imm(struct gen_state* s, uint32_t insn) {
    bool sf = insn >> 31;
    unsigned rd = insn & 31, rn = (insn >> 5) & 31;
    unsigned kind = (insn >> 23) & 7;
    if (kind <= 1) {  // ADR / ADRP
        uint64_t imm = ((insn >> 29) & 3) | (((uint64_t)(insn >> 5) & 0x7ffff) << 2);
        int64_t off = (int64_t)(imm << 43) >> 43;
        uint64_t v = (insn >> 31) ? (s->insn_ip & ~0xfffull) + ((uint64_t)off << 12) : s->insn_ip + off;
        if (rd == 31) return 1;
        gen(s, G(gadget_movi));
        gen(s, rd);
        gen(s, v);
        return 1;
    }
    if (kind == 2) {  // ADD/SUB immediate
        bool sub = insn & (1u << 30), S = insn & (1u << 29);
        uint64_t imm = (insn >> 10) & 0xfff;
        if (insn & (1u << 22)) imm <<= 12;
        uint64_t g;
        bool cmp = S && rd == 31;
        if (cmp && sub && rn != 31 && gen_checked_switch(s, sf, rn, imm)) return 0;
        if (cmp && sub)
            if (int fused = try_fuse_bcond(s, sf, true, W(rd, rn, 0, sf) | (imm << 32))) return fused == 1;
        // SUBS into a general register (not SP: 31 is the zero register here).
        if (S && sub && rd != 31)
            if (int fused = try_fuse_bcond(s, sf, true, W(rd, rn, 0, sf) | (imm << 32), true)) return fused == 1;
        bool fwd = rn != 31 && s->fwd_reg == rn;
        // An index step between a load and the compare of what it loaded
        // (LDR W11; ADD X10, X10, #1; CMP W11, W8) keeps the loaded value in
        // the value register for the compare instead of its own result.
        bool keep = false;
        uint32_t after;
        // Not when the next instruction's Rn is the step's Rd (a load's base,
        // say, which then takes the step's result).
        if ((rd != 31 || cmp) && s->fwd_reg != GEN_NO_REG && rd != s->fwd_reg &&
            gen_peek_next_insn(s->ip, s->tlb, &after) && ((after >> 5) & 31) != rd &&
            (((after >> 5) & 31) == s->fwd_reg || ((after >> 16) & 31) == s->fwd_reg))
            keep = true;
        if (keep) {
#define K(sb, st, sfv, fast, fw) G(gadget_addsub_imm<sb, st, sfv, fast, fw, true>)
#define K2(sb, st, fast) {{K(sb, st, false, fast, false), K(sb, st, false, fast, true)}, {K(sb, st, true, fast, false), K(sb, st, true, fast, true)}}
            // [sub][S][compare][sf][forwarded Rn]
            static const uint64_t kept[2][2][2][2][2] = {
                {{K2(false, false, false), K2(false, false, false)}, {K2(false, true, false), K2(false, true, true)}},
                {{K2(true, false, false), K2(true, false, false)}, {K2(true, true, false), K2(true, true, true)}}};
#undef K2
#undef K
            gen(s, kept[sub][S][cmp][sf][fwd]);
            gen(s, W(rd, rn, 0, sf) | (imm << 32));
            s->value_reg = s->fwd_reg;
            return 1;
        }
#define ASI_F(sb, st, sfv, fast) (fwd ? G(gadget_addsub_imm<sb, st, sfv, fast, true>) : G(gadget_addsub_imm<sb, st, sfv, fast>))
#define ASI(sb, st) (cmp ? (sf ? ASI_F(sb, st, true, true) : ASI_F(sb, st, false, true)) \
                         : (sf ? ASI_F(sb, st, true, false) : ASI_F(sb, st, false, false)))
        if (sub)
            g = S ? ASI(true, true) : ASI(true, false);
        else
            g = S ? ASI(false, true) : ASI(false, false);
#undef ASI
#undef ASI_F
        gen(s, g);
        gen(s, W(rd, rn, 0, sf) | (imm << 32));
        if (rd != 31) s->value_reg = rd;
        return 1;
    }
    if (kind == 4) {  // logical immediate
        unsigned opc = (insn >> 29) & 3, N = (insn >> 22) & 1;
        if (!sf && N) return gen_undefined(s);
        uint64_t imm;
        if (!decode_logical_imm(N, (insn >> 10) & 0x3f, (insn >> 16) & 0x3f, sf ? 64 : 32, &imm))
            return gen_undefined(s);
        if (opc == 0 && !sf && try_fuse_and_cmp32(s, rd, rn, imm)) return 0;
#define LI(op, fast) {G(gadget_logic_imm<op, false, fast>), G(gadget_logic_imm<op, true, fast>)}
        static const uint64_t table[2][4][2] = {{LI(0, false), LI(1, false), LI(2, false), LI(3, false)},
                                                {LI(0, true), LI(1, true), LI(2, true), LI(3, true)}};
#undef LI
        // MOV of a bitmask immediate (ORR with the zero register) to a
        // general register is a constant.
        if (opc == 1 && rn == 31 && rd != 31) {
            gen(s, G(gadget_movi));
            gen(s, rd);
            gen(s, sf ? imm : (uint32_t)imm);
            return 1;
        }
        gen(s, table[rn != 31][opc][sf]);
        gen(s, W(rd, rn, 0, sf));
        gen(s, imm);
        return 1;
    }
    if (kind == 5) {  // move wide
        unsigned opc = (insn >> 29) & 3, hw = (insn >> 21) & 3;
        uint64_t imm16 = (insn >> 5) & 0xffff;
        if (opc == 1 || (!sf && hw >= 2)) return gen_undefined(s);
        if (opc == 3) {
            // MOVK of the zero register writes nothing, so the gadget
            // indexes the register file directly.
            if (rd == 31) return 1;
            gen(s, sf ? G(gadget_movk<true>) : G(gadget_movk<false>));
            gen(s, rd | ((hw * 16) << 8) | (imm16 << 48));
            return 1;
        }
        uint64_t v = imm16 << (hw * 16);
        if (opc == 0) v = sf ? ~v : (uint32_t)~v;
        if (rd == 31) return 1;
        gen(s, G(gadget_movi));
        gen(s, rd);
        gen(s, v);
        return 1;
    }
    if (kind == 6) {  // bitfield
        unsigned opc = (insn >> 29) & 3, N = (insn >> 22) & 1, immr = (insn >> 16) & 0x3f, imms = (insn >> 10) & 0x3f;
        if (opc == 3 || N != (unsigned)sf || (!sf && (immr >= 32 || imms >= 32))) return gen_undefined(s);
        uint64_t wmask, tmask;
        if (!decode_bit_masks(N, imms, immr, false, sf ? 64 : 32, &wmask, &tmask)) return gen_undefined(s);
        static const uint64_t table[3][2] = {
            {G(gadget_bitfield<0, false>), G(gadget_bitfield<0, true>)},
            {G(gadget_bitfield<1, false>), G(gadget_bitfield<1, true>)},
            {G(gadget_bitfield<2, false>), G(gadget_bitfield<2, true>)},
        };
        static const uint64_t fast[3][2] = {
            {G(gadget_bitfield<0, false, true>), G(gadget_bitfield<0, true, true>)},
            {G(gadget_bitfield<1, false, true>), G(gadget_bitfield<1, true, true>)},
            {G(gadget_bitfield<2, false, true>), G(gadget_bitfield<2, true, true>)},
        };
        if (opc == 2) {
            static const uint64_t ubfm[2][2] = {{G(gadget_ubfm<false>), G(gadget_ubfm<true>)},
                                                {G(gadget_ubfm<false, true>), G(gadget_ubfm<true, true>)}};
            gen(s, ubfm[rd != 31 && rn != 31][sf]);
            gen(s, W(rd, rn, 0, sf) | ((uint64_t)immr << 27));
            gen(s, wmask & tmask);
            return 1;
        }
        gen(s, rd != 31 && rn != 31 ? fast[opc][sf] : table[opc][sf]);
        gen(s, W(rd, rn, 0, sf) | ((uint64_t)immr << 27) | ((uint64_t)imms << 48));
        gen(s, wmask);
        gen(s, tmask);
        return 1;
    }
    if (kind == 7) {  // EXTR
        unsigned N = (insn >> 22) & 1, imms = (insn >> 10) & 0x3f, rm = (insn >> 16) & 31;
        if (((insn >> 29) & 3) != 0 || (insn & (1u << 21)) || N != (unsigned)sf || (!sf && imms >= 32))
            return gen_undefined(s);
        bool ror = rn == rm && rd != 31 && rn != 31;
        gen(s, ror ? (sf ? G(gadget_ror_fast<true>) : G(gadget_ror_fast<false>))
                   : (sf ? G(gadget_extr<true>) : G(gadget_extr<false>)));
        gen(s, W(rd, rn, rm, sf) | ((uint64_t)imms << 27));
        if (ror) s->value_reg = rd;
        return 1;
    }
    return gen_undefined(s);
}

// Fast members (registers 0-30) with the shift kind fixed.
template <unsigned Op, bool N, bool Sf, unsigned Fwd, bool NoRd>
static uint64_t logic_fast_fwd(unsigned type, unsigned amount) {
    if (amount == 0) return G(gadget_logic_reg<Op, N, Sf, true, 4, Fwd, NoRd>);
    switch (type) {
        case 0: return G(gadget_logic_reg<Op, N, Sf, true, 0, Fwd, NoRd>);
        case 1: return G(gadget_logic_reg<Op, N, Sf, true, 1, Fwd, NoRd>);
        case 2: return G(gadget_logic_reg<Op, N, Sf, true, 2, Fwd, NoRd>);
        default: return G(gadget_logic_reg<Op, N, Sf, true, 3, Fwd, NoRd>);
    }
}
template <unsigned Op, bool N, bool Sf, bool NoRd = false>
static uint64_t logic_fast(unsigned type, unsigned amount, unsigned fwd) {
    return fwd == 1 ? logic_fast_fwd<Op, N, Sf, 1, NoRd>(type, amount)
           : fwd == 2 ? logic_fast_fwd<Op, N, Sf, 2, NoRd>(type, amount)
                      : logic_fast_fwd<Op, N, Sf, 0, NoRd>(type, amount);
}
template <bool Sub, bool S, bool Sf, bool NoRd, unsigned Fwd>
static uint64_t addsub_fast_fwd(unsigned type, unsigned amount) {
    if (amount == 0) return G(gadget_addsub_reg<Sub, S, Sf, true, 4, NoRd, Fwd>);
    switch (type) {
        case 0: return G(gadget_addsub_reg<Sub, S, Sf, true, 0, NoRd, Fwd>);
        case 1: return G(gadget_addsub_reg<Sub, S, Sf, true, 1, NoRd, Fwd>);
        default: return G(gadget_addsub_reg<Sub, S, Sf, true, 2, NoRd, Fwd>);
    }
}
template <bool Sub, bool S, bool Sf, bool NoRd = false>
static uint64_t addsub_fast(unsigned type, unsigned amount, unsigned fwd = 0) {
    return fwd == 1 ? addsub_fast_fwd<Sub, S, Sf, NoRd, 1>(type, amount)
           : fwd == 2 ? addsub_fast_fwd<Sub, S, Sf, NoRd, 2>(type, amount)
                      : addsub_fast_fwd<Sub, S, Sf, NoRd, 0>(type, amount);
}
using fast_pick = uint64_t (*)(unsigned type, unsigned amount, unsigned fwd);

// Which operand the value register can stand in for: 1 Rn, 2 Rm, 0 neither.
static unsigned fwd_operand(const struct gen_state* s, unsigned rn, unsigned rm) {
    if (s->fwd_reg == GEN_NO_REG) return 0;
    return s->fwd_reg == rn ? 1 : s->fwd_reg == rm ? 2 : 0;
}

template <unsigned Op>
static uint64_t dp3_forwarded_op(bool sf, bool noa, unsigned fwd) {
#define DP3F(sfv, noav) (fwd == 1 ? G(gadget_dp3<Op, sfv, true, noav, 1>) : G(gadget_dp3<Op, sfv, true, noav, 2>))
    return sf ? (noa ? DP3F(true, true) : DP3F(true, false)) : (noa ? DP3F(false, true) : DP3F(false, false));
#undef DP3F
}
static uint64_t dp3_forwarded(int op, bool sf, bool noa, unsigned fwd) {
    static uint64_t (*const pick[8])(bool, bool, unsigned) = {
        dp3_forwarded_op<0>, dp3_forwarded_op<1>, dp3_forwarded_op<2>, dp3_forwarded_op<3>,
        dp3_forwarded_op<4>, dp3_forwarded_op<5>, dp3_forwarded_op<6>, dp3_forwarded_op<7>};
    return pick[op](sf, noa, fwd);
}

int gen_dp_reg(struct gen_state* s, uint32_t insn) {
    bool sf = insn >> 31;
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
    bool op1 = insn & (1u << 28);
    if (!op1) {
        unsigned amount = (insn >> 10) & 0x3f, type = (insn >> 22) & 3;
        bool extended_form = (insn & (1u << 24)) && (insn & (1u << 21));
        if (!sf && amount >= 32 && !extended_form) return gen_undefined(s);
        if (!(insn & (1u << 24))) {  // logical shifted register
            unsigned opc = (insn >> 29) & 3;
            bool N = insn & (1u << 21);
            if (opc == 1 && !N && rn == 31 && amount == 0) {  // MOV
                if (rd != 31 && rm != 31) {
                    gen(s, sf ? G(gadget_mov_reg_fast) : G(gadget_mov_reg32_fast));
                    s->value_reg = rd;
                } else {
                    gen(s, sf ? G(gadget_mov_reg) : G(gadget_mov_reg32));
                }
                gen(s, W(rd, rm, 0, sf));
                return 1;
            }
            static const uint64_t table[4][2][2] = {
                {{G(gadget_logic_reg<0, false, false>), G(gadget_logic_reg<0, false, true>)},
                 {G(gadget_logic_reg<0, true, false>), G(gadget_logic_reg<0, true, true>)}},
                {{G(gadget_logic_reg<1, false, false>), G(gadget_logic_reg<1, false, true>)},
                 {G(gadget_logic_reg<1, true, false>), G(gadget_logic_reg<1, true, true>)}},
                {{G(gadget_logic_reg<2, false, false>), G(gadget_logic_reg<2, false, true>)},
                 {G(gadget_logic_reg<2, true, false>), G(gadget_logic_reg<2, true, true>)}},
                {{G(gadget_logic_reg<3, false, false>), G(gadget_logic_reg<3, false, true>)},
                 {G(gadget_logic_reg<3, true, false>), G(gadget_logic_reg<3, true, true>)}},
            };
            static const fast_pick fast[4][2][2] = {
                {{logic_fast<0, false, false>, logic_fast<0, false, true>}, {logic_fast<0, true, false>, logic_fast<0, true, true>}},
                {{logic_fast<1, false, false>, logic_fast<1, false, true>}, {logic_fast<1, true, false>, logic_fast<1, true, true>}},
                {{logic_fast<2, false, false>, logic_fast<2, false, true>}, {logic_fast<2, true, false>, logic_fast<2, true, true>}},
                {{logic_fast<3, false, false>, logic_fast<3, false, true>}, {logic_fast<3, true, false>, logic_fast<3, true, true>}},
            };
            bool f_ok = rd != 31 && rn != 31 && rm != 31;
            // TST has a fast member of its own, as CMP does.
            static const fast_pick tst[2][2] = {{logic_fast<3, false, false, true>, logic_fast<3, false, true, true>},
                                                {logic_fast<3, true, false, true>, logic_fast<3, true, true, true>}};
            if (opc == 3 && rd == 31 && rn != 31 && rm != 31)
                gen(s, tst[N][sf](type, amount, fwd_operand(s, rn, rm)));
            else
                gen(s, f_ok ? fast[opc][N][sf](type, amount, fwd_operand(s, rn, rm)) : table[opc][N][sf]);
            gen(s, W(rd, rn, rm, sf) | ((uint64_t)type << 25) | ((uint64_t)amount << 27));
            if (f_ok) s->value_reg = rd;
            return 1;
        }
        bool sub = insn & (1u << 30), S = insn & (1u << 29);
        if (!(insn & (1u << 21))) {  // add/sub shifted
            if (type == 3) return gen_undefined(s);
            if (sub && S && amount == 0 && type == 0)
                if (int fused = try_fuse_bcond(s, sf, false, W(rd, rn, rm, sf), rd != 31, rn != 31 && rm != 31))
                    return fused == 1;
            bool f_ok = rd != 31 && rn != 31 && rm != 31;
            unsigned fwd = f_ok || (S && rd == 31) ? fwd_operand(s, rn, rm) : 0;
#define ASR(sb, st) (f_ok ? (sf ? addsub_fast<sb, st, true>(type, amount, fwd) : addsub_fast<sb, st, false>(type, amount, fwd)) \
                          : SF_PAIR(gadget_addsub_reg, sb, st))
            uint64_t g = sub ? (S ? ASR(true, true) : ASR(true, false)) : (S ? ASR(false, true) : ASR(false, false));
#undef ASR
            if (S && rd == 31 && rn != 31 && rm != 31)  // CMP / CMN
                g = sub ? (sf ? addsub_fast<true, true, true, true>(type, amount, fwd)
                              : addsub_fast<true, true, false, true>(type, amount, fwd))
                        : (sf ? addsub_fast<false, true, true, true>(type, amount, fwd)
                              : addsub_fast<false, true, false, true>(type, amount, fwd));
            gen(s, g);
            gen(s, W(rd, rn, rm, sf) | ((uint64_t)type << 25) | ((uint64_t)amount << 27));
            if (f_ok) s->value_reg = rd;
            return 1;
        }
        // add/sub extended
        unsigned option = (insn >> 13) & 7, imm3 = (insn >> 10) & 7;
        if (type != 0 || imm3 > 4) return gen_undefined(s);
#define EXT_OPTIONS(sb, st, sfv)                                                                      \
    {G(gadget_addsub_ext<sb, st, sfv, 0>), G(gadget_addsub_ext<sb, st, sfv, 1>),                       \
     G(gadget_addsub_ext<sb, st, sfv, 2>), G(gadget_addsub_ext<sb, st, sfv, 3>),                       \
     G(gadget_addsub_ext<sb, st, sfv, 4>), G(gadget_addsub_ext<sb, st, sfv, 5>),                       \
     G(gadget_addsub_ext<sb, st, sfv, 6>), G(gadget_addsub_ext<sb, st, sfv, 7>)}
        static const uint64_t ext[2][2][2][8] = {
            {{EXT_OPTIONS(false, false, false), EXT_OPTIONS(false, false, true)},
             {EXT_OPTIONS(false, true, false), EXT_OPTIONS(false, true, true)}},
            {{EXT_OPTIONS(true, false, false), EXT_OPTIONS(true, false, true)},
             {EXT_OPTIONS(true, true, false), EXT_OPTIONS(true, true, true)}}};
#undef EXT_OPTIONS
        gen(s, ext[sub][S][sf][option]);
        gen(s, W(rd, rn, rm, sf) | ((uint64_t)imm3 << 27) | ((uint64_t)option << 33));
        return 1;
    }
    unsigned op2 = (insn >> 21) & 15;
    if (op2 == 0) {
        if (((insn >> 10) & 0x3f) != 0) return gen_undefined(s);
        bool sub = insn & (1u << 30), S = insn & (1u << 29);
        uint64_t g = sub ? (S ? SF_PAIR(gadget_adc, true, true) : SF_PAIR(gadget_adc, true, false))
                         : (S ? SF_PAIR(gadget_adc, false, true) : SF_PAIR(gadget_adc, false, false));
        gen(s, g);
        gen(s, W(rd, rn, rm, sf));
        return 1;
    }
    if (op2 == 2) {  // conditional compare
        if (!(insn & (1u << 29)) || (insn & (1u << 10)) || (insn & (1u << 4))) return gen_undefined(s);
        bool sub = insn & (1u << 30), imm = insn & (1u << 11);
        bool fast = rn != 31 && (imm || rm != 31);
#define CC(sb, im) (fast ? (sf ? G(gadget_ccmp<sb, im, true, true>) : G(gadget_ccmp<sb, im, false, true>)) \
                         : SF_PAIR(gadget_ccmp, sb, im))
        uint64_t g = sub ? (imm ? CC(true, true) : CC(true, false)) : (imm ? CC(false, true) : CC(false, false));
#undef CC
        gen(s, g);
        unsigned cond = (insn >> 12) & 15;
        gen(s, W(0, rn, rm, sf) | ((uint64_t)cond << 36) | ((uint64_t)(insn & 15) << 40) |
                   ((uint64_t)kCondMasks.m[cond] << 48));
        return 1;
    }
    if (op2 == 4) {  // conditional select
        if (insn & (1u << 29) || ((insn >> 11) & 1)) return gen_undefined(s);
        unsigned op = (((insn >> 30) & 1) << 1) | ((insn >> 10) & 1);
        static const uint64_t table[4][2] = {
            {G(gadget_csel<0, false>), G(gadget_csel<0, true>)},
            {G(gadget_csel<1, false>), G(gadget_csel<1, true>)},
            {G(gadget_csel<2, false>), G(gadget_csel<2, true>)},
            {G(gadget_csel<3, false>), G(gadget_csel<3, true>)},
        };
        static const uint64_t fast[4][2] = {
            {G(gadget_csel<0, false, true>), G(gadget_csel<0, true, true>)},
            {G(gadget_csel<1, false, true>), G(gadget_csel<1, true, true>)},
            {G(gadget_csel<2, false, true>), G(gadget_csel<2, true, true>)},
            {G(gadget_csel<3, false, true>), G(gadget_csel<3, true, true>)},
        };
        static const uint64_t cset[2][2] = {{G(gadget_cset<false, false>), G(gadget_cset<false, true>)},
                                            {G(gadget_cset<true, false>), G(gadget_cset<true, true>)}};
        unsigned cond = (insn >> 12) & 15;
#define Z(z) {{G(gadget_csel<0, false, true, z>), G(gadget_csel<0, true, true, z>)}, \
              {G(gadget_csel<1, false, true, z>), G(gadget_csel<1, true, true, z>)}, \
              {G(gadget_csel<2, false, true, z>), G(gadget_csel<2, true, true, z>)}, \
              {G(gadget_csel<3, false, true, z>), G(gadget_csel<3, true, true, z>)}}
        static const uint64_t one_zero[2][4][2] = {Z(1), Z(2)};
#undef Z
        if (rd != 31 && rn == 31 && rm == 31 && (op == 1 || op == 2))
            gen(s, cset[op == 2][sf]);
        else if (rd != 31 && (rn == 31) != (rm == 31))
            gen(s, one_zero[rm == 31][op][sf]);
        else
            gen(s, rd != 31 && rn != 31 && rm != 31 ? fast[op][sf] : table[op][sf]);
        gen(s, W(rd, rn, rm, sf) | ((uint64_t)cond << 36) | ((uint64_t)kCondMasks.m[cond] << 48));
        return 1;
    }
    if (op2 == 6) {
        unsigned opcode = (insn >> 10) & 0x3f;
        if (insn & (1u << 30)) {  // one source
            if (rm != 0 || (insn & (1u << 29))) return gen_undefined(s);
#define D1(op, fast) {G(gadget_dp1<op, false, fast>), G(gadget_dp1<op, true, fast>)}
            static const uint64_t table[2][6][2] = {
                {D1(0, false), D1(1, false), D1(2, false), D1(3, false), D1(4, false), D1(5, false)},
                {D1(0, true), D1(1, true), D1(2, true), D1(3, true), D1(4, true), D1(5, true)}};
#undef D1
            int op = -1;
            switch (opcode) {
                case 0: op = 0; break;
                case 1: op = 1; break;
                case 2: op = sf ? 2 : 2; break;  // REV32 (sf) / REV (W)
                case 3: op = sf ? 3 : -1; break;
                case 4: op = 4; break;
                case 5: op = 5; break;
            }
            if (op < 0) return gen_undefined(s);
            gen(s, table[rd != 31 && rn != 31][op][sf]);
            gen(s, W(rd, rn, 0, sf));
            return 1;
        }
        if (insn & (1u << 29)) return gen_undefined(s);
        int op = -1;
        switch (opcode) {
            case 2: op = 0; break;
            case 3: op = 1; break;
            case 8: op = 2; break;
            case 9: op = 3; break;
            case 10: op = 4; break;
            case 11: op = 5; break;
        }
        if (op >= 0) {
#define D2(op, fast) {G(gadget_dp2<op, false, fast>), G(gadget_dp2<op, true, fast>)}
            static const uint64_t table[2][6][2] = {
                {D2(0, false), D2(1, false), D2(2, false), D2(3, false), D2(4, false), D2(5, false)},
                {D2(0, true), D2(1, true), D2(2, true), D2(3, true), D2(4, true), D2(5, true)}};
#undef D2
            gen(s, table[rd != 31 && rn != 31 && rm != 31][op][sf]);
            gen(s, W(rd, rn, rm, sf));
            return 1;
        }
        if ((opcode & 0x38) == 0x10) {  // CRC32
            unsigned sz = opcode & 3;
            bool c = opcode & 4;
            if ((sz == 3) != sf) return gen_undefined(s);
            static const uint64_t table[2][4] = {
                {G(gadget_crc32<0, false>), G(gadget_crc32<1, false>), G(gadget_crc32<2, false>), G(gadget_crc32<3, false>)},
                {G(gadget_crc32<0, true>), G(gadget_crc32<1, true>), G(gadget_crc32<2, true>), G(gadget_crc32<3, true>)},
            };
            gen(s, table[c][sz]);
            gen(s, W(rd, rn, rm, sf));
            return 1;
        }
        return gen_undefined(s);
    }
    if (op2 & 8) {  // three source
        unsigned op31 = (insn >> 21) & 7, o0 = (insn >> 15) & 1, ra = (insn >> 10) & 31;
        if ((insn >> 29) & 3) return gen_undefined(s);
        int op = -1;
        if (op31 == 0) op = o0;
        else if (sf && op31 == 1) op = 2 + o0;
        else if (sf && op31 == 2 && !o0) op = 4;
        else if (sf && op31 == 5) op = 5 + o0;
        else if (sf && op31 == 6 && !o0) op = 7;
        if (op < 0) return gen_undefined(s);
        static const uint64_t table[8][2] = {
            {G(gadget_dp3<0, false>), G(gadget_dp3<0, true>)}, {G(gadget_dp3<1, false>), G(gadget_dp3<1, true>)},
            {G(gadget_dp3<2, false>), G(gadget_dp3<2, true>)}, {G(gadget_dp3<3, false>), G(gadget_dp3<3, true>)},
            {G(gadget_dp3<4, false>), G(gadget_dp3<4, true>)}, {G(gadget_dp3<5, false>), G(gadget_dp3<5, true>)},
            {G(gadget_dp3<6, false>), G(gadget_dp3<6, true>)}, {G(gadget_dp3<7, false>), G(gadget_dp3<7, true>)},
        };
        static const uint64_t fast[8][2] = {
            {G(gadget_dp3<0, false, true>), G(gadget_dp3<0, true, true>)}, {G(gadget_dp3<1, false, true>), G(gadget_dp3<1, true, true>)},
            {G(gadget_dp3<2, false, true>), G(gadget_dp3<2, true, true>)}, {G(gadget_dp3<3, false, true>), G(gadget_dp3<3, true, true>)},
            {G(gadget_dp3<4, false, true>), G(gadget_dp3<4, true, true>)}, {G(gadget_dp3<5, false, true>), G(gadget_dp3<5, true, true>)},
            {G(gadget_dp3<6, false, true>), G(gadget_dp3<6, true, true>)}, {G(gadget_dp3<7, false, true>), G(gadget_dp3<7, true, true>)},
        };
        static const uint64_t fast_noa[8][2] = {
            {G(gadget_dp3<0, false, true, true>), G(gadget_dp3<0, true, true, true>)},
            {G(gadget_dp3<1, false, true, true>), G(gadget_dp3<1, true, true, true>)},
            {G(gadget_dp3<2, false, true, true>), G(gadget_dp3<2, true, true, true>)},
            {G(gadget_dp3<3, false, true, true>), G(gadget_dp3<3, true, true, true>)},
            {G(gadget_dp3<4, false, true, true>), G(gadget_dp3<4, true, true, true>)},
            {G(gadget_dp3<5, false, true, true>), G(gadget_dp3<5, true, true, true>)},
            {G(gadget_dp3<6, false, true, true>), G(gadget_dp3<6, true, true, true>)},
            {G(gadget_dp3<7, false, true, true>), G(gadget_dp3<7, true, true, true>)},
        };
        bool f_ok = rd != 31 && rn != 31 && rm != 31;
        unsigned fwd = f_ok ? fwd_operand(s, rn, rm) : 0;
        if (!f_ok)
            gen(s, table[op][sf]);
        else if (fwd)
            gen(s, dp3_forwarded(op, sf, ra == 31, fwd));
        else
            gen(s, ra == 31 ? fast_noa[op][sf] : fast[op][sf]);
        gen(s, W(rd, rn, rm, sf) | ((uint64_t)ra << 48));
        if (f_ok) s->value_reg = rd;
        return 1;
    }
    return gen_undefined(s);
}

// ---- loops whose copies rename registers (see loop_rename.cpp) ----
// In such a loop's copies the guest registers live in other slots of the
// register file than their own; these members put them back and leave
// the copies.

// A parallel move: [count][entries, four to a word][...].  Each entry of
// 16 bits is a destination (bits 0-4), a source (bits 8-12) and whether
// the value is the source's low half zero-extended (bit 15).  Every source
// is read before any destination is written, so the moves may form
// cycles.  Leave: a successor word follows the entries, through which the
// member leaves; otherwise the next member follows them.
template <bool Leave>
static GADGET(gadget_move_table) {
    unsigned n = (unsigned)ip[0] & 0xff, words = (n + 3) / 4;
    uint64_t v[32];
    for (unsigned i = 0; i < n; i++) {
        unsigned e = (unsigned)(ip[1 + i / 4] >> (16 * (i % 4))) & 0xffff;
        uint64_t x = f->cpu.regs[(e >> 8) & 31];
        v[i] = e & 0x8000 ? (uint32_t)x : x;
    }
    for (unsigned i = 0; i < n; i++) f->cpu.regs[(ip[1 + i / 4] >> (16 * (i % 4))) & 31] = v[i];
    if (Leave) SUCCESSOR_TRANSFER(__atomic_load_n(&ip[1 + words], __ATOMIC_RELAXED), 1);
    NEXT(1 + words);
}

// A copy's closing CMP and B.cond: [compare word: byte 1 Rn, byte 2 Rm,
// neither 31, or Imm, the immediate in bits 32-63][exit offset].  Taken,
// the next copy follows; not taken, the members `exit offset` words from
// the exit offset run (the copy's move back, which then leaves the block).
// Quiet: see pair_ops::copy_goes_on.
template <unsigned Cond, bool Sf, bool Imm, bool Quiet>
static GADGET(gadget_cmp_bcond_local) {
    uint64_t a = f->cpu.regs[RN];
    uint64_t b = Imm ? word_hi32(ip) : f->cpu.regs[RM];
    if (__builtin_expect(pair_ops::copy_goes_on<false, Cond, Sf, Quiet>(f, a, b, nullptr), 1)) NEXT(2);
    const uint64_t* at = ip + 1 + ip[1];
    GADGET_TAIL(kExitTransfer + 1, reinterpret_cast<Gadget>(at[0]), at + 1, addr);
}

// The same for a loop counted down by a SUBS (its difference written to
// Rd, byte 0, whichever way the branch goes), which the copies place
// right before their branch.
template <unsigned Cond, bool Sf, bool Imm, bool Quiet>
static GADGET(gadget_subs_bcond_local) {
    uint64_t a = f->cpu.regs[RN];
    uint64_t b = Imm ? word_hi32(ip) : f->cpu.regs[RM];
    if (__builtin_expect(pair_ops::copy_goes_on<true, Cond, Sf, Quiet>(f, a, b, &f->cpu.regs[RD]), 1)) NEXT(2);
    const uint64_t* at = ip + 1 + ip[1];
    GADGET_TAIL(kExitTransfer + 1, reinterpret_cast<Gadget>(at[0]), at + 1, addr);
}

namespace {
template <bool Subs, bool Sf, bool Imm, bool Quiet, unsigned... C>
constexpr std::array<uint64_t, 14> cmp_local_table(std::integer_sequence<unsigned, C...>) {
    if constexpr (Subs)
        return {{G(gadget_subs_bcond_local<C, Sf, Imm, Quiet>)...}};
    else
        return {{G(gadget_cmp_bcond_local<C, Sf, Imm, Quiet>)...}};
}
template <bool Subs, bool Quiet>
constexpr std::array<std::array<std::array<uint64_t, 14>, 2>, 2> cmp_local_tables() {
    constexpr auto c = std::make_integer_sequence<unsigned, 14>{};
    return {{{cmp_local_table<Subs, false, false, Quiet>(c), cmp_local_table<Subs, false, true, Quiet>(c)},
             {cmp_local_table<Subs, true, false, Quiet>(c), cmp_local_table<Subs, true, true, Quiet>(c)}}};
}
// [subs][quiet][sf][imm][cond]
const std::array<std::array<std::array<uint64_t, 14>, 2>, 2> kCmpLocal[2][2] = {
    {cmp_local_tables<false, false>(), cmp_local_tables<false, true>()},
    {cmp_local_tables<true, false>(), cmp_local_tables<true, true>()}};
}  // namespace

uint64_t gen_move_table_member(bool leave) { return leave ? G(gadget_move_table<true>) : G(gadget_move_table<false>); }
uint64_t gen_cmp_local_member(bool subs, bool sf, bool imm, unsigned cond, bool quiet) {
    return cond < 14 ? kCmpLocal[subs][quiet][sf][imm][cond] : 0;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_int
#include "Emulator/jit/likely_successor_aliases.h"
