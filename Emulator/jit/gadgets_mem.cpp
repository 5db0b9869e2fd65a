// Load/store gadgets (single, pair, literal, SIMD registers, exclusives,
// LSE atomics, structure loads) and the load/store decoder.
//
// Operand word: byte 0 Rt, byte 1 Rn (31 = SP), byte 2 Rm / Rt2 / Rs —
// each byte holds the register number and nothing else —, bits 32-63 the
// signed byte offset.
// Every address is reduced to 48 bits before the access; writeback happens
// only after the access succeeded, so a fault leaves the base unchanged.
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/diag.h"
#include "Emulator/jit/jit_internal.h"
#include <array>
#include <utility>
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/pair_ops.h"
#include "Emulator/jit/mem_access.h"

enum Ext { ZX = 0, SX32 = 1, SX64 = 2 };

#define RT clean_reg_byte(ip, 0)
#define RN clean_reg_byte(ip, 1)
#define RM clean_reg_byte(ip, 2)

template <unsigned Size, int E>
static inline uint64_t extend_loaded(uint64_t v) {
    if (E == ZX) return v;
    int64_t s = (int64_t)(v << (64 - 8 * Size)) >> (64 - 8 * Size);
    return E == SX32 ? (uint32_t)s : (uint64_t)s;
}

// `rn` is the base register as the gadget read it (read once: the byte
// loads are not merged).
template <int M>
static inline void writeback(struct jit_frame* f, const uint64_t* ip, uint64_t a, uint64_t base, unsigned rn) {
    if (M == PRE) wsp(f, rn, a);
    if (M == POST) wsp(f, rn, base + (int64_t)(int32_t)word_hi32(ip));
}

// Each access gadget has a fast member (TLB hit within one page, no calls)
// and a slow member it tail-calls with the address as computed in `addr`
// and the other registers as they came: the slow member reduces the
// address to 48 bits itself, so the fast member's miss is one conditional
// jump to it, where a reduction there cost every fast member a 10-byte
// constant and two moves in its code.
template <unsigned Size, int E, bool Store, int M>
static GADGET(gadget_mem_slow) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.)
    sl2 = MEMO_NO_PAGE;
    const unsigned rn = M == LIT ? 0 : RN;
    uint64_t base = M == LIT ? 0 : rsp(f, rn);
    uint64_t ga = addr & GUEST_ADDR_MASK;
    if (Store) {
        uint64_t v = rx(f, RT);
        if (!mem_write<Size>(f, t, ga, &v)) return mem_fault(f, ip, t, 1);
        // Like the fast member, leave the stored value in the value register.
        value = v;
    } else {
        uint64_t v = 0;
        if (!mem_read<Size>(f, t, ga, &v)) return mem_fault(f, ip, t, 0);
        // Like the fast member, leave the loaded value in the value register.
        value = extend_loaded<Size, E>(v);
        wx(f, RT, value);
    }
    uint64_t a = M == PRE ? base + (int64_t)(int32_t)word_hi32(ip) : 0;
    writeback<M>(f, ip, a, base, rn);
    NEXT(M == LIT ? 2 : 1);
}

// Fwd (immediate or register offset, Fast): 1 takes the base, 2 a store's
// Rt, 3 the index register from the value register, where the directly
// preceding gadget left that register's value: the address or the data
// then does not wait for the round trip through the register file.  (The
// slow member reads them from the file, which holds them too.)
template <unsigned Size, int E, bool Store, int M, bool Fast = false, unsigned Fwd = 0>
static GADGET(gadget_mem) {
    static_assert(Fwd == 0 || (Fast && (M == OFF || M == REG || M >= REGU) && M != LIT && (Fwd != 2 || Store) &&
                               (Fwd != 3 || M != OFF)));
    uint64_t base = 0;
    // (The base byte is read only where the base is: a register byte load
    // is never dropped once written.)
    const unsigned rn = M == LIT || Fwd == 1 ? 0 : RN;
    uint64_t a = effective<M, Fast, Size, Fwd>(f, ip, &base, rn, value);
    // Probed on the address as computed: one above 48 bits matches no entry
    // (entries hold 48-bit pages), so it takes the slow member, which
    // reduces it; on a hit the address is its own reduction.
    uint64_t ga = a;
    void* p;
    if (__builtin_expect(!tlb_fast<Store, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_mem_slow<Size, E, Store, M>(GADGET_FREE f, ip, t, value, a SLOTS);
    // The value and address registers carry what this access moved and
    // where (nothing downstream needs what they held before), which frees
    // the compiler from keeping the incoming ones alive.
    if (Store) {
        uint64_t v = Fwd == 2 ? value : Fast ? f->cpu.regs[RT] : rx(f, RT);
        memcpy(p, &v, Size);
        value = v;
    } else {
        uint64_t v = 0;
        memcpy(&v, p, Size);
        value = extend_loaded<Size, E>(v);
        if (Fast)
            f->cpu.regs[RT] = value;
        else
            wx(f, RT, value);
    }
    if (M == POST) {
        // The address register then takes the base as written back: kept
        // as the access's address instead, the compiler holds both in
        // registers and pays a move for it on every run.
        // A store keeps the address it wrote, which a watched store reports.
        uint64_t next_base = base + (int64_t)(int32_t)word_hi32(ip);
        wsp(f, rn, next_base);
        addr = Store ? ga : next_base;
    } else {
        addr = ga;
        writeback<M>(f, ip, a, base, rn);
    }
    NEXT(M == LIT ? 2 : 1);
}

// The same for an immediate-offset access of a general register Rt (not
// 31) of a run sharing one probe (Memo, see tlb_fast_memo).  Fwd 1 takes
// the base, 2 a store's Rt from the value register, as for gadget_mem.
template <unsigned Size, bool Store, unsigned Fwd, unsigned Memo>
static GADGET(gadget_mem_memo) {
    static_assert(Fwd != 2 || Store);
    static_assert(!Store || Memo != MEMO_TAKE_RW);
    uint64_t base = 0;
    const unsigned rn = Fwd == 1 ? 0 : RN;
    uint64_t a = effective<OFF, true, Size, Fwd == 1 ? 1u : 0u>(f, ip, &base, rn, value);
    void* p;
    if (__builtin_expect(!tlb_fast_memo<Memo, Store, Size>(t, a, &p, sl2, sl3), 0))
        [[clang::musttail]] return gadget_mem_slow<Size, ZX, Store, OFF>(GADGET_FREE f, ip, t, value, a SLOTS);
    if (Store) {
        uint64_t v = Fwd == 2 ? value : f->cpu.regs[RT];
        memcpy(p, &v, Size);
        value = v;
    } else {
        uint64_t v = 0;
        memcpy(&v, p, Size);
        value = v;
        f->cpu.regs[RT] = value;
    }
    addr = a;
    NEXT(1);
}

// A post-index access of a general register Rt (not 31) whose base steps
// by the access size, as a walk over bytes or words does: the step is a
// constant of the member instead of a load and sign-extension of the
// word's offset on every run.  (The word keeps the offset, for the slow
// member.)  A load leaves the written-back base in the address register,
// as gadget_mem does; a store its guest address, for watched stores.
template <unsigned Size, int E, bool Store>
static GADGET(gadget_mem_size_step) {
    const unsigned rn = RN;
    uint64_t base = rsp(f, rn);
    void* p;
    if (__builtin_expect(!tlb_fast<Store, Size>(t, base, &p), 0))
        [[clang::musttail]] return gadget_mem_slow<Size, E, Store, POST>(GADGET_FREE f, ip, t, value, base SLOTS);
    if (Store) {
        uint64_t v = f->cpu.regs[RT];
        memcpy(p, &v, Size);
        value = v;
        addr = base;
        wsp(f, rn, base + Size);
    } else {
        uint64_t v = 0;
        memcpy(&v, p, Size);
        value = extend_loaded<Size, E>(v);
        f->cpu.regs[RT] = value;
        uint64_t next_base = base + Size;
        wsp(f, rn, next_base);
        addr = next_base;
    }
    NEXT(1);
}

// A byte walk's load and the pair after it that folds the byte into a
// running value, a byte hash's step:
//
//     ldrb  w15, [x13], #1
//     eor   x8, x8, x15          (or ADD; 32- or 64-bit)
//     mul   x8, x8, x12          (overwriting it, read only as its Rn)
//
// Apart, the byte waits for the load gadget's transfer and the running
// value for its round trip through the register file on every byte.
// [gadget][the load's word][A's word][B's word]: A's Rn is the loaded
// register, its Rm the running value.  FwdH: the running value comes from
// the value register, where the gadget before left it (the step before,
// through the loop's compare-and-branch that hands it on), so the chain
// from byte to byte is A and B alone.  The load faults with nothing done;
// the slow member keeps the incoming value register for FwdH.
template <unsigned A, bool FwdH>
static inline uint64_t byte_fold_first(struct jit_frame* f, const uint64_t* w, uint64_t byte, uint64_t in) {
    constexpr bool kSf = A == pair_ops::EOR64 || A == pair_ops::ADD64;
    uint64_t h = FwdH ? in : f->cpu.regs[clean_reg_byte(w, 2)];
    uint64_t r = A == pair_ops::EOR32 || A == pair_ops::EOR64 ? byte ^ h : byte + h;
    return kSf ? r : (uint32_t)r;
}

template <unsigned A, unsigned B, bool FwdH>
static GADGET(gadget_byte_fold_slow) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.
    // The gadget takes the place of a post-index load, after which a run
    // sharing one probe goes on.)
    sl2 = MEMO_NO_PAGE;
    const unsigned rn = RN;
    uint64_t base = rsp(f, rn);
    uint64_t v = 0;
    if (!mem_read<1>(f, t, addr & GUEST_ADDR_MASK, &v)) return mem_fault(f, ip, t, 0);
    f->cpu.regs[RT] = v;
    wsp(f, rn, base + 1);
    uint64_t r = byte_fold_first<A, FwdH>(f, ip + 1, v, value);
    value = pair_ops::uop<B, true>(f, ip + 2, r);
    NEXT(3);
}

template <unsigned A, unsigned B, bool FwdH>
static GADGET(gadget_byte_fold) {
    const unsigned rn = RN;
    uint64_t base = rsp(f, rn);
    void* p;
    if (__builtin_expect(!tlb_fast<false, 1>(t, base, &p), 0))
        [[clang::musttail]] return gadget_byte_fold_slow<A, B, FwdH>(GADGET_FREE f, ip, t, value, base SLOTS);
    uint64_t v = *static_cast<const uint8_t*>(p);
    f->cpu.regs[RT] = v;
    wsp(f, rn, base + 1);
    uint64_t r = byte_fold_first<A, FwdH>(f, ip + 1, v, value);
    value = pair_ops::uop<B, true>(f, ip + 2, r);
    NEXT(3);
}

template <unsigned A, bool FwdH>
static uint64_t byte_fold_member(unsigned b) {
    return b == pair_ops::MUL64 ? G(gadget_byte_fold<A, pair_ops::MUL64, FwdH>)
                                : G(gadget_byte_fold<A, pair_ops::MUL32, FwdH>);
}

bool gen_byte_fold(struct gen_state* s, unsigned a, uint64_t a_word, unsigned b, uint64_t b_word) {
    using namespace pair_ops;
    if (!s->byte_step_end || s->size != s->byte_step_end || word_byte(&a_word, 1) != s->byte_step_rt) return false;
    bool a_ok = a == EOR32 || a == EOR64 || a == ADD32 || a == ADD64;
    // B's width is A's: a 64-bit product of a 32-bit sum would read bits
    // the sum never wrote.
    bool wide = a == EOR64 || a == ADD64;
    if (!a_ok || b != (wide ? MUL64 : MUL32)) return false;
    unsigned h = word_byte(&a_word, 2);
    const uint64_t* load = &s->block->words[s->size - 1];
    unsigned rn = word_byte(load, 1);
    // The running value is the value register's where the load began with
    // it there and the load writes neither it nor its own base over it.
    bool fwd_h = h == s->byte_step_in && h != s->byte_step_rt && h != rn;
    uint64_t member;
    switch (a) {
        case EOR32: member = fwd_h ? byte_fold_member<EOR32, true>(b) : byte_fold_member<EOR32, false>(b); break;
        case EOR64: member = fwd_h ? byte_fold_member<EOR64, true>(b) : byte_fold_member<EOR64, false>(b); break;
        case ADD32: member = fwd_h ? byte_fold_member<ADD32, true>(b) : byte_fold_member<ADD32, false>(b); break;
        default: member = fwd_h ? byte_fold_member<ADD64, true>(b) : byte_fold_member<ADD64, false>(b); break;
    }
    s->block->words[s->size - 2] = member;
    gen(s, a_word);
    gen(s, b_word);
    s->byte_step_end = 0;
    return true;
}

template <unsigned Size, bool Store, int M>
static GADGET(gadget_mem_simd_slow) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.)
    sl2 = MEMO_NO_PAGE;
    const unsigned rn = M == LIT ? 0 : RN;
    uint64_t base = M == LIT ? 0 : rsp(f, rn);
    uint64_t ga = addr & GUEST_ADDR_MASK;
    vreg* v = &f->cpu.vregs[RT];
    if (Store) {
        if (!mem_write<Size>(f, t, ga, v->b)) return mem_fault(f, ip, t, 1);
    } else {
        vreg tmp = {};
        if (!mem_read<Size>(f, t, ga, tmp.b)) return mem_fault(f, ip, t, 0);
        vreg_store(v, tmp);
    }
    uint64_t a = M == PRE ? base + (int64_t)(int32_t)word_hi32(ip) : 0;
    writeback<M>(f, ip, a, base, rn);
    NEXT(M == LIT ? 2 : 1);
}

template <unsigned Size, bool Store, int M>
static GADGET(gadget_mem_simd) {
    uint64_t base = 0;
    const unsigned rn = M == LIT ? 0 : RN;
    uint64_t a = effective<M, false, Size>(f, ip, &base, rn);
    // Probed on the address as computed: one above 48 bits matches no entry
    // (entries hold 48-bit pages), so it takes the slow member, which
    // reduces it; on a hit the address is its own reduction.
    uint64_t ga = a;
    void* p;
    if (__builtin_expect(!tlb_fast<Store, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_mem_simd_slow<Size, Store, M>(GADGET_FREE f, ip, t, value, a SLOTS);
    vreg* v = &f->cpu.vregs[RT];
    if (Store) {
        memcpy(p, v->b, Size);
    } else {
        vreg tmp = {};
        memcpy(tmp.b, p, Size);
        vreg_store(v, tmp);
    }
    // Every store leaves its guest address in `addr` (watched stores); a
    // load does too, so that neither incoming register stays live.
    value = ga;
    addr = ga;
    writeback<M>(f, ip, a, base, rn);
    NEXT(M == LIT ? 2 : 1);
}

template <unsigned Size, int E, bool Store, int M>
static GADGET(gadget_pair_slow) {
    const unsigned rn = RN;
    uint64_t base = rsp(f, rn);
    uint64_t ga = addr & GUEST_ADDR_MASK;
    unsigned rt2 = RM;
    uint8_t buf[2 * Size];
    if (Store) {
        uint64_t v1 = rx(f, RT), v2 = rx(f, rt2);
        memcpy(buf, &v1, Size);
        memcpy(buf + Size, &v2, Size);
        if (!mem_write<2 * Size>(f, t, ga, buf)) return mem_fault(f, ip, t, 1);
    } else {
        if (!mem_read<2 * Size>(f, t, ga, buf)) return mem_fault(f, ip, t, 0);
        uint64_t v1 = 0, v2 = 0;
        memcpy(&v1, buf, Size);
        memcpy(&v2, buf + Size, Size);
        wx(f, RT, extend_loaded<Size, E>(v1));
        wx(f, rt2, extend_loaded<Size, E>(v2));
    }
    uint64_t a = M == PRE ? base + (int64_t)(int32_t)word_hi32(ip) : 0;
    writeback<M>(f, ip, a, base, rn);
    NEXT(1);
}

// Fast: Rt and Rt2 are registers 0-30, read and written without the
// zero-register test (whose branches, and for stores the registers they
// need saved, were most of what a pair cost beyond the probe).
template <unsigned Size, int E, bool Store, int M, bool Fast = false>
static GADGET(gadget_pair) {
    uint64_t base = 0;
    const unsigned rn = M == LIT ? 0 : RN;
    uint64_t a = effective<M>(f, ip, &base, rn);
    // Probed on the address as computed: one above 48 bits matches no entry
    // (entries hold 48-bit pages), so it takes the slow member, which
    // reduces it; on a hit the address is its own reduction.
    uint64_t ga = a;
    void* p;
    if (__builtin_expect(!tlb_fast<Store, 2 * Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_pair_slow<Size, E, Store, M>(GADGET_FREE f, ip, t, value, a SLOTS);
    unsigned rt2 = RM;
    if (Store) {
        uint64_t v1 = Fast ? f->cpu.regs[RT] : rx(f, RT), v2 = Fast ? f->cpu.regs[rt2] : rx(f, rt2);
        memcpy(p, &v1, Size);
        memcpy(static_cast<char*>(p) + Size, &v2, Size);
        value = v1;
        addr = ga;
    } else {
        uint64_t v1 = 0, v2 = 0;
        memcpy(&v1, p, Size);
        memcpy(&v2, static_cast<char*>(p) + Size, Size);
        if (Fast) {
            f->cpu.regs[RT] = extend_loaded<Size, E>(v1);
            f->cpu.regs[rt2] = extend_loaded<Size, E>(v2);
        } else {
            wx(f, RT, extend_loaded<Size, E>(v1));
            wx(f, rt2, extend_loaded<Size, E>(v2));
        }
        // As for single accesses, the value and address registers carry
        // what was loaded and where: with the incoming ones dead, the two
        // loaded words need no callee-saved registers (and their pushes
        // and pops).
        value = extend_loaded<Size, E>(v1);
        addr = ga;
    }
    writeback<M>(f, ip, a, base, rn);
    NEXT(1);
}

// LDP Xt, Xt2, [Xn, #imm] and CSEL Xd choosing between the two loaded
// registers as one gadget: [Rt byte 0, Rn byte 1, Rt2 byte 2, Rd byte 3,
// the offset in bits 32-63] (Rt, Rt2 and Rd registers 0-30, Rt not Rt2).
// A tree walk's step (t = k < t->key ? t->left : t->right) takes the
// selected child straight from the load instead of from the register file
// the load has just written.  Swap: the CSEL's first source is Rt2.  Only
// the load can fault, and it faults with nothing done.  FwdBase: the base
// (not SP) comes from the value register, where the gadget before left it
// (the key compare of the step before hands the node on), so the step does
// not wait for the node's round trip through the register file either.
template <unsigned Cond, bool Swap>
static GADGET(gadget_pair_csel_slow) {
    uint64_t v[2];
    if (!mem_read<16>(f, t, addr, v)) return mem_fault(f, ip, t, 0);
    f->cpu.regs[RT] = v[0];
    f->cpu.regs[RM] = v[1];
    uint64_t r = cond_holds(f->cpu.nzcv, Cond) != Swap ? v[0] : v[1];
    f->cpu.regs[clean_reg_byte(ip, 3)] = r;
    value = r;
    NEXT(1);
}

template <unsigned Cond, bool Swap, bool FwdBase>
static GADGET(gadget_pair_csel) {
    uint64_t a = (FwdBase ? value : rsp(f, RN)) + (int64_t)(int32_t)word_hi32(ip);
    void* p;
    if (__builtin_expect(!tlb_fast<false, 16>(t, a, &p), 0))
        [[clang::musttail]] return gadget_pair_csel_slow<Cond, Swap>(GADGET_FREE f, ip, t, value, a & GUEST_ADDR_MASK SLOTS);
    uint64_t v1, v2;
    memcpy(&v1, p, 8);
    memcpy(&v2, static_cast<char*>(p) + 8, 8);
    f->cpu.regs[RT] = v1;
    f->cpu.regs[RM] = v2;
    uint64_t r = cond_holds(f->cpu.nzcv, Cond) != Swap ? v1 : v2;
    f->cpu.regs[clean_reg_byte(ip, 3)] = r;
    value = r;
    addr = a;
    NEXT(1);
}

template <bool FwdBase, size_t... C>
static std::array<uint64_t, 2 * sizeof...(C)> pair_csel_table(std::index_sequence<C...>) {
    return {{G(gadget_pair_csel<C, false, FwdBase>)..., G(gadget_pair_csel<C, true, FwdBase>)...}};
}

template <unsigned Size, bool Store, int M>
static GADGET(gadget_pair_simd_slow) {
    const unsigned rn = RN;
    uint64_t base = rsp(f, rn);
    uint64_t ga = addr & GUEST_ADDR_MASK;
    vreg* v1 = &f->cpu.vregs[RT];
    vreg* v2 = &f->cpu.vregs[RM];
    uint8_t buf[2 * Size];
    if (Store) {
        memcpy(buf, v1->b, Size);
        memcpy(buf + Size, v2->b, Size);
        if (!mem_write<2 * Size>(f, t, ga, buf)) return mem_fault(f, ip, t, 1);
    } else {
        if (!mem_read<2 * Size>(f, t, ga, buf)) return mem_fault(f, ip, t, 0);
        vreg a1 = {}, a2 = {};
        memcpy(a1.b, buf, Size);
        memcpy(a2.b, buf + Size, Size);
        *v1 = a1;
        *v2 = a2;
    }
    uint64_t a = M == PRE ? base + (int64_t)(int32_t)word_hi32(ip) : 0;
    writeback<M>(f, ip, a, base, rn);
    NEXT(1);
}

template <unsigned Size, bool Store, int M>
static GADGET(gadget_pair_simd) {
    uint64_t base = 0;
    const unsigned rn = M == LIT ? 0 : RN;
    uint64_t a = effective<M>(f, ip, &base, rn);
    // Probed on the address as computed: one above 48 bits matches no entry
    // (entries hold 48-bit pages), so it takes the slow member, which
    // reduces it; on a hit the address is its own reduction.
    uint64_t ga = a;
    void* p;
    if (__builtin_expect(!tlb_fast<Store, 2 * Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_pair_simd_slow<Size, Store, M>(GADGET_FREE f, ip, t, value, a SLOTS);
    vreg* v1 = &f->cpu.vregs[RT];
    vreg* v2 = &f->cpu.vregs[RM];
    if (Store) {
        memcpy(p, v1->b, Size);
        memcpy(static_cast<char*>(p) + Size, v2->b, Size);
    } else {
        vreg a1 = {}, a2 = {};
        memcpy(a1.b, p, Size);
        memcpy(a2.b, static_cast<char*>(p) + Size, Size);
        *v1 = a1;
        *v2 = a2;
    }
    // (The incoming value and address registers dead, no callee-saved
    // register is needed.)
    value = ga;
    addr = ga;
    writeback<M>(f, ip, a, base, rn);
    NEXT(1);
}

// ---- ADRP Xa, page; LDR Xt, [Xa, #off]: a global's load as one gadget ----
// [Rt byte 0, Ra byte 1, the LDR's address in bits 16-63][address loaded].
// The address is a constant of the translation, so the gadget neither
// reads a base register nor adds an offset.  The offset is below 4096 (a
// symbol's low 12 bits, as compilers write it), so the page is the
// address's and needs no word of its own.  Ra gets the page unless it is
// Rt (`Same`), which the load overwrites.  A load that cannot be done
// leaves to the loop at the LDR with Ra as ADRP left it: the LDR then runs
// alone and its fault names it, not the ADRP.
template <unsigned Size, int E, bool Same>
static GADGET(gadget_adrp_load_slow) {
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr & GUEST_ADDR_MASK, &v)) {
        f->cpu.regs[clean_reg_byte(ip, 1)] = ip[1] & ~0xfffull;
        f->cpu.pc = ip[0] >> 16;
        LEAVE(INT_NONE);
    }
    value = extend_loaded<Size, E>(v);
    if (!Same) f->cpu.regs[clean_reg_byte(ip, 1)] = ip[1] & ~0xfffull;
    f->cpu.regs[clean_reg_byte(ip, 0)] = value;
    NEXT(2);
}

template <unsigned Size, int E, bool Same>
static GADGET(gadget_adrp_load) {
    uint64_t a = ip[1];
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_adrp_load_slow<Size, E, Same>(GADGET_FREE f, ip, t, value, a SLOTS);
    uint64_t v = 0;
    memcpy(&v, p, Size);
    value = extend_loaded<Size, E>(v);
    if (!Same) f->cpu.regs[clean_reg_byte(ip, 1)] = a & ~0xfffull;
    f->cpu.regs[clean_reg_byte(ip, 0)] = value;
    addr = a;
    NEXT(2);
}

// ---- two adjacent single accesses as one gadget ----
// [first's word][second's word], each access word as a single one's with
// an immediate offset (no writeback) or an index register (x[Rm],
// unscaled or scaled by the size); Rt and Rm are registers 0-30.  The
// first's word holds the second's address (see second_pc).  The second's base and index are read after the first
// ran (either may be the register the first loaded).  A fault of the
// first leaves from the gadget with nothing done, so it is reported as the
// first's; the second, when it cannot be done, leaves to the loop at its
// own address with the first done, where it runs alone and its fault
// names it.

template <int O1, int O2>
static GADGET(gadget_mem2_second) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.)
    sl2 = MEMO_NO_PAGE;
    constexpr unsigned S = op_size(O2);
    unsigned rt = clean_reg_byte(ip + 1, 0);
    uint64_t v = 0;
    if (op_store(O2)) {
        v = f->cpu.regs[rt];
        if (!mem_write<S>(f, t, addr & GUEST_ADDR_MASK, &v)) {
            f->cpu.pc = second_pc(f, ip, op_mode(O1));
            LEAVE(INT_NONE);
        }
    } else {
        if (!mem_read<S>(f, t, addr & GUEST_ADDR_MASK, &v)) {
            f->cpu.pc = second_pc(f, ip, op_mode(O1));
            LEAVE(INT_NONE);
        }
        f->cpu.regs[rt] = v;
    }
    value = v;
    NEXT(2);
}

#define MEM2_SECOND()                                                                                     \
    do {                                                                                                  \
        constexpr unsigned S2_ = op_size(O2);                                                             \
        uint64_t a2_ = mem2_address<O2>(f, ip + 1);                                                        \
        void* p2_;                                                                                        \
        if (__builtin_expect(!tlb_fast<op_store(O2), S2_>(t, a2_, &p2_), 0))                               \
            [[clang::musttail]] return gadget_mem2_second<O1, O2>(GADGET_FREE f, ip, t, value, a2_ SLOTS); \
        value = mem2_access<O2>(f, clean_reg_byte(ip + 1, 0), p2_);                                        \
        addr = a2_;                                                                                       \
        NEXT(2);                                                                                          \
    } while (0)

template <int O1, int O2>
static GADGET(gadget_mem2_first) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.)
    sl2 = MEMO_NO_PAGE;
    constexpr unsigned S = op_size(O1);
    if (op_store(O1)) {
        uint64_t v = f->cpu.regs[RT];
        if (!mem_write<S>(f, t, addr & GUEST_ADDR_MASK, &v)) return mem_fault(f, ip, t, 1);
    } else {
        uint64_t v = 0;
        if (!mem_read<S>(f, t, addr & GUEST_ADDR_MASK, &v)) return mem_fault(f, ip, t, 0);
        f->cpu.regs[RT] = v;
    }
    MEM2_SECOND();
}

template <int O1, int O2>
static GADGET(gadget_mem2) {
    constexpr unsigned S = op_size(O1);
    uint64_t a = mem2_address<O1>(f, ip);
    void* p;
    if (__builtin_expect(!tlb_fast<op_store(O1), S>(t, a, &p), 0))
        [[clang::musttail]] return gadget_mem2_first<O1, O2>(GADGET_FREE f, ip, t, value, a SLOTS);
    mem2_access<O1>(f, RT, p);
    MEM2_SECOND();
}
#undef MEM2_SECOND

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> mem2_table(std::index_sequence<I...>) {
    return {{G(gadget_mem2<(int)(I / MEM_OPS), (int)(I % MEM_OPS)>)...}};
}

// ---- two accesses off one base register, the second in the first's page ----
// Words as a two-access gadget's, both with an immediate offset and the
// same base, which the first does not write; bytes 2-3 of the second's
// word (an index register's, which an immediate form leaves empty) hold
// the distance from the first's address to the second's.  The second's
// address is then the first's plus the distance, and while it lies in the
// first's page the first's probe serves it too: a load's entry held the
// page's read tag, a store's its write tag (with which the read tag is
// always filled), so a load follows either and a store follows a store.
// A second access in another page takes the member that does it alone
// through the TLB's whole paths.
constexpr bool near_op(int o) { return op_mode(o) == OFF; }
constexpr int near_index(int o) { return o >= L2 ? o - L2 + 6 : o; }
constexpr int near_op_of(int i) { return i >= 6 ? i - 6 + L2 : i; }
constexpr int NEAR_OPS = 8;
static_assert(near_op(L8) && near_op(S1) && near_op(L2) && near_op(S2) && near_index(S2) == NEAR_OPS - 1 &&
              near_op_of(near_index(L2)) == L2 && near_op_of(near_index(S1)) == S1);

template <int O1, int O2>
static GADGET(gadget_mem2_near) {
    constexpr unsigned S = op_size(O1), S2 = op_size(O2);
    uint64_t a = mem2_address<O1>(f, ip);
    void* p;
    if (__builtin_expect(!tlb_fast<op_store(O1), S>(t, a, &p), 0))
        [[clang::musttail]] return gadget_mem2_first<O1, O2>(GADGET_FREE f, ip, t, value, a SLOTS);
    mem2_access<O1>(f, RT, p);
    int16_t d;
    memcpy(&d, reinterpret_cast<const char*>(ip + 1) + 2, 2);
    uint64_t a2 = a + (int64_t)d;
    // (A distance that leaves the page below wraps to a large offset.)
    if (__builtin_expect((a & 0xfff) + (uint64_t)(int64_t)d > 4096 - S2, 0))
        [[clang::musttail]] return gadget_mem2_second<O1, O2>(GADGET_FREE f, ip, t, value, a2 SLOTS);
    void* p2 = static_cast<char*>(p) + d;
    uint64_t v2 = mem2_access<O2>(f, clean_reg_byte(ip + 1, 0), p2);
    // (The address register keeps the first's address: nothing downstream
    // reads it, and the second's would cost an add and a move.)
    value = v2;
    addr = a;
    NEXT(2);
}

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> mem2_near_table(std::index_sequence<I...>) {
    return {{G(gadget_mem2_near<near_op_of((int)(I / NEAR_OPS)), near_op_of((int)(I % NEAR_OPS))>)...}};
}

// What the gadget wrote to the register file so far is there before
// anything after this point touches memory: a host fault on its access (a
// file map's page the file was cut below) then finds the instruction
// before the access done, as the loop names the access.  (No instruction
// of its own.)
static inline void registers_written_before_access() { __asm__ volatile("" ::: "memory"); }

// ---- a register-only instruction and a load after it as one gadget ----
// [the instruction's word (as a pair member's)][the load's word (as a
// two-access gadget's, holding the load's address: see second_pc)].  Fwd: the load's base is the
// register the instruction wrote, handed on in a host register.  A load
// that cannot be done leaves to the loop at the load with the instruction
// done, where the load runs alone and its fault names it.
constexpr unsigned kUopLoadUops[] = {pair_ops::MOVI,    pair_ops::MOV64,   pair_ops::MOV32,   pair_ops::ADDI64,
                                     pair_ops::SUBI64,  pair_ops::ADDI32,  pair_ops::ADD64,   pair_ops::ANDI64,
                                     pair_ops::ANDI32,  pair_ops::ADD32,   pair_ops::EOR32,   pair_ops::SIGC_s0,
                                     pair_ops::SIGC_s1};
constexpr unsigned kUopLoads = sizeof(kUopLoadUops) / sizeof(kUopLoadUops[0]);
constexpr int kUopLoadOps[] = {L8, L4, L1, L2, L8R, L1R, L8RS, L4RS};
constexpr unsigned kUopLoadLoads = sizeof(kUopLoadOps) / sizeof(kUopLoadOps[0]);

template <unsigned U, int O, bool Fwd>
static GADGET(gadget_uop_load) {
    uint64_t r = pair_ops::uop<U>(f, ip);
    registers_written_before_access();
    uint64_t a = mem2_address<O, Fwd>(f, ip + 1, r);
    void* p;
    if (__builtin_expect(!tlb_fast<false, op_size(O)>(t, a, &p), 0))
        [[clang::musttail]] return gadget_uop_load_slow<O>(GADGET_FREE f, ip, t, value, a SLOTS);
    uint64_t v = 0;
    memcpy(&v, p, op_size(O));
    f->cpu.regs[clean_reg_byte(ip + 1, 0)] = v;
    value = v;
    addr = a;
    NEXT(2);
}

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> uop_load_table(std::index_sequence<I...>) {
    return {{G(gadget_uop_load<kUopLoadUops[I / (2 * kUopLoadLoads)], kUopLoadOps[I / 2 % kUopLoadLoads], I % 2 != 0>)...}};
}

// The same with a word or doubleword load at an immediate offset of a run
// sharing one probe (Memo, see tlb_fast_memo).
constexpr int kUopMemoLoads[] = {L8, L4};
template <unsigned U, int O, bool Fwd, unsigned Memo>
static GADGET(gadget_uop_load_memo) {
    uint64_t r = pair_ops::uop<U>(f, ip);
    registers_written_before_access();
    uint64_t a = mem2_address<O, Fwd>(f, ip + 1, r);
    void* p;
    if (__builtin_expect(!tlb_fast_memo<Memo, false, op_size(O)>(t, a, &p, sl2, sl3), 0))
        [[clang::musttail]] return gadget_uop_load_slow<O>(GADGET_FREE f, ip, t, value, a SLOTS);
    uint64_t v = 0;
    memcpy(&v, p, op_size(O));
    f->cpu.regs[clean_reg_byte(ip + 1, 0)] = v;
    value = v;
    addr = a;
    NEXT(2);
}

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> uop_load_memo_table(std::index_sequence<I...>) {
    return {{G(gadget_uop_load_memo<kUopLoadUops[I / 12], kUopMemoLoads[I / 6 % 2], I / 3 % 2 != 0, I % 3 + 1>)...}};
}

// ---- a register-only instruction and a store after it as one gadget ----
// [the instruction's word (as a pair member's)][the store's word (as a
// two-access gadget's, holding the store's address: see second_pc)].
// Fwd: 1 the stored register, 2 the store's base is the register the
// instruction wrote, handed on in a host register.  A store that cannot be
// done leaves to the loop at the store with the instruction done, where
// the store runs alone and its fault names it.  (A value worked out right before it is stored: a
// counter, a flag, an argument put in its stack slot.)
constexpr int kUopStoreOps[] = {S8, S4, S1, S2, S8R, S8RS};
constexpr unsigned kUopStoreStores = sizeof(kUopStoreOps) / sizeof(kUopStoreOps[0]);

template <int O>
static GADGET(gadget_uop_store_slow) {
    // (Its probe may miss: no page to share after it, see tlb_fast_memo.)
    sl2 = MEMO_NO_PAGE;
    uint64_t v = f->cpu.regs[clean_reg_byte(ip + 1, 0)];
    if (!mem_write<op_size(O)>(f, t, addr, &v)) {
        f->cpu.pc = second_pc(f, ip + 1, op_mode(O));
        LEAVE(INT_NONE);
    }
    value = v;
    NEXT(2);
}

template <unsigned U, int O, unsigned Fwd>
static GADGET(gadget_uop_store) {
    uint64_t r = pair_ops::uop<U>(f, ip);
    registers_written_before_access();
    uint64_t a = mem2_address<O, Fwd == 2>(f, ip + 1, r);
    void* p;
    // (The slow member needs no incoming value: it is handed the result.)
    if (__builtin_expect(!tlb_fast<true, op_size(O)>(t, a, &p), 0))
        [[clang::musttail]] return gadget_uop_store_slow<O>(GADGET_FREE f, ip, t, r, a & GUEST_ADDR_MASK SLOTS);
    uint64_t v = Fwd == 1 ? r : f->cpu.regs[clean_reg_byte(ip + 1, 0)];
    memcpy(p, &v, op_size(O));
    value = v;
    addr = a;
    NEXT(2);
}

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> uop_store_table(std::index_sequence<I...>) {
    return {{G(gadget_uop_store<kUopLoadUops[I / (3 * kUopStoreStores)], kUopStoreOps[I / 3 % kUopStoreStores],
                                (unsigned)(I % 3)>)...}};
}

// The same with a word or doubleword store at an immediate offset of a run
// sharing one probe (Memo: MEMO_TAKE or MEMO_SHARE; a store's probe grants
// both).
constexpr int kUopMemoStores[] = {S8, S4};
template <unsigned U, int O, unsigned Fwd, unsigned Memo>
static GADGET(gadget_uop_store_memo) {
    uint64_t r = pair_ops::uop<U>(f, ip);
    registers_written_before_access();
    uint64_t a = mem2_address<O, Fwd == 2>(f, ip + 1, r);
    void* p;
    if (__builtin_expect(!tlb_fast_memo<Memo, true, op_size(O)>(t, a, &p, sl2, sl3), 0))
        [[clang::musttail]] return gadget_uop_store_slow<O>(GADGET_FREE f, ip, t, r, a & GUEST_ADDR_MASK SLOTS);
    uint64_t v = Fwd == 1 ? r : f->cpu.regs[clean_reg_byte(ip + 1, 0)];
    memcpy(p, &v, op_size(O));
    value = v;
    addr = a;
    NEXT(2);
}

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> uop_store_memo_table(std::index_sequence<I...>) {
    return {{G(gadget_uop_store_memo<kUopLoadUops[I / 12], kUopMemoStores[I / 6 % 2], (unsigned)(I / 2 % 3),
                                     I % 2 ? MEMO_SHARE : MEMO_TAKE>)...}};
}

// ---- two adjacent pairs of X or of Q registers as one gadget ----
// [first's word][second's word], each word as a pair's (Rt byte 0, Rn
// byte 1, Rt2 byte 2, the scaled offset in bits 32-63), with an offset,
// pre- or post-index; no X register is 31 but the bases (SP).  Byte 3 of
// the first's word and of the second's hold the low and high byte of the
// second's address as second_pc keeps it.  The first's writeback is done before the second reads its
// base.  Faults as for two single accesses: the first's is reported from
// the gadget with nothing done, the second leaves to the loop at its own
// address with the first done.  (Prologues and epilogues save and restore
// registers by runs of pairs of X registers; memset and memcpy move runs
// of pairs of Q registers.)
enum PairOp { LDP_OFF, LDP_PRE, LDP_POST, STP_OFF, STP_PRE, STP_POST, Q_PAIR = 6, PAIR_OPS = 12 };
constexpr bool pop_q(int o) { return o >= Q_PAIR; }
constexpr bool pop_store(int o) { return o % Q_PAIR >= STP_OFF; }
constexpr int pop_mode(int o) { return o % 3 == 0 ? OFF : o % 3 == 1 ? PRE : POST; }
constexpr unsigned pop_bytes(int o) { return pop_q(o) ? 32 : 16; }

template <int O>
static inline uint64_t pair2_address(struct jit_frame* f, const uint64_t* w, uint64_t* base) {
    uint64_t b = rsp(f, clean_reg_byte(w, 1));
    *base = b;
    return pop_mode(O) == POST ? b : b + (int64_t)(int32_t)word_hi32(w);
}

template <int O>
static inline void pair2_writeback(struct jit_frame* f, const uint64_t* w, uint64_t a, uint64_t base) {
    if (pop_mode(O) == PRE) wsp(f, clean_reg_byte(w, 1), a);
    if (pop_mode(O) == POST) wsp(f, clean_reg_byte(w, 1), base + (int64_t)(int32_t)word_hi32(w));
}

// The access at host address p, or (Slow) at guest address a through the
// TLB's whole paths: false on a fault.
template <int O, bool Slow>
static inline bool pair2_access(struct jit_frame* f, struct tlb* t, const uint64_t* w, void* p, uint64_t a) {
    unsigned rt = clean_reg_byte(w, 0), rt2 = clean_reg_byte(w, 2);
    if (pop_q(O)) {
        vreg* v1 = &f->cpu.vregs[rt];
        vreg* v2 = &f->cpu.vregs[rt2];
        uint8_t buf[32];
        if (pop_store(O)) {
            uint8_t* to = Slow ? buf : static_cast<uint8_t*>(p);
            memcpy(to, v1->b, 16);
            memcpy(to + 16, v2->b, 16);
            return !Slow || mem_write<32>(f, t, a, buf);
        }
        const uint8_t* from = Slow ? buf : static_cast<const uint8_t*>(p);
        if (Slow && !mem_read<32>(f, t, a, buf)) return false;
        vreg r1, r2;
        memcpy(r1.b, from, 16);
        memcpy(r2.b, from + 16, 16);
        vreg_store(v1, r1);
        vreg_store(v2, r2);
        return true;
    }
    uint64_t v[2];
    if (pop_store(O)) {
        v[0] = f->cpu.regs[rt];
        v[1] = f->cpu.regs[rt2];
        if (Slow) return mem_write<16>(f, t, a, v);
        memcpy(p, v, 16);
    } else {
        if (Slow) {
            if (!mem_read<16>(f, t, a, v)) return false;
        } else {
            memcpy(v, p, 16);
        }
        f->cpu.regs[rt] = v[0];
        f->cpu.regs[rt2] = v[1];
    }
    return true;
}

template <int O1, int O2>
static GADGET(gadget_pair2_second) {
    uint64_t base;
    uint64_t a = pair2_address<O2>(f, ip + 1, &base);
    if (!pair2_access<O2, true>(f, t, ip + 1, nullptr, a & GUEST_ADDR_MASK)) {
        int16_t d = (int16_t)(word_byte(ip, 3) | word_byte(ip + 1, 3) << 8);
        f->cpu.pc = f->last_block->start + 4 * (int64_t)d;
        LEAVE(INT_NONE);
    }
    pair2_writeback<O2>(f, ip + 1, a, base);
    NEXT(2);
}

// The slow members compute their addresses again, so they are handed the
// address rather than the incoming value and address registers: with those
// dead from the start, the four words moved fit the scratch registers and
// the gadget saves and restores no callee-saved one.
#define PAIR2_SECOND()                                                                       \
    do {                                                                                     \
        uint64_t base2_;                                                                     \
        uint64_t a2_ = pair2_address<O2>(f, ip + 1, &base2_);                                \
        void* p2_;                                                                           \
        if (__builtin_expect(!tlb_fast<pop_store(O2), pop_bytes(O2)>(t, a2_, &p2_), 0))       \
            [[clang::musttail]] return gadget_pair2_second<O1, O2>(GADGET_FREE f, ip, t, a2_, a2_ SLOTS);     \
        pair2_access<O2, false>(f, t, ip + 1, p2_, 0);                                       \
        pair2_writeback<O2>(f, ip + 1, a2_, base2_);                                         \
        value = a2_;                                                                         \
        addr = a2_;                                                                          \
        NEXT(2);                                                                             \
    } while (0)

template <int O1, int O2>
static GADGET(gadget_pair2_first) {
    uint64_t base;
    uint64_t a = pair2_address<O1>(f, ip, &base);
    if (!pair2_access<O1, true>(f, t, ip, nullptr, a & GUEST_ADDR_MASK)) return mem_fault(f, ip, t, pop_store(O1));
    pair2_writeback<O1>(f, ip, a, base);
    PAIR2_SECOND();
}

template <int O1, int O2>
static GADGET(gadget_pair2) {
    uint64_t base;
    uint64_t a = pair2_address<O1>(f, ip, &base);
    void* p;
    if (__builtin_expect(!tlb_fast<pop_store(O1), pop_bytes(O1)>(t, a, &p), 0))
        [[clang::musttail]] return gadget_pair2_first<O1, O2>(GADGET_FREE f, ip, t, a, a SLOTS);
    pair2_access<O1, false>(f, t, ip, p, 0);
    pair2_writeback<O1>(f, ip, a, base);
    PAIR2_SECOND();
}

// A function's prologue as compilers lay it out,
//   STP Xt, Xt2, [SP, #-n]!; MOV X29, SP; then a pair of X registers,
// as one gadget with pair2's words: the first pair's, then the second's.
// The frame pointer is set from the first's writeback, before the second
// runs (and may fault, leaving with the first and the MOV done).
template <int O2>
static GADGET(gadget_prologue_first) {
    constexpr int O1 = STP_PRE;
    uint64_t base;
    uint64_t a = pair2_address<O1>(f, ip, &base);
    if (!pair2_access<O1, true>(f, t, ip, nullptr, a & GUEST_ADDR_MASK)) return mem_fault(f, ip, t, 1);
    pair2_writeback<O1>(f, ip, a, base);
    f->cpu.regs[29] = a;
    PAIR2_SECOND();
}

template <int O2>
static GADGET(gadget_prologue) {
    constexpr int O1 = STP_PRE;
    uint64_t base;
    uint64_t a = pair2_address<O1>(f, ip, &base);
    void* p;
    if (__builtin_expect(!tlb_fast<true, 16>(t, a, &p), 0))
        [[clang::musttail]] return gadget_prologue_first<O2>(GADGET_FREE f, ip, t, a, a SLOTS);
    pair2_access<O1, false>(f, t, ip, p, 0);
    pair2_writeback<O1>(f, ip, a, base);
    f->cpu.regs[29] = a;
    PAIR2_SECOND();
}
#undef PAIR2_SECOND

template <size_t... I>
static std::array<uint64_t, sizeof...(I)> pair2_table(std::index_sequence<I...>) {
    // (Pairs of X and Q registers are not mixed.)
    return {{G(gadget_pair2<(int)(I / 36 * Q_PAIR + I % 36 / 6), (int)(I / 36 * Q_PAIR + I % 6)>)...}};
}

// ---- exclusives and ordered accesses: address is x[Rn] (31 = SP) ----
template <unsigned Size, bool Pair>
static GADGET(gadget_ldxr) {
    uint64_t a = rsp(f, RN) & GUEST_ADDR_MASK;
    uint8_t buf[2 * Size];
    if (!mem_read<(Pair ? 2 : 1) * Size>(f, t, a, buf)) return mem_fault(f, ip, t, 0);
    uint64_t v1 = 0, v2 = 0;
    memcpy(&v1, buf, Size);
    if (Pair) memcpy(&v2, buf + Size, Size);
    f->cpu.excl_addr = a;
    f->cpu.excl_value = v1;
    f->cpu.excl_value_hi = v2;
    wx(f, RT, v1);
    if (Pair) wx(f, fld(ip[0], 24, 5), v2);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    NEXT(1);
}

static constexpr int size_code(unsigned size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3; }

// STXR Ws, Xt, [Xn]: Rs in bits 16-20 receives the status.
template <unsigned Size, bool Pair>
static GADGET(gadget_stxr) {
    uint64_t a = rsp(f, RN) & GUEST_ADDR_MASK;
    unsigned rs = RM;
    uint64_t v1 = rx(f, RT), v2 = Pair ? rx(f, fld(ip[0], 24, 5)) : 0;
    int status = 1;
    if (f->cpu.excl_addr == a) {
        int rc;
        if (Pair)
            rc = c_stxp_cas(t, a, f->cpu.excl_value, f->cpu.excl_value_hi, v1, v2, size_code(Size));
        else
            rc = c_stxr_cas(t, a, f->cpu.excl_value, v1, size_code(Size));
        if (rc < 0) {
            f->cpu.fault_addr = a;
            f->cpu.fault_is_write = 1;
            f->cpu.fault_unaligned = rc == -2;
            LEAVE(INT_GPF);
        }
        status = rc;
    }
    f->cpu.excl_addr = ~0ull;
    wx(f, rs, (uint64_t)status);
    addr = a;
    NEXT(1);
}

template <unsigned Size>
static GADGET(gadget_ldar) {
    uint64_t a = rsp(f, RN) & GUEST_ADDR_MASK;
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, a, &v)) return mem_fault(f, ip, t, 0);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wx(f, RT, v);
    NEXT(1);
}

template <unsigned Size>
static GADGET(gadget_stlr) {
    uint64_t a = rsp(f, RN) & GUEST_ADDR_MASK;
    uint64_t v = rx(f, RT);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!mem_write<Size>(f, t, a, &v)) return mem_fault(f, ip, t, 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    addr = a;
    NEXT(1);
}

// LSE: Rs (16-20) operand, Rt receives the old value; op in bits 24-27.
template <unsigned Size>
static GADGET(gadget_atomic_rmw) {
    uint64_t a = rsp(f, RN) & GUEST_ADDR_MASK;
    uint64_t old;
    if (int rc = c_atomic_rmw(t, a, rx(f, RM), size_code(Size), (int)fld(ip[0], 24, 4), &old); rc < 0) {
        f->cpu.fault_addr = a;
        f->cpu.fault_is_write = 1;
        f->cpu.fault_unaligned = rc == -2;
        LEAVE(INT_GPF);
    }
    wx(f, RT, old);
    addr = a;
    NEXT(1);
}

// CAS Rs, Rt, [Xn]: Rs compare value and result.
template <unsigned Size>
static GADGET(gadget_cas) {
    uint64_t a = rsp(f, RN) & GUEST_ADDR_MASK;
    unsigned rs = RM;
    uint64_t old;
    if (int rc = c_atomic_cas(t, a, rx(f, rs), rx(f, RT), size_code(Size), &old); rc < 0) {
        f->cpu.fault_addr = a;
        f->cpu.fault_is_write = 1;
        f->cpu.fault_unaligned = rc == -2;
        LEAVE(INT_GPF);
    }
    wx(f, rs, old);
    addr = a;
    NEXT(1);
}

// CASP Rs, Rs+1, Rt, Rt+1, [Xn].
template <unsigned Size>
static GADGET(gadget_casp) {
    uint64_t a = rsp(f, RN) & GUEST_ADDR_MASK;
    unsigned rs = RM, rt = RT;
    uint64_t e1 = rx(f, rs), e2 = rx(f, rs + 1), n1 = rx(f, rt), n2 = rx(f, rt + 1);
    uint64_t o1, o2;
    int rc;
    if (Size == 8) {
        rc = c_atomic_cas128(t, a, e1, e2, n1, n2, &o1, &o2);
    } else {
        uint64_t old = 0;
        rc = a % 8 ? -2 : c_atomic_cas(t, a, (e2 << 32) | (uint32_t)e1, (n2 << 32) | (uint32_t)n1, 3, &old);
        o1 = (uint32_t)old;
        o2 = old >> 32;
    }
    if (rc < 0) {
        f->cpu.fault_addr = a;
        f->cpu.fault_is_write = 1;
        f->cpu.fault_unaligned = rc == -2;
        LEAVE(INT_GPF);
    }
    wx(f, rs, o1);
    wx(f, rs + 1, o2);
    addr = a;
    NEXT(1);
}

// LD1-LD4 / ST1-ST4 (multiple structures): word: Vt 0-4, Rn 8-12, Rm 16-20,
// count 24-26, size 27-28, Q 29, registers per structure 30-32 (1 for LD1 forms),
// writeback 33 (Rm 31 = immediate of the total size).
template <bool Store>
static GADGET(gadget_simd_struct) {
    uint64_t w = ip[0];
    unsigned vt = RT, count = fld(w, 24, 3), size = fld(w, 27, 2), per = fld(w, 30, 3);
    bool q = fld(w, 29, 1);
    const unsigned rn = RN;
    uint64_t base = rsp(f, rn);
    uint64_t a = base;
    unsigned bytes_per_reg = q ? 16 : 8;
    unsigned total = count * bytes_per_reg;
    if (per == 1) {
        // LD1/ST1 with 1-4 consecutive registers: plain copies.
        for (unsigned i = 0; i < count; i++) {
            uint64_t ga = (a + i * bytes_per_reg) & GUEST_ADDR_MASK;
            vreg* v = &f->cpu.vregs[(vt + i) % 32];
            if (Store) {
                bool ok = q ? mem_write<16>(f, t, ga, v->b) : mem_write<8>(f, t, ga, v->b);
                if (!ok) return mem_fault(f, ip, t, 1);
            } else {
                vreg tmp = {};
                bool ok = q ? mem_read<16>(f, t, ga, tmp.b) : mem_read<8>(f, t, ga, tmp.b);
                if (!ok) return mem_fault(f, ip, t, 0);
                vreg_store(v, tmp);
            }
        }
    } else {
        int rc = Store ? c_simd_store_interleaved(f, t, a & GUEST_ADDR_MASK, vt, per, size, q)
                       : c_simd_load_interleaved(f, t, a & GUEST_ADDR_MASK, vt, per, size, q);
        if (rc < 0) return mem_fault(f, ip, t, Store ? 1 : 0);
    }
    if (fld(w, 33, 1)) {
        unsigned rm = RM;
        wsp(f, RN, base + (rm == 31 ? total : rx(f, rm)));
    }
    NEXT(1);
}

// LD1-4 / ST1-4 (single structure) and LDnR: Vt 0-4, Rn 8-12, Rm 16-20,
// count 24-26, element size code 27-28, index 29-32, replicate 33, Q 34, writeback 35.
template <bool Store>
static GADGET(gadget_simd_single) {
    uint64_t w = ip[0];
    unsigned vt = RT, count = fld(w, 24, 3), sz = fld(w, 27, 2), index = fld(w, 29, 4);
    bool rep = fld(w, 33, 1), q = fld(w, 34, 1);
    unsigned esize = 1u << sz;
    const unsigned rn = RN;
    uint64_t base = rsp(f, rn);
    uint8_t buf[32];
    unsigned total = count * esize;
    uint64_t ga = base & GUEST_ADDR_MASK;
    if (Store) {
        for (unsigned i = 0; i < count; i++) memcpy(buf + i * esize, f->cpu.vregs[(vt + i) % 32].b + index * esize, esize);
        bool ok = true;
        for (unsigned i = 0; i < total && ok; i += esize) {
            switch (esize) {
                case 1: ok = mem_write<1>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
                case 2: ok = mem_write<2>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
                case 4: ok = mem_write<4>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
                default: ok = mem_write<8>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
            }
        }
        if (!ok) return mem_fault(f, ip, t, 1);
    } else {
        bool ok = true;
        for (unsigned i = 0; i < total && ok; i += esize) {
            switch (esize) {
                case 1: ok = mem_read<1>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
                case 2: ok = mem_read<2>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
                case 4: ok = mem_read<4>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
                default: ok = mem_read<8>(f, t, (ga + i) & GUEST_ADDR_MASK, buf + i); break;
            }
        }
        if (!ok) return mem_fault(f, ip, t, 0);
        for (unsigned i = 0; i < count; i++) {
            vreg* v = &f->cpu.vregs[(vt + i) % 32];
            if (rep) {
                vreg r = {};
                unsigned n = (q ? 16 : 8) / esize;
                for (unsigned j = 0; j < n; j++) memcpy(r.b + j * esize, buf + i * esize, esize);
                *v = r;
            } else {
                memcpy(v->b + index * esize, buf + i * esize, esize);
            }
        }
    }
    if (fld(w, 35, 1)) {
        unsigned rm = RM;
        wsp(f, RN, base + (rm == 31 ? total : rx(f, rm)));
    }
    NEXT(1);
}

// A byte table filled from a string up to its terminating zero, as C
// libraries' span and break functions (strspn, strcspn, strpbrk) build
// theirs:
//
//     1: ldrb  wA, [xB], #1
//        strb  wC, [xD, wA, uxtw]
//        cbnz  wA, 1b
//
// as one gadget that runs the loop itself: apart, each byte of the set
// costs three transfers.  [gadget][A byte 0, B byte 1, C byte 2, D byte 3]
// [the LDRB's address].  Each byte is loaded, its base stepped and its
// entry stored in the instructions' order, so a string that runs into the
// table reads what the loop wrote.  Where neither C nor D is A or B and
// the table's 256 bytes lie in one page the probe takes for writing, the
// table is probed once and the string once a page, and the bytes go by on
// host pointers with A and B in host registers; any other byte goes as
// the instructions take it.  A load that faults names the LDRB, the bytes
// before it done; a store the inline probe does not take (a page not in
// the TLB, a code page, a fault) leaves to the loop at the STRB with its
// byte loaded, and the store runs on its own there.  After some
// kByteMarkRun bytes a string still going on leaves at the LDRB, so that
// the loop's poke checks still come.
constexpr unsigned kByteMarkRun = 4096;
static GADGET(gadget_byte_mark_loop) {
    const unsigned ra = clean_reg_byte(ip, 0), rb = clean_reg_byte(ip, 1), rc = clean_reg_byte(ip, 2);
    const unsigned rd = clean_reg_byte(ip, 3);
    const bool apart = rc != ra && rc != rb && rd != ra && rd != rb;
    void* p;
    for (unsigned n = 0; n < kByteMarkRun;) {
        if (apart && tlb_fast<true, 256>(t, f->cpu.regs[rd], &p)) {
            uint8_t* const table = static_cast<uint8_t*>(p);
            const uint8_t c = rc == 31 ? 0 : (uint8_t)f->cpu.regs[rc];
            uint64_t from = f->cpu.regs[rb], last = f->cpu.regs[ra];
            while (n < kByteMarkRun && tlb_fast<false, 1>(t, from, &p)) {
                const uint8_t* q = static_cast<const uint8_t*>(p);
                const unsigned left = 4096 - (unsigned)(from & 0xfff);
                for (unsigned i = 0; i < left; i++) {
                    uint8_t v = q[i];
                    table[v] = c;
                    if (!v) {
                        f->cpu.regs[rb] = from + i + 1;
                        f->cpu.regs[ra] = 0;
                        NEXT(2);
                    }
                    last = v;
                }
                from += left;
                n += left;
            }
            f->cpu.regs[rb] = from;
            f->cpu.regs[ra] = last;
            if (n >= kByteMarkRun) break;
        }
        // One byte as the instructions take it: its page is not in the
        // TLB, or the table does not lie in one page, or C or D is A or B.
        uint64_t from = f->cpu.regs[rb];
        uint64_t v = 0;
        if (__builtin_expect(tlb_fast<false, 1>(t, from, &p), 1))
            v = *static_cast<const uint8_t*>(p);
        else if (!mem_read<1>(f, t, from & GUEST_ADDR_MASK, &v))
            return mem_fault(f, ip, t, 0);
        f->cpu.regs[rb] = from + 1;
        f->cpu.regs[ra] = v;
        // (Read after the load's writes: D or C may be A or B.)
        uint64_t to = f->cpu.regs[rd] + v;
        if (__builtin_expect(!tlb_fast<true, 1>(t, to, &p), 0)) {
            f->cpu.pc = ip[1] + 4;
            LEAVE(INT_NONE);
        }
        *static_cast<uint8_t*>(p) = rc == 31 ? 0 : (uint8_t)f->cpu.regs[rc];
        if (!v) NEXT(2);
        n++;
    }
    f->cpu.pc = ip[1];
    LEAVE(INT_NONE);
}

// ---- decoder ----

// The members of address form M with a forwarded base or index (fwd 1,
// 3: every size and kind) or stored register (fwd 2).
template <int M, unsigned F>
static uint64_t forwarded_member(unsigned size_log2, unsigned opc) {
    if constexpr (F == 2) {
        static const uint64_t data[4] = {G(gadget_mem<1, ZX, true, M, true, 2>), G(gadget_mem<2, ZX, true, M, true, 2>),
                                         G(gadget_mem<4, ZX, true, M, true, 2>), G(gadget_mem<8, ZX, true, M, true, 2>)};
        return data[size_log2];
    } else {
#define FROW(S)                                                                                                    \
    {G(gadget_mem<S, ZX, true, M, true, F>), G(gadget_mem<S, ZX, false, M, true, F>),                            \
     G(gadget_mem<S, SX64, false, M, true, F>), G(gadget_mem<S, SX32, false, M, true, F>)}
        static const uint64_t address[4][4] = {
            FROW(1), FROW(2), FROW(4), {G(gadget_mem<8, ZX, true, M, true, F>), G(gadget_mem<8, ZX, false, M, true, F>), 0, 0}};
#undef FROW
        return address[size_log2][opc];
    }
}
template <int M>
static uint64_t forwarded_mode(unsigned size_log2, unsigned opc, unsigned fwd) {
    if (fwd == 1) return forwarded_member<M, 1>(size_log2, opc);
    if (fwd == 2) return forwarded_member<M, 2>(size_log2, opc);
    if constexpr (M != OFF) return forwarded_member<M, 3>(size_log2, opc);
    return 0;
}
// Members for a general register Rt (not 31) taking an operand from the
// value register (fwd, see fwd_access), of the immediate-offset and
// register-offset forms.
static uint64_t forwarded_gadget(int mode, unsigned size_log2, unsigned opc, unsigned fwd) {
    switch (mode) {
        case OFF: return forwarded_mode<OFF>(size_log2, opc, fwd);
        case REG: return forwarded_mode<REG>(size_log2, opc, fwd);
        case REGU: return forwarded_mode<REGU>(size_log2, opc, fwd);
        case REGS: return forwarded_mode<REGS>(size_log2, opc, fwd);
        case REGL: return forwarded_mode<REGL>(size_log2, opc, fwd);
        case REGUL: return forwarded_mode<REGUL>(size_log2, opc, fwd);
        default: return forwarded_mode<REGSL>(size_log2, opc, fwd);
    }
}

// Which operand of an access of a general register Rt (not 31) with an
// immediate offset, or a register one (index rm, not 31), the value
// register can stand in for: 1 the base, 2 a store's Rt, 3 the index, 0
// none.
static unsigned fwd_access(const struct gen_state* s, unsigned kind, unsigned rt, unsigned rn, unsigned rm = 31) {
    if (s->fwd_reg == GEN_NO_REG || rt == 31) return 0;
    if (rn == s->fwd_reg) return 1;
    if (kind == 0 && rt == s->fwd_reg) return 2;
    return rm == s->fwd_reg ? 3 : 0;
}

template <int M>
static uint64_t int_gadget(unsigned size_log2, unsigned opc, bool fast = false) {
    // opc: 0 store, 1 load zx, 2 load sx64, 3 load sx32 (size < 8).
#define ROW(S, F)                                                                                                     \
    {G(gadget_mem<S, ZX, true, M, F>), G(gadget_mem<S, ZX, false, M, F>), G(gadget_mem<S, SX64, false, M, F>),         \
     G(gadget_mem<S, SX32, false, M, F>)}
    static const uint64_t table[2][4][4] = {
        {ROW(1, false), ROW(2, false), ROW(4, false),
         {G(gadget_mem<8, ZX, true, M>), G(gadget_mem<8, ZX, false, M>), 0, 0}},
        {ROW(1, true), ROW(2, true), ROW(4, true),
         {G(gadget_mem<8, ZX, true, M, true>), G(gadget_mem<8, ZX, false, M, true>), 0, 0}}};
#undef ROW
    return table[fast][size_log2][opc];
}

// gadget_mem_size_step's members: opc as for int_gadget.
static uint64_t size_step_gadget(unsigned size_log2, unsigned opc) {
#define SROW(S)                                                                                                    \
    {G(gadget_mem_size_step<S, ZX, true>), G(gadget_mem_size_step<S, ZX, false>),                                \
     G(gadget_mem_size_step<S, SX64, false>), G(gadget_mem_size_step<S, SX32, false>)}
    static const uint64_t table[4][4] = {
        SROW(1), SROW(2), SROW(4), {G(gadget_mem_size_step<8, ZX, true>), G(gadget_mem_size_step<8, ZX, false>), 0, 0}};
#undef SROW
    return table[size_log2][opc];
}

template <int M>
static uint64_t simd_gadget(unsigned size_log2, bool store) {
    static const uint64_t table[5][2] = {
        {G(gadget_mem_simd<1, false, M>), G(gadget_mem_simd<1, true, M>)},
        {G(gadget_mem_simd<2, false, M>), G(gadget_mem_simd<2, true, M>)},
        {G(gadget_mem_simd<4, false, M>), G(gadget_mem_simd<4, true, M>)},
        {G(gadget_mem_simd<8, false, M>), G(gadget_mem_simd<8, true, M>)},
        {G(gadget_mem_simd<16, false, M>), G(gadget_mem_simd<16, true, M>)},
    };
    return table[size_log2][store];
}

static uint64_t mode_gadget(int mode, bool simd, unsigned size_log2, unsigned opc, bool fast = false) {
    switch (mode) {
        case OFF: return simd ? simd_gadget<OFF>(size_log2, opc == 0) : int_gadget<OFF>(size_log2, opc, fast);
        case PRE: return simd ? simd_gadget<PRE>(size_log2, opc == 0) : int_gadget<PRE>(size_log2, opc, fast);
        case POST: return simd ? simd_gadget<POST>(size_log2, opc == 0) : int_gadget<POST>(size_log2, opc, fast);
        case REG: return simd ? simd_gadget<REG>(size_log2, opc == 0) : int_gadget<REG>(size_log2, opc, fast);
        case REGU: return simd ? simd_gadget<REGU>(size_log2, opc == 0) : int_gadget<REGU>(size_log2, opc, fast);
        case REGS: return simd ? simd_gadget<REGS>(size_log2, opc == 0) : int_gadget<REGS>(size_log2, opc, fast);
        case REGL: return simd ? simd_gadget<REGL>(size_log2, opc == 0) : int_gadget<REGL>(size_log2, opc, fast);
        case REGUL: return simd ? simd_gadget<REGUL>(size_log2, opc == 0) : int_gadget<REGUL>(size_log2, opc, fast);
        case REGSL: return simd ? simd_gadget<REGSL>(size_log2, opc == 0) : int_gadget<REGSL>(size_log2, opc, fast);
        default: return simd ? simd_gadget<LIT>(size_log2, opc == 0) : int_gadget<LIT>(size_log2, opc, fast);
    }
}

// A general-register load (kind 1-3) leaves the value it wrote to Rt in the
// value register, for the next instruction to take, and a store (kind 0)
// the value it stored from Rt.  Not when a writeback of the same register
// follows the access.
static void mark_loaded(struct gen_state* s, bool simd, unsigned, unsigned rt, unsigned rn, int mode) {
    if (simd || rt == 31) return;
    if ((mode == PRE || mode == POST) && rt == rn) return;
    s->value_reg = rt;
}

// ---- runs of accesses sharing one probe (see tlb_fast_memo) ----
template <size_t I>
constexpr unsigned memo_table_store = I / 9 % 2;
template <size_t I>
constexpr unsigned memo_table_fwd = I / 3 % 3 == 2 && !memo_table_store<I> ? 0 : I / 3 % 3;
template <size_t I>
constexpr unsigned memo_table_kind = memo_table_store<I> && I % 3 + 1 == MEMO_TAKE_RW ? MEMO_TAKE : I % 3 + 1;
template <size_t... I>
static std::array<uint64_t, sizeof...(I)> mem_memo_table(std::index_sequence<I...>) {
    return {{G(gadget_mem_memo<1u << (I / 18), memo_table_store<I> != 0, memo_table_fwd<I>, memo_table_kind<I>>)...}};
}

// Emits the gadget of an access off base register rn as one of a run:
// sharing the page the run's first access took when rn is that access's
// base too (a store then has the first access take it for writes), else
// taking the page itself and starting a run.  (The bases need not hold
// the same value: each sharing access checks its own page.)
static void memo_join(struct gen_state* s, unsigned rn, bool store, uint64_t share, uint64_t take, uint64_t take_rw) {
    if (s->memo_reg == rn) {
        if (store && s->memo_taker_rw && !s->overflow) {
            s->block->words[s->memo_taker] = s->memo_taker_rw;
            s->memo_taker_rw = 0;
        }
        gen(s, share);
    } else {
        s->memo_reg = rn;
        s->memo_taker = s->size;
        s->memo_taker_rw = take_rw;
        gen(s, take);
    }
    s->memo_step = true;
}
// A load into its own base ends the run: what comes next is off another
// address.
static void memo_after(struct gen_state* s, bool store, unsigned rt, unsigned rn) {
    if (!store && rt == rn) s->memo_reg = GEN_NO_REG;
}
static bool memo_possible() { return !g_trace_highbits && !watch_armed(); }

// An immediate-offset access of a general register Rt (not 31), zero-
// extending loads and stores (kind 1, 0), as one of a run: true when
// emitted (the word too).
static bool gen_memo_access(struct gen_state* s, unsigned kind, unsigned size_log2, unsigned rt, unsigned rn, unsigned fwd,
                            uint64_t word) {
    if (kind > 1 || rt == 31 || fwd > 2 || !memo_possible()) return false;
    bool store = kind == 0;
    static const auto table = mem_memo_table(std::make_index_sequence<4 * 2 * 3 * 3>());
    auto member = [&](unsigned memo) { return table[((size_log2 * 2 + store) * 3 + fwd) * 3 + memo - 1]; };
    memo_join(s, rn, store, member(MEMO_SHARE), member(MEMO_TAKE), store ? 0 : member(MEMO_TAKE_RW));
    gen(s, word);
    memo_after(s, store, rt, rn);
    return true;
}

// Classifies size/opc of the single-register forms: returns false for
// unallocated encodings; prefetch sets *prefetch.
static bool classify(uint32_t insn, bool* simd, unsigned* size_log2, unsigned* kind, bool* prefetch) {
    unsigned size = insn >> 30, opc = (insn >> 22) & 3;
    *simd = insn & (1u << 26);
    *prefetch = false;
    if (*simd) {
        *size_log2 = ((opc & 2) << 1) | size;
        if (*size_log2 > 4) return false;
        *kind = (opc & 1) ? 1 : 0;
        return true;
    }
    *size_log2 = size;
    if (opc == 0) *kind = 0;
    else if (opc == 1) *kind = 1;
    else if (size == 3) {
        if (opc == 2) {
            *prefetch = true;
            return true;
        }
        return false;
    } else if (size == 2) {
        if (opc == 3) return false;
        *kind = 2;
    } else {
        *kind = opc == 2 ? 2 : 3;
    }
    return true;
}

static int gen_ldst_exclusive(struct gen_state* s, uint32_t insn) {
    unsigned size = insn >> 30, o2 = (insn >> 23) & 1, L = (insn >> 22) & 1, o1 = (insn >> 21) & 1;
    unsigned rs = (insn >> 16) & 31, rt2 = (insn >> 10) & 31, rn = (insn >> 5) & 31, rt = insn & 31;
    unsigned bytes = 1u << size;
    auto pick4 = [&](uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return size == 0 ? a : size == 1 ? b : size == 2 ? c : d; };
    if (!o2 && !o1) {
        gen(s, L ? pick4(G(gadget_ldxr<1, false>), G(gadget_ldxr<2, false>), G(gadget_ldxr<4, false>), G(gadget_ldxr<8, false>))
                 : pick4(G(gadget_stxr<1, false>), G(gadget_stxr<2, false>), G(gadget_stxr<4, false>), G(gadget_stxr<8, false>)));
        gen(s, OW(rt, rn, rs, 0));
        return 1;
    }
    if (!o2 && o1) {
        if (size >= 2) {  // LDXP / STXP
            bool x = size == 3;
            if (L)
                gen(s, x ? G(gadget_ldxr<8, true>) : G(gadget_ldxr<4, true>));
            else
                gen(s, x ? G(gadget_stxr<8, true>) : G(gadget_stxr<4, true>));
            gen(s, OW(rt, rn, rs, 0) | ((uint64_t)rt2 << 24));
            return 1;
        }
        // CASP
        if (rt2 != 31 || (rs & 1) || (rt & 1)) return gen_undefined(s);
        gen(s, size == 1 ? G(gadget_casp<8>) : G(gadget_casp<4>));
        gen(s, OW(rt, rn, rs, 0));
        return 1;
    }
    if (o2 && !o1) {
        gen(s, L ? pick4(G(gadget_ldar<1>), G(gadget_ldar<2>), G(gadget_ldar<4>), G(gadget_ldar<8>))
                 : pick4(G(gadget_stlr<1>), G(gadget_stlr<2>), G(gadget_stlr<4>), G(gadget_stlr<8>)));
        gen(s, OW(rt, rn, 0, 0));
        return 1;
    }
    // CAS
    if (rt2 != 31) return gen_undefined(s);
    (void)bytes;
    gen(s, pick4(G(gadget_cas<1>), G(gadget_cas<2>), G(gadget_cas<4>), G(gadget_cas<8>)));
    gen(s, OW(rt, rn, rs, 0));
    return 1;
}

// A pair of X registers (LDP or STP, no register 31 but the base) or of Q
// registers with an offset, pre- or post-index: its PairOp and operand
// word, or -1.
static int pair2_op(uint32_t insn, uint64_t* word) {
    bool q = (insn & 0xfe000000) == 0xac000000;
    if ((insn & 0xfe000000) != 0xa8000000 && !q) return -1;
    unsigned mode_bits = (insn >> 23) & 3, L = (insn >> 22) & 1;
    unsigned rt = insn & 31, rn = (insn >> 5) & 31, rt2 = (insn >> 10) & 31;
    if (!q && (rt == 31 || rt2 == 31)) return -1;
    int64_t imm7 = (int64_t)((uint64_t)((insn >> 15) & 0x7f) << 57) >> 57;
    *word = OW(rt, rn, rt2, imm7 * (q ? 16 : 8));
    int m = mode_bits == 1 ? 2 : mode_bits == 3 ? 1 : 0;
    return (q ? Q_PAIR : 0) + (L ? LDP_OFF : STP_OFF) + m;
}

// Two adjacent pairs of X or of Q registers, the first `insn`, as one
// gadget: true when emitted (ip is then past the second).
static bool gen_pair2(struct gen_state* s, uint32_t insn) {
    if (g_trace_highbits || watch_armed()) return false;
    uint64_t w1, w2;
    uint32_t next;
    int o1 = pair2_op(insn, &w1);
    if (o1 < 0 || !gen_peek_next_insn(s->ip, s->tlb, &next)) return false;
    // A frame set up between the pairs: STP to SP with writeback, then
    // MOV X29, SP.
    constexpr uint32_t kMovX29Sp = 0x910003fd;
    bool frame = o1 == STP_PRE && ((insn >> 5) & 31) == 31 && next == kMovX29Sp;
    uint64_t second_at = s->ip;
    if (frame && !gen_peek_next_insn(s->ip + 4, s->tlb, &next)) return false;
    if (frame) second_at += 4;
    int o2 = pair2_op(next, &w2);
    if (o2 < 0 || pop_q(o1) != pop_q(o2)) return false;
    int64_t d = (int64_t)(second_at - s->block->start) / 4;
    if (d < INT16_MIN || d > INT16_MAX) return false;
    static const auto table = pair2_table(std::make_index_sequence<2 * 36>());
    static const uint64_t prologues[6] = {G(gadget_prologue<LDP_OFF>), G(gadget_prologue<LDP_PRE>),
                                          G(gadget_prologue<LDP_POST>), G(gadget_prologue<STP_OFF>),
                                          G(gadget_prologue<STP_PRE>), G(gadget_prologue<STP_POST>)};
    gen(s, frame ? prologues[o2] : table[(pop_q(o1) ? 36 : 0) + o1 % Q_PAIR * 6 + o2 % Q_PAIR]);
    gen(s, w1 | (uint64_t)(uint8_t)d << 24);
    gen(s, w2 | (uint64_t)(uint8_t)((uint16_t)(int16_t)d >> 8) << 24);
    s->ip = second_at + 4;
    return true;
}

static int gen_pair(struct gen_state* s, uint32_t insn) {
    unsigned opc = insn >> 30, mode_bits = (insn >> 23) & 3, L = (insn >> 22) & 1;
    bool simd = insn & (1u << 26);
    unsigned rt = insn & 31, rn = (insn >> 5) & 31, rt2 = (insn >> 10) & 31;
    int64_t imm7 = (int64_t)((uint64_t)((insn >> 15) & 0x7f) << 57) >> 57;
    int mode = mode_bits == 1 ? POST : mode_bits == 3 ? PRE : OFF;
    uint64_t g = 0;
    int64_t scale;
    const bool fast = rt != 31 && rt2 != 31;
#define PMF(Sz, E, St, F)                                                                  \
    (mode == OFF   ? G(gadget_pair<Sz, E, St, OFF, F>)                                     \
     : mode == PRE ? G(gadget_pair<Sz, E, St, PRE, F>)                                     \
                   : G(gadget_pair<Sz, E, St, POST, F>))
#define PM(Sz, E, St) (fast ? PMF(Sz, E, St, true) : PMF(Sz, E, St, false))
#define PS(Sz, St) \
    (mode == OFF ? G(gadget_pair_simd<Sz, St, OFF>) : mode == PRE ? G(gadget_pair_simd<Sz, St, PRE>) : G(gadget_pair_simd<Sz, St, POST>))
    if (simd) {
        if (opc == 3) return gen_undefined(s);
        scale = 4 << opc;
        if (opc == 0) g = L ? PS(4, false) : PS(4, true);
        else if (opc == 1) g = L ? PS(8, false) : PS(8, true);
        else g = L ? PS(16, false) : PS(16, true);
    } else {
        if (opc == 0) {
            scale = 4;
            g = L ? PM(4, ZX, false) : PM(4, ZX, true);
        } else if (opc == 1) {
            if (!L || mode_bits == 0) return gen_undefined(s);
            scale = 4;
            g = PM(4, SX64, false);
        } else if (opc == 2) {
            scale = 8;
            g = L ? PM(8, ZX, false) : PM(8, ZX, true);
        } else {
            return gen_undefined(s);
        }
    }
#undef PM
#undef PMF
#undef PS
    uint32_t csel;
    if (!simd && opc == 2 && L && mode == OFF && fast && rt != rt2 && !g_trace_highbits &&
        gen_peek_next_insn(s->ip, s->tlb, &csel) && (csel & 0xffe00c00) == 0x9a800000 && (csel >> 12 & 15) < 14 &&
        (csel & 31) != 31) {
        unsigned a = (csel >> 5) & 31, b = (csel >> 16) & 31, rd = csel & 31;
        if ((a == rt && b == rt2) || (a == rt2 && b == rt)) {
            static const auto members = pair_csel_table<false>(std::make_index_sequence<14>());
            static const auto fwd_members = pair_csel_table<true>(std::make_index_sequence<14>());
            bool fwd = rn != 31 && rn == s->fwd_reg;
            gen(s, (fwd ? fwd_members : members)[(a == rt2 ? 14 : 0) + (csel >> 12 & 15)]);
            gen(s, OW(rt, rn, rt2, imm7 * scale) | (uint64_t)rd << 24);
            s->ip += 4;
            s->value_reg = rd;
            return 1;
        }
    }
    gen(s, g);
    gen(s, OW(rt, rn, rt2, imm7 * scale));
    return 1;
}

static uint64_t rmw_gadget(unsigned size) {
    static const uint64_t t[4] = {G(gadget_atomic_rmw<1>), G(gadget_atomic_rmw<2>), G(gadget_atomic_rmw<4>), G(gadget_atomic_rmw<8>)};
    return t[size];
}

namespace {
// A switch's table load and the instructions after it, as the switch
// gadgets take them.
struct switch_form {
    unsigned rt, rn, rm, rl, rd, size_log2;
    bool scaled, sign;
    uint64_t base;
};
}  // namespace

// True when `insn`, at `at`, is LDRB/LDRH Wt, [Xn, Wm, UXTW {#1}]
// followed by ADR Xl; ADD Xd, Xl, Wt, {S,U}XT{B,H} #2; BR Xd (a switch's
// jump table).
static bool decode_switch(struct gen_state* s, uint64_t at, uint32_t insn, switch_form* w) {
    if ((insn & 0xbfe0ec00) != 0x38604800) return false;
    unsigned rt = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31, size_log2 = insn >> 30;
    uint32_t adr, add, br;
    // (Checking the registers after every instruction needs them apart.)
    if (g_trace_highbits || rt == 31 || rm == 31) return false;
    if (!gen_peek_next_insn(at + 4, s->tlb, &adr) || (adr & 0x9f000000) != 0x10000000) return false;
    unsigned rl = adr & 31;
    if (rl == 31 || rl == rt) return false;
    if (!gen_peek_next_insn(at + 8, s->tlb, &add) || (add & 0xffe01c00) != 0x8b200800) return false;
    unsigned option = (add >> 13) & 7, rd = add & 31;
    if ((option & 3) != size_log2 || ((add >> 16) & 31) != rt || ((add >> 5) & 31) != rl || rd == 31) return false;
    if (!gen_peek_next_insn(at + 12, s->tlb, &br) || br != (0xd61f0000u | (rd << 5))) return false;
    uint64_t imm = ((uint64_t)((adr >> 5) & 0x7ffff) << 2) | ((adr >> 29) & 3);
    *w = {rt, rn, rm, rl, rd, size_log2, ((insn >> 12) & 1) != 0, (option & 4) != 0,
          at + 4 + (uint64_t)((int64_t)(imm << 43) >> 43)};
    return true;
}

// The switch's operand word with room for `cases` case words (each must be
// a link the loop can chain, or the case would leave to the loop on every
// run) besides `other` links of its own, and the number it has room for.
static uint64_t switch_word(struct gen_state* s, const switch_form& w, uint32_t other, uint32_t* cases) {
    *cases = std::min(*cases, GEN_SUCCESSORS - s->successor_count - other);
    return w.rt | (w.rn << 8) | (w.rm << 16) | ((uint64_t)w.rl << 24) | ((uint64_t)w.rd << 32) | ((uint64_t)*cases << 40);
}

// No block starts at the words' first address (beyond any guest's reach):
// no word is chained before its case has run.
static void switch_case_words(struct gen_state* s, uint32_t cases) {
    for (uint32_t i = 0; i < cases; i++) gen_successor(s, 0, GUEST_ADDR_MASK);
}

// The switch from its table load on: one gadget that ends the block.  True
// when emitted (ip is then past the branch).
static bool gen_switch(struct gen_state* s, uint32_t insn) {
    switch_form w;
    if (!decode_switch(s, s->insn_ip, insn, &w)) return false;
    // As many case words as the range check in front of the load lets
    // through (CMP Wm/Xm, #n; B.HI), or a few without one.  A compiler
    // that keeps the table's address on the stack reloads it between the
    // check and the table load (LDR Xn, [..]; an interpreter's dispatch
    // under register pressure): the check is then one instruction further
    // back.  (The count only sizes the words: a case number beyond them
    // takes the branch cache.)
    uint32_t cases = 16, cmp, bhi, between;
    uint64_t check = s->insn_ip - 8;
    if (gen_peek_next_insn(s->insn_ip - 4, s->tlb, &between) && (between & 0xbfc00000) == 0xb9400000 &&
        (between & 31) != w.rm)
        check -= 4;
    if (gen_peek_next_insn(check + 4, s->tlb, &bhi) && (bhi & 0xff00001f) == 0x54000008 &&
        gen_peek_next_insn(check, s->tlb, &cmp) && (cmp & 0x7fc003ff) == (0x7100001fu | (w.rm << 5)))
        cases = std::min<uint32_t>(((cmp >> 10) & 0xfff) + 1, GEN_SWITCH_CASES);
    gen(s, switch_gadget(w.size_log2, w.scaled, w.sign, w.rt == w.rd));
    gen(s, switch_word(s, w, 0, &cases));
    gen(s, w.base);
    switch_case_words(s, cases);
    s->ip += 12;
    return true;
}

namespace {
// A range check and the switch behind it: the B.HI's target, the table
// load's address, and the reload of the table's register between them
// (when `reload`: LDR Xn, [Xb, #offset]).
struct checked_form {
    switch_form w;
    uint64_t branch_target, load_at;
    bool reload;
    unsigned rb;
    uint32_t offset;
};
}  // namespace

// The B.HI at `at` and the switch on `rn` after it, when it is one.
static bool decode_checked_switch(struct gen_state* s, uint64_t at, unsigned rn, uint64_t n, checked_form* c) {
    uint32_t bhi, load;
    if (n > 0xfff || !gen_peek_next_insn(at, s->tlb, &bhi) || (bhi & 0xff00001f) != 0x54000008 ||
        !gen_peek_next_insn(at + 4, s->tlb, &load))
        return false;
    c->branch_target = at + ((int64_t)((uint64_t)((bhi >> 5) & 0x7ffff) << 45) >> 43);
    c->load_at = at + 4;
    c->reload = false;
    if ((load & 0xffc00000) == 0xf9400000) {
        // LDR Xt, [Xb, #imm] of the table's register (not the compared one).
        unsigned rt = load & 31;
        if (rt == 31 || rt == rn) return false;
        c->reload = true;
        c->rb = (load >> 5) & 31;
        c->offset = ((load >> 10) & 0xfff) << 3;
        c->load_at = at + 8;
        if (!gen_peek_next_insn(c->load_at, s->tlb, &load) || !decode_switch(s, c->load_at, load, &c->w) ||
            c->w.rn != rt)
            return false;
    } else if (!decode_switch(s, c->load_at, load, &c->w)) {
        return false;
    }
    return c->w.rm == rn;
}

// LDRB Wt, [Xn, #off] (just decoded; ip is past it), optionally an
// ADD Xc, Xc, #imm that leaves Wt alone, then CMP Wt/Xt, #n; B.HI and a
// switch on Wt that reloads its table: an interpreter's dispatch, as one
// gadget.  True when emitted (the block ends there).
static bool gen_opcode_switch(struct gen_state* s, unsigned rt, unsigned rn, uint64_t off) {
    if (g_trace_highbits || rt == 31) return false;
    uint64_t at = s->ip;
    uint32_t insn;
    if (!gen_peek_next_insn(at, s->tlb, &insn)) return false;
    pair_ops::decoded step{};
    bool has_step = (insn & 0x7fc0001f) != 0x7100001f;
    if (has_step) {
        if (!pair_ops::classify(insn, at, &step) || step.uop != pair_ops::ADDI64 || step.rd == rt) return false;
        at += 4;
        if (!gen_peek_next_insn(at, s->tlb, &insn)) return false;
    }
    if ((insn & 0x7fc0001f) != 0x7100001f || ((insn >> 5) & 31) != rt) return false;
    bool sf = insn >> 31;
    uint64_t n = (insn >> 10) & 0xfff;
    checked_form c;
    if (!decode_checked_switch(s, at + 4, rt, n, &c) || !c.reload ||
        (int64_t)(c.load_at + 16 - s->block->start) > kBlockCodeSpan)
        return false;
    const switch_form& w = c.w;
    uint32_t cases = std::min<uint32_t>(n + 1, GEN_SWITCH_CASES);
    // The default's word is a link as well.
    if (s->successor_count >= GEN_SUCCESSORS) return false;
    uint64_t word = switch_word(s, w, 1, &cases);
    gen(s, opcode_switch_gadget(w.size_log2, w.scaled, w.sign, sf, w.rt == w.rd, has_step));
    gen(s, OW(rt, rn, 0, (int64_t)off));
    if (has_step) gen(s, step.word);
    gen(s, word | n << 48);
    gen(s, w.base);
    gen(s, c.load_at - 4);
    gen_successor(s, 0, c.branch_target);
    gen(s, c.rb | (uint64_t)c.offset << 32);
    switch_case_words(s, cases);
    s->ip = c.load_at + 16;
    return true;
}

bool gen_is_checked_switch(struct gen_state* s, uint64_t at, unsigned rn, uint64_t n) {
    checked_form c;
    return decode_checked_switch(s, at + 4, rn, n, &c);
}

bool gen_checked_switch(struct gen_state* s, bool sf, unsigned rn, uint64_t n) {
    checked_form c;
    if (!decode_checked_switch(s, s->ip, rn, n, &c) || (int64_t)(c.load_at + 16 - s->block->start) > kBlockCodeSpan)
        return false;
    const switch_form& w = c.w;
    uint32_t cases = std::min<uint32_t>(n + 1, GEN_SWITCH_CASES);
    // The default's word is a link as well.
    if (s->successor_count >= GEN_SUCCESSORS) return false;
    uint64_t word = switch_word(s, w, 1, &cases);
    bool dead = w.rt == w.rd;
    gen(s, c.reload ? reload_switch_gadget(w.size_log2, w.scaled, w.sign, sf, dead)
                    : checked_switch_gadget(w.size_log2, w.scaled, w.sign, sf, dead));
    gen(s, word | n << 48);
    gen(s, w.base);
    gen(s, c.reload ? c.load_at - 4 : c.load_at);
    gen_successor(s, 0, c.branch_target);
    if (c.reload) gen(s, c.rb | (uint64_t)c.offset << 32);
    switch_case_words(s, cases);
    s->ip = c.load_at + 16;
    return true;
}

// The address forms with members: the immediate offset and the register
// offsets other than the scaled extended ones (0 for those).
// fwd: the members taking the base from the value register (an immediate
// offset or a sign-extended index).
static uint64_t load_cmp_gadget(int mode, unsigned size_log2, int form, unsigned kind, unsigned cond, bool fwd = false) {
    if (mode == OFF || mode == REGS) return load_cmp_gadget_forwardable(mode, size_log2, form, kind, cond, fwd);
    return load_cmp_gadget_indexed(mode, size_log2, form, kind, cond);
}

// A zero-extending load of a general register (no writeback) followed by
// a compare of that register (CMP with a register or an unshifted
// immediate, of the load's width) and B.cond: one gadget, where the loop
// back to the block's start is left to the separate gadgets.  The operand
// word of the load is `load_word`.  What the decoder returns when fused
// (ip is then past the branch), -1 when not.
static int try_fuse_load_cmp(struct gen_state* s, int mode, unsigned size_log2, unsigned rt, uint64_t load_word) {
    if (g_trace_highbits || rt == 31) return -1;
    uint32_t cmp, br;
    if (!gen_peek_next_insn(s->ip, s->tlb, &cmp) || !gen_peek_next_insn(s->ip + 4, s->tlb, &br)) return -1;
    if ((br & 0xff000010) != 0x54000000 || (br & 0xf) >= 14) return -1;
    bool sf = cmp >> 31;
    if (sf != (size_log2 == 3)) return -1;
    unsigned cn = (cmp >> 5) & 31, cm = (cmp >> 16) & 31;
    int form;
    uint64_t cmp_word;
    if ((cmp & 0x7fc0001f) == 0x7100001f) {  // CMP Wn|Xn, #imm12
        if (cn != rt) return -1;
        form = CMP_IMM;
        cmp_word = (uint64_t)((cmp >> 10) & 0xfff) << 32;
    } else if ((cmp & 0x7fe0fc1f) == 0x6b00001f) {  // CMP Wn|Xn, Wm|Xm
        if (cn == rt && cm != 31) {
            form = CMP_LOADED_N;
            cmp_word = cm;
        } else if (cm == rt && cn != 31) {
            form = CMP_LOADED_M;
            cmp_word = cn;
        } else {
            return -1;
        }
    } else {
        return -1;
    }
    if (mode == REGUL || mode == REGSL) return -1;
    uint64_t branch_pc = s->ip + 4;
    uint64_t target = branch_pc + (uint64_t)((int64_t)((uint64_t)((br >> 5) & 0x7ffff) << 45) >> 43);
    unsigned cond = br & 0xf;
    bool stay = gen_loop_stays(s, branch_pc, target);
    if (!stay && gen_loops_to_start(s, target)) return -1;
    bool side = !stay && gen_side_exits(s, target);
    if (side && !gen_goes_on_at_target(s, branch_pc, target)) cond ^= 1;
    // The base (not SP) from the value register where the gadget before
    // left it there.
    unsigned rn = (unsigned)(load_word >> 8) & 31;
    bool fwd = (mode == OFF || mode == REGS) && rn != 31 && rn == s->fwd_reg;
    s->ip += 8;
    if (stay || side) {
        uint64_t member = load_cmp_gadget(mode, size_log2, form, 1, cond, fwd),
                 flagless = load_cmp_gadget(mode, size_log2, form, 2, cond, fwd);
        uint64_t continue_at = gen_stay_continues_at(s, stay, branch_pc, target);
        // The compare's registers and second operand, for flags left to a
        // field-load-compare-and-branch where the member goes on.
        unsigned other = (unsigned)(cmp_word & 31);
        uint64_t pending = form == CMP_IMM        ? rt | 2u << 16 | (cmp_word & ~0xffffffffull)
                           : form == CMP_LOADED_N ? rt | other << 8
                                                  : other | rt << 8;
        pending |= (uint64_t)sf << 16;
        if (!gen_pending_flags(s, flagless, member, continue_at, pending)) gen_stay_member(s, member, flagless, continue_at);
    } else {
        gen(s, load_cmp_gadget(mode, size_log2, form, 0, cond, fwd));
    }
    gen(s, load_word);
    gen(s, cmp_word);
    // Going on, a member that took its base from the value register leaves
    // it there (a tree walk's next step loads the node's children), unless
    // the load overwrote the base.
    if (fwd && (stay || side) && rt != rn) s->value_reg = rn;
    return gen_cond_branch_end(s, stay, side, branch_pc, target);
}

// ADRP Xa followed by a load of a general register from Xa plus an
// unsigned immediate offset: one gadget with the address loaded (true when
// emitted; ip is then past the load).
bool gen_adrp_load(struct gen_state* s, uint32_t insn) {
    if ((insn & 0x9f000000) != 0x90000000 || g_trace_highbits) return false;
    unsigned ra = insn & 31;
    uint32_t ldr;
    if (ra == 31 || !gen_peek_next_insn(s->ip, s->tlb, &ldr)) return false;
    // LDR/LDRB/LDRH/LDRS* (immediate, unsigned offset) with Ra as the base.
    if ((ldr & 0x3f000000) != 0x39000000 || ((ldr >> 5) & 31) != ra) return false;
    bool simd, prefetch;
    unsigned size_log2, kind, rt = ldr & 31;
    if (!classify(ldr, &simd, &size_log2, &kind, &prefetch) || simd || prefetch || kind == 0 || rt == 31) return false;
    uint64_t imm = ((uint64_t)((insn >> 5) & 0x7ffff) << 2) | ((insn >> 29) & 3);
    uint64_t page = (s->insn_ip & ~0xfffull) + ((uint64_t)((int64_t)(imm << 43) >> 43) << 12);
    uint64_t offset = ((ldr >> 10) & 0xfff) << size_log2;
    // (Offsets past the page, which compilers do not write after ADRP,
    // run as the two instructions.)
    if (offset > 0xfff) return false;
    uint64_t g;
    switch (size_log2 * 4 + kind) {
#define CASE(L, K, S, E) \
    case L * 4 + K: g = rt == ra ? G(gadget_adrp_load<S, E, true>) : G(gadget_adrp_load<S, E, false>); break;
        CASE(0, 1, 1, ZX) CASE(0, 2, 1, SX64) CASE(0, 3, 1, SX32)
        CASE(1, 1, 2, ZX) CASE(1, 2, 2, SX64) CASE(1, 3, 2, SX32)
        CASE(2, 1, 4, ZX) CASE(2, 2, 4, SX64)
        CASE(3, 1, 8, ZX)
#undef CASE
        default: return false;
    }
    gen(s, g);
    gen(s, rt | ra << 8 | s->ip << 16);
    gen(s, page + offset);
    s->ip += 4;
    s->value_reg = rt;
    return true;
}

// Two adjacent single accesses, the first `insn`, as one gadget: true when
// emitted (ip is then past the second).
static bool gen_mem2(struct gen_state* s, uint32_t insn) {
    // (Watched stores report their addresses one by one.)
    if (g_trace_highbits || watch_armed()) return false;
    uint64_t w1, w2;
    uint32_t next;
    int o1 = mem2_op(insn, &w1);
    if (o1 < 0 || !gen_peek_next_insn(s->ip, s->tlb, &next)) return false;
    int o2 = mem2_op(next, &w2);
    if (o2 < 0 || !second_pc_word(s, s->ip, op_mode(o1), &w1)) return false;
    static const auto table = mem2_table(std::make_index_sequence<MEM_OPS * MEM_OPS>());
    static const auto near = mem2_near_table(std::make_index_sequence<NEAR_OPS * NEAR_OPS>());
    // One base register that the first leaves alone, and a second access
    // the first's probe may serve: the distance goes into the second's word.
    unsigned rn = (insn >> 5) & 31, rt = insn & 31;
    int64_t distance = (int64_t)(int32_t)(w2 >> 32) - (int64_t)(int32_t)(w1 >> 32);
    if (near_op(o1) && near_op(o2) && rn == ((next >> 5) & 31) && (op_store(o1) || (rt != rn && !op_store(o2))) &&
        distance >= INT16_MIN && distance <= INT16_MAX) {
        gen(s, near[near_index(o1) * NEAR_OPS + near_index(o2)]);
        w2 |= (uint64_t)(uint16_t)(int16_t)distance << 16;
    } else {
        gen(s, table[o1 * MEM_OPS + o2]);
    }
    gen(s, w1);
    gen(s, w2);
    s->ip += 4;
    if (!op_store(o2)) s->value_reg = next & 31;
    s->memo_keep = true;
    return true;
}

// A register-only instruction, the first `insn`, and a load or a store
// after it as one gadget: true when emitted (ip is then past the access).
// Not a load that what follows compares or tests: the load then joins that
// (a byte tested by CBZ/CBNZ joins the instruction too, see
// gen_member_load_cbz).
bool gen_uop_load(struct gen_state* s, uint32_t insn) {
    if (g_trace_highbits) return false;
    pair_ops::decoded d;
    return pair_ops::classify(insn, s->insn_ip, &d) &&
           (gen_member_load(s, d, s->ip) || gen_member_store(s, d, s->ip));
}

bool gen_member_store(struct gen_state* s, const pair_ops::decoded& d, uint64_t store_pc) {
    // (Watched stores report their addresses one by one.)
    if (g_trace_highbits || watch_armed()) return false;
    int u = -1;
    for (unsigned i = 0; i < kUopLoads; i++)
        if (kUopLoadUops[i] == d.uop) u = (int)i;
    uint32_t next;
    uint64_t w;
    if (u < 0 || (int64_t)(store_pc + 4 - s->block->start) > 4080 || !gen_peek_next_insn(store_pc, s->tlb, &next))
        return false;
    int o = mem2_op(next, &w), l = -1;
    for (unsigned i = 0; i < kUopStoreStores; i++)
        if (kUopStoreOps[i] == o) l = (int)i;
    if (l < 0 || !second_pc_word(s, store_pc, op_mode(o), &w)) return false;
    unsigned rt = next & 31, rn = (next >> 5) & 31;
    unsigned fwd = d.rd == rn ? 2 : d.rd == rt ? 1 : 0;
    static const auto table = uop_store_table(std::make_index_sequence<kUopLoads * kUopStoreStores * 3>());
    if ((o == S8 || o == S4) && memo_possible()) {
        static const auto memo = uop_store_memo_table(std::make_index_sequence<kUopLoads * 2 * 3 * 2>());
        unsigned at = ((u * 2 + (o == S4)) * 3 + fwd) * 2;
        memo_join(s, rn, true, memo[at + 1], memo[at], 0);
    } else {
        gen(s, table[(u * kUopStoreStores + l) * 3 + fwd]);
        s->memo_keep = true;
    }
    gen(s, d.word);
    gen(s, w);
    s->ip = store_pc + 4;
    return true;
}

// Emits the member and the load as one gadget when they go together
// (`emit` false: only tells whether they would).
static bool member_load(struct gen_state* s, const pair_ops::decoded& d, uint64_t load_pc, bool emit) {
    if (g_trace_highbits) return false;
    uint32_t next, after;
    // A load that a CBZ/CBNZ after it tests joins the branch: a byte one
    // the instruction too (with its own members and load modes), any other
    // goes without the instruction.
    if (gen_peek_next_insn(load_pc, s->tlb, &next) && gen_peek_next_insn(load_pc + 4, s->tlb, &after) &&
        (after & 0x7e000000) == 0x34000000 && (after & 31) == (next & 31))
        return gen_member_load_cbz(s, d, load_pc, emit);
    int u = -1;
    for (unsigned i = 0; i < kUopLoads; i++)
        if (kUopLoadUops[i] == d.uop) u = (int)i;
    uint64_t w;
    if (u < 0 || (int64_t)(load_pc + 4 - s->block->start) > 4080 || !gen_peek_next_insn(load_pc, s->tlb, &next))
        return false;
    int o = mem2_op(next, &w), l = -1;
    for (unsigned i = 0; i < kUopLoadLoads; i++)
        if (kUopLoadOps[i] == o) l = (int)i;
    if (l < 0 || !second_pc_word(s, load_pc, op_mode(o), &w)) return false;
    unsigned rt = next & 31, rn = (next >> 5) & 31;
    // (A CBZ/CBNZ of rt after it took the branch's member above.)
    if (gen_peek_next_insn(load_pc + 4, s->tlb, &after) && compares_reg(after, rt)) return false;
    if (!emit) return true;
    static const auto table = uop_load_table(std::make_index_sequence<kUopLoads * kUopLoadLoads * 2>());
    if ((o == L8 || o == L4) && memo_possible()) {
        static const auto memo = uop_load_memo_table(std::make_index_sequence<kUopLoads * 2 * 2 * 3>());
        unsigned at = ((u * 2 + (o == L4)) * 2 + (d.rd == rn)) * 3;
        memo_join(s, rn, false, memo[at + MEMO_SHARE - 1], memo[at + MEMO_TAKE - 1], memo[at + MEMO_TAKE_RW - 1]);
        memo_after(s, false, rt, rn);
    } else {
        gen(s, table[(u * kUopLoadLoads + l) * 2 + (d.rd == rn)]);
        s->memo_keep = true;
    }
    gen(s, d.word);
    gen(s, w);
    s->ip = load_pc + 4;
    s->value_reg = rt;
    return true;
}

bool gen_member_load(struct gen_state* s, const pair_ops::decoded& d, uint64_t load_pc) {
    return member_load(s, d, load_pc, true);
}

bool gen_member_load_fits(struct gen_state* s, const pair_ops::decoded& d, uint64_t load_pc) {
    return member_load(s, d, load_pc, false);
}

bool gen_byte_mark_loop(struct gen_state* s, uint32_t insn) {
    // LDRB Wa, [Xb], #1, then STRB Wc, [Xd, Wa, UXTW {#0}], then CBNZ Wa
    // back to the LDRB, all in the block's reach.
    if ((insn & 0xfffffc00) != 0x38401400 || g_trace_highbits || watch_armed()) return false;
    uint64_t at = s->insn_ip;
    unsigned ra = insn & 31, rb = (insn >> 5) & 31;
    if (ra == 31 || rb == 31 || ra == rb || (at >> 12) != ((at + 8) >> 12) || at + 12 - s->block->start > 4080)
        return false;
    uint32_t store, branch;
    if (!gen_peek_next_insn(at + 4, s->tlb, &store) || (store & 0xffe0ec00) != 0x38204800 ||
        ((store >> 16) & 31) != ra || !gen_peek_next_insn(at + 8, s->tlb, &branch) ||
        branch != (0x35ffffc0u | ra))
        return false;
    unsigned rc = store & 31, rd = (store >> 5) & 31;
    if (rd == 31) return false;
    gen(s, G(gadget_byte_mark_loop));
    gen(s, ra | (rb << 8) | (rc << 16) | ((uint64_t)rd << 24));
    gen(s, at);
    s->ip = at + 12;
    return true;
}

int gen_ldst(struct gen_state* s, uint32_t insn) {
    unsigned rt = insn & 31, rn = (insn >> 5) & 31;
    // Exclusives, ordered, CAS.
    if ((insn & 0x3f000000) == 0x08000000) return gen_ldst_exclusive(s, insn);
    // Literal loads.
    if ((insn & 0x3b000000) == 0x18000000) {
        unsigned opc = insn >> 30;
        bool simd = insn & (1u << 26);
        int64_t off = (int64_t)((uint64_t)((insn >> 5) & 0x7ffff) << 45) >> 43;
        uint64_t a = s->insn_ip + off;
        uint64_t g;
        if (simd) {
            if (opc == 3) return gen_undefined(s);
            g = simd_gadget<LIT>(opc + 2, false);
        } else if (opc == 3) {
            return 1;  // PRFM literal
        } else {
            g = opc == 0 ? int_gadget<LIT>(2, 1) : opc == 1 ? int_gadget<LIT>(3, 1) : int_gadget<LIT>(2, 2);
        }
        gen(s, g);
        gen(s, OW(rt, 0, 0, 0));
        gen(s, a);
        return 1;
    }
    // Pairs.
    if ((insn & 0x3a000000) == 0x28000000) return gen_pair2(s, insn) ? 1 : gen_pair(s, insn);
    // SIMD structures.
    if ((insn & 0xbf000000) == 0x0c000000 || (insn & 0xbf000000) == 0x0d000000) {
        bool single = insn & (1u << 24), post = insn & (1u << 23), L = insn & (1u << 22), q = insn & (1u << 30);
        unsigned rm = (insn >> 16) & 31, opcode = (insn >> 12) & 15, size = (insn >> 10) & 3;
        if (!post && rm != 0) return gen_undefined(s);
        if (!single) {
            if (insn & (1u << 21)) return gen_undefined(s);
            unsigned count, per;
            switch (opcode) {
                case 0: count = 4; per = 4; break;
                case 2: count = 4; per = 1; break;
                case 4: count = 3; per = 3; break;
                case 6: count = 3; per = 1; break;
                case 7: count = 1; per = 1; break;
                case 8: count = 2; per = 2; break;
                case 10: count = 2; per = 1; break;
                default: return gen_undefined(s);
            }
            if (size == 3 && !q && per > 1) return gen_undefined(s);
            gen(s, L ? G(gadget_simd_struct<false>) : G(gadget_simd_struct<true>));
            gen(s, rt | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)count << 24) | ((uint64_t)size << 27) |
                       ((uint64_t)q << 29) | ((uint64_t)per << 30) | ((uint64_t)post << 33));
            return 1;
        }
        unsigned R = (insn >> 21) & 1, opc3 = (insn >> 13) & 7, o = opc3 >> 1;
        unsigned count = ((opc3 & 1) << 1 | R) + 1;
        unsigned S = (insn >> 12) & 1;
        unsigned sz, index;
        bool rep = false;
        switch (o) {
            case 0: sz = 0; index = ((unsigned)q << 3) | (S << 2) | size; break;
            case 1:
                if (size & 1) return gen_undefined(s);
                sz = 1; index = ((unsigned)q << 2) | (S << 1) | (size >> 1); break;
            case 2:
                if (size & 2) return gen_undefined(s);
                if (size & 1) {
                    if (S) return gen_undefined(s);
                    sz = 3; index = q;
                } else {
                    sz = 2; index = ((unsigned)q << 1) | S;
                }
                break;
            case 3:
                if (!L || S) return gen_undefined(s);
                rep = true; sz = size; index = 0; break;
            default: return gen_undefined(s);
        }
        gen(s, L ? G(gadget_simd_single<false>) : G(gadget_simd_single<true>));
        gen(s, rt | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)count << 24) | ((uint64_t)sz << 27) |
                   ((uint64_t)index << 29) | ((uint64_t)rep << 33) | ((uint64_t)q << 34) | ((uint64_t)post << 35));
        return 1;
    }
    if ((insn & 0x3f200c00) == 0x38200000) {  // LSE atomic memory operations
        unsigned o3 = (insn >> 15) & 1, opc = (insn >> 12) & 7, rs = (insn >> 16) & 31;
        unsigned size = insn >> 30;
        if (o3 && opc == 4) {  // LDAPR
            static const uint64_t t[4] = {G(gadget_ldar<1>), G(gadget_ldar<2>), G(gadget_ldar<4>), G(gadget_ldar<8>)};
            if (rs != 31) return gen_undefined(s);
            gen(s, t[size]);
            gen(s, OW(rt, rn, 0, 0));
            return 1;
        }
        int op;
        if (!o3) op = (int)opc;
        else if (opc == 0) op = 8;
        else return gen_undefined(s);
        gen(s, rmw_gadget(size));
        gen(s, OW(rt, rn, rs, 0) | ((uint64_t)op << 24));
        return 1;
    }
    // Single registers.
    if ((insn & 0x3a000000) == 0x38000000) {
        if (gen_mem2(s, insn) || gen_load_uop_load(s, insn)) return 1;
        bool simd;
        unsigned size_log2, kind;
        bool prefetch;
        if (!classify(insn, &simd, &size_log2, &kind, &prefetch)) return gen_undefined(s);
        if (insn & (1u << 24)) {  // unsigned offset
            if (prefetch) return 1;
            uint64_t off = (uint64_t)((insn >> 10) & 0xfff) << size_log2;
            if (!simd && kind == 1 && size_log2 == 0 && gen_opcode_switch(s, rt, rn, off)) return 0;
            if (!simd && kind == 1)
                if (int r = try_fuse_load_cmp(s, OFF, size_log2, rt, OW(rt, rn, 0, (int64_t)off)); r >= 0) return r;
            unsigned fwd = simd ? 0 : fwd_access(s, kind, rt, rn);
            if (!simd && gen_memo_access(s, kind, size_log2, rt, rn, fwd, OW(rt, rn, 0, (int64_t)off))) {
                mark_loaded(s, simd, kind, rt, rn, OFF);
                return 1;
            }
            gen(s, fwd ? forwarded_gadget(OFF, size_log2, kind, fwd) : mode_gadget(OFF, simd, size_log2, kind, rt != 31));
            gen(s, OW(rt, rn, 0, (int64_t)off));
            mark_loaded(s, simd, kind, rt, rn, OFF);
            s->memo_keep = true;
            return 1;
        }
        int64_t imm9 = (int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55;
        if (!(insn & (1u << 21))) {
            unsigned m = (insn >> 10) & 3;
            if (prefetch) return m == 0 ? 1 : gen_undefined(s);
            int mode = m == 0 || m == 2 ? OFF : m == 1 ? POST : PRE;
            if (!simd && kind == 1 && mode == OFF)
                if (int r = try_fuse_load_cmp(s, OFF, size_log2, rt, OW(rt, rn, 0, imm9)); r >= 0) return r;
            unsigned fwd = simd || mode != OFF ? 0 : fwd_access(s, kind, rt, rn);
            bool step = !simd && rt != 31 && mode == POST && imm9 == (int64_t)1 << size_log2;
            if (!simd && mode == OFF && gen_memo_access(s, kind, size_log2, rt, rn, fwd, OW(rt, rn, 0, imm9))) {
                mark_loaded(s, simd, kind, rt, rn, mode);
                return 1;
            }
            if (step)
                gen(s, size_step_gadget(size_log2, kind));
            else
                gen(s, fwd ? forwarded_gadget(OFF, size_log2, kind, fwd) : mode_gadget(mode, simd, size_log2, kind, rt != 31));
            gen(s, OW(rt, rn, 0, imm9));
            mark_loaded(s, simd, kind, rt, rn, mode);
            s->memo_keep = true;
            if (step && size_log2 == 0 && kind == 1 && rt != rn) {
                s->byte_step_end = s->size;
                s->byte_step_rt = rt;
                s->byte_step_in = s->fwd_reg;
            }
            return 1;
        }
        unsigned m = (insn >> 10) & 3;
        if (m == 2) {  // register offset
            unsigned option = (insn >> 13) & 7, S = (insn >> 12) & 1, rm = (insn >> 16) & 31;
            if (!(option & 2)) return gen_undefined(s);
            if (prefetch) return 1;
            if (!simd && kind == 1 && size_log2 <= 1 && option == 2 && gen_switch(s, insn)) return 0;
            int mode = option == 2 ? REGU : option == 6 ? REGS : REG;
            if (S && size_log2) mode = mode == REGU ? REGUL : mode == REGS ? REGSL : REGL;
            if (!simd && kind == 1 && rm != 31)
                if (int r = try_fuse_load_cmp(s, mode, size_log2, rt, OW(rt, rn, rm, 0)); r >= 0) return r;
            unsigned fwd = simd || rm == 31 ? 0 : fwd_access(s, kind, rt, rn, rm);
            gen(s, fwd ? forwarded_gadget(mode, size_log2, kind, fwd) : mode_gadget(mode, simd, size_log2, kind, rt != 31 && rm != 31));
            if (rm != 31) mark_loaded(s, simd, kind, rt, rn, mode);
            s->memo_keep = true;
            // The extend and the scaling are part of the mode, so bytes 0-2 of
            // the word stay plain register numbers.
            gen(s, OW(rt, rn, rm, 0));
            return 1;
        }
        return gen_undefined(s);
    }
    // LDAPUR/STLUR (unscaled, ordered).
    if ((insn & 0x3f200c00) == 0x19000000) {
        unsigned size = insn >> 30, opc = (insn >> 22) & 3;
        int64_t imm9 = (int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55;
        unsigned kind;
        if (opc == 0) kind = 0;
        else if (opc == 1) kind = 1;
        else if (size == 3) return gen_undefined(s);
        else if (opc == 2) kind = 2;
        else { if (size == 2) return gen_undefined(s); kind = 3; }
        gen(s, G(gadget_barrier));
        gen(s, mode_gadget(OFF, false, size, kind));
        gen(s, OW(rt, rn, 0, imm9));
        return 1;
    }
    return gen_undefined(s);
}

// The forms whose gadgets leave the guest address they stored to in `addr`:
// single-register and pair stores, store-exclusive and store-release, the
// ordered unscaled stores and the atomic read-modify-write and compare-and-
// swap forms.  (Structure stores are not among them.)
bool gen_ldst_is_store(uint32_t insn) {
    if ((insn & 0x3b200c00) == 0x38200000) return (insn & 0x3ffffc00) != 0x38bfc000;  // LSE, not LDAPR
    if ((insn & 0x3a000000) == 0x38000000) {                                         // single register
        unsigned opc = (insn >> 22) & 3;
        return (insn & (1u << 26)) ? (opc & 1) == 0 : opc == 0;
    }
    if ((insn & 0x3a000000) == 0x28000000) return !(insn & (1u << 22));  // pairs
    if ((insn & 0x3f000000) == 0x08000000) {                             // exclusive and ordered
        bool o2 = insn & (1u << 23), o1 = insn & (1u << 21);
        if (o1 && (o2 || (insn >> 31) == 0)) return true;                 // CAS, CASP
        return !(insn & (1u << 22));
    }
    if ((insn & 0x3f200c00) == 0x19000000) return ((insn >> 22) & 3) == 0;  // STLUR
    return false;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_mem
#include "Emulator/jit/likely_successor_aliases.h"
