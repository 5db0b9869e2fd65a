#pragma once
// What the chat's page tests share: a fresh defaults store and keychain,
// and the scripted model server saved as the current connection.
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include "tests/App/Home/HomeFixture.h"
#include "tests/support/ScriptedModelServer.h"

#include <memory>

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

// The real launch with the scripted model server as the chosen connection,
// and a general session's chat opened from the "AI 会话" tab.
class LaunchedChat : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        server = std::make_unique<fwtest::ScriptedModelServer>();
        ASSERT_TRUE(UseScriptedConnection(*server, {"scripted-large"}));
    }
    void TearDown() override {
        server.reset();
        HomeTest::TearDown();
        fw::SecretStore::setStandard(nullptr);
    }
    // The launch, the AI tab, and a session opened as a notification would.
    hvai::HVAIChat* open(const QString& sessionID) {
        if (!tabs) launch();
        if (!tabs) return nullptr;
        FWKOpenAIConversation(tabs, sessionID, "general");
        hvai::HVAIChat* chat = nullptr;
        // In a wide window the chat opens beside the list (the split's detail).
        SpinUntil([&] {
            chat = hvai::HVAIOpenChat("general", sessionID);
            return chat && !chat->isLoading() && chat->view()->isVisible();
        });
        return chat;
    }
    void send(hvai::HVAIChat* chat, const QString& text) {
        chat->input()->setPlainText(text);
        chat->sendTapped();
        // Attachments are resolved first; the turn starts after that.
        SpinUntil([&] { return !chat->isLoading(); });
    }

    std::unique_ptr<fwtest::ScriptedModelServer> server;
};

}  // namespace chat_test
