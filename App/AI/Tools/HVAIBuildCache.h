#pragma once
// The agent's view of a project's build records: list them, delete chosen
// ones, and clean one AI session's intermediate files while keeping the
// outputs. Ownership comes only from the two files the editor writes
// (.tessary-build-cache.json in the project, .tessary-cache-owner.json in
// each record); nothing outside the project's own records is ever touched.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kBuildCacheErrorDomain = QStringLiteral("AI.BuildCache");

// {buildID, modified, artifacts}, newest first.
QVariantList HVAIProjectBuilds(const QString& root, const QString& documents);
std::optional<QVariantMap> HVAICleanProjectBuilds(const QString& root, const QString& documents,
                                                  const QVariantList& buildIDs, fw::Error* error = nullptr);
std::optional<QString> HVAISessionCheckpointDirectory(const QString& caches, const QString& root, const QString& sessionID);
std::optional<QVariantMap> HVAICleanSessionBuildCache(const QString& root, const QString& documents,
                                                      const QString& sessionID, const QString& caches,
                                                      fw::Error* error = nullptr);

}  // namespace hvai
