#pragma once
// ProgressOverlay: a rounded panel over a view with a label, a spinner
// (indeterminate) or a determinate ring, and an optional button (e.g. a
// cancel button).
//
//   auto* hud = ProgressOverlay::showIn(view, "正在解压…");
//   hud->setProgress(0.4);              // switches to the ring
//   hud->setButton("取消", [] { ... });
//   hud->hide(true, 0.5);                // fades out; deleted afterwards
//
// The overlay covers its parent (it follows resizes) and blocks taps on
// what lies beneath. `hideOnCompletion` hides it once the progress reaches 1.

#include "Platform/UIKit/Controls.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace fw::ui {

class ProgressOverlay : public QWidget {
    Q_OBJECT
public:
    static ProgressOverlay* showIn(QWidget* parent, const QString& label = {});
    explicit ProgressOverlay(QWidget* parent);

    void setLabel(const QString& text);
    QString label() const;
    void setDetail(const QString& text);
    QString detail() const;
    // < 0: indeterminate (spinner); 0...1: determinate ring.
    void setProgress(double fraction);
    double progress() const { return progress_; }
    bool isDeterminate() const { return progress_ >= 0; }
    void setButton(const QString& title, std::function<void()> action);
    void removeButton();
    Button* button() const { return button_; }
    bool hideOnCompletion = false;
    // Hides (after delay seconds) and deletes the overlay on a later turn.
    void hide(bool animated = true, double delay = 0);
    bool isHiding() const { return hiding_; }

protected:
    bool eventFilter(QObject* obj, QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    class Ring;
    QWidget* panel_;
    Ring* ring_;
    ActivityIndicator* spinner_;
    Label* label_;
    Label* detail_;
    Button* button_ = nullptr;
    double progress_ = -1;
    bool hiding_ = false;
};

}  // namespace fw::ui
