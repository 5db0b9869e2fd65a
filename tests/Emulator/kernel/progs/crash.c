// Debugged by the gdb test: main calls down two frames and the last one
// writes through a null pointer.
#include <stdio.h>

int* volatile where_to;

__attribute__((noinline)) void store(int v) { *where_to = v; }
__attribute__((noinline)) void level(int v) {
    store(v + 1);
    __asm__ volatile("" ::: "memory");
}

int main(void) {
    puts("about to crash");
    fflush(stdout);
    level(41);
    return 0;
}
