#pragma once
// Backups of the app's data: seven categories of files, user defaults and,
// on request, keychain secrets, packed as a gzip pax tar ("lumbrabak/1")
// and optionally encrypted behind the magic "LUMBAK01"; inspection unpacks
// and checks a picked backup completely before anything is restored.
//
// Every failure is an error of the domain "Lumbra.Backup", code 1, with the
// user-facing message (file-system failures pass their own error on).
// Paths in records are relative to the home folder (the folder holding
// Documents and Library).

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

inline const QString kLBBackupErrorDomain = QStringLiteral("Lumbra.Backup");
inline const QString kLBBackupStage = QStringLiteral("LBBackupStage");
inline const QString kLBBackupScannedFiles = QStringLiteral("LBBackupScannedFiles");

using LBProgress = std::shared_ptr<fw::Progress>;

// {id, name, detail} of the seven categories, in page order.
const QVariantList& LBBackupCategories();

// Sizes per category: "bytesByCategory", "filesByCategory", "bytes",
// "files", "scannedFiles", "scanningCategory" ("" in the final result).
// The callback receives interim results.
std::optional<QVariantMap> LBBackupEstimateProgress(const QString& home, const QStringList& categories,
                                                    const LBProgress& progress,
                                                    const std::function<void(const QVariantMap&)>& callback,
                                                    fw::Error* error = nullptr);
std::optional<QVariantMap> LBBackupEstimate(const QString& home, const QStringList& categories,
                                            fw::Error* error = nullptr);

// Writes "Documents/LumbraBackups/Lumbra-<UUID>.lumbrabak": {"url", "manifest", "encrypted"}.
std::optional<QVariantMap> LBBackupCreate(const QString& home, const QStringList& categories, const QString& password,
                                          bool includeSecrets, const LBProgress& progress, fw::Error* error = nullptr);

// Copies, decrypts, unpacks and checks a backup: {"tree", "manifest", "encrypted"}.
// The tree's parent folder belongs to the caller afterwards.
std::optional<QVariantMap> LBBackupInspect(const QString& backupPath, const QString& password,
                                           const LBProgress& progress, fw::Error* error = nullptr);

namespace lb {

bool Known(const QVariant& id);
const QMap<QString, QStringList>& Roots();
bool Plain(const QString& absolutePath);
bool SkipProject(const QString& relativePath);
bool Safe(const QVariant& path);
bool Allowed(const QString& category, const QString& relativePath);
std::optional<QString> PreferenceCategory(const QString& key);
fw::Error Failure(const QString& message);
bool Fail(fw::Error* error, const QString& message);
// A folder of the backup that could not be read: the backup fails naming
// it (relative to the home folder), never leaves it out silently.
bool FailUnreadable(fw::Error* error, const QString& home, const fw::Error& walkError);

bool Mkdir(const QString& path, fw::Error* error);
// SHA-256 hex of a file (no link followed), or nothing.
std::optional<QString> Digest(const QString& path, const LBProgress& progress = {});
bool WriteJSON(const QVariant& object, const QString& path, fw::Error* error);
// Keychain service -> category of the secrets a backup carries.
const QMap<QString, QString>& SecretServices();
void Report(const LBProgress& progress, const QString& stage, double fraction);

// The encrypted file: encrypt a payload into it, or verify and decrypt it.
inline const QByteArray kMagic = QByteArrayLiteral("LUMBAK01");
bool CryptFile(const QString& source, const QString& destination, const QString& password, bool encrypt,
               const LBProgress& progress, fw::Error* error);
// A JSON file of at most 64 MiB, or nothing.
std::optional<QVariant> JSON(const QString& path);

}  // namespace lb
