/*
 * Shows two table screens: a list of stored MCP servers and, on a tap, the page of one server.
 * Neither keeps settings of its own; they read and change them through HVAIMCP::shared() and then
 * call rebuild(), which makes the rows anew from the store. On the server page discovery goes
 * through discover(), which asks for any needed confirmation, then run(), which fills `tools`, the
 * source of the switch rows. Callbacks that outlive a call hold the page through a QPointer and do
 * nothing to it once it is gone.
 */
#include "App/AI/MCP/HVAIMCPPage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/MCP/HVAIMCP.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Settings/HVAIFieldSheet.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>

#include <mutex>

namespace hvai {

using namespace fw::ui;
using fw::Str;

namespace {

// A function-local static, so it exists from the first call on, even when a page factory is
// registered during static initialisation elsewhere.
std::mutex& TerminalLock() {
    static std::mutex lock;
    return lock;
}
// Empty until HVAIMCPSetTerminalPage runs. Read or replace it only while holding TerminalLock().
std::function<ViewController*(const QString&)>& TerminalPage() {
    static std::function<ViewController*(const QString&)> factory;
    return factory;
}

}  // namespace

// Replaces any factory set before; install() takes its copy under the same lock.
void HVAIMCPSetTerminalPage(std::function<ViewController*(const QString& session)> factory) {
    std::lock_guard<std::mutex> l(TerminalLock());
    TerminalPage() = std::move(factory);
}

// The page is created without a parent, so the caller has to show it or take ownership.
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
        if (weak) weak->addServer();
    })});
}

// Rebuilding on each appearance, not just on load, picks up what changed in the store while a
// server's page was on top.
void HVAIMCPPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    rebuild();
}

void HVAIMCPPage::addServer() {
    auto* sheet = new AlertController(QStringLiteral("添加 MCP 服务"), QStringLiteral("导入只保存配置，不执行安装或启动。"), AlertController::Style::ActionSheet);
    QPointer<HVAIMCPPage> weak(this);
    sheet->addAction(AlertAction(QStringLiteral("导入 mcpServers JSON"), AlertAction::Style::Default, [weak] {
        if (weak) weak->importServers();
    }));
    sheet->addAction(AlertAction(QStringLiteral("本地 STDIO 设置向导"), AlertAction::Style::Default, [weak] {
        if (weak) weak->wizard();
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    // The sheet is anchored to the add button. The check matters because first() must not be
    // called on an empty list.
    if (!navigationItem()->rightBarButtonItems().isEmpty()) sheet->popover().barButtonItem = navigationItem()->rightBarButtonItems().first();
    present(sheet, true);
}

// Both this sheet and the wizard hand their text to importText and differ in the template, the
// help text and the failure title, so a local server may also be imported here.
void HVAIMCPPage::importServers() {
    QPointer<HVAIMCPPage> weak(this);
    EditField(this, QStringLiteral("导入 MCP"), QStringLiteral("{\"mcpServers\":{\"名称\":{\"url\":\"\"}}}"),
              QStringLiteral("粘贴 mcpServers JSON。HTTP 使用 url/headers；本地使用 transport:stdio、command（Linux 绝对路径）、args（数组）。env 字典的值只存钥匙串；不要将密钥放进 args。启动前需确认。"),
              true, [weak](const QString& text) {
                  if (weak) weak->importText(text, QStringLiteral("导入未完成"));
              });
}

void HVAIMCPPage::wizard() {
    QPointer<HVAIMCPPage> weak(this);
    EditField(this, QStringLiteral("本地 MCP 向导"),
              QStringLiteral("{\"mcpServers\":{\"本地服务\":{\"transport\":\"stdio\",\"command\":\"/usr/bin/python3\",\"args\":[]}}}"),
              QStringLiteral("1. 填名称、Linux 绝对 command 和 args 数组。2. 保存后进入配置与诊断，检查并安装 Python/Node 依赖。3. 在 Linux 安装可信服务包。"
                             "4. 配置环境密钥，确认启动并发现。5. 逐项启用工具，再打开本会话开关。不会自动下载或运行第三方脚本。"),
              true, [weak](const QString& text) {
                  if (weak) weak->importText(text, QStringLiteral("未保存"));
              });
}

// The list is rebuilt on failure too, so it shows what the store holds whatever the import did.
// The error text appears under the title the calling sheet chose.
bool HVAIMCPPage::importText(const QString& text, const QString& failureTitle) {
    fw::Error error;
    const bool ok = HVAIMCP::shared().importJSON(text, &error);
    if (!ok) AIAlert(this, failureTitle, error.message);
    rebuild();
    return ok;
}

// Reads the server list again and replaces the whole section. Row callbacks carry their own copy
// of the record, so they stay valid after `servers` has been replaced by a later rebuild.
void HVAIMCPPage::rebuild() {
    servers = HVAIMCP::shared().servers();
    TableSection section;
    section.footer = QStringLiteral("支持 Streamable HTTP 和 Linux 沙盒内 STDIO。导入默认关闭，本地启动需确认；逐项审核工具并按会话开启。关闭会话开关会停止本地 MCP。HTTP 局域网传输为明文。");
    QPointer<HVAIMCPPage> weak(this);
    for (const QVariant& value : servers) {
        const QVariantMap record = value.toMap();
        TableRow row;
        // The presence of the "url" key decides the second line: a record with it shows the
        // address, one without it shows for example "Linux STDIO · /usr/bin/python3".
        row.cell = AICell(Str(record, "name"),
                          record.contains("url") ? Str(record, "url") : QStringLiteral("Linux STDIO · %1").arg(Str(record, "command")),
                          QStringLiteral("network"));
        row.cell.accessory = Accessory::DisclosureIndicator;
        row.onSelect = [weak, record] {
            if (!weak || !weak->navigationController()) return;
            auto* page = new HVAIMCPToolsPage();
            // Both fields must be set before the push, because viewDidLoad takes the title from
            // `server` and may start discovery with sessionID at once. sessionTitle stays empty,
            // so the next page describes the session in general words until one is picked there.
            page->server = record;
            page->sessionID = weak->sessionID;
            weak->navigationController()->pushViewController(page, true);
        };
        RowAction remove;
        remove.title = QStringLiteral("删除");
        remove.style = RowAction::Style::Destructive;
        remove.handler = [weak, record](std::function<void(bool)> done) {
            // Reports the swipe action as finished straight away; the record is removed only if
            // the alert that follows is confirmed.
            done(true);
            if (!weak) return;
            auto* alert = new AlertController(QStringLiteral("删除服务器与本机鉴权头？"), Str(record, "name"));
            alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
            alert->addAction(AlertAction(QStringLiteral("删除"), AlertAction::Style::Destructive, [weak, record] {
                // Removal needs just the captured id, so it goes ahead even if the page has closed
                // meanwhile; only the redraw depends on the page.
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

// ------------------------------------------------------------ one server

HVAIMCPToolsPage::HVAIMCPToolsPage(TableStyle style) : TableViewController(style) {}

// Only the exact text "stdio" counts; a record with no transport, or another one, is handled as
// HTTP.
bool HVAIMCPToolsPage::stdio() const { return Str(server, "transport") == QLatin1String("stdio"); }

void HVAIMCPToolsPage::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(Str(server, "name"));
    QPointer<HVAIMCPToolsPage> weak(this);
    // The order of the two buttons is relied on elsewhere: run() disables the first while
    // discovery is under way, and configuration() anchors its sheet to the second.
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("发现工具"),
                                                    [weak] {
                                                        if (weak) weak->discover();
                                                    }),
                                              AIBar(QStringLiteral("wrench.and.screwdriver"), QStringLiteral("配置与诊断"), [weak] {
                                                  if (weak) weak->configuration();
                                              })});
    rebuild();
    // An HTTP server is asked for its tools as soon as the page loads. A local one waits for the
    // button, since discovery there means starting a process.
    if (!stdio()) discover();
}

// Passes the request through its gates in order: nothing while busy, then the plain-HTTP question,
// then the launch question for a local server, and only then run(). Each question returns at once
// and its confirm button carries on later.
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
            // If the confirmation can't be stored, the alert is shown and no connection is
            // attempted.
            if (!HVAIMCP::shared().confirmPlainHTTP(Str(weak->server, "id"), &error)) return AIAlert(weak, QStringLiteral("未保存"), error.message);
            // `server` is a copy taken when the page was opened, and the plain-HTTP check above
            // looks at that copy. Without fetching the updated record, the call to discover()
            // below would put the same question again.
            if (const auto fresh = HVAIMCP::shared().server(Str(weak->server, "id"))) weak->server = *fresh;
            weak->discover();
        }));
        present(alert, true);
        return;
    }
    if (stdio()) {
        QStringList args;
        for (const QVariant& a : fw::Arr(server, "args")) args << a.toString();
        // Shows the command on one line and the arguments, joined by spaces, on the next, so args
        // ["-m", "tools"] read as "-m tools". The two-argument form of arg() fills both places in
        // one pass, so a "%2" inside the command is left as it is.
        auto* alert = new AlertController(
            QStringLiteral("启动 Linux 内本地 MCP？"),
            QStringLiteral("%1\n%2\n\n将在本会话沙盒内执行，不挂载项目。依赖需先在 Linux 安装；发现后仍需逐项开启工具，交互及未声明只读项需确认调用。服务端可修改沙盒内文件，请只启动可信程序。")
                .arg(Str(server, "command"), args.join(u' ')));
        alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        alert->addAction(AlertAction(QStringLiteral("确认启动并发现"), AlertAction::Style::Default, [weak] {
            // The true passed here records that the user agreed to the launch; the HTTP path
            // passes false because it starts nothing.
            if (weak) weak->run(true);
        }));
        present(alert, true);
        return;
    }
    run(false);
}

// Does the discovery without asking; call it only from discover(). Old tools are dropped first, so
// a failed attempt leaves an empty list and not rows from the previous one.
void HVAIMCPToolsPage::run(bool launchApproved) {
    busy = true;
    tools.clear();
    navigationItem()->rightBarButtonItems().first()->setEnabled(false);
    rebuild();
    QPointer<HVAIMCPToolsPage> weak(this);
    // The answer belongs to the session given here. chooseSession() refuses to change the session
    // while busy is set, so the tools can't end up under a different one.
    HVAIMCP::shared().discover(Str(server, "id"), sessionID, launchApproved, [weak](const std::optional<QVariantMap>& result, const fw::Error& error) {
        if (!weak) return;
        // Cleared before rebuild(), which picks the list's footer from busy and would otherwise go
        // on saying that discovery is running.
        weak->busy = false;
        weak->navigationItem()->rightBarButtonItems().first()->setEnabled(true);
        // A missing result counts as failure even when no error came with it.
        if (!error.isNull() || !result) AIAlert(weak, QStringLiteral("MCP发现未完成"), error.message);
        else weak->tools = fw::Arr(*result, "tools");
        weak->rebuild();
    });
}

// Rebuilds whether or not the change was stored. On failure this puts the switch back to the
// stored state, which the user's tap had already moved it away from.
void HVAIMCPToolsPage::setAllowed(const QString& tool, bool on) {
    fw::Error error;
    if (!HVAIMCP::shared().setAllowed(on, tool, Str(server, "id"), &error)) AIAlert(this, QStringLiteral("工具未开启"), error.message);
    rebuild();
}

void HVAIMCPToolsPage::chooseSession() {
    if (busy || !navigationController()) return;
    QPointer<HVAIMCPToolsPage> weak(this);
    auto* list = HVAISessionHomeController(QString(), {}, [weak](const QVariantMap& session) {
        // Checked again here because time passes between opening the list and picking a session.
        if (!weak || weak->busy) return;
        weak->sessionID = Str(session, "id");
        weak->sessionTitle = Str(session, "title");
        // Returns to this page itself, which also takes away whatever was opened on top of the
        // session list.
        if (weak->navigationController()) weak->navigationController()->popToViewController(weak, true);
        weak->rebuild();
    }, {});
    list->loadViewIfNeeded();  // the list names itself when it loads
    list->setTitle(QStringLiteral("选择 MCP 会话"));
    navigationController()->pushViewController(list, true);
}

void HVAIMCPToolsPage::configuration() {
    auto* sheet = new AlertController(QStringLiteral("配置与诊断"), QStringLiteral("不会显示环境密钥或服务器原始 stderr。"), AlertController::Style::ActionSheet);
    QPointer<HVAIMCPToolsPage> weak(this);
    sheet->addAction(AlertAction(QStringLiteral("检查依赖与连接状态"), AlertAction::Style::Default, [weak] {
        if (weak) weak->diagnose();
    }));
    // Environment variables and the dependency install concern local servers only; for HTTP the
    // sheet offers just diagnostics and cancel.
    if (stdio()) {
        sheet->addAction(AlertAction(QStringLiteral("设置环境变量 / 密钥"), AlertAction::Style::Default, [weak] {
            if (!weak) return;
            EditField(weak, QStringLiteral("环境变量（钥匙串）"), QStringLiteral("{}"),
                      QStringLiteral("输入完整 JSON 字典替换环境配置，如 {\"SERVICE_TOKEN\":\"你的值\"}。值只保存钥匙串，不写入配置文件、日志或工具历史。{} 清空。修改后须重新启动并授权工具。"),
                      true, [weak](const QString& text) {
                          if (weak) weak->saveEnvironment(text);
                      });
        }));
        sheet->addAction(AlertAction(QStringLiteral("安装 Python / Node 等官方依赖"), AlertAction::Style::Default, [weak] {
            if (weak) weak->install();
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    // The configuration button is the second item, hence the size check before at(1).
    if (navigationItem()->rightBarButtonItems().size() > 1) sheet->popover().barButtonItem = navigationItem()->rightBarButtonItems().at(1);
    present(sheet, true);
}

// Replaces the server's whole environment with the dictionary typed in; "{}" clears it. Returns
// true only when the store accepted it, and otherwise shows the reason.
bool HVAIMCPToolsPage::saveEnvironment(const QString& text) {
    fw::Error error;
    const QVariant parsed = fw::JSON::read(text.toUtf8(), &error);
    // Valid JSON that isn't an object is turned into an error here. For "[1]" the parser reports
    // nothing wrong but the value is a list, so an error with an empty message is made and the
    // alert below falls back to asking for a JSON dictionary.
    if (parsed.isValid() && error.isNull() && parsed.typeId() != QMetaType::QVariantMap)
        error = fw::Error(QStringLiteral("Holvane.AI"), 470, QString());
    if (error.isNull() && HVAIMCP::shared().setEnvironment(parsed.toMap(), Str(server, "id"), &error)) {
        // The listed tools were found with the old environment, so they go and have to be
        // discovered again.
        tools.clear();
        rebuild();
        return true;
    }
    AIAlert(this, QStringLiteral("环境配置未保存"), error.message.isEmpty() ? QStringLiteral("请输入 JSON 字典") : error.message);
    return false;
}

// Asks first, then starts the install in the sandbox of the current session. The callback reports
// that the task has started, not that it is done; progress is followed in the terminal.
void HVAIMCPToolsPage::install() {
    auto* alert = new AlertController(QStringLiteral("安装到本会话 Linux？"),
                                      QStringLiteral("安装 App 随附的开发工具包（Debian 12 arm64 软件包，校验摘要后安装），不启动服务器。完成后可重新检查依赖；服务专用 npm/pip 包仍须在 Linux 终端明确安装。"));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<HVAIMCPToolsPage> weak(this);
    alert->addAction(AlertAction(QStringLiteral("确认安装"), AlertAction::Style::Default, [weak] {
        if (!weak) return;
        HVAIZIVRuntime::shared().installDeveloperTools(weak->sessionID, [weak](const std::optional<QVariantMap>& result, const fw::Error& error) {
            if (!weak) return;
            if (!error.isNull() || !result) return AIAlert(weak, QStringLiteral("安装未启动"), error.message);
            std::function<ViewController*(const QString&)> factory;
            {
                // The factory is copied under the lock and called after it is released. A factory
                // that itself registers a new one would otherwise block on the same mutex.
                std::lock_guard<std::mutex> l(TerminalLock());
                factory = TerminalPage();
            }
            // The closing alert has to appear on the page in front: the terminal if one was
            // pushed, else this page. No factory, no navigation controller or a null page from the
            // factory all leave it here.
            ViewController* top = weak;
            if (factory && weak->navigationController())
                if (ViewController* terminal = factory(weak->sessionID)) {
                    weak->navigationController()->pushViewController(terminal, true);
                    top = terminal;
                }
            AIAlert(top, QStringLiteral("安装任务已启动"),
                    QStringLiteral("任务 %1；终端的后台进程菜单可查看安装进度。安装完成后回到服务页检查依赖。").arg(fw::Str(*result, "process_id")));
        });
    }));
    present(alert, true);
}

// Builds the report text from the stored state and the recent calls first. An HTTP server's report
// is then shown directly, while a local one's goes on to probe() for its executables.
void HVAIMCPToolsPage::diagnose() {
    const QString id = Str(server, "id");
    const QVariantMap d = HVAIMCP::shared().diagnostics(id, sessionID);
    QStringList keys;
    for (const QVariant& k : fw::Arr(d, "environmentKeys")) keys << k.toString();
    QString report = QStringList{QStringLiteral("传输：%1").arg(Str(d, "transport")), QStringLiteral("进程：%1").arg(Str(d, "state")),
                                 QStringLiteral("会话启用：%1").arg(fw::Flag(d, "sessionEnabled") ? QStringLiteral("是") : QStringLiteral("否")),
                                 QStringLiteral("已发现 / 已授权：%1 / %2").arg(fw::Int(d, "discoveredTools")).arg(fw::Int(d, "allowedTools")),
                                 QStringLiteral("环境变量名：%1").arg(keys.join(QStringLiteral(", ")))}
                         .join(u'\n');
    QVariantList calls;
    // An empty session id is passed as nullopt, not as an empty string. The entries returned are
    // then narrowed to this server.
    for (const QVariant& entry : HVAIMCP::shared().auditForSession(sessionID.isEmpty() ? std::nullopt : std::optional<QString>(sessionID)))
        if (Str(entry.toMap(), "server") == id) calls.append(entry);
    // Keeps the last 12 entries: with 30 calls, mid(18) leaves entries 18 to 29.
    if (calls.size() > 12) calls = calls.mid(calls.size() - 12);
    if (!calls.isEmpty())
        report += QStringLiteral("\n\n最近调用（仅元数据，不含参数/内容/密钥）\n") + QString::fromUtf8(fw::JSON::write(calls, fw::JSON::Pretty));
    if (!stdio()) return AIAlert(this, QStringLiteral("MCP 诊断"), report + QStringLiteral("\nHTTP 请使用发现工具验证真实请求；配置存在不代表连接成功。"));
    const QString command = Str(server, "command");
    probe({command.isEmpty() ? QStringLiteral("/missing") : command, QStringLiteral("/usr/bin/python3"), QStringLiteral("/usr/bin/node"),
           QStringLiteral("/usr/bin/npm")},
          {}, report);
}

// One probe after another; the page stays alive until the report is shown.
void HVAIMCPToolsPage::probe(QStringList paths, QStringList lines, const QString& report) {
    // The end of the chain: with no path left, the collected lines are added to the report and
    // shown.
    if (paths.isEmpty()) return AIAlert(this, QStringLiteral("MCP 诊断"), report + QStringLiteral("\n\n") + lines.join(u'\n'));
    const QString path = paths.takeFirst();
    QPointer<HVAIMCPToolsPage> self(this);
    // Each answer adds one line and calls probe() with the shorter path list, so the four paths
    // from diagnose() lead to four file operations in turn and then the alert. The chain stops
    // without a report if the page has gone.
    HVAIZIVRuntime::shared().fileOperation(QStringLiteral("probe"), path, {}, sessionID,
                                           [self, paths, lines, report, path](const std::optional<QVariantMap>& result, const fw::Error& error) mutable {
                                               if (!self) return;
                                               // Three outcomes are kept apart: an error or no
                                               // result says the sandbox is unavailable, and
                                               // otherwise the "executable" flag decides between
                                               // executable and missing.
                                               lines << QStringLiteral("%1：%2").arg(path, !error.isNull() || !result ? QStringLiteral("沙盒不可用")
                                                                                          : fw::Flag(*result, "executable")
                                                                                              ? QStringLiteral("可执行")
                                                                                              : QStringLiteral("未安装或不可执行"));
                                               self->probe(paths, lines, report);
                                           });
}

// Makes two sections: the session choice with its switch, and the discovered tools. Call it after
// any change to busy, tools or the session, since the rows and footers are computed here and don't
// update by themselves.
void HVAIMCPToolsPage::rebuild() {
    const QString id = Str(server, "id");
    QPointer<HVAIMCPToolsPage> weak(this);
    TableSection session;
    session.footer = QStringLiteral("按会话启用；每次App重启后须重新启用并发现工具。服务器和逐项授权保存在本机，鉴权头仅存钥匙串。");
    TableRow choose;
    // The second line has three cases: no session yet, a session known only by its id (as when the
    // list page passed it on), and one picked here, whose title is shown.
    choose.cell = AICell(QStringLiteral("选择会话"),
                         sessionID.isEmpty()      ? QStringLiteral("先选择要使用此服务的会话")
                         : sessionTitle.isEmpty() ? QStringLiteral("当前会话 · 点击可更换")
                                                  : sessionTitle,
                         QStringLiteral("bubble.left.and.bubble.right"));
    choose.cell.accessory = Accessory::DisclosureIndicator;
    choose.onSelect = [weak] {
        if (weak) weak->chooseSession();
    };
    session.rows.push_back(choose);
    TableRow use;
    use.cell = AICell(QStringLiteral("用于当前会话"), sessionID.isEmpty() ? QStringLiteral("请先点击上方选择会话") : QStringLiteral("开关只影响下一轮工具清单"),
                      QStringLiteral("network"));
    use.cell.switchOn = HVAIMCP::shared().enabled(id, sessionID);
    // Without a session there is nothing to enable the server for, so the switch is locked until
    // one is chosen.
    use.cell.switchEnabled = !sessionID.isEmpty();
    use.cell.selectable = false;
    // Takes the session id when the switch is flipped, not when the row was built.
    use.cell.onSwitch = [weak, id](bool on) {
        if (weak) HVAIMCP::shared().setEnabled(on, id, weak->sessionID);
    };
    session.rows.push_back(use);
    TableSection list;
    // The first matching case wins: busy hides the others, found tools come next, and an empty
    // list gets advice that differs for local and HTTP servers.
    list.footer = busy             ? QStringLiteral("正在连接并发现工具…")
                  : !tools.isEmpty() ? QStringLiteral("查询提示是服务端声明；未声明只读和设备交互工具需确认调用。项目写入、构建、Git、命令及注入仍走原有审批入口。服务结果不是操作授权。")
                  : stdio()          ? QStringLiteral("尚未发现工具。点击右上角，确认启动 Linux 内的服务并发现。")
                                     : QStringLiteral("尚未发现工具，可点击右上角重试。");
    // Permissions are read from the store and not from `server`, because setAllowed() changes the
    // store and leaves this page's copy as it was. If the server no longer exists, no tool counts
    // as allowed.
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
        // A tool that isn't available through MCP is still listed, with a lock icon and a note on
        // where to find the function, but its switch can't be moved.
        row.cell.switchEnabled = available;
        row.cell.selectable = false;
        const QString name = Str(tool, "name");
        row.cell.onSwitch = [weak, name, readOnly](bool on) {
            if (!weak) return;
            // Turning a tool off, or turning on one declared read-only, takes effect at once. Only
            // turning on another kind of tool leads to the question below.
            if (!on || readOnly) return weak->setAllowed(name, on);
            auto* alert = new AlertController(QStringLiteral("允许 AI 使用此 MCP 工具？"),
                                              QStringLiteral("它可能改变设备状态，或没有声明只读。调用仍需按当前会话权限确认；请只启用你信任的服务。"));
            // Cancelling has to rebuild: the switch already shows on, while nothing was stored.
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
