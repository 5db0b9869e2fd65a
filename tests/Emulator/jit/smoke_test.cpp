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

TEST(JitSmoke, AnEndlessRunStopsWithAnErrorNamingTheProgram) {
    // A loop that never ends, in one thread and in two (the second made by
    // clone, which the first then waits for forever): the run stops at the
    // hang guard with an error that names the program, instead of running
    // until the test's time limit. A small bound keeps this quick.
    const char* cases[] = {
        R"(
        .text
        .global _start
_start: add x1, x1, #1
        b _start
)",
        R"(
        .text
        .global _start
_start: mov x0, #0
        adrp x1, stack_end
        add x1, x1, :lo12:stack_end
        mov x8, #220
        svc #0
        cbz x0, child
wait:   ldr x2, flag
        cbz x2, wait
        mov x8, #93
        svc #0
child:  add x3, x3, #1
        b child
        .data
flag:   .quad 0
        .balign 16
        .space 4096
stack_end:
)"};
    for (const char* src : cases) {
        SCOPED_TRACE(src);
        std::string log;
        std::string path = guest::build_program(src, &log);
        ASSERT_NE(path, "") << log;
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(path, &err)) << err;
        p.max_returns = 40;
        guest::Result r = guest::run(p);
        EXPECT_EQ(r.exit_code, -1);
        EXPECT_EQ(r.error.rfind(path + ": no exit after 40 returns", 0), 0u) << r.error;
    }
}
