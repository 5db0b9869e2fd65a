// The web tools' network rule for tests: loopback servers, any port, the
// test CA. Only test programs link this; the app keeps the public-address
// rule, since nothing in it can set another one.
#include "App/AI/Tools/HVAIWebGuard.h"

#include <mutex>

namespace hvai {

namespace {
std::mutex& RuleLock() {
    static auto* m = new std::mutex;  // never destroyed: queues may still call in at exit
    return *m;
}
std::optional<HVAIWebNetworkForTesting>& Rule() {
    static auto* rule = new std::optional<HVAIWebNetworkForTesting>;
    return *rule;
}
}  // namespace

void HVAISetWebNetworkForTesting(std::optional<HVAIWebNetworkForTesting> seam) {
    std::lock_guard<std::mutex> lock(RuleLock());
    Rule() = std::move(seam);
}

// Read by the guard (declared weak in App/AI/Tools/HVAIWebGuard.cpp).
std::optional<HVAIWebNetworkForTesting> HVAIWebNetworkTestRule() {
    std::lock_guard<std::mutex> lock(RuleLock());
    return Rule();
}

}  // namespace hvai
