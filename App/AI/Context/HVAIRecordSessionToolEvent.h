#pragma once
// Turns the run events of a remotely driven session into the session's
// tool-call records, the job the chat screen does for local runs.
#include <QVariantMap>

namespace hvai {

// True when a process record was written.
bool HVAIRecordSessionToolEvent(QVariantMap& session, const QVariantMap& event);

}  // namespace hvai
