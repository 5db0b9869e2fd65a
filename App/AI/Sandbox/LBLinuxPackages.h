#pragma once
// The catalogue of Debian packages the tools page offers, and the apt
// commands that install and remove them under the installer's own owner
// package.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

// Rows {id ("apk:" + package), package, title, detail, path}, in page order.
const QVariantList& LBLinuxPackages();
std::optional<QVariantMap> LBLinuxPackage(const QString& identifier);
// The package that records the installer's ownership of a Debian package.
QString LBLinuxPackageOwner(const QString& package);
// The shell command of an install or a removal; nothing without a row.
std::optional<QString> LBLinuxPackageCommand(const QString& identifier, bool removing);

}  // namespace hvai
