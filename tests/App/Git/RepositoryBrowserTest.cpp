// Connecting a project through a service account: the account choice of the
// source-control page, the repository browser listing a loopback API,
// filtering it and connecting the chosen repository to the project.

#include "ApiServer.h"
#include "PageTestSupport.h"

#include "App/Git/HVGitHubBrowser.h"
#include "App/Git/HVGitHubRepositories.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"

using namespace fwk;
using namespace pagetest;
using namespace gittest;

namespace {

QVariantMap Repo(const QString& name, bool isPrivate) {
    const QString url = QStringLiteral("https://github.com/") + name + ".git";
    return {{"full_name", name}, {"clone_url", url}, {"html_url", url}, {"private", isPrivate},
            {"permissions", QVariantMap{{"push", true}}}};
}

class RepositoryBrowser : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        fw::HttpClient::shared().setDefaultAddressPolicy([](const QString&, int) { return true; });
        HVGitHubRepositories::setBaseURLsForTesting(server.base(), server.base() + "/api/v5");
    }
    void TearDown() override {
        // Undone before the base fixture is torn down, the reverse of the order in SetUp.
        fw::HttpClient::shared().setDefaultAddressPolicy(nullptr);
        HVGitHubRepositories::setBaseURLsForTesting("https://api.github.com", "https://gitee.com/api/v5");
        PageTest::TearDown();
    }
    // As a member the server exists before SetUp asks for its address and outlives TearDown. Two
    // entries are fewer than a full page of 100, so one request completes the listing.
    ApiServer server{[](const Seen&) {
        return std::make_pair(200, fw::JSON::write(QVariantList{Repo("octo/Alpha-Tweak", true), Repo("octo/beta", false)}));
    }};
};

TEST_F(RepositoryBrowser, WithoutAccountTheSettingsPageOpensWithAHint) {
    initWith({{"Tweak.x", "one\n"}});
    HVGitPanel* page = FWKGitController(root, {});
    show(page);
    ASSERT_TRUE(settle(page));
    page->remote();
    Pump(40);
    ASSERT_TRUE(tap(QStringLiteral("选择 / 创建 Gitee 仓库")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("先配置 Gitee 账号"); }));
    auto* settings = qobject_cast<HVGitSettings*>(nav->topViewController());
    ASSERT_NE(settings, nullptr);
    // An empty root marks the global settings page. Accounts belong there and not to the open
    // project.
    EXPECT_TRUE(settings->root.isEmpty());
}

TEST_F(RepositoryBrowser, TheChosenRepositoryBecomesTheProjectsOriginBoundToTheAccount) {
    initWith({{"Tweak.x", "one\n"}});
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"origin", kGitHubWebOrigin}, {"username", "octo"}, {"default", true}},
                                               QStringLiteral("tok"), &e));
    // Read back after saving because the id was not given above; the project's binding is compared
    // with it below.
    const QVariantMap account = FWKGitPreferences::accounts().value(0).toMap();
    HVGitPanel* page = FWKGitController(root, {});
    show(page);
    ASSERT_TRUE(settle(page));
    page->githubAccount();  // one account: straight to the browser
    Pump(40);
    auto* browser = qobject_cast<HVGitHubBrowser*>(nav->topViewController());
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->title(), QStringLiteral("选择 GitHub 仓库"));
    // Waits for the end of loading as well as for the rows, since the steps below work on the
    // finished list.
    ASSERT_TRUE(RunUntil([&] { return browser->repositories.size() == 2 && !browser->busy; }));
    EXPECT_TRUE(server.seen().value(0).head.contains("tok"));
    EXPECT_EQ(browser->cellForRow(browser->tableView(), {0, 0}).detail, QStringLiteral("私有 · 可上传"));

    // The filter is run by hand after the text is set. Both "alpha" here and "ALPHA" below find
    // "octo/Alpha-Tweak", so letter case does not matter.
    browser->search->setText(QStringLiteral("alpha"));
    browser->updateSearchResults();
    ASSERT_EQ(browser->filtered.size(), 1);
    browser->search->setText(QStringLiteral("nothing"));
    browser->updateSearchResults();
    EXPECT_TRUE(browser->filtered.isEmpty());
    // With no match the table shows a label as its background, so an empty result is not mistaken
    // for a list still loading.
    auto* empty = qobject_cast<QLabel*>(browser->tableView()->backgroundView());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("没有匹配的仓库"));
    // Brings a match back, because the selection below needs a row to act on.
    browser->search->setText(QStringLiteral("ALPHA"));
    browser->updateSearchResults();
    ASSERT_EQ(browser->filtered.size(), 1);

    // Selecting a row just asks for confirmation; the project's remote and settings are checked
    // after the user has agreed.
    browser->didSelectRow(browser->tableView(), {0, 0});
    Pump(40);
    EXPECT_EQ(topTitle(), QStringLiteral("连接此仓库？"));
    ASSERT_TRUE(tap(QStringLiteral("确认")));
    ASSERT_TRUE(RunUntil([&] { return topTitle() == QStringLiteral("仓库已连接"); }));
    // The browser has closed itself and the project's page is on top again.
    EXPECT_EQ(nav->topViewController(), page);
    EXPECT_EQ(GitOut(root, {"remote", "get-url", "origin"}), QStringLiteral("https://github.com/octo/Alpha-Tweak.git"));
    const QVariantMap settings = FWKGitPreferences::project(root);
    EXPECT_EQ(fw::Str(settings, "authMode"), QStringLiteral("account"));
    EXPECT_EQ(fw::Str(settings, "account"), fw::Str(account, "id"));
    // The binding records which repository the account was chosen for. The address is kept in its
    // key form, so compare it through repositoryKey and not with the raw remote address.
    EXPECT_EQ(fw::Str(settings, "authURL"), FWKGitPreferences::repositoryKey("https://github.com/octo/Alpha-Tweak.git"));
    ASSERT_TRUE(tap(QStringLiteral("好")));
    ASSERT_TRUE(settle(page));
    EXPECT_EQ(page->cellForRow(page->tableView(), {0, 0}).detail,
              QStringLiteral("https://github.com/octo/Alpha-Tweak.git\n账号：octo"));
}

}  // namespace

// The account belongs to a host the browser cannot list. Falling back to GitHub would hand that
// host's token to a different service, so the page has to explain itself and send nothing.
TEST_F(RepositoryBrowser, AnAccountOfAnotherHostNeverSendsItsTokenToGitHub) {
    initWith({{"Tweak.x", "one\n"}});
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"origin", "https://git.example.com"}, {"username", "me"}, {"default", true}},
                                               QStringLiteral("secret-of-example"), &e));
    auto* browser = new HVGitHubBrowser(fw::ui::TableStyle::InsetGrouped);
    // Set before the page is shown, since the title and the notice depend on the account's origin.
    browser->account = FWKGitPreferences::accounts().value(0).toMap();
    show(browser);
    EXPECT_EQ(browser->title(), QStringLiteral("选择仓库"));
    EXPECT_TRUE(server.seen().isEmpty());
    auto* label = browser->view()->findChild<QLabel*>("unsupported-service");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("无法列出 https://git.example.com 的仓库")));
    // Calls loading and creation directly, so each has to refuse by itself even if the page offers
    // no way to reach it. Pumping the event loop gives a wrongly queued request time to arrive
    // before the server is checked.
    browser->loadRepositories();
    browser->create();
    Pump(40);
    EXPECT_TRUE(server.seen().isEmpty());
}
