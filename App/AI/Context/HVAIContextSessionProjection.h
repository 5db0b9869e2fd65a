#pragma once
// Keeps the start of every model request byte-identical from round to
// round, so a provider's prompt cache can reuse it: once a projected list
// was sent, later rounds reuse it (the frozen prefix) and only append the
// session messages that are new, while the connection, the schemas, the
// budget and the earlier messages stay the same. Past 85 % of the budget a
// full request projection runs again (a checkpoint) and becomes the new
// frozen prefix. One instance per runtime and session, main thread only.
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

class HVAIContextSessionProjection {
public:
    std::optional<QVariantList> project(const QVariantList& messages, const QVariantList& transient,
                                        const std::optional<QVariantMap>& connection,
                                        const std::optional<QVariantList>& schemas, QVariantMap* statistics,
                                        fw::Error* error);

    QStringList sourceDigests() const { return sourceDigests_; }
    std::optional<QVariantList> frozenMessages() const { return frozenMessages_; }
    QString configurationDigest() const { return configurationDigest_; }
    quint64 checkpointCount() const { return checkpointCount_; }

private:
    QStringList sourceDigests_;
    std::optional<QVariantList> frozenMessages_;
    QString configurationDigest_;
    quint64 checkpointCount_ = 0;
};

}  // namespace hvai
