// The message cell, the code card and the streamed tail: what is drawn for
// each kind of row, and what a growing row keeps.
#include "App/AI/Chat/HVAICodeCard.h"
#include "App/AI/Chat/HVAIMessageCell.h"
#include "App/AI/Chat/HVAITextEffects.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"

#include <QTextBlock>
#include <QApplication>
#include <QDateTime>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// The row id and message id are fixed, so repeated configure calls with new content count as the
// same row growing, which the streaming test relies on.
QVariantMap Assistant(const QString& content, bool streaming = false) {
    return {{"role", "assistant"}, {"rowID", "message-a"}, {"messageID", "a"}, {"content", content},
            {"timestamp", 1700000000.0}, {"streaming", streaming}};
}

}  // namespace

TEST(CodeCard, SizesLabelsAndGrowth) {
    // An empty language falls back to CODE, and a single line still gets the minimum height of 54.
    HVAICodeCard card("x", "");
    EXPECT_EQ(card.languageLabel(), "CODE");
    EXPECT_EQ(card.textHeight(), 54);
    EXPECT_EQ(card.codeHeight(), 54);
    QStringList lines;
    // Fourteen lines of 20 points make 280, and the remaining 24 of the 304 are there whatever the
    // line count. The visible code height stops at 300, so this card is just long enough to tell
    // the two heights apart.
    for (int i = 0; i < 14; ++i) lines << QStringLiteral("line %1").arg(i);
    card.updateSource(lines.join('\n'), "json");
    EXPECT_EQ(card.languageLabel(), "JSON");
    EXPECT_EQ(card.textHeight(), 304);
    EXPECT_EQ(card.codeHeight(), 300);

    // Copying puts the full source on the pasteboard and shows a checkmark. The checkmark must
    // outlive an update with the same source, but goes away once the source changes, as the copied
    // text is then out of date.
    card.copyCode();
    EXPECT_EQ(fw::sys::Pasteboard::general().string(), lines.join('\n'));
    EXPECT_EQ(card.clipboardSymbol(), "checkmark");
    card.updateSource(lines.join('\n'), "json");
    EXPECT_EQ(card.clipboardSymbol(), "checkmark");  // unchanged source: untouched

    // The counter is read first because only its change matters. Source that extends the old text
    // is appended without a rebuild, whereas "other" is no continuation and costs exactly one.
    const int rebuilds = card.rebuilds();
    card.updateSource(lines.join('\n') + "\nmore", "json");
    EXPECT_EQ(card.rebuilds(), rebuilds);  // appended
    EXPECT_EQ(card.clipboardSymbol(), "doc.on.doc");
    EXPECT_EQ(card.codeText()->toPlainText(), lines.join('\n') + "\nmore");
    // Appended lines get the card's fixed 20-point lines like the first ones.
    for (QTextBlock b = card.codeText()->document()->begin(); b.isValid(); b = b.next())
        EXPECT_EQ(b.blockFormat().lineHeight(), 20) << b.text().toStdString();
    card.updateSource("other", "json");
    EXPECT_EQ(card.rebuilds(), rebuilds + 1);
    EXPECT_EQ(card.measuredLines(), 1);
}

TEST(TailText, OnlyTheAppendedTailFadesIn) {
    QWidget window;
    // The window owns the view, so it is not deleted here. It is created before show() because a
    // child added to a visible Qt parent stays hidden until shown itself.
    auto* view = new HVAITailTextView(&window);
    window.show();
    // For the first text everything is fresh, so all 5 characters fade in.
    view->showText(HVAIRichText("hello"), true);
    EXPECT_TRUE(view->isFading());
    EXPECT_EQ(view->freshLength(), 5);
    // The old text is a prefix of the new one, so only the 7 characters of " world!" from position
    // 5 on are fresh.
    view->showText(HVAIRichText("hello world!"), true);
    EXPECT_EQ(view->appends(), 1);
    EXPECT_EQ(view->freshStart(), 5);
    EXPECT_EQ(view->freshLength(), 7);
    // This text does not begin with the old one, so it is swapped in without a fade. The count is
    // 2 because the very first text was also a replacement.
    view->showText(HVAIRichText("changed"), true);
    EXPECT_FALSE(view->isFading());
    EXPECT_EQ(view->replacements(), 2);
    // This is a pure append, but 801 characters arriving at once are too many to fade.
    view->showText(HVAIRichText("changed" + QString(801, 'x')), true);
    EXPECT_FALSE(view->isFading());
    // The next text is only one character longer, so its size cannot be what stops the fade; the
    // reduced motion setting does.
    HVAISetReduceMotion(true);
    view->showText(HVAIRichText("changed" + QString(802, 'x')), true);
    EXPECT_FALSE(view->isFading());
    // The setting is not tied to this view, so it is put back for the tests that follow.
    HVAISetReduceMotion(false);
    EXPECT_EQ(view->toPlainText(), "changed" + QString(802, 'x'));
}

TEST(MessageCell, RolesTimesAndPlaceholders) {
    HVAIMessageCell cell;
    // With neither role nor timestamp, the cell falls back to the assistant's name and the text
    // for an unrecorded time.
    cell.configure({{"content", "x"}});
    EXPECT_EQ(cell.roleLabel()->text(), "Lumbra AI");
    EXPECT_EQ(cell.timeLabel()->text(), "时间未记录");
    // The same instant is used to build the inputs and passed as the reference, so "today" and
    // "yesterday" cannot shift between two clock reads.
    const QDateTime now = QDateTime::currentDateTime();
    QDateTime today(now.date(), QTime(9, 5));
    EXPECT_EQ(HVAIMessageTimeText(today.toSecsSinceEpoch(), now), "09:05");
    EXPECT_EQ(HVAIMessageTimeText(today.addDays(-1).toSecsSinceEpoch(), now), "昨天 09:05");
    EXPECT_EQ(HVAIMessageTimeText(QDateTime(QDate(2024, 3, 1), QTime(9, 5)).toSecsSinceEpoch(), now), "2024/03/01 09:05");
    // Zero, negative, textual and far too large values all count as not recorded. The string "12"
    // is refused although it could be read as a number.
    for (QVariant bad : {QVariant(0), QVariant(-5), QVariant("12"), QVariant(253402300800.0)})
        EXPECT_EQ(HVAIMessageTimeText(bad, now), "时间未记录");

    // An empty reply that carries tool calls shows a working text, so the cell is not left blank.
    cell.configure({{"role", "assistant"}, {"rowID", "r"}, {"content", ""}, {"tool_calls", QVariantList{1}}});
    ASSERT_EQ(cell.richParts().size(), 1);
    EXPECT_EQ(qobject_cast<HVAIRichTextView*>(cell.richParts()[0])->toPlainText(), "正在处理工具请求…");
    // The context marker and everything after it are for the model and not shown; the blank lines
    // before it are trimmed as well.
    cell.configure({{"role", "user"}, {"rowID", "u"}, {"content", "mine\n\n<project_context>secret"}});
    EXPECT_EQ(cell.roleLabel()->text(), "你");
    EXPECT_EQ(cell.body()->toPlainText(), "mine");
    EXPECT_EQ(cell.cardLeading(), 54);
}

TEST(MessageCell, StreamingReplyKeepsFinishedParts) {
    QWidget window;
    auto* cell = new HVAIMessageCell(&window);
    window.resize(600, 800);
    window.show();
    // The fence is still open, yet the code already gets its own card: one text part and one code
    // part.
    cell->configure(Assistant("First part.\n\n```c\nint x"));
    auto parts = cell->richParts();
    ASSERT_EQ(parts.size(), 2);
    auto* card = qobject_cast<HVAICodeCard*>(parts[1]);
    ASSERT_NE(card, nullptr);
    const int rebuilds = card->rebuilds();
    // The source grows from "int x" to "int x = 1;" and a newline, which is an append, so the card
    // is kept without a rebuild. The closed fence lets "Second" start a third part.
    cell->configure(Assistant("First part.\n\n```c\nint x = 1;\n```\n\nSecond", true));
    parts = cell->richParts();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[1], card);  // the same card, grown in place
    EXPECT_EQ(card->rebuilds(), rebuilds);
    auto* last = qobject_cast<HVAITailTextView*>(parts[2]);
    ASSERT_NE(last, nullptr);
    // Only the last part changes. Its view survives and takes " and third" as one append, which is
    // what makes the new words fade in.
    cell->configure(Assistant("First part.\n\n```c\nint x = 1;\n```\n\nSecond and third", true));
    EXPECT_EQ(cell->richParts()[2], last);
    EXPECT_EQ(last->appends(), 1);
    EXPECT_TRUE(last->isFading());
    // Fewer blocks: the surplus goes; a table replaces a text view.
    cell->configure(Assistant("only\n\n| a | b |\n|---|---|\n| 1 | 2 |"));
    ASSERT_EQ(cell->richParts().size(), 2);
    EXPECT_EQ(cell->richParts()[1]->objectName(), "richTable");
}

TEST(MessageCell, LinksOpenCodeAndFiles) {
    HVAIMessageCell cell;
    QStringList opened;
    // Both callbacks write to one list, so the final comparison shows which links opened
    // something, and in what order.
    cell.showCode = [&](const QString& s, const QString& l) { opened << l + ":" + s; };
    cell.openFile = [&](const QString& p, int line) { opened << QStringLiteral("%1@%2").arg(p).arg(line); };
    // The second block names no language, which the callback later receives as "code".
    cell.configure({{"role", "user"}, {"rowID", "u"}, {"content", "```objc\nNSLog(@\"1\");\n```\nand\n```\nx"}});
    ASSERT_EQ(cell.codeBlocks().size(), 2);
    EXPECT_TRUE(cell.body()->toPlainText().startsWith("OBJC\n"));
    // The index counts from 0, so 1 opens the second block. The values 2 and -1 are out of range:
    // the link is still taken as handled, but nothing opens.
    EXPECT_TRUE(cell.handleLink("holvane-ai://code?index=1"));
    EXPECT_TRUE(cell.handleLink("holvane-ai://code?index=2"));
    EXPECT_TRUE(cell.handleLink("holvane-ai://code?index=-1"));
    // The reference is percent-decoded to a:b.m:42 and split at the last colon, so a colon in the
    // file name survives. A reference without a colon is handled but opens nothing.
    EXPECT_TRUE(cell.handleLink("holvane-ai://file?ref=a%3Ab.m:42"));
    EXPECT_TRUE(cell.handleLink("holvane-ai://file?ref=nocolon"));
    // False tells the caller that the link is not one of the cell's own.
    EXPECT_FALSE(cell.handleLink("https://example.com"));
    EXPECT_EQ(opened, (QStringList{"code:x\n", "a:b.m@42"}));
}

TEST(MessageCell, FoldsDetailsAndClock) {
    // This test writes the preference further down, and a stored value could outlast a run, so it
    // starts by clearing it.
    fw::Defaults::standard().remove("chat.autoExpandThinking");
    HVAIMessageCell cell;
    QVariantMap fold{{"role", "process"}, {"rowID", "process-c"}, {"foldID", "c"}, {"foldTitle", "读取文件 · 进行中"},
                     {"expanded", false}, {"content", "detail"},
                     {"processRecord", QVariantMap{{"name", "read_file"}}}};
    cell.configure(fold);
    EXPECT_TRUE(cell.collapsed());
    EXPECT_TRUE(cell.body()->isHidden());
    // A collapsed row does not just hide its body: the detail text is not even set until the row
    // opens.
    EXPECT_EQ(cell.body()->toPlainText(), "");
    fold["expanded"] = true;
    cell.configure(fold);
    EXPECT_EQ(cell.body()->toPlainText(), "detail");
    EXPECT_EQ(cell.detailHeight(), 22);
    EXPECT_EQ(cell.body()->richText().attributesAt(0).font->family(), fw::ui::monospacedSystemFont(12).family());
    // A line break after every 40 characters turns 4000 into 100 lines. The detail height is
    // capped at 300 and the rest scrolls.
    fold["content"] = QString(4000, 'x').replace(QRegularExpression("(.{40})"), "\\1\n");
    cell.configure(fold);
    EXPECT_EQ(cell.detailHeight(), 300);
    EXPECT_TRUE(cell.detailScrolls());

    QVariantMap header = fold;
    // The copy still has expanded set to true, but a group header has no body of its own, since
    // its tools are separate rows, so the cell stays collapsed.
    header.remove("processRecord");
    header["groupHeader"] = true;
    cell.configure(header);
    EXPECT_TRUE(cell.collapsed());

    // The clock refresh changes the title without a full configure, but must also update the
    // stored message, or the cell would hold an outdated row.
    QVariantMap timed = fold;
    timed["foldTitle"] = "读取文件 · 进行中 · 1.0 秒";
    cell.refreshClock(timed);
    EXPECT_EQ(cell.renderedMessage(), timed);
    EXPECT_EQ(cell.foldHeader()->toolTip(), "读取文件 · 进行中 · 1.0 秒");

    // Up to 999 characters the count is written out, and from 1000 on it is shortened to 1.0K. The
    // live flag picks the wording for thinking that is still arriving.
    QVariantMap thinking{{"role", "process"}, {"rowID", "summary-a"}, {"foldID", "summary-a"}, {"expanded", true},
                         {"content", QString(999, 'y')}, {"thinkingLive", true}};
    cell.configure(thinking);
    EXPECT_TRUE(cell.foldHeader()->text().startsWith("正在接收思考 · 999 字"));
    ASSERT_EQ(cell.foldMenu().size(), 2u);
    // The entry is checked although the preference was removed above, so an unset value counts as
    // on. Running the handler flips it and stores false.
    EXPECT_TRUE(cell.foldMenu()[1].checked);
    cell.foldMenu()[1].handler();
    EXPECT_FALSE(fw::Defaults::standard().boolean("chat.autoExpandThinking"));
    thinking["content"] = QString(1000, 'y');
    thinking["thinkingLive"] = false;
    cell.configure(thinking);
    EXPECT_TRUE(cell.foldHeader()->text().startsWith("思考 / 摘要 · 1.0K 字"));
}

TEST(MessageCell, ExportButtonAndLiveStatus) {
    HVAIMessageCell cell;
    // An export is offered only when the result has both an available archive and a job id.
    // Configuring the same cell again with zipAvailable false must clear the job, or a reused cell
    // would keep offering the earlier one.
    QVariantMap row{{"role", "process"}, {"rowID", "p"}, {"foldID", "p"},
                    {"processRecord", QVariantMap{{"name", "binary_inspect"},
                                                  {"result", QVariantMap{{"zipAvailable", true}, {"jobID", "J"}}}}}};
    cell.configure(row);
    EXPECT_EQ(cell.exportJob(), "J");
    row["processRecord"] = QVariantMap{{"name", "binary_inspect"}, {"result", QVariantMap{{"zipAvailable", false}, {"jobID", "J"}}}};
    cell.configure(row);
    EXPECT_EQ(cell.exportJob(), "");

    cell.configure({{"role", "process"}, {"rowID", "live-status"}, {"processing", true}});
    HVAIShimmerLabel* label = cell.processingLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "正在响应");
    cell.configure({{"role", "process"}, {"rowID", "live-status"}, {"processing", true}, {"content", "正在分析"}});
    // The same label object is kept between updates and only its text changes.
    EXPECT_EQ(cell.processingLabel(), label);
    EXPECT_EQ(label->text(), "正在分析");
}

TEST(MessageCell, TableBlockShowsItsCells) {
    QWidget window;
    window.resize(700, 600);
    auto* cell = new HVAIMessageCell(&window);
    cell->resize(700, 500);
    window.show();
    cell->configure({{"role", "assistant"}, {"rowID", "t"}, {"content", "| 文件 | 变更 |\n|---|---|\n| a | b |\n"}});
    // Pending layout events must run first, since the checks below read real sizes and visibility.
    QApplication::processEvents();
    ASSERT_EQ(cell->richParts().size(), 1);
    QWidget* table = cell->richParts()[0];
    QStringList texts;
    for (auto* v : table->findChildren<HVAIRichTextView*>()) {
        EXPECT_TRUE(v->isVisible());
        EXPECT_GT(v->height(), 10);
        texts << v->toPlainText();
    }
    // The cells are found in the order they were added to the table: the header first, then the
    // body row from left to right.
    EXPECT_EQ(texts, (QStringList{"文件", "变更", "a", "b"}));
    EXPECT_GT(table->height(), 60);
    // Saves a picture of the window in the build directory for looking at by eye; the test result
    // does not depend on it.
    window.grab().save(QStringLiteral(FERNWICK_BINARY_DIR "/table-cell.png"));
}
