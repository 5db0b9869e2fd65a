#include "App/MachO/bridge/ClassDumpPaths.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QStringList>

namespace holvane::classdump {

fw::Error Error(const QString& message) {
    return fw::Error(kErrorDomain, 1, message);
}

bool UUID(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return false;
    return fw::UUID::isValid(value.toString());
}

QString Docs() {
    return fw::AppPaths::documents();
}

std::optional<QString> JobRoot(const QVariant& id) {
    if (!UUID(id)) return std::nullopt;
    return Docs() + QLatin1Char('/') + kJobPrefix + id.toString();
}

bool Regular(const QString& path) {
    return fw::Files::isRegularFile(path);
}

bool Directory(const QString& path) {
    return fw::Files::isDirectory(path);
}

std::optional<QString> Clean(const QString& path) {
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('~')) || path.contains(QLatin1Char('\\')))
        return std::nullopt;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char32_t c = path.at(i).isHighSurrogate() && i + 1 < path.size() && path.at(i + 1).isLowSurrogate()
                               ? QChar::surrogateToUcs4(path.at(i), path.at(i + 1))
                               : path.at(i).unicode();
        const auto cat = QChar::category(c);
        if (cat == QChar::Other_Control || cat == QChar::Other_Format) return std::nullopt;
        if (c > 0xFFFF) ++i;
    }
    QStringList kept;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& p = parts[i];
        if (p == QLatin1String("..")) return std::nullopt;
        if (p.isEmpty() || p == QLatin1String(".")) continue;
        kept << p;
    }
    // A trailing slash stays visible as a last "/" component, so a path that
    // names a folder never equals its cleaned form.
    if (path.endsWith(QLatin1Char('/')) && !kept.isEmpty()) kept << QStringLiteral("/");
    return kept.join(QLatin1Char('/'));
}

bool RegularInside(const QString& root, const QString& relative, bool wantDirectory) {
    const auto clean = Clean(relative);
    if (!clean || clean->isEmpty() || *clean != relative) return false;
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString path = root;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts[i];
        fw::Files::WalkEntry e;
        if (!fw::Files::attributesOfItem(path, &e)) return false;
        const bool last = i + 1 == parts.size();
        if (!last) {
            if (!e.isDirectory) return false;
        } else if (wantDirectory ? !e.isDirectory : !e.isRegularFile) {
            return false;
        }
    }
    return true;
}

}  // namespace holvane::classdump

std::optional<QString> HVAIClassDumpExportURL(const QVariant& id) {
    using namespace holvane::classdump;
    if (!UUID(id)) return std::nullopt;
    const QString folder = Docs() + QLatin1Char('/') + kExportsFolder;
    const QString zip = folder + QLatin1Char('/') + id.toString() + QStringLiteral(".zip");
    if (!Directory(folder) || !Regular(zip)) return std::nullopt;
    return zip;
}
