/*
 * Two table pages in one class, chosen by tools_: the terminal settings menu and the tool
 * installer. The installer polls once a second while visible: refreshTools collects the runtime's
 * inventory and the file checks into toolInventory_, and the rows, the batch button and most
 * decisions are drawn from that snapshot. Live download progress comes from LBResourceStore and
 * batch progress from LBLinuxToolBatch. A tap leads to an install, an uninstall, a process page or
 * an alert, and the outcome returns through another refresh. toolInventory_, busy_ and the SDK
 * fields belong to the main thread; slow file work runs on background queues and posts its results
 * back.
 */
#include "App/AI/Sandbox/Screens/LBLinuxSettingsPage.h"

#include "App/AI/Attachments/HVAIDirectoryPage.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVSandboxTools.h"
#include "App/AI/Sandbox/LBLinuxPackages.h"
#include "App/AI/Sandbox/LBLinuxToolBatch.h"
#include "App/AI/Sandbox/LBResourceStore.h"
#include "App/AI/Sandbox/Screens/LumbraEnvironmentPage.h"
#include "App/AI/Sandbox/Screens/LumbraMirrorPage.h"
#include "App/AI/Sandbox/Screens/LumbraRootCatalogPage.h"
#include "App/AI/Sandbox/Screens/LumbraTerminalPage.h"
#include "App/Build/BuildFiles.h"
#include "App/Build/CompilerController.h"
#include "App/Build/SDKPreparation.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;

namespace {

// These identifiers are keys in the inventory and in the resource list, and they also end up in
// accessibility identifiers, so the spelling has to agree everywhere.
const QString kDeveloper = QStringLiteral("developer-tools");
const QString kReverse = QStringLiteral("reverse-tools");
const QString kSDK = QStringLiteral("sdk26");
// Row states that show a spinner and block a new action. resourceRow folds the store's "checking"
// and "verifying" into "downloading", so "verifying" needs no place here.
const QStringList kBusyStates{QStringLiteral("checking"), QStringLiteral("downloading"), QStringLiteral("installing"),
                              QStringLiteral("uninstalling")};

// The title from the resource list wins; the fixed names are for resources without an entry, and
// an unknown identifier is shown as it is.
QString ResourceTitle(const QString& identifier, const std::optional<QVariantMap>& entry) {
    const QString title = fw::Str(entry.value_or(QVariantMap()), "title");
    if (!title.isEmpty()) return title;
    // A resource the list does not name still gets a readable name.
    if (identifier == kSDK) return QStringLiteral("iOS 26.0 SDK");
    if (identifier == kReverse) return QStringLiteral("逆向分析套件");
    if (identifier == kDeveloper) return QStringLiteral("Linux 开发工具");
    return identifier;
}

bool Running(const QVariantMap& batch) { return fw::Flag(batch, "running"); }

// Keeps an error inside a table cell: a text of 130 characters becomes its first 100 plus an
// ellipsis, while one of exactly 100 is left alone.
QString Cut(const QString& text) { return text.size() > 100 ? text.left(100) + QStringLiteral("…") : text; }

// The host the suites come from, as the resource list names it.
QString ResourceHost() {
    // Used in the footer sentence, which needs some noun when the list names no host.
    const QString host = HVAIZIVResourceHost();
    return host.isEmpty() ? QStringLiteral("资源服务器") : host;
}

// Why a resource this build neither ships nor can download is not offered.
const QString kUnavailable = QStringLiteral("本软件未附带此资源，也没有它的下载清单");

}  // namespace

// Checks the files now, unlike availableHere, which answers from the last snapshot. The SDK is
// asked of the build code rather than looked up in the list; other resources count as available
// when they have a list entry. refreshTools calls it on a background queue.
bool LBLinuxSettingsPage::resourceAvailable(const QString& identifier) {
    if (identifier == kSDK)
        return fw::build::FWKSDKIsAvailable(fw::build::BundlePath(), fw::AppPaths::caches(), QStringLiteral("26.0"));
    return LBResourceStore::entry(identifier).has_value();
}

// Reads the entry from the snapshot, so that drawing a cell does not touch the resource list on
// disk. Before the first refresh there is no "resourceList" and the result is empty.
std::optional<QVariantMap> LBLinuxSettingsPage::listedEntry(const QString& identifier) const {
    const QVariantMap listed = fw::Dict(toolInventory_, "resourceList");
    if (!listed.contains(identifier)) return std::nullopt;
    return fw::Dict(listed, identifier);
}

// Three answers: true, false, or nothing while no snapshot has arrived. Comparing the result with
// false therefore matches a known "no" and not "not known yet", which keeps rows from flashing as
// unavailable when the page opens.
std::optional<bool> LBLinuxSettingsPage::availableHere(const QString& identifier) const {
    // refreshTools adds "sdkAvailable" to each snapshot, so its absence means that none has come
    // in yet.
    if (!toolInventory_.contains(QStringLiteral("sdkAvailable"))) return std::nullopt;
    if (identifier == kSDK) return fw::Flag(toolInventory_, "sdkAvailable");
    return listedEntry(identifier).has_value();
}

LBLinuxSettingsPage::LBLinuxSettingsPage(QString session, QString root, bool tools)
    : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped), session_(std::move(session)), root_(std::move(root)), tools_(tools) {}

// Static and free of page state, because refreshTools calls it on a background queue where the
// page may already be gone.
bool LBLinuxSettingsPage::sdkInstalled() {
    return fw::build::FWKSDKIsInstalled(fw::build::BundlePath(), fw::AppPaths::caches(), QStringLiteral("26.0"));
}

void LBLinuxSettingsPage::viewDidLoad() {
    fw::ui::TableViewController::viewDidLoad();
    setTitle(tools_ ? QStringLiteral("安装工具") : QStringLiteral("终端设置"));
    tableView()->setObjectName(tools_ ? QStringLiteral("linux.tools") : QStringLiteral("linux.settings"));
    tableView()->setDataSource(this);
    // The settings menu stops here: it gets no batch button and later no timer, which is why
    // updateBatchButton tests for a null button.
    if (!tools_) return;
    QPointer<LBLinuxSettingsPage> self(this);
    batchButton_ = new fw::ui::BarButtonItem(QStringLiteral("全部安装"), [self] {
        if (self) self->installAllTapped();
    });
    batchButton_->setAccessibilityIdentifier(QStringLiteral("linux.installAll"));
    navigationItem()->setRightBarButtonItem(batchButton_);
    updateBatchButton();
}

void LBLinuxSettingsPage::viewDidAppear(bool animated) {
    fw::ui::TableViewController::viewDidAppear(animated);
    if (!tools_) return;
    // Asked at once, so that the rows do not wait a second for the first tick. The timer is
    // created once and restarted on later appearances.
    refreshTools();
    if (!statusTimer_) {
        statusTimer_ = new QTimer(view());
        statusTimer_->setInterval(1000);
        QPointer<LBLinuxSettingsPage> self(this);
        QObject::connect(statusTimer_, &QTimer::timeout, view(), [self] {
            if (self) self->refreshTools();
        });
    }
    statusTimer_->start();
}

void LBLinuxSettingsPage::viewDidDisappear(bool animated) {
    fw::ui::TableViewController::viewDidDisappear(animated);
    // A covered page stops polling. A read already under way still finishes and updates the
    // snapshot; installs and batches are not tied to this timer.
    if (statusTimer_) statusTimer_->stop();
}

// One refresh runs at a time, and a call made during it is dropped rather than queued. While the
// page is visible the next tick makes up for it within about a second. The path is runtime
// callback, background file checks, then the main queue, where busy_ is cleared.
void LBLinuxSettingsPage::refreshTools() {
    if (busy_) return;
    busy_ = true;
    QPointer<LBLinuxSettingsPage> self(this);
    HVAIZIVRuntime::shared().toolInventory(session_, [self](const QVariantMap& inventory) {
        // What the rows need from files (the SDK's manifest and markers,
        // whether its archive is downloaded and intact, the resource list)
        // is read off the main thread: the table reloads every second and
        // asks for every cell.
        fw::DispatchQueue::global(fw::QoS::Utility).async([self, inventory] {
            QVariantMap copy = inventory;
            // verifiedPath may have to hash the whole archive after the file changed, which is far
            // too slow for the main thread.
            copy.insert(QStringLiteral("sdkCached"), LBResourceStore::verifiedPath(kSDK).has_value());
            copy.insert(QStringLiteral("sdkInstalled"), sdkInstalled());
            copy.insert(QStringLiteral("sdkAvailable"), resourceAvailable(kSDK));
            QVariantMap listed;
            // Resources without an entry are left out of the map, and listedEntry and
            // availableHere read that absence as "not offered".
            for (const QString& identifier : {kDeveloper, kReverse, kSDK})
                if (const std::optional<QVariantMap> entry = LBResourceStore::entry(identifier)) listed.insert(identifier, *entry);
            copy.insert(QStringLiteral("resourceList"), listed);
            fw::DispatchQueue::main().async([self, copy] {
                // The page is tested and used only here, back on the main thread. On the
                // background queue the pointer is just carried along, since the page could be
                // destroyed there between a test and a use.
                if (!self) return;
                self->toolInventory_ = copy;
                self->busy_ = false;
                self->updateBatchButton();
                self->tableView()->reloadData();
            });
        });
    });
}

// Draws the button title and the navigation prompt from the batch's live status. Called on each
// refresh and directly after a batch is started or stopped, so that the change shows without
// waiting for a tick.
void LBLinuxSettingsPage::updateBatchButton() {
    if (!batchButton_) return;
    const QVariantMap batch = LBLinuxToolBatch::shared().status(session_);
    const bool running = Running(batch);
    // Counted from zero, so index 2 in a batch of 7 items is shown as 3/7.
    const int index = int(fw::Num(batch, "index"));
    const qsizetype count = batch.value(QStringLiteral("items")).toStringList().size();
    batchButton_->setTitle(running ? QStringLiteral("安装 %1/%2").arg(index + 1).arg(count) : QStringLiteral("全部安装"));
    // Installing needs the inventory, but a running batch can be stopped without it, so the button
    // works in that case even before the first snapshot.
    batchButton_->setEnabled(running || !toolInventory_.isEmpty());
    // The cases are tested in order: a running batch, then failures, then a stop, then plain
    // completion. A batch that was stopped after a failure thus reports the failure. Without
    // "items" no batch is known for the session and the prompt stays empty.
    QString prompt;
    const int skipped = int(fw::Num(batch, "skipped"));
    const QString skippedText = skipped > 0 ? QStringLiteral(" · 另有 %1 项本机不可用，已跳过").arg(skipped) : QString();
    if (running)
        prompt = QStringLiteral("%1 · %2").arg(fw::Flag(batch, "cancelled") ? QStringLiteral("等待当前任务完成后停止") : QStringLiteral("正在顺序安装"),
                                               fw::Str(batch, "current"));
    else if (int(fw::Num(batch, "failed")) > 0)
        prompt = QStringLiteral("安装结束 · %1 项失败，可点对应项目重试").arg(int(fw::Num(batch, "failed"))) + skippedText;
    else if (fw::Flag(batch, "cancelled"))
        prompt = QStringLiteral("已停止后续安装");
    else if (batch.contains(QStringLiteral("items")))
        prompt = QStringLiteral("全部安装任务已完成") + skippedText;
    // This runs every second, so an unchanged prompt is not set again.
    if (navigationItem()->prompt() != prompt) navigationItem()->setPrompt(prompt);
}

// The button has two roles: during a batch it offers to stop what has not started yet, otherwise
// it works out what is missing and asks before installing it.
void LBLinuxSettingsPage::installAllTapped() {
    LBLinuxToolBatch& batch = LBLinuxToolBatch::shared();
    QPointer<LBLinuxSettingsPage> self(this);
    if (Running(batch.status(session_))) {
        auto* alert = new AlertController(QStringLiteral("正在安装工具"),
                                          QStringLiteral("离开页面仍会继续。停止后续安装会等待当前任务完成，不破坏正在进行的安装。"));
        alert->addAction({QStringLiteral("继续安装"), AlertAction::Style::Cancel});
        alert->addAction({QStringLiteral("停止后续安装"), AlertAction::Style::Destructive, [self] {
                              if (!self) return;
                              // The session is read when the action is chosen. The task in
                              // progress runs to its end; only those after it are dropped, so the
                              // batch can still count as running for a while.
                              LBLinuxToolBatch::shared().cancelPending(self->session_);
                              self->updateBatchButton();
                          }});
        present(alert, true);
        return;
    }
    if (toolInventory_.isEmpty()) return AIAlert(this, QStringLiteral("正在检查"), QStringLiteral("请等待安装状态读取完成。"));
    // A resource that cannot be had here would only fail in the batch: it
    // is left out, and the alerts and the final prompt say how many were.
    QStringList pending = batch.pending(toolInventory_, fw::Flag(toolInventory_, "sdkInstalled"));
    const qsizetype before = pending.size();
    // Single packages stay in whatever the resource list says, as they come from the package
    // source. With 5 items pending, 2 of them unavailable resources, skipped becomes 2 and the
    // alert offers 3.
    pending.removeIf([this](const QString& identifier) { return !LBLinuxPackage(identifier) && !availableHere(identifier).value_or(false); });
    const int skipped = int(before - pending.size());
    // Tested before the plain "all installed" case, which would be untrue when the items left over
    // are missing but cannot be had here.
    if (pending.isEmpty() && skipped > 0)
        return AIAlert(this, QStringLiteral("没有可安装的项目"),
                       QStringLiteral("其余 %1 项本机不可用（本软件未附带，也没有下载清单），其他工具均已安装。").arg(skipped));
    if (pending.isEmpty()) return AIAlert(this, QStringLiteral("全部已安装"), QStringLiteral("没有需要安装的工具或 SDK。"));
    qint64 bytes = 0;
    // Only listed resources have a known size. Packages add 0, and the alert text names their
    // downloads separately.
    for (const QString& identifier : pending)
        bytes += listedEntry(identifier).value_or(QVariantMap()).value(QStringLiteral("bytes")).toLongLong();
    const QString scope = skipped > 0 ? QStringLiteral("；另有 %1 项本机不可用，将跳过").arg(skipped) : QStringLiteral("（包含缺失的完整套件与 SDK 26）");
    auto* alert = new AlertController(
        QStringLiteral("安装全部工具"),
        QStringLiteral("将顺序安装 %1 项未安装工具%2。固定资源约 %3，另需从 Debian 软件源下载软件包；请预留磁盘空间。已安装项跳过，失败项保留错误并继续后续项目。")
            .arg(pending.size())
            .arg(scope, fw::FormatByteCount(bytes)));
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    // The list is captured by value: the page keeps refreshing behind the alert, yet the batch
    // starts with the same items and skipped count the user agreed to.
    alert->addAction({QStringLiteral("开始安装"), AlertAction::Style::Default, [self, pending, skipped] {
                          if (!self) return;
                          LBLinuxToolBatch::shared().start(pending, self->session_, skipped);
                          self->updateBatchButton();
                      }});
    present(alert, true);
}

namespace {

const QString kHostServicesKey = QStringLiteral("LumbraZIVHostLoopbackPorts");

// What Linux programs may reach of this machine's own services.
QString HostServicesSummary() {
    const QString setting = fw::Defaults::standard().string(kHostServicesKey).trimmed();
    // An unset key and a blank value both mean off. Any other text except "all" in upper or lower
    // case is shown as the list of ports.
    if (setting.isEmpty()) return QStringLiteral("关闭 · 仅 Linux 内自己的服务");
    if (setting.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0) return QStringLiteral("全部端口（远程访问端口除外）");
    return QStringLiteral("端口 ") + setting;
}

}  // namespace

// The host-loopback setting: empty (off), "all", or ports.
void LBLinuxSettingsPage::editHostServices() {
    auto* alert = new AlertController(QStringLiteral("本机服务访问"),
                                      QStringLiteral("Linux 内的程序默认只能连接它自己启动的服务。填写允许访问的本机端口（用逗号分隔），或填 all "
                                                     "允许全部端口；留空即关闭。App 自己的远程访问端口始终不可访问。"));
    const QString current = fw::Defaults::standard().string(kHostServicesKey);
    alert->addTextField([current](fw::ui::TextField* f) { f->setText(current); });
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LBLinuxSettingsPage> self(this);
    QPointer<AlertController> weak(alert);
    // The action belongs to the alert and needs its text field, so the alert is held weakly, and
    // nothing is saved if it or the page has gone.
    alert->addAction({QStringLiteral("保存"), AlertAction::Style::Default, [self, weak] {
                          if (!self || !weak) return;
                          const QString text = weak->textFields().value(0)->text().trimmed();
                          // Accepts nothing at all, "all" in any case, or numbers of one to five
                          // digits separated by commas or white space. "8080, 3000" passes; "80a"
                          // and a trailing comma as in "8080," do not. Text that does not match
                          // leaves the stored setting unchanged.
                          static const QRegularExpression valid(QStringLiteral("^(all|[0-9]{1,5}([,\\s]+[0-9]{1,5})*)?$"),
                                                                QRegularExpression::CaseInsensitiveOption);
                          if (!valid.match(text).hasMatch())
                              return AIAlert(self, QStringLiteral("未保存"), QStringLiteral("请填写端口号（用逗号分隔）、all，或留空。"));
                          // Off is stored as a missing key rather than as an empty string.
                          if (text.isEmpty()) fw::Defaults::standard().remove(kHostServicesKey);
                          else fw::Defaults::standard().set(kHostServicesKey, text);
                          // The summary in the row is read from the defaults when the cell is
                          // built, so the table has to be reloaded to show the new value.
                          self->tableView()->reloadData();
                      }});
    present(alert, true);
}

int LBLinuxSettingsPage::numberOfRows(fw::ui::TableView*, int section) {
    // The menu's five rows are tied to fixed positions: cellForRow and didSelectRow both treat row
    // 4 as host services and rows 0 to 3 as pages. A new row has to be added in all three places.
    if (!tools_) return 5;
    // Section 0 follows the package list; the suites and the SDK sections have two fixed rows
    // each.
    return section == 0 ? int(LBLinuxPackages().size()) : 2;
}

QString LBLinuxSettingsPage::titleForHeader(fw::ui::TableView*, int section) {
    if (!tools_) return {};
    return section == 0 ? QStringLiteral("开发工具 · 单独安装") : section == 1 ? QStringLiteral("离线完整套件") : QStringLiteral("iOS 编译 SDK");
}

QString LBLinuxSettingsPage::titleForFooter(fw::ui::TableView*, int section) {
    if (!tools_) return QStringLiteral("目录与 App 数据备份也可直接从软件设置进入。");
    if (section == 0)
        return QStringLiteral("逐项安装到全局持久 Linux 环境，所有会话和终端直接共用，使用所选 Debian 软件源并由 apt 校验签名，首次安装需要联网。卸载仅移除本页的安装记录，其他工具仍需要的依赖会保留；终端手动或套件安装的包不会直接删除。");
    if (section == 1)
        return QStringLiteral("从") + ResourceHost() +
               QStringLiteral("下载并校验后在本页安装，不自动跳转终端。工具和下载缓存全局共用，关闭或删除会话不会删除工具；保持同一应用数据容器覆盖安装也会保留。卸载套件会影响全部会话。");
    // Compared with false on purpose: before the first snapshot the answer is empty and the
    // ordinary footer is used. An installed SDK also keeps the ordinary text, even if it could no
    // longer be downloaded.
    if (!fw::Flag(toolInventory_, "sdkInstalled") && availableHere(kSDK) == false)
        return QStringLiteral("本软件未附带 iOS 26.0 SDK，也没有它的下载清单；构建使用内置的 iOS 16.4 SDK。原生 Clang/LLVM 等签名组件随 App 安装。");
    return QStringLiteral("iOS 26.0 SDK 按需下载并持久保存，首次使用此 SDK 构建时也会自动准备。原生 Clang/LLVM 等签名组件随 App 安装。");
}

LBLinuxSettingsPage::Row LBLinuxSettingsPage::packageRow(const QString& identifier) const {
    const QVariantMap record = fw::Dict(toolInventory_, identifier);
    Row row;
    // No record yet counts as "checking", which makes the row busy until the inventory knows the
    // package.
    row.state = record.isEmpty() ? QStringLiteral("checking") : fw::Str(record, "state");
    row.installed = fw::Flag(record, "installed");
    row.busy = row.state == QLatin1String("checking") || row.state == QLatin1String("installing") || row.state == QLatin1String("uninstalling");
    // State comes before the installed flag, so a failed or running task on an installed package
    // is not hidden behind "installed". The managed flag tells installs made from this page from
    // packages that came with a suite or as a dependency.
    if (row.state == QLatin1String("failed")) row.status = QStringLiteral("失败 · 点击查看或重试");
    else if (row.state == QLatin1String("uninstalling")) row.status = QStringLiteral("正在卸载…");
    else if (row.state == QLatin1String("installing")) row.status = QStringLiteral("正在安装…");
    else if (row.installed) row.status = fw::Flag(record, "managed") ? QStringLiteral("已安装 · 点击管理") : QStringLiteral("已安装（套件或依赖） · 点击管理");
    else row.status = QStringLiteral("未安装 · 点击安装");
    return row;
}

// Merges three sources: the inventory record, the store's live download state and, for the SDK,
// the page's own sdkBusy_ and sdkError_. The status text is set in passes and later ones override
// earlier ones: basic state, download progress, cached archive, error, and last "unavailable".
LBLinuxSettingsPage::Row LBLinuxSettingsPage::resourceRow(const QString& identifier) const {
    const QVariantMap record = fw::Dict(toolInventory_, identifier);
    const QVariantMap store = LBResourceStore::shared().status(identifier);
    const QString storeState = fw::Str(store, "state");
    const bool fetching = storeState == QLatin1String("checking") || storeState == QLatin1String("downloading") ||
                          storeState == QLatin1String("verifying");
    const bool sdk = identifier == kSDK;
    Row row;
    const bool sdkReady = fw::Flag(toolInventory_, "sdkInstalled");
    // The SDK has no record, so its state is built here. Its own preparation comes first, then
    // "checking" until a snapshot holds "sdkInstalled", then the installed flag.
    row.state = sdk ? (sdkBusy_                                                    ? QStringLiteral("installing")
                       : !toolInventory_.contains(QStringLiteral("sdkInstalled")) ? QStringLiteral("checking")
                       : sdkReady                                                 ? QStringLiteral("installed")
                                                                                  : QStringLiteral("notInstalled"))
                    : (record.isEmpty() ? QStringLiteral("checking") : fw::Str(record, "state"));
    // A fetch under way outranks the recorded state, and since "downloading" is a busy state the
    // row shows a spinner even when this page did not start the download.
    if (fetching) row.state = QStringLiteral("downloading");
    row.busy = kBusyStates.contains(row.state);
    row.installed = sdk ? sdkReady : fw::Flag(record, "installed");
    if (row.installed) row.status = QStringLiteral("已安装 · 点击管理");
    else if (row.state == QLatin1String("uninstalling")) row.status = QStringLiteral("正在卸载…");
    else if (row.state == QLatin1String("installing")) row.status = QStringLiteral("正在安装…");
    else if (row.state == QLatin1String("failed")) row.status = QStringLiteral("失败 · 点击重试");
    else row.status = QStringLiteral("未安装 · 点击下载");
    // Progress runs from 0 to 1, so 0.42 is shown as 42%. This replaces the "installed" text too
    // when an installed resource is being fetched again.
    if (row.busy && storeState == QLatin1String("downloading"))
        row.status = QStringLiteral("正在下载 %1%").arg(store.value(QStringLiteral("progress")).toDouble() * 100, 0, 'f', 0);
    else if (row.busy && storeState == QLatin1String("verifying")) row.status = QStringLiteral("正在校验 SHA-256…");
    else if (row.busy && storeState == QLatin1String("checking")) row.status = QStringLiteral("正在检查本地资源…");
    // The SDK has no inventory record: its downloaded archive is the
    // inventory's "sdkCached".
    const bool cached = sdk ? fw::Flag(toolInventory_, "sdkCached") : fw::Flag(record, "cached");
    // An archive that is already stored only needs installing, so the row does not promise a
    // download. A failed row keeps its failure text.
    if (!row.installed && !row.busy && cached && row.state != QLatin1String("failed"))
        row.status = QStringLiteral("已下载 · 点击安装");
    const QString error = sdk ? sdkError_ : fw::Str(record, "error");
    // An old error is hidden while a new attempt runs and replaces even "installed" once the row
    // is idle.
    if (!error.isEmpty() && !row.busy) row.status = QStringLiteral("失败 · ") + Cut(error);
    // An installed resource stays manageable even if it is no longer offered, and an empty answer
    // before the first snapshot does not match false.
    if (!row.installed && !row.busy && availableHere(identifier) == false) {
        row.unavailable = true;
        row.status = QStringLiteral("不可用：") + kUnavailable;
    }
    return row;
}

QString LBLinuxSettingsPage::statusText(const QString& identifier) const {
    // Identifiers in the package list are packages; anything else is treated as a resource.
    return LBLinuxPackage(identifier) ? packageRow(identifier).status : resourceRow(identifier).status;
}

// Builds a cell from the snapshot and the store's status without reading the large files, since
// the whole table is rebuilt each second. The mapping from section and row to an identifier has to
// match the one in didSelectRow.
fw::ui::TableCell LBLinuxSettingsPage::cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    if (!tools_) {
        static const std::pair<const char*, const char*> rows[] = {
            {"挂载文件夹", "统一管理授权文件夹，AI 与终端均可使用"},
            {"软件源", "apt / pip / npm"},
            {"Linux 版本", "查看与安装官方环境"},
            {"Linux 环境与快照", "终端文件系统维护；App 数据备份请前往设置"},
        };
        if (ip.row == 4) {
            fw::ui::TableCell cell = AICell(QStringLiteral("本机服务访问"), HostServicesSummary(), QStringLiteral("network"));
            cell.accessibilityIdentifier = QStringLiteral("linux.host-services");
            return cell;
        }
        // Row 4 has returned above, so the clamp merely keeps an unexpected index inside the
        // four-entry array.
        const auto& [title, detail] = rows[qBound(0, ip.row, 3)];
        fw::ui::TableCell cell = AICell(QString::fromUtf8(title), QString::fromUtf8(detail), QStringLiteral("folder"));
        cell.accessory = fw::ui::Accessory::DisclosureIndicator;
        return cell;
    }
    // Shows one of three things: a spinner while busy, no symbol and no selection for an
    // unavailable row, otherwise a check mark or a download arrow. A row is not both busy and
    // unavailable, as resourceRow marks only idle rows unavailable.
    auto accessory = [](fw::ui::TableCell& cell, const Row& row) {
        cell.accessoryActivity = row.busy;
        if (row.unavailable) cell.selectable = false;
        else if (!row.busy) cell.accessorySymbol = row.installed ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("arrow.down.circle");
    };
    if (ip.section == 0) {
        const QVariantMap package = fw::Dict(LBLinuxPackages().value(ip.row));
        const QString id = fw::Str(package, "id");
        const Row row = packageRow(id);
        fw::ui::TableCell cell = AICell(fw::Str(package, "title"),
                                        QStringLiteral("%1 · %2\n%3").arg(fw::Str(package, "detail"), fw::Str(package, "package"), row.status),
                                        QStringLiteral("terminal"));
        cell.accessibilityIdentifier = QStringLiteral("linux.resource.") + id;
        // The raw state rather than the translated status, so it does not vary with the progress
        // or error text.
        cell.accessibilityValue = row.state;
        accessory(cell, row);
        return cell;
    }
    // The built-in SDK needs neither inventory nor action. didSelectRow ignores this row as well.
    if (ip.section == 2 && ip.row == 0) {
        fw::ui::TableCell cell = AICell(QStringLiteral("iOS 16.4 SDK"), QStringLiteral("内置 · 基础编译可离线使用"), QStringLiteral("shippingbox"));
        cell.selectable = false;
        cell.accessibilityIdentifier = QStringLiteral("linux.resource.sdk16");
        return cell;
    }
    const QString id = ip.section == 1 ? (ip.row == 0 ? kDeveloper : kReverse) : kSDK;
    const Row row = resourceRow(id);
    const QString subtitle = id == kSDK ? QStringLiteral("平台头文件与链接桩")
                             : id == kDeveloper ? QStringLiteral("Python · pip · Node · npm · Git · curl · strace · gdb · LLVM 14（Debian 12 无 ldid）")
                                                : QStringLiteral("radare2 · Ghidra 反编译引擎");
    // The size is the resource list's; a resource this build does not list
    // shows none rather than a size nobody measured.
    const std::optional<QVariantMap> entry = listedEntry(id);
    // Both forms fill the placeholders in a single call, so a "%1" inside an error text in
    // row.status is not taken for another placeholder.
    const QString detail = entry ? QStringLiteral("%1\n%2 · %3").arg(subtitle, row.status, fw::FormatByteCount(qint64(fw::Num(*entry, "bytes"))))
                                 : QStringLiteral("%1\n%2").arg(subtitle, row.status);
    fw::ui::TableCell cell = AICell(ResourceTitle(id, entry), detail, id == kSDK ? QStringLiteral("shippingbox") : QStringLiteral("terminal"));
    cell.accessibilityIdentifier = QStringLiteral("linux.resource.") + id;
    cell.accessibilityValue = row.state;
    accessory(cell, row);
    return cell;
}

void LBLinuxSettingsPage::didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) {
    table->deselectRow(ip, true);
    if (!tools_) {
        if (ip.row == 4) return editHostServices();
        if (auto* nav = navigationController()) {
            fw::ui::ViewController* next = ip.row == 0   ? HVAIDirectoryRegistryController(session_)
                                           : ip.row == 1 ? HVAIZIVMirrorController(session_)
                                           : ip.row == 2 ? HVAIZIVRootCatalogController(session_)
                                                         : HVAIZIVEnvironmentController(session_, root_);
            nav->pushViewController(next, true);
        }
        return;
    }
    // Asks the batch itself instead of the snapshot, which can be a second old. While a batch
    // runs, no single install or uninstall can be started from the rows.
    if (Running(LBLinuxToolBatch::shared().status(session_)))
        return AIAlert(this, QStringLiteral("正在批量安装"), QStringLiteral("请等待全部安装完成，或点击右上角停止后续安装。"));
    QWidget* anchor = table->cellWidget(ip);
    // Uses the same list and index as cellForRow, so the tapped row and the package agree.
    if (ip.section == 0) return packageTapped(fw::Dict(LBLinuxPackages().value(ip.row)), anchor);
    if (ip.section == 2 && ip.row == 0) return;
    resourceTapped(ip.section == 1 ? (ip.row == 0 ? kDeveloper : kReverse) : kSDK, anchor);
}

void LBLinuxSettingsPage::showProcess(const QString& processID) {
    if (auto* nav = navigationController()) nav->pushViewController(HVAIZIVProcessController(session_, processID), true);
}

void LBLinuxSettingsPage::packageTapped(const QVariantMap& package, QWidget* anchor) {
    const QString id = fw::Str(package, "id");
    const QVariantMap record = fw::Dict(toolInventory_, id);
    const QString state = fw::Str(record, "state"), process = fw::Str(record, "process_id");
    // A busy package offers no actions, so a second task cannot be started on it from here. The
    // tap opens the task's output if there is a process, and otherwise does nothing.
    if (state == QLatin1String("installing") || state == QLatin1String("uninstalling") || state == QLatin1String("checking")) {
        if (!process.isEmpty()) showProcess(process);
        return;
    }
    const QString error = fw::Str(record, "error");
    // The last error takes the place of the explanation, which makes this sheet the place to read
    // it in full; the row cuts it to 100 characters.
    auto* sheet = new AlertController(fw::Str(package, "title"),
                                      !error.isEmpty() ? error
                                                       : QStringLiteral("工具保存在 Linux 环境中。所有 AI 和终端共用；同一 App 保留数据覆盖安装后继续可用；卸载影响所有会话，仅移除本页管理的安装，仍被其他工具依赖时会保留。"),
                                      AlertController::Style::ActionSheet);
    QPointer<LBLinuxSettingsPage> self(this);
    // Both labels run the same install call; for an installed package it serves as a check.
    sheet->addAction({fw::Flag(record, "installed") ? QStringLiteral("检查安装") : QStringLiteral("安装"), AlertAction::Style::Default,
                      [self, id] { if (self) self->installIdentifier(id); }});
    // Packages that a suite or the terminal brought in are not managed by this page, so no removal
    // is offered for them.
    if (fw::Flag(record, "managed"))
        sheet->addAction({QStringLiteral("卸载"), AlertAction::Style::Destructive, [self, id] { if (self) self->uninstall(id); }});
    if (!process.isEmpty())
        sheet->addAction({QStringLiteral("查看任务输出"), AlertAction::Style::Default, [self, process] { if (self) self->showProcess(process); }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    // Anchors the action sheet to the tapped cell where it is shown as a popover.
    sheet->popover().sourceView = anchor;
    present(sheet, true);
}

void LBLinuxSettingsPage::resourceTapped(const QString& identifier, QWidget* anchor) {
    const QVariantMap record = fw::Dict(toolInventory_, identifier);
    const QString process = fw::Str(record, "process_id");
    const QString storeState = fw::Str(LBResourceStore::shared().status(identifier), "state");
    // The SDK has no inventory record, so the page's own flag stands in for its state.
    const bool busy = identifier == kSDK ? sdkBusy_ : kBusyStates.contains(fw::Str(record, "state"));
    QPointer<LBLinuxSettingsPage> self(this);
    if (busy) {
        // The fetch comes first while a resource is being prepared and can be cancelled. Once the
        // store is done, the remaining work is a process whose output can be opened.
        if (storeState == QLatin1String("checking") || storeState == QLatin1String("downloading") || storeState == QLatin1String("verifying")) {
            auto* alert = new AlertController(QStringLiteral("正在准备资源"), QStringLiteral("可取消下载，之后再点击重试。"));
            alert->addAction({QStringLiteral("继续等待"), AlertAction::Style::Cancel});
            alert->addAction({QStringLiteral("取消下载"), AlertAction::Style::Destructive,
                              [identifier] { LBResourceStore::shared().cancel(identifier); }});
            present(alert, true);
        } else if (!process.isEmpty()) {
            showProcess(process);
        }
        return;
    }
    // For the SDK the files are checked at the moment of the tap, so a change since the last
    // refresh is noticed before choosing between install and uninstall.
    const bool installed = identifier == kSDK ? sdkInstalled() : fw::Flag(record, "installed");
    // Stops before a download that could not succeed. An installed resource passes, because it can
    // still be uninstalled without being available.
    if (!installed && !resourceAvailable(identifier))
        return AIAlert(this, QStringLiteral("暂不可用"), ResourceTitle(identifier, LBResourceStore::entry(identifier)) + QStringLiteral("：") + kUnavailable + QStringLiteral("，没有发起下载。"));
    // A missing resource is installed straight away with no sheet; the sheet below is for managing
    // an installed one.
    if (!installed) return installIdentifier(identifier);
    auto* sheet = new AlertController(ResourceTitle(identifier, LBResourceStore::entry(identifier)),
                                      identifier == kSDK ? QStringLiteral("卸载 SDK 和本机下载缓存；下次需要时可重新下载。")
                                                         : QStringLiteral("卸载共享环境中的套件，并关闭自动安装；所有终端和 AI 会话都会受到影响。"),
                                      AlertController::Style::ActionSheet);
    sheet->addAction({QStringLiteral("卸载"), AlertAction::Style::Destructive, [self, identifier] { if (self) self->uninstall(identifier); }});
    // The SDK gets no separate cache action, since uninstalling it removes the stored archive as
    // well.
    if (identifier != kSDK)
        sheet->addAction({QStringLiteral("删除下载缓存（保留已安装工具）"), AlertAction::Style::Default, [self, identifier] {
                              if (!self) return;
                              fw::Error error;
                              // Removes the downloaded archive and leaves the installed suite in
                              // place. The store allows this on the main thread only, which is
                              // where alert actions run.
                              if (!LBResourceStore::shared().remove(identifier, &error)) AIAlert(self, QStringLiteral("缓存未删除"), error.message);
                              self->refreshTools();
                          }});
    if (!process.isEmpty())
        sheet->addAction({QStringLiteral("查看任务输出"), AlertAction::Style::Default, [self, process] { if (self) self->showProcess(process); }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    sheet->popover().sourceView = anchor;
    present(sheet, true);
}

void LBLinuxSettingsPage::uninstall(const QString& identifier) {
    if (identifier == kSDK) return uninstallSDK();
    QPointer<LBLinuxSettingsPage> self(this);
    HVAIZIVRuntime::shared().uninstallTool(identifier, session_, [self](const std::optional<QVariantMap>&, const fw::Error& error) {
        if (!self) return;
        // The alert is shown for errors only; the refresh follows in both cases, as a failed
        // removal may still have changed the record.
        if (error) AIAlert(self, QStringLiteral("卸载未完成"), error.message);
        self->refreshTools();
    });
    // A second refresh right after the request, so that the row can show the running task before
    // the callback comes.
    refreshTools();
}

void LBLinuxSettingsPage::uninstallSDK() {
    // A build may be reading the SDK's headers and stubs, so removal waits until none is running.
    if (fw::build::FWKBuildIsRunning()) return AIAlert(this, QStringLiteral("正在构建"), QStringLiteral("请等待构建结束后卸载 SDK。"));
    // Under SDK preparation's own lock: a removal never overlaps a
    // preparation, and one that runs refuses the removal rather than
    // holding the page until its download ends.
    fw::Error error;
    // The closure writes to the local error by reference and must have finished when the call
    // returns. False means the lock was taken and nothing was removed.
    const bool locked = fw::build::FWKWithSDKPreparationLock([&error] {
        // The archive goes first. If that fails, the unpacked SDK stays in place and the error is
        // reported below.
        if (!LBResourceStore::shared().remove(kSDK, &error)) return;
        const QString installed = QDir(LBResourceStore::directory()).filePath(QStringLiteral("SDK26Installed"));
        // A folder that does not exist counts as removed, so a repeated uninstall does not fail
        // here.
        if (QFileInfo::exists(installed) && !QDir(installed).removeRecursively())
            error = fw::Error(kLBResourceErrorDomain, 1, QStringLiteral("无法删除已安装的 SDK 26"));
    });
    if (!locked) error = fw::Error(kLBResourceErrorDomain, 1, QStringLiteral("SDK 正在准备，请等待完成后再卸载。"));
    if (error) AIAlert(this, QStringLiteral("卸载未完成"), error.message);
    refreshTools();
}

// Starts one install and returns at once; the result comes back through a refresh and, for
// packages and suites, an alert on error. The SDK is prepared by the build code and keeps its
// error in sdkError_ for the row to show.
void LBLinuxSettingsPage::installIdentifier(const QString& identifier) {
    QPointer<LBLinuxSettingsPage> self(this);
    if (identifier == kSDK) {
        // Set before the reload, so the row turns busy immediately and a second tap cannot start
        // another preparation.
        sdkBusy_ = true;
        sdkError_.clear();
        tableView()->reloadData();
        // Preparation may download and unpack a large archive, so it runs off the main thread. The
        // error is copied into the second closure because the first one's local is gone by then.
        fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self] {
            fw::Error error;
            fw::build::FWKPrepareSelectedSDK(fw::build::BundlePath(), fw::AppPaths::caches(), QStringLiteral("26.0"), &error);
            fw::DispatchQueue::main().async([self, error] {
                if (!self) return;
                self->sdkBusy_ = false;
                // Success clears the text. The refresh then reads the installed flag from the
                // files.
                self->sdkError_ = error ? error.message : QString();
                self->refreshTools();
            });
        });
        return;
    }
    auto done = [self](const std::optional<QVariantMap>&, const fw::Error& error) {
        if (!self) return;
        if (error) AIAlert(self, QStringLiteral("安装未完成"), error.message);
        self->refreshTools();
    };
    auto& runtime = HVAIZIVRuntime::shared();
    // The SDK has returned above, so whatever is neither a package nor the developer suite is
    // handled as the reverse suite. A new suite needs its own branch here.
    if (LBLinuxPackage(identifier)) runtime.installPackage(identifier, session_, done);
    else if (identifier == kDeveloper) runtime.installDeveloperTools(session_, done);
    else runtime.installReverseTools(session_, done);
    refreshTools();
}

fw::ui::ViewController* HVAIZIVToolsController(const QString& session) {
    // The tools are shared by all sessions, so without a session the page uses one of its own name
    // instead of the local terminal's.
    return new LBLinuxSettingsPage(session.isEmpty() ? QStringLiteral("tools-setup") : session, QString(), true);
}

fw::ui::ViewController* HVAIZIVSettingsController(const QString& session, const QString& projectRoot) {
    // With no session given, the settings apply to the local terminal, the same default the
    // terminal page uses.
    return new LBLinuxSettingsPage(session.isEmpty() ? kZIVLocalTerminalSession : session, projectRoot, false);
}

}  // namespace hvai
