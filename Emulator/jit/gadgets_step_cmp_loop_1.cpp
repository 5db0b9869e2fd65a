// The members of a step, a compare of X registers and a B.cond closing a
// loop (see step_cmp_gadgets.h).
#include "Emulator/jit/step_cmp_gadgets.h"

uint64_t step_cmp_loop_member_x(unsigned choices, unsigned mode, unsigned src, unsigned cond) {
    return step_cmp_loop_pick<true>(choices, mode, src, cond);
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_step_cmp_loop_1
#include "Emulator/jit/likely_successor_aliases.h"
