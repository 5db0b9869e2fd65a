// The diagnostics page and the repair preview, driven headless over real
// project folders.
#include "App/Build/CompatibilityPlan.h"
#include "App/Build/TessaryDiagnostics.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include "RepairTestSupport.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>

#include <condition_variable>
#include <thread>

using namespace fw::build;
using namespace fw::ui;
using namespace buildtest;

namespace {

// Runs the event loop and the main queue until the condition holds or the time is up. The default
// condition is never true, so spinFor(20) lasts the full 20 ms. A timeout is not reported, so
// callers check the awaited state again afterwards. The condition is tested before the first turn:
// if it already holds, no events are handled.
void spinFor(int ms, const std::function<bool()>& until = [] { return false; }) {
    QDeadlineTimer deadline(ms);
    while (!until() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        fw::drainMainQueue();
    }
}

// Holds the project lease on another thread until released.
struct BusyLease {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread t;
    // Returns only once the other thread has the lease, so a test can rely on it being busy from
    // the next statement on.
    BusyLease() {
        t = std::thread([this] {
            // The lease lives in this thread's function and is given back when the function ends,
            // after the wait below has seen the release flag.
            auto lease = fwk::FWKGitLease::acquire();
            std::unique_lock<std::mutex> lock(m);
            held = true;
            cv.notify_all();
            // Waiting gives up the mutex, which lets the constructor wake and read the held flag.
            cv.wait(lock, [this] { return release; });
        });
        std::unique_lock<std::mutex> lock(m);
        // The condition covers the case where the thread set the flag before this wait began; the
        // wait then returns at once.
        cv.wait(lock, [this] { return held; });
    }
    ~BusyLease() {
        {
            // The flag changes under the mutex so the thread cannot miss the wake-up between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        // Joining makes sure the lease is gone, and that nobody still uses the mutex and flags,
        // before the members are destroyed.
        t.join();
    }
};

// Fixture that shows one diagnostics page in a real window while a recording presenter receives
// the sheets and alerts. Tests call open() first, then act on the page and read the outcome from
// the presenter, the counter and the chosen items.
class DiagnosticsPage : public ::testing::Test {
protected:
    void SetUp() override { Presenter::install(&presenter); }
    void TearDown() override {
        // The window goes first and the loop turns briefly while the presenter is still installed,
        // so work left in the queue does not run without one.
        delete window;
        spinFor(20);
        Presenter::install(nullptr);
        // The services are kept outside the fixture, and a test's callbacks may refer to its own
        // local variables, so they are cleared before the next test.
        TessarySetRepairGitServices({});
    }
    // Fills in the page before it is pushed, so it already has its root, items and log when it
    // first appears.
    TessaryDiagnostics* open(const QString& root, const QVariantList& items, const QString& log = "the log") {
        page = new TessaryDiagnostics();
        page->root = root;
        page->repairCompletion = [this] { ++repaired; };
        page->items = items;
        page->logText = log;
        page->selection = [this](const QVariantMap& item) { chosen << item; };
        // A controller below the page gives it something to pop back to when a row is chosen.
        auto* home = new ViewController();
        nav = new NavigationController(home);
        window = new Window();
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        nav->pushViewController(page, false);
        spinFor(50);
        return page;
    }
    // Gives null when the topmost presentation is not a navigation sheet, or when that sheet shows
    // something other than a repair preview.
    TessaryRepairPreview* preview() const {
        auto* sheet = qobject_cast<NavigationController*>(presenter.topViewController());
        return sheet ? qobject_cast<TessaryRepairPreview*>(sheet->topViewController()) : nullptr;
    }
    RecordingPresenter presenter;
    Window* window = nullptr;
    NavigationController* nav = nullptr;
    TessaryDiagnostics* page = nullptr;
    // Counts calls of the page's completion; applying a repair and undoing it each add one.
    int repaired = 0;
    QVariantList chosen;
};

}  // namespace

TEST_F(DiagnosticsPage, RowsButtonsAndCopy) {
    RepairProject p;
    open("", {QVariantMap{{"file", "Sub/Tweak.x"}, {"path", "/s/Sub/Tweak.x"}, {"line", 3}, {"column", 7},
                          {"severity", "fatal error"}, {"message", "boom"}},
              QVariantMap{{"path", "/abs/Other.m"}, {"line", 2}, {"column", 1}, {"severity", "warning"}, {"message", "w"}},
              QVariantMap{{"path", "链接阶段"}, {"line", 0}, {"severity", "error"}, {"message", "ld failed"}},
              QVariantMap{{"severity", "note"}, {"message", "n"}}});
    // Both error severities share the octagon symbol; the warning and the note share the triangle.
    struct Case { int row; const char* detail; const char* symbol; };
    const Case cases[] = {
        {0, "fatal error · Tweak.x:3:7", "xmark.octagon.fill"},
        {1, "warning · Other.m:2:1", "exclamationmark.triangle.fill"},
        {2, "链接阶段 · 查看完整日志", "xmark.octagon.fill"},
        {3, "构建阶段 · 查看完整日志", "exclamationmark.triangle.fill"},
    };
    for (const Case& c : cases) {
        const TableCell cell = page->cellForRow(page->tableView(), {0, c.row});
        EXPECT_EQ(cell.detail, c.detail);
        EXPECT_EQ(cell.symbol, c.symbol);
        EXPECT_EQ(cell.accessory, Accessory::DisclosureIndicator);
    }
    EXPECT_EQ(page->title(), "构建诊断");
    EXPECT_FALSE(page->repairButton()->isEnabled()) << "no root";
    EXPECT_FALSE(page->undoButton()->isEnabled());
    EXPECT_FALSE(page->scanButton->isEnabled());
    EXPECT_EQ(page->tableView()->backgroundView(), nullptr);
    EXPECT_FALSE(nav->isToolbarHidden());

    std::vector<MenuAction> menu = page->contextMenu(page->tableView(), {0, 1});
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].title, "复制错误信息");
    menu[0].handler();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/abs/Other.m:2:1\nw");

    page->tableView()->tapRow({0, 0});
    spinFor(1000, [&] { return !chosen.isEmpty(); });
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0].toMap()["message"], "boom");
    // Only the pointer is compared here; the page itself is not used after the pop.
    EXPECT_NE(nav->topViewController(), page) << "choosing a row pops the page";
}

TEST_F(DiagnosticsPage, UndoButtonFollowsTheBackupAndTheLogHasAFallback) {
    RepairProject p;
    // A backup holding an empty list is enough to enable the undo button.
    p.write(".tessary-repair-backup.json", "[]", false);
    // The null log is what leads to the fallback text checked at the end.
    open(p.root, {}, QString());
    EXPECT_TRUE(page->undoButton()->isEnabled());
    EXPECT_TRUE(page->repairButton()->isEnabled());
    ASSERT_NE(page->tableView()->backgroundView(), nullptr);
    page->fullLog();
    spinFor(50);
    auto* sheet = qobject_cast<NavigationController*>(presenter.topViewController());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->topViewController()->title(), "完整构建日志");
    auto* text = qobject_cast<TextView*>(sheet->topViewController()->view());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), "暂无日志");
}

TEST_F(DiagnosticsPage, RiskScansReplaceEarlierRiskRows) {
    RepairProject p;
    // Two class lookups by name, one on each line, should give two risk rows.
    p.write("Tweak.x", "Class c = NSClassFromString(@\"A\");\nClass d = NSClassFromString(@\"B\");\n");
    open(p.root, {});
    page->scanRisks();
    // The button is off as soon as the scan starts and back on by the time the alert is up, so a
    // second scan cannot be started from it in between.
    EXPECT_FALSE(page->scanButton->isEnabled());
    spinFor(5000, [&] { return presenter.topAlert(); });
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "运行风险扫描");
    EXPECT_TRUE(page->scanButton->isEnabled());
    EXPECT_EQ(page->items.size(), 2);
    EXPECT_EQ(page->tableView()->backgroundView(), nullptr);
    // The alert must be dismissed before the next scan, or the next wait would be satisfied at
    // once by this old one.
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);

    page->scanRisks();
    spinFor(5000, [&] { return presenter.topAlert(); });
    // Adding rows instead of replacing them would give 4 here.
    EXPECT_EQ(page->items.size(), 2) << "no duplicated risk rows";
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);

    // With no lookup left in the source, the next scan must also remove the two old rows.
    writeFile(p.root + "/Tweak.x", "int x;\n");
    page->scanRisks();
    spinFor(5000, [&] { return presenter.topAlert(); });
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "扫描完成");
    EXPECT_TRUE(page->items.isEmpty());
    EXPECT_EQ(page->tableView()->backgroundView(), nullptr) << "the hint does not come back";
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);
}

TEST_F(DiagnosticsPage, RepairThroughThePreviewThenUndo) {
    RepairProject p;
    // Two lines with the same problem give two separate edits, so one can be applied and the other
    // left out.
    const QByteArray original = "__weak typeof(a) x = a;\n__weak typeof(b) y = b;\n";
    p.write("A.mm", original);
    open(p.root, {p.diagnostic("A.mm", 1, "expected unqualified-id"), p.diagnostic("A.mm", 2, "expected unqualified-id")});

    page->repair();
    spinFor(50);
    TessaryRepairPreview* pv = preview();
    ASSERT_NE(pv, nullptr);
    auto* sheet = qobject_cast<NavigationController*>(presenter.topViewController());
    EXPECT_EQ(sheet->modalPresentationStyle(), ModalPresentationStyle::PageSheet);
    EXPECT_TRUE(sheet->sheet().prefersGrabberVisible);
    EXPECT_EQ(pv->title(), "适配修改预览");
    const QStringList texts = pv->renderedTexts();
    EXPECT_EQ(texts.value(0), "可修复 · 1 个文件");
    EXPECT_TRUE(texts.contains("源码修改 · A.mm"));
    EXPECT_TRUE(texts.contains("− 修改前"));
    EXPECT_TRUE(texts.contains("＋ 修改后"));
    EXPECT_TRUE(texts.contains("__weak __typeof__(b) y = b;"));
    ASSERT_EQ(pv->editChoices.size(), 2);
    EXPECT_TRUE(pv->applyButton()->isEnabled());

    // Both edits start out chosen. Switching both off disables the apply button, and switching the
    // first back on leaves exactly one chosen.
    pv->toggleChange(0);
    pv->toggleChange(1);
    EXPECT_FALSE(pv->applyButton()->isEnabled()) << "nothing chosen";
    pv->toggleChange(0);
    EXPECT_TRUE(pv->applyButton()->isEnabled());
    EXPECT_EQ(pv->toggles[1]->symbol(), "circle");

    pv->apply();
    spinFor(50);
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "确认应用修复？");
    EXPECT_EQ(presenter.top()->message, "将应用已勾选的 1 处修改，涉及 1 个文件。应用前保存备份，完成后请重新构建验证。");
    ASSERT_TRUE(presenter.tap("应用修复"));
    spinFor(2000, [&] { return repaired == 1; });
    EXPECT_EQ(repaired, 1);
    // Just one line was rewritten, which shows that the unchosen edit stayed out of the file.
    EXPECT_EQ(p.read("A.mm").count("__typeof__"), 1);
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "适配已应用");
    EXPECT_TRUE(page->undoButton()->isEnabled());
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);

    page->undoRepair();
    spinFor(20);
    ASSERT_TRUE(presenter.tap("撤回修复"));
    spinFor(50);
    // Undo brings back the exact original bytes, not merely equivalent source.
    EXPECT_EQ(p.read("A.mm"), original);
    EXPECT_EQ(repaired, 2);
    EXPECT_FALSE(page->undoButton()->isEnabled());
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "已撤回上次修复");
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);

    // Called directly, past the confirmation. The undo above used up the backup, so this one has
    // nothing to restore and must say so.
    page->undoRepairConfirmed();
    spinFor(20);
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "撤回未完成");
    EXPECT_EQ(presenter.top()->message, "暂无上次修复备份。");
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);
}

TEST_F(DiagnosticsPage, NothingToRepairAndABusyLease) {
    RepairProject p;
    p.write("A.mm", "__weak typeof(a) x = a;\n");
    // No known repair matches this message, so an alert appears in place of the preview.
    open(p.root, {p.diagnostic("A.mm", 1, "something unknown")});
    page->repair();
    spinFor(20);
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "暂无已识别的适配");
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);

    BusyLease busy;
    // No repair was applied in this test, yet the alert speaks of Git and not of a missing backup:
    // the lease is tried first.
    page->undoRepairConfirmed();
    spinFor(20);
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "Git 正在处理");
    EXPECT_EQ(presenter.top()->message, "请稍后撤回修复。");
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);
}

TEST_F(DiagnosticsPage, PreviewTitlesFindingsProtectionAndFailures) {
    RepairProject p;
    p.write("A.mm", "__weak typeof(a) x = a;\n");
    open(p.root, {});
    // This preview is filled by hand to reach texts that a computed plan might not produce.
    auto* pv = new TessaryRepairPreview();
    pv->root = p.root;
    // Only the Quillfold.json at the project root counts as configuration; the one in sub/ is
    // titled as source. The empty before and after texts must each show a placeholder line.
    pv->plan = {QVariantMap{{"file", "Quillfold.json"}, {"edits", QVariantList{QVariantMap{{"id", "HV005:Quillfold.json:0"}, {"ruleID", "HV005"}, {"line", 5}, {"before", ""}, {"after", ""}}}}},
                QVariantMap{{"file", "sub/Quillfold.json"}, {"edits", QVariantList{}}}};
    pv->findings = {QVariantMap{{"id", "HV006"}, {"name", "找不到头文件"}, {"file", "T.m"}, {"line", 2}, {"explanation", "e"},
                                {"sources", QVariantList{"a", "b"}}, {"handling", QVariantMap{{"category", "choice"}}},
                                {"validation", QVariantMap{{"status", "draft"}}}}};
    page->present(new NavigationController(pv));
    spinFor(50);
    const QStringList texts = pv->renderedTexts();
    EXPECT_EQ(texts.value(0), "可修复 · 2 个文件");
    EXPECT_TRUE(texts.contains("项目配置修改 · Quillfold.json"));
    EXPECT_TRUE(texts.contains("源码修改 · sub/Quillfold.json"));
    EXPECT_TRUE(texts.contains("（此处新增，无原内容）"));
    EXPECT_TRUE(texts.contains("（无新增内容）"));
    // The category choice and the status draft appear as readable labels, and the sources are
    // joined one to a line.
    EXPECT_TRUE(texts.contains("需要选择方案 · HV006 找不到头文件\nT.m · 行 2\ne\n验证：待验证（不自动修改）\n来源：a\nb"));
    pv->apply();  // the edit does not fit the project: nothing happens
    spinFor(20);
    EXPECT_EQ(presenter.topViewController(), pv->navigationController());
    pv->cancel();
    spinFor(50);

    // A real one-edit plan: a busy lease, a failing checkpoint, then success without .git.
    auto* real = new TessaryRepairPreview();
    real->root = p.root;
    p.write("B.m", "  int x = 1\n");
    // The line has 11 characters, two spaces and nine of code, so column 12 lies just after the 1.
    // Start and end are equal, which makes this a pure insertion of the semicolon.
    const QVariantMap fix = p.fixit("B.m", 1, 12, 12, ";", "B.m:1:12: error: expected ';' at end of declaration");
    real->plan = FWKCompatibilityPlan(p.root, {p.diagnostic("B.m", 1, "x", 12, {fix})});
    ASSERT_EQ(real->plan.size(), 1);
    int checkpoints = 0;
    TessaryRepairGitServices git;
    // Every path counts as protected here, so whether a checkpoint is attempted depends on the
    // .git folder alone.
    git.protects = [](const QString&) { return true; };
    // The block runs on a thread of its own, so its result reaches the page later and the test has
    // to wait for the alert.
    git.gitQueueAsync = [](std::function<void()> block) { std::thread(block).detach(); };
    // Failure is reported by an empty return value together with a filled-in error, whose text
    // becomes the alert's message.
    git.checkpoint = [&](const QString&, const QString& message, fw::Error* e) {
        ++checkpoints;
        EXPECT_EQ(message, "Before compatibility repair");
        *e = fw::Error("Holvane.Git", 1, "没有可提交的仓库");
        return QString();
    };
    TessarySetRepairGitServices(git);
    page->present(new NavigationController(real));
    spinFor(50);
    {
        // The inner scope ends the lease before the second attempt, which would otherwise meet the
        // same busy alert.
        BusyLease busy;
        real->applyConfirmed();
        spinFor(20);
        ASSERT_NE(presenter.topAlert(), nullptr);
        EXPECT_EQ(presenter.top()->title, "Git 正在处理");
        EXPECT_EQ(presenter.top()->message, "请稍后重新预览修复。") << "no .git: no checkpoint, straight to the write";
        presenter.tap(presenter.top()->actions.value(0));
        spinFor(20);
    }
    EXPECT_EQ(checkpoints, 0);
    // An empty .git folder is enough to make the next attempt ask for a checkpoint.
    QDir().mkpath(p.root + "/.git");
    // The same preview is used again: the busy lease did not close it or use up its plan.
    real->applyConfirmed();
    spinFor(2000, [&] { return presenter.topAlert(); });
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(checkpoints, 1);
    EXPECT_EQ(presenter.top()->title, "修复前检查点未创建");
    EXPECT_EQ(presenter.top()->message, "没有可提交的仓库");
    EXPECT_TRUE(real->applyButton()->isEnabled());
    // A failed checkpoint stops the repair before the file is touched, and the button stays
    // enabled for another try.
    EXPECT_EQ(p.read("B.m"), "  int x = 1\n");
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(20);
}
