// Internal to the JIT: longer runs of register-only members as one gadget
// (see gadgets_round.cpp).
#pragma once

#include <cstdint>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

// The most members one such gadget runs.
constexpr unsigned kWideMax = 10;

// Members m[0, n), in the order they run, as one gadget where the table
// has their shape: the gadget, the members' words (operands of members
// that commute turned so that the ones taken from host registers come
// first) and how many operands come from host registers.
struct wide_match {
    Gadget gadget;
    uint64_t words[kWideMax];
    unsigned forwarded;
};
// `incoming`: the register the value register holds (GEN_NO_REG: none).
bool wide_run_match(const decoded* const* m, unsigned n, unsigned incoming, wide_match* out);

// The registers a member writes (bit n: register n of the file, 31 being
// SP) and bit 32 for the flags.
uint64_t registers_written(const decoded& d);

}  // namespace pair_ops
