#pragma once
// Which AI sessions have a run in progress in this process. The chat and the
// remote workspace mark a session while its run is active; the store uses
// the marks to tell a run still going from one cut off by the end of an
// earlier process. In memory only: every process starts with none.

#include <QString>

namespace hvai {

// Adds (live) or removes one mark of the session. An empty project id
// stands for "general". Marks are counted: each client that runs the session
// (a chat, a remote client) holds one, and the session stays live until the
// last one is removed.
void HVAISetSessionLiveRun(const QString& projectID, const QString& sessionID, bool live);
bool HVAISessionHasLiveRun(const QString& projectID, const QString& sessionID);
bool HVAIHasLiveRuns();

}  // namespace hvai
