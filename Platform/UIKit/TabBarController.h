#pragma once
// TabBarController: screens behind a bottom tab bar (our
// UITabBarController). Each tab shows its screen's `tabBarItem()` (title,
// symbol, tag). `setSelectedIndex` / `setSelectedViewController` are
// virtual (app subclasses add to them); `tapTab(i)` acts like the user's
// tap: `shouldSelect` may refuse, then the selection changes and
// `onDidSelect` is told. `setTabBarHidden` hides the bar (its space goes to
// the content). `tabButton(i)` gives the bar button for tests.

#include "Platform/UIKit/ViewController.h"

class QStackedWidget;
class QHBoxLayout;
class QToolButton;

namespace fw::ui {

class TabBarController : public ViewController {
    Q_OBJECT
public:
    explicit TabBarController(QObject* parent = nullptr);
    ~TabBarController() override;

    void setViewControllers(const QList<ViewController*>& vcs);
    QList<ViewController*> viewControllers() const { return tabs_; }
    int selectedIndex() const { return selected_; }
    ViewController* selectedViewController() const;
    virtual void setSelectedIndex(int index);
    virtual void setSelectedViewController(ViewController* vc);

    bool isTabBarHidden() const { return barHidden_; }
    void setTabBarHidden(bool hidden, bool animated = false);
    QWidget* tabBar() const { return bar_; }
    QToolButton* tabButton(int index) const;
    void setTabBarTintColor(const Color& c);

    void tapTab(int index);
    std::function<bool(ViewController*)> shouldSelect;
    std::function<void(ViewController*)> onDidSelect;

    QList<ViewController*> visibleChildren() const override;

protected:
    void loadView() override;

private:
    void rebuildBar();
    void showSelected(int previous);

    QList<ViewController*> tabs_;
    int selected_ = -1;
    bool barHidden_ = false;
    QStackedWidget* content_ = nullptr;
    QWidget* bar_ = nullptr;
    QHBoxLayout* barLayout_ = nullptr;
    QList<QToolButton*> buttons_;
};

}  // namespace fw::ui
