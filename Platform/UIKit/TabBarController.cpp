/*
 * Holds a list of child screens and shows one at a time in a QStackedWidget above a row of
 * buttons. The list and selected_ can be set before the view is loaded; loadView then builds the
 * stack and the bar from them. A tap runs through tapTab, the virtual setSelectedIndex and
 * showSelected, which swaps the page and reports the appearance change, and rebuildBar then makes
 * the buttons anew. Children are retained while in the list and released when they leave it or in
 * the destructor.
 */
#include "Platform/UIKit/TabBarController.h"

#include "Platform/UIKit/Symbol.h"

#include <QHBoxLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace fw::ui {

TabBarController::TabBarController(QObject* parent) : ViewController(parent) {}

// Clears the parent link before dropping the reference, so a child that is still retained
// elsewhere is not left pointing at a dead parent.
TabBarController::~TabBarController() {
    for (ViewController* vc : tabs_) {
        if (!vc) continue;
        vc->setParentViewController(nullptr);
        vc->releaseVC();
    }
}

void TabBarController::loadView() {
    auto* root = new QWidget;
    setBackgroundColor(root, Color::systemBackground());
    auto* v = new QVBoxLayout(root);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    content_ = new QStackedWidget(root);
    v->addWidget(content_, 1);
    bar_ = new QWidget(root);
    bar_->setObjectName(QStringLiteral("tabBar"));
    bar_->setMinimumHeight(49);
    setBackgroundColor(bar_, Color::secondarySystemBackground());
    barLayout_ = new QHBoxLayout(bar_);
    barLayout_->setContentsMargins(8, 2, 8, 2);
    bar_->setVisible(!barHidden_);
    v->addWidget(bar_);
    setView(root);
    // Tabs and a selection set before the view existed are caught up here. Pages are swapped
    // without appearance calls.
    for (ViewController* vc : tabs_) content_->addWidget(vc->view());
    if (ViewController* sel = selectedViewController()) content_->setCurrentWidget(sel->view());
    rebuildBar();
}

// A child in both lists keeps its reference, parent and signal connection. The selection follows
// the controller, not the index: with A, B, C and C selected, setting C, A gives idx 0 and C stays
// selected, while setting A, B gives idx -1 and falls back to index 0.
void TabBarController::setViewControllers(const QList<ViewController*>& vcs) {
    const QList<ViewController*> old = tabs_;
    ViewController* oldSel = selectedViewController();
    for (ViewController* vc : vcs) {
        if (!old.contains(vc)) {
            vc->retainVC();
            vc->setParentViewController(this);
            connect(vc, &ViewController::tabBarItemChanged, this, [this] { rebuildBar(); });
        }
    }
    tabs_ = vcs;
    if (isViewLoaded())
        for (ViewController* vc : tabs_)
            if (content_->indexOf(vc->view()) < 0) content_->addWidget(vc->view());
    for (ViewController* vc : old) {
        if (tabs_.contains(vc)) continue;
        // This has to be told here: showSelected looks screens up in tabs_, which no longer holds
        // this one.
        if (vc == oldSel && isVisible()) {
            vc->beginAppearance(false, false);
            vc->endAppearance();
        }
        if (vc->isViewLoaded() && content_) content_->removeWidget(vc->view());
        vc->setParentViewController(nullptr);
        vc->releaseVC();
    }
    const int idx = tabs_.indexOf(oldSel);
    selected_ = -1;
    if (!tabs_.isEmpty()) {
        selected_ = idx >= 0 ? idx : 0;
        // Passing the selected index as its own predecessor makes old and new equal, so a kept
        // screen gets no second appearance call; -1 lets the new one appear.
        showSelected(idx >= 0 ? idx : -1);
    }
    rebuildBar();
}

ViewController* TabBarController::selectedViewController() const {
    return selected_ >= 0 && selected_ < tabs_.size() ? tabs_[selected_] : nullptr;
}

void TabBarController::setSelectedIndex(int index) {
    if (index < 0 || index >= tabs_.size()) return;
    const int previous = selected_;
    selected_ = index;
    if (previous != index) showSelected(previous);
    // Runs even for an unchanged index, because a click on the checked button toggles it off.
    rebuildBar();
}

void TabBarController::setSelectedViewController(ViewController* vc) {
    const int index = tabs_.indexOf(vc);
    // The qualified call bypasses a subclass's override of setSelectedIndex.
    if (index >= 0) TabBarController::setSelectedIndex(index);
}

// Expects selected_ to hold the new index already. The begin and end calls bracket the page swap;
// while this controller is not visible, just the page changes.
void TabBarController::showSelected(int previous) {
    ViewController* oldVc = previous >= 0 && previous < tabs_.size() ? tabs_[previous] : nullptr;
    ViewController* newVc = selectedViewController();
    const bool visible = isVisible();
    if (visible && oldVc && oldVc != newVc) oldVc->beginAppearance(false, false);
    if (visible && newVc && oldVc != newVc) newVc->beginAppearance(true, false);
    if (content_ && newVc) {
        content_->setCurrentWidget(newVc->view());
        refreshStyle(newVc->view());
    }
    if (visible && oldVc && oldVc != newVc) oldVc->endAppearance();
    if (visible && newVc && oldVc != newVc) newVc->endAppearance();
}

// onDidSelect also fires for a tap on the tab already selected. Selecting by setSelectedIndex asks
// and tells neither callback.
void TabBarController::tapTab(int index) {
    if (index < 0 || index >= tabs_.size()) return;
    ViewController* vc = tabs_[index];
    if (shouldSelect && !shouldSelect(vc)) return;
    setSelectedIndex(index);
    if (onDidSelect) onDidSelect(vc);
}

QList<ViewController*> TabBarController::visibleChildren() const {
    if (ViewController* sel = selectedViewController()) return {sel};
    return {};
}

void TabBarController::setTabBarHidden(bool hidden, bool) {
    barHidden_ = hidden;
    if (bar_) bar_->setVisible(!hidden);
}

QToolButton* TabBarController::tabButton(int index) const {
    return index >= 0 && index < buttons_.size() ? buttons_[index] : nullptr;
}

// bar_ is created in loadView, hence view() first. Buttons take their colour when built, hence the
// rebuild.
void TabBarController::setTabBarTintColor(const Color& c) {
    view();
    setTintColor(bar_, c);
    rebuildBar();
}

void TabBarController::rebuildBar() {
    if (!bar_) return;
    qDeleteAll(buttons_);
    buttons_.clear();
    for (int i = 0; i < tabs_.size(); ++i) {
        const TabBarItem item = tabs_[i]->tabBarItem();
        auto* b = new QToolButton(bar_);
        b->setAutoRaise(true);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setText(item.title);
        b->setObjectName(QStringLiteral("tab-%1").arg(i));
        b->setAccessibleName(item.title);
        b->setFont(systemFont(10, FontWeight::Medium));
        b->setCheckable(true);
        b->setChecked(i == selected_);
        const Color col = i == selected_ ? tintColor(bar_) : Color::systemGray();
        setTextColor(b, col);
        if (!item.symbol.isEmpty()) setSymbol(b, item.symbol, 24);
        connect(b, &QToolButton::clicked, this, [this, i] { tapTab(i); });
        barLayout_->addWidget(b, 1);
        buttons_ << b;
    }
    refreshStyle(bar_);
}

}  // namespace fw::ui
