/*
 * Shows how much space the app uses by category, collects what the user wants removed, and runs
 * the cleanup. A scan runs on a serial queue and posts partial summaries to the main queue, then a
 * final one that replaces the snapshot and clears the picks. Whole categories are held in selected
 * and single items in selectedItems, the map shared with the browser pages. The bottom button
 * leads through confirm to clean, which deletes on a background queue under a write lease and then
 * scans again. The working flag blocks new scans and picks while either job runs; cleaning marks
 * the cleanup alone.
 */
#include "App/Home/FWKStoragePage.h"

#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/Home/FWKStorage.h"
#include "App/Home/HVIncoming.h"
#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace fw::ui;

namespace {

// Settings key of the last finished summary, kept without its entries and folder paths. It only
// fills the page until the scan started at the same time reports.
const QString kCache = QStringLiteral("StorageDisplaySummary-v1");

// One queue serves all pages, so scans started by two of them run one after the other. The queue
// is created on first use and is not destroyed.
fw::SerialQueue& scanQueue() {
    static auto* queue = new fw::SerialQueue(QStringLiteral("com.brantlow.storage.scan"));
    return *queue;
}

// An id without a short title gives an empty string, and cellForRow then uses the name from the
// category table. description works the same way and falls back to the impact text.
QString shortTitle(const QString& id) {
    static const QMap<QString, QString> titles{
        {"attachments", "AI 附件"}, {"backups", "修改备份"}, {"builds", "构建文件"}, {"cache", "SDK 与缓存"},
        {"exports", "头文件 ZIP"}, {"headers", "导出头文件"}, {"ipa", "IPA 导入副本"}, {"temporary", "过期临时文件"}};
    return titles.value(id);
}

QString description(const QString& id) {
    static const QMap<QString, QString> texts{
        {"application", "保留程序、编译器与内置资源"}, {"attachments", "删除参考副本，聊天记录保留"},
        {"backups", "保留撤回备份与操作审查记录"},     {"builds", "删除产物和日志，项目源码保留"},
        {"cache", "清理后自动生成，首次构建稍慢"},     {"exports", "删除导出 ZIP，分享时需重新生成"},
        {"headers", "删除头文件，需原 IPA 重新导出"},  {"ipa", "删除本机副本，后续需重新添加"},
        {"linux", "当前 Linux 文件与工具，点击查看或管理"}, {"other", "点击查看实际目录与大小，避免误删未知数据"},
        {"projects", "保留项目源码与全部 Git 历史"},   {"sessions", "保留消息、图片与已发送文本"},
        {"temporary", "仅删除超过 24 小时的临时文件"}, {"trash", "永久删除回收站项目，结束恢复期"}};
    return texts.value(id);
}

// The cleanable check comes first, so a kept category gets the "keep" badge whatever its id. A
// cleanable id not named here falls through to the green low-importance badge. Both output
// pointers are written on each path and must not be null.
void badgeOf(const QString& id, bool clearable, QString* badge, Color* tint) {
    if (!clearable) {
        *badge = QStringLiteral("保留");
        *tint = Color::secondaryLabel();
    } else if (id == QLatin1String("trash")) {
        *badge = QStringLiteral("永久删除");
        *tint = Color::systemRed();
    } else if (id == QLatin1String("headers") || id == QLatin1String("ipa") || id == QLatin1String("attachments")) {
        *badge = QStringLiteral("重要文件");
        *tint = Color::systemOrange();
    } else if (id == QLatin1String("builds") || id == QLatin1String("exports")) {
        *badge = QStringLiteral("建议保留");
        *tint = Color::systemBlue();
    } else {
        *badge = QStringLiteral("低重要性");
        *tint = Color::systemGreen();
    }
}

// True while an AI run, a header dump or a build is active. clean asks twice: once on the main
// queue for a quick refusal, and again on the worker once it holds the lease.
bool busy() { return hvai::HVAIHasLiveRuns() || HVAIClassDumpIsActive() || fwk::FWKGitLease::hasActiveBuilds(); }

}  // namespace

// Stands in for a summary before there is one. The rows come from the category table, so the page
// has its final layout at once; pending makes their sizes read as "being counted", and zero bytes
// keep them from being opened.
QVariantMap FWKStoragePlaceholder() {
    QVariantList groups;
    for (const QVariant& row : Definitions()) {
        QVariantMap g = row.toMap();
        g[QStringLiteral("bytes")] = QVariant::fromValue<qulonglong>(0);
        g[QStringLiteral("pending")] = true;
        groups.append(g);
    }
    return {{QStringLiteral("groups"), groups}, {QStringLiteral("pending"), true}};
}

FWKStoragePage* FWKStorageController() { return new FWKStoragePage(); }

FWKStoragePage::FWKStoragePage() { setTitle(QStringLiteral("存储空间")); }

void FWKStoragePage::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    tableView = new TableView(TableStyle::InsetGrouped);
    tableView->setDataSource(this);
    // The table takes the spare height, so the button bar keeps its own size at the bottom and
    // does not scroll away.
    layout->addWidget(tableView, 1);
    auto* bar = new QWidget();
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(24, 8, 24, 12);
    cleanButton = new QPushButton();
    cleanButton->setObjectName(QStringLiteral("storage.clean"));
    cleanButton->setMinimumHeight(50);
    cleanButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: #ff3b30; color: white; border-radius: 25px; padding: 14px 20px; font-weight: 600; }"
        "QPushButton:disabled { background: rgba(255,59,48,0.35); color: rgba(255,255,255,0.7); }"));
    // The same button starts and stops a cleanup; confirm decides by the cleaning flag.
    connect(cleanButton, &QPushButton::clicked, this, [this] { confirm(); });
    barLayout->addWidget(cleanButton);
    layout->addWidget(bar);
    setView(root);
}

void FWKStoragePage::viewDidLoad() {
    ViewController::viewDidLoad();
    ApplyTheme(this);
    selected.clear();
    selectedItems->clear();
    auto* refresh = new BarButtonItem(QString(), [this] { scan(); });
    refresh->setSymbol(QStringLiteral("arrow.clockwise"));
    refresh->setAccessibilityLabel(QStringLiteral("刷新"));
    // Must be set before scan runs, since updateButton finds the refresh button in the navigation
    // item and disables it during the scan.
    navigationItem()->setRightBarButtonItem(refresh);
    const QVariant cached = ShellDefaultsValue(kCache);
    // A stored value is used only if it is a map with a list of groups; anything else falls back
    // to the placeholder. The cached copy has no entries to delete, which does no harm because
    // scan sets working at once and picks are refused until the full summary arrives.
    if (cached.typeId() == QMetaType::QVariantMap && cached.toMap().value(QStringLiteral("groups")).typeId() == QMetaType::QVariantList)
        snapshot = cached.toMap();
    else
        snapshot = FWKStoragePlaceholder();
    reload();
    scan();
}

void FWKStoragePage::reload() {
    if (tableView) tableView->reloadData();
}

void FWKStoragePage::scan() {
    // Covers a cleanup as well as another scan, as clean sets the same flag. A refused request is
    // dropped, not queued.
    if (working) return;
    working = true;
    updateButton();
    const QString documents = fw::AppPaths::documents();
    const QString library = fw::AppPaths::library();
    const QString temporary = fw::AppPaths::tmp();
    const QString bundle = fw::AppPaths::bundleRoot();
    QPointer<FWKStoragePage> self(this);
    scanQueue().async([self, documents, library, temporary, bundle] {
        // Partial summaries replace the snapshot so sizes fill in as they are measured. The
        // working flag stays set meanwhile, so the user can't pick from an unfinished list. The
        // page pointer is passed through the worker but used only on the main queue.
        const QVariantMap summary = StorageScan(documents, library, temporary, bundle, [self](const QVariantMap& partial) {
            fw::DispatchQueue::main().async([self, partial] {
                if (!self) return;
                self->snapshot = partial;
                self->reload();
            });
        });
        fw::DispatchQueue::main().async([self, summary] {
            if (!self) return;
            QVariantMap cache = summary;
            // Only the display data goes into the settings. The snapshot kept in memory retains
            // the entries and the folder paths, which the browser and the cleanup need.
            for (const char* key : {"entries", "documents", "library", "temporary", "bundle"}) cache.remove(QString::fromLatin1(key));
            ShellSetDefaultsValue(kCache, cache);
            self->snapshot = summary;
            self->working = false;
            // Earlier picks carry paths and sizes from the old summary, so they are dropped with
            // it. The item map is emptied in place and not replaced, because browser pages hold
            // the same pointer.
            self->selected.clear();
            self->selectedItems->clear();
            self->reload();
            self->updateButton();
        });
    });
}

// Filters the summary's groups in their own order. numberOfRows and groupAt both go through here,
// so a row number means the same group in each.
QVariantList FWKStoragePage::groups(bool clearable) const {
    QVariantList list;
    for (const QVariant& g : snapshot.value(QStringLiteral("groups")).toList())
        if (g.toMap().value(QStringLiteral("clear")).toBool() == clearable) list.append(g);
    return list;
}

// Adds whole categories and single items. They don't overlap: choosing a category removes its
// items from the map, and opening a chosen category turns it into items. With a 300-byte category
// chosen and a 200-byte item picked in another, the result is 500.
quint64 FWKStoragePage::selectedBytes() const {
    quint64 total = 0;
    for (const QVariant& g : snapshot.value(QStringLiteral("groups")).toList())
        if (selected.contains(g.toMap().value(QStringLiteral("id")).toString())) total += g.toMap().value(QStringLiteral("bytes")).toULongLong();
    for (const QVariant& item : *selectedItems) total += item.toMap().value(QStringLiteral("bytes")).toULongLong();
    return total;
}

void FWKStoragePage::updateButton() {
    if (!cleanButton) return;
    const quint64 bytes = selectedBytes();
    // cleaning is tested before working because both are set during a cleanup, and the button must
    // then offer to stop.
    if (cleaning) cleanButton->setText(QStringLiteral("停止清理（当前项完成后）"));
    else if (working) cleanButton->setText(QStringLiteral("正在统计…"));
    else cleanButton->setText(QStringLiteral("清理所选 · %1").arg(Bytes(bytes)));
    // During a cleanup the button stays enabled as the stop control. Otherwise it needs a finished
    // scan and more than zero bytes, so choosing only empty categories leaves it disabled.
    cleanButton->setEnabled(cleaning || (!working && bytes > 0));
    const QList<BarButtonItem*> right = navigationItem()->rightBarButtonItems();
    if (!right.isEmpty()) right.first()->setEnabled(!working);
}

// Gives one of three symbols: a check for a whole category, a minus when single items of it are
// picked, a plain circle for none. A category whose items have all been picked one by one still
// shows the minus. confirm and cellForRow compare these strings to learn the state, so a changed
// name has to be changed there too.
QString FWKStoragePage::markOf(const QString& id) const {
    if (selected.contains(id)) return QStringLiteral("checkmark.circle.fill");
    for (const QVariant& item : *selectedItems)
        if (item.toMap().value(QStringLiteral("category")).toString() == id) return QStringLiteral("minus.circle.fill");
    return QStringLiteral("circle");
}

void FWKStoragePage::toggleCategory(const QString& id) {
    if (working) return;
    // remove reports whether the whole category was chosen. A chosen category ends up empty, while
    // an empty or partly picked one ends up chosen as a whole, with its single items dropped so
    // they are not counted twice.
    const bool was = selected.remove(id);
    for (const QString& key : selectedItems->keys())
        if (selectedItems->value(key).toMap().value(QStringLiteral("category")).toString() == id) selectedItems->remove(key);
    if (!was) selected.insert(id);
    reload();
    updateButton();
}

int FWKStoragePage::numberOfRows(TableView*, int section) {
    // Section 0 has the two overview rows, for the device and for the app; section 1 lists the
    // cleanable groups and section 2 the kept ones.
    if (section == 0) return 2;
    return int(groups(section == 1).size());
}

QString FWKStoragePage::titleForHeader(TableView*, int section) {
    static const QStringList headers{QStringLiteral("空间概览"), QStringLiteral("选择清理内容"), QStringLiteral("保留内容")};
    return headers.value(section);
}

QString FWKStoragePage::titleForFooter(TableView*, int section) {
    static const QStringList footers{QStringLiteral("含程序及本机数据，占用估算可能与系统统计略有差异。"),
                                     QStringLiteral("选择需要清理的内容，重要文件请先导出。"),
                                     QStringLiteral("源码、Git 历史、会话与认证信息保留。")};
    return footers.value(section);
}

// A row past the end gives an empty map, which cellForRow and didSelectRow read as an empty id and
// zero bytes.
QVariantMap FWKStoragePage::groupAt(IndexPath ip) const { return groups(ip.section == 1).value(ip.row).toMap(); }

TableCell FWKStoragePage::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    if (ip.section == 0) {
        cell.style = CellStyle::Subtitle;
        cell.selectable = false;
        cell.textFont = preferredFont(TextStyle::Body);
        cell.detailFont = preferredFont(TextStyle::Footnote);
        cell.textLines = 0;
        cell.detailLines = 0;
        if (ip.row == 0) {
            cell.text = QStringLiteral("本机存储空间");
            cell.symbol = QStringLiteral("internaldrive");
            const quint64 total = snapshot.value(QStringLiteral("deviceTotal")).toULongLong();
            const quint64 free = snapshot.value(QStringLiteral("deviceFree")).toULongLong();
            // The counts are unsigned, so the used space is computed only when free is below
            // total: 128 in total with 40 free gives 88, while free above total gives 0 instead of
            // wrapping to a huge number. A total of zero is taken as not yet known.
            cell.detail = total == 0 ? QStringLiteral("正在读取本机容量…")
                                     : QStringLiteral("已用 %1 / 共 %2\n可用 %3")
                                           .arg(Bytes(free < total ? total - free : 0), Bytes(total), Bytes(free));
        } else {
            cell.text = QStringLiteral("Lumbra 占用");
            cell.symbol = QStringLiteral("app.fill");
            // A placeholder or unfinished summary is marked pending, and its total is not shown as
            // if it were the result.
            cell.detail = QStringLiteral("%1 · 含程序与内置工具链")
                              .arg(snapshot.value(QStringLiteral("pending")).toBool()
                                       ? QStringLiteral("统计中")
                                       : Bytes(snapshot.value(QStringLiteral("total")).toULongLong()));
        }
        return cell;
    }
    const bool clearable = ip.section == 1;
    const QVariantMap g = groupAt(ip);
    const QString id = g.value(QStringLiteral("id")).toString();
    const quint64 bytes = g.value(QStringLiteral("bytes")).toULongLong();
    QString title = shortTitle(id);
    if (title.isEmpty()) title = g.value(QStringLiteral("name")).toString();
    // Each group has its own pending mark, so sizes already measured can appear while others are
    // still being counted.
    const QString size = g.value(QStringLiteral("pending")).toBool() ? QStringLiteral("统计中") : Bytes(bytes);
    QString text = description(id);
    if (text.isEmpty()) text = g.value(QStringLiteral("impact")).toString();
    QString badge;
    Color tint;
    badgeOf(id, clearable, &badge, &tint);

    // The mark button is 44 points wide around a 22-point icon, which leaves 11 points of blank on
    // each side. A left margin of 2 therefore puts the icon at 13, close to the 16 used in rows
    // without a mark.
    auto* content = makeStack(Qt::Horizontal, 12, QMargins(clearable ? 2 : 16, 10, clearable ? 8 : 40, 10));
    QBoxLayout* row = stackLayout(content);
    if (clearable) {
        const QString mark = markOf(id);
        QPointer<FWKStoragePage> self(this);
        // The closure captures the id and not the row, so it still means the same category after a
        // reload. An empty category gets a grey mark but can be tapped.
        QToolButton* toggle = StorageMarkButton(mark, bytes > 0 ? Color::systemBlue() : Color::tertiaryLabel(), [self, id] {
            if (self) self->toggleCategory(id);
        });
        toggle->setObjectName(QStringLiteral("toggle-") + id);
        toggle->setAccessibleName(g.value(QStringLiteral("name")).toString() + QStringLiteral("，全选或取消"));
        row->addWidget(toggle, 0, Qt::AlignVCenter);
    }
    auto* image = new ImageView(g.value(QStringLiteral("symbol")).toString(), 22);
    image->setTint(tint);
    row->addWidget(image, 0, Qt::AlignVCenter);
    auto* texts = makeStack(Qt::Vertical, 5);
    auto* line = makeStack(Qt::Horizontal, 6);
    auto* titleLabel = new fw::ui::Label(title);
    titleLabel->setTextStyle(TextStyle::Subheadline);
    titleLabel->setLineBreakMode(Qt::ElideMiddle);
    stackLayout(line)->addWidget(titleLabel);
    auto* badgeLabel = new fw::ui::Label(QStringLiteral("  %1  ").arg(badge));
    badgeLabel->setFixedFont(10, FontWeight::Medium);
    badgeLabel->setFixedHeight(18);
    // A style sheet needs concrete numbers, so the tint is resolved to its dark variant here. The
    // text uses it at full strength and the background at 13 percent.
    const QColor c = tint.resolved(InterfaceStyle::Dark);
    badgeLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.13); border-radius: 4px; }")
                                  .arg(c.name())
                                  .arg(c.red())
                                  .arg(c.green())
                                  .arg(c.blue()));
    stackLayout(line)->addWidget(badgeLabel);
    stackLayout(line)->addStretch(1);
    stackLayout(texts)->addWidget(line);
    auto* descriptionLabel = new fw::ui::Label(text);
    descriptionLabel->setTextStyle(TextStyle::Caption2);
    descriptionLabel->setTextColor(Color::secondaryLabel());
    descriptionLabel->setNumberOfLines(2);
    stackLayout(texts)->addWidget(descriptionLabel);
    row->addWidget(texts, 1);
    auto* sizeLabel = new fw::ui::Label(size);
    sizeLabel->setTextStyle(TextStyle::Footnote);
    sizeLabel->setTextColor(Color::secondaryLabel());
    row->addWidget(sizeLabel, 0, Qt::AlignVCenter);
    if (!clearable) {
        auto* lock = new ImageView(QStringLiteral("lock.fill"), 14);
        lock->setTint(Color::tertiaryLabel());
        row->addWidget(lock, 0, Qt::AlignVCenter);
    }
    cell.content = content;
    cell.accessory = Accessory::DisclosureIndicator;
    // A row with nothing in it, or not measured yet, can't be opened.
    cell.selectable = bytes > 0;
    cell.accessibilityIdentifier = QStringLiteral("storage.") + id;
    cell.accessibilityLabel = QStringLiteral("%1，%2，%3，%4").arg(g.value(QStringLiteral("name")).toString(), size, badge, text);
    if (clearable) {
        // The spoken state comes from the same function as the drawn mark, so the two agree.
        const QString mark = markOf(id);
        cell.accessibilityValue = mark == QLatin1String("checkmark.circle.fill") ? QStringLiteral("已选择")
                                  : mark == QLatin1String("minus.circle.fill")  ? QStringLiteral("部分选择")
                                                                                : QStringLiteral("未选择");
    } else {
        cell.accessibilityValue = QStringLiteral("保留");
    }
    return cell;
}

void FWKStoragePage::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    // Opening is refused while working, because a partial summary is not a sound base for picks
    // and the end of the scan would clear them.
    if (ip.section == 0 || working) return;
    const QString id = groupAt(ip).value(QStringLiteral("id")).toString();
    // A category chosen as a whole is turned into one pick per recorded entry before its browser
    // opens. The browser only knows the item map, so this is what shows the entries as chosen and
    // lets the user take single ones out.
    if (selected.remove(id)) {
        for (const QVariant& v : snapshot.value(QStringLiteral("entries")).toList())
            if (v.toMap().value(QStringLiteral("category")).toString() == id)
                selectedItems->insert(v.toMap().value(QStringLiteral("path")).toString(), v.toMap());
    }
    QPointer<FWKStoragePage> self(this);
    // The browser receives the item map by pointer and edits it directly. The callback redraws the
    // marks and the total here after each change, and does nothing once this page is gone.
    if (NavigationController* nav = navigationController())
        nav->pushViewController(StorageBrowser(snapshot, id, std::nullopt, selectedItems,
                                               [self] {
                                                   if (!self) return;
                                                   self->reload();
                                                   self->updateButton();
                                               }),
                                true);
}

void FWKStoragePage::message(const QString& title, const QString& text) { Message(this, title, text); }

void FWKStoragePage::confirm() {
    if (cleaning) {
        // Cancelling only sets a request on the progress object. The cleanup winds down on its
        // own, and its completion block resets the page.
        if (cleanProgress) cleanProgress->cancel();
        return;
    }
    const quint64 bytes = selectedBytes();
    if (working || bytes == 0) return;
    // Single picks are listed first with name and size. Then follows each cleanable category with
    // a check or a minus, so the impact text is shown for partly picked ones too.
    QStringList lines;
    for (const QVariant& v : *selectedItems)
        lines << QStringLiteral("%1 · %2").arg(QFileInfo(v.toMap().value(QStringLiteral("path")).toString()).fileName(),
                                               Bytes(v.toMap().value(QStringLiteral("bytes")).toULongLong()));
    for (const QVariant& v : groups(true)) {
        const QVariantMap g = v.toMap();
        const QString id = g.value(QStringLiteral("id")).toString();
        if (markOf(id) == QLatin1String("circle")) continue;
        lines << QStringLiteral("%1（%2）\n%3").arg(g.value(QStringLiteral("name")).toString(),
                                                  Bytes(g.value(QStringLiteral("bytes")).toULongLong()),
                                                  g.value(QStringLiteral("impact")).toString());
    }
    auto* alert = new AlertController(QStringLiteral("清理约 %1？").arg(Bytes(bytes)),
                                      lines.join(QStringLiteral("\n\n")) +
                                          QStringLiteral("\n\n这些内容将直接删除，请确认已保存需要的文件。"));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<FWKStoragePage> self(this);
    // Nothing is deleted until this action runs. It goes through a guarded pointer because the
    // alert may outlive the page.
    alert->addAction(AlertAction(QStringLiteral("确认清理"), AlertAction::Style::Destructive, [self] {
        if (self) self->clean();
    }));
    present(alert, true);
}

void FWKStoragePage::clean() {
    // Checked before a flag is set, so a refusal leaves the page as it was and the picks are kept.
    if (busy()) {
        message(QStringLiteral("有任务正在处理"), QStringLiteral("请等待构建、头文件导出或 AI 任务完成后再清理。"));
        return;
    }
    // working keeps out scans and new picks, cleaning turns the button into the stop control. The
    // progress object has to exist before the button can be tapped, or there would be nothing to
    // cancel.
    working = true;
    cleaning = true;
    cleanProgress = fw::Progress::make(1);
    updateButton();
    auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium);
    spinner->startAnimating();
    navigationItem()->setTitleView(spinner);
    QVariantList items;
    for (const QVariant& v : *selectedItems) items.append(v);
    const QSet<QString> categories = selected;
    // Whole categories are expanded into their recorded entries and added to the single picks, so
    // the engine gets one flat list. No entry comes in twice, as a category is held either as a
    // whole or as items.
    for (const QVariant& v : snapshot.value(QStringLiteral("entries")).toList())
        if (categories.contains(v.toMap().value(QStringLiteral("category")).toString())) items.append(v);
    // The page stays alive until the result is shown; the result is shown
    // even when the user has left the page meanwhile.
    QPointer<FWKStoragePage> self(this);
    fw::ui::Ref<FWKStoragePage> keep(this);
    // The window is noted now, while the page is likely still in it, so that the result has a
    // place to appear if the user leaves. The key window is the fallback.
    QPointer<Window> shownIn(window() ? window() : Window::key());
    // The worker uses these copies and leaves the page's members to the main queue. The progress
    // object is shared, which is how a tap on the stop button reaches the running cleanup.
    const QVariantMap summary = snapshot;
    const std::shared_ptr<fw::Progress> progress = cleanProgress;
    fw::DispatchQueue::global(fw::QoS::Utility).async([self, keep, shownIn, summary, items, progress] {
        std::optional<QVariantMap> result;
        fw::Error error;
        {
            // The lease is held for the whole deletion and released at the closing brace, before
            // the result is posted and the new scan starts. busy is asked again under it because a
            // task may have started since the check on the main queue.
            const fwk::Lease lease = fwk::FWKGitLease::tryWrite();
            if (!lease || busy()) {
                error = fw::Error(kStorageErrorDomain, 1, QStringLiteral("Git、构建或 AI 任务正在处理，请稍后再试。"));
            } else {
                // Updates arrive on the worker and are passed to the main queue, where they
                // overwrite the button text with, for example, the stage followed by "3/10" and
                // the hint to stop.
                result = FWKStorageCleanItemsProgress(summary, items, progress, [self](const QVariantMap& update) {
                    fw::DispatchQueue::main().async([self, update] {
                        if (!self || !self->cleanButton) return;
                        self->cleanButton->setText(QStringLiteral("%1 · %2/%3 · 点此停止")
                                                       .arg(update.value(QStringLiteral("stage")).toString())
                                                       .arg(update.value(QStringLiteral("completed")).toLongLong())
                                                       .arg(update.value(QStringLiteral("total")).toLongLong()));
                    });
                }, &error);
            }
        }
        fw::DispatchQueue::main().async([keep, shownIn, result, error] {
            FWKStoragePage* self = keep.get();
            if (!self) return;
            self->navigationItem()->setTitleView(nullptr);
            // Both flags must be cleared before scan, which returns at once while working is set.
            // The scan then measures what is really left, clears the used picks and replaces the
            // progress text on the button.
            self->cleaning = false;
            self->working = false;
            self->scan();
            // A stop requested by the user wins over an error in the title, though the error text
            // still appears in the message. When the lease was refused there is no result, so the
            // amount reads "0 KB" with the reason below it.
            const bool stopped = result && result->value(QStringLiteral("cancelled")).toBool();
            const QString title = stopped            ? QStringLiteral("清理已停止")
                                  : !error.isNull() ? QStringLiteral("清理未全部完成")
                                                    : QStringLiteral("清理完成");
            const QString text = QStringLiteral("已释放约 %1\n%2")
                                     .arg(Bytes(result ? result->value(QStringLiteral("removed")).toULongLong() : 0),
                                          error.isNull() ? QStringLiteral("保留内容未作更改。") : error.message);
            ViewController* presenter = self;
            // A page that is no longer in a window can't present the message, so the top page of
            // the remembered window does it. If that window is gone too, the page itself remains
            // the presenter.
            if (!self->window() && shownIn) presenter = HVIncomingTop(shownIn->rootViewController());
            Message(presenter, title, text);
        });
    });
}
