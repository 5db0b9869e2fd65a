#include "App/AI/Sandbox/Screens/LumbraRootCatalogPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sandbox/HVAIZIVEnvironment.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVRootCatalog.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"

#include <QPointer>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;

namespace {

// The share of a download as the rows show it, in whole percents.
QString Percent(double fraction) { return QString::number(fraction * 100, 'f', 0); }

}  // namespace

LumbraRootCatalogPage::LumbraRootCatalogPage(QString session)
    : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped), session_(std::move(session)) {}

void LumbraRootCatalogPage::viewDidLoad() {
    fw::ui::TableViewController::viewDidLoad();
    setTitle(QStringLiteral("官方 Linux 版本"));
    tableView()->setDataSource(this);
    // Each present archive is hashed once here; the rows read this copy.
    for (const QVariant& v : HVAIZIVRootCatalog::catalog()) refreshEntry(fw::Str(v.toMap(), "id"));
    QPointer<LumbraRootCatalogPage> self(this);
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("xmark.circle"), QStringLiteral("取消下载并保留续传"), [self] {
        if (self) self->cancel();
    }));
}

void LumbraRootCatalogPage::cancel() { HVAIZIVRootCatalog::shared().cancelDownload(); }

void LumbraRootCatalogPage::refreshEntry(const QString& identifier) {
    cache_.insert(identifier, HVAIZIVRootCatalog::cacheInfo(identifier));
}

int LumbraRootCatalogPage::numberOfRows(fw::ui::TableView*, int) { return int(HVAIZIVRootCatalog::catalog().size()); }

QString LumbraRootCatalogPage::titleForFooter(fw::ui::TableView*, int) {
    return QStringLiteral("仅下载固定版本的根文件系统（Debian 12 arm64 用户空间），逐字节 SHA-256 校验后暂存；不接受自定义 rootfs。选择版本会预约下次启动前切换，先备份当前环境，可从环境快照恢复。"
                          "3.22 开发工具请在终端用 apt 从签名的 Debian 源安装；内置开发离线包仅适配3.21。逆向包使用独立根目录。");
}

fw::ui::TableCell LumbraRootCatalogPage::cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    const QVariantMap entry = fw::Dict(HVAIZIVRootCatalog::catalog().value(ip.row));
    const QVariantMap info = fw::Dict(cache_, fw::Str(entry, "id"));
    const QString state = QStringLiteral("%1 · %2").arg(fw::Flag(info, "cached") ? QStringLiteral("已校验可用") : QStringLiteral("待下载"),
                                                      fw::FormatByteCount(info.value(QStringLiteral("bytes")).toLongLong()));
    const QString percent = downloading_ ? QStringLiteral(" · %1%").arg(Percent(progress_)) : QString();
    fw::ui::TableCell cell = AICell(QStringLiteral("Lumbra Linux ") + fw::Str(entry, "version"),
                                    QStringLiteral("%1%2\nSHA-256 %3").arg(state, percent, fw::Str(entry, "sha256")), QStringLiteral("shippingbox"));
    cell.accessibilityIdentifier = QStringLiteral("linux.root.") + fw::Str(entry, "id");
    return cell;
}

fw::ui::SwipeConfiguration LumbraRootCatalogPage::trailingActions(fw::ui::TableView*, fw::ui::IndexPath ip) {
    const QVariantMap entry = fw::Dict(HVAIZIVRootCatalog::catalog().value(ip.row));
    if (downloading_ || fw::Flag(entry, "bundled")) return {};
    QPointer<LumbraRootCatalogPage> self(this);
    const QString id = fw::Str(entry, "id");
    fw::ui::RowAction action;
    action.title = QStringLiteral("删除");
    action.style = fw::ui::RowAction::Style::Destructive;
    action.handler = [self, id](std::function<void(bool)> done) {
        if (self) self->remove(id);
        if (done) done(true);
    };
    return {{action}, true};
}

void LumbraRootCatalogPage::remove(const QString& identifier) {
    auto* alert = new AlertController(QStringLiteral("删除已下载归档与续传数据？"), QStringLiteral("不删除任何已安装环境、快照或项目。"));
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraRootCatalogPage> self(this);
    alert->addAction({QStringLiteral("删除归档"), AlertAction::Style::Destructive, [self, identifier] {
                          if (!self) return;
                          fw::Error error;
                          if (!HVAIZIVRootCatalog::removeArchive(identifier, &error)) AIAlert(self, QStringLiteral("未删除"), error.message);
                          self->refreshEntry(identifier);
                          self->tableView()->reloadData();
                      }});
    present(alert, true);
}

void LumbraRootCatalogPage::didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) {
    table->deselectRow(ip, true);
    if (downloading_) return;
    const QVariantMap entry = fw::Dict(HVAIZIVRootCatalog::catalog().value(ip.row));
    auto* alert = new AlertController(QStringLiteral("准备并预约切换 Linux 版本？"),
                                      QStringLiteral("先校验官方归档并导入独立 metafs，再安排下次重启切换。当前环境保持运行；切换前完整备份，可恢复快照。"
                                                     "切换影响全部终端，已安装工具随所选环境变化；请先打开一次终端创建共享环境。"));
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    QPointer<LumbraRootCatalogPage> self(this);
    alert->addAction({QStringLiteral("准备版本"), AlertAction::Style::Default, [self, entry] {
                          if (self) self->prepare(entry);
                      }});
    present(alert, true);
}

void LumbraRootCatalogPage::prepare(const QVariantMap& entry) {
    const QString id = fw::Str(entry, "id");
    if (fw::Flag(entry, "bundled")) return schedule(id);
    downloading_ = true;
    progress_ = 0;
    tableView()->reloadData();
    QPointer<LumbraRootCatalogPage> self(this);
    HVAIZIVRootCatalog::shared().download(
        id,
        [self](double fraction) {
            if (!self) return;
            // The download reports every block it writes, hundreds for one
            // archive; the rows are built again only when the percentage
            // they show changes.
            const bool shown = Percent(fraction) == Percent(self->progress_);
            self->progress_ = fraction;
            if (!shown) self->tableView()->reloadData();
        },
        [self, id](const fw::Error& error) {
            if (!self) return;
            self->downloading_ = false;
            self->refreshEntry(id);
            self->tableView()->reloadData();
            if (error) return AIAlert(self, QStringLiteral("下载未完成"), error.message);
            self->schedule(id);
        });
}

void LumbraRootCatalogPage::schedule(const QString& identifier) {
    QPointer<LumbraRootCatalogPage> self(this);
    HVAIZIVRuntime::shared().scheduleRootVersion(identifier, session_, [self](const fw::Error& error) {
        if (!self) return;
        AIAlert(self, error ? QStringLiteral("未安排切换") : QStringLiteral("已安排版本切换"),
                error ? error.message : QStringLiteral("重新启动 App 后打开终端执行；在环境页可取消安排或恢复快照。"));
    });
}

fw::ui::ViewController* HVAIZIVRootCatalogController(const QString& session) { return new LumbraRootCatalogPage(session); }

}  // namespace hvai
