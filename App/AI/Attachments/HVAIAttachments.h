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
// The attachable files below root ({relativePath, bytes, media}), in Finder
// order; an empty list for a root that does not exist. Used by the file-tree
// picker.
std::optional<QVariantList> HVAIAttachmentCandidates(const QString& root, fw::Error* error = nullptr);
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
// Revoking the grant of an unpacked archive (Documents/AttachmentArchives)
// also removes the unpacked folder once no other grant refers to it.
bool HVAIRevokeDirectory(const QVariantMap& reference, fw::Error* error = nullptr);
// Whether the reference's grant is one of an unpacked archive or package.
bool HVAIIsArchiveGrant(const QVariantMap& reference);
// Removes the unpacked archive folders no grant refers to any more, leaving
// those changed within the last `minimumAge` seconds (an import may still
// be making its grant).
void HVAIPruneAttachmentArchives(double minimumAge = 600);
bool Blocked(const QString& relativePath);
std::optional<QString> Inside(const QString& root, const QString& relativePath, fw::Error* error = nullptr);
// The directory tool inside a grant: "validate", "list" and "search" (one
// level, at most 100 entries from `offset`), "read" (paged text) and
// "inspect" (a Mach-O staged for the binary tools).
std::optional<QVariantMap> HVAIReadDirectoryReference(const QVariantMap& reference, const QVariantMap& arguments,
                                                      fw::Error* error = nullptr);
// The granted folder itself, after validating the grant.
std::optional<QString> HVAIDirectoryBrowserURL(const QVariantMap& reference, fw::Error* error = nullptr);
// The text of a file read from a granted folder (a property list as XML),
// refused when binary or credential-looking.
std::optional<QString> DirectoryText(const std::optional<QByteArray>& data, const QString& relativePath, fw::Error* error = nullptr);

// The engine of the agent tool "read_attachment": a page of at most 120
// lines and 16384 bytes of a text attachment, or the directory tool's result
// for a directory grant. references: attachment id -> item.
std::optional<QVariantMap> HVAIReadAttachmentReferences(const QVariantMap& references, const QVariantMap& arguments,
                                                        fw::Error* error = nullptr);

// The guest's read-only view of a granted folder: one level's names or one
// small text file, opened without following links. Nothing when refused.
std::optional<QVariantMap> HVAIDirectoryGuestSnapshot(const QVariantMap& reference, const QString& relativePath, bool content,
                                                      fw::Error* error = nullptr);
// A private copy of the file an attachment stands for (a file of a grant,
// a staged IPA, or a local copy) in a fresh "lumbra-ziv-import-<UUID>"
// folder the caller removes; the completion runs once on the main queue.
void HVAIStageSandboxAttachment(const QVariantMap& attachment, const QVariant& relativePath,
                                std::function<void(const std::optional<QString>& staged, const fw::Error& error)> completion);
std::optional<QString> HVAIStageSandboxAttachmentSync(const QVariantMap& attachment, const QVariant& relativePath,
                                                      fw::Error* error = nullptr);

// Import of picked files (folders become grants, .deb packages are
// unpacked and granted); the completion runs on the main queue.
void HVAIImportAttachmentURLs(const QStringList& paths, std::function<void(const QVariantList& items, const fw::Error& error)> completion);
// The same, synchronously, on the caller's thread.
QVariantList HVAIImportAttachmentPaths(const QStringList& paths, fw::Error* error);

// The most one turn sends of its attachments' bytes, all kinds together;
// more is refused, never cut.
inline constexpr qint64 kHVAIMaxTurnBytes = 4194304;

// Resolution at send time.
std::optional<QVariantList> HVAIResolveAttachments(const QVariant& manifest, fw::Error* error = nullptr);

}  // namespace hvai
