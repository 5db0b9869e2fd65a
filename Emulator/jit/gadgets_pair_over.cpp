// The pairs whose second member overwrites the first's result (see
// gadget_pair_over in pair_ops.h), in a unit of their own so that they
// compile beside the other pair tables.
#include <array>
#include <utility>

#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

namespace {
constexpr unsigned kFirstIn = RORI64 + 1;

constexpr unsigned over_count() {
    unsigned n = 0;
    for (unsigned u = 0; u < UOP_COUNT; u++) n += overwrites_first(u);
    return n;
}
constexpr unsigned kSeconds = over_count();
// The second members in table order.
constexpr std::array<unsigned, kSeconds> kSecondUops = [] {
    std::array<unsigned, kSeconds> a{};
    unsigned n = 0;
    for (unsigned u = 0; u < UOP_COUNT; u++)
        if (overwrites_first(u)) a[n++] = u;
    return a;
}();
constexpr std::array<int, UOP_COUNT> kSecondSlot = [] {
    std::array<int, UOP_COUNT> a{};
    for (unsigned u = 0; u < UOP_COUNT; u++) a[u] = -1;
    for (unsigned i = 0; i < kSeconds; i++) a[kSecondUops[i]] = (int)i;
    return a;
}();

template <bool FwdA, unsigned I>
constexpr Gadget over_member() {
    constexpr unsigned a = I / kSeconds, b = kSecondUops[I % kSeconds];
    if constexpr (FwdA && !(a < kFirstIn && reads_rn(a)))
        return nullptr;
    else
        return &gadget_pair_over<a, b, FwdA>;
}

template <unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> over_table(std::integer_sequence<unsigned, I...>) {
    return {{over_member<false, I>()...}};
}
template <unsigned... I>
constexpr std::array<Gadget, sizeof...(I)> over_in_table(std::integer_sequence<unsigned, I...>) {
    return {{over_member<true, I>()...}};
}
const std::array<Gadget, UOP_COUNT * kSeconds> kOver =
    over_table(std::make_integer_sequence<unsigned, UOP_COUNT * kSeconds>{});
const std::array<Gadget, kFirstIn * kSeconds> kOverIn =
    over_in_table(std::make_integer_sequence<unsigned, kFirstIn * kSeconds>{});
}  // namespace

Gadget pair_over_member(unsigned a, unsigned b, bool fwd_a) {
    int slot = b < UOP_COUNT ? kSecondSlot[b] : -1;
    if (slot < 0 || a >= UOP_COUNT) return nullptr;
    if (fwd_a) return a < kFirstIn ? kOverIn[a * kSeconds + (unsigned)slot] : nullptr;
    return kOver[a * kSeconds + (unsigned)slot];
}

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_pair_over
#include "Emulator/jit/likely_successor_aliases.h"
