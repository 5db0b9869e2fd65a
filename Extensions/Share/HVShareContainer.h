#pragma once
// The app-group container shared by the share extension and the app.
//
// Neither side trusts the group name alone: the groups both executables are
// entitled to are intersected, the expected group tried first, and the first
// group whose container the system hands out is used. On Linux a bundle's
// signed entitlements are stood in for by "Entitlements.plist" in the bundle
// folder (a plain property list, or a Mach-O whose embedded signature is
// read); a group's container is "<container root>/AppGroups/<group>".
//
// Nothing is cached: every call reads both bundles again.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>

inline const QString kHVShareExpectedGroup = QStringLiteral("group.com.brantlow.holvane.share");
inline const QString kHVShareGroupsEntitlement = QStringLiteral("com.apple.security.application-groups");
// Where the extension bundle lies inside the app bundle.
inline const QString kHVShareExtensionPlace = QStringLiteral("PlugIns/HolvaneShare.appex");

// The entitlements dictionary of an executable's embedded code signature;
// empty on any failure (unsigned, malformed, 32-bit, oversized input).
QVariantMap HVShareSignedEntitlements(const QByteArray& executable);

// The sorted common group identifiers with the expected group first; empty
// when either argument is not an array.
QStringList HVShareCommonGroups(const QVariant& mainGroups, const QVariant& extensionGroups);

// From a group identifier to its container URL (empty: none).
using HVShareContainerLookup = std::function<QUrl(const QString& group)>;

// "commonGroups", "attemptedGroups", "usableGroups", "selectedGroup" and
// "containerURL" (a QUrl, or a null value when nothing was selected).
QVariantMap HVShareResolveGroups(const QVariant& mainGroups, const QVariant& extensionGroups,
                                 const HVShareContainerLookup& lookup);

// The selected container folder, or an empty URL when no group yields one.
QUrl HVShareContainer();
// The resolution without "containerURL", plus "build" and "note".
QVariantMap HVShareContainerDiagnostics();

// The process decides by itself whether it is the extension: the share
// program says so at start-up. Tests switch it.
void HVShareSetRunningInExtension(bool extension);
bool HVShareRunningInExtension();

namespace hvshare {

quint32 Read32(const QByteArray& data, qsizetype offset);
bool Fits(quint64 total, quint64 offset, quint64 length);
// The application groups a bundle folder is entitled to (possibly empty).
QVariantList Groups(const QString& bundlePath);
// The full resolution record (adds "bundleID", "mainBundleID",
// "mainGroups", "extensionGroups").
QVariantMap Resolve();
// The system's container lookup: the group's folder under the container
// root, created 0700; empty for an identifier that is no plain folder name.
QUrl SystemContainerURL(const QString& group);

}  // namespace hvshare
