#pragma once
// The client of the prompt-hub web service: a device identity in the
// keychain, a short-lived device token shared by concurrent callers, JSON
// requests with the token as bearer credential (one retry after a 401),
// the hub page address and the cookie the hub web view signs in with.
// Every request, navigation and page message is confined to the service's
// own origin and base path. Completions run on the main queue.
#include "Platform/Foundation/Error.h"

#include <QNetworkCookie>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

namespace hvai {

inline const QString PromptHubErrorDomain = QStringLiteral("Lumbra.PromptHub");
inline const QString PromptHubKeychainService = QStringLiteral("cn.lumbra.prompt-hub");
inline const QString PromptHubKeychainAccount = QStringLiteral("device-v1");

// The service's base URL (path "/hub/"): the user default
// "Lumbra.PromptHub.BaseURL" when set, else the build's setting.
QString HVAIPromptHubBaseURL();

// Whether this installation's device credentials may go to the service at
// this base: the build's own service always, another one only after the
// user confirmed that very address (kept in the user default below).
inline const QString PromptHubConfirmedBaseKey = QStringLiteral("Lumbra.PromptHub.ConfirmedBaseURL");
inline constexpr qint64 PromptHubUnconfirmedCode = 2;
bool HVAIPromptHubServiceConfirmed(const QUrl& base);
void HVAIPromptHubConfirmService(const QUrl& base);

bool HVAIPromptHubTrustedURL(const QUrl& url, const QUrl& base);
// A page message: where it came from (main frame or not, the frame's
// security origin and request URL) checked against the page and the base.
struct HVAIHubMessageSource {
    bool mainFrame = false;
    QString originProtocol;
    QString originHost;
    int originPort = 0;
    QUrl frameURL;
};
bool HVAIPromptHubTrustedMessage(const HVAIHubMessageSource& message, const QUrl& pageURL, const QUrl& base);

fw::Error HubError(qint64 code, const QString& message, const QVariantMap& answer = {});

class HVAIPromptHubClient {
public:
    using Completion = std::function<void(const std::optional<QVariantMap>& answer, const fw::Error& error)>;
    using TokenCompletion = std::function<void(const std::optional<QString>& token, const fw::Error& error)>;
    using CookieCompletion = std::function<void(const std::optional<QNetworkCookie>& cookie, const fw::Error& error)>;

    static HVAIPromptHubClient& shared();
    explicit HVAIPromptHubClient(const QUrl& baseURL);

    const QUrl& baseURL() const { return baseURL_; }
    // Authorised request from any thread; never completes before returning.
    void request(const QString& method, const QString& path, const std::optional<QVariantMap>& body, Completion completion);
    void openURL(Completion completion);
    void webCookie(CookieCompletion completion);
    void token(TokenCompletion completion);
    void authorized(const QString& method, const QString& path, const std::optional<QVariantMap>& body, bool retry,
                    Completion completion);
    void raw(const QString& method, const QString& path, const std::optional<QVariantMap>& body,
             const std::optional<QString>& token, Completion completion);

private:
    QUrl baseURL_;
    std::optional<std::vector<TokenCompletion>> tokenWaiters_;
};

}  // namespace hvai
