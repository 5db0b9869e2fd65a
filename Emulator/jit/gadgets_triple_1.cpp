// The triples (see pair_ops.h) with FwdA false and FwdB true, in a unit of
// their own so that the four quarters of the table compile side by side.
#include <array>
#include <utility>

#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

namespace {
template <unsigned... I>
constexpr std::array<Gadget, 2 * sizeof...(I)> triple_table(std::integer_sequence<unsigned, I...>) {
    return {{triple_member<false, true, false, I>()..., triple_member<false, true, true, I>()...}};
}
}  // namespace

// [FwdC][first][second][third]
extern const std::array<Gadget, 2 * kTriple * kTriple * kTriple> kTriples1;
const std::array<Gadget, 2 * kTriple * kTriple * kTriple> kTriples1 =
    triple_table(std::make_integer_sequence<unsigned, kTriple * kTriple * kTriple>{});

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_triple_1
#include "Emulator/jit/likely_successor_aliases.h"
