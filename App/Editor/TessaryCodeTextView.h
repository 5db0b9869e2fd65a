#pragma once
// The code text view of the editor and its helpers:
// * TessaryCodeTextView: the text view; a paste keeps the point where it
//   began at the same height on screen, and the view paints the line-number
//   band in its left margin on every redraw.
// * TessaryGutter: the painter of that band (numbers and issue dots); it is
//   not a widget of its own, the text view calls it while drawing.
// * TessaryDiagnosticLayoutManager: the short flash behind the lines of a
//   diagnostic the user jumped to.
// Offsets outside the text view are UTF-16 units of the file's text (model
// offsets); only U+000A ends a line. The view's document may hold more: a
// line longer than kLongLineLength is shown as pieces of a few thousand
// units, one block each, so that an edit lays out one piece and not the
// whole line. The breaks between pieces are no characters of the file; the
// view maps between both kinds of offsets (toModel/toView).

#include "App/Editor/FWKLineIndex.h"
#include "Platform/UIKit/Controls.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMimeData>
#include <QPointer>
#include <QTextBlock>
#include <QTextLayout>

#include <atomic>
#include <memory>

namespace fwk {

class TessaryCodeTextView;

class TessaryGutter {
public:
    // Width of the number band and the left inset of the text that holds it.
    static constexpr int kBandWidth = 44;
    static constexpr int kTextInset = 48;

    QPointer<TessaryCodeTextView> textView;
    // 1-based line -> severity text; a text containing "error" paints red.
    QHash<quint64, QString> issues;
    const FWKLineIndex* index = nullptr;  // the editor's index of the text shown

    void setNeedsDisplay();
    void setHidden(bool hidden);
    bool isHidden() const { return hidden_; }
    // Paints the band into painter, in the coordinates of the text view's
    // margin area (x0 = 0 is the left edge of the view).
    void drawLineNumbers(QPainter& painter, const QRect& area);

    // What the last paint drew: (line, y) of every number and the lines
    // that got a dot, red ones marked by "error". Tests read it.
    struct Painted {
        int line;
        int y;
    };
    QList<Painted> paintedNumbers;
    QHash<quint64, bool> paintedDots;  // line -> red

private:
    bool hidden_ = false;
};

class TessaryDiagnosticLayoutManager {
public:
    explicit TessaryDiagnosticLayoutManager(TessaryCodeTextView* view) : view_(view) {}
    struct Range {
        qsizetype location = 0;
        qsizetype length = 0;
        bool operator==(const Range&) const = default;
    };
    // Stores the range; a range that ends beyond the text is kept but not
    // shown. Length 0 removes the flash.
    void setFlashRange(Range range);
    Range flashRange() const { return flash_; }
    // Whether a flash is painted right now.
    bool flashShown() const;

private:
    TessaryCodeTextView* view_;
    Range flash_;
};

// Lines longer than this (UTF-16 units) are shown without colours, as
// pieces of kLongLinePiece units (the last one shorter).
inline constexpr int kLongLineLength = 10000;
inline constexpr int kLongLinePiece = 4096;

class TessaryCodeTextView : public fw::ui::TextView {
    Q_OBJECT
public:
    explicit TessaryCodeTextView(QWidget* parent = nullptr);
    ~TessaryCodeTextView() override;

    TessaryGutter* lineNumbers = nullptr;  // not owned
    std::atomic<quint64> pasteRevision{0};
    TessaryDiagnosticLayoutManager& layoutManager() { return layoutManager_; }

    // The view's text with line feeds for block ends; the text of a file
    // round-trips exactly through setModelText/modelText.
    void setModelText(const QString& text);
    // Wrapping as asked, except while a line is longer than kLongLineLength:
    // such a line is laid out unwrapped.
    void setWraps(bool wraps);
    bool wrapsLines() const { return lineWrapMode() != NoWrap; }
    QString modelText() const;
    // Inserts text of a file at the caret (replacing the selection), as one
    // undo step, keeping carriage returns and literal separators exact.
    void insertModelText(const QString& text);
    // Whether some line of text is longer than kLongLineLength, and the text
    // with each such line blanked (same length): what the highlighter reads,
    // since such lines are shown plain anyway.
    static bool hasLongLine(const QString& text);
    static QString withoutLongLines(const QString& text);

    // Vertical content offset in points, and setting it.
    double contentOffsetY() const;
    void setContentOffsetY(double y);
    // The top of the line holding offset, in content points.
    double caretY(qsizetype offset) const;
    double contentHeight() const;
    // Per-block formats of one highlighting pass (syntax colours and marks).
    void applyFormats(const QList<QTextLayout::FormatRange>& ranges);
    void setSelectionRange(qsizetype location, qsizetype length);
    // The selection in model offsets.
    struct ModelRange {
        qsizetype location = 0;
        qsizetype length = 0;
    };
    ModelRange modelSelection() const;
    // Offsets of the view's document and of the file's text. A position on
    // either side of a piece break maps to the same model offset; a model
    // offset at a piece break maps to the start of the later piece.
    qsizetype toModel(int viewPosition) const;
    int toView(qsizetype modelPosition) const;
    // Length of the file's text shown.
    qsizetype modelLength() const;
    // Whether block continues the line of the block before it.
    static bool continuesLine(const QTextBlock& block);
    // Number of piece breaks in the view's document.
    int pieceBreakCount() const { return int(pieceBreaks_.size()); }

    bool dragging = false;
    // The whole paste through our own path (tests call it directly).
    void pasteText(const QString& text);

    // Geometry for the gutter painter.
    struct VisibleLine {
        qsizetype position;  // model offset of the block start
        int top;             // y in the margin area
        bool firstLine;      // starts a line (not a wrapped continuation)
    };
    QList<VisibleLine> visibleLines() const;

protected:
    // Shows text as a whole (no undo step); longLine: whether hasLongLine(text).
    void setShownText(const QString& text, bool longLine);
    QString modelTextBetween(int from, int to) const;
    QMimeData* createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData* source) override;
    void resizeEvent(QResizeEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;

private:
    friend class TessaryDiagnosticLayoutManager;
    void updateFlash();
    void applyWrapping();
    void checkLongLines();
    // Keeps pieceBreaks_ in step with a change of the document.
    void trackPieceBreaks(int position, int removed, int added);
    // Splits over-long blocks of the lines touching [from, to] (view
    // positions) into pieces and joins pieces that no longer need to be
    // apart (inside the caller's edit block). Without apply nothing
    // changes; either way it says whether there was anything to do.
    bool arrangePieces(int from, int to, bool apply);
    // Inserts text of a file at cursor with its pieces cut, in one edit block.
    void insertArranged(QTextCursor& cursor, const QString& text);
    // The queued arrangement after an edit the view did not make itself.
    void arrangeAfterEdit();
    // View positions of the start and end of the file's line holding block.
    struct LineSpan {
        int start;
        int end;
    };
    LineSpan lineOf(QTextBlock block) const;
    // Where a word move from position ends in the file's text.
    int wordEdge(int position, bool forward) const;
    // Line and word keys on a line shown as pieces; false for Qt's own.
    bool pieceKey(QKeyEvent* e);
    // What is typed never takes over the meaning of a stand-in or a piece
    // break next to the caret.
    void dropBorrowedFormat();
    QList<int> pieceBreaks_;  // view positions of the breaks, ascending
    int dirtyFrom_ = -1;      // view range an edit touched since the last arrangement
    int dirtyTo_ = -1;
    bool arranging_ = false;
    bool arrangeQueued_ = false;
    bool formatsOnly_ = false;  // a change of layout formats, not of characters
    // Whether a piece break was made since the text was last set as a whole:
    // before that none can exist, and reading the text need not look.
    bool piecesMade_ = false;
    bool wrapsWanted_ = false;
    bool longLines_ = false;
    QElapsedTimer lastDoubleClick_;  // a third click soon after selects the line
    QPoint doubleClickPoint_;
    class Band;
    Band* band_ = nullptr;
    TessaryDiagnosticLayoutManager layoutManager_{this};
};

}  // namespace fwk
