/*
 * Each reader checks the stored type id before it touches the value, so the string "12" gives 0
 * from Num(), not 12. The overloads taking a map look up the key and pass the result on. A missing
 * key yields an invalid variant, which fails the type checks and ends in the same empty or
 * fallback result.
 */
#include "Platform/Foundation/Records.h"

#include <cmath>

namespace fw {

namespace {
// Bool is left to the default branch, which is what keeps true from counting as the number 1.
bool isNumericType(int id) {
    switch (id) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float: case QMetaType::Long: case QMetaType::ULong:
    case QMetaType::Short: case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}
}  // namespace

bool IsString(const QVariant& v) { return v.typeId() == QMetaType::QString; }
bool IsNumber(const QVariant& v) { return isNumericType(v.typeId()); }
bool IsBool(const QVariant& v) { return v.typeId() == QMetaType::Bool; }
bool IsNumberOrBool(const QVariant& v) { return IsNumber(v) || IsBool(v); }

QString Str(const QVariant& v) { return IsString(v) ? v.toString() : QString(); }
QString Str(const QVariantMap& m, const QString& key) { return Str(m.value(key)); }

double Num(const QVariant& v) {
    if (!IsNumber(v)) return 0;
    double d = v.toDouble();
    // NaN and infinities become 0, so callers can calculate with the result unchecked.
    return std::isfinite(d) ? d : 0;
}
double Num(const QVariantMap& m, const QString& key) { return Num(m.value(key)); }

qint64 Int(const QVariant& v, qint64 fallback) {
    if (!IsNumber(v)) return fallback;
    switch (v.typeId()) {
    case QMetaType::Double: case QMetaType::Float: {
        double d = v.toDouble();
        if (!std::isfinite(d)) return fallback;
        // The literal is 2^63, one above INT64_MAX. Casting a double outside the range is
        // undefined, so both ends are clamped first; inside it the cast drops the fraction, and
        // -2.9 gives -2.
        if (d >= 9.2233720368547758e18) return INT64_MAX;
        if (d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<qint64>(d);
    }
    case QMetaType::ULongLong: case QMetaType::ULong: {
        quint64 u = v.toULongLong();
        // Without the clamp, 2^64-1 would come out as -1.
        return u > static_cast<quint64>(INT64_MAX) ? INT64_MAX : static_cast<qint64>(u);
    }
    default:
        return v.toLongLong();
    }
}
qint64 Int(const QVariantMap& m, const QString& key, qint64 fallback) {
    return Int(m.value(key), fallback);
}

bool Flag(const QVariant& v) {
    if (IsBool(v)) return v.toBool();
    // Compares the unrounded value, so 0.5 is true although Int() gives 0 for it.
    if (IsNumber(v)) return v.toDouble() != 0;
    return false;
}
bool Flag(const QVariantMap& m, const QString& key) { return Flag(m.value(key)); }

QVariantList Arr(const QVariant& v) {
    // The type must match exactly: a variant holding a QStringList reads as empty here.
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList();
}
QVariantList Arr(const QVariantMap& m, const QString& key) { return Arr(m.value(key)); }

QVariantMap Dict(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}
QVariantMap Dict(const QVariantMap& m, const QString& key) { return Dict(m.value(key)); }

QStringList Strings(const QVariant& v) {
    QStringList out;
    for (const QVariant& e : Arr(v))
        if (IsString(e)) out << e.toString();
    return out;
}

}  // namespace fw
