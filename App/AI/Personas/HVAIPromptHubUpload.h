#pragma once
// Sharing a persona with the prompt hub under a public nickname: the
// nickname dialog, a confirmation that previews what will be published, the
// upload, a second confirmation when the hub finds very similar prompts,
// and recording the hub id in the persona store. Main thread only.
#include <QString>

#include <functional>

namespace fw::ui {
class ViewController;
}

namespace hvai {

inline const QString PromptHubNicknameKey = QStringLiteral("Lumbra.PromptHub.Nickname");

void HVAIPromptHubEditNickname(fw::ui::ViewController* presenter);
void HVAIPromptHubUpload(fw::ui::ViewController* presenter, const QString& identifier);
// Before anything is sent to a hub address the user set: asks whether that
// server may receive this installation's credentials (once per address);
// `then` learns the answer. The built-in service passes at once.
void HVAIPromptHubConfirmServiceAsk(fw::ui::ViewController* presenter, std::function<void(bool trusted)> then);
// The prompt-hub screens' one-button alert ("好").
void HubAlert(fw::ui::ViewController* presenter, const QString& title, const QString& message);
// Length in Unicode scalar values.
int HubCharacters(const QString& text);

}  // namespace hvai
