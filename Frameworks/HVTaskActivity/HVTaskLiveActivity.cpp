#include "Frameworks/HVTaskActivity/HVTaskLiveActivity.h"

#include "Frameworks/HVTaskActivity/HVActivityCenter.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Text.h"

#include <QDateTime>

#include <cstdio>

namespace {

constexpr qsizetype kStageCharacters = 56;
constexpr double kDismissDelay = 8.0;

struct ControllerState {
    QString status = QStringLiteral("尚未启动实时活动");
    std::optional<QString> current;
    std::optional<HVTaskAttributes::ContentState> desired;
    qint64 generation = 0;
};

// Main thread only, like the platform's class-level storage it stands for.
ControllerState& State() {
    static ControllerState state;
    return state;
}

double Now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

QString HVTaskLiveActivity::status() { return State().status; }

void HVTaskLiveActivity::setStatus(const QString& status) { State().status = status; }

QString HVTaskLiveActivity::cutStage(const QString& stage) {
    const QList<fw::Text::Range> ranges = fw::Text::graphemeRanges(stage);
    if (ranges.size() <= kStageCharacters) return stage;
    return stage.left(ranges[kStageCharacters - 1].end());
}

void HVTaskLiveActivity::update(const QString& stage, qint64 count, qint64 steps) {
    ControllerState& s = State();
    HVTaskAttributes::ContentState content;
    content.stage = cutStage(stage);
    content.count = count;
    content.steps = steps;
    content.finished = false;
    s.desired = content;

    HVActivityCenter& center = HVActivityCenter::shared();
    if (!center.areActivitiesEnabled()) {
        s.status = QStringLiteral("系统实时活动权限未开启");
        return;
    }
    if (s.current) {
        const qint64 generation = ++s.generation;
        const QString activity = *s.current;
        fw::DispatchQueue::main().async([generation, activity] {
            ControllerState& now = State();
            if (now.generation != generation || !now.desired) return;
            HVActivityCenter::shared().update(activity, *now.desired);
        });
        return;
    }
    // Activities left over (an earlier run of the app) are ended without
    // waiting; the new one is requested at once.
    QStringList stale;
    for (const HVActivityRecord& r : center.activities()) stale << r.id;
    if (!stale.isEmpty()) {
        fw::DispatchQueue::global().async([stale] {
            for (const QString& id : stale) HVActivityCenter::shared().end(id, std::nullopt, HVActivityDismissal::Immediate());
        });
    }
    HVTaskAttributes attributes;
    attributes.startedAt = Now();
    fw::Error error;
    const std::optional<QString> id = center.request(attributes, content, &error);
    if (!id) {
        s.status = QStringLiteral("实时活动启动失败：") + error.localizedDescription();
        std::fprintf(stderr, "[AI Live Activity] %s\n", error.localizedDescription().toUtf8().constData());
        return;
    }
    s.current = id;
    s.status = QStringLiteral("实时活动已启动");
}

void HVTaskLiveActivity::finish(bool success) {
    ControllerState& s = State();
    s.desired.reset();
    ++s.generation;
    if (!s.current) return;
    const QString activity = *s.current;
    s.current.reset();
    fw::DispatchQueue::global().async([activity, success] {
        HVTaskAttributes::ContentState last;
        last.stage = success ? QStringLiteral("处理完成") : QStringLiteral("请查看会话");
        last.count = 0;
        last.steps = 0;
        last.finished = true;
        HVActivityCenter::shared().end(activity, last, HVActivityDismissal::After(Now() + kDismissDelay));
    });
}

std::optional<QString> HVTaskLiveActivity::currentActivityForTesting() { return State().current; }

void HVTaskLiveActivity::resetForTesting() { State() = ControllerState(); }
