#pragma once
// The app-wide list of mounted folders (at most 10 directory grants, none
// overlapping another) that every session and the Linux sandbox read, and
// the signing checks shown before the folder picker opens.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kDirectoryRegistryDomain = QStringLiteral("Lumbra.DirectoryRegistry");

class HVAIDirectoryRegistry {
public:
    // The registered grants in file order, each with a fresh `available`.
    static QVariantList entries();
    static std::optional<QVariantMap> add(const QString& folder, fw::Error* error = nullptr);
    static bool remove(const QString& grantID, fw::Error* error = nullptr);
};

// Whether the app's bundle id, signed application identifier and embedded
// profile agree: findings, status and advice. Pure.
QVariantMap HVAIDirectorySigningChecks(const QString& bundleID, const QVariantMap& entitlements, const QVariantMap& profile);
// The warning for a mismatch; empty when the findings show none.
QString HVAIDirectorySigningWarning(const QVariantMap& findings);
// The findings of the running app plus the picker-related facts. Reads the
// executable and the bundle's profile: call off the main thread.
QVariantMap HVAIDirectoryPickerDiagnostics();

}  // namespace hvai
