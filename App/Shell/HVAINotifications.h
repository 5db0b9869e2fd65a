#pragma once
// Local notifications for finished AI runs and queued builds, and the
// delegate that turns a tapped notification into an in-app notification
// (HVAIOpenBuildQueue / HVAIOpenConversation) for the app delegate.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

struct HVNotificationRequest {
    QString identifier;
    QString title;
    QString body;
    QString threadIdentifier;
    QVariantMap userInfo;
    bool defaultSound = true;
};

// The system's user-notification centre.
class HVNotificationCenter {
public:
    enum class Authorization { NotDetermined, Denied, Authorized };
    virtual ~HVNotificationCenter() = default;
    virtual void setDelegate(std::function<void(const QVariantMap& userInfo)> didReceiveResponse) = 0;
    virtual Authorization authorizationStatus() = 0;
    virtual void requestAuthorization(bool alert, bool sound) = 0;
    // completion may be called on any thread, with an error or null.
    virtual void add(const HVNotificationRequest& request, std::function<void(const fw::Error*)> completion) = 0;
};

// Replaces the centre (tests); null restores the default one, which keeps
// the delivered requests (and shows them on the desktop where it can).
void HVNotificationsSetCenter(std::shared_ptr<HVNotificationCenter> center);
HVNotificationCenter& HVNotificationsCenter();

inline const QString HVAIOpenBuildQueue = QStringLiteral("HVAIOpenBuildQueue");
inline const QString HVAIOpenConversation = QStringLiteral("HVAIOpenConversation");

void HVAINotificationsRegister();
void HVAINotificationsRequest();
// Empty strings stand for absent values.
void HVAINotifyCompletion(const QString& sessionID, const QString& title, const QString& projectID, bool success);
void HVAINotifyBuildCompletion(const QString& taskID, const QString& name, bool success);
// The delegate's response handler (a tapped notification's userInfo).
void HVAINotificationResponse(const QVariantMap& userInfo, std::function<void()> completionHandler);
void HVAINotificationsResetForTesting();
