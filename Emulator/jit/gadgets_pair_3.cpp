// The pairs (see gadgets_pair.cpp) of the second half of the first
// members, the second taking its Rn from the first.
#include <array>
#include <utility>

#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

namespace {
const auto kPart =
    pairs_part<true, kPairsLateFirst>(std::make_integer_sequence<unsigned, (UOP_COUNT - kPairsLateFirst) * UOP_COUNT>{});
}  // namespace

Gadget pairs_late_fwd(unsigned a, unsigned b) { return kPart[(a - kPairsLateFirst) * UOP_COUNT + b]; }

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_pair_3
#include "Emulator/jit/likely_successor_aliases.h"
