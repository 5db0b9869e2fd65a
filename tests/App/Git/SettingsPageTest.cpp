// The git settings page: the global layout, accounts added through the
// account form (tokens in the in-memory keychain) and removed by swipe, the
// project page's inheritance switch and the automatic-upload refusals.

#include "PageTestSupport.h"

#include "App/Git/FWKGitAutomation.h"
#include "App/Git/HVGitHubRepositories.h"
#include "App/Projects/FWKGitLease.h"

#include <thread>

using namespace fwk;
using namespace pagetest;
using namespace gittest;

namespace {

class SettingsPage : public PageTest {
protected:
    // Reaches the accounts page through the row of the global page, as a user would. If another
    // kind of page is on top the cast gives null, and the expectation then fails without touching
    // the pointer.
    HVGitSettings* openAccounts() {
        auto* global = FWKGitSettingsController(QString());
        show(global);
        tapRow(global, QStringLiteral("Git 服务与账号"));
        auto* accounts = qobject_cast<HVGitSettings*>(nav->topViewController());
        EXPECT_TRUE(accounts && accounts->accountsMode);
        return accounts;
    }
    // Looks the token up in the secret store on each call, so an account map copied earlier still
    // shows whether its token has since been kept, changed or removed.
    QString token(const QVariantMap& account) { return fw::Str(AccountSecret(&account), "token"); }
};

TEST_F(SettingsPage, GlobalPageShowsItsSectionsInDisplayOrder) {
    auto* page = FWKGitSettingsController(QString());
    show(page);
    EXPECT_EQ(page->title(), QStringLiteral("Git"));
    QStringList headers;
    // The section numbers are used directly in the row positions below: 0 identity, 1
    // authentication, 2 local versions, 3 upload and 4 archive records. Moving or inserting a
    // section would shift these positions throughout the tests.
    for (int s = 0; s < 5; ++s) headers << page->titleForHeader(page->tableView(), s);
    EXPECT_EQ(headers, (QStringList{"提交者与配置来源", "认证", "自动保存本机版本", "自动上传", "存档记录"}));
    EXPECT_EQ(titles(page, 0), (QStringList{"提交者姓名", "提交者邮箱"}));
    EXPECT_EQ(page->cellForRow(page->tableView(), {0, 0}).detail, QStringLiteral("Ann · 全局配置"));
    EXPECT_EQ(titles(page, 4), QStringList{"在项目 Git 设置查看存档结果"});
    // The global page has no upload switch, since the target belongs to a project. A missing
    // switch is an empty optional, which differs from a switch that is off.
    EXPECT_FALSE(page->cellForRow(page->tableView(), {3, 0}).switchOn.has_value());
    EXPECT_EQ(page->cellForRow(page->tableView(), {2, 4}).detail, QStringLiteral("30 秒（5～3600）"));
    screenshot("settings-global");

    // The delay form takes fractions within 5 to 3600 and refuses the rest.
    struct Case {
        const char* text;
        bool accepted;
    };
    // 4.9 and 3600.5 lie just outside the two bounds, "10s" shows that trailing text is not cut
    // off, and blanks are not read as zero. The accepted value comes last because the stored delay
    // is checked after the loop.
    for (const Case& c : {Case{"4.9", false}, Case{"10s", false}, Case{"3600.5", false}, Case{"  ", false}, Case{"12.5", true}}) {
        tapRow(page, QStringLiteral("停止编辑后等待"));
        submit({QString::fromLatin1(c.text)});
        if (c.accepted) {
            EXPECT_EQ(form(), nullptr) << c.text;
        } else {
            EXPECT_EQ(topTitle(), QStringLiteral("请检查输入")) << c.text;
            // A refusal leaves the form open beneath the alert, so both have to be closed before
            // the next round can tap the row again.
            ASSERT_TRUE(tap(QStringLiteral("好")));
            form()->cancel();
            Pump(60);
        }
    }
    EXPECT_DOUBLE_EQ(FWKGitPreferences::global().value("delay").toDouble(), 12.5);
}

TEST_F(SettingsPage, AnAccountIsAddedWithItsTokenAndRemovedBySwipe) {
    auto* accounts = openAccounts();
    ASSERT_NE(accounts, nullptr);
    EXPECT_EQ(titles(accounts, 0), QStringList{"添加服务账号"});
    tapRow(accounts, QStringLiteral("添加服务账号"));
    EXPECT_EQ(topTitle(), QStringLiteral("添加 Git 服务账号"));
    EXPECT_EQ(topActions(), (QStringList{"github.com", "gitee.com", "gitlab.com", "其他 HTTPS 服务", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("github.com")));
    ASSERT_NE(form(), nullptr);
    EXPECT_EQ(form()->values().value(0), QStringLiteral("https://github.com"));
    // The title of the third field tells whether a token is stored; the field itself does not
    // reveal it.
    EXPECT_EQ(fw::Str(form()->specs.value(2).toMap(), "title"), QStringLiteral("PAT · 尚未保存"));

    // A new account without a token is refused with the engine's message.
    submit({QString(), QStringLiteral("octo"), QString()});
    // The form stays open behind the alert, so the next submit corrects the same form.
    EXPECT_EQ(topTitle(), QStringLiteral("请检查输入"));
    EXPECT_EQ(topMessage(), QStringLiteral("新账号需要填写 PAT。"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    // The blanks around the token are trimmed before it is stored, as can happen with pasted text.
    // The origin is not typed here and stays at the prefilled one.
    submit({QString(), QStringLiteral("octo"), QStringLiteral("  ghp_secret  ")});
    EXPECT_EQ(form(), nullptr);
    const QVariantList stored = FWKGitPreferences::accounts();
    ASSERT_EQ(stored.size(), 1);
    const QVariantMap account = stored[0].toMap();
    EXPECT_EQ(fw::Str(account, "username"), QStringLiteral("octo"));
    EXPECT_TRUE(fw::Flag(account, "default"));  // the first account of a service
    EXPECT_EQ(token(account), QStringLiteral("ghp_secret"));
    // The add row follows the accounts. With two accounts it is therefore row 2, the position used
    // in the swipe check below.
    EXPECT_EQ(titles(accounts, 0), (QStringList{"octo", "添加服务账号"}));
    EXPECT_EQ(accounts->cellForRow(accounts->tableView(), {0, 0}).detail, QStringLiteral("https://github.com · 服务默认账号"));
    screenshot("settings-accounts");

    // A second account of the same service is not the default; editing keeps the token.
    accounts->editAccount(nullptr, QStringLiteral("https://GitHub.com/some/path"));
    Pump(40);
    submit({QString(), QStringLiteral("second"), QStringLiteral("tok2")});
    ASSERT_EQ(FWKGitPreferences::accounts().size(), 2);
    // The address passed above differs in letter case and carries a path, yet it counts as
    // github.com. As a separate service it would have made this its first account and thus its
    // default.
    EXPECT_FALSE(fw::Flag(FWKGitPreferences::accounts()[1].toMap(), "default"));
    tapRow(accounts, QStringLiteral("octo"));
    ASSERT_NE(form(), nullptr);
    EXPECT_EQ(form()->title(), QStringLiteral("编辑服务账号"));
    EXPECT_EQ(fw::Str(form()->specs.value(2).toMap(), "title"), QStringLiteral("PAT · 已保存到钥匙串"));
    // The saved token is not put back into the field, so the field is empty although a token
    // exists.
    EXPECT_TRUE(form()->values().value(2).isEmpty());
    // For an existing account an empty token means "keep the old one", whereas for a new account
    // it is refused.
    submit({QString(), QStringLiteral("octo"), QString()});
    EXPECT_EQ(token(account), QStringLiteral("ghp_secret"));

    // The add row has no swipe action; an account row has "删除".
    fw::ui::TableView* table = accounts->tableView();
    EXPECT_TRUE(accounts->trailingActions(table, {0, 2}).actions.empty());
    // Found by its title, because saving an account can change its place in the list.
    auto swipe = accounts->trailingActions(table, find(accounts, "octo"));
    ASSERT_EQ(swipe.actions.size(), 1u);
    EXPECT_EQ(swipe.actions[0].title, QStringLiteral("删除"));
    // A full swipe must not trigger the action, so that deleting takes a deliberate tap.
    EXPECT_FALSE(swipe.performsFirstActionWithFullSwipe);
    bool reported = false;
    swipe.actions[0].handler([&](bool done) { reported = done; });
    Pump(40);
    // The swipe reports completion once the question is on screen; the account is still there
    // until the user confirms.
    EXPECT_TRUE(reported);
    EXPECT_EQ(topTitle(), QStringLiteral("删除此 Git 账号？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    EXPECT_EQ(titles(accounts, 0), (QStringList{"second", "添加服务账号"}));
    // Deleting the account also removes its token, so no secret stays behind without an owner.
    EXPECT_TRUE(token(account).isEmpty());
}

TEST_F(SettingsPage, ProjectPageInheritsUntilSwitchedAndRefusesUploadWithoutArchiving) {
    initWith({{"Tweak.x", "one\n"}});
    auto* page = FWKGitSettingsController(root);
    show(page);
    // The repository's state arrives asynchronously, so the test waits for it before it reads rows
    // or tries the upload switch.
    ASSERT_TRUE(RunUntil([&] { return page->repository.has_value(); }));
    EXPECT_TRUE(page->inherited());
    fw::ui::TableView* table = page->tableView();
    // On a project's page the inheritance switch takes the first row, which moves the identity
    // rows down by one compared with the global page.
    EXPECT_EQ(page->cellForRow(table, {0, 0}).switchOn, std::optional<bool>(true));
    EXPECT_TRUE(page->cellForRow(table, {0, 1}).detail.endsWith(QStringLiteral("全局继承")));
    // While the project inherits, its own archiving switch is shown but cannot be used.
    EXPECT_FALSE(page->cellForRow(table, {2, 0}).switchEnabled);
    EXPECT_EQ(page->cellForRow(table, {1, 0}).detail, QStringLiteral("继承服务默认账号（兼容原仓库 PAT）"));

    // Upload depends on local archiving and is refused without it. The remote is missing too, but
    // this check comes first, so its message is the one shown.
    page->toggle(QStringLiteral("push"), true);
    Pump(30);
    EXPECT_EQ(topTitle(), QStringLiteral("先开启自动保存本机版本"));
    ASSERT_TRUE(tap(QStringLiteral("好")));

    page->toggle(QStringLiteral("inherit"), false);
    QVariantMap stored = FWKGitPreferences::project(root);
    EXPECT_TRUE(fw::Flag(stored, "override"));
    // Switching inheritance off copies the global values into the project, so it starts from the
    // settings that applied until now.
    EXPECT_EQ(fw::Str(stored, "name"), QStringLiteral("Ann"));
    EXPECT_TRUE(page->cellForRow(table, {2, 0}).switchEnabled);
    page->toggle(QStringLiteral("enabled"), true);
    // Archiving on, but the repository has no remote yet.
    page->toggle(QStringLiteral("push"), true);
    Pump(30);
    EXPECT_EQ(topTitle(), QStringLiteral("请先配置仓库"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    // The refused switch leaves the stored setting untouched.
    EXPECT_FALSE(fw::Flag(FWKGitPreferences::project(root), "push"));

    page->toggle(QStringLiteral("inherit"), true);
    stored = FWKGitPreferences::project(root);
    // Inheritance is decided by this flag alone, so turning it back on does not have to erase the
    // project's values.
    EXPECT_FALSE(fw::Flag(stored, "override"));
    EXPECT_EQ(fw::Str(stored, "name"), QStringLiteral("Ann"));  // the copied values stay in the file
}

TEST_F(SettingsPage, QuickSetupSavesIdentityAndTheServiceDefaultAccount) {
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"origin", kGitHubWebOrigin}, {"username", "old"}, {"default", true}}, "t1", &e));
    auto* page = FWKGitSettingsController(QString());
    show(page);
    page->quickSetup();
    Pump(40);
    EXPECT_EQ(topActions(), (QStringList{"GitHub", "Gitee", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("GitHub")));
    ASSERT_NE(form(), nullptr);
    EXPECT_EQ(form()->title(), QStringLiteral("GitHub 账号与身份"));
    EXPECT_EQ(form()->values(), (QStringList{"Ann", "ann@example.com", "old", ""}));  // the default account preselected
    // An address without "@" is refused and the form remains open for the corrected values below.
    submit({QStringLiteral("Bo"), QStringLiteral("no-at-sign")});
    EXPECT_EQ(topTitle(), QStringLiteral("请检查输入"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    submit({QStringLiteral("Bo"), QStringLiteral("bo@example.com"), QStringLiteral("new"), QStringLiteral("t2")});
    EXPECT_EQ(form(), nullptr);
    const QVariantList accounts = FWKGitPreferences::accounts();
    // "new" matches no existing user name of the service, so an account is added; "old" is not
    // renamed.
    ASSERT_EQ(accounts.size(), 2);
    EXPECT_FALSE(fw::Flag(accounts[0].toMap(), "default"));  // the previous default of the service
    EXPECT_EQ(fw::Str(accounts[1].toMap(), "username"), QStringLiteral("new"));
    EXPECT_TRUE(fw::Flag(accounts[1].toMap(), "default"));
    EXPECT_EQ(fw::Str(FWKGitPreferences::global(), "name"), QStringLiteral("Bo"));
    EXPECT_EQ(page->cellForRow(page->tableView(), {0, 0}).detail, QStringLiteral("Bo · 全局配置"));

    // The same user name again keeps that account's id.
    const QString id = fw::Str(accounts[1].toMap(), "id");
    // Skips the service menu by naming the origin directly.
    page->quickSetupForOrigin(kGitHubWebOrigin);
    Pump(40);
    // No token is needed this time because the user name matches a stored account, which is
    // updated in place of adding a third.
    submit({QString(), QString(), QStringLiteral("new"), QString()});
    ASSERT_EQ(FWKGitPreferences::accounts().size(), 2);
    // Projects refer to an account by its id, so a new id here would break their bindings.
    EXPECT_EQ(fw::Str(FWKGitPreferences::accounts()[1].toMap(), "id"), id);
}

TEST_F(SettingsPage, AuthenticationMenuOffersTheRemotesServiceAccounts) {
    initWith({{"Tweak.x", "one\n"}});
    // The menu is built from the remote's host, so the remote has to exist before the page loads
    // the repository.
    ASSERT_EQ(RunGit(root, {"remote", "add", "origin", "https://github.com/octo/demo.git"}).code, 0);
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"origin", kGitHubWebOrigin}, {"username", "octo"}}, "t", &e));
    // This account is of another service and must not appear among the choices below.
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"origin", kGiteeWebOrigin}, {"username", "other"}}, "t", &e));
    auto* page = FWKGitSettingsController(root);
    show(page);
    ASSERT_TRUE(RunUntil([&] { return page->repository.has_value(); }));
    tapRow(page, QStringLiteral("当前仓库认证方案"));
    EXPECT_EQ(topTitle(), QStringLiteral("仓库认证"));
    EXPECT_EQ(topMessage(), QStringLiteral("https://github.com/octo/demo.git"));
    EXPECT_EQ(topActions(), (QStringList{"继承服务默认账号", "不使用认证", "使用此仓库单独保存的 PAT", "绑定 octo", "取消"}));
    ASSERT_TRUE(tap(QStringLiteral("绑定 octo")));
    const QVariantMap stored = FWKGitPreferences::project(root);
    EXPECT_EQ(fw::Str(stored, "authMode"), QStringLiteral("account"));
    // The stored address has lost its ".git" suffix, so it differs from the text of the remote.
    EXPECT_EQ(fw::Str(stored, "authURL"), QStringLiteral("https://github.com/octo/demo"));
    EXPECT_EQ(page->cellForRow(page->tableView(), {1, 0}).detail, QStringLiteral("https://github.com · octo"));
}

TEST_F(SettingsPage, AFailedProjectSaveIsShownAndTheSwitchesShowTheStoredState) {
    auto* page = FWKGitSettingsController(root);
    show(page);
    page->toggle(QStringLiteral("inherit"), false);
    ASSERT_FALSE(page->inherited());
    // The thread plays the part of a Git operation in progress. "held" makes sure the lease is
    // taken before the page tries to save, and "release" keeps the lease alive until both refusals
    // have been checked.
    fw::DispatchSemaphore held, release;
    std::thread holder([&] {
        Lease lease = FWKGitLease::acquire();
        held.signal();
        release.wait();
    });
    held.wait();
    page->toggle(QStringLiteral("enabled"), true);
    Pump(30);
    EXPECT_EQ(topTitle(), QStringLiteral("设置未保存"));
    EXPECT_EQ(topMessage(), QStringLiteral("Git 正在处理，请稍后保存设置。"));
    // The row is drawn from the stored settings, so a failed save shows as off even though the
    // user switched it on.
    EXPECT_EQ(page->cellForRow(page->tableView(), {2, 0}).switchOn, std::optional<bool>(false));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    // A form that caused the save shows the message itself.
    tapRow(page, QStringLiteral("自动版本说明"));
    submit({QStringLiteral("{project}")});
    EXPECT_EQ(topTitle(), QStringLiteral("请检查输入"));
    EXPECT_EQ(topMessage(), QStringLiteral("Git 正在处理，请稍后保存设置。"));
    // Must come before the join: the holder waits for this signal, and joining first would block
    // forever.
    release.signal();
    holder.join();
}

TEST_F(SettingsPage, ArchiveLogRowsOpenTheDiffOfTheirCommit) {
    initWith({{"Tweak.x", "one\n"}});
    const QString head = GitOut(root, {"rev-parse", "HEAD"});
    FWKGitPreferences::record({{"status", "committed"}, {"id", head}, {"message", "存档 A"}, {"push", "failed"}}, root);
    // Recorded second and therefore shown first, in row 0. It has no commit id, while the older
    // record in row 1 has one.
    FWKGitPreferences::record({{"status", "skipped"}, {"message", "暂停"}, {"detail", "why"}}, root);
    // Left uncommitted, so the diff between the archived commit and the working copy has a line to
    // show.
    write("Tweak.x", "two\n");
    auto* page = FWKGitSettingsController(root);
    show(page);
    fw::ui::TableView* table = page->tableView();
    ASSERT_EQ(page->numberOfRows(table, 4), 2);
    const fw::ui::TableCell newest = page->cellForRow(table, {4, 0});
    EXPECT_TRUE(newest.text.startsWith(QStringLiteral("自动存档暂停 · ")));
    EXPECT_EQ(newest.detail, QStringLiteral("暂停\nwhy"));
    // Without a commit there is no diff to open, so the row does not offer one.
    EXPECT_EQ(newest.accessory, fw::ui::Accessory::None);
    const fw::ui::TableCell committed = page->cellForRow(table, {4, 1});
    EXPECT_TRUE(committed.text.startsWith(QStringLiteral("本地提交成功 · ")));
    // The commit succeeded and just its upload failed; the text says both, so the user knows the
    // local version is kept.
    EXPECT_EQ(committed.detail, QStringLiteral("存档 A\n推送失败，本地提交已保留"));
    page->didSelectRow(table, {4, 0});  // no commit id: nothing
    Pump(40);
    EXPECT_EQ(nav->topViewController(), page);
    page->didSelectRow(table, {4, 1});
    // The diff page is opened asynchronously after the selection, so the test waits for it to
    // reach the top.
    ASSERT_TRUE(RunUntil([&] { return qobject_cast<HVGitDiff*>(nav->topViewController()) != nullptr; }));
    auto* diff = qobject_cast<HVGitDiff*>(nav->topViewController());
    EXPECT_EQ(diff->title(), QStringLiteral("存档与工作区"));
    EXPECT_TRUE(diff->content.startsWith(QStringLiteral("版本：") + head + QStringLiteral("\n红色：存档；绿色：当前工作区\n\n")));
    EXPECT_TRUE(diff->content.contains("+two"));
    EXPECT_FALSE(diff->primary);

    // An archive notification for another project leaves the page alone;
    // one for this project shows the new event.
    nav->popViewController(false);
    Pump(40);
    // Recorded before either notification is posted. The log already holds three entries when the
    // other project's notification arrives, so a count of 2 proves that the page ignored it.
    FWKGitPreferences::record({{"status", "unchanged"}, {"message", "没有"}}, root);
    fw::NotificationCenter::defaultCenter().post(kFWKGitArchiveChanged, root + "-other");
    Pump(40);
    EXPECT_EQ(page->numberOfRows(table, 4), 2);
    fw::NotificationCenter::defaultCenter().post(kFWKGitArchiveChanged, root);
    Pump(40);
    EXPECT_EQ(page->numberOfRows(table, 4), 3);
}

TEST_F(SettingsPage, ConfirmingAutomaticUploadStoresTheTargetAndTheConsent) {
    // Permits a remote inside the temporary folder, so the test needs no network address.
    FWKGitService::setLocalRemotesAllowedForTesting(true);
    initWith({{"Tweak.x", "one\n"}});
    const QString url = "file://" + tmp.path() + "/remote.git";
    fw::Error e;
    ASSERT_TRUE(service.setRemote(url, &e));
    auto* page = FWKGitSettingsController(root);
    show(page);
    ASSERT_TRUE(RunUntil([&] { return page->repository.has_value(); }));
    // The order matters: the project must stop inheriting before it has its own archiving, and
    // archiving must be on before upload is considered. With a remote set, the last step now
    // reaches the confirmation.
    page->toggle(QStringLiteral("inherit"), false);
    page->toggle(QStringLiteral("enabled"), true);
    page->toggle(QStringLiteral("push"), true);
    Pump(30);
    EXPECT_EQ(topTitle(), QStringLiteral("开启自动上传？"));
    // The question names the address and the branch, since consent is given for that target and
    // not for uploading in general.
    EXPECT_EQ(topMessage(), QStringLiteral("自动存档将上传至：\n%1\n分支：main\n只推送新建的普通存档，不推送保护引用。").arg(url));
    fw::ui::TableView* table = page->tableView();
    EXPECT_EQ(page->cellForRow(table, {3, 0}).switchOn, std::optional<bool>(false));  // off until confirmed
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    EXPECT_EQ(page->cellForRow(table, {3, 0}).switchOn, std::optional<bool>(true));
    EXPECT_EQ(page->cellForRow(table, {3, 0}).detail, url + QStringLiteral(" → main"));
    // Reads the effective settings, which take inheritance into account, and not just the flag
    // stored for the project.
    EXPECT_TRUE(fw::Flag(FWKGitPreferences::effective(root), "push"));
    // Turning it off forgets the consent.
    page->toggle(QStringLiteral("push"), false);
    EXPECT_FALSE(fw::Flag(FWKGitPreferences::effective(root), "push"));
}

TEST_F(SettingsPage, MakingAnAccountTheDefaultTurnsOffTheOtherOfItsService) {
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"origin", kGitHubWebOrigin}, {"username", "a"}}, "t", &e));
    // "a" became the default as the first account of its service; saving "b" as the default takes
    // that over, so the test starts with "b" on.
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"origin", kGitHubWebOrigin}, {"username", "b"}, {"default", true}}, "t", &e));
    auto* accounts = openAccounts();
    fw::ui::TableView* table = accounts->tableView();
    EXPECT_EQ(accounts->cellForRow(table, find(accounts, "b")).switchOn, std::optional<bool>(true));
    // Uses the switch inside the table instead of calling the page, which also covers the
    // connection between the two.
    fw::ui::Switch* first = table->switchAt(find(accounts, "a"));
    ASSERT_NE(first, nullptr);
    first->toggle();
    Pump(30);
    // A service has one default account, so turning "a" on has to turn "b" off, and the row of "b"
    // must show it without the page being reopened.
    EXPECT_EQ(accounts->cellForRow(table, find(accounts, "b")).switchOn, std::optional<bool>(false));
    EXPECT_EQ(accounts->cellForRow(table, find(accounts, "a")).switchOn, std::optional<bool>(true));
    EXPECT_EQ(titles(accounts, 0), (QStringList{"b", "a", "添加服务账号"}));  // the saved account moved last
    EXPECT_EQ(accounts->cellForRow(table, find(accounts, "a")).detail, QStringLiteral("https://github.com · 服务默认账号"));
}

}  // namespace
