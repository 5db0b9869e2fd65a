#pragma once
// How much money or credit is left on the provider account behind a
// connection's API key: the adapter kind, one authenticated GET to the
// provider's balance endpoint, exact decimal amounts, worded failures and a
// per-connection cache in memory.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <optional>

#include "Platform/Foundation/Error.h"

namespace hvai {

namespace balancehosts {
inline const QString kDeepSeek = QStringLiteral("api.deepseek.com");
inline const QString kMoonshotCN = QStringLiteral("api.moonshot.cn");
inline const QString kSiliconFlowCN = QStringLiteral("api.siliconflow.cn");
inline const QString kOpenRouter = QStringLiteral("openrouter.ai");
}  // namespace balancehosts

QString HVAIBalanceAdapter(const QVariantMap& connection);  // "" when none
QUrl HVAIBalanceURL(const QVariantMap& connection, const QString& kind);
// The reply object with every bare number turned into its exact text.
std::optional<QVariantMap> HVAIBalanceDecode(const QByteArray& body);
std::optional<QVariantMap> HVAIBalanceParse(const QString& kind, const QVariantMap& object);
QVariantMap HVAIBalanceFailure(const QString& kind, const QUrl& url, int status, const fw::Error* networkError,
                               const QByteArray* body);
// An exact decimal written plainly ("" when the value is not one).
QString BDecimal(const QVariant& value);

class HVAIProviderBalance {
public:
    using Completion = std::function<void(const QVariantMap& result)>;
    using RequestCompletion = std::function<void(std::optional<QVariantMap> result, std::optional<QVariantMap> failure)>;

    static HVAIProviderBalance& shared();

    void request(const QVariantMap& connection, const QString& kind, const QString& secret, RequestCompletion completion);
    void fetch(const QVariantMap& connection, bool refresh, Completion completion);

    // Test seam: forget cached answers.
    void resetForTesting();

private:
    QMap<QString, QVariantMap> cache_;
    QMap<QString, QList<Completion>> pending_;
};

}  // namespace hvai
