/*
 * Thin helpers for reading and writing the build's files as raw bytes, UTF-8 text or JSON. The
 * text and JSON readers go through ReadFileBytes and the JSON writer through WriteFileAtomically,
 * so errors are worded and files replaced in one place.
 */
#include "App/Build/BuildFiles.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>

namespace fw::build {

QVariant StandardUserDefault(const QString& key) { return Defaults::standard().object(key); }

QString BundlePath() { return AppPaths::bundleRoot(); }
QString BundleFrameworksPath() { return AppPaths::privateFrameworks(); }
QString BundleResource(const QString& relative) { return BundlePath() + "/" + relative; }

// error is filled only when the file cannot be opened. A read that stops midway returns the bytes
// it got with *ok false, so callers that need the whole file must check ok.
QByteArray ReadFileBytes(const QString& path, bool* ok, Error* error) {
    QFile f(path);
    // Qt can fail without a system call; an older errno is no reason.
    errno = 0;
    if (!f.open(QIODevice::ReadOnly)) {
        const int err = errno;
        if (ok) *ok = false;
        fail(error, "NSCocoaErrorDomain", 260, fw::Files::deviceErrorText(f, err));
        return {};
    }
    QByteArray data = f.readAll();
    if (ok) *ok = f.error() == QFileDevice::NoError;
    return data;
}

// An unreadable file and an empty one both give an empty string.
QString ReadUTF8File(const QString& path) { return QString::fromUtf8(ReadFileBytes(path)); }

QVariantMap ReadJSONObjectFile(const QString& path) {
    QVariant v = JSON::read(ReadFileBytes(path));
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

QByteArray JSONBytes(const QVariant& value, bool pretty) {
    return JSON::write(value, pretty ? JSON::Pretty : JSON::None);
}

// QSaveFile writes to a temporary file that replaces the target on commit. If opening, writing or
// committing fails, the chain stops there and a previous file at path keeps its content.
bool WriteFileAtomically(const QString& path, const QByteArray& bytes, Error* error) {
    QSaveFile f(path);
    // Qt can fail without a system call; an older errno is no reason.
    errno = 0;
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return fail(error, "NSCocoaErrorDomain", 512, fw::Files::deviceErrorText(f, errno));
    return true;
}

bool WriteJSONFile(const QString& path, const QVariant& value, bool pretty, Error* error) {
    return WriteFileAtomically(path, JSONBytes(value, pretty), error);
}

QString SHA256Hex(const QByteArray& bytes) {
    return Sha256Hex(bytes);
}

}  // namespace fw::build
