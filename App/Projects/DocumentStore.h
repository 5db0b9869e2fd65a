#pragma once
// Keeps the user-visible Documents folder readable without moving any work
// folder: internal folders are hidden in place, and what the user cares
// about is copied once into three category folders with readable names
// ("接收文件", "构建产物", "头文件导出"), explained by "文件分类说明.txt".
// Publishing is idempotent and a publication the user deleted is not made
// again. The three publishing operations share one process-wide lock.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <mutex>
#include <optional>

namespace fwk {

// Run once per launch (off the main thread): hides internal entries,
// publishes finished build records, presents received files, publishes
// header ZIPs and writes the explanation file when it is missing.
void FWKPrepareDocumentPresentation(const QString& documents);

bool FWKDocumentPublishBuild(const QString& documents, const QString& buildRecord, fw::Error* error = nullptr);
// The receipt as it now stands (its "path" inside "接收文件"), or nothing.
std::optional<QVariantMap> FWKDocumentPresentIncoming(const QString& documents, const QVariantMap& receipt,
                                                      fw::Error* error = nullptr);
// The process-wide lock of the three publishing operations. It is recursive:
// a header export holds it from its reuse test to the end of publishing and
// calls FWKDocumentPublishHeaders inside.
std::recursive_mutex& FWKDocumentPublishingLock();
bool FWKDocumentPublishHeaders(const QString& documents, const QString& jobId, const QString& inputName,
                               const QString& zipPath, fw::Error* error = nullptr);
// A readable name for an entry of Documents; never empty.
QString FWKDocumentDisplayName(const QString& path);

bool FWKRegularDocument(const QString& path, bool wantFolder);
bool FWKDocumentUUID(const QVariant& value);
// Hides a folder or regular file from the file browser (Linux file managers
// read the names listed in the folder's ".hidden" file); the path stays valid.
bool FWKDocumentHide(const QString& path);
// Whether the file browser hides the entry (its name is in ".hidden").
bool FWKDocumentIsHidden(const QString& path);
// The JSON object of a regular file of at most 1 MiB; else an empty object.
QVariantMap FWKDocumentJSON(const QString& path);
std::optional<QString> FWKDocumentProjectName(const QString& folder);
bool FWKDocumentUserDirectory(const QString& path, fw::Error* error = nullptr);
QString FWKDocumentSafeName(const QVariant& value);
QString FWKDocumentStamp(const QString& path);
bool FWKDocumentCopyOnce(const QString& source, const QString& destination, fw::Error* error = nullptr);
bool FWKDocumentWorkspace(const QString& entryName);
QString FWKDocumentInputName(const QString& documents, const QString& jobId);

inline const QString kReceivedFolderName = QStringLiteral("接收文件");
inline const QString kBuildProductsFolderName = QStringLiteral("构建产物");
inline const QString kHeaderExportsFolderName = QStringLiteral("头文件导出");
inline const QString kExplanationFileName = QStringLiteral("文件分类说明.txt");

}  // namespace fwk
