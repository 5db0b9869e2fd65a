/*
 * Builds the message maps that the tests pass in as transcripts, and prints Qt values in failed
 * assertions. Msg is the base that Assistant and Tool extend, and Batch joins them into a call and
 * its answer linked by the same id.
 */
#pragma once
// Transcript builders and readable output for the context tests.

#include "Platform/Foundation/JSON.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

// The printers must be in the namespace of the Qt types, because GoogleTest finds PrintTo by
// argument-dependent lookup.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// FragmentsAllowed is needed since a QVariant under test may be a bare string or number, not just
// an object or array.
inline void PrintTo(const QVariant& v, std::ostream* os) {
    *os << fw::JSON::writeString(v, fw::JSON::SortedKeys | fw::JSON::FragmentsAllowed).toStdString();
}
QT_END_NAMESPACE

namespace ctxtest {

inline QVariantMap Msg(const QString& role, const QString& content) {
    return {{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

inline QVariantMap Call(const QString& id, const QString& name, const QVariant& arguments) {
    return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}};
}

inline QVariantMap Assistant(const QVariantList& calls, const QString& content = {}) {
    QVariantMap m = Msg(QStringLiteral("assistant"), content);
    m.insert(QStringLiteral("tool_calls"), calls);
    return m;
}

inline QVariantMap Tool(const QString& id, const QString& content) {
    QVariantMap m = Msg(QStringLiteral("tool"), content);
    m.insert(QStringLiteral("tool_call_id"), id);
    return m;
}

inline QString Json(const QVariant& v) { return fw::JSON::writeString(v, fw::JSON::SortedKeys); }

// One complete batch of a single call whose result is a JSON object with a
// content field of the given size.
inline QVariantList Batch(const QString& id, const QString& name, qsizetype resultChars,
                          const QVariantMap& extra = {}) {
    // The content field is inserted after extra is copied, so it wins over a content member in
    // extra. The encoded result is 14 bytes longer than resultChars because of the JSON around it:
    // 100 gives 114.
    QVariantMap result = extra;
    result.insert(QStringLiteral("content"), QString(resultChars, QLatin1Char('r')));
    return {Assistant({Call(id, name, QStringLiteral("{\"path\":\"a.x\"}"))}), Tool(id, Json(result))};
}

// The flag decides whether the projection may move text out, since read_context is how a model
// gets it back.
inline QVariantList Schemas(bool withReadContext) {
    QVariantList s{QVariantMap{{QStringLiteral("name"), QStringLiteral("read_file")}}};
    if (withReadContext) s.append(QVariantMap{{QStringLiteral("name"), QStringLiteral("read_context")}});
    return s;
}

}  // namespace ctxtest
