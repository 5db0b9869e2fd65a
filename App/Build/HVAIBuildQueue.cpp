#include "App/Build/HVAIBuildQueue.h"

#include "App/Build/CompilerController.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QFileInfo>

#include <cmath>

namespace fw::build {

namespace {

const char* const kMainRule = "Build queue mutations run on main";
const QString kInterruptedStage = QStringLiteral("上次任务已中断；重新构建将核对当前项目，不复用旧审批。");
constexpr int kKeptRecords = 100;

std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}
HVAIBuildQueueServices& servicesStore() {
    static HVAIBuildQueueServices s;
    return s;
}
HVAIBuildQueueServices services() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    return servicesStore();
}

bool isActiveState(const QString& state) {
    return state == QLatin1String("queued") || state == QLatin1String("running") || state == QLatin1String("cancelling");
}

Error aiError(qint64 code, const QString& message) { return Error(kHVAIErrorDomain, code, message); }

}  // namespace

void HVAIBuildQueue::setServices(HVAIBuildQueueServices s) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    servicesStore() = std::move(s);
}

HVAIBuildQueue& HVAIBuildQueue::shared() {
    static HVAIBuildQueue* queue = new HVAIBuildQueue();
    return *queue;
}

QString HVAIBuildQueue::queueFilePath() {
    const QString folder = AppPaths::applicationSupport() + QStringLiteral("/LumbraAgent");
    Files::createDirectories(folder);
    return folder + QStringLiteral("/build-queue.json");
}

HVAIBuildQueue::HVAIBuildQueue() {
    const QVariant parsed = JSON::read(Files::readFile(queueFilePath()));
    if (parsed.typeId() != QMetaType::QVariantList) return;
    for (const QVariant& v : parsed.toList()) {
        if (v.typeId() != QMetaType::QVariantMap) continue;
        QVariantMap record = v.toMap();
        bool valid = true;
        for (const char* key : {"id", "root", "name", "state"})
            if (!IsString(record.value(QLatin1String(key)))) valid = false;
        if (!valid) continue;
        if (isActiveState(Str(record, QStringLiteral("state")))) {
            record[QStringLiteral("state")] = QStringLiteral("interrupted");
            record[QStringLiteral("stage")] = kInterruptedStage;
        }
        jobs_.append(record);
    }
}

HVAIBuildQueue::~HVAIBuildQueue() { *alive_ = false; }

qsizetype HVAIBuildQueue::indexOf(const QString& id) const {
    for (qsizetype i = 0; i < jobs_.size(); ++i)
        if (Str(jobs_[i].toMap(), QStringLiteral("id")) == id) return i;
    return -1;
}

QVariantList HVAIBuildQueue::tasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

QString HVAIBuildQueue::enqueue(const QString& root, const QString& session, const QString& name, Executor executor,
                                Cancel cancel, Completion completion) {
    AssertMainThread(kMainRule);
    const HVAIBuildQueueServices s = services();
    const bool queueOn = !s.moduleEnabled || s.moduleEnabled(QStringLiteral("build_queue"));
    if (!queueOn) {
        const bool engineBusy = s.buildIsRunning ? s.buildIsRunning() : FWKBuildIsRunning();
        if (!active_.isEmpty() || directRunning_ || engineBusy) {
            if (completion)
                completion(std::nullopt, aiError(2, QStringLiteral("队列已关闭且已有构建，请等待完成后重试。")));
            return {};
        }
        directRunning_ = true;
        auto fired = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<bool> alive = alive_;
        Completion done = [this, fired, alive, completion](const std::optional<QVariantMap>& result,
                                                           const std::optional<Error>& error) {
            if (fired->exchange(true)) return;
            DispatchQueue::main().async([this, alive, completion, result, error] {
                if (alive.expired()) return;
                directRunning_ = false;
                if (completion) completion(result, error);
                pump();
            });
        };
        if (executor) executor([](const QString&, double) {}, done);
        else done(std::nullopt, std::nullopt);
        return {};
    }

    for (const QVariant& v : jobs_) {
        const QVariantMap r = v.toMap();
        if (Str(r, QStringLiteral("root")) == root && Str(r, QStringLiteral("sessionID")) == session &&
            isActiveState(Str(r, QStringLiteral("state")))) {
            const QString id = Str(r, QStringLiteral("id"));
            if (completion) callbacks_[id].append(completion);
            return id;
        }
    }
    const QString id = UUID::string();
    QString display = name;
    if (display.isEmpty()) display = QFileInfo(root).fileName();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.append(QVariantMap{{QStringLiteral("id"), id},
                                 {QStringLiteral("root"), root},
                                 {QStringLiteral("sessionID"), session},
                                 {QStringLiteral("name"), display},
                                 {QStringLiteral("state"), QStringLiteral("queued")},
                                 {QStringLiteral("stage"), QStringLiteral("等待前序构建完成")},
                                 {QStringLiteral("progress"), 0.0},
                                 {QStringLiteral("createdAt"), TimeIntervalSince1970()}});
    }
    if (executor) executors_.insert(id, executor);
    if (cancel) cancellations_.insert(id, cancel);
    callbacks_.insert(id, completion ? QList<Completion>{completion} : QList<Completion>{});
    persist();
    std::weak_ptr<bool> alive = alive_;
    DispatchQueue::main().async([this, alive] {
        if (!alive.expired()) pump();
    });
    return id;
}

void HVAIBuildQueue::pump() {
    AssertMainThread(kMainRule);
    if (!active_.isEmpty() || directRunning_) return;
    const HVAIBuildQueueServices s = services();
    if (s.buildIsRunning ? s.buildIsRunning() : FWKBuildIsRunning()) {
        std::weak_ptr<bool> alive = alive_;
        DispatchQueue::main().after(1.0, [this, alive] {
            if (!alive.expired()) pump();
        });
        return;
    }
    qsizetype index = -1;
    for (qsizetype i = 0; i < jobs_.size(); ++i)
        if (Str(jobs_[i].toMap(), QStringLiteral("state")) == QLatin1String("queued")) {
            index = i;
            break;
        }
    if (index < 0) return;
    const QString id = Str(jobs_[index].toMap(), QStringLiteral("id"));
    if (!executors_.contains(id)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            QVariantMap r = jobs_[index].toMap();
            r[QStringLiteral("state")] = QStringLiteral("interrupted");
            jobs_[index] = r;
        }
        persist();
        pump();
        return;
    }
    active_ = id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        QVariantMap r = jobs_[index].toMap();
        r[QStringLiteral("state")] = QStringLiteral("running");
        r[QStringLiteral("startedAt")] = TimeIntervalSince1970();
        r[QStringLiteral("stage")] = QStringLiteral("准备项目快照");
        jobs_[index] = r;
    }
    persist();
    if (s.notificationsRequest) s.notificationsRequest();
    std::weak_ptr<bool> alive = alive_;
    if (s.backgroundBegin)
        background_ = s.backgroundBegin([this, alive, id](const QString&) {
            DispatchQueue::main().async([this, alive, id] {
                if (!alive.expired()) cancel(id);
            });
        });
    if (s.liveUpdate) s.liveUpdate(QStringLiteral("准备本机构建"), 0, 1);

    auto fired = std::make_shared<std::atomic<bool>>(false);
    Progress progress = [this, alive, id](const QString& text, double fraction) {
        DispatchQueue::main().async([this, alive, id, text, fraction] {
            if (!alive.expired()) progressArrived(id, text, fraction);
        });
    };
    Completion completion = [this, alive, id, fired](const std::optional<QVariantMap>& result,
                                                     const std::optional<Error>& error) {
        if (fired->exchange(true)) return;
        DispatchQueue::main().async([this, alive, id, result, error] {
            if (!alive.expired()) completionArrived(id, result, error);
        });
    };
    const Executor executor = executors_.value(id);
    executor(progress, completion);
}

void HVAIBuildQueue::progressArrived(const QString& id, const QString& text, double fraction) {
    if (finished_.value(id) || active_ != id) return;
    const qsizetype index = indexOf(id);
    if (index < 0) return;
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        QVariantMap r = jobs_[index].toMap();
        r[QStringLiteral("stage")] = text.isEmpty() ? QStringLiteral("正在构建") : text;
        r[QStringLiteral("progress")] = f;
        jobs_[index] = r;
    }
    const HVAIBuildQueueServices s = services();
    if (s.liveUpdate) s.liveUpdate(text.isEmpty() ? QStringLiteral("正在本机构建") : text, quint64(f * 100), 100);
    if (s.backgroundUpdate)
        s.backgroundUpdate(background_, QVariantMap{{QStringLiteral("type"), QStringLiteral("tool_progress")},
                                                    {QStringLiteral("text"), text.isEmpty() ? QStringLiteral("本机构建") : text}});
    persist();
}

void HVAIBuildQueue::completionArrived(const QString& id, const std::optional<QVariantMap>& result,
                                       const std::optional<Error>& error) {
    const qsizetype index = indexOf(id);
    finished_.insert(id, true);
    bool cancelled = false, success = false;
    QString name;
    if (index >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        QVariantMap r = jobs_[index].toMap();
        name = Str(r, QStringLiteral("name"));
        cancelled = Str(r, QStringLiteral("state")) == QLatin1String("cancelling");
        success = !cancelled && !error && result && Flag(*result, QStringLiteral("success"));
        if (cancelled) {
            r[QStringLiteral("state")] = QStringLiteral("cancelled");
            r[QStringLiteral("stage")] = QStringLiteral("已在编译步骤边界停止");
        } else if (success) {
            r[QStringLiteral("state")] = QStringLiteral("completed");
            r[QStringLiteral("stage")] = QStringLiteral("构建完成，运行待验证");
            r[QStringLiteral("progress")] = 1.0;
        } else {
            r[QStringLiteral("state")] = QStringLiteral("failed");
            r[QStringLiteral("stage")] = error && !error->message.isEmpty() ? error->message
                                                                            : QStringLiteral("构建失败，请查看日志与检查点");
        }
        r[QStringLiteral("finishedAt")] = TimeIntervalSince1970();
        if (result) r[QStringLiteral("result")] = *result;
        jobs_[index] = r;
    }
    persist();
    const HVAIBuildQueueServices s = services();
    if (s.liveEnd) s.liveEnd(success);
    if (s.backgroundEnd) s.backgroundEnd(background_, success);
    background_.clear();
    if (s.notifyBuildCompletion) s.notifyBuildCompletion(id, name, success);
    const QList<Completion> callbacks = callbacks_.take(id);
    cancellations_.remove(id);
    executors_.remove(id);
    if (active_ == id) active_.clear();
    const std::optional<Error> delivered =
        cancelled ? std::optional<Error>(aiError(kHVAIBuildCancelledCode, QStringLiteral("构建已取消；已完成的日志与检查点保留。")))
                  : error;
    for (const Completion& c : callbacks)
        if (c) c(result, delivered);
    pump();
}

void HVAIBuildQueue::cancel(const QString& taskID) {
    if (!IsMainThread()) {
        std::weak_ptr<bool> alive = alive_;
        DispatchQueue::main().async([this, alive, taskID] {
            if (!alive.expired()) cancel(taskID);
        });
        return;
    }
    const qsizetype index = indexOf(taskID);
    if (index < 0) return;
    const QString state = Str(jobs_[index].toMap(), QStringLiteral("state"));
    if (state == QLatin1String("queued")) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            QVariantMap r = jobs_[index].toMap();
            r[QStringLiteral("state")] = QStringLiteral("cancelled");
            r[QStringLiteral("stage")] = QStringLiteral("已取消排队");
            jobs_[index] = r;
        }
        executors_.remove(taskID);
        cancellations_.remove(taskID);
        const QList<Completion> callbacks = callbacks_.take(taskID);
        for (const Completion& c : callbacks)
            if (c) c(std::nullopt, aiError(kHVAIBuildCancelledCode, QStringLiteral("已取消排队构建。")));
    } else if (state == QLatin1String("running")) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            QVariantMap r = jobs_[index].toMap();
            r[QStringLiteral("state")] = QStringLiteral("cancelling");
            r[QStringLiteral("stage")] = QStringLiteral("等待当前编译步骤结束后取消");
            jobs_[index] = r;
        }
        const Cancel c = cancellations_.value(taskID);
        if (c) c();
    }
    persist();
}

void HVAIBuildQueue::persist() {
    QVariantList snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (jobs_.size() > kKeptRecords && !isActiveState(Str(jobs_.first().toMap(), QStringLiteral("state"))))
            jobs_.removeFirst();
        snapshot = jobs_;
    }
    Files::writeAtomically(queueFilePath(), JSON::write(snapshot, JSON::Pretty));
}

}  // namespace fw::build
