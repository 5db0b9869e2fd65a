// The kernel tests check fault and signal exactness of some gadgets with
// real programs compared with qemu; those pass as well when a matcher
// declines the loop (its layout, a register, a page of code it runs
// across), and then test nothing of the gadget.  Here each such loop of
// the built programs is translated as the program's first run reaches it,
// from its function's entry and from its head, and must be given the
// gadget.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "block_gadgets.h"
#include "guest.h"

namespace {

TEST(GuestProgramGadgets, KernelTestLoopsTakeTheirGadgets) {
    struct {
        const char* program;
        const char* entry;  // the loop's function (none: from the head alone)
        const char* head;   // the loop's first instruction
        const char* end;    // the first instruction past it
        const char* gadget;
    } cases[] = {
        {"raw_loop_fault", "loop_crc", "loop_crc_load", "loop_crc_recover", "gadget_crc_loop<true, 1u, false>"},
        {"raw_loop_fault", "loop_crc_post", "loop_crc_post_load", "loop_crc_post_recover", "gadget_crc_loop<false, 3u, false>"},
        {"raw_loop_fault", "loop_crc_table", "loop_crc_table_head", "loop_crc_table_recover",
         "gadget_crc_loop<true, 3u, false>"},
        {"raw_loop_fault", "loop_crc_table_scaled", "loop_crc_table_scaled_head", "loop_crc_table_scaled_recover",
         "gadget_crc_loop<true, 3u, false>"},
        {"raw_loop_fault", "loop_crc_table_post", "loop_crc_table_post_head", "loop_crc_table_post_recover",
         "gadget_crc_loop<false, 3u, false>"},
        // (Tested at the head, the loop from its compare to its B back.)
        {"raw_loop_fault", "loop_crc_top", "loop_crc_top_head", "loop_crc_top_recover", "gadget_crc_loop<false, 1u, true>"},
        // (Its function's block gives the ADD before the head and the
        // head's compare and branch to another gadget; the loop's own
        // block, from its head, runs the rounds.)
        {"raw_loop_fault", nullptr, "loop_crc_top_table_head", "loop_crc_top_table_recover",
         "gadget_crc_loop<true, 3u, true>"},
        {"raw_crc_signal", "crc_spin", "crc_spin_head", nullptr, "gadget_crc_loop<true, 1u, false>"},
        // Renamed copies of loops that load (their closing compares), with
        // the faulting load alone, joined to the ADD before it, and second
        // of two side by side.
        {"raw_rename_fault", nullptr, "loop_index_head", "loop_index_recover", "gadget_cmp_bcond_local"},
        {"raw_rename_fault", nullptr, "loop_step_head", "loop_step_recover", "gadget_cmp_bcond_local"},
        {"raw_rename_fault", nullptr, "loop_step_head", "loop_step_recover", "gadget_uop_load_memo<25u, 1,"},
        {"raw_rename_fault", nullptr, "loop_pair_head", "loop_pair_recover", "gadget_cmp_bcond_local"},
        {"raw_rename_fault", nullptr, "loop_pair_head", "loop_pair_recover", "gadget_mem2<11, 11>"},
        {"raw_rename_fault", nullptr, "loop_home_head", "loop_home_recover", "gadget_cmp_bcond_local"},
        // Two loads with an instruction between them as one gadget, in
        // the copies and in a block run once.
        {"raw_rename_fault", nullptr, "lul_first_head", "lul_first_recover", "gadget_cmp_bcond_local"},
        {"raw_rename_fault", nullptr, "lul_first_head", "lul_first_recover", "gadget_load_uop_load<11, 14u, 11>"},
        {"raw_rename_fault", nullptr, "lul_second_head", "lul_second_recover", "gadget_load_uop_load<11, 14u, 11>"},
        {"raw_rename_fault", nullptr, "lul_steps_head", "lul_steps_recover", "gadget_load_uop_load<1, 0u, 1>"},
        {"raw_rename_fault", nullptr, "lul_across_head", "lul_across_recover", "gadget_load_uop_load<1, 0u, 1>"},
        {"raw_rename_fault", nullptr, "lul_once_load", "lul_once_recover", "gadget_load_uop_load<0, 14u, 1>"},
        {"raw_round_signal", nullptr, "gcc_loads_spin_head", "gcc_loads_spin_end", "gadget_load_uop_load<11, 0u, 1>"},
        {"raw_round_signal", nullptr, "gcc_loads_spin_head", "gcc_loads_spin_end", "gadget_cmp_bcond_local"},
        {"raw_round_signal", nullptr, "gcc_table_spin_head", "gcc_table_spin_end", "gadget_cmp_bcond_local"},
        // SHA-256's rounds as gcc and busybox's build lay them out: the
        // runs around their loads and the loads as one gadget.
        {"raw_round_signal", nullptr, "sha_spin_head", "sha_spin_end", "gadget_wide_join<0u"},
        {"raw_rename_fault", nullptr, "sha_gcc_head", "sha_gcc_recover", "gadget_wide_join<0u"},
        {"raw_rename_fault", nullptr, "sha_bb_head", "sha_bb_recover", "gadget_wide_join<1u"},
        // (Their branch goes forward to the moves, which a B back ends.)
        {"raw_jump_round", nullptr, "jump_round_head", "jump_round_recover", "gadget_cmp_bcond_local"},
        {"raw_jump_round", nullptr, "jump_spin_head", "jump_spin_end", "gadget_cmp_bcond_local"},
        {"raw_crc_signal", "crc_spin_top", "crc_spin_top_test", "crc_spin_top_head", "gadget_crc_loop<true, 1u, true>"},
        // (A gadget ahead of the function's own words, at its entry.)
        {"raw_deflate_fault", nullptr, "tally", nullptr, "gadget_deflate_tally"},
        // (The rounds run in renamed copies from the loop's head, which
        // the branch back makes a block of its own.  Register-only, their
        // copies make the flags only when they leave (each copy one gadget
        // with its closing compare); one that loads may leave a copy
        // half-way, and its copies write them each pass.)
        {"raw_round_signal", nullptr, "round_spin_head", "round_spin_end", "gadget_wide_copy<0u>"},
        {"raw_round_signal", nullptr, "round_spin_head", "round_spin_end", "gadget_wide_run<4u>"},
        {"raw_round_fault", nullptr, "round_loop_head", "round_loop_end", "gadget_subs_bcond_local<1u, true, true, false>"},
        {"raw_round_signal", nullptr, "gcc_spin_head", "gcc_spin_end", "gadget_wide_copy<1u>"},
        {"raw_round_signal", nullptr, "gcc_spin_head", "gcc_spin_end", "gadget_wide_run<5u>"},
        {"raw_deflate_fault", nullptr, "window", nullptr, "gadget_fill_window_early"},
        // (The loop's head starts the block the branch back makes.)
        {"raw_digit_loop", nullptr, "digit_scan_head", "digit_scan_recover", "gadget_digit_loop<2u, 9u>"},
        {"raw_digit_loop", nullptr, "digit_spin_head", nullptr, "gadget_digit_loop<2u, 9u>"},
        {"raw_digit_loop", nullptr, "digit_madd_scan_head", "digit_madd_scan_recover", "gadget_digit_madd_loop<0u, 9u>"},
        // (Entered at the head, which the jump from the set-up starts a
        // block at, and at the closing step, where the flush returns.)
        {"raw_copy_out", nullptr, "copy_out_head", "copy_out_recover", "gadget_counted_byte_copy<1u>"},
        // (The loop's jump home makes its head a block of its own.)
        {"raw_partition", nullptr, "part_head", "part_recover", "gadget_partition_loop<4u, false, false>"},
        {"raw_partition", nullptr, "far_head", "far_recover", "gadget_partition_loop<4u, false, false>"},
        // (The branch back makes the head a block of its own; a loop
        // walking down stays ordinary.)
        {"raw_schedule", nullptr, "sched_head", "sched_recover", "gadget_schedule_loop<"},
        {"raw_schedule", nullptr, "far_head", "far_recover", "gadget_schedule_loop<"},
        {"raw_schedule", nullptr, "high_head", "high_recover", "gadget_schedule_loop<"},
        {"raw_schedule_vec", nullptr, "vsched_head", "vsched_recover", "gadget_schedule_loop_vec"},
        {"raw_schedule_vec", nullptr, "vfar_head", "vfar_recover", "gadget_schedule_loop_vec"},
        {"raw_schedule_vec", nullptr, "vup15_head", "vup15_recover", "gadget_schedule_loop_vec"},
        {"raw_schedule_vec", nullptr, "vup16_head", "vup16_recover", "gadget_schedule_loop_vec"},
        {"raw_schedule_vec", nullptr, "vdown_head", "vdown_recover", "!gadget_schedule_loop_vec"},
        // (Its loads by LDR; and a loop comparing P with XZR, which the
        // gadget has no E for, stays ordinary.)
        {"raw_schedule_vec", nullptr, "vldr_head", "vldr_recover", "gadget_schedule_loop_vec<0u>"},
        {"raw_schedule_vec", nullptr, "vzr_head", "vzr_recover", "!gadget_schedule_loop_vec"},
        {"raw_schedule_flush", nullptr, "flush_head", "flush_end", "gadget_schedule_loop<false>"},
        {"raw_schedule_vec_step", nullptr, "vstep_head", "vstep_recover", "gadget_schedule_loop_vec<1u>"},
        {"raw_schedule_vec_step", nullptr, "vfar_head", "vfar_recover", "gadget_schedule_loop_vec<1u>"},
        {"raw_schedule_vec_step", nullptr, "vpage_head", "vpage_recover", "gadget_schedule_loop_vec<1u>"},
        // (Entered from its set-up's jump to the head.)
        {"raw_sort_code_writes", "isort_run", "isort_head", "isort_end", "gadget_insertion_sort_loop<false>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.head);
        const std::string path = std::string(KERNEL_GUEST_PROGS) + "/" + c.program;
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(path, &err)) << err;
        const uint64_t head = guest::symbol_address(path, c.head);
        const uint64_t entry = c.entry ? guest::symbol_address(path, c.entry) : head;
        // (A loop with no label past it is the head's eight instructions.)
        const uint64_t end = c.end ? guest::symbol_address(path, c.end) : head + 32;
        ASSERT_NE(entry, 0u);
        ASSERT_NE(head, 0u);
        ASSERT_GT(end, head);
        for (uint64_t from : {entry, head})
            EXPECT_EQ(guest::check_gadgets(guest::translate_block(p, from).in(head, end), c.gadget), "")
                << "translated from " << (from == entry && c.entry ? c.entry : c.head);
    }
}

TEST(GuestProgramGadgets, RoundsEndTheirCopiesWhereTheWayHomeIsShortest) {
    // A SHA-256 round's renaming takes its working variables round cycles
    // of slots; of the counts of copies the translation tries, clang's and
    // gcc's rounds (raw_round_signal's loops) leave the fewest moves for
    // the last copy's way home after thirty passes, where thirty-two leave
    // cycles that only a table of moves turns.  One closing compare for
    // each copy but the last (each copy's one gadget, which takes it in),
    // and no table of moves on the way home.
    struct {
        const char* head;
        const char* end;
        const char* closing;
    } cases[] = {
        {"round_spin_head", "round_spin_end", "gadget_wide_copy<0u>"},
        {"gcc_spin_head", "gcc_spin_end", "gadget_wide_copy<1u>"},
    };
    const std::string path = std::string(KERNEL_GUEST_PROGS) + "/raw_round_signal";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(path, &err)) << err;
        const uint64_t head = guest::symbol_address(path, c.head), end = guest::symbol_address(path, c.end);
        ASSERT_NE(head, 0u);
        ASSERT_GT(end, head);
        const guest::GadgetMap map = guest::translate_block(p, head);
        unsigned closing = 0, tables = 0;
        for (const auto& [pc, name] : map.at) {
            if (pc < head || pc >= end) continue;
            closing += name.find(c.closing) != std::string::npos;
            tables += name == "gadget_move_table<false>";
        }
        EXPECT_EQ(closing, 29u);
        EXPECT_EQ(tables, 0u);
    }
}

TEST(GuestProgramGadgets, MatchersTriedOnlyAtTheirFirstWordsTranslateAsAllTried) {
    // A step tries each shape's matcher only where the shape's first word
    // stands; with every matcher tried at every instruction each block must
    // get the same gadgets.  The blocks: those from every symbol, call and
    // branch target (each loop a matcher is written for, its head and its
    // function) of the kernel tests' freestanding programs and of a program
    // with the C library.
    namespace fs = std::filesystem;
    std::vector<std::string> programs;
    for (const auto& e : fs::directory_iterator(KERNEL_GUEST_PROGS)) {
        const std::string name = e.path().filename().string();
        if ((name.rfind("raw_", 0) == 0 && name.find('.') == std::string::npos) || name == "hello")
            programs.push_back(e.path().string());
    }
    std::sort(programs.begin(), programs.end());
    ASSERT_GT(programs.size(), 40u);
    size_t blocks = 0, gadgets = 0;
    for (const auto& path : programs) {
        SCOPED_TRACE(path);
        guest::Process p;
        std::string err;
        ASSERT_TRUE(p.load(path, &err)) << err;
        const std::vector<uint64_t> starts = guest::code_starts(path);
        size_t n = 0;
        EXPECT_EQ(guest::gate_changes(p, starts, &n), "");
        blocks += starts.size();
        gadgets += n;
    }
    // (The programs were found and translated.)
    EXPECT_GT(blocks, 2000u);
    EXPECT_GT(gadgets, 20000u);
}

}  // namespace
