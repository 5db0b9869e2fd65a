/*
 * Runs HVAIOAuth against a local HTTP server that plays the token and revocation endpoints, with
 * the browser page replaced by a fake session. A test starts a sign-in, reads the page address the
 * fixture captured, and calls the captured callback itself with a redirect URL. Tokens go into an
 * in-memory keychain, which the tests also fill directly to set up expiry. Replies from the server
 * need a running event loop, so those steps go through Wait, while refusals and still valid tokens
 * are checked right after the call.
 */
#include "App/AI/Providers/HVAIOAuth.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/SecretStore.h"

#include "LoopbackServer.h"
#include "TestSupport.h"

#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace hvai;

namespace {

// Takes the place of the browser page: start reports success and nothing opens. The sign-in stays
// pending until the test calls done_.
class FakeWebSession : public HVAIWebAuthSession {
public:
    bool start() override { return true; }
    void cancel() override { cancelled = true; }
    bool cancelled = false;
};

// HVAIOAuth::shared() is one object for the whole process, so the fixture swaps everything around
// it: defaults, keychain, provider catalog and page factory. TearDown has to undo each of these
// for the next test.
class OAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("FERNWICK_HOME", home_.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        keychain_ = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(keychain_);
        // The reply depends on the request: a refresh gets the token "fresh", a JSON body gets the
        // OpenRouter style key, and any other form post gets the first token pair of a sign-in.
        // The different tokens let a test tell which exchange took place.
        server_ = std::make_unique<LoopbackServer>([this](ServerConnection& c, const ServerRequest& r) {
            if (r.path == "/token") {
                const QUrlQuery form(QString::fromUtf8(r.body));
                if (form.queryItemValue("grant_type") == "refresh_token") {
                    // Keeps the refresh unanswered until the client drops the connection, which
                    // gives a test time to sign out while it is running.
                    if (holdRefresh_) {
                        c.waitForClose();
                        return;
                    }
                    c.respond(200, R"({"access_token":"fresh","expires_in":3600})");
                } else if (r.header("Content-Type") == "application/json") {
                    c.respond(200, R"({"key":"sk-or-key"})");
                } else {
                    c.respond(200, R"({"access_token":"at1","refresh_token":"rt1","expires_in":3600})");
                }
            } else if (r.path == "/revoke") {
                c.respond(200, "{}");
            }
        });
        // Built after the server starts, because every %1 becomes its address with the port it
        // got. The authorization addresses are never opened. Two gaps are used by the tests:
        // openrouter has no revokeURL, and chat has no oauth block at all.
        const QString providers = QStringLiteral(R"({"schemaVersion":1,"providers":[
            {"id":"gemini","wireProtocol":"gemini","baseURL":"https://generativelanguage.googleapis.com/v1beta",
             "oauth":{"kind":"google","authorizationURL":"https://accounts.example/auth","tokenURL":"%1/token","revokeURL":"%1/revoke","scope":"s1 s2"}},
            {"id":"openrouter","wireProtocol":"chat","baseURL":"https://openrouter.ai/api/v1",
             "oauth":{"kind":"openrouter","authorizationURL":"https://openrouter.example/auth","tokenURL":"%1/token"}},
            {"id":"chat","wireProtocol":"chat","baseURL":"https://api.openai.com/v1"}]})")
                                      .arg(QStringLiteral("http://127.0.0.1:%1").arg(server_->port()));
        QFile f(catalog_.filePath("Providers.json"));
        f.open(QIODevice::WriteOnly);
        f.write(providers.toUtf8());
        f.close();
        saved_ = qgetenv("LUMBRA_PROVIDER_RESOURCES");
        qputenv("LUMBRA_PROVIDER_RESOURCES", catalog_.path().toUtf8());
        // The catalog is reset after the variable points to the new file, so the next lookup reads
        // these providers and not an earlier set.
        HVAIResetCatalogsForTesting();
        // Captures what a real page would be given. The callback stays in done_, so the test
        // decides when and with which URL the page returns.
        HVAIOAuth::setWebAuthFactory([this](const QUrl& url, const QString& scheme, std::function<void(const QUrl&, const fw::Error&)> done) {
            authURL_ = url;
            scheme_ = scheme;
            done_ = done;
            session_ = std::make_shared<FakeWebSession>();
            return session_;
        });
    }
    void TearDown() override {
        // The factory captures this fixture, so it must be gone before the fixture is destroyed.
        HVAIOAuth::setWebAuthFactory(nullptr);
        // Signs G1 out while its catalog, keychain and server are all still in place, so no
        // session state is carried into the next test.
        HVAIOAuth::shared().logout(google_, [](auto, auto) {});
        qputenv("LUMBRA_PROVIDER_RESOURCES", saved_);
        HVAIResetCatalogsForTesting();
        fw::SecretStore::setStandard(nullptr);
        server_.reset();
    }
    // Runs the event loop and tests the condition every 5 ms. After 20 seconds it returns without
    // reporting anything, so the caller must check the result itself. The condition is tried once
    // beforehand, because a loop is not needed when the answer is already there.
    void Wait(const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        poll.start(5);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        if (!done()) loop.exec();
    }
    // Writes the entry straight into the keychain, as if an earlier sign-in had left it. expiresAt
    // is in seconds since 1970, and the client id must equal the one in google_, or the credential
    // is refused.
    void StoreCredential(double expiresAt, const QString& refresh = QStringLiteral("rt0")) {
        keychain_->set(kOAuthService, "G1",
                       fw::JSON::write(QVariantMap{{"accessToken", "old"}, {"refreshToken", refresh}, {"expiresAt", expiresAt},
                                                   {"kind", "google"}, {"clientID", "123-abc.apps.googleusercontent.com"}}));
    }
    // Counts by path what the server has received so far. A request whose reply is being held
    // counts too, since LoopbackServer records it before calling the handler.
    size_t Posts(const char* path) {
        size_t n = 0;
        for (const auto& r : server_->requests()) n += r.path == path;
        return n;
    }

    // The base URL ends in a slash that the catalog entry lacks; the comparison with the official
    // address has to accept that.
    QVariantMap google_{{"id", "G1"}, {"protocol", "gemini"}, {"authMethod", "oauth"},
                        {"baseURL", "https://generativelanguage.googleapis.com/v1beta/"}, {"oauthClientID", "123-abc.apps.googleusercontent.com"}};
    QTemporaryDir home_, catalog_;
    QByteArray saved_;
    std::shared_ptr<fw::MemorySecretStore> keychain_;
    std::unique_ptr<LoopbackServer> server_;
    // Set by the test and read in the server's handler, hence atomic.
    std::atomic<bool> holdRefresh_{false};
    QUrl authURL_;
    QString scheme_;
    std::function<void(const QUrl&, const fw::Error&)> done_;
    std::shared_ptr<FakeWebSession> session_;
};

}  // namespace

TEST_F(OAuthTest, TokenAccessRefreshesOnceForAllWaiters) {
    HVAIOAuth& oauth = HVAIOAuth::shared();
    // 61 seconds of remaining life are enough to use the token as it is, while the 59 seconds
    // further down trigger a refresh, so the margin lies between the two.
    StoreCredential(fw::TimeIntervalSince1970() + 61);
    QStringList tokens;
    oauth.credential(google_, [&](const QString& t, const fw::Error&) { tokens.append(t); });
    // An expiry of 0 means that the token does not expire, not that it ran out in 1970, so "old"
    // is handed out again without a request.
    StoreCredential(0);
    oauth.credential(google_, [&](const QString& t, const fw::Error&) { tokens.append(t); });
    EXPECT_EQ(tokens, (QStringList{"old", "old"}));
    EXPECT_EQ(Posts("/token"), 0u);

    StoreCredential(fw::TimeIntervalSince1970() + 59);
    QStringList order;
    // Both calls come before the event loop runs, so the second finds the refresh under way and
    // joins it. One request serves both, and they are answered in the order they asked.
    oauth.credential(google_, [&](const QString& t, const fw::Error&) { order.append("a:" + t); });
    oauth.credential(google_, [&](const QString& t, const fw::Error&) { order.append("b:" + t); });
    Wait([&] { return order.size() == 2; });
    EXPECT_EQ(order, (QStringList{"a:fresh", "b:fresh"}));
    EXPECT_EQ(Posts("/token"), 1u);
    EXPECT_TRUE(oauth.hasCredential("G1"));

    // Refusals before any request.
    const std::pair<QVariantMap, const char*> refusals[] = {
        {QVariantMap{{"id", "X"}, {"protocol", "chat"}, {"baseURL", "https://api.openai.com/v1"}}, "OAuth 连接地址已变化，请恢复官方地址并重新登录。"},
        {[this] { QVariantMap c = google_; c.insert("baseURL", "https://generativelanguage.googleapis.com:8443/v1beta"); return c; }(),
         "OAuth 连接地址已变化，请恢复官方地址并重新登录。"},
        {[this] { QVariantMap c = google_; c.insert("id", "nobody"); return c; }(), "请先登录此连接。"},
        {[this] { QVariantMap c = google_; c.insert("oauthClientID", "999-x.apps.googleusercontent.com"); return c; }(),
         "服务商或OAuth客户端已变化，请退出旧授权后重新登录。"},
    };
    for (const auto& [connection, message] : refusals) {
        fw::Error error;
        oauth.credential(connection, [&](const QString&, const fw::Error& e) { error = e; });
        EXPECT_EQ(error.message, QString::fromUtf8(message));
        EXPECT_EQ(error.code, 401);
    }
    // An expiry of 1 is long past, unlike 0, and without a refresh token there is nothing to send,
    // so the caller is told at once to sign in again.
    StoreCredential(1, QString());
    fw::Error expired;
    oauth.credential(google_, [&](const QString&, const fw::Error& e) { expired = e; });
    EXPECT_EQ(expired.message, QStringLiteral("授权已过期，请重新登录。"));
}

TEST_F(OAuthTest, SignOutDuringRefreshAnswersTheWaiters) {
    holdRefresh_ = true;
    StoreCredential(1);
    QStringList messages;
    HVAIOAuth::shared().credential(google_, [&](const QString&, const fw::Error& e) { messages.append(e.message); });
    // Waits until the refresh has reached the server, so that the sign-out really meets a request
    // in progress.
    Wait([&] { return Posts("/token") == 1; });
    std::optional<QVariantMap> result;
    HVAIOAuth::shared().logout(google_, [&](std::optional<QVariantMap> r, const fw::Error&) { result = r; });
    // Checked without a Wait: the pending caller is answered inside logout itself, before the
    // revocation has finished. Otherwise it would hang on a reply that never comes.
    EXPECT_EQ(messages, QStringList{"已退出登录。"});
    Wait([&] { return result.has_value(); });
    ASSERT_TRUE(result);
    EXPECT_EQ(J(*result), QStringLiteral(R"({"cleared":true,"message":"已清除并吊销官方授权。","revoked":1})"));
    // The last request is the revocation, and it carries the refresh token "rt0" and not the
    // access token "old".
    EXPECT_EQ(QUrlQuery(QString::fromUtf8(server_->requests().back().body)).queryItemValue("token"), QStringLiteral("rt0"));
    EXPECT_FALSE(HVAIOAuth::shared().hasCredential("G1"));
    holdRefresh_ = false;
}

TEST_F(OAuthTest, GoogleSignInWithPKCE) {
    HVAIOAuth& oauth = HVAIOAuth::shared();
    std::optional<QVariantMap> result;
    fw::Error error;
    oauth.login(google_, [&](std::optional<QVariantMap> r, const fw::Error& e) {
        result = r;
        error = e;
    });
    ASSERT_TRUE(done_);
    // The scheme is the client id with its parts reversed: 123-abc.apps.googleusercontent.com
    // becomes com.googleusercontent.apps.123-abc. The redirect address is built on it.
    EXPECT_EQ(scheme_, QStringLiteral("com.googleusercontent.apps.123-abc"));
    const QUrlQuery query(authURL_);
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), QStringLiteral("com.googleusercontent.apps.123-abc:/oauthredirect"));
    EXPECT_EQ(query.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
    // An S256 challenge is a SHA-256 hash of 32 bytes, which takes 43 characters in base64url
    // without padding.
    EXPECT_EQ(query.queryItemValue("code_challenge").size(), 43);
    EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded), QStringLiteral("s1 s2"));
    EXPECT_EQ(query.queryItems().first().first, QStringLiteral("code_challenge"));
    const QString state = query.queryItemValue("state");
    EXPECT_EQ(state.size(), 43);

    // A second sign-in while the page is open is refused without disturbing the first.
    fw::Error second;
    oauth.login(google_, [&](std::optional<QVariantMap>, const fw::Error& e) { second = e; });
    EXPECT_EQ(second.message, QStringLiteral("已有登录流程正在进行。"));

    // The redirect must repeat the state from the page address, since that ties the answer to this
    // sign-in. done_ still belongs to the first page, as the refused attempt opened none.
    done_(QUrl(QStringLiteral("com.googleusercontent.apps.123-abc:/oauthredirect?state=%1&code=C0DE").arg(state)), fw::Error());
    // Also stops on an error, so a failed exchange ends the wait at once and its message appears
    // in the assertion.
    Wait([&] { return result.has_value() || !error.isNull(); });
    ASSERT_TRUE(result) << error.message.toStdString();
    EXPECT_EQ(J(*result), QStringLiteral(R"({"authenticated":true})"));
    const QUrlQuery form(QString::fromUtf8(server_->requests().back().body));
    EXPECT_EQ(form.queryItemValue("grant_type"), QStringLiteral("authorization_code"));
    EXPECT_EQ(form.queryItemValue("code"), QStringLiteral("C0DE"));
    EXPECT_EQ(form.queryItemValue("code_verifier").size(), 43);
    QString token;
    // The new token is good for 3600 seconds, so it comes straight from the stored credential with
    // no refresh.
    oauth.credential(google_, [&](const QString& t, const fw::Error&) { token = t; });
    EXPECT_EQ(token, QStringLiteral("at1"));

    // Bad callbacks are rejected and store nothing.
    for (const QString& bad : {QStringLiteral("com.googleusercontent.apps.123-abc:/oauthredirect?state=%1&code=a&code=b"),
                               QStringLiteral("com.googleusercontent.apps.123-abc:/oauthredirect?state=wrong&code=a"),
                               QStringLiteral("com.googleusercontent.apps.123-abc:/other?state=%1&code=a"),
                               QStringLiteral("com.googleusercontent.apps.123-abc:/oauthredirect?state=%1&code=a#frag")}) {
        fw::Error rejected;
        oauth.login(google_, [&](std::optional<QVariantMap>, const fw::Error& e) { rejected = e; });
        const QString s = QUrlQuery(authURL_).queryItemValue("state");
        // Each sign-in has its own state, so it is filled in afterwards. The URL with the wrong
        // state has no place marker and is used unchanged.
        done_(QUrl(bad.contains("%1") ? bad.arg(s) : bad), fw::Error());
        Wait([&] { return !rejected.isNull(); });
        EXPECT_EQ(rejected.message, QStringLiteral("登录已取消或授权回调校验失败，原连接保持不变。")) << bad.toStdString();
    }
    // A malformed client id is refused before any page opens.
    QVariantMap bad = google_;
    bad.insert("oauthClientID", "12/3.apps.googleusercontent.com");
    fw::Error refused;
    // Cleared so that an address found here afterwards could only come from a page opened by this
    // call.
    authURL_.clear();
    oauth.login(bad, [&](std::optional<QVariantMap>, const fw::Error& e) { refused = e; });
    EXPECT_EQ(refused.message, QStringLiteral("请填写为本App Bundle ID配置的Google iOS OAuth客户端ID。"));
    EXPECT_TRUE(authURL_.isEmpty());
}

TEST_F(OAuthTest, OpenRouterKeyAndSignOutWithoutRevocation) {
    const QVariantMap router{{"id", "R1"}, {"protocol", "openrouter"}, {"authMethod", "oauth"}, {"baseURL", "https://openrouter.ai/api/v1"}};
    std::optional<QVariantMap> result;
    HVAIOAuth::shared().login(router, [&](std::optional<QVariantMap> r, const fw::Error&) { result = r; });
    ASSERT_TRUE(done_);
    EXPECT_EQ(scheme_, QStringLiteral("lumbra"));
    // The state travels inside the callback address here and not as a parameter of the page. That
    // address already has a query, so appending "&code=K" gives the complete redirect.
    const QString callback = QUrlQuery(authURL_).queryItemValue("callback_url", QUrl::FullyDecoded);
    EXPECT_TRUE(callback.startsWith("lumbra://oauth/openrouter?state="));
    done_(QUrl(callback + "&code=K"), fw::Error());
    Wait([&] { return result.has_value(); });
    ASSERT_TRUE(result);
    QByteArray data;
    keychain_->copy(kOAuthService, "R1", &data);
    // The key takes the place of the access token. With no refresh token and an expiry of 0 it
    // counts as lasting, so credential() will not try to renew it.
    EXPECT_EQ(J(fw::JSON::read(data)), QStringLiteral(R"({"accessToken":"sk-or-key","clientID":"","expiresAt":0,"kind":"openrouter","refreshToken":""})"));
    std::optional<QVariantMap> out;
    HVAIOAuth::shared().logout(router, [&](std::optional<QVariantMap> r, const fw::Error&) { out = r; });
    ASSERT_TRUE(out);
    // This provider has no revokeURL, so sign-out only clears the local entry. It answers within
    // the call, reports revoked as false and begins its message with the local clearing.
    EXPECT_EQ(out->value("revoked"), QVariant(false));
    EXPECT_TRUE(out->value("message").toString().startsWith(QStringLiteral("本机凭据已清除。")));
}
