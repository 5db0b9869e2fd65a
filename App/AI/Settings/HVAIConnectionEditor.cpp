/*
 * Shows one AI connection as a table of five sections and edits it. Most changes are written into
 * the in-memory connection record and then go through persist, which saves the record, reads the
 * stored version back and redraws the table. Sheets, sign-in and model discovery answer later, so
 * their callbacks hold the page weakly and check it first. While a sign-in or discovery runs, busy
 * blocks row taps outside the last section. Rows are known by position alone, so the row counts,
 * the cells and the tap handling must be changed together.
 */
#include "App/AI/Settings/HVAIConnectionEditor.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIOAuth.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Providers/HVAITransport.h"
#include "App/AI/Settings/HVAIFieldSheet.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "App/AI/Settings/HVAITestResults.h"
#include "App/AI/Settings/HVBalancePage.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QCoreApplication>
#include <QPointer>

namespace hvai {

using namespace fw::ui;

namespace {

const QString kSaved = QStringLiteral("确认后立即保存。");

AlertController* Sheet(const QString& title, const QString& message) {
    return new AlertController(title, message, AlertController::Style::ActionSheet);
}

}  // namespace

// An unset protocol gives a prompt to choose one, a known id gives its catalog name, and an id the
// catalog lacks is shown as it stands, so the row still tells what is stored.
QString HVProtocolTitle(const std::optional<QString>& protocolID) {
    if (!protocolID) return QStringLiteral("选择服务协议");
    for (const QVariant& row : HVAIProtocolCatalog())
        if (fw::Str(row.toMap(), "id") == *protocolID) return fw::Str(row.toMap(), "name");
    return *protocolID;
}

HVAIConnectionEditor::HVAIConnectionEditor(TableStyle style) : TableViewController(style) {}

void HVAIConnectionEditor::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("模型连接"));
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("trash"), QStringLiteral("删除连接"), [this] { deleteConnection(); })});
}

void HVAIConnectionEditor::viewDidDisappear(bool animated) {
    TableViewController::viewDidDisappear(animated);
    NavigationController* nav = navigationController();
    // The page also disappears when another page is pushed on top of it. It is then still in the
    // navigation stack, and a running request must go on. The cancel below is for a page that has
    // left the stack.
    if (nav && nav->viewControllers().contains(this)) return;
    if (transport_) transport_->cancel();
    busy = false;
}

// Reflects the chosen method, not whether a sign-in exists: a connection can hold an OAuth
// credential and still be set to use its API key.
bool HVAIConnectionEditor::oauth() const { return fw::Str(*connection, "authMethod") == QLatin1String("oauth"); }

int HVAIConnectionEditor::numberOfRows(TableView*, int section) {
    switch (section) {
    case 0: {
        const QVariantMap provider = HVAIProvider(fw::Str(*connection, "protocol"));
        // Rows 0 to 5 exist for every protocol. A provider with OAuth adds rows 6 and 7, making 8,
        // and gemini adds its two Google fields as rows 8 and 9, making 10. The provider decides
        // this, not the method in use, so the user can switch methods from here.
        if (!provider.contains("oauth")) return 6;
        return fw::Str(*connection, "protocol") == QLatin1String("gemini") ? 10 : 8;
    }
    case 1: return 3;
    case 2: return 1;
    case 3: return 4;
    default: return 3;
    }
}

QString HVAIConnectionEditor::titleForHeader(TableView*, int section) {
    static const QStringList headers{"连接", "模型", "能力验证", "传输与请求头", "用量与余额"};
    return headers.value(section);
}

QString HVAIConnectionEditor::titleForFooter(TableView*, int section) {
    switch (section) {
    case 0: return HVAISecretPlaceText(QStringLiteral("密钥只保存在设备钥匙串。编辑密钥时留空可保留旧值。Base URL 填服务商文档中的 API 前缀，不含具体请求接口。连接变化后能力验证需重做。"));
    case 1:
        // After a model discovery the footer shows the report that discoverModels stored in the
        // record; until then it shows the general explanation.
        return connection->contains("modelDiscovery") ? fw::Str(*connection, "modelDiscovery")
                                                      : QStringLiteral("完整保留接口返回的所有品牌模型，不按 GPT 筛选。模型列表与调用协议不同，中转返回哪些模型由服务商和密钥权限决定。");
    case 2: return QStringLiteral("测试会发送简短的测试文本、测试图片或无副作用工具定义，可能产生少量 API 用量。只有本次实际通过的能力才标记为通过。");
    case 3: return HVAISecretPlaceText(QStringLiteral("请求头适用于模型发现、能力测试和对话，值存入钥匙串。HTTP 不加密，建议仅用于可信局域网；公网 HTTP 需另行明确启用。官方 OAuth 保持 HTTPS，不附加自定义请求头。"));
    default: return QStringLiteral("余额默认自动识别：官方服务使用对应接口，其他兼容站点尝试当前 API 同源的 /v1/usage；仅识别有效钱包，不把套餐或限流当余额。流式用量默认开启，旧中转若拒绝 stream_options，可关闭；关闭后可能无法获得精确用量。");
    }
}

TableCell HVAIConnectionEditor::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap& c = *connection;
    const QString id = fw::Str(c, "id");
    auto disclosure = [](TableCell cell) {
        cell.accessory = Accessory::DisclosureIndicator;
        return cell;
    };
    // Changes the cell only while busy, and only in looks: an alpha of 0.5 becomes 127 of 255.
    // Taps are held off separately by the busy check in didSelectRow.
    auto dimmed = [this](TableCell cell, double alpha) {
        if (busy) {
            cell.textColor = Color(QColor(0, 0, 0, int(255 * alpha)), QColor(255, 255, 255, int(255 * alpha)));
            cell.accessibilityValue = QStringLiteral("disabled");
        }
        return cell;
    };
    // Builds a switch row. It is not selectable, because the change arrives through the switch
    // callback and not through didSelectRow.
    auto toggle = [](TableCell cell, bool on, std::function<void(bool)> action, bool enabled = true) {
        cell.switchOn = on;
        cell.onSwitch = std::move(action);
        cell.switchEnabled = enabled;
        cell.selectable = false;
        return cell;
    };
    // The switch callbacks are stored in the cells and may outlive this page, so they capture a
    // guarded pointer instead of this.
    QPointer<HVAIConnectionEditor> weak(this);
    if (ip.section == 0) {
        switch (ip.row) {
        case 0: return dimmed(disclosure(AICell("连接名称", fw::Str(c, "name"), "slider.horizontal.3")), 0.5);
        case 1: {
            // Stays empty unless the record holds a string, which makes HVProtocolTitle show its
            // prompt instead of a blank title.
            std::optional<QString> protocol;
            if (fw::IsString(c.value("protocol"))) protocol = c.value("protocol").toString();
            return dimmed(disclosure(AICell("协议", HVProtocolTitle(protocol), "slider.horizontal.3")), 0.5);
        }
        case 2: return dimmed(disclosure(AICell("Base URL", fw::Str(c, "baseURL"), "network")), 0.5);
        case 3:
            return dimmed(disclosure(AICell("API 密钥",
                                            oauth() ? QStringLiteral("当前使用OAuth · 密钥另行保存")
                                            : !HVAIConnections::secret(id).isEmpty() ? HVAISecretPlaceText(QStringLiteral("已保存到钥匙串 · 点击替换"))
                                                                                     : QStringLiteral("尚未配置"),
                                            "key")),
                          0.5);
        case 4: return dimmed(disclosure(AICell("清除已保存密钥", "需确认；不影响项目文件", "slider.horizontal.3")), 0.5);
        case 5:
            return toggle(AICell("允许模型请求项目工具", "关闭后仅聊天；开启后按会话权限执行工具", "wrench.and.screwdriver"),
                          !c.contains("toolsEnabled") || fw::Flag(c, "toolsEnabled"), [weak](bool on) {
                              if (weak) weak->toolToggle(on);
                          });
        case 6: return dimmed(disclosure(AICell("鉴权方式", oauth() ? "OAuth · 系统授权" : "API 密钥", "key")), 0.45);
        case 7:
            return dimmed(disclosure(AICell("官方 OAuth 登录 / 退出",
                                            HVAIOAuth::shared().hasCredential(id) ? "已登录 · 点击退出" : "点击打开官方系统登录页",
                                            "person.crop.circle.badge.checkmark")),
                          0.45);
        case 8:
            return dimmed(disclosure(AICell("Google iOS OAuth 客户端 ID",
                                            fw::Str(c, "oauthClientID").isEmpty() ? QStringLiteral("使用你为本App注册的公开客户端ID")
                                                                                   : fw::Str(c, "oauthClientID"),
                                            "key")),
                          0.45);
        // Row 9, which numberOfRows offers for gemini alone.
        default:
            return dimmed(disclosure(AICell("Google 配额项目 ID（可选）",
                                            fw::Str(c, "oauthProjectID").isEmpty() ? QStringLiteral("Google Cloud配额项目")
                                                                                    : fw::Str(c, "oauthProjectID"),
                                            "key")),
                          0.45);
        }
    }
    if (ip.section == 1) {
        if (ip.row == 0)
            return dimmed(disclosure(AICell("当前模型", fw::Str(c, "model").isEmpty() ? QStringLiteral("点击输入模型 ID") : fw::Str(c, "model"), "cpu")), 0.5);
        if (ip.row == 1) return dimmed(disclosure(AICell("获取模型列表", "联网获取；也可手动输入", "cpu")), 0.5);
        return AICell("模型能力与思考适配", fw::Str(HVAIThinkingConfiguration(c), "source"), "slider.horizontal.3");
    }
    if (ip.section == 2) return AICell("一键测试与结果", "文本 · 流式 · 图片 · 工具", "checkmark.shield");
    if (ip.section == 3) {
        // Custom headers and plain HTTP do not apply to OAuth connections, so both HTTP switches
        // are disabled for them, and also while a request is running.
        const bool open = !oauth() && !busy;
        switch (ip.row) {
        case 0: {
            TableCell cell = disclosure(AICell("自订 User-Agent", fw::Str(c, "userAgent").isEmpty() ? QStringLiteral("系统默认") : fw::Str(c, "userAgent"),
                                               "text.line.first.and.arrowtriangle.forward"));
            cell.accessibilityIdentifier = QStringLiteral("connection-user-agent");
            return cell;
        }
        case 1: {
            TableCell cell = disclosure(AICell("自定义 HTTP Headers",
                                               oauth() ? QStringLiteral("官方 OAuth 不使用自定义请求头")
                                                       : HVAISecretPlaceText(QStringLiteral("已配置 %1 项 · 值保存在钥匙串")).arg(fw::Arr(c, "customHeaderNames").size()),
                                               "list.bullet.rectangle"));
            cell.accessibilityIdentifier = QStringLiteral("connection-custom-headers");
            return open ? cell : dimmed(cell, 0.5);
        }
        case 2: {
            TableCell cell = toggle(AICell("仅允许局域网 HTTP", oauth() ? "官方 OAuth 仅使用 HTTPS" : "localhost、私有 IPv4 / IPv6 和 .local 地址", "network"),
                                    fw::Flag(c, "allowLANHTTP"), [weak](bool on) { if (weak) weak->changeHTTP(on, true); }, open);
            cell.accessibilityIdentifier = QStringLiteral("connection-allow-lan-http");
            return cell;
        }
        default: {
            TableCell cell = toggle(AICell("允许任意主机 HTTP", oauth() ? "官方 OAuth 仅使用 HTTPS" : "兼容原有 HTTP 设置 · 包含公网明文接口", "network"),
                                    fw::Flag(c, "allowHTTP"), [weak](bool on) { if (weak) weak->changeHTTP(on, false); }, open);
            cell.accessibilityIdentifier = QStringLiteral("connection-allow-http");
            return cell;
        }
        }
    }
    if (ip.row == 0) return disclosure(AICell("余额与额度", "查询当前连接的账户余额或 Key 额度", "creditcard"));
    if (ip.row == 1) {
        const QString adapter = fw::Str(c, "balanceAdapter");
        return AICell("余额接口",
                      adapter == QLatin1String("off")       ? QStringLiteral("不查询")
                      : adapter == QLatin1String("sub2api") ? QStringLiteral("Sub2API 钱包（当前 API 同源）")
                                                            : QStringLiteral("自动识别（官方 / 同源钱包）"),
                      "link");
    }
    // The record stores the opposite of what the switch shows, so a record without the key has
    // streaming usage turned on. streamUsageChanged inverts it again when saving.
    return toggle(AICell("请求流式用量", "include_usage · 返回真实 token 数据", "chart.bar"), !fw::Flag(c, "omitStreamUsage"),
                  [weak](bool on) { if (weak) weak->streamUsageChanged(on); });
}

void HVAIConnectionEditor::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    QPointer<HVAIConnectionEditor> weak(this);
    // Handled before the busy check, so the balance page and the balance choice stay reachable
    // during a sign-in or model discovery.
    if (ip.section == 4) {
        if (ip.row == 0 && navigationController())
            navigationController()->pushViewController(HVAIBalanceController(*connection), true);
        if (ip.row == 1) {
            auto* sheet = Sheet(QStringLiteral("余额接口"),
                                QStringLiteral("默认自动识别官方接口或当前 API 同源的 Sub2API 钱包，无需另填地址。不支持的钱包不会显示为余额 0。"));
            for (const auto& choice : QList<std::pair<QString, QString>>{
                     {"自动识别（官方 / 同源钱包）", "auto"}, {"不查询", "off"}, {"Sub2API 钱包", "sub2api"}}) {
                const QString value = choice.second;
                sheet->addAction(AlertAction(choice.first, AlertAction::Style::Default, [weak, value] {
                    if (!weak) return;
                    weak->connection->insert("balanceAdapter", value);
                    // No key is passed with this save: nullopt means that the stored API key is
                    // not being edited. Most handlers below call persist the same way.
                    weak->persist(std::nullopt);
                }));
            }
            sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
            // Gives the sheet the tapped row as its anchor when it is shown as a popover.
            sheet->popover().sourceView = table->cellWidget(ip);
            present(sheet, true);
        }
        return;
    }
    // From here on a tap could change the record that a running sign-in or discovery will write to
    // when it answers, so taps are dropped until busy is cleared.
    if (busy) return;
    if (ip.section == 0) {
        switch (ip.row) {
        case 0: return field("name", QStringLiteral("连接名称"), kSaved);
        case 1: {
            auto* sheet = Sheet(QStringLiteral("服务与协议"),
                                QStringLiteral("Gemini 使用原生协议；DeepSeek 等兼容服务使用对应预设。中转服务请选择它实际提供的协议。切换不会覆盖自定义地址。"));
            for (const QVariant& row : HVAIProtocolCatalog()) {
                const QString id = fw::Str(row.toMap(), "id");
                // The id is copied into the action, since the loop's row is gone by the time the
                // user chooses.
                sheet->addAction(AlertAction(fw::Str(row.toMap(), "name"), AlertAction::Style::Default, [weak, id] {
                    if (weak) weak->chooseProtocol(id);
                }));
            }
            sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
            sheet->popover().sourceView = table->cellWidget(ip);
            present(sheet, true);
            return;
        }
        case 2: return field("baseURL", QStringLiteral("Base URL"), kSaved);
        case 3:
            // The field opens empty instead of showing the stored key. Leaving it empty therefore
            // has to mean no change, and it is turned into nullopt for persist.
            EditField(this, QStringLiteral("API 密钥"), QString(), QStringLiteral("留空保留已保存的密钥；需要删除请用“清除已保存密钥”。"), true,
                      [weak](const QString& text) {
                          if (weak) weak->persist(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
                      });
            return;
        case 4: {
            auto* alert = new AlertController(QStringLiteral("清除密钥？"), QStringLiteral("此连接下次请求前需要重新填写密钥。"));
            alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
            alert->addAction(AlertAction(QStringLiteral("清除"), AlertAction::Style::Destructive, [weak] {
                // An empty string is not the same as nullopt here: it is an edit of the key, and
                // it is how this action asks for the stored key to be cleared.
                if (weak) weak->persist(QString());
            }));
            present(alert, true);
            return;
        }
        // The tools row reacts through its switch, so a tap on it has nothing to do.
        case 5: return;
        case 6: {
            auto* sheet = Sheet(QStringLiteral("鉴权方式"), QStringLiteral("官方OAuth只向服务商官方地址发出请求；API密钥和OAuth凭据分别保存。"));
            // Offers the methods the provider lists for the current protocol, so a protocol
            // without OAuth does not show it as a choice.
            for (const QString& method : fw::Strings(HVAIProvider(fw::Str(*connection, "protocol")).value("auth")))
                sheet->addAction(AlertAction(method == QLatin1String("oauth") ? QStringLiteral("官方 OAuth") : QStringLiteral("API 密钥"),
                                             AlertAction::Style::Default, [weak, method] {
                                                 if (!weak) return;
                                                 weak->connection->insert("authMethod", method);
                                                 // Test results and capabilities were found with the
                                                 // previous way of signing in and say nothing about
                                                 // the new one, so both go before the save.
                                                 weak->connection->remove("testResults");
                                                 weak->connection->remove("capabilities");
                                                 weak->persist(std::nullopt);
                                             }));
            sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
            sheet->popover().sourceView = table->cellWidget(ip);
            present(sheet, true);
            return;
        }
        case 7: return signInOrOut();
        // Rows 8 and 9 differ only in title and record key, so they share one editor. The chosen
        // key is captured for the callback, which runs after this method has returned.
        default: {
            const bool client = ip.row == 8;
            const QString key = client ? QStringLiteral("oauthClientID") : QStringLiteral("oauthProjectID");
            EditField(this, client ? QStringLiteral("Google iOS OAuth 客户端 ID") : QStringLiteral("Google配额项目 ID"), fw::Str(*connection, key),
                      QStringLiteral("公开配置，按Google Cloud控制台为本App Bundle ID配置。不是客户端密钥。"), false, [weak, key](const QString& text) {
                          if (!weak) return;
                          weak->connection->insert(key, text);
                          weak->persist(std::nullopt);
                      });
            return;
        }
        }
    }
    if (ip.section == 1) {
        if (ip.row == 0) return field("model", QStringLiteral("模型 ID"), kSaved);
        if (ip.row == 1) return discoverModels();
        const auto& services = HVAISettingsServicesShared();
        // The model page is supplied through a hook that may be unset, and it may return no page.
        // In both cases the tap has no effect.
        if (!services.modelConfiguration) return;
        // The callback delivers a complete record, which replaces the one held here; the table is
        // then redrawn without going through persist.
        ViewController* page = services.modelConfiguration(*connection, [weak](const QVariantMap& updated) {
            if (!weak) return;
            *weak->connection = updated;
            weak->tableView()->reloadData();
        });
        if (page) present(new NavigationController(page), true);
        return;
    }
    if (ip.section == 2) {
        auto* tests = new HVAITestResults();
        tests->connection = connection;
        if (navigationController()) navigationController()->pushViewController(tests, true);
        return;
    }
    if (ip.row == 0) {
        // The User-Agent can be edited under OAuth too, unlike the custom headers in the next row.
        EditField(this, QStringLiteral("自订 User-Agent"), fw::Str(*connection, "userAgent"),
                  QStringLiteral("填写单行 ASCII 文本，最多 512 字符，例如 MyClient/1.0。留空恢复系统默认。"), false, [weak](const QString& text) {
                      if (!weak) return;
                      weak->connection->insert("userAgent", text);
                      weak->persist(std::nullopt);
                  });
    } else if (ip.row == 1 && !oauth()) {
        editCustomHeaders();
    }
}

// Edits one text value of the record. A new name leaves the known capabilities in place, while a
// new address or model drops them because they may no longer hold. Test results are dropped in
// each case, even after a rename.
void HVAIConnectionEditor::field(const QString& key, const QString& title, const QString& hint) {
    QPointer<HVAIConnectionEditor> weak(this);
    EditField(this, title, fw::Str(*connection, key), hint, false, [weak, key](const QString& text) {
        if (!weak) return;
        weak->connection->insert(key, text);
        if (key != QLatin1String("name")) weak->connection->remove("capabilities");
        weak->connection->remove("testResults");
        weak->persist(std::nullopt);
    });
}

// Saves the record and then replaces it with the stored copy of the same id. After a failed save
// the user is told, and the rows go back to what is stored, so a rejected edit does not linger in
// memory. If the store has no record with that id, the edited one is kept. The key argument is
// nullopt when the API key is not being changed.
void HVAIConnectionEditor::persist(const std::optional<QString>& key) {
    fw::Error error;
    if (!HVAIConnections::save(*connection, key, &error))
        AIAlert(this, QStringLiteral("连接未保存"), error.message.isEmpty() ? QStringLiteral("请检查连接信息") : error.message);
    const QString id = fw::Str(*connection, "id");
    // Read back even after a successful save, so that the page continues with the record as the
    // store returns it and not with its own edited copy.
    for (const QVariant& r : HVAIConnections::all())
        if (fw::Str(r.toMap(), "id") == id) {
            *connection = r.toMap();
            break;
        }
    tableView()->reloadData();
}

void HVAIConnectionEditor::deleteConnection() {
    QPointer<HVAIConnectionEditor> weak(this);
    auto* alert = new AlertController(QStringLiteral("删除此连接？"), HVAISecretPlaceText(QStringLiteral("同时删除钥匙串密钥。引用此连接的项目需要重新选择。")));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    // The page may have been closed while the question was open, so the guard is tested before the
    // record is used. The id is read at that moment, before the page is popped.
    alert->addAction(AlertAction(QStringLiteral("删除"), AlertAction::Style::Destructive, [weak] {
        if (!weak) return;
        HVAIConnections::remove(fw::Str(*weak->connection, "id"));
        if (weak->navigationController()) weak->navigationController()->popViewController(true);
    }));
    present(alert, true);
}

void HVAIConnectionEditor::toolToggle(bool on) {
    connection->insert("toolsEnabled", on);
    persist(std::nullopt);
}

void HVAIConnectionEditor::streamUsageChanged(bool on) {
    // Stored inverted: turning the switch on writes false, which equals the default of a record
    // without the key.
    connection->insert("omitStreamUsage", !on);
    persist(std::nullopt);
}

// Turning a switch off is saved at once and clears that one flag. Turning it on saves nothing
// until the warning is confirmed, since it lets requests and keys travel unencrypted.
void HVAIConnectionEditor::changeHTTP(bool on, bool localOnly) {
    const QString field = localOnly ? QStringLiteral("allowLANHTTP") : QStringLiteral("allowHTTP");
    if (!on) {
        connection->insert(field, false);
        persist(std::nullopt);
        return;
    }
    tableView()->reloadData();  // the switch goes back off until confirmed
    auto* alert = new AlertController(
        localOnly ? QStringLiteral("仅允许局域网 HTTP？") : QStringLiteral("允许任意主机 HTTP？"),
        localOnly ? QStringLiteral("HTTP 不加密，请求、附件及凭据以明文传输。仅用于可信局域网；公网 HTTP 仍被阻止。")
                  : QStringLiteral("这将允许公网及局域网 HTTP，模型请求和 API 密钥可能被截获。仅在明确需要时启用。"));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<HVAIConnectionEditor> weak(this);
    alert->addAction(AlertAction(QStringLiteral("启用此连接"), AlertAction::Style::Default, [weak, localOnly] {
        if (!weak) return;
        // Enabling one scope disables the other, so the two flags are not both set from here.
        // Confirming the LAN switch stores allowLANHTTP true and allowHTTP false; confirming the
        // other one stores the reverse.
        weak->connection->insert(QStringLiteral("allowLANHTTP"), localOnly);
        weak->connection->insert(QStringLiteral("allowHTTP"), !localOnly);
        weak->persist(std::nullopt);
    }));
    present(alert, true);
}

// Switches the protocol and clears what belonged to the old one. Choosing the current protocol
// again returns early, so the model, its list and the test results survive.
void HVAIConnectionEditor::chooseProtocol(const QString& p) {
    if (p == fw::Str(*connection, "protocol")) return;
    QString oldPreset, newPreset;
    bool newHasPreset = false;
    for (const QVariant& row : HVAIProtocolCatalog()) {
        const QVariantMap m = row.toMap();
        if (fw::Str(m, "id") == fw::Str(*connection, "protocol")) oldPreset = fw::Str(m, "baseURL");
        // The first catalog row with this id that has an address is used. The separate flag tells
        // a protocol without a preset from one whose preset is empty.
        if (fw::Str(m, "id") == p && !newHasPreset && m.contains("baseURL")) {
            newPreset = fw::Str(m, "baseURL");
            newHasPreset = true;
        }
    }
    const QString base = fw::Str(*connection, "baseURL");
    // The address is replaced only when it is blank or still equals the old protocol's preset. A
    // relay address typed by the user differs from that preset and stays. If the new protocol has
    // no preset, the old address is kept in any case.
    if ((base.isEmpty() || base == oldPreset) && newHasPreset) connection->insert("baseURL", newPreset);
    connection->insert("protocol", p);
    // Goes back to key authentication because the new provider may not offer OAuth; the user can
    // choose it again where it is available.
    connection->insert("authMethod", QStringLiteral("apiKey"));
    // The model list and the selected model came from the previous service, and the findings were
    // made against it, so none of them carry over.
    for (const char* k : {"capabilities", "testResults", "models"}) connection->remove(k);
    connection->insert("model", QString());
    persist(std::nullopt);
}

void HVAIConnectionEditor::signInOrOut() {
    QPointer<HVAIConnectionEditor> weak(this);
    // Whether this row signs in or out depends on a stored credential, not on the method in use.
    // Someone who went back to an API key can therefore still sign out here.
    if (HVAIOAuth::shared().hasCredential(fw::Str(*connection, "id"))) {
        auto* alert = new AlertController(QStringLiteral("退出官方登录？"),
                                          HVAISecretPlaceText(QStringLiteral("清除本机OAuth钥匙串。Google会请求吊销；OpenRouter需在官网密钥管理中撤销授权key。")));
        alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        alert->addAction(AlertAction(QStringLiteral("退出"), AlertAction::Style::Destructive, [weak] {
            if (!weak) return;
            HVAIOAuth::shared().logout(*weak->connection, [weak](std::optional<QVariantMap> result, const fw::Error& error) {
                if (!weak) return;
                weak->tableView()->reloadData();
                // The text comes from the error, then from the message in the result, then from a
                // fixed sentence, so the alert is not blank. The title depends on the error alone.
                QString message = error.message;
                if (message.isEmpty() && result) message = fw::Str(*result, "message");
                if (message.isEmpty()) message = QStringLiteral("本机凭据已清除");
                AIAlert(weak, error.isNull() ? QStringLiteral("已退出") : QStringLiteral("退出未完成"), message);
            });
        }));
        present(alert, true);
        return;
    }
    // Holds off row taps until the sign-in answers. The callback clears it on success and on
    // failure; leaving the page for good clears it as well.
    busy = true;
    HVAIOAuth::shared().login(*connection, [weak](std::optional<QVariantMap>, const fw::Error& error) {
        if (!weak) return;
        weak->busy = false;
        if (!error.isNull()) {
            AIAlert(weak, QStringLiteral("登录未完成"), error.message);
        } else {
            // The method changes to OAuth only after the sign-in succeeded, so a cancelled or
            // failed attempt leaves the connection on its previous method.
            weak->connection->insert("authMethod", QStringLiteral("oauth"));
            weak->persist(std::nullopt);
        }
        weak->tableView()->reloadData();
    });
}

void HVAIConnectionEditor::editCustomHeaders() {
    fw::Error error;
    const auto headers = HVAIConnections::customHeaders(fw::Str(*connection, "id"), &error);
    // No value means that the headers could not be read, which is not the same as having none.
    // Stopping here keeps the user from saving an empty object over headers that are still stored.
    if (!headers) {
        AIAlert(this, QStringLiteral("无法读取请求头"), error.message);
        return;
    }
    // Sorted keys give the same text each time the same headers are opened.
    const QString text = QString::fromUtf8(fw::JSON::write(*headers, fw::JSON::Pretty | fw::JSON::SortedKeys));
    QPointer<HVAIConnectionEditor> weak(this);
    EditField(this, QStringLiteral("自定义 HTTP Headers"), text,
              HVAISecretPlaceText(QStringLiteral("填写 JSON 对象，例如 {\"X-Client-Name\":\"my-client\"}。值只存钥匙串，不向模型提供。Authorization 会覆盖默认 API 密钥鉴权；User-Agent 使用专用入口。填 {} 清除。")),
              false, [weak](const QString& entered) {
                  if (!weak) return;
                  fw::Error parseError;
                  // Empty input is read as an empty object and so clears the headers. Fragments
                  // are allowed, so input such as 5 parses and is turned down by the checks below
                  // instead of by the parser.
                  const QVariant parsed = fw::JSON::read((entered.isEmpty() ? QStringLiteral("{}") : entered).toUtf8(), &parseError,
                                                         fw::JSON::FragmentsAllowed);
                  fw::Error invalid;
                  std::optional<QVariantMap> accepted;
                  // Validation runs only on input that parsed. After a parse error its message
                  // stays empty, and the alert falls back to the general hint about the expected
                  // format.
                  if (parseError.isNull() && parsed.isValid()) accepted = HVAIValidatedCustomHeaders(parsed, &invalid);
                  if (!accepted || parsed.typeId() != QMetaType::QVariantMap) {
                      AIAlert(weak, QStringLiteral("请求头未保存"),
                              !invalid.message.isEmpty() ? invalid.message : QStringLiteral("请输入有效的 JSON 对象，所有值须为单行字符串。"));
                      return;
                  }
                  weak->connection->insert("customHeaders", *accepted);
                  weak->persist(std::nullopt);
              });
}

// Fetches the model list, saves it, and then offers a picker. The transport is kept in a member so
// that viewDidDisappear can cancel the request once the page has left the navigation stack.
void HVAIConnectionEditor::discoverModels() {
    transport_ = HVAITransport::create();
    busy = true;
    tableView()->reloadData();
    QPointer<HVAIConnectionEditor> weak(this);
    transport_->discover(*connection, [weak](std::optional<QVariantMap> result, const fw::Error& error) {
        if (!weak) return;
        // Cleared before the outcome is looked at, so each of the early returns below leaves the
        // page usable again.
        weak->busy = false;
        weak->tableView()->reloadData();
        if (!error.isNull() || !result) return HVModelDiscoveryError(weak, error);
        // If "models" is present it is used even when empty; "data" is read only when "models" is
        // missing.
        const QVariantList list = result->contains("models") ? fw::Arr(*result, "models") : fw::Arr(*result, "data");
        if (list.isEmpty()) return AIAlert(weak, QStringLiteral("没有返回模型"), QStringLiteral("请手动填写服务商提供的模型 ID。"));
        QStringList ids;
        for (const QVariant& item : list) {
            // An entry may be a plain id or an object with an "id". Entries that yield no id are
            // dropped, and the counts shown later cover the ids that were kept.
            const QString id = fw::IsString(item) ? item.toString() : fw::Str(item.toMap(), "id");
            if (!id.isEmpty()) ids.append(id);
        }
        QVariantMap& c = *weak->connection;
        c.insert("models", QVariantList(ids.cbegin(), ids.cend()));
        c.insert("modelMetadata", fw::Dict(*result, "modelMetadata"));
        c.insert("modelMetadataScope", fw::Str(*result, "modelMetadataScope"));
        // This text becomes the footer of the model section. A result that gives no page count is
        // reported as one page.
        c.insert("modelDiscovery", QStringLiteral("请求：%1\n接口返回 %2 个模型 · %3 页\n未按品牌筛选。%4")
                                       .arg(fw::Str(*result, "endpoint"))
                                       .arg(ids.size())
                                       .arg(result->contains("pages") ? result->value("pages").toLongLong() : 1)
                                       .arg(fw::Str(*result, "detail")));
        // Saved before the picker opens, so the fetched list remains even if the user closes the
        // picker without choosing.
        weak->persist(std::nullopt);
        const auto& services = HVAISettingsServicesShared();
        if (!services.modelPicker) return;
        ViewController* picker = services.modelPicker(*weak->connection, [weak](const QVariantMap& entry) {
            if (!weak) return;
            // Capabilities and test results belong to the model they were found with, so choosing
            // one here clears them, as typing a model id by hand does.
            weak->connection->insert("model", fw::Str(entry, "model"));
            weak->connection->remove("capabilities");
            weak->connection->remove("testResults");
            weak->persist(std::nullopt);
        });
        if (!picker) return;
        NavigationController* nav = HVAINavigation(picker);
        nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
        // Copied into the completion below, which runs once the picker is shown and may come after
        // this callback has returned.
        const bool more = fw::Flag(*result, "hasMore");
        const QString detail = fw::Str(*result, "detail");
        const int count = ids.size();
        QPointer<ViewController> p(picker);
        // The notice about an incomplete list waits for the completion because it is presented by
        // the picker itself, which has to be on screen first. The picker is held weakly in case it
        // is closed before that.
        weak->present(nav, true, [p, more, detail, count] {
            if (!p) return;
            p->setTitle(QStringLiteral("已获取 %1 个模型").arg(count));
            if (more) AIAlert(p, QStringLiteral("模型列表尚未取完整"), detail);
        });
    });
}

// Shows a failed discovery and offers the details for copying. The report starts from the
// diagnostics carried by the error, if there are any; the general fields are added afterwards and
// replace entries of the same name.
void HVModelDiscoveryError(ViewController* page, const fw::Error& error) {
    if (!page) return;
    QVariantMap diagnostics = fw::Dict(error.userInfo, "diagnostics");
    diagnostics.insert("operation", QStringLiteral("获取模型列表"));
    diagnostics.insert("errorDomain", error.domain);
    diagnostics.insert("errorCode", error.code);
    diagnostics.insert("appVersion", QCoreApplication::applicationVersion());
    diagnostics.insert("appBuild", QString());
    // A message of 1 to 120 characters is shown as it is. A missing or longer one is replaced by a
    // short sentence that points to the copy action.
    const QString message = !error.message.isEmpty() && error.message.size() <= 120 ? error.message
                                                                                     : QStringLiteral("请求失败，请复制诊断查看详细原因。");
    auto* alert = new AlertController(QStringLiteral("获取模型失败"), message);
    alert->addAction(AlertAction(QStringLiteral("复制诊断"), AlertAction::Style::Default, [diagnostics] {
        const QByteArray bytes = fw::JSON::write(diagnostics, fw::JSON::Pretty | fw::JSON::SortedKeys);
        // Empty output means the report could not be written as JSON. The clipboard then gets a
        // note saying so instead of being emptied.
        fw::sys::Pasteboard::general().setString(bytes.isEmpty() ? QStringLiteral("诊断生成失败") : QString::fromUtf8(bytes));
    }));
    alert->addAction(AlertAction(QStringLiteral("好"), AlertAction::Style::Cancel));
    page->present(alert, true);
}

}  // namespace hvai
