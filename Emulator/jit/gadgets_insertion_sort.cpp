// An insertion sort of 32-bit unsigned elements (the short runs a
// quicksort leaves), `for (i = lo + 1; i <= hi; i++) { k = v[i]; j = i - 1;
// while (j >= lo && v[j] > k) { v[j + 1] = v[j]; j--; } v[j + 1] = k; }`,
// as clang lays it out with the element's address kept beside the index:
//
//     H:  mov   xM, xJ
//     O:  add   xQ, xM, #1
//     O2: add   xP, xP, #4
//         mov   xJ, xI
//         cmp   xI, xHI
//         str   wK, [xV, xQ, lsl #2]      v[j + 1] = k
//         b.eq  X                         the last element placed
//         add   xI, xJ, #1
//         cmp   xJ, xLO
//         mov   xQ, xI
//         ldr   wK, [xV, xI, lsl #2]      the next element
//         b.lt  O2
//         mov   xQ, xP
//     I:  ldur  wE, [xQ, #-4]
//         cmp   wE, wK
//         b.ls  H                         its place found
//         sub   xM, xJ, #1
//         cmp   xJ, xLO
//         mov   xJ, xM
//         str   wE, [xQ], #-4             the element moves up
//         b.gt  I
//         b     O
//     X:
//
// (registers renamed) as one gadget entered at H or at O (where an
// element that went to the front comes back) that ends its block: apart,
// an element costs some twenty gadgets and their transfers.
// Every instruction's effect is kept in a local as the guest would have
// it, with the operands of the last compare, so the guest state is exact
// wherever the gadget leaves: X through its successor word; an access
// whose page the kept ones and the inline probe do not take (a miss, or a
// fault: it then runs on its own with the instructions before it done,
// and names itself); a load after kInsertionRun loads, for the loop's
// poke and period checks.  The first access is the store after O, so
// leaving at an access always leaves past the entry.
//
// Words: [gadget][P byte 0, I 1, K 2, J 3, Q 4, M 5, E 6][HI byte 0, LO 1,
// V 2][H][successor word of X].
#include <cstring>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

namespace {

constexpr unsigned kInsertionRun = 4096;

template <bool AtO>
GADGET(gadget_insertion_sort_loop) {
    uint64_t* x = f->cpu.regs;
    const unsigned rp = clean_reg_byte(ip, 0), ri = clean_reg_byte(ip, 1), rk = clean_reg_byte(ip, 2);
    const unsigned rj = clean_reg_byte(ip, 3), rq = clean_reg_byte(ip, 4), rm = clean_reg_byte(ip, 5);
    const unsigned re = clean_reg_byte(ip, 6);
    const uint64_t hi = x[clean_reg_byte(ip + 1, 0)], lo = x[clean_reg_byte(ip + 1, 1)], v = x[clean_reg_byte(ip + 1, 2)];
    const uint64_t head = ip[2];
    uint64_t p = x[rp], i = x[ri], k = x[rk], j = x[rj], q = x[rq], m = x[rm], e = x[re];
    // The last compare's operands and width (every way out comes after one).
    uint64_t fx = 0, fy = 0;
    bool fwide = true;
    auto settle = [&] {
        x[rp] = p;
        x[ri] = i;
        x[rk] = k;
        x[rj] = j;
        x[rq] = q;
        x[rm] = m;
        x[re] = e;
        if (fwide)
            settle_compare_flags<true>(f, fx, fy);
        else
            settle_compare_flags<false>(f, fx, fy);
    };
    // A page kept for the outer loop's accesses and one for the inner
    // loop's; each must grant reads and writes, since the sort stores where
    // it loads.
    tlb_kept_page ko, ki;
    unsigned loads = 0;
    uint64_t at;
    char* h;
    if (AtO) goto outer;
    for (;;) {
        m = j;
    outer:
        q = m + 1;
    outer2:
        p += 4;
        j = i;
        fx = i;
        fy = hi;
        fwide = true;
        if (__builtin_expect(!tlb_kept_access<4, true, true>(t, ko, v + (q << 2), &h), 0)) {
            at = head + 20;
            goto leave;
        }
        memcpy(h, &k, 4);
        if (i == hi) {
            settle();
            TRANSFER_AT(ip[3], 0);
        }
        i = j + 1;
        fx = j;
        fy = lo;
        q = i;
        if (__builtin_expect(loads >= kInsertionRun || !tlb_kept_access<4, true, true>(t, ko, v + (i << 2), &h), 0)) {
            at = head + 40;
            goto leave;
        }
        loads++;
        {
            uint32_t w;
            memcpy(&w, h, 4);
            k = w;
        }
        if ((int64_t)j < (int64_t)lo) goto outer2;
        q = p;
        for (;;) {
            if (__builtin_expect(loads >= kInsertionRun || !tlb_kept_access<4, true, true>(t, ki, q - 4, &h), 0)) {
                at = head + 52;
                goto leave;
            }
            loads++;
            {
                uint32_t w;
                memcpy(&w, h, 4);
                e = w;
            }
            fx = e;
            fy = k;
            fwide = false;
            if ((uint32_t)e <= (uint32_t)k) break;
            m = j - 1;
            fx = j;
            fy = lo;
            fwide = true;
            j = m;
            if (__builtin_expect(!tlb_kept_access<4, true, true>(t, ki, q, &h), 0)) {
                at = head + 76;
                goto leave;
            }
            memcpy(h, &e, 4);
            q -= 4;
            if (!((int64_t)fx > (int64_t)fy)) goto outer;
        }
    }
leave:
    settle();
    f->cpu.pc = at;
    LEAVE(INT_NONE);
}

// The loop's words as clang compiled the suite's sort (P x8, I x9, K x10,
// J x11, Q x12, M x13, E x14, HI x19, LO x20, V x23), and which of each
// word's register fields (bit 0 Rd/Rt, 1 Rn, 2 Rm) name one of those.
constexpr uint32_t kSortWords[] = {
    0xaa0b03ed, 0x910005ac, 0x91001108, 0xaa0903eb, 0xeb13013f, 0xb82c7aea, 0x54000200, 0x91000569,
    0xeb14017f, 0xaa0903ec, 0xb8697aea, 0x54fffeeb, 0xaa0803ec, 0xb85fc18e, 0x6b0a01df, 0x54fffe29,
    0xd100056d, 0xeb14017f, 0xaa0d03eb, 0xb81fc58e, 0x54ffff2c, 0x17ffffec,
};
constexpr uint8_t kSortFields[] = {5, 3, 3, 5, 6, 7, 0, 3, 6, 5, 7, 0, 5, 3, 6, 0, 3, 6, 5, 3, 0, 0};
constexpr unsigned kSortN = sizeof(kSortWords) / sizeof(kSortWords[0]);
static_assert(sizeof(kSortFields) == kSortN);

}  // namespace

bool gen_insertion_sort_loop(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip, start = s->block->start;
    // MOV Xd, Xm at H, or the ADD at O that the B at the loop's end goes
    // back to (H then lies just before it in its page); nothing pending on
    // the flags, the loop within the block's reach.
    bool at_o;
    if ((insn & 0xffe0ffe0) == 0xaa0003e0)
        at_o = false;
    else if ((insn & 0xfffffc00) == 0x91000400 && (at & 0xfff) >= 4)
        at_o = true;
    else
        return false;
    const uint64_t head = at - (at_o ? 4 : 0);
    if (s->flagless_writer || s->pending_at || g_trace_highbits || s->renamed || watch_armed() ||
        (int64_t)(head + 4 * kSortN - start) > kBlockCodeSpan)
        return false;
    // map[r]: the register standing for the compiled code's r (32: none
    // yet); used[]: the registers that stand for one.
    unsigned map[32], used[32] = {};
    for (unsigned& r : map) r = 32;
    static constexpr unsigned kShift[3] = {0, 5, 16};
    for (unsigned n = 0; n < kSortN; n++) {
        uint32_t w = insn;
        if (head + 4 * n != at && !gen_peek_next_insn(head + 4 * n, s->tlb, &w)) return false;
        const uint32_t ref = kSortWords[n];
        uint32_t mask = 0;
        for (unsigned fld = 0; fld < 3; fld++) {
            if (!(kSortFields[n] >> fld & 1)) continue;
            const unsigned r = (ref >> kShift[fld]) & 31, got = (w >> kShift[fld]) & 31;
            mask |= 31u << kShift[fld];
            if (got == 31) return false;
            if (map[r] == 32) {
                if (used[got]) return false;
                map[r] = got;
                used[got] = 1;
            } else if (map[r] != got) {
                return false;
            }
        }
        if ((w & ~mask) != (ref & ~mask)) return false;
    }
    gen(s, at_o ? G(gadget_insertion_sort_loop<true>) : G(gadget_insertion_sort_loop<false>));
    gen(s, map[8] | map[9] << 8 | map[10] << 16 | map[11] << 24 | (uint64_t)map[12] << 32 | (uint64_t)map[13] << 40 |
               (uint64_t)map[14] << 48);
    gen(s, map[19] | map[20] << 8 | map[23] << 16);
    gen(s, head);
    gen_successor(s, 0, head + 4 * kSortN);
    s->ip = head + 4 * kSortN;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_insertion_sort
#include "Emulator/jit/likely_successor_aliases.h"
