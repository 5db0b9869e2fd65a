// Code on a file's page that another thread takes the bytes of while this
// thread translates and runs it, over and over: the file cut to nothing
// and grown again under a shared map (a store through a writable map of
// the same file changing one word each time, so that every call is
// translated anew), and a private map's page, which a store had copied
// before the file was cut below it, dropped with MADV_DONTNEED (the
// store changing a word each time too).  Each call runs the code to its
// end or stops with SIGBUS (the page had no bytes) or SIGILL (its bytes
// were zeros then); the process never dies of it.
#include "rt.h"
RT_START

enum {
    SYS_madvise = 233, PG = 4096, PROT_R = 1, PROT_W = 2, PROT_X = 4, MAP_SHARED_ = 1, MAP_PRIV = 2, MADV_DONTNEED_ = 4,
    ADDS = 1000, CALLS = 5000,
    MOV_X0_0 = 0xd2800000, ADD_X0_1 = 0x91000400, ADDS_X0_1 = 0xb1000400, RET = 0xd65f03c0,
};

static unsigned long g_code;
static unsigned g_words[PG / 4];
static long g_fd;
static char* g_private;
static volatile int g_done, g_finished;
static volatile long g_store_faults;
static char g_stack[65536] __attribute__((aligned(16)));

static void on_signal(int sig, void* info, void* uc) {
    (void)sig;
    (void)info;
    unsigned long* s = sigcontext_words(uc);
    if (s[33] - g_code < PG) {
        // In the code: the call answers -1.
        return_minus_one(s);
    } else {
        // The store through the writable map (one instruction).
        g_store_faults++;
        s[33] += 4;
    }
}

// A store of one word, alone in its routine: a fault there (the file cut
// meanwhile) is skipped by the handler.
void store_word(volatile unsigned* at, unsigned v);
__asm__(".text\n.p2align 4\n.globl store_word\n.type store_word, %function\nstore_word:\n"
        "    str w1, [x0]\n    ret\n");

static void finish(void) {
    g_finished = 1;
    sc(SYS_futex, &g_finished, 1 /* WAKE */, 1, 0, 0, 0);
    sc(SYS_exit, 0);
}

static void cut_and_grow(void) {
    while (!g_done) {
        set_length(g_fd, 0);
        set_length(g_fd, 2 * PG);
        write_at(g_fd, g_words, sizeof g_words, PG);
    }
    finish();
}

static void copy_and_drop(void) {
    for (unsigned i = 0; !g_done; i++) {
        set_length(g_fd, 2 * PG);
        write_at(g_fd, g_words, sizeof g_words, PG);
        store_word((volatile unsigned*)(g_private + PG + 20), i & 1 ? ADDS_X0_1 : ADD_X0_1);
        set_length(g_fd, PG);
        sc(SYS_madvise, g_private + PG, PG, MADV_DONTNEED_);
    }
    finish();
}

int main(void) {
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 4 /* SIGILL */, 11 /* SIGSEGV */, 0});
    // mov x0, #0; ADDS times add x0, x0, #1; ret.
    g_words[0] = MOV_X0_0;
    for (int i = 1; i <= ADDS; i++) g_words[i] = ADD_X0_1;
    g_words[ADDS + 1] = RET;
    static const char path[] = "code-race";
    for (int kind = 0; kind < 2; kind++) {
        g_fd = open_empty(path);
        set_length(g_fd, 2 * PG);
        write_at(g_fd, g_words, sizeof g_words, PG);
        char* run;
        volatile unsigned* rewrite = 0;
        if (kind == 0) {
            run = (char*)sc(SYS_mmap, 0, 2 * PG, PROT_R | PROT_X, MAP_SHARED_, g_fd, 0);
            rewrite = (volatile unsigned*)((char*)sc(SYS_mmap, 0, 2 * PG, PROT_R | PROT_W, MAP_SHARED_, g_fd, 0) + PG + 20);
        } else {
            run = g_private = (char*)sc(SYS_mmap, 0, 2 * PG, PROT_R | PROT_W | PROT_X, MAP_PRIV, g_fd, 0);
        }
        g_code = (unsigned long)run + PG;
        g_done = g_finished = 0;
        spawn_thread(kind == 0 ? cut_and_grow : copy_and_drop, g_stack + sizeof g_stack);
        long other = 0;
        for (int i = 0; i < CALLS; i++) {
            if (rewrite) store_word(rewrite, i & 1 ? ADDS_X0_1 : ADD_X0_1);
            const long r = ((long (*)(void))g_code)();
            if (r != ADDS && r != -1) other++;
        }
        g_done = 1;
        wait_flag(&g_finished);
        puts_(kind == 0 ? "shared map, the file cut and grown" : "private map, its copied page dropped past the end");
        line(": calls", CALLS);
        line("  results other than the code's count or a stop", other);
        sc(SYS_munmap, run, 2 * PG);
        if (rewrite) sc(SYS_munmap, (char*)rewrite - PG - 20, 2 * PG);
        sc(SYS_close, g_fd);
    }
    remove_file(path);
    return 0;
}
