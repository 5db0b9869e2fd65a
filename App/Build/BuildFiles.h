#pragma once
// Small file and record helpers shared by the build: thin adapters over
// the Foundation layer so every build file is read and written one way.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace fw::build {

QVariant StandardUserDefault(const QString& key);

// The app bundle, its private frameworks folder and a resource inside it.
QString BundlePath();
QString BundleFrameworksPath();
QString BundleResource(const QString& relative);

// Whole-file reads; an unreadable file gives an empty value (ok=false).
QByteArray ReadFileBytes(const QString& path, bool* ok = nullptr, Error* error = nullptr);
QString ReadUTF8File(const QString& path);
// A JSON object file; anything else (missing, damaged, another type) is empty.
QVariantMap ReadJSONObjectFile(const QString& path);

QByteArray JSONBytes(const QVariant& value, bool pretty);
bool WriteFileAtomically(const QString& path, const QByteArray& bytes, Error* error = nullptr);
bool WriteJSONFile(const QString& path, const QVariant& value, bool pretty, Error* error = nullptr);

// Lower-case hex SHA-256.
QString SHA256Hex(const QByteArray& bytes);

}  // namespace fw::build
