#include "App/Projects/PathUtil.h"

#include <QDir>
#include <QFileInfo>

#include <climits>
#include <cstdlib>

namespace fwk {

QString StandardizePath(const QString& path) {
    if (path.isEmpty()) return path;
    QString p = path;
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/")))
        p = QDir::homePath() + p.mid(1);
    p = QDir::cleanPath(p);
    return p;
}

QString ResolvePath(const QString& path) {
    const QString std = StandardizePath(path);
    if (std.isEmpty()) return std;
    QString absolute = QDir::isAbsolutePath(std) ? std : QDir::cleanPath(QDir::currentPath() + "/" + std);
    // Resolve the deepest existing ancestor, then append what is missing.
    QString head = absolute;
    QStringList tail;
    while (true) {
        char buffer[PATH_MAX];
        const QByteArray native = QFile::encodeName(head);
        if (::realpath(native.constData(), buffer)) {
            QString resolved = QFile::decodeName(buffer);
            for (const QString& c : tail) resolved += (resolved.endsWith('/') ? "" : "/") + c;
            return resolved;
        }
        const int slash = head.lastIndexOf('/');
        if (slash <= 0) break;
        tail.prepend(head.mid(slash + 1));
        head = head.left(slash);
    }
    return absolute;
}

QString LastComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    const int slash = p.lastIndexOf('/');
    return slash < 0 ? p : p.mid(slash + 1);
}

QString LowerExtension(const QString& path) {
    const QString name = LastComponent(path);
    const int dot = name.lastIndexOf('.');
    if (dot <= 0 || dot == name.size() - 1) return QString();
    return name.mid(dot + 1).toLower();
}

bool HasControlCharacter(const QString& text) {
    for (QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) return true;
    }
    return false;
}

}  // namespace fwk
