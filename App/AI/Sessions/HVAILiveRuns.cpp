#include "App/AI/Sessions/HVAILiveRuns.h"

#include <QSet>

#include <mutex>

namespace hvai {
namespace {

struct LiveRunSet {
    std::mutex lock;
    QSet<QString> keys;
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
    if (live) set.keys.insert(LiveKey(projectID, sessionID));
    else set.keys.remove(LiveKey(projectID, sessionID));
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
