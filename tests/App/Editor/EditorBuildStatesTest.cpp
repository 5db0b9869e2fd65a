// Build states of the editor that need no compiler: the latest build shown
// again when a project is opened, sharing its files, the log sheet and the
// diagnostics page it leads to, and cancelling a build while its snapshot
// is being prepared.

#include "EditorScreenSupport.h"

#include "App/Build/TessaryDiagnostics.h"
#include "App/Editor/TessaryText.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/UUID.h"

#include <future>

using namespace editortest;
using fwk::TessaryEditor;

namespace {

// Provides a project with one source whose second line uses an undeclared name. No compiler runs,
// so tests write build records by hand or stop the build during its preparation.
class BuildStates : public ::testing::Test {
protected:
    void SetUp() override {
        root = QDir(fwk::Projects()).filePath("States");
        writeText(root + "/Tweak.x", "int a;\nint b = nope;\n");
        writeText(root + "/Quillfold.json", R"({"name":"States","package":false,"sources":["Tweak.x"],"productName":"S"})");
        // Resolved only after the files are written, because canonicalFilePath returns an empty
        // string for a path that does not exist.
        root = QFileInfo(root).canonicalFilePath();
    }
    // The stored build name and the installed services outlive the fixture, so both are put back
    // for the next test.
    void TearDown() override {
        fw::Defaults::standard().remove("TessaryBuild-States");
        fwk::TessarySetEditorServices({});
    }
    QString root;
};

}  // namespace

// Follows one hand-made failed build through the screens that show it. The record and the stored
// name must exist before the Screen is made, since opening the project is what loads them.
TEST_F(BuildStates, TheLatestBuildIsShownAgainWhenTheProjectOpens) {
    const QString name = "Build-" + fw::UUID::string();
    const QString record = QDir(fwk::Docs()).filePath(name);
    // Column 9 is where nope starts in "int b = nope;", counting from 1.
    writeText(record + "/build.log", (root + "/Tweak.x:2:9: error: use of undeclared identifier 'nope'\n").toUtf8());
    writeText(record + "/report.json", R"({"success":false,"commands":[{"source":"Tweak.x","stage":"compile","exit":1}]})");
    writeText(record + "/Smoke.dylib", "lib");
    writeText(record + "/control", "Package: s\n");
    fw::Defaults::standard().set("TessaryBuild-States", name);

    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    // The result appears some time after opening, so the test waits for the title before it checks
    // the other fields.
    ASSERT_TRUE(runUntil([&] { return editor->logTitle->text() == "构建失败 · 查看诊断"; }));
    EXPECT_EQ(editor->engine()->lastBuild, record);
    EXPECT_EQ(editor->logDetail->text(), "use of undeclared identifier 'nope'");
    EXPECT_FALSE(editor->consolePanel->isHidden());
    EXPECT_FALSE(editor->busy);
    ASSERT_TRUE(runUntil([&] { return editor->issues.value(2) == "error"; }));

    editor->shareBuild();
    pump();
    ASSERT_EQ(screen.presenter.shares().size(), 1);
    EXPECT_EQ(screen.presenter.shares().last().shareItems,
              (QVariantList{record + "/report.json", record + "/build.log", record + "/control", record + "/Smoke.dylib"}))
        << "without named artifacts the default product names are offered";
    // The first sheet is dismissed so that the next share can present its own.
    screen.presenter.swipeAway();
    pump();
    // This file really exists where "../outside.txt" leads from the record folder, so its absence
    // from the list cannot be explained by a missing file.
    writeText(fwk::Docs() + "/outside.txt", "not the record's");
    writeText(record + "/report.json",
              R"({"success":false,"namedArtifacts":["../outside.txt","Smoke.dylib"],"commands":[{"source":"Tweak.x","stage":"compile","exit":1}]})");
    editor->shareBuild();
    pump();
    EXPECT_EQ(screen.presenter.shares().last().shareItems,
              (QVariantList{record + "/report.json", record + "/build.log", record + "/control", record + "/Smoke.dylib"}))
        << "a name leading out of the record is not shared";
    screen.presenter.swipeAway();
    pump();

    editor->logs();
    pump(200);
    ASSERT_TRUE(editor->logController);
    EXPECT_EQ(editor->logController->title(), "构建日志");
    EXPECT_TRUE(editor->logView->toPlainText().contains("use of undeclared identifier"));
    editor->logDiagnostics();
    ASSERT_TRUE(runUntil([&] { return qobject_cast<fw::build::TessaryDiagnostics*>(screen.nav->topViewController()); }));
    auto* page = qobject_cast<fw::build::TessaryDiagnostics*>(screen.nav->topViewController());
    // The log has one error line, and the failed compile command in the report adds no second item
    // for it.
    EXPECT_EQ(page->items.size(), 1);
    EXPECT_TRUE(page->logText.contains("nope"));
    screen.nav->popViewController(false);
    pump();

    // The failed report makes the panel open the diagnostics page directly.
    editor->buildFeedback();
    pump(300);
    EXPECT_TRUE(qobject_cast<fw::build::TessaryDiagnostics*>(screen.nav->topViewController()));
    screen.nav->popViewController(false);
    pump();

    // Cleaning forgets the build and everything shown of it.
    ASSERT_TRUE(editor->cleanBuildCache());
    EXPECT_TRUE(editor->engine()->lastBuild.isEmpty());
    EXPECT_FALSE(fw::Defaults::standard().hasStoredValue("TessaryBuild-States"));
    EXPECT_EQ(editor->logDetail->text(), "已清理本项目构建缓存");
    EXPECT_TRUE(editor->consolePanel->isHidden());
    EXPECT_FALSE(QFileInfo::exists(record)) << "the shown record lies directly in Documents and is deleted";
    // With the build forgotten, the agent gets the same note as for a project that was never
    // built.
    EXPECT_EQ(editor->aiBuildResult().value("note"), "尚未构建");
}

// Holds a build inside its preparation, cancels it there and lets it go on. The service hook
// blocks on a future while the test keeps running its loop, which works only because the hook is
// called on another thread.
TEST_F(BuildStates, CancellingWhileTheSnapshotIsPreparedEndsTheBuildAndLeavesNoSnapshot) {
    std::promise<void> entered, release;
    // A shared_future can be copied into the hook, which a std::function requires; a plain future
    // can only be moved.
    std::shared_future<void> released = release.get_future().share();
    // The flag is shared by pointer and atomic, as it is set on the hook's thread and polled on
    // the test's.
    auto enteredFlag = std::make_shared<std::atomic<bool>>(false);
    fwk::TessaryEditorServices services;
    services.cleanSessionBuildCache = [&, released, enteredFlag](const QString&, const QString&, const QString& session,
                                                                  const QString&, fw::Error*) {
        // The session given to the agent's operation has to reach the hook unchanged.
        EXPECT_EQ(session, "S9");
        enteredFlag->store(true);
        released.wait();
        return true;
    };
    // Installed before the Screen is made, so the editor's build finds the blocking hook.
    fwk::TessarySetEditorServices(services);
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    std::optional<fw::Error> failure;
    bool done = false;
    editor->aiTool("build_project", {{"_lumbraBuildSession", "S9"}},
                   [&](const std::optional<QVariantMap>&, const std::optional<fw::Error>& e) {
                       failure = e;
                       done = true;
                   });
    ASSERT_TRUE(runUntil([&] { return enteredFlag->load(); }, 30));
    EXPECT_TRUE(editor->busy);
    EXPECT_EQ(editor->logTitle->text(), "准备构建");
    EXPECT_TRUE(editor->editor->isReadOnly()) << "the text waits while the project is copied";
    // The cancel comes before the release, so it is already pending when the preparation resumes.
    // In the other order the build could get past this stage first.
    editor->cancelPreparingBuild();
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return done; }, 30));
    // Stops here if no error arrived, since the next lines read through the optional.
    ASSERT_TRUE(failure);
    // The queue marked the task as cancelling, so it answers with its own
    // cancellation rather than the executor's "AI.BuildQueue" 3.
    EXPECT_EQ(failure->domain, "Holvane.AI");
    EXPECT_EQ(failure->code, -999);
    EXPECT_EQ(editor->logTitle->text(), "已取消准备构建");
    EXPECT_FALSE(editor->busy);
    EXPECT_FALSE(editor->editor->isReadOnly());
    // Lists every snapshot folder in the documents folder, hidden ones too, so one left behind by
    // another test would also fail this.
    EXPECT_TRUE(QDir(fwk::Docs()).entryList({"Snapshot-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    EXPECT_TRUE(editor->queuedBuildID.isEmpty());

    // Nothing left to cancel: the next build would start normally.
    editor->cancelPreparingBuild();
    // The engine's cancel flag reads as set after this call, although no build is in preparation.
    EXPECT_TRUE(editor->engine()->cancelRequested());
}
