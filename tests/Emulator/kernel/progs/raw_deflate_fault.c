// deflate's two hottest loops fault part way: the unrolled compare of two
// strings (the match length), one string running into an unmapped page at
// each of the round's steps and in later rounds, and the slide of a hash
// table (by pointer and by index) running into it.  The handler prints the
// loops' registers and the flags from the signal frame and the faulting
// load's place in its function, and resumes at the function's recovery
// point, which returns the flags.  Then the insertion of a string into the
// hash chains faults at each of its accesses (unmapped or read-only pages):
// the handler prints its registers, and the memory it wrote is printed
// after.  Last, gzip's tally of a literal or a match (busybox's ct_tally as
// gcc lays it out) runs on globals laid out in several ways, printing its
// registers and flags after each call; then faults at each of its
// accesses, printed the same way; then a timer's signals stop a run of a
// million literals, and the handler checks what the calls so far left.
#include "rt.h"
RT_START

#define STEP(k) " ldrb w3, [x0, #" #k "]\n ldrb w4, [x1, #" #k "]\n cmp w3, w4\n"
// match(x0 scan, x1 match, x2 end): which step left (99: the end).
__asm__(
    ".text\n"
    ".global match\nmatch:\n mov w3, #7\n mov w4, #9\n mov x5, #1\n cmp x5, #2\n b 1f\n"
    "1:" STEP(1) " b.ne 2f\n" STEP(2) " b.eq 3f\n mov x5, #2\n b 9f\n"
    "3:" STEP(3) " b.eq 4f\n mov x5, #3\n b 9f\n"
    "4:" STEP(4) " b.eq 5f\n mov x5, #4\n b 9f\n"
    "5:" STEP(5) " b.eq 6f\n mov x5, #5\n b 9f\n"
    "6:" STEP(6) " b.eq 7f\n mov x5, #6\n b 9f\n"
    "7:" STEP(7) " b.eq 10f\n mov x5, #7\n b 9f\n"
    "10: ldrb w3, [x0, #8]!\n ldrb w4, [x1, #8]!\n cmp w3, w4\n b.ne 8f\n cmp x2, x0\n b.hi 1b\n"
    " mov x5, #99\n b 9f\n"
    "2: mov x5, #1\n b 9f\n"
    "8: mov x5, #8\n"
    "9: mov x0, x5\n ret\n"
    ".global match_recover\nmatch_recover:\n mrs x0, nzcv\n ret\n"

    // slide(x0 entries, x1 end): moves each entry down by 0x8000 or to 0.
    ".global slide\nslide:\n mov w4, #0xffff8000\n mov x5, #1\n cmp x5, #2\n b 1f\n"
    "1: ldrh w3, [x0]\n cmp w3, #0x8, lsl #12\n csel w3, w3, w4, hs\n sub w3, w3, #0x8, lsl #12\n"
    " strh w3, [x0], #2\n cmp x1, x0\n b.ne 1b\n mov x0, x3\n ret\n"
    // slide_index(x0 index, x1 unused, x2 base): the same up to index 0x5000.
    ".global slide_index\nslide_index:\n mov w4, #0xffff8000\n mov x5, #1\n cmp x5, #2\n b 1f\n"
    "1: ldrh w3, [x2, x0, lsl #1]\n cmp w3, #0x8, lsl #12\n csel w3, w3, w4, hs\n sub w3, w3, #0x8, lsl #12\n"
    " strh w3, [x2, x0, lsl #1]\n add x0, x0, #1\n cmp x0, #0x5, lsl #12\n b.ne 1b\n mov x0, x3\n ret\n"
    ".global slide_recover\nslide_recover:\n mrs x0, nzcv\n ret\n"

    // insert(x0 window, x1 hash's base, x2 table, x3 S, x4 index): the
    // hash updated with the byte at window + index, S's link the chain's
    // head and S the head; returns the head before.  C and P share x1, I
    // and H x0, as gcc lays it out.
    ".global insert\ninsert:\n mov x7, x0\n mov x9, x1\n mov x11, x2\n mov x0, x4\n mov x1, #0x111\n mov x4, #0x444\n"
    " b 1f\n .p2align 6\n"
    "1: ldrb w1, [x7, x0]\n ldr w0, [x9, #16]\n eor w0, w1, w0, lsl #5\n ubfiz x1, x3, #1, #13\n"
    " and w0, w0, #0x7ff\n str w0, [x9, #16]\n add w0, w0, #0\n ubfiz x0, x0, #1, #11\n"
    " ldrh w4, [x11, x0]\n strh w4, [x11, x1]\n strh w3, [x11, x0]\n mov x0, x4\n ret\n"
    ".global insert_recover\ninsert_recover:\n mov x0, #-1\n ret\n");

// tally(x0 dist, x1 lc): gzip's ct_tally as gcc lays it out for busybox,
// its globals G at *tally_slot; returns whether to flush the block.
__asm__(".text\n .balign 512\n"
        ".global tally\ntally:\n"
        " adrp x2, tally_slot\n ldr x2, [x2, :lo12:tally_slot]\n ldur x4, [x2, #-88]\n ldr w3, [x2, #10980]\n"
        " add w5, w3, #0x1\n str w5, [x2, #10980]\n strb w1, [x4, w3, uxtw]\n sxtw x1, w1\n"
        " add x3, x2, #0x2, lsl #12\n cbnz w0, 7f\n add x1, x2, x1, lsl #2\n ldrh w0, [x1, #1156]\n"
        " add w0, w0, #0x1\n strh w0, [x1, #1156]\n"
        "2: ldrb w0, [x3, #2801]\n ubfiz w0, w0, #1, #7\n strb w0, [x3, #2801]\n ldr w1, [x2, #10980]\n"
        " tst x1, #0x7\n b.ne 3f\n ldr w0, [x2, #10988]\n add w4, w0, #0x1\n str w4, [x2, #10988]\n"
        " add x0, x2, w0, uxtw\n add x0, x0, #0x1, lsl #12\n ldrb w4, [x3, #2800]\n strb w4, [x0, #2788]\n"
        " mov w0, #0x100\n strh w0, [x3, #2800]\n"
        "3: tst x1, #0xfff\n b.ne 5f\n adrp x5, tally_dbits\n lsl w0, w1, #3\n add x7, x2, #0xd78\n"
        " add x5, x5, :lo12:tally_dbits\n mov x3, #0x0\n"
        "4: lsl x4, x3, #2\n ldrh w6, [x7, x4]\n ldrb w4, [x5, x3]\n add x3, x3, #0x1\n add x4, x4, #0x5\n"
        " madd w0, w6, w4, w0\n cmp x3, #0x1e\n b.ne 4b\n ldr w3, [x2, #10984]\n cmp w3, w1, lsr #1\n"
        " b.cs 5f\n ldur w3, [x2, #-44]\n ldur w4, [x2, #-32]\n sub w4, w4, w3\n lsr w3, w0, #3\n"
        " mov w0, #0x1\n cmp w3, w4, lsr #1\n b.cc 6f\n"
        "5: mov w0, #0x1\n mov w3, #0x7fff\n cmp w1, w3\n b.eq 6f\n ldr w0, [x2, #10984]\n"
        " cmp w0, #0x8, lsl #12\n cset w0, eq\n"
        "6: ret\n"
        "7: add x1, x2, x1\n sub w0, w0, #0x1\n add x1, x1, #0x1, lsl #12\n ldrb w1, [x1, #1781]\n"
        " add x1, x2, x1, lsl #2\n ldrh w4, [x1, #2184]\n add w4, w4, #0x1\n strh w4, [x1, #2184]\n"
        " cmp w0, #0xff\n b.gt 9f\n add x1, x2, w0, sxtw\n"
        "8: add x1, x1, #0x1, lsl #12\n ldrb w1, [x1, #2037]\n add x1, x2, w1, sxtw #2\n ldrh w4, [x1, #3448]\n"
        " add w4, w4, #0x1\n strh w4, [x1, #3448]\n ldur x4, [x2, #-80]\n ldr w1, [x2, #10984]\n"
        " add w5, w1, #0x1\n str w5, [x2, #10984]\n strh w0, [x4, w1, uxtw #1]\n ldrb w0, [x3, #2800]\n"
        " ldrb w1, [x3, #2801]\n orr w0, w0, w1\n strb w0, [x3, #2800]\n b 2b\n"
        "9: asr w1, w0, #7\n add w1, w1, #0x100\n add x1, x2, w1, sxtw\n b 8b\n"
        ".global tally_end\ntally_end:\n"
        // tally_call(x0 dist, x1 lc, x2 out): x0-x7 and the flags after
        // the call, at out.
        ".global tally_call\ntally_call:\n stp x29, x30, [sp, #-32]!\n str x2, [sp, #16]\n mov x6, #0x66\n"
        " mov x7, #0x77\n bl tally\n ldr x9, [sp, #16]\n stp x0, x1, [x9]\n stp x2, x3, [x9, #16]\n"
        " stp x4, x5, [x9, #32]\n stp x6, x7, [x9, #48]\n mrs x10, nzcv\n str x10, [x9, #64]\n"
        " ldp x29, x30, [sp], #32\n ret\n"
        ".global tally_recover\ntally_recover:\n mov x0, #-1\n ldp x29, x30, [sp], #32\n ret\n"
        // tally_spin(x0 calls): literals i & 0xff for i below x0, the block
        // ended (the fields set back) whenever the tally asks.
        ".global tally_spin\ntally_spin:\n stp x29, x30, [sp, #-32]!\n stp x19, x20, [sp, #16]\n mov x19, #0\n"
        " mov x20, x0\n"
        "1: and w1, w19, #0xff\n mov w0, #0\n bl tally\n.global tally_spin_back\ntally_spin_back:\n cbz w0, 2f\n"
        " adrp x9, tally_slot\n ldr x9, [x9, :lo12:tally_slot]\n str wzr, [x9, #10980]\n str wzr, [x9, #10984]\n"
        " str wzr, [x9, #10988]\n mov w10, #256\n add x9, x9, #0x2, lsl #12\n strh w10, [x9, #2800]\n"
        "2: add x19, x19, #1\n cmp x19, x20\n b.ne 1b\n ldp x19, x20, [sp, #16]\n ldp x29, x30, [sp], #32\n ret\n"
        // window(): fill_window's way in as gcc lays it out for busybox (G
        // at *window_slot), its lookahead at G - 24 and eofile at G - 12;
        // the filling itself is left out (returning 0x99).
        ".text\n .balign 128\n.global window\nwindow:\n"
        " adrp x0, window_slot\n stp x19, x20, [sp, #-48]!\n mov w20, #65536\n ldr x19, [x0, :lo12:window_slot]\n"
        " stp x21, x22, [sp, #16]\n mov w21, #65273\n sub x19, x19, #88\n str x30, [sp, #32]\n ldr w22, [x19, #64]\n"
        " cmp w22, #261\n b.hi 1f\n ldr w0, [x19, #76]\n cbz w0, 2f\n"
        "1: ldp x21, x22, [sp, #16]\n ldr x30, [sp, #32]\n ldp x19, x20, [sp], #48\n ret\n"
        "2: ldp x21, x22, [sp, #16]\n ldr x30, [sp, #32]\n ldp x19, x20, [sp], #48\n mov x0, #0x99\n ret\n"
        // window_call(x0 stack, x1 out): window() on that stack with x19-x22
        // and the flags set; x0, x19-x22, the flags and sp after, at out
        // (x19-x22 kept for the caller).
        ".global window_call\nwindow_call:\n stp x29, x30, [sp, #-48]!\n stp x19, x20, [sp, #16]\n stp x21, x22, [sp, #32]\n"
        " adrp x9, window_saved\n"
        " add x9, x9, :lo12:window_saved\n mov x10, sp\n stp x10, x1, [x9]\n mov sp, x0\n"
        " ldr x19, =0x1919191919191919\n ldr x20, =0x2020202020202020\n ldr x21, =0x2121212121212121\n"
        " ldr x22, =0x2222222222222222\n mov x10, #0x90000000\n msr nzcv, x10\n bl window\n"
        ".global window_call_back\nwindow_call_back:\n mrs x10, nzcv\n mov x11, sp\n adrp x9, window_saved\n"
        " add x9, x9, :lo12:window_saved\n ldp x12, x1, [x9]\n mov sp, x12\n stp x0, x19, [x1]\n stp x20, x21, [x1, #16]\n"
        " stp x22, x10, [x1, #32]\n str x11, [x1, #48]\n"
        "9: ldp x19, x20, [sp, #16]\n ldp x21, x22, [sp, #32]\n ldp x29, x30, [sp], #48\n ret\n"
        ".global window_recover\nwindow_recover:\n adrp x9, window_saved\n add x9, x9, :lo12:window_saved\n"
        " ldr x12, [x9]\n mov sp, x12\n mov x0, #-1\n b 9b\n"
        ".ltorg\n"
        // window_spin(x0 calls): window() that many times, x19 counting
        // them, x20-x22 set.
        ".global window_spin\nwindow_spin:\n stp x29, x30, [sp, #-48]!\n stp x19, x20, [sp, #16]\n stp x21, x22, [sp, #32]\n"
        " mov x19, #0\n mov x9, x0\n mov x20, #0x2020\n mov x21, #0x2121\n mov x22, #0x2222\n"
        "1: bl window\n.global window_spin_back\nwindow_spin_back:\n add x19, x19, #1\n cmp x19, x9\n b.ne 1b\n"
        " ldp x21, x22, [sp, #32]\n ldp x19, x20, [sp, #16]\n ldp x29, x30, [sp], #48\n ret\n"
        // The slot in a page of its own, which a case takes away.
        ".data\n.balign 4096\n.global tally_slot\ntally_slot: .quad 0\n.global window_slot\nwindow_slot: .quad 0\n"
        ".balign 4096\n"
        ".global window_saved\nwindow_saved: .quad 0, 0\n"
        ".global tally_dbits\ntally_dbits: .byte 0,0,0,0,1,1,2,2,3,3,4,4,5,5,6,6,7,7,8,8,9,9,10,10,11,11,12,12,13,13\n"
        ".text\n");

long tally_call(long dist, long lc, unsigned long* out);
void tally(void), tally_recover(void), tally_spin(long calls), tally_spin_back(void);
extern unsigned long tally_slot, window_slot;
long window_call(unsigned char* stack, unsigned long* out);
void window(void), window_recover(void), window_spin(long calls), window_spin_back(void);

long match(char*, char*, char*), slide(unsigned short*, unsigned short*), slide_index(long, long, unsigned short*);
long insert(unsigned char*, unsigned*, unsigned short*, long, long);
void match_recover(void), slide_recover(void), insert_recover(void);

static unsigned long resume_at, function_at, hole;
// Set for the indexed slide: x0 is an index, x2 the base.
static int indexed;
// Set for the insertion: its registers are printed as they are.
static int inserting;

// Set for the tally: G, l_buf and d_buf, which its registers are printed
// against.
static int tallying, windowing;
static unsigned char* window_top;
static unsigned char *tally_g, *tally_l, *tally_d;

#define T32(off) (*(unsigned*)(tally_g + (off)))
#define T8(off) (*(unsigned char*)(tally_g + (off)))
static unsigned long tally_pages, tally_lbuf_pages;
static unsigned char* tally_region;
// A register as an offset into G's pages, l_buf's or d_buf's, or as it is.
static void put_tally_reg(unsigned long v) {
    const unsigned char* p = (const unsigned char*)v;
    if (p >= tally_region && p < tally_region + 4096 * tally_pages) {
        puts_("G");
        put_num((long)(v - (unsigned long)tally_g));
    } else if (p >= tally_l && p < tally_l + 4096 * tally_lbuf_pages) {
        puts_("L");
        put_num((long)(v - (unsigned long)tally_l));
    } else if (p >= tally_d && p < tally_d + 4096 * 24) {
        puts_("D");
        put_num((long)(v - (unsigned long)tally_d));
    } else {
        put_hex(v);
    }
}
// x0-x7 and the flags as the tally left them.
static void put_tally_regs(const unsigned long* x, unsigned long nzcv) {
    for (int i = 0; i < 8; i++) {
        puts_(" x");
        put_num(i);
        puts_(" ");
        put_tally_reg(x[i]);
    }
    puts_(" nzcv ");
    put_hex(nzcv >> 28);
    puts_("\n");
}

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    if (windowing) {
        puts_("window fault: word ");
        put_num((long)(sc_[33] - (unsigned long)window) / 4);
        puts_(" x0 ");
        put_tally_reg(sc_[1 + 0]);
        for (int i = 19; i < 23; i++) {
            puts_(" x");
            put_num(i);
            puts_(" ");
            put_tally_reg(sc_[1 + i]);
        }
        puts_(" sp ");
        put_num((long)(sc_[32] - (unsigned long)window_top));
        puts_(" nzcv ");
        put_hex(sc_[34] >> 28);
        puts_("\n");
        sc_[33] = (unsigned long)window_recover;
        return;
    }
    if (tallying) {
        puts_("fault: word ");
        put_num((long)(sc_[33] - (unsigned long)tally) / 4);
        put_tally_regs(sc_ + 1, sc_[34]);
        sc_[33] = (unsigned long)tally_recover;
        return;
    }
    if (inserting) {
        puts_("fault: pc ");
        put_num((long)(sc_[33] - function_at));
        puts_(" x0 ");
        put_hex(sc_[1 + 0]);
        puts_(" x1 ");
        put_hex(sc_[1 + 1]);
        puts_(" x4 ");
        put_hex(sc_[1 + 4]);
        puts_("\n");
        sc_[33] = resume_at;
        return;
    }
    puts_("fault: nzcv ");
    put_hex(sc_[34] >> 28);
    puts_(" pc ");
    put_num((long)(sc_[33] - function_at));
    puts_(" x0 ");
    put_num((long)(sc_[1 + 0] - (indexed ? 0 : hole)));
    if (indexed) {
        puts_(" x2 ");
        put_num((long)(sc_[1 + 2] - hole));
    }
    puts_(" x1 ");
    put_num((long)(sc_[1 + 1] - (indexed ? 0 : hole)));
    puts_(" w3 ");
    put_hex(sc_[1 + 3]);
    puts_(" w4 ");
    put_hex(sc_[1 + 4]);
    puts_("\n");
    sc_[33] = resume_at;
}

// A fresh tally: G `off` bytes into the second page of `pages`, l_buf on
// `lbuf_pages` of its own (or at `lbuf_at` from G) and d_buf on 24, the
// fields as given.
struct tally_setup {
    unsigned long off;
    unsigned last_lit, last_dist, last_flags;
    unsigned char flags, flag_bit;
    long lbuf_at;
};
static void tally_start(const struct tally_setup* c, unsigned long pages, unsigned long lbuf_pages) {
    tally_pages = pages;
    tally_lbuf_pages = lbuf_pages;
    tally_region = (unsigned char*)sc(SYS_mmap, 0, pages * 4096, 3, 0x22, -1, 0);
    tally_l = (unsigned char*)sc(SYS_mmap, 0, lbuf_pages * 4096, 3, 0x22, -1, 0);
    tally_d = (unsigned char*)sc(SYS_mmap, 0, 24 * 4096, 3, 0x22, -1, 0);
    tally_g = tally_region + 4096 + c->off;
    unsigned char* lbuf = c->lbuf_at ? tally_g + c->lbuf_at : tally_l;
    memcpy(tally_g - 88, &lbuf, 8);
    memcpy(tally_g - 80, &tally_d, 8);
    memcpy(tally_g + 10980, &c->last_lit, 4);
    memcpy(tally_g + 10984, &c->last_dist, 4);
    memcpy(tally_g + 10988, &c->last_flags, 4);
    T8(10992) = c->flags;
    T8(10993) = c->flag_bit;
    tally_slot = window_slot = (unsigned long)tally_g;
}
static void tally_finish(void) {
    sc(SYS_munmap, tally_region, tally_pages * 4096);
    sc(SYS_munmap, tally_l, tally_lbuf_pages * 4096);
    sc(SYS_munmap, tally_d, 24 * 4096);
}
// What the tally wrote: the region but for the two pointers, l_buf, d_buf.
static unsigned long tally_sum(void) {
    unsigned long sum = 0;
    for (unsigned long i = 0; i < tally_pages * 4096; i++)
        if (tally_region + i < tally_g - 88 || tally_region + i >= tally_g - 72) sum = sum * 31 + tally_region[i];
    for (unsigned long i = 0; i < tally_lbuf_pages * 4096; i++) sum = sum * 31 + tally_l[i];
    for (unsigned long i = 0; i < 24 * 4096; i++) sum = sum * 31 + tally_d[i];
    return sum;
}
static void tally_print(long dist, long lc) {
    unsigned long out[9];
    tally_call(dist, lc, out);
    puts_("tally");
    put_tally_regs(out, out[8]);
}

// Timer stops of a run of literals (tally_spin): at the tally's entry
// after n calls, or just after the n+1-th returned (before the block's
// end that the 32767th asks for), G's fields, l_buf, the counts and the
// registers must be what those calls leave.
static long tally_checks, tally_mismatches, tally_bad_reg = -1;
static unsigned long tally_got, tally_want;
static void tally_expect(long reg, unsigned long got, unsigned long want) {
    if (got == want) return;
    if (!tally_mismatches++) {
        tally_bad_reg = reg;
        tally_got = got;
        tally_want = want;
    }
}
static void tally_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* r = sigcontext_words(uc);  // x0-x30 at 1..31, pc at 33, pstate at 34
    const unsigned long pc = r[33], n = r[1 + 19];
    unsigned short freq;
    if (pc == (unsigned long)tally) {
        const unsigned long lit = n % 32767;
        tally_expect(40, T32(10980), lit);
        tally_expect(41, T8(10993), 1ul << (lit % 8));
        tally_expect(42, T32(10988), lit / 8);
        if (lit) tally_expect(43, tally_l[lit - 1], (n - 1) & 0xff);
        if (n) {
            memcpy(&freq, tally_g + 1156 + 4 * ((n - 1) & 0xff), 2);
            tally_expect(44, freq, ((n - 1) >> 8) + 1);
        }
    } else if (pc == (unsigned long)tally_spin_back) {
        const unsigned long lit = (n + 1) % 32767 ? (n + 1) % 32767 : 32767;
        tally_expect(40, T32(10980), lit);
        tally_expect(1, r[1 + 1], lit);
        tally_expect(2, r[1 + 2], (unsigned long)tally_g);
        if (lit & 0xfff) {
            tally_expect(5, r[1 + 5], lit);
            tally_expect(0, r[1 + 0], lit == 32767);
            tally_expect(3, r[1 + 3], 32767);
            tally_expect(4, r[1 + 4], lit % 8 ? (unsigned long)tally_l : 0);
            tally_expect(31, r[34] >> 28, lit == 32767 ? 6 : 8);
        }
    } else {
        return;
    }
    tally_checks++;
}

// window() on `top` with the lookahead and eofile given: what it left,
// and the frame's bytes below the stack.
static void window_print(unsigned char* top) {
    unsigned long out[7];
    window_top = top;
    window_call(top, out);
    puts_("window x0 ");
    put_tally_reg(out[0]);
    for (int i = 1; i < 5; i++) {
        puts_(" ");
        put_hex(out[i]);
    }
    puts_(" nzcv ");
    put_hex(out[5] >> 28);
    puts_(" sp ");
    put_num((long)(out[6] - (unsigned long)top));
    puts_(" frame");
    for (int i = 0; i < 5; i++) {
        unsigned long v;
        memcpy(&v, top - 48 + 8 * i, 8);
        puts_(" ");
        put_hex(v);
    }
    puts_("\n");
}
// Timer stops of window_spin: at window's entry after n calls or just
// after the n+1-th returned, the registers, the flags and the frame left
// below the stack must be what those calls leave.
static void window_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* r = sigcontext_words(uc);  // x0-x30 at 1..31, sp at 32, pc at 33, pstate at 34
    const unsigned long pc = r[33], n = r[1 + 19], sp = r[32];
    const unsigned long saved[] = {pc == (unsigned long)window ? n - 1 : n, 0x2020, 0x2121, 0x2222,
                                   (unsigned long)window_spin_back};
    if (pc != (unsigned long)window && pc != (unsigned long)window_spin_back) return;
    if (pc == (unsigned long)window_spin_back) {
        tally_expect(0, r[1 + 0], (unsigned long)&window_slot & ~0xffful);
        tally_expect(31, r[34] >> 28, 2);
    }
    tally_expect(20, r[1 + 20], 0x2020);
    tally_expect(21, r[1 + 21], 0x2121);
    tally_expect(22, r[1 + 22], 0x2222);
    if (n || pc == (unsigned long)window_spin_back)
        for (int i = 0; i < 5; i++) {
            unsigned long v;
            memcpy(&v, (const unsigned char*)sp - 48 + 8 * i, 8);
            tally_expect(40 + i, v, saved[i]);
        }
    tally_checks++;
}

// A stack of its own for the handlers that ask for it (SA_ONSTACK): the
// frames under test lie below sp, or on pages taken away.
static void use_signal_stack(void) {
    static unsigned char alt[16384];
    struct {
        void* sp;
        int flags;
        size_t size;
    } ss = {alt, 0, sizeof alt};
    sc(SYS_sigaltstack, &ss, 0);
}

// Timer stops of runs of tally and fill_window calls (alone, with an
// argument: nothing faults there).
static int stops(void) {
    use_signal_stack();
    // How many timer stops land in a run depends on the machine's load (on
    // a loaded one most come while the process waits for a processor):
    // runs go on, for up to a minute, until several were checked.
    const long until = monotonic_seconds() + 60;
    // Timer stops of a million literals (each run from a fresh start).
    {
        const struct tally_setup c = {0x518, 0, 0, 0, 0, 1, 0};
        for (;;) {
            tally_start(&c, 40, 260);
            alarm_every(tally_alarm, 300);
            tally_spin(1000000);
            alarm_stop();
            if (tally_checks >= 3 || monotonic_seconds() >= until) break;
            tally_finish();
        }
        report_stops(T32(10980), tally_checks, tally_mismatches, tally_bad_reg, tally_got, tally_want);
        tally_finish();
    }
    // Timer stops of two million calls of fill_window's way in.
    {
        const struct tally_setup c = {0x100, 0, 0, 0, 0, 1, 0};
        tally_start(&c, 8200, 1);
        const unsigned lookahead = 262;
        memcpy(tally_g - 24, &lookahead, 4);
        // First a call that finds the lookahead's page not at hand (a page
        // 8192 pages on took its entry of the TLB).
        unsigned char* stack = (unsigned char*)sc(SYS_mmap, 0, 4096, 3, 0x22, -1, 0);
        for (int round = 0; round < 3; round++) {
            if (round == 2) *(volatile unsigned char*)(tally_g - 24 + 8192ul * 4096) = 1;
            window_print(stack + 2048);
        }
        sc(SYS_munmap, stack, 4096);
        tally_checks = tally_mismatches = 0;
        tally_bad_reg = -1;
        alarm_every(window_alarm, 300);
        // (On the signal stack: the frame below sp is what the handler checks.)
        struct ksigaction on_alt = {window_alarm, 4 | 0x10000000 | 0x08000000, 0, 0};
        sc(SYS_rt_sigaction, 14, &on_alt, 0, 8);
        const long window_until = monotonic_seconds() + 60;
        do window_spin(2000000);
        while (tally_checks < 3 && monotonic_seconds() < window_until);
        alarm_stop();
        report_stops(lookahead, tally_checks, tally_mismatches, tally_bad_reg, tally_got, tally_want);
        tally_finish();
    }
    return 0;
}

int main(void);

// Where the two functions the JIT stands gadgets for lie.
static void put_functions(void) {
    puts_("tally at ");
    put_hex((unsigned long)tally);
    puts_(" window at ");
    put_hex((unsigned long)window);
    puts_("\n");
}

int main_args(int argc, char** argv, char** envp) {
    (void)argv;
    (void)envp;
    if (argc == 1) return main();
    put_functions();
    return stops();
}

int main(void) {
    put_functions();
    char* end = (char*)page_before_hole(segv_handler);
    char* page = end - 4096;
    hole = (unsigned long)end;
    // Equal strings (zeros) up to the hole: the scan or the match string
    // runs into it d bytes on.
    static const long scans[] = {1, 2, 5, 8, 9, 13, 17, 100}, matches[] = {1, 4, 8, 9, 16};
    resume_at = (unsigned long)match_recover;
    function_at = (unsigned long)match;
    memset(page, 0, 4096);
    for (unsigned i = 0; i < sizeof scans / sizeof scans[0]; i++)
        line("after sigreturn nzcv", match(end - scans[i], end - scans[i] - 2048, end + 100000) >> 28);
    for (unsigned i = 0; i < sizeof matches / sizeof matches[0]; i++)
        line("after sigreturn nzcv", match(end - matches[i] - 2048, end - matches[i], end + 100000) >> 28);
    // Strings that differ, or reach their end, before the hole.
    page[1000] = 1;
    line("differs at step", match(page + 1000 - 21, page + 3000 - 21, end));
    line("ends", match(page + 100, page + 2100, page + 140));
    // Tables of entries i * 0x2f13 running into the hole n entries on.
    static const long slides[] = {1, 3, 100, 2000};
    resume_at = (unsigned long)slide_recover;
    for (unsigned form = 0; form < 2; form++) {
        function_at = form ? (unsigned long)slide_index : (unsigned long)slide;
        indexed = (int)form;
        for (unsigned i = 0; i < sizeof slides / sizeof slides[0]; i++) {
            unsigned short* e = (unsigned short*)page;
            for (unsigned j = 0; j < 2048; j++) e[j] = (unsigned short)(j * 0x2f13);
            unsigned short* from = (unsigned short*)end - slides[i];
            long nzcv = form ? slide_index(100, 0, from - 100) : slide(from, (unsigned short*)end + 2048);
            line("after sigreturn nzcv", nzcv >> 28);
            unsigned long sum = 0;
            for (unsigned j = 0; j < 2048; j++) sum = sum * 31 + e[j];
            puts_("table ");
            put_hex(sum);
            puts_("\n");
        }
    }
    // The insertion, three fresh pages each time: the middle one (`hole`)
    // unmapped or read-only, reached by the byte, the hash (its load or its
    // store), the head (its load or its store) or the link's store; the
    // rest on the pages around it.
    inserting = 1;
    resume_at = (unsigned long)insert_recover;
    function_at = (unsigned long)insert;
    for (int reach = 0; reach < 7; reach++) {
        unsigned char* r = (unsigned char*)sc(SYS_mmap, 0, 12288, 3, 0x22, -1, 0);
        unsigned char *a = r, *b = r + 4096, *c = r + 8192;
        const unsigned byte = 0x5a, hash = 0x1357;
        const unsigned long head = (((byte ^ (hash << 5)) & 0x7ff)) << 1;
        unsigned char* w = reach == 0 ? b : a;
        unsigned* g = (unsigned*)(reach == 1 || reach == 2 ? b + 64 : c + 64);
        // T so that the head lies on `hole` (its faults) or on the page
        // before; the link on `hole` (its fault) or on the page after.
        unsigned char* t = reach == 3 || reach == 5 ? b - head : a + 8 - head;
        unsigned char* link = reach == 4 ? b + 24 : c + 24;
        long s = (long)(link - t) >> 1 | 0x40000;
        w[100] = (unsigned char)byte;
        if (reach != 1) *g = hash;
        *(unsigned short*)(t + head) = 0x2468;
        *(unsigned short*)link = 0x1111;
        if (reach == 0 || reach == 1 || reach == 3)
            make_hole(b, 4096);
        else if (reach != 6)
            sc(SYS_mprotect, b, 4096, 1);
        line("insert returns", insert(w, reach == 1 || reach == 2 ? (unsigned*)(b + 48) : (unsigned*)(c + 48),
                                      (unsigned short*)t, s, 100));
        if (reach != 1 && reach != 2) line("hash", *g);
        if (reach != 3) line("head entry", *(unsigned short*)(t + head));
        if (reach != 4) line("link entry", *(unsigned short*)link);
        sc(SYS_munmap, r, 12288);
    }
    inserting = 0;
    tallying = 1;
    // The tally of literals and matches, from G's layouts in busybox (the
    // fields from last_dist on in the page after last_lit's), with
    // last_lit across pages, the 4096th tally, last_lit reaching 32767
    // with last_dist at 32768, l_buf at flag_bit and at last_lit, the flags
    // byte stored at once into a page not touched before, and the 4096th
    // tally with the flags byte's page at hand.  The lc
    // values reach freqs below G, past the fields, and last_lit, last_dist
    // and the flags byte themselves.  Each call three times, printing the
    // registers after each; then what was written.
    static const struct tally_setup groups[] = {
        {0x518, 0, 0, 0, 0, 1, 0},      {0x51a, 3, 0, 0, 0, 1, 0},          {0x100, 4090, 5, 9, 0, 1, 0},
        {0x200, 32760, 32768, 0, 0, 1, 0}, {0x300, 0, 0, 0, 0, 1, 10993},   {0x300, 0, 0, 0, 0, 1, 10980},
        {0x40, 7, 0, 6000, 0x5a, 0x80, 0},     {0x100, 4090, 5, 3996, 0, 1, 0},
    };
    static const long calls[][2] = {{0, 0x41}, {0, 0xff}, {0, 0},   {0, -3},    {0, 2456},  {0, 2457},
                                    {0, 2459}, {3, 0x20}, {0, 0x80}, {300, 7}, {0, -700}, {0, 3000}};
    for (unsigned g = 0; g < sizeof groups / sizeof groups[0]; g++) {
        tally_start(&groups[g], 5, 10);
        for (int round = 0; round < 3; round++)
            for (unsigned i = 0; i < sizeof calls / sizeof calls[0]; i++) tally_print(calls[i][0], calls[i][1]);
        puts_("tally wrote ");
        put_hex(tally_sum());
        puts_("\n");
        tally_finish();
    }
    // l_buf's byte stored into code that ran: a function `mov x0, #5; ret`
    // in a page of its own after G's, its MOV's low byte then 0xe0 (mov x0,
    // #7), and the flags byte into the word after its RET.
    {
        static const unsigned code[] = {0xd28000a0, 0xd65f03c0, 0};
        const struct tally_setup c = {0x100, 7, 0, 0, 0x44, 1, 0};
        tally_start(&c, 6, 10);
        // (The page after G's, so that the flags byte reaches it.)
        unsigned char* page = tally_region + 5 * 4096;
        sc(SYS_mprotect, page, 4096, 7);
        memcpy(page, code, sizeof code);
        long (*stub)(void) = (long (*)(void))page;
        line("code returns", stub());
        unsigned char* lbuf = page - 7;
        memcpy(tally_g - 88, &lbuf, 8);
        const unsigned flag_at = (unsigned)(page + 8 - (tally_g + 6884));
        memcpy(tally_g + 10988, &flag_at, 4);
        tally_print(0, 0xe0);
        line("code returns", stub());
        unsigned word;
        memcpy(&word, page + 8, 4);
        line("word after the code", word);
        tally_finish();
    }
    // The tally's accesses fault: the slot, l_buf's pointer, last_lit's
    // page (unmapped, read-only), l_buf, the freq (unmapped, read-only),
    // flag_bit's page (unmapped, read-only), and the flags byte's store
    // (unmapped, read-only) after calls that found every other page.
    // Pages: 0-4 G's, 5 the slot's, 6 l_buf's; prot -1 unmaps.  `hidden`
    // tells what cannot be printed after: 1 last_lit, 2 flag_bit and
    // last_flags, 4 the freq, 8 l_buf.
    static const struct {
        struct tally_setup c;
        int page, prot;
        long lc;
        int warm, hidden;
    } faults[] = {
        {{0x100, 0, 0, 0, 0, 1, 0}, 5, -1, 0x41, 0, 0}, {{40, 0, 0, 0, 0, 1, 0}, 0, -1, 0x41, 0, 0},
        {{0x100, 5, 0, 0, 0, 1, 0}, 3, -1, 0x41, 0, 3}, {{0x100, 5, 0, 0, 0, 1, 0}, 3, 1, 0x41, 0, 0},
        {{0x100, 5, 0, 0, 0, 1, 0}, 6, 1, 0x41, 0, 0},  {{0x100, 5, 0, 0, 0, 1, 0}, 0, -1, -700, 0, 4},
        {{0x100, 5, 0, 0, 0, 1, 0}, 0, 1, -700, 0, 0},  {{0x518, 5, 0, 0, 0, 1, 0}, 4, -1, 0x41, 0, 2},
        {{0x518, 5, 0, 0, 0, 1, 0}, 4, 1, 0x41, 0, 0},  {{0x100, 0, 0, 6000, 0x33, 1, 0}, 4, -1, 0x41, 7, 0},
        {{0x100, 0, 0, 6000, 0x33, 1, 0}, 4, 1, 0x41, 7, 0},
    };
    tallying = 1;
    for (unsigned i = 0; i < sizeof faults / sizeof faults[0]; i++) {
        tally_start(&faults[i].c, 5, 10);
        unsigned char* page = faults[i].page == 5   ? (unsigned char*)&tally_slot
                              : faults[i].page == 6 ? tally_l
                                                    : tally_region + 4096 * faults[i].page;
        if (faults[i].prot < 0)
            make_hole(page, 4096);
        else
            sc(SYS_mprotect, page, 4096, faults[i].prot);
        for (int w = 0; w < faults[i].warm; w++) tally_print(0, 0x41);
        unsigned long out[9];
        line("tally returns", tally_call(0, faults[i].lc, out));
        if (faults[i].page == 5) sc(SYS_mmap, page, 4096, 3, 0x32 /* MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS */, -1, 0);
        const int hidden = faults[i].hidden;
        if (!(hidden & 1)) line("last_lit", T32(10980));
        if (!(hidden & 2)) line("flag_bit", T8(10993)), line("last_flags", T32(10988));
        if (!(hidden & 4)) line("freq", *(unsigned short*)(tally_g + 1156 + 4 * faults[i].lc));
        if (!(hidden & 8)) line("l_buf", tally_l[faults[i].c.last_lit]);
        if (faults[i].page != 4) line("flag_buf", T8(6884 + faults[i].c.last_flags));
        tally_finish();
    }
    // fill_window's way in, returning at once (the lookahead above 261,
    // also as a negative word and the largest), at 261 filling or at the
    // input's end, with the frame across two pages, and with the
    // lookahead's page not at hand; each three times.
    {
        static const struct {
            unsigned lookahead, eofile;
            int across, evict;
        } windows[] = {
            {262, 0, 0, 0}, {261, 0, 0, 0}, {261, 1, 0, 0}, {0, 0, 0, 0},   {0x80000105, 0, 0, 0},
            {~0u, 0, 0, 0}, {300000, 0, 1, 0}, {262, 0, 1, 0}, {262, 0, 0, 1}, {100, 1, 0, 1},
        };
        unsigned char* stack = (unsigned char*)sc(SYS_mmap, 0, 3 * 4096, 3, 0x22, -1, 0);
        const struct tally_setup c = {0x100, 0, 0, 0, 0, 1, 0};
        // (A page 8192 pages on takes the lookahead's entry of the TLB.)
        tally_start(&c, 8200, 1);
        for (unsigned i = 0; i < sizeof windows / sizeof windows[0]; i++)
            for (int round = 0; round < 3; round++) {
                memcpy(tally_g - 24, &windows[i].lookahead, 4);
                memcpy(tally_g - 12, &windows[i].eofile, 4);
                if (windows[i].evict) *(volatile unsigned char*)(tally_g - 24 + 8192ul * 4096) = 1;
                window_print(stack + 4096 + (windows[i].across ? 24 : 2048));
            }
        tally_finish();
        // Faults: the frame's first store (a page unmapped under it, or
        // read-only), its second and its third (the page above unmapped),
        // the slot, the lookahead, and eofile's load (its page after the
        // lookahead's unmapped).  Stack pages: 0-2; G's: 3 the lookahead's, 4 the next.
        // `warm`: the calls before find the stack and the slot at hand (and
        // the lookahead's page, where it is mapped), on another G.
        static const struct {
            unsigned long off, top;
            int page, prot;
            unsigned lookahead;
            int warm;
        } faults[] = {
            {0x100, 4096 + 24, 0, -1, 262, 0},   {0x100, 4096 + 2048, 1, 1, 262, 0}, {0x100, 8192 + 32, 2, -1, 262, 0},
            {0x100, 8192 + 16, 2, -1, 262, 0},   {0x100, 4096 + 2048, 5, -1, 262, 0}, {0x100, 4096 + 2048, 3, -1, 262, 0},
            {0x100, 4096 + 2048, 3, -1, 262, 1}, {4112, 4096 + 2048, 4, -1, 5, 0},    {4112, 4096 + 2048, 4, -1, 5, 1},
        };
        static unsigned char warm_g[128];
        const unsigned warm_lookahead = 262;
        memcpy(warm_g + 64 - 24, &warm_lookahead, 4);
        use_signal_stack();
        struct ksigaction sa = {segv_handler, 4 | 0x08000000 /* SA_SIGINFO | SA_ONSTACK */, 0, 0};
        sc(SYS_rt_sigaction, 11, &sa, 0, 8);
        tallying = 0;
        windowing = 1;
        for (unsigned i = 0; i < sizeof faults / sizeof faults[0]; i++) {
            const struct tally_setup w = {faults[i].off, 0, 0, 0, 0, 1, 0};
            tally_start(&w, 5, 1);
            memcpy(tally_g - 24, &faults[i].lookahead, 4);
            const unsigned zero = 0;
            memcpy(tally_g - 12, &zero, 4);
            unsigned char* page = faults[i].page == 5   ? (unsigned char*)&tally_slot
                                  : faults[i].page >= 3 ? tally_region + 4096 * (faults[i].page - 2)
                                                        : stack + 4096 * faults[i].page;
            if (faults[i].prot < 0)
                make_hole(page, 4096);
            else
                sc(SYS_mprotect, page, 4096, faults[i].prot);
            window_top = stack + faults[i].top;
            unsigned long out[7];
            if (faults[i].warm) {
                window_slot = (unsigned long)(warm_g + 64);
                window_call(stack + faults[i].top, out);
                window_call(stack + faults[i].top, out);
                window_slot = (unsigned long)tally_g;
                if (faults[i].page != 3) (void)*(volatile unsigned*)(tally_g - 24);
            }
            line("window returns", window_call(stack + faults[i].top, out));
            if (faults[i].page == 5) sc(SYS_mmap, page, 4096, 3, 0x32, -1, 0);
            if (faults[i].page < 3) sc(SYS_mmap, page, 4096, 3, 0x32, -1, 0);
            puts_("frame");
            for (int k = 0; k < 5; k++) {
                unsigned long v;
                memcpy(&v, stack + faults[i].top - 48 + 8 * k, 8);
                puts_(" ");
                put_hex(v);
            }
            puts_("\n");
            memset(stack, 0, 3 * 4096);
            tally_finish();
        }
        windowing = 0;
        sc(SYS_munmap, stack, 3 * 4096);
    }
    tallying = 0;
    return stops();
}
