/*
 * Runs a backup off the main thread while its state stays on it. Starting resets the state, opens
 * a system background task and queues a block that takes the project write lease, creates the
 * backup and sends the outcome back to the main queue. There the outcome is stored, the run marked
 * finished and the change posted, after which one caller may claim it.
 */
#include "App/Backup/LBBackupTask.h"

#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QPointer>

#include <mutex>

// The instance is created once and never deleted, so queued blocks can hold a plain pointer to it.
LBBackupTask& LBBackupTask::shared() {
    static std::once_flag once;
    static LBBackupTask* task = nullptr;
    std::call_once(once, [] { task = new LBBackupTask; });
    return *task;
}

bool LBBackupTask::start(const QStringList& categories, const QString& password, bool secrets) {
    if (!fw::IsMainThread()) {
        fw::AssertionFailure(QStringLiteral("Backup start runs on main queue"));
        return false;
    }
    if (busy_) return false;
    claimed_ = false;
    busy_ = true;
    finishedAt_ = 0;
    result_.reset();
    error_.reset();
    progress_ = fw::Progress::make(1000);
    startedAt_ = fw::SystemUptime();

    // When the background time runs out the backup is cancelled through its
    // progress and ends by its own cancellation; nothing else changes here.
    const LBProgress progress = progress_;
    backgroundTask_ = fw::sys::Application::shared().beginBackgroundTask(
        QStringLiteral("Lumbra 数据备份"), [this, progress] {
            progress->cancel();
            endBackgroundTask();
        });

    const QStringList chosen = categories;
    const QString secret = password;
    notify();
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([this, chosen, secret, secrets, progress] {
        fwk::Lease lease = fwk::FWKGitLease::tryWrite();
        std::optional<QVariantMap> result;
        std::optional<fw::Error> failure;
        // The lease is taken first, so the checks for live runs and builds happen while it is
        // held.
        if (!lease || hvai::HVAIHasLiveRuns() || fwk::FWKGitLease::hasActiveBuilds()) {
            failure = lb::Failure(QStringLiteral("AI、构建或项目写入仍在运行，请完成后备份。"));
        } else {
            fw::Error error;
            result = LBBackupCreate(fw::AppPaths::containerRoot(), chosen, secret, secrets, progress, &error);
            if (!result) failure = error;
        }
        fw::DispatchQueue::main().async([this, result, failure] { finish(result, failure); });
        // The lease goes with this block, after the completion was queued:
        // it covers the whole backup and is released on the thread that took it.
        lease.reset();
    });
    return true;
}

// busy_ is cleared before the post, so an observer can claim the outcome or start again at once.
void LBBackupTask::finish(std::optional<QVariantMap> result, std::optional<fw::Error> error) {
    result_ = std::move(result);
    error_ = std::move(error);
    finishedAt_ = fw::SystemUptime();
    busy_ = false;
    endBackgroundTask();
    notify();
}

// Expiry and finish may both come here; the invalid id makes the second call do nothing.
void LBBackupTask::endBackgroundTask() {
    if (backgroundTask_ == fw::sys::kInvalidTask) return;
    fw::sys::Application::shared().endBackgroundTask(backgroundTask_);
    backgroundTask_ = fw::sys::kInvalidTask;
}

void LBBackupTask::cancel() {
    if (!fw::IsMainThread()) {
        fw::AssertionFailure(QStringLiteral("Backup cancellation runs on main queue"));
        return;
    }
    if (!busy_) return;
    // This only asks: busy_ stays true until the backup returns and finish runs.
    progress_->cancel();
    notify();
}

bool LBBackupTask::claimCompletionNotification() {
    if (!fw::IsMainThread()) {
        fw::AssertionFailure(QStringLiteral("Backup notification runs on main queue"));
        return false;
    }
    // A new start clears the claim, so each finished run can be claimed again once.
    if (busy_ || (!result_ && !error_) || claimed_) return false;
    claimed_ = true;
    return true;
}

void LBBackupTask::notify() {
    fw::NotificationCenter::defaultCenter().post(kLBBackupTaskChanged, QVariant::fromValue(static_cast<QObject*>(this)));
}
