// Code of a file's shared map, run (so translated) and then cut from under
// it by the process itself: the next call stops with SIGBUS at its first
// instruction, as on Linux, rather than running the code as it was; once
// the file holds other code, a call runs that.
#include "rt.h"
RT_START

enum { PG = 4096, PROT_RX = 5, MAP_SHARED_ = 1, MOV_X0 = 0xd2800000, RET = 0xd65f03c0 };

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

int main(void) {
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 11 /* SIGSEGV */, 4 /* SIGILL */, 0});
    static const char path[] = "/tmp/cut-code";
    const long fd = open_empty(path);
    set_length(fd, PG);
    write_routine(fd, 7);
    g_code = (unsigned long)sc(SYS_mmap, 0, PG, PROT_RX, MAP_SHARED_, fd, 0);
    long (*routine)(void) = (long (*)(void))g_code;
    long r = 0;
    for (int i = 0; i < 3; i++) r += routine();
    line("three calls before the cut", r);
    set_length(fd, 0);
    line("a call after the cut", routine());
    set_length(fd, PG);
    write_routine(fd, 9);
    line("a call once the file holds other code", routine());
    remove_file(path);
    return 0;
}
