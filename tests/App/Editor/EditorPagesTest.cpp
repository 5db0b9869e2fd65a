// The pages around the editor: project files with rename and delete, the
// build results page, the log viewer and its sheet, and the workspace
// container of editor and chat.

#include "EditorScreenSupport.h"

#include "App/Editor/HVAIProjectWorkspace.h"
#include "App/Editor/TessaryBuildResults.h"
#include "App/Editor/TessaryFiles.h"
#include "App/Editor/TessaryText.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/Controls.h"

#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>

#include <future>
#include <thread>
#include <cmath>

using namespace editortest;
using fwk::TessaryEditor;

namespace {

// Runs file operations and pages against a small real project on disk, then compares what the
// pages hold with the manifest and the folder. The fixture writes the project anew before each of
// its tests, so the edits made through the editor or the file functions have known starting text.
// Tests with a screen follow one rhythm: act, pump the main queue so that pushes and alerts
// happen, then read the top controller or the recorded alert. Two tests hold the project lock on a
// second thread to show what is refused meanwhile. The results page, log filter and sheet geometry
// need no project and use plain tests.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is made canonical after the first files are written, because
        // canonicalFilePath() returns an empty string for a path that does not exist. writeText
        // creates the folders on the way.
        root = QDir(fwk::Projects()).filePath("Pages");
        writeText(root + "/Tweak.x", "%hook A\n%end\n");
        writeText(root + "/Sources/Util.m", "int u;\n");
        writeText(root + "/control", "Package: p\nName: 页面\n");
        writeText(root + "/.git/HEAD", "ref\n");
        writeText(root + "/.tessary-state.json", "{}");
        // Both project files appear twice here, as a source and in a second role. A rename or
        // delete therefore has to follow more than the sources list.
        writeText(root + "/Quillfold.json",
                  R"({"sources":["Tweak.x","Sources/Util.m"],"prefixHeader":"Sources/Util.m","forcedIncludes":["Tweak.x"]})");
        root = QFileInfo(root).canonicalFilePath();
        // A link inside the project whose target lies outside it. The files page test counts on it
        // being left out of the list.
        QFile::link("/etc", root + "/outside");
    }
    QVariantMap manifest() { return fwk::Config(root); }
    QString root;
};

}  // namespace

// Renames, then deletes, one file that is both a source and the prefix header, and follows both
// manifest entries. After that come the refusals, each checked by its exact message or its domain
// and code. The order matters: the broken manifest is written last but one, since the earlier
// cases need a readable one.
TEST_F(Pages, ChangeProjectFileKeepsTheManifestInStepAndRefusesWhatWouldBreak) {
    fw::Error error;
    ASSERT_TRUE(fwk::ChangeProjectFile(root, "Sources/Util.m", QString("Sources/Tools.m"), &error)) << error.describe().toStdString();
    EXPECT_EQ(manifest().value("sources").toList(), (QVariantList{"Tweak.x", "Sources/Tools.m"}));
    EXPECT_EQ(manifest().value("prefixHeader"), "Sources/Tools.m");
    // No target name means delete. The sources entry goes and the prefixHeader key disappears
    // altogether instead of staying behind empty.
    ASSERT_TRUE(fwk::ChangeProjectFile(root, "Sources/Tools.m", std::nullopt, &error));
    EXPECT_FALSE(QFileInfo::exists(root + "/Sources/Tools.m"));
    EXPECT_EQ(manifest().value("sources").toList(), QVariantList{"Tweak.x"});
    EXPECT_FALSE(manifest().contains("prefixHeader"));

    struct Case { QString from; std::optional<QString> to; QString message; };
    // One case for each reason to refuse: a source that is gone, a target that climbs out of the
    // root, a target name already taken by the fixture's control file, and a source whose name is
    // fixed. The last one fails although control2 is free.
    const Case refused[] = {
        {"missing.m", QString("x.m"), "文件已变化，请重新打开文件列表。"},
        {"Tweak.x", QString("../x.m"), "目标路径超出项目目录。"},
        {"Tweak.x", QString("control"), "同名文件已存在，请使用其他名称。"},
        {"control", QString("control2"), "此配置使用固定文件名，请保留名称并编辑内容。"},
    };
    for (const Case& c : refused) {
        // Cleared for each case, so that a message left by the case before cannot make this one
        // pass.
        error = {};
        EXPECT_FALSE(fwk::ChangeProjectFile(root, c.from, c.to, &error)) << c.from.toStdString();
        EXPECT_EQ(error.message, c.message) << c.from.toStdString();
    }
    // Valid JSON, but an array where the manifest has to be an object. The rename is refused
    // before the file is touched, which the check on Tweak.x below confirms.
    writeText(root + "/Quillfold.json", "[1]");
    EXPECT_FALSE(fwk::ChangeProjectFile(root, "Tweak.x", QString("T.x"), &error));
    EXPECT_TRUE(error.is("Holvane.Files", 2));
    EXPECT_TRUE(QFileInfo::exists(root + "/Tweak.x")) << "a refused change moves nothing";

    // A busy project lock refuses at once.
    std::promise<void> held, release;
    // The lease is a local of this thread and lasts until the lambda returns. The promise held
    // tells the test that the lock is taken, and release keeps it taken until the refusal has been
    // seen; without the first wait the call could win the race and delete the file.
    std::thread git([&] {
        fwk::Lease lease = fwk::FWKGitLease::acquire();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // EXPECT and not ASSERT from here to the join: an early return would destroy a thread that is
    // still joinable, and that ends the whole process.
    EXPECT_FALSE(fwk::ChangeProjectFile(root, "Tweak.x", std::nullopt, &error));
    EXPECT_EQ(error.message, "Git 正在处理，请稍后修改文件");
    release.set_value();
    git.join();
}

// Walks one files page through listing, sorting, searching, renaming and picking, then opens two
// more for deleting and for the read-only state. Each part builds on the last: after the rename
// the project holds Hooks.x, and the later expectations use that name.
TEST_F(Pages, FilesPageListsSearchesAndRenamesThroughTheEditor) {
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    ASSERT_EQ(editor->filename(), "Tweak.x");
    editor->files();
    pump(200);
    auto* page = qobject_cast<fwk::TessaryFiles*>(screen.nav->topViewController());
    ASSERT_TRUE(page);
    // The list is filled some time after the page is pushed, so the test waits for loaded before
    // it reads files.
    ASSERT_TRUE(runUntil([&] { return page->loaded; }));
    // Sorted as a copy to make the comparison independent of the page's own order. QStringList
    // sorts by code unit, which puts capitals first and control last.
    QStringList listed = page->files;
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"Quillfold.json", "Sources/Util.m", "Tweak.x", "control"}))
        << "hidden entries, the git folder and a link out are left out";
    EXPECT_EQ(page->title(), "页面（4）");
    // This order ignores case: control comes before Quillfold.json, where the plain sort above had
    // it at the end.
    page->sortControl->tapSegment(1);
    EXPECT_EQ(page->visibleFiles, (QStringList{"control", "Quillfold.json", "Sources/Util.m", "Tweak.x"}));
    // The blanks around the query are trimmed and its case is ignored, so "  UTIL " finds
    // Sources/Util.m. Setting the text is followed by an explicit call, as the search field would
    // make while typing.
    page->fileSearch->setText("  UTIL ");
    page->updateSearchResults();
    EXPECT_EQ(page->visibleFiles, QStringList{"Sources/Util.m"});
    EXPECT_EQ(page->title(), "页面（4）") << "the title counts every file";
    EXPECT_EQ(page->tableView()->rowActionTitles({0, 0}), (QStringList{"删除", "重命名", "分享"}));
    const fw::ui::TableCell* cell = page->tableView()->lastCell({0, 0});
    ASSERT_TRUE(cell);
    // Made of the upper-cased suffix, the age and the folder. The fixture wrote the file moments
    // ago, hence the wording for just now.
    EXPECT_EQ(cell->detail, "M · 修改于 刚刚 · Sources");
    page->fileSearch->setText("");
    page->updateSearchResults();

    // Renaming the shown file keeps its text and moves the tab.
    page->renameConfirmed("Tweak.x", "Hooks.x");
    EXPECT_EQ(editor->filename(), "Hooks.x");
    EXPECT_EQ(editor->opened(), QStringList{"Hooks.x"});
    EXPECT_EQ(manifest().value("sources").toList(), (QVariantList{"Hooks.x", "Sources/Util.m"}));
    // A slash would turn a rename into a move to another folder, so it is answered with an alert.
    // The alert is tapped away before the page is used again.
    page->renameConfirmed("Hooks.x", "a/b");
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "名称有误");
    screen.presenter.tap("好");
    pump();

    // Picking a row pops the page and opens the file.
    const int row = int(page->visibleFiles.indexOf("Sources/Util.m"));
    page->tableView()->tapRow({0, row});
    pump(300);
    EXPECT_EQ(screen.nav->topViewController(), editor);
    EXPECT_EQ(editor->filename(), "Sources/Util.m");

    // Deleting the shown file shows the first other tab.
    editor->openFile("Hooks.x");
    editor->openFile("Sources/Util.m");
    editor->files();
    pump(200);
    auto* again = qobject_cast<fwk::TessaryFiles*>(screen.nav->topViewController());
    ASSERT_TRUE(again);
    ASSERT_TRUE(runUntil([&] { return again->loaded; }));
    // This call only asks. The file, its tab and its manifest entry go once the alert's delete
    // button is tapped.
    again->deleteFile("Sources/Util.m");
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "确认删除文件？");
    screen.presenter.tap("删除");
    pump();
    EXPECT_FALSE(QFileInfo::exists(root + "/Sources/Util.m"));
    EXPECT_EQ(editor->filename(), "Hooks.x");
    EXPECT_EQ(editor->opened(), QStringList{"Hooks.x"});
    EXPECT_EQ(manifest().value("sources").toList(), QVariantList{"Hooks.x"});
    screen.nav->popToViewController(editor, false);
    pump();

    // A page opened during a build only shares.
    editor->busy = true;
    editor->files();
    pump(200);
    auto* readOnly = qobject_cast<fwk::TessaryFiles*>(screen.nav->topViewController());
    ASSERT_TRUE(readOnly);
    ASSERT_TRUE(runUntil([&] { return readOnly->loaded; }));
    EXPECT_EQ(readOnly->tableView()->rowActionTitles({0, 0}), QStringList{"分享"});
    editor->busy = false;
}

// Lays out a build record by hand and checks the order of its files, the summary rows and what a
// tap does per kind of file. A page without a directory then shows the empty state, and a short
// table checks symbols and colours by file name.
TEST(BuildResults, ProductsFirstSummaryFromTheReportAndTextFilesOpen) {
    fw::ui::RecordingPresenter presenter;
    QTemporaryDir dir;
    const QString record = dir.path() + "/Build-X";
    writeText(record + "/zeta.deb", "deb");
    writeText(record + "/build.log", "log\n");
    writeText(record + "/report.json", R"({"success":true,"provenance":{"profile":"debug","optimization":"O0","compiler":"clang 14","sdk":"16.4"},"startedAt":0,"durationSeconds":1.5})");
    writeText(record + "/Tweak.dylib", "dylib");
    // Neither the object file under obj nor the hidden cache file below turns up in the list,
    // while the text file in sub does, named by its path within the record.
    writeText(record + "/obj/Tweak.o", "o");
    writeText(record + "/.tessary-cache-owner.json", "{}");
    writeText(record + "/sub/notes.txt", "n");
    auto* page = new fwk::TessaryBuildResults;
    // Given before the page goes on screen, because the files and the summary are read when it is
    // shown. The second page further down gets no directory and reports that there are no results.
    page->directory = record;
    page->projectName = "P";
    fw::ui::Window window;
    window.setRootViewController(new fw::ui::NavigationController(page));
    window.resize(420, 800);
    window.makeKeyAndVisible();
    pump();
    QStringList names;
    for (const QVariant& f : page->files) names << f.toMap().value("name").toString();
    EXPECT_EQ(names, (QStringList{"Tweak.dylib", "zeta.deb", "build.log", "report.json", "sub/notes.txt"}));
    QStringList labels;
    for (const QStringList& row : page->summary) labels << row.value(0);
    EXPECT_EQ(labels, (QStringList{"项目", "状态", "方案 / 优化", "编译器 / SDK", "开始时间", "构建耗时", "文件合计"}));
    EXPECT_EQ(page->summary.value(5).value(1), "1.50 秒");
    EXPECT_TRUE(page->shareItem()->isEnabled());
    // Section 1 lists the files in the order checked above, so row 2 is build.log. It opens in a
    // sheet of its own, which is swept away before the next tap; row 0 is Tweak.dylib and is
    // shared instead.
    page->tableView()->tapRow({1, 2});
    pump();
    ASSERT_TRUE(presenter.top());
    EXPECT_EQ(presenter.top()->className, "NavigationController");
    presenter.swipeAway();
    pump();
    page->tableView()->tapRow({1, 0});
    pump();
    EXPECT_EQ(presenter.shares().size(), 1) << "a library goes to the share sheet";

    auto* empty = new fwk::TessaryBuildResults;
    window.setRootViewController(new fw::ui::NavigationController(empty));
    pump();
    EXPECT_TRUE(empty->files.isEmpty());
    EXPECT_EQ(empty->summary.value(1).value(1), "暂无构建结果");
    EXPECT_FALSE(empty->shareItem()->isEnabled());

    struct Case { QString path; QString symbol; };
    // Info.PLIST shows that the suffix is compared without regard to case. The file control has no
    // suffix at all and gets the plain document symbol, the same as a.x.
    for (const Case& c : {Case{"a.m", "chevron.left.forwardslash.chevron.right"}, Case{"a.x", "doc.text"},
                          Case{"Info.PLIST", "slider.horizontal.3"}, Case{"control", "doc.text"}})
        EXPECT_EQ(fwk::FileSymbol(c.path), c.symbol) << c.path.toStdString();
    EXPECT_EQ(fwk::FileColor("a.x"), fw::ui::Color::systemPurple());
    EXPECT_EQ(fwk::FileColor("Makefile"), fw::ui::Color::systemGreen());
    EXPECT_EQ(fwk::BuildDate(std::nullopt), "暂无记录");
}

TEST(LogViewer, FiltersKeepTwoLinesOfContextAndColoursFollowTheRules) {
    const QString log = "a\nfoo error: x\nb\nc\nd\npackage error y\ne\nf\ng";
    // The context is two lines after a match and none before it: a and d are dropped, b and c
    // follow the first error, e and f the second, and g is out of reach.
    EXPECT_EQ(fwk::TessaryText::filtered(log, 1), "foo error: x\nb\nc\npackage error y\ne\nf");
    // A second error inside the first one's context starts the count again. Line y is kept once, z
    // counts as a match, w and v are its two lines, and u falls out.
    EXPECT_EQ(fwk::TessaryText::filtered("x error: 1\ny\nz error: 2\nw\nv\nu", 1), "x error: 1\ny\nz error: 2\nw\nv");
    EXPECT_EQ(fwk::TessaryText::filtered(log, 2), "当前没有匹配的诊断");

    fw::ui::TextView view;
    view.resize(400, 300);
    // One line per rule, in block order: both words on one line, where error wins and gives red, a
    // success line behind a timestamp, the Chinese success line that is bold, the same in English
    // that is not, and a plain one.
    fwk::RenderBuildLog(&view, "error: and warning: both\n[12:00] BUILD SUCCEEDED\n构建成功\nBUILD SUCCEEDED\nplain", true);
    auto colourOf = [&](int block) {
        const QTextBlock b = view.document()->findBlockByNumber(block);
        return QTextCursor(b).charFormat().foreground().color();
    };
    auto boldOf = [&](int block) {
        QTextCursor c(view.document()->findBlockByNumber(block));
        // Qt reports the format of the character before a cursor, so one step into the line reads
        // the line's first character.
        c.movePosition(QTextCursor::NextCharacter);
        return c.charFormat().font().weight() >= QFont::DemiBold;
    };
    QTextCursor first(view.document()->findBlockByNumber(0));
    first.movePosition(QTextCursor::NextCharacter);
    EXPECT_EQ(first.charFormat().foreground().color(), fw::ui::Color::systemRed().resolvedFor(&view));
    QTextCursor second(view.document()->findBlockByNumber(1));
    second.movePosition(QTextCursor::NextCharacter);
    EXPECT_EQ(second.charFormat().foreground().color(), fw::ui::Color::systemGreen().resolvedFor(&view))
        << "a timestamped success line is green";
    EXPECT_TRUE(boldOf(2));
    EXPECT_FALSE(boldOf(3));
    (void)colourOf;

    // A reader far above the end keeps their place; one near it follows.
    QStringList lines;
    // Enough lines to overflow a view 300 high many times, so that position 10 is far from the end
    // and the two scroll rules can be told apart.
    for (int i = 0; i < 400; ++i) lines << QString::number(i);
    fwk::RenderBuildLog(&view, lines.join('\n'), true);
    view.verticalScrollBar()->setValue(10);
    lines << "new";
    fwk::RenderBuildLog(&view, lines.join('\n'), true);
    EXPECT_EQ(view.verticalScrollBar()->value(), 10);
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    lines << "newer" << "newest";
    fwk::RenderBuildLog(&view, lines.join('\n'), true);
    // The maximum is read again after rendering, because the two added lines have raised it; the
    // old value would no longer be the end.
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
}

TEST(LogSheet, FrameAndDragRules) {
    // Collapsed, the top is 0.42 of the height, 0.42 × 800 = 336, which leaves 464. The width
    // stops at 760 and is centred: (1000 − 760) / 2 = 120. Expanded, the top is the safe area plus
    // 12, so 20 + 12 = 32, and a window 400 wide is filled from side to side.
    EXPECT_EQ(fwk::FWKLogPresentation::sheetFrame({1000, 800}, 20, false), QRect(120, 336, 760, 464));
    EXPECT_EQ(fwk::FWKLogPresentation::sheetFrame({400, 800}, 20, true), QRect(0, 32, 400, 768));
    struct Case { double ty; bool closes; bool expanded; };
    // Both limits are exclusive: a drag of 120 down stays and 121 closes, 50 up stays and 51
    // expands. Each case takes a new presentation, since expanded outlives the drag.
    for (const Case& c : {Case{120, false, false}, Case{121, true, false}, Case{-50, false, false},
                          Case{-51, false, true}, Case{30, false, false}}) {
        fwk::FWKLogPresentation presentation;
        EXPECT_EQ(presentation.panEnded(c.ty), c.closes) << c.ty;
        EXPECT_EQ(presentation.expanded, c.expanded) << c.ty;
    }
    fwk::FWKLogPresentation presentation;
    presentation.panBegan(QRect(0, 300, 400, 500));
    EXPECT_EQ(presentation.panChanged(QRect(0, 300, 400, 500), -1000, {400, 800}, 20).top(), 32)
        << "the sheet never rises above the safe area plus 12";
}

// Opens the sheet before any build has run, so the log view holds its opening hint and sharing is
// answered with an alert. The results link then closes the sheet and pushes the results page.
TEST_F(Pages, LogSheetShowsTheBuildLogAndLinksToResults) {
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    editor->logs();
    pump(200);
    ASSERT_TRUE(editor->logController);
    EXPECT_EQ(editor->logController->title(), "构建日志");
    EXPECT_EQ(editor->logView->toPlainText(), "准备就绪。构建后可在这里查看和分享日志。产物请从“查看构建结果”导出。");
    ASSERT_TRUE(editor->logTransition && editor->logTransition->card());
    const QRect card = editor->logTransition->card()->geometry();
    // The same 0.42 rule as in the frame test, measured here on the laid-out card against the
    // height of its parent.
    EXPECT_EQ(card.top(), int(std::lround(0.42 * editor->logTransition->card()->parentWidget()->height())));
    screen.screenshot("log-sheet");
    editor->logShare();
    pump();
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "暂无日志");
    screen.presenter.tap("好");
    pump();
    editor->logResults();
    pump(400);
    EXPECT_FALSE(editor->logView);
    EXPECT_TRUE(qobject_cast<fwk::TessaryBuildResults*>(screen.nav->topViewController()));
}

// Takes the container from wide to narrow and then tries to switch from the editor to the chat
// twice, first with the project lock taken and then with it free.
TEST_F(Pages, WorkspaceShowsBothChildrenWhenWideAndRefusesToLeaveAnUnsavedEditor) {
    fw::ui::RecordingPresenter presenter;
    auto* editor = new TessaryEditor;
    editor->setRoot(root);
    auto* chat = new fw::ui::ViewController;
    auto* container = new fwk::HVAIProjectWorkspace;
    container->setEditor(editor);
    container->setChat(chat);
    fw::ui::Window window;
    window.setRootViewController(new fw::ui::NavigationController(container));
    window.resize(1024, 768);
    window.makeKeyAndVisible();
    pump(100);
    ASSERT_TRUE(container->sideBySide());
    // 552 and 471 add up to 1023, one short of the window's 1024, so the two children do not quite
    // touch.
    EXPECT_EQ(editor->view()->width(), 552);
    EXPECT_EQ(chat->view()->width(), 471);
    EXPECT_TRUE(editor->isVisible() && chat->isVisible());

    window.resize(839, 768);
    pump(100);
    EXPECT_FALSE(container->sideBySide());
    EXPECT_EQ(container->active(), chat);
    EXPECT_FALSE(editor->isVisible());
    container->showEditor();
    EXPECT_EQ(container->active(), editor);
    EXPECT_TRUE(editor->isVisible());

    // With the project lock busy the unsaved editor cannot be left.
    editor->textViewDidChange(editor->text() + "// x\n");
    std::promise<void> held, release;
    std::thread git([&] {
        fwk::Lease lease = fwk::FWKGitLease::acquire();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // Segment 0 is the chat. The tap is refused, and the switcher has to go back to segment 1 as
    // well, or it would name a child that is not shown.
    container->switcher()->tapSegment(0);
    EXPECT_EQ(container->active(), editor);
    EXPECT_EQ(container->switcher()->selectedIndex(), 1);
    release.set_value();
    // Joined before the second tap: the lease ends with the thread's lambda, so the lock is
    // certainly free by then.
    git.join();
    container->switcher()->tapSegment(0);
    EXPECT_EQ(container->active(), chat);
}
