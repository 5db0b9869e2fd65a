#pragma once
// What the agent can reach in one model round: the availability record the
// tool registry decides offered tools with, the attachment references a
// tool may use, and the remote service's status answer. Computed afresh on
// every call from the file system and the other services. Main thread.
#include <QString>
#include <QVariantList>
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
// The attachment side's checks over the attachments component (snapshots
// and folder grants), installed at launch.
void HVAIInstallToolReferenceServices();

// The MCP client's tools of a session and their approval records, installed
// with the client's share of the run loop. Without them no MCP tool is named.
struct HVAIToolMCPServices {
    std::function<QVariantList(const QString& session)> schemas;
    std::function<std::optional<QVariantMap>(const QString& name, const QString& session)> approvalInfo;
};
void HVAISetToolMCPServices(HVAIToolMCPServices services);

QVariantMap HVAIToolContext(const QString& root, const QString& sessionID, const QVariantMap& references,
                            bool hasBridge, bool hasApproval, bool readOnly);
QVariantMap HVAIToolValidReferences(const QVariantMap& references);
QVariantMap HVAIToolRemoteStatus();

}  // namespace hvai
