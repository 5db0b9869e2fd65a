/*
 * Runs project imports from loose files, a folder or an archive, and checks what arrives in the
 * documents folder, what the user is shown and what is left behind. The import tests start the
 * shared importer and then spin the event loop, because the outcome comes later, either as a path
 * given to the completion or as an alert held by the recording presenter. Archives take one more
 * step in between, a choice of project or a password, which the test answers through the list or
 * the presenter. The fixture must switch the home folder before anything is imported, so that
 * folder counts start from nothing. The last test leaves the importer out and loads the local
 * folder list directly.
 */
#include "App/Projects/ImportFlow.h"
#include "App/Projects/ProjectPickers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/FolderPermissions.h"
#include "tests/support/Spin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace fw::ui;
using namespace fwk;

namespace {

// Creates the parent folders first, so a nested path such as Demo/sub/Hooks.xm needs one call. A
// failed ASSERT returns from this helper only: the failure is recorded, but the calling test runs
// on.
void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(fw::Files::writeAtomically(path, data));
}

const char* kTweak = "%hook SpringBoard\n- (void)applicationDidFinishLaunching:(id)app { %orig; }\n%end\n";
const char* kControl = "Package: com.example.demo\nName: Demo\nVersion: 1.0\nArchitecture: iphoneos-arm64\n";

// Reads the disk afresh on each call. A documents folder that does not exist also gives an empty
// list, so empty means only that no import folder is there.
QStringList importedFolders() {
    return QDir(fw::AppPaths::documents()).entryList({"Imported-*"}, QDir::Dirs);
}

// An archive import holds one of these while it waits for its password, and the tests expect none
// once it has ended, by success or by cancel.
QStringList workFolders() { return QDir(fw::AppPaths::tmp()).entryList({"ArchiveImport-*"}, QDir::Dirs); }

// Members are destroyed in reverse order after TearDown: the importer goes first, then the picker
// backend and the presenter, and only then do the temporary folders remove themselves from disk.
// Keep importer last when adding members it may use.
class ImportFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && outside.isValid());
        previousHome = qgetenv("FERNWICK_HOME");
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        // Here and in TearDown the variable changes first and the reset follows, so defaults held
        // for one home are not carried into the next.
        fw::Defaults::resetStandardForTesting();
        window = new Window();
        window->resize(1000, 700);
        host = new ViewController();
        window->setRootViewController(host);
        window->makeKeyAndVisible();
        importer.presentationHost = host;
    }
    void TearDown() override {
        delete window;
        // The condition is never true, so this spins until its limit of 20 runs out. Work still
        // queued after the window is deleted gets to run while the variable names this test's
        // home.
        SpinUntil([] { return false; }, 20);
        qputenv("FERNWICK_HOME", previousHome);
        fw::Defaults::resetStandardForTesting();
    }
    QByteArray previousHome;
    QTemporaryDir home, outside;
    RecordingPresenter presenter;
    fw::sys::ScriptedPickerBackend pickers;
    Window* window = nullptr;
    ViewController* host = nullptr;
    FWKProjectImporter importer;
};

}  // namespace

TEST_F(ImportFlow, FilesAreCopiedSideBySideAndHandedOnOnce) {
    write(outside.filePath("Tweak.xm"), kTweak);
    write(outside.filePath("control"), kControl);
    write(outside.filePath("Demo.plist"), "{ Filter = { Bundles = ( \"com.apple.springboard\" ); }; }");
    // A list rather than a string, so a completion called twice before the check shows up as two
    // entries.
    QStringList delivered;
    importer.importCompletion = [&](const QString& p) { delivered << p; };
    importer.importURLs({outside.filePath("Tweak.xm"), outside.filePath("control"), outside.filePath("Demo.plist")});
    ASSERT_TRUE(SpinUntil([&] { return !delivered.isEmpty(); })) << importer.consoleText().toStdString();
    ASSERT_EQ(delivered.size(), 1);
    const QString root = delivered.first();
    EXPECT_TRUE(QFileInfo(root).fileName().startsWith("Imported-"));
    EXPECT_TRUE(QFile::exists(QDir(root).filePath("Tweak.xm")));
    EXPECT_TRUE(QFile::exists(QDir(root).filePath("control")));
    // This file is not among the three inputs, so the import itself has to write it.
    EXPECT_TRUE(QFile::exists(QDir(root).filePath("Quillfold.json")));
    // Three files went in but the count is 1: control and the plist are reported on their own
    // line, not as sources.
    EXPECT_TRUE(importer.consoleText().startsWith("已导入 1 个源码："));
    EXPECT_TRUE(importer.consoleText().contains("将使用导入的 control 和过滤 plist。"));
    EXPECT_EQ(presenter.count(), 0);  // the completion tells the caller, no alert
    EXPECT_EQ(importer.importedProject, root);
    // Both defaults are relative to the documents folder. For a root ending in Imported-x they
    // hold "Imported-x" and "Imported-x/Tweak.xm", never the absolute path.
    EXPECT_EQ(fw::Defaults::standard().string("ImportedProject"), QFileInfo(root).fileName());
    EXPECT_EQ(fw::Defaults::standard().string("ImportedSourceRelativePath"), QFileInfo(root).fileName() + "/Tweak.xm");
}

// One folder plus one loose file is refused as a whole, so neither of the two is imported. No
// completion is set here; the outcome has to arrive as an alert.
TEST_F(ImportFlow, FolderWithOtherItemsIsRefusedAndLeavesNothing) {
    write(outside.filePath("Proj/Tweak.x"), kTweak);
    write(outside.filePath("extra.m"), "int x;\n");
    importer.importURLs({outside.filePath("Proj"), outside.filePath("extra.m")});
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, QString("导入结果"));
    EXPECT_EQ(presenter.top()->message, QString("导入出错：工程文件夹每次仅支持一个；源码文件支持多选。"));
    EXPECT_TRUE(importedFolders().isEmpty());
    // The flag must drop after a refusal too, not only after a finished import.
    EXPECT_FALSE(importer.importInProgress());
}

TEST_F(ImportFlow, OneFolderBecomesTheProjectWithoutItsSideFiles) {
    write(outside.filePath("Demo/Tweak.x"), kTweak);
    // The two side files differ in both name and depth: the one at the top of the project is
    // dropped, while the one under sub arrives with the rest.
    write(outside.filePath("Demo/.tessary-state.json"), "{}");
    write(outside.filePath("Demo/sub/.tessary-keep.json"), "{}");
    QString delivered;
    importer.importCompletion = [&](const QString& p) { delivered = p; };
    importer.importURLs({outside.filePath("Demo")});
    ASSERT_TRUE(SpinUntil([&] { return !delivered.isEmpty(); })) << importer.consoleText().toStdString();
    EXPECT_TRUE(QFile::exists(QDir(delivered).filePath("Tweak.x")));
    EXPECT_FALSE(QFile::exists(QDir(delivered).filePath(".tessary-state.json")));
    EXPECT_TRUE(QFile::exists(QDir(delivered).filePath("sub/.tessary-keep.json")));
}

// A folder of the project that cannot be listed would arrive empty while the
// import reports the project as copied: the import fails, naming it.
TEST_F(ImportFlow, FolderThatCannotBeListedFailsTheImport) {
    write(outside.filePath("Demo/Tweak.x"), kTweak);
    write(outside.filePath("Demo/sub/Hooks.xm"), kTweak);
    ASSERT_EQ(::chmod(outside.filePath("Demo/sub").toUtf8().constData(), 0300), 0);  // reachable, not listable
    QString delivered;
    importer.importCompletion = [&](const QString& p) { delivered = p; };
    {
        // The hold spans the wait as well as the call, because the import goes on after importURLs
        // returns. A process that ignores file modes, as root does, could list the folder anyway
        // and the test would prove nothing, hence the check of held(). Mode 0755 comes back
        // afterwards so the temporary folder can be emptied.
        testsupport::FolderPermissionsHold hold(true);
        ASSERT_TRUE(hold.held());
        importer.importURLs({outside.filePath("Demo")});
        // Waits for either outcome, so an import that wrongly succeeds ends the wait at once and
        // fails on the delivered check below instead of running into the time limit.
        ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() != nullptr || !delivered.isEmpty(); }));
    }
    ::chmod(outside.filePath("Demo/sub").toUtf8().constData(), 0755);
    EXPECT_TRUE(delivered.isEmpty()) << importer.consoleText().toStdString();
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_TRUE(presenter.top()->message.startsWith("导入出错：无法读取文件夹“sub”：")) << presenter.top()->message.toStdString();
    EXPECT_TRUE(importedFolders().isEmpty());
    EXPECT_FALSE(importer.importInProgress());
}

TEST_F(ImportFlow, ArchiveWithTwoProjectsOffersAChoice) {
    write(outside.filePath("src/Alpha/Tweak.x"), kTweak);
    write(outside.filePath("src/Alpha/control"), kControl);
    write(outside.filePath("src/Beta/Main.m"), "int main(void) { return 0; }\n");
    write(outside.filePath("src/Beta/control"), kControl);
    const QString zip = outside.filePath("Two.zip");
    // With -a the archive format follows from the .zip ending, and -C makes the entries start at
    // Alpha and Beta rather than at src.
    ASSERT_EQ(QProcess::execute("bsdtar", {"-a", "-cf", zip, "-C", outside.filePath("src"), "Alpha", "Beta"}), 0);
    QString delivered;
    importer.importCompletion = [&](const QString& p) { delivered = p; };
    importer.importArchiveURL(zip);
    // An alert does not satisfy this condition, so an import that fails here times out and the
    // message prints its state.
    ASSERT_TRUE(SpinUntil([&] { return presenter.topViewController() && qobject_cast<NavigationController*>(presenter.topViewController()); }))
        << importer.consoleText().toStdString() << " / " << importer.importInProgress() << " " << importer.archiveWorkRoot().toStdString() << " " << presenter.count() << " "<< (presenter.top() ? presenter.top()->message.toStdString() : "");
    auto* list = qobject_cast<FWKArchiveProjectList*>(qobject_cast<NavigationController*>(presenter.topViewController())->topViewController());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->title(), QString("选择工程（2）"));
    // The order of the found projects is not assumed. If the first is Alpha, beta is 1 and the
    // ignored second choice below is 0.
    int beta = list->projects[0].toMap()["name"].toString() == "Beta" ? 0 : 1;
    list->choose(beta);
    list->choose(1 - beta);  // a second tap is ignored
    ASSERT_TRUE(SpinUntil([&] { return !delivered.isEmpty(); })) << importer.consoleText().toStdString();
    // Only Beta holds Main.m, so this shows that the first choice won; the single import folder
    // shows that the second started nothing.
    EXPECT_TRUE(QFile::exists(QDir(delivered).filePath("Main.m")));
    EXPECT_EQ(importedFolders().size(), 1);
    EXPECT_TRUE(workFolders().isEmpty());
}

TEST_F(ImportFlow, EncryptedArchivePromptsAgainOnAWrongPasswordAndCancelCleansUp) {
    write(outside.filePath("Secret/Tweak.x"), kTweak);
    const QString zip = outside.filePath("Secret.zip");
    QProcess p;
    // Running zip from the parent folder stores the entries as Secret/..., without the temporary
    // path.
    p.setWorkingDirectory(outside.path());
    p.start("zip", {"-q", "-r", "-P", "pw", zip, "Secret"});
    ASSERT_TRUE(p.waitForFinished());
    ASSERT_EQ(p.exitCode(), 0);

    importer.importArchiveURL(zip);
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, QString("压缩包需要密码"));
    EXPECT_EQ(presenter.top()->fields, QStringList{"压缩包密码"});
    EXPECT_EQ(workFolders().size(), 1);
    // While the import waits for its password, no picker opens over it.
    for (auto open : {&FWKProjectImporter::openFilePicker, &FWKProjectImporter::openFolderPicker,
                      &FWKProjectImporter::openArchivePicker}) {
        (importer.*open)();
        EXPECT_FALSE(importer.activePicker());
    }
    bool flushed = false;
    // A picker request that the calls above had posted to the main queue would run before this
    // block. Once flushed is true, an empty request list shows that none was merely delayed.
    fw::DispatchQueue::main().async([&] { flushed = true; });
    ASSERT_TRUE(SpinUntil([&] { return flushed; }));
    EXPECT_TRUE(pickers.requests().empty());
    presenter.fill(0, "wrong");
    presenter.tap("解压");
    // The second prompt has a different title from the first, which is how the wait tells a new
    // prompt from the one just answered.
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.top()->title == "请检查压缩包密码"; }));
    presenter.tap("取消");
    ASSERT_TRUE(SpinUntil([&] { return !importer.importInProgress(); }));
    EXPECT_TRUE(workFolders().isEmpty());
    EXPECT_TRUE(importedFolders().isEmpty());

    // The right password imports the project, named after the archive.
    QString delivered;
    importer.importCompletion = [&](const QString& path) { delivered = path; };
    importer.importArchiveURL(zip);
    // The presenter may still hold an alert of the cancelled run, so the wait asks for one that is
    // not dismissed and carries the title of a first prompt.
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && !presenter.top()->dismissed && presenter.top()->title == "压缩包需要密码"; }));
    presenter.fill(0, "pw");
    presenter.tap("解压");
    ASSERT_TRUE(SpinUntil([&] { return !delivered.isEmpty(); })) << importer.consoleText().toStdString();
    EXPECT_TRUE(QFile::exists(QDir(delivered).filePath("Tweak.x")));
    EXPECT_TRUE(workFolders().isEmpty());
}

// Of the six items created, the two build records and the link are left out. The folders A and b
// come before a.m, and A before b whatever the case.
TEST_F(ImportFlow, LocalFolderListSkipsBuildRecordsAndOrdersFoldersFirst) {
    const QString docs = fw::AppPaths::documents();
    QDir(docs).mkpath("b");
    QDir(docs).mkpath("A");
    QDir(docs).mkpath("Build-X");
    QDir(docs).mkpath("Snapshot-Y");
    write(QDir(docs).filePath("a.m"), "int a;\n");
    QFile::link(QDir(docs).filePath("A"), QDir(docs).filePath("link"));
    FWKLocalFolders list;
    list.directory = docs;
    list.boundary = docs;
    QString chosen;
    list.selected = [&](const QString& f) { chosen = f; };
    list.loadViewIfNeeded();
    QStringList names;
    for (const QVariant& e : list.entries) names << e.toMap()["name"].toString();
    EXPECT_EQ(names, (QStringList{"A", "b", "a.m"}));
    // The list stands at its boundary here. The button is disabled, and calling choose() directly
    // must not get past that: the callback is not run.
    EXPECT_FALSE(list.openButton()->isEnabled());
    list.choose();
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_EQ(list.title(), QString("Lumbra 本机目录"));
}
