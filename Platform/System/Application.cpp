/*
 * Turns window-system state changes and direct setState() calls into one ordered run of lifecycle
 * signals and notifications, and fronts a few desktop services. A change goes from setState()
 * through transition() to announce(), which emits the Qt signal before it posts the notification.
 * Background tasks sit in a map from id to name and expiry handler. The idle inhibitor and the
 * lock watcher both look for the ScreenSaver service on the session bus before they call it. When
 * set, opener_ and quitter_ take the place of the desktop calls.
 */
#include "Platform/System/Application.h"

#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/System/SessionBus.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTimer>

#include <limits>

namespace fw::sys {

// Created on first use and not deleted, so no destructor runs in static teardown after the
// QApplication has gone. The constructor looks for the application object once; a first call made
// before that exists leaves setState() as the sole source of changes.
Application& Application::shared() {
    static Application* app = new Application;
    return *app;
}

Application::Application() {
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Offscreen test runs report odd states; there only setState() counts.
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
            connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
                switch (s) {
                case Qt::ApplicationActive: setState(State::Active); break;
                case Qt::ApplicationInactive: setState(State::Inactive); break;
                case Qt::ApplicationHidden:
                case Qt::ApplicationSuspended: setState(State::Background); break;
                }
            });
        }
    }
}

void Application::announce(const QString& notification) {
    if (notification == kWillResignActiveNotification) emit willResignActive();
    else if (notification == kDidEnterBackgroundNotification) emit didEnterBackground();
    else if (notification == kWillEnterForegroundNotification) emit willEnterForeground();
    else if (notification == kDidBecomeActiveNotification) emit didBecomeActive();
    fw::NotificationCenter::defaultCenter().post(notification);
}

void Application::transition(State to) {
    const State from = state_;
    if (from == to) return;
    // Stored before anything is announced, so a handler that reads state() sees the new value. A
    // step between neighbours meets one of the four tests: Background to Inactive gives
    // willEnterForeground alone.
    state_ = to;
    if (from == State::Active) announce(kWillResignActiveNotification);
    if (to == State::Background) announce(kDidEnterBackgroundNotification);
    if (from == State::Background) announce(kWillEnterForegroundNotification);
    if (to == State::Active) announce(kDidBecomeActiveNotification);
}

void Application::setState(State state) {
    // Background <-> Active always passes through Inactive, as on the device.
    if (state_ == State::Background && state == State::Active) {
        transition(State::Inactive);
    } else if (state_ == State::Active && state == State::Background) {
        transition(State::Inactive);
    }
    transition(state);
}

BackgroundTaskId Application::beginBackgroundTask(const QString& name, std::function<void()> expiry) {
    if (denyTasks_) return kInvalidTask;
    // Ids count up from 1, so kInvalidTask (0) is not given out and an ended id does not return
    // for another task.
    const BackgroundTaskId id = nextTask_++;
    tasks_[id] = {name, std::move(expiry)};
    return id;
}

void Application::endBackgroundTask(BackgroundTaskId id) { tasks_.erase(id); }

double Application::backgroundTimeRemaining() const { return std::numeric_limits<double>::max(); }

QStringList Application::activeBackgroundTasks() const {
    QStringList out;
    for (const auto& [id, task] : tasks_) out << task.name;
    return out;
}

void Application::expireBackgroundTasks() {
    // Handlers usually end their task; take a copy first.
    std::vector<std::pair<BackgroundTaskId, std::function<void()>>> due;
    for (auto& [id, task] : tasks_) {
        // Moved out, so a second call finds nothing to run; the task stays listed until it is
        // ended. Handlers run after this loop, so they may erase from the map.
        if (task.expiry) due.emplace_back(id, std::move(task.expiry));
        task.expiry = nullptr;
    }
    for (auto& [id, fn] : due) fn();
}

void Application::setIdleTimerDisabled(bool disabled) {
    if (idleDisabled_ == disabled) return;
    idleDisabled_ = disabled;
    if (!inhibitor_) inhibitor_ = new IdleInhibitor(this);
    inhibitor_->setInhibited(disabled, QStringLiteral("Lumbra 正在运行任务"));
}

bool Application::idleInhibitedBySystem() const { return inhibitor_ && inhibitor_->bySystem(); }

void Application::watchSessionLock() {
    if (watchingLock_) return;
    const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
    if (!sessionBusHasService(service)) return;
    // Set once the service was found: a call made without it can be repeated later, and repeats
    // after it do not connect the slot twice.
    watchingLock_ = true;
    const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(service, path, service, QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
    // Asked after subscribing, so a change between the two steps is not missed; a value that
    // arrives twice is dropped in screenSaverActiveChanged().
    QDBusInterface saver(service, path, service, bus);
    const QDBusReply<bool> active = saver.call(QStringLiteral("GetActive"));
    if (active.isValid()) screenSaverActiveChanged(active.value());
}

void Application::screenSaverActiveChanged(bool active) {
    if (active == sessionLocked_) return;
    sessionLocked_ = active;
    emit sessionLockChanged(active);
}

void Application::openURL(const QUrl& url, std::function<void(bool)> completion) {
    const bool taken = url.isValid() && (opener_ ? opener_(url) : QDesktopServices::openUrl(url));
    // Posted to the event loop, so the completion does not run inside openURL(), not even for an
    // invalid URL, which yields false without asking the opener.
    if (completion) QTimer::singleShot(0, this, [completion, taken] { completion(taken); });
}

void Application::quit() {
    if (quitter_) {
        quitter_();
        return;
    }
    QApplication::closeAllWindows();
    QCoreApplication::quit();
}

void Application::resetForTesting() {
    tasks_.clear();
    denyTasks_ = false;
    // Goes through the setter so that a held inhibition is released, while state_ below is
    // assigned directly and announces nothing.
    setIdleTimerDisabled(false);
    opener_ = nullptr;
    quitter_ = nullptr;
    state_ = State::Active;
}

// ---- IdleInhibitor ----------------------------------------------------------

IdleInhibitor::IdleInhibitor(QObject* parent) : QObject(parent) {}

IdleInhibitor::~IdleInhibitor() { setInhibited(false, {}); }

// on_ records the request and cookie_ what the service granted, with 0 for nothing. A reply of 7
// makes bySystem() true; switching off then sends UnInhibit with 7 and clears it.
void IdleInhibitor::setInhibited(bool on, const QString& reason) {
    if (on == on_) return;
    on_ = on;
    const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
    if (on) {
        if (!sessionBusHasService(service)) return;  // recorded only
        QDBusInterface saver(service, QStringLiteral("/org/freedesktop/ScreenSaver"), service, QDBusConnection::sessionBus());
        QDBusReply<quint32> reply = saver.call(QStringLiteral("Inhibit"), QStringLiteral("fernwick"), reason);
        cookie_ = reply.isValid() ? reply.value() : 0;
    } else if (cookie_ != 0) {
        QDBusInterface saver(service, QStringLiteral("/org/freedesktop/ScreenSaver"), service, QDBusConnection::sessionBus());
        saver.call(QStringLiteral("UnInhibit"), cookie_);
        cookie_ = 0;
    }
}

}  // namespace fw::sys
