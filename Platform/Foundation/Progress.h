#pragma once
// A progress object in the shape of NSProgress: total and completed unit
// counts, a fraction, user info (stage texts, counters), and an atomic
// cancelled flag that long operations check before every chunk or entry.
// Observers are told of every change on the changing thread; the progress
// overlay binds to them. All members may be used from any thread.

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace fw {

class Progress {
public:
    // A total below zero means indeterminate.
    explicit Progress(qint64 totalUnitCount = -1);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    static std::shared_ptr<Progress> make(qint64 totalUnitCount = -1) {
        return std::make_shared<Progress>(totalUnitCount);
    }

    qint64 totalUnitCount() const;
    void setTotalUnitCount(qint64 n);
    qint64 completedUnitCount() const;
    void setCompletedUnitCount(qint64 n);
    // Adds n to the completed count (safe against concurrent adders).
    void advance(qint64 n = 1);
    // completed / total; 0 while indeterminate or total is 0.
    double fractionCompleted() const;
    bool isIndeterminate() const;
    bool isFinished() const;  // a positive total, all completed

    QString localizedDescription() const;
    void setLocalizedDescription(const QString& text);
    QVariantMap userInfo() const;
    QVariant userInfoObject(const QString& key) const;
    // An invalid value removes the key.
    void setUserInfoObject(const QVariant& value, const QString& key);

    bool isCancellable() const;
    void setCancellable(bool on);
    bool isCancelled() const;
    // Sets the flag once and runs the cancellation handler (on this thread).
    void cancel();
    // Runs at cancel(); at once when already cancelled.
    void setCancellationHandler(std::function<void()> handler);

    // Observers of any change (counts, texts, user info, cancellation).
    quint64 addObserver(std::function<void(const Progress&)> observer);
    void removeObserver(quint64 token);

    struct Impl;

private:
    void changed();
    std::unique_ptr<Impl> d_;
};

}  // namespace fw
