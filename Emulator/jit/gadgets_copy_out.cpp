// Bytes copied one at a time into an output buffer whose fill count lives
// in memory, flushed when the count reaches a limit: C's
//
//     for (i = 0; i != end; i++) {
//         buf[count++] = src[i];            (count, buf: fields of a struct)
//         if (count == LIMIT) flush();
//     }
//
// as gcc lays it out (busybox's gzip copies every stored block so):
//
//     H: cmp   xA, xB                  // one of them the index I
//        b.C1  L                       // the body (or: the exit)
//        ...                           // the loop's exit at H + 8
//     L: ldr   wC, [xS, #count]
//        ldr   xP, [xS, #buf]
//        add   wT, wC, #1
//        str   wT, [xS, #count]
//        ldrb  wU, [xR, xI]
//        strb  wU, [xP, wC, uxtw]
//        ldr   wZ, [xS, #count]
//        cmp   wZ, #LIMIT
//        b.ne  K
//        bl    flush
//     K: add   xI, xI, #1
//        b     H
//
// (the body at H + 8 and the exit at the B.C1's target works the same).
// Apart, a byte costs some ten gadgets and their transfers; as one gadget
// the loop runs in place, entered at K (where the flush returns to) or at
// H, wherever the block reaches either.
//
// The accesses are made in the instructions' order through their host
// pointers, so a store that a later load reads again (the count, or a
// buffer laid over the struct) is seen as the code sees it, and every
// register the body writes is written as its instruction runs.  Between
// two rounds the guest's state is exact; the gadget leaves through the
// exit's successor word (with the index compare's flags), through the
// flush call's (the limit compare's flags), at H every kCopyRun rounds
// (for the loop's poke and period checks), and at an access whose inline
// probe does not take it (a miss, or a fault: the instruction then runs
// on its own and names itself), with the instructions before it done.
//
// Words: [gadget][I byte 0, the compare's other register 1, S 2, R 3, C 4,
// P 5, T 6, U 7][Z byte 0, byte 1: bit 0 I is the compare's first
// register, bit 1 entered at K; LIMIT << 32][the count's offset (low 32
// bits, signed), the buffer pointer's (high)][H][L][successor word of the
// exit][successor word of the flush call].
#include <cstring>
#include <initializer_list>
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/mem_access.h"

namespace {

constexpr unsigned kCopyRun = 4096;

// How many rounds from index i on the body runs for by the index compare
// alone (at least the one it runs now), where that is plain to see: I
// against a bound it steps towards; else 1.
template <unsigned Body>
inline uint64_t rounds_by_index(bool i_first, uint64_t i, uint64_t other) {
    if (Body == 1 || (Body == 3 && i_first) || (Body == 8 && !i_first)) return other - i;  // NE, I < B, A > I
    return 1;
}

inline bool apart(const void* p, uint64_t n, const void* q, uint64_t m) {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(q);
    return a + n <= b || b + m <= a;
}

// Body: the condition on the index compare under which the body runs.
template <unsigned Body>
GADGET(gadget_counted_byte_copy) {
    uint64_t* x = f->cpu.regs;
    const unsigned ri = word_byte(ip, 0), re = word_byte(ip, 1), rs = word_byte(ip, 2), rr = word_byte(ip, 3);
    const unsigned rc = word_byte(ip, 4), rp = word_byte(ip, 5), rt = word_byte(ip, 6), ru = word_byte(ip, 7);
    const unsigned rz = word_byte(ip, 8), how = word_byte(ip, 9);
    const uint32_t limit = (uint32_t)(ip[1] >> 32);
    const uint64_t count_at = x[rs] + (uint64_t)(int64_t)(int32_t)ip[2];
    const uint64_t buf_at = x[rs] + (uint64_t)(int64_t)(int32_t)(ip[2] >> 32);
    const uint64_t other = x[re], src = x[rr];
    const bool i_first = how & 1;
    uint64_t i = x[ri];
    if (how & 2) i++;
    for (uint64_t r = 0;;) {
        const uint64_t a = i_first ? i : other, b = i_first ? other : i;
        if (!compare_holds<true, Body>(a, b)) {
            x[ri] = i;
            settle_compare_flags<true>(f, a, b);
            TRANSFER_AT(ip[5], 0);
        }
        void *count_p, *buf_p;
        if (__builtin_expect(!tlb_fast_read_write<4>(t, count_at, &count_p) || !tlb_fast<false, 8>(t, buf_at, &buf_p), 0)) {
            x[ri] = i;
            settle_compare_flags<true>(f, a, b);
            f->cpu.pc = ip[4];
            LEAVE(INT_NONE);
        }
        uint32_t count;
        memcpy(&count, count_p, 4);
        uint64_t buf;
        memcpy(&buf, buf_p, 8);
        void *from, *to;
        // The rounds up to the next that leaves (by the index, the limit,
        // a page's end on either side, the run's end) at once, where the
        // bytes copied touch neither each other nor the count and the
        // pointer: the state they leave is the last round's.
        {
            uint64_t k = rounds_by_index<Body>(i_first, i, other);
            const uint64_t by_limit = (uint32_t)(limit - count - 1), by_wrap = 0xffffffffu - count;
            const uint64_t by_src = 4096 - ((src + i) & 0xfff), by_dst = 4096 - ((buf + count) & 0xfff);
            for (uint64_t n : {by_limit, by_wrap, by_src, by_dst, kCopyRun - r})
                if (n < k) k = n;
            if (k >= 2 && tlb_fast<false, 1>(t, src + i, &from) && tlb_fast<true, 1>(t, buf + count, &to) &&
                apart(to, k, from, k) && apart(to, k, count_p, 4) && apart(to, k, buf_p, 8) && apart(from, k, count_p, 4) &&
                apart(count_p, 4, buf_p, 8)) {
                auto* d = static_cast<uint8_t*>(to);
                const auto* q = static_cast<const uint8_t*>(from);
                memcpy(d, q, k);
                const uint32_t filled = count + (uint32_t)k;
                memcpy(count_p, &filled, 4);
                x[rc] = filled - 1;
                x[rp] = buf;
                x[rt] = filled;
                x[ru] = q[k - 1];
                x[rz] = filled;
                i += k;
                r += k;
                if (__builtin_expect(r == kCopyRun, 0)) {
                    x[ri] = i;
                    settle_compare_flags<false>(f, filled, limit);
                    f->cpu.pc = ip[3];
                    LEAVE(INT_NONE);
                }
                continue;
            }
        }
        // One round, the accesses in their order.
        x[rc] = count;
        x[rp] = buf;
        const uint32_t next = count + 1;
        x[rt] = next;
        memcpy(count_p, &next, 4);
        if (__builtin_expect(!tlb_fast<false, 1>(t, src + i, &from), 0)) {
            x[ri] = i;
            settle_compare_flags<true>(f, a, b);
            f->cpu.pc = ip[4] + 16;
            LEAVE(INT_NONE);
        }
        const uint8_t byte = *static_cast<const uint8_t*>(from);
        x[ru] = byte;
        if (__builtin_expect(!tlb_fast<true, 1>(t, buf + count, &to), 0)) {
            x[ri] = i;
            settle_compare_flags<true>(f, a, b);
            f->cpu.pc = ip[4] + 20;
            LEAVE(INT_NONE);
        }
        *static_cast<uint8_t*>(to) = byte;
        uint32_t filled;
        memcpy(&filled, count_p, 4);
        x[rz] = filled;
        if (__builtin_expect(filled == limit, 0)) {
            x[ri] = i;
            settle_compare_flags<false>(f, filled, limit);
            TRANSFER_AT(ip[6], 1);
        }
        i++;
        if (__builtin_expect(++r == kCopyRun, 0)) {
            x[ri] = i;
            settle_compare_flags<false>(f, filled, limit);
            f->cpu.pc = ip[3];
            LEAVE(INT_NONE);
        }
    }
}

uint64_t counted_byte_copy_member(unsigned body) {
#define M(c) G(gadget_counted_byte_copy<c>)
    static const uint64_t table[14] = {M(0), M(1), M(2), M(3), 0, 0, 0, 0, M(8), M(9), M(10), M(11), M(12), M(13)};
#undef M
    return table[body];
}


// A load or store of a general register at an immediate offset from a
// base register (unscaled or scaled) of the kind `want` (L4, L8, S4): its
// base, register and offset.
struct field {
    unsigned base, reg;
    int64_t offset;
};
bool field_access(uint32_t w, int want, field* out) {
    uint64_t ow;
    if (mem2_op(w, &ow) != want) return false;
    out->base = (ow >> 8) & 0xff;
    out->reg = ow & 0xff;
    out->offset = (int64_t)ow >> 32;
    return true;
}

// Whether the instruction at `a` may be one of the loop's: in `page` (the
// page of the instruction matched first), which is the block's first page
// or (with no PLT stub's page taking the block's second) the next, and
// within the span a block may cover.
bool in_reach(const struct gen_state* s, uint64_t page, uint64_t a) {
    const uint64_t first = s->block->start >> 12;
    return (a >> 12) == page && (page == first || (page == first + 1 && !s->stub_page)) &&
           a + 4 <= s->block->start + 4080;
}

struct copy_loop {
    unsigned ri, re, rs, rr, rc, rp, rt, ru, rz;
    bool i_first;
    int64_t count_off, buf_off;
    uint32_t limit;
};

// The body at L (see the top): its registers, and its closing branch's
// target K.  The index is the byte load's index register, which must be
// one of the compare's (ra, rb) and, where `want` is not 32, that one.
// Each word is tested as it is read: most compares turn down at the first.
bool match_body(const struct gen_state* s, uint64_t page, uint64_t l, unsigned ra, unsigned rb, unsigned want,
                copy_loop* m, uint64_t* k) {
    uint32_t w[10];
    auto read = [&](unsigned n) { return in_reach(s, page, l + 4 * n) && gen_peek_next_insn(l + 4 * n, s->tlb, &w[n]); };
    field count, buf, store, again;
    if (!read(0) || !field_access(w[0], L4, &count)) return false;
    const unsigned rs = count.base, rc = count.reg;
    if (!read(1) || !field_access(w[1], L8, &buf) || buf.base != rs) return false;
    const unsigned rp = buf.reg;
    if (!read(2) || (w[2] & 0xffffffe0u) != (0x11000400u | rc << 5)) return false;
    const unsigned rt = rd_of(w[2]);
    if (!read(3) || !field_access(w[3], S4, &store) || store.base != rs || store.offset != count.offset ||
        store.reg != rt)
        return false;
    // LDRB wU, [xR, xI]; STRB wU, [xP, wC, UXTW] (or xC, LSL: the count
    // is zero-extended either way).
    if (!read(4) || (w[4] & 0xffe0fc00u) != 0x38606800u) return false;
    const unsigned ri = rm_of(w[4]), ru = rd_of(w[4]), rr = rn_of(w[4]);
    if ((ri != ra && ri != rb) || (want != 32 && ri != want)) return false;
    if (!read(5) || (w[5] & ~0x2000u) != (0x38204800u | rc << 16 | rp << 5 | ru)) return false;
    if (!read(6) || !field_access(w[6], L4, &again) || again.base != rs || again.offset != count.offset) return false;
    // CMP wZ, #LIMIT; B.NE K.
    const unsigned rz = again.reg;
    if (!read(7) || (w[7] & 0xff80001f) != 0x7100001f || rn_of(w[7]) != rz) return false;
    if (!read(8) || (w[8] & 0xff00001f) != 0x54000001 || !read(9) || (w[9] & 0xfc000000) != 0x94000000) return false;
    m->ri = ri;
    m->rs = rs;
    m->rr = rr;
    m->rc = rc;
    m->rp = rp;
    m->rt = rt;
    m->ru = ru;
    m->rz = rz;
    m->count_off = count.offset;
    m->buf_off = buf.offset;
    m->limit = ((w[7] >> 10) & 0xfff) << ((w[7] >> 22) & 1 ? 12 : 0);
    *k = branch19_target(l + 32, w[8]);
    return true;
}

}  // namespace

bool gen_counted_byte_copy(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip, page = at >> 12;
    // Anywhere in the block (the gadget ends it), but not inside a loop
    // body the block repeats, nor with anything pending on the flags.
    if (!in_reach(s, page, at) || s->flagless_writer || s->pending_at || g_trace_highbits ||
        s->renamed || s->loop_copies || s->stay_count || watch_armed())
        return false;
    auto peek = [&](uint64_t a, uint32_t* w) { return in_reach(s, page, a) && gen_peek_next_insn(a, s->tlb, w); };
    // Entered at K (ADD xI, xI, #1; B H) or at H (CMP).
    uint64_t h = at;
    bool at_k = false;
    if ((insn & 0xfffffc00) == 0x91000400 && rd_of(insn) == rn_of(insn)) {
        uint32_t b;
        if (!peek(at + 4, &b) || (b & 0xfc000000) != 0x14000000) return false;
        h = branch26_target(at + 4, b);
        at_k = true;
    } else if ((insn & 0xffe0fc1f) != 0xeb00001f) {
        return false;
    }
    uint32_t cmp, bc;
    if (!peek(h, &cmp) || !peek(h + 4, &bc) || (cmp & 0xffe0fc1f) != 0xeb00001f || (bc & 0xff000010) != 0x54000000 ||
        !value_cond(bc & 15))
        return false;
    const unsigned ra = rn_of(cmp), rb = rm_of(cmp);
    const uint64_t taken = branch19_target(h + 4, bc);
    // The index: the register K steps, or (entered at H) the one the body
    // loads with.
    copy_loop m{};
    uint64_t k = 0, l = 0, exit = 0;
    unsigned body = 0;
    for (unsigned layout = 0; layout < 2 && !l; layout++) {
        const uint64_t try_l = layout == 0 ? taken : h + 8;
        if (try_l == h + 8 && layout == 0) continue;
        if (match_body(s, page, try_l, ra, rb, at_k ? rd_of(insn) : 32, &m, &k)) {
            l = try_l;
            exit = layout == 0 ? h + 8 : taken;
            body = layout == 0 ? (bc & 15) : (bc & 15) ^ 1;
        }
    }
    if (!l || (at_k && k != at) || k == l + 36) return false;
    uint32_t step, back;
    if (!peek(k, &step) || !peek(k + 4, &back) || step != (0x91000400u | m.ri << 5 | m.ri) ||
        (back & 0xfc000000) != 0x14000000 || branch26_target(k + 4, back) != h)
        return false;
    m.i_first = ra == m.ri;
    m.re = m.i_first ? rb : ra;
    // The registers read across rounds apart from each other and from
    // those the body writes (which may share among themselves).
    const unsigned kept[] = {m.ri, m.re, m.rs, m.rr, m.rc, m.rp};
    if (!regs_apart(kept, 6)) return false;
    for (unsigned w : {m.rt, m.ru, m.rz}) {
        if (w == 31) return false;
        for (unsigned r : kept)
            if (w == r) return false;
    }
    if (exit == l || exit == k) return false;
    gen(s, counted_byte_copy_member(body));
    gen(s, m.ri | m.re << 8 | m.rs << 16 | m.rr << 24 | (uint64_t)m.rc << 32 | (uint64_t)m.rp << 40 |
               (uint64_t)m.rt << 48 | (uint64_t)m.ru << 56);
    gen(s, m.rz | (uint64_t)(m.i_first | at_k << 1) << 8 | (uint64_t)m.limit << 32);
    gen(s, (uint64_t)(uint32_t)(int32_t)m.count_off | (uint64_t)(uint32_t)(int32_t)m.buf_off << 32);
    gen(s, h);
    gen(s, l);
    gen_successor(s, 0, exit);
    gen_successor(s, 1, l + 36);
    uint64_t end = h + 8;
    for (uint64_t e : {l + 40, k + 8})
        if (e > end) end = e;
    s->ip = end;
    if (end > s->ip_end) s->ip_end = end;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_copy_out
#include "Emulator/jit/likely_successor_aliases.h"
