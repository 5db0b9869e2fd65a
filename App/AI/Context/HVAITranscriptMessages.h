#pragma once
// Plain functions over transcript messages: message times, filling in ids,
// times and display texts, the split of a user message into what the user
// typed and the payload the app appended, and the repair of a transcript
// after an interrupted run. Every result is a new value.
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

bool HVAIValidMessageTime(const QVariant& value);
QVariantList HVAIMessageMetadata(const QVariantList& messages, const std::optional<QVariantMap>& messageTimes);
QString HVAIMessageVisibleText(const QVariantMap& message);
QString HVAIMessageUserPayload(const QVariantMap& message);
// Every tool call answered exactly once right after its assistant message
// (an "outcome unknown" answer when none was recorded), stray results as
// notes, other roles dropped.
QVariantList HVAIRecoveryTranscript(const QVariantList& messages);
// The local user message that resumes an interrupted run read-only.
QVariantMap HVAIRecoveryContinuation();

}  // namespace hvai
