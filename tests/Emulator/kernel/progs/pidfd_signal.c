// Signals sent through a pidfd: to a child that waits, with a record of the
// sender's, to one that has ended (before and after it is reaped), and the
// errors of bad flags, descriptors, signals and records.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Sends signals through pidfds and prints each answer as 0 or a negative errno. The targets are a
// child waiting in pause, a child that has already exited, and the process itself. What a handler
// received comes back as text through one pipe, which main reads before it goes on to the next
// step.
static int send(int pidfd, int sig, siginfo_t* info, unsigned flags) {
    return syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags) < 0 ? -errno : 0;
}
static int pidfd_open(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

static int report_fd = -1;
static void on_usr1(int sig, siginfo_t* si, void* uc) {
    (void)uc;
    // Leaves signal number, code and value in the pipe without a terminator, so main zeroes its
    // buffer before later reads.
    char line[64];
    int n = snprintf(line, sizeof line, "%d %d %d", sig, si->si_code, si->si_value.sival_int);
    write(report_fd, line, (size_t)n);
}

static void status(const char* what, int st) {
    if (WIFSIGNALED(st))
        printf("%s: killed by %d\n", what, WTERMSIG(st));
    else
        printf("%s: exit %d\n", what, WEXITSTATUS(st));
}

int main(void) {
    alarm(20);  // (a handler's report that never comes ends the run, not the test's time)
    int p[2];
    pipe(p);
    pid_t c = fork();
    if (c == 0) {
        report_fd = p[1];
        struct sigaction sa = {0};
        sa.sa_sigaction = on_usr1;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGUSR1, &sa, NULL);
        // Tells main that the handler is in place; a SIGUSR1 before that would kill the child.
        write(p[1], "r", 1);
        for (;;) pause();
    }
    char ready;
    read(p[0], &ready, 1);
    int fd = pidfd_open(c);
    printf("signal 0: %d\n", send(fd, 0, NULL, 0));
    printf("bad flags: %d\n", send(fd, SIGTERM, NULL, 8));
    printf("bad signal: %d\n", send(fd, 65, NULL, 0));
    printf("not a pidfd: %d, closed %d\n", send(p[0], SIGTERM, NULL, 0), send(999, SIGTERM, NULL, 0));
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = SIGUSR1;
    si.si_code = SI_QUEUE;
    si.si_value.sival_int = 42;
    // The record names SIGUSR1 but the call names SIGUSR2, and the two must agree.
    printf("record of another signal: %d\n", send(fd, SIGUSR2, &si, 0));
    printf("bad record: %d\n", send(fd, SIGUSR1, (siginfo_t*)8, 0));
    si.si_code = SI_USER;
    // Codes of zero and above, such as SI_USER, are the kernel's own, so a process may not claim
    // them towards another.
    printf("record claiming kill: %d\n", send(fd, SIGUSR1, &si, 0));
    si.si_code = SI_QUEUE;
    printf("record of sigqueue: %d\n", send(fd, SIGUSR1, &si, 0));
    char got[64] = {0};
    // Blocks until the handler has written, so the report is in before SIGTERM ends the child.
    read(p[0], got, sizeof got - 1);
    printf("child handled: %s\n", got);
    printf("SIGTERM: %d\n", send(fd, SIGTERM, NULL, 0));
    int st;
    waitpid(c, &st, 0);
    status("child", st);
    printf("after reaping: %d\n", send(fd, SIGTERM, NULL, 0));
    close(fd);

    c = fork();
    if (c == 0) _exit(7);
    fd = pidfd_open(c);
    siginfo_t w;
    // WNOWAIT waits for the exit but leaves the child a zombie, so the next send meets an ended,
    // unreaped process and waitpid can still collect status 7.
    waitid(P_PID, c, &w, WEXITED | WNOWAIT);
    printf("ended, not reaped: %d\n", send(fd, SIGKILL, NULL, 0));
    waitpid(c, &st, 0);
    status("ended child", st);
    printf("reaped: %d\n", send(fd, SIGKILL, NULL, 0));
    close(fd);

    // To itself: a record claiming kill is the caller's own to send.
    report_fd = p[1];
    struct sigaction sa = {0};
    sa.sa_sigaction = on_usr1;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, NULL);
    fd = pidfd_open(getpid());
    si.si_code = SI_USER;
    si.si_value.sival_int = 9;
    printf("self with a record claiming kill: %d\n", send(fd, SIGUSR1, &si, 0));
    memset(got, 0, sizeof got);
    read(p[0], got, sizeof got - 1);
    printf("handled: %s\n", got);
    printf("self without a record: %d\n", send(fd, SIGUSR1, NULL, 0));
    memset(got, 0, sizeof got);
    read(p[0], got, sizeof got - 1);
    // Four characters hold signal and code, as in "10 0"; the value is cut off because this send
    // supplied none.
    printf("handled: %.4s\n", got);
    return 0;
}
