// Behaviour of the kit's building blocks that screens rely on: screen life
// cycle and ownership, presentation rules, navigation transitions, tables,
// containers, interface styles and text styles.

#include "Platform/Foundation/Defaults.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/ProgressOverlay.h"
#include "Platform/UIKit/SplitViewController.h"
#include "Platform/UIKit/Symbol.h"
#include "Platform/UIKit/TabBarController.h"
#include "Platform/UIKit/TableView.h"
#include "Platform/UIKit/Window.h"

#include "TestSupport.h"

#include <QImage>
#include <QStackedWidget>
#include <QMenu>
#include <QToolButton>
#include <QWheelEvent>
#include <QScrollBar>

#include <algorithm>

#include <gtest/gtest.h>

using namespace fw::ui;

namespace {

// Records its life-cycle calls into a shared log.
class LoggingScreen : public ViewController {
public:
    // The title is read back from name_, because name is empty-handed after the move. The log
    // pointer is borrowed, so the list has to outlive every screen writing to it; the tests get
    // that by declaring the list before the window.
    LoggingScreen(QString name, QStringList* log) : name_(std::move(name)), log_(log) { setTitle(name_); }
    // Set when the screen disappears while being dismissed (a dismissed
    // screen is released, so the flag lives with the test).
    bool* beingDismissedAtDisappear = nullptr;

protected:
    // Entries have the form name.step, such as "root.load". Screens sharing one list therefore
    // show the order of calls between screens as well as within one.
    void viewDidLoad() override { *log_ << name_ + ".load"; }
    void viewWillAppear(bool) override { *log_ << name_ + ".willAppear"; }
    void viewDidAppear(bool) override { *log_ << name_ + ".didAppear"; }
    void viewWillDisappear(bool) override { *log_ << name_ + ".willDisappear"; }
    void viewDidDisappear(bool) override {
        // The state is sampled inside the callback, while the dismissal is still under way. Asking
        // the screen afterwards would be too late, as it may already have been released.
        if (beingDismissedAtDisappear) *beingDismissedAtDisappear = isBeingDismissed();
        *log_ << name_ + ".didDisappear";
    }

private:
    QString name_;
    QStringList* log_;
};

// Puts a root screen into a real window for the length of a scope. The window is a member, so it
// goes away when the scope closes. The pump at the end lets the first appearance finish, and a
// test starts from a settled screen.
struct Shown {
    Window window;
    explicit Shown(ViewController* root) {
        window.setRootViewController(root);
        window.makeKeyAndVisible();
        pump();
    }
};

}  // namespace

// Two pumps mark the turns that matter here: the first ends the animated push, the second releases
// what was popped. Checks placed before a pump describe what the call itself has done, so moving
// one across a pump changes its meaning.
TEST(KitNavigation, AnimatedPushRunsTransitionOnLaterTurnAndReleasesPoppedScreens) {
    QStringList log;
    auto* root = new LoggingScreen("root", &log);
    auto* nav = new NavigationController(root);
    Shown shown(nav);
    // Drops the entries of the root's first appearance. The positions used below, such as mid(3),
    // count from the push.
    log.clear();

    auto* second = new LoggingScreen("second", &log);
    nav->pushViewController(second, true);
    // The push is visible at once; the appearance finishes on a later turn.
    EXPECT_EQ(nav->topViewController(), second);
    EXPECT_TRUE(nav->isTransitionRunning());
    // This has to stop the test on failure, because the pointer is dereferenced two lines further
    // down. The coordinator exists while the transition runs and is null again after the pump.
    ASSERT_NE(second->transitionCoordinator(), nullptr);
    bool ended = false;
    // The return value says the closure was accepted. It runs when the transition ends, and ended
    // becomes true just when that end was not a cancellation.
    EXPECT_TRUE(second->transitionCoordinator()->animateAlongside([&](bool cancelled) { ended = !cancelled; }));
    // The call itself produces these three entries: the new screen loads, the old one is told
    // first, then the new one. The two "did" entries are held back until the transition ends.
    EXPECT_EQ(log, QStringList({"second.load", "root.willDisappear", "second.willAppear"}));
    EXPECT_FALSE(ended);
    pump();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(nav->isTransitionRunning());
    EXPECT_EQ(second->transitionCoordinator(), nullptr);
    // Skips the three entries checked before the pump, leaving those written by the end of the
    // transition. The leaving screen finishes before the arriving one.
    EXPECT_EQ(log.mid(3), QStringList({"root.didDisappear", "second.didAppear"}));
    EXPECT_EQ(second->navigationController(), nav);

    // A popped screen is gone after the next turn; one held by a Ref stays.
    auto* third = new LoggingScreen("third", &log);
    // Without animation no transition is left running after the call, so the stack can be changed
    // again straight away.
    nav->pushViewController(third, false);
    EXPECT_FALSE(nav->isTransitionRunning());
    // The reference has to be taken before the pop, since the stack gives up its own hold there.
    // It makes third survive the pump that destroys second.
    Ref<ViewController> keep(third);
    // A QPointer turns null when its object is destroyed, so survival can be tested without
    // touching freed memory.
    QPointer<ViewController> weakSecond(second), weakThird(third);
    // The removed screens come back in stack order, lowest first. They are still alive at this
    // point even with no Ref, which is why the next line may call second before the pump.
    EXPECT_EQ(nav->popToRootViewController(false), QList<ViewController*>({second, third}));
    EXPECT_EQ(second->navigationController(), nullptr);
    pump();
    EXPECT_TRUE(weakSecond.isNull());
    EXPECT_FALSE(weakThird.isNull());
    // A held screen can join another stack.
    auto* other = new NavigationController;
    // This controller is in no window and has no parent controller, so the test holds the
    // reference that keeps it alive.
    Ref<ViewController> otherRef(other);
    other->setViewControllers({third});
    EXPECT_EQ(third->navigationController(), other);

    // Moving screens straight from one stack to another (what a collapsing
    // split does) keeps them alive and takes them out of the old stack.
    auto* moved = new LoggingScreen("moved", &log);
    nav->pushViewController(moved, false);
    // No Ref is taken on moved, so its survival depends on the new stack taking hold of it. The
    // pump after the move gives a pending release from the old stack the chance to run, if there
    // were one.
    QPointer<ViewController> weakMoved(moved);
    other->setViewControllers({third, moved});
    pump();
    ASSERT_FALSE(weakMoved.isNull());
    EXPECT_EQ(nav->viewControllers(), QList<ViewController*>({root}));
    EXPECT_EQ(other->viewControllers(), QList<ViewController*>({third, moved}));
    EXPECT_EQ(moved->navigationController(), other);
    auto* otherStack = other->view()->findChild<QStackedWidget*>();
    ASSERT_NE(otherStack, nullptr);
    // indexOf gives -1 for a widget that is not in the stack. Zero or more proves that the view
    // itself moved over and not just the entry in the controller list.
    EXPECT_GE(otherStack->indexOf(moved->view()), 0);
    EXPECT_EQ(otherStack->currentWidget(), moved->view());
}

TEST(KitNavigation, BarShowsItemsBackTitleAndToolbar) {
    auto* root = new ViewController;
    root->setTitle("项目");
    // The back title belongs to the screen underneath, not to the page being shown. It is set on
    // root and read from the bar once page is on top.
    root->navigationItem()->setBackButtonTitle("项目");
    auto* nav = new NavigationController(root);
    Shown shown(nav);
    auto* page = new ViewController;
    page->setTitle("全部项目（5）");
    int tapped = 0;
    auto* item = new BarButtonItem("多选", [&] { ++tapped; });
    item->setAccessibilityIdentifier("multi-select");
    // The identifier becomes the object name of the button in the bar, and findChild looks it up
    // by that name below.
    page->navigationItem()->setRightBarButtonItems({item, new BarButtonItem("回收站")});
    page->setToolbarItems({new BarButtonItem("全选"), BarButtonItem::flexibleSpace(), new BarButtonItem("删除（1）")});
    nav->pushViewController(page, false);
    nav->setToolbarHidden(false);

    EXPECT_EQ(nav->titleLabel()->text(), "全部项目（5）");
    auto* back = qobject_cast<QToolButton*>(nav->backButton());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->text(), "项目");
    auto* button = qobject_cast<QToolButton*>(shown.window.findChild<QWidget*>("multi-select"));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_EQ(tapped, 1);
    item->setEnabled(false);
    item->trigger();
    // A disabled item ignores trigger() too, not just clicks on its widget, so the count stays at
    // 1.
    EXPECT_EQ(tapped, 1);
    // Three items give two buttons, because the flexible space is not a QToolButton.
    EXPECT_EQ(nav->toolbar()->findChildren<QToolButton*>().size(), 2);
    // Left items replace the back button.
    page->navigationItem()->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::System::Cancel));
    // The bar reflects the new left item as soon as it is set; there is no pump in between.
    EXPECT_EQ(nav->backButton(), nullptr);
}

// A controller kept alive by work of its own (a running chat's screen) can
// outlive the container whose view held its views; it must still take stack
// changes, and bar items that died with their owner leave the bar.
TEST(KitNavigation, AHeldControllerOutlivesTheViewsOfItsContainer) {
    auto* root = new ViewController;
    auto* nav = new NavigationController(root);
    // These references carry nav and page past the end of the inner scope, where the window that
    // showed them is destroyed.
    Ref<NavigationController> held(nav);
    auto* page = new ViewController;
    Ref<ViewController> heldPage(page);
    {
        Shown shown(nav);
        nav->pushViewController(page, false);
    }
    auto* owned = new BarButtonItem("完成");
    // Parenting the item to the page's view ties its life to that view. When the view is deleted
    // the item dies with it, while its neighbour in the same list lives on.
    owned->setParent(page->view());
    page->navigationItem()->setRightBarButtonItems({owned, new BarButtonItem("编辑")});
    // The container's view goes, taking the controller's views with it.
    auto* container = new QWidget;
    // Moving the view under a plain widget and deleting that widget destroys it through Qt's
    // parent ownership, without the controller being asked first.
    nav->view()->setParent(container);
    delete container;
    // The controller has to notice that its view is gone. If it kept the old pointer, the stack
    // changes below would work on deleted widgets.
    EXPECT_FALSE(nav->isViewLoaded());
    // Two items were set and one died with the view. The list drops the dead one by itself,
    // leaving "编辑".
    EXPECT_EQ(page->navigationItem()->rightBarButtonItems().size(), 1);
    // Changes the stack while no view is loaded. This takes page out, and heldPage keeps it alive
    // so that it can be pushed again.
    nav->setViewControllers({root}, false);
    EXPECT_EQ(nav->topViewController(), root);
    nav->pushViewController(page, false);
    // Shown again, the bar is built from the living items.
    Shown again(nav);
    EXPECT_EQ(nav->topViewController(), page);
    // The item has no identifier, so its button is found by its text. Other tool buttons in the
    // window, such as a back button, do not disturb the search.
    const auto buttons = again.window.findChildren<QToolButton*>();
    EXPECT_TRUE(std::any_of(buttons.begin(), buttons.end(), [](QToolButton* b) { return b->text() == "编辑"; }));
}

// Builds the chain host, sheet, alert and then dismisses it from the bottom. Completions are
// checked on both sides of a pump, because they must run after the call has returned.
TEST(KitPresentation, OneAtATimeCompletionsLaterAndDismissWithChain) {
    RecordingPresenter presenter;
    QStringList log;
    auto* host = new LoggingScreen("host", &log);
    Shown shown(host);
    log.clear();

    auto* sheet = new LoggingScreen("sheet", &log);
    bool sheetDismissing = false;
    sheet->beingDismissedAtDisappear = &sheetDismissing;
    sheet->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
    // With a single detent there is no other height to choose, which makes the card's height
    // predictable below.
    sheet->sheet().detents = {SheetConfiguration::Detent::Medium};
    bool presented = false;
    host->present(sheet, true, [&] { presented = true; });
    EXPECT_FALSE(presented);  // never inside the call
    EXPECT_EQ(host->presentedViewController(), sheet);
    EXPECT_EQ(sheet->presentingViewController(), host);
    // The presenting screen has a transition coordinator too while an animated presentation runs,
    // not just the screens of a navigation push.
    ASSERT_NE(host->transitionCoordinator(), nullptr);
    pump();
    EXPECT_TRUE(presented);
    EXPECT_TRUE(sheet->isVisible());
    // A medium detent gives half the window's height.
    QWidget* card = presenter.cardFor(sheet);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->height(), shown.window.height() / 2);

    // A second presentation on the same host is refused; its completion never runs.
    auto* refused = new ViewController;
    bool refusedRan = false;
    host->present(refused, false, [&] { refusedRan = true; });
    pump();
    EXPECT_FALSE(refusedRan);
    EXPECT_EQ(host->presentedViewController(), sheet);
    // The refused screen was never taken over by host, so the test still owns it and has to delete
    // it.
    delete refused;

    // Dismissing the host's presentation takes what the sheet presents too.
    auto* alert = new AlertController("确认", "", AlertController::Style::Alert);
    alert->addAction({"好"});
    sheet->present(alert, false);
    pump();
    EXPECT_EQ(presenter.top()->vc, alert);
    QPointer<AlertController> weakAlert(alert);
    bool dismissed = false;
    host->dismiss(true, [&] { dismissed = true; });
    EXPECT_FALSE(dismissed);
    // The sheet is marked as being dismissed within the call, although the completion waits for a
    // later turn.
    EXPECT_TRUE(sheet->isBeingDismissed());
    pump();
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(host->presentedViewController(), nullptr);
    EXPECT_EQ(presenter.top(), nullptr);
    // No Ref was taken on the alert, so the end of the dismissal releases it, although dismiss was
    // called on host and not on the sheet that presented it.
    EXPECT_TRUE(weakAlert.isNull());
    EXPECT_TRUE(sheetDismissing);
}

TEST(KitPresentation, SwipeAwayTellsTheScreenUnlessModal) {
    RecordingPresenter presenter;
    auto* host = new ViewController;
    Shown shown(host);
    auto* sheet = new ViewController;
    int told = 0;
    sheet->onPresentationDismissed = [&] { ++told; };
    sheet->setModalInPresentation(true);
    host->present(sheet, false);
    pump();
    // The refusal is reported by the return value and leaves the sheet presented. The flag is read
    // at the time of the swipe, so clearing it below is enough to let the next one through.
    EXPECT_FALSE(presenter.swipeAway());
    EXPECT_EQ(host->presentedViewController(), sheet);
    sheet->setModalInPresentation(false);
    EXPECT_TRUE(presenter.swipeAway());
    // The callback has already run when swipeAway() returns; no pump is needed.
    EXPECT_EQ(told, 1);
    EXPECT_EQ(host->presentedViewController(), nullptr);
    // A dismiss() of the app's own is not a swipe-away.
    auto* again = new ViewController;
    again->onPresentationDismissed = [&] { ++told; };
    host->present(again, false);
    pump();
    // Here the presented screen dismisses itself instead of being dismissed by its host. The count
    // stays at 1, so the callback reports swipes and not every end of a presentation.
    again->dismiss(false);
    pump();
    EXPECT_EQ(told, 1);
}

// Order is the point of this test: the alert leaves its host first, and the action's handler runs
// afterwards. A handler can therefore present the next screen on the same host, which would be
// refused while the alert was still there.
TEST(KitPresentation, AlertActionsRunAfterDismissAndActionSheetBackdropCancels) {
    RecordingPresenter presenter;
    auto* host = new ViewController;
    Shown shown(host);

    auto* sheet = new AlertController("打开项目", "", AlertController::Style::ActionSheet);
    QStringList ran;
    sheet->addAction({"从 ZIP / 压缩包导入", AlertAction::Style::Default, [&] {
                          ran << "zip";
                          // The host is free again: the next screen can be presented at once.
                          EXPECT_EQ(host->presentedViewController(), nullptr);
                          auto* next = new AlertController("导入结果", "完成");
                          next->addAction({"知道了"});
                          host->present(next, false);
                      }});
    sheet->addAction({"取消", AlertAction::Style::Cancel, [&] { ran << "cancel"; }});
    host->present(sheet, true);
    pump();
    EXPECT_EQ(presenter.top()->kind, PresentationRecord::Kind::ActionSheet);
    // A title that matches no action is reported as false and leaves the sheet in place, so the
    // next tap still finds it.
    EXPECT_FALSE(presenter.tap("不存在"));
    ASSERT_TRUE(presenter.tap("从 ZIP / 压缩包导入"));
    EXPECT_EQ(ran, QStringList({"zip"}));
    // This alert was presented from inside the handler, so it shows that the host accepted a new
    // screen there.
    EXPECT_EQ(presenter.top()->title, "导入结果");
    // Closes the follow-up alert. Without this the host would still be occupied and the
    // presentation of second would be refused.
    ASSERT_TRUE(presenter.tap("知道了"));

    auto* second = new AlertController("打开项目", "", AlertController::Style::ActionSheet);
    second->addAction({"取消", AlertAction::Style::Cancel, [&] { ran << "cancel"; }});
    host->present(second, false);
    pump();
    // A tap beside the sheet counts as choosing its Cancel action: the handler runs once and the
    // sheet closes.
    second->backdropTapped();
    EXPECT_EQ(ran, QStringList({"zip", "cancel"}));
    EXPECT_EQ(presenter.top(), nullptr);

    // Disabled actions and secure fields.
    auto* login = new AlertController("登录", "");
    login->addTextField([](TextField* f) { f->setPlaceholderText("密码"); f->setSecureTextEntry(true); });
    login->addAction({"登录"});
    // Actions are addressed by the order in which they were added, so 0 is the first and here the
    // sole one.
    login->setActionEnabled(0, false);
    host->present(login, false);
    pump();
    // One entry for each text field, telling whether its input is hidden.
    EXPECT_EQ(presenter.top()->secureFields, QList<bool>({true}));
    EXPECT_FALSE(presenter.tap("登录"));
    EXPECT_EQ(presenter.top()->vc, login);
}

TEST(KitTable, SectionsRowsActionsAndReloads) {
    auto* screen = new TableViewController(TableStyle::InsetGrouped);
    Shown shown(screen);
    // -1 means that the switch callback has not run. Its real results are 0 and 1, so a missing
    // call cannot be mistaken for "off".
    int switched = -1, selected = 0;
    QStringList actions;
    TableRow project;
    project.cell.style = CellStyle::Subtitle;
    project.cell.text = "Demo";
    project.cell.detail = "插件工程 · 3 个文件";
    project.cell.symbol = "curlybraces.square";
    project.cell.accessory = Accessory::DisclosureIndicator;
    project.cell.accessibilityIdentifier = "project-demo";
    project.height = 76;
    project.onSelect = [&] { ++selected; };
    RowAction del;
    del.title = "删除";
    del.style = RowAction::Style::Destructive;
    del.symbol = "trash";
    // A handler receives a done callback and calls it with the outcome. The title is noted as
    // well, so the test can tell which of the two handlers ran.
    del.handler = [&](std::function<void(bool)> done) { done(true); actions << "删除"; };
    RowAction share;
    share.title = "分享";
    share.handler = [&](std::function<void(bool)> done) { done(true); actions << "分享"; };
    project.trailing.actions = {del, share};
    TableRow toggle;
    toggle.cell.text = "自动提交";
    toggle.cell.switchOn = false;
    toggle.cell.onSwitch = [&](bool on) { switched = on; };
    TableRow placeholder;
    placeholder.cell.text = "没有匹配的项目";
    placeholder.cell.selectable = false;
    // Each section is given as header, footer and rows. The footer's label can be found by its
    // section number, which is the "footer-0" looked up below.
    screen->setSections({{"最近项目", "左滑项目可分享 ZIP、编辑设置或删除。", {project, placeholder}}, {"", "", {toggle}}});
    TableView* table = screen->tableView();

    ASSERT_EQ(table->numberOfSections(), 2);
    EXPECT_EQ(table->numberOfRows(0), 2);
    QWidget* cell = shown.window.findChild<QWidget*>("project-demo");
    // The widget found by identifier and the one found by index path must be the same object, so
    // both ways of reaching a row can be mixed.
    ASSERT_EQ(cell, table->cellWidget({0, 0}));
    EXPECT_EQ(cell->height(), 76);
    auto* image = cell->findChild<QLabel*>("cellImage");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(symbolName(image), "curlybraces.square");
    EXPECT_EQ(symbolName(cell->findChild<QLabel*>("cellAccessory")), "chevron.right");
    EXPECT_NE(shown.window.findChild<QLabel*>("footer-0"), nullptr);

    // Titles come back in the order of the trailing actions. The row that has none gives an empty
    // list and no action button.
    EXPECT_EQ(table->rowActionTitles({0, 0}), QStringList({"删除", "分享"}));
    EXPECT_TRUE(table->rowActionTitles({0, 1}).isEmpty());
    EXPECT_NE(cell->findChild<QToolButton*>("cellActions"), nullptr);
    EXPECT_EQ(table->cellWidget({0, 1})->findChild<QToolButton*>("cellActions"), nullptr);
    EXPECT_TRUE(table->performRowAction({0, 0}, "分享"));
    // A title the row does not offer is answered with false, and no handler runs: the log still
    // holds the one entry.
    EXPECT_FALSE(table->performRowAction({0, 0}, "编辑"));
    EXPECT_EQ(actions, QStringList({"分享"}));

    table->tapRow({0, 0});
    EXPECT_EQ(selected, 1);
    // A tapped row stays selected until deselectRow() is called, so screens that want no lasting
    // highlight have to clear it themselves.
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{0, 0}));
    table->deselectRow({0, 0});
    EXPECT_FALSE(table->indexPathForSelectedRow().has_value());

    Switch* sw = table->switchAt({1, 0});
    ASSERT_NE(sw, nullptr);
    // The switch starts off, so one toggle reports true, stored as 1.
    sw->toggle();
    EXPECT_EQ(switched, 1);

    // Reloading one row rebuilds that row only.
    QPointer<QWidget> untouched(table->cellWidget({0, 1}));
    // Edits the table's data in place. The cell is brought up to date by the reloadRows() call
    // that follows.
    screen->sections()[0].rows[0].cell.text = "Renamed";
    table->reloadRows({{0, 0}});
    EXPECT_EQ(table->cellWidget({0, 0})->findChild<QLabel*>("cellText")->text(), "Renamed");
    EXPECT_EQ(table->cellWidget({0, 1}), untouched.data());

    // No rows: the background view shows.
    auto* empty = new Label("此文件夹为空。");
    table->setBackgroundView(empty);
    // isVisibleTo asks whether the label would show with the table, so the answer reflects the
    // table's own choice to hide or show it.
    EXPECT_FALSE(empty->isVisibleTo(table));
    screen->setSections({});
    EXPECT_TRUE(empty->isVisibleTo(table));

    screen->setSections({{"最近项目", "", {project}}});
    // Fixes the style for the picture, so the screenshot does not depend on the system's setting.
    // The pump lets the change settle before the window is captured.
    shown.window.setOverrideUserInterfaceStyle(InterfaceStyle::Light);
    pump();
    ASSERT_TRUE(saveScreenshot(&shown.window, QString(FERNWICK_BINARY_DIR) + "/screenshots/kit-table-light.png"));
}

TEST(KitTable, ReloadedRowsKeepTheirHeightInTheFirstFrame) {
    // Rows whose text wraps, more than the window holds: the content grows
    // past the window before the next frame is drawn, not a turn later.
    auto* screen = new TableViewController(TableStyle::InsetGrouped);
    Shown shown(screen);
    shown.window.resize(1100, 760);
    pump();
    std::vector<TableRow> rows;
    for (int i = 0; i < 22; ++i) {
        TableRow row;
        row.cell.style = CellStyle::Subtitle;
        row.cell.text = QStringLiteral("Tool %1").arg(i);
        row.cell.detail = QStringLiteral("Detail %1 · package\n未安装 · 点击安装").arg(i);
        row.cell.detailLines = 0;
        row.cell.symbol = "terminal";
        rows.push_back(row);
    }
    screen->setSections({{"开发工具", "逐项安装到全局持久 Linux 环境，所有会话和终端直接共用。", rows}, {"", "", {rows[0]}}});
    // There is deliberately no pump between setSections() and this grab. A turn in between would
    // give a late layout time to correct itself, and the checks below would no longer speak about
    // the first frame.
    const QImage frame = shown.window.grab().toImage();
    ASSERT_FALSE(frame.isNull());
    TableView* table = screen->tableView();
    for (int r = 0; r < 22; ++r) {
        QWidget* cell = table->cellWidget({0, r});
        ASSERT_NE(cell, nullptr);
        // The cell's parent is the box that the table laid out for the row. If it is lower than
        // the cell's minimum, the wrapped text is squeezed or cut.
        EXPECT_GE(cell->parentWidget()->height(), cell->minimumSizeHint().height()) << r;
        // QRect::bottom() is the last pixel row inside the rectangle: a box at y 0 with height 60
        // has bottom 59, and a neighbour directly below starts at 60.
        if (r > 0) EXPECT_GE(cell->parentWidget()->y(), table->cellWidget({0, r - 1})->parentWidget()->geometry().bottom()) << r;
    }
    // Confirms that the rows really overfill the window, the condition this test is about.
    EXPECT_GT(table->widget()->height(), table->viewport()->height());
}

TEST(KitTable, PullingDownAtTheTopRefreshesOnceUntilEnded) {
    // More rows than the window holds; a pull counts only at the top.
    auto* screen = new TableViewController(TableStyle::InsetGrouped);
    Shown shown(screen);
    shown.window.resize(600, 400);
    std::vector<TableRow> rows(40);
    for (int i = 0; i < 40; ++i) rows[size_t(i)].cell.text = QStringLiteral("Row %1").arg(i);
    screen->setSections({{"", "", rows}});
    pump();
    TableView* table = screen->tableView();
    int refreshes = 0;
    table->setRefreshAction([&] { ++refreshes; });
    // Sends one wheel event straight to the viewport and returns when it has been handled. A
    // positive delta scrolls up, which at the top is a pull. In Qt's units 120 is one notch of an
    // ordinary wheel.
    auto wheel = [table](int delta) {
        QWheelEvent e(QPointF(10, 10), table->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(table->viewport(), &e);
    };
    QScrollBar* bar = table->verticalScrollBar();
    // The content must be scrollable. With a maximum of 0 the bottom would also be the top, and
    // the check for scrolling away from the top would mean nothing.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    wheel(120);
    wheel(120);
    EXPECT_LT(bar->value(), bar->maximum());  // away from the top it scrolls
    EXPECT_EQ(refreshes, 0);
    bar->setValue(0);
    wheel(120);
    // One notch is not enough. Pulls add up, and the second one, 240 in total, starts the refresh.
    // The same 240 sent at the bottom just before did not count.
    EXPECT_EQ(refreshes, 0);
    wheel(120);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(table->isRefreshing());
    wheel(120);
    wheel(120);
    wheel(-120);  // scrolling down still scrolls while refreshing
    EXPECT_GT(bar->value(), 0);
    bar->setValue(0);
    // A single event of 240 would be enough to start a refresh, as the last step shows, but
    // nothing starts while one is running.
    wheel(240);
    EXPECT_EQ(refreshes, 1);
    // The table does not end a refresh by itself. Until the owner calls this, further pulls are
    // ignored.
    table->endRefreshing();
    EXPECT_FALSE(table->isRefreshing());
    wheel(240);
    EXPECT_EQ(refreshes, 2);
}

TEST(KitContainers, SplitCollapsesAndExpandsWithCallbacks) {
    auto* split = new SplitViewController;
    auto* list = new NavigationController(new ViewController);
    auto* detail = new NavigationController(new ViewController);
    split->setViewController(list, SplitViewController::Column::Primary);
    split->setViewController(detail, SplitViewController::Column::Secondary);
    QStringList calls;
    // Like the workspace split: collapsing carries the open page to the list.
    split->topColumnForCollapsing = [&](SplitViewController::Column c) {
        calls << "collapse";
        QList<ViewController*> all = list->viewControllers();
        all << detail->viewControllers();
        // For a moment the page is in neither stack. It survives because list takes it within the
        // same turn, before the release of removed screens would run. Putting a pump between the
        // two calls would lose it.
        detail->setViewControllers({});
        list->setViewControllers(all);
        return c;
    };
    split->displayModeForExpanding = [&](SplitViewController::DisplayMode) {
        calls << "expand";
        return SplitViewController::DisplayMode::OneBesideSecondary;
    };
    Shown shown(split);
    EXPECT_FALSE(split->isCollapsed());
    EXPECT_EQ(split->horizontalSizeClass(), SizeClass::Regular);
    EXPECT_TRUE(detail->isVisible());
    // The primary column: 0.28 of 1024 clamped to [280, 360].
    EXPECT_EQ(list->view()->width(), 286);

    // Watches the page without keeping it alive, so the assertion after the collapse shows that
    // the move between the columns preserved it.
    QPointer<ViewController> page(detail->topViewController());
    shown.window.resize(500, 800);
    pump();
    EXPECT_TRUE(split->isCollapsed());
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(list->topViewController(), page.data());
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(page->view()->isVisible());
    EXPECT_EQ(split->horizontalSizeClass(), SizeClass::Compact);
    // The size class reaches screens inside the columns, so a page can ask itself and need not
    // look for the split.
    EXPECT_EQ(list->topViewController()->horizontalSizeClass(), SizeClass::Compact);
    EXPECT_FALSE(detail->isVisible());
    // Expanding hands the page back to the detail column.
    split->displayModeForExpanding = [&](SplitViewController::DisplayMode) {
        calls << "expand";
        QList<ViewController*> all = list->viewControllers();
        list->setViewControllers({all.first()});
        // The list now holds its own root and the page carried over. first() stays in the list and
        // mid(1), here just the page, goes to the detail column.
        detail->setViewControllers(all.mid(1));
        return SplitViewController::DisplayMode::OneBesideSecondary;
    };
    shown.window.resize(1024, 768);
    pump();
    EXPECT_FALSE(split->isCollapsed());
    EXPECT_TRUE(detail->isVisible());
    EXPECT_EQ(detail->topViewController(), page.data());
    EXPECT_TRUE(page->view()->isVisible());
    EXPECT_EQ(list->count(), 1);
    // One entry for each real change. The first display, already wide, called neither callback.
    EXPECT_EQ(calls, QStringList({"collapse", "expand"}));
    split->setHorizontalSizeClassOverride(SizeClass::Compact);
    // The override wins over the width, which is still 1024, and acts at once without a pump. It
    // runs the collapse callback again, so it has to come after the check of calls.
    EXPECT_TRUE(split->isCollapsed());
}

TEST(KitContainers, TabBarSelectionAndHiding) {
    auto* tabs = new TabBarController;
    auto* a = new ViewController;
    a->setTabBarItem({"项目", "square.stack.3d.up", 0, {}});
    auto* b = new ViewController;
    b->setTabBarItem({"设置", "slider.horizontal.3", 2, {}});
    tabs->setViewControllers({a, b});
    Shown shown(tabs);
    EXPECT_EQ(tabs->selectedViewController(), a);
    EXPECT_TRUE(a->isVisible());
    EXPECT_EQ(tabs->tabButton(1)->text(), "设置");
    EXPECT_EQ(symbolName(tabs->tabButton(1)), "slider.horizontal.3");
    QStringList selected;
    tabs->onDidSelect = [&](ViewController* vc) { selected << vc->tabBarItem().title; };
    // Installed after the first tab was selected, so a stays current until another tab is tapped.
    // From here on the closure refuses a and lets other tabs through.
    tabs->shouldSelect = [&](ViewController* vc) { return vc != a; };
    tabs->tapTab(1);
    tabs->tapTab(0);  // refused
    // A refused tap is not reported, and neither was the initial selection, which came before
    // onDidSelect was set.
    EXPECT_EQ(selected, QStringList({"设置"}));
    EXPECT_EQ(tabs->selectedViewController(), b);
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(b->tabBarController(), tabs);
    tabs->setTabBarHidden(true);
    EXPECT_FALSE(tabs->tabBar()->isVisible());
}

TEST(KitStyle, DynamicColoursFollowTheInterfaceStyle) {
    const Color gold = Color::dynamic(QColor::fromRgbF(0.93f, 0.77f, 0.52f), QColor::fromRgbF(0.43f, 0.31f, 0.13f));
    EXPECT_EQ(gold.resolved(InterfaceStyle::Dark), gold.dark());
    EXPECT_EQ(gold.resolved(InterfaceStyle::Light), gold.light());

    auto* screen = new ViewController;
    auto* nav = new NavigationController(screen);
    Shown shown(nav);
    auto* label = new Label("金色", screen->view());
    label->setTextColor(gold);
    refreshStyle(label);
    // The style set closest to the screen wins: the screen's own, then the window's, then the
    // system's. Unspecified passes the question on. With system Light, window Dark and screen
    // Light the result is Light.
    struct Case { InterfaceStyle system, window, screen; InterfaceStyle expected; };
    const Case cases[] = {
        {InterfaceStyle::Light, InterfaceStyle::Unspecified, InterfaceStyle::Unspecified, InterfaceStyle::Light},
        {InterfaceStyle::Dark, InterfaceStyle::Unspecified, InterfaceStyle::Unspecified, InterfaceStyle::Dark},
        {InterfaceStyle::Dark, InterfaceStyle::Light, InterfaceStyle::Unspecified, InterfaceStyle::Light},
        {InterfaceStyle::Light, InterfaceStyle::Dark, InterfaceStyle::Unspecified, InterfaceStyle::Dark},
        {InterfaceStyle::Light, InterfaceStyle::Dark, InterfaceStyle::Light, InterfaceStyle::Light},
        {InterfaceStyle::Dark, InterfaceStyle::Unspecified, InterfaceStyle::Light, InterfaceStyle::Light},
    };
    for (const Case& c : cases) {
        // All three levels are set for each case, because a value left over from the previous case
        // would otherwise take part in the result.
        setSystemInterfaceStyle(c.system);
        shown.window.setOverrideUserInterfaceStyle(c.window);
        screen->setOverrideUserInterfaceStyle(c.screen);
        SCOPED_TRACE(int(c.system) * 100 + int(c.window) * 10 + int(c.screen));
        EXPECT_EQ(screen->effectiveInterfaceStyle(), c.expected);
        // The label has no style of its own and must arrive at the same answer through its place
        // in the view tree.
        EXPECT_EQ(effectiveStyle(label), c.expected);
        // The kept colour was resolved again for the new style.
        EXPECT_EQ(label->palette().color(QPalette::WindowText), gold.resolved(c.expected));
        const QColor background = nav->view()->palette().color(QPalette::Window);
        EXPECT_EQ(screen->view()->palette().color(QPalette::Window), Color::systemBackground().resolved(c.expected));
        Q_UNUSED(background);
    }
    // The system style applies to the whole process, so it is put back for the tests that run
    // after this one.
    setSystemInterfaceStyle(InterfaceStyle::Light);
    screen->setOverrideUserInterfaceStyle(InterfaceStyle::Unspecified);
}

// A bar button that cannot be used now is drawn dimmed, not in the same
// colour as one that can.
TEST(KitStyle, ADisabledBarButtonIsDrawnDimmed) {
    auto* screen = new ViewController;
    auto* nav = new NavigationController(screen);
    Shown shown(nav);
    // Both buttons carry the same text, so a difference in the measurement comes from the enabled
    // state and not from the shape of the letters.
    auto* on = new BarButtonItem("提交", [] {});
    auto* off = new BarButtonItem("提交", [] {});
    off->setEnabled(false);
    screen->navigationItem()->setRightBarButtonItems({on, off});
    pump();
    ASSERT_TRUE(on->widget() && off->widget());
    // How far the text's strongest pixel stands from the button's
    // background (its corner), as the window draws it.
    auto brightest = [](QWidget* w) {
        const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The corner pixel stands for the background. Taking the absolute distance from it makes
        // the measure work for dark text on light as well as light on dark.
        const int background = qGray(image.pixel(0, 0));
        int best = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) best = std::max(best, std::abs(qGray(image.pixel(x, y)) - background));
        return best;
    };
    const int enabled = brightest(on->widget()), disabled = brightest(off->widget());
    // The dimmed text must lose more than a quarter of its contrast: if the enabled button
    // measures 200, the disabled one has to stay below 150.
    EXPECT_LT(disabled, enabled * 3 / 4) << enabled << " " << disabled;
    off->setEnabled(true);
    pump();
    // Enabled again, the button must return to its full contrast. A few grey levels out of 255 are
    // allowed as tolerance.
    EXPECT_NEAR(brightest(off->widget()), enabled, 8);
}

TEST(KitStyle, TextStylesScaleWithTheFontSetting) {
    double setting = 14;
    // The closure refers to the local variable, so assigning to setting changes what the kit reads
    // from then on, with no need to install it again.
    setFontSizeProvider([&] { return setting; });
    // 14 is the neutral setting; sizes grow in proportion to it and are rounded to whole pixels.
    // Body is 17 at 14 and 34 at 28.
    struct Case { double setting; TextStyle style; int pixels; };
    const Case cases[] = {
        {14, TextStyle::Body, 17}, {14, TextStyle::Caption1, 12}, {14, TextStyle::LargeTitle, 34},
        {28, TextStyle::Body, 34}, {7, TextStyle::Headline, 9},   {21, TextStyle::Footnote, 20},
        {0, TextStyle::Body, 17},  // an unusable setting counts as the neutral size
    };
    for (const Case& c : cases) {
        setting = c.setting;
        EXPECT_EQ(preferredFont(c.style).pixelSize(), c.pixels) << c.setting << " " << int(c.style);
    }
    EXPECT_EQ(preferredFont(TextStyle::Headline).weight(), QFont::DemiBold);

    setting = 14;
    QWidget root;
    auto* label = new Label("正文", &root);
    label->setTextStyle(TextStyle::Body);
    auto* fixed = new Label("固定", &root);
    fixed->setFixedFont(12, FontWeight::Semibold);
    setting = 28;
    // Labels keep the size they were given until they are refreshed. The one with a text style
    // doubles from 17 to 34, and the one with a fixed font stays at 12.
    refreshFonts(&root);
    EXPECT_EQ(label->font().pixelSize(), 34);
    EXPECT_EQ(fixed->font().pixelSize(), 12);
    // The provider refers to a local variable of this test, so it has to be removed before the
    // function ends. Removing it also switches the kit to the user defaults for the next part.
    setFontSizeProvider({});

    // Without a provider the kit follows TessaryFont in the user defaults,
    // and windows rescale when it changes.
    fw::Defaults::standard().registerDefaults({{"TessaryFont", 14}});
    auto* screen = new ViewController;
    Shown shown(screen);
    auto* body = new Label("正文", screen->view());
    body->setTextStyle(TextStyle::Body);
    EXPECT_EQ(body->font().pixelSize(), 17);
    ASSERT_TRUE(fw::Defaults::standard().set("TessaryFont", 21));
    pump();
    // 17 × 21 / 14 is 25.5, rounded up to 26. No refreshFonts() call is made here; the window
    // takes care of it during the pump.
    EXPECT_EQ(body->font().pixelSize(), 26);
    ASSERT_TRUE(fw::Defaults::standard().remove("TessaryFont"));
    pump();
    EXPECT_EQ(body->font().pixelSize(), 17);
}

TEST(KitControls, ProgressOverlayControlsAndSymbols) {
    QWidget host;
    host.resize(400, 300);
    // The overlay starts without a known progress and becomes determinate with the first
    // setProgress() call.
    auto* hud = ProgressOverlay::showIn(&host, "正在解压…");
    EXPECT_FALSE(hud->isDeterminate());
    int cancelled = 0;
    hud->setButton("取消", [&] { ++cancelled; });
    hud->button()->click();
    EXPECT_EQ(cancelled, 1);
    // Has to be set before the progress reaches 1.0. At 0.5 the overlay stays; at 1.0 it starts
    // hiding within the call.
    hud->hideOnCompletion = true;
    hud->setProgress(0.5);
    EXPECT_TRUE(hud->isDeterminate());
    EXPECT_FALSE(hud->isHiding());
    // The overlay destroys itself after hiding, so hud must not be used after the pump; the weak
    // pointer tells whether it is gone.
    QPointer<ProgressOverlay> weak(hud);
    hud->setProgress(1.0);
    EXPECT_TRUE(hud->isHiding());
    pump();
    EXPECT_TRUE(weak.isNull());

    SegmentedControl seg({"低", "中", "高"});
    int chosen = -1;
    seg.onChange = [&](int i) { chosen = i; };
    seg.setSelectedIndex(1);
    EXPECT_EQ(chosen, -1);  // programmatic changes are not reported
    seg.tapSegment(2);
    EXPECT_EQ(chosen, 2);
    seg.tapSegment(7);
    // There are three segments, so 7 is out of range. The tap is ignored and the selection stays
    // at 2.
    EXPECT_EQ(seg.selectedIndex(), 2);

    Slider slider;
    slider.setRange(64, 16384);
    slider.setValue(99999);
    // Values outside the range are clamped to the nearest end instead of being refused.
    EXPECT_EQ(slider.value(), 16384);

    Button menuButton("模型");
    int chosenModel = 0;
    menuButton.setMenu({MenuAction{"gpt", "", false, true, false, "", [&] { chosenModel = 1; }, {}}});
    menuButton.click();  // opens the menu instead of onTap
    // The open menu is a child of the button, and click() returns while it is open. Triggering its
    // action stands in for the user's choice.
    auto* popup = menuButton.findChild<QMenu*>();
    ASSERT_NE(popup, nullptr);
    ASSERT_EQ(popup->actions().size(), 1);
    popup->actions().first()->trigger();
    EXPECT_EQ(chosenModel, 1);

    Button button("创建项目");
    button.setSymbol("plus");
    EXPECT_EQ(button.symbol(), "plus");
    setAccessibilityIdentifier(&button, "home-create");
    setAccessibilityLabel(&button, "创建项目");
    // The identifier is stored as the Qt object name, which is what lets tests find widgets by
    // identifier with findChild().
    EXPECT_EQ(button.objectName(), "home-create");
    EXPECT_EQ(button.accessibleName(), "创建项目");
    Label name("Imported-0F8E3C2A-7B1D-4E55-9A60-2C1B8F7D3E91");
    name.setLineBreakMode(Qt::ElideMiddle);
    name.resize(120, 20);
    // U+2026 is the ellipsis character. Eliding in the middle keeps both ends readable, and text()
    // still returns the full name.
    EXPECT_TRUE(name.displayedText().contains(QChar(0x2026)));
    EXPECT_TRUE(name.displayedText().startsWith("Imp"));
    EXPECT_TRUE(name.displayedText().endsWith("91"));
    name.resize(2000, 20);
    EXPECT_EQ(name.displayedText(), name.text());
    EXPECT_TRUE(hasSymbolGlyph("folder"));
    EXPECT_TRUE(hasSymbolGlyph("folder.fill"));
    EXPECT_FALSE(hasSymbolGlyph("made.up.symbol"));
    // An unknown symbol still yields a pixmap, so a caller cannot detect it by a null result;
    // hasSymbolGlyph() is the call that tells.
    EXPECT_FALSE(symbolPixmap("made.up.symbol", 20, Qt::red).isNull());
}

TEST(KitNavigation, SearchFieldInTheBarReportsUpdatesAndDismissal) {
    auto* page = new ViewController;
    auto* nav = new NavigationController(page);
    Shown shown(nav);
    auto* search = new SearchController;
    search->searchBar()->setPlaceholderText("搜索项目名称");
    QStringList events;
    search->onUpdate = [&](SearchController* s) { events << "update:" + s->text(); };
    search->onDidPresent = [&](SearchController*) { events << "present"; };
    search->onDidDismiss = [&](SearchController*) { events << "dismiss"; };
    page->navigationItem()->setSearchController(search);
    ASSERT_TRUE(search->searchBar()->isVisibleTo(&shown.window));
    search->setActive(true);
    search->setText("abc");
    EXPECT_TRUE(search->isActive());
    search->setActive(false);
    EXPECT_EQ(search->text(), "");
    // Activation reports an update with the empty text before "present". Deactivation clears the
    // text, which causes one more update before "dismiss", so a listener sees the unfiltered state
    // before the search closes.
    EXPECT_EQ(events, QStringList({"update:", "present", "update:abc", "update:", "dismiss"}));
    // A pushed page without a search field hides the row.
    nav->pushViewController(new ViewController, false);
    EXPECT_FALSE(search->searchBar()->isVisibleTo(&shown.window));
}
