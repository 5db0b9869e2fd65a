// Exact A64 floating-point semantics on the host's IEEE arithmetic: Arm NaN
// propagation and default NaN, FMAX/FMIN and FMAXNM/FMINNM rules, rounding
// to integral, saturating conversions to integers, half precision.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Emulator/jit/cpu.h"
#if defined(__x86_64__)
#include <immintrin.h>
#endif

enum : uint32_t { FPSR_IOC = 1, FPSR_DZC = 2, FPSR_OFC = 4, FPSR_UFC = 8, FPSR_IXC = 16, FPSR_IDC = 128 };
constexpr uint32_t FPCR_DN = 1u << 25;
constexpr uint32_t FPCR_FZ = 1u << 24;

template <typename T>
struct fp_bits;
template <>
struct fp_bits<float> {
    using U = uint32_t;
    static constexpr U quiet = 0x00400000u;
    static constexpr U default_nan = 0x7fc00000u;
    static constexpr int mant = 23;
};
template <>
struct fp_bits<double> {
    using U = uint64_t;
    static constexpr U quiet = 0x0008000000000000ull;
    static constexpr U default_nan = 0x7ff8000000000000ull;
    static constexpr int mant = 52;
};

template <typename T>
static inline typename fp_bits<T>::U fbits(T v) {
    typename fp_bits<T>::U u;
    memcpy(&u, &v, sizeof u);
    return u;
}
template <typename T>
static inline T ffrom(typename fp_bits<T>::U u) {
    T v;
    memcpy(&v, &u, sizeof v);
    return v;
}
template <typename T>
static inline bool is_snan(T v) {
    return std::isnan(v) && !(fbits(v) & fp_bits<T>::quiet);
}
template <typename T>
static inline T default_nan() {
    return ffrom<T>(fp_bits<T>::default_nan);
}

// Fused multiply-add with one rounding, as the C library computes it but
// without calling it from a gadget where the host has the instruction: a
// gadget calling into the library would save the vector registers its own
// convention keeps on every run.
GADGET_CC double host_fma(double a, double b, double c);
GADGET_CC float host_fma(float a, float b, float c);
// The same with the host instruction written into the gadget, for gadgets
// that the generator picks only where the host has it (host_has_fma): even
// a call to host_fma makes the gadget keep its operands in callee-saved
// registers and on the stack across the call, pushes and spills on every
// run.
#if defined(__x86_64__)
extern const bool host_has_fma;
static inline double fma_in_gadget(double a, double b, double c) {
    __asm__("vfmadd231sd %2, %1, %0" : "+x"(c) : "x"(a), "x"(b));
    return c;
}
static inline float fma_in_gadget(float a, float b, float c) {
    __asm__("vfmadd231ss %2, %1, %0" : "+x"(c) : "x"(a), "x"(b));
    return c;
}
#else
inline constexpr bool host_has_fma = false;
static inline double fma_in_gadget(double a, double b, double c) { return host_fma(a, b, c); }
static inline float fma_in_gadget(float a, float b, float c) { return host_fma(a, b, c); }
#endif
// Square root as the host instruction computes it: std::sqrt keeps a
// library call for negative operands (errno), which costs the gadget the
// same saves.
#if defined(__x86_64__)
static inline double host_sqrt(double a) { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_set_sd(a), _mm_set_sd(a))); }
static inline float host_sqrt(float a) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(a))); }
#else
static inline double host_sqrt(double a) { return std::sqrt(a); }
static inline float host_sqrt(float a) { return std::sqrt(a); }
#endif

// The FP context a gadget works in: the frame (for FPCR and sticky flags).
struct fp_ctx {
    struct jit_frame* f;
    GADGET_CC uint32_t fpcr() const;
    GADGET_CC void raise(uint32_t flags) const;
};

template <typename T>
static inline T quiet_nan(const fp_ctx& c, T v) {
    if (is_snan(v)) c.raise(FPSR_IOC);
    if (c.fpcr() & FPCR_DN) return default_nan<T>();
    return ffrom<T>(fbits(v) | fp_bits<T>::quiet);
}

// FPProcessNaNs: the first signalling NaN, else the first quiet NaN.
template <typename T>
static inline T process_nans(const fp_ctx& c, T a, T b) {
    if (is_snan(a)) return quiet_nan(c, a);
    if (is_snan(b)) return quiet_nan(c, b);
    if (std::isnan(a)) return quiet_nan(c, a);
    return quiet_nan(c, b);
}
template <typename T>
static inline T process_nans3(const fp_ctx& c, T a, T b, T d) {
    if (is_snan(a)) return quiet_nan(c, a);
    if (is_snan(b)) return quiet_nan(c, b);
    if (is_snan(d)) return quiet_nan(c, d);
    if (std::isnan(a)) return quiet_nan(c, a);
    if (std::isnan(b)) return quiet_nan(c, b);
    return quiet_nan(c, d);
}

// A result that came out NaN from non-NaN operands is the default NaN (the
// host's own "indefinite" NaN has the sign bit set).
template <typename T>
static inline T fix_nan(T r) {
    return std::isnan(r) ? default_nan<T>() : r;
}

enum FpOp { F_ADD, F_SUB, F_MUL, F_DIV, F_MAX, F_MIN, F_MAXNM, F_MINNM, F_NMUL, F_ABD, F_MULX, F_RECPS, F_RSQRTS };

template <typename T>
static inline T fp_max_min(const fp_ctx& c, T a, T b, bool is_max, bool nm) {
    if (nm) {
        bool qa = std::isnan(a) && !is_snan(a), qb = std::isnan(b) && !is_snan(b);
        if (qa && !std::isnan(b)) a = b;
        else if (qb && !std::isnan(a)) b = a;
    }
    if (std::isnan(a) || std::isnan(b)) return process_nans(c, a, b);
    if (a == 0 && b == 0 && std::signbit(a) != std::signbit(b)) return is_max ? (T)0.0 : (T)-0.0;
    if (is_max) return a > b ? a : b;
    return a < b ? a : b;
}

template <typename T>
static inline T fp_binop(const fp_ctx& c, int op, T a, T b) {
    switch (op) {
        case F_MAX: return fp_max_min(c, a, b, true, false);
        case F_MIN: return fp_max_min(c, a, b, false, false);
        case F_MAXNM: return fp_max_min(c, a, b, true, true);
        case F_MINNM: return fp_max_min(c, a, b, false, true);
        default: break;
    }
    if (op == F_RECPS || op == F_RSQRTS) a = -a;
    if (std::isnan(a) || std::isnan(b)) {
        T r = process_nans(c, a, b);
        if (op == F_NMUL) return ffrom<T>(fbits(r) ^ (typename fp_bits<T>::U(1) << (sizeof(T) * 8 - 1)));
        return op == F_ABD ? std::fabs(r) : r;
    }
    switch (op) {
        case F_ADD: return fix_nan(a + b);
        case F_SUB: return fix_nan(a - b);
        case F_MUL: return fix_nan(a * b);
        case F_MULX:
            if ((std::isinf(a) && b == 0) || (std::isinf(b) && a == 0))
                return std::signbit(a) != std::signbit(b) ? (T)-2.0 : (T)2.0;
            return a * b;
        case F_DIV: return fix_nan(a / b);
        case F_NMUL: {  // the negation applies to a default NaN as well
            T r = fix_nan(a * b);
            return ffrom<T>(fbits(r) ^ (typename fp_bits<T>::U(1) << (sizeof(T) * 8 - 1)));
        }
        case F_ABD: return std::fabs(fix_nan(a - b));
        case F_RECPS:
            if ((std::isinf(a) && b == 0) || (a == 0 && std::isinf(b))) return (T)2.0;
            return host_fma(a, b, (T)2.0);
        case F_RSQRTS:
            if ((std::isinf(a) && b == 0) || (a == 0 && std::isinf(b))) return (T)1.5;
            return host_fma(a, b, (T)3.0) / (T)2.0;
        default: return a;
    }
}

// Fused a + n * m with one rounding (FMADD: neg_product 0, FMSUB 1; FNMADD
// negates the sum too).
template <typename T>
static inline T fp_muladd(const fp_ctx& c, T addend, T n, T m) {
    bool inf_zero = (std::isinf(n) && m == 0) || (std::isinf(m) && n == 0);
    if (std::isnan(addend) || std::isnan(n) || std::isnan(m)) {
        if (!is_snan(addend) && std::isnan(addend) && inf_zero && !std::isnan(n) && !std::isnan(m)) {
            c.raise(FPSR_IOC);
            return default_nan<T>();
        }
        return process_nans3(c, addend, n, m);
    }
    return fix_nan(host_fma(n, m, addend));
}

template <typename T>
static inline T fp_sqrt(const fp_ctx& c, T a) {
    if (std::isnan(a)) return quiet_nan(c, a);
    return fix_nan(host_sqrt(a));
}

// Round to integral; mode 0 nearest-even, 1 +inf, 2 -inf, 3 zero, 4 away.
template <typename T>
static inline T fp_round(const fp_ctx& c, T a, int mode, bool exact) {
    if (std::isnan(a)) return quiet_nan(c, a);
    if (std::isinf(a) || a == 0) return a;
    T r;
    switch (mode) {
        case 1: r = std::ceil(a); break;
        case 2: r = std::floor(a); break;
        case 3: r = std::trunc(a); break;
        case 4: r = std::round(a); break;
        default: {
            T fl = std::floor(a), diff = a - fl;
            if (diff > (T)0.5) r = fl + 1;
            else if (diff < (T)0.5) r = fl;
            else r = std::fmod(fl, (T)2) == 0 ? fl : fl + 1;
            break;
        }
    }
    if (r == 0) r = std::copysign((T)0, a);
    if (exact && r != a) c.raise(FPSR_IXC);
    return r;
}

static inline int fpcr_rounding(uint32_t fpcr) {
    static const int map[4] = {0, 1, 2, 3};
    return map[(fpcr >> 22) & 3];
}

// Float to integer with saturation; NaN gives 0.  bits 32 or 64.
template <typename T>
static inline uint64_t fp_to_int(const fp_ctx& c, T a, int mode, bool is_unsigned, int bits) {
    if (std::isnan(a)) {
        c.raise(FPSR_IOC);
        return 0;
    }
    long double r = (long double)fp_round(fp_ctx{c.f}, a, mode, false);
    // Rounding itself must not touch the flags; compute inexactness here.
    bool inexact = (long double)a != r;
    if (is_unsigned) {
        long double max = bits == 64 ? 18446744073709551615.0L : 4294967295.0L;
        if (r < 0) {
            c.raise(FPSR_IOC);
            return 0;
        }
        if (r > max) {
            c.raise(FPSR_IOC);
            return bits == 64 ? ~0ull : 0xffffffffull;
        }
        if (inexact) c.raise(FPSR_IXC);
        return (uint64_t)r;
    }
    long double max = bits == 64 ? 9223372036854775807.0L : 2147483647.0L;
    long double min = bits == 64 ? -9223372036854775808.0L : -2147483648.0L;
    if (r > max) {
        c.raise(FPSR_IOC);
        return bits == 64 ? 0x7fffffffffffffffull : 0x7fffffffull;
    }
    if (r < min) {
        c.raise(FPSR_IOC);
        return bits == 64 ? 0x8000000000000000ull : 0x80000000ull;
    }
    if (inexact) c.raise(FPSR_IXC);
    int64_t v = (int64_t)r;
    return bits == 64 ? (uint64_t)v : (uint64_t)(uint32_t)(int32_t)v;
}

// FCMP flags in PSTATE layout.
template <typename T>
static inline uint32_t fp_compare(const fp_ctx& c, T a, T b, bool signal_all) {
    if (std::isnan(a) || std::isnan(b)) {
        if (signal_all || is_snan(a) || is_snan(b)) c.raise(FPSR_IOC);
        return NZCV_C | NZCV_V;
    }
    if (a == b) return NZCV_Z | NZCV_C;
    if (a < b) return NZCV_N;
    return NZCV_C;
}

// Width conversions with Arm NaN handling.
static inline float fp_d_to_s(const fp_ctx& c, double d) {
    if (std::isnan(d)) {
        if (is_snan(d)) c.raise(FPSR_IOC);
        if (c.fpcr() & FPCR_DN) return default_nan<float>();
        uint64_t u = fbits(d);
        uint32_t r = (uint32_t)((u >> 63) << 31) | 0x7fc00000u | (uint32_t)((u >> 29) & 0x3fffff);
        return ffrom<float>(r);
    }
    return (float)d;
}
static inline double fp_s_to_d(const fp_ctx& c, float s) {
    if (std::isnan(s)) {
        if (is_snan(s)) c.raise(FPSR_IOC);
        if (c.fpcr() & FPCR_DN) return default_nan<double>();
        uint32_t u = fbits(s);
        uint64_t r = ((uint64_t)(u >> 31) << 63) | 0x7ff8000000000000ull | ((uint64_t)(u & 0x3fffff) << 29);
        return ffrom<double>(r);
    }
    return (double)s;
}

constexpr uint32_t FPCR_AHP = 1u << 26;

// Half precision: IEEE binary16, or with FPCR.AHP the alternative format,
// whose largest exponent holds ordinary numbers instead of infinities and
// NaNs.
static inline double fp_h_to_d(const fp_ctx& c, uint16_t h) {
    uint32_t sign = h >> 15, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    double v;
    if (exp == 0x1f && !(c.fpcr() & FPCR_AHP)) {
        if (mant == 0) return sign ? -INFINITY : INFINITY;
        if (!(mant & 0x200)) c.raise(FPSR_IOC);
        if (c.fpcr() & FPCR_DN) return default_nan<double>();
        uint64_t r = ((uint64_t)sign << 63) | 0x7ff8000000000000ull | ((uint64_t)(mant & 0x1ff) << 42);
        return ffrom<double>(r);
    }
    if (exp == 0) v = std::ldexp((double)mant, -24);
    else v = std::ldexp((double)(mant | 0x400), (int)exp - 25);
    return sign ? -v : v;
}

// FRECPE / FRSQRTE: the architecture's 8-bit estimates.
static inline unsigned recip_estimate(unsigned a) {
    a = a * 2 + 1;
    unsigned b = (1u << 19) / a;
    return (b + 1) / 2;
}

static inline unsigned rsqrt_estimate(unsigned a) {
    if (a < 256) {
        a = a * 2 + 1;
    } else {
        a = (a >> 1) << 1;
        a = (a + 1) * 2;
    }
    unsigned b = 512;
    while ((uint64_t)a * (b + 1) * (b + 1) < (1ull << 28)) b++;
    return (b + 1) / 2;
}

// URECPE / URSQRTE on 32-bit lanes read as unsigned fractions: the top
// nine bits go through the same estimates, and operands below the range
// (under 0.5, or under 0.25 for the square root) give all ones.
static inline uint32_t unsigned_recip_estimate(uint32_t a) {
    if (!(a >> 31)) return 0xffffffffu;
    return recip_estimate(a >> 23) << 23;
}
static inline uint32_t unsigned_rsqrt_estimate(uint32_t a) {
    if (!(a >> 30)) return 0xffffffffu;
    return rsqrt_estimate(a >> 23) << 23;
}

// A denormal input under FZ: a signed zero, reported as an input denormal.
template <typename T>
static inline T flush_input(const fp_ctx& c, T x) {
    using U = typename fp_bits<T>::U;
    constexpr int mant = fp_bits<T>::mant;
    U b = fbits(x), emask = (U)(((U)1 << (sizeof(T) * 8 - 1 - mant)) - 1) << mant;
    if ((c.fpcr() & FPCR_FZ) && !(b & emask) && (b & (((U)1 << mant) - 1))) {
        c.raise(FPSR_IDC);
        return ffrom<T>(b & ((U)1 << (sizeof(T) * 8 - 1)));
    }
    return x;
}

// The cores of FRECPE and FRSQRTE, shared by every width: the input's
// fraction aligned as a double's (52 bits) and its biased exponent in, the
// estimate's biased exponent and its fraction (52 bits) or 8-bit estimate
// out; `bias` is the width's exponent bias.
static inline void recip_estimate_parts(uint64_t fraction, int exp, int bias, int* result_exp, uint64_t* frac) {
    if (exp == 0) {
        if (!(fraction >> 51 & 1)) {
            exp = -1;
            fraction = (fraction & ((1ull << 50) - 1)) << 2;
        } else {
            fraction = (fraction & ((1ull << 51) - 1)) << 1;
        }
    }
    unsigned scaled = 256 | (unsigned)((fraction >> 44) & 0xff);
    *result_exp = 2 * bias - 1 - exp;
    *frac = (uint64_t)(recip_estimate(scaled) & 0xff) << 44;
    if (*result_exp == 0) {
        *frac = (1ull << 51) | (*frac >> 1);
    } else if (*result_exp == -1) {
        *frac = (1ull << 50) | (*frac >> 2);
        *result_exp = 0;
    }
}

static inline void rsqrt_estimate_parts(uint64_t fraction, int exp, int bias, int* result_exp, unsigned* estimate) {
    if (exp == 0) {
        while (!(fraction >> 51 & 1)) {
            fraction = (fraction << 1) & ((1ull << 52) - 1);
            exp--;
        }
        fraction = (fraction << 1) & ((1ull << 52) - 1);
    }
    unsigned scaled = (exp & 1) == 0 ? (256 | (unsigned)((fraction >> 44) & 0xff)) : (128 | (unsigned)((fraction >> 45) & 0x7f));
    *result_exp = (3 * bias - 1 - exp) / 2;
    *estimate = rsqrt_estimate(scaled);
}

template <typename T>
static inline T fp_recpe(const fp_ctx& c, T x) {
    using U = typename fp_bits<T>::U;
    constexpr bool dbl = sizeof(T) == 8;
    x = flush_input(c, x);
    U bits = fbits(x);
    U sign = bits >> (dbl ? 63 : 31);
    if (std::isnan(x)) return quiet_nan(c, x);
    if (std::isinf(x)) return ffrom<T>(sign << (dbl ? 63 : 31));
    if (x == 0) {
        c.raise(FPSR_DZC);
        return std::copysign(std::numeric_limits<T>::infinity(), x);
    }
    if (std::fabs(x) < (dbl ? 0x1p-1024 : 0x1p-128f)) {
        // The estimate overflows: infinity or the largest finite value, as
        // the rounding mode rounds an overflow.
        c.raise(FPSR_OFC | FPSR_IXC);
        int mode = fpcr_rounding(c.fpcr());
        bool to_inf = mode == 0 || (mode == 1 && !std::signbit(x)) || (mode == 2 && std::signbit(x));
        return std::copysign(to_inf ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max(), x);
    }
    if ((c.fpcr() & FPCR_FZ) && std::fabs(x) >= (dbl ? 0x1p1022 : 0x1p126f)) {  // a denormal estimate, flushed
        c.raise(FPSR_UFC);
        return std::copysign((T)0, x);
    }
    uint64_t fraction = dbl ? (uint64_t)(bits & 0xfffffffffffffull) : (uint64_t)(bits & 0x7fffff) << 29;
    int exp = dbl ? (int)((bits >> 52) & 0x7ff) : (int)((bits >> 23) & 0xff);
    int result_exp;
    uint64_t frac;
    recip_estimate_parts(fraction, exp, dbl ? 1023 : 127, &result_exp, &frac);
    if (dbl) return ffrom<T>((U)((sign << 63) | ((uint64_t)(result_exp & 0x7ff) << 52) | frac));
    return ffrom<T>((U)((sign << 31) | ((uint32_t)(result_exp & 0xff) << 23) | (uint32_t)(frac >> 29)));
}

template <typename T>
static inline T fp_rsqrte(const fp_ctx& c, T x) {
    using U = typename fp_bits<T>::U;
    constexpr bool dbl = sizeof(T) == 8;
    x = flush_input(c, x);
    U bits = fbits(x);
    if (std::isnan(x)) return quiet_nan(c, x);
    if (x == 0) {
        c.raise(FPSR_DZC);
        return std::copysign(std::numeric_limits<T>::infinity(), x);
    }
    if (std::signbit(x)) {
        c.raise(FPSR_IOC);
        return default_nan<T>();
    }
    if (std::isinf(x)) return (T)0;
    uint64_t fraction = dbl ? (uint64_t)(bits & 0xfffffffffffffull) : (uint64_t)(bits & 0x7fffff) << 29;
    int exp = dbl ? (int)((bits >> 52) & 0x7ff) : (int)((bits >> 23) & 0xff);
    int result_exp;
    unsigned estimate;
    rsqrt_estimate_parts(fraction, exp, dbl ? 1023 : 127, &result_exp, &estimate);
    if (dbl) return ffrom<T>((U)(((uint64_t)(result_exp & 0x7ff) << 52) | ((uint64_t)(estimate & 0xff) << 44)));
    return ffrom<T>((U)(((uint32_t)(result_exp & 0xff) << 23) | ((uint32_t)(estimate & 0xff) << 15)));
}

// FRECPX: the exponent field inverted and the fraction cleared, so zeros
// and denormals take the largest finite exponent and infinities become
// zeros; the sign is kept.  Only the encoding is looked at, but a denormal
// flushed under FZ still reports the input-denormal flag.
template <typename T>
static inline T fp_recpx(const fp_ctx& c, T x) {
    using U = typename fp_bits<T>::U;
    constexpr int mant = fp_bits<T>::mant, ebits = (int)sizeof(T) * 8 - 1 - mant;
    if (std::isnan(x)) return quiet_nan(c, x);
    U b = fbits(x);
    const U sign = b & ((U)1 << (sizeof(T) * 8 - 1)), emask = ((U)1 << ebits) - 1;
    U e = (b >> mant) & emask;
    if (e == 0) {
        if ((b & (((U)1 << mant) - 1)) && (c.fpcr() & FPCR_FZ)) c.raise(FPSR_IDC);
        return ffrom<T>(sign | ((emask - 1) << mant));
    }
    return ffrom<T>(sign | ((~e & emask) << mant));
}
