// Test support: which gadgets the translation of some guest code chose,
// named as this program's symbol table names them.  A matcher that
// declines leaves its guest code to the ordinary gadgets, which run it
// right too; only a check of the gadgets taken tells that the one under
// test ran at all.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "guest.h"

namespace guest {

// The gadgets the blocks cached for a process hold (demangled, without
// return type and parameters: "gadget_slide_loop<true>"), by the guest
// address of the instruction each was translated from (the first, for a
// gadget that runs several).
struct GadgetMap {
    std::multimap<uint64_t, std::string> at;
    // Those translated from instructions in [lo, hi), each name once.
    std::vector<std::string> in(uint64_t lo, uint64_t hi) const;
};
GadgetMap gadget_map(Process& p);
// The gadgets of a block translated afresh from `start` in the program as
// loaded (nothing need have run): what the program's first run through
// that code is given.
GadgetMap translate_block(Process& p, uint64_t start);

// Each block translated from `starts` with the shape matchers tried only
// where a shape's first word stands (as translation tries them) and with
// every matcher tried at every instruction: "" when each gets the same
// gadgets both ways, else the first block that does not and where.
// *gadgets counts the gadgets compared.
// The gadgets the gated blocks took go into *seen where it is given.
std::string gate_changes(Process& p, const std::vector<uint64_t>& starts, size_t* gadgets,
                         std::set<std::string>* seen = nullptr);
// Where blocks of an ELF file's code may start: its symbols (those of the
// symbol table and the dynamic one, at instruction boundaries), the
// entries of its PLT and the targets of its calls and branches.
std::vector<uint64_t> code_starts(const std::string& path);

// Whether `pattern` (an ECMAScript regular expression) is found in the name
// of any gadget of this program: a check that a gadget is not taken means
// nothing once the gadget is renamed.
bool gadget_named(const std::string& pattern);

// "" when one of `names` contains `pattern` or, for "!pattern", none does
// and a gadget of that name exists; else what is wrong, with the names.
std::string check_gadgets(const std::vector<std::string>& names, const std::string& pattern);

}  // namespace guest
