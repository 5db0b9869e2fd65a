// A conversation as a user has it, through the app's own launch: a general
// session opened from the "AI 会话" tab, the scripted model server as the
// provider, and what the agent does checked where it lands — the saved
// session, the project's files, its git history and the screen.
#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAIFloatingControls.h"
#include "App/AI/Chat/HVAIModelControls.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/Build/ToolRunner.h"
#include "Platform/Foundation/Defaults.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Runtime/HVAISubtaskPage.h"
#include "App/AI/Tools/HVAIToolSwitchPages.h"
#include "App/AI/Runtime/HVAIRunEvents.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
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

#include <QProcess>
#include <QRegularExpression>

#include <QFileInfo>

using namespace hvai;
using fwtest::ModelReply;

namespace {

class Journey : public chat_test::LaunchedChat {
protected:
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
    // Waits for the turn to end, approving every sheet it raises (and the
    // confirmation after it); answers how many sheets were approved.
    int runApproving(HVAIChat* chat, int ms = 240000, const std::function<bool()>& until = {}) {
        int approved = 0;
        SpinUntil([&] {
            if (presenter->topAlert() && presenter->topAlert()->title() == "确认执行所选操作？") presenter->tap("执行");
            auto* nav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
            auto* sheet = nav ? qobject_cast<HVAIApprovalView*>(nav->viewControllers().value(0)) : nullptr;
            if (sheet && chat->approvalController() == nav) {
                sheet->accept();
                ++approved;
            }
            return until ? until() : !chat->isRunning();
        }, ms);
        if (!until) SpinUntil([&] { return chat->renderSettled(); }, ms);
        return approved;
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

// Every event type the run loop can emit changes what the user sees or what
// is saved; none is dropped.
TEST_F(Journey, EveryRunEventTypeReachesTheChat) {
    HVAIChat* chat = open(NewSession("事件会话"));
    ASSERT_TRUE(chat);
    const QString projectRoot = QDir(fw::AppPaths::documents()).filePath("Projects/Bound");
    QDir().mkpath(projectRoot);
    auto lastMessage = [&] { return fw::Dict(chat->messages().value(chat->messages().size() - 1)); };
    auto record = [&](const QString& id) {
        for (const QVariant& v : chat->processRecords())
            if (fw::Str(v.toMap(), "id") == id) return v.toMap();
        return QVariantMap();
    };
    struct Case {
        QVariantMap event;
        std::function<void()> check;
    };
    const QVariantMap child{{"role", "user"}, {"content", "子任务结果：构建成功"}, {"messageID", "S1"}};
    const std::vector<Case> cases{
        {{{"type", "assistant_start"}, {"messageID", "A1"}},
         [&] { EXPECT_EQ(fw::Str(lastMessage(), "messageID"), "A1"); EXPECT_EQ(chat->statusText(), "正在响应"); }},
        {{{"type", "text"}, {"text", "你好"}}, [&] { EXPECT_EQ(fw::Str(lastMessage(), "content"), "你好"); }},
        {{{"type", "analysis_summary"}, {"text", "先想想"}}, [&] { EXPECT_EQ(chat->statusText(), "正在分析"); }},
        {{{"type", "status"}, {"message", "正在连接"}, {"streamStatus", QVariantMap{{"phase", "connect"}}}},
         [&] { EXPECT_EQ(chat->statusText(), "正在连接"); }},
        {{{"type", "usage"}, {"usage", QVariantMap{{"prompt_tokens", 120}, {"output_tokens", 7}, {"note", "x"}}}},
         [&] {
             const QVariantMap usage = fw::Dict(chat->session(), "lastProviderUsage");
             EXPECT_EQ(usage.value("prompt_tokens").toInt(), 120);
             EXPECT_EQ(usage.value("output_tokens").toInt(), 7);
             EXPECT_FALSE(usage.contains("note"));
         }},
        {{{"type", "tool_call"}, {"id", "t1"}, {"name", "read_file"}, {"arguments", QVariantMap{{"path", "a.c"}}}},
         [&] { EXPECT_EQ(fw::Str(record("t1"), "status"), "requested"); }},
        {{{"type", "tool_started"}, {"id", "t1"}, {"name", "read_file"}}, [&] { EXPECT_EQ(fw::Str(record("t1"), "status"), "running"); }},
        {{{"type", "tool_progress"}, {"id", "t1"}, {"progress", 0.5}, {"message", "一半"}},
         [&] { EXPECT_EQ(fw::Str(record("t1"), "summary"), "50% · 一半"); }},
        {{{"type", "waiting_approval"}}, [&] { EXPECT_EQ(chat->statusText(), "等待批准"); }},
        {{{"type", "vuze_capture_status"}, {"captureID", "c1"}, {"stage", "sent"}}, [&] { EXPECT_FALSE(chat->renderSettled()); }},
        {{{"type", "tool_result"}, {"id", "t1"}, {"name", "read_file"}, {"result", QVariantMap{{"content", "int a;"}}}},
         [&] {
             EXPECT_EQ(fw::Str(record("t1"), "status"), "completed");
             EXPECT_EQ(fw::Str(lastMessage(), "tool_call_id"), "t1");
         }},
        {{{"type", "context_usage"}, {"statistics", QVariantMap{{"estimatedTokens", 900}}}},
         [&] {
             EXPECT_EQ(fw::Dict(chat->session(), "contextStatistics").value("estimatedTokens").toInt(), 900);
             EXPECT_TRUE(fw::Dict(chat->session(), "lastProviderUsage").isEmpty());
         }},
        {{{"type", "agent_diagnostics"}, {"statistics", QVariantMap{{"rounds", 3}}}},
         [&] {
             EXPECT_EQ(fw::Dict(chat->session(), "agentDiagnostics").value("rounds").toInt(), 3);
             EXPECT_EQ(fw::Dict(fw::Dict(chat->session(), "contextStatistics"), "agentDiagnostics").value("rounds").toInt(), 3);
         }},
        {{{"type", "checkpoint"}, {"checkpoint", QVariantMap{{"schema", 1}, {"runID", "R1"}}}, {"durable", true}},
         [&] { EXPECT_EQ(fw::Str(fw::Dict(saved(chat), "runtimeCheckpoint"), "runID"), "R1"); }},
        {{{"type", "user_queued"}, {"message", QVariantMap{{"role", "user"}, {"content", "补充一句"}, {"messageID", "Q1"}}}, {"delivery", "steering"}},
         [&] { EXPECT_EQ(fw::Str(lastMessage(), "messageID"), "Q1"); EXPECT_EQ(chat->statusText(), "补充已接收 · 正在切换到最新要求"); }},
        {{{"type", "user_queue_consumed"}, {"messages", QVariantList{QVariantMap{{"role", "user"}, {"content", "只剩这条"}, {"messageID", "Q2"}}}}},
         [&] { ASSERT_EQ(chat->messages().size(), 1); EXPECT_EQ(fw::Str(lastMessage(), "messageID"), "Q2"); }},
        {{{"type", "workspace_bound"}, {"root", projectRoot}, {"projectID", "P-BOUND"}, {"name", "Bound"}},
         [&] { EXPECT_EQ(chat->root, projectRoot); EXPECT_EQ(fw::Str(saved(chat), "associatedProjectID"), "P-BOUND"); }},
        {{{"type", "permission_revoked"}}, [&] { EXPECT_TRUE(chat->permissionNeedsActivation()); }},
        {{{"type", "subtask_result"}, {"message", child}},
         [&] {
             EXPECT_EQ(fw::Str(lastMessage(), "messageID"), "S1");
             // The child's result is on screen after one layout, not two.
             const int commits = chat->rowCommits();
             EXPECT_TRUE(SpinUntil([&] { return chat->renderSettled(); }));
             EXPECT_EQ(chat->rowCommits(), commits + 1);
             bool shown = false;
             for (const QVariant& r : chat->displayed()) shown = shown || fw::Str(r.toMap(), "messageID") == "S1";
             EXPECT_TRUE(shown);
             bool stored = false;
             for (const QVariant& m : fw::Arr(saved(chat), "messages")) stored = stored || fw::Str(m.toMap(), "messageID") == "S1";
             EXPECT_TRUE(stored);
         }},
        {{{"type", "app_action_completed"}, {"action", "session_rename"}, {"result", QVariantMap{{"title", "改过的名字"}}}},
         [&] { EXPECT_EQ(fw::Str(saved(chat), "title"), "改过的名字"); }},
        {{{"type", "chat_control"}, {"action", "open_permissions"}},
         [&] {
             EXPECT_TRUE(SpinUntil([&] { return qobject_cast<HVAIPermissionControls*>(presenter->topViewController()) != nullptr; }));
             EXPECT_TRUE(chat->pendingChatControl().isEmpty());
             if (chat->presentedViewController()) chat->presentedViewController()->dismiss(false);
             SpinUntil([&] { return !chat->presentedViewController(); });
         }},
        {{{"type", "error"}, {"message", "连接断开"}},
         [&] {
             EXPECT_EQ(fw::Str(lastMessage(), "role"), "error");
             EXPECT_EQ(fw::Str(lastMessage(), "content"), "连接断开");
             EXPECT_EQ(fw::Str(saved(chat), "state"), "interrupted");
         }},
        {{{"type", "done"}, {"state", "stopped"}},
         [&] { EXPECT_EQ(chat->statusText(), "已手动停止 · 已完成的操作仍保留"); EXPECT_EQ(fw::Str(saved(chat), "state"), "stopped"); }},
    };
    QStringList covered;
    for (const Case& c : cases) {
        const QString type = fw::Str(c.event, "type");
        SCOPED_TRACE(type.toStdString());
        covered.append(type);
        SpinUntil([&] { return chat->renderSettled(); });
        chat->handleEvent(c.event);
        c.check();
    }
    QStringList declared = HVAIRunEventTypes();
    declared.sort();
    covered.sort();
    EXPECT_EQ(covered, declared) << "each event type the run loop emits has its case";
}

// The chat menu opens the agent's capabilities for this chat's project and
// session, and associates the session with a project of the app.
TEST_F(Journey, TheChatMenuReachesTheCapabilitiesOfItsOwnProjectAndSession) {
    const QString id = NewSession("能力会话");
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    const QString root = QDir(fw::AppPaths::documents()).filePath("Projects/Caps");
    QDir().mkpath(root);
    ASSERT_TRUE(fwk::JSONWrite(QVariantMap{{"name", "Caps"}}, root + "/Quillfold.json"));
    chat->handleEvent({{"type", "workspace_bound"}, {"root", root}, {"projectID", "P-CAPS"}, {"name", "Caps"}});
    auto* nav = chat->navigationController();
    ASSERT_TRUE(nav);

    chat->menu();
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_TRUE(presenter->top()->actions.contains("切换关联项目")) << presenter->top()->actions.join(',').toStdString();
    ASSERT_TRUE(presenter->tap("Agent 能力"));
    HVAIAgentSettings* page = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (page = qobject_cast<HVAIAgentSettings*>(nav->topViewController())) != nullptr; }));
    EXPECT_EQ(page->root, root);
    EXPECT_EQ(page->sessionID, id);
    Spin(30);
    shot("journey-capabilities");

    // Its child tasks are this session's, and the project's own tool
    // switches are one tap away.
    page->loadViewIfNeeded();
    page->reload();
    bool opened = false;
    for (size_t s = 0; s < page->sections().size() && !opened; ++s)
        for (size_t r = 0; r < page->sections()[s].rows.size() && !opened; ++r)
            if (page->sections()[s].rows[r].cell.text == QStringLiteral("构建任务")) {
                page->sections()[s].rows[r].onSelect();
                opened = true;
            }
    ASSERT_TRUE(opened);
    ASSERT_TRUE(presenter->tap("专用子任务"));
    HVAISubtaskPage* tasks = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (tasks = qobject_cast<HVAISubtaskPage*>(nav->topViewController())) != nullptr; }));
    EXPECT_EQ(tasks->session, id);
    nav->popViewController(false);
    ASSERT_TRUE(SpinUntil([&] { return nav->topViewController() == page; }));
    page->openToolSettings();
    ASSERT_TRUE(presenter->tap("当前项目工具"));
    HVAIWorkspaceToolSettings* switches = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (switches = qobject_cast<HVAIWorkspaceToolSettings*>(nav->topViewController())) != nullptr; }));
    EXPECT_EQ(switches->root, root);
    nav->popToViewController(chat, false);
    ASSERT_TRUE(SpinUntil([&] { return nav->topViewController() == chat; }));

    // Association lists the app's projects.
    chat->menu();
    ASSERT_TRUE(presenter->tap("切换关联项目"));
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "关联应用内项目"; }));
    EXPECT_TRUE(presenter->top()->actions.contains("Caps")) << presenter->top()->actions.join(',').toStdString();
    presenter->tap("取消");
}

namespace {

QString GitOut(const QString& root, const QStringList& args) {
    QProcess git;
    git.setWorkingDirectory(root);
    git.start("git", args);
    git.waitForFinished(30000);
    return QString::fromUtf8(git.readAllStandardOutput()).trimmed();
}

// The last proposal id a tool result handed the agent (it travels inside a
// JSON string of the request, so its quotes are escaped).
QByteArray LastProposal(const QByteArray& body) {
    static const QRegularExpression id(QStringLiteral(R"(proposal_id\\*"\s*:\s*\\*"([0-9A-Fa-f-]{36}))"));
    QString last;
    for (const QRegularExpressionMatch& m : id.globalMatch(QString::fromUtf8(body))) last = m.captured(1);
    return last.toUtf8();
}

}  // namespace

// One conversation from an empty general session to a committed fix: the
// agent creates a project, writes a file under approval, builds, reads the
// diagnostic, fixes it, builds again and commits; then it opens the model
// controls and switches the connection by tool call; last a child build
// task reports after the parent's turn has ended. Checked where a user
// would look: the saved session, the files, git history and the screen.
TEST_F(Journey, FromAnEmptySessionToACommittedFixWithControlsConnectionsAndAChildTask) {
    for (const char* tool : {"clang", "lld", "perl"})
        if (!QFileInfo::exists(fw::build::FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
    // A second connection the agent will switch to, and the author git needs.
    QVariantMap other = server->connection(fwtest::ModelWire::Chat, "second", "second-model");
    other["name"] = QStringLiteral("第二连接");
    ASSERT_TRUE(HVAIConnections::save(other, QStringLiteral("sk-second")));
    fw::Defaults::standard().set(QStringLiteral("GitAuthor"), QStringLiteral("Journey Tester"));
    fw::Defaults::standard().set(QStringLiteral("GitEmail"), QStringLiteral("journey@example.com"));

    const QString id = NewSession(QStringLiteral("从零到提交"));
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    const QString broken = QStringLiteral("#import <Foundation/Foundation.h>\n\nint JourneyValue(void) {\n    return undefined_symbol;\n}\n");
    server->play(ModelReply().call("c1", "create_project", R"({"name":"JourneyTweak","template":"objectivec"})"));
    server->play(ModelReply().call("f1", "create_file", QByteArray(R"({"path":"Test.m","content":)") +
                                                           fw::JSON::write(broken, fw::JSON::FragmentsAllowed) + "}"));
    server->play(ModelReply().call("b1", "build_project"));
    server->play(ModelReply().call("d1", "read_diagnostics"));
    server->play(ModelReply().call("p1", "propose_patch",
                                   R"({"edits":[{"path":"Test.m","before":"return undefined_symbol;","after":"return 42;"}]})"));
    server->play(ModelReply().callWith("p2", "apply_approved_patch",
                                       [](const QByteArray& body) { return "{\"proposal_id\":\"" + LastProposal(body) + "\"}"; }));
    server->play(ModelReply().call("b2", "build_project"));
    server->play(ModelReply().call("g0", "app_action", R"({"action":"git_initialize"})"));
    server->play(ModelReply().call("g1", "git_stage", R"({"paths":["Test.m","Quillfold.json"]})"));
    server->play(ModelReply().call("g2", "git_save_version", R"({"message":"修复 JourneyValue 的编译错误"})"));
    server->play(ModelReply().say("已创建项目、修复编译错误并提交。"));
    send(chat, "新建一个插件项目，写一个函数，构建并修好错误，然后提交");
    EXPECT_GE(runApproving(chat), 6);
    ASSERT_FALSE(chat->isRunning());
    auto answer = [&](const QString& call) { return toolAnswer(chat, call); };
    const QString root = QFileInfo(QDir(fw::AppPaths::documents()).filePath("Projects/JourneyTweak")).canonicalFilePath();
    ASSERT_FALSE(root.isEmpty()) << answer("c1").toStdString();
    EXPECT_EQ(QFileInfo(chat->root).canonicalFilePath(), root);
    // The first build failed on the written error, the diagnostic named it,
    // the fixed file built.
    EXPECT_TRUE(answer("b1").contains("\"success\":false")) << answer("b1").toStdString();
    EXPECT_TRUE(answer("d1").contains("undefined_symbol")) << answer("d1").toStdString();
    EXPECT_FALSE(answer("p2").contains("error")) << answer("p2").toStdString();
    EXPECT_TRUE(answer("b2").contains("\"success\":true")) << answer("b2").toStdString();
    EXPECT_TRUE(fw::Files::readFile(root + "/Test.m").contains("return 42;"));
    // Git history, as the git program reads it.
    EXPECT_EQ(GitOut(root, {"log", "-1", "--format=%s|%an"}), QStringLiteral("AI: 修复 JourneyValue 的编译错误|Journey Tester")) << answer("g2").toStdString();
    EXPECT_TRUE(GitOut(root, {"show", "--name-only", "--format=", "HEAD"}).split('\n').contains("Test.m"));
    // The saved session holds the whole turn.
    QVariantMap record = saved(chat);
    EXPECT_EQ(fw::Str(record, "state"), "completed");
    EXPECT_EQ(QFileInfo(fw::Str(record, "projectRoot")).canonicalFilePath(), root);
    int tools = 0;
    for (const QVariant& m : fw::Arr(record, "messages")) tools += fw::Str(m.toMap(), "role") == "tool";
    EXPECT_EQ(tools, 10);
    Spin(50);
    shot("journey-committed");

    // The agent opens the model controls, then switches the connection;
    // the next turn goes out on the connection it chose.
    server->play(ModelReply().call("m1", "app_action", R"({"action":"open_model_controls"})"));
    server->play(ModelReply().call("m2", "app_action", R"({"action":"select_connection","connection_id":"second"})"));
    server->play(ModelReply().say("已切换到第二连接。"));
    send(chat, "打开模型设置，然后换到第二连接");
    runApproving(chat, 30000, [&] { return qobject_cast<HVAIModelControls*>(presenter->topViewController()) != nullptr; });
    ASSERT_TRUE(qobject_cast<HVAIModelControls*>(presenter->topViewController())) << toolAnswer(chat, "m1").toStdString();
    shot("journey-model-controls");
    // The switch asks for approval; its sheet takes the controls' place.
    runApproving(chat, 60000);
    EXPECT_EQ(fw::Str(chat->selectedConnection(), "id"), "second");
    EXPECT_EQ(fw::Str(saved(chat), "connectionID"), "second");

    // A child build task: the parent's turn ends first, the child's result
    // arrives afterwards and lands in the saved conversation.
    server->play(ModelReply().call("s1", "subtask_task", R"({"action":"start","kind":"build","prompt":"列出本项目的构建记录"})"));
    server->play(ModelReply().say("子任务已开始。"));
    server->playFor(QStringLiteral("专用build子任务").toUtf8(), ModelReply().call("k1", "list_builds").stallingAfter(0));
    server->playFor(QStringLiteral("专用build子任务").toUtf8(), ModelReply().say("共有两次构建，最近一次成功。"));
    send(chat, "派一个子任务看看构建记录");
    runApproving(chat);
    EXPECT_EQ(fw::Str(saved(chat), "state"), "completed");
    int before = 0;
    for (const QVariant& m : fw::Arr(saved(chat), "messages")) before += fw::Str(m.toMap(), "content").startsWith(QStringLiteral("专用子任务 "));
    EXPECT_EQ(before, 0) << "the child is still held";
    server->releaseStalls();
    ASSERT_TRUE(SpinUntil([&] {
        for (const QVariant& m : chat->messages())
            if (fw::Str(m.toMap(), "content").startsWith(QStringLiteral("专用子任务 "))) return true;
        return false;
    }, 60000));
    bool stored = false;
    for (const QVariant& m : fw::Arr(saved(chat), "messages")) {
        const QString content = fw::Str(m.toMap(), "content");
        stored = stored || (content.startsWith(QStringLiteral("专用子任务 ")) && content.contains(QStringLiteral("最近一次成功")));
    }
    EXPECT_TRUE(stored);
    // The child asked the second connection's model: it runs on the
    // connection the parent uses now.
    bool childOnSecond = false;
    for (const fwtest::ModelRequest& r : server->requests())
        if (r.rawBody.contains(QStringLiteral("专用build子任务").toUtf8())) childOnSecond = childOnSecond || fw::Str(r.body, "model") == "second-model";
    EXPECT_TRUE(childOnSecond);
    SpinUntil([&] { return chat->renderSettled(); });
    Spin(50);
    shot("journey-child-result");
}

// What a send refuses before anything leaves: a session another client
// runs, a model removed in settings, content over 4 MB; the draft stays.
TEST_F(Journey, SendRefusalsKeepTheDraft) {
    HVAIChat* chat = open(NewSession("发送检查"));
    ASSERT_TRUE(chat);
    const int requests = server->requestCount();
    struct Case {
        const char* title;
        std::function<void()> arrange, undo;
        QString text;
    };
    const QString id = fw::Str(chat->session(), "id");
    const std::vector<Case> cases{
        {"远程任务进行中", [&] { HVAISetSessionLiveRun("general", id, true); }, [&] { HVAISetSessionLiveRun("general", id, false); },
         QStringLiteral("你好")},
        {"上下文较大",
         [&] { chat->addAttachments({QVariantMap{{"kind", "file"}, {"path", "big.log"}, {"bytes", 4194300}, {"sourceName", "big.log"}}}); },
         [&] { chat->removeAttachment(fw::Dict(chat->attachments().value(0))); }, QStringLiteral("看看这个日志")},
        {"重新选择模型",
         [&] {
             QVariantMap record = server->connection(fwtest::ModelWire::Chat);
             record["models"] = QVariantList{"scripted-large"};
             record["model"] = QStringLiteral("scripted-large");
             ASSERT_TRUE(HVAIConnections::save(record, QString()));
         },
         [] {}, QStringLiteral("你好")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        c.arrange();
        chat->input()->setPlainText(c.text);
        chat->sendTapped();
        ASSERT_TRUE(presenter->topAlert());
        EXPECT_EQ(presenter->topAlert()->title(), QString::fromUtf8(c.title));
        presenter->tap("好");
        EXPECT_EQ(chat->input()->toPlainText(), c.text);
        EXPECT_FALSE(chat->isRunning());
        c.undo();
    }
    EXPECT_EQ(server->requestCount(), requests) << "nothing was sent";
}

// An idle chat opened again after its project moved works in the new folder.
TEST_F(Journey, AnIdleChatOpenedAgainFollowsItsMovedProject) {
    const QString id = NewSession("搬家会话");
    HVAIChat* chat = open(id);
    ASSERT_TRUE(chat);
    const QString moved = QDir(fw::AppPaths::documents()).filePath("Projects/Moved");
    QDir().mkpath(moved);
    auto* opener = qobject_cast<HVAIChat*>(HVAIChatController(moved, "general", HVAICreateRuntime(moved, "general", nullptr), {}));
    ASSERT_TRUE(opener);
    const QVariantMap session{{"id", id}, {"projectName", "Moved"}, {"projectRoot", moved}, {"associatedProjectID", "P-MOVED"}};
    EXPECT_EQ(HVAIConfigureChat(opener, session, false, {}), chat) << "the open chat is handed back";
    EXPECT_EQ(chat->root, moved);
    EXPECT_EQ(chat->runtime->root(), moved);
    EXPECT_EQ(fw::Str(chat->session(), "projectName"), "Moved");
    chat->persist();
    EXPECT_EQ(fw::Str(saved(chat), "associatedProjectID"), "P-MOVED");
    delete opener;
}

// The header export share button of a row: an export that is gone says so.
TEST_F(Journey, SharingAnExportThatIsGoneSaysSo) {
    HVAIChat* chat = open(NewSession("导出会话"));
    ASSERT_TRUE(chat);
    chat->shareExport(QStringLiteral("8C0E2F4A-1111-4222-8333-944455556666"));
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), "导出文件已不存在");
    EXPECT_EQ(presenter->topAlert()->message(), "请让 AI 重新执行头文件导出。");
    presenter->tap("好");
}

// Rows are not laid out for a chat nobody sees; they are when it shows again.
TEST_F(Journey, AChatOffScreenWaitsWithItsRows) {
    HVAIChat* chat = open(NewSession("后台会话"));
    ASSERT_TRUE(chat);
    auto* nav = chat->navigationController();
    ASSERT_TRUE(nav);
    ASSERT_TRUE(SpinUntil([&] { return chat->renderSettled(); }));
    nav->pushViewController(new fw::ui::ViewController, false);
    ASSERT_TRUE(SpinUntil([&] { return !chat->view()->isVisible(); }));
    const int commits = chat->rowCommits();
    chat->handleEvent({{"type", "assistant_start"}, {"messageID", "A-off"}});
    chat->handleEvent({{"type", "text"}, {"text", "看不见的时候不排版"}});
    Spin(40);
    EXPECT_EQ(chat->rowCommits(), commits);
    EXPECT_FALSE(chat->renderSettled());
    nav->popToViewController(chat, false);
    ASSERT_TRUE(SpinUntil([&] { return chat->renderSettled() && chat->rowCommits() > commits; }));
    bool shown = false;
    for (const QVariant& r : chat->displayed()) shown = shown || fw::Str(r.toMap(), "messageID") == "A-off";
    EXPECT_TRUE(shown);
}
