#include "App/AI/MCP/HVAIMCPPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/MCP/HVAIMCP.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>

namespace hvai {

using namespace fw::ui;
using fw::Str;

HVAIMCPPage* HVAIMCPController(const QString& sessionID) {
    auto* page = new HVAIMCPPage();
    page->sessionID = sessionID;
    return page;
}

HVAIMCPPage::HVAIMCPPage(TableStyle style) : TableViewController(style) {}

void HVAIMCPPage::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("MCP 服务"));
    QPointer<HVAIMCPPage> weak(this);
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("plus"), QStringLiteral("添加 MCP"), [weak] {
        if (!weak) return;
        auto* alert = new AlertController(QStringLiteral("导入 MCP"),
                                          QStringLiteral("粘贴 mcpServers JSON。HTTP 使用 url/headers；本地使用 transport:stdio、command（Linux 绝对路径）、args（数组）。env 字典的值只存钥匙串；不要将密钥放进 args。启动前需确认。"));
        alert->addTextField([](TextField* f) {
            f->setText(QStringLiteral("{\"mcpServers\":{\"名称\":{\"url\":\"\"}}}"));
            f->setEchoMode(QLineEdit::Password);
        });
        alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        QPointer<AlertController> field(alert);
        alert->addAction(AlertAction(QStringLiteral("导入"), AlertAction::Style::Default, [weak, field] {
            if (weak && field) weak->importText(field->textFields().value(0)->text().trimmed());
        }));
        weak->present(alert, true);
    })});
}

void HVAIMCPPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    rebuild();
}

bool HVAIMCPPage::importText(const QString& text) {
    fw::Error error;
    const bool ok = HVAIMCP::shared().importJSON(text, &error);
    if (!ok) AIAlert(this, QStringLiteral("导入失败"), error.message);
    rebuild();
    return ok;
}

void HVAIMCPPage::rebuild() {
    servers = HVAIMCP::shared().servers();
    TableSection section;
    section.footer = QStringLiteral("支持 Streamable HTTP 和 Linux 沙盒内 STDIO。导入默认关闭，本地启动需确认；逐项审核工具并按会话开启。");
    QPointer<HVAIMCPPage> weak(this);
    for (const QVariant& value : servers) {
        const QVariantMap record = value.toMap();
        TableRow row;
        row.cell = AICell(Str(record, "name"),
                          record.contains("url") ? Str(record, "url") : QStringLiteral("Linux STDIO · %1").arg(Str(record, "command")),
                          QStringLiteral("network"));
        row.cell.accessory = Accessory::DisclosureIndicator;
        row.onSelect = [weak, record] {
            if (!weak || !weak->navigationController()) return;
            auto* page = new HVAIMCPToolsPage();
            page->server = record;
            page->sessionID = weak->sessionID;
            weak->navigationController()->pushViewController(page, true);
        };
        RowAction remove;
        remove.title = QStringLiteral("删除");
        remove.style = RowAction::Style::Destructive;
        remove.handler = [weak, record](std::function<void(bool)> done) {
            done(true);
            if (!weak) return;
            auto* alert = new AlertController(QStringLiteral("删除服务器与本机鉴权头？"), Str(record, "name"));
            alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
            alert->addAction(AlertAction(QStringLiteral("删除"), AlertAction::Style::Destructive, [weak, record] {
                HVAIMCP::shared().remove(Str(record, "id"));
                if (weak) weak->rebuild();
            }));
            weak->present(alert, true);
        };
        row.trailing.actions.push_back(remove);
        section.rows.push_back(row);
    }
    setSections({section});
}

HVAIMCPToolsPage::HVAIMCPToolsPage(TableStyle style) : TableViewController(style) {}

void HVAIMCPToolsPage::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(Str(server, "name"));
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("发现工具"), [this] { discover(); })});
    tools = HVAIMCP::shared().tools(Str(server, "id"));
    rebuild();
    if (Str(server, "transport") != QLatin1String("stdio") && tools.isEmpty()) discover();
}

void HVAIMCPToolsPage::discover() {
    if (busy) return;
    QPointer<HVAIMCPToolsPage> weak(this);
    // Stored headers would travel in the clear to another machine: say so
    // and ask once for this server.
    if (HVAIMCP::needsPlainHTTPConfirmation(server)) {
        auto* alert = new AlertController(
            QStringLiteral("通过未加密 HTTP 发送鉴权头？"),
            QStringLiteral("此服务器使用 HTTP 且不在本机（局域网或 .local 地址）。保存的请求头可能含密钥，会以明文经过网络，同一网络中的他人可能截获。仅在信任此网络和服务器时继续；确认会随服务器保存，重新导入后需再次确认。"));
        alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        alert->addAction(AlertAction(QStringLiteral("确认并连接"), AlertAction::Style::Destructive, [weak] {
            if (!weak) return;
            fw::Error error;
            if (!HVAIMCP::shared().confirmPlainHTTP(Str(weak->server, "id"), &error)) return AIAlert(weak, QStringLiteral("未保存"), error.message);
            if (const auto fresh = HVAIMCP::shared().server(Str(weak->server, "id"))) weak->server = *fresh;
            weak->discover();
        }));
        present(alert, true);
        return;
    }
    if (Str(server, "transport") == QLatin1String("stdio")) {
        auto* alert = new AlertController(QStringLiteral("启动本地 MCP？"),
                                          QStringLiteral("将在 Linux 沙盒内为当前会话启动 %1。").arg(Str(server, "command")));
        alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        alert->addAction(AlertAction(QStringLiteral("启动并发现"), AlertAction::Style::Default, [weak] {
            if (weak) weak->run(true);
        }));
        present(alert, true);
        return;
    }
    run(false);
}

void HVAIMCPToolsPage::run(bool launchApproved) {
    busy = true;
    tools.clear();
    rebuild();
    QPointer<HVAIMCPToolsPage> weak(this);
    HVAIMCP::shared().discover(Str(server, "id"), sessionID, launchApproved, [weak](const std::optional<QVariantMap>& result, const fw::Error& error) {
        if (!weak) return;
        weak->busy = false;
        if (!error.isNull()) AIAlert(weak, QStringLiteral("发现失败"), error.message);
        else weak->tools = fw::Arr(*result, "tools");
        weak->rebuild();
    });
}

void HVAIMCPToolsPage::setAllowed(const QString& tool, bool on) {
    fw::Error error;
    if (!HVAIMCP::shared().setAllowed(on, tool, Str(server, "id"), &error)) AIAlert(this, QStringLiteral("未保存"), error.message);
    rebuild();
}

void HVAIMCPToolsPage::rebuild() {
    const QString id = Str(server, "id");
    QPointer<HVAIMCPToolsPage> weak(this);
    TableSection session;
    session.footer = QStringLiteral("按会话启用；每次App重启后须重新启用并发现工具。服务器和逐项授权保存在本机，鉴权头仅存钥匙串。");
    TableRow use;
    use.cell = AICell(QStringLiteral("用于当前会话"), sessionID.isEmpty() ? QStringLiteral("请先点击上方选择会话") : QStringLiteral("开关只影响下一轮工具清单"),
                      QStringLiteral("network"));
    use.cell.switchOn = HVAIMCP::shared().enabled(id, sessionID);
    use.cell.switchEnabled = !sessionID.isEmpty();
    use.cell.selectable = false;
    use.cell.onSwitch = [weak, id](bool on) {
        if (weak) HVAIMCP::shared().setEnabled(on, id, weak->sessionID);
    };
    session.rows.push_back(use);
    TableSection list;
    list.footer = busy ? QStringLiteral("正在连接并发现工具…")
                  : tools.isEmpty() ? QStringLiteral("尚未发现工具，可点击右上角重试。")
                                    : QString();
    const auto current = HVAIMCP::shared().server(id);
    const QStringList allowed = current ? fw::Strings(QVariant(fw::Arr(*current, "allowedTools"))) : QStringList();
    for (const QVariant& value : tools) {
        const QVariantMap tool = value.toMap();
        const bool available = HVAIMCP::availableTool(tool), readOnly = HVAIMCP::readOnlyTool(tool);
        TableRow row;
        row.cell = AICell(Str(tool, "name"),
                          available ? QStringLiteral("%1\n%2").arg(readOnly ? QStringLiteral("查询 · 服务端声明只读") : QStringLiteral("需确认 · 设备交互或未声明只读"),
                                                                   Str(tool, "description"))
                                    : QStringLiteral("项目写入、构建、Git、命令和注入请使用 Lumbra 原有审批入口"),
                          available ? (readOnly ? "doc.text.magnifyingglass" : "hand.raised") : "lock");
        row.cell.switchOn = allowed.contains(Str(tool, "name"));
        row.cell.switchEnabled = available;
        row.cell.selectable = false;
        const QString name = Str(tool, "name");
        row.cell.onSwitch = [weak, name, readOnly](bool on) {
            if (!weak) return;
            if (!on || readOnly) return weak->setAllowed(name, on);
            auto* alert = new AlertController(QStringLiteral("允许 AI 使用此 MCP 工具？"),
                                              QStringLiteral("它可能改变设备状态，或没有声明只读。调用仍需按当前会话权限确认；请只启用你信任的服务。"));
            alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel, [weak] {
                if (weak) weak->rebuild();
            }));
            alert->addAction(AlertAction(QStringLiteral("允许使用"), AlertAction::Style::Default, [weak, name] {
                if (weak) weak->setAllowed(name, true);
            }));
            weak->present(alert, true);
        };
        list.rows.push_back(row);
    }
    setSections({session, list});
}

}  // namespace hvai
