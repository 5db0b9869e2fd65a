#pragma once
// fw::sys::Application: the application object (our UIApplication).
//
// * `state()`: Active (0), Inactive (1), Background (2), the platform's raw
//   values. The real app follows Qt's application state (window focus and
//   minimising); tests call `setState()`, which walks the same transitions
//   and announces each one: willResignActive, didEnterBackground,
//   willEnterForeground, didBecomeActive — as Qt signals and as
//   notifications on the default notification center ("UIApplication...
//   Notification" names below, object empty), both on the main thread.
// * Background tasks: `beginBackgroundTask(name, expiry)` returns an
//   identifier (kInvalidTask when refused), `endBackgroundTask(id)` ends it
//   (unknown ids are ignored). Linux does not suspend the process, so a task
//   only expires when `expireBackgroundTasks()` is called (tests, or the app
//   on its way out): each expiry handler runs once on the main thread.
//   `setDenyBackgroundTasks(true)` makes begin refuse (tests).
// * `setIdleTimerDisabled(true)` keeps the screen awake: a freedesktop
//   ScreenSaver inhibition over the session bus when there is one, else only
//   the recorded state; `idleInhibitedBySystem()` tells which.
// * `openURL(url, completion)` hands a URL to the desktop (or to the opener a
//   test installed); the completion gets whether it was taken.
// All methods are main-thread only.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>

namespace fw::sys {

inline const QString kDidBecomeActiveNotification = QStringLiteral("UIApplicationDidBecomeActiveNotification");
inline const QString kWillResignActiveNotification = QStringLiteral("UIApplicationWillResignActiveNotification");
inline const QString kDidEnterBackgroundNotification = QStringLiteral("UIApplicationDidEnterBackgroundNotification");
inline const QString kWillEnterForegroundNotification = QStringLiteral("UIApplicationWillEnterForegroundNotification");

using BackgroundTaskId = quint64;
inline constexpr BackgroundTaskId kInvalidTask = 0;

class IdleInhibitor;

class Application : public QObject {
    Q_OBJECT
public:
    enum class State { Active = 0, Inactive = 1, Background = 2 };

    static Application& shared();

    State state() const { return state_; }
    void setState(State state);

    BackgroundTaskId beginBackgroundTask(const QString& name, std::function<void()> expiry = {});
    void endBackgroundTask(BackgroundTaskId id);
    // Seconds left for background tasks: unlimited on Linux (a large number).
    double backgroundTimeRemaining() const;
    QStringList activeBackgroundTasks() const;
    void expireBackgroundTasks();
    void setDenyBackgroundTasks(bool deny) { denyTasks_ = deny; }

    bool isIdleTimerDisabled() const { return idleDisabled_; }
    void setIdleTimerDisabled(bool disabled);
    bool idleInhibitedBySystem() const;

    // Whether the desktop session is locked: the freedesktop ScreenSaver's
    // active state (GetActive, then its ActiveChanged signal), the stand-in
    // for "protected data unavailable". watchSessionLock() subscribes once
    // when the session bus carries the service; without one the session
    // counts as unlocked. sessionLockChanged fires on every change.
    bool isSessionLocked() const { return sessionLocked_; }
    void watchSessionLock();

    void openURL(const QUrl& url, std::function<void(bool)> completion = {});
    // Tests: receives the URLs instead of the desktop; returns "taken".
    void setURLOpener(std::function<bool(const QUrl&)> opener) { opener_ = std::move(opener); }

    // Ends the app as closing its last window does: the windows close
    // first (their screens keep what they hold), then the event loop ends.
    void quit();
    // Tests: called instead of quitting.
    void setQuitter(std::function<void()> quitter) { quitter_ = std::move(quitter); }

    // Test reset: active, no tasks, idle timer on, no opener, no quitter.
    void resetForTesting();

signals:
    void willResignActive();
    void didEnterBackground();
    void willEnterForeground();
    void didBecomeActive();
    void sessionLockChanged(bool locked);

private slots:
    void screenSaverActiveChanged(bool active);

private:
    Application();
    void announce(const QString& notification);
    void transition(State to);

    State state_ = State::Active;
    struct Task {
        QString name;
        std::function<void()> expiry;
    };
    std::map<BackgroundTaskId, Task> tasks_;
    BackgroundTaskId nextTask_ = 1;
    bool denyTasks_ = false;
    bool idleDisabled_ = false;
    bool sessionLocked_ = false;
    bool watchingLock_ = false;
    IdleInhibitor* inhibitor_ = nullptr;
    std::function<bool(const QUrl&)> opener_;
    std::function<void()> quitter_;
};

// Keeps the session from going idle: org.freedesktop.ScreenSaver Inhibit /
// UnInhibit over the session bus when there is one.
class IdleInhibitor : public QObject {
    Q_OBJECT
public:
    explicit IdleInhibitor(QObject* parent = nullptr);
    ~IdleInhibitor() override;
    void setInhibited(bool on, const QString& reason);
    bool isInhibited() const { return on_; }
    bool bySystem() const { return cookie_ != 0; }

private:
    bool on_ = false;
    quint32 cookie_ = 0;
};

}  // namespace fw::sys
