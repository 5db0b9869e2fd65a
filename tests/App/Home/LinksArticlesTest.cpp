// Web links in labels and the chaptered help and licence articles, as the
// git pages reach them through the launch's hooks.

#include "HomeLaunchFixture.h"

#include "App/Git/HVGitKit.h"
#include "App/Home/FWKArticle.h"
#include "App/Home/FWKLinks.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/Controls.h"

#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace fw::ui;

class LinksArticles : public HomeLaunch {
protected:
    void TearDown() override {
        fw::sys::Application::shared().setURLOpener({});
        HomeLaunch::TearDown();
    }
};

TEST_F(LinksArticles, OnlyWebLinksBecomeLinksAndAnUnchangedLabelIsLeftAlone) {
    QList<QUrl> opened;
    fw::sys::Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return true; });
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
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
    EXPECT_EQ(plain->textFormat(), Qt::AutoText);
    EXPECT_EQ(field->text(), QString("https://field.example.com"));
    EXPECT_EQ(editable->toPlainText(), QString("https://edit.example.com"));
    const QString markup = label->text();
    FWKEnableLinksInView(&root);
    EXPECT_EQ(label->text(), markup);
    emit label->linkActivated("https://docs.example.com/a?b=1");
    emit label->linkActivated("mailto:x@example.com");
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://docs.example.com/a?b=1")});

    // New text is processed again; the old connection is not doubled.
    label->setTextFormat(Qt::AutoText);
    label->setText("新地址 http://other.example.com");
    FWKEnableLinksInView(&root);
    EXPECT_TRUE(label->text().contains("href=\"http://other.example.com\""));
    emit label->linkActivated("http://other.example.com");
    EXPECT_EQ(opened.size(), 2);
}

TEST_F(LinksArticles, TextArticlesAndTheTokenGuideShowChapters) {
    // A licence text: component information, then the wrapped body as paragraphs.
    FWKArticle* licence = FWKHelpTextArticle(
        "示例组件", "示例组件 1.0\n许可：MIT\n来源：https://example.com\n\nPermission is hereby granted,\nfree of charge.\n"
                    "=====\n1. First item\ncontinues here\n- second item\n\nLast paragraph.");
    EXPECT_TRUE(licence->licenseLayout);
    ASSERT_EQ(licence->chapters.size(), 2);
    const QList<QVariantList> rows = FWKArticle::deriveRows(licence->chapters, true);
    QStringList texts;
    for (const QVariant& r : rows[1]) texts << r.toMap().value("text").toString();
    EXPECT_EQ(texts, (QStringList{"Permission is hereby granted, free of charge.", "1. First item continues here", "- second item",
                                  "Last paragraph."}));
    delete licence;
    // Numbered steps outside a licence; a reference article otherwise.
    const QList<QVariantList> steps =
        FWKArticle::deriveRows({QVariantMap{{"title", "T"}, {"text", "1. 打开\n\n2.下载"}, {"links", QVariantList{QVariantMap{{"title", "L"}, {"url", "x"}}}}}}, false);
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
    ASSERT_TRUE(article) << "the launch installs the article page for the git pages";
    nav->pushViewController(article, false);
    Spin(50);
    EXPECT_EQ(article->title(), QString("如何获取 PAT"));
    ASSERT_GE(article->chapters.size(), 3);
    EXPECT_EQ(article->tableView()->numberOfSections(), int(article->chapters.size()) + 1);
    QList<QUrl> opened;
    fw::sys::Application::shared().setURLOpener([&](const QUrl& u) { opened << u; return true; });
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
