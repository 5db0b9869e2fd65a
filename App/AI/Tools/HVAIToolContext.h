#pragma once
// What the agent can reach in one model round: the availability record the
// tool registry decides offered tools with, the attachment references a
// tool may use, and the remote service's status answer. Computed afresh on
// every call from the file system and the other services. Main thread.
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

// The attachment side's checks, installed by the attachments component: the
// local path of a snapshot record, and whether a directory grant id still
// opens its folder. Without them such references are not usable.
struct HVAIToolReferenceServices {
    std::function<std::optional<QString>(const QVariantMap& snapshot)> localPath;
    std::function<bool(const QString& grantID)> grantValid;
};
void HVAISetToolReferenceServices(HVAIToolReferenceServices services);

QVariantMap HVAIToolContext(const QString& root, const QString& sessionID, const QVariantMap& references,
                            bool hasBridge, bool hasApproval, bool readOnly);
QVariantMap HVAIToolValidReferences(const QVariantMap& references);
QVariantMap HVAIToolRemoteStatus();

}  // namespace hvai
