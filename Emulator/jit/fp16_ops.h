// Half-precision (IEEE binary16) arithmetic in software, bit-exact to the
// A64 rules: NaN propagation and default NaN, FPCR.FZ16 (inputs and tiny
// results become signed zeros; a flushed input raises no flag), rounding by
// any of the modes, and the exception flags.
//
// The host has no half arithmetic, so every value is widened to double
// (exact) and the operation is carried out there with the host in
// round-to-nearest.  Sums, differences and products of halves are exact in
// double; quotients, square roots and fused multiply-adds are not, so they
// are computed rounded to odd (the truncated result with its last bit set
// when anything was lost).  A double rounded to odd has far more than two
// bits beyond the half's eleven, so rounding it once more to half in any
// mode gives the correctly rounded result of the exact operation.
//
// Callers bracket the work with fp16_enter / fp16_leave, which put the host in
// round-to-nearest and throws away the host flags the computation raised;
// the guest's flags come only from the software rules below.
#pragma once

#include <cmath>
#include <cstdint>

#include "Emulator/jit/fp_ops.h"
#include "Emulator/jit/simd.h"

constexpr uint32_t FPCR_FZ16 = 1u << 19;

static inline uint32_t fp16_enter() {
    uint32_t saved = host_fp_flags_save();
#if defined(__x86_64__)
    host_fp_flags_restore(0x1f80);
#endif
    return saved;
}
static inline void fp16_leave(uint32_t saved) { host_fp_flags_restore(saved); }

static inline bool h_isnan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff); }
static inline bool h_issnan(uint16_t h) { return h_isnan(h) && !(h & 0x200); }
static inline bool h_isinf(uint16_t h) { return (h & 0x7fff) == 0x7c00; }
static inline bool h_iszero(uint16_t h) { return (h & 0x7fff) == 0; }
static inline bool h_neg(uint16_t h) { return h >> 15; }

static inline uint16_t h_quiet(const fp_ctx& c, uint16_t h) {
    if (h_issnan(h)) c.raise(FPSR_IOC);
    if (c.fpcr() & FPCR_DN) return 0x7e00;
    return h | 0x200;
}
static inline uint16_t h_nans(const fp_ctx& c, uint16_t a, uint16_t b) {
    if (h_issnan(a)) return h_quiet(c, a);
    if (h_issnan(b)) return h_quiet(c, b);
    if (h_isnan(a)) return h_quiet(c, a);
    return h_quiet(c, b);
}
static inline uint16_t h_nans3(const fp_ctx& c, uint16_t a, uint16_t b, uint16_t d) {
    if (h_issnan(a)) return h_quiet(c, a);
    if (h_issnan(b)) return h_quiet(c, b);
    if (h_issnan(d)) return h_quiet(c, d);
    if (h_isnan(a)) return h_quiet(c, a);
    if (h_isnan(b)) return h_quiet(c, b);
    return h_quiet(c, d);
}

// An input as the operation sees it: a subnormal becomes a signed zero
// under FZ16.
static inline uint16_t h_in(const fp_ctx& c, uint16_t h) {
    if ((c.fpcr() & FPCR_FZ16) && !(h & 0x7c00) && (h & 0x3ff)) return h & 0x8000;
    return h;
}

// The exact value of a non-NaN half.
static inline double h_value(uint16_t h) {
    unsigned exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    double v;
    if (exp == 0x1f) v = INFINITY;
    else if (exp == 0) v = std::ldexp((double)mant, -24);
    else v = std::ldexp((double)(mant | 0x400), (int)exp - 25);
    return h_neg(h) ? -v : v;
}

// Rounding modes as fp_round numbers them: 0 nearest-even, 1 +inf, 2 -inf,
// 3 zero, 4 nearest with ties away.
static inline uint16_t h_round_mode(const fp_ctx& c, double v, int mode, bool fz, bool ahp = false) {
    uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    double a = std::fabs(v);
    if (std::isinf(a)) return sign | 0x7c00;
    if (a == 0) return sign;
    int e;
    std::frexp(a, &e);
    int exp = e - 1;  // a = 1.x * 2^exp
    bool tiny = exp < -14;
    if (tiny && fz) {
        c.raise(FPSR_UFC);
        return sign;
    }
    double scaled = tiny ? std::ldexp(a, 24) : std::ldexp(a, 10 - exp);
    double fl = std::floor(scaled), frac = scaled - fl;
    uint32_t m = (uint32_t)fl;
    bool up;
    switch (mode) {
        case 1: up = frac > 0 && !sign; break;
        case 2: up = frac > 0 && sign; break;
        case 3: up = false; break;
        case 4: up = frac >= 0.5; break;
        default: up = frac > 0.5 || (frac == 0.5 && (m & 1)); break;
    }
    if (up) m++;
    bool inexact = frac != 0;
    if (tiny) {
        if (inexact) c.raise(FPSR_UFC | FPSR_IXC);
        return sign | (uint16_t)m;  // rounding up into the smallest normal is the right encoding
    }
    if (m == 2048) {
        m = 1024;
        exp++;
    }
    if (ahp && exp > 16) {  // no infinity to overflow to: the largest magnitude, as an invalid operation
        c.raise(FPSR_IOC);
        return sign | 0x7fff;
    }
    if (exp > 15 && !ahp) {
        c.raise(FPSR_OFC | FPSR_IXC);
        bool to_inf = mode == 0 || mode == 4 || (mode == 1 && !sign) || (mode == 2 && sign);
        return sign | (to_inf ? 0x7c00 : 0x7bff);
    }
    if (inexact) c.raise(FPSR_IXC);
    return sign | (uint16_t)(((uint32_t)(exp + 15) << 10) | (m & 0x3ff));
}

// FCVT to half: the FPCR rounding mode, but never flushed.  The
// alternative format has no NaN or infinity: those become a zero and the
// largest magnitude, as invalid operations.
static inline uint16_t h_from_double(const fp_ctx& c, double d) {
    uint64_t u = fbits(d);
    if ((c.fpcr() & FPCR_FZ) && !(u & 0x7ff0000000000000ull) && (u & 0xfffffffffffffull)) {
        c.raise(FPSR_IDC);
        return std::signbit(d) ? 0x8000 : 0;
    }
    if (c.fpcr() & FPCR_AHP) {
        uint16_t sign = std::signbit(d) ? 0x8000 : 0;
        if (std::isnan(d) || std::isinf(d)) {
            c.raise(FPSR_IOC);
            return std::isnan(d) ? sign : (uint16_t)(sign | 0x7fff);
        }
        return h_round_mode(c, d, fpcr_rounding(c.fpcr()), false, true);
    }
    if (std::isnan(d)) {
        if (is_snan(d)) c.raise(FPSR_IOC);
        if (c.fpcr() & FPCR_DN) return 0x7e00;
        return (uint16_t)((u >> 63) << 15) | 0x7e00 | (uint16_t)((u >> 42) & 0x1ff);
    }
    return h_round_mode(c, d, fpcr_rounding(c.fpcr()), false);
}

// FCVT from single: the NaN widened by hand, so its sign, payload and
// signalling state all reach the rules above.
static inline uint16_t h_from_single(const fp_ctx& c, float v) {
    uint32_t u = fbits(v);
    if (std::isnan(v))
        return h_from_double(c, ffrom<double>(((uint64_t)(u >> 31) << 63) | 0x7ff0000000000000ull |
                                              ((uint64_t)(u & 0x7fffff) << 29)));
    if ((c.fpcr() & FPCR_FZ) && !(u & 0x7f800000) && (u & 0x7fffff)) {
        c.raise(FPSR_IDC);
        return (uint16_t)((u >> 31) << 15);
    }
    return h_from_double(c, (double)v);
}

// The result of an arithmetic operation: FPCR rounding mode and FZ16.
static inline uint16_t h_round(const fp_ctx& c, double v) {
    return h_round_mode(c, v, fpcr_rounding(c.fpcr()), c.fpcr() & FPCR_FZ16);
}

// Moves a round-to-nearest result one step towards the exact value when it
// is inexact and even, which makes it the round-to-odd result.
static inline double to_odd(double r, double err_sign) {
    if (err_sign == 0 || (fbits(r) & 1)) return r;
    return std::nextafter(r, err_sign > 0 ? INFINITY : -INFINITY);
}
static inline double odd_sum(double x, double y) {
    double s = x + y, bb = s - x;
    double err = (x - (s - bb)) + (y - bb);
    return to_odd(s, err);
}
static inline double odd_div(double x, double y) {
    double q = x / y;
    double r = host_fma(-q, y, x);
    return to_odd(q, r == 0 ? 0 : (std::signbit(r) != std::signbit(y) ? -1 : 1));
}
static inline double odd_sqrt(double x) {
    double s = std::sqrt(x);
    return to_odd(s, host_fma(-s, s, x));
}

static inline uint16_t h_zero(bool neg) { return neg ? 0x8000 : 0; }
static inline uint16_t h_inf(bool neg) { return neg ? 0xfc00 : 0x7c00; }

static inline uint16_t h_max_min(const fp_ctx& c, uint16_t a, uint16_t b, bool is_max, bool nm) {
    a = h_in(c, a);
    b = h_in(c, b);
    if (nm) {
        bool qa = h_isnan(a) && !h_issnan(a), qb = h_isnan(b) && !h_issnan(b);
        if (qa && !h_isnan(b)) a = b;
        else if (qb && !h_isnan(a)) b = a;
    }
    if (h_isnan(a) || h_isnan(b)) return h_nans(c, a, b);
    if (h_iszero(a) && h_iszero(b)) return is_max ? (a & b) : (a | b);
    double x = h_value(a), y = h_value(b);
    if (is_max) return x > y ? a : b;
    return x < y ? a : b;
}

// Two-operand arithmetic (FpOp numbering).
static inline uint16_t h_binop(const fp_ctx& c, int op, uint16_t a, uint16_t b) {
    switch (op) {
        case F_MAX: return h_max_min(c, a, b, true, false);
        case F_MIN: return h_max_min(c, a, b, false, false);
        case F_MAXNM: return h_max_min(c, a, b, true, true);
        case F_MINNM: return h_max_min(c, a, b, false, true);
        default: break;
    }
    // FNMUL negates whatever the product is, NaNs included.
    if (op == F_NMUL) return h_binop(c, F_MUL, a, b) ^ 0x8000;
    if (op == F_RECPS || op == F_RSQRTS) a ^= 0x8000;
    a = h_in(c, a);
    b = h_in(c, b);
    if (h_isnan(a) || h_isnan(b)) {
        uint16_t r = h_nans(c, a, b);
        return op == F_ABD ? (uint16_t)(r & 0x7fff) : r;
    }
    bool ia = h_isinf(a), ib = h_isinf(b), za = h_iszero(a), zb = h_iszero(b);
    bool sa = h_neg(a), sb = h_neg(b);
    double x = h_value(a), y = h_value(b);
    switch (op) {
        case F_ADD:
        case F_SUB:
        case F_ABD: {
            bool s2 = op == F_ADD ? sb : !sb;
            if (ia && ib && sa != s2) {
                c.raise(FPSR_IOC);
                return 0x7e00;
            }
            if (ia || ib) {
                uint16_t r = ia ? h_inf(sa) : h_inf(s2);
                return op == F_ABD ? (uint16_t)(r & 0x7fff) : r;
            }
            if (za && zb && sa == s2) return op == F_ABD ? 0 : h_zero(sa);
            double r = op == F_ADD ? x + y : x - y;
            if (r == 0) r = fpcr_rounding(c.fpcr()) == 2 ? -0.0 : 0.0;
            uint16_t h = h_round(c, r);
            return op == F_ABD ? (uint16_t)(h & 0x7fff) : h;
        }
        case F_MUL:
        case F_MULX: {
            bool neg = sa != sb;
            uint16_t r;
            if ((ia && zb) || (za && ib)) {
                if (op != F_MULX) {
                    c.raise(FPSR_IOC);
                    return 0x7e00;
                }
                r = neg ? 0xc000 : 0x4000;  // +-2.0
            } else if (ia || ib) {
                r = h_inf(neg);
            } else if (za || zb) {
                r = h_zero(neg);
            } else {
                r = h_round(c, x * y);
            }
            return r;
        }
        case F_DIV: {
            bool neg = sa != sb;
            if ((ia && ib) || (za && zb)) {
                c.raise(FPSR_IOC);
                return 0x7e00;
            }
            if (ia || zb) {
                if (zb && !ia) c.raise(FPSR_DZC);
                return h_inf(neg);
            }
            if (za || ib) return h_zero(neg);
            return h_round(c, odd_div(x, y));
        }
        case F_RECPS:
        case F_RSQRTS: {
            double k = op == F_RECPS ? 2.0 : 3.0;
            if ((ia && zb) || (za && ib)) return op == F_RECPS ? 0x4000 : 0x3e00;  // 2.0, 1.5
            if (ia || ib) return h_inf(sa != sb);
            double r = (za || zb) ? k : odd_sum(k, x * y);
            if (op == F_RSQRTS) r /= 2;
            if (r == 0) return h_zero(fpcr_rounding(c.fpcr()) == 2);
            return h_round(c, r);
        }
        default: return a;
    }
}

// Fused addend + n * m with one rounding.
static inline uint16_t h_muladd(const fp_ctx& c, uint16_t addend, uint16_t n, uint16_t m) {
    addend = h_in(c, addend);
    n = h_in(c, n);
    m = h_in(c, m);
    bool inf_zero = (h_isinf(n) && h_iszero(m)) || (h_isinf(m) && h_iszero(n));
    if (h_isnan(addend) || h_isnan(n) || h_isnan(m)) {
        if (h_isnan(addend) && !h_issnan(addend) && inf_zero) {
            c.raise(FPSR_IOC);
            return 0x7e00;
        }
        return h_nans3(c, addend, n, m);
    }
    bool sp = h_neg(n) != h_neg(m), sa = h_neg(addend);
    bool inf_p = h_isinf(n) || h_isinf(m), zero_p = h_iszero(n) || h_iszero(m);
    if (inf_zero || (inf_p && h_isinf(addend) && sp != sa)) {
        c.raise(FPSR_IOC);
        return 0x7e00;
    }
    if (h_isinf(addend)) return h_inf(sa);
    if (inf_p) return h_inf(sp);
    if (h_iszero(addend) && zero_p && sa == sp) return h_zero(sa);
    double r = odd_sum(h_value(n) * h_value(m), h_value(addend));
    if (r == 0) r = fpcr_rounding(c.fpcr()) == 2 ? -0.0 : 0.0;
    return h_round(c, r);
}

static inline uint16_t h_sqrt(const fp_ctx& c, uint16_t a) {
    a = h_in(c, a);
    if (h_isnan(a)) return h_quiet(c, a);
    if (h_iszero(a)) return a;
    if (h_neg(a)) {
        c.raise(FPSR_IOC);
        return 0x7e00;
    }
    if (h_isinf(a)) return a;
    return h_round(c, odd_sqrt(h_value(a)));
}

// Round to integral in the given mode (fp_round numbering).
static inline uint16_t h_round_int(const fp_ctx& c, uint16_t a, int mode, bool exact) {
    a = h_in(c, a);
    if (h_isnan(a)) return h_quiet(c, a);
    if (h_isinf(a) || h_iszero(a)) return a;
    double x = h_value(a);
    double r = fp_round(fp_ctx{c.f}, x, mode, false);
    if (exact && r != x) c.raise(FPSR_IXC);
    if (r == 0) return a & 0x8000;
    return h_round_mode(c, r, 0, false);  // an integer of at most 2^16: exact
}

// Half to a signed or unsigned integer of Bits bits with saturation, after
// scaling by 2^fbits; NaN gives 0.
static inline uint64_t h_to_int(const fp_ctx& c, uint16_t a, int mode, bool is_unsigned, int bits, unsigned fbits_n) {
    a = h_in(c, a);
    if (h_isnan(a)) {
        c.raise(FPSR_IOC);
        return 0;
    }
    double x = h_isinf(a) ? (h_neg(a) ? -INFINITY : INFINITY) : std::ldexp(h_value(a), (int)fbits_n);
    double r = std::isinf(x) ? x : fp_round(fp_ctx{c.f}, x, mode, false);
    bool inexact = r != x;
    long double max = is_unsigned ? std::ldexp(1.0L, bits) - 1 : std::ldexp(1.0L, bits - 1) - 1;
    long double min = is_unsigned ? 0 : -std::ldexp(1.0L, bits - 1);
    uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    if ((long double)r > max) {
        c.raise(FPSR_IOC);
        return (uint64_t)max & mask;
    }
    if ((long double)r < min) {
        c.raise(FPSR_IOC);
        return is_unsigned ? 0 : (uint64_t)(int64_t)min & mask;
    }
    if (inexact) c.raise(FPSR_IXC);
    if (is_unsigned) return (uint64_t)r & mask;
    return (uint64_t)(int64_t)r & mask;
}

// An integer (magnitude and sign) divided by 2^fbits, rounded to half.
static inline uint16_t h_from_int(const fp_ctx& c, uint64_t mag, bool neg, unsigned fbits_n) {
    if (mag == 0) return 0;
    int sh = 0;
    uint64_t sticky = 0;
    while (mag >> 53) {  // keep it exact in double, the lost bits as one sticky bit
        sticky |= mag & 1;
        mag >>= 1;
        sh++;
    }
    double v = std::ldexp((double)(mag | sticky), sh - (int)fbits_n);
    return h_round(c, neg ? -v : v);
}

static inline uint32_t h_compare(const fp_ctx& c, uint16_t a, uint16_t b, bool signal_all) {
    a = h_in(c, a);
    b = h_in(c, b);
    if (h_isnan(a) || h_isnan(b)) {
        if (signal_all || h_issnan(a) || h_issnan(b)) c.raise(FPSR_IOC);
        return NZCV_C | NZCV_V;
    }
    double x = h_value(a), y = h_value(b);
    if (x == y) return NZCV_Z | NZCV_C;
    if (x < y) return NZCV_N;
    return NZCV_C;
}

// Vector compares: all ones when true.  Kind 0 EQ, 1 GE, 2 GT, 3 absolute GE, 4 absolute GT.
static inline uint16_t h_cmp_mask(const fp_ctx& c, int kind, uint16_t a, uint16_t b) {
    a = h_in(c, a);
    b = h_in(c, b);
    if (h_isnan(a) || h_isnan(b)) {
        if (kind != 0 || h_issnan(a) || h_issnan(b)) c.raise(FPSR_IOC);
        return 0;
    }
    double x = h_value(a), y = h_value(b);
    if (kind >= 3) {
        x = std::fabs(x);
        y = std::fabs(y);
    }
    bool t = kind == 0 ? x == y : (kind == 1 || kind == 3) ? x >= y : x > y;
    return t ? 0xffff : 0;
}

// FRECPE, FRSQRTE and FRECPX on halves: the same 8-bit estimates as for
// the wider formats, with the half's exponent range.
static inline uint16_t h_recpe(const fp_ctx& c, uint16_t x) {
    x = h_in(c, x);
    uint16_t sign = x & 0x8000;
    if (h_isnan(x)) return h_quiet(c, x);
    if (h_isinf(x)) return sign;
    if (h_iszero(x)) {
        c.raise(FPSR_DZC);
        return sign | 0x7c00;
    }
    if (std::fabs(h_value(x)) < 0x1p-16) {
        c.raise(FPSR_OFC | FPSR_IXC);
        int mode = fpcr_rounding(c.fpcr());
        bool to_inf = mode == 0 || (mode == 1 && !sign) || (mode == 2 && sign);
        return sign | (to_inf ? 0x7c00 : 0x7bff);
    }
    if ((c.fpcr() & FPCR_FZ16) && std::fabs(h_value(x)) >= 0x1p14) {
        c.raise(FPSR_UFC);
        return sign;
    }
    int result_exp;
    uint64_t frac;
    recip_estimate_parts((uint64_t)(x & 0x3ff) << 42, (x >> 10) & 0x1f, 15, &result_exp, &frac);
    return sign | (uint16_t)((unsigned)(result_exp & 0x1f) << 10) | (uint16_t)(frac >> 42);
}

static inline uint16_t h_rsqrte(const fp_ctx& c, uint16_t x) {
    x = h_in(c, x);
    if (h_isnan(x)) return h_quiet(c, x);
    if (h_iszero(x)) {
        c.raise(FPSR_DZC);
        return (x & 0x8000) | 0x7c00;
    }
    if (h_neg(x)) {
        c.raise(FPSR_IOC);
        return 0x7e00;
    }
    if (h_isinf(x)) return 0;
    int result_exp;
    unsigned estimate;
    rsqrt_estimate_parts((uint64_t)(x & 0x3ff) << 42, (x >> 10) & 0x1f, 15, &result_exp, &estimate);
    return (uint16_t)(((unsigned)(result_exp & 0x1f) << 10) | ((estimate & 0xff) << 2));
}

static inline uint16_t h_recpx(const fp_ctx& c, uint16_t x) {
    x = h_in(c, x);
    if (h_isnan(x)) return h_quiet(c, x);
    uint16_t sign = x & 0x8000, e = (x >> 10) & 0x1f;
    if (e == 0) return sign | (0x1e << 10);
    return sign | (uint16_t)((~e & 0x1f) << 10);
}
