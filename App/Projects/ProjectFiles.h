#pragma once
// Writes into project folders that other subsystems call: the conflict-
// tested save of one text file, the cancellable project copy (build
// snapshots, sharing, remote copies), and the pruning of old build records
// and of the project trash. None of them takes the project lease: callers
// that write project files hold one around FWKWriteDocument and
// FWKCopyProject.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace fwk {

inline const QString kFilesErrorDomain = QStringLiteral("Holvane.Files");

// Saves text (UTF-8) at path only when the file still holds exactly the
// bytes the edit started from; otherwise fails with code 409 and leaves the
// file alone. Never creates a file. The replacement is atomic and keeps the
// file's permission bits. An absent text fails with code 1; an absent
// expected content always conflicts.
bool FWKWriteDocument(const QString& path, const std::optional<QByteArray>& expected,
                      const std::optional<QString>& text, fw::Error* error);

// Told of every change of the progress object's byte counts.
using CopyProgress = std::function<void(fw::Progress& progress)>;

// Copies the project tree at source into destination (a folder that does
// not exist yet), refusing symbolic links and special files and skipping
// version-control, build and side files (and, with skipSecrets, secrets).
// The progress object (may be absent) counts bytes and its cancelled flag
// is polled before every item and every file.
bool FWKCopyProject(const QString& source, const QString& destination, bool skipSecrets, fw::Progress* progress,
                    const CopyProgress& callback, fw::Error* error);

// Whether a relative path is left out of a project copy.
bool Excluded(const QString& relativePath, bool skipSecrets);

// Deletes the older build records (and their snapshots) of one project,
// keeping the five newest, the current record and the newest successful one.
void FWKPruneBuildCaches(const QString& documents, const QString& projectRoot, const QString& currentRecord);

// Removes project-trash entries deleted seven days ago or earlier; returns
// how many were removed. Entries without a usable date get "now".
unsigned FWKPruneProjectTrash(const QString& trashFolder, const QDateTime& now);

// The prefix of the folders an aborted git merge leaves its copy of the
// work files in (followed by a UUID).
inline const QString kMergeBackupPrefix = QStringLiteral(".tessary-git-merge-backup-");
// Removes the project's merge backups made seven days ago or earlier and
// returns how many went. None goes while a merge is under way in the
// project (an abort that did not finish may still need its copy).
unsigned FWKPruneMergeBackups(const QString& projectRoot, const QDateTime& now);

}  // namespace fwk
