#pragma once
// Local notifications (our UNUserNotificationCenter).
//
// * `UserNotificationCenter::current()`: `authorizationStatus()`,
//   `requestAuthorization(options, completion(granted, error))` (a desktop
//   grants without asking; tests script the answer with
//   `setAuthorizationAnswer`), `add(request, completion(error))`.
// * A request with the identifier of an earlier one replaces it (on the
//   desktop too, through the notification's replaces-id).
// * Like the platform, a notification is not shown while the app is active
//   unless `willPresent` says so; it is still recorded as delivered.
// * Shown notifications go to org.freedesktop.Notifications over the session
//   bus when one is there; its "default" action (a click) comes back as a
//   tap. Without a bus they are only recorded.
// * `onResponse(response, done)` is told of a tap (the real one or
//   `simulateTap(identifier)` in tests) on the main thread.
// * `delivered()`: every delivered request in order, for tests.

#include "Platform/Foundation/Error.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace fw::sys {

struct NotificationRequest {
    QString identifier;
    QString title;
    QString body;
    bool sound = false;
    QString threadIdentifier;
    QVariantMap userInfo;
};

struct NotificationResponse {
    NotificationRequest request;
    QString actionIdentifier;  // "com.apple.UNNotificationDefaultActionIdentifier" for a tap
};

enum class AuthorizationStatus { NotDetermined = 0, Denied = 1, Authorized = 2 };

class UserNotificationCenter : public QObject {
    Q_OBJECT
public:
    static UserNotificationCenter& current();
    static inline const QString kDefaultAction = QStringLiteral("com.apple.UNNotificationDefaultActionIdentifier");

    AuthorizationStatus authorizationStatus() const { return status_; }
    void requestAuthorization(int options, std::function<void(bool granted, Error error)> completion);
    int authorizationRequests() const { return requests_; }
    void add(const NotificationRequest& request, std::function<void(Error error)> completion = {});
    void removeDelivered(const QStringList& identifiers);
    void removeAllDelivered();

    std::function<void(const NotificationResponse&, std::function<void()> done)> onResponse;
    // Asked while the app is active; true shows the notification anyway.
    std::function<bool(const NotificationRequest&)> willPresent;

    // Tests.
    const std::vector<NotificationRequest>& delivered() const { return delivered_; }
    std::optional<NotificationRequest> deliveredWith(const QString& identifier) const;
    bool simulateTap(const QString& identifier);
    void setAuthorizationAnswer(bool grant) { answer_ = grant; }
    void failNextAdd(const Error& e) { failAdd_ = e; }
    bool sentToDesktop(const QString& identifier) const { return desktopIds_.count(identifier) > 0; }
    void resetForTesting();

private slots:
    void desktopActionInvoked(uint id, const QString& action);

private:
    UserNotificationCenter();
    void showOnDesktop(const NotificationRequest& request);

    AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
    bool answer_ = true;
    int requests_ = 0;
    std::vector<NotificationRequest> delivered_;
    std::map<QString, uint> desktopIds_;
    std::optional<Error> failAdd_;
    bool listening_ = false;
};

}  // namespace fw::sys
