// OAuth sign-in in a real browser page against an authorization server of
// our own on loopback: the authorize page with its approve button, the
// code, the token endpoint checking PKCE, and a refresh.

#include "App/AI/Providers/HVAIOAuth.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Settings/HVAIWebAuthentication.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/WebKit/WebAuthenticationSession.h"
#include "Platform/WebKit/WebView.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/Spin.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWidget>

#include <gtest/gtest.h>

#include <mutex>

using namespace hvai;

namespace {

bool waitFor(const std::function<bool()>& pred, int limitMs = 30000) { return SpinUntil(pred, limitMs); }

// Read from its last dot-separated part to its first, this id gives
// "com.googleusercontent.apps.123-abc", the scheme of the redirect that the first test expects, so
// the two have to change together.
const QString kClient = QStringLiteral("123-abc.apps.googleusercontent.com");

// The authorization server: it remembers the challenge of the last
// authorize request and issues codes only for it.
struct AuthServer {
    // Held by handle() while it works on the fields below. It is taken after the request has been
    // read, so a connection that is still sending does not hold up another one.
    std::mutex mu;
    QString challenge, redirect, state, code;
    bool badState = false;
    QStringList grants;      // grant types seen at the token endpoint
    QString rejected;        // why a token request was refused
    // Declared after the fields that handle() uses: members are built in order and destroyed in
    // reverse, so those fields exist before the first request can arrive and outlive the server.
    fwtest::LoopbackServer server{[this](fwtest::Connection& c) { handle(c); }};

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    // Plays the three steps of the code flow. /authorize stores what the client sent, /approve
    // redirects back with a code, and /token checks the exchange against the stored values. Any
    // other path gets a 404.
    void handle(fwtest::Connection& c) {
        fwtest::ServerRequest r;
        if (!c.readRequest(&r)) return;
        // The request carries just a path and query, so a dummy host is put in front to make a
        // complete URL that QUrl can split.
        const QUrl url(QString::fromUtf8("http://x" + r.path));
        const QUrlQuery query(url);
        std::lock_guard lock(mu);
        if (url.path() == "/authorize") {
            challenge = query.queryItemValue("code_challenge");
            redirect = query.queryItemValue("redirect_uri", QUrl::FullyDecoded);
            state = query.queryItemValue("state");
            // A request that fails one of these checks gets a page without the approve button, so
            // the browser has nothing to click and the login cannot go on.
            const bool ok = query.queryItemValue("code_challenge_method") == "S256" && query.queryItemValue("client_id") == kClient &&
                            query.queryItemValue("response_type") == "code";
            c.respond(200, ok ? "<html><body><h1>Sign in</h1><form action='/approve' method='get'>"
                                "<button id='approve' type='submit'>Allow</button></form></body></html>"
                              : "<html><body>bad request</body></html>",
                      "text/html");
        } else if (url.path() == "/approve") {
            // The code is derived from the challenge, so a second sign-in with another verifier
            // normally gets another code. It is compared within one run, where qHash gives the
            // same value for the same input.
            code = QStringLiteral("code-") + QString::number(qHash(challenge));
            QUrl to(redirect);
            // With state "s1" the callback query is "code=code-123&state=s1"; with badState it
            // ends in "state=forged", which the client has to notice by itself.
            to.setQuery(QStringLiteral("code=%1&state=%2").arg(code, badState ? QStringLiteral("forged") : state));
            c.respond(302, "", {{"Location", to.toString(QUrl::FullyEncoded).toUtf8()}});
        } else if (url.path() == "/token") {
            const QUrlQuery form(QString::fromUtf8(r.body));
            const QString grant = form.queryItemValue("grant_type");
            grants << grant;
            if (grant == "authorization_code") {
                const QByteArray verifier = form.queryItemValue("code_verifier").toUtf8();
                // The S256 rule of PKCE: the SHA-256 of the verifier, in URL-safe base64 without
                // padding. The 32 bytes become 43 characters, and the challenge must match them
                // exactly.
                const QString derived = QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
                // The first mismatch is the one recorded. The field is not cleared afterwards, so
                // a server that has refused one exchange refuses the later ones too; each test
                // gets a new server with its fixture.
                if (derived != challenge) rejected = "pkce";
                else if (form.queryItemValue("code") != code) rejected = "code";
                else if (form.queryItemValue("redirect_uri", QUrl::FullyDecoded) != redirect) rejected = "redirect";
                if (!rejected.isEmpty()) return c.respond(400, R"({"error":"invalid_grant"})", "application/json");
                // The 30 seconds are short on purpose: the next credential() call has to find this
                // token too close to its end and use rt-1.
                c.respond(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":30})", "application/json");
            } else if (grant == "refresh_token" && form.queryItemValue("refresh_token") == "rt-1") {
                c.respond(200, R"({"access_token":"at-2","expires_in":3600})", "application/json");
            } else {
                c.respond(400, R"({"error":"invalid_grant"})", "application/json");
            }
        } else {
            c.respond(404, "");
        }
    }
};

// Each test gets its own home folder, provider catalog, secret store and authorization server.
// login() starts the app's sign-in and then calls act, which plays the user in the browser window.
class SignIn : public ::testing::Test {
protected:
    // Both variables are set before the matching reset, so that what is read afterwards comes from
    // the test's folders. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        keychain = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(keychain);
        QFile f(catalog.filePath("Providers.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(R"({"schemaVersion":1,"providers":[{"id":"gemini","name":"Gemini","wireProtocol":"gemini",
            "baseURL":"https://generativelanguage.googleapis.com/v1beta","auth":["apiKey","oauth"],
            "oauth":{"kind":"google","authorizationURL":"%1/authorize","tokenURL":"%1/token","scope":"openid"}}]})")
                    .arg(auth.base())
                    .toUtf8());
        f.close();
        saved = qgetenv("LUMBRA_PROVIDER_RESOURCES");
        qputenv("LUMBRA_PROVIDER_RESOURCES", catalog.path().toUtf8());
        HVAIResetCatalogsForTesting();
        // The app's own browser sign-in, with the session kept for the test.
        HVAIInstallWebAuthentication();
    }
    void TearDown() override {
        qputenv("LUMBRA_PROVIDER_RESOURCES", saved);
        HVAIResetCatalogsForTesting();
        fw::SecretStore::setStandard(nullptr);
    }
    // The one sign-in window that is open.
    fw::web::WebView* signInPage() {
        // Null when no visible window holds a web view. The tests use that both to wait for the
        // window and to check that it has gone.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                if (auto* view = w->findChild<fw::web::WebView*>()) return view;
        return nullptr;
    }
    void approve() {
        fw::web::WebView* page = nullptr;
        // The click has to wait for the finished page, since before that the button may not exist.
        // A failed ASSERT leaves approve() alone; login() still goes on to its own wait.
        ASSERT_TRUE(waitFor([&] { return (page = signInPage()) && !page->isLoading() && page->url().path() == "/authorize"; }));
        bool clicked = false;
        page->evaluateJavaScript("document.getElementById('approve').click(); true", [&](QVariant, fw::Error) { clicked = true; });
        ASSERT_TRUE(waitFor([&] { return clicked; }));
    }
    std::pair<bool, QString> login() {
        bool done = false;
        std::pair<bool, QString> out;
        // The callback writes to locals by reference, so login() keeps the event loop running
        // until it has been called. Without an answer the result stays {false, ""}, and that is
        // why the failure test compares the message too: a timeout must not pass for a cancelled
        // login.
        HVAIOAuth::shared().login(connection, [&](std::optional<QVariantMap> result, const fw::Error& error) {
            out = {result.has_value(), error.message};
            done = true;
        });
        act();
        waitFor([&] { return done; });
        return out;
    }
    // Replaced by tests that want the user to do something other than approve.
    std::function<void()> act = [this] { approve(); };

    QTemporaryDir home, catalog;
    QByteArray saved;
    std::shared_ptr<fw::MemorySecretStore> keychain;
    AuthServer auth;
    QVariantMap connection{{"id", "G1"}, {"protocol", "gemini"}, {"authMethod", "oauth"},
                           {"baseURL", "https://generativelanguage.googleapis.com/v1beta"}, {"oauthClientID", kClient}};
};

}  // namespace

TEST_F(SignIn, TheProviderPageSignsInWithPkceAndTheTokenIsRefreshed) {
    const auto [ok, message] = login();
    ASSERT_TRUE(ok) << message.toStdString() << " " << auth.rejected.toStdString();
    EXPECT_TRUE(auth.rejected.isEmpty());
    EXPECT_EQ(auth.redirect, QString("com.googleusercontent.apps.123-abc:/oauthredirect"));
    EXPECT_TRUE(HVAIOAuth::shared().hasCredential("G1"));
    EXPECT_FALSE(signInPage());  // the window went away at the callback
    // The first token expires within a minute: it is refreshed once.
    QString token;
    bool done = false;
    HVAIOAuth::shared().credential(connection, [&](const QString& t, const fw::Error&) {
        token = t;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(token, QString("at-2"));
    // The order shows one code exchange followed by one refresh, with no second login in between.
    EXPECT_EQ(auth.grants, (QStringList{"authorization_code", "refresh_token"}));
}

// First the user closes the window, then the server returns a forged state. Both must end with the
// same message, and no grant may have reached the token endpoint: the state is checked before the
// code is spent.
TEST_F(SignIn, AClosedWindowOrAForgedStateSignsNothingIn) {
    act = [this] {
        fw::web::WebView* page = nullptr;
        ASSERT_TRUE(waitFor([&] { return (page = signInPage()) && !page->isLoading(); }));
        page->window()->close();
    };
    auto [ok, message] = login();
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, QString("登录已取消或授权回调校验失败，原连接保持不变。"));
    auth.badState = true;
    act = [this] { approve(); };
    // ok and message name the members of the first login's pair, so std::tie overwrites them with
    // the second result.
    std::tie(ok, message) = login();
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, QString("登录已取消或授权回调校验失败，原连接保持不变。"));
    EXPECT_TRUE(auth.grants.isEmpty());
    EXPECT_FALSE(HVAIOAuth::shared().hasCredential("G1"));
}
