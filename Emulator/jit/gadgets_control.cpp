// Entry, exit, register-transfer and control-flow gadgets.
#include <array>
#include <cstdlib>
#include <utility>
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/offload.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/diag.h"
#include "Emulator/jit/zerudozu.h"

GADGET(gadget_set_pc) {
    f->cpu.pc = ip[0];
    NEXT(1);
}

GADGET(gadget_interrupt) {
    int n = (int)(uint32_t)ip[0];
    if (n == INT_GPF) {
        f->cpu.fault_addr = f->cpu.pc;
        f->cpu.fault_is_write = 0;
    }
    LEAVE(n);
}

GADGET(gadget_exit) {
    f->cpu.pc = ip[0];
    LEAVE(INT_NONE);
}

GADGET(gadget_svc) {
    f->cpu.pc = ip[0];
    LEAVE(INT_SYSCALL);
}

GADGET(gadget_load_reg) {
    value = rx(f, fld(ip[0], 0, 5));
    NEXT(1);
}

GADGET(gadget_store_reg) {
    wx(f, fld(ip[0], 0, 5), value);
    NEXT(1);
}

GADGET(gadget_store_addr_to_reg) {
    unsigned n = fld(ip[0], 0, 5);
    if (n == 31)
        f->cpu.sp = addr & GUEST_ADDR_MASK;
    else
        f->cpu.regs[n] = addr;
    NEXT(1);
}

// The successor transfer: the successor-address word arrives in `addr`.
GADGET(gadget_transfer) { SUCCESSOR_TRANSFER(addr, 0); }

// Leaves at the block whose words `W` names, which a transfer was about
// to enter.
static inline int64_t transfer_leave(struct jit_frame* f, uint64_t W, bool period) {
    if (period) f->periodic_exit = true;
    f->cpu.pc = reinterpret_cast<const struct code_block*>(W - CODE_BLOCK_HEADER)->start;
    f->exit_code_ptr = W;
    return INT_NONE;
}

// Enters the block whose words `W` names.
#define TRANSFER_ENTER(W)                                                                   \
    do {                                                                                    \
        f->last_block = reinterpret_cast<struct code_block*>((W) - CODE_BLOCK_HEADER);      \
        const uint64_t* words_ = reinterpret_cast<const uint64_t*>(W);                     \
        Gadget first_ = reinterpret_cast<Gadget>(words_[0]);                                \
        [[clang::musttail]] return first_(GADGET_FREE f, words_ + 1, t, value, (W) SLOTS); \
    } while (0)

TRANSFER_END_GADGET(gadget_transfer_stepped) {
    bool period = count_transfer_period(f);
    if (period || *f->cpu.poke_flag_ptr) return transfer_leave(f, addr, period);
    TRANSFER_ENTER(addr);
}

TRANSFER_END_GADGET(gadget_transfer_poked) {
    if (*f->cpu.poke_flag_ptr) return transfer_leave(f, addr, false);
    TRANSFER_ENTER(addr);
}

TRANSFER_END_GADGET(gadget_transfer_unchained) {
    f->cpu.pc = addr & GUEST_ADDR_MASK;
    f->exit_code_ptr = addr;
    return INT_NONE;
}

#define TRANSFER(word) TRANSFER_AT(word, 0)

GADGET(gadget_branch) { TRANSFER(ip[0]); }

// A call's jump through its successor word, loaded as `word`, that a copy
// of the target block's first gadget follows (see CALL_COPY_AT), the copy
// in `copy_at`:
// when chained, the jump goes to the copy, which the call's words have at
// hand, while the check that the copy is the block's first word waits for
// the block's line.  A copy that is not (not filled yet, or raced by
// another thread's chaining) goes the slower way.
TRANSFER_END_GADGET(gadget_transfer_uncopied) { TRANSFER_ENTER(addr); }
#define COPIED_TRANSFER(word, copy_at, site)                                                       \
    do {                                                                                          \
        uint64_t W_ = (word);                                                                     \
        if (__builtin_expect((W_ & SUCCESSOR_UNCHAINED) != 0, 0))                                 \
            [[clang::musttail]] return gadget_transfer_unchained(GADGET_FREE f, ip, t, value, W_ SLOTS); \
        COUNT_TRANSFER_OR_LEAVE(W_);                                                              \
        const uint64_t* words_ = reinterpret_cast<const uint64_t*>(W_);                          \
        uint64_t first_ = __atomic_load_n(&(copy_at), __ATOMIC_RELAXED);                          \
        if (__builtin_expect(first_ != words_[0], 0))                                             \
            [[clang::musttail]] return gadget_transfer_uncopied(GADGET_FREE f, ip, t, value, W_ SLOTS); \
        f->last_block = reinterpret_cast<struct code_block*>(W_ - CODE_BLOCK_HEADER);            \
        if (site) __asm__ volatile("# successor site %c0" ::"i"(site));                           \
        GADGET_TAIL(kExitTransfer + (site), reinterpret_cast<Gadget>(first_), words_ + 1, W_);    \
    } while (0)

// A return whose call's return word was not chained when the call was
// made: [successor word of the return address] of the call (last_block is
// already the call's block).  The word may have been chained since (by the
// loop, after an earlier such return); else the return leaves to the
// loop, which chains it.
static GADGET(gadget_return_via_call) {
    uint64_t W = __atomic_load_n(&ip[0], __ATOMIC_RELAXED);
    if (__builtin_expect(!(W & SUCCESSOR_UNCHAINED), 1)) {
        f->last_block = reinterpret_cast<struct code_block*>(W - CODE_BLOCK_HEADER);
        const uint64_t* w = reinterpret_cast<const uint64_t*>(W);
        Gadget next = reinterpret_cast<Gadget>(w[0]);
        GADGET_TAIL(kExitReturn, next, w + 1, W);
    }
    f->cpu.pc = W & GUEST_ADDR_MASK;
    LEAVE(INT_NONE);
}

// A return whose entry's gadget is not the word before its operands (see
// RET_TAIL), the entry in `addr`: one that leaves from an unchained call
// word, or a copy not filled yet (or left by another thread's chaining
// racing the call's read); the word before the operands is the one.
__attribute__((noinline)) static GADGET(gadget_return_uncopied) {
    const struct return_entry* e = reinterpret_cast<const struct return_entry*>(addr);
    Gadget next = e->gadget == G(gadget_return_via_call) ? &gadget_return_via_call : reinterpret_cast<Gadget>(ip[-1]);
    GADGET_TAIL(kExitReturn, next, ip, reinterpret_cast<uint64_t>(ip - 1));
}

// The jump of a return that hit the entry `e` on to its operands `w`: to
// the entry's gadget, once it is the word before them.
#define RETURN_TO_ENTRY(e, w)                                                                     \
    do {                                                                                          \
        if (__builtin_expect((e)->gadget != (w)[-1], 0))                                          \
            [[clang::musttail]] return gadget_return_uncopied(GADGET_FREE f, (w), t, value, reinterpret_cast<uint64_t>(e) SLOTS); \
        Gadget next_ = reinterpret_cast<Gadget>((e)->gadget);                                     \
        GADGET_TAIL(kExitReturn, next_, (w), reinterpret_cast<uint64_t>((w) - 1));                \
    } while (0)

// Stands in for a block in empty entries: retired, so that no return
// address (0 included) is taken for a hit.
static struct code_block* no_return_block() {
    static struct code_block* b = [] {
        auto* x = static_cast<struct code_block*>(calloc(1, sizeof(struct code_block)));
        x->retired = true;
        return x;
    }();
    return b;
}

void return_stack_clear(struct jit_frame* f) {
    struct code_block* none = no_return_block();
    // (Operands with a word before them, as a hit's are.)
    static const uint64_t no_words[2] = {0, 0};
    for (struct return_entry& e : f->return_stack) e = {0, 0, &no_words[1], none};
}

// The ring's entry at byte depth `depth`: kept in bytes, the depth needs
// no scaling on the way to the entry.
static_assert(sizeof(struct return_entry) == 32 && (RETURN_STACK_SIZE & (RETURN_STACK_SIZE - 1)) == 0);
static inline struct return_entry* return_entry_at(struct jit_frame* f, uint32_t depth) {
    return reinterpret_cast<struct return_entry*>(reinterpret_cast<char*>(f->return_stack) +
                                                  (depth & ((RETURN_STACK_SIZE - 1) * sizeof(struct return_entry))));
}

// A call's entry for its return address `ret` (X30's value, returned),
// made from `ret_word`, the call's successor word of that address.  A
// chained word names the return block: the entry names its operands and
// block, and the copy of its first gadget that the call's words keep (see
// CALL_COPY_AT).  Nothing of the return block is read here: its words are
// often out of the cache when the call is made, and the call would wait
// for them; the return reads them after the callee has run (they are
// fetched meanwhile), and only to check the copy and the block.  An
// unchained word has the entry name gadget_return_via_call with the word
// as its operand.
static inline uint64_t return_stack_push(struct jit_frame* f, const uint64_t* ret_word, uint64_t ret) {
    uint32_t depth = f->return_depth + sizeof(struct return_entry);
    f->return_depth = depth;
    struct return_entry* e = return_entry_at(f, depth);
    uint64_t W = __atomic_load_n(&ret_word[0], __ATOMIC_RELAXED);
    e->ret = ret;
    if (__builtin_expect(!(W & SUCCESSOR_UNCHAINED), 1)) {
        __builtin_prefetch(reinterpret_cast<const void*>(W));
        e->gadget = __atomic_load_n(&ret_word[CALL_COPY_AT], __ATOMIC_RELAXED);
        e->ip = reinterpret_cast<const uint64_t*>(W) + 1;
        e->block = reinterpret_cast<struct code_block*>(W - CODE_BLOCK_HEADER);
    } else {
        e->gadget = G(gadget_return_via_call);
        e->ip = ret_word;
        e->block = f->last_block;
    }
    return ret;
}


// BL: [successor word of the return address][successor word of the
// target][the return address][the return block's first gadget, copied].
GADGET(gadget_branch_link) {
    f->cpu.regs[30] = return_stack_push(f, &ip[0], ip[2]);
    COPIED_TRANSFER(__atomic_load_n(&ip[1], __ATOMIC_RELAXED), ip[1 + CALL_COPY_AT], 0);
}

// A register branch goes straight on to a block the loop entered at the
// target before and that is still current, with the chained transfer's
// count and poke check; anything else leaves to the loop.  (A block is
// only freed while no thread runs, and the caches are cleared before a run
// when blocks were retired, so a cached block is at worst retired.)  The
// target's set has two ways, the one the loop entered last first.
#define INDIRECT_TRANSFER(target)                                                          \
    do {                                                                                   \
        uint64_t T_ = (target);                                                            \
        struct code_block* const* S_ = &f->branch_cache[branch_cache_index(T_)];           \
        struct code_block* X_ = S_[0];                                                     \
        if (__builtin_expect(!X_ || X_->start != T_, 0)) {                                 \
            X_ = S_[1];                                                                    \
            if (!X_ || X_->start != T_) {                                                  \
                f->cpu.pc = T_;                                                            \
                LEAVE(INT_NONE);                                                           \
            }                                                                              \
        }                                                                                  \
        if (__atomic_load_n(&X_->retired, __ATOMIC_RELAXED)) {                             \
            f->cpu.pc = T_;                                                                \
            LEAVE(INT_NONE);                                                               \
        }                                                                                  \
        uint64_t W_ = reinterpret_cast<uint64_t>(&X_->words[0]);                           \
        COUNT_TRANSFER_OR_LEAVE(W_);                                                       \
        f->last_block = X_;                                                                \
        Gadget first_ = reinterpret_cast<Gadget>(X_->words[0]);                            \
        [[clang::musttail]] return first_(GADGET_FREE f, &X_->words[1], t, value, W_ SLOTS);                 \
    } while (0)

GADGET(gadget_branch_reg) { INDIRECT_TRANSFER(rx(f, fld(ip[0], 0, 5)) & GUEST_ADDR_MASK); }

// BLR: [Rn][successor word of the return address][successor word of the
// target][the return address][the return block's first gadget, copied]: like BL, it leaves its return in the return cache, so that the
// callee's RET goes straight on (functions called through pointers:
// comparison functions, method tables).  The target is read before the
// call writes X30 (BLR X30).  Most such calls go to one function each time:
// the target word learns the first target (set while unchained, it leaves
// to the loop, which chains it, as a switch's case words do) and is taken
// while the register names its block; any other target comes from the
// branch cache.  Fast: Rn is not the zero register.
template <bool Fast>
static GADGET(gadget_branch_link_reg) {
    // (Compared as it is in the register: a block's start has no bits
    // above 48, so a target with any set takes the branch cache, which
    // reduces it.)
    uint64_t raw = Fast ? f->cpu.regs[clean_reg_byte(ip, 0)] : rx(f, fld(ip[0], 0, 5));
    f->cpu.regs[30] = return_stack_push(f, &ip[1], ip[3]);
    uint64_t* slot = const_cast<uint64_t*>(&ip[2]);
    uint64_t S = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (__builtin_expect(!(S & SUCCESSOR_UNCHAINED), 1)) {
        auto* B = reinterpret_cast<struct code_block*>(S - CODE_BLOCK_HEADER);
        if (__builtin_expect(B->start == raw, 1)) COPIED_TRANSFER(S, ip[2 + CALL_COPY_AT], 1);
    } else if (S == (0 | SUCCESSOR_UNCHAINED)) {
        // Not learnt yet: set (with a compare-and-swap, so that a word
        // another thread chained meanwhile stays) and left to the loop.
        uint64_t want = (raw & GUEST_ADDR_MASK) | SUCCESSOR_UNCHAINED;
        __atomic_compare_exchange_n(slot, &S, want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        f->cpu.pc = raw & GUEST_ADDR_MASK;
        LEAVE(INT_NONE);
    } else if ((S & GUEST_ADDR_MASK) == raw) {
        SUCCESSOR_TRANSFER(S, 2);
    }
    INDIRECT_TRANSFER(raw & GUEST_ADDR_MASK);
}

uint64_t branch_link_reg_gadget(unsigned rn) {
    return rn == 31 ? G(gadget_branch_link_reg<false>) : G(gadget_branch_link_reg<true>);
}

// A switch's jump table as compilers lay it out,
//   LDRB/LDRH Wt, [Xn, Wm, UXTW {#1}]; ADR Xl, base; ADD Xd, Xl, Wt, {S,U}XT{B,H} #2; BR Xd,
// as one gadget: [Rt byte 0, Rn byte 1, Rm byte 2, Rl byte 3, Rd byte 4,
// case words byte 5][base][a successor word for each case number below
// the count] (none of the registers the zero register; Rn may be SP).  The
// load comes first and is the only part that can fault, so a fault names
// it with every register as it was.
//
// The table entry is loaded on every run, so a table that changes is
// followed exactly; the case's own word only spares the branch-cache probe.
// A word that names the block of the target the entry gives now goes on as
// a direct branch does.  An unchained word is set to the target and leaves
// to the loop, which chains it (its set is made with a compare-and-swap, so
// that it never replaces a word another thread chained meanwhile: a chained
// word stays on its target block's list until that block retires).  A
// chained word whose block is not the target's (the entry was rewritten)
// takes the branch cache.
#define SWITCH_TAIL(loaded, m, cases)                                                              \
    do {                                                                                      \
        uint64_t v_ = (loaded), base_ = ip[1];                                                \
        int64_t off_ = !Signed ? (int64_t)v_ : Size == 1 ? (int64_t)(int8_t)v_ : (int64_t)(int16_t)v_; \
        uint64_t target_ = base_ + ((uint64_t)off_ << 2);                                     \
        if (!Dead) f->cpu.regs[clean_reg_byte(ip, 0)] = v_;                                   \
        f->cpu.regs[clean_reg_byte(ip, 3)] = base_;                                           \
        f->cpu.regs[clean_reg_byte(ip, 4)] = target_;                                         \
        if (__builtin_expect((m) < word_byte(ip, 5), 1)) {                                    \
            uint64_t* slot_ = const_cast<uint64_t*>(&ip[(cases) + (m)]);                      \
            uint64_t S_ = __atomic_load_n(slot_, __ATOMIC_RELAXED);                           \
            if (__builtin_expect(!(S_ & SUCCESSOR_UNCHAINED), 1)) {                           \
                auto* B_ = reinterpret_cast<struct code_block*>(S_ - CODE_BLOCK_HEADER);       \
                if (__builtin_expect(B_->start == target_, 1)) SUCCESSOR_TRANSFER(S_, 1);     \
            } else {                                                                          \
                uint64_t want_ = (target_ & GUEST_ADDR_MASK) | SUCCESSOR_UNCHAINED;           \
                if (S_ != want_)                                                              \
                    __atomic_compare_exchange_n(slot_, &S_, want_, false, __ATOMIC_RELAXED,   \
                                                __ATOMIC_RELAXED);                            \
                f->cpu.pc = target_ & GUEST_ADDR_MASK;                                        \
                LEAVE(INT_NONE);                                                              \
            }                                                                                 \
        }                                                                                     \
        INDIRECT_TRANSFER(target_ & GUEST_ADDR_MASK);                                         \
    } while (0)

// Dead: the load's register is the target's (the usual layout), whose
// write is the one kept.
template <unsigned Size, unsigned Shift, bool Signed, bool Dead>
static GADGET(gadget_switch_slow) {
    uint64_t m = (uint32_t)f->cpu.regs[clean_reg_byte(ip, 2)];
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr, &v)) return mem_fault(f, ip, t, 0);
    SWITCH_TAIL(v, m, 2);
}

template <unsigned Size, unsigned Shift, bool Signed, bool Dead>
static GADGET(gadget_switch) {
    uint64_t m = (uint32_t)f->cpu.regs[clean_reg_byte(ip, 2)];
    uint64_t a = rsp(f, clean_reg_byte(ip, 1)) + (m << Shift);
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_switch_slow<Size, Shift, Signed, Dead>(GADGET_FREE f, ip, t, value, a & GUEST_ADDR_MASK SLOTS);
    uint64_t v = 0;
    memcpy(&v, p, Size);
    SWITCH_TAIL(v, m, 2);
}

// The range check compilers put in front of the table load,
//   CMP Wm/Xm, #n; B.HI default,
// joined to the switch: [as the switch's, n in the high 16 bits][base]
// [address of the load][successor word of default][case words].  The
// compare's flags are written as it writes them.  A load that cannot be
// done leaves to the loop at the load with the compare done, where the
// switch runs on its own and a fault names the load.
// The joined range check on the switch's index x: the compare's flags,
// and the default's successor word above the bound (a macro: the transfer
// must be a tail call of the gadget itself).
#define CHECKED_SWITCH_RANGE(x)                                                                             \
    do {                                                                                                    \
        uint64_t n_ = ip[0] >> 48;                                                                          \
        uint32_t nzcv_;                                                                                     \
        sub_flags<Sf>(x, n_, &nzcv_);                                                                       \
        f->cpu.nzcv = nzcv_;                                                                                \
        if (__builtin_expect((Sf ? x : (uint32_t)x) > n_, 0))                                               \
            SUCCESSOR_TRANSFER(__atomic_load_n(&ip[3], __ATOMIC_RELAXED), 2);                               \
    } while (0)

template <unsigned Size, unsigned Shift, bool Signed, bool Dead>
static GADGET(gadget_checked_switch_slow) {
    uint64_t m = (uint32_t)f->cpu.regs[clean_reg_byte(ip, 2)];
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr, &v)) {
        f->cpu.pc = ip[2];
        LEAVE(INT_NONE);
    }
    SWITCH_TAIL(v, m, 4);
}

template <unsigned Size, unsigned Shift, bool Signed, bool Sf, bool Dead>
static GADGET(gadget_checked_switch) {
    uint64_t x = f->cpu.regs[clean_reg_byte(ip, 2)];
    CHECKED_SWITCH_RANGE(x);
    uint64_t m = (uint32_t)x;
    uint64_t a = rsp(f, clean_reg_byte(ip, 1)) + (m << Shift);
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_checked_switch_slow<Size, Shift, Signed, Dead>(GADGET_FREE f, ip, t, value, a & GUEST_ADDR_MASK SLOTS);
    uint64_t v = 0;
    memcpy(&v, p, Size);
    SWITCH_TAIL(v, m, 4);
}

// The same with a reload of the table's address between the check and the
// load, as an interpreter's dispatch that keeps the table on the stack has
// it: CMP Wm/Xm, #n; B.HI default; LDR Xn, [Xb, #imm]; then the switch on
// Xn: [as the checked switch's, the third word the LDR's address][Rb byte
// 0 (SP as 31), the LDR's byte offset bits 32-63][case words].  The LDR's
// register is written before the switch's own, which may overwrite it.  A
// reload that cannot be done leaves to the loop at the LDR with the
// compare done; a table load that cannot be done at the table load with
// the reload done.
template <unsigned Size, unsigned Shift, bool Signed, bool Dead>
static GADGET(gadget_reload_switch_slow) {
    uint64_t m = (uint32_t)f->cpu.regs[clean_reg_byte(ip, 2)];
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr, &v)) {
        f->cpu.pc = ip[2] + 4;
        LEAVE(INT_NONE);
    }
    SWITCH_TAIL(v, m, 5);
}

// A reload the TLB does not hold (its address in `addr`): both loads the
// slow way.
template <unsigned Size, unsigned Shift, bool Signed, bool Dead>
static GADGET(gadget_reload_switch_base_slow) {
    uint64_t table = 0;
    if (!mem_read<8>(f, t, addr & GUEST_ADDR_MASK, &table)) {
        f->cpu.pc = ip[2];
        LEAVE(INT_NONE);
    }
    f->cpu.regs[clean_reg_byte(ip, 1)] = table;
    uint64_t m = (uint32_t)f->cpu.regs[clean_reg_byte(ip, 2)];
    [[clang::musttail]] return gadget_reload_switch_slow<Size, Shift, Signed, Dead>(
        GADGET_FREE f, ip, t, value, (table + (m << Shift)) & GUEST_ADDR_MASK SLOTS);
}

// The reload switch on the compared register's value `x` (a macro: the
// transfers must be tail calls of the gadget itself).
#define RELOAD_SWITCH_ON(x)                                                                         \
    do {                                                                                            \
        CHECKED_SWITCH_RANGE(x);                                                                    \
        uint64_t reload_at_ = rsp(f, clean_reg_byte(ip + 4, 0)) + word_hi32(ip + 4);                \
        void* host_;                                                                                \
        if (__builtin_expect(!tlb_fast<false, 8>(t, reload_at_, &host_), 0))                        \
            [[clang::musttail]] return gadget_reload_switch_base_slow<Size, Shift, Signed, Dead>(   \
                GADGET_FREE f, ip, t, value, reload_at_ SLOTS);                                     \
        uint64_t table_at_;                                                                         \
        memcpy(&table_at_, host_, 8);                                                               \
        f->cpu.regs[clean_reg_byte(ip, 1)] = table_at_;                                             \
        uint64_t index_ = (uint32_t)(x);                                                            \
        uint64_t entry_ = table_at_ + (index_ << Shift);                                            \
        if (__builtin_expect(!tlb_fast<false, Size>(t, entry_, &host_), 0))                         \
            [[clang::musttail]] return gadget_reload_switch_slow<Size, Shift, Signed, Dead>(        \
                GADGET_FREE f, ip, t, value, entry_ & GUEST_ADDR_MASK SLOTS);                       \
        uint64_t loaded_ = 0;                                                                       \
        memcpy(&loaded_, host_, Size);                                                              \
        SWITCH_TAIL(loaded_, index_, 5);                                                            \
    } while (0)

template <unsigned Size, unsigned Shift, bool Signed, bool Sf, bool Dead>
static GADGET(gadget_reload_switch) {
    uint64_t x = f->cpu.regs[clean_reg_byte(ip, 2)];
    RELOAD_SWITCH_ON(x);
}

// An interpreter's dispatch from the load of its next opcode on:
//   LDRB Wm, [Xp, #off]; (Step) ADD Xc, Xc, #imm; then the reload switch on Wm
// as one gadget: [the LDRB's word: Wm byte 0, Xp byte 1 (SP as 31), off
// bits 32-63][(Step) the ADD's word as a pair member's (Xc not Wm)][the
// reload switch's words].  Apart, every opcode the interpreter runs costs
// three gadgets' jumps and the opcode's round trip through the register
// file before its range check; the ADD is the count of steps an
// interpreter keeps.  The byte load faults with nothing done; past it the
// switch's own slow members take over with the load (and the ADD) done,
// so that a reload or table load that cannot be done leaves at its own
// instruction.
template <unsigned Size, unsigned Shift, bool Signed, bool Sf, bool Dead, bool Step>
static GADGET(gadget_opcode_switch_slow) {
    uint64_t x = 0;
    if (!mem_read<1>(f, t, addr, &x)) return mem_fault(f, ip, t, 0);
    f->cpu.regs[clean_reg_byte(ip, 0)] = x;
    if (Step) pair_ops::uop<pair_ops::ADDI64>(f, ip + 1);
    [[clang::musttail]] return gadget_reload_switch<Size, Shift, Signed, Sf, Dead>(GADGET_FREE f, ip + 1 + Step, t, value,
                                                                                 addr SLOTS);
}

template <unsigned Size, unsigned Shift, bool Signed, bool Sf, bool Dead, bool Step>
static GADGET(gadget_opcode_switch) {
    uint64_t oa = rsp(f, clean_reg_byte(ip, 1)) + word_hi32(ip);
    void* op;
    if (__builtin_expect(!tlb_fast<false, 1>(t, oa, &op), 0))
        [[clang::musttail]] return gadget_opcode_switch_slow<Size, Shift, Signed, Sf, Dead, Step>(
            GADGET_FREE f, ip, t, value, oa & GUEST_ADDR_MASK SLOTS);
    uint64_t x = *static_cast<const uint8_t*>(op);
    f->cpu.regs[clean_reg_byte(ip, 0)] = x;
    if (Step) pair_ops::uop<pair_ops::ADDI64>(f, ip + 1);
    ip += 1 + Step;
    RELOAD_SWITCH_ON(x);
}
#undef RELOAD_SWITCH_ON
#undef CHECKED_SWITCH_RANGE
#undef SWITCH_TAIL

// The members of a range-checked switch family, by [size_log2 & 1][scaled]
// [sign][sf][dead]; a byte table has no scaled form, so both take the
// unscaled one.
#define CS(N, S, H, X, F) {G(N<S, H, X, F, false>), G(N<S, H, X, F, true>)}
#define CSF(N, S, H, X) {CS(N, S, H, X, false), CS(N, S, H, X, true)}
#define CHECKED_SWITCH_MEMBERS(N)                                                   \
    {{{CSF(N, 1, 0, false), CSF(N, 1, 0, true)}, {CSF(N, 1, 0, false), CSF(N, 1, 0, true)}}, \
     {{CSF(N, 2, 0, false), CSF(N, 2, 0, true)}, {CSF(N, 2, 1, false), CSF(N, 2, 1, true)}}}

uint64_t reload_switch_gadget(unsigned size_log2, bool scaled, bool sign, bool sf, bool dead) {
    static const uint64_t members[2][2][2][2][2] = CHECKED_SWITCH_MEMBERS(gadget_reload_switch);
    return members[size_log2 & 1][scaled][sign][sf][dead];
}

uint64_t checked_switch_gadget(unsigned size_log2, bool scaled, bool sign, bool sf, bool dead) {
    static const uint64_t members[2][2][2][2][2] = CHECKED_SWITCH_MEMBERS(gadget_checked_switch);
    return members[size_log2 & 1][scaled][sign][sf][dead];
}
#undef CHECKED_SWITCH_MEMBERS
#undef CSF
#undef CS

template <bool Step>
static uint64_t opcode_switch_member(unsigned size_log2, bool scaled, bool sign, bool sf, bool dead) {
#define OCS(S, H, X, F) {G(gadget_opcode_switch<S, H, X, F, false, Step>), G(gadget_opcode_switch<S, H, X, F, true, Step>)}
#define OCSF(S, H, X) {OCS(S, H, X, false), OCS(S, H, X, true)}
    static const uint64_t members[2][2][2][2][2] = {
        {{OCSF(1, 0, false), OCSF(1, 0, true)}, {OCSF(1, 0, false), OCSF(1, 0, true)}},
        {{OCSF(2, 0, false), OCSF(2, 0, true)}, {OCSF(2, 1, false), OCSF(2, 1, true)}}};
#undef OCSF
#undef OCS
    return members[size_log2 & 1][scaled][sign][sf][dead];
}

uint64_t opcode_switch_gadget(unsigned size_log2, bool scaled, bool sign, bool sf, bool dead, bool step) {
    return step ? opcode_switch_member<true>(size_log2, scaled, sign, sf, dead)
                : opcode_switch_member<false>(size_log2, scaled, sign, sf, dead);
}

uint64_t switch_gadget(unsigned size_log2, bool scaled, bool sign, bool dead) {
#define SW(S, H, X) {G(gadget_switch<S, H, X, false>), G(gadget_switch<S, H, X, true>)}
    static const uint64_t members[2][2][2][2] = {{{SW(1, 0, false), SW(1, 0, true)}, {SW(1, 0, false), SW(1, 0, true)}},
                                                 {{SW(2, 0, false), SW(2, 0, true)}, {SW(2, 1, false), SW(2, 1, true)}}};
#undef SW
    return members[size_log2 & 1][scaled][sign][dead];
}

// A PLT stub as the static linker lays it out,
//   ADRP Xa, page; LDR Xt, [Xa, #lo]; ADD Xa, Xa, #lo,
//   BR Xt,
// the ADD leaving Xa at the GOT word, as one gadget: [Ra byte 0, Rt byte 1,
// address of the LDR bits 16-63][GOT word address][successor word of the
// target the GOT word named when the stub was translated][the four words
// tlb_fixed_words describes, for the GOT word as it was translated].  The GOT word
// is read on every call, so a slot that changes (lazy binding, a guest
// writing its GOT) goes where it now points.  While it names the target it
// named at translation, the stub goes on through its own successor word,
// chained like a direct branch: the host's jump then waits only for words
// of the stream, not for the GOT load and a branch-cache lookup behind it
// (the GOT load decides only a compare, which the host predicts).  Any
// other target comes from the branch cache, checked against the loaded
// target like any register branch.  A GOT word that cannot be read leaves
// to the loop at the LDR with Xa as ADRP left it: the stub's own
// instructions then report the fault exactly.
// A GOT word found fixed (see gadget_call_plt) is taken as its translated
// target without a look at the TLB, the GOT or the target block's start.
#define PLT_STUB_TAIL(loaded, fixed)                                                \
    do {                                                                            \
        uint64_t target_ = (loaded);                                                \
        f->cpu.regs[clean_reg_byte(ip, 1)] = target_;                               \
        f->cpu.regs[clean_reg_byte(ip, 0)] = ip[1];                                 \
        uint64_t S_ = __atomic_load_n(&ip[2], __ATOMIC_RELAXED);                    \
        /* (A block's start has no bits above 48: a word with any set takes */      \
        /* the branch cache, which reduces it.) */                                  \
        if (__builtin_expect(!(S_ & SUCCESSOR_UNCHAINED), 1)) {                     \
            auto* B_ = reinterpret_cast<struct code_block*>(S_ - CODE_BLOCK_HEADER); \
            if ((fixed) || __builtin_expect(B_->start == target_, 1)) SUCCESSOR_TRANSFER(S_, 1); \
        } else if ((S_ & GUEST_ADDR_MASK) == target_) {                             \
            /* Left to the loop, which chains the word. */                          \
            SUCCESSOR_TRANSFER(S_, 2);                                              \
        }                                                                           \
        INDIRECT_TRANSFER(target_ & GUEST_ADDR_MASK);                               \
    } while (0)

// The LDR's address, for a GOT word that cannot be read.
static inline uint64_t plt_stub_ldr(const uint64_t* ip) { return ip[0] >> 16; }

// Kept out of line: inlined into the stub (its only caller), its calls
// would make the stub save and restore six registers on every run.
__attribute__((noinline)) static GADGET(gadget_plt_stub_slow) {
    uint64_t target = 0;
    if (!mem_read<8>(f, t, ip[1], &target)) {
        f->cpu.regs[clean_reg_byte(ip, 0)] = ip[1] & ~0xfffull;
        f->cpu.pc = plt_stub_ldr(ip);
        LEAVE(INT_NONE);
    }
    PLT_STUB_TAIL(target, false);
}

// The GOT word read as translated while the count of changes differs from
// the one it was last found not fixed at: looks whether it is fixed now.
__attribute__((noinline)) static GADGET(gadget_plt_stub_learn) {
    uint64_t* words = const_cast<uint64_t*>(ip);
    uint64_t count = 0;
    bool fixed = (ip[5] & ~GUEST_ADDR_MASK) == 0 && tlb_word_fixed(t, ip[1], ip[5], &count);
    __atomic_store_n(&words[fixed ? 4 : 6], count, __ATOMIC_RELAXED);
    PLT_STUB_TAIL(ip[5], false);
}

GADGET(gadget_plt_stub) {
    uint64_t changes = *reinterpret_cast<const volatile uint64_t*>(ip[3]);
    if (__builtin_expect(changes == __atomic_load_n(&ip[4], __ATOMIC_RELAXED), 1)) PLT_STUB_TAIL(ip[5], true);
    void* p;
    if (__builtin_expect(!tlb_fast<false, 8>(t, ip[1], &p), 0))
        [[clang::musttail]] return gadget_plt_stub_slow(GADGET_FREE f, ip, t, value, addr SLOTS);
    uint64_t target;
    memcpy(&target, p, 8);
    if (__builtin_expect(target == ip[5] && changes != __atomic_load_n(&ip[6], __ATOMIC_RELAXED), 0))
        [[clang::musttail]] return gadget_plt_stub_learn(GADGET_FREE f, ip, t, value, addr SLOTS);
    PLT_STUB_TAIL(target, false);
}
#undef PLT_STUB_TAIL

namespace {
// A PLT stub's instructions as the gadgets need them.
struct plt_stub {
    unsigned ra, rt;
    uint64_t got;      // the GOT word's address (Xa's final value)
    uint64_t target;   // what the GOT word names now (0: unreadable)
};
}  // namespace

// True when the four instructions at `at`, the first `insn`, are a PLT stub.
static bool decode_plt_stub(struct gen_state* s, uint64_t at, uint32_t insn, struct plt_stub* out) {
    if ((insn & 0x9f000000) != 0x90000000) return false;
    unsigned ra = insn & 31;
    uint32_t ldr, add, br;
    if (ra == 31 || !gen_peek_next_insn(at + 4, s->tlb, &ldr) || (ldr & 0xffc003e0) != (0xf9400000u | (ra << 5)))
        return false;
    unsigned rt = ldr & 31;
    if (rt == 31 || rt == ra) return false;
    if (!gen_peek_next_insn(at + 8, s->tlb, &add) || (add & 0xffc003ff) != (0x91000000u | (ra << 5) | ra)) return false;
    if (!gen_peek_next_insn(at + 12, s->tlb, &br) || br != (0xd61f0000u | (rt << 5))) return false;
    uint64_t page = adrp_page(at, insn);
    out->ra = ra;
    out->rt = rt;
    out->got = page + (((ldr >> 10) & 0xfff) << 3);
    // The linker's stubs leave Xa at the GOT word; others run as they are.
    if (page + ((add >> 10) & 0xfff) != out->got) return false;
    // The target the GOT word names now (with eager binding, the one it
    // keeps); an unreadable word gives a successor word no target matches.
    // (The read is guarded: the word may lie on a file map's page past the
    // file's end, whose load faults as the guest's at the LDR.)
    out->target = 0;
    if ((out->got & 0xfff) <= 4096 - 8) {
        if (const void* p = tlb_read_ptr(s->tlb, out->got)) {
            uint64_t word;
            if (host_load64(p, &word)) out->target = word;
        }
    }
    return true;
}

// The stub's first operand word: its registers and the LDR's address.
static uint64_t plt_stub_word(const struct plt_stub& p, uint64_t ldr_at) {
    return p.ra | (p.rt << 8) | ((ldr_at & GUEST_ADDR_MASK) << 16);
}

// The words a gadget keeps for a GOT word it may take as fixed.
static void gen_fixed_words(struct gen_state* s, uint64_t translated) {
    uint64_t fixed[4];
    tlb_fixed_words(s->tlb, translated, fixed);
    for (uint64_t w : fixed) gen(s, w);
}

// True when the instructions from `insn` (an ADRP) on are a PLT stub; the
// stub is then emitted and ip is past its BR.
bool gen_plt_stub(struct gen_state* s, uint32_t insn) {
    struct plt_stub p;
    if (!decode_plt_stub(s, s->insn_ip, insn, &p)) return false;
    gen(s, G(gadget_plt_stub));
    gen(s, plt_stub_word(p, s->ip));
    gen(s, p.got);
    gen_successor(s, 0, p.target);
    gen_fixed_words(s, p.target);
    s->ip += 12;
    return true;
}

// A BL to a PLT stub and the stub as one gadget: [Ra byte 0, Rt byte 1,
// address of the stub's LDR bits 16-63][GOT word address][successor word
// of the return address][successor word of the target the GOT word named
// when the call was translated][the return address][the return block's
// first gadget, copied][the target block's first gadget, copied][the
// address of the address space's count of changes][the count the GOT word
// was found fixed at][the GOT word as it was translated][the count it was
// last found not fixed at], the first two and the fourth as the plain
// stub's, the third and the fifth to seventh as BL's.  The call is made as
// BL makes it, then the stub runs as gadget_plt_stub does; a GOT word that
// cannot be read leaves to the loop at the LDR with the call made and Xa
// as ADRP left it.  The stub's code is translated with the caller's, so
// the block also lies on the stub's page (see gen_end): a write there
// retires it.  Neither of the stub's registers is X30, so the stub's
// writes may go before the call's, which leaves the GOT word's address no
// longer needed across the push.
//
// A GOT that the dynamic linker made read-only once it had bound every
// symbol (eager binding with RELRO, as distributions build their
// libraries) changes only with a change of the mappings or of their
// flags, which the address space counts.  A GOT word found in such a page
// still naming its translated target is taken as that target for as long
// as the count stays (see tlb_word_fixed): the call then reads neither the
// TLB nor the GOT, nor the target block's start (a chained successor word
// names a block that starts at the word's own target), and costs what a
// BL does plus the stub's register writes.  (The last four words are
// those tlb_fixed_words describes.)
#define CALL_PLT_TAIL(loaded, fixed)                                                  \
    do {                                                                              \
        uint64_t got_target_ = (loaded);                                              \
        f->cpu.regs[clean_reg_byte(ip, 1)] = got_target_;                             \
        f->cpu.regs[clean_reg_byte(ip, 0)] = ip[1];                                   \
        f->cpu.regs[30] = return_stack_push(f, &ip[2], ip[4]);                        \
        uint64_t S_ = __atomic_load_n(&ip[3], __ATOMIC_RELAXED);                      \
        if (__builtin_expect(!(S_ & SUCCESSOR_UNCHAINED), 1)) {                       \
            auto* B_ = reinterpret_cast<struct code_block*>(S_ - CODE_BLOCK_HEADER);   \
            if ((fixed) || __builtin_expect(B_->start == got_target_, 1))             \
                COPIED_TRANSFER(S_, ip[3 + CALL_COPY_AT], 1);                         \
        } else if ((S_ & GUEST_ADDR_MASK) == got_target_) {                           \
            SUCCESSOR_TRANSFER(S_, 2);                                                \
        }                                                                             \
        INDIRECT_TRANSFER(got_target_ & GUEST_ADDR_MASK);                             \
    } while (0)

__attribute__((noinline)) static GADGET(gadget_call_plt_slow) {
    uint64_t target = 0;
    if (!mem_read<8>(f, t, ip[1], &target)) {
        f->cpu.regs[30] = return_stack_push(f, &ip[2], ip[4]);
        f->cpu.regs[clean_reg_byte(ip, 0)] = ip[1] & ~0xfffull;
        f->cpu.pc = plt_stub_ldr(ip);
        LEAVE(INT_NONE);
    }
    CALL_PLT_TAIL(target, false);
}

// A GOT word read as its translated target while the count of changes
// differs from the one it was last found not fixed at: looks whether it
// is fixed now, then makes the call.
__attribute__((noinline)) static GADGET(gadget_call_plt_learn) {
    uint64_t* words = const_cast<uint64_t*>(ip);
    uint64_t count = 0;
    bool fixed = (ip[9] & ~GUEST_ADDR_MASK) == 0 && tlb_word_fixed(t, ip[1], ip[9], &count);
    __atomic_store_n(&words[fixed ? 8 : 10], count, __ATOMIC_RELAXED);
    CALL_PLT_TAIL(ip[9], false);
}

GADGET(gadget_call_plt) {
    uint64_t changes = *reinterpret_cast<const volatile uint64_t*>(ip[7]);
    if (__builtin_expect(changes == __atomic_load_n(&ip[8], __ATOMIC_RELAXED), 1)) CALL_PLT_TAIL(ip[9], true);
    void* p;
    if (__builtin_expect(!tlb_fast<false, 8>(t, ip[1], &p), 0))
        [[clang::musttail]] return gadget_call_plt_slow(GADGET_FREE f, ip, t, value, addr SLOTS);
    uint64_t target;
    memcpy(&target, p, 8);
    if (__builtin_expect(target == ip[9] && changes != __atomic_load_n(&ip[10], __ATOMIC_RELAXED), 0))
        [[clang::musttail]] return gadget_call_plt_learn(GADGET_FREE f, ip, t, value, addr SLOTS);
    CALL_PLT_TAIL(target, false);
}
#undef CALL_PLT_TAIL

// A BL (call) or B to the PLT stub at `target`, with the stub: the call
// as gadget_call_plt, the jump (a tail call through the PLT) as the stub's
// own gadget in the jumping block, which then does not end in a transfer
// to a block of the stub's.
static bool gen_plt_transfer(struct gen_state* s, uint64_t target, bool call) {
    uint64_t pc = s->insn_ip, start = s->block->start;
    // The block must lie in one page to take the stub's as its second (the
    // call ends it, so what was translated so far is all of it).  Code with
    // barriers or instruction-cache maintenance may have rewritten the stub
    // just before the call: it reaches the stub through a transfer.
    if (g_trace_highbits || s->loop_copies || s->stay_count || s->loop_unrepeatable ||
        ((s->ip_end - 1) ^ start) >> 12 || s->stub_page ||
        (native_offload_sym_active() && native_offload_sym_bound(target)) ||
        (native_offload_prebuilt_active() && native_offload_prebuilt_lookup(target)))
        return false;
    uint32_t insn;
    struct plt_stub p;
    if (!gen_peek_next_insn(target, s->tlb, &insn) || !decode_plt_stub(s, target, insn, &p) || p.ra == 30 ||
        p.rt == 30)
        return false;
    // The stub must lie within one page: the block's own, or its second.
    if ((target ^ (target + 15)) >> 12) return false;
    if ((target ^ start) >> 12) s->stub_page = target >> 12;
    gen(s, call ? G(gadget_call_plt) : G(gadget_plt_stub));
    gen(s, plt_stub_word(p, target + 4));
    gen(s, p.got);
    if (call) {
        gen_copied_successor(s, 0, pc + 4);
        gen_copied_successor(s, 1, p.target);
        gen(s, (pc + 4) & GUEST_ADDR_MASK);
        gen_successor_copies(s);
    } else {
        gen_successor(s, 0, p.target);
    }
    gen_fixed_words(s, p.target);
    return true;
}

bool gen_call_plt(struct gen_state* s, uint64_t target) { return gen_plt_transfer(s, target, true); }
bool gen_jump_plt(struct gen_state* s, uint64_t target) { return gen_plt_transfer(s, target, false); }

// A return that hit and took the depth down to the ring's first entry,
// the entry `addr` names: the count and poke check of a chained transfer,
// then on as the return goes.  Returns that hit are not counted otherwise
// (the call's transfer counted the pair), but a loop of returns alone, each
// to a stale entry that still matches (the ring filled by calls from one
// site that never returned, then RET to that site's return address), would
// run with no count and no poke check, and no signal could stop its thread.
// Every return takes the depth one entry down, so such a loop comes here
// once every RETURN_STACK_SIZE trips; call/return pairs come here only
// while the ring's first entry is the top after their return.
__attribute__((noinline)) static GADGET(gadget_ret_counted) {
    const struct return_entry* e = reinterpret_cast<const struct return_entry*>(addr);
    bool period = count_transfer_step(f) && count_transfer_period(f);
    if (__builtin_expect(period || *f->cpu.poke_flag_ptr, 0)) {
        if (period) f->periodic_exit = true;
        f->cpu.pc = e->ret;
        LEAVE(INT_NONE);
    }
    f->last_block = e->block;
    const uint64_t* w = e->ip;
    RETURN_TO_ENTRY(e, w);
}

// RET: the entry on top of the return stack is what the BL or BLR that
// made the call found (see return_stack_push); it is popped whether it
// matches or not.  The target is compared as it is in the register: the
// entry holds a return address as BL wrote it, so a target with bits above
// 48 set (which the loop reduces) is a miss.  An entry whose block was
// retired since (code rewritten under the call) is a miss too; retired
// blocks are not freed before the caches are cleared.  A hit that leaves
// the ring's first entry on top is counted (see gadget_ret_counted): a test
// of the new depth, which is in a register already.  The jump goes to the
// entry's gadget, which it reads from the ring, while the check that it is
// the return block's first word (a branch the host predicts) waits for the
// block's line; one that is not goes the slower way.
#define RET_TAIL(target_register)                                                       \
    do {                                                                                \
        uint64_t raw_ = (target_register);                                              \
        uint32_t depth_ = f->return_depth;                                              \
        const struct return_entry* e_ = return_entry_at(f, depth_);                    \
        uint32_t below_ = depth_ - sizeof(struct return_entry);                         \
        f->return_depth = below_;                                                       \
        if (__builtin_expect(e_->ret != raw_ || __atomic_load_n(&e_->block->retired, __ATOMIC_RELAXED), 0)) { \
            f->cpu.pc = raw_ & GUEST_ADDR_MASK;                                         \
            LEAVE(INT_NONE);                                                            \
        }                                                                               \
        if (__builtin_expect((below_ & ((RETURN_STACK_SIZE - 1) * sizeof(struct return_entry))) == 0, 0)) \
            [[clang::musttail]] return gadget_ret_counted(GADGET_FREE f, ip, t, value, reinterpret_cast<uint64_t>(e_) SLOTS); \
        f->last_block = e_->block;                                                      \
        const uint64_t* w_ = e_->ip;                                                    \
        RETURN_TO_ENTRY(e_, w_);                                                        \
    } while (0)

// [Rn]
GADGET(gadget_ret) { RET_TAIL(rx(f, fld(ip[0], 0, 5))); }
// The same for RET with X30 (no operand word is read).
GADGET(gadget_ret_x30) { RET_TAIL(f->cpu.regs[30]); }

// A function's epilogue and its RET as one gadget: an optional restore
// from the frame (First: LDR Xt or LDP Xt, Xt2 at [SP, #off], off >= 0),
// then the frame's release (Second: LDP Xa, Xb, [SP], #n, LDR Xa, [SP], #n
// or ADD SP, SP, #n), then RET to X30.  Calls spend two or three transfers
// leaving a function this way otherwise.  Operands: with First,
// [First's Rt byte 0, Rt2 byte 1, the bytes both accesses span from SP,
// less one, bytes 2-3; off bits 32-63][Second's Ra byte 0, Rb byte 1, n
// bits 32-63][Second's address]; without, [Second's word] alone.
//
// With First, one probe of SP's page covers both accesses when they lie in
// it.  Otherwise they are made one at a time, as the instructions are: a
// fault of the first access names the gadget's first instruction with
// nothing done; one of the second leaves to the loop at Second, First done,
// so that Second reports it itself.
namespace {
enum EpilogueFirst { EPI_NONE, EPI_LDR, EPI_LDP };
enum EpilogueSecond { EPI_POP_PAIR, EPI_POP_ONE, EPI_ADD };
constexpr unsigned epi_first_bytes(int F) { return F == EPI_LDR ? 8 : F == EPI_LDP ? 16 : 0; }
constexpr unsigned epi_second_bytes(int S) { return S == EPI_POP_PAIR ? 16 : S == EPI_POP_ONE ? 8 : 0; }
}  // namespace

// The inline probe for an access of `last + 1` bytes at `a`, `last` known
// only when the gadget runs (see tlb_fast).
static inline bool tlb_fast_read_span(struct tlb* t, uint64_t a, uint64_t last, void** host) {
    uint64_t tag = ((a + last) & ~0xfffull) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
    const struct tlb_entry* e =
        reinterpret_cast<const struct tlb_entry*>(reinterpret_cast<const char*>(t->entries) + tlb_index_bytes(a));
    if (e->read_tag != tag) return false;
    *host = reinterpret_cast<void*>(a + e->host_offset);
    return true;
}

template <int F>
static inline void epi_first_set(struct jit_frame* f, const uint64_t* ip, const uint8_t* p) {
    uint64_t v[2];
    memcpy(v, p, epi_first_bytes(F));
    f->cpu.regs[clean_reg_byte(ip, 0)] = v[0];
    if (F == EPI_LDP) f->cpu.regs[clean_reg_byte(ip, 1)] = v[1];
}

template <int S>
static inline void epi_second_set(struct jit_frame* f, const uint64_t* w, uint64_t sp, const uint8_t* p) {
    if (S != EPI_ADD) {
        uint64_t v[2];
        memcpy(v, p, epi_second_bytes(S));
        f->cpu.regs[clean_reg_byte(w, 0)] = v[0];
        if (S == EPI_POP_PAIR) f->cpu.regs[clean_reg_byte(w, 1)] = v[1];
    }
    f->cpu.sp = sp + (int64_t)(int32_t)word_hi32(w);
}

template <int F, int S>
static GADGET(gadget_epilogue_ret_slow) {
    const uint64_t* second = F == EPI_NONE ? ip : ip + 1;
    uint64_t sp = f->cpu.sp;
    uint8_t buf[16];
    if (F != EPI_NONE) {
        if (!mem_read<epi_first_bytes(F)>(f, t, (sp + (int64_t)(int32_t)word_hi32(ip)) & GUEST_ADDR_MASK, buf))
            return mem_fault(f, ip, t, 0);
        epi_first_set<F>(f, ip, buf);
    }
    if (S != EPI_ADD && !mem_read<epi_second_bytes(S)>(f, t, sp & GUEST_ADDR_MASK, buf)) {
        if (F == EPI_NONE) return mem_fault(f, ip, t, 0);
        f->cpu.pc = ip[2];
        LEAVE(INT_NONE);
    }
    epi_second_set<S>(f, second, sp, buf);
    RET_TAIL(f->cpu.regs[30]);
}

template <int F, int S>
static GADGET(gadget_epilogue_ret) {
    uint64_t sp = f->cpu.sp;
    void* p = nullptr;
    bool hit;
    // The address as computed is probed: one above 48 bits matches no
    // entry and takes the slow member, which reduces it.
    if (F == EPI_NONE)
        hit = S == EPI_ADD || tlb_fast<false, epi_second_bytes(S) ? epi_second_bytes(S) : 1>(t, sp, &p);
    else if (S == EPI_ADD)
        hit = tlb_fast<false, epi_first_bytes(F)>(t, sp + (int64_t)(int32_t)word_hi32(ip), &p);
    else {
        uint16_t last;
        memcpy(&last, reinterpret_cast<const char*>(ip) + 2, 2);
        hit = tlb_fast_read_span(t, sp, last, &p);
    }
    if (__builtin_expect(!hit, 0)) [[clang::musttail]] return gadget_epilogue_ret_slow<F, S>(GADGET_FREE f, ip, t, value, addr SLOTS);
    const uint8_t* base = static_cast<const uint8_t*>(p);
    if (F != EPI_NONE) {
        int64_t off = (int64_t)(int32_t)word_hi32(ip);
        epi_first_set<F>(f, ip, S == EPI_ADD ? base : base + off);
    }
    epi_second_set<S>(f, F == EPI_NONE ? ip : ip + 1, sp, base);
    RET_TAIL(f->cpu.regs[30]);
}

// The first of an epilogue's instructions, `insn`, at offset `off`: its
// kind, with its register(s).
static int epilogue_first(uint32_t insn, unsigned* rt, unsigned* rt2, int64_t* off) {
    *rt = insn & 31;
    *rt2 = (insn >> 10) & 31;
    if ((insn & 0xffc003e0) == 0xf94003e0) {  // LDR Xt, [SP, #imm12 * 8]
        *off = (int64_t)(((insn >> 10) & 0xfff) << 3);
        return *rt != 31 ? EPI_LDR : -1;
    }
    if ((insn & 0xffc003e0) == 0xa94003e0) {  // LDP Xt, Xt2, [SP, #imm7 * 8]
        *off = ((int64_t)((uint64_t)((insn >> 15) & 0x7f) << 57) >> 57) * 8;
        return *rt != 31 && *rt2 != 31 && *off >= 0 ? EPI_LDP : -1;
    }
    return -1;
}

// The frame's release: its kind, registers and SP's change.
static int epilogue_second(uint32_t insn, unsigned* ra, unsigned* rb, int64_t* n) {
    *ra = insn & 31;
    *rb = (insn >> 10) & 31;
    if ((insn & 0xffc003e0) == 0xa8c003e0) {  // LDP Xa, Xb, [SP], #imm7 * 8
        *n = ((int64_t)((uint64_t)((insn >> 15) & 0x7f) << 57) >> 57) * 8;
        return *ra != 31 && *rb != 31 ? EPI_POP_PAIR : -1;
    }
    if ((insn & 0xffe00fe0) == 0xf84007e0) {  // LDR Xa, [SP], #simm9
        *n = (int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55;
        *rb = 0;
        return *ra != 31 ? EPI_POP_ONE : -1;
    }
    if ((insn & 0xff8003ff) == 0x910003ff) {  // ADD SP, SP, #imm12 {, LSL #12}
        *n = (int64_t)(((insn >> 10) & 0xfff) << ((insn >> 22) & 1 ? 12 : 0));
        *ra = *rb = 0;
        return EPI_ADD;
    }
    return -1;
}

bool gen_epilogue_ret(struct gen_state* s, uint32_t insn) {
    constexpr uint32_t kRetX30 = 0xd65f03c0;
    static const uint64_t members[3][3] = {
        {G(gadget_epilogue_ret<EPI_NONE, EPI_POP_PAIR>), G(gadget_epilogue_ret<EPI_NONE, EPI_POP_ONE>),
         G(gadget_epilogue_ret<EPI_NONE, EPI_ADD>)},
        {G(gadget_epilogue_ret<EPI_LDR, EPI_POP_PAIR>), G(gadget_epilogue_ret<EPI_LDR, EPI_POP_ONE>),
         G(gadget_epilogue_ret<EPI_LDR, EPI_ADD>)},
        {G(gadget_epilogue_ret<EPI_LDP, EPI_POP_PAIR>), G(gadget_epilogue_ret<EPI_LDP, EPI_POP_ONE>),
         G(gadget_epilogue_ret<EPI_LDP, EPI_ADD>)}};
    unsigned ra, rb, rt, rt2;
    int64_t n, off;
    uint32_t next, last;
    int second = epilogue_second(insn, &ra, &rb, &n);
    if (second >= 0) {
        if (!gen_peek_next_insn(s->ip, s->tlb, &next) || next != kRetX30) return false;
        gen(s, members[EPI_NONE][second]);
        gen(s, ra | (rb << 8) | ((uint64_t)(uint32_t)(int32_t)n << 32));
        s->ip += 4;
        return true;
    }
    int first = epilogue_first(insn, &rt, &rt2, &off);
    if (first < 0 || !gen_peek_next_insn(s->ip, s->tlb, &next) || !gen_peek_next_insn(s->ip + 4, s->tlb, &last) ||
        last != kRetX30)
        return false;
    second = epilogue_second(next, &ra, &rb, &n);
    if (second < 0) return false;
    uint64_t span = (uint64_t)off + epi_first_bytes(first);
    if (span < epi_second_bytes(second)) span = epi_second_bytes(second);
    if (span > 4096) return false;
    gen(s, members[first][second]);
    gen(s, rt | (rt2 << 8) | ((span - 1) << 16) | ((uint64_t)(uint32_t)(int32_t)off << 32));
    gen(s, ra | (rb << 8) | ((uint64_t)(uint32_t)(int32_t)n << 32));
    gen(s, s->ip);
    s->ip += 8;
    return true;
}

// B.cond: [taken word][not-taken word].  Loop: the taken target is the
// block's own start.
template <unsigned Cond, bool Loop = false>
static GADGET(gadget_bcond) {
    // A loop's backward branch is mostly taken: its path is laid out
    // straight, without a taken host branch before the jump.
    if (__builtin_expect(cond_holds(f->cpu.nzcv, Cond), Loop)) {
        if (Loop) LOOP_TRANSFER(__atomic_load_n(&ip[0], __ATOMIC_RELAXED), 0);
        TRANSFER(ip[0]);
    }
    TRANSFER_AT(ip[1], 1);
}

const uint64_t bcond_gadgets[16] = {
    G(gadget_bcond<0>), G(gadget_bcond<1>), G(gadget_bcond<2>),  G(gadget_bcond<3>),
    G(gadget_bcond<4>), G(gadget_bcond<5>), G(gadget_bcond<6>),  G(gadget_bcond<7>),
    G(gadget_bcond<8>), G(gadget_bcond<9>), G(gadget_bcond<10>), G(gadget_bcond<11>),
    G(gadget_bcond<12>), G(gadget_bcond<13>), 0, 0,
};
const uint64_t bcond_loop_gadgets[16] = {
    G(gadget_bcond<0, true>), G(gadget_bcond<1, true>), G(gadget_bcond<2, true>),  G(gadget_bcond<3, true>),
    G(gadget_bcond<4, true>), G(gadget_bcond<5, true>), G(gadget_bcond<6, true>),  G(gadget_bcond<7, true>),
    G(gadget_bcond<8, true>), G(gadget_bcond<9, true>), G(gadget_bcond<10, true>), G(gadget_bcond<11, true>),
    G(gadget_bcond<12, true>), G(gadget_bcond<13, true>), 0, 0,
};

// B.cond back to the start of a short loop whose body the block repeats
// (see gen_loop_stays): [exit offset].  Taken, it goes on with the next
// copy of the body in the same block, without a transfer; not taken, it
// leaves through the loop's not-taken successor word, which lies `exit
// offset` words from its operand.
template <unsigned Cond>
static GADGET(gadget_bcond_stay) {
    if (__builtin_expect(cond_holds(f->cpu.nzcv, Cond), 1)) NEXT(1);
    TRANSFER_AT(ip[ip[0]], 1);
}

const uint64_t bcond_stay_gadgets[16] = {
    G(gadget_bcond_stay<0>),  G(gadget_bcond_stay<1>),  G(gadget_bcond_stay<2>),  G(gadget_bcond_stay<3>),
    G(gadget_bcond_stay<4>),  G(gadget_bcond_stay<5>),  G(gadget_bcond_stay<6>),  G(gadget_bcond_stay<7>),
    G(gadget_bcond_stay<8>),  G(gadget_bcond_stay<9>),  G(gadget_bcond_stay<10>), G(gadget_bcond_stay<11>),
    G(gadget_bcond_stay<12>), G(gadget_bcond_stay<13>), 0, 0,
};

// B.cond the block goes on past, as the stay member above: it goes on
// while the condition holds (the branch's own one when the block goes on at
// the target, else the inverted one) and otherwise leaves through the
// successor word that is its operand (see GEN_EXIT_SLOT).
template <unsigned Cond>
static GADGET(gadget_bcond_side) {
    if (__builtin_expect(cond_holds(f->cpu.nzcv, Cond), 1)) NEXT(1);
    TRANSFER_AT(ip[0], 1);
}

const uint64_t bcond_side_gadgets[16] = {
    G(gadget_bcond_side<0>),  G(gadget_bcond_side<1>),  G(gadget_bcond_side<2>),  G(gadget_bcond_side<3>),
    G(gadget_bcond_side<4>),  G(gadget_bcond_side<5>),  G(gadget_bcond_side<6>),  G(gadget_bcond_side<7>),
    G(gadget_bcond_side<8>),  G(gadget_bcond_side<9>),  G(gadget_bcond_side<10>), G(gadget_bcond_side<11>),
    G(gadget_bcond_side<12>), G(gadget_bcond_side<13>), 0, 0,
};

// CBZ/CBNZ: [Rt bits 0-4, sf bit 8][taken][not taken].  The members fix
// the width and whether Rt may be the zero register (Fast: it is not).
template <bool NonZero, bool Sf, bool Fast>
static inline bool cbz_taken(struct jit_frame* f, const uint64_t* ip) {
    uint64_t v = Fast ? f->cpu.regs[clean_reg_byte(ip, 0)] : rx(f, fld(ip[0], 0, 5));
    if (!Sf) v = (uint32_t)v;
    return (v != 0) == NonZero;
}
template <bool NonZero, bool Sf, bool Fast>
static GADGET(gadget_cbz) {
    if (cbz_taken<NonZero, Sf, Fast>(f, ip)) TRANSFER(ip[1]);
    TRANSFER_AT(ip[2], 1);
}

// The same closing a short loop whose body the block repeats or going on
// past the branch: [Rt bits 0-4, sf bit 8, exit offset bits 32-63]; the
// exit offset counts from the operand word (see gadget_bcond_stay).
template <bool NonZero, bool Sf, bool Fast>
static GADGET(gadget_cbz_stay) {
    if (__builtin_expect(cbz_taken<NonZero, Sf, Fast>(f, ip), 1)) NEXT(1);
    TRANSFER_AT(ip[word_hi32(ip)], 1);
}

// The same going on past the branch, with its successor word in place:
// [Rt bits 0-4, sf bit 8][successor word] (see GEN_EXIT_SLOT).
template <bool NonZero, bool Sf, bool Fast>
static GADGET(gadget_cbz_side) {
    if (__builtin_expect(cbz_taken<NonZero, Sf, Fast>(f, ip), 1)) NEXT(2);
    TRANSFER_AT(ip[1], 1);
}

#define CBZ_MEMBERS(tmpl, nz) \
    {{G(tmpl<nz, false, false>), G(tmpl<nz, false, true>)}, {G(tmpl<nz, true, false>), G(tmpl<nz, true, true>)}}
uint64_t cbz_gadget(bool non_zero, bool sf, unsigned rt, bool stay) {
    static const uint64_t members[2][2][2][2] = {
        {CBZ_MEMBERS(gadget_cbz, false), CBZ_MEMBERS(gadget_cbz, true)},
        {CBZ_MEMBERS(gadget_cbz_stay, false), CBZ_MEMBERS(gadget_cbz_stay, true)}};
    return members[stay][non_zero][sf][rt != 31];
}
uint64_t cbz_side_gadget(bool non_zero, bool sf, unsigned rt) {
    static const uint64_t members[2][2][2] = {CBZ_MEMBERS(gadget_cbz_side, false), CBZ_MEMBERS(gadget_cbz_side, true)};
    return members[non_zero][sf][rt != 31];
}
#undef CBZ_MEMBERS

// TBZ/TBNZ: [Rt bits 0-4, bit number 8-13][taken][not taken].  Fast: Rt is
// not the zero register; its byte and the bit number's byte hold nothing
// else, so each is one byte load.
template <bool NonZero, bool Fast>
static inline bool tbz_bit_set(struct jit_frame* f, const uint64_t* ip) {
    if (Fast) return (f->cpu.regs[clean_reg_byte(ip, 0)] >> (word_byte(ip, 1) & 63)) & 1;
    return (rx(f, fld(ip[0], 0, 5)) >> fld(ip[0], 8, 6)) & 1;
}
template <bool NonZero, bool Fast = false>
static GADGET(gadget_tbz) {
    if (tbz_bit_set<NonZero, Fast>(f, ip) == NonZero) TRANSFER(ip[1]);
    TRANSFER_AT(ip[2], 1);
}
GADGET(gadget_tbz_reg) { [[clang::musttail]] return gadget_tbz<false>(GADGET_FREE f, ip, t, value, addr SLOTS); }
GADGET(gadget_tbnz_reg) { [[clang::musttail]] return gadget_tbz<true>(GADGET_FREE f, ip, t, value, addr SLOTS); }
uint64_t tbz_gadget(bool non_zero, unsigned rt) {
    if (rt == 31) return non_zero ? G(gadget_tbnz_reg) : G(gadget_tbz_reg);
    return non_zero ? G(gadget_tbz<true, true>) : G(gadget_tbz<false, true>);
}

// The same going on with the block when the branch is not taken:
// [Rt, bit number, exit offset bits 32-63]; taken, it leaves through the
// successor word `exit offset` words from the operand word (see
// gen_side_exit).
template <bool NonZero, bool Fast>
static GADGET(gadget_tbz_side) {
    if (__builtin_expect(tbz_bit_set<NonZero, Fast>(f, ip) != NonZero, 1)) NEXT(1);
    TRANSFER_AT(ip[word_hi32(ip)], 1);
}
uint64_t tbz_side_gadget(bool non_zero, unsigned rt) {
    static const uint64_t members[2][2] = {{G(gadget_tbz_side<false, false>), G(gadget_tbz_side<false, true>)},
                                           {G(gadget_tbz_side<true, false>), G(gadget_tbz_side<true, true>)}};
    return members[non_zero][rt != 31];
}

// A load into a general register followed by CBZ/CBNZ on that register,
//   LDR{B,H} Wt / LDR Wt / LDR Xt with an immediate offset (scaled or
//   not), pre- or post-index, or a register offset without shift;
//   CBZ/CBNZ {Wt,Xt},
// as one gadget: string scans and list walks spend most of their time in
// such pairs, and as two gadgets the loaded value goes through the register
// file between them.  [Rt byte 0, Rn byte 1 (31 = SP), Rm byte 2, signed
// offset bits 32-63] then, as for CBZ, [taken][not taken] (Stay
// LOAD_ENDS); closing a repeated loop body (LOAD_STAYS), the one word holds
// the exit offset too (counted from it): in bits 32-63 with a register
// offset, which has no immediate, else in bytes 2-3, which need no Rm;
// going on past the branch (LOAD_SIDE), the successor word of the exit
// follows it (see GEN_EXIT_SLOT).  Neither
// Rt nor Rm is the zero register, and Rt is not a written-back base.  The
// load comes first and is the only part that can fault; a fault names it
// with every register as it was.
namespace {
enum LoadMode { LOAD_OFF = 0, LOAD_PRE = 1, LOAD_POST = 2, LOAD_REG = 3 };
enum LoadBranch { LOAD_ENDS = 0, LOAD_STAYS = 1, LOAD_SIDE = 2 };
}

#define LOAD_CBZ_TAIL(loaded)                                                        \
    do {                                                                             \
        uint64_t v_ = (loaded);                                                      \
        f->cpu.regs[clean_reg_byte(ip, 0)] = v_;                                     \
        value = v_;                                                                  \
        if (M == LOAD_PRE) xsp_base(f)[rn] = a;                                      \
        if (M == LOAD_POST) xsp_base(f)[rn] = base + (int64_t)(int32_t)word_hi32(ip); \
        bool nz_ = Sf ? v_ != 0 : (uint32_t)v_ != 0;                                 \
        if (Stay == LOAD_SIDE) {                                                     \
            if (__builtin_expect(nz_ == NonZero, 1)) NEXT(2);                        \
            TRANSFER_AT(ip[1], 1);                                                   \
        }                                                                            \
        if (Stay == LOAD_STAYS) {                                                    \
            if (__builtin_expect(nz_ == NonZero, 1)) NEXT(1);                        \
            TRANSFER_AT(ip[load_cbz_exit<M>(ip)], 1);                                \
        }                                                                            \
        if (nz_ == NonZero) TRANSFER(ip[1]);                                         \
        TRANSFER_AT(ip[2], 1);                                                       \
    } while (0)

// The exit offset of a stay member (see above).
template <int M>
static inline uint32_t load_cbz_exit(const uint64_t* ip) {
    if (M == LOAD_REG) return word_hi32(ip);
    uint16_t e;
    memcpy(&e, reinterpret_cast<const char*>(ip) + 2, 2);
    return e;
}

// The address a load of mode M reads from base `b`.
template <int M>
static inline uint64_t load_cbz_at(struct jit_frame* f, const uint64_t* ip, uint64_t b) {
    if (M == LOAD_POST) return b;
    if (M == LOAD_REG) return b + f->cpu.regs[clean_reg_byte(ip, 2)];
    return b + (int64_t)(int32_t)word_hi32(ip);
}

template <unsigned Size, int M>
static inline uint64_t load_cbz_address(struct jit_frame* f, const uint64_t* ip, unsigned rn, uint64_t* base) {
    uint64_t b = xsp_base(f)[rn];
    *base = b;
    return load_cbz_at<M>(f, ip, b);
}

template <unsigned Size, int M, bool NonZero, bool Sf, int Stay>
static GADGET(gadget_load_cbz_slow) {
    const unsigned rn = clean_reg_byte(ip, 1);
    uint64_t base;
    uint64_t a = load_cbz_address<Size, M>(f, ip, rn, &base);
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, a & GUEST_ADDR_MASK, &v)) return mem_fault(f, ip, t, 0);
    LOAD_CBZ_TAIL(v);
}

// FwdBase: the base comes from the value register, where the directly
// preceding gadget left it (the slow member reads it from the file, which
// holds it too).
template <unsigned Size, int M, bool NonZero, bool Sf, int Stay, bool FwdBase = false>
static GADGET(gadget_load_cbz) {
    // (The base byte is read only where a writeback needs it: a register
    // byte load is never dropped once written.)
    const unsigned rn = FwdBase && (M == LOAD_OFF || M == LOAD_REG) ? 0 : clean_reg_byte(ip, 1);
    uint64_t base = FwdBase ? value : xsp_base(f)[rn];
    uint64_t a = load_cbz_at<M>(f, ip, base);
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_load_cbz_slow<Size, M, NonZero, Sf, Stay>(GADGET_FREE f, ip, t, value, addr SLOTS);
    uint64_t v = 0;
    memcpy(&v, p, Size);
    LOAD_CBZ_TAIL(v);
}

// A register-only instruction and a byte load with a CBZ/CBNZ after it, a
// string walk's step,
//   ADD X0, X0, #1; LDRB W1, [X0]; CBNZ W1, loop,
// as one gadget: [the instruction's word, as a pair member's][the load's
// address][the words of the load and CBZ as above].  Apart, the
// instruction is a gadget and a transfer of its own on every byte.  The
// block goes on past the branch (as a repeated loop body or past a side
// exit).  Fwd: the load's base is the register the instruction wrote,
// handed on in a host register.  A load that cannot be done leaves to the
// loop at the load with the instruction done, where the load runs alone
// and its fault names it.  (A byte, zero-extended, tests the same in
// either width.)
template <int M, bool NonZero, int Stay>
static GADGET(gadget_uop_load_cbz_slow) {
    constexpr bool Sf = false;
    ip += 2;
    const unsigned rn = clean_reg_byte(ip, 1);
    uint64_t base;
    uint64_t a = load_cbz_address<1, M>(f, ip, rn, &base);
    uint64_t v = 0;
    if (!mem_read<1>(f, t, a & GUEST_ADDR_MASK, &v)) {
        f->cpu.pc = ip[-1];
        LEAVE(INT_NONE);
    }
    LOAD_CBZ_TAIL(v);
}

template <unsigned U, int M, bool NonZero, int Stay, bool Fwd>
static GADGET(gadget_uop_load_cbz) {
    constexpr bool Sf = false;
    uint64_t r = pair_ops::uop<U>(f, ip);
    ip += 2;
    const unsigned rn = Fwd && (M == LOAD_OFF || M == LOAD_REG) ? 0 : clean_reg_byte(ip, 1);
    uint64_t base = Fwd ? r : xsp_base(f)[rn];
    uint64_t a = load_cbz_at<M>(f, ip, base);
    void* p;
    if (__builtin_expect(!tlb_fast<false, 1>(t, a, &p), 0))
        [[clang::musttail]] return gadget_uop_load_cbz_slow<M, NonZero, Stay>(GADGET_FREE f, ip - 2, t, value, addr SLOTS);
    uint64_t v = *static_cast<const uint8_t*>(p);
    LOAD_CBZ_TAIL(v);
}
#undef LOAD_CBZ_TAIL

// The members that join a byte load and CBZ after them.
namespace {
constexpr unsigned kUopLoadCbzUops[] = {pair_ops::ADDI64, pair_ops::ADDI32, pair_ops::SUBI64, pair_ops::ADD64,
                                        pair_ops::ADD_LSL64, pair_ops::MOVI, pair_ops::MOV64, pair_ops::MOV32};
constexpr unsigned kUopLoadCbzCount = sizeof kUopLoadCbzUops / sizeof kUopLoadCbzUops[0];
// The load's modes, in table order: LOAD_OFF, LOAD_POST, LOAD_REG.
constexpr int kUopLoadCbzModes[] = {LOAD_OFF, LOAD_POST, LOAD_REG};
// [member][mode][non-zero][stays or side][fwd]
template <size_t... I>
std::array<uint64_t, sizeof...(I)> uop_load_cbz_table(std::index_sequence<I...>) {
    return {{G(gadget_uop_load_cbz<kUopLoadCbzUops[I / 24], kUopLoadCbzModes[I / 8 % 3], (I / 4 % 2) != 0,
                                   I / 2 % 2 ? LOAD_SIDE : LOAD_STAYS, (I % 2) != 0>)...}};
}
}  // namespace

template <unsigned Size, int M>
static uint64_t load_cbz_member(bool non_zero, bool sf, int stay, bool fwd) {
#define LCM(nz, w, fw)                                                                                 \
    {G(gadget_load_cbz<Size, M, nz, w, LOAD_ENDS, fw>), G(gadget_load_cbz<Size, M, nz, w, LOAD_STAYS, fw>), \
     G(gadget_load_cbz<Size, M, nz, w, LOAD_SIDE, fw>)}
#define LCM4(fw) {{LCM(false, false, fw), LCM(false, true, fw)}, {LCM(true, false, fw), LCM(true, true, fw)}}
    static const uint64_t members[2][2][2][3] = {LCM4(false), LCM4(true)};
#undef LCM4
#undef LCM
    return members[fwd][non_zero][sf][stay];
}

template <unsigned Size>
static uint64_t load_cbz_pick(int mode, bool non_zero, bool sf, int stay, bool fwd) {
    switch (mode) {
        case LOAD_OFF: return load_cbz_member<Size, LOAD_OFF>(non_zero, sf, stay, fwd);
        case LOAD_PRE: return load_cbz_member<Size, LOAD_PRE>(non_zero, sf, stay, fwd);
        case LOAD_POST: return load_cbz_member<Size, LOAD_POST>(non_zero, sf, stay, fwd);
        default: return load_cbz_member<Size, LOAD_REG>(non_zero, sf, stay, fwd);
    }
}

// A load of a general register (unsigned offset, LDUR, post- or
// pre-index, or register offset without a shift) and the CBZ/CBNZ `next`
// at `branch_pc` testing the register it loads: false when the two are not
// such a pair (or the load writes its own base back).
struct load_cbz_form {
    unsigned size_log2, rt, rn;
    int mode;
    uint64_t target;
    // [Rt][Rn][Rm of a register offset][the offset, 32 bits]
    uint64_t operand;
};
static bool decode_load_cbz(uint32_t insn, uint32_t next, uint64_t branch_pc, load_cbz_form* out) {
    unsigned size_log2 = insn >> 30, rt = insn & 31, rn = (insn >> 5) & 31, rm = 31;
    int mode;
    int64_t offset = 0;
    if ((insn & 0x3fc00000) == 0x39400000) {
        mode = LOAD_OFF;
        offset = (int64_t)(((insn >> 10) & 0xfff) << size_log2);
    } else if ((insn & 0x3fe00000) == 0x38400000 && (insn & 0xc00) != 0x800) {
        // LDUR, post-index, pre-index (bits 10-11: 00, 01, 11).
        unsigned kind = (insn >> 10) & 3;
        mode = kind == 0 ? LOAD_OFF : kind == 1 ? LOAD_POST : LOAD_PRE;
        offset = (int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55;
    } else if ((insn & 0x3fe0fc00) == 0x38606800) {
        // Register offset, LSL/UXTX, no shift.
        mode = LOAD_REG;
        rm = (insn >> 16) & 31;
        if (rm == 31) return false;
    } else {
        return false;
    }
    if (rt == 31 || ((mode == LOAD_PRE || mode == LOAD_POST) && rt == rn)) return false;
    if ((next & 0x7e00001f) != (0x34000000u | rt)) return false;
    out->size_log2 = size_log2;
    out->rt = rt;
    out->rn = rn;
    out->mode = mode;
    out->target = branch_pc + ((uint64_t)((int64_t)((uint64_t)((next >> 5) & 0x7ffff) << 45) >> 43));
    out->operand = rt | (rn << 8) | ((uint64_t)(mode == LOAD_REG ? rm : 0) << 16) |
                   ((uint64_t)(uint32_t)(int32_t)offset << 32);
    return true;
}

// Two strings compared byte by byte at one index, as compilers lay out
// `while (s[i] == t[i] && t[i]) i++` (busybox's index_in_strings, a
// shell's table lookups):
//
//     H: add   xI, xI, #1
//        cbz   wA, X1
//        ldrb  wB, [xS, xI]
//        ldrb  wA, [xT, xI]
//        cmp   wA, wB
//        b.eq  H
//     X2:
//
// as one gadget that runs the loop itself, entered at H, the block's
// start: apart, each byte costs three transfers.  [gadget][I byte 0,
// A byte 1, B byte 2, S byte 3, T byte 4][H's address][successor word of
// X1][successor word of X2].  The flags are the last compare's (unchanged
// when the loop leaves at X1 before comparing).  A load the inline probe
// does not take leaves to the loop at that load, the instructions before
// it done, where it runs on its own (and faults if it must); after some
// kByteCompareRun bytes the loop leaves at H, so that the loop's poke
// checks still come.
constexpr unsigned kByteCompareRun = 4096;
static GADGET(gadget_byte_compare_loop) {
    const unsigned ri = clean_reg_byte(ip, 0), ra = clean_reg_byte(ip, 1), rb = clean_reg_byte(ip, 2);
    const unsigned rs = clean_reg_byte(ip, 3), rt = clean_reg_byte(ip, 4);
    const uint64_t h = ip[1];
    uint64_t i = f->cpu.regs[ri];
    uint32_t a = (uint32_t)f->cpu.regs[ra];
    bool compared = false;
    for (unsigned n = 0; n < kByteCompareRun; n++) {
        i++;
        if (!a) {
            f->cpu.regs[ri] = i;
            if (compared) f->cpu.nzcv = NZCV_Z | NZCV_C;
            TRANSFER(ip[2]);
        }
        void* p;
        if (__builtin_expect(!tlb_fast<false, 1>(t, f->cpu.regs[rs] + i, &p), 0)) {
            f->cpu.regs[ri] = i;
            if (compared) f->cpu.nzcv = NZCV_Z | NZCV_C;
            f->cpu.pc = h + 8;
            LEAVE(INT_NONE);
        }
        uint32_t b = *static_cast<const uint8_t*>(p);
        f->cpu.regs[rb] = b;
        if (__builtin_expect(!tlb_fast<false, 1>(t, f->cpu.regs[rt] + i, &p), 0)) {
            f->cpu.regs[ri] = i;
            if (compared) f->cpu.nzcv = NZCV_Z | NZCV_C;
            f->cpu.pc = h + 12;
            LEAVE(INT_NONE);
        }
        a = *static_cast<const uint8_t*>(p);
        f->cpu.regs[ra] = a;
        compared = true;
        if (a != b) {
            f->cpu.regs[ri] = i;
            uint32_t nzcv;
            sub_flags<false>(a, b, &nzcv);
            f->cpu.nzcv = nzcv;
            TRANSFER_AT(ip[3], 1);
        }
    }
    f->cpu.regs[ri] = i;
    f->cpu.nzcv = NZCV_Z | NZCV_C;
    f->cpu.pc = h;
    LEAVE(INT_NONE);
}

bool peek_after(const struct gen_state* s, uint64_t entry, uint64_t at, uint32_t* w) {
    return at > entry && (at >> 12) == (entry >> 12) && gen_peek_next_insn(at, s->tlb, w);
}

bool gen_byte_compare_loop(struct gen_state* s, uint32_t insn) {
    uint64_t at = s->insn_ip;
    unsigned ri = insn & 31;
    // ADD Xi, Xi, #1 at the block's start, nothing pending on the flags.
    if (insn != (0x91000400u | (ri << 5) | ri) || ri == 31 || at != s->block->start || s->flagless_writer ||
        s->pending_at || g_trace_highbits || (at >> 12) != ((at + 20) >> 12))
        return false;
    uint32_t w[5];
    for (unsigned k = 0; k < 5; k++)
        if (!gen_peek_next_insn(at + 4 + 4 * k, s->tlb, &w[k])) return false;
    // CBZ Wa, X1; LDRB Wb, [Xs, Xi]; LDRB Wa, [Xt, Xi]; CMP Wa, Wb; B.EQ H.
    unsigned ra = w[0] & 31, rb = w[1] & 31, rs = (w[1] >> 5) & 31, rt = (w[2] >> 5) & 31;
    if ((w[0] & 0xff000000) != 0x34000000 || (w[1] & 0xffe0ec00) != 0x38606800 || ((w[1] >> 16) & 31) != ri ||
        (w[2] & 0xffe0ec00) != 0x38606800 || ((w[2] >> 16) & 31) != ri || (w[2] & 31) != ra ||
        w[3] != (0x6b00001fu | (rb << 16) | (ra << 5)) || (w[4] & 0xff00001f) != 0x54000000 ||
        branch19_target(at + 20, w[4]) != at)
        return false;
    // All apart (but the strings' bases, which may be one), none the zero
    // register or SP.
    unsigned regs[] = {ri, ra, rb, rs, rt};
    for (unsigned x = 0; x < 5; x++) {
        if (regs[x] == 31) return false;
        for (unsigned y = x + 1; y < 5; y++)
            if (regs[x] == regs[y] && !(x == 3 && y == 4)) return false;
    }
    uint64_t x1 = branch19_target(at + 4, w[0]);
    gen(s, G(gadget_byte_compare_loop));
    gen(s, ri | (ra << 8) | (rb << 16) | ((uint64_t)rs << 24) | ((uint64_t)rt << 32));
    gen(s, at);
    gen_successor(s, 0, x1);
    gen_successor(s, 1, at + 24);
    s->ip = at + 24;
    return true;
}

// A table of strings, each followed by one byte and the whole by an empty
// string, searched for the entry that the text at P starts with, as
// compilers lay out
//
//     for (t = table;; t++) {
//         e = p;
//         while (*t && *e == *t) t++, e++;
//         if (!*t) break;            // matched: t at its end, e past it
//         while (*t) t++;
//         if (!t[2]) break;          // no entry matched
//     }
//
// (busybox's arithmetic reads its operators so, once per operator):
//
//     A:  mov   xE, xP
//         mov   xT, xC
//     B:  ldrb  wC, [xT]
//         cbnz  wC, K
//     M:  ...                     the entry matched
//     K:  ldrb  wD, [xE]
//         cmp   wD, wC
//         b.ne  S
//         add   xT, xT, #1
//         add   xE, xE, #1
//         b     B
//         add   xT, xT, #1
//     S:  ldrb  wC, [xT]
//         cbnz  wC, S - 4
//         add   xC, xT, #2
//         ldrb  wT, [xT, #2]
//         cbz   wT, Z             no entry matched
//         b     A
//
// as one gadget entered at A, which ends its block: apart, an entry that
// does not match costs six to eight transfers.  [gadget][P byte 0, E byte
// 1, T byte 2, C byte 3, D byte 4][A's address][K - A, S - A at bit 16]
// [successor word of M][successor word of Z].  The flags are the last
// compare's (unchanged when none was made).  A load the inline probe does
// not take leaves to the loop at that load, the instructions before it
// done; after some kStringTableRun bytes the gadget leaves at B or S, so
// that the loop's poke checks still come.
constexpr unsigned kStringTableRun = 4096;

// The byte at guest address `a`, through the host offset of the page last
// probed for the same pointer (`page` holds that page with the stale mask
// or'ed in, as the probe's tag has it, or MEMO_NO_PAGE for none): a flush
// by another thread since sets the mask, so the page is probed again.
static inline bool table_scan_byte(struct tlb* t, uint64_t a, uint64_t& page, uint64_t& offset, uint64_t* v) {
    const uint64_t kept = (a & ~0xfffull) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
    if (kept != page) {
        void* p;
        if (!tlb_fast<false, 1>(t, a, &p)) return false;
        page = kept;
        offset = reinterpret_cast<uint64_t>(p) - a;
    }
    *v = *reinterpret_cast<const uint8_t*>(a + offset);
    return true;
}

// The host bytes from guest address `a` to its page's end, through the
// page kept as table_scan_byte keeps it: how many there are (`host` at the
// first), 0 where the probe does not find the page.  A scan over these
// reads what table_scan_byte would read byte by byte, without looking at
// the stale mask for each: a flush by another thread meanwhile is seen
// where a span or byte is taken next (the next page, the next call).
// (Always inlined: a call out of a gadget has it save the host's
// callee-saved vector registers and spill its own around the call.)
__attribute__((always_inline)) static inline unsigned table_scan_span(struct tlb* t, uint64_t a, uint64_t& page,
                                                                      uint64_t& offset, const uint8_t** host) {
    const uint64_t kept = (a & ~0xfffull) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
    if (kept != page) {
        void* p;
        if (!tlb_fast<false, 1>(t, a, &p)) return 0;
        page = kept;
        offset = reinterpret_cast<uint64_t>(p) - a;
    }
    *host = reinterpret_cast<const uint8_t*>(a + offset);
    return 4096 - (unsigned)(a & 0xfff);
}

// Whole entries of a table scan (see gadget_string_table_scan) through
// host bytes: the entries from `ht`, `room_t` bytes to its page's end,
// against the text at `he`, `room_e` bytes to its own, for as long as an
// entry, its byte after and the next entry's first lie in the page, the
// text's bytes it is compared with in the text's, and `budget` covers the
// entry's loads that count.  ENTRIES_STOPPED: the entry at `entry` is
// left to the loads one by one; ENTRIES_MATCHED: the entry at `entry`
// matched the text's first `m` bytes; ENTRIES_NONE: the byte at `entry`
// (two past the last entry's end) is zero, the last compare made at `m`.
// `cc` and `dd`: the last compare's operands (the table's byte, the
// text's), where `compared`.
struct table_entries {
    unsigned entry, budget, m;
    uint8_t cc, dd;
    bool compared;
};
enum : int { ENTRIES_STOPPED, ENTRIES_MATCHED, ENTRIES_NONE, ENTRIES_ENDED };

// The first zero byte from `z` on before `end`, or `end` where there is
// none.  The strings are mostly a few bytes: the first eight at once
// where there are eight (the lowest byte flagged is exactly the first
// zero, a borrow only running past a zero byte).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
static inline const uint8_t* zero_byte_in(const uint8_t* z, const uint8_t* end) {
    if (end - z >= 8) {
        uint64_t v;
        memcpy(&v, z, 8);
        const uint64_t flags = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
        if (flags) return z + (__builtin_ctzll(flags) >> 3);
        z += 8;
    }
    while (z < end && *z) z++;
    return z;
}

// (Out of line, its values in locals: in the gadget, they would share
// registers with the loads one by one and spill on every entry.)
__attribute__((noinline)) static int table_scan_entries(const uint8_t* ht, unsigned room_t, const uint8_t* he,
                                                        unsigned room_e, table_entries& r) {
    // No compare reads past the text's zero byte (an entry's byte is not
    // zero where it is compared), so the text's part to it is what must
    // lie in its page.
    r.entry = 0;
    const uint8_t* tz = room_e ? static_cast<const uint8_t*>(memchr(he, 0, room_e)) : nullptr;
    if (!tz) return ENTRIES_STOPPED;
    const unsigned tl = (unsigned)(tz - he);
    // An entry's loads that count are as many as its bytes with the one
    // after (the zero byte's offset and two), so those in the first
    // `budget` bytes cannot run out of the run.
    const uint8_t* const end = ht + (room_t < r.budget ? room_t : r.budget);
    const uint8_t* q = ht;
    uint8_t last_c = 0, last_d = 0;
    bool compared = false;
    int how;
    for (;;) {
        // The compare reads the entry's bytes up to the text's zero
        // byte's offset at most.
        if (tl >= (unsigned)(end - q)) {
            how = ENTRIES_STOPPED;
            break;
        }
        unsigned m = 0;
        uint8_t cc, dd;
        for (;;) {
            cc = q[m];
            if (!cc) {
                if (m) {
                    last_c = last_d = he[m - 1];
                    compared = true;
                }
                r.m = m;
                how = ENTRIES_MATCHED;
                goto out;
            }
            dd = he[m];
            if (dd != cc) break;
            m++;
        }
        const uint8_t* z = zero_byte_in(q + m + 1, end);
        if (end - z <= 2) {
            how = ENTRIES_STOPPED;
            break;
        }
        last_c = cc;
        last_d = dd;
        compared = true;
        q = z + 2;
        if (!*q) {
            r.m = m;
            how = ENTRIES_NONE;
            break;
        }
    }
out:
    r.entry = (unsigned)(q - ht);
    r.budget -= r.entry;
    if (compared) {
        r.cc = last_c;
        r.dd = last_d;
        r.compared = true;
    }
    return how;
}

static GADGET(gadget_string_table_scan) {
    const unsigned rp = clean_reg_byte(ip, 0), re = clean_reg_byte(ip, 1), rt = clean_reg_byte(ip, 2);
    const unsigned rc = clean_reg_byte(ip, 3), rd = clean_reg_byte(ip, 4);
    uint64_t* x = f->cpu.regs;
    const uint64_t p = x[rp];
    uint64_t e = x[re], tv = x[rt], c = x[rc], d = x[rd];
    // The last compare's operands (its flags are made once, on the way out).
    uint64_t fd = 0, fc = 0;
    bool compared = false;
    uint64_t t_page = MEMO_NO_PAGE, t_off = 0, e_page = MEMO_NO_PAGE, e_off = 0;
    unsigned budget = kStringTableRun;
    uint64_t at = 0;  // where the gadget leaves to the loop
#define TABLE_SCAN_WRITE_BACK()                   \
    do {                                          \
        x[re] = e;                                \
        x[rt] = tv;                               \
        x[rc] = c;                                \
        x[rd] = d;                                \
        if (compared) {                           \
            uint32_t nzcv;                        \
            sub_flags<false>(fd, fc, &nzcv);      \
            f->cpu.nzcv = nzcv;                   \
        }                                         \
    } while (0)
    for (;;) {
        // Whole entries through the host bytes of the pages at hand; the
        // entry it stops at takes the loads below, from A.
        {
            const uint8_t *ht, *he = nullptr;
            const unsigned room_t = table_scan_span(t, c, t_page, t_off, &ht);
            const unsigned room_e = room_t ? table_scan_span(t, p, e_page, e_off, &he) : 0;
            if (room_t) {
                table_entries r{0, budget, 0, 0, 0, false};
                const int how = table_scan_entries(ht, room_t, he, room_e, r);
                budget = r.budget;
                c += r.entry;
                if (r.compared) {
                    d = r.dd;
                    fd = r.dd;
                    fc = r.cc;
                    compared = true;
                }
                if (how == ENTRIES_MATCHED) {
                    e = p + r.m;
                    tv = c + r.m;
                    c = 0;
                    TABLE_SCAN_WRITE_BACK();
                    TRANSFER(ip[3]);
                }
                if (how == ENTRIES_NONE) {
                    e = p + r.m;
                    tv = 0;
                    TABLE_SCAN_WRITE_BACK();
                    TRANSFER_AT(ip[4], 1);
                }
            }
        }
        e = p;
        tv = c;
        for (;;) {
            uint64_t v;
            if (__builtin_expect(!budget || !table_scan_byte(t, tv, t_page, t_off, &v), 0)) {
                at = ip[1] + 8;
                goto leave;
            }
            budget--;
            c = v;
            if (!c) {
                TABLE_SCAN_WRITE_BACK();
                TRANSFER(ip[3]);
            }
            if (__builtin_expect(!table_scan_byte(t, e, e_page, e_off, &v), 0)) {
                at = ip[1] + (ip[2] & 0xffff);
                goto leave;
            }
            d = v;
            fd = d;
            fc = c;
            compared = true;
            if (d != c) break;
            tv++;
            e++;
        }
        for (;;) {
            uint64_t v;
            if (__builtin_expect(!budget || !table_scan_byte(t, tv, t_page, t_off, &v), 0)) {
                at = ip[1] + (ip[2] >> 16);
                goto leave;
            }
            budget--;
            c = v;
            if (!c) break;
            tv++;
        }
        c = tv + 2;
        uint64_t v;
        if (__builtin_expect(!table_scan_byte(t, tv + 2, t_page, t_off, &v), 0)) {
            at = ip[1] + (ip[2] >> 16) + 12;
            goto leave;
        }
        tv = v;
        if (!tv) {
            TABLE_SCAN_WRITE_BACK();
            TRANSFER_AT(ip[4], 1);
        }
    }
leave:
    TABLE_SCAN_WRITE_BACK();
#undef TABLE_SCAN_WRITE_BACK
    f->cpu.pc = at;
    LEAVE(INT_NONE);
}

bool gen_string_table_scan(struct gen_state* s, uint32_t insn) {
    uint64_t a = s->insn_ip;
    // MOV Xe, Xp, nothing pending on the flags (the loop back to A is
    // mostly a jump the block before it follows).
    if ((insn & 0xffe0ffe0) != 0xaa0003e0 || s->flagless_writer || s->pending_at || g_trace_highbits)
        return false;
    const unsigned re = insn & 31, rp = (insn >> 16) & 31;
    auto peek = [&](uint64_t at, uint32_t* w) { return peek_after(s, a, at, w); };
    // (A move after a move is rare: it is tested before the rest is read.)
    uint32_t w[4];
    if (!peek(a + 4, &w[1]) || (w[1] & 0xffe0ffe0) != 0xaa0003e0) return false;
    for (unsigned k = 2; k < 4; k++)
        if (!peek(a + 4 * k, &w[k])) return false;
    const unsigned rt = w[1] & 31, rc = (w[1] >> 16) & 31;
    if (w[2] != (0x39400000u | (rt << 5) | rc) || (w[3] & 0xff00001f) != (0x35000000u | rc)) return false;
    const uint64_t k = branch19_target(a + 12, w[3]);
    uint32_t kw[6];
    for (unsigned i = 0; i < 6; i++)
        if (!peek(k + 4 * i, &kw[i])) return false;
    const unsigned re_k = (kw[0] >> 5) & 31, rd = kw[0] & 31;
    if ((kw[0] & 0xfffffc00) != 0x39400000 || re_k != re || kw[1] != (0x6b00001fu | (rc << 16) | (rd << 5)) ||
        (kw[2] & 0xff00001f) != 0x54000001 || kw[3] != (0x91000400u | (rt << 5) | rt) ||
        kw[4] != (0x91000400u | (re << 5) | re) || (kw[5] & 0xfc000000) != 0x14000000 ||
        branch26_target(k + 20, kw[5]) != a + 8)
        return false;
    const uint64_t sk = branch19_target(k + 8, kw[2]);
    uint32_t sw[7];
    for (unsigned i = 0; i < 7; i++)
        if (!peek(sk - 4 + 4 * i, &sw[i])) return false;
    if (sw[0] != (0x91000400u | (rt << 5) | rt) || sw[1] != (0x39400000u | (rt << 5) | rc) ||
        (sw[2] & 0xff00001f) != (0x35000000u | rc) || branch19_target(sk + 4, sw[2]) != sk - 4 ||
        sw[3] != (0x91000800u | (rt << 5) | rc) || sw[4] != (0x39400800u | (rt << 5) | rt) ||
        (sw[5] & 0xff00001f) != (0x34000000u | rt) || (sw[6] & 0xfc000000) != 0x14000000 ||
        branch26_target(sk + 20, sw[6]) != a)
        return false;
    // All apart, none the zero register.
    const unsigned regs[] = {rp, re, rt, rc, rd};
    if (!regs_apart(regs, 5)) return false;
    gen(s, G(gadget_string_table_scan));
    gen(s, rp | (re << 8) | (rt << 16) | ((uint64_t)rc << 24) | ((uint64_t)rd << 32));
    gen(s, a);
    gen(s, (k - a) | ((sk - a) << 16));
    gen_successor(s, 0, a + 16);
    gen_successor(s, 1, branch19_target(sk + 16, sw[5]));
    // The block's code runs to the last instruction the gadget stands for.
    s->ip = (k + 24 > sk + 24 ? k + 24 : sk + 24);
    return true;
}

// The index of a string in a list of strings, each ended by a zero byte
// and the whole by an empty one, as compilers lay out
//
//     for (n = 0; *list; n++) {
//         for (i = 0; list[i] == s[i]; i++)
//             if (!s[i]) return n;
//         list += i;
//         while (*list++);
//     }
//     return -1;
//
// (busybox's index_in_strings, which the shell's test builtin and
// others look words up with):
//
//     P:  ldrb  wC, [xS]
//         cbnz  wC, Q
//         ...                     the list ended
//     Q:  mov   xI, #0
//         b     R
//     H:  add   xI, xI, #1
//         cbz   wA, M             the string matched
//     R:  ldrb  wB, [xS, xI]
//         ldrb  wA, [xT, xI]
//         cmp   wA, wB
//         b.eq  H
//         add   xS, xS, xI
//     K:  ldrb  wC, [xS], #1
//         cbnz  wC, K
//         add   wN, wN, #1
//         b     P
//
// as one gadget entered at P, which ends its block: apart, each string of
// the list that does not match costs four or five transfers.  [gadget][S
// byte 0, C 1, I 2, B 3, A 4, T 5, N 6][P's address][R's address]
// [successor word of P + 8][successor word of M].  The flags are the last
// compare's (unchanged when none was made).  A load the inline probe does
// not take leaves to the loop at that load, the instructions before it
// done, but for the one at P, which the gadget makes through the TLB
// itself; after some kStringListRun bytes the gadget leaves at P, R or K,
// so that the loop's poke checks still come.
constexpr unsigned kStringListRun = 4096;

// Whole strings of a list lookup (see gadget_string_list_index) through
// host bytes: the strings from `hs`, `room_s` bytes to its page's end,
// compared with the one at `ht`, `room_t` bytes to its own, for as long as
// a string lies in the page, the bytes it is compared with in the other's,
// and `budget` covers its loads.  ENTRIES_STOPPED: the string at `entry`
// is left to the loads one by one; ENTRIES_MATCHED: the string at `entry`,
// its first byte `c0`, is the one looked for, `m` bytes before its zero
// byte; ENTRIES_ENDED: the list ends at `entry`.  `n` strings did not
// match, the last at its byte `i`, `bb` and `aa` (the list's byte, the
// other's) its last compare.
struct list_entries {
    unsigned entry, budget, m, n, i;
    uint8_t c0, bb, aa;
};

__attribute__((noinline)) static int list_scan_entries(const uint8_t* hs, unsigned room_s, const uint8_t* ht,
                                                       unsigned room_t, list_entries& r) {
    // No compare reads past the zero byte of the string looked for, so its
    // part to it is what must lie in its page.
    r.entry = 0;
    const uint8_t* tz = room_t ? static_cast<const uint8_t*>(memchr(ht, 0, room_t)) : nullptr;
    if (!tz || !r.budget) return ENTRIES_STOPPED;
    const unsigned wl = (unsigned)(tz - ht);
    // A string's loads are as many as its bytes and one (its zero byte's
    // offset and two), so those of the strings in the first (budget - 1) / 2
    // bytes, and of a string there that matches, cannot run out of the run.
    const unsigned span = (r.budget - 1) / 2;
    const uint8_t* const end = hs + (room_s < span ? room_s : span);
    const uint8_t* q = hs;
    unsigned n = 0, last_i = 0;
    uint8_t last_b = 0, last_a = 0;
    int how;
    for (;;) {
        if (q >= end) {
            how = ENTRIES_STOPPED;
            break;
        }
        if (!q[0]) {
            how = ENTRIES_ENDED;
            break;
        }
        if (wl >= (unsigned)(end - q)) {
            how = ENTRIES_STOPPED;
            break;
        }
        unsigned m = 0;
        uint8_t bb, aa;
        for (;;) {
            bb = q[m];
            aa = ht[m];
            if (aa != bb) break;
            if (!aa) {
                r.c0 = q[0];
                r.m = m;
                how = ENTRIES_MATCHED;
                goto out;
            }
            m++;
        }
        // The skip reads from the byte that differed to the zero byte.
        const uint8_t* z = zero_byte_in(q + m, end);
        if (z == end) {
            how = ENTRIES_STOPPED;
            break;
        }
        last_b = bb;
        last_a = aa;
        last_i = m;
        n++;
        q = z + 1;
    }
out:
    r.entry = (unsigned)(q - hs);
    r.budget -= r.entry + n;
    r.n = n;
    r.i = last_i;
    r.bb = last_b;
    r.aa = last_a;
    return how;
}

static GADGET(gadget_string_list_index) {
    const unsigned rs = clean_reg_byte(ip, 0), rc = clean_reg_byte(ip, 1), ri = clean_reg_byte(ip, 2);
    const unsigned rb = clean_reg_byte(ip, 3), ra = clean_reg_byte(ip, 4), rt = clean_reg_byte(ip, 5);
    const unsigned rn = clean_reg_byte(ip, 6);
    uint64_t* x = f->cpu.regs;
    const uint64_t tp = x[rt];
    uint64_t sp = x[rs], c = x[rc], i = x[ri], b = x[rb], a = x[ra], n = x[rn];
    // The last compare's operands (its flags are made once, on the way out).
    uint64_t fa = 0, fb = 0;
    // C and I may be one register (compilers reuse it: C is dead once I
    // is set, and the other way round): which was written last.
    bool c_last = true;
    bool compared = false;
    uint64_t s_page = MEMO_NO_PAGE, s_off = 0, t_page = MEMO_NO_PAGE, t_off = 0;
    unsigned budget = kStringListRun;
    uint64_t at;
#define STRING_LIST_WRITE_BACK()                                 \
    do {                                                         \
        x[rs] = sp;                                              \
        if (c_last) {                                            \
            x[ri] = i;                                           \
            x[rc] = c;                                           \
        } else {                                                 \
            x[rc] = c;                                           \
            x[ri] = i;                                           \
        }                                                        \
        x[rb] = b;                                               \
        x[ra] = a;                                               \
        x[rn] = n;                                               \
        if (compared) {                                          \
            uint32_t nzcv;                                       \
            sub_flags<false>((uint32_t)fa, (uint32_t)fb, &nzcv); \
            f->cpu.nzcv = nzcv;                                  \
        }                                                        \
    } while (0)
    for (;;) {
        uint64_t v;
        // Whole strings of the list through the host bytes of the pages at
        // hand; the string it stops at takes the loads below, from P.
        {
            const uint8_t *hs, *ht = nullptr;
            const unsigned room_s = table_scan_span(t, sp, s_page, s_off, &hs);
            const unsigned room_t = room_s ? table_scan_span(t, tp, t_page, t_off, &ht) : 0;
            if (room_s) {
                list_entries r{0, budget, 0, 0, 0, 0, 0, 0};
                const int how = list_scan_entries(hs, room_s, ht, room_t, r);
                budget = r.budget;
                sp += r.entry;
                if (r.n) {
                    n = (uint32_t)(n + r.n);
                    b = r.bb;
                    a = r.aa;
                    fa = r.aa;
                    fb = r.bb;
                    compared = true;
                    i = r.i;
                    c = 0;
                    c_last = true;
                }
                if (how == ENTRIES_ENDED) {
                    c = 0;
                    c_last = true;
                    STRING_LIST_WRITE_BACK();
                    TRANSFER(ip[3]);
                }
                if (how == ENTRIES_MATCHED) {
                    c = r.c0;
                    i = r.m + 1;
                    c_last = false;
                    b = a = 0;
                    fa = fb = 0;
                    compared = true;
                    STRING_LIST_WRITE_BACK();
                    TRANSFER_AT(ip[4], 1);
                }
            }
        }
        if (__builtin_expect(!budget, 0)) {
            at = ip[1];
            goto leave;
        }
        // P is where the gadget stands: a load the probe does not take is
        // made here (leaving at P would only come back).
        if (__builtin_expect(!table_scan_byte(t, sp, s_page, s_off, &v), 0)) {
            v = 0;
            if (!mem_read<1>(f, t, sp & GUEST_ADDR_MASK, &v)) {
                STRING_LIST_WRITE_BACK();
                return mem_fault(f, ip, t, 0);
            }
        }
        c = v;
        c_last = true;
        if (!c) {
            STRING_LIST_WRITE_BACK();
            TRANSFER(ip[3]);
        }
        i = 0;
        c_last = false;
        for (;;) {
            if (__builtin_expect(!budget || !table_scan_byte(t, sp + i, s_page, s_off, &v), 0)) {
                at = ip[2];
                goto leave;
            }
            budget--;
            b = v;
            if (__builtin_expect(!table_scan_byte(t, tp + i, t_page, t_off, &v), 0)) {
                at = ip[2] + 4;
                goto leave;
            }
            a = v;
            fa = a;
            fb = b;
            compared = true;
            if (a != b) break;
            i++;
            if (!a) {
                STRING_LIST_WRITE_BACK();
                TRANSFER_AT(ip[4], 1);
            }
        }
        sp += i;
        do {
            if (__builtin_expect(!budget || !table_scan_byte(t, sp, s_page, s_off, &v), 0)) {
                at = ip[2] + 20;
                goto leave;
            }
            budget--;
            c = v;
            c_last = true;
            sp++;
        } while (c);
        n = (uint32_t)(n + 1);
    }
leave:
    STRING_LIST_WRITE_BACK();
#undef STRING_LIST_WRITE_BACK
    f->cpu.pc = at;
    LEAVE(INT_NONE);
}

// A walk along a hash chain for an earlier string whose byte at the best
// length so far matches, as compilers lay out deflate's longest_match
// (busybox's gzip spends most of its time here):
//
//     L:  add   xA, xW, wC, uxth     A = window + cur
//         mov   wM, wC
//         sxtw  xS, wB               B: the best length
//         ldrb  wV, [xA, wB, sxtw]
//         cmp   wV, wE               E: the byte that would make it longer
//         b.ne  N
//         ...                        the byte matches: compare the strings
//     N:  ubfiz xC, xC, #1, #n       cur = prev[cur & mask]
//         ldrh  wC, [xP, xC]
//         cmp   wLIM, wC
//         b.hs  X                    past the limit
//         subs  wK, wK, #1           K: the chain's length left
//         b.ne  L
//     X:
//
// as one gadget entered at L, which ends its block: apart, each link of
// the chain costs three transfers.  [gadget][A byte 0, W 1, C 2, M 3, S 4,
// B 5, V 6, E 7][P byte 0, LIM 1, K 2, n 3][L's address][N - L][successor
// word of L + 24][successor word of X].  The flags are those of the last
// instruction that wrote them; a load the inline probe does not take
// leaves to the loop at that load, the instructions before it done; after
// kHashChainRun links the gadget leaves at L, so that the loop's poke
// checks still come.
constexpr unsigned kHashChainRun = 4096;

static GADGET(gadget_hash_chain_walk) {
    const unsigned ra = clean_reg_byte(ip, 0), rw = clean_reg_byte(ip, 1), rc = clean_reg_byte(ip, 2);
    const unsigned rm = clean_reg_byte(ip, 3), rs = clean_reg_byte(ip, 4), rb = clean_reg_byte(ip, 5);
    const unsigned rv = clean_reg_byte(ip, 6), re = clean_reg_byte(ip, 7);
    const unsigned rp = clean_reg_byte(ip + 1, 0), rlim = clean_reg_byte(ip + 1, 1), rk = clean_reg_byte(ip + 1, 2);
    const unsigned width = word_byte(ip + 1, 3);
    uint64_t* x = f->cpu.regs;
    const uint64_t w = x[rw], p = x[rp];
    const uint32_t e = (uint32_t)x[re], lim = (uint32_t)x[rlim];
    const uint64_t sb = (uint64_t)(int64_t)(int32_t)x[rb];
    const uint64_t mask = (2ull << width) - 1;
    uint64_t cur = x[rc], a = x[ra], v = x[rv];
    uint32_t k = (uint32_t)x[rk], m = (uint32_t)x[rm];
    // The last instruction that wrote the flags: none yet, the SUBS (with
    // K as it left it), the CMP of the byte that did not match, the CMP of
    // the link against the limit.
    enum { kNone, kSubs, kByte, kLimit } last = kNone;
    uint64_t at;
#define HASH_CHAIN_WRITE_BACK() \
    do {                        \
        x[ra] = a;              \
        x[rm] = m;              \
        x[rs] = sb;             \
        x[rv] = v;              \
        x[rc] = cur;            \
        x[rk] = k;              \
    } while (0)
    for (unsigned n = 0; n < kHashChainRun; n++) {
        a = w + (cur & 0xffff);
        m = (uint32_t)cur;
        void* q;
        if (__builtin_expect(!tlb_fast<false, 1>(t, a + sb, &q), 0)) {
            at = ip[2] + 12;
            goto leave;
        }
        v = *static_cast<const uint8_t*>(q);
        if ((uint32_t)v == e) {
            HASH_CHAIN_WRITE_BACK();
            f->cpu.nzcv = NZCV_Z | NZCV_C;
            TRANSFER(ip[4]);
        }
        last = kByte;
        cur = (cur & mask) << 1;
        if (__builtin_expect(!tlb_fast<false, 2>(t, p + cur, &q), 0)) {
            at = ip[2] + ip[3] + 4;
            goto leave;
        }
        uint16_t link;
        memcpy(&link, q, 2);
        cur = link;
        if (lim >= link) {
            last = kLimit;
            goto chain_end;
        }
        last = kSubs;
        if (!--k) goto chain_end;
    }
    at = ip[2];
leave:
    HASH_CHAIN_WRITE_BACK();
    {
        uint32_t nzcv = f->cpu.nzcv;
        if (last == kSubs) sub_flags<false>(k + 1, 1, &nzcv);
        else if (last == kByte) sub_flags<false>(v, e, &nzcv);
        f->cpu.nzcv = nzcv;
    }
    f->cpu.pc = at;
    LEAVE(INT_NONE);
chain_end:
    HASH_CHAIN_WRITE_BACK();
#undef HASH_CHAIN_WRITE_BACK
    {
        uint32_t nzcv;
        if (last == kSubs) nzcv = NZCV_Z | NZCV_C;
        else sub_flags<false>(lim, (uint32_t)cur, &nzcv);
        f->cpu.nzcv = nzcv;
    }
    TRANSFER_AT(ip[5], 1);
}

bool gen_string_list_index(struct gen_state* s, uint32_t insn) {
    uint64_t p = s->insn_ip;
    // LDRB Wc, [Xs], nothing pending on the flags.
    if ((insn & 0xfffffc00) != 0x39400000 || s->flagless_writer || s->pending_at || g_trace_highbits) return false;
    const unsigned rs = (insn >> 5) & 31, rc = insn & 31;
    auto peek = [&](uint64_t at, uint32_t* w) { return peek_after(s, p, at, w); };
    uint32_t w;
    if (!peek(p + 4, &w) || (w & 0xff00001f) != (0x35000000u | rc)) return false;
    const uint64_t q = branch19_target(p + 4, w);
    uint32_t qw[2];
    if (!peek(q, &qw[0]) || !peek(q + 4, &qw[1]) || (qw[0] & 0xffffffe0) != 0xd2800000 ||
        (qw[1] & 0xfc000000) != 0x14000000)
        return false;
    const unsigned ri = qw[0] & 31;
    const uint64_t r = branch26_target(q + 4, qw[1]), h = r - 8;
    uint32_t rw[9], hw[2];
    for (unsigned k = 0; k < 9; k++)
        if (!peek(r + 4 * k, &rw[k])) return false;
    if (!peek(h, &hw[0]) || !peek(h + 4, &hw[1])) return false;
    const unsigned rb = rw[0] & 31, ra = rw[1] & 31, rt = (rw[1] >> 5) & 31, rn = rw[7] & 31;
    if (rw[0] != (0x38606800u | (ri << 16) | (rs << 5) | rb) || rw[1] != (0x38606800u | (ri << 16) | (rt << 5) | ra) ||
        rw[2] != (0x6b00001fu | (rb << 16) | (ra << 5)) || (rw[3] & 0xff00001f) != 0x54000000 ||
        branch19_target(r + 12, rw[3]) != h || rw[4] != (0x8b000000u | (ri << 16) | (rs << 5) | rs) ||
        rw[5] != (0x38401400u | (rs << 5) | rc) || (rw[6] & 0xff00001f) != (0x35000000u | rc) ||
        branch19_target(r + 24, rw[6]) != r + 20 || rw[7] != (0x11000400u | (rn << 5) | rn) ||
        (rw[8] & 0xfc000000) != 0x14000000 || branch26_target(r + 32, rw[8]) != p ||
        hw[0] != (0x91000400u | (ri << 5) | ri) || (hw[1] & 0xff00001f) != (0x34000000u | ra))
        return false;
    // All apart but C and I, none the zero register.
    const unsigned regs[] = {rs, rc, ri, rb, ra, rt, rn};
    for (unsigned x = 0; x < 7; x++) {
        if (regs[x] == 31) return false;
        for (unsigned y = x + 1; y < 7; y++)
            if (regs[x] == regs[y] && !(x == 1 && y == 2)) return false;
    }
    gen(s, G(gadget_string_list_index));
    gen(s, rs | (rc << 8) | (ri << 16) | ((uint64_t)rb << 24) | ((uint64_t)ra << 32) | ((uint64_t)rt << 40) |
               ((uint64_t)rn << 48));
    gen(s, p);
    gen(s, r);
    gen_successor(s, 0, p + 8);
    gen_successor(s, 1, branch19_target(h + 4, hw[1]));
    // The block's code runs to the last instruction the gadget stands for.
    uint64_t end = p + 8;
    for (uint64_t e : {q + 8, r + 36}) end = e > end ? e : end;
    if (s->ip < end) s->ip = end;
    return true;
}

bool gen_hash_chain_walk(struct gen_state* s, uint32_t insn) {
    uint64_t l = s->insn_ip;
    // ADD Xa, Xw, Wc, UXTH, nothing pending on the flags.
    if ((insn & 0xffe0fc00) != 0x8b202000 || s->flagless_writer || s->pending_at || g_trace_highbits) return false;
    const unsigned ra = insn & 31, rw = (insn >> 5) & 31, rc = (insn >> 16) & 31;
    auto peek = [&](uint64_t at, uint32_t* w) { return peek_after(s, l, at, w); };
    uint32_t w[6];
    for (unsigned k = 1; k < 6; k++)
        if (!peek(l + 4 * k, &w[k])) return false;
    const unsigned rm = w[1] & 31, rs = w[2] & 31, rb = (w[2] >> 5) & 31, rv = w[3] & 31, re = (w[4] >> 16) & 31;
    if (w[1] != (0x2a0003e0u | (rc << 16) | rm) || w[2] != (0x93407c00u | (rb << 5) | rs) ||
        w[3] != (0x3860c800u | (rb << 16) | (ra << 5) | rv) || w[4] != (0x6b00001fu | (re << 16) | (rv << 5)) ||
        (w[5] & 0xff00001f) != 0x54000001)
        return false;
    const uint64_t n = branch19_target(l + 20, w[5]);
    uint32_t nw[6];
    for (unsigned k = 0; k < 6; k++)
        if (!peek(n + 4 * k, &nw[k])) return false;
    // UBFIZ Xc, Xc, #1, #width (UBFM immr 63), LDRH Wc, [Xp, Xc], CMP Wlim, Wc,
    // B.HS X, SUBS Wk, Wk, #1, B.NE L, with X right after.
    const unsigned imms = (nw[0] >> 10) & 63, rp = (nw[1] >> 5) & 31, rlim = (nw[2] >> 5) & 31, rk = nw[4] & 31;
    if ((nw[0] & 0xffff03ff) != (0xd37f0000u | (rc << 5) | rc) || imms > 30 ||
        nw[1] != (0x78606800u | (rc << 16) | (rp << 5) | rc) || nw[2] != (0x6b00001fu | (rc << 16) | (rlim << 5)) ||
        (nw[3] & 0xff00001f) != 0x54000002 || branch19_target(n + 12, nw[3]) != n + 24 ||
        nw[4] != (0x71000400u | (rk << 5) | rk) || (nw[5] & 0xff00001f) != 0x54000001 ||
        branch19_target(n + 20, nw[5]) != l)
        return false;
    // All apart, none the zero register.
    const unsigned regs[] = {ra, rw, rc, rm, rs, rb, rv, re, rp, rlim, rk};
    if (!regs_apart(regs, 11)) return false;
    gen(s, G(gadget_hash_chain_walk));
    gen(s, ra | (rw << 8) | (rc << 16) | ((uint64_t)rm << 24) | ((uint64_t)rs << 32) | ((uint64_t)rb << 40) |
               ((uint64_t)rv << 48) | ((uint64_t)re << 56));
    gen(s, rp | (rlim << 8) | (rk << 16) | ((uint64_t)imms << 24));
    gen(s, l);
    gen(s, n - l);
    gen_successor(s, 0, l + 24);
    gen_successor(s, 1, n + 24);
    s->ip = n + 24;
    return true;
}

// The byte compare of two strings unrolled N times, as compilers lay out
// deflate's match-length loop
//
//     do {} while (*++scan == *++match && ... (N times) ... && scan < strend);
//
//     H:  ldrb  wA, [xS, #1]
//         ldrb  wB, [xM, #1]
//         cmp   wA, wB
//         b.ne  X1                   (or b.eq to the next step, X1 after it)
//         ...                        steps 2 .. N-1 alike, at offsets 2 .. N-1
//         ldrb  wA, [xS, #N]!
//         ldrb  wB, [xM, #N]!
//         cmp   wA, wB
//         b.ne  XN                   (or b.eq, as above)
//         cmp   xE, xS               (or cmp xS, xE)
//         b.cond H
//     XE:
//
// (the steps may lie anywhere in the block's two pages, as the compiler
// placed them), as one gadget that runs the loop itself, N bytes of each
// string compared at once: apart, every byte costs a load-compare-and-
// branch gadget and its transfer.  [gadget][S byte 0, M 1, A 2, B 3, E 4,
// the byte compare's order 5 (1: cmp wB, wA), the loop compare's 6 (1:
// cmp xS, xE), its condition 7][H][each step's offset from H, 16 bits
// apiece, four to a word, two words][successor words of X1 .. XN, XE].
// Every way out but the exits leaves at a load with the instructions
// before it done: a load the inline probe does not take (where it runs
// on its own, and faults if it must), or after kMatchLengthRun rounds at
// H, so that the loop's poke checks still come.  The flags are those of
// the last compare, or unchanged when none ran.
constexpr unsigned kMatchLengthRun = 4096;

static inline uint64_t match_step_pc(const uint64_t* ip, unsigned k) {
    return ip[1] + ((ip[2 + (k >> 2)] >> (16 * (k & 3))) & 0xffff);
}

static inline bool match_read_byte(struct jit_frame* f, struct tlb* t, uint64_t a, uint64_t* v) {
    void* q;
    if (__builtin_expect(tlb_fast<false, 1>(t, a, &q), 1)) {
        *v = *static_cast<const uint8_t*>(q);
        return true;
    }
    *v = 0;
    return mem_read<1>(f, t, a & GUEST_ADDR_MASK, v);
}

template <unsigned N>
static GADGET(gadget_match_length_loop) {
    const unsigned rs = clean_reg_byte(ip, 0), rm = clean_reg_byte(ip, 1), ra = clean_reg_byte(ip, 2);
    const unsigned rb = clean_reg_byte(ip, 3), re = clean_reg_byte(ip, 4);
    const bool byte_swapped = word_byte(ip, 5), end_swapped = word_byte(ip, 6);
    const unsigned cond = word_byte(ip, 7);
    uint64_t* x = f->cpu.regs;
    const uint64_t e = x[re];
    uint64_t sp = x[rs], mp = x[rm];
    uint64_t a = x[ra], b = x[rb];
    uint32_t nzcv = f->cpu.nzcv;
    unsigned k = 0;
    uint64_t at;
#define MATCH_LENGTH_WRITE_BACK() \
    do {                          \
        x[rs] = sp;               \
        x[rm] = mp;               \
        x[ra] = a;                \
        x[rb] = b;                \
        f->cpu.nzcv = nzcv;       \
    } while (0)
    for (unsigned n = 0; n < kMatchLengthRun; n++) {
        void *ps, *pm;
        if (__builtin_expect(tlb_fast_read_span(t, sp + 1, N - 1, &ps) && tlb_fast_read_span(t, mp + 1, N - 1, &pm), 1)) {
            uint64_t vs = 0, vm = 0;
            memcpy(&vs, ps, N);
            memcpy(&vm, pm, N);
            if (uint64_t d = vs ^ vm) {
                k = (unsigned)__builtin_ctzll(d) / 8 + 1;
                a = (vs >> (8 * (k - 1))) & 0xff;
                b = (vm >> (8 * (k - 1))) & 0xff;
                if (k == N) sp += N, mp += N;
                goto mismatch;
            }
            a = b = vs >> (8 * (N - 1));
            sp += N;
            mp += N;
        } else {
            // Byte by byte, the ordinary way.  A load that faults leaves to
            // the loop at that load, which then faults as it runs on its
            // own; H's own faults here, naming H.
            for (k = 1; k <= N; k++) {
                uint64_t v;
                if (!match_read_byte(f, t, sp + k, &v)) {
                    if (k == 1) {
                        MATCH_LENGTH_WRITE_BACK();
                        return mem_fault(f, ip, t, 0);
                    }
                    at = match_step_pc(ip, k - 1);
                    goto leave;
                }
                a = v;
                if (k == N) sp += N;
                if (!match_read_byte(f, t, mp + k, &v)) {
                    at = match_step_pc(ip, k - 1) + 4;
                    goto leave;
                }
                b = v;
                if (k == N) mp += N;
                if (a != b) goto mismatch;
                nzcv = NZCV_Z | NZCV_C;
            }
        }
        if (end_swapped)
            sub_flags<true>(sp, e, &nzcv);
        else
            sub_flags<true>(e, sp, &nzcv);
        if (!cond_holds(nzcv, cond)) {
            MATCH_LENGTH_WRITE_BACK();
            TRANSFER_AT(ip[4 + N], 9);
        }
    }
    at = ip[1];
leave:
    MATCH_LENGTH_WRITE_BACK();
    f->cpu.pc = at;
    LEAVE(INT_NONE);
mismatch:
    if (byte_swapped)
        sub_flags<false>(b, a, &nzcv);
    else
        sub_flags<false>(a, b, &nzcv);
    MATCH_LENGTH_WRITE_BACK();
#undef MATCH_LENGTH_WRITE_BACK
    switch (k) {
        case 1: TRANSFER_AT(ip[4], 1);
        case 2: TRANSFER_AT(ip[5], 2);
        case 3: if constexpr (N >= 3) TRANSFER_AT(ip[6], 3); [[fallthrough]];
        case 4: if constexpr (N >= 4) TRANSFER_AT(ip[7], 4); [[fallthrough]];
        case 5: if constexpr (N >= 5) TRANSFER_AT(ip[8], 5); [[fallthrough]];
        case 6: if constexpr (N >= 6) TRANSFER_AT(ip[9], 6); [[fallthrough]];
        case 7: if constexpr (N >= 7) TRANSFER_AT(ip[10], 7); [[fallthrough]];
        default: if constexpr (N >= 8) TRANSFER_AT(ip[11], 8);
    }
    __builtin_unreachable();
}

bool gen_match_length_loop(struct gen_state* s, uint32_t insn) {
    const uint64_t h = s->insn_ip, start = s->block->start;
    // LDRB Wa, [Xs, #1], nothing pending on the flags.
    if ((insn & 0xfffffc00) != 0x39400400 || s->flagless_writer || s->pending_at || g_trace_highbits) return false;
    const unsigned ra = insn & 31, rs = (insn >> 5) & 31;
    // Every instruction lies after H within the block's reach, which may
    // take in the next page (the block's second).
    auto peek = [&](uint64_t at, uint32_t* w) {
        return at >= h && at + 4 - start <= 4080 && gen_peek_next_insn(at, s->tlb, w);
    };
    uint32_t w[4];
    unsigned rm = 32, rb = 32, n = 0;
    bool byte_swapped = false;
    uint64_t p = h, step_at[8], exits[9], furthest = h;
    for (;;) {
        for (unsigned j = 0; j < 4; j++)
            if (!peek(p + 4 * j, &w[j])) return false;
        const unsigned k = n + 1;
        // LDRB Wa, [Xs, #k] / LDRB Wb, [Xm, #k], or the pre-indexed
        // LDRB Wa, [Xs, #k]! / LDRB Wb, [Xm, #k]! that ends the round.
        bool last;
        if ((w[0] & 0xfffffc00) == (0x39400000u | k << 10) && (w[1] & 0xfffffc00) == (0x39400000u | k << 10))
            last = false;
        else if ((w[0] & 0xfffffc00) == (0x38400c00u | k << 12) && (w[1] & 0xfffffc00) == (0x38400c00u | k << 12))
            last = true;
        else
            return false;
        if ((w[0] & 31) != ra || ((w[0] >> 5) & 31) != rs) return false;
        if (n == 0) {
            rb = w[1] & 31;
            rm = (w[1] >> 5) & 31;
            if (w[2] == (0x6b00001fu | rb << 16 | ra << 5))
                byte_swapped = false;
            else if (w[2] == (0x6b00001fu | ra << 16 | rb << 5))
                byte_swapped = true;
            else
                return false;
        }
        if ((w[1] & 31) != rb || ((w[1] >> 5) & 31) != rm ||
            w[2] != (byte_swapped ? 0x6b00001fu | ra << 16 | rb << 5 : 0x6b00001fu | rb << 16 | ra << 5))
            return false;
        // B.EQ to the next step (the exit after it) or B.NE to the exit.
        const uint64_t target = branch19_target(p + 12, w[3]);
        uint64_t next;
        if ((w[3] & 0xff00001f) == 0x54000000) {
            next = target;
            exits[n] = p + 16;
        } else if ((w[3] & 0xff00001f) == 0x54000001) {
            next = p + 16;
            exits[n] = target;
        } else {
            return false;
        }
        step_at[n++] = p;
        if (p + 16 > furthest) furthest = p + 16;
        if (last) {
            p = next;
            break;
        }
        if (n == 8) return false;
        p = next;
    }
    if (n < 2) return false;
    // CMP Xe, Xs (or Xs, Xe); B.cond H (not AL or NV).
    uint32_t c[2];
    if (!peek(p, &c[0]) || !peek(p + 4, &c[1])) return false;
    if ((c[0] & 0xffe0fc1f) != 0xeb00001f) return false;
    unsigned re;
    bool end_swapped;
    if (((c[0] >> 16) & 31) == rs) {
        re = (c[0] >> 5) & 31;
        end_swapped = false;
    } else if (((c[0] >> 5) & 31) == rs) {
        re = (c[0] >> 16) & 31;
        end_swapped = true;
    } else {
        return false;
    }
    const unsigned cond = c[1] & 15;
    if ((c[1] & 0xff000010) != 0x54000000 || cond >= 14 || branch19_target(p + 4, c[1]) != h) return false;
    exits[n] = p + 8;
    if (p + 8 > furthest) furthest = p + 8;
    const unsigned regs[] = {rs, rm, ra, rb, re};
    if (!regs_apart(regs, 5)) return false;
    static const uint64_t members[7] = {
        G(gadget_match_length_loop<2>), G(gadget_match_length_loop<3>), G(gadget_match_length_loop<4>),
        G(gadget_match_length_loop<5>), G(gadget_match_length_loop<6>), G(gadget_match_length_loop<7>),
        G(gadget_match_length_loop<8>)};
    gen(s, members[n - 2]);
    gen(s, rs | rm << 8 | ra << 16 | (uint64_t)rb << 24 | (uint64_t)re << 32 | (uint64_t)byte_swapped << 40 |
               (uint64_t)end_swapped << 48 | (uint64_t)cond << 56);
    gen(s, h);
    uint64_t offsets[2] = {0, 0};
    for (unsigned k = 0; k < n; k++) offsets[k >> 2] |= (step_at[k] - h) << (16 * (k & 3));
    gen(s, offsets[0]);
    gen(s, offsets[1]);
    for (unsigned k = 0; k <= n; k++) gen_successor(s, 0, exits[k]);
    // The block's code runs to the last instruction the gadget stands for.
    if (s->ip < furthest) s->ip = furthest;
    return true;
}

int gen_load_cbz(struct gen_state* s, uint32_t insn) {
    uint32_t next;
    load_cbz_form l;
    if (!gen_peek_next_insn(s->ip, s->tlb, &next) || !decode_load_cbz(insn, next, s->ip, &l)) return -1;
    uint64_t branch_pc = s->ip, target = l.target;
    bool non_zero = next & 0x01000000, sf = next >> 31;
    bool stay = gen_loop_stays(s, branch_pc, target);
    // A branch back to the block's start that does not repeat the body keeps
    // CBZ's own loop transfer.
    if (!stay && gen_loops_to_start(s, target)) return -1;
    bool side = !stay && gen_side_exits(s, target);
    s->ip += 4;
    bool nz = side && !gen_goes_on_at_target(s, branch_pc, target) ? !non_zero : non_zero;
    // The base (not SP) from the value register where the gadget before
    // left it there.
    bool fwd = l.rn != 31 && l.rn == s->fwd_reg;
    int kind = stay ? LOAD_STAYS : side ? LOAD_SIDE : LOAD_ENDS;
    uint64_t member = l.size_log2 == 0   ? load_cbz_pick<1>(l.mode, nz, sf, kind, fwd)
                      : l.size_log2 == 1 ? load_cbz_pick<2>(l.mode, nz, sf, kind, fwd)
                      : l.size_log2 == 2 ? load_cbz_pick<4>(l.mode, nz, sf, kind, fwd)
                                         : load_cbz_pick<8>(l.mode, nz, sf, kind, fwd);
    gen(s, member);
    gen(s, l.operand);
    // Whichever way the block goes on, the value register holds what was
    // loaded.
    s->value_reg = l.rt;
    return gen_cond_branch_end(s, stay, side, branch_pc, target,
                               side ? GEN_EXIT_SLOT : l.mode == LOAD_REG ? GEN_EXIT_HIGH_HALF : GEN_EXIT_BYTES_2_3);
}

bool gen_member_load_cbz(struct gen_state* s, const pair_ops::decoded& d, uint64_t load_pc, bool emit) {
    int u = -1;
    for (unsigned i = 0; i < kUopLoadCbzCount; i++)
        if (kUopLoadCbzUops[i] == d.uop) u = (int)i;
    uint32_t insn, next;
    load_cbz_form l;
    uint64_t branch_pc = load_pc + 4;
    // Byte loads only, without pre-index.
    if (u < 0 || g_trace_highbits || !gen_peek_next_insn(load_pc, s->tlb, &insn) ||
        !gen_peek_next_insn(branch_pc, s->tlb, &next) || !decode_load_cbz(insn, next, branch_pc, &l) ||
        l.size_log2 != 0 || l.mode == LOAD_PRE)
        return false;
    uint64_t target = l.target;
    bool stay = gen_loop_stays(s, branch_pc, target);
    bool side = !stay && !gen_loops_to_start(s, target) && gen_side_exits(s, target);
    // A block that ends at the branch keeps the load and CBZ's own gadget.
    if (!stay && !side) return false;
    if (!emit) return true;
    bool nz = side && !gen_goes_on_at_target(s, branch_pc, target) ? !(next & 0x01000000) : (next & 0x01000000);
    bool fwd = d.rd != 31 && d.rd == l.rn;
    int m = l.mode == LOAD_OFF ? 0 : l.mode == LOAD_POST ? 1 : 2;
    static const auto table = uop_load_cbz_table(std::make_index_sequence<kUopLoadCbzCount * 24>());
    gen(s, table[(((u * 3 + m) * 2 + nz) * 2 + side) * 2 + fwd]);
    gen(s, d.word);
    gen(s, load_pc);
    gen(s, l.operand);
    s->ip = branch_pc + 4;
    s->value_reg = l.rt;
    return gen_cond_branch_end(s, stay, side, branch_pc, target,
                               side ? GEN_EXIT_SLOT : l.mode == LOAD_REG ? GEN_EXIT_HIGH_HALF : GEN_EXIT_BYTES_2_3);
}

// A whole block standing in for a guest function: [native function].  The
// native code is not translated code, so a host fault inside it is not
// taken for a guest one; it may run guest code itself (prebuilt_call),
// which resets the running-thread marks, so they are restored afterwards.
GADGET(gadget_prebuilt_entry) {
    auto fn = reinterpret_cast<prebuilt_function>(ip[0]);
    struct jit_frame* running = jit_frame_current;
    in_jit = 0;
    fn(f, t);
    jit_frame_current = running;
    in_jit = 1;
    f->cpu.pc = f->cpu.regs[30] & GUEST_ADDR_MASK;
    LEAVE(INT_NONE);
}

// [guest address of the instruction just run]: reports registers whose
// upper 32 bits became non-zero; execution continues either way.
GADGET(gadget_check_highbits) {
    uint64_t any = f->cpu.sp;
    for (int i = 0; i < 31; i++) any |= f->cpu.regs[i];
    if (__builtin_expect(any >> 32, 0)) {
        f->cpu.pc = ip[0];
        jit_highbit_alert(f);
    }
    NEXT(1);
}

// [guest address of the store just run]: records the store whose guest
// address the store gadget left in `addr`.  The record's pc is the store
// instruction; the frame's pc goes back to the block start afterwards.
GADGET(gadget_watch_store) {
    uint64_t block_pc = f->cpu.pc;
    f->cpu.pc = ip[0];
    jit_watch_write_hit(f, addr & GUEST_ADDR_MASK);
    f->cpu.pc = block_pc;
    NEXT(1);
}

// glibc's strcspn as its portable C compiles for arm64 (with the stack
// protector: static busybox's shell calls it for nearly every word it
// reads, some twenty times a pass of a loop, and each call costs some
// thirty gadgets):
//
//     sub   sp, sp, #0x130            the frame: a 256-byte table at sp+8,
//     stp   x29, x30, [sp, #272]      the guard's copy at sp+264, the
//     add   x29, sp, #0x110           registers saved above it
//     stp   x19, x20, [sp, #288]
//     adrp  x19, GOT page
//     mov   x20, x0
//     ldr   x3, [x19, #GOT offset]    the guard's address
//     ...                             (one reject byte or none: a call)
//     ...                             the table zeroed with eight STP Q and
//                                     a 1 stored at each reject byte, the
//                                     terminating zero too
//     ...                             the string's first four bytes one at
//                                     a time, then four-byte groups from
//                                     the aligned address after, until a
//                                     group holds a reject byte
//     ...                             the guard checked, the frame released
//     ret
//
// as a gadget at the function's entry, ahead of the function's own words:
// it makes the call's loads and stores and leaves every register, the
// flags and the frame's bytes as the instructions do, then returns to X30.
// What it does not take (fewer than two reject bytes, a page the inline
// probes do not find, a string overlapping the frame, one longer than it
// scans) goes on to the words after it with nothing done.  [gadget]
// [the guard's GOT slot's address].
constexpr unsigned kStrcspnRun = 16384;
constexpr uint32_t kStrcspnWords[] = {
    0xd104c3ff, 0xa9117bfd, 0x910443fd, 0xa91253f3, 0x90000013, 0xaa0003f4, 0xf9400263, 0x39400020, 0xf9400062,
    0xf90087e2, 0xd2800002, 0x34000860, 0x39400422, 0x34000822, 0x4f000400, 0x910023e3, 0x910123e5, 0x910223e2,
    0x910323e0, 0x52800024, 0xad000060, 0xad0000a0, 0xad000040, 0xad000000, 0xad010060, 0xad0100a0, 0xad010040,
    0xad010000, 0x38401422, 0x38224864, 0x35ffffc2, 0x39400281, 0xd2800000, 0x38616861, 0x35000441, 0x39400681,
    0xd2800020, 0x38616861, 0x350003c1, 0x39400a81, 0xd2800040, 0x38616861, 0x35000341, 0x39400e81, 0xd2800060,
    0x38616861, 0x350002c1, 0x927ef681, 0x38404c25, 0x39400824, 0x39400c22, 0x39400420, 0x38656866, 0x38646865,
    0x38626862, 0x38606864, 0x2a0200a2, 0x2a060084, 0x2a020082, 0x72001c5f, 0x54fffe80, 0xcb140021, 0x7100009f,
    0x91000c20, 0x91000422, 0xcb260041, 0xcb250000, 0x9a810000, 0xf9400273, 0xf94087e1, 0xf9400262, 0xeb020021,
    0xd2800002, 0x54000141, 0xa9517bfd, 0xa95253f3, 0x9104c3ff, 0xd65f03c0,
};
constexpr unsigned kStrcspnAdrp = 4, kStrcspnGuardLoad = 6, kStrcspnGuardReload = 68;
constexpr uint64_t kStrcspnFrame = 0x130;

// The host address of `len` bytes of guest memory at `a` that lie in at
// most two pages, each found writable by the inline probe, as the host
// addresses of the part in each page.
__attribute__((always_inline)) static inline bool strcspn_span(struct tlb* t, uint64_t a, uint64_t len, uint8_t** lo,
                                                              uint8_t** hi, uint64_t* lo_len) {
    void* p;
    if (!tlb_fast<true, 1>(t, a, &p)) return false;
    *lo = static_cast<uint8_t*>(p);
    const uint64_t room = 4096 - (a & 0xfff);
    *lo_len = len < room ? len : room;
    *hi = nullptr;
    if (len > room) {
        if (!tlb_fast<true, 1>(t, a + room, &p)) return false;
        *hi = static_cast<uint8_t*>(p);
    }
    return true;
}

static GADGET(gadget_strcspn) {
    uint64_t* x = f->cpu.regs;
    const uint64_t str = x[0], reject = x[1], sp = f->cpu.sp - kStrcspnFrame;
    auto in_frame = [&](uint64_t a) { return a - sp < kStrcspnFrame; };
    uint8_t frame[kStrcspnFrame];
    uint8_t* table = frame + 8;
    uint64_t page = MEMO_NO_PAGE, offset = 0, v;
    // The guard, through its GOT slot.
    const uint64_t slot = ip[0];
    uint64_t guard_at = 0, guard = 0;
    void* p;
    if (in_frame(slot) || in_frame(slot + 7) || !tlb_fast<false, 8>(t, slot, &p)) goto decline;
    memcpy(&guard_at, p, 8);
    if (in_frame(guard_at) || in_frame(guard_at + 7) || !tlb_fast<false, 8>(t, guard_at, &p)) goto decline;
    memcpy(&guard, p, 8);
    // The reject bytes: two at least (fewer take the call).  As many as
    // lie in the page at hand before the frame through its host bytes,
    // the rest one by one.
    memset(table, 0, 256);
    {
        uint64_t n = 0;
        const uint8_t* h;
        unsigned room = table_scan_span(t, reject, page, offset, &h);
        if (room && !in_frame(reject)) {
            if (sp - reject < room) room = (unsigned)(sp - reject);
            uint8_t b;
            do {
                b = h[n];
                table[b] = 1;
                n++;
            } while (b && n < room);
            if (!b) {
                if (n < 3) goto decline;
                goto rejected;
            }
        }
        do {
            if (n == kStrcspnRun || in_frame(reject + n) || !table_scan_byte(t, reject + n, page, offset, &v))
                goto decline;
            table[v] = 1;
            if (n < 2 && !v) goto decline;
            n++;
        } while (v);
    }
rejected:
    {
        uint64_t result, x4, x5, x6 = x[6];
        // The string through the host bytes of its page where the bytes
        // the loads below read (to the end of the four-byte group the
        // first reject byte lies in) are there and before the frame.
        {
            const uint8_t* h;
            unsigned room = table_scan_span(t, str, page, offset, &h);
            if (room && !in_frame(str)) {
                if (sp - str < room) room = (unsigned)(sp - str);
                unsigned r = 0;
                while (r < room && !table[h[r]]) r++;
                const unsigned g = (unsigned)(((str + r) & ~3ull) - str);
                if (r < room && r < 4) {
                    result = r;
                    x4 = 1;
                    x5 = sp + 0x48;
                    goto found;
                }
                if (r < room && g + 4 <= room) {
                    const uint64_t c0 = table[h[g]], c1 = table[h[g + 1]], c2 = table[h[g + 2]];
                    result = (c0 | c1) == 0 ? g + 3 - c2 : g + 1 - c0;
                    x4 = c0 | c1;
                    x5 = c2;
                    x6 = c0;
                    goto found;
                }
            }
        }
        unsigned k;
        for (k = 0; k < 4; k++) {
            if (in_frame(str + k) || !table_scan_byte(t, str + k, page, offset, &v)) goto decline;
            if (table[v]) break;
        }
        if (k < 4) {
            result = k;
            x4 = 1;
            x5 = sp + 0x48;
        } else {
            uint64_t g = str & ~3ull, c0, c1, c2, c3;
            for (uint64_t n = 0;; n += 4) {
                g += 4;
                uint64_t b[4];
                for (unsigned i = 0; i < 4; i++)
                    if (n >= kStrcspnRun || in_frame(g + i) || !table_scan_byte(t, g + i, page, offset, &b[i]))
                        goto decline;
                c0 = table[b[0]], c1 = table[b[1]], c2 = table[b[2]], c3 = table[b[3]];
                if ((c0 | c1 | c2 | c3) != 0) break;
            }
            const uint64_t count = g - str;
            result = (c0 | c1) == 0 ? count + 3 - c2 : count + 1 - c0;
            x4 = c0 | c1;
            x5 = c2;
            x6 = c0;
        }
    found:
        // The frame, in the pages the probes find writable.
        uint8_t *lo, *hi;
        uint64_t lo_len;
        if (!strcspn_span(t, sp + 8, kStrcspnFrame - 8, &lo, &hi, &lo_len)) goto decline;
        memcpy(frame + 0x108, &guard, 8);
        memcpy(frame + 0x110, &x[29], 8);
        memcpy(frame + 0x118, &x[30], 8);
        memcpy(frame + 0x120, &x[19], 8);
        memcpy(frame + 0x128, &x[20], 8);
        // No call here: one out of the gadget has every call save the
        // host's callee-saved vector registers and spill its own.  The
        // whole frame in one page is a copy of known size, made inline; a
        // frame across two pages is copied byte by byte (the empty asm
        // keeps the loop from being made a memcpy call again).
        if (__builtin_expect(!hi, 1)) {
            constexpr unsigned kBytes = kStrcspnFrame - 8;
#pragma clang loop unroll(full)
            for (unsigned i = 0; i + 32 <= kBytes; i += 32) __builtin_memcpy_inline(lo + i, frame + 8 + i, 32);
            __builtin_memcpy_inline(lo + kBytes - 8, frame + 8 + kBytes - 8, 8);
        } else {
            for (uint64_t i = 0; i < kStrcspnFrame - 8; i++) {
                __asm__("" : "+r"(i));
                (i < lo_len ? lo[i] : hi[i - lo_len]) = frame[8 + i];
            }
        }
        x[0] = result;
        x[1] = 0;
        x[2] = 0;
        x[3] = sp + 8;
        x[4] = x4;
        x[5] = x5;
        x[6] = x6;
        f->cpu.vregs[0].d[0] = f->cpu.vregs[0].d[1] = 0;
        f->cpu.nzcv = NZCV_Z | NZCV_C;
        RET_TAIL(f->cpu.regs[30]);
    }
decline:
    NEXT(1);
}
#undef RET_TAIL
#undef RETURN_TO_ENTRY

bool gen_strcspn(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip;
    if (insn != kStrcspnWords[0] || s->idiom_declined_at == at || s->flagless_writer || s->pending_at ||
        g_trace_highbits || watch_armed())
        return false;
    const unsigned n = sizeof(kStrcspnWords) / sizeof(kStrcspnWords[0]);
    uint32_t w[n];
    w[0] = insn;
    for (unsigned i = 1; i < n; i++)
        if (!peek_after(s, at, at + 4 * i, &w[i])) return false;
    uint32_t imm = (w[kStrcspnGuardLoad] >> 10) & 0xfff;
    for (unsigned i = 1; i < n; i++) {
        uint32_t want = kStrcspnWords[i], got = w[i];
        if (i == kStrcspnAdrp) got &= 0x9f00001f;
        if (i == kStrcspnGuardLoad || i == kStrcspnGuardReload) {
            if (((got >> 10) & 0xfff) != imm) return false;
            got &= 0xffc003ff;
        }
        if (got != want) return false;
    }
    gen(s, G(gadget_strcspn));
    gen(s, adrp_page(at + 4 * kStrcspnAdrp, w[kStrcspnAdrp]) + 8 * (uint64_t)imm);
    // The function's own translation follows, from its first instruction:
    // what the gadget declines runs there.
    s->idiom_declined_at = at;
    s->ip = at;
    const uint64_t end = at + 4 * n;
    if (s->ip_end < end) s->ip_end = end;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_control
#include "Emulator/jit/likely_successor_aliases.h"
