/*
 * Draws one inventory map from the runtime as a four-section table and turns taps into maintenance
 * requests. refresh() asks for the map; the answer replaces inventory_ and reloads the table, and
 * the rows, counts and tap handlers all read that same copy. A tap on an environment leads through
 * a sheet to confirm(), which hands the plan to the runtime; restoring a snapshot joins the same
 * path, while deleting one has its own alert. The runtime's answers to these requests lead back to
 * refresh(). Callbacks hold the page through a QPointer, since it may be closed before they run.
 */
#include "App/AI/Sandbox/Screens/LumbraEnvironmentPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include <QDateTime>
#include <QPointer>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;

namespace {

// Serves the whole inventory as well as a single environment or snapshot, since all of them keep
// their size under "bytes". A missing size counts as 0.
QString Bytes(const QVariantMap& m) { return fw::FormatByteCount(m.value(QStringLiteral("bytes")).toLongLong()); }

// A date as its default description ("2026-12-19 14:48:25 +0000").
QString DateText(const QVariant& v) {
    // The time is converted to UTC before formatting because the "+0000" suffix is fixed text:
    // 22:48:25 in a UTC+8 zone comes out as 14:48:25 +0000. A missing or unreadable date gives the
    // year 1 text instead of an empty string.
    const QDateTime t = v.toDateTime();
    if (!t.isValid()) return QStringLiteral("0001-01-01 00:00:00 +0000");
    return t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

}  // namespace

// Only stores its arguments; the first inventory request waits for viewDidLoad(), when the table
// is there to show the answer.
LumbraEnvironmentPage::LumbraEnvironmentPage(QString session, QString projectRoot)
    : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped), session_(std::move(session)), projectRoot_(std::move(projectRoot)) {}

void LumbraEnvironmentPage::viewDidLoad() {
    fw::ui::TableViewController::viewDidLoad();
    setTitle(QStringLiteral("Linux 环境"));
    tableView()->setObjectName(QStringLiteral("linux-environment-table"));
    tableView()->setDataSource(this);
    QPointer<LumbraEnvironmentPage> self(this);
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新环境"), [self] {
        if (self) self->refresh();
    }));
    refresh();
}

void LumbraEnvironmentPage::refresh() {
    // Only the flag is reset. The old inventory stays, so its rows remain visible and can still be
    // tapped until the new answer arrives.
    loaded_ = false;
    QPointer<LumbraEnvironmentPage> self(this);
    HVAIZIVRuntime::shared().environmentInventory([self](const QVariantMap& inventory) {
        if (!self) return;
        // The map must be replaced before reloadData(), because the reload takes its row counts
        // and cells from it.
        self->inventory_ = inventory;
        self->loaded_ = true;
        self->tableView()->reloadData();
    });
}

QVariantList LumbraEnvironmentPage::list(const char* key) const { return fw::Arr(inventory_, QLatin1String(key)); }

// The first two sections have fixed counts, so their rows exist even before an inventory has
// arrived. These counts have to match the rows that cellForRow() builds.
int LumbraEnvironmentPage::numberOfRows(fw::ui::TableView*, int section) {
    switch (section) {
    case 0: return 3;
    case 1: return 1;
    case 2: return int(list("sessions").size());
    default: return int(list("snapshots").size());
    }
}

QString LumbraEnvironmentPage::titleForHeader(fw::ui::TableView*, int section) {
    static const char* headers[] = {"本机环境", "维护安排", "共享环境与保留的旧环境", "可恢复快照"};
    // The headers are narrow literals holding UTF-8 bytes, hence fromUtf8(). The index is clamped
    // to the array, so a section of 5 would read entry 3.
    return QString::fromUtf8(headers[qBound(0, section, 3)]);
}

QString LumbraEnvironmentPage::titleForFooter(fw::ui::TableView*, int section) {
    if (section == 1)
        return QStringLiteral("快照、恢复与重建在下次重新启动 App 后、Linux 内核启动前执行；当前进程不会删除或替换正在使用的文件系统。"
                              "重建/恢复前完整备份 metafs 数据与元数据，项目文件和聊天不变。");
    if (section == 2)
        return QStringLiteral("所有终端和 AI 共用持久环境。旧环境保留，可重启切换找回工具；原共享环境也会保留。"
                              "删除聊天不会删除工具；重建、删除或更换 Linux 版本会影响环境中的工具。");
    return {};
}

QString LumbraEnvironmentPage::environmentTitle(const QString& key) const {
    const bool shared = key == HVAIZIVEnvironment::sharedKey();
    // The key is shortened for display only: one of 40 characters shows its first 12 and the
    // ellipsis. Actions use the full key from the inventory, as two keys could share the same
    // beginning.
    return QStringLiteral("%1%2…").arg(shared ? QStringLiteral("共享工具环境 · ") : QString(), key.left(12));
}

fw::ui::TableCell LumbraEnvironmentPage::cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    if (ip.section == 0) {
        if (ip.row == 0) {
            const QString version = fw::Str(inventory_, "version");
            // Availability is tested first, so the booted flag counts only when there is a runtime
            // to boot.
            const QString state = !fw::Flag(inventory_, "available") ? QStringLiteral("此构建没有可用运行库")
                                  : fw::Flag(inventory_, "booted")   ? QStringLiteral("运行库已启动")
                                                                     : QStringLiteral("运行库可用 · 尚未启动");
            return AICell(version.isEmpty() ? QStringLiteral("Lumbra Linux") : version, state, QStringLiteral("terminal"));
        }
        if (ip.row == 1) return AICell(QStringLiteral("Linux 文件与快照占用"), Bytes(inventory_), QStringLiteral("internaldrive"));
        const QString digest = fw::Str(inventory_, "archiveSHA256");
        // An empty digest is shown as a check still in progress.
        return AICell(QStringLiteral("内置 rootfs SHA-256"), digest.isEmpty() ? QStringLiteral("正在校验") : digest, QStringLiteral("checkmark.shield"));
    }
    if (ip.section == 1) {
        // An empty map means that no plan is waiting. didSelectRow() makes the same test, so the
        // row offers to cancel exactly when it shows a plan.
        const QVariantMap pending = fw::Dict(inventory_, QStringLiteral("pending"));
        fw::ui::TableCell cell =
            pending.isEmpty()
                ? AICell(QStringLiteral("没有待执行维护"), QStringLiteral("选择环境可备份、恢复或找回旧工具"), QStringLiteral("clock"))
                : AICell(QStringLiteral("已安排维护 · 点击取消"),
                         QStringLiteral("%1 · %2…\n重启后首次打开终端执行").arg(fw::Str(pending, "operation"), fw::Str(pending, "sessionKey").left(12)),
                         QStringLiteral("clock"));
        cell.accessibilityIdentifier = QStringLiteral("linux-maintenance-pending");
        return cell;
    }
    // Both lists share this code, but their records differ: an environment names itself under
    // "key", while a snapshot names its environment under "sessionKey". value() yields an empty
    // variant for a row past the end instead of failing.
    const QVariantMap item = fw::Dict(list(ip.section == 2 ? "sessions" : "snapshots").value(ip.row));
    fw::ui::TableCell cell;
    if (ip.section == 2) {
        const QString version = fw::Str(item, "version");
        cell = AICell(environmentTitle(fw::Str(item, "key")), Bytes(item) + QStringLiteral(" · ") + (version.isEmpty() ? QStringLiteral("Lumbra Linux") : version),
                      QStringLiteral("externaldrive"));
    } else {
        cell = AICell(environmentTitle(fw::Str(item, "sessionKey")), Bytes(item) + QStringLiteral(" · ") + DateText(item.value(QStringLiteral("createdAt"))),
                      QStringLiteral("archivebox"));
    }
    cell.accessory = fw::ui::Accessory::DisclosureIndicator;
    return cell;
}

// Rows of section 0 are information only and fall through every branch. The cell widget is passed
// on so that the action sheet can point at the tapped row.
void LumbraEnvironmentPage::didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) {
    table->deselectRow(ip, true);
    QWidget* anchor = table->cellWidget(ip);
    if (ip.section == 1) {
        if (fw::Dict(inventory_, QStringLiteral("pending")).isEmpty()) return;
        auto* alert = new AlertController(QStringLiteral("取消待执行维护？"), QStringLiteral("只取消安排，现有文件与快照不变。"));
        alert->addAction({QStringLiteral("返回"), AlertAction::Style::Cancel});
        QPointer<LumbraEnvironmentPage> self(this);
        alert->addAction({QStringLiteral("取消维护"), AlertAction::Style::Default, [self] {
                              HVAIZIVRuntime::shared().cancelMaintenance([self](const fw::Error& error) {
                                  if (!self) return;
                                  if (error) AIAlert(self, QStringLiteral("取消失败"), error.localizedDescription());
                                  // Reloads after a failure too, so the row shows what the runtime
                                  // reports and not what the tap intended.
                                  self->refresh();
                              });
                          }});
        present(alert, true);
    } else if (ip.section == 2) {
        maintainEnvironment(fw::Dict(list("sessions").value(ip.row)), anchor);
    } else if (ip.section == 3) {
        snapshotActions(fw::Dict(list("snapshots").value(ip.row)), anchor);
    }
}

void LumbraEnvironmentPage::maintainEnvironment(const QVariantMap& environment, QWidget* anchor) {
    const QString key = fw::Str(environment, "key");
    const bool shared = key == HVAIZIVEnvironment::sharedKey();
    auto* sheet = new AlertController(QStringLiteral("Linux 环境维护"),
                                      shared ? QStringLiteral("这是全部终端和 AI 共用的环境，删除或重建会影响全部工具。")
                                             : QStringLiteral("这是保留的旧环境，可切换回来找回工具。"),
                                      AlertController::Style::ActionSheet);
    QPointer<LumbraEnvironmentPage> self(this);
    // This helper captures by reference, which holds only because it is called before the function
    // returns. The action inside it runs later, so it copies the operation and the key. The empty
    // last argument of confirm() says that no snapshot is involved.
    auto add = [&](const QString& title, AlertAction::Style style, const QString& operation) {
        sheet->addAction({title, style, [self, operation, key] {
                              if (self) self->confirm(operation, key, QString());
                          }});
    };
    // The shared environment is the target of the switch, so the choice is left out for it.
    if (!shared) add(QStringLiteral("切换为共享工具环境（重启后）"), AlertAction::Style::Default, QStringLiteral("activate"));
    add(QStringLiteral("备份完整环境"), AlertAction::Style::Default, QStringLiteral("backup"));
    add(QStringLiteral("先备份，再重建环境"), AlertAction::Style::Destructive, QStringLiteral("reset"));
    add(QStringLiteral("删除环境以释放空间（重启后）"), AlertAction::Style::Destructive, QStringLiteral("delete"));
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    sheet->popover().sourceView = anchor;
    present(sheet, true);
}

// Restoring needs both values, the key for the environment and the id for the snapshot, and goes
// through confirm() because it is scheduled. Deleting needs the id alone and skips that path.
void LumbraEnvironmentPage::snapshotActions(const QVariantMap& snapshot, QWidget* anchor) {
    const QString id = fw::Str(snapshot, "id"), key = fw::Str(snapshot, "sessionKey");
    auto* sheet = new AlertController(QStringLiteral("环境快照"), QStringLiteral("恢复前会另存当前环境；删除只影响此快照。"), AlertController::Style::ActionSheet);
    QPointer<LumbraEnvironmentPage> self(this);
    sheet->addAction({QStringLiteral("恢复此快照"), AlertAction::Style::Default, [self, id, key] {
                          if (self) self->confirm(QStringLiteral("restore"), key, id);
                      }});
    sheet->addAction({QStringLiteral("删除此快照"), AlertAction::Style::Destructive, [self, id] {
                          if (self) self->deleteSnapshot(id);
                      }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    sheet->popover().sourceView = anchor;
    present(sheet, true);
}

// Asks once more before calling the runtime, as the snapshot cannot be recovered. The list is
// fetched again whether or not the deletion succeeds.
void LumbraEnvironmentPage::deleteSnapshot(const QString& identifier) {
    auto* alert = new AlertController(QStringLiteral("永久删除此快照？"), QStringLiteral("删除后无法用它恢复环境。当前会话文件和其他快照不变。"));
    alert->addAction({QStringLiteral("保留"), AlertAction::Style::Cancel});
    QPointer<LumbraEnvironmentPage> self(this);
    alert->addAction({QStringLiteral("删除快照"), AlertAction::Style::Destructive, [self, identifier] {
                          HVAIZIVRuntime::shared().deleteEnvironmentSnapshot(identifier, [self](const fw::Error& error) {
                              if (!self) return;
                              if (error) AIAlert(self, QStringLiteral("快照未删除"), error.localizedDescription());
                              self->refresh();
                          });
                      }});
    present(alert, true);
}

// Maps an operation code to its wording and, once confirmed, hands the code unchanged to the
// runtime. The message starts as the text that promises a full backup, and only "activate" and
// "delete" replace it. For example, "reset" changes the title, keeps that message and gets a
// destructive button.
void LumbraEnvironmentPage::confirm(const QString& operation, const QString& key, const QString& snapshot) {
    const QString backup = QStringLiteral("下次重启 App 后、打开终端时执行。所选 Linux 环境会先完整备份；项目源码、消息和人设不会清除。请先保存终端中的工作。");
    QString title, message = backup;
    if (operation == QLatin1String("activate")) {
        title = QStringLiteral("使用这份旧环境的工具？");
        message = QStringLiteral("重启后将这份旧环境切换为所有终端共用的环境。当前共享环境会保留在原旧环境位置，不合并或删除工具。");
    } else if (operation == QLatin1String("delete")) {
        title = QStringLiteral("删除这个 Linux 环境？");
        message = QStringLiteral("下次重启后、终端启动前删除。此操作不再创建快照，将丢失该环境中的文件和已安装工具；项目源码与聊天记录保留。请先导出需要的文件。");
    } else if (operation == QLatin1String("backup")) {
        title = QStringLiteral("安排完整快照？");
    } else if (operation == QLatin1String("reset")) {
        title = QStringLiteral("安排备份并重建？");
    } else {
        // Any code not matched above gets the restore title, so a new operation needs its own
        // branch here.
        title = QStringLiteral("安排恢复此快照？");
    }
    auto* alert = new AlertController(title, message);
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraEnvironmentPage> self(this);
    // Only a backup gets the plain button style; the other operations replace, switch or remove an
    // environment.
    alert->addAction({QStringLiteral("确认安排"), operation == QLatin1String("backup") ? AlertAction::Style::Default : AlertAction::Style::Destructive,
                      [self, operation, key, snapshot] {
                          HVAIZIVRuntime::shared().scheduleMaintenance(operation, key, snapshot, [self](const fw::Error& error) {
                              // If the page has closed by now, only the alert and the reload are
                              // dropped; the request has already reached the runtime.
                              if (!self) return;
                              if (error) AIAlert(self, QStringLiteral("未安排维护"), error.localizedDescription());
                              else AIAlert(self, QStringLiteral("已安排"), QStringLiteral("请重新启动 App，再打开终端。不会自动终止当前任务。"));
                              // Fetches the inventory again so that the maintenance row can show
                              // the new plan.
                              self->refresh();
                          });
                      }});
    present(alert, true);
}

// The new page is not kept here, so the caller takes charge of it.
fw::ui::ViewController* HVAIZIVEnvironmentController(const QString& session, const QString& projectRoot) {
    return new LumbraEnvironmentPage(session, projectRoot);
}

}  // namespace hvai
