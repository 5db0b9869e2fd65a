/*
 * Fills the run loop's sandbox service record with small closures that pass each operation on to
 * the shared Linux runtime or to the preview functions. The closures capture nothing, and the
 * runtime is looked up when an operation runs, not when they are installed. The six that take a
 * completion move it into the call they make and never invoke it themselves, so the result comes
 * from the callee.
 */
#include "App/AI/Sandbox/Screens/LumbraAgentOperations.h"

#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVSandboxTools.h"
#include "App/AI/Sandbox/Screens/LumbraPreview.h"

#include <QUrl>

namespace hvai {

void HVAIInstallSandboxOperations() {
    HVProjectAIRuntime::updateSandboxService([](HVProjectAIRuntime::SandboxService& s) {
        // Decided at every round: a tool set that became available is offered.
        s.schemas = [] { return HVAIZIVOperationSchemas(); };
        s.preview = [](const QString& process, int port, const QString& path, const QString& session,
                       HVProjectAIRuntime::ResultCompletion done) {
            HVAIZIVRuntime::shared().preview(process, port, path, session, std::move(done));
        };
        s.readPreview = [](const QVariantMap& info, const QString& session, HVProjectAIRuntime::ResultCompletion done) {
            HVAIZIVReadPreview(info, session, std::move(done));
        };
        s.browserAction = [](const QVariantMap& arguments, const QString& session, HVProjectAIRuntime::ResultCompletion done) {
            HVAIZIVBrowserAction(arguments, session, std::move(done));
        };
        s.installDeveloperTools = [](const QString& session, HVProjectAIRuntime::ResultCompletion done) {
            HVAIZIVRuntime::shared().installDeveloperTools(session, std::move(done));
        };
        s.installReverseTools = [](const QString& session, HVProjectAIRuntime::ResultCompletion done) {
            HVAIZIVRuntime::shared().installReverseTools(session, std::move(done));
        };
        // The file arrives as a plain path and is turned into a file URL here. Parsing it as URL
        // text instead would cut a name such as "a#b" at the "#".
        s.analyzeBinaryFile = [](const QString& file, const QVariantMap& arguments, const QString& session,
                                 HVProjectAIRuntime::ResultCompletion done) {
            HVAIZIVRuntime::shared().analyzeBinaryFile(QUrl::fromLocalFile(file), arguments, session, std::move(done));
        };
    });
}

}  // namespace hvai
