// A timer's signals stop a loop of register-only instructions that the
// translation folds and reorders (a SHA-256 round as clang lays it out,
// its count in x0 stepped by SUBS ahead of two more instructions and the
// branch back), and the handler checks the state the signal frame holds:
// stopped at the loop's head after k passes, every register the loop uses
// and the flags must be what k passes of the same code leave, run to
// completion.  The handler keeps a second copy of the round's state and
// runs it on to k passes (the same instructions, in a function of their
// own) before comparing, so each check costs only the passes since the
// last one.  Stops anywhere else are not checked.  The translation runs
// the rounds in copies of the body that leave the moves out, the SUBS
// moved right before each copy's branch, so the registers and the flags
// must be put back wherever the signal can see them.
//
// A second loop does the same for the round as gcc lays it out: its moves
// at the loop's head, the pass count in x9 compared with x14 at the end,
// in copies too.  A third runs the same round with one of its sums loaded
// from a table (x17, the index in x16 and x18), which the copies take
// along.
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
        ".global round_spin_end\nround_spin_end:\n"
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

#define GCC_INIT                                                                                     \
    " mov w8, #12184\n mov w15, #52505\n mov w11, #55723\n mov w12, #26764\n mov w4, #21119\n"       \
    " mov w13, #62778\n mov w7, #62322\n mov w10, #44677\n mov w5, #58983\n mov x9, #0\n"            \
    " movk w8, #17034, lsl #16\n movk w15, #23520, lsl #16\n movk w11, #8067, lsl #16\n"               \
    " movk w12, #39685, lsl #16\n movk w4, #20750, lsl #16\n movk w13, #42319, lsl #16\n"              \
    " movk w7, #15470, lsl #16\n movk w10, #47975, lsl #16\n movk w5, #27145, lsl #16\n"               \
    " mov w0, #0x4321\n mov w2, #0x8765\n mov x1, #0\n mov x3, #0\n mov x6, #0\n"
#define GCC_BODY GCC_BODY_WITH(" add w6, w8, w9\n")
#define GCC_BODY_WITH(sum)                                                                           \
    " mov w11, w12\n mov w7, w10\n mov w12, w4\n mov w10, w5\n mov w4, w0\n mov w5, w2\n"            \
    " and w0, w4, w12\n ror w1, w4, #11\n eor w1, w1, w4, ror #6\n bic w6, w11, w4\n eor w6, w6, w0\n" \
    " eor w1, w1, w4, ror #25\n eor w3, w10, w7\n ror w2, w5, #13\n add w1, w1, w6\n and w0, w10, w7\n" \
    sum " eor w2, w2, w5, ror #2\n and w3, w3, w5\n add w1, w1, w6\n eor w3, w3, w0\n"                 \
    " eor w2, w2, w5, ror #22\n lsr w0, w8, #3\n add w1, w1, w15\n add w2, w2, w3\n add x9, x9, #1\n"  \
    " eor w3, w0, w8, ror #7\n add w2, w1, w2\n add w0, w1, w13\n eor w8, w3, w1\n mov w13, w7\n"      \
    " mov w15, w11\n cmp x14, x9\n"
#define GCC_LOAD                                                                                     \
    " ldp x0, x1, [x22]\n ldp x2, x3, [x22, #16]\n ldp x4, x5, [x22, #32]\n ldp x6, x7, [x22, #48]\n"   \
    " ldp x8, x9, [x22, #64]\n ldp x10, x11, [x22, #80]\n ldp x12, x13, [x22, #96]\n ldr x15, [x22, #120]\n"
#define GCC_STORE                                                                                    \
    " stp x0, x1, [x22]\n stp x2, x3, [x22, #16]\n stp x4, x5, [x22, #32]\n stp x6, x7, [x22, #48]\n"   \
    " stp x8, x9, [x22, #64]\n stp x10, x11, [x22, #80]\n stp x12, x13, [x22, #96]\n str x15, [x22, #120]\n"

// gcc_spin(x0 count): `count` passes from the first state; returns
// x2 ^ x0 << 32.  gcc_start(x0 state) writes the first state (x0-x15 at
// state[0..15]); gcc_advance(x0 passes, x1 state) runs `passes` more.
__asm__(".text\n"
        ".global gcc_spin\ngcc_spin:\n" SAVE " mov x14, x0\n" GCC_INIT
        ".global gcc_spin_head\ngcc_spin_head:\n" GCC_BODY " b.gt gcc_spin_head\n"
        ".global gcc_spin_end\ngcc_spin_end:\n"
        " mov w0, w0\n orr x0, x2, x0, lsl #32\n" RESTORE
        ".global gcc_start\ngcc_start:\n" SAVE " mov x22, x0\n" GCC_INIT GCC_STORE RESTORE
        ".global gcc_advance\ngcc_advance:\n" SAVE " mov x22, x1\n ldr x14, [x22, #72]\n add x14, x14, x0\n"
        GCC_LOAD "1:" GCC_BODY " b.gt 1b\n" GCC_STORE RESTORE);

// The same with the sum loaded (gcc_start writes its first state too).
// (The load's destination shares its slot with the index's copy in x16
// there, so it goes to another.)
#define TABLE_SUM " and x18, x9, #63\n mov x16, x18\n ldr w18, [x17, x16, lsl #2]\n add w6, w8, w18\n"
#define TABLE_AT " adrp x17, sum_table\n add x17, x17, :lo12:sum_table\n"
__asm__(".text\n"
        ".global gcc_table_spin\ngcc_table_spin:\n" SAVE " mov x14, x0\n" GCC_INIT TABLE_AT
        ".global gcc_table_spin_head\ngcc_table_spin_head:\n" GCC_BODY_WITH(TABLE_SUM) " b.gt gcc_table_spin_head\n"
        ".global gcc_table_spin_end\ngcc_table_spin_end:\n mov w0, w0\n orr x0, x2, x0, lsl #32\n" RESTORE
        ".global gcc_table_advance\ngcc_table_advance:\n" SAVE " mov x22, x1\n ldr x14, [x22, #72]\n add x14, x14, x0\n"
        TABLE_AT GCC_LOAD "1:" GCC_BODY_WITH(TABLE_SUM) " b.gt 1b\n" GCC_STORE RESTORE);

// The same with two loads of the table at the top of the pass and a sum
// of the first between them, which run as one gadget; the sum and the
// second's value make the sum later.  (UBFX, which joins no load, keeps
// the index's instruction out of the gadget.)
#define TWO_LOADS " ubfx x16, x9, #0, #6\n ldr w18, [x17, x16, lsl #2]\n add w19, w18, w9\n ldr w20, [x17, #4]\n"
#define TWO_LOADS_SUM " add w6, w8, w19\n add w6, w6, w20\n"
__asm__(".text\n"
        ".global gcc_loads_spin\ngcc_loads_spin:\n" SAVE " mov x14, x0\n" GCC_INIT TABLE_AT
        ".global gcc_loads_spin_head\ngcc_loads_spin_head:\n" TWO_LOADS GCC_BODY_WITH(TWO_LOADS_SUM) " b.gt gcc_loads_spin_head\n"
        ".global gcc_loads_spin_end\ngcc_loads_spin_end:\n mov w0, w0\n orr x0, x2, x0, lsl #32\n" RESTORE
        ".global gcc_loads_advance\ngcc_loads_advance:\n" SAVE " mov x22, x1\n ldr x14, [x22, #72]\n add x14, x14, x0\n"
        TABLE_AT GCC_LOAD "1:" TWO_LOADS GCC_BODY_WITH(TWO_LOADS_SUM) " b.gt 1b\n" GCC_STORE RESTORE);

// SHA-256's round as gcc lays it out in full, its table and message words
// loaded (from one table, x16 and x17 a word apart) at 4 * x9 - 4, x9
// the pass count from 1 compared with x14: the runs around the loads go
// as one gadget each in the copies.  (The table holds a word for each
// pass.)
#define SHA_INIT                                                                                     \
    " mov w0, #0x1b2c\n mov w1, #0x3d4e\n mov w2, #0x5f60\n mov w3, #0x7182\n mov w4, #0x93a4\n"   \
    " mov w5, #0xb5c6\n mov w6, #0xd7e8\n mov w7, #0xf90a\n mov w8, #0x2b3c\n mov x9, #1\n"          \
    " mov w10, #0x4d5e\n mov w11, #0x6f70\n mov w12, #0x8192\n mov w13, #0xa3b4\n mov w15, #0xc5d6\n" \
    " movk w2, #0x6a09, lsl #16\n movk w3, #0xbb67, lsl #16\n movk w8, #0x510e, lsl #16\n"            \
    " movk w10, #0x9b05, lsl #16\n"
#define SHA_TABLE " adrp x16, sha_table\n add x16, x16, :lo12:sha_table\n add x17, x16, #4\n"
#define SHA_BODY \
    " mov w4, w6\n" " mov w7, w8\n" " mov w6, w3\n" " mov w8, w2\n" \
    " mov w3, w1\n" " mov w2, w11\n" " lsl x11, x9, #2\n" " bic w1, w7, w2\n" \
    " add x12, x16, x11\n" " add x11, x17, x11\n" " and w15, w2, w8\n" " ror w0, w2, #11\n" \
    " eor w0, w0, w2, ror #6\n" " eor w15, w1, w15\n" " ldur w12, [x12, #-4]\n" " eor w13, w0, w2, ror #25\n" \
    " ldur w1, [x11, #-4]\n" " eor w0, w6, w4\n" " add w15, w13, w15\n" " ror w11, w3, #13\n" \
    " add w1, w12, w1\n" " and w0, w0, w3\n" " eor w11, w11, w3, ror #2\n" " and w12, w6, w4\n" \
    " eor w11, w11, w3, ror #22\n" " add w1, w15, w1\n" " eor w0, w0, w12\n" " add w1, w1, w10\n" \
    " add w0, w11, w0\n" " add x9, x9, #1\n" " add w11, w1, w5\n" " mov w10, w7\n" \
    " add w1, w1, w0\n" " mov w5, w4\n"
__asm__(".text\n"
        ".global sha_spin\nsha_spin:\n" SAVE " mov x14, x0\n" SHA_INIT SHA_TABLE
        ".global sha_spin_head\nsha_spin_head:\n" SHA_BODY " cmp x14, x9\n b.gt sha_spin_head\n"
        ".global sha_spin_end\nsha_spin_end:\n mov w0, w1\n orr x0, x0, x11, lsl #32\n" RESTORE
        ".global sha_start\nsha_start:\n" SAVE " mov x22, x0\n" SHA_INIT GCC_STORE RESTORE
        ".global sha_advance\nsha_advance:\n" SAVE " mov x22, x1\n ldr x14, [x22, #72]\n add x14, x14, x0\n"
        SHA_TABLE GCC_LOAD "1:" SHA_BODY " cmp x14, x9\n b.gt 1b\n" GCC_STORE RESTORE);

unsigned long round_spin(long count);
void round_spin_head(void);
void round_start(unsigned long* state);
void round_advance(long passes, unsigned long* state);

unsigned long gcc_spin(long count);
void gcc_spin_head(void);
void gcc_start(unsigned long* state);
void gcc_advance(long passes, unsigned long* state);
unsigned long gcc_table_spin(long count);
void gcc_table_spin_head(void);
void gcc_table_advance(long passes, unsigned long* state);
unsigned long gcc_loads_spin(long count);
void gcc_loads_spin_head(void);
void gcc_loads_advance(long passes, unsigned long* state);
unsigned sum_table[64];
unsigned long sha_spin(long count);
void sha_spin_head(void);
void sha_start(unsigned long* state);
void sha_advance(long passes, unsigned long* state);
#define SHA_PASSES 1000000
unsigned sha_table[SHA_PASSES + 2];

static unsigned long state[22];
static long spin_count, checks, mismatches, bad_reg = -1;
static unsigned long bad_got, bad_want;

// One of gcc's loops: its replay, state and the stops checked.
struct gcc_run {
    void (*advance)(long, unsigned long*);
    unsigned long state[16];
    long count, checks, mismatches, bad_reg;
    unsigned long bad_got, bad_want;
};
static struct gcc_run gcc = {gcc_advance, {0}, 0, 0, 0, -1, 0, 0}, gcc_table = {gcc_table_advance, {0}, 0, 0, 0, -1, 0, 0},
                      gcc_loads = {gcc_loads_advance, {0}, 0, 0, 0, -1, 0, 0}, sha = {sha_advance, {0}, 0, 0, 0, -1, 0, 0};

// A stop at a gcc loop's head after x9 passes: x0-x15 but the bound x14
// (which must be the count) as those passes leave them, and the flags of
// the compare that went round (the bound above the count).
static void check_gcc(struct gcc_run* g, const unsigned long* sc_) {
    unsigned long passes = sc_[1 + 9];
    if (passes == 0) return;
    if (passes > g->state[9]) g->advance((long)(passes - g->state[9]), g->state);
    g->checks++;
    unsigned long nzcv = sc_[34] >> 28 & 15;
    int bad = sc_[1 + 14] != (unsigned long)g->count ? 14 : nzcv != 2 ? 31 : -1;
    for (int r = 0; r <= 15 && bad < 0; r++)
        if (r != 14 && sc_[1 + r] != g->state[r]) bad = r;
    if (bad >= 0 && g->mismatches++ == 0) {
        g->bad_reg = bad;
        g->bad_got = bad == 31 ? nzcv : sc_[1 + bad];
        g->bad_want = bad == 14 ? (unsigned long)g->count : bad == 31 ? 2 : g->state[bad];
    }
}

static void on_alarm(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* sc_ = sigcontext_words(uc);  // x0-x30 at 1..31, pc at 33, pstate at 34
    if (sc_[33] == (unsigned long)gcc_spin_head || sc_[33] == (unsigned long)gcc_table_spin_head ||
        sc_[33] == (unsigned long)gcc_loads_spin_head || sc_[33] == (unsigned long)sha_spin_head) {
        check_gcc(sc_[33] == (unsigned long)gcc_spin_head         ? &gcc
                  : sc_[33] == (unsigned long)gcc_table_spin_head ? &gcc_table
                  : sc_[33] == (unsigned long)gcc_loads_spin_head ? &gcc_loads
                                                                  : &sha,
                  sc_);
        return;
    }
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
    gcc_start(gcc.state);
    gcc.count = 20000000;
    unsigned long gcc_result = gcc_spin(gcc.count);
    for (unsigned i = 0; i < 64; i++) sum_table[i] = 0x9e3779b9u * (i + 3) ^ (i << 7);
    gcc_start(gcc_table.state);
    gcc_table.count = 20000000;
    unsigned long table_result = gcc_table_spin(gcc_table.count);
    gcc_start(gcc_loads.state);
    gcc_loads.count = 20000000;
    unsigned long loads_result = gcc_loads_spin(gcc_loads.count);
    for (unsigned i = 0; i < SHA_PASSES + 2; i++) sha_table[i] = 0x9e3779b9u * (i + 5) ^ (i << 11);
    sha_start(sha.state);
    sha.count = SHA_PASSES;
    unsigned long sha_result = sha_spin(sha.count);
    alarm_stop();
    report_stops(result, checks, mismatches, bad_reg, bad_got, bad_want);
    report_stops(gcc_result, gcc.checks, gcc.mismatches, gcc.bad_reg, gcc.bad_got, gcc.bad_want);
    report_stops(table_result, gcc_table.checks, gcc_table.mismatches, gcc_table.bad_reg, gcc_table.bad_got,
                 gcc_table.bad_want);
    report_stops(loads_result, gcc_loads.checks, gcc_loads.mismatches, gcc_loads.bad_reg, gcc_loads.bad_got,
                 gcc_loads.bad_want);
    report_stops(sha_result, sha.checks, sha.mismatches, sha.bad_reg, sha.bad_got, sha.bad_want);
    return 0;
}
