#include "App/Projects/FWKGitLease.h"

#include "App/Projects/PathUtil.h"

#include <QSet>
#include <QtGlobal>

#include <mutex>

namespace fwk {

namespace {

// "Lumbra Git / project transaction": created on first use, never destroyed
// (leases may be released during static destruction).
std::recursive_mutex& projectLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

struct BuildingSet {
    std::mutex monitor;
    QSet<QString> roots;
};

BuildingSet& building() {
    static auto* set = new BuildingSet;
    return *set;
}

}  // namespace

FWKGitLease::FWKGitLease() : owner_(std::this_thread::get_id()) {}

FWKGitLease::~FWKGitLease() {
    // A recursive lock belongs to the thread that took it; unlocking it
    // anywhere else would corrupt it for every writer of the app.
    if (owner_ != std::this_thread::get_id())
        qFatal("A project lease must be released on the thread that took it");
    projectLock().unlock();
}

std::unique_ptr<FWKGitLease> FWKGitLease::tryWrite() {
    if (!projectLock().try_lock()) return nullptr;
    return std::unique_ptr<FWKGitLease>(new FWKGitLease);
}

std::unique_ptr<FWKGitLease> FWKGitLease::acquire() {
    projectLock().lock();
    return std::unique_ptr<FWKGitLease>(new FWKGitLease);
}

void FWKGitLease::setBuilding(bool flag, const QString& root) {
    const QString key = StandardizePath(root);
    std::lock_guard<std::mutex> guard(building().monitor);
    if (flag)
        building().roots.insert(key);
    else
        building().roots.remove(key);
}

bool FWKGitLease::isBuilding(const QString& root) {
    const QString key = StandardizePath(root);
    std::lock_guard<std::mutex> guard(building().monitor);
    return building().roots.contains(key);
}

bool FWKGitLease::hasActiveBuilds() {
    std::lock_guard<std::mutex> guard(building().monitor);
    return !building().roots.isEmpty();
}

}  // namespace fwk
