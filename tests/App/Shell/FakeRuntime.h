/*
 * Stands in for the platform runtime so that tests decide when queued blocks and timers run.
 * Blocks given to async wait in a queue, and timers wait on a clock that moves only when advance
 * is called. fire updates the application state, tells the observers and then drains the queue,
 * while advance interleaves due timers with the blocks they queue. The plain public fields are the
 * switches and records that tests set and read directly.
 */
#pragma once
// A hand-driven main queue and clock for the shell's background services.

#include "App/Shell/ShellRuntime.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <map>
#include <vector>

class FakeRuntime final : public HVShellRuntime {
public:
    double clock = 1000;  // uptime
    double wall = 1.7e9;
    HVAppState state = HVAppState::Active;
    double remaining = 1e300;
    bool main = true;
    bool refuseTasks = false;
    bool idle = false;
    std::map<std::int64_t, Block> tasks;  // open background tasks and their expiry
    QStringList taskNames;

    double uptime() override { return clock; }
    // Wall time moves with the uptime clock: after advance(5) from the start, clock is 1005 and
    // this gives 1.7e9 + 5.
    double now() override { return wall + (clock - 1000); }
    bool isMainThread() override { return main; }
    void async(Block b) override { queue.push_back(std::move(b)); }
    TimerID after(double s, Block b) override { return add(s, std::move(b), 0); }
    TimerID every(double s, Block b) override { return add(s, std::move(b), s); }
    void cancel(TimerID id) override { timers.erase(id); }
    HVAppState applicationState() override { return state; }
    double backgroundTimeRemaining() override { return remaining; }
    std::int64_t beginBackgroundTask(const QString& name, Block expiry) override {
        taskNames << name;
        // The name is recorded before the refusal, so taskNames also lists attempts that got no
        // task.
        if (refuseTasks) return kInvalidTask;
        tasks[++nextTask] = std::move(expiry);
        return nextTask;
    }
    void endBackgroundTask(std::int64_t id) override { tasks.erase(id); }
    void setIdleTimerDisabled(bool d) override { idle = d; }
    bool idleTimerDisabled() override { return idle; }
    void observeApplication(std::function<void(HVAppEvent)> o) override { observers.push_back(std::move(o)); }

    void fire(HVAppEvent e) {
        if (e == HVAppEvent::DidBecomeActive) state = HVAppState::Active;
        if (e == HVAppEvent::WillResignActive) state = HVAppState::Inactive;
        if (e == HVAppEvent::DidEnterBackground) state = HVAppState::Background;
        // Observers run from a copy, because one that registers another would otherwise grow the
        // vector being iterated.
        auto copy = observers;
        for (auto& o : copy) o(e);
        drain();
    }
    // Runs queued main-queue blocks until none are left.
    void drain() {
        while (!queue.empty()) {
            // The block leaves the queue before it runs, since it may call async and reallocate
            // the vector.
            Block b = std::move(queue.front());
            queue.erase(queue.begin());
            b();
        }
    }
    // Advances the clock, running due timers in time order.
    void advance(double seconds) {
        const double end = clock + seconds;
        drain();
        for (;;) {
            auto next = std::min_element(timers.begin(), timers.end(),
                                         [](auto& a, auto& b) { return a.second.due < b.second.due; });
            // The small tolerance keeps a timer due exactly at the end from being missed through
            // floating-point rounding.
            if (next == timers.end() || next->second.due > end + 1e-9) break;
            clock = std::max(clock, next->second.due);
            // The timer is copied and then rescheduled or erased before its block runs, so a block
            // may cancel its own timer, and that cancel is final.
            Timer t = next->second;
            if (t.period > 0) next->second.due += t.period;
            else timers.erase(next);
            t.block();
            drain();
        }
        clock = end;
    }
    size_t pendingTimers() const { return timers.size(); }

private:
    struct Timer { double due; double period; Block block; };
    TimerID add(double s, Block b, double period) {
        timers[++nextTimer] = Timer{clock + s, period, std::move(b)};
        return nextTimer;
    }
    std::vector<Block> queue;
    std::map<TimerID, Timer> timers;
    std::vector<std::function<void(HVAppEvent)>> observers;
    TimerID nextTimer = 0;
    std::int64_t nextTask = 0;
};
