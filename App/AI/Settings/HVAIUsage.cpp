/*
 * Turns the usage object of a model response into counts with fixed key names, completes them and
 * adds them up. HVAINormalizeUsage picks the raw numbers by wire format, HVAIUsageDerived works
 * out input, output and total from them, and HVAIUsageTotals derives each record before summing.
 * An absent key means the number was not reported, which is not the same as a reported zero, so
 * the code tests for keys before it combines them.
 */
#include "App/AI/Settings/HVAIUsage.h"

#include "Platform/Foundation/Records.h"

#include <QSet>

#include <cmath>
#include <optional>

namespace hvai {

namespace {

// Below 2^53 (about 9e15), so each whole number up to this limit is exact in a double and the
// whole-number test in UCount can be relied on.
constexpr double kMaxCount = 1e15;

QVariantMap UDict(const QVariant& value) { return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap(); }

std::optional<quint64> UCount(const QVariant& value) {
    if (!fw::IsNumber(value)) return std::nullopt;
    const double d = value.toDouble();
    // The range is checked before the cast below, because converting a negative or too large
    // double to quint64 is undefined. 12.0 passes as 12, while 12.5, -1 and 2e15 give nothing.
    if (!std::isfinite(d) || d < 0 || d > kMaxCount || std::floor(d) != d) return std::nullopt;
    // Integers read exactly; doubles are whole here.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) return quint64(d);
    return value.toULongLong();
}

void UPut(QVariantMap& counts, const QString& key, const QVariant& value) {
    if (const auto count = UCount(value)) counts.insert(key, *count);
}

// The first present value of a chain: a present but refused value ends it.
struct Source {
    QString outer;  // "" for a key of the usage itself
    QString key;
};
// With prompt_tokens -5 and input_tokens 40, the first key is present, its value is refused and
// the walk stops, so input stays out and 40 is not used.
void UPutChain(QVariantMap& counts, const QString& key, const QVariantMap& usage, std::initializer_list<Source> chain) {
    for (const Source& s : chain) {
        const QVariantMap holder = s.outer.isEmpty() ? usage : UDict(usage.value(s.outer));
        if (!holder.contains(s.key)) continue;
        UPut(counts, key, holder.value(s.key));
        return;
    }
}

quint64 U(const QVariantMap& counts, const QString& key) { return counts.value(key).toULongLong(); }

}  // namespace

const QStringList& HVAIUsageCountKeys() {
    // Allocated once and never freed, so threads still running at process exit can use the list.
    static const QStringList& keys = *new QStringList{"input",         "output",    "cachedInput",   "cacheWrite",  "uncachedInput",
                                  "reasoning",     "visibleOutput", "providerTotal", "promptInput", "toolInput"};
    return keys;
}

QVariantMap HVAINormalizeUsage(const QVariant& value, const QString& wire) {
    const QVariantMap usage = UDict(value);
    QVariantMap counts;
    if (wire == QLatin1String("anthropic")) {
        // Kept apart from input, because HVAIUsageDerived adds cache reads and writes to it.
        UPutChain(counts, "uncachedInput", usage, {{"", "input_tokens"}});
        UPutChain(counts, "cachedInput", usage, {{"", "cache_read_input_tokens"}});
        UPutChain(counts, "cacheWrite", usage, {{"", "cache_creation_input_tokens"}});
        UPutChain(counts, "output", usage, {{"", "output_tokens"}});
        return counts;
    }
    if (wire == QLatin1String("gemini")) {
        UPutChain(counts, "promptInput", usage, {{"", "promptTokenCount"}});
        UPutChain(counts, "toolInput", usage, {{"", "toolUsePromptTokenCount"}});
        UPutChain(counts, "cachedInput", usage, {{"", "cachedContentTokenCount"}});
        UPutChain(counts, "visibleOutput", usage, {{"", "candidatesTokenCount"}});
        UPutChain(counts, "reasoning", usage, {{"", "thoughtsTokenCount"}});
        UPutChain(counts, "providerTotal", usage, {{"", "totalTokenCount"}});
        return counts;
    }
    // Any other wire lands here; the Chat Completions name is tried first, then the Responses
    // name.
    UPutChain(counts, "input", usage, {{"", "prompt_tokens"}, {"", "input_tokens"}});
    UPutChain(counts, "output", usage, {{"", "completion_tokens"}, {"", "output_tokens"}});
    UPutChain(counts, "cachedInput", usage,
              {{"prompt_tokens_details", "cached_tokens"}, {"input_tokens_details", "cached_tokens"}, {"", "prompt_cache_hit_tokens"}});
    UPutChain(counts, "reasoning", usage,
              {{"completion_tokens_details", "reasoning_tokens"}, {"output_tokens_details", "reasoning_tokens"}});
    UPutChain(counts, "providerTotal", usage, {{"", "total_tokens"}});
    // Both halves are required, since one alone would understate the input: hit 300 and miss 100
    // give 400.
    if (!counts.contains("input")) {
        const auto hit = UCount(usage.value("prompt_cache_hit_tokens"));
        const auto miss = UCount(usage.value("prompt_cache_miss_tokens"));
        if (hit && miss) counts.insert("input", *hit + *miss);
    }
    return counts;
}

// Sums are rebuilt from the raw keys and not added to an earlier result, so a record that is
// already derived, such as one from the store's read, comes out unchanged.
QVariantMap HVAIUsageDerived(const QVariantMap& record) {
    QVariantMap out = record;
    QVariantMap counts = UDict(record.value("counts"));
    const QString wire = fw::Str(record.value("wire"));
    // Uncached 100, cached 900 and cache write 50 give an input of 1050; a missing cache figure
    // adds 0.
    if (wire == QLatin1String("anthropic") && counts.contains("uncachedInput"))
        counts.insert("input", U(counts, "uncachedInput") + U(counts, "cachedInput") + U(counts, "cacheWrite"));
    if (wire == QLatin1String("gemini") && counts.contains("promptInput"))
        counts.insert("input", U(counts, "promptInput") + U(counts, "toolInput"));
    if (wire == QLatin1String("gemini") && counts.contains("visibleOutput"))
        counts.insert("output", U(counts, "visibleOutput") + U(counts, "reasoning"));
    if (counts.contains("providerTotal"))
        counts.insert("total", U(counts, "providerTotal"));
    else if (counts.contains("input") && counts.contains("output"))
        counts.insert("total", U(counts, "input") + U(counts, "output"));
    // Cache reads are part of the input, so input 100 with cached 150 cannot be right and loses
    // its cached figure; equal values stay.
    if (counts.contains("cachedInput") && counts.contains("input") && U(counts, "input") < U(counts, "cachedInput")) {
        counts.remove("cachedInput");
        out.insert("invalidCache", true);
    }
    out.insert("counts", counts);
    return out;
}

QVariantMap HVAIUsageTotals(const QVariantList& records) {
    static const QStringList& summed = *new QStringList{"input", "output", "total", "cachedInput", "cacheWrite", "reasoning"};
    QVariantMap totals;
    QSet<QString> sessions;
    quint64 reported = 0, complete = 0, cacheKnown = 0, denominator = 0, cached = 0;
    for (const QVariant& value : records) {
        const QVariantMap record = HVAIUsageDerived(UDict(value));
        const QVariantMap counts = UDict(record.value("counts"));
        if (!counts.isEmpty()) ++reported;
        if (counts.contains("input") && counts.contains("output")) ++complete;
        for (const QString& key : summed)
            if (counts.contains(key)) totals.insert(key, totals.value(key).toULongLong() + U(counts, key));
        // Only records with both figures enter the hit rate. Input 1000 with cached 250, plus
        // input 500 with no cache figure, gives 250 / 1000 = 0.25, although the input total is
        // 1500.
        if (counts.contains("input") && counts.contains("cachedInput")) {
            ++cacheKnown;
            denominator += U(counts, "input");
            cached += U(counts, "cachedInput");
        }
        // A NUL cannot occur in either id, so the pair is one text.
        sessions.insert(fw::Str(record.value("project")) + QChar(0) + fw::Str(record.value("session")));
    }
    totals.insert("requests", quint64(records.size()));
    totals.insert("reported", reported);
    totals.insert("complete", complete);
    totals.insert("sessions", quint64(sessions.size()));
    totals.insert("cacheKnown", cacheKnown);
    totals.insert("cacheDenominator", denominator);
    if (denominator) totals.insert("cacheHitRate", double(cached) / double(denominator));
    return totals;
}

}  // namespace hvai
