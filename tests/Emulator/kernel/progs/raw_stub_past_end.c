// A linker's call stub (ADRP, LDR of the GOT word, ADD, BR) on a file map
// whose GOT word lies on the page past the file's end: the call stops at
// the LDR with SIGBUS (BUS_ADRERR) at the word's address, as any load
// there would (a plain load there after an ADD too: the fault is the
// load's, with the ADD done); once the file has grown over that page the
// stub jumps to the word the file holds there.  Shared and private maps.
#include "rt.h"
RT_START

enum { PG = 4096, PROT_R = 1, PROT_X = 4, MAP_SHARED_ = 1, MAP_PRIV = 2 };

static unsigned long g_map;

static void on_signal(int sig, void* info, void* uc) {
    unsigned long* s = signal_report(sig, info, uc, g_map);
    puts_(" x16 ");
    put_num((long)(s[17] - g_map));
    // (The plain load's x0: the ADD before it done.)
    if (s[33] - g_map == 40) {
        puts_(" x0 ");
        put_num((long)s[1]);
    }
    puts_("\n");
    return_minus_one(s);
}

int main(void) {
    catch_signals(on_signal, (const int[]){7 /* SIGBUS */, 11 /* SIGSEGV */, 0});
    static const char path[] = "stub-past-end";
    static const struct {
        const char* name;
        int flags;
    } kinds[] = {{"shared", MAP_SHARED_}, {"private", MAP_PRIV}};
    for (unsigned k = 0; k < sizeof kinds / sizeof kinds[0]; k++) {
        long fd = open_empty(path);
        unsigned code[PG / 4];
        memset(code, 0, sizeof code);
        code[0] = 0xb0000010;  // adrp x16, .+4096 (the next page)
        code[1] = 0xf9400211;  // ldr x17, [x16]
        code[2] = 0x91000210;  // add x16, x16, #0
        code[3] = 0xd61f0220;  // br x17
        code[4] = 0xd28000e0;  // mov x0, #7
        code[5] = 0xd65f03c0;  // ret
        code[8] = 0x91000400;  // add x0, x0, #1
        code[9] = 0xb0000010;  // adrp x16, .+4096
        code[10] = 0xf9400211; // ldr x17, [x16]
        code[11] = 0xd65f03c0; // ret
        line(kinds[k].name, write_at(fd, code, sizeof code, 0));
        char* p = (char*)sc(SYS_mmap, 0, 2 * PG, PROT_R | PROT_X, kinds[k].flags, fd, 0);
        g_map = (unsigned long)p;
        long (*stub)(void) = (long (*)(void))p;
        line("  call with the GOT word past the end", stub());
        line("  again", stub());
        long (*plain)(long) = (long (*)(long))(p + 32);
        line("  a plain load there", plain(41));
        // The file grown over the GOT word's page, the word naming the
        // mov/ret after the stub.
        unsigned long word = (unsigned long)p + 16;
        set_length(fd, 2 * PG);
        write_at(fd, &word, 8, PG);
        line("  call once the word is in the file", stub());
        sc(SYS_munmap, p, 2 * PG);
        sc(SYS_close, fd);
    }
    remove_file(path);
    return 0;
}
