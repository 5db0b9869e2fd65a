// The workspace adapter: listing, creating from a template, selecting,
// refusing bad names and addresses, cancelling, and forwarding editor
// operations to the project it opened; and the editor's ways out that
// depend on services of other subsystems.

#include "EditorScreenSupport.h"

#include "App/Editor/AIWorkspaceTool.h"
#include "App/Git/FWKGitService.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include <future>

using namespace editortest;
using fwk::TessaryEditor;

namespace {

// Holds the outcome of one adapter call. done is kept apart from the two optionals so that a call
// still waiting differs from one that answered with neither.
struct Answer {
    bool done = false;
    std::optional<QVariantMap> result;
    std::optional<fw::Error> error;
};

// Runs one action and waits for its answer. The callback shares ownership of the Answer, so one
// that arrives after the wait ended still has a place to write.
std::shared_ptr<Answer> call(const fwk::LBTessaryWorkspaceContextRef& context, const QString& action,
                             const QVariantMap& arguments = {}) {
    auto answer = std::make_shared<Answer>();
    fwk::AIWorkspaceTool(context, action, arguments,
                         [answer](const std::optional<QVariantMap>& r, const std::optional<fw::Error>& e) {
                             answer->result = r;
                             answer->error = e;
                             answer->done = true;
                         });
    runUntil([&] { return answer->done; });
    return answer;
}

// Joins domain and code, as in "AI.Workspace 3". Without an error it gives an empty string, which
// matches none of the expected codes.
QString errorOf(const std::shared_ptr<Answer>& answer) {
    return answer->error ? QStringLiteral("%1 %2").arg(answer->error->domain).arg(answer->error->code) : QString();
}

}  // namespace

TEST(WorkspaceTool, CreatesListsSelectsAndForwardsToTheOpenEditor) {
    bundleSample("SampleObjectiveC");
    auto context = std::make_shared<fwk::LBTessaryWorkspaceContext>();
    // No projects is a successful answer with an empty list, not an error.
    EXPECT_EQ(call(context, "list_projects")->result, (QVariantMap{{"projects", QVariantList()}}));
    // Building needs an open project, while cancelling with nothing under way succeeds with an
    // empty result.
    EXPECT_EQ(errorOf(call(context, "build_project")), "AI.Workspace 1");
    EXPECT_EQ(call(context, "cancel_workspace")->result, QVariantMap());

    struct Case { QVariantMap arguments; QString error; };
    // 81 characters is one over the limit; the name of 80 further down is accepted. A missing name
    // gets the same code as a bad one, and a missing template has its own.
    const Case refused[] = {
        {{{"name", QString(81, 'n')}, {"template", "dylib"}}, "AI.Workspace 3"},
        {{{"name", ".hidden"}, {"template", "dylib"}}, "AI.Workspace 3"},
        {{{"name", "a/b"}, {"template", "dylib"}}, "AI.Workspace 3"},
        {{{"template", "dylib"}}, "AI.Workspace 3"},
        {{{"name", "NoTemplate"}}, "AI.Workspace 6"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(errorOf(call(context, "create_project", c.arguments)), c.error) << fw::JSON::write(c.arguments).toStdString();
    // One flaw per address: no https, a user and password, a query, a fragment, and no host.
    for (const QString& url : {QStringLiteral("http://example.com/r.git"), QStringLiteral("https://u:p@example.com/r.git"),
                               QStringLiteral("https://example.com/r.git?x=1"), QStringLiteral("https://example.com/r#f"),
                               QStringLiteral("https:///r.git")})
        EXPECT_EQ(errorOf(call(context, "clone_project", {{"name", "C"}, {"url", url}})), "AI.Workspace 5") << url.toStdString();
    EXPECT_TRUE(QDir(fwk::Projects()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << "refusals leave no staging folder";

    const QString name(80, QChar('p'));
    // Creating a project also opens it, which is why the context holds an editor below without a
    // select_project call.
    auto created = call(context, "create_project", {{"name", name}, {"template", "dylib"}});
    ASSERT_TRUE(created->result) << errorOf(created).toStdString();
    const QString root = created->result->value("root").toString();
    EXPECT_EQ(root, QDir(fwk::Projects()).filePath(name));
    EXPECT_FALSE(created->result->value("projectID").toString().isEmpty());
    const QVariantMap manifest = fwk::Config(root);
    EXPECT_EQ(manifest.value("package"), QVariant(false));
    EXPECT_EQ(manifest.value("productName"), "LumbraTweak");
    EXPECT_EQ(manifest.value("sources").toList(), QVariantList{"Test.m"});
    ASSERT_TRUE(context->editor);
    EXPECT_EQ(context->editor->root(), root);
    EXPECT_FALSE(context->editor->editorVisible) << "the adapter's editor stays off screen";
    // An existing project is not replaced; the same name is refused with a code of its own.
    EXPECT_EQ(errorOf(call(context, "create_project", {{"name", name}, {"template", "dylib"}})), "AI.Workspace 4");

    const QVariantList projects = call(context, "list_projects")->result->value("projects").toList();
    ASSERT_EQ(projects.size(), 1);
    EXPECT_EQ(errorOf(call(context, "select_project", {{"project_id", "nope"}})), "AI.Workspace 2");
    // The listing names the key project_id, as the argument does, while the result of
    // create_project uses projectID.
    auto selected = call(context, "select_project", {{"project_id", projects.first().toMap().value("project_id")}});
    ASSERT_TRUE(selected->result);
    EXPECT_EQ(selected->result->value("root").toString(), root);

    // The adapter knows build_project but not build. The different error domain shows that the
    // open editor gave the answer.
    EXPECT_EQ(errorOf(call(context, "build")), "AI.Bridge 2") << "unknown actions reach the editor";
    EXPECT_EQ(call(context, "read_diagnostics")->result->value("note"), "尚未构建");
    const QVariantMap state = fwk::LBTessaryWorkspaceState(context);
    EXPECT_EQ(state.value("busy"), QVariant(false));
    EXPECT_EQ(state.value("buildID"), "");
    // A context that has opened nothing yields an empty state, so callers have to expect missing
    // keys.
    EXPECT_TRUE(fwk::LBTessaryWorkspaceState(std::make_shared<fwk::LBTessaryWorkspaceContext>()).isEmpty());
}

TEST(WorkspaceTool, ACancelledOpenReportsTheCancellationAndOpensNothing) {
    const QString root = QDir(fwk::Projects()).filePath("Open");
    writeText(root + "/main.m", "int main;\n");
    auto context = std::make_shared<fwk::LBTessaryWorkspaceContext>();
    // select_project takes an id and not a name, so it comes from the listing. value(0) gives an
    // empty variant on an empty list, where first() would abort.
    const QVariant id = call(context, "list_projects")->result->value("projects").toList().value(0).toMap().value("project_id");
    // The git queue is held so the open waits while it is cancelled.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the git queue until the promise is fulfilled. The shared future is captured by value,
    // so the block holds its own handle to it.
    fwk::FWKGitService::queue().async([released] { released.wait(); });
    auto answer = std::make_shared<Answer>();
    // Not sent through call(), which would wait for an answer that cannot come before the queue is
    // released.
    fwk::AIWorkspaceTool(context, "select_project", {{"project_id", id}},
                         [answer](const std::optional<QVariantMap>& r, const std::optional<fw::Error>& e) {
                             answer->result = r;
                             answer->error = e;
                             answer->done = true;
                         });
    // The cancellation itself has to answer while the queue is still blocked.
    call(context, "cancel_workspace");
    // Released after the cancellation, so the waiting open resumes and finds itself cancelled.
    // Released earlier, it could finish first.
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return answer->done; }));
    // 3072 is Cocoa's code for an operation cancelled by the user.
    EXPECT_EQ(errorOf(answer), "NSCocoaErrorDomain 3072");
    EXPECT_FALSE(context->editor);
}

TEST(EditorWaysOut, TerminalSessionsAndRefusalsWhileBuilding) {
    const QString root = QDir(fwk::Projects()).filePath("Ways");
    writeText(root + "/main.m", "int main;\n");
    QVariantList sessions;
    QStringList pushed;
    // These services replace the terminal subsystem. Some of them capture locals of this test by
    // reference, so they are reset at the end, after the inner block has destroyed the screen.
    fwk::TessaryEditorServices services;
    services.projectID = [](const QString&) { return std::optional<QString>("P1"); };
    services.sessions = [&](const QString&) { return sessions; };
    services.createSession = [](const QString&, const QString& title) {
        return QVariantMap{{"id", "S-new"}, {"title", title}};
    };
    services.saveSession = [&](const QVariantMap& record, const QString&, fw::Error*) {
        sessions.append(record);
        return true;
    };
    services.terminalController = [&](const QString& session, const QString&) {
        pushed << session;
        return new fw::ui::ViewController;
    };
    fwk::TessarySetEditorServices(services);
    {
        Screen screen(QFileInfo(root).canonicalFilePath());
        TessaryEditor* editor = screen.editor;
        // With no session yet, one is created, saved through saveSession and pushed without
        // asking.
        editor->openLinuxTerminal();
        pump(200);
        EXPECT_EQ(pushed, QStringList{"S-new"}) << "the first tap makes the project's session";
        EXPECT_EQ(sessions.value(0).toMap().value("title"), "项目开发");
        // Goes back to the editor, so that the next tap starts from the same place as the first.
        screen.nav->popToViewController(editor, false);
        // With two sessions the editor has to ask which one to open. This record has no title, so
        // it is listed under the fallback name.
        sessions.append(QVariantMap{{"id", "S2"}});
        editor->openLinuxTerminal();
        pump();
        ASSERT_TRUE(screen.presenter.top());
        EXPECT_EQ(screen.presenter.top()->title, "选择项目终端会话");
        EXPECT_EQ(screen.presenter.top()->actions, (QStringList{"项目开发", "未命名会话", "取消"}));
        screen.presenter.tap("未命名会话");
        pump(200);
        EXPECT_EQ(pushed, (QStringList{"S-new", "S2"}));
        screen.nav->popToViewController(editor, false);
        pump();

        editor->busy = true;
        // While a build runs, each of these ways out must show the same alert. It is dismissed in
        // each round, so the next round cannot pass on the alert of the one before.
        for (auto run : {&TessaryEditor::home, &TessaryEditor::sourceControl, &TessaryEditor::diagnostics,
                         &TessaryEditor::projectSettings}) {
            (editor->*run)();
            ASSERT_TRUE(screen.presenter.top());
            EXPECT_EQ(screen.presenter.top()->title, "构建进行中");
            screen.presenter.tap("好");
            pump();
        }
        // Reports its refusal through the return value as well, and its alert is dismissed before
        // the menu opens.
        EXPECT_FALSE(editor->cleanBuildCache());
        screen.presenter.tap("好");
        pump();
        editor->busy = false;
        editor->menu();
        ASSERT_TRUE(screen.presenter.top());
        EXPECT_EQ(screen.presenter.top()->actions,
                  (QStringList{"新建文件", "重命名当前文件", "项目设置", "构建诊断", "查找与替换", "分享当前源码", "分享构建结果",
                               "AI 开发助手", "源代码管理 Git", "取消"}));
        screen.presenter.tap("分享当前源码");
        pump();
        ASSERT_EQ(screen.presenter.shares().size(), 1);
        // Shares the path of the file itself; main.m is the project's source and the one shown
        // here.
        EXPECT_EQ(screen.presenter.shares().first().shareItems, QVariantList{QFileInfo(root).canonicalFilePath() + "/main.m"});
    }
    fwk::TessarySetEditorServices({});
}

TEST(EditorWaysOut, ResumeBuildNeedsALocalProjectAndDetachLeavesTheStack) {
    fw::ui::Window window;
    auto* home = new fw::ui::ViewController;
    auto* nav = new fw::ui::NavigationController(home);
    window.setRootViewController(nav);
    window.makeKeyAndVisible();
    // A path without a local project must return false and push nothing, so the stack still holds
    // one controller.
    EXPECT_FALSE(fwk::FWKTessaryResumeBuild("/nowhere/project", nav));
    EXPECT_EQ(nav->count(), 1);
    auto* editor = new TessaryEditor;
    editor->setRoot(QDir(fwk::Projects()).filePath("Detached"));
    nav->pushViewController(editor, false);
    pump();
    fw::ui::Ref<TessaryEditor> kept(editor);
    // Takes the editor off the navigation stack without destroying it. The pump after it lets
    // pending work run, so a delayed deletion would show up in the checks.
    fwk::HVDetachWorkspaceEditor(editor);
    pump();
    EXPECT_EQ(nav->viewControllers(), QList<fw::ui::ViewController*>{home});
    EXPECT_TRUE(kept) << "the detached editor lives on for its container";
}
