#pragma once
// A shared folder becomes a ZIP copy: walked through descriptors opened
// relative to their parent, never following a symbolic link, refusing
// special files, and bounded in entries, bytes, depth, path length and time.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QUrl>

#include <functional>

inline const QString kHVShareFolderErrorDomain = QStringLiteral("Lumbra.ShareFolder");

// Writes the folder as "<work>/<safe name>.zip" in a new temporary work
// folder "LumbraFolder-<UUID>" (0700). Returns the ZIP's URL, or an empty
// URL with the error set (the work folder is then gone). The caller removes
// the work folder (the ZIP's parent) when done.
QUrl HVShareFolderArchive(const QUrl& folder, const QString& name, fw::Error* error = nullptr);

// Test seam: called after a file's data was read and before its status is
// compared again (relative path inside the ZIP). nullptr removes it.
void HVShareFolderArchiveSetReadHookForTesting(std::function<void(const QString& relativePath)> hook);
// Test seam: the time limit of one ZIP in seconds (default 90).
void HVShareFolderArchiveSetTimeLimitForTesting(double seconds);
