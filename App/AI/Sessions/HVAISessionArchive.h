#pragma once
// Session archives ("lumbra-session/1"): a ZIP holding the manifest
// "LumbraSession.json", the record "session.json" and, when asked for, the
// local files the session produced or used under "resources/" (their paths
// relative to the home folder). Export and import are synchronous file work
// on the caller's thread and keep no state between calls.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kSessionArchiveErrorDomain = QStringLiteral("Lumbra.SessionArchive");
inline const QString kSessionArchiveFormat = QStringLiteral("lumbra-session/1");
// Posted by the received-file intake after it saved an imported session.
inline const QString LumbraSessionArchiveImported = QStringLiteral("LumbraSessionArchiveImported");

// Writes the archive into a new UUID-named folder of the temporary
// directory and returns the archive's path; the folder then belongs to the
// caller. sourceHome is the home folder the resource paths are taken from.
std::optional<QString> HVAISessionArchiveExportWithAttachments(const QVariantMap& record, const QString& sourceHome,
                                                               bool includeAttachments, fw::Error* error = nullptr);
std::optional<QString> HVAISessionArchiveExport(const QVariantMap& record, const QString& sourceHome,
                                                fw::Error* error = nullptr);

// Whether the file is a ZIP whose manifest (among its first 16 entries) has
// the archive format.
bool HVAISessionArchiveRecognizes(const QString& path);
// Turns the archive into a new record of this installation: new ids, the
// carried files placed under targetHome (never over an existing file),
// references to folders that did not travel detached. Stores no session;
// the caller saves the record under "general".
std::optional<QVariantMap> HVAISessionArchiveImport(const QString& archivePath, const QString& targetHome,
                                                    fw::Error* error = nullptr);

// Shared rules of both directions.
bool SessionArchiveSafePath(const QString& path);
const QStringList& SessionArchiveRoots();

}  // namespace hvai
