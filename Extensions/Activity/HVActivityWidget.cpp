/*
 * Shows the state of a running AI task in one of four layouts, and stacks all four in a container
 * that follows a state file. Each view builds its children once, then setState() pushes a new
 * state into whichever of them its layout has. The container's refresh() reloads the records on a
 * folder change or a one-second tick and hands the last one to every view. Clicks travel the other
 * way, from a view's onOpenURL to the container's.
 */
#include "Extensions/Activity/HVActivityWidget.h"

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Style.h"
#include "Platform/UIKit/ViewController.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>

using fw::ui::ActivityIndicator;
using fw::ui::Color;
using fw::ui::ImageView;
using fw::ui::Label;
using fw::ui::TextStyle;

namespace {

// The symbol name doubles as the accessibility value, so which symbol is showing can be read from
// outside. SetSymbol() has to update both together, or the two would drift apart.
ImageView* Symbol(const QString& name, double points, QWidget* parent) {
    auto* v = new ImageView(name, points, parent);
    fw::ui::setAccessibilityValue(v, name);
    return v;
}

void SetSymbol(ImageView* v, const QString& name, double points) {
    if (!v) return;
    v->setSymbol(name, points);
    fw::ui::setAccessibilityValue(v, name);
}

ActivityIndicator* Progress(int side, QWidget* parent) {
    auto* p = new ActivityIndicator(ActivityIndicator::Size::Medium, parent);
    p->setFixedSize(side, side);
    p->setHidesWhenStopped(true);
    fw::ui::setAccessibilityIdentifier(p, QStringLiteral("progress"));
    return p;
}

}  // namespace

// Any count below 2, zero and negatives included, gives the generic title; 2 gives "2 个会话处理中".
QString HVActivityCountText(qint64 count) {
    if (count < 2) return QStringLiteral("AI 会话");
    return QStringLiteral("%1 个会话处理中").arg(count);
}

QString HVActivityStepsText(qint64 steps) { return QStringLiteral("已处理 %1 步").arg(steps); }

// The labels leave build() with empty text, so the default state is applied at once to fill them
// and to settle which of the progress indicator and the checkmark shows.
HVActivityWidget::HVActivityWidget(Presentation presentation, QWidget* parent)
    : QWidget(parent), presentation_(presentation) {
    build();
    setState(state_);
}

// Runs once per widget: each case installs a layout on this, and Qt refuses a second one. A case
// creates just the parts its presentation has, which is why setState() tests the optional ones
// before use.
void HVActivityWidget::build() {
    switch (presentation_) {
    case Presentation::LockScreen: {
        fw::ui::setBackgroundColor(this, Color::secondarySystemBackground());
        setAutoFillBackground(true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(12);
        symbol_ = Symbol(QStringLiteral("sparkles"), 20, this);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        title_ = new Label(QStringLiteral("Lumbra AI"), this);
        title_->setTextStyle(TextStyle::Headline);
        stage_ = new Label({}, this);
        stage_->setTextStyle(TextStyle::Subheadline);
        stage_->setTextColor(Color::secondaryLabel());
        stage_->setNumberOfLines(1);
        texts->addWidget(title_);
        texts->addWidget(stage_);
        progress_ = Progress(20, this);
        row->addWidget(symbol_, 0, Qt::AlignVCenter);
        row->addLayout(texts, 0);
        row->addStretch(1);
        row->addWidget(progress_, 0, Qt::AlignVCenter);
        break;
    }
    case Presentation::Expanded: {
        fw::ui::setBackgroundColor(this, Color::rgb(0, 0, 0));
        setAutoFillBackground(true);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 12);
        // Created without a parent; column->addLayout() below takes ownership. The widgets inside
        // already have this as their parent.
        auto* top = new QHBoxLayout();
        // The label: a symbol and its text.
        symbol_ = Symbol(QStringLiteral("sparkles"), 15, this);
        symbol_->setTint(Color::rgb(1, 1, 1));
        title_ = new Label(QStringLiteral("Lumbra"), this);
        title_->setTextStyle(TextStyle::Subheadline);
        title_->setNumberOfLines(1);
        title_->setTextColor(Color::rgb(1, 1, 1));
        progress_ = Progress(20, this);
        top->setSpacing(6);
        top->addWidget(symbol_);
        top->addWidget(title_);
        top->addStretch(1);
        top->addWidget(progress_);
        auto* bottom = new QVBoxLayout();
        bottom->setContentsMargins(0, 4, 0, 0);
        bottom->setSpacing(8);
        stage_ = new Label({}, this);
        stage_->setTextStyle(TextStyle::Subheadline);
        stage_->setNumberOfLines(2);
        stage_->setTextColor(Color::rgb(1, 1, 1));
        auto* counts = new QHBoxLayout();
        count_ = new Label({}, this);
        steps_ = new Label({}, this);
        // data() yields plain pointers, so the braced list has a single element type to loop over.
        for (Label* l : {count_.data(), steps_.data()}) {
            l->setTextStyle(TextStyle::Caption1);
            l->setTextColor(Color::rgb(1, 1, 1, 0.6));
        }
        counts->addWidget(count_);
        counts->addStretch(1);
        counts->addWidget(steps_);
        bottom->addWidget(stage_);
        bottom->addLayout(counts);
        column->addLayout(top);
        column->addLayout(bottom);
        break;
    }
    case Presentation::Compact: {
        fw::ui::setBackgroundColor(this, Color::rgb(0, 0, 0));
        setAutoFillBackground(true);
        setMaximumWidth(220);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 4, 10, 4);
        symbol_ = Symbol(QStringLiteral("sparkles"), 12, this);
        symbol_->setTint(Color::rgb(1, 1, 1));
        // Shares the trailing end with the progress indicator. setState() shows exactly one of
        // them: the checkmark when finished, the indicator until then.
        trailingSymbol_ = Symbol(QStringLiteral("checkmark"), 11, this);
        trailingSymbol_->setTint(Color::rgb(1, 1, 1));
        progress_ = Progress(14, this);
        row->addWidget(symbol_);
        row->addStretch(1);
        row->addWidget(trailingSymbol_);
        row->addWidget(progress_);
        break;
    }
    case Presentation::Minimal: {
        fw::ui::setBackgroundColor(this, Color::rgb(0, 0, 0));
        setAutoFillBackground(true);
        // The 6-pixel margins leave 24 by 24 for the 12-point symbol. With no room for an
        // indicator, setState() signals completion here by swapping the symbol itself.
        setFixedSize(36, 36);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 6, 6, 6);
        symbol_ = Symbol(QStringLiteral("sparkles"), 12, this);
        symbol_->setTint(Color::rgb(1, 1, 1));
        row->addWidget(symbol_, 0, Qt::AlignCenter);
        break;
    }
    }
}

void HVActivityWidget::setState(const HVTaskAttributes::ContentState& state) {
    state_ = state;
    const bool finished = state.finished;
    if (stage_) {
        // The stage is shown verbatim; one line on the lock screen, two in
        // the expanded island, elided beyond that.
        const int lines = presentation_ == Presentation::Expanded ? 2 : 1;
        // A single-line label would break at a newline, so "a\nb" becomes "a b" there. The
        // expanded layout keeps its breaks, and the tooltip carries the unaltered text in both.
        const QString oneLine = lines == 1 ? QString(state.stage).replace(QLatin1Char('\n'), QLatin1Char(' ')) : state.stage;
        stage_->setText(oneLine);
        stage_->setToolTip(state.stage);
        stage_->setNumberOfLines(lines);
    }
    if (count_) count_->setText(HVActivityCountText(state.count));
    if (steps_) steps_->setText(HVActivityStepsText(state.steps));
    // The point sizes repeat those given in build() (20 and 12), because setSymbol() takes the
    // size on each call; change them in both places or the symbol will jump in size at the first
    // state.
    switch (presentation_) {
    case Presentation::LockScreen:
        SetSymbol(symbol_, finished ? QStringLiteral("checkmark.circle") : QStringLiteral("sparkles"), 20);
        break;
    case Presentation::Minimal:
        SetSymbol(symbol_, finished ? QStringLiteral("checkmark") : QStringLiteral("sparkles"), 12);
        break;
    case Presentation::Compact:
        if (trailingSymbol_) trailingSymbol_->setVisible(finished);
        break;
    case Presentation::Expanded:
        break;
    }
    if (progress_) {
        if (finished) progress_->stopAnimating();
        else progress_->startAnimating();
        progress_->setVisible(!finished);
    }
}

// A click counts on release, and just while the pointer is still inside, so dragging off the
// widget cancels it. The base handler runs after the callback, so onOpenURL must not delete this
// widget synchronously.
void HVActivityWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onOpenURL)
        onOpenURL(QUrl(kHVActivityWidgetURL));
    QWidget::mouseReleaseEvent(event);
}

HVActivityWidgets::HVActivityWidgets(const QString& path, QWidget* parent)
    : QWidget(parent), path_(path.isEmpty() ? HVActivityCenter::stateFile() : path) {
    setWindowTitle(QStringLiteral("Lumbra AI"));
    fw::ui::setBackgroundColor(this, Color::systemGroupedBackground());
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    for (auto p : {HVActivityWidget::Presentation::LockScreen, HVActivityWidget::Presentation::Expanded,
                   HVActivityWidget::Presentation::Compact, HVActivityWidget::Presentation::Minimal}) {
        auto* view = new HVActivityWidget(p, this);
        // Looks up the container's onOpenURL at click time, so it may be assigned or replaced
        // after construction.
        view->onOpenURL = [this](const QUrl& url) {
            if (onOpenURL) onOpenURL(url);
        };
        views_ << view;
        column->addWidget(view);
    }
    auto* empty = new Label(QStringLiteral("当前没有实时活动"), this);
    empty->setTextColor(Color::secondaryLabel());
    empty->setAlignment(Qt::AlignCenter);
    empty_ = empty;
    column->addWidget(empty);
    column->addStretch(1);

    // The file is replaced atomically, so its folder is watched too; the
    // timer drops an ended activity once its dismissal time has passed.
    watcher_ = new QFileSystemWatcher(this);
    // The watcher can't add a folder that doesn't exist, so it is created first. Should watching
    // still fail, the timer below picks up changes within about a second.
    QDir().mkpath(QFileInfo(path_).path());
    watcher_->addPath(QFileInfo(path_).path());
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { refresh(); });
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start();
    // Fills the views without waiting for the first signal. It must come after views_ and empty_
    // are set, since refresh() works on both.
    refresh();
}

// Returned in the order built: lock screen, expanded, compact, minimal.
QList<HVActivityWidget*> HVActivityWidgets::presentations() const { return views_; }

// Reads the file afresh each time and keeps no records between calls, so calling it repeatedly for
// one change does no more than repeat the work.
void HVActivityWidgets::refresh() {
    const QList<HVActivityRecord> shown = HVActivityCenter::load(path_);
    hasActivity_ = !shown.isEmpty();
    if (hasActivity_) {
        // The newest activity is the last one requested.
        for (HVActivityWidget* v : views_) v->setState(shown.last().content);
    }
    // With no activity the views keep their last state but are hidden, and the placeholder takes
    // their place; the two are never shown together.
    for (HVActivityWidget* v : views_) v->setVisible(hasActivity_);
    if (empty_) empty_->setVisible(!hasActivity_);
}
