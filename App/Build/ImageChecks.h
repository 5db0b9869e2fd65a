#pragma once
// Link arguments per package scheme, the page-by-page ad-hoc signature
// check of a linked image, the roothide load-path check and the resolution
// of manifest paths inside a project.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>

namespace fw::build {

QStringList FWKPackageLinkArguments(const QStringList& linkArguments, const QString& scheme,
                                    const QString& vendorFrameworksFolder,
                                    const QString& productName);
// Scheme values after "-rpath" and "-install_name".
QString FWKSchemeRpath(const QString& scheme);
QString FWKSchemeInstallName(const QString& scheme, const QString& productName);

uint32_t FWKSigBE32(const unsigned char* p);
bool FWKValidateDylibSignature(const QByteArray& image, Error* error = nullptr);
bool FWKNativeRootHideImage(const QByteArray& image, Error* error = nullptr);

// An absolute standardized path strictly inside projectRoot, else "".
QString projectPath(const QString& projectRoot, const QVariant& relativePath);

}  // namespace fw::build
