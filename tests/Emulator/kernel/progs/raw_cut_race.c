// Loops over a shared file map's page while another thread cuts the file
// below it: the loop stops with SIGBUS (BUS_ADRERR) at its load of the
// page, wherever the cut finds it, with its registers and the counters it
// stored matching the address that faulted.  The handler checks them,
// grows the file again (its page then reads as zeros, which ends each
// loop) and returns, which runs the access again.  What each loop found is
// printed as counts, which do not depend on where the cut came.
#include "rt.h"
RT_START

enum { PG = 4096, PROT_RW = 3, MAP_SHARED_ = 1, LENGTH = 6 * PG, CUT = 2 * PG, SORTED = 5 * PG / 4 };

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
//  pairs: the same with a post-indexed pair load of words (ones) summed
//    into x4, from the middle of the page before the cut one.
//  chase: follows the list whose next pointer is each node's first word
//    (ldr x0, [x0]), nodes taking turns in the page before and the cut
//    one, counting the steps in x2, which it stores to counters[0]; the
//    zeros of the page grown again end it.
//  sort: clang's insertion sort of SORTED words (see raw_sort_code_writes)
//    from the page before the cut one on, in descending order, so that
//    each word goes to the front: its stores move the words of the page
//    before as it reads and writes those of the pages cut (the cut comes
//    while it places a word of those).  The file is cut by ftruncate, by
//    truncate of its name, and (the sort again) by an open that cuts it to
//    nothing (for writing, and for reading only), which takes the page
//    before too: that stop's words are
//    gone, its registers alone are checked.  Once more in a forked child
//    that only inherited the map, while the parent cuts the file.
//  words again, with children forked beside it that run a loop (they
//    inherited the map), so that the cut, which brings each of them out of
//    translated code, takes a while after it passed the process whose loop
//    it cuts: that loop's access waits for it, where a retry would run
//    into the same refusal for as long.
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
    " add x7, x7, #1\n str x7, [x1]\n ldr x10, [x1, #8]\n cbz x10, 1b\n mov x0, x7\n ret\n"

    ".global race_pairs\nrace_pairs:\n mov x7, #0\n mov x4, #0\n"
    "1: mov x8, x0\n mov x2, #256\n"
    ".global race_pairs_at\nrace_pairs_at:\n ldp x5, x6, [x8], #16\n add x4, x4, x5\n add x4, x4, x6\n"
    " subs x2, x2, #1\n b.ne race_pairs_at\n"
    " add x7, x7, #1\n str x7, [x1]\n ldr x10, [x1, #8]\n cbz x10, 1b\n mov x0, x7\n ret\n"

    ".global race_chase\nrace_chase:\n mov x2, #0\n"
    ".global race_chase_at\nrace_chase_at:\n ldr x0, [x0]\n add x2, x2, #1\n str x2, [x1]\n"
    " cbnz x0, race_chase_at\n mov x0, x2\n ret\n"

    // (P x8, I x9, K x10, J x11, Q x12, M x13, E x14, HI x19, LO x20, V x23.)
    ".global race_sort\nrace_sort:\n stp x19, x20, [sp, #-32]!\n str x23, [sp, #16]\n"
    " mov x23, x0\n mov x19, #5119\n mov x20, #0\n mov x11, #-1\n mov x9, #0\n ldr w10, [x23]\n"
    " mov x8, x23\n b 1f\n"
    ".balign 64\n"
    "1: mov x13, x11\n2: add x12, x13, #1\n3: add x8, x8, #4\n mov x11, x9\n cmp x9, x19\n"
    ".global race_sort_place\nrace_sort_place:\n str w10, [x23, x12, lsl #2]\n b.eq 9f\n add x9, x11, #1\n"
    " cmp x11, x20\n mov x12, x9\n"
    ".global race_sort_next\nrace_sort_next:\n ldr w10, [x23, x9, lsl #2]\n b.lt 3b\n mov x12, x8\n"
    ".global race_sort_at\nrace_sort_at:\n ldur w14, [x12, #-4]\n cmp w14, w10\n b.ls 1b\n sub x13, x11, #1\n"
    " cmp x11, x20\n mov x11, x13\n"
    ".global race_sort_move\nrace_sort_move:\n str w14, [x12], #-4\n b.gt race_sort_at\n b 2b\n"
    "9: ldr x23, [sp, #16]\n ldp x19, x20, [sp], #32\n mov x0, #1\n ret\n");

long race_words(char*, unsigned long*), race_bytes(char*, unsigned long*), race_fold(char*, unsigned long*);
long race_pairs(char*, unsigned long*), race_chase(char*, unsigned long*), race_sort(char*, unsigned long*);
extern char race_words_at[], race_bytes_at[], race_fold_at[], race_pairs_at[], race_chase_at[];
extern char race_sort_at[], race_sort_move[], race_sort_place[], race_sort_next[];

static long g_fd;
static unsigned long g_page, g_start, g_at, g_counters[2];
static int g_case;
enum { BY_FTRUNCATE, BY_NAME, BY_OPEN, BY_READING_OPEN };
static int g_cut;
static const char path[] = "cut-race";
static volatile long g_faults, g_bad;
static volatile int g_go, g_finished;
static char g_stack[65536] __attribute__((aligned(16)));
enum { SPINNERS = 8 };

// The sort's state at a stop: registers x (x0-x30) at pc, the faulting
// address, and the words of the page before the cut one (the sort's
// first, which it keeps) as the instructions before pc leave them.  While
// word i (x9) goes to the front, the words before the hole h are the
// sorted ones as they were (SORTED - i + 1 on), those after it have moved
// up one, and the hole holds what it held.
static int sort_consistent(const unsigned long* x, unsigned long pc, unsigned long addr) {
    const unsigned* v = (const unsigned*)g_start;
    const unsigned long i = x[9];
    unsigned long h;
    if (x[23] != g_start || i >= SORTED) return 0;
    const int words = g_cut != BY_OPEN && g_cut != BY_READING_OPEN;
    if (pc == (unsigned long)race_sort_at) {
        h = (x[12] - g_start) / 4;
        if (addr != x[12] - 4 || x[11] != h - 1) return 0;
    } else if (pc == (unsigned long)race_sort_move) {
        h = (x[12] - g_start) / 4;
        if (addr != x[12] || x[11] != h - 2 || (unsigned)x[14] != SORTED - i + h) return 0;
    } else if (pc == (unsigned long)race_sort_place) {
        h = x[12];
        if (addr != g_start + 4 * h || x[11] != i) return 0;
    } else if (pc == (unsigned long)race_sort_next) {
        // (Word i - 1 placed, word i not yet loaded.)
        if (addr != g_start + 4 * i || x[11] != i - 1 || x[12] != i) return 0;
        for (unsigned long k = 0; words && k < i && k < PG / 4; k++)
            if (v[k] != SORTED - i + 1 + k) return 0;
        return 1;
    } else {
        return 0;
    }
    if (h > i || (unsigned)x[10] != SORTED - i) return 0;
    for (unsigned long k = 0; words && k <= i && k < PG / 4; k++) {
        const unsigned long want = k == h && h == i ? SORTED - i : k <= h ? SORTED - i + 1 + k : SORTED - i + k;
        if (v[k] != want) return 0;
    }
    return 1;
}

// Whether the saved registers (x0-x30 at 1..31, pc at 33) agree with the
// faulting address `addr` and the stored counter for routine g_case.
static int consistent(const unsigned long* s, unsigned long addr) {
    const unsigned long* x = s + 1;
    if (g_case >= 6) return sort_consistent(x, s[33], addr);
    if (s[33] != g_at) return 0;
    switch (g_case) {
        case 0: return addr == x[0] + x[9] && x[4] == x[2] && g_counters[0] == x[2];
        case 1:
        case 2: return addr == x[0] + x[2] && x[2] < 2 * PG && g_counters[0] == x[6];
        case 3: return addr == x[8] && x[8] - x[0] == PG - x[2] && g_counters[0] == x[7];
        case 4:
            return addr == x[8] && x[2] && x[2] <= 256 && x[8] - x[0] == 16 * (256 - x[2]) &&
                   x[4] == 2 * (x[7] * 256 + 256 - x[2]) && g_counters[0] == x[7];
        default: return addr == x[0] && g_counters[0] == x[2];
    }
}

static void on_signal(int sig, void* info, void* uc) {
    unsigned long* s = sigcontext_words(uc);
    const unsigned long addr = *(unsigned long*)((char*)info + 16);
    g_faults++;
    if (sig != 7 || ((int*)info)[2] != 2 || !consistent(s, addr)) {
        // (What it was, to tell what went wrong.)
        g_bad++;
        puts_("  signal ");
        put_num(sig);
        puts_(" pc from the access ");
        put_num((long)(s[33] - g_at));
        puts_(" addr from the page ");
        put_num((long)(addr - g_page));
        for (int r = 2; r <= 14; r++) {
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

// The cut, once the loop runs: some time after it began, or (the sort)
// once the word at the front tells that a word of the pages cut is being
// placed.
static void cut_when_due(void) {
    if (g_case >= 6) {
        while (*(volatile unsigned*)g_start > SORTED - PG / 4 - 64) sc(124 /* sched_yield */);
    } else {
        long ts[2] = {0, 20000000};
        sc(SYS_nanosleep, ts, 0);
    }
    if (g_cut == BY_FTRUNCATE) {
        set_length(g_fd, CUT);
    } else if (g_cut == BY_NAME) {
        sc(45 /* truncate */, path, CUT);
    } else {
        const long fd = sc(56 /* openat */, -100, path, (g_cut == BY_OPEN) | 01000 /* O_WRONLY or O_RDONLY, O_TRUNC */, 0);
        sc(57 /* close */, fd);
    }
}

static void cut_once(void) {
    wait_flag(&g_go);
    cut_when_due();
    g_finished = 1;
    sc(SYS_futex, &g_finished, 1 /* WAKE */, 1, 0, 0, 0);
    sc(SYS_exit, 0);
}

int main(void) {
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 11 /* SIGSEGV */, 0});
    g_fd = open_empty(path);
    set_length(g_fd, LENGTH);
    char* p = (char*)sc(SYS_mmap, 0, LENGTH, PROT_RW, MAP_SHARED_, g_fd, 0);
    g_page = (unsigned long)p + CUT;
    struct {
        const char* name;
        long (*fn)(char*, unsigned long*);
        char* at;
        unsigned long from;
        int cut;
        int forked;
        int like;            // 1 + the case whose routine and checks these are (0: its own)
        int spinners;        // children running beside the loop
    } cases[] = {
        {"words", race_words, race_words_at, 0, BY_FTRUNCATE},
        {"bytes", race_bytes, race_bytes_at, 0, BY_FTRUNCATE},
        {"bytes from the page before", race_bytes, race_bytes_at, PG / 2, BY_FTRUNCATE},
        {"fold", race_fold, race_fold_at, 0, BY_FTRUNCATE},
        {"pairs from the page before, cut by name", race_pairs, race_pairs_at, PG / 2, BY_NAME},
        {"chase", race_chase, race_chase_at, PG, BY_FTRUNCATE},
        {"sort", race_sort, race_sort_at, PG, BY_FTRUNCATE},
        {"sort, cut by name", race_sort, race_sort_at, PG, BY_NAME},
        {"sort, cut by an open", race_sort, race_sort_at, PG, BY_OPEN},
        {"sort, cut by an open for reading", race_sort, race_sort_at, PG, BY_READING_OPEN},
        {"sort in a forked child, cut by its parent", race_sort, race_sort_at, PG, BY_FTRUNCATE, 1},
        {"words, with children running beside it", race_words, race_words_at, 0, BY_FTRUNCATE, 0, 1, SPINNERS},
    };
    for (int i = 0; i < (int)(sizeof cases / sizeof cases[0]); i++) {
        g_case = cases[i].like ? cases[i].like - 1 : i;
        g_cut = cases[i].cut;
        g_at = (unsigned long)cases[i].at;
        g_start = g_page - cases[i].from;
        g_faults = g_bad = 0;
        g_counters[0] = g_counters[1] = 0;
        g_go = g_finished = 0;
        set_length(g_fd, LENGTH);
        unsigned char* b = (unsigned char*)g_start;
        const long n = (long)(g_page + PG - g_start);
        for (long k = 0; k < n; k++) b[k] = 0;
        if (g_case == 0 || g_case == 4) {
            for (long k = 0; k < n / 8; k++) ((unsigned long*)g_start)[k] = 1;
        } else if (g_case == 5) {
            // Nodes 64 bytes apart, from the page before to the cut one and
            // on to the next node of the page before.
            for (unsigned long k = 0; k < PG / 64; k++) {
                ((unsigned long*)(g_start + 64 * k))[0] = g_page + 64 * k;
                ((unsigned long*)(g_page + 64 * k))[0] = g_start + 64 * ((k + 1) % (PG / 64));
            }
        } else if (g_case >= 6) {
            for (unsigned k = 0; k < SORTED; k++) ((unsigned*)g_start)[k] = SORTED - k;
        } else {
            for (long k = 0; k < n; k++) b[k] = k == n - 1 ? 2 : 1;
        }
        if (cases[i].forked) {
            const long pid = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
            if (pid == 0) {
                cases[i].fn((char*)g_start, g_counters);
                puts_(cases[i].name);
                line(": faults", g_faults);
                line("  stops whose state did not match the faulting access", g_bad);
                sc(SYS_exit_group, 0);
            }
            cut_when_due();
            int status = -1;
            sc(SYS_wait4, pid, &status, 0, 0);
            if (status != 0) line("  the child's status", status);
            continue;
        }
        // (The children spin until the word shared with them is set, or
        // the parent is gone.)
        volatile long* stop = 0;
        long spinners[SPINNERS];
        if (cases[i].spinners) {
            stop = (volatile long*)sc(SYS_mmap, 0, PG, PROT_RW, 0x21 /* MAP_SHARED | MAP_ANONYMOUS */, -1, 0);
            *stop = 0;
            const long parent = sc(SYS_getpid);
            for (int k = 0; k < cases[i].spinners; k++) {
                spinners[k] = sc(SYS_clone, 17 /* SIGCHLD */, 0, 0, 0, 0);
                if (spinners[k] == 0) {
                    while (!*stop && sc(173 /* getppid */) == parent)
                        for (long spin = 0; spin < 1000000 && !*stop; spin++) {
                        }
                    sc(SYS_exit_group, 0);
                }
            }
        }
        spawn_thread(cut_once, g_stack + sizeof g_stack);
        g_go = 1;
        sc(SYS_futex, &g_go, 1 /* WAKE */, 1, 0, 0, 0);
        cases[i].fn((char*)g_start, g_counters);
        wait_flag(&g_finished);
        if (stop) {
            *stop = 1;
            for (int k = 0; k < cases[i].spinners; k++) {
                int status = -1;
                sc(SYS_wait4, spinners[k], &status, 0, 0);
                if (status != 0) line("  a child's status", status);
            }
            sc(SYS_munmap, stop, PG);
        }
        puts_(cases[i].name);
        line(": faults", g_faults);
        line("  stops whose state did not match the faulting access", g_bad);
    }
    remove_file(path);
    return 0;
}
