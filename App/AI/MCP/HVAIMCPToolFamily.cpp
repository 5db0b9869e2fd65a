/*
 * Connects the project runtime to HVAIMCP by filling an MCPService with callbacks that forward to
 * the shared instance, each passing on the session it was given.
 */
#include "App/AI/MCP/HVAIMCPToolFamily.h"

#include "App/AI/MCP/HVAIMCP.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"

namespace hvai {

void HVAIInstallMCPToolFamily() {
    HVProjectAIRuntime::MCPService service;
    // The shared instance is looked up on each call, so nothing is captured here.
    service.schemas = [](const QString& session) { return HVAIMCP::shared().schemas(session); };
    service.approvalInfo = [](const QString& name, const QString& session) { return HVAIMCP::shared().approvalInfo(name, session); };
    service.call = [](const QString& name, const QVariantMap& arguments, const QString& session, bool approved,
                      HVProjectAIRuntime::ResultCompletion completion) {
        // `approved` is passed through unchanged; the lambda hands result and error to the
        // runtime's completion as they come.
        HVAIMCP::shared().call(name, arguments, session, approved,
                               [completion](const std::optional<QVariantMap>& result, const fw::Error& error) { completion(result, error); });
    };
    service.cancelSession = [](const QString& session) { HVAIMCP::shared().cancelSession(session); };
    HVProjectAIRuntime::setMCPService(std::move(service));
}

}  // namespace hvai
