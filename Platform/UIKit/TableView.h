#pragma once
// Table screens: TableView (a widget) and TableViewController (a screen
// holding one), our UITableView / UITableViewController.
//
// Data: the table asks its `TableDataSource` for sections, rows and cells
// (override the virtuals, platform style), or shows the `TableSection`
// model given to `setSections()` (the default data source reads it).
//
// * `TableCell` describes one row: style (Default, Subtitle, Value1), image
//   (SF Symbol + tint), title and detail with fonts, colours and line
//   limits, accessory (disclosure, checkmark, detail button, a symbol, a
//   spinning activity indicator), an
//   optional switch, a custom content widget (owned by the table), whether
//   tapping highlights, and accessibility identifier / label / value (the
//   identifier becomes the row widget's objectName; without one rows are
//   named "cell-<section>-<row>").
// * Row actions (`SwipeConfiguration`) appear in the row's context menu
//   (right click or long press) and behind its "⋯" row button, leading
//   actions first. A handler gets a completion to report whether it acted.
// * `contextMenu(indexPath)` adds menu entries (copy, ...) after them.
// * Styles: Plain, Grouped, InsetGrouped (rounded section cards on the
//   grouped background).
// * `reloadData()`, `reloadRows()`, `reloadSections()`; `tableHeaderView`,
//   `tableFooterView`, `backgroundView` (shown when there are no rows, or
//   always when set and `alwaysShowBackground`).
// * Selection: a tap calls `didSelectRow`; `selectRow`, `deselectRow`,
//   `indexPathForSelectedRow`. With `allowsMultipleSelection` rows toggle.
// * Pull to refresh: `setRefreshAction()`; pulling the table down past its
//   top calls the action once and spins above the rows until the owner
//   calls `endRefreshing()`.
// * Tests: `tapRow(ip)`, `cellWidget(ip)`, `lastCell(ip)` (the cell the
//   data source gave), `rowActionTitles(ip)`, `performRowAction(ip, title)`,
//   `switchAt(ip)`.

#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/ViewController.h"

#include <QHash>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <optional>
#include <vector>

class QVBoxLayout;

namespace fw::ui {

struct IndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const IndexPath& o) const { return section == o.section && row == o.row; }
    bool operator!=(const IndexPath& o) const { return !(*this == o); }
};

enum class TableStyle { Plain, Grouped, InsetGrouped };
enum class CellStyle { Default, Subtitle, Value1 };
enum class Accessory { None, DisclosureIndicator, Checkmark, DetailButton };

struct RowAction {
    enum class Style { Normal, Destructive };
    QString title;
    Style style = Style::Normal;
    QString symbol;
    QString imageAccessibilityLabel;
    Color backgroundColor;  // invalid: the style's default (red for destructive, gray otherwise)
    // Called with a completion taking "performed".
    std::function<void(std::function<void(bool)> done)> handler;
};

struct SwipeConfiguration {
    std::vector<RowAction> actions;  // outermost first
    bool performsFirstActionWithFullSwipe = true;
};

struct TableCell {
    CellStyle style = CellStyle::Default;
    QString text;
    QString detail;
    QString symbol;
    Color imageTint;              // invalid: the tint colour
    std::optional<QFont> textFont;
    std::optional<QFont> detailFont;
    Color textColor;              // invalid: label colour
    Color detailColor;            // invalid: secondary label colour
    int textLines = 1;            // 0: unlimited
    int detailLines = 1;
    Qt::TextElideMode textElide = Qt::ElideRight;
    Accessory accessory = Accessory::None;
    QString accessorySymbol;      // a symbol as accessory (takes the accessory's place)
    // The accessory symbol as a button that opens the row's context menu
    // at itself; its accessibility label (empty: the cell's).
    bool accessoryOpensMenu = false;
    QString accessoryAccessibilityLabel;
    bool accessoryActivity = false; // a spinning activity indicator as accessory (takes the place of both)
    Color accessoryTint;
    std::optional<bool> switchOn; // a switch as accessory
    std::function<void(bool)> onSwitch;
    bool switchEnabled = true;
    QWidget* content = nullptr;   // custom content (owned by the table once given)
    bool selectable = true;       // false: no highlight on tap
    Color backgroundColor;        // invalid: the style's cell background
    QString accessibilityIdentifier;
    QString accessibilityLabel;
    QString accessibilityValue;
};

struct TableRow {
    TableCell cell;
    double height = -1;  // -1: automatic
    std::function<void()> onSelect;
    SwipeConfiguration trailing;
    SwipeConfiguration leading;
};

struct TableSection {
    QString header;
    QString footer;
    std::vector<TableRow> rows;
};

class TableView;

class TableDataSource {
public:
    virtual ~TableDataSource() = default;
    virtual int numberOfSections(TableView* table) = 0;
    virtual int numberOfRows(TableView* table, int section) = 0;
    virtual TableCell cellForRow(TableView* table, IndexPath ip) = 0;
    virtual double heightForRow(TableView*, IndexPath) { return -1; }
    virtual QString titleForHeader(TableView*, int) { return {}; }
    virtual QString titleForFooter(TableView*, int) { return {}; }
    // A custom header view (owned by the table); nullptr: the title.
    virtual QWidget* viewForHeader(TableView*, int) { return nullptr; }
    virtual double heightForHeader(TableView*, int) { return -1; }
    virtual double heightForFooter(TableView*, int) { return -1; }
    virtual SwipeConfiguration trailingActions(TableView*, IndexPath) { return {}; }
    virtual SwipeConfiguration leadingActions(TableView*, IndexPath) { return {}; }
    virtual std::vector<MenuAction> contextMenu(TableView*, IndexPath) { return {}; }
    virtual void didSelectRow(TableView*, IndexPath) {}
    virtual void willDisplayCell(TableView*, QWidget*, IndexPath) {}
};

// The default data source: the section model.
class SectionModel : public TableDataSource {
public:
    std::vector<TableSection> sections;
    int numberOfSections(TableView*) override { return int(sections.size()); }
    int numberOfRows(TableView*, int s) override;
    TableCell cellForRow(TableView*, IndexPath ip) override;
    double heightForRow(TableView*, IndexPath ip) override;
    QString titleForHeader(TableView*, int s) override;
    QString titleForFooter(TableView*, int s) override;
    SwipeConfiguration trailingActions(TableView*, IndexPath ip) override;
    SwipeConfiguration leadingActions(TableView*, IndexPath ip) override;
    void didSelectRow(TableView*, IndexPath ip) override;
    const TableRow* row(IndexPath ip) const;
};

class TableView : public QScrollArea {
    Q_OBJECT
public:
    explicit TableView(TableStyle style = TableStyle::Plain, QWidget* parent = nullptr);
    ~TableView() override;

    TableStyle tableStyle() const { return style_; }
    void setDataSource(TableDataSource* source);  // not owned; nullptr: the section model
    TableDataSource* dataSource() const { return source_; }
    void setSections(std::vector<TableSection> sections);
    SectionModel& model() { return model_; }

    void reloadData();
    void reloadRows(const QList<IndexPath>& rows);
    void reloadSections(const QList<int>& sections);

    int numberOfSections() const { return int(rowWidgets_.size()); }
    int numberOfRows(int section) const;

    void setRowHeight(double h) { rowHeight_ = h; }
    double rowHeight() const { return rowHeight_; }
    void setSeparatorsVisible(bool v) { separators_ = v; }
    void setTableHeaderView(QWidget* w);  // owned
    QWidget* tableHeaderView() const { return header_; }
    void setTableFooterView(QWidget* w);  // owned
    void setBackgroundView(QWidget* w);   // owned; shown when there are no rows
    QWidget* backgroundView() const { return background_; }
    bool alwaysShowBackground = false;
    bool allowsMultipleSelection = false;

    void selectRow(IndexPath ip);
    void deselectRow(IndexPath ip, bool animated = true);
    std::optional<IndexPath> indexPathForSelectedRow() const;
    QList<IndexPath> indexPathsForSelectedRows() const;
    void scrollToRow(IndexPath ip);

    // Our UIRefreshControl. A pull is the wheel or the touchpad scrolling up
    // by kPullDistance while the rows are already at their top; it starts
    // refreshing (the spinner shows) and calls the action, which a pull
    // during a refresh does not call again.
    static constexpr int kPullDistance = 240;  // two wheel notches
    void setRefreshAction(std::function<void()> action);
    bool isRefreshing() const { return refreshing_; }
    void endRefreshing();

    // Tests and hooks.
    void tapRow(IndexPath ip);
    QWidget* cellWidget(IndexPath ip) const;
    const TableCell* lastCell(IndexPath ip) const;
    Switch* switchAt(IndexPath ip) const;
    QStringList rowActionTitles(IndexPath ip);
    bool performRowAction(IndexPath ip, const QString& title);
    std::optional<IndexPath> indexPathForWidget(const QWidget* w) const;
    void showContextMenu(IndexPath ip, QPoint globalPos);

signals:
    void reloaded();

protected:
    void wheelEvent(QWheelEvent* e) override;

private:
    friend class CellWidget;
    QWidget* buildCell(IndexPath ip, const TableCell& cell, double height, bool first, bool last);
    void rebuild();
    void fitContent();
    std::vector<RowAction> allActions(IndexPath ip);

    TableStyle style_;
    TableDataSource* source_ = nullptr;
    SectionModel model_;
    QWidget* contentWidget_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> header_;
    QPointer<QWidget> footer_;
    QPointer<QWidget> background_;
    double rowHeight_ = -1;
    bool separators_ = true;
    std::vector<std::vector<QPointer<QWidget>>> rowWidgets_;
    std::vector<std::vector<TableCell>> cells_;
    std::vector<QPointer<QWidget>> sectionCards_;
    QList<IndexPath> selected_;
    std::function<void()> refreshAction_;
    bool refreshing_ = false;
    int pulled_ = 0;
    qint64 lastPull_ = 0;
    QPointer<ActivityIndicator> refreshSpinner_;
};

class TableViewController : public ViewController, public TableDataSource {
    Q_OBJECT
public:
    explicit TableViewController(TableStyle style = TableStyle::Plain, QObject* parent = nullptr);
    TableView* tableView();
    TableStyle tableStyle() const { return style_; }
    // The section model (used when the data source methods are not overridden).
    void setSections(std::vector<TableSection> sections);
    std::vector<TableSection>& sections() { return tableView()->model().sections; }

    // Data source defaults: the section model.
    int numberOfSections(TableView* t) override { return t->model().numberOfSections(t); }
    int numberOfRows(TableView* t, int s) override { return t->model().numberOfRows(t, s); }
    TableCell cellForRow(TableView* t, IndexPath ip) override { return t->model().cellForRow(t, ip); }
    double heightForRow(TableView* t, IndexPath ip) override { return t->model().heightForRow(t, ip); }
    QString titleForHeader(TableView* t, int s) override { return t->model().titleForHeader(t, s); }
    QString titleForFooter(TableView* t, int s) override { return t->model().titleForFooter(t, s); }
    SwipeConfiguration trailingActions(TableView* t, IndexPath ip) override { return t->model().trailingActions(t, ip); }
    SwipeConfiguration leadingActions(TableView* t, IndexPath ip) override { return t->model().leadingActions(t, ip); }
    void didSelectRow(TableView* t, IndexPath ip) override { t->model().didSelectRow(t, ip); }

protected:
    void loadView() override;
    void viewWillAppear(bool animated) override;

private:
    TableStyle style_;
    TableView* table_ = nullptr;
    bool firstAppearance_ = true;
};

}  // namespace fw::ui
