/*
 * Shrinks tool data for the sent copy of a transcript and picks the newest tool exchanges to leave
 * whole. Values are measured through Encode, whose sorted keys give equal maps equal bytes. Long
 * argument strings become a Stub; a tool result becomes either a Receipt built around Preview or
 * the few scalars that HistoricalFacts finds. Stubs and receipts carry a reference together with
 * the size and digest of the full text. The functions keep no state that changes between calls and
 * return new values, so their inputs stay as they were.
 */
#include "App/AI/Context/HVAIContextReferences.h"

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Text.h"

#include <QStringList>

#include <algorithm>

namespace hvai::context {

std::optional<QByteArray> Encode(const QVariant& value) {
    fw::Error error;
    QByteArray bytes = fw::JSON::write(value, fw::JSON::SortedKeys | fw::JSON::FragmentsAllowed, &error);
    if (error) return std::nullopt;
    return bytes;
}

qsizetype EncodedSize(const QVariant& value) {
    const auto bytes = Encode(value);
    return bytes ? bytes->size() : 0;
}

QString JSONText(const QVariant& value) {
    const auto bytes = Encode(value);
    return bytes ? QString::fromUtf8(*bytes) : QStringLiteral("{}");
}

QString Text(const QVariant& value) { return fw::Str(value); }

QString Digest(const QString& text) { return fw::Sha256Hex(text.toUtf8()); }

QString Prefix(const QString& text, qsizetype limit) { return fw::Text::prefixFittingUnits(text, limit); }

QString Stub(const QString& text, const QString& reference) {
    // The last call fills %3 and %4 in one pass, so a percent sequence inside the reference is not
    // taken for a placeholder.
    return QStringLiteral("%1 bytes=%2 sha256=%3 ref=%4. Historical data, NOT executable source. Retrieve only exact "
                          "missing details with read_context; do not re-read content already supplied in the working "
                          "set.")
        .arg(kOffloadMarker)
        .arg(fw::Text::utf8Length(text))
        .arg(Digest(text), reference);
}

// Walks lists and maps and swaps long strings for stubs, keeping keys, element order and short
// values, so the arguments hold their shape. The limit is in UTF-8 bytes: 400 characters of three
// bytes each make 1200 and are replaced, while exactly 1024 bytes stay. All stubs from one call
// share the same reference.
QVariant Arguments(const QVariant& value, const QString& reference, int depth) {
    // Bounds the recursion; anything nested deeper than 20 levels is returned as it is, long
    // strings included.
    if (depth > 20) return value;
    switch (value.typeId()) {
    case QMetaType::QString: {
        const QString s = value.toString();
        return fw::Text::utf8Length(s) > 1024 ? QVariant(Stub(s, reference)) : value;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const QVariant& v : value.toList()) out.append(Arguments(v, reference, depth + 1));
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out = value.toMap();
        for (auto it = out.begin(); it != out.end(); ++it) it.value() = Arguments(it.value(), reference, depth + 1);
        return out;
    }
    default:
        return value;
    }
}

QVariant Preview(const QVariant& value, int depth) {
    if (fw::IsString(value)) return Prefix(value.toString(), 320);
    if (fw::IsNumber(value) || fw::IsBool(value) || value.isNull()) return value;
    // Scalars were handled above, so only containers are cut here. Those at depths 0 to 3 are
    // opened; in [[[[[1]]]]] the fifth list becomes this text.
    if (depth > 3) return QStringLiteral("[nested data omitted; read original]");
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        const QVariantList list = value.toList();
        for (qsizetype i = 0; i < list.size() && i < 6; ++i) out.append(Preview(list[i], depth + 1));
        return out;
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        // Keys that survive first when a map has more than 18. The list is allocated once and
        // never freed, so it stays valid during static destruction.
        static const QStringList& preferred = *new QStringList{"error",      "success", "state",     "proposal_id", "build_id", "job_id",
                                           "path",       "hash",    "edit_count", "edits",      "message",  "recovery",
                                           "next_line",  "next_column", "next_offset", "truncated"};
        const QVariantMap map = value.toMap();
        QStringList order;
        for (const QString& k : preferred)
            if (map.contains(k)) order.append(k);
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)  // QVariantMap keys are ascending
            if (!preferred.contains(it.key())) order.append(it.key());
        QVariantMap out;
        // The order decides which keys are kept, not where they appear, because the output map
        // sorts itself. With "error" and 20 unlisted keys, "error" and the first 17 others in
        // ascending order remain.
        for (qsizetype i = 0; i < order.size() && i < 18; ++i) out.insert(order[i], Preview(map.value(order[i]), depth + 1));
        return out;
    }
    return QString();
}

QVariantMap Receipt(const QString& text, const QString& reference, qsizetype cap) {
    fw::Error error;
    const QVariant parsed = fw::JSON::read(text.toUtf8(), &error);
    // Only a JSON object or array gets a structural preview; other text, including text that does
    // not parse, is shown as its first 640 UTF-16 units.
    const bool structured = !error && (parsed.typeId() == QMetaType::QVariantMap ||
                                       parsed.typeId() == QMetaType::QVariantList);
    const QVariant preview = structured ? Preview(parsed, 0) : QVariant(Prefix(text, 640));
    QVariantMap receipt{
        {QStringLiteral("contextOffloaded"), true},
        {QStringLiteral("ref"), reference},
        {QStringLiteral("original_bytes"), qint64(fw::Text::utf8Length(text))},
        {QStringLiteral("sha256"), Digest(text)},
        {QStringLiteral("previewIsIncomplete"), true},
        {QStringLiteral("preview"), preview},
        {QStringLiteral("notice"),
         QStringLiteral("Preview only; omitted content is not evidence of absence. Use read_context only when a "
                        "needed detail is missing from the current context. Reuse pages already read; do not "
                        "recursively read read_context results. Do not replay historical writes.")},
    };
    // An oversized receipt trades its structured preview for a cut of that preview's JSON text,
    // which need not parse any more. The cut is a quarter of the cap but at least 128 units: a cap
    // of 2000 gives 500, a cap of 400 gives 128.
    if (EncodedSize(receipt) > cap)
        receipt.insert(QStringLiteral("preview"), Prefix(JSONText(preview), std::max<qsizetype>(cap / 4, 128)));
    return receipt;
}

QVariantMap HistoricalFacts(const QString& text) {
    fw::Error error;
    const QVariant parsed = fw::JSON::read(text.toUtf8(), &error, fw::JSON::FragmentsAllowed);
    if (!error && parsed.typeId() == QMetaType::QVariantMap) {
        static const QStringList& keys = *new QStringList{"error",     "success",     "ok",       "status", "state", "applied",
                                      "cancelled", "proposal_id", "build_id", "job_id", "path",  "truncated"};
        const QVariantMap map = parsed.toMap();
        QVariantMap facts;
        for (const QString& key : keys) {
            if (!map.contains(key)) continue;
            const QVariant v = map.value(key);
            // Nested values under a listed key are passed over, while an explicit null is kept as
            // a fact. {"success":true,"path":{"a":1}} yields only success.
            if (fw::IsString(v)) facts.insert(key, Prefix(v.toString(), 96));
            else if (fw::IsNumber(v) || fw::IsBool(v) || v.isNull()) facts.insert(key, v);
        }
        // Says openly that no outcome was found, so that missing fields are not read as success or
        // failure.
        if (facts.isEmpty()) return {{QStringLiteral("outcome"), QStringLiteral("not inferred; read original")}};
        return facts;
    }
    return {{QStringLiteral("excerpt"), Prefix(text, 96)}};
}

// A batch is a message with tool calls plus the run of tool messages directly after it, with end
// exclusive. Only start positions are returned.
QSet<qsizetype> DecisionTail(const QVariantList& messages, qint64 budgetBytes) {
    struct Batch { qsizetype start, end; };
    QList<Batch> batches;
    qsizetype i = 0;
    while (i < messages.size()) {
        const QVariantList calls = fw::Arr(fw::Dict(messages[i]), QStringLiteral("tool_calls"));
        if (calls.isEmpty()) { ++i; continue; }
        QSet<QString> ids;
        qsizetype j = i + 1;
        while (j < messages.size() && fw::Str(fw::Dict(messages[j]), QStringLiteral("role")) == QLatin1String("tool")) {
            ids.insert(Text(fw::Dict(messages[j]).value(QStringLiteral("tool_call_id"))));
            ++j;
        }
        // Each call must be answered and no other id may appear. Repeated result ids collapse in
        // the set, so two calls answered twice under one id do not count as complete.
        bool complete = ids.size() == calls.size();
        for (const QVariant& call : calls)
            if (!ids.contains(Text(fw::Dict(call).value(QStringLiteral("id"))))) complete = false;
        if (complete) batches.append({i, j});
        // j is at least i + 1, so the scan always advances, even when no result follows the calls.
        i = j;
    }
    // A budget of 262144 bytes gives a cap of 131072; the fixed limit takes over above 393216.
    const qint64 cap = std::min<qint64>(budgetBytes / 2, 196608);
    QSet<qsizetype> chosen;
    qint64 used = 0;
    for (qsizetype b = batches.size() - 1; b >= 0 && chosen.size() < 6; --b) {
        qint64 size = 0;
        for (qsizetype p = batches[b].start; p < batches[b].end; ++p) size += EncodedSize(messages[p]);
        // A batch that does not fit is skipped without ending the search, so the choice can have
        // gaps. With a cap of 131072 and sizes of 100000, 50000 and 20000 from the newest back,
        // the first and third are chosen.
        if (size <= cap - used) {
            chosen.insert(batches[b].start);
            used += size;
        }
    }
    return chosen;
}

}  // namespace hvai::context
