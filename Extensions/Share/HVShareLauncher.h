#pragma once
// Opens the app once a job lies complete in the shared container, with
// "holvane://incoming?job=<UUID>". Two open methods are supplied by the
// screen: the primary one, and a fallback that starts when the primary one
// declines or has not answered within a short delay; the run gives up after
// a time-out. Every change of state reaches `updated` as a snapshot.
// Main thread only; open methods may answer on any thread.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

class HVShareLauncher : public std::enable_shared_from_this<HVShareLauncher> {
public:
    using OpenMethod = std::function<void(const QUrl& url, std::function<void(bool)> completion)>;

    static std::shared_ptr<HVShareLauncher> create() { return std::shared_ptr<HVShareLauncher>(new HVShareLauncher()); }

    OpenMethod primary;
    OpenMethod fallback;
    std::function<void(const QVariantMap& snapshot)> updated;
    double timeout = 3.0;

    quint64 generation() const { return generation_; }
    QString state() const { return state_; }
    QStringList attempts() const { return attempts_; }
    bool fallbackStarted() const { return fallbackStarted_; }
    QUrl url() const { return url_; }
    QString reason() const { return reason_; }
    QVariantMap snapshot() const;

    // Starts a run; false (nothing changed) while one is opening, after one
    // opened, or for a job text that is no UUID.
    bool openIncomingJob(const QString& job);
    void notify();
    bool pending(quint64 token) const;
    void finish(bool success, quint64 token, const QString& reason);
    void call(const OpenMethod& method, const QString& name, quint64 token, bool isFallback);
    void tryFallback(quint64 token);

    // The run's delays for a time-out value: {fallback delay, time-out}.
    static std::pair<double, double> delays(double timeout);
    // "holvane://incoming?job=<job>".
    static QUrl incomingURL(const QString& job);

private:
    HVShareLauncher() = default;
    quint64 generation_ = 0;
    QString state_ = QStringLiteral("idle");
    QStringList attempts_;
    bool fallbackStarted_ = false;
    QUrl url_;
    QString reason_;
};
