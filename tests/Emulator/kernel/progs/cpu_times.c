// The CPU times getrusage and times give: the process's with a thread
// that ended and one that runs on, its reaped children's (a grandchild's
// among them) apart from its own, and none before any child.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Burns known amounts of CPU time in threads, a child and a grandchild, and checks that getrusage,
// times and wait4 charge it to the right account. burn measures itself on the calling thread's
// clock, so a busy host makes it take longer but not count less. The checks compare differences
// against bounds looser than the time burnt, to allow for coarse accounting.
static double thread_cpu(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
// The volatile sum keeps the loop from being optimised away. The clock is read once per 100000
// additions, so a burn runs slightly over, never under.
static void burn(double seconds) {
    volatile unsigned long x = 0;
    double start = thread_cpu();
    while (thread_cpu() - start < seconds)
        for (int i = 0; i < 100000; i++) x += i;
}
static void* burner(void* a) {
    burn(*(double*)a);
    return NULL;
}
static double tv(struct timeval t) { return t.tv_sec + t.tv_usec / 1e6; }
static double self_time(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}
static double children_time(void) {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}
static const char* at_least(double v, double want) { return v >= want ? "at least" : "less"; }

int main(void) {
    struct tms t;
    clock_t e0 = times(&t);
    printf("children before any: %.2f, times %ld\n", children_time(), (long)(t.tms_cutime + t.tms_cstime));
    usleep(200000);
    clock_t e1 = times(NULL);
    // The return value of times is elapsed time, not CPU time: 0.2 s at 100 ticks a second is 20,
    // and the upper bound leaves room for a late wakeup.
    printf("times' ticks over 0.2 s: %s\n", e1 - e0 >= 19 && e1 - e0 <= 40 ? "about 20" : "other");
    double before = self_time(), third = 0.3;
    pthread_t th;
    pthread_create(&th, NULL, burner, &third);
    pthread_join(th, NULL);
    printf("self after a thread burnt 0.3 s: %s 0.25 s more\n", at_least(self_time() - before, 0.25));
    double forever = 1.0;
    pthread_create(&th, NULL, burner, &forever);
    burn(0.05);
    before = self_time();
    // The main thread sleeps, so what the process gains meanwhile comes from the thread still
    // running.
    usleep(400000);
    // (The other thread's share of the 0.4 s is the host's to give.)
    printf("self while another thread burns: %s 0.1 s more\n", at_least(self_time() - before, 0.1));
    // Joined before the next reading, or the rest of its burn would be charged to the process
    // during the child test.
    pthread_join(th, NULL);
    double self = self_time();
    pid_t c = fork();
    if (c == 0) {
        burn(0.3);
        _exit(0);
    }
    struct rusage ru;
    // Reaping is what adds the child's time to the children's total.
    wait4(c, NULL, 0, &ru);
    printf("wait4 of a child that burnt 0.3 s: %s 0.25 s\n", at_least(tv(ru.ru_utime) + tv(ru.ru_stime), 0.25));
    times(&t);
    long hz = sysconf(_SC_CLK_TCK);
    printf("children: %s 0.25 s, times %s\n", at_least(children_time(), 0.25),
           at_least((double)(t.tms_cutime + t.tms_cstime) / hz, 0.25));
    printf("self leaves them out: %s\n", self_time() - self < 0.2 ? "yes" : "no");
    // The total already holds the first child's 0.3 s, so the grandchild is measured as a
    // difference.
    double had = children_time();
    c = fork();
    if (c == 0) {
        pid_t g = fork();
        if (g == 0) {
            burn(0.3);
            _exit(0);
        }
        // Without this wait the grandchild's time would not be folded into its parent's and would
        // never reach the top process.
        waitpid(g, NULL, 0);
        _exit(0);
    }
    wait4(c, NULL, 0, &ru);
    printf("wait4 of a child whose child burnt 0.3 s: %s 0.25 s, children %s 0.25 s more\n",
           at_least(tv(ru.ru_utime) + tv(ru.ru_stime), 0.25), at_least(children_time() - had, 0.25));
    return 0;
}
