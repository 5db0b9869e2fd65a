#pragma once
// The app_action tool: the agent acts on the app itself through one fixed
// table of actions (saved connections without their keys, global git
// preferences, repository branches and remote, merge conflicts, the
// session's name and pin, and requests for the chat's own controls). Every
// action that changes anything is approved by the user first (the run
// loop's part); nothing here runs arbitrary code or defaults.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

inline const QString kAppActionErrorDomain = QStringLiteral("Lumbra.AppAction");
inline const QString kGitConflictsErrorDomain = QStringLiteral("Lumbra.GitConflicts");

using HVAIActionCompletion = std::function<void(std::optional<QVariantMap> result, fw::Error error)>;

QVariantList HVAIActionSchemas(bool readOnly);
QVariantMap HVAIActionCatalog(bool readOnly);
bool HVAIActionValidate(const QVariant& arguments, bool* mutates = nullptr, fw::Error* error = nullptr);
// Main thread; the completion runs once on the main thread.
void HVAIActionExecute(const QVariantMap& arguments, const QString& root, const QString& projectID,
                       const QString& sessionID, HVAIActionCompletion completion);

// The merge-conflict actions, on the git queue (they take the project lock
// without waiting).
std::optional<QVariantMap> HVAIGitConflictAction(const QString& root, const QVariantMap& arguments, fw::Error* error = nullptr);
// The state token a changing conflict action must present.
QString HVAIGitConflictToken(const QString& root, const QVariantMap& status, const QVariantList& conflicts);

}  // namespace hvai
