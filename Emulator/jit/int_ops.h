// Exact A64 integer helpers shared by the gadget families.
#pragma once

#include <cstdint>
#include <type_traits>
#include "Emulator/jit/cpu.h"

// AddWithCarry of the architecture; nzcv in PSTATE layout.
template <bool Sf>
static inline uint64_t add_with_carry(uint64_t x, uint64_t y, uint64_t carry, uint32_t* nzcv) {
    if (Sf) {
        unsigned __int128 us = (unsigned __int128)x + y + carry;
        uint64_t r = (uint64_t)us;
        __int128 ss = (__int128)(int64_t)x + (int64_t)y + (int64_t)carry;
        uint32_t f = 0;
        if ((int64_t)r < 0) f |= NZCV_N;
        if (r == 0) f |= NZCV_Z;
        if ((us >> 64) != 0) f |= NZCV_C;
        if ((__int128)(int64_t)r != ss) f |= NZCV_V;
        *nzcv = f;
        return r;
    } else {
        uint32_t a = (uint32_t)x, b = (uint32_t)y;
        uint64_t us = (uint64_t)a + b + carry;
        uint32_t r = (uint32_t)us;
        int64_t ss = (int64_t)(int32_t)a + (int32_t)b + (int64_t)carry;
        uint32_t f = 0;
        if ((int32_t)r < 0) f |= NZCV_N;
        if (r == 0) f |= NZCV_Z;
        if (us >> 32) f |= NZCV_C;
        if ((int64_t)(int32_t)r != ss) f |= NZCV_V;
        *nzcv = f;
        return r;
    }
}

// x - y and x + y with flags, the common cases of AddWithCarry.
#if defined(__x86_64__)
// The host's own subtract or add leaves N, Z, C and V in its flags: LAHF and
// SETO gather SF, ZF, CF and OF into ax (bits 15, 14, 8 and 0), and one
// multiply moves the four bits to 31, 30, 29 and 28 (the other products
// land on distinct bits below 28 or beyond 32, so nothing carries).
// Arm's carry after a subtraction is the inverse of the host's borrow.
// (The second operand may share eax: it is dead once the host instruction
// has run, before LAHF writes ah.)
static inline uint32_t host_flags_to_nzcv(uint32_t ax, bool invert_carry) {
    ax &= 0xc101;
    if (invert_carry) ax ^= 0x100;
    return (ax * 0x10210000u) & 0xf0000000u;
}

template <bool Sf, bool Sub>
static inline uint64_t host_addsub_flags(uint64_t x, uint64_t y, uint32_t* nzcv) {
    uint64_t r = x;
    uint32_t ax;
#define HOST_FLAGS_ASM(insn) __asm__(insn "\n\tlahf\n\tseto %%al" : [r] "+r"(r), "=a"(ax) : [y] "r"(y) : "cc")
    if constexpr (Sf && Sub)
        HOST_FLAGS_ASM("subq %[y], %[r]");
    else if constexpr (Sf)
        HOST_FLAGS_ASM("addq %[y], %[r]");
    else if constexpr (Sub)
        HOST_FLAGS_ASM("subl %k[y], %k[r]");
    else
        HOST_FLAGS_ASM("addl %k[y], %k[r]");
#undef HOST_FLAGS_ASM
    *nzcv = host_flags_to_nzcv(ax, Sub);
    return Sf ? r : (uint32_t)r;
}

template <bool Sf>
static inline uint64_t sub_flags(uint64_t x, uint64_t y, uint32_t* nzcv) {
    return host_addsub_flags<Sf, true>(x, y, nzcv);
}

template <bool Sf>
static inline uint64_t add_flags(uint64_t x, uint64_t y, uint32_t* nzcv) {
    return host_addsub_flags<Sf, false>(x, y, nzcv);
}
#else
template <bool Sf>
static inline uint64_t sub_flags(uint64_t x, uint64_t y, uint32_t* nzcv) {
    if (Sf) {
        uint64_t r = x - y;
        int64_t sr;
        uint32_t f = ((uint32_t)(r >> 63) << 31) | ((uint32_t)(r == 0) << 30) | ((uint32_t)(x >= y) << 29) |
                     ((uint32_t)__builtin_sub_overflow((int64_t)x, (int64_t)y, &sr) << 28);
        *nzcv = f;
        return r;
    }
    uint32_t a = (uint32_t)x, b = (uint32_t)y, r = a - b;
    int32_t sr;
    *nzcv = ((r >> 31) << 31) | ((uint32_t)(r == 0) << 30) | ((uint32_t)(a >= b) << 29) |
            ((uint32_t)__builtin_sub_overflow((int32_t)a, (int32_t)b, &sr) << 28);
    return r;
}

template <bool Sf>
static inline uint64_t add_flags(uint64_t x, uint64_t y, uint32_t* nzcv) {
    if (Sf) {
        uint64_t r = x + y;
        int64_t sr;
        *nzcv = ((uint32_t)(r >> 63) << 31) | ((uint32_t)(r == 0) << 30) | ((uint32_t)(r < x) << 29) |
                ((uint32_t)__builtin_add_overflow((int64_t)x, (int64_t)y, &sr) << 28);
        return r;
    }
    uint32_t a = (uint32_t)x, b = (uint32_t)y, r = a + b;
    int32_t sr;
    *nzcv = ((r >> 31) << 31) | ((uint32_t)(r == 0) << 30) | ((uint32_t)(r < a) << 29) |
            ((uint32_t)__builtin_add_overflow((int32_t)a, (int32_t)b, &sr) << 28);
    return r;
}
#endif

// A loop's compare-and-branch that goes on in the loop leaves its flags
// for the dispatcher to settle from the operands; one that leaves writes
// them exactly, over any a copy before it left deferred.
template <bool Sf>
static inline void defer_compare_flags(struct jit_frame* f, uint64_t a, uint64_t b) {
    f->deferred_a = a;
    f->deferred_b = b;
    f->deferred_bits = Sf ? 64 : 32;
}

template <bool Sf>
static inline void settle_compare_flags(struct jit_frame* f, uint64_t a, uint64_t b) {
    uint32_t nzcv;
    sub_flags<Sf>(a, b, &nzcv);
    f->cpu.nzcv = nzcv;
    f->deferred_bits = 0;
}

// The condition a B.cond after CMP x, y tests, decided from the operands
// themselves (a host compare and branch), the same as cond_holds on the
// flags of x - y.
template <bool Sf, unsigned Cond>
static inline bool compare_holds(uint64_t x, uint64_t y) {
    using U = std::conditional_t<Sf, uint64_t, uint32_t>;
    using S = std::make_signed_t<U>;
    U a = (U)x, b = (U)y;
    S d;
    switch (Cond) {
        case 0: return a == b;
        case 1: return a != b;
        case 2: return a >= b;
        case 3: return a < b;
        case 4: return (S)(U)(a - b) < 0;
        case 5: return (S)(U)(a - b) >= 0;
        case 6: return __builtin_sub_overflow((S)a, (S)b, &d);
        case 7: return !__builtin_sub_overflow((S)a, (S)b, &d);
        case 8: return a > b;
        case 9: return a <= b;
        case 10: return (S)a >= (S)b;
        case 11: return (S)a < (S)b;
        case 12: return (S)a > (S)b;
        default: return (S)a <= (S)b;
    }
}

template <bool Sf>
static inline uint32_t logic_flags(uint64_t r) {
    uint32_t f = 0;
    if (Sf ? (int64_t)r < 0 : (int32_t)(uint32_t)r < 0) f |= NZCV_N;
    if ((Sf ? r : (uint32_t)r) == 0) f |= NZCV_Z;
    return f;
}

static inline uint64_t ror64(uint64_t v, unsigned n) { return n ? (v >> n) | (v << (64 - n)) : v; }
static inline uint64_t ror32(uint32_t v, unsigned n) { return (uint32_t)(n ? (v >> n) | (v << (32 - n)) : v); }

static inline uint64_t rbit64(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 4) & 0x0f0f0f0f0f0f0f0full) | ((v & 0x0f0f0f0f0f0f0f0full) << 4);
    return __builtin_bswap64(v);
}

static inline uint64_t rev16(uint64_t v) {
    return ((v >> 8) & 0x00ff00ff00ff00ffull) | ((v & 0x00ff00ff00ff00ffull) << 8);
}
static inline uint64_t rev32x(uint64_t v) {
    return ((uint64_t)__builtin_bswap32((uint32_t)(v >> 32)) << 32) | __builtin_bswap32((uint32_t)v);
}

// Leading sign bits (not counting the sign bit itself).
static inline uint64_t cls64(uint64_t v) {
    uint64_t x = v ^ (uint64_t)((int64_t)v >> 63);
    x <<= 1;
    x |= 1;
    return (uint64_t)__builtin_clzll(x);
}

GADGET_CC uint32_t crc32_update(uint32_t acc, uint64_t data, unsigned bytes, bool castagnoli);
bool decode_logical_imm(unsigned n, unsigned imms, unsigned immr, unsigned datasize, uint64_t* out);
