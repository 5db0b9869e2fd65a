#pragma once
// What the chat's page tests share: a fresh defaults store and keychain,
// and the scripted model server saved as the current connection.
#include "App/AI/Providers/HVAIConnections.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include "tests/support/ScriptedModelServer.h"

namespace chat_test {

// The server's chat connection with further models, saved and chosen.
inline bool UseScriptedConnection(const fwtest::ScriptedModelServer& server, const QVariantList& models = {}) {
    fw::Defaults::resetStandardForTesting();
    fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
    QVariantMap record = server.connection(fwtest::ModelWire::Chat);
    if (!models.isEmpty()) record["models"] = models;
    if (!hvai::HVAIConnections::save(record, QStringLiteral("sk-test"))) return false;
    hvai::HVAIConnections::setConnection(record.value("id").toString());
    return true;
}

}  // namespace chat_test
