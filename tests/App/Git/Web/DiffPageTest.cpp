// The diff page drawn by the bundle's GitDiff/index.html: the payload
// reaches the page, header paths are decoded, the theme follows the page,
// a compact page reports its height and links never navigate away.

#include "tests/support/Spin.h"
#include "App/Git/HVGitDiff.h"
#include "App/Git/HVGitKit.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Window.h"
#include "Platform/WebKit/WebView.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

using namespace fwk;

namespace {

// The limit is given in seconds, while SpinUntil takes milliseconds.
template <typename F>
bool RunUntil(F done, int seconds = 60) {
    return SpinUntil(done, seconds * 1000);
}

// Turns the asynchronous script call into a plain return value by waiting until the callback has
// filled it in. A script error is not passed on, and a timeout gives an invalid QVariant, which
// converts to 0 or an empty string.
QVariant Evaluate(HVGitDiff* page, const QString& script) {
    auto* web = page->view()->findChild<fw::web::WebView*>();
    std::optional<QVariant> out;
    web->evaluateJavaScript(script, [&](const QVariant& v, const fw::Error&) { out = v; });
    RunUntil([&] { return out.has_value(); });
    return out.value_or(QVariant());
}

class DiffPage : public ::testing::Test {
protected:
    void SetUp() override { HVGitInstallWebDiff(); }
    void TearDown() override {
        window.setRootViewController(nullptr);
        HVGitSetPageServices({});
    }
    // Callers fill in the page before passing it. The wait ends on success and on failure alike,
    // so a test has to assert loaded afterwards to know which it was.
    HVGitDiff* show(HVGitDiff* page) {
        nav = new fw::ui::NavigationController(page);
        window.setRootViewController(nav);
        window.resize(420, 860);
        window.makeKeyAndVisible();
        EXPECT_TRUE(RunUntil([&] { return page->loaded || page->failureLabel(); }));
        return page;
    }
    fw::ui::RecordingPresenter presenter;
    fw::ui::Window window;
    fw::ui::NavigationController* nav = nullptr;
};

TEST_F(DiffPage, ThePatchAndNoteAreDrawnWithDecodedHeaders) {
    auto* page = new HVGitDiff;
    page->setTitle(QStringLiteral("Tweak.x"));
    // The text before "diff --git" is the note. The paths are in git's quoted form, where \303\251
    // are the octal bytes C3 A9, UTF-8 for é, so the header must read café.x. The added line
    // carries a link to show whether patch text turns into markup.
    page->content = QStringLiteral("红色：HEAD；绿色：当前工作区\n\n"
                                   "diff --git \"a/caf\\303\\251.x\" \"b/caf\\303\\251.x\"\n--- \"a/caf\\303\\251.x\"\n+++ \"b/caf\\303\\251.x\"\n"
                                   "@@ -1,2 +1,2 @@\n keep\n-old\n+new <a href=\"https://example.com\">x</a>\n");
    show(page);
    ASSERT_TRUE(page->loaded);
    EXPECT_FALSE(page->loadingIndicator()->isAnimating());
    EXPECT_EQ(Evaluate(page, "document.getElementById('title').textContent").toString(), QStringLiteral("Tweak.x"));
    EXPECT_EQ(Evaluate(page, "document.getElementById('note').textContent").toString(),
              QStringLiteral("红色：HEAD；绿色：当前工作区\n\n"));
    EXPECT_EQ(Evaluate(page, "document.querySelectorAll('tr.add').length").toInt(), 1);
    EXPECT_EQ(Evaluate(page, "document.querySelectorAll('tr.del').length").toInt(), 1);
    EXPECT_TRUE(Evaluate(page, "document.querySelector('.file').textContent").toString().contains(QStringLiteral("café.x")));
    // Patch text is drawn as text, never as markup.
    EXPECT_EQ(Evaluate(page, "document.querySelectorAll('#content a').length").toInt(), 0);
    const QString before = Evaluate(page, "location.href").toString();
    Evaluate(page, "location.href = 'https://example.com/'; 1");
    // The condition never holds, so this simply waits one second, giving a navigation time to
    // happen before the address is compared.
    RunUntil([] { return false; }, 1);
    EXPECT_EQ(Evaluate(page, "location.href").toString(), before);

    page->setOverrideUserInterfaceStyle(fw::ui::InterfaceStyle::Dark);
    page->traitCollectionDidChange();
    // The theme reaches the document some time after the call, so the script is asked again until
    // it answers "dark".
    EXPECT_TRUE(RunUntil([&] { return Evaluate(page, "document.documentElement.dataset.theme").toString() == "dark"; }, 10));
}

TEST_F(DiffPage, ACompactPageReportsItsHeightAndAConflictShowsBothSides) {
    auto* page = new HVGitDiff;
    page->compact = true;
    double height = 0;
    // Set before the page is shown so that the first report is not missed; height starts at 0, and
    // any positive value ends the wait below.
    page->contentHeightChanged = [&](double h) { height = h; };
    page->conflict = {{"path", "a.m"}, {"ours", "mine"}, {"theirs", "yours"}, {"oursDeleted", false}, {"theirsDeleted", false}};
    page->content = QStringLiteral("only a note");
    show(page);
    ASSERT_TRUE(page->loaded);
    EXPECT_TRUE(RunUntil([&] { return height > 0; }, 10));
    // No title was set on this page, so the document shows its default one.
    EXPECT_EQ(Evaluate(page, "document.title").toString(), QStringLiteral("差异审阅"));
    EXPECT_EQ(Evaluate(page, "document.querySelector('.ours pre').textContent").toString(), QStringLiteral("mine"));
    EXPECT_EQ(Evaluate(page, "document.querySelector('.theirs pre').textContent").toString(), QStringLiteral("yours"));
}

}  // namespace
