#pragma once
// The backup page's one action button. Besides its filled look it draws a
// progress ring 4 points outside its bounds: a faint track and a bright,
// glowing stroke along a rounded rectangle (corner radius 19). Measured work
// grows the stroke with the fraction done; unmeasured work sends one fifth
// of the ring around the button every 1.7 seconds. The page decides the
// state; the button draws it and reports it to accessibility.
//
// The ring lives in two shape layers that the button owns (track below,
// stroke above), painted by a sibling overlay that follows the button, so
// that the ring outside the bounds stays visible.

#include "Platform/UIKit/Controls.h"

#include <QColor>
#include <QMap>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <QVector>

class QPainter;

namespace lb {

// The system's Reduce Motion setting. The desktop offers none that we can
// read, so it is off until something sets it.
bool ReduceMotionEnabled();
void SetReduceMotionEnabled(bool on);

// A stroked path with the few settings the ring needs; animations are kept
// by key like the platform's layer animations.
class ShapeLayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    QPainterPath path;
    double lineWidth = 2.5;
    QColor strokeColor;
    QColor shadowColor;
    double shadowRadius = 0;
    double shadowOpacity = 0;
    bool hidden = false;
    double strokeEnd = 1;
    QVector<double> dashPattern;  // points; empty: solid
    double lineDashPhase = 0;

    QVariantAnimation* animationForKey(const QString& key) const;
    void addAnimation(QVariantAnimation* animation, const QString& key);  // owned; replaces the key
    void removeAnimation(const QString& key);
    void removeAllAnimations();
    QStringList animationKeys() const;
    void paint(QPainter& painter) const;

signals:
    void changed();

private:
    QMap<QString, QPointer<QVariantAnimation>> animations_;
};

}  // namespace lb

class LBBackupProgressButton : public fw::ui::Button {
    Q_OBJECT
public:
    explicit LBBackupProgressButton(QWidget* parent = nullptr);
    ~LBBackupProgressButton() override;

    lb::ShapeLayer* progressTrack() const { return track_; }
    lb::ShapeLayer* progressStroke() const { return stroke_; }
    bool working() const { return working_; }
    bool indeterminate() const { return indeterminate_; }
    double fraction() const { return fraction_; }

    void showProgress(double fraction, bool working, bool indeterminate);
    void updateMotion();
    // Rebuilds the ring for the current bounds and tint.
    void layoutSubviews();
    // The ring's length for the current bounds.
    double ringLength() const;

protected:
    bool event(QEvent* e) override;
    void tintColorDidChange();

private:
    void placeOverlay();
    lb::ShapeLayer* track_;
    lb::ShapeLayer* stroke_;
    QPointer<QWidget> overlay_;
    bool working_ = false;
    bool indeterminate_ = false;
    double fraction_ = 0;
};
