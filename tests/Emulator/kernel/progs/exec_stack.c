// A nested function whose address escapes runs through a trampoline the
// compiler builds on the stack, so the program is marked as needing an
// executable stack; the loader must honour that mark, also for the stack
// pages the program grows into later.
#include <stdio.h>
#include <string.h>

static int apply(int (*f)(int), int v) { return f(v); }

static int nested(int base) {
    int add(int x) { return x + base; }
    return apply(add, 2);
}

static int deep(int levels) {
    volatile char pad[16384];
    memset((char*)pad, levels, sizeof pad);
    if (levels == 0) return nested(40) + pad[0];
    return deep(levels - 1) + pad[1] - levels;
}

int main(void) {
    printf("nested %d\n", nested(40));
    printf("nested deep in the stack %d\n", deep(16));
    return 0;
}
