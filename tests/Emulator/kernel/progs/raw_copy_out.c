// Bytes copied one at a time into an output buffer whose fill count lives
// in a struct and which is flushed when the count reaches a limit (gzip's
// put_byte loop, as gcc lays it out), run two ways.  First with each of
// its memory accesses meeting a page it may not use: the count's load and
// the pointer's (unmapped pages), the count's store (a read-only page),
// the source's byte and the buffer's (pages past their runs); the handler
// prints the frame's registers and flags and resumes at the loop's
// recovery point, which then prints the count and a sum of the buffer.
// Then pass after pass over a long source while a timer's signals stop
// the loop: the handler checks the state the frame holds when stopped at
// the loop's head, or at the flush's call, in it or after it, against the
// rounds the index says were done.
#include "rt.h"
RT_START

enum { kLimit = 0x4000, kSource = 65536 + 77 };

unsigned char source[kSource];
unsigned char out[kLimit + 64];
// The struct: the buffer pointer at S - 72, the count at S - 16.
struct outs {
    unsigned char* buf;
    char pad[48];
    unsigned count;
    char tail[12];
};
struct outs spin_outs;
long flushes;

// copy_out(x0 S, x1 source, x2 end): the loop from index 0 with x0-x3 set
// to marks; returns NZCV at the recovery point (past the loop, or where
// the fault handler resumes).  copy_flush counts itself and empties the
// buffer (leaving the flags alone).  copy_small is the same loop with a
// limit of 16, which flushes every 16 bytes.
#define COPY_LOOP(name, limit)                                                                                   \
    ".global " #name "\n" #name ":\n stp x19, x20, [sp, #-64]!\n stp x21, x22, [sp, #16]\n stp x23, x30, [sp, #32]\n" \
    " mov x19, x0\n mov x23, x1\n mov x21, x2\n mov x20, #0\n mov x0, #0x44\n mov x1, #0x11\n mov x2, #0x22\n"         \
    " mov x3, #0x33\n mov x9, #0x20000000\n msr nzcv, x9\n b " #name "_head\n"                                         \
    ".balign 128\n.global " #name "_head\n" #name "_head:\n"                                                          \
    "1: cmp x21, x20\n b.ne 2f\n"                                                                                     \
    ".global " #name "_recover\n" #name "_recover:\n mrs x0, nzcv\n ldp x23, x30, [sp, #32]\n"                        \
    " ldp x21, x22, [sp, #16]\n ldp x19, x20, [sp], #64\n ret\n"                                                       \
    "2: ldur w1, [x19, #-16]\n ldur x2, [x19, #-72]\n add w3, w1, #1\n stur w3, [x19, #-16]\n"                       \
    " ldrb w3, [x23, x20]\n strb w3, [x2, w1, uxtw]\n ldur w0, [x19, #-16]\n cmp w0, #" limit "\n b.ne 3f\n"        \
    ".global " #name "_call\n" #name "_call:\n bl copy_flush\n"                                                        \
    ".global " #name "_step\n" #name "_step:\n"                                                                       \
    "3: add x20, x20, #1\n b 1b\n"
__asm__(".text\n"
        ".global copy_flush\ncopy_flush:\n adrp x9, flushes\n ldr x10, [x9, :lo12:flushes]\n add x10, x10, #1\n"
        " str x10, [x9, :lo12:flushes]\n stur wzr, [x19, #-16]\n ret\n" COPY_LOOP(copy_out, "0x4, lsl #12")
            COPY_LOOP(copy_small, "16"));

unsigned long copy_out(void* s, const unsigned char* src, long end), copy_small(void* s, const unsigned char* src, long end);
void copy_out_head(void), copy_out_call(void), copy_out_step(void), copy_small_head(void), copy_small_call(void),
    copy_small_step(void), copy_flush(void);

static unsigned long hole_at, buf_base;

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = fault_report_opening(info, uc, "head", (unsigned long)copy_out_head, "hole", hole_at);
    puts_(" index ");
    put_num((long)sc_[1 + 20]);
    puts_(" x0 ");
    put_hex(sc_[1 + 0]);
    puts_(" x1 ");
    put_hex(sc_[1 + 1]);
    puts_(" x2-buf ");
    put_num((long)(sc_[1 + 2] - buf_base));
    puts_(" x3 ");
    put_hex(sc_[1 + 3]);
    puts_("\n");
    extern void copy_out_recover(void);
    sc_[33] = (unsigned long)copy_out_recover;
}

static unsigned long sum(const unsigned char* p, long n) {
    unsigned long h = 0;
    for (long i = 0; i < n; i++) h = (h << 5 | h >> 59) ^ p[i];
    return h;
}

static void run(const char* what, struct outs* s, const unsigned char* src, long end, unsigned long base, long n,
                int count_readable) {
    buf_base = base;
    unsigned long nzcv = copy_out((char*)s + 72, src, end);
    puts_(what);
    puts_(": nzcv ");
    put_hex(nzcv >> 28);
    if (count_readable) {
        puts_(" count ");
        put_num(s->count);
    }
    puts_(" flushes ");
    put_num(flushes);
    puts_(" sum ");
    put_hex(sum((const unsigned char*)base, n));
    puts_("\n");
}

static long checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

// The loop the stops check and its limit.
static unsigned long spin_head, spin_call, spin_step, spin_limit;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    // Rounds done in this pass: the index at the head, one more at the
    // flush's call, in the flush and at the step it returns to.
    const unsigned long pc = sc_[33];
    const int flushing = pc == spin_call || pc == (unsigned long)copy_flush || pc == spin_step;
    const unsigned long i = sc_[1 + 20] + flushing;
    if ((pc != spin_head && !flushing) || i == 0 || i > kSource) return;
    // Round i copied source[i - 1] to out[count before it], the count
    // before it being (i - 1) mod the limit (a flush after each full
    // buffer); the flags are its count's compare with the limit.
    const unsigned long before = (i - 1) % spin_limit, after = before + 1;
    const unsigned long want[] = {after, before, (unsigned long)out, source[i - 1], out[before]};
    const unsigned long got[] = {sc_[1 + 0], sc_[1 + 1], sc_[1 + 2], sc_[1 + 3], source[i - 1]};
    const int regs[] = {0, 1, 2, 3, 24};
    int bad = -1;
    for (int r = 0; r < 5 && bad < 0; r++)
        if (got[r] != want[r]) bad = r;
    const unsigned long nzcv = after == spin_limit ? 6 : 8;
    checks++;
    if ((bad >= 0 || (sc_[34] >> 28 & 15) != nzcv) && mismatches++ == 0) {
        bad_reg = bad >= 0 ? regs[bad] : 31;
        bad_got = bad >= 0 ? got[bad] : sc_[34] >> 28 & 15;
        bad_want = bad >= 0 ? want[bad] : nzcv;
    }
}

int main(void) {
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned i = 0; i < kSource; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        source[i] = (unsigned char)(x >> 24);
    }
    // Faults.  pages: [hole][struct page][hole]; the struct at its start
    // (the pointer's load reaches back into the first hole), at its end
    // (the count's load reaches the second), read-only (the count's store).
    page_before_hole(segv_handler);
    char* pages = (char*)sc(SYS_mmap, 0, 3 * 4096, 3, 0x22, -1, 0);
    char* mid = pages + 4096;
    make_hole(pages, 4096);
    make_hole(pages + 8192, 4096);
    // (struct outs: buf at +0, count at +56.)
    struct outs* at_start = (struct outs*)(mid - 8);
    struct outs* at_end = (struct outs*)(mid + 4096 - 48);
    hole_at = (unsigned long)mid - 4096;
    run("pointer's load", at_start, source, 100, (unsigned long)out, 64, 1);
    hole_at = (unsigned long)mid + 4096;
    at_end->buf = out;
    run("count's load", at_end, source, 100, (unsigned long)out, 64, 0);
    struct outs* ro = (struct outs*)(mid + 1000);
    ro->buf = out;
    ro->count = 5;
    sc(SYS_mprotect, mid, 4096, 1);
    hole_at = (unsigned long)&ro->count;
    run("count's store", ro, source, 100, (unsigned long)out, 64, 1);
    sc(SYS_mprotect, mid, 4096, 3);
    // The source's byte and the buffer's store: runs of 1, 2, 37, 4095
    // and 4096 bytes before the second hole, with a flush on the way.
    static const long runs[] = {1, 2, 37, 4095, 4096};
    hole_at = (unsigned long)mid + 4096;
    struct outs* s = &spin_outs;
    for (unsigned k = 0; k < sizeof runs / sizeof runs[0]; k++) {
        const unsigned char* src = (const unsigned char*)hole_at - runs[k];
        memcpy((void*)src, source + 1000, runs[k]);
        s->buf = out;
        s->count = kLimit - 3;
        run("source's byte", s, src, 8192, (unsigned long)out, 64, 1);
        s->buf = (unsigned char*)hole_at - runs[k] - 5;
        s->count = 5;
        run("buffer's store", s, source, 8192, (unsigned long)hole_at - runs[k], runs[k] < 64 ? runs[k] : 64, 1);
    }
    // Two runs of the gadget's rounds at a time, the second ending at the
    // bound.
    spin_outs.buf = out;
    spin_outs.count = 0;
    run("two runs of rounds", &spin_outs, source, 8192, (unsigned long)out + 8100, 64, 1);
    // One run of rounds byte by byte (the source a byte behind the
    // buffer), ending at the bound.
    spin_outs.buf = out + 1;
    spin_outs.count = 0;
    run("a run of rounds byte by byte", &spin_outs, out, 4096, (unsigned long)out + 4040, 64, 1);
    // A buffer laid over the struct (its stores change the count: the
    // bytes, 0x40-0x47, send it past the struct) and the source behind
    // the buffer (it copies what it wrote).
    {
        unsigned char* text = (unsigned char*)mid + 2000;
        for (int k = 0; k < 256; k++) text[k] = (unsigned char)(0x40 | ((k * 37) & 7));
        struct outs* over = (struct outs*)(mid + 200);
        over->buf = (unsigned char*)over + 48;
        over->count = 2;
        // (The sum leaves out the pointer, whose address differs between runs.)
        run("buffer over the count", over, text, 200, (unsigned long)over + 8, 120, 1);
        over->buf = (unsigned char*)mid + 600;
        over->count = 0;
        run("source behind the buffer", over, (unsigned char*)mid + 599, 300, (unsigned long)mid + 590, 320, 1);
    }
    // Stops: pass after pass over the source, with the gadget leaving at
    // the head every so many rounds, then flushing every 16 bytes.
    spin_outs.buf = out;
    flushes = 0;
    unsigned long nzcv = 0;
    alarm_every(on_alarm, 300);
    for (int small = 0; small < 2; small++) {
        spin_head = (unsigned long)(small ? copy_small_head : copy_out_head);
        spin_call = (unsigned long)(small ? copy_small_call : copy_out_call);
        spin_step = (unsigned long)(small ? copy_small_step : copy_out_step);
        spin_limit = small ? 16 : kLimit;
        for (int pass = 0; pass < (small ? 60 : 300); pass++) {
            spin_outs.count = 0;
            nzcv ^= (small ? copy_small : copy_out)((char*)&spin_outs + 72, source, kSource);
        }
    }
    alarm_stop();
    report_stops(sum(out, sizeof out) ^ nzcv ^ (unsigned long)flushes, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
