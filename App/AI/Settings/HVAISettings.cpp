/*
 * Runs three settings tables: the connection list with its global options, the execution and
 * answer options, and web lookup. The first answers the table's queries from a connection list it
 * re-reads on each appearance; the other two build their sections from stored settings and replace
 * them as a whole. Changes are written at once to the connection store, the defaults or the
 * service concerned, and the table is refreshed where its text depends on them. Callbacks that
 * touch a page hold it through a QPointer, because alerts, sheets and balance requests can finish
 * after it is gone.
 */
#include "App/AI/Settings/HVAISettings.h"

#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIProviderBalance.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Settings/HVAIConnectionEditor.h"
#include "App/AI/Settings/HVAIFieldSheet.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "App/AI/Settings/HVAITestResults.h"
#include "Platform/Foundation/SecretStore.h"
#include "App/AI/Settings/HVBalancePage.h"
#include "App/AI/Settings/HVUsagePage.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>
#include <QRegularExpression>

namespace hvai {

using namespace fw::ui;

namespace {

// Menu choices in KiB, all inside the 64 to 16384 range that the custom prompt states. The entry
// 256 is the one contextBudgetMenu labels as the default.
const QList<quint64> kBudgets{128, 256, 512, 1024, 2048, 4096};

// Does nothing when the page is not inside a navigation controller.
void Push(ViewController* from, ViewController* page) {
    if (from->navigationController()) from->navigationController()->pushViewController(page, true);
}

}  // namespace

// Adapts wording to where secrets are kept: with a file-backed store, mentions of the keychain
// become mentions of a local key file; with another store the text is returned unchanged.
QString HVAISecretPlaceText(QString text) {
    if (!dynamic_cast<fw::FileSecretStore*>(&fw::SecretStore::standard())) return text;
    // Longer names come first. Replacing 钥匙串 first would turn 设备钥匙串 into 设备本机密钥文件 and leave a
    // stray prefix. The replacement contains none of the three names, so later passes leave it
    // alone.
    for (const char* place : {"设备钥匙串", "本机钥匙串", "钥匙串"}) text.replace(QString::fromUtf8(place), QStringLiteral("本机密钥文件"));
    return text;
}

// Anything but concise or detailed, including a value that was not set, reads as standard, so
// callers get one of three known strings.
QString HVAIAnswerStyleValue() {
    const QString style = fw::Defaults::standard().string(QStringLiteral("Lumbra.AI.AnswerStyle"));
    return style == QLatin1String("concise") || style == QLatin1String("detailed") ? style : QStringLiteral("standard");
}

// An empty projectID makes the page edit the global choice; otherwise it edits that project's
// override. It is set before the page is shown because viewDidLoad derives the title from it.
HVAISettings* HVAISettingsController(const QString& projectID) {
    auto* page = new HVAISettings();
    page->projectID = projectID;
    return page;
}

HVAISettings::HVAISettings(TableStyle style) : TableViewController(style) {}

void HVAISettings::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(projectID.isEmpty() ? QStringLiteral("AI 模型与连接") : QStringLiteral("项目 AI 连接"));
    plus_ = AIBar(QStringLiteral("plus"), QStringLiteral("添加连接"), [this] { addConnection(); });
    navigationItem()->setRightBarButtonItems({plus_});
}

// Re-reading on each appearance is what makes edits from a pushed editor show up on return. The
// table is drawn at once, and each balance that arrives later redraws it.
void HVAISettings::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    connections = HVAIConnections::all();
    tableView()->reloadData();
    QPointer<HVAISettings> weak(this);
    for (const QVariant& value : connections) {
        const QVariantMap c = value.toMap();
        // An empty adapter name means no balance lookup for this connection; cellForRow uses the
        // same test to leave out the balance line.
        if (HVAIBalanceAdapter(c).isEmpty()) continue;
        const QString id = fw::Str(c, "id");
        HVAIProviderBalance::shared().fetch(c, false, [weak, id](const QVariantMap& result) {
            if (!weak) return;
            // Stored by connection id and not by row, so a late answer still reaches the right
            // connection after the list has changed.
            weak->balances.insert(id, result);
            weak->tableView()->reloadData();
        });
    }
}

int HVAISettings::numberOfRows(TableView*, int section) {
    switch (section) {
    // An empty list still needs one row, the "add first connection" placeholder: 0 connections
    // give 1 row, 3 give 3. cellForRow and didSelectRow test for the empty list before indexing
    // it.
    case 1: return std::max<int>(1, connections.size());
    case 2: return 2;
    case 4: return 4;
    default: return 1;
    }
}

QString HVAISettings::titleForHeader(TableView*, int section) {
    static const QStringList headers{"当前生效", "服务连接", "工具能力", "后台执行", "用量与账户"};
    return headers.value(section);
}

QString HVAISettings::titleForFooter(TableView*, int section) {
    switch (section) {
    case 0:
        return projectID.isEmpty() ? QStringLiteral("连接可由全部项目共享；每个项目也能单独选择。")
                                   : QStringLiteral("项目默认继承全局连接。点击服务可为此项目选择；点击当前生效可恢复继承。");
    case 1: return QStringLiteral("点击连接选择默认或编辑。AI 对话需要联网；源码修改、编译与 Git 操作由本机工具执行。未填写模型与密钥前不会发送请求。");
    case 2: return QStringLiteral("网页与 GitHub 查询为只读操作，搜索和认证独立配置。");
    case 3: return QStringLiteral("有 AI 任务时播放静音音频辅助后台执行，完成或停止后自动关闭。可与其他音频混播；会增加耗电，来电或系统资源限制仍可能中断。关闭后使用系统提供的后台时间。");
    default: return QStringLiteral("用量记录保存在本机。余额由服务商返回，可能是账户钱包或 Key 剩余额度，未报告的数据不会显示为 0。");
    }
}

TableCell HVAISettings::cellForRow(TableView*, IndexPath ip) {
    // Looked up again for each cell, so after setConnection a plain reloadData is enough to move
    // the checkmark and update the first section.
    const auto effective = HVAIConnections::effectiveForProject(projectID);
    if (ip.section == 0) {
        // Without an effective connection the map is empty, and each of the texts below falls back
        // to its prompt to choose or add something.
        const QVariantMap e = effective.value_or(QVariantMap());
        return AICell(effective ? fw::Str(e, "name") : QStringLiteral("尚未选择连接"),
                      QStringLiteral("%1 · %2\n%3")
                          .arg(fw::Str(e, "source") == QLatin1String("project") ? QStringLiteral("项目覆盖") : QStringLiteral("继承全局"),
                               e.contains("model") ? fw::Str(e, "model") : QStringLiteral("请选择模型"),
                               e.contains("baseURL") ? fw::Str(e, "baseURL") : QStringLiteral("点击 + 添加服务")),
                      QStringLiteral("checkmark.circle"));
    }
    if (ip.section == 1) {
        if (connections.isEmpty())
            return AICell(QStringLiteral("添加第一个连接"), QStringLiteral("支持 OpenAI、Anthropic、DeepSeek、Gemini 等服务"), QStringLiteral("plus.circle"));
        const QVariantMap c = connections.value(ip.row).toMap();
        QString detail = c.contains("model") ? fw::Str(c, "model") : QStringLiteral("尚未选择模型");
        if (!HVAIBalanceAdapter(c).isEmpty()) {
            // Stays nullopt until a result for this id has arrived, which lets the caption tell
            // "no answer yet" from an answer.
            std::optional<QVariantMap> balance;
            if (balances.contains(fw::Str(c, "id"))) balance = balances.value(fw::Str(c, "id")).toMap();
            detail = QStringLiteral("%1\n%2").arg(detail, HVAIBalanceCaption(balance));
        }
        TableCell cell = AICell(fw::Str(c, "name"), detail, QStringLiteral("network"));
        // The checkmark follows the effective connection, so on a project page it can mark one
        // inherited from the global choice.
        cell.accessory = effective && fw::Str(*effective, "id") == fw::Str(c, "id") ? Accessory::Checkmark : Accessory::DisclosureIndicator;
        return cell;
    }
    TableCell cell;
    if (ip.section == 2) {
        cell = ip.row == 0 ? AICell("联网检索", "网页 · 搜索 · GitHub", "globe") : AICell("通用 Agent", "技能 · MCP · 只读网页 · 构建任务", "square.stack.3d.up");
        cell.accessory = Accessory::DisclosureIndicator;
        return cell;
    }
    if (ip.section == 3) {
        const auto& services = HVAISettingsServicesShared();
        cell = AICell("音频辅助后台运行", "仅在 AI 任务期间启用", "waveform");
        // Both hooks are optional: without audioEnabled the switch shows on, and without
        // setAudioEnabled flipping it calls nothing. The setter is looked up when the switch is
        // flipped, not when the cell is built.
        cell.switchOn = services.audioEnabled ? services.audioEnabled() : true;
        cell.onSwitch = [](bool on) {
            if (HVAISettingsServicesShared().setAudioEnabled) HVAISettingsServicesShared().setAudioEnabled(on);
        };
        cell.selectable = false;
        return cell;
    }
    switch (ip.row) {
    case 0: cell = AICell("用量统计", "日期 · 会话 · 模型 · 缓存命中", "chart.bar.xaxis"); break;
    case 1: cell = AICell("服务商余额", "账户余额与 Key 剩余额度", "creditcard"); break;
    case 2: cell = AICell("上下文保护大小", QStringLiteral("%1 KiB · 全局生效").arg(HVAIContextProjection::budgetKiB()), "text.alignleft"); break;
    default: cell = AICell("执行与回答", "回答风格 · 工具按需加载 · 缓存", "slider.horizontal.3");
    }
    cell.accessory = Accessory::DisclosureIndicator;
    return cell;
}

void HVAISettings::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (ip.section == 0) {
        // On the global page there is nothing to inherit from, so the tap has no effect. On a
        // project page the empty connection id clears the override, and the project follows the
        // global choice again.
        if (projectID.isEmpty()) return;
        HVAIConnections::setConnection(QString(), projectID);
        tableView()->reloadData();
        return;
    }
    if (ip.section == 1) {
        // The only row of an empty list is the placeholder, so tapping it starts the add flow.
        if (connections.isEmpty()) return addConnection();
        const QVariantMap c = connections.value(ip.row).toMap();
        auto* sheet = new AlertController(fw::Str(c, "name"), fw::Str(c, "baseURL"), AlertController::Style::ActionSheet);
        QPointer<HVAISettings> weak(this);
        const QString id = fw::Str(c, "id");
        sheet->addAction(AlertAction(projectID.isEmpty() ? QStringLiteral("设为全局默认") : QStringLiteral("用于此项目"), AlertAction::Style::Default,
                                     [weak, id] {
                                         if (!weak) return;
                                         // The page's projectID decides the target: empty sets the
                                         // global default, otherwise only this project's choice
                                         // changes. The action title above is picked by the same
                                         // test.
                                         HVAIConnections::setConnection(id, weak->projectID);
                                         weak->tableView()->reloadData();
                                     }));
        sheet->addAction(AlertAction(QStringLiteral("编辑连接与测试"), AlertAction::Style::Default, [weak, c] {
            if (weak) weak->openEditor(c);
        }));
        sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        sheet->popover().sourceView = table->cellWidget(ip);
        present(sheet, true);
        return;
    }
    if (ip.section == 2) {
        if (ip.row == 0) Push(this, HVAIWebSettingsController());
        else Push(this, HVAIAgentSettingsController(QString(), QString()));
        return;
    }
    // Section 3 holds just the audio switch, which acts through onSwitch, so a tap on its row ends
    // here.
    if (ip.section != 4) return;
    switch (ip.row) {
    case 0: Push(this, HVAIUsageController(projectID, QString())); break;
    case 1: Push(this, HVAIBalanceController(std::nullopt)); break;
    case 2: contextBudgetMenu(ip); break;
    default: Push(this, new HVAIOptimizationSettings());
    }
}

SwipeConfiguration HVAISettings::trailingActions(TableView*, IndexPath ip) {
    SwipeConfiguration config;
    // Delete is the first action, so a full swipe must not trigger it by itself.
    config.performsFirstActionWithFullSwipe = false;
    // The row check also excludes the placeholder: with no connections, row 0 is not below size 0
    // and gets no actions.
    if (ip.section != 1 || ip.row >= connections.size()) return config;
    const QVariantMap c = connections.value(ip.row).toMap();
    QPointer<HVAISettings> weak(this);
    RowAction remove;
    remove.title = QStringLiteral("删除");
    remove.style = RowAction::Style::Destructive;
    remove.symbol = QStringLiteral("trash");
    remove.handler = [weak, c](std::function<void(bool)> done) {
        // Reported as done before the question is asked, so the swipe finishes without waiting for
        // the user's answer. The row itself goes away only in removeConnectionWithID.
        done(true);
        if (weak) weak->confirmDeleteConnection(c);
    };
    RowAction edit;
    edit.title = QStringLiteral("编辑");
    edit.symbol = QStringLiteral("pencil");
    edit.backgroundColor = Color::systemOrange();
    edit.handler = [weak, c](std::function<void(bool)> done) {
        done(true);
        if (weak) weak->openEditor(c);
    };
    config.actions = {remove, edit};
    return config;
}

// The record is copied into the editor's own shared map, so edits there do not alter this page's
// list. The list picks them up from the store when the page next appears.
void HVAISettings::openEditor(const QVariantMap& connection) {
    auto* editor = new HVAIConnectionEditor();
    *editor->connection = connection;
    Push(this, editor);
}

// Only the id goes into the delete handler; the record is needed just for the name in the
// question. Cancelling leaves everything as it was.
void HVAISettings::confirmDeleteConnection(const QVariantMap& c) {
    const QString name = fw::Str(c, "name").isEmpty() ? QStringLiteral("未命名") : fw::Str(c, "name");
    auto* alert = new AlertController(QStringLiteral("删除连接“%1”？").arg(name),
                                      QStringLiteral("同时删除此连接保存的 API 密钥；引用它的项目需要重新选择连接。会话和项目文件会保留。"));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<HVAISettings> weak(this);
    const QString id = fw::Str(c, "id");
    alert->addAction(AlertAction(QStringLiteral("删除"), AlertAction::Style::Destructive, [weak, id] {
        if (weak) weak->removeConnectionWithID(id);
    }));
    present(alert, true);
}

// The list must be re-read before reloadData, since the row count and the cells are both taken
// from connections. Reloading first would still show the removed one.
void HVAISettings::removeConnectionWithID(const QString& id) {
    HVAIConnections::remove(id);
    connections = HVAIConnections::all();
    tableView()->reloadData();
}

// Offers one action per registry row. A preset goes straight to createProvider with its own base
// URL, while the custom entry first asks for one in a field sheet and continues only if that is
// confirmed.
void HVAISettings::addConnection() {
    auto* sheet = new AlertController(QStringLiteral("添加服务商"), QStringLiteral("选择官方预设或自定义兼容API；能力均以当前连接实测为准。"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVAISettings> weak(this);
    for (const QVariant& value : HVAIProviderRegistry()) {
        const QVariantMap row = value.toMap();
        sheet->addAction(AlertAction(fw::Str(row, "name"), AlertAction::Style::Default, [weak, row] {
            if (!weak) return;
            if (fw::Str(row, "id") == QLatin1String("custom")) {
                EditField(weak, QStringLiteral("自定义 OpenAI 兼容服务"), QString(), QStringLiteral("填写HTTPS API前缀，例如你的服务商文档给出的/v1地址。"), false,
                          [weak, row](const QString& base) {
                              if (weak) weak->createProvider(row, base);
                          });
            } else {
                weak->createProvider(row, fw::Str(row, "baseURL"));
            }
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    // The button is created in viewDidLoad, so it is checked before it serves as the popover's
    // anchor.
    if (plus_) sheet->popover().sourceView = plus_->widget();
    present(sheet, true);
}

// Saves the new connection before opening the editor, so the editor starts from a record that is
// already stored. A failed save shows its message and opens nothing.
void HVAISettings::createProvider(const QVariantMap& row, const QString& base) {
    // A fresh id per call means the same provider can be added twice as two separate connections.
    // The registry row's id becomes the protocol, and the model stays empty until it is chosen in
    // the editor.
    const QVariantMap record{{"id", fw::UUID::string()}, {"name", fw::Str(row, "name")}, {"protocol", fw::Str(row, "id")},
                             {"baseURL", base},          {"model", QString()},           {"models", QVariantList()},
                             {"authMethod", QStringLiteral("apiKey")}};
    fw::Error error;
    if (!HVAIConnections::save(record, std::nullopt, &error)) {
        AIAlert(this, QStringLiteral("添加失败"), error.message);
        return;
    }
    openEditor(record);
}

// Offers the fixed sizes plus a custom entry. With 256 in force, its line reads "256 KiB（默认） ✓";
// with a custom 300, no line carries the tick.
void HVAISettings::contextBudgetMenu(IndexPath ip) {
    auto* sheet = new AlertController(
        QStringLiteral("上下文保护大小"),
        QStringLiteral("全局设置，从下一次请求生效。这是最终请求上限，旧历史会提前独立整理。调大可容纳更长输入或近期内容；服务商窗口限制仍生效。默认 256 KiB。"),
        AlertController::Style::ActionSheet);
    const quint64 current = HVAIContextProjection::budgetKiB();
    QPointer<HVAISettings> weak(this);
    for (quint64 value : kBudgets)
        sheet->addAction(AlertAction(QStringLiteral("%1 KiB%2%3").arg(value).arg(value == 256 ? QStringLiteral("（默认）") : QString(),
                                                                              value == current ? QStringLiteral(" ✓") : QString()),
                                     AlertAction::Style::Default, [weak, value] {
                                         // The choice is stored even if the page has gone; only
                                         // the redraw depends on it.
                                         HVAIContextProjection::setBudgetKiB(value);
                                         if (weak) weak->tableView()->reloadData();
                                     }));
    sheet->addAction(AlertAction(QStringLiteral("自定义…"), AlertAction::Style::Default, [weak] {
        if (weak) weak->customContextBudget();
    }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    sheet->popover().sourceView = tableView()->cellWidget(ip);
    present(sheet, true);
}

void HVAISettings::customContextBudget() {
    auto* alert = new AlertController(QStringLiteral("自定义上下文保护大小"),
                                      QStringLiteral("单位 KiB，范围 64–16384（16 MiB）。这是发送文本 JSON 的本机保护预算，不是模型 tokens 上限。"));
    alert->addTextField([](TextField* f) {
        f->setText(QString::number(HVAIContextProjection::budgetKiB()));
        f->setPlaceholderText(QStringLiteral("例如 512"));
        f->setAccessibleName(QStringLiteral("上下文保护大小 KiB"));
        // In Qt this is a hint to the input method and does not block other characters, so the
        // save handler still checks the text.
        f->setInputMethodHints(Qt::ImhDigitsOnly);
    });
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<HVAISettings> weak(this);
    // The handler reads the text back through this pointer. If the alert no longer exists, the
    // text counts as empty and is refused as an invalid size.
    QPointer<AlertController> field(alert);
    alert->addAction(AlertAction(QStringLiteral("保存"), AlertAction::Style::Default, [weak, field] {
        if (!weak) return;
        const QString text = field && !field->textFields().isEmpty() ? field->textFields()[0]->text().trimmed() : QString();
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        // One to five digits cannot overflow the conversion, whose largest input is 99999. Empty
        // text or "1a" fails the pattern, so the setter is not called; "512" reaches setBudgetKiB,
        // and if that returns false the same alert appears.
        if (digits.match(text).hasMatch() && HVAIContextProjection::setBudgetKiB(text.toULongLong())) {
            weak->tableView()->reloadData();
            return;
        }
        AIAlert(weak, QStringLiteral("大小无效"), QStringLiteral("请输入 64 到 16384 之间的整数，单位 KiB。"));
    }));
    present(alert, true);
}

// ------------------------------------------------------------ optimisation

HVAIOptimizationSettings* HVAIOptimizationSettingsController() { return new HVAIOptimizationSettings(); }

HVAIOptimizationSettings::HVAIOptimizationSettings(TableStyle style) : TableViewController(style) {
    setTitle(QStringLiteral("执行与回答"));
}

// Rebuilt on each appearance, so the ticks and switches reflect the stored values at that moment.
void HVAIOptimizationSettings::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    rebuild();
}

// The tags come from the switch rows in rebuild: 1 is on-demand tool loading, and the other one in
// use, 2, is the Anthropic cache. No rebuild follows, as the switch already shows its new state.
void HVAIOptimizationSettings::changed(int tag, bool on) {
    fw::Defaults::standard().set(tag == 1 ? QStringLiteral("Lumbra.AI.LazyTools") : QStringLiteral("Lumbra.AI.AnthropicCache"), on);
}

// Reads the stored options and replaces all sections at once. Nothing is kept between calls, so a
// stored change shows only after another rebuild.
void HVAIOptimizationSettings::rebuild() {
    fw::Defaults& defaults = fw::Defaults::standard();
    TableSection style;
    style.header = QStringLiteral("回答风格");
    style.footer = QStringLiteral("默认标准。不改变模型或思考档位，不截断代码；用户在消息中明确指定的格式优先。");
    // Taken from the normalising getter, so one style row is ticked even when nothing valid is
    // stored.
    const QString current = HVAIAnswerStyleValue();
    QPointer<HVAIOptimizationSettings> weak(this);
    for (const auto& [title, value] : QList<std::pair<const char*, const char*>>{{"简洁", "concise"}, {"标准", "standard"}, {"详细", "detailed"}}) {
        TableRow row;
        row.cell = AICell(QString::fromUtf8(title), QString(), QStringLiteral("text.alignleft"));
        if (current == QLatin1String(value)) row.cell.accessory = Accessory::Checkmark;
        const QString v = QString::fromUtf8(value);
        // Stores first and rebuilds afterwards, because the rebuild reads the stored style to
        // place the tick.
        row.onSelect = [weak, v] {
            fw::Defaults::standard().set(QStringLiteral("Lumbra.AI.AnswerStyle"), v);
            if (weak) weak->rebuild();
        };
        style.rows.push_back(row);
    }
    // Builds a row that reacts only through its switch; the row itself cannot be selected. The tag
    // travels in the handler and tells changed which setting to write.
    auto switchRow = [weak](const char* title, const char* symbol, const char* identifier, int tag, bool on) {
        TableRow row;
        row.cell = AICell(QString::fromUtf8(title), QStringLiteral("可随时关闭"), QString::fromUtf8(symbol));
        row.cell.switchOn = on;
        row.cell.selectable = false;
        row.cell.accessibilityIdentifier = QString::fromUtf8(identifier);
        row.cell.onSwitch = [weak, tag](bool value) {
            if (weak) weak->changed(tag, value);
        };
        return row;
    };
    TableSection tools;
    tools.header = QStringLiteral("工具加载");
    tools.footer = QStringLiteral("按需加载可减少每轮工具定义；AI 先发现工具再使用，可能增加一次往返。关闭即恢复完整工具。原有工具、权限和审批保留，从下一次请求生效。");
    tools.rows.push_back(switchRow("按需加载工具", "square.stack.3d.up", "ai.lazyTools", 1, defaults.boolean(QStringLiteral("Lumbra.AI.LazyTools"))));
    TableSection cache;
    cache.header = QStringLiteral("请求缓存");
    cache.footer = QStringLiteral("仅对 api.anthropic.com 官方 Messages 请求添加短时缓存断点，不发送保活请求。命中与价格取决于服务商；OpenAI 等自动缓存不受此开关影响。兼容中转不添加此字段。");
    cache.rows.push_back(switchRow("Anthropic 短时缓存", "bolt", "ai.anthropicCache", 2, defaults.boolean(QStringLiteral("Lumbra.AI.AnthropicCache"))));
    setSections({style, tools, cache});
}

// ------------------------------------------------------------ web

HVAIWebSettings* HVAIWebSettingsController() { return new HVAIWebSettings(); }

HVAIWebSettings::HVAIWebSettings(TableStyle style) : TableViewController(style) { setTitle(QStringLiteral("联网检索")); }

void HVAIWebSettings::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    rebuild();
}

// Writes the setting without rebuilding, since no other row on this page depends on it.
void HVAIWebSettings::toggle(bool on) { fw::Defaults::standard().set(QStringLiteral("HVAI.Web.Enabled"), on); }

// Asks for a new secret for one account. The field starts empty and does not show the stored one,
// and an empty entry is passed on as well, which the prompt announces as removal.
void HVAIWebSettings::editToken(const QString& account, const QString& title) {
    auto* alert = new AlertController(title, QStringLiteral("输入新密钥替换；留空保存将移除。"));
    alert->addTextField([](TextField* f) {
        f->setEchoMode(QLineEdit::Password);
        f->setPlaceholderText(QStringLiteral("输入密钥"));
    });
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<HVAIWebSettings> weak(this);
    QPointer<AlertController> field(alert);
    alert->addAction(AlertAction(QStringLiteral("保存"), AlertAction::Style::Default, [weak, field, account] {
        const QString text = field && !field->textFields().isEmpty() ? field->textFields()[0]->text().trimmed() : QString();
        fw::Error error;
        // The secret is written first, whether or not the page still exists; the page is needed
        // only to show an error.
        if (!HVAIWebTools::setSecret(text, account, &error) && weak) AIAlert(weak, QStringLiteral("保存失败"), error.message);
        // Refreshes the row's caption, which depends on whether a secret is stored for the
        // account.
        if (weak) weak->rebuild();
    }));
    present(alert, true);
}

// Builds the web, search and GitHub sections from the current settings. It runs on each appearance
// and after a change of engine or secret, as the captions are fixed when the rows are built.
void HVAIWebSettings::rebuild() {
    fw::Defaults& defaults = fw::Defaults::standard();
    QPointer<HVAIWebSettings> weak(this);
    TableSection web;
    web.header = QStringLiteral("网页与搜索");
    web.footer = QStringLiteral("普通会话和项目会话均可只读检索。搜索词和指定链接会发送给相应网站，读取的正文会交给当前模型。网页不执行 JavaScript，也不共享登录 Cookie。下载资源、修改项目仍遵循原权限设置。");
    TableRow enabled;
    enabled.cell = AICell(QStringLiteral("允许 AI 联网检索"), QStringLiteral("网页读取、网络搜索、GitHub 查询"), QStringLiteral("globe"));
    enabled.cell.switchOn = HVAIWebTools::enabled();
    enabled.cell.onSwitch = [weak](bool on) {
        if (weak) weak->toggle(on);
    };
    web.rows.push_back(enabled);
    const QString provider = defaults.string(QStringLiteral("HVAI.Web.SearchProvider"));
    // The secret is read only to see whether it is empty; the caption says saved or not configured
    // and does not contain it. The account name is the key under which editToken stores the new
    // value.
    auto tokenRow = [weak](const QString& title, const QString& account) {
        TableRow row;
        row.cell = AICell(title, HVAIWebTools::secret(account).isEmpty() ? QStringLiteral("未配置 · 点击添加") : QStringLiteral("已保存 · 点击修改或移除"),
                          QStringLiteral("key"));
        row.cell.accessory = Accessory::DisclosureIndicator;
        row.onSelect = [weak, title, account] {
            if (weak) weak->editToken(account, title);
        };
        return row;
    };
    TableSection search;
    search.header = QStringLiteral("搜索服务");
    // This text names the keychain, so it goes through the wording helper to match a file-backed
    // store.
    search.footer = HVAISecretPlaceText(QStringLiteral("DuckDuckGo 无需密钥，可能出现验证或限流；可选 Brave Search API 或 Exa（含正文摘录）。两者分别配置密钥，查询可能消耗服务额度；密钥仅保存在本机钥匙串，不交给模型。"));
    TableRow engine;
    // An unset or unrecognised provider is shown as DuckDuckGo, the one choice that needs no key.
    engine.cell = AICell(QStringLiteral("搜索引擎"),
                         provider == QLatin1String("brave") ? QStringLiteral("Brave Search API")
                         : provider == QLatin1String("exa") ? QStringLiteral("Exa Search API")
                                                            : QStringLiteral("DuckDuckGo"),
                         QStringLiteral("magnifyingglass"));
    engine.cell.accessory = Accessory::DisclosureIndicator;
    engine.onSelect = [weak] {
        if (!weak) return;
        auto* sheet = new AlertController(QStringLiteral("搜索引擎"), QString(), AlertController::Style::ActionSheet);
        for (const auto& [id, title] : QList<std::pair<QString, QString>>{{"duckduckgo", "DuckDuckGo"}, {"brave", "Brave Search API"}, {"exa", "Exa Search API"}}) {
            // Copied into a plain variable because lambdas cannot capture a structured binding
            // before C++20.
            const QString value = id;
            sheet->addAction(AlertAction(title, AlertAction::Style::Default, [weak, value] {
                // Stored before the rebuild, which reads this setting again to show the engine's
                // name.
                fw::Defaults::standard().set(QStringLiteral("HVAI.Web.SearchProvider"), value);
                if (weak) weak->rebuild();
            }));
        }
        sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
        weak->present(sheet, true);
    };
    search.rows.push_back(engine);
    // Both key rows appear whichever engine is selected, so a key can be entered before switching
    // to its service.
    search.rows.push_back(tokenRow(QStringLiteral("Brave API 密钥"), QStringLiteral("brave")));
    search.rows.push_back(tokenRow(QStringLiteral("Exa API 密钥"), QStringLiteral("exa")));
    TableSection github;
    github.header = QStringLiteral("GitHub");
    github.footer = QStringLiteral("公开仓库搜索、读取文件、Issue 和 Release 可不填令牌；GitHub 代码搜索需要令牌。仅用于 api.github.com 的只读请求，不复用项目 Git 认证。令牌权限与账号额度由 GitHub 控制。");
    github.rows.push_back(tokenRow(QStringLiteral("GitHub 令牌"), QStringLiteral("github")));
    setSections({web, search, github});
}

}  // namespace hvai
