// Internal to the JIT: the gadgets of a step (ADD or SUB with an
// immediate), a compare and a B.cond.  Their members are many, so each
// kind's are split by the width of the compare between two files that
// compile side by side: those of W registers in gadgets_step_cmp_0.cpp and
// gadgets_step_cmp_loop_0.cpp, those of X registers in the _1 files.
#pragma once

#include <cstdint>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/int_ops.h"

// ---- a step, a compare and a conditional branch ----
//
// A loop's index step or a neighbour of the compare (ADD or SUB with an
// immediate, not SP) directly before CMP and B.cond:
//
//     add   x10, x10, #1          sub  x9, x9, #1
//     cmp   w11, w8               cmp  x9, x20
//     b.lo  loop                  b.ne loop
//
// left alone, the step is a gadget and a transfer of its own, and the
// compare reads back from the register file what the step or the load
// before it just wrote.  Here the three are one gadget, only for the
// branches the block goes on past (a short loop's copies and side exits):
// [gadget][step word][compare word][exit offset].  Step word: bytes 0 Rd,
// 1 Rn, high half the immediate.  Compare word: byte 1 Rn, byte 2 Rm, high
// half the immediate of the immediate form.
//
// Src: where the compare's Rn comes from: 0 the step's result (it is the
// step's Rd), 1 the value register (the gadget before left it there and
// the step does not write it), 2 the register file.  Rm is read from the
// file after the step wrote its Rd, so a step of Rm is seen too.
//
// Deferred (a loop copy's member, see gen_loop_flags_deferred): going on
// to the next copy, the member leaves the compare's operands for the loop
// to compute the flags from, as the compare-and-branch copies do; the
// flags were two thirds of the member's own work in a scan loop, and
// nothing in the copies reads them.
// Flagless (not with Deferred): where it goes on, the flags are
// overwritten before anything reads them (see gen_stay_member), so only
// leaving writes them: a switch's range check before a second one.

namespace {

template <bool StepSub, bool StepSf, bool CmpSf, bool Imm, bool Deferred, bool Flagless, unsigned Src, unsigned Cond>
GADGET(gadget_step_cmp_bcond_stay) {
    uint64_t in = value;
    uint64_t x = f->cpu.regs[clean_reg_byte(ip, 1)], k = word_hi32(ip);
    uint64_t r = StepSub ? x - k : x + k;
    if (!StepSf) r = (uint32_t)r;
    f->cpu.regs[clean_reg_byte(ip, 0)] = r;
    uint64_t a = Src == 0 ? r : Src == 1 ? in : f->cpu.regs[clean_reg_byte(ip + 1, 1)];
    uint64_t b = Imm ? word_hi32(ip + 1) : f->cpu.regs[clean_reg_byte(ip + 1, 2)];
    value = r;
    if (Deferred) {
        if (__builtin_expect(compare_holds<CmpSf, Cond>(a, b), 1)) {
            defer_compare_flags<CmpSf>(f, a, b);
            NEXT(3);
        }
        settle_compare_flags<CmpSf>(f, a, b);
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2 + ip[2]], __ATOMIC_RELAXED), 1);
    }
    if (Flagless) {
        if (__builtin_expect(compare_holds<CmpSf, Cond>(a, b), 1)) NEXT(3);
        uint32_t nzcv;
        sub_flags<CmpSf>(a, b, &nzcv);
        f->cpu.nzcv = nzcv;
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2 + ip[2]], __ATOMIC_RELAXED), 1);
    }
    uint32_t nzcv;
    sub_flags<CmpSf>(a, b, &nzcv);
    f->cpu.nzcv = nzcv;
    if (__builtin_expect(compare_holds<CmpSf, Cond>(a, b), 1)) NEXT(3);
    SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2 + ip[2]], __ATOMIC_RELAXED), 1);
}

// (A member both deferring and flagless is never chosen.)
template <bool StepSub, bool StepSf, bool CmpSf, bool Imm, bool Deferred, bool Flagless>
constexpr bool step_cmp_used() {
    return !(Deferred && Flagless);
}

// CmpSf: the width of the compare (bit 2 of choices), fixed per file.
template <bool CmpSf, bool... Chosen>
uint64_t step_cmp_pick(unsigned choices, unsigned src, unsigned cond) {
    if constexpr (sizeof...(Chosen) == 2) {
        return step_cmp_pick<CmpSf, Chosen..., CmpSf>(choices >> 1, src, cond);
    } else if constexpr (sizeof...(Chosen) == 6) {
        if constexpr (!step_cmp_used<Chosen...>()) {
            return 0;
        } else {
#define M(c) G(gadget_step_cmp_bcond_stay<Chosen..., S, c>)
#define ROW(s)                                                                                                  \
    {                                                                                                           \
        constexpr unsigned S = s;                                                                               \
        static const uint64_t table[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), \
                                           M(12), M(13)};                                                       \
        if (src == s) return table[cond];                                                                       \
    }
        ROW(0) ROW(1) ROW(2)
#undef ROW
#undef M
        return 0;
        }
    } else {
        return choices & 1 ? step_cmp_pick<CmpSf, Chosen..., true>(choices >> 1, src, cond)
                           : step_cmp_pick<CmpSf, Chosen..., false>(choices >> 1, src, cond);
    }
}


// ---- the same three closing a loop ----
//
// At the block's start, as the block's last gadget (a counter the compiler
// steps early in a register-only body, which the run then puts last: see
// gen_fused_pair): [gadget][step word]
// [compare word][taken word][not-taken word].  Src: the compare's Rn is
// the step's result (0) or comes from the register file (2; 3: and its Rm
// is the step's result).  Mode 0: the flags are
// written every time; 1 (see gen_loop_flags_deferred): going round, the
// member leaves the compare's operands for the loop; 2: nothing in the body
// can leave the block at all, so only the transfer's rare ends, which may
// leave, leave them.
template <bool StepSub, bool StepSf, bool CmpSf, bool Imm, unsigned Mode, unsigned Src, unsigned Cond>
GADGET(gadget_step_cmp_bcond_loop) {
    uint64_t x = f->cpu.regs[clean_reg_byte(ip, 1)], k = word_hi32(ip);
    uint64_t r = StepSub ? x - k : x + k;
    if (!StepSf) r = (uint32_t)r;
    f->cpu.regs[clean_reg_byte(ip, 0)] = r;
    uint64_t a = Src == 0 ? r : f->cpu.regs[clean_reg_byte(ip + 1, 1)];
    uint64_t b = Imm ? word_hi32(ip + 1) : Src == 3 ? r : f->cpu.regs[clean_reg_byte(ip + 1, 2)];
    // (The block ends here: nothing after reads the value and address
    // registers.)
    value = a;
    addr = b;
    if (Mode != 0) {
        if (__builtin_expect(compare_holds<CmpSf, Cond>(a, b), 1)) {
            uint64_t L = __atomic_load_n(&ip[2], __ATOMIC_RELAXED);
            if (__builtin_expect(loops_to_last_block(f, L), 1)) {
                if (Mode == 1) defer_compare_flags<CmpSf>(f, a, b);
                COUNT_TRANSFER_OR_LEAVE_POKE_RARE(L, true, if (Mode == 2) defer_compare_flags<CmpSf>(f, a, b));
                const uint64_t* again = reinterpret_cast<const uint64_t*>(L);
                Gadget head = reinterpret_cast<Gadget>(again[0]);
                GADGET_TAIL(kExitLoop, head, again + 1, L);
            }
        }
        settle_compare_flags<CmpSf>(f, a, b);
        if (compare_holds<CmpSf, Cond>(a, b)) SUCCESSOR_TRANSFER(__atomic_load_n(&ip[2], __ATOMIC_RELAXED), 0);
        SUCCESSOR_TRANSFER(__atomic_load_n(&ip[3], __ATOMIC_RELAXED), 1);
    }
    uint32_t nzcv;
    sub_flags<CmpSf>(a, b, &nzcv);
    f->cpu.nzcv = nzcv;
    if (__builtin_expect(compare_holds<CmpSf, Cond>(a, b), 1)) LOOP_TRANSFER(__atomic_load_n(&ip[2], __ATOMIC_RELAXED), 0);
    SUCCESSOR_TRANSFER(__atomic_load_n(&ip[3], __ATOMIC_RELAXED), 1);
}

// CmpSf: the width of the compare (bit 2 of choices), fixed per file.
template <bool CmpSf, bool... Chosen>
uint64_t step_cmp_loop_pick(unsigned choices, unsigned mode, unsigned src, unsigned cond) {
    if constexpr (sizeof...(Chosen) == 2) {
        return step_cmp_loop_pick<CmpSf, Chosen..., CmpSf>(choices >> 1, mode, src, cond);
    } else if constexpr (sizeof...(Chosen) == 4) {
#define M(c) G(gadget_step_cmp_bcond_loop<Chosen..., D, S, c>)
#define ROW(d, s)                                                                                               \
    {                                                                                                           \
        constexpr unsigned D = d, S = s;                                                                        \
        static const uint64_t table[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), \
                                           M(12), M(13)};                                                       \
        if (mode == d && src == s) return table[cond];                                                          \
    }
        ROW(0, 0) ROW(0, 2) ROW(0, 3) ROW(1, 0) ROW(1, 2) ROW(1, 3) ROW(2, 0) ROW(2, 2) ROW(2, 3)
#undef ROW
#undef M
        return 0;
    } else {
        return choices & 1 ? step_cmp_loop_pick<CmpSf, Chosen..., true>(choices >> 1, mode, src, cond)
                           : step_cmp_loop_pick<CmpSf, Chosen..., false>(choices >> 1, mode, src, cond);
    }
}


}  // namespace

// The members: choices bit 0 the step subtracts, 1 it is of X registers, 2
// the compare is, 3 the compare has an immediate; for those the block goes
// on past, bit 4 Deferred, 5 Flagless.  Each file has one compare width.
uint64_t step_cmp_member_w(unsigned choices, unsigned src, unsigned cond);
uint64_t step_cmp_member_x(unsigned choices, unsigned src, unsigned cond);
uint64_t step_cmp_loop_member_w(unsigned choices, unsigned mode, unsigned src, unsigned cond);
uint64_t step_cmp_loop_member_x(unsigned choices, unsigned mode, unsigned src, unsigned cond);
inline uint64_t step_cmp_member(unsigned choices, unsigned src, unsigned cond) {
    return choices & 4 ? step_cmp_member_x(choices, src, cond) : step_cmp_member_w(choices, src, cond);
}
inline uint64_t step_cmp_loop_member(unsigned choices, unsigned mode, unsigned src, unsigned cond) {
    return choices & 4 ? step_cmp_loop_member_x(choices, mode, src, cond)
                       : step_cmp_loop_member_w(choices, mode, src, cond);
}
