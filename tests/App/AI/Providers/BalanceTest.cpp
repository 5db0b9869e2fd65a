/*
 * Checks how a connection's account balance is looked up, from choosing a service to caching the
 * answer. The first tests are pure: a connection gives an adapter kind and an endpoint, and a
 * reply is decoded with its numbers kept as text, then parsed into amounts. The fixture then runs
 * the shared balance object against a loopback server, with defaults, secrets and cache reset
 * before each test. There one server answers differently as a mode variable changes, so the order
 * of the fetches matters: each step builds on the answer cached before it.
 */
#include "App/AI/Providers/HVAIProviderBalance.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"

#include "LoopbackServer.h"
#include "TestSupport.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace hvai;

TEST(Balance, AdapterAndEndpoint) {
    // Empty strings mean that no balance is looked up. A known host is matched strictly:
    // api.deepseek.com works bare or with a chat path, but not with port 8443 or /beta. An unknown
    // host counts as a relay, and /v1 is added only when the path lacks it, so /api becomes
    // /api/v1/usage. A query, an oauth login, the gemini protocol or the "off" setting rules the
    // lookup out.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {R"({"baseURL":"https://api.deepseek.com"})", "deepseek", "https://api.deepseek.com/user/balance"},
        {R"({"baseURL":"https://api.deepseek.com/v1/chat/completions/"})", "deepseek", "https://api.deepseek.com/user/balance"},
        {R"({"baseURL":"https://api.deepseek.com:8443"})", "", ""},
        {R"({"baseURL":"https://api.deepseek.com/beta"})", "", ""},
        {R"({"baseURL":"https://openrouter.ai/api/v1"})", "openrouter", "https://openrouter.ai/api/v1/key"},
        {R"({"baseURL":"https://api.moonshot.cn/v1"})", "moonshot", "https://api.moonshot.cn/v1/users/me/balance"},
        {R"({"baseURL":"https://api.openai.com/v1"})", "", ""},
        {R"({"baseURL":"https://relay.example/v1"})", "sub2api", "https://relay.example/v1/usage"},
        {R"({"baseURL":"https://relay.example/api"})", "sub2api", "https://relay.example/api/v1/usage"},
        {R"({"baseURL":"https://relay.example/v1/chat/completions/"})", "sub2api", "https://relay.example/v1/usage"},
        {R"({"baseURL":"https://relay.example/v1?x=1"})", "", ""},
        {R"({"baseURL":"https://relay.example/v1","balanceAdapter":"off"})", "", ""},
        {R"({"baseURL":"https://relay.example/v1","authMethod":"oauth"})", "", ""},
        {R"({"baseURL":"https://relay.example","protocol":"gemini"})", "", ""},
    };
    for (const auto& [connection, kind, url] : cases) {
        EXPECT_EQ(HVAIBalanceAdapter(PM(connection)), QString::fromUtf8(kind)) << connection;
        // The URL function gets the expected kind, so for refused connections it is also checked
        // to return nothing for an empty kind.
        EXPECT_EQ(HVAIBalanceURL(PM(connection), QString::fromUtf8(kind)).toString(), QString::fromUtf8(url)) << connection;
    }
    // The second openrouter endpoint. It is needed when the key's answer has no limit, which the
    // parser reports as needsCredits.
    EXPECT_EQ(HVAIBalanceURL(PM(R"({"baseURL":"https://openrouter.ai/api/v1"})"), "openrouterCredits").toString(),
              QStringLiteral("https://openrouter.ai/api/v1/credits"));
}

TEST(Balance, ExactDecimalsAndParsing) {
    // Numbers come out as the text that was sent: 1.50 keeps its zero and -2e3 its exponent.
    // Reading them as doubles would lose that and make 0.1 inexact.
    const auto decoded = HVAIBalanceDecode(R"({"a":0.1,"b":"x\"1","c":[1.50,-2e3],"d":true,"e":null})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(J(*decoded), QStringLiteral(R"({"a":"0.1","b":"x\"1","c":["1.50","-2e3"],"d":true,"e":null})"));
    EXPECT_FALSE(HVAIBalanceDecode("[1]"));
    EXPECT_FALSE(HVAIBalanceDecode("{bad"));
    EXPECT_FALSE(HVAIBalanceDecode(QByteArray(65537, ' ')));
    // Accepted numbers are rewritten in plain form: 1.500 becomes 1.5 and -2E-3 becomes -0.002. An
    // empty result means refused, as for a leading zero, a huge exponent or 39 digits; 38 digits
    // still pass.
    const std::pair<const char*, const char*> decimals[] = {
        {"0.1", "0.1"}, {"1.500", "1.5"}, {"1.5e2", "150"}, {"-2E-3", "-0.002"}, {"00.1", ""}, {"1e100", ""},
        {"123456789012345678901234567890123456789", ""}, {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"}};
    for (const auto& [in, out] : decimals) EXPECT_EQ(BDecimal(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    // A boolean must not be read as 1.
    EXPECT_EQ(BDecimal(true), QString());

    // "null" stands for no usable balance. An unreadable entry is skipped if another one is good,
    // as with EUR beside CNY, but "1,5" alone leaves nothing. Credits are total minus usage in
    // exact decimals: 10 - 12.345 stays negative at -2.345, and 0.3 - 0.1 is 0.2, where doubles
    // would give 0.19999999999999998. A relay in quota mode or with rate limits reports no wallet.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"deepseek", R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"10.50"},{"currency":"EUR","total_balance":"x"}]})",
         R"({"amounts":[{"currency":"CNY","value":"10.5"}],"kind":"balance"})"},
        {"deepseek", R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"1,5"}]})", "null"},
        {"siliconflow", R"({"code":"20000","data":{"totalBalance":"3"}})", R"({"amounts":[{"currency":"CNY","value":"3"}],"kind":"balance"})"},
        {"moonshot", R"({"status":true,"code":"0","data":{"available_balance":"7.00"}})", R"({"amounts":[{"currency":"CNY","value":"7"}],"kind":"balance"})"},
        {"openrouter", R"({"data":{"limit_remaining":null}})", R"({"needsCredits":true})"},
        {"openrouter", R"({"data":{"limit_remaining":"4.25"}})", R"({"amounts":[{"currency":"USD","value":"4.25"}],"kind":"credit_limit"})"},
        {"openrouterCredits", R"({"data":{"total_credits":"10","total_usage":"12.345"}})", R"({"amounts":[{"currency":"USD","value":"-2.345"}],"kind":"balance"})"},
        {"openrouterCredits", R"({"data":{"total_credits":"0.3","total_usage":"0.1"}})", R"({"amounts":[{"currency":"USD","value":"0.2"}],"kind":"balance"})"},
        {"sub2api", R"({"isValid":true,"mode":"unrestricted","unit":"USD","balance":"5.0","rate_limits":[]})", R"({"amounts":[{"currency":"USD","value":"5"}],"kind":"balance"})"},
        {"sub2api", R"({"isValid":true,"mode":"quota","balance":"5"})", "null"},
        {"sub2api", R"({"isValid":true,"mode":"unrestricted","balance":"5","rate_limits":[{}]})", "null"},
    };
    for (const auto& [kind, reply, out] : cases) {
        // The decoded value is dereferenced unchecked, so a reply added to the table has to be a
        // valid JSON object.
        const auto parsed = HVAIBalanceParse(QString::fromUtf8(kind), *HVAIBalanceDecode(reply));
        EXPECT_EQ(parsed ? J(*parsed) : QStringLiteral("null"), QString::fromUtf8(out)) << reply;
    }
    const QByteArray body = R"({"code":40101})";
    // The code from the body is shown beside the HTTP status. The whole text is compared, so the
    // user info and query of the URL must not appear in it.
    EXPECT_EQ(HVAIBalanceFailure("deepseek", QUrl("https://u:p@api.deepseek.com/user/balance?x=1"), 401, nullptr, &body).value("error").toString(),
              QStringLiteral("余额接口拒绝当前密钥或查询权限；能够获取模型不代表密钥有账户余额权限。（HTTP 401 / API 40101）"));
    // A 404 from a relay means it does not offer this endpoint, which is marked apart from an
    // ordinary error.
    const QVariantMap relay = HVAIBalanceFailure("sub2api", QUrl("https://r.example/v1/usage"), 404, nullptr, nullptr);
    EXPECT_EQ(relay.value("unsupported"), QVariant(true));
}

namespace {

// Runs each test with its own home folder, an in-memory secret store and an empty balance cache.
class BalanceFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the defaults are reset, so that the fresh ones belong to the temporary
        // folder.
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        fw::SecretStore::setStandard(std::make_shared<fw::MemorySecretStore>());
        HVAIProviderBalance::shared().resetForTesting();
    }
    void TearDown() override { fw::SecretStore::setStandard(nullptr); }

    // Starts the given number of fetches before the event loop runs, so they overlap, then waits
    // for the last callback. After 20 seconds the timer ends the wait and the list may be shorter
    // than callers, so check its size before indexing.
    QList<QVariantMap> Fetch(const QVariantMap& connection, int callers = 1, bool refresh = false) {
        QList<QVariantMap> out;
        QEventLoop loop;
        for (int i = 0; i < callers; ++i)
            HVAIProviderBalance::shared().fetch(connection, refresh, [&](const QVariantMap& r) {
                out.append(r);
                if (out.size() == callers) loop.quit();
            });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        return out;
    }
    QTemporaryDir home_;
};

}  // namespace

TEST_F(BalanceFetchTest, RelayWalletThroughTheCache) {
    // Changed by the test body between fetches and read in the server's handler, hence atomic.
    std::atomic<int> mode{0};
    LoopbackServer server([&](ServerConnection& c, const ServerRequest&) {
        if (mode == 0) c.respond(200, R"({"isValid":true,"mode":"unrestricted","unit":"USD","balance":0.1})");
        else if (mode == 1) c.respond(302, "", "text/plain", {{"Location", "http://elsewhere.example/"}});
        else c.respond(200, QByteArray(70000, ' '));
    });
    // The loopback server speaks plain HTTP, which this connection has to allow explicitly.
    const QVariantMap connection{{"id", "B1"}, {"baseURL", server.base()}, {"model", "m"}, {"allowHTTP", true}};
    // The key is saved apart from the connection map, under the id B1. The fetch finds it there,
    // as the map itself does not contain it.
    ASSERT_TRUE(HVAIConnections::save(connection, QStringLiteral("sk-bal")));

    QList<QVariantMap> results = Fetch(connection, 2);
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(server.requests().size(), 1u);  // one request serves both callers
    EXPECT_EQ(server.requests()[0].header("Authorization"), QByteArray("Bearer sk-bal"));
    EXPECT_EQ(server.requests()[0].path, QByteArray("/v1/usage"));
    // The server sent 0.1 as a JSON number, and it arrives without rounding.
    EXPECT_EQ(J(results[0].value("amounts")), QStringLiteral(R"([{"currency":"USD","value":"0.1"}])"));
    EXPECT_EQ(results[0], results[1]);
    EXPECT_TRUE(results[0].contains("updatedAt"));

    // Fresh answers come from the cache; a refresh after a redirect keeps the old amounts, stale.
    Fetch(connection);
    EXPECT_EQ(server.requests().size(), 1u);
    mode = 1;
    // The refresh flag goes past the cache, so the count rises to 2. The failed answer does not
    // replace the amounts; it adds an error and the stale mark to them.
    results = Fetch(connection, 1, true);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(results[0].value("stale"), QVariant(true));
    EXPECT_EQ(results[0].value("error").toString(), QStringLiteral("余额接口返回重定向，为避免密钥发往其他地址，已停止跟随。（HTTP 302）"));
    EXPECT_EQ(J(results[0].value("amounts")), QStringLiteral(R"([{"currency":"USD","value":"0.1"}])"));
    // 70000 blanks with status 200 are no usable answer and are reported as a failed query.
    mode = 2;
    results = Fetch(connection, 1, true);
    EXPECT_EQ(results[0].value("error").toString(), QStringLiteral("余额网络查询失败，请检查网络或稍后刷新；模型连接不受影响。"));
    mode = 0;
    results = Fetch(connection, 1, true);
    // One good answer clears both the stale mark and the error left by the failures.
    EXPECT_FALSE(results[0].contains("stale"));
    EXPECT_FALSE(results[0].contains("error"));

    // No key, or the query switched off: answered at once, nothing sent.
    const QVariantMap noKey{{"id", "B2"}, {"baseURL", server.base()}, {"model", "m"}, {"allowHTTP", true}};
    EXPECT_EQ(Fetch(noKey).value(0).value("error").toString(), QStringLiteral("请先保存 API 密钥"));
    // Same id and key as the connection with a cached balance, yet the setting wins over both.
    QVariantMap off = connection;
    off.insert("balanceAdapter", "off");
    EXPECT_EQ(Fetch(off).value(0).value("error").toString(), QStringLiteral("此连接已关闭余额查询。"));
}
