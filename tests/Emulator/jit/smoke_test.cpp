#include <gtest/gtest.h>

#include "guest.h"

TEST(JitSmoke, HelloAndExitCode) {
    auto r = guest::run_source(R"(
        .text
        .global _start
_start:
        mov x0, #1
        adr x1, msg
        mov x2, #6
        mov x8, #64
        svc #0
        mov x0, #42
        mov x8, #93
        svc #0
msg:    .ascii "hello\n"
    )");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.exit_code, 42);
}
