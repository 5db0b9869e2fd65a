/*
 * Turns a project's manifest, or failing that its root folder, into the list of files to compile,
 * putting names from either origin through the same path, extension and existence checks.
 */
#include "App/Projects/ProjectSourceList.h"

#include "App/Projects/PathUtil.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace fwk {

QVariantMap projectConfig(const QString& projectRoot) { return Config(projectRoot); }

std::optional<QString> ProjectRelativePath(const QString& projectRoot, const QVariant& relativePath) {
    if (!fw::IsString(relativePath)) return std::nullopt;
    const QString rel = relativePath.toString();
    if (rel.startsWith(QLatin1Char('/'))) return std::nullopt;
    const QString root = StandardizePath(projectRoot);
    const QString joined = StandardizePath(root + QLatin1Char('/') + rel);
    // The closing slash makes the match end at a folder boundary: with root "/a/app",
    // "../app2/x.c" becomes "/a/app2/x.c" and is refused. A root of "/" has its slash already.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!joined.startsWith(prefix) || joined.size() == prefix.size()) return std::nullopt;
    return joined;
}

QStringList sourcePaths(const QString& projectRoot) {
    const QVariant sources = projectConfig(projectRoot).value(QStringLiteral("sources"));
    QVariantList entries;
    // An empty array still counts as a list and gives no sources; the folder scan is not
    // recursive.
    if (sources.typeId() == QMetaType::QVariantList) {
        entries = sources.toList();
    } else {
        QStringList names = QDir(projectRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                        QDir::NoDotAndDotDot);
        std::sort(names.begin(), names.end());  // plain UTF-16 order: upper case first
        for (const QString& n : names) entries << n;
    }
    QStringList out;
    for (const QVariant& entry : entries) {
        const std::optional<QString> path = ProjectRelativePath(projectRoot, entry);
        if (!path || !IsSourceExtension(LowerExtension(*path))) continue;
        // QFileInfo follows links, so a link to a file is kept and a dangling one is dropped.
        const QFileInfo info(*path);
        if (info.exists() && !info.isDir()) out << *path;
    }
    return out;
}

}  // namespace fwk
