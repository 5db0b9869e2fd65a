// A timer's signals stop a loop of register-only instructions that the
// translation folds and reorders (a SHA-256 round as clang lays it out,
// its count in x0 stepped by SUBS ahead of two more instructions and the
// branch back), and the handler checks the state the signal frame holds:
// stopped at the loop's head after k passes, every register the loop uses
// and the flags must be what k passes of the same code leave, run to
// completion.  The handler keeps a second copy of the round's state and
// runs it on to k passes (the same instructions, in a function of their
// own) before comparing, so each check costs only the passes since the
// last one.  Stops anywhere else are not checked.
#include "rt.h"
RT_START

#define ROUND_INIT                                                                                   \
    " mov w8, #55723\n mov w7, #52505\n mov w3, #12184\n mov w9, #26764\n mov w6, #21119\n"          \
    " mov w10, #62778\n mov w13, #62322\n mov w12, #44677\n mov w5, #58983\n mov x11, xzr\n"         \
    " movk w8, #8067, lsl #16\n movk w7, #23520, lsl #16\n movk w3, #17034, lsl #16\n"               \
    " movk w9, #39685, lsl #16\n movk w6, #20750, lsl #16\n movk w10, #42319, lsl #16\n"             \
    " movk w13, #15470, lsl #16\n movk w12, #47975, lsl #16\n movk w5, #27145, lsl #16\n mov w14, #-1\n"
#define ROUND_BODY                                                                                   \
    " mov w17, w3\n ror w3, w6, #6\n mov w2, w10\n mov w10, w13\n mov w13, w12\n mov w12, w5\n"      \
    " mov w15, w8\n mov w8, w9\n mov w9, w6\n add w5, w17, w7\n and w18, w6, w8\n bic w1, w15, w6\n" \
    " eor w3, w3, w6, ror #11\n add w6, w5, w11\n eor w4, w3, w9, ror #25\n add w3, w6, w1\n"        \
    " ror w6, w12, #2\n add w5, w5, w4\n mov w16, w7\n add w5, w5, w18\n eor w7, w13, w10\n"         \
    " ror w21, w17, #7\n add w5, w5, w1\n eor w6, w6, w12, ror #13\n and w7, w12, w7\n"              \
    " and w19, w13, w10\n add w3, w3, w18\n add w5, w14, w5\n eor w20, w6, w12, ror #22\n"           \
    " eor w19, w7, w19\n add w3, w3, w4\n add w7, w5, #1\n add w5, w20, w19\n"                       \
    " eor w21, w21, w17, lsr #3\n add w5, w5, w3\n add w6, w3, w2\n eor w3, w21, w7\n add x11, x11, #1\n" \
    " subs x0, x0, #1\n add w14, w14, #1\n mov w7, w15\n"
#define SAVE " stp x29, x30, [sp, #-48]!\n stp x19, x20, [sp, #16]\n stp x21, x22, [sp, #32]\n"
#define RESTORE " ldp x21, x22, [sp, #32]\n ldp x19, x20, [sp, #16]\n ldp x29, x30, [sp], #48\n ret\n"

// round_spin(x0 count): `count` passes from the round's first state;
// returns x3 ^ x5 << 32.  round_advance(x0 passes, x1 state): `passes`
// more passes on the state words (x1-x21 at state[1..21]).
__asm__(".text\n"
        ".global round_spin\nround_spin:\n" SAVE ROUND_INIT
        ".global round_spin_head\nround_spin_head:\n" ROUND_BODY
        " b.ne round_spin_head\n"
        " mov w0, w3\n orr x0, x0, x5, lsl #32\n" RESTORE
        ".global round_start\nround_start:\n" SAVE " mov x22, x0\n" ROUND_INIT
        " stp x1, x2, [x22, #8]\n stp x3, x4, [x22, #24]\n stp x5, x6, [x22, #40]\n stp x7, x8, [x22, #56]\n"
        " stp x9, x10, [x22, #72]\n stp x11, x12, [x22, #88]\n stp x13, x14, [x22, #104]\n"
        " stp x15, x16, [x22, #120]\n stp x17, x18, [x22, #136]\n stp x19, x20, [x22, #152]\n"
        " str x21, [x22, #168]\n" RESTORE
        ".global round_advance\nround_advance:\n" SAVE " mov x22, x1\n"
        " ldp x1, x2, [x22, #8]\n ldp x3, x4, [x22, #24]\n ldp x5, x6, [x22, #40]\n ldp x7, x8, [x22, #56]\n"
        " ldp x9, x10, [x22, #72]\n ldp x11, x12, [x22, #88]\n ldp x13, x14, [x22, #104]\n"
        " ldp x15, x16, [x22, #120]\n ldp x17, x18, [x22, #136]\n ldp x19, x20, [x22, #152]\n"
        " ldr x21, [x22, #168]\n"
        "1:" ROUND_BODY " b.ne 1b\n"
        " stp x1, x2, [x22, #8]\n stp x3, x4, [x22, #24]\n stp x5, x6, [x22, #40]\n stp x7, x8, [x22, #56]\n"
        " stp x9, x10, [x22, #72]\n stp x11, x12, [x22, #88]\n stp x13, x14, [x22, #104]\n"
        " stp x15, x16, [x22, #120]\n stp x17, x18, [x22, #136]\n stp x19, x20, [x22, #152]\n"
        " str x21, [x22, #168]\n" RESTORE);

unsigned long round_spin(long count);
void round_spin_head(void);
void round_start(unsigned long* state);
void round_advance(long passes, unsigned long* state);

static unsigned long state[22];
static long spin_count, checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);  // x0-x30 at 1..31, pc at 33, pstate at 34
    unsigned long passes = sc_[1 + 11];
    if (sc_[33] != (unsigned long)round_spin_head || passes == 0) return;
    if (passes > state[11]) round_advance((long)(passes - state[11]), state);
    checks++;
    // x0 counts the passes left; the flags are those of the SUBS that left
    // it (not zero, no borrow).
    unsigned long want0 = (unsigned long)spin_count - passes, nzcv = sc_[34] >> 28 & 15;
    int bad = sc_[1] != want0 ? 0 : nzcv != 2 ? 31 : -1;
    for (int r = 1; r <= 21 && bad < 0; r++)
        if (sc_[1 + r] != state[r]) bad = r;
    if (bad >= 0 && mismatches++ == 0) {
        bad_reg = bad;
        bad_got = bad == 31 ? nzcv : sc_[1 + bad];
        bad_want = bad == 0 ? want0 : bad == 31 ? 2 : state[bad];
    }
}

int main(void) {
    round_start(state);
    // Every 300 microseconds, until the loop ends.
    alarm_every(on_alarm, 300);
    spin_count = 30000000;
    unsigned long result = round_spin(spin_count);
    alarm_stop();
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
