/*
 * Shows a long list with cell widgets only for the rows near the viewport, placing them from a
 * running sum of row heights. Reloads take identities, height keys and estimates from the source,
 * rebuildOffsets() turns heights into row tops and the scroll range, and relayout() binds,
 * measures and places cells. Scrolling and resizing both end in relayout(), and laying_ stops the
 * nested calls that its own scroll bar changes set off. heights_, keys_ and identities_ run in
 * parallel with one entry per row; offsets_ has one more. A cell moves between bound_, stash_ and
 * pool_ as its row comes, is reloaded or goes.
 */
#include "Platform/UIKit/ReusingTableView.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace fw::ui {

namespace {
constexpr double kOverscan = 400;  // points of rows kept ready beyond each edge
// Written on a cell when it is made, so that a cell leaving its row can be put back into the pool
// it belongs to.
const char* const kReuseProperty = "fwReuseIdentifier";
}  // namespace

ReusingTableView::ReusingTableView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(24);
    viewport()->setAutoFillBackground(false);
}

ReusingTableView::~ReusingTableView() = default;

// Registering an identifier again replaces its factory; cells already made from the old one stay
// in use.
void ReusingTableView::registerCell(const QString& reuseIdentifier, std::function<QWidget*()> factory) {
    factories_.insert(reuseIdentifier, std::move(factory));
}

// Tries in turn the stashed cell of this row, the pooled cell that last showed it, any pooled cell
// and a new one. Returns null when no factory is registered for the identifier. A reused cell
// still carries the content of its earlier row, so the caller must configure it.
QWidget* ReusingTableView::dequeueReusableCell(const QString& reuseIdentifier, int row) {
    const QString identity = row >= 0 && row < int(identities_.size()) ? identities_[row] : QString();
    // A cell that showed this row before the reload stays up as it is.
    if (auto it = stash_.find(identity); it != stash_.end()) {
        // Copied before the erase, which ends the iterator. The pointer is null when the widget
        // was deleted while it waited, and the search then goes on in the pool.
        QPointer<QWidget> kept = *it;
        stash_.erase(it);
        if (kept) return kept;
    }
    QList<QPointer<QWidget>>& pool = pool_[reuseIdentifier];
    // Drops the entries of cells that were deleted while pooled, so takeLast() below cannot return
    // null.
    pool.removeAll(nullptr);
    // The cell that last showed this row, when it is free again.
    if (QPointer<QWidget> last = lastCellOfIdentity_.value(identity); last && pool.contains(last)) {
        pool.removeOne(last);
        return last;
    }
    if (!pool.isEmpty()) return pool.takeLast();
    auto factory = factories_.value(reuseIdentifier);
    if (!factory) return nullptr;
    QWidget* cell = factory();
    cell->setParent(viewport());
    cell->setProperty(kReuseProperty, reuseIdentifier);
    ++created_;
    return cell;
}

int ReusingTableView::pooledCells() const {
    int n = 0;
    for (const auto& list : pool_) n += int(list.size());
    return n;
}

// Hides the cell and keeps it for reuse. A binding whose widget is already gone is only erased.
void ReusingTableView::release(int row) {
    auto it = bound_.find(row);
    if (it == bound_.end()) return;
    if (QWidget* cell = it->cell) {
        cell->hide();
        pool_[cell->property(kReuseProperty).toString()].append(cell);
    }
    bound_.erase(it);
}

void ReusingTableView::reloadData() {
    if (!source_) return;
    const int n = std::max(0, source_->numberOfRows(this));
    // Bound cells wait by identity: a row that is still there takes its
    // cell back without hiding it; the rest go to the pool after layout.
    stash_.clear();
    for (auto it = bound_.begin(); it != bound_.end(); ++it)
        if (it->cell) stash_.insert(it->identity, it->cell);
    bound_.clear();
    heights_.assign(size_t(n), 0);
    keys_.resize(size_t(n));
    identities_.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        identities_[i] = source_->rowIdentity(this, i);
        keys_[i] = source_->heightKey(this, i);
        // A known key gives the measured height at once; an estimate stands in until relayout()
        // shows and measures the row.
        auto m = measured_.find(keys_[i]);
        heights_[i] = m != measured_.end() ? *m : source_->estimatedHeightForRow(this, i);
    }
    // Keys that went out of use pile up over reloads. With 100 rows the cache may hold 656
    // entries; one more, and it is cut down to the keys of the present rows.
    if (measured_.size() > 4 * n + 256) {
        QHash<QString, double> kept;
        for (int i = 0; i < n; ++i)
            if (auto m = measured_.find(keys_[i]); m != measured_.end()) kept.insert(keys_[i], *m);
        measured_ = std::move(kept);
    }
    rebuildOffsets();
    relayout();
    // During the layout these cells were in the stash and not in the pool, so only their own
    // identity could claim them. What is left belongs to rows that are gone or moved out of range.
    for (const QPointer<QWidget>& cell : std::as_const(stash_)) {
        if (!cell) continue;
        cell->hide();
        pool_[cell->property(kReuseProperty).toString()].append(cell);
    }
    stash_.clear();
}

void ReusingTableView::reloadRows(const QList<int>& rows) {
    if (!source_) return;
    for (int r : rows) {
        if (r < 0 || r >= int(heights_.size())) continue;
        keys_[r] = source_->heightKey(this, r);
        identities_[r] = source_->rowIdentity(this, r);
        // Forgets the height even if the key is the same, so a row without a cell is measured when
        // it is next shown.
        measured_.remove(keys_[r]);
        if (bound_.contains(r)) {
            // The old cell is still bound here, in neither pool nor stash, so
            // dequeueReusableCell() hands out a different one. The old cell is pooled after the
            // swap, unless the source returned that very widget.
            QWidget* cell = source_->cellForRow(this, r);
            QWidget* old = bound_.value(r).cell;
            if (old && old != cell) {
                old->hide();
                pool_[old->property(kReuseProperty).toString()].append(old);
            }
            bound_[r] = Bound{cell, identities_[r]};
            lastCellOfIdentity_.insert(identities_[r], cell);
            heights_[r] = measure(cell);
            measured_.insert(keys_[r], heights_[r]);
        }
    }
    rebuildOffsets();
    relayout();
}

void ReusingTableView::remeasureVisibleRows() {
    bool changed = false;
    // Rows above the top edge that change height would move what the user
    // looks at: the scroll position follows them, as in relayout().
    double shift = 0;
    const int value = verticalScrollBar()->value();
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
        if (!it->cell) continue;
        const double h = measure(it->cell);
        if (std::abs(h - heights_[it.key()]) > 0.5) {
            // Only rows wholly above the top edge count. With the scroll value at 300, a row from
            // 100 to 220 that grows to 150 points adds 30, and the value becomes 330; a row
            // crossing the edge adds nothing.
            if (offsets_[it.key()] + heights_[it.key()] <= value) shift += h - heights_[it.key()];
            heights_[it.key()] = h;
            measured_.insert(keys_[it.key()], h);
            changed = true;
        }
    }
    if (changed) {
        rebuildOffsets();
        // Comes after rebuildOffsets(), because the scroll bar would cut the new value off at the
        // old maximum.
        if (std::abs(shift) > 0.5) verticalScrollBar()->setValue(int(std::lround(value + shift)));
        relayout();
    }
}

double ReusingTableView::measure(QWidget* cell) const {
    const int w = std::max(1, viewport()->width());
    const int h = cell->hasHeightForWidth() ? cell->heightForWidth(w) : cell->sizeHint().height();
    // The inner max keeps the bounds in order for std::clamp when a cell's maximum is below its
    // minimum. The result is at least 1, so no row has an empty height.
    return std::max(1, std::clamp(h, cell->minimumHeight(), std::max(cell->minimumHeight(), cell->maximumHeight())));
}

// Heights of 50, 120 and 80 give offsets 0, 50, 170 and 250. Must run after each change to
// heights_, before anything reads a position.
void ReusingTableView::rebuildOffsets() {
    offsets_.resize(heights_.size() + 1);
    double y = 0;
    for (size_t i = 0; i < heights_.size(); ++i) {
        offsets_[i] = y;
        y += heights_[i];
    }
    offsets_[heights_.size()] = y;
    updateScrollRange();
}

void ReusingTableView::updateScrollRange() {
    // Content of 1000.4 points with an inset of 50 makes 1051; in a viewport 600 high the maximum
    // becomes 451. Content shorter than the viewport gives 0.
    const int total = int(std::ceil(contentHeight())) + bottomInset_;
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
}

double ReusingTableView::contentHeight() const { return offsets_.empty() ? 0 : offsets_.back(); }

// A row equal to numberOfRows() is accepted and gives the content height, the extra last entry.
double ReusingTableView::offsetOfRow(int row) const {
    if (row < 0 || row >= int(offsets_.size())) return 0;
    return offsets_[row];
}

void ReusingTableView::relayout() {
    if (laying_ || !source_) return;
    laying_ = true;
    const int w = viewport()->width();
    const int h = viewport()->height();
    if (w != width_) {
        // Another width: every height is measured again when shown.
        width_ = w;
        measured_.clear();
    }
    // Rows whose height changed above the viewport would move what the user
    // looks at: the scroll position follows them.
    for (int pass = 0; pass < 3; ++pass) {
        const double top = verticalScrollBar()->value() - kOverscan;
        const double bottom = verticalScrollBar()->value() + h + kOverscan;
        const int n = int(heights_.size());
        // Before the first load there are no offsets at all.
        int first = offsets_.empty() ? 0
                                     : int(std::upper_bound(offsets_.begin(), offsets_.end() - 1, top) - offsets_.begin()) - 1;
        // With row tops at 0, 50 and 170, a top of 60 finds row 1. Near the start of the list top
        // is negative and the search gives -1, which is raised to 0.
        first = std::clamp(first, 0, std::max(0, n - 1));
        int last = first;
        while (last < n && offsets_[last] < bottom) ++last;
        // Works on a copy of the keys, since release() erases from bound_ during the loop.
        const QList<int> rows = bound_.keys();
        for (int r : rows)
            if (r < first || r >= last) release(r);
        bool changed = false;
        double shift = 0;
        for (int r = first; r < last && r < n; ++r) {
            if (!bound_.contains(r)) {
                QWidget* cell = source_->cellForRow(this, r);
                // A row without a cell keeps its present height and is asked for again at the next
                // layout.
                if (!cell) continue;
                bound_.insert(r, Bound{cell, identities_[r]});
                lastCellOfIdentity_.insert(identities_[r], cell);
            }
            QWidget* cell = bound_.value(r).cell;
            if (!measured_.contains(keys_[r])) {
                const double mh = measure(cell);
                measured_.insert(keys_[r], mh);
                if (std::abs(mh - heights_[r]) > 0.5) {
                    if (offsets_[r] + heights_[r] <= verticalScrollBar()->value()) shift += mh - heights_[r];
                    heights_[r] = mh;
                    changed = true;
                }
            }
        }
        // New heights change which rows fall into the range, so the pass is repeated. If the third
        // pass still changes something, the loop ends and the cells are placed by the offsets
        // rebuilt here.
        if (changed) {
            rebuildOffsets();
            if (shift != 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + int(std::round(shift)));
            continue;
        }
        break;
    }
    // Read again after the passes, which may have moved the scroll bar. Subtracting it turns
    // content positions into viewport positions.
    const int y = verticalScrollBar()->value();
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
        QWidget* cell = it->cell;
        if (!cell) continue;
        cell->setGeometry(0, int(std::round(offsets_[it.key()])) - y, w, int(std::round(heights_[it.key()])));
        cell->show();
    }
    laying_ = false;
}

// Any bound row counts, also one kept ready in the overscan outside the viewport; visibleRows()
// leaves those out.
QWidget* ReusingTableView::cellForRowIfVisible(int row) const {
    auto it = bound_.find(row);
    return it == bound_.end() ? nullptr : it->cell.data();
}

QList<int> ReusingTableView::visibleRows() const {
    QList<int> rows;
    const int y = verticalScrollBar()->value(), h = viewport()->height();
    for (auto it = bound_.begin(); it != bound_.end(); ++it)
        if (offsets_[it.key()] + heights_[it.key()] > y && offsets_[it.key()] < y + h) rows.append(it.key());
    // bound_ is a hash without order, so the rows are sorted for the caller.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void ReusingTableView::scrollToRow(int row, bool bottom) {
    if (row < 0 || row >= int(heights_.size())) return;
    // Rows measured on the way replace their estimates: settle on the row.
    for (int i = 0; i < 3; ++i) {
        // For the bottom of a row that ends at 200 in a viewport 600 high the target is -400,
        // which is raised to 0 below.
        const double target = bottom ? offsets_[row] + heights_[row] - viewport()->height() : offsets_[row];
        if (i > 0 && std::abs(verticalScrollBar()->value() - std::max(0.0, target)) < 1) break;
        verticalScrollBar()->setValue(int(std::max(0.0, target)));
        relayout();
    }
}

void ReusingTableView::scrollToBottom() {
    // Measured heights near the end may differ from their estimates: settle.
    for (int i = 0; i < 3; ++i) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        // The scroll bar reports nothing when its value stays the same, so the layout is asked for
        // explicitly.
        relayout();
    }
}

double ReusingTableView::distanceFromBottom() const {
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

bool ReusingTableView::isAtBottom(double slack) const { return distanceFromBottom() <= slack; }

int ReusingTableView::contentOffset() const { return verticalScrollBar()->value(); }

void ReusingTableView::setContentOffset(int y) {
    verticalScrollBar()->setValue(y);
    relayout();
}

void ReusingTableView::setBottomInset(int inset) {
    bottomInset_ = inset;
    updateScrollRange();
}

void ReusingTableView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    relayout();
}

// Cells are placed from the offsets and the scroll value, so the deltas are not needed. For a
// scroll made inside relayout() the nested call returns at once, but the source is still told.
void ReusingTableView::scrollContentsBy(int, int) {
    relayout();
    if (source_) source_->didScroll(this);
}

bool ReusingTableView::viewportEvent(QEvent* event) {
    // The viewport has no layout of its own, so Qt sends it this event when a cell's size hint
    // changes.
    if (event->type() == QEvent::LayoutRequest) remeasureVisibleRows();
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace fw::ui
