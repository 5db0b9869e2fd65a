// The pairs whose first instruction takes Rn from the incoming value
// register (see pair_ops.h), in a unit of their own so that the two halves
// of the pair tables compile side by side.
#include <array>
#include <utility>

#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

namespace {
constexpr unsigned kFirst = RORI64 + 1;

template <unsigned... I>
constexpr std::array<Gadget, 2 * sizeof...(I)> pair_in_table(std::integer_sequence<unsigned, I...>) {
    return {{pair_member<true, false, I>()..., pair_member<true, true, I>()...}};
}
// [forwarded second][first][second]
const std::array<Gadget, 2 * kFirst * UOP_COUNT> kPairsIn =
    pair_in_table(std::make_integer_sequence<unsigned, kFirst * UOP_COUNT>{});
}  // namespace

Gadget pair_in_member(unsigned a, unsigned b, bool fwd_b) {
    return a < kFirst ? kPairsIn[(fwd_b ? kFirst * UOP_COUNT : 0) + a * UOP_COUNT + b] : nullptr;
}

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_pair_in
#include "Emulator/jit/likely_successor_aliases.h"
