#pragma once
// Helpers the attachment, grant and registry files share (not exported
// beyond this folder).
#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

struct stat;

namespace hvai::detail {

inline constexpr qint64 kMiB = 1024 * 1024;

fw::Error Err(const QString& message);   // "Holvane.AI.Attachments"
fw::Error DError(const QString& message);  // "Holvane.AI.Directory"
bool LStat(const QString& path, struct stat* st);
// Standardised with links resolved; empty when the item does not exist.
QString Resolved(const QString& path);
std::optional<QString> Utf8(const QByteArray& data);
QString GrantsFolder();
std::optional<QString> GrantPath(const QVariantMap& reference);
// The folder a grant names (not yet identity-checked), and the grant file.
std::optional<QString> OpenGrant(const QVariantMap& reference, QVariantMap* grant, fw::Error* error);
// A folder's identity as a grant keeps it: "fileNumber", "deviceNumber" and,
// where the file system records it, "birthTime" (a folder deleted and made
// again at the same path may get the same inode number, never the same
// creation time).
QVariantMap FolderIdentity(const struct stat& st, std::optional<qint64> birthTime);
// Whether an item with this stat and creation time is the folder the grant
// was made for; grants stored before creation times were kept compare the
// numbers alone.
bool MatchesGrant(const struct stat& st, std::optional<qint64> birthTime, const QVariantMap& grant);
// Whether the folder at path is still the one the grant was made for.
bool SameFolder(const QString& path, const QVariantMap& grant);

}  // namespace hvai::detail
