// Every translation these tests make also tries the matchers the gate in
// front of them skips (on a copy of the translation's state): one that
// would have taken the instruction fails the test that translated it, so
// a list of first words too narrow, or a row the gate leaves out, is
// caught wherever a test runs that shape, not only where a test checks
// its gadget.
#include <gtest/gtest.h>

#include <cstdio>

#include "Emulator/jit/gen.h"

namespace {

void gate_missed(const char* matcher, uint64_t pc, uint32_t insn) {
    char what[160];
    snprintf(what, sizeof what, "the gate skipped %s, which takes the instruction %08x at 0x%llx", matcher, insn,
             (unsigned long long)pc);
    // (Also on stderr: a forked child's failures reach no test.)
    fprintf(stderr, "%s\n", what);
    ADD_FAILURE() << what;
}

[[maybe_unused]] const bool installed = (g_gen_gate_missed = gate_missed, true);

}  // namespace
