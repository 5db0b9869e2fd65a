/*
 * Covers its parent with a light dimming layer and a centred panel that shows a spinner or a
 * progress ring, two texts and an optional button. Setters that change the panel's texts or button
 * end by calling eventFilter() with a null event, which doubles as the layout routine. The overlay
 * starts with the spinner, and setProgress() switches between it and the ring. hide() is final: it
 * deletes the overlay, so callers must not use their pointer afterwards.
 */
#include "Platform/UIKit/ProgressOverlay.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace fw::ui {

class ProgressOverlay::Ring : public QWidget {
public:
    explicit Ring(QWidget* parent) : QWidget(parent) { setFixedSize(44, 44); }
    double fraction = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 4-wide pen is centred on the path and reaches 2 points beyond it; the inset keeps
        // the stroke inside the widget.
        const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
        p.setPen(QPen(Color::systemFill().resolvedFor(this), 4));
        p.drawEllipse(r);
        p.setPen(QPen(tintColor(this).resolvedFor(this), 4, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at
        // 90 * 16 with a negative span fills clockwise from the top: a fraction of 0.25 gives
        // -1440.
        p.drawArc(r, 90 * 16, -int(std::lround(fraction * 360 * 16)));
    }
};

ProgressOverlay* ProgressOverlay::showIn(QWidget* parent, const QString& label) {
    auto* o = new ProgressOverlay(parent);
    o->setLabel(label);
    o->show();
    o->raise();
    return o;
}

ProgressOverlay::ProgressOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progressOverlay"));
    if (parent) {
        setGeometry(parent->rect());
        parent->installEventFilter(this);
    }
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("progressPanel"));
    setBackgroundColor(panel_, Color::secondarySystemBackground());
    auto* v = new QVBoxLayout(panel_);
    v->setContentsMargins(20, 18, 20, 16);
    v->setSpacing(10);
    spinner_ = new ActivityIndicator(ActivityIndicator::Size::Large, panel_);
    v->addWidget(spinner_, 0, Qt::AlignHCenter);
    ring_ = new Ring(panel_);
    ring_->hide();
    v->addWidget(ring_, 0, Qt::AlignHCenter);
    label_ = new Label(QString(), panel_);
    label_->setObjectName(QStringLiteral("progressLabel"));
    label_->setTextStyle(TextStyle::Subheadline);
    label_->setAlignment(Qt::AlignCenter);
    label_->setNumberOfLines(0);
    v->addWidget(label_);
    detail_ = new Label(QString(), panel_);
    detail_->setObjectName(QStringLiteral("progressDetail"));
    detail_->setTextStyle(TextStyle::Caption1);
    detail_->setTextColor(Color::secondaryLabel());
    detail_->setAlignment(Qt::AlignCenter);
    detail_->setNumberOfLines(0);
    detail_->hide();
    v->addWidget(detail_);
    spinner_->startAnimating();
    refreshStyle(this);
    // Lays the panel out once more when control is back in the event loop, after the caller has
    // finished setting it up. With this as context, the timer is dropped if the overlay dies
    // first.
    QTimer::singleShot(0, this, [this] { eventFilter(parentWidget(), nullptr); });
}

// A null event forces a layout without a resize. The result is false so that the parent still
// handles its own events.
bool ProgressOverlay::eventFilter(QObject* obj, QEvent* e) {
    if (obj == parentWidget() && (!e || e->type() == QEvent::Resize)) {
        setGeometry(parentWidget()->rect());
        panel_->adjustSize();
        // The width follows the content but leaves 40 points of the overlay free, and 160 is the
        // floor even when that is wider. For an overlay 400 wide and a hint of 500, the panel is
        // 360 wide at x 20.
        const QSize s(std::max(160, std::min(panel_->sizeHint().width(), width() - 40)), panel_->sizeHint().height());
        panel_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
    }
    return false;
}

void ProgressOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 40));
}

void ProgressOverlay::setLabel(const QString& text) {
    label_->setText(text);
    // A hidden label takes no room in the layout, so an empty text leaves no gap.
    label_->setVisible(!text.isEmpty());
    eventFilter(parentWidget(), nullptr);
}

QString ProgressOverlay::label() const { return label_->text(); }

void ProgressOverlay::setDetail(const QString& text) {
    detail_->setText(text);
    detail_->setVisible(!text.isEmpty());
    eventFilter(parentWidget(), nullptr);
}

QString ProgressOverlay::detail() const { return detail_->text(); }

void ProgressOverlay::setProgress(double fraction) {
    // NaN would pass through the comparisons below, so it is mapped first. progress_ is then
    // either -1, meaning unknown, or within 0 to 1: 1.3 becomes 1 and -0.2 becomes -1.
    if (std::isnan(fraction)) fraction = -1;
    progress_ = fraction < 0 ? -1 : std::min(fraction, 1.0);
    const bool determinate = progress_ >= 0;
    ring_->setVisible(determinate);
    if (determinate) spinner_->stopAnimating();
    else spinner_->startAnimating();
    ring_->fraction = determinate ? progress_ : 0;
    ring_->update();
    // Even with no delay the deletion waits for the event loop, so the overlay is still valid when
    // this call returns.
    if (determinate && progress_ >= 1.0 && hideOnCompletion) hide(true, 0);
}

void ProgressOverlay::setButton(const QString& title, std::function<void()> action) {
    // The button is created once and reused; later calls replace its title and action.
    if (!button_) {
        button_ = new Button(title, panel_);
        button_->setObjectName(QStringLiteral("progressButton"));
        button_->setConfiguration(Button::Configuration::Tinted);
        static_cast<QVBoxLayout*>(panel_->layout())->addWidget(button_, 0, Qt::AlignHCenter);
    }
    button_->setText(title);
    button_->onTap = std::move(action);
    button_->show();
    refreshStyle(button_);
    eventFilter(parentWidget(), nullptr);
}

void ProgressOverlay::removeButton() {
    if (!button_) return;
    button_->hide();
    // Deferred so that the button's own action may remove it. Clearing the pointer makes the next
    // setButton() build a new one.
    button_->deleteLater();
    button_ = nullptr;
    eventFilter(parentWidget(), nullptr);
}

// The delay is in seconds, so 0.5 waits 500 ms, and negative values count as zero. Only the first
// call takes effect; a later one cannot shorten the wait.
void ProgressOverlay::hide(bool, double delay) {
    if (hiding_) return;
    hiding_ = true;
    QTimer::singleShot(int(std::max(0.0, delay) * 1000), this, [this] {
        QWidget::hide();
        deleteLater();
    });
}

}  // namespace fw::ui
