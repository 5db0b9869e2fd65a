// The source-control page on real repositories: sections and rows of the
// status, staging and saving a version, diffs and restores through their
// previews, branches and a merge conflict resolved in the merge editor.

#include "PageTestSupport.h"

#include "App/Projects/FWKGitLease.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QThread>

#include <atomic>

using namespace fwk;
using namespace pagetest;
using namespace gittest;

namespace {

// Fixture for the tests below, which prepare files under root, call open(), tap rows by title and
// then check both what the page shows and what git itself reports. GoogleTest builds a new fixture
// for each test, so page and changes start fresh each time.
class SourceControlPage : public PageTest {
protected:
    // Files and commits have to be in place before this call, because it waits until the page has
    // settled on what it read. It uses EXPECT_TRUE because the fatal ASSERT macros contain a plain
    // return and can't be used in a function that returns a value.
    HVGitPanel* open(bool advancedPage = false) {
        page = FWKGitController(root, [this] { ++changes; });
        page->advanced = advancedPage;
        show(page);
        EXPECT_TRUE(settle(page));
        return page;
    }
    QString detailOf(const QString& title) {
        const fw::ui::IndexPath ip = find(page, title);
        return ip.section < 0 ? QStringLiteral("<none>") : page->cellForRow(page->tableView(), ip).detail;
    }
    // main and "other" each change Tweak.x from "base" ("ours" and
    // "theirs"), so merging "other" conflicts; returns main's commit.
    QString divergedBranches() {
        initWith({{"Tweak.x", "base\n"}});
        // The branch is created before either side edits the file, so the "base" commit stays the
        // common ancestor of both.
        EXPECT_EQ(RunGit(root, {"checkout", "-q", "-b", "other"}).code, 0);
        write("Tweak.x", "theirs\n");
        commitAll("theirs");
        // Going back to main before writing is what makes the histories diverge. Committed on top
        // of "theirs", the "ours" change would just follow it and there would be nothing to
        // conflict.
        EXPECT_EQ(RunGit(root, {"checkout", "-q", "main"}).code, 0);
        write("Tweak.x", "ours\n");
        return commitAll("ours");
    }
    // QPointer doesn't own the panel and turns null when the panel is destroyed, so a stale page
    // shows up as null and not as a dangling pointer.
    QPointer<HVGitPanel> page;
    // Counts the runs of the callback given to the page. Starting a repository, staging a file and
    // uploading are each expected to add exactly one.
    int changes = 0;
};

TEST_F(SourceControlPage, WithoutRepositoryOffersToStartOneAndThenShowsTheRepositoryLayout) {
    write("Tweak.x", "%hook X\n%end\n");
    open();
    EXPECT_EQ(page->numberOfRows(page->tableView(), 0), 1);
    // Tweak.x is already on disk, yet without a repository the second section has no rows and the
    // file section counts 0.
    EXPECT_EQ(page->numberOfRows(page->tableView(), 1), 0);
    EXPECT_EQ(page->titleForHeader(page->tableView(), 2), QStringLiteral("文件修改（0）"));
    tapRow(page, QStringLiteral("开启本机版本记录"));
    EXPECT_EQ(topTitle(), QStringLiteral("开启本机版本记录？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(settle(page));
    EXPECT_TRUE(QFileInfo(path(".git")).isDir());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(titles(page, 0).value(0), QStringLiteral("远程仓库与账号"));
    EXPECT_EQ(page->titleForHeader(page->tableView(), 2), QStringLiteral("文件修改（2）"));  // Tweak.x, .gitignore
}

TEST_F(SourceControlPage, StatusSectionsShowChangedStagedAndUntrackedFiles) {
    initWith({{"Tweak.x", "one\n"}, {"Other.m", "two\n"}});
    write("Tweak.x", "one changed\n");
    write("Other.m", "two staged\n");
    ASSERT_EQ(RunGit(root, {"add", "Other.m"}).code, 0);
    // Writing again after the add leaves three different texts: "two" in HEAD, "two staged" in the
    // index and "two staged and changed" on disk. That is the case in which one row has to report
    // both a selection and later edits.
    write("Other.m", "two staged and changed\n");
    write("New.c", "int x;\n");
    open();
    // The header counts files and not changes: Other.m differs both in the index and on disk but
    // adds only one to Tweak.x, Other.m and New.c.
    EXPECT_EQ(page->titleForHeader(page->tableView(), 2), QStringLiteral("文件修改（3）"));
    const QStringList files = titles(page, 2);
    EXPECT_TRUE(files.contains("Tweak.x") && files.contains("Other.m") && files.contains("New.c")) << files.join(',').toStdString();
    EXPECT_EQ(detailOf("Tweak.x"), QStringLiteral("有修改"));
    EXPECT_EQ(detailOf("New.c"), QStringLiteral("有修改"));
    EXPECT_EQ(detailOf("Other.m"), QStringLiteral("已选择保存 · 还有后续修改"));
    const fw::ui::TableCell staged = page->cellForRow(page->tableView(), find(page, "Other.m"));
    EXPECT_EQ(staged.imageTint, fw::ui::Color::systemGreen());
    EXPECT_EQ(staged.accessibilityLabel, QStringLiteral("文件操作 Other.m"));
    {
        // The row's accessory is a button that opens the file's menu at once.
        const fw::ui::IndexPath at = find(page, "Other.m");
        QWidget* cell = page->tableView()->cellWidget(at);
        ASSERT_TRUE(cell);
        auto* accessory = cell->findChild<QToolButton*>("cellAccessory");
        ASSERT_TRUE(accessory);
        EXPECT_EQ(accessory->accessibleName(), QStringLiteral("文件操作 Other.m"));
        accessory->click();
        QMenu* menu = nullptr;
        // The popup is a top-level window of its own and not a child of the cell, so it is looked
        // for among the application's visible top-level widgets until it appears.
        ASSERT_TRUE(RunUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menu = m;
            return menu != nullptr;
        }));
        QStringList shown, expected;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) shown << a->text();
        // The titles on screen must match fileMenu() for the same row in the same order.
        // Separators were left out above because they have no counterpart in this list.
        for (const fw::ui::MenuAction& m : page->fileMenu(at.row)) expected << m.title;
        EXPECT_EQ(shown, expected);
        // Two empty lists would also compare equal, so this makes sure the comparison had
        // something to compare.
        EXPECT_FALSE(expected.isEmpty());
        menu->close();
    }
    EXPECT_EQ(detailOf("保存本机版本"), QStringLiteral("3 个文件有修改 · 保存到电脑的历史记录"));
    EXPECT_EQ(detailOf("远程仓库与账号"), QStringLiteral("选择或创建此项目的仓库"));
    screenshot("status");

    // The advanced page counts only the staged files.
    tapRow(page, QStringLiteral("高级操作"));
    auto* advancedPage = topPanel();
    ASSERT_TRUE(advancedPage && advancedPage->advanced);
    ASSERT_TRUE(settle(advancedPage));
    // From here detailOf() has to read the advanced page. The same repository now gives 1 in place
    // of 3, since Other.m alone is in the index.
    page = advancedPage;
    EXPECT_EQ(detailOf("保存本机版本"), QStringLiteral("1 个已暂存文件 · 点击填写说明"));
    EXPECT_EQ(titles(page, 1).size(), 6);
    EXPECT_EQ(detailOf("连接远端仓库"), QStringLiteral("填写此项目的 HTTPS 地址 · 各项目可不同"));
}

TEST_F(SourceControlPage, StagingAFileAndSavingAVersionShowsItInTheHistory) {
    initWith({{"Tweak.x", "one\n"}, {"Other.m", "two\n"}});
    write("Tweak.x", "one changed\n");
    write("Other.m", "two changed\n");
    open();
    const int row = find(page, "Tweak.x").row;
    auto menu = page->fileMenu(row);
    // The size is asserted before menu[0] is used, so a shorter menu ends the test here and not in
    // an out-of-range access.
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].title, QStringLiteral("选择此文件保存"));
    // Runs the action directly, without opening a popup. The work it starts ends in a new status
    // read, so the row's detail is checked only after settle().
    menu[0].handler();
    ASSERT_TRUE(settle(page));
    EXPECT_EQ(detailOf("Tweak.x"), QStringLiteral("已选择保存"));
    EXPECT_EQ(changes, 1);

    tapRow(page, QStringLiteral("保存本机版本"));
    ASSERT_NE(form(), nullptr);
    EXPECT_EQ(form()->title(), QStringLiteral("保存本机版本"));
    // The refusal appears on top of the form and leaves it open, which is why the second submit
    // below goes to the same form once the alert is dismissed.
    submit({QStringLiteral("   ")});  // a blank message is refused by the form
    EXPECT_EQ(topTitle(), QStringLiteral("请检查输入"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    submit({QStringLiteral("Hook the springboard")});
    // The commit is made after submit() has returned, so git's own log is polled until the new
    // message shows up. The settle() that follows then waits for the page to catch up with it.
    ASSERT_TRUE(RunUntil([&] { return GitOut(root, {"log", "-1", "--format=%s"}) == "Hook the springboard"; }));
    ASSERT_TRUE(settle(page));
    EXPECT_EQ(GitOut(root, {"log", "-1", "--format=%an <%ae>"}), QStringLiteral("Ann <ann@example.com>"));
    // Only the selected file went into the version.
    EXPECT_EQ(GitOut(root, {"show", "--name-only", "--format=", "HEAD"}), QStringLiteral("Tweak.x"));
    EXPECT_EQ(titles(page, 2), QStringList{"Other.m"});

    tapRow(page, QStringLiteral("本机版本历史"));
    auto* history = topPanel();
    ASSERT_TRUE(history && history->mode == QStringLiteral("提交历史"));
    ASSERT_TRUE(settle(history));
    // Two versions: the one from initWith and the one just saved. The newest comes first, so it is
    // row 0.
    EXPECT_EQ(history->titleForHeader(history->tableView(), 0), QStringLiteral("提交历史（2）"));
    const fw::ui::TableCell newest = history->cellForRow(history->tableView(), {0, 0});
    EXPECT_EQ(newest.text, QStringLiteral("Hook the springboard"));
    EXPECT_TRUE(newest.detail.startsWith(GitOut(root, {"rev-parse", "--short=7", "HEAD"}) + " · Ann · "));
}

TEST_F(SourceControlPage, SavingWithNothingSelectedConfirmsAndStagesEveryChangedFile) {
    initWith({{"Tweak.x", "one\n"}});
    write("Tweak.x", "one changed\n");
    write("New.c", "int x;\n");
    open();
    tapRow(page, QStringLiteral("保存本机版本"));
    // With an empty index there is no selection to save, so the page asks about saving everything
    // before it shows the form. The 2 files are the edited Tweak.x and the untracked New.c.
    EXPECT_EQ(topTitle(), QStringLiteral("保存全部更改？"));
    EXPECT_TRUE(topMessage().contains(QStringLiteral("2 个文件")));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return form() != nullptr; }));
    submit({QStringLiteral("All of it")});
    ASSERT_TRUE(RunUntil([&] { return GitOut(root, {"log", "-1", "--format=%s"}) == "All of it"; }));
    ASSERT_TRUE(settle(page));
    // An untracked file left out of the version would still be listed, so an empty list shows that
    // New.c was saved as well.
    EXPECT_TRUE(page->files().isEmpty());

    // Nothing left to save.
    tapRow(page, QStringLiteral("保存本机版本"));
    EXPECT_EQ(topTitle(), QStringLiteral("没有新的修改"));
}

TEST_F(SourceControlPage, RestoringAFileGoesThroughItsPreviewAndConfirmation) {
    initWith({{"Tweak.x", "original\n"}});
    write("Tweak.x", "edited badly\n");
    open();
    tapRow(page, QStringLiteral("Tweak.x"));
    ASSERT_TRUE(RunUntil([&] { return qobject_cast<HVGitDiff*>(nav->topViewController()) != nullptr; }));
    auto* diff = qobject_cast<HVGitDiff*>(nav->topViewController());
    EXPECT_EQ(diff->title(), QStringLiteral("Tweak.x"));
    // The diff runs from HEAD to the working copy, so the edit appears as added and the committed
    // text as removed. The restore preview further down runs the other way and shows "+original".
    EXPECT_TRUE(diff->content.startsWith(QStringLiteral("红色：HEAD；绿色：当前工作区\n\ndiff --git ")));
    EXPECT_TRUE(diff->content.contains("+edited badly"));
    EXPECT_EQ(diff->primaryLabel, QStringLiteral("恢复文件"));
    ASSERT_NE(diff->textView(), nullptr);
    EXPECT_TRUE(diff->textView()->text().contains("-original"));
    screenshot("diff");

    diff->apply();
    // The first diff page has the same class as the preview, so a cast alone would succeed at once
    // on the wrong page. The title tells the two apart.
    ASSERT_TRUE(RunUntil([&] {
        auto* d = qobject_cast<HVGitDiff*>(nav->topViewController());
        return d && d->title() == QStringLiteral("恢复预览");
    }));
    auto* preview = qobject_cast<HVGitDiff*>(nav->topViewController());
    EXPECT_TRUE(preview->content.startsWith(QStringLiteral("文件：Tweak.x\n目标：HEAD\n")));
    EXPECT_TRUE(preview->content.contains("+original"));
    EXPECT_EQ(read("Tweak.x"), QByteArray("edited badly\n"));  // nothing written before the confirmation
    preview->apply();
    Pump(40);
    EXPECT_EQ(topTitle(), QStringLiteral("确认恢复文件？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return read("Tweak.x") == QByteArray("original\n"); }));
    ASSERT_TRUE(settle(page));
    // A finished restore leaves both the diff and its preview, so the page that started it is on
    // top again.
    EXPECT_EQ(nav->topViewController(), page.data());
    EXPECT_TRUE(page->files().isEmpty());
    // The restore leaves this file in the project folder, yet the list checked just above is
    // empty, so the page doesn't show it as a change.
    EXPECT_TRUE(QFileInfo::exists(path(".tessary-git-restore.json")));
}

TEST_F(SourceControlPage, AFileChangedAfterItsPreviewIsNotRestored) {
    initWith({{"Tweak.x", "original\n"}});
    write("Tweak.x", "edited\n");
    open();
    // Goes straight to the restore preview, skipping the diff page that a tap on the row would
    // open first.
    page->restore("Tweak.x", "HEAD", page);
    ASSERT_TRUE(RunUntil([&] { return qobject_cast<HVGitDiff*>(nav->topViewController()) != nullptr; }));
    // The edit falls between the preview and its confirmation. The preview was made for "edited",
    // so the restore must stop and leave "edited again" in place, because carrying on would
    // destroy text the user never saw in the preview.
    write("Tweak.x", "edited again\n");
    qobject_cast<HVGitDiff*>(nav->topViewController())->apply();
    Pump(40);
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }));
    EXPECT_EQ(topMessage(), QStringLiteral("源码在预览后已变化，请重新预览。"));
    EXPECT_EQ(read("Tweak.x"), QByteArray("edited again\n"));
}

TEST_F(SourceControlPage, BranchesAreCreatedFromTheMenuAndSwitchedFromTheList) {
    initWith({{"Tweak.x", "one\n"}});
    open(true);
    page->menu();
    Pump(40);
    EXPECT_EQ(topActions(), (QStringList{"暂存全部修改", "取消全部暂存", "创建分支", "提交合并结果", "中止当前合并", "删除已保存的远程认证", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("创建分支")));
    submit({QStringLiteral("feature")});
    // rev-parse --verify exits with an error until the name resolves, so code 0 means the branch
    // now exists. The check after settle() shows that creating it doesn't switch to it.
    ASSERT_TRUE(RunUntil([&] { return RunGit(root, {"rev-parse", "--verify", "feature"}).code == 0; }));
    ASSERT_TRUE(settle(page));
    EXPECT_EQ(GitOut(root, {"branch", "--show-current"}), QStringLiteral("main"));

    tapRow(page, QStringLiteral("分支"));
    auto* list = topPanel();
    ASSERT_TRUE(list && list->mode == QStringLiteral("分支"));
    ASSERT_TRUE(settle(list));
    EXPECT_EQ(list->cellForRow(list->tableView(), find(list, "main")).detail, QStringLiteral("当前分支"));
    tapRow(list, QStringLiteral("main"));
    // The current branch can't be merged into itself, switched to or deleted, so cancelling is the
    // sole choice. Any other branch gets the three actions checked below.
    EXPECT_EQ(topActions(), QStringList{"取消"});
    ASSERT_TRUE(tap(QStringLiteral("取消")));
    tapRow(list, QStringLiteral("feature"));
    EXPECT_EQ(topActions(), (QStringList{"合并到当前分支", "切换到此分支", "删除已合入的分支", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("切换到此分支")));
    ASSERT_TRUE(RunUntil([&] { return GitOut(root, {"branch", "--show-current"}) == "feature"; }));
    ASSERT_TRUE(settle(list));
    EXPECT_EQ(list->cellForRow(list->tableView(), find(list, "feature")).detail, QStringLiteral("当前分支"));

    // An invalid name closes the form and the engine's refusal is shown.
    list->newBranch();
    Pump(40);
    // The form lets this text through because it isn't blank. Git doesn't allow a space in a
    // branch name, so the refusal arrives later as a failed operation.
    submit({QStringLiteral("bad name")});
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }));
    EXPECT_EQ(topMessage(), QStringLiteral("分支名称格式无效。"));
}

TEST_F(SourceControlPage, AMergeConflictIsListedAndResolvedInTheMergeEditor) {
    divergedBranches();

    open(true);
    tapRow(page, QStringLiteral("分支"));
    auto* branches = topPanel();
    ASSERT_TRUE(settle(branches));
    tapRow(branches, QStringLiteral("other"));
    ASSERT_TRUE(tap(QStringLiteral("合并到当前分支")));
    EXPECT_EQ(topTitle(), QStringLiteral("合并分支？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    // Git keeps MERGE_HEAD while a merge is unfinished, so its presence shows that the merge
    // stopped on the conflict and did not complete.
    ASSERT_TRUE(RunUntil([&] { return QFileInfo::exists(path(".git/MERGE_HEAD")); }));
    ASSERT_TRUE(settle(branches));
    nav->popViewController(false);
    Pump(40);
    ASSERT_TRUE(settle(page));
    EXPECT_EQ(detailOf("Tweak.x"), QStringLiteral("存在合并冲突"));

    tapRow(page, QStringLiteral("合并冲突"));
    auto* conflicts = topPanel();
    ASSERT_TRUE(conflicts && conflicts->mode == QStringLiteral("合并冲突"));
    ASSERT_TRUE(settle(conflicts));
    EXPECT_EQ(titles(conflicts, 0), QStringList{"Tweak.x"});
    tapRow(conflicts, QStringLiteral("Tweak.x"));
    auto* conflictPage = qobject_cast<HVGitDiff*>(nav->topViewController());
    ASSERT_NE(conflictPage, nullptr);
    EXPECT_EQ(fw::Str(conflictPage->conflict, "ours"), QStringLiteral("ours\n"));
    EXPECT_EQ(conflictPage->payload().value("conflict").toMap().value("path").toString(), QStringLiteral("Tweak.x"));
    conflictPage->apply();
    Pump(40);
    EXPECT_EQ(topActions(), (QStringList{"保留本地版本", "保留合入版本", "手动编辑合并内容", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("手动编辑合并内容")));
    // The editor is presented as a sheet with its own navigation controller, so it is reached
    // through presenter and not through nav, whose top is still the conflict page.
    auto* sheet = qobject_cast<fw::ui::NavigationController*>(presenter.topViewController());
    ASSERT_NE(sheet, nullptr);
    auto* editor = qobject_cast<HVGitMergeEditor*>(sheet->topViewController());
    ASSERT_NE(editor, nullptr);
    // Each side keeps its own final newline and the template adds another before the next marker.
    // "ours\n" followed by "\n=======" therefore leaves a blank line, and the same happens after
    // "theirs".
    EXPECT_EQ(editor->text->text(), QStringLiteral("<<<<<<< 本地\nours\n\n=======\ntheirs\n\n>>>>>>> 合入方\n"));
    screenshot("merge-editor");
    editor->done();  // markers left: refused
    Pump(40);
    EXPECT_EQ(topTitle(), QStringLiteral("请先完成合并"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    editor->text->setText(QStringLiteral("ours and theirs\n"));
    // A tap well below the text ends editing; one on the text keeps it.
    window.activateWindow();
    // Qt gives a widget keyboard focus only in the active window, so the window is activated
    // first. Without focus at the start, the checks below would prove nothing.
    editor->text->setFocus();
    Pump(20);
    ASSERT_TRUE(editor->text->hasFocus());
    {
        QWidget* viewport = editor->text->viewport();
        auto release = [&](double y) {
            // For a release event the button that caused it is the left one, while the set of
            // buttons still held down is empty. The event goes straight to the viewport because
            // that is the widget that receives the mouse in a text view.
            QMouseEvent event(QEvent::MouseButtonRelease, QPointF(20, y), viewport->mapToGlobal(QPointF(20, y)), Qt::LeftButton,
                              Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(viewport, &event);
        };
        // The text is a single line at the top, so y = 5 falls on it, while 5 pixels above the
        // bottom edge is well below it.
        release(5);
        EXPECT_TRUE(editor->text->hasFocus());
        release(viewport->height() - 5);
        EXPECT_FALSE(editor->text->hasFocus());
    }
    editor->done();
    Pump(40);
    EXPECT_EQ(topTitle(), QStringLiteral("确认应用手动合并？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return read("Tweak.x") == QByteArray("ours and theirs\n"); }));
    ASSERT_TRUE(settle(conflicts));
    EXPECT_EQ(nav->topViewController(), conflicts);
    EXPECT_TRUE(conflicts->items.isEmpty());
    // The U filter lists unmerged paths. An empty result shows that applying the edit also marked
    // the file as resolved in the index, and didn't just write it to disk.
    EXPECT_EQ(GitOut(root, {"diff", "--cached", "--name-only", "--diff-filter=U"}), QString());

    // The merge is finished from the advanced page as a version with both parents.
    nav->popViewController(false);
    Pump(40);
    ASSERT_TRUE(settle(page));
    // Resolving the last conflict doesn't commit, so the merge is still open until a version is
    // saved.
    EXPECT_TRUE(fw::Flag(page->snapshot, "merging"));
    page->commit();
    Pump(40);
    ASSERT_NE(form(), nullptr);
    submit({QStringLiteral("Merge other")});
    ASSERT_TRUE(RunUntil([&] { return GitOut(root, {"log", "-1", "--format=%s"}) == "Merge other"; }));
    // %p prints the abbreviated parent hashes separated by spaces: a merge of two branches gives
    // two parts, an ordinary commit one.
    EXPECT_EQ(GitOut(root, {"log", "-1", "--format=%p"}).split(' ').size(), 2);
}

TEST_F(SourceControlPage, UploadWithoutRemoteOpensTheConnectMenuAndFailuresOfferTheFittingStep) {
    initWith({{"Tweak.x", "one\n"}});
    open();
    tapRow(page, QStringLiteral("上传到远程仓库"));
    EXPECT_EQ(topTitle(), QStringLiteral("连接仓库"));
    ASSERT_TRUE(tap(QStringLiteral("取消")));

    struct Case {
        const char* text;
        QStringList buttons;
    };
    // Each case is raised with the same domain and code 1, so the message text is all that can
    // decide which extra button is offered. Rewording one of these messages can therefore lose its
    // button. The last case has no follow-up step and offers only the dismissal.
    const Case cases[] = {
        {"认证未通过。请检查当前仓库使用的账号、PAT 是否过期，以及令牌是否包含此仓库的 Contents 读写权限。", {"好", "账号与认证设置"}},
        {"远端有本机尚未合入的提交。请先点击“检查并同步”；如两边独立创建了历史，可选择“发布到新分支”，保留两边内容。",
         {"好", "下载并上传（高级同步）"}},
        {"两边分别创建了 Git 历史，没有共同版本。建议选择“发布到新分支”，随后可在仓库网站比较两边内容；也可先克隆远端，再把项目源码导入克隆副本。当前工作文件保持原样。",
         {"好", "发布到新分支"}},
        {"工作区或暂存区有修改，请先提交后再切换、拉取或合并。", {"好", "查看合并冲突"}},
        {"分支名称格式无效。", {"好"}},
    };
    for (const Case& c : cases) {
        page->showFailure(fw::Error(kGitErrorDomain, 1, QString::fromUtf8(c.text)));
        Pump(30);
        EXPECT_EQ(topActions(), c.buttons) << c.text;
        // Each alert is dismissed before the next one is raised, so topActions() reads the buttons
        // of the current case.
        ASSERT_TRUE(tap(QStringLiteral("好")));
    }
}

TEST_F(SourceControlPage, SavingWithoutIdentityOpensTheGlobalSettingsAndSaysWhy) {
    initWith({{"Tweak.x", "one\n"}});
    fwk::FWKGitPreferences::saveGlobal({{"name", ""}, {"email", ""}});
    write("Tweak.x", "two\n");
    open();
    const QString before = RunGit(tmp.path(), {"rev-parse", "HEAD"}).out;
    tapRow(page, QStringLiteral("保存本机版本"));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("先填写提交者身份"); }));
    EXPECT_EQ(topMessage(),
              QStringLiteral("保存本机版本需要作者姓名和邮箱，它们会写进版本记录。请在“提交者身份”中填写，然后返回项目再次保存。"));
    auto* settings = qobject_cast<HVGitSettings*>(nav->topViewController());
    ASSERT_NE(settings, nullptr);
    // An empty root marks these as the global settings and not those of one project.
    EXPECT_TRUE(settings->root.isEmpty());
    ASSERT_TRUE(tap(QStringLiteral("好")));
    EXPECT_EQ(RunGit(tmp.path(), {"rev-parse", "HEAD"}).out, before);  // nothing was committed
}

TEST_F(SourceControlPage, UploadAndDownloadAreConfirmedAndReported) {
    FWKGitService::setLocalRemotesAllowedForTesting(true);
    initWith({{"Tweak.x", "one\n"}});
    const QString bare = tmp.path() + "/remote.git";
    // A bare repository has no checked-out branch, so git accepts a push to its main, which it
    // refuses by default for a branch that is checked out.
    ASSERT_EQ(RunGit(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare}).code, 0);
    const QString url = "file://" + bare;
    fw::Error e;
    ASSERT_TRUE(service.setRemote(url, &e)) << e.describe().toStdString();
    open();
    EXPECT_EQ(detailOf("远程仓库与账号"), url + QStringLiteral("\n账号：未选择"));

    tapRow(page, QStringLiteral("上传到远程仓库"));
    EXPECT_EQ(topTitle(), QStringLiteral("上传到远程仓库"));
    EXPECT_EQ(topMessage(), QStringLiteral("仓库：%1\n分支：main\n只上传已保存的本机版本，不会强制覆盖远程仓库。请先保存尚未记录的修改。").arg(url));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("上传完成"); }));
    EXPECT_EQ(GitOut(bare, {"rev-parse", "main"}), GitOut(root, {"rev-parse", "HEAD"}));
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(tap(QStringLiteral("好")));
    ASSERT_TRUE(settle(page));

    // Someone else pushes; the download names the upstream and brings it in.
    QTemporaryDir other;
    const QString w = other.path() + "/w";
    ASSERT_EQ(RunGit(other.path(), {"clone", "-q", url, w}).code, 0);
    Write(w + "/Tweak.x", "from elsewhere\n");
    GitOut(w, {"commit", "-q", "-am", "elsewhere"});
    GitOut(w, {"push", "-q", "origin", "HEAD"});
    tapRow(page, QStringLiteral("下载仓库更新"));
    // The upload confirmation named just "main", but the download names origin/main, because the
    // first upload has given the branch an upstream.
    EXPECT_TRUE(topMessage().startsWith(QStringLiteral("仓库：%1\n分支：origin/main\n").arg(url))) << topMessage().toStdString();
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("下载完成"); }));
    EXPECT_EQ(read("Tweak.x"), QByteArray("from elsewhere\n"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    ASSERT_TRUE(settle(page));

    // Unsaved changes stop both before any transfer.
    write("Tweak.x", "local edit\n");
    // The file was changed behind the page's back, so the page is reloaded before the transfer is
    // started.
    page->reload();
    ASSERT_TRUE(settle(page));
    page->transfer(QStringLiteral("push"));
    Pump(30);
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }));
    EXPECT_EQ(topMessage(), QStringLiteral("请先保存本机版本，再上传或下载。当前文件修改会保留。"));
    EXPECT_NE(GitOut(bare, {"rev-parse", "main"}), QString());
}

// A build starts while an upload runs, so the state read that follows the
// finished upload is refused: the page still reports the upload as done (the
// remote has the commit) and says the state could not be read, instead of
// "Git 操作未完成".
TEST_F(SourceControlPage, AnUploadWhoseFollowingStatusReadFailsIsStillReportedDone) {
    FWKGitService::setLocalRemotesAllowedForTesting(true);
    initWith({{"Tweak.x", "one\n"}});
    const QString bare = tmp.path() + "/remote.git";
    ASSERT_EQ(RunGit(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare}).code, 0);
    fw::Error e;
    ASSERT_TRUE(service.setRemote("file://" + bare, &e)) << e.describe().toStdString();
    open();

    // Hold the git queue so the page's work waits until the progress block
    // that starts the build is in place.
    auto release = std::make_shared<std::atomic<bool>>(false);
    FWKGitService::queue().async([release] {
        while (!release->load()) QThread::msleep(5);
    });
    tapRow(page, QStringLiteral("上传到远程仓库"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    const QString project = root;
    auto building = std::make_shared<std::atomic<bool>>(false);
    page->git->setProgress([project, building](const QString&, double) {
        // exchange() returns the previous value, so the first progress report alone starts the
        // build and later ones do nothing. The upload is already running by then, and it is the
        // status read after it that meets the build.
        if (!building->exchange(true)) FWKGitLease::setBuilding(true, project);
    });
    release->store(true);
    // Waiting for either title lets a wrong outcome fail at once in the comparison below, without
    // running into the timeout first.
    ASSERT_TRUE(RunUntil([&] {
        return topTitle() == QStringLiteral("上传完成") || topTitle() == QStringLiteral("Git 操作未完成");
    }));
    // The building state is static and would outlast this test, so it is cleared before the next
    // ASSERT, which could leave the function early.
    FWKGitLease::setBuilding(false, project);
    // Without a progress report no build was started, and the checks below would be judging an
    // ordinary upload.
    ASSERT_TRUE(building->load()) << "the transfer reported no progress";
    EXPECT_EQ(topTitle(), QStringLiteral("上传完成"));
    EXPECT_EQ(topMessage(), QStringLiteral("已保存的版本已上传至所示仓库与分支。\n随后读取仓库状态失败："
                                           "构建写入期间暂停 Git 操作，构建完成后继续。\n请稍后刷新页面查看状态。"));
    EXPECT_EQ(GitOut(bare, {"rev-parse", "main"}), GitOut(root, {"rev-parse", "HEAD"}));
    ASSERT_TRUE(tap(QStringLiteral("好")));
}

TEST_F(SourceControlPage, AdvancedSyncActionsNameTheirTargets) {
    FWKGitService::setLocalRemotesAllowedForTesting(true);
    initWith({{"Tweak.x", "one\n"}});
    open(true);
    // Without origin the confirmation says so and the engine's refusal follows.
    page->syncMenu();
    Pump(30);
    EXPECT_EQ(topActions(), (QStringList{"获取 Fetch", "拉取 Pull", "推送 Push", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("获取 Fetch")));
    EXPECT_EQ(topMessage(), QStringLiteral("请先配置 origin 仓库。"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    // The upstream row and sync open the connect menu while there is no remote.
    tapRow(page, QStringLiteral("远端目标分支"));
    EXPECT_EQ(topTitle(), QStringLiteral("连接仓库"));
    ASSERT_TRUE(tap(QStringLiteral("取消")));

    const QString bare = tmp.path() + "/remote.git";
    ASSERT_EQ(RunGit(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare}).code, 0);
    const QString url = "file://" + bare;
    fw::Error e;
    ASSERT_TRUE(service.setRemote(url, &e));
    ASSERT_TRUE(service.network("push", "Ann", "ann@example.com", &e)) << e.describe().toStdString();
    // The push created origin/main and linked the branch to it. Removing the link leaves a remote
    // branch with no upstream, the state in which the page has to suggest origin/main itself and
    // let the user choose a target.
    ASSERT_EQ(RunGit(root, {"branch", "--unset-upstream"}).code, 0);
    page->reload();
    ASSERT_TRUE(settle(page));
    page->synchronize();
    Pump(30);
    EXPECT_EQ(topMessage(), QStringLiteral("仓库：%1\n目标：origin/main\n先获取并合入远端更新，再上传本机版本。遇到冲突或独立历史会暂停，保留双方内容。").arg(url));
    ASSERT_TRUE(tap(QStringLiteral("取消")));

    tapRow(page, QStringLiteral("远端目标分支"));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("选择远端目标分支"); }));
    EXPECT_EQ(topActions(), (QStringList{"origin/main", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("origin/main")));
    // Choosing the target is checked through the snapshot, which changes only when the page has
    // read the new upstream back.
    ASSERT_TRUE(RunUntil([&] { return fw::Str(page->snapshot, "upstream") == QStringLiteral("origin/main"); }));
    EXPECT_EQ(detailOf("远端目标分支"), QStringLiteral("origin/main"));
}

TEST_F(SourceControlPage, AbortingAMergeBacksUpTheWorkFilesFirst) {
    const QString ours = divergedBranches();
    // The merge is started with git before the page opens, so the page has to recognise from the
    // repository alone that a merge is under way.
    ASSERT_NE(RunGit(root, {"merge", "-q", "other"}).code, 0);  // conflicts
    open(true);
    EXPECT_TRUE(fw::Flag(page->snapshot, "merging"));
    page->menu();
    Pump(30);
    ASSERT_TRUE(tap(QStringLiteral("中止当前合并")));
    EXPECT_EQ(topTitle(), QStringLiteral("中止合并？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return !QFileInfo::exists(path(".git/MERGE_HEAD")); }));
    ASSERT_TRUE(settle(page));
    EXPECT_EQ(GitOut(root, {"rev-parse", "HEAD"}), ours);
    EXPECT_EQ(read("Tweak.x"), QByteArray("ours\n"));
    // The backup's name begins with a dot, so the listing finds it only with QDir::Hidden.
    // QDir::Dirs limits the match to directories.
    EXPECT_FALSE(QDir(root).entryList({".tessary-git-merge-backup-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    EXPECT_TRUE(page->files().isEmpty());
}

TEST_F(SourceControlPage, AVersionFromTheHistoryIsRestoredWholeAndTheRestoreCanBeUndone) {
    initWith({{"Tweak.x", "first\n"}});
    const QString first = GitOut(root, {"rev-parse", "HEAD"});
    write("Tweak.x", "second\n");
    // The second version edits one file and adds another, so going back to the first must rewrite
    // Tweak.x and remove Added.m. These are the 2 files the preview counts.
    write("Added.m", "new file\n");
    commitAll("second");
    open(true);
    tapRow(page, QStringLiteral("提交历史"));
    auto* history = topPanel();
    ASSERT_TRUE(settle(history));
    ASSERT_EQ(history->items.size(), 2);
    // History lists the newest version first, so of the two rows index 1 is the older one.
    history->didSelectRow(history->tableView(), {0, 1});  // the first version
    ASSERT_TRUE(RunUntil([&] { return qobject_cast<HVGitDiff*>(nav->topViewController()) != nullptr; }));
    auto* diff = qobject_cast<HVGitDiff*>(nav->topViewController());
    EXPECT_EQ(diff->title(), QStringLiteral("版本与工作区比较"));
    EXPECT_EQ(diff->primaryLabel, QStringLiteral("恢复版本"));
    EXPECT_TRUE(diff->content.startsWith(QStringLiteral("红色：所选版本；绿色：当前工作区\n版本：") + first));
    diff->apply();
    ASSERT_TRUE(RunUntil([&] {
        auto* d = qobject_cast<HVGitDiff*>(nav->topViewController());
        return d && d->title() == QStringLiteral("恢复整个版本");
    }));
    auto* preview = qobject_cast<HVGitDiff*>(nav->topViewController());
    EXPECT_TRUE(preview->content.startsWith(QStringLiteral("版本：%1\n涉及 2 个文件\n").arg(first))) << preview->content.toStdString();
    preview->apply();
    Pump(40);
    EXPECT_EQ(topTitle(), QStringLiteral("确认恢复整个版本？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    // Both effects are awaited together, since the rewrite of one file and the removal of the
    // other needn't become visible at the same moment.
    ASSERT_TRUE(RunUntil([&] { return read("Tweak.x") == QByteArray("first\n") && !QFileInfo::exists(path("Added.m")); }));
    ASSERT_TRUE(settle(history));
    EXPECT_EQ(nav->topViewController(), history);

    // Back on the advanced page the restore is undone.
    nav->popViewController(false);
    Pump(40);
    ASSERT_TRUE(settle(page));
    tapRow(page, QStringLiteral("撤回上次文件恢复"));
    EXPECT_EQ(topTitle(), QStringLiteral("撤回文件恢复？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    // Undoing has to reverse both kinds of change: the later text returns to Tweak.x and the
    // removed Added.m exists again.
    ASSERT_TRUE(RunUntil([&] { return read("Tweak.x") == QByteArray("second\n") && QFileInfo::exists(path("Added.m")); }));
    ASSERT_TRUE(settle(page));
    // Nothing left to undo.
    tapRow(page, QStringLiteral("撤回上次文件恢复"));
    // The page asks for confirmation even when there is nothing to undo, and the refusal comes
    // only once the operation runs.
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("Git 操作未完成"); }));
    EXPECT_EQ(topMessage(), QStringLiteral("暂无可撤回的 Git 文件恢复。"));
}

}  // namespace
