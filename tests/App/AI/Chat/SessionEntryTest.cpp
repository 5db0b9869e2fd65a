// Opening stored sessions from the "AI 会话" tab through the app's launch: a
// project's session beside a new editor of the project in a workspace
// container, whose agent builds in that editor; a general session with its
// associated project's editor in the workspace context; association from
// the list; a session whose project is gone; the session's files page with
// what the agent exported from Linux.
#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Chat/HVAISessionEntry.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/AI/Sessions/HVAISessionFiles.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Build/ToolRunner.h"
#include "App/Editor/HVAIProjectWorkspace.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/Foundation/UUID.h"

#include "tests/App/AI/Chat/ChatTestSupport.h"
#include "tests/App/Home/HomeFixture.h"
#include "tests/support/ScriptedModelServer.h"

#include <QFileInfo>

using namespace hvai;
using fwtest::ModelReply;

namespace {

// Fixture that puts a real project on disk, launches the app and stays on its second tab. Tests
// open a session through `tapSession` and read the result from `detail`, the stack beside the
// list; the scripted server stands in for the model, so each agent step is a reply queued
// beforehand.
class SessionEntry : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        server = std::make_unique<fwtest::ScriptedModelServer>();
        ASSERT_TRUE(chat_test::UseScriptedConnection(*server));
        // A buildable project of the projects folder.
        root = QDir(home.path()).filePath("Documents/Projects/Sample");
        QDir().mkpath(root);
        const QString sample = QStringLiteral(FERNWICK_SOURCE_DIR "/Resources/Samples/SampleObjectiveC");
        for (const QString& file : QDir(sample).entryList(QDir::Files))
            ASSERT_TRUE(fw::Files::writeAtomically(root + "/" + file, fw::Files::readFile(sample + "/" + file)));
        // The manifest names the one source file to build, so the copied sample counts as a
        // project with a name and not as a loose folder.
        ASSERT_TRUE(fwk::JSONWrite(QVariantMap{{"name", "Sample"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}},
                                   root + "/Quillfold.json"));
        // The path is made canonical because the tests compare it as a string with the editor's
        // root; on macOS, for example, a temporary folder under /var is really under /private/var.
        // This must follow `mkpath`, as Qt returns an empty string for a path that does not exist.
        // The project id is then taken from the same form.
        root = QFileInfo(root).canonicalFilePath();
        projectID = HVAIProjectID(root).value_or(QString());
        ASSERT_FALSE(projectID.isEmpty());
        projectName = fwk::ProjectName(root);
        launch();
        tabs->setSelectedIndex(1);
        // `value(1)` gives null for a missing tab and `qobject_cast` passes null through, so a
        // changed tab layout ends in the assertion below and not in a crash.
        split = qobject_cast<HVWorkspaceSplit*>(tabs->viewControllers().value(1));
        ASSERT_TRUE(split);
        list = qobject_cast<HVAISessionHome*>(split->listNavigation()->viewControllers().value(0));
        ASSERT_TRUE(list);
    }
    void TearDown() override {
        // The server goes before the app's teardown and the secret store after it. Holding the
        // server in a `unique_ptr` is what allows this order, since a plain member would live
        // until the fixture itself is destroyed.
        server.reset();
        HomeTest::TearDown();
        fw::SecretStore::setStandard(nullptr);
    }
    // The session's row of the tab's list, tapped.
    bool tapSession(const QString& id) {
        list->reload();
        int row = -1;
        if (!SpinUntil([&] {
                for (int i = 0; i < list->visible.size(); ++i)
                    if (fw::Str(list->visible[i].toMap(), "id") == id) row = i;
                return row >= 0;
            }))
            return false;
        list->didSelectRow(list->tableView(), {0, row});
        return true;
    }
    // What the tab shows beside the list (a wide window).
    fw::ui::ViewController* detail() const { return split->detailNavigation()->topViewController(); }
    // Sends the text and waits for loading to end, not for the agent's answer. Tests that need the
    // answer wait for `isRunning` to turn false, which leaves room to handle an approval sheet in
    // between.
    void send(HVAIChat* chat, const QString& text) {
        chat->input()->setPlainText(text);
        chat->sendTapped();
        SpinUntil([&] { return !chat->isLoading(); });
    }
    // The content the agent's tool call got back.
    static QString toolAnswer(HVAIChat* chat, const QString& callID) {
        for (const QVariant& v : chat->messages())
            if (fw::Str(v.toMap(), "tool_call_id") == callID) return fw::Str(v.toMap(), "content");
        return {};
    }

    std::unique_ptr<fwtest::ScriptedModelServer> server;
    QString root, projectID, projectName;
    // Borrowed from the launched app and valid only while it is up; the app's teardown ends their
    // use.
    HVWorkspaceSplit* split = nullptr;
    HVAISessionHome* list = nullptr;
};

}  // namespace

TEST_F(SessionEntry, AProjectSessionOpensBesideItsEditorAndItsAgentBuildsThere) {
    // This test runs a real build, so it is skipped, not failed, where one of the three tools it
    // needs is not installed.
    for (const char* tool : {"clang", "lld", "perl"})
        if (!QFileInfo::exists(fw::build::FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
    const QString id = fw::Str(HVAISessions::create(projectID, "构建会话"), "id");
    ASSERT_TRUE(tapSession(id));
    fwk::HVAIProjectWorkspace* container = nullptr;
    ASSERT_TRUE(SpinUntil([&] { return (container = qobject_cast<fwk::HVAIProjectWorkspace*>(detail())) != nullptr; }));
    auto* chat = qobject_cast<HVAIChat*>(container->chat());
    auto* editor = qobject_cast<fwk::TessaryEditor*>(container->editor());
    ASSERT_TRUE(chat && editor);
    ASSERT_TRUE(SpinUntil([&] { return !chat->isLoading() && chat->view()->isVisible(); }));
    EXPECT_EQ(editor->root(), root);
    // The editor gets the list's navigation stack as its AI navigation, and the chat's owner is
    // this very editor, so the tools of the agent act on the project shown beside it.
    EXPECT_EQ(editor->aiNavigation(), split->listNavigation());
    EXPECT_EQ(chat->projectOwner.data(), editor);
    EXPECT_EQ(fw::Str(chat->session(), "id"), id);
    EXPECT_EQ(container->active(), chat) << "the session page comes first";
    // The composer takes the dark theme of the container it is shown in.
    EXPECT_EQ(chat->input()->palette().color(QPalette::Base),
              fw::ui::Color::tertiarySystemBackground().resolved(fw::ui::InterfaceStyle::Dark));

    // Both replies are queued before the message is sent: the first asks for the build, and the
    // second answers the request that carries the tool's result. Without the second the run would
    // have no closing reply.
    server->play(ModelReply().call("b1", "build_project"));
    server->play(ModelReply().say("构建完成。"));
    send(chat, "构建项目");
    // The build does not start until the user allows it, so the run pauses here with the approval
    // sheet on top. The sheet is the root of its own navigation controller.
    ASSERT_TRUE(SpinUntil([&] { return presenter->topViewController() && chat->approvalController(); }, 15000));
    auto* sheetNav = qobject_cast<fw::ui::NavigationController*>(presenter->topViewController());
    ASSERT_TRUE(sheetNav);
    auto* sheet = qobject_cast<HVAIApprovalView*>(sheetNav->viewControllers().value(0));
    ASSERT_TRUE(sheet);
    sheet->accept();
    // A second confirmation may or may not follow the sheet, so it is tapped just when it is
    // there. The long wait after it covers the compile and link.
    if (presenter->topAlert() && presenter->topAlert()->title() == "确认执行所选操作？") presenter->tap("执行");
    ASSERT_TRUE(SpinUntil([&] { return !chat->isRunning(); }, 200000));
    const QString answer = toolAnswer(chat, "b1");
    // These two texts are the tool's answers when its editor is gone. Ruling them out first makes
    // a lost link between chat and editor show up separately from a build that failed.
    EXPECT_FALSE(answer.contains("项目已关闭") || answer.contains("项目编辑器已关闭")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("success")) << answer.toStdString();
    // The build ran in the container's editor, for this session.
    ASSERT_TRUE(editor->engine());
    const QString record = editor->engine()->lastBuild;
    ASSERT_FALSE(record.isEmpty());
    // The build leaves a record of its owner in its folder. The session id in it ties the build to
    // this chat, and the project path is made canonical before the comparison, as `root` was in
    // the setup.
    const QVariantMap owner = fw::JSON::read(fw::Files::readFile(record + "/.tessary-cache-owner.json")).toMap();
    EXPECT_EQ(owner.value("sessionID").toString(), id);
    EXPECT_EQ(QFileInfo(owner.value("project").toString()).canonicalFilePath(), root);
    Spin(150);
    shot("session-entry-project");

    // Opening it again shows the same chat and container with a new editor.
    container->showEditor();
    ASSERT_TRUE(tapSession(id));
    // The old editor's pointer is used just for comparison from here on; the container has
    // replaced it, so later checks ask the container for its current editor.
    ASSERT_TRUE(SpinUntil([&] { return container->editor() != editor && container->active() == chat; }));
    EXPECT_EQ(detail(), container);
    EXPECT_EQ(chat->projectOwner.data(), container->editor());
    EXPECT_EQ(qobject_cast<fwk::TessaryEditor*>(container->editor())->root(), root);

    // On a narrow window the container moves onto the list's stack and still
    // shows one page with its switcher.
    window->resize(480, 860);
    // In the narrow layout the container sits on the list's stack, so `detail` no longer finds it
    // and the test looks at the list's navigation instead. The same container object has to move,
    // along with its chat.
    ASSERT_TRUE(SpinUntil([&] { return split->listNavigation()->topViewController() == container && container->view()->isVisible(); }));
    EXPECT_FALSE(container->sideBySide());
    EXPECT_TRUE(chat->view()->isVisible());
    Spin(100);
    shot("session-entry-project-narrow");
    container->showEditor();
    EXPECT_TRUE(container->editor()->view()->isVisible());
    EXPECT_FALSE(chat->view()->isVisible());
    Spin(100);
    shot("session-entry-project-editor");
}

TEST_F(SessionEntry, AGeneralSessionWorksOnItsAssociatedProjectThroughTheWorkspace) {
    const QString id = fw::Str(HVAISessions::create("general", "通用会话"), "id");
    // The name and the root are stale on purpose and just the project id is right. The chat must
    // find the project by its id; if it trusted the saved root it would look in "/gone".
    ASSERT_TRUE(HVAISessions::saveMetadata(
        {{"associatedProjectID", projectID}, {"workspaceID", projectID}, {"projectName", "旧名"}, {"projectRoot", "/gone"}}, id,
        "general", nullptr));
    ASSERT_TRUE(tapSession(id));
    HVAIChat* chat = nullptr;
    ASSERT_TRUE(SpinUntil([&] {
        chat = qobject_cast<HVAIChat*>(detail());
        return chat && !chat->isLoading() && chat->view()->isVisible();
    }));
    EXPECT_EQ(chat->root, root);
    // The association does not move the session: it still belongs to "general" and is saved there,
    // while `root` points at the associated project.
    EXPECT_EQ(chat->projectID, "general");
    // For a general session the chat's owner is a workspace context that holds the editor, where a
    // project's session has the editor itself as its owner.
    const auto context = HVAIWorkspaceContextOf(chat->projectOwner.data());
    ASSERT_TRUE(context && context->editor);
    EXPECT_EQ(context->editor->root(), root);
    // The display copies of the project follow the project as it is now.
    EXPECT_EQ(fw::Str(chat->session(), "projectName"), projectName);
    EXPECT_EQ(fw::Str(chat->session(), "projectRoot"), root);

    // The project listing and the editor's build listing come from the
    // workspace, without selecting the project first.
    server->play(ModelReply().call("p1", "list_projects"));
    server->play(ModelReply().call("l1", "list_builds"));
    server->play(ModelReply().say("好的。"));
    send(chat, "看看项目和构建");
    ASSERT_TRUE(SpinUntil([&] { return !chat->isRunning(); }, 30000));
    const QString projects = toolAnswer(chat, "p1");
    EXPECT_TRUE(projects.contains(projectID) && projects.contains(projectName)) << projects.toStdString();
    const QString builds = toolAnswer(chat, "l1");
    EXPECT_TRUE(builds.contains("builds")) << builds.toStdString();
    // Either text would mean that the tool found no open project, which is what the workspace is
    // there to prevent.
    EXPECT_FALSE(builds.contains("项目已关闭") || builds.contains("请先创建")) << builds.toStdString();
    // The corrected name is so far checked in the chat's copy; the flush writes pending changes
    // out, so that the load on the next line reads the current record.
    chat->flush();
    EXPECT_EQ(fw::Str(HVAISessions::loadSession(id, "general").value(), "projectName"), projectName);
}

TEST_F(SessionEntry, AssociatingFromTheListReopensTheSessionWithTheProject) {
    const QVariantMap session = HVAISessions::create("general", "未关联");
    const QString id = fw::Str(session, "id");
    list->reload();
    // The list fills some time after `reload`, so the test waits for a row before it starts the
    // association from the list.
    ASSERT_TRUE(SpinUntil([&] { return !list->visible.isEmpty(); }));
    list->associateRecord(session);
    ASSERT_TRUE(presenter->topAlert());
    // The first alert offers the projects by name, and choosing one leads to a second alert that
    // names the target and asks for confirmation. Nothing is expected in the store until that one
    // is accepted.
    ASSERT_TRUE(presenter->tap(projectName));
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "关联到当前会话？"; }));
    EXPECT_TRUE(presenter->topAlert()->message().startsWith("目标：" + projectName + "\n"));
    ASSERT_TRUE(presenter->tap("关联当前会话"));
    HVAIChat* chat = nullptr;
    // Waiting for the root as well as for loading makes sure this is the chat reopened with the
    // project, not one that shows the session without it.
    ASSERT_TRUE(SpinUntil([&] {
        chat = qobject_cast<HVAIChat*>(detail());
        return chat && !chat->isLoading() && chat->root == root;
    }));
    const auto stored = HVAISessions::loadSession(id, "general");
    ASSERT_TRUE(stored);
    EXPECT_EQ(fw::Str(*stored, "associatedProjectID"), projectID);
    EXPECT_EQ(fw::Str(*stored, "workspaceID"), projectID);
    EXPECT_EQ(fw::Str(*stored, "projectRoot"), root);
    const auto context = HVAIWorkspaceContextOf(chat->projectOwner.data());
    ASSERT_TRUE(context && context->editor);
    EXPECT_EQ(context->editor->root(), root);

    // While its task runs, association waits for the user to stop it.
    HVAISetSessionLiveRun("general", id, true);
    AssociateAISession(split->listNavigation(), *stored, {{"id", projectID}});
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "关联到当前会话？"; }));
    ASSERT_TRUE(presenter->tap("关联当前会话"));
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "请先停止当前任务"; }));
    // The mark was set by hand and no run will end to clear it, so the test takes it off itself.
    HVAISetSessionLiveRun("general", id, false);
}

TEST_F(SessionEntry, ASessionOfAProjectNoLongerHereIsReportedAndNotOpened) {
    const QString id = fw::Str(HVAISessions::create(projectID, "旧项目"), "id");
    // The folder is removed after the session was created and the app launched, so the list still
    // has a row for it and the missing project is noticed when the row is tapped.
    ASSERT_TRUE(fw::Files::removeRecursively(root));
    ASSERT_TRUE(tapSession(id));
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && presenter->topAlert()->title() == "关联项目已不在本机"; }));
    // The placeholder still fills the detail side and no chat is open for the session, so the
    // alert replaced the opening and did not just accompany it.
    EXPECT_EQ(detail(), split->placeholder());
    EXPECT_FALSE(HVAIOpenChat(projectID, id));
}

TEST_F(SessionEntry, TheSessionFilesPageListsWhatTheAgentExportedFromLinux) {
    // A file the agent exported from the session's Linux: its copy in
    // Documents with the export's record, and the finished tool call.
    const QString id = fw::Str(HVAISessions::create("general", "导出"), "id");
    // One id links the parts of an export: it names the folder in Documents and appears as
    // `export_id` in the tool call's result. The record inside the folder adds the session's id,
    // the file name and the size, 5 bytes for "hello".
    const QString exportID = fw::UUID::string();
    const QString folder = QDir(fw::AppPaths::documents()).filePath("LumbraLinuxExports/" + exportID);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(fw::Files::writeAtomically(folder + "/out.txt", "hello"));
    ASSERT_TRUE(fw::Files::writeAtomically(folder + "/.lumbra-export.plist",
                                           fw::PlistWrite(QVariantMap{{"session", id}, {"name", "out.txt"}, {"bytes", 5}})));
    // The whole record is loaded, extended and saved back, so its other fields survive. This
    // happens before the row is tapped, because the chat reads the session as it opens.
    QVariantMap record = HVAISessions::loadSession(id, "general").value();
    record["processRecords"] = QVariantList{QVariantMap{{"id", "x1"},
                                                        {"name", "sandbox_export_file"},
                                                        {"status", "completed"},
                                                        {"result", QVariantMap{{"export_id", exportID}, {"name", "out.txt"}, {"bytes", 5}}}}};
    ASSERT_TRUE(HVAISessions::save(record, "general"));
    ASSERT_TRUE(tapSession(id));
    HVAIChat* chat = nullptr;
    ASSERT_TRUE(SpinUntil([&] {
        chat = qobject_cast<HVAIChat*>(detail());
        return chat && !chat->isLoading() && chat->view()->isVisible();
    }));
    chat->sessionFiles();
    HVAISessionFiles* files = nullptr;
    ASSERT_TRUE(SpinUntil([&] {
        // The page is pushed on the chat's own stack and fills its list later, so the wait covers
        // both the page and its first entries.
        files = qobject_cast<HVAISessionFiles*>(chat->navigationController()->topViewController());
        return files && !files->filtered.isEmpty();
    }));
    QStringList sources;
    QVariantMap exported;
    for (const QVariant& v : files->filtered) {
        // Each source is collected as well, so that a failure prints what the page listed in place
        // of the expected export.
        sources << fw::Str(v.toMap(), "source");
        if (fw::Str(v.toMap(), "source") == "Linux 导出") exported = v.toMap();
    }
    ASSERT_FALSE(exported.isEmpty()) << sources.join(",").toStdString();
    EXPECT_EQ(fw::Str(exported, "name"), "out.txt");
}
