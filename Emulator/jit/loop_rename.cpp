// Loops whose register moves are left out: the copies of a long loop body
// in one block, each with the guest registers in other slots of the
// register file.
//
// A hash round's working variables move down one place a pass (h = g;
// g = f; ...), and compilers do that with register moves: eight of some
// forty instructions a pass.  Each is a load and a store of the register
// file and, on a recurrence, one more store-to-load round trip on its
// chain.  Translated a few times over in one block, a move becomes a
// change of where the copies after it find the register: its destination
// is read from the source's slot until either is written again, and a
// write to a register whose slot another register shares goes to a free
// slot.  The guest's registers are in their own slots again only where
// something can see them: the loop's exit from any copy first runs a
// parallel move of each register from its slot, and the last copy's run
// ends with moves putting them back before the loop's own closing
// members (where the poke and the transfer count are checked, and where
// the block goes round or leaves).  Besides register-only instructions the
// body may hold loads into general registers without writeback, and a
// load may leave a copy half-way: it faults, or a fused member's slow half
// leaves to the loop at the load to run it alone.  Such a block is marked
// (code_block::renamed_leaves); the loop finds the copy a run left from by
// translating the block again, and puts every register back as that copy
// held them before the instruction the exit names (gen_renamed_put_back)
// before anything looks at them.  The loop may also close with a branch
// forward, taken on every pass but the last, to register-only
// instructions ending in a B back to the start (busybox's SHA-256 rounds
// keep their moves there): each copy runs them after its compare.  The
// copies are kept only where a pass takes fewer words than the body
// translated as it is: renamed registers can cost the run's folds their
// shapes.
//
// The copies are translated by the ordinary decoders from renamed
// instruction words (gen_peek_next_insn reads them while the block is
// translated); a move that renames is a move to the zero register there,
// which the decoders skip.
#include <cstdlib>
#include <cstring>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/placement.h"
#include "Emulator/jit/round_run.h"

namespace {

constexpr unsigned kCopies = GEN_RENAMED_COPIES;
constexpr unsigned kMaxBody = 64;
// At most this many instructions between a forward branch's target and
// the B back to the start (see renamed_loop::back_at).
constexpr unsigned kMaxBack = 16;
// What the view shows other decoders in place of the loop's closing
// instructions (BRK #0): nothing fuses with it, so the closing compare
// and branch come to gen_renamed_tail alone.
constexpr uint32_t kClosingMask = 0xd4200000;

// The fields of an instruction that the pair members take (see classify):
// which it writes and reads.
enum : unsigned { kWd = 1, kRd = 2, kRn = 4, kRm = 8, kRa = 16 };
unsigned fields_of(uint32_t insn) {
    if ((insn & 0x1f000000) == 0x10000000) return kWd;                     // ADR, ADRP
    if ((insn & 0x1f000000) == 0x0a000000) return kWd | kRn | kRm;         // logical (shifted register)
    if ((insn & 0x1f200000) == 0x0b000000) return kWd | kRn | kRm;         // add/subtract (shifted register)
    if ((insn & 0xffe00000) == 0x8b200000) return kWd | kRn | kRm;         // add (extended register)
    if ((insn & 0x1f800000) == 0x11000000) return kWd | kRn;               // add/subtract (immediate)
    if ((insn & 0x1f800000) == 0x12800000)                                 // move wide; MOVK keeps the rest
        return ((insn >> 29) & 3) == 3 ? kWd | kRd : kWd;
    if ((insn & 0x1f800000) == 0x13000000) return kWd | kRn;               // SBFM, UBFM
    if ((insn & 0x7fa00000) == 0x13800000) return kWd | kRn | kRm;         // EXTR
    if ((insn & 0x1f800000) == 0x12000000) return kWd | kRn;               // logical (immediate)
    if ((insn & 0x7fe08000) == 0x1b000000) return kWd | kRn | kRm | kRa;   // MADD
    if ((insn & 0xffe08000) == 0x9bc00000) return kWd | kRn | kRm | kRa;   // UMULH
    if ((insn & 0x7fe00800) == 0x1a800000) return kWd | kRn | kRm;         // CSEL, CSINC
    return 0;
}

// A load into a general register without writeback (LDR, LDUR, LDRB,
// LDRSW ..., immediate or register offset): its fields (0: not one), with
// whether a register offset is read whole and whether the loaded value's
// upper half is zero.  Its base is read whole, 31 there being SP.
struct load_form {
    bool wide_index;
    bool upper_zero;
};
unsigned load_fields(uint32_t insn, load_form* form) {
    unsigned size = insn >> 30, opc = (insn >> 22) & 3;
    bool unsigned_offset = (insn & 0x3f000000) == 0x39000000;
    bool unscaled = (insn & 0x3f200c00) == 0x38000000;
    bool reg = (insn & 0x3f200c00) == 0x38200800;
    // (Stores, PRFM and the unallocated sign-extending forms are out, and
    // so are the index extensions other than UXTW, LSL, SXTW and SXTX.)
    if (!(unsigned_offset || unscaled || reg) || opc == 0 || (opc == 2 && size == 3) || (opc == 3 && size >= 2)) return 0;
    if (reg && !((insn >> 14) & 1)) return 0;
    form->wide_index = reg && ((insn >> 13) & 1);
    form->upper_zero = (opc == 1 && size < 3) || opc == 3;
    return kWd | kRn | (reg ? kRm : 0);
}

// MOV (register): ORR of the zero register and Rm, unshifted.
bool is_move(uint32_t insn) { return (insn & 0x7fe0ffe0) == 0x2a0003e0; }

// Of the instructions the copies take, those that read the flags (CSEL,
// CSINC).
bool reads_flags(uint32_t insn) { return (insn & 0x1fe00000) == 0x1a800000; }

// A loop counted down by a SUBS (immediate, or register unshifted) whose
// branch comes a few instructions after it, as compilers schedule the
// count early:
//
//     subs x0, x0, #1
//     add  w14, w14, #1
//     mov  w7, w15
//     b.ne loop
//
// Where the instructions between neither set nor read the flags, write
// none of the SUBS's registers and read not its difference, the SUBS may
// go last, right before the branch, like a compare: nothing in the body
// can fault or leave, so no one sees the order.  Moves it there in
// insns[0, body) and sets *imm; false where the body does not close so.
bool subs_goes_last(uint32_t* insns, unsigned body, bool* imm) {
    // Of the instructions the copies take, the flag setters (ADDS, SUBS,
    // ANDS, BICS and their compares) and readers (CSEL, CSINC).
    auto sets_flags = [](uint32_t w) {
        bool add_sub = (w & 0x1f800000) == 0x11000000 || (w & 0x1f000000) == 0x0b000000;
        bool logical = (w & 0x1f000000) == 0x0a000000 || (w & 0x1f800000) == 0x12000000;
        return (add_sub && (w >> 29 & 1)) || (logical && (w >> 29 & 3) == 3);
    };
    unsigned k = body;
    while (k-- > 0) {
        uint32_t insn = insns[k];
        bool sub_imm = (insn & 0x7f800000) == 0x71000000, sub_reg = (insn & 0x7fe0fc00) == 0x6b000000;
        if (sub_imm || sub_reg) {
            unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31;
            if (rd == 31 || rn == 31 || (sub_reg && rm == 31)) return false;
            uint32_t own = 1u << rd | 1u << rn | (sub_reg ? 1u << rm : 0);
            for (unsigned i = k + 1; i < body; i++) {
                uint32_t w = insns[i];
                unsigned fl = fields_of(w);
                // (An ADR moved by one word would read another address.)
                if (!fl || sets_flags(w) || reads_flags(w) || (w & 0x1f000000) == 0x10000000) return false;
                if ((fl & kWd) && (own >> (w & 31) & 1)) return false;
                uint32_t reads = (fl & kRn ? 1u << ((w >> 5) & 31) : 0) | (fl & kRm ? 1u << ((w >> 16) & 31) : 0) |
                                 (fl & kRa ? 1u << ((w >> 10) & 31) : 0) | (fl & kRd ? 1u << (w & 31) : 0);
                if (reads >> rd & 1) return false;
            }
            memmove(insns + k, insns + k + 1, (body - 1 - k) * sizeof(uint32_t));
            insns[body - 1] = insn;
            *imm = sub_imm;
            return true;
        }
        // (Anything else setting the flags before the branch closes the
        // loop in a way the copies do not take.)
        if (sets_flags(insn)) return false;
    }
    return false;
}

// Where each guest register is: slot[r] (31, SP, stays in its own), and
// whether it is that slot's low half zero-extended (the slot's upper half
// not known to be zero).
struct renaming {
    uint8_t slot[31];
    bool zext[31];
    bool upper_zero[31];
    uint32_t pinned;
    unsigned sharers(unsigned p) const {
        unsigned n = 0;
        for (unsigned r = 0; r < 31; r++) n += slot[r] == p;
        return n;
    }
};

// One instruction of a copy: its renamed word in *out.  False where the
// copies cannot take it.
bool rename_insn(renaming* st, uint32_t insn, uint64_t pc, uint32_t* out, unsigned* moves, bool last) {
    pair_ops::decoded d;
    load_form load{};
    unsigned loads = load_fields(insn, &load);
    unsigned fl = loads ? loads : fields_of(insn);
    // The pair members' encodings, and ADDS, SUBS and their compares
    // (CMP, CMN: Rd the zero register) besides.
    bool add_sub = (insn & 0x1f800000) == 0x11000000 || ((insn & 0x1f200000) == 0x0b000000 && ((insn >> 22) & 3) != 3);
    if (!fl || !(loads || add_sub || pair_ops::classify(insn, pc, &d))) return false;
    // (A load's bit 31 is part of its size: what it reads whole and what
    // it leaves in the upper half come from its form.)
    bool sf = !loads && insn >> 31, adr = (insn & 0x1f000000) == 0x10000000;
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31, ra = (insn >> 10) & 31;
    // In the last copy a move into its own slot, free or its alone, is
    // made: it puts the register back before the moves at the end.
    bool home = last && (st->sharers(rd) == 0 || (st->slot[rd] == rd && st->sharers(rd) == 1));
    if (is_move(insn) && !(st->pinned >> rd & 1) && !(st->pinned >> rm & 1) && !home) {
        unsigned p = st->slot[rm];
        bool z = sf ? st->zext[rm] : !st->upper_zero[p];
        st->slot[rd] = (uint8_t)p;
        st->zext[rd] = z;
        *out = GEN_RENAMED_MOVE;
        ++*moves;
        return true;
    }
    // A 64-bit read of a register that is a slot's zero-extended low half
    // would see the slot's upper half.
    bool ok = true;
    auto read = [&](unsigned r, bool whole) -> unsigned {
        if (r == 31) return 31;
        if (whole && st->zext[r] && !st->upper_zero[st->slot[r]]) ok = false;
        return st->slot[r];
    };
    uint32_t w = insn;
    if (fl & kRn) w = (w & ~(31u << 5)) | read(rn, loads || (sf && !adr)) << 5;
    if (fl & kRm) w = (w & ~(31u << 16)) | read(rm, loads ? load.wide_index : sf) << 16;
    if (fl & kRa) w = (w & ~(31u << 10)) | read(ra, sf) << 10;
    unsigned p = 31;
    if (rd != 31) {
        p = st->slot[rd];
        // Back to its own slot where that is free.
        if (!(fl & kRd) && p != rd && st->sharers(rd) == 0) p = rd, st->slot[rd] = (uint8_t)rd;
        if (fl & kRd) {
            // Read and written in one field: only in a slot of its own.
            read(rd, sf);
            if (st->sharers(p) != 1) return false;
        } else if (st->sharers(p) != 1) {
            // The slot holds another register too: a free slot, its own
            // where that is free.
            unsigned free = 31;
            for (unsigned q = 0; q < 31 && free != rd; q++)
                if (!(st->pinned >> q & 1) && st->sharers(q) == 0) free = q;
            if (free == 31) return false;
            p = free;
            st->slot[rd] = (uint8_t)p;
        }
        st->zext[rd] = false;
        st->upper_zero[p] = loads ? load.upper_zero : !sf && !adr;
        w = (w & ~31u) | p;
    }
    *out = w;
    return ok;
}

// The parallel move putting every register back in its own slot, as
// gadget_move_table takes it.
unsigned move_back(const renaming& st, uint16_t* entries) {
    unsigned n = 0;
    for (unsigned r = 0; r < 31; r++) {
        bool z = st.zext[r] && !st.upper_zero[st.slot[r]];
        if (st.slot[r] != r || z) entries[n++] = (uint16_t)(r | st.slot[r] << 8 | (z ? 0x8000 : 0));
    }
    return n;
}

// The parallel move of `entries` as moves one after another (a move's
// destination is no later move's source), a cycle turned by exchanging
// two registers with three EORs: each step {uop, destination, source,
// second source}.  Returns their number.
unsigned sequence_moves(const uint16_t* entries, unsigned n, uint8_t (*steps)[4]) {
    unsigned dst[31], src[31];
    bool zext[31];
    for (unsigned i = 0; i < n; i++)
        dst[i] = entries[i] & 31, src[i] = (entries[i] >> 8) & 31, zext[i] = entries[i] & 0x8000;
    unsigned m = 0;
    bool done[31] = {};
    for (unsigned left = n; left;) {
        bool moved = false;
        for (unsigned i = 0; i < n; i++) {
            if (done[i]) continue;
            bool read_later = false;
            for (unsigned j = 0; j < n; j++) read_later |= !done[j] && j != i && src[j] == dst[i];
            if (read_later) continue;
            // (The other register of an exchange already holds its value.)
            if (src[i] != dst[i] || zext[i]) {
                unsigned uop = zext[i] ? pair_ops::MOV32 : pair_ops::MOV64;
                steps[m][0] = (uint8_t)uop, steps[m][1] = (uint8_t)dst[i], steps[m][2] = (uint8_t)src[i], steps[m++][3] = 0;
            }
            done[i] = true;
            left--;
            moved = true;
        }
        if (moved) continue;
        // Only cycles are left: d takes its value from the register
        // after it; exchanging the two leaves d done and the other
        // holding what d held, which the move reading d now reads there.
        unsigned i = 0;
        while (done[i]) i++;
        unsigned d = dst[i], e = src[i];
        const unsigned x[3][2] = {{d, e}, {e, d}, {d, e}};
        for (const auto& k : x)
            steps[m][0] = pair_ops::EOR64, steps[m][1] = (uint8_t)k[0], steps[m][2] = (uint8_t)k[0], steps[m++][3] = (uint8_t)k[1];
        if (zext[i]) steps[m][0] = pair_ops::MOV32, steps[m][1] = (uint8_t)d, steps[m][2] = (uint8_t)d, steps[m++][3] = 0;
        done[i] = true;
        left--;
        for (unsigned j = 0; j < n; j++)
            if (!done[j] && src[j] == d) src[j] = e;
    }
    return m;
}

}  // namespace

struct renamed_loop {
    uint64_t start, tail_pc, branch_pc;
    // The closing compare (CMP, immediate or register) and the branch's
    // condition.
    uint32_t compare;
    bool imm, subs;
    unsigned cond;
    // Whether anything in the copies reads the flags (or may leave one
    // half-way, where the flags of the copy before are the guest's).
    bool flags_seen;
    // The copy being translated (of `copies`, at most kCopies), and
    // whether the last one has put the registers back.
    uint32_t copy, copies;
    bool moved_back;
    // Each copy's words, its closing compare after them.
    uint32_t words[kCopies][kMaxBody + 1];
    unsigned back_count[kCopies];
    uint16_t back[kCopies][31];
    uint32_t exit_index[kCopies];
    // Whether the body loads, and then where each copy holds the
    // registers before each of its instructions (the parallel move back
    // from there): a load can leave the copy there.
    // (The table is large, some 127 KB: it is made only for a body that
    // loads, so a try at a register-only loop allocates and zeroes none.)
    bool loads;
    struct held_before {
        uint8_t count[kCopies][kMaxBody];
        uint16_t entries[kCopies][kMaxBody][31];
    }* before;
    // A loop whose branch goes forward, taken on every pass but the last,
    // to register-only instructions that end in a B back to its start (as
    // gcc lays out busybox's SHA-256 rounds, the working variables' moves
    // there): they run in each copy after its compare, from back_at to
    // back_pc, the B (back_pc 0: the branch goes back itself).  The last
    // copy runs them and the B as they are.
    uint64_t back_at, back_pc;
    uint32_t back_words[kCopies][kMaxBack];
};

static void free_renamed(renamed_loop* rl) {
    if (rl) free(rl->before);
    free(rl);
}

// The view of the copy being translated: its renamed words, and the
// loop's closing instructions masked but in the last copy, whose own
// members close the loop (every register is back in its slot there; its
// closing compare is shown where the copies place it).
static void show_copy(struct gen_state* s) {
    renamed_loop* rl = s->renamed;
    bool last = rl->copy + 1 == rl->copies;
    if (!last)
        gen_set_view(s->tlb, rl->start, rl->tail_pc, rl->branch_pc + 4, rl->words[rl->copy], kClosingMask);
    else
        gen_set_view(s->tlb, rl->start, rl->branch_pc, rl->branch_pc, rl->words[rl->copy], kClosingMask);
    if (rl->back_pc && !last) gen_set_view_second(rl->back_at, rl->back_pc, rl->back_pc + 4, rl->back_words[rl->copy]);
}

// For a loop branch at `branch` going forward to `target`: the pc of the
// B back to `start` that register-only instructions there lead to (0:
// none), with those instructions in back[0, *n).
static uint64_t back_jump(uint64_t start, uint64_t branch, uint64_t target, struct tlb* t, uint32_t* back, unsigned* n) {
    *n = 0;
    if (target <= branch + 4) return 0;
    for (uint64_t pc = target; *n <= kMaxBack; pc += 4) {
        uint32_t insn;
        if ((int64_t)(pc + 4 - start) > 4080 || !gen_peek_next_insn(pc, t, &insn)) return 0;
        if ((insn & 0xfc000000) == 0x14000000)
            return pc + (uint64_t)((int64_t)((uint64_t)(insn & 0x3ffffff) << 38) >> 36) == start ? pc : 0;
        if (!fields_of(insn) || *n == kMaxBack) return 0;
        back[(*n)++] = insn;
    }
    return 0;
}

bool gen_renamed_loop_start(struct gen_state* s, struct tlb* t) {
    if (g_trace_highbits || s->size || s->ip != s->block->start || s->renamed_refused) return false;
    uint64_t start = s->ip;
    uint32_t insns[kMaxBody + 2], back[kMaxBack];
    unsigned n = 0, back_count = 0;
    bool loads = false;
    uint64_t branch = 0, back_pc = 0, back_at = 0;
    for (uint64_t pc = start; n < kMaxBody + 2; pc += 4, n++) {
        if ((int64_t)(pc + 4 - start) > 4080 || !gen_peek_next_insn(pc, t, &insns[n])) return false;
        uint32_t insn = insns[n];
        // (Anything but the loop's branch that the copies could not take
        // ends the search here.)
        if ((insn & 0xff000010) != 0x54000000) {
            load_form form;
            bool load = load_fields(insn, &form) != 0;
            if (!fields_of(insn) && !load) return false;
            loads |= load;
            continue;
        }
        if ((insn & 0xf) >= 14) return false;
        uint64_t target = pc + ((int64_t)((uint64_t)((insn >> 5) & 0x7ffff) << 45) >> 43);
        if (target != start && !(back_pc = back_jump(start, pc, target, t, back, &back_count))) return false;
        branch = pc;
        back_at = target;
        break;
    }
    // Short bodies are repeated as they are (see gen_loop_stays).
    if (!branch || branch - start < GEN_LOOP_BODY_BYTES) return false;
    unsigned body = n;
    bool imm = false, subs = false;
    uint32_t compare = 0;
    // The loop closes with a compare and its branch, or with a SUBS that
    // may go right before its branch.
    if (!gen_plain_cmp(insns[body - 1], &imm)) {
        if (!subs_goes_last(insns, body, &imm)) return false;
        subs = true;
    }
    compare = insns[--body];
    if (body > kMaxBody || body < 2) return false;
    renaming st;
    for (unsigned r = 0; r < 31; r++) st.slot[r] = (uint8_t)r, st.zext[r] = false, st.upper_zero[r] = false;
    // The compare's registers stay in their slots: the closing members
    // read them there.
    st.pinned = 0;
    unsigned cn = (compare >> 5) & 31, cm = (compare >> 16) & 31;
    if (cn == 31 || (!imm && cm == 31)) return false;
    st.pinned = 1u << cn | (imm ? 0 : 1u << cm) | (subs ? 1u << (compare & 31) : 0);
    // (Fewer than two moves a pass cannot make the two a copy must leave
    // out; see below.)
    unsigned body_moves = 0, back_moves = 0;
    for (unsigned i = 0; i < body; i++) body_moves += is_move(insns[i]);
    for (unsigned i = 0; i < back_count; i++) back_moves += is_move(back[i]);
    if (body_moves + back_moves < 2) return false;
    auto* rl = static_cast<renamed_loop*>(calloc(1, sizeof(renamed_loop)));
    if (!rl) return false;
    rl->loads = loads;
    if (loads && !(rl->before = static_cast<renamed_loop::held_before*>(calloc(1, sizeof(renamed_loop::held_before))))) {
        free(rl);
        return false;
    }
    // How many copies: a pass's renaming takes most registers round a few
    // cycles of slots (a round's working variables move down one place),
    // so the count decides how far from their own slots the last copy
    // finds them, and with that its way home (thirty-two copies of clang's
    // SHA-256 round leave eight registers in two cycles, which only a
    // table of moves turns; thirty leave two moves and an exchange).  Each
    // count from half the most on is tried as the last copy, from where
    // the copies before it left the registers: the fewest members for the
    // moves it makes and for its way home win, at equal cost the most
    // copies.  The copies before the last are renamed once, whatever the
    // count.
    unsigned copies = 0, best = ~0u, moves = 0, moves_before_last = 0;
    renaming before_last = st;
    for (unsigned c = 0; c < kCopies; c++) {
        if (c + 1 >= kCopies / 2) {
            renaming last = st;
            unsigned renamed = 0;
            uint32_t w;
            bool ok = true;
            for (unsigned i = 0; i < body && ok; i++) ok = rename_insn(&last, insns[i], start + 4 * i, &w, &renamed, true);
            uint16_t entries[31];
            uint8_t steps[4 * 31][4];
            unsigned cost = body_moves - renamed + sequence_moves(entries, move_back(last, entries), steps);
            if (ok && cost <= best) best = cost, copies = c + 1, before_last = st, moves_before_last = moves;
        }
        if (c + 1 == kCopies) break;
        bool ok = true;
        for (unsigned i = 0; i < body && ok; i++) {
            if (rl->loads) rl->before->count[c][i] = (uint8_t)move_back(st, rl->before->entries[c][i]);
            ok = rename_insn(&st, insns[i], start + 4 * i, &rl->words[c][i], &moves, false);
        }
        rl->words[c][body] = compare;
        rl->back_count[c] = move_back(st, rl->back[c]);
        // The instructions after a forward branch run in the copy after
        // its compare (the copy leaves before them).
        for (unsigned i = 0; i < back_count && ok; i++)
            ok = rename_insn(&st, back[i], back_at + 4 * i, &rl->back_words[c][i], &moves, false);
        if (!ok) {
            free_renamed(rl);
            return false;
        }
    }
    if (!copies) {
        free_renamed(rl);
        return false;
    }
    // The last copy, renamed as it was tried (it takes the forward
    // branch's instructions as they are).
    rl->copies = copies;
    st = before_last;
    moves = moves_before_last;
    const unsigned c = copies - 1;
    for (unsigned i = 0; i < body; i++) {
        if (rl->loads) rl->before->count[c][i] = (uint8_t)move_back(st, rl->before->entries[c][i]);
        if (!rename_insn(&st, insns[i], start + 4 * i, &rl->words[c][i], &moves, true)) {
            free_renamed(rl);
            return false;
        }
    }
    rl->words[c][body] = compare;
    rl->back_count[c] = move_back(st, rl->back[c]);
    // Worth it only where most passes leave out moves.
    if (moves < 2 * copies) {
        free_renamed(rl);
        return false;
    }
    rl->start = start;
    rl->tail_pc = start + 4 * body;
    rl->branch_pc = branch;
    rl->compare = compare;
    rl->imm = imm;
    rl->subs = subs;
    rl->cond = insns[n] & 0xf;
    rl->back_at = back_pc ? back_at : 0;
    rl->flags_seen = loads;
    for (unsigned i = 0; i < n; i++) rl->flags_seen |= reads_flags(insns[i]);
    for (unsigned i = 0; i < back_count; i++) rl->flags_seen |= reads_flags(back[i]);
    rl->back_pc = back_pc;
    s->renamed = rl;
    s->tlb = t;
    show_copy(s);
    return true;
}

static void gen_move_back(struct gen_state* s, bool leave, const uint16_t* entries, unsigned n) {
    gen(s, gen_move_table_member(leave));
    gen(s, n);
    for (unsigned i = 0; i < n; i += 4) {
        uint64_t w = 0;
        for (unsigned k = 0; k < 4 && i + k < n; k++) w |= (uint64_t)entries[i + k] << (16 * k);
        gen(s, w);
    }
}

int gen_renamed_tail(struct gen_state* s) {
    renamed_loop* rl = s->renamed;
    if (rl->back_pc && s->insn_ip == rl->back_pc) {
        // The B back after the forward branch's instructions: the next
        // copy follows (in the last copy the B is translated as it is).
        if (rl->copy + 1 == rl->copies) return -1;
        rl->copy++;
        show_copy(s);
        s->ip = rl->start;
        return 1;
    }
    if (rl->copy + 1 == rl->copies) {
        // The last copy's members did not take the moves back along.
        if (!rl->moved_back) {
            gen_move_back(s, false, rl->back[rl->copies - 1], rl->back_count[rl->copies - 1]);
            // The value register holds no guest register after the table.
            s->fwd_reg = GEN_NO_REG;
        }
        rl->moved_back = true;
        return -1;
    }
    bool imm = rl->imm;
    bool sf = rl->compare >> 31;
    unsigned rn = (rl->compare >> 5) & 31, rm = (rl->compare >> 16) & 31;
    uint64_t word = (uint64_t)rn << 8 | (rl->subs ? rl->compare & 31 : 0);
    if (imm) {
        uint64_t v = (rl->compare >> 10) & 0xfff;
        if (rl->compare & (1u << 22)) v <<= 12;
        word |= v << 32;
    } else {
        word |= (uint64_t)rm << 16;
    }
    // (A copy that went as one run takes its closing member into it.)
    if (!pair_ops::wide_copy_close(s, rl->subs, sf, imm, rl->cond, !rl->flags_seen))
        gen(s, gen_cmp_local_member(rl->subs, sf, imm, rl->cond, !rl->flags_seen));
    gen(s, word);
    rl->exit_index[rl->copy] = s->size;
    gen(s, 0);
    s->ip_end = rl->branch_pc + 4;
    if (rl->back_pc) {
        // On at the forward branch's target, in the same copy.
        s->ip = rl->back_at;
        return 1;
    }
    rl->copy++;
    show_copy(s);
    s->ip = rl->start;
    return 1;
}

uint64_t gen_renamed_tail_pc(const struct gen_state* s) { return s->renamed->tail_pc; }

uint64_t gen_renamed_back_pc(const struct gen_state* s) { return s->renamed->back_pc; }

bool gen_renamed_may_leave(const struct gen_state* s) { return s->renamed && s->renamed->loads; }

int gen_renamed_copy(const struct gen_state* s) {
    const renamed_loop* rl = s->renamed;
    return rl && !rl->moved_back ? (int)rl->copy : -1;
}

bool gen_renamed_put_back(const struct gen_state* s, int copy, uint64_t pc, uint64_t* regs) {
    const renamed_loop* rl = s->renamed;
    // (A translation that renames nothing cannot tell where they are.)
    if (!rl) return false;
    // Past the last copy's moves back every register is in its own slot.
    if (copy < 0) return true;
    if (!rl->loads || pc < rl->start || pc >= rl->tail_pc || (unsigned)copy >= rl->copies) return false;
    unsigned i = (unsigned)((pc - rl->start) / 4);
    const uint16_t* entries = rl->before->entries[copy][i];
    unsigned n = rl->before->count[copy][i];
    // A parallel move: every source is read before any register is
    // written (as gadget_move_table does).
    uint64_t v[31];
    for (unsigned k = 0; k < n; k++) {
        uint64_t x = regs[(entries[k] >> 8) & 31];
        v[k] = entries[k] & 0x8000 ? (uint32_t)x : x;
    }
    for (unsigned k = 0; k < n; k++) regs[entries[k] & 31] = v[k];
    return true;
}

unsigned gen_renamed_moves_back(struct gen_state* s, uint64_t run_end, pair_ops::decoded* out, unsigned room) {
    renamed_loop* rl = s->renamed;
    if (rl->copy + 1 != rl->copies || rl->moved_back || run_end != rl->tail_pc) return 0;
    uint8_t steps[4 * 31][4];
    unsigned m = sequence_moves(rl->back[rl->copies - 1], rl->back_count[rl->copies - 1], steps);
    if (m > room) return 0;
    for (unsigned i = 0; i < m; i++) {
        uint64_t word = steps[i][1] | (uint64_t)steps[i][2] << 8 | (uint64_t)steps[i][3] << 16;
        out[i] = pair_ops::decoded{steps[i][0], word, steps[i][1], false};
    }
    rl->moved_back = true;
    return m;
}

// The words a pass of the loop takes translated as it is: a translation
// of its own, thrown away.
static uint32_t plain_words(uint64_t start, struct tlb* t, const struct gen_state* s) {
    struct gen_state plain;
    if (!gen_start(start, &plain)) return 0;
    plain.layout = s->layout;
    plain.layout_count = s->layout_count;
    plain.layout_round = s->layout_round;
    plain.renamed_refused = true;
    while (!plain.overflow && gen_step(&plain, t) && plain.ip_end - start <= 4080) {
    }
    uint32_t words = plain.overflow ? 0 : plain.size;
    gen_abandon(&plain);
    return words;
}

// Whether the block, once the copies' exits and its end are added, still
// fits the slabs' largest slot: a larger one would be allocated on its own
// each time, which the slabs are there to spare.
static bool fits_a_slot(const struct gen_state* s, const renamed_loop* rl) {
    // Each earlier copy's exit: its move table and successor word.
    size_t words = s->size;
    for (unsigned c = 0; c + 1 < rl->copies; c++) words += 2 + (rl->back_count[c] + 3) / 4 + 1;
    // The block's end: its closing members, the side exits' successor
    // words, a link for each successor word, the layout and a probation.
    constexpr size_t kEndWords = 16, kEndSuccessors = 2;
    words += kEndWords + s->side_count;
    size_t links = s->successor_count + (rl->copies - 1) + s->side_count + kEndSuccessors;
    if (links > GEN_SUCCESSORS) links = GEN_SUCCESSORS;
    size_t bytes = CODE_BLOCK_HEADER + words * sizeof(uint64_t) + links * sizeof(struct chain_link) +
                   (GEN_LAYOUT_MAX + 1) * sizeof(uint64_t) + sizeof(struct block_probation);
    return bytes <= CODE_BLOCK_LARGEST_SLOT;
}

bool gen_renamed_loop_closed(struct gen_state* s) {
    renamed_loop* rl = s->renamed;
    // (The forward branch's way round ends at its B back.)
    if (rl->copy + 1 != rl->copies || !rl->moved_back || (rl->back_pc ? s->insn_ip != rl->back_pc : s->ip < rl->branch_pc + 4))
        return false;
    // The copies pay where a pass takes fewer words than the plain body's
    // (the renaming can cost folds of the run members their registers).
    uint32_t plain = plain_words(rl->start, s->tlb, s);
    return plain && s->size < plain * rl->copies && fits_a_slot(s, rl);
}

void gen_renamed_exits(struct gen_state* s) {
    renamed_loop* rl = s->renamed;
    if (!rl) return;
    // Each copy's exit puts the registers back as that copy left them.
    for (unsigned c = 0; c + 1 < rl->copies && c < rl->copy; c++) {
        if (!s->overflow) s->block->words[rl->exit_index[c]] = s->size - rl->exit_index[c];
        gen_move_back(s, true, rl->back[c], rl->back_count[c]);
        gen_successor(s, 0, rl->branch_pc + 4);
    }
}

void gen_renamed_loop_end(struct gen_state* s) {
    gen_set_view(nullptr, 0, 0, 0, nullptr, 0);
    free_renamed(s->renamed);
    s->renamed = nullptr;
}
