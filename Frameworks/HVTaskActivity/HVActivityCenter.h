#pragma once
// The activity centre: our stand-in for ActivityKit. It keeps the app's
// activities of HVTaskAttributes and publishes them in a small JSON file in
// the shared app-group folder, where the `activity` widget program reads
// and draws them:
//
//   <container root>/AppGroups/group.com.brantlow.holvane.share/LiveActivities/activities.json
//   {"activities": [{"id", "attributes": {"startedAt"}, "content": {...},
//                    "state": "active" | "ended", "dismissAt": seconds or 0}]}
//
// An activity ended with immediate dismissal leaves the file; one ended
// with a dismissal date stays (state "ended") until that moment. The file
// outlives the process, so activities left by an earlier run are still
// listed, as the platform lists them.
//
// Live Activities are on unless FERNWICK_LIVE_ACTIVITIES is "0" (the
// user's switch for them on this platform).

#include "Frameworks/HVTaskActivity/HVTaskAttributes.h"
#include "Platform/Foundation/Error.h"

#include <QList>
#include <QString>

#include <mutex>
#include <optional>

struct HVActivityRecord {
    QString id;
    HVTaskAttributes attributes;
    HVTaskAttributes::ContentState content;
    QString state = QStringLiteral("active");  // "active" or "ended"
    double dismissAt = 0;                       // for "ended": when it leaves the screen
};

struct HVActivityDismissal {
    bool immediate = true;
    double at = 0;  // seconds since 1970, when not immediate
    static HVActivityDismissal Immediate() { return {true, 0}; }
    static HVActivityDismissal After(double when) { return {false, when}; }
};

class HVActivityCenter {
public:
    static HVActivityCenter& shared();

    bool areActivitiesEnabled() const;
    // The app's activities of the type that have not left the screen.
    QList<HVActivityRecord> activities();
    // A new active activity; its id, or nothing with the error.
    std::optional<QString> request(const HVTaskAttributes& attributes, const HVTaskAttributes::ContentState& content,
                                   fw::Error* error = nullptr);
    bool update(const QString& id, const HVTaskAttributes::ContentState& content, fw::Error* error = nullptr);
    bool end(const QString& id, const std::optional<HVTaskAttributes::ContentState>& content,
             HVActivityDismissal dismissal, fw::Error* error = nullptr);

    // The published file, and what it shows at `now` (ended activities
    // past their dismissal are left out). Used by the widget.
    static QString stateFile();
    static QList<HVActivityRecord> load(const QString& path = {}, double now = -1);

    // Test seams.
    void setEnabledForTesting(std::optional<bool> enabled);
    void failNextRequestForTesting(const fw::Error& error);
    // Platform operations in order: "request <id>", "update <id> <stage>",
    // "end <id> <immediate|after>".
    QStringList journal() const;
    void resetForTesting();

private:
    HVActivityCenter() = default;
    QList<HVActivityRecord> readLocked();
    bool writeLocked(const QList<HVActivityRecord>& records, fw::Error* error);

    mutable std::mutex mu_;
    std::optional<bool> enabledOverride_;
    std::optional<fw::Error> nextRequestFailure_;
    QStringList journal_;
};
