// Advanced SIMD gadgets (vector and scalar forms) and their decoder.
//
// Operand word: bits 0-4 Rd, 8-12 Rn, 16-20 Rm, 24-25 size, 26 Q,
// 32-39 shift amount / index, 40-47 second index / count, 48-52 Ra.
#include <climits>
#include <utility>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/fp_ops.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/simd.h"

#define RD fld(ip[0], 0, 5)
#define RN fld(ip[0], 8, 5)
#define RM fld(ip[0], 16, 5)
#define SZ fld(ip[0], 24, 2)
#define QB fld(ip[0], 26, 1)
#define IMM fld(ip[0], 32, 8)
#define IMM2 fld(ip[0], 40, 8)

constexpr uint32_t FPSR_QC = 1u << 27;

static inline uint64_t lane(const vreg& v, unsigned sz, unsigned i) {
    switch (sz) {
        case 0: return v.b[i];
        case 1: return v.h[i];
        case 2: return v.s[i];
        default: return v.d[i];
    }
}
static inline void set_lane(vreg& v, unsigned sz, unsigned i, uint64_t x) {
    switch (sz) {
        case 0: v.b[i] = (uint8_t)x; break;
        case 1: v.h[i] = (uint16_t)x; break;
        case 2: v.s[i] = (uint32_t)x; break;
        default: v.d[i] = x; break;
    }
}
static inline int64_t sx(uint64_t v, unsigned bits) { return bits >= 64 ? (int64_t)v : (int64_t)(v << (64 - bits)) >> (64 - bits); }
static inline uint64_t mask_of(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

static inline int64_t sat_s(struct jit_frame* f, __int128 v, unsigned bits) {
    __int128 max = ((__int128)1 << (bits - 1)) - 1, min = -((__int128)1 << (bits - 1));
    if (v > max) {
        f->cpu.fpsr |= FPSR_QC;
        return (int64_t)max;
    }
    if (v < min) {
        f->cpu.fpsr |= FPSR_QC;
        return (int64_t)min;
    }
    return (int64_t)v;
}
static inline uint64_t sat_u(struct jit_frame* f, __int128 v, unsigned bits) {
    __int128 max = bits >= 64 ? (__int128)~0ull : ((__int128)1 << bits) - 1;
    if (v > max) {
        f->cpu.fpsr |= FPSR_QC;
        return (uint64_t)max;
    }
    if (v < 0) {
        f->cpu.fpsr |= FPSR_QC;
        return 0;
    }
    return (uint64_t)v;
}

// Shift by a signed register amount (SSHL family); rounding and saturating variants.
static inline uint64_t shl_reg(struct jit_frame* f, uint64_t a, uint64_t b, unsigned bits, bool is_unsigned, bool round,
                               bool saturate) {
    int shift = (int8_t)(uint8_t)b;
    __int128 v = is_unsigned ? (__int128)(a & mask_of(bits)) : (__int128)sx(a, bits);
    __int128 r;
    if (shift >= 0) {
        if (shift >= 127) r = v == 0 ? 0 : (v > 0 ? ((__int128)1 << 126) : -((__int128)1 << 126));
        else r = shift >= (int)bits + 1 && v != 0 ? (v > 0 ? ((__int128)1 << 126) : -((__int128)1 << 126)) : v << shift;
    } else {
        int s = -shift;
        if (s > 127) s = 127;
        __int128 rnd = round && s > 0 ? ((__int128)1 << (s - 1)) : 0;
        r = (v + rnd) >> s;
    }
    if (saturate) return is_unsigned ? sat_u(f, r, bits) : (uint64_t)sat_s(f, r, bits) & mask_of(bits);
    return (uint64_t)r & mask_of(bits);
}

static inline uint64_t pmul8(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i)) r ^= a << i;
    return r & 0xff;
}

// Integer three-same: Op = U * 32 + opcode.
template <int Op>
static inline uint64_t int3(struct jit_frame* f, uint64_t a, uint64_t b, uint64_t d, unsigned bits) {
    const bool U = Op >= 32;
    const int opc = Op & 31;
    uint64_t m = mask_of(bits);
    __int128 sa = U ? (__int128)(a & m) : (__int128)sx(a, bits);
    __int128 sb = U ? (__int128)(b & m) : (__int128)sx(b, bits);
    switch (opc) {
        case 0x00: return (uint64_t)((sa + sb) >> 1) & m;
        case 0x01: return U ? sat_u(f, sa + sb, bits) : (uint64_t)sat_s(f, sa + sb, bits) & m;
        case 0x02: return (uint64_t)((sa + sb + 1) >> 1) & m;
        case 0x04: return (uint64_t)((sa - sb) >> 1) & m;
        case 0x05: return U ? sat_u(f, sa - sb, bits) : (uint64_t)sat_s(f, sa - sb, bits) & m;
        case 0x06: return sa > sb ? m : 0;
        case 0x07: return sa >= sb ? m : 0;
        case 0x08: return shl_reg(f, a, b, bits, U, false, false);
        case 0x09: return shl_reg(f, a, b, bits, U, false, true);
        case 0x0a: return shl_reg(f, a, b, bits, U, true, false);
        case 0x0b: return shl_reg(f, a, b, bits, U, true, true);
        case 0x0c: return (uint64_t)(sa > sb ? sa : sb) & m;
        case 0x0d: return (uint64_t)(sa < sb ? sa : sb) & m;
        case 0x0e: return (uint64_t)(sa > sb ? sa - sb : sb - sa) & m;
        case 0x0f: return (d + (uint64_t)(sa > sb ? sa - sb : sb - sa)) & m;
        case 0x10: return (U ? a - b : a + b) & m;
        case 0x11: return U ? ((a & m) == (b & m) ? m : 0) : ((a & b & m) ? m : 0);
        case 0x12: return (U ? d - a * b : d + a * b) & m;
        case 0x13: return U ? pmul8(a, b) : (a * b) & m;
        case 0x16: {  // SQDMULH / SQRDMULH
            __int128 p = 2 * (__int128)sx(a, bits) * sx(b, bits);
            if (U) p += (__int128)1 << (bits - 1);
            return (uint64_t)sat_s(f, p >> bits, bits) & m;
        }
        default: return 0;
    }
}

template <int Op>
static GADGET(gadget_vec3) {
    unsigned sz = SZ, bits = 8u << sz, n = (QB ? 16u : 8u) >> sz;
    const vreg a = f->cpu.vregs[RN], b = f->cpu.vregs[RM], d = f->cpu.vregs[RD];
    vreg r = {};
    for (unsigned i = 0; i < n; i++) set_lane(r, sz, i, int3<Op>(f, lane(a, sz, i), lane(b, sz, i), lane(d, sz, i), bits));
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Whole-register members for the common lane-wise forms with the element
// size fixed at translation: the lanes are one host vector, so the work is
// a few host SIMD instructions instead of a loop over lanes through 128-bit
// arithmetic.  Q = 0 (and the scalar 64-bit forms) clear the upper half as
// the lane loop does.
template <unsigned Sz> struct lanes;
template <> struct lanes<0> {
    typedef uint8_t u __attribute__((vector_size(16)));
    typedef int8_t s __attribute__((vector_size(16)));
};
template <> struct lanes<1> {
    typedef uint16_t u __attribute__((vector_size(16)));
    typedef int16_t s __attribute__((vector_size(16)));
};
template <> struct lanes<2> {
    typedef uint32_t u __attribute__((vector_size(16)));
    typedef int32_t s __attribute__((vector_size(16)));
};
template <> struct lanes<3> {
    typedef uint64_t u __attribute__((vector_size(16)));
    typedef int64_t s __attribute__((vector_size(16)));
};

template <typename V>
static inline V vload(const vreg& r) {
    V v;
    memcpy(&v, &r, 16);
    return v;
}
// The result goes out as one 16-byte store, the upper half masked to zero
// for Q = 0: written as two halves, the next gadget's 16-byte load of the
// register could not be forwarded from the stores and would wait for them
// to reach the cache.
template <typename V>
static inline void vstore(struct jit_frame* f, const uint64_t* ip, V v) {
    typedef uint64_t u64x2 __attribute__((vector_size(16)));
    u64x2 w, keep = {~0ull, 0ull - (uint64_t)QB};
    memcpy(&w, &v, 16);
    w &= keep;
    memcpy(&f->cpu.vregs[RD], &w, 16);
}

// The same for gadgets that take Q as a template argument: a 64-bit form
// clears the upper half with one host instruction where the mask built
// from the operand word took seven.
//
// These gadgets' operand words hold twice each register number in bytes
// 0-2 (Rd, Rn, Rm; see fast_word), so that a register is one byte load
// and a scaled address away: the 5-bit fields of the other words take a
// copy, a shift and a mask each.
static inline vreg& fast_vreg(struct jit_frame* f, const uint64_t* ip, unsigned k) {
    return *reinterpret_cast<vreg*>(reinterpret_cast<char*>(f->cpu.vregs) + 8 * word_byte(ip, k));
}
template <bool Q, typename V>
static inline void vstore_q(struct jit_frame* f, const uint64_t* ip, V v) {
    typedef uint64_t u64x2 __attribute__((vector_size(16)));
    u64x2 w;
    memcpy(&w, &v, 16);
    if constexpr (!Q) w = __builtin_shufflevector(w, u64x2{}, 0, 2);
    memcpy(&fast_vreg(f, ip, 0), &w, 16);
}
#define FRD fast_vreg(f, ip, 0)
#define FRN fast_vreg(f, ip, 1)
#define FRM fast_vreg(f, ip, 2)

// Op as for gadget_vec3 (U * 32 + opcode): ADD, SUB, CMTST, CMEQ, CMGT,
// CMHI, CMGE, CMHS, MUL, MLA, MLS, SMAX, UMAX, SMIN, UMIN.
template <int Op, unsigned Sz, bool Q>
static GADGET(gadget_vec3_fast) {
    using U = typename lanes<Sz>::u;
    using S = typename lanes<Sz>::s;
    U a = vload<U>(FRN), b = vload<U>(FRM), r;
    S sa = (S)a, sb = (S)b;
    switch (Op) {
        case 0x10: r = a + b; break;
        case 32 + 0x10: r = a - b; break;
        case 0x11: r = (U)((a & b) != 0); break;
        case 32 + 0x11: r = (U)(a == b); break;
        case 0x06: r = (U)(sa > sb); break;
        case 32 + 0x06: r = (U)(a > b); break;
        case 0x07: r = (U)(sa >= sb); break;
        case 32 + 0x07: r = (U)(a >= b); break;
        case 0x13: r = a * b; break;
        case 0x12: r = vload<U>(FRD) + a * b; break;
        case 32 + 0x12: r = vload<U>(FRD) - a * b; break;
        case 0x0c: r = (U)(sa > sb ? sa : sb); break;
        case 32 + 0x0c: r = a > b ? a : b; break;
        case 0x0d: r = (U)(sa < sb ? sa : sb); break;
        default: r = a < b ? a : b; break;
    }
    vstore_q<Q>(f, ip, r);
    NEXT(1);
}

// Pairwise (Op as for gadget_vec3_pair: ADDP, [SU]MAXP, [SU]MINP): the
// even and the odd lanes of Rn:Rm gathered into two host vectors and
// combined at once.  With Q = 0 the operands are the low halves of Rn and
// Rm side by side, and their pairs fill the low half of the result.
template <unsigned Sz> struct pairs;
template <> struct pairs<0> {
    template <typename V> static V even(V x, V y) {
        return __builtin_shufflevector(x, y, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    }
    template <typename V> static V odd(V x, V y) {
        return __builtin_shufflevector(x, y, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    }
};
template <> struct pairs<1> {
    template <typename V> static V even(V x, V y) { return __builtin_shufflevector(x, y, 0, 2, 4, 6, 8, 10, 12, 14); }
    template <typename V> static V odd(V x, V y) { return __builtin_shufflevector(x, y, 1, 3, 5, 7, 9, 11, 13, 15); }
};
template <> struct pairs<2> {
    template <typename V> static V even(V x, V y) { return __builtin_shufflevector(x, y, 0, 2, 4, 6); }
    template <typename V> static V odd(V x, V y) { return __builtin_shufflevector(x, y, 1, 3, 5, 7); }
};
template <> struct pairs<3> {
    template <typename V> static V even(V x, V y) { return __builtin_shufflevector(x, y, 0, 2); }
    template <typename V> static V odd(V x, V y) { return __builtin_shufflevector(x, y, 1, 3); }
};

template <int Op, unsigned Sz, bool Q>
static GADGET(gadget_vec3_pair_fast) {
    using U = typename lanes<Sz>::u;
    using S = typename lanes<Sz>::s;
    vreg rn = FRN, rm = FRM;
    if constexpr (!Q) {
        rn.d[1] = rm.d[0];
        rm = rn;
    }
    U a = vload<U>(rn), b = vload<U>(rm);
    U x = pairs<Sz>::even(a, b), y = pairs<Sz>::odd(a, b), r;
    S sx_ = (S)x, sy = (S)y;
    switch (Op) {
        case 0x17: r = x + y; break;
        case 0x14: r = (U)(sx_ > sy ? sx_ : sy); break;
        case 32 + 0x14: r = x > y ? x : y; break;
        case 0x15: r = (U)(sx_ < sy ? sx_ : sy); break;
        default: r = x < y ? x : y; break;
    }
    vstore_q<Q>(f, ip, r);
    NEXT(1);
}

// Compares with zero, ABS and NEG (Op as for gadget_vec2: CMGT, CMGE,
// CMEQ, CMLE, CMLT against 0, ABS, NEG).
template <int Op, unsigned Sz, bool Q>
static GADGET(gadget_vec2_fast) {
    using U = typename lanes<Sz>::u;
    using S = typename lanes<Sz>::s;
    S a = vload<S>(FRN), zero = S{}, r;
    switch (Op) {
        case 0x08: r = (S)(a > zero); break;
        case 32 + 0x08: r = (S)(a >= zero); break;
        case 0x09: r = (S)(a == zero); break;
        case 32 + 0x09: r = (S)(a <= zero); break;
        case 0x0a: r = (S)(a < zero); break;
        // Negation wraps: the most negative value stays as it is.
        case 0x0b: r = (S)(a < zero ? (S)(zero - (U)a) : a); break;
        default: r = (S)(zero - (U)a); break;
    }
    vstore_q<Q>(f, ip, (U)r);
    NEXT(1);
}

// Kind as for gadget_vec_shift: 0 SSHR, 1 USHR, 2 SSRA, 3 USRA, 8 SRI,
// 9 SHL, 10 SLI.  Right shifts take 1 to the element width, left shifts 0
// to one less; Whole: a right shift by the whole width (the generator
// knows the amount, so the others test nothing).
template <int Kind, unsigned Sz, bool Q, bool Whole>
static GADGET(gadget_vec_shift_fast) {
    using U = typename lanes<Sz>::u;
    using S = typename lanes<Sz>::s;
    constexpr unsigned bits = 8u << Sz;
    unsigned sh = word_byte(ip, 4);
    U a = vload<U>(FRN), r;
    const U ones = ~U{};
    // A right shift by the whole width is not a host shift: the signed
    // forms then fill with the sign (as a shift by width - 1 does), the
    // unsigned ones give 0.
    unsigned ssh = Whole ? bits - 1 : sh;
    switch (Kind) {
        case 0: r = (U)((S)a >> (int)ssh); break;
        case 2: r = vload<U>(FRD) + (U)((S)a >> (int)ssh); break;
        case 1: r = Whole ? U{} : a >> sh; break;
        case 3: r = vload<U>(FRD) + (Whole ? U{} : a >> sh); break;
        case 8: {
            U d = vload<U>(FRD);
            r = Whole ? d : (d & ~(ones >> sh)) | (a >> sh);
            break;
        }
        case 9: r = a << sh; break;
        default: r = (vload<U>(FRD) & ~(ones << sh)) | (a << sh); break;
    }
    vstore_q<Q>(f, ip, r);
    NEXT(1);
}

// Pairwise: ADDP, [SU]MAXP, [SU]MINP (Op as above: 0x17 addp, 0x14 maxp, 0x15 minp).
template <int Op>
static GADGET(gadget_vec3_pair) {
    unsigned sz = SZ, bits = 8u << sz, n = (QB ? 16u : 8u) >> sz;
    const vreg a = f->cpu.vregs[RN], b = f->cpu.vregs[RM];
    vreg r = {};
    const bool U = Op >= 32;
    for (unsigned i = 0; i < n; i++) {
        const vreg& src = i < n / 2 ? a : b;
        unsigned j = (i % (n / 2)) * 2;
        uint64_t x = lane(src, sz, j), y = lane(src, sz, j + 1), v;
        __int128 sxx = U ? (__int128)x : (__int128)sx(x, bits), syy = U ? (__int128)y : (__int128)sx(y, bits);
        switch (Op & 31) {
            case 0x14: v = (uint64_t)(sxx > syy ? sxx : syy); break;
            case 0x15: v = (uint64_t)(sxx < syy ? sxx : syy); break;
            default: v = x + y; break;
        }
        set_lane(r, sz, i, v & mask_of(bits));
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// ADDP Dd, Vn.2D: the sum of the two 64-bit lanes.
static GADGET(gadget_addp_scalar) {
    vreg r = {};
    r.d[0] = f->cpu.vregs[RN].d[0] + f->cpu.vregs[RN].d[1];
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Bitwise: 0 AND, 1 BIC, 2 ORR, 3 ORN, 4 EOR, 5 BSL, 6 BIT, 7 BIF.
template <int Op, bool Q>
static GADGET(gadget_vec_logic) {
    using V = lanes<3>::u;
    V x = vload<V>(FRN), y = vload<V>(FRM), z = Op >= 5 ? vload<V>(FRD) : V{}, v;
    switch (Op) {
        case 0: v = x & y; break;
        case 1: v = x & ~y; break;
        case 2: v = x | y; break;
        case 3: v = x | ~y; break;
        case 4: v = x ^ y; break;
        case 5: v = (z & x) | (~z & y); break;
        case 6: v = (y & x) | (~y & z); break;
        default: v = (~y & x) | (y & z); break;
    }
    vstore_q<Q>(f, ip, v);
    NEXT(1);
}

// ---- two whole-register members as one gadget ----
//
// Vector code works in runs of shifts, bitwise operations and additions,
// one register-only instruction after another (a message schedule's
// rotations: USHR, SHL, ORR, EOR, ADD).  Each of them alone is a handful
// of host instructions besides the transfer to the next gadget; two
// adjacent ones run here as one gadget with both operand words as their
// single gadgets have them: [gadget][first word][second word].  None of
// them can fault, and the second reads the register file after the first
// wrote it, so the two are exactly the instructions one after the other.
enum : unsigned { VP_USHR_S, VP_SHL_S, VP_USHR_D, VP_SHL_D, VP_AND, VP_ORR, VP_EOR, VP_ADD_S, VP_ADD_D, VP_SUB_S, VP_KINDS };

// A member's result (upper half zero for Q = 0), its Rn and Rm read from
// the register file unless `fwd` takes them from `in` (bit 0 Rn, bit 1 Rm).
template <unsigned K, bool Q, typename V>
static inline V vec_pair_value(struct jit_frame* f, const uint64_t* ip, unsigned fwd, V in) {
    using W = lanes<3>::u;
    W r;
    if constexpr (K <= VP_SHL_D) {
        // (No Rm: the operand word's bytes are read as volatile, so an
        // unused read would stay.)
        constexpr unsigned Sz = K >= VP_USHR_D ? 3 : 2;
        using U = typename lanes<Sz>::u;
        unsigned sh = word_byte(ip, 4);
        W x = fwd & 1 ? (W)in : vload<W>(FRN);
        r = (W)(K == VP_USHR_S || K == VP_USHR_D ? (U)x >> sh : (U)x << sh);
    } else {
        W x = fwd & 1 ? (W)in : vload<W>(FRN), y = fwd & 2 ? (W)in : vload<W>(FRM);
        if constexpr (K <= VP_EOR) {
            r = K == VP_AND ? x & y : K == VP_ORR ? x | y : x ^ y;
        } else {
            constexpr unsigned Sz = K == VP_ADD_D ? 3 : 2;
            using U = typename lanes<Sz>::u;
            r = (W)(K == VP_SUB_S ? (U)x - (U)y : (U)x + (U)y);
        }
    }
    if constexpr (!Q) r = __builtin_shufflevector(r, W{}, 0, 2);
    return (V)r;
}
template <unsigned K, bool Q>
static inline void vec_pair_member(struct jit_frame* f, const uint64_t* ip) {
    using W = lanes<3>::u;
    W r = vec_pair_value<K, Q>(f, ip, 0, W{});
    memcpy(&FRD, &r, 16);
}

template <unsigned K1, unsigned K2, bool Q>
static GADGET(gadget_vec_pair) {
    vec_pair_member<K1, Q>(f, ip);
    vec_pair_member<K2, Q>(f, ip + 1);
    NEXT(2);
}

// The same with the second member taking what the first wrote from the
// host register the first computed it in: F bit 0 its Rn, bit 1 its Rm
// (both registers are the first's Rd), bit 2 the first's store left out
// (the second writes the same register).  The generator orders the
// members of a run so that such pairs form (see gen_vector_run): along a
// dependency chain every pair then hands its value on without a store and
// a load of the register file between the two.
template <unsigned K1, unsigned K2, bool Q, unsigned F>
static GADGET(gadget_vec_pair_fwd) {
    using W = lanes<3>::u;
    W a = vec_pair_value<K1, Q>(f, ip, 0, W{});
    if constexpr (!(F & 4)) memcpy(&FRD, &a, 16);
    W b = vec_pair_value<K2, Q>(f, ip + 1, F & 3, a);
    memcpy(&fast_vreg(f, ip + 1, 0), &b, 16);
    NEXT(2);
}
// Whether gen_vector_run can choose form F for kinds K1, K2 at Q: the
// kinds on 64-bit lanes only with Q (their Q = 0 encodings are reserved,
// and a run's members share one Q), a shift as the second never with F
// bit 1 (it reads no Rm).  The other forms are not built.
static constexpr bool vec_pair_fwd_chosen(unsigned k1, unsigned k2, bool q, unsigned fwd) {
    auto wide = [](unsigned k) { return k == VP_USHR_D || k == VP_SHL_D || k == VP_ADD_D; };
    return (q || (!wide(k1) && !wide(k2))) && !(k2 <= VP_SHL_D && (fwd & 2));
}
template <bool Q, unsigned I>
static uint64_t vec_pair_fwd_entry() {
    constexpr unsigned k1 = I / (VP_KINDS * 7), k2 = I / 7 % VP_KINDS, fwd = I % 7 + 1;
    if constexpr (vec_pair_fwd_chosen(k1, k2, Q, fwd)) return G(gadget_vec_pair_fwd<k1, k2, Q, fwd>);
    else return 0;
}
// [first][second][F - 1]: F as above, 1 to 7; 0 for a form not built.
template <bool Q, unsigned... I>
static uint64_t vec_pair_fwd_pick(unsigned k1, unsigned k2, unsigned fwd, std::integer_sequence<unsigned, I...>) {
    static const uint64_t table[] = {vec_pair_fwd_entry<Q, I>()...};
    return table[(k1 * VP_KINDS + k2) * 7 + fwd - 1];
}

template <bool Q, unsigned... K>
static uint64_t vec_pair_pick(unsigned k1, unsigned k2, std::integer_sequence<unsigned, K...>) {
    static const uint64_t table[] = {G(gadget_vec_pair<K / VP_KINDS, K % VP_KINDS, Q>)...};
    return table[k1 * VP_KINDS + k2];
}

// Floating-point three-same on lanes of T.
enum { VF_FMLA = 100, VF_FMLS, VF_CMEQ, VF_CMGE, VF_CMGT, VF_ACGE, VF_ACGT };

template <typename T, int Op>
static inline typename fp_bits<T>::U fp3(const fp_ctx& c, T a, T b, T d) {
    using U = typename fp_bits<T>::U;
    switch (Op) {
        case VF_FMLA: return fbits(fp_muladd(c, d, a, b));
        case VF_FMLS: return fbits(fp_muladd(c, d, ffrom<T>(fbits(a) ^ ((U)1 << (sizeof(T) * 8 - 1))), b));
        case VF_CMEQ:
            if (is_snan(a) || is_snan(b)) c.raise(FPSR_IOC);
            return a == b ? (U)~(U)0 : 0;
        case VF_CMGE:
            if (std::isnan(a) || std::isnan(b)) c.raise(FPSR_IOC);
            return a >= b ? (U)~(U)0 : 0;
        case VF_CMGT:
            if (std::isnan(a) || std::isnan(b)) c.raise(FPSR_IOC);
            return a > b ? (U)~(U)0 : 0;
        case VF_ACGE:
            if (std::isnan(a) || std::isnan(b)) c.raise(FPSR_IOC);
            return std::fabs(a) >= std::fabs(b) ? (U)~(U)0 : 0;
        case VF_ACGT:
            if (std::isnan(a) || std::isnan(b)) c.raise(FPSR_IOC);
            return std::fabs(a) > std::fabs(b) ? (U)~(U)0 : 0;
        default: return fbits(fp_binop<T>(c, Op, a, b));
    }
}

template <typename T, int Op, bool Pair>
static GADGET(gadget_vecf3) {
    fp_ctx c{f};
    constexpr unsigned es = sizeof(T);
    unsigned n = (QB ? 16u : 8u) / es;
    const vreg a = f->cpu.vregs[RN], b = f->cpu.vregs[RM], d = f->cpu.vregs[RD];
    vreg r = {};
    for (unsigned i = 0; i < n; i++) {
        T x, y, z;
        if (Pair) {
            const vreg& src = i < n / 2 ? a : b;
            unsigned j = (i % (n / 2)) * 2;
            memcpy(&x, src.b + j * es, es);
            memcpy(&y, src.b + (j + 1) * es, es);
        } else {
            memcpy(&x, a.b + i * es, es);
            memcpy(&y, b.b + i * es, es);
        }
        memcpy(&z, d.b + i * es, es);
        auto v = fp3<T, Op>(c, x, y, z);
        memcpy(r.b + i * es, &v, es);
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Two-register miscellaneous integer: Op = U * 32 + opcode.  Bit 27
// selects the one-lane scalar form of SUQADD / USQADD and SQABS / SQNEG
// (the other scalar forms are 64-bit, where a Q = 0 word already means one
// lane).
template <int Op>
static GADGET(gadget_vec2) {
    unsigned sz = SZ, bits = 8u << sz, n = (QB ? 16u : 8u) >> sz;
    const vreg a = f->cpu.vregs[RN], d = f->cpu.vregs[RD];
    vreg r = {};
    const bool U = Op >= 32;
    const int opc = Op & 31;
    uint64_t m = mask_of(bits);
    if ((opc == 0x03 || opc == 0x07) && fld(ip[0], 27, 1)) n = 1;
    switch (opc) {
        case 0x00:
        case 0x01: {  // REV64 / REV32 / REV16: reverse elements within containers
            unsigned container = opc == 1 ? 16 : U ? 32 : 64;
            unsigned per = container / bits;
            for (unsigned i = 0; i < n; i++) set_lane(r, sz, i, lane(a, sz, (i / per) * per + (per - 1 - i % per)));
            break;
        }
        case 0x02:
        case 0x06: {  // [SU]ADDLP, [SU]ADALP: result elements are twice as wide
            unsigned rn = n / 2;
            for (unsigned i = 0; i < rn; i++) {
                uint64_t x = lane(a, sz, 2 * i), y = lane(a, sz, 2 * i + 1);
                uint64_t v = U ? x + y : (uint64_t)(sx(x, bits) + sx(y, bits));
                if (opc == 0x06) v += lane(d, sz + 1, i);
                set_lane(r, sz + 1, i, v & mask_of(bits * 2));
            }
            break;
        }
        case 0x04:
            for (unsigned i = 0; i < n; i++) {
                uint64_t x = lane(a, sz, i);
                uint64_t v;
                if (U) v = x ? (uint64_t)__builtin_clzll(x) - (64 - bits) : bits;
                else v = cls64((uint64_t)sx(x, bits)) - (64 - bits);
                set_lane(r, sz, i, v);
            }
            break;
        case 0x05:
            for (unsigned i = 0; i < (QB ? 16u : 8u); i++) {
                uint64_t x = lane(a, 0, i);
                uint64_t v = !U ? (uint64_t)__builtin_popcountll(x) : sz == 0 ? (~x & 0xff) : (rbit64(x) >> 56);
                set_lane(r, 0, i, v);
            }
            break;
        case 0x03:  // SUQADD: signed accumulator + unsigned operand; USQADD the reverse
            for (unsigned i = 0; i < n; i++) {
                uint64_t x = lane(a, sz, i), acc = lane(d, sz, i);
                uint64_t v = U ? sat_u(f, (__int128)acc + sx(x, bits), bits)
                               : (uint64_t)sat_s(f, (__int128)sx(acc, bits) + (__int128)x, bits);
                set_lane(r, sz, i, v & m);
            }
            break;
        case 0x07:  // SQABS / SQNEG
            for (unsigned i = 0; i < n; i++) {
                __int128 x = sx(lane(a, sz, i), bits);
                set_lane(r, sz, i, (uint64_t)sat_s(f, U ? -x : (x < 0 ? -x : x), bits) & m);
            }
            break;
        case 0x08:
        case 0x09:
        case 0x0a:
            for (unsigned i = 0; i < n; i++) {
                int64_t x = sx(lane(a, sz, i), bits);
                bool t = opc == 0x08 ? (U ? x >= 0 : x > 0) : opc == 0x09 ? (U ? x <= 0 : x == 0) : x < 0;
                set_lane(r, sz, i, t ? m : 0);
            }
            break;
        case 0x0b:
            for (unsigned i = 0; i < n; i++) {
                int64_t x = sx(lane(a, sz, i), bits);
                set_lane(r, sz, i, (uint64_t)(U ? -(uint64_t)x : (x < 0 ? -(uint64_t)x : (uint64_t)x)) & m);
            }
            break;
        default: break;
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Narrowing: 0 XTN, 1 SQXTN, 2 UQXTN, 3 SQXTUN; Q writes the upper half.
template <int Kind>
static GADGET(gadget_vec_narrow) {
    unsigned sz = SZ, bits = 8u << sz;  // destination element size
    const vreg a = f->cpu.vregs[RN];
    vreg r = f->cpu.vregs[RD];
    unsigned n = 8 >> sz, base = QB ? n : 0;
    if (!QB) r = {};
    for (unsigned i = 0; i < n; i++) {
        uint64_t x = lane(a, sz + 1, i), v;
        switch (Kind) {
            case 0: v = x; break;
            case 1: v = (uint64_t)sat_s(f, sx(x, bits * 2), bits); break;
            case 2: v = sat_u(f, (__int128)(x & mask_of(bits * 2)), bits); break;
            default: v = sat_u(f, sx(x, bits * 2), bits); break;
        }
        set_lane(r, sz, base + i, v & mask_of(bits));
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Across lanes: 0 ADDV, 1 SMAXV, 2 UMAXV, 3 SMINV, 4 UMINV, 5 SADDLV, 6 UADDLV.
template <int Kind>
static GADGET(gadget_vec_across) {
    unsigned sz = SZ, bits = 8u << sz, n = (QB ? 16u : 8u) >> sz;
    const vreg a = f->cpu.vregs[RN];
    __int128 acc = 0;
    for (unsigned i = 0; i < n; i++) {
        uint64_t x = lane(a, sz, i);
        __int128 v = (Kind == 1 || Kind == 3 || Kind == 5) ? (__int128)sx(x, bits) : (__int128)x;
        if (i == 0 && Kind >= 1 && Kind <= 4) {
            acc = v;
            continue;
        }
        switch (Kind) {
            case 1: case 2: acc = v > acc ? v : acc; break;
            case 3: case 4: acc = v < acc ? v : acc; break;
            default: acc += v; break;
        }
    }
    vreg r = {};
    unsigned out_sz = Kind >= 5 ? sz + 1 : sz;
    set_lane(r, out_sz, 0, (uint64_t)acc & mask_of(8u << out_sz));
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// FP across lanes (4 singles): 0 FMAXNMV, 1 FMINNMV, 2 FMAXV, 3 FMINV.
template <int Kind>
static GADGET(gadget_vecf_across) {
    fp_ctx c{f};
    const vreg a = f->cpu.vregs[RN];
    static const int ops[4] = {F_MAXNM, F_MINNM, F_MAX, F_MIN};
    float x = fp_binop<float>(c, ops[Kind], a.f[0], a.f[1]);
    float y = fp_binop<float>(c, ops[Kind], a.f[2], a.f[3]);
    vreg r = {};
    r.f[0] = fp_binop<float>(c, ops[Kind], x, y);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// DUP (general) on whole registers: the element multiplied into every
// lane of the low half, the high half a copy or zero.  Byte 0 is twice
// Rd (as for vstore_q), byte 1 the general register (not the zero
// register: that goes to the lane loop).
template <unsigned Sz, bool Q>
static GADGET(gadget_dup_gpr_fast) {
    typedef uint64_t u64x2 __attribute__((vector_size(16)));
    constexpr uint64_t spread = Sz == 0 ? 0x0101010101010101ull : Sz == 1 ? 0x0001000100010001ull : 0x0000000100000001ull;
    uint64_t p = f->cpu.regs[word_byte(ip, 1)];
    if constexpr (Sz < 3) p = (p & ((1ull << (8u << Sz)) - 1)) * spread;
    u64x2 r = {p, Q ? p : 0};
    memcpy(&FRD, &r, 16);
    NEXT(1);
}

// Copies. DUP element: index in IMM; DUP general; INS general/element; UMOV/SMOV.
static GADGET(gadget_dup_elem_vec) {
    unsigned sz = SZ, n = (QB ? 16u : 8u) >> sz;
    uint64_t v = lane(f->cpu.vregs[RN], sz, IMM);
    vreg r = {};
    for (unsigned i = 0; i < n; i++) set_lane(r, sz, i, v);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}
static GADGET(gadget_dup_elem_scalar) {
    uint64_t v = lane(f->cpu.vregs[RN], SZ, IMM);
    vreg r = {};
    set_lane(r, SZ, 0, v);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}
static GADGET(gadget_dup_gpr_to_vec) {
    unsigned sz = SZ, n = (QB ? 16u : 8u) >> sz;
    uint64_t v = rx(f, RN);
    vreg r = {};
    for (unsigned i = 0; i < n; i++) set_lane(r, sz, i, v);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}
static GADGET(gadget_ins_gpr_to_vec) {
    set_lane(f->cpu.vregs[RD], SZ, IMM, rx(f, RN));
    NEXT(1);
}
static GADGET(gadget_ins_elem_vec) {
    set_lane(f->cpu.vregs[RD], SZ, IMM, lane(f->cpu.vregs[RN], SZ, IMM2));
    NEXT(1);
}
static GADGET(gadget_umov_vec_to_gpr) {
    wx(f, RD, lane(f->cpu.vregs[RN], SZ, IMM));
    NEXT(1);
}
// SMOV: bit 26 (Q) selects a 64-bit destination.
static GADGET(gadget_smov_vec_to_gpr) {
    int64_t v = sx(lane(f->cpu.vregs[RN], SZ, IMM), 8u << SZ);
    wx(f, RD, QB ? (uint64_t)v : (uint64_t)(uint32_t)v);
    NEXT(1);
}

// Permutes: 1 UZP1, 2 TRN1, 3 ZIP1, 5 UZP2, 6 TRN2, 7 ZIP2.
template <int Kind>
static GADGET(gadget_vec_perm) {
    unsigned sz = SZ, n = (QB ? 16u : 8u) >> sz;
    const vreg a = f->cpu.vregs[RN], b = f->cpu.vregs[RM];
    vreg r = {};
    unsigned part = Kind >= 5 ? 1 : 0;
    for (unsigned i = 0; i < n; i++) {
        uint64_t v;
        switch (Kind & 3) {
            case 1: {
                unsigned j = 2 * i + part;
                v = j < n ? lane(a, sz, j) : lane(b, sz, j - n);
                break;
            }
            case 2: v = (i & 1) ? lane(b, sz, (i & ~1u) + part) : lane(a, sz, i + part); break;
            default: {
                unsigned base = part * n / 2;
                v = (i & 1) ? lane(b, sz, base + i / 2) : lane(a, sz, base + i / 2);
                break;
            }
        }
        set_lane(r, sz, i, v);
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

static GADGET(gadget_ext_vec) {
    unsigned pos = IMM, n = QB ? 16 : 8;
    const vreg a = f->cpu.vregs[RN], b = f->cpu.vregs[RM];
    vreg r = {};
    for (unsigned i = 0; i < n; i++) {
        unsigned j = pos + i;
        r.b[i] = j < n ? a.b[j] : b.b[j - n];
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// TBL/TBX: IMM = table length, IMM2 = 1 for TBX.
static GADGET(gadget_tbl) {
    unsigned len = IMM, n = QB ? 16 : 8;
    uint8_t table[64];
    for (unsigned i = 0; i < len; i++) memcpy(table + 16 * i, f->cpu.vregs[(RN + i) % 32].b, 16);
    const vreg idx = f->cpu.vregs[RM];
    vreg r = IMM2 ? f->cpu.vregs[RD] : vreg{};
    for (unsigned i = 0; i < n; i++) {
        unsigned j = idx.b[i];
        if (j < 16 * len) r.b[i] = table[j];
    }
    if (!QB) r.d[1] = 0;
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Modified immediate: [word][pattern]; IMM: 0 MOVI (replace), 1 ORR, 2 BIC.
template <int Kind>
static GADGET(gadget_vec_imm) {
    uint64_t p = ip[1];
    vreg r = f->cpu.vregs[RD];
    if (Kind == 0) r.d[0] = r.d[1] = p;
    else if (Kind == 1) r.d[0] |= p, r.d[1] |= p;
    else r.d[0] &= ~p, r.d[1] &= ~p;
    if (!QB) r.d[1] = 0;
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(2);
}

// Shift by immediate: Kind 0 SSHR,1 USHR,2 SSRA,3 USRA,4 SRSHR,5 URSHR,6 SRSRA,7 URSRA,8 SRI,9 SHL,10 SLI,
// 11 SQSHL,12 UQSHL,13 SQSHLU.  IMM = shift, SZ = element size.
template <int Kind>
static GADGET(gadget_vec_shift) {
    unsigned sz = SZ, bits = 8u << sz, n = (QB ? 16u : 8u) >> sz, sh = IMM;
    const vreg a = f->cpu.vregs[RN], d = f->cpu.vregs[RD];
    vreg r = {};
    uint64_t m = mask_of(bits);
    for (unsigned i = 0; i < n; i++) {
        uint64_t x = lane(a, sz, i), acc = lane(d, sz, i), v = 0;
        __int128 s = sx(x, bits), u = (__int128)(x & m);
        switch (Kind) {
            case 0: case 2: case 4: case 6: {
                __int128 rnd = (Kind >= 4) ? ((__int128)1 << (sh - 1)) : 0;
                v = (uint64_t)((s + rnd) >> sh);
                if (Kind == 2 || Kind == 6) v += acc;
                break;
            }
            case 1: case 3: case 5: case 7: {
                __int128 rnd = (Kind >= 5) ? ((__int128)1 << (sh - 1)) : 0;
                v = (uint64_t)((u + rnd) >> sh);
                if (Kind == 3 || Kind == 7) v += acc;
                break;
            }
            case 8: {
                uint64_t keep = sh >= bits ? m : ~(m >> sh) & m;
                v = (acc & keep) | (sh >= bits ? 0 : (x & m) >> sh);
                break;
            }
            case 9: v = x << sh; break;
            case 10: v = (acc & ((1ull << sh) - 1)) | (x << sh); break;
            case 11: v = (uint64_t)sat_s(f, s << sh, bits); break;
            case 12: v = sat_u(f, u << sh, bits); break;
            default: v = sat_u(f, s << sh, bits); break;
        }
        set_lane(r, sz, i, v & m);
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// SHRN and SHRN2 on whole registers (Sz the narrow size, 0-2; the word as
// for vstore_q): each wide lane shifted at once, the low halves gathered
// into the low half of Rd, or for Q = 1 into its high half under the low
// half Rd keeps.
template <unsigned Sz, bool Q>
static GADGET(gadget_vec_shrn_fast) {
    using W = typename lanes<Sz + 1>::u;
    using N = typename lanes<Sz>::u;
    typedef uint64_t u64x2 __attribute__((vector_size(16)));
    W a = vload<W>(FRN) >> word_byte(ip, 4);
    N low = pairs<Sz>::even((N)a, N{});
    u64x2 r = (u64x2)low;
    if constexpr (Q) r = __builtin_shufflevector(vload<u64x2>(FRD), r, 0, 2);
    memcpy(&FRD, &r, 16);
    NEXT(1);
}

// Shift right narrow: Kind 0 SHRN,1 RSHRN,2 SQSHRN,3 SQRSHRN,4 UQSHRN,5 UQRSHRN,6 SQSHRUN,7 SQRSHRUN.
template <int Kind>
static GADGET(gadget_vec_shrn) {
    unsigned sz = SZ, bits = 8u << sz, sh = IMM;  // SZ = narrow size
    const vreg a = f->cpu.vregs[RN];
    vreg r = QB ? f->cpu.vregs[RD] : vreg{};
    unsigned n = 8 >> sz, base = QB ? n : 0;
    for (unsigned i = 0; i < n; i++) {
        uint64_t x = lane(a, sz + 1, i);
        bool round = Kind & 1;
        bool is_signed = Kind == 2 || Kind == 3 || Kind >= 6 || Kind <= 1;
        __int128 v = is_signed ? (__int128)sx(x, bits * 2) : (__int128)(x & mask_of(bits * 2));
        if (Kind <= 1) v = (__int128)(x & mask_of(bits * 2));
        if (round) v += (__int128)1 << (sh - 1);
        v >>= sh;
        uint64_t o;
        if (Kind <= 1) o = (uint64_t)v;
        else if (Kind <= 3) o = (uint64_t)sat_s(f, v, bits);
        else o = sat_u(f, v, bits);
        set_lane(r, sz, base + i, o & mask_of(bits));
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Long forms of the two halves: SSHLL/USHLL (and their aliases UXTL and
// SXTL) and SHLL on whole registers (Sz the source size, 0-2; Hi: the
// upper half of Rn, the "2" forms; the word as for vstore_q, byte 4 the shift):
// the half is widened lane by lane in one host conversion and shifted at
// once.  UXTL, SXTL and SHLL are these with shifts 0 and the source width.
template <unsigned Sz> struct half_lanes;
template <> struct half_lanes<0> {
    typedef uint8_t u __attribute__((vector_size(8)));
    typedef int8_t s __attribute__((vector_size(8)));
};
template <> struct half_lanes<1> {
    typedef uint16_t u __attribute__((vector_size(8)));
    typedef int16_t s __attribute__((vector_size(8)));
};
template <> struct half_lanes<2> {
    typedef uint32_t u __attribute__((vector_size(8)));
    typedef int32_t s __attribute__((vector_size(8)));
};
template <unsigned Sz, bool Hi, bool Signed>
static GADGET(gadget_vec_shll_fast) {
    using W = typename lanes<Sz + 1>::u;
    using N = half_lanes<Sz>;
    typename N::u half;
    memcpy(&half, reinterpret_cast<const char*>(&FRN) + (Hi ? 8 : 0), 8);
    W w;
    if constexpr (Signed) w = (W)__builtin_convertvector((typename N::s)half, typename lanes<Sz + 1>::s);
    else w = __builtin_convertvector(half, W);
    w <<= word_byte(ip, 4);
    memcpy(&FRD, &w, 16);
    NEXT(1);
}
// The gadget of a widening shift.
static uint64_t vec_shll_fast(bool is_unsigned, unsigned sz, bool hi) {
#define SHLL_FAST(hi, sg) {G(gadget_vec_shll_fast<0, hi, sg>), G(gadget_vec_shll_fast<1, hi, sg>), G(gadget_vec_shll_fast<2, hi, sg>)}
    static const uint64_t table[2][2][3] = {{SHLL_FAST(false, true), SHLL_FAST(true, true)},
                                            {SHLL_FAST(false, false), SHLL_FAST(true, false)}};
#undef SHLL_FAST
    return table[is_unsigned][hi][sz];
}

// Three different: Op = U * 16 + opcode (SADDL..PMULL); sz = source size, q = upper halves.
template <int Op>
static inline vreg diff_core(struct jit_frame* f, const vreg& a, const vreg& b, const vreg& d, unsigned sz, bool q) {
    unsigned bits = 8u << sz, wbits = bits * 2;
    const bool U = Op >= 16;
    const int opc = Op & 15;
    unsigned n = 8 >> sz, base = q ? n : 0;
    uint64_t wm = mask_of(wbits);
    auto ext = [&](uint64_t v, unsigned w) -> __int128 { return U ? (__int128)(v & mask_of(w)) : (__int128)sx(v, w); };
    if (opc == 4 || opc == 6) {  // ADDHN/RADDHN/SUBHN/RSUBHN: narrow high halves
        vreg r = q ? d : vreg{};
        for (unsigned i = 0; i < n; i++) {
            uint64_t x = lane(a, sz + 1, i), y = lane(b, sz + 1, i);
            uint64_t v = opc == 4 ? x + y : x - y;
            if (U) v += 1ull << (bits - 1);
            set_lane(r, sz, base + i, ((v & wm) >> bits) & mask_of(bits));
        }
        return r;
    }
    if (opc == 14) {  // PMULL (8 -> 16 bits, or 64 -> 128)
        vreg r = {};
        if (sz == 3) {
            uint64_t x = a.d[q], y = b.d[q];
            unsigned __int128 p = 0;
            for (int k = 0; k < 64; k++)
                if (y & (1ull << k)) p ^= (unsigned __int128)x << k;
            r.d[0] = (uint64_t)p;
            r.d[1] = (uint64_t)(p >> 64);
        } else {
            for (unsigned i = 0; i < 8; i++) {
                uint64_t x = a.b[base + i], y = b.b[base + i], p = 0;
                for (int k = 0; k < 8; k++)
                    if (y & (1u << k)) p ^= x << k;
                r.h[i] = (uint16_t)p;
            }
        }
        return r;
    }
    vreg r = {};
    for (unsigned i = 0; i < n; i++) {
        __int128 x = (opc == 1 || opc == 3) ? ext(lane(a, sz + 1, i), wbits) : ext(lane(a, sz, base + i), bits);
        __int128 y = ext(lane(b, sz, base + i), bits);
        __int128 acc = ext(lane(d, sz + 1, i), wbits);
        __int128 v;
        switch (opc) {
            case 0: case 1: v = x + y; break;
            case 2: case 3: v = x - y; break;
            case 5: v = acc + (x > y ? x - y : y - x); break;
            case 7: v = x > y ? x - y : y - x; break;
            case 8: v = acc + x * y; break;
            case 10: v = acc - x * y; break;
            case 12: v = x * y; break;
            case 9: v = sat_s(f, (__int128)sat_s(f, 2 * x * y, wbits) + acc, wbits); break;
            case 11: v = sat_s(f, acc - (__int128)sat_s(f, 2 * x * y, wbits), wbits); break;
            case 13: v = sat_s(f, 2 * x * y, wbits); break;
            default: v = 0; break;
        }
        set_lane(r, sz + 1, i, (uint64_t)v & wm);
    }
    return r;
}

template <int Op>
static GADGET(gadget_vec3_diff) {
    vreg_store(&f->cpu.vregs[RD], diff_core<Op>(f, f->cpu.vregs[RN], f->cpu.vregs[RM], f->cpu.vregs[RD], SZ, QB));
    NEXT(1);
}

// Long multiplies by element: the element of Vm (index in IMM) stands for
// every lane of the second operand; bit 27 selects the scalar (SQDMULL etc.) form.
template <int Op>
static GADGET(gadget_vec_elem_long) {
    unsigned sz = SZ;
    uint64_t e = lane(f->cpu.vregs[RM], sz, IMM);
    vreg b = {};
    for (unsigned i = 0; i < (16u >> sz); i++) set_lane(b, sz, i, e);
    vreg r = diff_core<Op>(f, f->cpu.vregs[RN], b, f->cpu.vregs[RD], sz, QB);
    if (fld(ip[0], 27, 1)) {
        uint64_t v = lane(r, sz + 1, 0);
        r = {};
        set_lane(r, sz + 1, 0, v);
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// SQDMULH / SQRDMULH by element (vector and scalar).
template <bool Round>
static GADGET(gadget_vec_elem_qdmulh) {
    unsigned sz = SZ, bits = 8u << sz, n = fld(ip[0], 27, 1) ? 1 : (QB ? 16u : 8u) >> sz;
    const vreg a = f->cpu.vregs[RN];
    int64_t e = sx(lane(f->cpu.vregs[RM], sz, IMM), bits);
    vreg r = {};
    for (unsigned i = 0; i < n; i++) {
        __int128 p = 2 * (__int128)sx(lane(a, sz, i), bits) * e;
        if (Round) p += (__int128)1 << (bits - 1);
        set_lane(r, sz, i, (uint64_t)sat_s(f, p >> bits, bits) & mask_of(bits));
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Two-register FP: Kind as the scalar one-source ops plus conversions.
enum { VU_ABS, VU_NEG, VU_SQRT, VU_RINTN, VU_RINTP, VU_RINTM, VU_RINTZ, VU_RINTA, VU_RINTX, VU_RINTI,
       VU_CVTNS, VU_CVTPS, VU_CVTMS, VU_CVTZS, VU_CVTAS, VU_CVTNU, VU_CVTPU, VU_CVTMU, VU_CVTZU, VU_CVTAU,
       VU_SCVTF, VU_UCVTF, VU_CMGT0, VU_CMEQ0, VU_CMLT0, VU_CMGE0, VU_CMLE0, VU_RECPE, VU_RSQRTE,
       VU_URECPE, VU_URSQRTE, VU_RECPX };

template <typename T, int Kind, bool Scalar>
static GADGET(gadget_vecf2) {
    fp_ctx c{f};
    using U = typename fp_bits<T>::U;
    constexpr unsigned es = sizeof(T);
    unsigned n = Scalar ? 1 : (QB ? 16u : 8u) / es;
    const vreg a = f->cpu.vregs[RN];
    vreg r = {};
    uint32_t saved = host_fp_flags_save();
    bool keep_host = Kind == VU_SQRT || Kind == VU_SCVTF || Kind == VU_UCVTF;
    unsigned fb = IMM2;
    for (unsigned i = 0; i < n; i++) {
        T x;
        memcpy(&x, a.b + i * es, es);
        U v;
        const U ones = (U)~(U)0, sign = (U)1 << (es * 8 - 1);
        switch (Kind) {
            case VU_ABS: v = fbits(x) & ~sign; break;
            case VU_NEG: v = fbits(x) ^ sign; break;
            case VU_SQRT: v = fbits(fp_sqrt(c, x)); break;
            case VU_RECPE: v = fbits(fp_recpe(c, x)); break;
            case VU_RSQRTE: v = fbits(fp_rsqrte(c, x)); break;
            case VU_URECPE: v = (U)unsigned_recip_estimate((uint32_t)fbits(x)); break;
            case VU_URSQRTE: v = (U)unsigned_rsqrt_estimate((uint32_t)fbits(x)); break;
            case VU_RECPX: v = fbits(fp_recpx(c, x)); break;
            case VU_RINTN: case VU_RINTP: case VU_RINTM: case VU_RINTZ: v = fbits(fp_round(c, x, Kind - VU_RINTN, false)); break;
            case VU_RINTA: v = fbits(fp_round(c, x, 4, false)); break;
            case VU_RINTX: v = fbits(fp_round(c, x, fpcr_rounding(c.fpcr()), true)); break;
            case VU_RINTI: v = fbits(fp_round(c, x, fpcr_rounding(c.fpcr()), false)); break;
            case VU_CVTNS: case VU_CVTPS: case VU_CVTMS: case VU_CVTZS: case VU_CVTAS:
            case VU_CVTNU: case VU_CVTPU: case VU_CVTMU: case VU_CVTZU: case VU_CVTAU: {
                int k = Kind - VU_CVTNS;
                bool uns = k >= 5;
                int mode = (k % 5 == 4) ? 4 : k % 5;
                T y = fb && !std::isnan(x) ? (T)std::ldexp((double)x, (int)fb) : x;
                v = (U)fp_to_int<T>(c, y, mode, uns, (int)es * 8);
                break;
            }
            case VU_SCVTF: {
                T y = (T)(typename std::make_signed<U>::type)fbits(x);
                if (fb) y = y / (T)std::ldexp(1.0, (int)fb);
                v = fbits(y);
                break;
            }
            case VU_UCVTF: {
                T y = (T)fbits(x);
                if (fb) y = y / (T)std::ldexp(1.0, (int)fb);
                v = fbits(y);
                break;
            }
            default: {
                if (std::isnan(x)) {
                    if (Kind != VU_CMEQ0 || is_snan(x)) c.raise(FPSR_IOC);
                    v = 0;
                    break;
                }
                bool t = Kind == VU_CMGT0 ? x > 0 : Kind == VU_CMEQ0 ? x == 0 : Kind == VU_CMLT0 ? x < 0 : Kind == VU_CMGE0 ? x >= 0 : x <= 0;
                v = t ? ones : 0;
                break;
            }
        }
        memcpy(r.b + i * es, &v, es);
    }
    if (!keep_host) host_fp_flags_restore(saved);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// FCVTL/FCVTN/FCVTXN between single and double lanes (Q selects halves).
// Kind 0 FCVTL (s->d), 1 FCVTN (d->s), 2 FCVTXN (round to odd).
template <int Kind>
static GADGET(gadget_vec_fcvt_width) {
    fp_ctx c{f};
    const vreg a = f->cpu.vregs[RN];
    vreg r;
    if (Kind == 0) {
        uint32_t saved = host_fp_flags_save();
        r = {};
        for (int i = 0; i < 2; i++) r.df[i] = fp_s_to_d(c, a.f[(QB ? 2 : 0) + i]);
        host_fp_flags_restore(saved);
    } else {
        r = QB && Kind != 3 ? f->cpu.vregs[RD] : vreg{};
        for (int i = 0; i < (Kind == 3 ? 1 : 2); i++) {
            double d = a.df[i];
            float s;
            if (Kind >= 2 && !std::isnan(d)) {
                // Round to odd: truncate, then set the lowest bit when inexact.
                uint32_t saved = host_fp_flags_save();
                host_fp_flags_restore(saved & ~0x6000u);
#if defined(__x86_64__)
                host_fp_flags_restore((saved & ~0x6000u) | 0x6000u);
#endif
                s = (float)d;
                bool inexact = (double)s != d && !std::isinf(d);
                host_fp_flags_restore(saved);
                if (inexact) {
                    uint32_t b = fbits(s) | 1;
                    s = ffrom<float>(b);
                    c.raise(FPSR_IXC);
                }
            } else {
                s = fp_d_to_s(c, d);
            }
            r.f[(QB ? 2 : 0) + i] = s;
        }
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// By element: Kind 0 MUL, 1 MLA, 2 MLS, 3 FMUL, 4 FMLA, 5 FMLS; IMM = index; SZ size; bit 27 scalar.
template <int Kind>
static GADGET(gadget_vec_elem) {
    unsigned sz = SZ, bits = 8u << sz, n = fld(ip[0], 27, 1) ? 1 : (QB ? 16u : 8u) >> sz;
    const vreg a = f->cpu.vregs[RN], d = f->cpu.vregs[RD];
    uint64_t e = lane(f->cpu.vregs[RM], sz, IMM);
    vreg r = {};
    fp_ctx c{f};
    for (unsigned i = 0; i < n; i++) {
        uint64_t x = lane(a, sz, i), acc = lane(d, sz, i), v;
        if (Kind <= 2) {
            v = Kind == 0 ? x * e : Kind == 1 ? acc + x * e : acc - x * e;
        } else if (sz == 2) {
            float fx = ffrom<float>((uint32_t)x), fe = ffrom<float>((uint32_t)e), fa = ffrom<float>((uint32_t)acc);
            float res = Kind == 3 ? fp_binop<float>(c, F_MUL, fx, fe)
                                  : fp_muladd<float>(c, fa, Kind == 5 ? -fx : fx, fe);
            v = fbits(res);
        } else {
            double fx = ffrom<double>(x), fe = ffrom<double>(e), fa = ffrom<double>(acc);
            double res = Kind == 3 ? fp_binop<double>(c, F_MUL, fx, fe)
                                   : fp_muladd<double>(c, fa, Kind == 5 ? -fx : fx, fe);
            v = fbits(res);
        }
        set_lane(r, sz, i, v & mask_of(bits));
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Scalar 64-bit integer ops on d registers: reuse the vector gadgets with one lane.
template <int Op>
static GADGET(gadget_scalar3_i64) {
    const vreg a = f->cpu.vregs[RN], b = f->cpu.vregs[RM], d = f->cpu.vregs[RD];
    vreg r = {};
    unsigned sz = SZ;
    set_lane(r, sz, 0, int3<Op>(f, lane(a, sz, 0), lane(b, sz, 0), lane(d, sz, 0), 8u << sz));
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

template <typename T, int Op>
static GADGET(gadget_scalar_pair_fp) {
    fp_ctx c{f};
    const vreg a = f->cpu.vregs[RN];
    T x, y;
    memcpy(&x, a.b, sizeof(T));
    memcpy(&y, a.b + sizeof(T), sizeof(T));
    vreg r = {};
    T v = fp_binop<T>(c, Op, x, y);
    memcpy(r.b, &v, sizeof(T));
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// The single gadget of member kind k.
static uint64_t vec_pair_kind_single(unsigned k, bool q) {
#define SINGLES(q)                                                                                              \
    {G(gadget_vec_shift_fast<1, 2, q, false>), G(gadget_vec_shift_fast<9, 2, q, false>),                      \
     G(gadget_vec_shift_fast<1, 3, q, false>), G(gadget_vec_shift_fast<9, 3, q, false>), G(gadget_vec_logic<0, q>), \
     G(gadget_vec_logic<2, q>), G(gadget_vec_logic<4, q>), G(gadget_vec3_fast<0x10, 2, q>),                     \
     G(gadget_vec3_fast<0x10, 3, q>), G(gadget_vec3_fast<32 + 0x10, 2, q>)}
    static const uint64_t singles[2][VP_KINDS] = {SINGLES(false), SINGLES(true)};
#undef SINGLES
    return singles[q][k];
}

// The kind of a single whole-register member that pairs (and its Q), or -1.
static int vec_pair_kind(uint64_t g, bool* q) {
    for (unsigned k = 0; k < 2 * VP_KINDS; k++)
        if (vec_pair_kind_single(k % VP_KINDS, k >= VP_KINDS) == g) {
            *q = k >= VP_KINDS;
            return (int)(k % VP_KINDS);
        }
    return -1;
}

// Emits a whole-register member `g` and its operand word, joined to the
// one emitted just before it into a pair gadget when both pair with the
// same Q (nothing emitted between them: they are adjacent instructions of
// the block's straight path).  gen_vector_run takes members that stand
// next to each other in the code; this joins those that something
// emitting nothing keeps apart there (a NOP, a jump the block follows).
static void gen_vector_member(struct gen_state* s, uint64_t g, uint64_t word) {
    bool q = false;
    int k = g_trace_highbits ? -1 : vec_pair_kind(g, &q);
    if (k >= 0 && !s->overflow && s->vec_member_end && s->vec_member_end == s->size && s->vec_member_q == q) {
        auto kinds = std::make_integer_sequence<unsigned, VP_KINDS * VP_KINDS>();
        s->block->words[s->size - 2] =
            q ? vec_pair_pick<true>(s->vec_member_kind, (unsigned)k, kinds) : vec_pair_pick<false>(s->vec_member_kind, (unsigned)k, kinds);
        gen(s, word);
        s->vec_member_end = 0;
        return;
    }
    gen(s, g);
    gen(s, word);
    s->vec_member_end = k >= 0 ? s->size : 0;
    s->vec_member_kind = (uint8_t)(k >= 0 ? k : 0);
    s->vec_member_q = q;
}

// A run of adjacent whole-register members that pair (shifts, bitwise
// operations, additions: a message schedule's rotations), ordered before
// they are paired.  Compilers interleave independent chains, so in program
// order a member is rarely next to the one that reads its result; each
// pair then hands nothing on, and every step of a chain waits for a store
// and a load of the register file.  None of these instructions can fault
// or read anything but vector registers, so any order that keeps each
// member after those it depends on leaves the same registers at the run's
// end, and nothing can see the registers inside the run.
namespace {
struct vec_run_member {
    unsigned k;
    bool q;
    unsigned rd, rn, rm;  // rm: 32 for the shifts (no second source)
    uint64_t word;
};
}  // namespace
static uint64_t fast_word(unsigned rd, unsigned rn, unsigned rm, unsigned size, bool q);

// The member an instruction is (as the decoder below would emit it), or false.
static bool vec_run_decode(uint32_t insn, vec_run_member* m) {
    bool q = insn >> 30 & 1, U = insn >> 29 & 1;
    unsigned rd = insn & 31, rn = insn >> 5 & 31, rm = insn >> 16 & 31;
    if ((insn & 0x9f200400) == 0x0e200400) {  // three same
        unsigned size = insn >> 22 & 3, opcode = insn >> 11 & 31;
        int k = -1;
        if (opcode == 0x03 && size == 0) k = U ? VP_EOR : VP_AND;
        else if (opcode == 0x03 && size == 2 && !U) k = VP_ORR;
        else if (opcode == 0x10 && size == 2) k = U ? VP_SUB_S : VP_ADD_S;
        else if (opcode == 0x10 && size == 3 && q && !U) k = VP_ADD_D;
        if (k < 0) return false;
        *m = {(unsigned)k, q, rd, rn, rm, fast_word(rd, rn, rm, opcode == 0x03 ? 0 : size, q)};
        return true;
    }
    unsigned immh = insn >> 19 & 15;
    if ((insn & 0x9f800400) == 0x0f000400 && immh >= 4) {  // shift by immediate, 32- or 64-bit lanes
        unsigned sz = immh >= 8 ? 3 : 2, esize = 8u << sz, hb = insn >> 16 & 127, opcode = insn >> 11 & 31;
        if (sz == 3 && !q) return false;
        unsigned k, amount;
        if (opcode == 0x00 && U && 2 * esize - hb < esize) {
            k = sz == 3 ? VP_USHR_D : VP_USHR_S;
            amount = 2 * esize - hb;
        } else if (opcode == 0x0a && !U) {
            k = sz == 3 ? VP_SHL_D : VP_SHL_S;
            amount = hb - esize;
        } else {
            return false;
        }
        *m = {k, q, rd, rn, 32, fast_word(rd, rn, 0, sz, q) | ((uint64_t)amount << 32)};
        return true;
    }
    return false;
}

static int gen_vector_run(struct gen_state* s, uint32_t insn) {
    constexpr unsigned kMax = 16;
    vec_run_member run[kMax];
    if (g_trace_highbits || !vec_run_decode(insn, &run[0])) return 0;
    unsigned n = 1;
    for (uint64_t pc = s->ip; n < kMax && (int64_t)(pc + 4 - s->block->start) <= 4080; pc += 4) {
        uint32_t next;
        if (!gen_peek_next_insn(pc, s->tlb, &next) || !vec_run_decode(next, &run[n])) break;
        n++;
    }
    if (n < 2) return 0;
    auto reads = [&](unsigned i, unsigned r) { return run[i].rn == r || run[i].rm == r; };
    // j must follow i (i before it in the program): it reads what i
    // writes, or writes what i reads or writes.
    auto after = [&](unsigned i, unsigned j) { return reads(j, run[i].rd) || reads(i, run[j].rd) || run[i].rd == run[j].rd; };
    unsigned left = (1u << n) - 1;
    auto ready = [&](unsigned j) {
        for (unsigned i = 0; i < j; i++)
            if ((left >> i & 1) && after(i, j)) return false;
        return true;
    };
    while (left) {
        unsigned a = __builtin_ctz(left);  // the first is always ready
        left &= ~(1u << a);
        // Its partner: a ready member of its width reading its result
        // (one that also writes over it first), else the first ready one.
        unsigned b = kMax, score = 0;
        for (unsigned j = a + 1; j < n; j++) {
            if (!(left >> j & 1) || run[j].q != run[a].q || !ready(j)) continue;
            unsigned sj = 1 + 2 * reads(j, run[a].rd) + (reads(j, run[a].rd) && run[j].rd == run[a].rd);
            if (sj > score) b = j, score = sj;
        }
        if (b == kMax) {
            gen(s, vec_pair_kind_single(run[a].k, run[a].q));
            gen(s, run[a].word);
            continue;
        }
        left &= ~(1u << b);
        unsigned fwd = (run[b].rn == run[a].rd ? 1u : 0u) | (run[b].rm == run[a].rd ? 2u : 0u);
        if (run[b].rd == run[a].rd) fwd |= 4;
        auto kinds = std::make_integer_sequence<unsigned, VP_KINDS * VP_KINDS>();
        auto forms = std::make_integer_sequence<unsigned, VP_KINDS * VP_KINDS * 7>();
        uint64_t g = 0;
        if (fwd)
            g = run[a].q ? vec_pair_fwd_pick<true>(run[a].k, run[b].k, fwd, forms)
                         : vec_pair_fwd_pick<false>(run[a].k, run[b].k, fwd, forms);
        // (A form not built runs right as a pair through the register file.)
        if (!g) g = run[a].q ? vec_pair_pick<true>(run[a].k, run[b].k, kinds) : vec_pair_pick<false>(run[a].k, run[b].k, kinds);
        gen(s, g);
        gen(s, run[a].word);
        gen(s, run[b].word);
    }
    s->vec_member_end = 0;
    s->ip = s->insn_ip + 4 * n;
    return 1;
}

// ---- decoder ----
static uint64_t VW(unsigned rd, unsigned rn, unsigned rm, unsigned size, bool q) {
    return rd | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)size << 24) | ((uint64_t)q << 26);
}
// The word of the whole-register gadgets (vstore_q): register numbers doubled.
static uint64_t fast_word(unsigned rd, unsigned rn, unsigned rm, unsigned size, bool q) {
    return VW(2 * rd, 2 * rn, 2 * rm, size, q);
}

#define T64(tmpl) \
    { G(tmpl<0>), G(tmpl<1>), G(tmpl<2>), G(tmpl<3>), G(tmpl<4>), G(tmpl<5>), G(tmpl<6>), G(tmpl<7>), \
      G(tmpl<8>), G(tmpl<9>), G(tmpl<10>), G(tmpl<11>), G(tmpl<12>), G(tmpl<13>), G(tmpl<14>), G(tmpl<15>), \
      G(tmpl<16>), G(tmpl<17>), G(tmpl<18>), G(tmpl<19>), G(tmpl<20>), G(tmpl<21>), G(tmpl<22>), G(tmpl<23>), \
      G(tmpl<24>), G(tmpl<25>), G(tmpl<26>), G(tmpl<27>), G(tmpl<28>), G(tmpl<29>), G(tmpl<30>), G(tmpl<31>), \
      G(tmpl<32>), G(tmpl<33>), G(tmpl<34>), G(tmpl<35>), G(tmpl<36>), G(tmpl<37>), G(tmpl<38>), G(tmpl<39>), \
      G(tmpl<40>), G(tmpl<41>), G(tmpl<42>), G(tmpl<43>), G(tmpl<44>), G(tmpl<45>), G(tmpl<46>), G(tmpl<47>), \
      G(tmpl<48>), G(tmpl<49>), G(tmpl<50>), G(tmpl<51>), G(tmpl<52>), G(tmpl<53>), G(tmpl<54>), G(tmpl<55>), \
      G(tmpl<56>), G(tmpl<57>), G(tmpl<58>), G(tmpl<59>), G(tmpl<60>), G(tmpl<61>), G(tmpl<62>), G(tmpl<63>) }

static const uint64_t vec3_table[64] = T64(gadget_vec3);
static const uint64_t vec2_table[64] = T64(gadget_vec2);
static const uint64_t scalar3_table[64] = T64(gadget_scalar3_i64);

template <typename T>
static uint64_t vecf3_gadget(int op, bool pair) {
#define C(o)                                                                                  \
    case o:                                                                                   \
        return pair ? G(gadget_vecf3<T, o, true>) : G(gadget_vecf3<T, o, false>);
    switch (op) {
        C(F_ADD) C(F_SUB) C(F_MUL) C(F_DIV) C(F_MAX) C(F_MIN) C(F_MAXNM) C(F_MINNM) C(F_ABD) C(F_MULX) C(F_RECPS) C(F_RSQRTS)
        C(VF_FMLA) C(VF_FMLS) C(VF_CMEQ) C(VF_CMGE) C(VF_CMGT) C(VF_ACGE) C(VF_ACGT)
        default: return 0;
    }
#undef C
}

template <typename T, bool Scalar>
static uint64_t vecf2_gadget(int k) {
#define C(o) \
    case o: return G(gadget_vecf2<T, o, Scalar>);
    switch (k) {
        C(VU_ABS) C(VU_NEG) C(VU_SQRT) C(VU_RINTN) C(VU_RINTP) C(VU_RINTM) C(VU_RINTZ) C(VU_RINTA) C(VU_RINTX)
        C(VU_RINTI) C(VU_CVTNS) C(VU_CVTPS) C(VU_CVTMS) C(VU_CVTZS) C(VU_CVTAS) C(VU_CVTNU) C(VU_CVTPU)
        C(VU_CVTMU) C(VU_CVTZU) C(VU_CVTAU) C(VU_SCVTF) C(VU_UCVTF) C(VU_CMGT0) C(VU_CMEQ0) C(VU_CMLT0)
        C(VU_CMGE0) C(VU_CMLE0) C(VU_RECPE) C(VU_RSQRTE) C(VU_URECPE) C(VU_URSQRTE) C(VU_RECPX)
        default: return 0;
    }
#undef C
}

static uint64_t vecf2_any(int k, bool dbl, bool scalar) {
    if (dbl) return scalar ? vecf2_gadget<double, true>(k) : vecf2_gadget<double, false>(k);
    return scalar ? vecf2_gadget<float, true>(k) : vecf2_gadget<float, false>(k);
}

// AdvSIMDExpandImm.
static bool expand_imm(unsigned op, unsigned cmode, uint64_t imm8, uint64_t* out) {
    uint64_t r = 0;
    switch (cmode >> 1) {
        case 0: r = imm8 * 0x0000000100000001ull; break;
        case 1: r = (imm8 << 8) * 0x0000000100000001ull; break;
        case 2: r = (imm8 << 16) * 0x0000000100000001ull; break;
        case 3: r = (imm8 << 24) * 0x0000000100000001ull; break;
        case 4: r = imm8 * 0x0001000100010001ull; break;
        case 5: r = (imm8 << 8) * 0x0001000100010001ull; break;
        case 6:
            r = (cmode & 1) ? ((imm8 << 16) | 0xffff) * 0x0000000100000001ull : ((imm8 << 8) | 0xff) * 0x0000000100000001ull;
            break;
        default:
            if (!(cmode & 1) && !op) r = imm8 * 0x0101010101010101ull;
            else if (!(cmode & 1) && op) {
                for (int i = 0; i < 8; i++)
                    if (imm8 & (1u << i)) r |= 0xffull << (8 * i);
            } else if ((cmode & 1) && !op) {
                uint32_t a = (uint32_t)(imm8 >> 7) << 31, b6 = (imm8 >> 6) & 1;
                uint32_t v = a | ((b6 ^ 1) << 30) | (b6 ? 0x3e000000u : 0) | ((uint32_t)(imm8 & 0x3f) << 19);
                r = (uint64_t)v * 0x0000000100000001ull;
            } else {
                uint64_t b6 = (imm8 >> 6) & 1;
                r = ((imm8 >> 7) << 63) | ((b6 ^ 1) << 62) | (b6 ? 0x3fc0000000000000ull : 0) | ((imm8 & 0x3f) << 48);
            }
    }
    *out = r;
    return true;
}

// [Q][size]
#define BY_SIZE_Q(tmpl, k)                                                                         \
    {G(tmpl<k, 0, false>), G(tmpl<k, 1, false>), G(tmpl<k, 2, false>), G(tmpl<k, 3, false>), \
     G(tmpl<k, 0, true>),  G(tmpl<k, 1, true>),  G(tmpl<k, 2, true>),  G(tmpl<k, 3, true>)}
// The whole-register member for a three-same op and size, or 0.
static uint64_t vec3_fast(int op, unsigned size, bool q) {
    static const int ops[] = {0x10, 32 + 0x10, 0x11, 32 + 0x11, 0x06, 32 + 0x06, 0x07, 32 + 0x07,
                              0x13, 0x12, 32 + 0x12, 0x0c, 32 + 0x0c, 0x0d, 32 + 0x0d};
    static const uint64_t table[][8] = {
        BY_SIZE_Q(gadget_vec3_fast, 0x10), BY_SIZE_Q(gadget_vec3_fast, 32 + 0x10), BY_SIZE_Q(gadget_vec3_fast, 0x11),
        BY_SIZE_Q(gadget_vec3_fast, 32 + 0x11), BY_SIZE_Q(gadget_vec3_fast, 0x06), BY_SIZE_Q(gadget_vec3_fast, 32 + 0x06),
        BY_SIZE_Q(gadget_vec3_fast, 0x07), BY_SIZE_Q(gadget_vec3_fast, 32 + 0x07), BY_SIZE_Q(gadget_vec3_fast, 0x13),
        BY_SIZE_Q(gadget_vec3_fast, 0x12), BY_SIZE_Q(gadget_vec3_fast, 32 + 0x12), BY_SIZE_Q(gadget_vec3_fast, 0x0c),
        BY_SIZE_Q(gadget_vec3_fast, 32 + 0x0c), BY_SIZE_Q(gadget_vec3_fast, 0x0d), BY_SIZE_Q(gadget_vec3_fast, 32 + 0x0d)};
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; i++)
        if (ops[i] == op) return table[i][(q ? 4 : 0) + (size & 3)];
    return 0;
}

// The whole-register member standing in for the lane-loop shift gadget `g`, or 0.
static uint64_t vec_shift_fast(uint64_t g, unsigned sz, bool q, bool whole) {
    static const uint64_t loop[] = {G(gadget_vec_shift<0>), G(gadget_vec_shift<1>), G(gadget_vec_shift<2>),
                                    G(gadget_vec_shift<3>), G(gadget_vec_shift<8>), G(gadget_vec_shift<9>),
                                    G(gadget_vec_shift<10>)};
#define SHIFT_Q(k, w)                                                                                  \
    {G(gadget_vec_shift_fast<k, 0, false, w>), G(gadget_vec_shift_fast<k, 1, false, w>),               \
     G(gadget_vec_shift_fast<k, 2, false, w>), G(gadget_vec_shift_fast<k, 3, false, w>),               \
     G(gadget_vec_shift_fast<k, 0, true, w>),  G(gadget_vec_shift_fast<k, 1, true, w>),                \
     G(gadget_vec_shift_fast<k, 2, true, w>),  G(gadget_vec_shift_fast<k, 3, true, w>)}
#define SHIFT(k) SHIFT_Q(k, false), SHIFT_Q(k, true)
    // [kind][whole][Q][size]; the left shifts have no whole-width form.
    static const uint64_t table[][2][8] = {{SHIFT(0)}, {SHIFT(1)}, {SHIFT(2)}, {SHIFT(3)}, {SHIFT(8)},
                                           {SHIFT_Q(9, false)}, {SHIFT_Q(10, false)}};
#undef SHIFT
#undef SHIFT_Q
    for (size_t i = 0; i < sizeof loop / sizeof loop[0]; i++)
        if (loop[i] == g) return table[i][whole][(q ? 4 : 0) + (sz & 3)];
    return 0;
}
// The whole-register pairwise member (every pairwise op has one).
static uint64_t vec3_pair_fast(int op, unsigned size, bool q) {
    static const uint64_t table[][8] = {BY_SIZE_Q(gadget_vec3_pair_fast, 0x17), BY_SIZE_Q(gadget_vec3_pair_fast, 0x14),
                                        BY_SIZE_Q(gadget_vec3_pair_fast, 32 + 0x14), BY_SIZE_Q(gadget_vec3_pair_fast, 0x15),
                                        BY_SIZE_Q(gadget_vec3_pair_fast, 32 + 0x15)};
    int i = op == 0x17 ? 0 : op == 0x14 ? 1 : op == 32 + 0x14 ? 2 : op == 0x15 ? 3 : 4;
    return table[i][(q ? 4 : 0) + (size & 3)];
}

// The whole-register member of a two-register op, or 0.
static uint64_t vec2_fast(int op, unsigned size, bool q) {
    static const int ops[] = {0x08, 32 + 0x08, 0x09, 32 + 0x09, 0x0a, 0x0b, 32 + 0x0b};
    static const uint64_t table[][8] = {
        BY_SIZE_Q(gadget_vec2_fast, 0x08), BY_SIZE_Q(gadget_vec2_fast, 32 + 0x08), BY_SIZE_Q(gadget_vec2_fast, 0x09),
        BY_SIZE_Q(gadget_vec2_fast, 32 + 0x09), BY_SIZE_Q(gadget_vec2_fast, 0x0a), BY_SIZE_Q(gadget_vec2_fast, 0x0b),
        BY_SIZE_Q(gadget_vec2_fast, 32 + 0x0b)};
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; i++)
        if (ops[i] == op) return table[i][(q ? 4 : 0) + (size & 3)];
    return 0;
}
#undef BY_SIZE_Q

static int gen_vec_shift_imm(struct gen_state* s, uint32_t insn, bool scalar) {
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, opcode = (insn >> 11) & 31;
    bool q = insn & (1u << 30), U = insn & (1u << 29);
    unsigned immh = (insn >> 19) & 15, immb = (insn >> 16) & 7;
    if (immh == 0) return gen_undefined(s);
    unsigned sz = 31 - __builtin_clz(immh);
    unsigned esize = 8u << sz;
    unsigned hb = (immh << 3) | immb;
    unsigned right = 2 * esize - hb, left = hb - esize;
    if (scalar) {
        if (sz != 3 && !(opcode >= 0x1c)) return gen_undefined(s);
        q = false;
    }
    if (sz == 3 && !q && !scalar && opcode < 0x10) return gen_undefined(s);
    uint64_t g = 0;
    unsigned amount = right;
    switch (opcode) {
        case 0x00: g = U ? G(gadget_vec_shift<1>) : G(gadget_vec_shift<0>); break;
        case 0x02: g = U ? G(gadget_vec_shift<3>) : G(gadget_vec_shift<2>); break;
        case 0x04: g = U ? G(gadget_vec_shift<5>) : G(gadget_vec_shift<4>); break;
        case 0x06: g = U ? G(gadget_vec_shift<7>) : G(gadget_vec_shift<6>); break;
        case 0x08: if (!U) return gen_undefined(s); g = G(gadget_vec_shift<8>); break;
        case 0x0a: g = U ? G(gadget_vec_shift<10>) : G(gadget_vec_shift<9>); amount = left; break;
        case 0x0c: if (!U) return gen_undefined(s); g = G(gadget_vec_shift<13>); amount = left; break;
        case 0x0e: g = U ? G(gadget_vec_shift<12>) : G(gadget_vec_shift<11>); amount = left; break;
        case 0x10: case 0x11: case 0x12: case 0x13: {
            if (sz == 3 || scalar) return gen_undefined(s);
            if (opcode == 0x10 && !U) {
                static const uint64_t fast[2][3] = {
                    {G(gadget_vec_shrn_fast<0, false>), G(gadget_vec_shrn_fast<1, false>), G(gadget_vec_shrn_fast<2, false>)},
                    {G(gadget_vec_shrn_fast<0, true>), G(gadget_vec_shrn_fast<1, true>), G(gadget_vec_shrn_fast<2, true>)}};
                gen(s, fast[q][sz]);
                gen(s, fast_word(rd, rn, 0, sz, q) | ((uint64_t)right << 32));
                return 1;
            }
            static const uint64_t t[2][4] = {
                {G(gadget_vec_shrn<0>), G(gadget_vec_shrn<1>), G(gadget_vec_shrn<2>), G(gadget_vec_shrn<3>)},
                {G(gadget_vec_shrn<6>), G(gadget_vec_shrn<7>), G(gadget_vec_shrn<4>), G(gadget_vec_shrn<5>)}};
            g = t[U][opcode - 0x10];
            break;
        }
        case 0x14:
            if (sz == 3 || scalar) return gen_undefined(s);
            gen(s, vec_shll_fast(U, sz, q));
            gen(s, fast_word(rd, rn, 0, sz, q) | ((uint64_t)left << 32));
            return 1;
        case 0x1c: case 0x1f: {
            if (sz < 2) return gen_undefined(s);
            int k = opcode == 0x1c ? (U ? VU_UCVTF : VU_SCVTF) : (U ? VU_CVTZU : VU_CVTZS);
            if (sz == 3 && !q && !scalar) return gen_undefined(s);
            g = vecf2_any(k, sz == 3, scalar);
            gen(s, g);
            gen(s, VW(rd, rn, 0, sz, q) | ((uint64_t)right << 40));
            return 1;
        }
        default: return gen_undefined(s);
    }
    uint64_t fast = vec_shift_fast(g, sz, q, amount >= esize);
    gen_vector_member(s, fast ? fast : g, (fast ? fast_word(rd, rn, 0, sz, q) : VW(rd, rn, 0, sz, q)) | ((uint64_t)amount << 32));
    return 1;
}

int gen_vector(struct gen_state* s, uint32_t insn) {
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31, size = (insn >> 22) & 3;
    bool q = insn & (1u << 30), U = insn & (1u << 29);
    bool scalar = insn & (1u << 28);
    if (insn & (1u << 31)) return gen_undefined(s);
    if (int r = gen_vector_run(s, insn)) return r;
    if (int r = gen_vector_fp16(s, insn); r >= 0) return r;
    if ((insn & 0x1f000000) == 0x0f000000 || (insn & 0x1f000000) == 0x1f000000) {
        if (insn & (1u << 10)) {
            // Modified immediate (vector) has immh == 0.
            if (!scalar && ((insn >> 19) & 15) == 0) {
                unsigned cmode = (insn >> 12) & 15, op = U;
                uint64_t imm8 = (((insn >> 16) & 7) << 5) | ((insn >> 5) & 31), pattern;
                if (op && cmode == 15 && !q) return gen_undefined(s);
                expand_imm(op, cmode, imm8, &pattern);
                if (!op && cmode == 15 && (insn & (1u << 11))) {  // FMOV (vector, half precision)
                    uint64_t b6 = (imm8 >> 6) & 1;
                    uint64_t h = ((imm8 >> 7) << 15) | ((b6 ^ 1) << 14) | (b6 ? 0x3000 : 0) | ((imm8 & 0x3f) << 6);
                    pattern = h * 0x0001000100010001ull;
                }
                int kind = 0;
                bool is_orr_bic = (cmode < 12 && (cmode & 1));
                if (is_orr_bic) kind = op ? 2 : 1;
                else if (op && cmode < 12) pattern = ~pattern;  // MVNI
                else if (op && (cmode == 12 || cmode == 13)) pattern = ~pattern;
                gen(s, kind == 0 ? G(gadget_vec_imm<0>) : kind == 1 ? G(gadget_vec_imm<1>) : G(gadget_vec_imm<2>));
                gen(s, VW(rd, 0, 0, 0, q));
                gen(s, pattern);
                return 1;
            }
            return gen_vec_shift_imm(s, insn, scalar);
        }
        // By element.
        unsigned opcode = (insn >> 12) & 15, L = (insn >> 21) & 1, M = (insn >> 20) & 1, H = (insn >> 11) & 1;
        unsigned index, m = rm & 15;
        bool is_long = opcode == 2 || opcode == 6 || opcode == 10 || ((opcode == 3 || opcode == 7 || opcode == 11) && !U);
        bool is_qdmulh = (opcode == 12 || opcode == 13) && !U;
        if (is_long || is_qdmulh) {
            unsigned esz;
            if (size == 1) {
                index = (H << 2) | (L << 1) | M;
                esz = 1;
            } else if (size == 2) {
                index = (H << 1) | L;
                esz = 2;
                m = rm;
            } else {
                return gen_undefined(s);
            }
            if (scalar && is_long && !(opcode == 3 || opcode == 7 || opcode == 11)) return gen_undefined(s);
            uint64_t g;
            if (is_qdmulh) {
                g = opcode == 13 ? G(gadget_vec_elem_qdmulh<true>) : G(gadget_vec_elem_qdmulh<false>);
            } else {
                // Map onto the three-different operation numbers.
                int op = opcode == 2 ? 8 : opcode == 6 ? 10 : opcode == 10 ? 12 : opcode == 3 ? 9 : opcode == 7 ? 11 : 13;
                static const uint64_t t[32] = {
                    0, 0, 0, 0, 0, 0, 0, 0, G(gadget_vec_elem_long<8>), G(gadget_vec_elem_long<9>),
                    G(gadget_vec_elem_long<10>), G(gadget_vec_elem_long<11>), G(gadget_vec_elem_long<12>),
                    G(gadget_vec_elem_long<13>), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, G(gadget_vec_elem_long<24>), 0,
                    G(gadget_vec_elem_long<26>), 0, G(gadget_vec_elem_long<28>), 0, 0, 0};
                g = t[(U ? 16 : 0) + op];
            }
            gen(s, g);
            gen(s, VW(rd, rn, m, esz, scalar ? false : q) | ((uint64_t)index << 32) | ((uint64_t)scalar << 27));
            return 1;
        }
        int kind;
        switch (opcode) {
            case 8: kind = 0; break;
            case 0: kind = U ? 1 : -1; break;
            case 4: kind = U ? 2 : -1; break;
            case 9: kind = 3; break;
            case 1: kind = 4; break;
            case 5: kind = 5; break;
            default: kind = -1;
        }
        if (kind < 0 || (kind <= 2 && U != (kind != 0)) || (kind == 0 && U) || (kind >= 3 && U)) return gen_undefined(s);
        unsigned esz;
        if (kind >= 3) {
            if (size == 2) { index = (H << 1) | L; esz = 2; m = rm; }
            else if (size == 3 && !L) { index = H; esz = 3; m = rm; }
            else return gen_undefined(s);
        } else {
            if (scalar) return gen_undefined(s);
            if (size == 1) { index = (H << 2) | (L << 1) | M; esz = 1; }
            else if (size == 2) { index = (H << 1) | L; esz = 2; m = rm; }
            else return gen_undefined(s);
        }
        (void)M;
        static const uint64_t t[6] = {G(gadget_vec_elem<0>), G(gadget_vec_elem<1>), G(gadget_vec_elem<2>),
                                      G(gadget_vec_elem<3>), G(gadget_vec_elem<4>), G(gadget_vec_elem<5>)};
        gen(s, t[kind]);
        gen(s, VW(rd, rn, m, esz, q) | ((uint64_t)index << 32) | ((uint64_t)scalar << 27));
        return 1;
    }
    if ((insn & 0x1f000000) != 0x0e000000 && (insn & 0x1f000000) != 0x1e000000) return gen_undefined(s);
    // Copy (DUP/INS/UMOV/SMOV).
    if ((insn & 0x00e00400) == 0x00000400) {
        unsigned imm5 = (insn >> 16) & 31, imm4 = (insn >> 11) & 15;
        if (!(imm5 & 15)) return gen_undefined(s);
        unsigned sz = __builtin_ctz(imm5), index = imm5 >> (sz + 1);
        if (scalar) {
            if (U || imm4 != 0) return gen_undefined(s);
            gen(s, G(gadget_dup_elem_scalar));
            gen(s, VW(rd, rn, 0, sz, false) | ((uint64_t)index << 32));
            return 1;
        }
        if (U) {  // INS (element)
            if (!q) return gen_undefined(s);
            unsigned src = imm4 >> sz;
            gen(s, G(gadget_ins_elem_vec));
            gen(s, VW(rd, rn, 0, sz, true) | ((uint64_t)index << 32) | ((uint64_t)src << 40));
            return 1;
        }
        uint64_t g;
        switch (imm4) {
            case 0: g = G(gadget_dup_elem_vec); if (sz == 3 && !q) return gen_undefined(s); break;
            case 1: g = G(gadget_dup_gpr_to_vec); if (sz == 3 && !q) return gen_undefined(s); break;
            case 3: g = G(gadget_ins_gpr_to_vec); break;
            case 5: g = G(gadget_smov_vec_to_gpr); if (sz >= (q ? 3u : 2u)) return gen_undefined(s); break;
            case 7: g = G(gadget_umov_vec_to_gpr); if ((sz == 3) != q) return gen_undefined(s); break;
            default: return gen_undefined(s);
        }
        if (imm4 == 1 && rn != 31) {
            static const uint64_t fast[2][4] = {
                {G(gadget_dup_gpr_fast<0, false>), G(gadget_dup_gpr_fast<1, false>), G(gadget_dup_gpr_fast<2, false>), 0},
                {G(gadget_dup_gpr_fast<0, true>), G(gadget_dup_gpr_fast<1, true>), G(gadget_dup_gpr_fast<2, true>),
                 G(gadget_dup_gpr_fast<3, true>)}};
            gen(s, fast[q][sz]);
            gen(s, 2 * rd | rn << 8);
            return 1;
        }
        gen(s, g);
        gen(s, VW(rd, rn, 0, sz, q) | ((uint64_t)index << 32));
        return 1;
    }
    // Permute, EXT, TBL.
    if (!scalar && (insn & 0x00200400) == 0 && (insn & (1u << 15)) == 0 && !(insn & (1u << 21))) {
        if (U && (insn & 0x00c00000) == 0 && ((insn >> 10) & 1) == 0) {  // EXT
            unsigned imm4 = (insn >> 11) & 15;
            if (!q && imm4 >= 8) return gen_undefined(s);  // no such byte position in a 64-bit EXT
            gen(s, G(gadget_ext_vec));
            gen(s, VW(rd, rn, rm, 0, q) | ((uint64_t)imm4 << 32));
            return 1;
        }
        unsigned opc = (insn >> 12) & 7;
        if ((insn & 0x00000c00) == 0x00000800 && opc != 0 && opc != 4) {  // ZIP/UZP/TRN
            if (size == 3 && !q) return gen_undefined(s);
            static const uint64_t t[8] = {0, G(gadget_vec_perm<1>), G(gadget_vec_perm<2>), G(gadget_vec_perm<3>), 0,
                                          G(gadget_vec_perm<5>), G(gadget_vec_perm<6>), G(gadget_vec_perm<7>)};
            gen(s, t[opc]);
            gen(s, VW(rd, rn, rm, size, q));
            return 1;
        }
        if ((insn & 0x00c00c00) == 0x00000000) {  // TBL/TBX
            unsigned len = ((insn >> 13) & 3) + 1, op = (insn >> 12) & 1;
            gen(s, G(gadget_tbl));
            gen(s, VW(rd, rn, rm, 0, q) | ((uint64_t)len << 32) | ((uint64_t)op << 40));
            return 1;
        }
        return gen_undefined(s);
    }
    // Across lanes.
    if ((insn & 0x003e0c00) == 0x00300800 && !scalar) {
        unsigned opcode = (insn >> 12) & 31;
        if (opcode == 0x0c || opcode == 0x0f) {  // FP: only 4S
            if (!U || !q || (size & 1)) return gen_undefined(s);
            bool min = size & 2;
            gen(s, opcode == 0x0c ? (min ? G(gadget_vecf_across<1>) : G(gadget_vecf_across<0>))
                                  : (min ? G(gadget_vecf_across<3>) : G(gadget_vecf_across<2>)));
            gen(s, VW(rd, rn, 0, 2, true));
            return 1;
        }
        if (size == 3 || (size == 2 && !q)) return gen_undefined(s);
        uint64_t g;
        switch (opcode) {
            case 0x03: g = U ? G(gadget_vec_across<6>) : G(gadget_vec_across<5>); break;
            case 0x0a: g = U ? G(gadget_vec_across<2>) : G(gadget_vec_across<1>); break;
            case 0x1a: g = U ? G(gadget_vec_across<4>) : G(gadget_vec_across<3>); break;
            case 0x1b: if (U) return gen_undefined(s); g = G(gadget_vec_across<0>); break;
            default: return gen_undefined(s);
        }
        gen(s, g);
        gen(s, VW(rd, rn, 0, size, q));
        return 1;
    }
    // Scalar pairwise.
    if (scalar && (insn & 0x003e0c00) == 0x00300800) {
        unsigned opcode = (insn >> 12) & 31;
        if (!U && opcode == 0x1b && size == 3) {  // ADDP d
            gen(s, G(gadget_addp_scalar));
            gen(s, VW(rd, rn, 0, 3, false));
            return 1;
        }
        if (U) {
            bool dbl = size & 1, hi = size & 2;
            int op;
            switch (opcode) {
                case 0x0c: op = hi ? F_MINNM : F_MAXNM; break;
                case 0x0d: if (hi) return gen_undefined(s); op = F_ADD; break;
                case 0x0f: op = hi ? F_MIN : F_MAX; break;
                default: return gen_undefined(s);
            }
#define SP(o) (dbl ? G(gadget_scalar_pair_fp<double, o>) : G(gadget_scalar_pair_fp<float, o>))
            uint64_t g = op == F_ADD ? SP(F_ADD) : op == F_MAXNM ? SP(F_MAXNM) : op == F_MINNM ? SP(F_MINNM) : op == F_MAX ? SP(F_MAX) : SP(F_MIN);
#undef SP
            gen(s, g);
            gen(s, VW(rd, rn, 0, 0, false));
            return 1;
        }
        return gen_undefined(s);
    }
    // Two-register miscellaneous.
    if ((insn & 0x003e0c00) == 0x00200800) {
        unsigned opcode = (insn >> 12) & 31;
        bool fp_group = opcode >= 0x0c && (opcode <= 0x0f || opcode >= 0x16);
        if (fp_group) {
            bool dbl = size & 1, hi = size & 2;
            int k = -1;
            switch (opcode) {
                case 0x0c: if (hi) k = U ? VU_CMGE0 : VU_CMGT0; break;
                case 0x0d: if (hi) k = U ? VU_CMLE0 : VU_CMEQ0; break;
                case 0x0e: if (hi && !U) k = VU_CMLT0; break;
                case 0x0f: if (hi) k = U ? VU_NEG : VU_ABS; break;
                case 0x18: k = U ? (hi ? -1 : VU_RINTA) : (hi ? VU_RINTP : VU_RINTN); break;
                case 0x19: k = U ? (hi ? VU_RINTI : VU_RINTX) : (hi ? VU_RINTZ : VU_RINTM); break;
                case 0x1a: k = U ? (hi ? VU_CVTPU : VU_CVTNU) : (hi ? VU_CVTPS : VU_CVTNS); break;
                case 0x1b: k = U ? (hi ? VU_CVTZU : VU_CVTMU) : (hi ? VU_CVTZS : VU_CVTMS); break;
                case 0x1c:
                    if (!hi) k = U ? VU_CVTAU : VU_CVTAS;
                    else if (!dbl && !scalar) k = U ? VU_URSQRTE : VU_URECPE;  // 32-bit lanes only
                    break;
                case 0x1d: k = hi ? (U ? VU_RSQRTE : VU_RECPE) : (U ? VU_UCVTF : VU_SCVTF); break;
                case 0x1f:
                    // FSQRT has no scalar form here and FRECPX no vector one.
                    if (hi && U && !scalar) k = VU_SQRT;
                    else if (hi && !U && scalar) k = VU_RECPX;
                    break;
                case 0x16: case 0x17: break;
                default: break;
            }
            if (opcode == 0x16 || opcode == 0x17) {
                if (scalar) {
                    if (opcode == 0x16 && U && (size & 1)) {
                        gen(s, G(gadget_vec_fcvt_width<3>));
                        gen(s, VW(rd, rn, 0, 0, false));
                        return 1;
                    }
                    return gen_undefined(s);
                }
                if (size & 2) return gen_undefined(s);
                if (opcode == 0x17 && !U && (size & 1)) {
                    gen(s, G(gadget_vec_fcvt_width<0>));
                } else if (opcode == 0x16 && (size & 1)) {
                    gen(s, U ? G(gadget_vec_fcvt_width<2>) : G(gadget_vec_fcvt_width<1>));
                } else {
                    return gen_undefined(s);
                }
                gen(s, VW(rd, rn, 0, 0, q));
                return 1;
            }
            if (k < 0 || (dbl && !q && !scalar)) return gen_undefined(s);
            if (opcode == 0x0f && scalar) return gen_undefined(s);
            gen(s, vecf2_any(k, dbl, scalar));
            gen(s, VW(rd, rn, 0, dbl ? 3 : 2, q));
            return 1;
        }
        if (scalar) {
            if (opcode == 0x03 || opcode == 0x07) {  // SUQADD / USQADD, SQABS / SQNEG on b, h, s or d
                gen(s, vec2_table[(U ? 32 : 0) + opcode]);
                gen(s, VW(rd, rn, 0, size, false) | (1ull << 27));
                return 1;
            }
            if (size != 3) return gen_undefined(s);
            int op = -1;
            switch (opcode) {
                case 0x08: op = U ? 32 + 0x08 : 0x08; break;
                case 0x09: op = U ? 32 + 0x09 : 0x09; break;
                case 0x0a: if (!U) op = 0x0a; break;
                case 0x0b: op = U ? 32 + 0x0b : 0x0b; break;
                default: break;
            }
            if (op < 0) return gen_undefined(s);
            gen(s, vec2_fast(op, 3, false));
            gen(s, fast_word(rd, rn, 0, 3, false));
            return 1;
        }
        if (opcode == 0x12 || opcode == 0x14) {  // XTN / SQXTN / SQXTUN / UQXTN
            if (size == 3) return gen_undefined(s);
            uint64_t g = opcode == 0x12 ? (U ? G(gadget_vec_narrow<3>) : G(gadget_vec_narrow<0>))
                                        : (U ? G(gadget_vec_narrow<2>) : G(gadget_vec_narrow<1>));
            gen(s, g);
            gen(s, VW(rd, rn, 0, size, q));
            return 1;
        }
        if (opcode == 0x13 && U) {  // SHLL
            if (size == 3) return gen_undefined(s);
            gen(s, vec_shll_fast(true, size, q));
            gen(s, fast_word(rd, rn, 0, size, q) | ((uint64_t)(8u << size) << 32));
            return 1;
        }
        bool ok = opcode <= 0x0b;
        if (!ok) return gen_undefined(s);
        if (opcode == 0x05 && size != 0 && !(U && size == 1)) return gen_undefined(s);
        if (opcode == 0x00 && size == 3) return gen_undefined(s);
        if (opcode == 0x01 && (U || size >= 1)) return gen_undefined(s);
        if (U && opcode == 0x00 && size >= 2) return gen_undefined(s);
        if (size == 3 && !q) return gen_undefined(s);
        if ((opcode == 0x02 || opcode == 0x06) && size == 3) return gen_undefined(s);
        uint64_t fast = vec2_fast((U ? 32 : 0) + opcode, size, q);
        gen(s, fast ? fast : vec2_table[(U ? 32 : 0) + opcode]);
        gen(s, fast ? fast_word(rd, rn, 0, size, q) : VW(rd, rn, 0, size, q));
        return 1;
    }
    // Three different.
    if ((insn & 0x00200c00) == 0x00200000 && !scalar) {
        unsigned opcode = (insn >> 12) & 15;
        if (opcode == 15) return gen_undefined(s);
        if (opcode == 14) {
            if (U || (size != 0 && size != 3)) return gen_undefined(s);
        } else if (size == 3) {
            return gen_undefined(s);
        }
        if (U && (opcode == 9 || opcode == 11 || opcode == 13)) return gen_undefined(s);
        static const uint64_t t[32] = {
            G(gadget_vec3_diff<0>), G(gadget_vec3_diff<1>), G(gadget_vec3_diff<2>), G(gadget_vec3_diff<3>),
            G(gadget_vec3_diff<4>), G(gadget_vec3_diff<5>), G(gadget_vec3_diff<6>), G(gadget_vec3_diff<7>),
            G(gadget_vec3_diff<8>), G(gadget_vec3_diff<9>), G(gadget_vec3_diff<10>), G(gadget_vec3_diff<11>),
            G(gadget_vec3_diff<12>), G(gadget_vec3_diff<13>), G(gadget_vec3_diff<14>), 0,
            G(gadget_vec3_diff<16>), G(gadget_vec3_diff<17>), G(gadget_vec3_diff<18>), G(gadget_vec3_diff<19>),
            G(gadget_vec3_diff<20>), G(gadget_vec3_diff<21>), G(gadget_vec3_diff<22>), G(gadget_vec3_diff<23>),
            G(gadget_vec3_diff<24>), G(gadget_vec3_diff<25>), G(gadget_vec3_diff<26>), G(gadget_vec3_diff<27>),
            G(gadget_vec3_diff<28>), G(gadget_vec3_diff<29>), G(gadget_vec3_diff<30>), 0};
        gen(s, t[(U ? 16 : 0) + opcode]);
        gen(s, VW(rd, rn, rm, size, q));
        return 1;
    }
    // Three same.
    if ((insn & 0x00200400) == 0x00200400) {
        unsigned opcode = (insn >> 11) & 31;
        if (opcode >= 0x18) {  // floating point
            bool dbl = size & 1, a = size & 2;
            int op = -1;
            bool pair = false;
            if (!U && !a) {
                static const int t[8] = {F_MAXNM, VF_FMLA, F_ADD, F_MULX, VF_CMEQ, -1, F_MAX, F_RECPS};
                op = t[opcode - 0x18];
            } else if (!U && a) {
                static const int t[8] = {F_MINNM, VF_FMLS, F_SUB, -1, -1, -1, F_MIN, F_RSQRTS};
                op = t[opcode - 0x18];
            } else if (U && !a) {
                static const int t[8] = {F_MAXNM, -1, F_ADD, F_MUL, VF_CMGE, VF_ACGE, F_MAX, F_DIV};
                op = t[opcode - 0x18];
                pair = opcode == 0x18 || opcode == 0x1a || opcode == 0x1e;
            } else {
                static const int t[8] = {F_MINNM, -1, F_ABD, -1, VF_CMGT, VF_ACGT, F_MIN, -1};
                op = t[opcode - 0x18];
                pair = opcode == 0x18 || opcode == 0x1e;
            }
            if (op < 0 || (dbl && !q && !scalar)) return gen_undefined(s);
            if (scalar && (pair || op == VF_FMLA || op == VF_FMLS)) return gen_undefined(s);
            uint64_t g = dbl ? vecf3_gadget<double>(op, pair) : vecf3_gadget<float>(op, pair);
            if (!g) return gen_undefined(s);
            gen(s, g);
            // Scalar forms use one lane: Q = 0 on singles still gives two
            // lanes, so the scalar single case clears lane 1 afterwards.
            gen(s, VW(rd, rn, rm, dbl ? 3 : 2, scalar ? false : q));
            if (scalar && !dbl) {
                // Lane 1 of a 64-bit single operation must read as zero.
                gen(s, G(gadget_vec_imm<2>));
                gen(s, VW(rd, 0, 0, 0, false));
                gen(s, 0xffffffff00000000ull);
            }
            return 1;
        }
        if (opcode == 0x03) {  // bitwise
            if (scalar) return gen_undefined(s);
#define LOGIC(q)                                                                                \
    G(gadget_vec_logic<0, q>), G(gadget_vec_logic<1, q>), G(gadget_vec_logic<2, q>), G(gadget_vec_logic<3, q>), \
        G(gadget_vec_logic<4, q>), G(gadget_vec_logic<5, q>), G(gadget_vec_logic<6, q>), G(gadget_vec_logic<7, q>)
            static const uint64_t t[16] = {LOGIC(false), LOGIC(true)};
#undef LOGIC
            gen_vector_member(s, t[(q ? 8 : 0) + (U ? 4 : 0) + size], fast_word(rd, rn, rm, 0, q));
            return 1;
        }
        if (scalar) {
            bool ok64 = size == 3 && (opcode == 0x10 || opcode == 0x11 || opcode == 0x06 || opcode == 0x07 ||
                                      opcode == 0x08 || opcode == 0x0a || opcode == 0x01 || opcode == 0x05 ||
                                      opcode == 0x09 || opcode == 0x0b);
            bool okq = opcode == 0x01 || opcode == 0x05 || opcode == 0x09 || opcode == 0x0b ||
                       ((opcode == 0x16) && (size == 1 || size == 2));
            if (!ok64 && !okq) return gen_undefined(s);
            gen(s, scalar3_table[(U ? 32 : 0) + opcode]);
            gen(s, VW(rd, rn, rm, size, false));
            return 1;
        }
        if (opcode == 0x17 || opcode == 0x14 || opcode == 0x15) {
            if (opcode == 0x17 && U) return gen_undefined(s);
            if (size == 3 && (opcode != 0x17 || !q)) return gen_undefined(s);
            int op = opcode == 0x17 ? 0x17 : (U ? 32 : 0) + opcode;
            gen(s, vec3_pair_fast(op, size, q));
            gen(s, fast_word(rd, rn, rm, size, q));
            return 1;
        }
        if (size == 3 && !q) return gen_undefined(s);
        if (size == 3 && (opcode == 0x0c || opcode == 0x0d || opcode == 0x0e || opcode == 0x0f || opcode == 0x12 ||
                          opcode == 0x13 || (opcode <= 0x04 && opcode != 0x01) || opcode == 0x16))
            return gen_undefined(s);
        if (opcode == 0x13 && U && size != 0) return gen_undefined(s);
        if (opcode == 0x16 && (size == 0 || size == 3)) return gen_undefined(s);
        uint64_t fast = vec3_fast((U ? 32 : 0) + opcode, size, q);
        gen_vector_member(s, fast ? fast : vec3_table[(U ? 32 : 0) + opcode],
                          fast ? fast_word(rd, rn, rm, size, q) : VW(rd, rn, rm, size, q));
        return 1;
    }
    return gen_undefined(s);
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_vec
#include "Emulator/jit/likely_successor_aliases.h"
