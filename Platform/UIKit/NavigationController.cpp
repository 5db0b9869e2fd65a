/*
 * Keeps a stack of screens and shows the last one between a navigation bar and a toolbar; it also
 * builds popup menus from action lists. Pushes, pops and whole-stack replacements all end in
 * changeStack, which takes and drops references, swaps the shown view and pairs the appearance
 * calls, finishing at once or, for a transition, later. It then calls watchTop, which follows the
 * new top screen's signals and rebuilds both bars from that screen's items. Stack and hidden flags
 * can be set before the view exists; loadView applies them.
 */
#include "Platform/UIKit/NavigationController.h"

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Symbol.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace fw::ui {

namespace {

// Recurses once per submenu level. An entry with children becomes a plain submenu: just its title
// is used, while its symbol, state, identifier and handler are ignored.
void fillMenu(QMenu* menu, const std::vector<MenuAction>& actions) {
    for (const MenuAction& a : actions) {
        if (!a.children.empty()) {
            QMenu* sub = menu->addMenu(a.title);
            fillMenu(sub, a.children);
            continue;
        }
        QAction* act = menu->addAction(a.title);
        if (!a.symbol.isEmpty())
            act->setIcon(symbolIcon(a.symbol, (a.destructive ? Color::systemRed() : Color::label()).resolvedFor(menu)));
        act->setEnabled(a.enabled);
        // Checkable only when checked, so unchecked entries are ordinary ones; the order matters
        // because QAction ignores setChecked on an action that is not checkable.
        act->setCheckable(a.checked);
        act->setChecked(a.checked);
        if (!a.accessibilityIdentifier.isEmpty()) act->setObjectName(a.accessibilityIdentifier);
        // The lambda holds its own copy of the handler, so the menu still works after the caller's
        // action list is gone.
        auto handler = a.handler;
        QObject::connect(act, &QAction::triggered, menu, [handler] {
            if (handler) handler();
        });
    }
}

}  // namespace

// Qt ownership frees the menu: makeItemButton passes the button as parent, so rebuilding a bar
// deletes its menus along with its buttons.
QMenu* buildMenu(const std::vector<MenuAction>& actions, QWidget* parent) {
    auto* menu = new QMenu(parent);
    fillMenu(menu, actions);
    return menu;
}

// Goes through setViewControllers so the root is retained and given its parent like any later
// screen. A null root leaves the stack empty.
NavigationController::NavigationController(ViewController* root, QObject* parent) : ViewController(parent) {
    if (root) setViewControllers({root}, false);
}

// Gives back the one reference changeStack took for each screen still in the stack. The parent is
// cleared first, since a screen may outlive this container if something else retains it.
NavigationController::~NavigationController() {
    for (ViewController* vc : stack_) {
        if (!vc) continue;
        vc->setParentViewController(nullptr);
        vc->releaseVC();
    }
}

// Stacks the prompt, bar, search row, content and toolbar from top to bottom; only the content has
// a stretch factor, so it takes the spare height. Prompt and search row start hidden until
// rebuildBar finds something to put in them.
void NavigationController::loadView() {
    auto* root = new QWidget;
    setBackgroundColor(root, Color::systemBackground());
    auto* v = new QVBoxLayout(root);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    // The navigation item's prompt, a line above the bar.
    auto* prompt = new Label(QString(), root);
    prompt->setObjectName(QStringLiteral("navigationPrompt"));
    prompt->setTextStyle(TextStyle::Footnote);
    prompt->setTextColor(Color::secondaryLabel());
    prompt->setAlignment(Qt::AlignCenter);
    prompt->setContentsMargins(8, 4, 8, 0);
    setBackgroundColor(prompt, Color::secondarySystemBackground());
    prompt->hide();
    promptLabel_ = prompt;
    v->addWidget(prompt);

    bar_ = new QWidget(root);
    bar_->setObjectName(QStringLiteral("navigationBar"));
    bar_->setMinimumHeight(44);
    setBackgroundColor(bar_, Color::secondarySystemBackground());
    auto* barLayout = new QHBoxLayout(bar_);
    barLayout->setContentsMargins(8, 4, 8, 4);
    barLayout->setSpacing(6);
    back_ = new QToolButton(bar_);
    back_->setObjectName(QStringLiteral("navigationBack"));
    back_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    back_->setAutoRaise(true);
    back_->setFont(systemFont(17));
    setSymbol(back_, QStringLiteral("chevron.left"), 17);
    connect(back_, &QToolButton::clicked, this, [this] { tapBack(); });
    barLayout->addWidget(back_);
    barLeft_ = new QHBoxLayout;
    barLeft_->setSpacing(4);
    barLayout->addLayout(barLeft_);
    barLayout->addStretch(1);
    barTitle_ = new QHBoxLayout;
    titleLabel_ = new Label(QString(), bar_);
    titleLabel_->setObjectName(QStringLiteral("navigationTitle"));
    static_cast<Label*>(titleLabel_)->setTextStyle(TextStyle::Headline);
    titleLabel_->setAlignment(Qt::AlignCenter);
    barTitle_->addWidget(titleLabel_);
    barLayout->addLayout(barTitle_);
    barLayout->addStretch(1);
    barRight_ = new QHBoxLayout;
    barRight_->setSpacing(4);
    barLayout->addLayout(barRight_);
    v->addWidget(bar_);

    searchRow_ = new QWidget(root);
    auto* searchLayout = new QHBoxLayout(searchRow_);
    searchLayout->setContentsMargins(12, 4, 12, 6);
    setBackgroundColor(searchRow_, Color::secondarySystemBackground());
    searchRow_->hide();
    v->addWidget(searchRow_);

    content_ = new QStackedWidget(root);
    v->addWidget(content_, 1);

    toolbar_ = new QWidget(root);
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    toolbar_->setMinimumHeight(44);
    setBackgroundColor(toolbar_, Color::secondarySystemBackground());
    toolbarLayout_ = new QHBoxLayout(toolbar_);
    toolbarLayout_->setContentsMargins(12, 4, 12, 4);
    // Applies a flag that may have been set before the toolbar existed, when setToolbarHidden
    // could only store it. The bar is treated the same way below.
    toolbar_->setVisible(!toolbarHidden_);
    v->addWidget(toolbar_);
    bar_->setVisible(!barHidden_);
    setView(root);

    // Screens stacked before this point have no page yet, because changeStack skips the content
    // while the view is not loaded.
    for (ViewController* vc : stack_) content_->addWidget(vc->view());
    if (ViewController* top = topViewController()) content_->setCurrentWidget(top->view());
    // Earlier calls returned early from the rebuilds for lack of widgets, so this one fills the
    // bars for the first time.
    watchTop();
}

QList<ViewController*> NavigationController::viewControllers() const { return stack_; }
ViewController* NavigationController::topViewController() const { return stack_.isEmpty() ? nullptr : stack_.last(); }
ViewController* NavigationController::rootViewController() const { return stack_.isEmpty() ? nullptr : stack_.first(); }

// Follows the chain of presented screens to its end: if the top presents B and B presents C, the
// result is C.
ViewController* NavigationController::visibleViewController() const {
    ViewController* top = topViewController();
    if (top && top->presentedViewController()) {
        ViewController* v = top->presentedViewController();
        while (v->presentedViewController()) v = v->presentedViewController();
        return v;
    }
    return top;
}

QList<ViewController*> NavigationController::visibleChildren() const {
    if (ViewController* top = topViewController()) return {top};
    return {};
}

bool NavigationController::isTransitionRunning() const { return running_ && !running_->hasEnded(); }

// Ignores null and a screen already in this stack, and refuses one that has a parent. To take a
// screen over from another navigation stack, use setViewControllers, which detaches it first.
void NavigationController::pushViewController(ViewController* vc, bool animated) {
    if (!vc || stack_.contains(vc)) return;
    if (vc->parentViewController()) {
        qWarning("Pushing a view controller that belongs to another container is not supported");
        return;
    }
    QList<ViewController*> next = stack_;
    next << vc;
    changeStack(next, animated);
}

// The last remaining screen is never popped. The stack's reference to the returned screen is
// dropped before the return if there is no transition, and later otherwise, so a caller that goes
// on using it needs its own.
ViewController* NavigationController::popViewController(bool animated) {
    if (stack_.size() < 2) return nullptr;
    ViewController* popped = stack_.last();
    QList<ViewController*> next = stack_;
    next.removeLast();
    changeStack(next, animated);
    return popped;
}

// With stack A, B, C, D and target B, index is 1: A and B stay, C and D are returned in stack
// order. An unknown target, or one already on top, changes nothing and returns an empty list.
QList<ViewController*> NavigationController::popToViewController(ViewController* vc, bool animated) {
    const int index = stack_.indexOf(vc);
    if (index < 0 || index == stack_.size() - 1) return {};
    QList<ViewController*> popped = stack_.mid(index + 1);
    changeStack(stack_.mid(0, index + 1), animated);
    return popped;
}

QList<ViewController*> NavigationController::popToRootViewController(bool animated) {
    if (stack_.size() < 2) return {};
    return popToViewController(stack_.first(), animated);
}

// Nulls and repeats are dropped, keeping the first occurrence, so a screen occurs at most once in
// the stack.
void NavigationController::setViewControllers(const QList<ViewController*>& vcs, bool animated) {
    QList<ViewController*> next;
    for (ViewController* vc : vcs) {
        if (!vc || next.contains(vc)) continue;
        if (vc->parentViewController() && vc->parentViewController() != this) {
            // Moving a screen between stacks: the old stack lets it go first.
            if (auto* other = qobject_cast<NavigationController*>(vc->parentViewController())) {
                QList<ViewController*> rest = other->viewControllers();
                rest.removeAll(vc);
                vc->retainVC();  // keep it alive across the move
                other->changeStack(rest, false);
                next << vc;
                // The other stack has already released the screen, and this stack retains it only
                // in changeStack below. Deferring the release lets the temporary reference cover
                // that gap.
                later([vc] { vc->releaseVC(); });
                continue;
            }
            qWarning("A view controller of another container cannot join a navigation stack");
            continue;
        }
        next << vc;
    }
    changeStack(next, animated);
}

// The single place where the stack changes. Every screen in it holds exactly one reference from
// here: newcomers are retained, screens that stay are untouched, and removed ones are released
// after finish has run.
void NavigationController::changeStack(QList<ViewController*> next, bool animated) {
    ViewController* oldTop = topViewController();
    ViewController* newTop = next.isEmpty() ? nullptr : next.last();
    const QList<ViewController*> old = stack_;

    for (ViewController* vc : next)
        if (!old.contains(vc)) {
            vc->retainVC();
            vc->setParentViewController(this);
        }
    stack_ = next;

    // Read once and captured by finish, so each beginAppearance gets its matching endAppearance
    // even if visibility changes before a deferred finish.
    const bool visible = isVisible();
    const bool topChanged = oldTop != newTop;
    if (isViewLoaded()) {
        // This loads the view of every screen in the new stack, not just the top one. The index
        // check keeps screens that stay from being added twice.
        for (ViewController* vc : next)
            if (content_->indexOf(vc->view()) < 0) content_->addWidget(vc->view());
        if (newTop) {
            content_->setCurrentWidget(newTop->view());
            refreshStyle(newTop->view());
        }
    }
    TransitionCoordinator* coordinator = nullptr;
    if (topChanged && visible) {
        if (oldTop) oldTop->beginAppearance(false, animated);
        if (newTop) newTop->beginAppearance(true, animated);
    }
    // Changes below the top, such as inserting a screen under it, get no transition even when
    // animated is true.
    if (animated && topChanged) coordinator = beginTransition(true);
    // Null after a change without a transition, which makes isTransitionRunning report false.
    running_ = coordinator;

    QList<ViewController*> removed;
    for (ViewController* vc : old)
        if (!next.contains(vc)) removed << vc;
    // May run after a delay, so the tops are held by QPointer and can vanish meanwhile. The
    // removed list holds plain pointers, which stay valid because the stack's references are
    // released only after this has run.
    auto finish = [this, oldTop = QPointer<ViewController>(oldTop), newTop = QPointer<ViewController>(newTop),
                   removed, visible, topChanged, animated, coordinator = QPointer<TransitionCoordinator>(coordinator)] {
        if (topChanged && visible) {
            if (oldTop) oldTop->endAppearance();
            if (newTop) newTop->endAppearance();
        }
        for (ViewController* vc : removed) {
            if (!vc) continue;
            // A screen that moved to another container keeps its view there.
            if (vc->isViewLoaded() && content_ && vc->view()->parentWidget() == content_) {
                // QStackedWidget does not delete a widget it removes, and the page keeps its
                // parent. Clearing the parent stops the view from being destroyed along with this
                // container's view.
                content_->removeWidget(vc->view());
                vc->view()->hide();
                vc->view()->setParent(nullptr);
            }
        }
        // The order is fixed: appearance calls end, old views are detached, the coordinator
        // finishes, and onDidShow comes last, so its handler finds the change complete.
        if (coordinator) coordinator->finish();
        if (onDidShow && newTop && topChanged) onDidShow(newTop, animated);
    };
    // Removed screens leave the stack now (their views go at the end).
    for (ViewController* vc : removed) {
        // Clearing the parent now, not in finish, lets a popped screen be pushed onto another
        // stack while the transition is still running, since pushViewController refuses screens
        // with a parent.
        vc->setParentViewController(nullptr);
    }
    // Runs before finish, so the bars already show the new top during a transition.
    watchTop();
    if (coordinator) {
        QPointer<NavigationController> self(this);
        later([self, finish, removed] {
            if (self) finish();
            // Outside the self check on purpose: these screens have left stack_, so the destructor
            // does not release them, and their references must be dropped even if the controller
            // is gone.
            for (ViewController* vc : removed) vc->releaseVC();
        });
    } else {
        finish();
        for (ViewController* vc : removed) vc->releaseVC();
    }
}

// Drops the connections to the previous top, so a covered or removed screen no longer triggers
// rebuilds. It runs even when the top stays the same, because the back button depends on the
// screens beneath it.
void NavigationController::watchTop() {
    disconnect(watchItem_);
    disconnect(watchToolbar_);
    disconnect(watchTitle_);
    watched_ = topViewController();
    if (watched_) {
        watchItem_ = connect(watched_->navigationItem(), &NavigationItem::changed, this, [this] { rebuildBar(); });
        watchToolbar_ = connect(watched_, &ViewController::toolbarItemsChanged, this, [this] { rebuildToolbar(); });
        watchTitle_ = connect(watched_, &ViewController::titleChanged, this, [this] { rebuildBar(); });
    }
    rebuildBar();
    rebuildToolbar();
}

// Deletion is deferred because a rebuild can start from the click of a button in this very layout;
// hiding makes it disappear at once. Spacers have no widget, so just the layout item is deleted,
// which takeAt hands over to the caller.
static void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

// Serves both bars. An item without its own tint takes the navigation bar's tint, also in the
// toolbar.
QWidget* NavigationController::makeItemButton(BarButtonItem* item, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setText(item->title());
    b->setEnabled(item->isEnabled());
    // No title gives icon only, a title without a symbol gives text only, and both together put
    // the text beside the icon.
    b->setToolButtonStyle(item->title().isEmpty() ? Qt::ToolButtonIconOnly : item->symbol().isEmpty() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
    QFont f = systemFont(17, item->style() == BarButtonItem::Style::Done ? FontWeight::Semibold : FontWeight::Regular);
    b->setFont(f);
    if (item->tint().isValid()) setTintColor(b, item->tint());
    setTextColor(b, item->tint().isValid() ? item->tint() : tintColor(bar_));
    if (!item->symbol().isEmpty()) setSymbol(b, item->symbol(), 20);
    b->setObjectName(item->accessibilityIdentifier());
    b->setAccessibleName(item->accessibilityLabel().isEmpty() ? item->title() : item->accessibilityLabel());
    // A replaced button lives on until its deferred deletion, so the item may go first; the guard
    // turns a late click into nothing.
    QPointer<BarButtonItem> guard(item);
    // A button with a menu opens it on press and is not connected to trigger().
    if (!item->menu().empty()) {
        b->setPopupMode(QToolButton::InstantPopup);
        b->setMenu(buildMenu(item->menu(), b));
    } else {
        connect(b, &QToolButton::clicked, this, [guard] {
            if (guard) guard->trigger();
        });
    }
    // Lets barButtonWidget find the button; each rebuild replaces it with the newest one.
    item->setWidget(b);
    return b;
}

// Rebuilds everything from the top screen's navigation item and can be repeated at any time. Item
// buttons are made anew, while title views and search fields are reused, so those are hidden and
// not deleted.
void NavigationController::rebuildBar() {
    if (!bar_) return;
    ViewController* top = topViewController();
    clearLayout(barLeft_);
    clearLayout(barRight_);
    NavigationItem* item = top ? top->navigationItem() : nullptr;
    // Custom left items take the place of the back button, and the root screen never has one.
    const bool showBack = stack_.size() > 1 && item && !item->hidesBackButton() && item->leftBarButtonItems().isEmpty();
    back_->setVisible(showBack);
    if (showBack) {
        ViewController* prev = stack_[stack_.size() - 2];
        QString t = prev->navigationItem()->backButtonTitle();
        // The label comes from the screen below: its back button title, then its item's title,
        // then its own title. An empty result or one above 12 characters gives way to the generic
        // word, so 12 still fits and 13 does not.
        if (t.isEmpty()) t = prev->navigationItem()->title().isEmpty() ? prev->title() : prev->navigationItem()->title();
        if (t.isEmpty() || t.size() > 12) t = QStringLiteral("返回");
        back_->setText(t);
        back_->setAccessibleName(t);
    }
    QString title;
    if (item) title = item->title().isEmpty() ? top->title() : item->title();
    titleLabel_->setText(title);
    const QString prompt = item ? item->prompt() : QString();
    if (promptLabel_) {
        promptLabel_->setText(prompt);
        promptLabel_->setVisible(!prompt.isEmpty() && !barHidden_);
    }
    // A title view takes the title's place.
    for (int i = barTitle_->count() - 1; i >= 0; --i) {
        // Walking from the end keeps the remaining indexes valid while entries are removed.
        QWidget* w = barTitle_->itemAt(i)->widget();
        if (w && w != titleLabel_) {
            barTitle_->removeWidget(w);
            w->hide();
        }
    }
    if (item && item->titleView()) {
        titleLabel_->hide();
        barTitle_->addWidget(item->titleView());
        item->titleView()->show();
    } else {
        titleLabel_->show();
    }
    if (item) {
        for (BarButtonItem* b : item->leftBarButtonItems()) barLeft_->addWidget(makeItemButton(b, bar_));
        // Right items are listed from the right edge inwards.
        const auto right = item->rightBarButtonItems();
        // Items A, B are added as B, A, which puts A at the right edge.
        for (int i = right.size() - 1; i >= 0; --i) barRight_->addWidget(makeItemButton(right[i], bar_));
    }
    // Search field row.
    auto* searchLayout = static_cast<QHBoxLayout*>(searchRow_->layout());
    while (QLayoutItem* li = searchLayout->takeAt(0)) {
        if (li->widget()) li->widget()->hide();
        delete li;
    }
    SearchController* search = item ? item->searchController() : nullptr;
    if (search && search->searchBar()) {
        searchLayout->addWidget(search->searchBar());
        search->searchBar()->setParent(searchRow_);
        // Needed because the loop above hides the field even when the same one goes straight back
        // in.
        search->searchBar()->show();
        searchRow_->show();
    } else {
        searchRow_->hide();
    }
    refreshStyle(bar_);
}

// Without a top screen the toolbar is left empty. Flexible spaces share the free width equally,
// since each has stretch 1; two of them around one button centre it.
void NavigationController::rebuildToolbar() {
    if (!toolbar_) return;
    clearLayout(toolbarLayout_);
    ViewController* top = topViewController();
    if (!top) return;
    for (BarButtonItem* item : top->toolbarItems()) {
        if (item->systemItem() == BarButtonItem::System::FlexibleSpace) {
            toolbarLayout_->addStretch(1);
        } else if (item->systemItem() == BarButtonItem::System::FixedSpace) {
            toolbarLayout_->addSpacing(16);
        } else {
            toolbarLayout_->addWidget(makeItemButton(item, toolbar_));
        }
    }
    refreshStyle(toolbar_);
}

// The second parameter is ignored, so the bar changes without animation. The flag is kept for
// loadView and for rebuildBar, which checks it before showing a prompt.
void NavigationController::setNavigationBarHidden(bool hidden, bool) {
    barHidden_ = hidden;
    if (bar_) bar_->setVisible(!hidden);
    // The prompt shows only if the bar is visible and there is text; rebuildBar applies the same
    // rule when the text changes.
    if (promptLabel_) promptLabel_->setVisible(!hidden && !promptLabel_->text().isEmpty());
}

void NavigationController::setToolbarHidden(bool hidden, bool) {
    toolbarHidden_ = hidden;
    if (toolbar_) toolbar_->setVisible(!hidden);
}

void NavigationController::setBarTintColor(const Color& c) {
    // Forces the view to load, because bar_ does not exist before loadView.
    view();
    setTintColor(bar_, c);
    // Buttons copy the bar's tint when they are made, so existing ones must be rebuilt to pick up
    // the new colour.
    rebuildBar();
}

void NavigationController::tapBack() {
    if (stack_.size() > 1) popViewController(true);
}

QWidget* NavigationController::barButtonWidget(const BarButtonItem* item) const { return item ? item->widget() : nullptr; }

// isVisibleTo looks at visibility relative to the bar, so the button is found even while the
// window itself is not on screen; null means the bar shows no back button.
QWidget* NavigationController::backButton() const { return back_ && back_->isVisibleTo(bar_) ? back_ : nullptr; }

}  // namespace fw::ui
