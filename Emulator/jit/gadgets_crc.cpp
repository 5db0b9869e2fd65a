// A table-driven CRC's step, and its whole loop, as one gadget.
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

// ---- a table-driven CRC step ----
//
// The byte-at-a-time CRC of zlib, gzip and most hand-written checksums:
//
//     eor   wI, wC, wB            (either order)
//     and   xI, xI, #0xff         ubfiz xI, xI, #2, #8
//     ldr   wI, [xT, xI, lsl #2]  ldr   wI, [xT, xI]
//     eor   wC, wI, wC, lsr #8
//
// Four gadgets in a row, each waiting for the one before through the
// register file, and the index is the whole of the step's dependency chain.
// Here one gadget reads C, B and T once and writes I and C once.  Only the
// load can fault; a load that cannot be done leaves to the loop at the load
// with the first two done (I holding the index as they leave it), where the
// load runs alone and its fault names it.
//
// The byte often comes from the load right before, which then joins the
// gadget (Pre):
//
//     1: ldrb  wB, [xA, xS]          2: ldrb  wB, [xA], #k
//        add   xS, xS, #k
//
// A fault of that load is reported from the gadget with nothing done.
//
// Words: [gadget][operand word][the table load's address], then for a
// byte load the load's word: byte 0 A, byte 1 S, high half k.  Operand
// word bytes: 0 I, 1 B, 2 C, 3 T (no register 31, I neither C nor T; S and
// a written-back A none of I, B, C, T).  Ubfiz: the second form (the index
// scaled in I).  Fwd: the value register holds 0 nothing, 1 B, 2 C.

namespace {

template <bool Ubfiz, unsigned Pre>
GADGET(gadget_crc_step_slow) {
    // (B and C are in the register file: I is written only here.)
    uint64_t idx = (f->cpu.regs[clean_reg_byte(ip, 1)] ^ f->cpu.regs[clean_reg_byte(ip, 2)]) & 0xff;
    f->cpu.regs[clean_reg_byte(ip, 0)] = Ubfiz ? idx * 4 : idx;
    uint32_t v = 0;
    if (!mem_read<4>(f, t, addr, &v)) {
        f->cpu.pc = ip[1];
        LEAVE(INT_NONE);
    }
    uint32_t c = (uint32_t)f->cpu.regs[clean_reg_byte(ip, 2)];
    uint32_t r = v ^ (c >> 8);
    f->cpu.regs[clean_reg_byte(ip, 0)] = v;
    f->cpu.regs[clean_reg_byte(ip, 2)] = r;
    value = r;
    NEXT(Pre ? 3 : 2);
}

// The byte load's result written and its index or base stepped.
template <unsigned Pre>
static inline void crc_byte_done(struct jit_frame* f, const uint64_t* ip, uint64_t byte, uint64_t base) {
    const uint64_t* w = ip + 2;
    f->cpu.regs[clean_reg_byte(ip, 1)] = byte;
    if (Pre == 1)
        f->cpu.regs[clean_reg_byte(w, 1)] += word_hi32(w);
    else
        f->cpu.regs[clean_reg_byte(w, 0)] = base + (int64_t)(int32_t)word_hi32(w);
}

// The table is probed as a whole, its 1 KB from its base on: the entry
// then comes from the base register, which the loop does not change, and
// the CRC's chain from byte to byte is the index and the table load alone,
// not the index, the entry's address and its load as well.  A table that
// runs into a second page (or is not mapped for a whole probe) is probed
// entry by entry.
#define CRC_STEP_REST(B, C)                                                                               \
    do {                                                                                                  \
        uint64_t idx_ = ((B) ^ (C)) & 0xff;                                                               \
        uint64_t tbl_ = f->cpu.regs[clean_reg_byte(ip, 3)];                                               \
        void* p_;                                                                                         \
        uint32_t v_;                                                                                      \
        if (__builtin_expect(tlb_fast<false, 1024>(t, tbl_, &p_), 1)) {                                   \
            memcpy(&v_, static_cast<const char*>(p_) + idx_ * 4, 4);                                      \
        } else {                                                                                          \
            uint64_t a_ = tbl_ + idx_ * 4;                                                                \
            if (__builtin_expect(!tlb_fast<false, 4>(t, a_, &p_), 0))                                     \
                [[clang::musttail]] return gadget_crc_step_slow<Ubfiz, Pre>(GADGET_FREE f, ip, t, 0, a_ & GUEST_ADDR_MASK SLOTS); \
            memcpy(&v_, p_, 4);                                                                           \
        }                                                                                                 \
        uint32_t r_ = v_ ^ ((uint32_t)(C) >> 8);                                                          \
        f->cpu.regs[clean_reg_byte(ip, 0)] = v_;                                                          \
        f->cpu.regs[clean_reg_byte(ip, 2)] = r_;                                                          \
        value = r_;                                                                                       \
        NEXT(Pre ? 3 : 2);                                                                                \
    } while (0)

template <bool Ubfiz, unsigned Pre>
GADGET(gadget_crc_step_byte_slow) {
    uint8_t byte;
    if (!mem_read<1>(f, t, addr, &byte)) return mem_fault(f, ip, t, 0);
    crc_byte_done<Pre>(f, ip, byte, f->cpu.regs[clean_reg_byte(ip + 2, 0)]);
    uint64_t c = f->cpu.regs[clean_reg_byte(ip, 2)];
    CRC_STEP_REST((uint64_t)byte, c);
}

// The slow members read B and C from the register file and set the value
// register themselves: the incoming value is dead once C is taken from
// it, so they get none, and the fast path has its register to work in
// (keeping it for them cost a callee-saved push and pop).
template <bool Ubfiz, unsigned Fwd, unsigned Pre>
GADGET(gadget_crc_step) {
    uint64_t b, c = Fwd == 2 ? value : 0;
    if (Pre) {
        const uint64_t* w = ip + 2;
        uint64_t base = f->cpu.regs[clean_reg_byte(w, 0)];
        uint64_t at = Pre == 1 ? base + f->cpu.regs[clean_reg_byte(w, 1)] : base;
        void* p;
        if (__builtin_expect(!tlb_fast<false, 1>(t, at, &p), 0))
            [[clang::musttail]] return gadget_crc_step_byte_slow<Ubfiz, Pre>(GADGET_FREE f, ip, t, 0, at & GUEST_ADDR_MASK SLOTS);
        b = *static_cast<const uint8_t*>(p);
        crc_byte_done<Pre>(f, ip, b, base);
    } else {
        b = Fwd == 1 ? value : f->cpu.regs[clean_reg_byte(ip, 1)];
    }
    if (Fwd != 2) c = f->cpu.regs[clean_reg_byte(ip, 2)];
    CRC_STEP_REST(b, c);
}
#undef CRC_STEP_REST

// [Ubfiz][Pre][Fwd]; a byte load forwards only C.
const uint64_t kCrcStep[2][3][3] = {
    {{G(gadget_crc_step<false, 0, 0>), G(gadget_crc_step<false, 1, 0>), G(gadget_crc_step<false, 2, 0>)},
     {G(gadget_crc_step<false, 0, 1>), 0, G(gadget_crc_step<false, 2, 1>)},
     {G(gadget_crc_step<false, 0, 2>), 0, G(gadget_crc_step<false, 2, 2>)}},
    {{G(gadget_crc_step<true, 0, 0>), G(gadget_crc_step<true, 1, 0>), G(gadget_crc_step<true, 2, 0>)},
     {G(gadget_crc_step<true, 0, 1>), 0, G(gadget_crc_step<true, 2, 1>)},
     {G(gadget_crc_step<true, 0, 2>), 0, G(gadget_crc_step<true, 2, 2>)}},
};

}  // namespace

namespace {

struct crc_step {
    unsigned i, b, c, tbl;
    bool ubfiz;
};

// The CRC step starting with `insn` at pc, its last instruction on the
// block's pages as the pairs' are.
bool match_crc_step(const struct gen_state* s, uint64_t pc, uint32_t insn, crc_step* m) {
    // EOR wI, wX, wY (shifted register, no shift).
    if ((insn & 0xffe0fc00) != 0x4a000000) return false;
    unsigned i = rd_of(insn), x = rn_of(insn), y = rm_of(insn);
    if (i == 31 || x == 31 || y == 31) return false;
    if ((int64_t)(pc + 16 - s->block->start) > 4080) return false;
    uint32_t next[3];
    for (unsigned k = 0; k < 3; k++)
        if (!gen_peek_next_insn(pc + 4 + 4 * k, s->tlb, &next[k])) return false;
    // AND xI, xI, #0xff, or UBFIZ xI, xI, #2, #8 (either width).
    uint32_t field = next[0] & ~0x3ffu;
    if (field == 0x92401c00 || field == 0x12001c00)
        m->ubfiz = false;
    else if (field == 0xd37e1c00 || field == 0x531e1c00)
        m->ubfiz = true;
    else
        return false;
    if (rd_of(next[0]) != i || rn_of(next[0]) != i) return false;
    // LDR wI, [xT, xI, lsl #2] after the AND, LDR wI, [xT, xI] after UBFIZ.
    if ((next[1] & 0xffe0fc00) != (m->ubfiz ? 0xb8606800u : 0xb8607800u)) return false;
    unsigned tbl = rn_of(next[1]);
    if (rd_of(next[1]) != i || rm_of(next[1]) != i || tbl == 31 || tbl == i) return false;
    // EOR wC, wI, wC, LSR #8, C one of the first EOR's sources.
    if ((next[2] & 0xffe0fc00) != 0x4a402000) return false;
    unsigned c = rd_of(next[2]);
    if (rn_of(next[2]) != i || rm_of(next[2]) != c || c == i || (c != x && c != y)) return false;
    m->i = i;
    m->c = c;
    m->b = c == x ? y : x;
    m->tbl = tbl;
    return true;
}

// ---- the whole CRC loop ----
//
// The step with its byte load and the loop's compare and branch back,
//
//     H: ldrb  wB, [xA, xP]            H: ldrb  wB, [xP], #k
//        add   xP, xP, #k
//        (the step above)                 (the step above)
//        cmp   xP, xE   (either order, or cmp xP, #imm)
//        b.cond H
//
// as one gadget that runs the loop: apart, every byte costs the step's
// gadget, a compare-and-branch gadget and a round trip of the CRC, the
// byte's address and its index through the register file, and two probes
// of the TLB.  Here the CRC stays in a host register, the byte's page is
// probed when the walk enters it and the table as a whole with it (so a
// flush by another thread, which makes the byte's page compare fail, has
// the table probed again too), and the chain from byte to byte is the
// index and the table load alone.
//
// Between two rounds the guest's state is exact (the registers as the
// round left them, the flags of its compare), so every way out but the
// loop's own end leaves with the rounds before done: after kCrcLoopRun
// rounds at H, for the loop's poke and period checks; through the slow
// member for a byte or a table the inline probes do not take (a table
// that runs into a second page, a miss, a fault), which does one round
// the ordinary way.  A fault of the byte's load names H; one of the
// table's load leaves at that load with the round's first steps done,
// where it runs alone and names itself, as the step's slow member does.
//
// Words: [gadget][operand word][k][the compare's immediate][H].  Operand
// word bytes: 0 I, 1 B, 2 C, 3 T, 4 P, 5 A (register offset form), 6 E
// (none of them 31, all apart but B, which may be I), 7 bit 0 the compare
// is cmp xE, xP, bit 1 it is cmp xP, #imm, bit 2 the index is scaled in I
// (UBFIZ).  Cond: the condition as a test of P against E (or the
// immediate), whichever way the compare has them.
constexpr unsigned kCrcLoopRun = 4096;

struct crc_loop_regs {
    unsigned i, b, c, tbl, p, a, e;
};

static inline crc_loop_regs crc_loop_regs_of(const uint64_t* ip) {
    return {clean_reg_byte(ip, 0), clean_reg_byte(ip, 1), clean_reg_byte(ip, 2), clean_reg_byte(ip, 3),
            clean_reg_byte(ip, 4), clean_reg_byte(ip, 5), clean_reg_byte(ip, 6)};
}

static inline uint64_t crc_loop_end(struct jit_frame* f, const uint64_t* ip) {
    return (word_byte(ip, 7) & 2) ? ip[2] : f->cpu.regs[clean_reg_byte(ip, 6)];
}

// The flags of the loop's compare with P at p.
static inline void crc_loop_flags(struct jit_frame* f, const uint64_t* ip, uint64_t p) {
    const uint64_t e = crc_loop_end(f, ip);
    if (word_byte(ip, 7) & 1)
        settle_compare_flags<true>(f, e, p);
    else
        settle_compare_flags<true>(f, p, e);
}

// Writes the state a whole round leaves.
static inline void crc_loop_settle(struct jit_frame* f, const uint64_t* ip, uint64_t byte, uint64_t p, uint32_t entry,
                                   uint32_t c) {
    const crc_loop_regs r = crc_loop_regs_of(ip);
    uint64_t* x = f->cpu.regs;
    x[r.b] = byte;
    x[r.i] = entry;
    x[r.c] = c;
    x[r.p] = p;
    crc_loop_flags(f, ip, p);
}

template <bool Indexed, unsigned Cond, bool Top>
static GADGET(gadget_crc_loop_again);

// One round the ordinary way; the rounds before are written back, and
// `value` counts them since the loop last left.  (Top: the compare at
// the head held for P, so the state is that at the byte load.)
template <bool Indexed, unsigned Cond, bool Top>
static GADGET(gadget_crc_loop_slow) {
    sl2 = MEMO_NO_PAGE;
    const crc_loop_regs r = crc_loop_regs_of(ip);
    uint64_t* x = f->cpu.regs;
    const uint64_t a = (Indexed ? x[r.a] : 0) + x[r.p];
    uint8_t byte;
    if (!mem_read<1>(f, t, a & GUEST_ADDR_MASK, &byte)) {
        if (!Top) return mem_fault(f, ip, t, 0);
        // The gadget stands for the head's compare: the load names
        // itself when it runs alone.
        crc_loop_flags(f, ip, x[r.p]);
        f->cpu.pc = ip[3];
        LEAVE(INT_NONE);
    }
    const uint32_t c = (uint32_t)x[r.c];
    const uint64_t idx = (byte ^ c) & 0xff;
    const uint64_t tbl = x[r.tbl];
    if (Top) crc_loop_flags(f, ip, x[r.p]);
    x[r.b] = byte;
    x[r.p] += ip[1];
    uint32_t entry;
    if (!mem_read<4>(f, t, (tbl + idx * 4) & GUEST_ADDR_MASK, &entry)) {
        x[r.i] = (word_byte(ip, 7) & 4) ? idx * 4 : idx;
        f->cpu.pc = ip[3] + (Indexed ? 16 : 12);
        LEAVE(INT_NONE);
    }
    // (For Top the flags written are those of the head's compare to
    // come, the next place they can be seen.)
    const uint64_t p = x[r.p];
    crc_loop_settle(f, ip, byte, p, entry, entry ^ (c >> 8));
    if (!compare_holds<true, Cond>(p, crc_loop_end(f, ip))) NEXT(4);
    if (value + 1 >= kCrcLoopRun) {
        f->cpu.pc = ip[3];
        LEAVE(INT_NONE);
    }
    [[clang::musttail]] return gadget_crc_loop_again<Indexed, Cond, Top>(GADGET_FREE f, ip, t, value + 1, addr SLOTS);
}

// The rounds from `value` on (of kCrcLoopRun) through the inline probes.
// Top: the loop's compare and branch stand at its head, before the byte
// load, and the gadget there; each round starts with the compare, and the
// way out at the end of a run leaves at the byte load of the next round
// with that compare's flags.
template <bool Indexed, unsigned Cond, bool Top>
static GADGET(gadget_crc_loop_again) {
    const unsigned done = (unsigned)value;
    const crc_loop_regs r = crc_loop_regs_of(ip);
    uint64_t* x = f->cpu.regs;
    const uint64_t k = ip[1], base = Indexed ? x[r.a] : 0, e = crc_loop_end(f, ip), tbl = x[r.tbl];
    uint64_t p = x[r.p];
    uint32_t c = (uint32_t)x[r.c], entry = 0;
    uint64_t byte = 0, page = MEMO_NO_PAGE, offset = 0;
    const char* table = nullptr;
    for (unsigned n = done; n < kCrcLoopRun; n++) {
        if (Top && !compare_holds<true, Cond>(p, e)) {
            if (n != done)
                crc_loop_settle(f, ip, byte, p, entry, c);
            else
                crc_loop_flags(f, ip, p);
            NEXT(4);
        }
        const uint64_t a = base + p;
        const uint64_t kept = (a & ~0xfffull) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
        if (__builtin_expect(kept != page, 0)) {
            void *q, *tq;
            if (__builtin_expect(!tlb_fast<false, 1>(t, a, &q) || !tlb_fast<false, 1024>(t, tbl, &tq), 0)) {
                if (n != done) crc_loop_settle(f, ip, byte, p, entry, c);
                [[clang::musttail]] return gadget_crc_loop_slow<Indexed, Cond, Top>(GADGET_FREE f, ip, t, n, addr SLOTS);
            }
            page = kept;
            offset = reinterpret_cast<uint64_t>(q) - a;
            table = static_cast<const char*>(tq);
        }
        byte = *reinterpret_cast<const uint8_t*>(a + offset);
        p += k;
        memcpy(&entry, table + ((byte ^ c) & 0xff) * 4, 4);
        c = entry ^ (c >> 8);
        if (!Top && !compare_holds<true, Cond>(p, e)) {
            crc_loop_settle(f, ip, byte, p, entry, c);
            NEXT(4);
        }
    }
    crc_loop_settle(f, ip, byte, p, entry, c);
    if (Top && !compare_holds<true, Cond>(p, e)) NEXT(4);
    f->cpu.pc = ip[3];
    LEAVE(INT_NONE);
}

template <bool Indexed, unsigned Cond, bool Top>
GADGET(gadget_crc_loop) {
    [[clang::musttail]] return gadget_crc_loop_again<Indexed, Cond, Top>(GADGET_FREE f, ip, t, 0, addr SLOTS);
}

// The condition of a compare the other way round.
constexpr unsigned crc_loop_swapped(unsigned cond) {
    switch (cond) {
        case 2: return 9;
        case 3: return 8;
        case 8: return 3;
        case 9: return 2;
        case 10: return 13;
        case 11: return 12;
        case 12: return 11;
        case 13: return 10;
        default: return cond;
    }
}

template <bool Indexed, bool Top>
uint64_t crc_loop_gadget(unsigned cond) {
#define M(c) G(gadget_crc_loop<Indexed, c, Top>)
    static const uint64_t table[14] = {M(0), M(1), M(2), M(3), 0, 0, 0, 0, M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
    return table[cond];
}

// The loop's compare: CMP xP, xE, CMP xE, xP or CMP xP, #imm (64 bits),
// and the B.cond after it, as the gadget's compare form (bit 0 swapped, bit
// 1 immediate) and condition on P; false for any other.
struct crc_loop_close {
    unsigned re = 0, form = 0, cond = 0;
    uint64_t imm = 0;
};
bool match_crc_loop_close(uint32_t cmp, uint32_t br, unsigned rp, crc_loop_close* m) {
    if ((cmp & 0xffe0fc1f) == 0xeb00001f) {
        const unsigned cn = rn_of(cmp), cm = rm_of(cmp);
        if (cn == rp)
            m->re = cm;
        else if (cm == rp)
            m->re = cn, m->form = 1;
        else
            return false;
    } else if ((cmp & 0xff80001f) == 0xf100001f && rn_of(cmp) == rp) {
        m->imm = (uint64_t)((cmp >> 10) & 0xfff) << ((cmp >> 22) & 1 ? 12 : 0);
        m->form = 2;
    } else {
        return false;
    }
    // On a compare of the two values.
    m->cond = br & 15;
    if ((br & 0xff000010) != 0x54000000 || (m->cond >= 4 && m->cond < 8) || m->cond >= 14) return false;
    if (m->form == 1) m->cond = crc_loop_swapped(m->cond);
    return true;
}

// The loop whose byte load is at `at` (`insn`), its compare and branch at
// its end or (Top, at `head`) before it: its gadget and words, ip past the
// loop, or (Top) past the head's branch.
bool gen_crc_loop_at(struct gen_state* s, uint64_t at, uint32_t insn, uint64_t head) {
    const bool top = head != 0;
    const uint64_t entry = top ? head : at;
    const unsigned ra = rn_of(insn), rb = rd_of(insn);
    unsigned rp;
    bool indexed;
    uint64_t k, step_at;
    if ((insn & 0xffe0fc00) == 0x38606800) {
        // LDRB wB, [xA, xP]; ADD xP, xP, #k.
        uint32_t add;
        rp = rm_of(insn);
        if (!peek_after(s, entry, at + 4, &add) || (add & 0xff8003ff) != (0x91000000u | rp << 5 | rp)) return false;
        k = (add >> 10) & 0xfff;
        if (add & (1u << 22)) k <<= 12;
        indexed = true;
        step_at = at + 8;
    } else if ((insn & 0xffe00c00) == 0x38400400) {
        // LDRB wB, [xP], #k.
        rp = ra;
        k = (uint64_t)((int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55);
        indexed = false;
        step_at = at + 4;
    } else {
        return false;
    }
    // The step, then the compare and the branch back (or the branch to the
    // head).
    const uint64_t last = step_at + (top ? 16 : 20);
    if ((int64_t)(last - s->block->start) > 4080) return false;
    uint32_t w[6];
    for (unsigned j = 0; j * 4 + step_at <= last; j++)
        if (!peek_after(s, entry, step_at + 4 * j, &w[j])) return false;
    crc_step m;
    if (!match_crc_step(s, step_at, w[0], &m) || m.b != rb) return false;
    crc_loop_close close;
    if (top) {
        uint32_t cmp, br;
        if (w[4] != (0x14000000u | (uint32_t)(((head - last) >> 2) & 0x3ffffff)) ||
            !gen_peek_next_insn(head, s->tlb, &cmp) || !gen_peek_next_insn(head + 4, s->tlb, &br) ||
            !match_crc_loop_close(cmp, br, rp, &close) || branch19_target(head + 4, br) != at)
            return false;
    } else if (!match_crc_loop_close(w[4], w[5], rp, &close) || branch19_target(last, w[5]) != at) {
        return false;
    }
    // I, C, T, P, A and E apart (B may be I), none the zero register or SP.
    unsigned regs[8] = {m.i, m.c, m.tbl, rp}, n = 4;
    if (indexed) regs[n++] = ra;
    if (close.form != 2) regs[n++] = close.re;
    if (rb != m.i) regs[n++] = rb;
    if (!regs_apart(regs, n)) return false;
    const unsigned cond = close.cond;
    gen(s, top ? (indexed ? crc_loop_gadget<true, true>(cond) : crc_loop_gadget<false, true>(cond))
               : (indexed ? crc_loop_gadget<true, false>(cond) : crc_loop_gadget<false, false>(cond)));
    gen(s, m.i | m.b << 8 | m.c << 16 | (uint64_t)m.tbl << 24 | (uint64_t)rp << 32 | (uint64_t)(indexed ? ra : 0) << 40 |
               (uint64_t)close.re << 48 | (uint64_t)(close.form | (m.ubfiz ? 4 : 0)) << 56);
    gen(s, k);
    gen(s, close.imm);
    gen(s, at);
    s->ip = top ? head + 8 : last + 4;
    return true;
}

bool gen_crc_loop(struct gen_state* s, uint32_t insn) {
    if (g_trace_highbits || s->flagless_writer || s->pending_at) return false;
    const uint64_t at = s->insn_ip;
    // A loop tested at its head: CMP; B.cond to the byte load after the
    // code that the loop's end goes on to, the body ending in B to the
    // CMP.
    uint32_t br, load;
    if (((insn & 0xffe0fc1f) == 0xeb00001f || (insn & 0xff80001f) == 0xf100001f) && peek_after(s, at, at + 4, &br) &&
        (br & 0xff000010) == 0x54000000) {
        const uint64_t body = branch19_target(at + 4, br);
        return body > at + 8 && peek_after(s, at, body, &load) && gen_crc_loop_at(s, body, load, at);
    }
    return gen_crc_loop_at(s, at, insn, 0);
}

}  // namespace

bool gen_crc_step_at(const struct gen_state* s, uint64_t pc, uint32_t insn) {
    crc_step m;
    return !g_trace_highbits && match_crc_step(s, pc, insn, &m);
}

int gen_fused_crc_step(struct gen_state* s, uint32_t insn) {
    if (gen_crc_loop(s, insn)) return 1;
    crc_step m;
    // A byte load before the step: LDRB wB, [xA, xS] and ADD xS, xS, #k, or
    // LDRB wB, [xA], #k.
    unsigned pre = 0, ra = rn_of(insn), rs = rm_of(insn), rb = rd_of(insn);
    uint64_t k = 0, at = s->insn_ip;
    if ((insn & 0xffe0fc00) == 0x38606800) {
        uint32_t step;
        if (!gen_peek_next_insn(s->ip, s->tlb, &step) || (step & 0xff800000) != 0x91000000 || rd_of(step) != rs ||
            rn_of(step) != rs)
            return 0;
        k = (step >> 10) & 0xfff;
        if (step & (1u << 22)) k <<= 12;
        pre = 1;
        at += 8;
    } else if ((insn & 0xffe00c00) == 0x38400400) {
        k = (uint32_t)(int32_t)((int64_t)((uint64_t)((insn >> 12) & 0x1ff) << 55) >> 55);
        rs = ra;
        pre = 2;
        at += 4;
    }
    if (pre) {
        uint32_t first;
        if (ra == 31 || rs == 31 || rb == 31 || rs == rb || !gen_peek_next_insn(at, s->tlb, &first) ||
            !match_crc_step(s, at, first, &m) || m.b != rb || rs == m.i || rs == m.c || rs == m.tbl)
            return 0;
    } else if (!match_crc_step(s, s->insn_ip, insn, &m)) {
        return 0;
    }
    unsigned fwd = 0;
    if (s->fwd_reg != GEN_NO_REG) fwd = s->fwd_reg == m.c ? 2 : !pre && s->fwd_reg == m.b ? 1 : 0;
    // (The value register holds C only if the byte load does not write it.)
    if (pre && fwd == 2 && (rs == m.c || rb == m.c)) fwd = 0;
    gen(s, kCrcStep[m.ubfiz][pre][fwd]);
    gen(s, m.i | m.b << 8 | m.c << 16 | (uint64_t)m.tbl << 24);
    gen(s, at + 8);
    if (pre) gen(s, ra | rs << 8 | k << 32);
    s->ip = at + 16;
    s->value_reg = m.c;
    return 1;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_crc
#include "Emulator/jit/likely_successor_aliases.h"
