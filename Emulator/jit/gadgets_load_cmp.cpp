// A field moved up into an index register, a load at that index into the
// same register, a compare of what it loaded and a conditional branch the
// block goes on past, as one gadget.
//
// gzip's match search steps along its hash chain with
//
//     ubfiz x4, x4, #1, #15           (cur_match & WMASK, as a byte index)
//     ldrh  w4, [x11, x4]             (prev[...])
//     cmp   w8, w4
//     b.hs  out
//
// The UBFIZ's result is overwritten by the load and never seen, so the
// four are a load at Xn + ((Xj & mask) << lsb) and a compare-and-branch:
// one gadget where they took a bitfield gadget and a load-and-compare
// gadget.  On a TLB miss or an access across pages the fast member goes to
// the slow member, which loads the ordinary way (a fault is reported at
// the UBFIZ with nothing written, and both run again) and then goes on
// with an ordinary compare-and-branch gadget on the same words.
//
// Words: [gadget][load word][compare gadget][compare word][exit offset].
// Load word: byte 0 Rt, byte 1 Rn (31 = SP), byte 2 Xj, byte 3 the field's
// position, high half its mask.  Compare word and exit offset: those of
// the compare-and-branch gadget (byte 1 Rn, byte 2 Rm, high half the
// immediate).
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

// Compare forms: CMP Rt, #imm; CMP Rt, Xo; CMP Xo, Rt.
enum CmpForm { LOADED_IMM, LOADED_FIRST, LOADED_SECOND };

template <unsigned Size>
GADGET(gadget_load_cmp_slow) {
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr, &v)) return mem_fault(f, ip, t, 0);
    f->cpu.regs[clean_reg_byte(ip, 0)] = v;
    value = v;
    Gadget compare = reinterpret_cast<Gadget>(ip[1]);
    [[clang::musttail]] return compare(GADGET_FREE f, ip + 2, t, value, addr SLOTS);
}

// The slow member after a load-compare-and-branch that left its flags
// unwritten (Pending, see gen_pending_flags): it writes them first, from
// the compare's registers as the member left them (nothing ran since), so
// that a fault of the load shows them; the compare after it overwrites
// them otherwise.  ip is at the pending word, the load word follows.
template <unsigned Size>
GADGET(gadget_load_cmp_slow_pending) {
    const uint64_t* w = ip;
    uint64_t x = f->cpu.regs[clean_reg_byte(w, 0)];
    uint64_t y = (word_byte(w, 2) & 2) ? word_hi32(w) : f->cpu.regs[clean_reg_byte(w, 1)];
    uint32_t nzcv;
    if (word_byte(w, 2) & 1)
        sub_flags<true>(x, y, &nzcv);
    else
        sub_flags<false>(x, y, &nzcv);
    f->cpu.nzcv = nzcv;
    [[clang::musttail]] return gadget_load_cmp_slow<Size>(GADGET_FREE f, ip + 1, t, value, addr SLOTS);
}

// Flagless: where it stays, the flags are overwritten before anything reads
// them (see gen_stay_member), so only leaving writes them.  (The slow
// member's compare gadget writes them either way.)  Pending: a pending
// word comes first, for the slow member.
template <unsigned Size, unsigned Cmp, unsigned Cond, bool Flagless, bool Pending>
GADGET(gadget_field_load_cmp_bcond_stay) {
    constexpr bool sf = Size == 8;
    const uint64_t* w = Pending ? ip + 1 : ip;
    uint64_t a = xsp_base(f)[clean_reg_byte(w, 1)] + ((f->cpu.regs[clean_reg_byte(w, 2)] & word_hi32(w)) << word_byte(w, 3));
    // Probed on the address as computed: one above 48 bits matches no
    // entry, so the slow member gets it reduced.
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0)) {
        if (Pending)
            [[clang::musttail]] return gadget_load_cmp_slow_pending<Size>(GADGET_FREE f, ip, t, a & GUEST_ADDR_MASK, a & GUEST_ADDR_MASK SLOTS);
        [[clang::musttail]] return gadget_load_cmp_slow<Size>(GADGET_FREE f, ip, t, a & GUEST_ADDR_MASK, a & GUEST_ADDR_MASK SLOTS);
    }
    uint64_t v = 0;
    memcpy(&v, p, Size);
    f->cpu.regs[clean_reg_byte(w, 0)] = v;
    uint64_t o = Cmp == LOADED_IMM      ? word_hi32(w + 2)
                 : Cmp == LOADED_FIRST ? f->cpu.regs[clean_reg_byte(w + 2, 2)]
                                       : f->cpu.regs[clean_reg_byte(w + 2, 1)];
    uint64_t x = Cmp == LOADED_SECOND ? o : v, y = Cmp == LOADED_SECOND ? v : o;
    value = v;
    uint32_t nzcv;
    if (!Flagless) {
        sub_flags<sf>(x, y, &nzcv);
        f->cpu.nzcv = nzcv;
    }
    if (__builtin_expect(compare_holds<sf, Cond>(x, y), 1)) NEXT(Pending ? 5 : 4);
    if (Flagless) {
        sub_flags<sf>(x, y, &nzcv);
        f->cpu.nzcv = nzcv;
    }
    SUCCESSOR_TRANSFER(__atomic_load_n(&w[3 + w[3]], __ATOMIC_RELAXED), 1);
}

template <unsigned Size, unsigned Cmp, bool Flagless, bool Pending>
uint64_t field_load_cmp_member(unsigned cond) {
#define M(c) G(gadget_field_load_cmp_bcond_stay<Size, Cmp, c, Flagless, Pending>)
    static const uint64_t table[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
    return table[cond];
}

template <unsigned Size, bool Flagless, bool Pending>
uint64_t field_load_cmp_pick_cmp(unsigned cmp, unsigned cond) {
    return cmp == LOADED_IMM     ? field_load_cmp_member<Size, LOADED_IMM, Flagless, Pending>(cond)
           : cmp == LOADED_FIRST ? field_load_cmp_member<Size, LOADED_FIRST, Flagless, Pending>(cond)
                                 : field_load_cmp_member<Size, LOADED_SECOND, Flagless, Pending>(cond);
}

template <bool Flagless, bool Pending>
uint64_t field_load_cmp_sized(unsigned size_log2, unsigned cmp, unsigned cond) {
    switch (size_log2) {
        case 0: return field_load_cmp_pick_cmp<1, Flagless, Pending>(cmp, cond);
        case 1: return field_load_cmp_pick_cmp<2, Flagless, Pending>(cmp, cond);
        case 2: return field_load_cmp_pick_cmp<4, Flagless, Pending>(cmp, cond);
        default: return field_load_cmp_pick_cmp<8, Flagless, Pending>(cmp, cond);
    }
}

template <bool Flagless>
uint64_t field_load_cmp_pick(unsigned size_log2, unsigned cmp, unsigned cond, bool pending) {
    return pending ? field_load_cmp_sized<Flagless, true>(size_log2, cmp, cond)
                   : field_load_cmp_sized<Flagless, false>(size_log2, cmp, cond);
}

// Whether insn is a UBFIZ as the field-load-compare-and-branch starts with.
bool field_ubfiz(uint32_t insn) {
    if ((insn & 0x7f800000) != 0x53000000 || ((insn >> 22) & 1) != (insn >> 31)) return false;
    unsigned bits = (insn >> 31) ? 64 : 32, immr = (insn >> 16) & 63, imms = (insn >> 10) & 63;
    return imms < immr && immr < bits && imms < 32 && (insn & 31) != 31 && ((insn >> 5) & 31) != 31;
}

}  // namespace

bool gen_pending_flags(struct gen_state* s, uint64_t flagless, uint64_t member, uint64_t continue_at,
                       uint64_t pending) {
    uint32_t insn;
    if (g_trace_highbits || s->pending_at || !gen_peek_next_insn(continue_at, s->tlb, &insn) || !field_ubfiz(insn))
        return false;
    s->pending_at = continue_at;
    s->pending_word = pending;
    s->pending_index = s->size;
    s->pending_member = member;
    gen(s, flagless);
    return true;
}

int gen_fused_field_load_cmp_bcond(struct gen_state* s, uint32_t insn) {
    // UBFIZ Xi, Xj, #lsb, #width (UBFM with imms < immr; a field of at most
    // 32 bits), either width.
    if ((insn & 0x7f800000) != 0x53000000 || ((insn >> 22) & 1) != (insn >> 31)) return 0;
    unsigned bits = (insn >> 31) ? 64 : 32, immr = (insn >> 16) & 63, imms = (insn >> 10) & 63;
    unsigned xi = insn & 31, xj = (insn >> 5) & 31;
    if (imms >= immr || immr >= bits || imms >= 32 || xi == 31 || xj == 31) return 0;
    if ((int64_t)(s->ip + 12 - s->block->start) > 4080) return 0;
    uint32_t load, cmp, br;
    if (!gen_peek_next_insn(s->ip, s->tlb, &load) || !gen_peek_next_insn(s->ip + 4, s->tlb, &cmp) ||
        !gen_peek_next_insn(s->ip + 8, s->tlb, &br))
        return 0;
    // LDRB, LDRH, LDR W or LDR X into Xi at [Xn, Xi] (LSL #0, no scaling),
    // Xn not Xi.
    unsigned size_log2 = load >> 30, rn = (load >> 5) & 31;
    if ((load & 0x3fe0fc00) != 0x38606800 || (load & 31) != xi || ((load >> 16) & 31) != xi || rn == xi) return 0;
    // CMP (immediate or unshifted register) of Xi as wide as the load (W
    // for the narrow ones), the other register not the zero register.
    bool imm;
    if (!gen_plain_cmp(cmp, &imm)) return 0;
    if ((cmp >> 31) != (size_log2 == 3 ? 1u : 0u)) return 0;
    unsigned crn = (cmp >> 5) & 31, crm = (cmp >> 16) & 31;
    unsigned cmp_form;
    if (imm && crn == xi)
        cmp_form = LOADED_IMM;
    else if (!imm && crn == xi && crm != xi && crm != 31)
        cmp_form = LOADED_FIRST;
    else if (!imm && crm == xi && crn != xi && crn != 31)
        cmp_form = LOADED_SECOND;
    else
        return 0;
    uint64_t ck = (cmp >> 10) & 0xfff;
    if (imm && (cmp & (1u << 22))) ck <<= 12;
    uint64_t branch_pc = s->ip + 8, target;
    unsigned cond;
    bool side;
    if (!gen_bcond_goes_on(s, br, branch_pc, &cond, &target, &side)) return 0;
    bool sf = size_log2 == 3;
    // Flags a load-compare-and-branch just before left for this one: its
    // pending word goes first.
    bool pending = s->pending_at == s->insn_ip;
    uint64_t pending_word = s->pending_word;
    s->pending_at = 0;
    gen_stay_member(s, field_load_cmp_pick<false>(size_log2, cmp_form, cond, pending),
                    field_load_cmp_pick<true>(size_log2, cmp_form, cond, pending),
                    gen_stay_continues_at(s, !side, branch_pc, target));
    if (pending) gen(s, pending_word);
    gen(s, xi | rn << 8 | xj << 16 | (uint64_t)(bits - immr) << 24 | ((1ull << (imms + 1)) - 1) << 32);
    gen(s, gen_cmp_stay_member(sf, imm, cond));
    gen(s, 31 | crn << 8 | (uint64_t)(imm ? 0 : crm) << 16 | (uint64_t)sf << 24 | (imm ? ck : 0) << 32);
    s->ip += 12;
    return gen_cond_branch_end(s, !side, side, branch_pc, target);
}

namespace {

// A scan along an array that stops at the first element failing a compare,
// as compilers lay out `while (v[i] < p) i++` (a quicksort's partition):
//
//     H: ldr   wT, [xB, xI, lsl #2]
//        add   xI, xI, #1
//        cmp   wT, wK
//        b.lo  H
//
// as one gadget that runs the loop itself: apart, each element costs a
// load gadget and a step-compare-and-branch gadget and their transfers.
// The elements of a scan mostly lie in one page, so the page probed for
// the last one serves the next as long as it matches (compared with the
// stale mask or'ed in, as a probe's tag has it: a flush by another thread
// since makes it miss).
//
// Words: [gadget][T byte 0, B byte 1 (31 = SP), I byte 2, K byte 3, the
// load's shift byte 4][the step, signed][the compare's immediate][H].
// Between two rounds the guest's state is exact (registers as the round
// left them, the flags of its compare), so every way out but the loop's
// own end leaves at H with the round before done: an access the inline
// probe does not take goes to the slow member, which makes it the
// ordinary way (a fault then names H, the load), and after
// kIndexScanRun rounds the gadget leaves at H for the loop's poke and
// period checks.
constexpr unsigned kIndexScanRun = 4096;

// Writes the state a round leaves: the loaded value, the index and the
// compare's flags (unless Flagless: see gadget_index_scan_loop).
template <unsigned Size, unsigned Cmp, bool Flagless = false>
static inline void index_scan_settle(struct jit_frame* f, const uint64_t* ip, uint64_t v, uint64_t i, uint64_t k) {
    constexpr bool sf = Size == 8;
    f->cpu.regs[clean_reg_byte(ip, 0)] = v;
    f->cpu.regs[clean_reg_byte(ip, 2)] = i;
    if (Flagless) return;
    if (Cmp == LOADED_SECOND)
        settle_compare_flags<sf>(f, k, v);
    else
        settle_compare_flags<sf>(f, v, k);
}

template <unsigned Size, unsigned Cmp, unsigned Cond>
static inline bool index_scan_holds(uint64_t v, uint64_t k) {
    constexpr bool sf = Size == 8;
    return Cmp == LOADED_SECOND ? compare_holds<sf, Cond>(k, v) : compare_holds<sf, Cond>(v, k);
}

template <unsigned Size>
static inline uint64_t index_scan_other(struct jit_frame* f, const uint64_t* ip, unsigned cmp) {
    return cmp == LOADED_IMM ? ip[2] : f->cpu.regs[clean_reg_byte(ip, 3)];
}

// One round the ordinary way, for an access the inline probe did not take
// (its address in `addr`); the rounds before are written back.  The
// rounds after start again from H through the loop: going on in the fast
// member would begin its count of rounds anew, and a scan that misses the
// TLB now and then would never take the periodic leave.
template <unsigned Size, unsigned Cmp, unsigned Cond>
static GADGET(gadget_index_scan_loop_slow) {
    sl2 = MEMO_NO_PAGE;
    uint64_t v = 0;
    if (!mem_read<Size>(f, t, addr, &v)) return mem_fault(f, ip, t, 0);
    const uint64_t k = index_scan_other<Size>(f, ip, Cmp);
    const uint64_t i = f->cpu.regs[clean_reg_byte(ip, 2)] + ip[1];
    index_scan_settle<Size, Cmp>(f, ip, v, i, k);
    if (!index_scan_holds<Size, Cmp, Cond>(v, k)) NEXT(4);
    f->cpu.pc = ip[3];
    LEAVE(INT_NONE);
}

// The rounds after the first page's, entered from gadget_index_scan_loop with
// the last element loaded in `value` and the index after it in `addr`
// (neither written back yet).  It writes the flags wherever it leaves:
// scans this long are few, and the flags written are right either way.
template <unsigned Size, unsigned Cmp, unsigned Cond>
static GADGET(gadget_index_scan_loop_rounds) {
    const uint64_t base = xsp_base(f)[clean_reg_byte(ip, 1)];
    const unsigned shift = word_byte(ip, 4);
    const uint64_t step = ip[1];
    const uint64_t k = index_scan_other<Size>(f, ip, Cmp);
    uint64_t i = addr;
    uint64_t v = value, page = MEMO_NO_PAGE, offset = 0;
    for (unsigned n = 0; n < kIndexScanRun; n++) {
        const uint64_t a = base + (i << shift);
        // The page with the bits below the size kept: an access that is
        // not aligned to its size (which may cross into the next page)
        // never matches and is probed, as the page taken has those bits
        // clear.
        const uint64_t kept = (a & (~0xfffull | (Size - 1))) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
        if (__builtin_expect(kept != page, 0)) {
            void* p;
            if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0)) {
                index_scan_settle<Size, Cmp>(f, ip, v, i, k);
                [[clang::musttail]] return gadget_index_scan_loop_slow<Size, Cmp, Cond>(GADGET_FREE f, ip, t, value, a & GUEST_ADDR_MASK SLOTS);
            }
            page = kept & ~(uint64_t)(Size - 1);
            offset = reinterpret_cast<uint64_t>(p) - a;
        }
        v = 0;
        memcpy(&v, reinterpret_cast<const void*>(a + offset), Size);
        i += step;
        if (!index_scan_holds<Size, Cmp, Cond>(v, k)) {
            index_scan_settle<Size, Cmp>(f, ip, v, i, k);
            value = v;
            NEXT(4);
        }
    }
    index_scan_settle<Size, Cmp>(f, ip, v, i, k);
    f->cpu.pc = ip[3];
    LEAVE(INT_NONE);
}

// The rounds within the page of the first element: most scans (a
// partition's, a skip over a few characters) end there, after a round or
// two.  The page probed for the first element serves the others as long as
// each lies wholly in it (one unsigned compare of its host address with the
// page's, whichever way the scan goes) and no other thread flushed the TLB
// since; the loop keeps so few values that it needs none of the host
// registers a gadget must save, which the probing loop of
// gadget_index_scan_loop_rounds takes over at the page's end.  A page
// holds at most 4096 rounds (the generator takes no step of 0), so the
// periodic leave stays that loop's.
// Flagless: the code where the loop ends overwrites the flags before
// anything reads them (see gen_stay_member), so ending there leaves them
// unwritten; every other way out writes them.
template <unsigned Size, unsigned Cmp, unsigned Cond, bool Flagless>
GADGET(gadget_index_scan_loop) {
    const uint64_t k = index_scan_other<Size>(f, ip, Cmp);
    uint64_t i = f->cpu.regs[clean_reg_byte(ip, 2)];
    const uint64_t a = xsp_base(f)[clean_reg_byte(ip, 1)] + (i << word_byte(ip, 4));
    void* p;
    if (__builtin_expect(!tlb_fast<false, Size>(t, a, &p), 0))
        [[clang::musttail]] return gadget_index_scan_loop_slow<Size, Cmp, Cond>(GADGET_FREE f, ip, t, value, a & GUEST_ADDR_MASK SLOTS);
    uint64_t off = a & 0xfff;
    const char* const page = static_cast<const char*>(p) - off;
    const uint64_t stride = ip[1] << word_byte(ip, 4);
    uint64_t v;
    for (;;) {
        v = 0;
        memcpy(&v, page + off, Size);
        i += ip[1];
        if (!index_scan_holds<Size, Cmp, Cond>(v, k)) break;
        off += stride;
        if (__builtin_expect(off > 0x1000 - Size || *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask) != 0, 0))
            [[clang::musttail]] return gadget_index_scan_loop_rounds<Size, Cmp, Cond>(GADGET_FREE f, ip, t, v, i SLOTS);
    }
    index_scan_settle<Size, Cmp, Flagless>(f, ip, v, i, k);
    value = v;
    NEXT(4);
}

template <unsigned Size, unsigned Cmp, bool Flagless>
uint64_t index_scan_member(unsigned cond) {
#define M(c) G(gadget_index_scan_loop<Size, Cmp, c, Flagless>)
    static const uint64_t table[14] = {M(0), M(1), M(2), M(3), M(4), M(5), M(6), M(7), M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
    return table[cond];
}

template <unsigned Size, bool Flagless>
uint64_t index_scan_pick_cmp(unsigned cmp, unsigned cond) {
    return cmp == LOADED_IMM     ? index_scan_member<Size, LOADED_IMM, Flagless>(cond)
           : cmp == LOADED_FIRST ? index_scan_member<Size, LOADED_FIRST, Flagless>(cond)
                                 : index_scan_member<Size, LOADED_SECOND, Flagless>(cond);
}

template <bool Flagless>
uint64_t index_scan_pick(unsigned size_log2, unsigned cmp, unsigned cond) {
    switch (size_log2) {
        case 0: return index_scan_pick_cmp<1, Flagless>(cmp, cond);
        case 1: return index_scan_pick_cmp<2, Flagless>(cmp, cond);
        case 2: return index_scan_pick_cmp<4, Flagless>(cmp, cond);
        default: return index_scan_pick_cmp<8, Flagless>(cmp, cond);
    }
}

bool gen_index_scan_loop(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip;
    // LDRB, LDRH, LDR W or LDR X at [Xb, Xi{, LSL #size}].
    if ((insn & 0x3fe0ec00) != 0x38606800 || g_trace_highbits || s->flagless_writer || s->pending_at ||
        (int64_t)(at + 12 - s->block->start) > 4080)
        return false;
    uint32_t step, cmp, br;
    if (!peek_after(s, at, at + 4, &step) || !peek_after(s, at, at + 8, &cmp) || !peek_after(s, at, at + 12, &br))
        return false;
    const unsigned size_log2 = insn >> 30, rt = insn & 31, rb = (insn >> 5) & 31, ri = (insn >> 16) & 31;
    const unsigned shift = (insn & (1u << 12)) ? size_log2 : 0;
    // ADD or SUB Xi, Xi, #imm (64 bits, no flags, unshifted).
    if ((step & 0xbfc00000) != 0x91000000 || (step & 31) != ri || ((step >> 5) & 31) != ri) return false;
    const uint64_t imm12 = (step >> 10) & 0xfff;
    const uint64_t delta = (step & (1u << 30)) ? (uint64_t)0 - imm12 : imm12;
    if (!delta) return false;
    // CMP of the loaded register, as wide as the load (W for the narrow
    // ones), with an immediate or a register the loop does not write.
    bool imm;
    if (!gen_plain_cmp(cmp, &imm) || (cmp >> 31) != (size_log2 == 3 ? 1u : 0u)) return false;
    const unsigned crn = (cmp >> 5) & 31, crm = (cmp >> 16) & 31;
    unsigned form, rk = 0;
    if (imm && crn == rt) {
        form = LOADED_IMM;
    } else if (!imm && crn == rt) {
        form = LOADED_FIRST;
        rk = crm;
    } else if (!imm && crm == rt) {
        form = LOADED_SECOND;
        rk = crn;
    } else {
        return false;
    }
    // B.cond back to the load (not AL or NV).
    const unsigned cond = br & 15;
    if ((br & 0xff000010) != 0x54000000 || cond >= 14 ||
        branch19_target(at + 12, br) != at)
        return false;
    // The loaded register, the index and the base apart; the compare's
    // other register none of the loaded one and the index; none the zero
    // register (the base may be SP).
    if (rt == 31 || ri == 31 || rt == rb || rt == ri || ri == rb) return false;
    if (form != LOADED_IMM && (rk == 31 || rk == rt || rk == ri)) return false;
    uint64_t ck = (cmp >> 10) & 0xfff;
    if (imm && (cmp & (1u << 22))) ck <<= 12;
    gen_stay_member(s, index_scan_pick<false>(size_log2, form, cond), index_scan_pick<true>(size_log2, form, cond), at + 16);
    gen(s, rt | rb << 8 | ri << 16 | (uint64_t)rk << 24 | (uint64_t)shift << 32);
    gen(s, delta);
    gen(s, imm ? ck : 0);
    gen(s, at);
    s->ip = at + 16;
    return true;
}

// A byte hash's loop, the byte walk, a count down and the fold of the byte
// into the running value (FNV-1a as compilers lay it out):
//
//     H: ldrb  wT, [xP], #1
//        subs  xC, xC, #1
//        eor   xH, xH, xT          (or ADD; 32- or 64-bit, either order)
//        mul   xH, xH, xM          (either order)
//        b.ne  H
//
// as one gadget that runs the loop: apart, the running value makes a round
// trip through the register file, and the byte its wait for a TLB probe,
// on every byte.  Words: [gadget][T byte 0, P byte 1, C byte 2, H byte 3,
// M byte 4][the count's step][H].  As in the scan above, every way out
// but the loop's end leaves at H with the rounds before done (the flags
// those of the last count).

template <bool Wide, bool Add>
static inline uint64_t byte_fold_round(uint64_t h, uint64_t byte, uint64_t m) {
    uint64_t r = Add ? h + byte : h ^ byte;
    r *= m;
    return Wide ? r : (uint32_t)r;
}

static inline void byte_fold_settle(struct jit_frame* f, const uint64_t* ip, uint64_t byte, uint64_t p, uint64_t c,
                                    uint64_t h) {
    uint64_t* x = f->cpu.regs;
    x[clean_reg_byte(ip, 0)] = byte;
    x[clean_reg_byte(ip, 1)] = p;
    settle_compare_flags<true>(f, c + ip[1], ip[1]);
    x[clean_reg_byte(ip, 2)] = c;
    x[clean_reg_byte(ip, 3)] = h;
}

template <bool Wide, bool Add>
static GADGET(gadget_byte_fold_loop_slow) {
    sl2 = MEMO_NO_PAGE;
    uint64_t byte = 0;
    if (!mem_read<1>(f, t, addr, &byte)) return mem_fault(f, ip, t, 0);
    uint64_t* x = f->cpu.regs;
    const uint64_t c = x[clean_reg_byte(ip, 2)] - ip[1];
    const uint64_t h = byte_fold_round<Wide, Add>(x[clean_reg_byte(ip, 3)], byte, x[clean_reg_byte(ip, 4)]);
    byte_fold_settle(f, ip, byte, x[clean_reg_byte(ip, 1)] + 1, c, h);
    if (c == 0) NEXT(3);
    // The rounds after start again from H, so that the count of rounds
    // is not begun anew at every miss (see the scan's slow member).
    f->cpu.pc = ip[2];
    LEAVE(INT_NONE);
}

template <bool Wide, bool Add>
GADGET(gadget_byte_fold_loop) {
    uint64_t* x = f->cpu.regs;
    const uint64_t step = ip[1], m = x[clean_reg_byte(ip, 4)];
    uint64_t p = x[clean_reg_byte(ip, 1)], c = x[clean_reg_byte(ip, 2)], h = x[clean_reg_byte(ip, 3)];
    uint64_t byte = 0, page = MEMO_NO_PAGE, offset = 0;
    for (unsigned n = 0; n < kIndexScanRun; n++) {
        const uint64_t kept = (p & ~0xfffull) | *reinterpret_cast<const volatile uint64_t*>(&t->stale_mask);
        if (__builtin_expect(kept != page, 0)) {
            void* q;
            if (__builtin_expect(!tlb_fast<false, 1>(t, p, &q), 0)) {
                if (n) byte_fold_settle(f, ip, byte, p, c, h);
                [[clang::musttail]] return gadget_byte_fold_loop_slow<Wide, Add>(GADGET_FREE f, ip, t, value, p & GUEST_ADDR_MASK SLOTS);
            }
            page = kept;
            offset = reinterpret_cast<uint64_t>(q) - p;
        }
        byte = *reinterpret_cast<const uint8_t*>(p + offset);
        p++;
        c -= step;
        h = byte_fold_round<Wide, Add>(h, byte, m);
        if (c == 0) {
            byte_fold_settle(f, ip, byte, p, c, h);
            NEXT(3);
        }
    }
    byte_fold_settle(f, ip, byte, p, c, h);
    f->cpu.pc = ip[2];
    LEAVE(INT_NONE);
}

bool gen_byte_fold_loop(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip;
    // LDRB Wt, [Xp], #1.
    if ((insn & 0xfffffc00) != 0x38401400 || g_trace_highbits || s->flagless_writer || s->pending_at ||
        (int64_t)(at + 16 - s->block->start) > 4080)
        return false;
    uint32_t w[4];
    for (unsigned k = 0; k < 4; k++)
        if (!peek_after(s, at, at + 4 + 4 * k, &w[k])) return false;
    const unsigned rt = insn & 31, rp = (insn >> 5) & 31;
    // SUBS Xc, Xc, #imm (unshifted, not zero).
    const unsigned rc = w[0] & 31;
    const uint64_t step = (w[0] >> 10) & 0xfff;
    if ((w[0] & 0xffc00000) != 0xf1000000 || ((w[0] >> 5) & 31) != rc || step == 0) return false;
    // EOR or ADD Xh, Xh, Xt (either order, unshifted), then MUL Xh, Xh, Xm
    // (either order), both of one width.
    const bool wide = w[1] >> 31, add = (w[1] & 0x7fe0fc00) == 0x0b000000;
    if (!add && (w[1] & 0x7fe0fc00) != 0x4a000000) return false;
    const unsigned rh = w[1] & 31, a1 = (w[1] >> 5) & 31, a2 = (w[1] >> 16) & 31;
    if (!((a1 == rh && a2 == rt) || (a1 == rt && a2 == rh))) return false;
    if ((w[2] & 0x7fe0fc00) != 0x1b007c00 || (w[2] >> 31) != (wide ? 1u : 0u) || (w[2] & 31) != rh) return false;
    const unsigned m1 = (w[2] >> 5) & 31, m2 = (w[2] >> 16) & 31;
    unsigned rm;
    if (m1 == rh && m2 != rh)
        rm = m2;
    else if (m2 == rh && m1 != rh)
        rm = m1;
    else
        return false;
    // B.NE back to the load.
    if ((w[3] & 0xff00001f) != 0x54000001 ||
        branch19_target(at + 16, w[3]) != at)
        return false;
    // All five apart, none the zero register or SP.
    const unsigned regs[] = {rt, rp, rc, rh, rm};
    if (!regs_apart(regs, 5)) return false;
    gen(s, wide ? (add ? G(gadget_byte_fold_loop<true, true>) : G(gadget_byte_fold_loop<true, false>))
                : (add ? G(gadget_byte_fold_loop<false, true>) : G(gadget_byte_fold_loop<false, false>)));
    gen(s, rt | rp << 8 | rc << 16 | (uint64_t)rh << 24 | (uint64_t)rm << 32);
    gen(s, step);
    gen(s, at);
    s->ip = at + 20;
    return true;
}

// deflate's slide of its hash tables, every halfword entry moved down by
// the window's size or to a floor, as compilers lay out
// `*p = m >= WSIZE ? m - WSIZE : NIL` over an array, by pointer or index:
//
//     H: ldrh  wV, [xP]                     H: ldrh  wV, [xB, xI, lsl #1]
//        cmp   wV, #K                          cmp   wV, #K
//        csel  wV, wV, wZ, hs                  csel  wV, wV, wZ, hs
//        sub   wV, wV, #K2                     sub   wV, wV, #K2
//        strh  wV, [xP], #2                    strh  wV, [xB, xI, lsl #1]
//        cmp   xE, xP      (either order)      add   xI, xI, #1
//        b.ne  H                               cmp   xI, #L
//                                              b.ne  H
//
// (the CSEL also as `csel wV, wZ, wV, lo`) as one gadget that runs the
// loop, a page of entries at a time: apart, each entry costs a load, a
// compare-and-select, a store and a compare-and-branch gadget.  The index
// steps by one.  Words: [gadget][V byte 0, P or B 1, I 2, Z 3, E 4, the
// loop compare's order 5 (1: cmp xP, xE)][K, K2 << 32][step, L << 32
// (index form)][H].
// Between two entries the guest's state is exact (V the entry stored, the
// flags those of the loop's compare), so every way out but the loop's end
// leaves with the entries before done: at H after kSlideRun entries, for
// the loop's poke and period checks; through a fault of H's load made the
// ordinary way where the inline probe does not take the entry (a page
// that is not writable, or an entry across pages); at the store, with the
// body's flags, where the store's probe does not take it.
constexpr unsigned kSlideRun = 16384;

template <bool Indexed>
static inline uint64_t slide_address(struct jit_frame* f, const uint64_t* ip) {
    uint64_t* x = f->cpu.regs;
    return Indexed ? x[clean_reg_byte(ip, 1)] + (x[clean_reg_byte(ip, 2)] << 1) : x[clean_reg_byte(ip, 1)];
}

static inline uint32_t slide_entry(uint32_t v, uint32_t k, uint32_t k2, uint32_t z) { return (v >= k ? v : z) - k2; }

// The flags of the loop's compare, with the pointer or index as it left.
template <bool Indexed>
static inline uint32_t slide_loop_flags(struct jit_frame* f, const uint64_t* ip) {
    uint64_t* x = f->cpu.regs;
    uint32_t nzcv;
    if (Indexed)
        sub_flags<true>(x[clean_reg_byte(ip, 2)], ip[2] >> 32, &nzcv);
    else if (word_byte(ip, 5))
        sub_flags<true>(x[clean_reg_byte(ip, 1)], x[clean_reg_byte(ip, 4)], &nzcv);
    else
        sub_flags<true>(x[clean_reg_byte(ip, 4)], x[clean_reg_byte(ip, 1)], &nzcv);
    return nzcv;
}

template <bool Indexed>
GADGET(gadget_slide_loop) {
    uint64_t* x = f->cpu.regs;
    const unsigned rv = clean_reg_byte(ip, 0), rp = clean_reg_byte(ip, Indexed ? 2 : 1);
    const uint32_t k = (uint32_t)ip[1], k2 = (uint32_t)(ip[1] >> 32);
    const uint32_t z = (uint32_t)rx(f, clean_reg_byte(ip, 3));
    const uint64_t step = Indexed ? 1 : 2;
    // Entries left until the loop's compare finds its end: the distance
    // a whole number of steps, else (never, or only past a wrap of the
    // register) more than any run.
    const uint64_t d = Indexed ? (ip[2] >> 32) - x[rp] : x[clean_reg_byte(ip, 4)] - x[rp];
    uint64_t left = d && d % step == 0 ? d / step : ~0ull;
    for (unsigned n = 0; n < kSlideRun;) {
        const uint64_t a = slide_address<Indexed>(f, ip);
        void* q;
        const uint64_t in_page = (4096 - (a & 0xfff)) / 2;
        if (__builtin_expect(!(a & 1) && tlb_fast_read_write<2>(t, a, &q), 1)) {
            uint64_t run = kSlideRun - n;
            if (run > in_page) run = in_page;
            if (run > left) run = left;
            uint16_t* e = static_cast<uint16_t*>(q);
            const uint32_t last = slide_entry(e[run - 1], k, k2, z);
            for (uint64_t i = 0; i < run; i++) e[i] = (uint16_t)slide_entry(e[i], k, k2, z);
            x[rv] = last;
            x[rp] += run * step;
            n += (unsigned)run;
            left -= run;
        } else {
            // One entry the ordinary way.
            sl2 = MEMO_NO_PAGE;
            uint64_t v = 0;
            if (!mem_read<2>(f, t, a & GUEST_ADDR_MASK, &v)) {
                if (n) f->cpu.nzcv = slide_loop_flags<Indexed>(f, ip);
                return mem_fault(f, ip, t, 0);
            }
            const uint32_t r = slide_entry((uint32_t)v, k, k2, z);
            if (!tlb_fast<true, 2>(t, a, &q)) {
                uint32_t nzcv;
                sub_flags<false>(v, k, &nzcv);
                x[rv] = r;
                f->cpu.nzcv = nzcv;
                f->cpu.pc = ip[3] + 16;
                LEAVE(INT_NONE);
            }
            const uint16_t h = (uint16_t)r;
            memcpy(q, &h, 2);
            x[rv] = r;
            x[rp] += step;
            n++;
            left--;
        }
        if (!left) {
            f->cpu.nzcv = slide_loop_flags<Indexed>(f, ip);
            NEXT(4);
        }
    }
    f->cpu.nzcv = slide_loop_flags<Indexed>(f, ip);
    f->cpu.pc = ip[3];
    LEAVE(INT_NONE);
}

bool gen_slide_loop(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip;
    // LDRH Wv, [Xp] or LDRH Wv, [Xb, Xi, LSL #1].
    const bool indexed = (insn & 0xffe0fc00) == 0x78607800;
    if ((!indexed && (insn & 0xfffffc00) != 0x79400000) || g_trace_highbits || watch_armed() || s->flagless_writer ||
        s->pending_at)
        return false;
    const unsigned n = indexed ? 7 : 6;
    uint32_t w[7];
    for (unsigned j = 0; j < n; j++)
        if (!peek_after(s, at, at + 4 + 4 * j, &w[j])) return false;
    if ((int64_t)(at + 4 * n + 4 - s->block->start) > 4080) return false;
    const unsigned rv = insn & 31, rp = (insn >> 5) & 31, ri = indexed ? (insn >> 16) & 31 : 32;
    // CMP Wv, #K.
    if ((w[0] & 0xff8003ff) != (0x7100001fu | rv << 5)) return false;
    const uint32_t k = ((w[0] >> 10) & 0xfff) << ((w[0] >> 22) & 1 ? 12 : 0);
    // CSEL Wv, Wv, Wz, HS or CSEL Wv, Wz, Wv, LO.
    if ((w[1] & 0xffe00c00) != 0x1a800000 || (w[1] & 31) != rv) return false;
    const unsigned c1 = (w[1] >> 5) & 31, c2 = (w[1] >> 16) & 31, cond = (w[1] >> 12) & 15;
    unsigned rz;
    if (c1 == rv && c2 != rv && cond == 2)
        rz = c2;
    else if (c2 == rv && c1 != rv && cond == 3)
        rz = c1;
    else
        return false;
    // SUB Wv, Wv, #K2.
    if ((w[2] & 0xff8003ff) != (0x51000000u | rv << 5 | rv)) return false;
    const uint32_t k2 = ((w[2] >> 10) & 0xfff) << ((w[2] >> 22) & 1 ? 12 : 0);
    unsigned re = 32;
    bool end_swapped = false;
    uint64_t step = 2, limit = 0;
    uint32_t br;
    if (!indexed) {
        // STRH Wv, [Xp], #2; CMP Xe, Xp (or Xp, Xe).
        if (w[3] != (0x78002400u | rp << 5 | rv) || (w[4] & 0xffe0fc1f) != 0xeb00001f) return false;
        const unsigned a1 = (w[4] >> 5) & 31, a2 = (w[4] >> 16) & 31;
        if (a2 == rp)
            re = a1;
        else if (a1 == rp)
            re = a2, end_swapped = true;
        else
            return false;
        br = w[5];
    } else {
        // STRH Wv, [Xb, Xi, LSL #1]; ADD Xi, Xi, #step; CMP Xi, #L.
        if (w[3] != (0x78207800u | ri << 16 | rp << 5 | rv) || (w[4] & 0xffc003ff) != (0x91000000u | ri << 5 | ri) ||
            (w[5] & 0xff8003ff) != (0xf100001fu | ri << 5))
            return false;
        // (Stepping by one: the entries a page holds lie in a row.)
        step = (w[4] >> 10) & 0xfff;
        limit = (uint64_t)((w[5] >> 10) & 0xfff) << ((w[5] >> 22) & 1 ? 12 : 0);
        if (step != 1) return false;
        br = w[6];
    }
    // B.NE back to the load.
    if ((br & 0xff00001f) != 0x54000001 || branch19_target(at + 4 * n, br) != at) return false;
    // V, the pointer (or base and index), Z and E apart, none SP; Z may
    // be the zero register.
    const unsigned regs[] = {rv, rp, indexed ? ri : re};
    if (!regs_apart(regs, 3) || rz == rv || rz == rp || rz == ri || rz == re) return false;
    gen(s, indexed ? G(gadget_slide_loop<true>) : G(gadget_slide_loop<false>));
    gen(s, rv | rp << 8 | (uint64_t)(indexed ? ri : 0) << 16 | (uint64_t)rz << 24 |
               (uint64_t)(indexed ? 0 : re) << 32 | (uint64_t)end_swapped << 40);
    gen(s, k | (uint64_t)k2 << 32);
    gen(s, step | limit << 32);
    gen(s, at);
    s->ip = at + 4 * n + 4;
    return true;
}

}  // namespace

bool gen_load_loop(struct gen_state* s, uint32_t insn) { return gen_index_scan_loop(s, insn) || gen_byte_fold_loop(s, insn) || gen_slide_loop(s, insn); }

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_load_cmp
#include "Emulator/jit/likely_successor_aliases.h"
