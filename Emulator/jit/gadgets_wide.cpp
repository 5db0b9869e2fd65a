// Wide multiply-accumulate runs as one gadget.
//
// A 64x64->128-bit product added to a 64-bit value, the step of every
// multi-word multiplication, is compiled as
//
//     mul   lo, n, m
//     umulh hi, n, m
//     adds  lo, lo, a
//     cinc  hi, hi, cs        (or adc hi, hi, xzr)
//    [adds  lo, lo, b]        (a second addend, the carry of the step before)
//
// Run as single gadgets or pairs these are four or five transfers, two
// multiplies and a round trip of the flags and of each register through
// the register file.  One gadget makes one host multiply, keeps the carry
// in a host flag and writes lo, hi and the flags once.  None of the
// instructions can fault or reads anything but registers and flags, so the
// guest state is never seen half-way.
//
// Words: [gadget][operand word]; operand word bytes 0 lo, 1 hi, 2 n, 3 m,
// 4 a, 5 b (register numbers only, none of them 31).
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/pair_ops.h"

namespace {

// Fwd: which operand the value register stands for (the gadget before
// left that register's value there): 0 none, 1 n, 2 m, 3 a.
template <bool Second, unsigned Fwd>
GADGET(gadget_mul_wide_acc) {
    uint64_t n = Fwd == 1 ? value : f->cpu.regs[clean_reg_byte(ip, 2)];
    uint64_t m = Fwd == 2 ? value : f->cpu.regs[clean_reg_byte(ip, 3)];
    uint64_t a = Fwd == 3 ? value : f->cpu.regs[clean_reg_byte(ip, 4)];
    unsigned __int128 p = (unsigned __int128)n * m;
    uint64_t lo = (uint64_t)p, hi = (uint64_t)(p >> 64);
    uint32_t nzcv;
    if (Second) {
        uint64_t b = f->cpu.regs[clean_reg_byte(ip, 5)];
        // Only the carry of the first addition is read (by the increment
        // of hi); the flags left are the second's.
        hi += __builtin_add_overflow(lo, a, &lo);
        lo = add_flags<true>(lo, b, &nzcv);
    } else {
        lo = add_flags<true>(lo, a, &nzcv);
        hi += (nzcv >> 29) & 1;
    }
    f->cpu.regs[clean_reg_byte(ip, 1)] = hi;
    f->cpu.regs[clean_reg_byte(ip, 0)] = lo;
    f->cpu.nzcv = nzcv;
    value = lo;
    NEXT(1);
}

template <bool Second>
uint64_t mul_wide_member(unsigned fwd) {
    switch (fwd) {
        case 1: return G(gadget_mul_wide_acc<Second, 1>);
        case 2: return G(gadget_mul_wide_acc<Second, 2>);
        case 3: return G(gadget_mul_wide_acc<Second, 3>);
        default: return G(gadget_mul_wide_acc<Second, 0>);
    }
}

// The step of a multi-word multiply-accumulate loop goes on after the
// additions:
//
//     str   lo, [xB, xI{, lsl #3}]   (the product word)
//     add   xI, xI, #k               (the index)
//     cinc  xC, hi, cs               (or adc xC, hi, xzr: the carry word)
//
// Apart, these are three more gadgets, and the flags of the last addition
// are built and stored only for the CINC to take C back out of them.  Here
// the carry stays a host value.  The store is the only instruction that can
// fault, and the ones before it are done when it runs: a store the fast
// probe cannot do writes lo, hi and the exact flags first (from lo and the
// last addend, handed on), then the slow store, and leaves to the loop at
// the store when that cannot be done either.  Flags: NZCV is written (the
// code after it may read it); without, the translator saw all of it
// overwritten before anything can read it.
//
// Words: [gadget][operand word][step word][the store's address].  Step
// word: bytes 0 B, 1 I, 2 C, high half k.
// The two loads before it often fetch a multiplicand and the addend with
// the store's index (Loads):
//
//     ldr   xP, [xQ, xI{, lsl #3}]
//     ldr   xR, [xS, xI{, lsl #3}]
//
// and join the gadget too.  The first load's fault is reported from the
// gadget with nothing done; a second load that cannot be done leaves to
// the loop at it with the first done.
//
// Words: [gadget][operand word][step word][the store's address], then
// with the loads [load word][the second load's address].  Step word:
// bytes 0 B, 1 I, 2 C, high half k.  Load word: bytes 0 P, 1 Q, 2 R, 3 S.
// Loads: 0 none, 2 the loads, 1 the loads already done (by their slow
// member), 3 the loads with the store to the second's address (its base
// and the index: the compiler's t[i + j] += ...), whose probe grants the
// store too, so that it needs none of its own.
// A compare and a B.cond the block goes on past often close the loop
// right after the step (Br):
//
//     cmp   xN, #imm                 cmp   xN, xM    (or of W registers)
//     b.cond loop
//
// and join the gadget as well (a short loop's copies and side exits): the
// flags are the compare's then, the additions' never being seen but by a
// store that cannot be done.  Two more words: [compare word][exit offset];
// compare word: byte 0 N, byte 1 M, high half the immediate.  Br: 0 none,
// 1 with an immediate, 2 with a register; CmpSf: a compare of X
// registers; Cond: the condition of going on.

// The rest after the store: the index step, the carry word, and the
// compare and its branch.
#define MAC_WORDS (Loads ? 5 : 3)
#define MAC_TAIL(c)                                                                                      \
    do {                                                                                                 \
        f->cpu.regs[clean_reg_byte(ip + 1, 1)] += word_hi32(ip + 1);                                     \
        f->cpu.regs[clean_reg_byte(ip + 1, 2)] = (c);                                                    \
        value = (c);                                                                                     \
        if (Br) {                                                                                        \
            const uint64_t* cw_ = ip + MAC_WORDS;                                                        \
            uint64_t x_ = f->cpu.regs[clean_reg_byte(cw_, 0)];                                           \
            uint64_t y_ = Br == 1 ? word_hi32(cw_) : f->cpu.regs[clean_reg_byte(cw_, 1)];                \
            uint32_t nzcv_;                                                                              \
            sub_flags<CmpSf>(x_, y_, &nzcv_);                                                            \
            f->cpu.nzcv = nzcv_;                                                                         \
            if (__builtin_expect(compare_holds<CmpSf, Cond>(x_, y_), 1)) NEXT(MAC_WORDS + 2);            \
            SUCCESSOR_TRANSFER(__atomic_load_n(&cw_[1 + cw_[1]], __ATOMIC_RELAXED), 1);                  \
        }                                                                                                \
        NEXT(MAC_WORDS);                                                                                 \
    } while (0)

template <bool Second, bool Scaled, unsigned Loads, unsigned Br, bool CmpSf, unsigned Cond>
GADGET(gadget_mul_acc_store_slow) {
    // value: the last addend.
    uint64_t lo = f->cpu.regs[clean_reg_byte(ip, 0)];
    uint32_t nzcv;
    add_flags<true>(lo - value, value, &nzcv);
    f->cpu.nzcv = nzcv;
    if (!mem_write<8>(f, t, addr, &lo)) {
        f->cpu.pc = ip[2];
        LEAVE(INT_NONE);
    }
    uint64_t c = f->cpu.regs[clean_reg_byte(ip, 1)] + ((nzcv >> 29) & 1);
    MAC_TAIL(c);
}

template <bool Second, unsigned Fwd, bool Scaled, bool Flags, unsigned Loads, unsigned Br = 0, bool CmpSf = true,
          unsigned Cond = 1>
GADGET(gadget_mul_acc_store);

// The loads of a Loads member that the fast probes could not do: Which,
// the first one to do here.
template <bool Second, bool Scaled, bool Flags, unsigned Which, unsigned Br, bool CmpSf, unsigned Cond>
GADGET(gadget_mul_acc_store_loads_slow) {
    const uint64_t* w = ip + 3;
    uint64_t v = 0;
    if (Which == 1) {
        if (!mem_read<8>(f, t, addr, &v)) return mem_fault(f, ip, t, 0);
        f->cpu.regs[clean_reg_byte(w, 0)] = v;
        uint64_t idx = f->cpu.regs[clean_reg_byte(ip + 1, 1)];
        addr = (f->cpu.regs[clean_reg_byte(w, 3)] + (Scaled ? idx << 3 : idx)) & GUEST_ADDR_MASK;
    }
    if (!mem_read<8>(f, t, addr, &v)) {
        f->cpu.pc = ip[4];
        LEAVE(INT_NONE);
    }
    f->cpu.regs[clean_reg_byte(w, 2)] = v;
    [[clang::musttail]] return gadget_mul_acc_store<Second, 0, Scaled, Flags, 1, Br, CmpSf, Cond>(GADGET_FREE f, ip, t, value, addr SLOTS);
}

template <bool Second, unsigned Fwd, bool Scaled, bool Flags, unsigned Loads, unsigned Br, bool CmpSf, unsigned Cond>
GADGET(gadget_mul_acc_store) {
    // Fwd 4 and 5 (loads only): m or n is what the first load loaded and
    // a what the second did, taken as loaded rather than read back.
    uint64_t v1 = 0, v2 = 0;
    void* p2 = nullptr;
    if (Loads >= 2) {
        const uint64_t* w = ip + 3;
        uint64_t idx = f->cpu.regs[clean_reg_byte(ip + 1, 1)];
        uint64_t off = Scaled ? idx << 3 : idx;
        uint64_t a1 = f->cpu.regs[clean_reg_byte(w, 1)] + off;
        void* p1;
        if (__builtin_expect(!tlb_fast<false, 8>(t, a1, &p1), 0))
            [[clang::musttail]] return gadget_mul_acc_store_loads_slow<Second, Scaled, Flags, 1, Br, CmpSf, Cond>(GADGET_FREE f, ip, t, value,
                                                                                              a1 & GUEST_ADDR_MASK SLOTS);
        memcpy(&v1, p1, 8);
        f->cpu.regs[clean_reg_byte(w, 0)] = v1;
        uint64_t a2 = f->cpu.regs[clean_reg_byte(w, 3)] + off;
        bool hit = Loads == 3 ? tlb_fast_read_write<8>(t, a2, &p2) : tlb_fast<false, 8>(t, a2, &p2);
        if (__builtin_expect(!hit, 0))
            [[clang::musttail]] return gadget_mul_acc_store_loads_slow<Second, Scaled, Flags, 2, Br, CmpSf, Cond>(GADGET_FREE f, ip, t, value,
                                                                                              a2 & GUEST_ADDR_MASK SLOTS);
        memcpy(&v2, p2, 8);
        f->cpu.regs[clean_reg_byte(w, 2)] = v2;
        // The host address kept for the store as one register, not as the
        // guest address and the entry's offset, and in the address
        // register, which is free here (only watched stores hand it on, and
        // those never join this gadget): one more value live across the
        // product would cost a push and a pop.
        if (Loads == 3) {
            __asm__("" : "+r"(p2));
            addr = reinterpret_cast<uint64_t>(p2);
        }
    }
    uint64_t n = Fwd == 1 ? value : Fwd == 5 ? v1 : f->cpu.regs[clean_reg_byte(ip, 2)];
    uint64_t m = Fwd == 2 ? value : Fwd == 4 ? v1 : f->cpu.regs[clean_reg_byte(ip, 3)];
    uint64_t a = Fwd == 3 ? value : Fwd >= 4 ? v2 : f->cpu.regs[clean_reg_byte(ip, 4)];
    unsigned __int128 p = (unsigned __int128)n * m;
    uint64_t lo = (uint64_t)p, hi = (uint64_t)(p >> 64);
    uint64_t last = a;
    bool carry = __builtin_add_overflow(lo, a, &lo);
    hi += carry;
    if (Second) {
        last = f->cpu.regs[clean_reg_byte(ip, 5)];
        carry = __builtin_add_overflow(lo, last, &lo);
    }
    f->cpu.regs[clean_reg_byte(ip, 1)] = hi;
    f->cpu.regs[clean_reg_byte(ip, 0)] = lo;
    // The carry word is made at once: one value kept across the store
    // instead of hi and the carry (each kept costs a push and a pop).
    uint64_t c = hi + carry;
    if (Loads == 3) {
        memcpy(reinterpret_cast<void*>(addr), &lo, 8);
    } else {
        uint64_t idx = f->cpu.regs[clean_reg_byte(ip + 1, 1)];
        uint64_t at = f->cpu.regs[clean_reg_byte(ip + 1, 0)] + (Scaled ? idx << 3 : idx);
        void* host;
        if (__builtin_expect(!tlb_fast<true, 8>(t, at, &host), 0))
            [[clang::musttail]] return gadget_mul_acc_store_slow<Second, Scaled, Loads, Br, CmpSf, Cond>(GADGET_FREE f, ip, t, last,
                                                                                                at & GUEST_ADDR_MASK SLOTS);
        memcpy(host, &lo, 8);
        addr = at;
    }
    if (Flags && !Br) {
        uint32_t nzcv;
        add_flags<true>(lo - last, last, &nzcv);
        f->cpu.nzcv = nzcv;
    }
    // (The index is read again rather than kept across the store.)
    MAC_TAIL(c);
}
#undef MAC_TAIL
#undef MAC_WORDS

template <bool Second, bool Scaled, bool Flags, unsigned L>
uint64_t mul_acc_loads_member(unsigned fwd) {
    return fwd == 4   ? G(gadget_mul_acc_store<Second, 4, Scaled, Flags, L>)
           : fwd == 5 ? G(gadget_mul_acc_store<Second, 5, Scaled, Flags, L>)
                      : G(gadget_mul_acc_store<Second, 0, Scaled, Flags, L>);
}

// loads: 0 none, else the Loads of the member (2 or 3).
template <bool Second, bool Scaled, bool Flags>
uint64_t mul_acc_store_member(unsigned fwd, unsigned loads) {
    if (loads == 3) return mul_acc_loads_member<Second, Scaled, Flags, 3>(fwd);
    if (loads) return mul_acc_loads_member<Second, Scaled, Flags, 2>(fwd);
    switch (fwd) {
        case 1: return G(gadget_mul_acc_store<Second, 1, Scaled, Flags, 0>);
        case 2: return G(gadget_mul_acc_store<Second, 2, Scaled, Flags, 0>);
        case 3: return G(gadget_mul_acc_store<Second, 3, Scaled, Flags, 0>);
        default: return G(gadget_mul_acc_store<Second, 0, Scaled, Flags, 0>);
    }
}

// Only the conditions that keep counting loops going have members: NE
// and LO.
template <bool Second, bool Scaled, unsigned L, unsigned Cond, unsigned Fwd>
uint64_t mul_acc_branch_fwd(unsigned br, bool cmp_sf) {
    if (br == 1)
        return cmp_sf ? G(gadget_mul_acc_store<Second, Fwd, Scaled, false, L, 1, true, Cond>)
                      : G(gadget_mul_acc_store<Second, Fwd, Scaled, false, L, 1, false, Cond>);
    return cmp_sf ? G(gadget_mul_acc_store<Second, Fwd, Scaled, false, L, 2, true, Cond>)
                  : G(gadget_mul_acc_store<Second, Fwd, Scaled, false, L, 2, false, Cond>);
}

// (With the loads, fwd is 4 or 5 when their values are taken as loaded.)
template <bool Second, bool Scaled, unsigned Loads, unsigned Cond>
uint64_t mul_acc_branch_member(unsigned br, bool cmp_sf, unsigned fwd) {
    if (Loads && fwd == 4) return mul_acc_branch_fwd<Second, Scaled, Loads, Cond, 4>(br, cmp_sf);
    if (Loads && fwd == 5) return mul_acc_branch_fwd<Second, Scaled, Loads, Cond, 5>(br, cmp_sf);
    return mul_acc_branch_fwd<Second, Scaled, Loads, Cond, 0>(br, cmp_sf);
}

template <bool Second, bool Scaled, unsigned Loads>
uint64_t mul_acc_branch_cond(unsigned br, bool cmp_sf, unsigned cond, unsigned fwd) {
    return cond == 1 ? mul_acc_branch_member<Second, Scaled, Loads, 1>(br, cmp_sf, fwd)
                     : mul_acc_branch_member<Second, Scaled, Loads, 3>(br, cmp_sf, fwd);
}

template <bool Second, bool Scaled>
uint64_t mul_acc_branch_loads(unsigned loads, unsigned br, bool cmp_sf, unsigned cond, unsigned fwd) {
    return loads == 3 ? mul_acc_branch_cond<Second, Scaled, 3>(br, cmp_sf, cond, fwd)
           : loads    ? mul_acc_branch_cond<Second, Scaled, 2>(br, cmp_sf, cond, fwd)
                      : mul_acc_branch_cond<Second, Scaled, 0>(br, cmp_sf, cond, fwd);
}

uint64_t mul_acc_branch_pick(bool second, bool scaled, unsigned loads, unsigned br, bool cmp_sf, unsigned cond,
                             unsigned fwd) {
    if (second)
        return scaled ? mul_acc_branch_loads<true, true>(loads, br, cmp_sf, cond, fwd)
                      : mul_acc_branch_loads<true, false>(loads, br, cmp_sf, cond, fwd);
    return scaled ? mul_acc_branch_loads<false, true>(loads, br, cmp_sf, cond, fwd)
                  : mul_acc_branch_loads<false, false>(loads, br, cmp_sf, cond, fwd);
}

template <bool Flags>
uint64_t mul_acc_store_pick(bool second, bool scaled, unsigned fwd, unsigned loads) {
    if (second)
        return scaled ? mul_acc_store_member<true, true, Flags>(fwd, loads)
                      : mul_acc_store_member<true, false, Flags>(fwd, loads);
    return scaled ? mul_acc_store_member<false, true, Flags>(fwd, loads)
                  : mul_acc_store_member<false, false, Flags>(fwd, loads);
}

// ADDS Xd, Xd, Xs or ADDS Xd, Xs, Xd (no shift): the other source, or 32
// when insn is not such an addition to `d`.
unsigned adds_to(uint32_t insn, unsigned d) {
    if ((insn & 0xffe0fc00) != 0xab000000 || rd_of(insn) != d) return 32;
    if (rn_of(insn) == d && rm_of(insn) != d) return rm_of(insn);
    if (rm_of(insn) == d && rn_of(insn) != d) return rn_of(insn);
    return 32;
}

// hi + C: CINC Xhi, Xhi, CS (CSINC Xhi, Xhi, Xhi, CC) or ADC Xhi, Xhi, XZR.
bool adds_carry_to(uint32_t insn, unsigned hi) {
    if ((insn & 0xffe0fc00) == 0x9a803400) return rd_of(insn) == hi && rn_of(insn) == hi && rm_of(insn) == hi;
    if ((insn & 0xffe0fc00) == 0x9a000000) return rd_of(insn) == hi && rn_of(insn) == hi && rm_of(insn) == 31;
    return false;
}

}  // namespace

namespace {

// A wide multiply-accumulate at pc (`insn` its MUL), and the step that may
// follow it.
struct mul_acc {
    unsigned lo, hi, n, m, a, b;
    bool second;
    bool store;  // the step follows (the rest then describe it)
    unsigned base, idx, c;
    bool scaled;
    uint64_t k;
    uint64_t store_pc, end;  // end: the address after all of it
};

bool match_mul_acc(const struct gen_state* s, uint64_t pc, uint32_t insn, mul_acc* d) {
    // MUL Xlo, Xn, Xm (MADD with the zero register as Ra).
    if ((insn & 0xffe0fc00) != 0x9b007c00) return false;
    unsigned lo = rd_of(insn), n = rn_of(insn), m = rm_of(insn);
    // The product is written before UMULH reads n and m.
    if (lo == 31 || n == 31 || m == 31 || lo == n || lo == m) return false;
    // The instructions taken along stay on the block's pages, as the pairs'.
    if ((int64_t)(pc + 20 - s->block->start) > 4080) return false;
    uint32_t next[4];
    for (unsigned i = 0; i < 3; i++)
        if (!gen_peek_next_insn(pc + 4 + 4 * i, s->tlb, &next[i])) return false;
    // UMULH Xhi, Xn, Xm (or Xm, Xn).
    if ((next[0] & 0xffe0fc00) != 0x9bc07c00) return false;
    unsigned hi = rd_of(next[0]);
    bool same = (rn_of(next[0]) == n && rm_of(next[0]) == m) || (rn_of(next[0]) == m && rm_of(next[0]) == n);
    if (!same || hi == 31 || hi == lo) return false;
    unsigned a = adds_to(next[1], lo);
    if (a == 31 || a == 32 || a == hi || !adds_carry_to(next[2], hi)) return false;
    // A second addend to lo; not when a conditional branch reads its flags
    // (the compare-and-branch gadgets take that addition).
    unsigned b = 32;
    uint32_t after;
    if (gen_peek_next_insn(pc + 16, s->tlb, &next[3])) {
        b = adds_to(next[3], lo);
        if (b == 31 || b == hi) b = 32;
        if (b != 32 && gen_peek_next_insn(pc + 20, s->tlb, &after) && (after & 0xff000010) == 0x54000000) b = 32;
    }
    *d = mul_acc{};
    d->lo = lo, d->hi = hi, d->n = n, d->m = m, d->a = a, d->b = b == 32 ? 0 : b;
    d->second = b != 32;
    uint64_t after_adds = pc + (d->second ? 20 : 16);
    d->end = after_adds;
    if (!g_watch_hi && !g_watch_hi2 && !g_watch_field && (int64_t)(after_adds + 12 - s->block->start) <= 4080) {
        uint32_t st = 0, step = 0, cinc = 0;
        bool have = gen_peek_next_insn(after_adds, s->tlb, &st) && gen_peek_next_insn(after_adds + 4, s->tlb, &step) &&
                    gen_peek_next_insn(after_adds + 8, s->tlb, &cinc);
        // STR Xlo, [Xb, Xi{, LSL #3}]; ADD Xi, Xi, #k; CINC Xc, Xhi, CS or
        // ADC Xc, Xhi, XZR.  Neither base nor index is lo or hi (they are
        // read after the product is written).
        unsigned base = rn_of(st), idx = rm_of(st), c = rd_of(cinc);
        bool scaled = (st & 0xffe0fc00) == 0xf8207800;
        bool carry_out = ((cinc & 0xffe0fc00) == 0x9a803400 && rn_of(cinc) == hi && rm_of(cinc) == hi) ||
                         ((cinc & 0xffe0fc00) == 0x9a000000 && rn_of(cinc) == hi && rm_of(cinc) == 31);
        if (have && ((st & 0xffe0fc00) == 0xf8206800 || scaled) && rd_of(st) == lo && base != 31 && idx != 31 &&
            base != lo && base != hi && idx != lo && idx != hi && (step & 0xff800000) == 0x91000000 &&
            rd_of(step) == idx && rn_of(step) == idx && carry_out && c != 31) {
            d->store = true;
            d->base = base, d->idx = idx, d->c = c, d->scaled = scaled;
            d->k = (step >> 10) & 0xfff;
            if (step & (1u << 22)) d->k <<= 12;
            d->store_pc = after_adds;
            d->end = after_adds + 12;
        }
    }
    return true;
}

// Emits the step's member (its flags written only where the code after it
// may read them) and its words; with `loads` (the member's Loads, 2 or 3)
// `load_word` is the load word, and `load2_pc` the second load's address.
void gen_mul_acc_store(struct gen_state* s, const mul_acc& d, unsigned fwd, unsigned loads, uint64_t load_word,
                       uint64_t load2_pc) {
    // CMP (immediate) or CMP (shifted register) without a shift, no
    // register 31, and a B.cond the block goes on past.
    uint32_t cmp = 0, br = 0;
    unsigned kind = 0, cond = 0;
    uint64_t target = 0;
    bool side = false;
    if ((int64_t)(d.end + 8 - s->block->start) <= 4080 && gen_peek_next_insn(d.end, s->tlb, &cmp) &&
        gen_peek_next_insn(d.end + 4, s->tlb, &br)) {
        if ((cmp & 0x7f80001f) == 0x7100001f && rn_of(cmp) != 31)
            kind = 1;
        else if ((cmp & 0x7fe0fc1f) == 0x6b00001f && rn_of(cmp) != 31 && rm_of(cmp) != 31)
            kind = 2;
        if (kind && (!gen_bcond_goes_on(s, br, d.end + 4, &cond, &target, &side) || (cond != 1 && cond != 3))) kind = 0;
    }
    if (kind)
        gen(s, mul_acc_branch_pick(d.second, d.scaled, loads, kind, cmp >> 31, cond, fwd));
    else
        gen_stay_member(s, mul_acc_store_pick<true>(d.second, d.scaled, fwd, loads),
                        mul_acc_store_pick<false>(d.second, d.scaled, fwd, loads), d.end);
    gen(s, d.lo | d.hi << 8 | d.n << 16 | (uint64_t)d.m << 24 | (uint64_t)d.a << 32 | (uint64_t)d.b << 40);
    gen(s, d.base | d.idx << 8 | d.c << 16 | d.k << 32);
    gen(s, d.store_pc);
    if (loads) {
        gen(s, load_word);
        gen(s, load2_pc);
    }
    s->value_reg = d.c;
    s->ip = d.end;
    if (kind) {
        uint64_t k = (cmp >> 10) & 0xfff;
        if (cmp & (1u << 22)) k <<= 12;
        gen(s, rn_of(cmp) | (uint64_t)(kind == 2 ? rm_of(cmp) : 0) << 8 | (kind == 1 ? k : 0) << 32);
        s->value_reg = GEN_NO_REG;
        s->ip = d.end + 8;
        gen_cond_branch_end(s, !side, side, d.end + 4, target);
    }
}

}  // namespace

int gen_fused_mul_wide(struct gen_state* s, uint32_t insn) {
    mul_acc d;
    if (!match_mul_acc(s, s->insn_ip, insn, &d)) return 0;
    unsigned fwd = 0;
    if (s->fwd_reg != GEN_NO_REG)
        fwd = s->fwd_reg == d.n ? 1 : s->fwd_reg == d.m ? 2 : s->fwd_reg == d.a ? 3 : 0;
    if (d.store) {
        gen_mul_acc_store(s, d, fwd, 0, 0, 0);
        return 1;
    }
    gen(s, d.second ? mul_wide_member<true>(fwd) : mul_wide_member<false>(fwd));
    gen(s, d.lo | d.hi << 8 | d.n << 16 | (uint64_t)d.m << 24 | (uint64_t)d.a << 32 | (uint64_t)d.b << 40);
    s->value_reg = d.lo;
    s->ip = d.end;
    return 1;
}

namespace {
bool gen_mac_loop(struct gen_state* s, uint32_t insn, uint32_t second);
}  // namespace

int gen_fused_loads_mul_acc(struct gen_state* s, uint32_t insn) {
    // LDR Xp, [Xq, Xi{, LSL #3}]; LDR Xr, [Xs, Xi{, LSL #3}], the index and
    // its scaling the step's store's.  The first load writes neither the
    // second's base nor the index.
    uint32_t second, mul;
    if ((insn & 0xffe0ec00) != 0xf8606800 || !gen_peek_next_insn(s->ip, s->tlb, &second) ||
        (second & 0xffe0fc00) != (insn & 0xffe0fc00) || !gen_peek_next_insn(s->ip + 4, s->tlb, &mul))
        return 0;
    unsigned p = rd_of(insn), q = rn_of(insn), r = rd_of(second), sb = rn_of(second), i = rm_of(insn);
    if (rm_of(second) != i || p == 31 || q == 31 || r == 31 || sb == 31 || p == r || p == sb || p == i || r == i)
        return 0;
    if (gen_mac_loop(s, insn, second)) return 1;
    mul_acc d;
    if (!match_mul_acc(s, s->ip + 4, mul, &d) || !d.store || d.idx != i || d.scaled != ((insn >> 12) & 1)) return 0;
    // m (or n) and a taken as loaded.
    unsigned fwd = d.a == r && d.m == p ? 4 : d.a == r && d.n == p ? 5 : 0;
    // The store goes where the second load read when it has that load's
    // base, and the load did not write the base.
    unsigned loads = sb == d.base && r != sb ? 3 : 2;
    gen_mul_acc_store(s, d, fwd, loads, p | q << 8 | r << 16 | (uint64_t)sb << 24, s->ip);
    return 1;
}

namespace {

// ---- the whole multiply-accumulate loop ----
//
// The step with its two loads and the loop's compare and branch back,
//
//     H: ldr   xP, [xQ, xI{, lsl #3}]
//        ldr   xR, [xS, xI{, lsl #3}]
//        mul   lo, xX, xP           (or xR: the multiplicand loaded)
//        umulh hi, xX, xP
//        adds  lo, lo, xR           (the other loaded word)
//        cinc  hi, hi, cs
//        adds  lo, lo, xC           (or the carry word first, the word second)
//        str   lo, [xB, xI{, lsl #3}]
//        add   xI, xI, #k
//        cinc  xC, hi, cs
//        cmp   xI, #imm             (or xI, xE; or of W registers)
//        b.cond H
//
// as one gadget that runs the loop (a row of a schoolbook multiplication):
// apart, every word costs the step's gadget with three probes of the TLB,
// a transfer, and a round trip of the index, the carry word and every
// register through the register file.  Here index and carry stay in host
// registers and each access's page is probed when the walk enters it.
//
// Between two rounds the guest's state is exact (the registers as the round
// left them, the flags of its compare), so every way out but the loop's own
// end leaves with the rounds before done: after kMacLoopRun rounds at H,
// for the loop's poke and period checks; through the slow member for an
// access the inline probes do not take (a miss, a page the walk runs into
// unaligned, a fault), which does one round the ordinary way.  There a
// fault of the first load names H; one of the second load leaves at that
// load with the first done, and one of the store at the store with the
// product written and the additions' flags, where each runs alone and
// names itself.
//
// Only registers the loop does not write serve as bases, the fixed
// multiplicand X and the compare's E, and P, R, lo, C and I are apart (hi
// may be the loaded multiplicand, which it overwrites): so the round reads
// nothing a round before it changed but the index and the carry word.
//
// Words: [gadget][register word][step word][the compare's immediate][H].
// Register word bytes: 0 P, 1 Q, 2 R, 3 S, 4 I, 5 X, 6 lo, 7 hi.  Step
// word: byte 0 C, 1 B, 2 E, 3 bit 0 the index is scaled, bit 1 the compare
// has an immediate, bit 2 the multiplicand is R (the addend P), bit 3 the
// store goes where the second load read (B is S); high half k.
constexpr unsigned kMacLoopRun = 4096;

struct mac_loop_regs {
    unsigned p, q, r, s, i, x, lo, hi, c, b, e;
    bool scaled, imm, mul_r, same;
};

static inline mac_loop_regs mac_loop_regs_of(const uint64_t* ip) {
    const unsigned fl = word_byte(ip + 1, 3);
    return {clean_reg_byte(ip, 0),     clean_reg_byte(ip, 1),     clean_reg_byte(ip, 2), clean_reg_byte(ip, 3),
            clean_reg_byte(ip, 4),     clean_reg_byte(ip, 5),     clean_reg_byte(ip, 6), clean_reg_byte(ip, 7),
            clean_reg_byte(ip + 1, 0), clean_reg_byte(ip + 1, 1), clean_reg_byte(ip + 1, 2),
            (fl & 1) != 0,             (fl & 2) != 0,             (fl & 4) != 0,         (fl & 8) != 0};
}

static inline uint64_t mac_loop_end(struct jit_frame* f, const uint64_t* ip, const mac_loop_regs& r) {
    return r.imm ? ip[2] : f->cpu.regs[r.e];
}

// Writes the state a whole round leaves (the loaded words, the product
// words, the carry word, the index and the compare's flags).
template <bool CmpSf>
static inline void mac_loop_settle(struct jit_frame* f, const uint64_t* ip, const mac_loop_regs& r, uint64_t v1,
                                   uint64_t v2, uint64_t lo, uint64_t hi, uint64_t c, uint64_t i) {
    uint64_t* x = f->cpu.regs;
    x[r.p] = v1;
    x[r.r] = v2;
    x[r.lo] = lo;
    x[r.hi] = hi;
    x[r.c] = c;
    x[r.i] = i;
    settle_compare_flags<CmpSf>(f, i, mac_loop_end(f, ip, r));
}

template <unsigned Cond, bool CarryFirst, bool CmpSf>
static GADGET(gadget_mac_loop_again);

// One round the ordinary way, from the state at H; `value` counts the
// rounds since the loop last left.
template <unsigned Cond, bool CarryFirst, bool CmpSf>
static GADGET(gadget_mac_loop_slow) {
    const mac_loop_regs r = mac_loop_regs_of(ip);
    uint64_t* x = f->cpu.regs;
    const uint64_t i = x[r.i], off = r.scaled ? i << 3 : i;
    uint64_t v1, v2;
    if (!mem_read<8>(f, t, (x[r.q] + off) & GUEST_ADDR_MASK, &v1)) return mem_fault(f, ip, t, 0);
    x[r.p] = v1;
    if (!mem_read<8>(f, t, (x[r.s] + off) & GUEST_ADDR_MASK, &v2)) {
        f->cpu.pc = ip[3] + 4;
        LEAVE(INT_NONE);
    }
    x[r.r] = v2;
    const uint64_t mult = r.mul_r ? v2 : v1, word = r.mul_r ? v1 : v2, c = x[r.c];
    const unsigned __int128 prod = (unsigned __int128)x[r.x] * mult;
    uint64_t lo = (uint64_t)prod, hi = (uint64_t)(prod >> 64);
    const uint64_t second = CarryFirst ? word : c;
    hi += __builtin_add_overflow(lo, CarryFirst ? c : word, &lo);
    const bool carry = __builtin_add_overflow(lo, second, &lo);
    x[r.lo] = lo;
    x[r.hi] = hi;
    if (!mem_write<8>(f, t, (x[r.b] + off) & GUEST_ADDR_MASK, &lo)) {
        // The store names itself with the additions' flags.
        uint32_t nzcv;
        add_flags<true>(lo - second, second, &nzcv);
        f->cpu.nzcv = nzcv;
        f->deferred_bits = 0;
        f->cpu.pc = ip[3] + 28;
        LEAVE(INT_NONE);
    }
    const uint64_t ni = i + word_hi32(ip + 1);
    mac_loop_settle<CmpSf>(f, ip, r, v1, v2, lo, hi, hi + carry, ni);
    if (!compare_holds<CmpSf, Cond>(ni, mac_loop_end(f, ip, r))) NEXT(4);
    if (value + 1 >= kMacLoopRun) {
        f->cpu.pc = ip[3];
        LEAVE(INT_NONE);
    }
    [[clang::musttail]] return gadget_mac_loop_again<Cond, CarryFirst, CmpSf>(GADGET_FREE f, ip, t, value + 1, addr SLOTS);
}

// The rounds from `value` on (of kMacLoopRun) through the inline probes.
template <unsigned Cond, bool CarryFirst, bool CmpSf>
static GADGET(gadget_mac_loop_again) {
    const unsigned done = (unsigned)value;
    const mac_loop_regs r = mac_loop_regs_of(ip);
    uint64_t* x = f->cpu.regs;
    const uint64_t k = word_hi32(ip + 1), e = mac_loop_end(f, ip, r), q = x[r.q], sb = x[r.s], b = x[r.b],
                   mul = x[r.x];
    const unsigned sh = r.scaled ? 3 : 0;
    uint64_t i = x[r.i], c = x[r.c], v1 = 0, v2 = 0, lo = 0, hi = 0;
    // The host addresses of the three accesses are hb + the index's offset,
    // good for `left` more rounds (until the first access to leave its
    // page) while the TLB is not made stale.
    const uint64_t step = k << sh;
    uint64_t left = 0, mask = 0, hb1 = 0, hb2 = 0, hb3 = 0;
    const volatile uint64_t* stale = reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
    for (unsigned n = done; n < kMacLoopRun; n++) {
        const uint64_t o = i << sh;
        if (__builtin_expect(left == 0 || *stale != mask, 0)) {
            const uint64_t a1 = q + o, a2 = sb + o, a3 = b + o;
            mask = *stale;
            void *h1, *h2, *h3 = nullptr;
            const bool hit = tlb_fast<false, 8>(t, a1, &h1) &&
                             (r.same ? tlb_fast_read_write<8>(t, a2, &h2)
                                     : tlb_fast<false, 8>(t, a2, &h2) && tlb_fast<true, 8>(t, a3, &h3));
            if (__builtin_expect(!hit, 0)) {
                if (n != done) mac_loop_settle<CmpSf>(f, ip, r, v1, v2, lo, hi, c, i);
                [[clang::musttail]] return gadget_mac_loop_slow<Cond, CarryFirst, CmpSf>(GADGET_FREE f, ip, t, n,
                                                                                         addr SLOTS);
            }
            hb1 = reinterpret_cast<uint64_t>(h1) - o;
            hb2 = reinterpret_cast<uint64_t>(h2) - o;
            hb3 = r.same ? hb2 : reinterpret_cast<uint64_t>(h3) - o;
            // Each access lies in its page (the probes hit), so these do
            // not wrap.
            const uint64_t far = (a1 & 0xfff) > (a2 & 0xfff) ? a1 & 0xfff : a2 & 0xfff;
            const uint64_t room = 0xff8 - (!r.same && (a3 & 0xfff) > far ? a3 & 0xfff : far);
            left = step ? room / step + 1 : kMacLoopRun;
        }
        left--;
        memcpy(&v1, reinterpret_cast<const void*>(hb1 + o), 8);
        memcpy(&v2, reinterpret_cast<const void*>(hb2 + o), 8);
        const uint64_t mult = r.mul_r ? v2 : v1, word = r.mul_r ? v1 : v2;
        const unsigned __int128 prod = (unsigned __int128)mul * mult;
        lo = (uint64_t)prod;
        hi = (uint64_t)(prod >> 64);
        hi += __builtin_add_overflow(lo, CarryFirst ? c : word, &lo);
        c = hi + __builtin_add_overflow(lo, CarryFirst ? word : c, &lo);
        memcpy(reinterpret_cast<void*>(hb3 + o), &lo, 8);
        i += k;
        if (!compare_holds<CmpSf, Cond>(i, e)) {
            mac_loop_settle<CmpSf>(f, ip, r, v1, v2, lo, hi, c, i);
            NEXT(4);
        }
    }
    mac_loop_settle<CmpSf>(f, ip, r, v1, v2, lo, hi, c, i);
    f->cpu.pc = ip[3];
    LEAVE(INT_NONE);
}

template <unsigned Cond, bool CarryFirst, bool CmpSf>
GADGET(gadget_mac_loop) {
    [[clang::musttail]] return gadget_mac_loop_again<Cond, CarryFirst, CmpSf>(GADGET_FREE f, ip, t, 0, addr SLOTS);
}

// Only the conditions that keep counting loops going: NE and LO.
uint64_t mac_loop_gadget(unsigned cond, bool carry_first, bool sf) {
#define M(c, cf) (sf ? G(gadget_mac_loop<c, cf, true>) : G(gadget_mac_loop<c, cf, false>))
    if (cond == 1) return carry_first ? M(1, true) : M(1, false);
    return carry_first ? M(3, true) : M(3, false);
#undef M
}

// The loop at the loads `insn` (at H) and `second` (at H + 4): its gadget
// and words, ip past its branch.
bool gen_mac_loop(struct gen_state* s, uint32_t insn, uint32_t second) {
    if (g_trace_highbits || s->flagless_writer || s->pending_at || s->renamed) return false;
    const uint64_t h = s->insn_ip;
    uint32_t w[12];
    w[0] = insn;
    w[1] = second;
    for (unsigned j = 2; j < 12; j++)
        if (!peek_after(s, h, h + 4 * j, &w[j])) return false;
    if ((int64_t)(h + 44 - s->block->start) > 4080) return false;
    mul_acc d;
    if (!match_mul_acc(s, h + 8, w[2], &d) || !d.store || !d.second || d.end != h + 40) return false;
    const unsigned p = rd_of(w[0]), q = rn_of(w[0]), r = rd_of(w[1]), sb = rn_of(w[1]), i = rm_of(w[0]);
    const bool scaled = (w[0] >> 12) & 1;
    if (d.idx != i || d.scaled != scaled) return false;
    // The multiplicand is one loaded word and X a register the loop keeps;
    // the addends are the other loaded word and the carry word.
    bool mul_r;
    unsigned xr;
    if (d.n == p || d.n == r)
        mul_r = d.n == r, xr = d.m;
    else if (d.m == p || d.m == r)
        mul_r = d.m == r, xr = d.n;
    else
        return false;
    const unsigned word = mul_r ? p : r;
    bool carry_first;
    if (d.a == word && d.b == d.c)
        carry_first = false;
    else if (d.a == d.c && d.b == word)
        carry_first = true;
    else
        return false;
    // hi: apart from everything written but the loaded multiplicand.
    if (d.hi != (mul_r ? r : p)) {
        unsigned w6[6] = {p, r, d.lo, d.c, i, d.hi};
        if (!regs_apart(w6, 6)) return false;
    }
    unsigned wr[5] = {p, r, d.lo, d.c, i};
    if (!regs_apart(wr, 5)) return false;
    // The compare of I and the branch back to H.
    const uint32_t cmp = w[10], br = w[11];
    bool imm;
    unsigned e = 0;
    uint64_t k = 0;
    if ((cmp & 0x7f80001f) == 0x7100001f && rn_of(cmp) == i) {
        imm = true;
        k = (uint64_t)((cmp >> 10) & 0xfff) << ((cmp >> 22) & 1 ? 12 : 0);
    } else if ((cmp & 0x7fe0fc1f) == 0x6b00001f && rn_of(cmp) == i && rm_of(cmp) != 31) {
        imm = false;
        e = rm_of(cmp);
    } else {
        return false;
    }
    const unsigned cond = br & 15;
    if ((br & 0xff000010) != 0x54000000 || (cond != 1 && cond != 3) || branch19_target(h + 44, br) != h) return false;
    // Nothing the loop writes serves as a base, X or E.
    const unsigned kept[5] = {q, sb, d.base, xr, imm ? q : e}, written[6] = {p, r, d.lo, d.hi, d.c, i};
    for (unsigned a : kept)
        for (unsigned wreg : written)
            if (a == wreg || a == 31) return false;
    gen(s, mac_loop_gadget(cond, carry_first, cmp >> 31));
    gen(s, p | q << 8 | r << 16 | (uint64_t)sb << 24 | (uint64_t)i << 32 | (uint64_t)xr << 40 | (uint64_t)d.lo << 48 |
               (uint64_t)d.hi << 56);
    gen(s, d.c | d.base << 8 | e << 16 |
               (uint64_t)((scaled ? 1 : 0) | (imm ? 2 : 0) | (mul_r ? 4 : 0) | (d.base == sb ? 8 : 0)) << 24 |
               d.k << 32);
    gen(s, k);
    gen(s, h);
    s->ip = h + 48;
    s->value_reg = GEN_NO_REG;
    return true;
}

}  // namespace

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_wide
#include "Emulator/jit/likely_successor_aliases.h"
