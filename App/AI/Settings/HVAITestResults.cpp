/*
 * Runs capability probes against a model connection and shows their outcomes, as a list page that
 * tests them in sequence and a detail page that can repeat one. Both pages share the connection
 * map through a shared pointer and pass probe outcomes to HVAIRecordProbeResult, displaying the
 * record it returns. A detail page also listens for HVAIProbeResultChanged, so its text can change
 * without a retest of its own. Leaving the navigation stack cancels the page's current transport.
 * Two helpers turn a balance map into caption text.
 */
#include "App/AI/Settings/HVAITestResults.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAITransport.h"
#include "App/AI/Settings/HVAIProbeRecords.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QDateTime>

namespace hvai {

using namespace fw::ui;

namespace {

// Turns a null Error into nullopt, so the recorder can tell success from failure by presence
// alone.
std::optional<fw::Error> Opt(const fw::Error& e) { return e.isNull() ? std::nullopt : std::optional<fw::Error>(e); }

// Tells a page that was popped from one merely covered by a pushed page, since both disappear.
// Without a navigation controller the page counts as removed.
bool Removed(ViewController* page) {
    NavigationController* nav = page->navigationController();
    return !nav || !nav->viewControllers().contains(page);
}

}  // namespace

// The order here is both the run order and the row order: row 0 of the list is the connection, so
// row 3 shows index 2, "image".
const QStringList& HVAIProbeCapabilities() {
    static const QStringList& caps = *new QStringList{"text", "stream", "image", "tools", "thinking"};
    return caps;
}

// Joins the amounts into one line: 12.50 CNY and 3 USD become "12.50 CNY · 3 USD". An amount
// without a currency gets a label saying so, and an empty list gives an empty string, which the
// caption below relies on.
QString HVAIBalanceAmounts(const QVariantMap& balance) {
    QStringList amounts;
    for (const QVariant& a : fw::Arr(balance, "amounts")) {
        const QVariantMap m = a.toMap();
        const QString currency = fw::Str(m, "currency");
        amounts.append(QStringLiteral("%1 %2").arg(fw::Str(m, "value"), currency.isEmpty() ? QStringLiteral("（单位未报告）") : currency));
    }
    return amounts.join(QStringLiteral(" · "));
}

// The order of the checks sets the priority. Amounts win even when an error is present, with a
// suffix if they are stale; then come unsupported and failed. Both nullopt and an empty map fall
// through to the querying text.
QString HVAIBalanceCaption(const std::optional<QVariantMap>& balance) {
    const QVariantMap b = balance.value_or(QVariantMap());
    const QString amounts = HVAIBalanceAmounts(b);
    if (!amounts.isEmpty())
        return QStringLiteral("%1：%2%3")
            .arg(fw::Str(b, "kind") == QLatin1String("credit_limit") ? QStringLiteral("Key 额度") : QStringLiteral("余额"), amounts,
                 fw::Flag(b, "stale") ? QStringLiteral("（上次结果）") : QString());
    if (fw::Flag(b, "unsupported")) return QStringLiteral("余额：不支持查询");
    if (b.contains("error")) return QStringLiteral("余额：查询失败");
    return QStringLiteral("余额：正在查询…");
}

// ------------------------------------------------------------ tests page

HVAITestResults::HVAITestResults(TableStyle style) : TableViewController(style) {
    setTitle(QStringLiteral("可选连接诊断"));
}

void HVAITestResults::viewDidLoad() {
    TableViewController::viewDidLoad();
    play_ = AIBar(QStringLiteral("play.fill"), QStringLiteral("一键测试"), [this] { startTests(); });
    navigationItem()->setRightBarButtonItems({play_});
}

void HVAITestResults::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    // During a run the in-memory results carry the progress mark, so they must not be overwritten
    // here. When idle, rereading the shared connection picks up changes made to it while a detail
    // page was on top.
    if (!running && connection) results = fw::Dict(*connection, "testResults");
    tableView()->reloadData();
}

void HVAITestResults::viewDidDisappear(bool animated) {
    TableViewController::viewDidDisappear(animated);
    // A pushed detail page also triggers this method; the run continues underneath it.
    if (!Removed(this)) return;
    // Cleared before the cancel, so a completion that still arrives returns early and cannot start
    // the next probe.
    running = false;
    if (transport_) transport_->cancel();
}

QString HVAITestResults::titleForFooter(TableView*, int) {
    return QStringLiteral("测试仅发送内置样例，不携带项目、对话或附件。图片、流式和工具分别验证，可能产生少量 API 用量；工具测试不执行本机操作。失败不代表永久不支持，请查看具体原因。");
}

TableCell HVAITestResults::cellForRow(TableView*, IndexPath ip) {
    // Without a connection an empty map stands in, and the first row shows its placeholder texts.
    const QVariantMap c = connection ? *connection : QVariantMap();
    if (ip.row == 0) {
        TableCell cell = AICell(c.contains("name") ? fw::Str(c, "name") : QStringLiteral("当前连接"),
                                QStringLiteral("%1\n%2").arg(c.contains("model") ? fw::Str(c, "model") : QStringLiteral("未选择模型"),
                                                             fw::Str(c, "baseURL")),
                                QStringLiteral("network"));
        return cell;
    }
    const QString cap = HVAIProbeCapabilities().value(ip.row - 1);
    const QVariantMap record = fw::Dict(results, cap);
    QString state = fw::Str(record, "state");
    // A capability with no record counts as pending, which takes the neutral circle and the grey
    // tint in the choices below.
    if (state.isEmpty()) state = QStringLiteral("pending");
    const QString mark = state == "pass" ? "✅" : state == "fail" ? "❌" : state == "unknown" ? "⚠️" : state == "running" ? "◌" : "○";
    TableCell cell = AICell(QStringLiteral("%1 %2").arg(mark, HVProbeTitle(cap)),
                            record.contains("detail") ? fw::Str(record, "detail") : QStringLiteral("未测试，不影响使用"),
                            state == "pass" ? "checkmark.circle.fill" : state == "fail" ? "xmark.circle.fill" : "circle");
    cell.imageTint = state == "pass" ? Color::systemGreen() : state == "fail" ? Color::systemRed()
                   : state == "unknown" ? Color::systemOrange() : Color::secondaryLabel();
    cell.accessory = Accessory::DisclosureIndicator;
    cell.accessibilityIdentifier = QStringLiteral("probe-") + cap;
    return cell;
}

void HVAITestResults::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (ip.row == 0 || !navigationController()) return;
    const QString cap = HVAIProbeCapabilities().value(ip.row - 1);
    std::optional<QVariantMap> record;
    if (results.value(cap).typeId() == QMetaType::QVariantMap) record = results.value(cap).toMap();
    // The last argument is read once, at push time: a detail page opened during a run has its
    // retest button disabled, which keeps it from probing alongside the run.
    navigationController()->pushViewController(HVAITestDetailController(connection, cap, record, !running), true);
}

void HVAITestResults::startTests() {
    if (running || !connection) return;
    if (fw::Str(*connection, "model").isEmpty()) {
        AIAlert(this, QStringLiteral("请先选择模型"), QStringLiteral("在连接设置中填写模型 ID 后再测试。"));
        return;
    }
    running = true;
    step = 0;
    // Clears only the displayed results, so rows not yet reached show as untested instead of with
    // old outcomes.
    results.clear();
    if (play_) play_->setEnabled(false);
    nextTest();
}

// Runs one probe at a time: it marks the row, starts the request and returns, and the completion
// advances the step and calls this method again. With five capabilities, steps 0 to 4 probe and
// step 5 ends the run and re-enables the button.
void HVAITestResults::nextTest() {
    if (!running) return;
    if (step >= HVAIProbeCapabilities().size()) {
        running = false;
        if (play_) play_->setEnabled(true);
        return;
    }
    const QString cap = HVAIProbeCapabilities()[step];
    results.insert(cap, QVariantMap{{"state", "running"}, {"detail", "正在验证…"}});
    tableView()->reloadData();
    // Held in the member so that viewDidDisappear can cancel the probe in flight.
    transport_ = HVAITransport::create();
    QPointer<HVAITestResults> weak(this);
    transport_->probe(*connection, cap, [weak, cap](std::optional<QVariantMap> result, const fw::Error& error) {
        // The page may be gone or the run stopped by the time the reply comes; nothing is recorded
        // then and the chain ends.
        if (!weak || !weak->running) return;
        // A failed probe is recorded like a successful one and the run goes on, so one failure
        // does not hide the remaining capabilities.
        const QVariantMap record = HVAIRecordProbeResult(*weak->connection, cap, result, Opt(error));
        weak->results.insert(cap, record);
        weak->tableView()->reloadData();
        ++weak->step;
        weak->nextTest();
    });
}

// ------------------------------------------------------------ detail page

HVAITestDetail::HVAITestDetail(TableStyle style) : TableViewController(style) {}

// The observer is registered in viewDidLoad, so a page that never loaded its view has none to
// remove.
HVAITestDetail::~HVAITestDetail() {
    if (observer_) fw::NotificationCenter::defaultCenter().removeObserver(observer_);
}

// The connection is shared with the caller, while the record is a copy taken at this moment. A
// missing record becomes an empty map, which rebuild shows as not yet tested.
HVAITestDetail* HVAITestDetailController(std::shared_ptr<QVariantMap> connection, const QString& capability,
                                         const std::optional<QVariantMap>& record, bool allowRetest) {
    auto* page = new HVAITestDetail();
    page->connection = std::move(connection);
    page->capability = capability;
    page->record = record.value_or(QVariantMap());
    page->allowRetest = allowRetest;
    return page;
}

void HVAITestDetail::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(HVProbeTitle(capability));
    retest_ = AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("重新测试此项"), [this] { retest(); });
    retest_->setEnabled(allowRetest);
    navigationItem()->setRightBarButtonItems(
        {AIBar(QStringLiteral("doc.on.doc"), QStringLiteral("复制完整测试结果"), [this] { copyReport(); }), retest_});
    QPointer<HVAITestDetail> weak(this);
    observer_ = fw::NotificationCenter::defaultCenter().addObserver(
        HVAIProbeResultChanged, QVariant(), fw::NotificationCenter::Delivery::Main, [weak](const fw::Notification& n) {
            if (!weak || !weak->connection) return;
            // The notification is not limited to one sender, so both the connection id and the
            // capability must match before the record is replaced.
            if (n.object.toString() != fw::Str(*weak->connection, "id") || fw::Str(n.userInfo, "capability") != weak->capability) return;
            weak->record = fw::Dict(n.userInfo, "record");
            weak->rebuild();
        });
    rebuild();
}

void HVAITestDetail::viewDidDisappear(bool animated) {
    TableViewController::viewDidDisappear(animated);
    if (Removed(this) && transport_) transport_->cancel();
}

void HVAITestDetail::copyReport() {
    fw::sys::Pasteboard::general().setString(HVAIProbeReport(record, capability));
    const QList<BarButtonItem*> items = navigationItem()->rightBarButtonItems();
    if (items.isEmpty()) return;
    // The copy button was placed first in viewDidLoad, and the checkmark depends on that order.
    // The guarded pointer covers the page closing within the 1.5 seconds before the symbol is
    // restored.
    QPointer<BarButtonItem> copy(items.first());
    copy->setSymbol(QStringLiteral("checkmark"));
    fw::DispatchQueue::main().after(1.5, [copy] {
        if (copy) copy->setSymbol(QStringLiteral("doc.on.doc"));
    });
}

void HVAITestDetail::retest() {
    // The busy flag keeps a second probe from starting and replacing the transport before the
    // first one has answered.
    if (!allowRetest || busy || !connection) return;
    if (fw::Str(*connection, "model").isEmpty()) {
        AIAlert(this, QStringLiteral("请选择模型"), QStringLiteral("选择模型后再测试此项。"));
        return;
    }
    busy = true;
    if (retest_) retest_->setEnabled(false);
    // A temporary record for display only; the completion replaces it with the recorded outcome.
    record = {{"state", "running"}, {"detail", "正在发送内置测试样例…"}};
    rebuild();
    transport_ = HVAITransport::create();
    QPointer<HVAITestDetail> weak(this);
    transport_->probe(*connection, capability, [weak](std::optional<QVariantMap> result, const fw::Error& error) {
        if (!weak) return;
        weak->busy = false;
        weak->record = HVAIRecordProbeResult(*weak->connection, weak->capability, result, Opt(error));
        if (weak->retest_) weak->retest_->setEnabled(weak->allowRetest);
        weak->rebuild();
    });
}

// Builds all three sections anew from the record, so callers set the record first and then call
// this. Fields missing from the diagnostics drop their row or show a placeholder.
void HVAITestDetail::rebuild() {
    const QVariantMap d = fw::Dict(record, "diagnostics");
    auto row = [](const QString& title, const QString& text, bool mono = false) {
        TableRow r;
        r.cell = AICell(title, text, std::nullopt);
        r.cell.selectable = false;
        if (mono) r.cell.detailFont = monospacedSystemFont(12);
        return r;
    };
    TableSection result;
    result.header = QStringLiteral("测试结果");
    result.rows.push_back(row(HVProbeState(fw::Str(record, "state")),
                              record.contains("detail") ? HVValue(record.value("detail"))
                                                        : QStringLiteral("尚未测试。点击右上角重试图标测试此项。")));
    // A list rather than a map, because its order is the order of the rows.
    const QList<std::pair<const char*, const char*>> keys{{"protocol", "协议"},       {"model", "模型"},
                                                          {"endpoint", "实际请求地址"}, {"httpStatus", "HTTP 状态"},
                                                          {"timestamp", "测试时间"},   {"duration", "耗时"}};
    for (const auto& [key, label] : keys) {
        if (!d.contains(key)) continue;
        QString text = HVValue(d.value(key));
        // The timestamp is in seconds, possibly fractional, while Qt wants milliseconds:
        // 1700000000.5 becomes 1700000000500, shown in local time. A value that is not a number
        // keeps its plain text.
        if (QLatin1String(key) == QLatin1String("timestamp") && fw::IsNumber(d.value(key)))
            text = QDateTime::fromMSecsSinceEpoch(qint64(d.value(key).toDouble() * 1000)).toString("yyyy/MM/dd HH:mm:ss");
        // Two decimals: 1.236 is shown as 1.24.
        if (QLatin1String(key) == QLatin1String("duration")) text = QStringLiteral("%1 秒").arg(d.value(key).toDouble(), 0, 'f', 2);
        result.rows.push_back(row(QString::fromUtf8(label), text));
    }
    TableSection sample;
    sample.header = QStringLiteral("内置测试样例");
    if (d.contains("testImage")) {
        TableRow image = row(QStringLiteral("本次测试图片"), QString());
        auto* view = new ImageView();
        view->setFixedHeight(170);
        view->setAccessibleName(QStringLiteral("发送给模型的内置测试图片"));
        QString base64 = fw::Str(d, "testImage");
        // Drops a data URL prefix: "data:image/png;base64,AAAA" leaves "AAAA". Base64 contains no
        // comma, so the last one ends the prefix; with no comma the index is -1, and mid(0) keeps
        // the whole string.
        if (base64.startsWith(QLatin1String("data:"))) base64 = base64.mid(base64.lastIndexOf(u',') + 1);
        QPixmap pixmap;
        pixmap.loadFromData(QByteArray::fromBase64(base64.toLatin1()));
        // Data that does not decode leaves the view blank at its fixed height, with the row still
        // present.
        if (!pixmap.isNull()) view->setPixmap(pixmap.scaledToHeight(170));
        image.cell.content = view;
        sample.rows.push_back(image);
    }
    // Added unconditionally, so this section has at least one row even for records without
    // diagnostics.
    sample.rows.push_back(row(QStringLiteral("测试提示词与发送内容"),
                              d.contains("requestSummary") ? HVValue(d.value("requestSummary"))
                                                           : QStringLiteral("历史版本未记录测试内容，请重新测试此项。"),
                              true));
    if (d.contains("reasoningSummary")) sample.rows.push_back(row(QStringLiteral("实际发送的思考参数"), HVValue(d.value("reasoningSummary")), true));
    if (d.contains("expected")) sample.rows.push_back(row(QStringLiteral("预期结果"), HVValue(d.value("expected"))));
    TableSection answer;
    answer.header = QStringLiteral("响应与判定");
    answer.footer = QStringLiteral("结果只反映本次请求。服务路由、图片格式、提示词和模型实际输出均会影响结论。长按文字可选中复制，也可用右上角复制完整结果。");
    if (d.contains("reason")) answer.rows.push_back(row(QStringLiteral("判定原因"), HVValue(d.value("reason"))));
    if (d.contains("responseText")) answer.rows.push_back(row(QStringLiteral("模型实际回答"), HVValue(d.value("responseText")), true));
    if (d.contains("responseBody"))
        answer.rows.push_back(row(QStringLiteral("服务原始响应 · 已截断并脱敏"), HVValue(d.value("responseBody")), true));
    // Tested after the three optional rows, so the placeholder appears only when none of them was
    // added.
    if (answer.rows.empty())
        answer.rows.push_back(row(QStringLiteral("暂无详细响应"),
                                  QStringLiteral("历史版本只保存了结论。重新测试后可查看请求内容、HTTP 状态和模型实际回答。")));
    setSections({result, sample, answer});
}

}  // namespace hvai
