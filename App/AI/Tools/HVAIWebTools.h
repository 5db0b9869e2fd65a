#pragma once
// The agent's web tools: read one public page as text, search the web
// through the provider chosen in the app (Exa, Brave Search, DuckDuckGo),
// and read-only GitHub queries. Every request goes through one public-HTTPS
// guard. One object serves one call; cancel() from another thread ends its
// request, and a cancelled object refuses every later request.
#include "App/AI/Tools/HVAIWebGuard.h"
#include "Platform/Foundation/Error.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kWebErrorDomain = QStringLiteral("Holvane.Web");
inline const QString kWebEnabledKey = QStringLiteral("HVAI.Web.Enabled");
inline const QString kWebSearchProviderKey = QStringLiteral("HVAI.Web.SearchProvider");
inline const QString kWebSecretService = QStringLiteral("com.brantlow.holvane.web.v1");
inline const QString kWebUserAgent = QStringLiteral("Lumbra/1.0.3 (read-only research)");

fw::Error HVAIWebError(const QString& message);
// The text cut to at most limit UTF-8 bytes, only between characters.
QString ClipUTF8(const QString& text, qsizetype limit);

class HVAIWebTools {
public:
    enum class Service { Exa, Brave, DuckDuckGo, GitHub };

    // web_read, web_search, github_query.
    static const QVariantList& schemas();
    // HVAI.Web.Enabled; on when absent.
    static bool enabled();
    // The stored token of "exa", "brave" or "github"; "" when none.
    static QString secret(const QString& account);
    static bool setSecret(const QString& value, const QString& account, fw::Error* error = nullptr);
    // Whether the URL is a public HTTPS address by its form alone.
    static bool validURL(const QUrl& url, fw::Error* error = nullptr);
    // The base URL of a service (a setting, "HVAI.Web.Endpoint." + name).
    static QUrl endpoint(Service service);
    static void setEndpoint(Service service, const QString& base);

    HVAIWebTools();
    ~HVAIWebTools();
    HVAIWebTools(const HVAIWebTools&) = delete;
    HVAIWebTools& operator=(const HVAIWebTools&) = delete;

    // The URL check; the addresses a name resolves to are judged where the
    // connection is made (one resolution, the checked address is the one
    // reached).
    bool checkHost(const QUrl& url, fw::Error* error = nullptr) const;
    // One blocking request (POST with a JSON body when json is given).
    std::optional<QByteArray> request(const QUrl& url, const QList<QPair<QString, QString>>& headers,
                                      const std::optional<QVariant>& json, fw::Error* error = nullptr);
    std::optional<QByteArray> get(const QUrl& url, const QList<QPair<QString, QString>>& headers, fw::Error* error = nullptr);
    static QUrl URLWithQuery(const QString& url, const QList<QPair<QString, QString>>& items);
    void cancel();
    std::optional<fw::HttpResponse> response() const { return transfer_.lastResponse(); }

    // Checks a call and runs it; synchronous, never on the main thread.
    std::optional<QVariantMap> execute(const QString& tool, const QVariantMap& arguments, fw::Error* error = nullptr);
    std::optional<QVariantMap> exaSearch(const QString& query, fw::Error* error = nullptr);

private:
    std::optional<QVariantMap> webRead(const QVariantMap& arguments, fw::Error* error);
    std::optional<QVariantMap> webSearch(const QVariantMap& arguments, fw::Error* error);
    std::optional<QVariantMap> githubQuery(const QVariantMap& arguments, fw::Error* error);

    HVAIGuardedTransfer transfer_;
};

}  // namespace hvai
