#pragma once
// The project manifest (Quillfold.json at a project's root) and the small
// project helpers every subsystem shares: reading and validating the
// manifest, writing JSON side files, recording a save, the Documents and
// Projects folders, a project's display name, safe project-relative paths
// and single-name checks.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace fwk {

inline const QString kManifestFileName = QStringLiteral("Quillfold.json");
inline const QString kProjectStateFileName = QStringLiteral(".tessary-state.json");
inline const QString kTrashFolderName = QStringLiteral(".TessaryTrash");
inline const QString kTrashRecordName = QStringLiteral(".tessary-trash.json");

// The manifest as a dictionary; empty when it is missing, unreadable, not
// JSON or not an object. Never fails.
QVariantMap Config(const QString& projectRoot);

// Nothing when the manifest is valid (or absent); else the first problem as
// a user-facing sentence. checkSources also requires every listed source to
// exist inside the project with a compilable extension.
std::optional<QString> ValidateProjectOptions(const QString& projectRoot, bool checkSources);
std::optional<QString> ValidateProject(const QString& projectRoot);

// Pretty-printed JSON written atomically (temporary file, then rename).
bool JSONWrite(const QVariant& object, const QString& path, fw::Error* error = nullptr);

// Records a save: git automation hears of it, and .tessary-state.json gets
// {"lastSaved": seconds since 1970}. Never fails towards the caller.
void MarkSaved(const QString& projectRoot);

// Git automation's save hook (FWKGitAutomation::saved). The git subsystem
// installs it at start-up; until then MarkSaved only writes the state file.
using ProjectSavedHandler = std::function<void(const QString& projectRoot)>;
void SetProjectSavedHandler(ProjectSavedHandler handler);

// A project the user has just created, built or committed: the project
// list remembers it first (TessaryRecent). The launch installs the
// handler; it may be called on any thread.
using ProjectUsedHandler = std::function<void(const QString& projectRoot)>;
void SetProjectUsedHandler(ProjectUsedHandler handler);
void NoteProjectUsed(const QString& projectRoot);

QString Docs();      // the app's Documents folder
QString Projects();  // Documents/Projects, created on every call (failures ignored)

// Moves a project folder (a child of documents/Projects or of documents)
// into documents/.TessaryTrash whole, with the record its restore reads
// (original name, parent folder, time of deletion) written inside it
// first, so the entry is never seen without it. The caller holds the
// project write lease, which the trash pruning also takes. On failure the
// project stays where it was, without the record.
bool MoveProjectToTrash(const QString& projectRoot, const QString& documents, fw::Error* error);

// The fields of a Debian control text: every line holding a colon gives a
// key, the text before the first colon exactly as it stands, and a value,
// the rest without leading and trailing spaces and tabs. Lines with no
// colon are passed over; a key written twice keeps its later value.
QVariantMap ControlFields(const QString& text);
// The "Name:" field of the project's Debian control file, or nothing.
std::optional<QString> ControlName(const QString& projectRoot);
// The project's display name; never empty.
QString ProjectName(const QString& projectRoot);

// The absolute path, links resolved, of a relative path inside the root;
// nothing when it is absolute, names the root itself or leads outside.
std::optional<QString> Child(const QString& root, const QString& relativePath);

// Usable as one file or project name.
bool NameOK(const QString& name);

// Compilable source extensions (lower case) and the test for them.
bool IsSourceExtension(const QString& lowerExtension);

}  // namespace fwk
