#pragma once
#include "Emulator/jit/gadget.h"

namespace pair_ops {
struct decoded;
}

struct gen_state;

// The targets of a branch at `pc` with a 19-bit (B.cond, CBZ) or 26-bit
// (B) offset.
inline uint64_t branch19_target(uint64_t pc, uint32_t w) {
    return pc + (uint64_t)((int64_t)((uint64_t)((w >> 5) & 0x7ffff) << 45) >> 43);
}
inline uint64_t branch26_target(uint64_t pc, uint32_t w) {
    return pc + (uint64_t)((int64_t)((uint64_t)(w & 0x3ffffff) << 38) >> 36);
}
// The page an ADRP at `pc` names.
inline uint64_t adrp_page(uint64_t pc, uint32_t w) {
    const uint64_t imm = ((uint64_t)((w >> 5) & 0x7ffff) << 2) | ((w >> 29) & 3);
    return (pc & ~0xfffull) + ((uint64_t)((int64_t)(imm << 43) >> 43) << 12);
}
// An instruction's register fields: Rd (or Rt), Rn, Rm.
constexpr unsigned rd_of(uint32_t w) { return w & 31; }
constexpr unsigned rn_of(uint32_t w) { return (w >> 5) & 31; }
constexpr unsigned rm_of(uint32_t w) { return (w >> 16) & 31; }
// The B.cond conditions on a compare of two values (not on N or V alone).
constexpr bool value_cond(unsigned c) { return c < 4 || (c >= 8 && c < 14); }
// Whether the n registers of a loop matched for one gadget are all apart
// and none of them is 31 (the zero register or SP).
inline bool regs_apart(const unsigned* regs, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        if (regs[i] == 31) return false;
        for (unsigned j = i + 1; j < n; j++)
            if (regs[i] == regs[j]) return false;
    }
    return true;
}

// The instruction at `at` of a loop matched from its entry `entry`: every
// instruction of such a loop must lie in the entry's page, after the entry.
bool peek_after(const struct gen_state* s, uint64_t entry, uint64_t at, uint32_t* w);

GADGET(gadget_transfer);
// Empties the frame's return stack.
void return_stack_clear(struct jit_frame* f);
GADGET(gadget_prebuilt_entry);
GADGET(gadget_check_highbits);
GADGET(gadget_watch_store);
// CBZ (non_zero false) / CBNZ on a register of width sf; `stay` for the
// branch closing a repeated loop body.
uint64_t cbz_gadget(bool non_zero, bool sf, unsigned rt, bool stay);
// CBZ/CBNZ going on past the branch, with its successor word in place.
uint64_t cbz_side_gadget(bool non_zero, bool sf, unsigned rt);
GADGET(gadget_tbz_reg);
GADGET(gadget_tbnz_reg);
// A jump-table switch (a byte or halfword load, ADR, ADD, BR) as one gadget;
// `scaled`: a halfword index shifted by one, `sign`: the ADD sign-extends,
// `dead`: the loaded register is the target's.
uint64_t switch_gadget(unsigned size_log2, bool scaled, bool sign, bool dead);
// The same with the range check in front of its load (CMP Wm/Xm, #n;
// B.HI), `sf` the compare's width, `dead` as above.
uint64_t checked_switch_gadget(unsigned size_log2, bool scaled, bool sign, bool sf, bool dead);
// The same with a reload of the switch's table register between the
// check and the load (LDR Xn, [Xb, #imm]).
uint64_t reload_switch_gadget(unsigned size_log2, bool scaled, bool sign, bool sf, bool dead);
// The same from the load of the switch's index byte on (LDRB Wm, [Xp,
// #off]), with (`step`) an ADD Xc, Xc, #imm between the load and the check.
uint64_t opcode_switch_gadget(unsigned size_log2, bool scaled, bool sign, bool sf, bool dead, bool step);
// Whether a CMP Xn/Wn, #n at `at` starts what gen_checked_switch takes.
bool gen_is_checked_switch(struct gen_state* s, uint64_t at, unsigned rn, uint64_t n);
// CMP Xn/Wn (sf), #n; B.HI, at ip, and the switch on the compared register
// after it, as one gadget: true when emitted (the block ends there).
bool gen_checked_switch(struct gen_state* s, bool sf, unsigned rn, uint64_t n);
// A PLT stub (ADRP, LDR, ADD, BR) as one gadget: true when emitted.
bool gen_plt_stub(struct gen_state* s, uint32_t insn);
GADGET(gadget_plt_stub);
// A BL at insn_ip to `target` that is a PLT stub, with the stub, as one
// gadget: true when emitted (the block ends there).
bool gen_call_plt(struct gen_state* s, uint64_t target);
// The same for a B at insn_ip to a PLT stub (a tail call).
bool gen_jump_plt(struct gen_state* s, uint64_t target);
GADGET(gadget_call_plt);
// BLR Xn: [Rn][successor word of the return address][successor word of
// the target, learnt on the first call][the return address].
uint64_t branch_link_reg_gadget(unsigned rn);
// A function's epilogue (a restore from the frame, the frame's release)
// and RET as one gadget: true when emitted (ip is then past the RET).
bool gen_epilogue_ret(struct gen_state* s, uint32_t insn);
// A general-register load and a CBZ/CBNZ on the loaded register as one
// gadget: -1 when the instructions from `insn` are not such a pair, else
// what a class decoder returns (ip is then past the branch).
int gen_load_cbz(struct gen_state* s, uint32_t insn);
// Two strings' bytes compared at one index by a six-instruction loop (see
// gadget_byte_compare_loop), the first `insn`, as one gadget that ends the
// block: true when emitted (ip is then past the loop's branch).
bool gen_byte_compare_loop(struct gen_state* s, uint32_t insn);
// A search of a table of strings for the entry a text starts with (see
// gadget_string_table_scan), its first instruction `insn`, as one gadget
// that ends the block: true when emitted.
bool gen_string_table_scan(struct gen_state* s, uint32_t insn);
// The index of a string in a list of strings (see
// gadget_string_list_index), its first instruction `insn`, as one gadget
// that ends the block: true when emitted.
bool gen_string_list_index(struct gen_state* s, uint32_t insn);
// glibc's strcspn (see gadget_strcspn), its first instruction `insn`, as a
// gadget ahead of the function's own translation: true when emitted (ip is
// then back at the function's start).
bool gen_strcspn(struct gen_state* s, uint32_t insn);
// deflate's tally of a literal (see gadget_deflate_tally), its first
// instruction `insn`, as a gadget ahead of the function's own translation:
// true when emitted (ip is then back at the function's start).
bool gen_deflate_tally(struct gen_state* s, uint32_t insn);
// The same for the way through deflate's fill_window that returns at once
// (see gadget_fill_window_early).
bool gen_fill_window_early(struct gen_state* s, uint32_t insn);
// A walk along a hash chain (see gadget_hash_chain_walk), its first
// instruction `insn`, as one gadget that ends the block: true when emitted.
bool gen_hash_chain_walk(struct gen_state* s, uint32_t insn);
// The byte compare of two strings unrolled a few times (see
// gadget_match_length_loop), its first instruction `insn`, as one gadget
// that ends the block: true when emitted.
bool gen_match_length_loop(struct gen_state* s, uint32_t insn);
// The register-only instruction `member` and a byte load at `load_pc` with
// a CBZ/CBNZ on the loaded register after it, where the block goes on past
// the branch, as one gadget: true when emitted (ip is then past the
// branch); with `emit` false, only whether they would be.
bool gen_member_load_cbz(struct gen_state* s, const pair_ops::decoded& member, uint64_t load_pc, bool emit);
// TBZ (non_zero false) / TBNZ that the block goes on past (see gen_side_exits).
uint64_t tbz_side_gadget(bool non_zero, unsigned rt);
// TBZ (non_zero false) / TBNZ ending the block.
uint64_t tbz_gadget(bool non_zero, unsigned rt);
extern const uint64_t bcond_gadgets[16];
// The same for a B.cond whose target is its block's start.
extern const uint64_t bcond_loop_gadgets[16];
// The same for a copy of a loop body the block repeats.
extern const uint64_t bcond_stay_gadgets[16];
// A B.cond the block goes on past (see gen_side_exits), by the condition
// it goes on under: the successor word of its exit is its operand.
extern const uint64_t bcond_side_gadgets[16];
