// A round loop laid out as gcc lays out busybox's SHA-256 rounds: the
// round count is tested by a forward B.NE to the working variables'
// moves, which end in an unconditional B back to the loop's head (the
// translation repeats such a body in one block, every copy leaving by
// the B.NE's other way).  Each round loads a constant (register offset,
// scaled by 8) and a message word (scaled by 4).
//
// jump_round runs it `count` rounds, or until a load runs into an
// unmapped page: the handler prints x1-x21 from the signal frame and
// resumes past the loop.  The rounds before the end or the fault go from
// 1 to 9, so every copy is left from at each way out.
//
// jump_spin runs the same body many rounds while a timer's signals stop
// it: at the loop's head the handler checks that the round counts agree
// (x7 stepped in the body, x22 in the moves), that the bound is the
// count and that the flags are those of the compare that went round.
// The result must be qemu's however many signals came.
#include "rt.h"
RT_START

#define ROUND_INIT                                                                                   \
    " mov w2, #58983\n mov w3, #12184\n mov w5, #21119\n mov w6, #62778\n mov w9, #26764\n"          \
    " mov w11, #44677\n mov w19, #52505\n mov w20, #62322\n mov x7, xzr\n mov x22, xzr\n mov x21, xzr\n"             \
    " movk w2, #27145, lsl #16\n movk w3, #17034, lsl #16\n movk w5, #20750, lsl #16\n"               \
    " movk w6, #42319, lsl #16\n movk w9, #39685, lsl #16\n movk w11, #47975, lsl #16\n"
// The round from the constant in x4 and the message word in w21; x7
// counts the rounds.
#define ROUND_BODY(K_LOAD, W_LOAD)                                                                   \
    K_LOAD " ror w1, w2, #11\n eor w1, w1, w2, ror #6\n and w21, w2, w11\n lsr x4, x4, #32\n"        \
    " add w1, w1, w4\n bic w4, w9, w2\n eor w4, w4, w21\n" W_LOAD " add x7, x7, #1\n"                \
    " add w4, w4, w21\n add w1, w1, w4\n eor w20, w6, w5\n and w20, w20, w3\n add w21, w1, w19\n"   \
    " add w1, w1, w20\n mov w19, w5\n cmp x7, x12\n"
#define ROUND_MOVES                                                                                  \
    " mov w9, w11\n mov w5, w6\n mov w11, w2\n mov w6, w3\n mov w2, w21\n mov w3, w1\n add x22, x22, #1\n"
#define SAVE " stp x29, x30, [sp, #-48]!\n stp x19, x20, [sp, #16]\n stp x21, x22, [sp, #32]\n"
#define RESTORE " ldp x21, x22, [sp, #32]\n ldp x19, x20, [sp, #16]\n ldp x29, x30, [sp], #48\n ret\n"
#define RESULT " mov w0, w3\n orr x0, x0, x1, lsl #32\n eor x0, x0, x21\n eor x0, x0, x20, lsl #7\n"

// jump_round(x0 constants, x1 message words, x2 count); resumed at
// jump_round_recover, it returns 1.  jump_spin(x0 count) indexes 64-entry
// tables by the round's low bits.
__asm__(".text\n"
        ".global jump_round\njump_round:\n" SAVE " mov x16, x1\n mov x12, x2\n" ROUND_INIT
        ".global jump_round_head\njump_round_head:\n"
        ROUND_BODY(" ldr x4, [x0, x7, lsl #3]\n", " ldr w21, [x16, x7, lsl #2]\n")
        " b.ne 2f\n" RESULT RESTORE
        "2:" ROUND_MOVES " b jump_round_head\n"
        ".global jump_round_recover\njump_round_recover:\n mov x0, #1\n" RESTORE
        ".global jump_spin\njump_spin:\n" SAVE " mov x13, x0\n mov x12, #64\n adrp x0, spin_k\n"
        " add x0, x0, :lo12:spin_k\n adrp x16, spin_w\n add x16, x16, :lo12:spin_w\n" ROUND_INIT
        "3: mov x7, xzr\n mov x22, xzr\n"
        ".global jump_spin_head\njump_spin_head:\n"
        ROUND_BODY(" ldr x4, [x0, x7, lsl #3]\n", " ldr w21, [x16, x7, lsl #2]\n")
        " b.ne 2f\n subs x13, x13, #1\n b.ne 3b\n" RESULT RESTORE
        ".global jump_spin_moves\njump_spin_moves:\n"
        "2:" ROUND_MOVES " b jump_spin_head\n"
        ".global jump_spin_end\njump_spin_end:\n");

long jump_round(const long* k, const int* w, long count);
void jump_round_recover(void);
unsigned long jump_spin(long blocks);
void jump_spin_head(void);
void jump_spin_moves(void);

long spin_k[64];
int spin_w[64];

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);
    puts_("fault:");
    for (int r = 1; r <= 22; r++) {
        puts_(r % 6 == 0 ? "\n " : " ");
        // (x16 holds a table's address, which is the kernel's choice.)
        put_hex(r == 16 ? 0 : sc_[1 + r]);
    }
    puts_("\n");
    sc_[33] = (unsigned long)jump_round_recover;
}

static long spin_blocks, checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

// A stop at the loop's head (x7 rounds done in this block, as many moves)
// or at its moves (one round more than moves): the counts agree, the
// bound is 64, the blocks left count down from spin_blocks, and the flags
// are those of the compare below the bound (N alone).
static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);  // x0-x30 at 1..31, pc at 33, pstate at 34
    unsigned long pc = sc_[33], rounds = sc_[1 + 7], moves = sc_[1 + 22];
    int head = pc == (unsigned long)jump_spin_head, at_moves = pc == (unsigned long)jump_spin_moves;
    if (!(head && rounds) && !at_moves) return;
    checks++;
    unsigned long want_moves = head ? rounds : rounds - 1, nzcv = sc_[34] >> 28 & 15, blocks = sc_[1 + 13];
    int bad = moves != want_moves ? 22 : sc_[1 + 12] != 64 ? 12 : blocks == 0 || blocks > (unsigned long)spin_blocks ? 13
              : nzcv != 8 ? 31 : -1;
    if (bad >= 0 && mismatches++ == 0) {
        bad_reg = bad;
        bad_got = bad == 31 ? nzcv : sc_[1 + bad];
        bad_want = bad == 22 ? want_moves : bad == 12 ? 64 : bad == 13 ? (unsigned long)spin_blocks : 8;
    }
}

static int words[16];


int main(void) {
    long* k_end = page_before_hole(segv_handler);
    int* w_end = (int*)page_before_hole(segv_handler);
    for (long i = 1; i <= 64; i++) k_end[-i] = i * 0x9e3779b97f4a7c15l;
    for (long i = 1; i <= 64; i++) w_end[-i] = (int)(i * 0x85ebca6bl);
    for (int i = 0; i < 16; i++) words[i] = w_end[-1 - i];
    // Many whole runs first, as a hash runs its rounds block after block:
    // the translation settles on its layout of the loop before the cases.
    long sum = 0;
    for (int i = 0; i < 300; i++) sum += jump_round(k_end - 64, w_end - 64, 64);
    line("warm-up", sum);
    for (long n = 1; n <= 12; n++) {
        // The count runs out after n rounds; the constant's load, then the
        // message word's, runs into the hole in round n.
        line("rounds", n);
        line("ended", jump_round(k_end - 16, words, n));
        line("constant faulted", jump_round(k_end - (n - 1), words, 0));
        line("word faulted", jump_round(k_end - 16, w_end - (n - 1), 0));
    }
    for (int i = 0; i < 64; i++) {
        spin_k[i] = k_end[-1 - i];
        spin_w[i] = w_end[-1 - i];
    }
    alarm_every(on_alarm, 300);
    spin_blocks = 300000;
    unsigned long result = jump_spin(spin_blocks);
    alarm_stop();
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    return 0;
}
