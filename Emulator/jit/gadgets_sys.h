/*
 * Declares the decoder that emits gadgets for one system instruction.
 */
#pragma once
#include "Emulator/jit/gen.h"

int gen_system(struct gen_state* s, uint32_t insn);
