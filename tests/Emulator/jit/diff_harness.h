// Instruction-level differential testing against qemu-aarch64 -cpu max.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace difftest {

enum class Values { Integer, Float, Double, Half, Bits };

struct Family {
    std::string name;
    std::vector<std::string> insns;  // one snippet per line item ("\n" separates lines)
    Values vector_values = Values::Bits;
    int inputs_per_insn = 6;
    uint64_t seed = 1;
    bool compare_fpsr = false;
};

// Builds one program for the family, runs it under qemu and the JIT and
// returns a description of every difference ("" when identical).
std::string run_family(const Family& family);
// The same, and each snippet's translation must take the gadget
// `gadgets` names for it, as guest::check_gadgets reads it (a pattern of
// the gadget's name, or "!" and one it must not take; "" checks nothing).
std::string run_family(const Family& family, const std::vector<std::string>& gadgets);

// Each form as it is, and under each of the given FPCR values (x9 is the
// scratch register).
std::vector<std::string> under_fpcr(const std::vector<std::string>& forms, const std::vector<const char*>& fpcrs);

}  // namespace difftest
