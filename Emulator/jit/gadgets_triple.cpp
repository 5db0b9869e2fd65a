// Triples and lone members of register-only runs (see pair_ops.h).
#include <array>
#include <utility>

#include "Emulator/jit/pair_ops.h"

namespace pair_ops {

using TripleTable = std::array<Gadget, kTriple * kTriple * kTriple>;
extern const TripleTable kTriples0, kTriples1, kTriples2, kTriples3, kTriples4, kTriples5, kTriples6, kTriples7;

// Returns null when one of the three kinds has no triple slot, so the caller has to test the
// result before emitting it.
Gadget triple_member(unsigned a, unsigned b, unsigned c, bool fwd_a, bool fwd_b, bool fwd_c) {
    static const TripleTable* const parts[8] = {&kTriples0, &kTriples1, &kTriples2, &kTriples3,
                                                &kTriples4, &kTriples5, &kTriples6, &kTriples7};
    int ia = triple_slot(a), ib = triple_slot(b), ic = triple_slot(c);
    if (ia < 0 || ib < 0 || ic < 0) return nullptr;
    // The flags pick the table: fwd_c alone gives 4, which is kTriples4, built with only FwdC
    // true.
    const TripleTable& t = *parts[(fwd_c ? 4 : 0) + (fwd_a ? 2 : 0) + (fwd_b ? 1 : 0)];
    // The first member varies slowest; this must match the order in which the tables are filled
    // from their flat index.
    return t[(unsigned)ia * kTriple * kTriple + (unsigned)ib * kTriple + (unsigned)ic];
}

namespace {
template <unsigned U>
GADGET(gadget_single) {
    value = uop<U>(f, ip);
    NEXT(1);
}

template <unsigned... U>
constexpr std::array<Gadget, sizeof...(U)> single_table(std::integer_sequence<unsigned, U...>) {
    return {{&gadget_single<U>...}};
}
const std::array<Gadget, UOP_COUNT> kSingles = single_table(std::make_integer_sequence<unsigned, UOP_COUNT>{});
}  // namespace

// There is no range check here: u must be below UOP_COUNT.
Gadget single_member(unsigned u) { return kSingles[u]; }

}  // namespace pair_ops

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_triple
#include "Emulator/jit/likely_successor_aliases.h"
