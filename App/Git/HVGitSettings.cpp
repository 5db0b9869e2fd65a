/*
 * Builds one table page that serves as the global Git settings, a project's Git settings or a list
 * of service accounts, depending on root and accountsMode. Rows are drawn from three lazily read
 * snapshots of stored preferences, and the change paths drop those snapshots before the table
 * reloads. Switches and most forms end in store, which merges the changed keys into the global or
 * the project record, while accounts are saved and deleted separately. Repository status is
 * fetched on the Git service queue after the page appears and handed back on the main queue, where
 * the upload switch and the authentication menu read it. Both root and accountsMode must be set
 * before the page loads, because titles, headers and row counts follow from them.
 */
#include "App/Git/HVGitSettings.h"

#include "App/Git/FWKGitAutomation.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/HVGitDiff.h"
#include "App/Git/HVGitHubRepositories.h"
#include "App/Git/HVGitKit.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QRegularExpression>
#include <QUrl>

namespace fwk {

using namespace fw::ui;

namespace {

const QString kGitLabWebOrigin = QStringLiteral("https://gitlab.com");

// Shared look of the rows: subtitle style with a disclosure arrow. Callers that show a switch, or
// a row that opens nothing, replace the accessory afterwards.
TableCell Cell(const QString& title, const QString& detail) {
    TableCell c;
    c.style = CellStyle::Subtitle;
    c.text = title;
    c.detail = detail;
    c.textFont = preferredFont(TextStyle::Subheadline);
    c.textLines = 2;
    c.detailLines = 3;
    c.accessory = Accessory::DisclosureIndicator;
    return c;
}

// Maps the first four rows of the autosave section to their preference keys, so row 1 gives
// "afterSave". There is no bounds check: callers must keep row between 0 and 3, and the order must
// match the titles array in cellForRow.
QString OnOffKey(int row) {
    static const char* const keys[] = {"enabled", "afterSave", "afterBuild", "protect"};
    return QString::fromLatin1(keys[row]);
}

}  // namespace

HVGitSettings::HVGitSettings(TableStyle style) : TableViewController(style) {}

HVGitSettings::~HVGitSettings() {
    // The observer is registered in viewDidLoad, so a page that was never loaded has nothing to
    // remove.
    if (observer_) fw::NotificationCenter::defaultCenter().removeObserver(observer_);
}

// An empty root yields the global page, a project folder yields that project's page. The root is
// assigned before the page is returned, so it is in place when viewDidLoad chooses the title and
// header.
HVGitSettings* FWKGitSettingsController(const QString& root) {
    auto* page = new HVGitSettings(TableStyle::InsetGrouped);
    page->root = root;
    return page;
}

// Swaps displayed sections 1 and 2, so authentication appears directly under identity while the
// switch statements keep their own numbering. Displayed 1 becomes logical 2, displayed 2 becomes
// logical 1, and 0, 3 and 4 stay as they are. Every handler that branches on a section must
// convert it here first, or rows and actions drift apart.
int HVGitSettings::logicalSection(int displayed) { return displayed == 1 ? 2 : displayed == 2 ? 1 : displayed; }

// ---- snapshots

QVariantMap HVGitSettings::values() {
    // The optional separates "not read yet" from "read and empty", so an empty result is not
    // fetched again for each cell. With a root the effective settings are read, otherwise the
    // global ones.
    if (!settingsSnapshot)
        settingsSnapshot = root.isEmpty() ? FWKGitPreferences::global() : FWKGitPreferences::effective(root);
    return *settingsSnapshot;
}

// The project's own record, as opposed to the effective values that values() returns. On the
// global page it is an empty map.
QVariantMap HVGitSettings::projectValues() {
    if (!projectSnapshot) projectSnapshot = root.isEmpty() ? QVariantMap() : FWKGitPreferences::project(root);
    return *projectSnapshot;
}

QVariantList HVGitSettings::eventRows() {
    if (!eventSnapshot) eventSnapshot = root.isEmpty() ? QVariantList() : FWKGitPreferences::records(root);
    return *eventSnapshot;
}

// True when a project page shows settings it does not own. The global page never inherits, so its
// rows stay editable.
bool HVGitSettings::inherited() { return !root.isEmpty() && !fw::Flag(projectValues(), "override"); }

// All three snapshots go together, since one save can change the effective values, the project
// record and the inherit state at once. This does not redraw anything; callers that need new cells
// must also reload the table.
void HVGitSettings::invalidateSettingsSnapshot() {
    settingsSnapshot.reset();
    projectSnapshot.reset();
    eventSnapshot.reset();
}

void HVGitSettings::refreshVisibleSettings() {
    invalidateSettingsSnapshot();
    tableView()->reloadData();
}

// Merges the given keys over the stored record and saves the whole record, so keys absent from
// changes keep their values. It starts from the raw project record and not from values(), which
// keeps effective values out of the project record unless a caller passes them in. Returns false
// only when saving a project fails.
bool HVGitSettings::store(const QVariantMap& changes) {
    QVariantMap record = root.isEmpty() ? FWKGitPreferences::global() : FWKGitPreferences::project(root);
    for (auto it = changes.begin(); it != changes.end(); ++it) record.insert(it.key(), it.value());
    if (root.isEmpty()) {
        FWKGitPreferences::saveGlobal(record);
        refreshVisibleSettings();
        return true;
    }
    fw::Error error;
    if (FWKGitPreferences::saveProject(record, root, &error)) {
        refreshVisibleSettings();
        return true;
    }
    // With a form on screen the error is shown inside it. A change made by a switch has no form,
    // so an alert carries the message instead.
    if (HVGitForm* form = PresentedForm(this)) form->failureMessage = error.message;
    else Alert(this, QStringLiteral("设置未保存"), error.message);
    // The refresh is needed on failure too: a switch the user has just flipped is redrawn from the
    // stored value and falls back to its former position.
    refreshVisibleSettings();
    return false;
}

// ---- set-up and appearance

void HVGitSettings::viewDidLoad() {
    Theme(this);
    setTitle(accountsMode ? QStringLiteral("Git 服务账号") : !root.isEmpty() ? QStringLiteral("项目 Git 设置") : QStringLiteral("Git"));
    tableView()->setDataSource(this);
    navigationItem()->setLeftBarButtonItem(Icon(QStringLiteral("chevron.left"), QStringLiteral("返回上一级"), [this] { backOneLevel(); }));
    if (accountsMode)
        tableView()->setTableHeaderView(GitGuide(QStringLiteral("登录你的 Git 服务"),
                                                 {QStringLiteral("添加 GitHub、Gitee 等服务账号，PAT 保存到钥匙串"),
                                                  QStringLiteral("默认账号可供多个项目继承，仓库地址在项目内填写")}));
    else if (!root.isEmpty())
        tableView()->setTableHeaderView(GitGuide(QStringLiteral("此项目的 Git 偏好"),
                                                 {QStringLiteral("默认继承全局身份与账号，通常无需重复填写"),
                                                  QStringLiteral("仓库地址和远端目标分支在源代码管理主页设置")}));
    else
        tableView()->setTableHeaderView(GitGuide(QStringLiteral("配置一次，各项目共用"),
                                                 {QStringLiteral("填写提交者姓名、邮箱：显示在版本记录中"),
                                                  QStringLiteral("添加服务账号与 PAT：用于连接私有仓库和上传"),
                                                  QStringLiteral("进入项目连接仓库，保存版本后再同步")}));
    // The accounts page is tested first because its root is empty as well; otherwise it would get
    // the quick setup button. A project page gets no right button here.
    if (accountsMode)
        navigationItem()->setRightBarButtonItem(Icon(QStringLiteral("questionmark.circle"), QStringLiteral("如何获取 PAT"), [this] { patGuide(); }));
    else if (root.isEmpty())
        navigationItem()->setRightBarButtonItem(Icon(QStringLiteral("wand.and.stars"), QStringLiteral("快速设置 Git"), [this] { quickSetup(); }));
    QPointer<HVGitSettings> self(this);
    observer_ = fw::NotificationCenter::defaultCenter().addObserver(
        kFWKGitArchiveChanged, QVariant(), fw::NotificationCenter::Delivery::Main, [self](const fw::Notification& n) {
            // The notification names the project whose archives changed in its object. Pages for
            // other projects ignore it, and so do the global and accounts pages, whose root is
            // empty.
            if (self && !self->root.isEmpty() && n.object.toString() == self->root) {
                self->invalidateSettingsSnapshot();
                self->tableView()->reloadData();
            }
        });
}

void HVGitSettings::viewDidLayoutSubviews() {
    FitGitGuide(tableView());
    GitEnableLinks(tableView()->tableHeaderView());
}

// Settings may have changed on a page pushed above this one, so the cached values are dropped
// before the page is shown again.
void HVGitSettings::viewWillAppear(bool animated) {
    invalidateSettingsSnapshot();
    TableViewController::viewWillAppear(animated);
}

void HVGitSettings::viewDidAppear(bool) {
    // The first appearance needs no extra reload. On later ones the reload picks up changes made
    // elsewhere, for example the account count after returning from the accounts page.
    if (settingsAppeared) tableView()->reloadData();
    settingsAppeared = true;
    if (root.isEmpty()) return;
    QPointer<HVGitSettings> self(this);
    const QString folder = root;
    // Status is read on the service queue to keep the interface responsive, and the result is
    // assigned on the main queue, where the menu and the switch handler read it. While the read is
    // pending, or after it failed, repository holds no value and those readers fall back to an
    // empty map, as if no remote were configured.
    FWKGitService::queue().async([self, folder] {
        FWKGitService service(folder);
        fw::Error error;
        const std::optional<QVariantMap> status = service.status(&error);
        fw::DispatchQueue::main().async([self, status] {
            if (self) self->repository = status;
        });
    });
}

void HVGitSettings::backOneLevel() {
    NavigationController* nav = navigationController();
    // Pops only while this page is on top, so a second tap during the transition does not also
    // close the page beneath it.
    if (nav && nav->topViewController() == this) nav->popViewController(true);
}

void HVGitSettings::patGuide() {
    if (NavigationController* nav = navigationController()) nav->pushViewController(FWKGitPATGuideController(), true);
}

// ---- data source

int HVGitSettings::numberOfSections(TableView*) { return accountsMode ? 1 : 5; }

int HVGitSettings::numberOfRows(TableView*, int section) {
    // One row more than there are accounts: the last row adds a new one.
    if (accountsMode) return int(FWKGitPreferences::accounts().size()) + 1;
    switch (logicalSection(section)) {
    // A project has the inherit switch as an extra first row, which moves name and email down by
    // one compared with the global page.
    case 0: return root.isEmpty() ? 2 : 3;
    case 1: return 7;
    // At least one row is kept for the placeholder text: no events give 1 row, 7 events give 7.
    case 4: return root.isEmpty() ? 1 : std::max(1, int(eventRows().size()));
    default: return 1;
    }
}

QString HVGitSettings::titleForHeader(TableView*, int section) {
    if (accountsMode) return QStringLiteral("按服务和账号管理");
    // Indexed by logical section, so the order here must follow the case numbers and not the order
    // on screen.
    static const char* const headers[] = {"提交者与配置来源", "自动保存本机版本", "认证", "自动上传", "存档记录"};
    return QString::fromUtf8(headers[logicalSection(section)]);
}

QString HVGitSettings::titleForFooter(TableView*, int section) {
    if (accountsMode)
        return QStringLiteral("PAT 仅存本机钥匙串，设备解锁后可用，不写入项目或提交。每个 HTTPS 服务最多选一个默认账号；也可按仓库单独绑定。左滑删除账号。");
    switch (logicalSection(section)) {
    case 0:
        return root.isEmpty() ? QStringLiteral("新项目默认继承此处身份和自动存档配置。")
                              : QStringLiteral("当前来源：%1。仓库地址、当前分支和上游分支在项目源代码管理中设置。").arg(fw::Str(values(), "source"));
    case 1:
        return QStringLiteral("编辑器本身会保存文件；这里另外保留可恢复的历史版本。连续编辑合并为一次存档，遵循忽略规则。有待手动保存的已选文件或冲突时暂停。");
    case 2:
        return QStringLiteral("账号用于登录；默认账号可供同服务的项目共用。项目单独绑定账号时，会显示实际使用的账号。PAT 存钥匙串。");
    case 3:
        return QStringLiteral("自动保存仅在电脑留下历史。开启自动上传后，新的自动版本会上传到本项目确认的仓库和分支；需先开启自动保存。失败保留本机版本，不频繁重试。仅在前台或系统允许的时间内执行，关闭 App 后不持续运行。");
    default:
        return QStringLiteral("保留最近 100 条结果。点击有提交编号的记录查看与当前工作区的差异；项目源代码管理 → 提交历史包含保护存档。");
    }
}

TableCell HVGitSettings::cellForRow(TableView*, IndexPath ip) {
    QPointer<HVGitSettings> self(this);
    if (accountsMode) {
        const QVariantList accounts = FWKGitPreferences::accounts();
        // The index just past the last account is the add row. This check has to come before
        // accounts[ip.row], which would otherwise read beyond the list.
        if (ip.row >= accounts.size()) {
            TableCell c = Cell(QStringLiteral("添加服务账号"), QString());
            c.symbol = QStringLiteral("person.crop.circle.badge.plus");
            return c;
        }
        const QVariantMap account = accounts[ip.row].toMap();
        const bool isDefault = fw::Flag(account, "default");
        TableCell c = Cell(fw::Str(account, "username"),
                           fw::Str(account, "origin") + (isDefault ? QStringLiteral(" · 服务默认账号") : QString()));
        c.symbol = QStringLiteral("key.horizontal");
        c.accessory = Accessory::None;  // the switch takes the accessory's place
        c.switchOn = isDefault;
        c.accessibilityLabel = QStringLiteral("服务默认账号 ") + fw::Str(account, "username");
        c.accessibilityIdentifier = fw::Str(account, "id");
        // The handler keeps the account's id instead of its row number, so it still addresses the
        // right account if the list has changed since the cell was built.
        const QString id = fw::Str(account, "id");
        c.onSwitch = [self, id](bool on) {
            if (self) self->defaultAccount(id, on);
        };
        return c;
    }
    const QVariantMap v = values();
    const bool project = !root.isEmpty();
    const bool inherit = inherited();
    // Builds a row whose switch reports to toggle. The key serves as both the accessibility
    // identifier and the argument for toggle, so it must be a preference key or the special word
    // "inherit".
    auto switchCell = [&](const QString& title, const QString& key, bool on, const QString& detail = {}) {
        TableCell c = Cell(title, detail);
        c.accessory = Accessory::None;
        c.switchOn = on;
        c.accessibilityLabel = title;
        c.accessibilityIdentifier = key;
        c.onSwitch = [self, key](bool state) {
            if (self) self->toggle(key, state);
        };
        return c;
    };
    switch (logicalSection(ip.section)) {
    case 0: {
        if (project && ip.row == 0) return switchCell(QStringLiteral("继承全局配置"), QStringLiteral("inherit"), inherit);
        // Row of the email field: 2 in a project, 1 on the global page. The row before it is the
        // name.
        const bool email = ip.row == (project ? 2 : 1);
        const QString value = fw::Str(v, email ? "email" : "name");
        TableCell c = Cell(email ? QStringLiteral("提交者邮箱") : QStringLiteral("提交者姓名"),
                           QStringLiteral("%1 · %2").arg(value.isEmpty() ? QStringLiteral("未填写") : value,
                                                         project ? fw::Str(v, "source") : QStringLiteral("全局配置")));
        if (inherit) c.textColor = Color::secondaryLabel();
        return c;
    }
    case 1: {
        static const char* const titles[] = {"自动保存本机版本", "编辑保存后自动存档", "构建成功后自动存档", "修复 / 恢复前保留备份"};
        if (ip.row < 4) {
            TableCell c = switchCell(QString::fromUtf8(titles[ip.row]), OnOffKey(ip.row), fw::Flag(v, OnOffKey(ip.row)));
            // While the project inherits, the switches still show the effective values but are
            // locked, as a change would belong to the global settings.
            c.switchEnabled = !inherit;
            return c;
        }
        if (ip.row == 4)
            return Cell(QStringLiteral("停止编辑后等待"), QStringLiteral("%1 秒（5～3600）").arg(v.value("delay").toString()));
        if (ip.row == 5) return Cell(QStringLiteral("自动版本说明"), fw::Str(v, "template"));
        return Cell(QStringLiteral("自动保存哪些文件"), QStringLiteral("不提交暂存内容，不产生空提交"));
    }
    case 2: {
        if (!project)
            return Cell(QStringLiteral("Git 服务与账号"),
                        QStringLiteral("%1 个账号 · PAT 存钥匙串").arg(FWKGitPreferences::accounts().size()));
        const QVariantMap pv = projectValues();
        QString detail;
        const QString mode = fw::Str(pv, "authMode");
        // A record without the key differs from one that explicitly says "inherit", so the missing
        // key is tested first and gets its own wording.
        if (!pv.contains("authMode")) detail = QStringLiteral("继承服务默认账号（兼容原仓库 PAT）");
        else if (mode == QStringLiteral("inherit")) detail = QStringLiteral("继承服务默认账号");
        else if (mode == QStringLiteral("none")) detail = QStringLiteral("不使用认证");
        else if (mode == QStringLiteral("repository")) detail = QStringLiteral("仓库单独 PAT");
        else detail = QStringLiteral("绑定服务账号");
        // Replaces the general text with the service and user name of the bound account. If that
        // account has since been deleted no id matches, and the general text remains.
        if (mode == QStringLiteral("account"))
            for (const QVariant& a : FWKGitPreferences::accounts())
                if (fw::Str(a.toMap(), "id") == fw::Str(pv, "account"))
                    detail = QStringLiteral("%1 · %2").arg(fw::Str(a.toMap(), "origin"), fw::Str(a.toMap(), "username"));
        return Cell(QStringLiteral("当前仓库认证方案"), detail);
    }
    case 3:
        if (!project) return Cell(QStringLiteral("在各项目开启自动上传"), QStringLiteral("本机提交与远程上传分开设置"));
        return switchCell(QStringLiteral("自动上传到远程仓库"), QStringLiteral("push"), fw::Flag(v, "push"),
                          QStringLiteral("%1 → %2").arg(fw::Str(v, "pushURL"), fw::Str(v, "pushBranch")));
    default: {
        const QVariantList events = eventRows();
        if (events.isEmpty()) {
            TableCell c = Cell(project ? QStringLiteral("暂无自动存档") : QStringLiteral("在项目 Git 设置查看存档结果"), QString());
            c.accessory = Accessory::None;
            return c;
        }
        // value() returns an invalid variant for a row outside the list, which turns into an empty
        // map instead of an out-of-range access.
        const QVariantMap e = events.value(ip.row).toMap();
        const QString status = fw::Str(e, "status");
        const QString label = status == QStringLiteral("committed")
                                  ? (fw::Flag(e, "protection") ? QStringLiteral("保护存档") : QStringLiteral("本地提交成功"))
                              : status == QStringLiteral("unchanged") ? QStringLiteral("没有变化")
                                                                      : QStringLiteral("自动存档暂停");
        // The detail grows by a line for the upload result and another for extra detail, where
        // present. Together with the message that makes three parts, matching the three detail
        // lines that Cell allows.
        QString detail = fw::Str(e, "message");
        if (e.contains("push"))
            detail += QLatin1Char('\n') + (fw::Str(e, "push") == QStringLiteral("failed") ? QStringLiteral("推送失败，本地提交已保留")
                                                                                         : fw::Str(e, "push"));
        if (e.contains("detail")) detail += QLatin1Char('\n') + fw::Str(e, "detail");
        TableCell c = Cell(QStringLiteral("%1 · %2").arg(label, GitDateText(fw::Num(e, "date"), true)), detail);
        c.symbol = status == QStringLiteral("committed") ? QStringLiteral("checkmark.circle") : QStringLiteral("info.circle");
        c.imageTint = status == QStringLiteral("committed") ? Color::systemGreen() : Color::systemOrange();
        // An event without a commit id has nothing to compare, and didSelectRow ignores it too, so
        // the arrow is removed.
        if (fw::Str(e, "id").isEmpty()) c.accessory = Accessory::None;
        return c;
    }
    }
}

void HVGitSettings::willDisplayCell(TableView*, QWidget* cell, IndexPath) { GitEnableLinks(cell); }

// ---- switches

void HVGitSettings::toggle(const QString& key, bool on) {
    if (key == QStringLiteral("inherit")) {
        if (on) {
            // Only the flag is changed; the project's other stored keys stay in its record.
            store({{"override", false}});
        } else {
            // Leaving inheritance copies the effective values into the project, so it starts out
            // with the settings the user was just looking at. The source label and the upload keys
            // are left out: upload needs its own confirmation, and since store merges, any upload
            // keys already in the project record are untouched.
            QVariantMap copy = values();
            for (const char* k : {"source", "push", "pushURL", "pushBranch"}) copy.remove(QString::fromLatin1(k));
            copy.insert("override", true);
            store(copy);
        }
        return;
    }
    if (key == QStringLiteral("push") && on) {
        refreshVisibleSettings();  // the switch stays off until confirmed
        // Upload sends versions created by autosave, so it cannot be turned on while autosave is
        // off. The effective value is used, which lets an inherited global setting satisfy the
        // condition.
        if (!fw::Flag(values(), "enabled")) {
            Alert(this, QStringLiteral("先开启自动保存本机版本"),
                  QStringLiteral("自动上传发送的是新生成的自动版本。请先开启自动保存；若当前继承全局设置，可在软件设置 → Git 开启，或关闭继承后为此项目单独设置。"));
            return;
        }
        const QVariantMap repo = repository.value_or(QVariantMap());
        const QString url = fw::Str(repo, "pushURL");
        // A configured push target wins over the current branch: an empty target with branch
        // "main" gives "main". The name "HEAD" is refused below because it does not identify a
        // branch to upload to.
        const QString branch = fw::Str(repo, "pushTarget").isEmpty() ? fw::Str(repo, "branch") : fw::Str(repo, "pushTarget");
        if (url.isEmpty() || branch.isEmpty() || branch == QStringLiteral("HEAD")) {
            Alert(this, QStringLiteral("请先配置仓库"), QStringLiteral("请先连接此项目的仓库，保存一个本机版本，再开启自动上传。"));
            return;
        }
        QPointer<HVGitSettings> self(this);
        Confirm(this, QStringLiteral("开启自动上传？"),
                QStringLiteral("自动存档将上传至：\n%1\n分支：%2\n只推送新建的普通存档，不推送保护引用。").arg(url, branch), [self, url, branch] {
                    if (!self) return;
                    // The address and branch shown in the dialog are saved together with the
                    // switch, so what gets stored is exactly what the user agreed to. The
                    // confirmation is recorded only after that save succeeded, and the second
                    // refresh is needed because store had already redrawn the page before the
                    // confirmation existed.
                    if (self->store({{"push", true}, {"pushURL", url}, {"pushBranch", branch}})) {
                        FWKGitPreferences::confirmPushURL(url, branch, self->root);
                        self->refreshVisibleSettings();
                    }
                });
        return;
    }
    store({{key, on}});
}

// Rewrites the default flag of one account and passes no new token. The list is reloaded whether
// or not the save worked, so the switches show what is actually stored.
void HVGitSettings::defaultAccount(const QString& accountID, bool on) {
    for (const QVariant& a : FWKGitPreferences::accounts()) {
        QVariantMap account = a.toMap();
        if (fw::Str(account, "id") != accountID) continue;
        account.insert("default", on);
        fw::Error error;
        if (!FWKGitPreferences::saveAccount(account, QString(), &error)) Alert(this, QStringLiteral("设置未保存"), error.message);
        break;
    }
    refreshVisibleSettings();
}

// ---- accounts

void HVGitSettings::editAccount(const QVariantMap* account) {
    if (account) {
        editAccount(account, fw::Str(*account, "origin"));
        return;
    }
    auto* sheet = new AlertController(QStringLiteral("添加 Git 服务账号"), QString(), AlertController::Style::ActionSheet);
    QPointer<HVGitSettings> self(this);
    for (const QString& origin : {kGitHubWebOrigin, kGiteeWebOrigin, kGitLabWebOrigin, QString()}) {
        const QString title = origin.isEmpty() ? QStringLiteral("其他 HTTPS 服务") : QUrl(origin).host();
        sheet->addAction(AlertAction(title, AlertAction::Style::Default, [self, origin] {
            if (self) self->editAccount(nullptr, origin);
        }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    sheet->popover().sourceView = view();
    sheet->popover().sourceRect = QRect(view()->width() / 2, 150, 1, 1);
    present(sheet, true);
}

void HVGitSettings::editAccount(const QVariantMap* account, const QString& origin) {
    // Copied by value because the form submits later, when the caller's map, a local in
    // didSelectRow, no longer exists.
    const QVariantMap base = account ? *account : QVariantMap();
    QPointer<HVGitSettings> self(this);
    Form(this, account ? QStringLiteral("编辑服务账号") : QStringLiteral("添加服务账号"),
         {Field(QStringLiteral("HTTPS 服务地址"), account ? fw::Str(base, "origin") : origin),
          Field(QStringLiteral("账号用户名"), fw::Str(base, "username")), PATField(account ? &base : nullptr)},
         QStringLiteral("用户名会显示已保存的内容。令牌仅显示保存状态，留空保留原令牌；填写新令牌则替换。同一服务可添加多个账号，每个项目可选择账号。"),
         [self, base](const QStringList& values) {
             if (!self) return false;
             // Starting from the saved record keeps its id and default flag when an account is
             // edited. Only the address and user name are overwritten.
             QVariantMap record = base;
             record.insert("origin", values.value(0));
             record.insert("username", values.value(1));
             // A record with no default flag, such as a new account, becomes the default only if
             // its service has none yet. The typed address is normalized before comparing: with no
             // default for that service the flag is 1, with one already set it is 0.
             if (!record.contains("default")) {
                 const QString normalized = FWKGitPreferences::origin(values.value(0));
                 bool hasDefault = false;
                 for (const QVariant& a : FWKGitPreferences::accounts())
                     if (fw::Str(a.toMap(), "origin") == normalized && fw::Flag(a.toMap(), "default")) hasDefault = true;
                 record.insert("default", hasDefault ? 0 : 1);
             }
             fw::Error error;
             if (!FWKGitPreferences::saveAccount(record, values.value(2), &error)) {
                 if (HVGitForm* form = PresentedForm(self)) form->failureMessage = error.message;
                 return false;
             }
             // A plain reload is enough here, since the accounts are read anew for each cell and
             // are not part of the snapshots.
             self->tableView()->reloadData();
             return true;
         });
}

SwipeConfiguration HVGitSettings::trailingActions(TableView*, IndexPath ip) {
    SwipeConfiguration config;
    // A full swipe must not trigger deletion; the button has to be tapped and the dialog
    // confirmed.
    config.performsFirstActionWithFullSwipe = false;
    if (!accountsMode) return config;
    const QVariantList accounts = FWKGitPreferences::accounts();
    if (ip.row >= accounts.size()) return config;
    const QString id = fw::Str(accounts[ip.row].toMap(), "id");
    QPointer<HVGitSettings> self(this);
    RowAction remove;
    remove.title = QStringLiteral("删除");
    remove.style = RowAction::Style::Destructive;
    remove.handler = [self, id](std::function<void(bool)> done) {
        // The swipe is completed at once, before the confirmation, so the row closes whatever the
        // user then decides.
        if (done) done(true);
        if (!self) return;
        Confirm(self, QStringLiteral("删除此 Git 账号？"),
                QStringLiteral("将删除本机钥匙串 PAT。绑定此账号的仓库需重新选择认证，不会自动切换到其他账号。"), [self, id] {
                    // Once confirmed, the deletion goes ahead even if the page has been closed;
                    // only the reload depends on the page still being there.
                    FWKGitPreferences::deleteAccount(id);
                    if (self) self->tableView()->reloadData();
                });
    };
    config.actions.push_back(remove);
    return config;
}

// ---- authentication menu

void HVGitSettings::authMenu(QWidget* cell) {
    const QString remote = fw::Str(repository.value_or(QVariantMap()), "remote");
    auto* sheet = new AlertController(QStringLiteral("仓库认证"), remote, AlertController::Style::ActionSheet);
    // The key derived from the remote is saved as authURL with each choice, recording which
    // repository the choice was made for. The remote comes from the last status read and is empty
    // until that has arrived.
    const QString key = FWKGitPreferences::repositoryKey(remote);
    QPointer<HVGitSettings> self(this);
    for (const auto& mode : {QPair<QString, QString>{QStringLiteral("继承服务默认账号"), QStringLiteral("inherit")},
                             QPair<QString, QString>{QStringLiteral("不使用认证"), QStringLiteral("none")},
                             QPair<QString, QString>{QStringLiteral("使用此仓库单独保存的 PAT"), QStringLiteral("repository")}}) {
        const QString value = mode.second;
        sheet->addAction(AlertAction(mode.first, AlertAction::Style::Default, [self, value, key] {
            if (self) self->store({{"authMode", value}, {"authURL", key}});
        }));
    }
    const QString origin = FWKGitPreferences::origin(remote);
    for (const QVariant& a : FWKGitPreferences::accounts()) {
        const QVariantMap account = a.toMap();
        // Only accounts of the same service as the remote can be bound. With no recognizable
        // origin none are listed, leaving the three general modes.
        if (origin.isEmpty() || fw::Str(account, "origin") != origin) continue;
        const QString id = fw::Str(account, "id");
        sheet->addAction(AlertAction(QStringLiteral("绑定 %1").arg(fw::Str(account, "username")), AlertAction::Style::Default,
                                     [self, id, key] {
                                         if (self) self->store({{"authMode", QStringLiteral("account")}, {"account", id}, {"authURL", key}});
                                     }));
    }
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    if (cell) sheet->popover().sourceView = cell;
    present(sheet, true);
}

// ---- quick setup

void HVGitSettings::quickSetup() {
    auto* sheet = new AlertController(QStringLiteral("快速设置 Git 服务"), QStringLiteral("选择服务，账号与 PAT 按服务分别保存。"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVGitSettings> self(this);
    for (const QString& origin : {kGitHubWebOrigin, kGiteeWebOrigin})
        sheet->addAction(AlertAction(origin.contains(QStringLiteral("gitee")) ? QStringLiteral("Gitee") : QStringLiteral("GitHub"),
                                     AlertAction::Style::Default, [self, origin] {
                                         if (self) self->quickSetupForOrigin(origin);
                                     }));
    sheet->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    const auto items = navigationItem()->rightBarButtonItems();
    if (!items.isEmpty()) sheet->popover().barButtonItem = items.last();
    present(sheet, true);
}

// One form that saves both a service account and the global committer identity. The fields are
// prefilled from what is already stored for the chosen service.
void HVGitSettings::quickSetupForOrigin(const QString& origin) {
    const QString service = origin == kGiteeWebOrigin ? QStringLiteral("Gitee") : QStringLiteral("GitHub");
    QVariantList same;
    for (const QVariant& a : FWKGitPreferences::accounts())
        if (fw::Str(a.toMap(), "origin") == origin) same << a;
    std::optional<QVariantMap> chosen;
    // Prefers the default account, otherwise takes the account if the service has exactly one.
    // With two accounts and no default, the user name starts blank rather than guessing between
    // them.
    for (const QVariant& a : same)
        if (fw::Flag(a.toMap(), "default")) chosen = a.toMap();
    if (!chosen && same.size() == 1) chosen = same.first().toMap();
    const QVariantMap global = FWKGitPreferences::global();
    QPointer<HVGitSettings> self(this);
    Form(this, QStringLiteral("%1 账号与身份").arg(service),
         {Field(QStringLiteral("版本记录中的姓名"), fw::Str(global, "name")), Field(QStringLiteral("版本记录中的邮箱"), fw::Str(global, "email")),
          Field(service + QStringLiteral(" 用户名"), chosen ? fw::Str(*chosen, "username") : QString()),
          PATField(chosen ? &*chosen : nullptr)},
         QStringLiteral("已保存的用户名会回显。令牌不回显原文，显示“已保存”表示钥匙串中仍有令牌；留空保存会保留。各项目共用服务账号，仓库仍各自选择。"),
         [self, origin](const QStringList& values) {
             if (!self) return false;
             const QString name = values.value(0), email = values.value(1), user = values.value(2), token = values.value(3);
             if (name.isEmpty() || !email.contains(QLatin1Char('@')) || user.isEmpty()) return false;
             QVariantMap record;
             // Matching on service and user name updates an existing account instead of adding a
             // duplicate. A user name not yet stored starts from an empty record, even if the form
             // was prefilled from another account.
             for (const QVariant& a : FWKGitPreferences::accounts())
                 if (fw::Str(a.toMap(), "origin") == origin && fw::Str(a.toMap(), "username") == user) record = a.toMap();
             record.insert("origin", origin);
             record.insert("username", user);
             record.insert("default", true);
             fw::Error error;
             // The account is saved before the identity, so if this step fails the global name and
             // email stay unchanged.
             if (!FWKGitPreferences::saveAccount(record, token, &error)) {
                 if (HVGitForm* form = PresentedForm(self)) form->failureMessage = error.message;
                 return false;
             }
             QVariantMap settings = FWKGitPreferences::global();
             settings.insert("name", name);
             settings.insert("email", email);
             FWKGitPreferences::saveGlobal(settings);
             self->invalidateSettingsSnapshot();
             self->tableView()->reloadData();
             return true;
         });
}

// ---- row actions

void HVGitSettings::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    if (accountsMode) {
        const QVariantList accounts = FWKGitPreferences::accounts();
        if (ip.row < accounts.size()) {
            const QVariantMap account = accounts[ip.row].toMap();
            editAccount(&account);
        } else {
            editAccount(nullptr);
        }
        return;
    }
    const bool project = !root.isEmpty();
    const bool inherit = inherited();
    QPointer<HVGitSettings> self(this);
    switch (logicalSection(ip.section)) {
    case 0: {
        // The inherit row reacts only through its switch, and must be skipped before the inherit
        // check so that a tap on it brings no alert.
        if (project && ip.row == 0) return;
        if (inherit) {
            Alert(this, QStringLiteral("当前继承全局配置"), QStringLiteral("关闭继承后可填写项目身份；或在软件设置 → Git 修改全局身份。"));
            return;
        }
        const QVariantMap v = values();
        Form(this, QStringLiteral("提交者身份"), {Field(QStringLiteral("姓名"), fw::Str(v, "name")), Field(QStringLiteral("邮箱"), fw::Str(v, "email"))},
             QStringLiteral("姓名和邮箱显示在版本记录里，不用于登录。Git 服务账号与 PAT 请到“Git 服务与账号”填写。"), [self](const QStringList& values) {
                 if (!self || values.value(0).isEmpty() || !values.value(1).contains(QLatin1Char('@'))) return false;
                 return self->store({{"name", values.value(0)}, {"email", values.value(1)}});
             });
        return;
    }
    case 1: {
        if (ip.row < 4) return;
        // The explanation of what is archived comes before the inherit check, so it can be read
        // even when the settings are locked.
        if (ip.row == 6) {
            Alert(this, QStringLiteral("自动存档范围"),
                  QStringLiteral("存档包含所有未被忽略且未被安全排除的工作文件，包括新增与删除。遵循 .gitignore；排除构建产物、缓存、临时文件和常见密钥文件。暂存区有任何修改、合并冲突、变基或分离 HEAD 时暂停，不动用户暂存内容。保护存档使用独立引用，保留 HEAD 和暂存区。仅在前台或系统允许的执行时间内运行，App 关闭后不持续运行。"));
            return;
        }
        if (inherit) {
            Alert(this, QStringLiteral("当前继承全局配置"), QStringLiteral("请修改全局配置，或先关闭继承。"));
            return;
        }
        const QVariantMap v = values();
        if (ip.row == 4) {
            Form(this, QStringLiteral("等待时间"), {Field(QStringLiteral("秒数"), v.value("delay").toString())},
                 QStringLiteral("保存实际文件后重新计时，连续编辑合并成一次提交。范围 5～3600 秒。"), [self](const QStringList& values) {
                     // Accepts plain digits with an optional decimal part, so signs, exponents and
                     // blanks are refused before conversion. "30" is stored as 30.0, "4.9" matches
                     // but fails the lower limit, and "1e3" does not match at all. Both 5 and 3600
                     // are allowed.
                     static const QRegularExpression number(QStringLiteral("^[0-9]+(\\.[0-9]+)?$"));
                     const QString text = values.value(0);
                     if (!self || !number.match(text).hasMatch()) return false;
                     const double seconds = text.toDouble();
                     if (seconds < 5 || seconds > 3600) return false;
                     return self->store({{"delay", seconds}});
                 });
        } else {
            Form(this, QStringLiteral("提交说明模板"), {Field(QStringLiteral("模板"), fw::Str(v, "template"))},
                 QStringLiteral("支持 {project} 项目目录名、{trigger} 触发原因、{date} 本机时间。"), [self](const QStringList& values) {
                     if (!self || values.value(0).isEmpty()) return false;
                     return self->store({{"template", values.value(0)}});
                 });
        }
        return;
    }
    case 2:
        if (project) {
            authMenu(table->cellWidget(ip));
        } else if (NavigationController* nav = navigationController()) {
            auto* accounts = new HVGitSettings(TableStyle::InsetGrouped);
            // Must be set before the push, because the page's title, header and buttons are chosen
            // from it on loading. Its root stays empty.
            accounts->accountsMode = true;
            nav->pushViewController(accounts, true);
        }
        return;
    case 3:
        if (!project)
            Alert(this, QStringLiteral("自动上传在项目内开启"),
                  QStringLiteral("进入项目 → 项目版本与远程仓库 → 自动保存与自动上传，确认仓库地址和分支后开启。不同项目可分别设置。"));
        return;
    default: {
        if (!project) return;
        // On the placeholder row the list is empty, so value() yields an empty map, the id is
        // empty and nothing opens.
        const QVariantMap event = eventRows().value(ip.row).toMap();
        if (!fw::Str(event, "id").isEmpty()) showEventDiff(event);
    }
    }
}

// Compares an archived commit with the current working folder. The diff is computed on the service
// queue and shown from the main queue, where the pages and alerts are created. The folder is
// copied beforehand, so the background work does not read the page's fields.
void HVGitSettings::showEventDiff(const QVariantMap& event) {
    const QString id = fw::Str(event, "id");
    const QString folder = root;
    Ref<HVGitSettings> keep(this);
    FWKGitService::queue().async([keep, id, folder] {
        FWKGitService service(folder);
        fw::Error error;
        const std::optional<QString> patch = service.diff(QString(), id, false, &error);
        fw::DispatchQueue::main().async([keep, id, patch, error] {
            if (!keep) return;
            // No value means the diff could not be read, and the error captured along with it
            // supplies the message.
            if (!patch) {
                Alert(keep, QStringLiteral("差异读取失败"), error.message);
                return;
            }
            auto* page = new HVGitDiff;
            page->setTitle(QStringLiteral("存档与工作区"));
            page->content = QStringLiteral("版本：%1\n红色：存档；绿色：当前工作区\n\n%2").arg(id, *patch);
            if (NavigationController* nav = keep->navigationController()) nav->pushViewController(page, true);
        });
    });
}

}  // namespace fwk
