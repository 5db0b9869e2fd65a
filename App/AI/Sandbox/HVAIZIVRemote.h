#pragma once
// Whether a browser paired over the local network may drive the Linux
// processes of an AI session, and the gate every terminal request of such a
// device passes: a device only ever reaches processes it started itself in
// a session whose grant is open. Grants live in memory and end with the app.

#include "App/AI/Sandbox/HVAIZIVRuntime.h"

namespace hvai {

inline const QString kZIVRemoteErrorDomain = QStringLiteral("Lumbra.Remote.Terminal");

class HVAIZIVRemote {
public:
    static bool allowed(const QString& session);
    // Withdrawing stops the processes that devices started in the session.
    static void setAllowed(bool allowed, const QString& session);
    // "status", "start" {command, columns, rows}, "read" {process_id,
    // offset}, "write" {process_id, input}, "resize" {process_id, columns,
    // rows}, "stop" {process_id}. Main queue.
    static void perform(const QString& operation, const QVariantMap& arguments, const QString& session, const QString& device,
                        ZIVResultBlock completion);
    // One device's processes stop and its answers in flight are voided; an
    // empty device means every device (and every grant closes).
    static void revokeDevice(const QString& device);
};

}  // namespace hvai
