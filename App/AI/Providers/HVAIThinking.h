#pragma once
// Reasoning (thinking) controls: which request field family a connection
// and model use, which effort levels are offered, how a level is written
// into a request body, and the one-line summary of what was sent.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace hvai {

QString HVAIThinkingScope(const QVariantMap& connection);
// {options, source, wire, scope, manual}.
QVariantMap HVAIThinkingConfiguration(const QVariantMap& connection);
QVariantList HVAIReasoningOptions(const QVariantMap& connection);
// The effort when offered (absent reads "auto"), else "auto".
QString HVAIValidatedReasoningEffort(const QVariantMap& connection, const QVariant& effort);
QString HVAIReasoningRequestSummary(const QVariantMap& body, const QVariantMap& connection);
void HVApplyThinking(QVariantMap& body, const QVariantMap& connection, const QString& effort);

// Display name of an effort level id ("" when unknown).
QString HVAIEffortName(const QString& level);

// Service hosts the wire rules single out.
namespace hosts {
inline const QString kOpenRouter = QStringLiteral("openrouter.ai");
inline const QString kCerebras = QStringLiteral("api.cerebras.ai");
inline const QString kAzureSuffix = QStringLiteral(".services.ai.azure.com");
inline const QString kVenice = QStringLiteral("api.venice.ai");
inline const QString kArkBeijing = QStringLiteral("ark.cn-beijing.volces.com");
inline const QString kSiliconFlowCN = QStringLiteral("api.siliconflow.cn");
inline const QString kSiliconFlowIntl = QStringLiteral("api.siliconflow.com");
inline const QString kAnthropic = QStringLiteral("api.anthropic.com");
}  // namespace hosts

}  // namespace hvai
