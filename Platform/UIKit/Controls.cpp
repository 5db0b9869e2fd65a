/*
 * Implements the basic controls on top of Qt widgets: labels, buttons, switches, segments,
 * sliders, spinners, text inputs, search and stacks. Colours come from the shared styling helpers,
 * and the custom-painted controls resolve them for the current interface style at paint time. User
 * input reaches the owner through std::function members that may be empty. For the switch,
 * segments and slider, setting a value from code does not call onChange; for text inputs it does
 * report the change. SearchController ties a search field's focus and text to an active state.
 */
#include "Platform/UIKit/Controls.h"

#include "Platform/UIKit/Symbol.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>

namespace fw::ui {

// ---- Label -----------------------------------------------------------------

Label::Label(const QString& text, QWidget* parent) : QLabel(text, parent) {
    ui::setTextStyle(this, TextStyle::Body);
    ui::setTextColor(this, Color::label());
    // Stops QLabel from guessing that the text is markup. The long-word wrapping below also works
    // on plain text only.
    setTextFormat(Qt::PlainText);
}

void Label::setTextStyle(TextStyle style) { ui::setTextStyle(this, style); }

void Label::setFixedFont(double points, FontWeight weight, bool monospaced) {
    // Drops the text style recorded on the widget, since an explicit font now takes its place.
    setProperty("fwTextStyle", QVariant());
    setFont(monospaced ? monospacedSystemFont(points, weight) : systemFont(points, weight));
}

void Label::setTextColor(const Color& color) { ui::setTextColor(this, color); }

// The value 1 means a single line that may be elided. Any other value, 0 included, turns on word
// wrapping.
void Label::setNumberOfLines(int lines) {
    lines_ = lines;
    setWordWrap(lines != 1);
}

void Label::setSymbol(const QString& name, double points) { ui::setSymbol(this, name, points); }

void Label::setLineBreakMode(Qt::TextElideMode mode) {
    elide_ = mode;
    // The elide mode affects minimumSizeHint, so the layout has to ask again.
    updateGeometry();
    update();
}

QString Label::displayedText() const {
    if (lines_ != 1 || elide_ == Qt::ElideNone || !pixmap().isNull()) return text();
    const QRect r = contentsRect();
    // Before the first layout the width may be zero; the size hint then stands in for it.
    return fontMetrics().elidedText(text(), elide_, r.width() > 0 ? r.width() : sizeHint().width());
}

QSize Label::minimumSizeHint() const {
    if (lines_ == 1 && elide_ != Qt::ElideNone) {
        const QSize s = QLabel::minimumSizeHint();
        // Lets a layout squeeze the label to three ellipses instead of the full text. With a 12
        // pixel ellipsis, a 200 pixel text has a minimum of 36, while a 20 pixel text keeps 20.
        return QSize(std::min(s.width(), fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3), s.height());
    }
    if (lines_ != 1 && textFormat() == Qt::PlainText && pixmap().isNull()) {
        const QSize s = QLabel::minimumSizeHint();
        // A wrapping label may shrink to eight M widths, or to its own minimum if that is smaller.
        // Without this, one long word would set the minimum width of the whole row.
        return QSize(std::min(s.width(), fontMetrics().horizontalAdvance(QLatin1Char('M')) * 8), s.height());
    }
    return QLabel::minimumSizeHint();
}

namespace {

QTextOption AnywhereWrap(Qt::Alignment alignment) {
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

}  // namespace

// Tells whether some word, split at spaces and line feeds, is wider than the given width, so that
// wrapping at word boundaries alone would not fit it. heightForWidth and paintEvent both ask this,
// so measuring and drawing pick the same path.
bool Label::breaksLongWords(int width) const {
    if (lines_ == 1 || textFormat() != Qt::PlainText || !pixmap().isNull() || width <= 0) return false;
    const QFontMetrics fm = fontMetrics();
    for (const QString& line : text().split(QLatin1Char('\n')))
        for (const QString& word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            if (fm.horizontalAdvance(word) > width) return true;
    return false;
}

int Label::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int inner = width - m.left() - m.right();
    if (!breaksLongWords(inner)) return QLabel::heightForWidth(width);
    QString lines = text();
    // QTextLayout lays out a single paragraph and breaks lines at the line separator character,
    // not at a line feed.
    lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(lines, font());
    layout.setTextOption(AnywhereWrap(alignment()));
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the height is read, as it decides how much text the line
        // takes.
        line.setLineWidth(inner);
        height += line.height();
    }
    layout.endLayout();
    // Rounds up so the last line is not cut: three lines of 17.2 make 51.6 and give 52, plus the
    // margins left out of the inner width.
    return int(std::ceil(height)) + m.top() + m.bottom();
}

void Label::paintEvent(QPaintEvent* e) {
    // Uses the same wrap option as heightForWidth; if the two differed, the text would not fit the
    // height reserved for it.
    if (breaksLongWords(contentsRect().width())) {
        QPainter p(this);
        p.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, QPalette::WindowText));
        p.setFont(font());
        p.drawText(QRectF(contentsRect()), text(), AnywhereWrap(alignment()));
        return;
    }
    // Wrapped text, unelided text and pixmaps are left to QLabel; only the elided single line is
    // drawn here.
    if (lines_ != 1 || elide_ == Qt::ElideNone || !pixmap().isNull()) {
        QLabel::paintEvent(e);
        return;
    }
    QPainter p(this);
    p.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, QPalette::WindowText));
    p.setFont(font());
    p.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, displayedText());
}

// ---- Button ----------------------------------------------------------------

Button::Button(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setCursor(Qt::PointingHandCursor);
    setFont(systemFont(17, FontWeight::Medium));
    connect(this, &QPushButton::clicked, this, [this] {
        // A menu takes precedence: while one is set, onTap is not called.
        if (!menu_.empty()) {
            QMenu* menu = buildMenu(menu_, this);
            // popup() returns at once, so the menu has to delete itself when it closes.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(mapToGlobal(QPoint(0, height())));
            return;
        }
        if (onTap) onTap();
    });
    restyle();
}

// Setters that can change the foreground go through restyle(); those that change the size call
// updateGeometry() instead.
void Button::setConfiguration(Configuration c) { config_ = c; restyle(); }
void Button::setSymbol(const QString& name, double points) { ui::setSymbol(this, name, points); restyle(); }
QString Button::symbol() const { return symbolName(this); }
void Button::setBaseBackgroundColor(const Color& c) { bg_ = c; restyle(); }
void Button::setBaseForegroundColor(const Color& c) { fg_ = c; restyle(); }
void Button::setContentInsets(QMargins insets) { insets_ = insets; updateGeometry(); }
void Button::setImagePadding(double p) { imagePadding_ = p; updateGeometry(); }
void Button::setCornerStyle(CornerStyle s) { corner_ = s; update(); }

// An explicit colour wins over the configuration. Tinted uses the tint at 15 percent opacity in
// light style and 25 percent in dark.
Color Button::baseBackgroundColor() const {
    if (bg_.isValid()) return bg_;
    const Color tint = tintColor(this);
    switch (config_) {
    case Configuration::Plain: return Color::clear();
    case Configuration::Filled: return tint;
    case Configuration::Gray: return Color::systemFill();
    case Configuration::Tinted: {
        QColor l = tint.light(), d = tint.dark();
        l.setAlphaF(0.15f);
        d.setAlphaF(0.25f);
        return Color(l, d);
    }
    }
    return Color::clear();
}

Color Button::baseForegroundColor() const {
    if (fg_.isValid()) return fg_;
    if (config_ == Configuration::Filled) return Color::white();
    if (config_ == Configuration::Gray) return Color::label();
    return tintColor(this);
}

// Has to run after any change that affects baseForegroundColor(), or the stored text colour goes
// stale.
void Button::restyle() {
    // Keep the foreground as the widget's text colour so symbols follow it.
    setProperty("fwTextColor", QVariant::fromValue(baseForegroundColor()));
    refreshStyle(this);
    update();
}

void Button::changeEvent(QEvent* e) {
    QPushButton::changeEvent(e);
    // The foreground can depend on tintColor(this), so it is worked out again under the new
    // parent.
    if (e->type() == QEvent::ParentChange) restyle();
}

// Adds up text, icon, padding and insets. With text 60 wide, an icon of 20, padding 8 and side
// insets of 12, the width is 60 + 28 + 24 = 112. Padding counts only when there is both an icon
// and a text.
QSize Button::sizeHint() const {
    const QFontMetrics fm(font());
    int w = fm.horizontalAdvance(text());
    int h = fm.height();
    if (!symbol().isEmpty()) {
        w += iconSize().width() + (text().isEmpty() ? 0 : int(imagePadding_));
        h = std::max(h, iconSize().height());
    }
    return QSize(w + insets_.left() + insets_.right(), h + insets_.top() + insets_.bottom());
}

// Paints the whole button without the base class, so native button drawing plays no part. It must
// use the same icon and padding rules as sizeHint().
void Button::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const InterfaceStyle style = effectiveStyle(this);
    QColor bg = baseBackgroundColor().resolved(style);
    QColor fg = baseForegroundColor().resolved(style);
    if (!isEnabled()) {
        fg.setAlphaF(fg.alphaF() * 0.4f);
        bg.setAlphaF(bg.alphaF() * 0.5f);
    } else if (isDown()) {
        fg.setAlphaF(fg.alphaF() * 0.6f);
    }
    // The half-pixel inset keeps the one pixel focus outline inside the widget. A capsule 44 high
    // thus has a radius of 43 / 2 = 21.5.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = corner_ == CornerStyle::Capsule ? r.height() / 2 : corner_ == CornerStyle::Large ? 12 : 8;
    if (bg.alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        p.fillPath(path, bg);
    }
    if (hasFocus()) {
        p.setPen(QPen(tintColor(this).resolved(style), 1));
        p.drawRoundedRect(r, radius, radius);
    }
    const QFontMetrics fm(font());
    const int textW = fm.horizontalAdvance(text());
    const bool hasIcon = !symbol().isEmpty();
    const int iconW = hasIcon ? iconSize().width() : 0;
    const int pad = hasIcon && !text().isEmpty() ? int(imagePadding_) : 0;
    const int total = textW + iconW + pad;
    // Centres icon and text as one group: in a width of 200, a group of 88 starts at 56.
    int x = (width() - total) / 2;
    if (hasIcon) {
        const QPixmap pm = symbolPixmap(symbol(), iconW, fg, devicePixelRatioF());
        p.drawPixmap(x, (height() - iconSize().height()) / 2, pm);
        x += iconW + pad;
    }
    p.setPen(fg);
    p.setFont(font());
    p.drawText(QRect(x, 0, textW + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- Switch ----------------------------------------------------------------

Switch::Switch(QWidget* parent) : QWidget(parent) {
    setFixedSize(51, 31);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

// Changes the state without calling onChange; toggle() is the path that reports to the owner.
void Switch::setOn(bool on) {
    if (on_ == on) return;
    on_ = on;
    // Exposes the state as text to accessibility clients, which cannot read it from the custom
    // painting.
    setAccessibleDescription(on ? QStringLiteral("1") : QStringLiteral("0"));
    update();
}

void Switch::toggle() {
    if (!isEnabled()) return;
    setOn(!on_);
    if (onChange) onChange(on_);
}

void Switch::mouseReleaseEvent(QMouseEvent* e) {
    // Releasing outside the switch cancels the tap.
    if (rect().contains(e->pos())) toggle();
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const InterfaceStyle style = effectiveStyle(this);
    const QColor track = on_ ? Color::systemGreen().resolved(style) : Color::systemFill().resolved(style);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), height() / 2.0, height() / 2.0);
    p.fillPath(path, track);
    // The knob keeps a margin of 2. At 51 by 31 its diameter is 27, and it sits at x = 2 when off
    // and x = 22 when on.
    const double d = height() - 4;
    const double x = on_ ? width() - d - 2 : 2;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    p.drawEllipse(QRectF(x, 2, d, d));
}

// ---- SegmentedControl ------------------------------------------------------

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(2, 2, 2, 2);
    layout_->setSpacing(2);
    setBackgroundColor(this, Color::systemFill());
    setTitles(titles);
}

void SegmentedControl::setTitles(const QStringList& titles) {
    titles_ = titles;
    // An index that still exists stays selected even if its title changed. With index 2 selected,
    // going from three titles to two clears the selection.
    if (selected_ >= titles_.size()) selected_ = -1;
    rebuild();
}

void SegmentedControl::rebuild() {
    qDeleteAll(buttons_);
    buttons_.clear();
    for (int i = 0; i < titles_.size(); ++i) {
        auto* b = new QPushButton(titles_[i], this);
        b->setCheckable(true);
        b->setFlat(true);
        b->setChecked(i == selected_);
        b->setFont(systemFont(13, i == selected_ ? FontWeight::Semibold : FontWeight::Regular));
        // The captured index stays right because every change of titles creates all the buttons
        // anew.
        connect(b, &QPushButton::clicked, this, [this, i] { tapSegment(i); });
        layout_->addWidget(b);
        buttons_ << b;
    }
}

// Accepts -1 for no selection and ignores other values out of range. It does not call onChange.
void SegmentedControl::setSelectedIndex(int index) {
    if (index < -1 || index >= titles_.size()) return;
    selected_ = index;
    for (int i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setChecked(i == selected_);
        buttons_[i]->setFont(systemFont(13, i == selected_ ? FontWeight::Semibold : FontWeight::Regular));
    }
}

void SegmentedControl::tapSegment(int index) {
    if (!isEnabled() || index < 0 || index >= titles_.size()) return;
    // Compared before setSelectedIndex overwrites the old value.
    const bool changed = index != selected_;
    // Needed even when the index is unchanged: a checkable button flips itself on a click, so
    // tapping the selected segment would otherwise leave it unchecked.
    setSelectedIndex(index);
    if (changed && onChange) onChange(index);
}

// ---- Slider ----------------------------------------------------------------

Slider::Slider(QWidget* parent) : QWidget(parent), slider_(new QSlider(Qt::Horizontal, this)) {
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(slider_);
    slider_->setRange(0, 10000);
    connect(slider_, &QSlider::valueChanged, this, [this](int v) {
        const double nv = min_ + (max_ - min_) * v / 10000.0;
        // qFuzzyCompare does not work when one value is zero, hence the shift by one.
        if (qFuzzyCompare(nv + 1, value_ + 1)) return;
        value_ = nv;
        if (onChange) onChange(value_);
    });
}

void Slider::setRange(double minimum, double maximum) {
    min_ = minimum;
    // Keeps the maximum from falling below the minimum, which std::clamp requires.
    max_ = std::max(minimum, maximum);
    // Clamps the current value into the new range and moves the handle to match.
    setValue(value_);
}

void Slider::setValue(double v) {
    value_ = std::clamp(v, min_, max_);
    // Without the block, valueChanged would replace value_ with the rounded step and call onChange
    // for a change made in code.
    const QSignalBlocker block(slider_);
    // Rounds to the nearest step, while value_ keeps the exact number: 1 in a range from 0 to 3
    // puts the handle at 3333. An empty range puts it at 0, avoiding a division by zero.
    slider_->setValue(max_ > min_ ? int((value_ - min_) / (max_ - min_) * 10000 + 0.5) : 0);
}

// ---- ActivityIndicator -----------------------------------------------------

ActivityIndicator::ActivityIndicator(Size size, QWidget* parent) : QWidget(parent), size_(size), timer_(new QTimer(this)) {
    // Eight phases of 80 ms make one turn in 640 ms.
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % 8;
        update();
    });
    setFixedSize(sizeHint());
    // Starts hidden; startAnimating() shows it.
    setVisible(false);
}

QSize ActivityIndicator::sizeHint() const { return size_ == Size::Large ? QSize(37, 37) : QSize(20, 20); }

void ActivityIndicator::startAnimating() {
    animating_ = true;
    show();
    timer_->start();
}

void ActivityIndicator::stopAnimating() {
    animating_ = false;
    timer_->stop();
    if (hidesWhenStopped_) hide();
}

void ActivityIndicator::setHidesWhenStopped(bool h) {
    hidesWhenStopped_ = h;
    // While it is animating the indicator stays visible, and the setting takes effect at the next
    // stop.
    if (!animating_) setVisible(!h);
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor base = Color::secondaryLabel().resolved(effectiveStyle(this));
    const double c = width() / 2.0;
    const double r1 = width() * 0.22, r2 = width() * 0.45;
    for (int i = 0; i < 8; ++i) {
        QColor col = base;
        // Opacity rises from 0.25 to 1 around the circle. In phase 2, spoke 2 is the faintest and
        // spoke 1, just behind it, is fully opaque; as the phase grows the pattern turns
        // clockwise.
        col.setAlphaF(float(0.25 + 0.75 * ((i - phase_ + 8) % 8) / 7.0));
        p.setPen(QPen(col, std::max(2.0, width() / 10.0), Qt::SolidLine, Qt::RoundCap));
        const double a = i * M_PI / 4;
        p.drawLine(QPointF(c + r1 * std::cos(a), c + r1 * std::sin(a)), QPointF(c + r2 * std::cos(a), c + r2 * std::sin(a)));
    }
}

// ---- Text fields -----------------------------------------------------------

TextField::TextField(QWidget* parent) : QLineEdit(parent) {
    setFont(preferredFont(TextStyle::Body));
    setClearButtonEnabled(true);
}

SearchField::SearchField(QWidget* parent) : QLineEdit(parent) {
    setClearButtonEnabled(true);
    setFont(preferredFont(TextStyle::Body));
    addAction(symbolIcon(QStringLiteral("magnifyingglass"), Color::secondaryLabel().light()), QLineEdit::LeadingPosition);
    setPlaceholderText(QStringLiteral("搜索"));
    // textChanged also fires for text set from code, so onTextChange hears of both.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (onTextChange) onTextChange(t);
    });
    connect(this, &QLineEdit::returnPressed, this, [this] {
        if (onSubmit) onSubmit();
    });
}

// Creates the field without a parent so that a view can adopt it later. The field's onTextChange
// is taken over here, and replacing it would stop updates on typing.
SearchController::SearchController(QObject* parent) : QObject(parent), field_(new SearchField) {
    field_->onTextChange = [this](const QString&) {
        if (onUpdate) onUpdate(this);
    };
    connect(field_, &QLineEdit::editingFinished, this, [this] {
        // editingFinished also comes on Return, when the field still has focus; the search then
        // stays active. Leaving the field ends it only when the text is empty.
        if (field_ && !field_->hasFocus() && field_->text().isEmpty()) setActive(false);
    });
    // Focusing the field activates the search.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (field_ && now == field_ && !active_) setActive(true);
    });
}

SearchController::~SearchController() {
    // Once the field has a parent, that parent deletes it. The null check covers a field that is
    // already gone.
    if (field_ && !field_->parent()) delete field_.data();
}

QString SearchController::text() const { return field_ ? field_->text() : QString(); }

void SearchController::setText(const QString& t) {
    if (field_) field_->setText(t);
}

void SearchController::setActive(bool active) {
    if (active_ == active) return;
    // Set before any callback, so a nested call with the same state returns at once and the
    // callbacks see the new state.
    active_ = active;
    if (!active && field_) {
        // Clearing the text would otherwise trigger onUpdate through the field, in addition to the
        // call below.
        const QSignalBlocker block(field_);
        field_->clear();
        field_->clearFocus();
    }
    // onUpdate comes before the present or dismiss callback, and on dismissal the text is already
    // empty by then.
    if (onUpdate) onUpdate(this);
    if (active && onDidPresent) onDidPresent(this);
    if (!active && onDidDismiss) onDidDismiss(this);
}

TextView::TextView(QWidget* parent) : QPlainTextEdit(parent) {
    ui::setTextStyle(this, TextStyle::Body);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (onChange) onChange();
    });
}

void TextView::setTextStyle(TextStyle style) { ui::setTextStyle(this, style); }

void TextView::setMonospaced(double points, FontWeight weight) {
    // As with Label::setFixedFont, the recorded text style gives way to the explicit font.
    setProperty("fwTextStyle", QVariant());
    setFont(monospacedSystemFont(points, weight));
}

ImageView::ImageView(const QString& symbol, double points, QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    if (!symbol.isEmpty()) setSymbol(symbol, points);
}

void ImageView::setSymbol(const QString& name, double points) {
    // Fixes the size to the nearest whole pixel, so 17.5 points give a square of 18.
    setFixedSize(int(points + 0.5), int(points + 0.5));
    ui::setSymbol(this, name, points);
}

void ImageView::setTint(const Color& c) { ui::setTintColor(this, c); }

QWidget* makeStack(Qt::Orientation orientation, int spacing, QMargins insets, QWidget* parent) {
    auto* w = new QWidget(parent);
    QBoxLayout* l = orientation == Qt::Vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(w)) : new QHBoxLayout(w);
    l->setSpacing(spacing);
    l->setContentsMargins(insets);
    return w;
}

// Returns null for a null widget and for one whose layout is missing or not a box layout.
QBoxLayout* stackLayout(QWidget* stack) { return stack ? qobject_cast<QBoxLayout*>(stack->layout()) : nullptr; }

}  // namespace fw::ui
