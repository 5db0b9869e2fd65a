/*
 * Builds the message list for a request while keeping its beginning identical from call to call
 * for as long as possible. The members remember the last accepted call: a digest per source
 * message, the messages sent for them and a digest of the settings. If the new transcript only
 * extends the old one, the frozen messages are reused and the new ones appended; near the budget a
 * fresh projection replaces them. Transient messages follow at the end and are never remembered.
 */
#include "App/AI/Context/HVAIContextSessionProjection.h"

#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIContextReferences.h"

namespace hvai {

using context::Digest;
using context::JSONText;

std::optional<QVariantList> HVAIContextSessionProjection::project(const QVariantList& messages,
                                                                  const QVariantList& transient,
                                                                  const std::optional<QVariantMap>& connection,
                                                                  const std::optional<QVariantList>& schemas,
                                                                  QVariantMap* statistics, fw::Error* error) {
    const qint64 budget = qint64(HVAIContextProjection::budgetKiB()) * 1024;
    QVariantList replayed, replayedTransient;
    QStringList digests;
    for (const QVariant& m : messages) {
        if (m.typeId() != QMetaType::QVariantMap) continue;  // as the request projection does
        const QVariantMap wire = ReplayMessage(m.toMap(), connection);
        replayed.append(wire);
        // Digests and replayed messages grow in step, so one index serves both. Hashing the
        // replayed form makes a change count only if it alters what is sent.
        digests.append(Digest(JSONText(wire)));
    }
    for (const QVariant& m : transient)
        if (m.typeId() == QMetaType::QVariantMap) replayedTransient.append(ReplayMessage(m.toMap(), connection));
    const QString configuration = Digest(JSONText(QVariantMap{{"budget", budget},
                                                              {"connection", connection.value_or(QVariantMap())},
                                                              {"schemas", schemas.value_or(QVariantList())}}));

    // The size test also keeps the loop below within digests.
    bool reusable = configuration == configurationDigest_ && digests.size() >= sourceDigests_.size() &&
                    frozenMessages_.has_value();
    for (qsizetype i = 0; reusable && i < sourceDigests_.size(); ++i) reusable = sourceDigests_[i] == digests[i];
    // The frozen list may differ in length from its source, so the new part is cut by the digest
    // count: after 10 known messages out of 12, the last two are appended.
    QVariantList base = reusable ? *frozenMessages_ + replayed.mid(sourceDigests_.size()) : replayed;
    QVariantList candidate = base + replayedTransient;

    QVariantMap stats;
    bool checkpoint = false;
    // Acting at 85 percent, 222822 of 262144 bytes, leaves room for later calls to append to the
    // new base before the next checkpoint.
    if (Measure(candidate, schemas) > budget * 85 / 100) {
        QVariantMap stable = connection.value_or(QVariantMap());
        stable.insert(QStringLiteral("_stableProjection"), true);
        QVariantMap projectionStats;
        // Starts from the full transcript, not the frozen copy, so references are not made from
        // already shortened messages. Transient messages are not passed in, hence the second
        // measurement below.
        const auto projected = HVAIContextProjection::project(messages, stable, schemas, &projectionStats, error);
        if (!projected) {
            if (statistics) *statistics = projectionStats;
            return std::nullopt;
        }
        checkpoint = true;
        base = *projected;
        candidate = base + replayedTransient;
        stats = projectionStats;
    }
    const qint64 after = Measure(candidate, schemas);
    stats.insert("beforeTextJSONBytes", Measure(replayed, schemas));
    stats.insert("afterTextJSONBytes", after);
    stats.insert("budgetBytes", budget);
    // Half the byte count, rounded up: 1001 bytes give 501.
    stats.insert("estimatedTextTokens", (after + 1) / 2);
    stats.insert("estimateOnly", true);
    stats.insert("imageTokensIncluded", false);
    stats.insert("afterCompositionBytes", Composition(candidate, schemas));
    stats.insert("blockedBeforeRequest", qint64(after > budget ? 1 : 0));
    stats.insert("projectionPrefixReused", qint64(reusable && !checkpoint ? 1 : 0));
    stats.insert("projectionCheckpoint", checkpoint);
    stats.insert("projectionCheckpointCount", qulonglong(checkpointCount_ + (checkpoint ? 1 : 0)));
    stats.insert("contextPolicyVersion", qint64(278));
    if (statistics) *statistics = stats;
    if (after > budget) {
        fw::fail(error, kContextErrorDomain, 1,
                 QStringLiteral("上下文和本轮环境信息超过保护预算；完整记录已保留，请提高保护值或减少本轮输入。"));
        return std::nullopt;
    }
    // Reached only on success, so a refused request leaves the remembered state as it was. These
    // three members describe one call and must change together.
    sourceDigests_ = digests;
    frozenMessages_ = base;
    configurationDigest_ = configuration;
    if (checkpoint) ++checkpointCount_;
    if (!base.isEmpty()) {
        // Marks the last message before the transient ones. The mark goes into candidate after
        // base was stored, so the frozen copy stays free of it.
        QVariantMap boundary = candidate[base.size() - 1].toMap();
        boundary.insert(QStringLiteral("_cacheBoundary"), true);
        candidate[base.size() - 1] = boundary;
    }
    return candidate;
}

}  // namespace hvai
