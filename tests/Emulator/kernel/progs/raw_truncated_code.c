// Code on a file map's page that truncates the file below its own page
// stops at its next fetch there with SIGBUS (BUS_ADRERR), as a load there
// would; once the file has grown over the page again its new bytes run.
// Each call runs a copy of its own, so that translating the call is the
// last look at the page before that fetch.
#include "rt.h"
RT_START

enum { PG = 4096, PROT_R = 1, PROT_X = 4, MAP_PRIV = 2 };

static unsigned long g_page;

static void on_signal(int sig, void* info, void* uc) {
    unsigned long* s = signal_report(sig, info, uc, g_page);
    puts_("\n");
    return_minus_one(s);
}

int main(void) {
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 0});
    static const char path[] = "truncated-code";
    long fd = open_empty(path);
    // fn(x0 fd, x1 length): ftruncate(fd, length), then mov x0, #5; ret.
    // Copies 32 bytes apart on the file's second page.
    unsigned code[PG / 4];
    memset(code, 0, sizeof code);
    for (int i = 0; i < 8; i++) {
        code[8 * i] = 0xd28005c8;      // mov x8, #46
        code[8 * i + 1] = 0xd4000001;  // svc #0
        code[8 * i + 2] = 0xd28000a0;  // mov x0, #5
        code[8 * i + 3] = 0xd65f03c0;  // ret
    }
    long wrote = set_length(fd, 2 * PG) == 0 ? write_at(fd, code, sizeof code, PG) : -1;
    line("written", wrote);
    char* p = (char*)sc(SYS_mmap, 0, 2 * PG, PROT_R | PROT_X, MAP_PRIV, fd, 0);
    g_page = (unsigned long)p + PG;
    int copy = 0;
#define RUN(length) ((long (*)(long, long))(p + PG + 32 * copy++))(fd, length)
    line("file kept its length", RUN(2 * PG));
    line("file cut below the running page", RUN(PG));
    // Grown again, the page is zeros until the code is written back.
    set_length(fd, 2 * PG);
    write_at(fd, code, sizeof code, PG);
    line("code written back", RUN(2 * PG));
    line("file cut again", RUN(PG));
    remove_file(path);
    return 0;
}
