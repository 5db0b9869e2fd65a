// Loads fault inside long loops whose translation runs the body in copies
// that leave the register moves out (the working variables rotate by
// moves, as in a hash round): whichever copy the fault comes in, the
// signal frame must hold every register as the guest left it, and the
// flags of the compare that went round last.  Each loop reads an array
// that runs into an unmapped page, its start `passes` words before the
// page's end, so the load faults on that pass: on the first and on later
// passes, in each copy (and after whole rounds of them).  The handler
// prints the frame's registers and resumes at the loop's recovery point,
// which reads the flags again.
//
// The faulting load comes alone (indexed, into a register whose slot the
// copies share with the one moved from it), joined to the ADD before it
// that steps its pointer, and as the second of two loads side by side;
// the loops also load a table and SP's words, which never fault.  Each is
// entered by an indirect branch to its head, so its first pass runs in
// the head's block too.
#include "rt.h"
RT_START

#define INIT                                                                                     \
    " mov x2, #0\n mov w3, #0x1111\n mov w4, #0x2222\n mov w5, #0x3333\n mov w6, #0x4444\n"     \
    " mov x9, #0x5a5a\n movk x9, #0x8000, lsl #48\n mov x13, #7\n mov x15, #0\n"                \
    " mov x7, #0\n mov x10, #0\n mov x11, #0\n mov x12, #0\n mov x14, #0\n mov x17, #0\n"                \
    " sub sp, sp, #64\n mov x16, #0x77\n stp x16, x9, [sp]\n stp x13, x16, [sp, #16]\n"
// The round's arithmetic on x3-x6 and the loaded w7 and w10; x9 a hash of
// it whose compare with x13 (never equal) sets flags that vary by pass.
#define MIX                                                                                      \
    " add w11, w7, w10\n eor w12, w6, w5, ror #7\n add w3, w11, w12\n ror w14, w4, #11\n"       \
    " eor w3, w3, w14\n ldr x8, [sp, #8]\n add x9, x9, x9, lsl #5\n eor x9, x9, x3\n"            \
    " add x9, x9, x8, lsr #60\n mov x15, x9\n add x2, x2, #1\n cmp x9, x13\n"
#define LEAVE_AT(name) ".global " #name "_recover\n" #name "_recover:\n mrs x0, nzcv\n add sp, sp, #64\n ret\n"

// loop_X(x0 array, x1 table): the loop; never ends but by the fault.
__asm__(".text\n"
        // The array by index.
        ".global loop_index\nloop_index:\n" INIT " adr x16, 1f\n br x16\n"
        ".balign 64\n.global loop_index_head\nloop_index_head:\n"
        "1: mov w6, w5\n mov w5, w4\n mov w4, w3\n"
        ".global loop_index_load\nloop_index_load:\n ldr w3, [x0, x2, lsl #2]\n mov w7, w3\n"
        " and x8, x2, #63\n ldr w10, [x1, x8, lsl #2]\n" MIX " b.ne 1b\n" LEAVE_AT(loop_index)

        // The array through a pointer the body steps (x17) just before
        // the load.
        ".global loop_step\nloop_step:\n" INIT " sub x17, x0, #4\n adr x16, 1f\n br x16\n"
        ".balign 64\n.global loop_step_head\nloop_step_head:\n"
        "1: mov w6, w5\n mov w5, w4\n mov w4, w3\n and x8, x2, #63\n ldr w10, [x1, x8, lsl #2]\n"
        " add x17, x17, #4\n"
        ".global loop_step_load\nloop_step_load:\n ldr w7, [x17]\n" MIX " b.ne 1b\n" LEAVE_AT(loop_step)

        // The array's load second of two side by side.
        ".global loop_pair\nloop_pair:\n" INIT " adr x16, 1f\n br x16\n"
        ".balign 64\n.global loop_pair_head\nloop_pair_head:\n"
        "1: and x8, x2, #63\n mov w6, w5\n mov w5, w4\n mov w4, w3\n ldr w10, [x1, x8, lsl #2]\n"
        ".global loop_pair_load\nloop_pair_load:\n ldr w7, [x0, x2, lsl #2]\n" MIX " b.ne 1b\n" LEAVE_AT(loop_pair)

        // Each move's destination written again in the same pass (the
        // copies read the source's slot up to there, and the last copy
        // makes the moves, so the loop's closing member there sees a body
        // of loads and instructions that keep the flags).
        ".global loop_home\nloop_home:\n" INIT " adr x16, 1f\n br x16\n"
        ".balign 64\n.global loop_home_head\nloop_home_head:\n"
        "1: mov x6, x5\n add x6, x6, x4\n mov w5, w4\n eor w5, w5, w3, ror #3\n mov x4, x3\n add x4, x4, x12\n"
        " and x8, x2, #63\n ldr w10, [x1, x8, lsl #2]\n"
        ".global loop_home_load\nloop_home_load:\n ldr w7, [x0, x2, lsl #2]\n" MIX " b.ne 1b\n" LEAVE_AT(loop_home)

        // The branch forward to the moves and a B back, ending after x12
        // passes: run once a pass at first, the block goes on past the
        // branch (its exit), which the copies cannot, so it is translated
        // as it is, and its fault must be found in that translation.
        ".global loop_once\nloop_once:\n mov x18, x2\n" INIT " adr x16, 1f\n br x16\n"
        ".balign 64\n.global loop_once_head\nloop_once_head:\n"
        "1: and x8, x2, #63\n ldr w10, [x1, x8, lsl #2]\n"
        ".global loop_once_load\nloop_once_load:\n ldr w7, [x0, x2, lsl #2]\n"
        " add w11, w7, w10\n eor w12, w6, w5, ror #7\n add w3, w11, w12\n ror w14, w4, #11\n"
        " eor w3, w3, w14\n ldr x8, [sp, #8]\n add x9, x9, x9, lsl #5\n eor x9, x9, x3\n"
        " add x9, x9, x8, lsr #60\n eor w14, w14, w3\n add w12, w12, w14\n mov x15, x9\n add x2, x2, #1\n"
        " cmp x2, x18\n b.ne 2f\n mov x0, #0\n add sp, sp, #64\n ret\n"
        "2: mov w6, w5\n mov w5, w4\n mov w4, w3\n b 1b\n" LEAVE_AT(loop_once));

// Two loads with an instruction between them, which run as one gadget: the
// array's load first (its fault must not show the instruction after it
// done: x12), second (the table's load and the instruction done), and
// both at immediate offsets off pointers the pass before stepped (with
// an instruction that must not run twice), the array's then also across
// the page's end.  The loads begin each pass, so
// nothing before them joins them.  LUL_TAIL is the round's arithmetic as
// in MIX, and steps the table index (x8) and the pointers (x17 the
// array's, x18 the table's) for the next pass.
#define LUL_TAIL                                                                                     \
    " mov w6, w5\n mov w5, w4\n mov w4, w3\n add w11, w7, w10\n add w3, w11, w12\n ror w14, w4, #11\n" \
    " eor w3, w3, w14\n ldr x8, [sp, #8]\n add x9, x9, x9, lsl #5\n eor x9, x9, x3\n"               \
    " add x9, x9, x8, lsr #60\n mov x15, x9\n add x2, x2, #1\n and x8, x2, #63\n"                   \
    " add x17, x0, x2, lsl #2\n add x18, x1, x8, lsl #2\n cmp x9, x13\n"
#define LUL_LOOP(name, first, between, second)                                                       \
    ".global " #name "\n" #name ":\n" INIT " mov x8, #0\n mov x17, x0\n mov x18, x1\n adr x16, 1f\n br x16\n" \
    ".balign 64\n.global " #name "_head\n" #name "_head:\n"                                         \
    "1:" first between second LUL_TAIL " b.ne 1b\n" LEAVE_AT(name)
#define AT(name) ".global " #name "_load\n" #name "_load:\n"
__asm__(".text\n"
        LUL_LOOP(lul_first, AT(lul_first) " ldr w7, [x0, x2, lsl #2]\n", " eor w12, w6, w5, ror #7\n",
                 " ldr w10, [x1, x8, lsl #2]\n")
        LUL_LOOP(lul_second, " ldr w10, [x1, x8, lsl #2]\n", " eor w12, w6, w5, ror #7\n",
                 AT(lul_second) " ldr w7, [x0, x2, lsl #2]\n")
        LUL_LOOP(lul_steps, " ldur w10, [x18, #0]\n", " add w12, w12, w6\n", AT(lul_steps) " ldr w7, [x17]\n")
        LUL_LOOP(lul_across, " ldur w10, [x18, #0]\n", " add w12, w6, w5\n", AT(lul_across) " ldur w7, [x17, #-2]\n")
        // Once, in a block of its own: x0 and x2 (in x17) the two loads'
        // addresses.
        ".global lul_once\nlul_once:\n mov x18, x2\n" INIT " mov x17, x18\n adr x16, 1f\n br x16\n.balign 64\n"
        "1:" AT(lul_once) " ldr x7, [x0]\n eor w12, w6, w5, ror #7\n" AT(lul_once_second) " ldur w10, [x17, #-1]\n"
        " add w3, w7, w10\n mov x0, #0\n add sp, sp, #64\n ret\n" LEAVE_AT(lul_once));

// SHA-256's round as gcc lays it out (its moves at the top) and as
// busybox's build does (the branch forward to the moves, a B back), whose
// runs around the loads go as one gadget each: the message word, loaded
// from the array at the pass's index (x5 - 1, x8), faults; the table
// constants come from the page before the hole (x1).  Neither loop ends
// but by the fault.
#define SHA_INIT INIT " mov x5, #1\n mov x8, #0\n mov x17, #0\n"
__asm__(".text\n"
        ".global sha_gcc\nsha_gcc:\n" SHA_INIT " adr x16, 1f\n br x16\n"
        ".balign 256\n.global sha_gcc_head\nsha_gcc_head:\n"
        "1:" " mov w4, w6\n" " mov w7, w8\n" " mov w6, w3\n" " mov w8, w2\n"
        " mov w3, w13\n" " mov w2, w17\n" " lsl x17, x5, #2\n" " bic w13, w7, w2\n"
        " add x14, x1, x17\n" " add x17, x0, x17\n" " and w11, w2, w8\n" " ror w12, w2, #11\n"
        " eor w12, w12, w2, ror #6\n" " eor w11, w13, w11\n"
        AT(sha_gcc_k) " ldur w14, [x14, #-4]\n" " eor w15, w12, w2, ror #25\n"
        AT(sha_gcc) " ldur w13, [x17, #-4]\n"
        " eor w12, w6, w4\n" " add w11, w15, w11\n" " ror w17, w3, #13\n" " add w13, w14, w13\n"
        " and w12, w12, w3\n" " eor w17, w17, w3, ror #2\n" " and w14, w6, w4\n" " eor w17, w17, w3, ror #22\n"
        " add w13, w11, w13\n" " eor w12, w12, w14\n" " add w13, w13, w10\n" " add w12, w17, w12\n"
        " add x5, x5, #1\n" " add w17, w13, w9\n" " mov w10, w7\n" " add w13, w13, w12\n"
        " mov w9, w4\n"
        " cmp x5, #1000\n b.ne 1b\n mov x0, #0\n add sp, sp, #64\n ret\n" LEAVE_AT(sha_gcc)
        ".global sha_bb\nsha_bb:\n" SHA_INIT " adr x16, 1f\n br x16\n"
        ".balign 256\n.global sha_bb_head\nsha_bb_head:\n"
        "1:" " ldr x4, [x1, x8, lsl #3]\n" " ror w12, w2, #11\n" " eor w12, w12, w2, ror #6\n" " and w15, w2, w11\n"
        " eor w12, w12, w2, ror #25\n" " lsr x4, x4, #32\n" " add w12, w12, w4\n" " bic w4, w9, w2\n"
        " eor w4, w4, w15\n"
        AT(sha_bb) " ldr w15, [x0, x8, lsl #2]\n"
        " add x8, x8, #1\n" " add w4, w4, w15\n" " and w15, w6, w5\n" " add w12, w12, w4\n"
        " ror w4, w3, #2\n" " add w12, w12, w14\n" " eor w14, w6, w5\n" " eor w4, w4, w3, ror #13\n"
        " and w14, w14, w3\n" " eor w14, w14, w15\n" " eor w4, w4, w3, ror #22\n" " add w4, w4, w14\n"
        " add w15, w12, w13\n" " mov w14, w9\n" " add w12, w12, w4\n" " mov w13, w5\n"
        " cmp x8, #1000\n b.ne 2f\n b 3f\n"
        "2:" " mov w9, w11\n" " mov w5, w6\n" " mov w11, w2\n" " mov w6, w3\n"
        " mov w2, w15\n" " mov w3, w12\n b 1b\n"
        "3: mov x0, #0\n add sp, sp, #64\n ret\n" LEAVE_AT(sha_bb));
long loop_index(unsigned* array, const unsigned* table);
void loop_index_recover(void);
void loop_index_load(void);
long loop_step(unsigned* array, const unsigned* table);
void loop_step_recover(void);
void loop_step_load(void);
long loop_pair(unsigned* array, const unsigned* table);
long loop_home(unsigned* array, const unsigned* table);
long loop_once(unsigned* array, const unsigned* table, long passes);
void loop_once_recover(void);
void loop_once_load(void);
void loop_home_recover(void);
void loop_home_load(void);
void loop_pair_recover(void);
void loop_pair_load(void);
#define LUL_DECLARE(name)                           \
    long name(unsigned* array, const unsigned* table); \
    void name##_recover(void);                        \
    void name##_load(void);
LUL_DECLARE(lul_first)
LUL_DECLARE(lul_second)
LUL_DECLARE(lul_steps)
LUL_DECLARE(lul_across)
LUL_DECLARE(sha_gcc)
LUL_DECLARE(sha_bb)
void sha_gcc_k_load(void);
long lul_once(const void* first, const unsigned* table, const void* second);
void lul_once_recover(void);
void lul_once_load(void);
void lul_once_second_load(void);

static unsigned table[64];
static unsigned long resume_at, fault_load, page_end, table_base;
// Set for the loops that keep a value of their own in x16, and for one
// whose x14 holds an address into the array at its fault.
static int print_x16, x14_in_array;

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = sigcontext_words(uc);  // x0-x30 at 1..31, sp at 32, pc at 33, pstate at 34
    puts_("fault: pc-load ");
    put_num((long)(sc_[33] - fault_load));
    puts_(" addr-end ");
    put_num((long)(*(unsigned long*)((char*)info + 16) - page_end));
    puts_(" nzcv ");
    put_hex(sc_[34] >> 28);
    puts_(" base-end ");
    put_num((long)(sc_[1 + 0] - page_end));
    // (x17 is the stepped pointer, in loop_step alone.)
    puts_(" x17-end ");
    put_num(sc_[1 + 17] ? (long)(sc_[1 + 17] - page_end) : 0);
    puts_(" table ");
    put_num((long)(sc_[1 + 1] - table_base));
    for (int r = 2; r <= 15; r++) {
        puts_(" x");
        put_num(r);
        puts_(" ");
        if (r == 14 && x14_in_array)
            put_num((long)(sc_[1 + r] - page_end));
        else
            put_hex(sc_[1 + r]);
    }
    if (print_x16) {
        puts_(" x16 ");
        put_hex(sc_[1 + 16]);
    }
    puts_("\n");
    sc_[33] = resume_at;
}

int main(void) {
    long* end = page_before_hole(segv_handler);
    page_end = (unsigned long)end;
    unsigned* words = (unsigned*)((char*)end - 4096);
    for (unsigned i = 0; i < 1024; i++) words[i] = 0x9e3779b9u * (i + 1);
    for (unsigned i = 0; i < 64; i++) table[i] = 0x85ebca6bu ^ (i * 0x01000193u);
    struct {
        long (*loop)(unsigned*, const unsigned*);
        void (*recover)(void);
        void (*load)(void);
    } loops[] = {
        {loop_index, loop_index_recover, loop_index_load},
        {loop_step, loop_step_recover, loop_step_load},
        {loop_pair, loop_pair_recover, loop_pair_load},
        {loop_home, loop_home_recover, loop_home_load},
        {lul_first, lul_first_recover, lul_first_load},
        {lul_second, lul_second_recover, lul_second_load},
        {lul_steps, lul_steps_recover, lul_steps_load},
        {lul_across, lul_across_recover, lul_across_load},
        {sha_gcc, sha_gcc_recover, sha_gcc_load},
        {sha_bb, sha_bb_recover, sha_bb_load},
    };
    // Passes 0-66 (each of the translation's 32 copies on the first round
    // and the second, and the third's first three), then a longer run.
    static long passes[68];
    for (long i = 0; i < 67; i++) passes[i] = i;
    passes[67] = 300;
    for (unsigned l = 0; l < sizeof loops / sizeof loops[0]; l++)
        for (unsigned i = 0; i < sizeof passes / sizeof passes[0]; i++) {
            resume_at = (unsigned long)loops[l].recover;
            fault_load = (unsigned long)loops[l].load;
            // (The rounds take their constants from the page before the
            // hole, a doubleword each pass.)
            const unsigned* constants = l >= 8 ? words : table;
            table_base = (unsigned long)constants;
            print_x16 = l >= 8;
            long nzcv = loops[l].loop((unsigned*)end - passes[i], constants);
            line("after sigreturn nzcv", nzcv >> 28);
        }
    // Run a pass at a time first (its block then goes on past the
    // branch), then into the hole after `passes` passes.
    // gcc's round again with its table constants running into the hole
    // (the first of its loads faults) and its message words from the page
    // before.
    for (unsigned i = 0; i < sizeof passes / sizeof passes[0]; i++) {
        resume_at = (unsigned long)sha_gcc_recover;
        fault_load = (unsigned long)sha_gcc_k_load;
        table_base = page_end;
        print_x16 = x14_in_array = 1;
        long nzcv = sha_gcc(words, (unsigned*)end - passes[i]);
        line("after sigreturn nzcv", nzcv >> 28);
    }
    table_base = (unsigned long)table;
    print_x16 = x14_in_array = 0;
    for (unsigned i = 0; i < 40; i++) loop_once(words, table, 1);
    for (unsigned i = 0; i < sizeof passes / sizeof passes[0]; i++) {
        resume_at = (unsigned long)loop_once_recover;
        fault_load = (unsigned long)loop_once_load;
        long nzcv = loop_once((unsigned*)end - passes[i], table, 1L << 40);
        line("after sigreturn nzcv", nzcv >> 28);
    }
    // The two loads in a block run once: the first into the hole or
    // across the page's end into it, then the second, after a first whose
    // 8 bytes end at the page's end.
    const char* hole = (const char*)end;
    struct {
        const void *first, *second;
        void (*load)(void);
    } once[] = {
        {hole, words, lul_once_load},         {hole - 4, words, lul_once_load},
        {hole - 8, hole + 1, lul_once_second_load}, {hole - 8, hole - 2, lul_once_second_load},
    };
    for (unsigned i = 0; i < sizeof once / sizeof once[0]; i++) {
        resume_at = (unsigned long)lul_once_recover;
        fault_load = (unsigned long)once[i].load;
        long nzcv = lul_once(once[i].first, table, once[i].second);
        line("after sigreturn nzcv", nzcv >> 28);
    }
    return 0;
}
