#pragma once
// The storage engine: accounts for everything the app keeps (the top-level
// items of Documents, Library, the temporary folder and the bundle), gives
// each a category of one fixed table, measures it (allocated bytes, a
// content signature, an identity), and lists and deletes what a summary
// recorded — only after proving that each item still sits, unchanged,
// under a root of the same cleanable category. Nothing here follows a
// symbolic link. Records are string-keyed maps; byte counts are quint64.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <set>

inline const QString kStorageErrorDomain = QStringLiteral("Holvane.Storage");

// The 24 categories in table order: {id, name, impact, level, symbol, clear}.
const QVariantList& Definitions();
bool Clearable(const QString& category);
QString Category(const QString& name, bool documents);
void Roots(const QString& folder, bool documents, QVariantList& out);
// {bytes, signature, identity}.
QVariantMap Measure(const QString& path);
QString Join(const QString& folder, const QString& name);
bool RealDirectory(const QString& path);

using StorageProgress = std::function<void(const QVariantMap& partial)>;
QVariantMap StorageScan(const QString& documents, const QString& library, const QString& temporary,
                        const QString& bundle, const StorageProgress& progress);
QVariantMap FWKStorageScan(const QString& documents, const QString& library, const QString& temporary,
                           const QString& bundle);

std::optional<QVariantMap> ItemRoot(const QVariantMap& summary, const QString& category, const QString& path);
std::optional<QVariantMap> StorageItem(const QVariantMap& summary, const QString& category, const QString& path);
std::optional<QVariantList> FWKStorageChildren(const QVariantMap& summary, const QString& category,
                                               const std::optional<QString>& directory, fw::Error* error);

using StorageCleanUpdate = std::function<void(const QVariantMap& update)>;
std::optional<QVariantMap> FWKStorageCleanItemsProgress(const QVariantMap& summary, const QVariantList& items,
                                                        const std::shared_ptr<fw::Progress>& progress,
                                                        const StorageCleanUpdate& update, fw::Error* error);
std::optional<QVariantMap> FWKStorageCleanItems(const QVariantMap& summary, const QVariantList& items, fw::Error* error);
std::optional<QVariantMap> FWKStorageClean(const QVariantMap& summary, const std::set<QString>& categories,
                                           fw::Error* error);

// Byte counts as the page writes them: "0 KB" for 0, else the file-size text.
QString Bytes(quint64 bytes);
