// A small screen stack built from the kit and driven the way a user would:
// a list screen, a pushed detail screen, an alert with a text field, an
// action tapped, the rows updated. Screenshots land in the build folder.

#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Presenter.h"
#include "Platform/UIKit/TableView.h"
#include "Platform/UIKit/Window.h"

#include "TestSupport.h"

#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

using namespace fw::ui;

namespace {

// names is the single source for the rows: cellForRow builds each cell from it on request, so a
// change to names shows once the row is reloaded.
class ItemsScreen : public TableViewController {
public:
    ItemsScreen() : TableViewController(TableStyle::InsetGrouped) { setTitle("条目"); }
    QStringList names{"Alpha", "Beta", "Gamma"};

    int numberOfSections(TableView*) override { return 1; }
    int numberOfRows(TableView*, int) override { return names.size(); }
    QString titleForHeader(TableView*, int) override { return "全部条目"; }
    QString titleForFooter(TableView*, int) override { return "点按条目查看详情。"; }
    TableCell cellForRow(TableView*, IndexPath ip) override {
        TableCell c;
        c.style = CellStyle::Subtitle;
        c.text = names[ip.row];
        c.detail = "点击编辑";
        c.symbol = "folder";
        c.imageTint = Color::systemOrange();
        c.accessory = Accessory::DisclosureIndicator;
        // Row 1 becomes "item-1", the object name by which the test looks up the cell widget.
        c.accessibilityIdentifier = QString("item-%1").arg(ip.row);
        return c;
    }
    // Defined after DetailScreen, because the body constructs one and needs the complete type.
    void didSelectRow(TableView* t, IndexPath ip) override;
};

// Keeps no copy of the name, just the list screen and a row index into its names. The index stays
// right as long as rows are neither removed nor reordered; here they are only renamed.
class DetailScreen : public TableViewController {
public:
    // owner must not be null at this point, as the title is read from it; the later uses in this
    // class check it first.
    DetailScreen(ItemsScreen* owner, int index) : TableViewController(TableStyle::InsetGrouped), owner_(owner), index_(index) {
        setTitle(owner->names[index]);
    }
    int numberOfSections(TableView*) override { return 1; }
    int numberOfRows(TableView*, int) override { return 1; }
    TableCell cellForRow(TableView*, IndexPath) override {
        TableCell c;
        c.style = CellStyle::Value1;
        c.text = "名称";
        c.detail = owner_ ? owner_->names[index_] : QString();
        c.accessory = Accessory::DisclosureIndicator;
        return c;
    }
    void didSelectRow(TableView* t, IndexPath ip) override {
        t->deselectRow(ip);
        auto* alert = new AlertController("重命名", "输入新的名称", AlertController::Style::Alert);
        alert->addTextField([](TextField* f) { f->setPlaceholderText("新名称"); });
        alert->addAction({"取消", AlertAction::Style::Cancel});
        QPointer<AlertController> weakAlert(alert);
        alert->addAction({"保存", AlertAction::Style::Default, [this, weakAlert] {
                              const QString text = weakAlert->textFields()[0]->text().trimmed();
                              // A name of nothing but spaces is empty after trimming, and then
                              // neither the list nor the title changes.
                              if (text.isEmpty() || !owner_) return;
                              // The name must be stored before the reloads, because both screens
                              // build their cells from names. For the second item, index_ is 1:
                              // this screen reloads its only row {0, 0} and the list reloads {0,
                              // 1}.
                              owner_->names[index_] = text;
                              setTitle(text);
                              tableView()->reloadRows({{0, 0}});
                              owner_->tableView()->reloadRows({{0, index_}});
                          }});
        present(alert);
    }

private:
    // A weak pointer, cleared when the list screen is destroyed, so the checks on owner_ notice
    // that it is gone.
    QPointer<ItemsScreen> owner_;
    int index_;
};

// The tapped row number becomes the detail screen's index, so tapping "Beta" pushes a screen for
// names[1].
void ItemsScreen::didSelectRow(TableView* t, IndexPath ip) {
    t->deselectRow(ip);
    navigationController()->pushViewController(new DetailScreen(this, ip.row), true);
}

// Finds the label by object name. A missing cell or label gives an empty string, so the caller's
// comparison fails instead of crashing.
QString cellDetail(TableView* table, IndexPath ip) {
    QWidget* cell = table->cellWidget(ip);
    auto* label = cell ? cell->findChild<QLabel*>("cellDetail") : nullptr;
    return label ? label->text() : QString();
}

QString cellText(TableView* table, IndexPath ip) {
    QWidget* cell = table->cellWidget(ip);
    auto* label = cell ? cell->findChild<QLabel*>("cellText") : nullptr;
    return label ? label->text() : QString();
}

}  // namespace

TEST(KitDemo, ListPushAlertAndUpdatedRow) {
    // Declared before the window, so it is in place before anything is presented and is destroyed
    // after the window.
    RecordingPresenter presenter;
    Window window;
    window.setOverrideUserInterfaceStyle(InterfaceStyle::Dark);
    auto* items = new ItemsScreen;
    auto* nav = new NavigationController(items);
    window.setRootViewController(nav);
    window.makeKeyAndVisible();
    pump();

    ASSERT_EQ(items->tableView()->numberOfRows(0), 3);
    EXPECT_EQ(window.findChild<QWidget*>("item-1"), items->tableView()->cellWidget({0, 1}));
    EXPECT_EQ(nav->titleLabel()->text(), "条目");

    // Tap the second row: the detail screen is pushed with a transition.
    items->tableView()->tapRow({0, 1});
    // The stack already counts the new screen while the transition is still running; the pump
    // below lets it finish.
    ASSERT_EQ(nav->count(), 2);
    EXPECT_TRUE(nav->isTransitionRunning());
    pump();
    EXPECT_FALSE(nav->isTransitionRunning());
    auto* detail = dynamic_cast<DetailScreen*>(nav->topViewController());
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_FALSE(items->isVisible());
    EXPECT_EQ(nav->titleLabel()->text(), "Beta");
    EXPECT_EQ(cellDetail(detail->tableView(), {0, 0}), "Beta");

    // Tap the name: the alert asks for the new name.
    detail->tableView()->tapRow({0, 0});
    // shown is read only while the alert is up: after the save, top() returns null.
    const PresentationRecord* shown = presenter.top();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->kind, PresentationRecord::Kind::Alert);
    EXPECT_EQ(shown->title, "重命名");
    EXPECT_EQ(shown->message, "输入新的名称");
    EXPECT_EQ(shown->actions, QStringList({"取消", "保存"}));
    EXPECT_EQ(shown->actionStyles, QStringList({"cancel", "default"}));
    // The recorded field is identified by its placeholder, set in the addTextField callback.
    EXPECT_EQ(shown->fields, QStringList({"新名称"}));
    EXPECT_EQ(detail->presentedViewController(), presenter.topViewController());
    pump();

    // The surrounding spaces test the trimming: "  Delta " has to arrive as "Delta" in the cells,
    // the title and names.
    ASSERT_TRUE(presenter.fill(0, "  Delta "));
    const QString alertShot = QString(FERNWICK_BINARY_DIR) + "/screenshots/kit-demo-alert.png";
    ASSERT_TRUE(saveScreenshot(&window, alertShot));

    // Save: the alert goes, both screens show the new name.
    ASSERT_TRUE(presenter.tap("保存"));
    // These checks run before the next pump, so the dismissal and both row updates must be
    // complete when tap returns.
    EXPECT_EQ(presenter.top(), nullptr);
    EXPECT_EQ(detail->presentedViewController(), nullptr);
    EXPECT_EQ(cellDetail(detail->tableView(), {0, 0}), "Delta");
    EXPECT_EQ(nav->titleLabel()->text(), "Delta");
    // The list is covered by the detail screen at this moment, yet its row must already carry the
    // new name.
    EXPECT_EQ(cellText(items->tableView(), {0, 1}), "Delta");
    EXPECT_EQ(items->names, QStringList({"Alpha", "Delta", "Gamma"}));
    pump();
    const QString detailShot = QString(FERNWICK_BINARY_DIR) + "/screenshots/kit-demo-detail.png";
    ASSERT_TRUE(saveScreenshot(&window, detailShot));

    // Back to the list: the detail screen is released once nobody holds it.
    QPointer<DetailScreen> gone(detail);
    // From here detail must not be used any more, as going back lets the screen be deleted; gone
    // turns null when that happens.
    nav->tapBack();
    pump();
    EXPECT_EQ(nav->topViewController(), items);
    EXPECT_TRUE(gone.isNull());
    const QString updatedShot = QString(FERNWICK_BINARY_DIR) + "/screenshots/kit-demo-updated.png";
    ASSERT_TRUE(saveScreenshot(&window, updatedShot));

    for (const QString& path : {alertShot, detailShot, updatedShot}) {
        const QImage img(path);
        ASSERT_FALSE(img.isNull()) << path.toStdString();
        // Window sizes are in logical units and the image in device pixels: at a ratio of 2, a 400
        // by 800 window gives an 800 by 1600 image.
        EXPECT_EQ(img.size(), window.size() * window.devicePixelRatioF());
    }
    // The alert card shows in the first screenshot only.
    EXPECT_NE(QImage(alertShot), QImage(detailShot));
}
