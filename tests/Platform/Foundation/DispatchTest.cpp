#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

using namespace fw;
using namespace std::chrono_literals;

namespace {

// Collects the rules of assertion failures instead of ending the process.
class AssertionRecorder {
public:
    AssertionRecorder() {
        setAssertionHandlerForTesting([this](const QString& rule) {
            std::lock_guard l(m);
            rules.push_back(rule);
        });
    }
    ~AssertionRecorder() { setAssertionHandlerForTesting(nullptr); }
    std::vector<QString> take() {
        std::lock_guard l(m);
        return std::exchange(rules, {});
    }

private:
    std::mutex m;
    std::vector<QString> rules;
};

// Runs the event loop until done() holds; the deadline only keeps a broken
// build from hanging the suite.
template <class F>
bool spinUntil(F done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace

TEST(Dispatch, SerialQueueRunsInOrderOnOneThread) {
    SerialQueue q("fw.test.serial");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<bool> sawCurrent{true};
    for (int i = 0; i < 500; ++i)
        q.async([&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
            if (!q.isCurrent() || DispatchQueue::currentLabel() != "fw.test.serial") sawCurrent = false;
        });
    q.sync([] {});  // runs after everything queued before it
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_TRUE(sawCurrent);
    EXPECT_FALSE(q.isCurrent());
}

// A queue that lives for the process is closed before exit: what it holds
// runs (with the follow-ups its blocks queue), its thread is over when
// close returns, and later blocks are dropped.
TEST(Dispatch, AClosedSerialQueueFinishesItsWorkAndTakesNoMore) {
    SerialQueue q("fw.test.closing");
    std::atomic<int> ran{0};
    std::atomic<bool> followUp{false};
    q.async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++ran;
        q.async([&] { followUp = true; });
    });
    for (int i = 0; i < 20; ++i) q.async([&] { ++ran; });
    q.close();
    EXPECT_EQ(ran.load(), 21);
    EXPECT_TRUE(followUp);
    q.async([&] { ++ran; });
    q.after(0.01, [&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ran.load(), 21);
    q.close();  // a second close, then the destructor, have nothing left to end
}

TEST(Dispatch, SyncOntoTheCurrentQueueIsRefused) {
    AssertionRecorder recorder;
    SerialQueue q("fw.test.reentrant");
    bool innerRan = false;
    q.sync([&] { q.sync([&] { innerRan = true; }); });
    EXPECT_FALSE(innerRan);
    auto rules = recorder.take();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_TRUE(rules[0].contains("fw.test.reentrant")) << rules[0].toStdString();
    // A queue the main thread must never wait on names its rule.
    SerialQueue git("fw.test.git");
    git.setMainThreadMustNotWait("The main thread never waits on the git queue");
    bool ran = false;
    git.sync([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(recorder.take(), std::vector<QString>{"The main thread never waits on the git queue"});
    git.async([&] { ran = true; });  // asynchronous work is fine
    std::thread([&] { git.sync([] {}); }).join();  // and so is waiting from another thread
    EXPECT_TRUE(ran);
    EXPECT_TRUE(recorder.take().empty());
}

TEST(DispatchDeathTest, SyncOntoTheCurrentQueueEndsTheProcessByDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue q("fw.test.deadlock");
            q.sync([&] { q.sync([] {}); });
        },
        "Assertion failed: .*fw.test.deadlock");
}

TEST(Dispatch, AfterRunsInDeadlineOrderAndFIFOForEqualDeadlines) {
    SerialQueue q("fw.test.after");
    std::mutex m;
    std::vector<QString> order;
    DispatchGroup g;
    auto add = [&](const char* s) {
        g.enter();
        return [&, s] {
            {
                std::lock_guard l(m);
                order.push_back(s);
            }
            g.leave();
        };
    };
    q.after(120ms, add("late"));
    q.after(30ms, add("a"));
    q.after(30ms, add("b"));
    q.after(0.03, add("c"));
    q.after(-5ms, add("now"));
    ASSERT_TRUE(g.wait(10s));
    EXPECT_EQ(order, (std::vector<QString>{"now", "a", "b", "c", "late"}));
    // A queue that is gone by the deadline drops the block.
    std::atomic<bool> ran{false};
    std::vector<int> windDown;
    {
        SerialQueue gone("fw.test.gone");
        gone.after(20ms, [&] { ran = true; });
        // Blocks queued while the queue winds down still run, follow-ups included.
        gone.async([&] {
            windDown.push_back(1);
            gone.async([&] { windDown.push_back(2); });
        });
    }
    EXPECT_EQ(windDown, (std::vector<int>{1, 2}));
    DispatchSemaphore s;
    q.after(60ms, [&] { s.signal(); });
    ASSERT_TRUE(s.wait(10s));
    EXPECT_FALSE(ran);
}

TEST(Dispatch, GlobalQueuesRunConcurrentlyAndGrowWhenBlocked) {
    // 40 blocks that all wait for the last one: a fixed small pool would deadlock.
    DispatchSemaphore release;
    DispatchGroup g;
    std::atomic<int> currentSeen{0};
    const int n = 40;
    for (int i = 0; i < n; ++i)
        g.async(DispatchQueue::global(QoS::Utility), [&] {
            if (DispatchQueue::global(QoS::Utility).isCurrent() && !DispatchQueue::global(QoS::Background).isCurrent())
                ++currentSeen;
            release.wait();
        });
    g.async(DispatchQueue::global(QoS::UserInitiated), [&] {
        for (int i = 0; i < n; ++i) release.signal();
    });
    ASSERT_TRUE(g.wait(30s));
    EXPECT_EQ(currentSeen.load(), n);
    // sync on a global queue runs the block and returns.
    int v = 0;
    DispatchQueue::global(QoS::Background).sync([&] { v = 1; });
    EXPECT_EQ(v, 1);
}

TEST(Dispatch, GroupsAndSemaphores) {
    SerialQueue q("fw.test.group");
    DispatchGroup g;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) g.async(DispatchQueue::global(), [&] { ++done; });
    DispatchSemaphore notified;
    int seenAtNotify = -1;
    g.notify(q, [&] {
        seenAtNotify = done.load();
        notified.signal();
    });
    ASSERT_TRUE(notified.wait(10s));
    EXPECT_EQ(seenAtNotify, 20);
    EXPECT_TRUE(g.wait(0ms));
    // notify on an empty group runs at once.
    g.notify(q, [&] { notified.signal(); });
    EXPECT_TRUE(notified.wait(10s));

    DispatchGroup never;
    never.enter();
    EXPECT_FALSE(never.wait(10ms));
    never.leave();
    EXPECT_TRUE(never.wait(0ms));
    AssertionRecorder recorder;
    never.leave();
    EXPECT_EQ(recorder.take().size(), 1u);

    DispatchSemaphore s(1);
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_FALSE(s.wait(10ms));
    q.async([&] { s.signal(); });
    EXPECT_TRUE(s.wait(10s));
}

TEST(Dispatch, TimerRepeatsUntilCancelled) {
    SerialQueue q("fw.test.timer");
    std::atomic<int> ticks{0};
    DispatchSemaphore third;
    std::shared_ptr<DispatchTimer> timer;
    timer = DispatchTimer::start(q, 5ms, [&] {
        if (++ticks == 3) {
            timer->cancel();
            third.signal();
        }
    });
    ASSERT_TRUE(third.wait(10s));
    EXPECT_TRUE(timer->isCancelled());
    // Let a few more intervals pass on the queue: no tick runs after cancel.
    DispatchSemaphore later;
    q.after(40ms, [&] { later.signal(); });
    ASSERT_TRUE(later.wait(10s));
    q.sync([] {});
    EXPECT_EQ(ticks.load(), 3);
}

TEST(Dispatch, MainQueueWithoutAnApplicationWaitsForADrain) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_TRUE(IsMainThread());  // the process's first thread
    std::vector<int> order;
    std::thread([&] {
        EXPECT_FALSE(IsMainThread());
        for (int i = 0; i < 3; ++i) DispatchQueue::main().async([&, i] { order.push_back(i); });
    }).join();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(drainMainQueue(), 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Dispatch, MainQueueRunsOnTheEventLoop) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    AssertionRecorder recorder;
    std::vector<int> order;
    std::atomic<bool> onMain{true};
    std::atomic<bool> finished{false};
    SerialQueue worker("fw.test.worker");
    worker.async([&] {
        AssertMainThread("Build queue mutations run on main");
        for (int i = 0; i < 100; ++i)
            DispatchQueue::main().async([&, i] {
                order.push_back(i);
                if (!IsMainThread() || !DispatchQueue::main().isCurrent()) onMain = false;
            });
        int fromMain = 0;
        DispatchQueue::main().sync([&] { fromMain = 7; });  // waits for the loop
        EXPECT_EQ(fromMain, 7);
        DispatchQueue::main().after(10ms, [&] { finished = true; });
    });
    ASSERT_TRUE(spinUntil([&] { return finished.load(); }));
    EXPECT_EQ(order.size(), 100u);
    for (int i = 0; i < 100 && i < int(order.size()); ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(onMain);
    // Only the worker broke the rule; on main it holds.
    AssertMainThread("Build queue mutations run on main");
    EXPECT_EQ(recorder.take(), std::vector<QString>{"Build queue mutations run on main"});
    DispatchQueue::main().sync([] {});  // waiting on main from main
    EXPECT_EQ(recorder.take().size(), 1u);
}
