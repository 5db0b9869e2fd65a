// Real aarch64 programs on the kernel, compared with qemu-aarch64.
#include <gtest/gtest.h>

#include "guest_env.h"

namespace {

// The translator grows its instruction families alongside the kernel; the
// guest cases run once it carries a static C library's start-up code.
#define REQUIRE_GUEST() \
    if (!kt::guest_runs()) GTEST_SKIP() << "the JIT does not run a static C program yet"

TEST(GuestRun, StaticProgramArgumentsAndExitStatus) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("hello"), {"hello", "one", "two words"});
    kt::Run q = kt::qemu({kt::prog("hello"), "one", "two words"});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0x300);
    EXPECT_EQ(q.status, 0x300);
}

}  // namespace
