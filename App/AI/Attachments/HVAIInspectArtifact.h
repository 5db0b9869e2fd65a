#pragma once
// Read-only inspection of a build artifact in memory: a Debian package's
// control fields, archive entries and the libraries inside it, or a Mach-O
// dynamic library's slices (CPU, install name, run paths, dependencies).
// Nothing is executed, installed or written; every read is bounded.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kArtifactInspectionDomain = QStringLiteral("AI.ArtifactInspection");

// The report for `data` named `name` (its extension picks deb or dylib), or
// nothing with an error of domain "AI.ArtifactInspection". Any thread.
std::optional<QVariantMap> HVAIInspectArtifact(const QByteArray& data, const QString& name, fw::Error* error = nullptr);

}  // namespace hvai
