#include "App/AI/Sandbox/HVAIZIVVerdicts.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace hvai::ziv {

QByteArray FileIdentity(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return QByteArrayLiteral("-");
    return QByteArray::number((qulonglong)st.st_dev) + ' ' + QByteArray::number((qulonglong)st.st_ino) + ' ' +
           QByteArray::number((qlonglong)st.st_size) + ' ' + QByteArray::number((qlonglong)st.st_mtim.tv_sec) + '.' +
           QByteArray::number((qlonglong)st.st_mtim.tv_nsec) + ' ' + QByteArray::number((qlonglong)st.st_ctim.tv_sec) + '.' +
           QByteArray::number((qlonglong)st.st_ctim.tv_nsec);
}

QByteArray Identities(const QStringList& paths, const QByteArray& asked) {
    QByteArray text;
    for (const QString& p : paths) text += QFile::encodeName(p) + '\n' + FileIdentity(p) + '\n';
    return text + asked + '\n';
}

static QString StampPath(const QString& name) {
    return QDir(fw::AppPaths::caches()).filePath(QStringLiteral("Lumbra/zIV-verified/") + fw::Sha256Hex(name));
}

bool Vouched(const QString& name, const QByteArray& identity) {
    return fw::Files::readFile(StampPath(name), nullptr, 65536) == identity;
}

void Vouch(const QString& name, const QByteArray& identity, const QStringList& paths, const QByteArray& asked) {
    // Taken again after the check: files that changed meanwhile are not vouched for.
    if (Identities(paths, asked) != identity) return;
    const QString stamp = StampPath(name);
    if (QDir().mkpath(QFileInfo(stamp).path())) fw::Files::writeAtomically(stamp, identity, nullptr, 0600);
}

}  // namespace hvai::ziv
