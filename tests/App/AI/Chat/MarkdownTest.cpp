// Markdown styling, source links, message blocks and code tokens.
#include "App/AI/Chat/HVAICodeCard.h"
#include "App/AI/Chat/HVAIMarkdown.h"
#include "App/AI/Chat/HVAIMessageBlocks.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/Style.h"

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Gives the first occurrence, or -1 when the text is absent, so search strings must be chosen to
// hit the intended run first.
int Find(const HVAIRichText& t, const QString& s) { return int(t.string().indexOf(s)); }

// Adds one entry for each run with a link, in text order, so a link split over two runs would be
// listed twice.
QStringList Links(const HVAIRichText& t) {
    QStringList out;
    for (const auto& r : t.runs())
        if (!r.attributes.link.isEmpty()) out << r.attributes.link;
    return out;
}

}  // namespace

TEST(Markdown, RenderedTextOfATableOfInputs) {
    // Only the plain text is compared here. Nested list items lose their indentation, as it lives
    // in the paragraph style. HTML tags stay visible as typed, an image leaves its alt text, and a
    // fence that is not closed runs to the end of the input.
    struct Case {
        const char* markdown;
        const char* text;
    } cases[] = {
        {"# Title\nBody", "Title\nBody"},
        {"1. one\n2. two", "1. one\n2. two"},
        {"- a\n  - b\n- c", "• a\n• b\n• c"},
        {"- **bold** item", "• bold item"},
        {"```\ncode\n```", "code"},
        {"```swift\nlet x = 1\n```\nafter", "let x = 1\nafter"},
        {"| a | b |\n|---|---|\n| 1 | 2 |", "a\nb\n1\n2"},
        {"<script>alert(1)</script>", "<script>alert(1)</script>"},
        {"x <b>bold</b> y", "x <b>bold</b> y"},
        {"```\nunclosed fence\nmore", "unclosed fence\nmore"},
        {"![alt](https://e/x.png)", "alt"},
        {"a &amp; b", "a & b"},
        {"> quoted", "quoted"},
        {"中文 **粗体** 和 `代码`", "中文 粗体 和 代码"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HVAIInlineMarkdown(QString::fromUtf8(c.markdown), true).string(), QString::fromUtf8(c.text))
            << c.markdown;
    }
}

TEST(Markdown, BlockAndInlineStyles) {
    // Expected sizes are derived from the preferred body font, so the checks follow whatever size
    // the platform style gives.
    const double body = fw::ui::preferredFont(fw::ui::TextStyle::Body).pixelSize();
    HVAIRichText t = HVAIInlineMarkdown("# Head\nplain `code` **b *bi***\n\n- x\n  - y", true);
    const auto head = t.attributesAt(Find(t, "Head"));
    // Adding 0.5 before the cut to int rounds to the nearest pixel: a body of 17 gives 24.65,
    // hence 25.
    EXPECT_EQ(head.font->pixelSize(), int(body * 1.45 + 0.5));
    EXPECT_EQ(head.font->weight(), fw::ui::systemFont(10, fw::ui::FontWeight::Semibold).weight());
    EXPECT_EQ(head.paragraph->paragraphSpacingBefore, 8);
    EXPECT_EQ(head.paragraph->paragraphSpacing, 6);
    const auto code = t.attributesAt(Find(t, "code"));
    EXPECT_EQ(code.font->family(), fw::ui::monospacedSystemFont(12).family());
    EXPECT_EQ(code.font->pixelSize(), int(body - 1));
    EXPECT_TRUE(code.background.isValid());
    // The trailing space picks the bold-only b, as the next one is followed by an i and is also
    // italic.
    const auto bold = t.attributesAt(Find(t, "b "));
    EXPECT_TRUE(bold.font->bold());
    EXPECT_FALSE(bold.font->italic());
    const auto bi = t.attributesAt(Find(t, "bi"));
    EXPECT_TRUE(bi.font->bold() && bi.font->italic());
    const auto outer = t.attributesAt(Find(t, "x"));
    const auto inner = t.attributesAt(Find(t, "y"));
    // One level of nesting adds 18 to the head indent.
    EXPECT_EQ(inner.paragraph->headIndent - outer.paragraph->headIndent, 18);
    EXPECT_EQ(t.attributesAt(Find(t, "• y")).paragraph, inner.paragraph);  // the marker shares the item's paragraph

    // With the second argument false the markers stay in the text and style nothing.
    const HVAIRichText plain = HVAIInlineMarkdown("**not bold**", false);
    EXPECT_EQ(plain.string(), "**not bold**");
    EXPECT_FALSE(plain.attributesAt(0).font->bold());
}

TEST(Markdown, OnlySafeLinkSchemesAndSourceLinks) {
    // The ftp and javascript links lose their target but keep their label. The bare address in
    // angle brackets gets a mailto scheme.
    HVAIRichText t = HVAIInlineMarkdown("[a](https://x.org) [b](ftp://x) [c](javascript:alert(1)) <x@y.cn>", true);
    EXPECT_EQ(Links(t), (QStringList{"https://x.org", "mailto:x@y.cn"}));
    EXPECT_TRUE(t.string().startsWith("a b c"));

    // A .txt name is not taken as source. A space ends a file name, so from "dir/My File.m:7" only
    // File.m:7 is linked.
    HVAIRichText s = HVAIInlineMarkdown("see Tweak.xm:42 and foo.txt:3 and dir/My File.m:7", false);
    HVAIAddSourceLinks(s);
    EXPECT_EQ(Links(s), (QStringList{"holvane-ai://file?ref=Tweak.xm:42", "holvane-ai://file?ref=File.m:7"}));
}

TEST(Markdown, ParsedTextIsCached) {
    const QString text = QStringLiteral("cache *me* once");
    // Comparing the pointers proves that the second call returned the stored object and not an
    // equal copy. Text with the flag set to false yields a new object on each call.
    auto a = HVAIParsedMarkdown(text, true);
    auto b = HVAIParsedMarkdown(text, true);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(HVAIParsedMarkdown(text, false).get(), HVAIParsedMarkdown(text, false).get());
}

TEST(MessageBlocks, TableOfCases) {
    using L = QVariantList;
    auto text = [](const QString& t) { return QVariantMap{{"kind", "text"}, {"text", t}}; };
    auto code = [](const QString& lang, const QString& t) {
        return QVariantMap{{"kind", "code"}, {"language", lang}, {"text", t}};
    };
    auto table = [](const QStringList& h, const QList<QStringList>& rows) {
        L r;
        // The explicit QVariant matters: appending a bare QVariantList would join its cells to r
        // and not add them as one nested row.
        for (const auto& row : rows) r.append(QVariant(L(row.begin(), row.end())));
        return QVariantMap{{"kind", "table"}, {"header", L(h.begin(), h.end())}, {"rows", r}};
    };
    // A closing fence must be at least as long as the opening one and have nothing after it. A
    // table needs three dashes per separator cell, the same column count as its header, and a
    // start outside running text; a row with another count ends it. Escaped pipes and pipes inside
    // backticks do not split cells. Blank input gives no blocks.
    struct Case {
        QString input;
        L blocks;
    } cases[] = {
        {"", {}},
        {"\n  \n", {}},
        {"a\n\nb", {text("a\n"), text("b")}},
        {"a\nb", {text("a\nb")}},
        {"```json\n{\n}\n```\nafter", {code("json", "{\n}\n"), text("after")}},
        {"````\n```\nx\n````", {code("", "```\nx\n")}},
        {"```\na\n```x\nb", {code("", "a\n```x\nb")}},
        {"   ```c\nint x;\n   ```", {code("c", "int x;\n")}},
        {"| a | b |\n| --- | :---: |\n| 1 | 2 |\n| 3 | 4 |\n| x | y | z |",
         {table({"a", "b"}, {{"1", "2"}, {"3", "4"}}), text("| x | y | z |")}},
        {"| a | b |\n| -- | -- |", {text("| a | b |\n| -- | -- |")}},
        {"| a | b |\n| --- | --- | --- |", {text("| a | b |\n| --- | --- | --- |")}},
        {"| x \\| y | `p|q` | a\\nb |\n|---|---|---|", {table({"x | y", "`p|q`", "a\\nb"}, {})}},
        {"text\n| a | b |", {text("text\n| a | b |")}},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIMessageBlocks(c.input), c.blocks) << c.input.toStdString();
    // Content that is not a string gives no blocks; the number is not turned into text.
    EXPECT_TRUE(HVAIMessageBlocks(QVariant(42)).isEmpty());
}

TEST(CodeTokens, StylesAndLaterRulesWin) {
    // The words repeat on purpose: return stands inside a string and as code, and 3.14 inside a
    // comment and as code.
    const QString src = QStringLiteral("NSString *s = @\"return\"; // 3.14 if\nreturn 3.14;");
    auto tokens = HVAICodeTokens(src);
    // Tokens may overlap, so the loop runs to the end and keeps the last one covering the
    // position. That is how the string style beats the keyword style on the first return.
    auto styleAt = [&](int pos) {
        QString style;
        for (const auto& t : *tokens)
            if (pos >= t.start && pos < t.start + t.length) style = t.style;
        return style;
    };
    EXPECT_EQ(styleAt(int(src.indexOf("NSString"))), "type");
    EXPECT_EQ(styleAt(int(src.indexOf("return"))), "string");
    EXPECT_EQ(styleAt(int(src.indexOf("3.14"))), "comment");
    EXPECT_EQ(styleAt(int(src.lastIndexOf("return"))), "keyword");
    EXPECT_EQ(styleAt(int(src.lastIndexOf("3.14"))), "number");
    EXPECT_EQ(HVAICodeTokens(src).get(), tokens.get());
}
