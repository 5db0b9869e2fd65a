// clang's insertion sort of 32-bit elements sorting copy after copy of a
// random array while another thread rewrites a function of its own and
// calls it, over and over (as a JIT in the guest does).  Each rewrite and
// each first run of the code after it changes the pages' marks without
// stopping the sort (unlike mprotect or munmap, whose writer waits until
// the sort has left its loop), so the sort's accesses find its kept pages
// stale at any point of the loop, the moving store of its inner loop
// among them: wherever an access leaves the loop to run on its own, every
// element must stay.  Each copy is checked sorted and holding the array's
// elements.
#include "rt.h"
RT_START

// isort_run(x0 V, x1 HI): v[0..HI] sorted in place, the loop as clang
// lays it out (P x8, I x9, K x10, J x11, Q x12, M x13, E x14, HI x19,
// LO x20, V x23), entered at its head with J = -1 so that its first
// element goes back where it was.
__asm__(".text\n.global isort_run\nisort_run:\n stp x19, x20, [sp, #-32]!\n str x23, [sp, #16]\n"
        " mov x23, x0\n mov x19, x1\n mov x20, #0\n mov x11, #-1\n mov x9, #0\n ldr w10, [x23]\n mov x8, x23\n"
        " b isort_head\n"
        ".balign 64\n.global isort_head\nisort_head:\n"
        "1: mov x13, x11\n2: add x12, x13, #1\n3: add x8, x8, #4\n mov x11, x9\n cmp x9, x19\n"
        " str w10, [x23, x12, lsl #2]\n b.eq 9f\n add x9, x11, #1\n cmp x11, x20\n mov x12, x9\n"
        " ldr w10, [x23, x9, lsl #2]\n b.lt 3b\n mov x12, x8\n4: ldur w14, [x12, #-4]\n"
        " cmp w14, w10\n b.ls 1b\n sub x13, x11, #1\n cmp x11, x20\n mov x11, x13\n"
        " str w14, [x12], #-4\n b.gt 4b\n b 2b\n"
        ".global isort_end\nisort_end:\n"
        "9: ldr x23, [sp, #16]\n ldp x19, x20, [sp], #32\n ret\n");
void isort_run(unsigned* v, long hi);

// The code the other thread rewrites: one RET (the same word each time).
static unsigned* code;
static void rewrite_and_call(void) {
    code[0] = 0xd65f03c0u;
    __asm__ volatile("dc cvau, %0\n dsb ish\n ic ivau, %0\n dsb ish\n isb\n" : : "r"(code) : "memory");
    ((void (*)(void))code)();
}

// Enough rewrites that many come while the sort runs beside them, even
// with the threads seldom running at once on a loaded machine.
enum { kRewrites = 20000, kElements = 400 };
static volatile int rewriting_done;
static char stack[65536] __attribute__((aligned(16)));

static void rewriter(void) {
    for (int k = 0; k < kRewrites; k++) rewrite_and_call();
    rewriting_done = 1;
    sc(SYS_futex, &rewriting_done, 1 /* WAKE */, 1, 0, 0, 0);
    sc(SYS_exit, 0);
}

static unsigned pristine[kElements], work[kElements];

// Sum, xor and sum of squares: what a lost or doubled element changes.
static unsigned long digest(const unsigned* v) {
    unsigned long sum = 0, x = 0, squares = 0;
    for (unsigned k = 0; k < kElements; k++) {
        sum += v[k];
        x ^= v[k];
        squares += (unsigned long)v[k] * v[k];
    }
    return sum ^ x << 20 ^ squares * 31;
}

int main(void) {
    unsigned long x = 0x9e3779b97f4a7c15ul;
    for (unsigned k = 0; k < kElements; k++) pristine[k] = (unsigned)(xorshift(&x) >> 16);
    const unsigned long want = digest(pristine);
    code = (unsigned*)sc(SYS_mmap, 0, 4096, 7, 0x22, -1, 0);
    rewrite_and_call();
    line("thread started", spawn_thread(rewriter, stack + sizeof(stack)) > 0);
    // Copy after copy while the other thread rewrites (at least a few).
    long unsorted = 0, changed = 0, sorts = 0;
    while (!rewriting_done || sorts < 4) {
        for (unsigned k = 0; k < kElements; k++) work[k] = pristine[k];
        isort_run(work, kElements - 1);
        sorts++;
        for (unsigned k = 1; k < kElements; k++)
            if (work[k - 1] > work[k]) {
                unsorted++;
                break;
            }
        changed += digest(work) != want;
    }
    wait_flag(&rewriting_done);
    line("copies not sorted", unsorted);
    line("copies whose elements changed", changed);
    unsigned long sum = 0;
    for (unsigned k = 0; k < kElements; k++) sum = sum * 31 + work[k];
    puts_("last copy: sum ");
    put_hex(sum);
    puts_("\n");
    return 0;
}
