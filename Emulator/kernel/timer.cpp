#include "Emulator/kernel/timer.h"

#include <sys/syscall.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

static void check_clock(clockid_t clockid) {
    if (!(clockid == CLOCK_MONOTONIC || clockid == CLOCK_REALTIME)) {
        fprintf(stderr, "timer: assertion failed: clockid == CLOCK_MONOTONIC || clockid == CLOCK_REALTIME\n");
        abort();
    }
}

struct timespec timespec_now(clockid_t clock) {
    check_clock(clock);
    struct timespec now;
    clock_gettime(clock, &now);
    return now;
}

static struct timespec normalize(struct timespec ts) {
    while (ts.tv_nsec >= 1000000000) {
        ts.tv_nsec -= 1000000000;
        ts.tv_sec++;
    }
    while (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec--;
    }
    return ts;
}

struct timespec timespec_add(struct timespec a, struct timespec b) {
    return normalize({a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec});
}

struct timespec timespec_subtract(struct timespec a, struct timespec b) {
    return normalize({a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec});
}

bool timespec_positive(struct timespec ts) { return ts.tv_sec > 0 || (ts.tv_sec == 0 && ts.tv_nsec > 0); }

struct timer* timer_new(clockid_t clock, timer_callback_t callback, void* data) {
    auto* t = static_cast<struct timer*>(calloc(1, sizeof(struct timer)));
    if (!t) return nullptr;
    t->clock = clock;
    t->callback = callback;
    t->data = data;
    lock_init(&t->lock);
    return t;
}

static void* timer_thread(void* arg) {
    auto* t = static_cast<struct timer*>(arg);
    lock(&t->lock);
    bool fired = false;
    for (;;) {
        struct timespec remaining = timespec_subtract(t->end, timespec_now(t->clock));
        if (!t->active) break;
        // A periodic timer whose interval is shorter than a pass takes (the
        // callback and its signal) is always behind: it still sleeps, at
        // the least the host's shortest, and so lets go of its lock between
        // passes, or a read, a change or a delete of it, and whatever waits
        // on those, would wait for ever. The expiries it sleeps through are
        // the next pass's missed ones.
        if (fired && !timespec_positive(remaining)) remaining = {0, 1};
        bool stopped = false;
        while (timespec_positive(remaining)) {
            // A change made once the lock is let go ends the sleep, however
            // soon after it comes (its SIGUSR1 could come before the sleep).
            // A wake-up that is no change sleeps on for what is left, which
            // the sleep writes back, not for the whole time again.
            struct seen {
                struct timer* t;
                unsigned changes;
            } seen = {t, t->changes};
            unlock(&t->lock);
            host_call_unless_woken(
                [](void* p) {
                    auto* s = static_cast<struct seen*>(p);
                    return __atomic_load_n(&s->t->changes, __ATOMIC_SEQ_CST) != s->changes;
                },
                &seen, -1, 0, SYS_nanosleep, (long)&remaining, (long)&remaining);
            lock(&t->lock);
            if (!t->active) {
                stopped = true;
                break;
            }
            remaining = timespec_subtract(t->end, timespec_now(t->clock));
        }
        if (stopped) break;
        // A periodic timer that fell behind fires once for every expiry
        // that has passed, telling the callback how many it missed (a
        // POSIX timer counts them as overruns), and goes on at its next
        // expiry after now, rather than firing back to back until it has
        // caught up.
        t->missed = 0;
        uint64_t period = 0;
        if (timespec_positive(t->interval)) {
            period = (uint64_t)t->interval.tv_sec * 1000000000ull + (uint64_t)t->interval.tv_nsec;
            struct timespec late = timespec_subtract(timespec_now(t->clock), t->end);
            if (timespec_positive(late))
                t->missed = ((uint64_t)late.tv_sec * 1000000000ull + (uint64_t)late.tv_nsec) / period;
        }
        t->callback(t->data);
        fired = true;
        if (!t->active || !timespec_positive(t->interval)) break;
        t->start = t->end;
        // (Expiries that pass while the callback runs are the next pass's
        // missed ones.)
        uint64_t ahead = (t->missed + 1) * period;
        t->end = timespec_add(t->end, {(time_t)(ahead / 1000000000ull), (long)(ahead % 1000000000ull)});
    }
    t->running = false;
    if (t->dead) {
        unlock(&t->lock);
        lock_destroy(&t->lock);
        free(t);
    } else {
        unlock(&t->lock);
    }
    return nullptr;
}

int timer_set(struct timer* t, struct timer_spec spec, struct timer_spec* old) {
    lock(&t->lock);
    struct timespec now = timespec_now(t->clock);
    if (old) {
        old->value = timespec_subtract(t->end, now);
        old->interval = t->interval;
    }
    t->start = now;
    t->end = timespec_add(now, spec.value);
    t->interval = spec.interval;
    t->active = spec.value.tv_sec != 0 || spec.value.tv_nsec != 0;
    if (t->running) {
        __atomic_add_fetch(&t->changes, 1, __ATOMIC_SEQ_CST);
        pthread_kill(t->thread, SIGUSR1);
    } else if (t->active) {
        t->running = true;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&t->thread, &attr, timer_thread, t) != 0) t->running = false;
        pthread_attr_destroy(&attr);
    }
    unlock(&t->lock);
    return 0;
}

void timer_free(struct timer* t) {
    lock(&t->lock);
    t->active = false;
    if (t->running) {
        t->dead = true;
        __atomic_add_fetch(&t->changes, 1, __ATOMIC_SEQ_CST);
        pthread_kill(t->thread, SIGUSR1);
        unlock(&t->lock);
        return;
    }
    unlock(&t->lock);
    lock_destroy(&t->lock);
    free(t);
}
