// The tracer of the programs that act on a traced child as it enters a
// system call (a signal sent at the entry, what the call waits for given
// at its next): runs `pid`, stopped at its first SIGSTOP, from call to
// call, hands each entry to `at_entry` and passes any other stop's signal
// on. A child that waits for ever is killed after some 10 s, with "  still
// waiting" printed.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <linux/ptrace.h>
#include <unistd.h>

static void trace_entries(pid_t pid, void (*at_entry)(pid_t pid, const struct ptrace_syscall_info* info, void* arg),
                          void* arg) {
    int status, sig = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, 0, sig);
        sig = 0;
        int i = 0;
        while (waitpid(pid, &status, WNOHANG) == 0 && i++ < 1000) usleep(10000);
        if (i > 1000) {
            printf("  still waiting\n");
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        if (!WIFSTOPPED(status)) return;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            struct ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY)
                at_entry(pid, &info, arg);
        } else {
            sig = WSTOPSIG(status);
        }
    }
}
