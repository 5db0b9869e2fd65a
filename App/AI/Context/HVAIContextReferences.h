#pragma once
// What stays behind when the request projection moves tool data out of a
// request: the offload marker, the receipt of a tool result, the short facts
// of a historical result, the bounded preview of a JSON value, and the
// decision tail of newest tool batches that are kept whole. Every byte size
// of the context code is a length of Encode.
#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai::context {

inline const QString kOffloadMarker = QStringLiteral("[LUMBRA_CONTEXT_OFFLOADED]");

// Compact JSON, keys sorted, bare values allowed, "/" escaped.
std::optional<QByteArray> Encode(const QVariant& value);
// The byte length of Encode (0 when it cannot be encoded).
qsizetype EncodedSize(const QVariant& value);
// Encode as text, or "{}" when the value cannot be encoded.
QString JSONText(const QVariant& value);
// A value's text: the string, else "".
QString Text(const QVariant& value);
// Lower-case hex SHA-256 of the text's UTF-8 bytes.
QString Digest(const QString& text);

// At most limit UTF-16 units, never ending inside a composed character.
QString Prefix(const QString& text, qsizetype limit);
QString Stub(const QString& text, const QString& reference);
QVariant Arguments(const QVariant& value, const QString& reference, int depth = 0);
QVariant Preview(const QVariant& value, int depth = 0);
QVariantMap Receipt(const QString& text, const QString& reference, qsizetype cap);
QVariantMap HistoricalFacts(const QString& text);
// Start positions of up to six of the newest complete batches that fit
// into min(budget / 2, 196608) bytes.
QSet<qsizetype> DecisionTail(const QVariantList& messages, qint64 budgetBytes);

}  // namespace hvai::context
