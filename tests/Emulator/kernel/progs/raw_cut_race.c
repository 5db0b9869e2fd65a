// Loops over a shared file map's page while another thread cuts the file
// below it: the loop stops with SIGBUS (BUS_ADRERR) at its load of the
// page, wherever the cut finds it, with its registers and the counters it
// stored matching the address that faulted.  The handler checks them,
// grows the file again (its page then reads as zeros, which ends each
// loop) and returns, which runs the load again.  What each loop found is
// printed as counts, which do not depend on where the cut came.
#include "rt.h"
RT_START

enum { PG = 4096, PROT_RW = 3, MAP_SHARED_ = 1, LENGTH = 3 * PG, CUT = 2 * PG };

// Each routine(x0 page, x1 counters) loops until what it reads of the
// page tells it the file was cut and grown again.
//  words: sums the page's words (ones) in x4, counting them in x2, which
//    it stores to counters[0]; x9 is the offset of the word it loads.
//  bytes: scans the bytes from x0 on while they are 1 (offset in x2) and
//    counts the scans (2 at the page's end starts the next one) in x6,
//    which it stores to counters[0].  From the page itself, and from the
//    middle of the page before it (which the cut leaves), so that a scan
//    may go on into the page cut.
//  fold: folds the page's bytes into x5 through a post-indexed load (the
//    pointer in x8, the bytes left in x2), counting the folds in x7,
//    which it stores to counters[0]; it ends after the fold the cut came
//    in (counters[1] set).
__asm__(
    ".text\n"
    ".global race_words\nrace_words:\n mov x2, #0\n mov x4, #0\n mov x9, #0\n"
    ".global race_words_at\nrace_words_at:\n ldr x5, [x0, x9]\n cbz x5, 2f\n add x4, x4, x5\n add x2, x2, #1\n"
    " str x2, [x1]\n add x9, x9, #8\n and x9, x9, #0xff8\n b race_words_at\n"
    "2: mov x0, x2\n ret\n"

    ".global race_bytes\nrace_bytes:\n mov x6, #0\n"
    "1: mov x2, #0\n"
    ".global race_bytes_at\nrace_bytes_at:\n ldrb w3, [x0, x2]\n add x2, x2, #1\n cmp w3, #1\n b.eq race_bytes_at\n"
    " add x6, x6, #1\n str x6, [x1]\n cmp w3, #2\n b.eq 1b\n mov x0, x6\n ret\n"

    ".global race_fold\nrace_fold:\n mov x7, #0\n mov x5, #0\n"
    "1: mov x8, x0\n mov x2, #4096\n"
    ".global race_fold_at\nrace_fold_at:\n ldrb w3, [x8], #1\n subs x2, x2, #1\n eor x5, x5, x3\n b.ne race_fold_at\n"
    " add x7, x7, #1\n str x7, [x1]\n ldr x10, [x1, #8]\n cbz x10, 1b\n mov x0, x7\n ret\n");

long race_words(char*, unsigned long*), race_bytes(char*, unsigned long*), race_fold(char*, unsigned long*);
extern char race_words_at[], race_bytes_at[], race_fold_at[];

static long g_fd;
static unsigned long g_page, g_start, g_at, g_counters[2];
static int g_case;
static volatile long g_faults, g_bad;
static volatile int g_go, g_finished;
static char g_stack[65536] __attribute__((aligned(16)));

// Whether the saved registers (x0-x30 at 1..31) agree with the faulting
// address `addr` and the stored counter for routine g_case.
static int consistent(const unsigned long* s, unsigned long addr) {
    const unsigned long* x = s + 1;
    switch (g_case) {
        case 0: return addr == x[0] + x[9] && x[4] == x[2] && g_counters[0] == x[2];
        case 1:
        case 2: return addr == x[0] + x[2] && x[2] < 2 * PG && g_counters[0] == x[6];
        default: return addr == x[8] && x[8] - x[0] == PG - x[2] && g_counters[0] == x[7];
    }
}

static void on_signal(int sig, void* info, void* uc) {
    unsigned long* s = sigcontext_words(uc);
    const unsigned long addr = *(unsigned long*)((char*)info + 16);
    g_faults++;
    if (sig != 7 || ((int*)info)[2] != 2 || s[33] != g_at || !consistent(s, addr)) {
        // (What it was, to tell what went wrong.)
        g_bad++;
        puts_("  signal ");
        put_num(sig);
        puts_(" pc from the load ");
        put_num((long)(s[33] - g_at));
        puts_(" addr from the page ");
        put_num((long)(addr - g_page));
        for (int r = 2; r <= 9; r++) {
            puts_(" x");
            put_num(r);
            puts_(" ");
            put_num((long)s[1 + r]);
        }
        puts_(" counter ");
        put_num((long)g_counters[0]);
        puts_("\n");
    }
    g_counters[1] = 1;
    set_length(g_fd, LENGTH);
}

static void cut_once(void) {
    wait_flag(&g_go);
    long ts[2] = {0, 20000000};
    sc(SYS_nanosleep, ts, 0);
    set_length(g_fd, CUT);
    g_finished = 1;
    sc(SYS_futex, &g_finished, 1 /* WAKE */, 1, 0, 0, 0);
    sc(SYS_exit, 0);
}

int main(void) {
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 11 /* SIGSEGV */, 0});
    static const char path[] = "/tmp/cut-race";
    g_fd = open_empty(path);
    set_length(g_fd, LENGTH);
    char* p = (char*)sc(SYS_mmap, 0, LENGTH, PROT_RW, MAP_SHARED_, g_fd, 0);
    g_page = (unsigned long)p + CUT;
    struct {
        const char* name;
        long (*fn)(char*, unsigned long*);
        char* at;
        unsigned long from;
    } cases[] = {
        {"words", race_words, race_words_at, 0},
        {"bytes", race_bytes, race_bytes_at, 0},
        {"bytes from the page before", race_bytes, race_bytes_at, PG / 2},
        {"fold", race_fold, race_fold_at, 0},
    };
    for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); i++) {
        g_case = i;
        g_at = (unsigned long)cases[i].at;
        g_start = g_page - cases[i].from;
        g_faults = g_bad = 0;
        g_counters[0] = g_counters[1] = 0;
        g_go = g_finished = 0;
        set_length(g_fd, LENGTH);
        unsigned char* b = (unsigned char*)g_start;
        const long n = (long)(g_page + PG - g_start);
        for (long k = 0; k < n; k++) b[k] = 0;
        if (i == 0)
            for (int k = 0; k < PG / 8; k++) ((unsigned long*)g_page)[k] = 1;
        else
            for (long k = 0; k < n; k++) b[k] = k == n - 1 ? 2 : 1;
        spawn_thread(cut_once, g_stack + sizeof g_stack);
        g_go = 1;
        sc(SYS_futex, &g_go, 1 /* WAKE */, 1, 0, 0, 0);
        cases[i].fn((char*)g_start, g_counters);
        wait_flag(&g_finished);
        puts_(cases[i].name);
        line(": faults", g_faults);
        line("  stops whose state did not match the faulting access", g_bad);
    }
    remove_file(path);
    return 0;
}
