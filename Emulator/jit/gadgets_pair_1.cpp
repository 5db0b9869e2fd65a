// The pairs (see gadgets_pair.cpp) of the second half of the first
// members, the second reading its Rn from the register file.
#include <array>
#include <utility>

#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

namespace {
const auto kPart =
    pairs_part<false, kPairsLateFirst>(std::make_integer_sequence<unsigned, (UOP_COUNT - kPairsLateFirst) * UOP_COUNT>{});
}  // namespace

Gadget pairs_late(unsigned a, unsigned b) { return kPart[(a - kPairsLateFirst) * UOP_COUNT + b]; }

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_pair_1
#include "Emulator/jit/likely_successor_aliases.h"
