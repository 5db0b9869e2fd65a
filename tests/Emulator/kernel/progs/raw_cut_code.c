// Code of a file's shared map, run (so translated) and then cut from under
// it by the process itself: the next call stops with SIGBUS at its first
// instruction, as on Linux, rather than running the code as it was; once
// the file holds other code, a call runs that.
// A routine that calls, by a direct branch, one on the file's next page
// (run until the branch is a link straight into the callee's translation)
// stops at the callee when only that page is cut.
// The cuts are made with ftruncate, or with the argument "name" by
// truncate(2) of the file's name, with "open" by an open for writing with
// O_TRUNC, or with "read" by an open for reading only with O_TRUNC (an open
// cuts the file to nothing: it is grown back to the length and the code
// below the length written again).
#include "rt.h"
RT_START

enum {
    PG = 4096,
    PROT_RX = 5,
    MAP_SHARED_ = 1,
    MOV_X0 = 0xd2800000,
    RET = 0xd65f03c0,
    BL = 0x94000000,
    MOV_X9_X30 = 0xaa1e03e9,
    MOV_X30_X9 = 0xaa0903fe,
};

static unsigned long g_code;

static void on_signal(int sig, void* info, void* uc) {
    unsigned long* s = sigcontext_words(uc);
    line("  signal", sig);
    line("  code", ((int*)info)[2]);
    line("  address from the code", (long)(*(unsigned long*)((char*)info + 16) - g_code));
    line("  pc from the code", (long)(s[33] - g_code));
    return_minus_one(s);
}

// A routine that answers n, written into the file.
static void write_routine(long fd, unsigned n) {
    const unsigned words[2] = {MOV_X0 | n << 5, RET};
    write_at(fd, words, sizeof words, 0);
}

static const char path[] = "cut-code";
static char g_how;  // 'f', 'n' (by name), 'o' (by an open) or 'r' (by an open for reading)

// Cuts the file to `length`, `kept` its first bytes.
static void cut(long fd, unsigned long length, const void* kept, size_t kept_size) {
    if (g_how == 'n') {
        sc(45 /* truncate */, path, length);
    } else if (g_how == 'o' || g_how == 'r') {
        const long access = g_how == 'o' ? 1 /* O_WRONLY */ : 0 /* O_RDONLY */;
        sc(SYS_close, sc(56 /* openat */, -100, path, access | 01000 /* O_TRUNC */, 0));
        // (Only an open that did not cut shows a line here.)
        const long left = sc(62 /* lseek */, fd, 0, 2 /* SEEK_END */);
        if (left != 0) line("  bytes the open left", left);
        set_length(fd, length);
        write_at(fd, kept, kept_size, 0);
    } else {
        set_length(fd, length);
    }
}

int main_args(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc > 1) g_how = argv[1][0];
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 11 /* SIGSEGV */, 4 /* SIGILL */, 0});
    const long fd = open_empty(path);
    set_length(fd, PG);
    write_routine(fd, 7);
    g_code = (unsigned long)sc(SYS_mmap, 0, PG, PROT_RX, MAP_SHARED_, fd, 0);
    long (*routine)(void) = (long (*)(void))g_code;
    long r = 0;
    for (int i = 0; i < 3; i++) r += routine();
    line("three calls before the cut", r);
    cut(fd, 0, 0, 0);
    line("a call after the cut", routine());
    set_length(fd, PG);
    write_routine(fd, 9);
    line("a call once the file holds other code", routine());

    // f: mov x9, x30; bl g; mov x30, x9; ret, with g (answering 5) at the
    // start of the second page.
    set_length(fd, 0);
    set_length(fd, 2 * PG);
    const unsigned caller[4] = {MOV_X9_X30, BL | (PG - 4) / 4, MOV_X30_X9, RET};
    const unsigned callee[2] = {MOV_X0 | 5 << 5, RET};
    write_at(fd, caller, sizeof caller, 0);
    write_at(fd, callee, sizeof callee, PG);
    g_code = (unsigned long)sc(SYS_mmap, 0, 2 * PG, PROT_RX, MAP_SHARED_, fd, 0);
    routine = (long (*)(void))g_code;
    r = 0;
    for (int i = 0; i < 3; i++) r += routine();
    line("three calls across the pages before the cut", r);
    cut(fd, PG, caller, sizeof caller);
    line("a call after the callee's page was cut", routine());
    remove_file(path);
    return 0;
}
int main(void) { return 0; }
