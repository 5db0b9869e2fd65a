// The approvals of child tasks through the app's own launch: the handler the
// run loop's child executor calls, the one queue and the sheet over the
// front screen.
#include "App/AI/Chat/HVAIApprovalView.h"
#include "App/AI/Chat/HVChildApprovalQueue.h"
#include "App/AI/Runtime/HVAISubtasks.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/WebKit/WebView.h"

#include "tests/App/Home/HomeFixture.h"

using namespace hvai;

namespace {

// What one request's callback delivered. The selection stays empty unless the callback passes one,
// so a test can tell "no selection sent" from "an empty list of edits".
struct Answer {
    bool answered = false;
    bool approved = false;
    std::optional<QVariantList> selection;
};

// The queue and the application state are shared by the whole process, so each test must hand both
// back idle: queue empty, state active.
class ChildApprovals : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        launch();
        ASSERT_TRUE(HVAICurrentChildApprovalHandler()) << "the launch sends child approvals through the queue";
    }
    void TearDown() override {
        // Nothing of one test waits into the next.
        while (HVChildApprovalQueue::shared().presenting() || HVChildApprovalQueue::shared().pendingCount()) {
            // The sheet can be null while the queue still counts as busy, for instance between two
            // sheets; the spin then lets the queue move on before the next look.
            if (HVAIApprovalView* s = sheet()) s->reject();
            Spin(30);
        }
        fw::sys::Application::shared().setState(fw::sys::Application::State::Active);
        HomeTest::TearDown();
    }
    // Queues one request the way a child run does, through the installed handler.
    std::shared_ptr<Answer> ask(const QString& summary, std::shared_ptr<bool> running = std::make_shared<bool>(true),
                                const QVariantList& edits = {}) {
        // Held by both the test and the callback, so an answer that comes after the test has let
        // go still writes to live memory.
        auto answer = std::make_shared<Answer>();
        // The summary doubles as the request's id, so requests waiting together need different
        // texts.
        QVariantMap plan{{"summary", summary}, {"request", QVariantMap{{"id", summary}, {"name", "build_project"}}}};
        if (!edits.isEmpty()) plan["edits"] = edits;
        // The flag is read anew at every call of the closure: a test ends the child by setting it
        // to false, with no message to the queue.
        HVAICurrentChildApprovalHandler()(
            plan, [running] { return *running; },
            [answer](bool approved, const std::optional<QVariantList>& selection) {
                EXPECT_FALSE(answer->answered) << "answered twice";
                answer->answered = true;
                answer->approved = approved;
                answer->selection = selection;
            });
        return answer;
    }
    // Null unless the root presents a navigation controller whose first screen is an approval
    // view, so an alert in front does not count as a sheet.
    HVAIApprovalView* sheet() {
        auto* nav = qobject_cast<fw::ui::NavigationController*>(window->rootViewController()->presentedViewController());
        return nav ? qobject_cast<HVAIApprovalView*>(nav->viewControllers().value(0)) : nullptr;
    }
    // A sheet already decided may still be closing; skipping it keeps the previous request's sheet
    // from being taken for the next one.
    bool waitSheet(int ms = 3000) { return SpinUntil([&] { return sheet() && !sheet()->decided(); }, ms); }
};

}  // namespace

TEST_F(ChildApprovals, SixteenWaitBehindTheShownSheetAndTheNextIsDeclined) {
    auto first = ask("first");
    ASSERT_TRUE(waitSheet());
    std::vector<std::shared_ptr<Answer>> waiting;
    // Seventeen requests, w0 to w16, behind the shown one: w0 to w15 fill the sixteen places and
    // w16 is declined without a sheet.
    for (int i = 0; i < 17; ++i) waiting.push_back(ask(QStringLiteral("w%1").arg(i)));
    ASSERT_TRUE(SpinUntil([&] { return waiting.back()->answered; }));
    EXPECT_FALSE(waiting.back()->approved);
    // The shown request is not part of this count.
    EXPECT_EQ(HVChildApprovalQueue::shared().pendingCount(), 16);
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(waiting[i]->answered) << i;
    EXPECT_FALSE(first->answered);
    shot("child-approval-sheet");

    // Requests are shown strictly in order, one sheet at a time.
    sheet()->reject();
    ASSERT_TRUE(SpinUntil([&] { return first->answered; }));
    EXPECT_FALSE(first->approved);
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(waitSheet()) << i;
        EXPECT_FALSE(waiting[i]->answered);
        // One rejection must answer one request only. The bound leaves out w16, which already has
        // its answer.
        if (i + 1 < 16) EXPECT_FALSE(waiting[i + 1]->answered);
        sheet()->reject();
        ASSERT_TRUE(SpinUntil([&] { return waiting[i]->answered; })) << i;
    }
    EXPECT_FALSE(HVChildApprovalQueue::shared().presenting());
}

TEST_F(ChildApprovals, AnEndedChildIsDeclinedUnseenAndOneThatEndsWhileShownGetsNo) {
    auto running = std::make_shared<bool>(true);
    auto stopped = std::make_shared<bool>(true);
    // One edit changes text, one only adds and one only removes. Three are needed so that dropping
    // the middle one shows whether indexes are kept or renumbered.
    const QVariantList edits{QVariantMap{{"path", "a.c"}, {"before", "int a;\n"}, {"after", "int a = 1;\n"}},
                             QVariantMap{{"path", "b.c"}, {"before", ""}, {"after", "int b;\n"}},
                             QVariantMap{{"path", "c.c"}, {"before", "int c;\n"}, {"after", ""}}};
    auto shown = ask("shown", running, edits);
    ASSERT_TRUE(waitSheet());
    auto gone = ask("gone", stopped);
    auto next = ask("next");
    *stopped = false;  // this child ends while it waits

    // Deselecting an edit passes the remaining indexes on; the child ended
    // in the meantime, so the approval turns into a refusal.
    HVAIApprovalView* s = sheet();
    // Each edit shows its patch in a compact diff page whose row follows
    // the height the page reports, within 100 to 520 points.
    ASSERT_TRUE(s->diffPage(0));
    EXPECT_TRUE(s->diffPage(0)->compact);
    EXPECT_TRUE(s->diffPage(0)->content.contains("+int a = 1;"));
    EXPECT_EQ(s->diffPage(0)->title(), "a.c");
    // The height before the page has reported one; below, 1000 is cut to 520 and 40 is raised to
    // 100.
    EXPECT_EQ(s->diffHeight(0), 180);
    s->diffPage(0)->heightMeasured(1000);
    EXPECT_EQ(s->diffHeight(0), 520);
    s->diffPage(0)->heightMeasured(40);
    EXPECT_EQ(s->diffHeight(0), 100);
    // In section 1 a diff has its own row beneath its edit: row 1 holds the diff of edit 0, and
    // row 2 is edit 1, tapped further down.
    ASSERT_TRUE(s->tableView()->cellWidget({1, 1}));
    EXPECT_EQ(s->tableView()->cellWidget({1, 1})->findChild<QWidget*>("approval-diff-0")->height(), 100);
    Spin(300);
    shot("approval-diffs");
    s->didSelectRow(s->tableView(), {1, 2});
    *running = false;
    // The child ends after its sheet is up but before the confirmation, so only a check made at
    // answer time can turn this yes into a no.
    s->accept();
    ASSERT_TRUE(presenter->topAlert());
    presenter->tap("执行");
    ASSERT_TRUE(SpinUntil([&] { return shown->answered; }));
    EXPECT_FALSE(shown->approved);
    ASSERT_TRUE(shown->selection.has_value());
    // Original indexes without edit 1, passed on even though the answer is a refusal.
    EXPECT_EQ(*shown->selection, (QVariantList{0, 2}));

    // No tap answers this one: its flag fell while it waited, so the next sheet to appear belongs
    // to the request behind it.
    ASSERT_TRUE(SpinUntil([&] { return gone->answered; }));
    EXPECT_FALSE(gone->approved);
    ASSERT_TRUE(waitSheet());
    EXPECT_FALSE(next->answered);
    sheet()->accept();
    presenter->tap("执行");
    ASSERT_TRUE(SpinUntil([&] { return next->answered; }));
    EXPECT_TRUE(next->approved);
}

TEST_F(ChildApprovals, WaitsWhileAnotherScreenIsInFrontOrTheAppIsInTheBackground) {
    // Another screen presented over the root, or from a screen inside it
    // (a chat's own sheet): the request waits, and is shown within half a
    // second of that screen closing.
    for (fw::ui::ViewController* host : {window->rootViewController(), tabs->selectedViewController()}) {
        auto* alert = new fw::ui::AlertController("别的提示", "先处理这里", fw::ui::AlertController::Style::Alert);
        alert->addAction({"好", fw::ui::AlertAction::Style::Default});
        host->present(alert, false);
        auto a = ask("after alert");
        // Longer than the half second in which a free screen would get its sheet, so a count of 1
        // means the request is held back.
        Spin(800);
        EXPECT_EQ(HVChildApprovalQueue::shared().pendingCount(), 1);
        EXPECT_FALSE(HVChildApprovalQueue::shared().presenting());
        presenter->tap("好");
        ASSERT_TRUE(waitSheet(1500));
        sheet()->reject();
        ASSERT_TRUE(SpinUntil([&] { return a->answered; }));
    }

    // In the background nothing is shown; on becoming active it is.
    fw::sys::Application::shared().setState(fw::sys::Application::State::Background);
    // Nothing covers the root now, so the background state alone keeps this request waiting.
    auto b = ask("background");
    Spin(800);
    EXPECT_FALSE(sheet());
    EXPECT_EQ(HVChildApprovalQueue::shared().pendingCount(), 1);
    fw::sys::Application::shared().setState(fw::sys::Application::State::Active);
    ASSERT_TRUE(waitSheet(1500));
    sheet()->reject();
    ASSERT_TRUE(SpinUntil([&] { return b->answered; }));
    EXPECT_FALSE(b->approved);
}

TEST_F(ChildApprovals, TheDiffPagesDrawInTheStyleOfTheWindowTheSheetIsShownIn) {
    for (const auto& [theme, wanted] : {std::pair{1, fw::ui::InterfaceStyle::Dark}, std::pair{2, fw::ui::InterfaceStyle::Light}}) {
        SCOPED_TRACE(theme);
        // A plain copy, since C++17 does not let a lambda capture a structured binding.
        const fw::ui::InterfaceStyle style = wanted;
        ShellSetDefaultsValue("TessaryTheme", theme);
        // The window must have taken the new style before the request is queued, or the sheet
        // could open in the previous one.
        ASSERT_TRUE(SpinUntil([&] { return fw::ui::effectiveStyle(window) == style; }));
        auto answer = ask(QStringLiteral("theme %1").arg(theme), std::make_shared<bool>(true),
                          {QVariantMap{{"path", "a.c"}, {"before", "int a;\n"}, {"after", "int a = 1;\n"}}});
        ASSERT_TRUE(waitSheet());
        HVAIApprovalView* s = sheet();
        ASSERT_TRUE(s->diffPage(0));
        EXPECT_EQ(s->diffPage(0)->effectiveInterfaceStyle(), style);
        // What the rendered page shows.
        ASSERT_TRUE(SpinUntil([&] { return s->diffPage(0)->loaded; }, 15000));
        auto* web = s->diffPage(0)->view()->findChild<fw::web::WebView*>();
        ASSERT_TRUE(web);
        QString shown;
        // The script's result arrives later through the callback; an empty string means it has not
        // come yet.
        web->evaluateJavaScript("document.documentElement.dataset.theme", [&](const QVariant& v, const fw::Error&) { shown = v.toString(); });
        ASSERT_TRUE(SpinUntil([&] { return !shown.isEmpty(); }, 5000));
        EXPECT_EQ(shown, style == fw::ui::InterfaceStyle::Dark ? "dark" : "light");
        s->reject();
        ASSERT_TRUE(SpinUntil([&] { return answer->answered; }));
        // The answer can come before the queue is idle; the next theme's request should meet a
        // free queue, not wait behind this sheet.
        ASSERT_TRUE(SpinUntil([&] { return !HVChildApprovalQueue::shared().presenting(); }));
    }
}
