// Processes that end while their timers fire as fast as they can: exit must
// not wait on a timer whose expiry waits on exit.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void on_signal(int sig) { (void)sig; }

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 100;
    signal(SIGALRM, on_signal);
    signal(SIGUSR1, on_signal);
    for (int i = 0; i < rounds; i++) {
        pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            struct itimerval it = {{0, 1}, {0, 1}};
            setitimer(ITIMER_REAL, &it, NULL);
            // Every timer a group may hold, each firing every microsecond.
            for (int t = 0; t < 16; t++) {
                struct sigevent ev = {0};
                ev.sigev_notify = SIGEV_SIGNAL;
                ev.sigev_signo = SIGUSR1;
                timer_t id;
                if (timer_create(CLOCK_MONOTONIC, &ev, &id) != 0) break;
                struct itimerspec ts = {{0, 1000}, {0, 1000}};
                timer_settime(id, 0, &ts, NULL);
                if (t == 0 && i % 2) timer_delete(id);
            }
            for (volatile int k = 0; k < 20000; k++) {
            }
            _exit(0);
        }
        int st;
        while (waitpid(pid, &st, 0) < 0) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 3;
    }
    printf("rounds %d\n", rounds);
    return 0;
}
