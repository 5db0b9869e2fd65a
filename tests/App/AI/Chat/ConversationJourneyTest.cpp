// A conversation as a user has it, through the app's own launch: a general
// session opened from the "AI 会话" tab, the scripted model server as the
// provider, and what the agent does checked where it lands — the saved
// session, the project's files, its git history and the screen.
#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"

#include "tests/App/AI/Chat/ChatTestSupport.h"
#include "tests/App/Home/HomeFixture.h"
#include "tests/support/ScriptedModelServer.h"

#include <QFileInfo>

using namespace hvai;
using fwtest::ModelReply;

namespace {

class Journey : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        server = std::make_unique<fwtest::ScriptedModelServer>();
        ASSERT_TRUE(chat_test::UseScriptedConnection(*server, {"scripted-large"}));
    }
    void TearDown() override {
        server.reset();
        HomeTest::TearDown();
        fw::SecretStore::setStandard(nullptr);
    }
    HVAIChat* open(const QString& sessionID) {
        if (!tabs) launch();
        if (!tabs) return nullptr;
        FWKOpenAIConversation(tabs, sessionID, "general");
        HVAIChat* chat = nullptr;
        SpinUntil([&] {
            chat = HVAIOpenChat("general", sessionID);
            return chat && !chat->isLoading() && chat->view()->isVisible();
        });
        return chat;
    }
    void send(HVAIChat* chat, const QString& text) {
        chat->input()->setPlainText(text);
        chat->sendTapped();
        SpinUntil([&] { return !chat->isLoading(); });
    }
    // Approves the sheet on top (and its confirmation when one follows).
    bool approve(HVAIChat* chat) {
        if (!SpinUntil([&] { return presenter->topViewController() && chat->approvalController(); }, 30000)) return false;
        auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
        auto* sheet = nav ? qobject_cast<HVAIApprovalView*>(nav->viewControllers().value(0)) : nullptr;
        if (!sheet) return false;
        sheet->accept();
        if (presenter->topAlert() && presenter->topAlert()->title() == "确认执行所选操作？") presenter->tap("执行");
        return true;
    }
    bool waitDone(HVAIChat* chat, int ms = 60000) {
        const bool ok = SpinUntil([&] { return !chat->isRunning(); }, ms);
        return SpinUntil([&] { return chat->renderSettled(); }, ms) && ok;
    }
    static QString toolAnswer(HVAIChat* chat, const QString& callID) {
        for (const QVariant& v : chat->messages())
            if (fw::Str(v.toMap(), "tool_call_id") == callID) return fw::Str(v.toMap(), "content");
        return {};
    }
    // The session as the store has it on disk.
    static QVariantMap saved(HVAIChat* chat) {
        chat->flush();
        return HVAISessions::loadSession(fw::Str(chat->session(), "id"), "general").value_or(QVariantMap());
    }

    std::unique_ptr<fwtest::ScriptedModelServer> server;
};

QString NewSession(const QString& title = QStringLiteral("旅程会话")) {
    return fw::Str(HVAISessions::create("general", title), "id");
}

}  // namespace

// The agent's project creation records a save from the git queue; git
// automation hears of it on the main thread and the app keeps running. The
// Logos template ships its folder.
TEST_F(Journey, ALogosProjectCreatedFromAGeneralChatIsSavedAndBoundWithoutStoppingTheApp) {
    HVAIChat* chat = open(NewSession());
    ASSERT_TRUE(chat);
    server->play(ModelReply().call("c1", "create_project", R"({"name":"旅程项目","template":"logos"})"));
    server->play(ModelReply().say("项目已创建。"));
    send(chat, "新建一个插件项目");
    ASSERT_TRUE(approve(chat));
    ASSERT_TRUE(waitDone(chat));
    const QString root = QDir(fw::AppPaths::documents()).filePath("Projects/旅程项目");
    ASSERT_TRUE(QFileInfo(root + "/Quillfold.json").isFile()) << toolAnswer(chat, "c1").toStdString();
    // The Logos template's own folder came with it.
    EXPECT_TRUE(fw::Files::readFile(root + "/Tweak.xm").contains("%hook UIViewController"));
    EXPECT_EQ(fw::Strings(fwk::Config(root).value("sources")), QStringList{"Tweak.xm"});
    const QVariantMap state = fw::JSON::read(fw::Files::readFile(root + "/.tessary-state.json")).toMap();
    EXPECT_GT(fw::Num(state, "lastSaved"), 0);
    // The chat works in the new project from now on, and says so on disk.
    EXPECT_EQ(QFileInfo(chat->root).canonicalFilePath(), QFileInfo(root).canonicalFilePath());
    const QVariantMap record = saved(chat);
    EXPECT_EQ(QFileInfo(fw::Str(record, "projectRoot")).canonicalFilePath(), QFileInfo(root).canonicalFilePath());
    EXPECT_FALSE(fw::Str(record, "associatedProjectID").isEmpty());
    // The saved handler's work (git automation) ran on the main queue.
    Spin(50);
    EXPECT_EQ(fw::Str(record, "state"), "completed");
}
