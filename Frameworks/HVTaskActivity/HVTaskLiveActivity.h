#pragma once
// Keeps the one Live Activity of HVTaskAttributes in step with what the app
// reports: started on the first update, its content changed on later ones
// (a burst of updates reaches the platform as one carrying the newest
// values), ended when the work ends. Class-level state only; every member
// is called on the main thread.

#include "Frameworks/HVTaskActivity/HVTaskAttributes.h"

#include <QString>

#include <optional>

class HVTaskLiveActivity {
public:
    HVTaskLiveActivity() = default;  // never needed: everything is static

    static QString status();
    static void setStatus(const QString& status);
    static void update(const QString& stage, qint64 count, qint64 steps);
    static void finish(bool success);

    // The stage as shown: its first 56 user-perceived characters.
    static QString cutStage(const QString& stage);

    // Tests: the id of the current activity, and a reset to the initial state.
    static std::optional<QString> currentActivityForTesting();
    static void resetForTesting();
};
