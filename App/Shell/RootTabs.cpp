/*
 * Builds the root tabs: two split workspaces with a list and a detail column, and a plain settings
 * stack. In a wide layout a push from a list's root page lands in the detail column, and pages
 * with unsaved work are asked to save before they are replaced. Collapsing appends the detail
 * stack to the list, and expanding splits it off again. Changes of selection, navigation or
 * defaults schedule one deferred refresh, which sets the tab bar and places the home button.
 */
#include "App/Shell/RootTabs.h"

#include "App/Editor/AIWorkspaceTool.h"
#include "App/Shell/Neighbours.h"
#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/UIKit/Controls.h"

#include <QLabel>
#include <QVBoxLayout>

using namespace fw::ui;

namespace {

// "工作台": the empty state of a workspace's right column.
class WorkspacePlaceholder final : public ViewController {
public:
    WorkspacePlaceholder() { setTitle(QStringLiteral("工作台")); }
    QString className() const override { return QStringLiteral("WorkspacePlaceholder"); }
protected:
    void loadView() override {
        auto* v = new QWidget();
        setBackgroundColor(v, Color::systemBackground());
        auto* layout = new QVBoxLayout(v);
        auto* label = new QLabel(QStringLiteral("从左侧选择项目或会话"));
        setTextColor(label, Color::secondaryLabel());
        setTextStyle(label, TextStyle::Body);
        layout->addStretch();
        layout->addWidget(label, 0, Qt::AlignHCenter);
        layout->addStretch();
        setView(v);
    }
};

// The page refuses to be left when it cannot save.
bool savesOrHasNothing(ViewController* vc) {
    // A null controller or a page without FWKSaving fails the cast and counts as free to leave.
    if (auto* s = dynamic_cast<FWKSaving*>(vc)) return s->save();
    return true;
}

}  // namespace

void HVWorkspaceListNavigation::pushViewController(ViewController* vc, bool animated) {
    HVWorkspaceSplit* split = workspaceSplit.data();
    // Redirects just from the list's root page in a wide, settled layout. When collapsed, during a
    // transfer or with deeper pages on the list, the push stays on this stack.
    if (split && !split->isCollapsed() && split->horizontalSizeClass() == SizeClass::Regular &&
        !split->transferring() && count() == 1) {
        FWKNavigationController* detail = split->detailNavigation();
        if (!savesOrHasNothing(detail->topViewController())) {
            // The page is never shown: taken up and let go, it goes on the
            // next turn unless its caller holds it.
            if (vc) {
                vc->retainVC();
                vc->releaseVC();
            }
            return;
        }
        // Replaces the whole detail stack instead of adding to it, so the chosen item becomes its
        // new root.
        detail->setViewControllers({vc}, false);
        return;
    }
    FWKNavigationController::pushViewController(vc, animated);
}

HVWorkspaceSplit::HVWorkspaceSplit(HVWorkspaceListNavigation* list) {
    topColumnForCollapsing = [this](Column proposed) { return topColumnForCollapsingToProposedTopColumn(proposed); };
    displayModeForExpanding = [this](DisplayMode proposed) { return displayModeForExpandingToProposedDisplayMode(proposed); };
    list_ = list;
    detail_ = new FWKNavigationController();
    list->workspaceSplit = this;
    // Made once and recognised by pointer: a detail stack whose first page is this one counts as
    // empty throughout the class.
    placeholder_ = new WorkspacePlaceholder();
    detail_->setViewControllers({placeholder_.get()}, false);
    preferredDisplayMode = DisplayMode::OneBesideSecondary;
    preferredSplitBehavior = SplitBehavior::Tile;
    minimumPrimaryColumnWidth = 280;
    maximumPrimaryColumnWidth = 360;
    // The fraction applies between the two limits: 1200 wide gives 336, 900 gives 252 and is
    // raised to 280, and 1400 gives 392 and is cut to 360.
    preferredPrimaryColumnWidthFraction = 0.28;
    setViewController(list, Column::Primary);
    setViewController(detail_.get(), Column::Secondary);
}

HVWorkspaceSplit::~HVWorkspaceSplit() = default;

void HVWorkspaceSplit::returnToWorkspaceHome() {
    if (!savesOrHasNothing(detail_->topViewController())) return;
    detail_->setViewControllers({placeholder_.get()}, false);
}

// Moves one shared button between pages. The owner is the root page of the detail stack, and there
// is none when the split is collapsed, the placeholder is showing or the button is not wanted.
void HVWorkspaceSplit::updateReturnHomeButton(bool show) {
    ViewController* owner = nullptr;
    if (show && !isCollapsed()) {
        const QList<ViewController*> stack = detail_->viewControllers();
        if (!stack.isEmpty() && stack.first() != placeholder_.get()) owner = stack.first();
    }
    if (owner != returnOwner_.data()) {
        // The old page must give the button up before the new owner is recorded, or it would stay
        // in both bars. Both pointers are tested because either object may already be gone.
        if (returnOwner_ && returnButton_) {
            QList<BarButtonItem*> items = returnOwner_->navigationItem()->leftBarButtonItems();
            items.removeAll(returnButton_.data());
            returnOwner_->navigationItem()->setLeftBarButtonItems(items);
        }
        returnOwner_ = owner;
    }
    if (!owner) return;
    if (!returnButton_) {
        returnButton_ = new BarButtonItem(QStringLiteral("主页"), [this] { returnToWorkspaceHome(); });
        returnButton_->setParent(this);
        returnButton_->setAccessibilityLabel(QStringLiteral("返回主页并显示底部导航栏"));
    }
    QList<BarButtonItem*> items = owner->navigationItem()->leftBarButtonItems();
    // Checked even when the owner is unchanged, since the page may have set its own left items
    // since; the test also stops repeated refreshes from adding it twice.
    if (!items.contains(returnButton_.data())) {
        items.prepend(returnButton_.data());
        owner->navigationItem()->setLeftBarButtonItems(items);
    }
}

// List [A] with detail [B, C] becomes list [A, B, C]. The detail is emptied first so that no page
// sits in two stacks, and a lone placeholder is left where it is.
SplitViewController::Column HVWorkspaceSplit::topColumnForCollapsingToProposedTopColumn(Column) {
    transferring_ = true;
    const QList<ViewController*> detail = detail_->viewControllers();
    if (!detail.isEmpty() && detail.first() != placeholder_.get()) {
        detail_->setViewControllers({}, false);
        QList<ViewController*> merged = list_->viewControllers();
        merged.append(detail);
        list_->setViewControllers(merged, false);
    }
    transferring_ = false;
    return Column::Primary;
}

// The reverse of collapsing: list [A, B, C] becomes list [A] and detail [B, C]. If the user went
// back to A while collapsed, the detail is empty and gets the placeholder.
SplitViewController::DisplayMode HVWorkspaceSplit::displayModeForExpandingToProposedDisplayMode(DisplayMode) {
    transferring_ = true;
    const QList<ViewController*> stack = list_->viewControllers();
    if (stack.size() < 2) {
        if (detail_->viewControllers().isEmpty()) detail_->setViewControllers({placeholder_.get()}, false);
    } else {
        list_->setViewControllers({stack.first()}, false);
        detail_->setViewControllers(stack.mid(1), false);
    }
    transferring_ = false;
    return DisplayMode::OneBesideSecondary;
}

HVTessaryTabs::HVTessaryTabs() {
    onDidSelect = [this](ViewController*) { workspaceNavigationChanged(); };
}

HVTessaryTabs::~HVTessaryTabs() {
    if (navObserver_) ShellRemoveObserver(navObserver_);
    if (defaultsObserver_) ShellRemoveObserver(defaultsObserver_);
}

void HVTessaryTabs::viewDidLoad() {
    TabBarController::viewDidLoad();
    setTabBarTintColor(Gold());
    QPointer<HVTessaryTabs> self(this);
    navObserver_ = ShellObserve(LumbraWorkspaceNavigationChanged, [self](const QVariantMap&) {
        if (self) self->workspaceNavigationChanged();
    });
    // The always-show setting is read from defaults, so a change there has to update the bar
    // without any navigation.
    defaultsObserver_ = ShellObserve(fw::Defaults::kDidChangeNotification, [self](const QVariantMap&) {
        if (self) self->workspaceNavigationChanged();
    });
}

void HVTessaryTabs::viewDidAppear(bool animated) {
    TabBarController::viewDidAppear(animated);
    refreshWorkspaceTabBar();
}

bool HVTessaryTabs::workspaceWantsHiddenTabBar() const {
    if (ShellDefaultsValue(QStringLiteral("TessaryAlwaysShowTabBar")).toBool()) return false;
    ViewController* selected = selectedViewController();
    if (auto* split = qobject_cast<HVWorkspaceSplit*>(selected)) {
        // Page counts are half-way values during a transfer, so the present state is kept and the
        // bar does not flicker.
        if (split->transferring()) return isTabBarHidden();
        // Two or more pages on the list hide the bar in either layout; with one page, the bar
        // hides only if the split is expanded and the detail shows something other than the
        // placeholder.
        if (split->listNavigation()->count() >= 2) return true;
        const QList<ViewController*> detail = split->detailNavigation()->viewControllers();
        if (split->isCollapsed() || detail.isEmpty() || detail.first() == split->placeholder()) return false;
        return true;
    }
    if (auto* nav = qobject_cast<NavigationController*>(selected)) return nav->count() > 1;
    return false;
}

void HVTessaryTabs::refreshWorkspaceTabBar() {
    const bool hide = workspaceWantsHiddenTabBar();
    ViewController* selected = selectedViewController();
    // Unselected splits are visited too, with false, so that a tab left behind loses its home
    // button.
    for (ViewController* tab : viewControllers())
        if (auto* split = qobject_cast<HVWorkspaceSplit*>(tab)) split->updateReturnHomeButton(hide && tab == selected);
    if (isTabBarHidden() != hide) setTabBarHidden(hide, false);
}

// Merges bursts: three changes before the queued call runs cause one refresh, which then sees the
// settled stacks.
void HVTessaryTabs::workspaceNavigationChanged() {
    if (tabUpdateScheduled_) return;
    tabUpdateScheduled_ = true;
    QPointer<HVTessaryTabs> self(this);
    ShellRuntime().async([self] {
        if (!self) return;
        // Cleared before refreshing, so a change caused by the refresh itself can schedule
        // another.
        self->tabUpdateScheduled_ = false;
        self->refreshWorkspaceTabBar();
    });
}

void HVTessaryTabs::setSelectedIndex(int index) {
    // Selection made in code also has to refresh the bar, so both setters ask for it in addition
    // to onDidSelect.
    TabBarController::setSelectedIndex(index);
    workspaceNavigationChanged();
}

void HVTessaryTabs::setSelectedViewController(ViewController* vc) {
    TabBarController::setSelectedViewController(vc);
    workspaceNavigationChanged();
}

HVWorkspaceSplit* HVAdaptiveWorkspace(HVWorkspaceListNavigation* nav) {
    auto* split = new HVWorkspaceSplit(nav);
    // Reads the item at this moment, so the navigation's own item must be set before the split is
    // made, as FWKTessaryRoot does.
    split->setTabBarItem(nav->tabBarItem());
    return split;
}

NavigationController* HVWorkspaceNavigation(ViewController* vc) {
    if (!vc) return nullptr;
    // Gives the list's stack even when the detail is showing; a push on it is then redirected to
    // the detail column if the layout calls for that.
    if (auto* split = qobject_cast<HVWorkspaceSplit*>(vc)) return split->listNavigation();
    if (auto* nav = qobject_cast<NavigationController*>(vc)) return nav;
    return vc->navigationController();
}

HVTessaryTabs* FWKTessaryRoot() {
    auto* tabs = new HVTessaryTabs();
    auto* projects = new HVWorkspaceListNavigation(new TessaryHome(TableStyle::Grouped));
    // The session page needs its callbacks before the navigation that will hold it exists. They
    // share this slot, which is filled right after; if the navigation is later destroyed, the slot
    // reads null and OpenAISession returns.
    auto aiNav = std::make_shared<QPointer<HVWorkspaceListNavigation>>();
    HVAISessionHome* sessions = HVAISessionHomeController(
        QString(), [] { return fwk::HVAIInternalProjects(); },
        [aiNav](const QVariantMap& session) { OpenAISession(aiNav->data(), session, nullptr); },
        [aiNav](const QVariantMap& session, const QVariantMap& project) {
            AssociateAISession(aiNav->data(), session, project);
        });
    auto* ai = new HVWorkspaceListNavigation(sessions);
    *aiNav = ai;
    auto* settings = new FWKNavigationController(new TessarySettings(TableStyle::InsetGrouped));
    projects->rootViewController()->loadViewIfNeeded();
    sessions->loadViewIfNeeded();
    settings->rootViewController()->loadViewIfNeeded();
    projects->setTabBarItem({QStringLiteral("项目"), QStringLiteral("square.stack.3d.up"), 0, {}});
    ai->setTabBarItem({QStringLiteral("AI 会话"), QStringLiteral("bubble.left.and.bubble.right"), 1, {}});
    settings->setTabBarItem({QStringLiteral("设置"), QStringLiteral("slider.horizontal.3"), 2, {}});
    tabs->setViewControllers({HVAdaptiveWorkspace(projects), HVAdaptiveWorkspace(ai), settings});
    return tabs;
}

void FWKOpenAIConversation(ViewController* root, const QString& sessionID, const QString& projectID) {
    auto* tabs = qobject_cast<TabBarController*>(root);
    if (!tabs || tabs->viewControllers().size() <= 1) return;
    // Index 1 is the AI tab in the order FWKTessaryRoot sets, hence the size check above. The
    // selection comes first because the navigation is taken from the selected tab.
    tabs->setSelectedIndex(1);
    NavigationController* nav = HVWorkspaceNavigation(tabs->selectedViewController());
    // An empty session id still leaves the AI tab selected; no chat is opened.
    if (!nav || sessionID.isEmpty()) return;
    OpenAISession(nav, {{QStringLiteral("id"), sessionID},
                        {QStringLiteral("storageProjectID"), projectID.isEmpty() ? QStringLiteral("general") : projectID}},
                  nullptr);
}
