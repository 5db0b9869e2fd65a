// A periodic timer whose thread wakes late fires once for every expiry that
// has passed and tells its callback how many it missed, so that counts kept
// from it (a POSIX timer's overruns) hold one for every period.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "Emulator/kernel/sync.h"
#include "Emulator/kernel/timer.h"

namespace {

struct fired {
    struct timer* t = nullptr;
    std::atomic<int> calls{0};
    std::atomic<uint64_t> missed{0};
};

void on_fire(void* p) {
    auto* f = static_cast<fired*>(p);
    f->missed += f->t->missed;
    // The first call holds the thread up for some thirty periods.
    if (f->calls++ == 0) usleep(30000);
}

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

TEST(KernelTimer, ALateTimerCountsTheExpiriesItMissed) {
    install_sigusr1_handler();
    fired f;
    f.t = timer_new(CLOCK_MONOTONIC, on_fire, &f);
    ASSERT_NE(f.t, nullptr);
    const struct timespec ms = {0, 1000000};
    double from = now_s();
    timer_set(f.t, {ms, ms}, nullptr);
    usleep(150000);
    // Stopped; the expiries up to here were each fired or counted as missed.
    timer_set(f.t, {{0, 0}, {0, 0}}, nullptr);
    double periods = (now_s() - from) / 1e-3;
    uint64_t counted = (uint64_t)f.calls.load() + f.missed.load();
    EXPECT_GT(f.missed.load(), 20u);
    // (The thread may not have woken for the last few before the stop.)
    EXPECT_GE((double)counted, periods * 0.9);
    EXPECT_LE((double)counted, periods + 1);
    timer_free(f.t);
}
