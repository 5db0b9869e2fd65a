// Two of gzip's deflate functions as gadgets ahead of their own words.
#include <cstring>
#include "Emulator/jit/diag.h"
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"

// busybox's gzip calls ct_tally(dist, lc) once for every byte it emits as
// a literal (every byte of data that does not compress), and gcc lays the
// function out as below (G the compressor's globals, reached through one
// pointer):
//
//     adrp  x2, slot's page
//     ldr   x2, [x2, #slot]             G
//     ldur  x4, [x2, #-88]              l_buf
//     ldr   w3, [x2, #10980]            last_lit
//     add   w5, w3, #1
//     str   w5, [x2, #10980]
//     strb  w1, [x4, w3, uxtw]          l_buf[last_lit++] = lc
//     sxtw  x1, w1
//     add   x3, x2, #2, lsl #12
//     cbnz  w0, MATCH                   (a match: taken by the words after)
//     add   x1, x2, x1, lsl #2
//     ldrh  w0, [x1, #1156]             dyn_ltree[lc].Freq++
//     add   w0, w0, #1
//     strh  w0, [x1, #1156]
//     ldrb  w0, [x3, #2801]             flag_bit <<= 1
//     ubfiz w0, w0, #1, #7
//     strb  w0, [x3, #2801]
//     ldr   w1, [x2, #10980]
//     tst   x1, #0x7
//     b.ne  1f
//     ldr   w0, [x2, #10988]            every eighth: the flags byte stored
//     add   w4, w0, #1                  at flag_buf[last_flags++], flags and
//     str   w4, [x2, #10988]            flag_bit set to 0 and 1
//     add   x0, x2, w0, uxtw
//     add   x0, x0, #1, lsl #12
//     ldrb  w4, [x3, #2800]
//     strb  w4, [x0, #2788]
//     mov   w0, #256
//     strh  w0, [x3, #2800]
//  1: tst   x1, #0xfff
//     b.ne  2f
//     ...                               every 4096th: whether to end the
//                                       block early (left to the words)
//  2: mov   w0, #1
//     mov   w3, #32767
//     cmp   w1, w3
//     b.eq  3f
//     ldr   w0, [x2, #10984]
//     cmp   w0, #8, lsl #12
//     cset  w0, eq
//  3: ret
//
// Some twenty gadgets and their transfers apart; a third of the time gzip
// takes on data that does not compress.  The gadget stands at the
// function's entry, ahead of its own words, and runs a literal's tally
// with the accesses in the instructions' order (so that stores a later
// load reads again are seen as the code sees them), leaving every
// register and the flags as the instructions do, then returns to X30.
// What it does not take goes on to the words after it with nothing done:
// a match, or a page of the accesses made before the first store that the
// inline probes do not find.  The flags byte's store, whose address comes
// from memory written before it, leaves to the loop at that store when
// its probe misses, the instructions before it done; so does the 4096th
// tally, at the code after the TST.  [gadget][the address of the slot
// holding G][the function's address].
namespace {

constexpr uint32_t kTallyWords[] = {
    0x90000002, 0xf9400042, 0xf85a8044, 0xb96ae443, 0x11000465, 0xb92ae445, 0x38234881, 0x93407c21,
    0x91400843, 0x350006a0, 0x8b010841, 0x79490820, 0x11000400, 0x79090820, 0x396bc460, 0x531f1800,
    0x392bc460, 0xb96ae441, 0xf240083f, 0x54000141, 0xb96aec40, 0x11000404, 0xb92aec44, 0x8b204040,
    0x91400400, 0x396bc064, 0x392b9004, 0x52802000, 0x7915e060, 0xf2402c3f, 0x54000301,
};
// The tail from label 2 on, at word kTallyTail.
constexpr uint32_t kTallyTailWords[] = {
    0x52800020, 0x528fffe3, 0x6b03003f, 0x54000080, 0xb96ae840, 0x7140201f, 0x1a9f17e0, 0xd65f03c0,
};
constexpr unsigned kTallyTail = 54;
// Instructions the leaves name, by word: the flags byte's store, and the
// code after the TST that tests for the 4096th tally.
constexpr unsigned kTallyFlagStore = 26, kTallyBlockCheck = 31;
// The fields from last_lit on, at G + kTallyFields: last_lit, last_dist,
// last_flags, then the flags byte and flag_bit (bytes 12 and 13).
constexpr uint64_t kTallyFields = 10980;

}  // namespace

static GADGET(gadget_deflate_tally) {
    uint64_t* x = f->cpu.regs;
    if ((uint32_t)x[0] != 0) NEXT(2);
    void *p, *field_p, *lbuf_p, *freq_p;
    uint64_t g, lbuf;
    if (!tlb_fast<false, 8>(t, ip[0], &p)) NEXT(2);
    memcpy(&g, p, 8);
    if (!tlb_fast<false, 8>(t, g - 88, &p)) NEXT(2);
    memcpy(&lbuf, p, 8);
    // last_lit, last_dist, last_flags, and the flags byte with flag_bit
    // (which may lie across a page's end).
    void *last_dist_p, *last_flags_p, *flag_bits_p;
    const uint64_t fields = g + kTallyFields;
    if (!tlb_fast_read_write<4>(t, fields, &field_p) || !tlb_fast<false, 4>(t, fields + 4, &last_dist_p) ||
        !tlb_fast_read_write<4>(t, fields + 8, &last_flags_p) || !tlb_fast_read_write<2>(t, fields + 12, &flag_bits_p))
        NEXT(2);
    auto* flag_bits = static_cast<uint8_t*>(flag_bits_p);
    uint32_t last_lit;
    memcpy(&last_lit, field_p, 4);
    const uint64_t freq_at = g + ((uint64_t)(int64_t)(int32_t)x[1] << 2) + 1156;
    if (!tlb_fast<true, 1>(t, lbuf + last_lit, &lbuf_p) || !tlb_fast_read_write<2>(t, freq_at, &freq_p)) NEXT(2);
    const uint32_t r5 = last_lit + 1;
    memcpy(field_p, &r5, 4);
    *static_cast<uint8_t*>(lbuf_p) = (uint8_t)x[1];
    uint16_t freq;
    memcpy(&freq, freq_p, 2);
    uint32_t r0 = (uint32_t)freq + 1;
    freq = (uint16_t)r0;
    memcpy(freq_p, &freq, 2);
    r0 = (uint32_t)(flag_bits[1] & 0x7f) << 1;
    flag_bits[1] = (uint8_t)r0;
    uint32_t r1;
    memcpy(&r1, field_p, 4);
    uint64_t r0x = r0, r3 = g + 8192, r4 = lbuf;
    if ((r1 & 7) == 0) {
        uint32_t flags_at;
        memcpy(&flags_at, last_flags_p, 4);
        const uint32_t next = flags_at + 1;
        memcpy(last_flags_p, &next, 4);
        r0x = g + flags_at + 4096;
        r4 = flag_bits[0];
        if (!tlb_fast<true, 1>(t, r0x + 2788, &p)) {
            x[0] = r0x;
            x[1] = r1;
            x[2] = g;
            x[3] = r3;
            x[4] = r4;
            x[5] = r5;
            f->cpu.nzcv = NZCV_Z;
            f->cpu.pc = ip[1] + 4 * kTallyFlagStore;
            LEAVE(INT_NONE);
        }
        *static_cast<uint8_t*>(p) = (uint8_t)r4;
        const uint16_t reset = 256;
        memcpy(flag_bits, &reset, 2);
        r0x = 256;
    }
    x[1] = r1;
    x[2] = g;
    x[4] = r4;
    x[5] = r5;
    if ((r1 & 0xfff) == 0) {
        x[0] = r0x;
        x[3] = r3;
        f->cpu.nzcv = NZCV_Z;
        f->cpu.pc = ip[1] + 4 * kTallyBlockCheck;
        LEAVE(INT_NONE);
    }
    x[3] = 32767;
    uint32_t nzcv;
    if (r1 == 32767) {
        nzcv = NZCV_Z | NZCV_C;
        x[0] = 1;
    } else {
        uint32_t last_dist;
        memcpy(&last_dist, last_dist_p, 4);
        sub_flags<false>(last_dist, 32768, &nzcv);
        x[0] = last_dist == 32768;
    }
    f->cpu.nzcv = nzcv;
    [[clang::musttail]] return gadget_ret_x30(GADGET_FREE f, ip, t, value, addr SLOTS);
}

// busybox's gzip calls fill_window() before every byte it looks at, and
// the call mostly returns at once, the window holding enough bytes ahead
// (lookahead above MIN_LOOKAHEAD); gcc lays out that way through it as
//
//     adrp  x0, slot's page
//     stp   x19, x20, [sp, #-48]!
//     mov   w20, #65536
//     ldr   x19, [x0, #slot]
//     stp   x21, x22, [sp, #16]
//     mov   w21, #65273
//     sub   x19, x19, #88
//     str   x30, [sp, #32]
//     ldr   w22, [x19, #64]             lookahead
//     cmp   w22, #261
//     b.hi  1f
//     ldr   w0, [x19, #76]              (to fill the window: the words)
//     cbz   w0, ...
//  1: ldp   x21, x22, [sp, #16]
//     ldr   x30, [sp, #32]
//     ldp   x19, x20, [sp], #48
//     ret
//
// some ten gadgets and two transfers for a call that does nothing.  As
// with the tally, the gadget stands at the function's entry, ahead of its
// own words: it makes the frame's stores and the loads in their order,
// leaves X0 and the flags as the instructions do (the registers the frame
// saved come back as they were), and returns to X30.  A frame the inline
// probe does not find writable in one page, or a slot it does not find,
// goes on to the words with nothing done; a lookahead it does not find
// leaves to the loop at its load, the frame stored, and one at or below
// the minimum leaves at the load after the branch, as the branch would
// go on.  [gadget][the slot's address][the function's address][the slot's
// page].
namespace {

constexpr uint32_t kWindowWords[] = {
    0x90000000, 0xa9bd53f3, 0x52a00034, 0xf9400013, 0xa9015bf5, 0x529fdf35, 0xd1016273, 0xf90013fe, 0xb9404276,
    0x710416df, 0x54000068, 0xb9404e60, 0x340000a0, 0xa9415bf5, 0xf94013fe, 0xa8c353f3, 0xd65f03c0,
};
// The lookahead's load, and the load the branch goes on to.
constexpr unsigned kWindowLookahead = 8, kWindowFill = 11;

}  // namespace

static GADGET(gadget_fill_window_early) {
    uint64_t* x = f->cpu.regs;
    const uint64_t frame = f->cpu.sp - 48;
    void *stack_p, *slot_p, *p;
    if (!tlb_fast<true, 40>(t, frame, &stack_p) || !tlb_fast<false, 8>(t, ip[0], &slot_p)) NEXT(3);
    auto* st = static_cast<uint8_t*>(stack_p);
    memcpy(st, &x[19], 8);
    memcpy(st + 8, &x[20], 8);
    uint64_t g;
    memcpy(&g, slot_p, 8);
    memcpy(st + 16, &x[21], 8);
    memcpy(st + 24, &x[22], 8);
    memcpy(st + 32, &x[30], 8);
    x[0] = ip[2];
    const uint64_t s = g - 88;
    if (!tlb_fast<false, 4>(t, s + 64, &p)) {
        f->cpu.sp = frame;
        x[19] = s;
        x[20] = 65536;
        x[21] = 65273;
        f->cpu.pc = ip[1] + 4 * kWindowLookahead;
        LEAVE(INT_NONE);
    }
    uint32_t lookahead, nzcv;
    memcpy(&lookahead, p, 4);
    sub_flags<false>(lookahead, 261, &nzcv);
    f->cpu.nzcv = nzcv;
    if (lookahead <= 261) {
        f->cpu.sp = frame;
        x[19] = s;
        x[20] = 65536;
        x[21] = 65273;
        x[22] = lookahead;
        f->cpu.pc = ip[1] + 4 * kWindowFill;
        LEAVE(INT_NONE);
    }
    [[clang::musttail]] return gadget_ret_x30(GADGET_FREE f, ip, t, value, addr SLOTS);
}

// Whether the ADRP `insn` (its register that of `adrp`'s) at ip is the
// entry of a function these gadgets may stand for: a block's start, with
// nothing pending on the flags.
static bool function_entry(const struct gen_state* s, uint32_t insn, uint32_t adrp) {
    return (insn & 0x9f00001f) == adrp && s->insn_ip == s->block->start && s->idiom_declined_at != s->insn_ip &&
           !s->flagless_writer && !s->pending_at && !s->renamed && !g_trace_highbits && !watch_armed();
}

// Whether the n words from word `from` of the function at ip are `words`,
// the offset of the slot's LDR at word `slot_word` aside (the slot's
// address, from the ADRP `adrp`, is put in `slot`).  Word 0 (the ADRP) is
// not compared.
static bool function_words(const struct gen_state* s, const uint32_t* words, unsigned from, unsigned n,
                           unsigned slot_word, uint32_t adrp, uint64_t* slot) {
    const uint64_t at = s->insn_ip;
    uint32_t w;
    for (unsigned i = from ? 0 : 1; i < n; i++) {
        if (!peek_after(s, at, at + 4 * (from + i), &w)) return false;
        if (from + i == slot_word) {
            *slot = adrp_page(at, adrp) + 8 * (uint64_t)((w >> 10) & 0xfff);
            w &= 0xffc003ff;
        }
        if (w != words[i]) return false;
    }
    return true;
}

// After a gadget standing for the function at ip, up to `end`: the
// function's own translation follows, from its first instruction, for
// what the gadget declines.
static void translate_after(struct gen_state* s, uint64_t end) {
    s->idiom_declined_at = s->ip = s->insn_ip;
    if (s->ip_end < end) s->ip_end = end;
}

bool gen_deflate_tally(struct gen_state* s, uint32_t insn) {
    constexpr unsigned n = sizeof(kTallyWords) / sizeof(kTallyWords[0]);
    constexpr unsigned tail = sizeof(kTallyTailWords) / sizeof(kTallyTailWords[0]);
    uint64_t slot = 0;
    if (!function_entry(s, insn, kTallyWords[0]) || !function_words(s, kTallyWords, 0, n, 1, insn, &slot) ||
        !function_words(s, kTallyTailWords, kTallyTail, tail, 0, insn, &slot))
        return false;
    gen(s, G(gadget_deflate_tally));
    gen(s, slot);
    gen(s, s->insn_ip);
    translate_after(s, s->insn_ip + 4 * (kTallyTail + tail));
    return true;
}

bool gen_fill_window_early(struct gen_state* s, uint32_t insn) {
    constexpr unsigned n = sizeof(kWindowWords) / sizeof(kWindowWords[0]);
    uint64_t slot = 0;
    if (!function_entry(s, insn, kWindowWords[0]) || !function_words(s, kWindowWords, 0, n, 3, insn, &slot))
        return false;
    const uint64_t at = s->insn_ip;
    gen(s, G(gadget_fill_window_early));
    gen(s, slot);
    gen(s, at);
    gen(s, adrp_page(at, insn));
    translate_after(s, at + 4 * n);
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_deflate
#include "Emulator/jit/likely_successor_aliases.h"
