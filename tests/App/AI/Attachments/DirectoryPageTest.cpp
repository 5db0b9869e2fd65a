// The mounted-folder registry on its own, and the mounted folders page
// through the app's launch: the hub's "mounts" row, adding folders with the
// folder picker, browsing a folder live with further pages, removing by
// swiping, and the chat's selection mode.
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Attachments/HVAIDirectoryRegistry.h"
#include "App/AI/Attachments/HVAIReferencePages.h"
#include "App/Home/HVReceiveController.h"
#include "App/Home/TessarySettings.h"
#include "App/Shell/AppDelegate.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/System/Application.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Presenter.h"

#include "tests/support/AppLaunch.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace fw::ui;
using namespace hvai;
using fw::Str;

namespace {

QString Make(const QTemporaryDir& root, const QString& name) {
    const QString path = QDir(root.path()).filePath(name);
    QDir().mkpath(path);
    return path;
}

}  // namespace

TEST(DirectoryRegistry, HoldsTenFoldersThatDoNotOverlap) {
    QTemporaryDir home, places;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    fw::Error e;
    const QString a = Make(places, "a"), child = Make(places, "a/child");
    ASSERT_TRUE(HVAIDirectoryRegistry::add(a, &e)) << e.message.toStdString();
    struct Case {
        QString folder;
        const char* message;
    };
    QFile::link(a, QDir(places.path()).filePath("link"));
    for (const Case& c : {Case{a, "与已登记目录重叠，请使用现有授权。"}, Case{child, "与已登记目录重叠，请使用现有授权。"},
                          Case{places.path(), "与已登记目录重叠，请使用现有授权。"},
                          Case{QDir(places.path()).filePath("link"), "请选择真实目录，不跟随符号链接。"}}) {
        EXPECT_FALSE(HVAIDirectoryRegistry::add(c.folder, &e)) << c.folder.toStdString();
        EXPECT_EQ(e.message, QString::fromUtf8(c.message));
        EXPECT_EQ(e.domain, kDirectoryRegistryDomain);
    }
    // A registered folder that no longer opens blocks nothing and shows as
    // unavailable.
    ASSERT_TRUE(QDir().rename(a, a + "-gone"));
    QDir().mkpath(child);
    ASSERT_TRUE(HVAIDirectoryRegistry::add(child, &e)) << e.message.toStdString();
    QVariantList entries = HVAIDirectoryRegistry::entries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(fw::Int(entries[0].toMap(), "available"), 0);
    EXPECT_EQ(fw::Int(entries[1].toMap(), "available"), 1);
    EXPECT_EQ(Str(entries[1].toMap(), "sourceName"), QString("独立目录登记"));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(HVAIDirectoryRegistry::add(Make(places, QString("n%1").arg(i)), &e));
    EXPECT_FALSE(HVAIDirectoryRegistry::add(Make(places, "eleventh"), &e));
    EXPECT_EQ(e.message, QString("最多登记10个目录，请先撤销不用的目录。"));

    // Removing: unknown ids change nothing; a gone grant file still saves.
    EXPECT_TRUE(HVAIDirectoryRegistry::remove("00000000-0000-0000-0000-000000000000", &e));
    EXPECT_EQ(HVAIDirectoryRegistry::entries().size(), 10);
    const QVariantMap first = HVAIDirectoryRegistry::entries()[0].toMap();
    ASSERT_TRUE(HVAIRevokeDirectory(first));
    EXPECT_TRUE(HVAIDirectoryRegistry::remove(Str(first, "directoryGrant"), &e));
    EXPECT_EQ(HVAIDirectoryRegistry::entries().size(), 9);

    // A registry file replaced by a link: read through it, never saved.
    const QString file = QDir(fw::AppPaths::applicationSupport()).filePath("Lumbra/DirectoryRegistry.plist");
    const QString moved = QDir(places.path()).filePath("registry.plist");
    ASSERT_TRUE(QFile::rename(file, moved));
    ASSERT_TRUE(QFile::link(moved, file));
    EXPECT_EQ(HVAIDirectoryRegistry::entries().size(), 9);
    const QVariantMap second = HVAIDirectoryRegistry::entries()[0].toMap();
    EXPECT_FALSE(HVAIDirectoryRegistry::remove(Str(second, "directoryGrant"), &e));
    EXPECT_EQ(e.message, QString("目录登记文件不允许符号链接"));
    EXPECT_EQ(fw::Int(HVAIDirectoryRegistry::entries()[0].toMap(), "available"), 0);
    EXPECT_FALSE(HVAIDirectoryRegistry::add(Make(places, "late"), &e));
    EXPECT_EQ(e.message, QString("目录登记文件不允许符号链接"));
    EXPECT_EQ(QDir(QDir(fw::AppPaths::applicationSupport()).filePath("HolvaneAI/DirectoryGrants")).entryList(QDir::Files).size(), 8)
        << "the grant of the failed add is revoked again";
    qunsetenv("FERNWICK_HOME");
}

TEST(DirectorySigning, ComparesBundleSignatureAndProfile) {
    const QVariantMap signedOK{{"application-identifier", "ABCDE12345.com.example.app"},
                               {"com.apple.developer.team-identifier", "ABCDE12345"}};
    auto profile = [](const QString& id) {
        return QVariantMap{{"ApplicationIdentifierPrefix", QVariantList{"ABCDE12345"}},
                           {"Entitlements", QVariantMap{{"application-identifier", id}}}};
    };
    QVariantMap f = HVAIDirectorySigningChecks("com.example.app", signedOK, profile("ABCDE12345.com.example.app"));
    EXPECT_EQ(Str(f, "identityStatus"), QString("metadata_consistent"));
    EXPECT_EQ(Str(f, "suggestedBundleIdentifier"), QString("com.example.app"));
    EXPECT_TRUE(HVAIDirectorySigningWarning(f).isEmpty());

    f = HVAIDirectorySigningChecks("com.other.app", {{"application-identifier", "ABCDE12345.com.other.app"}}, profile("ABCDE12345.*"));
    EXPECT_EQ(Str(f, "profileBundleIdentifier"), QString("*"));
    EXPECT_EQ(Str(f, "suggestedBundleIdentifier"), QString());
    EXPECT_TRUE(fw::Flag(f, "profileMatchesBundleID"));
    EXPECT_TRUE(HVAIDirectorySigningWarning(f).isEmpty());

    f = HVAIDirectorySigningChecks("com.example.app", signedOK, profile("ABCDE12345.com.example.*"));
    EXPECT_TRUE(fw::Flag(f, "profileMatchesBundleID"));
    f = HVAIDirectorySigningChecks("com.example", {}, profile("ABCDE12345.com.example.*"));
    EXPECT_FALSE(fw::Flag(f, "profileMatchesBundleID"));

    f = HVAIDirectorySigningChecks("com.resigned.app", signedOK, profile("ABCDE12345.com.example.app"));
    EXPECT_EQ(Str(f, "identityStatus"), QString("mismatch"));
    const QString warning = HVAIDirectorySigningWarning(f);
    EXPECT_TRUE(warning.contains("当前 Bundle ID：com.resigned.app"));
    EXPECT_TRUE(warning.contains("请在签名软件中把软件的 Bundle ID 改成 com.example.app 后重新签名安装"));

    f = HVAIDirectorySigningChecks("com.example.app", {}, {});
    EXPECT_EQ(Str(f, "signedEntitlementsMetadata"), QString("unavailable_or_der_only"));
    EXPECT_TRUE(f.value("applicationIdentifierPresent").isNull());
    EXPECT_EQ(fw::Int(f, "profileMetadataAvailable"), 0);
    EXPECT_EQ(Str(f, "identityStatus"), QString("unknown"));
}

namespace {

class DirectoryPage : public ::testing::Test {
protected:
    void SetUp() override {
        ResetAppStateForLaunch(home.path());
        presenter = std::make_unique<RecordingPresenter>();
        HVTessaryTabs* tabs = LaunchAppForTesting(&window);
        ASSERT_TRUE(tabs);
        nav = SelectSettingsTab(tabs);
        ASSERT_TRUE(nav);
    }
    void TearDown() override {
        presenter.reset();
        EndAppLaunch(window);
    }
    HVAIDirectoryPage* top() { return qobject_cast<HVAIDirectoryPage*>(nav->topViewController()); }
    bool loaded(HVAIDirectoryPage* page) { return page && SpinUntil([&] { return !page->busy; }, 3000); }
    QString shot(const QString& name) {
        const QString dir = QStringLiteral(FERNWICK_BINARY_DIR "/screenshots/mounts");
        QDir().mkpath(dir);
        saveScreenshot(window, dir + "/" + name + ".png");
        return dir + "/" + name + ".png";
    }
    QTemporaryDir home, places;
    std::unique_ptr<RecordingPresenter> presenter;
    Window* window = nullptr;
    NavigationController* nav = nullptr;
};

}  // namespace

TEST_F(DirectoryPage, FoldersAreMountedBrowsedAndRemovedFromTheHub) {
    auto* hub = qobject_cast<TessarySettings*>(nav->viewControllers().value(0));
    const auto ip = hub->indexPathOf("mounts");
    ASSERT_TRUE(ip) << "the hub lists the mounted folders page";
    hub->tableView()->tapRow(*ip);
    ASSERT_TRUE(SpinUntil([&] { return top() != nullptr; }));
    HVAIDirectoryPage* page = top();
    ASSERT_TRUE(loaded(page));
    EXPECT_EQ(page->title(), QString("挂载文件夹"));
    auto* empty = qobject_cast<QLabel*>(page->tableView()->backgroundView());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), QString("尚未挂载文件夹\n点右上角 + 从“文件”中选择"));

    const QString folder = Make(places, "Headers");
    for (int i = 0; i < 130; ++i) QFile(QDir(folder).filePath(QString("f%1.h").arg(i))).open(QIODevice::WriteOnly);
    QDir().mkpath(folder + "/Sub");
    const QString other = Make(places, "Other");
    fw::sys::ScriptedPickerBackend picker;
    picker.enqueue({folder});
    page->navigationItem()->rightBarButtonItems().first()->trigger();
    ASSERT_TRUE(SpinUntil([&] { return page->rows.size() == 1 && !page->authorizing; }, 30000));
    EXPECT_TRUE(page->authorizationMessage.startsWith("已挂载：Headers"));
    EXPECT_EQ(page->tableView()->model().sections[0].rows[0].cell.detail,
              QStringLiteral("可用 · /mounts/%1").arg(Str(page->rows[0].toMap(), "directoryGrant")));
    EXPECT_TRUE(page->tableView()->model().sections[0].footer.startsWith("已挂载：Headers\n\n从系统“文件”授权文件夹"));
    shot("root");

    // An overlapping folder: the footer and the alert say why.
    picker.enqueue({folder + "/Sub"});
    page->addFolder();
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() != nullptr; }, 30000));
    EXPECT_EQ(presenter->topAlert()->title(), QString("文件夹授权未完成"));
    EXPECT_EQ(presenter->topAlert()->message(), QString("与已登记目录重叠，请使用现有授权。"));
    presenter->tap("好");
    Spin(20);
    EXPECT_EQ(page->rows.size(), 1);
    picker.enqueue({});
    page->addFolder();
    ASSERT_TRUE(SpinUntil([&] { return page->authorizationMessage == QString("已取消选择文件夹"); }, 3000));

    // Browsing: 131 names in a page of 100 and a "加载更多" row.
    page->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return top() != page; }));
    HVAIDirectoryPage* level = top();
    ASSERT_TRUE(loaded(level));
    EXPECT_EQ(level->title(), QString("Headers"));
    ASSERT_EQ(level->rows.size(), 101);
    EXPECT_EQ(level->tableView()->model().sections[0].rows[100].cell.text, QString("加载更多"));
    level->tableView()->tapRow({0, 100});
    ASSERT_TRUE(SpinUntil([&] { return level->rows.size() == 131; }, 3000));
    EXPECT_NE(Str(level->rows.last().toMap(), "kind"), QString("more"));
    Spin(100);
    shot("folder");
    // A file is copied into the Linux environment of the terminal without
    // a session; the staging folder goes away afterwards.
    level->tableView()->tapRow({0, 1});
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() != nullptr; }));
    EXPECT_EQ(presenter->topAlert()->message(), QString("复制文件到当前会话的 Linux，供工具分析。"));
    presenter->tap("复制到 Linux");
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() && !level->busy; }, 20000));
    EXPECT_EQ(presenter->topAlert()->title(), QString("已复制")) << presenter->topAlert()->message().toStdString();
    EXPECT_TRUE(presenter->topAlert()->message().startsWith("/workspace/imports/"));
    EXPECT_TRUE(QDir(fw::AppPaths::tmp()).entryList({"lumbra-ziv-import-*"}, QDir::Dirs).isEmpty());
    presenter->tap("好");
    Spin(10);
    nav->popViewController(false);
    Spin(20);

    // The folder moves away: its row says so; a swipe removes it.
    ASSERT_TRUE(QDir().rename(folder, folder + "-moved"));
    page->reload();
    ASSERT_TRUE(loaded(page));
    EXPECT_EQ(page->tableView()->model().sections[0].rows[0].cell.detail, QString("授权失效，左滑移除后重新添加"));
    ASSERT_EQ(page->tableView()->model().sections[0].rows[0].trailing.actions.size(), 1u);
    page->tableView()->model().sections[0].rows[0].trailing.actions[0].handler([](bool) {});
    ASSERT_TRUE(SpinUntil([&] { return !page->busy && page->rows.isEmpty(); }, 3000));
    EXPECT_TRUE(HVAIDirectoryRegistry::entries().isEmpty());

    // The picker in a window of its own: the window goes after the pick and
    // the app's window is key again.
    fw::sys::ScriptedPickerBackend held;
    page->chooseFolderCompatible(true);
    ASSERT_TRUE(SpinUntil([&] { return held.hasPending(); }, 3000));
    ASSERT_TRUE(page->pickerWindow);
    EXPECT_EQ(Window::key(), page->pickerWindow.data());
    EXPECT_EQ(page->authorizationMessage, QString("独立窗口模式：进入目标文件夹，再点系统“打开”。此方式仍访问原目录。"));
    ASSERT_TRUE(held.answer({other}));
    ASSERT_TRUE(SpinUntil([&] { return page->rows.size() == 1 && !page->pickerWindow && !page->authorizing; }, 30000));
    EXPECT_EQ(Window::key(), window);
    EXPECT_EQ(page->authorizationMessage, QString("已挂载：Other"));

    // A + tapped while a signing check still runs (the one the page makes
    // as it appears takes long on a busy machine) opens the picker once the
    // check answers, instead of doing nothing.
    fw::sys::ScriptedPickerBackend late;
    page->checkSigningForFolderWithCompletion({});
    ASSERT_TRUE(page->checkingSigning);
    page->chooseFolderCompatible(false);
    ASSERT_TRUE(SpinUntil([&] { return late.hasPending(); }, 10000));
    ASSERT_TRUE(late.cancel());
    ASSERT_TRUE(SpinUntil([&] { return page->authorizationMessage == QString("已取消选择文件夹"); }, 3000));
}

TEST_F(DirectoryPage, TheChatPicksAWholeFolderOrOneFile) {
    const QString folder = Make(places, "Shared");
    fw::Files::writeAtomically(folder + "/readme.txt", "hi");
    ASSERT_TRUE(HVAIDirectoryRegistry::add(folder));
    std::optional<QVariantMap> grant;
    std::optional<QString> chosen;
    int calls = 0;
    auto* root = HVAIMountedAttachmentBrowser([&](const QVariantMap& g, const std::optional<QString>& path) {
        grant = g;
        chosen = path;
        ++calls;
    });
    auto* sheet = new NavigationController(root);
    nav->topViewController()->present(sheet, false);
    ASSERT_TRUE(loaded(root));
    EXPECT_EQ(root->title(), QString("从挂载文件夹选择"));
    EXPECT_EQ(root->navigationItem()->leftBarButtonItems().value(0)->accessibilityLabel(), QString("取消选择"));
    EXPECT_TRUE(root->tableView()->model().sections[0].rows[0].trailing.actions.empty()) << "no swiping while choosing";
    root->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return sheet->count() == 2; }));
    auto* level = qobject_cast<HVAIDirectoryPage*>(sheet->topViewController());
    ASSERT_TRUE(loaded(level));
    EXPECT_EQ(level->navigationItem()->rightBarButtonItems().value(0)->accessibilityLabel(), QString("附加整个挂载目录"));
    level->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return calls == 1; }, 3000));
    EXPECT_EQ(chosen, std::optional<QString>("readme.txt"));
    EXPECT_EQ(Str(*grant, "kind"), QString("directory"));
}

// The reference pickers and the preview, presented from the launched app;
// the received-file page's chooser is the same browser.
TEST_F(DirectoryPage, ReferenceSourcesTreeTicksCopiesAndGrants) {
    ASSERT_TRUE(HVReceiveAttachmentBrowser()) << "the launch installs the received-file chooser";
    const QString docs = fw::AppPaths::documents();
    const QString current = docs + "/Projects/Tweak";
    for (const QString& dir : {current + "/Sources/deep", current + "/.git", docs + "/Build-7"}) QDir().mkpath(dir);
    for (int i = 0; i < 81; ++i) {
        QFile f(QString("%1/Sources/deep/f%2.m").arg(current).arg(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("int x;\n");
    }
    fw::Files::writeAtomically(current + "/Makefile", "all:\n");
    fw::Files::writeAtomically(current + "/.git/config", "x");
    QDir().mkpath(docs + "/Projects/Other");
    fw::Files::writeAtomically(docs + "/Build-7/.tessary-cache-owner.json", QStringLiteral("{\"project\":\"%1\"}").arg(current).toUtf8());
    fw::Defaults::standard().set("TessaryBuild-Tweak", QString("Build-7"));
    const QVariantList projects{QVariantMap{{"root", docs + "/Projects/Other"}, {"name", "Other"}},
                                QVariantMap{{"root", current}, {"name", "Tweak"}},
                                QVariantMap{{"root", current + "/"}, {"name", "Again"}},
                                QVariantMap{{"root", places.path()}, {"name", "Outside"}}, QVariantMap{{"root", 7}}};
    QVariantList handed;
    int calls = 0;
    auto* sources = HVAIAttachmentBrowser(current, projects, [&](const QVariantList& items) {
        handed = items;
        ++calls;
    });
    QStringList names;
    for (const QVariant& s : sources->sources) names << Str(s.toMap(), "name");
    EXPECT_EQ(names, (QStringList{"Tweak", "当前项目构建结果", "Other", "软件内部文件夹"}));
    auto* sheet = new NavigationController(sources);
    nav->topViewController()->present(sheet, false);
    Spin(20);
    sources->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return sheet->count() == 2; }));
    auto* tree = qobject_cast<HVAIReferenceTree*>(sheet->topViewController());
    ASSERT_TRUE(tree);
    ASSERT_TRUE(SpinUntil([&] { return !tree->loading; }, 5000));
    ASSERT_EQ(tree->filtered.size(), 2) << "the Sources folder and the Makefile; .git is excluded";
    EXPECT_EQ(fw::Int(tree->filtered[0].toMap(), "count"), 81);
    EXPECT_TRUE(tree->summary->text().startsWith("82 个可选文件 · 已选 0 个"));

    // Search covers every file below the level, in any letter case.
    tree->rebuildRows("F8");
    EXPECT_EQ(tree->filtered.size(), 2);  // f8.m and f80.m
    tree->rebuildRows("nothing-like-this");
    EXPECT_EQ(qobject_cast<QLabel*>(tree->tableView()->backgroundView())->text(), QString("没有匹配的文件\n试试文件名或目录路径"));
    tree->rebuildRows(QString());

    // Ticks are shared by every level; the 81st is refused.
    tree->selectRow(0);
    ASSERT_TRUE(SpinUntil([&] { return sheet->count() == 3; }));
    auto* sourcesLevel = qobject_cast<HVAIReferenceTree*>(sheet->topViewController());
    sourcesLevel->selectRow(0);
    ASSERT_TRUE(SpinUntil([&] { return sheet->count() == 4; }));
    auto* deep = qobject_cast<HVAIReferenceTree*>(sheet->topViewController());
    Spin(20);
    ASSERT_EQ(deep->filtered.size(), 81);
    for (int i = 0; i < 80; ++i) deep->selectRow(i);
    deep->selectRow(80);
    ASSERT_TRUE(SpinUntil([&] { return presenter->topAlert() != nullptr; }));
    EXPECT_EQ(presenter->topAlert()->title(), QString("已选 80 个文件"));
    presenter->tap("好");
    Spin(20);
    EXPECT_EQ(deep->selected->size(), 80);
    Spin(100);
    shot("tree");
    sheet->popViewController(false);
    sheet->popViewController(false);
    Spin(20);
    EXPECT_TRUE(tree->summary->text().startsWith("82 个可选文件 · 已选 80 个")) << "a level shows ticks made deeper";
    for (int i = 10; i < 80; ++i) tree->selected->remove(QString("Sources/deep/f%1.m").arg(i));
    tree->importSelected();
    ASSERT_TRUE(SpinUntil([&] { return calls == 1; }, 5000));
    EXPECT_EQ(handed.size(), 10);
    EXPECT_EQ(Str(handed[0].toMap(), "sourceName"), QString("Tweak"));
    EXPECT_EQ(Str(handed[0].toMap(), "kind"), QString("reference"));

    // Nothing ticked on a deeper level grants that folder.
    auto* again = HVAIAttachmentBrowser(current, projects, [&](const QVariantList& items) {
        handed = items;
        ++calls;
    });
    auto* sheet2 = new NavigationController(again);
    nav->topViewController()->present(sheet2, false);
    Spin(20);
    again->tableView()->tapRow({0, 0});
    ASSERT_TRUE(SpinUntil([&] { return sheet2->count() == 2; }));
    auto* first = qobject_cast<HVAIReferenceTree*>(sheet2->topViewController());
    ASSERT_TRUE(SpinUntil([&] { return !first->loading; }, 5000));
    first->selectRow(0);
    ASSERT_TRUE(SpinUntil([&] { return sheet2->count() == 3; }));
    qobject_cast<HVAIReferenceTree*>(sheet2->topViewController())->importSelected();
    ASSERT_TRUE(SpinUntil([&] { return calls == 2; }, 5000));
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(Str(handed[0].toMap(), "kind"), QString("directory"));
    EXPECT_EQ(Str(handed[0].toMap(), "path"), QString("Sources"));
    fw::Error e;
    EXPECT_TRUE(HVAIReadDirectoryReference(handed[0].toMap(), {{"path", "deep"}}, &e));

    // The preview resolves as a send would.
    auto preview = [&](const QVariantMap& item) {
        auto* page = HVAIAttachmentPreview(item);
        nav->pushViewController(page, false);
        SpinUntil([&] { return page->content != nullptr || presenter->topAlert() != nullptr; }, 5000);
        return page;
    };
    fw::Files::writeAtomically(current + "/notes.txt", "preview text\n");
    const auto record = HVAIStageAttachmentFiles(current, {"notes.txt"}, "Tweak", &e)->first().toMap();
    auto* page = preview(record);
    ASSERT_TRUE(qobject_cast<TextView*>(page->content));
    EXPECT_EQ(qobject_cast<TextView*>(page->content)->text(), QString("preview text\n"));
    page = preview(handed[0].toMap());
    ASSERT_TRUE(qobject_cast<TextView*>(page->content));
    EXPECT_TRUE(qobject_cast<TextView*>(page->content)->text().startsWith("目录授权 · 只读"));
    EXPECT_EQ(page->title(), QString("Sources"));
    fw::Files::writeAtomically(*HVAIAttachmentLocalPath(record), "edited");
    page = preview(record);
    ASSERT_TRUE(presenter->topAlert());
    EXPECT_EQ(presenter->topAlert()->title(), QString("预览失败"));
    EXPECT_EQ(presenter->topAlert()->message(), QString("附件副本已变化，请重新导入确认"));
    auto* untitled = HVAIAttachmentPreview({{"kind", "text"}, {"content", "x"}});
    untitled->loadViewIfNeeded();
    EXPECT_EQ(untitled->title(), QString("参考附件"));
    delete untitled;
}
