#pragma once
// Property lists: XML and binary ("bplist00") over libplist, and the old
// ASCII (OpenStep) form with a reader of our own, are read into records; XML
// and binary are written from them (the ASCII form is read only, as on the
// platform).
//
// Types stay apart the way the property-list model keeps them:
//   <string>  QString          <integer> qlonglong     <real> double
//   <true/>   bool             <date>    QDateTime (UTC, millisecond precision)
//   <data>    QByteArray       <array>   QVariantList  <dict> QVariantMap
// Keyed-archive UIDs read as {"CF$UID": n}, as the XML form spells them.
//
// Errors are in "NSCocoaErrorDomain": 3840 for input that is no property
// list, 3851 for a value that cannot be written (null, an unsupported type,
// a string holding a NUL character); file failures in "NSPOSIXErrorDomain".

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace fw {

enum class PlistFormat { XML, Binary, OpenStep };

inline constexpr int kPlistReadCorruptError = 3840;
inline constexpr int kPlistWriteInvalidError = 3851;

// Reads any of the three formats (binary by its magic, XML by its leading
// markup, anything else as the ASCII form). An invalid value with an error
// when the bytes are no property list. `format`, when given,
// receives the format that was read.
QVariant PlistRead(const QByteArray& bytes, Error* error = nullptr, PlistFormat* format = nullptr);
QVariant PlistReadFile(const QString& path, Error* error = nullptr, PlistFormat* format = nullptr);

// The value's bytes in the given format, or empty with an error; nothing is
// written partly: one unsupported value anywhere fails the whole document.
QByteArray PlistWrite(const QVariant& value, PlistFormat format = PlistFormat::XML, Error* error = nullptr);

}  // namespace fw
