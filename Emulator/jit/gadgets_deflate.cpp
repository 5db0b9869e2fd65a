// Straight-line shapes of deflate's per-byte work that run as one gadget:
// the insertion of a string into the hash chains.
#include <initializer_list>
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gadgets_control.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/int_ops.h"
#include "Emulator/jit/diag.h"

// deflate's insertion of the string at S into its hash chains, as gcc lays
// out UPDATE_HASH and INSERT_STRING (every byte of input that is not
// inside a match goes through it, and every byte inside one too at the
// lower levels):
//
//     ldrb  wC, [xW, xI]           the string's last byte
//     ldr   wH, [xG, #off]         the running hash
//     eor   wH, wC, wH, lsl #sh
//     ubfiz xP, xS, #1, #wp        where S's link goes: 2 * (S & mask)
//     and   wH, wH, #mask
//     str   wH, [xG, #off]
//     add   wH, wH, #k             the heads lie after the links
//     ubfiz xH, xH, #1, #wh
//     ldrh  wL, [xT, xH]           the chain's head ...
//     strh  wL, [xT, xP]           ... becomes S's link
//     strh  wS, [xT, xH]           and S the head
//
// Apart, these are eight gadgets or so, each a transfer the host predicts
// on its own.  [gadget][W byte 0, I 1, C 2, G 3, H 4, S 5, P 6, T 7]
// [L byte 0, sh 1, wp 2, wh 3, mask in the high half][off, k in the high
// half][the LDRB's address].  No flags are written.
//
// The registers are read before any is written, which the generator
// allows only where that is what the instructions in order do: G, S and T
// are none of the registers written (C, H, P, L), C is not H, and H, P and
// L are apart.  C may be P or L, I may be any (they are not read again
// once written); the written ones go back in the order of their last
// writes, C, P, H, L.
struct hash_insert_regs {
    unsigned rw, ri, rc, rg, rh, rs, rp, rt, rl, sh, wp, wh;
    uint32_t mask, off, k;
};
static inline hash_insert_regs hash_insert_operands(const uint64_t* ip) {
    return {clean_reg_byte(ip, 0), clean_reg_byte(ip, 1), clean_reg_byte(ip, 2), clean_reg_byte(ip, 3),
            clean_reg_byte(ip, 4), clean_reg_byte(ip, 5), clean_reg_byte(ip, 6), clean_reg_byte(ip, 7),
            clean_reg_byte(ip + 1, 0), word_byte(ip + 1, 1), word_byte(ip + 1, 2), word_byte(ip + 1, 3),
            word_hi32(ip + 1), (uint32_t)ip[2], word_hi32(ip + 2)};
}
// The hash from the byte and the hash before, the head's offset in the
// table from the hash, the link's from S.  (They take the constants one by
// one: the fast member reads each where it is used, see there.)
static inline uint32_t hash_insert_hash(unsigned sh, uint32_t mask, uint32_t c, uint32_t h) {
    return (c ^ (h << sh)) & mask;
}
static inline uint64_t hash_insert_head(uint32_t k, unsigned wh, uint32_t h) {
    return ((uint64_t)(uint32_t)(h + k) & ((2ull << wh) - 1)) << 1;
}
static inline uint64_t hash_insert_link(unsigned wp, uint64_t s) { return (s & ((2ull << wp) - 1)) << 1; }

// The slow member, where a probe did not take an access: the accesses one
// by one the ordinary way (with calls, which the fast member must not make:
// a call in it would cost the saving of every callee-saved register on
// every run).  One that faults leaves to the loop at its instruction with
// the ones before it done, so the ordinary gadget there faults with the
// exact state; the first, the LDRB, faults here, naming the gadget's first
// instruction with nothing done.
static GADGET(gadget_hash_insert_slow) {
    const hash_insert_regs o = hash_insert_operands(ip);
    const uint64_t at = ip[3];
    uint64_t* x = f->cpu.regs;
    const uint64_t g = x[o.rg], s = x[o.rs], tb = x[o.rt];
    uint8_t c = 0;
    if (!mem_read<1>(f, t, (x[o.rw] + x[o.ri]) & GUEST_ADDR_MASK, &c)) return mem_fault(f, ip, t, 0);
    unsigned step = 1;
    uint32_t h = 0;
    uint64_t p = 0, head = 0;
    uint16_t link = 0;
    if (!mem_read<4>(f, t, (g + o.off) & GUEST_ADDR_MASK, &h)) goto partial;
    p = hash_insert_link(o.wp, s);
    h = hash_insert_hash(o.sh, o.mask, c, h);
    step = 5;
    if (!mem_write<4>(f, t, (g + o.off) & GUEST_ADDR_MASK, &h)) goto partial;
    head = hash_insert_head(o.k, o.wh, h);
    step = 8;
    if (!mem_read<2>(f, t, (tb + head) & GUEST_ADDR_MASK, &link)) goto partial;
    step = 9;
    if (!mem_write<2>(f, t, (tb + p) & GUEST_ADDR_MASK, &link)) goto partial;
    step = 10;
    {
        const uint16_t v = (uint16_t)s;
        if (!mem_write<2>(f, t, (tb + head) & GUEST_ADDR_MASK, &v)) goto partial;
    }
    x[o.rc] = c;
    x[o.rp] = p;
    x[o.rh] = head;
    x[o.rl] = link;
    NEXT(4);
partial:
    // The registers as the instructions before `step` left them.
    x[o.rc] = c;
    if (step > 3) x[o.rp] = p;
    if (step == 5) x[o.rh] = h;
    if (step > 7) x[o.rh] = head;
    if (step > 8) x[o.rl] = link;
    f->cpu.pc = at + 4 * step;
    LEAVE(INT_NONE);
}

// The fast member probes every access before it makes any (the head's for
// its load and its store at once), so that a probe it does not take sends
// the whole insertion to the slow member untouched.  The accesses then go
// in the instructions' order: a head that is the hash itself reads the
// hash as stored.  It reads each operand where it is used: the byte loads
// are volatile, so hash_insert_operands would make all of them up front
// and hold them across the probes, spilling some.
static GADGET(gadget_hash_insert) {
    const unsigned rw = clean_reg_byte(ip, 0), ri = clean_reg_byte(ip, 1), rg = clean_reg_byte(ip, 3);
    const unsigned rs = clean_reg_byte(ip, 5), rt = clean_reg_byte(ip, 7);
    uint64_t* x = f->cpu.regs;
    const uint64_t g = x[rg], s = x[rs], tb = x[rt];
    void *qc, *qh, *qd, *qp;
    if (__builtin_expect(!tlb_fast<false, 1>(t, x[rw] + x[ri], &qc) ||
                             !tlb_fast_read_write<4>(t, g + (uint32_t)ip[2], &qh), 0))
        [[clang::musttail]] return gadget_hash_insert_slow(GADGET_FREE f, ip, t, value, addr SLOTS);
    const uint32_t c = *static_cast<const uint8_t*>(qc);
    uint32_t h;
    memcpy(&h, qh, 4);
    const unsigned sh = word_byte(ip + 1, 1), wp = word_byte(ip + 1, 2), wh = word_byte(ip + 1, 3);
    h = hash_insert_hash(sh, word_hi32(ip + 1), c, h);
    const uint64_t head = hash_insert_head(word_hi32(ip + 2), wh, h);
    const uint64_t p = hash_insert_link(wp, s);
    if (__builtin_expect(!tlb_fast_read_write<2>(t, tb + head, &qd) || !tlb_fast<true, 2>(t, tb + p, &qp), 0))
        [[clang::musttail]] return gadget_hash_insert_slow(GADGET_FREE f, ip, t, value, addr SLOTS);
    memcpy(qh, &h, 4);
    uint16_t link;
    memcpy(&link, qd, 2);
    memcpy(qp, &link, 2);
    const uint16_t v = (uint16_t)s;
    memcpy(qd, &v, 2);
    x[clean_reg_byte(ip, 2)] = c;
    x[clean_reg_byte(ip, 6)] = p;
    x[clean_reg_byte(ip, 4)] = head;
    x[clean_reg_byte(ip + 1, 0)] = link;
    NEXT(4);
}

// Whether the eleven instructions at `at` are the insertion above; *word
// (when given) the gadget's operand words.
static bool hash_insert_at(const struct gen_state* s, uint64_t at, uint64_t word[3]) {
    if ((at >> 12) != ((at + 40) >> 12)) return false;
    uint32_t w[11];
    // LDRB Wc, [Xw, Xi] (LSL or none), LDR Wh, [Xg, #off].  (Most loads
    // are told apart by their first two words.)
    for (unsigned n = 0; n < 11; n++) {
        if (!gen_peek_next_insn(at + 4 * n, s->tlb, &w[n])) return false;
        if (n == 1 && ((w[0] & 0xffe0ec00) != 0x38606800 || (w[1] & 0xffc00000) != 0xb9400000)) return false;
    }
    const unsigned rc = w[0] & 31, rw = (w[0] >> 5) & 31, ri = (w[0] >> 16) & 31;
    const unsigned rh = w[1] & 31, rg = (w[1] >> 5) & 31, imm12 = (w[1] >> 10) & 0xfff;
    // EOR Wh, Wc, Wh, LSL #sh; UBFIZ Xp, Xs, #1, #wp + 1; AND Wh, Wh, #mask;
    // STR Wh, [Xg, #off].
    const unsigned sh = (w[2] >> 10) & 63;
    if ((w[2] & 0xffff8000) != (0x4a000000u | (rh << 16)) || ((w[2] >> 5) & 31) != rc || (w[2] & 31) != rh) return false;
    if ((w[3] & 0xffff0000) != 0xd37f0000) return false;
    const unsigned rp = w[3] & 31, rs = (w[3] >> 5) & 31, wp = (w[3] >> 10) & 63;
    if ((w[4] & 0xffc003ff) != (0x12000000u | (rh << 5) | rh)) return false;
    uint64_t mask;
    if (!decode_logical_imm(0, (w[4] >> 10) & 63, (w[4] >> 16) & 63, 32, &mask)) return false;
    if (w[5] != (0xb9000000u | (imm12 << 10) | (rg << 5) | rh)) return false;
    // ADD Wh, Wh, #k (LSL #0 or #12); UBFIZ Xh, Xh, #1, #wh + 1.
    if ((w[6] & 0xff8003ff) != (0x11000000u | (rh << 5) | rh)) return false;
    const uint32_t k = ((w[6] >> 10) & 0xfff) << ((w[6] >> 22) & 1 ? 12 : 0);
    if ((w[7] & 0xffff03ff) != (0xd37f0000u | (rh << 5) | rh)) return false;
    const unsigned wh = (w[7] >> 10) & 63;
    // LDRH Wl, [Xt, Xh]; STRH Wl, [Xt, Xp]; STRH Ws, [Xt, Xh].
    const unsigned rl = w[8] & 31, rt = (w[8] >> 5) & 31;
    if ((w[8] & 0xfffffc00) != (0x78606800u | (rh << 16)) || w[9] != (0x78206800u | (rp << 16) | (rt << 5) | rl) ||
        w[10] != (0x78206800u | (rh << 16) | (rt << 5) | rs))
        return false;
    if (sh > 31 || wp > 31 || wh > 31) return false;
    // The order of reads and writes the gadget keeps (see above).
    const unsigned all[] = {rw, ri, rc, rg, rh, rs, rp, rt, rl};
    for (unsigned r : all)
        if (r == 31) return false;
    for (unsigned r : {rg, rs, rt})
        if (r == rc || r == rh || r == rp || r == rl) return false;
    if (rc == rh || rh == rp || rh == rl || rp == rl) return false;
    if (word) {
        word[0] = rw | (ri << 8) | (rc << 16) | ((uint64_t)rg << 24) | ((uint64_t)rh << 32) | ((uint64_t)rs << 40) |
                  ((uint64_t)rp << 48) | ((uint64_t)rt << 56);
        word[1] = rl | (sh << 8) | (wp << 16) | ((uint64_t)wh << 24) | ((uint64_t)(uint32_t)mask << 32);
        word[2] = (uint64_t)(imm12 * 4) | ((uint64_t)k << 32);
    }
    return true;
}

bool gen_hash_insert_at(const struct gen_state* s, uint64_t at) {
    if (g_trace_highbits || watch_armed()) return false;
    return hash_insert_at(s, at, nullptr);
}

bool gen_hash_insert(struct gen_state* s, uint32_t insn) {
    if ((insn & 0xffe0ec00) != 0x38606800 || g_trace_highbits || watch_armed()) return false;
    const uint64_t at = s->insn_ip;
    uint64_t word[3];
    if (!hash_insert_at(s, at, word)) return false;
    gen(s, G(gadget_hash_insert));
    gen(s, word[0]);
    gen(s, word[1]);
    gen(s, word[2]);
    gen(s, at);
    s->ip = at + 44;
    return true;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_deflate
#include "Emulator/jit/likely_successor_aliases.h"
