#pragma once
// Checks of large files (an archive's digest, a database's consistency)
// whose passing verdict is kept for the next process under the identity of
// the files it was made on, so an unchanged file is not read again.

#include <QByteArray>
#include <QString>
#include <QList>

namespace hvai::ziv {

// Device, inode, size, modification and change time of a regular file
// ("-" when there is none): a rewrite in place moves the change time even
// when size and modification time are put back. Without the change time
// for a file whose owner is set again at every open (SQLite does that to
// its log when it runs as root), which writes nothing.
QByteArray FileIdentity(const QString& path, bool changeTime = true, bool emptyAsAbsent = false);

struct TrackedFile {
    QString path;
    bool changeTime = true;
    // An empty file counts as none: a log that holds no pages, whether
    // absent or created empty by the check's own open, says the same.
    bool emptyAsAbsent = false;
};
// The identities of the files, with what the check asked for (a digest),
// as one text.
QByteArray Identities(const QList<TrackedFile>& files, const QByteArray& asked);

// A pass of the check named `name` was kept for exactly this identity.
bool Vouched(const QString& name, const QByteArray& identity);
// Keeps a pass (when the files still have the identity the check began with).
void Vouch(const QString& name, const QByteArray& identity, const QList<TrackedFile>& files, const QByteArray& asked);

}  // namespace hvai::ziv
