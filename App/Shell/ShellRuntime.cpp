#include "App/Shell/ShellRuntime.h"

#include "Platform/Foundation/Dispatch.h"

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
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    double now() override { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }
    bool isMainThread() override { return fw::IsMainThread(); }
    void async(Block block) override { fw::DispatchQueue::main().async(std::move(block)); }
    TimerID after(double seconds, Block block) override {
        const TimerID id = ++nextTimer_;
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_[id] = cancelled;
        }
        fw::DispatchQueue::main().after(seconds, [this, id, cancelled, block = std::move(block)] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                pending_.erase(id);
            }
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
    HVAppState applicationState() override { return state_.load(); }
    double backgroundTimeRemaining() override {
        return state_.load() == HVAppState::Background ? 30.0 : std::numeric_limits<double>::infinity();
    }
    std::int64_t beginBackgroundTask(const QString&, Block expiry) override {
        const std::int64_t id = ++nextTask_;
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_[id] = std::move(expiry);
        return id;
    }
    void endBackgroundTask(std::int64_t identifier) override {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.erase(identifier);
    }
    void setIdleTimerDisabled(bool disabled) override { idleDisabled_ = disabled; }
    bool idleTimerDisabled() override { return idleDisabled_; }
    void observeApplication(std::function<void(HVAppEvent)> observer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        observers_.push_back(std::move(observer));
    }
    // The platform layer reports life-cycle changes here.
    void deliver(HVAppEvent event) {
        switch (event) {
        case HVAppEvent::DidBecomeActive: state_ = HVAppState::Active; break;
        case HVAppEvent::WillResignActive: state_ = HVAppState::Inactive; break;
        case HVAppEvent::DidEnterBackground: state_ = HVAppState::Background; break;
        case HVAppEvent::WillEnterForeground: state_ = HVAppState::Inactive; break;
        }
        std::vector<std::function<void(HVAppEvent)>> copy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            copy = observers_;
        }
        for (auto& o : copy) o(event);
    }

private:
    std::mutex mutex_;
    std::map<TimerID, std::shared_ptr<std::atomic<bool>>> pending_;
    std::map<TimerID, std::shared_ptr<fw::DispatchTimer>> repeating_;
    std::map<std::int64_t, Block> tasks_;
    std::vector<std::function<void(HVAppEvent)>> observers_;
    std::atomic<TimerID> nextTimer_{0};
    std::atomic<std::int64_t> nextTask_{0};
    std::atomic<HVAppState> state_{HVAppState::Active};
    std::atomic<bool> idleDisabled_{false};
};

std::shared_ptr<HVShellRuntime>& slot() {
    static std::shared_ptr<HVShellRuntime> runtime;
    return runtime;
}

}  // namespace

HVShellRuntime& ShellRuntime() {
    auto& s = slot();
    if (!s) s = std::make_shared<LiveRuntime>();
    return *s;
}

void SetShellRuntime(std::shared_ptr<HVShellRuntime> runtime) { slot() = std::move(runtime); }
