#pragma once
// Debian packaging in memory: package scheme of a project, control text
// per scheme, validation of control fields, filter list and resources, two
// ustar archives written here, gzip through libarchive, and the ar wrapper.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace fw::build {

QString FWKPackageScheme(const QVariantMap& options, const QString& controlText);
QString FWKControlForScheme(const QString& controlText, const QString& scheme);
// The control text with its Version field set to `version` (added when the
// text has none); the text as it is when `version` is empty.
QString FWKControlWithVersion(const QString& controlText, const QString& version);

// Each returns the package bytes, or an empty array with *error set
// (domain "Compiler"; a resource read failure passes its own error).
QByteArray FWKDebPackageWithResources(const QByteArray& library, const QString& productName,
                                      const QByteArray& filterList, const QString& controlText,
                                      const QString& projectRoot, const QVariantMap& options,
                                      Error* error, QStringList* maintainerScripts = nullptr);
QByteArray FWKDebPackageForProject(const QByteArray& library, const QString& productName,
                                   const QString& targetBundleID, const QString& scheme,
                                   const QString& projectRoot, const QVariantMap& options,
                                   Error* error, QStringList* maintainerScripts = nullptr);
QByteArray FWKDebPackage(const QByteArray& library, const QString& productName,
                         const QString& targetBundleID, Error* error);
QByteArray FWKDebPackageForScheme(const QByteArray& library, const QString& productName,
                                  const QString& targetBundleID, const QString& scheme,
                                  Error* error);
QByteArray FWKDebPackageWithMetadata(const QByteArray& library, const QString& productName,
                                     const QByteArray& filterList, const QString& controlText,
                                     Error* error);

}  // namespace fw::build
