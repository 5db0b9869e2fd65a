// The CPU clocks: a thread's counts only its own work, the process's the
// work of all its threads, also of one that has ended; both tick in
// nanoseconds.
#include <pthread.h>
#include <stdio.h>
#include <time.h>

static long long ns(clockid_t c) {
    struct timespec t;
    if (clock_gettime(c, &t) != 0) return -1;
    return t.tv_sec * 1000000000ll + t.tv_nsec;
}

static volatile unsigned long sink;
static void spin(long long cpu_ns) {  // burns this thread's CPU time
    long long start = ns(CLOCK_THREAD_CPUTIME_ID);
    while (ns(CLOCK_THREAD_CPUTIME_ID) - start < cpu_ns)
        for (int i = 0; i < 10000; i++) sink += (unsigned long)i * i;
}

static void* worker(void* arg) {
    (void)arg;
    spin(200000000);  // 0.2 s
    return 0;
}

int main(void) {
    struct timespec r;
    printf("res %d %ld %d %ld\n", clock_getres(CLOCK_THREAD_CPUTIME_ID, &r), r.tv_nsec,
           clock_getres(CLOCK_PROCESS_CPUTIME_ID, &r), r.tv_nsec);
    long long t0 = ns(CLOCK_THREAD_CPUTIME_ID), p0 = ns(CLOCK_PROCESS_CPUTIME_ID);
    printf("readable %d %d\n", t0 >= 0, p0 >= t0);
    pthread_t t;
    pthread_create(&t, 0, worker, 0);
    pthread_join(t, 0);
    long long t1 = ns(CLOCK_THREAD_CPUTIME_ID), p1 = ns(CLOCK_PROCESS_CPUTIME_ID);
    // The main thread only waited; the process has the worker's 0.2 s.
    printf("thread apart %d process has worker %d\n", t1 - t0 < 100000000, p1 - p0 >= 190000000);
    spin(50000000);
    long long t2 = ns(CLOCK_THREAD_CPUTIME_ID), p2 = ns(CLOCK_PROCESS_CPUTIME_ID);
    printf("thread counts own %d process follows %d\n", t2 - t1 >= 50000000, p2 - p1 >= 50000000);
    return 0;
}
