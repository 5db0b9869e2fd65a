#pragma once
// The app's MCP client: the registry of imported servers (mcp.json, header
// and environment values only in the keychain), JSON-RPC over Streamable
// HTTP or a local process's standard streams, tool discovery, the tools
// offered to a chat session under generated names, tool calls with
// confirmation for everything not declared read-only, per-session
// enablement, allowed tools and an in-memory audit of the last 100
// messages. Main thread only, except where said.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace hvai {

inline const QString kMCPKeychainService = QStringLiteral("com.brantlow.lumbra.mcp.headers.v1");

// An error of "Holvane.AI" with code 470.
fw::Error MCPError(const QString& message);
// The model-facing name of a server's tool.
QString ToolName(const QVariantMap& server, const QVariantMap& tool);
// A host that counts as local for plain HTTP.
bool LocalMCPHost(const QString& host);
// A host on this device only (loopback).
bool LoopbackMCPHost(const QString& host);

class HVAIMCPExchange;
class HVAIZIVMCPTransport;

class HVAIMCP {
public:
    using Completion = std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>;

    static HVAIMCP& shared();
    // Test seam: forget everything and load the registry of the current
    // container again.
    static void resetForTesting();
    ~HVAIMCP();

    // Registry.
    QVariantList servers() const;
    std::optional<QVariantMap> server(const QString& id) const;
    bool importJSON(const QString& text, fw::Error* error = nullptr);
    void remove(const QString& id);
    bool setEnvironment(const QVariantMap& environment, const QString& id, fw::Error* error = nullptr);
    QVariantMap diagnostics(const QString& id, const QString& session) const;
    void cancelServer(const QString& id);
    void closeLocal(const QString& id);
    static bool validLocal(const QVariantMap& object);
    static bool validEnvironment(const QVariant& object);
    // Plain HTTP to a host off this device carries the stored headers only
    // once the user confirmed it for the server; the confirmation is kept
    // with the server until it is imported again.
    static bool needsPlainHTTPConfirmation(const QVariantMap& server);
    bool confirmPlainHTTP(const QString& id, fw::Error* error = nullptr);

    // Wire.
    void rpc(const QVariantMap& server, const QString& method, const std::optional<QVariantMap>& params, bool notification,
             Completion completion);

    // Discovery and exposure.
    void discover(const QString& id, const QString& session, bool launchApproved, Completion completion);
    QVariantList schemas(const QString& session);
    std::optional<QVariantMap> approvalInfo(const QString& name, const QString& session);

    // Calls.
    void call(const QString& name, const QVariantMap& arguments, const QString& session, bool approved, Completion completion);

    // Sessions, permissions, audit.
    static bool availableTool(const QVariantMap& tool);
    static bool readOnlyTool(const QVariantMap& tool);
    bool enabled(const QString& id, const QString& session) const;
    void setEnabled(bool on, const QString& id, const QString& session);
    bool setAllowed(bool allowed, const QString& tool, const QString& id, fw::Error* error = nullptr);
    QVariantList auditForSession(const std::optional<QString>& session) const;
    void cancelSession(const std::optional<QString>& session);

    // What the wire side keeps (read by the pages and tests).
    QVariantList tools(const QString& id) const { return tools_.value(id); }
    QString wireSession(const QString& id) const { return wireSessions_.value(id); }
    QString wireVersion(const QString& id) const { return wireVersions_.value(id); }
    const QVariantList& audit() const { return audit_; }
    QMap<QString, std::shared_ptr<HVAIZIVMCPTransport>>& localTransports() { return localTransports_; }

private:
    HVAIMCP();
    bool persist(const QVariantList& records, fw::Error* error);
    void discoverServer(const QVariantMap& server, Completion completion);
    void discoverPage(const QVariantMap& server, const QString& cursor, QVariantList collected, QSet<QString> seen,
                      Completion completion);
    void appendAudit(const QVariantMap& server, const QString& method, double startedAt, const std::optional<QVariantMap>& result,
                     const fw::Error& error);
    void moduleChanged();

    mutable std::recursive_mutex lock_;
    QVariantList records_;
    QVariantList audit_;
    struct ExchangeEntry {
        std::shared_ptr<HVAIMCPExchange> exchange;
        QString session;
        QString server;
    };
    QMap<QString, ExchangeEntry> exchanges_;
    QMap<QString, QVariantList> tools_;
    QMap<QString, QSet<QString>> sessions_;
    QMap<QString, QString> wireSessions_;
    QMap<QString, QString> wireVersions_;
    QMap<QString, std::shared_ptr<HVAIZIVMCPTransport>> localTransports_;
    fw::ObserverToken registryObserver_ = 0;
};

}  // namespace hvai
