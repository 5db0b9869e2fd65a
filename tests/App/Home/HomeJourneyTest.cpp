// Through the project list only: create from each template, import a
// folder and a ZIP, open, build and find the package, move to the trash
// and back, share as ZIP; and what the list does with bad input.

#include "HomeLaunchFixture.h"

#include "App/Build/ToolRunner.h"
#include "App/Editor/TessaryBuildResults.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Git/FWKGitService.h"
#include "App/Home/TessaryCreate.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ProgressOverlay.h"

#include <QFileInfo>

using namespace fw::ui;
using fwk::TessaryEditor;

namespace {

// Lists the names in an archive by running bsdtar. Folders are printed with a closing slash, which
// is cut off, so "src/" is returned as "src". If the tool cannot start or prints nothing, the list
// is empty.
QStringList zipEntries(const QString& zip) {
    QProcess p;
    p.start("bsdtar", {"-tf", zip});
    p.waitForFinished(30000);
    QStringList names = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    for (QString& n : names)
        if (n.endsWith('/')) n.chop(1);
    return names;
}

}  // namespace

// Steps shared by the tests, taken through the same buttons, forms and menus a user meets.
// create() returns once its outcome is known, but importThrough() returns as soon as the importer
// is chosen, so its caller must still wait for a note or for waitForEditor().
class HomeJourney : public HomeLaunch {
protected:
    // "创建项目" on the welcome header, the form filled, "创建".
    TessaryEditor* create(const QString& name, int kind, const QString& package = "com.example.hellonimbrel") {
        QPushButton* b = button(list, "home-create");
        EXPECT_TRUE(b);
        if (!b) return nullptr;
        b->click();
        EXPECT_TRUE(SpinUntil([&] { return qobject_cast<TessaryCreate*>(top()); }));
        auto* form = qobject_cast<TessaryCreate*>(top());
        if (!form) return nullptr;
        form->fields[0]->setText(name);
        form->fields[1]->setText(package);
        form->kind->tapSegment(kind);
        if (kind == 1) screenshot("home-create");
        form->navigationItem()->rightBarButtonItems().first()->trigger();
        // Success shows the editor and a refusal shows an alert, so waiting for either one ends
        // the wait early in both cases. After a refusal the cast below gives null and the form
        // stays on top, where the test can correct it and try again.
        SpinUntil([&] { return qobject_cast<TessaryEditor*>(top()) || presenter.topAlert(); });
        return qobject_cast<TessaryEditor*>(top());
    }
    // Pops without animation and waits until the list is on top again, because create() and
    // importThrough() both press buttons that belong to the list.
    void backHome() {
        nav->popToRootViewController(false);
        SpinUntil([&] { return top() == list; });
    }
    // Opens the open menu and one of its choices, then the importer's choice.
    void importThrough(const QString& importerChoice, const QString& picked) {
        // The answer is queued before the menu opens, so it is already there when the importer
        // asks for a file or folder.
        pickers.enqueue({picked});
        button(list, "home-open")->click();
        ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "打开项目"; }));
        EXPECT_EQ(presenter.top()->actions, (QStringList{"接收的文件", "从文件或压缩包导入", "从 Git 仓库克隆", "取消"}));
        ASSERT_TRUE(presenter.tap("从文件或压缩包导入"));
        // The importer's menu follows the open menu, and it is recognised by the choice wanted
        // rather than by its title, which lets one helper serve folders, source files and
        // archives.
        ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->actions.contains(importerChoice); }));
        ASSERT_TRUE(presenter.tap(importerChoice));
    }
    // Returns null when the time runs out, so callers assert on the result. Importing an archive
    // gets a longer limit than the default 20 seconds.
    TessaryEditor* waitForEditor(int ms = 20000) {
        SpinUntil([&] { return qobject_cast<TessaryEditor*>(top()) != nullptr; }, ms);
        return qobject_cast<TessaryEditor*>(top());
    }
};

// One long journey in which later steps rely on earlier ones. Alpha, Beta and Gamma are created
// and two more projects imported, which makes the five counted further down. Alpha is then the one
// searched for, opened, built, trashed, restored and shared, so changing its name or the number of
// projects affects most of what follows.
TEST_F(HomeJourney, CreateImportOpenBuildTrashRestoreAndShare) {
    EXPECT_EQ(list->title(), QString("Lumbra"));
    // An empty list still has one row, which holds the hint, so the expected count is 1 and not 0.
    // That row stands for no project and therefore offers no actions.
    ASSERT_TRUE(reloaded(list, [&] { return list->tableView()->numberOfRows(0) == 1; }));
    EXPECT_EQ(list->tableView()->lastCell({0, 0})->text, QString("创建第一个项目，或打开现有工程"));
    EXPECT_TRUE(list->tableView()->rowActionTitles({0, 0}).isEmpty());
    screenshot("home-empty");

    // One project per template.
    TessaryEditor* alpha = create("  Alpha\n", 0);
    ASSERT_TRUE(alpha);
    // The name was typed with spaces before it and a line break after it. The folder is plain
    // "Alpha", so the form trims the name before using it as a path.
    const QString alphaRoot = QDir(projects()).filePath("Alpha");
    EXPECT_EQ(alpha->root(), alphaRoot);
    // The two pages are the list and the editor. Had the form stayed below the editor, the count
    // would be 3 and going back would lead to a filled form.
    EXPECT_EQ(nav->count(), 2) << "the editor took the form's place";
    const QVariantMap manifest = fw::JSON::read(fw::Files::readFile(alphaRoot + "/Quillfold.json")).toMap();
    EXPECT_EQ(manifest.value("name").toString(), QString("Alpha"));
    // The product name is the last part of the package id, so com.example.hellonimbrel gives
    // hellonimbrel.
    EXPECT_EQ(manifest.value("productName").toString(), QString("hellonimbrel"));
    EXPECT_EQ(manifest.value("optimization").toString(), QString("release-speed"));
    EXPECT_FALSE(manifest.contains("package"));
    EXPECT_TRUE(fw::Files::readFile(alphaRoot + "/control").startsWith("Package: com.example.hellonimbrel\nName: Alpha\n"));
    EXPECT_TRUE(QFile::exists(alphaRoot + "/Alpha.plist"));
    EXPECT_TRUE(QFile::exists(alphaRoot + "/.tessary-state.json"));
    backHome();
    TessaryEditor* beta = create("Beta", 1);
    ASSERT_TRUE(beta);
    EXPECT_TRUE(fw::Files::readFile(projects() + "/Beta/Tweak.xm").contains("%hook UIViewController"));
    EXPECT_TRUE(fw::Strings(fw::JSON::read(fw::Files::readFile(projects() + "/Beta/Quillfold.json")).toMap().value("frameworks"))
                    .contains("CydiaSubstrate"));
    backHome();
    ASSERT_TRUE(create("Gamma", 2));
    // Without QDir::Hidden, names with a leading dot are left out of this listing, so the exact
    // match covers the visible files only.
    EXPECT_EQ(QDir(projects() + "/Gamma").entryList(QDir::Files), (QStringList{"Quillfold.json", "Tweak.m"}));
    // This template writes the package key as 0 and has no control file, while the first template
    // leaves the key out and does write a control file.
    EXPECT_EQ(fw::JSON::read(fw::Files::readFile(projects() + "/Gamma/Quillfold.json")).toMap().value("package"), QVariant(0));
    backHome();
    // The same name again, and an upper-case package id, are refused.
    EXPECT_FALSE(create("Gamma", 0));
    ASSERT_TRUE(presenter.topAlert());
    EXPECT_EQ(presenter.top()->title, QString("同名项目已存在"));
    // The alert has to be dismissed before the second attempt, since the wait after
    // createProject() would otherwise be met at once by the old alert.
    presenter.tap("好");
    auto* form = qobject_cast<TessaryCreate*>(top());
    ASSERT_TRUE(form);
    form->fields[0]->setText("Delta");
    // The capital E is the only thing wrong here. The name Delta is new, so the refusal can only
    // come from the package id.
    form->fields[1]->setText("com.Example.delta");
    form->createProject();
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("项目信息有误"));
    presenter.tap("好");
    // The refusal comes before anything is written, so no empty Delta folder is left to block the
    // name later.
    EXPECT_FALSE(QFile::exists(projects() + "/Delta"));
    backHome();

    // A folder and a ZIP from outside the app.
    QDir().mkpath(outside.filePath("Folder"));
    // The folder has a source file and a control file but no filter plist, and that gap is what
    // produces the note checked below.
    fw::Files::writeAtomically(outside.filePath("Folder/Tweak.x"), "%hook SpringBoard\n%end\n");
    fw::Files::writeAtomically(outside.filePath("Folder/control"), "Package: com.example.folder\nName: FromFolder\nVersion: 1.0\n");
    importThrough("选择源码及配置文件", outside.filePath("Folder"));
    // What the import could not do is said before the project opens.
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "导入说明"; }, 20000));
    EXPECT_EQ(presenter.top()->message, QString("缺少过滤 plist：构建只生成动态库，不打包。"));
    // The import stops at its note, and the editor is reached only after this button is tapped.
    ASSERT_TRUE(presenter.tap("打开工程"));
    TessaryEditor* folderEditor = waitForEditor();
    ASSERT_TRUE(folderEditor) << (presenter.top() ? presenter.top()->message.toStdString() : std::string());
    // An imported project gets a generated folder name and does not keep the name of the folder it
    // came from.
    EXPECT_TRUE(QFileInfo(folderEditor->root()).fileName().startsWith("Imported-"));
    EXPECT_TRUE(QFile::exists(folderEditor->root() + "/Tweak.x"));
    backHome();
    QDir().mkpath(outside.filePath("zip/Zipped"));
    fw::Files::writeAtomically(outside.filePath("zip/Zipped/Main.m"), "int main(void) { return 0; }\n");
    fw::Files::writeAtomically(outside.filePath("zip/Zipped/control"), "Package: com.example.zip\nName: Zipped\nVersion: 1.0\n");
    // With -a, bsdtar picks the format from the .zip ending, and -C makes the entries start at
    // "Zipped/" instead of holding the full path.
    ASSERT_EQ(QProcess::execute("bsdtar", {"-a", "-cf", outside.filePath("Zipped.zip"), "-C", outside.filePath("zip"), "Zipped"}), 0);
    importThrough("从 ZIP / 压缩包导入", outside.filePath("Zipped.zip"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "导入说明"; }, 30000));
    ASSERT_TRUE(presenter.tap("打开工程"));
    TessaryEditor* zipEditor = waitForEditor(30000);
    ASSERT_TRUE(zipEditor) << (presenter.top() ? presenter.top()->message.toStdString() : std::string());
    // The archive holds Zipped/Main.m, yet the file lies directly in the project root, so the
    // single outer folder has been taken off.
    EXPECT_TRUE(QFile::exists(zipEditor->root() + "/Main.m"));
    backHome();

    // The list: three rows at home, all five on the all-projects page.
    ASSERT_TRUE(reloaded(list, [&] { return list->recent.size() == 5; }));
    // The list knows all five projects in recent but shows just three rows, so the size of recent
    // and the number of rows must be checked separately.
    EXPECT_EQ(list->tableView()->numberOfRows(0), 3);
    EXPECT_EQ(list->tableView()->rowActionTitles({0, 0}), (QStringList{"删除", "编辑", "分享"}));
    screenshot("home-list");
    button(list, "home-all-projects")->click();
    ASSERT_TRUE(SpinUntil([&] { return top() != list; }));
    auto* all = qobject_cast<TessaryHome*>(top());
    ASSERT_TRUE(all && all->allProjects);
    ASSERT_TRUE(reloaded(all, [&] { return all->recent.size() == 5 && all->tableView()->numberOfRows(0) == 5; }));
    EXPECT_EQ(all->title(), QString("全部项目（5）"));
    // Matching ignores case, since "ALP" finds Alpha, and a part of the name is enough.
    all->projectSearch->setText("ALP");
    all->updateSearchResults();
    EXPECT_EQ(all->visibleProjects, QStringList{alphaRoot});
    all->projectSearch->setText("nothing-matches");
    all->updateSearchResults();
    // A search without a match also shows one row, which carries the message, so the table is not
    // empty here either.
    EXPECT_EQ(all->tableView()->lastCell({0, 0})->text, QString("没有匹配的项目"));
    all->projectSearch->setText("");
    all->updateSearchResults();
    screenshot("home-all-projects");

    // Opening a search result after the search field closed, through the
    // overlay; a second tap finds the open under way.
    all->projectSearch->setActive(true);
    all->projectSearch->setText("alpha");
    all->updateSearchResults();
    ASSERT_EQ(all->visibleProjects, QStringList{alphaRoot});
    all->tableView()->tapRow({0, 0});
    // The tap itself closes the search field, which could change the rows, yet the project opened
    // must still be the one tapped.
    EXPECT_FALSE(all->projectSearch->isActive());
    all->tableView()->tapRow({0, 0});
    TessaryEditor* opened = waitForEditor();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->root(), alphaRoot);
    // The three pages are the list, the all-projects page and one editor. A second editor pushed
    // by the second tap would make it 4.
    EXPECT_EQ(nav->count(), 3);
    EXPECT_FALSE(all->openOverlay());
    bool tools = true;
    for (const char* tool : {"clang", "lld", "perl"}) tools = tools && QFileInfo::exists(fw::build::FWKToolFrameworkPath(tool));
    if (tools) {
        opened->build();
        // The wait for busy comes first, because a build that has not begun is also not busy and
        // the next wait would end at once. That next wait also needs queuedBuildID to be empty, so
        // a build still in the queue does not count as finished.
        ASSERT_TRUE(SpinUntil([&] { return opened->busy; }, 30000));
        ASSERT_TRUE(SpinUntil([&] { return !opened->busy && opened->queuedBuildID.isEmpty(); }, 240000));
        opened->viewBuildResults();
        ASSERT_TRUE(SpinUntil([&] { return qobject_cast<fwk::TessaryBuildResults*>(top()); }, 5000))
            << fw::Files::readFile(opened->engine()->lastBuild + "/build.log").toStdString();
        auto* results = qobject_cast<fwk::TessaryBuildResults*>(top());
        QStringList names;
        for (const QVariant& f : results->files) names << fw::Str(f.toMap(), "name");
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const QString& n) { return n.endsWith(".deb"); }))
            << names.join(", ").toStdString();
        screenshot("home-build-results");
        // The agent's build listing of the editor sees the same build.
        std::optional<QVariantMap> listed;
        // The callback writes into a local variable by reference, so the test waits for the answer
        // before it leaves this block.
        opened->aiTool("list_builds", {}, [&](const std::optional<QVariantMap>& r, const std::optional<fw::Error>&) { listed = r; });
        ASSERT_TRUE(SpinUntil([&] { return listed.has_value(); }));
        const QVariantList builds = listed->value("builds").toList();
        ASSERT_EQ(builds.size(), 1);
        // A build is identified by the name of its folder, which is the last part of the lastBuild
        // path.
        EXPECT_EQ(fw::Str(builds[0].toMap(), "buildID"), QFileInfo(opened->engine()->lastBuild).fileName());
    } else {
        ADD_FAILURE() << "the bundle's tool frameworks are missing";
    }
    // Takes the results page and the editor off together, and keeps the all-projects page that the
    // next steps use.
    nav->popToViewController(all, false);

    // Into the trash and back from the trash page.
    ASSERT_TRUE(reloaded(all, [&] { return rowOf(all, alphaRoot) >= 0; }));
    // The row is looked up by path each time, because the order of the list changes as projects
    // are used.
    ASSERT_TRUE(all->tableView()->performRowAction({0, rowOf(all, alphaRoot)}, "删除"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("确认删除项目？"));
    EXPECT_EQ(presenter.top()->message, QString("项目“Alpha”将移入回收站保留 7 天，过期后永久删除。"));
    ASSERT_TRUE(presenter.tap("删除"));
    ASSERT_TRUE(reloaded(all, [&] { return all->recent.size() == 4; }));
    EXPECT_EQ(all->title(), QString("全部项目（4）"));
    EXPECT_FALSE(QFile::exists(alphaRoot));
    ASSERT_EQ(all->navigationItem()->rightBarButtonItems().size(), 2);
    all->navigationItem()->rightBarButtonItems()[1]->trigger();  // "回收站"
    ASSERT_TRUE(SpinUntil([&] { auto* t = qobject_cast<TessaryHome*>(top()); return t && t->trashMode; }));
    auto* trash = qobject_cast<TessaryHome*>(top());
    ASSERT_TRUE(reloaded(trash, [&] { return trash->recent.size() == 1; }));
    EXPECT_EQ(trash->title(), QString("项目回收站"));
    EXPECT_EQ(trash->tableView()->rowActionTitles({0, 0}), QStringList{"恢复"});
    screenshot("home-trash");
    // Tapping a row on the trash page restores the project, and no alert has to be answered first.
    trash->tableView()->tapRow({0, 0});
    ASSERT_TRUE(reloaded(trash, [&] { return trash->recent.isEmpty(); }));
    EXPECT_TRUE(QFile::exists(alphaRoot + "/Tweak.m"));
    // The trash record must go with the restore. The restored project is also put first among the
    // remembered names, as the next check shows.
    EXPECT_FALSE(QFile::exists(alphaRoot + "/.tessary-trash.json"));
    EXPECT_EQ(fw::Defaults::standard().stringArray("TessaryRecent").value(0), QString("Alpha"));
    nav->popToViewController(all, false);

    // Shared as a ZIP, in both scopes.
    fw::Files::writeAtomically(alphaRoot + "/.env", "TOKEN=1\n");
    ASSERT_TRUE(reloaded(all, [&] { return rowOf(all, alphaRoot) >= 0; }));
    // The full archive keeps the .env and state files, and the source archive leaves both out. The
    // project files must be in both, which shows that the second archive was not merely empty.
    for (const bool sourceOnly : {false, true}) {
        // The recorded shares add up over both rounds, so each round waits for one more than it
        // found, first from 0 to 1 and then from 1 to 2.
        const int before = presenter.shares().size();
        ASSERT_TRUE(all->tableView()->performRowAction({0, rowOf(all, alphaRoot)}, "分享"));
        ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
        EXPECT_EQ(presenter.top()->title, QString("分享项目"));
        ASSERT_TRUE(presenter.tap(sourceOnly ? "分享源码 ZIP" : "完整归档 ZIP"));
        ASSERT_TRUE(SpinUntil([&] { return presenter.shares().size() > before; }, 20000));
        const QStringList items = fw::Strings(presenter.shares().last().shareItems);
        ASSERT_EQ(items.size(), 1);
        EXPECT_EQ(QFileInfo(items[0]).fileName(), QString("Alpha.zip"));
        const QStringList entries = zipEntries(items[0]);
        EXPECT_TRUE(entries.contains("Tweak.m") && entries.contains("Quillfold.json")) << entries.join(",").toStdString();
        EXPECT_EQ(entries.contains(".env"), !sourceOnly);
        EXPECT_EQ(entries.contains(".tessary-state.json"), !sourceOnly);
        auto* sheet = qobject_cast<fw::sys::ActivityViewController*>(presenter.topViewController());
        ASSERT_TRUE(sheet);
        if (sourceOnly) screenshot("home-share");
        sheet->perform("cancel");
        // Closing the sheet removes the temporary folder around the ZIP, so the entries have to be
        // read before this point.
        ASSERT_TRUE(SpinUntil([&] { return !QFile::exists(QFileInfo(items[0]).path()); }));
    }
}

TEST_F(HomeJourney, AFolderRemovedWhileListedSaysTheProjectIsGone) {
    QDir().mkpath(projects() + "/Gone");
    fw::Files::writeAtomically(projects() + "/Gone/Tweak.m", "int x;\n");
    list->reloadProjects();
    ASSERT_TRUE(reloaded(list, [&] { return list->recent.size() == 1; }));
    // Removed behind the list's back and without a reload, so the row is still there to be tapped.
    fw::Files::removeRecursively(projects() + "/Gone");
    list->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("工程不存在"));
    EXPECT_EQ(presenter.top()->message, QString("请重新选择工程目录。"));
    // A failed open must leave the page usable: the overlay is gone, the table takes taps again
    // and no page was pushed.
    EXPECT_FALSE(list->openOverlay());
    EXPECT_TRUE(list->tableView()->isEnabled());
    EXPECT_EQ(nav->count(), 1);
}

TEST_F(HomeJourney, AnUnwritableProjectsFolderLeavesNothingHalfWritten) {
    QDir().mkpath(projects());
    if (!makeImmutable(projects())) GTEST_SKIP() << "chattr is not available here";
    EXPECT_FALSE(create("Blocked", 0));
    ASSERT_TRUE(presenter.topAlert());
    EXPECT_EQ(presenter.top()->title, QString("创建失败"));
    EXPECT_FALSE(presenter.top()->message.isEmpty());
    // Hidden entries are included, so a leftover temporary file with a leading dot would also fail
    // this check.
    EXPECT_TRUE(QDir(projects()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    presenter.tap("好");
    backHome();

    // A trash entry whose way back is blocked stays in the trash, whole.
    QProcess::execute("chattr", {"-i", projects()});
    // Made whole beside the trash and moved in, as the app moves a project
    // in with its record: a list reload still running from above gives a
    // record-less entry a time of its own, which would overwrite the record
    // written after it.
    const QString trash = QDir(documents()).filePath(".TessaryTrash/ABC");
    const QString staged = QDir(documents()).filePath(".staged-ABC");
    QDir().mkpath(staged);
    fw::Files::writeAtomically(staged + "/Tweak.m", "int x;\n");
    // The record says where the project goes back to: parent "Projects" and name "Back" lead to
    // the path checked at the end. The time is the present in seconds, which keeps the entry well
    // inside the seven days of the trash.
    fw::Files::writeAtomically(staged + "/.tessary-trash.json",
                               fw::JSON::write(QVariantMap{{"originalName", "Back"}, {"parent", "Projects"},
                                                           {"deletedAt", double(QDateTime::currentSecsSinceEpoch())}}));
    QDir().mkpath(QFileInfo(trash).path());
    ASSERT_TRUE(QDir().rename(staged, trash));
    // Locked again only now, so that the setup is done and the restore is the step that fails.
    ASSERT_TRUE(makeImmutable(projects()));
    auto* page = new TessaryHome(TableStyle::InsetGrouped);
    // Set before the page is pushed, so that it loads the trash and not the projects.
    page->trashMode = true;
    nav->pushViewController(page, false);
    ASSERT_TRUE(reloaded(page, [&] { return page->recent.size() == 1; }));
    page->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("恢复未完成"));
    // The record and the source must both survive, since an entry without its record could no
    // longer be put back under its own name.
    EXPECT_TRUE(QFile::exists(trash + "/.tessary-trash.json"));
    EXPECT_TRUE(QFile::exists(trash + "/Tweak.m"));
    EXPECT_FALSE(QFile::exists(projects() + "/Back"));
}

// Creating, building and committing a project each put it first among the
// list's remembered names. A folder named with a leading "." is listed only
// when remembered, so for those the row itself shows the effect.
TEST_F(HomeJourney, CreatedBuiltAndCommittedProjectsAreRemembered) {
    // Reads the stored names afresh on each call. The most recently used name comes first, so
    // value(0) tells which project was used last.
    auto remembered = [] { return fw::Strings(fw::Defaults::standard().object("TessaryRecent")); };
    // Asks for a reload and waits until the given root is listed. The root must be a resolved
    // path, as the rows are compared by exact text.
    auto listed = [&](const QString& root) {
        list->reloadProjects();
        return reloaded(list, [&] { return list->recent.contains(root); });
    };
    ASSERT_TRUE(create("Made", 0));
    EXPECT_EQ(remembered().value(0), QString("Made"));
    backHome();

    const QString committed = projects() + "/.Committed";
    QDir().mkpath(committed);
    fw::Files::writeAtomically(committed + "/Tweak.m", "int c;\n");
    // Listed rows are resolved paths; a reload that lists "Made" has
    // passed over the hidden folder too.
    const QString committedRow = fw::Files::resolvingSymlinksInPath(committed);
    ASSERT_TRUE(listed(fw::Files::resolvingSymlinksInPath(projects() + "/Made")));
    ASSERT_FALSE(list->recent.contains(committedRow)) << "not listed before it is remembered";
    // Makes a repository with one commit through the service alone, with no page open, so the
    // remembering has to come from the commit itself.
    auto commitIn = [](const QString& root) {
        fwk::FWKGitService git(root);
        fw::Error error;
        ASSERT_TRUE(git.initialize(&error)) << error.message.toStdString();
        ASSERT_TRUE(git.stage({"Tweak.m"}, false, &error)) << error.message.toStdString();
        ASSERT_FALSE(git.commit("first", "T", "t@example.com", &error).isEmpty()) << error.message.toStdString();
    };
    commitIn(committed);
    ASSERT_TRUE(SpinUntil([&] { return remembered().value(0) == ".Committed"; }));
    EXPECT_TRUE(listed(committedRow));

    // A repository outside the app whose folder shares a project's name
    // is not that project: the remembered order stays.
    const QStringList before = remembered();
    const QString elsewhere = outside.filePath("Made");
    QDir().mkpath(elsewhere);
    fw::Files::writeAtomically(elsewhere + "/Tweak.m", "int e;\n");
    commitIn(elsewhere);
    // The marker is queued on the main queue after the commit, so work the commit had already
    // queued there runs first. Without this wait, an unchanged order could just mean that the
    // update had not run yet.
    bool flushed = false;
    fw::DispatchQueue::main().async([&] { flushed = true; });
    ASSERT_TRUE(SpinUntil([&] { return flushed; }));
    EXPECT_EQ(remembered(), before);

    // The skip stands here and not at the top, so creating and committing are still checked when
    // the tools are absent.
    if (!buildToolsPresent()) GTEST_SKIP() << "the build tools are not assembled";
    const QString built = libraryProject(".Built", "Built");
    TessaryOpenProject(nav, built);
    TessaryEditor* editor = waitForEditor();
    ASSERT_TRUE(editor);
    editor->build();
    ASSERT_TRUE(SpinUntil([&] { return editor->busy; }, 30000));
    ASSERT_TRUE(SpinUntil([&] { return !editor->busy && editor->queuedBuildID.isEmpty(); }, 240000));
    ASSERT_TRUE(SpinUntil([&] { return remembered().value(0) == ".Built"; }))
        << fw::Files::readFile(editor->engine()->lastBuild + "/build.log").toStdString();
    // The order is the reverse of use: built last, committed before that and created first.
    EXPECT_EQ(remembered().mid(0, 3), (QStringList{".Built", ".Committed", "Made"}));
    backHome();
    EXPECT_TRUE(listed(built));
}

// The open menu takes a project folder as a folder: the dialog asked for
// is a folder dialog, and the folder becomes a project.
TEST_F(HomeJourney, AProjectFolderIsChosenAsAFolder) {
    // The folder has a source file in a subfolder, a control file and a filter plist, so the
    // import has nothing to report and the editor opens without a note.
    QDir().mkpath(outside.filePath("Chosen/src"));
    fw::Files::writeAtomically(outside.filePath("Chosen/src/Tweak.x"), "%hook SpringBoard\n%end\n");
    fw::Files::writeAtomically(outside.filePath("Chosen/control"), "Package: com.example.chosen\nName: Chosen\nVersion: 1.0\n");
    fw::Files::writeAtomically(outside.filePath("Chosen/Chosen.plist"), "{ Filter = { Bundles = ( \"com.apple.springboard\" ); }; }\n");
    importThrough("选择工程文件夹", outside.filePath("Chosen"));
    ASSERT_TRUE(SpinUntil([&] { return !pickers.requests().empty(); }));
    EXPECT_EQ(pickers.requests().back().mode, fw::sys::PickerRequest::Mode::OpenFolder);
    EXPECT_FALSE(pickers.requests().back().allowsMultipleSelection);
    // An alert ends the wait as well, so an unexpected note fails in the next check at once
    // instead of after 20 seconds.
    ASSERT_TRUE(SpinUntil([&] { return qobject_cast<TessaryEditor*>(top()) || presenter.topAlert(); }, 20000));
    // The text after the check is evaluated only when the check fails, and then an alert is there,
    // so top() can be read without a test for null.
    EXPECT_FALSE(presenter.topAlert()) << "a complete project folder has nothing to note: "
                                       << presenter.top()->message.toStdString();
    TessaryEditor* editor = waitForEditor();
    ASSERT_TRUE(editor) << (presenter.top() ? presenter.top()->message.toStdString() : std::string());
    EXPECT_TRUE(QFile::exists(editor->root() + "/src/Tweak.x"));
    EXPECT_TRUE(QFile::exists(editor->root() + "/control"));
}
