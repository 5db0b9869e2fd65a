// A load faults right after a run of register-only instructions that the
// translation folds and reorders: a SHA-256 round as clang lays it out
// (its working variables renamed by moves between a sigma's steps, the
// majority's last EOR into the register of x & y, partial results left in
// registers the round writes again, a count in x0 stepped by SUBS ahead of
// two more instructions and the branch).  Each pass first loads from an
// array that runs into an unmapped page; the handler prints x0-x23 from
// the signal frame and resumes past the loop.  A count that runs out
// first ends the loop with a load from address 0, so that the loop's exit
// is seen the same way.
#include "rt.h"
RT_START

// round_loop(x0 array, x1 count): x11 counts the passes.  Resumed at
// round_loop_recover, it returns 1.
__asm__(
    ".text\n"
    ".global round_loop\nround_loop:\n"
    " stp x29, x30, [sp, #-64]!\n stp x19, x20, [sp, #16]\n stp x21, x22, [sp, #32]\n str x23, [sp, #48]\n"
    " mov x22, x0\n mov x0, x1\n"
    " mov w8, #55723\n mov w7, #52505\n mov w3, #12184\n mov w9, #26764\n mov w6, #21119\n"
    " mov w10, #62778\n mov w13, #62322\n mov w12, #44677\n mov w5, #58983\n mov x11, xzr\n"
    " movk w8, #8067, lsl #16\n movk w7, #23520, lsl #16\n movk w3, #17034, lsl #16\n"
    " movk w9, #39685, lsl #16\n movk w6, #20750, lsl #16\n movk w10, #42319, lsl #16\n"
    " movk w13, #15470, lsl #16\n movk w12, #47975, lsl #16\n movk w5, #27145, lsl #16\n mov w14, #-1\n"
    ".global round_loop_head\nround_loop_head:\n"
    "1: ldr x23, [x22, x11, lsl #3]\n eor w7, w7, w23\n"
    " mov w17, w3\n ror w3, w6, #6\n mov w2, w10\n mov w10, w13\n mov w13, w12\n mov w12, w5\n"
    " mov w15, w8\n mov w8, w9\n mov w9, w6\n add w5, w17, w7\n and w18, w6, w8\n bic w1, w15, w6\n"
    " eor w3, w3, w6, ror #11\n add w6, w5, w11\n eor w4, w3, w9, ror #25\n add w3, w6, w1\n"
    " ror w6, w12, #2\n add w5, w5, w4\n mov w16, w7\n add w5, w5, w18\n eor w7, w13, w10\n"
    " ror w21, w17, #7\n add w5, w5, w1\n eor w6, w6, w12, ror #13\n and w7, w12, w7\n"
    " and w19, w13, w10\n add w3, w3, w18\n add w5, w14, w5\n eor w20, w6, w12, ror #22\n"
    " eor w19, w7, w19\n add w3, w3, w4\n add w7, w5, #1\n add w5, w20, w19\n"
    " eor w21, w21, w17, lsr #3\n add w5, w5, w3\n add w6, w3, w2\n eor w3, w21, w7\n add x11, x11, #1\n"
    " subs x0, x0, #1\n add w14, w14, #1\n mov w7, w15\n b.ne 1b\n"
    ".global round_loop_end\nround_loop_end:\n"
    " mov x23, xzr\n ldr x23, [x23]\n"
    ".global round_loop_recover\nround_loop_recover:\n mov x0, #1\n"
    " ldr x23, [sp, #48]\n ldp x21, x22, [sp, #32]\n ldp x19, x20, [sp, #16]\n ldp x29, x30, [sp], #64\n ret\n");

long round_loop(long* array, long count);
void round_loop_recover(void);

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    puts_("fault:");
    for (int r = 0; r <= 23; r++) {
        puts_(r % 6 == 0 ? "\n " : " ");
        // (x22 holds the array's address, which is the kernel's choice.)
        put_hex(r == 22 ? 0 : sc_[1 + r]);
    }
    // The flags: the SUBS's of the pass before (none yet on the first).
    puts_("\n nzcv ");
    put_hex(sc_[34] >> 28 & 15);
    puts_("\n");
    sc_[33] = (unsigned long)round_loop_recover;
}

int main(void) {
    long* end = page_before_hole(segv_handler);
    for (long i = 1; i <= 512; i++) end[-i] = i * 0x9e3779b97f4a7c15l;
    // Passes before the fault, and counts that run out first.
    struct {
        long passes, count;
    } cases[] = {{1, 100}, {2, 100}, {37, 1000}, {300, 1000}, {512, 1l << 40}, {50, 7}, {50, 1}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        line("faulted", round_loop(end - cases[i].passes, cases[i].count));
    // A fault on every pass of the first 66, so that it comes in each of
    // the translation's 32 copies of the round, on its first round of
    // them and on its second.  The count starts where the SUBS of the pass
    // before the fault alone overflows (its flags 0011, every earlier
    // one's 1010), so that the flags the fault sees are that pass's.
    for (long p = 3; p <= 66; p++) line("faulted", round_loop(end - p, (long)(0x8000000000000000ul + (unsigned long)(p - 1))));
    return 0;
}
