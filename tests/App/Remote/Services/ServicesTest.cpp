// Browser jobs that reach the phone's own services: project tools through
// the agent's toolbox with the browser's confirmation in place of the
// approval sheet, and AI sessions whose messages run in the agent, with the
// run's approvals confirmed from the browser.
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Tools/HVAIBuildCache.h"
#include "App/Editor/EditorServices.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "App/Remote/LBVuzeBridge.h"
#include "App/Remote/Services/LBRemoteWorkspaceServices.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace lb;

namespace {

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        root = fw::AppPaths::documents() + "/Projects/Tweak";
        fw::Files::removeRecursively(root);
        QDir().mkpath(root + "/Sources");
        ASSERT_TRUE(fw::Files::writeAtomically(root + "/Sources/Tweak.x", "%hook SpringBoard\n%end\n"));
        // Project identities and the editor's build listing as the launch
        // installs them.
        fwk::TessaryEditorServices editor = fwk::TessaryServices();
        editor.projectID = [](const QString& r) { return hvai::HVAIProjectID(r); };
        editor.projectBuilds = [](const QString& r, const QString& documents) { return hvai::HVAIProjectBuilds(r, documents); };
        fwk::TessarySetEditorServices(editor);
        fw::Defaults::standard().set("GitAuthor", "Remote Tester");
        fw::Defaults::standard().set("GitEmail", "tester@example.com");
        ws.services = LBRemoteWorkspaceServices();
        ws.stopRun = ws.services.stopRun;
        ws.projectList = [] { return fwk::HVAIInternalProjects(); };
        project = fwk::HVAIInternalProjects().value(0).toMap().value("id").toString();
        ASSERT_FALSE(project.isEmpty());
    }
    void TearDown() override {
        queue.sync([&] { ws.stop(); });
        Spin(100);
    }
    QVariantMap record(const QString& id) {
        QVariantMap r;
        queue.sync([&] { r = ws.record(id).value_or(LBRemoteJob()); });
        return r;
    }
    bool settled(const QString& id) {
        const QString state = record(id).value("state").toString();
        return state != "running" && !state.isEmpty();
    }
    QVariantMap run(const QString& action, const QVariantMap& arguments) {
        QVariantMap view;
        queue.sync([&] { view = ws.submit({{"action", action}, {"projectID", project}, {"arguments", arguments}}, "D1"); });
        if (view.contains("error")) return view;
        const QString id = view.value("id").toString();
        SpinUntil([&] { return settled(id); }, 30000);
        return record(id);
    }
    QVariantMap confirm(const QVariantMap& job, bool accepted = true) {
        const QString id = job.value("id").toString();
        EXPECT_EQ(job.value("state").toString(), "awaiting_confirmation") << job.value("error").toString().toStdString();
        queue.sync([&] { ws.confirm(id, job.value("nonce").toString(), accepted, "D1"); });
        SpinUntil([&] { return settled(id); }, 30000);
        return record(id);
    }
    static QString error(const QVariantMap& job) { return job.value("error").toString(); }

    QString root, project;
    fw::SerialQueue queue{"test.remote.services"};
    LBRemoteWorkspace ws{queue};
};

}  // namespace

TEST_F(Services, ProjectToolsAskTheBrowserBeforeTheyChangeAnything) {
    EXPECT_EQ(confirm(run("git_init", {})).value("state").toString(), "completed");
    const QVariantMap listed = run("files", {});
    ASSERT_EQ(listed.value("state").toString(), "completed") << error(listed).toStdString();
    EXPECT_TRUE(fw::JSON::write(listed.value("result")).contains("Sources")) << fw::JSON::write(listed.value("result")).constData();
    const QVariantMap found = run("search", {{"query", "SpringBoard"}});
    EXPECT_EQ(found.value("state").toString(), "completed") << error(found).toStdString();
    EXPECT_TRUE(fw::JSON::write(found.value("result")).contains("Tweak.x"));

    // A new file is a plan the browser confirms; declined, nothing is written.
    const QVariantMap declined = confirm(run("new_file", {{"path", "Sources/A.m"}, {"content", "int a;\n"}}), false);
    EXPECT_EQ(declined.value("state").toString(), "cancelled");
    EXPECT_FALSE(QFile::exists(root + "/Sources/A.m"));
    const QVariantMap parked = run("new_file", {{"path", "Sources/A.m"}, {"content", "int a;\n"}});
    EXPECT_FALSE(parked.value("confirmation").toMap().isEmpty());
    EXPECT_EQ(confirm(parked).value("state").toString(), "completed");
    EXPECT_EQ(fw::Files::readFile(root + "/Sources/A.m"), "int a;\n");

    EXPECT_EQ(confirm(run("git_stage", {{"paths", QVariantList{"Sources/A.m", "Sources/Tweak.x"}}})).value("state").toString(), "completed");
    const QVariantMap committed = confirm(run("git_commit", {{"message", "From the browser"}}));
    EXPECT_EQ(committed.value("state").toString(), "completed") << error(committed).toStdString();
    const QVariantMap history = run("git_history", {});
    EXPECT_TRUE(fw::JSON::write(history.value("result")).contains("From the browser")) << fw::JSON::write(history).constData();
    EXPECT_EQ(run("git_branches", {}).value("result").toMap().value("branches").toList().size(), 1);

    // Editor tools go through the workspace adapter, which opens the project for the device.
    const QVariantMap builds = run("builds", {});
    EXPECT_EQ(builds.value("state").toString(), "completed") << error(builds).toStdString();
}

TEST_F(Services, ProjectCreationWaitsForTheBrowser) {
    QVariantMap view;
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    const QVariantMap arguments{{"name", "FromBrowser"}, {"template", "objectivec"}};
    queue.sync([&] { view = ws.submit({{"action", "create_project"}, {"arguments", arguments}}, "D1"); });
    const QString id = view.value("id").toString();
    SpinUntil([&] { return settled(id); }, 10000);
    const QVariantMap parked = record(id);
    EXPECT_EQ(parked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("在电脑创建项目"));
    EXPECT_FALSE(QFile::exists(fw::AppPaths::documents() + "/Projects/FromBrowser"));
    const QVariantMap created = confirm(parked);
    ASSERT_EQ(created.value("state").toString(), "completed") << error(created).toStdString();
    EXPECT_TRUE(QFile::exists(fw::AppPaths::documents() + "/Projects/FromBrowser/Quillfold.json"));
    bool listed = false;
    for (const QVariant& p : fwk::HVAIInternalProjects())
        listed = listed || p.toMap().value("root").toString().endsWith("/Projects/FromBrowser");
    EXPECT_TRUE(listed);
    fw::Files::removeRecursively(fw::AppPaths::documents() + "/Projects/FromBrowser");
}

TEST_F(Services, SessionsAndTheRefusalsOfASentMessage) {
    EXPECT_EQ(run("ai_sessions", {}).value("result").toMap().value("sessions").toList().size(), 0);
    const QVariantMap created = run("ai_create", {});
    EXPECT_EQ(created.value("result").toMap().value("title").toString(), QStringLiteral("VUZE 新会话"));
    const QVariantMap named = run("ai_create", {{"name", QString(40, QChar(u'名'))}});
    EXPECT_EQ(named.value("result").toMap().value("title").toString(), QString(30, QChar(u'名')));
    const QString sessionID = created.value("result").toMap().value("id").toString();
    EXPECT_EQ(run("ai_read", {{"sessionID", sessionID}}).value("result").toMap().value("id").toString(), sessionID);
    EXPECT_EQ(error(run("ai_read", {})), QStringLiteral("会话不存在"));
    EXPECT_EQ(error(run("ai_rename", {})), QStringLiteral("AI 操作无效"));
    EXPECT_EQ(run("ai_sessions", {}).value("result").toMap().value("sessions").toList().size(), 2);

    const QString badText = QStringLiteral("请输入不含凭据的消息，最多 64000 字符");
    EXPECT_EQ(error(run("ai_send", {{"text", QString(64001, 'a')}})), badText);
    EXPECT_EQ(error(run("ai_send", {{"text", ""}})), badText);
    EXPECT_EQ(error(run("ai_send", {{"text", "-----BEGIN RSA PRIVATE KEY-----\nabc"}})), badText);
    EXPECT_EQ(error(run("ai_send", {{"text", "hi"}, {"sessionID", "6F1C7A3E-0000-4000-8000-000000000000"}})),
              QStringLiteral("会话不存在，未创建替代会话"));
    EXPECT_EQ(error(run("ai_send", {{"text", "hi"}})), QStringLiteral("模型已移除或未配置，请重新选择电脑中已保存的模型"));
    EXPECT_EQ(run("ai_sessions", {}).value("result").toMap().value("sessions").toList().size(), 2);  // nothing made
}

TEST_F(Services, TerminalOperationsNeedASessionOfTheProjectAndChangesAConfirmation) {
    const QString refused = QStringLiteral("请选择当前项目的真实会话后访问终端");
    EXPECT_EQ(error(run("terminal_status", {})), refused);
    EXPECT_EQ(error(run("terminal_status", {{"sessionID", "6F1C7A3E-0000-4000-8000-000000000000"}})), refused);
    const QString sessionID = run("ai_create", {}).value("result").toMap().value("id").toString();
    // The runtime answers at once for a status (the phone opened no terminal access here).
    const QVariantMap status = run("terminal_status", {{"sessionID", sessionID}});
    EXPECT_NE(status.value("state").toString(), "awaiting_confirmation");
    EXPECT_NE(error(status), refused);
    const QVariantMap start = run("terminal_start", {{"sessionID", sessionID}, {"command", "sh"}});
    EXPECT_EQ(start.value("state").toString(), "awaiting_confirmation");
    EXPECT_EQ(start.value("confirmation").toMap().value("summary").toString(), QStringLiteral("执行已获电脑会话授权的 Linux 终端操作"));
    EXPECT_EQ(start.value("confirmation").toMap().value("operation").toString(), "start");
    EXPECT_EQ(confirm(start, false).value("state").toString(), "cancelled");
}

TEST_F(Services, StandingVUZEGrantOfASession) {
    const QString sessionID = run("ai_create", {}).value("result").toMap().value("id").toString();
    ASSERT_FALSE(sessionID.isEmpty());
    EXPECT_EQ(error(run("vuze_tool_permission", {{"sessionID", "nope"}})), QStringLiteral("请先创建或选择当前项目的会话"));
    EXPECT_EQ(run("vuze_tool_permission", {{"sessionID", sessionID}}).value("result").toMap(),
              (QVariantMap{{"sessionID", sessionID}, {"enabled", false}, {"scope", "conversation"}}));
    EXPECT_EQ(error(run("vuze_tool_permission", {{"sessionID", sessionID}, {"enabled", "yes"}})), QStringLiteral("VUZE 权限开关无效"));
    const QVariantMap asked = run("vuze_tool_permission", {{"sessionID", sessionID}, {"enabled", true}});
    EXPECT_EQ(asked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("授权本会话全部 VUZE 工具"));
    EXPECT_TRUE(confirm(asked).value("result").toMap().value("enabled").toBool());
    // Granted once: turning it on again asks nothing; turning it off needs no confirmation.
    EXPECT_EQ(run("vuze_tool_permission", {{"sessionID", sessionID}, {"enabled", true}}).value("state").toString(), "completed");
    EXPECT_FALSE(run("vuze_tool_permission", {{"sessionID", sessionID}, {"enabled", false}}).value("result").toMap().value("enabled").toBool());
}

TEST_F(Services, AnAgentRunAsksTheBrowserToApproveItsEditsAndStreamsItsAnswer) {
    fwtest::ScriptedModelServer server;
    QVariantMap connection = server.connection(fwtest::ModelWire::Chat);
    ASSERT_TRUE(hvai::HVAIConnections::save(connection, QStringLiteral("sk-test")));
    hvai::HVAIConnections::setConnection(connection.value("id").toString());
    server.play(fwtest::ModelReply().call("call_1", "create_file", R"({"path":"Sources/Agent.m","content":"int agent;\n"})"));
    server.play(fwtest::ModelReply().say(QStringLiteral("已创建 ")).say("Sources/Agent.m"));

    const QVariantMap waiting = run("ai_send", {{"text", QStringLiteral("新建 Agent.m")}, {"reasoningEffort", "auto"}});
    ASSERT_EQ(waiting.value("state").toString(), "awaiting_confirmation") << error(waiting).toStdString();
    EXPECT_TRUE(fw::JSON::write(waiting.value("confirmation")).contains("Agent.m"));
    EXPECT_FALSE(QFile::exists(root + "/Sources/Agent.m"));
    const QString sessionID = waiting.value("sessionID").toString();
    EXPECT_FALSE(sessionID.isEmpty());
    // The session is live: a second message to it is refused meanwhile.
    EXPECT_EQ(error(run("ai_send", {{"text", "again"}, {"sessionID", sessionID}})), QStringLiteral("会话正在电脑或其他客户端运行，请等待结束"));

    const QVariantMap done = confirm(waiting);
    ASSERT_EQ(done.value("state").toString(), "completed") << error(done).toStdString();
    EXPECT_EQ(fw::Files::readFile(root + "/Sources/Agent.m"), "int agent;\n");
    EXPECT_EQ(done.value("text").toString(), QStringLiteral("已创建 Sources/Agent.m"));
    const QVariantList events = done.value("events").toList();
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().toMap().value("type").toString(), "done");
    EXPECT_EQ(events.last().toMap().value("sequence").toULongLong(), done.value("eventSequence").toULongLong());
    EXPECT_EQ(done.value("result").toMap().value("sessionID").toString(), sessionID);

    const auto session = hvai::HVAISessions::loadSession(sessionID, project);
    ASSERT_TRUE(session);
    EXPECT_NE(session->value("state").toString(), "streaming");
    EXPECT_GT(session->value("remoteRevision").toULongLong(), 1u);
    EXPECT_EQ(session->value("title").toString(), QStringLiteral("新建 Agent.m"));
    EXPECT_EQ(server.requestCount(), 2);
    hvai::HVAIConnections::remove(connection.value("id").toString());
}

TEST_F(Services, ABuildFromTheBrowserRunsOnThePhoneAndOffersItsPackage) {
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    const QString bundle = fw::AppPaths::bundleRoot();
    if (!QFileInfo::exists(bundle + "/SampleObjectiveC/Sample.m")) GTEST_SKIP() << "no sample project in the bundle";
    fw::Files::removeRecursively(root);
    QProcess cp;
    cp.start("cp", {"-R", bundle + "/SampleObjectiveC", root});
    ASSERT_TRUE(cp.waitForFinished(20000));
    project = fwk::HVAIInternalProjects().value(0).toMap().value("id").toString();

    const QVariantMap parked = run("build", {});
    EXPECT_EQ(parked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("使用本机 Clang / LLD 构建当前项目"));
    const QString id = parked.value("id").toString();
    queue.sync([&] { ws.confirm(id, parked.value("nonce").toString(), true, "D1"); });
    SpinUntil([&] { return record(id).value("state").toString() != "running"; }, 300000);
    const QVariantMap built = record(id);
    ASSERT_EQ(built.value("state").toString(), "completed") << fw::JSON::write(built).left(2000).constData();
    const QVariantMap result = built.value("result").toMap();
    EXPECT_EQ(result.value("success").toInt(), 1);
    const QString buildID = result.value("buildID").toString();
    QString deb;
    for (const QVariant& a : result.value("artifacts").toList())
        if (a.toMap().value("name").toString().endsWith(".deb")) deb = a.toMap().value("name").toString();
    ASSERT_FALSE(deb.isEmpty()) << fw::JSON::write(result).constData();
    const QVariantMap link = run("artifact_download", {{"buildID", buildID}, {"name", deb}});
    EXPECT_EQ(link.value("result").toMap().value("name").toString(), deb) << error(link).toStdString();
    LBRemoteReply served;
    queue.sync([&] { served = ws.download(link.value("result").toMap().value("url").toString().section('/', -1), "D1"); });
    QProcess info;
    info.start("dpkg-deb", {"--info", served.value("filePath").toString()});
    ASSERT_TRUE(info.waitForFinished(20000));
    EXPECT_TRUE(info.readAllStandardOutput().contains("Architecture: iphoneos-arm64"));
    for (const QVariantMap& bad : {QVariantMap{{"buildID", buildID}, {"name", "../" + deb}},
                                   QVariantMap{{"buildID", buildID}, {"name", "notes.txt"}},
                                   QVariantMap{{"buildID", "Build-6F1C7A3E-0000-4000-8000-000000000000"}, {"name", deb}}})
        EXPECT_EQ(error(run("artifact_download", bad)), QStringLiteral("构建产物不属于当前项目"));
}

namespace {

// A model connection of the scripted server, saved as the phone's current one.
struct ScriptedConnection {
    ScriptedConnection() {
        record = server.connection(fwtest::ModelWire::Chat);
        EXPECT_TRUE(hvai::HVAIConnections::save(record, QStringLiteral("sk-test")));
        hvai::HVAIConnections::setConnection(record.value("id").toString());
    }
    ~ScriptedConnection() { hvai::HVAIConnections::remove(record.value("id").toString()); }
    fwtest::ScriptedModelServer server;
    QVariantMap record;
};

}  // namespace

TEST_F(Services, BuildSettingsProposalsApplyOnlyAfterTheirOwnConfirmation) {
    ASSERT_TRUE(fwk::FWKPrepareImportedProject(root, "Tweak", nullptr));
    const QByteArray before = fw::Files::readFile(root + "/Quillfold.json");
    const QVariantMap config = run("config", {});
    ASSERT_EQ(config.value("state").toString(), "completed") << error(config).toStdString();
    EXPECT_FALSE(config.value("result").toMap().value("effectiveSettings").toMap().isEmpty());

    // The proposal itself needs no confirmation; its patch always does.
    const QVariantMap proposed = run("settings", {{"cxxStandard", "c++20"}});
    ASSERT_EQ(proposed.value("state").toString(), "awaiting_confirmation") << error(proposed).toStdString();
    EXPECT_TRUE(fw::JSON::write(proposed.value("confirmation")).contains("Quillfold.json"))
        << fw::JSON::write(proposed.value("confirmation")).constData();
    EXPECT_EQ(confirm(proposed, false).value("state").toString(), "cancelled");
    EXPECT_EQ(fw::Files::readFile(root + "/Quillfold.json"), before);

    const QVariantMap applied = confirm(run("settings", {{"cxxStandard", "c++20"}}));
    ASSERT_EQ(applied.value("state").toString(), "completed") << error(applied).toStdString();
    EXPECT_EQ(fw::JSON::read(fw::Files::readFile(root + "/Quillfold.json")).toMap().value("cxxStandard").toString(), "c++20");
    EXPECT_EQ(run("config", {}).value("result").toMap().value("effectiveSettings").toMap().value("cxxStandard").toString(), "c++20");
    EXPECT_EQ(error(run("settings", {{"cxxStandard", "c++3"}})), QStringLiteral("不支持该 C++ 标准"));
}

TEST_F(Services, ModelListShowsThePhonesConnectionsAndTheAgentsContext) {
    const QVariantMap none = run("ai_connections", {});
    ASSERT_EQ(none.value("state").toString(), "completed") << error(none).toStdString();
    EXPECT_EQ(none.value("result").toMap().value("defaultID").toString(), "");
    ScriptedConnection model;
    const QVariantMap listed = run("ai_connections", {});
    const QVariantMap result = listed.value("result").toMap();
    EXPECT_EQ(result.value("defaultID").toString(), model.record.value("id").toString());
    EXPECT_EQ(result.value("defaultModel").toString(), "scripted-model");
    QVariantMap row;
    for (const QVariant& c : result.value("connections").toList())
        if (c.toMap().value("id") == model.record.value("id")) row = c.toMap();
    ASSERT_FALSE(row.isEmpty()) << fw::JSON::write(result).constData();
    EXPECT_EQ(row.value("model").toString(), "scripted-model");
    EXPECT_TRUE(row.value("capabilities").toMap().contains("tools"));
    // The key never leaves the phone.
    EXPECT_FALSE(fw::JSON::write(listed).contains("sk-test"));
    const QVariantMap context = result.value("context").toMap();
    for (const char* key : {"persona", "modules", "tasks", "skillCount"}) EXPECT_TRUE(context.contains(key)) << key;
}

TEST_F(Services, ALongAnswerKeepsTheNewestEightyEventsAndSavesTheSessionSparingly) {
    ScriptedConnection model;
    fwtest::ModelReply reply;
    QString expected;
    for (int i = 0; i < 120; ++i) {
        reply.say(QString::number(i) + ",");
        expected += QString::number(i) + ",";
    }
    model.server.play(reply);
    const QVariantMap done = run("ai_send", {{"text", QStringLiteral("数到一百二十")}});
    ASSERT_EQ(done.value("state").toString(), "completed") << error(done).toStdString();
    EXPECT_EQ(done.value("text").toString(), expected);
    const QVariantList events = done.value("events").toList();
    const quint64 last = done.value("eventSequence").toULongLong();
    ASSERT_EQ(events.size(), 80);
    EXPECT_GT(last, 120u);
    for (int i = 0; i < events.size(); ++i)  // the newest, in order, none skipped
        EXPECT_EQ(events[i].toMap().value("sequence").toULongLong(), last - 79 + quint64(i));
    EXPECT_EQ(events.last().toMap().value("type").toString(), "done");

    // Text checkpoints are saved at most every two seconds, not once per piece.
    const auto session = hvai::HVAISessions::loadSession(done.value("sessionID").toString(), project);
    ASSERT_TRUE(session);
    EXPECT_LT(session->value("remoteRevision").toULongLong(), 12u);
    EXPECT_FALSE(session->value("runtimeCheckpoint").toMap().isEmpty());
    EXPECT_EQ(session->value("messages").toList().last().toMap().value("content").toString(), expected);
}

TEST_F(Services, VUZEToolsOfARunAskOnceAndThenUseTheSessionsStandingGrant) {
    LBRemoteInstallVuzeForAgent();  // as the launch does
    ScriptedConnection model;
    LBVuzeBridge& bridge = LBVuzeBridge::shared();
    fw::Error e;
    ASSERT_TRUE(bridge.publish({{"report", "UIWindow <0x1>"}, {"bundleID", "com.example.app"}, {"className", "UIWindow"}}, "D1", &e))
        << e.message.toStdString();
    // The plugin of device D1: it polls (which keeps it live) and answers every command.
    QStringList answered;
    auto plugin = [&] {
        const QVariantMap command = bridge.next("D1");
        if (command.isEmpty()) return;
        answered << command.value("operation").toString();
        fw::Error replyError;
        EXPECT_TRUE(bridge.reply({{"id", command.value("id")}, {"result", QVariantMap{{"header", "@interface UIWindow : UIView"}}}},
                                 "D1", &replyError))
            << replyError.message.toStdString();
    };
    auto submit = [&](const QVariantMap& arguments, bool waitForParking) {
        QVariantMap view;
        queue.sync([&] { view = ws.submit({{"action", "ai_send"}, {"projectID", project}, {"arguments", arguments}}, "D1"); });
        const QString id = view.value("id").toString();
        SpinUntil([&] {
            plugin();
            const QString state = record(id).value("state").toString();
            return state != "running" && (waitForParking || state != "awaiting_confirmation");
        }, 30000);
        return record(id);
    };
    const QByteArray call = R"({"operation":"class_header","name":"UIWindow"})";
    plugin();
    model.server.play(fwtest::ModelReply().call("call_1", "vuze_sensitive_read", call));
    model.server.play(fwtest::ModelReply().say(QStringLiteral("读到了")));
    const QVariantMap parked = submit({{"text", QStringLiteral("看看 UIWindow")}}, true);
    ASSERT_EQ(parked.value("state").toString(), "awaiting_confirmation") << error(parked).toStdString();
    EXPECT_EQ(parked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("授权本会话全部 VUZE 工具"));
    EXPECT_TRUE(answered.isEmpty());  // nothing reaches the app before the browser agrees
    const QString sessionID = parked.value("sessionID").toString();
    queue.sync([&] { ws.confirm(parked.value("id").toString(), parked.value("nonce").toString(), true, "D1"); });
    SpinUntil([&] { plugin(); return settled(parked.value("id").toString()); }, 30000);
    const QVariantMap first = record(parked.value("id").toString());
    ASSERT_EQ(first.value("state").toString(), "completed") << error(first).toStdString();
    EXPECT_EQ(answered, QStringList{"class_header"});
    EXPECT_TRUE(run("vuze_tool_permission", {{"sessionID", sessionID}}).value("result").toMap().value("enabled").toBool());

    // The next run of the session uses the grant without asking.
    model.server.play(fwtest::ModelReply().call("call_2", "vuze_sensitive_read", call));
    model.server.play(fwtest::ModelReply().say(QStringLiteral("又读了一次")));
    const QVariantMap second = submit({{"text", QStringLiteral("再看一次")}, {"sessionID", sessionID}}, false);
    ASSERT_EQ(second.value("state").toString(), "completed") << error(second).toStdString();
    EXPECT_EQ(answered.size(), 2);
    EXPECT_EQ(second.value("text").toString(), QStringLiteral("又读了一次"));
    bridge.revokeDevice(std::nullopt);
}

// The bundle with its Logos preprocessor held at a gate: a build of a Logos
// project stays in its Logos step until the test opens the gate, so its live
// state can be seen without racing the clock.
class GatedBundle {
public:
    GatedBundle() {
        original = fw::AppPaths::bundleRoot();
        root = dir.filePath("bundle");
        gate = dir.filePath("open");
        QProcess cp;  // hard links: the copy costs nothing
        cp.start("cp", {"-al", original, root});
        ok = cp.waitForFinished(20000) && cp.exitCode() == 0;
        const QString script = QStringLiteral(
                                   "my $gate = '%1';\n"
                                   "for (1 .. 1200) { last if -e $gate; select(undef, undef, undef, 0.05); }\n"
                                   "do '%2' or die $@ || $!;\n")
                                   .arg(gate, original + "/logos/bin/logos.pl");
        ok = ok && fw::Files::writeAtomically(root + "/logos/bin/logos.pl", script.toUtf8());
        previous = qgetenv("FERNWICK_BUNDLE");
        qputenv("FERNWICK_BUNDLE", root.toUtf8());
    }
    ~GatedBundle() {
        open();
        qputenv("FERNWICK_BUNDLE", previous);
        // The copy's folders are its own (only files are links): make them
        // writable so that the copy can go.
        QProcess chmod;
        chmod.start("find", {root, "-type", "d", "-exec", "chmod", "u+w", "{}", "+"});
        chmod.waitForFinished(20000);
    }
    void open() { fw::Files::writeAtomically(gate, "1"); }

    QTemporaryDir dir;
    QString original, root, gate;
    QByteArray previous;
    bool ok = false;
};

// Whether the bundle has the Logos sample and the tools that build it.
bool LogosBuildsHere() {
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    return QFileInfo::exists(fw::AppPaths::bundleRoot() + "/SampleLogosGenerated/Tweak.x") &&
           QFileInfo::exists(fw::AppPaths::privateFrameworks());
}

// The Logos sample copied in place of the test's project; its project id.
QString UseLogosSample(const GatedBundle& bundle, const QString& root) {
    fw::Files::removeRecursively(root);
    QProcess cp;
    cp.start("cp", {"-R", bundle.original + "/SampleLogosGenerated", root});
    if (!cp.waitForFinished(20000) || cp.exitCode() != 0) return {};
    return fwk::HVAIInternalProjects().value(0).toMap().value("id").toString();
}

TEST_F(Services, ABuildShowsItsLiveStateWhileItRunsAndIsListedAfterwards) {
    if (!LogosBuildsHere()) GTEST_SKIP() << "no Logos sample or tool frameworks in the bundle";
    GatedBundle bundle;
    ASSERT_TRUE(bundle.ok);
    project = UseLogosSample(bundle, root);
    ASSERT_FALSE(project.isEmpty());

    const QVariantMap parked = run("build", {});
    const QString id = parked.value("id").toString();
    queue.sync([&] { ws.confirm(id, parked.value("nonce").toString(), true, "D1"); });
    // Held in its Logos step: the job shows the editor's live state.
    ASSERT_TRUE(SpinUntil([&] {
        const QVariantMap live = record(id).value("live").toMap();
        return live.value("busy").toBool() && !live.value("log").toString().isEmpty();
    }, 60000)) << fw::JSON::write(record(id)).left(2000).constData();
    const QVariantMap running = record(id);
    EXPECT_EQ(running.value("state").toString(), "running");
    EXPECT_FALSE(running.value("live").toMap().contains("root"));
    const QVariantList tasks = run("tasks", {}).value("result").toMap().value("tasks").toList();
    QVariantMap task;
    for (const QVariant& t : tasks)
        if (t.toMap().value("id").toString() == id) task = t.toMap();
    EXPECT_EQ(task.value("state").toString(), "running");
    EXPECT_FALSE(task.contains("live"));

    bundle.open();
    SpinUntil([&] { return settled(id); }, 300000);
    const QVariantMap built = record(id);
    ASSERT_EQ(built.value("state").toString(), "completed") << fw::JSON::write(built).left(2000).constData();
    const QString buildID = built.value("result").toMap().value("buildID").toString();
    EXPECT_EQ(built.value("result").toMap().value("success").toInt(), 1) << fw::JSON::write(built.value("live")).left(3000).constData();

    // Right after the build the project's build list holds it.
    const QVariantMap builds = run("builds", {});
    ASSERT_EQ(builds.value("state").toString(), "completed") << error(builds).toStdString();
    QStringList listed;
    for (const QVariant& b : builds.value("result").toMap().value("builds").toList()) listed << b.toMap().value("buildID").toString();
    EXPECT_TRUE(listed.contains(buildID)) << fw::JSON::write(builds.value("result")).constData();
}

// Cancelling a running build from the browser reaches the phone's editor;
// the job says "cancelled" once the build has really stopped.
TEST_F(Services, ABuildCancelledFromTheBrowserStopsBeforeItsPackage) {
    if (!LogosBuildsHere()) GTEST_SKIP() << "no Logos sample or tool frameworks in the bundle";
    GatedBundle bundle;
    ASSERT_TRUE(bundle.ok);
    project = UseLogosSample(bundle, root);
    ASSERT_FALSE(project.isEmpty());
    const QStringList before = QDir(fw::AppPaths::documents()).entryList({"Build-*"}, QDir::Dirs);

    const QVariantMap parked = run("build", {});
    const QString id = parked.value("id").toString();
    queue.sync([&] { ws.confirm(id, parked.value("nonce").toString(), true, "D1"); });
    ASSERT_TRUE(SpinUntil([&] { return record(id).value("live").toMap().value("busy").toBool(); }, 60000))
        << fw::JSON::write(record(id)).left(2000).constData();
    QVariantMap asked;
    queue.sync([&] { asked = ws.cancel(id, "D1"); });
    EXPECT_EQ(asked.value("state").toString(), "running");  // still building
    EXPECT_TRUE(asked.value("cancelRequested").toBool());
    ASSERT_TRUE(SpinUntil([&] { return record(id).contains("cancellation"); }, 20000));
    EXPECT_TRUE(record(id).value("cancellation").toMap().value("cancelRequested").toBool());
    bundle.open();
    ASSERT_TRUE(SpinUntil([&] { return settled(id); }, 300000));
    const QVariantMap stopped = record(id);
    EXPECT_EQ(stopped.value("state").toString(), "cancelled") << fw::JSON::write(stopped).left(2000).constData();
    // The build really stopped: it left no package behind.
    for (const QString& name : QDir(fw::AppPaths::documents()).entryList({"Build-*"}, QDir::Dirs)) {
        if (before.contains(name)) continue;
        EXPECT_TRUE(QDir(fw::AppPaths::documents() + "/" + name).entryList({"*.deb"}, QDir::Files).isEmpty()) << name.toStdString();
    }
}

