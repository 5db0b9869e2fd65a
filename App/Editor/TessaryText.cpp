#include "App/Editor/TessaryText.h"

#include "App/Build/TessaryScreenServices.h"

#include "App/Editor/EditorServices.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/Style.h"
#include "Platform/UIKit/Symbol.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <cmath>

namespace fwk {

using fw::ui::Color;

namespace {

// Whether the reader is within 80 points of the end of the text.
bool nearEnd(const fw::ui::TextView* view) {
    const QScrollBar* bar = view->verticalScrollBar();
    return double(bar->maximum() - bar->value()) * view->fontMetrics().lineSpacing() < 80;
}

}  // namespace

void RenderBuildLog(fw::ui::TextView* view, const QString& text, bool follow) {
    if (!view || view->toPlainText() == text) return;
    const bool wasNearEnd = nearEnd(view);
    const int offset = view->verticalScrollBar()->value();
    view->setUndoRedoEnabled(false);
    view->setPlainText(text);
    QTextCharFormat base;
    base.setFont(fw::ui::monospacedSystemFont(12));
    base.setForeground(Color::label().resolvedFor(view));
    QTextCursor all(view->document());
    all.select(QTextCursor::Document);
    all.setCharFormat(base);
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        const QString line = block.text();
        std::optional<Color> colour;
        if (line.contains(QLatin1String("BUILD SUCCEEDED")) || line.contains(QStringLiteral("构建成功")) ||
            line.contains(QStringLiteral("生成文件：")))
            colour = Color::systemGreen();
        else if (line.contains(QLatin1String("BUILD FAILED")) || line.contains(QStringLiteral("构建失败")) ||
                 line.contains(QLatin1String("error:")))
            colour = Color::systemRed();
        else if (line.contains(QLatin1String("warning:")))
            colour = Color::systemOrange();
        else if (line.startsWith(QLatin1Char('[')))
            colour = Color::secondaryLabel();
        const bool bold = line.contains(QStringLiteral("构建成功")) || line.contains(QStringLiteral("构建失败")) ||
                          line.contains(QStringLiteral("生成文件：")) || line.contains(QStringLiteral("签名状态："));
        if (!colour && !bold) continue;
        QTextCharFormat format;
        if (colour) format.setForeground(colour->resolvedFor(view));
        if (bold) format.setFont(fw::ui::monospacedSystemFont(13, fw::ui::FontWeight::Semibold));
        QTextCursor cursor(block);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(format);
    }
    // Web addresses in the log (a package's home page, a help link) open
    // on a click.
    if (fw::build::TessaryInstalledScreenServices().enableTextLinks) fw::build::TessaryInstalledScreenServices().enableTextLinks(view);
    if (follow && wasNearEnd && !text.isEmpty()) {
        view->moveCursor(QTextCursor::End);
        view->ensureCursorVisible();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    } else {
        view->verticalScrollBar()->setValue(offset);
    }
}

// ------------------------------------------------------------ viewer

TessaryText::TessaryText() = default;

QString TessaryText::filtered(const QString& content, int index) {
    if (index <= 0) return content;
    QStringList taken;
    int counter = 0;
    for (const QString& line : content.split(QLatin1Char('\n'))) {
        const bool match = index == 1 ? line.contains(QLatin1String("error:")) || line.contains(QStringLiteral("构建失败")) ||
                                            line.contains(QLatin1String("BUILD FAILED")) ||
                                            line.contains(QLatin1String("package error"))
                                      : line.contains(QLatin1String("warning:"));
        if (match) counter = 3;
        if (counter > 0) {
            taken << line;
            --counter;
        }
    }
    return taken.isEmpty() ? QStringLiteral("当前没有匹配的诊断") : taken.join(QLatin1Char('\n'));
}

void TessaryText::viewDidLoad() {
    TessaryApplyTheme(this);
    fw::ui::setBackgroundColor(view(), Color::systemBackground());
    auto* column = new QVBoxLayout(view());
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(6);
    if (logMode) {
        filter = new fw::ui::SegmentedControl({QStringLiteral("全部"), QStringLiteral("错误"), QStringLiteral("警告")});
        filter->setSelectedIndex(0);
        filter->setMinimumHeight(36);
        filter->onChange = [this](int) { filterChanged(); };
        auto* row = new QHBoxLayout;
        row->setContentsMargins(16, 2, 16, 0);
        row->addWidget(filter);
        column->addLayout(row);
    }
    text = new fw::ui::TextView;
    text->setEditable(false);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    text->setFont(fw::ui::monospacedSystemFont(13));
    text->setFrameShape(QFrame::NoFrame);
    text->setPlainText(content);
    if (fw::build::TessaryInstalledScreenServices().enableTextLinks) fw::build::TessaryInstalledScreenServices().enableTextLinks(text);
    text->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(text, &QWidget::customContextMenuRequested, this, [this] { copyLog(); });
    connect(text->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scrollViewDidScroll(); });
    column->addWidget(text, 1);
    if (logMode) {
        bottom = new QPushButton(QStringLiteral("回到底部"), view());
        fw::ui::setSymbol(bottom, QStringLiteral("arrow.down"));
        bottom->setMinimumHeight(44);
        connect(bottom, &QPushButton::clicked, this, [this] { toBottom(); });
        bottom->hide();
    }
    QPointer<TessaryText> self(this);
    auto* doneItem = new fw::ui::BarButtonItem(QStringLiteral("完成"), [self] {
        if (self) self->done();
    }, fw::ui::BarButtonItem::Style::Done);
    navigationItem()->setRightBarButtonItem(doneItem);
}

void TessaryText::updateLog(const std::optional<QString>& value) {
    content = value.value_or(QString());
    const int index = filter ? filter->selectedIndex() : 0;
    RenderBuildLog(text, filtered(content, index), true);
    scrollViewDidScroll();
}

void TessaryText::filterChanged() {
    if (text) text->setPlainText(QString());
    updateLog(content);
}

void TessaryText::scrollViewDidScroll() {
    if (!bottom || !text) return;
    const bool hide = nearEnd(text);
    bottom->setHidden(hide);
    if (!hide) {
        bottom->adjustSize();
        bottom->move(view()->width() - bottom->width() - 16, view()->height() - bottom->height() - 12);
        bottom->raise();
    }
}

void TessaryText::toBottom() {
    if (text && !text->toPlainText().isEmpty()) {
        text->moveCursor(QTextCursor::End);
        text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
    }
    if (bottom) bottom->hide();
}

void TessaryText::copyLog() {
    if (presentedViewController()) return;
    auto* sheet = new fw::ui::AlertController(QStringLiteral("日志"), QString(), fw::ui::AlertController::Style::ActionSheet);
    QPointer<TessaryText> self(this);
    sheet->addAction({QStringLiteral("复制全部日志"), fw::ui::AlertAction::Style::Default, [self] {
                          fw::sys::Pasteboard::general().setString(self && self->text ? self->text->toPlainText() : QString());
                      }});
    sheet->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    if (text) {
        sheet->popover().sourceView = text;
        sheet->popover().sourceRect = QRect(text->width() / 2, text->height() / 2, 1, 1);
    }
    present(sheet, true);
}

void TessaryText::done() {
    if (presentingViewController() || navigationController()) {
        fw::ui::ViewController* shown = navigationController() && navigationController()->presentingViewController()
                                            ? static_cast<fw::ui::ViewController*>(navigationController())
                                            : this;
        shown->dismiss(true);
    }
}

// ------------------------------------------------------------ log sheet

QRect FWKLogPresentation::sheetFrame(const QSize& container, int safeTop, bool expanded) {
    const int width = std::min(container.width(), 760);
    const int top = expanded ? safeTop + 12 : int(std::lround(0.42 * container.height()));
    return QRect((container.width() - width) / 2, top, width, container.height() - top);
}

void FWKLogPresentation::panBegan(const QRect& current) { panStartY = current.top(); }

QRect FWKLogPresentation::panChanged(const QRect& current, double translationY, const QSize& container,
                                     int safeTop) const {
    const int top = int(std::max(panStartY + translationY, double(safeTop + 12)));
    return QRect(current.x(), top, current.width(), container.height() - top);
}

bool FWKLogPresentation::panEnded(double translationY) {
    if (translationY > 120) return true;
    if (translationY < -50) expanded = true;
    else if (translationY > 50) expanded = false;
    return false;
}

namespace {

// Lays out the sheet's card over its overlay and turns drags of the bar
// into pans of the sheet.
class SheetFilter : public QObject {
public:
    SheetFilter(QObject* parent, std::weak_ptr<FWKLogTransition> transition, std::function<void()> layout)
        : QObject(parent), transition_(std::move(transition)), layout_(std::move(layout)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto transition = transition_.lock();
        if (!transition) return false;
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
            if (qobject_cast<QWidget*>(watched) == (transition->card() ? transition->card()->parentWidget() : nullptr))
                layout_();
            break;
        case QEvent::MouseButtonPress:
            start_ = static_cast<QMouseEvent*>(event)->globalPosition().y();
            transition->pan(0, false);
            pressed_ = true;
            break;
        case QEvent::MouseMove:
            if (pressed_) transition->pan(static_cast<QMouseEvent*>(event)->globalPosition().y() - start_, false);
            break;
        case QEvent::MouseButtonRelease:
            if (pressed_) {
                pressed_ = false;
                transition->pan(static_cast<QMouseEvent*>(event)->globalPosition().y() - start_, true);
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    std::weak_ptr<FWKLogTransition> transition_;
    std::function<void()> layout_;
    double start_ = 0;
    bool pressed_ = false;
};

}  // namespace

void FWKLogTransition::present(fw::ui::ViewController* host, fw::ui::NavigationController* sheet,
                               std::function<void()> completion) {
    sheet_ = sheet;
    presentation_ = FWKLogPresentation();
    sheet->setModalPresentationStyle(fw::ui::ModalPresentationStyle::PageSheet);
    host->present(sheet, true, std::move(completion));
    card_ = fw::ui::Presenter::current().cardFor(sheet);
    if (!card_) return;
    std::weak_ptr<FWKLogTransition> weak = weak_from_this();
    auto* filter = new SheetFilter(card_, weak, [weak] {
        if (auto self = weak.lock()) self->layout();
    });
    if (card_->parentWidget()) card_->parentWidget()->installEventFilter(filter);
    sheet->loadViewIfNeeded();
    if (QWidget* bar = sheet->navigationBar()) bar->installEventFilter(filter);
    layout();
}

void FWKLogTransition::layout() {
    if (!card_ || !card_->parentWidget() || panning_) return;
    card_->setGeometry(FWKLogPresentation::sheetFrame(card_->parentWidget()->size(), 0, presentation_.expanded));
}

void FWKLogTransition::close() {
    if (sheet_) sheet_->dismiss(true);
}

void FWKLogTransition::pan(double translationY, bool ended) {
    if (!card_ || !card_->parentWidget()) return;
    const QSize container = card_->parentWidget()->size();
    if (!panning_ && !ended) {
        panning_ = true;
        presentation_.panBegan(card_->geometry());
        return;
    }
    if (!ended) {
        card_->setGeometry(presentation_.panChanged(card_->geometry(), translationY, container, 0));
        return;
    }
    panning_ = false;
    if (presentation_.panEnded(translationY)) {
        close();
        return;
    }
    layout();
}

}  // namespace fwk
