#pragma once
// A single-column table for long lists (our UITableView with dequeued
// cells): only the rows in and near the viewport have a cell widget, cells
// leaving the viewport go back to a pool by reuse identifier and are handed
// out again, and reloading asks only the visible rows again. Row heights are
// measured when a row is shown (heightForWidth, else sizeHint) and kept by a
// key the data source gives, so a reload keeps the heights of rows whose
// key did not change; rows never shown count with their estimate.
//
//   table->registerCell("message", [] { return new MessageCell; });
//   QWidget* cellForRow(ReusingTableView* t, int row) override {
//       auto* cell = static_cast<MessageCell*>(t->dequeueReusableCell("message", row));
//       cell->configure(rows[row]);
//       return cell;
//   }
//
// `dequeueReusableCell` prefers the cell that showed the same row identity
// before, so a row that only grew keeps its widget (and what it already
// drew). `reloadRows` re-asks and re-measures just those rows.

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

namespace fw::ui {

class ReusingTableView;

class ReusingTableSource {
public:
    virtual ~ReusingTableSource() = default;
    virtual int numberOfRows(ReusingTableView* table) = 0;
    // A stable identity of the row (kept across reloads).
    virtual QString rowIdentity(ReusingTableView* table, int row) = 0;
    // What the row's height depends on; the identity by default.
    virtual QString heightKey(ReusingTableView* table, int row) { return rowIdentity(table, row); }
    virtual QWidget* cellForRow(ReusingTableView* table, int row) = 0;
    virtual double estimatedHeightForRow(ReusingTableView*, int) { return 120; }
    virtual void didScroll(ReusingTableView*) {}
};

class ReusingTableView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit ReusingTableView(QWidget* parent = nullptr);
    ~ReusingTableView() override;

    void setSource(ReusingTableSource* source) { source_ = source; }
    void registerCell(const QString& reuseIdentifier, std::function<QWidget*()> factory);
    QWidget* dequeueReusableCell(const QString& reuseIdentifier, int row);

    void reloadData();
    void reloadRows(const QList<int>& rows);
    // Measures the visible rows again (their content changed size).
    void remeasureVisibleRows();

    int numberOfRows() const { return int(heights_.size()); }
    QWidget* cellForRowIfVisible(int row) const;
    QList<int> visibleRows() const;
    double contentHeight() const;
    double offsetOfRow(int row) const;
    // Scrolls so the row's top (or bottom) is at the viewport's top (bottom).
    void scrollToRow(int row, bool bottom);
    void scrollToBottom();
    bool isAtBottom(double slack = 24) const;
    double distanceFromBottom() const;
    int contentOffset() const;
    void setContentOffset(int y);
    void setBottomInset(int inset);
    int bottomInset() const { return bottomInset_; }
    // Cells made so far (tests: reuse keeps this small).
    int cellsCreated() const { return created_; }
    int pooledCells() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    struct Bound {
        QPointer<QWidget> cell;
        QString identity;
    };
    void relayout();
    void rebuildOffsets();
    void updateScrollRange();
    double measure(QWidget* cell) const;
    void release(int row);

    ReusingTableSource* source_ = nullptr;
    QHash<QString, std::function<QWidget*()>> factories_;
    QHash<QString, QList<QPointer<QWidget>>> pool_;
    std::vector<double> heights_;
    std::vector<double> offsets_;  // offsets_[i] = top of row i; offsets_[n] = content height
    std::vector<QString> keys_;
    std::vector<QString> identities_;
    QHash<QString, double> measured_;
    QHash<int, Bound> bound_;
    QHash<QString, QPointer<QWidget>> lastCellOfIdentity_;
    QHash<QString, QPointer<QWidget>> stash_;  // cells of the rows before a reload
    int width_ = 0;
    int bottomInset_ = 0;
    int created_ = 0;
    bool laying_ = false;
};

}  // namespace fw::ui
