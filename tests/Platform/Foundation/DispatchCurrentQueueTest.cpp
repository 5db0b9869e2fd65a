/*
 * Checks that DispatchQueue::current() gives the queue whose block is running, for a serial and a
 * global queue, and null on a plain thread.
 */
#include "Platform/Foundation/Dispatch.h"

#include <gtest/gtest.h>

#include <thread>

using namespace fw;

TEST(DispatchCurrentQueue, NamesTheQueueRunningTheCaller) {
    SerialQueue queue(QStringLiteral("test.current"));
    DispatchQueue* seen = nullptr;
    queue.sync([&] { seen = DispatchQueue::current(); });
    EXPECT_EQ(seen, &queue);
    DispatchQueue* global = nullptr;
    DispatchSemaphore done;
    DispatchQueue::global(QoS::Utility).async([&] {
        global = DispatchQueue::current();
        done.signal();
    });
    ASSERT_TRUE(done.wait(std::chrono::seconds(5)));
    EXPECT_EQ(global, &DispatchQueue::global(QoS::Utility));
    // Starts non-null, so the null seen below must come from the thread.
    DispatchQueue* plain = &queue;
    std::thread([&] { plain = DispatchQueue::current(); }).join();
    EXPECT_EQ(plain, nullptr);
}
