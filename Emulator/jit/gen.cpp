// Block assembly, instruction fetch and the top-level decoder with the
// branch, exception and system instructions.
#include "Emulator/jit/gen.h"

#include <cstdlib>
#include <cstring>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gadgets_sys.h"
#include "Emulator/jit/jit_internal.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/placement.h"
#include "Emulator/jit/simd.h"
#include "Emulator/kernel/memory.h"

namespace {
struct peek_view {
    struct tlb* t;
    uint64_t lo, mid, hi;
    const uint32_t* words;
    uint32_t mask;
    // A second range shown the same way (hi2 0: none).
    uint64_t lo2, mid2, hi2;
    const uint32_t* words2;
};
// Per thread: each guest thread translates its own blocks.
thread_local peek_view g_view;
}  // namespace

void gen_set_view(struct tlb* t, uint64_t lo, uint64_t mid, uint64_t hi, const uint32_t* words, uint32_t mask) {
    g_view = peek_view{t, lo, mid, hi, words, mask, 0, 0, 0, nullptr};
}

void gen_set_view_second(uint64_t lo, uint64_t mid, uint64_t hi, const uint32_t* words) {
    g_view.lo2 = lo;
    g_view.mid2 = mid;
    g_view.hi2 = hi;
    g_view.words2 = words;
}

bool gen_start(uint64_t start, struct gen_state* s) {
    g_view.t = nullptr;
    memset(s, 0, sizeof *s);
    s->ip = start;
    s->insn_ip = start;
    // Room for most blocks' words from the start (a block keeps only those
    // it uses), so that few grow their buffer, a copy each time.
    s->capacity = 64;
    s->value_reg = s->fwd_reg = GEN_NO_REG;
    s->memo_reg = GEN_NO_REG;
    s->block = static_cast<struct code_block*>(calloc(1, CODE_BLOCK_HEADER + s->capacity * sizeof(uint64_t)));
    if (!s->block) return false;
    s->block->start = start;
    return true;
}

void gen(struct gen_state* s, uint64_t word) {
    if (!(s->size <= s->capacity)) jit_check_failed("state->size <= state->capacity", "gen", __LINE__, "gen");
    if (s->overflow) return;
    if (s->size == s->capacity) {
        uint32_t cap = s->capacity * 2;
        auto* b = static_cast<struct code_block*>(realloc(s->block, CODE_BLOCK_HEADER + cap * sizeof(uint64_t)));
        if (!b) {
            s->overflow = true;
            return;
        }
        s->block = b;
        s->capacity = cap;
    }
    if (!(s->size < s->capacity)) jit_check_failed("state->size < state->capacity", "gen", __LINE__, "gen");
    s->block->words[s->size++] = word;
}

void gen_interrupt(struct gen_state* s, int interrupt) {
    gen(s, G(gadget_set_pc));
    gen(s, s->insn_ip);
    gen(s, G(gadget_interrupt));
    gen(s, (uint64_t)(uint32_t)interrupt);
}

void gen_exit(struct gen_state* s) {
    gen(s, G(gadget_exit));
    gen(s, s->ip);
}

// Writes the exit offset at word `at` (its field `field`, see
// GEN_EXIT_WORD) that leads to the word with index `word`: the number of
// words from `at` on.
static void patch_exit(struct gen_state* s, uint32_t at, unsigned field, uint32_t word) {
    if (s->overflow) return;
    uint64_t offset = word - at;
    if (field == GEN_EXIT_WORD) {
        s->block->words[at] = offset;
        return;
    }
    // A block is at most a few thousand words (its code lies within a page
    // and a few repeated bodies), far fewer than the narrower field holds.
    if (field == GEN_EXIT_BYTES_2_3 && offset > 0xffff)
        jit_check_failed("offset <= 0xffff", "gen", __LINE__, "patch_exit");
    s->block->words[at] |= offset << field;
}

// The index of the word an exit offset goes in: a new word of its own, or
// the last one emitted.
static uint32_t exit_at(struct gen_state* s, unsigned field) {
    if (field != GEN_EXIT_WORD) return s->size - 1;
    gen(s, 0);
    return s->size - 1;
}

// Points the waiting stay gadgets at the word with index `word`.
static void patch_stays(struct gen_state* s, uint32_t word) {
    for (uint32_t i = 0; i < s->stay_count; i++) patch_exit(s, s->stay_index[i], s->stay_field[i], word);
    s->stay_count = 0;
}

void gen_successor(struct gen_state* s, int slot, uint64_t guest_addr) {
    uint32_t index = s->size;
    // (More words than links would only stay unchained.)
    if (s->successor_count < GEN_SUCCESSORS) s->successor_index[s->successor_count++] = index;
    gen(s, (guest_addr & GUEST_ADDR_MASK) | SUCCESSOR_UNCHAINED);
    // The last copy's not-taken word: the copies leave through it, so they
    // share its chaining.
    if (slot == 1 && s->stay_count && guest_addr == s->stay_exit) patch_stays(s, index);
}

void gen_copied_successor(struct gen_state* s, int slot, uint64_t guest_addr) {
    uint32_t before = s->successor_count;
    gen_successor(s, slot, guest_addr);
    if (s->successor_count != before && s->copied_count < 2) s->copied_successor[s->copied_count++] = before;
}

void gen_successor_copies(struct gen_state* s) {
    for (; s->copies_emitted < s->copied_count; s->copies_emitted++) {
        if (!s->overflow && s->successor_index[s->copied_successor[s->copies_emitted]] + CALL_COPY_AT != s->size)
            jit_check_failed("a copy follows its successor word", "gen", __LINE__, "gen_successor_copies");
        // (Never a gadget: a jump that finds it unfilled takes the block's.)
        gen(s, 0);
    }
}

// Repeating a short loop's body saves the chained transfer (its count and
// poke check) on all but every GEN_LOOP_COPIES-th iteration; the last copy
// still ends in the loop's transfer, so the count and the poke are seen at
// least once every few iterations.  The jumps a body follows and the
// branches it goes on at the target of are counted per body, so every copy
// makes the same choices: each is the same word stream and ends at the same
// branch.  No body with a barrier or an instruction-cache maintenance is
// repeated, whose code may be rewriting itself.
bool gen_loops_to_start(const struct gen_state* s, uint64_t target) {
    return target == s->block->start && !g_trace_highbits;
}

bool gen_loop_stays(struct gen_state* s, uint64_t pc, uint64_t target) {
    // Each copy has as many side exits as the first: one more copy is
    // repeated only if its side exits still fit, so that every copy ends at
    // the loop's branch.
    uint32_t body_sides = (s->side_count + s->side_slots) / (s->loop_copies + 1);
    return gen_loops_to_start(s, target) && !s->loop_unrepeatable &&
           s->loop_copies + 1 < GEN_LOOP_COPIES && pc - target - s->body_skipped < GEN_LOOP_BODY_BYTES &&
           s->side_count + s->side_slots + body_sides <= GEN_SIDE_EXITS;
}

bool gen_bcond_goes_on(struct gen_state* s, uint32_t br, uint64_t pc, unsigned* cond, uint64_t* target, bool* side) {
    if ((br & 0xff000010) != 0x54000000 || (br & 0xf) >= 14) return false;
    *target = pc + ((int64_t)((uint64_t)((br >> 5) & 0x7ffff) << 45) >> 43);
    *cond = br & 0xf;
    bool copy = gen_loop_stays(s, pc, *target);
    *side = !copy && !gen_loops_to_start(s, *target) && gen_side_exits(s, *target);
    if (!copy && !*side) return false;
    if (*side && !gen_goes_on_at_target(s, pc, *target)) *cond ^= 1;
    return true;
}

static bool closes_loop_soon(const struct gen_state* s, uint64_t from);
static bool may_go_on_at_target(const struct gen_state* s, uint64_t pc, uint64_t target);

int gen_cond_branch_end(struct gen_state* s, bool stay, bool side, uint64_t pc, uint64_t target, unsigned field) {
    if (stay) {
        gen_loop_stay_exit(s, pc, field);
        return 1;
    }
    if (side) {
        bool at_target = gen_goes_on_at_target(s, pc, target);
        // Counted, to be turned around where the branch is mostly taken:
        // the side exits the block could go on at the target of instead,
        // but for those where going on past the branch soon closes the
        // loop (the loop's exit, taken on its first runs maybe, but not on
        // most).
        if (!at_target && s->exit_count < GEN_SIDE_EXITS && may_go_on_at_target(s, pc, target) &&
            !closes_loop_soon(s, pc + 4)) {
            s->exit_branch[s->exit_count] = pc;
            s->exit_dest[s->exit_count++] = target;
        }
        if (at_target) {
            gen_side_exit(s, pc + 4, field);
            s->body_targets_taken++;
            s->body_skipped += target - (pc + 4);
            s->ip = target;
        } else {
            gen_side_exit(s, target, field);
        }
        return 1;
    }
    gen_successor(s, 0, target);
    gen_successor(s, 1, pc + 4);
    return 0;
}

void gen_loop_stay_exit(struct gen_state* s, uint64_t pc, unsigned field) {
    s->stay_field[s->stay_count] = (uint8_t)field;
    s->stay_index[s->stay_count++] = exit_at(s, field);
    s->stay_exit = pc + 4;
    s->loop_copies++;
    s->ip = s->block->start;
    // Each copy follows the same jumps and goes on at the same targets as
    // the first.
    s->followed_branches = 0;
    s->body_targets_taken = 0;
    s->body_skipped = 0;
}

// A conditional branch ending the block costs the not-taken side a whole
// transfer (its count, its poke check and a jump through the successor
// word); going on past it, the block leaves only when the branch is taken.
// Not for a branch back to the block's start (mostly taken: it keeps its
// loop members), nor in code with barriers or instruction-cache
// maintenance (code that may be rewriting itself sees the new code only
// after a transfer), nor while the register check may move pc inside the
// block.
bool gen_side_exits(const struct gen_state* s, uint64_t target) {
    return !g_trace_highbits && !s->loop_unrepeatable && s->side_count + s->side_slots < GEN_SIDE_EXITS &&
           target != s->block->start;
}

// A forward conditional branch whose target soon closes the loop at the
// block's start (a search loop's "no match: next candidate") is mostly
// taken: laid out as a side exit to its target, every pass of the loop
// would leave the block there and come back through the block the target
// starts.  Going on at the target keeps the pass in one block, which the
// loop then repeats (its body is only what was translated), and leaves
// only when the branch is not taken.  Decided from the code alone, the
// same way for every copy of a repeated body.
// True when the code at `from` soon closes the loop at the block's start:
// a branch there within a few instructions, on the straight way.
static bool scan_closes_loop_soon(const struct gen_state* s, uint64_t from);

static bool closes_loop_soon(const struct gen_state* s, uint64_t from) {
    // (Not while a view shows other words at some addresses than memory.)
    if (g_view.t) return scan_closes_loop_soon(s, from);
    const struct gen_state* m = s;
    for (unsigned i = 0; i < 2; i++)
        if ((m->closes[i] & 2) && m->closes_from[i] == from) return m->closes[i] & 1;
    bool closes = scan_closes_loop_soon(s, from);
    unsigned i = m->closes_next;
    m->closes_from[i] = from;
    m->closes[i] = (uint8_t)(2 | closes);
    m->closes_next = (uint8_t)(i ^ 1);
    return closes;
}

static bool scan_closes_loop_soon(const struct gen_state* s, uint64_t from) {
    constexpr unsigned kScan = 8;
    uint64_t start = s->block->start;
    for (uint64_t at = from; at < from + 4 * kScan; at += 4) {
        uint32_t insn;
        if (!gen_peek_next_insn(at, s->tlb, &insn)) return false;
        uint64_t to;
        if ((insn & 0xff000010) == 0x54000000) {  // B.cond
            to = at + ((int64_t)((uint64_t)((insn >> 5) & 0x7ffff) << 45) >> 43);
            if (to == start) return true;
            if ((insn & 0xf) >= 14) return false;
        } else if ((insn & 0x7e000000) == 0x34000000) {  // CBZ, CBNZ
            to = at + ((int64_t)((uint64_t)((insn >> 5) & 0x7ffff) << 45) >> 43);
            if (to == start) return true;
        } else if ((insn & 0x7e000000) == 0x36000000) {  // TBZ, TBNZ
            to = at + ((int64_t)((uint64_t)((insn >> 5) & 0x3fff) << 50) >> 48);
            if (to == start) return true;
        } else if ((insn & 0xfc000000) == 0x14000000) {  // B
            to = at + ((int64_t)((uint64_t)(insn & 0x3ffffff) << 38) >> 36);
            return to == start;
        } else if (((insn >> 26) & 7) == 5) {  // other branches, exceptions, system
            return false;
        }
    }
    return false;
}

// Where the block may go on at the target at all.
static bool may_go_on_at_target(const struct gen_state* s, uint64_t pc, uint64_t target) {
    return !g_trace_highbits && !s->loop_unrepeatable && s->side_count + s->side_slots < GEN_SIDE_EXITS &&
           target > pc + 4 && (target ^ s->block->start) <= 4095;
}

bool gen_goes_on_at_target(const struct gen_state* s, uint64_t pc, uint64_t target) {
    if (!may_go_on_at_target(s, pc, target)) return false;
    for (uint32_t i = 0; i < s->layout_count; i++)
        if (s->layout[i] == pc) return true;
    return s->body_targets_taken < 2 && closes_loop_soon(s, target);
}

uint64_t gen_stay_continues_at(const struct gen_state* s, bool stay, uint64_t pc, uint64_t target) {
    if (stay) return s->block->start;
    return gen_goes_on_at_target(s, pc, target) ? target : pc + 4;
}

// True for the instructions that set all of NZCV from their operands alone:
// ADDS and SUBS (immediate, shifted or extended register; CMP and CMN among
// them), ANDS and BICS (TST among them).
static bool writes_all_flags(uint32_t insn) {
    if (!(insn & (1u << 29))) return (insn & 0x7f000000) == 0x6a000000 || (insn & 0x7f800000) == 0x72000000;
    return (insn & 0x1f800000) == 0x11000000 || (insn & 0x1f200000) == 0x0b000000 ||
           (insn & 0x1fe00000) == 0x0b200000 || (insn & 0x7f000000) == 0x6a000000 || (insn & 0x7f800000) == 0x72000000;
}

// The flags a compare-and-branch sets are dead where it goes on when the
// code there overwrites them first, with only register-only instructions
// that do not read them before: none of those can fault, leave the block
// or let anything see the guest's state.  The address of the overwriting
// instruction, or 0.
uint64_t gen_flags_overwritten_at(const struct gen_state* s, uint64_t at) {
    constexpr unsigned kScan = 4;
    for (unsigned n = 0; n < kScan; n++, at += 4) {
        if ((int64_t)(at + 4 - s->block->start) > 4080) return 0;
        uint32_t insn;
        if (!gen_peek_next_insn(at, s->tlb, &insn)) return 0;
        if (writes_all_flags(insn)) return at;
        pair_ops::decoded d;
        if (!pair_ops::classify(insn, at, &d) || d.sets_flags ||
            (d.uop >= pair_ops::CSEL32 && d.uop <= pair_ops::CSET64))
            return 0;
    }
    return 0;
}

// Instructions that neither read nor write the flags nor leave the block
// but by a fault: the register-only members that do not, loads and
// stores, ADR and ADRP, the one-, two- and three-source data processing and the
// Advanced SIMD instructions (not the floating-point compares and
// selects, which are scalar ones).
static bool keeps_flags(uint32_t insn, uint64_t pc) {
    pair_ops::decoded d;
    if (pair_ops::classify(insn, pc, &d))
        return !d.sets_flags && !(d.uop >= pair_ops::CSEL32 && d.uop <= pair_ops::CSET64);
    if ((insn & 0x1f000000) == 0x10000000) return true;      // ADR, ADRP
    if ((insn & 0x0a000000) == 0x08000000) return true;      // loads and stores
    if ((insn & 0x5fe00000) == 0x1ac00000) return true;      // data processing, 1 and 2 sources
    if ((insn & 0x1f000000) == 0x1b000000) return true;      // data processing, 3 sources
    if ((insn & 0x9f000000) == 0x0e000000) return true;      // Advanced SIMD, vector
    if ((insn & 0xdf000000) == 0x5e000000) return true;      // Advanced SIMD, scalar
    return false;
}

bool gen_loop_flags_deferred(const struct gen_state* s, uint64_t compare_pc, bool* stays_in) {
    if (stays_in) *stays_in = false;
    // A copy whose member wrote the flags would leave the deferred ones
    // of the copy before it behind.
    if (g_trace_highbits || s->loop_copies != s->deferred_copies || s->side_count || s->side_slots) return false;
    // In renamed copies that a load may leave, the copies' own compares
    // write the flags the guest sees there: flags the loop's closing
    // member left deferred a round before would be settled over them.
    if (gen_renamed_may_leave(s)) return false;
    uint64_t at = s->block->start;
    bool register_only = true;
    for (unsigned n = 0; n < 512 && at != compare_pc; n++) {
        uint32_t insn;
        if (!gen_peek_next_insn(at, s->tlb, &insn)) return false;
        if ((insn & 0xfc000000) == 0x14000000) {  // B, followed as translation followed it
            at += (uint64_t)((int64_t)((uint64_t)(insn & 0x3ffffff) << 38) >> 36);
            continue;
        }
        if (!keeps_flags(insn, at)) return false;
        // (The pairable members: they cannot fault or leave.)
        pair_ops::decoded d;
        if (!pair_ops::classify(insn, at, &d)) register_only = false;
        at += 4;
    }
    if (at != compare_pc) return false;
    if (stays_in) *stays_in = register_only;
    return true;
}

void gen_stay_member(struct gen_state* s, uint64_t member, uint64_t flagless, uint64_t continue_at) {
    uint64_t writer = flagless && !s->flagless_writer && !g_trace_highbits ? gen_flags_overwritten_at(s, continue_at) : 0;
    if (!writer) {
        gen(s, member);
        return;
    }
    s->flagless_index = s->size;
    s->flagless_member = member;
    s->flagless_writer = writer;
    gen(s, flagless);
}

// A flagless member waiting for its overwriting instruction: translation
// has reached it (translated in this block: `reached`), or the block ends
// before it, and the member writes its flags again.
static void settle_flagless(struct gen_state* s, bool reached) {
    if (!s->flagless_writer) return;
    if (!reached && !s->overflow) s->block->words[s->flagless_index] = s->flagless_member;
    s->flagless_writer = 0;
}

static void restore_pending(struct gen_state* s) {
    if (!s->pending_at) return;
    if (!s->overflow) s->block->words[s->pending_index] = s->pending_member;
    s->pending_at = 0;
}

void gen_side_exit(struct gen_state* s, uint64_t target, unsigned field) {
    if (field == GEN_EXIT_SLOT) {
        gen_successor(s, 0, target);
        s->side_slots++;
        return;
    }
    s->side_field[s->side_count] = (uint8_t)field;
    s->side_index[s->side_count] = exit_at(s, field);
    s->side_target[s->side_count++] = target;
}

void gen_end(struct gen_state* s) {
    bool renamed = s->renamed != nullptr, renamed_leaves = gen_renamed_may_leave(s);
    gen_renamed_exits(s);
    gen_renamed_loop_end(s);
    settle_flagless(s, false);
    restore_pending(s);
    // Copies that deferred their flags without a closing member that does
    // (the block ended in a copy, or something else closed the loop) write
    // them after all: no member may write nzcv over deferred flags.
    if (!s->deferred_closed && !s->overflow)
        for (uint32_t i = 0; i < s->deferred_copies; i++) s->block->words[s->deferred_index[i]] = s->deferred_plain[i];
    // Copies whose last one did not end at the loop's branch (the code
    // changed under the translation, which throws the block away) leave
    // through an unchained word of their own.
    if (s->stay_count) {
        uint32_t word = s->size;
        gen(s, (s->stay_exit & GUEST_ADDR_MASK) | SUCCESSOR_UNCHAINED);
        patch_stays(s, word);
    }
    // The side exits' successor words follow the block's last gadget.
    for (uint32_t i = 0; i < s->side_count; i++) {
        uint32_t word = s->size;
        gen_successor(s, 0, s->side_target[i]);
        patch_exit(s, s->side_index[i], s->side_field[i], word);
    }
    s->side_count = 0;
    // The links go after the words, in the same allocation.  The block is
    // placed at a cache-line boundary, which puts the start and retired
    // flag read with its first words at the start of a line too (see
    // code_block): a block's hot part then spans as few lines as its size
    // allows, where a place anywhere in a line often cost one line more.
    //
    // The directions chosen from counts and the counts of a block in
    // probation go after the links.
    //
    // The block keeps only the words it uses: the translation's buffer
    // doubles as it grows, and placing that room too left a quarter of a
    // program's block memory unused, to be faulted in and cached all the
    // same.
    const uint32_t words = s->size;
    size_t links_end = CODE_BLOCK_HEADER + words * sizeof(uint64_t) + s->successor_count * sizeof(struct chain_link);
    size_t layout_words = s->layout_count ? s->layout_count + 1 : 0;
    size_t probation_at = links_end + layout_words * sizeof(uint64_t);
    // Another round of counting only for branches not counted before.
    bool probation = false;
    for (uint32_t i = 0; i < s->exit_count && s->layout_round < GEN_LAYOUT_ROUNDS; i++) {
        uint32_t k = 0;
        while (k < s->layout_count && s->layout[k] != s->exit_branch[i]) k++;
        if (k == s->layout_count) probation = true;
    }
    if (!s->overflow) {
        struct code_block* placed =
            code_block_place(probation_at + (probation ? sizeof(struct block_probation) : 0), s->size);
        if (placed) {
            uint16_t shift = placed->placement_shift;
            memcpy(placed, s->block, CODE_BLOCK_HEADER + s->size * sizeof(uint64_t));
            placed->placement_shift = shift;
            free(s->block);
            s->block = placed;
        } else {
            s->overflow = true;
        }
    }
    if (s->overflow) return;  // the caller abandons the block
    struct code_block* b = s->block;
    b->end = s->ip_end ? s->ip_end - 1 : b->start;
    // Repeated loop bodies reach up to the loop's branch whatever copy
    // translation ended in.
    if (s->loop_copies && s->stay_exit - 1 > b->end) b->end = s->stay_exit - 1;
    b->second_page = b->end >> 12;
    if (s->stub_page) {
        if (b->second_page != b->start >> 12) jit_check_failed("b->second_page == b->start >> 12", "gen", __LINE__, "gen_end");
        b->second_page = s->stub_page;
    }
    b->capacity = words;
    b->links = reinterpret_cast<struct chain_link*>(&b->words[words]);
    b->link_count = s->successor_count;
    for (uint32_t i = 0; i < s->successor_count; i++) {
        uint64_t* slot = &b->words[s->successor_index[i]];
        b->links[i].slot = slot;
        bool copied = false;
        for (uint32_t k = 0; k < s->copied_count; k++) copied |= s->copied_successor[k] == i;
        b->links[i].initial = *slot | (copied ? CHAIN_LINK_COPY : 0);
        memset(&b->links[i].link, 0, sizeof b->links[i].link);
    }
    memset(&b->chained_in, 0, sizeof b->chained_in);
    memset(&b->hash_link, 0, sizeof b->hash_link);
    memset(&b->page_link, 0, sizeof b->page_link);
    memset(&b->retired_link, 0, sizeof b->retired_link);
    b->retired = false;
    b->renamed = renamed;
    b->renamed_leaves = renamed_leaves;
    b->layout = nullptr;
    if (layout_words) {
        auto* layout = reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(b) + links_end);
        layout[0] = s->layout_count | (uint64_t)s->layout_round << 32;
        memcpy(layout + 1, s->layout, s->layout_count * sizeof(uint64_t));
        b->layout = layout;
    }
    b->probation = nullptr;
    if (probation) {
        auto* p = reinterpret_cast<struct block_probation*>(reinterpret_cast<char*>(b) + probation_at);
        memset(p, 0, sizeof *p);
        p->exit_count = s->exit_count;
        memcpy(p->exit_branch, s->exit_branch, sizeof p->exit_branch);
        memcpy(p->exit_dest, s->exit_dest, sizeof p->exit_dest);
        b->probation = p;
    }
}

void gen_prebuilt_block(struct gen_state* s, uint64_t function) {
    gen(s, G(gadget_prebuilt_entry));
    gen(s, function);
}

void gen_abandon(struct gen_state* s) {
    gen_renamed_loop_end(s);
    free(s->block);
    s->block = nullptr;
}

static inline bool gen_peek_next_insn_paged(uint64_t address, struct tlb* t, uint32_t* out);


// The views and the instructions that cross a page, apart from the
// common look, which then needs no frame of its own.
__attribute__((noinline)) static bool peek_rare(uint64_t address, struct tlb* t, uint32_t* out) {
    if (g_view.t && t == g_view.t) {
        if (address >= g_view.lo && address < g_view.hi) {
            *out = address < g_view.mid ? g_view.words[(address - g_view.lo) / 4] : g_view.mask;
            return true;
        }
        if (address >= g_view.lo2 && address < g_view.hi2) {
            *out = address < g_view.mid2 ? g_view.words2[(address - g_view.lo2) / 4] : g_view.mask;
            return true;
        }
    }
    if ((address & 0xfff) <= 4092) return gen_peek_next_insn_paged(address, t, out);
    if (!tlb_fetchable(t, address) || !tlb_fetchable(t, address + 4)) return false;
    const char* p1 = static_cast<const char*>(tlb_read_ptr(t, address));
    const char* p2 = p1 ? static_cast<const char*>(tlb_read_ptr(t, (address & ~0xfffull) + 4096)) : nullptr;
    if (!p2) return false;
    // The first page's last word and the second's first, each read by a
    // guarded load as any fetch (a file map's page past the file's end has
    // no bytes, and its fetch faults as the guest's); the instruction lies
    // `into` bytes into the pair.
    const unsigned into = (unsigned)(address & 3);
    uint32_t pair[2];
    if (!host_load32(p1 - into, &pair[0]) || !host_load32(p2, &pair[1])) return false;
    memcpy(out, reinterpret_cast<const char*>(pair) + into, 4);
    return true;
}

// An instruction within one page: from the page the fetch cache holds.
// Every read is guarded: a file's page may lose its bytes between two
// reads with no change of the mappings (the file truncated by another
// thread, process or the host, or the page dropped in place by a
// MADV_DONTNEED beside this translation), and the fetch then faults as
// the guest's.
static inline bool gen_peek_next_insn_paged(uint64_t address, struct tlb* t, uint32_t* out) {
    const char* page = tlb_fetch_page(t, address);
    if (__builtin_expect(page == nullptr, 0)) return tlb_fetch_insn_slow(t, address, out);
    return host_load32(page + (address & 0xfff), out);
}

bool gen_peek_next_insn(uint64_t address, struct tlb* t, uint32_t* out) {
    if (__builtin_expect(g_view.t != nullptr || (address & 0xfff) > 4092, 0)) return peek_rare(address, t, out);
    return gen_peek_next_insn_paged(address, t, out);
}

int gen_undefined(struct gen_state* s) {
    gen_interrupt(s, INT_UNDEFINED);
    return 0;
}

static int64_t sext(uint64_t v, unsigned bits) { return (int64_t)(v << (64 - bits)) >> (64 - bits); }

static int gen_branch_sys(struct gen_state* s, uint32_t insn) {
    uint64_t pc = s->insn_ip;
    // B / BL
    if ((insn & 0x7c000000) == 0x14000000) {
        uint64_t target = pc + (sext(insn & 0x3ffffff, 26) << 2);
        if (insn & 0x80000000) {
            if (gen_call_plt(s, target)) return 0;
            gen(s, G(gadget_branch_link));
            gen_copied_successor(s, 0, pc + 4);
            gen_copied_successor(s, 1, target);
            gen(s, (pc + 4) & GUEST_ADDR_MASK);
            gen_successor_copies(s);
        } else if (gen_jump_plt(s, target)) {
            return 0;
        } else if ((target ^ s->block->start) <= 4095 && target != s->block->start && target != pc &&
                   s->followed_branches <= 2) {
            // A jump inside the block's first page (forward, or back, as
            // an interpreter's handlers jump back to its dispatch): keep
            // translating at the target instead of ending the block.  (A
            // jump to the block's start stays a chained loop.)
            s->ip = target;
            s->followed_branches++;
            s->body_skipped += target - (pc + 4);
            return 1;
        } else {
            gen(s, G(gadget_branch));
            gen_successor(s, 0, target);
        }
        return 0;
    }
    // B.cond
    if ((insn & 0xff000010) == 0x54000000) {
        uint64_t target = pc + (sext((insn >> 5) & 0x7ffff, 19) << 2);
        unsigned cond = insn & 0xf;
        if (cond >= 14) {
            gen(s, G(gadget_branch));
            gen_successor(s, 0, target);
            return 0;
        }
        if (gen_loop_stays(s, pc, target)) {
            gen(s, bcond_stay_gadgets[cond]);
            gen_loop_stay_exit(s, pc);
            return 1;
        }
        if (gen_side_exits(s, target)) {
            gen(s, bcond_side_gadgets[gen_goes_on_at_target(s, pc, target) ? cond : cond ^ 1]);
            return gen_cond_branch_end(s, false, true, pc, target, GEN_EXIT_SLOT);
        }
        gen(s, gen_loops_to_start(s, target) ? bcond_loop_gadgets[cond] : bcond_gadgets[cond]);
        gen_successor(s, 0, target);
        gen_successor(s, 1, pc + 4);
        return 0;
    }
    // CBZ / CBNZ
    if ((insn & 0x7e000000) == 0x34000000) {
        uint64_t target = pc + (sext((insn >> 5) & 0x7ffff, 19) << 2);
        if (gen_loop_stays(s, pc, target)) {
            gen(s, cbz_gadget(insn & 0x01000000, insn >> 31, insn & 0x1f, true));
            gen(s, (insn & 0x1f) | ((insn >> 31) ? 0x100 : 0));
            gen_loop_stay_exit(s, pc, GEN_EXIT_HIGH_HALF);
            // Where it goes on, the test leaves the value register as it
            // found it (a tree walk's null check between the step that
            // chose the child and the load of the child's key).
            s->value_reg = s->fwd_reg;
            return 1;
        }
        if (gen_side_exits(s, target)) {
            bool at_target = gen_goes_on_at_target(s, pc, target);
            bool non_zero = insn & 0x01000000;
            gen(s, cbz_side_gadget(at_target ? non_zero : !non_zero, insn >> 31, insn & 0x1f));
            gen(s, (insn & 0x1f) | ((insn >> 31) ? 0x100 : 0));
            s->value_reg = s->fwd_reg;
            return gen_cond_branch_end(s, false, true, pc, target, GEN_EXIT_SLOT);
        }
        gen(s, cbz_gadget(insn & 0x01000000, insn >> 31, insn & 0x1f, false));
        gen(s, (insn & 0x1f) | ((insn >> 31) ? 0x100 : 0));
        gen_successor(s, 0, target);
        gen_successor(s, 1, pc + 4);
        return 0;
    }
    // TBZ / TBNZ
    if ((insn & 0x7e000000) == 0x36000000) {
        uint64_t target = pc + (sext((insn >> 5) & 0x3fff, 14) << 2);
        unsigned bit = ((insn >> 31) << 5) | ((insn >> 19) & 0x1f);
        if (gen_side_exits(s, target)) {
            bool non_zero = insn & 0x01000000;
            gen(s, tbz_side_gadget(gen_goes_on_at_target(s, pc, target) ? !non_zero : non_zero, insn & 0x1f));
            gen(s, (insn & 0x1f) | (bit << 8));
            return gen_cond_branch_end(s, false, true, pc, target, GEN_EXIT_HIGH_HALF);
        }
        gen(s, tbz_gadget(insn & 0x01000000, insn & 0x1f));
        gen(s, (insn & 0x1f) | (bit << 8));
        gen_successor(s, 0, target);
        gen_successor(s, 1, pc + 4);
        return 0;
    }
    // BR / BLR / RET
    if ((insn & 0xfffffc1f) == 0xd61f0000) {
        gen(s, G(gadget_branch_reg));
        gen(s, (insn >> 5) & 0x1f);
        return 0;
    }
    if ((insn & 0xfffffc1f) == 0xd63f0000) {
        gen(s, branch_link_reg_gadget((insn >> 5) & 0x1f));
        gen(s, (insn >> 5) & 0x1f);
        gen_copied_successor(s, 0, pc + 4);
        gen_copied_successor(s, 1, 0);
        gen(s, (pc + 4) & GUEST_ADDR_MASK);
        gen_successor_copies(s);
        return 0;
    }
    if ((insn & 0xfffffc1f) == 0xd65f0000) {
        unsigned rn = (insn >> 5) & 0x1f;
        gen(s, rn == 30 ? G(gadget_ret_x30) : G(gadget_ret));
        gen(s, rn);
        return 0;
    }
    // SVC #imm
    if ((insn & 0xffe0001f) == 0xd4000001) {
        gen(s, G(gadget_svc));
        gen(s, pc + 4);
        return 0;
    }
    // BRK #imm
    if ((insn & 0xffe0001f) == 0xd4200000) {
        gen_interrupt(s, INT_BREAKPOINT);
        return 0;
    }
    // System instructions
    if ((insn & 0xffc00000) == 0xd5000000) return gen_system(s, insn);
    return gen_undefined(s);
}

static int gen_insn(struct gen_state* s, struct tlb* t);

// Whether the instructions from `from` up to `to`, which one step
// translated, are all register-only (data processing, general or vector) or
// conditional branches: their gadgets then never look at the TLB, so a run
// of accesses sharing one probe may go on past them.  (A step that went
// back, or on at a target further than a short scan, counts as not.)  The
// gadgets of a step come from its instructions alone, so any step that
// took a memory access along (a fused load, a global's load after ADRP)
// has that access in the range.
static bool register_only(struct gen_state* s, uint64_t from, uint64_t to) {
    if (to <= from || to - from > 64) return false;
    for (uint64_t at = from; at < to; at += 4) {
        uint32_t insn;
        if (!gen_peek_next_insn(at, s->tlb, &insn)) return false;
        unsigned op0 = (insn >> 25) & 0xf;
        bool data = (op0 & 0xe) == 0x8 || (op0 & 0x7) == 0x5 || (op0 & 0x7) == 0x7;
        bool branch = (insn & 0xff000010) == 0x54000000 || (insn & 0x7c000000) == 0x34000000;
        if (!data && !branch) return false;
    }
    return true;
}

int gen_step(struct gen_state* s, struct tlb* t) {
    // The instructions between a flagless member and the one overwriting
    // its flags run straight, so translation reaches that one in order.
    if (s->flagless_writer && s->ip >= s->flagless_writer) settle_flagless(s, true);
    // Only the decoder of this instruction may claim the value register
    // again; anything it does not mark leaves it unknown.
    s->fwd_reg = s->value_reg;
    s->value_reg = GEN_NO_REG;
    // Flags left for the instruction where a member goes on are taken by
    // its decoder, or the member writes them after all.
    bool pending = s->pending_at != 0;
    uint64_t from = s->ip;
    s->memo_step = s->memo_keep = false;
    if (!s->size && !s->renamed) gen_renamed_loop_start(s, t);
    int more = gen_insn(s, t);
    // A renamed loop's block that ended anywhere but after the loop's
    // last copy left registers out of their slots: it is translated
    // again as it is.
    if (!more && s->renamed && !gen_renamed_loop_closed(s)) {
        const uint64_t* layout = s->layout;
        uint32_t layout_count = s->layout_count, layout_round = s->layout_round;
        uint64_t start = s->block->start;
        gen_abandon(s);
        if (!gen_start(start, s)) {
            s->overflow = true;
            return 0;
        }
        s->layout = layout;
        s->layout_count = layout_count;
        s->layout_round = layout_round;
        s->renamed_refused = true;
        s->ip_end = start;
        return 1;
    }
    if (pending && s->pending_at) restore_pending(s);
    if (!s->memo_step && !s->memo_keep && !register_only(s, from, s->ip)) s->memo_reg = GEN_NO_REG;
    // Decoders that take the next instructions along (fused pairs and
    // compare-and-branches) leave ip past them; a followed jump leaves it
    // at its target (at worst past code the block skipped, which only
    // widens the range that retranslates it).
    if (s->ip > s->ip_end) s->ip_end = s->ip;
    if (more && g_trace_highbits) {
        gen(s, G(gadget_check_highbits));
        gen(s, s->insn_ip);
    }
    return more;
}

namespace {

// The matchers of shapes that start at an instruction (a PLT stub, a loop
// one gadget runs, a fused pair ...), tried in this order before the
// instruction's own decoder: the first that takes the instruction (and
// those after it) gives the step's result (-1: declined).
//
// Each lists the words its shapes can start with (insn & mask == value for
// one of them), and is tried only at such an instruction, or, `at_start`,
// only at the block's start: most instructions start no shape, and every
// matcher tried at every instruction took a tenth of a program start's host
// instructions.  A list must hold every first word its matcher takes: one
// too narrow leaves the shape to the plain gadgets, which run it right, only
// slower, so that no guest state shows it (the tests translate their
// programs with every matcher tried as well and compare the gadgets).  A
// matcher added here names its first words with it, and one that comes to
// take a new first word adds it to its list.
struct first_word {
    uint32_t mask, value;
};
struct matcher {
    const char* name;
    int (*run)(struct gen_state*, uint32_t);
    // Also tried while the registers are checked after every instruction
    // (which needs them apart).
    bool traced;
    bool at_start;
    first_word first[12];
};

constexpr first_word kAdrp = {0x9f000000, 0x90000000};
constexpr first_word kMovReg = {0xffe0ffe0, 0xaa0003e0};   // MOV Xd, Xm
constexpr first_word kAddOne = {0xfffffc00, 0x91000400};   // ADD Xd, Xn, #1
constexpr first_word kCmpReg = {0xffe0fc1f, 0xeb00001f};   // CMP Xn, Xm (shifted register)
// Register-only instructions the pair members decode (pair_ops::classify
// lists the same classes, in its order).
#define CLASSIFIED                                                                                  \
    {0x1f000000, 0x10000000}, {0x1f000000, 0x0a000000}, {0x1f200000, 0x0b000000},                   \
        {0xffe00000, 0x8b200000}, {0x3f800000, 0x11000000}, {0x1f800000, 0x12800000},               \
        {0x1f800000, 0x13000000}, {0x7fa00000, 0x13800000}, {0x1f800000, 0x12000000},               \
        {0x7fe08000, 0x1b000000}, {0xffe08000, 0x9bc00000}, {0x7fe00800, 0x1a800000}

constexpr matcher kMatchers[] = {
    {"plt_stub", [](gen_state* s, uint32_t i) { return gen_plt_stub(s, i) ? 0 : -1; }, false, false, {kAdrp}},
    // The frame's release (LDP or LDR post-indexed on SP, ADD SP) or a load
    // from the frame before it (LDR or LDP at [SP, #imm]).
    {"epilogue_ret", [](gen_state* s, uint32_t i) { return gen_epilogue_ret(s, i) ? 0 : -1; }, false, false,
     {{0xffc003e0, 0xa8c003e0}, {0xffe00fe0, 0xf84007e0}, {0xff8003ff, 0x910003ff}, {0xffc003e0, 0xf94003e0},
      {0xffc003e0, 0xa94003e0}}},
    {"byte_compare_loop", [](gen_state* s, uint32_t i) { return gen_byte_compare_loop(s, i) ? 0 : -1; }, true, true, {kAddOne}},
    // MADD, or ADD Xa, Xd, Xm, LSL #1.
    {"digit_loop", [](gen_state* s, uint32_t i) { return gen_digit_loop(s, i) ? 0 : -1; }, true, true,
     {{0xffe08000, 0x9b000000}, {0xffe0fc00, 0x8b000400}}},
    {"counted_byte_copy", [](gen_state* s, uint32_t i) { return gen_counted_byte_copy(s, i) ? 0 : -1; }, true, false, {kAddOne, kCmpReg}},
    {"partition_loop", [](gen_state* s, uint32_t i) { return gen_partition_loop(s, i) ? 0 : -1; }, true, false, {kMovReg}},
    // LDR Wt, [Xn, #imm].
    {"hash_insert_loop", [](gen_state* s, uint32_t i) { return gen_hash_insert_loop(s, i) ? 0 : -1; }, true, false,
     {{0xffc00000, 0xb9400000}}},
    {"insertion_sort_loop", [](gen_state* s, uint32_t i) { return gen_insertion_sort_loop(s, i) ? 0 : -1; }, true, false, {kMovReg, kAddOne}},
    // LDR Wt, [Xn, #imm] or LDUR Wt, [Xn, #simm].
    {"schedule_loop", [](gen_state* s, uint32_t i) { return gen_schedule_loop(s, i) ? 1 : -1; }, true, false,
     {{0xffc00000, 0xb9400000}, {0xffe00c00, 0xb8400000}}},
    // A vector shift by an immediate (USHR, SHL).
    {"schedule_loop_vec", [](gen_state* s, uint32_t i) { return gen_schedule_loop_vec(s, i) ? 1 : -1; }, true, false,
     {{0x9f800400, 0x0f000400}}},
    {"string_table_scan", [](gen_state* s, uint32_t i) { return gen_string_table_scan(s, i) ? 0 : -1; }, true, false, {kMovReg}},
    // ADD Xa, Xw, Wc, UXTH.
    {"hash_chain_walk", [](gen_state* s, uint32_t i) { return gen_hash_chain_walk(s, i) ? 0 : -1; }, true, false,
     {{0xffe0fc00, 0x8b202000}}},
    // LDRB Wa, [Xs, #1].
    {"match_length_loop", [](gen_state* s, uint32_t i) { return gen_match_length_loop(s, i) ? 0 : -1; }, true, false,
     {{0xfffffc00, 0x39400400}}},
    // LDRB Wc, [Xs].
    {"string_list_index", [](gen_state* s, uint32_t i) { return gen_string_list_index(s, i) ? 0 : -1; }, true, false,
     {{0xfffffc00, 0x39400000}}},
    // The function's SUB SP, SP, #imm.
    {"strcspn", [](gen_state* s, uint32_t i) { return gen_strcspn(s, i) ? 1 : -1; }, true, false, {{0xff800000, 0xd1000000}}},
    {"deflate_tally", [](gen_state* s, uint32_t i) { return gen_deflate_tally(s, i) ? 1 : -1; }, true, true, {kAdrp}},
    {"fill_window_early", [](gen_state* s, uint32_t i) { return gen_fill_window_early(s, i) ? 1 : -1; }, true, true, {kAdrp}},
    // LDR Xa, [Xn, #imm] or LDUR Xa, [Xn, #simm].
    {"guard_check", [](gen_state* s, uint32_t i) { return gen_guard_check(s, i); }, true, false,
     {{0xffc00000, 0xf9400000}, {0xffe00c00, 0xf8400000}}},
    // A load at [Xb, Xi{, LSL #size}], LDRB post-indexed by 1, LDRH at [Xp].
    {"load_loop", [](gen_state* s, uint32_t i) { return gen_load_loop(s, i) ? 1 : -1; }, true, false,
     {{0x3fe0ec00, 0x38606800}, {0xfffffc00, 0x38401400}, {0xfffffc00, 0x79400000}}},
    {"adrp_load", [](gen_state* s, uint32_t i) { return gen_adrp_load(s, i) ? 1 : -1; }, true, false, {kAdrp}},
    // MUL Xlo, Xn, Xm.
    {"fused_mul_wide", [](gen_state* s, uint32_t i) { return gen_fused_mul_wide(s, i) ? 1 : -1; }, false, false,
     {{0xffe0fc00, 0x9b007c00}}},
    // LDR Xp, [Xq, Xi{, LSL #3}].
    {"fused_loads_mul_acc", [](gen_state* s, uint32_t i) { return gen_fused_loads_mul_acc(s, i) ? 1 : -1; }, false, false,
     {{0xffe0ec00, 0xf8606800}}},
    // The loop's CMP at its head, LDRB at [Xa, Xp] or post-indexed, or the
    // step's EOR.
    {"fused_crc_step", [](gen_state* s, uint32_t i) { return gen_fused_crc_step(s, i) ? 1 : -1; }, false, false,
     {kCmpReg, {0xff80001f, 0xf100001f}, {0xffe0fc00, 0x38606800}, {0xffe00c00, 0x38400400},
      {0xffe0fc00, 0x4a000000}}},
    {"fused_pair", [](gen_state* s, uint32_t i) {
         int fused = gen_fused_pair(s, i);
         return fused ? fused == 1 : -1;
     },
     false, false, {CLASSIFIED}},
    {"uop_load", [](gen_state* s, uint32_t i) { return gen_uop_load(s, i) ? 1 : -1; }, true, false, {CLASSIFIED}},
    // ADD or SUB (immediate) without flags.
    {"fused_step_cmp_bcond", [](gen_state* s, uint32_t i) { return gen_fused_step_cmp_bcond(s, i) ? 1 : -1; }, false, false,
     {{0x3f800000, 0x11000000}}},
    // UBFM, N as sf.
    {"fused_field_load_cmp_bcond", [](gen_state* s, uint32_t i) { return gen_fused_field_load_cmp_bcond(s, i) ? 1 : -1; }, false, false,
     {{0x7f800000, 0x53000000}}},
};
#undef CLASSIFIED

constexpr unsigned kMatcherCount = sizeof kMatchers / sizeof kMatchers[0];
using matcher_set = uint32_t;
constexpr unsigned kSetBits = 8 * sizeof(matcher_set);
static_assert(kMatcherCount <= kSetBits, "the gate's sets hold one bit a matcher: widen matcher_set");

// (A list ends at its first empty word.  Inlined in the gated loop, whose
// tests it unrolls, though the tests' walk calls it too.)
[[gnu::always_inline]] constexpr bool takes(const matcher& m, uint32_t insn) {
    for (const first_word& w : m.first) {
        if (!w.mask) break;
        if ((insn & w.mask) == w.value) return true;
    }
    return false;
}

// The matchers whose first words the top 11 bits of an instruction allow.
constexpr unsigned kGateShift = 21;
struct gate_table {
    matcher_set by_top[1u << (32 - kGateShift)] = {};
    matcher_set traced = 0, anywhere = 0;
};
constexpr gate_table make_gate() {
    gate_table g;
    for (unsigned k = 0; k < kMatcherCount; k++) {
        const matcher& m = kMatchers[k];
        const matcher_set bit = (matcher_set)1 << k;
        if (m.traced) g.traced |= bit;
        if (!m.at_start) g.anywhere |= bit;
        for (const first_word& w : m.first) {
            if (!w.mask) break;
            // Every top the word leaves open (the subsets of its free bits).
            const uint32_t free = ~w.mask >> kGateShift, fixed = w.value >> kGateShift;
            for (uint32_t sub = free;; sub = (sub - 1) & free) {
                g.by_top[fixed | sub] |= bit;
                if (!sub) break;
            }
        }
    }
    return g;
}
constexpr gate_table kGate = make_gate();

constexpr bool first_words_sound() {
    for (const matcher& m : kMatchers) {
        if (!m.first[0].mask) return false;
        bool ended = false;
        for (const first_word& w : m.first) {
            if ((w.value & ~w.mask) || (ended && w.mask)) return false;
            ended = !w.mask;
        }
    }
    return true;
}
static_assert(first_words_sound(), "every matcher names its first words, each value within its mask, with no gap");

}  // namespace

bool g_gen_every_matcher = false;
void (*g_gen_gate_missed)(const char* matcher, uint64_t pc, uint32_t insn) = nullptr;

// The tests' ways of trying the matchers: every one at every instruction,
// or the gate's tries, each matcher the gate skips before the one that
// takes the instruction also run on a throw-away copy of the state, which
// is reported if it would have taken it (a list of first words too narrow,
// or a row the gate leaves out).
static int gen_matchers_tested(struct gen_state* s, uint32_t insn, matcher_set gated) {
    matcher_set all = ~(matcher_set)0 >> (kSetBits - kMatcherCount);
    if (g_trace_highbits) all &= kGate.traced;
    while (all) {
        const unsigned k = (unsigned)__builtin_ctzll(all);
        const matcher_set bit = (matcher_set)1 << k;
        all &= all - 1;
        const matcher& m = kMatchers[k];
        if (g_gen_every_matcher || ((gated & bit) && takes(m, insn))) {
            if (int r = m.run(s, insn); r >= 0) return r;
            continue;
        }
        // (A renamed loop's tables are shared with the copy: not tried.)
        if (!g_gen_gate_missed || s->renamed) continue;
        struct gen_state copy = *s;
        copy.block = static_cast<struct code_block*>(malloc(CODE_BLOCK_HEADER + s->capacity * sizeof(uint64_t)));
        if (!copy.block) continue;
        memcpy(copy.block, s->block, CODE_BLOCK_HEADER + s->size * sizeof(uint64_t));
        const int r = m.run(&copy, insn);
        free(copy.block);
        if (r >= 0) g_gen_gate_missed(m.name, s->insn_ip, insn);
    }
    return -1;
}

// The step's result from the first matcher that takes `insn`, or -1.
static int gen_matchers(struct gen_state* s, uint32_t insn) {
    matcher_set may = kGate.by_top[insn >> kGateShift];
    if (s->insn_ip != s->block->start) may &= kGate.anywhere;
    if (g_trace_highbits) may &= kGate.traced;
    if (__builtin_expect(g_gen_every_matcher || g_gen_gate_missed, 0)) return gen_matchers_tested(s, insn, may);
    while (may) {
        const unsigned k = (unsigned)__builtin_ctzll(may);
        may &= may - 1;
        const matcher& m = kMatchers[k];
        if (!takes(m, insn)) continue;
        if (int r = m.run(s, insn); r >= 0) return r;
    }
    return -1;
}

static int gen_insn(struct gen_state* s, struct tlb* t) {
    s->insn_ip = s->ip;
    s->tlb = t;
    uint32_t insn;
    if (!gen_peek_next_insn(s->ip, t, &insn)) {
        // The rest of the block lies on an unreadable page: leave to the
        // loop, which reports the fault with the exact address if execution
        // gets there (and translates again once the page has bytes).
        if (s->ip == s->block->start)
            s->fetch_failed = true;
        else
            gen_exit(s);
        return 0;
    }
    s->ip += 4;
    if (s->ip > s->ip_end) s->ip_end = s->ip;
    if (s->renamed) {
        if (s->insn_ip == gen_renamed_tail_pc(s) || s->insn_ip == gen_renamed_back_pc(s))
            if (int r = gen_renamed_tail(s); r >= 0) return r;
        if (insn == GEN_RENAMED_MOVE) return 1;
    }
    if (int r = gen_matchers(s, insn); r >= 0) return r;
    unsigned op0 = (insn >> 25) & 0xf;
    if (op0 == 2) {  // SVE: only EOR and XAR on 64-bit elements
        int r = gen_sve(s, insn);
        return r >= 0 ? r : gen_undefined(s);
    }
    switch (op0) {
        case 0x8: case 0x9: return gen_dp_imm(s, insn);
        case 0xa: case 0xb: return gen_branch_sys(s, insn);
        case 0x4: case 0x6: case 0xc: case 0xe: {
            if (gen_byte_mark_loop(s, insn)) return 1;
            if (!g_trace_highbits) {
                int fused = gen_load_cbz(s, insn);
                if (fused >= 0) return fused;
            }
            int more = gen_ldst(s, insn);
            // With a watch set, every translated store reports its address
            // (the watch gadget reads it from the address register the store
            // left it in).  Nothing is emitted otherwise, so an unwatched
            // program pays nothing.
            if (more && (g_watch_hi || g_watch_hi2 || g_watch_field) && gen_ldst_is_store(insn)) {
                gen(s, G(gadget_watch_store));
                gen(s, s->insn_ip);
            }
            return more;
        }
        case 0x5: case 0xd: return gen_dp_reg(s, insn);
        case 0x7: case 0xf: return gen_simd_fp(s, insn);
        default: return gen_undefined(s);
    }
}
