// Stand-ins for what the app fixes: the remote access random source, local
// git remotes and the hosted git services' API addresses. Only test
// programs link this; the app's libraries declare the readers weakly.
#include "App/Git/FWKGitService.h"
#include "App/Git/HVGitHubRepositories.h"
#include "App/Remote/LBRemoteAccess.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace {
std::mutex& SeamLock() {
    static auto* m = new std::mutex;  // never destroyed: queues may still call in at exit
    return *m;
}
std::function<std::optional<QString>()>& RandomSource() {
    static auto* source = new std::function<std::optional<QString>()>;
    return *source;
}
std::atomic<bool> gLocalRemotes{false};
std::optional<std::pair<QString, QString>>& BaseURLs() {
    static auto* bases = new std::optional<std::pair<QString, QString>>;
    return *bases;
}
}  // namespace

namespace lb {
void LBRemoteAccess::setRandomForTesting(std::function<std::optional<QString>()> source) {
    std::lock_guard<std::mutex> lock(SeamLock());
    RandomSource() = std::move(source);
}
std::function<std::optional<QString>()> LBRemoteTestRandomSource() {
    std::lock_guard<std::mutex> lock(SeamLock());
    return RandomSource();
}
}  // namespace lb

namespace fwk {
void FWKGitService::setLocalRemotesAllowedForTesting(bool allowed) { gLocalRemotes.store(allowed); }
bool FWKGitLocalRemotesTestSwitch() { return gLocalRemotes.load(); }

void HVGitHubRepositories::setBaseURLsForTesting(const QString& github, const QString& gitee) {
    std::lock_guard<std::mutex> lock(SeamLock());
    BaseURLs() = std::make_pair(github, gitee);
}
std::optional<std::pair<QString, QString>> HVGitHubTestBaseURLs() {
    std::lock_guard<std::mutex> lock(SeamLock());
    return BaseURLs();
}
}  // namespace fwk
