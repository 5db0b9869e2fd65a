#pragma once
// SplitViewController: two columns side by side (our double-column
// UISplitViewController).
//
// * `setViewController(vc, Column::Primary|Secondary)` fills a column.
// * The split is collapsed while its horizontal size class is compact:
//   only the primary column shows. The size class comes from the window
//   width (regular from 700 points) unless `setHorizontalSizeClassOverride`
//   forces one (tests). On every change between the two states the kit asks
//   `topColumnForCollapsing(proposed)` before collapsing and
//   `displayModeForExpanding(proposed)` before expanding, so the app can
//   move screens between the columns; `onCollapse` / `onExpand` are told
//   afterwards. `isCollapsed()` tells the state.
// * Primary column width: `preferredPrimaryColumnWidthFraction` of the
//   width, clamped to [minimum, maximum] points.

#include "Platform/UIKit/ViewController.h"

class QHBoxLayout;

namespace fw::ui {

class SplitViewController : public ViewController {
    Q_OBJECT
public:
    enum class Column { Primary, Secondary };
    enum class DisplayMode { Automatic, SecondaryOnly, OneBesideSecondary, OneOverSecondary };
    enum class SplitBehavior { Automatic, Tile, Overlay, Displace };

    explicit SplitViewController(QObject* parent = nullptr);
    ~SplitViewController() override;

    void setViewController(ViewController* vc, Column column);
    ViewController* viewController(Column column) const;

    bool isCollapsed() const { return collapsed_; }
    SizeClass horizontalSizeClassOverride() const { return sizeOverride_; }
    void setHorizontalSizeClassOverride(SizeClass s);

    DisplayMode preferredDisplayMode = DisplayMode::Automatic;
    SplitBehavior preferredSplitBehavior = SplitBehavior::Automatic;
    double minimumPrimaryColumnWidth = 280;
    double maximumPrimaryColumnWidth = 360;
    double preferredPrimaryColumnWidthFraction = 0.28;
    DisplayMode displayMode() const { return displayMode_; }

    std::function<Column(Column proposed)> topColumnForCollapsing;
    std::function<DisplayMode(DisplayMode proposed)> displayModeForExpanding;
    std::function<void()> onCollapse;
    std::function<void()> onExpand;

    // Re-reads the size class and collapses or expands when it changed.
    void updateCollapse();

    QList<ViewController*> visibleChildren() const override;
    SizeClass horizontalSizeClass() const override { return currentSizeClass(); }

protected:
    SizeClass sizeClassForChild(const ViewController*) const override { return sizeOverride_; }
    void loadView() override;
    void viewDidLayoutSubviews() override;
    void viewWillAppear(bool animated) override;

private:
    void layoutColumns();
    SizeClass currentSizeClass() const;

    Ref<ViewController> primary_;
    Ref<ViewController> secondary_;
    bool collapsed_ = false;
    bool stateKnown_ = false;
    SizeClass sizeOverride_ = SizeClass::Unspecified;
    DisplayMode displayMode_ = DisplayMode::OneBesideSecondary;
    QWidget* separator_ = nullptr;
    QMetaObject::Connection windowWatch_;
};

}  // namespace fw::ui
