/*
 * Drives the storage page through its widgets and alerts, with real files below the test's home
 * directory. Files are written first, then the page is opened and scans them; selections go
 * through the toggles or the browser, and cleaning ends in an alert whose text the tests compare.
 * The page and its browser levels share one selection, kept either as whole categories or as
 * single items. Scanning, listing and cleaning finish later, so the tests spin the event loop
 * until a flag or an alert shows the end.
 */
#include "HomeFixture.h"

#include "App/Home/FWKStorage.h"
#include "App/Home/FWKStoragePage.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Files.h"

#include <QPointer>
#include <QToolButton>

#include <thread>

using namespace fw::ui;

class StoragePageTest : public HomeTest {
protected:
    // The path is relative to the home directory, so it begins with "Documents/", whereas docs()
    // takes paths below Documents.
    void write(const QString& relative, const QByteArray& data = QByteArray(5000, 'x')) {
        const QString path = QDir(home.path()).filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(fw::Files::writeAtomically(path, data));
    }
    QString docs(const QString& relative) { return QDir(fw::AppPaths::documents()).filePath(relative); }
    // Call this after writing the files, since opening the page starts the scan. It returns null
    // when the settings or the storage row cannot be opened; a scan longer than 20 seconds is
    // reported, but the page is still returned.
    FWKStoragePage* open() {
        launch();
        TessarySettings* hub = openSettings();
        if (!hub) return nullptr;
        auto* page = qobject_cast<FWKStoragePage*>(openRow(hub, "storage"));
        if (page) EXPECT_TRUE(SpinUntil([&] { return !page->working; }, 20000));
        Spin(20);
        return page;
    }
    // Category rows are looked up in sections 1 and 2, because section 0 holds the totals. An
    // unknown id gives {-1, -1}, so callers can test the section before tapping.
    IndexPath rowOf(FWKStoragePage* page, const QString& id) {
        for (int s = 1; s <= 2; ++s)
            for (int r = 0; r < page->tableView->numberOfRows(s); ++r)
                if (page->tableView->lastCell({s, r})->accessibilityIdentifier == "storage." + id) return {s, r};
        return {-1, -1};
    }
    QToolButton* toggle(FWKStoragePage* page, const QString& id) {
        QWidget* cell = page->tableView->cellWidget(rowOf(page, id));
        return cell ? cell->findChild<QToolButton*>("toggle-" + id) : nullptr;
    }
    // The confirmation, whose title starts with "清理约", may still be on top, so it is passed over
    // until another alert appears. The answer is title, bar, message, or an empty string after 20
    // seconds.
    QString finish() {
        if (!SpinUntil([&] { return presenter->top() && presenter->top()->kind == PresentationRecord::Kind::Alert &&
                                    presenter->top()->title != QString("清理约") && !presenter->top()->title.startsWith("清理约"); },
                       20000))
            return {};
        return presenter->top()->title + "|" + presenter->top()->message;
    }
};

TEST_F(StoragePageTest, CleaningAWholeCategoryFreesItAndKeepsTheRest) {
    write("Documents/.TessaryTrash/Old/main.m");
    write("Documents/Projects/Keep/main.m");
    write("Documents/notes.txt");
    // The stored summary is malformed on purpose, with text where a list belongs. The page has to
    // open regardless and replace it with a proper one.
    ShellSetDefaultsValue("StorageDisplaySummary-v1", QVariantMap{{"groups", "not a list"}});
    FWKStoragePage* page = open();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->title(), QString("存储空间"));
    EXPECT_TRUE(page->tableView->lastCell({0, 0})->detail.startsWith("已用 "));
    EXPECT_FALSE(page->tableView->lastCell({0, 1})->detail.startsWith("统计中"));
    EXPECT_EQ(page->cleanButton->text(), QString("清理所选 · 0 KB"));
    EXPECT_FALSE(page->cleanButton->isEnabled());
    const QVariantMap cache = ShellDefaultsValue("StorageDisplaySummary-v1").toMap();
    EXPECT_EQ(cache.value("groups").toList().size(), 24);
    // Only the groups are stored for display. The entries with their paths are left out, so a
    // cleaning cannot start from stored data.
    EXPECT_FALSE(cache.contains("entries"));
    EXPECT_EQ(page->tableView->lastCell(rowOf(page, "projects"))->accessibilityValue, QString("保留"));
    shot("storage");

    QToolButton* trash = toggle(page, "trash");
    ASSERT_TRUE(trash);
    trash->click();
    Spin(10);
    EXPECT_EQ(page->tableView->lastCell(rowOf(page, "trash"))->accessibilityValue, QString("已选择"));
    EXPECT_TRUE(page->cleanButton->isEnabled());
    page->cleanButton->click();
    ASSERT_TRUE(presenter->top());
    EXPECT_TRUE(presenter->top()->title.startsWith("清理约 "));
    EXPECT_TRUE(presenter->top()->message.startsWith("项目回收站（"));
    EXPECT_TRUE(presenter->top()->message.endsWith("\n\n这些内容将直接删除，请确认已保存需要的文件。"));
    ASSERT_TRUE(presenter->tap("确认清理"));
    const QString outcome = finish();
    EXPECT_TRUE(outcome.startsWith("清理完成|已释放约 ")) << outcome.toStdString();
    EXPECT_TRUE(outcome.endsWith("\n保留内容未作更改。"));
    EXPECT_FALSE(QFileInfo::exists(docs(".TessaryTrash/Old")));
    EXPECT_TRUE(QFile::exists(docs("Projects/Keep/main.m")));
    EXPECT_TRUE(QFile::exists(docs("notes.txt")));
    // The page can still be busy when the result alert is up, so the selection is read only after
    // the work has ended.
    ASSERT_TRUE(SpinUntil([&] { return !page->working; }, 20000));
    EXPECT_TRUE(page->selected.isEmpty());
}

// The user goes back while the cleaning runs: the result still comes up,
// over whatever page is shown then.
TEST_F(StoragePageTest, TheCleaningResultIsShownAfterThePageWasLeft) {
    write("Documents/.TessaryTrash/Old/main.m");
    FWKStoragePage* page = open();
    ASSERT_TRUE(page);
    toggle(page, "trash")->click();
    // QPointer becomes null when the page is destroyed, which lets the test observe the page's
    // lifetime without touching a deleted object.
    QPointer<FWKStoragePage> watched(page);
    // Calling clean() directly skips the confirmation that the button shows, so the work is
    // already under way when the page is popped.
    page->clean();
    settingsNav->popToRootViewController(false);
    const QString outcome = finish();
    EXPECT_TRUE(outcome.startsWith("清理完成|已释放约 ")) << outcome.toStdString();
    EXPECT_FALSE(QFileInfo::exists(docs(".TessaryTrash/Old")));
    EXPECT_EQ(settingsNav->count(), 1) << "the result does not bring the page back";
    // The page must outlive its removal from the navigation until the alert is closed; only then
    // may it be destroyed.
    presenter->tap("好");
    EXPECT_TRUE(SpinUntil([&] { return watched.isNull(); }, 5000)) << "the page goes once its result is shown";
}

TEST_F(StoragePageTest, BrowserPicksItemsAndUnpickingOneKeepsItsSiblings) {
    write("Documents/Stuff/a.txt");
    write("Documents/Stuff/b.txt");
    write("Documents/Stuff/c.txt");
    FWKStoragePage* page = open();
    ASSERT_TRUE(page);
    // A wholly selected category opened in the browser becomes single items.
    toggle(page, "userfiles")->click();
    Spin(10);
    // Taken while the category is selected as a whole, to show that splitting it into single items
    // leaves the size unchanged.
    const quint64 bytes = page->selectedBytes();
    page->tableView->tapRow(rowOf(page, "userfiles"));
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->topViewController()->className() == QString("FWKStorageBrowser"); }));
    auto* level = qobject_cast<FWKStorageBrowser*>(settingsNav->topViewController());
    ASSERT_TRUE(SpinUntil([&] { return !level->loading; }));
    EXPECT_TRUE(page->selected.isEmpty());
    EXPECT_EQ(page->selectedBytes(), bytes);
    // The minus mark stands for a selection made of single items, and it is shown here even though
    // each listed item is chosen.
    EXPECT_EQ(page->markOf("userfiles"), QString("minus.circle.fill"));
    int stuff = -1;
    for (int i = 0; i < level->items.size(); ++i) {
        const QString path = level->items[i].toMap().value("path").toString();
        EXPECT_TRUE(level->chosen(path)) << path.toStdString();
        if (path == docs("Stuff")) stuff = i;
    }
    ASSERT_GE(stuff, 0);
    shot("storage-browser");
    // Only the folder stays picked.
    for (const QString& key : page->selectedItems->keys())
        if (key != docs("Stuff")) page->selectedItems->remove(key);

    // Into the folder: unpicking one file keeps the other two, one by one.
    level->tableView()->tapRow({0, stuff});
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->topViewController() != level; }));
    auto* inner = qobject_cast<FWKStorageBrowser*>(settingsNav->topViewController());
    ASSERT_TRUE(inner);
    ASSERT_TRUE(SpinUntil([&] { return !inner->loading && inner->items.size() == 3; }));
    EXPECT_EQ(inner->title(), QString("Stuff"));
    inner->tableView()->tapRow({0, 0});  // a file of a cleanable category toggles
    ASSERT_TRUE(SpinUntil([&] { return !inner->selecting; }));
    // The key for the folder is gone and its remaining children stand in its place. Keeping the
    // folder's key would delete a.txt along with the others.
    EXPECT_EQ(QStringList(page->selectedItems->keys()), (QStringList{docs("Stuff/b.txt"), docs("Stuff/c.txt")}));
    // "全选" with one unchosen item chooses it; again, it clears the level.
    inner->selectAll();
    ASSERT_TRUE(SpinUntil([&] { return !inner->selecting; }));
    EXPECT_EQ(page->selectedItems->size(), 3);
    // With all three files chosen, the same action now empties the level: 2 chosen became 3, and 3
    // become 0.
    inner->selectAll();
    ASSERT_TRUE(SpinUntil([&] { return !inner->selecting; }));
    EXPECT_TRUE(page->selectedItems->isEmpty());
    EXPECT_EQ(page->cleanButton->text(), QString("清理所选 · 0 KB"));
}

TEST_F(StoragePageTest, CleaningWaitsForOtherWork) {
    write("Documents/.TessaryTrash/Old/main.m");
    FWKStoragePage* page = open();
    ASSERT_TRUE(page);
    toggle(page, "trash")->click();
    // The flag is raised only around clean(), which checks it at once. Left raised, it would also
    // block the second half of the test.
    fwk::FWKGitLease::setBuilding(true, "/tmp/some-project");
    page->clean();
    fwk::FWKGitLease::setBuilding(false, "/tmp/some-project");
    ASSERT_TRUE(presenter->top());
    EXPECT_EQ(presenter->top()->title, QString("有任务正在处理"));
    presenter->tap("好");
    // A refused cleaning must not leave the page marked as working.
    EXPECT_FALSE(page->working);

    // The project lock held elsewhere: nothing is deleted and the alert says so.
    std::atomic<bool> held{false}, release{false};
    // The lease lives in the thread's scope, so the lock stays taken until release is set and the
    // lambda returns.
    std::thread holder([&] {
        auto lease = fwk::FWKGitLease::tryWrite();
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Starting only after held is set matters, because otherwise the cleaning could get the lock
    // first and delete the files.
    page->clean();
    const QString outcome = finish();
    // The thread is released and joined before the outcome is checked; destroying a thread that is
    // still joinable would end the whole test program.
    release = true;
    holder.join();
    EXPECT_EQ(outcome, QString("清理未全部完成|已释放约 0 KB\nGit、构建或 AI 任务正在处理，请稍后再试。"));
    EXPECT_TRUE(QFile::exists(docs(".TessaryTrash/Old/main.m")));
}

TEST_F(StoragePageTest, TheLinuxFileSystemLeadsToTheEnvironmentPage) {
    // No Linux files are written here, so the row has to be present even when the category is
    // empty.
    FWKStoragePage* page = open();
    ASSERT_TRUE(page);
    const IndexPath linux = rowOf(page, "linux");
    ASSERT_GE(linux.section, 0);
    page->tableView->tapRow(linux);
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->topViewController()->className() == QString("FWKStorageBrowser"); }));
    fw::ui::ViewController* browser = settingsNav->topViewController();
    ASSERT_EQ(browser->navigationItem()->rightBarButtonItems().size(), 1);
    EXPECT_EQ(browser->navigationItem()->rightBarButtonItems()[0]->title(), QString("环境管理"));
    // The environment page opens from this bar button in the browser, not from the tapped row
    // itself.
    browser->navigationItem()->rightBarButtonItems()[0]->trigger();
    ASSERT_TRUE(SpinUntil([&] { return settingsNav->topViewController()->className() == QString("LumbraEnvironmentPage"); }));
    EXPECT_EQ(settingsNav->topViewController()->title(), QString("Linux 环境"));
}
