/*
 * Shows sections of rows as real widgets stacked in a scroll area, building all rows at once and
 * not just those in view. A TableDataSource, by default the built-in SectionModel, supplies
 * counts, cells, heights and actions; rebuild turns them into widgets through buildCell and keeps
 * both widgets and cell data by section and row. Taps travel from CellWidget through tapRow to the
 * source's didSelectRow, and row actions are gathered in one popup menu. A source change shows
 * after reloadData or reloadRows. TableViewController makes itself the source of the table it
 * loads and fills it on first appearance.
 */
#include "Platform/UIKit/TableView.h"

#include "Platform/UIKit/Symbol.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace fw::ui {

// ---- SectionModel ----------------------------------------------------------

const TableRow* SectionModel::row(IndexPath ip) const {
    // The index is checked as a signed int before the cast to size_t, so -1 gives nullptr instead
    // of wrapping to a huge index. The returned pointer reaches into the vector and is good until
    // sections changes.
    if (ip.section < 0 || ip.section >= int(sections.size())) return nullptr;
    const auto& rows = sections[size_t(ip.section)].rows;
    if (ip.row < 0 || ip.row >= int(rows.size())) return nullptr;
    return &rows[size_t(ip.row)];
}

int SectionModel::numberOfRows(TableView*, int s) {
    return s >= 0 && s < int(sections.size()) ? int(sections[size_t(s)].rows.size()) : 0;
}
TableCell SectionModel::cellForRow(TableView*, IndexPath ip) {
    const TableRow* r = row(ip);
    return r ? r->cell : TableCell();
}
// Any negative result means "no height of its own", and the table then uses rowHeight_.
double SectionModel::heightForRow(TableView*, IndexPath ip) {
    const TableRow* r = row(ip);
    return r ? r->height : -1;
}
QString SectionModel::titleForHeader(TableView*, int s) {
    return s >= 0 && s < int(sections.size()) ? sections[size_t(s)].header : QString();
}
QString SectionModel::titleForFooter(TableView*, int s) {
    return s >= 0 && s < int(sections.size()) ? sections[size_t(s)].footer : QString();
}
SwipeConfiguration SectionModel::trailingActions(TableView*, IndexPath ip) {
    const TableRow* r = row(ip);
    return r ? r->trailing : SwipeConfiguration();
}
SwipeConfiguration SectionModel::leadingActions(TableView*, IndexPath ip) {
    const TableRow* r = row(ip);
    return r ? r->leading : SwipeConfiguration();
}
void SectionModel::didSelectRow(TableView*, IndexPath ip) {
    const TableRow* r = row(ip);
    if (r && r->onSelect) {
        auto fn = r->onSelect;  // the handler may replace the model
        fn();
    }
}

// ---- CellWidget ------------------------------------------------------------

class CellWidget : public QFrame {
public:
    // The index path is fixed at construction, so it describes the row as of the last build. A
    // selectable of false blocks the highlight but not the tap, which still reaches tapRow.
    CellWidget(TableView* table, IndexPath ip, bool selectable) : QFrame(nullptr), ip_(ip), table_(table), selectable_(selectable) {
        setAttribute(Qt::WA_Hover);
    }
    IndexPath ip_;
    void setHighlighted(bool on) {
        if (!selectable_) on = false;
        // Without this return, a second "on" would save the highlight fill as the background to
        // restore, and the row would stay grey after being deselected.
        if (on == highlighted_) return;
        highlighted_ = on;
        if (on) {
            setProperty("fwSavedBg", property("fwBackgroundColor"));
            setBackgroundColor(this, Color::systemFill());
        } else {
            const QVariant saved = property("fwSavedBg");
            if (saved.isValid()) setBackgroundColor(this, saved.value<Color>());
        }
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) pressed_ = true;
        QFrame::mousePressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        // A tap counts when the button went down on this cell and comes up inside it; dragging off
        // before release cancels it.
        if (e->button() == Qt::LeftButton && pressed_ && rect().contains(e->pos())) {
            pressed_ = false;
            // Table pointer and index path are copied to locals, since no member may be touched
            // once tapRow has run.
            QPointer<TableView> t(table_);
            const IndexPath ip = ip_;
            // The tap may rebuild the table (and delete this widget).
            if (t) t->tapRow(ip);
            return;
        }
        pressed_ = false;
        QFrame::mouseReleaseEvent(e);
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        if (table_) table_->showContextMenu(ip_, e->globalPos());
    }

private:
    QPointer<TableView> table_;
    bool selectable_;
    bool pressed_ = false;
    bool highlighted_ = false;
};

// Clips an inset-grouped section to a rounded card.
class RoundedCorners : public QObject {
public:
    explicit RoundedCorners(QWidget* card) : QObject(card) {}
    // The mask is in the card's own pixels, so it must be computed again at each resize. Returning
    // false lets the card still handle the event itself.
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() == QEvent::Resize) {
            auto* w = static_cast<QWidget*>(obj);
            QPainterPath path;
            path.addRoundedRect(QRectF(w->rect()), 10, 10);
            w->setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
        return false;
    }
};

// ---- TableView -------------------------------------------------------------

TableView::TableView(TableStyle style, QWidget* parent) : QScrollArea(parent), style_(style) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const Color bg = style == TableStyle::Plain ? Color::systemBackground() : Color::systemGroupedBackground();
    setBackgroundColor(this, bg);
    setBackgroundColor(viewport(), bg);
    contentWidget_ = new QWidget;
    setBackgroundColor(contentWidget_, bg);
    layout_ = new QVBoxLayout(contentWidget_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    setWidget(contentWidget_);
    // Until setDataSource is called, the table reads its own model, the one setSections fills.
    source_ = &model_;
}

TableView::~TableView() = default;

// Null goes back to the built-in model. The rows on screen stay as they are until a reload.
void TableView::setDataSource(TableDataSource* source) { source_ = source ? source : &model_; }

void TableView::setSections(std::vector<TableSection> sections) {
    model_.sections = std::move(sections);
    reloadData();
}

int TableView::numberOfRows(int section) const {
    return section >= 0 && section < int(rowWidgets_.size()) ? int(rowWidgets_[size_t(section)].size()) : 0;
}

// The replaced view is deleted, so the table owns what it is given here. Passing the same widget
// again keeps it and just reloads; passing null removes it.
void TableView::setTableHeaderView(QWidget* w) {
    if (header_ && header_ != w) header_->deleteLater();
    header_ = w;
    reloadData();
}

void TableView::setTableFooterView(QWidget* w) {
    if (footer_ && footer_ != w) footer_->deleteLater();
    footer_ = w;
    reloadData();
}

void TableView::setBackgroundView(QWidget* w) {
    if (background_ && background_ != w) background_->deleteLater();
    background_ = w;
    reloadData();
}

void TableView::reloadData() { rebuild(); }

void TableView::setRefreshAction(std::function<void()> action) { refreshAction_ = std::move(action); }

// Has to be called when the refresh is done: while refreshing_ is set, wheelEvent swallows further
// upward pulls at the top and does not start the action again.
void TableView::endRefreshing() {
    refreshing_ = false;
    pulled_ = 0;
    if (refreshSpinner_) refreshSpinner_->stopAnimating();
}

// Pull to refresh by wheel. Upward movement at the top of the list is summed in pulled_ until it
// reaches kPullDistance; scrolling down, being away from the top or having no action resets the
// sum and scrolls normally. Pixel deltas are preferred, with angle deltas for devices that send
// none.
void TableView::wheelEvent(QWheelEvent* e) {
    const int up = e->pixelDelta().y() != 0 ? e->pixelDelta().y() : e->angleDelta().y();
    const bool atTop = verticalScrollBar()->value() <= verticalScrollBar()->minimum();
    if (!refreshAction_ || !atTop || up <= 0) {
        pulled_ = 0;
        QScrollArea::wheelEvent(e);
        return;
    }
    e->accept();
    if (refreshing_) return;
    // One pull is one gesture: a pause of half a second starts counting anew.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Pulls at 0 and 400 ms add up, while one at 1000 ms comes 600 ms after the last and starts
    // from zero.
    if (now - lastPull_ > 500) pulled_ = 0;
    lastPull_ = now;
    pulled_ += up;
    if (pulled_ < kPullDistance) return;
    pulled_ = 0;
    refreshing_ = true;
    // Being a child of the viewport rather than of the content, the spinner stays put while rows
    // scroll and is not removed by rebuild. It needs raise() to lie above the content.
    if (!refreshSpinner_) refreshSpinner_ = new ActivityIndicator(ActivityIndicator::Size::Medium, viewport());
    refreshSpinner_->move((viewport()->width() - refreshSpinner_->width()) / 2, 8);
    refreshSpinner_->raise();
    refreshSpinner_->startAnimating();
    // Runs a copy, so the action may call setRefreshAction without destroying the function that is
    // executing.
    auto action = refreshAction_;
    action();
}

void TableView::reloadSections(const QList<int>&) { rebuild(); }

// Swaps single rows in place, leaving the other rows, headers and scroll position alone. It works
// within the row counts of the last rebuild: index paths outside them are skipped, so added or
// removed rows need reloadData.
void TableView::reloadRows(const QList<IndexPath>& rows) {
    for (const IndexPath& ip : rows) {
        if (ip.section < 0 || ip.section >= int(rowWidgets_.size())) continue;
        auto& widgets = rowWidgets_[size_t(ip.section)];
        if (ip.row < 0 || ip.row >= int(widgets.size()) || !widgets[size_t(ip.row)]) continue;
        QWidget* old = widgets[size_t(ip.row)];
        QWidget* slot = old->parentWidget();
        const TableCell cell = source_->cellForRow(this, ip);
        double h = source_->heightForRow(this, ip);
        if (h < 0) h = rowHeight_;
        QWidget* fresh = buildCell(ip, cell, h, ip.row == 0, ip.row == int(widgets.size()) - 1);
        cells_[size_t(ip.section)][size_t(ip.row)] = cell;
        // The layout hands back the old widget's item: it is ours to delete.
        delete slot->layout()->replaceWidget(old, fresh);
        fresh->show();
        // The request may come from a control inside the old cell, so the widget is hidden now and
        // deleted once control returns to the event loop.
        old->hide();
        old->deleteLater();
        widgets[size_t(ip.row)] = fresh;
        refreshStyle(fresh);
        source_->willDisplayCell(this, fresh, ip);
    }
    fitContent();
}

// Lays a row out from left to right: custom content or symbol and labels, then the switch, the
// accessory and the button for row actions. The caller places the widget and records it in
// rowWidgets_. The source is asked for the row's actions here as well, so source_ must already
// answer for ip.
QWidget* TableView::buildCell(IndexPath ip, const TableCell& cell, double height, bool, bool) {
    auto* w = new CellWidget(this, ip, cell.selectable);
    w->setObjectName(cell.accessibilityIdentifier.isEmpty() ? QStringLiteral("cell-%1-%2").arg(ip.section).arg(ip.row)
                                                            : cell.accessibilityIdentifier);
    w->setAccessibleName(cell.accessibilityLabel.isEmpty() ? cell.text : cell.accessibilityLabel);
    if (!cell.accessibilityValue.isEmpty()) w->setAccessibleDescription(cell.accessibilityValue);
    const Color bg = cell.backgroundColor.isValid() ? cell.backgroundColor
                     : style_ == TableStyle::Plain   ? Color::systemBackground()
                                                     : Color::secondarySystemGroupedBackground();
    setBackgroundColor(w, bg);
    // A positive height is rounded to whole pixels, so 43.5 becomes int(44.0) = 44. Zero or less
    // leaves the row free to grow with its content from a minimum of 44.
    if (height > 0) w->setFixedHeight(int(height + 0.5));
    else w->setMinimumHeight(44);

    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(16, 6, 16, 6);
    h->setSpacing(12);
    if (cell.content) {
        // The cell takes ownership of custom content. When a reload supplies the same widget
        // again, this moves it out of the old cell, which is still alive because its deletion is
        // deferred.
        cell.content->setParent(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(cell.content, 1);
    } else {
        if (!cell.symbol.isEmpty()) {
            auto* img = new ImageView(QString(), 22, w);
            img->setObjectName(QStringLiteral("cellImage"));
            if (cell.imageTint.isValid()) img->setTint(cell.imageTint);
            img->setSymbol(cell.symbol, 22);
            h->addWidget(img, 0, Qt::AlignVCenter);
        }
        auto* labels = new QWidget(w);
        // Value1 puts title and detail side by side, the other styles stack them. The cast gives
        // both branches of the conditional one common type.
        QBoxLayout* box = cell.style == CellStyle::Value1 ? static_cast<QBoxLayout*>(new QHBoxLayout(labels))
                                                          : new QVBoxLayout(labels);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(cell.style == CellStyle::Subtitle ? 2 : 8);
        auto* title = new Label(cell.text, labels);
        title->setObjectName(QStringLiteral("cellText"));
        if (cell.textFont) title->setFont(*cell.textFont);
        if (cell.textColor.isValid()) title->setTextColor(cell.textColor);
        title->setNumberOfLines(cell.textLines);
        if (cell.textLines == 1) {
            title->setLineBreakMode(cell.textElide);
            // The Ignored policy stops a long single line from demanding its full width and
            // pushing the accessories out; the text is elided and the tooltip holds all of it.
            title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            title->setToolTip(cell.text);
        }
        box->addWidget(title, 1);
        // The test is for a null string, not an empty one: an empty but non-null detail still gets
        // a label, which a later update can find by its object name.
        if (cell.style != CellStyle::Default && !cell.detail.isNull()) {
            auto* detail = new Label(cell.detail, labels);
            detail->setObjectName(QStringLiteral("cellDetail"));
            detail->setTextStyle(cell.style == CellStyle::Subtitle ? TextStyle::Caption1 : TextStyle::Body);
            if (cell.detailFont) detail->setFont(*cell.detailFont);
            detail->setTextColor(cell.detailColor.isValid() ? cell.detailColor : Color::secondaryLabel());
            detail->setNumberOfLines(cell.detailLines);
            if (cell.style == CellStyle::Value1) detail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            box->addWidget(detail, cell.style == CellStyle::Value1 ? 0 : 1);
        }
        h->addWidget(labels, 1);
    }
    if (cell.switchOn.has_value()) {
        auto* sw = new Switch(w);
        sw->setObjectName(QStringLiteral("cellSwitch"));
        sw->setOn(*cell.switchOn);
        sw->setEnabled(cell.switchEnabled);
        // Attached after setOn, so setting the initial state cannot reach the cell's handler.
        sw->onChange = cell.onSwitch;
        h->addWidget(sw, 0, Qt::AlignVCenter);
    }
    QString accessory = cell.accessorySymbol;
    Color accessoryTint = cell.accessoryTint;
    // An explicit accessorySymbol wins over the accessory kind, which is consulted just when no
    // symbol is given. An accessoryTint set by the cell also wins over the chevron's default grey.
    if (accessory.isEmpty()) {
        switch (cell.accessory) {
        case Accessory::DisclosureIndicator: accessory = QStringLiteral("chevron.right"); if (!accessoryTint.isValid()) accessoryTint = Color::tertiaryLabel(); break;
        case Accessory::Checkmark: accessory = QStringLiteral("checkmark"); break;
        case Accessory::DetailButton: accessory = QStringLiteral("info.circle"); break;
        case Accessory::None: break;
        }
    }
    // One accessory at most is shown: the spinner hides any symbol, and a symbol becomes a
    // clickable button if accessoryOpensMenu is set, else a plain image.
    if (cell.accessoryActivity) {
        auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium, w);
        spinner->setObjectName(QStringLiteral("cellActivity"));
        spinner->startAnimating();
        h->addWidget(spinner, 0, Qt::AlignVCenter);
    } else if (!accessory.isEmpty() && cell.accessoryOpensMenu) {
        auto* button = new QToolButton(w);
        button->setObjectName(QStringLiteral("cellAccessory"));
        button->setAutoRaise(true);
        button->setAccessibleName(cell.accessoryAccessibilityLabel.isEmpty() ? cell.accessibilityLabel
                                                                             : cell.accessoryAccessibilityLabel);
        setSymbol(button, accessory, 20);
        setTextColor(button, accessoryTint.isValid() ? accessoryTint : tintColor(w));
        QPointer<TableView> self(this);
        connect(button, &QToolButton::clicked, this, [self, button, ip] {
            if (self) self->showContextMenu(ip, button->mapToGlobal(QPoint(0, button->height())));
        });
        h->addWidget(button, 0, Qt::AlignVCenter);
    } else if (!accessory.isEmpty()) {
        // The standard chevron is drawn at 13 points, the other symbols at 20, including a custom
        // symbol on a cell whose kind is DisclosureIndicator.
        const double size = cell.accessory == Accessory::DisclosureIndicator && cell.accessorySymbol.isEmpty() ? 13 : 20;
        auto* acc = new ImageView(QString(), size, w);
        acc->setObjectName(QStringLiteral("cellAccessory"));
        if (accessoryTint.isValid()) acc->setTint(accessoryTint);
        acc->setSymbol(accessory, size);
        h->addWidget(acc, 0, Qt::AlignVCenter);
    }
    // Decides just whether the button exists; showContextMenu asks the source again when it is
    // clicked. Entries that come from contextMenu alone do not produce the button.
    const bool hasActions = !source_->trailingActions(this, ip).actions.empty() || !source_->leadingActions(this, ip).actions.empty();
    if (hasActions) {
        auto* more = new QToolButton(w);
        more->setObjectName(QStringLiteral("cellActions"));
        more->setAutoRaise(true);
        more->setAccessibleName(QStringLiteral("更多操作"));
        setSymbol(more, QStringLiteral("ellipsis"), 18);
        setTextColor(more, Color::secondaryLabel());
        QPointer<TableView> self(this);
        connect(more, &QToolButton::clicked, this, [self, more, ip] {
            if (self) self->showContextMenu(ip, more->mapToGlobal(QPoint(0, more->height())));
        });
        h->addWidget(more, 0, Qt::AlignVCenter);
    }
    return w;
}

void TableView::rebuild() {
    // Emptying and refilling the layout can change the scroll range, so the position is remembered
    // here and put back at the end.
    const int scroll = verticalScrollBar()->value();
    // Take the kept views out before the old widgets go.
    for (QWidget* keep : {header_.data(), footer_.data(), background_.data()})
        if (keep) {
            keep->hide();
            keep->setParent(nullptr);
        }
    // deleteLater matters because a reload is often started by a tap handler of one of these very
    // widgets. Hiding keeps the old rows from being drawn over the new ones in the meantime. The
    // layout item is not a QObject of the widget and is deleted directly.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    rowWidgets_.clear();
    cells_.clear();
    sectionCards_.clear();

    if (header_) {
        layout_->addWidget(header_);
        header_->show();
    }
    const bool inset = style_ == TableStyle::InsetGrouped;
    // Negative counts from a source are treated as zero; cast to size_t they would ask for an
    // enormous resize.
    const int sections = std::max(0, source_->numberOfSections(this));
    int totalRows = 0;
    rowWidgets_.resize(size_t(sections));
    cells_.resize(size_t(sections));
    for (int s = 0; s < sections; ++s) {
        const int rows = std::max(0, source_->numberOfRows(this, s));
        totalRows += rows;
        // Header.
        if (QWidget* hv = source_->viewForHeader(this, s)) {
            const double hh = source_->heightForHeader(this, s);
            if (hh > 0) hv->setFixedHeight(int(hh + 0.5));
            layout_->addWidget(hv);
        } else {
            const QString title = source_->titleForHeader(this, s);
            // With no title, the height is just a gap: 0.01 gives int(0.51) = 0 pixels and 30
            // gives 30. A negative height means the default, 16 above the first section and 24
            // above later ones, or none in the plain style.
            const double hh = source_->heightForHeader(this, s);
            if (!title.isEmpty()) {
                auto* l = new Label(style_ == TableStyle::Plain ? title : title.toUpper());
                l->setObjectName(QStringLiteral("header-%1").arg(s));
                l->setTextStyle(TextStyle::Footnote);
                l->setTextColor(Color::secondaryLabel());
                // The inset value of 36 is the card's 20 margin plus the cell's own 16, which
                // lines the header up with the row text.
                l->setContentsMargins(inset ? 36 : 16, s == 0 ? 16 : 24, 16, 6);
                l->setText(title);
                l->setNumberOfLines(0);
                if (hh > 0) l->setFixedHeight(int(hh + 0.5));
                layout_->addWidget(l);
            } else if (hh >= 0) {
                // A tiny positive height means "no header at all".
                layout_->addSpacing(int(hh + 0.5));
            } else if (style_ != TableStyle::Plain) {
                layout_->addSpacing(s == 0 ? 16 : 24);
            }
        }
        // Rows inside a card.
        auto* card = new QWidget;
        card->setObjectName(QStringLiteral("section-%1").arg(s));
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(0, 0, 0, 0);
        cardLayout->setSpacing(0);
        for (int r = 0; r < rows; ++r) {
            const IndexPath ip{s, r};
            TableCell cell = source_->cellForRow(this, ip);
            double height = source_->heightForRow(this, ip);
            if (height < 0) height = rowHeight_;
            QWidget* cw = buildCell(ip, cell, height, r == 0, r == rows - 1);
            // Each row sits in a slot of its own, so reloadRows can replace the cell through the
            // slot's layout without working out its position among the separators.
            auto* slot = new QWidget(card);
            auto* slotLayout = new QVBoxLayout(slot);
            slotLayout->setContentsMargins(0, 0, 0, 0);
            slotLayout->addWidget(cw);
            cardLayout->addWidget(slot);
            // Separators go between rows and not after the last: 3 rows get 2.
            if (separators_ && r < rows - 1) {
                auto* sep = new QWidget(card);
                sep->setFixedHeight(1);
                setBackgroundColor(sep, Color::separator());
                cardLayout->addWidget(sep);
            }
            // rowWidgets_ and cells_ grow together and must stay parallel, as reloadRows uses one
            // bounds check for both.
            rowWidgets_[size_t(s)].push_back(cw);
            cells_[size_t(s)].push_back(cell);
        }
        // An empty section keeps its bare card without the margins, so sectionCards_ still has one
        // entry per section.
        if (inset && rows > 0) {
            auto* wrap = new QWidget;
            auto* wl = new QHBoxLayout(wrap);
            wl->setContentsMargins(20, 0, 20, 0);
            wl->addWidget(card);
            // The filter is a child of the card and goes with it. It is installed before the card
            // is laid out, so the first resize already sets the mask.
            card->installEventFilter(new RoundedCorners(card));
            layout_->addWidget(wrap);
        } else {
            layout_->addWidget(card);
        }
        sectionCards_.push_back(card);
        const QString footer = source_->titleForFooter(this, s);
        if (!footer.isEmpty()) {
            auto* l = new Label(footer);
            l->setObjectName(QStringLiteral("footer-%1").arg(s));
            l->setTextStyle(TextStyle::Footnote);
            l->setTextColor(Color::secondaryLabel());
            l->setNumberOfLines(0);
            l->setContentsMargins(inset ? 36 : 16, 6, 16, 8);
            layout_->addWidget(l);
        }
    }
    if (footer_) {
        layout_->addWidget(footer_);
        footer_->show();
    }
    // The background view takes part in the layout below the sections and is shown when there are
    // no rows at all, or whenever alwaysShowBackground is set.
    if (background_ && (totalRows == 0 || alwaysShowBackground)) {
        layout_->addWidget(background_, 1);
        background_->show();
    }
    layout_->addStretch(1);
    // Selection survives a reload only for rows that still exist.
    QList<IndexPath> keep;
    for (const IndexPath& ip : selected_)
        if (cellWidget(ip)) keep << ip;
    // Selection is kept by position, not by content: if row 0 is removed while row 2 is selected,
    // the row now at position 2 is the selected one. The new widgets start without highlight, so
    // it is applied again below.
    selected_ = keep;
    for (const IndexPath& ip : selected_)
        if (auto* cw = static_cast<CellWidget*>(cellWidget(ip))) cw->setHighlighted(true);
    // Styles are resolved before willDisplayCell, so a source's changes to a cell come last and
    // are not overwritten here.
    refreshStyle(contentWidget_);
    for (int s = 0; s < int(rowWidgets_.size()); ++s)
        for (int r = 0; r < int(rowWidgets_[size_t(s)].size()); ++r)
            source_->willDisplayCell(this, rowWidgets_[size_t(s)][size_t(r)], {s, r});
    fitContent();
    // Must follow fitContent, which updates the scroll range; setValue clamps to that range, so a
    // list that got shorter ends at its new bottom.
    verticalScrollBar()->setValue(scroll);
    emit reloaded();
}

void TableView::fitContent() {
    // The content takes the height its rows need now rather than a turn
    // later: a frame drawn before that would squeeze the new rows into the
    // old content height. Widgets added to a shown parent show only on the
    // next turn and count for no height until then.
    for (int i = 0; i < layout_->count(); ++i)
        if (QWidget* w = layout_->itemAt(i)->widget(); w && !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
    // QScrollArea resizes its content and updates the scroll bars on a LayoutRequest. sendEvent
    // handles it before returning, whereas a posted event would wait for the event loop.
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(this, &request);
}

// Returns nullptr for an index path outside the last build, so callers also use it to test whether
// a row exists. The entries are guarded pointers and turn null if a widget is destroyed.
QWidget* TableView::cellWidget(IndexPath ip) const {
    if (ip.section < 0 || ip.section >= int(rowWidgets_.size())) return nullptr;
    const auto& w = rowWidgets_[size_t(ip.section)];
    return ip.row >= 0 && ip.row < int(w.size()) ? w[size_t(ip.row)].data() : nullptr;
}

// Gives the cell data as last built, without asking the source again. The pointer is invalid after
// the next rebuild.
const TableCell* TableView::lastCell(IndexPath ip) const {
    if (ip.section < 0 || ip.section >= int(cells_.size())) return nullptr;
    const auto& c = cells_[size_t(ip.section)];
    return ip.row >= 0 && ip.row < int(c.size()) ? &c[size_t(ip.row)] : nullptr;
}

Switch* TableView::switchAt(IndexPath ip) const {
    QWidget* w = cellWidget(ip);
    return w ? w->findChild<Switch*>(QStringLiteral("cellSwitch")) : nullptr;
}

// Climbs from the widget through its parents until one is a row's cell, so a switch or button deep
// inside a cell finds its row. Null, or a widget outside the rows, gives nullopt.
std::optional<IndexPath> TableView::indexPathForWidget(const QWidget* w) const {
    for (; w; w = w->parentWidget())
        for (int s = 0; s < int(rowWidgets_.size()); ++s)
            for (int r = 0; r < int(rowWidgets_[size_t(s)].size()); ++r)
                if (rowWidgets_[size_t(s)][size_t(r)] == w) return IndexPath{s, r};
    return std::nullopt;
}

// In single selection the old highlight is removed before the list is cleared, since the list is
// what tells which cells to reset. The source is not told; that happens in tapRow.
void TableView::selectRow(IndexPath ip) {
    if (!cellWidget(ip)) return;
    if (!allowsMultipleSelection) {
        for (const IndexPath& old : selected_)
            if (auto* cw = static_cast<CellWidget*>(cellWidget(old))) cw->setHighlighted(false);
        selected_.clear();
    }
    if (!selected_.contains(ip)) selected_ << ip;
    static_cast<CellWidget*>(cellWidget(ip))->setHighlighted(true);
}

void TableView::deselectRow(IndexPath ip, bool) {
    selected_.removeAll(ip);
    if (auto* cw = static_cast<CellWidget*>(cellWidget(ip))) cw->setHighlighted(false);
}

std::optional<IndexPath> TableView::indexPathForSelectedRow() const {
    if (selected_.isEmpty()) return std::nullopt;
    // This is the row selected longest ago, not the topmost: selecting row 5 and then row 2 in
    // multiple selection returns row 5.
    return selected_.first();
}

QList<IndexPath> TableView::indexPathsForSelectedRows() const { return selected_; }

void TableView::scrollToRow(IndexPath ip) {
    if (QWidget* w = cellWidget(ip)) ensureWidgetVisible(w);
}

// In multiple selection a second tap takes the row out again; in single selection it stays
// selected. The source is told in both cases, and last, because its handler may rebuild the table.
void TableView::tapRow(IndexPath ip) {
    if (!cellWidget(ip)) return;
    if (allowsMultipleSelection && selected_.contains(ip)) deselectRow(ip);
    else selectRow(ip);
    source_->didSelectRow(this, ip);
}

// Asks the source anew at each call, leading actions first, so menus and titles follow its current
// state rather than that of the last build.
std::vector<RowAction> TableView::allActions(IndexPath ip) {
    std::vector<RowAction> out = source_->leadingActions(this, ip).actions;
    for (RowAction& a : source_->trailingActions(this, ip).actions) out.push_back(std::move(a));
    return out;
}

QStringList TableView::rowActionTitles(IndexPath ip) {
    QStringList out;
    for (const RowAction& a : allActions(ip)) out << a.title;
    return out;
}

// Runs the first action with this title, so of two equal titles the leading one wins. True means
// the title was found, even if the action has no handler; the completion result is ignored.
bool TableView::performRowAction(IndexPath ip, const QString& title) {
    if (!cellWidget(ip)) return false;
    for (RowAction& a : allActions(ip)) {
        if (a.title != title) continue;
        if (a.handler) a.handler([](bool) {});
        return true;
    }
    return false;
}

void TableView::showContextMenu(IndexPath ip, QPoint globalPos) {
    std::vector<MenuAction> entries;
    for (RowAction& a : allActions(ip)) {
        MenuAction m;
        m.title = a.title;
        m.symbol = a.symbol;
        m.destructive = a.style == RowAction::Style::Destructive;
        // The menu outlives this call because popup returns at once, so the handler is copied
        // rather than referenced from the temporary list.
        auto handler = a.handler;
        m.handler = [handler] {
            if (handler) handler([](bool) {});
        };
        entries.push_back(std::move(m));
    }
    for (MenuAction& m : source_->contextMenu(this, ip)) entries.push_back(std::move(m));
    // With no entries there is no popup, so a right click on a plain row does nothing visible.
    if (entries.empty()) return;
    QMenu* menu = buildMenu(entries, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

// ---- TableViewController ---------------------------------------------------

TableViewController::TableViewController(TableStyle style, QObject* parent) : ViewController(parent), style_(style) {}

void TableViewController::loadView() {
    table_ = new TableView(style_);
    table_->setDataSource(this);
    setView(table_);
}

// view() makes sure loadView has run and table_ is set; other methods that may run before loading
// should go through here.
TableView* TableViewController::tableView() {
    view();
    return table_;
}

// Fills the table's built-in model, although the table's data source is this controller.
// tableView() comes first because it creates table_, which the next line uses directly.
void TableViewController::setSections(std::vector<TableSection> sections) {
    tableView()->model().sections = std::move(sections);
    table_->reloadData();
}

void TableViewController::viewWillAppear(bool) {
    // Like the platform: the first appearance loads the rows.
    if (firstAppearance_) {
        firstAppearance_ = false;
        table_->reloadData();
    }
}

}  // namespace fw::ui
