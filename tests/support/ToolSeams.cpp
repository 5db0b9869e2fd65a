// Stand-ins for the agent's tools and the build's rules: the toolbox's
// clock and edit transaction hook, the model transport's idle timeout and
// the compatibility rules. Only test programs link this; the app's
// libraries declare the readers weakly.
#include "App/AI/Providers/HVAITransport.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/Build/CompatibilityRules.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex& SeamLock() {
    static auto* m = new std::mutex;  // never destroyed: queues may still call in at exit
    return *m;
}
std::function<double()>& Clock() {
    static auto* clock = new std::function<double()>;
    return *clock;
}
std::function<void(int)>& TransactionHook() {
    static auto* hook = new std::function<void(int)>;
    return *hook;
}
std::atomic<double> gIdleTimeout{0};
std::optional<QVariantList>& Rules() {
    static auto* rules = new std::optional<QVariantList>;
    return *rules;
}
}  // namespace

namespace hvai {
void HVAIToolbox::setClockForTesting(std::function<double()> now) {
    std::lock_guard<std::mutex> lock(SeamLock());
    Clock() = std::move(now);
}
std::function<double()> HVAIToolboxTestClock() {
    std::lock_guard<std::mutex> lock(SeamLock());
    return Clock();
}

void HVAIToolbox::setTransactionHookForTesting(std::function<void(int step)> hook) {
    std::lock_guard<std::mutex> lock(SeamLock());
    TransactionHook() = std::move(hook);
}
std::function<void(int)> HVAIToolboxTestTransactionHook() {
    std::lock_guard<std::mutex> lock(SeamLock());
    return TransactionHook();
}

void HVAITransport::setIdleTimeoutForTesting(double seconds) { gIdleTimeout.store(seconds); }
double HVAITransportTestIdleTimeout() { return gIdleTimeout.load(); }
}  // namespace hvai

namespace fw::build {
void FWKSetCompatibilityRulesForTesting(std::optional<QVariantList> rules) {
    std::lock_guard<std::mutex> lock(SeamLock());
    Rules() = std::move(rules);
}
std::optional<QVariantList> FWKCompatibilityTestRules() {
    std::lock_guard<std::mutex> lock(SeamLock());
    return Rules();
}
}  // namespace fw::build
