#pragma once
// The project as the build sees it: its manifest (unvalidated) and the list
// of sources it compiles. Pure reads; safe on any thread.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace fwk {

// Quillfold.json as a dictionary; empty in every other case.
QVariantMap projectConfig(const QString& projectRoot);

// Absolute paths of the sources to compile: the manifest's "sources" when it
// is an array (in order, duplicates kept), else the root's own entries in
// plain character order; entries that leave the root, are not strings, are
// missing or folders, or have no source extension are dropped.
QStringList sourcePaths(const QString& projectRoot);

// A manifest path turned into a standardized absolute path inside the root
// (lexically; links are not resolved). Nothing for non-strings, absolute
// paths, the root itself and paths that climb out.
std::optional<QString> ProjectRelativePath(const QString& projectRoot, const QVariant& relativePath);

}  // namespace fwk
