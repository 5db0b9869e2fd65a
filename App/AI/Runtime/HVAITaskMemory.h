#pragma once
// Task memory: the older history of a long run folded by the run's own
// model into one summary kept on the boundary message
// (`localTaskMemory`). Requests then show the covered history as one
// "[LUMBRA_TASK_MEMORY]" message. Pure functions; the run loop drives the
// summary requests. Message numbers count the non-system messages from 0.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

QString HVAIMemoryJSON(const QVariant& object);
QString HVAIMemoryHash(const QString& text);
qint64 HVAIMemorySize(const QVariant& value);
qint64 HVAIMemoryBoundary(const QVariantList& messages);
QVariantList HVAIMemoryChunks(const QVariantList& messages, qint64 coveredThrough, qint64 boundary, qint64 pageBytes);
QString HVAIMemoryCompactOutput(const QString& output, qint64 messageIndex, QVariantMap& registry);
QString HVAIMemoryPrefixHash(const QVariantList& messages, qint64 boundary);
std::optional<QVariantMap> HVAIMemoryValid(const QVariantList& messages);
// The view requests are projected from (also installed as the context
// projection's memory projection).
QVariantList HVAITaskMemoryProjection(const QVariantList& messages);
QString HVAIMemoryPrompt();
qint64 HVAIMemoryBoundaryForBudget(const QVariantList& messages, qint64 budget);
QVariantList HVAIMemoryCompactionChunks(const QVariantList& messages, qint64 coveredThrough, qint64 boundary, qint64 pageBytes,
                                        qint64* omitted);

struct HVAIMemoryLimits {
    qint64 budget, summaryCap, pageSize, leastNew;
    static HVAIMemoryLimits forBudget(qint64 budget);
};

}  // namespace hvai
