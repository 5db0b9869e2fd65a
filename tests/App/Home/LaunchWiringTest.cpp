// Services the launch installs for pages of other subsystems: the agent
// capabilities page's build queue, and the checkpoint commit a repair
// makes first when the project's git settings protect it.

#include "HomeLaunchFixture.h"

#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/Build/CompatibilityPlan.h"
#include "App/Build/CompilerController.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/Build/ToolRunner.h"
#include "App/Build/TessaryDiagnostics.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Home/TessaryCreate.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>

using namespace fw::ui;

namespace {

// The identity is passed with -c before the subcommand, so commits work on a machine without a git
// configuration. The exit code is not returned: a failed command shows only through its output,
// which is usually empty.
QString git(const QString& root, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(root);
    p.start("git", QStringList{"-c", "user.name=T", "-c", "user.email=t@example.com"} + args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace

class LaunchWiring : public HomeLaunch {};

TEST_F(LaunchWiring, TheCapabilitiesPageOpensTheBuildQueue) {
    auto* page = hvai::HVAIAgentSettingsController(QString(), QStringLiteral("S1"));
    nav->pushViewController(page, false);
    Spin(50);
    // The tapped row offers the build queue as one action of a menu, so the test waits for that
    // action to be listed before tapping it.
    page->tableView()->tapRow({1, 1});
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->actions.contains("构建队列"); }));
    ASSERT_TRUE(presenter.tap("构建队列"));
    // The page is pushed some time after the tap. The test waits until the top page has changed
    // and then identifies the new one by its class name.
    ASSERT_TRUE(SpinUntil([&] { return top() != page; }));
    EXPECT_EQ(top()->className(), QString("HVAIBuildTasks"));
}

TEST_F(LaunchWiring, AProtectedRepairCommitsACheckpointFirst) {
    const QString root = projects() + "/Fix";
    QDir().mkpath(root);
    fw::Files::writeAtomically(root + "/Quillfold.json", fw::JSON::write(QVariantMap{{"name", "Fix"}, {"sources", QVariantList{"B.m"}}}));
    fw::Files::writeAtomically(root + "/B.m", "  int x = 0;\n");
    // The repository needs a first commit, so that the edit written afterwards is an uncommitted
    // change to a tracked file.
    git(root, {"init", "-q"});
    git(root, {"add", "-A"});
    git(root, {"commit", "-qm", "start"});
    // The edit the repair protects: not committed yet.
    fw::Files::writeAtomically(root + "/B.m", "  int x = 1\n");
    // With --all the count covers commits reachable from any ref, so a checkpoint is noticed even
    // if it is not on the current branch. The count is 1 here.
    const QString before = git(root, {"rev-list", "--all", "--count"});
    EXPECT_TRUE(fw::Flag(fwk::FWKGitPreferences::effective(root), "protect")) << "protection is on by default";

    // The range starts and ends at column 12, so nothing is replaced and the semicolon is
    // inserted. The line "  int x = 1" has 11 characters, which puts column 12, counted from one,
    // just behind the last of them.
    const QVariantMap fix{{"file", "B.m"}, {"path", root + "/B.m"}, {"line", 1}, {"column", 12}, {"endLine", 1},
                          {"endColumn", 12}, {"replacement", ";"}, {"message", "B.m:1:12: error: expected ';'"},
                          {"severity", "fix-it"}, {"compilerFixIt", true}};
    const QVariantMap diagnostic{{"file", "B.m"}, {"path", root + "/B.m"}, {"line", 1}, {"column", 12},
                                 {"severity", "error"}, {"message", "expected ';' at end of declaration"},
                                 {"fixits", QVariantList{fix}}};
    auto* preview = new fw::build::TessaryRepairPreview();
    preview->root = root;
    // The plan is built from the diagnostic, which carries the fix in its own list. It must come
    // to exactly one step, since the file's final text is compared below.
    preview->plan = fw::build::FWKCompatibilityPlan(root, {diagnostic});
    ASSERT_EQ(preview->plan.size(), 1);
    list->present(new NavigationController(preview));
    Spin(50);
    // This starts the repair directly, as if the user had already confirmed it. The file changes
    // later, hence the wait, and an alert that got in the way is printed if the wait runs out.
    preview->applyConfirmed();
    ASSERT_TRUE(SpinUntil([&] { return fw::Files::readFile(root + "/B.m") == "  int x = 1;\n"; }, 20000))
        << (presenter.top() ? presenter.top()->title.toStdString() + " " + presenter.top()->message.toStdString() : "");
    EXPECT_GT(git(root, {"rev-list", "--all", "--count"}).toInt(), before.toInt()) << "a checkpoint commit was made";
}

// The agent capabilities' "构建任务" switch decides whether an editor build
// waits in the build queue or runs at once.
TEST_F(LaunchWiring, TheBuildTasksSwitchDecidesWhetherAnEditorBuildIsQueued) {
    if (!buildToolsPresent()) GTEST_SKIP() << "the build tools are not assembled";
    const QString root = libraryProject("Direct", "Direct");
    list->reloadProjects();
    ASSERT_TRUE(reloaded(list, [&] { return list->recent.size() == 1; }));
    list->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<fwk::TessaryEditor*>(top()); }, 20000));
    auto* editor = qobject_cast<fwk::TessaryEditor*>(top());
    auto& queue = fw::build::HVAIBuildQueue::shared();
    // Counts the queue's records for this project only; each comparison adds 0 or 1.
    auto recordsFor = [&] {
        int n = 0;
        for (const QVariant& t : queue.tasks()) n += fw::Str(t.toMap(), "root") == root;
        return n;
    };
    auto buildFolders = [&] { return QDir(documents()).entryList({"Build-*"}, QDir::Dirs).size(); };
    // Runs one build to its end and checks on the way whether it went through the queue. A queued
    // build has an ID in the editor, while a direct one has none and occupies the queue's direct
    // slot instead. The callback runs while the build is still going.
    auto buildOnce = [&](bool queued, const std::function<void()>& whileRunning = {}) {
        const QString before = editor->engine()->lastBuild;
        editor->build();
        // The wait for the start comes first: before the build is under way the end condition
        // below already holds, and the test would run past a build that had not begun.
        ASSERT_TRUE(SpinUntil([&] { return editor->busy; }, 30000));
        EXPECT_EQ(!editor->queuedBuildID.isEmpty(), queued);
        EXPECT_EQ(queue.directRunning(), !queued);
        if (whileRunning) whileRunning();
        // The editor, its queue ID and the direct slot are all waited for, so the next build
        // starts from a clear state. The limit is four minutes because a real compiler runs here.
        ASSERT_TRUE(SpinUntil([&] { return !editor->busy && editor->queuedBuildID.isEmpty() && !queue.directRunning(); },
                              240000));
        EXPECT_NE(editor->engine()->lastBuild, before) << "the build ran";
        EXPECT_TRUE(QFile::exists(editor->engine()->lastBuild + "/build.log"));
    };

    fw::Defaults::standard().set("Lumbra.Tools.v1.build_queue", false);
    const qsizetype foldersBefore = buildFolders();
    // With nothing to wait in, a second build while one runs is refused.
    buildOnce(false, [&] {
        // The first build still holds the direct slot at this point. With the queue switched off
        // the second one has nowhere to wait, so it ends in an alert and must not disturb the
        // first.
        editor->build();
        ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
        EXPECT_EQ(presenter.top()->title, QString("无法开始构建"));
        EXPECT_EQ(presenter.top()->message, QString("队列已关闭且已有构建，请等待完成后重试。"));
        presenter.tap("好");
    });
    EXPECT_EQ(buildFolders(), foldersBefore + 1) << "only the first build made a build folder";
    EXPECT_EQ(recordsFor(), 0) << "a direct build leaves no task record";
    // The queue's file on disk is checked as well as its list in memory, so a direct build cannot
    // turn up as a task later.
    EXPECT_FALSE(fw::Files::readFile(fw::build::HVAIBuildQueue::queueFilePath()).contains(root.toUtf8()));

    fw::Defaults::standard().set("Lumbra.Tools.v1.build_queue", true);
    // The same project and editor now go through the queue. The record count rises from 0 to 1,
    // which shows that the switch is read for each build and not just when the editor opens.
    buildOnce(true);
    EXPECT_EQ(recordsFor(), 1);
}

// A click on blank space of a pushed page ends editing there, also when it
// lands on a widget inside the page (a cell's label, the table's
// background) or on a row that takes the click itself; a click into the
// field keeps it.
TEST_F(LaunchWiring, ABlankClickOnAPushedPageEndsEditing) {
    // A widget has keyboard focus only in an active window, so the window is shown and activated
    // before any focus is checked.
    window->show();
    window->activateWindow();
    button(list, "home-create")->click();
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<TessaryCreate*>(top()); }));
    auto* form = qobject_cast<TessaryCreate*>(top());
    Spin(50);
    fw::ui::TextField* field = form->fields.value(0);
    ASSERT_TRUE(field);
    // Sends only the release, straight to the given widget, so the test decides which widget gets
    // the click, whatever lies on top of it.
    auto release = [](QWidget* target, QPoint at) {
        QMouseEvent event(QEvent::MouseButtonRelease, QPointF(at), target->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };
    // Each click below is meant to take the focus away, so it is set again and checked before the
    // next one; otherwise a later check could pass without its click doing anything.
    auto focused = [&] {
        field->setFocus();
        Spin(10);
        return field->hasFocus();
    };
    ASSERT_TRUE(focused());
    release(field, field->rect().center());
    EXPECT_TRUE(field->hasFocus()) << "a click in the field keeps editing";

    QLabel* label = nullptr;
    // Any visible label with text will do, as long as it does not contain the field. The loop
    // keeps the last one it finds.
    for (QLabel* l : form->view()->findChildren<QLabel*>())
        if (l->isVisible() && !l->text().isEmpty() && !l->isAncestorOf(field)) label = l;
    ASSERT_TRUE(label);
    release(label, label->rect().center());
    EXPECT_FALSE(field->hasFocus()) << "a click on a label inside the page ends editing";

    ASSERT_TRUE(focused());
    QWidget* background = form->tableView()->viewport();
    // The point lies four pixels above the lower edge, in the middle of the width, where the
    // table's background is expected and not a row.
    release(background, QPoint(background->width() / 2, background->height() - 4));
    EXPECT_FALSE(field->hasFocus()) << "a click on the table's background ends editing";

    // A row takes its click (a tap on it) and the page still ends editing.
    ASSERT_TRUE(focused());
    QWidget* row = nullptr;
    // Looks for the row that holds the form's kind control. Both loops stop as soon as it is
    // found, and rows without a cell widget are passed over.
    for (int sec = 0; sec < form->tableView()->numberOfSections() && !row; ++sec)
        for (int r = 0; r < form->tableView()->numberOfRows(sec) && !row; ++r)
            if (QWidget* cell = form->tableView()->cellWidget({sec, r}); cell && cell->isAncestorOf(form->kind)) row = cell;
    ASSERT_TRUE(row);
    const QPoint edge(2, row->height() / 2);
    // The point is two pixels inside the row's left edge. It is mapped into the control's parent
    // to make sure that it misses the control, as the click is meant for the row itself.
    ASSERT_FALSE(form->kind->geometry().contains(form->kind->parentWidget()->mapFrom(row, edge)));
    // The row gets a press before the release, so it sees a complete tap and can take it; the page
    // must end editing even then.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(edge), row->mapToGlobal(QPointF(edge)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(row, &press);
    release(row, edge);
    EXPECT_FALSE(field->hasFocus()) << "a click on a row ends editing too";
}
