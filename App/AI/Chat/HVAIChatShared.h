#pragma once
// What the chat's own source files share and nothing outside the chat uses.
#include "App/AI/Chat/HVAIChat.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QVariantMap>

namespace hvai {

// Chats whose turn is under way, kept alive until the turn has ended (keyed
// by HVAIChatKey).
QHash<QString, fw::ui::Ref<HVAIChat>>& HVAIChatsRunning();
// The chat each open session is shown in (keyed by HVAIChatKey).
QHash<QString, QPointer<HVAIChat>>& HVAIChatsOpen();
// A new transcript message with its own id and the time now.
QVariantMap HVAIChatMessage(const QString& role, const QString& content);

}  // namespace hvai
