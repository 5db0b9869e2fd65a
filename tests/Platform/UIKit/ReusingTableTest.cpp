// The reusing table: a long list keeps only the visible rows' cells, hands
// back the same cell to a row that is still there after a reload, and keeps
// measured heights by key.
#include "Platform/UIKit/ReusingTableView.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

using fw::ui::ReusingTableView;

namespace {

struct Rows : fw::ui::ReusingTableSource {
    QStringList ids;
    QHash<QString, int> heights;  // what each row's cell asks for
    int configured = 0;
    int numberOfRows(ReusingTableView*) override { return int(ids.size()); }
    QString rowIdentity(ReusingTableView*, int row) override { return ids[row]; }
    QString heightKey(ReusingTableView*, int row) override { return ids[row] + QString::number(heights.value(ids[row], 40)); }
    QWidget* cellForRow(ReusingTableView* t, int row) override {
        auto* cell = static_cast<QLabel*>(t->dequeueReusableCell("cell", row));
        cell->setText(ids[row]);
        cell->setFixedHeight(heights.value(ids[row], 40));
        ++configured;
        return cell;
    }
    double estimatedHeightForRow(ReusingTableView*, int) override { return 40; }
};

}  // namespace

TEST(ReusingTable, OnlyVisibleRowsHaveCellsAndRowsKeepTheirCell) {
    ReusingTableView table;
    Rows rows;
    for (int i = 0; i < 2000; ++i) rows.ids << QStringLiteral("r%1").arg(i);
    table.setSource(&rows);
    table.registerCell("cell", [] { return new QLabel; });
    table.resize(300, 400);
    table.show();
    table.reloadData();
    EXPECT_EQ(table.numberOfRows(), 2000);
    EXPECT_LT(table.cellsCreated(), 40);  // the viewport and its margins, not 2 000
    EXPECT_DOUBLE_EQ(table.contentHeight(), 2000 * 40);

    table.scrollToBottom();
    QApplication::processEvents();
    EXPECT_TRUE(table.isAtBottom());
    const int made = table.cellsCreated();
    QWidget* last = table.cellForRowIfVisible(1999);
    ASSERT_TRUE(last);
    EXPECT_LT(made, 60);  // scrolling reused the cells that left the viewport

    // The last row grows: after a reload it keeps its widget and its new height counts.
    rows.heights["r1999"] = 200;
    table.reloadData();
    EXPECT_EQ(table.cellForRowIfVisible(1999), last);
    EXPECT_DOUBLE_EQ(table.contentHeight(), 1999 * 40 + 200);

    // A row inserted at the top keeps every other row's cell.
    rows.ids.prepend("new");
    table.reloadData();
    EXPECT_EQ(table.cellForRowIfVisible(2000), last);
    EXPECT_LE(table.cellsCreated(), made + 1);  // at most the row that moved into view
}
