/*
 * Puts a presented screen's view into a card on an overlay that covers the host's window, and
 * takes it out again. show() builds the overlay, gives it a closure that places the card, and adds
 * an entry to shown_. hide() and cardFor() search that list, so they must be called on the
 * presenter that showed the screen. RecordingPresenter notes each call in records_ before passing
 * it to the base, and its test helpers act on the newest entry still on screen. Screens and
 * widgets are held through QPointer because either can be deleted first.
 */
#include "Platform/UIKit/Presenter.h"

#include "Platform/Foundation/Files.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/ViewController.h"

#include <QBuffer>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace fw::ui {

namespace {

// Not owned: an installed presenter must outlive its installation. Null makes current() use its
// built-in presenter.
Presenter* g_installed = nullptr;

// The dimmed layer over the host window that holds one presentation card.
class Overlay : public QWidget {
public:
    Overlay(QWidget* window, ViewController* vc, bool dim) : QWidget(window), vc_(vc), dim_(dim) {
        setObjectName(QStringLiteral("presentation"));
        setGeometry(window->rect());
        setFocusPolicy(Qt::StrongFocus);
        // The overlay is a plain child, outside any layout of the window, so it has to watch the
        // window's resizes to keep covering it.
        window->installEventFilter(this);
    }
    QWidget* card = nullptr;
    std::function<void()> relayout;

protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (obj == parentWidget() && e->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            if (relayout) relayout();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        if (!dim_) return;
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 90));
    }
    void mousePressEvent(QMouseEvent* e) override {
        // Presses that the card's content ignores bubble up to here, so the position is checked
        // against the card. Both are in overlay coordinates, as the card is a direct child.
        if (card && !card->geometry().contains(e->pos()) && vc_) vc_->backdropTapped();
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape && vc_) {
            vc_->backdropTapped();
            return;
        }
        QWidget::keyPressEvent(e);
    }

private:
    QPointer<ViewController> vc_;
    bool dim_;
};

// A kind named in the screen's own summary wins over its modal style, which is how alerts, action
// sheets and share screens are told apart. Styles without a case of their own count as sheets.
QString kindOf(ViewController* vc) {
    const QString kind = vc->presentationSummary().value(QStringLiteral("kind")).toString();
    if (!kind.isEmpty()) return kind;
    switch (vc->modalPresentationStyle()) {
    case ModalPresentationStyle::FullScreen:
    case ModalPresentationStyle::OverFullScreen: return QStringLiteral("fullScreen");
    case ModalPresentationStyle::Popover: return QStringLiteral("popover");
    default: return QStringLiteral("sheet");
    }
}

}  // namespace

Presenter::~Presenter() = default;

Presenter& Presenter::current() {
    static Presenter fallback;
    return g_installed ? *g_installed : fallback;
}

void Presenter::install(Presenter* p) { g_installed = p; }

QWidget* Presenter::cardFor(const ViewController* vc) const {
    for (const Shown& s : shown_)
        if (s.vc == vc) return s.card;
    return nullptr;
}

void Presenter::show(ViewController* host, ViewController* vc, bool) {
    QWidget* hostView = host->view();
    QWidget* window = hostView->window();
    const QString kind = kindOf(vc);
    // Action sheets and share screens count as popovers only when they have a source view or bar
    // button; they then lose the dimming and are placed beside that anchor.
    const bool popoverAnchored = (kind == QLatin1String("popover") || kind == QLatin1String("actionSheet") || kind == QLatin1String("share")) &&
                                 (vc->popover().sourceView || vc->popover().barButtonItem);
    const bool dim = kind != QLatin1String("popover") && !popoverAnchored;
    auto* overlay = new Overlay(window, vc, dim);
    auto* card = new QWidget(overlay);
    card->setObjectName(QStringLiteral("presentationCard"));
    setBackgroundColor(card, Color::systemBackground());
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(0, 0, 0, 0);
    QWidget* content = vc->view();
    content->setParent(card);
    l->addWidget(content);
    // setParent() hides a widget, so the view has to be shown again explicitly.
    content->show();
    overlay->card = card;

    QPointer<ViewController> guard(vc);
    QPointer<QWidget> cardGuard(card);
    QPointer<Overlay> overlayGuard(overlay);
    // Runs once before the overlay is shown, then on each window resize and each change of
    // preferred size. It captures guarded pointers because the screen can be gone while the
    // overlay still waits for its deferred deletion.
    overlay->relayout = [guard, cardGuard, overlayGuard, kind, popoverAnchored] {
        if (!guard || !cardGuard || !overlayGuard) return;
        const QRect area = overlayGuard->rect();
        QRect r;
        if (kind == QLatin1String("alert")) {
            // In a 1000 x 700 window with a height hint of 180, the card is 300 x 180 at (349,
            // 259). Windows narrower than 340 keep 20 points free on either side.
            const int w = std::min(300, area.width() - 40);
            const int h = std::min(cardGuard->sizeHint().height(), area.height() - 40);
            r = QRect(area.center().x() - w / 2, area.center().y() - h / 2, w, h);
        } else if (kind == QLatin1String("fullScreen")) {
            r = area;
        } else if (popoverAnchored) {
            QWidget* anchor = guard->popover().sourceView ? guard->popover().sourceView.data()
                                                          : guard->popover().barButtonItem ? guard->popover().barButtonItem->widget() : nullptr;
            // An anchor outside the window (a bar button of a screen whose
            // view was rebuilt) cannot be mapped: centre the card instead.
            if (anchor && !overlayGuard->window()->isAncestorOf(anchor)) anchor = nullptr;
            // An empty source rectangle means the whole anchor. Without an anchor the rectangle
            // has zero width, so the centring below works from the window's middle.
            QRect src = anchor ? (guard->popover().sourceRect.isEmpty() ? anchor->rect() : guard->popover().sourceRect) : QRect();
            QPoint at = anchor ? anchor->mapTo(overlayGuard->window(), src.bottomLeft()) : area.center();
            const QSize preferred = guard->preferredContentSize();
            // A valid preferred size replaces the defaults of 340 wide and at least 120 high; both
            // are still capped to leave 20 points of the window.
            const int w = std::min(preferred.isValid() ? preferred.width() : 340, area.width() - 20);
            const int h = std::min(preferred.isValid() ? preferred.height() : std::max(cardGuard->sizeHint().height(), 120), area.height() - 20);
            // Centres the card on the anchor, at least 10 points from the window's sides. In a
            // window 1000 wide, a 340 card for a 44-wide anchor at x 900 would start at 752 and is
            // moved to 650. The inner max keeps the upper bound from dropping below 10, which
            // std::clamp does not allow.
            at.setX(std::clamp(at.x() - w / 2 + src.width() / 2, 10, std::max(10, area.width() - w - 10)));
            // Below the anchor when it fits there, else above it (an anchor
            // near the bottom, like a composer's buttons), else clamped.
            const int above = anchor ? anchor->mapTo(overlayGuard->window(), src.topLeft()).y() - 6 - h : -1;
            // With a height of 700, a 300-high card and an anchor spanning y 640 to 669, below
            // would end at 975, so the card goes above, at 334. The -1 used when there is no
            // anchor fails the second test and leads to the clamp.
            if (at.y() + 6 + h > area.height() - 10 && above >= 10) at.setY(above);
            else at.setY(std::clamp(at.y() + 6, 10, std::max(10, area.height() - h - 10)));
            r = QRect(at, QSize(w, h));
        } else if (kind == QLatin1String("actionSheet") || kind == QLatin1String("share")) {
            const int w = std::min(420, area.width() - 20);
            const int h = std::min(cardGuard->sizeHint().height(), area.height() - 40);
            r = QRect(area.center().x() - w / 2, area.bottom() - h - 10, w, h);
        } else {
            // Page and form sheets: the largest detent decides the height.
            const auto& detents = guard->sheet().detents;
            // An empty detent list counts as large. A 700-high window gives a 660-high sheet, or
            // 350 when large is not offered.
            const bool large = detents.empty() ||
                               std::find(detents.begin(), detents.end(), SheetConfiguration::Detent::Large) != detents.end();
            const int h = large ? area.height() - 40 : area.height() / 2;
            const int w = std::min(area.width(), guard->modalPresentationStyle() == ModalPresentationStyle::FormSheet ? 540 : 720);
            // QRect::bottom() is the last row inside the rectangle, so the + 1 makes the sheet end
            // flush with the window's lower edge.
            r = QRect(area.center().x() - w / 2, area.bottom() - h + 1, w, h);
        }
        cardGuard->setGeometry(r);
        // A view with rounded corners shows through its card's corners.
        if (const double radius = cornerRadius(guard->view()); radius > 0) {
            QPainterPath path;
            // The mask is in card coordinates and has the card's size, so it is rebuilt on every
            // relayout.
            path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(r.size())), radius, radius);
            cardGuard->setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
    };
    // The overlay is the connection's context, so the connection ends with it even if the screen
    // lives on and is presented again.
    QObject::connect(vc, &ViewController::preferredContentSizeChanged, overlay, [overlayGuard] {
        if (overlayGuard && overlayGuard->relayout) overlayGuard->relayout();
    });
    // A presented screen deleted behind the kit's back takes its card along.
    QObject::connect(vc, &QObject::destroyed, overlay, &QObject::deleteLater);
    overlay->relayout();
    overlay->show();
    overlay->raise();
    // Escape reaches keyPressEvent() only while the overlay, or a child that lets the key through,
    // has the focus.
    overlay->setFocus();
    refreshStyle(overlay);
    shown_.push_back({vc, overlay, card});
}

// Does nothing for a screen this presenter is not showing. The loop returns right after erase(),
// which invalidates the iterator.
void Presenter::hide(ViewController* vc, bool) {
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
        if (it->vc != vc) continue;
        if (it->overlay) {
            // The screen keeps its view; only the overlay goes.
            if (vc->isViewLoaded()) {
                vc->view()->hide();
                // show() made the view a descendant of the overlay, so it must be detached first
                // or it would be deleted along with it.
                vc->view()->setParent(nullptr);
            }
            it->overlay->hide();
            // Deferred because a dismissal can start in the overlay's own mouse or key handler,
            // which must be able to return first.
            it->overlay->deleteLater();
        }
        shown_.erase(it);
        return;
    }
}

// Returns false for a null widget, an empty grab, or a failed encode or write. Encoding happens in
// memory first, so a failed encode leaves an existing file untouched.
bool saveScreenshot(QWidget* widget, const QString& path) {
    if (!widget) return false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A widget that was never shown may not have its style or layout applied yet, so both are
    // brought up to date before the grab.
    if (!widget->isVisible()) {
        widget->ensurePolished();
        if (widget->layout()) widget->layout()->activate();
    }
    const QPixmap pm = widget->grab();
    if (pm.isNull()) return false;
    // Written whole and renamed into place: whoever looks at the file (a
    // reviewer, the test reading it back, another run) never sees half a PNG.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    return pm.save(&buffer, "PNG") && fw::Files::writeAtomically(path, png);
}

// ---- RecordingPresenter ---------------------------------------------------

RecordingPresenter::RecordingPresenter() : previous_(g_installed) { install(this); }

// Restores the earlier presenter only if this one is still installed. Nested recorders must be
// destroyed in reverse order, since each holds a plain pointer to the one before it.
RecordingPresenter::~RecordingPresenter() {
    if (g_installed == this) install(previous_);
}

void RecordingPresenter::show(ViewController* host, ViewController* vc, bool animated) {
    PresentationRecord rec;
    const QVariantMap s = vc->presentationSummary();
    const QString kind = kindOf(vc);
    rec.kind = kind == QLatin1String("alert")         ? PresentationRecord::Kind::Alert
               : kind == QLatin1String("actionSheet") ? PresentationRecord::Kind::ActionSheet
               : kind == QLatin1String("share")       ? PresentationRecord::Kind::Share
               : kind == QLatin1String("fullScreen")  ? PresentationRecord::Kind::FullScreen
               : kind == QLatin1String("popover")     ? PresentationRecord::Kind::Popover
                                                      : PresentationRecord::Kind::Sheet;
    // Tests for the key, not for text: an alert that reports an empty title is recorded with an
    // empty title and does not fall back to the screen's own.
    rec.title = s.contains(QStringLiteral("title")) ? s.value(QStringLiteral("title")).toString() : vc->title();
    rec.message = s.value(QStringLiteral("message")).toString();
    rec.actions = s.value(QStringLiteral("actions")).toStringList();
    rec.actionStyles = s.value(QStringLiteral("actionStyles")).toStringList();
    rec.fields = s.value(QStringLiteral("fields")).toStringList();
    for (const QVariant& v : s.value(QStringLiteral("secure")).toList()) rec.secureFields << v.toBool();
    rec.shareItems = s.value(QStringLiteral("items")).toList();
    rec.className = vc->className();
    rec.vc = vc;
    rec.host = host;
    records_ << rec;
    Presenter::show(host, vc, animated);
}

void RecordingPresenter::hide(ViewController* vc, bool animated) {
    // Records are marked and never removed, so they stay readable after the dismissal. A screen
    // presented again gets a new record.
    for (PresentationRecord& r : records_)
        if (r.vc == vc && !r.dismissed) r.dismissed = true;
    Presenter::hide(vc, animated);
}

// Skips dismissed records and those whose screen has been deleted. The pointer refers into
// records_, so don't keep it across another presentation.
const PresentationRecord* RecordingPresenter::top() const {
    for (int i = records_.size() - 1; i >= 0; --i)
        if (!records_[i].dismissed && records_[i].vc) return &records_[i];
    return nullptr;
}

ViewController* RecordingPresenter::topViewController() const {
    const PresentationRecord* r = top();
    return r ? r->vc.data() : nullptr;
}

AlertController* RecordingPresenter::topAlert() const { return qobject_cast<AlertController*>(topViewController()); }

// Includes share screens already dismissed, oldest first, as copies.
QList<PresentationRecord> RecordingPresenter::shares() const {
    QList<PresentationRecord> out;
    for (const PresentationRecord& r : records_)
        if (r.kind == PresentationRecord::Kind::Share) out << r;
    return out;
}

// Also false when the topmost presentation is something other than an alert controller, even if an
// alert lies beneath it.
bool RecordingPresenter::tap(const QString& actionTitle) {
    AlertController* alert = topAlert();
    return alert && alert->tap(actionTitle);
}

bool RecordingPresenter::fill(int index, const QString& text) {
    AlertController* alert = topAlert();
    if (!alert || index < 0 || index >= alert->textFields().size()) return false;
    alert->textFields()[index]->setText(text);
    return true;
}

// An empty result can mean an empty field, a bad index or no alert on top.
QString RecordingPresenter::fieldText(int index) const {
    AlertController* alert = topAlert();
    if (!alert || index < 0 || index >= alert->textFields().size()) return {};
    return alert->textFields()[index]->text();
}

// The screen itself decides through userDismiss(), and its answer is returned; false as well when
// nothing is on screen.
bool RecordingPresenter::swipeAway() {
    ViewController* vc = topViewController();
    return vc && vc->userDismiss();
}

}  // namespace fw::ui
