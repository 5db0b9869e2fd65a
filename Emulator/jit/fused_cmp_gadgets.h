// Internal to the JIT: the gadgets of a compare (CMP or SUBS) and a B.cond
// as one.  Their members are many, so they are split by the width of the
// compare between two files that compile side by side:
// gadgets_fused_cmp_0.cpp (W registers) and gadgets_fused_cmp_1.cpp (X).
#pragma once

#include <cstdint>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/int_ops.h"

#define RD clean_reg_byte(ip, 0)
#define RN clean_reg_byte(ip, 1)
#define RM clean_reg_byte(ip, 2)

// Fused compare and B.cond: [compare word][taken word][not-taken word].
// Imm: the compare's second operand is the immediate in bits 32-63.
// Subs: the difference is also written to Rd (SUBS then B.cond).
// Fast: the register form with Rn and Rm not 31.
// FwdN: Rn (not 31) comes from the value register.
// Loop: the taken target is the block's own start.
// FwdM: Rm of a register form (Rn and Rm not 31) comes from the value register.
// Stay: the branch closes a short loop whose body the block repeats: taken,
// it goes on with the next copy (operands [word][exit offset]); not taken,
// it leaves through the successor word `exit offset` words from ip[1].
// Flagless (a stay member only): where it stays, the flags are overwritten
// before anything reads them (see gen_stay_member), so only leaving writes
// them.
// Deferred (a loop or a loop copy's stay member): nothing in the block
// before the compare reads or writes the flags, nor leaves but to the
// loop; going round (or on to the next copy), the member leaves its
// operands for the loop to compute the flags from should the block return
// to it before a member runs again.
// Deferred with Flagless (a loop member only): nothing before the compare
// can leave the block at all (register-only instructions), so the flags of
// a pass that goes round are never seen: the next pass overwrites them
// before anything could look.  Only the rare ends of the transfer, which
// may leave, leave the operands for the loop.
template <unsigned Cond, bool Sf, bool Imm, bool Subs = false, bool Fast = false, bool FwdN = false, bool Loop = false,
          bool FwdM = false, bool Stay = false, bool Flagless = false, bool Deferred = false>
static GADGET(gadget_fused_cmp_bcond) {
    uint64_t a = FwdN ? value : Imm || Fast ? xsp_base(f)[RN] : rx(f, RN);
    uint64_t b = Imm ? word_hi32(ip) : FwdM ? value : Fast ? f->cpu.regs[RM] : rx(f, RM);
    // Nothing after a compare-and-branch that ends the block reads the
    // value and address registers, so they hold the operands: with the
    // incoming ones dead, the flags, the difference and its register fit
    // the scratch registers.  A member that goes on in the block hands the
    // value register on as it came (the next copy of a loop body takes what
    // the copy before left there).
    if (!Stay) {
        value = a;
        addr = b;
    }
    if (Deferred && Stay) {
        if (Subs) f->cpu.regs[RD] = Sf ? a - b : (uint32_t)(a - b);
        if (__builtin_expect(compare_holds<Sf, Cond>(a, b), 1)) {
            defer_compare_flags<Sf>(f, a, b);
            NEXT(2);
        }
        settle_compare_flags<Sf>(f, a, b);
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[1 + ip[1]], __ATOMIC_RELAXED), 1);
    }
    if (Deferred) {
        if (Subs) f->cpu.regs[RD] = Sf ? a - b : (uint32_t)(a - b);
        if (__builtin_expect(compare_holds<Sf, Cond>(a, b), 1)) {
            uint64_t L = __atomic_load_n(&ip[1], __ATOMIC_RELAXED);
            if (__builtin_expect(loops_to_last_block(f, L), 1)) {
                if (!Flagless) defer_compare_flags<Sf>(f, a, b);
                COUNT_TRANSFER_OR_LEAVE_POKE_RARE(L, true, if (Flagless) defer_compare_flags<Sf>(f, a, b));
                const uint64_t* again = reinterpret_cast<const uint64_t*>(L);
                Gadget head = reinterpret_cast<Gadget>(again[0]);
                GADGET_TAIL(kExitLoop, head, again + 1, L);
            }
        }
        settle_compare_flags<Sf>(f, a, b);
        if (compare_holds<Sf, Cond>(a, b)) SUCCESSOR_TRANSFER(__atomic_load_n(&ip[1], __ATOMIC_RELAXED), 0);
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2], __ATOMIC_RELAXED), 1);
    }
    if (Flagless && Stay) {
        if (Subs) f->cpu.regs[RD] = Sf ? a - b : (uint32_t)(a - b);
        if (__builtin_expect(compare_holds<Sf, Cond>(a, b), 1)) NEXT(2);
        uint32_t nzcv;
        sub_flags<Sf>(a, b, &nzcv);
        f->cpu.nzcv = nzcv;
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[1 + ip[1]], __ATOMIC_RELAXED), 1);
    }
    uint32_t nzcv;
    uint64_t d = sub_flags<Sf>(a, b, &nzcv);
    if (Subs) f->cpu.regs[RD] = d;
    f->cpu.nzcv = nzcv;
    // Two transfer sites, one per direction: the host predicts the guest
    // branch as a conditional branch, and each site's indirect jump keeps
    // its own history.
    if (Stay) {
        if (__builtin_expect(compare_holds<Sf, Cond>(a, b), 1)) NEXT(2);
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[1 + ip[1]], __ATOMIC_RELAXED), 1);
    }
    if (__builtin_expect(compare_holds<Sf, Cond>(a, b), Loop)) {
        if (Loop) LOOP_TRANSFER(__atomic_load_n(&ip[1], __ATOMIC_RELAXED), 0);
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[1], __ATOMIC_RELAXED), 0);
    }
    SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2], __ATOMIC_RELAXED), 1);
}

// The fused members: one table of the 14 conditions per combination that
// the generator uses (compare or SUBS; immediate or register; the fast
// register form; Rn or Rm forwarded; the loop member).
template <bool Sf, bool Imm, bool Subs, bool Fast, bool FwdN, bool Loop, bool FwdM, bool Stay, bool Flagless,
          bool Deferred>
static uint64_t fused_member(unsigned cond) {
    constexpr bool used = !(Fast && Imm && !FwdN) && !(FwdN && !Fast) &&
                          !(FwdM && (Imm || !Fast || FwdN || Stay)) && !(Loop && Stay) &&
                          !(Flagless && !Stay && !(Loop && Deferred)) && !(Deferred && ((!Loop && !Stay) || (Flagless && Stay)));
    if constexpr (!used) {
        return 0;
    } else {
#define M(c) G(gadget_fused_cmp_bcond<c, Sf, Imm, Subs, Fast, FwdN, Loop, FwdM, Stay, Flagless, Deferred>)
        static const uint64_t table[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
        return table[cond];
    }
}
// Turns the run-time choices into the template arguments, one at a time
// (bit 0 of `choices` is the first argument still to choose).
// Sf (bit 0) is fixed per file.
template <bool Sf, bool... Chosen>
static uint64_t fused_pick(unsigned choices, unsigned cond) {
    if constexpr (sizeof...(Chosen) == 0)
        return fused_pick<Sf, Sf>(choices >> 1, cond);
    else if constexpr (sizeof...(Chosen) == 10)
        return fused_member<Chosen...>(cond);
    else
        return choices & 1 ? fused_pick<Sf, Chosen..., true>(choices >> 1, cond)
                           : fused_pick<Sf, Chosen..., false>(choices >> 1, cond);
}

#undef RD
#undef RN
#undef RM

// The member for `choices` (bit 0 Sf, then Imm, Subs, Fast, FwdN, Loop,
// FwdM, Stay, Flagless, Deferred) and the condition; 0 for a combination
// the generator never uses.  Each file has one width.
uint64_t fused_cmp_member_w(unsigned choices, unsigned cond);
uint64_t fused_cmp_member_x(unsigned choices, unsigned cond);
inline uint64_t fused_cmp_member(unsigned choices, unsigned cond) {
    return choices & 1 ? fused_cmp_member_x(choices, cond) : fused_cmp_member_w(choices, cond);
}
