#pragma once
// The JSON request body of one model round for a connection's wire
// protocol: chat completions, Responses, Anthropic Messages or Gemini.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

// The body, or nullopt with an error of "Holvane.AI". Never a partial body.
std::optional<QVariantMap> HVAIRequestBody(const QVariantList& messages, const QVariantMap& connection,
                                           const QVariantList& tools, bool stream, fw::Error* error = nullptr);
// The Gemini generateContent body (called by HVAIRequestBody).
std::optional<QVariantMap> HVAIGeminiRequest(const QVariantList& messages, const QVariantMap& connection,
                                             const QVariantList& tools, fw::Error* error = nullptr);
// Compact sorted-key JSON text of a record or array ("{}" when absent or
// not serialisable); tool-call arguments travel as this text.
QString JSONText(const QVariant& value);

inline const QString kAnthropicCacheDefault = QStringLiteral("Lumbra.AI.AnthropicCache");
inline const QString kSnapshotMarker = QStringLiteral("【本轮环境快照】");
constexpr qint64 kImageBase64Limit = 12582912;

}  // namespace hvai
