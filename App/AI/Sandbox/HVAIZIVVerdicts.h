#pragma once
// Checks of large files (an archive's digest, a database's consistency)
// whose passing verdict is kept for the next process under the identity of
// the files it was made on, so an unchanged file is not read again.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace hvai::ziv {

// Device, inode, size, modification and change time of a regular file
// ("-" when there is none): a rewrite in place moves the change time even
// when size and modification time are put back.
QByteArray FileIdentity(const QString& path);

// The identities of the files, with what the check asked for (a digest),
// as one text.
QByteArray Identities(const QStringList& paths, const QByteArray& asked);

// A pass of the check named `name` was kept for exactly this identity.
bool Vouched(const QString& name, const QByteArray& identity);
// Keeps a pass (when the files still have the identity the check began with).
void Vouch(const QString& name, const QByteArray& identity, const QStringList& paths, const QByteArray& asked);

}  // namespace hvai::ziv
