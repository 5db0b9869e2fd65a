/*
 * Shows the views of two child controllers side by side, or the primary one alone while the size
 * class is compact. updateCollapse() chooses the state when the split is about to appear, when its
 * window reports another size class and when the override is set, and it calls the app's hooks
 * around a change. A new column, state or size ends in layoutColumns(), which does nothing until
 * the view is loaded. The children point back at the split as their parent controller, so that
 * link is cleared before a slot lets one go.
 */
#include "Platform/UIKit/SplitViewController.h"

#include "Platform/UIKit/Window.h"

#include <QWidget>

#include <algorithm>

namespace fw::ui {

SplitViewController::SplitViewController(QObject* parent) : ViewController(parent) {}

SplitViewController::~SplitViewController() {
    if (primary_) primary_->setParentViewController(nullptr);
    if (secondary_) secondary_->setParentViewController(nullptr);
}

void SplitViewController::loadView() {
    auto* root = new QWidget;
    setBackgroundColor(root, Color::systemBackground());
    separator_ = new QWidget(root);
    setBackgroundColor(separator_, Color::separator());
    setView(root);
    // Attaches children that were set before the view existed; setViewController() leaves their
    // views alone until then.
    for (ViewController* vc : {primary_.get(), secondary_.get()})
        if (vc) vc->view()->setParent(root);
    layoutColumns();
}

void SplitViewController::setViewController(ViewController* vc, Column column) {
    Ref<ViewController>& slot = column == Column::Primary ? primary_ : secondary_;
    if (slot.get() == vc) return;
    if (slot) {
        // The old child is told it disappears while its view and parent are still in place; only
        // then is it detached and the slot overwritten.
        if (isVisible()) {
            slot->beginAppearance(false, false);
            slot->endAppearance();
        }
        if (slot->isViewLoaded()) {
            slot->view()->hide();
            // Without this the view would be deleted together with the root widget.
            slot->view()->setParent(nullptr);
        }
        slot->setParentViewController(nullptr);
    }
    slot = vc;
    if (vc) {
        vc->setParentViewController(this);
        if (isViewLoaded()) {
            vc->view()->setParent(view());
            // The new ancestors may carry another style or tint, so colours and symbols are worked
            // out again.
            refreshStyle(vc->view());
        }
        if (isVisible()) {
            vc->beginAppearance(true, false);
            vc->endAppearance();
        }
    }
    layoutColumns();
}

ViewController* SplitViewController::viewController(Column column) const {
    return column == Column::Primary ? primary_.get() : secondary_.get();
}

QList<ViewController*> SplitViewController::visibleChildren() const {
    QList<ViewController*> out;
    if (primary_) out << primary_.get();
    if (secondary_ && !collapsed_) out << secondary_.get();
    return out;
}

SizeClass SplitViewController::currentSizeClass() const {
    if (sizeOverride_ != SizeClass::Unspecified) return sizeOverride_;
    if (Window* w = window()) return w->horizontalSizeClass();
    // A view that is not on screen yet is passed over, as its width may not be the final one; the
    // answer is then regular.
    if (QWidget* v = viewIfLoaded(); v && v->width() > 0 && v->isVisible()) return sizeClassForWidth(v->width());
    return SizeClass::Regular;
}

void SplitViewController::setHorizontalSizeClassOverride(SizeClass s) {
    sizeOverride_ = s;
    updateCollapse();
}

void SplitViewController::updateCollapse() {
    const bool shouldCollapse = currentSizeClass() == SizeClass::Compact;
    // No change of state: the columns are only placed again and no hook runs.
    if (stateKnown_ && shouldCollapse == collapsed_) {
        layoutColumns();
        return;
    }
    const bool first = !stateKnown_;
    stateKnown_ = true;
    if (shouldCollapse) {
        // Runs while collapsed_ is still false, so an app that moves screens in this hook still
        // finds the split expanded.
        if (topColumnForCollapsing) topColumnForCollapsing(Column::Primary);
        collapsed_ = true;
        if (!first && secondary_ && isVisible()) {
            secondary_->beginAppearance(false, false);
            secondary_->endAppearance();
        }
        layoutColumns();
        if (onCollapse) onCollapse();
    } else {
        // A first decision for regular width expands from nothing: displayMode_ keeps its initial
        // value and neither expanding hook is called.
        if (!first || collapsed_) {
            displayMode_ = displayModeForExpanding ? displayModeForExpanding(DisplayMode::OneBesideSecondary)
                                                   : DisplayMode::OneBesideSecondary;
        }
        const bool wasCollapsed = collapsed_;
        collapsed_ = false;
        if (wasCollapsed && secondary_ && isVisible()) {
            secondary_->beginAppearance(true, false);
            secondary_->endAppearance();
        }
        layoutColumns();
        if (wasCollapsed && onExpand) onExpand();
    }
    traitCollectionDidChange();
}

void SplitViewController::viewWillAppear(bool) {
    if (Window* w = window()) {
        // Without this each new appearance would add one more handler for the same signal.
        disconnect(windowWatch_);
        windowWatch_ = connect(w, &Window::sizeClassChanged, this, [this] { updateCollapse(); });
    }
    updateCollapse();
}

void SplitViewController::viewDidLayoutSubviews() { layoutColumns(); }

void SplitViewController::layoutColumns() {
    if (!isViewLoaded()) return;
    QWidget* root = view();
    const int w = root->width(), h = root->height();
    QWidget* p = primary_ ? primary_->view() : nullptr;
    QWidget* s = secondary_ ? secondary_->view() : nullptr;
    if (collapsed_ || !s) {
        if (p) {
            p->setGeometry(0, 0, w, h);
            p->show();
        }
        if (s) s->hide();
        separator_->hide();
        return;
    }
    int pw = int(w * preferredPrimaryColumnWidthFraction);
    // At the default settings a width of 700 gives 196, raised to 280, and 1400 gives 392, cut to
    // 360. In the second case the separator is at 360 and the secondary column takes 1039 points
    // from 361. If the minimum exceeds the maximum, the minimum wins.
    pw = std::clamp(pw, int(minimumPrimaryColumnWidth), int(std::max(minimumPrimaryColumnWidth, maximumPrimaryColumnWidth)));
    if (displayMode_ == DisplayMode::SecondaryOnly || !p) pw = 0;
    if (p) {
        p->setGeometry(0, 0, pw, h);
        p->setVisible(pw > 0);
    }
    separator_->setGeometry(pw, 0, 1, h);
    separator_->setVisible(pw > 0);
    // The column views may have been added after the separator and would then cover it.
    separator_->raise();
    s->setGeometry(pw + (pw > 0 ? 1 : 0), 0, w - pw - (pw > 0 ? 1 : 0), h);
    s->show();
}

}  // namespace fw::ui
