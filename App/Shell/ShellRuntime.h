#pragma once
// Main-queue scheduling, clocks and the application state that the
// background services of the shell run on. The live implementation uses
// the Qt event loop and the monotonic clock; tests install a fake one and
// drive time by hand, so every delay and retry can be checked exactly.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

enum class HVAppState : int { Active = 0, Inactive = 1, Background = 2 };

// Application life-cycle notifications the shell's services observe.
enum class HVAppEvent { DidBecomeActive, WillResignActive, DidEnterBackground, WillEnterForeground };

class HVShellRuntime {
public:
    using Block = std::function<void()>;
    using TimerID = std::uint64_t;

    virtual ~HVShellRuntime() = default;

    // Seconds of monotonic system uptime.
    virtual double uptime() = 0;
    // Seconds since 1970.
    virtual double now() = 0;
    virtual bool isMainThread() = 0;
    // Runs block on the main queue on a later turn of the loop.
    virtual void async(Block block) = 0;
    // Runs block on the main queue after `seconds`; the id can cancel it.
    virtual TimerID after(double seconds, Block block) = 0;
    // Repeats block every `seconds` until cancelled.
    virtual TimerID every(double seconds, Block block) = 0;
    virtual void cancel(TimerID id) = 0;

    // The application object.
    virtual HVAppState applicationState() = 0;
    // Remaining background time in seconds (very large or infinite while active).
    virtual double backgroundTimeRemaining() = 0;
    // A named short background task; returns kInvalidTask when refused.
    virtual std::int64_t beginBackgroundTask(const QString& name, Block expiry) = 0;
    virtual void endBackgroundTask(std::int64_t identifier) = 0;
    virtual void setIdleTimerDisabled(bool disabled) = 0;
    virtual bool idleTimerDisabled() = 0;
    // Observers live as long as the process (the shell's services do too).
    virtual void observeApplication(std::function<void(HVAppEvent)> observer) = 0;

    static constexpr std::int64_t kInvalidTask = 0;
};

// The process-wide runtime; the live one is made on first use.
HVShellRuntime& ShellRuntime();
// Replaces the runtime (tests). Passing null restores the live runtime.
void SetShellRuntime(std::shared_ptr<HVShellRuntime> runtime);
