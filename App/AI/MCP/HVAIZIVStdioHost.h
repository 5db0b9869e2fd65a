#pragma once
// Local MCP servers run as the Linux runtime's raw stdio processes.

namespace hvai {

// Installs the runtime as the process host of local MCP servers when the
// bundled Linux environment is available.
void HVAIInstallZIVStdioHost();

}  // namespace hvai
