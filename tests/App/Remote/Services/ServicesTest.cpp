// Browser jobs that reach the phone's own services: project tools through
// the agent's toolbox with the browser's confirmation in place of the
// approval sheet, and AI sessions whose messages run in the agent, with the
// run's approvals confirmed from the browser.
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Editor/EditorServices.h"
#include "App/Editor/AIWorkspaceTool.h"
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
        // Project identities as the launch installs them.
        fwk::TessaryEditorServices editor = fwk::TessaryServices();
        editor.projectID = [](const QString& r) { return hvai::HVAIProjectID(r); };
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
    EXPECT_EQ(parked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("在手机创建项目"));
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
    EXPECT_EQ(error(run("ai_send", {{"text", "hi"}})), QStringLiteral("模型已移除或未配置，请重新选择手机中已保存的模型"));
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
    EXPECT_EQ(start.value("confirmation").toMap().value("summary").toString(), QStringLiteral("执行已获手机会话授权的 Linux 终端操作"));
    EXPECT_EQ(start.value("confirmation").toMap().value("operation").toString(), "start");
    EXPECT_EQ(confirm(start, false).value("state").toString(), "cancelled");
}

TEST_F(Services, StandingVUZEGrantOfASession) {
    const QString sessionID = run("ai_create", {}).value("result").toMap().value("id").toString();
    ASSERT_FALSE(sessionID.isEmpty());
    EXPECT_EQ(error(run("flex_tool_permission", {{"sessionID", "nope"}})), QStringLiteral("请先创建或选择当前项目的会话"));
    EXPECT_EQ(run("flex_tool_permission", {{"sessionID", sessionID}}).value("result").toMap(),
              (QVariantMap{{"sessionID", sessionID}, {"enabled", false}, {"scope", "conversation"}}));
    EXPECT_EQ(error(run("flex_tool_permission", {{"sessionID", sessionID}, {"enabled", "yes"}})), QStringLiteral("VUZE 权限开关无效"));
    const QVariantMap asked = run("flex_tool_permission", {{"sessionID", sessionID}, {"enabled", true}});
    EXPECT_EQ(asked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("授权本会话全部 VUZE 工具"));
    EXPECT_TRUE(confirm(asked).value("result").toMap().value("enabled").toBool());
    // Granted once: turning it on again asks nothing; turning it off needs no confirmation.
    EXPECT_EQ(run("flex_tool_permission", {{"sessionID", sessionID}, {"enabled", true}}).value("state").toString(), "completed");
    EXPECT_FALSE(run("flex_tool_permission", {{"sessionID", sessionID}, {"enabled", false}}).value("result").toMap().value("enabled").toBool());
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
    EXPECT_EQ(error(run("ai_send", {{"text", "again"}, {"sessionID", sessionID}})), QStringLiteral("会话正在手机或其他客户端运行，请等待结束"));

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
    EXPECT_EQ(parked.value("confirmation").toMap().value("summary").toString(), QStringLiteral("使用手机本机 Clang / LLD 构建当前项目"));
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
