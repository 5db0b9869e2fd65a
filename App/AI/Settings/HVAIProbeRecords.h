#pragma once
// A capability test's outcome as the stored test record of the connection,
// the connection's capability map updated, saved and announced; and the
// texts every test page shows (titles, states, values, the copyable
// report). Main thread only.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString HVAIProbeResultChanged = QStringLiteral("HVAIProbeResultChanged");

QVariantMap HVAIRecordProbeResult(QVariantMap& connection, const QString& capability, const std::optional<QVariantMap>& result,
                                  const std::optional<fw::Error>& error);
QString HVAIProbeReport(const QVariantMap& record, const QString& capability);
QString HVProbeTitle(const QString& capability);
QString HVProbeState(const QString& state);
QString HVValue(const QVariant& value);

}  // namespace hvai
