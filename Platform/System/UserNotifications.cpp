/*
 * Keeps the app's notification state in memory and mirrors it to the desktop's notification
 * service when one is there. add() records a request and decides whether to show it; the id the
 * desktop returns is stored under the request's identifier, so a later click can be traced back to
 * it. Clicks and simulated taps share one path, which ends in onResponse. Completions and
 * responses run from the event loop, never inside the call that caused them.
 */
#include "Platform/System/UserNotifications.h"

#include "Platform/System/Application.h"
#include "Platform/System/SessionBus.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QPointer>
#include <QTimer>

namespace fw::sys {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

// Allocated once and never deleted, so no destructor runs during static teardown at exit.
UserNotificationCenter& UserNotificationCenter::current() {
    static UserNotificationCenter* center = new UserNotificationCenter;
    return *center;
}

UserNotificationCenter::UserNotificationCenter() = default;

// Only the first call settles the status, from answer_; later calls repeat that result. The
// options argument is ignored.
void UserNotificationCenter::requestAuthorization(int, std::function<void(bool, Error)> completion) {
    ++requests_;
    if (status_ == AuthorizationStatus::NotDetermined)
        status_ = answer_ ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
    const bool granted = status_ == AuthorizationStatus::Authorized;
    if (completion) QTimer::singleShot(0, this, [completion, granted] { completion(granted, Error()); });
}

void UserNotificationCenter::add(const NotificationRequest& request, std::function<void(Error)> completion) {
    Error error;
    if (failAdd_) {
        error = *failAdd_;
        // A preset failure is used up by one add(); the next call takes the normal path again.
        failAdd_.reset();
    } else if (status_ == AuthorizationStatus::Denied) {
        error = Error(QStringLiteral("UNErrorDomain"), 1, QStringLiteral("Notifications are not allowed"));
    } else {
        // The same identifier replaces the earlier notification.
        for (auto it = delivered_.begin(); it != delivered_.end(); ++it)
            if (it->identifier == request.identifier) {
                delivered_.erase(it);
                break;
            }
        // Appending after the erase keeps at most one entry per identifier, with the newest last.
        delivered_.push_back(request);
        const bool active = Application::shared().state() == Application::State::Active;
        // willPresent is consulted only while the app is active, and without a handler nothing is
        // shown then. In other states the request goes to the desktop without asking.
        if (!active || (willPresent && willPresent(request))) showOnDesktop(request);
    }
    if (completion) QTimer::singleShot(0, this, [completion, error] { completion(error); });
}

void UserNotificationCenter::showOnDesktop(const NotificationRequest& request) {
    // Without a notification service the request simply stays in delivered_.
    if (!sessionBusHasService(kService)) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Connects on first use; if that fails, listening_ stays false and the next notification tries
    // again.
    if (!listening_) {
        listening_ = bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                                 SLOT(desktopActionInvoked(uint, QString)));
    }
    QDBusInterface notifications(kService, kPath, kService, bus);
    // Zero asks for a new notification. If identifier "a" was given id 7 earlier, passing 7
    // updates that one in place.
    const uint replaces = desktopIds_.count(request.identifier) ? desktopIds_[request.identifier] : 0;
    QVariantMap hints;
    if (!request.sound) hints.insert(QStringLiteral("suppress-sound"), true);
    QDBusReply<uint> reply = notifications.call(QStringLiteral("Notify"), QStringLiteral("fernwick"), replaces, QString(),
                                                request.title, request.body,
                                                QStringList{QStringLiteral("default"), QStringLiteral("打开")}, hints, -1);
    if (reply.isValid()) desktopIds_[request.identifier] = reply.value();
}

// The service signals clicks for other programs' notifications too, so an id not found in
// desktopIds_ is ignored.
void UserNotificationCenter::desktopActionInvoked(uint id, const QString& action) {
    if (action != QLatin1String("default")) return;
    for (const auto& [identifier, desktopId] : desktopIds_)
        if (desktopId == id) {
            simulateTap(identifier);
            return;
        }
}

void UserNotificationCenter::removeDelivered(const QStringList& identifiers) {
    std::erase_if(delivered_, [&](const NotificationRequest& r) { return identifiers.contains(r.identifier); });
    // Forgetting the desktop id makes a later add() with this identifier start a new notification,
    // and clicks on the old one find no match.
    for (const QString& id : identifiers) desktopIds_.erase(id);
}

void UserNotificationCenter::removeAllDelivered() {
    delivered_.clear();
    desktopIds_.clear();
}

std::optional<NotificationRequest> UserNotificationCenter::deliveredWith(const QString& identifier) const {
    for (const NotificationRequest& r : delivered_)
        if (r.identifier == identifier) return r;
    return std::nullopt;
}

// Returns false for an identifier that is not delivered. The response holds its own copy of the
// request, so removing the notification before the timer fires does no harm, and onResponse is
// looked up only at that point.
bool UserNotificationCenter::simulateTap(const QString& identifier) {
    const auto request = deliveredWith(identifier);
    if (!request) return false;
    NotificationResponse response{*request, kDefaultAction};
    QPointer<UserNotificationCenter> self(this);
    QTimer::singleShot(0, this, [self, response] {
        if (self && self->onResponse) self->onResponse(response, [] {});
    });
    return true;
}

// listening_ is left alone because the bus connection it stands for is not undone here.
void UserNotificationCenter::resetForTesting() {
    status_ = AuthorizationStatus::NotDetermined;
    answer_ = true;
    requests_ = 0;
    delivered_.clear();
    desktopIds_.clear();
    failAdd_.reset();
    onResponse = nullptr;
    willPresent = nullptr;
}

}  // namespace fw::sys
