// The members of a step, a compare of W registers and a B.cond the block
// goes on past (see step_cmp_gadgets.h), and their generator.
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/step_cmp_gadgets.h"

uint64_t step_cmp_member_w(unsigned choices, unsigned src, unsigned cond) {
    return step_cmp_pick<false>(choices, src, cond);
}

int gen_fused_step_cmp_bcond(struct gen_state* s, uint32_t insn) {
    // ADD/SUB (immediate) without flags.
    if ((insn & 0x3f800000) != 0x11000000) return 0;
    bool step_sf = insn >> 31, step_sub = insn & (1u << 30);
    unsigned rd = rd_of(insn), rn = rn_of(insn);
    if (rd == 31 || rn == 31) return 0;
    uint64_t k = (insn >> 10) & 0xfff;
    if (insn & (1u << 22)) k <<= 12;
    if ((int64_t)(s->ip + 8 - s->block->start) > 4080) return 0;
    uint32_t cmp, br;
    if (!gen_peek_next_insn(s->ip, s->tlb, &cmp) || !gen_peek_next_insn(s->ip + 4, s->tlb, &br)) return 0;
    // CMP (immediate), or CMP (shifted register) without a shift; Rn not SP
    // and neither register the zero register.
    bool imm;
    if (!gen_plain_cmp(cmp, &imm)) return 0;
    bool cmp_sf = cmp >> 31;
    unsigned crn = rn_of(cmp), crm = rm_of(cmp);
    if (crn == 31 || (!imm && crm == 31)) return 0;
    uint64_t ck = (cmp >> 10) & 0xfff;
    if (imm && (cmp & (1u << 22))) ck <<= 12;
    // A switch's range check joins the switch instead (an interpreter's
    // dispatch counting its steps: LDRB; ADD; CMP; B.HI; the table).
    if (imm && gen_is_checked_switch(s, s->ip, crn, ck)) return 0;
    uint64_t branch_pc = s->ip + 4, target;
    unsigned cond;
    bool side;
    if (!gen_bcond_goes_on(s, br, branch_pc, &cond, &target, &side)) return 0;
    unsigned src = crn == rd ? 0 : (s->fwd_reg != GEN_NO_REG && s->fwd_reg == crn) ? 1 : 2;
    unsigned choices = (unsigned)step_sub | (unsigned)step_sf << 1 | (unsigned)cmp_sf << 2 | (unsigned)imm << 3;
    // (The scan to the compare covers the step: it keeps the flags.)
    if (!side && gen_loop_flags_deferred(s, s->ip)) {
        s->deferred_index[s->deferred_copies] = s->size;
        s->deferred_plain[s->deferred_copies++] = step_cmp_member(choices, src, cond);
        gen(s, step_cmp_member(choices | 1u << 4, src, cond));
    } else {
        gen_stay_member(s, step_cmp_member(choices, src, cond), step_cmp_member(choices | 1u << 5, src, cond),
                        gen_stay_continues_at(s, !side, branch_pc, target));
    }
    gen(s, rd | rn << 8 | k << 32);
    gen(s, (uint64_t)crn << 8 | (uint64_t)(imm ? 0 : crm) << 16 | (imm ? ck : 0) << 32);
    s->ip += 8;
    // Going on, the member leaves the step's result in the value register.
    s->value_reg = rd;
    return gen_cond_branch_end(s, !side, side, branch_pc, target);
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_step_cmp_0
#include "Emulator/jit/likely_successor_aliases.h"
