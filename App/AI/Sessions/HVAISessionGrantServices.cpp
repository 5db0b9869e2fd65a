/*
 * Connects the directory grant services, which the attachment preview and session files pages
 * call, to the attachment functions behind them.
 */
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Sessions/HVAISentAttachments.h"

namespace hvai {

void HVAIInstallDirectoryGrantServices() {
    HVAIDirectoryGrantServices services;
    // Validation only needs a yes or no, so the reference is read with the "validate" action and
    // the result itself is dropped.
    services.validate = [](const QVariantMap& reference, fw::Error* error) {
        return HVAIReadDirectoryReference(reference, {{QStringLiteral("action"), QStringLiteral("validate")}}, error).has_value();
    };
    services.folder = [](const QVariantMap& reference, fw::Error* error) { return HVAIDirectoryBrowserURL(reference, error); };
    services.revoke = [](const QVariantMap& item, fw::Error* error) { return HVAIRevokeDirectory(item, error); };
    HVAISetDirectoryGrantServices(std::move(services));
}

}  // namespace hvai
