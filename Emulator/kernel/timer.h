// One-shot and periodic timers, each running on a detached host thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>
#include "Emulator/kernel/sync.h"

struct timer_spec {
    struct timespec value;
    struct timespec interval;
};

typedef void (*timer_callback_t)(void* data);

struct timer {
    clockid_t clock;
    struct timespec start;
    struct timespec end;
    struct timespec interval;
    bool active;
    bool running;
    pthread_t thread;
    timer_callback_t callback;
    void* data;
    struct lock lock;
    bool dead;
    // Counts the changes the timer's thread must look at (set, freed).
    unsigned changes;
    // The expiries before the one the callback is called for that had
    // passed too when the thread woke (lock held): the callback is called
    // once for them all.
    uint64_t missed;
};

// clock must be CLOCK_MONOTONIC or CLOCK_REALTIME.  nullptr when out of memory.
struct timer* timer_new(clockid_t clock, timer_callback_t callback, void* data);
int timer_set(struct timer* t, struct timer_spec spec, struct timer_spec* old);
void timer_free(struct timer* t);

struct timespec timespec_now(clockid_t clock);
struct timespec timespec_add(struct timespec a, struct timespec b);
struct timespec timespec_subtract(struct timespec a, struct timespec b);
bool timespec_positive(struct timespec ts);
