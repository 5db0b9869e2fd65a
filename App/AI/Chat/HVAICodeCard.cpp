/*
 * Finds coloured tokens in source code and shows the code in a card that computes its own size.
 * Text passes through HVAICodeTokens and StyledCode, then into the document, either whole through
 * SetCode or as a tail appended by updateSource. source_ is what render() redraws from and
 * copyCode() copies; the document is just its styled view. renderedStyle_ holds the interface
 * style of the last full write, so palette, parent and show events can tell whether the colours
 * are stale. The size arithmetic rests on the line height and frame margins set here, so those
 * numbers must change together.
 */
#include "App/AI/Chat/HVAICodeCard.h"

#include "App/AI/Chat/HVAICache.h"
#include "App/AI/Chat/HVAIRichText.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>

#include <cmath>

namespace hvai {

namespace {

struct Rule {
    QString style;
    QRegularExpression pattern;
};

// The order is a priority. Tokens are listed rule by rule and may overlap, and StyledCode paints
// them in that order, so a later rule wins. In "// return 1" the keyword (start 3, length 6) and
// the number (start 10) are painted first, then the comment (start 0, length 11) covers both.
const std::vector<Rule>& Rules() {
    static const std::vector<Rule> rules{
        {"keyword", QRegularExpression(QStringLiteral(
                        "(?:@(?:interface|implementation|end|property|class|protocol|selector|import)|%(?:hook|end|orig|ctor|group)|"
                        "\\b(?:void|int|char|float|double|BOOL|id|return|if|else|for|while|const|static|nil|YES|NO|let|var|func|"
                        "class|struct|import|public|private|guard|async|await|throw|throws|def|from|None|True|False|function|"
                        "export|new|try|catch|switch|case|break|include|define)\\b)"))},
        {"type", QRegularExpression(QStringLiteral("\\b(?:NS|UI|CG|CF)[A-Za-z0-9_]+\\b"))},
        {"number", QRegularExpression(QStringLiteral("\\b[0-9]+(?:\\.[0-9]+)?\\b"))},
        {"string", QRegularExpression(QStringLiteral("@?\"(?:[^\"\\\\]|\\\\.)*\"|@?'(?:[^'\\\\]|\\\\.)*'"))},
        {"comment", QRegularExpression(QStringLiteral("//[^\\n]*|/\\*[\\s\\S]*?\\*/"))},
    };
    return rules;
}

// Anything that matches no name above the last line, "comment" included, gets the secondary label
// colour.
fw::ui::Color StyleColor(const QString& style) {
    if (style == QLatin1String("keyword")) return fw::ui::Color::systemPurple();
    if (style == QLatin1String("type")) return HVAIColorTeal();
    if (style == QLatin1String("number")) return fw::ui::Color::systemOrange();
    if (style == QLatin1String("string")) return fw::ui::Color::systemRed();
    return fw::ui::Color::secondaryLabel();
}

QFont CodeFont() { return fw::ui::monospacedSystemFont(13); }

// The styled code: font, colour, 20-point lines, four-space tabs, tokens.
HVAIRichText StyledCode(const QString& source) {
    HVAITextAttributes base;
    base.font = CodeFont();
    base.foreground = fw::ui::Color::label();
    HVAIRichText text(source, base);
    for (const HVAICodeToken& t : *HVAICodeTokens(source)) {
        const fw::ui::Color c = StyleColor(t.style);
        // Replaces the foreground alone, so the font from the base attributes stays and a later
        // overlapping token overwrites an earlier one.
        text.edit(t.start, t.length, [&](HVAITextAttributes& a) { a.foreground = c; });
    }
    return text;
}

// Needed after each clear() in SetCode, which starts the document over with a default root frame.
// The margins add 20 points to the height and 24 to the width; updateSource counts on both.
void FormatFrame(QTextDocument* doc) {
    QTextFrameFormat ff = doc->rootFrame()->frameFormat();
    ff.setTopMargin(8);
    ff.setLeftMargin(12);
    ff.setBottomMargin(12);
    ff.setRightMargin(12);
    doc->rootFrame()->setFrameFormat(ff);
}

// 20-point lines for the blocks from `from` on. The cursor's edit block,
// when open, keeps the layout to one pass at its end.
void FormatBlocks(QTextCursor& c, int from) {
    QTextBlockFormat f;
    // A fixed height lets updateSource compute the text height by counting lines instead of asking
    // the layout.
    f.setLineHeight(20, QTextBlockFormat::FixedHeight);
    c.setPosition(from);
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    c.mergeBlockFormat(f);
}

// The whole code again, laid out once.
void SetCode(QTextDocument* doc, const HVAIRichText& styled, const QWidget* styleWidget) {
    doc->clear();
    FormatFrame(doc);
    QTextCursor c(doc);
    c.beginEditBlock();
    HVAIWriteRichText(c, styled, styleWidget);
    FormatBlocks(c, 0);
    c.endEditBlock();
}

}  // namespace

// Scans the source once per rule and caches the result by the full text, so styling the same
// source again, as updateSource does with the previous text, can skip the patterns. The result is
// grouped by rule, not sorted by position.
std::shared_ptr<const std::vector<HVAICodeToken>> HVAICodeTokens(const QString& source) {
    static AITextCache<std::vector<HVAICodeToken>> cache(128, 2097152);
    if (auto hit = cache.find(source)) return hit;
    auto tokens = std::make_shared<std::vector<HVAICodeToken>>();
    for (const Rule& r : Rules()) {
        auto it = r.pattern.globalMatch(source);
        while (it.hasNext()) {
            auto m = it.next();
            if (m.capturedLength() > 0) tokens->push_back({int(m.capturedStart()), int(m.capturedLength()), r.style});
        }
    }
    std::shared_ptr<const std::vector<HVAICodeToken>> shared = tokens;
    // The cost is an estimate: 48 for a token and 2 for a UTF-16 unit of the key. Ten tokens in
    // 100 characters count as 480 + 200 = 680.
    cache.insert(source, shared, 48 * qint64(tokens->size()) + 2 * qint64(source.size()));
    return shared;
}

// Builds the header row and the scrolling text, then calls updateSource last, because that uses
// the label, the button, the scroll area and the document.
HVAICodeCard::HVAICodeCard(const QString& source, const QString& language, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("HVAICodeCard"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* top = new QWidget(this);
    top->setFixedHeight(40);
    auto* topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(12, 0, 4, 0);
    languageLabel_ = new fw::ui::Label(QString(), top);
    languageLabel_->setFixedFont(11, fw::ui::FontWeight::Medium, true);
    languageLabel_->setTextColor(fw::ui::Color::secondaryLabel());
    topLayout->addWidget(languageLabel_, 1);
    clipboardButton_ = new fw::ui::Button(QString(), top);
    clipboardButton_->setConfiguration(fw::ui::Button::Configuration::Plain);
    clipboardButton_->setSymbol(QStringLiteral("doc.on.doc"), 13);
    clipboardButton_->setBaseForegroundColor(fw::ui::Color::secondaryLabel());
    clipboardButton_->setFixedSize(40, 36);
    fw::ui::setAccessibilityLabel(clipboardButton_, QStringLiteral("复制代码"));
    clipboardButton_->onTap = [this] { copyCode(); };
    topLayout->addWidget(clipboardButton_);
    layout->addWidget(top);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // updateSource gives the text its size; a resizable widget would be fitted to the viewport
    // instead.
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fw::ui::setAccessibilityLabel(scroll_, QStringLiteral("代码，可横向与纵向滚动"));
    codeText_ = new QTextEdit;
    codeText_->setReadOnly(true);
    codeText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    codeText_->setFrameShape(QFrame::NoFrame);
    // Without wrapping, one source line is one 20-point row, which the height calculation depends
    // on. The text's own scroll bars are off because scroll_ does the scrolling.
    codeText_->setLineWrapMode(QTextEdit::NoWrap);
    codeText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    codeText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    codeText_->viewport()->setAutoFillBackground(false);
    QPalette clear = codeText_->palette();
    // A transparent base lets the rounded background from paintEvent show through.
    clear.setColor(QPalette::Base, Qt::transparent);
    codeText_->setPalette(clear);
    QTextDocument* doc = codeText_->document();
    doc->setDocumentMargin(0);
    QTextFrameFormat ff = doc->rootFrame()->frameFormat();
    ff.setTopMargin(8);
    ff.setLeftMargin(12);
    ff.setBottomMargin(12);
    ff.setRightMargin(12);
    doc->rootFrame()->setFrameFormat(ff);
    doc->setDefaultFont(CodeFont());
    QTextOption opt = doc->defaultTextOption();
    opt.setTabStopDistance(QFontMetricsF(CodeFont()).horizontalAdvance(QStringLiteral("    ")));
    doc->setDefaultTextOption(opt);
    // The scroll area takes ownership of the text view, which was created without a parent.
    scroll_->setWidget(codeText_);
    scroll_->viewport()->setAutoFillBackground(false);
    // Dragging a scroll bar counts as interaction too; eventFilter reports its press and release.
    scroll_->horizontalScrollBar()->installEventFilter(this);
    scroll_->verticalScrollBar()->installEventFilter(this);
    connect(codeText_, &QTextEdit::selectionChanged, this, [this] {
        if (interactionHandler) interactionHandler(codeText_->textCursor().hasSelection());
    });
    layout->addWidget(scroll_);
    applyStyle();
    updateSource(source, language);
}

void HVAICodeCard::applyStyle() {
    // The card paints its own background: a style sheet would keep its
    // labels from following a change of the interface style.
    fw::ui::refreshStyle(this);
    update();
}

void HVAICodeCard::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    // The colour is resolved at paint time, so a plain update() is enough for the background to
    // follow a style change. The text colours are written into the document and need render().
    p.fillPath(path, fw::ui::Color::secondarySystemBackground().resolvedFor(this));
    QFrame::paintEvent(event);
}

// Rewrites the document from source_ in the current style. Sizes stay valid because the text is
// the same, and rebuilds_ is not raised.
void HVAICodeCard::render() {
    renderedStyle_ = int(fw::ui::effectiveStyle(this));
    SetCode(codeText_->document(), StyledCode(source_), this);
}

void HVAICodeCard::changeEvent(QEvent* event) {
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) &&
        renderedStyle_ != int(fw::ui::effectiveStyle(this)) && !property("hvaiStyling").toBool()) {
        // applyStyle() can itself raise a palette change while renderedStyle_ still holds the old
        // value. The property stops that event from starting a second render inside the first.
        setProperty("hvaiStyling", true);
        applyStyle();
        render();
        setProperty("hvaiStyling", false);
    }
    QFrame::changeEvent(event);
}

// Does the same work as changeEvent, for a card that is about to be shown and may have missed a
// style change. It returns at once when the style matches the last full write.
void HVAICodeCard::restyleIfNeeded() {
    if (renderedStyle_ == int(fw::ui::effectiveStyle(this)) || property("hvaiStyling").toBool()) return;
    setProperty("hvaiStyling", true);
    applyStyle();
    render();
    setProperty("hvaiStyling", false);
}

void HVAICodeCard::showEvent(QShowEvent* event) {
    restyleIfNeeded();
    QFrame::showEvent(event);
}

// Reports a press as true and a release as false, then passes the event on, so the scroll bars
// keep working.
bool HVAICodeCard::eventFilter(QObject* watched, QEvent* event) {
    if (interactionHandler && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
        interactionHandler(event->type() == QEvent::MouseButtonPress);
    }
    return QFrame::eventFilter(watched, event);
}

QString HVAICodeCard::languageLabel() const { return languageLabel_->text(); }
QString HVAICodeCard::clipboardSymbol() const { return clipboardButton_->symbol(); }

void HVAICodeCard::updateSource(const QString& source, const QString& language) {
    // initialised_ lets the constructor's call through even when source and language are both
    // empty, so the document is still formatted and measured.
    if (initialised_ && source == source_ && language == language_) return;
    initialised_ = true;
    // An empty previous text counts as a rebuild, so the first content goes through SetCode. If
    // only the language changes, a non-empty source still starts with itself and the appended tail
    // is empty.
    const bool appending = !source_.isEmpty() && source.startsWith(source_);
    const QString previous = source_;
    source_ = source;
    language_ = language;
    languageLabel_->setText(language.isEmpty() ? QStringLiteral("CODE") : language.toUpper());

    const HVAIRichText styled = StyledCode(source);
    QTextDocument* doc = codeText_->document();
    bool appended = false;
    if (appending) {
        // Tokens of the old text may change as the code grows (a string
        // closes); only an unchanged beginning is kept.
        const HVAIRichText old = StyledCode(previous);
        // The comparison covers the colours as well as the characters. Growing "retur" to "return"
        // turns the old letters into a keyword, so the beginning differs and the code is rebuilt.
        if (styled.mid(0, old.length()) == old) {
            // One edit block: the document lays out once, not once per
            // token inserted (a long line would be shaped again each time).
            QTextCursor c(doc);
            c.movePosition(QTextCursor::End);
            c.beginEditBlock();
            // The start of the last existing block, taken before writing. The tail may continue
            // that line and add new blocks after it, and FormatBlocks must reach them all.
            const int from = c.block().position();
            HVAIWriteRichText(c, styled.mid(old.length(), styled.length() - old.length()), this);
            FormatBlocks(c, from);
            c.endEditBlock();
            appended = true;
        }
    }
    if (!appended) {
        // Set on a full write but not on an append: text kept by an append still has its earlier
        // colours, so a later style check must be able to notice the difference.
        renderedStyle_ = int(fw::ui::effectiveStyle(this));
        SetCode(doc, styled, this);
        ++rebuilds_;
    }

    const QStringList lines = source.split(QLatin1Char('\n'));
    int from = 0;
    double widest = 0;
    if (appended) {
        // The last measured line may have grown, so measuring resumes there: after 3 lines it
        // starts at index 2. Earlier lines are unchanged and their maximum is carried over.
        from = std::max(measuredLines_ - 1, 0);
        widest = maximumLineWidth_;
    }
    const QFontMetricsF fm(CodeFont());
    for (int i = from; i < lines.size(); ++i) {
        QString line = lines[i];
        // Four spaces for a tab never measure less than the tab stops draw. "a\tb" is drawn 5
        // columns wide but measured as 6.
        line.replace(QLatin1Char('\t'), QStringLiteral("    "));
        widest = std::max(widest, fm.horizontalAdvance(line));
    }
    maximumLineWidth_ = widest;
    measuredLines_ = int(lines.size());
    textWidth_ = std::ceil(widest) + 28;
    // 20 a line plus 24, made of the 8 and 12 margins and 4 spare. One line gives 44, raised to
    // 54; 20 lines give 424, of which codeHeight_ shows 300.
    textHeight_ = std::max(20.0 * lines.size() + 24, 54.0);
    codeHeight_ = std::min(textHeight_, 300.0);
    // At least as wide as the viewport, so short code still fills the card.
    codeText_->setFixedSize(int(std::max<double>(textWidth_, scroll_->viewport()->width())), int(textHeight_));
    // Adds room for the horizontal bar when the code is wider than the viewport, so the bar does
    // not cover the last line. A width of 0 means there is no layout to compare with yet.
    scroll_->setFixedHeight(int(codeHeight_) + (textWidth_ > scroll_->viewport()->width() && scroll_->viewport()->width() > 0 ? scroll_->horizontalScrollBar()->sizeHint().height() : 0));
    // The check mark from copyCode() stood for the old source, so a changed source brings back the
    // copy symbol.
    if (clipboardButton_->symbol() != QLatin1String("doc.on.doc")) clipboardButton_->setSymbol(QStringLiteral("doc.on.doc"), 13);
}

// Copies source_ rather than the document, so the clipboard gets the exact text. The check mark
// stays until updateSource accepts a change.
void HVAICodeCard::copyCode() {
    fw::sys::Pasteboard::general().setString(source_);
    fw::ui::setAccessibilityValue(clipboardButton_, QStringLiteral("代码已复制"));
    clipboardButton_->setSymbol(QStringLiteral("checkmark"), 13);
}

// The card has no parent yet; the caller must place it in a layout or delete it.
QWidget* HVAICodeBlock(const QString& source, const QString& language) { return new HVAICodeCard(source, language); }

// The cast gives null for a null pointer or another kind of widget, and the call then does
// nothing.
void HVAIUpdateCodeBlock(QWidget* view, const QString& source, const QString& language) {
    if (auto* card = qobject_cast<HVAICodeCard*>(view)) card->updateSource(source, language);
}

void HVAICodeBlockSetInteractionHandler(QWidget* view, std::function<void(bool)> handler) {
    if (auto* card = qobject_cast<HVAICodeCard*>(view)) card->interactionHandler = std::move(handler);
}

}  // namespace hvai
