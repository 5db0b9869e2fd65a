#pragma once
// The request projection: turns the saved transcript into the message list
// actually sent, within the local byte budget. The transcript is never
// changed; old tool arguments and results, whole old tool batches and long
// old replies are replaced in the sent copy by references that the
// read_context tool pages back, and a request that still does not fit is
// refused before anything is sent. Class methods only, no state.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

inline const QString kContextErrorDomain = QStringLiteral("Lumbra.Context");
inline const QString kContextBudgetKey = QStringLiteral("HVAIContextBudgetKiB");
inline const QString kWorkingSetMarker = QStringLiteral("[LUMBRA_WORKING_SET]");
inline const QString kTaskMemoryMarker = QStringLiteral("[LUMBRA_TASK_MEMORY]");

class HVAIContextProjection {
public:
    HVAIContextProjection() = delete;

    // The wire messages to send, or nothing (error set) when the request is
    // refused; the statistics are delivered either way.
    static std::optional<QVariantList> project(const QVariantList& messages, const std::optional<QVariantMap>& connection,
                                               const std::optional<QVariantList>& schemas, QVariantMap* statistics,
                                               fw::Error* error);
    static std::optional<QVariantList> project(const QVariantList& messages, const std::optional<QVariantList>& schemas,
                                               QVariantMap* statistics, fw::Error* error) {
        return project(messages, std::nullopt, schemas, statistics, error);
    }

    // The budget setting in KiB (64-16384, 256 when unset or unusable).
    static quint64 budgetKiB();
    static bool setBudgetKiB(quint64 kib);
    // Whether an offload marker occurs in a value (copied back by a model).
    static bool containsPlaceholder(const QVariant& value);

    // The read_context declaration and its two entry points.
    static QVariantMap schema();
    static std::optional<QVariantMap> read(const QVariantMap& arguments, const QVariantList& messages, fw::Error* error);
    static std::optional<QVariantMap> read(const QVariantMap& arguments, const QVariantList& messages,
                                           const QVariantList& visibleMessages, fw::Error* error);

    // The plain-text context usage report of the chat.
    static QString usageReport(const QVariantMap& statistics, const QVariantMap& providerUsage);
};

// The task-memory projection of the run loop: leaves out the messages a
// valid task memory covers. The run loop owns task memory; until it
// installs its projection here, the transcript passes unchanged.
using HVAIMemoryProjectionHook = std::function<QVariantList(const QVariantList& messages)>;
void HVAISetMemoryProjection(HVAIMemoryProjectionHook hook);
QVariantList HVAIMemoryProjection(const QVariantList& messages);

// One stored message as it goes to the given connection: provider items
// only back to the connection, model and protocol that produced them. The
// counter, when given, grows by the bytes left out.
QVariantMap ReplayMessage(const QVariantMap& message, const std::optional<QVariantMap>& connection,
                          qint64* omitted = nullptr);
// A message with only the keys that go on the wire.
QVariantMap WireMessage(const QVariantMap& message);
// Text JSON size of a request: {"messages": M, "tools": S}, images counted
// as their number only.
qint64 Measure(const QVariantList& messages, const std::optional<QVariantList>& schemas);
// Byte make-up of a request by role, schemas and framing.
QVariantMap Composition(const QVariantList& messages, const std::optional<QVariantList>& schemas);

// Compact count of tokens ("1.23K", "1.5M"), "未报告" for anything else.
QString HVAITokenCountString(const QVariant& value);

}  // namespace hvai
