#pragma once
// The files an AI session left behind (attachments, header dumps, staged
// binaries, pictures, files made or changed by finished tool calls, build
// results, sandbox exports and the project folder), as one sorted list,
// each entry with its local path when the item still exists; or the inside
// of one folder resource. Reads the record and the file system only.
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

// Lookups owned by other parts of the app. The attachment store lookup has
// a built-in default; the sandbox export lookup finds nothing until the
// Linux runtime installs it.
struct HVAISessionResourceLookups {
    // An attachment snapshot → the path of its stored copy.
    std::function<std::optional<QString>(const QVariantMap& snapshot)> attachmentLocalPath;
    // A finished sandbox_export_file result and the session id → the exported file.
    std::function<std::optional<QString>(const QVariantMap& result, const QString& sessionID)> sandboxExport;
};
void HVAISetSessionResourceLookups(HVAISessionResourceLookups lookups);

QVariantList HVAISessionResourceIndex(const QVariantMap& record, const QString& root,
                                      const std::optional<QString>& folder = std::nullopt,
                                      const std::optional<QString>& boundary = std::nullopt,
                                      const std::optional<QString>& messageID = std::nullopt);

// The display name of a folder (or entry) from its last path component.
QString HVAIAttachmentFolderName(const QString& path);

}  // namespace hvai
