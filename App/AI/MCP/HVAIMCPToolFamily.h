#pragma once
// Hands the agent's run loop the MCP tools of its chat session: their
// declarations each round, the confirmation of calls that are not
// read-only, and the calls themselves.

namespace hvai {

void HVAIInstallMCPToolFamily();

}  // namespace hvai
