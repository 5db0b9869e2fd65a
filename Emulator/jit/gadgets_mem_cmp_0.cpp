// The load-compare-and-branch members (see mem_cmp_gadgets.h) of the
// immediate offset and the sign-extended index, in a unit of their own so
// that they compile beside the other address forms' (gadgets_mem_cmp_1.cpp).
#include "Emulator/jit/mem_cmp_gadgets.h"

uint64_t load_cmp_gadget_forwardable(int mode, unsigned size_log2, int form, unsigned kind, unsigned cond, bool fwd) {
    if (fwd && mode == OFF) return load_cmp_sized<OFF, true>(size_log2, form, kind, cond);
    if (fwd && mode == REGS) return load_cmp_sized<REGS, true>(size_log2, form, kind, cond);
    switch (mode) {
        case OFF: return load_cmp_sized<OFF>(size_log2, form, kind, cond);
        case REGS: return load_cmp_sized<REGS>(size_log2, form, kind, cond);
        default: return 0;
    }
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_mem_cmp_0
#include "Emulator/jit/likely_successor_aliases.h"
