#pragma once
// The services browser jobs use on the phone: the editor's workspace
// adapter on one owner context per device and project (project selection,
// builds and their live state, project creation) and the AI actions:
// session lists and records, the saved models, and messages sent into an
// agent run whose events, approvals and end reach the job the browser polls.
#include "App/Remote/LBRemoteWorkspace.h"

namespace lb {

LBRemoteWorkspace::Services LBRemoteWorkspaceServices();
// Lends the agent run loop the VUZE plugin's context, liveness and commands.
void LBRemoteInstallVuzeForAgent();

}  // namespace lb
