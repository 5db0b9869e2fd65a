/*
 * Cuts names and extensions out of slash-separated path strings and tests text for control
 * characters, without touching the disk.
 */
#include "App/Projects/PathUtil.h"


namespace fwk {

QString LastComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    const int slash = p.lastIndexOf('/');
    return slash < 0 ? p : p.mid(slash + 1);
}

QString LowerExtension(const QString& path) {
    const QString name = LastComponent(path);
    const int dot = name.lastIndexOf('.');
    // A leading or final dot starts no extension: .env and a. give none, a.tar.GZ gives gz.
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
