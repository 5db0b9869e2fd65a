#pragma once
// Dispatch queues in the shape of Grand Central Dispatch.
//
// - DispatchQueue::main() runs its blocks on the Qt event loop of the main
//   thread, one after another in FIFO order (also across nested event loops).
//   Until a QCoreApplication exists, blocks wait; drainMainQueue() runs them.
// - SerialQueue owns one thread and runs its blocks in FIFO order on it.
// - DispatchQueue::global(qos) runs blocks concurrently on a shared pool that
//   grows while every worker is busy, so a block waiting for another global
//   block cannot starve it; higher qualities of service are taken first.
// - after() schedules through one timer thread; blocks whose deadlines are
//   equal keep the order they were scheduled in.
//
// Threading rules are asserted with a message that names the rule; a
// failure ends the process unless a test installs a handler.

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace fw {

using Task = std::function<void()>;

enum class QoS { UserInteractive = 0, UserInitiated, Default, Utility, Background };

// ------------------------------------------------------------ assertions

// Whether the caller is on the main thread: the thread that created the
// QCoreApplication, or the process's first thread while there is none.
bool IsMainThread();
// Ends the process with a message naming the rule unless called on main.
void AssertMainThread(const char* rule);
// Reports a broken threading rule (or another invariant) by its rule text.
void AssertionFailure(const QString& rule);
// Test seam: a handler that receives the rule instead of the process ending.
// Pass nullptr to restore the default. Only test programs link it
// (tests/support).
void setAssertionHandlerForTesting(std::function<void(const QString& rule)> handler);

// ------------------------------------------------------------ queues

class DispatchQueue {
public:
    virtual ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    static DispatchQueue& main();
    static DispatchQueue& global(QoS qos = QoS::Default);
    // The label of the queue running the caller ("" when none).
    static QString currentLabel();
    // The queue running the calling code (a serial or global queue), the
    // main queue on the main thread, or null on a thread of no queue.
    static DispatchQueue* current();

    const QString& label() const { return label_; }

    // Runs task later on this queue.
    void async(Task task);
    // Runs task on this queue and waits for it. Calling it from the queue
    // itself would deadlock: that is an assertion failure and the task does
    // not run.
    void sync(Task task);
    // Runs task on this queue once delay has passed.
    void after(std::chrono::milliseconds delay, Task task);
    void after(double seconds, Task task);
    // Whether the caller is running on this queue.
    virtual bool isCurrent() const = 0;

    // A callable that queues a task on this queue and is safe to keep: once
    // a serial queue is gone it drops the task instead.
    virtual std::function<void(Task)> poster();

    // Makes sync() from the main thread an assertion failure naming rule
    // (the main thread must never wait on some queues).
    void setMainThreadMustNotWait(const QString& rule);

protected:
    explicit DispatchQueue(QString label) : label_(std::move(label)) {}
    virtual void enqueue(Task task) = 0;
    // Runs task on the queue and waits; the checks are done by sync().
    virtual void runAndWait(Task task) = 0;

private:
    QString label_;
    QString mainMustNotWaitRule_;
    std::atomic<bool> mainMustNotWait_{false};
};

// A serial queue with a thread of its own. Destroying it lets the blocks
// already queued run, then ends the thread.
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(const QString& label);
    ~SerialQueue() override;
    // Runs what the queue holds (and what its blocks queue meanwhile), then
    // ends its thread and waits for that; blocks queued later are dropped.
    // For a queue that lives for the process: its thread must be done before
    // the statics its blocks use are destroyed at exit. Not from the queue's
    // own blocks.
    void close();
    bool isCurrent() const override;
    std::function<void(Task)> poster() override;

    struct State;

protected:
    void enqueue(Task task) override;
    void runAndWait(Task task) override;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Runs the blocks of the main queue that are waiting (main thread only).
// Returns how many ran. Tests without an event loop and start-up code use it.
int drainMainQueue();

// ------------------------------------------------------------ groups, semaphores, timers

inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0);
    ~DispatchSemaphore();
    void signal();
    // True when the semaphore was taken, false when timeout passed first.
    bool wait(std::chrono::milliseconds timeout = kForever);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

class DispatchGroup {
public:
    DispatchGroup();
    ~DispatchGroup();
    void enter();
    // A leave() without its enter() is an assertion failure.
    void leave();
    // enter(), then task on queue, then leave().
    void async(DispatchQueue& queue, Task task);
    // Runs task on queue once the group is empty (at once when it already is).
    void notify(DispatchQueue& queue, Task task);
    // True when the group became empty, false when timeout passed first.
    bool wait(std::chrono::milliseconds timeout = kForever);

private:
    struct Impl;
    std::shared_ptr<Impl> d_;
};

// A repeating timer source: handler runs on queue every interval (the first
// time after initialDelay) until cancel(). A tick that comes while the last
// handler has not run yet is merged into it. No handler starts after cancel()
// returns on the timer's own queue. The timer stops when its last reference
// goes, like a released dispatch source.
class DispatchTimer {
public:
    static std::shared_ptr<DispatchTimer> start(DispatchQueue& queue, std::chrono::milliseconds interval,
                                                Task handler,
                                                std::chrono::milliseconds initialDelay = std::chrono::milliseconds(-1));
    ~DispatchTimer();
    void cancel();
    bool isCancelled() const;

    struct State;

private:
    explicit DispatchTimer(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace fw
