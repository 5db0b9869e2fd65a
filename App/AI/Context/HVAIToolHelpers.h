#pragma once
// The helpers every piece of code acting for the agent shares when it
// touches project files, keeps private tool state or hands text to the
// model: the tool error, digests, strict JSON and private JSON files, the
// project path policy and its safe resolution, and the credential scan.
// None keeps state; all may run on any thread.
#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace hvai {

inline const QString kToolErrorDomain = QStringLiteral("Holvane.AI.Tools");

// Domain "Holvane.AI.Tools", code 1; no message at all gives "AI 工具操作失败".
fw::Error HVAIToolError(std::optional<QString> message = std::nullopt);
// Puts HVAIToolError(message) into error and answers false, so a check can
// end with `return HVAIToolRefuse(error, "…")`.
bool HVAIToolRefuse(fw::Error* error, const QString& message);

// Lower-case hex SHA-256; "missing" for absent data (empty data has a digest).
QString HVAIDigest(const std::optional<QByteArray>& data);

// Compact, key-sorted JSON of a top-level array or dictionary; empty with
// an error for anything else.
std::optional<QByteArray> HVAIJSON(const QVariant& object, fw::Error* error = nullptr);

// The digest of a tool request's HVAIJSON; "missing" for a request that has
// none. The call ledger tells a replayed call from a changed one by it.
QString HVAIRequestDigest(const QVariant& request);

// Whether a project-relative path passes the agent's path policy.
bool HVAIAllowedRelativePath(const QVariant& candidate);

// The absolute, standardised path of relative inside the resolved root, when
// it passes the policy and follows no link; the last component may be a
// regular file, a missing entry or (with allowDirectory) a folder.
std::optional<QString> HVAISafePath(const QString& root, const QString& relative, bool allowDirectory,
                                    fw::Error* error = nullptr);

// Application Support/HolvaneAI/Tools/<digest of root>/<digest of session>.
// An absent root or session gives "missing". Only computes the path.
QString HVAIPrivateDirectory(const std::optional<QString>& root, const std::optional<QString>& sessionID);

// Writes HVAIJSON bytes atomically; missing folders are made 0700, the file
// is set to 0600.
bool HVAIWriteJSON(const QVariant& object, const QString& path, fw::Error* error = nullptr);

// The top-level array or dictionary of a JSON file, or nothing.
std::optional<QVariant> HVAIReadJSON(const QString& path);

// Whether the text holds a credential of a known shape (private-key block,
// GitHub tokens, OpenAI-style secret keys, authorization values).
bool HVAIContainsSecret(const QString& text);

// The in-app inspector's tools and record keys carried an earlier name of the
// inspector in builds before this one. Saved sessions and per-project tool
// switches from those builds are read under today's names: a tool name or key
// holding the old word gets "vuze" in its place (case kept); anything else
// comes back unchanged.
QString HVAICurrentInspectorName(const QString& name);
// Renames, throughout a stored record, every map key and every tool-name string
// that still carries the old word. Returns whether anything changed.
bool HVAIRenameInspectorNames(QVariant& record);

}  // namespace hvai
