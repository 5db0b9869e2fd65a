#pragma once
// TessaryText: the read-only viewer of long texts (build logs in log mode,
// record files and crash analyses in plain mode), with RenderBuildLog, the
// line colouring that keeps a reader's place unless they follow the end.
//
// FWKLogTransition / FWKLogPresentation / FWKLogAnimator: the log sheet
// over the lower part of the screen, dragged by its navigation bar between
// a low and a high resting height and closed by a long drag or a tap on the
// dimmed area.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QRect>

#include <memory>

#include <QPushButton>

namespace fw::ui {
class NavigationController;
}  // namespace fw::ui

namespace fwk {

// Colours text line by line into the view; an unchanged text costs one
// comparison. With follow, a reader less than 80 points from the end is
// carried to the new end; anyone else keeps their place.
void RenderBuildLog(fw::ui::TextView* view, const QString& text, bool follow);

class TessaryText : public fw::ui::ViewController {
    Q_OBJECT
public:
    TessaryText();
    QString className() const override { return QStringLiteral("TessaryText"); }

    QPointer<fw::ui::TextView> text;
    QString content;
    bool logMode = false;
    QPointer<fw::ui::SegmentedControl> filter;
    QPointer<QPushButton> bottom;

    void setContent(const QString& value) { content = value; }
    void setLogMode(bool value) { logMode = value; }
    void updateLog(const std::optional<QString>& value);
    void filterChanged();
    void toBottom();
    void copyLog();
    void done();
    void scrollViewDidScroll();
    // The text a filter index shows for content (tests read it).
    static QString filtered(const QString& content, int index);

protected:
    void viewDidLoad() override;
};

class FWKLogPresentation {
public:
    // The sheet's frame in a container of that size.
    static QRect sheetFrame(const QSize& container, int safeTop, bool expanded);

    bool expanded = false;
    double panStartY = 0;
    // A drag of the sheet by its bar: the new frame while it moves; at the
    // end, whether the sheet closes (else `expanded` is updated and the
    // sheet settles at sheetFrame()).
    void panBegan(const QRect& current);
    QRect panChanged(const QRect& current, double translationY, const QSize& container, int safeTop) const;
    bool panEnded(double translationY);
};

class FWKLogAnimator {
public:
    bool presenting = false;
    static double transitionDuration(bool reduceMotion) { return reduceMotion ? 0 : 0.25; }
};

class FWKLogTransition : public std::enable_shared_from_this<FWKLogTransition> {
public:
    // Presents the navigation controller as the log sheet on host.
    void present(fw::ui::ViewController* host, fw::ui::NavigationController* sheet, std::function<void()> completion);
    FWKLogPresentation& presentation() { return presentation_; }
    // The card that shows the sheet (null once it is gone).
    QWidget* card() const { return card_; }
    void close();
    // What a drag by the bar does (tests call it like the gesture would).
    void pan(double translationY, bool ended);

private:
    void layout();
    FWKLogPresentation presentation_;
    QPointer<fw::ui::NavigationController> sheet_;
    QPointer<QWidget> card_;
    bool panning_ = false;
};

}  // namespace fwk
