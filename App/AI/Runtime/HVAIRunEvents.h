#pragma once
// The types of run event (`HVAIRunEvent`, a dictionary with a "type") the
// run loop hands its owner. Every owner that shows a run (the chat) handles
// each of them; a new type is added here first.
#include <QStringList>

namespace hvai {

inline const QStringList& HVAIRunEventTypes() {
    static const QStringList types{
        // The reply as it streams.
        "assistant_start", "text", "analysis_summary", "status", "usage",
        // Tool calls.
        "tool_call", "tool_started", "tool_progress", "tool_result", "waiting_approval", "vuze_capture_status",
        // Context and recovery.
        "context_usage", "agent_diagnostics", "checkpoint",
        // Corrections queued into a run.
        "user_queued", "user_queue_consumed",
        // What the run changed around it.
        "workspace_bound", "permission_revoked", "subtask_result", "app_action_completed", "chat_control",
        // The end of a turn.
        "error", "done"};
    return types;
}

}  // namespace hvai
