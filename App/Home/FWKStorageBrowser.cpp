/*
 * Lists one level of what a storage scan recorded and lets the user pick items for a cleanup that
 * is run elsewhere. loadItems reads the level with FWKStorageChildren on a background queue and
 * hands the rows back on the main queue; tapping a folder pushes another browser with the same
 * snapshot, selection and callback. Picks live in one shared map from path to item.
 * performSelection edits a copy of it in the background, stores the result on the main queue and
 * then calls changed. Toggling keeps a path and its ancestor from both being in the map, so sizes
 * can be summed without counting bytes twice.
 */
#include "App/Home/FWKStorageBrowser.h"

#include "App/Home/FWKStorage.h"
#include "App/Home/TessarySettings.h"
#include "App/Projects/DocumentStore.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Symbol.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QPointer>
#include <QToolButton>

using namespace fw::ui;

namespace {

// The added slash makes this a test on whole path components: "/D/ab" is not inside "/D/a", and a
// folder is not inside itself. The folder must be passed without a trailing slash, or nothing
// matches.
bool liesInside(const QString& path, const QString& folder) { return path.startsWith(folder + QLatin1Char('/')); }

// The path relative to the first of the summary's folders holding it.
QString shortPath(const QVariantMap& snapshot, const QString& path) {
    for (const char* key : {"documents", "library", "temporary"}) {
        // Trailing slashes are cut because liesInside and the +1 below both count on exactly one
        // separator. "/x/Documents/" becomes "/x/Documents", and "/x/Documents/a/b" is then shown
        // as "Documents/a/b". A folder missing from the summary reads as empty and is skipped.
        QString folder = snapshot.value(QString::fromLatin1(key)).toString();
        while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
        if (!folder.isEmpty() && liesInside(path, folder))
            return QStringLiteral("%1/%2").arg(QFileInfo(folder).fileName(), path.mid(folder.size() + 1));
    }
    return path;
}

}  // namespace

QVariantMap StorageDefinition(const QString& category) {
    for (const QVariant& row : Definitions())
        if (row.toMap().value(QStringLiteral("id")).toString() == category) return row.toMap();
    return {};
}

// A path is chosen when it is a key itself or lies below one, so picking a folder covers its
// contents without listing them. The reverse does not hold: a folder with only some of its
// contents picked is not chosen.
bool StorageChosenIn(const QString& path, const QVariantMap& map) {
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (it.key() == path || liesInside(path, it.key())) return true;
    return false;
}

void StorageToggleSelection(const QVariantMap& snapshot, const QString& category, const QVariantMap& item,
                            QVariantMap& map) {
    const QString p = item.value(QStringLiteral("path")).toString();
    if (!StorageChosenIn(p, map)) {
        // Picks inside p are dropped before p goes in, since p now covers them and keeping both
        // would count their bytes twice. keys() returns a separate list, so removing from the map
        // during the loop is fine.
        for (const QString& key : map.keys())
            if (liesInside(key, p)) map.remove(key);
        map.insert(p, item);
        return;
    }
    // p is chosen, either as its own key or through an ancestor. Its own key is just removed; an
    // ancestor has to be split into the parts that stay chosen.
    for (const QString& k : map.keys()) {
        if (k != p && !liesInside(p, k)) continue;
        map.remove(k);
        if (k == p) continue;
        // k was picked as a whole: keep everything under it but p.
        QString current = k;
        // Walks from k down to p, one folder per round, adding the siblings it passes. With "/D/a"
        // chosen and p = "/D/a/b/c", the first round adds "/D/a/x" and moves to "/D/a/b", the
        // second adds "/D/a/b/y" and reaches p, so x and y remain chosen and c does not.
        while (current != p) {
            const auto children = FWKStorageChildren(snapshot, category, current, nullptr);
            // k has already been removed, so when a folder can't be listed the walk ends and the
            // contents not yet reached are left unchosen.
            if (!children) break;
            QString next;
            for (const QVariant& c : *children) {
                const QString cp = c.toMap().value(QStringLiteral("path")).toString();
                if (cp == p || liesInside(p, cp)) next = cp;
                else map.insert(cp, c.toMap());
            }
            // None of the children leads to p, for instance because it has been removed from disk.
            // Without this exit current would stay the same and the loop would not end.
            if (next.isEmpty()) break;
            current = next;
        }
    }
}

QToolButton* StorageMarkButton(const QString& symbol, const Color& tint, std::function<void()> action) {
    auto* button = new QToolButton();
    button->setAutoRaise(true);
    button->setFixedSize(44, 44);
    button->setIconSize(QSize(22, 22));
    setSymbol(button, symbol, 22);
    setTintColor(button, tint);
    setTextColor(button, tint);
    // The button is also the context object, so the connection goes away with it when the row is
    // rebuilt. An empty action is allowed and makes the tap do nothing.
    QObject::connect(button, &QToolButton::clicked, button, [action] {
        if (action) action();
    });
    return button;
}

FWKStorageBrowser* StorageBrowser(const QVariantMap& summary, const QString& category,
                                  const std::optional<QString>& directory, StorageSelection selection,
                                  std::function<void()> changed) {
    auto* page = new FWKStorageBrowser(TableStyle::InsetGrouped);
    page->snapshot = summary;
    page->category = category;
    page->directory = directory;
    // Normally the caller's map is shared, so each level edits the same picks. A null selection
    // gets a private map, and the picks then reach only the levels pushed from this page.
    page->selection = selection ? selection : std::make_shared<QVariantMap>();
    page->changed = std::move(changed);
    return page;
}

FWKStorageBrowser::FWKStorageBrowser(TableStyle style) : TableViewController(style) {}

void FWKStorageBrowser::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
    if (directory) setTitle(fwk::FWKDocumentDisplayName(*directory));
    else {
        const QString name = StorageDefinition(category).value(QStringLiteral("name")).toString();
        setTitle(name.isEmpty() ? QStringLiteral("文件明细") : name);
    }
    tableView()->setRowHeight(62);
    // The button is installed before loadItems runs, because updateBarButton looks it up in the
    // navigation item to disable it during loading. Categories that are neither cleanable nor
    // "linux" get no button, and "linux" gets one only when an environment page is available.
    if (Clearable(category))
        navigationItem()->setRightBarButtonItem(new BarButtonItem(QStringLiteral("全选"), [this] { selectAll(); }));
    else if (category == QLatin1String("linux") && TessaryLinuxEnvironmentPage())
        navigationItem()->setRightBarButtonItem(new BarButtonItem(QStringLiteral("环境管理"), [this] { manageLinux(); }));
    loadItems();
}

// A deeper level may have changed the shared selection, so the marks are drawn again when the user
// comes back.
void FWKStorageBrowser::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    tableView()->reloadData();
}

void FWKStorageBrowser::updateBarButton() {
    const QList<BarButtonItem*> right = navigationItem()->rightBarButtonItems();
    if (right.isEmpty()) return;
    // Select-all needs loaded rows to work on, while the Linux button opens a separate page and
    // stays usable with an empty list. Both are off while a listing or a selection change is
    // running.
    right.first()->setEnabled(!loading && !selecting &&
                              (category == QLatin1String("linux") || (Clearable(category) && !items.isEmpty())));
}

void FWKStorageBrowser::loadItems() {
    loading = true;
    auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium);
    spinner->startAnimating();
    tableView()->alwaysShowBackground = true;
    tableView()->setBackgroundView(spinner);
    updateBarButton();
    QPointer<FWKStorageBrowser> self(this);
    // The worker gets copies and does not read the page's members. The page pointer is only
    // checked and used after the hop back to the main queue, as the page may be gone by then.
    const QVariantMap summary = snapshot;
    const QString cat = category;
    const std::optional<QString> dir = directory;
    fw::DispatchQueue::global(fw::QoS::Utility).async([self, summary, cat, dir] {
        fw::Error error;
        const auto listed = FWKStorageChildren(summary, cat, dir, &error);
        const QVariantList result = listed ? *listed : QVariantList();
        fw::DispatchQueue::main().async([self, result, error] {
            if (!self) return;
            self->loading = false;
            self->items = result;
            // A failed listing leaves the rows empty and shows its error message here in place of
            // the "nothing to clean" text.
            auto* label = new fw::ui::Label(error.isNull() ? QStringLiteral("没有可清理文件") : error.message);
            label->setNumberOfLines(0);
            label->setAlignment(Qt::AlignCenter);
            label->setTextColor(Color::secondaryLabel());
            self->tableView()->alwaysShowBackground = false;
            self->tableView()->setBackgroundView(label);
            self->updateBarButton();
            self->tableView()->reloadData();
        });
    });
}

bool FWKStorageBrowser::chosen(const QString& path) const { return selection && StorageChosenIn(path, *selection); }

TableCell FWKStorageBrowser::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap item = items.value(ip.row).toMap();
    const QString path = item.value(QStringLiteral("path")).toString();
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    cell.text = QStringLiteral("%1 · %2").arg(fwk::FWKDocumentDisplayName(path), Bytes(item.value(QStringLiteral("bytes")).toULongLong()));
    cell.textFont = preferredFont(TextStyle::Subheadline);
    cell.textElide = Qt::ElideMiddle;
    cell.detail = shortPath(snapshot, path);
    cell.symbol = item.value(QStringLiteral("directory")).toBool() ? QStringLiteral("folder") : QStringLiteral("doc");
    const bool directoryRow = item.value(QStringLiteral("directory")).toBool();
    // Cleanable categories build their own row so the round mark can be a separate tap target: the
    // mark picks the whole item, while a tap elsewhere goes to didSelectRow.
    if (Clearable(category)) {
        const bool on = chosen(path);
        cell.accessibilityLabel = QFileInfo(path).fileName() + QStringLiteral("，选择或取消");
        cell.accessibilityValue = on ? QStringLiteral("已选择") : QStringLiteral("未选择");
        // The round mark at the trailing side is the row's picker.
        auto* content = makeStack(Qt::Horizontal, 12, QMargins(16, 6, 8, 6));
        QBoxLayout* row = stackLayout(content);
        auto* image = new ImageView(cell.symbol, 22);
        row->addWidget(image, 0, Qt::AlignVCenter);
        auto* texts = makeStack(Qt::Vertical, 2);
        auto* title = new fw::ui::Label(cell.text);
        title->setFont(*cell.textFont);
        title->setLineBreakMode(Qt::ElideMiddle);
        // An ignored width hint lets a long name shrink and be elided in the middle instead of
        // pushing the mark out of the row.
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* detail = new fw::ui::Label(cell.detail);
        detail->setTextStyle(TextStyle::Caption1);
        detail->setTextColor(Color::secondaryLabel());
        detail->setLineBreakMode(Qt::ElideMiddle);
        detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        stackLayout(texts)->addWidget(title);
        stackLayout(texts)->addWidget(detail);
        row->addWidget(texts, 1);
        QPointer<FWKStorageBrowser> self(this);
        // The closure holds its own copy of the item, so it does not depend on the row index or on
        // items staying unchanged.
        QToolButton* mark = StorageMarkButton(on ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"),
                                              Color::systemBlue(), [self, item] {
                                                  if (self) self->toggle(item);
                                              });
        mark->setObjectName(QStringLiteral("choose-") + QFileInfo(path).fileName());
        mark->setAccessibleName(cell.accessibilityLabel);
        row->addWidget(mark, 0, Qt::AlignVCenter);
        cell.content = content;
    } else if (directoryRow) {
        cell.accessory = Accessory::DisclosureIndicator;
    }
    return cell;
}

QString FWKStorageBrowser::titleForFooter(TableView*, int) {
    return Clearable(category) ? QStringLiteral("点击目录查看内部文件，右侧圆圈选择整项。返回后确认清理。")
                               : QStringLiteral("这里只查看实际目录与大小。Linux 文件系统可通过环境管理删除；程序包不能从运行中的软件删除。");
}

void FWKStorageBrowser::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    const QVariantMap item = items.value(ip.row).toMap();
    if (item.value(QStringLiteral("directory")).toBool()) {
        // The next level gets the same selection pointer and the same callback, so a pick made at
        // depth reaches the storage page directly.
        if (NavigationController* nav = navigationController())
            nav->pushViewController(
                StorageBrowser(snapshot, category, item.value(QStringLiteral("path")).toString(), selection, changed), true);
        return;
    }
    // A file in a cleanable category is toggled by a tap anywhere on its row; in the others the
    // tap does nothing more.
    if (Clearable(category)) toggle(item);
}

// Runs a change off the main queue, since splitting a chosen folder may have to list directories.
// The finished copy replaces the whole map, so a second change started here meanwhile would
// overwrite the first; the selecting flag turns it away.
void FWKStorageBrowser::performSelection(std::function<void(QVariantMap&)> change) {
    if (selecting) return;
    selecting = true;
    updateBarButton();
    auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium);
    spinner->startAnimating();
    navigationItem()->setTitleView(spinner);
    QPointer<FWKStorageBrowser> self(this);
    QVariantMap copy = selection ? *selection : QVariantMap();
    fw::DispatchQueue::global(fw::QoS::Utility).async([self, copy, change]() mutable {
        change(copy);
        fw::DispatchQueue::main().async([self, copy] {
            if (!self) return;
            // The new picks are stored before changed runs, because the callback recomputes totals
            // from this shared map. If the page is gone by now, the change is dropped.
            if (self->selection) *self->selection = copy;
            self->selecting = false;
            self->navigationItem()->setTitleView(nullptr);
            self->updateBarButton();
            self->tableView()->reloadData();
            if (self->changed) self->changed();
        });
    });
}

void FWKStorageBrowser::toggle(const QVariantMap& item) {
    const QVariantMap summary = snapshot;
    const QString cat = category;
    performSelection([summary, cat, item](QVariantMap& map) { StorageToggleSelection(summary, cat, item, map); });
}

void FWKStorageBrowser::selectAll() {
    const QVariantMap summary = snapshot;
    const QString cat = category;
    const QVariantList level = items;
    performSelection([summary, cat, level](QVariantMap& map) {
        // The state is settled before the first toggle. With a, b and c listed and only b chosen,
        // all is false, so a and c are flipped and b is left alone; at the next tap all is true
        // and the three are cleared.
        bool all = true;
        for (const QVariant& v : level) all = all && StorageChosenIn(v.toMap().value(QStringLiteral("path")).toString(), map);
        for (const QVariant& v : level) {
            // Looked up again for each row, as an earlier toggle may have split a chosen parent
            // into separate keys for the rows still to come.
            const bool on = StorageChosenIn(v.toMap().value(QStringLiteral("path")).toString(), map);
            if (on == all) StorageToggleSelection(summary, cat, v.toMap(), map);
        }
    });
}

void FWKStorageBrowser::manageLinux() {
    // The factory is asked for again at the tap and may be empty, and it may also return no page;
    // in both cases nothing is pushed.
    const TessaryPageFactory make = TessaryLinuxEnvironmentPage();
    if (!make) return;
    if (NavigationController* nav = navigationController())
        if (ViewController* page = make()) nav->pushViewController(page, true);
}
