// The editor on screen: a real sample project opened in a window, typing
// that saves, the conflict alert of a file changed on disk, the search
// dialog and snippet sheet, tabs, the file dialog and the keyboard bar.

#include "EditorScreenSupport.h"

#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Symbol.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QScrollArea>

#include <iostream>

using namespace editortest;
using fwk::TessaryEditor;

namespace {

// Drives the editor the way a user does, through key events, clicks, dialogs and notifications,
// and checks the text view, the labels and the file on disk together. A recurring theme is lines
// of megabytes: the view cuts them into pieces, each a text block, while the model text, the caret
// offsets and the saved bytes stay those of the file. Offsets therefore come in two kinds, and the
// tests convert between them or compare both sides. Saving, colouring and removing drafts happen
// later on the main queue, so most checks wait for a condition first. Files are written before the
// editor opens them.
class EditorScreens : public ::testing::Test {
protected:
    void SetUp() override {
        root = copySample("SampleObjectiveC", "Sample",
                          {{"name", "Sample"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}});
        // The canonical path is empty when the copy has produced no folder. Stopping here keeps
        // the tests from working on paths such as /Sample.m.
        ASSERT_FALSE(root.isEmpty());
    }
    // Reads the file again at each call, so a check sees what was saved and nothing the editor
    // holds in memory.
    QString disk(const QString& file) { return QString::fromUtf8(fw::Files::readFile(root + "/" + file)); }
    QString root;
};

// Tells the tabs apart by their accessible names: the opening button of a tab begins with the
// prefix below, its closing button does not and is passed over. The shown tab carries a
// description after the equals sign and the others end right there, as in "打开文件 Sample.m=".
QStringList tabLabels(TessaryEditor* editor) {
    QStringList labels;
    for (QPushButton* button : editor->tabRow->findChildren<QPushButton*>())
        if (button->accessibleName().startsWith(QStringLiteral("打开文件 ")))
            labels << button->accessibleName() + "=" + button->accessibleDescription();
    return labels;
}

}  // namespace

// Follows one file from opening to the saved edit: the labels and buttons at rest, the first
// colouring, a typed line, and the save that comes without any call to save().
TEST_F(EditorScreens, OpeningASampleBuildsTheScreenAndTypingSaves) {
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    ASSERT_TRUE(editor->isViewLoaded());
    EXPECT_EQ(editor->filename(), "Sample.m");
    EXPECT_EQ(editor->editor->modelText(), disk("Sample.m"));
    EXPECT_EQ(editor->language->text(), "OBJECTIVE-C");
    EXPECT_EQ(editor->saved->text(), "已保存于本机");
    EXPECT_EQ(editor->position->text(), "行1·列1");
    EXPECT_EQ(editor->sdkLabel->text(), QStringLiteral("arm64 · SDK 16.4 · iOS 15.0+"));
    EXPECT_EQ(tabLabels(editor), QStringList{"打开文件 Sample.m=当前文件"});
    EXPECT_TRUE(editor->consolePanel->isHidden()) << "no build yet: the feedback panel waits";
    QStringList symbols;
    for (fw::ui::BarButtonItem* item : editor->navigationItem()->rightBarButtonItems()) symbols << item->symbol();
    EXPECT_EQ(symbols, (QStringList{"play.fill", "terminal", "folder", "ellipsis.circle"}));
    EXPECT_EQ(editor->navigationItem()->rightBarButtonItems().first()->menu().size(), 6u);
    EXPECT_TRUE(editor->editorVisible);

    // Colouring is finished some time after the file is shown, so the spans are waited for before
    // the layout is read.
    ASSERT_TRUE(runUntil([&] { return screen.highlighted(); })) << "the first pass colours the file";
    const QTextBlock first = editor->editor->document()->firstBlock();
    // These are the layout's additional formats, kept beside the document. Colours set there do
    // not change the text or add undo steps.
    EXPECT_FALSE(first.layout()->formats().isEmpty()) << "colours reach the text view";
    EXPECT_FALSE(editor->gutter->paintedNumbers.isEmpty());
    screen.screenshot("open");

    screen.typeAtEnd("// 改动\n");
    EXPECT_TRUE(editor->dirty());
    EXPECT_EQ(editor->saved->text(), "正在保存…");
    // Nothing here asks for a save; the editor does it on its own a while after typing. The longer
    // label shown above belongs to the time in between.
    ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }));
    EXPECT_TRUE(disk("Sample.m").endsWith("// 改动\n"));
    EXPECT_EQ(editor->saved->text(), "已保存于本机");
    EXPECT_TRUE(runUntil([&] { return !QFileInfo::exists(root + "/.tessary-draft.json"); }))
        << "the draft queue removes the draft after the save";
    // The caret after the typed line feed is at the start of the new last line.
    const int lines = int(editor->lineIndex.starts().size());
    EXPECT_EQ(editor->position->text(), QStringLiteral("行%1·列1").arg(lines));
}

// Opens a file that is one huge line, edits near its start and returns to an ordinary file.
// Wrapping and colouring have to be switched off for the first and come back for the second.
TEST_F(EditorScreens, ALineOfMegabytesIsShownUnwrappedAndPlainAndSavesExactly) {
    // Minified code: nearly 2 MB on one line without a space, the worst case
    // for wrapping (it once took minutes to open).
    root = copySample("SampleObjectiveC", "LongLine",
                      {{"name", "LongLine"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}});
    QByteArray line;
    while (line.size() < 1900000) line += "a=b+1;c(d,e);";
    // Written before the screen opens, so the file is there when openFile asks for it.
    writeText(root + "/min.js", line + "\n");
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    EXPECT_TRUE(editor->editor->wrapsLines()) << "short lines wrap";
    editor->openFile("min.js");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "min.js"; }));
    EXPECT_FALSE(editor->editor->wrapsLines());
    EXPECT_EQ(editor->editor->modelText(), disk("min.js"));
    // Time in which colouring would have arrived if it were going to; without the wait, an empty
    // list of formats would prove nothing.
    pump(500);
    EXPECT_TRUE(editor->editor->document()->firstBlock().layout()->formats().isEmpty()) << "the long line stays plain";
    QTextCursor cursor = editor->editor->textCursor();
    // Offset 6 lies right behind the first "a=b+1;". The expected text below is cut at the same
    // place: six characters, the typed x, then the rest of the line.
    cursor.setPosition(6);
    editor->editor->setTextCursor(cursor);
    editor->editor->textCursor().insertText("x");
    ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }, 60));
    EXPECT_EQ(disk("min.js"), QString::fromLatin1("a=b+1;x" + line.mid(6) + "\n"));
    screen.screenshot("long-line");

    // Back to a file of short lines: wrapped and coloured again.
    editor->openFile("Sample.m");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "Sample.m"; }));
    EXPECT_TRUE(editor->editor->wrapsLines());
    ASSERT_TRUE(runUntil([&] { return !editor->editor->document()->firstBlock().layout()->formats().isEmpty(); }));
}

namespace {

// A file whose second line is minified code of about 1.9 MB without a space.
QByteArray MinifiedLine() {
    // Returns the long line alone, without a line feed, and callers put their own lines around it.
    // The unit has 13 characters and is added until 1900000 is reached, so the result is 146154
    // units or 1900002 characters. Places that are a multiple of 13 are the start of a unit, which
    // the tests use.
    QByteArray line;
    while (line.size() < 1900000) line += "a=b+1;c(d,e);";
    return line;
}

// sendEvent delivers at once and straight to the text view, so the effect of the key is there when
// this returns, apart from work the editor queues for later.
void Press(TessaryEditor* editor, Qt::Key key, const QString& text = QString(), Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(editor->editor, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(editor->editor, &release);
}

// The caret in model offsets, as the editor keeps it.
qsizetype Caret(TessaryEditor* editor) { return editor->editor->modelSelection().location; }

// Where Qt's word move from at ends when the text around it is one block:
// what the same key does on a line that is not shown as pieces.
qsizetype WordEdgeOfOneBlock(const QString& text, qsizetype at, bool forward) {
    // Only 400 characters around the place are laid out, since a document with the whole line in
    // one block would be very slow. Words in this text are a few characters long, so the edge lies
    // well inside. For at = 1000 the excerpt starts at 800 and the cursor at 200; a move that ends
    // at 197 gives 997.
    const qsizetype from = std::max<qsizetype>(0, at - 200);
    QTextDocument document(text.mid(from, 400));
    QTextCursor cursor(&document);
    cursor.setPosition(int(at - from));
    cursor.movePosition(forward ? QTextCursor::NextWord : QTextCursor::PreviousWord);
    return from + cursor.position();
}

// The height on screen of the row holding a model offset.
int RowTop(TessaryEditor* editor, qsizetype offset) {
    QTextCursor cursor(editor->editor->document());
    // toView turns the file's offset into the view's position, which is larger by the piece breaks
    // before it.
    cursor.setPosition(editor->editor->toView(offset));
    return editor->editor->cursorRect(cursor).top();
}

// The view's caret moved to the end of the earlier piece, before the break.
void BeforeTheBreak(TessaryEditor* editor) {
    QTextCursor cursor = editor->editor->textCursor();
    // An ASSERT leaves only this helper. The caller goes on, but the failure is recorded and the
    // caret has not been moved.
    ASSERT_TRUE(fwk::TessaryCodeTextView::continuesLine(cursor.block())) << "the step starts at a piece break";
    // The break takes one position in the view and none in the model. One step back therefore
    // changes the block the caret is in, but not its offset in the file.
    cursor.setPosition(cursor.position() - 1);
    editor->editor->setTextCursor(cursor);
}

// The type is a parameter because a double click arrives as an event of its own, not as a second
// press. The release reports no held buttons, as Qt expects once the last one is up.
void Click(QWidget* widget, QPoint at, QEvent::Type type) {
    QMouseEvent press(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

}  // namespace

// Runs a table of edits on one long line, each described as a splice of the expected text, and
// compares the whole model after each. Then it checks the saved file, deletes everything, undoes
// back to the file as read and redoes to the end. The edits sit at and around piece breaks, where
// the view's blocks and the file's lines differ.
TEST_F(EditorScreens, EditsOnAMegabyteLineSaveExactlyAndUndoBackToTheFile) {
    root = copySample("SampleObjectiveC", "LongLineEdits",
                      {{"name", "LongLineEdits"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}});
    const QByteArray original = "head\n" + MinifiedLine() + "\ntail\n";
    writeText(root + "/min.js", original);
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    editor->openFile("min.js");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "min.js"; }));
    // The generated text is plain ASCII, so Latin-1 gives one byte per character and offsets in
    // the bytes equal offsets in the model.
    ASSERT_EQ(editor->editor->modelText().toLatin1(), original);
    // What Qt lays out per key press is one short block, never the line.
    int longest = 0;
    // A block's length includes its separator, so the text of each piece is at least one shorter
    // than the limit checked below.
    for (QTextBlock block = editor->editor->document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length());
    EXPECT_LE(longest, fwk::kLongLineLength);
    EXPECT_FALSE(editor->editor->wrapsLines());

    // The reference copy. It goes through the same edits as plain string operations, without any
    // pieces, and so says what the file must hold.
    QString expected = QString::fromLatin1(original);
    editor->editor->setFocus();
    struct Step {
        const char* what;
        qsizetype at;            // model offset of the caret before the step
        std::function<void()> act;
        // The step as a splice: remove this many characters at this place, then put insert there.
        // Steps that only move the caret or select have 0, 0 and an empty string, which leaves the
        // reference as it is.
        qsizetype removeAt, removeLength;
        QString insert;
        // The selection after the step in the text after it (location,
        // length), where the step is about the caret.
        std::function<std::pair<qsizetype, qsizetype>(const QString&)> selection = nullptr;
    };
    const qsizetype line = 5;  // the long line's first unit
    const int piece = fwk::kLongLinePiece;
    // Keeps the text as it was before any step, for the word edges and line ends worked out while
    // the table is built. They stay right because the steps run from the back, far enough apart
    // not to disturb each other's surroundings.
    const QString text = QString::fromLatin1(original);
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    auto at = [](qsizetype location, qsizetype length = 0) {
        return [location, length](const QString&) { return std::pair{location, length}; };
    };
    // Given the text after the step, because earlier steps have moved or added line feeds by the
    // time a selection is checked.
    auto lineEnd = [](const QString& now, qsizetype from) { return now.indexOf(QLatin1Char('\n'), from); };
    // The actions capture by reference and run later, in the loop below, so the names they use
    // have to live until then. For a step at a piece border, setSelectionRange puts the caret at
    // the start of the later piece; steps about the other side of the break move it there
    // themselves.
    std::vector<Step> steps = {
        {"typing deep in the line", line + 1000003, [&] { Press(editor, Qt::Key_X, "x"); Press(editor, Qt::Key_Y, "y"); },
         line + 1000003, 0, "xy"},
        {"Enter in a piece", line + 700001, [&] { Press(editor, Qt::Key_Return, "\r"); }, line + 700001, 0, "\n"},
        {"Enter right at a piece border", line + 40 * piece, [&] { Press(editor, Qt::Key_Return, "\r"); },
         line + 40 * piece, 0, "\n"},
        {"replacing a search hit", line + 13 * 92308,
         [&] {
             // 92308 units of 13 characters end here, so a unit starts and its first six
             // characters are the query. After the replacement the next hit is behind the R and
             // the seven characters "c(d,e);", hence 1 + 7: from 1200009 to 1200017 in the file.
             editor->editor->setSelectionRange(line + 13 * 92308, 6);
             editor->replaceAndFindNext("a=b+1;", "R");
             EXPECT_EQ(editor->editor->modelSelection().location, line + 13 * 92308 + 1 + 7) << "the next hit";
         },
         line + 13 * 92308, 6, "R"},
        {"a long run inserted by Qt itself", line + 300007,
         [&] { editor->editor->textCursor().insertText(QString(12000, QLatin1Char('w'))); }, line + 300007, 0,
         QString(12000, QLatin1Char('w'))},
        {"Enter in a piece just emptied", line + 60 * piece,
         [&] {
             // Selects from the start of the piece to the end of its block, which is one whole
             // piece and not the file's line. Deleting that leaves an empty row between two
             // breaks.
             QTextCursor cursor = editor->editor->textCursor();
             cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
             editor->editor->setTextCursor(cursor);
             Press(editor, Qt::Key_Backspace);
             // A click away and back into the emptied row, a letter and
             // Enter: the line feed typed there is one of the file.
             const int emptied = editor->editor->textCursor().position();
             cursor.setPosition(emptied - 1);
             editor->editor->setTextCursor(cursor);
             cursor.setPosition(emptied);
             editor->editor->setTextCursor(cursor);
             Press(editor, Qt::Key_K, "k");
             Press(editor, Qt::Key_Return, "\r");
         },
         line + 60 * piece, piece, "k\n"},
        {"Backspace at the start of a piece", line + 20 * piece, [&] { Press(editor, Qt::Key_Backspace); },
         line + 20 * piece - 1, 1, ""},
        {"Delete at the end of a piece", line + 10 * piece,
         [&] {
             // The view's caret at the end of the earlier piece, before the break.
             QTextCursor cursor = editor->editor->textCursor();
             cursor.setPosition(cursor.position() - 1);
             editor->editor->setTextCursor(cursor);
             // The caret now sits before the break, yet its offset is that of the next piece's
             // first character. Delete has to take that character, as removing the break alone
             // would leave the file unchanged.
             ASSERT_EQ(Caret(editor), line + 10 * piece);
             Press(editor, Qt::Key_Delete);
         },
         line + 10 * piece, 1, ""},
        {"a paste of lines and a long run", line + 1500000,
         [&] {
             // Measured before and after the paste at the same offset. The offset stays valid
             // because the new text goes in behind it.
             const int top = RowTop(editor, line + 1500000);
             // Holds a line feed, a carriage return that must stay an ordinary character of its
             // line, and a run long enough to need cutting.
             editor->editor->pasteText("P\nQ\r" + QString(30000, QLatin1Char('z')) + "\n");
             pump(20);
             EXPECT_EQ(RowTop(editor, line + 1500000), top) << "the rows at the paste point stay where they were";
         },
         line + 1500000, 0, "P\nQ\r" + QString(30000, QLatin1Char('z')) + "\n"},
        // Word and line keys act on the file's text, never on a break alone.
        {"Ctrl+Backspace at the start of a piece", line + 30 * piece, [&] { Press(editor, Qt::Key_Backspace, {}, ctrl); },
         WordEdgeOfOneBlock(text, line + 30 * piece, false),
         line + 30 * piece - WordEdgeOfOneBlock(text, line + 30 * piece, false), ""},
        {"Ctrl+Delete at the end of a piece", line + 50 * piece,
         [&] {
             BeforeTheBreak(editor);
             Press(editor, Qt::Key_Delete, {}, ctrl);
         },
         line + 50 * piece, WordEdgeOfOneBlock(text, line + 50 * piece, true) - line - 50 * piece, ""},
        {"Ctrl+Backspace after a word across a break", line + 70 * piece,
         [&] {
             // Builds the word lorem across a break: " lor" goes to the end of the earlier piece,
             // one step on crosses the break, and "em" starts the later piece. The six characters
             // put the caret behind the m. Ctrl+Backspace has to remove all five letters, not only
             // the two after the break, so the blank is what remains.
             QTextCursor cursor = editor->editor->textCursor();
             cursor.setPosition(cursor.position() - 1);
             cursor.insertText(" lor");
             cursor.setPosition(cursor.position() + 1);
             cursor.insertText("em");
             editor->editor->setSelectionRange(line + 70 * piece + 6, 0);
             Press(editor, Qt::Key_Backspace, {}, ctrl);
         },
         line + 70 * piece, 0, " "},
        {"Ctrl+Left at the start of a piece", line + 80 * piece, [&] { Press(editor, Qt::Key_Left, {}, ctrl); }, 0, 0, "",
         at(WordEdgeOfOneBlock(text, line + 80 * piece, false))},
        {"Ctrl+Shift+Right at the end of a piece", line + 90 * piece,
         [&] {
             BeforeTheBreak(editor);
             Press(editor, Qt::Key_Right, {}, ctrl | Qt::ShiftModifier);
         },
         0, 0, "", at(line + 90 * piece, WordEdgeOfOneBlock(text, line + 90 * piece, true) - line - 90 * piece)},
        {"Home deep in the line", line + 1600007, [&] { Press(editor, Qt::Key_Home); }, 0, 0, "", at(line)},
        {"Shift+End deep in the line", line + 1700000, [&] { Press(editor, Qt::Key_End, {}, Qt::ShiftModifier); }, 0, 0,
         "", [&](const QString& now) { return std::pair{line + 1700000, lineEnd(now, line) - line - 1700000}; }},
        {"Shift+Home deep in the line", line + 1650003, [&] { Press(editor, Qt::Key_Home, {}, Qt::ShiftModifier); }, 0, 0,
         "", at(line, 1650003)},
        {"a triple click selects the line and its line feed", line + 1750001,
         [&] {
             // The caret has to be on screen, since the click is aimed at its rectangle and a
             // point outside the viewport would hit nothing.
             editor->editor->ensureCursorVisible();
             pump(20);
             const QPoint point = editor->editor->cursorRect().center() + QPoint(2, 0);
             QWidget* viewport = editor->editor->viewport();
             // Qt takes a press that closely follows a double click at the same place as a triple
             // click. The release that Click sends after each press completes the sequence.
             Click(viewport, point, QEvent::MouseButtonPress);
             Click(viewport, point, QEvent::MouseButtonDblClick);
             Click(viewport, point, QEvent::MouseButtonPress);
         },
         0, 0, "", [&](const QString& now) { return std::pair{line, lineEnd(now, line) + 1 - line}; }},
    };
    // Ctrl+K where the desktop binds it (the offscreen platform binds no key
    // to it): the deletion goes to the end of the file's line.
    const QList<QKeySequence> deleteToEnd = QKeySequence::keyBindings(QKeySequence::DeleteEndOfLine);
    // The table gets this step only if the platform has a key for it; indexing the first binding
    // of an empty list would not be valid.
    if (!deleteToEnd.isEmpty()) {
        const QKeyCombination key = deleteToEnd.first()[0];
        // The key is captured by value because it is a local of this block, and the step runs
        // after the block has ended. The length goes to the line feed of the file: 1900002 −
        // 1800000 = 100002 characters, many pieces beyond the caret's own.
        steps.push_back({"deleting to the end of the line", line + 1800000,
                         [&, key] { Press(editor, key.key(), {}, key.keyboardModifiers()); }, line + 1800000,
                         lineEnd(text, line) - line - 1800000, ""});
    } else {
        std::cout << "no key deletes to the end of a line on this platform\n";
    }
    // Applied from the end of the file backwards, so that each step's model
    // offset is that of the file as it was before the step.
    std::vector<const Step*> order;
    // The addresses are taken after the last push_back. Adding a step later could move the
    // vector's elements and leave these pointers dangling.
    for (const Step& step : steps) order.push_back(&step);
    std::sort(order.begin(), order.end(), [](const Step* a, const Step* b) { return a->at > b->at; });
    for (const Step* step : order) {
        SCOPED_TRACE(step->what);
        editor->editor->setSelectionRange(step->at, 0);
        // Shows that the conversion to the view and back gives the same offset before the step
        // starts, so a failure after it belongs to the step.
        ASSERT_EQ(Caret(editor), step->at);
        step->act();
        pump(20);
        // The splice uses offsets from before all steps. They still fit, as everything done so far
        // lies behind this place.
        expected.replace(step->removeAt, step->removeLength, step->insert);
        // Compares the whole text, so an edit that also changed something far away, or let a piece
        // break into the model, stops the test at its step.
        ASSERT_EQ(editor->editor->modelText(), expected);
        if (step->selection) {
            const auto [location, length] = step->selection(expected);
            EXPECT_EQ(editor->editor->modelSelection().location, location);
            EXPECT_EQ(editor->editor->modelSelection().length, length);
        }
        longest = 0;
        for (QTextBlock block = editor->editor->document()->begin(); block.isValid(); block = block.next())
            longest = std::max(longest, block.length());
        EXPECT_LE(longest, fwk::kLongLineLength) << "edits are cut into pieces too";
    }
    // Saving waits until the editor is no longer dirty, with a minute allowed for a file of this
    // size. The bytes on disk must hold no trace of the pieces.
    ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }, 60));
    EXPECT_EQ(fw::Files::readFile(root + "/min.js"), expected.toLatin1());
    screen.screenshot("long-line-edited");

    // Select all and delete, then undo everything: the file as it was read.
    editor->editor->selectAll();
    Press(editor, Qt::Key_Backspace);
    pump(20);
    EXPECT_EQ(editor->editor->modelText(), QString());
    ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }, 60));
    EXPECT_EQ(fw::Files::readFile(root + "/min.js"), QByteArray());
    int undone = 0;
    // Ends when there is nothing left to undo. The count keeps an undo that always reports success
    // from looping forever, and it is compared with the redo count below.
    while (editor->undo() && undone < 100) {
        ++undone;
        pump(5);
    }
    // The undo passes through edits made by keys, by paste, by Qt's own insertion and by the
    // editor's replace. One of them not recorded, or recorded with a break in it, would show up
    // here.
    EXPECT_EQ(editor->editor->modelText().toLatin1(), original);
    ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }, 60));
    EXPECT_EQ(fw::Files::readFile(root + "/min.js"), original);
    // And forward again to the edited text.
    int redone = 0;
    while (editor->redo() && redone < 100) {
        ++redone;
        pump(5);
    }
    EXPECT_EQ(redone, undone);
    // The last edit was the deletion of everything, so going all the way forward ends at an empty
    // text.
    EXPECT_EQ(editor->editor->modelText(), QString());
}

// Opens five files with long or nearly long lines, types one letter into each and compares the
// saved bytes. Each text is awkward for cutting into pieces in its own way.
TEST_F(EditorScreens, LongLinesOfAnyTextSaveAsTheyWereRead) {
    root = copySample("SampleObjectiveC", "LongLineTexts",
                      {{"name", "LongLineTexts"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}});
    auto repeat = [](const QString& unit, int times) {
        QString text;
        for (int i = 0; i < times; ++i) text += unit;
        return text;
    };
    // An emoji takes two units, so the leading x puts each pair at an odd offset and a cut at an
    // even one would split a pair. The letter goes to 1 + 2 × 4500 = 9001, between two emoji. The
    // carriage returns must not end a line, the Chinese text has no line feed at all, and the last
    // two lie on either side of the length limit.
    const struct {
        const char* what;
        QString text;
        qsizetype typeAt;  // where a letter is typed
    } files[] = {
        {"emoji after an odd start", "x" + repeat(QStringLiteral("\U0001F600"), 9000) + "\nend\n", 1 + 2 * 4500},
        {"carriage returns in the line", repeat(QStringLiteral("ab\rcd"), 5000) + "\r\n", 12345},
        {"CJK with spaces", repeat(QStringLiteral("中文 "), 6000), 17999},
        {"just at the limit", QString(fwk::kLongLineLength, QLatin1Char('k')) + "\n", 5000},
        {"one over the limit", QString(fwk::kLongLineLength + 1, QLatin1Char('k')) + "\n", 4096},
    };
    // One screen serves all files, so each is also opened while another long text is being
    // replaced in the same view.
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    int n = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.what);
        const QString name = QStringLiteral("t%1.txt").arg(++n);
        writeText(root + "/" + name, file.text.toUtf8());
        editor->openFile(name);
        ASSERT_TRUE(runUntil([&] { return editor->filename() == name; }));
        EXPECT_EQ(editor->editor->modelText(), file.text);
        for (QTextBlock block = editor->editor->document()->begin(); block.isValid(); block = block.next()) {
            // The block length counts the separator. A line of exactly the limit may stay in one
            // block, and its length is then one more than the limit.
            ASSERT_LE(block.length(), fwk::kLongLineLength + 1);
            // A block that begins with the second half of a pair would show two broken characters,
            // and an edit beside it could damage the emoji in the file.
            ASSERT_FALSE(!block.text().isEmpty() && block.text().front().isLowSurrogate()) << "a piece starts inside a pair";
        }
        editor->editor->setFocus();
        editor->editor->setSelectionRange(file.typeAt, 0);
        Press(editor, Qt::Key_Q, "q");
        ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }, 60));
        QString expected = file.text;
        expected.insert(file.typeAt, QLatin1Char('q'));
        EXPECT_EQ(fw::Files::readFile(root + "/" + name), expected.toUtf8());
    }
}

// Checks the places where an offset of the file meets the view: colours, the caret label, search
// hits, a copy, a jump from a diagnostic and the line numbers. The piece breaks before a place
// would shift each of them if they were counted.
TEST_F(EditorScreens, PositionsOnAMegabyteLineAreThoseOfTheFile) {
    root = copySample("SampleObjectiveC", "LongLinePlaces",
                      {{"name", "LongLinePlaces"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}});
    QByteArray line = MinifiedLine();
    // Marks to find, the later ones deep in the line and across piece breaks.
    const QList<qsizetype> marks{100, 4090, 600000, 1234567};
    // Eight characters replace eight, so the length of the line and the places of the later marks
    // stay as they are. In the file each mark lies five further on, behind "head" and its line
    // feed.
    for (qsizetype at : marks) line.replace(at, 8, "NEEDLE!!");
    const QByteArray original = "head\n" + line + "\nvar tail = 1;\n";
    writeText(root + "/min.js", original);
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    editor->openFile("min.js");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "min.js"; }));
    ASSERT_GT(editor->editor->pieceBreakCount(), 400);

    // Colours after the long line land on the characters they are for: the
    // keyword "var" opens line 3.
    ASSERT_TRUE(runUntil([&] { return screen.highlighted(); }));
    const QTextBlock last = editor->editor->document()->lastBlock().previous();
    ASSERT_EQ(last.text(), "var tail = 1;");
    ASSERT_TRUE(runUntil([&] { return !last.layout()->formats().isEmpty(); }));
    // The first format covers 0 to 3, exactly the keyword. More than 400 breaks lie before this
    // block, and a start counted without them would colour other characters.
    EXPECT_EQ(last.layout()->formats().first().start, 0);
    EXPECT_EQ(last.layout()->formats().first().length, 3);

    // Caret line and column, set in the view and read back in the label.
    const qsizetype end = 5 + line.size();
    const std::pair<qsizetype, QString> carets[] = {
        {0, "行1·列1"},
        {5, "行2·列1"},
        {5 + 4096, "行2·列4097"},
        {5 + 1500000, "行2·列1500001"},
        {end, QStringLiteral("行2·列%1").arg(line.size() + 1)},
        {end + 1, "行3·列1"},
        {end + 5, "行3·列5"},
    };
    for (const auto& [offset, label] : carets) {
        editor->editor->setSelectionRange(offset, 0);
        EXPECT_EQ(editor->position->text(), label) << offset;
        EXPECT_EQ(Caret(editor), offset);
    }

    // Search hits select the file's text, one after the other.
    editor->editor->setSelectionRange(0, 0);
    for (qsizetype at : marks) {
        editor->findNext("NEEDLE!!", QString());
        EXPECT_EQ(editor->editor->modelSelection().location, 5 + at);
        EXPECT_EQ(editor->editor->modelSelection().length, 8);
        // The view selects exactly the needle, a piece break inside it or not.
        QString selected = editor->editor->textCursor().selectedText();
        // Qt writes a paragraph separator for each block border in a selection. Taking it out
        // leaves the characters of the file, whether or not a break falls inside the mark.
        selected.remove(QChar(QChar::ParagraphSeparator));
        EXPECT_EQ(selected, "NEEDLE!!") << at;
    }

    // A copy across many pieces is the file's text, without breaks.
    editor->editor->setSelectionRange(5 + 3000, 50000);
    editor->editor->copy();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromLatin1(line.mid(3000, 50000)));

    // A diagnostic deep in the line, reached from another file as the
    // diagnostics page does: the caret lands on its column and it is shown.
    editor->openFile("Sample.m");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "Sample.m"; }));
    editor->editor->setSelectionRange(20, 0);
    EXPECT_EQ(editor->editor->textCursor().position(), 20) << "a file of short lines is shown one to one";
    editor->jumpToDiagnostic({{"file", "min.js"}, {"line", 2}, {"column", 1234568}, {"message", "expected ';'"}});
    // Waits for the caret as well as the name, because the file may be shown before the jump has
    // placed the caret.
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "min.js" && Caret(editor) == 5 + 1234567; }, 30));
    EXPECT_EQ(editor->position->text(), "行2·列1234568");
    pump(100);
    const QRect caret = editor->editor->cursorRect();
    EXPECT_TRUE(editor->editor->viewport()->rect().intersects(caret)) << "the caret's piece is scrolled into view";
    EXPECT_TRUE(editor->editor->layoutManager().flashShown());
    screen.screenshot("long-line-jump");
    // The band numbers lines of the file: a piece after the first one of
    // line 2 gets no number of its own.
    auto numbers = [&] {
        // The gutter's list describes its last paint, so the view is painted after the scroll
        // before the list is read.
        editor->editor->viewport()->repaint();
        pump(20);
        QList<int> lines;
        for (const auto& painted : editor->gutter->paintedNumbers) lines << painted.line;
        return lines;
    };
    EXPECT_EQ(numbers(), QList<int>{}) << "amid line 2";
    editor->editor->setContentOffsetY(0);
    EXPECT_EQ(numbers(), (QList<int>{1, 2}));
    // A value far beyond the text, which brings the view to its end. Number 4 there is the empty
    // line after the final line feed.
    editor->editor->setContentOffsetY(1e9);
    EXPECT_EQ(numbers(), (QList<int>{3, 4}));
    screen.screenshot("long-line-end");
}

// Sends one file with carriage returns, a paragraph separator and the characters they are drawn as
// through opening, typing, pasting, saving and copying. After each stage the bytes have to be
// those of the file plus the edit.
TEST_F(EditorScreens, SeparatorsAndTheirLookAlikesSaveAsTheyWereRead) {
    // Carriage returns are shown as their control picture and a paragraph
    // separator as a pilcrow; the pictures, pilcrows and separators a file
    // holds literally must come back as themselves.
    // A project of its own: the tabs it leaves open stay with it.
    root = copySample("SampleObjectiveC", "Separators",
                      {{"name", "Separators"}, {"package", false}, {"sources", QVariantList{"Sample.m"}}});
    const QByteArray bytes = QStringLiteral("// a\r\nint x; // \u2029 para\n// pic \u240D lit \u00B6 pilcrow\r\n").toUtf8();
    writeText(root + "/seps.m", bytes);
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    editor->openFile("seps.m");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "seps.m"; }));
    EXPECT_EQ(editor->editor->modelText().toUtf8(), bytes);

    // Typed right after a shown carriage return: key presses take no part of
    // the stand-in's meaning. Then a paste holding every kind once more.
    QTextCursor cursor = editor->editor->textCursor();
    // Offset 4 is the carriage return, so 5 is between it and the line feed. The typed letter and
    // blank end up there and split the pair: "\ry \n" in the expected text.
    cursor.setPosition(5);
    editor->editor->setTextCursor(cursor);
    for (const auto& [key, text] : {std::pair{Qt::Key_Y, QStringLiteral("y")}, std::pair{Qt::Key_Space, QStringLiteral(" ")}}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QApplication::sendEvent(editor->editor, &press);
    }
    cursor = editor->editor->textCursor();
    cursor.movePosition(QTextCursor::End);
    editor->editor->setTextCursor(cursor);
    // The pasted text holds a real separator and a real carriage return beside literal copies of
    // the picture and the pilcrow. Only the first two are shown by other characters, and on saving
    // each must go back to what it was.
    editor->editor->pasteText(QStringLiteral("p\u2029q\u240Dr\rs\u00B6"));
    ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }, 60));
    const QByteArray expected =
        QStringLiteral("// a\ry \nint x; // \u2029 para\n// pic \u240D lit \u00B6 pilcrow\r\np\u2029q\u240Dr\rs\u00B6").toUtf8();
    EXPECT_EQ(fw::Files::readFile(root + "/seps.m"), expected);

    // The same once more from the file as saved, and after undoing the paste.
    editor->openFile("Sample.m");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "Sample.m"; }));
    editor->openFile("seps.m");
    ASSERT_TRUE(runUntil([&] { return editor->filename() == "seps.m"; }));
    EXPECT_EQ(editor->editor->modelText().toUtf8(), expected);
    // The copy is pasted over the very selection it came from, so a character changed on the way
    // to the clipboard or back would alter the text.
    editor->editor->selectAll();
    editor->editor->copy();
    editor->editor->paste();
    EXPECT_EQ(editor->editor->modelText().toUtf8(), expected) << "copy and paste keep what the view shows";
}

// Lets another program write the open file, then types. The editor's save finds content it did not
// read and asks instead of overwriting; choosing to keep the edit saves it and puts the other text
// into a backup.
TEST_F(EditorScreens, AFileChangedOnDiskAsksOnceAndKeepsBothVersions) {
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    // Written after the screen has opened, so the editor still works from the earlier content and
    // the two versions really differ.
    writeText(root + "/Sample.m", "// 另一个程序写的\n");
    screen.typeAtEnd("// 我的\n");
    ASSERT_TRUE(runUntil([&] { return editor->conflictPending(); }));
    EXPECT_EQ(editor->saved->text(), "外部修改冲突 · 当前编辑已保留");
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "文件出现外部修改");
    EXPECT_EQ(screen.presenter.top()->actions, (QStringList{"保留我的修改", "另存当前内容并重新载入", "继续检查"}));
    EXPECT_EQ(screen.presenter.top()->actionStyles, (QStringList{"destructive", "default", "cancel"}));
    const int shown = screen.presenter.count();
    // While the question is open a further save fails quietly. Automatic saves would otherwise
    // pile one alert on the other.
    EXPECT_FALSE(editor->save());
    EXPECT_EQ(screen.presenter.count(), shown) << "the alert is shown once";

    ASSERT_TRUE(screen.presenter.tap("保留我的修改"));
    ASSERT_TRUE(runUntil([&] { return !editor->dirty(); }));
    EXPECT_TRUE(disk("Sample.m").endsWith("// 我的\n"));
    // The backup's name begins with a dot, and QDir lists such files only when Hidden is asked
    // for.
    const QStringList backups = QDir(root).entryList({".tessary-conflict-*.bak"}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(disk(backups.first()), "// 另一个程序写的\n");
}

// Takes the search dialog through replacing all and a search without a match, then undoes the
// replacement from the snippet sheet. Text view and disk are compared after both changes.
TEST_F(EditorScreens, SearchDialogReplacesThroughTheTextViewAndSnippetUndoRestores) {
    writeText(root + "/notes.m", "foo bar foo\n");
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    editor->openFile("notes.m");
    pump();
    editor->search();
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "查找与替换");
    EXPECT_EQ(screen.presenter.top()->fields, (QStringList{"查找", "替换为（可留空）"}));
    EXPECT_EQ(screen.presenter.top()->actions, (QStringList{"查找下一个", "替换并查找下一个", "全部替换", "取消"}));
    screen.presenter.fill(0, "foo");
    screen.presenter.fill(1, "x");
    ASSERT_TRUE(screen.presenter.tap("全部替换"));
    pump();
    EXPECT_EQ(editor->editor->modelText(), "x bar x\n");
    // Read without waiting for the dirty flag: the replacement saves as part of the action and
    // does not rely on the delayed save after typing.
    EXPECT_EQ(disk("notes.m"), "x bar x\n") << "replace all saves at once";
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "替换完成");
    EXPECT_EQ(screen.presenter.top()->message, "已替换 2 处，可在编辑工具中撤销。");
    screen.presenter.tap("好");
    pump();

    editor->search();
    EXPECT_EQ(screen.presenter.fieldText(0), "foo") << "the dialog remembers the last query";
    screen.presenter.fill(0, "nothing");
    screen.presenter.tap("查找下一个");
    pump();
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->message, "没有匹配内容");
    screen.presenter.tap("好");
    pump();

    editor->suggestions();
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->actions,
              (QStringList{"撤销", "重做", "Logos Hook", "Objective-C 方法", "for 循环", "if 条件", "import", "取消"}));
    // Both places are restored by this one tap, and the restored text is on disk after the pump as
    // well.
    screen.presenter.tap("撤销");
    pump();
    EXPECT_EQ(editor->editor->modelText(), "foo bar foo\n") << "one undo step undoes the whole replacement";
    EXPECT_EQ(disk("notes.m"), "foo bar foo\n");
}

// Creates a file through the dialog, tries the names it refuses, and closes tabs until none is
// left. The steps share one editor, so the tabs opened earlier decide which one is shown next.
TEST_F(EditorScreens, TabsSwitchAndCloseAndTheFileDialogAddsASource) {
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    editor->fileDialog(false);
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "新建文件");
    EXPECT_EQ(screen.presenter.fieldText(0), "Helper.m");
    ASSERT_TRUE(screen.presenter.tap("保存"));
    pump();
    EXPECT_EQ(editor->filename(), "Helper.m");
    // The new file is added behind the existing source, and its tab becomes the current one.
    EXPECT_EQ(fwk::Config(root).value("sources").toList(), (QVariantList{"Sample.m", "Helper.m"}));
    EXPECT_EQ(tabLabels(editor), (QStringList{"打开文件 Sample.m=", "打开文件 Helper.m=当前文件"}));

    // Names the dialog refuses, each with its own alert.
    struct Case { bool rename; QString name; QString title; };
    for (const Case& c : {Case{false, "a/b.m", "名称有误"}, Case{false, "..", "名称有误"},
                          Case{false, "Sample.m", "文件已存在"}}) {
        // Calls the dialog's save step directly, so that each name needs no typing into a new
        // dialog. The two dots would name the parent folder, and the last name belongs to the
        // sample that is already there.
        editor->fileDialogSave(c.rename, c.name);
        ASSERT_TRUE(screen.presenter.top()) << c.name.toStdString();
        EXPECT_EQ(screen.presenter.top()->title, c.title) << c.name.toStdString();
        screen.presenter.tap("好");
        pump();
    }
    editor->openFile("control");
    pump();
    // The rename applies to the shown file, which is why control is opened first.
    editor->fileDialogSave(true, "control2");
    ASSERT_TRUE(screen.presenter.top());
    EXPECT_EQ(screen.presenter.top()->title, "固定配置名称");
    screen.presenter.tap("好");
    pump();

    // Closing the shown tab shows its neighbour; the last one leaves the empty editor.
    for (QPushButton* button : editor->tabRow->findChildren<QPushButton*>())
        if (button->accessibleName() == QStringLiteral("关闭文件标签 control")) button->click();
    pump();
    EXPECT_EQ(editor->filename(), "Helper.m");
    // Helper.m is the shown tab and Sample.m takes its place; closing that one too leaves no file,
    // and the labels change to their empty wording.
    editor->closeFile("Helper.m");
    editor->closeFile("Sample.m");
    pump();
    EXPECT_TRUE(editor->filename().isEmpty());
    EXPECT_EQ(editor->language->text(), "没有打开的文件");
    EXPECT_EQ(editor->saved->text(), "点击文件夹选择文件");
    EXPECT_EQ(editor->position->text(), "行0·列0");
    EXPECT_TRUE(editor->editor->isReadOnly());
    EXPECT_FALSE(editor->closeAllButton->isEnabled());
    // The read-only flag stops typing but not a call made by code, so the symbol bar has to refuse
    // by itself when no file is open.
    editor->symbol(";");
    EXPECT_TRUE(editor->editor->modelText().isEmpty()) << "no symbol goes into the empty editor";
}

// Checks the symbol buttons and then posts keyboard frames as the platform would. Only a keyboard
// that is docked at the bottom and tall enough takes the place of the status and console panels.
TEST_F(EditorScreens, KeyboardBarInsertsSymbolsAndADockedKeyboardHidesThePanels) {
    Screen screen(root);
    TessaryEditor* editor = screen.editor;
    QStringList labels;
    for (QPushButton* button : editor->symbolScroll->widget()->findChildren<QPushButton*>()) labels << button->accessibleName();
    EXPECT_EQ(labels, (QStringList{"插入 ⇥", "插入 {", "插入 }", "插入 (", "插入 )", "插入 ;", "插入 \"", "插入 #"}));
    // Symbols go in at the kept selection, set here to the start of the file. The second one lands
    // behind the four blanks of the first, so the selection moves on with each insertion.
    editor->selection = {0, 0};
    editor->symbol("⇥");
    editor->symbol(";");
    EXPECT_TRUE(editor->editor->modelText().startsWith("    ;#import")) << "the tab symbol inserts four spaces";

    // The console panel is hidden while there is no build. It is shown first, so that the keyboard
    // cases below can observe it disappearing.
    editor->logVisible = true;
    editor->updateLogVisibility();
    EXPECT_FALSE(editor->consolePanel->isHidden());
    EXPECT_EQ(editor->logToggleItem->accessibleName(), "隐藏构建日志");
    editor->editor->setFocus();
    const QRect windowRect = screen.window.rect();
    auto post = [&](const QString& name, const QRect& frame) {
        fw::NotificationCenter::defaultCenter().post(name, {}, {{fwk::kKeyboardFrameEndKey, frame}});
        pump();
    };
    struct Case { QString what; QString name; QRect frame; bool visible; };
    // The docked frame reaches the window's lower edge and is 300 high. The floating one has the
    // same size but ends above the edge, and the shortcut bar touches the edge but is just 30
    // high, so both leave the panels where they are.
    const Case cases[] = {
        {"docked", fwk::kKeyboardWillChangeFrame, QRect(0, windowRect.height() - 300, windowRect.width(), 300), true},
        {"floating", fwk::kKeyboardWillChangeFrame, QRect(0, 100, windowRect.width(), 300), false},
        {"shortcut bar", fwk::kKeyboardWillChangeFrame, QRect(0, windowRect.height() - 30, windowRect.width(), 30), false},
        {"hidden", fwk::kKeyboardWillHide, QRect(), false},
    };
    for (const Case& c : cases) {
        // Focus is given again for each case, since a keyboard frame counts only while the editor
        // is the one being edited.
        editor->editor->setFocus();
        post(c.name, c.frame);
        EXPECT_EQ(editor->keyboardVisible, c.visible) << c.what.toStdString();
        EXPECT_EQ(editor->statusPanel->isHidden(), c.visible) << c.what.toStdString();
        EXPECT_EQ(editor->consolePanel->isHidden(), c.visible) << c.what.toStdString();
        EXPECT_EQ(editor->dismissKeyboardItem->accessibleName(), c.visible ? "收起键盘" : "展开键盘") << c.what.toStdString();
    }
    // A keyboard raised for another field while the editor does not edit is not ours.
    editor->editor->clearFocus();
    // The same docked frame that hid the panels before. Only the focus differs, so the focus
    // decides.
    post(fwk::kKeyboardWillChangeFrame, cases[0].frame);
    EXPECT_FALSE(editor->keyboardVisible);
}

// Opens a project in different states and checks which file is shown first. A draft goes before
// the saved tabs, the tabs before the manifest's sources, and the folder is looked at last.
TEST(EditorFirstFile, DraftThenWorkspaceThenManifestThenFolder) {
    struct Case {
        const char* what;
        QMap<QString, QByteArray> files;
        QString expected;
        bool dirty;
    };
    // Five entries of which two survive: the second a.m is a duplicate, one path is absolute and
    // one climbs out of the project. The selected name is not among the tabs, so the first tab,
    // b.m, is shown.
    const QByteArray workspace = R"({"opened":["b.m","a.m","a.m","/etc/hosts","../x.m"],"selected":"zzz.m","positions":{}})";
    // An earlier stage wins even when it leads to nothing. A source that does not exist yet leaves
    // the editor empty although a.m is there, and a workspace without tabs does the same despite
    // its selected entry. Only sources that are all unusable let the folder decide.
    const Case cases[] = {
        {"manifest source that does not exist yet", {{"Quillfold.json", R"({"sources":["new.m"]})"}, {"a.m", "a"}}, "", false},
        {"manifest without usable sources", {{"Quillfold.json", R"({"sources":["/abs.m","../up.m"]})"}, {"A.M", "x"}, {"c.c", "c"}},
         "c.c", false},
        {"workspace with no tabs wins over the manifest",
         {{"Quillfold.json", R"({"sources":["a.m"]})"}, {"a.m", "a"}, {".tessary-workspace.json", R"({"opened":[],"selected":"a.m"})"}},
         "", false},
        {"workspace tabs, bad entries dropped", {{"a.m", "a"}, {"b.m", "b"}, {".tessary-workspace.json", workspace}}, "b.m", false},
        {"a draft wins over the workspace",
         {{"a.m", "a"}, {"b.m", "b"}, {".tessary-workspace.json", workspace},
          {".tessary-draft.json", R"({"file":"a.m","text":"draft","base":"YQ=="})"}},
         "a.m", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a folder of its own, First1, First2 and so on, because files written for
        // one case would change the choice in the next.
        const QString root = QDir(fwk::Projects()).filePath(QStringLiteral("First%1").arg(++n));
        for (auto it = c.files.begin(); it != c.files.end(); ++it) writeText(root + "/" + it.key(), it.value());
        Screen screen(QFileInfo(root).canonicalFilePath());
        EXPECT_EQ(screen.editor->filename(), c.expected) << c.what;
        // Only text restored from a draft counts as unsaved. Files read from disk are shown as
        // they are.
        EXPECT_EQ(screen.editor->dirty(), c.dirty) << c.what;
        if (c.expected.isEmpty()) EXPECT_EQ(screen.editor->language->text(), "没有打开的文件") << c.what;
        if (c.dirty) EXPECT_EQ(screen.editor->editor->modelText(), "draft") << c.what;
        if (QByteArray(c.what).startsWith("workspace tabs")) EXPECT_EQ(screen.editor->opened(), (QStringList{"b.m", "a.m"}));
    }
}
