#pragma once
// The guest file service's work on guest paths: the strict path check, the
// bounded tree walk, whole-file reads and the tree operations (search, tree,
// copy, move, rename). Everything here runs on the runtime queue as the
// runtime's init task, whose root is the session's tree; nothing follows a
// symbolic link or touches a device.

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai::ziv {

// Strict UTF-8: shortest forms only, no surrogates, nothing cut off.
bool ValidUtf8(const QByteArray& bytes);
bool HasControl(const QString& text);

// Absolute, at most 4096 characters, no ".." component, no control character.
bool PlainGuestPath(const QString& path);
// The path with empty and "." components removed and no trailing slash.
QString StandardPath(const QString& path);

// Every prefix of the path exists (the last may be missing when allowed) and
// is a regular file or a folder, never a link or a special file.
bool GuestPath(const QString& path, bool allowMissingLast, QString* error);

// The walk list of a guest root in pre-order ({path, kind, bytes}); at most
// 1000 entries and 24 levels, regular-file bytes added to *total within
// 64 MiB.
bool GuestTree(const QString& root, QVariantList& list, int depth, quint64* total, QString* error);

// A whole regular file of at most `limit` bytes.
std::optional<QByteArray> GuestRead(const QString& path, qint64 limit, QString* error);

// One call of the file service: operation, path and arguments in, the
// result or the error message out.
struct FileCall {
    QString op, path;
    QVariantMap args;
    QString error;
    QVariantMap result;
};
void RunFileCall(FileCall& call);

// The file service's operation names, in their fixed order.
const QStringList& FileOperations();

}  // namespace hvai::ziv
