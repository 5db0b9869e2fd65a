// The build task page over the shared queue, driven headless.
#include "App/Build/HVAIBuildQueue.h"
#include "App/Build/HVAIBuildTasks.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"

#include "BuildTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace fw::build;
using namespace fw::ui;
using Queue = HVAIBuildQueue;

namespace {

// Without a predicate this pumps for the whole time; with one it stops as soon as that holds.
// Running out of time is not reported.
void spinFor(int ms, const std::function<bool()>& until = [] { return false; }) {
    QDeadlineTimer deadline(ms);
    while (!until() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        fw::drainMainQueue();
    }
}

// Callbacks parked by the executor. A non-empty completion also tells the test that the task has
// started.
struct Held {
    Queue::Progress progress;
    Queue::Completion completion;
};

}  // namespace

TEST(BuildTasksPage, RowsActionsRebuildAndRecord) {
    Queue::setServices({});
    Queue& queue = Queue::shared();
    // The shared queue outlives a single test and may already hold records, so the row count is
    // checked relative to this.
    const int before = queue.tasks().size();
    Held first, second;
    auto hold = [](Held& h) {
        return [&h](Queue::Progress p, Queue::Completion c) {
            h.progress = std::move(p);
            h.completion = std::move(c);
        };
    };
    // The folder names tell which state each task is steered into. With the newest first, the rows
    // become 0 Waiting, 1 Cancelling and 2 Failed.
    const QString failed = queue.enqueue("/nowhere/Failed", "", hold(first));
    const QString cancelling = queue.enqueue("/nowhere/Cancelling", "", hold(second));
    spinFor(5000, [&] { return bool(first.completion); });
    // A result whose success is false fails the task even without an error; the buildID is looked
    // for in the full record at the end.
    first.completion(QVariantMap{{"success", false}, {"buildID", "Build-X"}}, std::nullopt);
    spinFor(5000, [&] { return bool(second.progress); });
    second.progress("编译 Tweak.x", 0.456);
    // Can reuse the first holder because this task never starts: the second one keeps the slot
    // until after the waiting task has been cancelled.
    const QString waiting = queue.enqueue("/nowhere/Waiting", "", hold(first));
    spinFor(50);

    RecordingPresenter presenter;
    Presenter::install(&presenter);
    QStringList resumed;
    // The false answer stands for a project that cannot be opened, which leads to the alert about
    // a moved or deleted project.
    bool resumeAnswer = false;
    HVAIBuildTasks::setResumeBuild([&](const QString& root, NavigationController* nav) {
        resumed << root;
        EXPECT_NE(nav, nullptr);
        return resumeAnswer;
    });
    auto* window = new Window();
    HVAIBuildTasks* page = HVAIBuildQueueController();
    auto* nav = new NavigationController(page);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    spinFor(50);
    EXPECT_EQ(page->title(), "构建任务队列");
    EXPECT_EQ(page->tableStyle(), TableStyle::InsetGrouped);
    ASSERT_EQ(page->rows().size(), before + 3);
    EXPECT_EQ(page->rows().first().toMap()["id"], waiting) << "newest first";
    EXPECT_TRUE(page->titleForFooter(page->tableView(), 0).startsWith("同一时间运行一个本机构建。"));
    ASSERT_NE(page->timer(), nullptr);

    const TableCell running = page->cellForRow(page->tableView(), {0, 1});
    EXPECT_EQ(running.text, "Cancelling");
    // The page rounds the percentage, so 0.456 shows as 46%.
    EXPECT_EQ(running.detail, "running · 46%\n编译 Tweak.x");
    EXPECT_EQ(running.symbol, "hammer");

    // The row follows the queue within a second.
    second.progress("链接", 0.9);
    // No reload() is called, so the row has to change without help from the test; the limit leaves
    // room for more than one refresh.
    spinFor(2500, [&] { return page->cellForRow(page->tableView(), {0, 1}).detail.contains("90%"); });
    EXPECT_EQ(page->cellForRow(page->tableView(), {0, 1}).detail, "running · 90%\n链接");

    struct Case { int row; QStringList actions; };
    // The cancelled build has not completed, so the row stays in cancelling. The explicit reload
    // brings that state into the rows without waiting for a refresh.
    queue.cancel(cancelling);
    page->reload();
    // The actions follow the state: a queued task can be cancelled, one already cancelling cannot
    // be cancelled again, and a failed one can be rebuilt.
    const Case cases[] = {
        {0, {"取消任务", "查看检查点 / 结果", "关闭"}},                 // queued
        {1, {"查看检查点 / 结果", "关闭"}},                             // cancelling
        {2, {"从检查点重新构建…", "查看检查点 / 结果", "关闭"}},        // failed
    };
    for (const Case& c : cases) {
        page->tableView()->tapRow({0, c.row});
        spinFor(20);
        ASSERT_NE(presenter.topAlert(), nullptr) << c.row;
        EXPECT_EQ(presenter.top()->actions, c.actions) << c.row;
        EXPECT_EQ(presenter.top()->kind, PresentationRecord::Kind::ActionSheet);
        // Each sheet is closed before the next row is tapped, so topAlert() cannot return the
        // previous one.
        ASSERT_TRUE(presenter.tap("关闭"));
        spinFor(20);
    }

    // Cancelling the waiting task from its sheet.
    page->tableView()->tapRow({0, 0});
    spinFor(20);
    ASSERT_TRUE(presenter.tap("取消任务"));
    spinFor(50);
    EXPECT_EQ(page->rows().first().toMap()["state"], "cancelled");

    // Rebuilding a project that is gone.
    page->tableView()->tapRow({0, 2});
    spinFor(20);
    ASSERT_TRUE(presenter.tap("从检查点重新构建…"));
    spinFor(50);
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "重新构建当前项目？");
    EXPECT_EQ(presenter.top()->actions, (QStringList{"取消", "确认构建"}));
    ASSERT_TRUE(presenter.tap("确认构建"));
    spinFor(50);
    // Confirming called the hook exactly once, with the task's root; the earlier taps did not
    // reach it.
    EXPECT_EQ(resumed, QStringList{"/nowhere/Failed"});
    ASSERT_NE(presenter.topAlert(), nullptr);
    EXPECT_EQ(presenter.top()->title, "项目已移动或删除");
    EXPECT_EQ(presenter.top()->message, "请从项目列表打开可用项目后重新构建。");
    presenter.tap(presenter.top()->actions.value(0));
    spinFor(50);

    // The full record.
    page->tableView()->tapRow({0, 2});
    spinFor(20);
    ASSERT_TRUE(presenter.tap("查看检查点 / 结果"));
    // Waits for the push to take effect instead of assuming that it is immediate.
    spinFor(400, [&] { return nav->topViewController() != page; });
    ViewController* record = nav->topViewController();
    ASSERT_NE(record, page);
    EXPECT_EQ(record->title(), "任务记录");
    auto* text = qobject_cast<TextView*>(record->view());
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    // The shown text is parsed again, so the check depends on the record's content and not on its
    // layout.
    const QVariantMap shown = fw::JSON::read(text->toPlainText().toUtf8()).toMap();
    EXPECT_EQ(shown["id"], failed);
    EXPECT_EQ(shown["result"].toMap()["buildID"], "Build-X");

    nav->popViewController(false);
    // Ends the task that is still cancelling; otherwise it would keep the shared queue's only slot
    // after this test.
    second.completion(std::nullopt, std::nullopt);
    spinFor(50);
    delete window;
    spinFor(20);
    // The presenter is a local object, so it must be uninstalled before it goes out of scope.
    Presenter::install(nullptr);
    // The hook holds references to resumed and resumeAnswer, which die with this test.
    HVAIBuildTasks::setResumeBuild({});
    QFile::remove(Queue::queueFilePath());
}
