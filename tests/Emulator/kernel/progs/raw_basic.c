/*
 * Prints whether the pid is positive, not its varying value.
 */
#include "rt.h"
RT_START

int main(void) {
    puts_("raw hello\n");
    line("pid is positive:", sc(SYS_getpid) > 0);
    return 3;
}
