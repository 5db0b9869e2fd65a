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
// The host of the resource server the tool archives come from ("" when
// the resource list names none).
QString HVAIZIVResourceHost();
// The declarations of the operations carried out beyond the runtime's own
// tools, in this order: sandbox_install_tools (while the developer tool set
// is available), sandbox_reverse (while the reverse tool set is),
// sandbox_browser and sandbox_preview.
QVariantList HVAIZIVOperationSchemas();
// Whether the runtime carries out a tool of that name.
bool HVAIZIVOwnsSandboxTool(const QString& name);
// Runs a tool call {name, arguments} for the session; the completion comes
// once, on the main queue.
void HVAIZIVRunSandboxTool(const QString& session, const QVariantMap& call, ZIVResultBlock completion);

}  // namespace hvai
