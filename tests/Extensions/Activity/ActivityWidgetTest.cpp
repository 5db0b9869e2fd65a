/*
 * Checks the live activity's interface from its text helpers up to the window that holds several
 * presentations. The first tests hand a ContentState straight to single widgets and read back the
 * child labels, images and progress indicator that are not hidden. The last test goes the whole
 * way: HVTaskLiveActivity publishes, HVActivityCenter holds the result, and the window is compared
 * after refresh(). That test works on the shared center and an environment variable, so it resets
 * both around its work.
 */
#include "Extensions/Activity/HVActivityWidget.h"
#include "Frameworks/HVTaskActivity/HVActivityCenter.h"
#include "Frameworks/HVTaskActivity/HVTaskLiveActivity.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using P = HVActivityWidget::Presentation;
using State = HVTaskAttributes::ContentState;

namespace {

// A missing indicator counts as not shown. isHidden() asks about the child itself, whereas
// isVisible() would be false for as long as the parent has not been shown.
bool ProgressShown(const HVActivityWidget& w) {
    auto* p = w.findChild<fw::ui::ActivityIndicator*>("progress");
    return p && !p->isHidden();
}

QStringList Symbols(const HVActivityWidget& w) {
    QStringList out;
    for (auto* v : w.findChildren<fw::ui::ImageView*>())
        if (!v->isHidden()) out << v->accessibleDescription();
    return out;
}

QStringList Texts(const HVActivityWidget& w) {
    QStringList out;
    for (auto* l : w.findChildren<fw::ui::Label*>())
        if (!l->isHidden() && !l->text().isEmpty()) out << l->text();
    return out;
}

}  // namespace

TEST(ActivityWidget, CountAndStepTexts) {
    struct Case {
        qint64 count;
        QString text;
    } cases[] = {{0, "AI 会话"}, {1, "AI 会话"}, {2, "2 个会话处理中"}, {11, "11 个会话处理中"}};
    // Counts 0 and 1 share the plain title; the number enters the text from 2 on.
    for (const Case& c : cases) EXPECT_EQ(HVActivityCountText(c.count), c.text);
    EXPECT_EQ(HVActivityStepsText(0), "已处理 0 步");
    EXPECT_EQ(HVActivityStepsText(42), "已处理 42 步");
}

TEST(ActivityWidget, PresentationsFollowTheContentState) {
    // The fields are the text, the session count, the step count and the finished flag, so 3 here
    // becomes "3 个会话处理中" in the expanded view.
    const State running{"编译 Tweak.x 第一行\n第二行", 3, 7, false};
    const State done{"处理完成", 0, 0, true};
    struct Case {
        P presentation;
        State state;
        bool progress;
        QStringList symbols;
    } cases[] = {
        {P::LockScreen, running, true, {"sparkles"}},
        {P::LockScreen, done, false, {"checkmark.circle"}},
        {P::Expanded, running, true, {"sparkles"}},
        {P::Expanded, done, false, {"sparkles"}},
        {P::Compact, running, true, {"sparkles"}},
        {P::Compact, done, false, {"sparkles", "checkmark"}},
        {P::Minimal, running, false, {"sparkles"}},
        {P::Minimal, done, false, {"checkmark"}},
    };
    for (const Case& c : cases) {
        HVActivityWidget w(c.presentation);
        w.setState(c.state);
        w.resize(360, 120);
        w.show();
        EXPECT_EQ(ProgressShown(w), c.progress) << int(c.presentation) << c.state.finished;
        QStringList symbols = Symbols(w);
        // The lists are compared in order, so a finished Compact view must have "sparkles" before
        // "checkmark" among its children.
        EXPECT_EQ(symbols, c.symbols) << int(c.presentation) << c.state.finished;
        EXPECT_FALSE(w.grab().toImage().isNull());
    }
    HVActivityWidget lock(P::LockScreen);
    lock.setState(running);
    EXPECT_TRUE(Texts(lock).contains("Lumbra AI"));
    EXPECT_TRUE(Texts(lock).contains("编译 Tweak.x 第一行 第二行"));  // one line
    HVActivityWidget expanded(P::Expanded);
    expanded.setState(done);
    EXPECT_TRUE(Texts(expanded).contains("AI 会话"));
    EXPECT_TRUE(Texts(expanded).contains("已处理 0 步"));
    // The same widget takes a second state, so the title has to move from the plain form for 0
    // sessions to the numbered one.
    expanded.setState(running);
    EXPECT_TRUE(Texts(expanded).contains("3 个会话处理中"));
}

TEST(ActivityWidget, ATapOpensTheConversation) {
    HVActivityWidget w(P::LockScreen);
    QList<QUrl> opened;
    w.onOpenURL = [&](const QUrl& url) { opened << url; };
    w.resize(300, 80);
    w.show();
    // The point lies inside the 300 by 80 size set above.
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(40, 40));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toString(), "holvane://ai");
}

TEST(ActivityWidget, TheWindowDrawsWhatTheControllerPublishes) {
    QTemporaryDir home;
    // Set before the resets and the first update, so that what they store under this home lands in
    // the temporary folder.
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    HVTaskLiveActivity::resetForTesting();
    HVActivityCenter::shared().resetForTesting();
    HVActivityCenter::shared().setEnabledForTesting(true);

    HVActivityWidgets window;
    EXPECT_FALSE(window.hasActivity());
    HVTaskLiveActivity::update("构建 Demo", 2, 9);
    window.refresh();
    ASSERT_TRUE(window.hasActivity());
    EXPECT_EQ(window.presentations()[0]->state(), (State{"构建 Demo", 2, 9, false}));

    HVTaskLiveActivity::finish(true);
    // The end is published from a global queue; on a busy machine that can
    // take a while, so wait for it rather than for a number of turns.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            // Work queued for the main thread runs only when drained, so each poll drains it
            // before loading the stored activities again.
            fw::drainMainQueue();
            return HVActivityCenter::load().value(0).content.finished;
        },
        60000));
    window.refresh();
    ASSERT_TRUE(window.hasActivity());
    EXPECT_TRUE(window.presentations()[0]->state().finished);
    EXPECT_FALSE(ProgressShown(*window.presentations()[1]));

    // The center is reset while the variable still names the temporary folder.
    HVActivityCenter::shared().resetForTesting();
    qunsetenv("FERNWICK_HOME");
}
