/*
 * Converts between values and compact JSON text, so tests can compare events as strings, and makes
 * gtest print a QString as readable text.
 */
#pragma once

#include "Platform/Foundation/JSON.h"

#include <QString>
#include <QVariant>

// Compact JSON with sorted keys: the bytes the transport sends.
inline QString J(const QVariant& v) {
    return QString::fromUtf8(fw::JSON::write(v, fw::JSON::SortedKeys));
}
inline QVariant P(const char* json) { return fw::JSON::read(QByteArray(json)); }
inline QVariantMap PM(const char* json) { return fw::JSON::read(QByteArray(json)).toMap(); }
inline QVariantList PL(const char* json) { return fw::JSON::read(QByteArray(json)).toList(); }

#include <ostream>
// gtest finds PrintTo through the namespace of its argument, so it has to be in the one QString
// lives in.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE
