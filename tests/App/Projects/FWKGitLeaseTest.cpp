/*
 * Tests a lease that one thread may take again while holding it and that other threads fail to get
 * or must wait for, plus a set of folders marked as being built. Both are reached through static
 * calls, so state carries over within a process and each test hands back what it took. Probes for
 * exclusion run on another thread, because a tryWrite on the holding thread succeeds.
 */
#include "App/Projects/FWKGitLease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using fwk::FWKGitLease;

namespace {

// Runs fn on a fresh thread and returns its result.
template <class F>
auto OnOtherThread(F fn) {
    // The async policy matters: a deferred call would run inside get() on the calling thread,
    // where a held lease can be taken again.
    return std::async(std::launch::async, fn).get();
}

}  // namespace

TEST(FWKGitLease, RecursiveOnOneThreadExclusiveAcrossThreads) {
    auto first = FWKGitLease::tryWrite();
    ASSERT_TRUE(first);
    auto second = FWKGitLease::tryWrite();  // same thread: recursive
    ASSERT_TRUE(second);
    EXPECT_FALSE(OnOtherThread([] { return FWKGitLease::tryWrite() != nullptr; }));
    first.reset();
    // One level is still held.
    EXPECT_FALSE(OnOtherThread([] { return FWKGitLease::tryWrite() != nullptr; }));
    second.reset();
    EXPECT_TRUE(OnOtherThread([] { return FWKGitLease::tryWrite() != nullptr; }));
}

TEST(FWKGitLease, AcquireWaitsForTheHolderToRelease) {
    std::promise<void> held, release;
    std::atomic<bool> holderReleased{false};
    std::thread holder([&] {
        auto lease = FWKGitLease::acquire();
        held.set_value();
        release.get_future().wait();
        // Set before the reset, so a waiter that gets in after the release must read true.
        holderReleased = true;
        lease.reset();
    });
    held.get_future().wait();
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        auto lease = FWKGitLease::acquire();
        // Only possible once the holder gave its level back.
        EXPECT_TRUE(holderReleased.load());
        acquired = true;
    });
    EXPECT_FALSE(FWKGitLease::tryWrite());
    release.set_value();
    holder.join();
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(FWKGitLease::tryWrite());
}

TEST(FWKGitLease, BuildingSetUsesStandardizedRoots) {
    EXPECT_FALSE(FWKGitLease::hasActiveBuilds());
    FWKGitLease::setBuilding(true, "/tmp/projects/A");
    FWKGitLease::setBuilding(true, "/tmp/projects/A/");  // a set, not a counter
    EXPECT_TRUE(FWKGitLease::isBuilding("/tmp/projects/B/../A"));
    EXPECT_TRUE(FWKGitLease::isBuilding("/tmp//projects/./A/"));
    // A shared text prefix is not enough: AB is a different folder from A.
    EXPECT_FALSE(FWKGitLease::isBuilding("/tmp/projects/AB"));
    EXPECT_TRUE(FWKGitLease::hasActiveBuilds());
    FWKGitLease::setBuilding(false, "/tmp/projects/A");
    EXPECT_FALSE(FWKGitLease::isBuilding("/tmp/projects/A"));
    FWKGitLease::setBuilding(false, "/tmp/projects/never");  // removing a stranger does nothing
    EXPECT_FALSE(FWKGitLease::hasActiveBuilds());
}

TEST(FWKGitLeaseDeathTest, ReleaseOnAnotherThreadIsRefused) {
    // This style runs the death test in a freshly started copy of the test program, so threads
    // from earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto lease = FWKGitLease::acquire();
            std::thread([&] { lease.reset(); }).join();
        },
        "released on the thread that took it");
}
