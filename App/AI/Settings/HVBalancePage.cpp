/*
 * Lists provider balances and queries them asynchronously. Two containers keyed by connection id
 * carry the state: loading holds the ids with a query in flight, and results holds the last answer
 * for each id. Each query follows the same steps: add the id to loading, call fetch, reload the
 * table, and in the callback store the result, drop the id and reload again. The row text, the
 * accessory symbol and the details action are all derived from these two containers.
 */
#include "App/AI/Settings/HVBalancePage.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIProviderBalance.h"
#include "App/AI/Settings/HVAITestResults.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"

#include <QDateTime>
#include <QPointer>

namespace hvai {

using namespace fw::ui;

// Takes seconds, fractions included, and formats them in local time: 0 in a UTC+8 zone gives
// "01-01 08:00". The day-only form also serves HVUsagePage as its key for grouping by day.
QString UDate(const QVariant& seconds, bool dayOnly) {
    if (!fw::IsNumber(seconds)) return QStringLiteral("—");
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(qint64(seconds.toDouble() * 1000));
    return t.toString(dayOnly ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("MM-dd HH:mm"));
}

// The connection must be set before the page appears, because viewWillAppear chooses between this
// one and the full list.
HVBalancePage* HVAIBalanceController(const std::optional<QVariantMap>& connection) {
    auto* page = new HVBalancePage();
    page->connection = connection;
    return page;
}

HVBalancePage::HVBalancePage(TableStyle style) : TableViewController(style) {}

void HVBalancePage::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("余额与额度"));
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新余额"), [this] { refresh(); })});
}

void HVBalancePage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    // Read again on each appearance, so connections added or removed on another page show up on
    // return.
    connections = connection ? QVariantList{*connection} : HVAIConnections::all();
    load(false);
}

void HVBalancePage::refresh() { load(true); }

// Starts a query for each connection that has none running. Results are matched by id and not by
// row, so an answer still finds its place after the list has changed.
void HVBalancePage::load(bool refresh) {
    // An answer can arrive after the page is closed; QPointer then reads null and the callback
    // stops.
    QPointer<HVBalancePage> weak(this);
    for (const QVariant& value : connections) {
        const QVariantMap c = value.toMap();
        const QString id = fw::Str(c, "id");
        // Without an id there is no key for the result. An id already in loading is skipped, so a
        // second refresh does not start a duplicate query.
        if (id.isEmpty() || loading.contains(id)) continue;
        // Entered before fetch, so that a callback made during the call would still find the id to
        // remove.
        loading.insert(id);
        HVAIProviderBalance::shared().fetch(c, refresh, [weak, id](const QVariantMap& result) {
            if (!weak) return;
            weak->results.insert(id, result);
            weak->loading.remove(id);
            weak->tableView()->reloadData();
        });
    }
    tableView()->reloadData();
}

QString HVBalancePage::titleForFooter(TableView*, int) {
    return QStringLiteral("DeepSeek、硅基流动（国内）、Kimi（国内）、OpenRouter 按官方接口查询。OpenRouter 优先显示 Key 剩余额度。其他兼容站点自动尝试同源 Sub2API 钱包，无需手动设置接口。点信息按钮查看实际接口与错误详情。不支持查询并不代表余额为 0。余额仅用于展示，不影响模型连接。");
}

TableCell HVBalancePage::cellForRow(TableView*, IndexPath ip) {
    // numberOfRows reports at least one row, so an empty list gets here with row 0 and needs this
    // placeholder.
    if (connections.isEmpty()) return AICell(QStringLiteral("尚无模型连接"), QStringLiteral("先添加服务商连接和 API 密钥"), QStringLiteral("creditcard"));
    const QVariantMap c = connections.value(ip.row).toMap();
    const QString id = fw::Str(c, "id");
    const QVariantMap r = fw::Dict(results, id);
    QString text = HVAIBalanceAmounts(r);
    // With no amounts to show, a provider that cannot be queried is told apart from one that has
    // not answered with amounts yet.
    if (text.isEmpty()) text = fw::Flag(r, "unsupported") ? QStringLiteral("不支持查询") : QStringLiteral("暂未获取");
    QString detail = QStringLiteral("%1：%2").arg(
        fw::Str(r, "kind") == QLatin1String("credit_limit") ? QStringLiteral("Key 剩余额度") : QStringLiteral("账户余额"), text);
    if (r.contains("updatedAt"))
        detail += QStringLiteral("\n%1更新%2").arg(UDate(r.value("updatedAt"), false),
                                                   fw::Flag(r, "stale") ? QStringLiteral(" · 上次结果，已过期") : QString());
    if (r.contains("error")) detail += QStringLiteral("\n") + fw::Str(r, "error");
    const bool busy = loading.contains(id);
    if (busy) detail += QStringLiteral("\n正在查询…");
    TableCell cell = AICell(fw::Str(c, "name").isEmpty() ? QStringLiteral("服务商") : fw::Str(c, "name"), detail, QStringLiteral("creditcard"));
    // The kit's rows carry no accessory widgets: a spinning symbol while
    // the query runs, the information symbol (its row action opens the
    // details) once a result names its endpoint.
    if (busy) cell.accessorySymbol = QStringLiteral("arrow.triangle.2.circlepath");
    else if (r.contains("endpoint")) cell.accessory = Accessory::DetailButton;
    return cell;
}

// Queries just the tapped connection, with the same loading steps as load and with refresh set to
// true.
void HVBalancePage::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (connections.isEmpty()) return;
    const QVariantMap c = connections.value(ip.row).toMap();
    const QString id = fw::Str(c, "id");
    if (id.isEmpty() || loading.contains(id)) return;
    loading.insert(id);
    QPointer<HVBalancePage> weak(this);
    HVAIProviderBalance::shared().fetch(c, true, [weak, id](const QVariantMap& result) {
        if (!weak) return;
        weak->results.insert(id, result);
        weak->loading.remove(id);
        weak->tableView()->reloadData();
    });
    tableView()->reloadData();
}

SwipeConfiguration HVBalancePage::trailingActions(TableView*, IndexPath ip) {
    SwipeConfiguration config;
    // The details action appears only on a row that is idle and whose result names an endpoint,
    // the same condition under which cellForRow shows the information symbol.
    if (connections.isEmpty() || loading.contains(fw::Str(connections.value(ip.row).toMap(), "id")) ||
        !fw::Dict(results, fw::Str(connections.value(ip.row).toMap(), "id")).contains("endpoint"))
        return config;
    RowAction details;
    details.title = QStringLiteral("详情");
    details.symbol = QStringLiteral("info.circle");
    QPointer<HVBalancePage> weak(this);
    // The handler keeps the row number only; showDetails looks the connection up again when the
    // action runs.
    const int row = ip.row;
    details.handler = [weak, row](std::function<void(bool)> done) {
        if (weak) weak->showDetails(row);
        // Called even when the page is gone, so the swipe still gets its answer.
        done(true);
    };
    config.actions.push_back(details);
    config.performsFirstActionWithFullSwipe = false;
    return config;
}

QString HVBalancePage::detailsMessage(const QVariantMap& r) {
    // Gives the fallback text for a key that is missing or null, so the three fixed lines of the
    // message are always filled.
    auto or_ = [&](const char* key, const char* fallback) {
        const QVariant v = r.value(key);
        if (!v.isValid() || v.isNull()) return QString::fromUtf8(fallback);
        return v.toString();
    };
    QString message = QStringLiteral("查询方式：%1\nGET %2\nHTTP：%3").arg(or_("source", "自动识别"), or_("endpoint", "未请求"), or_("httpStatus", "未报告"));
    if (r.contains("apiCode")) message += QStringLiteral("\nAPI 错误码：%1").arg(r.value("apiCode").toString());
    if (r.contains("networkCode")) message += QStringLiteral("\n网络错误码：%1").arg(r.value("networkCode").toString());
    if (r.contains("error")) message += QStringLiteral("\n\n%1").arg(fw::Str(r, "error"));
    message += QStringLiteral("\n\n模型列表、聊天和余额使用不同接口；余额失败不会切换或禁用模型。诊断不包含密钥或响应正文。具有余额权限的密钥仍需由服务商确认。");
    return message;
}

void HVBalancePage::showDetails(int row) {
    // A row past the end of the list yields an empty map, and the message then shows the fallback
    // texts.
    const QVariantMap c = connections.value(row).toMap();
    const QString message = detailsMessage(fw::Dict(results, fw::Str(c, "id")));
    auto* alert = new AlertController(QStringLiteral("余额查询详情"), message, AlertController::Style::Alert);
    // The message is captured by value because the button is pressed after this method has
    // returned.
    alert->addAction(AlertAction(QStringLiteral("复制详情"), AlertAction::Style::Default,
                                 [message] { fw::sys::Pasteboard::general().setString(message); }));
    alert->addAction(AlertAction(QStringLiteral("关闭"), AlertAction::Style::Cancel));
    present(alert, true);
}

}  // namespace hvai
