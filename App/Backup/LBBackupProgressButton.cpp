/*
 * Draws a progress ring just outside a button, as a dim full track with a bright stroke over it.
 * The ring lies beyond the button's own rectangle, so a sibling overlay in the same parent paints
 * both layers. showProgress stores the state, layoutSubviews rebuilds path and colours from the
 * current size and tint, and both end in updateMotion, which picks a fixed arc or a circling dash.
 * Layer changes during the animation trigger repaints of the overlay.
 */
#include "App/Backup/LBBackupProgressButton.h"

#include "Platform/UIKit/ViewController.h"

#include <QEvent>
#include <QPainter>
#include <QPen>

#include <atomic>
#include <cmath>

namespace lb {

namespace {
std::atomic<bool> gReduceMotion{false};
const QString kOrbit = QStringLiteral("backup.orbit");
constexpr double kOutset = 4;
constexpr double kRadius = 19;
// Room around the button for the ring and its glow.
constexpr int kOverlayMargin = 14;
}  // namespace

bool ReduceMotionEnabled() { return gReduceMotion.load(); }
// Only stores the flag; an orbit already running stops at the button's next updateMotion.
void SetReduceMotionEnabled(bool on) { gReduceMotion.store(on); }

QVariantAnimation* ShapeLayer::animationForKey(const QString& key) const { return animations_.value(key).data(); }

// The layer becomes the animation's parent, and an earlier animation under the same key is stopped
// first, so two never drive the dash phase under one key.
void ShapeLayer::addAnimation(QVariantAnimation* animation, const QString& key) {
    removeAnimation(key);
    animation->setParent(this);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        lineDashPhase = v.toDouble();
        emit changed();
    });
    animations_.insert(key, animation);
    animation->start();
}

// Leaves lineDashPhase where the animation stopped; a caller that wants the dash back at the start
// must reset it.
void ShapeLayer::removeAnimation(const QString& key) {
    if (QVariantAnimation* a = animations_.take(key).data()) {
        a->stop();
        a->deleteLater();
    }
}

void ShapeLayer::removeAllAnimations() {
    // keys() returns a copy, so removing entries inside the loop is fine.
    for (const QString& key : animations_.keys()) removeAnimation(key);
    lineDashPhase = 0;
}

QStringList ShapeLayer::animationKeys() const {
    QStringList keys;
    for (auto it = animations_.begin(); it != animations_.end(); ++it)
        if (it.value()) keys << it.key();
    return keys;
}

void ShapeLayer::paint(QPainter& painter) const {
    if (hidden || path.isEmpty() || strokeEnd <= 0 || lineWidth <= 0) return;
    const double length = path.length();
    auto penFor = [&](double width, QColor color) {
        QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        // Dash lengths of a pen are in units of its width.
        if (!dashPattern.isEmpty()) {
            QVector<qreal> dashes;
            for (double d : dashPattern) dashes << std::max(0.001, d / width);
            pen.setDashPattern(dashes);
            pen.setDashOffset(lineDashPhase / width);
        } else if (strokeEnd < 1) {
            // Draws a partial ring as one dash followed by a gap longer than the whole path, so
            // the dash cannot repeat. With length 500, width 2.5 and strokeEnd 0.25, the dash is
            // 50 pen widths (125 units) and the gap 200.4.
            pen.setDashPattern({std::max(0.001, strokeEnd * length / width), (length + 1) / width});
        }
        return pen;
    };
    painter.setBrush(Qt::NoBrush);
    if (shadowColor.isValid() && shadowOpacity > 0 && shadowRadius > 0) {
        // A soft glow: wider, fainter strokes under the line.
        for (int i = 3; i >= 1; --i) {
            QColor glow = shadowColor;
            glow.setAlphaF(float(shadowOpacity * 0.25 * (4 - i) / 3.0));
            // With line width 2.5, radius 5 and opacity 0.6, the strokes are 12.5, 9.2 and 5.8
            // wide with alpha 0.05, 0.10 and 0.15, so the glow grows stronger towards the line.
            painter.setPen(penFor(lineWidth + shadowRadius * i / 1.5, glow));
            painter.drawPath(path);
        }
    }
    painter.setPen(penFor(lineWidth, strokeColor));
    painter.drawPath(path);
}

namespace {

// Paints the button's two layers, placed over the button with a margin.
class RingOverlay : public QWidget {
public:
    RingOverlay(LBBackupProgressButton* button, QWidget* parent) : QWidget(parent), button_(button) {
        // The overlay is raised above the button and would otherwise take its clicks.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setObjectName(QStringLiteral("backup.ring"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!button_ || !button_->isVisible()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Layer paths use the button's coordinates, whose origin lies one margin inside the
        // overlay.
        p.translate(kOverlayMargin, kOverlayMargin);
        button_->progressTrack()->paint(p);
        button_->progressStroke()->paint(p);
    }

private:
    QPointer<LBBackupProgressButton> button_;
};

}  // namespace
}  // namespace lb

LBBackupProgressButton::LBBackupProgressButton(QWidget* parent)
    : fw::ui::Button(QString(), parent), track_(new lb::ShapeLayer(this)), stroke_(new lb::ShapeLayer(this)) {
    for (lb::ShapeLayer* layer : {track_, stroke_}) {
        layer->lineWidth = 2.5;
        layer->hidden = true;
        connect(layer, &lb::ShapeLayer::changed, this, [this] {
            if (overlay_) overlay_->update();
        });
    }
    stroke_->shadowRadius = 5;
    stroke_->shadowOpacity = 0.6;
    placeOverlay();
    layoutSubviews();
}

LBBackupProgressButton::~LBBackupProgressButton() {
    // The overlay belongs to the button's parent, so destroying the button would not remove it.
    if (overlay_) overlay_->deleteLater();
}

double LBBackupProgressButton::ringLength() const {
    // Perimeter of the ring path: the button grown by 4 on each side, with corners of radius 19.
    // The four corners take 8 * 19 = 152 off the straight sides and add a full circle of 38 pi. A
    // 200 by 50 button gives 380 + 119.4 = 499.4. This holds while both grown sides are at least
    // 38.
    return 2 * (width() + height() + 16 - 76) + 38 * M_PI;
}

void LBBackupProgressButton::showProgress(double fraction, bool working, bool indeterminate) {
    fraction_ = fraction > 1 ? 1 : (fraction > 0 ? fraction : 0);  // NaN is not greater than 0
    const bool changed = working != working_ || indeterminate != indeterminate_;
    working_ = working;
    indeterminate_ = indeterminate;
    track_->hidden = !working;
    stroke_->hidden = !working;
    stroke_->strokeEnd = indeterminate ? 1 : fraction_;
    // Only a change of mode clears the animation; plain progress updates leave a running orbit
    // undisturbed.
    if (changed) stroke_->removeAllAnimations();
    updateMotion();
    fw::ui::setAccessibilityValue(this, !working ? QString()
                                        : indeterminate ? QStringLiteral("正在准备")
                                                        : QString::asprintf("%.0f%%", fraction_ * 100));
    if (overlay_) overlay_->update();
}

void LBBackupProgressButton::updateMotion() {
    if (working_ && indeterminate_) {
        const double length = ringLength();
        stroke_->dashPattern = {0.2 * length, 0.8 * length};
        if (!lb::ReduceMotionEnabled()) {
            // Keeps a running orbit, since restarting it on each call would make the dash jump
            // back to the start.
            if (stroke_->animationForKey(lb::kOrbit)) return;
            auto* orbit = new QVariantAnimation;
            orbit->setStartValue(0.0);
            // Dash and gap add up to one ring length, so shifting by exactly that length ends on
            // the starting picture and the loop has no visible jump. The negative offset moves the
            // dash forward along the path.
            orbit->setEndValue(-length);
            orbit->setDuration(1700);
            orbit->setLoopCount(-1);
            stroke_->addAnimation(orbit, lb::kOrbit);
        } else {
            stroke_->removeAnimation(lb::kOrbit);
            stroke_->lineDashPhase = 0;
        }
    } else {
        stroke_->dashPattern.clear();
        stroke_->removeAnimation(lb::kOrbit);
        stroke_->lineDashPhase = 0;
    }
    if (overlay_) overlay_->update();
}

void LBBackupProgressButton::layoutSubviews() {
    QPainterPath ring;
    ring.addRoundedRect(QRectF(rect()).adjusted(-lb::kOutset, -lb::kOutset, lb::kOutset, lb::kOutset), lb::kRadius,
                        lb::kRadius);
    track_->path = ring;
    stroke_->path = ring;
    const QColor tint = fw::ui::tintColor(this).resolvedFor(this);
    QColor faint = tint;
    faint.setAlphaF(0.18f);
    track_->strokeColor = faint;
    stroke_->strokeColor = tint;
    stroke_->shadowColor = tint;
    placeOverlay();
    updateMotion();
}

void LBBackupProgressButton::tintColorDidChange() {
    // The colours follow at the next layout pass.
    fw::ui::later(this, [this] { layoutSubviews(); });
}

void LBBackupProgressButton::placeOverlay() {
    QWidget* host = parentWidget();
    if (!host) return;
    // After the button moves to another parent, the old overlay is dropped and a new one is made
    // there, because it must share the button's coordinate space.
    if (!overlay_ || overlay_->parentWidget() != host) {
        if (overlay_) overlay_->deleteLater();
        overlay_ = new lb::RingOverlay(this, host);
    }
    // The margin of 14 covers the ring's offset of 4 plus half the widest glow stroke, 6.25.
    overlay_->setGeometry(geometry().adjusted(-lb::kOverlayMargin, -lb::kOverlayMargin, lb::kOverlayMargin,
                                              lb::kOverlayMargin));
    overlay_->setVisible(isVisible());
    overlay_->raise();
    overlay_->update();
}

bool LBBackupProgressButton::event(QEvent* e) {
    const bool handled = fw::ui::Button::event(e);
    switch (e->type()) {
    case QEvent::Resize:
        // A new size changes the path itself, while the move, visibility and parent cases below
        // only need the overlay placed again.
        layoutSubviews();
        break;
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        placeOverlay();
        break;
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
        tintColorDidChange();
        break;
    default:
        break;
    }
    return handled;
}
