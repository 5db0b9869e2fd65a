#pragma once
// Between an outside source tree and a buildable project: detection finds
// the folders of an unpacked archive that are projects; preparation makes
// one folder buildable by checking its Quillfold.json strictly or, without
// one, generating it from the Theos Makefile (read, never run) and from
// what the folder holds. Errors are kArchiveErrorDomain values: refusals
// code 5, limits code 4, cancellation code 3.

#include "App/Projects/FWKExtractArchive.h"
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace fwk {

// Detected projects below root, each {"root", "name", "relative",
// "sources" (a count)}; never an empty list.
std::optional<QVariantList> FWKArchiveProjects(const QString& root, fw::Progress* progress, fw::Error* error);

// Prepares the project at root; writes at most Quillfold.json. Returns
// {"sources", "name", "generatedManifest" (1 or 0)}.
std::optional<QVariantMap> FWKPrepareImportedProject(const QString& root, const QString& suggestedName,
                                                     fw::Error* error);

// Relative paths of every compilable source below folder, in Finder order.
std::optional<QStringList> SourceFiles(const QString& folder, fw::Error* error);
// Quillfold.json of root, with errors.
std::optional<QVariantMap> ReadManifest(const QString& root, fw::Error* error);
// Folders that are never searched (build output, VCS, bundles, SDKs).
bool SkipDirectory(const QString& name);

// The notes the import left in a project's manifest ("importNotes").
QStringList FWKImportNotes(const QString& root);
// Adds notes to the manifest's "importNotes" (written atomically).
bool FWKAddImportNotes(const QString& root, const QStringList& notes, fw::Error* error);

}  // namespace fwk
