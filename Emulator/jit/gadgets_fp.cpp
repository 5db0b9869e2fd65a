// Scalar floating-point gadgets and their decoder.
//
// Operand word: bits 0-4 Rd, 8-12 Rn, 16-20 Rm, 24-28 Ra, 32-35 cond,
// 36-39 nzcv, 40-47 fraction bits / misc.
#include "Emulator/jit/fp16_ops.h"
#include "Emulator/jit/fp_ops.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/jit_internal.h"
#include "Emulator/jit/simd.h"

// Translates AArch64 scalar floating-point instructions into gadget words and supplies the gadgets
// that run them. gen_fp_scalar decodes one instruction, picks a template instance by type, width
// and operation, and emits its address followed by one operand word, or two for FMOV immediate. At
// run time the gadget takes its register numbers from those words, works on the registers, FPCR,
// FPSR and NZCV in f->cpu, and moves on with NEXT(n), where n must equal the number of operand
// words emitted. An fp_ctx gives the arithmetic helpers the guest's rounding control and a place
// to raise its exception flags. Fast members do the host's operation and tail-call a slow member
// when the result is a NaN.
GADGET_CC uint32_t fp_ctx::fpcr() const { return f->cpu.fpcr; }
GADGET_CC void fp_ctx::raise(uint32_t flags) const { f->cpu.fpsr |= flags; }

#if defined(__x86_64__)
// The target attribute lets the compiler use FMA instructions in this function alone, while the
// rest of the file stays runnable on a processor without them. It may therefore run only after
// kHostFma was found true; elsewhere the instruction would fault.
__attribute__((target("fma"))) GADGET_CC static double fma_insn(double a, double b, double c) {
    return __builtin_fma(a, b, c);
}
__attribute__((target("fma"))) GADGET_CC static float fma_insn(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}
// std::fma also rounds once, after the exact product and sum, so host_fma gives the same number by
// either route. A plain a * b + c would round twice and differ in the last bit.
__attribute__((noinline)) GADGET_CC static double fma_library(double a, double b, double c) { return std::fma(a, b, c); }
__attribute__((noinline)) GADGET_CC static float fma_library(float a, float b, float c) { return std::fma(a, b, c); }
// Set during static initialization, like host_has_fma below it, which copies it. Within a file
// such variables are initialized in the order they are defined, so the two must keep this order.
static const bool kHostFma = __builtin_cpu_supports("fma");
const bool host_has_fma = kHostFma;
GADGET_CC double host_fma(double a, double b, double c) { return kHostFma ? fma_insn(a, b, c) : fma_library(a, b, c); }
GADGET_CC float host_fma(float a, float b, float c) { return kHostFma ? fma_insn(a, b, c) : fma_library(a, b, c); }
#else
GADGET_CC double host_fma(double a, double b, double c) { return std::fma(a, b, c); }
GADGET_CC float host_fma(float a, float b, float c) { return std::fma(a, b, c); }
#endif

#define RD fld(ip[0], 0, 5)
#define RN fld(ip[0], 8, 5)
#define RM fld(ip[0], 16, 5)
#define RA fld(ip[0], 24, 5)
// The same from words whose register bytes hold the register number and
// nothing else (W3 and the three-source words): one byte load each, where
// the fields of the whole word take a copy, a shift and a mask.
#define CRD clean_reg_byte(ip, 0)
#define CRN clean_reg_byte(ip, 1)
#define CRM clean_reg_byte(ip, 2)
#define CRA clean_reg_byte(ip, 3)

// Reads the low sizeof(T) bytes of the register and ignores the rest. The copy goes through
// memory, so the same register can be read as float, double or a raw integer without breaking the
// aliasing rules.
template <typename T>
static inline T vget(struct jit_frame* f, unsigned n) {
    T v;
    memcpy(&v, f->cpu.vregs[n].b, sizeof v);
    return v;
}
// A scalar write clears the rest of the 128-bit register, as the architecture requires: storing a
// float leaves bytes 4 to 15 zero. A write that must keep the other half, such as FMOV to V.D[1],
// cannot use this.
template <typename T>
static inline void vset(struct jit_frame* f, unsigned n, T v) {
    vreg r = {};
    memcpy(r.b, &v, sizeof v);
    vreg_store(&f->cpu.vregs[n], r);
}

// Reads its operands from the registers again, so whoever tail-calls it must not have written Rd
// yet. It is also the normal path of the operations gadget_fp2 has no fast form for, such as the
// maximum and minimum.
template <typename T, int Op>
static GADGET(gadget_fp2_slow) {
    fp_ctx c{f};
    vset<T>(f, CRD, fp_binop<T>(c, Op, vget<T>(f, CRN), vget<T>(f, CRM)));
    NEXT(1);
}

// FADD, FSUB, FMUL and FDIV are the host's operation as long as the result
// is a number: a NaN result comes from a NaN operand or an invalid
// operation, and the slow member does the operation again by the guest's
// NaN rules (the flags the host raised the first time are the ones it
// raises again).  The NaN handling inline would cost the fast member a
// select of the default NaN on every run.
template <typename T, int Op>
static GADGET(gadget_fp2) {
    if constexpr (Op == F_ADD || Op == F_SUB || Op == F_MUL || Op == F_DIV) {
        T a = vget<T>(f, CRN), b = vget<T>(f, CRM);
        T r = Op == F_ADD ? a + b : Op == F_SUB ? a - b : Op == F_MUL ? a * b : a / b;
        // The test stands before the store because Rd may be the same register as Rn or Rm. In
        // FDIV s0, s0, s1 with both operands zero the host gives a NaN, and the slow member still
        // finds the original zero in s0.
        if (__builtin_expect(std::isnan(r), 0))
            [[clang::musttail]] return gadget_fp2_slow<T, Op>(GADGET_FREE f, ip, t, value, addr SLOTS);
        vset<T>(f, CRD, r);
        NEXT(1);
    } else {
        [[clang::musttail]] return gadget_fp2_slow<T, Op>(GADGET_FREE f, ip, t, value, addr SLOTS);
    }
}

// The order carries meaning. Subtracting U_RINTN from U_RINTN, U_RINTP, U_RINTM or U_RINTZ gives
// rounding mode 0, 1, 2 or 3, and the one-source tables in gen_fp_scalar list their instances by
// these values, so a new entry or a swap must be made there too.
enum { U_ABS, U_NEG, U_SQRT, U_RINTN, U_RINTP, U_RINTM, U_RINTZ, U_RINTA, U_RINTX, U_RINTI, U_MOV };

template <typename T>
static GADGET(gadget_fsqrt_slow) {
    fp_ctx c{f};
    vset<T>(f, CRD, fp_sqrt(c, vget<T>(f, CRN)));
    NEXT(1);
}

template <typename T, int Op>
static GADGET(gadget_fp1) {
    if constexpr (Op == U_SQRT) {
        // As in gadget_fp2: a NaN result (a NaN or negative operand) goes
        // to the slow member.
        T r = host_sqrt(vget<T>(f, CRN));
        // Rd is still unwritten here, so the slow member sees the operand even when Rd is Rn. The
        // root of -1 takes this way; the root of -0 is -0, a number, and stays on the fast path.
        if (__builtin_expect(std::isnan(r), 0))
            [[clang::musttail]] return gadget_fsqrt_slow<T>(GADGET_FREE f, ip, t, value, addr SLOTS);
        vset<T>(f, CRD, r);
        NEXT(1);
    }
    fp_ctx c{f};
    T a = vget<T>(f, RN), r;
    switch (Op) {
        // Absolute value and negation work on the bits, not by arithmetic, so a NaN keeps its
        // payload and no exception is raised. For a float the mask is 0x7fffffff: -1.5,
        // 0xbfc00000, becomes 0x3fc00000.
        case U_ABS: r = ffrom<T>(fbits(a) & ~(typename fp_bits<T>::U(1) << (sizeof(T) * 8 - 1))); break;
        case U_NEG: r = ffrom<T>(fbits(a) ^ (typename fp_bits<T>::U(1) << (sizeof(T) * 8 - 1))); break;
        case U_SQRT: r = fp_sqrt(c, a); break;
        case U_MOV: r = a; break;
        default: {
            // The host's exception flags are put back after the rounding, so what the host
            // arithmetic raises on the way does not remain there. What the guest should see goes
            // through c.
            uint32_t saved = host_fp_flags_save();
            // RINTX and RINTI round as FPCR says at run time; the others carry their mode in the
            // opcode. U_RINTM, for example, is 5, and 5 - 3 gives mode 2, toward minus infinity.
            // Only RINTX asks fp_round to report an inexact result.
            int mode = Op == U_RINTX || Op == U_RINTI ? fpcr_rounding(c.fpcr()) : Op - U_RINTN;
            if (Op == U_RINTA) mode = 4;
            r = fp_round(c, a, mode, Op == U_RINTX);
            host_fp_flags_restore(saved);
        }
    }
    vset<T>(f, RD, r);
    NEXT(1);
}

// Width conversions: codes 0 single, 1 double, 3 half.
template <int From, int To>
static GADGET(gadget_fcvt_width) {
    fp_ctx c{f};
    // This case returns before the host's flags are saved, so the exceptions of the narrowing stay
    // raised in the host. Moving it below the save and restore would lose them.
    if (From == 1 && To == 0) {
        // The host conversion rounds and raises exactly as the guest's does.
        vset<float>(f, RD, fp_d_to_s(c, vget<double>(f, RN)));
        NEXT(1);
    }
    // The half conversions run in a clean host environment (fp16_ops.h).
    uint32_t saved = From == 0 && To == 1 ? host_fp_flags_save() : fp16_enter();
    if (From == 0 && To == 1) {
        vset<double>(f, RD, fp_s_to_d(c, vget<float>(f, RN)));
    } else if (From == 3) {
        // Each half-precision number is exact in double and in single, so passing through double
        // on the way to single adds no rounding. Only a NaN needs fp_d_to_s, which applies the
        // guest's NaN rules.
        double d = fp_h_to_d(c, vget<uint16_t>(f, RN));
        if (To == 0)
            vset<float>(f, RD, std::isnan(d) ? fp_d_to_s(c, d) : (float)d);
        else
            vset<double>(f, RD, d);
    } else {
        // A double goes to half in one step, because passing through single could round twice.
        // With rounding to nearest, 1 + 2^-11 + 2^-40 would first become 1 + 2^-11, a tie that
        // then goes to 1, while the right answer is 1 + 2^-10.
        vset<uint16_t>(f, RD, From == 0 ? h_from_single(c, vget<float>(f, RN)) : h_from_double(c, vget<double>(f, RN)));
    }
    host_fp_flags_restore(saved);
    NEXT(1);
}

// FMADD 0, FMSUB 1, FNMADD 2, FNMSUB 3.
template <typename T, int Kind>
static inline void fp3_operands(struct jit_frame* f, const uint64_t* ip, T* n, T* m, T* a) {
    *n = vget<T>(f, CRN), *m = vget<T>(f, CRM), *a = vget<T>(f, CRA);
    // The signs are flipped on the operands, before the single rounding; negating the result
    // instead would be wrong in the directed rounding modes. With n = 2, m = 3 and a = 10, kinds 0
    // to 3 give 16, 4, -16 and -4.
    if (Kind == 1 || Kind == 2) *n = ffrom<T>(fbits(*n) ^ (typename fp_bits<T>::U(1) << (sizeof(T) * 8 - 1)));
    if (Kind == 2 || Kind == 3) *a = ffrom<T>(fbits(*a) ^ (typename fp_bits<T>::U(1) << (sizeof(T) * 8 - 1)));
}

// The whole operation, NaN operands included.
template <typename T, int Kind>
static GADGET(gadget_fp3_slow) {
    fp_ctx c{f};
    T n, m, a;
    fp3_operands<T, Kind>(f, ip, &n, &m, &a);
    // fp_muladd takes the addend first, unlike fma_in_gadget and host_fma, which take it last.
    vset<T>(f, CRD, fp_muladd(c, a, n, m));
    NEXT(1);
}

// InGadget: the host's instruction in the gadget (see fma_in_gadget), and
// NaN results, whose propagation rules need room, left to the slow member
// (as in gadget_fp2; a NaN operand gives a NaN result): the fast member
// then saves no registers.
template <typename T, int Kind, bool InGadget = false>
static GADGET(gadget_fp3) {
    fp_ctx c{f};
    T n, m, a;
    fp3_operands<T, Kind>(f, ip, &n, &m, &a);
    if (InGadget) {
        T r = fma_in_gadget(n, m, a);
        // The slow member loads the registers and flips the signs itself, so nothing may be stored
        // before this test: Rd can be any of the three sources.
        if (__builtin_expect(std::isnan(r), 0))
            [[clang::musttail]] return gadget_fp3_slow<T, Kind>(GADGET_FREE f, ip, t, value, addr SLOTS);
        vset<T>(f, CRD, r);
    } else {
        vset<T>(f, CRD, fp_muladd(c, a, n, m));
    }
    NEXT(1);
}

template <typename T, bool Zero, bool E>
static GADGET(gadget_fcmp) {
    fp_ctx c{f};
    // The whole of NZCV is replaced. The Zero form compares with +0 and does not read Rm, whose
    // field in the instruction is then not a register. E selects the FCMPE behaviour, where a
    // quiet NaN also raises Invalid Operation.
    f->cpu.nzcv = fp_compare<T>(c, vget<T>(f, RN), Zero ? (T)0 : vget<T>(f, RM), E);
    NEXT(1);
}

template <typename T, bool E>
static GADGET(gadget_fccmp) {
    fp_ctx c{f};
    // The condition is tested on the old flags, before either branch overwrites them. When it
    // fails the operands are not compared, so even a NaN raises nothing, and the immediate moves
    // to bits 31-28: #4 becomes 0x40000000, Z alone.
    if (cond_holds(f->cpu.nzcv, fld(ip[0], 32, 4)))
        f->cpu.nzcv = fp_compare<T>(c, vget<T>(f, RN), vget<T>(f, RM), E);
    else
        f->cpu.nzcv = fld(ip[0], 36, 4) << 28;
    NEXT(1);
}

template <typename T>
static GADGET(gadget_fcsel) {
    // This is a move of T's width, with no arithmetic: a selected NaN is not processed and no
    // exception is raised. The half-precision form uses uint16_t for T.
    T v = cond_holds(f->cpu.nzcv, fld(ip[0], 32, 4)) ? vget<T>(f, RN) : vget<T>(f, RM);
    vset<T>(f, RD, v);
    NEXT(1);
}

// Vd <- [low 64 bits of the value word, rest zero].
GADGET(gadget_fmov_fp_imm) {
    vreg r = {};
    r.d[0] = ip[1];
    vreg_store(&f->cpu.vregs[fld(ip[0], 0, 5)], r);
    NEXT(2);
}

// Float -> integer: T source, Bits 32/64, rounding mode (5 = FPCR), fraction bits in 40-47.
template <typename T, int Mode, bool Unsigned, int Bits>
static GADGET(gadget_fcvt_to_int) {
    fp_ctx c{f};
    uint32_t saved = host_fp_flags_save();
    T a = vget<T>(f, RN);
    unsigned fbits_n = fld(ip[0], 40, 8);
    // Scaling by a power of two before the rounding yields the fixed-point value: 1.75 with 4
    // fraction bits becomes 28. If the scaled value is too large for T it becomes infinity, which
    // is out of the integer's range just as the exact value would be. A NaN goes on unscaled.
    if (fbits_n && !std::isnan(a)) a = (T)std::ldexp((double)a, (int)fbits_n);
    int mode = Mode == 5 ? fpcr_rounding(c.fpcr()) : Mode;
    uint64_t r = fp_to_int<T>(c, a, mode, Unsigned, Bits);
    host_fp_flags_restore(saved);
    wx(f, RD, r);
    NEXT(1);
}

// Integer -> float: fraction bits in 40-47.
template <typename T, bool Unsigned, int Bits>
static GADGET(gadget_int_to_fp) {
    uint64_t v = rx(f, RN);
    T r;
    // The value is first cut to the source width and given its signedness, so the upper half of
    // the X register has no effect on a W source. 0xffffffff becomes -1.0 signed, and 4294967295.0
    // unsigned in double.
    if (Bits == 32) r = Unsigned ? (T)(uint32_t)v : (T)(int32_t)(uint32_t)v;
    else r = Unsigned ? (T)v : (T)(int64_t)v;
    unsigned fb = fld(ip[0], 40, 8);
    // The division comes after the conversion has rounded, yet adds no second rounding: the
    // divisor is a power of two and the smallest nonzero result, 2^-64, is a normal number in both
    // types. 28 with 4 fraction bits gives 1.75.
    if (fb) r = r / (T)std::ldexp(1.0, (int)fb);
    vset<T>(f, RD, r);
    NEXT(1);
}

// FMOV between general and FP registers. Kind: 0 W->S, 1 S->W, 2 X->D,
// 3 D->X, 4 X->V.D[1], 5 V.D[1]->X, 6 W->H, 7 H->W.
template <int Kind>
static GADGET(gadget_fmov_gpr) {
    switch (Kind) {
        case 0: vset<uint32_t>(f, RD, (uint32_t)rx(f, RN)); break;
        // The 32-bit pattern is zero-extended to 64 bits on its way to wx, so the upper half of
        // the X register is cleared, as for other W writes. The half-precision case at the end
        // relies on the same.
        case 1: wx(f, RD, vget<uint32_t>(f, RN)); break;
        case 2: vset<uint64_t>(f, RD, rx(f, RN)); break;
        case 3: wx(f, RD, vget<uint64_t>(f, RN)); break;
        // Only the upper half changes here; the low 64 bits must survive, which is why this case
        // writes the lane directly while the other moves into a vector register use vset and clear
        // the rest.
        case 4: f->cpu.vregs[RD].d[1] = rx(f, RN); break;
        case 5: wx(f, RD, f->cpu.vregs[RN].d[1]); break;
        case 6: vset<uint16_t>(f, RD, (uint16_t)rx(f, RN)); break;
        default: wx(f, RD, vget<uint16_t>(f, RN)); break;
    }
    NEXT(1);
}

// ---- half precision: the software arithmetic of fp16_ops.h ----
template <int Op>
static GADGET(gadget_h2) {
    fp_ctx c{f};
    // The saved value must go back through fp16_leave before NEXT, since the following gadget may
    // use the host's floating point in its usual environment. The other half-precision gadgets
    // that call fp16_enter keep the same bracket.
    uint32_t saved = fp16_enter();
    vset<uint16_t>(f, RD, h_binop(c, Op, vget<uint16_t>(f, RN), vget<uint16_t>(f, RM)));
    fp16_leave(saved);
    NEXT(1);
}

template <int Op>
static GADGET(gadget_h1) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    uint16_t a = vget<uint16_t>(f, RN), r;
    switch (Op) {
        case U_ABS: r = a & 0x7fff; break;
        case U_NEG: r = a ^ 0x8000; break;
        case U_SQRT: r = h_sqrt(c, a); break;
        case U_MOV: r = a; break;
        case U_RINTX:
        case U_RINTI: r = h_round_int(c, a, fpcr_rounding(c.fpcr()), Op == U_RINTX); break;
        case U_RINTA: r = h_round_int(c, a, 4, false); break;
        // Only the N, P, M and Z roundings reach this case, so the subtraction gives modes 0 to 3.
        default: r = h_round_int(c, a, Op - U_RINTN, false); break;
    }
    vset<uint16_t>(f, RD, r);
    fp16_leave(saved);
    NEXT(1);
}

template <int Kind>
static GADGET(gadget_h3) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    uint16_t n = vget<uint16_t>(f, RN), m = vget<uint16_t>(f, RM), a = vget<uint16_t>(f, RA);
    // Half-precision values are handled as raw 16-bit patterns, so a negation flips bit 15. The
    // kinds mean the same as in fp3_operands.
    if (Kind == 1 || Kind == 2) n ^= 0x8000;
    if (Kind == 2 || Kind == 3) a ^= 0x8000;
    vset<uint16_t>(f, RD, h_muladd(c, a, n, m));
    fp16_leave(saved);
    NEXT(1);
}

template <bool Zero, bool E>
static GADGET(gadget_hcmp) {
    fp_ctx c{f};
    f->cpu.nzcv = h_compare(c, vget<uint16_t>(f, RN), Zero ? 0 : vget<uint16_t>(f, RM), E);
    NEXT(1);
}

template <bool E>
static GADGET(gadget_hccmp) {
    fp_ctx c{f};
    if (cond_holds(f->cpu.nzcv, fld(ip[0], 32, 4)))
        f->cpu.nzcv = h_compare(c, vget<uint16_t>(f, RN), vget<uint16_t>(f, RM), E);
    else
        f->cpu.nzcv = fld(ip[0], 36, 4) << 28;
    NEXT(1);
}

// Half -> integer: Mode as gadget_fcvt_to_int, fraction bits in 40-47.
template <int Mode, bool Unsigned, int Bits>
static GADGET(gadget_hcvt_to_int) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    int mode = Mode == 5 ? fpcr_rounding(c.fpcr()) : Mode;
    // The fraction bits are handed to h_to_int instead of scaling the operand here, because a
    // scaled half would soon overflow: 2.0 with 16 fraction bits is 131072, above the largest
    // half, 65504.
    wx(f, RD, h_to_int(c, vget<uint16_t>(f, RN), mode, Unsigned, Bits, fld(ip[0], 40, 8)));
    fp16_leave(saved);
    NEXT(1);
}

template <bool Unsigned, int Bits>
static GADGET(gadget_int_to_h) {
    fp_ctx c{f};
    uint32_t saved = fp16_enter();
    uint64_t v = rx(f, RN);
    // A signed W source is sign-extended to 64 bits, so that the sign test and the negation below
    // serve both widths. 0xfffffffd becomes -3 and is passed on as magnitude 3 with neg set.
    if (Bits == 32) v = Unsigned ? (uint32_t)v : (uint64_t)(int64_t)(int32_t)(uint32_t)v;
    bool neg = !Unsigned && (int64_t)v < 0;
    // The negation is done on the unsigned value, so the most negative 64-bit integer is no
    // overflow: it yields its magnitude 2^63.
    vset<uint16_t>(f, RD, h_from_int(c, neg ? 0 - v : v, neg, fld(ip[0], 40, 8)));
    fp16_leave(saved);
    NEXT(1);
}

// ---- decoder ----
static uint64_t vfp_expand_imm(unsigned imm8, int type) {
    // Expands the 8-bit FMOV immediate to the bit pattern of the type: bit 7 is the sign, bit 6
    // picks the upper exponent bits, bits 5-4 end the exponent and bits 3-0 lead the fraction. For
    // 0x70, b6 is 1 and low is 0x30, so the single exponent is 0x7c | 3 = 0x7f and the result
    // 0x3f800000, which is 1.0. The same immediate gives 0x3c00 in half precision.
    unsigned sign = imm8 >> 7, b6 = (imm8 >> 6) & 1, low = imm8 & 0x3f;
    if (type == 0) {
        uint32_t exp = ((b6 ^ 1) << 7) | (b6 ? 0x7c : 0) | (low >> 4);
        return ((uint32_t)sign << 31) | (exp << 23) | ((uint32_t)(low & 0xf) << 19);
    }
    if (type == 1) {
        uint64_t exp = ((uint64_t)(b6 ^ 1) << 10) | (b6 ? 0x3fcull : 0) | (low >> 4);
        return ((uint64_t)sign << 63) | (exp << 52) | ((uint64_t)(low & 0xf) << 48);
    }
    uint32_t exp = ((b6 ^ 1) << 4) | (b6 ? 0xc : 0) | (low >> 4);
    return (sign << 15) | (exp << 10) | ((low & 0xf) << 6);
}

// Every type but 0 selects double here, so the caller must have dealt with types 2 and 3 before
// using it.
#define T2(tmpl, ...) (type == 0 ? G(tmpl<float, __VA_ARGS__>) : G(tmpl<double, __VA_ARGS__>))

// Each register number gets a byte of its own with the upper bits clear, which the CRD, CRN and
// CRM macros depend on. Callers may OR further fields in from bit 24 up only, and a gadget that
// uses CRA needs byte 3 to hold Ra alone.
static uint64_t W3(unsigned rd, unsigned rn, unsigned rm) { return rd | (rn << 8) | ((uint64_t)rm << 16); }

template <int Mode, bool U>
static uint64_t to_int_gadget(int type, bool sf) {
    if (type == 3) return sf ? G(gadget_hcvt_to_int<Mode, U, 64>) : G(gadget_hcvt_to_int<Mode, U, 32>);
    if (type == 0) return sf ? G(gadget_fcvt_to_int<float, Mode, U, 64>) : G(gadget_fcvt_to_int<float, Mode, U, 32>);
    return sf ? G(gadget_fcvt_to_int<double, Mode, U, 64>) : G(gadget_fcvt_to_int<double, Mode, U, 32>);
}

// Turns the decoded rounding mode into a template argument: 0 is nearest with ties to even, 1 up,
// 2 down, 3 toward zero, and the rest is 4, nearest with ties away from zero. Type 2 must already
// be rejected, since to_int_gadget would take it for double.
static uint64_t to_int_any(int mode, bool u, int type, bool sf) {
    switch (mode) {
        case 0: return u ? to_int_gadget<0, true>(type, sf) : to_int_gadget<0, false>(type, sf);
        case 1: return u ? to_int_gadget<1, true>(type, sf) : to_int_gadget<1, false>(type, sf);
        case 2: return u ? to_int_gadget<2, true>(type, sf) : to_int_gadget<2, false>(type, sf);
        case 3: return u ? to_int_gadget<3, true>(type, sf) : to_int_gadget<3, false>(type, sf);
        default: return u ? to_int_gadget<4, true>(type, sf) : to_int_gadget<4, false>(type, sf);
    }
}

static uint64_t from_int_gadget(bool u, int type, bool sf) {
    if (type == 3)
        return u ? (sf ? G(gadget_int_to_h<true, 64>) : G(gadget_int_to_h<true, 32>))
                 : (sf ? G(gadget_int_to_h<false, 64>) : G(gadget_int_to_h<false, 32>));
    if (type == 0)
        return u ? (sf ? G(gadget_int_to_fp<float, true, 64>) : G(gadget_int_to_fp<float, true, 32>))
                 : (sf ? G(gadget_int_to_fp<float, false, 64>) : G(gadget_int_to_fp<float, false, 32>));
    return u ? (sf ? G(gadget_int_to_fp<double, true, 64>) : G(gadget_int_to_fp<double, true, 32>))
             : (sf ? G(gadget_int_to_fp<double, false, 64>) : G(gadget_int_to_fp<double, false, 32>));
}

// Each group checks its reserved encodings before the first gen call, so a rejected instruction
// leaves no partial words behind. The groups are told apart by bits 10-15, through masks that grow
// from two bits to six; the patterns do not overlap.
int gen_fp_scalar(struct gen_state* s, uint32_t insn) {
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
    int type = (insn >> 22) & 3;
    bool sf = insn >> 31;
    // Three-source.
    if ((insn & 0x5f000000) == 0x1f000000) {
        if (type == 2 || sf) return gen_undefined(s);
        // Bit 21 becomes the high bit of the kind and bit 15 the low one, which gives the FMADD,
        // FMSUB, FNMADD, FNMSUB order that fp3_operands expects.
        int kind = (((insn >> 21) & 1) << 1) | ((insn >> 15) & 1);
        if (type == 3) {
            static const uint64_t h[4] = {G(gadget_h3<0>), G(gadget_h3<1>), G(gadget_h3<2>), G(gadget_h3<3>)};
            gen(s, h[kind]);
            gen(s, W3(rd, rn, rm) | ((uint64_t)((insn >> 10) & 31) << 24));
            return 1;
        }
#define K(T, in) {G(gadget_fp3<T, 0, in>), G(gadget_fp3<T, 1, in>), G(gadget_fp3<T, 2, in>), G(gadget_fp3<T, 3, in>)}
        static const uint64_t t[2][2][4] = {{K(float, false), K(double, false)}, {K(float, true), K(double, true)}};
#undef K
        // The first index chooses the InGadget members only when the host has the instruction; on
        // another host they would execute an instruction it lacks.
        gen(s, t[host_has_fma][type][kind]);
        gen(s, W3(rd, rn, rm) | ((uint64_t)((insn >> 10) & 31) << 24));
        return 1;
    }
    // Fixed-point conversions.
    if ((insn & 0x5f200000) == 0x1e000000) {
        unsigned rmode = (insn >> 19) & 3, opcode = (insn >> 16) & 7, scale = (insn >> 10) & 0x3f;
        // The scale field counts down from 64: scale 60 means 4 fraction bits, and scale 0 means
        // 64. A W register allows at most 32 fraction bits, so a scale below 32 is undefined for
        // it.
        unsigned fb = 64 - scale;
        if (type == 2 || (!sf && scale < 32)) return gen_undefined(s);
        if (rmode == 3 && opcode <= 1) {
            gen(s, to_int_any(3, opcode == 1, type, sf));
        } else if (rmode == 0 && (opcode == 2 || opcode == 3)) {
            gen(s, from_int_gadget(opcode == 3, type, sf));
        } else {
            return gen_undefined(s);
        }
        // The count lies between 1 and 64 and fits its byte. The plain integer conversions further
        // down leave that byte zero, which the same gadgets read as no scaling.
        gen(s, W3(rd, rn, 0) | ((uint64_t)fb << 40));
        return 1;
    }
    if ((insn & 0x5f200000) != 0x1e200000) return gen_undefined(s);
    unsigned bits10 = (insn >> 10) & 0x3f;
    if ((bits10 & 3) == 1) {  // FCCMP / FCCMPE
        if (type == 2) return gen_undefined(s);
        bool e = insn & 0x10;
        if (type == 3) gen(s, e ? G(gadget_hccmp<true>) : G(gadget_hccmp<false>));
        else gen(s, e ? T2(gadget_fccmp, true) : T2(gadget_fccmp, false));
        // The instruction's low four bits hold the NZCV immediate here, not a register, so the Rd
        // byte stays 0.
        gen(s, W3(0, rn, rm) | ((uint64_t)((insn >> 12) & 15) << 32) | ((uint64_t)(insn & 15) << 36));
        return 1;
    }
    if ((bits10 & 3) == 2) {  // two-source
        if (type == 2) return gen_undefined(s);
        unsigned opcode = (insn >> 12) & 15;
        if (opcode > 8) return gen_undefined(s);
        if (type == 3) {
            // The order of the entries is that of the instruction's opcode field, 0 for FMUL to 8
            // for FNMUL, not that of the F_ constants.
            static const uint64_t h[9] = {G(gadget_h2<F_MUL>),   G(gadget_h2<F_DIV>),   G(gadget_h2<F_ADD>),
                                          G(gadget_h2<F_SUB>),   G(gadget_h2<F_MAX>),   G(gadget_h2<F_MIN>),
                                          G(gadget_h2<F_MAXNM>), G(gadget_h2<F_MINNM>), G(gadget_h2<F_NMUL>)};
            gen(s, h[opcode]);
            gen(s, W3(rd, rn, rm));
            return 1;
        }
        static const uint64_t t[2][9] = {
            {G(gadget_fp2<float, F_MUL>), G(gadget_fp2<float, F_DIV>), G(gadget_fp2<float, F_ADD>),
             G(gadget_fp2<float, F_SUB>), G(gadget_fp2<float, F_MAX>), G(gadget_fp2<float, F_MIN>),
             G(gadget_fp2<float, F_MAXNM>), G(gadget_fp2<float, F_MINNM>), G(gadget_fp2<float, F_NMUL>)},
            {G(gadget_fp2<double, F_MUL>), G(gadget_fp2<double, F_DIV>), G(gadget_fp2<double, F_ADD>),
             G(gadget_fp2<double, F_SUB>), G(gadget_fp2<double, F_MAX>), G(gadget_fp2<double, F_MIN>),
             G(gadget_fp2<double, F_MAXNM>), G(gadget_fp2<double, F_MINNM>), G(gadget_fp2<double, F_NMUL>)}};
        gen(s, t[type][opcode]);
        gen(s, W3(rd, rn, rm));
        return 1;
    }
    if ((bits10 & 3) == 3) {  // FCSEL
        if (type == 2) return gen_undefined(s);
        gen(s, type == 0 ? G(gadget_fcsel<float>) : type == 1 ? G(gadget_fcsel<double>) : G(gadget_fcsel<uint16_t>));
        gen(s, W3(rd, rn, rm) | ((uint64_t)((insn >> 12) & 15) << 32));
        return 1;
    }
    if ((bits10 & 7) == 4) {  // FMOV immediate
        if (((insn >> 5) & 31) != 0 || type == 2) return gen_undefined(s);
        gen(s, G(gadget_fmov_fp_imm));
        gen(s, rd);
        gen(s, vfp_expand_imm((insn >> 13) & 0xff, type == 3 ? 3 : type));
        return 1;
    }
    if ((bits10 & 15) == 8) {  // FCMP
        if (type == 2 || (insn & 7)) return gen_undefined(s);
        bool zero = insn & 8, e = insn & 16;
        uint64_t g = type == 3 ? (zero ? (e ? G(gadget_hcmp<true, true>) : G(gadget_hcmp<true, false>))
                                       : (e ? G(gadget_hcmp<false, true>) : G(gadget_hcmp<false, false>)))
                   : zero ? (e ? T2(gadget_fcmp, true, true) : T2(gadget_fcmp, true, false))
                          : (e ? T2(gadget_fcmp, false, true) : T2(gadget_fcmp, false, false));
        gen(s, g);
        gen(s, W3(0, rn, rm));
        return 1;
    }
    if ((bits10 & 31) == 16) {  // one source
        unsigned opcode = (insn >> 15) & 0x3f;
        if (opcode >= 4 && opcode <= 7) {  // FCVT between widths
            // The low two bits of the opcode name the target in the same codes as type: 4 gives
            // single, 5 double and 7 half. Opcode 6 gives the unused code 2, and a target equal to
            // the source is no conversion; both are undefined.
            int to = opcode & 3;
            if (to == 2 || to == type || type == 2) return gen_undefined(s);
            uint64_t g = 0;
            if (type == 0) g = to == 1 ? G(gadget_fcvt_width<0, 1>) : G(gadget_fcvt_width<0, 3>);
            else if (type == 1) g = to == 0 ? G(gadget_fcvt_width<1, 0>) : G(gadget_fcvt_width<1, 3>);
            else g = to == 0 ? G(gadget_fcvt_width<3, 0>) : G(gadget_fcvt_width<3, 1>);
            gen(s, g);
            gen(s, W3(rd, rn, 0));
            return 1;
        }
        if (type == 2) return gen_undefined(s);
        int op;
        switch (opcode) {
            case 0: op = U_MOV; break;
            case 1: op = U_ABS; break;
            case 2: op = U_NEG; break;
            case 3: op = U_SQRT; break;
            case 8: op = U_RINTN; break;
            case 9: op = U_RINTP; break;
            case 10: op = U_RINTM; break;
            case 11: op = U_RINTZ; break;
            case 12: op = U_RINTA; break;
            case 14: op = U_RINTX; break;
            case 15: op = U_RINTI; break;
            default: return gen_undefined(s);
        }
        static const uint64_t t[2][11] = {
            {G(gadget_fp1<float, 0>), G(gadget_fp1<float, 1>), G(gadget_fp1<float, 2>), G(gadget_fp1<float, 3>),
             G(gadget_fp1<float, 4>), G(gadget_fp1<float, 5>), G(gadget_fp1<float, 6>), G(gadget_fp1<float, 7>),
             G(gadget_fp1<float, 8>), G(gadget_fp1<float, 9>), G(gadget_fp1<float, 10>)},
            {G(gadget_fp1<double, 0>), G(gadget_fp1<double, 1>), G(gadget_fp1<double, 2>), G(gadget_fp1<double, 3>),
             G(gadget_fp1<double, 4>), G(gadget_fp1<double, 5>), G(gadget_fp1<double, 6>), G(gadget_fp1<double, 7>),
             G(gadget_fp1<double, 8>), G(gadget_fp1<double, 9>), G(gadget_fp1<double, 10>)}};
        static const uint64_t h[11] = {G(gadget_h1<0>), G(gadget_h1<1>), G(gadget_h1<2>), G(gadget_h1<3>),
                                       G(gadget_h1<4>), G(gadget_h1<5>), G(gadget_h1<6>), G(gadget_h1<7>),
                                       G(gadget_h1<8>), G(gadget_h1<9>), G(gadget_h1<10>)};
        // The type indexes t only when it is 0 or 1: type 2 was rejected above and type 3 takes
        // the half-precision table, so the two rows are enough.
        gen(s, type == 3 ? h[op] : t[type][op]);
        gen(s, W3(rd, rn, 0));
        return 1;
    }
    if (bits10 == 0) {  // conversions between FP and integer registers
        unsigned rmode = (insn >> 19) & 3, opcode = (insn >> 16) & 7;
        if (opcode == 6 || opcode == 7) {  // FMOV general <-> FP
            // Stays -1 for a combination of sf, type and rmode that names no move. The
            // half-precision forms do not look at sf, since a 16-bit pattern zero-extended to 64
            // bits serves a W and an X register alike.
            int kind = -1;
            bool to_fp = opcode == 7;
            if (!sf && type == 0 && rmode == 0) kind = to_fp ? 0 : 1;
            else if (sf && type == 1 && rmode == 0) kind = to_fp ? 2 : 3;
            else if (sf && type == 2 && rmode == 1) kind = to_fp ? 4 : 5;
            else if (type == 3 && rmode == 0) kind = to_fp ? 6 : 7;
            static const uint64_t t[8] = {G(gadget_fmov_gpr<0>), G(gadget_fmov_gpr<1>), G(gadget_fmov_gpr<2>),
                                          G(gadget_fmov_gpr<3>), G(gadget_fmov_gpr<4>), G(gadget_fmov_gpr<5>),
                                          G(gadget_fmov_gpr<6>), G(gadget_fmov_gpr<7>)};
            if (kind < 0) return gen_undefined(s);
            gen(s, t[kind]);
            gen(s, W3(rd, rn, 0));
            return 1;
        }
        // This check has to follow the FMOV block, where type 2 with rmode 1 is valid and names
        // the upper half of a vector register.
        if (type == 2) return gen_undefined(s);
        if (opcode == 2 || opcode == 3) {
            if (rmode != 0) return gen_undefined(s);
            gen(s, from_int_gadget(opcode == 3, type, sf));
            gen(s, W3(rd, rn, 0));
            return 1;
        }
        // FCVT{N,P,M,Z}{S,U} (rmode) and FCVTA{S,U} (opcode 4/5).
        int mode;
        // The low opcode bit selects unsigned for both families. FCVTMU, for example, has rmode 2
        // and opcode 1, so it becomes mode 2 with u true, while opcodes 4 and 5 use mode 4 and
        // need rmode to be 0.
        bool u = opcode & 1;
        if (opcode <= 1) mode = (int)rmode;  // N=0 P=1 M=2 Z=3
        else if (opcode == 4 || opcode == 5) {
            if (rmode != 0) return gen_undefined(s);
            mode = 4;
        } else {
            return gen_undefined(s);
        }
        gen(s, to_int_any(mode, u, type, sf));
        gen(s, W3(rd, rn, 0));
        return 1;
    }
    return gen_undefined(s);
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_fp
#include "Emulator/jit/likely_successor_aliases.h"
