// Internal to the JIT: the gadgets that run a load, a compare of the
// loaded register and B.cond as one (their members are many: the address
// forms are split between gadgets_mem_cmp_0.cpp and gadgets_mem_cmp_1.cpp,
// so that the two halves compile side by side).
#pragma once

#include <array>
#include <utility>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/mem_access.h"

#define LOAD_CMP_BRANCH(loaded)                                                              \
    do {                                                                                     \
        constexpr bool Sf_ = Size == 8;                                                      \
        f->cpu.regs[clean_reg_byte(ip, 0)] = (loaded);                                       \
        uint64_t other_ = Form == CMP_IMM ? word_hi32(ip + 1) : f->cpu.regs[clean_reg_byte(ip + 1, 0)]; \
        uint64_t x_ = Form == CMP_LOADED_M ? other_ : (loaded);                              \
        uint64_t y_ = Form == CMP_LOADED_M ? (loaded) : other_;                              \
        uint32_t nzcv_;                                                                      \
        bool holds_ = compare_holds<Sf_, Cond>(x_, y_);                                      \
        if (Flagless) {                                                                      \
            if (__builtin_expect(holds_, 1)) NEXT(3);                                        \
            sub_flags<Sf_>(x_, y_, &nzcv_);                                                  \
            f->cpu.nzcv = nzcv_;                                                             \
            SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2 + ip[2]], __ATOMIC_RELAXED), 1);        \
        }                                                                                    \
        sub_flags<Sf_>(x_, y_, &nzcv_);                                                      \
        f->cpu.nzcv = nzcv_;                                                                 \
        if (Stay) {                                                                          \
            if (__builtin_expect(holds_, 1)) NEXT(3);                                        \
            SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2 + ip[2]], __ATOMIC_RELAXED), 1);        \
        }                                                                                    \
        if (holds_) SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2], __ATOMIC_RELAXED), 0);        \
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[3], __ATOMIC_RELAXED), 1);                    \
    } while (0)

template <unsigned Size, int M, int Form, bool Stay, unsigned Cond, bool Flagless>
static GADGET(gadget_load_cmp_bcond_slow) {
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr & GUEST_ADDR_MASK, &v)) return mem_fault(f, ip, t, 0);
    LOAD_CMP_BRANCH(v);
}

// FwdBase (an immediate offset or a sign-extended index): the
// base comes from the value register, where the directly preceding gadget
// left it, so a tree walk's key load or a hash chain's probe of the window
// does not wait for the base's round trip through the register file.
// (The slow member needs only the address.)
template <unsigned Size, int M, int Form, bool Stay, unsigned Cond, bool Flagless, bool FwdBase = false>
static GADGET(gadget_load_cmp_bcond) {
    static_assert(!FwdBase || M == OFF || M == REGS);
    uint64_t base = 0;
    // (The base byte is read only where the base is.)
    uint64_t a = effective<M, true, Size, FwdBase ? 1u : 0u>(f, ip, &base, FwdBase ? 0 : clean_reg_byte(ip, 1), value);
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_load_cmp_bcond_slow<Size, M, Form, Stay, Cond, Flagless>(GADGET_FREE f, ip, t, value, a SLOTS);
    uint64_t v = 0;
    memcpy(&v, p, Size);
    LOAD_CMP_BRANCH(v);
}
#undef LOAD_CMP_BRANCH

template <unsigned Size, int M, int Form, bool Stay, bool Flagless, bool Fwd, size_t... C>
static uint64_t load_cmp_cond(unsigned cond, std::index_sequence<C...>) {
    static const uint64_t table[] = {G(gadget_load_cmp_bcond<Size, M, Form, Stay, C, Flagless, Fwd>)...};
    return table[cond];
}
// kind: 0 ending the block, 1 a stay member, 2 a flagless stay member.
template <unsigned Size, int M, bool Fwd = false>
static uint64_t load_cmp_member(int form, unsigned kind, unsigned cond) {
    auto conds = std::make_index_sequence<14>();
    switch (form * 3 + kind) {
        case 0: return load_cmp_cond<Size, M, CMP_IMM, false, false, Fwd>(cond, conds);
        case 1: return load_cmp_cond<Size, M, CMP_IMM, true, false, Fwd>(cond, conds);
        case 2: return load_cmp_cond<Size, M, CMP_IMM, true, true, Fwd>(cond, conds);
        case 3: return load_cmp_cond<Size, M, CMP_LOADED_N, false, false, Fwd>(cond, conds);
        case 4: return load_cmp_cond<Size, M, CMP_LOADED_N, true, false, Fwd>(cond, conds);
        case 5: return load_cmp_cond<Size, M, CMP_LOADED_N, true, true, Fwd>(cond, conds);
        case 6: return load_cmp_cond<Size, M, CMP_LOADED_M, false, false, Fwd>(cond, conds);
        case 7: return load_cmp_cond<Size, M, CMP_LOADED_M, true, false, Fwd>(cond, conds);
        default: return load_cmp_cond<Size, M, CMP_LOADED_M, true, true, Fwd>(cond, conds);
    }
}
template <int M, bool Fwd = false>
static uint64_t load_cmp_sized(unsigned size_log2, int form, unsigned kind, unsigned cond) {
    switch (size_log2) {
        case 0: return load_cmp_member<1, M, Fwd>(form, kind, cond);
        case 1: return load_cmp_member<2, M, Fwd>(form, kind, cond);
        case 2: return load_cmp_member<4, M, Fwd>(form, kind, cond);
        default: return load_cmp_member<8, M, Fwd>(form, kind, cond);
    }
}
