// The members of a step, a compare of W registers and a B.cond closing a
// loop (see step_cmp_gadgets.h), and their generator.
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/step_cmp_gadgets.h"

uint64_t step_cmp_loop_member_w(unsigned choices, unsigned mode, unsigned src, unsigned cond) {
    return step_cmp_loop_pick<false>(choices, mode, src, cond);
}

bool gen_step_cmp_loop(struct gen_state* s, unsigned step_uop, uint64_t step_word, uint64_t cmp_pc, bool emit) {
    bool step_sub = step_uop == pair_ops::SUBI32 || step_uop == pair_ops::SUBI64;
    bool step_sf = step_uop == pair_ops::ADDI64 || step_uop == pair_ops::SUBI64;
    if (!step_sub && !step_sf && step_uop != pair_ops::ADDI32) return false;
    unsigned rd = word_byte(&step_word, 0), rn = word_byte(&step_word, 1);
    uint64_t k = step_word >> 32;
    if (rd == 31 || rn == 31 || g_trace_highbits) return false;
    if ((int64_t)(cmp_pc + 8 - s->block->start) > 4080) return false;
    uint32_t cmp, br;
    if (!gen_peek_next_insn(cmp_pc, s->tlb, &cmp) || !gen_peek_next_insn(cmp_pc + 4, s->tlb, &br)) return false;
    bool imm;
    if (!gen_plain_cmp(cmp, &imm)) return false;
    bool cmp_sf = cmp >> 31;
    unsigned crn = rn_of(cmp), crm = rm_of(cmp);
    if (crn == 31 || (!imm && crm == 31)) return false;
    uint64_t ck = (cmp >> 10) & 0xfff;
    if (imm && (cmp & (1u << 22))) ck <<= 12;
    if ((br & 0xff000010) != 0x54000000 || (br & 0xf) >= 14) return false;
    uint64_t branch_pc = cmp_pc + 4;
    uint64_t target = branch_pc + ((int64_t)((uint64_t)((br >> 5) & 0x7ffff) << 45) >> 43);
    // A body short enough to repeat takes its copies' members instead.
    if (!gen_loops_to_start(s, target) || gen_loop_stays(s, branch_pc, target)) return false;
    if (!emit) return true;
    unsigned src = crn == rd ? 0 : !imm && crm == rd ? 3 : 2;
    bool stays_in = false;
    bool deferred = gen_loop_flags_deferred(s, cmp_pc, &stays_in);
    unsigned mode = !deferred ? 0 : stays_in ? 2 : 1;
    unsigned choices = (unsigned)step_sub | (unsigned)step_sf << 1 | (unsigned)cmp_sf << 2 | (unsigned)imm << 3;
    gen(s, step_cmp_loop_member(choices, mode, src, br & 0xf));
    gen(s, rd | rn << 8 | k << 32);
    gen(s, (uint64_t)crn << 8 | (uint64_t)(imm ? 0 : crm) << 16 | (imm ? ck : 0) << 32);
    if (deferred) s->deferred_closed = true;
    gen_successor(s, 0, target);
    gen_successor(s, 1, branch_pc + 4);
    s->ip = branch_pc + 4;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_step_cmp_loop_0
#include "Emulator/jit/likely_successor_aliases.h"
