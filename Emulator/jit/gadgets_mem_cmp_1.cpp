// The load-compare-and-branch members (see mem_cmp_gadgets.h) of x[Rm],
// the zero-extended index and the scaled x[Rm], in a unit of their own so
// that they compile beside the other address forms' (gadgets_mem_cmp_0.cpp).
#include "Emulator/jit/mem_cmp_gadgets.h"

uint64_t load_cmp_gadget_indexed(int mode, unsigned size_log2, int form, unsigned kind, unsigned cond) {
    switch (mode) {
        case REG: return load_cmp_sized<REG>(size_log2, form, kind, cond);
        case REGU: return load_cmp_sized<REGU>(size_log2, form, kind, cond);
        case REGL: return load_cmp_sized<REGL>(size_log2, form, kind, cond);
        default: return 0;
    }
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_mem_cmp_1
#include "Emulator/jit/likely_successor_aliases.h"
