#pragma once
// Attachments of a chat message: private local copies of picked files with
// their SHA-256, folders granted read-only (a grant file that is the only
// way back to the folder), the import of picked files, and the resolution
// of a message's attachments into what is sent to the model. Synchronous
// functions doing blocking file I/O (run them off the main thread), except
// HVAIImportAttachmentURLs, which dispatches itself.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

inline const QString kAttachmentsDomain = QStringLiteral("Holvane.AI.Attachments");
inline const QString kDirectoryDomain = QStringLiteral("Holvane.AI.Directory");

// Records and staging.
bool Excluded(const QString& path);
QString Media(const QString& path);  // "artifact", "image", "text" or ""
QString AttachmentStore();
std::optional<QString> Safe(const QString& root, const QString& relativePath, fw::Error* error = nullptr);
std::optional<QVariantMap> Stage(const QByteArray& data, const QString& relativePath, const QString& sourceName,
                                 fw::Error* error = nullptr);
std::optional<QVariantList> HVAIStageAttachmentFiles(const QString& root, const QStringList& relativePaths,
                                                     const QString& sourceName, fw::Error* error = nullptr);
std::optional<QString> HVAIAttachmentLocalPath(const QVariantMap& record, fw::Error* error = nullptr);
std::optional<QString> HVAIInlineAttachmentText(const QVariantMap& item);
bool HVAIAttachmentSensitive(const QString& text);

// Directory grants.
std::optional<QVariantMap> HVAIAuthorizeDirectory(const QString& folder, const QString& purpose, fw::Error* error = nullptr);
bool HVAIRevokeDirectory(const QVariantMap& reference, fw::Error* error = nullptr);
bool Blocked(const QString& relativePath);
std::optional<QString> Inside(const QString& root, const QString& relativePath, fw::Error* error = nullptr);
// "validate" or "list" (one level, at most 100 entries from `offset`).
std::optional<QVariantMap> HVAIReadDirectoryReference(const QVariantMap& reference, const QVariantMap& arguments,
                                                      fw::Error* error = nullptr);

// Import of picked files (folders become grants, .deb packages are
// unpacked and granted); the completion runs on the main queue.
void HVAIImportAttachmentURLs(const QStringList& paths, std::function<void(const QVariantList& items, const fw::Error& error)> completion);
// The same, synchronously, on the caller's thread.
QVariantList HVAIImportAttachmentPaths(const QStringList& paths, fw::Error* error);

// Resolution at send time.
std::optional<QVariantList> HVAIResolveAttachments(const QVariant& manifest, fw::Error* error = nullptr);

}  // namespace hvai
