// Web links in labels and the chaptered help and licence articles, as the
// git pages reach them through the launch's hooks.

#include "HomeLaunchFixture.h"

#include "App/Build/TessaryDiagnostics.h"
#include "App/Editor/TessaryBuildResults.h"
#include "App/Editor/TessaryText.h"
#include "App/Git/HVGitKit.h"
#include "App/Home/FWKArticle.h"
#include "App/Home/FWKLinks.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/Controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QApplication>
#include <QMouseEvent>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace fw::ui;

class LinksArticles : public HomeLaunch {
protected:
    void TearDown() override {
        // The openers set by the tests write to lists local to the test body, which are gone by
        // now. The opener is cleared before the pages are torn down, so nothing can call it any
        // more.
        fw::sys::Application::shared().setURLOpener({});
        HomeLaunch::TearDown();
    }
};

TEST_F(LinksArticles, OnlyWebLinksBecomeLinksAndAnUnchangedLabelIsLeftAlone) {
    QList<QUrl> opened;
    // Records each address instead of opening a browser, and returns true to report it as opened.
    fw::sys::Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return true; });
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    // The address is followed directly by a full-width stop, which must not become part of the
    // link. The mail address is there to show that other schemes stay plain text.
    auto* label = new QLabel("文档：https://docs.example.com/a?b=1。邮件 mailto:x@example.com");
    auto* plain = new QLabel("没有链接 ftp://files.example.com");
    auto* field = new QLineEdit("https://field.example.com");
    auto* editable = new QTextEdit("https://edit.example.com");
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(plain), static_cast<QWidget*>(field),
                       static_cast<QWidget*>(editable)})
        layout->addWidget(w);
    FWKEnableLinksInView(&root);
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    EXPECT_TRUE(label->text().contains("href=\"https://docs.example.com/a?b=1\""));
    EXPECT_FALSE(label->text().contains("href=\"mailto"));
    // An ftp address does not count as a web link, so this label is not even switched to rich
    // text. The two input widgets keep their text as well, since their content belongs to the
    // user.
    EXPECT_EQ(plain->textFormat(), Qt::AutoText);
    EXPECT_EQ(field->text(), QString("https://field.example.com"));
    EXPECT_EQ(editable->toPlainText(), QString("https://edit.example.com"));
    const QString markup = label->text();
    // A second pass over the same view must find its own links and leave them, and not wrap an
    // address in another link.
    FWKEnableLinksInView(&root);
    EXPECT_EQ(label->text(), markup);
    emit label->linkActivated("https://docs.example.com/a?b=1");
    // The scheme is checked again when a link is activated: the mail address reaches the label's
    // signal but not the opener.
    emit label->linkActivated("mailto:x@example.com");
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://docs.example.com/a?b=1")});

    // New text is processed again; the old connection is not doubled.
    label->setTextFormat(Qt::AutoText);
    label->setText("新地址 http://other.example.com");
    FWKEnableLinksInView(&root);
    EXPECT_TRUE(label->text().contains("href=\"http://other.example.com\""));
    emit label->linkActivated("http://other.example.com");
    // One activation adds one address, from 1 to 2. Had the second pass connected the label again,
    // the count would be 3.
    EXPECT_EQ(opened.size(), 2);
}

TEST_F(LinksArticles, TextArticlesAndTheTokenGuideShowChapters) {
    // A licence text: component information, then the wrapped body as paragraphs.
    FWKArticle* licence = FWKHelpTextArticle(
        "示例组件", "示例组件 1.0\n许可：MIT\n来源：https://example.com\n\nPermission is hereby granted,\nfree of charge.\n"
                    "=====\n1. First item\ncontinues here\n- second item\n\nLast paragraph.");
    EXPECT_TRUE(licence->licenseLayout);
    // The lines up to the first blank one form the component's information, the rest forms the
    // body, so there are two chapters.
    ASSERT_EQ(licence->chapters.size(), 2);
    const QList<QVariantList> rows = FWKArticle::deriveRows(licence->chapters, true);
    QStringList texts;
    for (const QVariant& r : rows[1]) texts << r.toMap().value("text").toString();
    // Lines wrapped in the source are joined with a space, and the row of equals signs is dropped.
    // A number or a dash at the start of a line begins a new paragraph even without a blank line
    // before it.
    EXPECT_EQ(texts, (QStringList{"Permission is hereby granted, free of charge.", "1. First item continues here", "- second item",
                                  "Last paragraph."}));
    // The article was never pushed, so no navigation controller owns it and the test deletes it.
    delete licence;
    // Numbered steps outside a licence; a reference article otherwise.
    const QList<QVariantList> steps =
        FWKArticle::deriveRows({QVariantMap{{"title", "T"}, {"text", "1. 打开\n\n2.下载"}, {"links", QVariantList{QVariantMap{{"title", "L"}, {"url", "x"}}}}}}, false);
    // Two steps and the chapter's link make three rows. The number is split from the step's text,
    // and "2." is recognised although no space follows it.
    ASSERT_EQ(steps[0].size(), 3);
    EXPECT_EQ(steps[0][1].toMap().value("number").toString(), QString("2"));
    EXPECT_EQ(steps[0][1].toMap().value("text").toString(), QString("下载"));
    FWKArticle* reference = FWKHelpTextArticle("只有许可", "许可：MIT");
    EXPECT_EQ(fw::Str(reference->chapters.value(0).toMap(), "title"), QString("参考内容"));
    delete reference;
    // The bundle's articles file wins for its titles.
    FWKArticle* bundled = FWKHelpTextArticle("编译与使用说明", "ignored");
    EXPECT_EQ(bundled->subtitle, QString("本机工具链、包布局与产物"));
    EXPECT_GE(bundled->chapters.size(), 2);
    delete bundled;

    // The git token guide opens as an article with the bundle's chapters.
    ViewController* guide = fwk::FWKGitPATGuideController();
    auto* article = qobject_cast<FWKArticle*>(guide);
    // The guide is requested through the git module, and the cast shows that it really is the
    // article page and not some other controller.
    ASSERT_TRUE(article) << "the launch installs the article page for the git pages";
    nav->pushViewController(article, false);
    Spin(50);
    EXPECT_EQ(article->title(), QString("如何获取 PAT"));
    ASSERT_GE(article->chapters.size(), 3);
    // The table has one section more than there are chapters: section 0 comes before them, so
    // chapter n is section n + 1.
    EXPECT_EQ(article->tableView()->numberOfSections(), int(article->chapters.size()) + 1);
    QList<QUrl> opened;
    fw::sys::Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return true; });
    // rows is indexed by chapter and the table by section, so the last row of rows[0] is tapped in
    // section 1. With four rows the link would be row 3.
    const int links = int(article->rows[0].size()) - 1;  // the first chapter ends with its link
    article->tableView()->tapRow({1, links});
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.value(0).scheme(), QString("https"));
    article->contents();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->title == "章节目录"; }));
    EXPECT_EQ(presenter.top()->actions.value(0), QString("GitHub"));
    presenter.tap("取消");
    screenshot("help-article");
}

namespace {

// The label below a view whose text holds the address, or nullptr.
QLabel* LabelShowing(QWidget* root, const QString& address) {
    // Callers pass the result of cellWidget directly, so a missing cell ends here as "no label"
    // and fails the caller's assertion instead of crashing.
    if (!root) return nullptr;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text().contains(address)) return label;
    return nullptr;
}

// Clicks the middle of the first occurrence of the address in a text view.
void ClickIn(QPlainTextEdit* view, const QString& address) {
    const qsizetype at = view->toPlainText().indexOf(address);
    // This assertion only leaves the helper, not the test that called it. The caller goes on and
    // fails at its own check of the opened addresses.
    ASSERT_GE(at, 0);
    QTextCursor cursor(view->document());
    // The middle keeps the click clear of the address's edges: for "[1/2]", five characters long,
    // the position is two behind its start.
    cursor.setPosition(int(at + address.size() / 2));
    view->setTextCursor(cursor);
    const QPoint point = view->cursorRect(cursor).center();
    // The point has been worked out by now, so the cursor goes back to the start. The click then
    // has to find the link from its position, not from a cursor left on it.
    view->setTextCursor(QTextCursor(view->document()));
    // In a scrolling text view the viewport receives the mouse events, and cursorRect gives its
    // coordinates relative to the viewport too.
    QWidget* target = view->viewport();
    const QPointF local(point), global(target->mapToGlobal(point));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    // The release comes at the same point as the press, so the pair counts as a click and not as a
    // drag that selects text.
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

}  // namespace

// The diagnostics page, the log viewer and the build results page show
// their web addresses as links that open on a tap, as labels that already
// hold rich text do.
TEST_F(LinksArticles, BuildPagesAndRichLabelsOpenTheirWebLinks) {
    // One list serves the whole test, and each part checks the next index: 0 for the diagnostic, 1
    // for its log, 2 for the log viewer, 3 for the build results and 4 for the rich label. A link
    // opened twice would shift all later checks.
    QList<QUrl> opened;
    fw::sys::Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return true; });

    auto* diagnostics = new fw::build::TessaryDiagnostics();
    // The items are set before the push, so the page has its row when it is first shown.
    diagnostics->items = {QVariantMap{{"severity", "error"}, {"line", 0},
                                      {"message", "链接失败，参见 https://clang.llvm.org/docs/Lld.html"}}};
    nav->pushViewController(diagnostics, false);
    Spin(80);
    QLabel* message = LabelShowing(diagnostics->tableView()->cellWidget({0, 0}), "clang.llvm.org");
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->text().contains("href=\"https://clang.llvm.org/docs/Lld.html\""));
    emit message->linkActivated("https://clang.llvm.org/docs/Lld.html");
    EXPECT_EQ(opened.value(0), QUrl("https://clang.llvm.org/docs/Lld.html"));
    // Its full log is a text view whose address opens on a click.
    diagnostics->logText = "ld: error\nnote: see https://lld.llvm.org/faq for the flags\n";
    diagnostics->fullLog();
    ASSERT_TRUE(SpinUntil([&] { return presenter.top() && presenter.top()->kind == PresentationRecord::Kind::Sheet; }));
    auto* fullLog = presenter.topViewController()->view()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(fullLog);
    // The view gets a real size and is shown before the click, because the click's position comes
    // from the laid out text.
    fullLog->resize(600, 400);
    fullLog->show();
    Spin(30);
    ClickIn(fullLog, "lld.llvm.org/faq");
    EXPECT_EQ(opened.value(1), QUrl("https://lld.llvm.org/faq"));
    // The sheet is closed before the next part, so the log viewer is not tested underneath it.
    presenter.swipeAway();
    nav->popToRootViewController(false);

    // The log viewer: a click on the link opens it, a click beside it does not.
    auto* viewer = new fwk::TessaryText();
    viewer->setLogMode(true);
    viewer->setContent(QString());
    nav->pushViewController(viewer, false);
    Spin(50);
    viewer->updateLog(QString("[1/2] 编译 Tweak.m\n包主页 https://example.com/pkg?id=7，见说明\nBUILD SUCCEEDED\n"));
    auto* log = viewer->view()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(log);
    Spin(50);
    ClickIn(log, "[1/2]");
    // The click on the plain "[1/2]" must open nothing, so the count stays at the two addresses
    // from the diagnostics.
    EXPECT_EQ(opened.size(), 2);
    ClickIn(log, "example.com/pkg");
    EXPECT_EQ(opened.value(2), QUrl("https://example.com/pkg?id=7"));
    screenshot("links-log-viewer");
    nav->popToRootViewController(false);

    // Build results: the compiler's version names its source.
    QTemporaryDir record;
    // The results page reads a build's folder, so a report is all it needs here. The compiler's
    // version has its address in brackets, and the closing one must not end up in the link.
    fw::Files::writeAtomically(record.filePath("report.json"),
                               fw::JSON::write(QVariantMap{{"success", true},
                                                           {"provenance", QVariantMap{{"profile", "debug"},
                                                                                      {"optimization", "-O0"},
                                                                                      {"compiler", "clang version 14 (https://llvm.org/git)"},
                                                                                      {"sdk", "16.4"}}}}));
    auto* results = new fwk::TessaryBuildResults();
    results->directory = record.path();
    nav->pushViewController(results, false);
    Spin(80);
    int row = -1;
    // The row is found by its caption, so the test does not depend on the order of the rows. If no
    // caption matches, row stays -1 and the assertion below stops the test.
    for (int r = 0; r < results->tableView()->numberOfRows(0); ++r)
        if (results->tableView()->lastCell({0, r})->text == "编译器 / SDK") row = r;
    ASSERT_GE(row, 0);
    QLabel* compiler = LabelShowing(results->tableView()->cellWidget({0, row}), "llvm.org/git");
    ASSERT_TRUE(compiler);
    EXPECT_TRUE(compiler->text().contains("href=\"https://llvm.org/git\""));
    emit compiler->linkActivated("https://llvm.org/git");
    EXPECT_EQ(opened.value(3), QUrl("https://llvm.org/git"));
    nav->popToRootViewController(false);

    // A label with markup of its own keeps it, and its address becomes a link.
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    // The label mixes a bold run, a bare address and a finished link. Only the bare address needs
    // work, and the other two must survive it.
    auto* rich = new QLabel("<b>注意</b>：详情见 https://rich.example.com/x 或 <a href=\"https://own.example.com\">这里</a>");
    layout->addWidget(rich);
    FWKEnableLinksInView(&root);
    EXPECT_TRUE(rich->text().contains("href=\"https://rich.example.com/x\"")) << rich->text().toStdString();
    EXPECT_TRUE(rich->text().contains("href=\"https://own.example.com\""));
    // Qt writes the bold run back as a style with a font weight, so the check looks for that and
    // not for the original tag.
    EXPECT_TRUE(rich->text().contains("font-weight:700")) << "the bold run stays bold";
    // One link is new and one was there before. A count of 3 would mean that the finished link had
    // been wrapped a second time.
    EXPECT_EQ(rich->text().count("href="), 2);
    emit rich->linkActivated("https://rich.example.com/x");
    EXPECT_EQ(opened.value(4), QUrl("https://rich.example.com/x"));
    const QString markup = rich->text();
    FWKEnableLinksInView(&root);
    EXPECT_EQ(rich->text(), markup) << "processed once";
}
