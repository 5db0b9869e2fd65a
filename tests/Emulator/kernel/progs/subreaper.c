// A process marked to take in orphans (PR_SET_CHILD_SUBREAPER) becomes the
// parent of its descendants' children when their parent ends, a running
// one and one that ended first alike, and reaps them; the mark is not
// given to its children.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    // SIGCHLD stays pending, to be read with what it tells.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    int on = -1;
    prctl(PR_GET_CHILD_SUBREAPER, &on);
    printf("marked before: %d\n", on);
    printf("mark: %d\n", prctl(PR_SET_CHILD_SUBREAPER, 1));
    prctl(PR_GET_CHILD_SUBREAPER, &on);
    printf("marked after: %d\n", on);
    pid_t top = getpid();
    int report[2];
    pipe(report);
    pid_t mid = fork();
    if (mid == 0) {
        int o = -1;
        prctl(PR_GET_CHILD_SUBREAPER, &o);
        // One grandchild ends at once and is not reaped; the other runs on
        // past its parent's end.
        pid_t ended = fork();
        if (ended == 0) _exit(5);
        write(report[1], &ended, sizeof ended);
        pid_t was = getpid();
        pid_t running = fork();
        if (running == 0) {
            for (int i = 0; i < 5000 && getppid() == was; i++) usleep(1000);
            char line[64];
            int n = snprintf(line, sizeof line, "the running one's parent is the marked process: %d\n",
                             getppid() == top);
            write(report[1], line, n);
            _exit(7);
        }
        siginfo_t si;
        waitid(P_PID, ended, &si, WEXITED | WNOWAIT);  // ended, left unreaped
        _exit(o == 0 ? 3 : 4);
    }
    close(report[1]);
    int st;
    waitpid(mid, &st, 0);
    printf("the middle one (not marked) ended: %d\n", WEXITSTATUS(st));
    // The orphan that had ended is told of as it is taken in, before the
    // middle one's own end (whose SIGCHLD then finds one pending).
    pid_t ended;
    read(report[0], &ended, sizeof ended);
    siginfo_t si;
    struct timespec no_wait = {0, 0};
    int got = sigtimedwait(&chld, &si, &no_wait);
    printf("SIGCHLD pending %d, from the orphan that had ended %d, its code %d\n", got == SIGCHLD,
           si.si_pid == ended, si.si_status);
    char line[64] = {0};
    read(report[0], line, sizeof line - 1);
    fputs(line, stdout);
    int codes = 0, reaped = 0;
    pid_t p;
    while ((p = waitpid(-1, &st, 0)) > 0) {
        reaped++;
        codes += WEXITSTATUS(st);
    }
    printf("reaped %d orphans, codes %d\n", reaped, codes);
    return 0;
}
