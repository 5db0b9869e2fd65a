#pragma once
// The agent's sandbox tools carried out by the Linux runtime: the command
// tool, the six process tools and the file tool (declarations and calls).

#include "App/AI/Sandbox/HVAIZIVRuntime.h"

#include <QStringList>

namespace hvai {

// sandbox_process_{start,list,read,write,resize,stop}, in that order.
QVariantList HVAIZIVProcessSchemas();
// sandbox_execute.
QVariantMap HVAIZIVExecuteSchema();
// sandbox_import_attachment and sandbox_export_file (carried out by the run
// loop with the runtime's importFile and exportFile).
QVariantMap HVAIZIVImportSchema();
QVariantMap HVAIZIVExportSchema();
// Whether the runtime carries out a tool of that name.
bool HVAIZIVOwnsSandboxTool(const QString& name);
// Runs a tool call {name, arguments} for the session; the completion comes
// once, on the main queue.
void HVAIZIVRunSandboxTool(const QString& session, const QVariantMap& call, ZIVResultBlock completion);

}  // namespace hvai
