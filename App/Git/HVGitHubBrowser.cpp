/*
 * Lists an account's repositories in a searchable table and reports the chosen or newly created
 * one through connect. The client's replies are moved to the main queue before they touch the
 * page; they fill repositories, from which updateSearchResults derives filtered, the list the
 * table reads. Picking a row and creating a repository both end in connectRepository, which pops
 * the page and then calls connect. The account must be set before the view loads, because the
 * client is made from its origin there.
 */
#include "App/Git/HVGitHubBrowser.h"

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/HVGitKit.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Style.h"

#include <QLocale>

namespace fwk {

using namespace fw::ui;

HVGitHubBrowser::HVGitHubBrowser(TableStyle style) : TableViewController(style) {}

// Looks the token up again on each call instead of keeping it in the page, so a token updated in
// the meantime is used by the next request. The lookup address is built from the account's origin
// and id: id 7 gives the origin followed by "/.holvane-account/7".
QString HVGitHubBrowser::token() const {
    return fw::Str(FWKGitService::credentialForURL(
                       QStringLiteral("%1/.holvane-account/%2").arg(fw::Str(account, "origin"), fw::Str(account, "id"))),
                   "token");
}

void HVGitHubBrowser::viewDidLoad() {
    Theme(this);
    // Only the services this client knows: an account of any other host
    // never has its token sent to GitHub or Gitee.
    client = HVGitHubRepositories::create(fw::Str(account, "origin"));
    tableView()->setDataSource(this);
    // Without a client the page ends here, with a label and no search field or buttons. The table
    // stays empty because filtered is never filled.
    if (!client) {
        setTitle(QStringLiteral("选择仓库"));
        auto* label = new Label(QStringLiteral("无法列出 %1 的仓库：仅支持 GitHub 与 Gitee 账号。\n请在该服务网站复制仓库地址后手动连接。")
                                    .arg(fw::Str(account, "origin")));
        label->setObjectName(QStringLiteral("unsupported-service"));
        label->setNumberOfLines(0);
        label->setTextColor(Color::secondaryLabel());
        label->setAlignment(Qt::AlignCenter);
        tableView()->setBackgroundView(label);
        return;
    }
    setTitle(QStringLiteral("选择 %1 仓库").arg(client->serviceName()));
    search = new SearchController(this);
    search->searchBar()->setPlaceholderText(QStringLiteral("搜索仓库名称"));
    search->onUpdate = [this](SearchController*) { updateSearchResults(); };
    navigationItem()->setSearchController(search);
    setDefinesPresentationContext(true);
    navigationItem()->setRightBarButtonItems(
        {Icon(QStringLiteral("plus"), QStringLiteral("创建私有仓库"), [this] { create(); }),
         Icon(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新仓库"), [this] { loadRepositories(); })});
    tableView()->setTableHeaderView(
        GitGuide(QStringLiteral("选择仓库，直接连接"),
                 {QStringLiteral("账号：%1 · 复用已保存的 PAT").arg(fw::Str(account, "username")),
                  QStringLiteral("右上角 + 可创建个人私有仓库；不会自动上传文件")}));
    loadRepositories();
}

void HVGitHubBrowser::viewDidLayoutSubviews() {
    FitGitGuide(tableView());
    GitEnableLinks(tableView()->tableHeaderView());
}

// Marks a request as running. The busy flag makes loadRepositories return early, and disabling the
// buttons and the table keeps a second creation or a row choice from starting meanwhile.
void HVGitHubBrowser::setWorking(bool working) {
    busy = working;
    for (BarButtonItem* item : navigationItem()->rightBarButtonItems()) item->setEnabled(!working);
    tableView()->setEnabled(!working);
}

void HVGitHubBrowser::loadRepositories() {
    if (busy || !client) return;
    setWorking(true);
    auto* spinner = new ActivityIndicator(ActivityIndicator::Size::Medium);
    spinner->startAnimating();
    tableView()->setBackgroundView(spinner);
    // The page may be closed before the reply comes, so the closures hold a weak pointer and test
    // it after the move to the main queue, where widgets may be touched.
    QPointer<HVGitHubBrowser> self(this);
    client->listWithToken(token(), [self](fw::Result<QVariantList> result) {
        fw::DispatchQueue::main().async([self, result] {
            if (!self) return;
            // Done before the result is examined, so the page becomes usable again after a failure
            // too. A failed refresh leaves the earlier repositories and rows in place.
            self->setWorking(false);
            if (!result) {
                self->tableView()->setBackgroundView(nullptr);
                Alert(self, QStringLiteral("获取仓库未完成"), result.error().message);
                return;
            }
            self->repositories = result.value();
            self->updateSearchResults();
        });
    });
}

// Rebuilds filtered in the order of repositories; an empty query keeps each entry, and case is
// ignored. The table is reloaded last, since its row count and cells come from filtered.
void HVGitHubBrowser::updateSearchResults() {
    const QString query = search ? search->text() : QString();
    filtered.clear();
    for (const QVariant& r : repositories)
        if (query.isEmpty() || fw::Str(r.toMap(), "name").contains(query, Qt::CaseInsensitive)) filtered << r;
    if (filtered.isEmpty()) {
        // An empty table has two causes with different advice: the account shows no repositories,
        // or the query matches none of them.
        auto* label = new Label(repositories.isEmpty() ? QStringLiteral("账号可见范围内暂无仓库\n点击 + 创建，或检查 PAT 的仓库授权范围")
                                                       : QStringLiteral("没有匹配的仓库"));
        label->setNumberOfLines(0);
        label->setTextColor(Color::secondaryLabel());
        label->setAlignment(Qt::AlignCenter);
        tableView()->setBackgroundView(label);
    } else {
        tableView()->setBackgroundView(nullptr);
    }
    tableView()->reloadData();
}

TableCell HVGitHubBrowser::cellForRow(TableView*, IndexPath ip) {
    const QVariantMap r = filtered.value(ip.row).toMap();
    TableCell c;
    c.style = CellStyle::Subtitle;
    c.text = fw::Str(r, "name");
    c.textLines = 2;
    c.detail = QStringLiteral("%1 · %2").arg(fw::Flag(r, "private") ? QStringLiteral("私有") : QStringLiteral("公开"),
                                             fw::Flag(r, "push") ? QStringLiteral("可上传") : QStringLiteral("只读（推送需额外权限）"));
    c.symbol = fw::Flag(r, "private") ? QStringLiteral("lock.fill") : QStringLiteral("globe");
    c.accessory = Accessory::DisclosureIndicator;
    return c;
}

void HVGitHubBrowser::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    // The record is copied before the question is shown, so a search or reload that changes
    // filtered cannot change which repository gets connected.
    const QVariantMap r = filtered.value(ip.row).toMap();
    QPointer<HVGitHubBrowser> self(this);
    Confirm(this, QStringLiteral("连接此仓库？"),
            QStringLiteral("%1\n账号：%2\n将更新当前项目的 origin 地址和账号绑定。不会自动提交或推送；其他项目不受影响。")
                .arg(fw::Str(r, "name"), fw::Str(account, "username")),
            [self, r] {
                if (self) self->connectRepository(r);
            });
}

void HVGitHubBrowser::connectRepository(const QVariantMap& repository) {
    // The callback and the account are copied first, because popping can destroy this page. The
    // closure below uses these copies and never this.
    auto block = connect;
    const QVariantMap chosen = account;
    NavigationController* nav = navigationController();
    if (nav) nav->popViewController(true);
    TransitionCoordinator* coordinator = nav ? nav->transitionCoordinator() : nullptr;
    auto call = [block, repository, chosen](bool cancelled) {
        // A transition that was cancelled leaves the user on this page, so nothing is reported.
        if (!cancelled && block) block(repository, chosen);
    };
    // With no navigation controller, no running transition, or a coordinator that does not accept
    // the closure, connect is called right away.
    if (!coordinator || !coordinator->animateAlongside(call)) call(false);
}

void HVGitHubBrowser::create() {
    if (!client) return;
    // The name is shared by the form's check, which stores it, and by the later steps, which read
    // it after the form's closures have done their work.
    auto name = std::make_shared<QString>();
    QPointer<HVGitHubBrowser> self(this);
    HVGitForm* form = Form(this, QStringLiteral("创建个人私有仓库"), {Field(QStringLiteral("仓库名称（英文）"))},
                           QStringLiteral("创建在 %1 的个人账号下，默认私有、空仓库，不添加 README。创建成功后连接当前项目；代码需另行保存并同步。")
                               .arg(fw::Str(account, "username")),
                           [name](const QStringList& values) {
                               // The same rule is applied again in createPrivate; checking here
                               // keeps a bad name from reaching the confirmation.
                               if (!HVGitHubRepositories::validRepositoryName(values.value(0))) return false;
                               *name = values.value(0);
                               return true;
                           });
    form->failureMessage = QStringLiteral("仓库名使用 1～100 个英文字母、数字、点、下划线或短横线。");
    form->afterSubmit = [self, name] {
        if (!self) return;
        Confirm(self, QStringLiteral("创建并连接私有仓库？"),
                QStringLiteral("服务：%1\n账号：%2\n名称：%3\n将实际创建一个私有空仓库。")
                    .arg(self->client->serviceName(), fw::Str(self->account, "username"), *name),
                [self, name] {
                    if (!self) return;
                    self->setWorking(true);
                    // The creation keeps the page alive until it completes.
                    Ref<HVGitHubBrowser> keep(self.data());
                    self->client->createPrivate(*name, self->token(),
                                                [keep](fw::Result<QVariantMap> repo) {
                                                    // The client may answer on its own queue, or at once
                                                    // when it refuses the token, so the result is moved
                                                    // to the main queue in both cases.
                                                    fw::DispatchQueue::main().async([keep, repo] {
                                                        if (!keep) return;
                                                        keep->setWorking(false);
                                                        if (!repo) {
                                                            Alert(keep, QStringLiteral("创建未完成"), repo.error().message);
                                                            return;
                                                        }
                                                        keep->connectRepository(repo.value());
                                                    });
                                                });
                });
    };
}

}  // namespace fwk
