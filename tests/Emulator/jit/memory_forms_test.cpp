// Memory forms that need more than a register dump: faults with writeback,
// the faulting instruction, page-crossing accesses, and atomics under
// several threads.
#include <gtest/gtest.h>

#include <cstring>

#include "block_gadgets.h"
#include "diff_harness.h"
#include "guest.h"

TEST(JitMemory, PageCrossingAccessesAtEveryWidth) {
    // x1 = 4096 - n bytes into the page before stack_area: every access
    // straddles the boundary (stores are read back into registers).
    std::vector<std::string> insns;
    const char* forms[][2] = {
        {"4094", "ldrh w0, [x1]\nstrh w2, [x1]\nldrh w3, [x1]"},
        {"4093", "ldr w0, [x1]\nstr w2, [x1]\nldr w3, [x1]"},
        {"4089", "ldr x0, [x1]\nstr x2, [x1]\nldr x3, [x1]"},
        {"4095", "ldr x0, [x1]\nstr x2, [x1]\nldr x3, [x1]"},
        {"4088", "ldr q0, [x1, #4]\nstr q2, [x1, #4]\nldr q3, [x1, #4]"},
        {"4084", "ldp x0, x2, [x1]\nstp x3, x4, [x1]\nldp x5, x6, [x1]"},
        {"4092", "ldp w0, w2, [x1]\nstp w3, w4, [x1]\nldpsw x5, x6, [x1]"},
        {"4072", "ldp q0, q1, [x1]\nstp q2, q3, [x1]\nldp q4, q5, [x1]"},
        {"4070", "ld1 {v0.16b, v1.16b}, [x1]\nst2 {v2.8h, v3.8h}, [x1]\nld2 {v4.8h, v5.8h}, [x1]"},
        {"4092", "ldrsw x0, [x1, #1]\nldursh x3, [x1, #3]\nsturh w2, [x1, #3]\nldrsh x4, [x1, #3]"},
    };
    for (auto& f : forms)
        insns.push_back(std::string("adrp x1, scratch+") + f[0] + "\nadd x1, x1, :lo12:scratch+" + f[0] + "\n" + f[1]);
    std::string d = difftest::run_family({"crosspage", insns, difftest::Values::Bits, 3, 11});
    EXPECT_EQ(d, "") << d;
}

namespace {

// A program built, loaded and run to its first memory fault; `at` holds
// the registers as the fault left them.
struct Faulted {
    std::string path;
    guest::Process p;
    guest::Result r;
    cpu_state at{};
};

// Fails the test and returns false when the program does not build or load.
bool run_to_fault(const std::string& src, Faulted* f) {
    std::string log;
    f->path = guest::build_program(src, &log);
    if (f->path.empty()) {
        ADD_FAILURE() << log;
        return false;
    }
    std::string err;
    if (!f->p.load(f->path, &err)) {
        ADD_FAILURE() << err;
        return false;
    }
    f->r = guest::run(f->p, [&](int irq, cpu_state& cpu) {
        f->at = cpu;
        return irq == INT_GPF;
    });
    return true;
}

// Builds `src`, runs it under qemu and the JIT, and expects the same
// output of `size` bytes from both.
void expect_runs_as_qemu(const std::string& src, size_t size) {
    std::string log;
    std::string path = guest::build_program(src, &log);
    ASSERT_FALSE(path.empty()) << log;
    int status = -1;
    std::string expected = guest::run_qemu(path, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), size);
    guest::Process p;
    std::string err;
    ASSERT_TRUE(p.load(path, &err)) << err;
    guest::Result r = guest::run(p);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, expected);
}

struct FaultCase {
    const char* insn;
    uint64_t fault_addr;  // relative to the bad base 0x10000000
    bool write;
};
}

TEST(JitMemory, FaultingAccessKeepsBaseAndNamesTheInstruction) {
    const FaultCase cases[] = {
        {"ldr x0, [x1, #8]!", 8, false},     {"str x2, [x1], #16", 0, true},     {"ldp x0, x2, [x1, #-16]!", (uint64_t)-16, false},
        {"stp w2, w3, [x1], #8", 0, true},   {"ld1 {v0.4s}, [x1], #16", 0, false}, {"ldrb w0, [x1, #1]!", 1, false},
        {"st1 {v0.2d, v1.2d}, [x1], #32", 0, true}, {"ldadd x2, x0, [x1]", 0, true}, {"ldxr x0, [x1]", 0, false},
        {"ldr q0, [x1, #32]!", 32, false}, {"dc zva, x1", 0, true},
        {"ldrh w0, [x1, x2]\n cmp w0, w2\n b.ne 1f\n 1:", 7, false},
        {"ldr x0, [x1, #16]\n cmp x0, #3\n b.eq 1f\n 1:", 16, false},
        // A load and a compare-and-branch of what it loaded run as one gadget.
        {"ldr x0, [x1, #8]!\n cbz x0, faulting", 8, false}, {"ldrb w0, [x1], #1\n cbnz w0, faulting", 0, false},
        {"ldrh w0, [x1, #6]\n cbz w0, faulting", 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.insn);
        std::string src = std::string(".text\n.global _start\n_start:\n mov x1, #0x10000000\n mov x2, #7\n nop\nfaulting:\n ") +
                          c.insn + "\n mov x8, #93\n svc #0\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        const std::string& path = f.path;
        guest::Result& r = f.r;
        uint64_t faulting = guest::symbol_address(path, "faulting");
        uint64_t start = guest::symbol_address(path, "_start");
        uint64_t x1 = f.at.regs[1];
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, 0x10000000ull + c.fault_addr);
        EXPECT_EQ(r.fault_is_write, c.write);
        EXPECT_EQ(x1, 0x10000000ull);
        EXPECT_EQ(r.fault_insn_pc, faulting);
        EXPECT_EQ(r.fault_block_pc, start);
    }
}

TEST(JitMemory, GlobalLoadThatFaultsNamesTheLoadWithThePageWritten) {
    // ADRP and a load from its page run as one gadget; when the load
    // faults, ADRP has run (the page is in x1) and the fault is the load's.
    // The page is unmapped first; x0 keeps what it held.
    const struct {
        const char* load;
        uint64_t offset;
    } cases[] = {{"ldr x0, [x1, #16]", 16}, {"ldr x1, [x1, #8]", 8}, {"ldrsw x0, [x1, #4092]", 4092},
                 {"ldrb w1, [x1, #4095]", 4095}, {"ldrsh x0, [x1, #2]", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.load);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " mov x0, #7\n adrp x1, victim\nfaulting:\n ") +
                          c.load + "\n mov x8, #93\n svc #0\n .bss\n .balign 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        const std::string& path = f.path;
        guest::Result& r = f.r;
        uint64_t victim = guest::symbol_address(path, "victim");
        uint64_t x0 = f.at.regs[0];
        uint64_t x1 = f.at.regs[1];
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, victim + c.offset);
        EXPECT_FALSE(r.fault_is_write);
        EXPECT_EQ(x0, 7u);
        EXPECT_EQ(x1, victim);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(path, "faulting"));
    }
}

TEST(JitMemory, GlobalLoadsRunAsQemuDoes) {
    // ADRP and a load from its page: every width and extension, into the
    // page's register or another (which keeps the page), offsets at the
    // page's end and in the next page, values stored from the random
    // registers first, and the loaded value used by the next instruction.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\nstr x2, [x1, #8]\nstr x3, [x1, #4088]\n";
    const char* loads[] = {"ldr x{t}, [x{a}, #8]",     "ldr w{t}, [x{a}, #12]",   "ldrb w{t}, [x{a}, #15]",
                           "ldrh w{t}, [x{a}, #14]",   "ldrsb x{t}, [x{a}, #15]", "ldrsb w{t}, [x{a}, #8]",
                           "ldrsh x{t}, [x{a}, #14]",  "ldrsh w{t}, [x{a}, #10]", "ldrsw x{t}, [x{a}, #12]",
                           "ldr x{t}, [x{a}, #4088]",  "ldr w{t}, [x{a}, #4092]", "ldrb w{t}, [x{a}, #4095]",
                           "ldr x{t}, [x{a}, #4104]",  "ldr x{t}, [x{a}]",        "ldrsw x{t}, [x{a}, #4092]"};
    std::vector<std::string> insns;
    for (const char* l : loads)
        for (const char* regs : {"00", "40", "44"}) {
            std::string load = l;
            for (size_t at; (at = load.find("{t}")) != std::string::npos;) load.replace(at, 3, std::string(1, regs[0]));
            for (size_t at; (at = load.find("{a}")) != std::string::npos;) load.replace(at, 3, std::string(1, regs[1]));
            insns.push_back(base + "adrp x" + regs[1] + ", scratch\n" + load + "\nadd x5, x" + regs[0] + ", x2");
        }
    // A loop whose body is repeated in its block.
    insns.push_back(base + "mov x6, #0\n1: adrp x4, scratch\nldrb w0, [x4, #9]\nadd x6, x6, x0\nadd x6, x6, #1\ncmp x6, #2000\nb.lo 1b");
    std::string d = difftest::run_family({"adrpload", insns, difftest::Values::Bits, 3, 23});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, TwoAccessesThatFaultNameTheFaultingOne) {
    // Two adjacent accesses run as one gadget.  When the second faults the
    // first has been done (x5 loaded, or `good` stored), and the fault is
    // the second's; when the first faults neither is.  x1 points at an
    // unmapped page, x3 at a readable word.
    const struct {
        const char* code;
        uint64_t offset;
        bool write;
        uint64_t x5, good;
    } cases[] = {
        {"ldr x5, [x3]\nfaulting: ldr x0, [x1, #16]", 16, false, 0x1234, 0x1234},
        {"ldr w5, [x3]\nfaulting: str x2, [x1, #8]", 8, true, 0x1234, 0x1234},
        {"str x2, [x3]\nfaulting: ldrb w0, [x1, #4095]", 4095, false, 7, 2},
        {"strb w2, [x3]\nfaulting: stur w2, [x1, #255]", 255, true, 7, 0x1202},
        {"add x4, x1, #4000\nldr x5, [x3]\nfaulting: ldur x0, [x4, #93]", 4093, false, 0x1234, 0x1234},
        {"faulting: ldr x0, [x1, #24]\nldr x5, [x3]", 24, false, 7, 0x1234},
        {"faulting: str w2, [x1]\nstr x2, [x3]", 0, true, 7, 0x1234},
        {"faulting: ldrb w5, [x1, #1]\nldr x5, [x3]", 1, false, 7, 0x1234},
        {"ldr x5, [x3]\nfaulting: ldr x0, [x1, x2]", 2, false, 0x1234, 0x1234},
        {"ldrh w5, [x3]\nfaulting: strh w2, [x1, #6]", 6, true, 0x1234, 0x1234},
        {"ldrh w5, [x3]\nfaulting: strh w2, [x1, x2]", 2, true, 0x1234, 0x1234},
        {"faulting: ldrh w5, [x1, x2]\nstrh w2, [x3, x2]", 2, false, 7, 0x1234},
        {"strh w2, [x3, x2]\nfaulting: ldrh w5, [x1, x2]", 2, false, 7, 0x00021234},
        // One base, the second in the next page.
        {"sub x4, x1, #8\nldr x5, [x4]\nfaulting: ldr x0, [x4, #8]", 0, false, 0, 0x1234},
        {"sub x4, x1, #4\nstr w2, [x4]\nfaulting: strb w2, [x4, #4]", 0, true, 7, 0x1234},
        {"add x4, x1, #4096\nldr x5, [x4]\nfaulting: ldur x0, [x4, #-8]", 4088, false, 0, 0x1234},
        // Runs of accesses off one base sharing the first one's probe,
        // the faulting one in the next page: the accesses before it are
        // done.
        {"sub x4, x1, #8\nldr x5, [x4]\nadd x6, x2, #1\nfaulting: ldr x0, [x4, #8]", 0, false, 0, 0x1234},
        {"sub x4, x1, #16\nldr x5, [x4]\nadd x6, x2, #1\nldr x6, [x4, #8]\nfaulting: ldur x0, [x4, #12]", 0, false, 0,
         0x1234},
        {"sub x4, x1, #16\nldr w5, [x4, #4]\nadd x6, x2, #1\nstr w2, [x4, #8]\nadd x6, x6, #1\nfaulting: str x6, [x4, #16]",
         0, true, 0, 0x1234},
        {"sub x4, x1, #8\nstr x2, [x4]\nadd x4, x4, #4\nldr w5, [x4]\nfaulting: ldr w0, [x4, #4]", 0, false, 0, 0x1234},
        {"add x4, x1, #4096\nldr x5, [x4]\nadd x6, x2, #1\nfaulting: ldur w0, [x4, #-2]", 4094, false, 0, 0x1234},
        // A register-only instruction and a load: the instruction is done.
        {"mov x5, #9\nfaulting: ldr x0, [x1, #40]", 40, false, 9, 0x1234},
        {"add x5, x2, #10\nfaulting: ldrb w0, [x1, #24]", 24, false, 12, 0x1234},
        {"add x4, x1, #16\nfaulting: ldrh w0, [x4, #8]", 24, false, 7, 0x1234},
        {"str x2, [x3]\nfaulting: ldr w0, [x1, x2, lsl #2]", 8, false, 7, 2},
        {"add x5, x2, #1\nmov x6, x5\nadd x4, x1, #8\nsub x5, x6, #2\nfaulting: ldr x0, [x4, #8]", 16, false, 1, 0x1234},
        // The same with a byte load and a CBZ/CBNZ of the byte: the
        // instruction is done (the base it wrote or the offset names the
        // address); in a repeated scan body, the copy that faults names it.
        {"ldr x6, [x3]\nadd x5, x2, #10\nfaulting: ldrb w0, [x1, #24]\ncbz w0, 1f\nmov x5, #1\n1:", 24, false, 12, 0x1234},
        {"ldr x6, [x3]\nadd x4, x1, #16\nfaulting: ldrb w0, [x4, #8]\ncbnz w0, 1f\nmov x5, #1\n1:", 24, false, 7, 0x1234},
        {"ldr x6, [x3]\nadd x4, x1, #32\nfaulting: ldurb w0, [x4, #-5]\ncbz x0, 1f\nmov x5, #1\n1:", 27, false, 7, 0x1234},
        {"ldr x6, [x3]\nadd x4, x1, #8\nfaulting: ldrb w0, [x4], #1\ncbnz w0, 1f\nmov x5, #1\n1:", 8, false, 7, 0x1234},
        {"ldr x6, [x3]\nadd x5, x2, #3\nfaulting: ldrb w0, [x1, x5]\ncbz w0, 1f\nmov x5, #1\n1:", 5, false, 5, 0x1234},
        {"sub x4, x1, #64\n2: add x4, x4, #1\nfaulting: ldrb w0, [x4]\ncbz w0, 2b", 0, false, 7, 0x1234},
        // A register-only instruction and a store: the instruction is done,
        // nothing is stored.
        {"mov x5, #9\nfaulting: str x2, [x1, #40]", 40, true, 9, 0x1234},
        {"add x5, x2, #3\nfaulting: strb w5, [x1, #7]", 7, true, 5, 0x1234},
        {"add x4, x1, #16\nfaulting: str x5, [x4, #8]", 24, true, 7, 0x1234},
        {"add x5, x2, #1\nfaulting: str x5, [x1, x2, lsl #3]", 16, true, 3, 0x1234},
        {"faulting: str x2, [x1, x2, lsl #3]\nldr x5, [x3]", 16, true, 7, 0x1234},
        // A table CRC step whose table load faults: the index is in x5.
        {"eor w5, w5, w2\nand x5, x5, #0xff\nfaulting: ldr w5, [x1, x5, lsl #2]\neor w2, w5, w2, lsr #8", 20, false, 5, 0x1234},
        {"eor w5, w2, w5\nubfiz x5, x5, #2, #8\nfaulting: ldr w5, [x1, x5]\neor w2, w5, w2, lsr #8", 20, false, 20, 0x1234},
        {"ldrb w5, [x3], #1\neor w5, w5, w2\nand x5, x5, #0xff\nfaulting: ldr w5, [x1, x5, lsl #2]\n"
         "eor w2, w5, w2, lsr #8", 0xd8, false, 0x36, 0x1234},
        {"faulting: ldrb w5, [x1, x2]\nadd x2, x2, #1\neor w5, w5, w0\nand x5, x5, #0xff\nldr w5, [x3, x5, lsl #2]\n"
         "eor w0, w5, w0, lsr #8", 2, false, 7, 0x1234},
        // Pairs of X registers, the bases' writeback included.
        {"ldp x5, x6, [x3], #8\nfaulting: ldp x0, x4, [x1, #16]", 16, false, 0x1234, 0x1234},
        {"stp x2, x2, [x3]\nfaulting: stp x0, x4, [x1, #16]!", 16, true, 7, 2},
        {"faulting: ldp x5, x6, [x1, #8]!\nldp x5, x6, [x3]", 8, false, 7, 0x1234},
        // Translated in a block that starts after them and jumps back to
        // them: the second lies before the block's start.
        {"bl 2f\n1: ldr x5, [x3]\nfaulting: ldr x0, [x1, #16]\nb 3f\n2: b 1b\n3:", 16, false, 0x1234, 0x1234},
        {"bl 2f\n1: ldr x5, [x3]\nfaulting: ldr x0, [x1, x2]\nb 3f\n2: b 1b\n3:", 2, false, 0x1234, 0x1234},
        {"bl 2f\n1: mov x5, #9\nfaulting: ldr x0, [x1, #40]\nb 3f\n2: b 1b\n3:", 40, false, 9, 0x1234},
        {"bl 2f\n1: ldp x5, x6, [x3]\nfaulting: stp x0, x4, [x1, #16]\nb 3f\n2: b 1b\n3:", 16, true, 0x1234, 0x1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " adrp x1, victim\n adrp x3, good\n add x3, x3, :lo12:good\n mov x5, #7\n mov x2, #2\n") +
                          c.code + "\n mov x8, #93\n svc #0\n .data\n .balign 8\ngood: .quad 0x1234\n"
                          " .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        const std::string& path = f.path;
        guest::Result& r = f.r;
        uint64_t victim = guest::symbol_address(path, "victim");
        uint64_t good_addr = guest::symbol_address(path, "good");
        uint64_t good = 0;
        uint64_t x5 = f.at.regs[5];
        ASSERT_EQ(f.p.read(good_addr, &good, 8), 0);
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, victim + c.offset);
        EXPECT_EQ(r.fault_is_write, c.write);
        EXPECT_EQ(x5, c.x5);
        EXPECT_EQ(good, c.good);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(path, "faulting"));
    }
}

TEST(JitMemory, InterpreterDispatchThatFaultsNamesTheFaultingLoad) {
    // The opcode byte's load, the step count, the range check, the table's
    // reload and the table load run as one gadget.  A fault of the opcode
    // load leaves everything as it was; one of the reload or the table load
    // comes with the instructions before it done: the opcode in x5, the
    // count in x6, the compare's flags (2 against 3) and, for the table
    // load, the reloaded table's address in x2.  x1 points at an unmapped
    // page; `ops` holds the opcode 2, and then the unmapped page's address.
    // The reload and the table load fail both with `ops` not yet in the TLB
    // (the opcode byte's load misses it too) and with it there, read once
    // before (the byte's load goes the fast way, and its exits are left).
    const struct {
        const char *opcode, *step, *reload, *table;
        uint64_t offset, x5, x6;
        bool checked;  // the compare ran
    } cases[] = {
        {"faulting: ldrb w5, [x1, #3]", "add x6, x6, #1", "ldr x2, [x3, #8]", "ldrb w4, [x2, w5, uxtw]", 3, 7, 5, false},
        {"faulting: ldrb w5, [x1, #3]", "", "ldr x2, [x3, #8]", "ldrb w4, [x2, w5, uxtw]", 3, 7, 5, false},
        {"ldrb w5, [x3]", "add x6, x6, #1", "faulting: ldr x2, [x1, #8]", "ldrb w4, [x2, w5, uxtw]", 8, 2, 6, true},
        {"ldrb w5, [x3]", "", "faulting: ldr x2, [x1, #8]", "ldrh w4, [x2, w5, uxtw #1]", 8, 2, 5, true},
        {"ldrb w5, [x3]", "add x6, x6, #1", "ldr x2, [x3, #8]", "faulting: ldrb w4, [x2, w5, uxtw]", 2, 2, 6, true},
        {"ldrb w5, [x3]", "", "ldr x2, [x3, #8]", "faulting: ldrh w4, [x2, w5, uxtw #1]", 4, 2, 5, true},
    };
    for (const auto& c : cases) for (bool warm : {false, true}) {
        if (warm && c.opcode[0] == 'f') continue;
        SCOPED_TRACE(std::string(c.opcode) + " / " + c.step + " / " + c.reload + " / " + c.table + (warm ? " / warm" : ""));
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " adrp x1, victim\n adrp x3, ops\n add x3, x3, :lo12:ops\n mov x5, #7\n mov x6, #5\n") +
                          (warm ? " ldrb w9, [x3]\n" : "") + " msr nzcv, xzr\n nop\ndispatch:\n " +
                          c.opcode + "\n " + c.step + "\n cmp w5, #3\n b.hi 9f\n " + c.reload + "\n " + c.table +
                          "\n adr x7, 7f\n add x4, x7, w4, " + (strstr(c.table, "ldrh") ? "uxth" : "uxtb") + " #2\n br x4\n7: nop\n nop\n nop\n9: mov x8, #93\n svc #0\n"
                          " .data\n .balign 8\nops: .byte 2, 7, 0, 0, 0, 0, 0, 0\n .quad victim\n"
                          " .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        uint64_t dispatch = guest::symbol_address(f.path, "dispatch");
        EXPECT_EQ(guest::check_gadgets(guest::gadget_map(f.p).in(dispatch, dispatch + 4), "gadget_opcode_switch<"), "");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim + c.offset);
        EXPECT_FALSE(f.r.fault_is_write);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, "faulting"));
        EXPECT_EQ(f.at.regs[5], c.x5);
        EXPECT_EQ(f.at.regs[6], c.x6);
        EXPECT_EQ(f.at.nzcv, c.checked ? 0x80000000u : 0u);
        if (c.table[0] == 'f') EXPECT_EQ(f.at.regs[2], victim);
    }
}

TEST(JitMemory, StackGuardCheckThatFaultsNamesTheLoad) {
    // A stack guard's check (two loads, SUBS, MOV of zero, B.cond) runs as
    // one gadget.  When the frame's copy faults nothing is done (x5 and x6
    // keep 7 and 2); when the guard's load does, the copy is loaded (x5)
    // and the fault is the guard's.  x1 points at an unmapped page, x3 at
    // a readable word; loads run into the page from the one before it.
    const struct {
        const char* code;
        uint64_t offset;
        uint64_t x5, x6;  // x6 0: the victim page's address
    } cases[] = {
        {"faulting: ldr x5, [x1, #16]\nldr x6, [x3]", 16, 7, 2},
        {"add x4, x1, #64\nnop\nfaulting: ldur x5, [x4, #-8]\nldr x6, [x3]", 56, 7, 2},
        {"sub x4, x1, #4\nnop\nfaulting: ldr x5, [x4]\nldr x6, [x3]", 0, 7, 2},
        {"ldr x5, [x3]\nfaulting: ldr x6, [x1]", 0, 0x1234, 2},
        {"sub x4, x1, #2\nnop\nldr x5, [x3]\nfaulting: ldr x6, [x4]", 0, 0x1234, 2},
        {"mov x6, x1\nnop\nldr x5, [x3]\nfaulting: ldr x6, [x6]", 0, 0x1234, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " adrp x1, victim\n adrp x3, good\n add x3, x3, :lo12:good\n mov x5, #7\n mov x2, #2\n"
                                      " mov x6, #2\ncheck:\n") +
                          c.code + "\n subs x5, x5, x6\n mov x6, #0\n b.ne 1f\n mov x7, #1\n1: mov x8, #93\n svc #0\n"
                          " .data\n .balign 8\ngood: .quad 0x1234\n .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(guest::check_gadgets(guest::translate_block(f.p, guest::symbol_address(f.path, "check")).in(0, ~0ull),
                                       "gadget_guard_check<"),
                  "");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim + c.offset);
        EXPECT_FALSE(f.r.fault_is_write);
        EXPECT_EQ(f.at.regs[5], c.x5);
        EXPECT_EQ(f.at.regs[6], c.x6 ? c.x6 : victim);
        EXPECT_EQ(f.at.regs[1], victim);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, "faulting"));
    }
}

TEST(JitMemory, RunOfAccessesOffOneBaseStoringToAReadOnlyPageFaultsAtTheStore) {
    // Loads off one base take a page the store after them shares: on a page
    // that is readable only, the loads are done and the store faults.  x1
    // points at the read-only page, whose first word is 0x1234.
    const struct {
        const char* code;
        uint64_t offset;
        uint64_t x5;
    } cases[] = {
        {"ldr x5, [x1]\nadd x6, x2, #1\nfaulting: str x2, [x1, #8]", 8, 0x1234},
        {"ldr w5, [x1]\nadd x6, x2, #1\nldr w7, [x1, #4]\nfaulting: str w6, [x1, #4]", 4, 0x1234},
        {"ldrb w5, [x1]\nadd x6, x2, #1\nfaulting: strh w6, [x1, #2]", 2, 0x34},
        {"ldr x5, [x1, #8]\nadd x5, x5, #1\nldr x7, [x1, #16]\nadd x7, x7, #3\nfaulting: str x7, [x1, #24]", 24, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x2, #1\n"
                                      " mov x8, #226\n svc #0\n adrp x1, victim\n mov x5, #7\n mov x2, #2\n") +
                          c.code + "\n mov x8, #93\n svc #0\n .data\n .balign 4096\nvictim: .quad 0x1234\n .space 4088\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, guest::symbol_address(f.path, "victim") + c.offset);
        EXPECT_TRUE(f.r.fault_is_write);
        EXPECT_EQ(f.at.regs[5], c.x5);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, "faulting"));
    }
}

TEST(JitMemory, AccessesOffOneBaseSharingAProbeRunAsQemuDoes) {
    // Runs of accesses off one base register, the later ones sharing the
    // first one's probe: every size, loads and stores (a store joining a run
    // a load began), a register-only instruction joined with an access, the
    // base stepped within the run or loaded by it, SP as the base, accesses
    // not aligned to their size, runs reaching into the next page from
    // either side, a run broken by a pair, and a loop walking an array.
    // The scratch bytes and the page after them are read back.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
    const char* runs[] = {
        "mov x2, x1\nldr w3, [x2, #56]\nadd w4, w4, #1\nldr w5, [x2, #4]\nadd x2, x2, #4\nror w6, w3, #19\n"
        "ldur w7, [x2, #-4]\nadd w3, w3, w5\nldr w8, [x2, #32]\nadd w3, w3, w8\nstr w3, [x2, #60]\nstr w7, [x2, #8]",
        "ldrb w3, [x1, #5]\nldrh w4, [x1, #6]\nadd x9, x9, #1\nstrb w3, [x1, #9]\nadd x9, x9, #1\nldr x5, [x1, #16]\n"
        "strh w4, [x1, #10]\nadd x9, x9, #1\nstr x5, [x1, #24]\nadd x9, x9, #1\nldr w6, [x1, #12]",
        "ldr x3, [x1, #8]\nadd x9, x9, #1\nldr x4, [x1, #3]\nadd x9, x9, #1\nldur w5, [x1, #1]\nadd x9, x9, #1\n"
        "str x4, [x1, #13]\nadd x9, x9, #1\nstrh w5, [x1, #7]\nadd x9, x9, #1\nldr x6, [x1, #8]",
        "add x7, x1, #4080\nldr x3, [x7]\nadd x9, x9, #1\nldr x4, [x7, #12]\nadd x9, x9, #1\nldr x5, [x7, #8]\n"
        "add x9, x9, #1\nstr x3, [x7, #16]\nadd x9, x9, #1\nldr w6, [x7, #20]\nldr x8, [x1, #4096]",
        "add x7, x1, #4096\nldr x3, [x7]\nadd x9, x9, #1\nldur x4, [x7, #-4]\nadd x9, x9, #1\nldur x5, [x7, #-8]\n"
        "add x9, x9, #1\nstur x3, [x7, #-2]\nadd x9, x9, #1\nldur x6, [x7, #-8]\nldr x8, [x1, #4088]",
        "mov x7, x1\nstr x1, [x7, #32]\nadd x9, x9, #1\nldr w3, [x7, #4]\nadd x9, x9, #1\nldr x7, [x7, #32]\n"
        "add x9, x9, #1\nldr w4, [x7, #8]",
        "sub sp, sp, #64\nstr x2, [sp, #8]\nadd x9, x9, #1\nstr w3, [sp, #20]\nadd x9, x9, #1\nldr x4, [sp, #8]\n"
        "add x5, x4, #1\nldr w6, [sp, #20]\nadd x9, x9, #1\nstr x5, [sp, #32]\nadd x9, x9, #1\nldr x7, [sp, #32]\n"
        "add sp, sp, #64",
        "add x7, x1, #16\nldr x3, [x7, #8]\nadd x4, x3, #1\nstr x4, [x7, #16]\nadd w5, w4, #2\nstr w5, [x7, #4]\n"
        "add x9, x9, #1\nstr w5, [x7, #12]",
        "ldr x3, [x1, #8]\nadd x9, x9, #1\nldp x4, x5, [x1, #16]\nadd x9, x9, #1\nldr x6, [x1, #24]\nadd x9, x9, #1\n"
        "str x3, [x1]",
        "mov x7, x1\nadd x10, x1, #32\n1: ldr w3, [x7, #4]\nadd w9, w9, w3\nldr w4, [x7, #8]\nadd x7, x7, #4\n"
        "eor w4, w4, w9\nstr w4, [x7, #16]\ncmp x7, x10\nb.ne 1b",
    };
    std::vector<std::string> insns;
    for (const char* r : runs) insns.push_back(base + r);
    std::string d = difftest::run_family({"memorun", insns, difftest::Values::Bits, 3, 47});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, PairsInRunsOfAccessesOffOneBaseRunAsQemuDoes) {
    // Pairs of X and W registers joining runs of accesses off one base:
    // loads and stores, offsets, pre- and post-index (the base stepped by
    // the pair within the run), a store pair joining a run a load or a load
    // pair began, SP as the base, pairs aligned to their width and not,
    // pairs at the end of the page and running into the next one (the
    // scratch page is followed by another), a load pair into its own base,
    // and a loop walking an array two words at a time.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
    const char* runs[] = {
        "ldr x3, [x1, #8]\nadd x9, x9, #1\nldp x4, x5, [x1, #16]\nadd x9, x9, #1\nstp x5, x4, [x1, #32]\n"
        "ldr x6, [x1, #40]",
        "ldp x3, x4, [x1]\nadd x9, x9, #1\nstp x4, x3, [x1, #48]\nadd x9, x9, #1\nldp x5, x6, [x1, #48]",
        "ldp w3, w4, [x1, #4]\nadd w9, w9, w3\nstp w9, w4, [x1, #20]\nldp w5, w6, [x1, #16]\nldr w7, [x1, #24]",
        "mov x7, x1\nldp x3, x4, [x7, #16]!\nadd x9, x9, #1\nldp x5, x6, [x7, #8]\nstp x3, x9, [x7], #16\n"
        "ldr x8, [x7]\nstp w5, w6, [x7, #-4]!\nldp x10, x11, [x7, #-16]",
        "sub sp, sp, #64\nstp x1, x2, [sp, #16]\nadd x9, x9, #1\nstr x3, [sp, #8]\nstp w4, w5, [sp, #40]\n"
        "ldp x6, x7, [sp, #8]\nldp w10, w11, [sp, #40]\nldr x12, [sp, #16]\nadd sp, sp, #64",
        "stp x29, x30, [sp, #-48]!\nadd x9, x9, #1\nstp x3, x4, [sp, #16]\nldr x10, [sp, #8]\nldp x11, x12, [sp, #16]\n"
        "ldp x29, x30, [sp], #48",
        "add x7, x1, #4\nldr x3, [x7, #4]\nldp x4, x5, [x7, #8]\nadd x9, x9, #1\nstp x5, x4, [x7, #32]\n"
        "ldp w12, w13, [x7, #-4]\nldp x10, x11, [x7, #32]",
        "add x7, x1, #4064\nldr x3, [x7]\nadd x9, x9, #1\nldp x4, x5, [x7, #16]\nadd x9, x9, #1\nldp x6, x8, [x7, #24]\n"
        "stp x4, x3, [x7, #24]\nldp w10, w11, [x7, #28]\nldp x12, x13, [x7, #24]\nldr x14, [x1, #4096]",
        "add x7, x1, #4096\nldr x3, [x7]\nadd x9, x9, #1\nldp x4, x5, [x7, #-16]\nldp x6, x8, [x7, #-8]\n"
        "stp w3, w4, [x7, #-4]\nldp x10, x11, [x7, #-8]",
        "mov x7, x1\nstr x1, [x7, #32]\nadd x9, x9, #1\nldp x7, x3, [x7, #32]\nadd x9, x9, #1\nldp x4, x5, [x7, #8]\n"
        "stp x4, x5, [x7, #40]",
        "mov x7, x1\nadd x10, x1, #48\n1: ldp x3, x4, [x7]\nadd x9, x9, x3\neor x4, x4, x9\nstp x4, x9, [x7], #16\n"
        "ldr x5, [x7, #-8]\ncmp x7, x10\nb.ne 1b",
    };
    std::vector<std::string> insns;
    for (const char* r : runs) insns.push_back(base + r);
    std::string d = difftest::run_family({"memorunpairs", insns, difftest::Values::Bits, 3, 71});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, PairInARunOfAccessesThatFaultsNamesThePairAndKeepsItsBase) {
    // A pair of a run of accesses off one base faults in the next page or
    // on a page that is readable only: the accesses before it are done,
    // the pair's base (x4) keeps its value, and the fault names the pair.
    // x1 points at `victim`: unmapped, or (read_only) mapped readable only
    // with 0x1234 in its first word.  x4_at is x4's expected value less the
    // victim's address.
    const struct {
        const char* code;
        bool read_only;
        uint64_t offset;
        bool write;
        uint64_t x5;
        int64_t x4_at;
    } cases[] = {
        {"sub x4, x1, #32\nldr x5, [x4]\nadd x6, x2, #1\nfaulting: ldp x0, x6, [x4, #32]", false, 0, false, 0, -32},
        {"sub x4, x1, #16\nldr x5, [x4]\nadd x6, x2, #1\nfaulting: ldp x0, x6, [x4, #8]", false, 0, false, 0, -16},
        {"sub x4, x1, #16\nstr x2, [x4]\nadd x6, x2, #1\nfaulting: stp x2, x6, [x4, #16]!", false, 0, true, 7, -16},
        {"sub x4, x1, #8\nldp w5, w6, [x4]\nadd x6, x2, #1\nfaulting: stp w2, w6, [x4, #8]", false, 0, true, 0, -8},
        {"sub x4, x1, #16\nldp x5, x6, [x4], #16\nadd x6, x2, #1\nfaulting: ldp x0, x6, [x4], #16", false, 0, false, 0, 0},
        {"mov x4, x1\nldr x5, [x4]\nadd x6, x2, #1\nfaulting: stp x2, x6, [x4, #16]", true, 16, true, 0x1234, 0},
        {"mov x4, x1\nldp x5, x7, [x4]\nadd x6, x2, #1\nfaulting: stp x2, x6, [x4, #16]!", true, 16, true, 0x1234, 0},
        {"mov x4, x1\nldp w5, w7, [x4]\nadd x6, x2, #1\nfaulting: stp w7, w6, [x4, #8]", true, 8, true, 0x1234, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // munmap(victim, 4096) or mprotect(victim, 4096, PROT_READ).
        std::string unmap = c.read_only ? " mov x2, #1\n mov x8, #226\n" : " mov x8, #215\n";
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n") + unmap +
                          " svc #0\n adrp x1, victim\n mov x5, #7\n mov x2, #2\n" + c.code +
                          "\n mov x8, #93\n svc #0\n .data\n .balign 4096\n .space 4096\nvictim: .quad 0x1234\n"
                          " .space 4088\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim + c.offset);
        EXPECT_EQ(f.r.fault_is_write != 0, c.write);
        EXPECT_EQ(f.at.regs[5], c.x5);
        EXPECT_EQ(f.at.regs[4], victim + c.x4_at);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, "faulting"));
    }
}

TEST(JitMemory, MultiplyAccumulateStepWhoseStoreFaultsHasTheProductAndTheFlags) {
    // The product words and the flags of the last addition are written when
    // the store faults; the index is not stepped and the carry word not
    // written.  (-1 * -1 = 1 with hi -2; 1 + 1 = 2; 2 + -1 = 1 carries.)
    for (const char* store : {"str x0, [x1, x2]", "str x0, [x1, x2, lsl #3]"}) {
        SCOPED_TRACE(store);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n"
                                      " svc #0\n adrp x1, victim\n mov x6, #-1\n mov x7, #-1\n mov x4, #1\n mov x3, #-1\n"
                                      " mov x2, #8\n mov x10, #77\n msr nzcv, xzr\n"
                                      " mul x0, x6, x7\n umulh x9, x6, x7\n adds x0, x0, x4\n cinc x9, x9, cs\n"
                                      " adds x0, x0, x3\nfaulting: ") +
                          store + "\n add x2, x2, #8\n cinc x10, x9, cs\n cmp x2, #64\n mov x8, #93\n svc #0\n"
                          " .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        const std::string& path = f.path;
        guest::Result& r = f.r;
        uint64_t x0 = f.at.regs[0];
        uint64_t x2 = f.at.regs[2];
        uint64_t x9 = f.at.regs[9];
        uint64_t x10 = f.at.regs[10];
        uint32_t nzcv = f.at.nzcv;
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, guest::symbol_address(path, "victim") + (strstr(store, "lsl") ? 64 : 8));
        EXPECT_TRUE(r.fault_is_write);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(path, "faulting"));
        EXPECT_EQ(x0, 1u);
        EXPECT_EQ(x9, 0xfffffffffffffffeull);
        EXPECT_EQ(nzcv, 0x20000000u);
        EXPECT_EQ(x2, 8u);
        EXPECT_EQ(x10, 77u);
    }
}

TEST(JitMemory, MultiplyAccumulateStepWhoseLoadFaultsNamesTheLoad) {
    // The two loads before a multiply-accumulate step run in its gadget:
    // when the first faults nothing is done, when the second faults the
    // first is.  x11 points at an unmapped page, x5 at `good`.
    const struct {
        const char *loads, *store;
        uint64_t offset, x1, x4;
    } cases[] = {
        {"faulting: ldr x1, [x11, x2]\n ldr x4, [x5, x2]", "str x0, [x5, x2]", 8, 7, 9},
        {"ldr x1, [x5, x2]\nfaulting: ldr x4, [x11, x2]", "str x0, [x5, x2]", 8, 0x5678, 9},
        {"faulting: ldr x1, [x11, x2, lsl #3]\n ldr x4, [x5, x2, lsl #3]", "str x0, [x5, x2, lsl #3]", 8 * 8, 7, 9},
        {"ldr x1, [x5, x2, lsl #3]\nfaulting: ldr x4, [x11, x2, lsl #3]", "str x0, [x5, x2, lsl #3]", 8 * 8, 0x5678, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loads);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n"
                                      " svc #0\n adrp x11, victim\n adrp x5, good\n add x5, x5, :lo12:good\n mov x2, #8\n"
                                      " mov x1, #7\n mov x4, #9\n mov x6, #3\n mov x3, #1\n ") +
                          c.loads + "\n mul x0, x6, x1\n umulh x1, x6, x1\n adds x0, x0, x4\n cinc x1, x1, cs\n"
                          " adds x0, x0, x3\n " + c.store + "\n add x2, x2, #8\n cinc x3, x1, cs\n cmp x2, #64\n"
                          " mov x8, #93\n svc #0\n .data\n .balign 8\ngood: .quad 0x1234, 0x5678, 0, 0, 0, 0, 0, 0, 0x5678\n"
                          " .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        const std::string& path = f.path;
        guest::Result& r = f.r;
        uint64_t x1 = f.at.regs[1];
        uint64_t x4 = f.at.regs[4];
        uint64_t x2 = f.at.regs[2];
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, guest::symbol_address(path, "victim") + c.offset);
        EXPECT_FALSE(r.fault_is_write);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(path, "faulting"));
        EXPECT_EQ(x1, c.x1);
        EXPECT_EQ(x4, c.x4);
        EXPECT_EQ(x2, 8u);
    }
}

TEST(JitMemory, MultiplyAccumulateStepStoringWhereItsLoadReadFaultsOnAReadOnlyPage) {
    // The addend is loaded from the word the step's store then writes: on
    // a page that can be read but not written both loads are done, and the
    // store faults with the product words and the flags of the last
    // addition written (3 * 0x5678 + 0 = 0x10368; + -1 = 0x10367 carries).
    // Both pages are read first, so that the loads find them in the tlb.
    for (const char* scale : {"", ", lsl #3"}) {
        SCOPED_TRACE(scale);
        std::string s = scale;
        // The index reaches the second word either way.
        std::string index = s.empty() ? "8" : "1";
        std::string src = ".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x2, #1\n mov x8, #226\n"
                          " svc #0\n adrp x5, victim\n adrp x19, good\n add x19, x19, :lo12:good\n mov x2, #" + index + "\n"
                          " mov x6, #3\n mov x3, #-1\n mov x4, #9\n mov x7, #77\n ldr x9, [x19]\n ldr x9, [x5]\n msr nzcv, xzr\n"
                          " ldr x1, [x19, x2" + s + "]\n ldr x4, [x5, x2" + s + "]\n"
                          " mul x0, x6, x1\n umulh x1, x6, x1\n adds x0, x0, x4\n cinc x1, x1, cs\n adds x0, x0, x3\n"
                          "faulting: str x0, [x5, x2" + s + "]\n add x2, x2, #8\n cinc x7, x1, cs\n cmp x2, #64\n"
                          " mov x8, #93\n svc #0\n .data\n .balign 8\ngood: .quad 0x5678, 0x5678, 0x5678, 0x5678, 0x5678,"
                          " 0x5678, 0x5678, 0x5678, 0x5678\n .bss\n .balign 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        guest::Result& r = f.r;
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, guest::symbol_address(f.path, "victim") + 8);
        EXPECT_TRUE(r.fault_is_write);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(f.path, "faulting"));
        EXPECT_EQ(f.at.regs[4], 0u);
        EXPECT_EQ(f.at.regs[0], 0x10367u);
        EXPECT_EQ(f.at.regs[1], 0u);
        EXPECT_EQ(f.at.nzcv, 0x20000000u);
        EXPECT_EQ(f.at.regs[2], s.empty() ? 8u : 1u);
        EXPECT_EQ(f.at.regs[7], 77u);
    }
}

TEST(JitMemory, PostIndexAccessesSteppingByTheirSizeRunAsQemuDoes) {
    // Post-index loads and stores whose base steps by the access size (a
    // walk over bytes or words), every size and extension: three steps
    // over the end of scratch into the next page, aligned and across the
    // boundary, SP as the base, a loop, and steps that are not the size.
    // Stores past the compared 64 bytes are read back.
    const char* loads[][2] = {{"ldrb w4", "1"}, {"ldrsb w4", "1"}, {"ldrsb x4", "1"}, {"ldrh w4", "2"}, {"ldrsh w4", "2"},
                              {"ldrsh x4", "2"}, {"ldr w4", "4"},   {"ldrsw x4", "4"}, {"ldr x4", "8"}};
    const char* stores[][2] = {{"strb w2", "1"}, {"strh w2", "2"}, {"str w2", "4"}, {"str x2", "8"}};
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
    std::vector<std::string> insns;
    for (const auto& l : loads) {
        std::string one = std::string(l[0]) + ", [x7], #" + l[1] + "\n";
        std::string walk = one + "eor x5, x5, x4\n" + one + "add x5, x5, x4, lsl #7\n" + one + "eor x5, x5, x4, lsl #21\n";
        int size = atoi(l[1]);
        for (int start : {4096 - 2 * size, 4096 - size - 1, 8})
            insns.push_back(base + "add x7, x1, #" + std::to_string(start) + "\n" + walk);
        insns.push_back("mov x9, sp\nsub sp, sp, #32\n" + std::string(l[0]) + ", [sp], #" + l[1] + "\nmov x6, sp\nmov sp, x9");
    }
    for (const auto& st : stores) {
        std::string one = std::string(st[0]) + ", [x7], #" + st[1] + "\n";
        int size = atoi(st[1]);
        for (int start : {4096 - 2 * size, 4096 - size - 1, 8})
            insns.push_back(base + "add x7, x1, #" + std::to_string(start) + "\nadd x6, x7, #0\n" + one + "add x2, x2, #1\n" +
                            one + "eor x2, x2, x3\n" + one + "ldr x4, [x6]\nldr x5, [x6, #8]\nldr x3, [x6, #16]");
        insns.push_back("mov x9, sp\nsub sp, sp, #32\n" + std::string(st[0]) + ", [sp], #" + st[1] +
                        "\nmov x6, sp\nmov sp, x9\nldr x4, [x6, #-" + st[1] + "]");
    }
    const char* more[] = {
        // a byte hash over the end of the page, the loop's body repeated
        ("add x7, x1, #4000\nadd x7, x7, #90\nmov x6, #12\nmov x5, #0\n1: ldrb w4, [x7], #1\neor x5, x5, x4\n"
         "mul x5, x5, x3\nsubs x6, x6, #1\nb.ne 1b"),
        // byte hashes folding each byte into a running value as compilers
        // lay them out (the count's step between the load and the fold),
        // 32-bit, ADD either way round, the product by the byte itself, a
        // 64-bit product of a 32-bit fold, and a running value that is the
        // base or the loaded register
        ("add x7, x1, #8\nmov x6, #20\nmov x5, #0\n1: ldrb w4, [x7], #1\nsubs x6, x6, #1\neor x5, x5, x4\n"
         "mul x5, x5, x3\nb.ne 1b"),
        ("add x7, x1, #4000\nadd x7, x7, #90\nmov w6, #12\nmov w5, w3\n1: ldrb w4, [x7], #1\nsubs w6, w6, #1\n"
         "add w5, w4, w5\nmul w5, w5, w2\nb.ne 1b"),
        ("add x7, x1, #8\nmov x6, #9\n1: ldrb w4, [x7], #1\nadd x5, x5, x4\nmul x5, x5, x4\nsubs x6, x6, #1\nb.ne 1b"),
        ("add x7, x1, #8\nmov x6, #9\n1: ldrb w4, [x7], #1\neor w5, w5, w4\nmul x5, x5, x3\nsubs x6, x6, #1\nb.ne 1b"),
        "add x7, x1, #8\nldrb w4, [x7], #1\neor x7, x7, x4\nmul x7, x7, x3\nmov x6, x7",
        "add x7, x1, #8\nldrb w4, [x7], #1\neor x4, x4, x4\nmul x4, x4, x3\nldrb w5, [x7], #1\neor x3, x3, x5\nmul x3, x3, x5",
        "add x7, x1, #16\nmov x6, #5\n1: ldr x4, [x7], #8\nstr x4, [x7, #24]\nsubs x6, x6, #1\nb.ne 1b\nldr x5, [x7, #24]",
        // steps that are not the size
        "add x7, x1, #24\nldrb w4, [x7], #2\nldrh w5, [x7], #1\nldr x6, [x7], #4\nldr w3, [x7], #-4",
        "add x7, x1, #24\nstrb w2, [x7], #-1\nstr w3, [x7], #8\nstr x2, [x7], #16",
    };
    for (const char* m : more) insns.push_back(base + m);
    std::string d = difftest::run_family({"poststep", insns, difftest::Values::Bits, 3, 47});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, ByteTableLoopsRunAsQemuDoes) {
    // The loop C libraries' span functions fill their byte table with,
    //   1: ldrb wA, [xB], #1; strb wC, [xD, wA, uxtw]; cbnz wA, 1b,
    // over strings of the scratch pattern: one ending in the next page, a
    // table across the end of the page that the string runs into (so its
    // bytes change under the loop), the loaded byte, the zero register and
    // the string's own pointer as the stored value, and an empty string.
    // The table is read back past the compared bytes.
    const std::string base = "adrp x3, scratch\nadd x3, x3, :lo12:scratch\n";
    const std::string loop = "1: ldrb w2, [x1], #1\nstrb {c}, [{d}, w2, uxtw]\ncbnz w2, 1b\n";
    auto form = [&](const char* setup, const char* c, const char* d) {
        std::string l = loop;
        l.replace(l.find("{c}"), 3, c);
        l.replace(l.find("{d}"), 3, d);
        std::string back = std::string("ldp x10, x11, [") + d + ", #64]\nldp x12, x13, [" + d + ", #128]\nldp x14, x15, [" +
                           d + ", #192]\nldp x16, x17, [" + d + ", #240]";
        return base + setup + l + back;
    };
    std::vector<std::string> insns = {
        form("add x1, x3, #512\nmov w4, #1\n", "w4", "x3"),
        form("add x1, x3, #4000\nadd x1, x1, #90\nmov w4, #7\n", "w4", "x3"),
        form("add x5, x3, #3900\nadd x1, x3, #3950\n", "w2", "x5"),
        form("add x1, x3, #600\n", "wzr", "x3"),
        form("add x1, x3, #700\n", "w1", "x3"),
        form("strb wzr, [x3, #800]\nadd x1, x3, #800\nmov w4, #1\n", "w4", "x3"),
    };
    std::string d = difftest::run_family({"bytetable", insns, difftest::Values::Bits, 2, 53});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, ByteTableLoopOverALongStringRunsAsQemuDoes) {
    // A string of 20,000 bytes: the loop stops and goes on several times
    // on the way; the table and where the pointer ends are written out.
    const std::string src = R"(.text
.global _start
_start:
    adrp x1, text
    add x1, x1, :lo12:text
    mov x5, #0
    mov x6, #20000
0:  mul w7, w5, w5
    orr w7, w7, #1
    strb w7, [x1, x5]
    add x5, x5, #1
    cmp x5, x6
    b.ne 0b
    adrp x3, table
    add x3, x3, :lo12:table
    mov w4, #1
1:  ldrb w2, [x1], #1
    strb w4, [x3, w2, uxtw]
    cbnz w2, 1b
    adrp x0, text
    add x0, x0, :lo12:text
    sub x1, x1, x0
    str x1, [x3, #256]
    mov x0, #1
    mov x1, x3
    mov x2, #264
    mov x8, #64
    svc #0
    mov x0, #0
    mov x8, #93
    svc #0
.bss
.balign 4096
text: .space 20480
table: .space 264
)";
    expect_runs_as_qemu(src, 264);
}

TEST(JitMemory, ByteTableLoopThatFaultsNamesTheAccess) {
    // The string runs into an unmapped page (the load faults, the bytes
    // before it done), or the table lies in one (the first store faults,
    // its byte loaded and the pointer stepped past it).
    const struct {
        int64_t start;       // x1 at the start, relative to victim
        bool table_unmapped;
        const char* label;   // the faulting instruction
        int64_t fault;       // relative to victim
        int64_t x1;          // relative to victim
        bool write;
    } cases[] = {
        {-3, false, "faulting", 0, 0, false},
        {-300, true, "storing", 0x41, -299, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string table = c.table_unmapped ? " adrp x3, victim\n" : " adrp x3, table\n add x3, x3, :lo12:table\n";
        std::string src = ".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                          " adrp x1, victim\n sub x1, x1, #" + std::to_string(-c.start) + "\n" + table +
                          " mov w4, #1\nfaulting:\n ldrb w2, [x1], #1\nstoring:\n strb w4, [x3, w2, uxtw]\n cbnz w2, faulting\n"
                          " mov x8, #93\n svc #0\n .data\n .balign 4096\n .fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\n"
                          " .fill 4096, 1, 0\ntable: .space 256\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim + c.fault);
        EXPECT_EQ(f.r.fault_is_write != 0, c.write);
        EXPECT_EQ(f.at.regs[1], victim + c.x1);
        EXPECT_EQ(f.at.regs[2], 0x41u);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, c.label));
    }
}

TEST(JitMemory, IndexedStringCompareLoopsRunAsQemuDoes) {
    // Two strings compared at one index as compilers lay the loop out,
    // entered at its loads: equal strings (the loop leaves at the zero
    // byte), strings that differ at the first or a later byte either way
    // round (the flags are the last compare's), one base for both, an empty
    // string, and strings that run over the end of the page.  x9 tells
    // which way the loop left.
    const std::string loop =
        "b 2f\n1: add x3, x3, #1\ncbz w4, 3f\n2: ldrb w5, [x2, x3]\nldrb w4, [x1, x3]\ncmp w4, w5\nb.eq 1b\n"
        "mov x9, #2\nb 4f\n3: mov x9, #1\n4: add x10, x3, #0";
    const std::string base = "adrp x6, scratch\nadd x6, x6, :lo12:scratch\nmov x3, #0\n";
    const std::string words = "movz w7, #0x6261\nmovk w7, #0x63, lsl #16\nstr w7, [x6, #1024]\nstr w7, [x6, #1040]\n";
    const char* setups[] = {
        "add x1, x6, #1024\nadd x2, x6, #1040\n",
        "movz w8, #0x6261\nmovk w8, #0x64, lsl #16\nstr w8, [x6, #1040]\nadd x1, x6, #1024\nadd x2, x6, #1040\n",
        "movz w8, #0x6261\nmovk w8, #0x64, lsl #16\nstr w8, [x6, #1040]\nadd x2, x6, #1024\nadd x1, x6, #1040\n",
        "add x1, x6, #8\nadd x2, x6, #16\n",
        "add x1, x6, #520\nadd x2, x6, #520\n",
        "strb wzr, [x6, #1056]\nadd x1, x6, #1056\nadd x2, x6, #1024\n",
        "add x1, x6, #4000\nadd x1, x1, #93\nmov x2, x1\n",
        "add x1, x6, #4000\nadd x1, x1, #92\nadd x2, x6, #1024\n",
    };
    std::vector<std::string> insns;
    for (const char* setup : setups) insns.push_back(base + words + setup + loop);
    std::string d = difftest::run_family({"strcompare", insns, difftest::Values::Bits, 2, 59});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, IndexedStringCompareLoopThatFaultsNamesTheLoad) {
    // Two equal runs of 'A', one ending at an unmapped page: the load of
    // that string faults with the index stepped and, for the second load,
    // the first string's byte loaded.
    const struct {
        bool second;  // the second load's string runs into the page
        const char* label;
    } cases[] = {{false, "faulting"}, {true, "faulting2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string near = " adrp x7, victim\n sub x7, x7, #3\n";
        std::string far = " adrp x8, other\n";
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n"
                                      " svc #0\n") + near + far +
                          (c.second ? " mov x2, x8\n mov x1, x7\n" : " mov x2, x7\n mov x1, x8\n") +
                          " mov x3, #0\n b 2f\n1: add x3, x3, #1\n cbz w4, 3f\n2:\nfaulting: ldrb w5, [x2, x3]\n"
                          "faulting2: ldrb w4, [x1, x3]\n cmp w4, w5\n b.eq 1b\n3: mov x8, #93\n svc #0\n"
                          " .data\n .balign 4096\n .fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\nother: .fill 4096, 1, 0x41\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim);
        EXPECT_FALSE(f.r.fault_is_write);
        EXPECT_EQ(f.at.regs[3], 3u);
        if (c.second) EXPECT_EQ(f.at.regs[5], 0x41u);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, c.label));
    }
}

namespace {

// A search of a table of strings (each followed by one byte, the whole by
// an empty string) for the entry the text at P starts with, as compilers
// lay it out, with its registers named (P, E, T, C, D) and its labels; x9
// tells which way it left (1: an entry matched, 2: none did).
struct ScanLabels {
    const char *a, *b, *k, *s, *s12, *z, *end;
    bool numeric;  // local labels, referred to with f and b
};
const ScanLabels kNamedScan = {"la", "lb", "lk", "ls", "ls12", "lz", "lend", false};
const ScanLabels kNumericScan = {"1", "2", "3", "5", "6", "7", "8", true};

std::string string_table_scan(const std::string& p, const std::string& e, const std::string& t, const std::string& c,
                              const std::string& d, const ScanLabels& l) {
    auto fwd = [&](const char* x) { return std::string(x) + (l.numeric ? "f" : ""); };
    auto back = [&](const char* x) { return std::string(x) + (l.numeric ? "b" : ""); };
    auto here = [](const char* x) { return std::string(x) + ":\n"; };
    return here(l.a) + "mov x" + e + ", x" + p + "\nmov x" + t + ", x" + c + "\n" + here(l.b) + "ldrb w" + c + ", [x" +
           t + "]\ncbnz w" + c + ", " + fwd(l.k) + "\nmov x9, #1\nb " + fwd(l.end) + "\n" + here(l.k) + "ldrb w" + d +
           ", [x" + e + "]\ncmp w" + d + ", w" + c + "\nb.ne " + fwd(l.s) + "\nadd x" + t + ", x" + t + ", #1\nadd x" +
           e + ", x" + e + ", #1\nb " + back(l.b) + "\n0:\nadd x" + t + ", x" + t + ", #1\n" + here(l.s) + "ldrb w" + c +
           ", [x" + t + "]\ncbnz w" + c + ", 0b\nadd x" + c + ", x" + t + ", #2\n" + here(l.s12) + "ldrb w" + t +
           ", [x" + t + ", #2]\ncbz w" + t + ", " + fwd(l.z) + "\nb " + back(l.a) + "\n" + here(l.z) + "mov x9, #2\n" +
           here(l.end);
}

// Stores of `bytes` at x6 + `offset` (x7 and x8 the scratch registers).
std::string store_bytes(const std::string& bytes, unsigned offset) {
    std::string out = "add x8, x6, #" + std::to_string(offset) + "\n";
    for (size_t i = 0; i < bytes.size(); i++)
        out += "mov w7, #" + std::to_string((uint8_t)bytes[i]) + "\nstrb w7, [x8, #" + std::to_string(i) + "]\n";
    return out;
}

}  // namespace

TEST(JitMemory, StringTableScansRunAsQemuDoes) {
    // A table of operators searched for the one a text starts with: the
    // first entry, a shorter entry after a longer one it begins, the last,
    // none (the text empty, or starting with no operator), a table whose
    // first entry is empty (it matches before any compare: the flags stay),
    // a table and a text running over the end of the page, and an entry
    // ending at the page's end, its byte after on the next.  Both
    // register layouts the gadget must take apart.
    const std::string table = std::string("<<=\0a<<\0b+=\0c+\0d-\0e*\0f\0", 22);
    const struct {
        unsigned table_at;
        std::string table;
        unsigned text_at;
        std::string text;
    } cases[] = {
        {1024, table, 1536, std::string("<<= 3\0", 6)},
        {1024, table, 1536, std::string("<< 3\0", 5)},
        {1024, table, 1536, std::string("+ 1\0", 4)},
        {1024, table, 1536, std::string("*\0", 2)},
        {1024, table, 1536, std::string("/ 2\0", 4)},
        {1024, table, 1536, std::string("\0", 1)},
        {1024, std::string("\0z+\0y\0", 6), 1536, std::string("+\0", 2)},
        {4088, table, 1536, std::string("-4\0", 3)},
        {4087, std::string("abcdefgh\0x+\0y\0", 14), 1536, std::string("+ 1\0", 4)},
        {1024, table, 4094, std::string("+= 1\0", 5)},
    };
    const char* layouts[][5] = {{"4", "2", "0", "1", "5"}, {"10", "11", "12", "13", "14"}};
    std::vector<std::string> insns;
    for (const auto& l : layouts)
        for (const auto& c : cases)
            insns.push_back("adrp x6, scratch\nadd x6, x6, :lo12:scratch\n" + store_bytes(c.table, c.table_at) +
                            store_bytes(c.text, c.text_at) + "add x" + l[0] + ", x6, #" + std::to_string(c.text_at) +
                            "\nadd x" + l[3] + ", x6, #" + std::to_string(c.table_at) + "\n" +
                            string_table_scan(l[0], l[1], l[2], l[3], l[4], kNumericScan));
    std::string d = difftest::run_family({"stringtable", insns, difftest::Values::Bits, 2, 61});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, StringTableScanOverALongTableRunsAsQemuDoes) {
    // 3,000 entries ("aa" or "aaa" and a byte each) before the one that
    // matches: the gadget stops and goes on several times on the way, at
    // an entry's start or (three bytes) inside one.
    for (const char* entry : {"", "    strb w7, [x1], #1\n"}) {
        SCOPED_TRACE(*entry ? "aaa" : "aa");
        const std::string src = R"(.text
.global _start
_start:
    adrp x1, table
    add x1, x1, :lo12:table
    mov x5, #0
    mov w7, #97
0:  strb w7, [x1], #1
    strb w7, [x1], #1
)" + std::string(entry) + R"(    strb wzr, [x1], #1
    strb w7, [x1], #1
    add x5, x5, #1
    cmp x5, #3000
    b.ne 0b
    mov w7, #43
    strb w7, [x1]
    adrp x4, text
    add x4, x4, :lo12:text
    strb w7, [x4]
    adrp x1, table
    add x1, x1, :lo12:table
)" + string_table_scan("4", "2", "0", "1", "5", kNamedScan) +
                            R"(    adrp x3, table
    add x3, x3, :lo12:table
    sub x0, x0, x3
    sub x1, x1, x3
    sub x2, x2, x4
    adrp x3, out
    add x3, x3, :lo12:out
    stp x0, x1, [x3]
    stp x2, x9, [x3, #16]
    mov x0, #1
    mov x1, x3
    mov x2, #32
    mov x8, #64
    svc #0
    mov x0, #0
    mov x8, #93
    svc #0
.bss
.balign 4096
table: .space 16384
text: .space 16
out: .space 32
)";
        expect_runs_as_qemu(src, 32);
    }
}

TEST(JitMemory, StringTableScanThatFaultsNamesTheLoad) {
    // `victim` is unmapped between two pages of 'A's.  The table runs into
    // it while matching, the text does, the table runs into it while its
    // entry is skipped, or the byte after an entry's end lies in it: each
    // load faults with the instructions before it done.  (Both strings are
    // read first, so that the search starts with their pages at hand.)
    const struct {
        const char* table;  // x1 at the start
        const char* text;   // x4 at the start
        const char* setup;
        const char* label;
        int64_t x0, x1, x2;  // relative to victim; x2 to the text (INT64_MIN: not checked)
    } cases[] = {
        {"sub x1, x10, #3", "mov x4, x11", "", "lb", 0, 0x41, 3},
        {"mov x1, x11", "sub x4, x10, #3", "", "lk", 0x1000 + 3, 0x41, 3},
        {"sub x1, x10, #3", "adrp x4, bee\n add x4, x4, :lo12:bee", "", "ls", 0, 0x41, 0},
        {"sub x1, x10, #3", "adrp x4, bee\n add x4, x4, :lo12:bee", "sturb wzr, [x10, #-2]", "ls12", -2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x10, victim\n adrp x11, other\n ") + c.setup +
                          "\n mov x0, x10\n mov x1, #4096\n mov x8, #215\n svc #0\n " + c.table + "\n " + c.text +
                          "\n ldrb w3, [x1]\n ldrb w3, [x4]\n" +
                          string_table_scan("4", "2", "0", "1", "5", kNamedScan) +
                          " mov x8, #93\n svc #0\n .data\n .balign 4096\n .fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\n"
                          "other: .fill 4096, 1, 0x41\nbee: .asciz \"B\"\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim);
        EXPECT_FALSE(f.r.fault_is_write);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, c.label));
        EXPECT_EQ(f.at.regs[0], victim + c.x0);
        if (std::string(c.label) == "ls12") EXPECT_EQ(f.at.regs[1], victim + c.x1);
        else EXPECT_EQ(f.at.regs[1], (uint64_t)c.x1);
        EXPECT_EQ(f.at.regs[2] - f.at.regs[4], (uint64_t)c.x2);
    }
}

namespace {

// The index of a string in a list of strings as compilers lay the lookup
// out, with its registers named in the order S, C, I, B, A, T, N (C and I
// may be one) and its loads labelled when `named`; x9 tells which way it
// left (1: the string matched, 2: the list ended).
std::string string_list_index(const std::vector<std::string>& r, bool named) {
    auto label = [&](const char* l) { return named ? std::string(l) + ":\n" : std::string(); };
    return "1:\n" + label("lp") + "ldrb w" + r[1] + ", [x" + r[0] + "]\ncbnz w" + r[1] + ", 2f\nmov x9, #2\nb 7f\n3:\nadd x" +
           r[2] + ", x" + r[2] + ", #1\ncbz w" + r[4] + ", 6f\n4:\n" + label("lr") + "ldrb w" + r[3] + ", [x" + r[0] +
           ", x" + r[2] + "]\n" + label("lr4") + "ldrb w" + r[4] + ", [x" + r[5] + ", x" + r[2] + "]\ncmp w" + r[4] +
           ", w" + r[3] + "\nb.eq 3b\nadd x" + r[0] + ", x" + r[0] + ", x" + r[2] + "\n5:\n" + label("lk") + "ldrb w" +
           r[1] + ", [x" + r[0] + "], #1\ncbnz w" + r[1] + ", 5b\nadd w" + r[6] + ", w" + r[6] + ", #1\nb 1b\n2:\nmov x" +
           r[2] + ", #0\nb 4b\n6:\nmov x9, #1\n7:\n";
}

}  // namespace

TEST(JitMemory, StringListLookupsRunAsQemuDoes) {
    // A list of words searched for the first, a later and the last, for
    // none (a word not there, the empty word, one longer or shorter than a
    // word there), an empty list (the flags stay), and a list and a word
    // running over the end of the page.  The register layout compilers
    // give (C and I one register) and one with all apart.
    const std::string list = std::string("lt\0gt\0le\0ge\0eq\0ne\0\0", 19);
    const struct {
        unsigned list_at;
        std::string list;
        unsigned word_at;
        std::string word;
    } cases[] = {
        {1024, list, 1536, std::string("lt\0", 3)},  {1024, list, 1536, std::string("eq\0", 3)},
        {1024, list, 1536, std::string("ne\0", 3)},  {1024, list, 1536, std::string("xx\0", 3)},
        {1024, list, 1536, std::string("\0", 1)},    {1024, list, 1536, std::string("ltx\0", 4)},
        {1024, list, 1536, std::string("l\0", 2)},   {1024, std::string("\0", 1), 1536, std::string("lt\0", 3)},
        {4085, list, 1536, std::string("ge\0", 3)},  {1024, list, 4094, std::string("le\0", 3)},
    };
    const std::vector<std::vector<std::string>> layouts = {{"2", "3", "3", "5", "4", "1", "0"},
                                                           {"10", "11", "12", "13", "14", "15", "16"}};
    std::vector<std::string> insns;
    for (const auto& r : layouts)
        for (const auto& c : cases)
            insns.push_back("adrp x6, scratch\nadd x6, x6, :lo12:scratch\n" + store_bytes(c.list, c.list_at) +
                            store_bytes(c.word, c.word_at) + "add x" + r[0] + ", x6, #" + std::to_string(c.list_at) +
                            "\nadd x" + r[5] + ", x6, #" + std::to_string(c.word_at) + "\nldr x" + r[6] +
                            ", =0x1234567800000005\n" + string_list_index(r, false));
    std::string d = difftest::run_family({"stringlist", insns, difftest::Values::Bits, 2, 71});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, StringListLookupOverALongListRunsAsQemuDoes) {
    // 3,000 words ("aa" or "aaa" each) before the one looked for: the
    // gadget stops and goes on several times on the way, at a word's start
    // or (three bytes) inside one.  Then a list the program never touched
    // before (its page not yet at hand when the lookup starts).
    for (const char* word : {"", "    strb w7, [x2], #1\n"}) {
        SCOPED_TRACE(*word ? "aaa" : "aa");
        const std::string src = R"(.text
.global _start
_start:
    adrp x2, list
    add x2, x2, :lo12:list
    mov x5, #0
    mov w7, #97
0:  strb w7, [x2], #1
    strb w7, [x2], #1
)" + std::string(word) + R"(    strb wzr, [x2], #1
    add x5, x5, #1
    cmp x5, #3000
    b.ne 0b
    mov w7, #43
    strb w7, [x2]
    adrp x1, text
    add x1, x1, :lo12:text
    strb w7, [x1]
    adrp x2, list
    add x2, x2, :lo12:list
    mov w0, #0
)" + string_list_index({"2", "3", "3", "5", "4", "1", "0"}, false) +
                            R"(    adrp x10, out
    add x10, x10, :lo12:out
    stp x0, x9, [x10]
    adrp x2, words
    add x2, x2, :lo12:words
    adrp x1, gamma
    add x1, x1, :lo12:gamma
    mov w0, #0
)" + string_list_index({"2", "3", "3", "5", "4", "1", "0"}, false) +
                            R"(    stp x0, x9, [x10, #16]
    mov x0, #1
    mov x1, x10
    mov x2, #32
    mov x8, #64
    svc #0
    mov x0, #0
    mov x8, #93
    svc #0
.data
.balign 4096
gamma: .asciz "gamma"
.balign 4096
words: .asciz "alpha", "beta", "gamma", ""
.bss
.balign 4096
list: .space 16384
text: .space 16
out: .space 32
)";
        expect_runs_as_qemu(src, 32);
    }
}

TEST(JitMemory, StringListLookupThatFaultsNamesTheLoad) {
    // `victim` is unmapped between two pages of 'A's.  The list runs into
    // it while a word is compared, the word looked for does, the list does
    // while a word is skipped, or the next word starts in it: each load
    // faults with the instructions before it done.  (Both are read first,
    // so that the lookup starts with their pages at hand.)
    const struct {
        const char* list;  // x2 at the start
        const char* word;  // x1
        const char* setup;
        const char* label;
        int64_t x2;        // relative to victim
        uint64_t x3, x0;
    } cases[] = {
        {"sub x2, x10, #3", "mov x1, x11", "", "lr", -3, 3, 7},
        {"mov x2, x11", "sub x1, x10, #3", "", "lr4", 0x1000, 3, 7},
        {"sub x2, x10, #3", "adrp x1, bee\n add x1, x1, :lo12:bee", "", "lk", 0, 0x41, 7},
        {"sub x2, x10, #2", "adrp x1, bee\n add x1, x1, :lo12:bee", "sturb wzr, [x10, #-1]", "lp", 0, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x10, victim\n adrp x11, other\n ") + c.setup +
                          "\n mov x0, x10\n mov x1, #4096\n mov x8, #215\n svc #0\n " + c.list + "\n " + c.word +
                          "\n ldrb w3, [x2]\n ldrb w3, [x1]\n mov w0, #7\n" +
                          string_list_index({"2", "3", "3", "5", "4", "1", "0"}, true) +
                          " mov x8, #93\n svc #0\n .data\n .balign 4096\n .fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\n"
                          "other: .fill 4096, 1, 0x41\nbee: .asciz \"B\"\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim);
        EXPECT_FALSE(f.r.fault_is_write);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, c.label));
        EXPECT_EQ(f.at.regs[2], victim + c.x2);
        EXPECT_EQ(f.at.regs[3], c.x3);
        EXPECT_EQ(f.at.regs[0], c.x0);
    }
}

// glibc's strcspn as its portable C compiles for arm64 with the stack
// protector, called for strings that stop in the first four bytes, in a
// later aligned group (from every alignment), at once (the empty string),
// across a page (from six bytes or two before its end), after long runs
// (one longer than the JIT scans at once), with reject bytes above 0x7f,
// with one reject byte and none (the call the function makes then), with
// its frame across a page, and with the string or the reject bytes inside
// the frame it writes or running into it from below.  After each: the
// registers it leaves (x3 and x5 from sp), the flags, v0 and the frame's
// bytes below sp, against qemu.
TEST(JitMemory, StrcspnRunsAsQemuDoes) {
    const struct {
        const char* str;
        const char* reject;
        const char* stack;
    } cases[] = {
        {"hello", "blanks", "stka"},   {"ab", "eqb", "stka"},         {"empty", "xy", "stka"},
        {"grp+1", "semi", "stka"},     {"grp+2", "semi", "stka"},     {"grp+3", "semi", "stka"},
        {"grp", "semi", "stka"},       {"hello", "one", "stka"},      {"hello", "none", "stka"},
        {"cross", "semi", "stka"},     {"hello", "blanks", "stkb+0x80"},   {"mid", "eq", "stka"},
        {"long", "semi", "stka"},      {"high", "highs", "stka"},     {"stka-0x100", "semi", "stka"},
        {"hello", "stka-0x80", "stka"}, {"below", "semi", "below+0x150"},
        {"xyz", "rejbelow", "rejbelow+0x140"}, {"cross+4", "semi", "stka"},
    };
    std::string src = R"(.macro call_case str, rej, stk
    ldr x0, =\str
    ldr x1, =\rej
    ldr x9, =\stk
    mov sp, x9
    ldr x19, =0x1919191919191919
    ldr x20, =0x2020202020202020
    ldr x29, =0x2929292929292929
    ldr x4, =0x0404040404040404
    ldr x5, =0x0505050505050505
    ldr x6, =0x0606060606060606
    movi v0.16b, #0x55
    mov x9, #0x80000000
    msr nzcv, x9
    bl strcspn_fn
    mrs x9, nzcv
    mov x11, sp
    sub x3, x3, x11
    sub x5, x5, x11
    adrp x10, out
    add x10, x10, :lo12:out
    stp x0, x1, [x10]
    stp x2, x3, [x10, #16]
    stp x4, x5, [x10, #32]
    stp x6, x9, [x10, #48]
    stp x19, x20, [x10, #64]
    stp x29, x30, [x10, #80]
    str q0, [x10, #96]
    sub x12, x11, #0x130
    add x13, x10, #112
    mov x14, #38
0:  ldr x15, [x12], #8
    str x15, [x13], #8
    subs x14, x14, #1
    b.ne 0b
    mov x0, #1
    mov x1, x10
    mov x2, #416
    mov x8, #64
    svc #0
.endm
.text
.global _start
_start:
)";
    for (const auto& c : cases)
        src += std::string("    call_case ") + c.str + ", " + c.reject + ", " + c.stack + "\n";
    src += R"(    mov x0, #0
    mov x8, #93
    svc #0
    .ltorg
.balign 4096
strcspn_fn:
    sub sp, sp, #0x130
    stp x29, x30, [sp, #272]
    add x29, sp, #0x110
    stp x19, x20, [sp, #288]
    adrp x19, gotslot
    mov x20, x0
    ldr x3, [x19, :lo12:gotslot]
    ldrb w0, [x1]
    ldr x2, [x3]
    str x2, [sp, #264]
    mov x2, #0
    cbz w0, 8f
    ldrb w2, [x1, #1]
    cbz w2, 8f
    movi v0.4s, #0
    add x3, sp, #0x8
    add x5, sp, #0x48
    add x2, sp, #0x88
    add x0, sp, #0xc8
    mov w4, #1
    stp q0, q0, [x3]
    stp q0, q0, [x5]
    stp q0, q0, [x2]
    stp q0, q0, [x0]
    stp q0, q0, [x3, #32]
    stp q0, q0, [x5, #32]
    stp q0, q0, [x2, #32]
    stp q0, q0, [x0, #32]
1:  ldrb w2, [x1], #1
    strb w4, [x3, w2, uxtw]
    cbnz w2, 1b
)";
    // The string's first four bytes, one at a time.
    for (int k = 0; k < 4; k++)
        src += "    ldrb w1, [x20, #" + std::to_string(k) + "]\n    mov x0, #" + std::to_string(k) +
               "\n    ldrb w1, [x3, x1]\n    cbnz w1, 5f\n";
    src += R"(    and x1, x20, #0xfffffffffffffffc
2:  ldrb w5, [x1, #4]!
    ldrb w4, [x1, #2]
    ldrb w2, [x1, #3]
    ldrb w0, [x1, #1]
    ldrb w6, [x3, x5]
    ldrb w5, [x3, x4]
    ldrb w2, [x3, x2]
    ldrb w4, [x3, x0]
    orr w2, w5, w2
    orr w4, w4, w6
    orr w2, w4, w2
    tst w2, #0xff
    b.eq 2b
    sub x1, x1, x20
    cmp w4, #0x0
    add x0, x1, #0x3
    add x2, x1, #0x1
    sub x1, x2, w6, uxtb
    sub x0, x0, w5, uxtb
    csel x0, x0, x1, eq
5:  ldr x19, [x19, :lo12:gotslot]
    ldr x1, [sp, #264]
    ldr x2, [x19]
    subs x1, x1, x2
    mov x2, #0
    b.ne 9f
    ldp x29, x30, [sp, #272]
    ldp x19, x20, [sp, #288]
    add sp, sp, #0x130
    ret
8:  mov w1, w0
    mov x0, x20
    bl chrnul
    sub x0, x0, x20
    b 5b
9:  bl chk_fail
chrnul:
    ldrb w2, [x0]
    cmp w2, w1
    b.eq 1f
    cbz w2, 1f
    add x0, x0, #1
    b chrnul
1:  ret
chk_fail:
    mov x0, #99
    mov x8, #93
    svc #0
.data
.balign 8
guard: .quad 0x0badc0ffee0ddf00
gotslot: .quad guard
hello: .asciz "hello world"
ab: .asciz "ab="
empty: .asciz ""
blanks: .asciz " \t\n"
eqb: .asciz "=b"
eq: .asciz "=?"
xy: .asciz "xy"
one: .asciz "o"
none: .asciz ""
semi: .asciz ";:"
highs: .byte 0xff, 0x01, 0
high: .byte 0x80, 0xff, 0x20, 0x61, 0
xyz: .asciz "xyz;"
.balign 4
grp: .asciz "abcdefgh;ijk"
.balign 4096
.space 4090
cross: .asciz "abcdefghij;k"
mid: .fill 6000, 1, 0x62
.asciz "="
long: .fill 20000, 1, 0x61
.asciz ";"
.balign 16
below: .fill 0x40, 1, 0x61
.asciz ";"
.space 0x200
.balign 16
rejbelow: .asciz "0123456789abcdefghijklmnopqrstuvwxyz"
.space 0x200
.bss
.balign 4096
.space 4096
stka: .space 4096
stkb: .space 4096
out: .space 416
)";
    expect_runs_as_qemu(src, 416 * (sizeof(cases) / sizeof(cases[0])));
}

namespace {

// A walk along a hash chain as deflate's longest_match is laid out, with
// its registers named in the order A, W, C, M, S, B, V, E, P, LIM, K and
// its labels (the byte load, the link load) given, local (numbered) or
// named; x3 tells which way it left (1: the byte at the best length
// matched, 2: the chain ended).
std::string hash_chain_walk(const std::vector<std::string>& r, bool named) {
    const std::string byte_label = named ? "lbyte:\n" : "", half_label = named ? "lhalf:\n" : "";
    return "1:\nadd x" + r[0] + ", x" + r[1] + ", w" + r[2] + ", uxth\nmov w" + r[3] + ", w" + r[2] + "\nsxtw x" + r[4] +
           ", w" + r[5] + "\n" + byte_label + "ldrb w" + r[6] + ", [x" + r[0] + ", w" + r[5] + ", sxtw]\ncmp w" + r[6] +
           ", w" + r[7] + "\nb.ne 2f\nmov x3, #1\nb 3f\n2:\nubfiz x" + r[2] + ", x" + r[2] + ", #1, #15\n" + half_label +
           "ldrh w" + r[2] + ", [x" + r[8] + ", x" + r[2] + "]\ncmp w" + r[9] + ", w" + r[2] + "\nb.hs 4f\nsubs w" +
           r[10] + ", w" + r[10] + ", #1\nb.ne 1b\n4:\nmov x3, #2\n3:\n";
}

// Stores at x6: a window of 2,048 zero bytes but the given ones, and
// halfword links after it at 2048 + 2 * index (x7 and x8 the scratch
// registers).
std::string store_chain(const std::vector<std::pair<unsigned, unsigned>>& links,
                        const std::vector<std::pair<unsigned, unsigned>>& bytes) {
    std::string out = "mov x8, #0\n9:\nstr xzr, [x6, x8]\nadd x8, x8, #8\ncmp x8, #2048\nb.ne 9b\nadd x8, x6, #2048\n";
    for (auto [index, link] : links)
        out += "mov w7, #" + std::to_string(link) + "\nstrh w7, [x8, #" + std::to_string(2 * index) + "]\n";
    for (auto [at, byte] : bytes) out += "mov w7, #" + std::to_string(byte) + "\nstrb w7, [x6, #" + std::to_string(at) + "]\n";
    return out;
}

}  // namespace

TEST(JitMemory, HashChainWalksRunAsQemuDoes) {
    // The byte at the best length matching after a few links or at the
    // first, the chain reaching the limit, running out of length (one link
    // left, or ten thousand links round a cycle, on which the gadget stops
    // and goes on), a negative best length, and a first link with bits
    // above the halfword and above the mask.  Both register layouts.
    const struct {
        std::vector<std::pair<unsigned, unsigned>> links, bytes;
        const char* cur;
        int best;
        unsigned limit, chain;
    } cases[] = {
        {{{5, 100}, {100, 200}, {200, 300}, {300, 0}}, {{205, 0xee}, {105, 1}, {305, 0xee}}, "5", 5, 0, 50},
        {{{5, 100}, {100, 200}}, {{5, 0xee}}, "5", 0, 0, 50},
        {{{5, 100}, {100, 50}, {50, 400}}, {{105, 1}, {55, 0xee}}, "5", 0, 60, 50},
        {{{5, 100}, {100, 5}}, {{5, 1}, {100, 2}}, "5", 0, 0, 7},
        {{{5, 100}, {100, 5}}, {{5, 1}, {100, 2}}, "5", 0, 0, 1},
        {{{5, 100}, {100, 5}}, {{5, 1}, {100, 2}}, "5", 0, 0, 10000},
        {{{5, 100}, {100, 200}, {200, 7}}, {{198, 0xee}}, "5", -2, 0, 50},
        {{{5, 100}, {100, 200}, {200, 7}}, {{200, 0xee}}, "0x10005", 0, 0, 50},
    };
    const std::vector<std::vector<std::string>> layouts = {{"1", "7", "4", "14", "2", "21", "15", "9", "11", "8", "13"},
                                                           {"20", "19", "18", "17", "16", "15", "14", "13", "12", "11", "10"}};
    std::vector<std::string> insns;
    for (const auto& r : layouts)
        for (const auto& c : cases)
            insns.push_back("adrp x6, scratch\nadd x6, x6, :lo12:scratch\n" + store_chain(c.links, c.bytes) + "mov x" + r[1] +
                            ", x6\nadd x" + r[8] + ", x6, #2048\nldr x" + r[2] + ", =" + c.cur + "\nmov w" + r[5] + ", #" +
                            std::to_string(c.best) + "\nmov w" + r[7] + ", #0xee\nmov w" + r[9] + ", #" +
                            std::to_string(c.limit) + "\nmov w" + r[10] + ", #" + std::to_string(c.chain) + "\n" +
                            hash_chain_walk(r, false));
    std::string d = difftest::run_family({"hashchain", insns, difftest::Values::Bits, 2, 67});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, HashChainWalkThatFaultsNamesTheLoad) {
    // `victim` is unmapped between two mapped pages.  The window runs into
    // it at a link's byte, or the table of links does: each load faults
    // with the instructions before it done.  (The window and the table are
    // read first, so that the walk starts with their pages at hand.)
    const struct {
        const char* window;  // x7, relative to victim
        const char* table;   // x11
        const char* label;
        uint64_t x4;         // C at the fault
        int64_t x1;          // A at the fault, relative to the window
    } cases[] = {
        {"sub x7, x10, #200", "mov x11, x12", "lbyte", 300, 300},
        {"sub x7, x10, #2048", "sub x11, x10, #20", "lhalf", 400, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x10, victim\n adrp x12, other\n mov w5, #300\n"
                                      " strh w5, [x12, #10]\n mov w5, #200\n sturh w5, [x10, #-10]\n mov x0, x10\n"
                                      " mov x1, #4096\n mov x8, #215\n svc #0\n ") +
                          c.window + "\n " + c.table + "\n ldrb w5, [x7]\n ldrh w5, [x11]\n mov x4, #5\n mov w21, #0\n"
                          " mov w9, #0xee\n mov w8, #0\n mov w13, #50\n" +
                          hash_chain_walk({"1", "7", "4", "14", "2", "21", "15", "9", "11", "8", "13"}, true) +
                          " mov x8, #93\n svc #0\n .data\n .balign 4096\n .fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\n"
                          "other: .fill 4096, 1, 0x41\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_FALSE(f.r.fault_is_write);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, c.label));
        EXPECT_EQ(f.at.regs[4], c.x4);
        EXPECT_EQ(f.at.regs[1] - f.at.regs[7], (uint64_t)c.x1);
        EXPECT_EQ(f.at.regs[13], 49u);
    }
}

TEST(JitMemory, HashInsertLoopThatFaultsNamesTheAccess) {
    // deflate's loop inserting a match's strings (gzip's registers) with
    // the counters in `victim` (unmapped: the loop's first load, where the
    // gadget stands, faults naming itself), the window running into it at
    // the third pass (the byte's load), or the table in it made read-only
    // (the link's store): each with the instructions before it done.
    const struct {
        const char* sys;  // x8, and x2 for mprotect
        const char* regs;
        const char* label;
        bool write;
        uint64_t s, n;  // w1 and w5 at the fault
    } cases[] = {
        {"mov x8, #215", "add x19, x10, #64\n mov x3, x12\n mov x4, x12", "lhead", false, 0x77, 0x77},
        {"mov x8, #215", "mov x19, x12\n sub x3, x10, #5\n add x4, x12, #1024", "lbyte", false, 2, 3},
        {"mov x2, #1\n mov x8, #226", "mov x19, x12\n mov x3, x12\n mov x4, x10", "llink", true, 0, 1},
        {"mov x2, #1\n mov x8, #226", "mov x19, x10\n mov x3, x12\n mov x4, x12", "lcount", true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x10, victim\n adrp x12, other\n mov x0, x10\n"
                                      " mov x1, #4096\n ") +
                          c.sys + "\n svc #0\n " + c.regs +
                          "\n mov x1, #0x77\n mov x5, #0x77\n ldrb w6, [x12]\n b 1f\n"
                          "1:\nlhead: ldr w1, [x19, #56]\n add w2, w1, #3\n add w5, w1, #1\nlcount: str w5, [x19, #56]\n"
                          "lbyte: ldrb w6, [x3, x2]\n ldr w2, [x19, #48]\n eor w2, w6, w2, lsl #5\n ubfiz x6, x5, #1, #15\n"
                          " and w2, w2, #0x7fff\n str w2, [x19, #48]\n add w2, w2, #0x8, lsl #12\n ubfiz x2, x2, #1, #17\n"
                          " ldrh w7, [x4, x2]\nllink: strh w7, [x4, x6]\n strh w5, [x4, x2]\n ldr w2, [x19, #52]\n"
                          " sub w2, w2, #1\n str w2, [x19, #52]\n cbnz w2, 1b\n mov x8, #93\n svc #0\n"
                          " .data\n .balign 4096\n .fill 4096, 1, 0\nvictim: .fill 4096, 1, 0\n"
                          "other: .fill 56, 1, 0\n .word 0, 0, 0\n .fill 4096 - 68, 1, 0\n .fill 131072, 1, 0\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_is_write != 0, c.write);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, c.label));
        EXPECT_EQ(f.at.regs[1], c.s);
        EXPECT_EQ(f.at.regs[5], c.n);
    }
}

TEST(JitMemory, InsertionSortThatFaultsNamesTheAccess) {
    // clang's insertion sort over 32-bit elements up to `victim`, which is
    // unmapped (the next element's load faults) or read-only (the first
    // store, the one after the loop's head, faults; or, the array starting
    // 16 bytes before it, its first element 1 moves below the four before
    // it and the inner loop's store into it faults; or its first element
    // stays where it is, loaded from the read-only page, which a load
    // before the sort has in the TLB already, and the store putting it
    // back faults): each access names itself with the instructions before
    // it done.
    const struct {
        const char* sys;  // x8, and x2 for mprotect
        const char* base;
        const char* label;
        bool write;
        uint64_t i, j, q;
        const char* first = "#1";  // victim's first element
        const char* then = "";     // after the system call
    } cases[] = {
        {"mov x8, #215", "sub x23, x10, #16", "lnext", false, 4, 3, 4},
        {"mov x2, #1\n mov x8, #226", "mov x23, x10", "lstore", true, 0, 0, 0},
        {"mov x2, #1\n mov x8, #226", "sub x23, x10, #16", "linner", true, 4, 2, 16},
        {"mov x2, #1\n mov x8, #226", "sub x23, x10, #16", "lstore", true, 4, 4, 4, "#0x7fff0000", "ldr w1, [x10]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.first);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x10, victim\n mov w0, ") + c.first +
                          "\n str w0, [x10]\n mov x0, x10\n mov x1, #4096\n " +
                          c.sys + "\n svc #0\n " + c.then + "\n " + c.base +
                          "\n mov x20, #0\n mov x19, #9\n mov x11, #-1\n mov x9, #0\n ldr w10, [x23]\n mov x8, x23\n b 1f\n"
                          "1: mov x13, x11\n2: add x12, x13, #1\n3: add x8, x8, #4\n mov x11, x9\n cmp x9, x19\n"
                          "lstore: str w10, [x23, x12, lsl #2]\n b.eq 9f\n add x9, x11, #1\n cmp x11, x20\n mov x12, x9\n"
                          "lnext: ldr w10, [x23, x9, lsl #2]\n b.lt 3b\n mov x12, x8\n4: ldur w14, [x12, #-4]\n"
                          " cmp w14, w10\n b.ls 1b\n sub x13, x11, #1\n cmp x11, x20\n mov x11, x13\n"
                          "linner: str w14, [x12], #-4\n b.gt 4b\n b 2b\n9: mov x8, #93\n svc #0\n"
                          " .data\n .balign 4096\n .fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\nother: .fill 4096, 1, 0x41\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_is_write != 0, c.write);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, c.label));
        EXPECT_EQ(f.at.regs[9], c.i);
        EXPECT_EQ(f.at.regs[11], c.j);
        // (Q is an index after the outer loop's moves, an address in the
        // inner loop: there it is given from V.)
        EXPECT_EQ(c.label == std::string("linner") ? f.at.regs[12] - f.at.regs[23] : f.at.regs[12], c.q);
    }
}

TEST(JitMemory, PostIndexAccessSteppingByItsSizeThatFaultsKeepsTheBase) {
    // `victim` is unmapped between two mapped pages.  A post-index access
    // whose base steps by its size, in either page of an access across a
    // page end, or after a first step into the unmapped page: the base
    // holds what the faulting access found (x1 at the fault).
    const struct {
        const char* code;
        int64_t start, fault, x1;  // relative to victim
        bool write;
    } cases[] = {
        {"ldrh w0, [x1], #2", -1, 0, -1, false},
        {"ldr x0, [x1], #8", 4092, 4092, 4092, false},
        {"ldrsw x0, [x1], #4", -2, 0, -2, false},
        {"strh w2, [x1], #2", 4095, 4095, 4095, true},
        {"str x2, [x1], #8", -4, 0, -4, true},
        {"ldrb w0, [x1], #1\nfaulting2: ldrb w0, [x1], #1", -1, 0, 0, false},
        {"ldr w0, [x1], #4\nfaulting2: ldr w0, [x1], #4", -4, 0, 0, false},
        {"strb w2, [x1], #1\nfaulting2: strb w2, [x1], #1", -1, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " adrp x1, victim\n mov x2, #") +
                          std::to_string(c.start < 0 ? -c.start : c.start) + "\n " + (c.start < 0 ? "sub" : "add") +
                          " x1, x1, x2\n mov x2, #7\nfaulting:\n " + c.code +
                          "\n mov x8, #93\n svc #0\n .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        const std::string& path = f.path;
        guest::Result& r = f.r;
        uint64_t victim = guest::symbol_address(path, "victim");
        uint64_t x1 = f.at.regs[1];
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, victim + c.fault);
        EXPECT_EQ(r.fault_is_write, c.write);
        EXPECT_EQ(x1, victim + c.x1);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(path, strstr(c.code, "faulting2") ? "faulting2" : "faulting"));
    }
}

TEST(JitMemory, TwoAccessesRunAsQemuDoes) {
    // Two adjacent single accesses run as one gadget: every pair of sizes
    // and directions, the same base or another, the second based on what
    // the first loaded, a load of what the store before it wrote, SP as a
    // base, negative offsets, a second access across the end of a page, and
    // the loaded value used by the next instruction.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\nstr x1, [x1, #32]\nmov x6, #{o}\n";
    const char* ops[] = {"ldr x{t}, [{b}, #{o}]",         "ldr w{t}, [{b}, #{o}]",         "ldrb w{t}, [{b}, #{o}]",
                         "str x{t}, [{b}, #{o}]",         "str w{t}, [{b}, #{o}]",         "strb w{t}, [{b}, #{o}]",
                         "ldr x{t}, [{b}, x6]",           "str x{t}, [{b}, x6]",           "ldrb w{t}, [{b}, x6, lsl #0]",
                         "ldr x{t}, [{b}, x6, lsl #3]",   "str x{t}, [{b}, x6, sxtx #3]",  "ldr w{t}, [{b}, x6, lsl #2]",
                         "ldrh w{t}, [{b}, #{o}]",        "strh w{t}, [{b}, #{o}]",        "ldrh w{t}, [{b}, x6]",
                         "strh w{t}, [{b}, x6, lsl #0]"};
    auto form = [](std::string op, const char* t, const char* b, const char* o) {
        for (auto [key, val] : {std::pair{"{t}", t}, {"{b}", b}, {"{o}", o}})
            for (size_t at; (at = op.find(key)) != std::string::npos;) op.replace(at, 3, val);
        return op;
    };
    std::vector<std::string> insns;
    for (const char* a : ops)
        for (const char* b : ops) {
            // (The index register holds the offset of the first.)
            insns.push_back(form(base, "", "", "2") + form(a, "2", "x1", "8") + "\n" + form(b, "3", "x1", "16") +
                            "\nadd x5, x3, #1");
            if (strchr(a, '#') && strchr(b, '#'))
                insns.push_back(form(base, "", "", "0") + form(a, "3", "x1", "40") + "\n" + form(b, "3", "x1", "40") +
                                "\neor x5, x3, x2");
        }
    const char* more[] = {
        "ldr x4, [x1, #32]\nldr x6, [x4, #8]",
        "ldr x1, [x1, #32]\nldr x1, [x1, #16]",
        "str x2, [sp, #8]\nldr x4, [sp, #8]",
        "ldr x4, [sp]\nstrb w2, [sp, #3]",
        "add x7, x1, #64\nldur x4, [x7, #-7]\nstur w3, [x7, #-3]",
        "add x7, x1, #4000\nldr x4, [x1, #8]\nldur x6, [x7, #93]",
        "add x7, x1, #4000\nstr x2, [x1, #8]\nstur x3, [x7, #89]",
        "ldr w4, [x1, #4]\nldr w4, [x1, #4]\nldr x6, [x1, #4]",
        "mov x6, #0\n1: ldrb w4, [x1, #9]\nstrb w6, [x1, #10]\nadd x6, x6, #1\ncmp x6, #20\nb.lo 1b",
        "mov x7, #16\nstr x7, [x1, #48]\nmov x7, #0\nldr x7, [x1, #48]\nldr x4, [x1, x7]",
        "mov x6, #-8\nadd x7, x1, #64\nldr x4, [x7, x6]\nstr x2, [x7, x6, lsl #3]",
        "mov x6, #-1\nadd x7, x1, #64\nldrb w4, [x7, x6]\nldrb w6, [x7, x6]",
        "mov x6, #0\n1: ldr x4, [x1, x6, lsl #3]\nstr x4, [x1, x6]\nadd x6, x6, #1\ncmp x6, #16\nb.lo 1b",
        // One base: the second in the next page, across its start, in the
        // page below, across its end, a page further on, a store and an
        // overlapping load.
        "add x7, x1, #4088\nldr x4, [x7]\nldr x6, [x7, #8]",
        "add x7, x1, #4088\nldr w4, [x7, #4]\nldr x6, [x7, #4]",
        "add x7, x1, #4096\nldrb w4, [x7]\nldur x6, [x7, #-8]",
        "add x7, x1, #4096\nstr x2, [x7, #8]\nldur x6, [x7, #-4]",
        "add x7, x1, #4092\nstr w2, [x7]\nstrh w3, [x7, #4]\nldr x4, [x7]",
        "ldr x4, [x1, #8]\nldr x6, [x1, #4104]",
        "add x7, x1, #64\nstur x2, [x7, #-7]\nldur w4, [x7, #-3]",
        "strb w2, [x1, #1]\nstrh w3, [x1, #2]\nldr x4, [x1]",
        // A hash chain's insert: the old head moved to the chain, the new
        // one stored; halfwords across a page's end.
        "mov x6, #6\nmov x7, #10\nstrh w2, [x1, x6]\nldrh w4, [x1, x6]\nstrh w4, [x1, x7]\nstrh w7, [x1, x6]\nldr x3, [x1, #8]",
        "mov x6, #4095\nldrh w4, [x1, x6]\nstrh w2, [x1, x6]\nldrh w3, [x1, x6]",
        "mov x6, #-1\nadd x7, x1, #64\nstrh w2, [x7, x6]\nldrh w4, [x7, x6]",
    };
    for (const char* m : more) insns.push_back(form(base, "", "", "0") + m);
    std::string d = difftest::run_family({"twoaccess", insns, difftest::Values::Bits, 3, 29});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, AccessesTakingWhatTheGadgetBeforeLeftRunAsQemuDoes) {
    // A single access whose base, index or stored register the gadget
    // before it left in the value register: that register from two loads,
    // a pair, a load-and-CBZ or a step-compare-and-branch going on past its
    // branch, into every load and store width and sign with an immediate
    // or a register offset (every extend and scale), a negative offset or
    // index, the loaded register being the base, an access across the end
    // of a page (the slow member reads them from the register file), and
    // what a store leaves taken on.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\nstr x1, [x1, #32]\nstr x2, [x1, #40]\n"
                             "mov x9, #3\nstr x9, [x1, #48]\n";
    // Each leaves x7 in the value register: scratch + 16, then the random
    // x2; then x6 as an index: 3 (what x1 + 16 holds at 32), 1 and -1.
    const char* addresses[] = {"ldr x2, [x1, #8]\nldr x7, [x1, #32]\nadd x7, x7, #16", "add x7, x1, #8\nadd x7, x7, #8",
                               "ldr x7, [x1, #32]\ncbz x7, 9f\nadd x7, x7, #16"};
    const char* data[] = {"ldr x6, [x1, #8]\nldr x7, [x1, #40]", "eor x7, x2, x3\nadd x7, x7, #1",
                          "ldr x7, [x1, #40]\ncbz x7, 9f"};
    const char* indexes[] = {"ldr x2, [x1, #8]\nldr x6, [x1, #32]", "mov x6, #2\nsub x6, x6, #1",
                             "mov x6, #0\nsub x6, x6, #1\ncmp x6, #7\nb.eq 9f"};
    const char* on_base[] = {"ldr x4, [x7, #8]",   "ldr w4, [x7, #12]",  "ldrh w4, [x7, #6]",  "ldrb w4, [x7, #3]",
                             "ldrsb x4, [x7, #5]", "ldrsh w4, [x7, #2]", "ldrsw x4, [x7, #4]", "ldur x4, [x7, #-9]",
                             "ldr x4, [x7]",       "str x3, [x7, #16]",  "strb w3, [x7, #1]",  "strh w3, [x7, #2]",
                             "str w3, [x7, #4]",   "stur x3, [x7, #-1]", "ldr x7, [x7, #16]",  "ldrsh x7, [x7, #-2]",
                             "ldr x4, [x7, x9, lsl #3]", "ldrb w4, [x7, x9]", "strh w3, [x7, x9, lsl #1]",
                             "ldr w4, [x7, w9, uxtw #2]", "ldrsb w4, [x7, w9, sxtw]"};
    const char* on_data[] = {"str x7, [x1, #16]", "str w7, [x1, #20]", "strh w7, [x1, #2]", "strb w7, [x1, #7]",
                             "stur x7, [x1, #3]", "str x7, [x1, x9, lsl #3]", "strb w7, [x1, x9]",
                             "strh w7, [x1, w9, sxtw #1]", "str w7, [x1, x9]"};
    const char* on_index[] = {"ldr x4, [x1, x6, lsl #3]",   "ldr w4, [x1, x6, lsl #2]",   "ldrb w4, [x1, x6]",
                              "ldrsh x4, [x1, x6, lsl #1]", "ldrh w4, [x1, w6, uxtw #1]", "ldrsw x4, [x1, w6, sxtw #2]",
                              "str x3, [x1, x6, lsl #3]",   "strb w3, [x1, w6, uxtw]",    "str w3, [x1, x6, sxtx #2]",
                              "ldr x6, [x1, x6]"};
    std::vector<std::string> insns;
    for (const char* p : addresses)
        for (const char* c : on_base)
            insns.push_back(base + p + "\n" + c + "\nadd x5, x4, #1\neor x6, x3, x7\n9:");
    for (const char* p : data)
        for (const char* c : on_data) insns.push_back(base + p + "\n" + c + "\nadd x5, x7, #1\n9:");
    // (The index is made non-negative where a W index is zero-extended.)
    for (const char* p : indexes)
        for (const char* c : on_index)
            insns.push_back(base + "add x1, x1, #16\n" + p + "\n" + (strstr(c, "uxtw") ? "and x6, x6, #3\n" : "") + c +
                            "\nadd x5, x4, #1\n9:");
    const char* more[] = {
        // across the end of the page and the start of the next
        "add x7, x1, #4000\nadd x7, x7, #90\nldr x4, [x7, #4]\nstr x3, [x7, #2]\nldr x5, [x1, #4088]",
        "add x7, x1, #4000\nadd x7, x7, #96\nldur w4, [x7, #-2]\nsturh w3, [x7, #-1]\nldr x5, [x1, #4088]",
        "mov x6, #4000\nadd x6, x6, #92\nldr x4, [x1, x6]\nmov x6, #500\nadd x6, x6, #11\nstr x3, [x1, x6, lsl #3]",
        // a store's value taken on by the next instruction
        "ldr x6, [x1, #8]\nldr x7, [x1, #40]\nstrb w7, [x1, #5]\neor x5, x7, x3",
        "ldr x6, [x1, #8]\nldr x7, [x1, #40]\nstr x7, [x1, #5]\nadd x7, x7, #3\nstr w7, [x1, #12]",
        // a loop's index step and compare, then a load at that index
        "mov x6, #0\nmov x5, #0\n1: add x6, x6, #1\ncmp x6, #6\nb.hi 2f\nldr x4, [x1, x6, lsl #3]\nadd x5, x5, x4\nb 1b\n2:",
        "mov x6, #8\nmov x5, #0\n1: sub x6, x6, #1\ncmp x6, #0\nb.lt 2f\nldr w4, [x1, x6, lsl #2]\neor x5, x4, x5, lsl #3\nb 1b\n2:",
        // a CBZ-and-load whose base the gadget before wrote: a string scan
        // (the body repeated in its block), post- and pre-index, a
        // register offset, a 32-bit and a 64-bit load, its loaded value
        // taken on
        "strb wzr, [x1, #13]\nmov x7, x1\n1: add x7, x7, #1\nldrb w0, [x7]\ncbnz w0, 1b\nsub x5, x7, x1",
        "strb wzr, [x1, #21]\nmov x7, x1\n1: add x7, x7, #1\nldrb w4, [x7], #1\ncbnz w4, 1b\nsub x5, x7, x1",
        "strb wzr, [x1, #30]\nmov x7, x1\n1: add x7, x7, #1\nldrb w4, [x7, #1]!\ncbnz w4, 1b\nsub x5, x7, x1",
        "strh wzr, [x1, #25]\nmov x7, x1\nmov x6, #3\n1: add x7, x7, #2\nldrh w0, [x7, x6]\ncbnz w0, 1b\nsub x5, x7, x1",
        "str w2, [x1, #12]\nadd x7, x1, #8\nldr w0, [x7, #4]\ncbz w0, 1f\nadd x5, x0, #1\n1:",
        "str x2, [x1, #16]\nadd x7, x1, #8\nldr x0, [x7, #8]\ncbnz x0, 1f\nadd x5, x0, #1\n1:\neor x6, x0, x3",
    };
    for (const char* m : more) insns.push_back(base + m);
    std::string d = difftest::run_family({"fwdaccess", insns, difftest::Values::Bits, 3, 41});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, RegisterInstructionAndLoadRunAsQemuDoes) {
    // A register-only instruction and a load after it run as one gadget:
    // each member, into the load's base (handed on) or elsewhere, every
    // load size and address form, SP as the base, a load across the end of
    // a page, and the loads a compare or a CBZ takes instead.
    // (The store keeps the first instruction from pairing with the one before.)
    const std::string base =
        "adrp x1, scratch\nadd x1, x1, :lo12:scratch\nmov x6, #3\nmov x9, #5\nstr x1, [x1, #32]\n";
    // Members writing an address, then ones writing a small number.
    const char* firsts[] = {"mov x{d}, x1",       "add x{d}, x1, #8", "sub x{d}, x1, #-16", "add x{d}, x1, x6",
                            "mov x{d}, #24",      "mov w{d}, w6",     "add w{d}, w6, #5",   "and x{d}, x6, #0xff",
                            "and w{d}, w6, #0xf", "add w{d}, w6, w9", "eor w{d}, w6, w9"};
    // Base forms, then index forms.
    const char* loads[] = {"ldr x0, [{b}, #8]",  "ldr w0, [{b}, #4]",  "ldrb w0, [{b}, #3]",        "ldrh w0, [{b}, #6]",
                           "ldr x0, [x1, {b}]", "ldrb w0, [x1, {b}]", "ldr x0, [x1, {b}, lsl #3]", "ldr w0, [x1, {b}, lsl #2]"};
    auto form = [](std::string op, const char* key, const char* val) {
        for (size_t at; (at = op.find(key)) != std::string::npos;) op.replace(at, 3, val);
        return op;
    };
    std::vector<std::string> insns;
    for (int i = 0; i < 11; i++)
        for (int k = 0; k < 8; k++) {
            bool index = k >= 4;
            insns.push_back(base + form(firsts[i], "{d}", "8") + "\n" + form(loads[k], "{b}", index ? "x6" : "x1") +
                            "\nadd x5, x0, #1");
            if ((i < 4) != index)
                insns.push_back(base + form(firsts[i], "{d}", "7") + "\n" + form(loads[k], "{b}", "x7") + "\nadd x5, x0, #1");
        }
    const char* more[] = {
        "add sp, sp, #16\nldr x0, [sp, #8]",
        "mov x7, #4000\nadd x7, x1, x7\nstr x2, [x1]\nadd x7, x7, #92\nldr x0, [x7]",
        "add x7, x1, #4090\nldrh w0, [x7, #4]",
        "add x7, x1, #8\nldr x0, [x7]\ncmp x0, #3\nb.eq 1f\nmov x5, #1\n1:",
        "add x7, x1, #8\nldrb w0, [x7]\ncbz w0, 1f\nmov x5, #1\n1:",
        "mov x7, #0\n1: add x7, x7, #1\nldrb w0, [x1, x7]\nadd x5, x5, x0\ncmp x7, #20\nb.lo 1b",
        // A run whose last member goes with the load after it: a small
        // sigma of SHA-256 (into another register or the loaded one), and
        // an ADD after a pair.
        "add x5, x6, #1\nror w4, w2, #19\neor w4, w4, w2, ror #17\neor w8, w4, w2, lsr #10\n"
        "ror w4, w3, #18\neor w4, w4, w3, ror #7\neor w7, w4, w3, lsr #3\nldur w0, [x1, #12]",
        "add x5, x6, #1\nror w4, w2, #18\neor w4, w4, w2, ror #7\neor w8, w4, w2, lsr #3\n"
        "ror w4, w3, #17\neor w4, w4, w3, ror #19\neor w7, w4, w3, lsr #10\nldr w7, [x1, #4]",
        "add x5, x6, #1\nlsl x8, x5, #2\nadd w7, w2, w3\nldr x0, [x1, x8]",
        "ror w4, w2, #7\neor w4, w4, w2, ror #18\neor w2, w4, w2, lsr #3\nldr x2, [x1, #16]",
        // Runs of four, seven and ten members: triples, the last member
        // with the load (into the load's base or elsewhere), a load across
        // the end of a page.
        "add x5, x6, #1\neor w4, w2, w3\nmov x7, x1\nadd x8, x5, x9\nldr x0, [x7, #8]",
        "add x5, x6, #1\nmov x7, x5\nsub x8, x7, #2\nadd x7, x1, #16\nldr w0, [x7, #4]",
        "add x5, x6, #1\neor w4, w2, w3\nmov x7, x1\nadd x8, x5, x9\nror w4, w4, #3\nsub x10, x8, x6\n"
        "add x7, x7, #4088\nldr x0, [x7, #4]",
        "mov x4, #3\nadd x5, x6, x4\nmov x7, x5\nadd w8, w7, w9\neor w10, w8, w2\nsub x11, x1, #-8\nmov x12, x11\n"
        "add x13, x12, #8\nand w14, w10, w3\nadd x15, x13, x6\nldrb w0, [x15]",
        "mov x4, #3\nadd x5, x6, x4\nmov x7, x5\nadd w8, w7, w9\neor w10, w8, w2\nsub x11, x1, #-8\nmov x12, x11\n"
        "add x13, x12, #8\nand w14, w10, w3\nadd x15, x13, x6\nldr x0, [x1, x4, lsl #3]\ncmp x0, #1\nb.eq 1f\n"
        "mov x5, #1\n1:",
    };
    for (const char* m : more) insns.push_back(base + m);
    std::string d = difftest::run_family({"uopload", insns, difftest::Values::Bits, 3, 37});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, RegisterInstructionAndStoreRunAsQemuDoes) {
    // A register-only instruction and a store after it run as one gadget:
    // each member, its result the stored register, the store's base or
    // neither, every store size and address form, SP as the base, a store
    // across the end of a page, and a run whose last member goes with the
    // store.  The stored bytes are read back.  (The load keeps the first
    // instruction from pairing with the one before.)
    const std::string base =
        "adrp x1, scratch\nadd x1, x1, :lo12:scratch\nmov x6, #3\nmov x9, #5\nldr x10, [x1, #24]\n";
    // Members writing an address, then ones writing a small number, then
    // ones writing anything (stored, never an address).
    const char* firsts[] = {"mov x{d}, x1",       "add x{d}, x1, #8",  "sub x{d}, x1, #-16", "add x{d}, x1, x6",
                            "mov x{d}, #24",      "mov w{d}, w6",      "add w{d}, w6, #5",   "and x{d}, x6, #0xff",
                            "and w{d}, w6, #0xf", "add w{d}, w6, w9",  "eor w{d}, w6, w9",   "add x{d}, x2, x3",
                            "eor w{d}, w2, w3",   "mov x{d}, x2"};
    // Base forms, then index forms.
    const char* stores[] = {"str x{v}, [{b}, #8]", "str w{v}, [{b}, #4]",  "strb w{v}, [{b}, #3]",
                            "strh w{v}, [{b}, #6]", "str x{v}, [x1, {b}]", "str x{v}, [x1, {b}, lsl #3]"};
    auto form = [](std::string op, const char* key, const char* val) {
        for (size_t at; (at = op.find(key)) != std::string::npos;) op.replace(at, 3, val);
        return op;
    };
    const std::string check = "\nldp x4, x5, [x1]\nldp x11, x12, [x1, #16]\nldr x13, [x1, #48]";
    std::vector<std::string> insns;
    for (int i = 0; i < 14; i++)
        for (int k = 0; k < 6; k++) {
            bool index = k >= 4;
            const char* b = index ? "x6" : "x1";
            // Into another register, into the stored one, into the base.
            insns.push_back(base + form(firsts[i], "{d}", "8") + "\n" + form(form(stores[k], "{v}", "3"), "{b}", b) +
                            check);
            insns.push_back(base + form(firsts[i], "{d}", "3") + "\n" + form(form(stores[k], "{v}", "3"), "{b}", b) +
                            check);
            if (index ? i >= 4 && i < 11 : i < 4)
                insns.push_back(base + form(firsts[i], "{d}", "7") + "\n" +
                                form(form(stores[k], "{v}", "2"), "{b}", "x7") + check);
        }
    const std::string more[] = {
        "sub sp, sp, #32\nmov x7, sp\nadd x3, x2, #1\nstr x3, [sp, #8]\nldr x4, [x7, #8]\nadd sp, sp, #32",
        "sub sp, sp, #16\nstr x2, [sp]\nldr x4, [sp]\nadd sp, sp, #16",
        "add x7, x1, #4090\nadd w3, w2, #1\nstr x3, [x7, #2]\nldur x4, [x7, #2]",
        "add x7, x1, #4092\nstrh w2, [x7, #2]\nldr x4, [x1, #4088]",
        "add x5, x6, #1\neor w4, w2, w3\nmov x7, x1\nstr x5, [x7, #16]" + check,
        "add x5, x6, #1\nadd x8, x5, x9\neor w4, w2, w8\nstrb w4, [x1, x8]" + check,
        "mov x6, #0\n1: add x6, x6, #1\nstrb w6, [x1, x6]\ncmp x6, #20\nb.lo 1b" + check,
    };
    for (const std::string& m : more) insns.push_back(base + m);
    std::string d = difftest::run_family({"uopstore", insns, difftest::Values::Bits, 3, 43});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, TwoPairsRunAsQemuDoes) {
    // Two adjacent LDP or STP of X or of Q registers run as one gadget:
    // every pairing of directions and of offset, pre- and post-index, on SP (a
    // prologue's and an epilogue's runs) and on another base, the second's
    // base written back by the first or loaded by it, overlapping pairs,
    // and a second pair across the end of a page.  sp and x1 are read back
    // through the registers compared.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\nstr x1, [x1, #48]\n";
    const char* ops[] = {"ldp x{a}, x{b}, [{r}, #16]", "ldp x{a}, x{b}, [{r}, #-16]!", "ldp x{a}, x{b}, [{r}], #32",
                         "stp x{a}, x{b}, [{r}, #8]",  "stp x{a}, x{b}, [{r}, #-32]!", "stp x{a}, x{b}, [{r}], #16"};
    auto form = [](std::string op, const char* a, const char* b, const char* r) {
        for (auto [key, val] : {std::pair{"{a}", a}, {"{b}", b}, {"{r}", r}})
            for (size_t at; (at = op.find(key)) != std::string::npos;) op.replace(at, 3, val);
        return op;
    };
    std::vector<std::string> insns;
    const char* qops[] = {"ldp q{a}, q{b}, [{r}, #32]", "ldp q{a}, q{b}, [{r}, #-32]!", "ldp q{a}, q{b}, [{r}], #64",
                          "stp q{a}, q{b}, [{r}, #16]", "stp q{a}, q{b}, [{r}, #-64]!", "stp q{a}, q{b}, [{r}], #32"};
    for (int k = 0; k < 6; k++)
        for (int j = 0; j < 6; j++) {
            const char *x = ops[k], *y = ops[j];
            insns.push_back(base + form(x, "2", "3", "sp") + "\n" + form(y, "4", "5", "sp") + "\nadd x6, x5, #1");
            insns.push_back(base + "add x7, x1, #64\n" + form(x, "3", "2", "x7") + "\n" + form(y, "2", "6", "x7"));
            insns.push_back(base + "add x7, x1, #128\n" + form(qops[k], "2", "31", "x7") + "\n" +
                            form(qops[j], "31", "0", k % 2 ? "sp" : "x7"));
        }
    // A prologue: the first a store with writeback to SP, then MOV X29, SP,
    // then the second on SP or on X29 (which it may load), or no second.
    for (int j = 0; j < 6; j++) {
        const std::string frame = base + "stp x29, x30, [sp, #-48]!\nmov x29, sp\n";
        insns.push_back(frame + form(ops[j], "19", "20", "sp") + "\nadd x6, x29, #1");
        insns.push_back(frame + form(ops[j], j % 3 ? "3" : "29", "4", "x29") + "\nadd x6, x4, #1");
    }
    const char* more[] = {
        "ldp x4, x5, [x1, #48]\nldp x6, x7, [x4, #8]",
        "ldp x1, x5, [x1, #48]\nldp x1, x7, [x1, #8]",
        "stp x2, x3, [x1, #8]\nldp x4, x5, [x1, #16]",
        "add x7, x1, #4000\nstp x2, x3, [x7]\nldp x4, x5, [x7, #88]",
        "add x7, x1, #4000\nldp x4, x5, [x7]\nstp x2, x3, [x7, #88]",
        "add x7, x1, #4000\nldp x4, x5, [x7, #88]\nldp x2, x3, [x7]",
        "stp x29, x30, [sp, #-48]!\nstp x19, x20, [sp, #16]\nldp x19, x20, [sp, #16]\nldp x29, x30, [sp], #48",
        "stp x29, x30, [sp, #-48]!\nmov x29, sp\nldr x2, [sp]",
        "stp x2, x30, [sp, #-32]!\nmov x29, sp\nstp q2, q3, [sp]\nadd x6, x29, #1",
        "stp x29, x30, [x1, #-16]!\nmov x29, sp\nstp x2, x3, [x1]",
        "stp x29, x30, [sp, #16]\nmov x29, sp\nstp x2, x3, [sp]",
        "add x7, x1, #4000\nmov sp, x7\nstp x29, x30, [sp, #80]!\nmov x29, sp\nstp x2, x3, [sp, #8]",
        "stnp x2, x3, [x1, #16]\nldnp x4, x5, [x1, #8]",
        "stnp q2, q3, [x1, #32]\nldnp q4, q5, [x1, #16]",
        "add x7, x1, #4000\nstp q2, q3, [x7]\nldp q4, q5, [x7, #80]",
        "add x7, x1, #4000\nldp q4, q5, [x7, #80]\nstp q2, q3, [x7, #64]",
        "movi v0.4s, #0\nstp q0, q0, [x1]\nstp q0, q0, [x1, #32]\nstp q0, q0, [sp]\nstp q0, q0, [sp, #32]",
        "stp q2, q3, [x1]\nstp x2, x3, [x1, #32]",
    };
    for (const char* m : more) insns.push_back(base + m);
    std::string d = difftest::run_family({"twopairs", insns, difftest::Values::Bits, 3, 31});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, CompareAndSwapPairRefusesUnalignedAddresses) {
    std::string src = R"(
        .text
        .global _start
_start: adrp x1, buf
        add x1, x1, :lo12:buf
        add x1, x1, #8
        casp x2, x3, x4, x5, [x1]
        mov x8, #93
        svc #0
        .data
        .balign 16
buf:    .space 64
    )";
    std::string log;
    std::string path = guest::build_program(src, &log);
    ASSERT_FALSE(path.empty()) << log;
    guest::Process p;
    std::string err;
    ASSERT_TRUE(p.load(path, &err)) << err;
    guest::Result r = guest::run(p, [](int irq, cpu_state&) { return irq == INT_GPF; });
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_addr, guest::symbol_address(path, "buf") + 8);
}

TEST(JitMemory, ExclusivesAndAtomicsUnderFourThreadsGiveExactCounts) {
    // Three clones plus the main thread each add 20000 to three counters by a
    // load/store-exclusive loop, LDADD and a CAS loop.
    std::string src = R"(
        .text
        .global _start
_start: mov x19, #3
spawn:  ldr x0, =0x50f00
        adrp x1, stacks
        add x1, x1, :lo12:stacks
        lsl x2, x19, #12
        add x1, x1, x2
        mov x8, #220
        svc #0
        cbz x0, worker
        subs x19, x19, #1
        b.ne spawn
        bl work
wait:   adrp x1, done
        add x1, x1, :lo12:done
        ldar w2, [x1]
        cmp w2, #4
        b.ne wait
        mov x0, #1
        adrp x1, counters
        add x1, x1, :lo12:counters
        mov x2, #24
        mov x8, #64
        svc #0
        mov x0, #0
        mov x8, #94
        svc #0
worker: bl work
        mov x0, #0
        mov x8, #93
        svc #0
work:   adrp x9, counters
        add x9, x9, :lo12:counters
        mov x10, #20000
1:      ldaxr x11, [x9]
        add x11, x11, #1
        stlxr w12, x11, [x9]
        cbnz w12, 1b
        mov x13, #1
        add x14, x9, #8
        ldaddal x13, x15, [x14]
        add x14, x9, #16
2:      ldr x11, [x14]
        add x12, x11, #1
        mov x15, x11
        casal x15, x12, [x14]
        cmp x15, x11
        b.ne 2b
        subs x10, x10, #1
        b.ne 1b
        adrp x1, done
        add x1, x1, :lo12:done
        mov w2, #1
        ldadd w2, w3, [x1]
        ret
        .ltorg
        .data
        .balign 64
counters: .quad 0, 0, 0
done:   .word 0
        .bss
        .balign 4096
stacks: .space 4 * 4096
    )";
    guest::Result r = guest::run_source(src);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.out.size(), 24u);
    uint64_t counts[3];
    memcpy(counts, r.out.data(), 24);
    EXPECT_EQ(counts[0], 80000u);
    EXPECT_EQ(counts[1], 80000u);
    EXPECT_EQ(counts[2], 80000u);
}

TEST(JitMemory, AccessesAcrossA128GiBBoundaryMatchQemu) {
    // The TLB entry of a page at a multiple of 128 GiB is also the entry of
    // the page before it.  Each access first touches the upper page (a load
    // and a store of a byte, which would leave its translation in that
    // entry), then reaches across the boundary from below at every width
    // (the two pages are mapped apart, so their host pages need not be
    // neighbours);
    // the loaded values and the 64 bytes around the boundary are written
    // out and must be qemu's.
    const char* forms[] = {
        "ldrh w0, [x22, #-1]",  "ldr w0, [x22, #-3]",    "ldr x0, [x22, #-5]",          "ldr x0, [x22, #-1]",
        "ldrsw x0, [x22, #-2]", "ldrsh x0, [x22, #-1]",  "sub x26, x22, #12\nldp x0, x1, [x26]",     "sub x26, x22, #5\nldp w0, w1, [x26]",
        "sub x26, x22, #6\nldpsw x0, x1, [x26]", "ldr q0, [x22, #-9]\nfmov x0, d0\nmov x1, v0.d[1]", "sub x26, x22, #20\nldp q0, q1, [x26]\nfmov x0, d0\nfmov x1, d1",
        "strh w24, [x22, #-1]", "str w24, [x22, #-2]",   "str x24, [x22, #-7]",         "sub x26, x22, #9\nstp x24, x25, [x26]",
        "sub x26, x22, #6\nstp w24, w25, [x26]", "fmov d2, x24\nmov v2.d[1], x25\nstr q2, [x22, #-11]",
    };
    std::string body;
    for (const char* f : forms)
        body += std::string("ldrb w9, [x22]\nstrb w9, [x22]\nmov x0, #0\nmov x1, #0\n") + f +
                "\nstp x0, x1, [x23], #16\n";
    std::string src = std::string(R"(
        .text
        .global _start
_start: mov x0, #0x1ffffff000
        bl map_page
        mov x0, #0x2000000000
        bl map_page
        mov x22, #0x2000000000
        sub x21, x22, #32
        mov x9, #0
1:      add w10, w9, #0x81
        strb w10, [x21, x9]
        add x9, x9, #1
        cmp x9, #64
        b.ne 1b
        ldr x24, =0x1122334455667788
        ldr x25, =0x99aabbccddeeff00
        adrp x23, out
        add x23, x23, :lo12:out
)") + body + R"(
        ldp x0, x1, [x21]
        ldp x2, x3, [x21, #16]
        ldp x4, x5, [x21, #32]
        ldp x6, x7, [x21, #48]
        stp x0, x1, [x23]
        stp x2, x3, [x23, #16]
        stp x4, x5, [x23, #32]
        stp x6, x7, [x23, #48]
        mov x0, #1
        adrp x1, out
        add x1, x1, :lo12:out
        add x2, x23, #64
        sub x2, x2, x1
        mov x8, #64
        svc #0
        mov x0, #0
        mov x8, #93
        svc #0
map_page:
        mov x1, #4096
        mov x2, #3
        mov x3, #0x32
        mov x4, #-1
        mov x5, #0
        mov x8, #222
        svc #0
        ret
        .ltorg
        .bss
        .balign 16
out:    .space 1024
)";
    std::string log;
    std::string path = guest::build_program(src, &log);
    ASSERT_FALSE(path.empty()) << log;
    int status = -1;
    std::string want = guest::run_qemu(path, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(want.size(), 16 * (sizeof forms / sizeof forms[0]) + 64);
    guest::Process p;
    std::string err;
    ASSERT_TRUE(p.load(path, &err)) << err;
    guest::Result r = guest::run(p);
    ASSERT_EQ(r.error, "");
    for (size_t i = 0; i < want.size() && i < r.out.size(); i += 16)
        EXPECT_EQ(r.out.substr(i, 16), want.substr(i, 16))
            << (i / 16 < sizeof forms / sizeof forms[0] ? forms[i / 16] : "bytes around the boundary");
    EXPECT_EQ(r.out.size(), want.size());
}

TEST(JitMemory, LoadCompareAndBranchOnTheBaseTheGadgetBeforeLeftRunsAsQemuDoes) {
    // A load-compare-and-branch whose base the gadget before left in the
    // value register: a select from a pair, a CBZ going on past its branch
    // (the test keeps what the gadget before it left), every condition
    // (signed and unsigned) at each width, both operand orders and the
    // immediate form, a negative offset, the loaded register being the
    // base, a load across the end of a page (the slow member), and a tree
    // walk whose body the block repeats.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\nstr x2, [x1, #16]\nstr w3, [x1, #44]\n"
                             "add x9, x1, #8\nstp x9, x1, [x1, #64]\ncmp x2, x3\n";
    // Each leaves x7 in the value register: scratch + 8 or scratch (the
    // last a load-and-CBZ).
    const char* producers[] = {"ldp x6, x7, [x1, #64]\ncsel x7, x7, x6, lo",
                               "ldp x6, x7, [x1, #64]\ncsel x7, x6, x7, hs\ncbz x7, 9f", "ldr x7, [x1, #64]\ncbz x7, 9f"};
    const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    const char* loads[] = {"ldr x0, [x7, #8]\ncmp x0, x3", "ldr w0, [x7, #36]\ncmp w3, w0", "ldrh w0, [x7, #10]\ncmp w0, #0x80",
                           "ldurb w0, [x7, #-1]\ncmp w0, w2", "ldr x7, [x7, #8]\ncmp x7, x2"};
    std::vector<std::string> insns;
    for (const char* p : producers)
        for (const char* l : loads)
            for (const char* c : conds)
                insns.push_back(base + p + "\n" + l + "\nb." + c + " 9f\nmov x5, #1\n9:\neor x4, x0, x7");
    const char* more[] = {
        // across the end of the scratch page
        "adrp x7, scratch+4094\nadd x7, x7, :lo12:scratch+4094\ncbz x7, 9f\nldr w0, [x7, #-2]\ncmp w0, w3\nb.ne 9f\n"
        "mov x5, #1\n9:",
        "adrp x7, scratch+4092\nadd x7, x7, :lo12:scratch+4092\ncbz x7, 9f\nldr x0, [x7]\ncmp x0, #5\nb.hs 9f\n"
        "mov x5, #1\n9:",
        // a search of a three-node tree (next, left, right, key) for x3's
        // low bits, found or not: the key load takes the chosen child
        "add x10, x1, #32\nadd x11, x1, #64\nmov x4, #2\nstr x4, [x1, #24]\nmov x4, #1\nstr x4, [x10, #24]\n"
        "mov x4, #3\nstr x4, [x11, #24]\nstp x10, x11, [x1, #8]\nstp xzr, xzr, [x10, #8]\nstp xzr, xzr, [x11, #8]\n"
        "and x3, x3, #3\nmov x0, x1\nb 2f\n1: ldp x6, x0, [x0, #8]\ncsel x0, x0, x6, ls\n"
        "cbz x0, 3f\n2: ldr x7, [x0, #24]\ncmp x7, x3\nb.ne 1b\n3:",
        "add x10, x1, #32\nadd x11, x1, #64\nmov w4, #20\nstr w4, [x1, #24]\nmov w4, #10\nstr w4, [x10, #24]\n"
        "mov w4, #30\nstr w4, [x11, #24]\nstp x10, x11, [x1, #8]\nstp xzr, xzr, [x10, #8]\nstp xzr, xzr, [x11, #8]\n"
        "and x3, x3, #31\nmov x0, x1\nb 2f\n1: ldp x6, x0, [x0, #8]\ncsel x0, x6, x0, gt\ncbz x0, 3f\n"
        "2: ldr w7, [x0, #24]\ncmp w3, w7\nb.ne 1b\n3:",
    };
    for (const char* m : more) insns.push_back(base + m);
    // A run of register instructions whose member writing the load's base
    // is not its last (it goes last, the others do not read it): a plain
    // and a sign-extended index, negative, across the end of the page; and
    // members that read the base and keep it in its place.
    const char* runs[] = {
        "and x10, x2, #0xff\nadd x11, x1, x10\nmov w6, #-3\nstr x3, [x1, #40]\nadd x9, x11, #8\nmov w14, w10\n"
        "sxtw x12, w3\nldrb w0, [x9, w6, sxtw]\ncmp w0, w3\nb.{c} 9f\nmov x5, #1\n9:\nadd x4, x9, x14",
        "and x10, x3, #0xf8\nmov x6, #2\nadd x9, x1, x10\nmov x14, x6\nldrh w0, [x9, x6]\ncmp w2, w0\nb.{c} 9f\n"
        "mov x5, #1\n9:\nadd x4, x9, x14",
        "mov x6, #1\nadd x9, x1, #4094\nmov x14, #3\nldrh w0, [x9, w6, sxtw]\ncmp w0, #0x80\nb.{c} 9f\nmov x5, #1\n9:",
        "mov x6, #8\nadd x9, x1, #8\nadd x14, x9, #1\nldr x0, [x9, x6]\ncmp x0, x3\nb.{c} 9f\nmov x5, #1\n9:\n"
        "add x4, x9, x14",
    };
    for (const char* r : runs)
        for (const char* c : {"eq", "ne", "hs", "lt"}) {
            std::string code = r;
            code.replace(code.find("{c}"), 3, c);
            insns.push_back(base + code);
        }
    // A hash chain's walk: the base recomputed from the link just loaded,
    // the body repeated in its block.
    insns.push_back(base +
                    "and w10, w3, #0xff\nstrb w10, [x1, #29]\nmov w4, #4\nmov w6, #-1\nmov w13, #12\n"
                    "1: add x9, x1, w4, uxth\nmov w14, w4\nsxtw x12, w6\nldrb w0, [x9, w6, sxtw]\ncmp w0, w10\n"
                    "b.eq 2f\nadd w4, w4, #4\nsubs w13, w13, #1\nb.ne 1b\n2:\nadd x5, x4, x14");
    std::string d = difftest::run_family({"loadcmpfwd", insns, difftest::Values::Bits, 3, 23});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, LoadCompareAndBranchOnAForwardedBaseThatFaultsNamesTheLoad) {
    // The base came from the value register (a select from a pair, or a
    // CBZ going on): the fault is the load's, at the base the select or
    // the instruction before the CBZ wrote, with nothing loaded.  x1
    // points at an unmapped page.
    const struct {
        const char* code;
        uint64_t base, offset;  // x4 and the fault, into the unmapped page
    } cases[] = {
        {"stp x1, x3, [x3, #8]\ncmp x2, x2\nldp x6, x4, [x3, #8]\ncsel x4, x6, x4, eq\n"
         "faulting: ldr x0, [x4, #24]\ncmp x0, x2\nb.ne 1f\n1:", 0, 24},
        {"add x4, x1, #16\ncbz x4, 1f\nfaulting: ldr w0, [x4, #4]\ncmp w0, #3\nb.lo 1f\n1:", 16, 20},
        {"add x4, x1, #8\ncbz x4, 1f\nfaulting: ldurh w0, [x4, #-2]\ncmp w2, w0\nb.gt 1f\n1:", 8, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " adrp x1, victim\n adrp x3, good\n add x3, x3, :lo12:good\n mov x0, #7\n mov x2, #2\n") +
                          c.code + "\n mov x8, #93\n svc #0\n .data\n .balign 8\ngood: .quad 0x1234, 0, 0\n"
                          " .bss\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        const std::string& path = f.path;
        guest::Result& r = f.r;
        uint64_t victim = guest::symbol_address(path, "victim");
        uint64_t x0 = f.at.regs[0];
        uint64_t x4 = f.at.regs[4];
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, victim + c.offset);
        EXPECT_FALSE(r.fault_is_write);
        EXPECT_EQ(x0, 7u);
        EXPECT_EQ(x4, victim + c.base);
        EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(path, "faulting"));
    }
}

TEST(JitMemory, LoadCompareAndBranchRunsAsQemuDoes) {
    // A load whose register a compare and a conditional branch use next
    // runs as one gadget: every condition, both operand orders and the
    // immediate form, each width and address form, values stored from the
    // random registers first (zero, all ones, sign bits), a load across a
    // page, a branch back that repeats the body, and the zero register and
    // wider compares that stay apart.
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
    const char* conds[] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    std::vector<std::string> forms;
    for (const char* c : conds) {
        forms.push_back(std::string("str x2, [x1, #16]\nldr x0, [x1, #16]\ncmp x0, x3\nb.") + c + " 1f\nmov x5, #1\n1:");
        forms.push_back(std::string("str w2, [x1, #8]\nldr w0, [x1, #8]\ncmp w3, w0\nb.") + c + " 1f\nmov x5, #1\n1:");
        forms.push_back(std::string("strh w2, [x1, #6]\nmov x6, #3\nldrh w0, [x1, x6, lsl #1]\ncmp w0, #0x80\nb.") + c +
                        " 1f\nmov x5, #1\n1:");
    }
    const char* more[] = {
        "ldrb w0, [x1, #5]\ncmp w0, #6\nb.eq 1f\nmov x5, #1\n1:",
        "ldrb w0, [x1, #5]\ncmp w0, #7\nb.eq 1f\nmov x5, #1\n1:",
        "strb w2, [x1, #7]\nmov x6, #-1\nadd x7, x1, #8\nldrb w0, [x7, w6, sxtw]\ncmp w0, w3\nb.hi 1f\nmov x5, #1\n1:",
        "mov x6, #6\nldrh w0, [x1, x6]\ncmp w2, w0\nb.ge 1f\nmov x5, #1\n1:",
        "mov x6, #2\nmovk x6, #0xffff, lsl #32\nldrh w0, [x1, w6, uxtw #1]\ncmp w0, #0x605\nb.ne 1f\nmov x5, #1\n1:",
        "mov x6, #2\nldr w0, [x1, w6, uxtw]\ncmp w0, w3\nb.lt 1f\nmov x5, #1\n1:",
        "mov x6, #-2\nadd x7, x1, #16\nldr x0, [x7, w6, sxtw #3]\ncmp x0, x2\nb.lo 1f\nmov x5, #1\n1:",
        "add x7, x1, #9\nldurb w0, [x7, #-1]\ncmp w0, w3\nb.ls 1f\nmov x5, #1\n1:",
        "str x2, [sp, #8]\nldr x0, [sp, #8]\ncmp x0, #0\nb.eq 1f\nmov x5, #1\n1:",
        "ldr w0, [x1]\ncmp w0, w0\nb.eq 1f\nmov x5, #1\n1:",
        "ldr w0, [x1, #4]\ncmp w2, w0\nb.gt 1f\nmov x0, #9\n1:",
        // across the end of the scratch page
        "adrp x7, scratch+4094\nadd x7, x7, :lo12:scratch+4094\nstrh w2, [x7]\nldrh w0, [x7]\ncmp w0, w3\nb.ne 1f\nmov x5, #1\n1:",
        "adrp x7, scratch+4092\nadd x7, x7, :lo12:scratch+4092\nldr x0, [x7]\ncmp x0, x3\nb.hs 1f\nmov x5, #1\n1:",
        // loops: the body is repeated in the block
        "mov x6, #0\n1: add x6, x6, #1\nldrb w0, [x1, x6]\ncmp w0, #7\nb.lo 1b",
        "mov x6, #0\nmov w7, #5\n1: add x6, x6, #1\nldrb w0, [x1, x6]\ncmp w7, w0\nb.hi 1b",
        "mov x6, #0\n1: add x6, x6, #1\nldrb w0, [x1, x6]\ncmp w0, #3\nb.eq 2f\ncmp x6, #30\nb.lo 1b\n2:",
        // not fused: the zero register, a wider compare, a sign-extending load
        "ldr w0, [x1, #4]\ncmp w0, wzr\nb.ne 1f\nmov x5, #1\n1:",
        "ldr w0, [x1, #4]\ncmp x0, x3\nb.ne 1f\nmov x5, #1\n1:",
        "ldrsb w0, [x1, #4]\ncmp w0, w3\nb.lt 1f\nmov x5, #1\n1:",
    };
    for (const char* m : more) forms.push_back(m);
    std::vector<std::string> insns;
    for (auto& f : forms) insns.push_back(base + f);
    std::string d = difftest::run_family({"loadcmp", insns, difftest::Values::Bits, 3, 21});
    EXPECT_EQ(d, "") << d;
}

namespace {

// deflate's match-length loop: the bytes of two strings at S + k and M + k
// compared in rounds of n (the last step's loads pre-indexed by n), until
// they differ or S reaches E.  Registers S, M, A, B, E; x4 tells which way
// it left (k: the k-th step differed, 99: the end).  `beq` has a bit per
// step laid out as a B.EQ to the next step with its exit after it (else a
// B.NE to an exit out of line); `swap_bytes` compares B with A,
// `swap_end` S with E (B.LO, else E with S, B.HI); `gap` skips that step's
// offset (a near miss); `page` puts H near the end of a page, so that the
// steps run on in the next.
struct MatchLoop {
    unsigned n, beq;
    bool swap_bytes, swap_end;
    int gap;
    bool page;
};

std::string match_length_loop(const MatchLoop& l, const std::vector<std::string>& r, const std::string& id) {
    const std::string S = r[0], M = r[1], A = r[2], B = r[3], E = r[4];
    std::string out, late;
    // (Entered through a branch, so that nothing before H takes it into a
    // gadget of its own.)
    out += "b " + id + "h\n";
    if (l.page) out += ".p2align 12\n.skip 4064\n";
    out += id + "h:\n";
    for (unsigned k = 1; k <= l.n; k++) {
        const unsigned off = (int)k == l.gap ? k + 1 : k;
        const std::string o = std::to_string(off), ks = std::to_string(k);
        if (k < l.n)
            out += id + "s" + ks + ":\nldrb w" + A + ", [x" + S + ", #" + o + "]\nldrb w" + B + ", [x" + M + ", #" + o + "]\n";
        else
            out += id + "s" + ks + ":\nldrb w" + A + ", [x" + S + ", #" + o + "]!\nldrb w" + B + ", [x" + M + ", #" + o + "]!\n";
        out += l.swap_bytes ? "cmp w" + B + ", w" + A + "\n" : "cmp w" + A + ", w" + B + "\n";
        const std::string next = k < l.n ? id + "s" + std::to_string(k + 1) : id + "c";
        if (l.beq >> (k - 1) & 1) {
            out += "b.eq " + next + "\nmov x4, #" + ks + "\nb " + id + "d\n";
        } else {
            out += "b.ne " + id + "e" + ks + "\n";
            late += id + "e" + ks + ":\nmov x4, #" + ks + "\nb " + id + "d\n";
        }
    }
    out += id + "c:\n";
    out += l.swap_end ? "cmp x" + S + ", x" + E + "\nb.lo " + id + "h\n" : "cmp x" + E + ", x" + S + "\nb.hi " + id + "h\n";
    out += "mov x4, #99\nb " + id + "d\n" + late + id + "d:\n";
    return out;
}

}  // namespace

TEST(JitMemory, MatchLengthLoopsRunAsQemuDoes) {
    // Strings at S and M (in the scratch page, the last one running into
    // the page after it) equal for `len` bytes from S + 1 but at `diff`
    // (relative to S, 0: none), E at S + end.  The strings differ at every
    // step of the first round and in later ones, or reach the end exactly
    // at a round's end or inside one; deflate's own layout, rounds of four
    // and two, compares either way round, a loop whose steps run into the
    // next page of code, a near miss (which must not take the loop gadget,
    // while every other loop takes it for its number of steps), and a walk
    // of a string with itself past several thousand rounds.
    const struct {
        MatchLoop l;
        unsigned s, m, len, diff, end;
    } cases[] = {
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 1, 64},
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 2, 64},
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 3, 64},
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 4, 64},
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 5, 64},
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 6, 64},
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 7, 64},
        {{8, 0xfe, false, false, 0, false}, 0, 2048, 80, 8, 64},
        {{8, 0x7e, false, false, 0, false}, 100, 3000, 300, 29, 258},
        {{8, 0x7e, false, false, 0, false}, 100, 3000, 300, 40, 258},
        {{8, 0x7e, false, false, 0, false}, 100, 3000, 300, 0, 40},
        {{8, 0x7e, false, false, 0, false}, 100, 3000, 300, 0, 37},
        {{4, 0x0, true, true, 0, false}, 7, 1301, 100, 11, 96},
        {{4, 0xf, true, false, 0, false}, 7, 1301, 100, 0, 50},
        {{2, 0x1, false, true, 0, false}, 7, 1301, 100, 10, 96},
        {{8, 0x7e, false, false, 0, false}, 4060, 1000, 60, 41, 56},
        {{8, 0x7e, false, false, 0, false}, 500, 4070, 60, 0, 56},
        {{8, 0x7e, false, false, 0, true}, 0, 2048, 80, 13, 64},
        {{8, 0x7e, false, false, 3, false}, 0, 2048, 80, 13, 64},
    };
    const std::vector<std::vector<std::string>> layouts = {{"2", "1", "15", "14", "6"}, {"20", "9", "11", "12", "13"}};
    std::vector<std::string> insns, gadgets;
    auto loop_gadget = [](const MatchLoop& l) {
        return l.gap ? std::string("!gadget_match_length_loop") : "gadget_match_length_loop<" + std::to_string(l.n) + "u>";
    };
    int id = 0;
    for (const auto& r : layouts) {
        const std::string S = r[0], M = r[1], E = r[4];
        for (const auto& c : cases) {
            std::string setup = "adrp x" + S + ", scratch\nadd x" + S + ", x" + S + ", :lo12:scratch\nadd x" + M + ", x" + S +
                                ", #" + std::to_string(c.m) + "\nadd x" + S + ", x" + S + ", #" + std::to_string(c.s) +
                                "\nmov x7, #1\n9:\nstrb w7, [x" + S + ", x7]\nstrb w7, [x" + M + ", x7]\nadd x7, x7, #1\n"
                                "cmp x7, #" + std::to_string(c.len) + "\nb.ls 9b\n";
            if (c.diff) setup += "mov w7, #0xa5\nstrb w7, [x" + M + ", #" + std::to_string(c.diff) + "]\n";
            setup += "add x" + E + ", x" + S + ", #" + std::to_string(c.end) + "\n";
            insns.push_back(setup + match_length_loop(c.l, r, "ml" + std::to_string(id++)));
            gadgets.push_back(loop_gadget(c.l));
        }
        // A string against itself (S and M the same address) in the output
        // buffer, past the gadget's run of rounds.
        insns.push_back("adrp x" + S + ", outbuf\nadd x" + S + ", x" + S + ", :lo12:outbuf\nmov x" + M + ", x" + S +
                        "\nmov x7, #36000\nadd x" + E + ", x" + S + ", x7\n" + match_length_loop({8, 0x7e, false, false, 0, false}, r,
                                                                               "ml" + std::to_string(id++)));
        gadgets.push_back("gadget_match_length_loop<8u>");
    }
    std::string d = difftest::run_family({"matchlen", insns, difftest::Values::Bits, 1, 71}, gadgets);
    EXPECT_EQ(d, "") << d;
}

namespace {

// The program of `f` stopped at its first fault: an access (a write or a
// load) to its symbol `victim` by the instruction at `pc`.
void expect_fault_at_victim(const Faulted& f, bool write, uint64_t pc) {
    EXPECT_EQ(f.r.last_interrupt, INT_GPF);
    EXPECT_EQ(f.r.fault_addr, guest::symbol_address(f.path, "victim"));
    EXPECT_EQ(f.r.fault_is_write, write);
    EXPECT_EQ(f.r.fault_insn_pc, pc);
}

}  // namespace

TEST(JitMemory, MatchLengthLoopThatFaultsNamesTheLoad) {
    // `victim` is unmapped between two mapped pages of equal bytes.  One
    // string runs into it at a step's first load or its second (the last
    // step's pre-indexed loads, H's own, in the first round or a later
    // one): the load faults with the steps before it done, the flags those
    // of the last compare (of the bytes, or of the end) or, before any,
    // what they were (the CMP ahead of the loop's, N alone).
    const struct {
        int s, m;        // relative to victim, or (m > 4096) to `other`
        unsigned step;   // the faulting load's step, and which of its two
        bool second;
        int s_at, m_at;  // S and M at the fault, relative to their starts
        uint32_t nzcv;
    } cases[] = {
        {-20, 5000, 4, false, 16, 16, NZCV_Z | NZCV_C},
        {-1000, -16, 8, true, 16, 8, NZCV_Z | NZCV_C},
        {-9, 5000, 1, false, 8, 8, NZCV_C},
        {-1, 5000, 1, false, 0, 0, NZCV_N},
        {-2000, -9, 1, true, 8, 8, NZCV_C},
    };
    const std::vector<std::string> r = {"2", "1", "15", "14", "6"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.s) + " " + std::to_string(c.m));
        auto at = [](int v) {
            return v > 4096 ? "adrp x9, other\nadd x9, x9, #" + std::to_string(v - 4096) + "\n"
                            : "adrp x9, victim\nsub x9, x9, #" + std::to_string(-v) + "\n";
        };
        std::string src = ".text\n.global _start\n_start:\nadrp x0, victim\nmov x1, #4096\nmov x8, #215\nsvc #0\n" + at(c.s) +
                          "mov x2, x9\n" + at(c.m) +
                          "mov x1, x9\nmov x20, x2\nmov x21, x1\nadd x6, x2, #4000\nmov w15, #7\nmov w14, #9\n"
                          "mov x9, #1\ncmp x9, #2\n" +
                          match_length_loop({8, 0x7e, false, false, 0, false}, r, "ml") +
                          "mov x8, #93\nsvc #0\n.data\n.balign 4096\n.fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\n"
                          "other: .fill 4096, 1, 0x41\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        expect_fault_at_victim(f, false, guest::symbol_address(f.path, "mls" + std::to_string(c.step)) + (c.second ? 4 : 0));
        EXPECT_EQ(f.at.regs[2] - f.at.regs[20], (uint64_t)c.s_at);
        EXPECT_EQ(f.at.regs[1] - f.at.regs[21], (uint64_t)c.m_at);
        // Before any compare, A and B as they were; after, the bytes.
        EXPECT_EQ(f.at.regs[15], c.s_at || c.step > 1 ? 0x41u : 7u);
        EXPECT_EQ(f.at.regs[14], c.s_at || c.step > 1 ? 0x41u : 9u);
        EXPECT_EQ(f.at.nzcv, c.nzcv);
    }
}

TEST(JitMemory, HashTableSlidesRunAsQemuDoes) {
    // deflate's slide of a table of halfword entries (by pointer, or by an
    // index counting up to an immediate): every entry at or above K taken
    // down by K2, any other set to Z - K2, and the table read back into a
    // checksum (x10).  The first entries sit at the bounds (K - 1, K, K +
    // 1, 0 and 0xffff), the rest spread.  Tables in the scratch page, one
    // running into the next page, one not aligned (an entry across the
    // two), and one longer than a run of the gadget in memory of its own
    // (in the output buffer it would write over the results before it);
    // the select written either way, the loop's compare either way round,
    // Z the zero register, and a near miss (a signed select) that must
    // not take the gadget while all the others must.
    const struct {
        bool indexed;
        const char* select;  // "hs": CSEL V, V, Z, HS; "lo": CSEL V, Z, V, LO; else as written
        bool swap_end;
        const char *k, *k2, *z;
        int at;  // offset into scratch, -1: a table of its own
        unsigned n;
    } cases[] = {
        {false, "hs", false, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", 64, 200},
        {true, "hs", false, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", 64, 200},
        {false, "lo", true, "#0x100", "#0x8, lsl #12", "0x1234", 64, 37},
        {true, "lo", false, "#0xfff", "#0x1", "zr", 100, 1},
        {false, "hs", false, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", 4000, 100},
        {false, "hs", true, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", 4001, 20},
        {true, "hs", false, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", 4001, 20},
        {false, "hs", false, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", -1, 17000},
        {true, "hs", false, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", -1, 17000},
        {false, "ge", false, "#0x8, lsl #12", "#0x8, lsl #12", "0xffff8000", 64, 20},
    };
    // V, the pointer (or base, index), Z, E.
    const std::vector<std::vector<std::string>> layouts = {{"0", "1", "2", "4", "3"}, {"12", "13", "17", "14", "15"}};
    std::vector<std::string> insns, gadgets;
    for (const auto& r : layouts) {
        const std::string V = r[0], P = r[1], I = r[2], Z = r[3], E = r[4];
        for (const auto& c : cases) {
            const std::string n = std::to_string(c.n), z = std::string(c.z) == "zr" ? "wzr" : "w" + Z;
            // (Each snippet is laid out once per input: the long tables
            // share one.)
            std::string src = c.at < 0 ? ".ifndef slide_big\n.pushsection .bss\n.balign 4096\nslide_big: .space 36864\n"
                                         ".popsection\n.endif\nadrp x11, slide_big\nadd x11, x11, :lo12:slide_big\n"
                                       : "adrp x11, scratch\nadd x11, x11, :lo12:scratch\nadd x11, x11, #" +
                                             std::to_string(c.at) + "\n";
            // The entries: i * 0x2f13, the first five at the bounds.
            src += "mov x7, #0\nmov w9, #0x2f13\n9:\nmul w8, w7, w9\nstrh w8, [x11, x7, lsl #1]\nadd x7, x7, #1\n"
                   "mov x8, #" + n + "\ncmp x7, x8\nb.ne 9b\n";
            const char* bounds[] = {"0x7fff", "0x8000", "0x8001", "0", "0xffff"};
            for (unsigned b = 0; b < 5 && b < c.n; b++)
                src += std::string("mov w8, #") + bounds[b] + "\nstrh w8, [x11, #" + std::to_string(2 * b) + "]\n";
            if (std::string(c.z) != "zr") src += "mov w" + Z + ", #" + c.z + "\n";
            const std::string select = std::string(c.select) == "lo" ? "csel w" + V + ", " + z + ", w" + V + ", lo"
                                                                     : "csel w" + V + ", w" + V + ", " + z + ", " + c.select;
            const std::string body = "cmp w" + V + ", " + c.k + "\n" + select + "\nsub w" + V + ", w" + V + ", " + c.k2 + "\n";
            if (!c.indexed) {
                src += "mov x" + P + ", x11\nmov x8, #" + std::to_string(2 * c.n) + "\nadd x" + E + ", x11, x8\nb 7f\n7:\n"
                       "ldrh w" + V + ", [x" + P + "]\n" + body + "strh w" + V + ", [x" + P + "], #2\n" +
                       (c.swap_end ? "cmp x" + P + ", x" + E : "cmp x" + E + ", x" + P) + "\nb.ne 7b\n";
            } else {
                const unsigned limit = c.n + 5 < 4096 ? c.n + 5 : 0x5000, start = limit - c.n;
                const std::string cmp_limit = limit < 4096 ? "#" + std::to_string(limit) : "#0x5, lsl #12";
                src += "mov x" + I + ", #" + std::to_string(start) + "\nsub x" + P + ", x11, x" + I + ", lsl #1\nb 7f\n7:\n"
                       "ldrh w" + V + ", [x" + P + ", x" + I + ", lsl #1]\n" + body + "strh w" + V + ", [x" + P + ", x" + I +
                       ", lsl #1]\nadd x" + I + ", x" + I + ", #1\ncmp x" + I + ", " + cmp_limit + "\nb.ne 7b\n";
            }
            // (The flags the loop left go into x9 before the checksum.)
            src += "mrs x9, nzcv\nmov x7, #0\nmov x10, #0\n6:\nldrh w8, [x11, x7, lsl #1]\neor x10, x8, x10, ror #7\n"
                   "add x7, x7, #1\nmov x8, #" + n + "\ncmp x7, x8\nb.ne 6b\nmsr nzcv, x9\n";
            insns.push_back(src);
            const char* gadget = c.indexed ? "gadget_slide_loop<true>" : "gadget_slide_loop<false>";
            gadgets.push_back(std::string(c.select) == "ge" ? "!gadget_slide_loop" : gadget);
        }
    }
    std::string d = difftest::run_family({"slide", insns, difftest::Values::Bits, 2, 73}, gadgets);
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, HashTableSlideThatFaultsNamesTheAccess) {
    // The table runs into `victim`, unmapped (the load faults, by pointer
    // or by index) or made read-only (the store does), two entries before
    // it slid: V holds the last entry stored, or the one the faulting store
    // would store, and the flags are the loop's compare's, or the body's;
    // a faulting store leaves its entry as it was.  Entries are 0x4141,
    // below K, so each becomes Z - K2 = 0xffff0000.
    const struct {
        bool indexed, read_only;
        const char* label;
        uint32_t nzcv;
    } cases[] = {
        {false, false, "load", NZCV_C},
        {true, false, "load", NZCV_N},
        {false, true, "store", NZCV_N},
        {true, true, "store", NZCV_N},
    };
    const auto slide_loop = [](bool indexed) { return indexed ? "gadget_slide_loop<true>" : "gadget_slide_loop<false>"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.indexed ? " indexed" : ""));
        std::string src = std::string(".text\n.global _start\n_start:\nadrp x0, victim\nmov x1, #4096\n") +
                          (c.read_only ? "mov x2, #1\nmov x8, #226\n" : "mov x8, #215\n") +
                          "svc #0\nadrp x11, victim\nsub x11, x11, #4\nmov w4, #0xffff8000\nmov x0, #7\n";
        const std::string body = "cmp w0, #0x8, lsl #12\ncsel w0, w0, w4, hs\nsub w0, w0, #0x8, lsl #12\n";
        if (!c.indexed)
            src += "mov x1, x11\nadd x3, x11, #100\nb load\nload:\nldrh w0, [x1]\n" + body +
                   "store:\nstrh w0, [x1], #2\ncmp x3, x1\nb.ne load\n";
        else
            src += "mov x1, #0\nmov x2, x11\nb load\nload:\nldrh w0, [x2, x1, lsl #1]\n" + body +
                   "store:\nstrh w0, [x2, x1, lsl #1]\nadd x1, x1, #1\ncmp x1, #50\nb.ne load\n";
        src += "mov x8, #93\nsvc #0\n.data\n.balign 4096\n.fill 4096, 1, 0x41\nvictim: .fill 4096, 1, 0x41\n"
               ".fill 4096, 1, 0x41\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        expect_fault_at_victim(f, c.read_only, guest::symbol_address(f.path, c.label));
        const uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(f.at.regs[0], 0xffff0000u);
        if (c.indexed)
            EXPECT_EQ(f.at.regs[1], 2u);
        else
            EXPECT_EQ(f.at.regs[1], victim);
        EXPECT_EQ(f.at.nzcv, c.nzcv);
        uint16_t slid[2] = {1, 1};
        ASSERT_EQ(f.p.read(victim - 4, slid, 4), 0);
        EXPECT_EQ(slid[0], 0u);
        EXPECT_EQ(slid[1], 0u);
        if (c.read_only) {
            uint16_t kept = 0;
            ASSERT_EQ(f.p.read(victim, &kept, 2), 0);
            EXPECT_EQ(kept, 0x4141u);
        }
        const uint64_t load = guest::symbol_address(f.path, "load");
        EXPECT_EQ(guest::check_gadgets(guest::gadget_map(f.p).in(load, load + 4), slide_loop(c.indexed)), "");
    }

    // A table running from a page of data into one of translated code, a
    // function called before the slide: its stores leave the gadget (the
    // page takes no stores from it) and drop the function's block, so that
    // the call after the slide runs the new bytes.  The function's first
    // word is slid from ADD X0, X0, #34 into ADD W0, W0, #2 (every
    // halfword at or above 0x8000 loses that bit, any other becomes 0), and
    // nothing flushes the instruction cache: the stores alone must do.
    // Both calls add to 5: 39 + 7, or 39 + 39 from the stale block.
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "code page, indexed" : "code page");
        const std::string body = "cmp w0, #0x8, lsl #12\ncsel w0, w0, w4, hs\nsub w0, w0, #0x8, lsl #12\n";
        std::string src = ".text\n.global _start\n_start:\nmov x0, #5\nbl fn\nmov x19, x0\nadrp x11, table\n"
                          "add x11, x11, :lo12:table\nmov w4, #0xffff8000\n";
        if (!indexed)
            src += "mov x1, x11\nadd x3, x11, #128\nb load\nload:\nldrh w0, [x1]\n" + body +
                   "strh w0, [x1], #2\ncmp x3, x1\nb.ne load\n";
        else
            src += "mov x1, #0\nmov x2, x11\nb load\nload:\nldrh w0, [x2, x1, lsl #1]\n" + body +
                   "strh w0, [x2, x1, lsl #1]\nadd x1, x1, #1\ncmp x1, #64\nb.ne load\n";
        src += "mov x0, #5\nbl fn\nadd x0, x0, x19\nmov x8, #93\nsvc #0\n"
               ".section .text.rwx, \"awx\"\n.balign 4096\n.skip 4032\n"
               "table: .rept 32\n.hword 0x9234\n.endr\n.rept 30\n.hword 0x1111\n.endr\n"
               "fn: .inst 0x91008800\nret\n";
        std::string log, err;
        const std::string path = guest::build_program(src, &log);
        ASSERT_NE(path, "") << log;
        int status = -1;
        guest::run_qemu(path, &status);
        EXPECT_EQ(status, 46);
        guest::Process p;
        ASSERT_TRUE(p.load(path, &err)) << err;
        guest::Result r = guest::run(p);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.exit_code, 46);
        const uint64_t table = guest::symbol_address(path, "table");
        uint16_t slid[64];
        ASSERT_EQ(p.read(table, slid, sizeof slid), 0);
        for (unsigned i = 0; i < 64; i++) {
            const uint16_t want = i < 32 ? 0x1234 : i < 62 ? 0 : i == 62 ? 0x0800 : 0x1100;
            EXPECT_EQ(slid[i], want) << "entry " << i;
        }
        const uint64_t load = guest::symbol_address(path, "load");
        EXPECT_EQ(guest::check_gadgets(guest::gadget_map(p).in(load, load + 4), slide_loop(indexed)), "");
    }
}

namespace {
// The register list of a structure access: `count` registers from v`first`
// (wrapping past v31) of arrangement `t`.
std::string structure_list(unsigned first, unsigned count, const char* t) {
    std::string l = "{";
    for (unsigned i = 0; i < count; i++) l += (i ? ", v" : "v") + std::to_string((first + i) % 32) + "." + t;
    return l + "}";
}
}  // namespace

TEST(JitMemory, StructureLoadsAndStoresOfEveryFormRunAsQemuDoes) {
    // LD2-LD4 and ST2-ST4 of every arrangement: each element lands in (or
    // comes from) its own register and lane, the upper halves of 64-bit
    // forms are cleared, register lists wrap past v31, and the base steps
    // by the immediate or a register.  Stores are read back through the
    // scratch bytes the harness compares, and with LD1.
    const char* arrangements[] = {"8b", "16b", "4h", "8h", "2s", "4s", "2d"};
    const std::string base = "adrp x1, scratch\nadd x1, x1, :lo12:scratch\n";
    std::vector<std::string> insns;
    for (unsigned count = 2; count <= 4; count++) {
        const std::string n = std::to_string(count);
        for (const char* t : arrangements) {
            bool full = strcmp(t, "8b") && strcmp(t, "4h") && strcmp(t, "2s");
            const std::string bytes = std::to_string(count * (full ? 16 : 8));
            insns.push_back(base + "ld" + n + " " + structure_list(0, count, t) + ", [x1]");
            insns.push_back(base + "ld" + n + " " + structure_list(30, count, t) + ", [x1], #" + bytes);
            insns.push_back(base + "st" + n + " " + structure_list(3, count, t) + ", [x1]\nld1 " + structure_list(8, count, t) +
                            ", [x1]");
            insns.push_back(base + "mov x3, #24\nst" + n + " " + structure_list(31, count, t) + ", [x1], x3\nld" + n + " " +
                            structure_list(12, count, t) + ", [x1]");
        }
    }
    std::string d = difftest::run_family({"structures", insns, difftest::Values::Bits, 2, 29});
    EXPECT_EQ(d, "") << d;
    // The same across a page boundary: x1 lies n bytes before its end.
    std::vector<std::string> crossing;
    const char* forms[][2] = {
        {"4060", "ld4 {v0.16b, v1.16b, v2.16b, v3.16b}, [x1]\nst4 {v4.16b, v5.16b, v6.16b, v7.16b}, [x1]\n"
                 "ld4 {v8.16b, v9.16b, v10.16b, v11.16b}, [x1]"},
        {"4090", "ld3 {v0.4s, v1.4s, v2.4s}, [x1]\nst3 {v4.4s, v5.4s, v6.4s}, [x1], #48\nsub x1, x1, #48\nld3 {v8.4s, v9.4s, v10.4s}, [x1]"},
        {"4088", "ld2 {v0.2d, v1.2d}, [x1]\nst2 {v4.2d, v5.2d}, [x1]\nld1 {v8.2d, v9.2d}, [x1]"},
        {"4094", "ld4 {v0.4h, v1.4h, v2.4h, v3.4h}, [x1]\nst4 {v4.8b, v5.8b, v6.8b, v7.8b}, [x1]\n"
                 "ld2 {v8.8h, v9.8h}, [x1]"},
    };
    for (auto& f : forms)
        crossing.push_back(std::string("adrp x1, scratch+") + f[0] + "\nadd x1, x1, :lo12:scratch+" + f[0] + "\n" + f[1]);
    d = difftest::run_family({"structures crossing", crossing, difftest::Values::Bits, 3, 31});
    EXPECT_EQ(d, "") << d;
}

TEST(JitMemory, StructureAccessRunningIntoAnUnmappedPageChangesNoRegister) {
    // A structure load or store that starts in a mapped page and runs into
    // the unmapped `victim` faults at the victim's first byte, names the
    // access, and leaves the registers of the list and the base as they
    // were; a store writes none of its bytes in the first page either.
    // (That is the JIT's own way, a structure store made whole or not at
    // all: qemu stores the elements before the fault.)
    const struct {
        const char* code;
        unsigned before;  // bytes of the access before the victim
        bool write;
    } cases[] = {
        {"ld4 {v0.16b, v1.16b, v2.16b, v3.16b}, [x4], #64", 16, false},
        {"ld3 {v1.4s, v2.4s, v3.4s}, [x4]", 40, false},
        {"ld2 {v0.8b, v1.8b}, [x4], #16", 8, false},
        {"st4 {v0.8h, v1.8h, v2.8h, v3.8h}, [x4], #64", 48, true},
        {"st2 {v2.2d, v3.2d}, [x4]", 24, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string src = std::string(".text\n.global _start\n_start:\n adrp x0, victim\n mov x1, #4096\n mov x8, #215\n svc #0\n"
                                      " movi v0.16b, #0x11\n movi v1.16b, #0x22\n movi v2.16b, #0x33\n movi v3.16b, #0x44\n"
                                      " adrp x4, victim\n sub x4, x4, #") +
                          std::to_string(c.before) + "\nfaulting: " + c.code +
                          "\n mov x8, #93\n svc #0\n .data\n .balign 4096\n .space 4096\nvictim: .space 4096\n .space 4096\n";
        Faulted f;
        ASSERT_TRUE(run_to_fault(src, &f));
        uint64_t victim = guest::symbol_address(f.path, "victim");
        EXPECT_EQ(f.r.last_interrupt, INT_GPF);
        EXPECT_EQ(f.r.fault_addr, victim);
        EXPECT_EQ(f.r.fault_is_write != 0, c.write);
        EXPECT_EQ(f.r.fault_insn_pc, guest::symbol_address(f.path, "faulting"));
        EXPECT_EQ(f.at.regs[4], victim - c.before);
        for (unsigned v = 0; v < 4; v++)
            for (unsigned b = 0; b < 16; b++) EXPECT_EQ(f.at.vregs[v].b[b], 0x11 * (v + 1)) << "v" << v << " byte " << b;
        uint8_t before[64];
        ASSERT_EQ(f.p.read(victim - c.before, before, c.before), 0);
        for (unsigned b = 0; b < c.before; b++) EXPECT_EQ(before[b], 0) << "byte " << b << " before the victim";
    }
}
