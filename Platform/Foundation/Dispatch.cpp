/*
 * Runs tasks on three kinds of queue behind one base class: the main queue is drained by the Qt
 * event loop, the global queues share a thread pool, and each SerialQueue has a thread of its own.
 * async() and sync() check the task and then use the virtual enqueue() and runAndWait(). Delayed
 * tasks and repeating timers wait on one timer thread, which does not run them but hands them to
 * their queue through a poster() function. While a task runs, tlsCurrentQueue names its queue for
 * that thread. Tasks run with the internal locks released, so they may queue more work.
 */
#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace fw {

namespace {

using Clock = std::chrono::steady_clock;

thread_local const DispatchQueue* tlsCurrentQueue = nullptr;

// The previous value is restored because scopes nest: a serial queue's task that syncs onto a
// global queue sees the global queue inside the block and its own queue again afterwards.
struct CurrentQueueScope {
    const DispatchQueue* saved;
    explicit CurrentQueueScope(const DispatchQueue* q) : saved(tlsCurrentQueue) { tlsCurrentQueue = q; }
    ~CurrentQueueScope() { tlsCurrentQueue = saved; }
};

void nameThread(const QString& label) {
    // Linux limits thread names to 15 bytes; the tail tells queues apart best.
    QByteArray n = label.toUtf8();
    // pthread_setname_np refuses longer names and would leave the thread's name unchanged.
    // "fw.dispatch.timer" has 17 bytes and becomes ".dispatch.timer".
    if (n.size() > 15) n = n.right(15);
    pthread_setname_np(pthread_self(), n.constData());
}

// One completion a synchronous caller waits for.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void finish() {
        std::lock_guard l(m);
        done = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock l(m);
        // The predicate covers a finish() that came before this wait, as well as spurious wakeups.
        cv.wait(l, [&] { return done; });
    }
};

// ------------------------------------------------------------ timer thread

class TimerThread {
public:
    static TimerThread& shared() {
        static TimerThread* t = new TimerThread;  // lives for the whole process
        return *t;
    }

    // May be called from the timer thread itself, as a repeating timer does to rearm, because
    // run() holds no lock while it fires an entry.
    void schedule(Clock::time_point when, Task fire) {
        std::lock_guard l(m_);
        entries_.push(Entry{when, seq_++, std::move(fire)});
        cv_.notify_one();
    }

private:
    struct Entry {
        Clock::time_point when;
        quint64 seq;
        Task fire;
        // Together with std::greater this puts the earliest deadline on top of the heap. For equal
        // deadlines the lower seq wins, so they fire in the order they were scheduled.
        bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
    };

    TimerThread() {
        std::thread([this] {
            nameThread(QStringLiteral("fw.dispatch.timer"));
            run();
        }).detach();
    }

    void run() {
        std::unique_lock l(m_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(l);
                continue;
            }
            // Copied, because the heap can change while wait_until() has released the lock. After
            // each wakeup the loop looks at the top again, so an earlier entry added meanwhile
            // shortens the wait.
            const Clock::time_point when = entries_.top().when;
            if (Clock::now() < when) {
                cv_.wait_until(l, when);
                continue;
            }
            // top() gives only const access, hence the cast. Moving fire out leaves when and seq
            // intact, and those are all that pop() compares.
            Task fire = std::move(const_cast<Entry&>(entries_.top()).fire);
            entries_.pop();
            l.unlock();
            // A slow call here would delay every other entry, so what is scheduled should only
            // pass work on to a queue.
            fire();
            l.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> entries_;
    quint64 seq_ = 0;
};

// ------------------------------------------------------------ main queue

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue(QStringLiteral("com.apple.main-thread")) {}
    bool isCurrent() const override { return IsMainThread(); }

    int drain() {
        // Only what is queued now: blocks that queue more blocks must not
        // keep the event loop from running.
        size_t budget;
        {
            std::lock_guard l(m_);
            // Cleared before any task runs, so that a task queued from now on can post a new
            // drain. With three tasks waiting, of which the first queues a fourth, this pass runs
            // three and the fourth waits for the next event.
            posted_ = false;
            budget = tasks_.size();
        }
        int ran = 0;
        while (budget-- > 0) {
            Task t;
            {
                std::lock_guard l(m_);
                // The budget can exceed what is left when a task runs a nested event loop, or
                // drainMainQueue(), and that inner drain takes tasks counted here.
                if (tasks_.empty()) break;
                t = std::move(tasks_.front());
                tasks_.pop_front();
            }
            CurrentQueueScope scope(this);
            t();
            ++ran;
        }
        std::lock_guard l(m_);
        if (!tasks_.empty()) postLocked();
        return ran;
    }

protected:
    void enqueue(Task task) override {
        std::lock_guard l(m_);
        tasks_.push_back(std::move(task));
        postLocked();
    }

    // Blocks until a drain on the main thread reaches the task. Without an application that takes
    // a call to drainMainQueue().
    void runAndWait(Task task) override {
        // Shared with the queued block, since the waiter may return as soon as done is set, while
        // finish() is still using the mutex and the condition variable.
        auto c = std::make_shared<Completion>();
        enqueue([task = std::move(task), c] {
            task();
            c->finish();
        });
        c->wait();
    }

private:
    // Callers hold m_, which guards posted_ and postedTo_ along with the tasks.
    void postLocked() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;  // waits for an application, or for drainMainQueue()
        // A drain posted to an application that has since gone never ran.
        if (posted_ && postedTo_ == app) return;
        posted_ = true;
        postedTo_ = app;
        // The application is the context object, so drain() runs on its thread, and Qt discards
        // the call if the application is destroyed first.
        QMetaObject::invokeMethod(app, [this] { drain(); }, Qt::QueuedConnection);
    }

    std::mutex m_;
    std::deque<Task> tasks_;
    bool posted_ = false;
    // QPointer turns null when the application is destroyed, so a later one allocated at the same
    // address is not mistaken for the one that was posted to.
    QPointer<QCoreApplication> postedTo_;
};

MainQueue& mainQueue() {
    static MainQueue* q = new MainQueue;
    return *q;
}

// ------------------------------------------------------------ global pool

class Pool {
public:
    static Pool& shared() {
        static Pool* p = new Pool;
        return *p;
    }

    void submit(int qos, const DispatchQueue* owner, Task task) {
        std::lock_guard l(m_);
        queues_[qos].push_back(Item{owner, std::move(task)});
        ++pending_;
        // Notified workers that have not woken yet still count as idle, and their tasks as
        // pending, so the comparison holds in between. With one idle thread, a first submit makes
        // pending_ 1 and starts nothing; a second makes it 2 and starts a thread. At kMaxThreads
        // tasks wait in their queue instead.
        if (pending_ > idle_ && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { worker(); }).detach();
        }
        cv_.notify_one();
    }

private:
    struct Item {
        const DispatchQueue* owner;
        Task task;
    };
    static constexpr int kLevels = 5;
    static constexpr int kMaxThreads = 128;

    // hardware_concurrency() may return 0 when the count is unknown; at least two threads are kept
    // in any case.
    Pool() : keepWarm_(std::max(2, int(std::thread::hardware_concurrency()))) {}

    void worker() {
        nameThread(QStringLiteral("fw.dispatch.pool"));
        std::unique_lock l(m_);
        for (;;) {
            while (pending_ == 0) {
                ++idle_;
                const bool timedOut = cv_.wait_for(l, std::chrono::seconds(10)) == std::cv_status::timeout;
                --idle_;
                // pending_ is tested again because a task can arrive just as the wait times out.
                // With keepWarm_ at 8, a burst that grew to 20 threads shrinks back to 8 once they
                // have been idle for ten seconds.
                if (timedOut && pending_ == 0 && threads_ > keepWarm_) {
                    --threads_;
                    return;
                }
            }
            Item item;
            // Scans from level 0 upwards, so a task is taken only when the levels before it are
            // empty. pending_ above zero ensures that one is found.
            for (auto& q : queues_) {
                if (q.empty()) continue;
                item = std::move(q.front());
                q.pop_front();
                break;
            }
            --pending_;
            l.unlock();
            {
                CurrentQueueScope scope(item.owner);
                item.task();
            }
            item.task = nullptr;  // release captures outside the lock
            l.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queues_[kLevels];
    // Guarded by m_. pending_ is the number of items in all queues_ together, idle_ the threads
    // inside wait_for(), and threads_ the workers started and not yet ended.
    int pending_ = 0, idle_ = 0, threads_ = 0;
    const int keepWarm_;
};

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue(QString label, int qos) : DispatchQueue(std::move(label)), qos_(qos) {}
    bool isCurrent() const override { return tlsCurrentQueue == this; }

protected:
    void enqueue(Task task) override { Pool::shared().submit(qos_, this, std::move(task)); }
    // A concurrent queue runs a synchronous block on the caller's thread,
    // as GCD does; that cannot deadlock on a busy pool.
    void runAndWait(Task task) override {
        // The thread does not change, but current() and currentLabel() report this queue until the
        // block returns.
        CurrentQueueScope scope(this);
        task();
    }

private:
    int qos_;
};

}  // namespace

// ------------------------------------------------------------ assertions

bool IsMainThread() {
    // With an application, main is the thread that object lives on, even if the process began on
    // another one.
    if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
    // On Linux only the initial thread of a process has a thread id equal to the process id.
    return ::syscall(SYS_gettid) == ::getpid();
}

// A test program links a handler that records the rule instead
// (tests/support); the app links none, and a broken rule ends it.
std::function<void(const QString&)> TestAssertionHandler() __attribute__((weak));

void AssertionFailure(const QString& rule) {
    // A weak function that nothing defines has a null address, so it must be tested before it is
    // called. A handler may return, which is why callers have to leave on their own after a failed
    // rule.
    const std::function<void(const QString&)> handler = TestAssertionHandler ? TestAssertionHandler() : nullptr;
    if (handler) {
        handler(rule);
        return;
    }
    const QByteArray text = rule.toUtf8();
    fprintf(stderr, "Assertion failed: %s\n", text.constData());
    fflush(stderr);
    abort();
}

void AssertMainThread(const char* rule) {
    if (!IsMainThread()) AssertionFailure(QString::fromUtf8(rule));
}

// ------------------------------------------------------------ DispatchQueue

DispatchQueue::~DispatchQueue() = default;

DispatchQueue& DispatchQueue::main() { return mainQueue(); }

// qos indexes the array, and the number given to each queue picks its level in Pool. The entries,
// their numbers and the order of QoS must therefore agree, and kLevels must cover them all.
DispatchQueue& DispatchQueue::global(QoS qos) {
    static GlobalQueue* queues[] = {
        new GlobalQueue(QStringLiteral("com.apple.root.user-interactive-qos"), 0),
        new GlobalQueue(QStringLiteral("com.apple.root.user-initiated-qos"), 1),
        new GlobalQueue(QStringLiteral("com.apple.root.default-qos"), 2),
        new GlobalQueue(QStringLiteral("com.apple.root.utility-qos"), 3),
        new GlobalQueue(QStringLiteral("com.apple.root.background-qos"), 4),
    };
    return *queues[int(qos)];
}

// The thread-local comes first, since a block synced onto a global queue may be running on the
// main thread. Code on the main thread outside any task still gets the main queue; other threads
// that run no task get null.
DispatchQueue* DispatchQueue::current() {
    if (tlsCurrentQueue) return const_cast<DispatchQueue*>(tlsCurrentQueue);
    if (IsMainThread()) return &mainQueue();
    return nullptr;
}

QString DispatchQueue::currentLabel() {
    if (tlsCurrentQueue) return tlsCurrentQueue->label();
    if (IsMainThread()) return mainQueue().label();
    return {};
}

void DispatchQueue::async(Task task) {
    if (task) enqueue(std::move(task));
}

void DispatchQueue::sync(Task task) {
    if (!task) return;
    // The task would wait behind the very block that is waiting for it. This check also precedes
    // the main-thread rule, so a sync from main onto main reports the deadlock.
    if (isCurrent()) {
        AssertionFailure(QStringLiteral("dispatch sync onto the current queue \"%1\" would deadlock").arg(label_));
        return;
    }
    if (mainMustNotWait_.load() && IsMainThread()) {
        AssertionFailure(mainMustNotWaitRule_);
        return;
    }
    runAndWait(std::move(task));
}

void DispatchQueue::after(std::chrono::milliseconds delay, Task task) {
    if (!task) return;
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    // Far-future deadlines (kForever and the like) must not overflow the clock.
    constexpr std::chrono::milliseconds kCentury = std::chrono::hours(24 * 365 * 100);
    if (delay > kCentury) delay = kCentury;
    // Holds a poster rather than the queue, so a delay that ends after a SerialQueue is gone finds
    // an expired weak pointer and drops the task.
    TimerThread::shared().schedule(Clock::now() + delay,
                                   [post = poster(), task = std::move(task)]() mutable { post(std::move(task)); });
}

void DispatchQueue::after(double seconds, Task task) {
    // Adding 0.5 before the truncating cast rounds to the nearest millisecond: 0.0016 s gives 2.1
    // and then 2.
    const double ms = seconds * 1000.0 + 0.5;
    // The limit is tested before the cast because converting a double beyond the range of qint64
    // is undefined. 3.2e12 ms is slightly more than kCentury (3.1536e12 ms), so the other overload
    // makes the final cut.
    after(std::chrono::milliseconds(ms > 3.2e12 ? qint64(3.2e12) : ms < 0 ? 0 : qint64(ms)), std::move(task));
}

// Captures a bare pointer, which suits the main and global queues because they are never deleted.
// A queue type that can be destroyed needs its own version, as SerialQueue has.
std::function<void(Task)> DispatchQueue::poster() {
    return [this](Task t) { enqueue(std::move(t)); };
}

void DispatchQueue::setMainThreadMustNotWait(const QString& rule) {
    // The text is written before the flag, so a thread that reads true in sync() also sees the
    // complete rule.
    mainMustNotWaitRule_ = rule;
    mainMustNotWait_.store(true);
}

int drainMainQueue() {
    AssertMainThread("drainMainQueue runs on main");
    return mainQueue().drain();
}

// ------------------------------------------------------------ SerialQueue

struct SerialQueue::State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Task> tasks;
    bool stopping = false;
    bool exited = false;
    std::thread::id thread;
    const DispatchQueue* owner = nullptr;

    void push(Task t) {
        std::lock_guard l(m);
        // While the queue winds down it still takes blocks (its own blocks
        // may queue follow-ups); only after its thread ended are they dropped.
        if (exited) return;
        tasks.push_back(std::move(t));
        cv.notify_one();
    }
};

// The thread owns a share of State and does not capture this, so it can finish its work after the
// SerialQueue object is gone.
SerialQueue::SerialQueue(const QString& label) : DispatchQueue(label), state_(std::make_shared<State>()) {
    state_->owner = this;
    std::thread t([s = state_, label] {
        nameThread(label);
        std::unique_lock l(s->m);
        for (;;) {
            // Stopping alone does not end the loop: tasks already queued, and any they add, still
            // run first.
            s->cv.wait(l, [&] { return s->stopping || !s->tasks.empty(); });
            if (s->tasks.empty()) {  // stopping and drained
                // Set under the same lock as the emptiness check, so push() cannot slip in a task
                // that nobody would run.
                s->exited = true;
                return;
            }
            Task task = std::move(s->tasks.front());
            s->tasks.pop_front();
            // Read under the lock, because the destructor clears it when one of the queue's own
            // tasks releases the queue.
            const DispatchQueue* owner = s->owner;
            l.unlock();
            {
                CurrentQueueScope scope(owner);
                task();
            }
            // Captures are destroyed before the lock is taken again. They may hold the last
            // reference to this queue, or push to it from a destructor, and either would lock m a
            // second time.
            task = nullptr;
            l.lock();
        }
    });
    // Kept separately because thread_ loses its id once joined or detached, while isCurrent() must
    // go on working for tasks that are still running.
    state_->thread = t.get_id();
    thread_ = std::move(t);
}

SerialQueue::~SerialQueue() {
    // The queue may be released by one of its own blocks: its thread then
    // finishes on its own, after this object is gone.
    const bool ownThread = std::this_thread::get_id() == thread_.get_id();
    {
        std::lock_guard l(state_->m);
        state_->stopping = true;
        // Tasks still waiting then run without a current queue instead of with a pointer to a
        // destroyed object.
        if (ownThread) state_->owner = nullptr;
        state_->cv.notify_all();
    }
    if (!thread_.joinable()) return;  // closed before
    if (ownThread) thread_.detach();
    else thread_.join();
}

// From another thread this returns after the queued tasks have run and the thread has ended. From
// one of the queue's own tasks it only sets the flag, since a thread cannot join itself.
void SerialQueue::close() {
    {
        std::lock_guard l(state_->m);
        state_->stopping = true;
        state_->cv.notify_all();
    }
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->thread; }

void SerialQueue::enqueue(Task task) { state_->push(std::move(task)); }

void SerialQueue::runAndWait(Task task) {
    auto c = std::make_shared<Completion>();
    state_->push([task = std::move(task), c] {
        task();
        c->finish();
    });
    c->wait();
}

// The weak pointer neither keeps the queue's state alive nor touches the SerialQueue object, so
// the function may outlive both.
std::function<void(Task)> SerialQueue::poster() {
    return [weak = std::weak_ptr<State>(state_)](Task t) {
        if (auto s = weak.lock()) s->push(std::move(t));
    };
}

// ------------------------------------------------------------ DispatchSemaphore

struct DispatchSemaphore::Impl {
    std::mutex m;
    std::condition_variable cv;
    long value;
};

DispatchSemaphore::DispatchSemaphore(long value) : d_(std::make_unique<Impl>()) { d_->value = value; }
DispatchSemaphore::~DispatchSemaphore() = default;

void DispatchSemaphore::signal() {
    std::lock_guard l(d_->m);
    ++d_->value;
    d_->cv.notify_one();
}

// The count is tested and lowered under one lock, so a signal() lets exactly one waiter through,
// and a timeout leaves the count unchanged. Starting from 2, two waits pass at once and a third
// blocks until signal(). A timeout of zero just tries.
bool DispatchSemaphore::wait(std::chrono::milliseconds timeout) {
    std::unique_lock l(d_->m);
    auto ready = [&] { return d_->value > 0; };
    if (timeout == kForever) d_->cv.wait(l, ready);
    else if (!d_->cv.wait_for(l, timeout, ready)) return false;
    --d_->value;
    return true;
}

// ------------------------------------------------------------ DispatchGroup

struct DispatchGroup::Impl {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
    // Each task is stored with the poster of its queue, so no reference to the queue itself is
    // kept.
    std::vector<std::pair<std::function<void(Task)>, Task>> notifies;
};

DispatchGroup::DispatchGroup() : d_(std::make_shared<Impl>()) {}
DispatchGroup::~DispatchGroup() = default;

void DispatchGroup::enter() {
    std::lock_guard l(d_->m);
    ++d_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::function<void(Task)>, Task>> fire;
    {
        std::lock_guard l(d_->m);
        if (d_->count == 0) {
            AssertionFailure(QStringLiteral("Unbalanced call to DispatchGroup::leave()"));
            return;
        }
        if (--d_->count > 0) return;
        // Taking the list under the lock makes each notification fire once, even if the group is
        // entered and left again. Posting waits until the lock is released, so that group and
        // queue locks are not held together.
        fire.swap(d_->notifies);
        d_->cv.notify_all();
    }
    for (auto& [post, task] : fire) post(std::move(task));
}

void DispatchGroup::async(DispatchQueue& queue, Task task) {
    // Entered before the task is queued, so a wait() right after this call already counts it. An
    // empty task is queued too, to balance this enter().
    enter();
    queue.async([d = d_, task = std::move(task)] {
        if (task) task();
        // Leave through the shared state so the group may already be gone.
        std::vector<std::pair<std::function<void(Task)>, Task>> fire;
        {
            std::lock_guard l(d->m);
            if (--d->count > 0) return;
            fire.swap(d->notifies);
            d->cv.notify_all();
        }
        for (auto& [post, t] : fire) post(std::move(t));
    });
}

void DispatchGroup::notify(DispatchQueue& queue, Task task) {
    if (!task) return;
    auto post = queue.poster();
    {
        std::lock_guard l(d_->m);
        // Checked under the lock that leave() uses to take the list, so a notification cannot be
        // added just after the last leave() and then be forgotten. With a count of zero the task
        // is posted at once, not run inside this call.
        if (d_->count > 0) {
            d_->notifies.emplace_back(std::move(post), std::move(task));
            return;
        }
    }
    post(std::move(task));
}

// Waits for the count to reach zero, not for notify() tasks, which may still be queued on return.
// False means the timeout passed first.
bool DispatchGroup::wait(std::chrono::milliseconds timeout) {
    std::unique_lock l(d_->m);
    auto empty = [&] { return d_->count == 0; };
    if (timeout == kForever) {
        d_->cv.wait(l, empty);
        return true;
    }
    return d_->cv.wait_for(l, timeout, empty);
}

// ------------------------------------------------------------ DispatchTimer

struct DispatchTimer::State {
    std::function<void(Task)> post;
    Task handler;
    std::chrono::milliseconds interval;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> pending{false};
};

namespace {
void armTimer(const std::shared_ptr<DispatchTimer::State>& s, Clock::time_point when) {
    // Each firing schedules the next one, so a cancelled or released timer ends simply by not
    // rearming. The weak pointer keeps a waiting entry from holding the state alive.
    TimerThread::shared().schedule(when, [weak = std::weak_ptr<DispatchTimer::State>(s), when] {
        auto st = weak.lock();
        if (!st || st->cancelled.load()) return;
        // At most one handler call waits in the queue. If a 10 ms timer's queue is blocked for 35
        // ms, the first tick is posted and the later ones are skipped rather than piled up.
        if (!st->pending.exchange(true)) {
            st->post([weak] {
                auto s2 = weak.lock();
                if (!s2) return;
                // Cleared before the handler runs, so a tick that falls due during a long handler
                // queues one more call.
                s2->pending.store(false);
                // Checked again because cancel() may have come between posting and running.
                if (!s2->cancelled.load()) s2->handler();
            });
        }
        // Counted from the planned time, not from now, so small delays do not add up: planned at
        // 100 with an interval of 50 and fired at 103, the next is due at 150. If it is already
        // 220, the next is set to 220.
        Clock::time_point next = when + st->interval;
        const Clock::time_point now = Clock::now();
        if (next < now) next = now;  // fell behind: do not fire a burst
        armTimer(st, next);
    });
}
}  // namespace

std::shared_ptr<DispatchTimer> DispatchTimer::start(DispatchQueue& queue, std::chrono::milliseconds interval,
                                                    Task handler, std::chrono::milliseconds initialDelay) {
    auto s = std::make_shared<State>();
    s->post = queue.poster();
    s->handler = std::move(handler);
    // An interval of zero would rearm for the same instant and keep the timer thread spinning.
    s->interval = std::max(interval, std::chrono::milliseconds(1));
    // A negative delay means that one full interval passes first; zero fires as soon as possible.
    if (initialDelay.count() < 0) initialDelay = s->interval;
    armTimer(s, Clock::now() + initialDelay);
    return std::shared_ptr<DispatchTimer>(new DispatchTimer(s));
}

DispatchTimer::~DispatchTimer() { cancel(); }
// Only sets the flag and does not wait, so a handler may cancel its own timer, and one already
// running on another thread continues to its end.
void DispatchTimer::cancel() { state_->cancelled.store(true); }
bool DispatchTimer::isCancelled() const { return state_->cancelled.load(); }

}  // namespace fw
