/*
 * Shows a settings table for one connection, where the user can override the image and tool
 * capabilities and choose the thinking interface and its levels. The page works on its own copy of
 * the connection map; overrides sit in two nested maps inside it, each keyed by a scope string
 * computed from the connection, and a missing entry means automatic. Cells are rebuilt from that
 * map on each reload, so a tap changes the map and then calls persist(), which saves, notifies the
 * owner and reloads. The optional test runs asynchronously through a transport and blocks row
 * actions until it reports back.
 */
#include "App/AI/Chat/HVAIModelConfiguration.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Providers/HVAITransport.h"
#include "App/AI/Settings/HVAIProbeRecords.h"
#include "App/AI/Settings/HVAITestResults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>

namespace hvai {

using namespace fw::ui;

namespace {

// Built once, on first use. The table also serves as a membership test: chooseWire() titles an id
// that has no entry here as automatic, so a newly offered wire needs its own entry.
const QHash<QString, QString>& WireNames() {
    static const QHash<QString, QString> names{
        {"anthropic_adaptive", "Claude · adaptive + effort"},
        {"anthropic_budget", "Claude · thinking 预算"},
        {"chat_template_kwargs", "vLLM · chat_template_kwargs"},
        {"disabled", "不发送思考参数"},
        {"enable_thinking", "硅基流动 / Qwen · enable_thinking"},
        {"gemini_budget", "Gemini · thinkingBudget"},
        {"gemini_level", "Gemini · thinkingLevel"},
        {"reasoning", "Responses / OpenRouter · reasoning.effort"},
        {"reasoning_effort", "OpenAI · reasoning_effort"},
        {"thinking", "DeepSeek / GLM · thinking.type"},
        {"thinking_budget", "Qwen · 开关与 token 预算"},
    };
    return names;
}

// The id is both the key inside a capability override map and the name passed to
// HVAIResolvedCapability(), so it must match what is stored. The symbol may be null where the cell
// supplies its own icon, as the source rows do.
struct CapabilityRow {
    const char* id;
    const char* title;
    const char* symbol;
};
// Indexed directly by row number in cellForRow() and didSelectRow(). numberOfRows() returns a
// literal 2 for this section, so the two must change together.
constexpr CapabilityRow kOverrideRows[] = {{"image", "图片理解", "photo"}, {"tools", "工具调用", "wrench.and.screwdriver"}};
// Indexed by row as well, and must stay in step with the literal 5 in numberOfRows().
constexpr CapabilityRow kSourceRows[] = {{"text", "文本响应", nullptr},
                                         {"stream", "流式响应", nullptr},
                                         {"image", "图片理解", nullptr},
                                         {"tools", "工具调用", nullptr},
                                         {"thinking", "深度思考", nullptr}};

// Turns the transport's error, which tests false when nothing went wrong, into the optional that
// HVAIRecordProbeResult() takes, so success arrives there as nullopt.
std::optional<fw::Error> Opt(const fw::Error& error) {
    if (error) return error;
    return std::nullopt;
}

}  // namespace

// An id without a display name is returned unchanged, so the interface row still shows something
// for it.
QString HVAIThinkingWireName(const QString& wire) { return WireNames().value(wire, wire); }

// The map is copied into shared storage. Edits here do not reach the caller's map, which learns of
// them through the changed callback, while the test detail page is handed the same pointer and so
// sees the same data.
HVAIModelConfiguration::HVAIModelConfiguration(const QVariantMap& connection, Changed changed)
    : TableViewController(TableStyle::InsetGrouped), connection_(std::make_shared<QVariantMap>(connection)), changed_(std::move(changed)) {
    setTitle(QStringLiteral("模型能力与思考适配"));
}

HVAIModelConfiguration::~HVAIModelConfiguration() {
    // A test in flight ends with the page.
    if (transport_) transport_->cancel();
}

void HVAIModelConfiguration::viewDidLoad() {
    TableViewController::viewDidLoad();
    QPointer<HVAIModelConfiguration> weak(this);
    navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("xmark"), QStringLiteral("完成"), [weak] { if (weak) weak->close(); }));
}

void HVAIModelConfiguration::close() { dismiss(true); }

// Looks up thinkingOverrides, then the scope, giving a map with "wire" and "levels". Callers read
// an empty result as automatic mode.
QVariantMap HVAIModelConfiguration::override() const {
    return fw::Dict(fw::Dict(*connection_, "thinkingOverrides"), HVAIThinkingScope(*connection_));
}

// A manually chosen wire wins; otherwise the wire of the resolved configuration decides.
// numberOfRows(), cellForRow() and didSelectRow() each call this, so row n of the section always
// stands for entry n - 1.
QStringList HVAIModelConfiguration::levelIDs() const {
    QString wire = fw::Str(override(), "wire");
    if (wire.isEmpty()) wire = fw::Str(HVAIThinkingConfiguration(*connection_), "wire");
    return HVAIThinkingLevelsForWire(wire);
}

int HVAIModelConfiguration::numberOfRows(TableView*, int section) {
    switch (section) {
    case 0: return 2;
    case 1: {
        // Levels can be ticked only under a manual wire that sends parameters. In automatic mode
        // or with "disabled" just the interface row is left; a manual wire offering three levels
        // gives 1 + 3 = 4 rows.
        const QVariantMap o = override();
        if (o.isEmpty() || fw::Str(o, "wire") == QLatin1String("disabled")) return 1;
        return 1 + int(levelIDs().size());
    }
    case 2: return 5;
    default: return 2;
    }
}

QString HVAIModelConfiguration::titleForHeader(TableView*, int section) {
    static const QStringList headers{QStringLiteral("图片与工具"), QStringLiteral("思考接口与档位"), QStringLiteral("识别来源"),
                                     QStringLiteral("验证与恢复")};
    return headers.value(section);
}

QString HVAIModelConfiguration::titleForFooter(TableView*, int section) {
    static const QStringList footers{
        QStringLiteral("无需先测试。点击切换自动识别 / 手动启用 / 手动禁用；未知能力允许直接尝试。手动启用仅允许尝试该能力，不代表服务已实测支持，也不会授予本机工具权限。"),
        QStringLiteral("自动按端点、协议、服务声明和模型族适配。中转使用别名或特殊参数时可手动指定；默认不发送额外思考参数。选定接口后可勾选它实际支持的档位，配置仅作用于此连接、端点与模型。"),
        QStringLiteral("服务声明、模型族建议和实际响应验证分别显示。支持思考不等于支持调节强度；开关型接口只提供开关。"),
        QStringLiteral("测试为可选诊断，不影响功能启用；只发送内置题目，可能产生少量 API 用量。参数被接受但没有思考摘要或 reasoning token 用量时显示未证实，不判为不支持。")};
    return footers.value(section);
}

TableCell HVAIModelConfiguration::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap& c = *connection_;
    if (ip.section == 0) {
        const CapabilityRow& row = kOverrideRows[ip.row];
        const QVariantMap scoped = fw::Dict(fw::Dict(c, "capabilityOverrides"), HVAICapabilityScope(c));
        const QString value = fw::Str(scoped, row.id);
        // The presence of the key decides, not its value: without it the row is automatic, and a
        // stored value other than "supported" reads as manually disabled.
        const QString manual = !scoped.contains(row.id) ? QStringLiteral("自动识别")
                               : value == QLatin1String("supported") ? QStringLiteral("手动启用")
                                                                     : QStringLiteral("手动禁用");
        const QVariantMap verdict = HVAIResolvedCapability(c, row.id);
        static const QHash<QString, QString> states{{"supported", "支持"}, {"unknown", "未声明，可尝试"}, {"unsupported", "禁用"}};
        TableCell cell = AICell(QString::fromUtf8(row.title),
                                QStringLiteral("%1 · %2\n%3").arg(manual, states.value(fw::Str(verdict, "state")), fw::Str(verdict, "source")),
                                QString::fromLatin1(row.symbol));
        cell.accessibilityIdentifier = QStringLiteral("capability-") + QLatin1String(row.id);
        return cell;
    }
    if (ip.section == 1) {
        if (ip.row == 0) {
            // The name comes from the resolved configuration, so automatic mode also shows which
            // wire is in effect; the prefix before it tells whether an override exists.
            const QString wire = fw::Str(HVAIThinkingConfiguration(c), "wire");
            TableCell cell = AICell(QStringLiteral("思考接口"),
                                    QStringLiteral("%1 · %2").arg(override().isEmpty() ? QStringLiteral("自动") : QStringLiteral("手动"),
                                                                  HVAIThinkingWireName(wire)),
                                    QStringLiteral("slider.horizontal.3"));
            cell.accessibilityIdentifier = QStringLiteral("thinking-wire");
            return cell;
        }
        // Row 0 is the interface row, hence the shift by one. value() yields an empty string
        // instead of failing if the index is past the end.
        const QString level = levelIDs().value(ip.row - 1);
        const QString detail = level == QLatin1String("enabled") ? QStringLiteral("仅开启思考，不承诺强度")
                               : level == QLatin1String("none")  ? QStringLiteral("显式关闭，仅适用于支持关闭值的接口")
                                                                 : QString();
        TableCell cell = AICell(level, detail, QStringLiteral("brain"));
        // The tick reflects the stored list, not the levels the wire offers, so an offered level
        // that was never stored stays unticked.
        if (fw::Arr(override(), "levels").contains(level)) cell.accessory = Accessory::Checkmark;
        cell.accessibilityIdentifier = QStringLiteral("level-") + level;
        return cell;
    }
    if (ip.section == 2) {
        const CapabilityRow& row = kSourceRows[ip.row];
        const QVariantMap verdict = HVAIResolvedCapability(c, row.id);
        static const QHash<QString, QString> states{{"supported", "支持"}, {"unknown", "未声明，可尝试"}, {"unsupported", "不支持/已禁用"}};
        QString detail = QStringLiteral("%1 · %2").arg(states.value(fw::Str(verdict, "state")), fw::Str(verdict, "source"));
        // Thinking gets a second line, because the source of its wire configuration is separate
        // from the source of the capability verdict.
        if (QLatin1String(row.id) == QLatin1String("thinking"))
            detail += QStringLiteral("\n") + fw::Str(HVAIThinkingConfiguration(c), "source");
        TableCell cell = AICell(QString::fromUtf8(row.title), detail, QStringLiteral("info.circle"));
        cell.selectable = false;
        return cell;
    }
    if (ip.row == 0)
        return AICell(testing_ ? QStringLiteral("正在测试思考参数…") : QStringLiteral("测试当前思考参数"), QStringLiteral("不发送项目文件和会话内容"),
                      QStringLiteral("checkmark.shield"));
    return AICell(QStringLiteral("恢复此模型自动适配"), QStringLiteral("清除此端点、模型的手动配置"), QStringLiteral("arrow.counterclockwise"));
}

void HVAIModelConfiguration::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip);
    // While a test runs, taps are ignored. This keeps the page from editing the connection under
    // test and from starting a second probe that would replace transport_.
    if (testing_) return;
    QVariantMap& c = *connection_;
    if (ip.section == 0) {
        // 自动识别 → 手动启用 → 手动禁用 → 自动识别.
        const QString capability = QString::fromLatin1(kOverrideRows[ip.row].id);
        // Nested maps are taken out as copies, so a change has to be written back level by level:
        // scoped into overrides, then overrides into the connection. Leaving out either step would
        // lose the edit.
        QVariantMap overrides = fw::Dict(c, "capabilityOverrides");
        const QString scope = HVAICapabilityScope(c);
        QVariantMap scoped = fw::Dict(overrides, scope);
        // One step per tap: no key becomes "supported", "supported" becomes "unsupported", and the
        // next tap removes the key, which is automatic again.
        if (!scoped.contains(capability)) scoped[capability] = QStringLiteral("supported");
        else if (fw::Str(scoped, capability) == QLatin1String("supported")) scoped[capability] = QStringLiteral("unsupported");
        else scoped.remove(capability);
        overrides[scope] = scoped;
        c["capabilityOverrides"] = overrides;
        persist();
        return;
    }
    if (ip.section == 1) {
        if (ip.row == 0) return chooseWire(ip);
        const QString level = levelIDs().value(ip.row - 1);
        if (level.isEmpty()) return;
        QVariantMap overrides = fw::Dict(c, "thinkingOverrides");
        QVariantMap o = override();
        QVariantList levels = fw::Arr(o, "levels");
        // Toggles the level. With low, medium, high stored, tapping medium leaves low, high;
        // tapping it again gives low, high, medium, so the stored order follows the taps.
        if (levels.contains(level)) levels.removeAll(level);
        else levels.append(level);
        o["levels"] = levels;
        overrides[HVAIThinkingScope(c)] = o;
        c["thinkingOverrides"] = overrides;
        persist();
        return;
    }
    if (ip.section != 3) return;
    if (ip.row == 1) {
        // The two maps use separately computed scopes, so each key is paired with its own. Just
        // the entry for the current scope is removed; overrides stored under other scopes stay.
        for (const auto& [key, scope] : {std::pair{QStringLiteral("thinkingOverrides"), HVAIThinkingScope(c)},
                                         std::pair{QStringLiteral("capabilityOverrides"), HVAICapabilityScope(c)}}) {
            QVariantMap map = fw::Dict(c, key);
            map.remove(scope);
            c[key] = map;
        }
        persist();
        return;
    }
    startTest();
}

// Sets testing_ before reloading so the row shows the running title, then starts the probe. The
// transport is kept in a member so the destructor can cancel it.
void HVAIModelConfiguration::startTest() {
    testing_ = true;
    tableView()->reloadData();
    transport_ = HVAITransport::create();
    QPointer<HVAIModelConfiguration> weak(this);
    transport_->probe(*connection_, QStringLiteral("thinking"), [weak](std::optional<QVariantMap> result, const fw::Error& error) {
        // The answer can arrive after the page is gone; the weak pointer then ends the callback
        // before any member is touched.
        if (!weak) return;
        // Cleared before the reload, so the row returns to its normal title and taps work again
        // whether the probe succeeded or failed.
        weak->testing_ = false;
        weak->tableView()->reloadData();
        const QVariantMap record = HVAIRecordProbeResult(*weak->connection_, QStringLiteral("thinking"), result, Opt(error));
        if (weak->changed_) weak->changed_(*weak->connection_);
        if (weak->navigationController())
            weak->navigationController()->pushViewController(
                HVAITestDetailController(weak->connection_, QStringLiteral("thinking"), record, false), true);
    });
}

void HVAIModelConfiguration::chooseWire(IndexPath ip) {
    auto* sheet = new AlertController(QStringLiteral("选择思考接口"), QStringLiteral("按当前服务实际接受的参数选择，不确定时保留自动。"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVAIModelConfiguration> weak(this);
    QString protocol = fw::Str(*connection_, "protocol");
    // A connection without a protocol is offered the wires of "chat".
    if (protocol.isEmpty()) protocol = QStringLiteral("chat");
    QStringList wires{QStringLiteral("automatic")};
    wires += HVAIThinkingWires(protocol);
    for (const QString& wire : wires) {
        // "automatic" has no entry in the name table and therefore gets the fallback title.
        const QString title = WireNames().contains(wire) ? WireNames().value(wire) : QStringLiteral("自动识别");
        sheet->addAction({title, AlertAction::Style::Default, [weak, wire] {
                              if (weak) weak->setWire(wire);
                          }});
    }
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    // Anchors the sheet to the tapped row when that row currently has a widget.
    if (QWidget* cell = tableView()->cellWidget(ip)) sheet->popover().sourceView = cell;
    present(sheet, true);
}

// Replaces the whole override for the scope, so levels ticked under the previous wire are dropped.
// "automatic" is never stored; it removes the entry instead.
void HVAIModelConfiguration::setWire(const QString& wire) {
    QVariantMap& c = *connection_;
    QVariantMap overrides = fw::Dict(c, "thinkingOverrides");
    const QString scope = HVAIThinkingScope(c);
    if (wire == QLatin1String("automatic")) {
        overrides.remove(scope);
    } else {
        // Starting levels depend on the kind of wire: "reasoning_effort" begins with low, medium
        // and high, a switch such as "enable_thinking" with the single level "enabled", and
        // "disabled" with none.
        QVariantList levels{QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")};
        if (wire == QLatin1String("disabled")) levels.clear();
        else if (wire == QLatin1String("enable_thinking") || wire == QLatin1String("chat_template_kwargs") || wire == QLatin1String("thinking"))
            levels = {QStringLiteral("enabled")};
        overrides[scope] = QVariantMap{{"wire", wire}, {"levels", levels}};
    }
    c["thinkingOverrides"] = overrides;
    persist();
}

// Starts from the stored record with the same id, falling back to the page's copy if the list has
// none. The owner is notified and the table reloaded only after a successful save; a failure shows
// an alert and returns false.
bool HVAIModelConfiguration::persist() {
    const QString id = fw::Str(*connection_, "id");
    QVariantMap record = *connection_;
    for (const QVariant& v : HVAIConnections::all())
        if (fw::Str(fw::Dict(v), "id") == id) record = fw::Dict(v);
    // Only the two maps are written back: a name, key or test result changed
    // elsewhere while the page was open survives.
    record["thinkingOverrides"] = fw::Dict(*connection_, "thinkingOverrides");
    record["capabilityOverrides"] = fw::Dict(*connection_, "capabilityOverrides");
    fw::Error error;
    if (!HVAIConnections::save(record, std::nullopt, &error)) {
        AIAlert(this, QStringLiteral("配置未保存"), error.localizedDescription());
        return false;
    }
    if (changed_) changed_(*connection_);
    if (isViewLoaded()) tableView()->reloadData();
    return true;
}

ViewController* HVAIModelConfigurationController(const QVariantMap& connection, HVAIModelConfiguration::Changed changed) {
    return new HVAIModelConfiguration(connection, std::move(changed));
}

}  // namespace hvai
