// Code that takes PROT_EXEC from the page it runs on stops at the next
// instruction it fetches there (SIGSEGV, SEGV_ACCERR at that instruction),
// code that takes it from the next page stops where it runs into that page,
// and both run on once the page is executable again.  The routines live in
// two pages the program writes; each makes its own mprotect call, so the
// fetch right after the call is the first under the new protection, and
// each call on the first page runs a copy of its own, so that translating
// the call is the last look at the page before that fetch.
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_W = 2, PROT_X = 4, PG = 4096 };

static unsigned long g_page;

static void segv_handler(int sig, void* info, void* uc) {
    unsigned long* s = signal_report(sig, info, uc, g_page);
    puts_("\n");
    return_minus_one(s);
}

// fn(x0 page, x1 prot): mprotect(page, 4096, prot), then what follows.
static const unsigned kProtect[] = {
    0xaa0103e2,  // mov x2, x1
    0xd2820001,  // mov x1, #4096
    0xd2801c48,  // mov x8, #226
    0xd4000001,  // svc #0
};

int main(void) {
    catch_signals(segv_handler, (const int[]){11 /* SIGSEGV */, 0});
    unsigned* p = (unsigned*)sc(SYS_mmap, 0, 2 * PG, PROT_R | PROT_W | PROT_X, 0x22, -1, 0);
    g_page = (unsigned long)p;
    // Copies on the first page, 32 bytes apart: the call, then
    // mov x0, #5; ret.
    for (int i = 0; i < 8; i++) {
        memcpy(p + 8 * i, kProtect, sizeof kProtect);
        p[8 * i + 4] = 0xd28000a0;
        p[8 * i + 5] = 0xd65f03c0;
    }
    // At the first page's end: the call, running on into the second page's
    // mov x0, #6; ret.
    unsigned* end = p + PG / 4 - 4;
    memcpy(end, kProtect, sizeof kProtect);
    p[PG / 4] = 0xd28000c0;
    p[PG / 4 + 1] = 0xd65f03c0;
    int copy = 0;
#define OWN(prot) ((long (*)(void*, long))(p + 8 * copy++))(p, prot)
    long (*next)(void*, long) = (long (*)(void*, long))end;
    char* second = (char*)p + PG;

    line("own page kept executable", OWN(PROT_R | PROT_W | PROT_X));
    line("own page kept executable again", OWN(PROT_R | PROT_X));
    line("own page without exec", OWN(PROT_R));
    sc(SYS_mprotect, p, PG, PROT_R | PROT_X);
    line("own page executable again", OWN(PROT_R | PROT_X));
    line("own page without exec again", OWN(PROT_R | PROT_W));
    sc(SYS_mprotect, p, PG, PROT_R | PROT_X);
    line("own page execute only", OWN(PROT_X));
    line("own page without exec once more", OWN(PROT_W));
    sc(SYS_mprotect, p, PG, PROT_R | PROT_X);

    line("next page kept executable", next(second, PROT_R | PROT_X));
    line("next page without exec", next(second, PROT_R));
    line("next page without exec still", next(second, PROT_R | PROT_W));
    line("next page executable again", next(second, PROT_X));
    return 0;
}
