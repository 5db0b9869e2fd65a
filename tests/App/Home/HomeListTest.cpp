// The list's rules beyond the journey: selection and multiple delete, the
// trash's expiry and remembered names, sharing's edge cases and the form's
// product names, and a creation that fails half-way.

#include "HomeLaunchFixture.h"

#include "App/Home/TessaryCreate.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/Controls.h"

using namespace fw::ui;

namespace {

// The folder is made first because the source is written into it. A control file, with the name in
// its Name field, is written only when a name is given, so a call with the root alone makes a
// project of one source file and nothing else.
void project(const QString& root, const QByteArray& name = {}) {
    QDir().mkpath(root);
    fw::Files::writeAtomically(root + "/Tweak.m", "int x;\n");
    if (!name.isEmpty()) fw::Files::writeAtomically(root + "/control", "Package: a.b\nName: " + name + "\n");
}

}  // namespace

class HomeList : public HomeLaunch {
protected:
    // The mode flag is set before the push, so the page already has it when it is first shown. The
    // short spin lets the event loop run before the caller starts waiting on the page's list.
    TessaryHome* allPage() {
        auto* page = new TessaryHome(TableStyle::InsetGrouped);
        page->allProjects = true;
        nav->pushViewController(page, false);
        Spin(30);
        return page;
    }
};

TEST_F(HomeList, SelectionKeepsOnlyListedPathsAndDeletesTheSelected) {
    for (const char* n : {"A", "B", "C"}) project(projects() + "/" + n);
    TessaryHome* page = allPage();
    ASSERT_TRUE(SpinUntil([&] { return page->recent.size() == 3; }));
    page->toggleSelection();
    page->toggleProject(projects() + "/A");
    page->toggleProject(projects() + "/B");
    EXPECT_EQ(page->toolbarItems().last()->title(), QString("删除（2）"));
    EXPECT_TRUE(page->tableView()->rowActionTitles({0, 0}).isEmpty()) << "no row actions while selecting";
    // B vanishes behind the page's back while it is still selected. The reload has to cut the
    // selection {A, B} down to what is still listed, {A, C}, which leaves {A} and turns the count
    // on the delete button from 2 to 1.
    fw::Files::removeRecursively(projects() + "/B");
    page->reloadProjects();
    ASSERT_TRUE(SpinUntil([&] { return page->recent.size() == 2; }));
    EXPECT_EQ(page->selectedProjects, QSet<QString>{projects() + "/A"});
    EXPECT_EQ(page->toolbarItems().last()->title(), QString("删除（1）"));
    screenshot("home-selection");
    // The delete button is the last toolbar item. It only raises the confirmation; the folder goes
    // after the tap on the alert's own button.
    page->toolbarItems().last()->trigger();
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("确认删除所选项目？"));
    EXPECT_EQ(presenter.top()->message, QString("将删除所选的 1 个项目。"));
    ASSERT_TRUE(presenter.tap("删除"));
    // Of the three projects B was removed by hand and A by the page, so only C is left. Finishing
    // the delete also takes the page out of selection mode.
    ASSERT_TRUE(SpinUntil([&] { return page->recent.size() == 1; }));
    EXPECT_FALSE(page->selectionMode);
    EXPECT_FALSE(QFile::exists(projects() + "/A"));
}

TEST_F(HomeList, TrashExpiresAfterSevenDaysAndRemembersTwentyNames) {
    const QString trash = documents() + "/.TessaryTrash";
    const double now = double(QDateTime::currentSecsSinceEpoch());
    struct Entry {
        QString name;
        QVariant record;  // invalid: no record file
        bool kept;
    };
    // Seven days are 7 * 24 * 3600 = 604800 seconds. "old" is ten seconds past that and must go,
    // "young" is an hour old, "bare" has no record at all, and "future" claims a deletion one day
    // ahead, as after a clock change.
    const std::vector<Entry> entries = {
        {"old", QVariantMap{{"originalName", "Old"}, {"deletedAt", now - 604800 - 10}}, false},
        {"young", QVariantMap{{"originalName", "Young"}, {"parent", "Projects"}, {"deletedAt", now - 3600}}, true},
        {"bare", QVariant(), true},
        {"future", QVariantMap{{"originalName", "F"}, {"deletedAt", now + 86400}}, true},
    };
    for (const Entry& e : entries) {
        project(trash + "/" + e.name);
        if (e.record.isValid()) fw::Files::writeAtomically(trash + "/" + e.name + "/.tessary-trash.json", fw::JSON::write(e.record));
    }
    auto* page = new TessaryHome(TableStyle::InsetGrouped);
    page->trashMode = true;
    nav->pushViewController(page, false);
    // Four folders went in and one has expired, so the page settles at three rows. The loop below
    // then checks on disk which ones they are.
    ASSERT_TRUE(SpinUntil([&] { return page->recent.size() == 3; }));
    for (const Entry& e : entries) EXPECT_EQ(QFile::exists(trash + "/" + e.name), e.kept) << e.name.toStdString();
    const QVariantMap bare = fw::JSON::read(fw::Files::readFile(trash + "/bare/.tessary-trash.json")).toMap();
    EXPECT_NEAR(fw::Num(bare, "deletedAt"), now, 60) << "a missing record starts its seven days now";
    // A deletion time in the future is replaced by the present one; otherwise the entry would stay
    // in the trash for longer than its seven days.
    EXPECT_NEAR(fw::Num(fw::JSON::read(fw::Files::readFile(trash + "/future/.tessary-trash.json")).toMap(), "deletedAt"), now, 60);
    // The record written for "bare" holds a deletion time, but the place the folder came from is
    // still unknown, so restoring it ends in an alert.
    page->restoreProject(trash + "/bare");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("恢复信息缺失"));
    presenter.tap("好");
    screenshot("home-trash-page");

    // A name taken meanwhile: the restored folder gets a new one.
    project(projects() + "/Young");
    page->restoreProject(trash + "/young");
    ASSERT_TRUE(SpinUntil([&] { return !QFile::exists(trash + "/young"); }));
    const QStringList recovered = QDir(projects()).entryList({"Young-Recovered-*"}, QDir::Dirs);
    ASSERT_EQ(recovered.size(), 1);
    // Restoring also puts the project at the head of the remembered names, under the new folder
    // name and not under "Young".
    EXPECT_EQ(fw::Defaults::standard().stringArray("TessaryRecent").value(0), recovered[0]);

    // 21 remembered names keep the newest 20.
    for (int i = 0; i < 21; ++i) RecordRecent(projects() + QString("/P%1").arg(i));
    const QStringList names = fw::Defaults::standard().stringArray("TessaryRecent");
    EXPECT_EQ(names.size(), 20);
    EXPECT_EQ(names.first(), QString("P20"));

    // Deleting the last imported project forgets it.
    const QString imported = documents() + "/Imported-ABC";
    project(imported);
    // The default holds the folder's name, not its path. The deletion has to match the two and
    // clear the value, or it would go on naming a folder that no longer exists.
    fw::Defaults::standard().set("ImportedProject", "Imported-ABC");
    list->deleteProjectConfirmed(imported);
    ASSERT_TRUE(SpinUntil([&] { return !QFile::exists(imported); }));
    EXPECT_FALSE(fw::Defaults::standard().object("ImportedProject").isValid());
}

TEST_F(HomeList, SharingRefusesLinksInTheSourcesAndNamesOddProjectsProject) {
    const QString root = projects() + "/Linked";
    project(root, "a/b");
    ASSERT_TRUE(QFile::link(root + "/Tweak.m", root + "/alias.m"));
    auto* page = allPage();
    ASSERT_TRUE(SpinUntil([&] { return page->recent.size() == 1; }));
    page->shareProject(root, true);
    page->shareProject(root, true);  // ignored while the first is prepared
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "项目压缩失败"; }, 20000));
    EXPECT_TRUE(presenter.top()->message.startsWith("项目含链接，请先转换为普通文件：")) << presenter.top()->message.toStdString();
    presenter.tap("好");
    // A refused share must also remove its working folder from the temporary directory.
    EXPECT_TRUE(QDir(fw::AppPaths::tmp()).entryList({"ProjectShare-*"}, QDir::Dirs).isEmpty());
    // With false as the second argument the same project is shared in spite of the link, so the
    // refusal belongs to the other kind of share only.
    page->shareProject(root, false);
    ASSERT_TRUE(SpinUntil([&] { return !presenter.shares().isEmpty(); }, 20000));
    EXPECT_EQ(presenter.shares().size(), 1);
    const QStringList items = fw::Strings(presenter.shares().last().shareItems);
    EXPECT_EQ(QFileInfo(items.value(0)).fileName(), QString("Project.zip")) << "a display name with a slash";
}

TEST_F(HomeList, TheFormCutsProductNamesAndAFailedWriteLeavesNoStaging) {
    struct Case {
        QString package;
        QString product;
    };
    // The product name is the last part of the package, cut to 24 characters: the 26 letters a to
    // z end at x, and a part of exactly 24 letters stays whole.
    const std::vector<Case> cases = {
        {"com.example.abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx"},
        {"com.example.abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto* form = new TessaryCreate(TableStyle::InsetGrouped);
        nav->pushViewController(form, false);
        Spin(20);
        // Each case gets its own folder, P0 and then P1, so the wait below cannot be satisfied by
        // the file of the case before.
        const QString name = QString("P%1").arg(n++);
        form->fields[0]->setText(name);
        form->fields[1]->setText(c.package);
        form->createProject();
        ASSERT_TRUE(SpinUntil([&] { return QFile::exists(projects() + "/" + name + "/Quillfold.json"); }));
        EXPECT_EQ(fw::Str(fw::JSON::read(fw::Files::readFile(projects() + "/" + name + "/Quillfold.json")).toMap(), "productName"),
                  c.product);
        nav->popToRootViewController(false);
    }
    // The third file of the template cannot be written: nothing stays.
    int writes = 0;
    // The path is tested before the counter is raised, so only writes inside the staging folder
    // count. Removing the temporary file of the third one makes that write fail after two files
    // are already in place.
    fw::Files::setAtomicWriteHookForTesting([&](const QString& temp) {
        if (temp.contains("/.creating-") && ++writes == 3) QFile::remove(temp);
    });
    auto* form = new TessaryCreate(TableStyle::InsetGrouped);
    nav->pushViewController(form, false);
    Spin(20);
    form->fields[0]->setText("Half");
    form->createProject();
    // The hook refers to a local counter and applies to other atomic writes too, so it is cleared
    // at once. This relies on createProject having written its files by the time it returns.
    fw::Files::setAtomicWriteHookForTesting(nullptr);
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("创建失败"));
    EXPECT_FALSE(QFile::exists(projects() + "/Half"));
    // QDir leaves out names that begin with a dot unless Hidden is given; without it this check
    // would pass even with a staging folder left behind.
    EXPECT_TRUE(QDir(projects()).entryList({".creating-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

TEST_F(HomeList, TheTerminalButtonAsksForAProjectFirst) {
    // The list's first reload has to be under way before the button is used. The home folder is
    // new for each test, so there is no project the terminal could belong to.
    ASSERT_TRUE(SpinUntil([&] { return list->reloadGeneration > 0; }));
    Spin(100);
    list->navigationItem()->rightBarButtonItems().first()->trigger();
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    EXPECT_EQ(presenter.top()->title, QString("请先打开项目"));
    EXPECT_EQ(presenter.top()->message, QString("创建或打开项目后即可使用该项目的 Linux 终端。"));
}
