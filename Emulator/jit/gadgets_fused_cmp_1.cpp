// The members of a compare of X registers and a B.cond as one gadget
// (see fused_cmp_gadgets.h).
#include "Emulator/jit/fused_cmp_gadgets.h"

uint64_t fused_cmp_member_x(unsigned choices, unsigned cond) { return fused_pick<true>(choices, cond); }

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_fused_cmp_1
#include "Emulator/jit/likely_successor_aliases.h"
