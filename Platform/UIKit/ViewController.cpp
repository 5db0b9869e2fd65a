/*
 * Runs the life of screens: a controller's view is loaded on first use, told when it appears and
 * disappears, and shown as a window's root or over another screen. present() takes a hold on the
 * screen, links the two sides and begins the appearance, then leaves the ending to a later event
 * loop turn. dismiss() and userDismiss() meet in finishDismiss(), which ends the appearance, cuts
 * the links and drops that hold. beginAppearance() has to be followed by endAppearance(), as
 * appearanceState_ carries the direction from one to the other. Bar items pass their changes on
 * through the NavigationItem that adopted them.
 */
#include "Platform/UIKit/ViewController.h"

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/SplitViewController.h"
#include "Platform/UIKit/TabBarController.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>
#include <QtDebug>

#include <cxxabi.h>
#include <typeinfo>

namespace fw::ui {

void setAccessibilityIdentifier(QWidget* widget, const QString& identifier) {
    if (widget) widget->setObjectName(identifier);
}
void setAccessibilityLabel(QWidget* widget, const QString& label) {
    if (widget) widget->setAccessibleName(label);
}
// QWidget has strings for a name and a description but none for a value, so the value takes the
// description.
void setAccessibilityValue(QWidget* widget, const QString& value) {
    if (widget) widget->setAccessibleDescription(value);
}
QString accessibilityIdentifier(const QWidget* widget) { return widget ? widget->objectName() : QString(); }

// fn runs after the current call stack has returned to the event loop, with qApp as context, so on
// the application's thread.
void later(std::function<void()> fn) {
    QTimer::singleShot(0, qApp, std::move(fn));
}

// The context is looked at only when the call is due. If it has been destroyed by then, fn is
// dropped, so fn may capture the context's raw pointer. With a null context fn does not run.
void later(QObject* context, std::function<void()> fn) {
    QPointer<QObject> guard(context);
    QTimer::singleShot(0, qApp, [guard, fn = std::move(fn)] {
        if (guard) fn();
    });
}

// ---- BarButtonItem --------------------------------------------------------

BarButtonItem::BarButtonItem(QString title, std::function<void()> action, Style style)
    : title_(std::move(title)), style_(style), action_(std::move(action)) {}

// The item comes back without a parent. It belongs to the caller until a NavigationItem or
// setToolbarItems() adopts it.
BarButtonItem* BarButtonItem::withSymbol(const QString& symbol, std::function<void()> action) {
    auto* item = new BarButtonItem(QString(), std::move(action));
    item->symbol_ = symbol;
    return item;
}

BarButtonItem* BarButtonItem::system(System kind, std::function<void()> action) {
    auto* item = new BarButtonItem(QString(), std::move(action));
    item->system_ = kind;
    switch (kind) {
    case System::Cancel: item->title_ = QStringLiteral("取消"); break;
    case System::Done: item->title_ = QStringLiteral("完成"); item->style_ = Style::Done; break;
    case System::Edit: item->title_ = QStringLiteral("编辑"); break;
    case System::Close: item->symbol_ = QStringLiteral("xmark"); break;
    case System::Add: item->symbol_ = QStringLiteral("plus"); break;
    // The remaining kinds get neither title nor symbol; system_ alone tells what they are.
    default: break;
    }
    return item;
}

void BarButtonItem::trigger() {
    if (!enabled_) return;
    if (action_) action_();
}

// ---- NavigationItem -------------------------------------------------------

void NavigationItem::adopt(const QList<BarButtonItem*>& items) {
    for (BarButtonItem* item : items) {
        if (!item) continue;
        // An item that already has a parent keeps it, so the bar can show an item whose life is
        // tied to something else, such as a view.
        if (!item->parent()) item->setParent(this);
        // Setting the same items again comes through here again; the unique connection keeps one
        // change from being announced twice.
        connect(item, &BarButtonItem::changed, this, &NavigationItem::changed, Qt::UniqueConnection);
        // An item that dies with its owner (a view deleted under a screen
        // that is still held) leaves the bar; nothing is announced, as its
        // siblings may be going in the same teardown.
        connect(item, &QObject::destroyed, this, &NavigationItem::forgetItem, Qt::UniqueConnection);
    }
}

void NavigationItem::forgetItem(QObject* item) {
    // Only the address is compared: the item is already being destroyed.
    left_.removeIf([item](BarButtonItem* b) { return static_cast<QObject*>(b) == item; });
    right_.removeIf([item](BarButtonItem* b) { return static_cast<QObject*>(b) == item; });
}

// Replaces the whole list. Items that drop out are not deleted here: those parented to this object
// stay its children.
void NavigationItem::setLeftBarButtonItems(QList<BarButtonItem*> items) {
    items.removeAll(nullptr);
    adopt(items);
    left_ = items;
    emit changed();
}

void NavigationItem::setRightBarButtonItems(QList<BarButtonItem*> items) {
    items.removeAll(nullptr);
    adopt(items);
    right_ = items;
    emit changed();
}

void NavigationItem::setSearchController(SearchController* s) {
    if (s && !s->parent()) s->setParent(this);
    search_ = s;
    emit changed();
}

void NavigationItem::setTitleView(QWidget* w) {
    titleView_ = w;
    emit changed();
}

// ---- TransitionCoordinator -------------------------------------------------

bool TransitionCoordinator::animateAlongside(std::function<void(bool)> completion) {
    // False means that the completion was not kept and will not be called, so the caller has to do
    // its closing work itself. An empty completion during a running transition still gives true.
    if (ended_) return false;
    if (completion) completions_.push_back(std::move(completion));
    return true;
}

void TransitionCoordinator::finish(bool cancelled) {
    if (ended_) return;
    // Set before the completions run, so that one calling animateAlongside() or finish() again is
    // turned away instead of changing the list being walked.
    ended_ = true;
    cancelled_ = cancelled;
    auto list = std::move(completions_);
    completions_.clear();
    for (auto& fn : list) fn(cancelled);
    // Deletion waits for the event loop, so a completion that still holds this object can ask it
    // about the outcome.
    deleteLater();
}

// ---- ViewController -------------------------------------------------------

class ViewEventFilter : public QObject {
public:
    // As a child of the controller the filter is deleted in ~QObject, after ~ViewController has
    // deleted the view, so vc_ is valid for the events of that teardown.
    explicit ViewEventFilter(ViewController* vc) : QObject(vc), vc_(vc) {}
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (obj == vc_->view_ && (e->type() == QEvent::Resize || e->type() == QEvent::Show || e->type() == QEvent::LayoutRequest))
            vc_->layoutNotify();
        // The event is only observed; returning false lets it go on to the view.
        return false;
    }
private:
    ViewController* vc_;
};

ViewController::ViewController(QObject* parent) : QObject(parent), navigationItem_(new NavigationItem(this)) {}

ViewController::~ViewController() {
    // A screen that goes while presenting takes its presentation off screen.
    if (presented_) {
        for (ViewController* v = presented_; v; v = v->presented_) Presenter::current().hide(v, false);
        // The link back is cut before the hold is dropped, so the presented screen, which may live
        // on through other holds, does not point at a dead presenter.
        presented_->presenting_ = nullptr;
        presented_->releaseVC();
    }
    if (presenting_ && presenting_->presented_ == this) {
        Presenter::current().hide(this, false);
        presenting_->presented_ = nullptr;
    }
    // The view goes with its controller even while it sits in a window; ~QWidget takes it out of
    // its parent.
    delete view_.data();
}

// Loads once, then returns the same view. loadingView_ stops recursion: a loadView() that calls
// view() gets whatever has been set so far, null before setView(), rather than starting a second
// load.
QWidget* ViewController::view() {
    if (!view_ && !loadingView_) {
        loadingView_ = true;
        loadView();
        // An override of loadView() that sets nothing still ends up with a plain view, as the
        // lines below use view_ without a check.
        if (!view_) {
            auto* w = new QWidget;
            setBackgroundColor(w, Color::systemBackground());
            view_ = w;
        }
        view_->installEventFilter(new ViewEventFilter(this));
        // An override chosen before the view existed was only recorded by
        // setOverrideUserInterfaceStyle(); it reaches the widget here.
        if (styleOverride_ != InterfaceStyle::Unspecified) setInterfaceStyle(view_, styleOverride_);
        loadingView_ = false;
        viewDidLoad();
        // Comes after viewDidLoad() so that the widgets built there are already in the tree.
        refreshStyle(view_);
    }
    return view_;
}

void ViewController::loadView() {
    auto* w = new QWidget;
    setBackgroundColor(w, Color::systemBackground());
    setView(w);
}

void ViewController::setView(QWidget* view) { view_ = view; }

void ViewController::layoutNotify() { viewDidLayoutSubviews(); }

void ViewController::setTitle(const QString& title) {
    title_ = title;
    emit titleChanged();
    // Two signals for one change: listeners may follow either the controller or its navigation
    // item.
    emit navigationItem_->changed();
}

void ViewController::setToolbarItems(QList<BarButtonItem*> items, bool animated) {
    items.removeAll(nullptr);
    for (BarButtonItem* item : items)
        if (!item->parent()) item->setParent(this);
    toolbarItems_ = items;
    emit toolbarItemsChanged(animated);
}

void ViewController::setTabBarItem(const TabBarItem& item) {
    tabBarItem_ = item;
    emit tabBarItemChanged();
}

// The search starts at the parent, so a navigation controller asking for its own gets the one
// around it, or null. The nearest match wins. The two lookups below work the same way.
NavigationController* ViewController::navigationController() const {
    for (ViewController* p = parent_; p; p = p->parent_)
        if (auto* nav = qobject_cast<NavigationController*>(p)) return nav;
    return nullptr;
}

TabBarController* ViewController::tabBarController() const {
    for (ViewController* p = parent_; p; p = p->parent_)
        if (auto* tabs = qobject_cast<TabBarController*>(p)) return tabs;
    return nullptr;
}

SplitViewController* ViewController::splitViewController() const {
    for (ViewController* p = parent_; p; p = p->parent_)
        if (auto* split = qobject_cast<SplitViewController*>(p)) return split;
    return nullptr;
}

Window* ViewController::window() const {
    // Asking for the window does not load the view. The result is also null while the view's
    // top-level widget is not a Window.
    if (!view_) return nullptr;
    return qobject_cast<Window*>(view_->window());
}

QList<ViewController*> ViewController::children() const {
    QList<ViewController*> out;
    for (ViewController* c : visibleChildren()) out << c;
    return out;
}

void ViewController::setParentViewController(ViewController* parent) { parent_ = parent; }

void ViewController::setPresentationLinks(ViewController* presenting, ViewController* presented) {
    presenting_ = presenting;
    presented_ = presented;
}

void ViewController::retainVC() {
    ++holds_;
    // Stays set for good. It lets releaseVC() tell a screen that has lost its last hold from one
    // that was never held and is not its to delete.
    everHeld_ = true;
}

void ViewController::releaseVC() {
    if (holds_ > 0) --holds_;
    if (holds_ == 0 && everHeld_) {
        // Like an autoreleased object: gone on the next turn unless taken up.
        later(this, [this] {
            // Checked again when due. A screen released from 1 to 0 and held again in the same
            // turn is back at 1 and stays. parent() is the QObject parent, which would delete the
            // screen itself. If two such calls are queued, the first deletes and later() drops the
            // second.
            if (holds_ == 0 && !parent()) delete this;
        });
    }
}

// typeid on *this gives the run-time class. Namespaces are cut at the last "::", so
// fw::ui::TableViewController becomes TableViewController. If demangling fails, the mangled name
// is used.
QString ViewController::className() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromLatin1(demangled) : QString::fromLatin1(mangled);
    // __cxa_demangle allocates with malloc, so the result needs free, which also accepts null.
    std::free(demangled);
    const int colon = name.lastIndexOf(QLatin1String("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}

void ViewController::setOverrideUserInterfaceStyle(InterfaceStyle style) {
    if (styleOverride_ == style) return;
    styleOverride_ = style;
    if (view_) setInterfaceStyle(view_, style);
    traitCollectionDidChange();
}

InterfaceStyle ViewController::effectiveInterfaceStyle() const {
    // Goes outward through the parent where there is one, else through the presenter, so a
    // presented screen takes on the style of the screen under it. The nearest override wins.
    for (const ViewController* vc = this; vc; vc = vc->parent_ ? vc->parent_.data() : vc->presenting_.data()) {
        if (vc->styleOverride_ != InterfaceStyle::Unspecified) return vc->styleOverride_;
    }
    if (view_) return effectiveStyle(view_);
    return systemInterfaceStyle();
}

// Unspecified means no opinion: horizontalSizeClass() then asks the next container out.
SizeClass ViewController::sizeClassForChild(const ViewController*) const { return SizeClass::Unspecified; }

SizeClass ViewController::horizontalSizeClass() const {
    // Each container is asked about its own direct child on the path, not about the screen where
    // the question began. The window, then the presenter, answer only if no container does.
    for (const ViewController* child = this; child->parent_; child = child->parent_) {
        const SizeClass s = child->parent_->sizeClassForChild(child);
        if (s != SizeClass::Unspecified) return s;
    }
    if (Window* w = window()) return w->horizontalSizeClass();
    if (presenting_) return presenting_->horizontalSizeClass();
    return SizeClass::Regular;
}

// appearanceState_ is 1 while appearing, 2 while disappearing and 0 at rest; appeared_ changes
// only in endAppearance(). A call that returns early does not reach the children either.
void ViewController::beginAppearance(bool appearing, bool animated) {
    if (appearing) {
        // A screen on its way out still has appeared_ set, so state 2 is let through: a
        // disappearance can be turned round before it ends.
        if (appeared_ && appearanceState_ != 2) return;
        appearanceState_ = 1;
        // Loads the view if needed, so viewDidLoad() comes before viewWillAppear().
        view();
        viewWillAppear(animated);
    } else {
        // A screen that has neither appeared nor begun to gets no viewWillDisappear().
        if (!appeared_ && appearanceState_ != 1) return;
        appearanceState_ = 2;
        viewWillDisappear(animated);
    }
    appearanceAnimated_ = animated;
    for (ViewController* c : visibleChildren()) c->beginAppearance(appearing, animated);
}

void ViewController::endAppearance() {
    const int state = appearanceState_;
    // Reset before the callbacks, so that an appearance begun from within one is not wiped out. A
    // second call finds 0 and does nothing.
    appearanceState_ = 0;
    if (state == 1) {
        appeared_ = true;
        viewDidAppear(appearanceAnimated_);
    } else if (state == 2) {
        appeared_ = false;
        viewDidDisappear(appearanceAnimated_);
    }
    if (state != 0)
        for (ViewController* c : visibleChildren()) c->endAppearance();
}

TransitionCoordinator* ViewController::beginTransition(bool animated) {
    if (!animated) return nullptr;
    // A transition that never ends (its controller goes first) goes with
    // its controller, and what waits on it with it.
    auto* coordinator = new TransitionCoordinator(this);
    coordinator->setAnimated(true);
    coordinator_ = coordinator;
    return coordinator;
}

TransitionCoordinator* ViewController::transitionCoordinator() const {
    // A finished coordinator lives on until its deferred deletion, so a non-null pointer alone
    // does not mean that a transition is running.
    if (coordinator_ && !coordinator_->hasEnded()) return coordinator_;
    // A child asks: the container's running transition counts.
    for (ViewController* p = parent_; p; p = p->parent_)
        if (p->coordinator_ && !p->coordinator_->hasEnded()) return p->coordinator_;
    return nullptr;
}

void ViewController::setPreferredContentSize(const QSize& size) {
    if (size == preferredContentSize_) return;
    preferredContentSize_ = size;
    emit preferredContentSizeChanged();
}

void ViewController::present(ViewController* vc, bool animated, std::function<void()> completion) {
    if (!vc || vc == this) return;
    if (presented_) {
        qWarning().noquote() << "Attempt to present" << vc->className() << "on" << className()
                             << "which is already presenting" << presented_->className();
        return;
    }
    if (vc->presenting_ || vc->parent_) {
        qWarning().noquote() << "Attempt to present" << vc->className() << "which is already shown elsewhere";
        return;
    }
    // Keeps the screen alive while it is shown; unlinking it in finishDismiss() gives this hold
    // back.
    vc->retainVC();
    presented_ = vc;
    vc->presenting_ = this;
    vc->beingPresented_ = true;
    vc->view();
    TransitionCoordinator* coordinator = vc->beginTransition(animated);
    // The presenter shares the coordinator, so either side can wait on the transition. The
    // presented screen owns it.
    if (coordinator) coordinator_ = coordinator;
    vc->beginAppearance(true, animated);
    Presenter::current().show(this, vc, animated);
    QPointer<ViewController> guard(vc);
    QPointer<TransitionCoordinator> coord(coordinator);
    // viewDidAppear() comes first, then the coordinator's completions, then the caller's. Screen
    // and coordinator may be gone by then; the caller's completion runs all the same.
    later([guard, coord, completion = std::move(completion)] {
        if (guard) {
            guard->beingPresented_ = false;
            guard->endAppearance();
        }
        if (coord) coord->finish();
        if (completion) completion();
    });
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
    // A screen that presents something closes that, not itself. If A presents B and B presents C,
    // B->dismiss() closes C and leaves B; a second call closes B.
    ViewController* target = presented_ ? presented_.data() : (presenting_ ? this : nullptr);
    if (!target) {
        // With nothing to close the completion still runs, and still not inside this call, so
        // callers see one behaviour.
        if (completion) later(std::move(completion));
        return;
    }
    ViewController* host = target->presenting_;
    host->finishDismiss(target, animated, std::move(completion));
}

void ViewController::finishDismiss(ViewController* target, bool animated, std::function<void()> completion) {
    if (target->beingDismissed_) {
        // Already on its way out: just wait for it.
        if (completion) later(std::move(completion));
        return;
    }
    // Everything the target presents goes with it, the topmost first.
    QList<QPointer<ViewController>> chain;
    // If A presents B and B presents C, dismissing B gives the chain C, B. The pointers are
    // guarded because callbacks may delete a screen on the way.
    for (ViewController* v = target; v; v = v->presented_) chain.prepend(v);
    for (auto& v : chain) {
        v->beingDismissed_ = true;
        v->beginAppearance(false, animated);
        Presenter::current().hide(v, animated);
    }
    TransitionCoordinator* coordinator = target->beginTransition(animated);
    if (coordinator) coordinator_ = coordinator;
    QPointer<ViewController> host(this);
    QPointer<TransitionCoordinator> coord(coordinator);
    // The second half of the dismissal, run at once or on a later turn. Screens that died in
    // between are skipped.
    auto unlink = [host, chain] {
        for (auto& v : chain) {
            if (!v) continue;
            v->endAppearance();
            v->beingDismissed_ = false;
            ViewController* presenter = v->presenting_;
            v->presenting_ = nullptr;
            // The hold is given back only if the presenter still points at this screen, so one
            // present() is matched by one release.
            if (presenter && presenter->presented_ == v) {
                presenter->presented_ = nullptr;
                v->releaseVC();
            }
        }
        Q_UNUSED(host);
    };
    // Without animation the links are cut before returning, so the presenter can present again
    // straight away; only the completion is put off.
    if (!animated) {
        unlink();
        later([coord, completion = std::move(completion)] {
            if (coord) coord->finish();
            if (completion) completion();
        });
        return;
    }
    // With animation the links last until this runs, and present() on the same presenter is
    // refused until then.
    later([unlink, coord, completion = std::move(completion)] {
        unlink();
        if (coord) coord->finish();
        if (completion) completion();
    });
}

bool ViewController::userDismiss() {
    // False means nothing was closed: the screen is not presented, is marked modal, or is already
    // leaving.
    if (!presenting_ || modalInPresentation_ || beingDismissed_) return false;
    QPointer<ViewController> self(this);
    presenting_->finishDismiss(this, false, {});
    // Only this path reports the dismissal; finishDismiss() does not, so a dismiss() from code
    // stays silent. The links are already cut here, so the handler can present the next screen
    // from the former presenter. The guard covers callbacks that delete this screen.
    if (self && onPresentationDismissed) onPresentationDismissed();
    return true;
}

// ---- Window ---------------------------------------------------------------

static QPointer<Window> g_keyWindow;

Window::Window(QWidget* parent) : QWidget(parent) {
    resize(1024, 768);
    setBackgroundColor(this, Color::systemBackground());
    // The starting values for the comparisons in resizeEvent() and the observer, so that only real
    // changes are acted on.
    lastClass_ = horizontalSizeClass();
    fontSetting_ = fontSizeSetting();
    QPointer<Window> self(this);
    auto& center = fw::NotificationCenter::defaultCenter();
    defaultsObserver_ = fw::ScopedObserver(
        center, center.addObserver(QStringLiteral("NSUserDefaultsDidChangeNotification"), QVariant(),
                                   fw::NotificationCenter::Delivery::Main, [self](const fw::Notification&) {
                                       if (!self) return;
                                       const double now = fontSizeSetting();
                                       // The notification covers defaults in general, so the font
                                       // size is compared with the last one seen and other
                                       // settings cost no font refresh.
                                       if (now == self->fontSetting_) return;
                                       self->fontSetting_ = now;
                                       refreshFonts(self);
                                   }));
}

Window::~Window() {
    if (root_) {
        // Taken out before ~QWidget deletes the window's child widgets: the view belongs to its
        // controller, which may outlive the window through another reference.
        if (root_->isViewLoaded()) root_->view()->setParent(nullptr);
    }
}

Window* Window::key() { return g_keyWindow; }

void Window::setRootViewController(ViewController* vc) {
    if (root_.get() == vc) return;
    // This reference keeps the former root alive to the end of the function, although root_ is
    // overwritten on the way.
    Ref<ViewController> old = root_;
    if (old) {
        old->beginAppearance(false, false);
        if (old->isViewLoaded()) {
            old->view()->hide();
            old->view()->setParent(nullptr);
        }
        old->endAppearance();
    }
    root_ = vc;
    if (vc) {
        QWidget* v = vc->view();
        // The view is parented and sized before the appearance begins, so viewWillAppear() can
        // already use window() and the final size. Unlike present(), this appearance ends within
        // the call.
        v->setParent(this);
        v->setGeometry(rect());
        vc->beginAppearance(true, false);
        v->show();
        refreshStyle(this);
        vc->endAppearance();
    }
}

void Window::makeKeyAndVisible() {
    g_keyWindow = this;
    show();
    refreshStyle(this);
}

void Window::setOverrideUserInterfaceStyle(InterfaceStyle style) { setInterfaceStyle(this, style); }

void Window::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The root view is in no layout, so it is stretched over the window by hand at each resize.
    if (root_ && root_->isViewLoaded()) root_->view()->setGeometry(rect());
    const SizeClass now = horizontalSizeClass();
    if (now != lastClass_) {
        // Stored before the signal, so a slot that resizes the window again is compared with the
        // new class. Resizes within one class stay silent.
        lastClass_ = now;
        emit sizeClassChanged();
    }
}

}  // namespace fw::ui
