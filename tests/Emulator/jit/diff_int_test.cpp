// Integer, branch and load/store instructions compared bit for bit with qemu.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <functional>

#include "diff_harness.h"
#include "Emulator/jit/gen.h"

using difftest::Family;

static void expect_same(const Family& f) {
    std::string d = difftest::run_family(f);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, AddSubAndFlags) {
    expect_same({"addsub",
                 {"add x0, x1, x2", "adds x0, x1, x2", "sub x0, x1, x2", "subs x0, x1, x2", "add w0, w1, w2",
                  "adds w0, w1, w2", "subs w0, w1, w2", "cmp x1, x2", "cmn w1, w2", "add x0, x1, #4095",
                  "add x0, x1, #1, lsl #12", "subs x0, x1, #1", "subs w0, w1, #0xfff", "add sp, sp, #16",
                  "add x0, sp, #8", "sub sp, sp, #32", "adds x0, x1, x2, lsl #3", "subs w0, w1, w2, asr #31",
                  "add x0, x1, x2, lsr #63", "add x0, x1, w2, sxtw #2", "add x0, sp, w2, uxtw",
                  "subs x0, x1, w2, uxtb #1", "add w0, w1, w2, sxth", "adds x0, x1, x2, sxtx #4",
                  "cmp x1, w2, uxth", "adc x0, x1, x2", "adcs x0, x1, x2", "sbc w0, w1, w2", "sbcs x0, x1, x2",
                  "adcs w0, w1, w2", "neg x0, x1", "negs w0, w1", "ngcs x0, x1", "add x0, x1, x1"},
                 difftest::Values::Bits, 6, 1});
    // Every extension option, both widths, with and without flags.
    std::vector<std::string> ext;
    for (const char* option : {"uxtb", "uxth", "uxtw", "uxtx", "sxtb", "sxth", "sxtw", "sxtx"}) {
        bool x_source = option[3] == 'x';
        ext.push_back(std::string("add x0, x1, ") + (x_source ? "x2, " : "w2, ") + option + " #3");
        ext.push_back(std::string("subs x0, sp, ") + (x_source ? "x2, " : "w2, ") + option);
        ext.push_back(std::string("sub w0, w1, w2, ") + option + " #1");
        ext.push_back(std::string("adds w0, w1, w2, ") + option + " #4");
    }
    expect_same({"addsub-ext", ext, difftest::Values::Bits, 4, 7});
}

TEST(JitDiff, LogicalAndMoves) {
    expect_same({"logic",
                 {"and x0, x1, x2", "ands x0, x1, x2", "orr w0, w1, w2, ror #7", "eor x0, x1, x2, lsl #17",
                  "bic x0, x1, x2", "bics w0, w1, w2", "orn x0, x1, x2, asr #5", "eon w0, w1, w2, lsr #3",
                  "tst x1, #0xff00", "tst w1, w2\ncset x0, mi\ncset x3, eq", "tst x1, x2, ror #9",
                  "bics xzr, x1, x2, lsl #4\ncset x0, eq", "and x0, x1, #0x5555555555555555", "orr w0, w1, #0xf0f0f0f0",
                  "eor x0, x1, #0xffff0000ffff0000", "ands w0, w1, #1", "and sp, x1, #0xfffffffffffffff0",
                  "mov w0, #0xf0f0f0f0", "mov x0, #0x5555555555555555", "orr x0, xzr, #0xffff0000ffff",
                  "eor w0, wzr, #0x3c", "ands x0, xzr, #1\ncset x1, eq",
                  "mov x0, x1", "mov w0, w1", "mvn x0, x1", "mov x0, #0x1234", "movn x0, #7, lsl #16",
                  "movz w0, #0xffff, lsl #16", "movk x1, #0xbeef, lsl #32", "movk w1, #0x55aa",
                  // The zero register's slot in the register file is SP's.
                  "movk xzr, #0xbeef, lsl #16\nmov x0, sp",
                  "mov x0, #-1", "movn w0, #0", "adr x0, .", "adrp x0, _start", "mov x0, sp", "mov sp, x1"},
                 difftest::Values::Bits, 5, 2});
}

TEST(JitDiff, ShiftsBitfieldsAndBitCounts) {
    expect_same({"bits",
                 {"lsl x0, x1, #13", "lsr w0, w1, #31", "asr x0, x1, #63", "ror w0, w1, #9", "lslv x0, x1, x2",
                  "lsrv w0, w1, w2", "asrv x0, x1, x2", "rorv w0, w1, w2", "lslv w0, wzr, w2", "lsrv x0, x1, xzr",
                  "asrv xzr, x1, x2\nmov x0, sp", "ubfx x0, x1, #7, #13",
                  "sbfx w0, w1, #3, #29", "bfi x1, x2, #17, #9", "bfxil w1, w2, #5, #11", "ubfiz x0, x1, #60, #4",
                  "ubfiz w0, w1, #28, #4", "lsl w0, w1, #31", "lsr x0, x1, #0", "ubfx w0, wzr, #3, #4",
                  "lsr xzr, x1, #3\nmov x0, sp",
                  "sbfiz w0, w1, #1, #31", "sxtb x0, w1", "sxth w0, w1", "sxtw x0, w1", "uxtb w0, w1", "uxth w0, w1",
                  "extr x0, x1, x2, #19", "extr w0, w1, w2, #31", "bfm x1, x2, #60, #3", "clz x0, x1", "clz w0, w1",
                  "cls x0, x1", "cls w0, w1", "rbit x0, x1", "rbit w0, w1", "rev x0, x1", "rev w0, w1",
                  "rev16 x0, x1", "rev16 w0, w1", "rev32 x0, x1", "clz x0, xzr", "rbit w0, wzr",
                  "rev16 xzr, x1\nmov x0, sp", "ror x0, x1, #1", "ror x0, x1, #63",
                  "ror w0, w1, #31", "ror w1, w1, #4", "extr w0, w1, wzr, #3", "extr x0, xzr, x1, #8"},
                 difftest::Values::Bits, 5, 3});
}

TEST(JitDiff, MultiplyDivideAndCrc) {
    expect_same({"muldiv",
                 {"mul x0, x1, x2", "mul w0, w1, w2", "madd x0, x1, x2, x3", "msub w0, w1, w2, w3",
                  "smull x0, w1, w2", "umull x0, w1, w2", "smaddl x0, w1, w2, x3", "umsubl x0, w1, w2, x3",
                  "smulh x0, x1, x2", "umulh x0, x1, x2", "mneg x0, x1, x2", "udiv x0, x1, x2", "sdiv x0, x1, x2",
                  "udiv w0, w1, w2", "sdiv w0, w1, w2", "sdiv x0, x1, xzr", "udiv w0, w1, wzr",
                  "crc32b w0, w1, w2", "crc32h w0, w1, w2", "crc32w w0, w1, w2", "crc32x w0, w1, x2",
                  "crc32cb w0, w1, w2", "crc32ch w0, w1, w2", "crc32cw w0, w1, w2", "crc32cx w0, w1, x2"},
                 difftest::Values::Bits, 6, 4});
}

TEST(JitDiff, ConditionalOperations) {
    std::vector<std::string> insns;
    const char* conds[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
    for (const char* c : conds) {
        insns.push_back(std::string("csel x0, x1, x2, ") + c);
        insns.push_back(std::string("csinc w0, w1, w2, ") + c);
        insns.push_back(std::string("csinc w0, wzr, wzr, ") + c);  // CSET
        insns.push_back(std::string("csinv x0, xzr, xzr, ") + c);  // CSETM
        insns.push_back(std::string("csel x0, x1, xzr, ") + c);
        insns.push_back(std::string("csneg w0, wzr, w2, ") + c);
        insns.push_back(std::string("ccmp x1, x2, #5, ") + c);
        insns.push_back(std::string("b.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("cmp x1, x2\nb.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("cmp w1, #17\nb.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("cmp w1, w2\nb.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("cmp x1, #0\nb.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("subs x3, x1, #1\nb.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("subs w3, w1, w2\nb.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("and w3, w1, #0x7\ncmp w3, #3\nb.") + c + " 1f\nmov x0, #1\n1:");
        insns.push_back(std::string("and w3, w1, #0xfffffff0\ncmp w3, #0xff0\nb.") + c + " 1f\nmov x0, #1\n1:");
    }
    insns.insert(insns.end(), {"csinv x0, x1, x2, lt", "csinc w0, w1, wzr, ne", "csinv x0, xzr, x2, eq", "csel w0, wzr, w2, hi", "csneg w0, w1, w2, ge", "cset x0, hi", "csetm w0, ls",
                               "cinc x0, x1, vs", "cneg x0, x1, mi", "ccmn w1, #31, #0xf, ne", "ccmp w1, w2, #2, eq",
                               "ccmn x1, x2, #9, gt", "ccmp x1, #7, #1, lt", "ccmp xzr, x2, #3, ne", "ccmp w1, wzr, #4, eq",
                               "ccmn xzr, #5, #6, ge", "cbz x1, 1f\nmov x0, #1\n1:", "cmp w1, w2\nb.hi 1f\nmov x0, #1\n1:",
                               "cmp sp, #16\nb.ne 1f\nmov x0, #1\n1:", "cmp x1, #4095, lsl #12\nb.ge 1f\nmov x0, #1\n1:", "cbnz w1, 1f\nmov x0, #1\n1:",
                               "lsl x4, x1, #32\ncbz w4, 1f\nmov x0, #1\n1:", "lsl x4, x1, #32\ncbnz w4, 1f\nmov x0, #1\n1:",
                               "cbnz x1, 1f\nmov x0, #1\n1:", "cbz xzr, 1f\nmov x0, #1\n1:", "cbnz wzr, 1f\nmov x0, #1\n1:",
                               "tbz x1, #63, 1f\nmov x0, #1\n1:", "tbnz w1, #0, 1f\nmov x0, #1\n1:",
                               "tbz x1, #33, 1f\nmov x0, #1\n1:", "bl 1f\nmov x0, #1\n1:", "b 1f\nmov x0, #1\n1: b 2f\nmov x1, #2\n2: b 3f\nmov x2, #3\n3: b 4f\nmov x3, #4\n4:",
                               "adr x3, 1f\nbr x3\nmov x0, #1\n1:", "adr x3, 1f\nblr x3\nmov x0, #1\n1:",
                               "adr x30, 1f\nret\nmov x0, #1\n1:", "adr x5, 1f\nret x5\nmov x0, #1\n1:"});
    expect_same({"cond", insns, difftest::Values::Bits, 4, 5});
}

TEST(JitDiff, JumpTableSwitches) {
    // Byte and halfword tables behind 32- and 64-bit range checks (the
    // index's high half set passes the one and fails the other), a bound
    // past the cases that have words of their own, and no check at all,
    // each with the loaded value in a register of its own and in the
    // target's: the registers the switch writes and the compare's flags,
    // in range and out.  A reload of the table's register between the
    // check and the load (from a base of its own, from the register itself,
    // into the register the load and the target then overwrite, after an
    // index step) must be what the load uses.  An interpreter's dispatch
    // (the index a byte loaded off the opcode pointer, then a step count,
    // then the reloading switch) is one gadget: the byte picked by x1 from
    // indexes in range, past the bound and far past it; a count that is
    // the opcode's register is not joined.
    struct Form {
        const char *check, *load, *ext, *table, *literal = "";
        const char* gadget = "";
    };
    const char* literal = ".balign 8\n6: .quad 0, 8b";
    const char* opcodes = ".balign 8\n6: .quad 0, 8b\n.byte 0, 3, 1, 4, 2, 255, 3, 0";
    const Form forms[] = {
        {"cmp w1, #3\nb.hi 9f", "ldrb w3, [x2, w1, uxtw]", "sxtb", ".byte 0, 2, 4, 6"},
        {"cmp x1, #3\nb.hi 9f", "ldrb w3, [x2, w1, uxtw]", "uxtb", ".byte 6, 4, 2, 0"},
        {"cmp w1, #3\nb.hi 9f", "ldrh w3, [x2, w1, uxtw #1]", "uxth", ".hword 2, 0, 6, 4"},
        {"cmp x1, #3\nb.hi 9f", "ldrh w3, [x2, w1, uxtw #1]", "sxth", ".hword 4, 6, 0, 2"},
        {"cmp w1, #255\nb.hi 9f", "ldrb w3, [x2, w1, uxtw]", "uxtb", ".rept 64\n.byte 0, 2, 4, 6\n.endr"},
        {"and x5, x1, #0x100000000\nand x1, x1, #3\norr x1, x1, x5\ncmp w1, #3\nb.hi 9f", "ldrb w3, [x2, w1, uxtw]", "uxtb", ".byte 2, 6, 0, 4"},
        {"and x5, x1, #0x100000000\nand x1, x1, #3\norr x1, x1, x5\ncmp x1, #3\nb.hi 9f", "ldrb w3, [x2, w1, uxtw]", "uxtb", ".byte 2, 6, 0, 4"},
        {"and w1, w1, #3", "ldrb w3, [x2, w1, uxtw]", "uxtb", ".byte 2, 6, 0, 4"},
        {"adr x7, 6f\nmov x2, #0\ncmp w1, #3\nb.hi 9f\nldr x2, [x7, #8]", "ldrb w3, [x2, w1, uxtw]", "uxtb",
         ".byte 2, 6, 0, 4", literal},
        {"adr x2, 6f\ncmp x1, #3\nb.hi 9f\nldr x2, [x2, #8]", "ldrh w3, [x2, w1, uxtw #1]", "sxth",
         ".hword 4, 6, 0, 2", literal},
        {"adr x7, 6f\nmov x4, #0\nadd x6, x6, #1\ncmp w1, #3\nb.hi 9f\nldr x4, [x7, #8]", "ldrh w3, [x4, w1, uxtw #1]",
         "uxth", ".hword 6, 2, 4, 0", literal},
        {"adr x7, 6f\nand x9, x1, #7\nadd x9, x7, x9\nnop\nldrb w1, [x9, #16]\nadd x6, x6, #1\ncmp w1, #3\nb.hi 9f\n"
         "ldr x2, [x7, #8]", "ldrb w3, [x2, w1, uxtw]", "uxtb", ".byte 2, 6, 0, 4", opcodes, "gadget_opcode_switch<"},
        {"adr x7, 6f\nand x9, x1, #7\nadd x9, x7, x9\nnop\nldrb w1, [x9, #16]\ncmp x1, #3\nb.hi 9f\nldr x4, [x7, #8]",
         "ldrh w3, [x4, w1, uxtw #1]", "sxth", ".hword 4, 6, 0, 2", opcodes, "gadget_opcode_switch<"},
        {"adr x7, 6f\nand x1, x1, #7\nadd x1, x7, x1\nnop\nldrb w1, [x1, #16]\nadd x7, x7, #8\ncmp w1, #3\nb.hi 9f\n"
         "ldr x2, [x7]", "ldrh w3, [x2, w1, uxtw #1]", "uxth", ".hword 6, 2, 4, 0", opcodes, "gadget_opcode_switch<"},
        {"adr x7, 6f\nand x9, x1, #7\nadd x9, x7, x9\nnop\nldrb w1, [x9, #16]\nadd x1, x1, #1\ncmp w1, #3\nb.hi 9f\n"
         "ldr x2, [x7, #8]", "ldrb w3, [x2, w1, uxtw]", "uxtb", ".byte 2, 6, 0, 4, 0", opcodes, "!gadget_opcode_switch<"},
    };
    std::vector<std::string> insns, gadgets;
    for (const Form& f : forms)
        for (const char* rt : {"3", "4"}) {
            gadgets.push_back(f.gadget);
            std::string load = f.load;
            load.replace(load.find('3'), 1, rt);
            insns.push_back(std::string("adr x2, 8f\n") + f.check + "\n" + load + "\nadr x5, 7f\nadd x4, x5, w" + rt + ", " +
                            f.ext + " #2\nbr x4\n7: mov x0, #10\nb 9f\nmov x0, #11\nb 9f\nmov x0, #12\nb 9f\nmov x0, #13\nb 9f\n8: " +
                            f.table + "\n" + f.literal + "\n.balign 4\n9:");
        }
    std::string d = difftest::run_family({"switch", insns, difftest::Values::Bits, 12, 21}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, SwitchesAtTheEndOfABlocksCode) {
    // A block's code lies within a page's length of its start.  A block
    // entered through BR, then K NOPs, then a dispatch: the switch gadgets
    // take the dispatch whole only when all of it lies inside that window,
    // and otherwise leave it to the instructions' own gadgets (K = 1010
    // fits each form; past it the dispatch straddles the window's end,
    // until for the largest K it starts a block of its own).
    struct Form {
        const char *setup, *dispatch, *gadget;
        unsigned insns;  // from the dispatch's first instruction to the BR
    };
    const char* tail = "adr x5, 7f\nadd x4, x5, w4, uxtb #2\nbr x4\n";
    const Form forms[] = {
        {"and x3, x1, #7\nadd x3, x7, x3", "ldrb w5, [x3, #16]\nadd x6, x6, #1\ncmp w5, #3\nb.hi 9f\nldr x2, [x7, #8]\n"
         "ldrb w4, [x2, w5, uxtw]\n", "gadget_opcode_switch<", 9},
        {"and x3, x1, #7\nadd x3, x7, x3", "ldrb w5, [x3, #16]\ncmp x5, #3\nb.hi 9f\nldr x2, [x7, #8]\n"
         "ldrb w4, [x2, w5, uxtw]\n", "gadget_opcode_switch<", 8},
        {"and x5, x1, #7", "cmp w5, #3\nb.hi 9f\nldr x2, [x7, #8]\nldrb w4, [x2, w5, uxtw]\n", "gadget_reload_switch<", 7},
        {"and x5, x1, #7\nadr x2, 8f", "cmp w5, #3\nb.hi 9f\nldrb w4, [x2, w5, uxtw]\n", "gadget_checked_switch<", 6},
    };
    std::vector<std::string> insns, gadgets;
    for (const Form& f : forms)
        for (unsigned k : {1010u, 1014u, 1015u, 1016u, 1017u, 1018u, 1019u, 1020u, 1021u}) {
            // The window ends 4080 bytes past the block's start; an
            // instruction that starts past it starts the next block.
            const bool whole = 4 * (k + f.insns) <= 4080 || 4 * k > 4080;
            gadgets.push_back(whole ? f.gadget : std::string("!") + f.gadget);
            insns.push_back(std::string("adr x7, 6f\n") + f.setup + "\nadr x9, 1f\nbr x9\n1:\n.rept " + std::to_string(k) +
                            "\nnop\n.endr\n" + f.dispatch + tail +
                            "7: mov x0, #10\nb 9f\nmov x0, #11\nb 9f\nmov x0, #12\nb 9f\nmov x0, #13\nb 9f\n"
                            "8: .byte 0, 2, 4, 6\n.balign 8\n6: .quad 0, 8b\n.byte 0, 3, 1, 4, 2, 255, 3, 0\n.balign 4\n9:");
        }
    std::string d = difftest::run_family({"switch_window", insns, difftest::Values::Bits, 2, 23}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, TestBitAndBranch) {
    // TBZ/TBNZ on bits 0, 31, 32 and 63 and on the zero register, going on
    // past the branch and, with no side exit left in the block (a tenth
    // branch), ending it.
    std::vector<std::string> insns;
    for (const char* op : {"tbz", "tbnz"})
        for (const char* bit : {"x1, #0", "w1, #31", "x1, #32", "x1, #63", "w2, #5", "xzr, #40", "wzr, #3"})
            insns.push_back(std::string(op) + " " + bit + ", 1f\nmov x0, #1\n1:");
    std::string many;
    for (int i = 0; i < 10; i++)
        many += std::string(i % 2 ? "tbnz" : "tbz") + " x" + std::to_string(1 + i % 3) + ", #" + std::to_string(i * 7 % 64) +
                ", 1f\nadd x0, x0, #1\n";
    insns.push_back(many + "tbz xzr, #9, 1f\nadd x0, x0, #1\n1:");
    expect_same({"tbz", insns, difftest::Values::Bits, 8, 14});
}

TEST(JitDiff, SideExitsOfBothLayoutsInOneBlock) {
    // A block going on past conditional branches of every kind: B.cond, CBZ
    // and a load with CBZ leave through a successor word of their own in
    // the stream, TBZ and compare-and-branches through one after the
    // block's last gadget; both kinds count against the side exits a block
    // may have, so the last branches of a long run end it.  The inputs
    // (edge values: zero, all ones, sign bits, 32-bit wrap) take every exit
    // and go past every one; x0 counts how far each run got.
#define S "adrp x9, scratch\nadd x9, x9, :lo12:scratch\nstr x2, [x9, #8]\nstr x3, [x9, #16]\n"
    const std::vector<std::string> forms = {
        S "cmn x1, x2\nb.vs 1f\nadd x0, x0, #1\ncbz w1, 1f\nadd x0, x0, #1\ntbnz x2, #63, 1f\nadd x0, x0, #1\n"
          "ldr w4, [x9, #8]\ncbnz w4, 1f\nadd x0, x0, #1\ncmp x3, #5\nb.hi 1f\nadd x0, x0, #1\n1:",
        S "ldrb w4, [x9, #16]\ncbz w4, 1f\nadd x0, x0, #1\nadds w5, w1, w3\nb.cs 1f\nadd x0, x0, #1\n"
          "tbz w3, #31, 1f\nadd x0, x0, #1\ncbnz x2, 1f\nadd x0, x0, #1\nldr x4, [x9, #16]\ncbnz x4, 1f\n"
          "add x0, x0, #1\nsubs x5, x1, x2\nb.lt 1f\nadd x0, x0, #1\n1:",
        // Ten: the last ones end the block.
        S "cbz x1, 1f\nadd x0, x0, #1\ntst x2, #1\nb.eq 1f\nadd x0, x0, #1\nldr x4, [x9, #8]\ncbz x4, 1f\n"
          "add x0, x0, #1\ntbz x3, #0, 1f\nadd x0, x0, #1\ncbnz w2, 1f\nadd x0, x0, #1\nldrh w4, [x9, #16]\n"
          "cbnz w4, 1f\nadd x0, x0, #1\nands x5, x1, x3\nb.mi 1f\nadd x0, x0, #1\ncmp w1, w2\nb.ge 1f\n"
          "add x0, x0, #1\ncbz w3, 1f\nadd x0, x0, #1\nldr w4, [x9, #20]\ncbz w4, 1f\nadd x0, x0, #1\n1:",
    };
#undef S
    expect_same({"side exits", forms, difftest::Values::Bits, 12, 21});
}

TEST(JitDiff, LoadsAndStores) {
    // x1 points into the scratch page (64 bytes of it are compared after every case).
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
    std::vector<std::string> forms = {
        "ldr x0, [x1]", "ldr w0, [x1, #4]", "ldrb w0, [x1, #63]", "ldrh w0, [x1, #6]", "ldrsb x0, [x1, #7]",
        "ldrsb w0, [x1, #15]", "ldrsh x0, [x1, #2]", "ldrsh w0, [x1, #14]", "ldrsw x0, [x1, #12]",
        "ldur x0, [x1, #3]", "ldur w0, [x1, #-0]", "ldr x0, [x1, #8]!", "ldr w0, [x1], #-4", "ldrb w0, [x1, #5]!",
        "str x2, [x1, #16]", "str w2, [x1, #3]", "strb w2, [x1, #1]", "strh w2, [x1, #9]", "stur x2, [x1, #1]",
        "str x2, [x1, #24]!", "str w2, [x1], #8", "strb w2, [x1, #-1]!", "mov x3, #5\nldr x0, [x1, x3]",
        "mov x3, #2\nldr x0, [x1, x3, lsl #3]", "mov x3, #-4\nldr w0, [x1, w3, sxtw]",
        "mov x3, #3\nldrh w0, [x1, x3, lsl #1]", "mov x3, #7\nstr x2, [x1, x3]", "mov x3, #1\nstrh w2, [x1, x3, lsl #1]",
        "mov x3, #5\nldr w0, [x1, x3, lsl #2]", "mov x3, #3\nldr w0, [x1, w3, uxtw #2]",
        "mov x3, #0xffffffff00000003\nldrsh x0, [x1, w3, sxtw #1]", "mov x1, #0\nadrp x4, scratch\nadd x4, x4, :lo12:scratch\nmov x3, #-2\nadd x1, x4, #32\nstr w2, [x1, w3, sxtw #2]",
        "mov x3, #2\nldr q0, [x1, x3, lsl #4]", "mov x3, #1\nstr d2, [x1, w3, uxtw #3]", "mov x3, #9\nldrb w0, [x1, x3, lsl #0]",
        "mov x3, #3\nmovk x3, #1, lsl #32\nldrsb w0, [x1, w3, uxtw]", "mov x3, #6\nstrb w2, [x1, x3]",
        // A tag in the top byte is ignored: the access reaches the same memory.
        "mov x3, x1\nmovk x3, #0x5a00, lsl #48\nldr x0, [x3, #8]", "mov x3, x1\nmovk x3, #0xa500, lsl #48\nstr w2, [x3, #4]",
        "mov x3, x1\nmovk x3, #0x0100, lsl #48\nldp x0, x4, [x3]", "mov x3, x1\nmovk x3, #0xff00, lsl #48\nstr q2, [x3, #16]",
        "ldp x0, x2, [x1]", "ldp w0, w2, [x1, #8]", "ldpsw x0, x2, [x1, #4]", "ldp x0, x2, [x1, #16]!",
        "ldp w0, w2, [x1], #-8", "stp x2, x3, [x1, #8]", "stp w2, w3, [x1, #4]!", "stp x2, x3, [x1], #16",
        "ldnp x0, x2, [x1, #32]", "stnp w2, w3, [x1, #40]", "ldr q0, [x1, #16]", "ldr d0, [x1, #8]",
        "ldr s0, [x1, #4]", "ldr h0, [x1, #2]", "ldr b0, [x1, #1]", "str q2, [x1, #32]", "str d2, [x1, #5]",
        "str s2, [x1, #9]", "stp q2, q3, [x1]", "ldp q0, q4, [x1, #16]", "ldp d0, d4, [x1, #8]!",
        "stp s2, s3, [x1], #8", "ldr x0, 1f\nb 2f\n1: .quad 0x1122334455667788\n2:", "ldr w0, 1f\nb 2f\n1: .word 0x80000001\n2:",
        "ldrsw x0, 1f\nb 2f\n1: .word 0x80000001\n2:", "ldr q0, 1f\nb 2f\n.balign 16\n1: .quad 1, 2\n2:",
        "ldr x0, [sp]", "str x2, [sp, #8]", "stp x2, x3, [sp, #-16]!", "ldp x0, x2, [sp], #16",
        // Pairs naming the zero register run a member of their own.
        "stp xzr, x2, [x1, #8]", "stp w2, wzr, [x1], #8", "stp xzr, xzr, [x1, #-16]!", "ldp xzr, x2, [x1]",
        "ldp w0, wzr, [x1, #4]!", "ldpsw xzr, x0, [x1], #8",
        "prfm pldl1keep, [x1]", "ldar x0, [x1]", "ldarb w0, [x1]", "stlr x2, [x1]", "stlrh w2, [x1]",
        "ldapr w0, [x1]", "ldaxr x0, [x1]\nstlxr w4, x2, [x1]", "ldxr w0, [x1]\nstxr w4, w2, [x1]",
        "ldxrb w0, [x1]\nstxrb w4, w2, [x1]", "ldxp x0, x5, [x1]\nstxp w4, x2, x3, [x1]",
        "ldxp w0, w5, [x1]\nstxp w4, w2, w3, [x1]", "stxr w4, x2, [x1]", "ldxr x0, [x1]\nclrex\nstxr w4, x2, [x1]",
        "ldadd x2, x0, [x1]", "ldaddal w2, w0, [x1]", "ldclr x2, x0, [x1]", "ldeorb w2, w0, [x1]",
        "ldset x2, x0, [x1]", "ldsmax w2, w0, [x1]", "ldsmin x2, x0, [x1]", "ldumax w2, w0, [x1]",
        "ldumin x2, x0, [x1]", "swp x2, x0, [x1]", "swpb w2, w0, [x1]", "stadd w2, [x1]", "ldaddh w2, w0, [x1]",
        "cas x0, x2, [x1]", "ldr x0, [x1]\ncas x0, x2, [x1]", "casal w0, w2, [x1]", "casb w0, w2, [x1]",
        "ldp x4, x5, [x1]\ncasp x4, x5, x2, x3, [x1]", "casp x4, x5, x2, x3, [x1]",
        "ldr x4, [x1]\nlsr x5, x4, #32\ncasp w4, w5, w2, w3, [x1]",
        "ld1 {v0.16b}, [x1]", "ld1 {v0.8b, v1.8b}, [x1]", "ld1 {v0.4s-v2.4s}, [x1]", "ld2 {v0.8h, v1.8h}, [x1]",
        "ld3 {v0.4s, v1.4s, v2.4s}, [x1]", "ld4 {v0.8b, v1.8b, v2.8b, v3.8b}, [x1]", "st1 {v2.2d, v3.2d}, [x1]",
        "st2 {v2.4s, v3.4s}, [x1]", "st4 {v2.16b, v3.16b, v4.16b, v5.16b}, [x1]", "ld1 {v0.16b}, [x1], #16",
        "mov x3, #4\nld1 {v0.2s}, [x1], x3", "ld1 {v0.s}[1], [x1]", "ld1 {v0.b}[13], [x1], #1", "ld1r {v0.8h}, [x1]",
        "ld2r {v0.4s, v1.4s}, [x1]", "st1 {v2.d}[1], [x1]", "ld4 {v0.h, v1.h, v2.h, v3.h}[3], [x1]",
        "st3 {v2.s, v3.s, v4.s}[2], [x1], #12", "dc zva, x1"};
    std::vector<std::string> insns;
    for (auto& f : forms) insns.push_back(base + f);
    expect_same({"ldst", insns, difftest::Values::Bits, 2, 6});
}

TEST(JitDiff, LoadPairAndSelect) {
    // LDP of two X registers and a CSEL between them, either order, under
    // every condition of the incoming flags, into one of them, another
    // register or the base (a tree walk's step); a tagged base; whole
    // lookups in a tree of seven nodes (next, left, right, key), found and
    // not, the step taking the node from the key compare before it.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
    std::string tree = base;
    const int keys[7] = {40, 20, 60, 10, 30, 50, 70};
    for (int i = 0; i < 7; i++) {
        tree += "mov x9, #" + std::to_string(keys[i]) + "\nstr x9, [x1, #" + std::to_string(32 * i + 24) + "]\n";
        if (i < 3)
            tree += "add x7, x1, #" + std::to_string(32 * (2 * i + 1)) + "\nadd x8, x1, #" + std::to_string(32 * (2 * i + 2)) +
                    "\nstp x7, x8, [x1, #" + std::to_string(32 * i + 8) + "]\n";
        else
            tree += "stp xzr, xzr, [x1, #" + std::to_string(32 * i + 8) + "]\n";
    }
    tree += "and x6, x3, #15\nmov x9, #5\nmul x3, x6, x9\nmov x0, x1\nldr x4, [x0, #24]\ncmp x4, x3\nb.eq 3f\n"
            "2: ldp x4, x0, [x0, #8]\ncsel x0, x0, x4, ls\ncbz x0, 3f\nldr x4, [x0, #24]\ncmp x4, x3\nb.ne 2b\n3:";
    const char* conds[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    std::vector<std::string> insns;
    for (const char* c : conds) {
        insns.push_back(base + "ldp x2, x3, [x1, #8]\ncsel x0, x2, x3, " + c);
        insns.push_back(base + "ldp x2, x3, [x1, #16]\ncsel x3, x3, x2, " + c);
    }
    insns.push_back(base + "ldp x4, x1, [x1, #8]\ncsel x1, x1, x4, ls");
    insns.push_back(base + "ldp x2, x3, [x1, #-8]\ncsel x2, x2, x3, hi");
    insns.push_back(base + "mov x3, x1\nmovk x3, #0x0100, lsl #48\nldp x0, x4, [x3, #24]\ncsel x5, x4, x0, ge");
    expect_same({"ldp-csel", insns, difftest::Values::Bits, 4, 7});
    expect_same({"tree lookups", {tree}, difftest::Values::Bits, 24, 7});
}

TEST(JitDiff, SystemRegisters) {
    // Registers whose values do not depend on the host or the time.
    expect_same({"sysreg",
                 {"msr nzcv, x1\nmrs x0, nzcv", "msr fpcr, xzr\nmrs x0, fpcr", "msr tpidr_el0, x1\nmrs x0, tpidr_el0\nmov x2, x0",
                  "msr tpidr_el0, x3\nmrs xzr, tpidr_el0\nmrs x30, tpidr_el0",
                  "msr fpsr, x1\nmrs x0, fpsr", "msr fpcr, x1\nmrs x0, fpcr\nmsr fpcr, xzr", "mrs x0, cntfrq_el0\ncmp x0, #0\ncset x0, ne",
                  "mrs x0, s3_3_c2_c4_0\ncset x0, eq", "dmb ish", "dsb sy", "isb", "nop", "yield", "clrex",
                  "hint #34", "adr x30, .\npaciasp\nautiasp"},
                 difftest::Values::Bits, 2, 7});
}

TEST(JitDiff, AdjacentDependentInstructions) {
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\n"
    // An instruction that reads the register its predecessor just wrote
    // takes it from the value register; these pairs and triples check every
    // such reader against the reference, and the cases where the value
    // register no longer holds it (a load, a store or a third instruction in
    // between, a zero-register or SP result).
    expect_same({"forward",
                 {"eor x0, x1, x2\nmul x0, x0, x3", "add x4, x1, x2\nmul x0, x3, x4", "mul w4, w1, w2\nmadd x0, x4, x3, x1",
                  "sub x4, x1, #7\neor x0, x4, x2, lsl #3", "and w4, w1, w2\norr w0, w3, w4, ror #5",
                  "mov x4, x1\nadd x0, x2, x4, asr #2", "ror w4, w1, #7\neor w0, w2, w4", "ror x4, x1, #13\nadd x0, x4, x2", "adds x4, x1, x2\nsub x0, x4, x3", "add w4, w1, #1\nadd w0, w4, #3",
                  "add x4, x1, x2\ncmp x4, x3\ncset x0, lt", "eor x4, x1, x2\ntst x3, x4, lsr #3\ncset x0, ne", "eor x4, x1, x2\nadd x4, x4, x4",
                  "add x4, x1, #1\nadd x5, x2, #2\nadd x0, x4, x5", "mov w4, w1\nadd x0, x4, x2",
                  "subs w4, w1, #5\nlsl w0, w4, w2", "orn x4, x1, x2\nsubs x0, x3, x4\ncset x5, hi",
                  "add x4, x1, #1\nadrp x5, scratch\nldr x5, [x5]\nadd x0, x4, #0",
                  "add x4, x1, #1\nadrp x5, scratch\nstr x2, [x5]\nadd x0, x4, x2",
                  "add x4, x1, #1\nb 1f\n1: add x0, x4, x2", "add xzr, x1, x2\nadd x0, x3, xzr",
                  "sub sp, sp, #16\nadd x0, sp, #8\nadd sp, sp, #16", "cmn x1, x2\nadd x0, x1, #0",
                  "neg x4, x1\nmul x0, x4, x4", "mul x4, x1, x2\nmul x4, x4, x4\nmul x0, x4, x3",
                  // Loads hand on what they loaded, also from the slow path (the
                  // 8 bytes at 4092 straddle two pages), and compare-and-branch
                  // takes it.
                  S "ldr x4, [x5, #8]\nadd x0, x4, x2", S "ldrsb w4, [x5, #1]\neor w0, w4, w1",
                  S "add x5, x5, #4088\nldr x4, [x5, #4]\nsub x0, x4, #1", S "add x5, x5, #4095\nldrsh x4, [x5]\nmul x0, x4, x1",
                  S "ldr w4, [x5], #4\ncmp w4, w1\nb.lo 1f\nmov x0, #1\n1:",
                  S "ldr x4, [x5, #8]!\ncmp x4, #100\nb.gt 1f\nmov x0, #1\n1:",
                  S "mov x6, #3\nldrh w4, [x5, x6, lsl #1]\nsubs w0, w4, #0x605\nb.eq 1f\nmov x1, #1\n1:",
                  S "ldr x5, [x5, #16]\nadd x0, x5, #0", S "ldr w4, [x5]\ncmp w4, w1\ncset x0, ne",
                  // An index step between a load and its compare keeps the loaded value.
                  S "ldr w4, [x5]\nadd x6, x1, #1\ncmp w4, w2\ncset x0, lo", S "ldr w4, [x5, #4]\nsub w6, w1, #3\nadd x0, x4, x6",
                  S "ldr x4, [x5]\nadd x6, x4, #1\neor x0, x6, x4", S "ldr x4, [x5]\nadd x4, x1, #1\nadd x0, x4, #2",
                  S "ldrb w4, [x5], #1\nsubs x6, x1, #1\neor x0, x2, x4\ncset x7, ne",
                  S "ldr x4, [x5]\ncmp x1, #3\nadd x0, x4, #1\ncset x6, hi",
                  "add x4, x1, #1\ncmp x2, x4\nb.gt 1f\nmov x0, #1\n1:", "sub w4, w1, #9\nsubs w5, w2, w4\nb.lt 1f\nmov x0, #1\n1:",
                  "subs x4, x1, #3\ncmp x4, x2\nb.hs 1f\nmov x0, #1\n1:", "add x4, x1, x2\ncmp x4, #0\nb.mi 1f\nmov x0, #1\n1:"},
                 difftest::Values::Bits, 6, 6});
#undef S
}

TEST(JitDiff, LoadsFollowedByCompareAndBranchOnTheLoadedRegister) {
#define S "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n"
    // A load and a CBZ/CBNZ of what it loaded run as one gadget.  The value
    // loaded is x2 (edge values among the inputs: zero, all ones, sign bits,
    // a zero low half under a non-zero high half) or a byte of the scratch
    // page; every width, addressing mode and branch width, the branch going
    // on past the pair, ending the block (a tenth branch in one block), and
    // closing a repeated loop body.  The scans stop at a zero byte written
    // 0-31 bytes in (from x3), so they leave from every copy of their body.
    std::vector<std::string> forms = {
        S "str x2, [x1, #8]\nldr x4, [x1, #8]\ncbz x4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nldr x4, [x1, #8]\ncbz w4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nldr x4, [x1, #8]\ncbnz w4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #16]\nldr w4, [x1, #16]\ncbnz x4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #16]\nldr w4, [x1, #20]\ncbz w4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #3]\nldrh w4, [x1, #4]\ncbnz w4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #3]\nldrb w4, [x1, #10]\ncbz x4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #5]\nldur x4, [x1, #5]\ncbnz x4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nldr x4, [x1, #8]!\ncbz x4, 1f\nmov x0, #1\n1:",
        S "str x2, [x1]\nldrh w4, [x1], #-2\ncbnz w4, 1f\nmov x0, #1\n1:",
        S "and x6, x3, #63\nstr x2, [x1, x6]\nldrb w4, [x1, x6]\ncbnz w4, 1f\nmov x0, #1\n1:",
        S "str x2, [sp, #8]\nldr x4, [sp, #8]\ncbz x4, 1f\nmov x0, #1\n1:",
        S "str x2, [sp, #-16]!\nldr x4, [sp], #16\ncbnz x4, 1f\nmov x0, #1\n1:",
        // Across a page boundary (the slow member).
        S "add x1, x1, #4093\nstr x2, [x1]\nldr x4, [x1]\ncbnz x4, 1f\nmov x0, #1\n1:",
        S "add x1, x1, #4095\nstrh w2, [x1]\nldrh w4, [x1], #1\ncbz w4, 1f\nmov x0, #1\n1:",
        // Ten in one block: the last ones end it (no side exit left).
        S "str x2, [x1, #8]\nstr x3, [x1, #16]\n"
          "ldr x4, [x1, #8]\ncbz x4, 1f\nadd x0, x0, #1\nldr x4, [x1, #16]\ncbnz x4, 1f\nadd x0, x0, #1\n"
          "ldr w4, [x1, #8]\ncbz w4, 1f\nadd x0, x0, #1\nldr w4, [x1, #16]\ncbnz w4, 1f\nadd x0, x0, #1\n"
          "ldrb w4, [x1, #8]\ncbz w4, 1f\nadd x0, x0, #1\nldrb w4, [x1, #16]\ncbnz w4, 1f\nadd x0, x0, #1\n"
          "ldrh w4, [x1, #8]\ncbz w4, 1f\nadd x0, x0, #1\nldrh w4, [x1, #16]\ncbnz w4, 1f\nadd x0, x0, #1\n"
          "ldr x4, [x1, #12]\ncbz x4, 1f\nadd x0, x0, #1\nldr x4, [x1, #4]\ncbnz x4, 1f\nadd x0, x0, #1\n1:",
        // Scans to a zero byte: post-index, pre-index, an increment before
        // the load, and a register offset.
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nmov x4, x1\n2: ldrb w5, [x4], #1\ncbnz w5, 2b",
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nsub x4, x1, #1\n2: ldrb w5, [x4, #1]!\ncbnz w5, 2b",
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nsub x4, x1, #1\n2: add x4, x4, #1\nldrb w5, [x4]\ncbnz w5, 2b",
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nmov x4, #0\n2: add x4, x4, #1\nldrb w5, [x1, x4]\ncbnz w5, 2b",
        // A list walk: each word holds the address of the next, the last 0.
        S "and x6, x3, #7\nadd x7, x1, #64\n3: add x8, x7, #8\nstr x8, [x7], #8\nsubs x6, x6, #1\nb.pl 3b\n"
          "str xzr, [x7, #-8]\nadd x4, x1, #64\nmov x5, #0\n2: add x5, x5, #1\nldr x4, [x4]\ncbnz x4, 2b",
    };
    expect_same({"load-cbz", forms, difftest::Values::Bits, 8, 12});
#undef S
}

TEST(JitDiff, RegisterInstructionThenByteLoadAndCompareAndBranch) {
#define S "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n"
    // A register-only instruction, a byte load and a CBZ/CBNZ of the byte
    // run as one gadget where the block goes on past the branch: past a
    // side exit (the stores before keep the instruction from pairing with
    // the address set-up) or closing a repeated loop body.  Each member
    // kind, each load mode (unsigned offset, LDURB with a negative offset,
    // post-index, register offset), CBZ and CBNZ of either width, the base
    // the instruction wrote (handed on) or another one, the instruction
    // writing the loaded register or the offset register, SP as the base,
    // and a branch the block goes on at the target of.
    std::vector<std::string> forms = {
        S "str x2, [x1, #8]\nadd x4, x1, #3\nldrb w5, [x4, #7]\ncbz w5, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nadd w6, w3, #1\nldrb w5, [x1, #9]\ncbnz w5, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nsub x4, x1, #-16\nldurb w5, [x4, #-5]\ncbnz x5, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nsub x4, x1, #4\nldurb w5, [x4, #17]\ncbz x5, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nadd x4, x1, #12\nldrb w5, [x4], #-3\ncbz w5, 1f\nmov x0, #1\n1:",
        S "add x4, x1, #13\nstr x2, [x1, #8]\nmov w6, #5\nldrb w5, [x4], #1\ncbnz w5, 1f\nmov x0, #1\n1:",
        S "and x6, x3, #7\nstr x2, [x1, #8]\nadd x4, x1, #8\nldrb w5, [x4, x6]\ncbz w5, 1f\nmov x0, #1\n1:",
        S "and x6, x3, #7\nstr x2, [x1, #8]\nadd x6, x6, #8\nldrb w5, [x1, x6]\ncbnz w5, 1f\nmov x0, #1\n1:",
        S "and x6, x3, #7\nstr x2, [x1, #8]\nadd x4, x1, x6\nldrb w5, [x4, #8]\ncbz w5, 1f\nmov x0, #1\n1:",
        S "and x6, x3, #3\nstr x2, [x1, #8]\nadd x4, x1, x6, lsl #1\nldrb w5, [x4, #8]\ncbnz w5, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nmov x4, x1\nldrb w5, [x4, #13]\ncbz x5, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nmov w6, w3\nldrb w5, [x1, #12]\ncbz w5, 1f\nmov x0, #1\n1:",
        S "str x2, [x1, #8]\nadd x5, x1, #3\nldrb w5, [x5, #6]\ncbnz x5, 1f\nmov x0, #1\n1:",
        S "str x2, [sp, #8]\nadd x6, x3, #1\nldrb w5, [sp, #9]\ncbz w5, 1f\nmov x0, #1\n1:",
        // Scans: to a zero byte, to a non-zero one among zeros, one stepping
        // another register beside a post-index base, and two whose loop
        // goes on past an early exit.
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nmov x4, x1\n2: add x4, x4, #1\nldurb w5, [x4, #-1]\ncbnz w5, 2b",
        S "stp xzr, xzr, [x1]\nstp xzr, xzr, [x1, #16]\nstp xzr, xzr, [x1, #32]\nand x6, x3, #31\nmov w7, #1\n"
          "strb w7, [x1, x6]\nsub x4, x1, #1\n2: add x4, x4, #1\nldrb w5, [x4]\ncbz w5, 2b",
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nmov x4, x1\nmov x7, #0\n2: add x7, x7, #1\nldrb w5, [x4], #1\ncbnz w5, 2b",
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nsub x4, x1, #1\nmov x7, #0\n"
          "2: add x4, x4, #1\nldrb w5, [x4]\ncbz w5, 3f\nadd x7, x7, x5\nb 2b\n3:",
        S "and x6, x3, #31\nstrb wzr, [x1, x6]\nsub x4, x1, #1\nmov x7, #0\n"
          "2: add x4, x4, #1\nldrb w5, [x4]\ncbnz w5, 3f\nb 4f\n3: add x7, x7, #1\nb 2b\n4:",
    };
    expect_same({"member-load-cbz", forms, difftest::Values::Bits, 8, 29});
#undef S
}

TEST(JitDiff, ShortLoopsLeaveFromEveryCopyOfTheirBody) {
    // Short loop bodies are repeated in their block; trip counts of 1 to 16
    // (from the inputs) leave from every copy.  One loop of each branch
    // kind: B.cond after a flag setter that is not fused, a fused compare
    // with an immediate and with a register, a fused SUBS, and a loop that
    // is too long to repeat.
    expect_same({"short loops",
                 {"and x4, x1, #15\nadd x4, x4, #1\n2: add x5, x5, x2\ntst x4, #15\nsub x4, x4, #1\nb.ne 2b",
                  "and x4, x1, #15\nadd x4, x4, #1\n2: add x5, x5, x4\nsubs x4, x4, #1\nb.ne 2b",
                  "and x6, x1, #15\nmov x4, #0\n2: add x4, x4, #1\neor x5, x5, x4\ncmp x4, x6\nb.ls 2b",
                  "and w6, w1, #15\nmov w4, #0\n2: add w4, w4, #1\nmul w5, w5, w4\ncmp w4, #9\nb.lo 2b",
                  "and x4, x1, #15\n2: add x5, x5, x3\nsub x4, x4, #1\ncmp x4, #0\nb.ge 2b",
                  "and x4, x1, #15\nadd x4, x4, #1\n2: eor x5, x5, x4\nsub x4, x4, #1\ncbnz x4, 2b",
                  "and w4, w1, #15\nmov w6, #16\n2: add x5, x5, x2\nsub w6, w6, #1\ncmp w6, w4\ncset w7, eq\ncbz w7, 2b",
                  "and x4, x1, #15\nadd x4, x4, #1\n2: add x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\n"
                  "add x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\n"
                  "add x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\nadd x5, x5, x2\nsubs x4, x4, #1\nb.ne 2b"},
                 difftest::Values::Bits, 16, 3});
}

TEST(JitDiff, RegisterRunsPairedOutOfOrder) {
    // A run of register-only instructions is paired in an order that
    // follows its dependency chains; every register's and the flags'
    // readers and writers must keep their order: a source overwritten after
    // its reader, a result overwritten twice, flags set twice with a reader
    // between, MOVK and MADD reading Rd and Ra, SP arithmetic, an odd last
    // instruction, and runs longer than one scheduling window.
    expect_same({"runs",
                 {"ror w4, w1, #11\nand w5, w1, w2\neor w4, w4, w1, ror #6\nbic w6, w3, w1\neor w4, w4, w1, ror #25\n"
                  "eor w6, w6, w5\nadd w4, w4, w6\nadd w0, w4, w2",
                  "add x4, x1, x2\nmov x1, x3\neor x5, x1, x4\nmov x2, x5\nadd x0, x2, x1\nsub x3, x4, x0",
                  "mul x4, x1, x2\numulh x5, x1, x2\nadds x4, x4, x3\ncinc x5, x5, cs\nadds x0, x4, x1\n"
                  "cinc x6, x5, cs\nsubs x7, x1, x2\ncset x3, lo\nadd x1, x1, #1",
                  "movz x4, #0x1234\neor x5, x1, x2\nmovk x4, #0x5678, lsl #16\nadd x5, x5, x4\nmovk x4, #0x9abc, lsl #32\n"
                  "madd x0, x5, x2, x4\nmov x4, x1\nadd x6, x4, x0",
                  "sub sp, sp, #64\nadd x4, sp, #8\nadd sp, sp, #16\nmov x5, sp\nadd sp, sp, #48\nsub x0, x4, x5",
                  "add x4, x1, x2\nsubs x5, x1, x3\ncsel x0, x4, x2, lo\nadds x6, x4, x3\ncinc x7, x4, vs\nadd x1, x1, #1",
                  "adds x4, x1, x2\nadd x5, x3, #1\ncsel x6, x1, x2, cs\nsubs x7, x5, x4\neor x0, x6, x7\ncset x1, mi\nmov x2, x0",
                  "mov w11, w1\nmov w12, w2\nmov w13, w3\nmov w1, w12\nmov w2, w13\nmov w3, w11\nand w0, w1, w2\n"
                  "ror w4, w3, #2\neor w4, w4, w3, ror #13\neor w5, w1, w2\nand w5, w5, w3\neor w4, w4, w3, ror #22\n"
                  "eor w5, w5, w0\nadd w4, w4, w5\nadd w6, w4, w1\nlsr w7, w2, #3\neor w7, w7, w2, ror #7\n"
                  "add w8, w6, w7\nmov w9, w8\nadd w10, w9, w4\nror w11, w10, #5\nadd w12, w11, w3\n"
                  "eor w13, w12, w1\nmov w14, w13\nadd w15, w14, w2\nsub w16, w15, w0\neor w17, w16, w4\n"
                  "add w0, w17, w6\nmov w1, w0\nadd w2, w1, w7\nlsl w3, w2, #1\nadd w4, w3, w9\nmov x5, x4\n"
                  "add x6, x5, x11\neor x7, x6, x12"},
                 difftest::Values::Bits, 6, 17});
}

TEST(JitDiff, PairedRegisterInstructions) {
    // Adjacent register-only instructions run as one gadget.  Each form is
    // the first of a pair whose second reads its result as Rn (handed on
    // inside the pair), as Rm (read back from the register file) or as
    // every operand, and a next pair or instruction reads the pair's last
    // result (handed on through the value register), or is the first of a
    // pair whose second overwrites its result; both widths, SP forms, flag
    // setters before flag readers, and a pair left apart because a
    // conditional branch follows its flag setter.
    // ($d, $n, $m: registers of the form's width; x$d and w$d fixed ones.)
    const std::vector<std::string> forms = {
        "add $d, $n, $m", "sub $d, $n, $m", "and $d, $n, $m", "orr $d, $n, $m", "eor $d, $n, $m",
        "bic $d, $n, $m", "add $d, $n, $m, lsl #3", "eor $d, $n, $m, ror #7", "eor $d, $n, $m, lsr #9",
        "eor $d, $n, $m, lsl #13", "orr $d, $n, $m, lsl #17", "orr $d, $n, $m, lsr #11", "add $d, $n, #4095",
        "add $d, $n, #1, lsl #12", "sub $d, $n, #77", "mov $d, $n", "movk $d, #0xbeef, lsl #16",
        "lsl $d, $n, #7", "lsr $d, $n, #3", "asr $d, $n, #13", "ror $d, $n, #9", "ror $d, $n, #0",
        "ubfx $d, $n, #5, #11", "ubfx $d, $n, #0, #32", "uxtb w$d, w$n", "uxth w$d, w$n", "and $d, $n, #0xff00",
        "orr $d, $n, #0xffff0", "eor $d, $n, #0x3c", "mul $d, $n, $m", "madd x$d, x$n, x$m, x3",
        "umulh x$d, x$n, x$m", "adds $d, $n, $m", "subs $d, $n, $m", "csel $d, $n, $m, lt", "cinc $d, $n, cs",
        "cset $d, hi", "mov $d, #0x1234", "mov w$d, #-2", "mov $d, #0xabcd0000", "sxtw x$d, w$n",
        "lsl $d, $n, #0", "adr x$d, .", "adrp x$d, scratch"};
    auto with = [](const std::string& form, char r, const char* d, const char* n, const char* m) {
        std::string out;
        for (size_t i = 0; i < form.size(); i++) {
            if (form[i] != '$') {
                out += form[i];
                continue;
            }
            char k = form[++i];
            if (out.empty() || (out.back() != 'x' && out.back() != 'w')) out += r;
            out += k == 'd' ? d : k == 'n' ? n : m;
        }
        return out;
    };
    std::vector<std::string> pairs;
    const size_t n = forms.size();
    for (size_t i = 0; i < n; i++) {
        for (char r : {'x', 'w'}) {
            std::string first = with(forms[i], r, "4", "1", "2");
            pairs.push_back(first + "\n" + with(forms[(i * 7 + 3) % n], r, "0", "4", "3") + "\n" +
                            with(forms[(i * 3 + 2) % n], r, "5", "0", "1") + "\neor x6, x5, x2");
            pairs.push_back(first + "\n" + with(forms[(i * 5 + 1) % n], r, "0", "3", "4"));
            // The next pair's first reads the last result as Rm.
            pairs.push_back(first + "\n" + with(forms[(i * 3 + 1) % n], r, "0", "4", "2") + "\n" +
                            with(forms[(i * 7 + 5) % n], r, "5", "3", "0") + "\neor x6, x5, x2");
            pairs.push_back(first + "\n" + with(forms[(i + 1) % n], r, "4", "4", "4") + "\neor x6, x4, x2");
            // The second overwrites the first's result, reading it as Rn
            // only (the first's result is then never stored).
            pairs.push_back(first + "\n" + with(forms[(i * 11 + 4) % n], r, "4", "4", "2") + "\neor x6, x4, x1");
        }
    }
    // The same with the first taking Rn from the instruction before.
    pairs.push_back("add x1, x2, x3\neor x4, x4, x1\nmul x4, x4, x5\neor x6, x4, x1");
    pairs.push_back("sub w1, w2, w3\nadd w4, w1, w4\nlsl w4, w4, #31\nadd x6, x4, x1");
    pairs.push_back("lsr x1, x2, #1\nadds x4, x1, x3\nasr x4, x4, #63\ncset x6, cs");
    pairs.push_back("sub sp, sp, #32\nadd x4, sp, #8\nadd sp, sp, #32\nadd x0, x4, x1");
    pairs.push_back("add x4, sp, #16\nadd sp, x4, #16\nmov x0, sp\nsub sp, sp, #32");
    pairs.push_back("adds x4, x1, x2\ncsel x0, x1, x2, vs\ncset w6, eq");
    pairs.push_back("add x4, x1, x2\nsubs x0, x4, x3\nb.lo 1f\nmov x6, #1\n1:");
    pairs.push_back("eor w4, w1, w2\nsubs w0, w4, w3\ncset x6, gt");
    expect_same({"pairs", pairs, difftest::Values::Bits, 3, 8});
}

TEST(JitDiff, WideMultiplyAccumulate) {
    // A 128-bit product plus one or two addends runs as one gadget: both
    // addition orders, CINC and ADC for the carry, UMULH with its operands
    // swapped, hi the same register as a multiplicand, an addend that is a
    // multiplicand, the flags read after it (by CSET and by the next pair's
    // CINC), and the forms left apart (a second addition that a branch reads,
    // a product overwriting its own multiplicand, an addend that is hi) which
    // must still come out right.  Edge inputs (0, all ones, sign bits) carry
    // out of both additions.
    // (Each snippet's gadget: the step, or for the forms left apart not.
    // The third is not checked: the moves before it that set up an input
    // may take its MUL into their run of pairs.)
    const std::string step = "gadget_mul_wide_acc", apart = "!gadget_mul_wide_acc";
    std::string d = difftest::run_family({"mul wide",
                 {"mul x0, x6, x1\numulh x1, x6, x1\nadds x0, x0, x4\ncinc x1, x1, cs\nadds x0, x0, x3\ncinc x3, x1, cs",
                  "mul x4, x1, x2\numulh x5, x1, x2\nadds x4, x4, x3\ncinc x5, x5, cs\ncset x6, eq\ncset x7, vs",
                  "mul x4, x1, x2\numulh x5, x2, x1\nadds x4, x3, x4\nadc x5, x5, xzr\nadds x4, x6, x4\ncset x0, cs\ncset x7, mi",
                  "mul x4, x1, x2\numulh x2, x1, x2\nadds x4, x4, x1\ncinc x2, x2, cs\nadds x4, x4, x2\ncset x0, hi",
                  "mul x4, x1, x1\numulh x5, x1, x1\nadds x4, x4, x5\ncinc x5, x5, cs",
                  "mul x4, x1, x2\numulh x5, x1, x2\nadds x4, x4, x3\ncinc x5, x5, cs\nadds x4, x4, x6\nb.cs 1f\nmov x0, #1\n1:",
                  "mul x1, x1, x2\numulh x5, x1, x2\nadds x1, x1, x3\ncinc x5, x5, cs",
                  "mul x4, x1, x2\numulh x5, x1, x2\nadds x4, x4, x5\ncinc x5, x5, cs\nadds x4, x4, x5\ncset x0, ne",
                  "mul x4, x1, x2\numulh x5, x1, x2\nadds x4, x4, x3\ncinc x5, x5, cc\nadds x4, x4, x6",
                  "mul x4, x1, x2\numulh x5, x1, x3\nadds x4, x4, x3\ncinc x5, x5, cs",
                  "mul x4, x1, x2\numulh x5, x1, x2\nadds x4, x4, xzr\ncinc x5, x5, cs\nadds x4, x4, x3"},
                 difftest::Values::Bits, 8, 21},
                {step, step, "", step, apart, step, apart, apart, apart, apart, apart});
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, MultiplyAccumulateStoreStep) {
    // The step of a multi-word multiply-accumulate loop (the product plus
    // one or two addends, the store of its low word, the index step and the
    // carry word out of hi) runs as one gadget: whole loops over the scratch
    // page with edge multipliers and carries, with the two loads before it
    // (a multiplicand and the addend, scaled or not, the loaded register
    // also the addend and the carry word) or not, the index scaled or not, ADC or
    // CINC for the carry word, the carry word the index or an addend, the
    // flags read after it (by CSET) and overwritten (by CMP), the compare
    // and branch after it closing the loop or leaving as a side exit, and near
    // misses that stay apart (hi stored, a base that is hi, another
    // register stepped, the carry taken on CC).
    const std::string t = "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nadd x19, x5, #512\nmov x2, #0\n";
    const std::string body = "ldr x1, [x19, x2]\nldr x4, [x5, x2]\nmul x0, x6, x1\numulh x1, x6, x1\n"
                             "adds x0, x0, x4\ncinc x1, x1, cs\nadds x0, x0, x3\n";
    expect_same({"mul acc store",
                 {t + "2: " + body + "str x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\ncmp x2, #0x40\nb.ne 2b",
                  t + body + "str x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\ncset x7, mi\ncset x8, vs\ncset x9, eq",
                  t + "2: ldr x1, [x19, x2, lsl #3]\nmul x0, x6, x1\numulh x1, x6, x1\nadds x0, x0, x3\n"
                      "adc x1, x1, xzr\nstr x0, [x5, x2, lsl #3]\nadd x2, x2, #1\nadc x3, x1, xzr\ncmp x2, #8\nb.lo 2b",
                  t + "mul x0, x6, x7\numulh x1, x7, x6\nadds x0, x3, x0\ncinc x1, x1, cs\nadds x0, x4, x0\n"
                      "str x0, [x5, x2]\nadd x2, x2, #16\ncinc x2, x1, cs\ncset x8, hs",
                  t + "mul x0, x6, x7\numulh x1, x6, x7\nadds x0, x0, x3\ncinc x1, x1, cs\n"
                      "str x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\ncset x8, hi",
                  t + "mul x0, x6, x7\numulh x1, x6, x7\nadds x0, x0, x3\ncinc x1, x1, cs\nadds x0, x0, x4\n"
                      "str x0, [x5, x2]\nadd x2, x2, #1, lsl #12\ncinc x4, x1, cs\ncmn x4, #1",
                  t + body + "str x1, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs",
                  t + "mov x1, x5\nmul x0, x6, x7\numulh x1, x6, x7\nadds x0, x0, x3\ncinc x1, x1, cs\n"
                      "mov x1, x5\nstr x0, [x1, x2]\nadd x2, x2, #8\ncinc x3, x1, cs",
                  t + body + "str x0, [x5, x2]\nadd x7, x2, #8\ncinc x3, x1, cs",
                  t + body + "str x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cc\ncset x7, lt",
                  t + "ldr x7, [x19, x2, lsl #3]\nldr x4, [x5, x2, lsl #3]\nmul x0, x7, x6\numulh x1, x7, x6\n"
                      "adds x0, x4, x0\nadc x1, x1, xzr\nstr x0, [x5, x2, lsl #3]\nadd x2, x2, #1\ncinc x3, x1, cs\n"
                      "cset x8, ne",
                  t + "ldr x6, [x19, x2]\nldr x3, [x5, x2]\nmul x0, x6, x6\numulh x1, x6, x6\nadds x0, x0, x3\n"
                      "cinc x1, x1, cs\nadds x0, x0, x6\nstr x0, [x19, x2]\nadd x2, x2, #8\ncinc x6, x1, cs",
                  t + "mov x7, #8\nldr x1, [x19, x7]\nldr x4, [x5, x2]\n" + body.substr(body.find("mul")) +
                      "str x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs",
                  t + "and x7, x7, #0x38\n" + body + "str x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\n"
                      "cmp x2, x7\nb.eq 1f\nmov x8, #1\n1:",
                  t + "2: " + body + "str x0, [x5, x2]\nadd x2, x2, #16\ncinc x3, x1, cs\ncmp w2, #0x30\nb.lo 2b\n"
                      "cset x8, ne",
                  t + "mov x9, #0\n3: mov x2, #0\n2: " + body + "str x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\n"
                      "cmp x2, #0x20\nb.ne 2b\nadd x9, x9, #1\ncmp x9, #3\nb.ne 3b"},
                 difftest::Values::Bits, 8, 25});
}

TEST(JitDiff, MultiplyAccumulateLoop) {
    // A whole row of a schoolbook multiplication (two loads, the product
    // plus the loaded word and the carry word, the store, the index step,
    // the compare and the branch back) runs as one gadget: unscaled and
    // scaled indices, CINC and ADC, the multiplicand either loaded word and
    // the carry word either addend, hi the loaded multiplicand or a register
    // of its own, a compare with an immediate or a register (trip counts
    // from the inputs), of X or W registers, NE and LO, the store beside the
    // loads or into a third array, loads that read what the round before
    // stored, arrays that run into the next page (aligned, and unaligned so
    // that one access straddles the pages), more rounds than the gadget runs
    // before it leaves to the loop, and near misses that stay apart.  Edge
    // multipliers and carries come from the inputs; x12 sums the words
    // stored (x15 bytes from x5) after the loop.
    struct Loop {
        const char *setup, *body, *close, *gadget;
    };
    const char* row = "ldr x1, [x19, x2]\nldr x4, [x5, x2]\nmul x0, x6, x1\numulh x1, x6, x1\nadds x0, x0, x4\n"
                      "cinc x1, x1, cs\nadds x0, x0, x3\nstr x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\n";
    const char* scaled = "ldr x1, [x19, x2, lsl #3]\nldr x4, [x5, x2, lsl #3]\nmul x0, x4, x6\numulh x9, x6, x4\n"
                         "adds x0, x3, x0\nadc x9, x9, xzr\nadds x0, x0, x1\nstr x0, [x5, x2, lsl #3]\nadd x2, x2, #1\n"
                         "adc x3, x9, xzr\n";
    const char* trips = "and x7, x7, #0x1f8\nadd x7, x7, #8\n";
    static const Loop loops[] = {
        {"", row, "cmp x2, #0x100\nb.ne 2b", "gadget_mac_loop<1u, false, true>"},
        {trips, row, "cmp x2, x7\nb.ne 2b", "gadget_mac_loop<1u, false, true>"},
        {trips, row, "cmp x2, x7\nb.lo 2b", "gadget_mac_loop<3u, false, true>"},
        {trips, row, "cmp w2, w7\nb.ne 2b", "gadget_mac_loop<1u, false, false>"},
        {"", row, "cmp w2, #0x48\nb.lo 2b", "gadget_mac_loop<3u, false, false>"},
        {"", scaled, "cmp x2, #40\nb.lo 2b", "gadget_mac_loop<3u, true, true>"},
        {"and x7, x7, #63\nadd x7, x7, #1\n", scaled, "cmp x2, x7\nb.ne 2b", "gadget_mac_loop<1u, true, true>"},
        {"add x21, x5, #1024\n",
         "ldr x4, [x21, x2]\nldr x1, [x19, x2]\nmul x0, x1, x6\numulh x1, x1, x6\nadds x0, x0, x3\n"
         "cinc x1, x1, cs\nadds x0, x0, x4\nstr x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\n",
         "cmp x2, #0x40\nb.ne 2b", "gadget_mac_loop<1u, true, true>"},
        {"mov x19, x5\nadd x5, x5, #8\n", row, "cmp x2, #0x38\nb.ne 2b", "gadget_mac_loop<1u, false, true>"},
        {"add x5, x5, #4064\nsub x19, x5, #2000\nmov x15, #128\n", row, "cmp x2, #0x80\nb.ne 2b",
         "gadget_mac_loop<1u, false, true>"},
        {"add x5, x5, #4061\nsub x19, x5, #1001\nmov x15, #128\n", row, "cmp x2, #0x80\nb.ne 2b",
         "gadget_mac_loop<1u, false, true>"},
        {"add x19, x5, #3\nmov x7, #5000\nmov x15, #5000\n",
         "ldr x1, [x19, x2]\nldr x4, [x5, x2]\nmul x0, x6, x1\numulh x1, x6, x1\nadds x0, x0, x4\n"
         "cinc x1, x1, cs\nadds x0, x0, x3\nstr x0, [x5, x2]\nadd x2, x2, #1\ncinc x3, x1, cs\n",
         "cmp x2, x7\nb.ne 2b", "gadget_mac_loop<1u, false, true>"},
        {"", row, "cmp x2, #0x40\nb.ne 3f\nmov x8, #1\n3:", "!gadget_mac_loop"},
        {"", row, "cmp x2, #0x40\nb.eq 2b", "!gadget_mac_loop"},
        {trips, row, "cmp x7, x2\nb.ne 2b", "!gadget_mac_loop"},
        {"",
         "ldr x1, [x19, x2]\nldr x4, [x5, x2]\nmul x0, x3, x1\numulh x1, x3, x1\nadds x0, x0, x4\n"
         "cinc x1, x1, cs\nadds x0, x0, x3\nstr x0, [x5, x2]\nadd x2, x2, #8\ncinc x3, x1, cs\n",
         "cmp x2, #0x40\nb.ne 2b", "!gadget_mac_loop"},
    };
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        cases.push_back(std::string("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nadd x19, x5, #512\nmov x2, #0\n"
                                    "mov x15, #512\n") +
                        l.setup + ".balign 64\n2: " + l.body + l.close +
                        "\nmov x12, #0\nmov x13, #0\n4: ldr x14, [x5, x13]\neor x12, x14, x12, ror #7\n"
                        "add x13, x13, #8\ncmp x13, x15\nb.ne 4b");
        gadgets.push_back(l.gadget);
    }
    std::string d = difftest::run_family({"mac loop", cases, difftest::Values::Bits, 3, 31}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, TableCrcStep) {
    // The byte-at-a-time table CRC step runs as one gadget: the AND and the
    // UBFIZ forms of the index (both widths), the CRC either source of the
    // first EOR, the byte the CRC's own register, the table based on the CRC
    // register, the byte or the CRC just written by the instruction before,
    // whole CRC loops over the scratch page, the byte loaded right before
    // (register offset and index step, or post-index either way, the byte
    // the CRC's register too), and near misses that stay apart (another
    // shift, another index or table register, the CRC overwritten by the
    // index, the CRC the stepped register), and a table that runs on from
    // the scratch page into the next.  x5 holds the table (the scratch
    // page).
    const std::string t = "adrp x5, scratch\nadd x5, x5, :lo12:scratch\n";
    expect_same({"crc step",
                 {t + "eor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8",
                  t + "eor w4, w0, w4\nubfiz x4, x4, #2, #8\nldr w4, [x5, x4]\neor w0, w4, w0, lsr #8",
                  t + "eor w4, w1, w2\nand w4, w4, #0xff\nldr w4, [x5, x4, lsl #2]\neor w2, w4, w2, lsr #8",
                  t + "eor w4, w2, w1\nubfiz w4, w4, #2, #8\nldr w4, [x5, x4]\neor w2, w4, w2, lsr #8",
                  t + "eor w4, w2, w2\nand x4, x4, #0xff\nldr w4, [x5, x4, lsl #2]\neor w2, w4, w2, lsr #8",
                  t + "mov x3, x5\neor w4, w1, w3\nand x4, x4, #0xff\nldr w4, [x3, x4, lsl #2]\neor w3, w4, w3, lsr #8",
                  t + "ldrb w0, [x5, #9]\neor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\n"
                      "eor w3, w0, w3, lsr #8",
                  t + "add w3, w3, #1\neor w4, w0, w3\nubfiz x4, x4, #2, #8\nldr w4, [x5, x4]\neor w3, w4, w3, lsr #8",
                  t + "mov x6, x5\nadd x7, x5, #37\n2: ldrb w4, [x6], #1\neor w4, w0, w4\nubfiz x4, x4, #2, #8\n"
                      "ldr w4, [x5, x4]\neor w0, w4, w0, lsr #8\ncmp x6, x7\nb.ne 2b",
                  t + "mov x1, #0\n2: ldrb w0, [x5, x1]\nadd x1, x1, #1\neor w0, w0, w3\nand x0, x0, #0xff\n"
                      "ldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8\ncmp x1, #29\nb.cc 2b",
                  t + "mov x1, #3\nldrb w0, [x5, x1]\nadd x1, x1, #1\neor w0, w0, w3\nand x0, x0, #0xff\n"
                      "ldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8",
                  t + "add x6, x5, #7\nldrb w4, [x6], #-3\neor w4, w0, w4\nubfiz x4, x4, #2, #8\nldr w4, [x5, x4]\n"
                      "eor w0, w4, w0, lsr #8",
                  t + "add x6, x5, #7\nldrb w3, [x6], #1\neor w4, w3, w3\nubfiz x4, x4, #2, #8\nldr w4, [x5, x4]\n"
                      "eor w3, w4, w3, lsr #8",
                  t + "mov x1, #5\nadd w3, w3, #1\nldrb w0, [x5, x1]\nadd x1, x1, #2\neor w0, w3, w0\n"
                      "and w0, w0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8",
                  t + "mov x1, #3\nldrb w0, [x5, x1]\nadd x1, x1, #1\neor w0, w0, w1\nand x0, x0, #0xff\n"
                      "ldr w0, [x5, x0, lsl #2]\neor w1, w0, w1, lsr #8",
                  t + "add x3, x5, #9\nldrb w0, [x3], #1\neor w0, w0, w3\nand x0, x0, #0xff\n"
                      "ldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8",
                  t + "eor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #7",
                  t + "eor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsl #8",
                  t + "eor w0, w0, w3\nand x2, x0, #0xff\nldr w0, [x5, x2, lsl #2]\neor w3, w0, w3, lsr #8",
                  t + "mov x6, x5\neor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x6, x0, lsl #2]\neor w3, w0, w4, lsr #8",
                  t + "eor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w0, w0, w0, lsr #8",
                  t + "eor w0, w0, w3\nand x0, x0, #0x7f\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8",
                  t + "add x5, x5, #3584\neor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8",
                  t + "add x5, x5, #3584\nmov x1, #0\n2: ldrb w0, [x5, x1]\nadd x1, x1, #1\neor w0, w0, w3\n"
                      "and x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8\ncmp x1, #29\nb.cc 2b"},
                 difftest::Values::Bits, 8, 24});
}

TEST(JitDiff, TableCrcLoops) {
    // The table CRC's whole loop, its byte load and the compare and branch
    // back with it, runs as one gadget: the register-offset walk (steps of
    // 1, 3 and 4096) and the post-index one (up by 1 and 2, down by 1), the
    // four shapes of the step (AND or UBFIZ, the byte its own register or
    // the index's, the CRC either source), every condition that ends a walk
    // on a compare of two values, the compare either way round and against
    // an immediate.  Walks start at offsets from the inputs, so that some
    // run on into the next page; others start 64 bytes before a page's end
    // and run up across it, or down across it from past it (both forms);
    // some are longer than the rounds the gadget takes at a time (both
    // forms, up and down), so that it leaves at the head and comes back.
    // One table runs into the next page, another does so with an entry
    // that straddles the two (their rounds go the ordinary way).  The same
    // loops tested at their head (the body a B back to the compare), which
    // may run no round at all.  The CRC starts from the inputs' 64 bits.
    // Near misses stay ordinary: a 32-bit compare or step, a condition on
    // the sign alone, a branch to the instruction before the load, and
    // registers the gadget needs apart shared.  (Each loop
    // starts a line of 64 bytes, so that none runs across a page of code,
    // which keeps a loop apart.)
    struct Step {
        const char* byte;
        const char* body;
    };
    static const Step steps[] = {
        {"w0", "eor w0, w0, w3\nand x0, x0, #0xff\nldr w0, [x5, x0, lsl #2]\neor w3, w0, w3, lsr #8\n"},
        {"w4", "eor w10, w3, w4\nubfiz x10, x10, #2, #8\nldr w10, [x5, x10]\neor w3, w10, w3, lsr #8\n"},
        {"w4", "eor w4, w11, w4\nand w4, w4, #0xff\nldr w4, [x5, x4, lsl #2]\neor w11, w4, w11, lsr #8\n"},
        {"w12", "eor w13, w12, w14\nubfiz w13, w13, #2, #8\nldr w13, [x5, x13]\neor w14, w13, w14, lsr #8\n"},
    };
    // setup, load (B for the byte's register), compare and branch, gadget.
    struct Loop {
        const char* setup;
        const char* load;
        const char* close;
        const char* gadget;
        bool top = false;  // compare and branch at the head, B back to it
    };
    static const Loop loops[] = {
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.ne", "gadget_crc_loop<true, 1u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.lo", "gadget_crc_loop<true, 3u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x7, x1\nb.hi", "gadget_crc_loop<true, 3u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x7, x1\nb.hs", "gadget_crc_loop<true, 9u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.ls", "gadget_crc_loop<true, 9u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.lt", "gadget_crc_loop<true, 11u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x7, x1\nb.gt", "gadget_crc_loop<true, 11u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.le", "gadget_crc_loop<true, 13u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x7, x1\nb.ge", "gadget_crc_loop<true, 13u, false>"},
        {"mov x1, #0\nmov x7, #1\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.eq", "gadget_crc_loop<true, 0u, false>"},
        {"mov x1, #2\n", "ldrb B, [x6, x1]\nadd x1, x1, #3\n", "cmp x1, x7\nb.lo", "gadget_crc_loop<true, 3u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, #29\nb.cc", "gadget_crc_loop<true, 3u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1, lsl #12\n", "cmp x1, #2, lsl #12\nb.lo",
         "gadget_crc_loop<true, 3u, false>"},
        {"mov x1, #0\nand x7, x4, #255\nadd x7, x7, #1, lsl #12\nadd x7, x7, #4\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.ne",
         "gadget_crc_loop<true, 1u, false>"},
        {"add x8, x6, x7\n", "ldrb B, [x6], #1\n", "cmp x6, x8\nb.ne", "gadget_crc_loop<false, 1u, false>"},
        {"add x8, x6, x7\n", "ldrb B, [x6], #1\n", "cmp x8, x6\nb.ne", "gadget_crc_loop<false, 1u, false>"},
        {"add x8, x6, x7\n", "ldrb B, [x6], #1\n", "cmp x6, x8\nb.lo", "gadget_crc_loop<false, 3u, false>"},
        {"add x8, x6, x7\n", "ldrb B, [x6], #2\n", "cmp x6, x8\nb.lo", "gadget_crc_loop<false, 3u, false>"},
        {"mov x8, x6\nadd x6, x6, x7\n", "ldrb B, [x6], #-1\n", "cmp x6, x8\nb.hi", "gadget_crc_loop<false, 8u, false>"},
        {"mov x8, x6\nadd x6, x6, x7\n", "ldrb B, [x6], #-1\n", "cmp x8, x6\nb.lo", "gadget_crc_loop<false, 8u, false>"},
        {"mov x8, x6\nadd x6, x6, x7\n", "ldrb B, [x6], #-1\n", "cmp x6, x8\nb.ne", "gadget_crc_loop<false, 1u, false>"},
        {"add x5, x5, #3584\nmov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.ne",
         "gadget_crc_loop<true, 1u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp w1, w7\nb.ne", "!gadget_crc_loop"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.mi", "!gadget_crc_loop"},
        {"add x8, x6, x7\n", "add x9, x9, #1\nldrb B, [x6], #1\n", "cmp x6, x8\nb.ne", "!gadget_crc_loop"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.ne", "gadget_crc_loop<true, 1u, true>", true},
        {"mov x1, #0\nmov x7, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.ne",
         "gadget_crc_loop<true, 1u, true>", true},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x7, x1\nb.hi", "gadget_crc_loop<true, 3u, true>", true},
        {"mov x1, #1\n", "ldrb B, [x6, x1]\nadd x1, x1, #2\n", "cmp x1, #29\nb.ls", "gadget_crc_loop<true, 9u, true>", true},
        {"mov x1, #0\nand x7, x4, #255\nadd x7, x7, #1, lsl #12\nadd x7, x7, #4\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.lt",
         "gadget_crc_loop<true, 11u, true>", true},
        {"add x8, x6, x7\n", "ldrb B, [x6], #1\n", "cmp x6, x8\nb.ne", "gadget_crc_loop<false, 1u, true>", true},
        {"add x8, x6, x7\n", "ldrb B, [x6], #1\n", "cmp x8, x6\nb.hi", "gadget_crc_loop<false, 3u, true>", true},
        {"add x5, x5, #3584\nadd x8, x6, x7\n", "ldrb B, [x6], #1\n", "cmp x6, x8\nb.ne", "gadget_crc_loop<false, 1u, true>",
         true},
        {"add x8, x6, x7\n", "ldrb B, [x6], #1\n", "cmp w6, w8\nb.ne", "!gadget_crc_loop", true},
        {"add x6, x5, #4032\nmov x1, #0\nlsl x7, x7, #1\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.lo",
         "gadget_crc_loop<true, 3u, false>"},
        {"add x6, x5, #4032\nadd x8, x6, x7, lsl #1\n", "ldrb B, [x6], #1\n", "cmp x6, x8\nb.lo",
         "gadget_crc_loop<false, 3u, false>"},
        {"add x8, x5, #4032\nadd x6, x8, x7, lsl #1\n", "ldrb B, [x6], #-1\n", "cmp x6, x8\nb.hi",
         "gadget_crc_loop<false, 8u, false>"},
        {"add x8, x6, x7\nadd x8, x8, #1, lsl #12\nadd x8, x8, #304\n", "ldrb B, [x6], #1\n", "cmp x8, x6\nb.ne",
         "gadget_crc_loop<false, 1u, false>"},
        {"mov x8, x6\nadd x6, x6, #1, lsl #12\nadd x6, x6, x7\nadd x6, x6, #304\n", "ldrb B, [x6], #-1\n", "cmp x6, x8\nb.ne",
         "gadget_crc_loop<false, 1u, false>"},
        {"add x5, x5, #3586\nmov x1, #0\n", "ldrb B, [x6, x1]\nadd x1, x1, #1\n", "cmp x1, x7\nb.ne",
         "gadget_crc_loop<true, 1u, false>"},
        {"mov x1, #0\n", "ldrb B, [x6, x1]\nadd w1, w1, #1\n", "cmp x1, x7\nb.ne", "!gadget_crc_loop"},
    };
    std::vector<std::string> cases, gadgets;
    unsigned n = 0;
    for (const Loop& l : loops)
        for (unsigned v = 0; v < 2; v++, n++) {
            const Step& st = steps[n % 4];
            std::string load = l.load;
            load.replace(load.find('B'), 1, st.byte);
            const std::string loop = l.top ? std::string(".balign 64\n3: ") + l.close + " 2f\nb 4f\n2: " + load + st.body +
                                                 "b 3b\n4:"
                                           : std::string(".balign 64\n2: ") + load + st.body + l.close + " 2b";
            cases.push_back(std::string("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x9, x2, #2047\nadd x6, x5, x9\n"
                                        "and x7, x4, #63\nadd x7, x7, #1\n") +
                            l.setup + loop);
            gadgets.push_back(l.gadget);
        }
    // Near misses that share a register the gadget keeps apart, on the
    // first step (I x0, B w0, C w3, T x5): the end the index, the table
    // the walk's pointer, the base the index, the end the table.
    static const char* shared[] = {
        "mov x1, #0\n.balign 64\n2: ldrb w0, [x6, x1]\nadd x1, x1, #1\nS cmp x0, x1\nb.lo 2b",
        "add x8, x5, x7\n.balign 64\n2: ldrb w0, [x5], #1\nS cmp x5, x8\nb.lo 2b",
        "lsr x1, x6, #1\nadd x7, x1, x7\n.balign 64\n2: ldrb w0, [x1, x1]\nadd x1, x1, #1\nS cmp x1, x7\nb.lo 2b",
        "mov x1, #0\n.balign 64\n2: ldrb w0, [x6, x1]\nadd x1, x1, #1\nS cmp x5, x1\nb.lo 2b",
    };
    for (const char* c : shared)
        for (unsigned v = 0; v < 2; v++) {
            std::string body = c;
            body.replace(body.find('S'), 2, steps[0].body);
            cases.push_back(std::string("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x9, x2, #2047\nadd x6, x5, x9\n"
                                        "and x7, x4, #63\nadd x7, x7, #1\n") +
                            body);
            gadgets.push_back("!gadget_crc_loop");
        }
    std::string d = difftest::run_family({"crc loop", cases, difftest::Values::Bits, 3, 29}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, DecimalDigitLoops) {
    // A byte scanner's digit case (num = num * 10 + c - '0' while the
    // index stays below the length and the byte is a digit) runs as one
    // gadget from its head.  The snippet writes a run of digits (from an
    // input's phase), then an input's byte that may or may not be one,
    // and scans them from index -1 with the number's two registers from
    // the inputs (so the sums wrap): the scan leaves at the bound (a
    // length that stops before the last byte or takes it) or at the
    // first non-digit.  gcc's registers and others; the conditions of
    // both branches varied (signed and unsigned, another immediate, the
    // letters' SUB); runs longer than the rounds the gadget takes at a
    // time; text that runs across a page end.  Near misses stay
    // ordinary: the number's registers shared, another shift, a 32-bit
    // index step, a condition on the sign alone.
    struct Regs {
        const char *a, *d, *m, *i, *n, *b, *c, *t;
    };
    static const Regs gcc = {"4", "0", "8", "1", "20", "7", "2", "5"};
    static const Regs other = {"15", "16", "17", "12", "13", "14", "10", "11"};
    static const Regs shared = {"8", "0", "8", "1", "20", "7", "2", "5"};  // the number's two registers one
    struct Loop {
        const Regs* r;
        const char *c1, *c2, *zero, *top;
        unsigned off, base, len;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;  // a near miss's change to the loop
    };
    static const Loop loops[] = {
        {&gcc, "hs", "ls", "0x30", "9", 1023, 0, 1, "gadget_digit_loop<2u, 9u>"},
        {&other, "hs", "ls", "0x30", "9", 1023, 0, 1, "gadget_digit_loop<2u, 9u>"},
        {&gcc, "eq", "lo", "0x30", "10", 1023, 0, 1, "gadget_digit_loop<0u, 3u>"},
        {&other, "ge", "le", "0x30", "9", 255, 0, 1, "gadget_digit_loop<10u, 13u>"},
        {&gcc, "hi", "lt", "0x30", "10", 255, 0, 1, "gadget_digit_loop<8u, 11u>"},
        {&other, "hs", "ls", "0x61", "25", 1023, 0, 1, "gadget_digit_loop<2u, 9u>"},
        {&gcc, "hs", "ls", "0x30", "9", 7, 0, 4095, "gadget_digit_loop<2u, 9u>"},
        {&other, "eq", "ls", "0x30", "9", 63, 3990, 100, "gadget_digit_loop<0u, 9u>"},
        {&gcc, "hs", "ls", "0x30", "9", 63, 4060, 1, "gadget_digit_loop<2u, 9u>"},
        {&shared, "hs", "ls", "0x30", "9", 1023, 0, 1, "!gadget_digit_loop"},
        {&gcc, "hs", "ls", "0x30", "9", 1023, 0, 1, "!gadget_digit_loop", "x{A}, lsl #2", "x{A}, lsl #3"},
        {&gcc, "hs", "ls", "0x30", "9", 1023, 0, 1, "!gadget_digit_loop", "add x{I}, x{I}", "add w{I}, w{I}"},
        {&gcc, "hs", "mi", "0x30", "9", 1023, 0, 1, "!gadget_digit_loop"},
    };
    // Each {KEY} of the text replaced by its value.
    using Keys = std::vector<std::pair<const char*, std::string>>;
    auto substitute = [](std::string s, const Keys& keys) {
        for (const auto& [key, value] : keys)
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
        return s;
    };
    auto fill = [&](const std::string& s, const Loop& l) {
        const Regs& r = *l.r;
        return substitute(s, {
                                 {"{A}", r.a},   {"{D}", r.d},   {"{M}", r.m},    {"{I}", r.i},
                                 {"{N}", r.n},   {"{B}", r.b},   {"{C}", r.c},    {"{T}", r.t},
                                 {"{C1}", l.c1}, {"{C2}", l.c2}, {"{Z}", l.zero}, {"{K}", l.top},
                                 {"{OFF}", std::to_string(l.off)}, {"{BASE}", std::to_string(l.base)},
                                 {"{LEN}", std::to_string(l.len)},
                             });
    };
    const std::string setup =
        "adrp x{B}, scratch\nadd x{B}, x{B}, :lo12:scratch\nand x23, x2, #{OFF}\nadd x{B}, x{B}, x23\n"
        "add x{B}, x{B}, #{BASE}\nand x{N}, x3, #63\nadd x{N}, x{N}, #{LEN}\nand w21, w6, #7\nmov x22, #0\n"
        "5: add w23, w21, #{Z}\nstrb w23, [x{B}, x22]\nadd w21, w21, #7\nsub w24, w21, #10\ncmp w21, #10\n"
        "csel w21, w24, w21, hs\nadd x22, x22, #1\ncmp x22, x{N}\nb.lo 5b\n"
        "strb w10, [x{B}, x22]\nadd x{N}, x{N}, x11, lsr #63\nmov x{I}, #-1\n.balign 64\n";
    const std::string loop =
        "1: add x{A}, x{D}, x{M}, lsl #1\nadd x{I}, x{I}, #1\ncmp x{I}, x{N}\nb.{C1} 3f\nldrb w{C}, [x{B}, x{I}]\n"
        "add x{M}, x{A}, x{A}, lsl #2\nsub w{D}, w{C}, #{Z}\nand w{T}, w{D}, #0xff\nsxtw x{D}, w{D}\n"
        "cmp w{T}, #{K}\nb.{C2} 1b\n";
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        std::string body = loop;
        if (l.from) body.replace(body.find(l.from), strlen(l.from), l.to);
        cases.push_back(fill(setup + body + "mov x25, #1\n3:", l));
        gadgets.push_back(l.gadget);
    }
    // clang's layout: a multiply-add by a register (10, or an input), the
    // bytes left counted down, a walking pointer.  Near misses: MSUB, the
    // product not of the number, the digit's register the byte's.
    struct Madd {
        const char *n, *ten, *d, *k, *p, *c;
        const char *c1, *c2, *top, *ten_set;
        unsigned off, base, len;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;
    };
    static const Madd madds[] = {
        {"15", "10", "0", "17", "16", "18", "eq", "ls", "9", "mov x10, #10\n", 1023, 0, 1, "gadget_digit_madd_loop<0u, 9u>"},
        {"3", "4", "5", "6", "7", "8", "lo", "lo", "10", "", 1023, 0, 1, "gadget_digit_madd_loop<3u, 3u>"},
        {"15", "10", "0", "17", "16", "18", "eq", "ls", "9", "mov x10, #10\n", 7, 0, 4095, "gadget_digit_madd_loop<0u, 9u>"},
        {"3", "4", "5", "6", "7", "8", "eq", "ls", "9", "mov x4, #10\n", 63, 4060, 1, "gadget_digit_madd_loop<0u, 9u>"},
        {"15", "10", "0", "17", "16", "18", "eq", "ls", "9", "", 1023, 0, 1, "!gadget_digit_madd_loop", "madd", "msub"},
        {"15", "10", "0", "17", "16", "18", "eq", "ls", "9", "", 1023, 0, 1, "!gadget_digit_madd_loop",
         "x{NUM}, x{NUM}, x{TEN}", "x{NUM}, x{TEN}, x{TEN}"},
        {"15", "10", "18", "17", "16", "18", "eq", "ls", "9", "", 1023, 0, 1, "!gadget_digit_madd_loop"},
    };
    const std::string madd_setup =
        "adrp x{P}, scratch\nadd x{P}, x{P}, :lo12:scratch\nand x23, x2, #{OFF}\nadd x{P}, x{P}, x23\n"
        "add x{P}, x{P}, #{BASE}\nand x{CNT}, x3, #63\nadd x{CNT}, x{CNT}, #{LEN}\nand w21, w6, #7\nmov x22, #0\n"
        "5: add w23, w21, #0x30\nstrb w23, [x{P}, x22]\nadd w21, w21, #7\nsub w24, w21, #10\ncmp w21, #10\n"
        "csel w21, w24, w21, hs\nadd x22, x22, #1\ncmp x22, x{CNT}\nb.lo 5b\n"
        "strb w1, [x{P}, x22]\nadd x{CNT}, x{CNT}, x11, lsr #63\nsub x{P}, x{P}, #1\n{TENSET}.balign 64\n";
    const std::string madd_loop =
        "1: madd x{NUM}, x{NUM}, x{TEN}, x{DIG}\nsubs x{CNT}, x{CNT}, #1\nadd x{P}, x{P}, #1\nb.{C1} 3f\n"
        "ldrb w{CH}, [x{P}]\nsub w{DIG}, w{CH}, #0x30\ncmp w{DIG}, #{K}\nb.{C2} 1b\n";
    for (const Madd& m : madds) {
        std::string text = madd_setup + madd_loop + "mov x25, #1\n3:";
        if (m.from) text.replace(text.rfind(m.from), strlen(m.from), m.to);
        cases.push_back(substitute(text, {
                                             {"{NUM}", m.n}, {"{TEN}", m.ten}, {"{DIG}", m.d}, {"{CNT}", m.k},
                                             {"{P}", m.p},   {"{CH}", m.c},    {"{C1}", m.c1}, {"{C2}", m.c2},
                                             {"{K}", m.top}, {"{TENSET}", m.ten_set},
                                             {"{OFF}", std::to_string(m.off)}, {"{BASE}", std::to_string(m.base)},
                                             {"{LEN}", std::to_string(m.len)},
                                         }));
        gadgets.push_back(m.gadget);
    }
    std::string d = difftest::run_family({"digit loop", cases, difftest::Values::Bits, 6, 31}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, PartitionLoops) {
    // A quicksort's partition, both scans and the exchange as clang lays
    // them out, runs as one gadget from its head.  The snippet fills an
    // array of its own from an input (random values of the whole width, or
    // a few values that repeat, between two sentinels every scan stops
    // at), takes its middle element as the pivot and partitions it; the
    // flags it leaves with and a sum of the whole array follow it.  Both
    // widths, gcc's and other registers, the compares either way round,
    // the scans' conditions signed and unsigned, with and without the
    // pivot itself, a second pivot register, arrays across pages and
    // longer than the loads the gadget takes at a time.  Near misses stay
    // ordinary: a 32-bit compare of the indices, the exchange's stores
    // swapped, the pivot written in the loop, the jump home past the head.
    struct Regs {
        const char *j, *jh, *i, *t, *a, *b, *q, *r, *base, *p, *p2;
    };
    static const Regs clang = {"9", "22", "20", "10", "11", "13", "12", "14", "23", "8", "8"};
    static const Regs other = {"1", "2", "3", "4", "5", "6", "7", "15", "16", "17", "0"};
    static const Regs pivot_written = {"9", "22", "20", "10", "11", "13", "8", "14", "23", "8", "8"};
    struct Loop {
        const Regs* r;
        bool wide;
        const char *c0, *cmp1, *c1, *cmp2, *c2, *c3;
        bool is_signed;
        const char* values;  // x27 from the random x26
        unsigned nmask, off;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;  // a near miss's change to the loop
    };
    static const char* kFull = "mov x27, x26";
    static const char* kFew = "and x27, x26, #7\nadd x27, x27, #1";
    static const char* kTwo = "and x27, x26, #1\nadd x27, x27, #1";
    static const Loop loops[] = {
        {&clang, false, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kFull, 63, 0, "gadget_partition_loop<4u, false, false>"},
        {&clang, false, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kFew, 511, 4072, "gadget_partition_loop<4u, false, false>"},
        {&other, false, "gt", "P, A", "hi", "P2, B", "lo", "gt", false, kFull, 255, 0, "gadget_partition_loop<4u, true, true>"},
        {&clang, false, "gt", "A, P", "lt", "P2, B", "lt", "gt", true, kFull, 127, 0, "gadget_partition_loop<4u, false, true>"},
        {&other, false, "ge", "A, P", "ls", "B, P2", "hs", "ge", false, kFew, 63, 0, "gadget_partition_loop<4u, false, false>"},
        {&clang, false, "gt", "P, A", "ge", "B, P2", "ge", "gt", true, kTwo, 63, 0, "gadget_partition_loop<4u, true, false>"},
        {&clang, false, "lt", "A, P", "lo", "B, P2", "hi", "gt", false, kFull, 63, 0, "gadget_partition_loop<4u, false, false>"},
        {&clang, false, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kTwo, 8191, 8, "gadget_partition_loop<4u, false, false>"},
        {&clang, true, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kFull, 63, 0, "gadget_partition_loop<8u, false, false>"},
        {&other, true, "gt", "A, P", "lt", "B, P2", "gt", "gt", true, kFull, 255, 4088, "gadget_partition_loop<8u, false, false>"},
        {&other, true, "gt", "P, A", "gt", "P2, B", "le", "gt", true, kFew, 1023, 0, "gadget_partition_loop<8u, true, true>"},
        {&clang, true, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kTwo, 8191, 0, "gadget_partition_loop<8u, false, false>"},
        {&clang, false, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kFull, 63, 0, "!gadget_partition_loop",
         "cmp x{I}, x{JH}\nb.{C0}", "cmp w{I}, w{JH}\nb.{C0}"},
        {&clang, false, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kFull, 63, 0, "!gadget_partition_loop", "{W}{B}, [x{Q}",
         "{W}{A}, [x{Q}"},
        {&pivot_written, false, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kFew, 63, 0, "!gadget_partition_loop"},
        {&clang, true, "gt", "A, P", "lo", "B, P2", "hi", "gt", false, kFull, 63, 0, "!gadget_partition_loop", "b 1b\n3:", "b 8b\n3:"},
    };
    using Keys = std::vector<std::pair<const char*, std::string>>;
    auto substitute = [](std::string s, const Keys& keys) {
        for (const auto& [key, value] : keys)
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
        return s;
    };
    // x24 the elements' count, x25 the index, x26 the random state, x27 and
    // x19 scratch, x21 the flags the loop left.
    const std::string setup =
        ".pushsection .bss\n.balign 4096\n7: .space {BYTES}\n.popsection\n"
        "adrp x{BASE}, 7b\nadd x{BASE}, x{BASE}, :lo12:7b\nadd x{BASE}, x{BASE}, #{OFF}\n"
        "and x24, x2, #{NMASK}\nadd x24, x24, #1\norr x26, x1, #1\n"
        "mov x27, #{LOW}\nstr {W}27, [x{BASE}]\nmov x25, #1\n"
        "5: eor x26, x26, x26, lsl #13\neor x26, x26, x26, lsr #7\neor x26, x26, x26, lsl #17\n{VALUES}\n"
        "str {W}27, [x{BASE}, x25, lsl #{S}]\nadd x25, x25, #1\ncmp x25, x24\nb.ls 5b\n"
        "mov x27, #{HIGH}\nstr {W}27, [x{BASE}, x25, lsl #{S}]\n"
        "add x27, x24, #1\nlsr x27, x27, #1\nldr {W}{P}, [x{BASE}, x27, lsl #{S}]\nmov x{P2}, x{P}\n"
        "mov x{I}, #1\nmov x{JH}, x24\nmsr nzcv, xzr\n.balign 128\n";
    const std::string loop =
        "1: mov x{J}, x{JH}\n8: cmp x{I}, x{JH}\nb.{C0} 3f\nmov x{T}, x{I}\n"
        "2: ldr {W}{A}, [x{BASE}, x{T}, lsl #{S}]\nadd x{T}, x{T}, #1\ncmp {CMP1}\nb.{C1} 2b\n"
        "sub x{I}, x{T}, #1\nadd x{Q}, x{BASE}, x{T}, lsl #{S}\n"
        "4: ldr {W}{B}, [x{BASE}, x{J}, lsl #{S}]\nsub x{J}, x{J}, #1\ncmp {CMP2}\nb.{C2} 4b\n"
        "add x{JH}, x{J}, #1\ncmp x{I}, x{JH}\nb.{C3} 1b\nadd x{R}, x{BASE}, x{J}, lsl #{S}\nmov x{I}, x{T}\n"
        "mov x{JH}, x{J}\nstur {W}{B}, [x{Q}, #-{SIZE}]\nstr {W}{A}, [x{R}, #{SIZE}]\nb 1b\n3:";
    const std::string sum =
        "\nmrs x21, nzcv\nmov x19, #0\nmov x25, #0\nadd x24, x24, #1\n"
        "6: ldr {W}27, [x{BASE}, x25, lsl #{S}]\nadd x19, x19, x19, lsl #5\nadd x19, x19, x27\n"
        "add x25, x25, #1\ncmp x25, x24\nb.ls 6b\n";
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        const Regs& r = *l.r;
        std::string body = loop;
        if (l.from) {
            const size_t at = body.find(l.from);
            ASSERT_NE(at, std::string::npos) << l.from;
            body.replace(at, strlen(l.from), l.to);
        }
        const unsigned size = l.wide ? 8 : 4;
        const std::string w = l.wide ? "x" : "w";
        // The sentinels: below and above every value, for the order the
        // scans compare in.
        const char* low = l.is_signed ? (l.wide ? "#0x8000000000000000" : "#0x80000000") : "#0";
        const char* high = l.is_signed ? (l.wide ? "#0x7fffffffffffffff" : "#0x7fffffff") : (l.wide ? "#-1" : "#0xffffffff");
        cases.push_back(substitute(setup + body + sum,
                                   {
                                       {"{CMP1}", l.cmp1[0] == 'A' ? "{W}{A}, {W}{P}" : "{W}{P}, {W}{A}"},
                                       {"{CMP2}", l.cmp2[0] == 'B' ? "{W}{B}, {W}{P2}" : "{W}{P2}, {W}{B}"},
                                       {"{J}", r.j}, {"{JH}", r.jh}, {"{I}", r.i}, {"{T}", r.t}, {"{A}", r.a},
                                       {"{B}", r.b}, {"{Q}", r.q}, {"{R}", r.r}, {"{BASE}", r.base}, {"{P2}", r.p2},
                                       {"{P}", r.p}, {"{C0}", l.c0}, {"{C1}", l.c1}, {"{C2}", l.c2}, {"{C3}", l.c3},
                                       {"{VALUES}", l.values}, {"{LOW}", low + 1}, {"{HIGH}", high + 1},
                                       {"{NMASK}", std::to_string(l.nmask)}, {"{OFF}", std::to_string(l.off)},
                                       {"{BYTES}", std::to_string((l.nmask + 4) * size + l.off)},
                                       {"{S}", l.wide ? "3" : "2"}, {"{SIZE}", std::to_string(size)}, {"{W}", w},
                                   }));
        gadgets.push_back(l.gadget);
    }
    std::string d = difftest::run_family({"partition loop", cases, difftest::Values::Bits, 4, 37}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, HashInsertLoops) {
    // deflate's loop inserting the strings of a match into the hash chains
    // (strstart, the running hash and prev_length in memory off one base)
    // runs as one gadget.  The snippet fills a window from an input, sets
    // the three counters from the inputs, runs the loop and follows it with
    // a sum of the table of links and heads and of the counters.  gzip's
    // registers and others, other offsets of the counters (one in the next
    // page, over the window's first bytes, which the loop then reads back),
    // short and long runs (twice the passes the gadget takes at a time), a
    // window start near a page's end, a table off its alignment (whose
    // halfwords then cross pages now and then).  Near misses stay ordinary:
    // another shift of the hash, two of the registers one, the branch home
    // past the head.
    struct Regs {
        const char *g, *w, *t, *s, *i, *n, *c, *l;
    };
    static const Regs gzip = {"19", "3", "4", "1", "2", "5", "6", "7"};
    static const Regs other = {"8", "9", "10", "11", "12", "13", "14", "15"};
    static const Regs mixed = {"0", "17", "16", "7", "6", "1", "2", "3"};
    static const Regs shared = {"19", "3", "4", "1", "2", "1", "6", "7"};
    struct Loop {
        const Regs* r;
        unsigned os, oh, op;
        const char* count;  // w27 from the input x25
        unsigned woff, toff;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;  // a near miss's change to the loop
        unsigned goff = 192;                         // the counters' base in the first page
    };
    static const char* kShort = "and w27, w25, #7\nadd w27, w27, #1";
    static const char* kSome = "and w27, w25, #511\nadd w27, w27, #1";
    static const char* kLong = "and w27, w25, #1023\nadd w27, w27, #4095\nadd w27, w27, #4095\nadd w27, w27, #810";
    static const Loop loops[] = {
        {&gzip, 56, 48, 52, kShort, 0, 0, "gadget_hash_insert_loop"},
        {&gzip, 56, 48, 52, kSome, 0, 0, "gadget_hash_insert_loop"},
        {&gzip, 56, 48, 52, kLong, 0, 0, "gadget_hash_insert_loop"},
        {&other, 0, 8, 4, kSome, 4090, 0, "gadget_hash_insert_loop"},
        {&mixed, 12, 3904, 16380, kSome, 0, 1, "gadget_hash_insert_loop"},
        {&other, 56, 48, 52, kLong, 4093, 1, "gadget_hash_insert_loop"},
        {&gzip, 56, 48, 3900, kSome, 0, 0, "gadget_hash_insert_loop", nullptr, nullptr, 194},
        {&gzip, 56, 48, 52, kSome, 0, 0, "!gadget_hash_insert_loop", "lsl #5", "lsl #4"},
        {&shared, 56, 48, 52, kSome, 0, 0, "!gadget_hash_insert_loop"},
        {&gzip, 56, 48, 52, kSome, 0, 0, "!gadget_hash_insert_loop", "cbnz w{I}, 1b", "cbnz w{I}, 8b"},
    };
    using Keys = std::vector<std::pair<const char*, std::string>>;
    auto substitute = [](std::string s, const Keys& keys) {
        for (const auto& [key, value] : keys)
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
        return s;
    };
    // x24..x26 the inputs, x27 and x28 scratch; x21 the table's sum, x22
    // the counters', x23 the flags the loop left.  The counters' base lies
    // 192 bytes into the first page, the window (20 KiB) in the
    // pages after it, the table (128 KiB) after the window, each of its pages
    // read and written before the loop.
    const std::string setup =
        ".pushsection .bss\n.balign 4096\n7: .space 4096 + 20480 + 131072 + 4096\n.popsection\n"
        "mov x24, x1\nmov x25, x2\nmov x26, x3\n"
        "adrp x{G}, 7b\nadd x{G}, x{G}, :lo12:7b\nmov x28, #4096 + {WOFF}\nadd x{W}, x{G}, x28\n"
        "mov x28, #4096 + 20480 + {TOFF}\nadd x{T}, x{G}, x28\nadd x{G}, x{G}, #{GOFF}\n"
        "orr x27, x24, #1\nmov x21, #0\nmov x22, #20480\n"
        "5: eor x27, x27, x27, lsl #13\neor x27, x27, x27, lsr #7\neor x27, x27, x27, lsl #17\n"
        "str x27, [x{W}, x21]\nadd x21, x21, #8\ncmp x21, x22\nb.lo 5b\n"
        "and w28, w24, #0x1fff\nstr w28, [x{G}, #{OS}]\nand w28, w26, #0x7fff\nstr w28, [x{G}, #{OH}]\n{COUNT}\n"
        "str w27, [x{G}, #{OP}]\n"
        "mov x28, #0\nmov x23, #131072\n9: ldrh w21, [x{T}, x28]\nstrh w21, [x{T}, x28]\nadd x28, x28, #4096\ncmp x28, x23\nb.lo 9b\n";
    const std::string loop =
        "8: nop\n1: ldr w{S}, [x{G}, #{OS}]\nadd w{I}, w{S}, #3\nadd w{N}, w{S}, #1\nstr w{N}, [x{G}, #{OS}]\n"
        "ldrb w{C}, [x{W}, x{I}]\nldr w{I}, [x{G}, #{OH}]\neor w{I}, w{C}, w{I}, lsl #5\nubfiz x{C}, x{N}, #1, #15\n"
        "and w{I}, w{I}, #0x7fff\nstr w{I}, [x{G}, #{OH}]\nadd w{I}, w{I}, #0x8, lsl #12\nubfiz x{I}, x{I}, #1, #17\n"
        "ldrh w{L}, [x{T}, x{I}]\nstrh w{L}, [x{T}, x{C}]\nstrh w{N}, [x{T}, x{I}]\nldr w{I}, [x{G}, #{OP}]\n"
        "sub w{I}, w{I}, #1\nstr w{I}, [x{G}, #{OP}]\ncbnz w{I}, 1b\nmrs x23, nzcv\n";
    const std::string sum =
        "mov x21, #0\nmov x28, #0\nmov x22, #131072\n6: ldr x27, [x{T}, x28]\nadd x21, x21, x21, lsl #7\n"
        "eor x21, x21, x27\nadd x28, x28, #8\ncmp x28, x22\nb.lo 6b\n"
        "ldr w22, [x{G}, #{OS}]\nldr w27, [x{G}, #{OH}]\nadd x22, x27, x22, lsl #16\nldr w27, [x{G}, #{OP}]\n"
        "add x22, x27, x22, lsl #16\n";
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        const Regs& r = *l.r;
        std::string body = loop;
        if (l.from) {
            const size_t at = body.find(l.from);
            ASSERT_NE(at, std::string::npos) << l.from;
            body.replace(at, strlen(l.from), l.to);
        }
        cases.push_back(substitute(setup + body + sum, {
                                                           {"{G}", r.g}, {"{W}", r.w}, {"{T}", r.t}, {"{S}", r.s},
                                                           {"{I}", r.i}, {"{N}", r.n}, {"{C}", r.c}, {"{L}", r.l},
                                                           {"{OS}", std::to_string(l.os)},
                                                           {"{OH}", std::to_string(l.oh)},
                                                           {"{OP}", std::to_string(l.op)}, {"{COUNT}", l.count},
                                                           {"{WOFF}", std::to_string(l.woff)},
                                                           {"{TOFF}", std::to_string(l.toff)},
                                                           {"{GOFF}", std::to_string(l.goff)},
                                                       }));
        gadgets.push_back(l.gadget);
    }
    std::string d = difftest::run_family({"hash insert loop", cases, difftest::Values::Bits, 3, 41}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, InsertionSortLoops) {
    // An insertion sort of 32-bit unsigned elements as clang lays it out
    // (the short runs of the suite's quicksort) runs as one gadget from its
    // head.  The snippet fills an array of its own from an input (values of
    // the whole width, a few that repeat, already sorted, reversed), sorts
    // [lo, hi] of it, and follows with the flags it left and a sum of the
    // whole array.  clang's registers and others; one element, a few, a run
    // across a page's end, a reversed run long enough for the gadget to
    // stop and go on several times.  Near misses stay ordinary: a strict
    // compare, two of the registers one, the jump home to the head.
    struct Regs {
        const char *p, *i, *k, *j, *q, *m, *e, *hi, *lo, *v;
    };
    static const Regs clang = {"8", "9", "10", "11", "12", "13", "14", "19", "20", "23"};
    static const Regs other = {"0", "1", "2", "3", "4", "5", "6", "7", "15", "16"};
    static const Regs shared = {"8", "9", "10", "11", "12", "13", "13", "19", "20", "23"};
    struct Loop {
        const Regs* r;
        const char* values;  // w27 from the random x26 and the index x25
        unsigned lo, n, off;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;  // a near miss's change to the loop
    };
    static const char* kFull = "mov x27, x26";
    static const char* kFew = "and x27, x26, #3";
    static const char* kUp = "mov x27, x25";
    static const char* kDown = "mvn x27, x25";
    static const Loop loops[] = {
        {&clang, kFull, 0, 1, 0, "gadget_insertion_sort_loop"},
        {&clang, kFull, 0, 16, 0, "gadget_insertion_sort_loop"},
        {&clang, kFew, 3, 17, 0, "gadget_insertion_sort_loop"},
        {&other, kFull, 2, 40, 4040, "gadget_insertion_sort_loop"},
        {&other, kUp, 0, 20, 0, "gadget_insertion_sort_loop"},
        {&clang, kDown, 1, 200, 4000, "gadget_insertion_sort_loop<true>"},
        {&clang, kFull, 0, 16, 0, "!gadget_insertion_sort_loop", "b.ls 1b", "b.lo 1b"},
        {&shared, kFew, 0, 16, 0, "!gadget_insertion_sort_loop"},
        {&clang, kFull, 0, 16, 0, "!gadget_insertion_sort_loop", "b 2b\n9:", "b 1b\n9:"},
    };
    using Keys = std::vector<std::pair<const char*, std::string>>;
    auto substitute = [](std::string s, const Keys& keys) {
        for (const auto& [key, value] : keys)
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
        return s;
    };
    // x24 the elements' count, x25 the index, x26 the random state, x27
    // and x28 scratch, x21 the flags the loop left, x22 the array's sum.
    // The loop is branched to at its head as its own code goes there after
    // the first element: J one below LO, I at LO, K its element, P its
    // address.  (A reversed run comes back at O, the second entry.)
    const std::string setup =
        ".pushsection .bss\n.balign 4096\n7: .space {BYTES}\n.popsection\n"
        "adrp x{V}, 7b\nadd x{V}, x{V}, :lo12:7b\nadd x{V}, x{V}, #{OFF}\n"
        "mov x24, #{LOW} + {N}\norr x26, x1, #1\nmov x25, #0\n"
        "5: eor x26, x26, x26, lsl #13\neor x26, x26, x26, lsr #7\neor x26, x26, x26, lsl #17\n{VALUES}\n"
        "str w27, [x{V}, x25, lsl #2]\nadd x25, x25, #1\ncmp x25, x24\nb.lo 5b\n"
        "mov x{LO}, #{LOW}\nadd x{HI}, x{LO}, #{N} - 1\nsub x{J}, x{LO}, #1\nmov x{I}, x{LO}\n"
        "ldr w{K}, [x{V}, x{LO}, lsl #2]\nadd x{P}, x{V}, x{LO}, lsl #2\nb 1f\n";
    const std::string loop =
        "1: mov x{M}, x{J}\n2: add x{Q}, x{M}, #1\n3: add x{P}, x{P}, #4\nmov x{J}, x{I}\ncmp x{I}, x{HI}\n"
        "str w{K}, [x{V}, x{Q}, lsl #2]\nb.eq 9f\nadd x{I}, x{J}, #1\ncmp x{J}, x{LO}\nmov x{Q}, x{I}\n"
        "ldr w{K}, [x{V}, x{I}, lsl #2]\nb.lt 3b\nmov x{Q}, x{P}\n4: ldur w{E}, [x{Q}, #-4]\ncmp w{E}, w{K}\n"
        "b.ls 1b\nsub x{M}, x{J}, #1\ncmp x{J}, x{LO}\nmov x{J}, x{M}\nstr w{E}, [x{Q}], #-4\nb.gt 4b\nb 2b\n9:";
    const std::string sum =
        "\nmrs x21, nzcv\nmov x22, #0\nmov x25, #0\n"
        "6: ldr w27, [x{V}, x25, lsl #2]\nadd x22, x22, x22, lsl #5\nadd x22, x22, x27\n"
        "add x25, x25, #1\ncmp x25, x24\nb.lo 6b\n";
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        const Regs& r = *l.r;
        std::string body = loop;
        if (l.from) {
            const size_t at = body.find(l.from);
            ASSERT_NE(at, std::string::npos) << l.from;
            body.replace(at, strlen(l.from), l.to);
        }
        cases.push_back(substitute(setup + body + sum,
                                   {
                                       {"{P}", r.p}, {"{I}", r.i}, {"{K}", r.k}, {"{J}", r.j}, {"{Q}", r.q},
                                       {"{M}", r.m}, {"{E}", r.e}, {"{HI}", r.hi}, {"{LO}", r.lo}, {"{V}", r.v},
                                       {"{VALUES}", l.values},
                                       {"{N}", std::to_string(l.n)}, {"{LOW}", std::to_string(l.lo)},
                                       {"{OFF}", std::to_string(l.off)},
                                       {"{BYTES}", std::to_string(4 * (l.lo + l.n) + l.off + 16)},
                                   }));
        gadgets.push_back(l.gadget);
    }
    std::string d = difftest::run_family({"insertion sort loop", cases, difftest::Values::Bits, 3, 43}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, ScheduleLoops) {
    // SHA-256's message schedule loop as gcc lays it out for busybox runs
    // as one gadget.  The snippet fills an array of its own from an input,
    // runs the loop over it from a count the case sets and follows it with
    // a sum of the whole array (the registers and flags it leaves are
    // compared as they are).  busybox's registers and others, a compare of
    // the count's W or X register (whose high half starts dirty), every
    // count from one pass to sixty-four, the pointer at W[t] with negative
    // offsets, an array running across a page, other steps of the pointer
    // and the count and other bounds, also as immediates shifted by 12.
    // Near misses stay ordinary: another rotate or shift, an ADD's operands
    // the other way round, the store off another base, another branch
    // condition, a 64-bit step of the count, and registers that are not
    // apart (T the count, A the same as B, A the zero register).
    struct Regs {
        const char *a, *b, *t, *c, *p;
    };
    static const Regs busybox = {"1", "3", "5", "4", "2"};
    static const Regs other = {"20", "7", "0", "17", "9"};
    static const Regs t_is_c = {"1", "3", "4", "4", "2"};
    static const Regs a_is_b = {"3", "3", "5", "4", "2"};
    static const Regs a_zero = {"zr", "3", "5", "4", "2"};
    struct Loop {
        const Regs* r;
        const char* cw;     // the compare's width
        const char* count;  // sets the count C
        bool at_end;        // P at W[t] (offsets below it)
        unsigned off;       // the array's place in its page
        const char *pstep, *cstep, *bound;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;  // a near miss's change to the loop
    };
    static const char* k16 = "mov w{C}, #16";
    static const char* kAny = "and x{C}, x3, #0xffffffff0000003f";
    static const char* k63 = "mov w{C}, #63";
    static const Loop loops[] = {
        {&busybox, "w", k16, false, 0, "#4", "#1", "#64", "gadget_schedule_loop<false>"},
        {&other, "w", kAny, false, 0, "#4", "#1", "#64", "gadget_schedule_loop<false>"},
        {&busybox, "x", kAny, false, 3960, "#4", "#1", "#64", "gadget_schedule_loop<true>"},
        {&other, "x", k16, true, 4000, "#4", "#1", "#64", "gadget_schedule_loop<true>"},
        {&busybox, "w", kAny, true, 3900, "#4", "#1", "#64", "gadget_schedule_loop<false>"},
        // A step of 8 across a page, a count stepping by 2 to 80.
        {&other, "w", k16, false, 3800, "#8", "#2", "#80", "gadget_schedule_loop<false>"},
        {&busybox, "x", k16, false, 0, "#0", "#1", "#64", "gadget_schedule_loop<true>"},
        // The count and its bound as immediates shifted by 12, and one
        // pass of a pointer stepping 4 << 12.
        {&other, "w", "mov w{C}, #0x10000", false, 0, "#4", "#1, lsl #12", "#64, lsl #12",
         "gadget_schedule_loop<false>"},
        {&busybox, "w", k63, false, 0, "#4, lsl #12", "#1", "#64", "gadget_schedule_loop<false>"},
        {&busybox, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop", "ror w{T}, w{A}, #19", "ror w{T}, w{A}, #20"},
        {&other, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop", "lsr #3", "lsr #4"},
        {&busybox, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop", "add w{B}, w{B}, w{T}", "add w{B}, w{T}, w{B}"},
        {&busybox, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop", "[x{P}, #{O5}]", "[x24, #{O5}]"},
        {&busybox, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop", "b.ne 1b", "b.lo 1b"},
        {&other, "w", kAny, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop", "add w{C}, w{C}", "add x{C}, x{C}"},
        // (T the count: the first pass's W[t-16] is 64, which ends it.)
        {&t_is_c, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop"},
        {&a_is_b, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop"},
        {&a_zero, "w", k16, false, 0, "#4", "#1", "#64", "!gadget_schedule_loop"},
    };
    using Keys = std::vector<std::pair<const char*, std::string>>;
    auto substitute = [](std::string s, const Keys& keys) {
        for (const auto& [key, value] : keys)
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
        return s;
    };
    // x24 the array, x25 the index, x26 the random state and the sum, x23
    // scratch.  The array holds 160 words (a count of zero runs 64 passes,
    // a step of 8 covers twice the words), the first 64.
    const std::string setup =
        ".pushsection .bss\n.balign 4096\n7: .space 24576\n.popsection\n"
        "adrp x24, 7b\nadd x24, x24, :lo12:7b\nadd x24, x24, #{OFF}\norr x26, x1, #1\nmov x25, #0\n"
        "5: eor x26, x26, x26, lsl #13\neor x26, x26, x26, lsr #7\neor x26, x26, x26, lsl #17\n"
        "str w26, [x24, x25, lsl #2]\nadd x25, x25, #1\ncmp x25, #160\nb.lo 5b\nmov w23, #64\nstr w23, [x24]\n"
        "{COUNT}\nadd x{P}, x24, #{PSTART}\n.balign 128\n";
    const std::string loop =
        "1: {LD} w{A}, [x{P}, #{O1}]\nadd w{C}, w{C}, {CSTEP}\n{LD} w{B}, [x{P}, #{O2}]\nadd x{P}, x{P}, {PSTEP}\n"
        "ror w{T}, w{A}, #19\neor w{T}, w{T}, w{A}, ror #17\neor w{A}, w{T}, w{A}, lsr #10\n"
        "ror w{T}, w{B}, #18\neor w{T}, w{T}, w{B}, ror #7\neor w{B}, w{T}, w{B}, lsr #3\n"
        "ldur w{T}, [x{P}, #{O3}]\nadd w{A}, w{A}, w{B}\n{LD} w{B}, [x{P}, #{O4}]\nadd w{B}, w{B}, w{T}\n"
        "add w{A}, w{A}, w{B}\n{ST} w{A}, [x{P}, #{O5}]\ncmp {CW}{C}, {BOUND}\nb.ne 1b\n";
    const std::string sum =
        "mov x26, #0\nmov x25, #0\n6: ldr w23, [x24, x25, lsl #2]\nadd x26, x26, x26, lsl #5\n"
        "add x26, x26, x23\nadd x25, x25, #1\ncmp x25, #160\nb.lo 6b\n";
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        std::string body = loop;
        if (l.from) {
            const size_t at = body.find(l.from);
            ASSERT_NE(at, std::string::npos) << l.from;
            body.replace(at, strlen(l.from), l.to);
        }
        const Regs& r = *l.r;
        // From W[t-16] (LDR and STR) or from W[t] (LDUR and STUR).
        const int base = l.at_end ? 64 : 0;
        auto off = [&](int o) { return std::to_string(o - base); };
        cases.push_back(substitute(setup + body + sum,
                                   {
                                       {"{COUNT}", l.count}, {"{A}", r.a}, {"{B}", r.b}, {"{T}", r.t}, {"{C}", r.c},
                                       {"{P}", r.p}, {"{CW}", l.cw}, {"{OFF}", std::to_string(l.off)},
                                       {"{PSTART}", std::to_string(base)}, {"{LD}", l.at_end ? "ldur" : "ldr"},
                                       {"{ST}", l.at_end ? "stur" : "str"}, {"{O1}", off(56)}, {"{O2}", off(4)},
                                       {"{O3}", off(-4)}, {"{O4}", off(32)}, {"{O5}", off(60)},
                                       {"{PSTEP}", l.pstep}, {"{CSTEP}", l.cstep}, {"{BOUND}", l.bound},
                                   }));
        gadgets.push_back(l.gadget);
    }
    std::string d = difftest::run_family({"schedule loop", cases, difftest::Values::Bits, 6, 41}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, VectorScheduleLoops) {
    // The same loop as gcc -O2 vectorises it, two words a pass, runs as one
    // gadget: the snippet fills an array from an input, loads W[14] and
    // W[15] into X, runs 1 to 32 passes from W[16] and sums the array.
    // gcc's registers and others (every vector register's high half starts
    // dirty), an array across a page, a pointer stepping 16 a pass; near
    // misses stay ordinary: another shift, an EOR's operands the other way
    // round, a load off another base, the compare's operands swapped,
    // another branch condition, registers that are not apart, a pointer
    // stepping down.
    struct Regs {
        const char *x, *a0, *a2, *a5, *a6, *l15, *l16, *l7, *h16, *h7, *p, *e;
    };
    static const Regs gcc = {"1", "0", "2", "5", "6", "3", "17", "4", "16", "7", "0", "12"};
    static const Regs other = {"20", "9", "30", "11", "12", "13", "14", "15", "8", "10", "5", "6"};
    static const Regs shared = {"1", "0", "2", "5", "6", "3", "17", "4", "7", "7", "0", "12"};
    static const Regs p_is_e = {"1", "0", "2", "5", "6", "3", "17", "4", "16", "7", "0", "0"};
    // (X shared with a register the pass loads, a sum's register with
    // one a load writes.)
    static const Regs x_is_l15 = {"3", "0", "2", "5", "6", "3", "17", "4", "16", "7", "0", "12"};
    static const Regs a0_is_l7 = {"1", "4", "2", "5", "6", "3", "17", "4", "16", "7", "0", "12"};
    struct Loop {
        const Regs* r;
        unsigned off;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;
        // The pointer's step, where it starts (bytes into the array) and
        // how the end is set from it and the passes.
        const char* step = "8";
        unsigned start = 64;
        const char* end = "add x{E}, x{P}, x23, lsl #3";
    };
    static const Loop loops[] = {
        {&gcc, 0, "gadget_schedule_loop_vec"},
        {&other, 0, "gadget_schedule_loop_vec"},
        {&gcc, 3900, "gadget_schedule_loop_vec"},
        {&other, 4000, "gadget_schedule_loop_vec"},
        {&other, 3700, "gadget_schedule_loop_vec", nullptr, nullptr, "16", 64, "add x{E}, x{P}, x23, lsl #4"},
        // (Down from W[80]: the loads stay in the array.)
        {&gcc, 0, "!gadget_schedule_loop_vec", nullptr, nullptr, "-8", 320, "sub x{E}, x{P}, x23, lsl #3"},
        {&gcc, 0, "!gadget_schedule_loop_vec", "ushr v{H7}.2s, v{L15}.2s, #7", "ushr v{H7}.2s, v{L15}.2s, #6"},
        {&gcc, 0, "!gadget_schedule_loop_vec", "eor v{X}.8b, v{A2}.8b, v{A5}.8b", "eor v{X}.8b, v{A5}.8b, v{A2}.8b"},
        {&other, 0, "!gadget_schedule_loop_vec", "ldur d{L7}, [x{P}", "ldur d{L7}, [x21"},
        {&gcc, 0, "!gadget_schedule_loop_vec", "cmp x{E}, x{P}\nb.ne", "cmp x{P}, x{E}\nb.ne"},
        {&other, 0, "!gadget_schedule_loop_vec", "b.ne 1b", "b.hi 1b"},
        // Registers not apart: two of the vector ones, and P the end (one
        // pass, from as far on as the end would have been).
        {&shared, 0, "!gadget_schedule_loop_vec"},
        {&x_is_l15, 0, "!gadget_schedule_loop_vec"},
        {&a0_is_l7, 0, "!gadget_schedule_loop_vec"},
        {&p_is_e, 0, "!gadget_schedule_loop_vec"},
    };
    using Keys = std::vector<std::pair<const char*, std::string>>;
    auto substitute = [](std::string s, const Keys& keys) {
        for (const auto& [key, value] : keys)
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
        return s;
    };
    // x24 the array (x21 a copy), x25 the index, x26 the random state and
    // the sum, x23 scratch.
    const std::string setup =
        ".pushsection .bss\n.balign 4096\n7: .space 8192\n.popsection\n"
        "adrp x24, 7b\nadd x24, x24, :lo12:7b\nadd x24, x24, #{OFF}\nmov x21, x24\norr x26, x1, #1\nmov x25, #0\n"
        "5: eor x26, x26, x26, lsl #13\neor x26, x26, x26, lsr #7\neor x26, x26, x26, lsl #17\n"
        "str w26, [x24, x25, lsl #2]\nadd x25, x25, #1\ncmp x25, #160\nb.lo 5b\n"
        "ldr d{X}, [x24, #56]\nadd x{P}, x24, #{START}\nand x23, x3, #31\nadd x23, x23, #1\n"
        "{END}\n.balign 128\n";
    const std::string loop =
        "1: ushr v{A2}.2s, v{X}.2s, #19\nushr v{A5}.2s, v{X}.2s, #17\nshl v{A0}.2s, v{X}.2s, #13\n"
        "shl v{A6}.2s, v{X}.2s, #15\nldur d{L15}, [x{P}, #-60]\nushr v{X}.2s, v{X}.2s, #10\n"
        "ldur d{L16}, [x{P}, #-64]\nldur d{L7}, [x{P}, #-28]\norr v{A0}.8b, v{A0}.8b, v{A2}.8b\n"
        "ushr v{H16}.2s, v{L15}.2s, #18\norr v{A6}.8b, v{A6}.8b, v{A5}.8b\nshl v{A2}.2s, v{L15}.2s, #14\n"
        "shl v{A5}.2s, v{L15}.2s, #25\nushr v{H7}.2s, v{L15}.2s, #7\nadd v{L7}.2s, v{L7}.2s, v{L16}.2s\n"
        "ushr v{L15}.2s, v{L15}.2s, #3\neor v{A0}.8b, v{A0}.8b, v{A6}.8b\norr v{A2}.8b, v{A2}.8b, v{H16}.8b\n"
        "orr v{A5}.8b, v{A5}.8b, v{H7}.8b\neor v{A0}.8b, v{A0}.8b, v{X}.8b\neor v{X}.8b, v{A2}.8b, v{A5}.8b\n"
        "add v{A0}.2s, v{A0}.2s, v{L7}.2s\neor v{X}.8b, v{X}.8b, v{L15}.8b\nadd v{X}.2s, v{A0}.2s, v{X}.2s\n"
        "str d{X}, [x{P}], #{STEP}\ncmp x{E}, x{P}\nb.ne 1b\n";
    const std::string sum =
        "mov x26, #0\nmov x25, #0\n6: ldr w23, [x24, x25, lsl #2]\nadd x26, x26, x26, lsl #5\n"
        "add x26, x26, x23\nadd x25, x25, #1\ncmp x25, #160\nb.lo 6b\n";
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        std::string body = loop;
        if (l.from) {
            const size_t at = body.find(l.from);
            ASSERT_NE(at, std::string::npos) << l.from;
            body.replace(at, strlen(l.from), l.to);
        }
        const Regs& r = *l.r;
        cases.push_back(substitute(setup + body + sum,
                                   {
                                       {"{END}", l.end}, {"{START}", std::to_string(l.start)}, {"{STEP}", l.step},
                                       {"{X}", r.x}, {"{A0}", r.a0}, {"{A2}", r.a2}, {"{A5}", r.a5}, {"{A6}", r.a6},
                                       {"{L15}", r.l15}, {"{L16}", r.l16}, {"{L7}", r.l7}, {"{H16}", r.h16},
                                       {"{H7}", r.h7}, {"{P}", r.p}, {"{E}", r.e}, {"{OFF}", std::to_string(l.off)},
                                   }));
        gadgets.push_back(l.gadget);
    }
    std::string d = difftest::run_family({"vector schedule loop", cases, difftest::Values::Bits, 6, 43}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, VectorScheduleLoopsSteppingMidPass) {
    // The vectorised loop in gcc's other order (the shift pairs the other
    // way round, the pointer stepped by an ADD between the loads, the sum
    // stored past it) runs as one gadget too: the snippet fills an array
    // from an input, loads W[14] and W[15] into X, runs 1 to 32 passes with
    // P from W[1] (LDR, LDUR, LDR past the step, STUR past it: gcc's) or
    // from W[0] (LDUR, LDR, and a wider step, so that the stored words land
    // elsewhere) and sums the array.  gcc's registers and others (every
    // vector register's high half starts dirty), arrays across a page;
    // near misses stay ordinary: another shift, an EOR's operands the
    // other way round, the step of a W register, the store off another
    // base, the compare's operands swapped or of W registers, another
    // branch condition, the step of another register, registers that are
    // not apart, P the stack pointer (which the compare reads as the zero
    // register).
    struct Regs {
        const char *x, *s1, *s2, *s3, *s4, *l15, *l16, *s7, *s8, *s9, *p, *e;
    };
    static const Regs gcc = {"1", "4", "2", "0", "6", "3", "17", "16", "5", "7", "0", "1"};
    static const Regs other = {"20", "9", "30", "11", "12", "13", "14", "15", "8", "10", "5", "6"};
    static const Regs shared = {"1", "4", "2", "0", "6", "3", "17", "16", "5", "16", "0", "1"};
    static const Regs p_is_e = {"1", "4", "2", "0", "6", "3", "17", "16", "5", "7", "0", "0"};
    struct Base {
        int at;  // P's word at the head
        const char *l15, *l16, *l7, *st, *step;
    };
    static const Base w1 = {1, "ldr d{L15}, [x{P}]", "ldur d{L16}, [x{P}, #-4]", "ldr d{S1}, [x{P}, #24]",
                            "stur d{X}, [x{P}, #52]", "#8"};
    static const Base w0 = {0, "ldur d{L15}, [x{P}, #4]", "ldr d{L16}, [x{P}]", "ldur d{S1}, [x{P}, #12]",
                            "str d{X}, [x{P}, #48]", "#16"};
    struct Loop {
        const Regs* r;
        const Base* b;
        unsigned off;
        const char* gadget;
        const char *from = nullptr, *to = nullptr;
        // Changes to the whole snippet, each everywhere, in order.
        std::vector<std::pair<std::string, std::string>> edits = {};
    };
    static const char* kTaken = "gadget_schedule_loop_vec<1u>";
    // The end where P starts (one pass), and the end 4 GiB on.
    static const std::pair<std::string, std::string> kEndAtP = {"add x{E}, x{P}, x23, lsl #{ESHIFT}\n", "mov x{E}, x{P}\n"},
                                                      kEndHigh = {"b 1f\n", "mov x23, #1\nadd x{E}, x{E}, x23, lsl #32\nb 1f\n"};
    static const Loop loops[] = {
        {&gcc, &w1, 0, kTaken},
        {&other, &w1, 0, kTaken},
        {&gcc, &w1, 3900, kTaken},
        {&other, &w1, 4000, kTaken},
        {&other, &w0, 0, kTaken},
        {&gcc, &w0, 3950, kTaken},
        {&gcc, &w1, 0, "!gadget_schedule_loop_vec", "shl v{S8}.2s, v{L15}.2s, #25", "shl v{S8}.2s, v{L15}.2s, #24"},
        {&gcc, &w1, 0, "!gadget_schedule_loop_vec", "eor v{X}.8b, v{S2}.8b, v{S8}.8b", "eor v{X}.8b, v{S8}.8b, v{S2}.8b"},
        {&other, &w1, 0, "!gadget_schedule_loop_vec", "add x{P}, x{P}", "add w{P}, w{P}"},
        {&other, &w1, 0, "!gadget_schedule_loop_vec", "stur d{X}, [x{P}", "stur d{X}, [x21"},
        {&gcc, &w1, 0, "!gadget_schedule_loop_vec", "cmp x{E}, x{P}\nb.ne", "cmp x{P}, x{E}\nb.ne"},
        {&other, &w1, 0, "!gadget_schedule_loop_vec", "b.ne 1b", "b.hi 1b"},
        {&gcc, &w1, 0, "!gadget_schedule_loop_vec", "cmp x{E}, x{P}", "cmp w{E}, w{P}", {kEndHigh}},
        {&other, &w1, 0, "!gadget_schedule_loop_vec", "add x{P}, x{P}", "add x21, x21", {kEndAtP}},
        // (Its end the zero register's, one pass; the stack pointer kept
        // in x22 meanwhile.)
        {&gcc, &w0, 0, "!gadget_schedule_loop_vec", nullptr, nullptr,
         {{"cmp x{E}, x{P}", "cmp x{E}, xzr"}, {"add x{E}, x{P}, x23, lsl #{ESHIFT}\n", "mov x{E}, #0\n"},
          {"add x{P}, x24", "mov x22, sp\nadd x{P}, x24"},
          {"mov x26, #0\nmov x25, #0\n6:", "mov sp, x22\nmov x22, #0\nmov x26, #0\nmov x25, #0\n6:"},
          {"x{P}", "sp"}}},
        // Registers not apart: two of the vector ones, and P the end (one
        // pass, from as far on as the end would have been).
        {&shared, &w1, 0, "!gadget_schedule_loop_vec"},
        {&p_is_e, &w1, 0, "!gadget_schedule_loop_vec"},
    };
    using Keys = std::vector<std::pair<const char*, std::string>>;
    auto substitute = [](std::string s, const Keys& keys) {
        for (const auto& [key, value] : keys)
            for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
        return s;
    };
    // x24 the array (x21 a copy), x25 the index, x26 the random state and
    // the sum, x23 scratch.  The loop's head starts a block of its own (a
    // run of one pass enters it only from the code before).
    const std::string setup =
        ".pushsection .bss\n.balign 4096\n7: .space 8192\n.popsection\n"
        "adrp x24, 7b\nadd x24, x24, :lo12:7b\nadd x24, x24, #{OFF}\nmov x21, x24\norr x26, x1, #1\nmov x25, #0\n"
        "5: eor x26, x26, x26, lsl #13\neor x26, x26, x26, lsr #7\neor x26, x26, x26, lsl #17\n"
        "str w26, [x24, x25, lsl #2]\nadd x25, x25, #1\ncmp x25, #192\nb.lo 5b\n"
        "ldr d{X}, [x24, #56]\nadd x{P}, x24, #{PSTART}\nand x23, x3, #31\nadd x23, x23, #1\n"
        "add x{E}, x{P}, x23, lsl #{ESHIFT}\nb 1f\n.balign 128\n";
    const std::string loop =
        "1: shl v{S1}.2s, v{X}.2s, #15\nshl v{S2}.2s, v{X}.2s, #13\nushr v{S3}.2s, v{X}.2s, #17\n"
        "ushr v{S4}.2s, v{X}.2s, #19\n{LD15}\nushr v{X}.2s, v{X}.2s, #10\n{LD16}\nadd x{P}, x{P}, {STEP}\n"
        "orr v{S3}.8b, v{S3}.8b, v{S1}.8b\norr v{S4}.8b, v{S4}.8b, v{S2}.8b\nushr v{S7}.2s, v{L15}.2s, #18\n"
        "shl v{S2}.2s, v{L15}.2s, #14\nshl v{S8}.2s, v{L15}.2s, #25\nushr v{S9}.2s, v{L15}.2s, #7\n{LD7}\n"
        "ushr v{L15}.2s, v{L15}.2s, #3\neor v{S3}.8b, v{S3}.8b, v{S4}.8b\norr v{S2}.8b, v{S2}.8b, v{S7}.8b\n"
        "orr v{S8}.8b, v{S8}.8b, v{S9}.8b\nadd v{S1}.2s, v{S1}.2s, v{L16}.2s\neor v{S3}.8b, v{S3}.8b, v{X}.8b\n"
        "eor v{X}.8b, v{S2}.8b, v{S8}.8b\nadd v{S3}.2s, v{S3}.2s, v{S1}.2s\neor v{X}.8b, v{X}.8b, v{L15}.8b\n"
        "add v{X}.2s, v{S3}.2s, v{X}.2s\n{ST}\ncmp x{E}, x{P}\nb.ne 1b\n";
    const std::string sum =
        "mov x26, #0\nmov x25, #0\n6: ldr w23, [x24, x25, lsl #2]\nadd x26, x26, x26, lsl #5\n"
        "add x26, x26, x23\nadd x25, x25, #1\ncmp x25, #192\nb.lo 6b\n";
    std::vector<std::string> cases, gadgets;
    for (const Loop& l : loops) {
        const Base& b = *l.b;
        std::string body = substitute(loop, {{"{LD15}", b.l15}, {"{LD16}", b.l16}, {"{LD7}", b.l7}, {"{ST}", b.st},
                                             {"{STEP}", b.step}});
        if (l.from) {
            const size_t at = body.find(l.from);
            ASSERT_NE(at, std::string::npos) << l.from;
            body.replace(at, strlen(l.from), l.to);
        }
        const Regs& r = *l.r;
        std::string text = setup + body + sum;
        for (const auto& [from, to] : l.edits)
            for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
        cases.push_back(substitute(
            text,
            {
                {"{X}", r.x}, {"{S1}", r.s1}, {"{S2}", r.s2}, {"{S3}", r.s3}, {"{S4}", r.s4}, {"{L15}", r.l15},
                {"{L16}", r.l16}, {"{S7}", r.s7}, {"{S8}", r.s8}, {"{S9}", r.s9}, {"{P}", r.p}, {"{E}", r.e},
                {"{OFF}", std::to_string(l.off)}, {"{PSTART}", std::to_string(4 * b.at)},
                {"{ESHIFT}", b.step[1] == '8' ? "3" : "4"},
            }));
        gadgets.push_back(l.gadget);
    }
    std::string d = difftest::run_family({"vector schedule loop stepping mid-pass", cases, difftest::Values::Bits, 6, 47},
                                         gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, StepCompareAndBranch) {
    // ADD or SUB with an immediate, CMP and a B.cond the block goes on past
    // run as one gadget.  Every condition, both widths of the step and of the
    // compare (a 32-bit step wraps, a 32-bit compare sees only the low
    // halves), the compare's Rn the step's result, a just-loaded register or
    // another one, an immediate or a register Rm (also the stepped one), as a
    // side exit and as a short loop's branch (trip counts from the inputs
    // leave from every copy), and the flags read after it, also where the
    // block goes on at code that overwrites them.
    static const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                  "hi", "ls", "ge", "lt", "gt", "le"};
    std::vector<std::string> cases;
    for (unsigned c = 0; c < 14; c++) {
        std::string b = std::string("b.") + conds[c];
        cases.push_back("add x4, x1, #1\ncmp x4, x2\n" + b + " 1f\nmov x0, #1\n1: cset x6, " + conds[c]);
        cases.push_back("sub w4, w1, #4095\ncmp w4, #7\n" + b + " 1f\nmov x0, #1\n1: cset x6, " + conds[(c + 5) % 14]);
        cases.push_back("add w4, w1, #1, lsl #12\ncmp x4, x3\n" + b + " 1f\nmov x0, #1\n1:");
        cases.push_back("sub x4, x1, #1\ncmp w4, w3\n" + b + " 1f\nmov x0, #1\n1:");
        cases.push_back("add x4, x4, #3\ncmp x2, x4\n" + b + " 1f\nmov x0, #1\n1:");
        cases.push_back("add x6, x1, #1\ncmp w2, #0xfff, lsl #12\n" + b + " 1f\nmov x0, #1\n1:");
        cases.push_back("adrp x5, scratch\nldr w4, [x5]\nadd x6, x1, #1\ncmp w4, w2\n" + b + " 1f\nmov x0, #1\n1:");
        cases.push_back("adrp x5, scratch\nldr x4, [x5, #8]\nsub x4, x1, #2\ncmp x4, #1\n" + b + " 1f\nmov x0, #1\n1:");
        // Flags overwritten where the block goes on (a switch's two range
        // checks): only leaving writes them, and the code there reads them.
        cases.push_back("add x0, x2, #1\ncmp x1, x3\n" + b + " 1f\ncmp w1, #11\nmov x7, #1\n1: cset x6, " + conds[c] +
                        "\ncset x8, " + conds[(c + 7) % 14]);
        cases.push_back("adrp x5, scratch\nstr w3, [x5]\nldr w4, [x5]\nsub w0, w2, #1\ncmp w4, #0x80\n" + b +
                        " 1f\nmov x8, x4\neor x9, x8, x2\nadds x7, x9, x1\n1: cset x6, " + conds[(c + 3) % 14]);
        cases.push_back("add x4, x1, #3\ncmp x4, #5\n" + b + " 1f\ncset x6, " + conds[c] + "\nb 2f\n1: tst x2, x1\n2:");
    }
    // Short loops closed by the fused branch: counting up to x6 (1 to 16),
    // the compare either way round, and down to zero, with the conditions
    // that end such a loop.  (ADC, which does not pair, keeps the step from
    // pairing with the instruction before it, and reads the flags the
    // compare left.)
    static const char* up[][2] = {{"ne", "ne"}, {"lo", "hi"}, {"ls", "hs"}, {"lt", "gt"}, {"le", "ge"}, {"mi", "pl"}};
    for (const auto& c : up) {
        cases.push_back(std::string("and x6, x1, #15\nadd x6, x6, #1\nmov x4, #0\n2: adc x5, x5, x4\nadd x4, x4, #1\n"
                                    "cmp x4, x6\nb.") + c[0] + " 2b\ncset x7, " + c[0]);
        cases.push_back(std::string("and w6, w1, #15\nadd w6, w6, #1\nmov w4, #0\n2: adc x5, x5, x4\nadd w4, w4, #1\n"
                                    "cmp w6, w4\nb.") + c[1] + " 2b");
    }
    for (const char* c : {"ne", "hi", "gt", "ge", "pl"}) {
        cases.push_back(std::string("and x4, x1, #15\nadd x4, x4, #1\n2: adc x5, x5, x2\nsub x4, x4, #1\ncmp x4, #0\nb.") +
                        c + " 2b\ncset x7, eq");
        cases.push_back(std::string("and w4, w1, #15\nadd w4, w4, #1\n2: adc x5, x5, x2\nsub w4, w4, #1\ncmp w4, #0\nb.") +
                        c + " 2b");
    }
    cases.push_back("adrp x7, scratch\nand x4, x1, #15\n2: ldr w6, [x7]\nadd x4, x4, #1\ncmp w6, w2\nb.eq 3f\ncmp x4, #16\n"
                    "b.ls 2b\n3:");
    expect_same({"step cmp", cases, difftest::Values::Bits, 6, 23});
}

TEST(JitDiff, LoadCompareAndBranch) {
    // A load, CMP of what it loaded and a B.cond the block goes on past run
    // as one gadget.  Every condition; each load size (a narrow load is
    // compared as a W register) and address form (unsigned offset, index,
    // scaled index, sign-extended W index); the loaded register first or
    // second, or against an immediate; edge values stored first from the
    // inputs; an access across two pages (the slow member, which goes on
    // with the ordinary compare); a field moved up into the index register
    // that the load overwrites; and short loops closed by the branch.
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\n"
    static const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                  "hi", "ls", "ge", "lt", "gt", "le"};
    std::vector<std::string> cases;
    for (unsigned c = 0; c < 14; c++) {
        std::string b = std::string("b.") + conds[c], tail = " 1f\nmov x0, #1\n1:";
        cases.push_back(S "str x1, [x5, #16]\nldr x4, [x5, #16]\ncmp x4, x2\n" + b + tail + " cset x6, " + conds[c]);
        cases.push_back(S "str w1, [x5, #8]\nmov x6, #2\nldr w4, [x5, x6, lsl #2]\ncmp w2, w4\n" + b + tail);
        cases.push_back(S "strh w1, [x5, #6]\nmov x6, #6\nldrh w4, [x5, x6]\ncmp w4, #0x80\n" + b + tail);
        cases.push_back(S "strb w1, [x5, #3]\nmov w6, #4\nsub w6, w6, #1\nldrb w4, [x5, w6, sxtw]\ncmp w4, w2\n" + b + tail +
                        " cset x7, " + conds[(c + 3) % 14]);
        cases.push_back(S "mov x6, #-8\nadd x7, x5, #24\nstr x2, [x5, #16]\nldr x4, [x7, w6, sxtw]\ncmp x3, x4\n" + b + tail);
        cases.push_back(S "add x5, x5, #4088\nstr x1, [x5, #4]\nldr x4, [x5, #4]\ncmp x4, x2\n" + b + tail);
        cases.push_back(S "add x5, x5, #4094\nstrh w1, [x5, #1]\nldrh w4, [x5, #1]\ncmp w2, w4\n" + b + tail);
        cases.push_back(S "stp x1, x2, [x5]\nldr w4, [x5, #4]\ncmp w4, #0xfff, lsl #12\n" + b + tail);
        // A field moved up into the index register that the load then
        // overwrites (gzip's chain step), and the forms that stay apart.
        cases.push_back(S "strh w1, [x5, #6]\nmov x4, #3\nubfiz x4, x4, #1, #15\nldrh w4, [x5, x4]\ncmp w2, w4\n" + b + tail);
        cases.push_back(S "str w1, [x5, #8]\nmov w4, #0x1002\nmovk w4, #1, lsl #16\nubfiz w4, w4, #2, #4\nldr w4, [x5, x4]\ncmp w4, #9\n" + b +
                        tail + " cset x7, " + conds[c]);
        cases.push_back(S "strb w1, [x5, #4]\nmov x6, #2\nubfiz x4, x6, #1, #15\nldrb w4, [x5, x4]\ncmp w4, w2\n" + b + tail);
        cases.push_back(S "mov x6, #2\nubfiz x4, x6, #1, #15\nldrb w7, [x5, x4]\ncmp w7, w2\n" + b + tail);
        cases.push_back(S "mov x4, #0x7ffd\nmovk x4, #0x8000, lsl #48\nubfiz x4, x4, #1, #11\nldrh w4, [x5, x4]\ncmp w4, #0x605\n" +
                        b + tail);
    }
    // Scans for a byte and for a word that stop at a match or after 16
    // elements (the match's position from the inputs).
    cases.push_back(S "and x6, x1, #15\nstrb w2, [x5, x6]\nmov x4, #0\n2: ldrb w7, [x5, x4]\nadd x4, x4, #1\n"
                      "cmp w7, w2, uxtb\nb.eq 3f\ncmp x4, #16\nb.lo 2b\n3:");
    cases.push_back(S "and x6, x1, #15\nstrb w2, [x5, x6]\nmov x4, #0\n2: add x4, x4, #1\nldrb w7, [x5, x4]\n"
                      "cmp w7, #0x10\nb.ls 2b\ncset x0, eq");
    cases.push_back(S "mov x4, #0\nstr w2, [x5, #64]\n2: ldr w7, [x5, x4, lsl #2]\nadd x4, x4, #1\ncmp w2, w7\nb.ne 2b");
    expect_same({"load cmp", cases, difftest::Values::Bits, 6, 29});
#undef S
}

TEST(JitDiff, ScansAlongAnArrayUntilACompareFails) {
    // LDR at a scaled index, a step of the index, CMP of the loaded value and
    // a B.cond back to the load run as one loop.  Each load size, scaled or
    // not; the loaded value first or second in the compare, or against an
    // immediate; every condition; steps up and down and of more than one
    // element; SP as the base.  An element that ends the loop is stored at a
    // place taken from the inputs (others before it may end it too), and the
    // scan starts at an index from the inputs, so that the loop runs up to
    // sixteen rounds; longer scans run on into the next page and past the
    // rounds the loop takes at a time, and words straddle two pages.
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\n"
    static const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                  "hi", "ls", "ge", "lt", "gt", "le"};
    // For each condition, an element ending the loop against a limit K that
    // fits the element (0x10-0x4f for bytes, else 0x100-0x40ff): with the
    // loaded value first, and second.  (Against a narrow element no compare
    // overflows: those forms leave out VC.)
    static const char* first_end[] = {"#0",   "K",  "#0", "K",    "K",  "#0", "K",
                                      "MIN",  "#0", "K1", "#0",   "K",  "#0", "K1"};
    static const char* second_end[] = {"#0", "K", "K1", "#0", "#0", "K1", "K",
                                       "MIN", "K", "#0", "K1", "#0", "K",  "#0"};
    struct Form {
        const char* load;  // the load, T w7/x7 at [x5 or sp, x4]
        const char* reg;   // w or x
        unsigned size;     // bytes per element
        bool scaled;
    } forms[] = {{"ldrb w7, [x5, x4]", "w", 1, false}, {"ldrh w7, [x5, x4, lsl #1]", "w", 2, true},
                 {"ldrh w7, [x5, x4]", "w", 2, false}, {"ldr w7, [x5, x4, lsl #2]", "w", 4, true},
                 {"ldr x7, [x5, x4, lsl #3]", "x", 8, true}, {"ldr x7, [sp, x4, lsl #3]", "x", 8, true}};
    auto value = [](const char* v, const std::string& r) -> std::string {
        std::string s = v;
        if (s == "K") return "mov " + r + "8, " + r + "2";
        if (s == "K1") return "add " + r + "8, " + r + "2, #1";
        if (s == "MIN") return r == "w" ? "mov w8, #0x80000000" : "mov x8, #0x8000000000000000";
        return "mov " + r + "8, " + s;
    };
    std::vector<std::string> cases;
    for (unsigned c = 0; c < 14; c++) {
        for (const Form& f : forms) {
            const bool sp = std::string(f.load).find("sp") != std::string::npos;
            const std::string r = f.reg, store = f.size == 1 ? "strb" : f.size == 2 ? "strh" : "str";
            const std::string at = f.scaled ? ", lsl #" + std::to_string(__builtin_ctz(f.size)) : "";
            // Elements: the start (x4) at 0-31, the element ending the loop
            // 0-15 past it.  Unscaled halfwords step by two.
            if (c == 7 && f.size < 4) continue;
            const unsigned step = f.scaled ? 1 : f.size;
            const std::string setup = std::string(S) + (sp ? "mov sp, x5\n" : "") +
                                      (f.size == 1 ? "and x2, x2, #0x3f\nadd x2, x2, #0x10\n" : "and x2, x2, #0x3fff\nadd x2, x2, #0x100\n") +
                                      "and x4, x1, #31\n" +
                                      (step > 1 ? "lsl x4, x4, #1\n" : "") + "and x6, x3, #15\nadd x6, x4, x6" +
                                      (step > 1 ? ", lsl #1" : "") + "\n";
            for (int second = 0; second < 2; second++) {
                const std::string end = value(second ? second_end[c] : first_end[c], r);
                const std::string cmp = second ? "cmp " + r + "2, " + r + "7" : "cmp " + r + "7, " + r + "2";
                cases.push_back(setup + end + "\n" + store + " " + (f.size == 8 ? "x8" : "w8") + ", [" + (sp ? "sp" : "x5") +
                                ", x6" + at + "]\n2: " + f.load + "\nadd x4, x4, #" + std::to_string(step) + "\n" + cmp +
                                "\nb." + conds[c] + " 2b\ncset x9, " + conds[(c + 3) % 14]);
            }
        }
        // An immediate limit, and a scan down from the top of the page.
        if (c != 7)
            cases.push_back(S "mov w2, #0x80\nand x4, x1, #31\nand x6, x3, #15\nadd x6, x4, x6\n" + value(first_end[c], "w") +
                            "\nstrb w8, [x5, x6]\n2: ldrb w7, [x5, x4]\nadd x4, x4, #1\ncmp w7, #0x80\nb." + conds[c] + " 2b");
        cases.push_back(S "and x2, x2, #0x3fff\nadd x2, x2, #0x100\nmov x4, #511\nand x6, x3, #31\nsub x6, x4, x6\n" +
                        value(first_end[c], "x") +
                        "\nstr x8, [x5, x6, lsl #3]\n2: ldr x7, [x5, x4, lsl #3]\nsub x4, x4, #1\ncmp x7, x2\nb." +
                        conds[c] + " 2b");
    }
    // Bytes of one value up to the next page and on past its first 1000
    // (more rounds than the loop runs at a time), then the element ending
    // the scan; and a scan of words that straddle the page's end.
    cases.push_back(S "and w2, w2, #0xff\nmov x6, #0\nmov x9, #5000\n3: strb w2, [x5, x6]\nadd x6, x6, #1\ncmp x6, x9\nb.lo 3b\n"
                      "eor w8, w2, #1\nstrb w8, [x5, x6]\nmov x4, #0\n2: ldrb w7, [x5, x4]\nadd x4, x4, #1\ncmp w7, w2\n"
                      "b.eq 2b");
    cases.push_back(S "add x5, x5, #4094\nmov x4, #0\nstr x2, [x5, #8]\n2: ldr w7, [x5, x4, lsl #2]\nadd x4, x4, #1\n"
                      "cmp w7, w2\nb.ne 2b");
    expect_same({"index scan", cases, difftest::Values::Bits, 6, 31});
#undef S
}

TEST(JitDiff, ByteHashLoops) {
    // A byte walk, a count down, the fold of the byte into a running value
    // and a multiply, closed by B.NE, run as one loop: both widths, EOR and
    // ADD, each operand order, counts stepped by one and by two; from a
    // start taken from the inputs, so that some walks run on into the next
    // page; a walk longer than the rounds the loop takes at a time; and a
    // fold into the multiplier's register, which stays apart.
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x6, x2, #4095\nadd x13, x5, x6\n"
    std::vector<std::string> cases;
    for (const char* r : {"x", "w"})
        for (const char* op : {"eor", "add"})
            for (int swap = 0; swap < 4; swap++)
                for (int step = 1; step <= 2; step++) {
                    const std::string R = r, h = R + "8", t = R + "15", m = R + "12";
                    const std::string fold = op + (" " + h + ", ") + ((swap & 1) ? t + ", " + h : h + ", " + t);
                    const std::string mul = "mul " + h + ", " + ((swap & 2) ? m + ", " + h : h + ", " + m);
                    cases.push_back(S "and x14, x1, #63\nadd x14, x14, #1\n" + std::string(step == 2 ? "lsl x14, x14, #1\n" : "") +
                                    "2: ldrb w15, [x13], #1\nsubs x14, x14, #" + std::to_string(step) + "\n" + fold + "\n" +
                                    mul + "\nb.ne 2b\ncset x9, hi");
                }
    cases.push_back("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x6, x2, #1023\nadd x13, x5, x6\nmov x14, #5000\n"
                    "2: ldrb w15, [x13], #1\nsubs x14, x14, #1\neor x8, x8, x15\nmul x8, x8, x12\nb.ne 2b");
    cases.push_back(S "and x14, x1, #15\nadd x14, x14, #1\n2: ldrb w15, [x13], #1\nsubs x14, x14, #1\neor x12, x12, x15\n"
                      "mul x12, x12, x12\nb.ne 2b");
    expect_same({"byte hash", cases, difftest::Values::Bits, 6, 37});
#undef S
}

TEST(JitDiff, RegisterRunsOverManyRegisters) {
    // Register-only runs over many registers, the low sixteen and the rest,
    // SP among them, so that pairs, members forwarded from the value
    // register and an odd last member meet every aliasing case.  Each case
    // checks every register and the flags: Rd = Rn = Rm, Rd = Rm on
    // operations that do not commute, sources traded on those that do,
    // MOVK reading Rd, MADD with Ra on either side, the zero register, SP,
    // 32-bit wrap, flag setters read by CSEL/CSINC/CSET, and runs that use
    // x0-x15 only or more.
    const std::vector<std::string> runs = {
        // Low registers only: aliasing and the 32-bit forms.
        "eor w3, w3, w3\nadd x2, x2, x2\nsub w4, w4, w1\nbic x5, x1, x5\neor w6, w2, w6, ror #31\n"
        "orr x7, x7, x7, lsl #63\nadd w8, w8, w8, lsl #31\nsub x9, x9, x9\nmul w10, w10, w10\numulh x11, x11, x11",
        "add w4, w9, w4\nadd w4, w4, w3\neor x5, x2, x4\nand w6, w1, w5\norr x7, x6, x5\nsub x1, x7, x1\n"
        "eor w2, w1, w2, lsr #7\nmovk x3, #0xfeed, lsl #48\nmovk w3, #0x8000\nadd x0, x3, x2",
        // Immediates and shifts at the width edges.
        "add w1, w1, #4095\nsub w2, w2, #1, lsl #12\nlsl w3, w3, #31\nlsr x4, x4, #63\nasr w5, w5, #31\n"
        "ror x6, x6, #1\nubfx w7, w7, #31, #1\nubfx x8, x8, #0, #32\nand x9, x9, #0xffffffff\n"
        "eor w10, w10, #0x80000000\norr x11, x11, #1\nsxtw x12, w12\nmov w13, #-1\nmov x14, #0x7fff0000\n"
        "add x15, x15, x14\nmul x0, x15, x13",
        // Flags: setters read by the selects, a second setter between.
        "adds x3, x1, x2\ncsel x4, x3, x1, cs\nsubs w5, w4, w2\ncset w6, lt\ncsinc x7, x6, x5, vs\n"
        "adds w8, w7, w1\ncinc w9, w8, eq\ncsel w10, w9, w8, mi\ncset x11, hi\nsubs x12, x11, x10\ncset w13, ls",
        "subs x1, x1, x1\ncset x2, eq\nadds w3, w2, w3\ncsinc w4, w3, w4, cc\ncsel x5, x4, x5, ge\nadd x1, x5, x1",
        // Rd, Rn, Rm or Ra from x16 on, next to low registers.
        "add x20, x1, x21\neor x2, x20, x3\nadd x4, x2, x22\nsub x23, x4, x2\nmadd x5, x1, x2, x24\n"
        "madd x25, x5, x3, x6\norr w7, w25, w7\nmov x26, x7\nmov x8, x26\nand x9, x8, x27, lsr #3\nadd x0, x9, x28",
        "mov w16, w1\nmov w17, w2\nmov w1, w17\nmov w2, w16\nadd w3, w1, w2\neor w18, w3, w19\nror w4, w18, #3\n"
        "add w19, w4, w20\nsub w5, w19, w4\nubfx x21, x5, #3, #9\nadd x6, x21, x6",
        // SP next to general registers.
        "sub sp, sp, #64\nadd x3, sp, #8\nadd x4, x3, x1\nmov x5, sp\nadd sp, x4, #0\nsub x6, x5, x4\n"
        "mov sp, x5\nadd sp, sp, #64\neor x7, x6, x3",
        // Exactly x0-x15, then one more.
        "add w0, w1, w2\neor w3, w4, w5\nand w6, w7, w8\norr w9, w10, w11\nsub w12, w13, w14\nadd w15, w0, w3\n"
        "eor w1, w6, w9\nadd w2, w12, w15\nror w4, w1, #5\nmov w5, w2\nbic w7, w4, w5\neor w8, w7, w0, ror #2\n"
        "add w10, w8, w3\nsub w11, w10, w6\nmov w13, w11\nadd w14, w13, w9",
        "add x0, x1, x2\neor x3, x4, x5\nand x6, x7, x8\norr x9, x10, x11\nsub x12, x13, x14\nadd x15, x0, x16\n"
        "eor x16, x6, x9\nadd x2, x12, x15\nror x4, x16, #5\nmov x5, x2\nbic x7, x4, x5\neor x8, x7, x0, ror #2\n"
        "add x10, x8, x3\nsub x11, x10, x16\nmov x13, x11\nadd x14, x13, x9",
        // A run longer than one scheduling window, and an odd count before
        // a compare-and-branch.
        "ror w4, w1, #6\neor w4, w4, w1, ror #11\neor w4, w4, w1, ror #25\nbic w5, w3, w1\nand w6, w1, w2\n"
        "eor w5, w5, w6\nadd w7, w8, w4\nadd w7, w7, w5\nadd w7, w7, w9\nror w10, w11, #2\neor w10, w10, w11, ror #13\n"
        "eor w10, w10, w11, ror #22\nand w12, w11, w13\neor w14, w11, w13\nand w14, w14, w15\neor w12, w12, w14\n"
        "add w10, w10, w12\nadd w15, w14, w7\nadd w11, w7, w10\nmov w1, w15\nmov w2, w1\nmov w3, w2\nmov w8, w3\n"
        "mov w13, w11\nmov w6, w13\nror w4, w1, #6\neor w4, w4, w1, ror #11\neor w4, w4, w1, ror #25\n"
        "bic w5, w3, w1\nand w6, w1, w2\neor w5, w5, w6\nadd w7, w8, w4\nadd w7, w7, w5\nadd w0, w7, w9",
        "add x3, x1, #1\neor x4, x3, x2\nadd x5, x4, x3\ncmp x5, x1\nb.lo 1f\nmov x6, #1\n1:",
    };
    expect_same({"register runs", runs, difftest::Values::Bits, 8, 23});
}

TEST(JitDiff, TriplesOfRegisterInstructions) {
    // Three register-only instructions of the triple members run as one
    // gadget.  Each form starts triples whose next two read the one before
    // as Rn (handed on inside the triple), read it as Rm instead (from the
    // register file), alias every operand, or whose first takes Rn from a
    // load just before (the value register); runs of five to seven mix
    // triples, pairs and a lone last member.
    // ($d, $n, $m: register numbers; the forms fix their width.)
    const std::vector<std::string> forms = {
        "mov x$d, #0x1234",         "add x$d, x$n, #4095",    "mov x$d, x$n",           "add x$d, x$n, x$m",
        "mov w$d, w$n",             "sub x$d, x$n, #77",      "sub x$d, x$n, x$m",      "add w$d, w$n, #1, lsl #12",
        "add w$d, w$n, w$m",        "eor w$d, w$n, w$m",      "and w$d, w$n, w$m",      "eor w$d, w$n, w$m, ror #7",
        "ror w$d, w$n, #13",        "bic w$d, w$n, w$m",      "lsr w$d, w$n, #3",       "ror w$d, w$n, #31",
        "lsr w$d, w$n, #31",        "mov w$d, #0xffff0000",   "add x$d, sp, #16",       "sub sp, x$n, #0"};
    auto with = [](const std::string& form, const char* d, const char* n, const char* m) {
        std::string out;
        for (size_t i = 0; i < form.size(); i++) {
            if (form[i] != '$') {
                out += form[i];
                continue;
            }
            char k = form[++i];
            out += k == 'd' ? d : k == 'n' ? n : m;
        }
        return out;
    };
    std::vector<std::string> triples;
    const size_t n = forms.size();
    for (size_t i = 0; i < n; i++) {
        const std::string& a = forms[i];
        const std::string& b = forms[(i * 5 + 1) % n];
        const std::string& c = forms[(i * 7 + 3) % n];
        triples.push_back(with(a, "4", "1", "2") + "\n" + with(b, "5", "4", "3") + "\n" + with(c, "0", "5", "4"));
        triples.push_back(with(a, "4", "1", "2") + "\n" + with(b, "5", "3", "4") + "\n" + with(c, "0", "4", "5"));
        triples.push_back("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nldr x1, [x5, #8]\n" + with(a, "4", "1", "2") +
                          "\n" + with(b, "5", "4", "1") + "\n" + with(c, "0", "5", "5"));
        triples.push_back(with(a, "1", "1", "1") + "\n" + with(b, "1", "1", "1") + "\n" + with(c, "1", "1", "2"));
    }
    // The extended-register ADD and SXTW members in each place of a triple,
    // beside the other members, handed on, aliased, after a load.
    const std::vector<std::string> widened = {"add x$d, x$n, w$m, uxth", "add x$d, x$n, w$m, uxtw #3",
                                              "sxtw x$d, w$n", "add x$d, sp, w$m, uxtb #1",
                                              "add x$d, x$n, w$m, uxtb #4"};
    for (size_t i = 0; i < widened.size(); i++) {
        const std::string& a = widened[i];
        const std::string& b = forms[(i * 3 + 2) % n];
        const std::string& c = widened[(i + 1) % widened.size()];
        triples.push_back(with(a, "4", "1", "2") + "\n" + with(b, "5", "4", "3") + "\n" + with(c, "0", "5", "4"));
        triples.push_back(with(b, "4", "1", "2") + "\n" + with(a, "5", "4", "3") + "\n" + with(c, "0", "5", "4"));
        triples.push_back("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nldr x1, [x5, #8]\n" + with(a, "4", "1", "2") +
                          "\n" + with(c, "5", "4", "1") + "\n" + with(b, "0", "5", "5"));
        triples.push_back(with(a, "1", "1", "1") + "\n" + with(c, "1", "1", "1") + "\n" + with(a, "1", "1", "2"));
    }
    triples.push_back("add x1, x7, w4, uxth\nmov w14, w4\nsxtw x2, w21\nadd x0, x1, x2");
    triples.push_back("add x4, x1, #1\nmov x5, x4\nadd x6, x5, x2\neor w0, w6, w4\nsub x3, x0, #9");
    triples.push_back("add w4, w1, w2\neor w5, w4, w3, ror #3\nlsl x6, x5, #7\nand w0, w6, w4\nmov x1, x0\nadd x2, x1, #1");
    triples.push_back("mov x4, #7\nadd x5, x4, x1\nsub x6, x5, x2\nadd w0, w6, w5\nmov w1, w0\neor w2, w1, w6\nadd x3, x2, #3");
    triples.push_back("sub sp, sp, #32\nadd x4, sp, #8\nmov x5, x4\nadd sp, x5, #24\nadd x0, x4, x1");
    expect_same({"triples", triples, difftest::Values::Bits, 4, 29});
}

TEST(JitDiff, ExtendedRegisterAddsAndFieldInsertsInRegisterRuns) {
    // ADD (extended register) and UBFIZ as members of register runs: every
    // extension, shifts 0-4, SP as Rn and as Rd, a source handed on from
    // the instruction before, aliasing, and the forms that stay out (the
    // 32-bit form, SUB, the zero register as Rm, a field over 32 bits)
    // next to members.
    const std::vector<std::string> runs = {
        "add x4, x1, w2, uxtb\nadd x0, x4, x3",         "add x4, x1, w2, uxth #1\neor x0, x4, x3",
        "add x4, x1, w2, uxtw #2\nmov x0, x4",           "add x4, x1, x2, uxtx #4\nsub x0, x4, x3",
        "add x4, x1, w2, sxtb #3\nadd x0, x4, #1",       "add x4, x1, w2, sxth\nmov w0, w4",
        "add x4, x1, w2, sxtw #2\nadd x0, x4, x1",       "add x4, x1, x2, sxtx #1\neor x0, x4, x2",
        "add x4, x1, #3\nadd x0, x4, w2, uxth #4",       "add x4, x1, #3\nadd x0, x2, w4, sxtw",
        "add x1, x1, w1, sxtw #1\nadd x0, x1, x1",       "add x2, x2, w2, uxtb #4\nadd x0, x2, w2, sxth #4",
        "add x1, x7, w4, uxth\nmov w14, w4\nsxtw x2, w21", "add x0, sp, w1, sxtw\nadd x0, x0, #1",
        "mov x5, sp\nadd sp, x5, w1, uxtb #4\nadd x0, sp, #0\nmov sp, x5",
        "add w0, w1, w2, uxtb\nadd x3, x0, x1",          "sub x0, x1, w2, uxtw\nadd x3, x0, x1",
        "add x0, x1, wzr, uxtw\nadd x3, x0, x1",         "adds x0, x1, w2, sxtw\nadd x3, x0, x1",
        // UBFIZ beside them: fields at the edges of both widths.
        "eor w2, w6, w2, lsl #5\nubfiz x6, x5, #1, #15\nand w2, w2, #0x7fff",
        "add w2, w2, #0x8, lsl #12\nubfiz x2, x2, #1, #17", "ubfiz w0, w1, #30, #1\nubfiz w3, w2, #1, #30",
        "ubfiz x0, x1, #62, #1\nubfiz x3, x2, #33, #30\nubfiz x4, x1, #1, #33", "ubfiz w0, w0, #4, #12\nadd w1, w0, w0",
        "ubfiz x5, x1, #40, #8\nubfiz w6, w2, #16, #15\nadd x0, x5, x6",
    };
    expect_same({"extended adds", runs, difftest::Values::Bits, 8, 37});
}

TEST(JitDiff, RotateXorChainsOfOneSource) {
    // Two or three steps of ROR/LSR and EOR of one 32-bit source, as the
    // sigma functions of SHA-2 are compiled, run as one member in the
    // place of the last step.  Every shift order, the result into the
    // chain's own register, the source or another, other work between the
    // steps, two chains interleaved, amounts 0 and 31, chains that must
    // not fold (a member between reads the partial result or writes the
    // source, the last EOR shifts another register), and runs with the
    // zero register and 64-bit forms next to them.
    const std::vector<std::string> chains = {
        "ror w4, w1, #11\neor w4, w4, w1, ror #6\neor w4, w4, w1, ror #25",
        "ror w4, w1, #19\neor w4, w4, w1, ror #17\neor w1, w4, w1, lsr #10",
        "ror w4, w1, #18\neor w4, w4, w1, ror #7\neor w0, w4, w1, lsr #3",
        "lsr w4, w1, #3\neor w4, w4, w1, ror #7\neor w4, w4, w1, ror #18",
        "ror w4, w1, #2\neor w4, w4, w1, lsr #13\neor w4, w4, w1, ror #22",
        "lsr w4, w1, #3\nadd w5, w2, w3\neor w0, w4, w1, ror #7\nadd w6, w5, w4",
        "ror w4, w1, #13\neor w4, w4, w1, ror #2\nadd w0, w4, w2",
        "ror w4, w1, #5\neor w4, w4, w1, lsr #31\nmov w0, w4",
        "lsr w4, w1, #31\neor w1, w4, w1, ror #1",
        "ror w4, w1, #0\neor w4, w4, w1, ror #31\neor w4, w4, w1, lsr #0",
        // Interleaved with work that only reads the source, and two chains.
        "ror w4, w1, #11\neor w4, w4, w1, ror #6\nbic w6, w3, w1\nand w7, w1, w2\neor w4, w4, w1, ror #25\n"
        "ror w5, w2, #13\nadd w4, w4, w6\neor w5, w5, w2, ror #2\neor w6, w6, w7\neor w5, w5, w2, ror #22\n"
        "add w0, w4, w5",
        "ror w4, w1, #11\nror w5, w2, #13\neor w4, w4, w1, ror #6\neor w5, w5, w2, ror #2\n"
        "eor w4, w4, w1, ror #25\neor w5, w5, w2, ror #22\nadd w0, w4, w5",
        // t written again later in the run before anything reads it (its
        // store left out), by a plain member or by the next chain's t; and
        // near misses where it is read first, by the member writing it or
        // by one between.
        "lsr w4, w1, #3\neor w0, w4, w1, ror #7\nadd w4, w2, w3\nadd w0, w0, w4",
        "ror w4, w1, #11\neor w4, w4, w1, ror #6\neor w0, w4, w1, lsr #25\nmov w4, w2\nadd w0, w0, w4",
        "lsr w4, w1, #3\neor w0, w4, w1, ror #7\nror w4, w2, #11\neor w5, w4, w2, ror #6\nadd w0, w0, w5",
        "lsr w4, w1, #3\neor w0, w4, w1, ror #7\nadd w4, w4, w2\nadd w0, w0, w4",
        "lsr w4, w1, #3\neor w0, w4, w1, ror #7\nadd w5, w4, w2\nmov w4, w3\nadd w0, w0, w5",
        "ror w4, w1, #9\neor w0, w4, w1, lsr #31\nadd x6, x4, x2\nmov w4, w0",
        // Must not fold, or only partly.
        "ror w4, w1, #11\nadd w5, w4, w2\neor w4, w4, w1, ror #6\neor w4, w4, w1, ror #25\nadd w0, w5, w4",
        "ror w4, w1, #11\neor w4, w4, w1, ror #6\nadd w1, w1, #1\neor w4, w4, w1, ror #25",
        "ror w4, w1, #11\neor w4, w4, w1, ror #6\neor w4, w4, w2, ror #25\nmov w0, w4",
        "ror w4, w1, #11\neor w4, w4, w1, ror #6\neor w4, w4, w4, ror #25",
        "ror w1, w1, #11\neor w1, w1, w1, ror #6\neor w0, w1, w1, ror #25",
        "ror w4, w1, #11\neor w4, w1, w4, ror #6\neor w4, w4, w1, ror #25",
        "ror w4, w1, #11\neor w5, w4, w1, ror #6\neor w4, w5, w1, ror #25",
        "ror x4, x1, #11\neor x4, x4, x1, ror #6\neor w4, w4, w1, ror #25",
        "ror w4, w1, #11\neor w4, w4, w1, ror #6\nadd x1, x1, x4\neor w4, w4, w1, ror #25",
        "ror w4, w1, #11\neor wzr, w4, w1, ror #6\neor w4, w4, w1, lsr #25\nadd w0, w4, w4",
    };
    expect_same({"sigma chains", chains, difftest::Values::Bits, 8, 31});
    // The shifts of SHA-256's four functions, which run with constant
    // amounts: every order of the two big sigmas' rotates, both orders of
    // the small sigmas' rotates with the result into the source or another
    // register, and near misses (an amount or a shift off, a result into
    // another register or into t) that take the general chains.
    std::vector<std::string> constant;
    auto chain = [](unsigned a, unsigned b, const std::string& third) {
        return "ror w4, w1, #" + std::to_string(a) + "\neor w4, w4, w1, ror #" + std::to_string(b) + "\n" + third +
               "\nadd w5, w4, w2";
    };
    for (auto [x, y, z] : {std::array<unsigned, 3>{2, 13, 22}, {6, 11, 25}})
        for (auto [a, b, c] : {std::array<unsigned, 3>{x, y, z}, {x, z, y}, {y, x, z}, {y, z, x}, {z, x, y}, {z, y, x}})
            constant.push_back(chain(a, b, "eor w4, w4, w1, ror #" + std::to_string(c)));
    for (auto [a, b, c] : {std::array<unsigned, 3>{7, 18, 3}, {18, 7, 3}, {17, 19, 10}, {19, 17, 10}})
        for (const char* d : {"w1", "w0"})
            constant.push_back(chain(a, b, std::string("eor ") + d + ", w4, w1, lsr #" + std::to_string(c)));
    // The small sigmas' t written again before anything reads it, and read
    // first.
    for (const char* d : {"w1", "w0"}) {
        constant.push_back(std::string("ror w4, w1, #7\neor w4, w4, w1, ror #18\neor ") + d +
                           ", w4, w1, lsr #3\nmov w4, w2\nadd w5, w4, w0");
        constant.push_back(std::string("ror w4, w1, #19\neor w4, w4, w1, ror #17\neor ") + d +
                           ", w4, w1, lsr #10\nadd w5, w0, w2\nadd w4, w5, w1");
        constant.push_back(std::string("ror w4, w1, #19\neor w4, w4, w1, ror #17\neor ") + d +
                           ", w4, w1, lsr #10\nadd w5, w0, w4\nmov w4, w2");
    }
    constant.push_back(chain(2, 13, "eor w4, w4, w1, ror #23"));
    constant.push_back(chain(6, 11, "eor w0, w4, w1, ror #25"));
    constant.push_back(chain(7, 18, "eor w1, w4, w1, ror #3"));
    constant.push_back(chain(7, 18, "eor w4, w4, w1, lsr #3"));
    constant.push_back(chain(17, 10, "eor w1, w4, w1, lsr #19"));
    expect_same({"constant sigma chains", constant, difftest::Values::Bits, 8, 53});
}

TEST(JitDiff, ChoiceAndMajorityOfSha2) {
    // SHA-2's choice (AND, BIC, EOR) and majority (EOR, AND, AND, EOR)
    // as compilers interleave them with a round's other work, each run as
    // one member in the place of its last EOR: every operand order, the
    // BIC or the lone AND first, sources that coincide, a reader of both
    // results after, and near misses that must stay apart (a member
    // between reads or writes a result or writes a source, a result that
    // is a source, shifted or 64-bit forms, the zero register).
    const std::vector<std::string> runs = {
        // As a compression round lays them out.
        "and w0, w4, w12\nror w1, w4, #11\neor w1, w1, w4, ror #6\nbic w6, w11, w4\neor w6, w6, w0\nadd w2, w6, w0",
        "and w21, w2, w11\neor w1, w1, w2, ror #25\nbic w4, w9, w2\neor w4, w4, w21\nadd w3, w4, w21",
        "eor w3, w10, w7\nror w2, w5, #13\nand w0, w10, w7\nadd w6, w8, w9\nand w3, w3, w5\neor w3, w3, w0\n"
        "add w1, w3, w0",
        "and w21, w6, w5\neor w20, w6, w5\nand w20, w20, w3\neor w20, w20, w21\nadd w1, w20, w21",
        // The AND's result written again later in the run before anything
        // reads it (its store left out), and near misses where it is read
        // first, by a member between or by the one writing it.
        "and w0, w4, w12\nbic w6, w11, w4\neor w6, w6, w0\nadd w1, w6, w2\nmov w0, w3",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w5\neor w3, w3, w0\nadd w1, w3, w2\nlsr w0, w8, #3",
        "and w0, w4, w12\nbic w6, w11, w4\neor w6, w6, w0\nadd w1, w0, w2\nmov w0, w3",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w5\neor w3, w3, w0\nadd w0, w0, w3",
        // Operand orders, and the two functions back to back.
        "bic w6, w11, w4\nand w0, w12, w4\neor w6, w0, w6",
        "and w0, w4, w12\nbic w6, w11, w4\neor w6, w0, w6\neor w3, w10, w7\nand w8, w7, w10\nand w3, w5, w3\n"
        "eor w3, w8, w3",
        "and w8, w7, w10\neor w3, w7, w10\nand w3, w3, w5\neor w3, w3, w8\nadd w9, w3, w3",
        // Sources that coincide.
        "and w0, w4, w4\nbic w6, w11, w4\neor w6, w6, w0",
        "and w0, w4, w11\nbic w6, w11, w4\neor w6, w6, w0",
        "eor w3, w7, w7\nand w0, w7, w7\nand w3, w3, w7\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w10\neor w3, w3, w0",
        // Must stay apart.
        "and w0, w4, w12\nadd w1, w0, w2\nbic w6, w11, w4\neor w6, w6, w0",
        "and w0, w4, w12\nbic w6, w11, w4\nadd w1, w6, w2\neor w6, w6, w0",
        "and w0, w4, w12\nadd w4, w4, #1\nbic w6, w11, w4\neor w6, w6, w0",
        "and w0, w4, w12\nbic w6, w11, w4\nadd w12, w12, #1\neor w6, w6, w0",
        "and w0, w4, w12\nbic w6, w11, w4\nmov w0, w2\neor w6, w6, w0",
        "and w4, w4, w12\nbic w6, w11, w4\neor w6, w6, w4",
        "and w0, w4, w12\nbic w12, w11, w4\neor w12, w12, w0",
        "and w0, w4, w12\nbic w0, w11, w4\neor w0, w0, w0",
        "and w0, w4, w12\nbic w6, w11, w4, lsl #1\neor w6, w6, w0",
        "and w0, w4, w12\nbic w6, w11, w4\neor w6, w6, w0, ror #2",
        "and x0, x4, x12\nbic w6, w11, w4\neor w6, w6, w0",
        "and w0, w4, w12\nbic x6, x11, x4\neor w6, w6, w0",
        "and w0, w4, w12\nbic w6, w11, w4\neor x6, x6, x0",
        "and w0, w4, w12\nbic w6, w11, w4\neor wzr, w6, w0\nadd w1, w6, w0",
        "eor w3, w10, w7\nand w0, w10, w7\nadd w3, w3, #1\nand w3, w3, w5\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w5\nadd w5, w0, w3\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w7\nadd w10, w10, #1\nand w3, w3, w5\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w5\nadd w5, w5, #1\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w3\nand w3, w3, w5\neor w3, w3, w0",
        "eor w3, w10, w7\nand w5, w10, w7\nand w3, w3, w5\neor w3, w3, w5",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w3\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w6\nand w3, w3, w5\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w5\neor w3, w3, w3",
        "eor x3, x10, x7\nand w0, w10, w7\nand w3, w3, w5\neor w3, w3, w0",
        "eor w3, w10, w7\nand w0, w10, w7\nand w3, w3, w5\neor x3, x3, x0",
    };
    expect_same({"choice and majority", runs, difftest::Values::Bits, 8, 59});
}

TEST(JitDiff, ChainsThroughRegisterCopiesAndTheMajorityIntoItsAndsRegister) {
    // A SHA-256 round as clang lays it out: the working variables renamed
    // by moves in the middle of the round, so a sigma chain's last step
    // reads a copy of its source after the source itself was written, and
    // the majority's last EOR goes into the register of x & y.  Both fold
    // where the values are the same; near misses that must not (the copy
    // made after the source changed, the copy or its source written before
    // the step, the majority's partial result read later or left as the
    // run's last word on it, a source written between) take the plain
    // members.
    const std::vector<std::string> runs = {
        // Copies.
        "ror w3, w6, #6\nmov w9, w6\neor w3, w3, w6, ror #11\nadd w6, w5, w11\neor w4, w3, w9, ror #25\n"
        "add w0, w4, w6",
        "ror w3, w6, #6\nmov w9, w6\neor w3, w3, w6, ror #11\nadd w6, w5, w11\neor w4, w3, w9, ror #25\n"
        "mov w3, w2\nadd w0, w4, w3",
        "mov w9, w6\nror w3, w6, #6\nadd w6, w6, #1\neor w3, w3, w9, ror #11\neor w3, w3, w9, ror #25",
        "mov w9, w6\nmov w10, w9\nror w3, w6, #2\nadd w6, w2, w2\neor w3, w3, w9, ror #13\nadd w9, w1, w1\n"
        "eor w3, w3, w10, ror #22",
        "mov x9, x6\nror w3, w6, #6\nadd w6, w1, #3\neor w3, w3, w9, ror #11\neor w4, w3, w9, ror #25",
        "ror w21, w17, #7\nmov w16, w17\nadd w17, w17, w2\neor w21, w21, w16, lsr #3\neor w3, w21, w7",
        // Copies that do not hold the source's value at the step.
        "ror w3, w6, #6\nadd w6, w6, #1\nmov w9, w6\neor w3, w3, w9, ror #11",
        "mov w9, w6\nror w3, w6, #6\nadd w9, w9, #1\neor w3, w3, w9, ror #11",
        "ror w3, w6, #6\nmov w6, w2\nmov w9, w6\neor w3, w3, w9, ror #11\neor w3, w3, w6, ror #25",
        "ror w3, w6, #6\nmov w3, w6\neor w3, w3, w6, ror #11",
        "mov w9, w6\nror w3, w6, #6\nmovk w9, #1, lsl #16\neor w3, w3, w9, ror #11",
        "mov w9, w6\nror w3, w6, #6\neor w3, w3, w9, ror #11\nmov w9, w1\neor w3, w3, w9, ror #25",
        // The majority into the AND's register.
        "eor w7, w13, w10\nand w7, w12, w7\nand w19, w13, w10\neor w19, w7, w19\nadd w5, w19, w1\n"
        "add w7, w5, #1",
        "and w19, w10, w13\neor w7, w10, w13\nand w7, w7, w12\neor w19, w19, w7\nmov w7, w2\nadd w0, w19, w7",
        "eor w7, w13, w10\nand w7, w12, w7\nand w19, w13, w10\neor w19, w7, w19\nadd w5, w19, w7\n"
        "add w7, w5, #1",
        "eor w7, w13, w10\nand w7, w12, w7\nand w19, w13, w10\neor w19, w7, w19",
        "eor w7, w13, w10\nand w7, w12, w7\nadd w12, w12, #1\nand w19, w13, w10\neor w19, w7, w19\nmov w7, w1",
        "eor w7, w13, w10\nand w19, w13, w10\nadd w13, w13, #1\nand w7, w12, w7\neor w19, w7, w19\nmov w7, w1",
        "and w19, w13, w10\neor w7, w13, w10\nadd w1, w19, w2\nand w7, w12, w7\neor w19, w7, w19\nmov w7, w3",
        "eor w7, w13, w10\nand w7, w19, w7\nand w19, w13, w10\neor w19, w7, w19\nmov w7, w1",
        "eor w7, w13, w10\nand w7, w12, w7\nand w19, w13, w12\neor w19, w7, w19\nmov w7, w1",
        // A big sigma and the majority of its source summed after a
        // reader of the sum's register, and a sum that cannot follow its
        // two (a member between reads one of them and writes the sum's
        // register).
        "ror w6, w12, #2\neor w6, w6, w12, ror #13\neor w20, w6, w12, ror #22\neor w7, w13, w10\n"
        "and w7, w12, w7\nand w19, w13, w10\neor w19, w7, w19\nadd w7, w5, #1\nadd w5, w20, w19\nmov w6, w1",
        "ror w6, w12, #2\neor w6, w6, w12, ror #13\neor w20, w6, w12, ror #22\neor w7, w13, w10\n"
        "and w7, w12, w7\nand w19, w13, w10\neor w19, w7, w19\nadd w5, w20, w2\nadd w5, w20, w19\nmov w6, w1\n"
        "mov w7, w3",
        // The whole round (one run longer than 32 instructions).
        "mov w17, w3\nror w3, w6, #6\nmov w2, w10\nmov w10, w13\nmov w13, w12\nmov w12, w5\nmov w15, w8\n"
        "mov w8, w9\nmov w9, w6\nadd w5, w17, w7\nand w18, w6, w8\nbic w1, w15, w6\neor w3, w3, w6, ror #11\n"
        "add w6, w5, w11\neor w4, w3, w9, ror #25\nadd w3, w6, w1\nror w6, w12, #2\nadd w5, w5, w4\n"
        "mov w16, w7\nadd w5, w5, w18\neor w7, w13, w10\nror w21, w17, #7\nadd w5, w5, w1\n"
        "eor w6, w6, w12, ror #13\nand w7, w12, w7\nand w19, w13, w10\nadd w3, w3, w18\nadd w5, w14, w5\n"
        "eor w20, w6, w12, ror #22\neor w19, w7, w19\nadd w3, w3, w4\nadd w7, w5, #1\nadd w5, w20, w19\n"
        "eor w21, w21, w17, lsr #3\nadd w5, w5, w3\nadd w6, w3, w2\neor w3, w21, w7\nadd x11, x11, #1",
    };
    expect_same({"chains through copies, majority into its AND", runs, difftest::Values::Bits, 8, 71});
}

TEST(JitDiff, RunsOfMovesAlone) {
    // A loop's renaming of its working variables in a block of its own
    // (busybox's SHA-256 round moves six registers after its branch):
    // runs made only of register moves, as two groups of three or four of
    // one width; groups that read what the group before wrote, rotations
    // through a spare register, 32-bit moves clearing the upper halves,
    // and near misses of mixed widths or too few moves for two groups.
    const std::vector<std::string> runs = {
        "mov w9, w11\nmov w5, w6\nmov w11, w2\nmov w6, w3\nmov w2, w21\nmov w3, w1",
        "mov x1, x2\nmov x3, x4\nmov x5, x6\nmov x7, x8\nmov x9, x10\nmov x11, x12",
        "mov w1, w2\nmov w3, w4\nmov w5, w6\nmov w7, w8\nmov w9, w10\nmov w11, w12\nmov w13, w14",
        "mov x1, x2\nmov x3, x4\nmov x5, x6\nmov x7, x8\nmov x9, x10\nmov x11, x12\nmov x13, x14\nmov x15, x16",
        "mov w9, w1\nmov w1, w2\nmov w2, w3\nmov w3, w9\nmov w4, w5\nmov w5, w6",
        "mov w20, w21\nmov w21, w22\nmov w22, w23\nmov w23, w20\nmov w24, w23\nmov w25, w22\nmov w26, w21",
        "mov x1, x1\nmov w2, w2\nmov w3, w4\nmov w5, w3\nmov w6, w5\nmov w7, w6",
        "mov w1, w2\nmov w3, w4\nmov w5, w6\nmov x7, x8\nmov x9, x10\nmov x11, x12",
        "mov w1, w2\nmov w3, w4\nmov w5, w6\nmov w7, w8\nmov w9, w10",
    };
    expect_same({"runs of moves alone", runs, difftest::Values::Bits, 8, 73});
}

// Long loops, each entered by a branch to its start (so its first pass
// runs in the copies too, with the inputs' upper halves in every
// register), with trip counts from the inputs and, where the renamed
// copies take it, fixed at k = C + 1 to 2C so that it leaves once from
// each copy after a whole round (pass i runs in copy i % C of the C
// copies; a loop given fewer copies is left from each of them too, as
// C trip counts in a row take each remainder).  `entry(k)` sets the
// count (k = 0: from the inputs).  The loops the copies take must run
// their closing members; the others must run `plain` ("" checks
// nothing), or leave out the closing member `refused` names where it is
// given.
struct RenamedLoop {
    std::function<std::string(int)> entry;
    std::string loop;
    bool renamed;
    std::string refused = "";
    // What a renamed loop's closing member must be named like (else any
    // copy's closing member).
    std::string taken = "";
};
static void expect_renamed_loops(const std::string& name, const std::vector<RenamedLoop>& cases, const std::string& plain,
                                 uint64_t seed, uint64_t fixed_seed) {
    // (Each loop starts a line of 256 bytes, so that none runs across a
    // page of code, where its block would end.)
    const std::string enter = "adr x16, 2f\nbr x16\n.balign 256\n2: ";
    std::vector<std::string> codes, gadgets, fixed, fixed_gadgets;
    for (const RenamedLoop& c : cases) {
        codes.push_back(c.entry(0) + enter + c.loop);
        // (A copy that goes as one wide run takes its closing member in.)
        const std::string closing = c.taken.empty() ? "bcond_local|gadget_wide_copy<" : c.taken;
        gadgets.push_back(c.renamed ? closing : c.refused.empty() ? plain : "!" + c.refused);
        for (int k = (int)GEN_RENAMED_COPIES + 1; k <= 2 * (int)GEN_RENAMED_COPIES && c.renamed; k++) {
            fixed.push_back(c.entry(k) + enter + c.loop);
            fixed_gadgets.push_back(closing);
        }
    }
    std::string d = difftest::run_family({name, codes, difftest::Values::Bits, 12, seed}, gadgets);
    EXPECT_EQ(d, "") << d;
    d = difftest::run_family({name + " left from each copy", fixed, difftest::Values::Bits, 3, fixed_seed}, fixed_gadgets);
    EXPECT_EQ(d, "") << d;
}

// sha_round's loop as clang 14 lays it out, up to its branch back: the
// count in x0, stepped by the SUBS two instructions before the branch.
static const std::string kClangRound =
    "mov w17, w3\nror w3, w6, #6\nmov w2, w10\nmov w10, w13\nmov w13, w12\nmov w12, w5\nmov w15, w8\n"
    "mov w8, w9\nmov w9, w6\nadd w5, w17, w7\nand w18, w6, w8\nbic w1, w15, w6\neor w3, w3, w6, ror #11\n"
    "add w6, w5, w11\neor w4, w3, w9, ror #25\nadd w3, w6, w1\nror w6, w12, #2\nadd w5, w5, w4\n"
    "mov w16, w7\nadd w5, w5, w18\neor w7, w13, w10\nror w21, w17, #7\nadd w5, w5, w1\n"
    "eor w6, w6, w12, ror #13\nand w7, w12, w7\nand w19, w13, w10\nadd w3, w3, w18\nadd w5, w14, w5\n"
    "eor w20, w6, w12, ror #22\neor w19, w7, w19\nadd w3, w3, w4\nadd w7, w5, #1\nadd w5, w20, w19\n"
    "eor w21, w21, w17, lsr #3\nadd w5, w5, w3\nadd w6, w3, w2\neor w3, w21, w7\nadd x11, x11, #1\n"
    "subs x0, x0, #1\nadd w14, w14, #1\nmov w7, w15\n";

// The same loop as gcc lays it out: its moves at the top, the pass count
// x9 compared with x14.
static const std::string kGccShaRound =
    "mov w11, w12\nmov w7, w10\nmov w12, w4\nmov w10, w5\nmov w4, w0\nmov w5, w2\nand w0, w4, w12\n"
    "ror w1, w4, #11\neor w1, w1, w4, ror #6\nbic w6, w11, w4\neor w6, w6, w0\neor w1, w1, w4, ror #25\n"
    "eor w3, w10, w7\nror w2, w5, #13\nadd w1, w1, w6\nand w0, w10, w7\nadd w6, w8, w9\n"
    "eor w2, w2, w5, ror #2\nand w3, w3, w5\nadd w1, w1, w6\neor w3, w3, w0\neor w2, w2, w5, ror #22\n"
    "lsr w0, w8, #3\nadd w1, w1, w15\nadd w2, w2, w3\nadd x9, x9, #1\neor w3, w0, w8, ror #7\n"
    "add w2, w1, w2\nadd w0, w1, w13\neor w8, w3, w1\nmov w13, w7\nmov w15, w11\ncmp x14, x9\nb.gt 2b";

TEST(JitDiff, LongLoopsWhoseCopiesLeaveTheirMovesOut) {
    // A long register-only loop is translated as copies in which a move
    // only changes where the registers after it are found; every way out
    // puts each register back.  Each loop is entered through a branch to
    // its start (its first pass in the copies too, with the inputs' upper
    // halves in every register).  The rounds of sha_round as gcc and clang
    // lay them out; 64-bit rotations; 32-bit moves whose destinations are
    // read whole (with the source's upper half from the inputs, and
    // cleared by a 32-bit write before); MOVK on a renamed register and on
    // one of its own; rotations that end as cycles of registers (32- and
    // 64-bit); flags set in the body and read by CSEL; the compare's own
    // registers moved; moves whose destinations are written again in the
    // same pass, so that the last copy makes its moves and the loop's
    // closing member there may leave its flags deferred while the copies'
    // compares write theirs.
    //
    // Loops counted down by a SUBS some instructions before their branch
    // (clang's round), which the copies close with that SUBS: 64- and
    // 32-bit, immediate and register, the difference into another
    // register than the one counted, and a count whose 64-bit difference
    // would differ from its 32-bit one.  Near misses stay plain: the flags
    // read, the difference read, the SUBS's source written or the flags
    // set again between the SUBS and the branch.
    //
    // Each entry sets the trip count: from the inputs (2 to 33) for k = 0,
    // or k (see expect_renamed_loops).
    auto down = [](std::string r) {
        return [r](int k) {
            return k ? "mov " + r + ", #" + std::to_string(k) + "\n" : "and " + r + ", x1, #31\nadd " + r + ", " + r + ", #2\n";
        };
    };
    const auto count = down("x10");
    const std::string close = "sub x10, x10, #1\ncmp x10, #0\nb.ne 2b\n";
    const std::string fill = "add w20, w20, w21\neor w22, w22, w20, ror #7\nadd w23, w23, w22\n"
                             "eor w24, w24, w23, lsr #3\nadd w25, w25, w24\nmul w26, w26, w25\n"
                             "eor x27, x27, x26, lsl #29\nadd w28, w28, w27\nsub w29, w29, w28, lsl #2\n"
                             "eor w30, w30, w29, ror #11\n";
    // (Members all that leave the flags alone, as a deferring closing
    // member needs.)
    const std::string fill_flagless = "add w20, w20, w21\neor w22, w22, w20, ror #7\nadd w23, w23, w22\n"
                                      "eor w24, w24, w23, lsr #3\nadd w25, w25, w24\nmul w26, w26, w25\n"
                                      "eor x27, x27, x26, lsl #29\nadd w28, w28, w27\nsub w29, w29, w28\n"
                                      "eor w30, w30, w29, ror #11\n";
    const std::string subs_moves = "mov w3, w4\nmov w4, w5\nmov w5, w3\nmov w6, w7\nmov w7, w8\nmov w8, w6\n";
    const std::vector<RenamedLoop> cases = {
        {[](int k) {
             return "and x9, x2, #0xffff\n" +
                    (k ? "add x14, x9, #" + std::to_string(k) + "\n" : "and x14, x1, #31\nadd x14, x14, x9\nadd x14, x14, #2\n");
         },
         kGccShaRound,
         true},
        // (Its quiet closing SUBS goes in the copy's gadget, which takes
        // only a quiet one.)
        {down("x0"), kClangRound + "b.ne 2b", true, "", "gadget_wide_copy<0u>"},
        {count,
         "add x20, x3, x4\neor x21, x5, x20, ror #7\nmov x6, x5\nmov x5, x4\nmov x4, x3\nmov x3, x21\n"
         "add x7, x7, x6\neor x8, x8, x7, lsl #3\nmul x9, x9, x5\nadd x11, x11, x4\neor x12, x12, x11, lsr #9\n"
         "mov x13, x12\nadd x14, x14, x13\nsub x15, x15, x14\n" + fill + close,
         true},
        {count, "mov w3, w4\nadd x5, x5, x3\nmov w4, w6\nmov w6, w7\nmov w7, w3\n" + fill + close, false},
        {count, "add w4, w4, w6\nmov w3, w4\nadd x5, x5, x3\nmov w4, w6\nmov w6, w7\nmov w7, w3\n" + fill + close, true},
        {count, "mov w3, w4\nmovk w3, #0x1234, lsl #16\nmov w4, w5\nmov w5, w6\nmov w6, w3\n" + fill + close, false},
        {count, "mov w3, w4\nmovk x7, #5, lsl #32\nmov w4, w5\nmov w5, w6\nmov w6, w3\nadd x8, x8, x7\n" + fill + close, true},
        {count, "mov w9, w1\nmov w1, w2\nmov w2, w3\nmov w3, w9\nadd w11, w11, w1\neor w12, w12, w2\n" + fill + close, true},
        // Two rotations through spare registers, of five registers and of
        // three, whose copies end before the most (after thirty passes),
        // where the fewest moves are left for the way home (see
        // GuestProgramGadgets.RoundsEndTheirCopiesWhereTheWayHomeIsShortest
        // for counts taken).
        {count,
         "mov x9, x1\nmov x1, x2\nmov x2, x3\nmov x3, x4\nmov x4, x5\nmov x5, x9\nmov x13, x6\nmov x6, x7\n"
         "mov x7, x8\nmov x8, x13\nadd x11, x11, x1\neor x12, x12, x6\nadd x14, x14, x5\n" + fill + fill_flagless +
             fill + close,
         true},
        {count, "mov x9, x1\nmov x1, x2\nmov x2, x3\nmov x3, x9\nadd x11, x11, x1\neor x12, x12, x2\n" + fill + close, true},
        {count,
         "mov w9, w1\nmov w1, w2\nmov w2, w9\nmov x5, x6\nmov x6, x5\nadds w11, w11, w1\n"
         "csel w12, w12, w2, hs\ncinc x13, x13, mi\n" + fill + close,
         true, "", "cmp_bcond_local<1u, true, true, false>"},
        {down("x11"), "mov w3, w4\nmov w4, w5\nmov w5, w3\nmov x10, x11\nsub x11, x10, #1\n" + fill + "add w27, w27, w4\ncmp x11, #0\nb.ne 2b",
         true},
        {count, "mov w3, w4\nmov w4, w5\nmov w5, w3\nsubs x10, x10, #1\nmov w6, w7\nmov w7, w8\nmov w8, w6\n" + fill + "add w27, w27, w4\nb.ne 2b",
         true},
        // 32-bit, the difference into another register (the count's
        // upper half from the inputs until the first pass's move).
        {down("x11"), "mov w10, w11\n" + subs_moves + fill + "subs w11, w10, #1\nadd w27, w27, w4\nmov w9, w3\nb.ne 2b", true},
        // Register forms: x13 = 1 with its upper half set, so that a
        // 64-bit difference of the 32-bit count would differ.
        {[down](int k) { return down("x12")(k) + "mov x13, #1\nmovk x13, #0xbeef, lsl #48\n"; },
         subs_moves + fill + "subs w12, w12, w13\nadd w27, w27, w4\nb.ne 2b", true},
        {[down](int k) { return down("x12")(k) + "mov x13, #1\n"; },
         subs_moves + fill + "subs x12, x12, x13\neor w27, w27, w4\nb.ne 2b", true},
        {count, subs_moves + fill + "subs x10, x10, #1\nadd w27, w27, w4\nb.hi 2b", true},
        // Near misses: the flags read, the difference read, the count's
        // source written, the flags set again, before the branch.
        {count, subs_moves + fill + "subs x10, x10, #1\ncsel w27, w27, w4, eq\nb.ne 2b", false, "subs_bcond_local"},
        {count, subs_moves + fill + "subs x10, x10, #1\nadd x27, x27, x10\nb.ne 2b", false, "subs_bcond_local"},
        {[](int k) { return k ? "mov x10, #" + std::to_string(k + 1) + "\n" : "and x10, x1, #31\nadd x10, x10, #3\n"; },
         subs_moves + fill + "subs x11, x10, #2\nsub x10, x10, #1\nb.ne 2b", false, "subs_bcond_local"},
        {[count](int k) { return count(k) + "mov x9, x10\n"; },
         subs_moves + "sub x9, x9, #1\n" + fill + "subs x10, x10, #1\nadds x27, x9, #0\nb.ne 2b", false, "subs_bcond_local"},
        {[](int k) { return k ? "mov w10, #" + std::to_string(32 - k) + "\n" : std::string("and w10, w1, #15\n"); },
         "mov w3, w4\nmov w4, w5\nmov w5, w3\nadd w10, w10, #1\n" + fill + "mov w6, w7\nmov w7, w6\ncmp w10, #0x20\nb.lo 2b", true},
        {count,
         "mov x3, x4\nadd x3, x3, x5\nmov w6, w7\neor w6, w6, w8, ror #3\nmov x9, x11\nadd x9, x9, x12\n" + fill_flagless + close,
         true},
    };
    expect_renamed_loops("renamed loops", cases, "", 83, 89);
}

TEST(JitDiff, RenamedCopiesCloseOnEveryCondition) {
    // The copies' closing compares, under each of the fourteen conditions,
    // 64- and 32-bit: a count x10 steps up to a bound at which the
    // condition first fails, so that the branch goes on for every pass
    // but the last and the loop leaves from each copy (the trip counts as
    // expect_renamed_loops sets them) with the flags of that compare.  The
    // bounds sit where the conditions part: signed ones across zero,
    // unsigned ones across the sign bit (where a signed compare would go
    // the other way), V at each end of the range, and the 32-bit forms
    // with the bound's upper half set.  Where nothing in the body reads the
    // flags the copies make them only when they leave; a CSEL at the top
    // of the body reads the compare of the pass before, in the copy
    // before.
    // Values as a signed offset, from the width's sign bit where `at_sign`.
    struct Value {
        bool at_sign;
        int64_t offset;
    };
    struct Close {
        const char* cond;
        bool bound_first;  // CMP bound, count (else CMP count, bound)
        Value base;        // the count's value on the last pass
        Value bound;
    };
    const Close closes[] = {
        {"lt", false, {false, 16}, {false, 16}}, {"gt", true, {false, 16}, {false, 16}},
        {"le", false, {false, 16}, {false, 15}}, {"ge", true, {false, 16}, {false, 15}},
        {"lo", false, {true, 16}, {true, 16}},   {"hi", true, {true, 16}, {true, 16}},
        {"ls", false, {true, 16}, {true, 15}},   {"hs", true, {true, 16}, {true, 15}},
        {"mi", false, {false, 16}, {false, 16}}, {"pl", true, {false, 16}, {false, 15}},
        {"vc", false, {false, 0}, {true, 0}},    {"vs", false, {false, -1}, {true, -1}},
        // (EQ and NE on the count's bit 7, which the last pass sets.)
        {"eq", false, {false, 128}, {false, 0}}, {"ne", false, {false, 128}, {false, 1}},
    };
    auto set = [](const std::string& r, uint64_t v) {
        std::string out = "mov " + r + ", #" + std::to_string(v & 0xffff) + "\n";
        for (int sh = 16; sh < 64; sh += 16)
            if ((v >> sh) & 0xffff) out += "movk " + r + ", #" + std::to_string((v >> sh) & 0xffff) + ", lsl #" + std::to_string(sh) + "\n";
        return out;
    };
    const std::string moves = "mov w3, w4\nmov w4, w5\nmov w5, w3\nmov w6, w7\nmov w7, w8\nmov w8, w6\n";
    const std::string fill = "add w20, w20, w21\neor w22, w22, w20, ror #7\nadd w23, w23, w22\n"
                             "eor w24, w24, w23, lsr #3\nadd w25, w25, w24\nmul w26, w26, w25\n"
                             "eor x27, x27, x26, lsl #29\nadd w28, w28, w27\nsub w29, w29, w28, lsl #2\n";
    // (The closing members that make the flags only when they leave.)
    const std::string quiet = "cmp_bcond_local<[0-9]+u, (true|false), (true|false), true>";
    std::vector<RenamedLoop> cases;
    for (bool wide : {true, false})
        for (const Close& c : closes) {
            const uint64_t mask = wide ? ~0ull : 0xffffffffull, sign = wide ? 1ull << 63 : 1ull << 31;
            auto value = [=](Value v) { return ((v.at_sign ? sign : 0) + (uint64_t)v.offset) & mask; };
            const std::string x = wide ? "x" : "w";
            const bool bit7 = c.cond[0] == 'e' || c.cond[0] == 'n';
            auto entry = [=](int k) {
                std::string trips = k ? "mov x9, #" + std::to_string(k) + "\n" : "and x9, x1, #31\nadd x9, x9, #2\n";
                // The count starts the trip count below its last value.
                std::string out = trips + set("x10", value(c.base)) + "sub " + x + "10, " + x + "10, " + x + "9\n";
                out += set("x11", value(c.bound));
                if (!wide) out += "movk x11, #0xbeef, lsl #48\n";
                return out;
            };
            std::string compare = bit7 ? "lsr " + x + "12, " + x + "10, #7\ncmp " + x + "12, #" + std::to_string(c.bound.offset) + "\n"
                                  : c.bound_first ? "cmp " + x + "11, " + x + "10\n"
                                                  : "cmp " + x + "10, " + x + "11\n";
            std::string step = "add " + x + "10, " + x + "10, #1\n";
            cases.push_back({entry, moves + fill + step + compare + "b." + c.cond + " 2b", true, "", quiet});
        }
    // The flags of the compare before read at the top of the body.
    cases.push_back({[](int k) { return (k ? "mov x9, #" + std::to_string(k) + "\n" : std::string("and x9, x1, #31\nadd x9, x9, #2\n")) +
                                         "mov x10, #16\nsub x10, x10, x9\nmov x11, #16\n"; },
                     "csel w13, w13, w14, lt\ncinc w15, w15, mi\n" + moves + fill + "add w14, w14, #3\nadd x10, x10, #1\ncmp x10, x11\nb.lt 2b",
                     true, "", "cmp_bcond_local<11u, true, false, false>"});
    expect_renamed_loops("renamed loops closing on each condition", cases, "", 109, 113);
}

TEST(JitDiff, LongLoopsThatLoadRunInRenamedCopies) {
    // The renamed copies of a long loop whose body also loads: loads
    // off a pointer the body computes (sha256's round as gcc lays it out,
    // its K and W loads unscaled off x10 + 4i and x11 + 4i), by a
    // register index scaled or not, 32-bit (UXTW) and whole, off SP, into
    // their own base, into registers a move renamed, 32-bit loads read
    // whole after (upper half zero) and sign-extending ones moved as W and
    // read whole (which the copies refuse), bytes and halfwords, and loads
    // that run across the scratch page's end into the next page (entered
    // and counted as expect_renamed_loops says).
    auto trips = [](const std::string& r, int k) {
        return k ? "mov " + r + ", #" + std::to_string(k) + "\n" : "and " + r + ", x1, #31\nadd " + r + ", " + r + ", #2\n";
    };
    const std::string scratch = "adrp x19, scratch\nadd x19, x19, :lo12:scratch\n";
    // (SP's words the loads read: written first.)
    const std::string stack = "stp x2, x3, [sp]\nstp x4, x5, [sp, #16]\nstp x6, x7, [sp, #32]\n";
    const std::string close = "sub x10, x10, #1\ncmp x10, #0\nb.ne 2b\n";
    const std::string fill = "add w20, w20, w21\neor w22, w22, w20, ror #7\nadd w23, w23, w22\n"
                             "eor w24, w24, w23, lsr #3\nadd w25, w25, w24\nmul w26, w26, w25\n"
                             "eor x27, x27, x26, lsl #29\nadd w28, w28, w27\nsub w29, w29, w28, lsl #2\n";
    const auto count = [&](int k) { return scratch + stack + trips("x10", k); };
    auto busybox_round = [](const std::string& k_load, const std::string& w_load, const std::string& among_moves) {
        return k_load + "ror w1, w2, #11\neor w1, w1, w2, ror #6\nand w21, w2, w11\nlsr x4, x4, #32\nadd w1, w1, w4\n"
                        "bic w4, w9, w2\neor w4, w4, w21\n" + w_load + "sub x10, x10, #1\nadd w4, w4, w21\n"
                        "add w1, w1, w4\neor w20, w6, w5\nand w20, w20, w3\nadd w21, w1, w18\nadd w1, w1, w20\n"
                        "mov w18, w5\ncmp x10, #0\nb.ne 3f\nb 4f\n"
                        "3: mov w9, w11\nmov w5, w6\nmov w11, w2\n" + among_moves +
               "mov w6, w3\nmov w2, w21\nmov w3, w1\nadd x22, x22, #1\nb 2b\n4:";
    };
    const std::vector<RenamedLoop> cases = {
        // sha256's round: x5 from 65 - trips up to 0x41.
        {[&](int k) {
             return scratch + "add x10, x19, #1024\nadd x11, x19, #2048\n" + trips("x5", k) + "neg x5, x5\nadd x5, x5, #0x41\n";
         },
         "mov w4, w6\nmov w7, w8\nmov w6, w3\nmov w8, w2\nmov w3, w1\nmov w2, w25\nlsl x25, x5, #2\n"
         "bic w1, w7, w2\nadd x26, x10, x25\nadd x25, x11, x25\nand w28, w2, w8\nror w0, w2, #11\n"
         "eor w0, w0, w2, ror #6\neor w28, w1, w28\nldur w26, [x26, #-4]\neor w27, w0, w2, ror #25\n"
         "ldur w1, [x25, #-4]\neor w0, w6, w4\nadd w28, w27, w28\nror w25, w3, #13\nadd w1, w26, w1\n"
         "and w0, w0, w3\neor w25, w25, w3, ror #2\nand w26, w6, w4\neor w25, w25, w3, ror #22\n"
         "add w1, w28, w1\neor w0, w0, w26\nadd w1, w1, w24\nadd w0, w25, w0\nadd x5, x5, #1\n"
         "add w25, w1, w9\nmov w24, w7\nadd w1, w1, w0\nmov w9, w4\ncmp x5, #0x41\nb.ne 2b",
         true},
        // By index: scaled, unscaled, UXTW of a W move's destination;
        // bytes and halfwords; a load into its own base; SP.
        {count,
         "mov x3, x4\nmov x4, x5\nldr w5, [x19, x10, lsl #2]\nmov w12, w10\nldr x6, [x19, w12, uxtw #3]\n"
         "ldrb w7, [x19, x10]\nldrh w8, [x19, x10, lsl #1]\nadd x18, x19, x10, lsl #4\nldr x18, [x18, #8]\n"
         "ldr x9, [sp, #16]\nmov x14, x9\nadd x3, x3, x18\neor x4, x4, x14\nadd x5, x5, x6\n" + fill + close,
         true},
        // Loads into registers whose slots the moves share, and 32-bit
        // loads read whole after a move.
        {count,
         "mov x3, x4\nmov x4, x5\nmov x5, x3\nldr w4, [x19, x10, lsl #2]\nldr x5, [sp, x10, lsl #3]\n"
         "mov w6, w4\nadd x7, x7, x6\nldrsh x8, [x19, #6]\nadd x8, x8, x3\nmov x12, x8\neor x13, x13, x12\n" + fill + close,
         true},
        // Across the scratch page's end (from the ninth pass on) into the
        // next page, unscaled.
        {count,
         "mov x3, x4\nmov x4, x6\nadd x17, x19, #4080\nldr x6, [x17, x10]\nldur w7, [x17, #13]\nmov x14, x7\n"
         "add x4, x4, x14\neor x6, x6, x3\n" + fill + close,
         true},
        // Busybox's round: the branch goes forward to the moves (and a
        // count), which a B back ends; the loop leaves by the B.NE's other
        // way.  With the loads, without, and with a load among the moves
        // (which the copies leave alone).
        {count, busybox_round("ldr x4, [x19, x10, lsl #3]\n", "ldr w21, [x19, x10, lsl #2]\n", ""), true},
        {count, busybox_round("eor x4, x4, x10, lsl #35\n", "add w21, w21, w10\n", ""), true},
        {count, busybox_round("ldr x4, [x19, x10, lsl #3]\n", "add w21, w21, w10\n", "ldr x24, [x19, #8]\n"), false},
        // A sign-extended load moved as W and read whole: the copies
        // cannot know the slot's upper half.
        {count,
         "mov x3, x4\nmov x4, x14\nmov x14, x3\nldrsw x6, [x19, x10, lsl #2]\nmov w5, w6\nadd x7, x7, x5\n" + fill + close,
         false},
        // A 32-bit move's destination as a whole index.
        {count,
         "mov x3, x4\nmov x4, x14\nmov x14, x3\nand x11, x10, #15\nmov w12, w11\nldr x5, [x19, x12, lsl #3]\n"
         "add x7, x7, x5\n" + fill + close,
         false},
    };
    expect_renamed_loops("renamed loops that load", cases, "!bcond_local", 97, 101);
}

// `code` with its general registers renumbered: x<n> and w<n> become
// x<to[n]> and w<to[n]> (registers past the table stay).
static std::string renumbered(const std::string& code, const std::vector<int>& to) {
    std::string out;
    for (size_t i = 0; i < code.size(); i++) {
        char c = code[i];
        bool reg = (c == 'w' || c == 'x') && i + 1 < code.size() && isdigit((unsigned char)code[i + 1]) &&
                   (i == 0 || !isalnum((unsigned char)code[i - 1]));
        if (!reg) {
            out += c;
            continue;
        }
        size_t j = i + 1;
        int n = 0;
        while (j < code.size() && isdigit((unsigned char)code[j])) n = n * 10 + (code[j++] - '0');
        out += c + std::to_string(n < (int)to.size() ? to[n] : n);
        i = j - 1;
    }
    return out;
}

TEST(JitDiff, HashRoundsRunAsWideMembers) {
    // SHA-256's round as gcc lays it out (its table and message words
    // loaded off x10 and x11 at 4 * x5 - 4) and as busybox's build does
    // (the constant in the high half of a doubleword, the message word by
    // index): the runs around the loads go as one gadget each, operands
    // from earlier members and from the loads' value in host registers,
    // and the two runs and the loads between them as one.
    // The whole round from its first state, with its registers renumbered
    // (the members name none of their own), inputs with upper halves set,
    // and the flags (never written) kept.  Near misses keep their gadgets:
    // a register the members hand on in a host register written between
    // (the later member must see the new value), the message word not the
    // loaded one.  (Each round starts a line of 256 bytes, so that none
    // runs across a page of code, where its block would end.)
    const std::string gcc_round =
        "lsl x25, x5, #2\nbic w1, w7, w2\nadd x26, x10, x25\nadd x25, x11, x25\nand w28, w2, w8\n"
        "ror w0, w2, #11\neor w0, w0, w2, ror #6\neor w28, w1, w28\nldur w26, [x26, #-4]\n"
        "eor w27, w0, w2, ror #25\nldur w1, [x25, #-4]\neor w0, w6, w4\nadd w28, w27, w28\n"
        "ror w25, w3, #13\nadd w1, w26, w1\nand w0, w0, w3\neor w25, w25, w3, ror #2\nand w26, w6, w4\n"
        "eor w25, w25, w3, ror #22\nadd w1, w28, w1\neor w0, w0, w26\nadd w1, w1, w24\nadd w0, w25, w0\n"
        "add x5, x5, #1\nadd w25, w1, w9\nadd w1, w1, w0\n";
    const std::string gcc_enter = "adrp x10, scratch\nadd x10, x10, :lo12:scratch\nadd x11, x10, #512\n"
                                  "and x5, x5, #63\nadd x5, x5, #1\nb 1f\n.balign 256\n1: ";
    const std::string bb_round =
        "ldr x4, [x30, x7, lsl #3]\nror w1, w2, #11\neor w1, w1, w2, ror #6\nand w21, w2, w11\n"
        "eor w1, w1, w2, ror #25\nlsr x4, x4, #32\nadd w1, w1, w4\nbic w4, w9, w2\neor w4, w4, w21\n"
        "ldr w21, [x16, x7, lsl #2]\nadd x7, x7, #1\nadd w4, w4, w21\nand w21, w6, w5\nadd w1, w1, w4\n"
        "ror w4, w3, #2\nadd w1, w1, w20\neor w20, w6, w5\neor w4, w4, w3, ror #13\nand w20, w20, w3\n"
        "eor w20, w20, w21\neor w4, w4, w3, ror #22\nadd w4, w4, w20\nadd w21, w1, w19\nadd w1, w1, w4\n";
    const std::string bb_enter = "adrp x30, scratch\nadd x30, x30, :lo12:scratch\nadd x16, x30, #1024\n"
                                 "and x7, x7, #63\nb 1f\n.balign 256\n1: ";
    // Renumberings that keep x10, x11, x5 (gcc) and x30, x16, x7 (busybox)
    // where the entries set them up.
    const std::vector<int> gcc_other = {13, 14, 15, 17, 18, 5, 19, 20, 21, 22, 10, 11, 12, 0, 1, 2, 3, 4,
                                        6, 7, 8, 9, 16, 23, 27, 28, 26, 25, 24};
    const std::vector<int> bb_other = {0, 12, 13, 14, 15, 17, 18, 7, 8, 22, 10, 23, 11, 9, 2, 5, 16, 6,
                                       4, 24, 25, 26, 3, 1, 19, 20, 21, 27, 28, 29, 30};
    auto swap_line = [](std::string code, const std::string& from, const std::string& to) {
        size_t at = code.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? code : code.replace(at, from.size(), to);
    };
    // (gcc's runs before and after its loads, then busybox's; each pair
    // joined with the loads between.)
    const std::string gcc_first = "gadget_wide_run<0u>", gcc_second = "gadget_wide_run<1u>",
                      bb_first = "gadget_wide_run<2u>", bb_second = "gadget_wide_run<3u>",
                      gcc_joined = "gadget_wide_join<0u", bb_joined = "gadget_wide_join<1u";
    std::vector<std::pair<std::string, std::string>> runs;
    for (const std::string& code : {gcc_enter + gcc_round, renumbered(gcc_enter + gcc_round, gcc_other)})
        runs.push_back({code, gcc_joined});
    for (const std::string& code : {bb_enter + bb_round, renumbered(bb_enter + bb_round, bb_other)})
        runs.push_back({code, bb_joined});
    // Near misses: Σ1 + ch (gcc) and the message word (busybox) written
    // again between; the message word from another register; the same
    // members with an operand from another of them (each run then apart,
    // the first still one gadget); a message word's load form the join
    // does not have (the runs one gadget each, apart).
    for (const auto& [code, gadget] :
         {std::pair{gcc_enter + swap_line(gcc_round, "ror w25, w3, #13\n", "ror w25, w3, #13\nmov w28, w9\n"), gcc_second},
          {bb_enter + swap_line(bb_round, "add x7, x7, #1\n", "add x7, x7, #1\nmov w21, w8\n"), bb_second},
          {bb_enter + swap_line(bb_round, "add w4, w4, w21\n", "add w4, w4, w22\n"), bb_second},
          // (The same members, a' summed from e' in place of T1.)
          {bb_enter + swap_line(bb_round, "add w21, w1, w19\nadd w1, w1, w4\n", "add w21, w1, w19\nadd w1, w21, w4\n"),
           bb_second}}) {
        runs.push_back({code, "!" + gadget});
        runs.push_back({code, "!" + std::string(gadget == gcc_second ? gcc_joined : bb_joined)});
        runs.push_back({code, gadget == gcc_second ? gcc_first : bb_first});
    }
    const std::string bb_unscaled =
        bb_enter + "lsl x15, x7, #2\nnop\n" + swap_line(bb_round, "ldr w21, [x16, x7, lsl #2]\n", "ldr w21, [x16, x15]\n");
    runs.push_back({bb_unscaled, "!" + bb_joined});
    runs.push_back({bb_unscaled, bb_second});
    // clang's round (kClangRound) as a renamed copy of its loop runs it,
    // straight: no moves, each register where the copy finds it.  One
    // gadget; with Σ0(a) made into a's own register and the majority
    // taking a from there after it (T2 summed from it, and a's next value
    // into a register of its own, so that the two sums stay two members)
    // the same members run as others, the majority seeing Σ0's result.
    const std::string clang_copy =
        "ror w22, w6, #6\nadd w23, w3, w7\nand w18, w6, w9\nbic w1, w8, w6\neor w22, w22, w6, ror #11\n"
        "add w24, w23, w11\neor w4, w22, w6, ror #25\nadd w22, w24, w1\nror w24, w5, #2\nadd w23, w23, w4\n"
        "add w23, w23, w18\neor w25, w12, w13\nror w21, w3, #7\nadd w23, w23, w1\neor w24, w24, w5, ror #13\n"
        "and w25, w5, w25\nand w19, w12, w13\nadd w22, w22, w18\nadd w23, w14, w23\neor w20, w24, w5, ror #22\n"
        "eor w19, w25, w19\nadd w22, w22, w4\nadd w25, w23, #1\nadd w23, w20, w19\neor w21, w21, w3, lsr #3\n"
        "add w23, w23, w22\nadd w24, w22, w10\neor w22, w21, w25\nadd x11, x11, #1\nadd w14, w14, #1\n";
    const std::string clang_at = "b 1f\n.balign 256\n1: ";
    runs.push_back({clang_at + clang_copy, "gadget_wide_run<4u>"});
    runs.push_back({clang_at + swap_line(swap_line(swap_line(swap_line(clang_copy, "and w25, w5, w25\n", ""),
                                                             "eor w20, w24, w5, ror #22\n",
                                                             "eor w5, w24, w5, ror #22\nand w25, w5, w25\n"),
                                                   "add w23, w20, w19\n", "add w23, w5, w19\n"),
                                         "add w23, w23, w22\n", "add w26, w23, w22\n"),
                    "!gadget_wide_run<4u>"});
    std::vector<std::string> codes, gadgets;
    for (const auto& [code, gadget] : runs) codes.push_back(code), gadgets.push_back(gadget);
    const std::string d = difftest::run_family({"hash rounds as wide members", codes, difftest::Values::Bits, 8, 131}, gadgets);
    EXPECT_EQ(d, "") << d;

    // The same rounds as loops, which run in renamed copies (each leaving
    // from every copy, as expect_renamed_loops enters them): gcc's with its
    // moves at the top, renumbered, and busybox's with its branch forward
    // to the moves and a B back.
    auto trips = [](const std::string& r, int k) {
        return k ? "mov " + r + ", #" + std::to_string(k) + "\n" : "and " + r + ", x1, #31\nadd " + r + ", " + r + ", #2\n";
    };
    const std::string scratch = "adrp x19, scratch\nadd x19, x19, :lo12:scratch\n";
    const std::string gcc_moves = "mov w4, w6\nmov w7, w8\nmov w6, w3\nmov w8, w2\nmov w3, w1\nmov w2, w25\n";
    const std::string gcc_close = "mov w24, w7\nmov w9, w4\ncmp x5, #0x41\nb.ne 2b";
    const std::string bb_loop = bb_round + "mov w20, w9\nmov w19, w5\ncmp x7, #0x40\nb.ne 3f\nb 4f\n"
                                "3: mov w9, w11\nmov w5, w6\nmov w11, w2\nmov w6, w3\nmov w2, w21\nmov w3, w1\nb 2b\n4:";
    const std::vector<RenamedLoop> loops = {
        {[&](int k) {
             return scratch + "add x10, x19, #1024\nadd x11, x19, #2048\n" + trips("x5", k) + "neg x5, x5\nadd x5, x5, #0x41\n";
         },
         renumbered(gcc_moves + gcc_round + gcc_close, gcc_other), true, "", gcc_joined},
        {[&](int k) { return scratch + "mov x30, x19\nadd x16, x19, #1024\n" + trips("x7", k) + "neg x7, x7\nadd x7, x7, #0x40\n"; },
         bb_loop, true, "", bb_joined},
    };
    expect_renamed_loops("hash rounds as wide members, renamed", loops, "", 137, 139);

    // clang's round, which loads nothing: each copy one gadget, in its own
    // registers, renumbered (the count in x0 kept), and with the operands
    // of its sums the other way round.  Near misses run as other gadgets:
    // Σ1(e) not what T1 adds (the three-source sum's third operand from
    // the register file); Σ0(a) made into Σ1's register before T1's sum
    // reads it (as many members, the third operand overwritten between
    // its step and the sum); a member more, on the choice's half; Σ0(a)
    // made into a's own register and the majority taking a from there
    // after it (the same members, but the majority must see Σ0's result,
    // not the load of a that Σ0 made).
    const auto clang_count = [&](int k) { return trips("x0", k); };
    // (Each copy but the last takes its closing SUBS and B.NE into its
    // gadget; a near miss takes neither gadget of the round.)
    const std::string clang_loop = kClangRound + "b.ne 2b", clang_run = "gadget_wide_copy<0u>",
                      clang_miss = "!gadget_wide_(run<4u>|copy<0u>)";
    const std::vector<int> clang_other = {0, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 1,
                                          2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<RenamedLoop> clang_loops = {
        {clang_count, clang_loop, true, "", clang_run},
        {clang_count, renumbered(clang_loop, clang_other), true, "", clang_run},
        {clang_count, swap_line(swap_line(clang_loop, "add w3, w6, w1\n", "add w3, w1, w6\n"), "add w5, w5, w18\n", "add w5, w18, w5\n"),
         true, "", clang_run},
        {clang_count, swap_line(clang_loop, "add w3, w3, w4\n", "add w3, w3, w9\n"), true, "", clang_miss},
        {clang_count,
         swap_line(swap_line(clang_loop, "eor w20, w6, w12, ror #22\n", "eor w4, w6, w12, ror #22\n"), "add w5, w20, w19\n",
                   "add w5, w4, w19\n"),
         true, "", clang_miss},
        {clang_count, swap_line(clang_loop, "bic w1, w15, w6\n", "bic w1, w15, w6\neor w1, w1, w20\n"), true, "",
         clang_miss},
        {clang_count,
         swap_line(swap_line(swap_line(clang_loop, "and w7, w12, w7\n", ""), "eor w20, w6, w12, ror #22\n",
                             "eor w12, w6, w12, ror #22\nand w7, w12, w7\n"),
                   "add w5, w20, w19\n", "add w5, w12, w19\n"),
         true, "", clang_miss},
    };
    expect_renamed_loops("clang's hash round as a wide member, renamed", clang_loops, "", 149, 151);

    // gcc's build of that round (its count x9 up to x14): each copy one
    // gadget too, in its own and in renumbered registers (x9 and x14
    // kept); a near miss whose σ0 is of another register than the one
    // K + W read runs as other gadgets.
    const auto gcc_count = [](int k) {
        return "and x9, x2, #0xffff\n" +
               (k ? "add x14, x9, #" + std::to_string(k) + "\n" : "and x14, x1, #31\nadd x14, x14, x9\nadd x14, x14, #2\n");
    };
    const std::string gcc_sha_run = "gadget_wide_copy<1u>", gcc_sha_miss = "!gadget_wide_(run<5u>|copy<1u>)";
    const std::vector<int> gcc_sha_other = {20, 21, 22, 23, 24, 25, 26, 27, 28, 9, 0, 1, 2, 3, 14, 4};
    const std::vector<RenamedLoop> gcc_sha_loops = {
        {gcc_count, kGccShaRound, true, "", gcc_sha_run},
        {gcc_count, renumbered(kGccShaRound, gcc_sha_other), true, "", gcc_sha_run},
        {gcc_count, swap_line(swap_line(kGccShaRound, "lsr w0, w8, #3\n", "lsr w0, w13, #3\n"), "eor w3, w0, w8, ror #7\n",
                              "eor w3, w0, w13, ror #7\n"),
         true, "", gcc_sha_miss},
    };
    expect_renamed_loops("gcc's hash round as a wide member, renamed", gcc_sha_loops, "", 157, 163);
}

TEST(JitDiff, TwoLoadsWithAnInstructionBetweenThem) {
    // A load, a register-only instruction and a load run as one gadget in
    // program order.  Each pair of load forms (a doubleword or a word at
    // an immediate offset, or at an index scaled by the size) with an
    // instruction of each kind taken between; the instruction reading the
    // first's result, writing it, writing the second's base or index; the
    // second's base loaded by the first; both into one register; off SP;
    // either access across the scratch page's end into the next page or
    // at a tagged address (which the probe misses: the slow halves run);
    // the instruction an ADR.  Near misses run apart: a store second, an
    // instruction setting the flags or not among the gadget's, a byte
    // load, a second load whose register the next instruction compares.
    // (Each starts a line of 64 bytes, so that none runs across a page of
    // code, where its block would end; NOP keeps the set-up instructions
    // from joining the first load.)
    const std::string at = "b 1f\n.balign 64\n1: adrp x1, scratch\nadd x1, x1, :lo12:scratch\nand x3, x2, #3\nnop\n";
    const std::vector<std::string> loads = {"ldr x0, [x1, #8]", "ldur w0, [x1, #-0]", "ldr x0, [x1, x3, lsl #3]",
                                            "ldr w0, [x1, x3, lsl #2]"};
    const std::vector<std::string> seconds = {"ldr x5, [x1, #24]", "ldur w5, [x1, #13]", "ldr x5, [x1, x3, lsl #3]",
                                              "ldr w5, [x1, x3, lsl #2]"};
    const std::vector<std::string> between = {
        "add w4, w2, w6",       "add x4, x2, x6",       "sub x4, x2, x6",   "and w4, w2, w6",
        "eor w4, w2, w6",       "orr x4, x2, x6",       "eor w4, w2, w6, ror #25", "add w4, w2, #0x123",
        "add x4, x2, #4095",    "sub x4, x2, #17",      "mov w4, w6",       "mov x4, x6",
        "lsl x4, x2, #13",      "add x4, x2, x6, lsl #3", "mov x4, #0x1234", "ror w4, w2, #7",
        "and w4, w2, #0xff00",  "and x4, x2, #0xfff0"};
    std::vector<std::string> insns, gadgets;
    auto add = [&](const std::string& code, bool joined) {
        insns.push_back(at + code);
        gadgets.push_back(joined ? "gadget_load_uop_load<" : "!gadget_load_uop_load<");
    };
    for (size_t i = 0; i < between.size(); i++)
        add(loads[i / seconds.size() % loads.size()] + "\n" + between[i] + "\n" + seconds[i % seconds.size()], true);
    for (const char* code : {
             "ldr x0, [x1, #8]\nadd x4, x0, x2\nldr x5, [x1, #24]",              // reads the first's result
             "ldr x0, [x1, #8]\nlsl x0, x0, #1\nldr x5, [x1, #24]",              // writes it
             "ldr w0, [x1, #4]\nadd x6, x1, #32\nldr x5, [x6, #-8]",            // the second's base
             "ldr w0, [x1, #4]\nmov x3, #5\nldr w5, [x1, x3, lsl #2]",          // the second's index
             "ldr x0, [x1, #8]\neor w4, w0, w2\nldr x0, [x1, #16]",             // one register
             "ldr x0, [x1, #8]\nand x0, x0, #7\nldr x0, [x1, x0, lsl #3]",     // ... as the index too
             "ldr x0, [sp, #8]\nadd x4, x2, x6\nldr w5, [sp, #12]",             // SP
             "ldr x0, [x1, #8]\nadr x4, .\nldr x5, [x1, #24]",                   // an ADR
             "add x17, x1, #4088\nnop\nldr x0, [x17, #4]\nadd x4, x2, x6\nldr w5, [x1, #4]",   // across, first
             "add x17, x1, #4088\nnop\nldr w0, [x1, #4]\nadd x4, x2, x6\nldur w5, [x17, #6]",  // across, second
             "add x17, x1, #4088\nnop\nldr x0, [x17, #8]\nadd x4, x2, x6\nldr x5, [x17, #7]",  // both
             "mov x17, x1\nmovk x17, #0x5a00, lsl #48\nnop\nldr x0, [x17, #8]\nadd x4, x2, x6\nldr w5, [x1, #4]",
             "mov x17, x1\nmovk x17, #0xa500, lsl #48\nnop\nldr w0, [x1, #4]\nadd x4, x4, x6\nldr x5, [x17, #16]",
             "ldr x0, [x1, #8]\nadd x4, x2, x6\nldr x5, [x1, #24]\nadd x7, x5, x2",  // the second's value read next
         })
        add(code, true);
    // The second's base loaded by the first (the scratch page's address
    // stored in it first).
    add("str x1, [x1, #40]\nnop\nldr x6, [x1, #40]\nmov w4, w2\nldr x5, [x6, #8]", true);
    for (const char* code : {"ldr x0, [x1, #8]\nadd x4, x2, x6\nstr x5, [x1, #24]",
                             "ldr x0, [x1, #8]\nadds x4, x2, x6\nldr x5, [x1, #24]",
                             "ldr x0, [x1, #8]\nmul x4, x2, x6\nldr x5, [x1, #24]",
                             "ldrb w0, [x1, #8]\nadd x4, x2, x6\nldr x5, [x1, #24]",
                             "ldr x0, [x1, #8]\nadd x4, x2, x6\nldr x5, [x1, #24]\ncmp x5, x2\ncset x7, lo"})
        add(code, false);
    const std::string d = difftest::run_family({"load, instruction, load", insns, difftest::Values::Bits, 4, 113}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, LoopsWhoseCopiesWouldOutgrowASlabSlotRunPlain) {
    // A body near the longest the copies take, mostly loads and shifted
    // operands: its copies with their exits would make a block larger
    // than the slabs place (which every other check lets through), so the
    // loop runs as it is, not renamed, and as qemu runs it.
    const std::string scratch = "adrp x19, scratch\nadd x19, x19, :lo12:scratch\n";
    const std::string stack = "stp x2, x3, [sp]\nstp x4, x5, [sp, #16]\nstp x6, x7, [sp, #32]\n";
    std::string fill;
    for (int i = 0; i < 13; i++)
        fill += "ldr w20, [x19, x10, lsl #2]\nadd w21, w21, w20, lsl #3\nldur x22, [x19, #" + std::to_string(8 * i + 1) +
                "]\neor x23, x23, x22, ror #7\n";
    const std::vector<RenamedLoop> cases = {
        {[&](int k) { return scratch + stack + (k ? "mov x10, #" + std::to_string(k) + "\n" : "and x10, x1, #31\nadd x10, x10, #2\n"); },
         "mov x3, x4\nmov x4, x5\nldr w5, [x19, x10, lsl #2]\nldr x6, [sp, #16]\nadd x3, x3, x6\n" + fill +
             "ldr w24, [x19, x10, lsl #2]\nadd w25, w25, w24, lsl #3\neor w26, w26, w24, ror #5\nmov x12, x3\neor x4, x4, x12\n"
             "sub x10, x10, #1\ncmp x10, #0\nb.ne 2b\n",
         false},
    };
    expect_renamed_loops("renamed loops too large for a slot", cases, "!bcond_local", 103, 107);
}

TEST(JitDiff, AddsWhoseSumOnlyTheNextAddReadsRunAsOneMember) {
    // A 32-bit ADD whose sum only a later ADD reads, and which is dead
    // after it, runs with that ADD as one member of three sources: the
    // later ADD writing the sum's register (clang's t += s1; t += ch), or
    // another with the sum written again after; the sum as its Rn or Rm;
    // the first ADD's own operand as the sum's register; the later ADD
    // writing an operand of the first; four in a chain; unrelated members
    // between; upper halves set in every input (each sum is of 32 bits).
    // Near misses run as they are: the sum read again or left as the run's
    // result, an operand of the first ADD written between, the sum added
    // twice, and a 64-bit ADD; the sum of a choice and the big sigma of its
    // source stays with the two.
    const std::string sigma = "ror w1, w4, #11\neor w1, w1, w4, ror #6\neor w1, w1, w4, ror #25\n";
    const std::string choice = "and w0, w4, w12\nbic w6, w11, w4\neor w6, w6, w0\n";
    // (Gadgets taking the three-source member, ADD3_32.)
    const std::string folds = "<96u|, 96u";
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"add w5, w2, w3\nadd w5, w5, w4\neor w7, w5, w8\nmov w0, w9", folds},
        {"add w5, w2, w3\nadd w6, w4, w5\nmov w5, w9\neor w7, w6, w8", folds},
        {"add w5, w5, w3\nadd w5, w5, w4\nmov w0, w5", folds},
        {"add w5, w2, w3\nadd w2, w5, w4\nmov w5, w9\neor w7, w2, w8", folds},
        {"add w5, w2, w3\neor w7, w8, w9\nadd w5, w5, w4\nadd w5, w5, w7\nadd w5, w5, w10\nmov w0, w5", folds},
        {"add w15, w4, w15\nadd w15, w15, w18\nadd w15, w15, w1\nadd w15, w15, w14\nadd w16, w15, #1\nmov w0, w16", folds},
        // The third source written in the run, before and after the member.
        {"add w5, w2, w3\neor w4, w8, w9\nadd w5, w5, w4\nmov w0, w5", folds},
        {"add w5, w2, w3\nadd w5, w5, w4\nmov w4, w9\nmov w0, w5", folds},
        // (The move after it takes the value register first where it may.)
        {"add w9, w10, w11\nadd w5, w2, w3\nadd w5, w5, w4\nmov w4, w9\nmov w0, w5", folds},
        // Near misses.
        {"add w5, w2, w3\nadd w6, w5, w4\neor w7, w5, w8", "!" + folds},
        {"add w5, w2, w3\nadd w6, w5, w4\nmov w0, w9", "!" + folds},
        {"add w5, w2, w3\nmov w2, w9\nadd w5, w5, w4\nmov w0, w5", "!" + folds},
        {"add w5, w2, w3\nadd w6, w5, w5\nmov w5, w9\nmov w0, w6", "!" + folds},
        {"add x5, x2, x3\nadd w5, w5, w4\nmov w0, w5", "!" + folds},
        {choice + sigma + "add w7, w1, w6\nadd w7, w7, w10\nmov w0, w9", "pair_src_sum"},
    };
    std::vector<std::string> codes, gadgets;
    for (const auto& [code, gadget] : runs) codes.push_back(code), gadgets.push_back(gadget);
    const std::string d = difftest::run_family({"adds folded into three-source members", codes, difftest::Values::Bits, 8, 67}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitDiff, ChoiceOrMajorityBesideTheBigSigmaOfItsSource) {
    // A round computes Σ1(e) beside ch(e, f, g) and Σ0(a) beside
    // maj(a, b, c); paired, the two load their source once.  The source in
    // each of the majority's places (turned to its first where the
    // function allows: MAJ32 stores x & y, so not from z), the sigma's
    // last step before or after the function's, the source left in the
    // value register by the pair before, sources that coincide, and near
    // misses that share nothing (the sigma of another source, the choice's
    // f or g as the sigma's source).
    auto ch = [](const char* e, const char* f, const char* g) {
        return std::string("and w0, ") + e + ", " + f + "\nbic w6, " + g + ", " + e + "\neor w6, w6, w0\n";
    };
    auto maj = [](const char* x, const char* y, const char* z) {
        return std::string("eor w3, ") + x + ", " + y + "\nand w0, " + x + ", " + y + "\nand w3, w3, " + z +
               "\neor w3, w3, w0\n";
    };
    auto s1 = [](const char* x) {
        return std::string("ror w1, ") + x + ", #11\neor w1, w1, " + x + ", ror #6\neor w1, w1, " + x + ", ror #25\n";
    };
    auto s0 = [](const char* x) {
        return std::string("ror w2, ") + x + ", #13\neor w2, w2, " + x + ", ror #2\neor w2, w2, " + x + ", ror #22\n";
    };
    // The AND's result read after (kept: CH32, MAJ32) or written again
    // first (left out).
    const std::string keep = "add w7, w1, w6\nadd w7, w7, w0\n", drop = "add w7, w1, w6\nmov w0, w9\n";
    const std::string keep3 = "add w7, w2, w3\nadd w7, w7, w0\n", drop3 = "add w7, w2, w3\nmov w0, w9\n";
    std::vector<std::string> runs = {
        // As sha_round lays out the choice, interleaved.
        "and w0, w4, w12\nror w1, w4, #11\neor w1, w1, w4, ror #6\nbic w6, w11, w4\neor w6, w6, w0\n"
        "eor w1, w1, w4, ror #25\nadd w1, w1, w6\nmov w0, w9",
        // And the majority, the source its z.
        "eor w3, w10, w7\nror w2, w5, #13\nand w0, w10, w7\neor w2, w2, w5, ror #2\nand w3, w3, w5\n"
        "eor w3, w3, w0\neor w2, w2, w5, ror #22\nadd w2, w2, w3\nmov w0, w9",
    };
    for (const std::string& tail : {keep, drop}) {
        runs.push_back(ch("w4", "w12", "w11") + s1("w4") + tail);
        runs.push_back(s1("w4") + ch("w4", "w12", "w11") + tail);
        runs.push_back(ch("w4", "w4", "w11") + s1("w4") + tail);
        runs.push_back(ch("w4", "w12", "w4") + s1("w4") + tail);
        // Nothing shared: the sigma of f, of g, of another register.
        runs.push_back(ch("w4", "w12", "w11") + s1("w12") + tail);
        runs.push_back(s1("w11") + ch("w4", "w12", "w11") + tail);
        runs.push_back(ch("w4", "w12", "w11") + s1("w5") + tail);
        // The source from the pair before.
        runs.push_back("add w9, w8, #1\nadd w4, w12, w13\n" + ch("w4", "w12", "w11") + s1("w4") + tail);
        runs.push_back("add w9, w8, #1\nadd w4, w12, w13\n" + s1("w4") + ch("w4", "w12", "w11") + tail);
    }
    for (const std::string& tail : {keep3, drop3}) {
        for (auto [x, y, z] : {std::array<const char*, 3>{"w5", "w10", "w7"}, {"w10", "w5", "w7"}, {"w10", "w7", "w5"},
                               {"w5", "w5", "w7"}, {"w10", "w5", "w5"}, {"w5", "w10", "w5"}}) {
            runs.push_back(maj(x, y, z) + s0("w5") + tail);
            runs.push_back(s0("w5") + maj(x, y, z) + tail);
            runs.push_back("add w9, w8, #1\nadd w5, w12, w13\n" + maj(x, y, z) + s0("w5") + tail);
        }
        runs.push_back(maj("w10", "w7", "w11") + s0("w5") + tail);
        runs.push_back(s0("w12") + maj("w10", "w7", "w5") + tail);
    }
    expect_same({"choice or majority beside a big sigma", runs, difftest::Values::Bits, 8, 61});
}

TEST(JitDiff, SumOfChoiceOrMajorityAndTheBigSigmaOfItsSource) {
    // A round adds Σ1(e) to ch(e, f, g) and Σ0(a) to maj(a, b, c) right
    // after computing them; the three run as one gadget that stores the sum
    // and, of the two results, only what the run reads later (and an ADD
    // taking the sum, where one follows).  The sum into
    // one of the results, the source or another register, either operand
    // order, both results, one or neither seen later (by a reader or the
    // run's end), the AND's result of the function kept, the source from
    // the pair before, and near misses that stay apart (a 64-bit or shifted
    // ADD, a SUB, the ADD of one result and another register).
    auto ch = [](const char* t) {
        return std::string("and ") + t + ", w4, w12\nror w1, w4, #11\neor w1, w1, w4, ror #6\nbic w6, w11, w4\neor w6, w6, " +
               t + "\neor w1, w1, w4, ror #25\n";
    };
    const std::string maj =
        "eor w3, w10, w7\nror w2, w5, #13\nand w0, w10, w7\neor w2, w2, w5, ror #2\nand w3, w3, w5\n"
        "eor w3, w3, w0\neor w2, w2, w5, ror #22\n";
    std::vector<std::string> runs;
    for (const char* sum : {"add w1, w1, w6\n", "add w1, w6, w1\n", "add w6, w1, w6\n", "add w4, w1, w6\n",
                            "add w7, w6, w1\n", "add x1, x1, x6\n", "add w1, w1, w6, lsl #1\n", "sub w1, w1, w6\n",
                            "add w1, w1, w9\n"})
        for (const char* tail : {"add w6, w8, w9\nmov w0, w9\nadd w1, w1, w13\n", "mov w0, w9\nadd w8, w6, w1\n",
                                 "add w6, w8, w9\nmov w0, w9\n", "mov w1, w9\nadd w0, w0, w6\n"})
            runs.push_back(ch("w0") + sum + tail);
    // The AND's result into another register, kept, and read between.
    runs.push_back(ch("w13") + "add w1, w1, w6\nadd w0, w13, w9\n");
    runs.push_back("add w9, w8, #1\nadd w4, w12, w13\n" + ch("w0") + "add w1, w1, w6\nadd w6, w8, w9\nmov w0, w9\n");
    for (const char* sum : {"add w2, w2, w3\n", "add w2, w3, w2\n", "add w3, w2, w3\n", "add w5, w3, w2\n",
                            "add w9, w2, w3\n", "add x2, x2, x3\n", "add w2, w2, w0\n"})
        for (const char* tail : {"lsr w0, w8, #3\neor w3, w0, w8, ror #7\nadd w2, w2, w1\n", "add w0, w0, w3\n",
                                 "mov w3, w9\nadd w4, w2, w0\n", "mov w2, w9\nmov w0, w1\n"})
            runs.push_back(maj + sum + tail);
    runs.push_back("add w9, w8, #1\nadd w5, w12, w13\n" + maj + "add w2, w2, w3\nmov w0, w9\nmov w3, w1\n");
    // An ADD after the sum taking it (a round's new a, T1 + T2): over the
    // sum, into another register with the sum seen later or not, the sum
    // as both operands, and a 64-bit ADD that stays apart.
    for (const char* then : {"add w1, w1, w9\n", "add w7, w9, w1\n", "add w7, w1, w1\n", "add x7, x1, x9\n"})
        for (const char* tail : {"mov w1, w9\nadd w0, w0, w6\n", "add w6, w8, w9\nadd w0, w1, w7\n"})
            runs.push_back(ch("w0") + "add w1, w1, w6\n" + then + tail);
    for (const char* then : {"add w2, w2, w1\n", "add w1, w2, w1\n", "add w9, w1, w2\n"})
        for (const char* tail : {"mov w2, w9\n", "add w0, w0, w2\n"})
            runs.push_back(maj + "add w2, w2, w3\n" + then + tail);
    // The source the majority's x, its AND's result kept.
    for (const char* tail : {"add w0, w0, w3\n", "mov w0, w9\n"})
        runs.push_back(
            "eor w3, w5, w7\nror w2, w5, #13\nand w0, w5, w7\neor w2, w2, w5, ror #2\nand w3, w3, w10\n"
            "eor w3, w3, w0\neor w2, w2, w5, ror #22\nadd w9, w2, w3\n" + std::string(tail));
    expect_same({"sum of choice or majority and a big sigma", runs, difftest::Values::Bits, 8, 67});
}

TEST(JitDiff, PairAddingItsResultToTheValueRegister) {
    // A pair whose second member, an ADD, adds the first's result to the
    // register the gadget before left in the value register takes both
    // from host registers.  Both widths, either operand order, the sum
    // into the incoming register, first members of several kinds (an ADD,
    // a constant, a move, a shift, a sigma), the incoming register also the
    // first's source, and near misses: the first writes the incoming
    // register (as its result or as a sigma's t), a SUB, a shifted ADD.
    // (Each after a choice, Σ1 and their sum, which leave the sum, w1, in
    // the value register.)
    const std::string sum =
        "and w0, w4, w12\nror w1, w4, #11\neor w1, w1, w4, ror #6\nbic w6, w11, w4\neor w6, w6, w0\n"
        "eor w1, w1, w4, ror #25\nadd w1, w1, w6\n";
    std::vector<std::string> runs;
    for (const char* first : {"add w7, w8, w9", "add x7, x8, x9", "mov w7, #0x8000", "mov w7, w8", "lsl w7, w8, #31",
                              "add w7, w1, #1", "lsr w0, w8, #3\neor w7, w0, w8, ror #7"})
        for (const char* second : {"add w10, w7, w1", "add w10, w1, w7", "add x10, x7, x1", "add w1, w7, w1",
                                   "sub w10, w7, w1", "add w10, w7, w1, lsl #2"})
            runs.push_back(sum + first + "\n" + second + "\n");
    runs.push_back(sum + "add w1, w8, w9\nadd w10, w1, w1\n");
    runs.push_back(sum + "lsr w1, w8, #3\neor w7, w1, w8, ror #7\nadd w10, w7, w1\n");
    // As a compression round lays it out.
    runs.push_back("mov w11, w12\nmov w7, w10\nmov w12, w4\nmov w10, w5\nmov w4, w0\nmov w5, w2\n" + sum +
                   "add w6, w8, w9\nadd w1, w6, w1\nadd w1, w1, w15\nadd w0, w1, w13\n");
    expect_same({"pairs adding to the value register", runs, difftest::Values::Bits, 8, 71});
}

TEST(JitDiff, GroupsOfRegisterMoves) {
    // Adjacent moves of one width, three or four as one member: a hash
    // round's renaming as compilers lay it out, each length from three to
    // eight, 64-bit groups (upper halves kept) and 32-bit ones (upper
    // halves cleared, also a register moved onto itself), the group's
    // first destination or source handed on in a host register (and the
    // move whose destination is read first put first for that), and
    // stretches that must break: a source that is an earlier move's
    // destination, a destination written twice, widths that change, the
    // zero register.
    const std::vector<std::string> runs = {
        // As SHA-256's loop lays them out, with readers after.
        "mov w11, w12\nmov w7, w10\nmov w12, w4\nmov w10, w5\nmov w4, w0\nmov w5, w2\nand w0, w4, w12\n"
        "eor w3, w10, w7\nadd w1, w11, w5",
        "mov w9, w11\nmov w11, w2\nmov w2, w21\nadd w21, w9, w11",
        // Lengths three to eight.
        "mov w1, w2\nmov w3, w4\nmov w5, w6",
        "mov w1, w2\nmov w3, w4\nmov w5, w6\nmov w7, w8",
        "mov w1, w2\nmov w3, w4\nmov w5, w6\nmov w7, w8\nmov w9, w10",
        "mov w1, w2\nmov w3, w4\nmov w5, w6\nmov w7, w8\nmov w9, w10\nmov w11, w12\nmov w13, w14",
        "mov w15, w7\nmov w7, w6\nmov w6, w5\nmov w5, w4\nmov w4, w3\nmov w3, w2\nmov w2, w1\nmov w1, w0",
        // 64-bit, and a 32-bit move of a register onto itself.
        "mov x9, x11\nmov x11, x2\nmov x2, x21",
        "mov x1, x2\nmov x3, x4\nmov x5, x6\nmov x7, x8\nmov x9, x10\nmov x11, x12",
        "mov w1, w1\nmov w2, w2\nmov w3, w3\nmov w4, w4",
        "mov w1, w2\nmov w2, w3\nmov w3, w3",
        // Handed on: into the group's first source, out of its first
        // destination, both, and an overwriting reader.
        "add w2, w3, w4\nmov w9, w2\nmov w11, w5\nmov w5, w21\nadd w6, w9, w9",
        "eor x2, x3, x4\nmov x9, x2\nmov x11, x5\nmov x5, x21\nmov x6, x7\nsub x10, x9, x11",
        "mov w9, w11\nmov w11, w2\nmov w2, w21\nadd w9, w9, #3",
        "mov x9, x11\nmov x11, x2\nmov x2, x21\nlsl x9, x9, #2\nadd x3, x9, x2",
        // The move whose destination the run reads first going first (its
        // value handed on): a later one, the last, one of 64 bits, and one
        // that cannot (an earlier move of the group reads its destination).
        "mov w11, w12\nmov w7, w10\nmov w12, w4\nmov w10, w5\nmov w4, w0\nmov w5, w2\nand w0, w4, w12\n"
        "ror w1, w4, #11\neor w1, w1, w4, ror #6\nbic w6, w11, w4\neor w6, w6, w0\neor w1, w1, w4, ror #25\n"
        "add w1, w1, w6\nmov w0, w9",
        "mov w1, w2\nmov w3, w4\nmov w5, w6\nadd w7, w5, w5\nadd w8, w3, w7",
        "mov x1, x2\nmov x3, x4\nmov x5, x6\nmov x7, x8\nsub x9, x7, x1\nadd x10, x9, x5",
        "mov w10, w5\nmov w4, w0\nmov w5, w2\nadd w6, w5, w10\nadd w7, w6, w4",
        "mov x10, x5\nmov x5, x2\nmov x4, x0\nadd x6, x5, x4\neor x7, x6, x10",
        // Must break.
        "mov w9, w11\nmov w11, w9\nmov w2, w21\nmov w3, w11",
        "mov w1, w2\nmov w3, w1\nmov w5, w3\nmov w7, w5",
        "mov w1, w2\nmov w1, w3\nmov w4, w5\nmov w6, w1",
        "mov w1, w2\nmov w3, w4\nmov w1, w6\nmov w7, w1",
        "mov w1, w2\nmov x3, x4\nmov w5, w6\nmov x7, x8",
        "mov w1, w2\nmov w3, wzr\nmov w5, w6\nmov w7, w8",
        "mov x1, x2\nmov x3, x4\nmov w5, w6\nmov w7, w8\nmov w9, w1",
    };
    expect_same({"register move groups", runs, difftest::Values::Bits, 8, 61});
}

TEST(JitDiff, CompareJoinsItsBranchPastARegisterRun) {
    // A compare (CMP or SUBS) whose B.cond comes after a few register-only
    // instructions is translated after them, together with its branch: a
    // short loop counting down with SUBS (trip counts from the inputs),
    // CMP with an immediate and with registers before odd and even runs,
    // side exits on every condition, and the runs that must keep the
    // compare in place (one writes a source of the compare, one reads the
    // SUBS result, one reads the flags).
    static const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                  "hi", "ls", "ge", "lt", "gt", "le"};
    std::vector<std::string> cases = {
        "and x10, x1, #15\nadd x10, x10, #1\n2: ldrb w13, [sp]\nsubs x10, x10, #1\neor x8, x8, x13\nmul x8, x8, x9\nb.ne 2b",
        "and x12, x1, #15\nmov x11, #0\n2: ldr x13, [sp, #8]\nadd x11, x11, #1\ncmp x11, x12\nmul x13, x13, x10\n"
        "eor x8, x13, x8\neor x8, x8, x13, lsr #47\nmul x8, x8, x10\nb.ls 2b",
        "and w10, w1, #15\nadd w10, w10, #2\n2: ldrb w13, [sp]\nsubs w10, w10, #2\nadd x8, x8, x13\nb.gt 2b\ncset x7, mi",
        // The count in x0, and run members whose operand words hold
        // register 0 where they name no register.
        "and x0, x1, #15\nadd x0, x0, #1\n2: ldrb w13, [sp]\nsubs x0, x0, #1\nadd w14, w14, #1\nmov w7, w15\n"
        "eor w8, w8, w13\nb.ne 2b",
    };
    for (unsigned c = 0; c < 14; c++) {
        std::string b = std::string("b.") + conds[c], tail = " 1f\nmov x0, #1\n1: cset x6, " + std::string(conds[c]);
        cases.push_back("subs x4, x1, x2\neor x5, x3, x1\nmul x6, x5, x2\n" + b + tail);
        cases.push_back("cmp w1, #0x7ff\nadd w5, w2, w3\n" + b + tail);
        cases.push_back("cmp x2, x1\nmovk x5, #0x1234, lsl #16\nlsr x7, x3, #9\nmadd x8, x7, x5, x2\n" + b + tail);
        cases.push_back("subs x4, x1, #1\nadd x1, x2, #3\n" + b + tail);
        cases.push_back("subs x4, x1, #1\nadd x5, x4, #3\n" + b + tail);
        cases.push_back("subs x0, x1, #1\nadd w5, w2, #3\nmov w6, w3\n" + b + tail);
        cases.push_back("subs x0, x1, #1\nadd x5, x2, x0\n" + b + tail);
        cases.push_back("subs x0, x1, #1\nmov w5, w0\n" + b + tail);
        cases.push_back("cmp x1, x2\ncsel x5, x1, x2, lo\n" + b + tail);
        cases.push_back("cmp x1, x2\nadd x2, x3, #1\nmul x5, x2, x3\n" + b + tail);
    }
    expect_same({"compare past run", cases, difftest::Values::Bits, 6, 31});
}

TEST(JitDiff, LoopGoesOnAtABranchTargetThatClosesIt) {
    // A forward branch whose target soon branches back to the loop's start
    // (a search loop's "no match: next candidate") is laid out with the
    // block going on at its target and leaving when it is not taken.  The
    // branch as each fused or plain form (CMP, a load with CMP or CBZ, a
    // field load with CMP, CBZ, TBZ/TBNZ, B.cond after flags set apart),
    // the loop closed by a B.cond, a CBNZ or an unconditional B, trip counts
    // and the way the branch goes from the inputs (each pass tests another
    // bit or byte), and the flags and registers read after the loop.
    // (The bytes in memory and x3 are small, so that loaded bytes and
    // halfwords match x3 now and then.)
#define S                                                                                                  \
    "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x11, x1, #0x0303030303030303\n"                      \
    "and x12, x2, #0x0101010101010101\nstp x11, x12, [x5]\nstp x12, x11, [x5, #16]\nand x3, x3, #3\n"
    const std::string head = "and x10, x1, #15\nadd x10, x10, #1\nmov x6, #0\n2: lsr x7, x2, x10\n";
    const std::string body = "add x6, x6, #3\neor x6, x6, x7\n";
    const std::string latch = "3: subs x10, x10, #1\nb.ne 2b\ncset x9, hi\n";
    std::vector<std::string> tests = {
        "cmp x7, x3\nb.hi 3f",
        "cmp w7, w3, lsl #1\nb.ls 3f",
        "cmp w7, #0x40\nb.lo 3f",
        "tbnz x7, #0, 3f",
        "tbz w7, #1, 3f",
        "and x8, x7, #3\ncbz x8, 3f",
        "and x8, x7, #1\ncbnz x8, 3f",
        "ldrb w8, [x5, x10]\ncmp w8, w3\nb.ne 3f",
        "ldrb w8, [x5, x10]\ncmp w8, #0x80\nb.hs 3f",
        "ldrb w8, [x5, x10]\ncbz w8, 3f",
        "ldrh w8, [x5, x10, lsl #1]\ncbnz w8, 3f",
        "ubfiz x8, x10, #1, #3\nldrh w8, [x5, x8]\ncmp w8, w3\nb.ne 3f",
        "tst x7, #3\nadd x11, x11, #1\nb.eq 3f",
        "and x8, x7, #1\nand x12, x2, #1\ncmp x8, x12\nb.ne 3f\ncmp x7, #5\nb.gt 3f",
    };
    std::vector<std::string> cases;
    for (const std::string& t : tests) {
        cases.push_back(S + head + t + "\n" + body + latch);
        // Closed by CBNZ, and by an unconditional B behind a CBZ.
        cases.push_back(S + head + t + "\n" + body + "3: sub x10, x10, #1\ncbnz x10, 2b\ncset x9, ne\n");
        cases.push_back(S + head + t + "\n" + body + "3: sub x10, x10, #1\ncbz x10, 4f\nb 2b\n4: cset x9, eq\n");
    }
#undef S
    expect_same({"goes on at target", cases, difftest::Values::Bits, 6, 37});
}

TEST(JitDiff, RepeatedLoopBodiesFollowJumps) {
    // Short loops whose body follows an unconditional jump are repeated in
    // the block too: a loop tested at its top and closed by a jump back to
    // the test (as compilers rotate it when optimizing for size), a body
    // jumping forward over code it skips, one following three jumps, and
    // one that also goes on at a branch's target.  Trip counts from the
    // inputs (0 to 16), memory and registers compared after the loop.
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nstp x1, x2, [x5]\nstp x3, x1, [x5, #16]\n"
    std::vector<std::string> cases = {
        S "and x10, x1, #15\nmov x6, #0\n3: cmp x10, #0\nb.ne 2f\nb 4f\n"
          "2: ldrb w8, [x5, x10]\neor x6, x8, x6, lsl #3\nsub x10, x10, #1\nb 3b\n4: cset x9, eq",
        S "and w10, w2, #15\nmov x6, #0\n3: cbz w10, 4f\nldrh w8, [x5, x10, lsl #1]\nsub w10, w10, #1\n"
          "add x6, x6, x8\nb 3b\n4:",
        S "and x10, x1, #15\nadd x10, x10, #1\nmov x6, #0\n2: ldrb w8, [x5, x10]\nb 5f\nmov x6, #99\nmov x7, #98\n"
          "5: eor x6, x6, x8, lsl #1\nsubs x10, x10, #1\nb.ne 2b\ncset x9, ne",
        S "and x10, x1, #15\nadd x10, x10, #1\nmov x6, #0\n2: add x6, x6, #1\nb 5f\n6: add x6, x6, x10\nb 7f\n"
          "5: eor x6, x6, x3\nb 6b\nmov x6, #0\n7: subs x10, x10, #1\nb.ne 2b",
        S "and x10, x1, #15\nadd x10, x10, #1\nmov x6, #0\n2: lsr x7, x2, x10\ntbnz x7, #0, 5f\nadd x6, x6, #5\n"
          "5: b 6f\nmov x6, #1\n6: sub x10, x10, #1\ncbnz x10, 2b",
    };
    // Hash rounds as compilers lay them out: the count's compare in the
    // middle of a body longer than a conditional loop may repeat, leaving
    // when it fails (straight on, or at a branch's target), the renaming of
    // the working variables after it and a jump back to the round's start.
    // 1 to 16 rounds from the inputs: every copy of the body is left from.
#define ROUND                                                                                          \
    "3: ldr w8, [x5, x10, lsl #2]\nror w11, w7, #6\neor w11, w11, w7, ror #11\nand w13, w7, w6\n"      \
    "eor w11, w11, w7, ror #25\nbic w14, w9, w7\nadd w11, w11, w8\neor w14, w14, w13\nadd w11, w11, w14\n" \
    "ror w14, w4, #2\neor w14, w14, w4, ror #13\nadd x10, x10, #1\neor w13, w4, w3\nand w13, w13, w6\n"   \
    "add w14, w14, w13\nadd w12, w11, w14\n"
    cases.push_back(S "and x15, x3, #15\nadd x15, x15, #1\nmov x10, #0\nmov w4, w1\nmov w6, w2\nmov w7, w3\nmov w9, w2\n"
                    "mov w3, w1\n" ROUND "cmp x10, x15\nb.eq 4f\nmov w9, w6\nmov w6, w7\nmov w7, w11\nmov w3, w4\n"
                    "mov w4, w12\nb 3b\n4: cset x0, ne");
    cases.push_back(S "and x15, x2, #15\nadd x15, x15, #1\nmov x10, #0\nmov w4, w3\nmov w6, w1\nmov w7, w2\nmov w9, w3\n"
                    "mov w3, w2\n" ROUND "cmp x10, x15\nb.ne 5f\nadd w0, w12, w11\nb 6f\n5: mov w9, w6\nmov w6, w7\n"
                    "mov w7, w11\nmov w3, w4\nmov w4, w12\nb 3b\n6: cset x1, hs");
#undef ROUND
#undef S
    expect_same({"loop follows jumps", cases, difftest::Values::Bits, 8, 41});
}

TEST(JitDiff, LoopCompareWritesItsFlagsWhenItLeaves) {
    // A loop whose body is one block from its start to the compare that
    // closes it, with a load and nothing reading or writing the flags,
    // leaves the flags unwritten going round: the flags read after the
    // loop (and the registers) must be the last compare's.  Counting up
    // and down to limits from the inputs (1 to 16 passes), 64- and 32-bit,
    // register and immediate compares, SUBS, and the loop's conditions.
    // (Bodies of more than 64 bytes, which the block does not repeat.  A
    // fault in such a body, which finds the flags in the signal frame, is
    // a kernel test.)
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x12, x1, #15\nadd x12, x12, #1\n"
#define BODY                                                                                              \
    "ldr x3, [x5, x10, lsl #3]\neor x6, x6, x3\nadd x6, x6, #1\nlsl x7, x6, #3\neor x7, x7, x6, lsr #7\n"   \
    "add x8, x7, x3\norr x8, x8, #1\nand x9, x8, x7\nsub x9, x9, x10\neor w11, w9, w8\nror w11, w11, #5\n" \
    "add w11, w11, w3\nmov x13, x11\nadd x14, x13, x9\neor x14, x14, x2\n"
    std::vector<std::string> cases;
    for (const char* up : {"cmp x10, x12\nb.ne", "cmp x10, x12\nb.lo", "cmp x10, x12\nb.ls", "cmp x10, x12\nb.lt",
                           "cmp x10, x12\nb.le", "cmp w10, w12\nb.ne", "cmp w10, w12\nb.lo", "cmp w10, w12\nb.le",
                           "cmp x10, #9\nb.lo", "cmp w10, #12\nb.ls", "cmp x12, x10\nb.hi", "cmp x12, x10\nb.ge",
                           "subs x4, x10, x12\nb.mi", "subs w4, w10, w12\nb.ne"})
        cases.push_back(S "mov x10, #0\nmov x6, #0\n2: " BODY "add x10, x10, #1\n" + std::string(up) + " 2b");
    for (const char* down : {"cmp x10, #0\nb.ne", "cmp x10, #0\nb.gt", "cmp x10, #1\nb.hs", "cmp w10, #0\nb.hi",
                             "subs x4, x10, #0\nb.pl", "cmp x10, #0\nb.ge"})
        cases.push_back(S "mov x10, x12\nmov x6, #0\n2: " BODY "sub x10, x10, #1\n" + std::string(down) + " 2b");
    // Counting up from a negative limit to zero (the index stays 0).
    cases.push_back(S "mov x10, #0\nmov x6, #0\nneg x15, x12\n2: " BODY "add x15, x15, #1\ncmp x15, #0\nb.mi 2b");
#undef BODY
#undef S
    expect_same({"loop flags when it leaves", cases, difftest::Values::Bits, 6, 47});
}

TEST(JitDiff, ScansWhoseFlagsTheCodeAfterThemOverwrite) {
    // An index scan that ends where only register-only instructions come
    // before a compare leaves its flags unwritten there; where anything
    // reads them first (CSET, CSEL, ADC, a B.cond), a load comes first (it
    // could fault and show them) or a branch does, it writes them.  Each
    // case reads the flags back.  Then two Hoare partitions as quicksort
    // lays them out (both scans, the swap, the scans again), over 32 words
    // from the inputs with many ties, and one with a scan that runs into
    // the next page; the words are folded into x0 after.  Last, scans
    // that end just past a page's end.
    static const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "hi", "ge", "lt"};
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x4, x3, #3\nand x6, x1, #15\nadd x6, x6, x4\nstr w2, [x5, x6, lsl #2]\n"
#define SCAN "2: ldr w7, [x5, x4, lsl #2]\nadd x4, x4, #1\ncmp w7, w2\nb.ne 2b\n"
    std::vector<std::string> cases;
    for (const char* c : conds) {
        const std::string r = std::string("\ncset x10, ") + c + "\ncset x11, vs";
        cases.push_back(S SCAN "add x9, x4, #1\ncmp x9, x3" + r);
        cases.push_back(S SCAN "sub x9, x4, #1\nlsl x12, x9, #2\ncmn x12, x1" + r);
        cases.push_back(S SCAN "add x9, x4, #1\ncsel x12, x9, x3, " + std::string(c) + "\ncmp x9, x12" + r);
        cases.push_back(S SCAN "adc x9, x4, x3\ncmp x9, x1" + r);
        cases.push_back(S SCAN "cset x12, " + std::string(c) + "\ncmp x4, x12" + r);
        cases.push_back(S SCAN "add x9, x4, #1\nldr w12, [x5, #8]\ncmp x9, x12" + r);
        cases.push_back(S SCAN "add x9, x4, #1\nb.lo 3f\nmov x12, #5\n3: cmp x9, x3" + r);
        cases.push_back(S SCAN "add x9, x4, #1\nb 3f\n3: cmp x9, x3" + r);
    }
#undef SCAN
#undef S
    // x5: the words; w8: the pivot; x12, x14: i and j.
    const std::string partition =
        "mov x14, #31\n"
        "4: mov x10, x12\n5: ldr w11, [x5, x10, lsl #2]\nadd x10, x10, #1\ncmp w11, w8\nb.lo 5b\n"
        "sub x12, x10, #1\nmov x9, x14\n6: ldr w13, [x5, x9, lsl #2]\nsub x9, x9, #1\ncmp w13, w8\nb.hi 6b\n"
        "add x14, x9, #1\ncmp x12, x14\nb.gt 7f\nstr w13, [x5, x12, lsl #2]\nstr w11, [x5, x14, lsl #2]\n"
        "add x12, x12, #1\nsub x14, x14, #1\ncmp x12, x14\nb.le 4b\n"
        "7: mov x0, #0\nmov x6, #0\n8: ldr w10, [x5, x6, lsl #2]\nadd x0, x10, x0, lsl #3\neor x0, x0, x0, lsr #61\n"
        "add x6, x6, #1\ncmp x6, #32\nb.lo 8b\n";
    for (const char* mask : {"#31", "#3", "#0xffff"})
        cases.push_back(std::string("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nadd x5, x5, #1024\nmov x6, #0\nmov x9, x1\n"
                                    "1: eor x9, x9, x9, lsl #13\neor x9, x9, x9, lsr #7\neor x9, x9, x9, lsl #17\nand w10, w9, ") +
                        mask + "\nstr w10, [x5, x6, lsl #2]\nadd x6, x6, #1\ncmp x6, #32\nb.lo 1b\nand x12, x2, #15\n"
                        "ldr w8, [x5, x12, lsl #2]\nmov x12, #0\n" + partition);
    // The first scan starts 8 words before the page's end over words below
    // the pivot, so it crosses into the next page.
    cases.push_back("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nadd x5, x5, #4064\nmov x6, #0\n"
                    "1: and w10, w6, #7\nstr w10, [x5, x6, lsl #2]\nadd x6, x6, #1\ncmp x6, #32\nb.lo 1b\n"
                    "and x10, x1, #3\nadd x10, x10, #12\nmov w8, #9\nstr w8, [x5, x10, lsl #2]\nmov x12, #0\n" + partition);
    // Scans that run from one page into the next, up and down, whose
    // ending element is the first of the new page or one of the next three.
    cases.push_back("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x9, x1, #3\nadd x9, x9, #4096\nmov x6, #4000\n"
                    "3: strb w2, [x5, x6]\nadd x6, x6, #1\ncmp x6, x9\nb.lo 3b\neor w8, w2, #1\nstrb w8, [x5, x6]\n"
                    "mov x4, #4000\n2: ldrb w7, [x5, x4]\nadd x4, x4, #1\ncmp w7, w2, uxtb\nb.eq 2b\ncset x10, eq");
    cases.push_back("adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x9, x1, #3\nmov x6, #1030\nmov x10, #1023\n"
                    "sub x9, x10, x9\n3: str w2, [x5, x6, lsl #2]\nsub x6, x6, #1\ncmp x6, x9\nb.hi 3b\nmvn w8, w2\n"
                    "str w8, [x5, x6, lsl #2]\nmov x4, #1030\n2: ldr w7, [x5, x4, lsl #2]\nsub x4, x4, #1\ncmp w2, w7\n"
                    "b.eq 2b\ncset x10, hi");
    expect_same({"scan flags overwritten", cases, difftest::Values::Bits, 6, 59});
}

TEST(JitDiff, ShortScanLoopsLeaveTheFlagsOfTheirLastCompare) {
    // Short scans (a load, an index step, CMP and B.cond back: a body the
    // block repeats, with nothing reading or writing the flags), which go
    // round without writing the flags: the flags read after the loop must
    // be the compare's that left it, from whichever copy.  A value from the
    // inputs stored at a position from the inputs stops each scan (1 to 16
    // passes); up and down, 32- and 64-bit loads and compares (sign bits,
    // equal values), the loaded register on either side, the stepped
    // register compared against a limit or an immediate, and a 32-bit step
    // that wraps (from -8 up to a limit of -7 to 8: one to sixteen passes,
    // never the whole 32-bit range).
#define S "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x6, x1, #15\n"
#define READ "\ncset x0, eq\ncset x8, hs\ncset x9, mi\ncset x10, vs\ncset x11, gt\ncset x12, hi"
    std::vector<std::string> cases;
    for (const char* c : {"cmp w7, w2\nb.ne", "cmp w7, w2\nb.lo", "cmp w7, w2\nb.lt", "cmp w2, w7\nb.hi",
                          "cmp w2, w7\nb.gt"}) {
        cases.push_back(S "str w2, [x5, x6, lsl #2]\nmov x4, #0\n2: ldr w7, [x5, x4, lsl #2]\nadd x4, x4, #1\n" +
                        std::string(c) + " 2b" READ);
        cases.push_back(S "str w2, [x5, x6, lsl #2]\nmov x4, #16\n2: ldr w7, [x5, x4, lsl #2]\nsub x4, x4, #1\n" +
                        std::string(c) + " 2b" READ);
    }
    for (const char* c : {"cmp x7, x3\nb.ne", "cmp x7, x3\nb.lo", "cmp x3, x7\nb.gt"})
        cases.push_back(S "str x3, [x5, x6, lsl #3]\nmov x4, #0\n2: ldr x7, [x5, x4, lsl #3]\nadd x4, x4, #1\n" +
                        std::string(c) + " 2b" READ);
    cases.push_back(S "add x6, x6, #1\nmov x4, #0\n2: ldrb w7, [x5, x4]\nadd x4, x4, #1\ncmp x4, x6\nb.lo 2b" READ);
    cases.push_back(S "mov x4, #0\n2: ldrb w7, [x5, x4]\nadd w4, w4, #1\ncmp w4, #9\nb.ls 2b" READ);
    cases.push_back(S "sub w6, w6, #7\nmov w4, #-8\n2: ldr w7, [x5]\nadd w4, w4, #1\ncmp w4, w6\nb.ne 2b" READ);
    cases.push_back(S "mov x4, x6\n2: ldr x7, [x5, #8]\nsub x4, x4, #1\ncmp x4, #0\nb.ge 2b" READ);
#undef READ
#undef S
    expect_same({"scan loop flags", cases, difftest::Values::Bits, 6, 53});
}

TEST(JitDiff, CompareFlagsOverwrittenWhereTheBlockGoesOn) {
    // A compare-and-branch the block goes on past whose flags the code
    // there overwrites first writes them only when it leaves: every
    // condition, CMP and SUBS, immediate and register forms, the field load
    // compare, the loop's compare, with the flags read where it leaves (by
    // CSET there) and where the code in between must see them (CSEL, ADC),
    // a load in between (which could fault), the field load compare
    // after a load compare, and the overwriting instruction a CMN, a TST
    // or a SUBS.
    static const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                  "hi", "ls", "ge", "lt", "gt", "le"};
    std::vector<std::string> cases;
    for (unsigned c = 0; c < 14; c++) {
        std::string b = std::string("b.") + conds[c], tail = " 1f\nmov x0, #1\n1: cset x6, " + std::string(conds[c]) +
                                                            "\ncset x7, " + conds[(c + 3) % 14] + "\n";
        cases.push_back("cmp x1, x2\n" + b + " 1f\nadd x5, x1, #1\ncmp x5, x3\n" + b + tail);
        cases.push_back("cmp w1, #0x7ff\n" + b + " 1f\neor x5, x2, x3\nlsr x4, x5, #3\ncmn w4, #4\n" + b + tail);
        cases.push_back("subs x4, x1, x2\n" + b + " 1f\ntst x4, #3\n" + b + tail);
        cases.push_back("subs w4, w1, #1\n" + b + " 1f\nsubs w5, w4, w2\n" + b + tail);
        cases.push_back("cmp x1, x2\n" + b + " 1f\ncsel x5, x1, x2, " + conds[c] + "\ncmp x5, x3\n" + b + tail);
        cases.push_back("cmp x1, x2\n" + b + " 1f\nadc x5, x1, x2\ncmp x5, x3\n" + b + tail);
        cases.push_back("adrp x5, scratch\ncmp x1, x2\n" + b + " 1f\nldr x4, [x5]\ncmp x4, x3\n" + b + tail);
    }
#define S                                                                                                  \
    "adrp x5, scratch\nadd x5, x5, :lo12:scratch\nand x11, x1, #0x0303030303030303\n"                      \
    "and x12, x2, #0x0101010101010101\nstp x11, x12, [x5]\nstp x12, x11, [x5, #16]\nand x3, x3, #3\n"
    for (const char* c : {"hs", "lo", "ne", "eq", "hi"}) {
        cases.push_back(S "and x10, x1, #15\nadd x10, x10, #1\n2: ubfiz x8, x10, #1, #3\nldrh w8, [x5, x8]\ncmp w8, w3\n"
                          "b." + std::string(c) + " 3f\nsubs x10, x10, #1\nb.ne 2b\n3: cset x9, " + c + "\ncset x7, ne");
        cases.push_back(S "and x10, x1, #15\nadd x10, x10, #1\n2: ldrb w8, [x5, x10]\ncmp w8, w3\nb." + std::string(c) +
                          " 3f\nsub x10, x10, #1\ncmp x10, #0\nb.ne 2b\n3: cset x9, " + c + "\ncset x7, lo");
        cases.push_back("and x10, x1, #15\nadd x10, x10, #1\n2: add x4, x4, x10\ncmp x10, x2\nb." + std::string(c) +
                        " 3f\nsubs x10, x10, #1\nb.ne 2b\n3: cset x9, " + c + "\ncset x7, mi");
        // A chain walk as gzip's match search steps: the byte compare's
        // flags are overwritten by the field load compare where it goes on.
        cases.push_back(S "and x4, x1, #7\nmov x13, #4\n2: ldrb w15, [x5, x4]\ncmp w15, w3\nb.ne 4f\nadd x0, x0, #1\n"
                          "4: ubfiz x4, x4, #1, #3\nldrh w4, [x5, x4]\ncmp w4, w2\nb." + std::string(c) +
                          " 3f\nsubs x13, x13, #1\nb.ne 2b\n3: cset x9, " + c + "\ncset x7, ne");
    }
#undef S
    expect_same({"flags overwritten", cases, difftest::Values::Bits, 6, 43});
}

TEST(JitDiff, StackGuardChecksBeforeAReturn) {
    // The frame's copy of the guard (off SP, or off x29 below it), the
    // guard through its slot's address, SUBS, MOV of zero and a B.cond run
    // as one gadget: copies that match and that do not, each condition the
    // flags of the difference give, the guard's address register loaded
    // into; the loads at a tagged address and across a page's end (the
    // probe does not take them: the slow member runs).  Near misses run
    // apart: SUBS of another register, a MOV of another value.  (Each
    // starts a line of 64 bytes, so that none runs across a page of code,
    // where its block would end; NOP keeps the set-up from joining the
    // first load.)  After a barrier the block cannot go on past the branch
    // and the check ends it with both ways out; in a loop whose branch back
    // follows the branch's target the block goes on there, and the side
    // exit takes the way past the branch.  Each names the member it must
    // take: its condition, and whether it ends the block.
    const std::string at =
        "b 2f\n.balign 64\n2: adrp x19, scratch\nadd x19, x19, :lo12:scratch\nsub sp, sp, #64\nstr x2, [x19]\n";
    const std::string at_loop =
        "b 2f\n.balign 128\n2: adrp x19, scratch\nadd x19, x19, :lo12:scratch\nsub sp, sp, #64\nstr x2, [x19]\n";
    const std::string out = "\nmov x0, #1\n1: cset x7, ne\nadd sp, sp, #64";
    const std::string check = "ldr x2, [x19]\nsubs x1, x1, x2\nmov x2, #0\n";
    std::vector<std::string> insns, gadgets;
    auto add = [&](const std::string& code, bool joined) {
        insns.push_back(at + code + out);
        gadgets.push_back(joined ? "gadget_guard_check<" : "!gadget_guard_check<");
    };
    auto member = [](unsigned cond, bool ends) {
        return "gadget_guard_check<" + std::to_string(cond) + "u, " + (ends ? "true>" : "false>");
    };
    const char* conds[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    for (unsigned c = 0; c < 14; c++) {
        const std::string b = std::string("b.") + conds[c] + " 1f";
        for (const char* copy : {"str x2, [sp, #16]\n", "str x3, [sp, #16]\n"}) {
            // On past the branch: the side exit takes the other way.
            insns.push_back(at + copy + "ldr x1, [sp, #16]\n" + check + b + out);
            gadgets.push_back(member(c ^ 1, false));
            insns.push_back(at + "dmb ish\n" + copy + "nop\nldr x1, [sp, #16]\n" + check + b + out);
            gadgets.push_back(member(c, true));
            // On at the target (in the block the branch back starts, so
            // two passes at least): x11 counts the passes that went past
            // the branch.  (The loop's line is 128 bytes.)
            insns.push_back(at_loop + copy + "and x10, x4, #7\nadd x10, x10, #2\n3: ldr x1, [sp, #16]\n" + check + "b." +
                            conds[c] + " 4f\nadd x11, x11, #1\n4: subs x10, x10, #1\nb.ne 3b" + out);
            gadgets.push_back(member(c, false));
        }
    }
    add("add x1, sp, #8\nstr x2, [sp, #16]\nldr x1, [x1, #8]\n" + check + "b.ne 1f", true);
    add("add x1, sp, #8\nstr x3, [sp, #16]\nldr x1, [x1, #8]\n" + check + "b.ne 1f", true);
    add("add x29, sp, #32\nstr x2, [x29, #-8]\nldur x1, [x29, #-8]\n" + check + "b.ne 1f", true);
    add("add x29, sp, #32\nstr x3, [x29, #-8]\nldur x1, [x29, #-8]\n" + check + "b.eq 1f", true);
    add("str x2, [sp, #16]\nmov x2, x19\nnop\nldr x1, [sp, #16]\nldr x2, [x2]\nsubs x1, x1, x2\nmov x2, #0\nb.ne 1f", true);
    add("str x2, [sp, #16]\nmovk x19, #0x5a00, lsl #48\nldr x1, [sp, #16]\n" + check + "b.ne 1f", true);
    // (The slow member going on at the target.)
    for (const char* copy : {"str x2, [sp, #16]\n", "str x3, [sp, #16]\n"}) {
        insns.push_back(at_loop + copy + "movk x19, #0x5a00, lsl #48\nand x10, x4, #7\nadd x10, x10, #2\n3: ldr x1, [sp, #16]\n" +
                        check + "b.eq 4f\nadd x11, x11, #1\n4: subs x10, x10, #1\nb.ne 3b" + out);
        gadgets.push_back(member(0, false));
    }
    add("add x20, x19, #4092\nstr x3, [x20]\nstr x3, [sp, #8]\nnop\nldr x1, [sp, #8]\nldr x2, [x20]\nsubs x1, x1, x2\n"
        "mov x2, #0\nb.ne 1f",
        true);
    add("add x20, sp, #4\nstr x2, [x20]\nldr x1, [x20]\n" + check + "b.ne 1f", true);
    add("str x2, [sp, #16]\nldr x1, [sp, #16]\nldr x2, [x19]\nsubs x1, x1, x3\nmov x2, #0\nb.ne 1f", false);
    add("str x2, [sp, #16]\nldr x1, [sp, #16]\nldr x2, [x19]\nsubs x1, x1, x2\nmov x2, #1\nb.ne 1f", false);
    const std::string d = difftest::run_family({"stack guard check", insns, difftest::Values::Bits, 4, 79}, gadgets);
    EXPECT_EQ(d, "") << d;
}
