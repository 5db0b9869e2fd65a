// Internal to the JIT: longer runs of register-only members as one gadget
// (see gadgets_round.cpp).
#pragma once

#include <cstdint>

#include "Emulator/jit/gadget.h"
#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

// The most members one such gadget runs.
constexpr unsigned kWideMax = 18;

// Members m[0, len), in the order they run, as one gadget where the table
// has their shape: the gadget, the members' words (operands of members
// that commute turned so that the ones taken from host registers come
// first), how many operands come from host registers, the shape.
struct wide_match {
    Gadget gadget;
    uint64_t words[kWideMax];
    unsigned forwarded;
    unsigned shape;
    unsigned len;
};
// The stretches m[0, len) of m[0, n) whose shapes the table has, into
// out[0, room) (their number).  `incoming`: the register the value
// register holds (GEN_NO_REG: none).
unsigned wide_run_matches(const decoded* const* m, unsigned n, unsigned incoming, wide_match* out, unsigned room);

// Emits m (its `len` members) at the block's end.  `first`: the members
// begin their run, at `start`; `last`: they end it, at `end`.  Where the
// run before went as such a gadget too and only the loads the two listed
// shapes have lie between, the two runs and the loads go as one gadget.
void wide_run_emit(struct gen_state* s, const wide_match& m, unsigned len, bool first, uint64_t start, bool last,
                   uint64_t end);

// Where the run just emitted is a renamed copy's whole and a gadget runs
// it with the copy's closing compare and B.cond of this kind, makes the
// run's gadget that one: true when the closing member's words (its
// compare word and exit offset) are to follow without its gadget.
bool wide_copy_close(struct gen_state* s, bool subs, bool sf, bool imm, unsigned cond, bool quiet);

// The registers a member writes (bit n: register n of the file, 31 being
// SP) and bit 32 for the flags (gadgets_pair.cpp).
uint64_t registers_written(const decoded& d);

}  // namespace pair_ops
