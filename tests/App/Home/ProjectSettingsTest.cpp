// The project settings page as the list's "编辑" action opens it: every
// edit saved at once, the three files as one transaction, and the filter
// list touched only when it is the project's.

#include "HomeLaunchFixture.h"

#include "App/Home/TessaryProjectSettings.h"
#include "App/Home/TessaryValueEditor.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <thread>

using namespace fw::ui;

namespace {

// The Description runs over three lines, two of them continuations that start with a space and a
// tab. The page's slot holds only "first line", so this text shows what a save does to the rest.
const QByteArray kControl = "Package: com.example.alpha\nName: Alpha\nVersion: 1.0\nDescription: first line\n more\n\tand more\n"
                            "Depends: mobilesubstrate\nAuthor: Dev\n";

}  // namespace

// Common ground for the tests of the settings page. A test calls makeProject first, because it
// sets the root that write, read and open build on, then adds further files, then opens the page.
// Edits go in either through edit, which drives the value editor sheet, or by setting a slot of
// fields and calling saveChanges, which reaches the save without the sheet. Results are then read
// from three places: the files on disk, the slots of the page and the title that alert returns.
class ProjectSettings : public HomeLaunch {
protected:
    // Set by makeProject. Until then it is empty, and write or read would build a path directly
    // under the file system root.
    QString root;
    // The default manifest has no "package" key and no control or filter file is written, so a
    // test that needs any of these has to add it.
    void makeProject(const QVariantMap& manifest = {{"name", "Alpha"}, {"sources", QVariantList{"Tweak.m"}}}) {
        root = projects() + "/Alpha";
        QDir().mkpath(root);
        fw::Files::writeAtomically(root + "/Tweak.m", "int x;\n");
        fw::Files::writeAtomically(root + "/Quillfold.json", fw::JSON::write(manifest));
    }
    // ASSERT_TRUE returns from this helper only. A failed write marks the test as failed, but the
    // test body runs on.
    void write(const QString& name, const QByteArray& bytes) { ASSERT_TRUE(fw::Files::writeAtomically(root + "/" + name, bytes)); }
    QByteArray read(const QString& name) { return fw::Files::readFile(root + "/" + name); }
    // Opens the page through the list's row action.
    TessaryProjectSettings* open() {
        // The project was written behind the list's back, so the list has to load again before it
        // can have a row for it. The wait's result is not checked here; a timeout shows up as row
        // -1 below.
        list->reloadProjects();
        SpinUntil([&] { return list->recent.contains(root); });
        // The row is looked up in shownProjects, the order on display, and not in recent, which
        // serves only to tell that loading is done.
        const int row = int(list->shownProjects().indexOf(root));
        EXPECT_GE(row, 0);
        // A missing project ends here, so that no row action is performed on row -1.
        if (row < 0) return nullptr;
        EXPECT_TRUE(list->tableView()->performRowAction({0, row}, "编辑"));
        SpinUntil([&] { return qobject_cast<TessaryProjectSettings*>(top()); });
        // The cast gives null when the page did not come up in time, so callers must check the
        // result before using it.
        return qobject_cast<TessaryProjectSettings*>(top());
    }
    // Edits one slot through its value editor sheet.
    void edit(TessaryProjectSettings* page, int slot, const QString& text) {
        page->editSlot(slot);
        ASSERT_TRUE(SpinUntil([&] { return presenter.topViewController() != nullptr; }));
        // The editor is wrapped in a navigation controller of its own, so it is reached in two
        // steps: the presented sheet first, then the controller on top of it.
        auto* sheet = qobject_cast<NavigationController*>(presenter.topViewController());
        ASSERT_TRUE(sheet);
        auto* editor = qobject_cast<TessaryValueEditor*>(sheet->topViewController());
        ASSERT_TRUE(editor && editor->input);
        editor->input->setText(text);
        editor->done();
        // Events run for a moment after done(), so that a caller can look at the page and the
        // files as soon as edit returns.
        Spin(60);
    }
    // Returns the title of the alert on show and dismisses it, or an empty string if none appears
    // within a second. The title is read before the tap because the tap takes the alert away. A
    // test that expects no alert therefore waits out the full second.
    QString alert() {
        SpinUntil([&] { return presenter.topAlert() != nullptr; }, 1000);
        const QString title = presenter.topAlert() ? presenter.top()->title : QString();
        if (presenter.topAlert()) presenter.tap("好");
        Spin(20);
        return title;
    }
};

TEST_F(ProjectSettings, RenamingRewritesManifestControlAndFilterAndTheListFollows) {
    makeProject();
    write("control", kControl);
    // Executables and Extra are not what this test edits. They are here to prove that rewriting
    // Bundles keeps the other keys, both beside it and one level up.
    write("Alpha.plist", fw::PlistWrite(QVariantMap{{"Filter", QVariantMap{{"Bundles", QVariantList{"com.apple.springboard"}},
                                                                            {"Executables", QVariantList{"SpringBoard"}}}},
                                                   {"Extra", 1}}));
    // A second plist in the project folder, without a Filter key. It must neither be picked as the
    // filter list nor make the choice ambiguous.
    const QByteArray info = fw::PlistWrite(QVariantMap{{"CFBundleIdentifier", "com.example.prefs"}});
    write("Info.plist", info);
    TessaryProjectSettings* page = open();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->filterName.value_or(""), QString("Alpha.plist")) << "Info.plist is not the filter";
    EXPECT_FALSE(page->ambiguousFilter);
    EXPECT_EQ(page->fields[TessaryProjectSettings::Bundles], QString("com.apple.springboard"));
    EXPECT_EQ(page->fields[TessaryProjectSettings::Description], QString("first line"));
    screenshot("project-settings");

    // The spaces around the name are trimmed before it is stored, while the one inside it stays.
    edit(page, TessaryProjectSettings::Name, "  阿尔法 Tweak ");
    EXPECT_EQ(page->title(), QString("阿尔法 Tweak"));
    EXPECT_EQ(fw::JSON::read(read("Quillfold.json")).toMap().value("name").toString(), QString("阿尔法 Tweak"));
    const QString control = QString::fromUtf8(read("control"));
    EXPECT_TRUE(control.contains("\nName: 阿尔法 Tweak\n"));
    // Depends follows the first description line directly, so both continuation lines have gone: a
    // save writes the slot's single line as the whole field, even when another slot was edited.
    EXPECT_TRUE(control.contains("Description: first line\nDepends: mobilesubstrate\n")) << control.toStdString();
    EXPECT_FALSE(control.contains(" more"));
    EXPECT_EQ(read("Info.plist"), info);
    edit(page, TessaryProjectSettings::Bundles, "com.apple.springboard\ncom.apple.Preferences");
    const QVariantMap filter = fw::PlistRead(read("Alpha.plist")).toMap();
    EXPECT_EQ(fw::Strings(filter.value("Filter").toMap().value("Bundles")), (QStringList{"com.apple.springboard", "com.apple.Preferences"}));
    EXPECT_EQ(fw::Strings(filter.value("Filter").toMap().value("Executables")), QStringList{"SpringBoard"});
    EXPECT_EQ(filter.value("Extra").toInt(), 1);
    // Lists are edited one entry per line and blank lines are dropped, so these four lines become
    // three frameworks.
    edit(page, TessaryProjectSettings::Frameworks, "Foundation\nUIKit\n\nCoreGraphics");
    EXPECT_EQ(fw::Strings(fw::JSON::read(read("Quillfold.json")).toMap().value("frameworks")),
              (QStringList{"Foundation", "UIKit", "CoreGraphics"}));

    nav->popToRootViewController(false);
    // The test does not reload the list itself; going back to it has to be enough. The cell is
    // checked for null first because it may not be laid out yet.
    ASSERT_TRUE(SpinUntil([&] { return list->tableView()->lastCell({0, 0}) &&
                                       list->tableView()->lastCell({0, 0})->text == QString("阿尔法 Tweak"); }));
}

TEST_F(ProjectSettings, RefusedEditsLeaveEveryFileAndShowTheStoredValues) {
    makeProject();
    write("control", kControl);
    // Cut off inside the dictionary, so it cannot be parsed. The page must open all the same, and
    // the other slots must still report their own errors.
    const QByteArray broken = "<?xml version=\"1.0\"?><plist><dict><key>Filter</key>";
    write("Alpha.plist", broken);
    TessaryProjectSettings* page = open();
    ASSERT_TRUE(page);
    // Read after the page has opened, so the comparisons below measure the saves alone.
    const QByteArray manifest = read("Quillfold.json");
    struct Case {
        int slot;
        QString text;
        QString title;
    };
    // Each row breaks one rule. The package differs from the stored one only by a capital letter,
    // and the two header paths leave the project in different ways, one by climbing out of it and
    // one by being absolute.
    const std::vector<Case> cases = {
        {TessaryProjectSettings::Product, "bad name!", "名称格式有误"},
        {TessaryProjectSettings::Package, "com.Example.alpha", "包信息未完整"},
        {TessaryProjectSettings::Optimization, "-O9", "优化级别有误"},
        {TessaryProjectSettings::PrefixHeader, "../outside.h", "路径有误"},
        {TessaryProjectSettings::PrefixHeader, "/etc/hosts", "路径有误"},
        // A filter list that does not parse is never replaced.
        {TessaryProjectSettings::Bundles, "com.apple.springboard", "设置保存失败"},
    };
    for (const Case& c : cases) {
        const QString before = page->fields[c.slot];
        // Set directly, since alert has to see the message of the save itself with no editor sheet
        // in between.
        page->fields[c.slot] = c.text;
        page->saveChanges();
        EXPECT_EQ(alert(), c.title) << c.text.toStdString();
        // The refused text gives way to the earlier value. This also keeps the cases apart, as
        // they all use the same page and a bad slot left behind would go into the next save.
        EXPECT_EQ(page->fields[c.slot], before);
        EXPECT_EQ(read("Quillfold.json"), manifest);
        EXPECT_EQ(read("control"), kControl);
        EXPECT_EQ(read("Alpha.plist"), broken);
    }

    // Another writer holds the project lock.
    write("Alpha.plist", fw::PlistWrite(QVariantMap{{"Filter", QVariantMap{{"Bundles", QVariantList{"com.a.b"}}}}}));
    // The first semaphore says that the lease is taken, the second how long to keep it. Without
    // them the save could run before the other thread has the lock or after it has let go.
    fw::DispatchSemaphore held, release;
    std::thread writer([&] {
        // The lease is a local of the thread's function, so it lives until release is signalled
        // and the function returns.
        fwk::Lease lease = fwk::FWKGitLease::acquire();
        held.signal();
        release.wait();
    });
    held.wait();
    page->fields[TessaryProjectSettings::Version] = "3.0";
    page->saveChanges();
    // Checks up to the join must be EXPECT: an ASSERT would leave the test with the thread still
    // joinable, and destroying it then ends the whole process.
    EXPECT_EQ(alert(), QString("Git 正在处理"));
    // Must come before the join, which would otherwise wait forever for a thread that is itself
    // waiting.
    release.signal();
    writer.join();
    EXPECT_EQ(page->fields[TessaryProjectSettings::Version], QString("1.0"));

    // Two filter lists: package files are not saved.
    write("Other.plist", fw::PlistWrite(QVariantMap{{"Filter", QVariantMap{}}}));
    // A new page is used because the one already open read the folder when there was a single
    // filter list. An empty Filter dictionary is enough for Other.plist to count as the second.
    TessaryProjectSettings* again = new TessaryProjectSettings();
    again->setRoot(root);
    nav->pushViewController(again, false);
    Spin(30);
    EXPECT_TRUE(again->ambiguousFilter);
    again->fields[TessaryProjectSettings::Version] = "4.0";
    again->saveChanges();
    EXPECT_EQ(alert(), QString("过滤配置不明确"));
    EXPECT_EQ(read("control"), kControl);
}

TEST_F(ProjectSettings, AFailedWritePutsBackTheFilesAlreadyWritten) {
    makeProject({{"name", "Alpha"}, {"sources", QVariantList{"Tweak.m"}}, {"package", true}});
    // No filter list yet: packaging creates filter.plist, which cannot be
    // written where a folder of that name stands.
    QDir().mkpath(root + "/filter.plist");
    // The state to return to: this manifest, and no control file at all.
    const QByteArray manifest = read("Quillfold.json");
    TessaryProjectSettings* page = open();
    ASSERT_TRUE(page);
    page->fields[TessaryProjectSettings::Bundles] = "com.apple.springboard";
    page->saveChanges();
    EXPECT_EQ(alert(), QString("设置保存失败"));
    EXPECT_EQ(read("Quillfold.json"), manifest);
    // The control file did not exist before the save, so putting it back means removing it, not
    // restoring old bytes.
    EXPECT_FALSE(QFile::exists(root + "/control"));
    fw::Files::removeRecursively(root + "/filter.plist");
    // Entered again because a failed save returns the slots to the stored values.
    page->fields[TessaryProjectSettings::Bundles] = "com.apple.springboard";
    page->saveChanges();
    // An empty title means that no alert came up, so the same save succeeds once the folder is out
    // of the way.
    EXPECT_TRUE(alert().isEmpty());
    EXPECT_EQ(fw::Strings(fw::PlistReadFile(root + "/filter.plist").toMap().value("Filter").toMap().value("Bundles")),
              QStringList{"com.apple.springboard"});
    // The manifest gives no architecture, maintainer or section, so these closing lines are
    // defaults filled in when the control file is created.
    EXPECT_TRUE(fw::Files::readFile(root + "/control").endsWith("Architecture: iphoneos-arm64\nMaintainer: Developer\nSection: Tweaks\n"));
}

// The put-back of a failed save can fail too (the disk filled up meanwhile):
// the page then names the files that keep the new values and shows what the
// files hold, never the old values as if they were back.
TEST_F(ProjectSettings, APutBackThatFailsNamesTheFilesLeftNew) {
    makeProject({{"name", "Alpha"}, {"sources", QVariantList{"Tweak.m"}}, {"package", true}});
    write("control", kControl);
    QDir().mkpath(root + "/filter.plist");  // the third write fails
    const QByteArray manifest = read("Quillfold.json");
    // Only proves that the project opens from the list. Each case below pushes a page of its own.
    ASSERT_TRUE(open());
    struct Case {
        const char* what;
        QList<QByteArray> refused;  // old contents whose write-back fails
        QString named;
    };
    const Case cases[] = {
        {"both files", {manifest, kControl}, "Quillfold.json、control"},
        {"the control file", {kControl}, "control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left new contents in one or both files, so both go back to the old ones
        // before the next page reads them.
        write("Quillfold.json", manifest);
        write("control", kControl);
        auto* page = new TessaryProjectSettings();
        page->setRoot(root);
        nav->pushViewController(page, false);
        Spin(30);
        ASSERT_EQ(page->fields[TessaryProjectSettings::Version], QString("1.0"));
        // The hook is given the temporary file of each atomic write. Removing it makes that write
        // fail, and it does so only for old contents, so the new files go through and just the
        // put-back is refused. In the second case the manifest's old bytes are not listed, so it
        // is restored and only control is named.
        fw::Files::setAtomicWriteHookForTesting([&](const QString& temp) {
            if (c.refused.contains(fw::Files::readFile(temp))) QFile::remove(temp);
        });
        page->fields[TessaryProjectSettings::Version] = "2.0";
        page->fields[TessaryProjectSettings::Bundles] = "com.apple.springboard";
        page->saveChanges();
        // Cleared at once: the hook refers to this round's case, and the next round begins by
        // writing exactly the old contents that it refuses.
        fw::Files::setAtomicWriteHookForTesting(nullptr);
        // The alert is handled by hand because alert() returns the title alone, and here the
        // message matters too.
        ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() != nullptr; }, 1000));
        const QString message = presenter.topAlert()->message();
        EXPECT_EQ(presenter.top()->title, QString("设置保存失败"));
        EXPECT_TRUE(message.contains("以下文件未能恢复原状：" + c.named + "。")) << message.toStdString();
        presenter.tap("好");
        Spin(20);
        EXPECT_NE(read("control"), kControl);
        // Both sides are false when the manifest's put-back was refused and true when it was
        // restored.
        EXPECT_EQ(read("Quillfold.json") == manifest, !c.refused.contains(manifest));
        // What the page shows is what the control file now holds.
        EXPECT_EQ(page->fields[TessaryProjectSettings::Version], QString("2.0"));
        // The accepted values must follow the files as well, so that the page does not go on
        // comparing against values that are no longer stored.
        EXPECT_EQ(page->acceptedValues, page->fields);
    }
}
