#include "App/Git/FWKGitAutomation.h"

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"

#include <QFileInfo>

#include <cmath>

namespace fwk {

FWKGitAutomation& FWKGitAutomation::shared() {
    static FWKGitAutomation* instance = new FWKGitAutomation();  // lives for the process
    return *instance;
}

FWKGitAutomation::FWKGitAutomation() {
    active_ = fw::sys::Application::shared().state() == fw::sys::Application::State::Active;
    auto& center = fw::NotificationCenter::defaultCenter();
    center.addObserver(fw::sys::kDidBecomeActiveNotification, QVariant(), fw::NotificationCenter::Delivery::Main,
                       [this](const fw::Notification&) { entered(); });
    center.addObserver(fw::sys::kWillResignActiveNotification, QVariant(), fw::NotificationCenter::Delivery::Main,
                       [this](const fw::Notification&) { left(); });
}

double FWKGitAutomation::saveDelay(const QVariant& delay) {
    double value = fw::Num(delay);
    if (std::isnan(value)) return 5;
    return std::max(std::min(value, 3600.0), 5.0);
}

QString FWKGitAutomation::message(const QVariantMap& settings, const QString& root, const QString& trigger,
                                  const QDateTime& now) {
    QString text = settings.contains("template") ? fw::Str(settings, "template")
                                                 : QStringLiteral("存档 {project} · {date}");
    text.replace(QStringLiteral("{project}"), QFileInfo(root).fileName());
    text.replace(QStringLiteral("{trigger}"), trigger);
    text.replace(QStringLiteral("{date}"), now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return text;
}

void FWKGitAutomation::saved(const QString& root) {
    fw::AssertMainThread("FWKGitAutomation runs on the main thread");
    const QVariantMap settings = FWKGitPreferences::effective(root);
    if (!fw::Flag(settings, "enabled") || !fw::Flag(settings, "afterSave")) return;
    schedule(root, kGitTriggerSave, saveDelay(settings.value("delay")));
}

void FWKGitAutomation::buildStarted(const QString& root) { FWKGitLease::setBuilding(true, root); }

void FWKGitAutomation::buildFinished(const QString& root, bool success) {
    FWKGitLease::setBuilding(false, root);
    const QVariantMap settings = FWKGitPreferences::effective(root);
    if (success && fw::Flag(settings, "enabled") && fw::Flag(settings, "afterBuild")) {
        schedule(root, kGitTriggerBuild, 1);
    } else if (pending_.contains(root)) {
        schedule(root, pending_.value(root), 2);
    }
}

void FWKGitAutomation::cancelPending(const QString& root) {
    generations_[root] += 1;
    pending_.remove(root);
}

void FWKGitAutomation::left() { active_ = false; }

void FWKGitAutomation::entered() {
    active_ = true;
    const QStringList roots = pending_.keys();
    for (const QString& root : roots) schedule(root, pending_.value(root), 2);
}

void FWKGitAutomation::schedule(const QString& root, const QString& trigger, double delay) {
    fw::AssertMainThread("FWKGitAutomation runs on the main thread");
    if (!fw::Files::exists(root + QStringLiteral("/.git"))) return;
    const quint64 generation = ++generations_[root];
    pending_.insert(root, trigger);
    fw::DispatchQueue::main().after(delay, [this, root, trigger, generation] { fire(root, trigger, generation); });
}

void FWKGitAutomation::fire(const QString& root, const QString& trigger, quint64 generation) {
    if (generations_.value(root) != generation || !active_) return;
    if (FWKGitLease::isBuilding(root)) {
        FWKGitService::queue().async([root] {
            FWKGitPreferences::record({{"status", "paused"}, {"message", QStringLiteral("构建期间暂停自动存档，完成后继续")}},
                                      root);
        });
        return;
    }
    FWKGitService::queue().async([this, root, trigger, generation] { runJob(root, trigger, generation); });
}

void FWKGitAutomation::runJob(const QString& root, const QString& trigger, quint64 generation) {
    bool go = false;
    fw::DispatchQueue::main().sync([&] { go = active_ && generations_.value(root) == generation; });
    if (!go) return;
    const QVariantMap settings = FWKGitPreferences::effective(root);
    if (!fw::Flag(settings, "enabled")) return;
    if (trigger == kGitTriggerSave && !fw::Flag(settings, "afterSave")) return;
    if (trigger == kGitTriggerBuild && !fw::Flag(settings, "afterBuild")) return;
    FWKGitService service(root);
    const QString text = message(settings, root, trigger, QDateTime::currentDateTime());
    fw::Error error;
    const std::optional<FWKGitArchiveResult> result =
        service.archive(text, false, fw::Str(settings, "name"), fw::Str(settings, "email"), &error);
    QVariantMap event;
    if (result) {
        event = *result;
    } else {
        event = {{"status", "paused"},
                 {"message", error.message.isEmpty() ? QStringLiteral("自动存档未完成") : error.message}};
    }
    event.insert("trigger", trigger);
    if (fw::Str(event, "status") == QLatin1String("committed")) {
        bool foreground = false;
        fw::DispatchQueue::main().sync([&] { foreground = active_; });
        const QVariantMap outcome = service.pushArchive(fw::Str(event, "id"), foreground);
        for (auto it = outcome.begin(); it != outcome.end(); ++it) event.insert(it.key(), it.value());
    }
    FWKGitPreferences::record(event, root);
    const bool paused = fw::Str(event, "status") == QLatin1String("paused");
    fw::DispatchQueue::main().async([this, root, generation, paused] {
        if (generations_.value(root) == generation && !paused) pending_.remove(root);
        fw::NotificationCenter::defaultCenter().post(kFWKGitArchiveChanged, root);
    });
}

}  // namespace fwk
