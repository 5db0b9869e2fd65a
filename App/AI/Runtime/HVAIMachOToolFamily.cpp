/*
 * Fills the Mach-O slots of HVProjectAIRuntime's neighbour services with lambdas that forward to
 * the binary stage and class-dump functions, so the work starts when a slot is called, not at
 * installation.
 */
#include "App/AI/Runtime/HVAIMachOToolFamily.h"

#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "App/MachO/bridge/HVAIClassDumpTools.h"

namespace hvai {

void HVAIInstallMachOToolFamily() {
    HVProjectAIRuntime::updateNeighbourServices([](HVProjectAIRuntime::NeighbourServices& n) {
        n.binarySchemas = [] { return HVAIBinarySchemas(); };
        n.obfuscationSchemas = [] { return HVAIObfuscationSchemas(); };
        n.binaryExecute = [](const QString& id, const QVariantMap& arguments, fw::Error* error) {
            return HVAIBinaryExecute(id, arguments, error);
        };
        n.classDumpExecute = [](const QString& input, const std::function<bool()>& cancelled,
                                const std::function<void(const QString&, double)>& progress, fw::Error* error) {
            // The job polls the token; the run's stop is seen at each report.
            fw::Progress token(100);
            // Captures the token by reference and swaps the argument order, fraction first here
            // and message first in progress. Both objects live in this call's frame, so they must
            // not be used after it returns.
            auto report = [&](double fraction, const QString& message) {
                if (cancelled && cancelled()) token.cancel();
                if (progress) progress(message, fraction);
            };
            // Catches a stop made before the first report; the job then begins with a cancelled
            // token.
            if (cancelled && cancelled()) token.cancel();
            return HVAIClassDumpExecute(input, &token, report, error);
        };
        n.classDumpRead = [](const QString& job, const QVariantMap& arguments, fw::Error* error) {
            return HVAIClassDumpRead(job, arguments, error);
        };
    });
}

}  // namespace hvai
