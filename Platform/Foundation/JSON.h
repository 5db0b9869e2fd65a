#pragma once
// JSON reader and writer with the byte output of Apple's NSJSONSerialization.
// Byte budgets, digests and fingerprints throughout the app are computed on
// these bytes, so the writer must not drift: "/" is written as "\/",
// non-ASCII text as raw UTF-8, control characters as \n \r \t \b \f or
// \u00xx, booleans apart from numbers, 64-bit integers exactly, whole
// doubles as integers and other doubles in their shortest round-trip form.
// QJsonDocument does none of this, so it is not used for stored data.
//
// Records are QVariantMap (string keys, kept sorted by UTF-16 code units,
// which is the order NSJSONWritingSortedKeys produces) and QVariantList.
// QVariantHash is accepted by the writer too; its keys are written sorted
// when SortedKeys is given and in hash order otherwise.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace fw::JSON {

enum Option : unsigned {
    None = 0,
    Pretty = 1u << 0,                  // 2-space indent, "key" : value, one element a line
    SortedKeys = 1u << 1,              // keys in UTF-16 code unit order
    FragmentsAllowed = 1u << 2,        // a top-level string, number, bool or null
    WithoutEscapingSlashes = 1u << 3,  // "/" written as is
};
using Options = unsigned;

inline const QString kErrorDomain = QStringLiteral("NSCocoaErrorDomain");
constexpr qint64 kErrorCode = 3840;
// userInfo keys of a read error: the byte offset where reading stopped and
// an English description of what was wrong there.
inline const QString kErrorIndexKey = QStringLiteral("NSJSONSerializationErrorIndex");
inline const QString kDebugDescriptionKey = QStringLiteral("NSDebugDescription");

// Serialises a record. Fails (empty result, error filled) on values JSON
// cannot hold: NaN or infinite numbers, unsupported types, and a top-level
// value that is not an array or dictionary unless FragmentsAllowed.
QByteArray write(const QVariant& value, Options options = None, Error* error = nullptr);
// The same bytes as text.
QString writeString(const QVariant& value, Options options = None, Error* error = nullptr);
// True when write() would succeed.
bool isValidObject(const QVariant& value, Options options = None);

// Parses UTF-8 JSON (a leading byte-order mark is skipped). Objects become
// QVariantMap, arrays QVariantList, integers without fraction or exponent
// qint64 (quint64 above the signed range), other numbers double, null a
// QVariant holding nullptr (isNull(), and distinct from a missing key; the
// writer also takes an invalid QVariant as null). Malformed input yields an invalid QVariant and an error
// in kErrorDomain/kErrorCode whose userInfo holds the byte offset.
QVariant read(const QByteArray& data, Error* error = nullptr, Options options = None);

}  // namespace fw::JSON
