/*
 * Shows token usage in three sections (totals, cache figures, groups) and opens a second page with
 * the requests of a group. Data flows one way: reload fetches records and session titles,
 * applyFilters turns them into filtered, totals and groups, and the table callbacks draw from
 * those. A change of range, grouping or dates only runs applyFilters again, without a new read, so
 * code that alters these settings must end with that call. The members are written on the main
 * thread.
 */
#include "App/AI/Settings/HVUsagePage.h"

#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "App/AI/Settings/HVAIUsage.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "App/AI/Settings/HVBalancePage.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/Style.h"

#include <QDateEdit>
#include <QLabel>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace hvai {

using namespace fw::ui;

namespace {

double Seconds(const QDateTime& t) { return double(t.toMSecsSinceEpoch()) / 1000.0; }

// The rate is held as a fraction, so 0.853 shows as "85.3%". A missing key gives the "not
// reported" text instead of a misleading 0%.
QString HitRate(const QVariantMap& totals) {
    if (!totals.contains("cacheHitRate")) return QStringLiteral("未报告");
    return QStringLiteral("%1%").arg(totals.value("cacheHitRate").toDouble() * 100, 0, 'f', 1);
}

// A status outside the table, an empty one included, gets the "unknown" label.
QString StatusLabel(const QString& status) {
    static const QMap<QString, QString> labels{{"completed", "完成"}, {"failed", "失败"},   {"interrupted", "中断"},
                                               {"running", "进行中"}, {"stopped", "停止"}};
    return labels.value(status, QStringLiteral("未知"));
}

}  // namespace

// Only finite whole numbers of zero or more count: 12.5, -1 and a missing value all give the same
// text, so an unreported figure cannot be taken for zero.
QString UNumber(const QVariant& value) {
    if (!fw::IsNumber(value)) return QStringLiteral("未报告");
    const double d = value.toDouble();
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d) return QStringLiteral("未报告");
    return HVAITokenCountString(value);
}

// The first arg call replaces %1 to %4 in one pass, and the second then finds %5 and %6 as the
// lowest left. The percent sign that HitRate brings in is followed by a line break, so it is not
// read as a placeholder.
QString UMetrics(const QVariantMap& totals) {
    return QStringLiteral("输入 %1   ·   输出 %2\n缓存读取 %3   ·   命中率 %4\n%5 次请求 · %6 次返回完整用量")
        .arg(UNumber(totals.value("input")), UNumber(totals.value("output")), UNumber(totals.value("cachedInput")), HitRate(totals),
             QString::number(totals.value("requests").toULongLong()), QString::number(totals.value("complete").toULongLong()));
}

// Both values must be set before the view loads, because viewDidLoad picks the title from session.
HVUsagePage* HVAIUsageController(const QString& project, const QString& session) {
    auto* page = new HVUsagePage();
    page->project = project;
    page->session = session;
    return page;
}

HVUsagePage::HVUsagePage(TableStyle style) : TableViewController(style) {}

void HVUsagePage::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(session.isEmpty() ? QStringLiteral("用量统计") : QStringLiteral("本会话用量"));
    navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("calendar"), QStringLiteral("自定义日期"), [this] { customDates(); })});
    auto* header = new QWidget();
    header->setFixedHeight(110);
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(20, 12, 20, 0);
    layout->setSpacing(12);
    // The order of the labels defines rangeIndex, and that of the next control groupIndex.
    // applyFilters, titleForHeader and cellForRow test these numbers, so a label that moves must
    // move there too.
    range_ = new SegmentedControl({"今天", "7 天", "30 天", "全部"});
    group_ = new SegmentedControl({"按日", "按会话", "按模型", "按连接"});
    for (SegmentedControl* c : {range_.data(), group_.data()}) {
        c->setFixedHeight(34);
        layout->addWidget(c);
        // Both controls share one callback; passing the control lets filterChanged tell which
        // setting moved.
        c->onChange = [this, c](int) { filterChanged(c); };
    }
    layout->addStretch();
    // These selections must agree with the initial values of rangeIndex and groupIndex in the
    // header.
    range_->setSelectedIndex(1);
    group_->setSelectedIndex(0);
    tableView()->setTableHeaderView(header);
    reload();
}

void HVUsagePage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    // records has no value until the first read is finished, so the first appearance leaves the
    // work to viewDidLoad. Later appearances read again to pick up new requests.
    if (records) reload();
}

void HVUsagePage::reload() {
    // Allows one read at a time. The flag is cleared in the main-queue step below, so a call made
    // in between is ignored and not queued.
    if (loading) return;
    loading = true;
    QPointer<HVUsagePage> weak(this);
    HVAIUsageStore& source = store ? *store : HVAIUsageStore::shared();
    source.read([weak](const QVariantList& list, const std::optional<QString>& message) {
        // Session titles are gathered here, off the main thread.
        QSet<QString> projects;
        // Gathering the distinct projects first means that each project's sessions are read once,
        // however many records it has. Records without a project are looked up under "general".
        for (const QVariant& r : list) {
            const QString p = fw::Str(r.toMap(), "project");
            projects.insert(p.isEmpty() ? QStringLiteral("general") : p);
        }
        QVariantMap names;
        for (const QString& p : projects)
            for (const QVariant& s : HVAISessions::sessions(p)) {
                const QVariantMap m = s.toMap();
                // A session without a text id or title is left out; applyFilters then falls back
                // to a shortened id.
                if (fw::IsString(m.value("id")) && fw::IsString(m.value("title")))
                    names.insert(QStringLiteral("%1/%2").arg(p, m.value("id").toString()), m.value("title"));
            }
        // The page is tested and written only on the main thread. Records, error and titles are
        // set together before applyFilters, so the table does not see a half-finished update.
        fw::DispatchQueue::main().async([weak, list, message, names] {
            if (!weak) return;
            weak->loading = false;
            weak->records = list;
            weak->loadError = message;
            weak->sessionNames = names;
            weak->applyFilters();
        });
    });
}

// Choosing a preset drops a custom range, because applyFilters prefers start and end whenever they
// are set. Changing the grouping leaves the custom range in place.
void HVUsagePage::filterChanged(SegmentedControl* control) {
    if (control == range_) {
        rangeIndex = control->selectedIndex();
        start.reset();
        end.reset();
    } else {
        groupIndex = control->selectedIndex();
    }
    applyFilters();
}

// Rebuilds all derived data from records in one pass. The range is half-open: a record at from is
// included, one at to is not. The project and session filters apply after it, and an empty filter
// lets everything through.
void HVUsagePage::applyFilters() {
    const QDateTime now = QDateTime::currentDateTime();
    std::optional<QDateTime> from = start, to = end;
    if (!from && rangeIndex < 3) {
        // Today counts as one of the days, so "7 days" goes back 6: on the 10th the range starts
        // at local midnight on the 4th. Index 3 sets no lower bound.
        const int offset = rangeIndex == 0 ? 0 : rangeIndex == 1 ? -6 : -29;
        from = QDateTime(now.date().addDays(offset), QTime(0, 0));
    }
    // One second of margin keeps a request that has just started inside the exclusive upper bound.
    if (!to) to = now.addSecs(1);
    filtered.clear();
    QMap<QString, QVariantList> members;
    QStringList order;
    for (const QVariant& value : records.value_or(QVariantList())) {
        const QVariantMap r = value.toMap();
        const double t = r.value("startedAt").toDouble();
        if (from && t < Seconds(*from)) continue;
        if (t >= Seconds(*to)) continue;
        if (!project.isEmpty() && fw::Str(r, "project") != project) continue;
        if (!session.isEmpty() && fw::Str(r, "session") != session) continue;
        filtered.append(r);
        QString key;
        switch (groupIndex) {
        case 1: key = QStringLiteral("%1/%2").arg(fw::Str(r, "project"), fw::Str(r, "session")); break;
        case 2: key = fw::Str(r, "connection_model").isEmpty() ? QStringLiteral("未记录模型") : fw::Str(r, "connection_model"); break;
        case 3: key = fw::Str(r, "connection_id").isEmpty() ? QStringLiteral("未记录连接") : fw::Str(r, "connection_id"); break;
        // Days are keyed by their local date text, so a record near midnight belongs to the day
        // shown by the device's time zone.
        default: key = UDate(r.value("startedAt"), true);
        }
        // members is sorted by key, so order remembers in which sequence the keys were first seen.
        // The stable sort below preserves that sequence for groups with equal times.
        if (!members.contains(key)) order.append(key);
        members[key].append(r);
    }
    totals = HVAIUsageTotals(filtered);
    groups.clear();
    for (const QString& key : order) {
        const QVariantList list = members.value(key);
        const QVariantMap first = list.first().toMap();
        QString title = key;
        // For sessions an unknown title becomes the first eight characters of the id. For
        // connections the key is the id, so the readable name is taken from the group's first
        // record.
        if (groupIndex == 1)
            title = sessionNames.contains(key) ? sessionNames.value(key).toString()
                                               : QStringLiteral("会话 %1").arg(fw::Str(first, "session").left(8));
        else if (groupIndex == 3)
            title = fw::Str(first, "connection_name").isEmpty() ? QStringLiteral("连接") : fw::Str(first, "connection_name");
        // The group keeps its own records, which didSelectRow hands to the detail page. Its time
        // is the start of its first record, in the order of records.
        groups.append(QVariantMap{{"key", key}, {"title", title}, {"records", list}, {"time", first.value("startedAt")},
                                  {"totals", HVAIUsageTotals(list)}});
    }
    // Puts the group with the latest time first.
    std::stable_sort(groups.begin(), groups.end(), [](const QVariant& a, const QVariant& b) {
        return a.toMap().value("time").toDouble() > b.toMap().value("time").toDouble();
    });
    tableView()->reloadData();
}

// The last day is included, so end becomes the midnight after it: 3 May to 5 May is stored as 3
// May 00:00 up to 6 May 00:00. Choosing the same day twice covers that whole day.
bool HVUsagePage::applyDates(const QDate& first, const QDate& last) {
    const QDateTime from(first, QTime(0, 0));
    const QDateTime to(last.addDays(1), QTime(0, 0));
    if (!(from < to)) {
        // While the date sheet is open it covers this page, so the alert must be presented from
        // the sheet.
        AIAlert(presentedViewController() ? presentedViewController() : this, QStringLiteral("日期范围无效"),
                QStringLiteral("结束日期不能早于开始日期。"));
        return false;
    }
    start = from;
    end = to;
    // 4 matches no segment. It marks a custom range, for which titleForHeader shows the dates.
    rangeIndex = 4;
    // The control exists only after viewDidLoad, so a call made earlier just sets the range.
    if (range_) range_->setSelectedIndex(-1);
    applyFilters();
    return true;
}

void HVUsagePage::customDates() {
    auto* sheet = new ViewController();
    sheet->setTitle(QStringLiteral("日期范围"));
    auto* v = new QWidget();
    setBackgroundColor(v, Color::systemGroupedBackground());
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    const QDate today = QDate::currentDate();
    auto* first = new QDateEdit(start ? start->date() : today.addDays(-6));
    // Since end is the midnight after the last day, one second is taken off to get that day back:
    // 6 May 00:00 fills the picker with 5 May.
    auto* last = new QDateEdit(end ? end->addSecs(-1).date() : today);
    for (QDateEdit* e : {first, last}) {
        e->setCalendarPopup(true);
        e->setMaximumDate(today);
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    }
    first->setObjectName(QStringLiteral("usage-start"));
    last->setObjectName(QStringLiteral("usage-end"));
    layout->addWidget(new QLabel(QStringLiteral("开始日期")));
    layout->addWidget(first);
    layout->addWidget(new QLabel(QStringLiteral("结束日期（包含当天）")));
    layout->addWidget(last);
    auto* apply = new Button(QStringLiteral("应用日期范围"));
    apply->setObjectName(QStringLiteral("usage-apply"));
    layout->addWidget(apply);
    layout->addStretch();
    sheet->loadViewIfNeeded();
    QPointer<HVUsagePage> weak(this);
    NavigationController* nav = HVAINavigation(sheet);
    // The sheet closes only if applyDates accepts the range; after a refusal it stays open with
    // the chosen dates. With sheet as the context object, the connection ends when the sheet is
    // destroyed.
    QObject::connect(apply, &QPushButton::clicked, sheet, [weak, first, last, nav] {
        if (weak && weak->applyDates(first->date(), last->date())) nav->dismiss(true);
    });
    // The sheet's own view holds the pickers.
    QVBoxLayout* holder = new QVBoxLayout(sheet->view());
    holder->setContentsMargins(0, 0, 0, 0);
    holder->addWidget(v);
    present(nav, true);
}

int HVUsagePage::numberOfRows(TableView*, int section) {
    // At least one row, so that cellForRow can show its placeholder when there are no groups.
    if (section == 2) return std::max<int>(1, groups.size());
    return section == 0 ? 1 : 3;
}

QString HVUsagePage::titleForHeader(TableView*, int section) {
    // Both ends must be set for the dates to show. The end is exclusive, so one second less names
    // the last day that is included.
    if (section == 0)
        return rangeIndex == 4 && start && end ? QStringLiteral("%1 — %2").arg(UDate(Seconds(*start), true), UDate(Seconds(*end) - 1, true))
                                               : QStringLiteral("所选时间范围");
    if (section == 1) return QStringLiteral("缓存与统计口径");
    static const QStringList headers{"每日记录", "会话", "模型", "连接"};
    return headers.value(groupIndex);
}

QString HVUsagePage::titleForFooter(TableView*, int section) {
    const QVariantMap t = totals.value_or(QVariantMap());
    // A read error takes the place of the counts in the footer.
    if (section == 0)
        return loadError ? *loadError
                         : QStringLiteral("本地记录 %1 次请求 · %2 个会话。下拉刷新。")
                               .arg(t.value("requests").toULongLong())
                               .arg(t.value("sessions").toULongLong());
    if (section == 1)
        return QStringLiteral("只统计升级后由 Lumbra AI 会话（含 Remote / VUZE）发出的模型请求，不含能力测试。未返回 usage 的请求不估算计费。K = 1,000 tokens，M = 1,000,000 tokens，B = 1,000,000,000 tokens；缩写仅用于显示，记录保留精确数值。缓存是服务商报告的 token 数，并非电脑磁盘大小，也无法据此得知服务端缓存容量。");
    return {};
}

TableCell HVUsagePage::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap t = totals.value_or(QVariantMap());
    if (ip.section == 0) {
        TableCell cell = AICell(UNumber(t.value("total")), QStringLiteral("累计 tokens\n%1").arg(UMetrics(t)), QStringLiteral("chart.bar.xaxis"));
        cell.textFont = monospacedSystemFont(32, FontWeight::Semibold);
        cell.selectable = false;
        return cell;
    }
    if (ip.section == 1) {
        TableCell cell;
        if (ip.row == 0)
            cell = AICell(QStringLiteral("缓存读取 / 写入"),
                          QStringLiteral("读取 %1 · 写入 %2 tokens").arg(UNumber(t.value("cachedInput")), UNumber(t.value("cacheWrite"))),
                          QStringLiteral("externaldrive"));
        else if (ip.row == 1)
            cell = AICell(QStringLiteral("缓存命中率"),
                          QStringLiteral("%1 · %2 / %3 次请求报告缓存指标")
                              .arg(HitRate(t))
                              .arg(t.value("cacheKnown").toULongLong())
                              .arg(t.value("requests").toULongLong()),
                          QStringLiteral("bolt.horizontal"));
        else
            cell = AICell(QStringLiteral("思考 tokens"), QStringLiteral("%1 · 已包含在输出中，不重复相加").arg(UNumber(t.value("reasoning"))),
                          QStringLiteral("sparkles"));
        cell.selectable = false;
        return cell;
    }
    // groups is also empty while the first read is running, so loading decides between the two
    // texts.
    if (groups.isEmpty())
        return AICell(loading ? QStringLiteral("正在读取…") : QStringLiteral("此范围暂无用量"), QStringLiteral("发送消息后，实际 usage 会自动记录。"),
                      QStringLiteral("tray"));
    const QVariantMap g = groups.value(ip.row).toMap();
    TableCell cell = AICell(fw::Str(g, "title"), UMetrics(fw::Dict(g, "totals")),
                            groupIndex == 1 ? "bubble.left.and.bubble.right" : groupIndex == 2 ? "cpu" : "chart.bar");
    cell.accessory = Accessory::DisclosureIndicator;
    return cell;
}

void HVUsagePage::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    // Only group rows open something; a tap on the placeholder or on a summary row ends here.
    if (ip.section != 2 || groups.isEmpty() || !navigationController()) return;
    const QVariantMap g = groups.value(ip.row).toMap();
    auto* detail = new HVUsageDetailPage();
    detail->setTitle(fw::Str(g, "title"));
    // The page gets copies of the group's data, so a reload of this page does not change what it
    // shows.
    detail->records = fw::Arr(g, "records");
    detail->totals = fw::Dict(g, "totals");
    navigationController()->pushViewController(detail, true);
}

HVUsageDetailPage::HVUsageDetailPage(TableStyle style) : TableViewController(style) {}

// Builds both sections from records and totals on each appearance, so these must be set before the
// page is pushed.
void HVUsageDetailPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    TableSection summary;
    summary.header = QStringLiteral("范围汇总");
    TableRow head;
    head.cell = AICell(UNumber(totals.value("total")), UMetrics(totals), QStringLiteral("chart.bar"));
    head.cell.selectable = false;
    summary.rows.push_back(head);
    TableSection each;
    each.header = QStringLiteral("每次模型请求");
    each.footer = QStringLiteral("一次用户提问可能产生多轮模型请求。工具执行本身不按请求重复计数，携带工具结果的下一轮模型请求会独立记录。中断或失败时已返回的用量仍保留。");
    for (const QVariant& value : records) {
        const QVariantMap r = value.toMap();
        // A single request keeps its figures in a nested counts map, while totals holds them at
        // the top level.
        const QVariantMap c = fw::Dict(r, "counts");
        TableRow row;
        row.cell = AICell(QStringLiteral("%1 · %2").arg(UDate(r.value("startedAt"), false), StatusLabel(fw::Str(r, "status"))),
                          QStringLiteral("%1 / %2\n输入 %3 · 输出 %4\n缓存读取 %5 · 缓存写入 %6\n思考 %7 · 总计 %8")
                              .arg(fw::Str(r, "connection_name"), fw::Str(r, "connection_model"), UNumber(c.value("input")),
                                   UNumber(c.value("output")), UNumber(c.value("cachedInput")), UNumber(c.value("cacheWrite")),
                                   UNumber(c.value("reasoning")), UNumber(c.value("total"))),
                          QStringLiteral("arrow.up.arrow.down"));
        row.cell.selectable = false;
        each.rows.push_back(row);
    }
    setSections({summary, each});
}

}  // namespace hvai
