#pragma once
// The bridge between the VUZE inspector plugin (a paired device that
// publishes a live report of the target app and polls for commands) and the
// agent's sessions (which read that report as context and send operations).
// It keeps the latest report per device, binds sessions to a device's
// report, queues commands per device, hands them to the polling plugin and
// routes the replies back. All state lives on its own serial queue;
// completions arrive on the main thread, once per command.
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace lb {

using LBVuzeReport = QVariantMap;

// Domain "Lumbra.VUZE", code 1.
fw::Error LBVuzeError(const QString& message);

class LBVuzeBridge {
public:
    using Completion = std::function<void(const std::optional<QVariantMap>& result, const std::optional<fw::Error>& error)>;

    static constexpr int kMaxCommandsPerDevice = 8;
    static constexpr int kMaxCommands = 32;

    static LBVuzeBridge& shared();
    LBVuzeBridge();
    LBVuzeBridge(const LBVuzeBridge&) = delete;
    LBVuzeBridge& operator=(const LBVuzeBridge&) = delete;

    // {"bundleID", "className", "expiresAt"} of the stored report.
    std::optional<QVariantMap> publish(const QVariantMap& body, const QString& device, fw::Error* error);
    void bindSession(const QString& session, const QString& device);
    std::optional<LBVuzeReport> contextForSession(const QString& session);
    bool hasContextForSession(const QString& session);
    bool hasLiveAgentForSession(const QString& session);
    void enqueue(const QString& session, const QString& operation, const QVariant& arguments, Completion completion);
    // The oldest waiting command of the device in the plugin's form, or {}.
    QVariantMap next(const QString& device);
    bool reply(const QVariantMap& body, const QString& device, fw::Error* error);
    // No device: every device.
    void revokeDevice(const std::optional<QString>& device);

    static bool longOperation(const QString& operation);
    static bool knownOperation(const QString& operation);

    // Tests: the clock and the waits of long and short operations.
    std::function<double()> now;
    double longWait = 120, shortWait = 20;

private:
    struct Command {
        QVariantMap record;  // id, device, sessionID, operation, arguments, expiresAt
        Completion completion;
    };
    bool live(const QVariantMap& binding) const;
    void complete(const QString& id, const std::optional<QVariantMap>& result, const std::optional<fw::Error>& error);

    fw::SerialQueue queue_{QStringLiteral("com.lumbra.vuze-context")};
    QVariantMap devices_, sessions_, heartbeats_;
    QMap<QString, Command> commands_;
    QStringList order_;
};

}  // namespace lb
