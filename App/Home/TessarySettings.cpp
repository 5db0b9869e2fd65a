/*
 * Shows the app's settings hub as a table built from one fixed catalogue of sections and rows.
 * reload() filters that catalogue into shown_, and the table callbacks go through shown_ to turn
 * visible positions back into catalogue rows. The string id in a row decides everything else: the
 * live detail text in cellForRow, and in didSelectRow whether a tap opens a link, pushes a page or
 * asks for a preference. Choices are stored in the shell defaults and read back whenever cells are
 * rebuilt. Host checks run beside this and reload the table when a host's state changes.
 */
#include "App/Home/TessarySettings.h"

#include "App/Home/FWKArticle.h"
#include "App/Home/FWKHostCheck.h"
#include "App/Home/TessaryFeedback.h"

#include "App/Editor/TessaryText.h"
#include "App/Home/TessaryOptimization.h"
#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/ShellSupport.h"
#include "App/Shell/ViewHelpers.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>

using namespace fw::ui;

namespace {

// These keys hold different kinds of value: the theme is an index into themeNames(), the font a
// size in points, the tab bar a bool. Changing a key makes choices already saved under it
// unreachable.
const QString kTheme = QStringLiteral("TessaryTheme");
const QString kFont = QStringLiteral("TessaryFont");
const QString kTabs = QStringLiteral("TessaryAlwaysShowTabBar");

// The position in this list is what gets saved, so reordering or inserting names changes what an
// existing choice means. Index 0 is also the fallback for a missing or out-of-range value.
const QStringList& themeNames() {
    static const QStringList names{QStringLiteral("跟随系统"), QStringLiteral("石墨深色"), QStringLiteral("纸感浅色")};
    return names;
}

// Here the number itself is saved, not its position, so entries can be reordered freely. Each one
// must parse with toInt().
const QStringList& fontSizes() {
    static const QStringList sizes{QStringLiteral("12"), QStringLiteral("14"), QStringLiteral("16"), QStringLiteral("18"),
                                   QStringLiteral("20")};
    return sizes;
}

// Rows that act on the hub itself rather than open a page.
bool handledInPlace(const QString& id) {
    // Being listed here is what makes a row with neither a page nor a link visible; its behaviour
    // still has to be written in cellForRow or didSelectRow.
    static const QStringList ids{QStringLiteral("theme"), QStringLiteral("font"), QStringLiteral("tabs"),
                                 QStringLiteral("license"), QStringLiteral("feedback")};
    return ids.contains(id);
}

// The keys double as row ids: an id found here counts as openable in reload() and is handled as a
// link when tapped.
const std::map<QString, QString>& linkDefaults() {
    static const std::map<QString, QString> links{
        {QStringLiteral("telegram"), QStringLiteral("https://t.me/brantlow_lumbra")},
        {QStringLiteral("website"), QStringLiteral("https://lumbra.brantlow.com/")},
        {QStringLiteral("source"), QStringLiteral("https://github.com/brantlow/lumbra")},
    };
    return links;
}

// The host a row's address is on: its link, or the feedback address (empty
// when the row has none, or feedback is not set up).
// The host a row needs resolved here, or "" when none: the app sends
// feedback itself (never through a proxy), while the links go to the
// system browser, which leaves names to a configured proxy.
QString rowHost(const QString& id) {
    // Feedback is tested first because it has no entry in linkDefaults() and must be checked even
    // when a browser proxy is configured.
    if (id == QLatin1String("feedback")) return TessaryFeedbackEndpoint().host();
    const QString link = TessaryExternalLink(id);
    if (link.isEmpty() || FWKBrowserProxyConfigured()) return {};
    return QUrl(link).host();
}

}  // namespace

// The catalogue behind the hub. Each row is a list of id, title, symbol and subtitle, in that
// order, and other methods read it by those positions. An empty subtitle is either filled in by
// cellForRow or stays blank.
const std::vector<TessarySettingSection>& TessarySettingSections() {
    auto row = [](const char* id, const char* title, const char* symbol, const char* subtitle) {
        return QStringList{QString::fromUtf8(id), QString::fromUtf8(title), QString::fromUtf8(symbol),
                           QString::fromUtf8(subtitle)};
    };
    static const std::vector<TessarySettingSection> sections{
        {QStringLiteral("AI 对话"),
         {row("ai", "模型与连接", "sparkles", "服务商、模型与能力测试"),
          row("persona", "人设与提示词", "person.crop.square", "本地人设与提示词合集"),
          row("answer", "执行与回答", "slider.horizontal.3", "回答风格、工具加载与缓存"),
          row("usage", "用量统计", "chart.bar", "按时间、会话与模型查看")}},
        {QStringLiteral("插件开发"),
         {row("build", "默认构建设置", "hammer", "SDK、最低系统与产物"),
          row("optimization", "优化方案", "speedometer", ""),
          row("git", "Git 与源代码管理", "point.3.connected.trianglepath.dotted", "身份、服务账号与自动存档"),
          row("remote", "局域网远程", "network", "浏览器工作台与本机连接")}},
        {QStringLiteral("终端与逆向"),
         {row("terminal", "终端", "terminal", "打开独立 Linux 沙盒"),
          row("tools", "安装工具", "shippingbox", "按需安装、查看状态与卸载"),
          row("headers", "IPA 头文件导出", "doc.text.magnifyingglass", "本机分析与 ZIP 分享"),
          row("crash", "离线崩溃分析", "waveform.path.ecg", "导入 .ips 与符号档案")}},
        {QStringLiteral("数据与工具"),
         {row("mounts", "挂载文件夹", "externaldrive", "管理外部文件夹授权"),
          row("backup", "备份与恢复", "archivebox", "项目、会话、附件与软件配置"),
          row("storage", "存储空间", "internaldrive", "查看占用与清理缓存")}},
        {QStringLiteral("外观与编辑器"),
         {row("theme", "界面外观", "circle.lefthalf.filled", ""),
          row("font", "代码字号", "textformat.size", ""),
          row("tabs", "始终显示底部导航栏", "rectangle.bottomthird.inset.filled", "")}},
        {QStringLiteral("关于与支持"),
         {row("about", "关于 Lumbra", "info.circle", "版本更新、使用说明与工具链"),
          row("feedback", "反馈与建议", "bubble.left.and.bubble.right", ""),
          row("telegram", "Telegram 频道", "paperplane", ""),
          row("website", "官方网站", "globe", ""),
          row("source", "项目开源地址", "chevron.left.forwardslash.chevron.right", ""),
          row("license", "软件许可证", "doc.text", "")}},
    };
    return sections;
}

// Gives the address for a link row, or an empty string when the id is not a link. A default stored
// under "TessaryLink-" plus the id replaces the built-in address, but only if it is a non-empty
// string. It cannot turn another row into a link, because the id is looked up first.
QString TessaryExternalLink(const QString& id) {
    const auto it = linkDefaults().find(id);
    if (it == linkDefaults().end()) return {};
    const QVariant configured = ShellDefaultsValue(QStringLiteral("TessaryLink-") + id);
    if (configured.typeId() == QMetaType::QString && !configured.toString().isEmpty()) return configured.toString();
    return it->second;
}

ViewController* TessaryTextArticle(const QString& title, const QString& text) { return FWKHelpTextArticle(title, text); }

TessarySettings::TessarySettings(TableStyle style) : TableViewController(style) {
    setTitle(QStringLiteral("设置"));
    // Runs before the view exists, so shown_ is already filled when the table first asks for its
    // rows.
    reload();
}

TessarySettings::~TessarySettings() = default;

TessarySettings* FWKTessarySettingsController() { return new TessarySettings(TableStyle::InsetGrouped); }

// Rebuilds shown_, which keeps catalogue indexes rather than copies of rows. If a section's rows 0
// and 2 qualify, its entry holds {0, 2}, and visible row 1 is catalogue row 2.
void TessarySettings::reload() {
    // A row is shown when what it opens exists in this build.
    shown_.clear();
    const auto& sections = TessarySettingSections();
    const auto& pages = TessarySettingsPages();
    for (int s = 0; s < int(sections.size()); ++s) {
        Shown shown;
        shown.section = s;
        for (int r = 0; r < sections[s].rows.size(); ++r) {
            const QString& id = sections[s].rows[r][0];
            if (pages.count(id) || linkDefaults().count(id) || handledInPlace(id)) shown.rows << r;
        }
        // Sections left without rows are dropped, so a visible section number can be lower than
        // its catalogue index.
        if (!shown.rows.isEmpty()) shown_.push_back(shown);
    }
    // The constructor also comes through here, when there is no table to refresh yet.
    if (isViewLoaded()) tableView()->reloadData();
}

// Translates a visible position into its catalogue row. Anything out of range gives an empty list,
// which callers read with value(), so they get empty strings instead of an invalid access.
QStringList TessarySettings::rowAt(IndexPath ip) const {
    if (ip.section < 0 || ip.section >= int(shown_.size())) return {};
    const Shown& s = shown_[ip.section];
    if (ip.row < 0 || ip.row >= s.rows.size()) return {};
    return TessarySettingSections()[s.section].rows[s.rows[ip.row]];
}

// The reverse of rowAt(): searches the visible rows only, so an id that reload() filtered out
// gives nullopt.
std::optional<IndexPath> TessarySettings::indexPathOf(const QString& id) const {
    for (int s = 0; s < int(shown_.size()); ++s)
        for (int r = 0; r < shown_[s].rows.size(); ++r)
            if (rowAt({s, r}).value(0) == id) return IndexPath{s, r};
    return std::nullopt;
}

int TessarySettings::numberOfRows(TableView*, int section) {
    return section >= 0 && section < int(shown_.size()) ? int(shown_[section].rows.size()) : 0;
}

QString TessarySettings::titleForHeader(TableView*, int section) {
    if (section < 0 || section >= int(shown_.size())) return {};
    return TessarySettingSections()[shown_[section].section].title;
}

QString TessarySettings::titleForFooter(TableView*, int section) {
    // The 4 is a catalogue index, counted from 0, for the appearance and editor section. Comparing
    // it with the stored index keeps the footer on that section even when earlier ones are hidden;
    // moving the section in the catalogue means changing this number.
    if (section < 0 || section >= int(shown_.size()) || shown_[section].section != 4) return {};
    return QStringLiteral("自动保存始终开启。关闭底部导航栏常驻后，进入内部页面自动隐藏。");
}

TableCell TessarySettings::cellForRow(TableView*, IndexPath ip) {
    const QStringList row = rowAt(ip);
    const QString id = row.value(0);
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    cell.text = row.value(1);
    cell.textFont = preferredFont(TextStyle::Body);
    cell.textLines = 0;
    cell.detail = row.value(3);
    cell.detailFont = preferredFont(TextStyle::Caption1);
    cell.detailLines = 0;
    cell.symbol = row.value(2);
    cell.accessory = Accessory::DisclosureIndicator;
    cell.accessibilityIdentifier = QStringLiteral("settings.") + id;
    // An address this machine cannot resolve can only fail: the row says
    // why instead of offering it.
    if (const QString host = rowHost(id); FWKHostStateOf(host) == FWKHostState::Unresolvable) {
        cell.detail = QStringLiteral("暂不可用：") + FWKHostUnavailableText(host);
        cell.accessory = Accessory::None;
        cell.selectable = false;
        // Returning here keeps the branches below from replacing the reason with the row's usual
        // detail.
        return cell;
    }
    // Unlike an unresolvable host, a missing feedback address leaves the row selectable, since
    // tapping it leads to showFeedback().
    if (id == QLatin1String("feedback") && !TessaryFeedbackEndpoint().isValid()) {
        cell.detail = QStringLiteral("未设置反馈地址，点此查看设置方法");
    } else if (id == QLatin1String("optimization")) {
        cell.detail = OptimizationName(GlobalOptimization());
    } else if (id == QLatin1String("theme")) {
        const int theme = ShellDefaultsValue(kTheme).toInt();
        // A stored 2 shows the third name; 3 or -1 falls back to the first, as does a value never
        // set, which reads as 0.
        cell.detail = themeNames().value(theme < 0 || theme > 2 ? 0 : theme);
    } else if (id == QLatin1String("font")) {
        const int size = ShellDefaultsValue(kFont).toInt();
        // An unset size reads as 0 and is shown as 14 pt.
        cell.detail = QStringLiteral("%1 pt").arg(size == 0 ? 14 : size);
    } else if (id == QLatin1String("tabs")) {
        cell.accessory = Accessory::None;
        cell.switchOn = ShellDefaultsValue(kTabs).toBool();
        cell.onSwitch = [this](bool on) { tabBarPreferenceChanged(on); };
        cell.accessibilityLabel = row.value(1);
        // The switch is the row's only control: changes arrive through onSwitch, not through
        // didSelectRow.
        cell.selectable = false;
    }
    return cell;
}

void TessarySettings::tabBarPreferenceChanged(bool on) { ShellSetDefaultsValue(kTabs, on); }

void TessarySettings::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    const QString id = rowAt(ip).value(0);
    // Asked again at the tap because the state may have changed since the cell was drawn. The new
    // check can bring the row back if the host resolves by then.
    if (const QString host = rowHost(id); FWKHostStateOf(host) == FWKHostState::Unresolvable) {
        Message(this, QStringLiteral("暂不可用"), FWKHostUnavailableText(host) + QStringLiteral("，未打开。"));
        checkHosts();
        return;
    }
    if (id == QLatin1String("feedback")) return showFeedback();
    const QString link = TessaryExternalLink(id);
    if (!link.isEmpty()) {
        QPointer<TessarySettings> self(this);
        // The answer may come after this controller is gone, so the callback holds a QPointer and
        // tests it before showing a message.
        fw::sys::Application::shared().openURL(QUrl(link), [self](bool taken) {
            if (!taken && self) Message(self, QStringLiteral("打开失败"), QStringLiteral("请检查浏览器设置后重试。"));
        });
        return;
    }
    if (id == QLatin1String("license")) return openLicense();
    const auto& pages = TessarySettingsPages();
    if (const auto it = pages.find(id); it != pages.end()) {
        NavigationController* nav = navigationController();
        if (!nav) return;
        // A page factory may return null, in which case nothing is pushed.
        if (ViewController* page = it->second(this)) nav->pushViewController(page, true);
        return;
    }
    if (id == QLatin1String("theme") || id == QLatin1String("font")) choosePreference(id, ip);
}

// Offers the theme names or the font sizes. Picking the third entry stores 2 for the theme but 16
// for the font, matching how cellForRow reads each key.
void TessarySettings::choosePreference(const QString& id, IndexPath ip) {
    const bool theme = id == QLatin1String("theme");
    auto* sheet = new AlertController(QStringLiteral("选择偏好"), QString(), AlertController::Style::ActionSheet);
    const QStringList& options = theme ? themeNames() : fontSizes();
    QPointer<TessarySettings> self(this);
    for (int i = 0; i < options.size(); ++i) {
        const QString option = options[i];
        sheet->addAction(AlertAction(option, AlertAction::Style::Default, [self, theme, i, option] {
            if (!self) return;
            if (theme) ShellSetDefaultsValue(kTheme, i);
            else ShellSetDefaultsValue(kFont, option.toInt());
            // Comes after the value is stored, because the reloaded cells read it back from the
            // defaults.
            ApplyTheme(self);
            self->tableView()->reloadData();
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    if (horizontalSizeClass() == SizeClass::Regular) {
        // The popover needs a cell to point at; without one the sheet keeps its action sheet
        // presentation.
        if (QWidget* cell = tableView()->cellWidget(ip)) {
            sheet->setModalPresentationStyle(ModalPresentationStyle::Popover);
            sheet->popover().sourceView = cell;
            sheet->popover().sourceRect = cell->rect();
        }
    }
    present(sheet, true);
}

void TessarySettings::openLicense() {
    QString text = QStringLiteral("GPL-3.0-or-later；请查看项目开源地址。");
    const QString path = fw::AppPaths::resourcePath(QStringLiteral("Lumbra-LICENSE"), QStringLiteral("txt"));
    if (!path.isEmpty()) {
        const QByteArray bytes = fw::Files::readFile(path);
        // The short notice above stays in place when the resource is missing, unreadable or empty.
        if (!bytes.isEmpty()) text = QString::fromUtf8(bytes);
    }
    if (NavigationController* nav = navigationController())
        nav->pushViewController(FWKHelpTextArticle(QStringLiteral("软件许可证"), text), true);
}

void TessarySettings::viewDidLoad() {
    TableViewController::viewDidLoad();
    ApplyTheme(this);
}

void TessarySettings::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    // Details such as the optimization name may have been changed on a pushed page, so they are
    // read again on every appearance.
    tableView()->reloadData();
    checkHosts();
}

void TessarySettings::checkHosts() {
    // A new link row has to be added to this list as well, or its host is never checked from here.
    for (const char* id : {"feedback", "telegram", "website", "source"}) {
        const QString host = rowHost(QString::fromLatin1(id));
        if (host.isEmpty()) continue;
        const FWKHostState before = FWKHostStateOf(host);
        QPointer<TessarySettings> self(this);
        FWKCheckHost(host, this, [self, before](FWKHostState now) {
            // Reloads only on a change from the state noted before the check. Rebuilding cells
            // does not start another check, so this cannot loop.
            if (self && now != before && self->isViewLoaded()) self->tableView()->reloadData();
        });
    }
}
