// Real aarch64 programs on the kernel, compared with qemu-aarch64.
#include <gtest/gtest.h>

#include "guest_env.h"

namespace {

// The translator grows its instruction families alongside the kernel; the
// guest cases run once it carries a static C library's start-up code.
#define REQUIRE_GUEST() \
    if (!kt::guest_runs()) GTEST_SKIP() << "the JIT does not run a static C program yet"

// Freestanding programs on raw system calls: output and exit status equal
// to qemu's.
TEST(GuestRun, RawProgramsMatchQemu) {
    struct {
        const char* name;
        int status;
    } cases[] = {
        {"raw_basic", 0x300}, {"raw_proc", 0}, {"raw_signal", 0x700}, {"raw_mem", 0x900}, {"raw_thread", 0},
    };
    for (auto& c : cases) {
        kt::Run r = kt::run(kt::prog(c.name), {c.name});
        kt::Run q = kt::qemu({kt::prog(c.name)});
        EXPECT_EQ(r.out, q.out) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(q.status, c.status) << c.name;
    }
}

TEST(GuestRun, StaticProgramArgumentsAndExitStatus) {
    REQUIRE_GUEST();
    kt::Run r = kt::run(kt::prog("hello"), {"hello", "one", "two words"});
    kt::Run q = kt::qemu({kt::prog("hello"), "one", "two words"});
    EXPECT_EQ(r.out, q.out);
    EXPECT_EQ(r.status, 0x300);
    EXPECT_EQ(q.status, 0x300);
}

}  // namespace
