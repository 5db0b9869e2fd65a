#pragma once
// Writing a narrowed repair plan into a project whole or not at all, the
// one backup that undoes the last repair, and the per-project repair
// history with the diagnostics before the repair and after the first
// rebuild. All state lives in dot-files of the project root. Callers hold
// a project lease (FWKGitLease) around recording plus applying and around
// undoing; none of these functions takes it.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>

namespace fw::build {

inline const QString kCompatibilityRepairDomain = QStringLiteral("CompatibilityRepair");

bool FWKRecordRepairContext(const QString& root, const QVariantList& diagnostics, const QString& log,
                            Error* error = nullptr);
bool FWKApplyCompatibilityPlan(const QString& root, const QVariantList& plan, Error* error = nullptr);
bool FWKUndoCompatibilityRepair(const QString& root, Error* error = nullptr);
void FWKRecordRebuildDiagnostics(const QString& root, const QString& buildFolder, const QVariantList& diagnostics);

}  // namespace fw::build
