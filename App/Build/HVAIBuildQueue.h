#pragma once
// The persistent build queue: one queued build runs at a time, every task
// record is kept in "LumbraAgent/build-queue.json" of Application Support,
// and tasks left active by an earlier process come back as interrupted
// (their executors are gone). All mutations run on the main thread.
//
// A task record {id, root, sessionID, name, state, stage, progress,
// createdAt, startedAt, finishedAt, result}; states "queued", "running",
// "cancelling" (active) and "completed", "failed", "cancelled",
// "interrupted" (final).

#include "Platform/Foundation/Error.h"

#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace fw::build {

inline const QString kHVAIErrorDomain = QStringLiteral("Holvane.AI");
// The code of the error a task that was cancelled (queued or running) ends
// with; the system's own "cancelled" code, so callers treat it as such.
inline constexpr qint64 kHVAIBuildCancelledCode = -999;

// The services of the app shell the queue keeps informed while a task
// runs. The shell installs them at launch; unset ones do nothing (the
// module switch counts as on, the running-build test asks the engine).
struct HVAIBuildQueueServices {
    std::function<bool(const QString& module)> moduleEnabled;
    std::function<void()> notificationsRequest;
    std::function<QString(std::function<void(const QString& reason)> expiry)> backgroundBegin;
    std::function<void(const QString& token, const QVariantMap& event)> backgroundUpdate;
    std::function<void(const QString& token, bool success)> backgroundEnd;
    std::function<void(const QString& stage, quint64 count, quint64 steps)> liveUpdate;
    std::function<void(bool success)> liveEnd;
    std::function<void(const QString& taskID, const QString& name, bool success)> notifyBuildCompletion;
    std::function<bool()> buildIsRunning;
};

class HVAIBuildQueue {
public:
    // text may be empty (no text); may be called on any thread.
    using Progress = std::function<void(const QString& text, double fraction)>;
    // Only the first call counts; may be called on any thread.
    using Completion = std::function<void(const std::optional<QVariantMap>& result, const std::optional<Error>& error)>;
    using Executor = std::function<void(Progress progress, Completion completion)>;
    using Cancel = std::function<void()>;

    static HVAIBuildQueue& shared();
    static void setServices(HVAIBuildQueueServices services);
    static QString queueFilePath();

    // Loads the queue file (a fresh instance stands for a relaunch in tests).
    HVAIBuildQueue();
    ~HVAIBuildQueue();
    HVAIBuildQueue(const HVAIBuildQueue&) = delete;
    HVAIBuildQueue& operator=(const HVAIBuildQueue&) = delete;

    // Main thread. The task id, or empty when the request ran at once or
    // was refused (queue module off).
    QString enqueue(const QString& root, const QString& session, const QString& name, Executor executor,
                    Cancel cancel = {}, Completion completion = {});
    QString enqueue(const QString& root, const QString& name, Executor executor, Cancel cancel = {},
                    Completion completion = {}) {
        return enqueue(root, QString(), name, std::move(executor), std::move(cancel), std::move(completion));
    }
    // Any thread (re-sent to main).
    void cancel(const QString& taskID);
    // Copies of all records, oldest first; any thread.
    QVariantList tasks() const;

    void pump();
    void persist();

    QString active() const { return active_; }
    bool directRunning() const { return directRunning_; }

private:
    qsizetype indexOf(const QString& id) const;
    void progressArrived(const QString& id, const QString& text, double fraction);
    void completionArrived(const QString& id, const std::optional<QVariantMap>& result,
                           const std::optional<Error>& error);

    mutable std::mutex mutex_;
    QVariantList jobs_;
    QHash<QString, Executor> executors_;
    QHash<QString, Cancel> cancellations_;
    QHash<QString, QList<Completion>> callbacks_;
    QHash<QString, bool> finished_;
    QString active_;
    QString background_;
    bool directRunning_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fw::build
