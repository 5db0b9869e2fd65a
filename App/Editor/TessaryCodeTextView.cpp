#include "App/Editor/TessaryCodeTextView.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/Style.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace fwk {

namespace {

// A carriage return would end a block of the view's document and come back
// as a line feed; it is shown as its control picture instead, one unit for
// one unit, so offsets stay those of the file.
constexpr char16_t kCarriageReturnPicture = 0x240D;

}  // namespace

// ------------------------------------------------------------ the band widget

class TessaryCodeTextView::Band : public QWidget {
public:
    explicit Band(TessaryCodeTextView* view) : QWidget(view), view_(view) {}

protected:
    void paintEvent(QPaintEvent*) override {
        if (!view_->lineNumbers || view_->lineNumbers->isHidden()) return;
        QPainter painter(this);
        view_->lineNumbers->drawLineNumbers(painter, rect());
    }

private:
    TessaryCodeTextView* view_;
};

// ------------------------------------------------------------ gutter

void TessaryGutter::setNeedsDisplay() {
    if (textView) {
        textView->viewport()->update();
        if (auto* band = textView->findChild<QWidget*>(QStringLiteral("TessaryGutterBand"))) band->update();
    }
}

void TessaryGutter::setHidden(bool hidden) {
    hidden_ = hidden;
    setNeedsDisplay();
}

void TessaryGutter::drawLineNumbers(QPainter& painter, const QRect& area) {
    paintedNumbers.clear();
    paintedDots.clear();
    if (!textView) return;
    const QWidget* view = textView;
    painter.fillRect(QRect(0, area.top(), kBandWidth, area.height()), fw::ui::Color::systemBackground().resolvedFor(view));
    QFont font = fw::ui::systemFont(10);
    font.setStyleHint(QFont::Monospace);
    painter.setFont(font);
    const QColor numberColor = fw::ui::Color::secondaryLabel().resolvedFor(view);
    const QFontMetrics metrics(font);
    auto drawNumber = [&](quint64 line, int y) {
        const QString text = QString::number(line);
        painter.setPen(numberColor);
        painter.drawText(34 - metrics.horizontalAdvance(text), y + metrics.ascent(), text);
        paintedNumbers.append({int(line), y});
    };
    // Only the document's length and last character are looked at, so a
    // repaint costs the same however long the file is.
    const QTextDocument* document = textView->document();
    const qsizetype length = textView->modelLength();
    if (length <= 0) {
        drawNumber(1, 0);
        return;
    }
    // The text ends with a line feed when its last separator is no piece
    // break (an emptied last piece lasts until the edit is arranged).
    const bool endsWithLineFeed =
        document->characterAt(document->characterCount() - 2) == QChar(QChar::ParagraphSeparator) &&
        !TessaryCodeTextView::continuesLine(document->lastBlock());
    for (const TessaryCodeTextView::VisibleLine& visible : textView->visibleLines()) {
        if (!visible.firstLine) continue;
        const quint64 line = index ? index->lineAt(quint64(visible.position)) : 1;
        if (visible.position >= length && endsWithLineFeed) {
            // The empty last line after a final line feed never gets a dot.
            drawNumber(index ? quint64(index->starts().size()) : line, visible.top + 2);
            continue;
        }
        if (issues.contains(line)) {
            const bool red = issues.value(line).contains(QLatin1String("error"));
            painter.setPen(Qt::NoPen);
            painter.setBrush((red ? fw::ui::Color::systemRed() : fw::ui::Color::systemOrange()).resolvedFor(view));
            painter.drawEllipse(QRectF(4, visible.top + 5, 5, 5));
            paintedDots.insert(line, red);
        }
        drawNumber(line, visible.top + 2);
    }
    painter.setPen(QPen(fw::ui::Color::separator().resolvedFor(view), 0.5));
    painter.drawLine(QPointF(42, area.top()), QPointF(42, area.bottom()));
}

// ------------------------------------------------------------ flash

void TessaryDiagnosticLayoutManager::setFlashRange(Range range) {
    flash_ = range;
    view_->updateFlash();
}

bool TessaryDiagnosticLayoutManager::flashShown() const {
    return flash_.length > 0 && flash_.location >= 0 && flash_.location + flash_.length <= view_->modelLength();
}

void TessaryCodeTextView::updateFlash() {
    QList<QTextEdit::ExtraSelection> selections;
    if (layoutManager_.flashShown()) {
        const auto range = layoutManager_.flashRange();
        QTextEdit::ExtraSelection flash;
        flash.cursor = QTextCursor(document());
        flash.cursor.setPosition(toView(range.location));
        flash.cursor.setPosition(toView(range.location + range.length), QTextCursor::KeepAnchor);
        QColor yellow = fw::ui::Color::systemYellow().resolvedFor(this);
        yellow.setAlphaF(0.3);
        flash.format.setBackground(yellow);
        flash.format.setProperty(QTextFormat::FullWidthSelection, true);
        selections.append(flash);
    }
    setExtraSelections(selections);
}

// ------------------------------------------------------------ text view

namespace {

// A document holds no carriage return and no paragraph separator as a
// character (both end a block): a carriage return is shown as its control
// picture and a paragraph separator as a pilcrow, and only those stand-ins
// carry this property. The same characters typed, pasted or read from a file
// carry none and are saved as themselves.
constexpr int kStandInProperty = QTextFormat::UserProperty + 0x2029;
constexpr char16_t kParagraphSeparatorStandIn = u'\u00B6';

// The separator between two pieces of a long line carries this property; a
// separator without it is a line feed of the file. It lives in the
// separator's character format, which Qt hands on to no other separator:
// Enter and pasted line feeds take the format of the character before the
// caret, which dropBorrowedFormat keeps clean.
constexpr int kPieceBreakProperty = QTextFormat::UserProperty + 0x2028;

QTextCharFormat PieceBreakFormat() {
    QTextCharFormat format;
    format.setProperty(kPieceBreakProperty, true);
    return format;
}

QTextCharFormat StandInFormat(bool standIn) {
    QTextCharFormat format;
    if (standIn) format.setProperty(kStandInProperty, true);
    return format;
}

bool HasSeparatorsToStandIn(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QChar(QChar::ParagraphSeparator));
}

// Inserts text of a file at cursor (replacing its selection), carriage
// returns and paragraph separators as their stand-ins.
void InsertShown(QTextCursor& cursor, const QString& text) {
    qsizetype start = 0;
    auto flush = [&](qsizetype end) {
        if (end > start) cursor.insertText(text.mid(start, end - start), StandInFormat(false));
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\r') && c != QChar(QChar::ParagraphSeparator)) continue;
        flush(i);
        const QChar shown = c == QLatin1Char('\r') ? QChar(kCarriageReturnPicture) : QChar(kParagraphSeparatorStandIn);
        cursor.insertText(QString(shown), StandInFormat(true));
        start = i + 1;
    }
    flush(text.size());
}

}  // namespace

TessaryCodeTextView::TessaryCodeTextView(QWidget* parent) : fw::ui::TextView(parent) {
    band_ = new Band(this);
    band_->setObjectName(QStringLiteral("TessaryGutterBand"));
    setViewportMargins(TessaryGutter::kTextInset, 0, 0, 0);
    document()->setDocumentMargin(8);
    setFrameShape(QFrame::NoFrame);
    setTabChangesFocus(false);
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect&, int) {
        if (lineNumbers) lineNumbers->setNeedsDisplay();
    });
    // Typing next to a stand-in would take over its format and with it its
    // meaning: what is typed always stands for itself.
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] { dropBorrowedFormat(); });
    // Every change keeps the list of piece breaks current. An edit the view
    // did not arrange itself (typing, Qt's own insertions, a deletion
    // across pieces) is arranged once it is done: over-long blocks are cut
    // into pieces, pieces that no longer need to be apart are joined, and
    // wrapping goes off while a long line is shown and back on after.
    connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
        if (formatsOnly_) return;
        trackPieceBreaks(position, removed, added);
        if (arranging_) return;
        bool touchesLong = !pieceBreaks_.isEmpty() || longLines_;
        if (!touchesLong) {
            const QTextBlock last = document()->findBlock(position + added);
            for (QTextBlock block = document()->findBlock(position); block.isValid() && !touchesLong; block = block.next()) {
                touchesLong = block.length() > kLongLineLength;
                if (block == last) break;
            }
        }
        if (!touchesLong) return;
        const int delta = added - removed;
        if (dirtyFrom_ < 0) {
            dirtyFrom_ = position;
            dirtyTo_ = position + added;
        } else {
            if (dirtyTo_ >= position + removed) dirtyTo_ += delta;
            else if (dirtyTo_ > position) dirtyTo_ = position + added;
            dirtyFrom_ = std::min(dirtyFrom_, position);
            dirtyTo_ = std::max(dirtyTo_, position + added);
        }
        if (arrangeQueued_) return;
        arrangeQueued_ = true;
        QPointer<TessaryCodeTextView> self(this);
        QMetaObject::invokeMethod(this, [self] {
            if (self) self->arrangeAfterEdit();
        }, Qt::QueuedConnection);
    });
}

void TessaryCodeTextView::dropBorrowedFormat() {
    if (textCursor().hasSelection()) return;
    const QTextCharFormat format = currentCharFormat();
    if (format.hasProperty(kStandInProperty) || format.hasProperty(kPieceBreakProperty))
        setCurrentCharFormat(QTextCharFormat());
}

// ------------------------------------------------------------ pieces of long lines

bool TessaryCodeTextView::continuesLine(const QTextBlock& block) {
    // A block's character format is that of the separator before it.
    return block.isValid() && block.position() > 0 && block.charFormat().boolProperty(kPieceBreakProperty);
}

qsizetype TessaryCodeTextView::toModel(int viewPosition) const {
    const auto before = std::lower_bound(pieceBreaks_.cbegin(), pieceBreaks_.cend(), viewPosition);
    return viewPosition - qsizetype(before - pieceBreaks_.cbegin());
}

int TessaryCodeTextView::toView(qsizetype modelPosition) const {
    // Break k (0-based) stands before model offset pieceBreaks_[k] - k; the
    // breaks at or before the offset are counted.
    qsizetype low = 0;
    qsizetype high = pieceBreaks_.size();
    while (low < high) {
        const qsizetype mid = (low + high) / 2;
        if (pieceBreaks_[mid] - mid <= modelPosition) low = mid + 1;
        else high = mid;
    }
    const qsizetype view = modelPosition + low;
    return int(std::clamp<qsizetype>(view, 0, document()->characterCount() - 1));
}

qsizetype TessaryCodeTextView::modelLength() const {
    return document()->characterCount() - 1 - pieceBreaks_.size();
}

TessaryCodeTextView::ModelRange TessaryCodeTextView::modelSelection() const {
    const QTextCursor cursor = textCursor();
    const qsizetype start = toModel(cursor.selectionStart());
    return {start, toModel(cursor.selectionEnd()) - start};
}

void TessaryCodeTextView::trackPieceBreaks(int position, int removed, int added) {
    const auto first = std::lower_bound(pieceBreaks_.begin(), pieceBreaks_.end(), position);
    const auto last = std::lower_bound(first, pieceBreaks_.end(), position + removed);
    const qsizetype at = first - pieceBreaks_.begin();
    pieceBreaks_.erase(first, last);
    for (auto it = pieceBreaks_.begin() + at; it != pieceBreaks_.end(); ++it) *it += added - removed;
    // The separators now in [position, position + added) are read again.
    if (!piecesMade_) return;
    QList<int> found;
    QTextBlock block = document()->findBlock(position);
    if (block.isValid() && block.position() <= position) block = block.next();
    for (; block.isValid() && block.position() <= position + added; block = block.next())
        if (continuesLine(block)) found.append(block.position() - 1);
    if (!found.isEmpty()) pieceBreaks_.insert(at, found.size(), 0);
    std::copy(found.cbegin(), found.cend(), pieceBreaks_.begin() + at);
}

bool TessaryCodeTextView::arrangePieces(int from, int to, bool apply) {
    QTextDocument* doc = document();
    QTextCursor work(doc);
    QTextBlock block = doc->findBlock(std::clamp(from, 0, doc->characterCount() - 1));
    while (continuesLine(block)) block = block.previous();
    // The lines touching the range, from the last one back, so that the
    // edits of one line leave the positions of the lines before it alone.
    QList<QTextBlock> lineStarts;
    for (; block.isValid(); block = block.next()) {
        if (!continuesLine(block)) {
            if (block.position() > to && !lineStarts.isEmpty()) break;
            lineStarts.append(block);
        }
    }
    auto removeBreakBefore = [&](const QTextBlock& piece) {
        work.setPosition(piece.position() - 1);
        work.setPosition(piece.position(), QTextCursor::KeepAnchor);
        work.removeSelectedText();
    };
    bool changed = false;
    for (qsizetype i = lineStarts.size() - 1; i >= 0; --i) {
        QList<QTextBlock> pieces{lineStarts[i]};
        qsizetype total = lineStarts[i].length() - 1;
        for (QTextBlock next = lineStarts[i].next(); continuesLine(next); next = next.next()) {
            pieces.append(next);
            total += next.length() - 1;
        }
        const bool keepPieces = total > kLongLineLength;
        for (qsizetype k = pieces.size() - 1; k >= 0; --k) {
            const QTextBlock piece = pieces[k];
            const int length = piece.length() - 1;
            if (k > 0 && (!keepPieces || length == 0)) {
                if (!apply) return true;
                removeBreakBefore(piece);
                changed = true;
                continue;
            }
            if (k == 0 && length == 0 && pieces.size() > 1 && keepPieces) {
                // An empty first piece: the break after it goes.
                if (!apply) return true;
                QTextBlock next = piece.next();
                if (continuesLine(next)) removeBreakBefore(next);
                changed = true;
                continue;
            }
            if (!keepPieces || length <= kLongLineLength) continue;
            if (!apply) return true;
            // Cut from the end backwards; never between the two halves of
            // a surrogate pair.
            QList<int> cuts;
            for (int cut = piece.position() + kLongLinePiece; cut < piece.position() + length; cut += kLongLinePiece) {
                int at = cut;
                if (doc->characterAt(at - 1).isHighSurrogate()) --at;
                if (at > piece.position() && (cuts.isEmpty() || at > cuts.last())) cuts.append(at);
            }
            piecesMade_ = piecesMade_ || !cuts.isEmpty();
            for (qsizetype c = cuts.size() - 1; c >= 0; --c) {
                work.setPosition(cuts[c]);
                work.insertBlock(work.blockFormat(), PieceBreakFormat());
            }
            changed = true;
        }
    }
    return changed;
}

void TessaryCodeTextView::arrangeAfterEdit() {
    arrangeQueued_ = false;
    const int from = dirtyFrom_;
    const int to = dirtyTo_;
    dirtyFrom_ = dirtyTo_ = -1;
    if (from < 0) return;
    QTextDocument* doc = document();
    const bool undoable = doc->isUndoRedoEnabled();
    // The arrangement belongs to the edit that made it necessary: one undo
    // step takes back both. Right after an undo or a redo there is no such
    // edit on top of the history (and the state restored was arranged when
    // it was made), so nothing is done then.
    const int last = doc->characterCount() - 1;
    if ((undoable && doc->availableRedoSteps() > 0) || !arrangePieces(std::min(from, last), std::min(to, last), false)) {
        checkLongLines();
        return;
    }
    QTextCursor step(doc);
    arranging_ = true;
    if (undoable && doc->availableUndoSteps() > 0) step.joinPreviousEditBlock();
    else step.beginEditBlock();
    arrangePieces(std::min(from, last), std::min(to, last), true);
    step.endEditBlock();
    arranging_ = false;
    checkLongLines();
}


TessaryCodeTextView::~TessaryCodeTextView() = default;

void TessaryCodeTextView::insertArranged(QTextCursor& cursor, const QString& text) {
    arranging_ = true;
    cursor.beginEditBlock();
    const int start = cursor.selectionStart();
    InsertShown(cursor, text);
    // The pieces are cut in the same undo step as the insertion.
    arrangePieces(start, cursor.position(), true);
    cursor.endEditBlock();
    arranging_ = false;
}

void TessaryCodeTextView::insertModelText(const QString& text) {
    QTextCursor cursor = textCursor();
    insertArranged(cursor, text);
    setTextCursor(cursor);
    checkLongLines();
}

void TessaryCodeTextView::setShownText(const QString& text, bool longLine) {
    // A text set as a whole holds no piece break but those made below.
    if (!HasSeparatorsToStandIn(text) && !longLine) {
        setPlainText(text);
        pieceBreaks_.clear();
        piecesMade_ = false;
        return;
    }
    // Opening a file is no edit: stand-ins and pieces go in with the undo
    // history off, all in one change (Qt lays out only the blocks it
    // shows), and the caret starts at the top as for any opened text.
    setPlainText(QString());
    pieceBreaks_.clear();
    piecesMade_ = false;
    document()->setUndoRedoEnabled(false);
    QTextCursor cursor(document());
    insertArranged(cursor, text);
    document()->setUndoRedoEnabled(true);
    document()->setModified(false);
    moveCursor(QTextCursor::Start);
}

QString TessaryCodeTextView::modelText() const { return modelTextBetween(0, document()->characterCount() - 1); }

QString TessaryCodeTextView::modelTextBetween(int from, int to) const {
    QString text;
    text.reserve(std::max(0, to - from));
    for (QTextBlock block = document()->findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
        if (block.position() > from && !(piecesMade_ && continuesLine(block))) text.append(QLatin1Char('\n'));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            const int start = std::max(from, fragment.position());
            const int end = std::min(to, fragment.position() + fragment.length());
            if (end <= start) continue;
            QString piece = fragment.text().mid(start - fragment.position(), end - start);
            if (fragment.charFormat().boolProperty(kStandInProperty))
                for (QChar& c : piece) {
                    if (c == QChar(kCarriageReturnPicture)) c = QLatin1Char('\r');
                    else if (c == QChar(kParagraphSeparatorStandIn)) c = QChar(QChar::ParagraphSeparator);
                }
            text.append(piece);
        }
    }
    return text;
}

QMimeData* TessaryCodeTextView::createMimeDataFromSelection() const {
    // What is copied is the file's text, carriage returns and separators
    // included, not the pictures standing for them.
    const QTextCursor cursor = textCursor();
    auto* data = new QMimeData;
    data->setText(modelTextBetween(cursor.selectionStart(), cursor.selectionEnd()));
    return data;
}

bool TessaryCodeTextView::hasLongLine(const QString& text) {
    qsizetype start = 0;
    for (;;) {
        qsizetype end = text.size();
        for (qsizetype i = start; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('\n') || c == QChar(QChar::ParagraphSeparator)) {
                end = i;
                break;
            }
        }
        if (end - start > kLongLineLength) return true;
        if (end >= text.size()) return false;
        start = end + 1;
    }
}

QString TessaryCodeTextView::withoutLongLines(const QString& text) {
    if (!hasLongLine(text)) return text;
    QString out = text;
    qsizetype start = 0;
    while (start <= out.size()) {
        qsizetype end = out.indexOf(QLatin1Char('\n'), start);
        if (end < 0) end = out.size();
        if (end - start > kLongLineLength) std::fill(out.begin() + start, out.begin() + end, QLatin1Char(' '));
        start = end + 1;
    }
    return out;
}

void TessaryCodeTextView::setWraps(bool wraps) {
    wrapsWanted_ = wraps;
    applyWrapping();
}

void TessaryCodeTextView::applyWrapping() {
    fw::ui::TextView::setWraps(wrapsWanted_ && !longLines_);
    // Shaping a monospaced line of megabytes is most of what each keystroke
    // costs there; code fonts need no shaping.
    QFont font = document()->defaultFont();
    const QFont::StyleStrategy strategy = longLines_ ? QFont::PreferNoShaping : QFont::PreferDefault;
    if (font.styleStrategy() != strategy) {
        font.setStyleStrategy(strategy);
        document()->setDefaultFont(font);
    }
}

void TessaryCodeTextView::checkLongLines() {
    bool found = !pieceBreaks_.isEmpty();
    for (QTextBlock block = document()->begin(); block.isValid() && !found; block = block.next())
        found = block.length() > kLongLineLength;
    if (found == longLines_) return;
    longLines_ = found;
    applyWrapping();
}

void TessaryCodeTextView::setModelText(const QString& text) {
    // Wrapping a line of megabytes, above all one without spaces, takes
    // minutes: wrapping goes off before such a text arrives and comes back
    // only once the text shown has no such line.
    if (hasLongLine(text)) {
        longLines_ = true;
        applyWrapping();
        setShownText(text, true);
    } else {
        setShownText(text, false);
        longLines_ = false;
        applyWrapping();
    }
}


double TessaryCodeTextView::contentOffsetY() const {
    return double(verticalScrollBar()->value()) * fontMetrics().lineSpacing();
}

void TessaryCodeTextView::setContentOffsetY(double y) {
    const int spacing = std::max(1, fontMetrics().lineSpacing());
    verticalScrollBar()->setValue(int(std::lround(std::max(0.0, y) / spacing)));
}

double TessaryCodeTextView::caretY(qsizetype offset) const {
    QTextCursor cursor(document());
    cursor.setPosition(toView(offset));
    return cursorRect(cursor).top() + contentOffsetY();
}

double TessaryCodeTextView::contentHeight() const {
    return double(document()->blockCount()) * fontMetrics().lineSpacing();
}

void TessaryCodeTextView::applyFormats(const QList<QTextLayout::FormatRange>& ranges) {
    // Formats live in the block layouts: they change no character and never
    // reach the undo history.
    QHash<int, QList<QTextLayout::FormatRange>> perBlock;
    for (const QTextLayout::FormatRange& range : ranges) {
        qsizetype start = toView(range.start);
        const qsizetype end = toView(range.start + range.length);
        while (start < end) {
            const QTextBlock block = document()->findBlock(int(start));
            if (!block.isValid()) break;
            const qsizetype blockEnd = block.position() + block.length() - 1;
            const qsizetype pieceEnd = std::min(end, blockEnd);
            if (pieceEnd > start)
                perBlock[block.blockNumber()].append({int(start - block.position()), int(pieceEnd - start), range.format});
            start = blockEnd + 1;
        }
    }
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        // A very long line (minified code, data) stays plain: laying out a
        // block of many format runs costs time that grows much faster than
        // its length and would stall every keystroke.
        const QList<QTextLayout::FormatRange> formats =
            block.length() > kLongLineLength ? QList<QTextLayout::FormatRange>() : perBlock.value(block.blockNumber());
        if (formats.isEmpty() && block.layout()->formats().isEmpty()) continue;
        block.layout()->setFormats(QVector<QTextLayout::FormatRange>(formats.cbegin(), formats.cend()));
    }
    formatsOnly_ = true;
    document()->markContentsDirty(0, document()->characterCount());
    formatsOnly_ = false;
    viewport()->update();
}

void TessaryCodeTextView::setSelectionRange(qsizetype location, qsizetype length) {
    QTextCursor cursor(document());
    cursor.setPosition(toView(std::max<qsizetype>(0, location)));
    cursor.setPosition(toView(std::max<qsizetype>(0, location + length)), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

QList<TessaryCodeTextView::VisibleLine> TessaryCodeTextView::visibleLines() const {
    QList<VisibleLine> lines;
    QTextBlock block = firstVisibleBlock();
    const QPointF offset = contentOffset();
    const int height = viewport()->height();
    while (block.isValid()) {
        const QRectF geometry = blockBoundingGeometry(block).translated(offset);
        if (geometry.top() > height) break;
        if (block.isVisible()) {
            const QTextLayout* layout = block.layout();
            for (int i = 0; i < std::max(1, layout->lineCount()); ++i) {
                const double top = geometry.top() + (layout->lineCount() ? layout->lineAt(i).y() : 0);
                lines.append({toModel(block.position()), int(std::lround(top)), i == 0 && !continuesLine(block)});
            }
        }
        block = block.next();
    }
    return lines;
}

void TessaryCodeTextView::pasteText(const QString& inserted) {
    const quint64 revision = ++pasteRevision;
    // A file offset: the point kept still is measured again after the
    // paste, when the view positions behind it have moved.
    const qsizetype start = std::min(modelSelection().location, modelLength());
    const double before = caretY(start);
    const double offsetBefore = contentOffsetY();
    if (!longLines_ && hasLongLine(inserted)) {
        longLines_ = true;
        applyWrapping();
    }
    insertModelText(inserted);
    const QTextCursor after = textCursor();
    const QString text = modelText();
    QPointer<TessaryCodeTextView> self(this);
    auto correct = [self, revision, start, before, offsetBefore, after, text] {
        if (!self || self->pasteRevision.load() != revision || self->dragging) return;
        if (self->textCursor() != after || self->modelText() != text) return;
        const double target = offsetBefore + (self->caretY(start) - before);
        self->setContentOffsetY(std::max(0.0, target));
    };
    correct();
    fw::DispatchQueue::main().async(correct);
}

void TessaryCodeTextView::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText() || source->text().isEmpty()) {
        TextView::insertFromMimeData(source);
        return;
    }
    pasteText(source->text());
}

void TessaryCodeTextView::resizeEvent(QResizeEvent* e) {
    TextView::resizeEvent(e);
    const QRect contents = contentsRect();
    band_->setGeometry(contents.left(), contents.top(), TessaryGutter::kBandWidth, contents.height());
    if (lineNumbers) lineNumbers->setNeedsDisplay();
}

void TessaryCodeTextView::scrollContentsBy(int dx, int dy) {
    TextView::scrollContentsBy(dx, dy);
    if (lineNumbers) lineNumbers->setNeedsDisplay();
}

void TessaryCodeTextView::mousePressEvent(QMouseEvent* e) {
    dragging = true;
    const bool third = e->button() == Qt::LeftButton && lastDoubleClick_.isValid() &&
                       lastDoubleClick_.elapsed() < QApplication::doubleClickInterval() &&
                       (e->position().toPoint() - doubleClickPoint_).manhattanLength() < QApplication::startDragDistance();
    lastDoubleClick_.invalidate();
    TextView::mousePressEvent(e);
    if (!third) return;
    // A third click selects the line; a long line's line is all its pieces,
    // and the line feed after it when Qt took the one after a block.
    QTextCursor cursor = textCursor();
    const QTextBlock block = document()->findBlock(cursor.selectionStart());
    if (!continuesLine(block) && !continuesLine(block.next())) return;
    const bool withFeed = cursor.selectionEnd() > block.position() + block.length() - 1;
    const LineSpan line = lineOf(block);
    cursor.setPosition(line.start);
    cursor.setPosition(std::min(line.end + (withFeed ? 1 : 0), document()->characterCount() - 1), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

void TessaryCodeTextView::mouseDoubleClickEvent(QMouseEvent* e) {
    TextView::mouseDoubleClickEvent(e);
    if (e->button() != Qt::LeftButton) return;
    lastDoubleClick_.start();
    doubleClickPoint_ = e->position().toPoint();
}

TessaryCodeTextView::LineSpan TessaryCodeTextView::lineOf(QTextBlock block) const {
    QTextBlock last = block;
    while (continuesLine(block)) block = block.previous();
    while (continuesLine(last.next())) last = last.next();
    return {block.position(), last.position() + last.length() - 1};
}

int TessaryCodeTextView::wordEdge(int position, bool forward) const {
    // Qt finds word edges within one block, so a piece break looks like one.
    // The move goes on past a break unless the file's text has an edge there
    // too: where a word starts after a space or a word of another kind.
    const QTextDocument* doc = document();
    auto kind = [](QChar c) { return c.isSpace() ? 0 : (c.isLetterOrNumber() || c == QLatin1Char('_')) ? 1 : 2; };
    QTextCursor walker(const_cast<QTextDocument*>(doc));
    walker.setPosition(position);
    for (;;) {
        QTextBlock block = walker.block();
        if (!forward && walker.position() == block.position() && continuesLine(block))
            walker.setPosition(walker.position() - 1);
        else if (forward && walker.position() == block.position() + block.length() - 1 && continuesLine(block.next()))
            walker.setPosition(walker.position() + 1);
        const int before = walker.position();
        walker.movePosition(forward ? QTextCursor::NextWord : QTextCursor::PreviousWord);
        if (walker.position() == before) break;
        block = walker.block();
        int breakAt = -1;  // the break's separator, when the move stopped at one
        if (!forward && walker.position() == block.position() && continuesLine(block)) breakAt = walker.position() - 1;
        if (forward && walker.position() == block.position() + block.length() - 1 && continuesLine(block.next()))
            breakAt = walker.position();
        if (breakAt < 0) break;
        const int lastBefore = kind(doc->characterAt(breakAt - 1));
        const int firstAfter = kind(doc->characterAt(breakAt + 1));
        if (firstAfter != 0 && (lastBefore != firstAfter || firstAfter == 2)) break;
    }
    return walker.position();
}

void TessaryCodeTextView::mouseReleaseEvent(QMouseEvent* e) {
    dragging = false;
    TextView::mouseReleaseEvent(e);
}

bool TessaryCodeTextView::pieceKey(QKeyEvent* e) {
    // On a line shown as pieces, Home, End, Ctrl+K and the word keys mean
    // the file's line and words, not the piece's row.
    QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    if (!continuesLine(block) && !continuesLine(block.next())) return false;
    enum Where { LineStart, LineEnd, WordBefore, WordAfter };
    struct Binding {
        QKeySequence::StandardKey key;
        Where where;
        QTextCursor::MoveMode mode;
        bool deletes;
    };
    static const Binding bindings[] = {
        {QKeySequence::MoveToStartOfLine, LineStart, QTextCursor::MoveAnchor, false},
        {QKeySequence::MoveToStartOfBlock, LineStart, QTextCursor::MoveAnchor, false},
        {QKeySequence::SelectStartOfLine, LineStart, QTextCursor::KeepAnchor, false},
        {QKeySequence::SelectStartOfBlock, LineStart, QTextCursor::KeepAnchor, false},
        {QKeySequence::MoveToEndOfLine, LineEnd, QTextCursor::MoveAnchor, false},
        {QKeySequence::MoveToEndOfBlock, LineEnd, QTextCursor::MoveAnchor, false},
        {QKeySequence::SelectEndOfLine, LineEnd, QTextCursor::KeepAnchor, false},
        {QKeySequence::SelectEndOfBlock, LineEnd, QTextCursor::KeepAnchor, false},
        {QKeySequence::DeleteEndOfLine, LineEnd, QTextCursor::KeepAnchor, true},
        {QKeySequence::MoveToPreviousWord, WordBefore, QTextCursor::MoveAnchor, false},
        {QKeySequence::SelectPreviousWord, WordBefore, QTextCursor::KeepAnchor, false},
        {QKeySequence::DeleteStartOfWord, WordBefore, QTextCursor::KeepAnchor, true},
        {QKeySequence::MoveToNextWord, WordAfter, QTextCursor::MoveAnchor, false},
        {QKeySequence::SelectNextWord, WordAfter, QTextCursor::KeepAnchor, false},
        {QKeySequence::DeleteEndOfWord, WordAfter, QTextCursor::KeepAnchor, true},
    };
    const auto binding = std::find_if(std::begin(bindings), std::end(bindings), [e](const Binding& b) { return e->matches(b.key); });
    if (binding == std::end(bindings)) return false;
    // Deleting a selection, or in a read-only view, is Qt's own.
    if (binding->deletes && (isReadOnly() || cursor.hasSelection())) return false;
    const LineSpan line = lineOf(block);
    // At the line's end Qt's own Ctrl+K applies (the line feed).
    if (binding->key == QKeySequence::DeleteEndOfLine && cursor.position() == line.end) return false;
    const int target = binding->where == LineStart ? line.start
                       : binding->where == LineEnd ? line.end
                                                   : wordEdge(cursor.position(), binding->where == WordAfter);
    cursor.setPosition(target, binding->mode);
    if (binding->deletes && cursor.hasSelection()) cursor.removeSelectedText();
    setTextCursor(cursor);
    e->accept();
    return true;
}

void TessaryCodeTextView::keyPressEvent(QKeyEvent* e) {
    dropBorrowedFormat();
    if (pieceKey(e)) return;
    // A piece break is no character of the file: Backspace, Delete and the
    // arrow keys step over it, so that each press acts on the file's text.
    QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    const bool atStart = cursor.position() == block.position();
    const bool atEnd = cursor.position() == block.position() + block.length() - 1;
    const bool plain = !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    const auto mode = (e->modifiers() & Qt::ShiftModifier) ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
    const bool arrows = !cursor.hasSelection() || mode == QTextCursor::KeepAnchor;
    int step = 0;
    if (plain && atStart && continuesLine(block) &&
        ((e->key() == Qt::Key_Backspace && !cursor.hasSelection()) || (e->key() == Qt::Key_Left && arrows)))
        step = -1;
    else if (plain && atEnd && continuesLine(block.next()) &&
             ((e->key() == Qt::Key_Delete && !cursor.hasSelection()) || (e->key() == Qt::Key_Right && arrows)))
        step = 1;
    if (step != 0) {
        cursor.setPosition(cursor.position() + step, e->key() == Qt::Key_Left || e->key() == Qt::Key_Right ? mode : QTextCursor::MoveAnchor);
        setTextCursor(cursor);
    }
    TextView::keyPressEvent(e);
}

void TessaryCodeTextView::inputMethodEvent(QInputMethodEvent* e) {
    dropBorrowedFormat();
    TextView::inputMethodEvent(e);
}

}  // namespace fwk
