/*
 * Draws the moving and styled text of the conversation: a label with a band of light passing over
 * it, a read-only rich text view that paints its own code backgrounds, and a variant that fades in
 * text as it arrives. Streamed text enters through showText, which appends to the document when
 * the shown text is an unchanged prefix and rewrites it otherwise, then starts a timer that
 * repaints a thinning veil over the new characters. The view keeps its source text so it can be
 * written again when the interface style changes. One reduce-motion flag holds back both
 * animations.
 */
#include "App/AI/Chat/HVAITextEffects.h"

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTimer>

#include <atomic>
#include <cmath>

namespace hvai {

namespace {
// Changing the flag notifies nobody. The shimmer notices at its next paint, and showText reads it
// before starting a fade.
std::atomic<bool> gReduceMotion{false};
constexpr double kFadeSeconds = 0.28;
constexpr double kSweepSeconds = 1.7;
}  // namespace

bool HVAIReduceMotion() { return gReduceMotion.load(); }
void HVAISetReduceMotion(bool on) { gReduceMotion.store(on); }

// ---- shimmer --------------------------------------------------------------

HVAIShimmerLabel::HVAIShimmerLabel(QWidget* parent) : fw::ui::Label(QString(), parent) {
    // About 30 repaints a second. The timer is made stopped; showEvent and paintEvent start it.
    sweep_ = new QTimer(this);
    sweep_->setInterval(33);
    connect(sweep_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    // Started once and not reset on show, so the band's position follows from the time since
    // construction.
    clock_.start();
}

// 45 % of the width but at least 24: a label 200 wide gets a band of 90, one 40 wide gets 24
// instead of 18.
double HVAIShimmerLabel::bandWidth() const { return std::max(0.45 * width(), 24.0); }

bool HVAIShimmerLabel::shineVisible() const { return isVisible() && !HVAIReduceMotion(); }

void HVAIShimmerLabel::showEvent(QShowEvent* event) {
    fw::ui::Label::showEvent(event);
    if (!HVAIReduceMotion()) sweep_->start();
}

void HVAIShimmerLabel::hideEvent(QHideEvent* event) {
    sweep_->stop();
    fw::ui::Label::hideEvent(event);
}

void HVAIShimmerLabel::paintEvent(QPaintEvent* event) {
    fw::ui::Label::paintEvent(event);
    // Stopping the timer here is how a running sweep ends when reduce-motion is switched on while
    // the label is visible; the check below restarts it on a later paint once motion is allowed
    // again.
    if (!shineVisible()) {
        sweep_->stop();
        return;
    }
    if (!sweep_->isActive()) sweep_->start();
    const double band = bandWidth();
    const double phase = std::fmod(clock_.elapsed() / 1000.0, kSweepSeconds) / kSweepSeconds;
    // The centre travels from half a band left of the label to half a band right of it. With width
    // 200 and band 90 it goes from -45 to 245 and stands at 100 halfway. The band is outside the
    // label at both ends, so the wrap to the next pass does not show.
    const double center = -band / 2 + phase * (width() + band);
    QLinearGradient g(center - band / 2, 0, center + band / 2, 0);
    QColor bright = fw::ui::Color::label().resolvedFor(this);
    QColor clear = bright;
    clear.setAlpha(0);
    g.setColorAt(0, clear);
    g.setColorAt(0.5, bright);
    g.setColorAt(1, clear);
    QPainter p(this);
    p.setFont(font());
    p.setPen(QPen(QBrush(g), 1));
    // Draws the same text again over the base label's, with the gradient as pen, so the glyphs
    // light up and not the area around them. Rectangle, alignment and wrapping have to match the
    // label's or the two copies would not coincide.
    p.drawText(contentsRect(), int(alignment()) | (wordWrap() ? Qt::TextWordWrap : 0), text());
}

// ---- rich text view -------------------------------------------------------

HVAIRichTextView::HVAIRichTextView(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    // Must follow setReadOnly, which resets the interaction flags itself and would drop the link
    // access.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
    // Transparent through the palette: a style sheet per text view would
    // cost a style of its own each time a streamed reply adds one.
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
    // Without a margin the document's height is that of the text alone, which heightForWidth
    // reports as the view's height.
    document()->setDocumentMargin(0);
    setFont(fw::ui::preferredFont(fw::ui::TextStyle::Body));
    connect(this, &QTextEdit::selectionChanged, this, [this] {
        if (onSelection) onSelection(textCursor().hasSelection());
    });
}

// Also decides whether a resize asks for a new layout: a view that scrolls inside does not have to
// grow with its text.
void HVAIRichTextView::setScrollsInside(bool scrolls) {
    scrollsInside_ = scrolls;
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// Colours are fixed when the text is written, so the style used is remembered for restyleIfNeeded
// to compare. That method passes shown_ itself, so text may refer to the member being assigned.
void HVAIRichTextView::setRichText(const HVAIRichText& text) {
    shown_ = text;
    renderedStyle_ = fw::ui::effectiveStyle(this);
    HVAISetRichText(document(), text, this);
    updateGeometry();
}

void HVAIRichTextView::restyleIfNeeded() {
    if (shown_.isEmpty() || fw::ui::effectiveStyle(this) == renderedStyle_) return;
    // Rewriting the document can move the scroll position, so it is saved and put back.
    const int offset = verticalScrollBar()->value();
    setRichText(shown_);
    verticalScrollBar()->setValue(offset);
}

void HVAIRichTextView::showEvent(QShowEvent* event) {
    restyleIfNeeded();
    QTextEdit::showEvent(event);
}

void HVAIRichTextView::changeEvent(QEvent* event) {
    // A new palette or a new parent can bring another effective style; restyleIfNeeded does
    // nothing when it is unchanged.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyleIfNeeded();
    QTextEdit::changeEvent(event);
}

// Adds just the new end of the text, leaving the existing document content alone. On false neither
// the document nor shown_ has changed, and the caller has to write the whole text.
bool HVAIRichTextView::appendTail(const HVAIRichText& text) {
    const int previous = shown_.length();
    if (previous == 0 || text.length() < previous || !text.string().startsWith(shown_.string())) return false;
    // Equal characters are not enough: if "a b" is followed by "a b c" with "b" now strong, the
    // old part has to be restyled, so the append is refused.
    if (text.mid(0, previous) != shown_) return false;
    QTextCursor c(document());
    c.movePosition(QTextCursor::End);
    // Groups the insertions into one edit, so the document reports a single change.
    c.beginEditBlock();
    HVAIWriteRichText(c, text.mid(previous, text.length() - previous), this);
    c.endEditBlock();
    shown_ = text;
    updateGeometry();
    return true;
}

int HVAIRichTextView::heightForWidth(int width) const {
    QTextDocument* doc = document();
    if (doc->isEmpty()) return 0;
    // Setting the width lays the document out again, so differences within half a pixel are
    // ignored.
    if (std::abs(doc->textWidth() - width) > 0.5) doc->setTextWidth(width);
    // Rounded up so that the last line is not cut: 41.2 becomes 42.
    return int(std::ceil(doc->size().height()));
}

QSize HVAIRichTextView::sizeHint() const {
    // Before the first layout there is no width to measure with, so 320 stands in.
    const int w = width() > 0 ? width() : 320;
    return QSize(w, heightForWidth(w));
}

QSize HVAIRichTextView::minimumSizeHint() const { return QSize(40, 0); }

void HVAIRichTextView::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // The height depends on the width, so a new width calls for a new size hint.
    if (!scrollsInside_) updateGeometry();
}

void HVAIRichTextView::mouseMoveEvent(QMouseEvent* event) {
    QTextEdit::mouseMoveEvent(event);
    viewport()->setCursor(anchorAt(event->pos()).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void HVAIRichTextView::mouseReleaseEvent(QMouseEvent* event) {
    const QString link = anchorAt(event->pos());
    // A release that ends a selection does not open the link under it. When onLink is unset or
    // returns false, the event goes on to the base class.
    if (!link.isEmpty() && !textCursor().hasSelection() && event->button() == Qt::LeftButton) {
        if (onLink && onLink(link)) return;
    }
    QTextEdit::mouseReleaseEvent(event);
}

// Joins neighbouring code blocks into one area, so a listing of several blocks gets a single
// rounded background across the viewport.
void HVAIRichTextView::paintCodeBackgrounds(QPainter& painter) {
    QTextDocument* doc = document();
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    const QColor fill = HVAIColorTertiaryFill().resolvedFor(this);
    std::optional<QRectF> run;
    auto flush = [&] {
        if (!run) return;
        // Four pixels are added above and below: blocks from 100 to 140 are filled from 96 to 144.
        QRectF r(0, run->top() - 4, viewport()->width(), run->height() + 8);
        QPainterPath path;
        path.addRoundedRect(r.translated(0, offset.y()), 10, 10);
        painter.fillPath(path, fill);
        run.reset();
    };
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        bool code = false;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            // One marked fragment makes the whole block code. A block without text has no
            // fragments, so it counts as plain and ends the run.
            if (it.fragment().charFormat().property(QTextFormat::UserProperty).toBool()) {
                code = true;
                break;
            }
        }
        if (!code) {
            flush();
            continue;
        }
        const QRectF br = layout->blockBoundingRect(b);
        run = run ? run->united(br) : br;
    }
    // Draws the last run when the document ends in code, as no plain block follows to trigger it.
    flush();
}

void HVAIRichTextView::paintEvent(QPaintEvent* event) {
    {
        // The inner scope ends this painter before the base class opens its own on the same
        // viewport. Painting first puts the fill behind the text, and the transparent base colour
        // keeps it visible.
        QPainter p(viewport());
        p.setRenderHint(QPainter::Antialiasing);
        paintCodeBackgrounds(p);
    }
    QTextEdit::paintEvent(event);
}

// ---- tail fade ------------------------------------------------------------

HVAITailTextView::HVAITailTextView(QWidget* parent) : HVAIRichTextView(parent) {}

void HVAITailTextView::stopFade() {
    if (fadeLink_) {
        fadeLink_->stop();
        // The call can come from fadeTick, the timer's own timeout, so the timer must not be
        // deleted on the spot.
        fadeLink_->deleteLater();
        fadeLink_ = nullptr;
    }
    // One more paint removes whatever is left of the veil.
    if (freshLength_) viewport()->update();
    freshStart_ = freshLength_ = 0;
}

void HVAITailTextView::showText(const HVAIRichText& text, bool animate) {
    // Returning before stopFade lets a running fade go on when the same text is set again.
    if (text == shown_) return;
    const int previous = shown_.length();
    // Worked out before the text is replaced, since it compares against the old shown_. It tests
    // characters alone, so appendTail can still refuse because of changed attributes.
    const bool appending = previous != 0 && text.length() >= previous && text.string().startsWith(shown_.string());
    stopFade();
    if (appending && appendTail(text)) {
        ++appends_;
    } else {
        setRichText(text);
        ++replacements_;
    }
    const int fresh = text.length() - previous;
    // A first text or a continuation fades, a different text does not. Going from 120 to 150
    // characters fades 30 starting at 120; more than 800 new characters, or a text of 10000 and
    // up, appears at once.
    if (animate && text.length() < 10000 && isVisible() && !HVAIReduceMotion() && (appending || previous == 0) &&
        fresh > 0 && fresh <= 800) {
        freshStart_ = previous;
        freshLength_ = fresh;
        fadeClock_.start();
        fadeLink_ = new QTimer(this);
        fadeLink_->setInterval(16);
        connect(fadeLink_, &QTimer::timeout, this, &HVAITailTextView::fadeTick);
        fadeLink_->start();
    }
}

void HVAITailTextView::fadeTick() {
    viewport()->update();
    if (fadeClock_.elapsed() / 1000.0 >= kFadeSeconds) stopFade();
}

void HVAITailTextView::hideEvent(QHideEvent* event) {
    stopFade();
    HVAIRichTextView::hideEvent(event);
}

void HVAITailTextView::paintEvent(QPaintEvent* event) {
    HVAIRichTextView::paintEvent(event);
    if (freshLength_ <= 0) return;
    // Time is measured by the clock rather than by counting ticks, so late timer events do not
    // stretch the fade.
    const double progress = std::clamp(fadeClock_.elapsed() / 1000.0 / kFadeSeconds, 0.0, 1.0);
    if (progress >= 1) return;
    // The fresh characters start at 18 % opacity: cover them with the
    // background at the remaining strength.
    QColor veil = fw::ui::Color::systemBackground().resolvedFor(this);
    // Halfway through, the veil's alpha is 0.41; at the end it reaches 0.
    veil.setAlphaF(float(0.82 * (1 - progress)));
    QPainter p(viewport());
    QTextDocument* doc = document();
    const int end = freshStart_ + freshLength_;
    const QPointF offset(0, -verticalScrollBar()->value());
    // freshStart_ is an offset into the string but is used as a document position, so the document
    // must hold one position per character of the text.
    for (QTextBlock b = doc->findBlock(freshStart_); b.isValid() && b.position() < end; b = b.next()) {
        QTextLayout* layout = b.layout();
        const QPointF origin = doc->documentLayout()->blockBoundingRect(b).topLeft() + offset;
        for (int i = 0; i < layout->lineCount(); ++i) {
            QTextLine line = layout->lineAt(i);
            const int ls = b.position() + line.textStart(), le = ls + line.textLength();
            // Clips the line to the fresh range. With fresh text from 120 to 150, a line covering
            // 100 to 140 is veiled from 120 to 140, and a line wholly outside the range is
            // skipped.
            const int s = std::max(ls, freshStart_), e = std::min(le, end);
            if (s >= e) continue;
            // cursorToX takes positions within the block, so the block's start is subtracted.
            const double x1 = line.cursorToX(s - b.position()), x2 = line.cursorToX(e - b.position());
            p.fillRect(QRectF(origin.x() + x1, origin.y() + line.y(), x2 - x1, line.height()), veil);
        }
    }
}

}  // namespace hvai
