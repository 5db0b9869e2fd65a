/*
 * Shows the project list in three forms, chosen by flags set before the page loads: a start page
 * with a welcome header and up to three recent projects, the full list with search and multiple
 * selection, and the trash. A background scan produces a listing; applyListing takes it on the
 * main queue if it answers the latest request, copies it into the members, filters it and redraws
 * when needed. The table callbacks build their rows from those members. The newest listing of each
 * kind also outlives its page, so a new page can show rows before its own scan ends.
 */
#include "App/Home/TessaryHome.h"

#include "App/Home/TessaryCreate.h"
#include "App/Home/TessaryProjectScan.h"
#include "App/Editor/EditorServices.h"
#include "App/Projects/ImportFlow.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/NavigationController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QVBoxLayout>

using namespace fw::ui;
using namespace fwk;

namespace {

// The last result of each kind of list (projects, trash): a page that
// appears shows it at once while its own scan runs.
TessaryProjectListing& lastListing(bool trash) {
    // Kept for the life of the process and used without a lock, so it may be touched on the main
    // thread only, as viewDidLoad and applyListing do.
    static TessaryProjectListing listings[2];
    return listings[trash ? 1 : 0];
}

// Case- and diacritic-insensitive form of a text for searching.
QString folded(const QString& text) {
    // Decomposition splits "é" into "e" and a combining accent, which the loop then drops, so
    // "Café" and "CAFE" both end as "cafe". Compatibility forms are unified too: a full-width "Ａ"
    // matches "a".
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing) out.append(c);
    return out.toCaseFolded();
}

}  // namespace

TessaryHome::TessaryHome(TableStyle style) : TableViewController(style) {}

TessaryHome::~TessaryHome() {
    *alive_ = false;
    // The observer's callback holds a plain pointer to this page, so it has to go before the page
    // does.
    if (foregroundObserver_) ShellRemoveObserver(foregroundObserver_);
}

// Reads trashMode and allProjects once to build the page, so both must be set before the view
// loads. Changing them later would leave the wrong title, buttons and header in place.
void TessaryHome::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    foregroundObserver_ = ShellObserve(fw::sys::kWillEnterForegroundNotification, [this](const QVariantMap&) { reloadProjects(); });
    tableView()->setRowHeight(76);
    setDefinesPresentationContext(true);
    tableView()->setDataSource(this);
    if (trashMode) {
        setTitle(QStringLiteral("项目回收站"));
    } else if (allProjects) {
        setTitle(QStringLiteral("全部项目"));
        projectSearch = new SearchController(this);
        projectSearch->obscuresBackground = false;
        projectSearch->hidesWhenScrolling = false;
        projectSearch->searchBar()->setPlaceholderText(QStringLiteral("搜索项目名称"));
        projectSearch->onUpdate = [this](SearchController*) { updateSearchResults(); };
        projectSearch->onDidDismiss = [this](SearchController*) { didDismissSearchController(); };
        navigationItem()->setSearchController(projectSearch);
        updateProjectActions();
    } else {
        setTitle(QStringLiteral("Lumbra"));
        navigationItem()->setBackButtonTitle(QStringLiteral("项目"));
        BarButtonItem* terminal = BarButtonItem::withSymbol(QStringLiteral("terminal"), [this] { openProjectTerminal(); });
        terminal->setAccessibilityLabel(QStringLiteral("选择项目打开 Linux 终端"));
        terminal->setAccessibilityIdentifier(QStringLiteral("home-linux-terminal"));
        navigationItem()->setRightBarButtonItem(terminal);
        navigationItem()->setLargeTitle(false);
        tableView()->setSeparatorsVisible(false);
        setBackgroundColor(view(), Color::systemBackground());
        welcome_ = makeWelcomeHeader();
        tableView()->setTableHeaderView(welcome_);
    }
    // Fills the rows from the previous scan of the same kind. Starting drawn_ here matters: when
    // the page's own scan brings the same result within a minute, applyListing leaves the table
    // alone.
    if (lastListing(trashMode).valid) {
        takeListing(lastListing(trashMode));
        applyProjectFilter();
        updateProjectActions();
        drawn_.start();
    }
    tableView()->reloadData();
}

QWidget* TessaryHome::makeWelcomeHeader() {
    auto* container = new QWidget();
    // A provisional size; viewDidLayoutSubviews sets the real height once the table's width is
    // known.
    container->resize(320, 300);
    auto* outer = new QVBoxLayout(container);
    outer->setContentsMargins(22, 8, 22, 4);
    QVBoxLayout* stack = Stack(container);
    stack->setSpacing(10);
    // The leading :: picks the helper function, since fw::ui, opened above, has a Label of its
    // own.
    QLabel* kicker = ::Label(QStringLiteral("[·]  LOCAL TESSARY"), true, 13);
    setTextColor(kicker, Gold());
    kicker->setFont(monospacedSystemFont(13, FontWeight::Semibold));
    stack->addWidget(kicker);
    stack->addWidget(::Label(QStringLiteral("下一个想法，\n从这里开始。"), true, 27));
    QLabel* line = ::Label(QStringLiteral("代码、工具链和你的项目，都在手边。"), false, 12);
    setTextColor(line, Color::secondaryLabel());
    stack->addWidget(line);
    QPushButton* create = ::Button(QStringLiteral("创建项目"), QStringLiteral("plus"), [this] { createProject(); }, true);
    setAccessibilityIdentifier(create, QStringLiteral("home-create"));
    stack->addWidget(create);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    QPushButton* open = ::Button(QStringLiteral("打开项目"), QStringLiteral("folder"), [this] { openProject(); }, false);
    setAccessibilityIdentifier(open, QStringLiteral("home-open"));
    row->addWidget(open, 1);
    stack->addLayout(row);
    outer->addStretch();
    return container;
}

void TessaryHome::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    ApplyTheme(this);
    // The toolbar belongs to the navigation controller and may still show another page's buttons.
    // If this page is in selection mode, updateProjectActions brings it back when the scan
    // returns.
    if (NavigationController* nav = navigationController()) nav->setToolbarHidden(true, false);
    // Scanning on each appearance picks up what was created, edited or deleted on the pages above.
    reloadProjects();
}

void TessaryHome::viewDidLayoutSubviews() {
    TableViewController::viewDidLayoutSubviews();
    if (!welcome_) return;
    const int width = tableView()->viewport()->width();
    // The header's wrapped texts need more height on a narrow screen, so the layout is asked for
    // its height at this width. A layout without such a dependency answers -1, and the size hint
    // is used instead.
    const int height = welcome_->layout()->heightForWidth(width) > 0 ? welcome_->layout()->heightForWidth(width)
                                                                      : welcome_->sizeHint().height();
    // The tolerance of one pixel ends the cycle: setting the height causes another layout pass,
    // which then finds nothing left to correct.
    if (std::abs(welcome_->height() - height) > 1 || std::abs(welcome_->width() - width) > 1)
        welcome_->setFixedHeight(height);
}

void TessaryHome::reloadProjects() {
    // Each request gets its own number, and applyListing accepts only the newest. If scans 4 and 5
    // overlap and 4 finishes last, 4 no longer equals reloadGeneration and its older result is
    // dropped.
    const quint64 generation = ++reloadGeneration;
    // Copied here so that the background job does not read the page's members.
    const bool trash = trashMode;
    // Screens are deleted on the main loop only, so a weak pointer checked
    // there drops the result of a page that went away meanwhile.
    QPointer<TessaryHome> self(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, generation, trash] {
        const TessaryProjectListing listing = TessaryScanProjects(trash);
        fw::DispatchQueue::main().async([self, generation, listing] {
            if (self) self->applyListing(generation, listing);
        });
    });
}

// Copies the same five parts that applyListing compares. A part added to one has to be added to
// the other, or its changes will not be drawn.
void TessaryHome::takeListing(const TessaryProjectListing& listing) {
    projectFileCounts = listing.counts;
    recent = listing.paths;
    saveDates = listing.dates;
    projectNames = listing.names;
    dynamicLibraries = listing.libraries;
}

// Prefers the name found by the scan and falls back to ProjectName for a path the listing has no
// name for. Searching uses this too, so it matches what the row shows.
QString TessaryHome::displayName(const QString& path) const {
    const auto it = projectNames.constFind(path);
    return it != projectNames.constEnd() ? *it : ProjectName(path);
}

void TessaryHome::applyListing(quint64 generation, const TessaryProjectListing& listing) {
    if (generation != reloadGeneration) return;
    lastListing(trashMode) = listing;
    // An unchanged result leaves the rows as they are for a minute (their
    // relative save times are then redrawn): redrawing a long list costs
    // the main thread far more than the scan that found it.
    const bool same = listing.paths == recent && listing.counts == projectFileCounts && listing.dates == saveDates &&
                      listing.names == projectNames && listing.libraries == dynamicLibraries;
    takeListing(listing);
    // Projects that have disappeared leave the selection, so the count on the delete button and
    // the paths behind it stay within the current list.
    QSet<QString> kept;
    for (const QString& path : listing.paths)
        if (selectedProjects.contains(path)) kept.insert(path);
    const bool selectionSame = kept == selectedProjects;
    selectedProjects = kept;
    applyProjectFilter();
    updateProjectActions();
    // The comparison above has to come before takeListing, which overwrites the old values. An
    // equal listing 20 seconds after the last draw changes nothing on screen; after 70 seconds the
    // rows are redrawn for their relative times.
    if (isViewLoaded() && (!same || !selectionSame || !drawn_.isValid() || drawn_.elapsed() > 60000)) {
        tableView()->reloadData();
        drawn_.start();
    }
    // Called for each accepted listing, even if nothing was redrawn, but not for an outdated one.
    if (onReloaded) onReloaded();
}

// Without a search field or text the whole list is visible. Otherwise name and search text are
// folded alike, and the matches keep the order of the scan. It has to run again whenever recent or
// the text changes.
void TessaryHome::applyProjectFilter() {
    const QString text = projectSearch ? projectSearch->text() : QString();
    if (text.isEmpty()) {
        visibleProjects = recent;
        return;
    }
    const QString needle = folded(text);
    visibleProjects.clear();
    for (const QString& path : recent)
        if (folded(displayName(path)).contains(needle)) visibleProjects << path;
}

// Does nothing outside the full list. The buttons are made anew each time because the delete
// caption carries the selected count and both enabled states depend on the lists. The title counts
// all projects, not just the search matches.
void TessaryHome::updateProjectActions() {
    if (!allProjects) return;
    setTitle(QStringLiteral("全部项目（%1）").arg(recent.size()));
    if (selectionMode) {
        navigationItem()->setRightBarButtonItems({new BarButtonItem(QStringLiteral("取消"), [this] { toggleSelection(); })});
        auto* all = new BarButtonItem(QStringLiteral("全选"), [this] { selectAllProjects(); });
        all->setEnabled(!visibleProjects.isEmpty());
        auto* remove = new BarButtonItem(QStringLiteral("删除（%1）").arg(selectedProjects.size()),
                                         [this] { deleteSelectedProjects(); });
        remove->setEnabled(!selectedProjects.isEmpty());
        remove->setTint(Color::systemRed());
        setToolbarItems({all, BarButtonItem::flexibleSpace(), remove}, true);
    } else {
        // From the right edge: "多选", then "回收站".
        navigationItem()->setRightBarButtonItems({new BarButtonItem(QStringLiteral("多选"), [this] { toggleSelection(); }),
                                                  new BarButtonItem(QStringLiteral("回收站"), [this] { showTrash(); })});
        setToolbarItems({}, true);
    }
    // The toolbar is shared by the pages of the stack. A scan may finish while another page is on
    // top, and this test keeps it from changing the bar there.
    if (NavigationController* nav = navigationController())
        if (nav->topViewController() == this) nav->setToolbarHidden(!selectionMode, true);
}

void TessaryHome::toggleSelection() {
    selectionMode = !selectionMode;
    // Cleared on entering and on leaving, so no selection carries over into the next round.
    selectedProjects.clear();
    updateProjectActions();
    tableView()->reloadData();
}

void TessaryHome::toggleProject(const QString& path) {
    if (selectedProjects.contains(path)) selectedProjects.remove(path);
    else selectedProjects.insert(path);
    updateProjectActions();
    tableView()->reloadData();
}

void TessaryHome::selectAllProjects() {
    // Adds the visible rows to what is already selected. Selecting all under one search and then
    // under another therefore gives the union, including rows the current search hides.
    for (const QString& path : visibleProjects) selectedProjects.insert(path);
    updateProjectActions();
    tableView()->reloadData();
}

void TessaryHome::showAllProjects() {
    auto* page = new TessaryHome(TableStyle::InsetGrouped);
    // Has to be set before the push, because viewDidLoad builds the page from it.
    page->allProjects = true;
    if (NavigationController* nav = navigationController()) nav->pushViewController(page, true);
}

void TessaryHome::showTrash() {
    auto* page = new TessaryHome(TableStyle::InsetGrouped);
    page->trashMode = true;
    if (NavigationController* nav = navigationController()) nav->pushViewController(page, true);
}

void TessaryHome::createProject() {
    if (NavigationController* nav = navigationController()) nav->pushViewController(new TessaryCreate(TableStyle::InsetGrouped), true);
}

// The filter runs first: the "全选" button and the table both read the visible list it produces.
void TessaryHome::updateSearchResults() {
    applyProjectFilter();
    updateProjectActions();
    tableView()->reloadData();
}

// A list with nothing to show still has one row, which cellForRow fills with a message. The start
// page stops at three: five projects give min(3, 5) = 3 rows.
int TessaryHome::numberOfRows(TableView*, int) {
    if (recent.isEmpty()) return 1;
    if (trashMode) return int(recent.size());
    if (allProjects) return visibleProjects.isEmpty() ? 1 : int(visibleProjects.size());
    return int(std::min<qsizetype>(3, recent.size()));
}

TableCell TessaryHome::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    const QStringList& shown = shownProjects();
    if (recent.isEmpty()) {
        cell.text = trashMode ? QStringLiteral("回收站为空") : QStringLiteral("创建第一个项目，或打开现有工程");
        cell.textFont = systemFont(13);
        cell.textColor = Color::secondaryLabel();
        cell.selectable = false;
        return cell;
    }
    // Reached when projects exist but the search matches none: numberOfRows then reports one row,
    // and row 0 is already past the end of the empty list.
    if (ip.row >= shown.size()) {
        const bool searching = projectSearch && !projectSearch->text().isEmpty();
        cell.text = searching ? QStringLiteral("没有匹配的项目") : QStringLiteral("本机还没有项目");
        cell.textColor = Color::secondaryLabel();
        cell.selectable = false;
        return cell;
    }
    const QString path = shown.at(ip.row);
    // The optional keeps an unknown save time apart from a real one; SavedTimeLabel receives the
    // empty case, and the accessibility text is then left out.
    const std::optional<QDateTime> date =
        saveDates.contains(path) ? std::optional<QDateTime>(saveDates.value(path)) : std::nullopt;
    cell.text = displayName(path);
    cell.textFont = systemFont(16, FontWeight::Medium);
    cell.detail = QStringLiteral("%1 · %2 个文件 · 最后保存 %3")
                      .arg(dynamicLibraries.contains(path) ? QStringLiteral("动态库") : QStringLiteral("插件工程"))
                      .arg(projectFileCounts.value(path))
                      .arg(SavedTimeLabel(date, QDateTime::currentDateTime()));
    cell.detailLines = 2;
    cell.detailFont = systemFont(11);
    cell.detailColor = Color::secondaryLabel();
    if (date) cell.accessibilityValue = QStringLiteral("最后保存 ") + date->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    cell.symbol = QStringLiteral("curlybraces.square");
    cell.imageTint = Gold();
    if (selectionMode) {
        cell.accessorySymbol = selectedProjects.contains(path) ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
        cell.accessoryTint = Gold();
    } else {
        cell.accessory = Accessory::DisclosureIndicator;
    }
    return cell;
}

// The full list has no header view, and 0.01 leaves it practically no space. The 38 has to agree
// with the fixed height set in viewForHeader.
double TessaryHome::heightForHeader(TableView*, int) { return allProjects ? 0.01 : 38; }

QWidget* TessaryHome::viewForHeader(TableView*, int) {
    if (allProjects) return nullptr;
    auto* header = new QWidget();
    header->setFixedHeight(38);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(22, 0, 22, 0);
    row->setSpacing(12);
    QLabel* label = ::Label(trashMode ? QStringLiteral("左滑恢复项目") : QStringLiteral("最近项目"), true, 12);
    setTextColor(label, Color::secondaryLabel());
    row->addWidget(label, 1, Qt::AlignVCenter);
    if (!trashMode) {
        auto* all = new QPushButton(QStringLiteral("全部项目 ›"));
        all->setFlat(true);
        all->setFont(systemFont(12, FontWeight::Medium));
        all->setFixedHeight(44);
        setTextColor(all, Gold());
        setAccessibilityLabel(all, QStringLiteral("全部项目"));
        setAccessibilityIdentifier(all, QStringLiteral("home-all-projects"));
        QObject::connect(all, &QPushButton::clicked, this, [this] { showAllProjects(); });
        row->addWidget(all, 0, Qt::AlignVCenter);
    }
    return header;
}

QString TessaryHome::titleForFooter(TableView*, int) {
    return trashMode ? QStringLiteral("回收站保留 7 天，到期后在下次打开软件时永久清理。左滑或点按可恢复。")
                     : QStringLiteral("左滑项目可分享 ZIP、编辑设置或删除。");
}

SwipeConfiguration TessaryHome::trailingActions(TableView*, IndexPath ip) {
    SwipeConfiguration config;
    // Outside the trash the first action is deletion, so a long swipe must not trigger it; the
    // button has to be tapped.
    config.performsFirstActionWithFullSwipe = false;
    const QStringList& shown = shownProjects();
    // The message rows have no project behind them, and in selection mode a row is only ticked, so
    // neither gets actions.
    if (selectionMode || recent.isEmpty() || ip.row >= shown.size()) return config;
    const QString path = shown.at(ip.row);
    QPointer<TessaryHome> weak(this);
    // Builds a button around a member function. It keeps the path rather than the row number, so a
    // reload between swipe and tap cannot redirect the action to another project.
    auto action = [weak, path](const QString& title, RowAction::Style style, const QString& symbol, const Color& colour,
                               void (TessaryHome::*operation)(const QString&)) {
        RowAction a;
        a.title = title;
        a.style = style;
        a.symbol = symbol;
        a.backgroundColor = colour;
        a.handler = [weak, path, operation](std::function<void(bool)> done) {
            // Reports back before the operation starts, as the operation may open a page or change
            // the rows. The answer is true whatever becomes of the operation.
            done(true);
            if (weak) (weak.data()->*operation)(path);
        };
        return a;
    };
    if (trashMode) {
        config.actions.push_back(action(QStringLiteral("恢复"), RowAction::Style::Normal, QString(), Color::systemGreen(),
                                        &TessaryHome::restoreProject));
        return config;
    }
    config.actions.push_back(action(QStringLiteral("删除"), RowAction::Style::Destructive, QStringLiteral("trash"), Color(),
                                    &TessaryHome::deleteProject));
    RowAction edit = action(QStringLiteral("编辑"), RowAction::Style::Normal, QStringLiteral("pencil"), Color::systemYellow(),
                            &TessaryHome::editProject);
    edit.imageAccessibilityLabel = QStringLiteral("编辑项目设置");
    config.actions.push_back(edit);
    // The typed pointer settles which shareProject is meant, should the name have several
    // overloads.
    void (TessaryHome::*share)(const QString&) = &TessaryHome::shareProject;
    config.actions.push_back(action(QStringLiteral("分享"), RowAction::Style::Normal, QStringLiteral("square.and.arrow.up"),
                                    Color::systemGreen(), share));
    return config;
}

void TessaryHome::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    const QStringList& shown = shownProjects();
    if (recent.isEmpty() || ip.row >= shown.size()) return;
    const QString path = shown.at(ip.row);
    // Selection is tested first, so a tap during a search also ticks the row while selection mode
    // is on.
    if (selectionMode) {
        toggleProject(path);
    } else if (trashMode) {
        restoreProject(path);
    } else if (projectSearch && projectSearch->isActive()) {
        // An active search is closed before the project opens. The path waits in pendingProject,
        // and didDismissSearchController, attached in viewDidLoad, is called after the search has
        // gone.
        pendingProject = path;
        projectSearch->setActive(false);
    } else {
        openSelectedProject(path);
    }
}

void TessaryHome::editProject(const QString& path) {
    // The settings page of the project, as the editor opens it.
    const auto& factory = TessaryServices().projectSettings;
    NavigationController* nav = navigationController();
    // Without a registered settings page or a navigation controller the tap has no effect.
    if (!factory || !nav) return;
    QPointer<TessaryHome> weak(this);
    // The settings page calls back here, and a fresh scan then updates names and dates. The weak
    // pointer covers a list that has been closed by then.
    nav->pushViewController(factory(path, [weak] {
                                if (weak) weak->reloadProjects();
                            }),
                            true);
}
