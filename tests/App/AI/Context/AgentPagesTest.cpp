/*
 * Drives the memory, note editor and capability pages through a real window, as a user would:
 * trigger a bar button, tap a row, then wait for the visible result. Page changes and alerts
 * arrive through the event loop, so nearly every step is followed by Spin, which runs that loop
 * until a condition holds. Alerts and share sheets are caught by a recording presenter, which the
 * tests read and answer. BusyProject holds the project lock from a second thread to show that
 * saving and installing are refused meanwhile.
 */
#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Context/HVAIMemoryPage.h"
#include "App/AI/Context/HVAIPageHelpers.h"

#include "ContextTestSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace hvai;
using namespace fw::ui;

namespace {

// Processes events on the calling thread until pred holds or the time is up, so pred may read
// widgets directly. The last call to pred gives the result, which means a condition that comes
// true in the final round still counts. A pred that is always false simply runs the loop for the
// given time.
template <class Pred>
bool Spin(Pred pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return pred();
}

// Makes the parent folders too; the file is closed on return, so pages can read it at once.
void Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Holds the project lock on another thread, as a running build would.
class BusyProject {
public:
    // Returns only once the other thread has the lease, so a save made right after construction is
    // certain to meet a held lock.
    BusyProject() {
        // Started in the body and not in an initialiser, because the mutex, condition and flags
        // are declared after thread_ and must exist before the thread uses them.
        thread_ = std::thread([this] {
            // A local of the thread function, so it is held until release_ is seen and the
            // function returns.
            auto lease = fwk::FWKGitLease::acquire();
            std::unique_lock<std::mutex> lock(m_);
            held_ = true;
            cv_.notify_all();
            // Waiting gives up m_, which lets the constructor go on. The predicate guards against
            // spurious wake-ups.
            cv_.wait(lock, [this] { return release_; });
        });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return held_; });
    }
    // Sets the flag under the mutex so the wake-up can't be missed, then joins. When the scope
    // ends the thread has finished, and the next save no longer competes with it.
    ~BusyProject() {
        {
            std::lock_guard<std::mutex> lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, release_ = false;
};

// Puts each page under test in its own navigation controller and window, on top of fresh project
// and built-in folders.
class AgentPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        project = dir.path() + "/project";
        builtin = dir.path() + "/builtin";
        QDir().mkpath(project);
        QDir().mkpath(builtin);
        ::setenv("LUMBRA_SKILL_RESOURCES", builtin.toUtf8().constData(), 1);
        fw::Files::removeRecursively(fw::AppPaths::applicationSupport() + "/Lumbra/Agent");
        HVAISetAgentSettingsPages({});
    }
    void TearDown() override {
        // Let running transitions end and deferred deletions run before the
        // window goes, so nothing of the pages outlives the test.
        Spin([] { return false; }, 100);
        // The window goes while the presenter and the temporary folders are still alive.
        window.reset();
        // processEvents alone doesn't run deferred deletions outside an event loop, so they are
        // sent by hand. Several rounds are made because deleting one object can queue the deletion
        // of others.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // A test may install a callback that captures its own local variables by reference; these
        // are gone by now, so the callback must not stay registered.
        HVAISetAgentSettingsPages({});
        ::unsetenv("LUMBRA_SKILL_RESOURCES");
    }

    // Waits until the page is visible, so tests can use its buttons and rows straight away.
    NavigationController* Show(ViewController* page) {
        nav = new NavigationController(page);
        window = std::make_unique<Window>();
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        EXPECT_TRUE(Spin([&] { return page->isVisible(); }));
        return nav;
    }
    ViewController* Top() { return nav ? nav->topViewController() : nullptr; }
    // Finds buttons by accessibility label, as they show only a symbol. Callers use the result
    // without a check, so the label must match exactly.
    BarButtonItem* RightItem(ViewController* vc, const QString& label) {
        for (BarButtonItem* item : vc->navigationItem()->rightBarButtonItems())
            if (item->accessibilityLabel() == label) return item;
        return nullptr;
    }
    // Joins text and detail with "|" so that a whole row can be compared as one string. The
    // section must exist.
    QStringList Titles(TableViewController* page, int section) {
        QStringList out;
        for (const TableRow& row : page->sections()[section].rows) out << row.cell.text + "|" + row.cell.detail;
        return out;
    }

    // Declared before the window and therefore destroyed after it.
    RecordingPresenter presenter;
    QTemporaryDir dir;
    QString project, builtin;
    std::unique_ptr<Window> window;
    // A QPointer becomes null when the controller is deleted, and Top() then returns null instead
    // of a dangling pointer.
    QPointer<NavigationController> nav;
};

}  // namespace

TEST_F(AgentPages, HelpersShapeCellsAndAlerts) {
    const TableCell plain = AICell("标题", "说明", std::nullopt);
    EXPECT_TRUE(plain.symbol.isEmpty());
    EXPECT_EQ(plain.detailLines, 0);
    EXPECT_EQ(plain.style, CellStyle::Subtitle);
    EXPECT_EQ(AICell("t", "d", QString("brain")).symbol, "brain");
    // No page takes this button, so the test has to delete it.
    std::unique_ptr<BarButtonItem> bar(AIBar("checkmark", "保存", [] {}));
    EXPECT_EQ(bar->accessibilityLabel(), "保存");

    auto* page = new ViewController();
    Show(page);
    AIAlert(page, "出错了", "原因");
    ASSERT_TRUE(Spin([&] { return presenter.top() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, "出错了");
    EXPECT_EQ(presenter.top()->actions, QStringList{"好"});
    EXPECT_TRUE(presenter.tap("好"));
    EXPECT_TRUE(Spin([&] { return presenter.top() == nullptr; }));
}

TEST_F(AgentPages, MemoryPageOpensEditsAndSavesTodaysNote) {
    auto* page = new HVAIMemoryPage();
    page->root = project;
    Show(page);
    EXPECT_EQ(page->title(), "本地记忆");
    QStringList rows = Titles(page, 0);
    // Both fixed notes are listed before any file exists, marked as unsaved with 0 bytes.
    EXPECT_TRUE(rows.contains("项目笔记|尚未保存 · 0 字节"));
    EXPECT_TRUE(rows.contains("全局笔记|尚未保存 · 0 字节"));

    RightItem(page, "今日笔记")->trigger();
    ASSERT_TRUE(Spin([&] { return qobject_cast<HVAIAgentText*>(Top()) != nullptr; }));
    auto* editor = qobject_cast<HVAIAgentText*>(Top());
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    EXPECT_EQ(editor->title(), "daily:" + today);
    EXPECT_TRUE(editor->text()->text().isEmpty());
    EXPECT_TRUE(editor->text()->isEditable());
    editor->text()->setText("今天的笔记");
    RightItem(editor, "保存")->trigger();
    // A successful save closes the editor by itself and returns to the list.
    ASSERT_TRUE(Spin([&] { return Top() == page; }));
    EXPECT_EQ(*HVAIAgentContext::readNote("daily:" + today, "", nullptr), "今天的笔记");
    // Today's note joins the two fixed rows and comes first. Its size is in UTF-8 bytes: five
    // Chinese characters of three bytes each make 15.
    ASSERT_TRUE(Spin([&] { return Titles(page, 0).size() == 3; }));
    EXPECT_TRUE(Titles(page, 0)[0].startsWith(today + "|"));
    EXPECT_TRUE(Titles(page, 0)[0].endsWith(" · 15 字节"));

    // The filter matches the date, which leaves out the project and global notes; clearing it
    // brings all three back.
    page->search()->setText(today);
    ASSERT_TRUE(Spin([&] { return Titles(page, 0).size() == 1; }));
    page->search()->setText("");
    EXPECT_TRUE(Spin([&] { return Titles(page, 0).size() == 3; }));
}

TEST_F(AgentPages, EditorRefusesStaleAndBusySavesAndExports) {
    auto* page = new HVAIMemoryPage();
    Show(page);
    page->openNote("global");
    ASSERT_TRUE(Spin([&] { return qobject_cast<HVAIAgentText*>(Top()) != nullptr; }));
    auto* editor = qobject_cast<HVAIAgentText*>(Top());
    EXPECT_EQ(editor->title(), "全局 GLOBAL.md");
    // The editor was opened on an empty note and keeps that state as its basis for saving, which
    // the later conflict depends on.
    editor->text()->setText("mine");

    {
        BusyProject busy;
        RightItem(editor, "保存")->trigger();
        ASSERT_TRUE(Spin([&] { return presenter.top() != nullptr; }));
        EXPECT_EQ(presenter.top()->title, "项目正在处理");
        EXPECT_EQ(presenter.top()->message, "请等待当前文件或Git操作完成后保存。");
        presenter.tap("好");
        // The alert must be gone before the next step, or the following wait for an alert would be
        // met by this one.
        ASSERT_TRUE(Spin([&] { return presenter.top() == nullptr; }));
    }
    // The agent (or another page) changed the note meanwhile.
    ASSERT_TRUE(HVAIAgentContext::saveNote("agent", "global", "", HVAIAgentContext::fingerprint(QString()), nullptr));
    // The lock is free now, but the file holds "agent" while the editor started from empty text.
    // The save is refused, the file keeps its content and the editor keeps "mine" for the user to
    // rescue.
    RightItem(editor, "保存")->trigger();
    ASSERT_TRUE(Spin([&] { return presenter.top() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, "记忆未保存");
    EXPECT_EQ(presenter.top()->message, "记忆已被其他页面修改，请重新载入；未覆盖现有内容。");
    presenter.tap("好");
    ASSERT_TRUE(Spin([&] { return presenter.top() == nullptr; }));
    EXPECT_EQ(*HVAIAgentContext::readNote("global", "", nullptr), "agent");
    EXPECT_EQ(Top(), editor);
    EXPECT_EQ(editor->text()->text(), "mine");

    // Export shares what is on screen; the file goes when the sheet closes.
    RightItem(editor, "导出当前笔记")->trigger();
    ASSERT_TRUE(Spin([&] { return !presenter.shares().isEmpty(); }));
    const QString exported = presenter.shares().last().shareItems.value(0).toString();
    EXPECT_TRUE(exported.endsWith(".md"));
    QFile file(exported);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The export holds the unsaved text from the editor, not the "agent" stored on disk.
    EXPECT_EQ(file.readAll(), "mine");
    file.close();
    auto* sheet = qobject_cast<fw::sys::ActivityViewController*>(presenter.topViewController());
    ASSERT_TRUE(sheet);
    // Cancelling counts as closing the sheet, so the temporary file is removed in this case too.
    sheet->perform("cancel");
    EXPECT_TRUE(Spin([&] { return !QFile::exists(exported); }));
}

TEST_F(AgentPages, CapabilitiesWithoutAProject) {
    Write(builtin + "/guide/SKILL.md", "---\nname: 指南\ndescription: 内置说明\n---\n正文");
    // Set by the callback below, so the test can tell that exactly this page was pushed.
    QPointer<ViewController> registry;
    HVAIAgentSettingsPages pages;
    pages.toolRegistrySettings = [&] { return registry = new ViewController(); };
    HVAISetAgentSettingsPages(pages);
    auto* page = HVAIAgentSettingsController("", "");
    Show(page);
    EXPECT_EQ(page->title(), "Agent 能力");
    // With no project there is no install row, only the built-in skill.
    EXPECT_EQ(Titles(page, 0), QStringList{"指南|内置 · 内置说明"});
    EXPECT_EQ(Titles(page, 1)[0], "通用记忆|编辑 AI 按需读取的本机笔记");
    EXPECT_EQ(Titles(page, 2)[2], "Linux 终端|当前构建未携带 ARM64 zIV 运行库");
    // Without a project there is nothing to choose between, so the button opens the registry page
    // directly; with one, a menu comes first.
    RightItem(page, "功能开关")->trigger();
    ASSERT_TRUE(Spin([&] { return registry && Top() == registry; }));

    // Popped without animation so that the capability page is on top again before the row is
    // tapped.
    nav->popViewController(false);
    page->tableView()->tapRow({0, 0});
    ASSERT_TRUE(Spin([&] { return qobject_cast<HVAIAgentText*>(Top()) != nullptr; }));
    auto* viewer = qobject_cast<HVAIAgentText*>(Top());
    EXPECT_EQ(viewer->title(), "指南");
    // The viewer shows only the text after the header, including the newline that follows the
    // closing dashes.
    EXPECT_EQ(viewer->text()->text(), "\n正文");
    EXPECT_FALSE(viewer->text()->isEditable());
    // A skill is read-only here, so the page offers neither save nor export.
    EXPECT_TRUE(viewer->navigationItem()->rightBarButtonItems().isEmpty());
}

TEST_F(AgentPages, CapabilitiesInstallSkillsIntoTheProject) {
    Write(builtin + "/guide/SKILL.md", "---\nname: 指南\ndescription: 内置说明\n---\n正文");
    // Same id as a built-in skill, with its own name: it has to win in the list and survive the
    // installation.
    Write(project + "/.lumbra/skills/guide/SKILL.md", "---\nname: 我的指南\ndescription: 项目版\n---\n");
    Write(builtin + "/extra/SKILL.md", "---\nname: 额外\ndescription: 另一个\n---\n");
    auto* page = HVAIAgentSettingsController(project, "S1");
    Show(page);
    EXPECT_EQ(Titles(page, 0), (QStringList{"我的指南|项目 · 项目版", "额外|内置 · 另一个", "安装技能到当前项目|保留已有文件"}));
    EXPECT_EQ(Titles(page, 1)[0], "项目记忆|编辑 AI 按需读取的本机笔记");

    {
        BusyProject busy;
        // Row 2 is the install row, after the two skills.
        page->tableView()->tapRow({0, 2});
        ASSERT_TRUE(Spin([&] { return presenter.top() != nullptr; }));
        EXPECT_EQ(presenter.top()->title, "项目正在处理");
        EXPECT_EQ(presenter.top()->message, "请稍后安装技能。");
        presenter.tap("好");
        ASSERT_TRUE(Spin([&] { return presenter.top() == nullptr; }));
    }
    // A refused installation must not leave a partial copy behind.
    EXPECT_FALSE(QFile::exists(project + "/.lumbra/skills/extra/SKILL.md"));
    page->tableView()->tapRow({0, 2});
    // "extra" now comes from the project and moves ahead of "guide", while "guide" keeps the
    // project's own name and description.
    const QStringList installed{"额外|项目 · 另一个", "我的指南|项目 · 项目版", "安装技能到当前项目|保留已有文件"};
    ASSERT_TRUE(Spin([&] { return Titles(page, 0) == installed; }));
    EXPECT_TRUE(QFile::exists(project + "/.lumbra/skills/extra/SKILL.md"));

    // A skill removed after the list was loaded cannot be read.
    fw::Files::removeRecursively(project + "/.lumbra/skills/extra");
    // The built-in copy has to go as well, since it could otherwise stand in for the removed
    // project skill.
    fw::Files::removeRecursively(builtin + "/extra");
    // The list hasn't been reloaded, so row 0 still stands for the deleted "extra".
    page->tableView()->tapRow({0, 0});
    ASSERT_TRUE(Spin([&] { return presenter.top() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, "技能读取失败");
    presenter.tap("好");

    // The tool switches ask which ones with a project.
    ASSERT_TRUE(Spin([&] { return presenter.top() == nullptr; }));
    RightItem(page, "功能开关")->trigger();
    ASSERT_TRUE(Spin([&] { return presenter.top() != nullptr; }));
    EXPECT_EQ(presenter.top()->title, "工具设置");
    EXPECT_EQ(presenter.top()->actions, (QStringList{"当前项目工具", "全局能力开关", "取消"}));
    presenter.tap("取消");
}
