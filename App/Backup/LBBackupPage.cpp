/*
 * Shows a table page that creates backups and checks and schedules restores, fed by a shared cache
 * of category sizes. Slow work runs on a global queue and reports back on the main queue, where a
 * QPointer tells whether the page still exists. Backups belong to the shared LBBackupTask, and
 * attachBackupTask brings the page in line with it. Restore steps belong to the page: pick a file,
 * read its first bytes, inspect it, then schedule, each bracketed by startWork and finishWork.
 * Both kinds share the busy flag, the progress and the footer panel; observingTask tells them
 * apart.
 */
#include "App/Backup/LBBackupPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sessions/HVAILiveRuns.h"
#include "App/Backup/LBBackupRestore.h"
#include "App/Backup/LBBackupTask.h"
#include "App/Backup/LBLocalBackupsPage.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLayout>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>
#include <vector>

using namespace fw::ui;

namespace {

// Stores only the on/off choice; the password itself goes through LBBackupSavePassword.
const QString kRemember = QStringLiteral("LumbraBackupRememberPassword-v1");
// Also serves as a marker: startWork compares its stage with this text to recognise a backup, so
// no other stage may use the same wording.
const QString kCreating = QStringLiteral("正在创建备份");

QStringList AllCategoryIds() {
    QStringList ids;
    for (const QVariant& c : LBBackupCategories()) ids << c.toMap().value("id").toString();
    return ids;
}

QString Home() { return fw::AppPaths::containerRoot(); }

// ------------------------------------------------------------ inventory

struct Inventory {
    // Last successful scan. A failed scan leaves it in place.
    std::optional<QVariantMap> held;
    // System uptime in seconds when held was stored, so changes to the wall clock don't affect its
    // age.
    double heldAt = 0;
    // Callers to be answered by the scan in progress; emptied when it ends.
    std::vector<LBInventoryCallback> waiting;
    bool running = false;
};

// Allocated once and not deleted, so no static destructor takes it away at exit while a scan may
// still post results.
Inventory& TheInventory() {
    static Inventory* inventory = new Inventory;
    return *inventory;
}

}  // namespace

// The callback first runs before this returns, with the held figures if there are any. If those
// are under 30 seconds old and force is off, that is the only call: a scan finished at uptime 100
// still answers at 120, while at 130 a new one starts. Otherwise it may run again with interim
// figures, and a last time with the scanning flag false. Must be called on the main thread.
void LBLoadInventory(bool force, LBInventoryCallback callback) {
    if (!fw::IsMainThread()) {
        fw::AssertionFailure(QStringLiteral("Inventory UI callbacks use main queue"));
        return;
    }
    Inventory& inv = TheInventory();
    if (!force && inv.held && fw::SystemUptime() - inv.heldAt < 30) {
        callback(inv.held, false, std::nullopt);
        return;
    }
    // Queued before the running check, so a caller arriving during a scan joins it and still gets
    // its final result. This also holds for force, which skips the cache but doesn't start a
    // second scan.
    inv.waiting.push_back(callback);
    callback(inv.held, true, std::nullopt);
    if (inv.running) return;
    inv.running = true;
    const QString home = Home();
    fw::DispatchQueue::global(fw::QoS::Utility).async([home] {
        fw::Error error;
        const std::optional<QVariantMap> result = LBBackupEstimateProgress(
            home, AllCategoryIds(), {},
            [](const QVariantMap& interim) {
                fw::DispatchQueue::main().async([interim] {
                    // Iterates over a copy, because a callback may call LBLoadInventory again and
                    // grow the waiting list, which would invalidate the iteration.
                    const std::vector<LBInventoryCallback> callbacks = TheInventory().waiting;
                    for (const LBInventoryCallback& cb : callbacks) cb(interim, true, std::nullopt);
                });
            },
            &error);
        fw::DispatchQueue::main().async([result, error] {
            Inventory& inv = TheInventory();
            if (result) {
                inv.held = result;
                inv.heldAt = fw::SystemUptime();
            }
            // The flag is cleared and the list taken over before any callback runs. A callback
            // that asks for another load can then start a fresh scan, and its entry waits for that
            // one instead of being lost here.
            inv.running = false;
            std::vector<LBInventoryCallback> callbacks;
            callbacks.swap(inv.waiting);
            const std::optional<fw::Error> failure = result ? std::nullopt : std::optional<fw::Error>(error);
            // After a failure the callers get the older figures, if any, together with the error.
            for (const LBInventoryCallback& cb : callbacks) cb(result ? result : inv.held, false, failure);
        });
    });
}

// Forgets only the cached figures. A scan under way goes on, answers its waiting callers and fills
// the cache again.
void LBResetInventoryForTesting() {
    TheInventory().held.reset();
    TheInventory().heldAt = 0;
}

LBBackupPage* LBBackupController() { return new LBBackupPage(TableStyle::InsetGrouped); }

LBBackupPage::LBBackupPage(TableStyle style) : TableViewController(style) {}

// A running backup is not cancelled here, as it belongs to the shared task. The observer goes
// first so that no task change reaches a page being taken down, and the unpacked tree of an
// inspected file is deleted with the page.
LBBackupPage::~LBBackupPage() {
    taskObserver_.reset();
    stopTimer();
    removeInspectionFolder();
}

// ------------------------------------------------------------ layout

void LBBackupPage::viewDidLoad() {
    setTitle(QStringLiteral("备份与恢复"));
    setAccessibilityIdentifier(tableView(), QStringLiteral("lumbra.backup"));
    for (const QString& id : AllCategoryIds()) selected.insert(id);
    encrypted = true;
    fw::Defaults& defaults = fw::Defaults::standard();
    // An absent setting counts as on; isValid distinguishes it from a stored false.
    rememberPassword = defaults.object(kRemember).isValid() ? defaults.boolean(kRemember) : true;
    if (rememberPassword) {
        password = LBBackupRememberedPassword();
        hasRememberedPassword = !password.isEmpty();
    }
    auto* mode = new SegmentedControl({QStringLiteral("备份"), QStringLiteral("恢复")});
    mode->setSelectedIndex(0);
    setAccessibilityIdentifier(mode, QStringLiteral("backup.mode"));
    // The closures below may be called after the page is gone, so they hold a QPointer and check
    // it instead of capturing this.
    QPointer<LBBackupPage> self(this);
    mode->onChange = [self](int segment) {
        if (self) self->changeMode(segment);
    };
    modeControl = mode;
    navigationItem()->setTitleView(mode);
    tableView()->setRowHeight(-1);  // rows size themselves (estimated 60 points)
    // Built before sizes are requested: updateSummary returns early while the labels are missing,
    // so figures arriving sooner would not be shown.
    buildWorkPanel();
    tableView()->setRefreshAction([self] {
        if (self) self->refreshSizes();
    });
    scanSizes();
    taskObserver_ = fw::ScopedObserver(
        fw::NotificationCenter::defaultCenter(),
        fw::NotificationCenter::defaultCenter().addObserver(kLBBackupTaskChanged, QVariant(),
                                                            fw::NotificationCenter::Delivery::Main,
                                                            [self](const fw::Notification&) {
                                                                if (self) self->backupTaskChanged();
                                                            }));
}

// Creates the table footer. Its labels and button have two writers: updateSummary when idle and
// updateWorkPanel while busy.
void LBBackupPage::buildWorkPanel() {
    auto* panel = new QWidget;
    setAccessibilityIdentifier(panel, QStringLiteral("backup.action.panel"));
    panel->resize(320, 252);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(24, 8, 24, 20 + 24);  // the table's bottom inset of 24 points below
    column->setSpacing(0);

    auto makeLabel = [](TextStyle style, bool secondary) {
        auto* l = new Label;
        l->setTextStyle(style);
        l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        l->setNumberOfLines(0);
        if (secondary) l->setTextColor(Color::secondaryLabel());
        return l;
    };
    summary = makeLabel(TextStyle::Subheadline, true);
    setAccessibilityIdentifier(summary, QStringLiteral("backup.summary"));
    column->addWidget(summary);
    column->addSpacing(14);

    auto* metrics = new QWidget;
    setAccessibilityIdentifier(metrics, QStringLiteral("backup.metrics"));
    auto* row = new QHBoxLayout(metrics);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    // Takes the page's label pointers by reference and fills them in. The equal stretch factor
    // gives both columns the same share of the width.
    auto addColumn = [&](QPointer<Label>& value, QPointer<Label>& caption) {
        auto* stack = new QWidget;
        auto* v = new QVBoxLayout(stack);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(4);
        value = makeLabel(TextStyle::Headline, false);
        caption = makeLabel(TextStyle::Caption1, true);
        v->addWidget(value);
        v->addWidget(caption);
        row->addWidget(stack, 1);
    };
    addColumn(sizeValue, sizeCaption);
    addColumn(timeValue, timeCaption);
    column->addWidget(metrics);
    column->addSpacing(22);

    // The ring is drawn 4 points outside the button (its glow a little
    // further); the panel's margins leave room for it.
    auto* button = new LBBackupProgressButton(panel);
    button->setConfiguration(Button::Configuration::Filled);
    button->setCornerStyle(Button::CornerStyle::Medium);
    button->setText(QStringLiteral("立即备份"));
    button->setSymbol(QStringLiteral("externaldrive.badge.plus"));
    button->setImagePadding(8);
    button->setMinimumHeight(54);
    // The accessibility hint (the accessible description carries the ring's value).
    button->setToolTip(QStringLiteral("备份进行中再次轻点可终止"));
    setAccessibilityIdentifier(button, QStringLiteral("backup.start"));
    QPointer<LBBackupPage> self(this);
    button->onTap = [self] {
        if (self) self->run();
    };
    actionButton = button;
    column->addWidget(button);
    column->addSpacing(16);

    status = makeLabel(TextStyle::Footnote, true);
    setAccessibilityIdentifier(status, QStringLiteral("backup.stage"));
    column->addWidget(status);

    workPanel = panel;
    tableView()->setTableFooterView(panel);
}

void LBBackupPage::viewDidLayoutSubviews() {
    // The panel is laid out by the table; keep its height at what its
    // contents need for the table's width so that long status texts grow it.
    if (!workPanel) return;
    const int width = tableView()->viewport()->width();
    // Wrapped text needs more height on a narrow table, so the layout is asked for its height at
    // the actual width when it supports that.
    const int fitting = workPanel->layout()->hasHeightForWidth() ? workPanel->layout()->heightForWidth(width)
                                                                 : workPanel->sizeHint().height();
    // Setting the minimum height can cause another layout pass that ends up here again; ignoring
    // differences of one pixel lets that settle.
    if (std::abs(fitting - workPanel->minimumHeight()) > 1) workPanel->setMinimumHeight(fitting);
}

// True only in restore mode with an inspected file whose manifest lacks the category. Before a
// file has been inspected, nothing is excluded.
bool LBBackupPage::excluded(const QString& category) const {
    if (!restore || !inspection) return false;
    const QVariantList cats = fw::Dict(inspection->value("manifest")).value("categories").toList();
    return !cats.contains(category);
}

// In restore mode the figures come from the manifest's bytesByCategory whatever the key, and are
// empty until a file is inspected. The key matters only for the backup estimate.
QVariantMap LBBackupPage::sizes(const QString& key) const {
    if (restore) {
        if (!inspection) return {};
        return fw::Dict(fw::Dict(inspection->value("manifest")).value("bytesByCategory"));
    }
    return estimate ? fw::Dict(estimate->value(key)) : QVariantMap();
}

int LBBackupPage::numberOfRows(TableView*, int section) {
    switch (section) {
    case 0: return int(LBBackupCategories().size());
    // Restore has just the file chooser. Backup has encryption, password, credentials and
    // remember, in that order; cellForRow, willDisplayCell and didSelectRow rely on these row
    // numbers, so change them together.
    case 1: return restore ? 1 : 4;
    default: return 1;
    }
}

QString LBBackupPage::titleForHeader(TableView*, int section) {
    switch (section) {
    case 0: return QStringLiteral("数据分类");
    case 1: return restore ? QStringLiteral("备份文件") : QStringLiteral("加密与凭据");
    default: return QStringLiteral("备份历史");
    }
}

QString LBBackupPage::titleForFooter(TableView*, int section) {
    if (section == 0)
        return restore ? QStringLiteral("合并恢复所选分类，同名文件会被覆盖。恢复前保留原文件；重启 App 后，在会话与工具加载前执行。外部目录授权需重新选择。")
                       : QStringLiteral("显示压缩前数据大小，不含可选密钥及清单等开销。不包含 Linux 环境、构建缓存、设备配对与外部目录授权。预计耗时仅供参考。");
    if (section == 1)
        return LBBackupCanRememberPassword()
                   ? QStringLiteral("记住的密码仅保存在本机钥匙串，不进入备份、偏好或日志。请另行保存密码，换设备或更换签名后可能无法读取。关闭记住会清除钥匙串中的备份密码。包含凭据时必须加密。")
                   : QStringLiteral("未检测到系统钥匙串（Secret Service）：本机的文件存储不是钥匙串，备份密码不会被记住，以免以明文留在本机。请另行保存密码。包含凭据时必须加密。");
    return {};
}

TableCell LBBackupPage::cellForRow(TableView*, IndexPath ip) {
    QPointer<LBBackupPage> self(this);
    if (ip.section == 0) {
        const QVariantMap category = LBBackupCategories().value(ip.row).toMap();
        const QString id = category.value("id").toString();
        const QVariantMap bytes = sizes(QStringLiteral("bytesByCategory"));
        // A known size wins even during a scan, so rows fill in one by one as interim figures
        // arrive. The dash stands for a size that is unknown with no scan running, or missing from
        // the manifest.
        const QString size = bytes.contains(id) ? fw::FormatByteCount(bytes.value(id).toLongLong())
                             : (!restore && scanning) ? QStringLiteral("统计中…")
                                                      : QStringLiteral("—");
        const bool out = excluded(id);
        TableCell cell = hvai::AICell(QStringLiteral("%1 · %2").arg(category.value("name").toString(), size),
                                      out ? QStringLiteral("该备份未包含此分类") : category.value("detail").toString(),
                                      QStringLiteral("archivebox"));
        if (out) {
            cell.textColor = Color::tertiaryLabel();
            cell.selectable = false;
        }
        // The selection is shared by both modes, so it can hold an id ticked in backup mode that
        // the inspected file lacks. The tick is withheld for such a row.
        if (selected.contains(id) && !out) cell.accessory = Accessory::Checkmark;
        cell.accessibilityIdentifier = QStringLiteral("backup.category.") + id;
        return cell;
    }
    if (ip.section == 1 && restore) {
        const QString detail = inspection ? QStringLiteral("已校验 · %1 个文件")
                                                .arg(fw::Dict(inspection->value("manifest")).value("files").toList().size())
                                          : QStringLiteral("从“文件”打开 .lumbrabak");
        TableCell cell = hvai::AICell(QStringLiteral("选择备份文件"), detail, QStringLiteral("doc.badge.arrow.up"));
        cell.accessibilityIdentifier = QStringLiteral("backup.choose");
        return cell;
    }
    if (ip.section == 1) {
        // The tag is what toggle switches on, and it is not the row number: 0 is encryption, 1 is
        // credentials (row 2) and 2 is remember (row 3).
        auto withSwitch = [&](TableCell cell, int tag, bool on) {
            cell.switchOn = on;
            cell.onSwitch = [self, tag](bool value) {
                if (self) self->toggle(tag, value);
            };
            return cell;
        };
        switch (ip.row) {
        case 0:
            return withSwitch(hvai::AICell(QStringLiteral("密码加密"), QStringLiteral("保护备份内容"), QStringLiteral("lock")), 0,
                              encrypted);
        case 1: {
            const QString detail = password.isEmpty() ? QStringLiteral("点此设置密码")
                                   : hasRememberedPassword ? QStringLiteral("已记住 · 本机钥匙串")
                                                           : QStringLiteral("本次已设置");
            TableCell cell = hvai::AICell(QStringLiteral("备份密码"), detail, QStringLiteral("key"));
            cell.accessibilityIdentifier = QStringLiteral("backup.password");
            return cell;
        }
        case 2:
            return withSwitch(hvai::AICell(QStringLiteral("包含 API 密钥与 MCP 凭据"), QStringLiteral("仅存入加密备份"),
                                           QStringLiteral("key.fill")),
                              1, secrets);
        default:
            return withSwitch(hvai::AICell(QStringLiteral("记住备份密码"),
                                           LBBackupCanRememberPassword() ? QStringLiteral("下次进入自动读取本机钥匙串")
                                                                         : QStringLiteral("无系统钥匙串 · 不会记住"),
                                           QStringLiteral("key.horizontal")),
                              2, rememberPassword);
        }
    }
    TableCell cell = hvai::AICell(QStringLiteral("本机备份"), QStringLiteral("查看、分享或删除已创建的备份文件"),
                                  QStringLiteral("clock.arrow.circlepath"));
    cell.accessory = Accessory::DisclosureIndicator;
    return cell;
}

void LBBackupPage::willDisplayCell(TableView*, QWidget* cell, IndexPath ip) {
    // The switches carry the identifiers of their options.
    if (ip.section != 1 || restore || !cell) return;
    // Indexed by row. The password row has no switch, hence the null entry; the range check below
    // must match the number of entries.
    static const char* const kSwitchIds[] = {"backup.encryption", nullptr, "backup.secrets", "backup.remember"};
    if (ip.row < 0 || ip.row > 3 || !kSwitchIds[ip.row]) return;
    if (auto* sw = cell->findChild<Switch*>(QStringLiteral("cellSwitch")))
        setAccessibilityIdentifier(sw, QString::fromLatin1(kSwitchIds[ip.row]));
}

void LBBackupPage::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    // While work runs, taps on rows are dropped, so the selection can't change under a backup or
    // restore step.
    if (busy) return;
    if (ip.section == 0) {
        const QString id = LBBackupCategories().value(ip.row).toMap().value("id").toString();
        if (excluded(id)) return;
        if (selected.contains(id)) selected.remove(id);
        else selected.insert(id);
        updateSummary();
        table->reloadData();
    } else if (ip.section == 2) {
        history();
    } else if (restore) {
        // What is left is section 1. In backup mode only the password row reacts to a tap; the
        // other three act through their switches.
        presentPicker();
    } else if (ip.row == 1) {
        QPointer<LBBackupPage> self(this);
        askPassword(true, [self](const QString& text) {
            if (!self) return;
            self->usePassword(text);
            self->tableView()->reloadData();
        });
    }
}

// Keeps the rule that credentials are included only in an encrypted backup: turning credentials on
// turns encryption on, and encryption can't be turned off while they are included. Each path
// reloads the table so that the switches show the resulting state, including after a refusal.
void LBBackupPage::toggle(int tag, bool on) {
    if (busy) {
        tableView()->reloadData();  // the switch snaps back to the state
        return;
    }
    if (tag == 2) {
        fw::Error error;
        // The fields and the stored setting change only once the save has succeeded, so after a
        // failure the reload puts the switch back.
        if (LBBackupSavePassword(on ? password : QString(), &error)) {
            rememberPassword = on;
            // Remembering can be on before there is a password. Nothing counts as remembered then,
            // and usePassword does the saving once one is set.
            hasRememberedPassword = on && !password.isEmpty();
            fw::Defaults::standard().set(kRemember, on);
        } else {
            hvai::AIAlert(this, QStringLiteral("密码记忆未修改"), error.message);
        }
        tableView()->reloadData();
        return;
    }
    if (tag == 1) {
        secrets = on;
        if (on) encrypted = true;
    } else {
        if (!on && secrets) {
            tableView()->reloadData();
            hvai::AIAlert(this, QStringLiteral("需要加密"), QStringLiteral("请先关闭包含凭据。"));
            return;
        }
        encrypted = on;
    }
    updateSummary();
    tableView()->reloadData();
}

void LBBackupPage::changeMode(int segment) {
    if (busy) {
        // The control has already moved to the tapped segment; put it back to the mode still in
        // force.
        if (modeControl) modeControl->setSelectedIndex(restore ? 1 : 0);
        return;
    }
    // Only the mode changes. The inspected file and the selection are kept, so switching back and
    // forth doesn't require another check of the file.
    restore = segment == 1;
    updateSummary();
    tableView()->reloadData();
}

// ------------------------------------------------------------ sizes and summary

void LBBackupPage::loadSizes(bool force) {
    QPointer<LBBackupPage> self(this);
    // This callback can run several times for one request, the first time before loadSizes
    // returns. Each call replaces the whole scan state, which also clears an earlier failure, and
    // only the last one ends the pull-to-refresh.
    LBLoadInventory(force, [self](const std::optional<QVariantMap>& snapshot, bool scanningNow,
                                  const std::optional<fw::Error>& error) {
        if (!self) return;
        self->scanning = scanningNow;
        self->estimate = snapshot;
        self->scanFailure = error ? std::optional<QString>(error->message) : std::nullopt;
        self->updateSummary();
        self->tableView()->reloadData();
        if (!scanningNow) self->tableView()->endRefreshing();
    });
}

// Redraws the whole panel from the page's state. Call it after changing the selection, the mode,
// the scan results or busy. It overwrites the status text, so a special message has to be set
// after this call.
void LBBackupPage::updateSummary() {
    if (!summary) return;
    const QVariantMap bytes = sizes(QStringLiteral("bytesByCategory"));
    int measured = 0;
    qint64 total = 0;
    for (const QString& id : selected)
        if (bytes.contains(id)) {
            ++measured;
            total += bytes.value(id).toLongLong();
        }
    const int count = int(selected.size());
    const QString suffix = !restore && scanning ? QStringLiteral(" · %1/%2 已统计").arg(measured).arg(count) : QString();
    summary->setText(QStringLiteral("已选 %1 类内容%2").arg(count).arg(suffix));
    sizeCaption->setText(QStringLiteral("备份前大小"));
    timeCaption->setText(QStringLiteral("预计耗时"));
    // Three cases: with 5 selected and all known the total is exact, with 3 known it is shown as a
    // lower bound, with none it is a dash. An empty selection is 0 of 0 and so counts as fully
    // measured, with a total of zero.
    if (measured == count) sizeValue->setText(fw::FormatByteCount(total));
    else if (measured > 0) sizeValue->setText(QStringLiteral("≥ ") + fw::FormatByteCount(total));
    else sizeValue->setText(QStringLiteral("—"));
    if (restore) timeValue->setText(QStringLiteral("重启后恢复"));
    else if (measured == count) timeValue->setText(QStringLiteral("约 ") + duration(estimatedSeconds()));
    else timeValue->setText(QStringLiteral("统计中"));

    actionButton->setText(busy ? QStringLiteral("正在处理…")
                          : restore ? QStringLiteral("恢复所选内容")
                                    : QStringLiteral("立即备份"));
    actionButton->setSymbol(busy ? QStringLiteral("stop.circle")
                            : restore ? QStringLiteral("arrow.counterclockwise")
                                      : QStringLiteral("externaldrive.badge.plus"));
    // During an observed backup the button stays enabled because a second tap offers to stop it,
    // until cancellation has been requested. The page's own steps can't be stopped this way, so
    // they disable it. When idle, a selection is needed, and for a restore an inspected file too.
    if (busy && observingTask) actionButton->setEnabled(!(progress && progress->isCancelled()));
    else if (busy) actionButton->setEnabled(false);
    else actionButton->setEnabled(!selected.isEmpty() && (!restore || inspection));

    if (busy) {
        // Replaces the idle texts set above with elapsed time, remaining time and stage.
        updateWorkPanel();
    } else {
        actionButton->showProgress(0, false, false);
        if (restore)
            status->setText(inspection ? QStringLiteral("校验通过 · 恢复将在重启后执行") : QStringLiteral("请先选择并校验备份文件"));
        else if (scanFailure)
            status->setText(QStringLiteral("统计未完成 · 下拉刷新，或直接开始备份"));
        else if (scanning)
            status->setText(QStringLiteral("正在统计 · 可直接开始，备份前会重新核验"));
        else
            status->setText(QStringLiteral("压缩前估算 · 最终大小与耗时可能变化"));
    }
    if (workPanel) workPanel->updateGeometry();
    // Called directly because new text can change the height the panel needs.
    viewDidLayoutSubviews();
}

double LBBackupPage::estimatedSeconds() const {
    const QVariantMap bytes = estimate ? fw::Dict(estimate->value("bytesByCategory")) : QVariantMap();
    const QVariantMap files = estimate ? fw::Dict(estimate->value("filesByCategory")) : QVariantMap();
    double b = 0, f = 0;
    for (const QString& id : selected) {
        b += bytes.value(id).toDouble();
        f += files.value(id).toDouble();
    }
    // Rough model: 8 ms per file, 8 MiB per second, plus 2 seconds with encryption or 1 without,
    // and no less than 2 in total. For example, 1000 files of 80 MiB in all, encrypted, give 8 +
    // 10 + 2 = 20 seconds. Categories not yet measured add nothing.
    return std::max(2.0, f * 0.008 + b / 8388608.0 + (encrypted ? 2.0 : 1.0));
}

// Rounds up to whole seconds, with a minimum of one: 59.2 becomes 60 and reads as 1 minute 0
// seconds. From an hour on the seconds are dropped, so 3725 reads as 1 hour 2 minutes.
QString LBBackupPage::duration(double seconds) {
    const long s = std::max(1L, long(std::ceil(seconds)));
    if (s < 60) return QStringLiteral("%1 秒").arg(s);
    if (s < 3600) return QStringLiteral("%1 分 %2 秒").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 小时 %2 分").arg(s / 3600).arg((s % 3600) / 60);
}

// Runs on every timer tick and from updateSummary while busy. It only reads the progress object
// and rewrites the labels, so it can be repeated at will.
void LBBackupPage::updateWorkPanel() {
    if (!summary || !progress) return;
    const double elapsed = std::max(0.0, fw::SystemUptime() - startedAt);
    const double fraction = std::clamp(progress->fractionCompleted(), 0.0, 1.0);
    // Applies to the page's own steps, which have no meaningful fraction, and to a backup that
    // hasn't reported any yet. The negated comparison also catches NaN, keeping it out of the
    // arithmetic below.
    const bool unmeasured = !measuredWork || !(fraction > 0);
    const bool cancelled = progress->isCancelled();
    const QString stage = progress->userInfoObject(kLBBackupStage).toString();
    summary->setText(stage.isEmpty() ? QStringLiteral("正在准备") : stage);
    sizeCaption->setText(QStringLiteral("已用时间"));
    sizeValue->setText(duration(elapsed));
    timeCaption->setText(QStringLiteral("预计剩余"));
    // Extrapolates at the average speed so far: 30 seconds at 25% leave 30 * 0.75 / 0.25 = 90
    // seconds. The thresholds hold back the wild values of the first moments; 1 second at 0.1%
    // would give 999 seconds.
    if (!unmeasured && elapsed > 2 && fraction > 0.01)
        timeValue->setText(duration(std::max(1.0, elapsed * (1 - fraction) / fraction)));
    else
        timeValue->setText(QStringLiteral("正在估算"));
    if (cancelled) actionButton->setText(QStringLiteral("正在终止…"));
    else if (observingTask && unmeasured) actionButton->setText(QStringLiteral("正在准备备份"));
    else if (observingTask)
        actionButton->setText(QStringLiteral("正在备份 · %1%").arg(std::min(99, int(std::floor(fraction * 100)))));
    else actionButton->setText(QStringLiteral("正在处理…"));
    actionButton->showProgress(fraction, true, unmeasured);
    const QVariant scanned = progress->userInfoObject(kLBBackupScannedFiles);
    if (cancelled) status->setText(QStringLiteral("正在清理未完成文件"));
    else if (unmeasured && scanned.isValid())
        status->setText(QStringLiteral("已扫描 %1 个文件 · 轻点按钮可终止").arg(scanned.toLongLong()));
    else if (observingTask) status->setText(QStringLiteral("备份在本机进行 · 轻点按钮可终止"));
    else status->setText(QStringLiteral("正在本机处理，请稍候"));
}

// ------------------------------------------------------------ work

void LBBackupPage::stopTimer() {
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer = nullptr;
}

// Puts the page into the busy state, in which rows, switches and the mode control refuse changes.
// Every call needs a matching finishWork, or the page stays locked. A running timer is replaced,
// so calling this again for the same backup is fine.
void LBBackupPage::startWork(const QString& stage) {
    stopTimer();
    busy = true;
    // Only a backup has a fraction worth showing. It gets 1000 units, the count CryptFile checks
    // for before reporting; the other steps get a single unit.
    measuredWork = stage == kCreating;
    startedAt = fw::SystemUptime();
    progress = fw::Progress::make(measuredWork ? 1000 : 1);
    progress->setUserInfoObject(stage, kLBBackupStage);
    progress->setCompletedUnitCount(0);
    updateSummary();
    // Bring the work panel into view.
    TableView* table = tableView();
    // The texts have just changed. Activating the layout applies the pending geometry, so that the
    // scroll bar's maximum is up to date when it is read.
    if (QLayout* layout = table->widget()->layout()) layout->activate();
    viewDidLayoutSubviews();
    QScrollBar* bar = table->verticalScrollBar();
    bar->setValue(bar->maximum());
    QPointer<TableView> weakTable(table);
    // Scrolls once more on a later turn, because the maximum can still grow when the table lays
    // out the taller panel.
    later(this, [weakTable] {
        if (weakTable) weakTable->verticalScrollBar()->setValue(weakTable->verticalScrollBar()->maximum());
    });
    auto* t = new QTimer(this);
    t->setInterval(200);
    connect(t, &QTimer::timeout, this, [this] { updateWorkPanel(); });
    t->start();
    timer = t;
}

// Leaves the busy state, with or without an error. The status is written after updateSummary,
// which would otherwise replace the message with the idle text. Progress and observingTask are
// left for the caller to manage.
void LBBackupPage::finishWork(const std::optional<fw::Error>& error) {
    stopTimer();
    busy = false;
    updateSummary();
    if (error) {
        status->setText(error->message);
        hvai::AIAlert(this, QStringLiteral("未完成"), error->message);
    }
}

// With setting, asks twice and requires 8 characters and matching entries; otherwise takes a
// single entry as typed. The completion runs only after an accepted entry, not after cancelling or
// a mismatch, so callers must not wait for it.
void LBBackupPage::askPassword(bool setting, std::function<void(const QString&)> completion) {
    auto* alert = new AlertController(setting ? QStringLiteral("设置备份密码") : QStringLiteral("输入备份密码"),
                                      setting ? QStringLiteral("至少 8 个字符，请妥善保存。")
                                              : QStringLiteral("此文件已加密。密码只用于本次解密。"));
    alert->addTextField([](TextField* f) {
        f->setSecureTextEntry(true);
        f->setPlaceholderText(QStringLiteral("密码"));
    });
    if (setting)
        alert->addTextField([](TextField* f) {
            f->setSecureTextEntry(true);
            f->setPlaceholderText(QStringLiteral("再次输入密码"));
        });
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<AlertController> weak(alert);
    QPointer<LBBackupPage> self(this);
    alert->addAction(AlertAction(QStringLiteral("确定"), AlertAction::Style::Default, [weak, self, setting, completion] {
        if (!self) return;
        const QString first = weak ? weak->textFields().value(0)->text() : QString();
        const QString second = weak && setting ? weak->textFields().value(1)->text() : QString();
        // size counts UTF-16 units, so a character outside the basic plane, such as most emoji,
        // counts as two of the eight.
        if (setting && (first.size() < 8 || first != second)) {
            hvai::AIAlert(self, QStringLiteral("密码不一致或过短"), QStringLiteral("请重新设置至少 8 个字符的相同密码。"));
            return;
        }
        completion(first);
    }));
    present(alert, true);
}

// The password is taken for this page in any case. Failing to store it only shows an alert, and
// the backup can still go ahead with it.
void LBBackupPage::usePassword(const QString& newPassword) {
    password = newPassword;
    if (!rememberPassword) return;
    fw::Error error;
    hasRememberedPassword = LBBackupSavePassword(newPassword, &error);
    if (!hasRememberedPassword) hvai::AIAlert(this, QStringLiteral("密码未记住"), error.message);
}

// Handles the single action button, whose meaning depends on state: offer to stop an observed
// backup, start a backup, or confirm and schedule a restore.
void LBBackupPage::run() {
    // Must come before the plain busy check below, which would swallow the tap meant to stop the
    // backup.
    if (busy && observingTask) {
        auto* alert = new AlertController(QStringLiteral("终止正在进行的备份？"),
                                          QStringLiteral("未完成的备份不会保存，已有备份不受影响。"));
        alert->addAction(AlertAction(QStringLiteral("继续备份"), AlertAction::Style::Cancel));
        QPointer<LBBackupPage> self(this);
        alert->addAction(AlertAction(QStringLiteral("终止备份"), AlertAction::Style::Destructive, [self] {
            // Comes before the check of self, so a confirmed stop reaches the shared task even if
            // the page has gone.
            LBBackupTask::shared().cancel();
            if (!self) return;
            self->updateSummary();
            self->status->setText(QStringLiteral("正在终止备份并清理临时文件…"));
        }));
        present(alert, true);
        return;
    }
    if (busy) return;
    if (selected.isEmpty()) {
        hvai::AIAlert(this, QStringLiteral("请选择数据分类"), QStringLiteral("至少选择一项。"));
        return;
    }
    QPointer<LBBackupPage> self(this);
    if (!restore) {
        if (encrypted && password.isEmpty()) {
            askPassword(true, [self](const QString& text) {
                if (!self) return;
                self->usePassword(text);
                // Starts over now that a password is set. askPassword passes on at least 8
                // characters here, so the second round gets past this check.
                self->run();
            });
            return;
        }
        LBBackupTask::shared().start(selected.values(), encrypted ? password : QString(), secrets);
        // Picks up the task's state at once, so the page shows the running backup, or an early
        // failure, without depending on a notification.
        attachBackupTask();
        return;
    }
    if (!inspection) {
        hvai::AIAlert(this, QStringLiteral("请先选择备份"), QStringLiteral("点击选择备份文件，完成校验后再恢复。"));
        return;
    }
    auto* alert = new AlertController(
        QStringLiteral("恢复所选数据？"),
        QStringLiteral("重启后合并恢复，覆盖同名文件，保留未包含的内容。恢复前保留原文件副本。请先结束当前 AI 与构建任务。"));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    alert->addAction(AlertAction(QStringLiteral("安排恢复"), AlertAction::Style::Destructive, [self] {
        if (!self) return;
        // Checked on confirmation, not when the dialog opens, because a run or build may have
        // started while it was on screen.
        if (hvai::HVAIHasLiveRuns() || fwk::FWKGitLease::hasActiveBuilds()) {
            hvai::AIAlert(self, QStringLiteral("任务仍在运行"), QStringLiteral("请等待 AI 与构建结束后恢复。"));
            return;
        }
        self->startWork(QStringLiteral("正在安排恢复"));
        // Copied on the main thread before dispatching, so the worker needs nothing from the page.
        const QVariantMap chosen = *self->inspection;
        const QStringList categories = self->selected.values();
        const QString home = Home();
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, chosen, categories, home] {
            fw::Error error;
            const bool ok = LBBackupSchedule(home, chosen, categories, &error);
            fw::DispatchQueue::main().async([self, ok, error] {
                if (!self) return;
                self->finishWork(ok ? std::nullopt : std::optional<fw::Error>(error));
                if (!ok) return;
                const QString done = QStringLiteral("恢复已安排，请完全退出并重新打开 Lumbra。");
                // Set after finishWork, whose updateSummary would overwrite it.
                self->status->setText(done);
                // The restore runs at the next start: the user can quit
                // from here instead of looking for the window's close box.
                auto* restart = new AlertController(QStringLiteral("重启后恢复"), done);
                restart->addAction(AlertAction(QStringLiteral("好"), AlertAction::Style::Default));
                restart->addAction(AlertAction(QStringLiteral("退出 Lumbra"), AlertAction::Style::Default,
                                               [] { fw::sys::Application::shared().quit(); }));
                self->present(restart, true);
            });
        });
    }));
    present(alert, true);
}

// Brings the page in line with the shared backup task, whether it is running, failed or done. It
// is called on appearing, on task changes and right after a start, so it has to give the same
// display when repeated.
void LBBackupPage::attachBackupTask() {
    LBBackupTask& task = LBBackupTask::shared();
    // No backup has been started or finished, so there is nothing to show.
    if (!task.busy() && !task.result() && !task.error()) return;
    // A read, inspection or scheduling of the restore flow owns the panel
    // until it completes; taking it over would let a second one start.
    if (busy && !observingTask) return;
    if (task.busy()) {
        restore = false;
        if (modeControl) modeControl->setSelectedIndex(0);
        stopTimer();
        startWork(kCreating);
        // startWork has set up its own progress and start time; both are now replaced by the
        // task's, so a page opened midway shows the true elapsed time. The second updateSummary is
        // needed because the first ran before observingTask was set and left the button disabled.
        observingTask = true;
        progress = task.progress();
        startedAt = task.startedAt();
        updateSummary();
        tableView()->reloadData();
        return;
    }
    // Cleared together with busy, so the panel returns to its idle form before the outcome is
    // written over it.
    observingTask = false;
    finishWork(std::nullopt);
    progress = task.progress();
    startedAt = task.startedAt();
    // An alert needs a page that is on screen with nothing else presented. In viewWillAppear the
    // window may still be missing, which is why viewDidAppear attaches again.
    auto canPresent = [this] { return !presentedViewController() && window(); };
    if (task.error()) {
        const bool cancelled = progress && progress->isCancelled();
        const QString text = cancelled ? QStringLiteral("备份已终止，已有备份不受影响。") : task.error()->message;
        status->setText(text);
        // The claim is asked last, so it isn't made by a page that can't show the alert. A
        // cancellation shows only the status text, as the user has just asked for it.
        if (!cancelled && canPresent() && task.claimCompletionNotification())
            hvai::AIAlert(this, QStringLiteral("备份未完成"), text);
        return;
    }
    const QUrl url = task.result()->value("url").toUrl();
    // Both times come from the task, so the duration is right even if the page was opened after
    // the backup ended.
    const double elapsed = task.finishedAt() - task.startedAt();
    // The file may have been deleted since, for instance from the local backups page; the size is
    // then shown as zero.
    const qint64 size = QFileInfo(url.toLocalFile()).exists() ? QFileInfo(url.toLocalFile()).size() : 0;
    const QString text = QStringLiteral("备份完成 · 100% · %1\n用时 %2，已保存到本机备份。")
                             .arg(fw::FormatByteCount(size), duration(elapsed));
    status->setText(text);
    if (canPresent() && task.claimCompletionNotification()) {
        auto* alert = new AlertController(QStringLiteral("备份完成"), text);
        QPointer<LBBackupPage> self(this);
        alert->addAction(AlertAction(QStringLiteral("保存或分享"), AlertAction::Style::Default, [self, url] {
            if (self) self->share(url);
        }));
        alert->addAction(AlertAction(QStringLiteral("完成"), AlertAction::Style::Cancel));
        present(alert, true);
    }
}

void LBBackupPage::backupTaskChanged() {
    // Changes are ignored while the page is off screen, since appearing attaches again, and while
    // a restore step holds the panel.
    if (!isViewLoaded() || !window() || (busy && !observingTask)) return;
    attachBackupTask();
}

void LBBackupPage::share(const QUrl& url) {
    auto* sheet = new fw::sys::ActivityViewController(QVariantList{url.toLocalFile()});
    sheet->popover().sourceView = actionButton.data();
    present(sheet, true);
}

// ------------------------------------------------------------ restore flow

void LBBackupPage::presentPicker() {
    fw::sys::PickerRequest request;
    request.mode = fw::sys::PickerRequest::Mode::Open;
    request.title = QStringLiteral("选择备份文件");
    auto* picker = new fw::sys::DocumentPickerViewController(request);
    QPointer<LBBackupPage> self(this);
    picker->onPick = [self](const QStringList& paths) {
        if (self) self->documentPicker(paths);
    };
    present(picker, true);
}

// Reads just the first 8 bytes on a worker to tell an encrypted file from a plain one, which
// decides whether to ask for a password. Only the first path is used; an empty list ends the flow
// quietly.
void LBBackupPage::documentPicker(const QStringList& paths) {
    if (paths.isEmpty()) return;
    const QUrl url = QUrl::fromLocalFile(paths.first());
    QPointer<LBBackupPage> self(this);
    // The picker has dismissed itself; read on the next turn.
    later(this, [self, url] {
        if (!self) return;
        self->startWork(QStringLiteral("正在读取备份文件"));
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, url] {
            QFile file(url.toLocalFile());
            QByteArray head;
            std::optional<fw::Error> error;
            if (!file.open(QIODevice::ReadOnly)) {
                error = fw::Error(QStringLiteral("NSCocoaErrorDomain"), 257, QStringLiteral("无法打开所选备份文件，请确认文件仍在且可读取。"));
            } else {
                head = file.read(8);
                if (file.error() != QFileDevice::NoError)
                    error = fw::Error(QStringLiteral("NSCocoaErrorDomain"), 256, QStringLiteral("读取备份文件失败，请重试。"));
                file.close();
            }
            fw::DispatchQueue::main().async([self, url, head, error] {
                if (!self) return;
                // Ends this step before the next one begins: inspect calls startWork itself, and
                // the page shouldn't stay locked while the password dialog is open.
                self->finishWork(error);
                if (error) return;
                // A file shorter than 8 bytes can't match either. It goes to inspect without a
                // password, and the check there decides.
                if (head == lb::kMagic) {
                    self->askPassword(false, [self, url](const QString& typed) {
                        if (self) self->inspect(url, typed);
                    });
                } else {
                    self->inspect(url, QString());
                }
            });
        });
    });
}

void LBBackupPage::inspect(const QUrl& url, const QString& filePassword) {
    startWork(QStringLiteral("正在校验备份"));
    QPointer<LBBackupPage> self(this);
    // Holds on to this step's progress object; the member may be replaced while the worker is
    // running.
    const LBProgress shown = progress;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, url, filePassword, shown] {
        fw::Error error;
        const std::optional<QVariantMap> result = LBBackupInspect(url.toLocalFile(), filePassword, shown, &error);
        fw::DispatchQueue::main().async([self, result, error] {
            if (!self) {
                // The page is gone: nobody will use the unpacked tree.
                if (result) QDir(QFileInfo(result->value("tree").toString()).path()).removeRecursively();
                return;
            }
            self->finishWork(result ? std::nullopt : std::optional<fw::Error>(error));
            if (!result) return;
            // The old folder must go before inspection is overwritten, since its path is known
            // only from there. A failed check returns earlier and so keeps the previous file
            // usable.
            self->removeInspectionFolder();
            self->inspection = result;
            // Starts with everything the file contains ticked, replacing whatever was selected
            // before, in backup mode as well.
            self->selected.clear();
            for (const QVariant& c : fw::Dict(result->value("manifest")).value("categories").toList())
                self->selected.insert(c.toString());
            self->updateSummary();
            self->tableView()->reloadData();
        });
    });
}

// Deletes the folder that contains the tree, not just the tree. The inspection itself isn't
// cleared, so the caller has to replace it or be going away.
void LBBackupPage::removeInspectionFolder() {
    if (!inspection) return;
    const QString tree = inspection->value("tree").toString();
    // An empty path must not get through: QDir would take it as the current directory and delete
    // that recursively.
    if (!tree.isEmpty()) QDir(QFileInfo(tree).path()).removeRecursively();
}

void LBBackupPage::history() {
    if (NavigationController* nav = navigationController())
        nav->pushViewController(new LBLocalBackupsPage(TableStyle::InsetGrouped), true);
}

// ------------------------------------------------------------ appearance

void LBBackupPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    if (NavigationController* nav = navigationController()) {
        // Remembered so viewWillDisappear can give the next page the toolbar state found here.
        oldToolbarHidden = nav->isToolbarHidden();
        nav->setToolbarHidden(true, animated);
    }
    attachBackupTask();
}

void LBBackupPage::viewDidAppear(bool animated) {
    TableViewController::viewDidAppear(animated);
    attachBackupTask();
}

void LBBackupPage::viewWillDisappear(bool animated) {
    TableViewController::viewWillDisappear(animated);
    if (NavigationController* nav = navigationController()) nav->setToolbarHidden(oldToolbarHidden, animated);
    // Stops only the display; the backup runs on, and attachBackupTask starts a new timer when the
    // page appears again. A restore step keeps its timer, because finishWork stops it.
    if (observingTask) stopTimer();
}
