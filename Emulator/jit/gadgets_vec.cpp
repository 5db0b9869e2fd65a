#include "Emulator/jit/simd.h"
int gen_vector(struct gen_state* s, uint32_t insn) { (void)insn; return gen_undefined(s); }
