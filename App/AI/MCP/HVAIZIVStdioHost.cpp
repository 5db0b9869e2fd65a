/*
 * Connects the local-server transport's process interface to the shared Linux runtime. The adapter
 * keeps no state of its own: each call goes straight to the runtime singleton, and answers come
 * back through the caller's completion.
 */
#include "App/AI/MCP/HVAIZIVStdioHost.h"

#include "App/AI/MCP/HVAIZIVMCPTransport.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"

namespace hvai {

namespace {

class ZIVStdioHost final : public HVAIMCPStdioHost {
public:
    void open(const QString& path, const QStringList& arguments, const QVariantMap& environment, const QString& session,
              std::function<void(const std::optional<QString>&, const fw::Error&)> completion) override {
        HVAIZIVRuntime::shared().openStdio(path, arguments, environment, session,
                                           [completion](const QString& id, const fw::Error& error) {
                                               // The runtime reports a process by its id string,
                                               // while the interface signals "no process" with an
                                               // empty optional, so an empty id becomes nullopt and
                                               // the error is passed along beside it.
                                               completion(id.isEmpty() ? std::nullopt : std::optional<QString>(id), error);
                                           });
    }
    void exchange(const QString& processID, const std::optional<QByteArray>& input, const QString& session,
                  std::function<void(const std::optional<QVariantMap>&, const fw::Error&)> completion) override {
        // A call without input still goes through as zero bytes, which lets the caller collect
        // output without writing.
        HVAIZIVRuntime::shared().stdio(processID, input.value_or(QByteArray()), session,
                                       [completion](const std::optional<QVariantMap>& chunk, const fw::Error& error) {
                                           completion(chunk, error);
                                       });
    }
    bool isRunning(const QString& processID, const QString& session) override {
        return HVAIZIVRuntime::shared().isStdioRunning(processID, session);
    }
    void close(const QString& processID, const QString& session) override { HVAIZIVRuntime::shared().closeStdio(processID, session); }
};

}  // namespace

void HVAIInstallZIVStdioHost() {
    // Without the runtime nothing is set, so a host installed earlier stays in place.
    if (HVAIZIVRuntime::available()) HVAISetMCPStdioHost(std::make_shared<ZIVStdioHost>());
}

}  // namespace hvai
