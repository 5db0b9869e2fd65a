// Traced by the ptrace test program: a fixed series of system calls, with
// nothing of a C library's start before them.
#include "rt.h"
RT_START

static char message[] = "tracee says hi\n";

int main(void) {
    sc(SYS_write, 1, message, slen(message));  // its tracer rewrites the text
    sc(SYS_write, 1, "skipped\n", 8);           // and skips this call
    line("getppid", sc(173));                   // and changes this result
    line("close", sc(SYS_close, -1));
    sc(SYS_kill, sc(SYS_getpid), 10);           // SIGUSR1, which the tracer drops
    puts_("survived SIGUSR1\n");
    long pid = sc(SYS_clone, 17, 0, 0, 0, 0);
    if (pid == 0) sc(SYS_exit_group, 7);
    int status = 0;
    sc(SYS_wait4, pid, &status, 0, 0);
    line("child status", status);
    return 42;
}
