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
bool HVAIBuildRestoreObject(const QString& fingerprint, const QStringList& compileArguments,
                            const QString& projectRoot, const QString& buildFolder,
                            const QString& objectPath, const QString& cacheFolder);
void HVAIBuildSaveObject(const QString& fingerprint, const QStringList& compileArguments,
                         const QString& projectRoot, const QString& buildFolder,
                         const QString& objectPath, const QString& cacheFolder);
void TrimCache(const QString& cacheFolder);

// The app's build number ("CFBundleVersion" of the bundle's Info.plist), or
// "test" when it has none.
QString AppBuildNumber();

}  // namespace fw::build
