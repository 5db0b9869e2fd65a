#pragma once
// NavigationController: a stack of screens under a navigation bar, with an
// optional toolbar (our UINavigationController).
//
// * `pushViewController`, `popViewController`, `popToViewController`,
//   `popToRootViewController`, `setViewControllers` are virtual so app
//   subclasses can add to them (call the base). Pops return the removed
//   screens (which are deleted on the next turn unless held).
// * Animated changes run a transition: `isTransitionRunning()` is true and
//   `transitionCoordinator()` is set until a later turn of the main loop,
//   when the appearance calls finish and the coordinator's callbacks run.
//   Changes without animation finish at once.
// * The bar shows the top screen's navigation item: a back button (title:
//   the previous screen's back-button title, else its title, else "返回")
//   unless the item hides it or has left items, the left items, the title
//   (or title view), the right items, and below it the item's search field.
// * `setNavigationBarHidden`, `setToolbarHidden`; the toolbar shows the top
//   screen's toolbar items (flexible spaces stretch).
// * `onDidShow(vc, animated)` is told after a change has finished.
// * Tests: `tapBack()`, `barButtonWidget(item)`, `titleLabel()`.

#include "Platform/UIKit/ViewController.h"

#include <QList>
#include <QPointer>

class QLabel;
class QStackedWidget;
class QToolButton;
class QHBoxLayout;

namespace fw::ui {

class NavigationController : public ViewController {
    Q_OBJECT
public:
    explicit NavigationController(ViewController* root = nullptr, QObject* parent = nullptr);
    ~NavigationController() override;

    virtual void pushViewController(ViewController* vc, bool animated = true);
    virtual ViewController* popViewController(bool animated = true);
    virtual QList<ViewController*> popToViewController(ViewController* vc, bool animated = true);
    virtual QList<ViewController*> popToRootViewController(bool animated = true);
    virtual void setViewControllers(const QList<ViewController*>& vcs, bool animated = false);

    QList<ViewController*> viewControllers() const;
    ViewController* topViewController() const;
    ViewController* rootViewController() const;
    // The top screen, or what it presents.
    ViewController* visibleViewController() const;
    int count() const { return stack_.size(); }

    bool isTransitionRunning() const;
    bool isNavigationBarHidden() const { return barHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated = false);
    bool isToolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool hidden, bool animated = false);
    void setBarTintColor(const Color& c);

    std::function<void(ViewController*, bool animated)> onDidShow;

    // Tests and presenters.
    void tapBack();
    QWidget* navigationBar() const { return bar_; }
    QWidget* toolbar() const { return toolbar_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* promptLabel() const { return promptLabel_; }
    QWidget* barButtonWidget(const BarButtonItem* item) const;
    QWidget* backButton() const;

    QList<ViewController*> visibleChildren() const override;

protected:
    void loadView() override;

private:
    void changeStack(QList<ViewController*> next, bool animated);
    void rebuildBar();
    void rebuildToolbar();
    QWidget* makeItemButton(BarButtonItem* item, QWidget* parent);
    void watchTop();

    QList<ViewController*> stack_;
    // These go with the view, which its container may delete (a window
    // closing) while the controller lives on: the code checks them.
    QPointer<QStackedWidget> content_;
    QPointer<QWidget> bar_;
    QPointer<QWidget> searchRow_;
    QPointer<QWidget> toolbar_;
    QLabel* titleLabel_ = nullptr;
    QPointer<QLabel> promptLabel_;  // goes with the view, as the bars do
    QHBoxLayout* barLeft_ = nullptr;
    QHBoxLayout* barRight_ = nullptr;
    QHBoxLayout* barTitle_ = nullptr;
    QHBoxLayout* toolbarLayout_ = nullptr;
    QToolButton* back_ = nullptr;
    bool barHidden_ = false;
    bool toolbarHidden_ = true;
    QPointer<TransitionCoordinator> running_;
    QPointer<ViewController> watched_;
    QMetaObject::Connection watchItem_;
    QMetaObject::Connection watchToolbar_;
    QMetaObject::Connection watchTitle_;
};

}  // namespace fw::ui
