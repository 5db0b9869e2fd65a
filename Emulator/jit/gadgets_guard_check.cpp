// The check of a function's stack guard before it returns, as one gadget.
//
// Code built with the stack protector copies the guard into every frame
// that holds an array and compares the copy with the guard on the way out:
//
//     ldr   x1, [sp, #312]        (the frame's copy; or ldur off x29)
//     ldr   x2, [x19]             (the guard, through its GOT slot's address)
//     subs  x1, x1, x2
//     mov   x2, #0x0              (no trace of the guard left in a register)
//     b.ne  fail
//
// A shell's interpreter checks it in most of the functions it returns from,
// and apart the five took four gadgets and their transfers.  Words:
// [gadget][word: byte 0 Xa, byte 1 the first load's base (31 = SP), byte 2
// Xb, byte 3 Xg, bytes 4-5 the first load's offset, bytes 6-7 the second
// load's distance from the block's start in instructions], then where the
// block goes on past the branch the side exit's successor word (see
// GEN_EXIT_SLOT), and where it ends there (Ends) the taken and the
// not-taken successor words.  The gadget writes what the five do: Xa the
// difference, Xb zero, the flags of the SUBS.
//
// Where the inline probe does not take both loads, the slow member makes
// them the ordinary way: a fault of the first leaves from the gadget with
// nothing done, so it is reported as the first load's; a second that
// cannot be done leaves to the loop at it with the first done, where it
// runs alone and its fault names it.
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

static inline uint64_t guard_first_address(struct jit_frame* f, const uint64_t* ip) {
    int16_t off;
    memcpy(&off, reinterpret_cast<const char*>(ip) + 4, 2);
    return xsp_base(f)[clean_reg_byte(ip, 1)] + (int64_t)off;
}

// The difference, zero and the flags, then on past the branch or out
// through its side exit.
#define GUARD_CHECK_END(v1, v2)                                          \
    do {                                                                 \
        f->cpu.regs[clean_reg_byte(ip, 0)] = (v1) - (v2);                \
        f->cpu.regs[clean_reg_byte(ip, 2)] = 0;                          \
        settle_compare_flags<true>(f, (v1), (v2));                       \
        if (Ends) {                                                      \
            if (cond_holds(f->cpu.nzcv, Cond)) TRANSFER_AT(ip[1], 1);    \
            TRANSFER_AT(ip[2], 2);                                       \
        }                                                                \
        if (__builtin_expect(cond_holds(f->cpu.nzcv, Cond), 1)) NEXT(2); \
        TRANSFER_AT(ip[1], 1);                                           \
    } while (0)

template <unsigned Cond, bool Ends>
GADGET(gadget_guard_check_slow) {
    sl2 = MEMO_NO_PAGE;
    uint64_t v1 = 0, v2 = 0;
    if (!mem_read<8>(f, t, guard_first_address(f, ip) & GUEST_ADDR_MASK, &v1)) return mem_fault(f, ip, t, 0);
    if (!mem_read<8>(f, t, f->cpu.regs[clean_reg_byte(ip, 3)] & GUEST_ADDR_MASK, &v2)) {
        int16_t d;
        memcpy(&d, reinterpret_cast<const char*>(ip) + 6, 2);
        f->cpu.regs[clean_reg_byte(ip, 0)] = v1;
        f->cpu.pc = f->last_block->start + 4 * (int64_t)d;
        LEAVE(INT_NONE);
    }
    GUARD_CHECK_END(v1, v2);
}

template <unsigned Cond, bool Ends>
GADGET(gadget_guard_check) {
    const uint64_t a1 = guard_first_address(f, ip), a2 = f->cpu.regs[clean_reg_byte(ip, 3)];
    void *p1, *p2;
    if (__builtin_expect(!tlb_fast<false, 8>(t, a1, &p1) || !tlb_fast<false, 8>(t, a2, &p2), 0))
        [[clang::musttail]] return gadget_guard_check_slow<Cond, Ends>(GADGET_FREE f, ip, t, value, addr SLOTS);
    uint64_t v1, v2;
    memcpy(&v1, p1, 8);
    memcpy(&v2, p2, 8);
    GUARD_CHECK_END(v1, v2);
}
#undef GUARD_CHECK_END

#define M(c) G(gadget_guard_check<c, false>)
const uint64_t kGuardCheckSide[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
#define M(c) G(gadget_guard_check<c, true>)
const uint64_t kGuardCheckEnds[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M

}  // namespace

int gen_guard_check(struct gen_state* s, uint32_t insn) {
    if (g_trace_highbits || s->renamed) return -1;
    const uint64_t pc = s->insn_ip;
    if ((int64_t)(pc + 20 - s->block->start) > 4080) return -1;
    // LDR Xa, [Xn, #imm] (unsigned offset) or LDUR Xa, [Xn, #simm].
    const unsigned a = insn & 31, n = (insn >> 5) & 31;
    int64_t off;
    if ((insn & 0xffc00000) == 0xf9400000)
        off = (int64_t)((insn >> 10) & 0xfff) << 3;
    else if ((insn & 0xffe00c00) == 0xf8400000)
        off = (int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55;
    else
        return -1;
    if (a == 31 || off > INT16_MAX) return -1;
    // LDR Xb, [Xg] with Xg not the first load's register (it would be the
    // loaded value) nor SP; SUBS Xa, Xa, Xb; MOV Xb, #0.  (Each word is
    // tested as it is read: a load from the frame is common, this check
    // rare.)
    uint32_t load, subs, mov, br;
    if (!gen_peek_next_insn(pc + 4, s->tlb, &load)) return -1;
    const unsigned b = load & 31, g = (load >> 5) & 31;
    if ((load & 0xfffffc00) != 0xf9400000 || b == 31 || b == a || g == a || g == 31) return -1;
    if (!gen_peek_next_insn(pc + 8, s->tlb, &subs) || subs != (0xeb000000u | b << 16 | a << 5 | a) ||
        !gen_peek_next_insn(pc + 12, s->tlb, &mov) || mov != (0xd2800000u | b) ||
        !gen_peek_next_insn(pc + 16, s->tlb, &br))
        return -1;
    const uint64_t branch_pc = pc + 16;
    uint64_t target;
    unsigned cond;
    bool side;
    if ((br & 0xff000010) != 0x54000000 || (br & 0xf) >= 14) return -1;
    // (Not a loop's closing branch: its copies take a stay member.)
    const bool goes_on = gen_bcond_goes_on(s, br, branch_pc, &cond, &target, &side);
    if (goes_on && !side) return -1;
    if (!goes_on) {
        cond = br & 0xf;
        target = branch_pc + ((int64_t)((uint64_t)((br >> 5) & 0x7ffff) << 45) >> 43);
    }
    const int64_t second = (int64_t)(pc + 4 - s->block->start) / 4;
    gen(s, goes_on ? kGuardCheckSide[cond] : kGuardCheckEnds[cond]);
    gen(s, a | n << 8 | b << 16 | g << 24 | (uint64_t)(uint16_t)(int16_t)off << 32 | (uint64_t)(uint16_t)second << 48);
    s->ip = branch_pc + 4;
    if (!goes_on) {
        gen_cond_branch_end(s, false, false, branch_pc, target);
        return 0;
    }
    return gen_cond_branch_end(s, false, true, branch_pc, target, GEN_EXIT_SLOT);
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_guard_check
#include "Emulator/jit/likely_successor_aliases.h"
