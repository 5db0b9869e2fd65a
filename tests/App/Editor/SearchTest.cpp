#include "App/Editor/FWKLineIndex.h"
#include "App/Editor/Search.h"
#include "App/Editor/TessaryEditor.h"

#include "Platform/Foundation/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using fwk::TextRange;

TEST(LineIndex, StartsAndLines) {
    fwk::FWKLineIndex index;
    EXPECT_TRUE(index.starts().isEmpty());
    EXPECT_EQ(index.lineAt(0), 1u);
    EXPECT_EQ(index.lineAt(99), 1u);

    index.update("a\nb\n");
    EXPECT_EQ(index.starts(), (QList<quint64>{0, 2, 4}));
    struct Case {
        quint64 offset;
        quint64 line;
    };
    for (const Case c : {Case{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {400, 3}}) EXPECT_EQ(index.lineAt(c.offset), c.line);

    // Carriage returns do not end lines; offsets count UTF-16 units.
    index.update(QStringLiteral("👍\r\n中\nx"));
    EXPECT_EQ(index.starts(), (QList<quint64>{0, 4, 6}));
    index.update("");
    EXPECT_EQ(index.starts(), (QList<quint64>{0}));
}

TEST(Search, FindNextTable) {
    struct Case {
        QString text;
        TextRange selection;
        QString query;
        std::optional<TextRange> found;
    };
    const QString foo = "foo bar foo";
    const QString emoji = QStringLiteral("👍🏽 and 👍");  // thumbs with and without a skin tone
    const QString accent = QStringLiteral("cafe\u0301 cafe");
    const Case cases[] = {
        {foo, {0, 0}, "foo", TextRange{0, 3}},
        {foo, {0, 3}, "foo", TextRange{8, 3}},
        {foo, {8, 3}, "foo", TextRange{0, 3}},  // wraps
        {foo, {0, 0}, "Foo", std::nullopt},     // case-sensitive
        {foo, {50, 0}, "bar", TextRange{4, 3}}, // selection past the end is capped
        {foo, {0, 0}, "", std::nullopt},
        // Half a grapheme never matches: the bare thumb is only the last one.
        {emoji, {0, 0}, QStringLiteral("👍"), TextRange{9, 2}},
        {accent, {0, 0}, "cafe", TextRange{6, 4}},
        {accent, {0, 0}, QStringLiteral("cafe\u0301"), TextRange{0, 5}},
    };
    for (const Case& c : cases) {
        const auto found = fwk::SearchFindNext(c.text, c.selection, c.query);
        EXPECT_EQ(found, c.found) << c.text.toStdString() << " / " << c.query.toStdString();
    }
}

TEST(Search, ReplaceAllTable) {
    struct Case {
        QString text, query, replacement, result;
        qsizetype count;
    };
    const Case cases[] = {
        {"banana", "a", "", "bnn", 3},
        {"aaa", "aa", "b", "ba", 1},
        {"foo", "x", "y", "foo", 0},
        {QStringLiteral("e\u0301 e é"), "e", "E", QStringLiteral("e\u0301 E é"), 1},
        {QStringLiteral("中文中"), QStringLiteral("中"), QStringLiteral("日本"), QStringLiteral("日本文日本"), 2},
    };
    for (const Case& c : cases) {
        const auto result = fwk::SearchReplaceAll(c.text, c.query, c.replacement);
        EXPECT_EQ(result.text, c.result) << c.text.toStdString();
        EXPECT_EQ(result.count, c.count) << c.text.toStdString();
    }
}

TEST(Search, SnippetOrder) {
    QStringList titles;
    for (const auto& snippet : fwk::SnippetTemplates()) titles << snippet.first;
    EXPECT_EQ(titles, (QStringList{"Logos Hook", "Objective-C 方法", "for 循环", "if 条件", "import"}));
}

class EditorSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = QFileInfo(dir.path()).canonicalFilePath();
        ASSERT_TRUE(fw::Files::writeAtomically(root + "/Tweak.x", "foo bar foo"));
        editor = std::make_unique<fwk::TessaryEditor>(root);
        editor->message = [this](const QString& title, const QString& text) { alerts << title + "|" + text; };
        editor->openFile("Tweak.x");
    }
    QTemporaryDir dir;
    QString root;
    QStringList alerts;
    std::unique_ptr<fwk::TessaryEditor> editor;
};

TEST_F(EditorSearchTest, ReplaceAndFindNextWalksTheFile) {
    editor->selection = {0, 3};
    editor->replaceAndFindNext("foo", "x");
    EXPECT_EQ(editor->text(), "x bar foo");
    EXPECT_EQ(editor->selection, (TextRange{6, 3}));
    editor->replaceAndFindNext("foo", "x");
    EXPECT_EQ(editor->text(), "x bar x");
    EXPECT_EQ(alerts, QStringList{"查找结果|没有匹配内容"});
    EXPECT_EQ(editor->searchQuery, "foo");
    EXPECT_EQ(editor->replacement, "x");

    // An empty query keeps the previous one and does nothing.
    editor->findNext("", "y");
    EXPECT_EQ(editor->searchQuery, "foo");
    EXPECT_TRUE(editor->dirty());
}

TEST_F(EditorSearchTest, ReplaceAllSavesAndUndoesInOneStep) {
    editor->replaceAll("o", "");
    EXPECT_EQ(editor->text(), "f bar f");
    EXPECT_EQ(alerts, QStringList{"替换完成|已替换 4 处，可在编辑工具中撤销。"});
    EXPECT_EQ(fw::Files::readFile(root + "/Tweak.x"), "f bar f");  // saved at once
    editor->snippetUndo();
    EXPECT_EQ(editor->text(), "foo bar foo");
    EXPECT_EQ(fw::Files::readFile(root + "/Tweak.x"), "foo bar foo");
    editor->snippetRedo();
    EXPECT_EQ(editor->text(), "f bar f");
    editor->snippetRedo();  // nothing left to redo: no change, still saved
    EXPECT_EQ(editor->text(), "f bar f");
    EXPECT_FALSE(editor->dirty());
}

TEST_F(EditorSearchTest, SnippetReplacesSelectionAndUndoRestoresIt) {
    editor->selection = {4, 3};
    editor->insertSnippet("Logos Hook");
    EXPECT_EQ(editor->text(), "foo %hook <#ClassName#>\n- (void)<#method#> {\n    %orig;\n}\n%end foo");
    EXPECT_EQ(editor->lineIndex.lineAt(editor->text().size()), 5u);
    editor->snippetUndo();
    EXPECT_EQ(editor->text(), "foo bar foo");
    EXPECT_EQ(editor->selection, (TextRange{4, 3}));
}

}  // namespace
