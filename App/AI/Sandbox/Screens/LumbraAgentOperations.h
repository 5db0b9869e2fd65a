#pragma once
// The agent's Linux operations that the run loop does not carry out itself:
// the local-page preview and browser, the tool-set installs and the binary
// analysis, installed into the run loop with their declarations at launch.

namespace hvai {

void HVAIInstallSandboxOperations();

}  // namespace hvai
