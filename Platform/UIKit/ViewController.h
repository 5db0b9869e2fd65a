#pragma once
// ViewController: one screen of the kit (our UIViewController).
//
// Life cycle
// * `view()` creates the view on first use: `loadView()` (default: a plain
//   widget with the system background colour), then `viewDidLoad()`.
//   Override `viewDidLoad()` to build the screen; `isViewLoaded()` tells.
// * Containers call `viewWillAppear/viewDidAppear/viewWillDisappear/
//   viewDidDisappear(animated)` as screens come and go; `viewDidLayoutSubviews()`
//   runs after the view was resized or shown.
// * Ownership: a screen is kept alive while a container holds it (a
//   navigation stack, tab list, split column, a presentation) or a `Ref<T>`
//   points at it. When the last holder lets go, the screen is deleted on the
//   next turn of the main loop unless someone took it up again, like an
//   autoreleased object. Keep screens you reuse in a `Ref<T>`; use
//   `QPointer<T>` for weak references. A screen that never entered a
//   container is never deleted by the kit.
//
// Navigation item and toolbar
// * `navigationItem()` holds the title shown by a navigation controller
//   (falls back to `title()`), the left and right bar button items, the
//   back-button title, an optional search field (`SearchController`) and
//   `hidesBackButton`. Changing it refreshes the bar at once.
// * `setToolbarItems()` fills the navigation controller's toolbar while this
//   screen is on top.
// * `tabBarItem()` is what a tab bar controller shows for this screen.
//
// Presenting
// * `present(vc, animated, completion)` shows vc modally through the
//   process-wide `Presenter` (Presenter.h); a screen presents one screen at a
//   time (a second present is refused and logged, its completion never runs).
//   `dismiss(animated, completion)` dismisses what this screen presents, or,
//   when it presents nothing, this screen itself. Completions run on a later
//   turn of the main loop. While a transition runs, `transitionCoordinator()`
//   is set; `animateAlongside()` registers a callback for its end.
// * `modalPresentationStyle()`, `sheet()` (detents, grabber) and
//   `popover()` (anchor) describe how it is shown; `onPresentationDismissed`
//   is told when the user closes a sheet (swipe-away or Escape), which
//   `setModalInPresentation(true)` prevents.
//
// Traits
// * `setOverrideUserInterfaceStyle()` forces light/dark on this screen and
//   what it contains; `effectiveInterfaceStyle()` resolves it. The
//   horizontal size class comes from the window width (Regular from 700
//   points) unless a container overrides it for its children.
//
// Accessibility: `setAccessibilityIdentifier(widget, id)` sets the widget's
// objectName (tests find widgets by it), `setAccessibilityLabel` its
// accessible name, `setAccessibilityValue` its accessible description.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/Style.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QMenu;
class QWidget;

namespace fw::ui {

class ViewController;
class NavigationController;
class TabBarController;
class SplitViewController;
class SearchController;
class Window;

void setAccessibilityIdentifier(QWidget* widget, const QString& identifier);
void setAccessibilityLabel(QWidget* widget, const QString& label);
void setAccessibilityValue(QWidget* widget, const QString& value);
QString accessibilityIdentifier(const QWidget* widget);

// Runs fn on a later turn of the main loop (never inside the caller).
void later(std::function<void()> fn);
void later(QObject* context, std::function<void()> fn);  // skipped when context is gone

class BarButtonItem : public QObject {
    Q_OBJECT
public:
    enum class Style { Plain, Done };
    enum class System { None, Cancel, Done, Add, Edit, Close, FlexibleSpace, FixedSpace };

    explicit BarButtonItem(QString title = {}, std::function<void()> action = {}, Style style = Style::Plain);
    static BarButtonItem* withSymbol(const QString& symbol, std::function<void()> action);
    static BarButtonItem* system(System kind, std::function<void()> action = {});
    static BarButtonItem* flexibleSpace() { return system(System::FlexibleSpace); }

    QString title() const { return title_; }
    void setTitle(const QString& t) { title_ = t; emit changed(); }
    QString symbol() const { return symbol_; }
    void setSymbol(const QString& s) { symbol_ = s; emit changed(); }
    Style style() const { return style_; }
    void setStyle(Style s) { style_ = s; emit changed(); }
    System systemItem() const { return system_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; emit changed(); }
    Color tint() const { return tint_; }
    void setTint(const Color& c) { tint_ = c; emit changed(); }
    QString accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(const QString& l) { accessibilityLabel_ = l; emit changed(); }
    QString accessibilityIdentifier() const { return accessibilityIdentifier_; }
    void setAccessibilityIdentifier(const QString& i) { accessibilityIdentifier_ = i; emit changed(); }
    // A menu shown instead of the action when set.
    const std::vector<MenuAction>& menu() const { return menu_; }
    void setMenu(std::vector<MenuAction> m) { menu_ = std::move(m); emit changed(); }
    void setAction(std::function<void()> a) { action_ = std::move(a); }

    // What a tap does (tests call it directly).
    void trigger();
    // The button currently showing this item in a bar (popover anchor), if any.
    QWidget* widget() const { return widget_; }
    void setWidget(QWidget* w) { widget_ = w; }

signals:
    void changed();

private:
    QString title_;
    QString symbol_;
    Style style_ = Style::Plain;
    System system_ = System::None;
    bool enabled_ = true;
    Color tint_;
    QString accessibilityLabel_;
    QString accessibilityIdentifier_;
    std::vector<MenuAction> menu_;
    std::function<void()> action_;
    QPointer<QWidget> widget_;
};

class NavigationItem : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    QString title() const { return title_; }
    void setTitle(const QString& t) { title_ = t; emit changed(); }
    QString backButtonTitle() const { return backTitle_; }
    void setBackButtonTitle(const QString& t) { backTitle_ = t; emit changed(); }
    // A line of text above the title (empty: none).
    QString prompt() const { return prompt_; }
    void setPrompt(const QString& p) { prompt_ = p; emit changed(); }
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool h) { hidesBack_ = h; emit changed(); }
    QList<BarButtonItem*> leftBarButtonItems() const { return left_; }
    QList<BarButtonItem*> rightBarButtonItems() const { return right_; }
    // Items are owned by the navigation item from now on.
    void setLeftBarButtonItems(QList<BarButtonItem*> items);
    void setRightBarButtonItems(QList<BarButtonItem*> items);
    void setLeftBarButtonItem(BarButtonItem* item) { setLeftBarButtonItems(item ? QList<BarButtonItem*>{item} : QList<BarButtonItem*>{}); }
    void setRightBarButtonItem(BarButtonItem* item) { setRightBarButtonItems(item ? QList<BarButtonItem*>{item} : QList<BarButtonItem*>{}); }
    SearchController* searchController() const { return search_; }
    void setSearchController(SearchController* s);
    bool largeTitle() const { return largeTitle_; }
    void setLargeTitle(bool l) { largeTitle_ = l; emit changed(); }
    // A custom widget in the title's place (owned).
    QWidget* titleView() const { return titleView_; }
    void setTitleView(QWidget* w);

signals:
    void changed();

private:
    void adopt(const QList<BarButtonItem*>& items);
    void forgetItem(QObject* item);
    QString title_;
    QString backTitle_;
    QString prompt_;
    bool hidesBack_ = false;
    bool largeTitle_ = false;
    QList<BarButtonItem*> left_;
    QList<BarButtonItem*> right_;
    QPointer<SearchController> search_;
    QPointer<QWidget> titleView_;
};

struct TabBarItem {
    QString title;
    QString symbol;
    int tag = 0;
    QString badge;
};

enum class ModalPresentationStyle { Automatic, PageSheet, FormSheet, FullScreen, OverFullScreen, Popover };

// How a sheet is sized: the largest detent decides the height.
struct SheetConfiguration {
    enum class Detent { Medium, Large };
    std::vector<Detent> detents{Detent::Large};
    bool prefersGrabberVisible = false;
    Detent selected = Detent::Large;
};

struct PopoverConfiguration {
    QPointer<QWidget> sourceView;
    QRect sourceRect;                 // in sourceView's coordinates; empty = its whole rect
    QPointer<BarButtonItem> barButtonItem;
};

// Set while a push, pop, present or dismiss transition runs.
class TransitionCoordinator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Registers a callback for the end of the transition (its argument: the
    // transition was cancelled). Returns false when the transition has
    // already ended, like the platform's refusal.
    bool animateAlongside(std::function<void(bool cancelled)> completion);
    bool isAnimated() const { return animated_; }
    bool isCancelled() const { return cancelled_; }
    bool hasEnded() const { return ended_; }

    // Used by the kit: ends the transition and runs the callbacks.
    void finish(bool cancelled = false);
    void setAnimated(bool a) { animated_ = a; }

private:
    std::vector<std::function<void(bool)>> completions_;
    bool animated_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
};

class ViewController : public QObject {
    Q_OBJECT
public:
    explicit ViewController(QObject* parent = nullptr);
    ~ViewController() override;

    QWidget* view();
    bool isViewLoaded() const { return view_ != nullptr; }
    QWidget* viewIfLoaded() const { return view_; }
    void loadViewIfNeeded() { view(); }

    QString title() const { return title_; }
    virtual void setTitle(const QString& title);
    NavigationItem* navigationItem() { return navigationItem_; }
    QList<BarButtonItem*> toolbarItems() const { return toolbarItems_; }
    void setToolbarItems(QList<BarButtonItem*> items, bool animated = false);
    TabBarItem tabBarItem() const { return tabBarItem_; }
    void setTabBarItem(const TabBarItem& item);
    bool hidesBottomBarWhenPushed() const { return hidesBottomBar_; }
    void setHidesBottomBarWhenPushed(bool h) { hidesBottomBar_ = h; }

    // Containers.
    ViewController* parentViewController() const { return parent_; }
    NavigationController* navigationController() const;
    TabBarController* tabBarController() const;
    SplitViewController* splitViewController() const;
    Window* window() const;  // the window the view is in, if any
    QList<ViewController*> children() const;

    // Presentation.
    void present(ViewController* vc, bool animated = true, std::function<void()> completion = {});
    void dismiss(bool animated = true, std::function<void()> completion = {});
    ViewController* presentedViewController() const { return presented_; }
    ViewController* presentingViewController() const { return presenting_; }
    bool isBeingDismissed() const { return beingDismissed_; }
    bool isBeingPresented() const { return beingPresented_; }
    TransitionCoordinator* transitionCoordinator() const;
    ModalPresentationStyle modalPresentationStyle() const { return modalStyle_; }
    void setModalPresentationStyle(ModalPresentationStyle s) { modalStyle_ = s; }
    SheetConfiguration& sheet() { return sheet_; }
    PopoverConfiguration& popover() { return popover_; }
    bool isModalInPresentation() const { return modalInPresentation_; }
    void setModalInPresentation(bool m) { modalInPresentation_ = m; }
    bool definesPresentationContext() const { return definesContext_; }
    void setDefinesPresentationContext(bool d) { definesContext_ = d; }
    // The size a popover of this screen asks for (invalid: fitted to the
    // content); a change reaches the presentation at once.
    QSize preferredContentSize() const { return preferredContentSize_; }
    void setPreferredContentSize(const QSize& size);
    // Told after the user closed the presentation (not after dismiss()).
    std::function<void()> onPresentationDismissed;
    // The user closes this presented screen (swipe-away, Escape). Refused
    // while modal in presentation. Used by presenters and tests.
    bool userDismiss();

    // Traits.
    InterfaceStyle overrideUserInterfaceStyle() const { return styleOverride_; }
    void setOverrideUserInterfaceStyle(InterfaceStyle style);
    InterfaceStyle effectiveInterfaceStyle() const;
    virtual SizeClass horizontalSizeClass() const;
    virtual void traitCollectionDidChange() {}

    // Appearance state (maintained by containers and presenters).
    bool isVisible() const { return appeared_; }
    void beginAppearance(bool appearing, bool animated);
    void endAppearance();

    // A short class name for logs and traces (the C++ class name by default).
    virtual QString className() const;
    // What a presenter records about this screen when it is presented:
    // "kind" ("alert", "actionSheet", "share"; empty: by presentation style),
    // "title", "message", "actions", "actionStyles", "fields", "secure",
    // "items". Alerts and share sheets fill it.
    virtual QVariantMap presentationSummary() const { return {}; }
    // The backdrop behind this presentation was tapped (or Escape pressed).
    virtual void backdropTapped() { userDismiss(); }
    // The screens this one shows right now (containers): they get the
    // appearance calls together with it.
    virtual QList<ViewController*> visibleChildren() const { return {}; }

    // Hold counting behind Ref<T> and containers.
    void retainVC();
    void releaseVC();
    int holdCount() const { return holds_; }

    // Containers set these.
    void setParentViewController(ViewController* parent);
    void setPresentationLinks(ViewController* presenting, ViewController* presented);

protected:
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) { Q_UNUSED(animated); }
    virtual void viewDidAppear(bool animated) { Q_UNUSED(animated); }
    virtual void viewWillDisappear(bool animated) { Q_UNUSED(animated); }
    virtual void viewDidDisappear(bool animated) { Q_UNUSED(animated); }
    virtual void viewDidLayoutSubviews() {}
    void setView(QWidget* view);  // for loadView() overrides
    // Containers: the size class given to children (Unspecified = from width).
    virtual SizeClass sizeClassForChild(const ViewController* child) const;

signals:
    void titleChanged();
    void toolbarItemsChanged(bool animated);
    void tabBarItemChanged();
    void preferredContentSizeChanged();

private:
    friend class ViewEventFilter;
    friend class Presenter;
    void layoutNotify();
    void finishDismiss(ViewController* target, bool animated, std::function<void()> completion);

    QPointer<QWidget> view_;
    bool loadingView_ = false;
    QString title_;
    NavigationItem* navigationItem_;
    QList<BarButtonItem*> toolbarItems_;
    TabBarItem tabBarItem_;
    bool hidesBottomBar_ = false;
    QPointer<ViewController> parent_;
    QPointer<ViewController> presented_;
    QPointer<ViewController> presenting_;
    QPointer<TransitionCoordinator> coordinator_;
    bool beingDismissed_ = false;
    bool beingPresented_ = false;
    ModalPresentationStyle modalStyle_ = ModalPresentationStyle::Automatic;
    SheetConfiguration sheet_;
    PopoverConfiguration popover_;
    bool modalInPresentation_ = false;
    bool definesContext_ = false;
    QSize preferredContentSize_;
    InterfaceStyle styleOverride_ = InterfaceStyle::Unspecified;
    bool appeared_ = false;
    int appearanceState_ = 0;  // 0 none, 1 appearing, 2 disappearing
    bool appearanceAnimated_ = false;
    int holds_ = 0;
    bool everHeld_ = false;

public:
    // Used by NavigationController and presenters to run a transition.
    TransitionCoordinator* beginTransition(bool animated);
};

// A strong reference that keeps a screen alive (see ViewController).
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* p) { reset(p); }  // NOLINT: implicit like a pointer
    Ref(const Ref& o) { reset(o.get()); }
    Ref& operator=(const Ref& o) { reset(o.get()); return *this; }
    Ref& operator=(T* p) { reset(p); return *this; }
    ~Ref() { reset(nullptr); }
    void reset(T* p) {
        if (p == ptr_.data()) return;
        if (p) p->retainVC();
        if (ptr_) ptr_->releaseVC();
        ptr_ = p;
    }
    T* get() const { return ptr_.data(); }
    T* operator->() const { return ptr_.data(); }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return !ptr_.isNull(); }
    operator T*() const { return ptr_.data(); }  // NOLINT

private:
    QPointer<T> ptr_;
};

}  // namespace fw::ui
