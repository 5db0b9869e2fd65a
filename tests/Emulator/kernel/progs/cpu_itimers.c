// ITIMER_PROF and ITIMER_VIRTUAL run on the process's CPU time: not while
// it sleeps, with every thread's time counted. Each sends its signal once
// its time is used, again every interval, reads back the time left, is
// disarmed by zero and hands back its old setting; a child does not
// inherit them, and bad arguments are refused.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t prof, vt;

static void on_signal(int sig) {
    if (sig == SIGPROF) prof++;
    if (sig == SIGVTALRM) vt++;
}

static double cpu_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs until the counter reaches n or `limit` seconds of CPU pass; the
// CPU seconds it took.
static double spin_until(volatile sig_atomic_t* counter, int n, double limit) {
    const double start = cpu_now();
    while (*counter < n && cpu_now() - start < limit) {
    }
    return cpu_now() - start;
}

static void arm(int which, long value_us, long interval_us) {
    struct itimerval v = {{interval_us / 1000000, interval_us % 1000000}, {value_us / 1000000, value_us % 1000000}};
    if (setitimer(which, &v, NULL)) printf("setitimer %d failed: %s\n", which, strerror(errno));
}

static long left_us(int which) {
    struct itimerval v;
    getitimer(which, &v);
    return v.it_value.tv_sec * 1000000 + v.it_value.tv_usec;
}

static const char* yes(int b) { return b ? "yes" : "no"; }

static void* spinner(void* arg) {
    (void)arg;
    spin_until(&prof, 1, 2.0);
    return NULL;
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGPROF, &sa, NULL);
    sigaction(SIGVTALRM, &sa, NULL);

    const double armed_at = cpu_now();
    arm(ITIMER_PROF, 50000, 0);
    const long left = left_us(ITIMER_PROF);
    printf("armed for 50 ms, left within it: %s\n", yes(left > 0 && left <= 55000));
    struct timespec nap = {0, 100000000};
    nanosleep(&nap, NULL);
    printf("after sleeping 100 ms: %d signals\n", (int)prof);
    spin_until(&prof, 1, 2.0);
    const double used = cpu_now() - armed_at;
    printf("one signal after at least 50 ms of CPU: %s\n", yes(prof == 1 && used >= 0.049));
    printf("a one-shot over leaves: %ld\n", left_us(ITIMER_PROF));

    prof = 0;
    arm(ITIMER_PROF, 10000, 10000);
    const double periodic = spin_until(&prof, 5, 2.0);
    printf("every 10 ms: 5 signals in at least 50 ms of CPU: %s\n", yes(prof >= 5 && periodic >= 0.049));
    struct itimerval zero = {{0, 0}, {0, 0}}, old;
    setitimer(ITIMER_PROF, &zero, &old);
    const long old_left = old.it_value.tv_sec * 1000000 + old.it_value.tv_usec;
    printf("disarmed: it was every %ld us, with up to 10 ms left: %s\n",
           old.it_interval.tv_sec * 1000000 + old.it_interval.tv_usec, yes(old_left > 0 && old_left <= 15000));
    const int before = prof;
    spin_until(&prof, before + 1, 0.05);
    printf("after the disarm: %d more\n", (int)prof - before);

    arm(ITIMER_VIRTUAL, 30000, 0);
    const double virt = spin_until(&vt, 1, 2.0);
    printf("SIGVTALRM after at least 20 ms of CPU: %s\n", yes(vt == 1 && virt >= 0.02));

    // Another thread's time counts: the main thread only waits.
    prof = 0;
    arm(ITIMER_PROF, 50000, 0);
    pthread_t th;
    const double thread_from = cpu_now();
    pthread_create(&th, NULL, spinner, NULL);
    pthread_join(th, NULL);
    printf("a thread's CPU time counts: %s\n", yes(prof == 1 && cpu_now() - thread_from >= 0.049));

    arm(ITIMER_PROF, 5000000, 0);
    arm(ITIMER_VIRTUAL, 5000000, 0);
    pid_t child = fork();
    if (child == 0) {
        printf("a child's timers: %ld %ld\n", left_us(ITIMER_PROF), left_us(ITIMER_VIRTUAL));
        _exit(0);
    }
    waitpid(child, NULL, 0);
    arm(ITIMER_PROF, 0, 0);
    arm(ITIMER_VIRTUAL, 0, 0);
    printf("disarmed both: %ld %ld\n", left_us(ITIMER_PROF), left_us(ITIMER_VIRTUAL));

    struct itimerval bad = {{0, 0}, {0, 1000000}};
    errno = 0;
    int r = setitimer(ITIMER_PROF, &bad, NULL);
    printf("a million microseconds: %d %s\n", r, errno == EINVAL ? "EINVAL" : "?");
    errno = 0;
    r = setitimer(3, &zero, NULL);
    printf("which 3: %d %s\n", r, errno == EINVAL ? "EINVAL" : "?");
    return 0;
}
