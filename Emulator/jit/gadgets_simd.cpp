// Top-level decoder of the SIMD and floating-point encoding space.
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/simd.h"

int gen_simd_fp(struct gen_state* s, uint32_t insn) {
    int crypto = gen_crypto(s, insn);
    if (crypto >= 0) return crypto;
    // Scalar floating point (and conversions): bit 28 set, bit 30 clear.
    if ((insn & 0x5e000000) == 0x1e000000) return gen_fp_scalar(s, insn);
    return gen_vector(s, insn);
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_simd
#include "Emulator/jit/likely_successor_aliases.h"
