// SIMD and floating-point gadgets and their decoder (filled in family by family).
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"

int gen_simd_fp(struct gen_state* s, uint32_t insn) {
    (void)insn;
    return gen_undefined(s);
}
