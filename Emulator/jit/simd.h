// Internal to the JIT: the SIMD/FP decoders and host FP flag handling.
#pragma once

#include <cstdint>
#include "Emulator/jit/gen.h"

int gen_fp_scalar(struct gen_state* s, uint32_t insn);
int gen_vector(struct gen_state* s, uint32_t insn);
// The half-precision vector and scalar SIMD forms; -1 for any other word.
int gen_vector_fp16(struct gen_state* s, uint32_t insn);
// -1 when the word is not a cryptographic instruction.
int gen_crypto(struct gen_state* s, uint32_t insn);
// The SVE forms translated (EOR and XAR on 64-bit elements); -1 otherwise.
int gen_sve(struct gen_state* s, uint32_t insn);

// Saves and restores the host's sticky FP exception flags around helper
// code whose own host operations must not show up in the guest's FPSR.
GADGET_CC uint32_t host_fp_flags_save();
GADGET_CC void host_fp_flags_restore(uint32_t saved);
