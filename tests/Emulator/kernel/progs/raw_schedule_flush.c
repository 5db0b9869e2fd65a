// SHA-256's message schedule loop (raw_schedule's form) while another
// thread takes the write permission of its page away.  The loop's pointer
// steps by zero and its store writes the word its first load reads, so it
// runs on in one page with that word changing every pass until the store
// faults.  Once mprotect has returned to the main thread, the loop's thread
// may finish the one pass under way but no more: the word the main thread
// read right after the call is the word at the end, or the one pass after
// it.  The fault is the store's, and the value it would have stored is the
// pass's on the word in memory.
#include "rt.h"
RT_START

// flush_run(x0 P): the loop at P, its count from 0 (it comes round only
// after 2^32 passes).  W[t-2] and W[t] at [P, #56], W[t-15] at [P, #4],
// W[t-16] at [P, #-4], W[t-7] at [P, #32].
__asm__(".text\n.global flush_run\nflush_run:\n mov x2, x0\n mov x4, #0\n"
        ".balign 128\n.global flush_head\nflush_head:\n"
        "1: ldr w1, [x2, #56]\n add w4, w4, #1\n ldr w3, [x2, #4]\n add x2, x2, #0\n"
        " ror w5, w1, #19\n eor w5, w5, w1, ror #17\n eor w1, w5, w1, lsr #10\n"
        " ror w5, w3, #18\n eor w5, w5, w3, ror #7\n eor w3, w5, w3, lsr #3\n"
        " ldur w5, [x2, #-4]\n add w1, w1, w3\n ldr w3, [x2, #32]\n add w3, w3, w5\n"
        " add w1, w1, w3\n str w1, [x2, #56]\n cmp w4, #0\n b.ne 1b\n"
        ".global flush_end\nflush_end:\n ret\n");
void flush_run(unsigned* p);
void flush_head(void);

static unsigned ror(unsigned v, unsigned n) { return v >> n | v << (32 - n); }
static unsigned sigma1(unsigned v) { return ror(v, 19) ^ ror(v, 17) ^ (v >> 10); }
static unsigned sigma0(unsigned v) { return ror(v, 18) ^ ror(v, 7) ^ (v >> 3); }

static unsigned* page;
static unsigned* P;  // the loop's pointer
// The word one pass makes from `w`, the word at [P, #56].
static unsigned next_word(unsigned w) { return sigma1(w) + sigma0(P[1]) + P[-1] + P[8]; }

static volatile int done;
static char stack[65536] __attribute__((aligned(16)));

static void segv_handler(int sig, void* info, void* uc) {
    (void)sig;
    unsigned long* sc_ = fault_report_opening(info, uc, "head", (unsigned long)flush_head, "P", (unsigned long)P);
    puts_("\n");
    const unsigned w = *(volatile unsigned*)&P[14];
    line("the store's value is one pass on the word in memory", (unsigned)sc_[2] == next_word(w));
    done = 1;
    sc(SYS_futex, &done, 1 /* WAKE */, 1, 0, 0, 0);
    sc(SYS_exit, 0);
}

static void thread_main(void) {
    flush_run(P);
    // (The count came round: nothing took the page's write away.)
    puts_("the loop came round\n");
    done = 1;
    sc(SYS_futex, &done, 1, 1, 0, 0, 0);
    sc(SYS_exit, 0);
}

int main(void) {
    struct ksigaction sa = {segv_handler, 4 /* SA_SIGINFO */, 0, 0};
    sc(SYS_rt_sigaction, 11, &sa, 0, 8);
    page = (unsigned*)sc(SYS_mmap, 0, 4096, 3, 0x22, -1, 0);
    for (unsigned k = 0; k < 1024; k++) page[k] = k * 0x9e3779b9u + 0x1234567u;
    P = page + 16;
    volatile unsigned* word = &P[14];
    const unsigned first = *word;
    line("thread started", spawn_thread(thread_main, stack + sizeof(stack)) > 0);
    // Until the loop runs (its word changes).
    while (*word == first) {
    }
    sc(SYS_mprotect, page, 4096, 1 /* PROT_READ */);
    const unsigned after = *word;
    // Some time for a loop that went on writing to show it.
    for (long i = 0; i < 2000000; i++) (void)*word;
    wait_flag(&done);
    const unsigned last = *word;
    line("no store after the mprotect returned but the pass under way", last == after || last == next_word(after));
    return 0;
}
