// Stand-ins for the platform layer: the handler that records a broken rule
// instead of ending the process, and the hook run before an atomic write's
// rename. Only test programs link this; the platform declares the readers
// weakly.
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"

#include <mutex>

namespace {
std::mutex& SeamLock() {
    static auto* m = new std::mutex;  // never destroyed: queues may still call in at exit
    return *m;
}
std::function<void(const QString&)>& AssertionHandler() {
    static auto* handler = new std::function<void(const QString&)>;
    return *handler;
}
std::function<void(const QString&)>& AtomicWriteHook() {
    static auto* hook = new std::function<void(const QString&)>;
    return *hook;
}
}  // namespace

namespace fw {
void setAssertionHandlerForTesting(std::function<void(const QString& rule)> handler) {
    std::lock_guard<std::mutex> lock(SeamLock());
    AssertionHandler() = std::move(handler);
}
std::function<void(const QString&)> TestAssertionHandler() {
    std::lock_guard<std::mutex> lock(SeamLock());
    return AssertionHandler();
}
}  // namespace fw

namespace fw::Files {
void setAtomicWriteHookForTesting(std::function<void(const QString& tempPath)> hook) {
    std::lock_guard<std::mutex> lock(SeamLock());
    AtomicWriteHook() = std::move(hook);
}
std::function<void(const QString&)> TestAtomicWriteHook() {
    std::lock_guard<std::mutex> lock(SeamLock());
    return AtomicWriteHook();
}
}  // namespace fw::Files
