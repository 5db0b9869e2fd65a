/*
 * Drives the build settings page through its table, sheets, alerts and value editor, in a global
 * mode opened from the settings hub and in a project mode made for one folder. Global choices are
 * checked in the shell defaults, project choices in the folder's Quillfold.json as read back from
 * disk. The fixture helpers open the page, toggle a switch by index path and dismiss an alert,
 * then spin the event loop so that the page has reacted before the next check. A refused choice
 * must leave both the screen and the stored value as they were, and its alert has to be dismissed
 * before the next step.
 */
#include "HomeFixture.h"

#include "App/Home/TessaryBuildPreferences.h"
#include "App/Home/TessaryValueEditor.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include <QPushButton>

using namespace fw::ui;

namespace {

// Reads from disk and not from the page, so a check on the result shows what was really written.
// Content that is no JSON object gives an empty map, on which a check that a key is absent would
// pass by itself; that is why the tests also look for keys that must survive.
QVariantMap readManifest(const QString& root) {
    return fw::JSON::read(fw::Files::readFile(QDir(root).filePath("Quillfold.json"))).toMap();
}

}  // namespace

class BuildPreferencesTest : public HomeTest {
protected:
    // Takes the hub's row as a user would. Null means that the hub did not open or that the row
    // led to another type of page, so callers assert on it first.
    TessaryBuildPreferences* openGlobal() {
        launch();
        TessarySettings* hub = openSettings();
        return hub ? qobject_cast<TessaryBuildPreferences*>(openRow(hub, "build")) : nullptr;
    }
    // The manifest is on disk before the page is created, so its first load already sees it. The
    // page is pushed by hand onto the settings navigation, which is why a failed openSettings()
    // ends here with null.
    TessaryBuildPreferences* openProject(const QVariantMap& manifest) {
        projectRoot = QDir(home.path()).filePath("Documents/Projects/Demo");
        QDir().mkpath(projectRoot);
        fw::Files::writeAtomically(QDir(projectRoot).filePath("Quillfold.json"), fw::JSON::write(manifest));
        launch();
        if (!openSettings()) return nullptr;
        auto* page = TessaryProjectBuildPreferences(projectRoot);
        settingsNav->pushViewController(page, false);
        Spin(20);
        return page;
    }
    QString text(TessaryBuildPreferences* page, IndexPath ip) { return page->tableView()->lastCell(ip)->text; }
    // Toggles the control itself, so the page's own handler decides whether to accept, refuse or
    // switch back. A failed ASSERT leaves only this helper; the calling test goes on.
    void flip(TessaryBuildPreferences* page, IndexPath ip) {
        Switch* s = page->tableView()->switchAt(ip);
        ASSERT_TRUE(s) << ip.section << "," << ip.row;
        s->toggle();
        Spin(10);
    }
    // Taps the alert's only button if one is up and returns its title.
    QString dismissAlert() {
        const PresentationRecord* top = presenter->top();
        // Without an alert the result is a null string, which equals no expected title, so an
        // alert that failed to appear fails the caller's check.
        if (!top || top->kind != PresentationRecord::Kind::Alert) return {};
        // Copied before the tap, since the record belongs to the presenter and may be gone
        // afterwards.
        const QString title = top->title;
        presenter->tap(top->actions.value(0));
        Spin(10);
        return title;
    }
    QString projectRoot;
};

// In global mode section 1 has the dylib switch at row 0 and the deb switch at row 1, and section
// 2 has one row per package scheme. Project mode puts an inherit row above each group, so the same
// index path means a different switch there.
TEST_F(BuildPreferencesTest, GlobalSwitchesAreValidatedAndStored) {
    TessaryBuildPreferences* page = openGlobal();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), QString("默认构建设置"));
    EXPECT_EQ(page->tableView()->numberOfRows(1), 2);
    EXPECT_EQ(page->tableView()->numberOfRows(2), 3);
    EXPECT_EQ(text(page, {0, 0}), QString("编译 SDK：16.4"));
    EXPECT_EQ(text(page, {0, 1}), QString("最低系统：15.0"));
    EXPECT_EQ(text(page, {0, 2}), QString("C++ 标准：gnu++17"));
    shot("build-preferences-global");

    // deb off: schemes cleared and disabled, the preview says so.
    flip(page, {1, 1});
    EXPECT_FALSE(page->exportDeb);
    EXPECT_FALSE(page->tableView()->lastCell({2, 0})->switchEnabled);
    EXPECT_EQ(page->previewText(0), QString("当前未开启此产物"));
    EXPECT_EQ(ShellDefaultsValue("TessaryPackageEnabled"), QVariant(false));
    // The scheme switches go off on screen, but the stored list keeps rootless: the package flag
    // alone records that no deb is wanted.
    EXPECT_EQ(ShellDefaultsValue("TessaryPackageSchemes").toStringList(), QStringList{"rootless"});
    // ... and dylib off too is refused, the switch comes back on.
    flip(page, {1, 0});
    EXPECT_EQ(dismissAlert(), QString("选择构建产物"));
    // After a refusal the page's field, the switch on screen and the stored default must still
    // agree.
    EXPECT_TRUE(page->exportDylib);
    EXPECT_TRUE(*page->tableView()->lastCell({1, 0})->switchOn);
    EXPECT_EQ(ShellDefaultsValue("TessaryExportDylib"), QVariant(true));

    // deb on selects rootless alone; adding roothide previews two names.
    flip(page, {1, 1});
    EXPECT_TRUE(*page->tableView()->lastCell({2, 0})->switchOn);
    EXPECT_FALSE(*page->tableView()->lastCell({2, 2})->switchOn);
    flip(page, {2, 2});
    EXPECT_EQ(ShellDefaultsValue("TessaryPackageSchemes").toStringList(), (QStringList{"rootless", "roothide"}));
    // One name per chosen scheme: rootless gives the arm64 package, roothide the arm64e one.
    EXPECT_EQ(page->previewText(0), QString("预览：\n我的插件_1.2.3_iphoneos-arm64.deb\n我的插件_1.2.3_iphoneos-arm64e.deb"));
    EXPECT_EQ(page->previewText(1), QString("预览：\nMyTweak.dylib"));
    // The last scheme cannot be turned off while deb is on.
    flip(page, {2, 0});
    // The flip before this one is accepted because roothide is still on. This one would leave no
    // scheme at all, so it is refused and roothide stays alone.
    flip(page, {2, 2});
    EXPECT_EQ(dismissAlert(), QString("选择包类型"));
    EXPECT_TRUE(page->schemes[2]);
    EXPECT_EQ(ShellDefaultsValue("TessaryPackageSchemes").toStringList(), QStringList{"roothide"});
}

// Uses the sheets for what they offer and saveSDKValue() for values they do not. That call returns
// whether the value was accepted, and a refusal leaves an alert on top.
TEST_F(BuildPreferencesTest, SdkAndMinimumSystemChoices) {
    TessaryBuildPreferences* page = openGlobal();
    ASSERT_TRUE(page);
    page->tableView()->tapRow({0, 1});
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->actions,
              (QStringList{"iOS 15.0", "iOS 16.0", "iOS 16.4", "自定义版本…", "取消"}));
    ASSERT_TRUE(presenter->tap("自定义版本…"));
    Spin(10);
    // "15" has no minor part, so it fails the format check and the stored target stays at 15.0.
    ASSERT_TRUE(presenter->fill(0, "15"));
    ASSERT_TRUE(presenter->tap("完成"));
    Spin(10);
    EXPECT_EQ(presenter->top()->message, QString("最低系统版本格式如 15.0、16.4 或 26.0"));
    dismissAlert();
    EXPECT_EQ(ShellDefaultsValue("TessaryDeploymentTarget").toString(), QString("15.0"));
    // 16.2 is not on the sheet, but it is well formed and not above SDK 16.4, so it is accepted.
    EXPECT_TRUE(page->saveSDKValue(QString("16.2"), "deploymentTarget"));
    EXPECT_EQ(text(page, {0, 1}), QString("最低系统：16.2"));

    // A stored target above the SDK chosen is refused with the range.
    ShellSetDefaultsValue("TessaryDeploymentTarget", "18.0");
    EXPECT_FALSE(page->saveSDKValue(QString("16.4"), "sdkVersion"));
    EXPECT_EQ(presenter->top()->title, QString("构建配置有误"));
    EXPECT_TRUE(presenter->top()->message.contains("16.4"));
    dismissAlert();
    // Puts back a target that fits SDK 16.4, so the later steps do not run into the conflict made
    // above.
    ShellSetDefaultsValue("TessaryDeploymentTarget", "16.2");

    // Neither SDK 26.0 nor its manifest ships: its row says so and cannot
    // be chosen, the sheet does not promise it, nothing is stored; a value
    // set elsewhere is refused with the reason, without a way to a download.
    page->tableView()->tapRow({0, 0});
    EXPECT_EQ(presenter->top()->actions, (QStringList{"iOS 16.4", "iOS 26.0 · 不可用：未附带此 SDK", "取消"}));
    EXPECT_EQ(presenter->top()->message, QString("16.4 保持现有兼容。本软件未附带 iOS 26.0 SDK，也没有它的下载清单，暂不可选。"));
    shot("build-preferences-sdk");
    // The row is listed but cannot be tapped, so the sheet is still up and has to be closed with
    // its cancel action.
    EXPECT_FALSE(presenter->tap("iOS 26.0 · 不可用：未附带此 SDK"));
    ASSERT_TRUE(presenter->tap("取消"));
    Spin(10);
    EXPECT_FALSE(page->saveSDKValue(QString("26.0"), "sdkVersion"));
    EXPECT_EQ(presenter->top()->title, QString("SDK 不可用"));
    EXPECT_EQ(presenter->top()->actions, QStringList{"好"});
    dismissAlert();
    EXPECT_EQ(ShellDefaultsValue("TessarySDKVersion").toString(), QString("16.4"));
    ShellSetDefaultsValue("TessarySDKVersion", "26.0");
    // The new default shows up once the table is reloaded. The page marks the value as unusable
    // and does not replace it.
    page->tableView()->reloadData();
    EXPECT_EQ(text(page, {0, 0}), QString("编译 SDK：26.0（不可用）"));
    ShellSetDefaultsValue("TessarySDKVersion", "16.4");

    page->tableView()->tapRow({0, 2});
    ASSERT_TRUE(presenter->tap("c++20"));
    Spin(10);
    EXPECT_EQ(text(page, {0, 2}), QString("C++ 标准：c++20"));
    EXPECT_FALSE(page->saveSDKValue(QString("c++23"), "cxxStandard"));
    EXPECT_EQ(dismissAlert(), QString("C++ 标准无效"));
}

// The manifest sets neither the products nor the schemes, so both groups start with their inherit
// row checked. It does set the C++ standard, which is therefore shown without the note that it
// follows the global value.
TEST_F(BuildPreferencesTest, ProjectModeInheritsAndWritesOnlyItsKeys) {
    TessaryBuildPreferences* page = openProject(
        {{"name", "Demo"}, {"cxxStandard", "c++14"}, {"outputPattern-deb", "{name}_{version}_{architecture}"},
         {"sources", QVariantList{}}, {"custom", 7}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), QString("项目构建设置"));
    EXPECT_EQ(page->tableView()->numberOfRows(1), 3);
    EXPECT_EQ(page->tableView()->numberOfRows(2), 4);
    EXPECT_EQ(page->tableView()->lastCell({1, 0})->accessory, Accessory::Checkmark);
    EXPECT_EQ(page->tableView()->lastCell({2, 0})->accessory, Accessory::Checkmark);
    EXPECT_EQ(text(page, {0, 0}), QString("编译 SDK：跟随全局 · 16.4"));
    EXPECT_EQ(text(page, {0, 2}), QString("C++ 标准：c++14"));
    // The manifest's template ends in {architecture}; the page already holds the current default
    // in its place before any switch is touched.
    EXPECT_EQ(page->patterns[0], QString("{name}_{version}_{platform}-{packageArch}"));
    page->tableView()->scrollToRow({3, 1});
    Spin(20);
    shot("build-preferences-project");

    // A switch unchecks its inherit row and writes explicit values; the old
    // template is written as the current default.
    flip(page, {1, 1});
    QVariantMap m = readManifest(projectRoot);
    EXPECT_EQ(m.value("exportDylib"), QVariant(false));
    EXPECT_EQ(m.value("package"), QVariant(true));
    EXPECT_FALSE(m.contains("packageSchemes"));
    EXPECT_EQ(m.value("outputPattern-deb").toString(), QString("{name}_{version}_{platform}-{packageArch}"));
    EXPECT_EQ(m.value("custom"), QVariant(7));
    EXPECT_EQ(page->tableView()->lastCell({1, 0})->accessory, Accessory::None);

    // "跟随全局" for the C++ standard removes only that key.
    page->tableView()->tapRow({0, 2});
    ASSERT_TRUE(presenter->tap("跟随全局（gnu++17）"));
    Spin(10);
    m = readManifest(projectRoot);
    EXPECT_FALSE(m.contains("cxxStandard"));
    EXPECT_EQ(m.value("name").toString(), QString("Demo"));
    EXPECT_EQ(m.value("custom"), QVariant(7));

    // Emptying a template in the editor removes its key and previews the
    // global template; "取消" changes nothing.
    auto* box = page->tableView()->cellWidget({3, 0})->findChild<QPushButton*>("pattern-deb");
    ASSERT_TRUE(box);
    box->click();
    Spin(20);
    // The editor is presented inside a navigation controller of its own, hence the two casts.
    auto* editor = qobject_cast<TessaryValueEditor*>(
        qobject_cast<NavigationController*>(presenter->topViewController())->topViewController());
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->title(), QString("DEB 文件名"));
    editor->input->setText("changed");
    editor->cancel();
    Spin(20);
    EXPECT_EQ(page->patterns[0], QString("{name}_{version}_{platform}-{packageArch}"));
    // Looked up again so that the test does not depend on the cell's widget outliving the editor's
    // visit.
    box = page->tableView()->cellWidget({3, 0})->findChild<QPushButton*>("pattern-deb");
    box->click();
    Spin(20);
    editor = qobject_cast<TessaryValueEditor*>(
        qobject_cast<NavigationController*>(presenter->topViewController())->topViewController());
    ASSERT_TRUE(editor);
    // Blanks alone count as empty, so the project falls back to the global template.
    editor->input->setText("   ");
    editor->done();
    ASSERT_TRUE(SpinUntil([&] { return page->patterns[0].isEmpty(); }));
    EXPECT_FALSE(readManifest(projectRoot).contains("outputPattern-deb"));
    // The inherited template is filled from the project: name Demo, version 1.0.0, and a single
    // deb for the inherited rootless scheme.
    EXPECT_EQ(page->previewText(0), QString("预览：\nDemo_1.0.0_iphoneos-arm64.deb"));
}

// The page opens on a valid object, and the file is then replaced behind its back by valid JSON of
// the wrong kind. Each save must therefore look at the file again, and the final byte comparison
// shows that neither attempt rewrote it.
TEST_F(BuildPreferencesTest, AManifestThatIsNotAnObjectIsNeverReplaced) {
    TessaryBuildPreferences* page = openProject({});
    ASSERT_TRUE(page);
    const QString path = QDir(projectRoot).filePath("Quillfold.json");
    ASSERT_TRUE(fw::Files::writeAtomically(path, "[1, 2]"));
    EXPECT_FALSE(page->saveSDKValue(QString("c++20"), "cxxStandard"));
    EXPECT_EQ(presenter->top()->message, QString("Quillfold.json 应为 JSON 对象"));
    dismissAlert();
    flip(page, {1, 1});
    EXPECT_EQ(dismissAlert(), QString("请先修正工程配置"));
    EXPECT_EQ(fw::Files::readFile(path), QByteArray("[1, 2]"));
    EXPECT_TRUE(page->exportDeb);
}
