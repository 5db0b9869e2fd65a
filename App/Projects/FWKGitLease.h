#pragma once
// The one project transaction lock of the process. Every writer of project
// files holds a lease while it writes: screens ask with tryWrite() (never
// waits; empty when busy), background work with acquire() (waits). The
// lock is recursive, so a holder may call helpers that take another lease
// on the same thread. The class also keeps the set of project roots whose
// build is running, under a monitor of its own.

#include <QString>

#include <memory>
#include <thread>

namespace fwk {

class FWKGitLease {
public:
    ~FWKGitLease();
    FWKGitLease(const FWKGitLease&) = delete;
    FWKGitLease& operator=(const FWKGitLease&) = delete;

    // One level of the project lock, or nothing when another thread holds it.
    static std::unique_ptr<FWKGitLease> tryWrite();
    // One level of the project lock; waits while another thread holds it.
    // Never call it on the main thread: the interface must not wait.
    static std::unique_ptr<FWKGitLease> acquire();

    static void setBuilding(bool building, const QString& root);
    static bool isBuilding(const QString& root);
    static bool hasActiveBuilds();

private:
    FWKGitLease();
    std::thread::id owner_;
};

using Lease = std::unique_ptr<FWKGitLease>;

}  // namespace fwk
