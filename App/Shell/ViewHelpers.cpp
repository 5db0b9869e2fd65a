/*
 * Gives the shell's screens a shared theme, ready-made controls and a way to drop the keyboard.
 * ApplyTheme() records the screen's class name on its view, adds a marker object and sets the
 * interface style. On a mouse release, one application-wide filter climbs from the clicked widget
 * to the nearest marked view, asks FWKBlankKeyboardDismiss whether the spot is blank and, if so,
 * has it clear the focus.
 */
#include "App/Shell/ViewHelpers.h"

#include "App/Shell/ShellSupport.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Symbol.h"
#include "Platform/UIKit/Window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

using namespace fw::ui;

InterfaceStyle TessaryInterfaceStyleFor(const QVariant& theme) {
    bool ok = false;
    const qint64 v = theme.toLongLong(&ok);
    // A stored string is refused even if it reads as a number: the text "1" gives Unspecified, the
    // integer 1 gives Dark. A missing value fails the conversion and ends here too.
    if (!ok || theme.typeId() == QMetaType::QString) return InterfaceStyle::Unspecified;
    if (v == 1) return InterfaceStyle::Dark;
    if (v == 2) return InterfaceStyle::Light;
    return InterfaceStyle::Unspecified;
}

InterfaceStyle TessaryInterfaceStyle() { return TessaryInterfaceStyleFor(ShellDefaultsValue(QStringLiteral("TessaryTheme"))); }

// The two colour pairs belong together: the deeper gold goes with white text and the paler one
// with black. Change one side only with an eye on the contrast with the other.
Color Gold() { return Color(QColor::fromRgbF(0.43f, 0.31f, 0.13f, 1), QColor::fromRgbF(0.93f, 0.77f, 0.52f, 1)); }
Color ProminentForeground() { return Color(Qt::white, Qt::black); }

namespace {

// Marks a screen's view as dismissing the keyboard on blank taps. The
// clicks themselves are watched application-wide (one filter for the
// process): a click is delivered to the innermost widget under it, so a
// filter on the view alone would see only clicks on the view's own
// background, never those on a table, a label or a scroll area inside it.
// Clicks still reach the controls beneath.
class BlankTapFilter final : public QObject {
public:
    explicit BlankTapFilter(QWidget* view) : QObject(view) {
        setObjectName(kBlankKeyboardDismissName);
        // The static initialiser runs for the first marker only; later markers reuse the installed
        // watcher. The marker is a child of the view and goes with it, while the watcher has no
        // parent and stays installed.
        static BlankTapWatcher* watcher = [] {
            auto* w = new BlankTapWatcher();
            qApp->installEventFilter(w);
            return w;
        }();
        Q_UNUSED(watcher);
    }

private:
    class BlankTapWatcher final : public QObject {
    protected:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() != QEvent::MouseButtonRelease) return false;
            auto* touched = qobject_cast<QWidget*>(watched);
            if (!touched) return false;
            QWidget* view = recognising(touched);
            if (!view) return false;
            // The position is relative to the touched widget, not to the marked view;
            // shouldReceiveTouch() counts on that starting point.
            const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
            if (FWKBlankKeyboardDismiss::shared().shouldReceiveTouch(view, touched, pos))
                FWKBlankKeyboardDismiss::shared().tap(view);
            return false;
        }

    private:
        // The nearest screen view around the widget that carries the mark.
        static QWidget* recognising(QWidget* touched) {
            // Climbing from the inside out makes an embedded screen win over the one around it.
            // The cast is dynamic_cast because BlankTapFilter has no Q_OBJECT for qobject_cast to
            // use.
            for (QWidget* w = touched; w; w = w->parentWidget())
                for (QObject* c : w->children())
                    if (c->objectName() == kBlankKeyboardDismissName && dynamic_cast<BlankTapFilter*>(c)) return w;
            return nullptr;
        }
    };
};

bool hasRecogniser(QWidget* view) {
    for (QObject* c : view->children())
        if (c->objectName() == kBlankKeyboardDismissName) return true;
    return false;
}

}  // namespace

FWKBlankKeyboardDismiss& FWKBlankKeyboardDismiss::shared() {
    static FWKBlankKeyboardDismiss instance;
    return instance;
}

bool FWKBlankKeyboardDismiss::shouldReceiveTouch(QWidget* recogniserView, QWidget* touched, const QPoint& pos) const {
    // A screen embedded in the editor never dismisses the keyboard.
    for (QWidget* w = recogniserView; w; w = w->parentWidget())
        if (w->property("fw.viewControllerClass").toString() == QLatin1String("TessaryEditor")) return false;
    QPoint p = pos;
    // p is always in the coordinates of w; the mapToParent() at the end of each round keeps it so.
    // Without it, the heights below would be compared with a position from another widget.
    for (QWidget* w = touched; w; w = w->parentWidget()) {
        if (auto* text = qobject_cast<QPlainTextEdit*>(w)) {
            if (!text->hasFocus()) return false;
            const QRectF last = text->document()->documentLayout()->blockBoundingRect(text->document()->lastBlock());
            const double used = last.bottom() - text->verticalScrollBar()->value();
            return p.y() > used + text->document()->documentMargin() + 18;
        }
        if (auto* text = qobject_cast<QTextEdit*>(w)) {
            // A text view without focus keeps the tap for itself. With focus, only a tap below its
            // text counts as blank.
            if (!text->hasFocus()) return false;
            const double used = text->document()->size().height() - text->verticalScrollBar()->value();
            // For a document 200 high and scrolled by 50, used is 150: a tap at y 169 is blank,
            // one at 168 is not.
            return p.y() > used + 18;
        }
        // These controls have their own use for a click. As ancestors are checked as well, a label
        // inside a button is refused like the button.
        if (qobject_cast<QAbstractButton*>(w) || w->inherits("QAbstractSlider") || w->inherits("QLineEdit") ||
            w->inherits("QComboBox"))
            return false;
        p = w->mapToParent(p);
    }
    return true;
}

void FWKBlankKeyboardDismiss::tap(QWidget* recogniserView) const {
    QWidget* focus = QApplication::focusWidget();
    // Focus outside this view is left alone. isAncestorOf() is false for the widget itself, so a
    // view that holds the focus keeps it.
    if (focus && recogniserView && recogniserView->isAncestorOf(focus)) focus->clearFocus();
}

void ApplyTheme(ViewController* vc) {
    if (!vc) return;
    QWidget* view = vc->view();
    // Screens embedded in the editor find it through this mark.
    if (!view->property("fw.viewControllerClass").isValid())
        view->setProperty("fw.viewControllerClass", vc->className());
    // Makes ApplyTheme() repeatable: a view that already has the marker gets no second one. The
    // editor's own view gets none.
    if (vc->className() != QLatin1String("TessaryEditor") && !hasRecogniser(view)) new BlankTapFilter(view);
    const InterfaceStyle style = TessaryInterfaceStyle();
    if (Window* w = vc->window()) w->setOverrideUserInterfaceStyle(style);
    // The comparisons keep a repeated call from setting a style that the screen or its navigation
    // controller already has.
    if (vc->overrideUserInterfaceStyle() != style) vc->setOverrideUserInterfaceStyle(style);
    if (NavigationController* nav = vc->navigationController())
        if (nav->overrideUserInterfaceStyle() != style) nav->setOverrideUserInterfaceStyle(style);
}

// The argument has no effect; true and false give the same blur.
FWKEffect FWKGlassEffect(bool) { return FWKEffect::SystemMaterialBlur; }
FWKButtonStyle FWKButtonConfiguration(bool prominent) { return prominent ? FWKButtonStyle::Filled : FWKButtonStyle::Tinted; }

QPushButton* Button(const QString& title, const QString& systemImage, std::function<void()> action, bool prominent) {
    // The kit's button draws its configuration itself (filled with the
    // accent, or tinted on the secondary background), so the colours follow
    // the interface style.
    auto* b = new fw::ui::Button(title);
    b->setConfiguration(prominent ? fw::ui::Button::Configuration::Filled : fw::ui::Button::Configuration::Tinted);
    b->setBaseBackgroundColor(prominent ? Gold() : Color::secondarySystemBackground());
    b->setBaseForegroundColor(prominent ? ProminentForeground() : Color::label());
    b->setCornerStyle(fw::ui::Button::CornerStyle::Capsule);
    b->setContentInsets(QMargins(18, 17, 18, 17));
    b->setImagePadding(10);
    if (!systemImage.isEmpty()) b->setSymbol(systemImage);
    b->setProperty("fw.buttonStyle", prominent ? QStringLiteral("filled") : QStringLiteral("tinted"));
    if (action) b->onTap = std::move(action);
    return b;
}

QLabel* Label(const QString& text, bool bold, double size) {
    auto* l = new QLabel(text);
    l->setFont(systemFont(size, bold ? FontWeight::Semibold : FontWeight::Regular));
    l->setWordWrap(true);
    return l;
}

// Returns the inner layout, not the box around it, which is reached through the layout's
// parentWidget(). With no parent the box has no owner, and with a parent that lacks a layout the
// caller must position it.
QVBoxLayout* Stack(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(16);
    layout->setContentsMargins(0, 0, 0, 0);
    if (parent && parent->layout()) parent->layout()->addWidget(box);
    return layout;
}

void Message(ViewController* presenter, const QString& title, const QString& text) {
    // Without a presenter the message is dropped silently.
    if (!presenter) return;
    auto* alert = new AlertController(title, text, AlertController::Style::Alert);
    alert->addAction(AlertAction(QStringLiteral("好"), AlertAction::Style::Default));
    presenter->present(alert, true);
}

QString SavedTimeLabel(const std::optional<QDateTime>& date, const QDateTime& now) {
    if (!date) return QStringLiteral("暂无记录");
    const double d = static_cast<double>(date->msecsTo(now)) / 1000.0;
    const QDateTime local = date->toLocalTime();
    // A date in the future has no "ago" form and is shown as a plain date.
    if (d < 0) return local.toString(QStringLiteral("MM-dd HH:mm"));
    if (d < 60) return QStringLiteral("刚刚");
    // Rounds down: 119 s gives 1 minute and 3599 s gives 59, while 3600 s moves on to the hours.
    if (d < 3600) return QStringLiteral("%1分钟前").arg(static_cast<qint64>(std::floor(d / 60)));
    if (d < 86400) return QStringLiteral("%1小时前").arg(static_cast<qint64>(std::floor(d / 3600)));
    // Years are compared in local time. A save from 31 December viewed on 2 January therefore
    // shows its year, although it is only days old.
    if (local.date().year() == now.toLocalTime().date().year())
        return local.toString(QStringLiteral("MM-dd HH:mm"));
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}
