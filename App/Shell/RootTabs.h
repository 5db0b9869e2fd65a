/*
 * Root interface of the app, joining a tab controller, the split behind a workspace tab and the
 * navigation stack in that split's left column. The split holds its list stack, detail stack and
 * placeholder through Ref, while the list stack points back to the split through a QPointer, so
 * that back link never keeps the split alive. The free functions at the end take or return these
 * types, so other code can reach the root and the workspaces without building them by hand.
 */
#pragma once
// The root screen: three tabs (projects, AI sessions, settings). The first
// two are workspaces: a split whose left column is the tab's own stack and
// whose right column shows what was opened from it. While the user works
// in a workspace the tab bar hides itself; "主页" returns to the empty
// workspace.

#include "App/Shell/FWKNavigationController.h"
#include "Platform/UIKit/SplitViewController.h"
#include "Platform/UIKit/TabBarController.h"

#include <QPointer>

class HVWorkspaceSplit;

class HVWorkspaceListNavigation : public FWKNavigationController {
    Q_OBJECT
public:
    using FWKNavigationController::FWKNavigationController;
    // Virtual in the base, so a push made through a plain navigation controller pointer also lands
    // here; call sites need not know that they hold a workspace's stack.
    void pushViewController(fw::ui::ViewController* vc, bool animated = true) override;
    QString className() const override { return QStringLiteral("HVWorkspaceListNavigation"); }
    // Null until it is assigned and again once the split is destroyed, so test it before each use.
    QPointer<HVWorkspaceSplit> workspaceSplit;
};

class HVWorkspaceSplit : public fw::ui::SplitViewController {
    Q_OBJECT
public:
    explicit HVWorkspaceSplit(HVWorkspaceListNavigation* list);
    ~HVWorkspaceSplit() override;

    void returnToWorkspaceHome();
    void updateReturnHomeButton(bool show);
    Column topColumnForCollapsingToProposedTopColumn(Column proposed);
    DisplayMode displayModeForExpandingToProposedDisplayMode(DisplayMode proposed);

    // These accessors lend raw pointers out of the split's own references. A caller that keeps one
    // longer needs a QPointer or a Ref of its own.
    HVWorkspaceListNavigation* listNavigation() const { return list_.get(); }
    FWKNavigationController* detailNavigation() const { return detail_.get(); }
    fw::ui::ViewController* placeholder() const { return placeholder_.get(); }
    bool transferring() const { return transferring_; }
    fw::ui::ViewController* returnButtonOwner() const { return returnOwner_; }
    fw::ui::BarButtonItem* returnHomeButton() const { return returnButton_; }
    QString className() const override { return QStringLiteral("HVWorkspaceSplit"); }

private:
    fw::ui::Ref<HVWorkspaceListNavigation> list_;
    fw::ui::Ref<FWKNavigationController> detail_;
    fw::ui::Ref<fw::ui::ViewController> placeholder_;
    bool transferring_ = false;
    // Both are weak: they start null and turn null again when the button or its owner is destroyed
    // elsewhere, which callers of the two accessors have to expect.
    QPointer<fw::ui::ViewController> returnOwner_;
    QPointer<fw::ui::BarButtonItem> returnButton_;
};

class HVTessaryTabs : public fw::ui::TabBarController {
    Q_OBJECT
public:
    HVTessaryTabs();
    ~HVTessaryTabs() override;

    bool workspaceWantsHiddenTabBar() const;
    void refreshWorkspaceTabBar();
    void workspaceNavigationChanged();
    void setSelectedIndex(int index) override;
    void setSelectedViewController(fw::ui::ViewController* vc) override;

    bool tabUpdateScheduled() const { return tabUpdateScheduled_; }
    QString className() const override { return QStringLiteral("HVTessaryTabs"); }

protected:
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    bool tabUpdateScheduled_ = false;
    quint64 navObserver_ = 0;
    quint64 defaultsObserver_ = 0;
};

HVTessaryTabs* FWKTessaryRoot();
HVWorkspaceSplit* HVAdaptiveWorkspace(HVWorkspaceListNavigation* nav);
fw::ui::NavigationController* HVWorkspaceNavigation(fw::ui::ViewController* vc);
void FWKOpenAIConversation(fw::ui::ViewController* root, const QString& sessionID, const QString& projectID);
