#pragma once
// Token usage as the providers report it, made comparable: one counts
// record per request with fixed key names, the figures derived from it, and
// the totals over any set of usage records. Pure functions.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace hvai {

// The raw count keys a usage record stores, in the order they are kept.
const QStringList& HVAIUsageCountKeys();

// One provider usage object (anything else reads as an empty one) as a
// counts record of the raw keys; only plausible token counts are kept.
QVariantMap HVAINormalizeUsage(const QVariant& usage, const QString& wire);

// A copy of the record whose counts are completed with the derived input,
// output and total; an impossible cache read is dropped and marked with
// `invalidCache`.
QVariantMap HVAIUsageDerived(const QVariantMap& record);

// Sums, request counts, distinct sessions and the cache hit rate.
QVariantMap HVAIUsageTotals(const QVariantList& records);

}  // namespace hvai
