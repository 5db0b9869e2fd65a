#pragma once
// Output naming: the effective build options of a project (manifest values
// over the app's build defaults), the template variables of a project and
// the expansion of a file-name template into one safe file name.

#include "Platform/Foundation/Error.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace fw::build {

// Reads one user default; an invalid QVariant means "not set".
using DefaultsLookup = std::function<QVariant(const QString& key)>;

// The app's standard user defaults as a lookup.
DefaultsLookup StandardDefaults();

QVariantMap FWKEffectiveBuildOptions(const QVariantMap& manifest, const DefaultsLookup& defaults);
QString FWKDefaultOutputPattern(const QString& kind);

// Control fields of a Debian control text: lower-case field name -> value.
QVariantMap FWKControlFields(const QString& controlText);

QVariantMap FWKOutputContext(const QString& projectRoot, const QString& productName,
                             const QDateTime& buildDate, const DefaultsLookup& defaults);
QVariantMap FWKOutputContext(const QString& projectRoot, const QString& productName,
                             const QDateTime& buildDate);
QVariantMap FWKNamingContextForScheme(const QVariantMap& context, const QString& scheme);

// Empty string with *error set on failure (domain "OutputNaming", code 1).
QString FWKOutputFilename(const QVariant& pattern, const QString& extension,
                          const QVariantMap& context, Error* error);
QString FWKVariantOutputFilename(const QVariant& pattern, const QString& extension,
                                 const QVariantMap& context, const QStringList& schemes,
                                 const QString& targetScheme, Error* error);

// The scheme table shared by naming, packaging and linking.
QString FWKSchemeArchitecture(const QString& scheme);  // "iphoneos-arm64" …
bool FWKIsPackageScheme(const QString& scheme);

}  // namespace fw::build
