// getitimer of the interval timer: unarmed, armed with an interval, after a
// one-shot expiry and once disarmed, the two CPU-time timers never armed,
// and a bad timer and a bad record.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

static volatile int alarms;
static void on_alarm(int sig) { (void)sig, alarms++; }

static void show(const char* what, int which) {
    struct itimerval v;
    // On failure r is -1 and the errno is printed negated; the rest of the line still reads v.
    int r = getitimer(which, &v);
    printf("%s: %d, interval %ld.%06ld, ", what, r < 0 ? -errno : r, (long)v.it_interval.tv_sec,
           (long)v.it_interval.tv_usec);
    long us = v.it_value.tv_sec * 1000000L + v.it_value.tv_usec;
    // A zero it_value means the timer is disarmed. Time left varies between runs, so only a range
    // is printed: 9.99 s falls in the first, 0.15 s in the second.
    if (us == 0)
        printf("not running\n");
    else
        printf("running, %s\n", us > 9000000 && us <= 10000000 ? "9 to 10 s left" : us <= 200000 ? "within the interval" : "other");
}

int main(void) {
    signal(SIGALRM, on_alarm);
    show("unarmed", ITIMER_REAL);
    struct itimerval v = {{0, 200000}, {10, 0}}, old;
    setitimer(ITIMER_REAL, &v, NULL);
    show("armed", ITIMER_REAL);
    v.it_value.tv_sec = 0;
    v.it_value.tv_usec = 50000;
    // The interval is still 200 ms, so expiries come at about 50 and 250 ms; after the second, at
    // most 200 ms can be left.
    setitimer(ITIMER_REAL, &v, &old);
    while (alarms < 2) pause();
    show("after two expiries", ITIMER_REAL);
    // With a zero interval the timer isn't reloaded, so it reads as not running after its one
    // expiry.
    struct itimerval one = {{0, 0}, {0, 50000}};
    setitimer(ITIMER_REAL, &one, NULL);
    while (alarms < 3) pause();
    show("one-shot expired", ITIMER_REAL);
    // Arms it again, so that the zero value below has a running timer to stop.
    setitimer(ITIMER_REAL, &v, NULL);
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    show("disarmed", ITIMER_REAL);
    show("virtual", ITIMER_VIRTUAL);
    show("prof", ITIMER_PROF);
    // The which values run from 0 to 2, so 3 is the first invalid one.
    printf("bad timer: %ld\n", syscall(SYS_getitimer, 3, &v) < 0 ? -(long)errno : 0L);
    printf("bad record: %ld\n", syscall(SYS_getitimer, ITIMER_REAL, (void*)8) < 0 ? -(long)errno : 0L);
    return 0;
}
