#pragma once
// Automatic archive commits of projects: a while after a save and one
// second after a successful build. Saves are debounced per project (a
// burst gives one archive after the last save); archives run only while
// the app is active, hold back while the project builds, and are retried
// when they could not be made. Every attempt is logged in the project's
// event log and announced with kFWKGitArchiveChanged (object: the project
// path exactly as the caller gave it).
//
// Main thread only. The archive itself runs on the git queue, which asks
// the main thread two short questions synchronously (never the reverse).

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <QDateTime>

namespace fwk {

inline const QString kFWKGitArchiveChanged = QStringLiteral("FWKGitArchiveChanged");
inline const QString kGitTriggerSave = QStringLiteral("保存修改");
inline const QString kGitTriggerBuild = QStringLiteral("构建成功");

class FWKGitAutomation {
public:
    static FWKGitAutomation& shared();

    void saved(const QString& root);
    void buildStarted(const QString& root);
    void buildFinished(const QString& root, bool success);
    void cancelPending(const QString& root);
    void left();
    void entered();
    void schedule(const QString& root, const QString& trigger, double delay);

    bool active() const { return active_; }
    // The trigger of the project's scheduled or waiting archive ("" when none).
    QString pending(const QString& root) const { return pending_.value(root); }

    // The save delay: delay clamped into 5 ... 3600 seconds (NaN, missing
    // or text gives 5).
    static double saveDelay(const QVariant& delay);
    // The commit message from the settings' template.
    static QString message(const QVariantMap& settings, const QString& root, const QString& trigger,
                           const QDateTime& now);

private:
    FWKGitAutomation();
    void fire(const QString& root, const QString& trigger, quint64 generation);
    void runJob(const QString& root, const QString& trigger, quint64 generation);

    bool active_ = true;
    QHash<QString, quint64> generations_;
    QHash<QString, QString> pending_;
};

}  // namespace fwk
