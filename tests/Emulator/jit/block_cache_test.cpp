// Block cache behaviour: invalidation on code writes, chaining and
// unchaining, the return cache, the periodic stop, and the translator's
// consistency checks.
#include <gtest/gtest.h>
#include <gtest/gtest-death-test.h>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/jit_internal.h"
#include "Emulator/jit/zerudozu.h"
#include "block_gadgets.h"
#include "built.h"
#include "guest.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Loaded = guest::Built;

// Runs the program under the JIT and under qemu: the JIT's run ends with
// `x0` in x0 and qemu's process exits with its low byte.
void expect_exit_under_both(const char* src, int x0) {
    guest::Result r = guest::run_source(src);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, x0);
    std::string log;
    int status = -1;
    guest::run_qemu(guest::build_program(src, &log), &status);
    EXPECT_EQ(status, x0 & 0xff);
}

struct code_block* find_block(struct zerudozu* z, uint64_t start) {
    for (uint64_t i = 0; i < z->hash_size; i++) {
        struct list* head = &z->hash[i];
        if (!head->next) continue;
        for (struct list* n = head->next; n != head; n = n->next) {
            auto* b = reinterpret_cast<struct code_block*>(reinterpret_cast<char*>(n) - offsetof(struct code_block, hash_link));
            if (b->start == start) return b;
        }
    }
    return nullptr;
}

// Runs the program to its first fault; *reg receives x[n] as the fault left it.
guest::Result run_to_fault(Loaded& l, unsigned n, uint64_t* reg) {
    return guest::run(l.p, [&](int irq, cpu_state& cpu) {
        if (irq != INT_GPF) return false;
        *reg = cpu.regs[n];
        return true;
    });
}

// Runs the program to its first fault and checks that it is a memory fault
// at `addr`, raised by the instruction labelled `at`, with x[n] == want.
guest::Result expect_fault_at(Loaded& l, unsigned n, uint64_t want, uint64_t addr, const char* at) {
    uint64_t reg = 0;
    guest::Result r = run_to_fault(l, n, &reg);
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_addr, addr);
    EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(l.path, at));
    EXPECT_EQ(reg, want);
    return r;
}

}  // namespace

TEST(JitBlockCache, StoreIntoTranslatedCodeRetranslatesIt) {
    // patch_me returns 1; the program overwrites its first instruction with
    // "mov x0, #2" and calls it again.  Output "12" proves the stale block
    // was dropped.
    const char* src = R"(
        .text
        .global _start
_start: bl patch_me
        add x0, x0, #'0'
        adrp x1, out
        add x1, x1, :lo12:out
        strb w0, [x1]
        adr x2, patch_me
        ldr w3, new_insn
        str w3, [x2]
        dc cvau, x2
        ic ivau, x2
        isb
        bl patch_me
        add x0, x0, #'0'
        strb w0, [x1, #1]
        mov x0, #1
        mov x2, #2
        mov x8, #64
        svc #0
        mov x0, #0
        mov x8, #93
        svc #0
new_insn: mov x0, #2
        .section .text.rwx, "awx"
patch_me: mov x0, #1
        ret
        .data
out:    .space 2
    )";
    guest::Result r = guest::run_source(src);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "12");
    std::string log;
    std::string path = guest::build_program(src, &log);
    int status;
    EXPECT_EQ(guest::run_qemu(path, &status), "12");
}

TEST(JitBlockCache, CodeRewrittenFurtherOnInTheSameBlockRunsAsRewrittenAfterTheBarrier) {
    // The store, the cache maintenance and the ISB lie in one straight run
    // with the instruction they rewrite: "mov x0, #1" becomes
    // "mov x0, #42" before it is reached, so the exit status is 42.
    const char* src = R"(
        .section .text.rwx, "awx"
        .global _start
_start: adr x2, patched
        ldr w3, new_insn
        str w3, [x2]
        dc cvau, x2
        dsb ish
        ic ivau, x2
        dsb ish
        isb
patched: mov x0, #1
        mov x8, #93
        svc #0
new_insn: mov x0, #42
    )";
    expect_exit_under_both(src, 42);
}

TEST(JitBlockCache, ALoopThatRewritesItsBodySeesTheNewCodeNextIteration) {
    // Every iteration stores an instruction over the loop's first one, with
    // the cache maintenance and barrier the architecture asks for: the
    // original "add x5, x5, #1" for the first two, then
    // "add x5, x5, #100".  Three iterations add 1 and three add 100.
    const char* src = R"(
        .section .text.rwx, "awx"
        .global _start
_start: mov x5, #0
        mov x4, #6
        adr x2, loop
        ldr w3, new_insn
        ldr w7, loop
loop:   add x5, x5, #1
        cmp x4, #4
        csel w6, w3, w7, le
        str w6, [x2]
        dc cvau, x2
        ic ivau, x2
        isb
        subs x4, x4, #1
        b.ne loop
        mov x0, x5
        mov x8, #93
        svc #0
new_insn: add x5, x5, #100
    )";
    expect_exit_under_both(src, 303);
}

TEST(JitBlockCache, AStoreOverABranchOnTheBlocksNextPageRetranslatesIt) {
    // The block of `loop` ends with a compare-and-branch whose branch is
    // the first instruction of the next page (the barrier keeps the block
    // from going on past it).  The first pass overwrites that branch with
    // "mov x0, #42"; the second must run the new instruction, so the block
    // must count as reaching into that page.
    const char* src = R"(
        .section .text.rwx, "awx"
        .global _start
_start: adr x2, branch
        ldr w3, new_insn
        mov x0, #1
        b loop
patch:  str w3, [x2]
        dc cvau, x2
        dsb ish
        ic ivau, x2
        dsb ish
        isb
        mov x0, #2
        b loop
new_insn: mov x0, #42
        .balign 4096
        .skip 4088
loop:   isb
        cmp x0, #1
branch: b.eq patch
        mov x8, #93
        svc #0
    )";
    expect_exit_under_both(src, 42);
}

TEST(JitBlockCache, ChainedSuccessorIsUnchainedWhenInvalidated) {
    Loaded l(R"(
        .text
        .global _start
_start: mov x0, #100
loop:   subs x0, x0, #1
        b.ne loop
        b done
        .balign 4096
done:   mov x8, #93
        svc #0
    )");
    ASSERT_TRUE(l.ok);
    guest::Result r = guest::run(l.p);
    EXPECT_EQ(r.error, "");
    struct zerudozu* z = l.p.mem.mmu.zerudozu;
    uint64_t loop = guest::symbol_address(l.path, "loop");
    uint64_t done = guest::symbol_address(l.path, "done");
    struct code_block* b = find_block(z, loop);
    ASSERT_NE(b, nullptr);
    // "subs; b.ne loop": the first link (taken) now points into the block itself.
    ASSERT_GE(b->link_count, 1u);
    EXPECT_EQ(*b->links[0].slot, reinterpret_cast<uint64_t>(&b->words[0]));
    struct code_block* after = find_block(z, loop + 8);
    ASSERT_NE(after, nullptr);
    struct code_block* target = find_block(z, done);
    ASSERT_NE(target, nullptr);
    ASSERT_GE(after->link_count, 1u);
    EXPECT_EQ(*after->links[0].slot, reinterpret_cast<uint64_t>(&target->words[0]));
    uint32_t generation = z->generation;
    zerudozu_invalidate_page(z, done >> 12);
    EXPECT_EQ(find_block(z, done), nullptr);
    EXPECT_EQ(*after->links[0].slot, (done | SUCCESSOR_UNCHAINED));
    EXPECT_EQ(z->generation, generation + 1);
    EXPECT_NE(find_block(z, loop), nullptr);
}

TEST(JitBlockCache, BranchesTheBlockGoesOnPastLeaveThroughLinksOfTheirOwn) {
    // The loop's block goes on past TBNZ, CBZ and two compare-and-branches
    // (leaving only when one is taken) and ends at the loop's own branch;
    // the taken targets lie on a page of their own.  Invalidating that page
    // unchains exactly the side exits to it, and the loop's block stays.
    Loaded l(R"(
        .text
        .global _start
_start: mov x0, #0
        mov x1, #200
        mov x2, #0
        mov x3, #0
loop:   add x0, x0, #1
        tbnz x0, #0, odd
        cbz x1, never
        cmp x0, #4
        b.eq four
        cmp x0, #8
        b.eq eight
back:   subs x1, x1, #1
        b.ne loop
        add x0, x2, x3
        mov x8, #93
        svc #0
        .balign 4096
odd:    add x2, x2, #1
        b back
four:   add x3, x3, #1
        b back
eight:  add x3, x3, #10
        b back
never:  brk #0
    )");
    ASSERT_TRUE(l.ok);
    guest::Result r = guest::run(l.p);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, 111);
    struct zerudozu* z = l.p.mem.mmu.zerudozu;
    const uint64_t loop = guest::symbol_address(l.path, "loop"), odd = guest::symbol_address(l.path, "odd");
    struct code_block* b = find_block(z, loop);
    struct code_block* target = find_block(z, odd);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(target, nullptr);
    ASSERT_GT(b->link_count, 4u);
    int to_odd = 0, chained = 0;
    for (uint32_t i = 0; i < b->link_count; i++) {
        if (b->links[i].initial != (odd | SUCCESSOR_UNCHAINED)) continue;
        to_odd++;
        if (*b->links[i].slot == reinterpret_cast<uint64_t>(&target->words[0])) chained++;
    }
    EXPECT_GE(to_odd, 1);
    EXPECT_GE(chained, 1);
    zerudozu_invalidate_page(z, odd >> 12);
    EXPECT_EQ(find_block(z, odd), nullptr);
    ASSERT_EQ(find_block(z, loop), b);
    for (uint32_t i = 0; i < b->link_count; i++) {
        uint64_t w = *b->links[i].slot;
        if (b->links[i].initial == (odd | SUCCESSOR_UNCHAINED)) EXPECT_EQ(w, b->links[i].initial);
        // Whatever stays chained points at a block still in the cache.
        if (!(w & SUCCESSOR_UNCHAINED))
            EXPECT_NE(find_block(z, reinterpret_cast<struct code_block*>(w - CODE_BLOCK_HEADER)->start), nullptr);
    }
}

namespace {
// A loop whose forward branch is taken on 7 runs of 8; the taken side is
// too long for the guess from the code to go on at it.  At x0 == 250 the
// load on the taken side reads address 0.
const char* kMostlyTaken = R"(
        .text
        .global _start
_start: mov x0, #0
        mov x1, #%d
        mov x2, #0
        mov x3, #0
        adr x5, data
loop:   add x0, x0, #1
turn:   tst x0, #7
        b.ne often
        add x2, x2, #100
        b back
often:  add x3, x3, #1
        eor x4, x3, x0
        add x4, x4, #3
        eor x4, x4, x2
        cmp x0, #250
        csel x6, xzr, x5, eq
load:   ldr x7, [x6]
        add x3, x3, x7
        add x4, x4, #1
back:   cmp x0, x1
        b.ne loop
        add x0, x2, x3
        mov x8, #93
        svc #0
        .data
data:   .quad 0
)";
}  // namespace

TEST(JitBlockCache, ABranchTakenOnMostRunsTurnsItsBlockAround) {
    // After its first runs, the loop's block is laid out again going on at
    // the branch's target, and leaves where the branch is not taken; the
    // results stay qemu's.
    char src[2048];
    snprintf(src, sizeof src, kMostlyTaken, 200);
    Loaded l(src);
    ASSERT_TRUE(l.ok);
    guest::Result r = guest::run(l.p);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, 25 * 100 + 175);
    std::string log;
    int status = -1;
    guest::run_qemu(guest::build_program(src, &log), &status);
    EXPECT_EQ(status, (25 * 100 + 175) & 0xff);
    struct code_block* b = find_block(l.p.mem.mmu.zerudozu, guest::symbol_address(l.path, "loop"));
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->layout, nullptr);
    ASSERT_EQ((uint32_t)b->layout[0], 1u);
    EXPECT_EQ(b->layout[1], guest::symbol_address(l.path, "turn") + 4);
    EXPECT_EQ(b->probation, nullptr);
}

TEST(JitBlockCache, AFaultInABlockTurnedAroundNamesItsInstruction) {
    // The fault comes long after the block was laid out again: finding the
    // faulting instruction translates the block the way it was laid out.
    char src[2048];
    snprintf(src, sizeof src, kMostlyTaken, 300);
    Loaded l(src);
    ASSERT_TRUE(l.ok);
    uint64_t x3 = 0;
    guest::Result r = run_to_fault(l, 3, &x3);
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_addr, 0u);
    EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(l.path, "load"));
    EXPECT_EQ(r.fault_block_pc, guest::symbol_address(l.path, "loop"));
    EXPECT_EQ(x3, 250u - 31u);
}

TEST(JitBlockCache, AFaultPastBranchesNotTakenNamesItsInstruction) {
    // The load runs in the block of _start, after three branches the block
    // went on past.
    Loaded l(R"(
        .text
        .global _start
_start: mov x0, #5
        mov x1, #0
        cbz x0, 1f
        tbnz x0, #1, 1f
        cmp x0, #9
        b.eq 1f
        add x3, x0, #1
load:   ldr x2, [x1]
1:      mov x8, #93
        svc #0
    )");
    ASSERT_TRUE(l.ok);
    expect_fault_at(l, 3, 6, 0, "load");
}

TEST(JitBlockCache, AFaultInABlockRetiredWhileItRunsNamesItsInstruction) {
    // The instruction cache maintenance names the page of the running
    // block, which retires it (as another thread's relayout or code write
    // would); the block runs on to the load, which faults. The block cache
    // no longer holds the block that ran, but the fault still names the
    // load, in the block of _start.
    Loaded l(R"(
        .text
        .global _start
_start: adr x2, _start
        mov x1, #0
        add x3, x2, #1
        ic ivau, x2
load:   ldr x5, [x1]
        mov x8, #93
        svc #0
    )");
    ASSERT_TRUE(l.ok);
    guest::Result r = expect_fault_at(l, 3, guest::symbol_address(l.path, "_start") + 1, 0, "load");
    EXPECT_EQ(r.fault_block_pc, guest::symbol_address(l.path, "_start"));
}

TEST(JitBlockCache, AJumpBackInsideThePageIsFollowedAndItsFaultsNamed) {
    // The block of `entry` goes on at `disp`, below its start, where the
    // load faults; the block reaches up to the jump.
    Loaded l(R"(
        .text
        .global _start
_start: adr x9, entry
        br x9
disp:   ldr x2, [x1]
        mov x8, #93
        svc #0
entry:  mov x1, #0
        add x3, x3, #7
jump:   b disp
    )");
    ASSERT_TRUE(l.ok);
    uint64_t x3 = 0;
    guest::Result r = run_to_fault(l, 3, &x3);
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(l.path, "disp"));
    EXPECT_EQ(r.fault_block_pc, guest::symbol_address(l.path, "entry"));
    EXPECT_EQ(x3, 7u);
    struct code_block* b = find_block(l.p.mem.mmu.zerudozu, guest::symbol_address(l.path, "entry"));
    ASSERT_NE(b, nullptr);
    EXPECT_GE(b->end, guest::symbol_address(l.path, "jump"));
}

TEST(JitBlockCache, JumpTableSwitchesRunAsCompilersLayThemOut) {
    // The byte table goes through signed offsets on both sides of its base
    // (the target register is the loaded one); the halfword table through
    // scaled indexes and unsigned offsets into another register, so the
    // loaded value, the base and the target all stay visible.
    const char* src = R"(
        .text
        .global _start
_start: mov x19, #0
        mov x20, #0
bytes:  cmp x20, #4
        b.eq halves
        adr x1, tab_b
        ldrb w0, [x1, w20, uxtw]
        adr x2, base_b
        add x0, x2, w0, sxtb #2
        br x0
cb0:    add x19, x19, #1
        b 1f
base_b: add x19, x19, #10
        b 1f
cb2:    add x19, x19, #100
1:      sub x9, x0, x2
        add x19, x19, x9
        add x20, x20, #1
        b bytes
halves: mov x20, #0
2:      cmp x20, #3
        b.eq done
        adr x1, tab_h
        ldrh w4, [x1, w20, uxtw #1]
        adr x5, base_h
        add x6, x5, w4, uxth #2
        br x6
base_h: add x19, x19, x4
        b 3f
ch1:    add x19, x19, x6
        sub x19, x19, x5
        b 3f
ch2:    add x19, x19, #7
3:      add x20, x20, #1
        b 2b
done:   and x0, x19, #0xff
        mov x8, #93
        svc #0
tab_b:  .byte (cb0 - base_b) / 4, 0, (cb2 - base_b) / 4, (cb0 - base_b) / 4
        .balign 2
tab_h:  .hword (ch2 - base_h) / 4, 0, (ch1 - base_h) / 4
    )";
    guest::Result r = guest::run_source(src);
    EXPECT_EQ(r.error, "");
    std::string log;
    std::string path = guest::build_program(src, &log);
    int status = -1;
    guest::run_qemu(path, &status);
    EXPECT_EQ(r.exit_code, status);
    EXPECT_NE(status, 0);
}

TEST(JitBlockCache, JumpTableSwitchesFollowTheirTableAndTargetsAsTheyChange) {
    // Nine passes over a range-checked halfword switch of six cases, each
    // adding its mark: after four passes case 2's entry is rewritten to
    // case 4's code, after six case 3's first instruction (on a page of its
    // own) is rewritten to add 64 instead of 8.  A case that kept going to
    // the block it went to before its entry or its code changed adds the
    // old mark.  4 * 63 + 2 * 75 + 3 * 131 = 795.
    expect_exit_under_both(R"(
        .section .text.rwx, "awx"
        .global _start
_start: mov x19, #0
        mov x21, #0
pass:   mov x20, #0
        adrp x1, tab
        add x1, x1, :lo12:tab
loop:   cmp w20, #5
        b.hi endp
        ldrh w0, [x1, w20, uxtw #1]
        adr x2, base
        add x0, x2, w0, uxth #2
        br x0
base:   add x19, x19, #1
        b next
c1:     add x19, x19, #2
        b next
c2:     add x19, x19, #4
        b next
c4:     add x19, x19, #16
        b next
c5:     add x19, x19, #32
next:   add x20, x20, #1
        b loop
endp:   add x21, x21, #1
        cmp x21, #4
        b.ne 1f
        mov w3, #(c4 - base) / 4
        strh w3, [x1, #4]
1:      cmp x21, #6
        b.ne 2f
        adr x2, c3
        ldr w3, new_insn
        str w3, [x2]
        dc cvau, x2
        ic ivau, x2
        isb
2:      cmp x21, #9
        b.ne pass
        mov x0, x19
        mov x8, #93
        svc #0
new_insn: add x19, x19, #64
        .balign 4096
c3:     add x19, x19, #8
        b next
        .data
        .balign 2
tab:    .hword 0, (c1 - base) / 4, (c2 - base) / 4, (c3 - base) / 4, (c4 - base) / 4, (c5 - base) / 4
    )",
                           795);
}

TEST(JitBlockCache, JumpTableSwitchesWithManyCasesReachEveryCase) {
    // A byte switch of 40 cases with no range check in front of its load
    // (the cases past the few that have words of their own go through the
    // branch cache), and a halfword switch of 200 cases whose range check
    // is followed by a reload of the table's address from the stack, as an
    // interpreter's dispatch has it (every case then has a word).  Three
    // passes; case i adds i + 1 to x19.
    struct Form {
        int count;
        const char* load;    // the table load, its extension and the directive
        const char* extend;
        const char* entry;
        bool check;
    };
    for (const Form& form : {Form{40, "ldrb w0, [x1, w20, uxtw]", "uxtb", ".byte", false},
                             Form{200, "ldrh w0, [x1, w20, uxtw #1]", "uxth", ".hword", true}}) {
        SCOPED_TRACE(form.count);
        std::string cases, table;
        for (int i = 0; i < form.count; i++) {
            cases += "c" + std::to_string(i) + ": add x19, x19, #" + std::to_string(i + 1) + "\n        b next\n";
            table += std::string(i ? ", " : "") + "(c" + std::to_string(i) + " - base) / 4";
        }
        std::string dispatch = form.check ? "cmp w20, #" + std::to_string(form.count - 1) +
                                                "\n        b.hi next\n        ldr x1, [sp, #8]\n"
                                          : "adr x1, tab\n";
        std::string src = R"(
        .text
        .global _start
_start: mov x19, #0
        mov x21, #0
        adr x1, tab
        sub sp, sp, #16
        str x1, [sp, #8]
pass:   mov x20, #0
loop:   )" + dispatch + "        " + form.load + R"(
        adr x2, base
        add x0, x2, w0, )" + form.extend + R"( #2
        br x0
base:
)" + cases + R"(
next:   add x20, x20, #1
        cmp x20, #)" + std::to_string(form.count) + R"(
        b.ne loop
        add x21, x21, #1
        cmp x21, #3
        b.ne pass
        mov x0, x19
        mov x8, #93
        svc #0
        .balign 2
tab:    )" + form.entry + " " + table + "\n";
        expect_exit_under_both(src.c_str(), 3 * form.count * (form.count + 1) / 2);
    }
}

TEST(JitBlockCache, AFaultOnAJumpTableLoadNamesTheLoad) {
    // With and without the range check that joins the switch in front of
    // the load, and with a reload of the table's register between the two
    // that faults itself or loads a null table.
    struct Form {
        const char* check;
        const char* at;
        uint64_t addr;
    };
    for (const Form& form : {Form{"", "load", 3}, Form{"cmp w20, #5\n        b.hi base\n", "load", 3},
                             Form{"mov x6, #0\n        cmp w20, #5\n        b.hi base\nreload: ldr x1, [x6, #16]\n",
                                  "reload", 16},
                             Form{"adr x6, zero\n        cmp w20, #5\n        b.hi base\n        ldr x1, [x6]\n",
                                  "load", 3}}) {
        SCOPED_TRACE(form.check);
        Loaded l(std::string(R"(
        .text
        .global _start
_start: mov x1, #0
        mov x2, #5
        mov x20, #3
        )") + form.check + R"(
load:   ldrb w0, [x1, w20, uxtw]
        adr x2, base
        add x0, x2, w0, sxtb #2
        br x0
base:   mov x8, #93
        svc #0
        .balign 8
zero:   .quad 0
    )");
        ASSERT_TRUE(l.ok);
        expect_fault_at(l, 2, 5, form.addr, form.at);
    }
}

TEST(JitBlockCache, PltStubsFollowTheirGotWordAsItChanges) {
    // The stub's GOT word first names one, then the other function, then
    // the second function is rewritten under it; each call adds the
    // function's mark and the stub's final x16 (the GOT word's address) to
    // x19, so a stub that kept going to an earlier target or block, or left
    // x16/x17 wrong, changes the exit status.  The calls are made by BL
    // (which runs the stub with the call), by BLR (the stub on its own) and
    // by BL to a tail call, a B to the stub (which runs the stub with the
    // jump).
    for (const char* call : {"bl", "blr", "b"}) {
        SCOPED_TRACE(call);
        std::string src = std::string(R"(
        .text
        .global _start
_start: mov x19, #0
        mov x20, #0
        adr x21, stub
first:  bl stub
        add x20, x20, #1
        cmp x20, #5
        b.ne first
        adrp x1, got
        add x1, x1, :lo12:got
        adr x2, two
        str x2, [x1]
        bl stub
        bl stub
        adr x2, two
        ldr w3, new_insn
        str w3, [x2]
        dc cvau, x2
        ic ivau, x2
        isb
        bl stub
last:   bl stub
        adrp x1, got
        add x1, x1, :lo12:got
        sub x19, x19, x1, lsl #1
        and x0, x19, #0xff
        mov x8, #93
        svc #0
tail:   b stub
stub:   adrp x16, got
        ldr x17, [x16, #:lo12:got]
        add x16, x16, :lo12:got
        br x17
one:    add x19, x19, #1
        add x19, x19, x16
        ret
new_insn: add x19, x19, #40
        .section .text.rwx, "awx"
two:    add x19, x19, #7
        sub x19, x19, x16
        add x19, x19, x16, lsl #1
        ret
        .data
        .balign 8
got:    .quad one
        )");
        if (strcmp(call, "blr") == 0)
            for (size_t at; (at = src.find("bl stub")) != std::string::npos;) src.replace(at, 7, "blr x21");
        if (strcmp(call, "b") == 0)
            for (size_t at; (at = src.find("bl stub")) != std::string::npos;) src.replace(at, 7, "bl tail");
        Loaded l(src);
        ASSERT_TRUE(l.ok);
        guest::Result r = guest::run(l.p);
        EXPECT_EQ(r.error, "");
        // 5 * (1 + got) + 2 * (7 + got) + 2 * (40 + got) - 2 * got
        std::string log;
        int status = -1;
        guest::run_qemu(guest::build_program(src, &log), &status);
        EXPECT_EQ(r.exit_code, status);
        EXPECT_EQ(status, (5 + 14 + 80 + 7 * (int)(guest::symbol_address(l.path, "got") & 0xff)) & 0xff);
        // The stub ran as one gadget, with the BL that called it, with the
        // B that jumped to it, or alone.
        bool bl = strcmp(call, "bl") == 0, b_tail = strcmp(call, "b") == 0;
        struct code_block* b =
            find_block(l.p.mem.mmu.zerudozu, guest::symbol_address(l.path, bl ? "last" : b_tail ? "tail" : "stub"));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->words[0], bl ? G(gadget_call_plt) : G(gadget_plt_stub));
    }
}

TEST(JitBlockCache, PltStubsChainToTheirTargetAndFollowItsRetranslation) {
    // The GOT word keeps naming `one`, whose first instruction is rewritten
    // after five calls: the stub's chained word to the old block must be
    // dropped with it, so the next calls run the new instruction (x19 ends
    // 5 * 1 + 2 * 40), and the stub chains again to the new block.  The
    // calls are made by BL (the stub runs with the call, whose block holds
    // the word) and by BLR (the stub's own block holds it).
    for (const char* call : {"bl stub", "blr x21"}) {
        SCOPED_TRACE(call);
        std::string src = std::string(R"(
        .text
        .global _start
_start: mov x19, #0
        mov x20, #0
        adr x21, stub
first:  )") + call + R"(
        add x20, x20, #1
        cmp x20, #7
        b.eq done
        cmp x20, #5
        b.ne first
        adr x2, one
        ldr w3, new_insn
        str w3, [x2]
        dc cvau, x2
        ic ivau, x2
        isb
        b first
done:   mov x0, x19
        mov x8, #93
        svc #0
tail:   b stub
stub:   adrp x16, got
        ldr x17, [x16, #:lo12:got]
        add x16, x16, :lo12:got
        br x17
new_insn: add x19, x19, #40
        .section .text.rwx, "awx"
one:    add x19, x19, #1
        ret
        .data
        .balign 8
got:    .quad one
        )";
        Loaded l(src);
        ASSERT_TRUE(l.ok);
        guest::Result r = guest::run(l.p);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.exit_code, 85);
        struct zerudozu* z = l.p.mem.mmu.zerudozu;
        bool bl = call[1] == 'l' && call[2] == ' ';
        struct code_block* holder = find_block(z, guest::symbol_address(l.path, bl ? "first" : "stub"));
        struct code_block* one = find_block(z, guest::symbol_address(l.path, "one"));
        ASSERT_NE(holder, nullptr);
        ASSERT_NE(one, nullptr);
        ASSERT_EQ(holder->words[0], bl ? G(gadget_call_plt) : G(gadget_plt_stub));
        // BL's words: the return's successor word, then the target's.
        ASSERT_EQ(holder->link_count, bl ? 2u : 1u);
        EXPECT_EQ(*holder->links[bl ? 1 : 0].slot, reinterpret_cast<uint64_t>(&one->words[0]));
    }
}

TEST(JitBlockCache, CallsKeepCopiesOfTheFirstGadgetsOfTheBlocksTheirWordsAreChainedTo) {
    // A call's return and target words are each followed, CALL_COPY_AT
    // words on, by the first word of the block they are chained to (the
    // call jumps through it, and hands the return's on): once chained,
    // the copies are those blocks' gadgets; a block retired takes its word
    // back to what it was and the copy with it, the other word and copy
    // stay.  The call is the last instruction of its page, its return
    // point, the callee and the stub each start a page of their own.
    for (const char* call : {"bl fn", "blr x21", "bl stub"}) {
        SCOPED_TRACE(call);
        Loaded l(std::string(R"(
        .text
        .global _start
_start: mov x19, #50
        adr x21, fn
        b site
        .balign 4096
        .skip 4092
site:   )") + call + R"(
back:   subs x19, x19, #1
        b.ne site
        mov x0, x20
        mov x8, #93
        svc #0
        .balign 4096
fn:     add x20, x20, #1
        ret
        .balign 4096
stub:   adrp x16, got
        ldr x17, [x16, #:lo12:got]
        add x16, x16, :lo12:got
        br x17
        .data
        .balign 8
got:    .quad fn
    )");
        ASSERT_TRUE(l.ok);
        guest::Result r = guest::run(l.p);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.exit_code, 50);
        struct zerudozu* z = l.p.mem.mmu.zerudozu;
        uint64_t site = guest::symbol_address(l.path, "site"), back = guest::symbol_address(l.path, "back"),
                 fn = guest::symbol_address(l.path, "fn");
        ASSERT_EQ(back & 0xfff, 0u);
        struct code_block* caller = find_block(z, site);
        struct code_block* ret = find_block(z, back);
        struct code_block* callee = find_block(z, fn);
        ASSERT_NE(caller, nullptr);
        ASSERT_NE(ret, nullptr);
        ASSERT_NE(callee, nullptr);
        ASSERT_EQ(caller->link_count, 2u);
        uint64_t* ret_word = caller->links[0].slot;
        uint64_t* target_word = caller->links[1].slot;
        EXPECT_EQ(ret_word[0], reinterpret_cast<uint64_t>(&ret->words[0]));
        EXPECT_EQ(ret_word[CALL_COPY_AT], ret->words[0]);
        EXPECT_EQ(target_word[0], reinterpret_cast<uint64_t>(&callee->words[0]));
        EXPECT_EQ(target_word[CALL_COPY_AT], callee->words[0]);
        const uint64_t target_initial = caller->links[1].initial & ~CHAIN_LINK_COPY;
        zerudozu_invalidate_page(z, fn >> 12);
        EXPECT_EQ(find_block(z, fn), nullptr);
        EXPECT_EQ(target_word[0], target_initial);
        EXPECT_EQ(target_word[CALL_COPY_AT], 0u);
        EXPECT_EQ(ret_word[0], reinterpret_cast<uint64_t>(&ret->words[0]));
        EXPECT_EQ(ret_word[CALL_COPY_AT], ret->words[0]);
        zerudozu_invalidate_page(z, back >> 12);
        EXPECT_EQ(find_block(z, site), caller);
        EXPECT_EQ(ret_word[0], (back | SUCCESSOR_UNCHAINED));
        EXPECT_EQ(ret_word[CALL_COPY_AT], 0u);
    }
}

TEST(JitBlockCache, AFaultOnAPltStubsGotLoadNamesTheLoad) {
    Loaded l(R"(
        .text
        .global _start
_start: mov x16, #5
        b stub
        .balign 4096
stub:   adrp x16, _start - 0x200000
load:   ldr x17, [x16, #8]
        add x16, x16, #8
        br x17
    )");
    ASSERT_TRUE(l.ok);
    uint64_t page = (guest::symbol_address(l.path, "_start") - 0x200000) & ~0xfffull;
    expect_fault_at(l, 16, page, page + 8, "load");
}

TEST(JitBlockCache, ReturnsStayInTranslatedCode) {
    // A direct call, and a call through a register (as through a function
    // pointer).
    for (const char* call : {"bl fn", "blr x21"}) {
        SCOPED_TRACE(call);
        Loaded l(std::string(R"(
        .text
        .global _start
_start: mov x19, #5000
        adr x21, fn
1:      )") + call + R"(
        subs x19, x19, #1
        b.ne 1b
        mov x0, x20
        mov x8, #93
        svc #0
fn:     add x20, x20, #1
        ret
    )");
        ASSERT_TRUE(l.ok);
        uint64_t before = jit_block_entries;
        guest::Result r = guest::run(l.p);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.exit_code & 0xff, 5000 & 0xff);
        // Each iteration makes a call and a return; with chaining and the
        // return cache almost none of them go back through the loop.
        EXPECT_LT(jit_block_entries - before, 200u);
    }
}

TEST(JitBlockCache, RegisterBranchTargetsOfOneBranchCacheSetTakenInTurnStayInTranslatedCode) {
    // Two functions called in turn through registers, placed so that their
    // addresses fall in the same set of the branch cache (checked below):
    // each must still be entered straight from its BLR, not through the
    // loop on every call.  A third target of the same set (a switch-like
    // BR, taken rarely) comes through the loop and leaves the other two
    // where they were.
    Loaded l(R"(
        .text
        .global _start
_start: mov x19, #4000
        mov x20, #0
        adr x21, fn1
        adr x22, fn2
        adr x23, fn3
1:      blr x21
        blr x22
        tst x19, #1023
        b.ne 2f
        adr x30, 2f
        br x23
2:      subs x19, x19, #1
        b.ne 1b
        and x0, x20, #0xff
        mov x8, #93
        svc #0
        .balign 8192
fn1:    add x20, x20, #1
        ret
        .skip 0x1004 - 8
fn2:    add x20, x20, #2
        ret
        .skip 0x1004 - 8
fn3:    add x20, x20, #5
        ret
    )");
    ASSERT_TRUE(l.ok);
    uint64_t fn1 = guest::symbol_address(l.path, "fn1"), fn2 = guest::symbol_address(l.path, "fn2"),
             fn3 = guest::symbol_address(l.path, "fn3");
    ASSERT_EQ(branch_cache_index(fn1), branch_cache_index(fn2));
    ASSERT_EQ(branch_cache_index(fn1), branch_cache_index(fn3));
    uint64_t before = jit_block_entries;
    guest::Result r = guest::run(l.p);
    EXPECT_EQ(r.error, "");
    // fn3 runs at x19 = 3072, 2048 and 1024.
    EXPECT_EQ(r.exit_code, (4000 * 3 + 3 * 5) & 0xff);
    // 8000 calls and returns; the loop sees the first of each, fn3's calls
    // and the periodic stops.
    EXPECT_LT(jit_block_entries - before, 400u);
}

TEST(JitBlockCache, ABlrSiteFollowsItsRegisterAndItsTargetsRewrite) {
    // One BLR calls `fa` 500 times, then `fb` 500 times, then (after fb's
    // first instruction is rewritten) fa and fb in turn: each call must run
    // what the register names as its code is now (exit status as qemu's),
    // and the calls stay in translated code.
    const char* src = R"(
        .text
        .global _start
_start: mov x19, #0
        mov x20, #0
        adr x21, fa
        adr x22, fb
        mov x23, x21
1:      blr x21
        add x20, x20, #1
        cmp x20, #500
        csel x21, x22, x21, eq
        cmp x20, #1000
        b.ne 2f
        adr x2, fb
        ldr w3, new_insn
        str w3, [x2]
        dc cvau, x2
        dsb ish
        ic ivau, x2
        dsb ish
        isb
2:      b.lo 3f
        tst x20, #1
        csel x21, x23, x22, ne
3:      cmp x20, #2000
        b.ne 1b
        and x0, x19, #0xff
        mov x8, #93
        svc #0
fa:     add x19, x19, #1
        ret
new_insn: add x19, x19, #40
        .section .text.rwx, "awx"
fb:     add x19, x19, #7
        ret
    )";
    Loaded l(src);
    ASSERT_TRUE(l.ok);
    uint64_t before = jit_block_entries;
    guest::Result r = guest::run(l.p);
    EXPECT_EQ(r.error, "");
    EXPECT_LT(jit_block_entries - before, 200u);
    std::string log;
    int status = -1;
    guest::run_qemu(guest::build_program(src, &log), &status);
    EXPECT_EQ(status, (500 + 7 * 500 + 500 + 40 * 500) & 0xff);
    EXPECT_EQ(r.exit_code, status);
}

TEST(JitBlockCache, ReturnsGoWhereTheRegisterSaysAfterTheCallsBeforeThem) {
    // Each program calls `fn` often enough for its return to be cached and
    // chained, then returns somewhere else than the cached return point: a
    // callee that changes x30 before returning, a longjmp-like return
    // through a return address saved by an earlier call, a return through
    // another register, and a return into code written after the call was
    // first made, and returns past calls that never return.  Exit status as
    // qemu's.
    const char* programs[] = {
        // x30 changed by the callee on the last call.
        R"(
_start: mov x19, #300
1:      bl fn
        add x20, x20, #1
        subs x19, x19, #1
        b.ne 1b
        mov x0, x20
        b out
fn:     cmp x19, #1
        b.ne 2f
        adr x30, other
2:      ret
other:  add x0, x20, #100
        b out
)",
        // A return address saved by a call long ago (setjmp) is returned to
        // from a deeper call (longjmp).
        R"(
_start: mov x19, #0
        bl save
        add x19, x19, #1
        cmp x19, #200
        b.hs done
        bl deep
        b out
save:   mov x21, x30
        ret
deep:   bl leaf
        mov x30, x21
        ret
leaf:   ret
done:   mov x0, x19
        b out
)",
        // RET through another register than x30.
        R"(
_start: mov x19, #300
1:      adr x5, 2f
        bl fn
2:      add x20, x20, #3
        subs x19, x19, #1
        b.ne 1b
        and x0, x20, #0xff
        b out
fn:     mov x6, x30
        ret x5
)",
        // A call that never returns (BL to read its own address) leaves
        // one entry too many on the return stack, inside a recursion deeper
        // than the stack holds: every return still goes where its register
        // says.
        R"(
_start: mov x19, #0
        mov x20, #0
        mov x0, #100
        bl rec
        b out
rec:    stp x29, x30, [sp, #-16]!
        add x20, x20, #1
        subs x0, x0, #1
        b.eq 1f
        bl rec
        bl 2f
2:      add x19, x19, #3
1:      add x0, x19, x20
        ldp x29, x30, [sp], #16
        ret
)",
        // The return point's code is rewritten before the last return.
        R"(
_start: mov x19, #300
1:      bl fn
point:  add x20, x20, #1
        subs x19, x19, #1
        b.ne 1b
        and x0, x20, #0xff
        b out
fn:     cmp x19, #1
        b.ne 2f
        adr x2, point
        ldr w3, new_insn
        str w3, [x2]
        dc cvau, x2
        dsb ish
        ic ivau, x2
        dsb ish
        isb
2:      ret
new_insn: add x20, x20, #50
)"};
    for (const char* body : programs) {
        SCOPED_TRACE(body);
        std::string src = std::string("        .text\n        .global _start\n") + body +
                          "out:    mov x8, #93\n        svc #0\n";
        if (strstr(body, "new_insn")) src = std::string("        .section .text.rwx, \"awx\"\n        .global _start\n") + body +
                                            "out:    mov x8, #93\n        svc #0\n";
        Loaded l(src);
        ASSERT_TRUE(l.ok);
        guest::Result r = guest::run(l.p);
        EXPECT_EQ(r.error, "");
        std::string log;
        int status = -1;
        guest::run_qemu(guest::build_program(src, &log), &status);
        EXPECT_EQ(r.exit_code & 0xff, status);
    }
}

// 2400000 iterations of one block that branches back to itself.
const char* const kCountdownLoop = R"(
        .text
        .global _start
_start: ldr x0, =2400000
loop:   subs x0, x0, #1
        b.ne loop
        mov x8, #93
        svc #0
    )";

TEST(JitBlockCache, ChainedLoopStillStopsPeriodically) {
    Loaded l(kCountdownLoop);
    ASSERT_TRUE(l.ok);
    int stops = 0;
    guest::Result r = guest::run(l.p, [&](int irq, cpu_state&) {
        if (irq == INT_TIMER) stops++;
        return false;
    });
    EXPECT_EQ(r.error, "");
    // The block repeats the loop's body, so one chained transfer closes
    // GEN_LOOP_COPIES iterations.
    EXPECT_GE(stops, int(2400000 / (GEN_LOOP_COPIES * kTransferPeriod)) - 2);
}

TEST(JitBlockCache, AFaultInABlockEnteredByAChainedTransferNamesItsBlockAndInstruction) {
    // The 300th pass loads from the unmapped address 8: in a function
    // entered by a chained call, in the block a return goes back to through
    // the return cache, and in the block a chained side exit goes to.  The
    // fault must name that block (by its start, the label `blk`) and the
    // load, not a block run before; or, where the load runs in one gadget
    // with the instruction before it, the block of its own that gadget
    // leaves to.
    struct {
        const char* body;
        uint64_t x19;  // at the fault
    } cases[] = {
        {"bl blk\nsub x19, x19, #1\ncbnz x19, top\nb out\nblk: mov x4, #0\nload: ldr x2, [x3]\nret", 700},
        {"bl fn\nblk:\nload: ldr x2, [x3]\nsub x19, x19, #1\ncbnz x19, top\nb out\nfn: add x4, x4, #1\nret", 700},
        {"sub x19, x19, #1\ncmp x19, #0\nb.ne blk\nb out\nblk: mov x4, #0\nload: ldr x2, [x3]\nb top", 699}};
    for (const auto& c : cases) {
        const char* body = c.body;
        SCOPED_TRACE(body);
        Loaded l(std::string(R"(
        .text
        .global _start
_start: mov x19, #1000
        adrp x3, buf
        add x3, x3, :lo12:buf
        mov x5, #8
top:    cmp x19, #700
        csel x3, x5, x3, eq
)") + body + R"(
out:    mov x8, #93
        svc #0
        .data
        .balign 8
buf:    .quad 0
    )");
        ASSERT_TRUE(l.ok);
        guest::Result r = expect_fault_at(l, 19, c.x19, 8, "load");
        uint64_t load = guest::symbol_address(l.path, "load");
        if (r.fault_block_pc != load) EXPECT_EQ(r.fault_block_pc, guest::symbol_address(l.path, "blk"));
    }
}

TEST(JitBlockCache, PeriodicStopsBetweenChainedBlocksNameTheNextBlock) {
    // A loop of two blocks on two pages, chained to each other: every
    // periodic stop comes at a transfer and its pc is the start of the block
    // the transfer goes to, from where the run goes on (x1 counts the
    // passes through `far`).
    Loaded l(R"(
        .text
        .global _start
_start: ldr x0, =300000
        mov x1, #0
loop:   subs x0, x0, #1
        b.eq done
        b far
done:   and x0, x1, #0xff
        mov x8, #93
        svc #0
        .balign 4096
far:    add x1, x1, #1
        b loop
    )");
    ASSERT_TRUE(l.ok);
    uint64_t loop = guest::symbol_address(l.path, "loop"), far = guest::symbol_address(l.path, "far");
    int stops = 0, elsewhere = 0;
    guest::Result r = guest::run(l.p, [&](int irq, cpu_state& cpu) {
        if (irq != INT_TIMER) return false;
        stops++;
        if (cpu.pc != loop && cpu.pc != far) elsewhere++;
        return false;
    });
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, (300000 - 1) & 0xff);
    EXPECT_GE(stops, int(300000 * 2 / kTransferPeriod) - 2);
    EXPECT_EQ(elsewhere, 0);
}

TEST(JitBlockCache, AFaultInARepeatedLoopBodyNamesItsInstruction) {
    // The seventh load of the loop runs in a later copy of its body and
    // reaches the unmapped page after the buffer: the fault names the load,
    // the base is left as it was and the counters show six iterations.
    Loaded l(R"(
        .text
        .global _start
_start: adrp x0, buf
        add x0, x0, :lo12:buf
        add x0, x0, #4048
        mov x2, #100
        mov x3, #0
loop:   ldr x1, [x0], #8
        add x3, x3, #1
        subs x2, x2, #1
        b.ne loop
        mov x8, #93
        svc #0
        .bss
        .balign 4096
buf:    .space 4096
    )");
    ASSERT_TRUE(l.ok);
    uint64_t x0 = 0, x2 = 0, x3 = 0;
    guest::Result r = guest::run(l.p, [&](int irq, cpu_state& cpu) {
        if (irq != INT_GPF) return false;
        x0 = cpu.regs[0], x2 = cpu.regs[2], x3 = cpu.regs[3];
        return true;
    });
    const uint64_t end = guest::symbol_address(l.path, "buf") + 4096;
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_addr, end);
    EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(l.path, "loop"));
    EXPECT_EQ(x0, end);
    EXPECT_EQ(x2, 94u);
    EXPECT_EQ(x3, 6u);
}

TEST(JitBlockCache, AFaultAfterACompareWhoseFlagsAreOverwrittenLaterShowsThem) {
    // A byte compare whose branch goes on at a field load compare (gzip's
    // match search) leaves its flags to that compare; when the field load
    // faults, the flags must be the byte compare's (3 - 5: N), not the
    // step's before it (10 - 1: C).  The second pass faults: prev[0] sends
    // the walk past the mapped page.
    Loaded l(R"(
        .text
        .global _start
_start: adrp x11, buf
        add x11, x11, :lo12:buf
        adrp x1, bytes
        add x1, x1, :lo12:bytes
        mov x21, #0
        mov w9, #5
        mov w8, #0
        mov x4, #0
        mov w13, #10
        mov w2, #4096
        strh w2, [x11]
blk:    ldrb w15, [x1, x21]
        cmp w15, w9
        b.ne walk
        add x0, x0, #1
walk:   ubfiz x4, x4, #1, #15
load:   ldrh w4, [x11, x4]
        cmp w8, w4
        b.hs out
        subs w13, w13, #1
        b.ne blk
out:    mov x8, #93
        svc #0
        .data
bytes:  .byte 3
        .bss
        .balign 4096
buf:    .space 4096
    )");
    ASSERT_TRUE(l.ok);
    uint64_t x4 = 0;
    uint32_t nzcv = 0;
    guest::Result r = guest::run(l.p, [&](int irq, cpu_state& cpu) {
        if (irq != INT_GPF) return false;
        x4 = cpu.regs[4];
        nzcv = cpu.nzcv;
        return true;
    });
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_addr, guest::symbol_address(l.path, "buf") + 8192);
    EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(l.path, "walk"));
    EXPECT_EQ(x4, 4096u);
    EXPECT_EQ(nzcv, 0x80000000u);
}

TEST(JitBlockCache, BadProgramCountersFault) {
    struct {
        const char* setup;
        uint64_t fault;
        uint64_t pc;
    } cases[] = {
        {"mov x1, #1\nlsl x1, x1, #48\nbr x1", 0, 0},  // branch gadgets keep 48 bits -> pc 0
        {"mov x1, #0\nbr x1", 0, 0},
        {"mov x1, #0x10000000\nbr x1", 0x10000000, 0x10000000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.setup);
        Loaded l(std::string(".text\n.global _start\n_start:\n") + c.setup + "\n");
        ASSERT_TRUE(l.ok);
        guest::Result r = guest::run(l.p, [](int irq, cpu_state&) { return irq == INT_GPF; });
        EXPECT_EQ(r.last_interrupt, INT_GPF);
        EXPECT_EQ(r.fault_addr, c.fault);
        EXPECT_EQ(r.pc, c.pc);
    }
}

TEST(JitBlockCache, HostReturnAddressEndsANestedRun) {
    guest::Process p;
    cpu_state cpu = {};
    cpu.mmu = &p.mem.mmu;
    cpu.pc = HOST_RETURN_PC;
    struct tlb* t = tlb_new();
    read_wrlock(&p.mem.lock);
    EXPECT_EQ(cpu_run_to_interrupt(&cpu, t), INT_HOST_RETURN);
    cpu.pc = 0x1000000000000ull;
    EXPECT_EQ(cpu_run_to_interrupt(&cpu, t), INT_GPF);
    EXPECT_EQ(cpu.fault_addr, 0x1000000000000ull);
    EXPECT_EQ(cpu.pc, 0u);
    read_wrunlock(&p.mem.lock);
    tlb_free(t);
}

static void overfull_gen() {
    struct gen_state s;
    gen_start(0x1000, &s);
    s.size = s.capacity + 1;
    gen(&s, 0);
}

static void cross_page_that_does_not_cross() {
    guest::Process p;
    write_wrlock(&p.mem.lock);
    pt_map_nothing(&p.mem, 0x400, 2, P_READ | P_WRITE);
    write_wrunlock(&p.mem.lock);
    struct tlb* t = tlb_new();
    tlb_refresh(t, &p.mem.mmu);
    uint8_t buf[8];
    __tlb_read_cross_page(t, 0x400000, buf, 8);
}

static void foreign_block_cache() {
    guest::Process a, b;
    cpu_state cpu = {};
    cpu.mmu = &a.mem.mmu;
    a.mem.mmu.zerudozu->mmu = &b.mem.mmu;
    struct tlb* t = tlb_new();
    cpu_step_to_interrupt(&cpu, t);
}

static void reader_while_written(struct wrlock* l) {
    read_wrlock(l);
    l->val = -1;
    read_wrlock(l);
}

TEST(JitChecksDeathTest, ConsistencyChecksReportTheirConditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct wrlock l;
    wrlock_init(&l);
    EXPECT_DEATH(read_wrunlock(&l), "lock->val > 0");
    EXPECT_DEATH(write_wrunlock(&l), "lock->val == -1");
    EXPECT_DEATH(reader_while_written(&l), "lock->val >= 0");
    EXPECT_DEATH(overfull_gen(), "state->size <= state->capacity");
    EXPECT_DEATH(cross_page_that_does_not_cross(), "part1 < size");
    EXPECT_DEATH(foreign_block_cache(), "zerudozu->mmu == cpu->mmu");
    wrlock_destroy(&l);
}

TEST(JitBlockCache, InvalidationWhileAnotherThreadRunsBlocksIsSafe) {
    // One thread runs a loop of calls; another keeps retiring every block.
    // Retired blocks may only be freed once no thread is inside the loop
    // (AddressSanitizer builds catch any use after free).
    Loaded l(R"(
        .text
        .global _start
_start: ldr x19, =200000
1:      bl fn
        subs x19, x19, #1
        b.ne 1b
        mov x0, #1
        adr x1, msg
        mov x2, #3
        mov x8, #64
        svc #0
        mov x0, #0
        mov x8, #93
        svc #0
fn:     add x20, x20, #3
        ret
msg:    .ascii "ok\n"
        .ltorg
    )");
    ASSERT_TRUE(l.ok);
    // The invalidator holds the cache's lock for most of each pass, so the
    // guest mostly waits for it: the passes are bounded, or a slow build
    // (AddressSanitizer) would spend minutes retranslating the same blocks.
    std::atomic<bool> done{false};
    std::thread invalidator([&] {
        for (int pass = 0; pass < 5000 && !done; pass++) {
            zerudozu_invalidate_all(l.p.mem.mmu.zerudozu);
            std::this_thread::yield();
        }
    });
    guest::Result r = guest::run(l.p);
    done = true;
    invalidator.join();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(JitBlockCache, PrebuiltCallRunsAGuestFunctionToItsReturn) {
    Loaded l(R"(
        .text
        .global _start
_start: mov x8, #93
        svc #0
        .global triple_plus
triple_plus:
        add x0, x0, x0, lsl #1
        add x0, x0, x1
        ret
    )");
    ASSERT_TRUE(l.ok);
    cpu_state cpu = {};
    cpu.mmu = &l.p.mem.mmu;
    cpu.sp = l.p.stack_top - 256;
    cpu.regs[0] = 14;
    cpu.regs[1] = 3;
    cpu.regs[19] = 77;
    struct tlb* t = tlb_new();
    read_wrlock(&l.p.mem.lock);
    tlb_attach(t, &l.p.mem.mmu);
    tlb_refresh(t, &l.p.mem.mmu);
    uint64_t r = prebuilt_call(&cpu, t, guest::symbol_address(l.path, "triple_plus"));
    tlb_detach(t);
    read_wrunlock(&l.p.mem.lock);
    tlb_free(t);
    EXPECT_EQ(r, 45u);
    EXPECT_EQ(cpu.regs[0], 45u);
    EXPECT_EQ(cpu.regs[19], 77u);
}

TEST(JitDiagnostics, PcTraceBlockProfileBlockMapAndDispatchCount) {
    // A folder of this run's own: another run of the suite removes its own.
    char tmpl[] = "/tmp/fw-jit-diag-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string trace = dir + "/trace", prof = dir + "/prof", map = dir + "/map";
    setenv("ZIV_PC_TRACE_FILE", trace.c_str(), 1);
    setenv("ZIV_BLOCK_MAP_FILE", map.c_str(), 1);
    setenv("ZIV_PC_TRACE_RANGE", "1-ffffffff", 1);
    setenv("ZIV_BLOCK_PROF_FILE", prof.c_str(), 1);
    setenv("ZIV_DISPATCH_COUNT", "1", 1);
    jit_diag_reload();
    Loaded l(R"(
        .text
        .global _start
_start: mov x0, #3
loop:   subs x0, x0, #1
        b.ne loop
        mov x8, #93
        svc #0
    )");
    ASSERT_TRUE(l.ok);
    uint64_t before = s_dispatch_iterations;
    guest::Result r = guest::run(l.p);
    EXPECT_EQ(r.error, "");
    EXPECT_GT(s_dispatch_iterations, before);
    dump_pc_trace();
    dump_block_prof();
    unsetenv("ZIV_PC_TRACE_FILE");
    unsetenv("ZIV_PC_TRACE_RANGE");
    unsetenv("ZIV_BLOCK_PROF_FILE");
    unsetenv("ZIV_BLOCK_MAP_FILE");
    unsetenv("ZIV_DISPATCH_COUNT");
    jit_diag_reload();
    char want[64];
    snprintf(want, sizeof want, "0x%llx\n", (unsigned long long)guest::symbol_address(l.path, "_start"));
    FILE* f = fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, want);
    f = fopen(prof.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned long long start = 0, insns = 0, runs = 0;
    bool found = false;
    while (fscanf(f, "%llx %llu %llu", &start, &insns, &runs) == 3)
        if (start == guest::symbol_address(l.path, "_start")) found = runs >= 1;
    fclose(f);
    EXPECT_TRUE(found);
    // The map names the block of _start with the host range of its words:
    // the loop's block starts at `loop` and reaches the branch.
    f = fopen(map.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned long long end = 0, words = 0, words_end = 0;
    bool mapped_start = false, mapped_loop = false;
    uint64_t loop = guest::symbol_address(l.path, "loop");
    int pid = -1;
    while (fscanf(f, "%llx %llx %llx %llx %d", &start, &end, &words, &words_end, &pid) == 5) {
        if (words_end <= words) ADD_FAILURE() << "empty words range for block " << std::hex << start;
        if (start == guest::symbol_address(l.path, "_start")) mapped_start = true;
        if (start == loop) mapped_loop = end >= loop + 4;
    }
    fclose(f);
    // Each line names the guest process the block was translated for.
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(mapped_start);
    EXPECT_TRUE(mapped_loop);
    system(("rm -rf " + dir).c_str());
}

TEST(JitDiagnostics, WatchRingRecordsFiltersAndSnapshots) {
    guest::set_current_mem(nullptr);  // earlier tests' address spaces are gone
    uint32_t first = watch_ring_n;
    g_watch_lo = 0x1000, g_watch_hi = 0x2000, g_watch_lo2 = 0x8000, g_watch_hi2 = 0x8010;
    g_watch_field = 0x1800;
    auto* f = static_cast<struct jit_frame*>(calloc(1, sizeof(struct jit_frame)));
    for (int i = 0; i < 31; i++) f->cpu.regs[i] = 100 + i;
    f->cpu.pc = 0x400100;
    c_watch_write_hit(0x1ff8);     // first range
    c_watch_write_hit(0x2000);     // outside both: dropped
    c_watch_write_hit(0x8008);     // second range
    watch_record_memptr(0x9000);   // no range filter
    jit_watch_write_hit(f, 0x1800);
    f->cpu.regs[3] = 7;
    f->cpu.pc = 0x400200;
    jit_watch_write_hit(f, 0x1800);
    jit_watch_write_hit(nullptr, 0x1000);
    ASSERT_EQ(watch_ring_n - first, 6u);
    const struct watch_record& jit = watch_ring[(first + 3) % WATCH_RING_SIZE];
    EXPECT_EQ(jit.kind, 0u);
    EXPECT_EQ(jit.cpu_pc, 0x400100u);
    EXPECT_EQ(jit.x9, 109u);
    EXPECT_EQ(watch_ring[(first + 2) % WATCH_RING_SIZE].kind, 2u);
    EXPECT_EQ(g_watch_field_hit_count, 2u);
    EXPECT_EQ(g_watch_field_regs[3], 103u);      // first hit
    EXPECT_EQ(g_watch_field_last_regs[3], 7u);   // last hit
    EXPECT_EQ(g_watch_field_last_regs[31], 0x400200u);
    testing::internal::CaptureStderr();
    dump_watch_hits(0, 0);
    dump_watch_hits_for(0x1800);
    std::string out = testing::internal::GetCapturedStderr();
    char want[160];
    snprintf(want, sizeof want, "[watch] #%u addr=0x1ff8 block_pc=0x", first);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("addr=0x9000"), std::string::npos);
    EXPECT_NE(out.find("(mem_ptr)"), std::string::npos);
    EXPECT_NE(out.find("x9=0x6d (jit)"), std::string::npos) << out;
    EXPECT_NE(out.find("[watch-for] 2 stores overlapping the qword"), std::string::npos) << out;
    g_watch_lo = g_watch_hi = g_watch_lo2 = g_watch_hi2 = g_watch_field = 0;
    g_watch_field_hit_count = 0;
    free(f);
}

TEST(JitDiagnostics, WatchedStoresRecordTheAddressesTheyWrote) {
    // Each store form's watch record must name the bytes it wrote, not the
    // base it wrote back: a post-index store writes at the old base.
    Loaded l(R"(
        .text
        .global _start
_start: adrp x1, buf
        add x1, x1, :lo12:buf
        mov x2, #7
        mov x3, #8
        str x2, [x1, #8]
        str x2, [x1], #16
        strb w2, [x1], #1
        strh w2, [x1, #1]!
        str w2, [x1], #-2
        stp x2, x2, [x1, #8]!
        stp x2, x2, [x1], #32
        str x2, [x1, x3]
        stp w2, w2, [x1, #-8]
        mov x0, #0
        mov x8, #93
        svc #0
        .data
        .balign 16
buf:    .space 128
    )");
    ASSERT_TRUE(l.ok);
    uint64_t buf = guest::symbol_address(l.path, "buf");
    const uint64_t want[] = {8, 0, 16, 18, 18, 24, 24, 64, 48};
    uint32_t first = watch_ring_n;
    g_watch_lo = buf, g_watch_hi = buf + 128;
    guest::Result r = guest::run(l.p);
    g_watch_lo = g_watch_hi = 0;
    EXPECT_EQ(r.error, "");
    // (Records of other kinds come from the host side and are not filtered.)
    std::vector<uint64_t> got;
    for (uint32_t i = first; i < watch_ring_n; i++) {
        const struct watch_record& w = watch_ring[i % WATCH_RING_SIZE];
        if (w.kind == 0) got.push_back(w.addr - buf);
    }
    EXPECT_EQ(got, std::vector<uint64_t>(std::begin(want), std::end(want)));
}

TEST(JitDiagnostics, HighBitsCheckNamesTheInstruction) {
    struct Case {
        unsigned reg;  // 31: sp
        uint64_t v;
        bool flagged;
    } cases[] = {{5, 1ull << 32, true}, {31, 1ull << 40, true}, {30, 0xffffffffu, false}, {0, 0x8000000000000000u, true}};
    const uint64_t words[] = {0x4000c0, G(gadget_interrupt), INT_BREAKPOINT};
    for (const Case& c : cases) {
        auto* f = static_cast<struct jit_frame*>(calloc(1, sizeof(struct jit_frame)));
        if (c.reg == 31)
            f->cpu.sp = c.v;
        else
            f->cpu.regs[c.reg] = c.v;
        EXPECT_EQ(gadget_check_highbits(GADGET_FREE_ZERO f, words, nullptr, 0, 0 SLOTS_ZERO), INT_BREAKPOINT);
        EXPECT_EQ(f->cpu.pc, c.flagged ? 0x4000c0u : 0u) << c.reg;
        free(f);
    }
    // With the check compiled after every instruction, programs still run
    // exactly as before (fault locations included).
    g_trace_highbits = 1;
    Loaded l(R"(
        .text
        .global _start
_start: mov x0, #3
        movz x5, #1, lsl #32
loop:   subs x0, x0, #1
        add x5, x5, x0
        b.ne loop
        mov x1, #0x10
        ldr x2, [x1]
    )");
    ASSERT_TRUE(l.ok);
    guest::Result r = guest::run(l.p);
    g_trace_highbits = 0;
    EXPECT_EQ(r.last_interrupt, INT_GPF);
    EXPECT_EQ(r.fault_addr, 0x10u);
    EXPECT_EQ(r.fault_insn_pc, guest::symbol_address(l.path, "loop") + 16);
}

TEST(JitDiagnostics, WatchedCopyLoopReportsEveryByteItStores) {
    // A byte copy into a buffer whose count lives in memory runs as one
    // gadget that stores through host pointers; with a watch set its
    // stores must still be reported, one per byte, at buf + count (the
    // count going round the flush's limit of 16).
    const char* src = R"(
        .text
        .global _start
        .balign 4096
_start: adrp x19, st
        add x19, x19, :lo12:st
        adrp x2, buf
        add x2, x2, :lo12:buf
        str x2, [x19]
        str wzr, [x19, #8]
        adrp x23, src
        add x23, x23, :lo12:src
        mov x21, #40
        mov x20, #0
head:   cmp x21, x20
        b.ne body
        b done
body:   ldr w1, [x19, #8]
        ldr x2, [x19]
        add w3, w1, #1
        str w3, [x19, #8]
        ldrb w3, [x23, x20]
        strb w3, [x2, w1, uxtw]
        ldr w0, [x19, #8]
        cmp w0, #16
        b.ne step
        bl flush
step:   add x20, x20, #1
        b head
flush:  str wzr, [x19, #8]
        ret
done:   mov x0, #0
        mov x8, #93
        svc #0
        .data
        .balign 64
st:     .zero 16
src:    .fill 64, 1, 0x5a
        .balign 64
buf:    .zero 64
    )";
    {
        // Unwatched, the loop is the copy gadget (else this test shows nothing).
        Loaded l(src);
        ASSERT_TRUE(l.ok);
        const uint64_t start = guest::symbol_address(l.path, "_start");
        EXPECT_EQ(guest::check_gadgets(guest::translate_block(l.p, start).in(start, start + 4096),
                                       "gadget_counted_byte_copy"), "");
    }
    Loaded l(src);
    ASSERT_TRUE(l.ok);
    const uint64_t buf = guest::symbol_address(l.path, "buf");
    g_watch_lo = buf, g_watch_hi = buf + 64;
    uint32_t first = watch_ring_n;
    guest::Result r = guest::run(l.p);
    g_watch_lo = g_watch_hi = 0;
    EXPECT_EQ(r.error, "");
    std::vector<uint64_t> got, want;
    for (uint32_t i = first; i != watch_ring_n; i++)
        if (watch_ring[i % WATCH_RING_SIZE].kind == 0) got.push_back(watch_ring[i % WATCH_RING_SIZE].addr - buf);
    for (unsigned i = 0; i < 40; i++) want.push_back(i % 16);
    EXPECT_EQ(got, want);
}

TEST(JitDiagnostics, PartitionExchangeStoresAreReportedUnderAWatch) {
    // A quicksort's partition loop (as clang lays it out) over a watched
    // array: every store of its exchanges is reported, in order, as the
    // single instructions would report them.
    const uint32_t values[] = {0, 9, 3, 14, 7, 1, 12, 7, 5, 11, 2, 8, 13, 6, 0xffffffffu};
    const unsigned n = sizeof values / sizeof values[0] - 2;
    std::string data;
    for (uint32_t v : values) data += (data.empty() ? ".word " : ", ") + std::to_string(v);
    Loaded l((R"(
        .data
        .balign 4096
arr:    )" + data + R"(
        .text
        .global _start
_start: adrp x23, arr
        add x23, x23, :lo12:arr
        mov x24, #)" + std::to_string(n) + R"(
        add x27, x24, #1
        lsr x27, x27, #1
        ldr w8, [x23, x27, lsl #2]
        mov x20, #1
        mov x22, x24
        .balign 128
head:
1:      mov x9, x22
        cmp x20, x22
        b.gt 3f
        mov x10, x20
2:      ldr w11, [x23, x10, lsl #2]
        add x10, x10, #1
        cmp w11, w8
        b.lo 2b
        sub x20, x10, #1
        add x12, x23, x10, lsl #2
4:      ldr w13, [x23, x9, lsl #2]
        sub x9, x9, #1
        cmp w13, w8
        b.hi 4b
        add x22, x9, #1
        cmp x20, x22
        b.gt 1b
        add x14, x23, x9, lsl #2
        mov x20, x10
        mov x22, x9
s1:     stur w13, [x12, #-4]
s2:     str w11, [x14, #4]
        b 1b
3:      mov x0, #0
        mov x8, #93
        svc #0
    )"));
    ASSERT_TRUE(l.ok);
    // The stores the loop makes, by the same steps on the host.
    std::vector<uint32_t> a(std::begin(values), std::end(values));
    std::vector<std::pair<uint64_t, const char*>> want;  // element index, label
    const uint32_t p = a[(n + 1) / 2];
    for (uint64_t i = 1, jh = n;;) {
        uint64_t j = jh;
        if (i > jh) break;
        uint64_t t = i;
        uint32_t x, y;
        do x = a[t++]; while (x < p);
        i = t - 1;
        do y = a[j--]; while (y > p);
        jh = j + 1;
        if (i > jh) continue;
        i = t, jh = j;
        a[t - 1] = y, want.push_back({t - 1, "s1"});
        a[j + 1] = x, want.push_back({j + 1, "s2"});
    }
    ASSERT_GE(want.size(), 4u);
    // Unwatched, the loop is the partition gadget (else this test shows nothing).
    const uint64_t head = guest::symbol_address(l.path, "head");
    EXPECT_EQ(guest::check_gadgets(guest::translate_block(l.p, head).in(head, head + 92), "gadget_partition_loop"), "");
    const uint64_t arr = guest::symbol_address(l.path, "arr");
    g_watch_lo = arr, g_watch_hi = arr + sizeof values;
    uint32_t first = watch_ring_n;
    guest::Result r = guest::run(l.p);
    g_watch_lo = g_watch_hi = 0;
    EXPECT_EQ(r.error, "");
    std::vector<std::pair<uint64_t, uint64_t>> got, expected;
    for (uint32_t i = first; i != watch_ring_n; i++) {
        const struct watch_record& w = watch_ring[i % WATCH_RING_SIZE];
        if (w.kind == 0) got.push_back({w.addr, w.cpu_pc});
    }
    for (const auto& [index, label] : want) expected.push_back({arr + 4 * index, guest::symbol_address(l.path, label)});
    EXPECT_EQ(got, expected);
}

TEST(JitDiagnostics, TranslatedStoresReportTheirAddresses) {
    // One store of every reporting kind into a watched buffer, plus loads
    // and a store outside the range that must not be reported.
    Loaded l(R"(
        .data
        .balign 16
buf:    .zero 128
other:  .zero 16
        .text
        .global _start
_start: adrp x1, buf
        add x1, x1, :lo12:buf
        mov x2, #5
        mov x3, #3
s1:     str x2, [x1, #8]
s2:     strb w2, [x1, x3]
s3:     stp x2, x2, [x1, #16]!
s4:     str q0, [x1, #16]
        ldr x4, [x1]
        add x5, x1, #48
s5:     stlr x2, [x5]
s6:     ldadd x2, x6, [x5]
        ldxr x7, [x5]
s7:     stxr w8, x2, [x5]
s8:     cas x7, x2, [x5]
        adrp x9, other
        add x9, x9, :lo12:other
        str x2, [x9]
        mov x0, #0
        mov x8, #93
        svc #0
    )");
    ASSERT_TRUE(l.ok);
    uint64_t buf = guest::symbol_address(l.path, "buf");
    g_watch_lo = buf, g_watch_hi = buf + 128;
    uint32_t first = watch_ring_n;
    guest::Result r = guest::run(l.p);
    g_watch_lo = g_watch_hi = 0;
    EXPECT_EQ(r.error, "");
    struct Want { const char* label; uint64_t addr; } want[] = {
        {"s1", buf + 8}, {"s2", buf + 3}, {"s3", buf + 16}, {"s4", buf + 32},
        {"s5", buf + 64}, {"s6", buf + 64}, {"s7", buf + 64}, {"s8", buf + 64}};  // x1 moved by s3
    // The address space also reports the write translation of the watched
    // page (kind 2); the stores themselves are the kind-0 records.
    std::vector<struct watch_record> stores;
    for (uint32_t i = first; i != watch_ring_n; i++)
        if (watch_ring[i % WATCH_RING_SIZE].kind != 2) stores.push_back(watch_ring[i % WATCH_RING_SIZE]);
    ASSERT_EQ(stores.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
        const struct watch_record& w = stores[i];
        EXPECT_EQ(w.kind, 0u) << want[i].label;
        EXPECT_EQ(w.addr, want[i].addr) << want[i].label;
        EXPECT_EQ(w.cpu_pc, guest::symbol_address(l.path, want[i].label)) << want[i].label;
    }
    // Unwatched, the same program reports nothing (nothing is translated for it).
    Loaded again(R"(
        .text
        .global _start
_start: sub sp, sp, #16
        str x0, [sp]
        mov x0, #0
        mov x8, #93
        svc #0
    )");
    ASSERT_TRUE(again.ok);
    uint32_t before = watch_ring_n;
    EXPECT_EQ(guest::run(again.p).error, "");
    EXPECT_EQ(watch_ring_n, before);
}

TEST(JitBlockCache, APeriodicStopInALoopSeesTheFlagsOfItsLastCompare) {
    // The body is too long to repeat and neither reads nor writes the
    // flags, so going round, the loop's member leaves its compare's
    // operands instead of the flags (or, with nothing in the body that can
    // leave the block, writes nothing, leaving the operands only where the
    // transfer may leave): the stops and the exit must still see the flags
    // of the last pass's compare.  Counting down from 800000 to -800000,
    // the compare's carry is clear in the first half and set in the
    // second, so flags kept from an earlier pass show.  The body is
    // register-only, or has a load that could fault.
    for (const char* access : {"add x5, x5, x4", "ldr x5, [sp]"}) {
        SCOPED_TRACE(access);
        Loaded l(std::string(R"(
        .text
        .global _start
_start: ldr x0, =800000
        ldr x10, =-800000
        mov x1, #0
        mov x2, #5
        mov x5, #0
        str x5, [sp, #-16]!
loop:   add x1, x1, x2
        eor x3, x1, x2, ror #7
        add x2, x3, x1, lsl #2
        eor x1, x1, x3
        add x3, x3, #17
        orr x4, x3, x1
        eor x2, x2, x4, lsr #3
        add x1, x1, x2
        eor x3, x1, x2, ror #11
        add x2, x3, x1, lsl #1
        eor x1, x1, x3
        add x3, x3, #5
        orr x4, x3, x1
        )") + access + R"(
        eor x2, x2, x4, lsr #5
        sub x0, x0, #1
        add x1, x1, x4
        cmp x0, x10
        b.ne loop
        mrs x0, nzcv
        lsr x0, x0, #28
        mov x8, #93
        svc #0
    )");
        ASSERT_TRUE(l.ok);
        constexpr uint64_t limit = (uint64_t)-800000;
        auto flags_of = [](uint64_t x) {
            uint64_t d = x - limit;
            bool v = (int64_t)((x ^ limit) & (x ^ d)) < 0;
            return ((int64_t)d < 0 ? NZCV_N : 0u) | (d == 0 ? NZCV_Z : 0u) | (x >= limit ? NZCV_C : 0u) |
                   (v ? NZCV_V : 0u);
        };
        int stops = 0, carry = 0, wrong = 0;
        uint64_t wrong_at = 0;
        guest::Result r = guest::run(l.p, [&](int irq, cpu_state& cpu) {
            if (irq != INT_TIMER) return false;
            stops++;
            if (cpu.nzcv & NZCV_C) carry++;
            if (cpu.nzcv != flags_of(cpu.regs[0])) wrong++, wrong_at = cpu.regs[0];
            return false;
        });
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.exit_code, 6);  // Z and C: the last compare found the limit
        EXPECT_GE(stops, 100);
        EXPECT_GT(carry, 0);
        EXPECT_EQ(wrong, 0) << "x0 " << (int64_t)wrong_at;
    }
}

TEST(JitBlockCache, ALoopsCompareTakesItsCounterStepFromTheRunBeforeIt) {
    // Compilers schedule a loop's counter step early among the body's
    // register-only work; the run puts it last where nothing after it
    // depends on it, and the closing compare takes the counter from the
    // value register.  Each form as Rn or Rm, 32- and 64-bit, with a reader
    // of the counter before the step (it keeps its old value), the counter
    // in the loop's other compare operand, and steps that must stay in
    // place (read or written again after it); each in a body short enough
    // to repeat and in one too long to (where the step joins the compare
    // and its branch in the loop's own member).  Registers and flags go out
    // and must match qemu's.
    const char* steps[] = {
        "add x9, x9, #1\n eor w3, w0, w8\n add w6, w8, w3\n cmp x14, x9\n b.gt loop",
        "add x9, x9, #1\n eor w3, w0, w8\n add w6, w8, w3\n cmp x9, x14\n b.lt loop",
        "add w9, w9, #3\n eor w3, w0, w8\n add w6, w8, w3\n cmp w14, w9\n b.hi loop",
        "add w6, w8, w9\n add x9, x9, #1\n eor w3, w0, w6\n cmp x14, x9\n b.gt loop",
        "add x9, x9, #1\n eor w3, w0, w8\n add w6, w9, w3\n cmp x14, x9\n b.gt loop",
        "add x9, x9, #1\n eor w3, w0, w8\n sub x9, x9, #0\n cmp x14, x9\n b.gt loop",
        "sub x14, x14, #1\n eor w3, w0, w8\n add w6, w8, w3\n cmp x14, x9\n b.gt loop",
    };
    const char* long_body = "eor w10, w0, w8, ror #5\n add w11, w10, w0\n eor w12, w11, w8, lsr #3\n"
                            "add w13, w12, w10\n eor w10, w13, w11\n add w11, w11, w12, lsl #2\n"
                            "eor w12, w10, w13, ror #9\n add w13, w13, w11\n eor w10, w10, w12\n"
                            "add w11, w11, w13\n eor w12, w12, w11\n add w0, w0, w12\n";
    for (const char* step : steps) {
        for (const char* body : {"", long_body}) {
            SCOPED_TRACE(std::string(step) + (*body ? " (long body)" : ""));
            std::string src = std::string(R"(
        .text
        .global _start
_start: mov x14, #3000
        mov x9, #0
        mov w0, #0x1234
        mov w8, #0x77
        mov x6, #5
loop:   ror w0, w0, #3
        add w8, w8, w6
        )") + body + step + R"(
        mrs x7, nzcv
        stp x0, x3, [sp, #-80]!
        stp x6, x7, [sp, #16]
        stp x8, x9, [sp, #32]
        stp x10, x11, [sp, #48]
        stp x12, x14, [sp, #64]
        mov x0, #1
        mov x1, sp
        mov x2, #80
        mov x8, #64
        svc #0
        mov x0, #0
        mov x8, #93
        svc #0
    )";
            guest::Result r = guest::run_source(src.c_str());
            EXPECT_EQ(r.error, "");
            std::string log;
            int status;
            EXPECT_EQ(r.out, guest::run_qemu(guest::build_program(src, &log), &status)) << log;
            EXPECT_EQ(r.out.size(), 80u);
        }
    }
}

TEST(JitBlockCache, APokeStopsALoopAtItsNextBranch) {
    // Every GEN_LOOP_COPIES iterations of the loop (its body repeated in
    // the block) make one chained branch back into its own block; after a
    // periodic stop the test pokes the cpu, and the next stop must come at
    // that branch instead of a whole period later.
    Loaded l(kCountdownLoop);
    ASSERT_TRUE(l.ok);
    int stops = 0;
    uint64_t poked_at = 0, after_poke = 0;
    guest::Result r = guest::run(l.p, [&](int irq, cpu_state& cpu) {
        if (irq != INT_TIMER) return false;
        stops++;
        if (stops == 3) {
            poked_at = cpu.regs[0];
            cpu_poke(&cpu);
        } else if (stops == 4) {
            after_poke = cpu.regs[0];
        }
        return false;
    });
    EXPECT_EQ(r.error, "");
    ASSERT_GE(stops, 4);
    EXPECT_LE(poked_at - after_poke, GEN_LOOP_COPIES) << poked_at << " " << after_poke;
}

TEST(JitBlockCache, CodeRewrittenManyTimesRunsEachVersionInTheMemoryOfTheLast) {
    // The program writes 26 versions of `f` over it in place, each
    // returning its own letter, and prints what each returned.  Every
    // version retires the last one's block; freed once the run leaves for
    // the write, its memory takes the next translation of `f`.
    char tmpl[] = "/tmp/fw-jit-rewrite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string map = std::string(tmpl) + "/map";
    setenv("ZIV_BLOCK_MAP_FILE", map.c_str(), 1);
    jit_diag_reload();
    Loaded l(R"(
        .section .text.rwx, "awx"
        .global _start
_start: mov x19, #0
        adr x20, f
        adr x21, buf
again:  add x1, x19, #65
        lsl w1, w1, #5
        movz w2, #0xd280, lsl #16
        orr w2, w2, w1
        str w2, [x20]
        dc cvau, x20
        dsb ish
        ic ivau, x20
        dsb ish
        isb
        mov x22, #3
call:   bl f
        subs x22, x22, #1
        b.ne call
        strb w0, [x21]
        mov x0, #1
        mov x1, x21
        mov x2, #1
        mov x8, #64
        svc #0
        add x19, x19, #1
        cmp x19, #26
        b.ne again
        mov x0, #0
        mov x8, #93
        svc #0
f:      mov x0, #0
        add x0, x0, #0
        ret
buf:    .skip 8
    )");
    ASSERT_TRUE(l.ok);
    guest::Result r = guest::run(l.p);
    unsetenv("ZIV_BLOCK_MAP_FILE");
    jit_diag_reload();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    const uint64_t f = guest::symbol_address(l.path, "f");
    FILE* in = fopen(map.c_str(), "r");
    ASSERT_NE(in, nullptr);
    unsigned long long start, end, words, words_end;
    std::vector<unsigned long long> places;
    while (fscanf(in, "%llx %llx %llx %llx %*d", &start, &end, &words, &words_end) == 4)
        if (start == f) places.push_back(words);
    fclose(in);
    unlink(map.c_str());
    rmdir(tmpl);
    EXPECT_GE(places.size(), 26u);
    std::sort(places.begin(), places.end());
    size_t distinct = (size_t)(std::unique(places.begin(), places.end()) - places.begin());
    // (Under the address sanitizer freed memory waits in quarantine.)
    if (!guest::address_sanitized) EXPECT_LE(distinct, places.size() / 2) << places.size() << " translations";
}
