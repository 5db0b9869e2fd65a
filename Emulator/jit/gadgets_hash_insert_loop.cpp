// deflate's loop that inserts every string of a match it has just taken
// into the hash chains, as gcc lays out busybox's
// `do { strstart++; INSERT_STRING(strstart, hash_head); } while
// (--prev_length != 0);` with the three counters in memory off one base:
//
//     H:  ldr   wS, [xG, #oS]              S = strstart
//         add   wI, wS, #3
//         add   wN, wS, #1
//         str   wN, [xG, #oS]              strstart = N
//         ldrb  wC, [xW, xI]               the string's last byte
//         ldr   wI, [xG, #oH]              the running hash
//         eor   wI, wC, wI, lsl #5
//         ubfiz xC, xN, #1, #15            where N's link goes
//         and   wI, wI, #0x7fff
//         str   wI, [xG, #oH]
//         add   wI, wI, #0x8, lsl #12      the heads lie after the links
//         ubfiz xI, xI, #1, #17
//         ldrh  wL, [xT, xI]               the chain's head ...
//         strh  wL, [xT, xC]               ... becomes N's link
//         strh  wN, [xT, xI]               and N the head
//         ldr   wI, [xG, #oP]
//         sub   wI, wI, #1
//         str   wI, [xG, #oP]              prev_length
//         cbnz  wI, H
//     X:
//
// (registers renamed, the three offsets any) as one gadget entered at H
// that ends its block.  Apart, a pass costs some fifteen gadgets and
// their transfers and every value a round trip through the register file;
// on text deflate spends a sixth of its time here.  The accesses are made
// in the instructions' order, each through a page the gadget keeps (the
// counters', the window's, the links') or the inline probe, so that a
// store a later load reads again is seen as the code sees it.
//
// The loop writes no flags.  Every way out leaves the guest state exact:
// X through its successor word; an access whose page the kept ones and
// the probe do not take (a miss or a fault) leaves to the loop at that
// access with the instructions before it done (the first load, which
// the gadget stands at, is made the ordinary way there and faults naming
// H); after kInsertRun passes it leaves at H, for the loop's poke and
// period checks.
//
// Words: [gadget][G byte 0, W 1, T 2, S 3, I 4, N 5, C 6, L 7][oS, oH, oP
// 16 bits apiece][H][successor word of X].
#include <cstring>

#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"

namespace {

constexpr unsigned kInsertRun = 4096;

template <unsigned N>
inline uint32_t load_n(const char* h) {
    uint32_t v = 0;
    memcpy(&v, h, N);
    return v;
}
template <unsigned N>
inline void store_n(char* h, uint32_t v) {
    memcpy(h, &v, N);
}

GADGET(gadget_hash_insert_loop) {
    uint64_t* x = f->cpu.regs;
    const unsigned rg = clean_reg_byte(ip, 0), rw = clean_reg_byte(ip, 1), rt = clean_reg_byte(ip, 2);
    const unsigned rs = clean_reg_byte(ip, 3), ri = clean_reg_byte(ip, 4), rn = clean_reg_byte(ip, 5);
    const unsigned rc = clean_reg_byte(ip, 6), rl = clean_reg_byte(ip, 7);
    const uint64_t offs = ip[1], head = ip[2];
    const uint64_t g = x[rg], w = x[rw], tb = x[rt];
    const uint64_t as = g + (offs & 0xffff), ah = g + ((offs >> 16) & 0xffff), ap = g + ((offs >> 32) & 0xffff);
    uint64_t s = x[rs], i = x[ri], n = x[rn], c = x[rc], l = x[rl];
    auto settle = [&] {
        x[rs] = s;
        x[ri] = i;
        x[rn] = n;
        x[rc] = c;
        x[rl] = l;
    };
    // A page kept for each kind of access: the counters', the window's and
    // the links'.
    tlb_kept_page kg, kw, kt;
    uint64_t at;
    char* h;
    for (unsigned pass = 0;; pass++) {
        if (__builtin_expect(pass == kInsertRun, 0)) {
            at = head;
            goto leave;
        }
        if (__builtin_expect(tlb_kept_access<4, true, true>(t, kg, as, &h), 1)) {
            s = load_n<4>(h);
        } else {
            uint32_t v = 0;
            if (!mem_read<4>(f, t, as & GUEST_ADDR_MASK, &v)) {
                settle();
                return mem_fault(f, ip, t, 0);
            }
            s = v;
            // Handling a miss may empty the entries the kept pages came
            // from (and clear the stale mask that would tell).
            kg = kw = kt = tlb_kept_page{};
        }
        i = (uint32_t)(s + 3);
        n = (uint32_t)(s + 1);
        if (__builtin_expect(!tlb_kept_access<4, true, true>(t, kg, as, &h), 0)) {
            at = head + 12;
            goto leave;
        }
        store_n<4>(h, (uint32_t)n);
        if (__builtin_expect(!tlb_kept_access<1, true, false>(t, kw, w + i, &h), 0)) {
            at = head + 16;
            goto leave;
        }
        c = load_n<1>(h);
        if (__builtin_expect(!tlb_kept_access<4, true, true>(t, kg, ah, &h), 0)) {
            at = head + 20;
            goto leave;
        }
        i = load_n<4>(h);
        i = (uint32_t)(c ^ (i << 5));
        c = (n & 0x7fff) << 1;
        i &= 0x7fff;
        store_n<4>(h, (uint32_t)i);
        i = (uint32_t)(i + 0x8000);
        i = (i & 0x1ffff) << 1;
        // The head is read and then written: one probe granting both.
        char* hh;
        {
            void* p;
            if (__builtin_expect(!tlb_fast_read_write<2>(t, tb + i, &p), 0)) {
                at = head + 48;
                goto leave;
            }
            hh = static_cast<char*>(p);
        }
        l = load_n<2>(hh);
        if (__builtin_expect(!tlb_kept_access<2, false, true>(t, kt, tb + c, &h), 0)) {
            at = head + 52;
            goto leave;
        }
        store_n<2>(h, (uint32_t)l);
        store_n<2>(hh, (uint32_t)n);
        if (__builtin_expect(!tlb_kept_access<4, true, true>(t, kg, ap, &h), 0)) {
            at = head + 60;
            goto leave;
        }
        i = (uint32_t)(load_n<4>(h) - 1);
        store_n<4>(h, (uint32_t)i);
        if (!i) {
            settle();
            TRANSFER_AT(ip[3], 0);
        }
    }
leave:
    settle();
    f->cpu.pc = at;
    LEAVE(INT_NONE);
}

// The loop's words as busybox's gzip has them (G x19, W x3, T x4, S w1,
// I w2, N w5, C w6, L w7; oS 56, oH 48, oP 52), and which of each word's
// register fields (bit 0 Rd/Rt, 1 Rn, 2 Rm) name one of those registers.
constexpr uint32_t kInsertWords[] = {
    0xb9403a61, 0x11000c22, 0x11000425, 0xb9003a65, 0x38626866, 0xb9403262, 0x4a0214c2, 0xd37f38a6, 0x12003842, 0xb9003262,
    0x11402042, 0xd37f4042, 0x78626887, 0x78266887, 0x78226885, 0xb9403662, 0x51000442, 0xb9003662, 0x35fffdc2,
};
constexpr uint8_t kInsertFields[] = {3, 3, 3, 3, 7, 3, 7, 3, 3, 3, 3, 3, 7, 7, 7, 3, 3, 3, 1};
constexpr unsigned kInsertN = sizeof(kInsertWords) / sizeof(kInsertWords[0]);
static_assert(sizeof(kInsertFields) == kInsertN);
// The 32-bit loads and stores of the counters, whose offsets may differ.
constexpr bool counter_word(unsigned k) { return k == 0 || k == 3 || k == 5 || k == 9 || k == 15 || k == 17; }

}  // namespace

bool gen_hash_insert_loop(struct gen_state* s, uint32_t insn) {
    const uint64_t at = s->insn_ip, start = s->block->start;
    // LDR Wt, [Xn, #imm] first, nothing pending on the flags, the loop
    // within the block's reach.
    if ((insn & 0xffc00000) != 0xb9400000 || s->flagless_writer || s->pending_at || g_trace_highbits || s->renamed ||
        watch_armed() || (int64_t)(at + 4 * kInsertN - start) > kBlockCodeSpan)
        return false;
    // The registers of the words as gzip has them, renamed: map[k] is the
    // register standing for gzip's k (32: none yet), and used[] which
    // registers stand for one.
    unsigned map[32], used[32] = {};
    for (unsigned& m : map) m = 32;
    uint32_t offsets[3] = {0, 0, 0};
    for (unsigned k = 0; k < kInsertN; k++) {
        uint32_t w = insn;
        if (k && !gen_peek_next_insn(at + 4 * k, s->tlb, &w)) return false;
        uint32_t ref = kInsertWords[k], mask = 0;
        if (counter_word(k)) {
            // Loads (0, 5, 15) name the offsets; their stores repeat them.
            const uint32_t off = (w >> 10) & 0xfff;
            const unsigned which = k == 0 || k == 3 ? 0 : k == 5 || k == 9 ? 1 : 2;
            if (k == 0 || k == 5 || k == 15) {
                offsets[which] = off;
            } else if (offsets[which] != off) {
                return false;
            }
            mask |= 0xfffu << 10;
        }
        static constexpr unsigned kShift[3] = {0, 5, 16};
        for (unsigned fld = 0; fld < 3; fld++) {
            if (!(kInsertFields[k] >> fld & 1)) continue;
            const unsigned r = (ref >> kShift[fld]) & 31, v = (w >> kShift[fld]) & 31;
            mask |= 31u << kShift[fld];
            if (v == 31) return false;
            if (map[r] == 32) {
                if (used[v]) return false;
                map[r] = v;
                used[v] = 1;
            } else if (map[r] != v) {
                return false;
            }
        }
        if ((w & ~mask) != (ref & ~mask)) return false;
    }
    const unsigned rg = map[19], rw = map[3], rt = map[4], rs = map[1], ri = map[2], rn = map[5], rc = map[6], rl = map[7];
    gen(s, G(gadget_hash_insert_loop));
    gen(s, rg | rw << 8 | rt << 16 | rs << 24 | (uint64_t)ri << 32 | (uint64_t)rn << 40 | (uint64_t)rc << 48 |
               (uint64_t)rl << 56);
    gen(s, (uint64_t)(offsets[0] * 4) | (uint64_t)(offsets[1] * 4) << 16 | (uint64_t)(offsets[2] * 4) << 32);
    gen(s, at);
    gen_successor(s, 0, at + 4 * kInsertN);
    s->ip = at + 4 * kInsertN;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_hash_insert_loop
#include "Emulator/jit/likely_successor_aliases.h"
