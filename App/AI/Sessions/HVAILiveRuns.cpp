#include "App/AI/Sessions/HVAILiveRuns.h"

#include <QHash>

#include <mutex>

namespace hvai {
namespace {

// A count per session: a chat and a remote client may run the same session,
// and the one that finishes first must not take the other's mark away.
struct LiveRunSet {
    std::mutex lock;
    QHash<QString, int> keys;
};

// Created once and never destroyed so late callers at process exit still
// find it.
LiveRunSet& LiveRuns() {
    static LiveRunSet* set = new LiveRunSet;
    return *set;
}

QString LiveKey(const QString& projectID, const QString& sessionID) {
    return (projectID.isEmpty() ? QStringLiteral("general") : projectID) + QLatin1Char('\n') + sessionID;
}

}  // namespace

void HVAISetSessionLiveRun(const QString& projectID, const QString& sessionID, bool live) {
    LiveRunSet& set = LiveRuns();
    std::lock_guard<std::mutex> guard(set.lock);
    const QString key = LiveKey(projectID, sessionID);
    if (live) {
        ++set.keys[key];
    } else if (auto it = set.keys.find(key); it != set.keys.end() && --it.value() <= 0) {
        set.keys.erase(it);
    }
}

bool HVAISessionHasLiveRun(const QString& projectID, const QString& sessionID) {
    LiveRunSet& set = LiveRuns();
    std::lock_guard<std::mutex> guard(set.lock);
    return set.keys.contains(LiveKey(projectID, sessionID));
}

bool HVAIHasLiveRuns() {
    LiveRunSet& set = LiveRuns();
    std::lock_guard<std::mutex> guard(set.lock);
    return !set.keys.isEmpty();
}

}  // namespace hvai
