/*
 * Provides the live runtime and the process-wide slot that holds it. Delayed and repeating blocks
 * are booked by id in two maps under one mutex, so cancel() can find either kind from the same
 * number. Life-cycle signals are connected once and passed on to the registered observers. Because
 * the runtime can be replaced while delayed blocks and signal connections still name it, those
 * carry a weak reference to a token it owns and do nothing once that token is gone.
 */
#include "App/Shell/ShellRuntime.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/System/Application.h"

#include <QDateTime>

#include <time.h>

#include <atomic>
#include <map>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// The live runtime: the main dispatch queue (the Qt event loop) runs the
// blocks; the application state is the one the platform layer reports.
class LiveRuntime final : public HVShellRuntime {
public:
    double uptime() override {
        timespec ts{};
        // Unaffected by changes to the wall clock, so measure intervals with this and not with
        // now(). 2 s and 500000000 ns give 2.5.
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    double now() override { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }
    bool isMainThread() override { return fw::IsMainThread(); }
    void async(Block block) override { fw::DispatchQueue::main().async(std::move(block)); }
    TimerID after(double seconds, Block block) override {
        // after() and every() draw from one counter, so an id sits in at most one of the two maps.
        // The first id is 1.
        const TimerID id = ++nextTimer_;
        // Held by both the map and the queued block: cancel() can drop the map entry, and the
        // block, which stays queued, still learns that it must not run.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_[id] = cancelled;
        }
        // A timer that outlives this runtime (a test or the launch replaced
        // it) neither touches it nor runs.
        std::weak_ptr<int> alive = alive_;
        fw::DispatchQueue::main().after(seconds, [this, alive, id, cancelled, block = std::move(block)] {
            // Has to come before the lock, since mutex_ and pending_ belong to a runtime that may
            // no longer exist.
            if (!alive.lock()) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pending_.erase(id);
            }
            // Runs after the lock is released, so the block may itself call after() or cancel();
            // std::mutex is not recursive and would deadlock otherwise.
            if (!cancelled->load()) block();
        });
        return id;
    }
    TimerID every(double seconds, Block block) override {
        const TimerID id = ++nextTimer_;
        auto timer = fw::DispatchTimer::start(fw::DispatchQueue::main(),
                                              std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
                                              std::move(block));
        std::lock_guard<std::mutex> lock(mutex_);
        repeating_[id] = std::move(timer);
        return id;
    }
    // An unknown id, or one whose delayed block has already removed its entry, is ignored, so
    // callers need not track whether a timer has fired.
    void cancel(TimerID id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = pending_.find(id); it != pending_.end()) {
            it->second->store(true);
            pending_.erase(it);
        }
        if (auto it = repeating_.find(id); it != repeating_.end()) {
            it->second->cancel();
            repeating_.erase(it);
        }
    }
    HVAppState applicationState() override {
        // Relies on the platform's states having the same numbers as HVAppState. Reordering either
        // enum would still compile but report the wrong state.
        return static_cast<HVAppState>(static_cast<int>(fw::sys::Application::shared().state()));
    }
    double backgroundTimeRemaining() override {
        // The platform reports a practically unlimited time while active.
        if (fw::sys::Application::shared().state() != fw::sys::Application::State::Background)
            return std::numeric_limits<double>::infinity();
        return fw::sys::Application::shared().backgroundTimeRemaining();
    }
    std::int64_t beginBackgroundTask(const QString& name, Block expiry) override {
        return static_cast<std::int64_t>(fw::sys::Application::shared().beginBackgroundTask(name, std::move(expiry)));
    }
    void endBackgroundTask(std::int64_t identifier) override {
        fw::sys::Application::shared().endBackgroundTask(static_cast<fw::sys::BackgroundTaskId>(identifier));
    }
    void setIdleTimerDisabled(bool disabled) override { fw::sys::Application::shared().setIdleTimerDisabled(disabled); }
    bool idleTimerDisabled() override { return fw::sys::Application::shared().isIdleTimerDisabled(); }
    void observeApplication(std::function<void(HVAppEvent)> observer) override {
        {
            // Stored before the signals are connected, so the first observer can't miss an event
            // that follows at once.
            std::lock_guard<std::mutex> lock(mutex_);
            observers_.push_back(std::move(observer));
        }
        connectPlatform();
    }
    // The platform's life-cycle signals reach the observers here.
    void deliver(HVAppEvent event) {
        std::vector<std::function<void(HVAppEvent)>> copy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The observers are called from a copy with the lock released. One that registers
            // another observer doesn't deadlock, and the newcomer hears the next event, not this
            // one.
            copy = observers_;
        }
        for (auto& o : copy) o(event);
    }

private:
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    void connectPlatform() {
        // exchange() returns the old value, so only the first caller connects. Without this, three
        // registrations would make each observer hear one signal three times.
        if (connected_.exchange(true)) return;
        fw::sys::Application& app = fw::sys::Application::shared();
        // The application outlives a replaced runtime: a signal after that
        // must not reach it.
        const std::weak_ptr<int> alive = alive_;
        auto relay = [this, alive](HVAppEvent event) {
            return [this, alive, event] {
                if (!alive.expired()) deliver(event);
            };
        };
        QObject::connect(&app, &fw::sys::Application::didBecomeActive, &app, relay(HVAppEvent::DidBecomeActive));
        QObject::connect(&app, &fw::sys::Application::willResignActive, &app, relay(HVAppEvent::WillResignActive));
        QObject::connect(&app, &fw::sys::Application::didEnterBackground, &app, relay(HVAppEvent::DidEnterBackground));
        QObject::connect(&app, &fw::sys::Application::willEnterForeground, &app, relay(HVAppEvent::WillEnterForeground));
    }

    std::mutex mutex_;
    std::atomic<bool> connected_{false};
    std::map<TimerID, std::shared_ptr<std::atomic<bool>>> pending_;
    std::map<TimerID, std::shared_ptr<fw::DispatchTimer>> repeating_;
    std::vector<std::function<void(HVAppEvent)>> observers_;
    std::atomic<TimerID> nextTimer_{0};
};

std::shared_ptr<HVShellRuntime>& slot() {
    static std::shared_ptr<HVShellRuntime> runtime;
    return runtime;
}

}  // namespace

// A slot that is empty, at first use or after SetShellRuntime(nullptr), is filled here. Fetch the
// reference anew for each use, because replacing the runtime can destroy the object behind it.
HVShellRuntime& ShellRuntime() {
    auto& s = slot();
    if (!s) s = std::make_shared<LiveRuntime>();
    return *s;
}

void SetShellRuntime(std::shared_ptr<HVShellRuntime> runtime) { slot() = std::move(runtime); }
