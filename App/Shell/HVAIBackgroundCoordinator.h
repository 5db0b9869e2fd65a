#pragma once
// Keeps long work (agent runs, queued builds) alive while the user is away
// from the app: silent audio when allowed, else the system's short
// background task and, where the system offers it, a continued-processing
// task with a title, subtitle and progress. Counts the runs, turns their
// events into a stage text and progress, mirrors them to the Live Activity,
// keeps the screen awake while work runs, tells runs when background time
// is taken away, and keeps a rolling event log in the user defaults.
// Main thread only.

#include "App/Shell/ShellRuntime.h"

#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

// The continued-processing task the system may start for a request.
class HVContinuedTask {
public:
    virtual ~HVContinuedTask() = default;
    virtual void setProgress(qint64 total, qint64 completed) = 0;
    virtual qint64 progressTotal() const = 0;
    virtual qint64 progressCompleted() const = 0;
    virtual void updateTitle(const QString& title, const QString& subtitle) = 0;
    virtual void setExpirationHandler(std::function<void()> handler) = 0;
    virtual void setTaskCompleted(bool success) = 0;
};

// The task scheduler of systems that offer continued processing. A null
// scheduler means the system has none (the feature is skipped).
class HVTaskScheduler {
public:
    struct Request {
        QString identifier, title, subtitle;
        int strategy = 0;  // 0: fail when the task cannot start at once
    };
    virtual ~HVTaskScheduler() = default;
    // The handler receives the started task, or null when what the system
    // started is not a continued-processing task.
    virtual bool registerTask(const QString& identifier, std::function<void(std::shared_ptr<HVContinuedTask>)> launch) = 0;
    virtual bool submit(const Request& request, QString* errorDomain, qint64* errorCode) = 0;
    virtual void cancel(const QString& identifier) = 0;
};
void HVBackgroundSetScheduler(std::shared_ptr<HVTaskScheduler> scheduler);

class HVAIBackgroundCoordinator {
public:
    using Expiry = std::function<void(const QString& message)>;

    static HVAIBackgroundCoordinator& shared();
    static bool exists();
    static void resetForTesting();

    HVAIBackgroundCoordinator();
    ~HVAIBackgroundCoordinator();

    void record(const QString& event, const QVariantMap& details = {});
    void audioChanged();
    void audioPreferenceChanged();
    void diagnosticTick();
    void enteredBackground();
    QString identifier() const;
    void registerTask();
    void beginShort();
    void endShort();
    void foreground();
    QString begin(Expiry expiry);
    void requestContinuedIfNeeded();
    void cancelPendingContinued();
    void continuedExpired(const std::shared_ptr<HVContinuedTask>& task);
    void updateSystemProgress(bool force);
    void update(const QString& token, const QVariantMap& event);
    void releaseContinuedTask();
    void completeSystemTask();
    void end(const QString& token, bool success);
    void expire(const QString& message, const QString& source);
    // The system started the continued task (registered launch handler).
    void launched(std::shared_ptr<HVContinuedTask> task);

    QVariantMap diagnostics() const;
    QString status() const;

    int runCount() const { return static_cast<int>(runs_.size()); }
    const QHash<QString, QVariantMap>& runStates() const { return runStates_; }
    bool failed() const { return failed_; }
    quint64 steps() const { return steps_; }
    quint64 bytes() const { return bytes_; }
    quint64 reasoningBytes() const { return reasoningBytes_; }
    quint64 units() const { return units_; }
    double phaseFraction() const { return phaseFraction_; }
    const QString& stage() const { return stage_; }
    const QString& availability() const { return availability_; }
    bool pending() const { return pending_; }
    bool registered() const { return registered_; }
    bool audioStopPending() const { return audioStopPending_; }
    std::int64_t shortTask() const { return shortTask_; }
    HVContinuedTask* continued() const { return continued_.get(); }
    const QString& processID() const { return processID_; }
    const QVariantList& diagnosticEvents() const { return diagnosticEvents_; }

private:
    bool systemHasContinued() const;
    void setAvailability(const QString& text);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QHash<QString, Expiry> runs_;
    QHash<QString, QVariantMap> runStates_;
    quint64 audioStopGeneration_ = 0;
    bool audioStopPending_ = false;
    std::int64_t shortTask_ = HVShellRuntime::kInvalidTask;
    quint64 shortGeneration_ = 0;
    std::shared_ptr<HVContinuedTask> continued_;
    bool registered_ = false;
    bool pending_ = false;
    bool failed_ = false;
    quint64 steps_ = 0, bytes_ = 0, reasoningBytes_ = 0, units_ = 0;
    double lastSignal_ = 0, lastOutput_ = 0, lastUpdate_ = 0, lastDiagnostic_ = 0;
    double phaseFraction_ = -1;
    HVShellRuntime::TimerID diagnosticTimer_ = 0;
    QString stage_;
    QString availability_;
    bool hasAvailability_ = false;
    QString processID_;
    QVariantList diagnosticEvents_;
};

inline const QString HVAIAudioPreferenceChanged = QStringLiteral("HVAIAudioPreferenceChanged");
inline const QString kHVAIBackgroundEventsKey = QStringLiteral("HVAI.Background.Events");

void HVAIBackgroundRegister();
QString HVAIBackgroundBegin(HVAIBackgroundCoordinator::Expiry expiry);
void HVAIBackgroundUpdate(const QString& token, const QVariantMap& event);
void HVAIBackgroundEnd(const QString& token, bool success);
QString HVAIBackgroundStatus();
QVariantMap HVAIBackgroundDiagnostics();
void HVAIBackgroundSetAudioEnabled(bool enabled);
