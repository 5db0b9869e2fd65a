#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Tools/HVAIToolContext.h"

namespace hvai {

void HVAIInstallToolReferenceServices() {
    HVAIToolReferenceServices services;
    services.localPath = [](const QVariantMap& snapshot) { return HVAIAttachmentLocalPath(snapshot); };
    // A grant is usable while its record opens the very folder the user
    // chose (same file and device numbers, still a folder).
    services.grantValid = [](const QString& grantID) {
        return HVAIReadDirectoryReference({{QStringLiteral("directoryGrant"), grantID}}, {{QStringLiteral("action"), QStringLiteral("validate")}})
            .has_value();
    };
    HVAISetToolReferenceServices(std::move(services));
}

}  // namespace hvai
