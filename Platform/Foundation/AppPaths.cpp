/*
 * Turns two environment variables, or their defaults, into the folders the app works with. The
 * container getters build on containerRoot() and pass their result through ensured(), so asking
 * for one of these paths touches the disk. Paths under bundleRoot() are computed without creating
 * anything, and resourcePath() checks the parts it is given before joining them to that root. No
 * result is kept between calls.
 */
#include "Platform/Foundation/AppPaths.h"

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

#include <climits>

namespace fw {

namespace {

QString ensured(const QString& path) {
    Files::createDirectories(path, nullptr, 0700);
    return path;
}

bool safeComponent(const QString& part) {
    return !part.isEmpty() && part != QStringLiteral(".") && part != QStringLiteral("..");
}

}  // namespace

QString AppPaths::containerRoot() {
    QString root = qEnvironmentVariable("FERNWICK_HOME");
    if (root.isEmpty()) root = QDir::homePath() + QStringLiteral("/.local/share/fernwick");
    return ensured(Files::standardizingPath(root));
}

QString AppPaths::documents() { return ensured(containerRoot() + QStringLiteral("/Documents")); }
QString AppPaths::library() { return ensured(containerRoot() + QStringLiteral("/Library")); }
QString AppPaths::applicationSupport() {
    return ensured(containerRoot() + QStringLiteral("/Library/Application Support"));
}
QString AppPaths::caches() { return ensured(containerRoot() + QStringLiteral("/Library/Caches")); }
QString AppPaths::preferences() { return ensured(containerRoot() + QStringLiteral("/Library/Preferences")); }
QString AppPaths::tmp() { return ensured(containerRoot() + QStringLiteral("/tmp")); }

QString AppPaths::executableDir() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    char buf[PATH_MAX];
    // readlink() adds no terminating zero, so the name is built from buf and the returned length
    // n. The fallback to the current folder covers an error or an empty result.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return QDir::currentPath();
    return QFileInfo(QFile::decodeName(QByteArray(buf, n))).absolutePath();
}

QString AppPaths::bundleRoot() {
    QString root = qEnvironmentVariable("FERNWICK_BUNDLE");
    if (root.isEmpty()) root = executableDir() + QStringLiteral("/bundle");
    return Files::standardizingPath(root);
}

// No result is kept here, so each of the two version getters goes through PlistReadFile() again.
QVariantMap AppPaths::bundleInfo() { return Dict(PlistReadFile(bundleRoot() + QStringLiteral("/Info.plist"))); }

QString AppPaths::bundleShortVersion() { return Str(bundleInfo(), QStringLiteral("CFBundleShortVersionString")); }

QString AppPaths::bundleBuildVersion() { return Str(bundleInfo(), QStringLiteral("CFBundleVersion")); }

QString AppPaths::privateFrameworks() { return bundleRoot() + QStringLiteral("/Frameworks"); }

QString AppPaths::resourcePath(const QString& name, const QString& ext, const QString& subdirectory) {
    QString file = name;
    if (!ext.isEmpty()) file += (ext.startsWith(u'.') ? ext : QStringLiteral(".") + ext);
    // Subdirectory and name are split alike, so a name may hold folders itself: "Icons/star" with
    // ext "png" in "Themes" gives Themes, Icons, star.png. Doubled slashes vanish because empty
    // parts are skipped.
    QStringList parts = subdirectory.split(u'/', Qt::SkipEmptyParts);
    parts += file.split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty() || name.startsWith(u'/')) return {};
    for (const QString& p : parts)
        if (!safeComponent(p)) return {};
    const QString path = bundleRoot() + u'/' + parts.join(u'/');
    return QFileInfo::exists(path) ? path : QString();
}

}  // namespace fw
