// A handler whose frame cannot be written: the alternate stack points at
// unmapped memory. The process ends with SIGSEGV instead of looping.
#include "rt.h"
RT_START

static void handler(int s, void* i, void* u) {
    (void)s;
    (void)i;
    (void)u;
    puts_("handler ran\n");
}

int main(void) {
    struct {
        void* sp;
        int flags;
        int pad;
        size_t size;
    } ss = {(void*)0x1000, 0, 0, 65536};
    sc(SYS_sigaltstack, &ss, 0);
    struct ksigaction sa = {handler, 4 | 0x08000000, 0, 0};
    sc(SYS_rt_sigaction, 11, &sa, 0, 8);
    sc(SYS_rt_sigaction, 10, &sa, 0, 8);
    puts_("before\n");
    sc(SYS_kill, sc(SYS_getpid), 10);
    puts_("not reached\n");
    return 0;
}
