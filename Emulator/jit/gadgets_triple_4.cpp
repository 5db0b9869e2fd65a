// The triples (see pair_ops.h) with FwdA false, FwdB false and FwdC true,
// in a unit of their own so that the eight parts of the table compile side
// by side.
#include <array>
#include <utility>

#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

namespace {
template <unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> triple_table(std::integer_sequence<unsigned, I...>) {
    return {{triple_member<false, false, true, I>()...}};
}
}  // namespace

// [first][second][third]
extern const std::array<Gadget, kTriple * kTriple * kTriple> kTriples4;
const std::array<Gadget, kTriple * kTriple * kTriple> kTriples4 =
    triple_table(std::make_integer_sequence<unsigned, kTriple * kTriple * kTriple>{});

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_triple_4
#include "Emulator/jit/likely_successor_aliases.h"
