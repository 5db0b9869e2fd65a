#include "App/AI/Sandbox/HVAIZIVVerdicts.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvai::ziv {

QByteArray FileIdentity(const QString& path, bool changeTime, bool emptyAsAbsent) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return QByteArrayLiteral("-");
    if (emptyAsAbsent && st.st_size == 0) return QByteArrayLiteral("-");
    QByteArray id = QByteArray::number((qulonglong)st.st_dev) + ' ' + QByteArray::number((qulonglong)st.st_ino) + ' ' +
                    QByteArray::number((qlonglong)st.st_size) + ' ' + QByteArray::number((qlonglong)st.st_mtim.tv_sec) + '.' +
                    QByteArray::number((qlonglong)st.st_mtim.tv_nsec);
    if (changeTime)
        id += ' ' + QByteArray::number((qlonglong)st.st_ctim.tv_sec) + '.' + QByteArray::number((qlonglong)st.st_ctim.tv_nsec);
    return id;
}

QByteArray Identities(const QList<TrackedFile>& files, const QByteArray& asked) {
    QByteArray text;
    for (const TrackedFile& f : files) text += QFile::encodeName(f.path) + '\n' + FileIdentity(f.path, f.changeTime, f.emptyAsAbsent) + '\n';
    return text + asked + '\n';
}

static QString StampPath(const QString& name) {
    return QDir(fw::AppPaths::caches()).filePath(QStringLiteral("Lumbra/zIV-verified/") + fw::Sha256Hex(name));
}

bool Vouched(const QString& name, const QByteArray& identity) {
    return fw::Files::readFile(StampPath(name), nullptr, 65536) == identity;
}

void Vouch(const QString& name, const QByteArray& identity, const QList<TrackedFile>& files, const QByteArray& asked) {
    // Taken again after the check: files that changed meanwhile are not vouched for.
    if (Identities(files, asked) != identity) return;
    const QString stamp = StampPath(name);
    if (!QDir().mkpath(QFileInfo(stamp).path())) return;
    // Replaced whole, but not flushed to the disk (which can take long on a
    // busy machine, on every launch after a change): a stamp lost or cut
    // short by a crash only matches nothing, and the check runs again.
    const QByteArray temp = QFile::encodeName(stamp + QStringLiteral(".") + fw::UUID::string());
    const int fd = ::open(temp.constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = fw::Files::writeAll(fd, identity.constData(), identity.size());
    if (::close(fd) == 0 && written && ::rename(temp.constData(), QFile::encodeName(stamp).constData()) == 0) return;
    ::unlink(temp.constData());
}

}  // namespace hvai::ziv
