#pragma once
// The input fingerprint of a build and the content-addressed object cache
// that lets a repeated build skip compiles whose exact command already ran
// on identical inputs.

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace fw::build {

// Lower-case hex SHA-256 over every regular project file (the top-level
// ".git" skipped), the options, the SDK manifests and the app build; nothing
// when the project holds a symbolic link or an unreadable file.
std::optional<QString> HVAIBuildInputFingerprint(const QString& projectRoot,
                                                 const QVariantMap& effectiveOptions);
std::optional<QString> DigestFile(const QString& path);
std::optional<QString> Key(const QString& fingerprint, const QStringList& arguments,
                           const QString& projectRoot, const QString& buildFolder);
// A stored object is reused only while every file its compile read (the
// compiler's own dependency list, saved beside it: the source, project
// headers, the bundle's headers, the SDK's) still has the digest it had;
// *dependencies then receives that list with the paths of this build.
bool HVAIBuildRestoreObject(const QString& fingerprint, const QStringList& compileArguments,
                            const QString& projectRoot, const QString& buildFolder,
                            const QString& objectPath, const QString& cacheFolder,
                            QStringList* dependencies = nullptr);
// Saves the object with the digests of the files in `dependencies`; nothing
// is saved when the list is empty or a file in it cannot be read.
void HVAIBuildSaveObject(const QString& fingerprint, const QStringList& compileArguments,
                         const QString& projectRoot, const QString& buildFolder,
                         const QString& objectPath, const QString& cacheFolder,
                         const QStringList& dependencies);
void TrimCache(const QString& cacheFolder);

// The files named by a make-style dependency file as the compiler writes it
// ("target: a b \\\n c", spaces in names escaped); nothing when unreadable.
std::optional<QStringList> FWKReadDependencyFile(const QString& path);

// The folder manual builds keep their object checkpoints in.
QString FWKManualCheckpointFolder();
// Removes every stored object of a checkpoint folder; false (with the
// reason) when one stays.
bool FWKClearCheckpoints(const QString& cacheFolder, QString* error = nullptr);

// The app's build number ("CFBundleVersion" of the bundle's Info.plist), or
// "test" when it has none.
QString AppBuildNumber();

}  // namespace fw::build
