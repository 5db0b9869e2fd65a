/*
 * Runs the repository client against a loopback HTTP server and checks the results, the error
 * messages and the requests the server recorded. A test points the client's base URLs at its own
 * server, or at a port that should refuse the connection, and Wait turns the asynchronous call
 * into a blocking one. The base URLs and the address policy are shared by the whole process, so
 * the fixture sets the policy before a test and restores both afterwards. The last test stands
 * outside the fixture and covers how an account's token is stored and read back.
 */
#include "ApiServer.h"
#include "GitTestSupport.h"

#include "App/Git/HVGitHubRepositories.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/HttpClient.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace fwk;
using namespace gittest;

namespace {

// The push flag goes under both "permissions" and "permission", so one helper can build replies
// for either service.
QVariantMap Repo(const QString& name, const QString& url, bool isPrivate = true, bool push = true) {
    return {{"full_name", name},  {"clone_url", url}, {"html_url", url},
            {"private", isPrivate}, {"permissions", QVariantMap{{"push", push}}}, {"permission", QVariantMap{{"push", push}}}};
}

template <class T>
fw::Result<T> Wait(const std::function<void(fw::Completion<T>)>& call) {
    // Stays empty until the completion runs, so a call that times out ends as an error result
    // instead of a read of an unset value.
    std::optional<fw::Result<T>> out;
    fw::DispatchSemaphore done;
    call([&](fw::Result<T> r) {
        // The result is stored before the signal, because the waiting thread reads it as soon as
        // its wait returns.
        out.emplace(std::move(r));
        done.signal();
    });
    EXPECT_TRUE(done.wait(std::chrono::seconds(60)));
    return out ? *out : fw::Result<T>(fw::Error("test", 1, "no completion"));
}

class RepositoriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test servers sit on a loopback address, so this policy accepts whatever address it
        // is asked about.
        fw::HttpClient::shared().setDefaultAddressPolicy([](const QString&, int) { return true; });
    }
    void TearDown() override {
        // The HTTP client is shared, so without this the permissive policy would stay in force for
        // later tests in the process.
        fw::HttpClient::shared().setDefaultAddressPolicy(nullptr);
        HVGitHubRepositories::setBaseURLsForTesting("https://api.github.com", "https://gitee.com/api/v5");
    }
    void pointAt(const ApiServer& server) {
        // The second base, Gitee's, keeps the /api/v5 prefix of the real service, which lets a
        // test see in the request target which base was used.
        HVGitHubRepositories::setBaseURLsForTesting(server.base(), server.base() + "/api/v5");
    }
};

TEST_F(RepositoriesTest, OriginsNamesAndMissingToken) {
    EXPECT_EQ(HVGitHubRepositories::create("https://gitlab.com"), nullptr);
    // A trailing slash is enough to be refused, so callers have to pass the origin in its exact
    // form.
    EXPECT_EQ(HVGitHubRepositories::create("https://github.com/"), nullptr);
    auto gitee = HVGitHubRepositories::create(kGiteeWebOrigin);
    ASSERT_TRUE(gitee);
    EXPECT_EQ(gitee->serviceName(), "Gitee");
    // The length limit is 100: a name of 100 letters passes and one of 101 fails. "." and ".." are
    // refused although dots are allowed inside a name, and 42 shows that a value that is not a
    // string is refused instead of being converted to text.
    const std::vector<std::pair<QVariant, bool>> names = {
        {"ok-name_1.x", true}, {".", false}, {"..", false}, {"", false}, {QString(101, 'a'), false},
        {QString(100, 'a'), true}, {"has space", false}, {"中文", false}, {42, false},
    };
    for (const auto& [n, ok] : names) EXPECT_EQ(HVGitHubRepositories::validRepositoryName(n), ok) << n.toString().toStdString();

    auto github = HVGitHubRepositories::create();
    bool called = false;
    github->listWithToken("", [&](fw::Result<QVariantList> r) {
        called = true;
        EXPECT_EQ(r.error().message, "此账号没有可用 PAT，请到设置 → Git → 服务账号更新令牌。");
        EXPECT_EQ(r.error().domain, kGitHubErrorDomain);
    });
    EXPECT_TRUE(called);  // synchronously, without a request
    github->createPrivate("bad name", "t", [&](fw::Result<QVariantMap> r) {
        EXPECT_EQ(r.error().message, "仓库名使用 1～100 个英文字母、数字、点、下划线或短横线。");
    });
}

TEST_F(RepositoriesTest, GitHubListingPagesChecksAndHeaders) {
    ApiServer server([](const Seen& s) {
        const QUrlQuery q(QUrl(QString::fromUtf8(s.target)));
        QVariantList items;
        if (q.queryItemValue("page") == "1") {
            // After one good entry come six that the client has to drop: another port, another
            // host, credentials in the address, an extra path level, a parent-folder name and a
            // value that is no object.
            items << Repo("a/one", "https://github.com/a/one.git") << Repo("a/port", "https://github.com:444/a/port.git")
                  << Repo("a/host", "https://evil.example/a/host.git") << Repo("a/cred", "https://u:p@github.com/a/cred.git")
                  << Repo("a/deep", "https://github.com/a/b/c.git") << Repo("a/dots", "https://github.com/a/..")
                  << QVariant(7);
            // Fills the page up to 100 entries, the page size requested, so that the client goes
            // on to ask for page two.
            for (int i = items.size(); i < 100; ++i) items << Repo(QString("a/r%1").arg(i), QString("https://github.com/a/r%1.git").arg(i));
        } else {
            items << Repo("b/last", "https://github.com/b/last.git", false, false);
        }
        return std::make_pair(200, fw::JSON::write(items));
    });
    pointAt(server);
    auto client = HVGitHubRepositories::create();
    const auto r = Wait<QVariantList>([&](auto done) { client->listWithToken("tok", done); });
    ASSERT_TRUE(r.ok()) << r.error().message.toStdString();
    // Page one held 7 handwritten entries and 93 generated ones; 6 were dropped, which leaves 94.
    // Page two adds one more.
    ASSERT_EQ(r.value().size(), 94 + 1);
    EXPECT_EQ(r.value().first().toMap(), (QVariantMap{{"name", "a/one"}, {"url", "https://github.com/a/one.git"},
                                                      {"private", true}, {"push", true}}));
    EXPECT_EQ(r.value().last().toMap(), (QVariantMap{{"name", "b/last"}, {"url", "https://github.com/b/last.git"},
                                                     {"private", false}, {"push", false}}));
    const QList<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 2);
    // Page two was requested although just 94 entries of page one were kept, so paging depends on
    // how many entries arrived and not on how many passed the checks.
    EXPECT_EQ(seen[1].target, "/user/repos?per_page=100&page=2&sort=updated&affiliation=owner,collaborator,organization_member");
    for (const char* h : {"Authorization: Bearer tok", "X-GitHub-Api-Version: 2022-11-28",
                          "Accept: application/vnd.github+json", "User-Agent: Lumbra"})
        EXPECT_TRUE(seen[0].head.contains(h)) << h;
}

TEST_F(RepositoriesTest, ListLimitAndBodySize) {
    // Atomic because the server may run its handler on another thread while the test body switches
    // the mode between calls.
    std::atomic<int> mode{0};
    ApiServer server([&](const Seen&) {
        // Two brackets and 10485758 spaces make 10485760 bytes, exactly 10 MiB, which is still
        // accepted; the extra space in mode 2 goes over the limit. Padding with blanks keeps the
        // body a valid empty array, so size alone decides the outcome.
        if (mode == 1) return std::make_pair(200, QByteArray("[") + QByteArray(10485758, ' ') + "]");
        if (mode == 2) return std::make_pair(200, QByteArray("[") + QByteArray(10485759, ' ') + "]");
        if (mode == 3) return std::make_pair(200, QByteArray("not json"));
        QVariantList items;
        // Each page is full, so the listing has no natural end and the client must stop at its own
        // limit.
        for (int i = 0; i < 100; ++i) items << Repo("a/x", "https://github.com/a/x.git");
        return std::make_pair(200, fw::JSON::write(items));
    });
    pointAt(server);
    auto client = HVGitHubRepositories::create();
    auto r = Wait<QVariantList>([&](auto done) { client->listWithToken("t", done); });
    EXPECT_EQ(r.error().message, "此账号仓库超过当前列表上限（2000）；请使用手动地址连接。");
    // 20 pages of 100 entries reach the limit of 2000. The client then reports an error and does
    // not pass on a shortened list.
    EXPECT_EQ(server.seen().size(), 20);
    mode = 1;
    r = Wait<QVariantList>([&](auto done) { client->listWithToken("t", done); });
    EXPECT_TRUE(r.ok()) << r.error().message.toStdString();
    mode = 2;
    r = Wait<QVariantList>([&](auto done) { client->listWithToken("t", done); });
    EXPECT_EQ(r.error().message, "仓库服务返回数据过大，请稍后重试。");
    mode = 3;
    r = Wait<QVariantList>([&](auto done) { client->listWithToken("t", done); });
    EXPECT_EQ(r.error().message, "仓库服务返回的内容格式有误。");
}

TEST_F(RepositoriesTest, GiteeTokenPlacementStatusesAndCreate) {
    std::atomic<int> status{200};
    ApiServer server([&](const Seen& s) {
        // Here 200 means normal operation, in which a POST still answers 201; another value
        // replaces the reply to any request.
        if (status != 200) return std::make_pair(int(status), QByteArray("{}"));
        // This reply has no clone_url and gives push as the number 1, so the client has to derive
        // the address from html_url.
        if (s.method == "POST")
            return std::make_pair(201, fw::JSON::write(QVariantMap{{"full_name", "me/new"}, {"html_url", "https://gitee.com/me/new"},
                                                                   {"private", true}, {"permission", QVariantMap{{"push", 1}}}}));
        return std::make_pair(200, fw::JSON::write(QVariantList{Repo("me/a", "https://gitee.com/me/a")}));
    });
    pointAt(server);
    auto client = HVGitHubRepositories::create(kGiteeWebOrigin);
    auto list = Wait<QVariantList>([&](auto done) { client->listWithToken("gt", done); });
    ASSERT_TRUE(list.ok()) << list.error().message.toStdString();
    // The server sent the address without a suffix; the client adds ".git".
    EXPECT_EQ(fw::Str(list.value().first().toMap(), "url"), "https://gitee.com/me/a.git");
    // The token travels in the header only, never in the address or body.
    EXPECT_TRUE(server.seen()[0].target.startsWith("/api/v5/user/repos"));
    EXPECT_FALSE(server.seen()[0].target.contains("gt"));
    // Gitee takes the "token" scheme where GitHub gets "Bearer". Including the line end in the
    // match proves that nothing follows the token.
    EXPECT_TRUE(server.seen()[0].head.contains("Authorization: token gt\r\n"));

    const auto created = Wait<QVariantMap>([&](auto done) { client->createPrivate("new", "gt", done); });
    ASSERT_TRUE(created.ok()) << created.error().message.toStdString();
    EXPECT_EQ(fw::Str(created.value(), "url"), "https://gitee.com/me/new.git");
    const QVariantMap body = fw::JSON::read(server.seen().last().body).toMap();
    // Gitee is sent "path" as well as "name", unlike GitHub. Comparing the whole map also shows
    // that no token field slipped into the body.
    EXPECT_EQ(body, (QVariantMap{{"name", "new"}, {"path", "new"}, {"private", true}, {"auto_init", false}}));
    EXPECT_TRUE(server.seen().last().head.contains("Authorization: token gt\r\n"));

    const std::vector<std::pair<int, QString>> statuses = {
        {403, "Gitee 拒绝此操作：请检查账号仓库权限、令牌 projects 范围、账号限制或 API 频率限制。"},
        {401, "Gitee 认证未通过：PAT 可能过期或已撤销，请更新服务账号。"},
        {302, "Gitee 服务暂未完成操作，请稍后重试。"},
        {422, "仓库创建未完成：名称可能已被占用或不符合 Gitee 要求。请刷新列表检查已有仓库，或使用其他名称。"},
    };
    for (const auto& [code, text] : statuses) {
        status = code;
        const auto r = Wait<QVariantMap>([&](auto done) { client->createPrivate("x", "gt", done); });
        EXPECT_EQ(r.error().message, text) << code;
    }
}

TEST_F(RepositoriesTest, CreatedRepositoryMustBePrivate) {
    ApiServer server([](const Seen&) {
        // The status reports success but the repository is public, so the client has to check the
        // reply and not rely on the status.
        return std::make_pair(201, fw::JSON::write(Repo("me/pub", "https://github.com/me/pub.git", false)));
    });
    pointAt(server);
    auto client = HVGitHubRepositories::create();
    const auto r = Wait<QVariantMap>([&](auto done) { client->createPrivate("pub", "t", done); });
    // The repository may well exist by now, so the message sends the user to the service to check
    // instead of suggesting another attempt.
    EXPECT_EQ(r.error().message, "仓库返回信息异常。请到对应服务检查创建结果，暂未连接本项目。");
    const QVariantMap body = fw::JSON::read(server.seen().last().body).toMap();
    EXPECT_EQ(body, (QVariantMap{{"name", "pub"}, {"private", true}, {"auto_init", false}}));
    EXPECT_TRUE(server.seen().last().head.contains("Content-Type: application/json"));
}

TEST_F(RepositoriesTest, TransportFailureNamesTheService) {
    // Nothing is expected to listen on this loopback port, so the connection fails without needing
    // a network.
    HVGitHubRepositories::setBaseURLsForTesting("http://127.0.0.1:1", "http://127.0.0.1:1");
    auto client = HVGitHubRepositories::create();
    const auto r = Wait<QVariantList>([&](auto done) { client->listWithToken("t", done); });
    // The text warns about repeated creation even though this was a listing: both operations share
    // one transport message.
    EXPECT_EQ(r.error().message,
              "连接 GitHub 未完成，请检查网络后重试。创建操作如超时，请先刷新仓库列表确认结果，避免重复创建。");
}

TEST(GitAccountSecret, ReadsTheAccountsToken) {
    ResetGitDefaults();
    // A null account yields an empty secret, so callers without an account need no check of their
    // own.
    EXPECT_TRUE(AccountSecret(nullptr).isEmpty());
    fw::Error e;
    ASSERT_TRUE(FWKGitPreferences::saveAccount({{"id", "X1"}, {"origin", "https://github.com"}, {"username", "me"}}, "pat", &e));
    const QVariantMap account = FWKGitPreferences::accounts().first().toMap();
    EXPECT_EQ(fw::Str(AccountSecret(&account), "token"), "pat");
    QByteArray raw;
    // The key joins the origin, a fixed part and the account id, which keeps several accounts of
    // one origin apart. Tokens are found by this exact text, so changing its form would lose those
    // already saved.
    EXPECT_EQ(fw::SecretStore::standard().copy(kGitKeychainService, "https://github.com/.holvane-account/X1", &raw), 0);
}

}  // namespace
