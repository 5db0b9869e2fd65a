// Code a program ran and then dropped with madvise(DONTNEED) is gone: the
// page reads as zeros and runs as such (an undefined instruction), and new
// code written there runs as written.
#include "rt.h"
RT_START

enum { PROT_R = 1, PROT_W = 2, PROT_X = 4, MAP_PRIV = 2, MAP_ANON = 0x20, MADV_DONTNEED = 4, SYS_madvise = 233 };

int main(void) {
    unsigned* code = (unsigned*)sc(SYS_mmap, 0, 4096, PROT_R | PROT_W | PROT_X, MAP_PRIV | MAP_ANON, -1, 0);
    code[0] = 0x528000e0;  // mov w0, #7
    code[1] = 0xd65f03c0;  // ret
    long (*fn)(void) = (long (*)(void))code;
    long ran = 0;
    for (int i = 0; i < 100; i++) ran += fn();
    line("code ran", ran);
    long dropper = sc(SYS_clone, 17, 0, 0, 0, 0);
    if (dropper == 0) {
        sc(SYS_madvise, code, 4096, MADV_DONTNEED);
        sc(SYS_exit_group, fn());
    }
    int dropped = 0;
    sc(SYS_wait4, dropper, &dropped, 0, 0);
    line("dropped code ends its caller with signal", dropped & 0x7f);
    line("madvise dontneed", sc(SYS_madvise, code, 4096, MADV_DONTNEED));
    line("dropped code reads as zeros", code[0] | code[1]);
    code[0] = 0x52800120;  // mov w0, #9
    code[1] = 0xd65f03c0;
    ran = 0;
    for (int i = 0; i < 100; i++) ran += fn();
    line("new code ran", ran);
    return 0;
}
