// Calls and returns against qemu: function epilogues run with their RET,
// and what a fault in an epilogue leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff_harness.h"
#include "built.h"
#include "guest.h"

TEST(JitCalls, EpiloguesAndTheirReturnsRunAsQemuDoes) {
    // Each snippet calls a local function `1:` that ends in an epilogue and
    // RET: every restore from the frame (none, LDR, LDP at an offset) with
    // every release of it (LDP or LDR post-index, ADD SP), a restore that
    // reloads x30 or a register the release loads again, frames that reach
    // across the end of a page, returns that miss the return ring (x30
    // replaced in the frame, recursion deeper than the ring) and a loop of
    // calls that runs chained.  sp, x29 and x30 are compared with the rest.
    const char* bodies[] = {
        "stp x29, x30, [sp, #-16]!\nmov x29, sp\nadd x29, x29, #3\nldp x29, x30, [sp], #16\nret",
        "str x30, [sp, #-16]!\nmov x30, #5\nldr x30, [sp], #16\nret",
        "sub sp, sp, #1, lsl #12\nmov x2, sp\nadd sp, sp, #1, lsl #12\nret",
        "stp x29, x30, [sp, #-32]!\nstr x19, [sp, #16]\nmov x19, x4\nldr x19, [sp, #16]\nldp x29, x30, [sp], #32\nret",
        "str x30, [sp, #-32]!\nstr x19, [sp, #8]\nmov x19, #1\nldr x19, [sp, #8]\nldr x30, [sp], #32\nret",
        "sub sp, sp, #48\nstr x30, [sp, #40]\nmov x30, #0\nldr x30, [sp, #40]\nadd sp, sp, #48\nret",
        ("stp x29, x30, [sp, #-48]!\nstp x19, x20, [sp, #16]\nadd x19, x2, #1\nadd x20, x3, #2\n"
         "ldp x19, x20, [sp, #16]\nldp x29, x30, [sp], #48\nret"),
        "str x30, [sp, #-48]!\nstp x19, x20, [sp, #32]\nmov x19, #0\nldp x19, x20, [sp, #32]\nldr x30, [sp], #48\nret",
        "sub sp, sp, #64\nstp x29, x30, [sp, #48]\nmov x29, #9\nldp x29, x30, [sp, #48]\nadd sp, sp, #64\nret",
        "stp x19, x20, [sp, #-32]!\nstp x21, x30, [sp, #16]\nmov x30, #1\nldp x21, x30, [sp, #16]\nldp x19, x20, [sp], #32\nret",
        "stp x3, x30, [sp, #-16]!\nstr x2, [sp, #-16]!\nldr x4, [sp], #16\nldr x2, [sp, #8]\nldp x2, x30, [sp], #16\nret",
        "stp x30, x3, [sp, #-16]!\nldp x4, x5, [sp]\nldp x30, x6, [sp], #16\nret",
        "stp x29, x30, [sp, #-16]!\nmov x19, #4000\nldr x19, [sp, #4000]\nldp x29, x30, [sp], #16\nret",
    };
    std::vector<std::string> insns;
    for (const char* b : bodies) insns.push_back(std::string("bl 1f\nb 2f\n1: ") + b + "\n2: add x5, x19, x20");
    // Frames across the end of the page below the stack area.
    for (const char* b : {bodies[0], bodies[6], bodies[8], bodies[9]})
        for (const char* below : {"2024", "2040"})
            insns.push_back(std::string("sub sp, sp, #") + below + "\nbl 1f\nb 2f\n1: " + b + "\n2: add sp, sp, #" + below);
    const char* more[] = {
        // x30 in the frame replaced: the return goes where the frame says.
        "adr x2, 3f\nbl 1f\nb 2f\n1: stp x29, x2, [sp, #-16]!\nldp x29, x30, [sp], #16\nret\n3: mov x5, #7\n2:",
        "adr x2, 3f\nbl 1f\nb 2f\n1: str x2, [sp, #-16]!\nmov x9, x30\nldr x30, [sp], #16\nret\n3: mov x5, x9\n2:",
        // Recursion deeper than the return ring.
        "mov x0, #100\nbl 1f\nb 2f\n1: stp x29, x30, [sp, #-16]!\nsubs x0, x0, #1\nb.eq 4f\nbl 1b\n"
        "4: add x6, x6, #1\nldp x29, x30, [sp], #16\nret\n2:",
        // Calls made in a loop, chained once translated.
        "mov x6, #0\n3: bl 1f\nadd x6, x6, #1\ncmp x6, #50\nb.lo 3b\nb 2f\n"
        "1: stp x29, x30, [sp, #-32]!\nstr x19, [sp, #16]\nadd x19, x19, x6\nadd x7, x7, x19\n"
        "ldr x19, [sp, #16]\nldp x29, x30, [sp], #32\nret\n2:",
    };
    for (const char* m : more) insns.push_back(m);
    std::string d = difftest::run_family({"epilogue", insns, difftest::Values::Bits, 3, 41});
    EXPECT_EQ(d, "") << d;
}

TEST(JitCalls, CallsOfEveryFormReturnAsUnderQemu) {
    // Runs of calls and returns in one stretch of code: six calls in a row,
    // each return going on to the next call, BLR (through x30 too, whose
    // target is read before the call writes it), a call in a
    // short loop, a callee returning elsewhere than after its call, a
    // call that never returns (to the next instruction, which reads x30),
    // and calls below the start of the block that makes them (reached by
    // a jump back that the block follows), in a loop so that they run
    // chained.
    std::vector<std::string> insns = {
        "bl 1f\nbl 2f\nbl 1f\nbl 2f\nbl 1f\nbl 2f\nb 3f\n1: add x2, x2, x3\nret\n2: eor x4, x4, x2\nret\n3: add x5, x2, x4",
        "adr x21, 1f\nblr x21\nbl 1f\nadr x30, 2f\nblr x30\nb 3f\n1: add x2, x2, #1\nret\n2: add x3, x3, x2\nret\n3:",
        "mov x6, #5\n3: bl 1f\nsubs x6, x6, #1\nb.ne 3b\nb 2f\n1: add x7, x7, x6\nret\n2:",
        "adr x5, 2f\nbl 1f\nadd x8, x8, #1\n2: add x9, x9, #2\nb 3f\n1: ret x5\n3:",
        "bl 1f\n1: mov x10, x30\nadd x11, x10, #4",
        ("mov x6, #4\nadr x21, 3f\nb 2f\n1: bl 3f\nblr x21\nsubs x6, x6, #1\nb.ne 2f\nb 4f\n"
         "2: add x2, x2, #1\nb 1b\n3: add x9, x9, x30\nret\n4: add x10, x9, #0"),
    };
    std::string d = difftest::run_family({"calls", insns, difftest::Values::Bits, 3, 43});
    EXPECT_EQ(d, "") << d;
}

TEST(JitCalls, CallsOfStubsInEveryPltShapeRunAsUnderQemu) {
    // Calls in a loop to a stub of the linker's shape (ADRP, LDR from the
    // GOT word, ADD, BR) and to its variants: the ADD leaving Xa past the
    // GOT word, x30 as the stub's address register (the callee reads it,
    // then goes back through x9) or as its target register (the callee
    // jumps back).  Each GOT word `4:` names its callee `6:`.
    const char* stubs[] = {
        "3: adrp x16, 4b\nldr x17, [x16, :lo12:4b]\nadd x16, x16, :lo12:4b\nbr x17\n6: add x2, x16, x17\nret",
        "3: adrp x16, 4b\nldr x17, [x16, :lo12:4b]\nadd x16, x16, :lo12:4b+8\nbr x17\n6: add x2, x16, x17\nret",
        "3: adrp x30, 4b\nldr x17, [x30, :lo12:4b]\nadd x30, x30, :lo12:4b\nbr x17\n6: add x2, x30, x17\nbr x9",
        "3: adrp x16, 4b\nldr x30, [x16, :lo12:4b]\nadd x16, x16, :lo12:4b\nbr x30\n6: add x2, x16, x30\nb 7b",
    };
    std::vector<std::string> insns;
    for (const char* stub : stubs)
        insns.push_back(std::string("mov x6, #3\nadr x9, 7f\n8: bl 3f\n7: subs x6, x6, #1\nb.ne 8b\nb 9f\n"
                                    ".balign 8\n4: .quad 6f\n") +
                        stub + "\n9:");
    std::string d = difftest::run_family({"plt-calls", insns, difftest::Values::Bits, 2, 47});
    EXPECT_EQ(d, "") << d;
}

TEST(JitCalls, AFaultInAPrologueOrEpilogueNamesItsAccessWithTheFrameAsItWas) {
    // sp is moved onto an unmapped page (victim), or just above it, before
    // the code.  A fault of an epilogue's first load leaves sp and every
    // register as they were; one of the frame's release after a restore
    // that worked (the restore reads the mapped page after victim) has the
    // restore done and sp as it was.  A prologue (STP with writeback, MOV
    // x29, SP, a second pair) whose first store faults has done nothing;
    // one whose second store faults has the first and the frame pointer
    // done; so has one without a second pair whose next access faults.  x5
    // starts at 7, x29 at 9.
    const struct {
        const char* code;
        uint64_t sp;      // sp relative to victim, set before the code
        uint64_t offset;  // the fault address relative to victim
        bool write;
        uint64_t x5;
        uint64_t sp_after, x29;  // relative to victim; x29 ~0: 9, as it was
    } cases[] = {
        {"faulting: ldp x5, x30, [sp], #16\nret", 0, 0, false, 7, 0, ~0ull},
        {"faulting: ldr x5, [sp], #16\nret", 8, 8, false, 7, 8, ~0ull},
        {"faulting: ldp x5, x6, [sp, #16]\nldp x29, x30, [sp], #32\nret", 0, 16, false, 7, 0, ~0ull},
        {"faulting: ldr x5, [sp, #8]\nadd sp, sp, #32\nret", 0, 8, false, 7, 0, ~0ull},
        {"faulting: ldp x5, x30, [sp, #24]\nldr x29, [sp], #32\nret", 4064, 4088, false, 7, 4064, ~0ull},
        {"ldr x5, [sp, #8]\nfaulting: ldp x29, x30, [sp], #32\nret", 4088, 4088, false, 0, 4088, ~0ull},
        {"ldp x5, x6, [sp, #16]\nfaulting: ldr x30, [sp], #32\nret", 4088, 4088, false, 0, 4088, ~0ull},
        {"faulting: stp x29, x30, [sp, #-16]!\nmov x29, sp\nstp x5, x6, [sp, #-16]", 16, 0, true, 7, 16, ~0ull},
        {"stp x29, x30, [sp, #-16]!\nmov x29, sp\nfaulting: stp x5, x6, [sp, #-16]", 4112, 4080, true, 7, 4096, 4096},
        {"stp x29, x30, [sp, #-16]!\nmov x29, sp\nfaulting: stp x5, x6, [sp, #-32]!", 4112, 4064, true, 7, 4096, 4096},
        {"stp x29, x30, [sp, #-16]!\nmov x29, sp\nfaulting: ldp x5, x6, [x29, #-8]", 4112, 4088, false, 7, 4096, 4096},
        {"faulting: stp x29, x30, [sp, #-16]!\nmov x29, sp\nmov x5, #3", 16, 0, true, 7, 16, ~0ull},
        {"stp x29, x30, [sp, #-16]!\nmov x29, sp\nfaulting: str x5, [x29, #-8]", 4112, 4088, true, 7, 4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " adrp x1, victim\n mov x5, #7\n mov x6, #8\n mov x29, #9\n mov x2, #") +
                          std::to_string(c.sp) + "\n add sp, x1, x2\n" + c.code +
                          "\n mov x8, #93\n svc #0\n .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        std::string log;
        std::string path = guest::build_program(src, &log);
        ASSERT_FALSE(path.empty()) << log;
        uint64_t victim = guest::symbol_address(path, "victim");
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(path, &err)) << err;
        uint64_t x5 = 0, sp = 0, x29 = 0;
        guest::Result r = guest::run(p, [&](int irq, cpu_state& cpu) {
            x5 = cpu.regs[5];
            x29 = cpu.regs[29];
            sp = cpu.sp;
            return irq == INT_GPF;
        });
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, victim + c.offset);
        EXPECT_EQ(r.fault_is_write, c.write);
        EXPECT_EQ(x5, c.x5);
        EXPECT_EQ(sp, victim + c.sp_after);
        EXPECT_EQ(x29, c.x29 == ~0ull ? 9 : victim + c.x29);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(path, "faulting"));
    }
}

using guest::Built;

TEST(JitCalls, ACallIntoAPltStubOnAnotherPageFollowsTheStubsRewrite) {
    // A BL runs the stub it calls with it.  The stub, on a page of its own,
    // has its LDR rewritten to load another GOT word while the calling
    // block stays in use: the next calls must go where the new LDR says
    // (x19 ends 5 * 1 + 2 * 40, as under qemu).
    const char* src = R"(
        .text
        .global _start
_start: mov x19, #0
        mov x20, #0
first:  bl stub
        add x20, x20, #1
        cmp x20, #7
        b.eq done
        cmp x20, #5
        b.ne first
        adr x2, stub_ldr
        ldr w3, new_ldr
        str w3, [x2]
        dc cvau, x2
        dsb ish
        ic ivau, x2
        dsb ish
        isb
        b first
done:   mov x0, x19
        mov x8, #93
        svc #0
one:    add x19, x19, #1
        ret
two:    add x19, x19, #40
        ret
new_ldr: ldr x17, [x16, #:lo12:got2]
        .section .text.rwx, "awx"
        .balign 4096
stub:   adrp x16, got
stub_ldr: ldr x17, [x16, #:lo12:got]
        add x16, x16, :lo12:got
        br x17
        .data
        .balign 16
got:    .quad one
got2:   .quad two
    )";
    Built b(src);
    ASSERT_TRUE(b.ok);
    ASSERT_NE(guest::symbol_address(b.path, "first") >> 12, guest::symbol_address(b.path, "stub") >> 12);
    guest::Result r = guest::run(b.p);
    EXPECT_EQ(r.error, "");
    std::string log;
    int status = -1;
    guest::run_qemu(guest::build_program(src, &log), &status);
    EXPECT_EQ(status, 85);
    EXPECT_EQ(r.exit_code, status);
}

TEST(JitCalls, AFaultOnTheGotLoadOfAPltStubReachedByACallOrAJumpNamesTheLoad) {
    // The BL or B is done (x30 the call's return address, or as it was for
    // the jump) and the stub's ADRP too (x16 its page) when the GOT word
    // cannot be read.
    for (const char* transfer : {"bl", "b"}) {
        SCOPED_TRACE(transfer);
        bool call = transfer[1] == 'l';
        Built b(std::string(R"(
        .text
        .global _start
_start: mov x16, #5
        mov x30, #7
        )") + transfer + R"( stub
after:  mov x8, #93
        svc #0
        .balign 4096
stub:   adrp x16, _start - 0x200000
load:   ldr x17, [x16, #8]
        add x16, x16, #8
        br x17
    )");
        ASSERT_TRUE(b.ok);
        uint64_t x16 = 0, x30 = 0;
        guest::Result r = guest::run(b.p, [&](int irq, cpu_state& cpu) {
            x16 = cpu.regs[16];
            x30 = cpu.regs[30];
            return irq == INT_GPF;
        });
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        uint64_t page = (guest::symbol_address(b.path, "_start") - 0x200000) & ~0xfffull;
        EXPECT_EQ(r.fault_addr, page + 8);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(b.path, "load"));
        EXPECT_EQ(x16, page);
        EXPECT_EQ(x30, call ? guest::symbol_address(b.path, "after") : 7u);
    }
}
