// Advanced SIMD half-precision forms (vector and scalar) on the software
// arithmetic of fp16_ops.h, and their decoder.
//
// Operand word as for the other SIMD gadgets: bits 0-4 Rd, 8-12 Rn, 16-20
// Rm, 26 Q, 27 scalar (one lane), 32-39 element index, 40-47 fraction bits.
#include "Emulator/jit/fp16_ops.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/simd.h"

// Translates half-precision SIMD instructions into gadget words and runs them lane by lane. At
// translation time gen_vector_fp16 matches the encoding class, picks a template instance through
// one of the *_gadget selectors and emits two words: the gadget and an operand word packed by VH.
// At run time the gadget unpacks that word with the macros below, computes its lanes between
// fp16_enter and fp16_leave, stores the whole register and steps over the operand word with
// NEXT(1). VH and these macros must therefore agree on the bit positions, and the macros need a
// variable named ip in scope.
#define RD fld(ip[0], 0, 5)
#define RN fld(ip[0], 8, 5)
#define RM fld(ip[0], 16, 5)
#define QB fld(ip[0], 26, 1)
#define ONE fld(ip[0], 27, 1)
#define IMM fld(ip[0], 32, 8)
#define IMM2 fld(ip[0], 40, 8)

namespace {

// Three-operand lane operations beyond the FpOp numbering.
enum { H_FMLA = 100, H_FMLS, H_CMEQ, H_CMGE, H_CMGT, H_ACGE, H_ACGT };

// d is the old destination lane and matters only to the two multiply-add cases, where it is the
// addend. The compares pick their relation by number: 0 equal, 1 greater or equal, 2 greater, and
// 3 and 4 the same two on magnitudes.
uint16_t h_lane3(const fp_ctx& c, int op, uint16_t a, uint16_t b, uint16_t d) {
    switch (op) {
        case H_FMLA: return h_muladd(c, d, a, b);
        // Flipping the sign bit of one factor gives d - a * b through the same h_muladd call, with
        // no separate negation of a product.
        case H_FMLS: return h_muladd(c, d, a ^ 0x8000, b);
        case H_CMEQ: return h_cmp_mask(c, 0, a, b);
        case H_CMGE: return h_cmp_mask(c, 1, a, b);
        case H_CMGT: return h_cmp_mask(c, 2, a, b);
        case H_ACGE: return h_cmp_mask(c, 3, a, b);
        case H_ACGT: return h_cmp_mask(c, 4, a, b);
        default: return h_binop(c, op, a, b);
    }
}

// Two-register lane operations.
enum {
    // The order matters. h_lane2 subtracts HU_RINTN to get a rounding mode, and takes the
    // conversions as five signed kinds followed by five unsigned ones in the same N, P, M, Z, A
    // order.
    HU_ABS, HU_NEG, HU_SQRT, HU_RINTN, HU_RINTP, HU_RINTM, HU_RINTZ, HU_RINTA, HU_RINTX, HU_RINTI,
    HU_CVTNS, HU_CVTPS, HU_CVTMS, HU_CVTZS, HU_CVTAS, HU_CVTNU, HU_CVTPU, HU_CVTMU, HU_CVTZU, HU_CVTAU,
    HU_SCVTF, HU_UCVTF, HU_CMGT0, HU_CMEQ0, HU_CMLT0, HU_CMGE0, HU_CMLE0, HU_RECPE, HU_RSQRTE, HU_RECPX,
};

uint16_t h_lane2(const fp_ctx& c, int kind, uint16_t x, unsigned fb) {
    switch (kind) {
        // Absolute value and negation touch only the sign bit and bypass the context, so a NaN
        // keeps its payload and no floating-point state is consulted.
        case HU_ABS: return x & 0x7fff;
        case HU_NEG: return x ^ 0x8000;
        case HU_SQRT: return h_sqrt(c, x);
        // The distance from HU_RINTN is the mode: 0 nearest even, 1 up, 2 down, 3 toward zero.
        // HU_RINTA is not next to these and passes 4 (ties away) by hand.
        case HU_RINTN: case HU_RINTP: case HU_RINTM: case HU_RINTZ: return h_round_int(c, x, kind - HU_RINTN, false);
        case HU_RINTA: return h_round_int(c, x, 4, false);
        case HU_RINTX: return h_round_int(c, x, fpcr_rounding(c.fpcr()), true);
        case HU_RINTI: return h_round_int(c, x, fpcr_rounding(c.fpcr()), false);
        case HU_CVTNS: case HU_CVTPS: case HU_CVTMS: case HU_CVTZS: case HU_CVTAS:
        case HU_CVTNU: case HU_CVTPU: case HU_CVTMU: case HU_CVTZU: case HU_CVTAU: {
            // k runs from 0 to 9: k % 5 is the rounding mode and k >= 5 means unsigned. HU_CVTMU
            // gives k = 7, so mode 2 (down) and an unsigned result.
            int k = kind - HU_CVTNS;
            int mode = k % 5 == 4 ? 4 : k % 5;
            return (uint16_t)h_to_int(c, x, mode, k >= 5, 16, fb);
        }
        // h_from_int takes a magnitude and a sign. 0xfffe becomes 2 with the sign set; 0x8000
        // negates to itself in 16 bits, which read as unsigned is the right magnitude, 32768.
        case HU_SCVTF: return h_from_int(c, (x & 0x8000) ? (uint16_t)(0 - x) : x, x & 0x8000, fb);
        case HU_UCVTF: return h_from_int(c, x, false, fb);
        case HU_CMGT0: return h_cmp_mask(c, 2, x, 0);
        case HU_CMGE0: return h_cmp_mask(c, 1, x, 0);
        case HU_CMEQ0: return h_cmp_mask(c, 0, x, 0);
        // Less-than has no relation number of its own, so the operands are swapped: x < 0 is
        // tested as 0 > x, and x <= 0 below as 0 >= x.
        case HU_CMLT0: return h_cmp_mask(c, 2, 0, x);
        case HU_CMLE0: return h_cmp_mask(c, 1, 0, x);
        case HU_RECPE: return h_recpe(c, x);
        case HU_RSQRTE: return h_rsqrte(c, x);
        default: return h_recpx(c, x);
    }
}

// memcpy keeps the access free of aliasing and alignment trouble. The index is not checked and
// must be 0 to 7.
inline uint16_t hlane(const vreg& v, unsigned i) {
    uint16_t h;
    memcpy(&h, v.b + 2 * i, 2);
    return h;
}
inline void set_hlane(vreg& v, unsigned i, uint16_t h) { memcpy(v.b + 2 * i, &h, 2); }

// The scalar bit is tested before Q because scalar encodings have bit 30 set as well, so their
// operand word carries both flags.
inline unsigned lanes_of(const uint64_t* ip) { return ONE ? 1 : QB ? 8 : 4; }

// Lane-wise (Pair: the pairwise forms over Rn:Rm).
template <int Op, bool Pair>
GADGET(gadget_vech3) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    unsigned n = lanes_of(ip);
    // Sources are copied and the result is built apart in r, so Rd may be the same register as Rn
    // or Rm, which matters most to the pairwise form that reads lanes other than the one it
    // writes.
    const vreg a = f->cpu.vregs[RN], b = f->cpu.vregs[RM], d = f->cpu.vregs[RD];
    // Lanes from n up stay zero, so a 64-bit or scalar form clears the rest of Rd.
    vreg r = {};
    for (unsigned i = 0; i < n; i++) {
        uint16_t x, y;
        if (Pair) {
            const vreg& src = i < n / 2 ? a : b;
            // The lower half of the result comes from Rn and the upper from Rm. With n = 8, i = 5
            // reads Rm with j = (5 % 4) * 2 = 2, so lanes 2 and 3. n must not be 1, or n / 2 would
            // be a zero divisor; gen_three_same refuses the scalar pairwise encodings.
            unsigned j = (i % (n / 2)) * 2;
            x = hlane(src, j);
            y = hlane(src, j + 1);
        } else {
            x = hlane(a, i);
            y = hlane(b, i);
        }
        set_hlane(r, i, h_lane3(c, Op, x, y, hlane(d, i)));
    }
    fp16_leave(saved);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

template <int Kind>
GADGET(gadget_vech2) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    unsigned n = lanes_of(ip);
    const vreg a = f->cpu.vregs[RN];
    vreg r = {};
    // IMM2 is nonzero only for the fixed-point conversions; the other forms leave bits 40-47 of
    // the operand word clear.
    for (unsigned i = 0; i < n; i++) set_hlane(r, i, h_lane2(c, Kind, hlane(a, i), IMM2));
    fp16_leave(saved);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// By element: the element IMM of Rm stands for every lane of the second operand.
template <int Op>
GADGET(gadget_vech_elem) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    unsigned n = lanes_of(ip);
    const vreg a = f->cpu.vregs[RN], d = f->cpu.vregs[RD];
    // Read once, before Rd is stored, so Rm may also be the destination. The decoder builds IMM
    // from three bits, which keeps it within the eight lanes.
    uint16_t e = hlane(f->cpu.vregs[RM], IMM);
    vreg r = {};
    for (unsigned i = 0; i < n; i++) set_hlane(r, i, h_lane3(c, Op, hlane(a, i), e, hlane(d, i)));
    fp16_leave(saved);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Across lanes and the scalar pairwise forms: the lanes combined in a tree
// of pairs (lanes 0-1, 2-3, ... then the pairs' results), ONE giving the
// two-lane scalar pairwise form.
template <int Op>
GADGET(gadget_vech_reduce) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    unsigned n = ONE ? 2 : QB ? 8 : 4;
    const vreg a = f->cpu.vregs[RN];
    uint16_t v[8];
    for (unsigned i = 0; i < n; i++) v[i] = hlane(a, i);
    // Works in place because step i writes v[i] after reading v[2i] and v[2i + 1], and later steps
    // read only higher entries. Eight lanes take three passes, leaving 4, 2 and then 1 value.
    for (; n > 1; n /= 2)
        for (unsigned i = 0; i < n / 2; i++) v[i] = h_binop(c, Op, v[2 * i], v[2 * i + 1]);
    vreg r = {};
    set_hlane(r, 0, v[0]);
    fp16_leave(saved);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// FCVTL (halves of the lower or, with Q, upper half to singles) and FCVTN
// (singles to the lower half, or the upper half with Q keeping the lower).
template <bool Narrow>
GADGET(gadget_vech_fcvt) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    const vreg a = f->cpu.vregs[RN];
    vreg r;
    if (Narrow) {
        // With Q the old Rd is the starting value, so its lower four lanes survive; without Q the
        // upper half ends up zero.
        r = QB ? f->cpu.vregs[RD] : vreg{};
        for (unsigned i = 0; i < 4; i++) set_hlane(r, (QB ? 4 : 0) + i, h_from_single(c, a.f[i]));
    } else {
        r = {};
        for (unsigned i = 0; i < 4; i++) {
            double d = fp_h_to_d(c, hlane(a, (QB ? 4 : 0) + i));
            // A half fits a single exactly, so the plain cast neither rounds nor overflows. A NaN
            // takes fp_d_to_s with the context instead of relying on the host's cast.
            r.f[i] = std::isnan(d) ? fp_d_to_s(c, d) : (float)d;
        }
    }
    fp16_leave(saved);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Bits 32 and up are left zero for callers to OR in an element index or a fraction-bit count. For
// example, rd 1, rn 2, rm 3 with q gives 0x04030201.
uint64_t VH(unsigned rd, unsigned rn, unsigned rm, bool q, bool one) {
    return rd | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)q << 26) | ((uint64_t)one << 27);
}

// Turns a run-time operation number into a template instance. An operation added to kThreeSame
// also needs a case here, otherwise 0 is emitted in place of a gadget.
template <bool Pair>
uint64_t vech3_gadget(int op) {
#define C(o) \
    case o: return G(gadget_vech3<o, Pair>);
    switch (op) {
        C(F_ADD) C(F_SUB) C(F_MUL) C(F_DIV) C(F_MAX) C(F_MIN) C(F_MAXNM) C(F_MINNM) C(F_ABD) C(F_MULX) C(F_RECPS)
        C(F_RSQRTS) C(H_FMLA) C(H_FMLS) C(H_CMEQ) C(H_CMGE) C(H_CMGT) C(H_ACGE) C(H_ACGT)
        default: return 0;
    }
#undef C
}

uint64_t vech2_gadget(int k) {
#define C(o) \
    case o: return G(gadget_vech2<o>);
    switch (k) {
        C(HU_ABS) C(HU_NEG) C(HU_SQRT) C(HU_RINTN) C(HU_RINTP) C(HU_RINTM) C(HU_RINTZ) C(HU_RINTA) C(HU_RINTX)
        C(HU_RINTI) C(HU_CVTNS) C(HU_CVTPS) C(HU_CVTMS) C(HU_CVTZS) C(HU_CVTAS) C(HU_CVTNU) C(HU_CVTPU)
        C(HU_CVTMU) C(HU_CVTZU) C(HU_CVTAU) C(HU_SCVTF) C(HU_UCVTF) C(HU_CMGT0) C(HU_CMEQ0) C(HU_CMLT0)
        C(HU_CMGE0) C(HU_CMLE0) C(HU_RECPE) C(HU_RSQRTE) C(HU_RECPX)
        default: return 0;
    }
#undef C
}

// The default stands for F_MINNM, so a caller must pass one of the five operations handled here;
// gen_vector_fp16 does.
uint64_t reduce_gadget(int op) {
    switch (op) {
        case F_ADD: return G(gadget_vech_reduce<F_ADD>);
        case F_MAX: return G(gadget_vech_reduce<F_MAX>);
        case F_MIN: return G(gadget_vech_reduce<F_MIN>);
        case F_MAXNM: return G(gadget_vech_reduce<F_MAXNM>);
        default: return G(gadget_vech_reduce<F_MINNM>);
    }
}

// Three-same (FP16): index U * 16 + a * 8 + opcode; -1 unallocated, and
// the pairwise members flagged by kPair.
constexpr int kPair = 1000;
// U 1, a 0, opcode 2 gives index 18, kPair + F_ADD: the pairwise add. The offset only works while
// operation numbers stay below kPair.
const int kThreeSame[32] = {
    F_MAXNM, H_FMLA, F_ADD, F_MULX, H_CMEQ, -1, F_MAX, F_RECPS,                          // U 0, a 0
    F_MINNM, H_FMLS, F_SUB, -1, -1, -1, F_MIN, F_RSQRTS,                                 // U 0, a 1
    kPair + F_MAXNM, -1, kPair + F_ADD, F_MUL, H_CMGE, H_ACGE, kPair + F_MAX, F_DIV,     // U 1, a 0
    kPair + F_MINNM, -1, F_ABD, -1, H_CMGT, H_ACGT, kPair + F_MIN, -1,                   // U 1, a 1
};

int gen_three_same(struct gen_state* s, uint32_t insn, bool scalar) {
    unsigned U = (insn >> 29) & 1, a = (insn >> 23) & 1, opcode = (insn >> 11) & 7;
    int op = kThreeSame[U * 16 + a * 8 + opcode];
    if (op < 0) return gen_undefined(s);
    bool pair = op >= kPair;
    if (pair) op -= kPair;
    // What remains for scalars is F_MULX, F_ABD, the two reciprocal steps and the register
    // compares.
    if (scalar && (pair || op == F_ADD || op == F_SUB || op == F_MUL || op == F_DIV || op == F_MAX || op == F_MIN ||
                   op == F_MAXNM || op == F_MINNM || op == H_FMLA || op == H_FMLS))
        return gen_undefined(s);
    gen(s, pair ? vech3_gadget<true>(op) : vech3_gadget<false>(op));
    gen(s, VH(insn & 31, (insn >> 5) & 31, (insn >> 16) & 31, (insn >> 30) & 1, scalar));
    return 1;
}

int gen_two_misc(struct gen_state* s, uint32_t insn, bool scalar) {
    unsigned U = (insn >> 29) & 1, a = (insn >> 23) & 1, opcode = (insn >> 12) & 31;
    // k stays -1 for a combination with no operation, and the single test after the switch turns
    // that into an undefined instruction.
    int k = -1;
    bool vector_only = false;
    switch (opcode) {
        case 0x0c: if (a) k = U ? HU_CMGE0 : HU_CMGT0; break;
        case 0x0d: if (a) k = U ? HU_CMLE0 : HU_CMEQ0; break;
        case 0x0e: if (a && !U) k = HU_CMLT0; break;
        case 0x0f: if (a) k = U ? HU_NEG : HU_ABS; vector_only = true; break;
        case 0x18: k = U ? (a ? -1 : HU_RINTA) : (a ? HU_RINTP : HU_RINTN); vector_only = true; break;
        case 0x19: k = U ? (a ? HU_RINTI : HU_RINTX) : (a ? HU_RINTZ : HU_RINTM); vector_only = true; break;
        case 0x1a: k = U ? (a ? HU_CVTPU : HU_CVTNU) : (a ? HU_CVTPS : HU_CVTNS); break;
        case 0x1b: k = U ? (a ? HU_CVTZU : HU_CVTMU) : (a ? HU_CVTZS : HU_CVTMS); break;
        case 0x1c: if (!a) k = U ? HU_CVTAU : HU_CVTAS; break;
        case 0x1d: k = a ? (U ? HU_RSQRTE : HU_RECPE) : (U ? HU_UCVTF : HU_SCVTF); break;
        case 0x1f:
            // FSQRT has only a vector form and FRECPX only a scalar one.
            if (a && U && !scalar) k = HU_SQRT;
            else if (a && !U && scalar) k = HU_RECPX;
            break;
        default: break;
    }
    if (k < 0 || (vector_only && scalar)) return gen_undefined(s);
    gen(s, vech2_gadget(k));
    gen(s, VH(insn & 31, (insn >> 5) & 31, 0, (insn >> 30) & 1, scalar));
    return 1;
}

// FMLA, FMLS, FMUL and FMULX by element on halves (size 0): index H:L:M, Rm v0-v15.
int gen_by_element(struct gen_state* s, uint32_t insn, bool scalar) {
    unsigned U = (insn >> 29) & 1, opcode = (insn >> 12) & 15;
    // H is bit 11, L bit 21 and M bit 20, so H 1, L 0, M 1 selects lane 5. As bit 20 belongs to
    // the index, only four bits are left for Rm, hence the mask of 15 below.
    unsigned index = (((insn >> 11) & 1) << 2) | (((insn >> 21) & 1) << 1) | ((insn >> 20) & 1);
    uint64_t g;
    if (opcode == 1 && !U) g = G(gadget_vech_elem<H_FMLA>);
    else if (opcode == 5 && !U) g = G(gadget_vech_elem<H_FMLS>);
    else if (opcode == 9) g = U ? G(gadget_vech_elem<F_MULX>) : G(gadget_vech_elem<F_MUL>);
    else return gen_undefined(s);
    gen(s, g);
    gen(s, VH(insn & 31, (insn >> 5) & 31, (insn >> 16) & 15, (insn >> 30) & 1, scalar) | ((uint64_t)index << 32));
    return 1;
}

}  // namespace

// Returns -1 for an encoding it does not take, emitting nothing, and 1 once both words are
// emitted. Unallocated members of the classes it does take return what gen_undefined gives.
int gen_vector_fp16(struct gen_state* s, uint32_t insn) {
    if (insn & (1u << 31)) return -1;
    bool scalar = insn & (1u << 28), q = insn & (1u << 30);
    if (scalar && !q) return -1;  // the scalar classes have bit 30 set
    unsigned rd = insn & 31, rn = (insn >> 5) & 31;
    // Three-same and two-register miscellaneous (FP16).
    if ((insn & 0x1f60c400) == 0x0e400400 || (insn & 0x1f60c400) == 0x1e400400) return gen_three_same(s, insn, scalar);
    if ((insn & 0x1f7e0c00) == 0x0e780800 || (insn & 0x1f7e0c00) == 0x1e780800) return gen_two_misc(s, insn, scalar);
    // By element with size 0.
    if ((insn & 0x1fc00400) == 0x0f000000 || (insn & 0x1fc00400) == 0x1f000000) {
        unsigned opcode = (insn >> 12) & 15;
        if (opcode == 1 || opcode == 5 || opcode == 9) return gen_by_element(s, insn, scalar);
        return -1;
    }
    // Across lanes (U 0, sz 0) and scalar pairwise (U 0, sz 0).
    if ((insn & 0x3f7e0c00) == 0x0e300800 || (insn & 0x3f7e0c00) == 0x1e300800) {
        // The mask leaves bit 23 free, and here it chooses minimum over maximum. The add exists
        // only as the scalar pair; in the scalar case ONE makes the reduce gadget combine just
        // lanes 0 and 1.
        unsigned opcode = (insn >> 12) & 31, o1 = (insn >> 23) & 1;
        int op;
        if (opcode == 0x0c) op = o1 ? F_MINNM : F_MAXNM;
        else if (opcode == 0x0f) op = o1 ? F_MIN : F_MAX;
        else if (opcode == 0x0d && scalar && !o1) op = F_ADD;
        else return -1;
        gen(s, reduce_gadget(op));
        gen(s, VH(rd, rn, 0, q, scalar));
        return 1;
    }
    // FCVTN / FCVTL between singles and halves (sz 0).
    if (!scalar && (insn & 0x3ffffc00) == 0x0e216800) {
        gen(s, G(gadget_vech_fcvt<true>));
        gen(s, VH(rd, rn, 0, q, false));
        return 1;
    }
    if (!scalar && (insn & 0x3ffffc00) == 0x0e217800) {
        gen(s, G(gadget_vech_fcvt<false>));
        gen(s, VH(rd, rn, 0, q, false));
        return 1;
    }
    // Fixed-point conversions by immediate with immh 001x.
    if ((insn & 0x1ff00400) == 0x0f100400 || (insn & 0x1ff00400) == 0x1f100400) {
        unsigned opcode = (insn >> 11) & 31, U = (insn >> 29) & 1;
        if (opcode != 0x1c && opcode != 0x1f) return -1;
        // The class match fixes bit 20 and clears bit 21, so the low five bits are 16 to 31 and fb
        // is 16 down to 1. A field of 0x1d gives 3 fraction bits.
        unsigned fb = 32 - ((insn >> 16) & 0x1f);  // 2 * esize - immh:immb
        int k = opcode == 0x1c ? (U ? HU_UCVTF : HU_SCVTF) : (U ? HU_CVTZU : HU_CVTZS);
        gen(s, vech2_gadget(k));
        gen(s, VH(rd, rn, 0, q, scalar) | ((uint64_t)fb << 40));
        return 1;
    }
    return -1;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_vec_fp16
#include "Emulator/jit/likely_successor_aliases.h"
