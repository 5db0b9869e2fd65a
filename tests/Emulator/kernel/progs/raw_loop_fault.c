// A load faults inside a loop whose closing compare-and-branch went round
// many times: the signal frame holds the flags of the compare's last run,
// and they are back after sigreturn.  Each loop reads an array that runs
// into an unmapped page; the handler prints the flags and the index from
// the frame and resumes at the loop's recovery point, which reads the
// flags again.  Nothing in the bodies reads or writes the flags; most are
// long enough to stay one pass per block, one is short enough for the
// block to repeat it.
#include "rt.h"
RT_START

// loop_N(x0 array, x1 limit): count x2 up from 0, loading x0[x2] each pass,
// until the limit (never reached: the load faults first).  Resumed at
// loop_N_recover, it returns NZCV.
#define BODY                                                                  \
    "eor x5, x5, x3\n add x5, x5, #1\n lsl x6, x5, #3\n eor x6, x6, x5, lsr #7\n" \
    "add x7, x6, x3\n orr x7, x7, #1\n and x8, x7, x6\n sub x8, x8, x2\n"         \
    "eor w9, w8, w7\n ror w9, w9, #5\n add w9, w9, w3\n mov x10, x9\n"          \
    "add x11, x10, x8\n eor x11, x11, x2\n mov x12, x11\n"
// The multiply-accumulate row (see loop_mac below), its store's base a
// parameter.
#define MAC_LOOP(name, store_base)                                                                                  \
    ".global " #name "\n" #name ":\n mov x9, x2\n mov x12, x3\n mov x2, #0\n mov x3, #5\n mov x6, #-3\n"             \
    " mov x10, #0\n mov x11, #0\n mov x4, #0\n mov x13, #0x30000000\n msr nzcv, x13\n"                            \
    ".balign 64\n.global " #name "_load\n" #name "_load:\n"                                                          \
    "1: ldr x10, [x0, x2]\n ldr x4, [x9, x2]\n mul x11, x6, x10\n umulh x10, x6, x10\n adds x11, x11, x4\n"        \
    " cinc x10, x10, cs\n adds x11, x11, x3\n str x11, [" #store_base ", x2]\n add x2, x2, #8\n cinc x3, x10, cs\n" \
    " cmp x2, x1\n b.ne 1b\n"                                                                                        \
    ".global " #name "_recover\n" #name "_recover:\n mrs x0, nzcv\n ret\n"
__asm__(
    ".text\n"
    ".global loop_ne\nloop_ne:\n mov x2, #0\n mov x5, #0\n"
    "1: ldr x3, [x0, x2, lsl #3]\n" BODY " add x2, x2, #1\n cmp x2, x1\n b.ne 1b\n"
    ".global loop_ne_recover\nloop_ne_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_lo32\nloop_lo32:\n mov x2, #0\n mov x5, #0\n"
    "1: ldr x3, [x0, x2, lsl #3]\n" BODY " add x2, x2, #1\n cmp w2, w1\n b.lo 1b\n"
    ".global loop_lo32_recover\nloop_lo32_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_imm\nloop_imm:\n mov x2, #0\n mov x5, #0\n"
    "1: ldr x3, [x0, x2, lsl #3]\n" BODY " add x2, x2, #1\n cmp w2, #200\n b.ls 1b\n"
    ".global loop_imm_recover\nloop_imm_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_subs\nloop_subs:\n mov x2, #0\n mov x5, #0\n"
    "1: ldr x3, [x0, x2, lsl #3]\n" BODY " add x2, x2, #1\n subs x4, x2, x1\n b.gt 1b\n"
    ".global loop_subs_recover\nloop_subs_recover:\n mrs x0, nzcv\n ret\n"

    // A short body, which the block repeats: the fault comes in one copy
    // or another.
    ".global loop_short\nloop_short:\n mov x2, #0\n mov x5, #0\n"
    "1: ldr x3, [x0, x2, lsl #3]\n eor x5, x5, x3\n add x2, x2, #1\n cmp x2, x1\n b.ne 1b\n"
    ".global loop_short_recover\nloop_short_recover:\n mrs x0, nzcv\n ret\n"

    // Short scans whose index step comes right before the compare: the
    // loaded value against the limit, and the index against it.
    ".global loop_scan\nloop_scan:\n mov x2, #0\n"
    "1: ldr w3, [x0, x2, lsl #2]\n add x2, x2, #1\n cmp w3, w1\n b.ne 1b\n"
    ".global loop_scan_recover\nloop_scan_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_scan_index\nloop_scan_index:\n mov x2, #0\n"
    "1: ldr x3, [x0, x2, lsl #3]\n add x2, x2, #1\n cmp x2, x1\n b.lo 1b\n"
    ".global loop_scan_index_recover\nloop_scan_index_recover:\n mrs x0, nzcv\n ret\n"

    // Scans of bytes against an immediate, and of every second word with
    // the loaded value second in the compare.
    ".global loop_scan_byte\nloop_scan_byte:\n mov x2, #0\n"
    "1: ldrb w3, [x0, x2]\n add x2, x2, #1\n cmp w3, #1\n b.lo 1b\n"
    ".global loop_scan_byte_recover\nloop_scan_byte_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_scan_second\nloop_scan_second:\n mov x2, #0\n"
    "1: ldr x3, [x0, x2, lsl #3]\n add x2, x2, #2\n cmp x1, x3\n b.ne 1b\n"
    ".global loop_scan_second_recover\nloop_scan_second_recover:\n mrs x0, nzcv\n ret\n"

    // A byte hash counting x1 bytes down in x2 (the count may end first).
    ".global loop_fold\nloop_fold:\n mov x2, x1\n mov x5, #0x2325\n mov x6, #0x1b3\n movk x6, #0x100, lsl #32\n"
    "1: ldrb w3, [x0], #1\n subs x2, x2, #1\n eor x5, x5, x3\n mul x5, x5, x6\n b.ne 1b\n"
    ".global loop_fold_recover\nloop_fold_recover:\n mrs x0, nzcv\n ret\n"

    // Scans off a base not aligned to the element (x0 + x1) through
    // nonzero elements: every access is misaligned alike, and the one
    // that runs over the page's end must fault, not read past it.
    ".global loop_skew_word\nloop_skew_word:\n add x0, x0, x1\n mov x2, #0\n"
    ".global loop_skew_word_load\nloop_skew_word_load:\n"
    "1: ldr w3, [x0, x2, lsl #2]\n add x2, x2, #1\n cmp w3, #0\n b.ne 1b\n"
    ".global loop_skew_word_recover\nloop_skew_word_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_skew_half\nloop_skew_half:\n add x0, x0, x1\n mov x2, #0\n"
    ".global loop_skew_half_load\nloop_skew_half_load:\n"
    "1: ldrh w3, [x0, x2]\n add x2, x2, #2\n cmp w3, #0\n b.ne 1b\n"
    ".global loop_skew_half_recover\nloop_skew_half_recover:\n mrs x0, nzcv\n ret\n"

    // Table CRC loops (the table crc_table) walking bytes into the hole,
    // by index (x2 up to x1) and by pointer (x6 up to x1; x7 the byte);
    // x5 the CRC, x3 the index and entry.
    ".global loop_crc\nloop_crc:\n mov x2, #0\n mov x6, x0\n mov x7, #0\n mov w5, #-1\n adrp x4, crc_table\n add x4, x4, :lo12:crc_table\n"
    ".balign 32\n.global loop_crc_load\nloop_crc_load:\n"
    "1: ldrb w3, [x0, x2]\n add x2, x2, #1\n eor w3, w3, w5\n and x3, x3, #0xff\n ldr w3, [x4, x3, lsl #2]\n"
    " eor w5, w3, w5, lsr #8\n cmp x2, x1\n b.ne 1b\n"
    ".global loop_crc_recover\nloop_crc_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_crc_post\nloop_crc_post:\n mov x2, #0\n mov x6, x0\n mov w5, #0x5678\n adrp x4, crc_table\n"
    " add x4, x4, :lo12:crc_table\n add x1, x0, x1\n"
    ".balign 32\n.global loop_crc_post_load\nloop_crc_post_load:\n"
    "1: ldrb w7, [x6], #1\n eor w3, w5, w7\n ubfiz x3, x3, #2, #8\n ldr w3, [x4, x3]\n eor w5, w3, w5, lsr #8\n"
    " cmp x1, x6\n b.hi 1b\n"
    ".global loop_crc_post_recover\nloop_crc_post_recover:\n mrs x0, nzcv\n ret\n"

    // The same over the bytes of crc_bytes (at x8) with the table at x0
    // (and x6), running into the hole: the table's load faults.  The flags
    // before the first round (Z and C) are set apart from any the loop's
    // compare leaves.  Each loop's head starts a line of 32 bytes (64 for
    // those tested at the head), so that no loop runs across a page of
    // code.
    ".global loop_crc_table\nloop_crc_table:\n mov x2, #0\n mov x6, x0\n mov w5, #0x3400\n adrp x8, crc_bytes\n"
    " add x8, x8, :lo12:crc_bytes\n cmp x2, #0\n"
    ".balign 32\n.global loop_crc_table_head\nloop_crc_table_head:\n"
    "1: ldrb w7, [x8, x2]\n add x2, x2, #1\n eor w3, w7, w5\n and x3, x3, #0xff\n"
    ".global loop_crc_table_load\nloop_crc_table_load:\n ldr w3, [x0, x3, lsl #2]\n eor w5, w3, w5, lsr #8\n"
    " cmp x2, x1\n b.lo 1b\n"
    ".global loop_crc_table_recover\nloop_crc_table_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_crc_table_scaled\nloop_crc_table_scaled:\n mov x2, #0\n mov x6, x0\n mov w5, #0x3400\n adrp x8, crc_bytes\n"
    " add x8, x8, :lo12:crc_bytes\n cmp x2, #0\n"
    ".balign 32\n.global loop_crc_table_scaled_head\nloop_crc_table_scaled_head:\n"
    "1: ldrb w7, [x8, x2]\n add x2, x2, #1\n eor w3, w5, w7\n ubfiz x3, x3, #2, #8\n"
    ".global loop_crc_table_scaled_load\nloop_crc_table_scaled_load:\n ldr w3, [x0, x3]\n eor w5, w3, w5, lsr #8\n"
    " cmp x1, x2\n b.hi 1b\n"
    ".global loop_crc_table_scaled_recover\nloop_crc_table_scaled_recover:\n mrs x0, nzcv\n ret\n"

    // The same tested at the head, the body a branch back to it: by
    // pointer into the hole (the flags before the head set apart from any
    // its compare leaves), and by index over crc_bytes into the table's.
    ".global loop_crc_top\nloop_crc_top:\n mov x2, #0\n mov x6, x0\n mov x7, #0\n mov w5, #-1\n adrp x4, crc_table\n"
    " add x4, x4, :lo12:crc_table\n add x1, x0, x1\n mov x9, #0x60000000\n msr nzcv, x9\n"
    ".balign 64\n.global loop_crc_top_head\nloop_crc_top_head:\n1: cmp x6, x1\n b.ne 2f\n b loop_crc_top_recover\n"
    ".global loop_crc_top_load\nloop_crc_top_load:\n"
    "2: ldrb w7, [x6], #1\n eor w3, w7, w5\n ubfiz x3, x3, #2, #8\n ldr w3, [x4, x3]\n eor w5, w3, w5, lsr #8\n b 1b\n"
    ".global loop_crc_top_recover\nloop_crc_top_recover:\n mrs x0, nzcv\n ret\n"

    ".global loop_crc_top_table\nloop_crc_top_table:\n mov x2, #0\n mov x6, x0\n mov w5, #0x3400\n adrp x8, crc_bytes\n"
    " add x8, x8, :lo12:crc_bytes\n"
    ".balign 64\n.global loop_crc_top_table_head\nloop_crc_top_table_head:\n1: cmp x1, x2\n b.hi 2f\n b loop_crc_top_table_recover\n"
    "2: ldrb w7, [x8, x2]\n add x2, x2, #1\n eor w3, w7, w5\n and x3, x3, #0xff\n"
    ".global loop_crc_top_table_load\nloop_crc_top_table_load:\n ldr w3, [x0, x3, lsl #2]\n eor w5, w3, w5, lsr #8\n b 1b\n"
    ".global loop_crc_top_table_recover\nloop_crc_top_table_recover:\n mrs x0, nzcv\n ret\n"

    // By pointer (x8 up to x8 + x1), the byte loaded into the index's own
    // register (x3), which the fault must leave holding the index.
    ".global loop_crc_table_post\nloop_crc_table_post:\n mov x2, #0\n mov x6, x0\n mov w5, #0x3400\n adrp x8, crc_bytes\n"
    " add x8, x8, :lo12:crc_bytes\n add x1, x8, x1\n cmp x2, #0\n"
    ".balign 32\n.global loop_crc_table_post_head\nloop_crc_table_post_head:\n"
    "1: ldrb w3, [x8], #1\n eor w3, w3, w5\n and x3, x3, #0xff\n"
    ".global loop_crc_table_post_load\nloop_crc_table_post_load:\n ldr w3, [x0, x3, lsl #2]\n eor w5, w3, w5, lsr #8\n"
    " cmp x8, x1\n b.lo 1b\n"
    ".global loop_crc_table_post_recover\nloop_crc_table_post_recover:\n mrs x0, nzcv\n ret\n"

    // A multiply-accumulate row (loop_mac(x0 words, x1 limit, x2 addends,
    // x3 products)): whichever of the three arrays runs into the hole, its
    // access faults with the rounds before done, the first load's with
    // the flags of the last compare, the store's with the product written
    // and the additions' flags.
    // loop_mac_inplace stores where the second load read (x9), the
    // addends overwritten by the row's words.
    MAC_LOOP(loop_mac, x12) MAC_LOOP(loop_mac_inplace, x9));

unsigned int crc_table[256];
unsigned char crc_bytes[80];

long loop_ne(long*, long), loop_lo32(long*, long), loop_imm(long*, long), loop_subs(long*, long),
    loop_short(long*, long), loop_scan(long*, long), loop_scan_index(long*, long), loop_scan_byte(long*, long),
    loop_scan_second(long*, long), loop_fold(long*, long), loop_skew_word(long*, long), loop_skew_half(long*, long);
void loop_ne_recover(void), loop_lo32_recover(void), loop_imm_recover(void), loop_subs_recover(void),
    loop_short_recover(void), loop_scan_recover(void), loop_scan_index_recover(void), loop_scan_byte_recover(void),
    loop_scan_second_recover(void), loop_fold_recover(void), loop_skew_word_recover(void),
    loop_skew_half_recover(void), loop_skew_word_load(void), loop_skew_half_load(void);
long loop_crc(long*, long), loop_crc_post(long*, long), loop_crc_table(long*, long), loop_crc_table_scaled(long*, long),
    loop_crc_top(long*, long), loop_crc_top_table(long*, long), loop_crc_table_post(long*, long);
void loop_crc_recover(void), loop_crc_post_recover(void), loop_crc_table_recover(void),
    loop_crc_table_scaled_recover(void), loop_crc_load(void), loop_crc_post_load(void), loop_crc_table_load(void),
    loop_crc_table_scaled_load(void), loop_crc_top_recover(void), loop_crc_top_table_recover(void), loop_crc_top_load(void),
    loop_crc_top_table_load(void), loop_crc_table_post_recover(void), loop_crc_table_post_load(void);

long loop_mac(long*, long, long*, long*), loop_mac_inplace(long*, long, long*, long*);
void loop_mac_load(void), loop_mac_recover(void), loop_mac_inplace_load(void), loop_mac_inplace_recover(void);
long mac_words[1024];

static unsigned long resume_at;
// Set for the skewed scans: the handler also shows the faulting pc against
// the loop's load, the fault address against the page's end and the base.
static unsigned long fault_load, page_end;
// Set for the CRC loops: the handler also shows the walk's pointer against
// the page's end and the byte's register, and x8 against the bytes walked
// (the pointer of the walk by pointer over them) when 2.
static int crc_regs;
// Set for the multiply-accumulate rows: the handler shows the product
// words too.
static int mac_regs;

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = sigcontext_words(uc);
    puts_("fault: nzcv ");
    put_hex(sc_[34] >> 28);
    puts_(" index ");
    put_num((long)sc_[1 + 2]);
    puts_(" loaded ");
    put_hex(sc_[1 + 3]);
    puts_(" x5 ");
    put_hex(sc_[1 + 5]);
    if (fault_load) {
        puts_(" pc-load ");
        put_num((long)(sc_[33] - fault_load));
        puts_(" addr-end ");
        put_num((long)(*(unsigned long*)((char*)info + 16) - page_end));
        if (!mac_regs) {
            puts_(" base-end ");
            put_num((long)(sc_[1 + 0] - page_end));
        }
    }
    if (mac_regs) {
        puts_(" x4 ");
        put_hex(sc_[1 + 4]);
        puts_(" x10 ");
        put_hex(sc_[1 + 10]);
        puts_(" x11 ");
        put_hex(sc_[1 + 11]);
    }
    if (crc_regs) {
        puts_(" x6-end ");
        put_num((long)(sc_[1 + 6] - page_end));
        puts_(" x7 ");
        put_hex(sc_[1 + 7]);
    }
    if (crc_regs > 1) {
        puts_(" x8-bytes ");
        put_num((long)(sc_[1 + 8] - (unsigned long)crc_bytes));
    }
    puts_("\n");
    sc_[33] = resume_at;
}

int main(void) {
    long* end = page_before_hole(segv_handler);
    struct {
        long (*loop)(long*, long);
        void (*recover)(void);
        long passes;
        long limit;
    } cases[] = {
        // Limits the index passes on the way, so that the last pass's flags
        // differ from the first's.
        {loop_ne, loop_ne_recover, 37, (long)(0x8000000000000020ul)},
        {loop_ne, loop_ne_recover, 300, (long)(0x8000000000000010ul)},
        {loop_lo32, loop_lo32_recover, 100, 0x80000032},
        {loop_lo32, loop_lo32_recover, 5, 0x80000003},
        {loop_imm, loop_imm_recover, 200, 0},
        {loop_subs, loop_subs_recover, 64, (long)(0x8000000000000014ul)},
        {loop_subs, loop_subs_recover, 9, (long)(0x8000000000000003ul)},
        {loop_short, loop_short_recover, 37, (long)(0x8000000000000020ul)},
        {loop_short, loop_short_recover, 300, (long)(0x8000000000000010ul)},
        {loop_short, loop_short_recover, 70, (long)(0x8000000000000044ul)},
        {loop_short, loop_short_recover, 4, (long)(0x8000000000000002ul)},
        // (The array reads as zeros: the scans compare 0 with the limit.)
        {loop_scan, loop_scan_recover, 37, 0x80000000},
        {loop_scan, loop_scan_recover, 6, 1},
        {loop_scan, loop_scan_recover, 300, 0x7fffffff},
        {loop_scan_index, loop_scan_index_recover, 37, -1},
        {loop_scan_index, loop_scan_index_recover, 3, (long)(0x8000000000000000ul)},
        {loop_scan_byte, loop_scan_byte_recover, 1, 0},
        {loop_scan_byte, loop_scan_byte_recover, 500, 0},
        {loop_scan_second, loop_scan_second_recover, 37, 5},
        {loop_scan_second, loop_scan_second_recover, 511, (long)(0x8000000000000000ul)},
        {loop_fold, loop_fold_recover, 1, 100},
        {loop_fold, loop_fold_recover, 500, 0x7fffffff},
        {loop_fold, loop_fold_recover, 20, 157},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        resume_at = (unsigned long)cases[i].recover;
        long nzcv = cases[i].loop(end - cases[i].passes, cases[i].limit);
        line("after sigreturn nzcv", nzcv >> 28);
    }
    // Nonzero elements from here on; the skewed scans start at the page's
    // start plus the skew.
    char* page = (char*)end - 4096;
    memset(page, 1, 4096);
    page_end = (unsigned long)end;
    struct {
        long (*loop)(long*, long);
        void (*recover)(void);
        void (*load)(void);
        long skew;
    } skewed[] = {
        {loop_skew_word, loop_skew_word_recover, loop_skew_word_load, 2},
        {loop_skew_word, loop_skew_word_recover, loop_skew_word_load, 1},
        {loop_skew_word, loop_skew_word_recover, loop_skew_word_load, 3},
        {loop_skew_half, loop_skew_half_recover, loop_skew_half_load, 1},
    };
    for (unsigned i = 0; i < sizeof skewed / sizeof skewed[0]; i++) {
        resume_at = (unsigned long)skewed[i].recover;
        fault_load = (unsigned long)skewed[i].load;
        long nzcv = skewed[i].loop((long*)page, skewed[i].skew);
        line("after sigreturn nzcv", nzcv >> 28);
    }
    // The CRC loops over the page of ones (the walks start `start` bytes
    // before its end, or at the hole), and over bytes whose index reaches
    // the hole of a table that ends half-way (the first at the fourth
    // byte).  Past the 64th byte, the CRC's low byte 0 there, one reaches
    // the entry of a table 1002 bytes before the hole that straddles it.
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    for (unsigned i = 0; i < sizeof crc_bytes; i++) crc_bytes[i] = (unsigned char)(i < 3 ? i * 40 : 0x80 + i % 64);
    crc_bytes[70] = 250;
    struct {
        long (*loop)(long*, long);
        void (*recover)(void);
        void (*load)(void);
        long start, limit;
    } crcs[] = {
        {loop_crc, loop_crc_recover, loop_crc_load, 37, 0x10000},
        {loop_crc, loop_crc_recover, loop_crc_load, 1, -1},
        {loop_crc, loop_crc_recover, loop_crc_load, 4096, 0x7000},
        {loop_crc_post, loop_crc_post_recover, loop_crc_post_load, 300, 5000},
        {loop_crc_post, loop_crc_post_recover, loop_crc_post_load, 4096, 9000},
        {loop_crc_table, loop_crc_table_recover, loop_crc_table_load, 512, 64},
        {loop_crc_table_scaled, loop_crc_table_scaled_recover, loop_crc_table_scaled_load, 512, 64},
        {loop_crc_table_scaled, loop_crc_table_scaled_recover, loop_crc_table_scaled_load, 1000, 64},
        {loop_crc_top, loop_crc_top_recover, loop_crc_top_load, 37, 0x10000},
        {loop_crc_top, loop_crc_top_recover, loop_crc_top_load, 0, 0x10000},
        {loop_crc_top, loop_crc_top_recover, loop_crc_top_load, 4096, 9000},
        {loop_crc_top_table, loop_crc_top_table_recover, loop_crc_top_table_load, 512, 64},
        {loop_crc_table_scaled, loop_crc_table_scaled_recover, loop_crc_table_scaled_load, 1002, 80},
        {loop_crc_table, loop_crc_table_recover, loop_crc_table_load, 1002, 80},
        {loop_crc_table_post, loop_crc_table_post_recover, loop_crc_table_post_load, 512, 64},
        {loop_crc_table_post, loop_crc_table_post_recover, loop_crc_table_post_load, 1002, 80},
        {loop_crc_table_post, loop_crc_table_post_recover, loop_crc_table_post_load, 1000, 64},
    };
    for (unsigned i = 0; i < sizeof crcs / sizeof crcs[0]; i++) {
        resume_at = (unsigned long)crcs[i].recover;
        fault_load = (unsigned long)crcs[i].load;
        crc_regs = crcs[i].loop == loop_crc || crcs[i].loop == loop_crc_post || crcs[i].loop == loop_crc_top ? 1 : 2;
        long nzcv = crcs[i].loop((long*)((char*)end - crcs[i].start), crcs[i].limit);
        line("after sigreturn nzcv", nzcv >> 28);
    }
    // The rows over mac_words and arrays that end at the hole (`words`
    // before it, or a word straddling it), the limit past the hole; then
    // rows whose products run into a mapped page that is read-only (so
    // the loads there hit and only the store faults), with separate bases
    // or with the store's the second load's (addends and products one
    // array, read there and written back).  The page is read, and so
    // known readable, by the rows before the last ones: their store must
    // not take that for leave to write.
    crc_regs = 0;
    mac_regs = 1;
    for (unsigned i = 0; i < 1024; i++) mac_words[i] = i % 3 ? (long)(0x9e3779b97f4a7c15ul * (i + 1)) : -1;
    char* ro = (char*)sc(SYS_mmap, 0, 8192, 3, 0x22, -1, 0) + 4096;
    for (unsigned i = 0; i < 1024; i++) ((long*)(ro - 4096))[i] = (long)(0x100000001b3ul * (i + 7)) ^ (i % 5 ? 0 : -1);
    sc(SYS_mprotect, ro, 4096, 1);
    struct {
        // The array at the edge: 0 the words, 1 the addends, 2 the products,
        // 3 the addends and products as one (the store through the second
        // load's base), 4 the same through separate bases.
        int which;
        long words;
        long skew;
        char* edge_page;  // the hole's page, or the read-only one
    } macs[] = {{0, 37, 0, (char*)end},  {0, 0, 0, (char*)end},  {1, 37, 0, (char*)end}, {1, 1, 0, (char*)end},
                {2, 37, 0, (char*)end},  {2, 0, 0, (char*)end},  {2, 12, 3, (char*)end}, {0, 20, 5, (char*)end},
                {3, 20, 0, (char*)end},  {3, 3, 4, (char*)end},  {2, 37, 0, ro},         {2, 0, 0, ro},
                {2, 12, 3, ro},          {2, 500, 0, ro},        {3, 37, 0, ro},         {3, 0, 0, ro},
                {3, 5, 4, ro},           {3, 500, 0, ro},        {4, 37, 0, ro},         {4, 0, 0, ro},
                {4, 5, 4, ro}};
    for (unsigned i = 0; i < sizeof macs / sizeof macs[0]; i++) {
        int w = macs[i].which;
        long* edge = (long*)(macs[i].edge_page - macs[i].words * 8 - macs[i].skew);
        page_end = (unsigned long)macs[i].edge_page;
        resume_at = (unsigned long)(w == 3 ? loop_mac_inplace_recover : loop_mac_recover);
        fault_load = (unsigned long)(w == 3 ? loop_mac_inplace_load : loop_mac_load);
        long nzcv = (w == 3 ? loop_mac_inplace : loop_mac)(w == 0 ? edge : mac_words, 0x7ff8,
                                                           w == 1 || w >= 3 ? edge : mac_words,
                                                           w >= 2 ? edge : mac_words + 1);
        line("after sigreturn nzcv", nzcv >> 28);
    }
    return 0;
}
