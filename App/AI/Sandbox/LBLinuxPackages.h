#pragma once
// The catalogue of Alpine packages the tools page offers, and the commands
// that install and remove them under the installer's own virtual owner.

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

// Rows {id ("apk:" + package), package, title, detail, path}, in page order.
const QVariantList& LBLinuxPackages();
std::optional<QVariantMap> LBLinuxPackage(const QString& identifier);
// The shell command of an install or a removal; nothing without a row.
std::optional<QString> LBLinuxPackageCommand(const QString& identifier, bool removing);

}  // namespace hvai
