/*
 * Tracks open AI runs and picks what keeps the app executing for them: audio first, otherwise a
 * short system task plus, where a scheduler is installed, a continued task. A run enters through
 * begin(), which returns a token; update() turns its events into counters, a stage text and a
 * progress fraction, and end() or expire() removes it. After the last run completeSystemTask()
 * gives the system resources back. Application, audio and preference callbacks revisit the choice
 * while runs exist. A continued task can be requested only after registerTask() has succeeded.
 */
#include "App/Shell/HVAIBackgroundCoordinator.h"

#include "App/Shell/HVAIAudioBackground.h"
#include "App/Shell/HVScreenAwake.h"
#include "App/Shell/ShellSupport.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Records.h"

#include <QCoreApplication>
#include <QDir>
#include <QSysInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QString kShortName = QStringLiteral("Lumbra AI");
const QString kStatusShort = QStringLiteral("使用系统短时后台执行");
const QString kStatusAudio = QStringLiteral("音频辅助后台运行中");
const QString kStatusAudioLost = QStringLiteral("音频辅助已中断 · 使用系统后台时间");
const QString kStatusRequested = QStringLiteral("已申请系统持续后台任务");
const QString kStatusContinued = QStringLiteral("系统持续后台任务已启用");
const QString kStatusForeground = QStringLiteral("前台继续执行 · 持续后台任务已结束");
const QString kStatusIdle = QStringLiteral("当前没有运行中的后台任务");
const QString kStatusInterrupted = QStringLiteral("后台任务已结束 · 存在中断记录");
const QString kStatusExpired = QStringLiteral("系统后台任务已结束 · 检查点已保存");
const QString kShortExpiredMessage =
    QStringLiteral("系统提供的后台执行时间已结束，已保存处理检查点，可在会话菜单继续分析。");
const QString kContinuedExpiredMessage =
    QStringLiteral("系统结束了持续后台任务（取消或到期）。已保存处理检查点，可在会话菜单继续分析，先核对已执行操作。");
const QString kDiagnosticsNote = QStringLiteral(
    "appState: 0前台，1暂时不活跃，2后台。process变化表示App进程重启，不等于已确认系统杀进程；请结合系统ips日志判断。"
    "诊断不包含聊天、文件、密钥或设备标识。");

std::shared_ptr<HVTaskScheduler>& schedulerSlot() {
    static std::shared_ptr<HVTaskScheduler> scheduler;  // none on this platform by default
    return scheduler;
}

std::unique_ptr<HVAIBackgroundCoordinator>& coordinatorSlot() {
    static std::unique_ptr<HVAIBackgroundCoordinator> instance;
    return instance;
}

// Counts UTF-8 bytes, not QString's UTF-16 units, so the text 思考 adds 6 rather than 2.
quint64 utf8Bytes(const QString& s) { return static_cast<quint64>(s.toUtf8().size()); }

QVariant u64(quint64 v) { return QVariant::fromValue<qulonglong>(v); }

}  // namespace

// A null scheduler turns the continued-task branches off, since systemHasContinued() tests this
// slot on each call. Installing one does not register the launch handler; registerTask() has to
// run afterwards.
void HVBackgroundSetScheduler(std::shared_ptr<HVTaskScheduler> scheduler) {
    schedulerSlot() = std::move(scheduler);
}

// The first call has side effects: the constructor subscribes to application and audio changes and
// writes a log entry. exists() answers without creating the instance.
HVAIBackgroundCoordinator& HVAIBackgroundCoordinator::shared() {
    auto& slot = coordinatorSlot();
    if (!slot) slot = std::make_unique<HVAIBackgroundCoordinator>();
    return *slot;
}

bool HVAIBackgroundCoordinator::exists() { return coordinatorSlot() != nullptr; }
void HVAIBackgroundCoordinator::resetForTesting() { coordinatorSlot().reset(); }

HVAIBackgroundCoordinator::HVAIBackgroundCoordinator() : stage_(QStringLiteral("正在分析")) {
    // Set before anything is recorded, because record() stamps it on each entry. The log reloaded
    // below may hold entries of earlier processes, and this ID tells them apart.
    processID_ = ShellUUID();
    const QVariant stored = ShellDefaultsValue(kHVAIBackgroundEventsKey);
    if (stored.typeId() == QMetaType::QVariantList) diagnosticEvents_ = stored.toList();

    // The observers are not removed in the destructor, so each one holds alive_ weakly and tests
    // it before touching this.
    std::weak_ptr<bool> alive = alive_;
    ShellObserve(HVAIAudioPreferenceChanged, [this, alive](const QVariantMap&) {
        if (!alive.expired()) audioPreferenceChanged();
    });
    ShellRuntime().observeApplication([this, alive](HVAppEvent event) {
        if (alive.expired()) return;
        if (event == HVAppEvent::DidEnterBackground) enteredBackground();
        else if (event == HVAppEvent::DidBecomeActive) foreground();
    });
    HVAIAudioBackgroundObserve([this, alive] {
        if (!alive.expired()) audioChanged();
    });
    record(QStringLiteral("process_started"));
}

HVAIBackgroundCoordinator::~HVAIBackgroundCoordinator() {
    *alive_ = false;
    // The alive_ check already makes a late tick harmless; cancelling stops the repeating timer
    // itself.
    if (diagnosticTimer_) ShellRuntime().cancel(diagnosticTimer_);
}

bool HVAIBackgroundCoordinator::systemHasContinued() const { return schedulerSlot() != nullptr; }

QString HVAIBackgroundCoordinator::identifier() const {
    QString bundle = QCoreApplication::organizationDomain();
    if (bundle.isEmpty()) bundle = QStringLiteral("com.brantlow.holvane");
    return bundle + QStringLiteral(".ai.processing");
}

// Builds a snapshot of the current state, appends it, keeps the newest 80 entries and writes the
// whole list to the defaults. That cost is paid on each call, so frequent events go through the
// throttle in updateSystemProgress().
void HVAIBackgroundCoordinator::record(const QString& event, const QVariantMap& details) {
    HVShellRuntime& rt = ShellRuntime();
    QVariantMap r;
    r[QStringLiteral("event")] = event;
    r[QStringLiteral("timestamp")] = rt.now();
    r[QStringLiteral("process")] = processID_;
    r[QStringLiteral("appState")] = static_cast<int>(rt.applicationState());
    r[QStringLiteral("activeRuns")] = static_cast<int>(runs_.size());
    r[QStringLiteral("shortTaskActive")] = shortTask_ != HVShellRuntime::kInvalidTask ? 1 : 0;
    r[QStringLiteral("continuedPending")] = pending_;
    if (systemHasContinued()) r[QStringLiteral("continuedActive")] = continued_ ? 1 : 0;
    const double remaining = rt.backgroundTimeRemaining();
    // The field is left out when the time is infinite, NaN or a day or more; a negative time is
    // stored as 0.
    if (std::isfinite(remaining) && remaining < 86400)
        r[QStringLiteral("backgroundSecondsRemaining")] = std::max(0.0, remaining);
    r[QStringLiteral("audio")] = HVAIAudioBackgroundDiagnostics();
    r[QStringLiteral("audioStopPending")] = audioStopPending_;
    r[QStringLiteral("receivedBytes")] = u64(bytes_);
    r[QStringLiteral("reasoningBytes")] = u64(reasoningBytes_);
    r[QStringLiteral("completedSteps")] = u64(steps_);
    r[QStringLiteral("workUnits")] = u64(units_);
    r[QStringLiteral("stage")] = stage_;
    const double now = rt.uptime();
    // Zero means no signal or output so far, in which case no age is written.
    if (lastSignal_ > 0) r[QStringLiteral("secondsSinceSignal")] = std::max(0.0, now - lastSignal_);
    if (lastOutput_ > 0) r[QStringLiteral("secondsSinceOutput")] = std::max(0.0, now - lastOutput_);
    if (systemHasContinued() && continued_) {
        r[QStringLiteral("progressTotal")] = static_cast<qint64>(continued_->progressTotal());
        r[QStringLiteral("progressCompleted")] = static_cast<qint64>(continued_->progressCompleted());
    }
    // Details go in last, so they replace a standard field of the same name.
    for (auto it = details.begin(); it != details.end(); ++it) r[it.key()] = it.value();
    diagnosticEvents_.append(r);
    while (diagnosticEvents_.size() > 80) diagnosticEvents_.removeFirst();
    ShellSetDefaultsValue(kHVAIBackgroundEventsKey, diagnosticEvents_);
}

QString HVAIBackgroundCoordinator::status() const {
    return hasAvailability_ ? availability_ : kStatusShort;
}

QVariantMap HVAIBackgroundCoordinator::diagnostics() const {
    return {
        {QStringLiteral("version"), fw::AppPaths::bundleShortVersion()},
        {QStringLiteral("build"), fw::AppPaths::bundleBuildVersion()},
        {QStringLiteral("os"), QSysInfo::prettyProductName()},
        {QStringLiteral("currentProcess"), processID_},
        {QStringLiteral("status"), status()},
        {QStringLiteral("events"), diagnosticEvents_},
        {QStringLiteral("note"), kDiagnosticsNote},
    };
}

void HVAIBackgroundCoordinator::setAvailability(const QString& text) {
    availability_ = text;
    hasAvailability_ = true;
}

void HVAIBackgroundCoordinator::registerTask() {
    // registered_ takes the scheduler's answer: after a refusal a later call tries again, after a
    // success it does nothing.
    if (!systemHasContinued() || registered_) return;
    std::weak_ptr<bool> alive = alive_;
    // The handler can outlive this object, so it looks the coordinator up in its slot instead of
    // capturing this. If the coordinator is gone, the started task is completed as failed rather
    // than left open.
    registered_ = schedulerSlot()->registerTask(identifier(), [alive](std::shared_ptr<HVContinuedTask> task) {
        // Runs on the main queue.
        if (alive.expired() || !coordinatorSlot()) {
            if (task) task->setTaskCompleted(false);
            return;
        }
        coordinatorSlot()->launched(std::move(task));
    });
}

void HVAIBackgroundCoordinator::launched(std::shared_ptr<HVContinuedTask> task) {
    if (!task) return;  // not a continued-processing task: nothing to complete
    // The request is used up whichever branch follows, so a new one may be submitted later.
    pending_ = false;
    // Audio already carries the runs, so the task is handed back at once and continued_ is left as
    // it was.
    if (HVAIAudioBackgroundPlaying()) {
        task->setTaskCompleted(false);
        record(QStringLiteral("continued_superseded_by_audio"));
        return;
    }
    continued_ = task;
    record(QStringLiteral("continued_started"));
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<HVContinuedTask> weakTask = task;
    // The handler holds the task weakly, because a strong reference stored inside the task would
    // keep it alive through itself. The work is passed to async() before any state is touched.
    task->setExpirationHandler([this, alive, weakTask] {
        ShellRuntime().async([this, alive, weakTask] {
            if (alive.expired()) return;
            if (auto t = weakTask.lock()) continuedExpired(t);
        });
    });
    // The runs may have ended between the request and the launch; the task is then finished
    // straight away. Otherwise it replaces the short task.
    if (!runs_.isEmpty()) {
        endShort();
        setAvailability(kStatusContinued);
        updateSystemProgress(true);
    } else {
        completeSystemTask();
    }
}

// Holds at most one short task and takes none without runs, so callers may call it freely whenever
// cover might be needed.
void HVAIBackgroundCoordinator::beginShort() {
    if (shortTask_ != HVShellRuntime::kInvalidTask || runs_.isEmpty()) return;
    shortGeneration_ += 1;
    // endShort() raises the counter, so an expiry already queued for an ended task no longer
    // matches and cannot stop a newer one.
    const quint64 generation = shortGeneration_;
    std::weak_ptr<bool> alive = alive_;
    shortTask_ = ShellRuntime().beginBackgroundTask(kShortName, [this, alive, generation] {
        ShellRuntime().async([this, alive, generation] {
            if (alive.expired() || shortGeneration_ != generation) return;
            // Recorded before endShort(), so the snapshot still shows shortTaskActive as 1.
            record(QStringLiteral("short_expired"));
            endShort();
            // Losing the short task expires the runs only when no continued task is held, audio is
            // silent and the app is in the background. In the foreground the runs simply go on.
            if (systemHasContinued() && continued_) return;
            if (HVAIAudioBackgroundPlaying()) {
                record(QStringLiteral("short_expired_audio_continues"));
            } else if (ShellRuntime().applicationState() == HVAppState::Background) {
                expire(kShortExpiredMessage, QStringLiteral("short_expiration_handler"));
            }
        });
    });
    // A refusal leaves kInvalidTask in shortTask_, which lets a later beginShort() try again.
    record(shortTask_ == HVShellRuntime::kInvalidTask ? QStringLiteral("short_denied") : QStringLiteral("short_started"));
}

void HVAIBackgroundCoordinator::endShort() {
    shortGeneration_ += 1;
    if (shortTask_ != HVShellRuntime::kInvalidTask) {
        const std::int64_t task = shortTask_;
        // The field is cleared before the system call, so a nested endShort() would find nothing
        // left to end.
        shortTask_ = HVShellRuntime::kInvalidTask;
        ShellRuntime().endBackgroundTask(task);
    }
}

// Opens a run and returns the token that update() and end() expect. The first run of a batch
// resets the counters and chooses the background cover; later ones join what is already there.
QString HVAIBackgroundCoordinator::begin(Expiry expiry) {
    HVShellRuntime& rt = ShellRuntime();
    const double now = rt.uptime();
    const QString token = ShellUUID();
    const bool first = runs_.isEmpty();
    // Makes a delayed audio stop from completeSystemTask() stale, so audio from the previous batch
    // can carry straight on into this run.
    audioStopGeneration_ += 1;
    audioStopPending_ = false;
    // An empty callback becomes a no-op, so expire() can call each stored one without a check.
    runs_.insert(token, expiry ? std::move(expiry) : Expiry([](const QString&) {}));
    HVScreenAwakeSet(QStringLiteral("ai"), true);
    // runs_ and runStates_ hold the same tokens; end() relies on this when it reads the state of
    // the last remaining run.
    runStates_.insert(token, QVariantMap());

    // One fraction cannot describe several runs, so it is dropped to -1 (unknown) while the shared
    // counters keep running.
    if (!first) {
        phaseFraction_ = -1;
        updateSystemProgress(true);
        return token;
    }
    // failed_ covers the whole batch: one failed run marks it until a first run starts again.
    failed_ = false;
    steps_ = bytes_ = reasoningBytes_ = units_ = 0;
    // The start counts as a signal but not as output, so secondsSinceOutput stays absent until
    // text arrives.
    lastSignal_ = now;
    lastOutput_ = lastUpdate_ = lastDiagnostic_ = 0;
    phaseFraction_ = -1;
    if (diagnosticTimer_) rt.cancel(diagnosticTimer_);
    std::weak_ptr<bool> alive = alive_;
    diagnosticTimer_ = rt.every(15, [this, alive] {
        if (!alive.expired()) diagnosticTick();
    });
    stage_ = QStringLiteral("正在连接模型");
    record(QStringLiteral("run_started"));
    setAvailability(kStatusShort);

    if (HVAIAudioBackgroundEnabled()) {
        const bool started = HVAIAudioBackgroundStart();
        record(started ? QStringLiteral("audio_started") : QStringLiteral("audio_start_failed"));
    }
    // Decided by actual playback, not by the setting or the start result, so audio still playing
    // from the previous batch counts too.
    if (HVAIAudioBackgroundPlaying()) {
        setAvailability(kStatusAudio);
        HVAILiveUpdate(stage_, static_cast<quint64>(runs_.size()), steps_);
    } else {
        beginShort();
        HVAILiveUpdate(stage_, static_cast<quint64>(runs_.size()), steps_);
        requestContinuedIfNeeded();
    }
    return token;
}

// Asks for a continued task when audio does not cover the runs. If one is already running it only
// gets fresh progress.
void HVAIBackgroundCoordinator::requestContinuedIfNeeded() {
    if (!systemHasContinued() || runs_.isEmpty() || HVAIAudioBackgroundPlaying()) return;
    if (continued_) {
        updateSystemProgress(true);
        return;
    }
    // Needs a registered handler, no request in flight and an active app. foreground() calls this
    // again, so a request skipped for the app state gets another chance on return.
    if (pending_ || !registered_ || ShellRuntime().applicationState() != HVAppState::Active) return;
    HVTaskScheduler::Request request{identifier(), kShortName, QStringLiteral("正在分析"), 0};
    // Blocks a second submit until the launch, a failed submit or cancelPendingContinued() clears
    // it.
    pending_ = true;
    QString domain;
    qint64 code = 0;
    if (schedulerSlot()->submit(request, &domain, &code)) {
        setAvailability(kStatusRequested);
        record(QStringLiteral("continued_submitted"));
    } else {
        // Cleared before recording, so the failure entry shows continuedPending as false. The code
        // also goes into the status text: with code 3 it reads （3）.
        pending_ = false;
        record(QStringLiteral("continued_submit_failed"),
               {{QStringLiteral("errorDomain"), domain}, {QStringLiteral("errorCode"), code}});
        setAvailability(QStringLiteral("持续后台任务未获系统接纳（%1），使用短时后台执行").arg(code));
    }
}

void HVAIBackgroundCoordinator::cancelPendingContinued() {
    if (!pending_) return;
    if (systemHasContinued()) schedulerSlot()->cancel(identifier());
    pending_ = false;
    record(QStringLiteral("continued_pending_cancelled"));
}

void HVAIBackgroundCoordinator::continuedExpired(const std::shared_ptr<HVContinuedTask>& task) {
    // An expiry that arrives after the task was released or replaced does not match continued_ and
    // is ignored.
    if (!task || task != continued_) return;
    record(QStringLiteral("continued_lease_expired"));
    const bool audio = HVAIAudioBackgroundPlaying();
    // The lease is gone, but audio or an app outside the background can still carry the runs, so
    // only the task is given up. Without audio a short task takes over.
    if (audio || ShellRuntime().applicationState() != HVAppState::Background) {
        // Moved out first, so continued_ is already empty when the task is completed and when the
        // last record is written.
        std::shared_ptr<HVContinuedTask> held = std::move(continued_);
        continued_.reset();
        held->setExpirationHandler(nullptr);
        held->setTaskCompleted(false);
        setAvailability(audio ? kStatusAudio : kStatusForeground);
        if (!audio) beginShort();
        record(QStringLiteral("continued_expired_run_preserved"));
        return;
    }
    // The task is still held here; expire() sets failed_ and reaches releaseContinuedTask(), which
    // completes it as unsuccessful.
    expire(kContinuedExpiredMessage, QStringLiteral("continued_expiration_handler"));
}

// Pushes stage and progress outwards at most once a second unless forced. Streaming text relies on
// this limit; stage changes such as a tool start pass force.
void HVAIBackgroundCoordinator::updateSystemProgress(bool force) {
    HVShellRuntime& rt = ShellRuntime();
    const double now = rt.uptime();
    if (!force && now - lastUpdate_ < 1) return;
    lastUpdate_ = now;
    HVAILiveUpdate(stage_, static_cast<quint64>(runs_.size()), steps_);

    if (systemHasContinued()) {
        // With a scheduler installed but no running task, the call ends here and writes no
        // progress_snapshot.
        if (!continued_) return;
        if (runs_.size() == 1 && phaseFraction_ >= 0) {
            // Scaled to 10000 and capped at 9999: 0.5 gives 5000, while 1.0 gives 9999, since a
            // finished tool is not a finished run. The full value is set in
            // releaseContinuedTask().
            const qint64 completed = std::min<qint64>(9999, static_cast<qint64>(phaseFraction_ * 10000));
            continued_->setProgress(10000, completed);
        } else {
            // With several runs or no known fraction the total is passed as -1, and the growing
            // unit count is the sign of activity.
            continued_->setProgress(-1, static_cast<qint64>(units_));
        }
        QString subtitle = stage_;
        // Reply and reasoning bytes are shown as one sum: 1024 plus 512 bytes reads as 1.5 KB.
        const quint64 received = bytes_ + reasoningBytes_;
        if (received > 0)
            subtitle += QStringLiteral(" · 已接收 %1 KB").arg(static_cast<double>(received) / 1024.0, 0, 'f', 1);
        continued_->updateTitle(kShortName, subtitle);
    }
    if (!force && now - lastDiagnostic_ < 15) return;
    lastDiagnostic_ = now;
    record(QStringLiteral("progress_snapshot"));
}

// Applies one event to the run's own state and to the shared counters, then publishes the result.
// Events for a token already ended or expired are dropped, as are unknown types and malformed
// progress.
void HVAIBackgroundCoordinator::update(const QString& token, const QVariantMap& event) {
    if (token.isNull() || !runs_.contains(token)) return;
    const double now = ShellRuntime().uptime();
    QVariantMap& state = runStates_[token];
    const QVariant typeValue = event.value(QStringLiteral("type"));
    const QString type = typeValue.typeId() == QMetaType::QString ? typeValue.toString() : QString();
    bool force = false;
    QString newStage;

    auto stringField = [&](const char* key) {
        const QVariant v = event.value(QLatin1String(key));
        return v.typeId() == QMetaType::QString ? v.toString() : QString();
    };
    auto isNumber = [](const QVariant& v) {
        switch (v.typeId()) {
        case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
        case QMetaType::Double: case QMetaType::Float:
            return true;
        default:
            return false;
        }
    };
    // A missing fraction reads as -1, the same as one that was reset.
    auto storedFraction = [&]() {
        const QVariant f = state.value(QStringLiteral("fraction"));
        return f.isValid() ? f.toDouble() : -1.0;
    };

    // Only logged: stage, counters and lastSignal_ stay as they were. A code that is not a number
    // is stored as 0.
    if (type == QLatin1String("transport_error")) {
        const QVariant code = event.value(QStringLiteral("code"));
        record(QStringLiteral("transport_error"),
               {{QStringLiteral("errorCode"), isNumber(code) ? code.toLongLong() : 0}});
        return;
    } else if (type == QLatin1String("text") || type == QLatin1String("analysis_summary")) {
        const QString text = stringField("text");
        if (text.isEmpty()) return;
        const quint64 n = utf8Bytes(text);
        if (type == QLatin1String("text")) {
            bytes_ += n;
            newStage = QStringLiteral("正在接收回复");
        } else {
            reasoningBytes_ += n;
            newStage = QStringLiteral("正在接收思考内容");
        }
        units_ += n;
        lastOutput_ = now;
        state[QStringLiteral("fraction")] = -1.0;
    } else if (type == QLatin1String("tool_started")) {
        units_ += 1;
        // Later progress must carry this id, which keeps reports from an earlier tool out of the
        // current one.
        state[QStringLiteral("tool")] = stringField("id");
        state[QStringLiteral("fraction")] = -1.0;
        newStage = QStringLiteral("正在执行本机工具");
        force = true;
    } else if (type == QLatin1String("tool_progress")) {
        const QVariant pv = event.value(QStringLiteral("progress"));
        if (!isNumber(pv)) return;
        const double progress = pv.toDouble();
        // Rejects NaN, infinities and values outside 0 to 1 before they can reach the unit
        // arithmetic.
        if (!std::isfinite(progress) || progress < 0 || progress > 1) return;
        const QVariant tool = state.value(QStringLiteral("tool"));
        if (!tool.isValid() || tool.toString() != stringField("id") || event.value(QStringLiteral("id")).typeId() != QMetaType::QString)
            return;
        const double stored = storedFraction();
        // Progress may only grow; a repeated or lower value is ignored. After a reset the stored
        // value is -1, so even a first report of 0 is accepted.
        if (!(progress > stored)) return;
        // Adds only the gain, in ten-thousandths: a first report of 0.25 adds 2500 units, and 0.5
        // after it adds another 2500. The inner max keeps the stored -1 from counting as a gain.
        units_ += static_cast<quint64>(std::floor(std::max(0.0, (progress - std::max(stored, 0.0)) * 10000)));
        state[QStringLiteral("fraction")] = progress;
        newStage = QStringLiteral("正在处理本机工具");
        // The first report after a reset is shown at once; later ones wait for the one-second
        // limit.
        force = stored < 0;
    } else if (type == QLatin1String("tool_result") || type == QLatin1String("model_completed")) {
        steps_ += 1;
        units_ += 1;
        state.remove(QStringLiteral("tool"));
        state[QStringLiteral("fraction")] = -1.0;
        newStage = QStringLiteral("正在整理分析");
        force = true;
    } else if (type == QLatin1String("assistant_start")) {
        state.remove(QStringLiteral("tool"));
        state[QStringLiteral("fraction")] = -1.0;
        newStage = QStringLiteral("正在等待模型响应");
        force = true;
    } else if (type == QLatin1String("waiting_approval")) {
        // The tool id stays, unlike in the branches above, so progress after the approval still
        // matches. With the fraction reset it may start again from a lower value.
        state[QStringLiteral("fraction")] = -1.0;
        newStage = QStringLiteral("等待批准");
        force = true;
    } else {
        return;
    }

    stage_ = newStage;
    state[QStringLiteral("stage")] = newStage.isEmpty() ? QStringLiteral("正在分析") : newStage;
    // The shared fraction follows a run only while that run is alone.
    phaseFraction_ = -1;
    if (runs_.size() == 1) {
        const double f = storedFraction();
        if (state.contains(QStringLiteral("fraction"))) phaseFraction_ = f;
    }
    // Reached only by accepted events, so ignored ones do not hide a stall in secondsSinceSignal.
    lastSignal_ = now;
    updateSystemProgress(force);
}

// Gives up the continued task, if there is one. The handler is removed before completion so that
// it cannot fire for a finished task, and success is reported only while failed_ is false.
void HVAIBackgroundCoordinator::releaseContinuedTask() {
    std::shared_ptr<HVContinuedTask> task = std::move(continued_);
    continued_.reset();
    if (!task) return;
    task->setExpirationHandler(nullptr);
    if (!failed_) {
        // A full bar needs a total above zero, so a batch without completed steps reports 1 of 1
        // and one with 7 reports 7 of 7.
        const qint64 n = static_cast<qint64>(std::max<quint64>(steps_, 1));
        task->setProgress(n, n);
    }
    task->setTaskCompleted(!failed_);
}

// Returns the timer, the pending request, both kinds of system task and finally audio. Callers set
// failed_ beforehand, because it decides the result given to the task and how audio stops.
void HVAIBackgroundCoordinator::completeSystemTask() {
    HVShellRuntime& rt = ShellRuntime();
    if (diagnosticTimer_) {
        rt.cancel(diagnosticTimer_);
        diagnosticTimer_ = 0;
    }
    cancelPendingContinued();
    releaseContinuedTask();
    endShort();
    audioStopGeneration_ += 1;
    // After a failure, or when nothing is playing, there is no reason to wait, so audio is stopped
    // at once.
    if (failed_ || !HVAIAudioBackgroundPlaying()) {
        audioStopPending_ = false;
        HVAIAudioBackgroundStop();
        return;
    }
    audioStopPending_ = true;
    const quint64 generation = audioStopGeneration_;
    std::weak_ptr<bool> alive = alive_;
    // Audio lingers for 0.65 s so that a run started right afterwards keeps it without a gap.
    // begin() raises the generation, and the check on runs_ also blocks the stop while work
    // exists.
    rt.after(0.65, [this, alive, generation] {
        if (alive.expired() || audioStopGeneration_ != generation || !runs_.isEmpty()) return;
        audioStopPending_ = false;
        HVAIAudioBackgroundStop();
        record(QStringLiteral("audio_stopped_idle"));
    });
}

// Closes one run; a second call with the same token does nothing. The background cover is returned
// only with the last run.
void HVAIBackgroundCoordinator::end(const QString& token, bool success) {
    if (token.isNull() || !runs_.contains(token)) return;
    runs_.remove(token);
    HVScreenAwakeSet(QStringLiteral("ai"), !runs_.isEmpty());
    runStates_.remove(token);
    record(QStringLiteral("run_ended"), {{QStringLiteral("success"), success}});
    if (!success) failed_ = true;
    if (!runs_.isEmpty()) {
        if (runs_.size() == 1) {
            // With one run left, its own stage and fraction are shown again. If it has had no
            // accepted event, the current stage text stays and the fraction is -1.
            const QVariantMap& last = runStates_.begin().value();
            const QVariant s = last.value(QStringLiteral("stage"));
            if (s.typeId() == QMetaType::QString) stage_ = s.toString();
            phaseFraction_ = last.contains(QStringLiteral("fraction")) ? last.value(QStringLiteral("fraction")).toDouble() : -1;
        } else {
            phaseFraction_ = -1;
        }
        updateSystemProgress(true);
        return;
    }
    // One failed run in the batch is enough for the interrupted status, even if the last run
    // succeeded.
    setAvailability(failed_ ? kStatusInterrupted : kStatusIdle);
    HVAILiveEnd(!failed_);
    completeSystemTask();
}

// Ends all runs because the system took the background time away, and passes each callback the
// message.
void HVAIBackgroundCoordinator::expire(const QString& message, const QString& source) {
    setAvailability(kStatusExpired);
    record(QStringLiteral("system_expiration"),
           {{QStringLiteral("source"), source.isEmpty() ? QStringLiteral("unknown") : source}});
    // Callbacks are copied and both maps cleared before any is called, so a callback that calls
    // end() with its token finds nothing and returns.
    const QList<Expiry> callbacks = runs_.values();
    runs_.clear();
    HVScreenAwakeSet(QStringLiteral("ai"), false);
    runStates_.clear();
    failed_ = true;
    HVAILiveEnd(false);
    for (const Expiry& cb : callbacks) cb(message);
    completeSystemTask();
}

// Tries to start audio again if it is enabled but silent. Failing that, a held continued task is
// enough, and otherwise a short task is taken; the event is recorded after the choice so it shows
// the result.
void HVAIBackgroundCoordinator::enteredBackground() {
    if (runs_.isEmpty()) return;
    if (HVAIAudioBackgroundEnabled() && (HVAIAudioBackgroundPlaying() || HVAIAudioBackgroundStart())) {
        audioChanged();
        record(QStringLiteral("entered_background"));
    } else if (systemHasContinued() && continued_) {
        record(QStringLiteral("entered_background"));
    } else {
        beginShort();
        record(QStringLiteral("entered_background"));
    }
}

// Same order of preference as on entering the background, but the app may now be active, so a
// continued task can be requested as well.
void HVAIBackgroundCoordinator::foreground() {
    if (runs_.isEmpty()) return;
    if (HVAIAudioBackgroundEnabled() && (HVAIAudioBackgroundPlaying() || HVAIAudioBackgroundStart())) {
        audioChanged();
        record(QStringLiteral("returned_foreground"));
        return;
    }
    record(QStringLiteral("returned_foreground"));
    if (systemHasContinued() && continued_) return;
    beginShort();
    requestContinuedIfNeeded();
}

// Playing audio makes the other two kinds of cover unnecessary, so they are returned; when it
// falls silent they are sought again. Without runs the change is ignored.
void HVAIBackgroundCoordinator::audioChanged() {
    if (runs_.isEmpty()) return;
    if (HVAIAudioBackgroundPlaying()) {
        record(QStringLiteral("audio_resumed"));
        setAvailability(kStatusAudio);
        releaseContinuedTask();
        cancelPendingContinued();
        endShort();
    } else {
        record(QStringLiteral("audio_interrupted"));
        setAvailability(kStatusAudioLost);
        beginShort();
        requestContinuedIfNeeded();
    }
}

void HVAIBackgroundCoordinator::audioPreferenceChanged() {
    if (runs_.isEmpty()) {
        if (!HVAIAudioBackgroundEnabled()) {
            // Raising the generation turns a waiting delayed stop into a no-op, since audio is
            // stopped right here.
            audioStopGeneration_ += 1;
            audioStopPending_ = false;
            HVAIAudioBackgroundStop();
        }
        return;
    }
    if (HVAIAudioBackgroundEnabled() && HVAIAudioBackgroundStart()) {
        releaseContinuedTask();
        cancelPendingContinued();
        setAvailability(kStatusAudio);
        endShort();
        record(QStringLiteral("audio_started"));
    } else {
        // Also reached when audio is enabled but fails to start, so the runs fall back to the
        // system tasks in both cases.
        HVAIAudioBackgroundStop();
        setAvailability(kStatusShort);
        beginShort();
        record(QStringLiteral("audio_disabled_or_failed"));
        requestContinuedIfNeeded();
    }
}

// Fires every 15 s while runs are open but writes only in the background.
void HVAIBackgroundCoordinator::diagnosticTick() {
    if (!runs_.isEmpty() && ShellRuntime().applicationState() == HVAppState::Background)
        record(QStringLiteral("background_snapshot"));
}

void HVAIBackgroundRegister() { HVAIBackgroundCoordinator::shared().registerTask(); }
QString HVAIBackgroundBegin(HVAIBackgroundCoordinator::Expiry expiry) {
    return HVAIBackgroundCoordinator::shared().begin(std::move(expiry));
}
void HVAIBackgroundUpdate(const QString& token, const QVariantMap& event) {
    // Checked before shared(), so a null token does not create the coordinator.
    if (token.isNull()) return;
    HVAIBackgroundCoordinator::shared().update(token, event);
}
void HVAIBackgroundEnd(const QString& token, bool success) {
    if (token.isNull()) return;
    HVAIBackgroundCoordinator::shared().end(token, success);
}
QString HVAIBackgroundStatus() { return HVAIBackgroundCoordinator::shared().status(); }
QVariantMap HVAIBackgroundDiagnostics() { return HVAIBackgroundCoordinator::shared().diagnostics(); }
void HVAIBackgroundSetAudioEnabled(bool enabled) {
    // Set before the post, because audioPreferenceChanged() reads the setting back instead of
    // receiving it.
    HVAIAudioBackgroundSetEnabled(enabled);
    ShellPost(HVAIAudioPreferenceChanged);
}
