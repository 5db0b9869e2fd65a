#pragma once
// The user's model-provider connections: records in the user defaults, API
// keys and custom header values only in the keychain, the default
// connection and the per-project choice.

#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

inline const QString kConnectionsKey = QStringLiteral("HVAI.Connections.v1");
inline const QString kDefaultConnectionKey = QStringLiteral("HVAI.DefaultConnection.v1");
inline const QString kProjectConnectionsKey = QStringLiteral("HVAI.ProjectConnections.v1");
inline const QString kConnectionKeyService = QStringLiteral("com.brantlow.holvane.ai.connection.v1");
inline const QString kConnectionHeadersService = QStringLiteral("com.brantlow.holvane.ai.headers.v1");
inline const QString kOAuthService = QStringLiteral("com.brantlow.lumbra.ai.oauth.v1");

class HVAIConnections {
public:
    HVAIConnections() = delete;

    static QVariantList all();
    // The API key ("" for an empty id, no item, a failed read or non-UTF-8 data).
    static QString secret(const QString& connectionID);
    static std::optional<QVariantMap> customHeaders(const QString& connectionID, fw::Error* error = nullptr);
    // key: nullopt keeps the stored key, "" deletes it, text replaces it.
    static bool save(const QVariantMap& record, const std::optional<QString>& key, fw::Error* error = nullptr);
    static void remove(const QString& connectionID);
    static std::optional<QVariantMap> effectiveForProject(const QString& projectID = QString());
    static void setConnection(const QString& connectionID, const QString& projectID = QString());
};

}  // namespace hvai
