#pragma once
// Records are JSON-compatible dictionaries with string keys. Readers are
// lenient: a value of the wrong type reads as empty (the system's "wrong
// type counts as missing" rule), never as a converted value.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QStringList>

namespace fw {

using Record = QVariantMap;
using RecordList = QVariantList;

bool IsString(const QVariant& v);
bool IsNumber(const QVariant& v);   // integers and doubles, never booleans
bool IsBool(const QVariant& v);
// A number or a boolean: what the platform keeps in one number object, so
// a peer's JSON true passes where a number is asked for.
bool IsNumberOrBool(const QVariant& v);

// A string, else "".
QString Str(const QVariant& v);
QString Str(const QVariantMap& m, const QString& key);
// A number (not a boolean, not a string), else 0.
double Num(const QVariant& v);
double Num(const QVariantMap& m, const QString& key);
// A number truncated to an integer, else the fallback.
qint64 Int(const QVariant& v, qint64 fallback = 0);
qint64 Int(const QVariantMap& m, const QString& key, qint64 fallback = 0);
// The one reading of "true": JSON true or a non-zero number. Report files
// store flags as 1 or as true and every reader must agree.
bool Flag(const QVariant& v);
bool Flag(const QVariantMap& m, const QString& key);
// An array / a dictionary, else empty.
QVariantList Arr(const QVariant& v);
QVariantList Arr(const QVariantMap& m, const QString& key);
QVariantMap Dict(const QVariant& v);
QVariantMap Dict(const QVariantMap& m, const QString& key);
// The strings of an array (other elements skipped).
QStringList Strings(const QVariant& v);

}  // namespace fw
