#pragma once
// The one backup run of the app. It runs LBBackupCreate on a background
// queue under a system background task, so that a backup goes on while the
// backup page is closed or the app is in the background, and keeps the
// state of the current or last run for whichever page shows it. It refuses
// to run while a project write, an AI run or a build is active. Every
// change of its state is posted as "Lumbra.Backup.TaskChanged" (object: the
// task) on the main thread. Every public operation belongs to the main
// thread.

#include "App/Backup/LBBackup.h"
#include "Platform/System/Application.h"

#include <QObject>
#include <QStringList>

#include <optional>

inline const QString kLBBackupTaskChanged = QStringLiteral("Lumbra.Backup.TaskChanged");

class LBBackupTask : public QObject {
    Q_OBJECT
public:
    static LBBackupTask& shared();

    bool busy() const { return busy_; }
    // 1000 units, filled in (stage and scanned files in its user info) and
    // cancelled through by the backup; empty before the first run.
    const LBProgress& progress() const { return progress_; }
    // System uptime at the start and the end of the current or last run (0: none).
    double startedAt() const { return startedAt_; }
    double finishedAt() const { return finishedAt_; }
    // The outcome of the last finished run: exactly one is set.
    const std::optional<QVariantMap>& result() const { return result_; }
    const std::optional<fw::Error>& error() const { return error_; }
    fw::sys::BackgroundTaskId backgroundTask() const { return backgroundTask_; }
    bool completionNotificationClaimed() const { return claimed_; }

    // False while a run is in progress (then nothing changes or is posted).
    bool start(const QStringList& categories, const QString& password, bool secrets);
    void cancel();
    // True exactly once per finished run that has an outcome: the caller
    // that gets it presents the end of the run.
    bool claimCompletionNotification();
    void notify();

private:
    LBBackupTask() = default;
    void finish(std::optional<QVariantMap> result, std::optional<fw::Error> error);
    void endBackgroundTask();

    bool busy_ = false;
    LBProgress progress_;
    double startedAt_ = 0;
    double finishedAt_ = 0;
    std::optional<QVariantMap> result_;
    std::optional<fw::Error> error_;
    fw::sys::BackgroundTaskId backgroundTask_ = fw::sys::kInvalidTask;
    bool claimed_ = false;
};
