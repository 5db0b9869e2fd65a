/*
 * Paints the chat's control buttons by hand, builds the popover that holds them and fills it with
 * the permission choices. Button setters store state and ask for a new layout or a repaint;
 * sizeHint() and paintEvent() then work from the same fields and helpers, so the measured and the
 * drawn button agree. The container creates its scroll view and stack in viewDidLoad(), which has
 * to run before a subclass adds content. Layout events on the container queue fitToContent(),
 * which turns the stack's height into the preferred content size. Choices leave through the change
 * callback, together with the values of both network switches.
 */
#include "App/AI/Chat/HVAIFloatingControls.h"

#include "App/AI/Chat/HVAIRichText.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Symbol.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include <cmath>

namespace hvai {

using namespace fw::ui;

// ---- the button -------------------------------------------------------------

namespace {
constexpr int kSymbolPoints = 17;
}  // namespace

// clicked is forwarded to onTap at the time of the click, so the handler may be set or replaced
// after construction, and an empty one makes a tap do nothing.
HVAIControlButton::HVAIControlButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(44);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap) onTap();
    });
}

// The symbol changes the size hint as well as the picture, so the layout is told too. Setters for
// colour, corner radius and centring only repaint, because sizeHint() does not read those values.
void HVAIControlButton::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

void HVAIControlButton::setSubtitle(const QString& subtitle) {
    subtitle_ = subtitle;
    updateGeometry();
    update();
}

void HVAIControlButton::setForeground(const Color& color) {
    foreground_ = color;
    update();
}

void HVAIControlButton::setBackground(const Color& color) {
    background_ = color;
    update();
}

void HVAIControlButton::setInsets(QMargins insets) {
    insets_ = insets;
    updateGeometry();
    update();
}

// The joined text goes into text(), which the size hint, the symbol padding and the checks for an
// empty title read. While runs_ has entries it wins over text() when drawing, so later title
// changes must come through here as well.
void HVAIControlButton::setTitleRuns(const QList<TitleRun>& runs) {
    runs_ = runs;
    QString joined;
    for (const TitleRun& run : runs) joined += run.text;
    setText(joined);
    updateGeometry();
    update();
}

QList<HVAIControlButton::TitleRun> HVAIControlButton::titleRuns() const {
    if (!runs_.isEmpty()) return runs_;
    return {{text(), foreground_}};
}

void HVAIControlButton::setTitleFont(const QFont& font) {
    titleFont_ = font;
    updateGeometry();
    update();
}

void HVAIControlButton::setImagePlacement(ImagePlacement placement) {
    placement_ = placement;
    updateGeometry();
    update();
}

void HVAIControlButton::setImagePadding(int padding) {
    imagePadding_ = padding;
    updateGeometry();
    update();
}

void HVAIControlButton::setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
}

void HVAIControlButton::setContentCentered(bool centered) {
    centered_ = centered;
    update();
}

QFont HVAIControlButton::titleFont() const { return titleFont_.value_or(systemFont(14, FontWeight::Medium)); }
QFont HVAIControlButton::subtitleFont() const { return preferredFont(TextStyle::Caption2); }

// Room the symbol takes beside the title (none when it sits above it).
int HVAIControlButton::symbolWidth() const {
    // A leading symbol with a title takes 17 + 10 = 27 points at the default padding, and 17
    // without a title. A symbol on top is added to the height by sizeHint() instead.
    if (symbol_.isEmpty() || placement_ == ImagePlacement::Top) return 0;
    return kSymbolPoints + (text().isEmpty() ? 0 : imagePadding_);
}

namespace {

// The runs as drawn in `room` points: when they do not fit, the first run
// (the name a title leads with) is cut in the middle so the rest stays whole.
QStringList FittedRuns(const QList<HVAIControlButton::TitleRun>& runs, const QFontMetrics& fm, int room) {
    // The later runs are measured first and the first run gets what they leave: with 100 points of
    // room and 30 for the rest, it is cut to 70. Later runs stay whole even when they alone exceed
    // the room.
    QStringList out;
    int rest = 0;
    for (qsizetype i = 1; i < runs.size(); ++i) rest += fm.horizontalAdvance(runs[i].text);
    for (qsizetype i = 0; i < runs.size(); ++i) {
        if (i == 0) out << fm.elidedText(runs[0].text, Qt::ElideMiddle, std::max(0, room - rest));
        else out << runs[i].text;
    }
    return out;
}

}  // namespace

// Uses the same room and the same helper as paintEvent(), so the result matches the painted title
// at the current width.
QString HVAIControlButton::displayedTitle() const {
    const int room = std::max(0, width() - insets_.left() - insets_.right() - symbolWidth());
    return FittedRuns(titleRuns(), QFontMetrics(titleFont()), room).join(QString());
}

QSize HVAIControlButton::sizeHint() const {
    const QFontMetrics title(titleFont());
    int w = insets_.left() + insets_.right() + title.horizontalAdvance(text()) + symbolWidth();
    int h = title.height();
    if (placement_ == ImagePlacement::Top && !symbol_.isEmpty()) {
        w = std::max(w, insets_.left() + insets_.right() + kSymbolPoints);
        h += kSymbolPoints + (text().isEmpty() ? 0 : imagePadding_);
    }
    if (!subtitle_.isEmpty()) {
        const QFontMetrics sub(subtitleFont());
        // The subtitle wraps, so its height depends on the width. Before the first layout 300 is
        // assumed: with default insets and a leading symbol, 300 - 20 - 27 = 253 points for the
        // text. The floor of 120 keeps a very narrow button from reporting an extreme height.
        const int textWidth = std::max(120, (width() > 0 ? width() : 300) - insets_.left() - insets_.right() - symbolWidth());
        h += 4 + sub.boundingRect(QRect(0, 0, textWidth, 1000), Qt::TextWordWrap, subtitle_).height();
    }
    return {w, std::max(44, h + insets_.top() + insets_.bottom())};
}

// The small width lets a layout squeeze the button below its title's length, since the title can
// be cut; the height still has to hold the full content.
QSize HVAIControlButton::minimumSizeHint() const { return {44, sizeHint().height()}; }

void HVAIControlButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const InterfaceStyle style = effectiveStyle(this);
    // Disabled wins over pressed. The dimming reaches the symbol and the title, while the
    // background and the subtitle keep their full colour.
    const auto dimmed = [this](QColor c) {
        if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.4f);
        else if (isDown()) c.setAlphaF(c.alphaF() * 0.6f);
        return c;
    };
    const QColor fg = dimmed(foreground_.resolved(style));
    const QColor bg = background_.resolved(style);
    if (bg.alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
        p.fillPath(path, bg);
    }
    const QRect inner = rect().marginsRemoved(insets_);
    const QFontMetrics title(titleFont());
    const QList<TitleRun> runs = titleRuns();
    const bool top = placement_ == ImagePlacement::Top && !symbol_.isEmpty();
    const int room = std::max(0, inner.width() - symbolWidth());
    const QStringList shown = FittedRuns(runs, title, room);
    const int shownWidth = title.horizontalAdvance(shown.join(QString()));
    // Where the symbol and the first line of the title go.
    int x = inner.left();
    // Without a subtitle the title is centred vertically; with one it starts at the top edge so
    // that the wrapped text fits below.
    int titleTop = subtitle_.isEmpty() ? inner.top() + (inner.height() - title.height()) / 2 : inner.top();
    if (top) {
        // Symbol, gap and title are centred as one group. With an inner height of 60 and a title
        // 20 high, the group is 17 + 10 + 20 = 47 and starts 6 points down.
        const int gap = text().isEmpty() ? 0 : imagePadding_;
        const int group = kSymbolPoints + gap + (text().isEmpty() ? 0 : title.height());
        const int groupTop = inner.top() + (inner.height() - group) / 2;
        const int symbolX = centered_ ? inner.left() + (inner.width() - kSymbolPoints) / 2 : inner.left();
        p.drawPixmap(symbolX, groupTop, symbolPixmap(symbol_, kSymbolPoints, fg, devicePixelRatioF()));
        titleTop = groupTop + kSymbolPoints + gap;
        if (centered_) x = inner.left() + std::max(0, (inner.width() - shownWidth) / 2);
    } else {
        // Centring is ignored when there is a subtitle, because the title and subtitle share a
        // left edge. The lower bound of 0 keeps content that is too wide from starting left of the
        // inset.
        if (centered_ && subtitle_.isEmpty()) x = inner.left() + std::max(0, (inner.width() - shownWidth - symbolWidth()) / 2);
        if (!symbol_.isEmpty()) {
            // With both a title and a subtitle the symbol lines up with the title line; otherwise
            // it sits at the middle of the button's height. A symbol without a title is also
            // centred across the full width, whatever centered_ says.
            const int y = subtitle_.isEmpty() || text().isEmpty() ? (height() - kSymbolPoints) / 2 : titleTop + (title.height() - kSymbolPoints) / 2;
            p.drawPixmap(text().isEmpty() ? (width() - kSymbolPoints) / 2 : x, y, symbolPixmap(symbol_, kSymbolPoints, fg, devicePixelRatioF()));
            x += symbolWidth();
        }
    }
    // A button without a title ends here, so a subtitle is drawn only below a title.
    if (text().isEmpty()) return;
    p.setFont(titleFont());
    // Kept before the loop moves x along, as the subtitle starts under the first run.
    const int textLeft = x;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        // fg is already dimmed, but the runs' own colours are not, so they are dimmed here. runs
        // and shown share their indices.
        p.setPen(runs_.isEmpty() ? fg : dimmed(runs[i].color.resolved(style)));
        const int w = title.horizontalAdvance(shown[i]);
        // The rectangle is one point wider than the measured run, while x advances by the measured
        // width, so the slack opens no gap between runs.
        p.drawText(QRect(x, titleTop, w + 1, title.height()), Qt::AlignLeft | Qt::AlignVCenter, shown[i]);
        x += w;
    }
    if (subtitle_.isEmpty()) return;
    p.setFont(subtitleFont());
    p.setPen(Color::secondaryLabel().resolved(style));
    // QRect::right() and bottom() name the last covered pixel. That is why the width adds 1 and
    // the height subtracts 3 although the text starts 4 points below the title.
    p.drawText(QRect(textLeft, titleTop + title.height() + 4, inner.right() - textLeft + 1, inner.bottom() - titleTop - title.height() - 3),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, subtitle_);
}

// For a page inside a navigation controller the dismissal goes to that controller, so the whole
// stack of pages closes. A null page returns at once and `then` is not run.
void HVAIDismissPage(ViewController* page, std::function<void()> then) {
    if (!page) return;
    ViewController* shown = page->navigationController() ? static_cast<ViewController*>(page->navigationController()) : page;
    shown->dismiss(true, std::move(then));
}

// The button comes back without a parent; adding it to a layout installed on a widget gives it
// one. The accessibility label is a copy of the title taken here and does not follow a later
// setText().
HVAIControlButton* HVControlButton(const QString& title, const QString& symbol, std::function<void()> handler) {
    auto* b = new HVAIControlButton;
    b->setText(title);
    b->setSymbol(symbol);
    b->onTap = std::move(handler);
    setAccessibilityLabel(b, title);
    return b;
}

Label* HVControlLabel(const QString& text, TextStyle style) {
    auto* l = new Label(text);
    l->setTextStyle(style);
    l->setNumberOfLines(0);
    return l;
}

QWidget* HVControlLine() {
    auto* line = new QWidget;
    line->setAttribute(Qt::WA_StyledBackground, true);
    setBackgroundColor(line, Color::separator());
    line->setFixedHeight(1);
    return line;
}

// ---- the container ----------------------------------------------------------

HVAIFloatingControls::HVAIFloatingControls() { setModalPresentationStyle(ModalPresentationStyle::Popover); }

// stack() is null until this has run, so a subclass calls it before adding its own views.
void HVAIFloatingControls::viewDidLoad() {
    setBackgroundColor(view(), Color::secondarySystemGroupedBackground());
    setCornerRadius(view(), kCornerRadius);
    auto* outer = new QVBoxLayout(view());
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(view());
    scroll_->setFrameShape(QFrame::NoFrame);
    // The stack follows the viewport's width, so its labels wrap and scrolling is needed only
    // vertically.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    stackView_ = new QWidget;
    stack_ = new QVBoxLayout(stackView_);
    stack_->setContentsMargins(12, 12, 12, 12);
    stack_->setSpacing(9);
    stack_->setAlignment(Qt::AlignTop);
    scroll_->setWidget(stackView_);
    outer->addWidget(scroll_);
    // Both widgets are watched: the view for changes of its own size, and the stack's widget for
    // content that is added, hidden or rewrapped.
    view()->installEventFilter(this);
    stackView_->installEventFilter(this);
}

bool HVAIFloatingControls::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == view() || watched == stackView_) && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize ||
                                                         event->type() == QEvent::Show))
        QMetaObject::invokeMethod(this, [this] { fitToContent(); }, Qt::QueuedConnection);
    return ViewController::eventFilter(watched, event);
}

// Widgets are hidden at once because deleteLater() waits for the event loop, which also lets a
// button's own handler clear the stack it sits in. Deleting a layout item does not delete its
// widget, so the two are released separately. Rows are emptied one level deep.
void HVAIFloatingControls::clearStack() {
    while (QLayoutItem* item = stack_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        if (QLayout* l = item->layout()) {
            while (QLayoutItem* inner = l->takeAt(0)) {
                if (QWidget* w = inner->widget()) {
                    w->hide();
                    w->deleteLater();
                }
                delete inner;
            }
        }
        delete item;
    }
}

void HVAIFloatingControls::fitToContent() {
    if (!stackView_) return;
    // The width is needed to measure wrapped text; 330 stands in until the view has been laid out.
    const int width = std::clamp(view()->width() > 0 ? view()->width() : 330, 260, 350);
    stack_->activate();
    const int fitted = stack_->hasHeightForWidth() ? stack_->totalHeightForWidth(width) : stack_->totalSizeHint().height();
    const int windowHeight = view()->window() ? view()->window()->height() : 760;
    // A window 760 high allows int(516.8) = 516 points, one 300 high gives 204 and is raised to
    // 260, and a very tall one stops at 570. Taller content scrolls.
    const int highest = std::clamp(int(0.68 * windowHeight), 260, 570);
    const int height = std::min(highest, fitted + 24);
    const QSize current = preferredContentSize();
    // Differences of one point are ignored, because a new preferred size can cause a resize that
    // leads back here. An existing width is kept; only the height is fitted.
    if (!current.isValid() || std::abs(current.height() - height) > 1) setPreferredContentSize(QSize(current.isValid() ? current.width() : width, height));
}

// ---- the permission control -------------------------------------------------

namespace {

// mode is the identifier compared with the current mode and handed to the change callback; title
// and explanation are UTF-8 display text. The order of the table is the order on screen.
struct ModeRow {
    const char* mode;
    const char* title;
    const char* explanation;
    const char* symbol;
};
constexpr ModeRow kModes[] = {
    {"ask", "逐次批准", "读取无需批准；构建和修改前分别确认", "hand.raised"},
    {"build", "允许本会话构建", "自动构建；文件修改仍预览并批准", "hammer"},
    {"full", "项目完全访问", "自动读写项目、构建和执行本会话 Linux 命令", "exclamationmark.shield"},
};

}  // namespace

// Only stores the values; the views are built in viewDidLoad(). The mode is not checked, and an
// unknown one simply leaves no row highlighted.
HVAIPermissionControls::HVAIPermissionControls(const QString& mode, bool push, bool download, const QString& projectName, Change change)
    : mode_(mode), allowPush_(push), allowDownload_(download), projectName_(projectName), change_(std::move(change)) {}

QString HVAIPermissionControls::scopeNote() const { return scope_ ? scope_->text() : QString(); }

// Returns null before the view has loaded and for a mode that is not in the table.
HVAIControlButton* HVAIPermissionControls::modeButton(const QString& mode) const {
    for (const auto& [m, b] : buttons_)
        if (m == mode) return b;
    return nullptr;
}

void HVAIPermissionControls::viewDidLoad() {
    HVAIFloatingControls::viewDidLoad();
    Label* question = HVControlLabel(QStringLiteral("AI 可以执行哪些操作？"), TextStyle::Caption1);
    question->setTextColor(Color::secondaryLabel());
    stack()->addWidget(question);
    // The handlers hold a weak pointer, so one that runs after the controller is gone does
    // nothing.
    QPointer<HVAIPermissionControls> weak(this);
    for (const ModeRow& row : kModes) {
        const QString mode = QString::fromLatin1(row.mode);
        // A tap reports the tapped mode with the current switch values. mode_ and the highlight
        // stay as they were when the view was built.
        HVAIControlButton* b = HVControlButton(QString::fromUtf8(row.title), QString::fromLatin1(row.symbol), [weak, mode] {
            if (weak && weak->change_) weak->change_(mode, weak->allowPush_, weak->allowDownload_);
        });
        b->setObjectName(QStringLiteral("mode-") + mode);
        b->setSubtitle(QString::fromUtf8(row.explanation));
        b->setInsets(QMargins(8, 9, 8, 9));
        // The current mode gets a fill, and a warning colour unless it is "ask". The accessibility
        // value carries the same fact to a screen reader, which cannot convey the colours.
        if (mode == mode_) {
            b->setForeground(mode_ == QLatin1String("ask") ? Color::label() : Color::systemOrange());
            b->setBackground(HVAIColorTertiaryFill());
            setAccessibilityValue(b, QStringLiteral("已选择"));
        }
        buttons_.append({mode, b});
        stack()->addWidget(b);
    }
    stack()->addWidget(HVControlLine());
    scope_ = HVControlLabel(QStringLiteral("当前范围：%1 / 当前会话\n设置随会话保存，停止任务不清除选择。完全访问包含本会话 Linux 命令及进程控制，免逐条确认；仍隔离于 iOS。参考附件保持只读。")
                                .arg(projectName_.isEmpty() ? QStringLiteral("当前项目") : projectName_),
                            TextStyle::Caption2);
    scope_->setTextColor(Color::secondaryLabel());
    stack()->addWidget(scope_);
    fold_ = HVControlButton(QStringLiteral("上传与下载设置"), QStringLiteral("chevron.down"), [weak] {
        if (!weak || !weak->extraStack_) return;
        // isVisible() also requires the parents to be shown, which holds while the fold button is
        // being tapped.
        weak->extraStack_->setVisible(!weak->extraStack_->isVisible());
        weak->view()->updateGeometry();
        weak->fitToContent();
    });
    stack()->addWidget(fold_);
    extraStack_ = new QWidget;
    auto* extra = new QVBoxLayout(extraStack_);
    extra->setContentsMargins(0, 0, 0, 0);
    extra->setSpacing(7);
    const bool full = mode_ == QLatin1String("full");
    // The switches show the stored values in each mode but can be moved only in "full". onChange
    // is attached after setOn(), so setting the initial state reports nothing. It captures the
    // weak pointer by value because it outlives this method, unlike the enclosing lambda.
    auto switchRow = [&](const QString& text, bool on) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(HVControlLabel(text, TextStyle::Caption1), 1, Qt::AlignVCenter);
        auto* s = new Switch;
        s->setOn(on);
        s->setEnabled(full);
        setAccessibilityLabel(s, text);
        s->onChange = [weak](bool) {
            if (weak) weak->networkChanged();
        };
        row->addWidget(s, 0, Qt::AlignVCenter);
        extra->addLayout(row);
        return s;
    };
    pushSwitch_ = switchRow(QStringLiteral("自动推送当前项目到 Git 远端"), allowPush_);
    downloadSwitch_ = switchRow(QStringLiteral("允许工具下载外部依赖"), allowDownload_);
    Label* note = HVControlLabel(QStringLiteral("首次确认远端与分支，随后相同目标自动上传。关闭时仍逐次确认；模型对话继续使用已配置服务。"), TextStyle::Caption2);
    note->setTextColor(Color::secondaryLabel());
    extra->addWidget(note);
    extraStack_->hide();
    stack()->addWidget(extraStack_);
    // A starting size; fitToContent() later replaces the height and keeps the width of 350.
    setPreferredContentSize(QSize(350, 350));
}

// Both switches are read again whichever one moved, so the callback gets a consistent pair. A
// missing switch counts as off, so the view has to be loaded first.
void HVAIPermissionControls::networkChanged() {
    allowPush_ = pushSwitch_ && pushSwitch_->isOn();
    allowDownload_ = downloadSwitch_ && downloadSwitch_->isOn();
    if (change_) change_(mode_, allowPush_, allowDownload_);
}

HVAIPermissionControls* HVAIPermissionControlsController(const QString& mode, bool allowPush, bool allowDownload,
                                                         const QString& projectName, HVAIPermissionControls::Change change) {
    return new HVAIPermissionControls(mode, allowPush, allowDownload, projectName, std::move(change));
}

}  // namespace hvai
