// Code generator: guest aarch64 instructions -> word stream of a code_block.
#pragma once

#include <cstdint>
#include "Emulator/jit/cpu.h"

// Copies of a short loop body in one block, and the longest body repeated.
// The jump out of the last copy's gadget before the loop's branch goes
// elsewhere than the same jump of the copies before it, and the host
// predicts it from the jumps just before, which are the same in every copy.
// An AMD Zen 3 tells apart only about the last ten: with eight copies of a
// two-gadget body (a byte hash's step), the period of sixteen jumps was
// beyond it and the loop ran twice as slow as with four.
constexpr uint32_t GEN_LOOP_COPIES = 4;
constexpr uint64_t GEN_LOOP_BODY_BYTES = 64;
// Conditional branches a block goes on past (leaving only when taken), and
// the chainable successor words of one block.
constexpr uint32_t GEN_SIDE_EXITS = 8;
// The case numbers of a switch's jump table that have a successor word of
// their own (higher ones take the branch cache), at most: what the
// switch's count byte holds, so that a bytecode interpreter's whole opcode
// range goes on through its words.
constexpr uint32_t GEN_SWITCH_CASES = 255;
constexpr uint32_t GEN_SUCCESSORS = GEN_SIDE_EXITS + 2 + GEN_SWITCH_CASES;
// How far past a block's start its guest code may reach: the translator
// ends a block there (zerudozu.cpp), so that a block's code lies within
// a page's length of its start and the block, marked on the pages of its
// first and last instruction, is dropped when any of its code is written.
// A gadget that takes in several instructions must end within it too.
constexpr int64_t kBlockCodeSpan = 4080;

struct gen_state {
    uint64_t ip;
    uint64_t insn_ip;
    // The end of the furthest instruction translated so far (0: none yet).
    // Followed jumps go back as well as forward, so this is not ip.
    // (Kept by gen_insn and gen_step.)
    uint64_t ip_end;
    struct code_block* block;
    uint32_t size;
    uint32_t capacity;
    // The instruction a gadget standing for a whole function was put ahead
    // of (the function's own translation follows it there, for what the
    // gadget declines).
    uint64_t idiom_declined_at;
    // Word indexes of the chainable successor words emitted so far.
    uint32_t successor_index[GEN_SUCCESSORS];
    uint32_t successor_count;
    // The numbers of a call's successor words whose chaining also fills the
    // copy CALL_COPY_AT words on, and how many of the copies were emitted.
    uint32_t copied_successor[2];
    uint32_t copied_count, copies_emitted;
    struct tlb* tlb;
    // Jumps followed in the current loop body (or in the block, with no
    // loop repeated).
    uint32_t followed_branches;
    bool overflow;
    // The block's first instruction could not be fetched: no block is
    // kept (one that only faulted would outlive the page getting bytes).
    bool fetch_failed;
    // Operand forwarding between adjacent instructions: the register whose
    // value the last emitted gadget left in the value register (GEN_NO_REG:
    // none), and the one it held when the current instruction began.
    uint32_t value_reg;
    uint32_t fwd_reg;
    // A short loop (a body ending in a conditional branch back to the
    // block's start) is repeated in the block: copies that ended so far,
    // the exit-offset words of their branches still waiting for the last
    // copy's not-taken successor word, and that word's guest address.
    uint32_t loop_copies;
    // Copies whose closing compare-and-branch left its flags for the loop
    // going on to the next copy (see gen_loop_flags_deferred): their
    // members' word indexes and the members writing the flags, which take
    // their places unless the loop's closing member defers its flags too
    // (deferred_closed).
    uint32_t deferred_copies;
    uint32_t deferred_index[GEN_LOOP_COPIES];
    uint64_t deferred_plain[GEN_LOOP_COPIES];
    bool deferred_closed;
    uint32_t stay_count;
    uint32_t stay_index[GEN_LOOP_COPIES];
    uint8_t stay_field[GEN_LOOP_COPIES];
    uint64_t stay_exit;
    // Set by barriers and instruction-cache maintenance: code that may be
    // changing itself sees new code only after a transfer, so a body with
    // them is not repeated (nor run on past a conditional branch).
    bool loop_unrepeatable;
    // Conditional branches the block goes on past: the exit-offset words of
    // their gadgets, waiting for the successor words of their targets that
    // the block's end lays out.
    uint32_t side_count;
    // Side exits whose successor word is in place (GEN_EXIT_SLOT): they
    // count against GEN_SIDE_EXITS with the others.
    uint32_t side_slots;
    uint32_t side_index[GEN_SIDE_EXITS];
    uint8_t side_field[GEN_SIDE_EXITS];
    uint64_t side_target[GEN_SIDE_EXITS];
    // Conditional branches of the current loop body (or of the block, with
    // no loop repeated) that the block went on at the target of, and the
    // bytes of code those and the followed jumps skipped (back: less than
    // zero): the body is as long as what was translated of it, not as the
    // span of its addresses.
    uint32_t body_targets_taken;
    uint64_t body_skipped;
    // The last two answers of the scan for a branch soon closing the loop
    // (see closes_loop_soon): a branch asks it for the same address up to
    // three times while it is translated.  Bit 0 of an entry's `closes`
    // holds the answer, bit 1 that the entry is filled.
    mutable uint64_t closes_from[2];
    mutable uint8_t closes[2];
    mutable uint8_t closes_next;
    // A compare-and-branch member emitted without its flags (see
    // gen_stay_member): the index of its word, the member that writes them,
    // and the instruction that overwrites them, which must be translated in
    // this block too (0: none waiting).
    uint32_t flagless_index;
    uint64_t flagless_member;
    uint64_t flagless_writer;
    // A load-compare-and-branch member emitted without its flags because
    // the code where it goes on (`pending_at`) is a field-load-compare-
    // and-branch, whose compare overwrites them and whose slow member
    // writes them first from `pending_word` (see gen_pending_flags_word):
    // the index of the member's word and the member that writes them.
    // The next instruction translated takes them (clearing pending_at), or
    // the word becomes that member again.
    uint64_t pending_at;
    uint64_t pending_word;
    uint32_t pending_index;
    uint64_t pending_member;
    // The last byte walk's load emitted (a post-index LDRB stepping by
    // one, Rt not its base): the block's size right after its words (0:
    // none), its Rt, and the register the value register held when it
    // began.  A pair folding the byte into a running value right after it
    // joins it (gen_byte_fold).
    uint32_t byte_step_end;
    uint32_t byte_step_rt;
    uint32_t byte_step_in;
    // The page of a PLT stub a call in the block runs in its place (0:
    // none); the block then lies within its first page.
    uint64_t stub_page;
    // The last gadget emitted, when it is a whole-register vector member
    // that can take the next one into a pair with it (see
    // gen_vector_member): the block's size right after its operand word
    // (0: none), its kind and its Q.
    uint32_t vec_member_end;
    uint8_t vec_member_kind;
    bool vec_member_q;
    // Conditional branches known, from how the block's earlier translation
    // ran, to be taken on most runs (set before the first step): their
    // pcs.  The block goes on at their targets (where it may) in place of
    // gen_goes_on_at_target's guess from the code, and so runs along the
    // way it mostly goes, leaving less often.  `layout_round` counts the
    // translations they came from.
    const uint64_t* layout;
    uint32_t layout_count;
    uint32_t layout_round;
    // The side exits emitted that could be turned around (see
    // gen_cond_branch_end): each the branch's pc and the target the exit
    // leaves to, for counting how often the branch is taken.
    uint32_t exit_count;
    uint64_t exit_branch[GEN_SIDE_EXITS];
    uint64_t exit_dest[GEN_SIDE_EXITS];
    // A run of accesses sharing one probe (see tlb_fast_memo): the base
    // register of the access that took the page (GEN_NO_REG: no page to
    // share), the index of that access's gadget word, and the gadget that
    // takes the page for writes too, to put there when a store joins the
    // run (0: the page taken grants writes already).  memo_step is set by
    // the decoder of an access of the run, memo_keep by decoders whose
    // gadgets leave no page to share where their probes miss (the slow
    // members of single and two-access gadgets); any other instruction
    // that is not register-only ends the run.
    uint32_t memo_reg;
    uint32_t memo_taker;
    uint64_t memo_taker_rw;
    bool memo_step;
    bool memo_keep;
    // The last run of register-only members that went as one gadget of a
    // listed shape and ended its run (see gadgets_round.cpp): the index of
    // its gadget word, the block's size right after its words (0: none),
    // its shape and the address its run ended at.  The loads there and the
    // run after them may join it.
    uint32_t wide_at, wide_end, wide_shape;
    uint64_t wide_pc;
    // A long register-only loop translated in copies with its moves left
    // out (see loop_rename.cpp; null: none).
    struct renamed_loop* renamed;
    // Set where such a translation had to start again without renaming.
    bool renamed_refused;
};

// The most conditional branches whose directions are chosen from counts in
// one block (a few side exits of a few rounds).
constexpr uint32_t GEN_LAYOUT_MAX = 3 * GEN_SIDE_EXITS;
// Rounds of counting a block's start goes through at most: each lays the
// block out again along the directions it ran, and the part newly
// translated has its own branches counted in the next round.
constexpr uint32_t GEN_LAYOUT_ROUNDS = 2;

// The counts of a block's first entries and of the ways it left through
// its side exits (see code_block::probation).
struct block_probation {
    uint32_t entries;
    uint32_t exit_count;
    uint64_t exit_branch[GEN_SIDE_EXITS];
    uint64_t exit_dest[GEN_SIDE_EXITS];
    uint32_t taken[GEN_SIDE_EXITS];
};

constexpr uint32_t GEN_NO_REG = 32;

// Copies of a long register-only loop body whose register moves are left
// out (see loop_rename.cpp), and what such a move becomes in the renamed
// words the decoders read: ORR XZR, XZR, XZR, which does nothing and which
// they skip while such a loop is translated.  The last copy puts every
// register back in its own slot before the loop's closing members, which
// for a hash round takes as many gadgets again as the copy itself (the
// registers end up in each other's slots, exchanged three EORs at a
// time); spread over 32 passes, clang's SHA round ran 0.76-0.79 s where 8
// copies took 0.88-0.92 s and 16 0.83-0.86 s (64: 0.74 s, for twice the
// words). This is the most copies a loop takes: each count from 16 on is
// tried as the last copy, and the one whose way home needs the fewest moves
// wins (the SHA rounds take 30, which leaves them no move table).
constexpr uint32_t GEN_RENAMED_COPIES = 32;
constexpr uint32_t GEN_RENAMED_MOVE = 0xaa1f03ff;
// While a block is translated, gen_peek_next_insn reads `words` in place
// of the code in [lo, mid) and `mask` in [mid, hi) (t null: the code).
void gen_set_view(struct tlb* t, uint64_t lo, uint64_t mid, uint64_t hi, const uint32_t* words, uint32_t mask);
// And a second range shown the same way, with the first's mask (until the
// next gen_set_view).
void gen_set_view_second(uint64_t lo, uint64_t mid, uint64_t hi, const uint32_t* words);
// At the block's start: when the code there is a long register-only loop
// whose copies can leave its moves out, sets up their translation (true).
bool gen_renamed_loop_start(struct gen_state* state, struct tlb* t);
// The closing compare and branch of a copy, at the loop's tail, or the B
// back that ends a forward branch's part: 1 when translation goes on in
// the copies (the next one, or the forward part of this one), 0 when the
// block ends.  In the last copy it puts the registers back where the
// copy's members did not (-1: the ordinary decoders go on).
int gen_renamed_tail(struct gen_state* state);
uint64_t gen_renamed_tail_pc(const struct gen_state* state);
// Where the loop's branch goes forward to more of the body that a B back
// to the start ends: that B's pc (0: no such part).
uint64_t gen_renamed_back_pc(const struct gen_state* state);
// Whether the loop being translated so loads: its copies may then be left
// half-way, by a load that faults or runs alone (code_block::renamed_leaves).
bool gen_renamed_may_leave(const struct gen_state* state);
// The copy being translated, -1 where every register is in its own slot
// (no such loop, or past the last copy's moves back).
int gen_renamed_copy(const struct gen_state* state);
// A run that left copy `copy` (gen_renamed_copy before the step whose
// words it left from) naming the instruction at `pc`: puts every register
// in `regs` back in its own slot as the copy held them before that
// instruction.  False where pc is no instruction of the body.
bool gen_renamed_put_back(const struct gen_state* state, int copy, uint64_t pc, uint64_t* regs);
namespace pair_ops {
struct decoded;
}
// For a run of the last copy ending at `run_end`: the moves putting every
// register back in its slot as run members, into out[0, room) (their
// number; 0: none or no room), when the run ends at the loop's tail.
unsigned gen_renamed_moves_back(struct gen_state* state, uint64_t run_end, pair_ops::decoded* out, unsigned room);
// Whether the block closed the loop after its last copy, and its copies
// pay.
bool gen_renamed_loop_closed(struct gen_state* state);
// Lays out the copies' exits (at the block's end).
void gen_renamed_exits(struct gen_state* state);
void gen_renamed_loop_end(struct gen_state* state);
// Members of such loops (gadgets_int.cpp).
uint64_t gen_move_table_member(bool leave);
// The closing member of a copy: its CMP (subs: SUBS, whose difference
// goes to Rd too) and B.cond; quiet: the flags are written only when it
// leaves (nothing in the copies reads them, and nothing leaves a copy
// half-way).
uint64_t gen_cmp_local_member(bool subs, bool sf, bool imm, unsigned cond, bool quiet);


bool gen_start(uint64_t start, struct gen_state* state);
void gen(struct gen_state* state, uint64_t word);
void gen_interrupt(struct gen_state* state, int interrupt);
void gen_exit(struct gen_state* state);
int gen_step(struct gen_state* state, struct tlb* t);
// Tests: a step tries every matcher of a shape at every instruction, not
// only where the shape's first word stands (the two translate alike, the
// gate in gen.cpp only saving the tries).
extern bool g_gen_every_matcher;
// Tests: where set, a step also tries, on a copy of its state, each matcher
// the gate skips before the one that takes the instruction, and calls this
// with the name of one that would have taken it.
extern void (*g_gen_gate_missed)(const char* matcher, uint64_t pc, uint32_t insn);
void gen_end(struct gen_state* state);
bool gen_peek_next_insn(uint64_t address, struct tlb* t, uint32_t* out);
// A CMP (immediate), or a CMP (shifted register) without a shift: the
// compares the joined compare-and-branch forms take; *imm says which.
inline bool gen_plain_cmp(uint32_t insn, bool* imm) {
    *imm = (insn & 0x7f80001f) == 0x7100001f;
    return *imm || (insn & 0x7fe0fc1f) == 0x6b00001f;
}
// The whole block is one call of a native function standing in for the
// guest function at the block's start.
void gen_prebuilt_block(struct gen_state* state, uint64_t function);
// Frees an unfinished block's words.
void gen_abandon(struct gen_state* state);

// Chain-slot helpers for the class decoders: the word written is a
// successor-address word for a guest address.
void gen_successor(struct gen_state* state, int slot, uint64_t guest_addr);
// A call's successor word whose chaining fills a copy of its block's first
// word CALL_COPY_AT words on, and the copies' words (the call's last).
void gen_copied_successor(struct gen_state* state, int slot, uint64_t guest_addr);
void gen_successor_copies(struct gen_state* state);
// A branch to `target` that closes a loop at the block's start and may take
// the loop members (not while the register check may move pc inside the
// block).
bool gen_loops_to_start(const struct gen_state* state, uint64_t target);
// For a conditional branch at `pc` to `target`: true when the branch closes
// a short loop whose body the block should repeat once more.  The caller
// then emits the branch's stay gadget, its operand words and
// gen_loop_stay_exit, and continues the block (return 1).
bool gen_loop_stays(struct gen_state* state, uint64_t pc, uint64_t target);
// Where an exit offset goes: a word of its own after the member's operands
// (GEN_EXIT_WORD), or a field of the member's last operand word that the
// member leaves zero for it, its low 16 bits (bytes 2-3) or its high half.
// A field costs the block no word, and the line a member's words span holds
// more of the members after it.
//
// A side exit may instead have its successor word itself right there, as
// the member's last operand word (GEN_EXIT_SLOT): the member then leaves
// through a word it reads at a fixed place, in the line of its operands,
// where one at the block's end is a load of its exit offset and a load
// from another line away.
enum : unsigned { GEN_EXIT_WORD = 0, GEN_EXIT_SLOT = 1, GEN_EXIT_BYTES_2_3 = 16, GEN_EXIT_HIGH_HALF = 32 };
// The exit offset of a stay gadget; translation goes on at the loop's start.
void gen_loop_stay_exit(struct gen_state* state, uint64_t pc, unsigned field = GEN_EXIT_WORD);
// For a conditional branch at `pc` to `target`: true when the block should
// go on past it, leaving only when it is taken.  The caller then emits the
// stay member of the inverted condition (it goes on when the branch is not
// taken), its operand words and gen_side_exit, and continues the block
// (return 1).  Not for branches that close a loop at the block's start.
bool gen_side_exits(const struct gen_state* state, uint64_t target);
// The exit offset of a side exit to `target`.
void gen_side_exit(struct gen_state* state, uint64_t target, unsigned field = GEN_EXIT_WORD);
// For a conditional branch at `pc` to `target` that the block goes on past
// (gen_side_exits): true when the block goes on at the target instead, the
// stay member then being that of the branch's own condition (it goes on when
// the branch is taken) and the side exit leading to pc + 4.
// gen_cond_branch_end lays out either kind.
bool gen_goes_on_at_target(const struct gen_state* state, uint64_t pc, uint64_t target);
// For a fused gadget that ends with the B.cond `br` at `pc` and lets the
// block go on past it: true when `br` is a B.cond (not AL or NV) whose
// block goes on, as a repeated loop body (*side false) or past a side exit
// (*side true; *cond is then the condition of its stay member: inverted,
// going on when the branch is not taken, unless gen_goes_on_at_target);
// *target is where the branch leads.
bool gen_bcond_goes_on(struct gen_state* state, uint32_t br, uint64_t pc, unsigned* cond, uint64_t* target, bool* side);
// Ends what a conditional branch at `pc` to `target` leaves: its loop stay
// (`stay`, returns 1), its side exit (`side`, returns 1), or the block with
// both successors (returns 0).  `field` places a stay's or side exit's
// exit offset (see GEN_EXIT_WORD).
int gen_cond_branch_end(struct gen_state* state, bool stay, bool side, uint64_t pc, uint64_t target,
                        unsigned field = GEN_EXIT_WORD);

// Where a conditional branch at `pc` to `target` that the block does not
// end at goes on when its stay member stays: the loop's start (`stay`), the
// target (a side exit that gen_goes_on_at_target) or pc + 4.
uint64_t gen_stay_continues_at(const struct gen_state* state, bool stay, uint64_t pc, uint64_t target);
// Emits the stay member of a fused compare-and-branch: `flagless`, the one
// that writes the flags only when it leaves the block, when the code at
// `continue_at` (where the member goes on) overwrites all of NZCV before
// anything can read it (only register-only instructions between, no flag
// reader); `member` otherwise, or when `flagless` is 0.  Should the block
// end before the overwriting instruction, the word becomes `member` again.
void gen_stay_member(struct gen_state* state, uint64_t member, uint64_t flagless, uint64_t continue_at);
// The address of the instruction at or after `at` that overwrites all of
// NZCV with only register-only instructions that do not read the flags
// before it (none of which can fault, leave the block or let anything see
// the guest's state): the flags written before `at` are then dead.  0 when
// there is none within a few instructions.
uint64_t gen_flags_overwritten_at(const struct gen_state* state, uint64_t at);

// For a compare at `compare_pc` whose B.cond closes the loop at the
// block's start, as the block's last gadget or a repeated body's copy:
// true when its member may leave the flags unwritten going round or on to
// the next copy (the loop computes them from the operands it leaves
// should the block return to it first).  That is when the body runs from
// the block's start straight to the compare, none of it reads or writes
// the flags or leaves the block (faults return to the loop), and every
// copy before left its flags so too.  *stays_in (when given) tells whether
// nothing in the body can leave the block even by a fault (register-only
// instructions alone): no one then sees the flags of a pass that goes
// round.
bool gen_loop_flags_deferred(const struct gen_state* state, uint64_t compare_pc, bool* stays_in = nullptr);

// Class decoders: 1 = the block may continue, 0 = it ends here.
int gen_dp_imm(struct gen_state* state, uint32_t insn);
int gen_dp_reg(struct gen_state* state, uint32_t insn);
int gen_ldst(struct gen_state* state, uint32_t insn);
// ADRP, the first `insn`, and a load from its page as one gadget: true when
// emitted (ip is then past the load).
bool gen_adrp_load(struct gen_state* state, uint32_t insn);
// A register-only instruction, the first `insn`, and a load or a store
// after it as one gadget: true when emitted (ip is then past the access).
bool gen_uop_load(struct gen_state* state, uint32_t insn);
// A load, a register-only instruction and a load, the first `insn`, as
// one gadget (see gadgets_load_join.cpp): true when emitted (ip is then
// past the second load).
bool gen_load_uop_load(struct gen_state* state, uint32_t insn);
namespace pair_ops {
struct decoded;
}
// The same for a member already decoded (the last of a run of members)
// and the load at `load_pc` after it.
bool gen_member_load(struct gen_state* state, const pair_ops::decoded& member, uint64_t load_pc);
// Whether gen_member_load would take them.
bool gen_member_load_fits(struct gen_state* state, const pair_ops::decoded& member, uint64_t load_pc);
// The same with a store at `store_pc` after the member.
bool gen_member_store(struct gen_state* state, const pair_ops::decoded& member, uint64_t store_pc);
// For the pair `a`, `b` (operand words as the pair gadgets take them, a's
// Rn the register the value register holds) about to be emitted right
// after a byte walk's load of that register: emits the load and the pair
// as one gadget in place of the load's (true), when the pair folds the
// byte into a running value that b overwrites; else nothing (false).
bool gen_byte_fold(struct gen_state* state, unsigned a, uint64_t a_word, unsigned b, uint64_t b_word);
// A string's bytes marked in a byte table by a three-instruction loop
// (see gadget_byte_mark_loop), the first `insn`, as one gadget: true when
// emitted (ip is then past the loop's branch).
bool gen_byte_mark_loop(struct gen_state* state, uint32_t insn);
// A stack guard's check before a return (its two loads, SUBS, MOV of zero
// and a B.cond), the first `insn`, as one gadget (gadgets_guard_check.cpp):
// -1 when not emitted, else whether the block goes on past the branch (1)
// or ends there (0).
int gen_guard_check(struct gen_state* state, uint32_t insn);
// True for the load/store encodings that write memory and whose gadgets
// leave the guest address in the address register (watched stores).
bool gen_ldst_is_store(uint32_t insn);
int gen_simd_fp(struct gen_state* state, uint32_t insn);
// Two adjacent register-only instructions, the first `insn` (already
// fetched), as one gadget: 1 when emitted (ip is then past both), 2 when
// the run's counter step ended the block with the loop's compare and
// branch (see gen_step_cmp_loop).
int gen_fused_pair(struct gen_state* state, uint32_t insn);
// A wide multiply-accumulate (MUL, UMULH, ADDS, CINC and maybe a second
// ADDS), the first `insn`, as one gadget: 1 when emitted (ip is then past it).
int gen_fused_mul_wide(struct gen_state* state, uint32_t insn);
// Two loads with the index of a multiply-accumulate step that follows them
// (MUL, UMULH, the additions, the store of the low word, the index step
// and the carry word), the first `insn`, as one gadget: 1 when emitted (ip
// is then past it).
int gen_fused_loads_mul_acc(struct gen_state* state, uint32_t insn);
// A table-driven CRC step (EOR, AND or UBFIZ of the byte, the table load
// and the EOR with the shifted CRC), the first `insn`, as one gadget: 1
// when emitted (ip is then past it).
int gen_fused_crc_step(struct gen_state* state, uint32_t insn);
// True when `insn` at `pc` starts such a step (a run of register-only
// instructions stops before it).
bool gen_crc_step_at(const struct gen_state* state, uint64_t pc, uint32_t insn);
// ADD or SUB (immediate), the first `insn`, CMP and a B.cond the block goes
// on past, as one gadget: 1 when emitted (ip is then past the branch).
int gen_fused_step_cmp_bcond(struct gen_state* state, uint32_t insn);
// A run's last member `step_uop` (ADD or SUB immediate, operand word
// `step_word` as the pair members take it), the CMP at `cmp_pc` and the
// B.cond after it closing the loop at the block's start (a body too long
// to repeat), as one gadget ending the block: true when they fit (and,
// with `emit`, emitted: ip is then past the branch).
bool gen_step_cmp_loop(struct gen_state* state, unsigned step_uop, uint64_t step_word, uint64_t cmp_pc, bool emit);
// UBFIZ, the first `insn`, a load indexed by its result into the same
// register, CMP of what it loaded and a B.cond the block goes on past, as
// one gadget: 1 when emitted (ip is then past the branch).
int gen_fused_field_load_cmp_bcond(struct gen_state* state, uint32_t insn);
// A short loop starting with the load `insn` that one gadget runs (a scan
// along an array until a compare fails, a byte hash): true when emitted
// (ip is then past the loop's branch).
bool gen_load_loop(struct gen_state* state, uint32_t insn);
// A decimal number's digit loop as one gadget (gadgets_digits.cpp); the
// block ends after it.
bool gen_digit_loop(struct gen_state* state, uint32_t insn);
// Bytes copied one at a time into a buffer whose fill count lives in
// memory, flushed at a limit, as one gadget (gadgets_copy_out.cpp); the
// block ends after it.
bool gen_counted_byte_copy(struct gen_state* state, uint32_t insn);
// A quicksort's partition loop, both scans and the exchange, as one gadget
// (gadgets_partition.cpp); the block ends after it.
bool gen_partition_loop(struct gen_state* state, uint32_t insn);
// deflate's loop inserting the strings of a match into the hash chains as
// one gadget (gadgets_hash_insert_loop.cpp); the block ends after it.
bool gen_hash_insert_loop(struct gen_state* state, uint32_t insn);
// An insertion sort of 32-bit elements as clang lays it out, as one gadget
// (gadgets_insertion_sort.cpp); the block ends after it.
bool gen_insertion_sort_loop(struct gen_state* state, uint32_t insn);
// SHA-256's message schedule loop as one gadget (gadgets_schedule.cpp);
// the block goes on past it.
bool gen_schedule_loop(struct gen_state* state, uint32_t insn);
// The same loop as gcc vectorises it, two words a pass.
bool gen_schedule_loop_vec(struct gen_state* state, uint32_t insn);
// For a load-compare-and-branch member whose flags are left unwritten
// going on at `continue_at`: emits `flagless` and leaves the flags for
// the field-load-compare-and-branch there (true), when the code there is
// one; else nothing (false).  `pending` describes the compare: byte 0 its
// first register, byte 1 the second, byte 2 bit 0 a 64-bit compare and
// bit 1 an immediate second operand, which the high half holds.
bool gen_pending_flags(struct gen_state* state, uint64_t flagless, uint64_t member, uint64_t continue_at,
                       uint64_t pending);
// The compare-and-branch gadget that stays in the block (either register
// may be 31) for the compare word W(31, Rn, Rm, sf) | imm << 32.
uint64_t gen_cmp_stay_member(bool sf, bool imm, unsigned cond);
// Unsupported encoding: emit the undefined-instruction interrupt.
int gen_undefined(struct gen_state* state);
