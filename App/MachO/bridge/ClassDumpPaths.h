#pragma once
// Where class dump jobs keep their folders and archives in Documents, the
// path tests that keep every tool inside a job folder, and the header ZIP.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>

#include <optional>

namespace holvane::classdump {

inline const QString kErrorDomain = QStringLiteral("Holvane.ClassDump");
inline const QString kJobPrefix = QStringLiteral("ClassDump-");
inline const QString kExportsFolder = QStringLiteral("ClassDumpExports");

// An error of this front end: domain "Holvane.ClassDump", code 1.
fw::Error Error(const QString& message);
// A string in the 8-4-4-4-12 hexadecimal form, letters in either case.
bool UUID(const QVariant& value);
QString Docs();
// Documents/ClassDump-<id exactly as given>, or nothing for a non-UUID.
std::optional<QString> JobRoot(const QVariant& id);
// The item itself (a final link not followed) is a regular file / folder.
bool Regular(const QString& path);
bool Directory(const QString& path);
// The relative path without "." and empty components, or nothing when it
// is absolute, has a backslash, a ".." component or a control/format character.
std::optional<QString> Clean(const QString& path);
// The clean relative path leads from root through real folders to a regular
// file (or a folder when wantDirectory).
bool RegularInside(const QString& root, const QString& relative, bool wantDirectory);

}  // namespace holvane::classdump

// Documents/ClassDumpExports/<id>.zip when the id is a UUID, the folder a real
// folder and the ZIP a regular file; else empty.
std::optional<QString> HVAIClassDumpExportURL(const QVariant& id);
// Packs every regular file below folder into a new ZIP at zipPath.
bool HVAIClassDumpZip(const QString& folder, const QString& zipPath, fw::Error* error);
