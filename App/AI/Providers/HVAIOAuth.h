#pragma once
// OAuth sign-in of a model connection through the provider's own page
// (PKCE), the credential in the keychain, a valid access token for every
// request (refreshed once for all waiting callers) and sign-out with
// revocation where the provider offers it. Main thread only; public calls
// made elsewhere hop there.

#include "Platform/Foundation/Error.h"

#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace hvai {

// The provider's iOS client-id domain suffix of the Google kind.
inline const QString kGoogleClientSuffix = QStringLiteral(".apps.googleusercontent.com");

// One web-authentication session: opens the URL, watches for a redirect to
// the callback scheme and reports the final URL or an error once.
class HVAIWebAuthSession {
public:
    virtual ~HVAIWebAuthSession() = default;
    virtual bool start() = 0;
    virtual void cancel() = 0;
};
using HVAIWebAuthFactory = std::function<std::shared_ptr<HVAIWebAuthSession>(
    const QUrl& url, const QString& callbackScheme, std::function<void(const QUrl& callback, const fw::Error& error)> done)>;

class HVAIOAuth {
public:
    using Completion = std::function<void(std::optional<QVariantMap> result, const fw::Error& error)>;
    using TokenCompletion = std::function<void(const QString& token, const fw::Error& error)>;
    using ResponseCompletion = std::function<void(const QVariantMap& response, const std::optional<fw::Error>& error)>;

    static HVAIOAuth& shared();

    bool hasCredential(const QString& connectionID) const;
    void login(const QVariantMap& connection, Completion completion);
    void credential(const QVariantMap& connection, TokenCompletion completion);
    void logout(const QVariantMap& connection, Completion completion);
    void request(const QString& endpoint, const QVariantMap& fields, bool json, ResponseCompletion completion);

    // The platform's web-authentication sessions (none: sign-in cannot start).
    static void setWebAuthFactory(HVAIWebAuthFactory factory);

private:
    HVAIOAuth() = default;
    void finishWaiters(const QString& id, const std::shared_ptr<void>& list, const QString& token, const fw::Error& error);

    std::shared_ptr<HVAIWebAuthSession> web_;
    QMap<QString, std::shared_ptr<std::vector<TokenCompletion>>> waiters_;
    QMap<QString, quint64> epochs_;
    quint64 loginSerial_ = 0;
};

}  // namespace hvai
