// The prompt-hub client against a TLS loopback service of our own: trust
// rules, the shared device token, the 401 retry, answer checks, and the
// upload flow through its alerts.
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Personas/HVAIPromptHubClient.h"
#include "App/AI/Personas/HVAIPromptHubUpload.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/SecretStore.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Presenter.h"

#include "tests/support/LoopbackServer.h"
#include "tests/support/ScriptedModelServer.h"
#include "tests/support/Spin.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace hvai;
using fwtest::Connection;
using fwtest::LoopbackServer;
using fwtest::ServerRequest;

namespace {

// A scripted hub: answers by path; counts requests per path.
struct Hub {
    // The connection handler writes hits while the test body reads it, so both sides take this
    // lock.
    std::mutex lock;
    QMap<QByteArray, int> hits;
    // Runs after the lock is released. hit starts at 1 for the first request of a given method and
    // path, so a script can answer the first try differently from the next.
    std::function<void(Connection&, const ServerRequest&, int hit)> answer;
};

// Gives each test an empty in-memory secret store, a TLS server and a client whose base address
// already counts as accepted. The store, the CA file and the defaults are process-wide, so what
// SetUp installs there TearDown takes out again.
class PromptHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new fwtest::TestCertificates; }
    static void TearDownTestSuite() { delete certs_; }
    void SetUp() override {
        store_ = std::make_shared<fw::MemorySecretStore>();
        fw::SecretStore::setStandard(store_);
        // The server's certificate comes from the test set, so the shared HTTP client needs this
        // CA file before it can complete a TLS handshake with it.
        fw::HttpClient::shared().setDefaultExtraCAFile(certs_->caFile());
        // The handler reaches hub_.answer through this, and the script is assigned further down.
        // That order works because nothing connects before the test body runs.
        server_ = std::make_unique<LoopbackServer>(
            [this](Connection& c) {
                ServerRequest r;
                // A connection that yields no complete request is dropped here, neither counted
                // nor recorded.
                if (!c.readRequest(&r)) return;
                int hit;
                {
                    std::lock_guard g(hub_.lock);
                    // The key joins method and full path, as in "GET /hub/api/v1/once". The tests
                    // must spell it the same way when they ask for a count.
                    hit = ++hub_.hits[r.method + " " + r.path];
                }
                requests_.push_back(r);
                hub_.answer(c, r, hit);
            },
            certs_->certFile(), certs_->keyFile());
        base_ = server_->url("/hub/");
        // Our loopback service stands in for an address the user accepted.
        fw::Defaults::standard().set(PromptHubConfirmedBaseKey, base_.toString());
        client_ = std::make_unique<HVAIPromptHubClient>(base_);
        // The default token lasts an hour, well past the one-minute margin for reuse. A test that
        // assigns its own script replaces this one whole, so it has to answer the token path as
        // well.
        hub_.answer = [](Connection& c, const ServerRequest& r, int) {
            if (r.path.endsWith("/device/token"))
                c.respond(200, fw::JSON::write(QVariantMap{{"token", "T1"}, {"expires_at", fw::TimeIntervalSince1970() + 3600}}),
                          "application/json");
            else c.respond(200, "{\"ok\":true}", "application/json");
        };
    }
    void TearDown() override {
        fw::Defaults::standard().remove(PromptHubConfirmedBaseKey);
        // The server goes first, while hub_ and requests_ still exist. Members are destroyed in
        // reverse order of declaration, so without this line hub_ would be gone before the server
        // whose handler uses it.
        server_.reset();
        fw::SecretStore::setStandard(nullptr);
        fw::HttpClient::shared().setDefaultExtraCAFile({});
    }
    // done tells "not called back yet" apart from a callback that brought no answer.
    struct Outcome {
        bool done = false;
        std::optional<QVariantMap> answer;
        fw::Error error;
    };
    // Turns the asynchronous request into a blocking one by spinning the event loop until the
    // callback has filled o. A wait of more than ten seconds is recorded as a failure but does not
    // end the test.
    Outcome run(const QString& method, const QString& path, const std::optional<QVariantMap>& body = std::nullopt) {
        Outcome o;
        client_->request(method, path, body, [&](const std::optional<QVariantMap>& a, const fw::Error& e) {
            o = {true, a, e};
        });
        EXPECT_TRUE(SpinUntil([&] { return o.done; }, 10000));
        return o;
    }
    // A key that was never requested gives 0, since value() neither fails nor inserts an entry.
    int hits(const QByteArray& key) {
        std::lock_guard g(hub_.lock);
        return hub_.hits.value(key);
    }
    // Reads what the client saved under its keychain entry. When nothing was saved the map is
    // empty, which the declined-upload test relies on.
    QVariantMap deviceRecord() {
        QByteArray data;
        store_->copy(PromptHubKeychainService, PromptHubKeychainAccount, &data);
        return fw::JSON::read(data).toMap();
    }

    static fwtest::TestCertificates* certs_;
    std::shared_ptr<fw::MemorySecretStore> store_;
    std::unique_ptr<LoopbackServer> server_;
    // Requests in order of arrival, token requests included, so back() is the latest one and a
    // search by path has to skip the others.
    std::vector<ServerRequest> requests_;
    QUrl base_;
    std::unique_ptr<HVAIPromptHubClient> client_;
    Hub hub_;
};

fwtest::TestCertificates* PromptHub::certs_ = nullptr;

}  // namespace

TEST(PromptHubTrust, URLsAndMessages) {
    const QUrl base("https://hub.example.cn/hub/");
    // The host is compared without regard to case, and an explicit 443 equals no port. Another
    // port, plain http, user info or another host is refused. So is /hubx/, which shares only its
    // leading letters with /hub/.
    struct Case {
        const char* url;
        bool trusted;
    } cases[] = {
        {"https://hub.example.cn/hub/api/v1/x", true},     {"https://HUB.example.cn:443/hub/x", true},
        {"https://hub.example.cn:8443/hub/x", false},      {"http://hub.example.cn/hub/x", false},
        {"https://u@hub.example.cn/hub/x", false},         {"https://hub.example.cn/hubx/x", false},
        {"https://other.example.cn/hub/x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HVAIPromptHubTrustedURL(QUrl(c.url), base), c.trusted) << c.url;
    const QUrl page("https://hub.example.cn/hub/0123456789abcdef0123456789abcdef/");
    // Port 0 is accepted for a page address that names no port.
    HVAIHubMessageSource m{true, "https", "hub.example.cn", 0, page};
    EXPECT_TRUE(HVAIPromptHubTrustedMessage(m, page, base));
    // Edits one field of a fresh copy of the accepted message, so a refusal can only come from
    // that field.
    auto changed = [&](auto edit) {
        HVAIHubMessageSource x = m;
        edit(x);
        return HVAIPromptHubTrustedMessage(x, page, base);
    };
    EXPECT_FALSE(changed([](auto& x) { x.mainFrame = false; }));
    EXPECT_FALSE(changed([](auto& x) { x.originHost = "evil.cn"; }));
    EXPECT_FALSE(changed([](auto& x) { x.originPort = 8443; }));
    // This frame is on the right host and under the base path, yet it is refused: the message has
    // to come from the page itself.
    EXPECT_FALSE(changed([](auto& x) { x.frameURL = QUrl("https://hub.example.cn/hub/other/"); }));
}

TEST_F(PromptHub, ConcurrentCallersShareOneTokenRequest) {
    Outcome a, b, c;
    auto keep = [](Outcome& o) {
        return [&o](const std::optional<QVariantMap>& x, const fw::Error& e) { o = {true, x, e}; };
    };
    // The three calls are made before the event loop is spun, so no token is there yet and the
    // later two must wait for the request the first one started.
    client_->request("GET", "prompts/1", std::nullopt, keep(a));
    client_->request("GET", "prompts/2", std::nullopt, keep(b));
    client_->request("GET", "prompts/3", std::nullopt, keep(c));
    ASSERT_TRUE(SpinUntil([&] { return a.done && b.done && c.done; }, 10000));
    EXPECT_FALSE(a.error || b.error || c.error);
    EXPECT_EQ(hits("POST /hub/api/v1/device/token"), 1);
    const QVariantMap record = deviceRecord();
    EXPECT_EQ(fw::Str(record, "token"), "T1");
    EXPECT_EQ(fw::Str(record, "device_secret").size(), 72);
    for (const ServerRequest& r : requests_)
        if (r.path.contains("/prompts/")) EXPECT_EQ(r.header("Authorization"), "Bearer T1");
    // A token with a minute or less left is not reused.
    QVariantMap nearEnd = record;
    // 50 seconds is under the one-minute margin. The record is written straight to the store, so
    // the second token request also shows that the client goes by the stored expiry, not by the
    // hour it was first given.
    nearEnd["expires_at"] = fw::TimeIntervalSince1970() + 50;
    store_->set(PromptHubKeychainService, PromptHubKeychainAccount, fw::JSON::write(nearEnd));
    EXPECT_FALSE(run("GET", "prompts/4").error);
    EXPECT_EQ(hits("POST /hub/api/v1/device/token"), 2);
    // Renewing a token keeps the identity of the device; only the token is replaced.
    EXPECT_EQ(fw::Str(deviceRecord(), "device_id"), fw::Str(record, "device_id"));
}

TEST_F(PromptHub, A401RetriesOnceWithANewToken) {
    // Numbers the tokens by request, T1 then T2, so the Authorization header shows which one a
    // retry used.
    hub_.answer = [](Connection& c, const ServerRequest& r, int hit) {
        if (r.path.endsWith("/device/token"))
            c.respond(200, fw::JSON::write(QVariantMap{{"token", QStringLiteral("T%1").arg(hit)},
                                                       {"expires_at", fw::TimeIntervalSince1970() + 3600}}),
                      "application/json");
        else if (r.path.endsWith("/once") && hit == 1) c.respond(401, "{}", "application/json");
        else if (r.path.endsWith("/always")) c.respond(401, "{\"message\":\"请重新登录\"}", "application/json");
        else c.respond(200, "{\"fine\":1}", "application/json");
    };
    // The path is asked with T1 and gets 401, a second token is fetched, and the repeat with T2
    // succeeds. The caller sees only the success.
    Outcome o = run("GET", "once");
    EXPECT_FALSE(o.error) << o.error.describe().toStdString();
    EXPECT_EQ(hits("POST /hub/api/v1/device/token"), 2);
    EXPECT_EQ(requests_.back().header("Authorization"), "Bearer T2");
    // The retry is refused as well, so the 401 reaches the caller after two requests to this path.
    // The text shown is the message field of the server's own answer.
    o = run("GET", "always");
    EXPECT_EQ(o.error.code, 401);
    EXPECT_EQ(o.error.message, "请重新登录");
    EXPECT_EQ(hits("GET /hub/api/v1/always"), 2);
}

TEST_F(PromptHub, AnswersThatAreRefused) {
    hub_.answer = [](Connection& c, const ServerRequest& r, int) {
        if (r.path.endsWith("/device/token"))
            c.respond(200, fw::JSON::write(QVariantMap{{"token", "T"}, {"expires_at", fw::TimeIntervalSince1970() + 3600}}),
                      "application/json");
        else if (r.path.endsWith("/array")) c.respond(200, "[1]", "application/json");
        else if (r.path.endsWith("/moved")) c.respond(302, "", {{"Location", "https://127.0.0.1/elsewhere"}});
        else if (r.path.endsWith("/huge")) c.respond(200, QByteArray(524289, 'x'));
        else if (r.path.endsWith("/limit")) c.respond(200, "{\"a\":\"" + QByteArray(524288 - 8, 'x') + "\"}");
        else if (r.path.endsWith("/down")) c.respond(503, "");
        else if (r.path.endsWith("/hub/url"))
            c.respond(200, fw::JSON::write(QVariantMap{{"url", "https://127.0.0.1/hub/ABCDEF0123456789abcdef0123456789/"},
                                                       {"expires_at", fw::TimeIntervalSince1970() + 60}}),
                      "application/json");
    };
    // [1] is valid JSON but not an object, and it gets the same error as a body that is no JSON.
    EXPECT_EQ(run("GET", "array").error.message, "合集服务未返回有效 JSON，请检查服务器配置。");
    // The redirect is not followed; its status becomes the error code.
    EXPECT_EQ(run("GET", "moved").error.code, 302);
    // The status was 200, but the body is one byte over 524288, and the client reports that as
    // 413.
    EXPECT_EQ(run("GET", "huge").error.code, 413);
    // Exactly at the limit: 6 bytes of opening, 524280 of x and 2 of closing make 524288, which is
    // accepted.
    EXPECT_FALSE(run("GET", "limit").error);
    // The 503 has an empty body, so the client supplies its own text with the status in it.
    EXPECT_EQ(run("GET", "down").error.message, "合集服务请求失败（HTTP 503）。请确认服务器已部署。");
    Outcome page;
    // The page address in this reply has upper-case letters in its id and names no port. A
    // well-formed 200 answer therefore still ends in an error.
    client_->openURL([&](const std::optional<QVariantMap>& a, const fw::Error& e) { page = {true, a, e}; });
    ASSERT_TRUE(SpinUntil([&] { return page.done; }, 10000));
    EXPECT_EQ(page.error.message, "服务端返回了无效或已过期的合集地址。");

    // This base is spelled without the trailing slash that base_ has. raw() calls back before it
    // returns, which is why done is checked without spinning.
    HVAIPromptHubClient outside(server_->url("/hub"));
    Outcome o;
    outside.raw("GET", "x", std::nullopt, std::nullopt, [&](auto a, auto e) { o = {true, a, e}; });
    EXPECT_TRUE(o.done);  // refused before anything is sent
    EXPECT_EQ(o.error.message, "合集服务地址无效，必须使用同域 HTTPS。");

    // An unreadable record is an error of its own and is not treated as a missing one. The path
    // would otherwise give the invalid-JSON message, so the different text shows that the record
    // is checked first.
    store_->set(PromptHubKeychainService, PromptHubKeychainAccount, "not json");
    EXPECT_EQ(run("GET", "array").error.message, "合集设备配置损坏，请检查钥匙串。");
}

TEST_F(PromptHub, UploadAsksNicknameConfirmsAndRecords) {
    // The upload goes through the shared client, which takes its address from this default. The
    // assertion below stops the test if the upload would go anywhere but the loopback server.
    fw::Defaults::standard().set("Lumbra.PromptHub.BaseURL", base_.toString());
    fw::Defaults::standard().remove(PromptHubNicknameKey);
    ASSERT_EQ(HVAIPromptHubClient::shared().baseURL(), base_);
    HVAIPersonaStore& store = HVAIPersonaStore::shared();
    ASSERT_TRUE(store.saveName("分享我", QString("正文内容"), "append", std::nullopt));
    const HVAIPersona persona = store.personas().last();
    // The first upload is answered with a similarity conflict, the second with an id and the
    // persona's own content hash. One similar entry has no name on purpose.
    hub_.answer = [persona](Connection& c, const ServerRequest& r, int hit) {
        if (r.path.endsWith("/device/token")) {
            c.respond(200, fw::JSON::write(QVariantMap{{"token", "T"}, {"expires_at", fw::TimeIntervalSince1970() + 3600}}),
                      "application/json");
        } else if (hit == 1) {
            c.respond(409, fw::JSON::write(QVariantMap{{"error", "similar_confirmation_required"},
                                                       {"similar", QVariantList{QVariantMap{{"name", "近似"}}, QVariantMap{}}}}),
                      "application/json");
        } else {
            c.respond(200, fw::JSON::write(QVariantMap{{"id", 42}, {"content_hash", persona.contentHash()}}), "application/json");
        }
    };
    fw::ui::RecordingPresenter presenter;
    fw::ui::ViewController page;
    HVAIPromptHubUpload(&page, persona.identifier());
    ASSERT_EQ(presenter.topAlert()->title(), "上传昵称");
    // 21 characters are left once the outer spaces are trimmed, and that is too long.
    presenter.fill(0, "  " + QString(21, QChar(0x6635)) + " ");
    presenter.tap("保存");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title() == "昵称无效"; }));
    presenter.tap("好");
    // The invalid-nickname alert ends the flow, so the upload has to be started again.
    HVAIPromptHubUpload(&page, persona.identifier());
    presenter.fill(0, "  开发者  ");
    presenter.tap("保存");
    EXPECT_EQ(fw::Defaults::standard().string(PromptHubNicknameKey), "开发者");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title() == "上传此提示词？"; }));
    EXPECT_TRUE(presenter.topAlert()->message().contains("介绍：无"));
    presenter.tap("上传");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title().startsWith("发现内容很接近"); }, 10000));
    // One line for each similar entry; the one without a name gets a general label.
    EXPECT_EQ(presenter.topAlert()->message(), "近似\n相似提示词");
    presenter.tap("仍要上传");
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert() && presenter.topAlert()->title() == "上传成功"; }, 10000));
    // The token is still valid, so the last request recorded is the repeated upload, which must
    // carry the user's consent to similarity.
    const QVariantMap sent = fw::JSON::read(requests_.back().body).toMap();
    EXPECT_TRUE(fw::Flag(sent, "allow_similar"));
    EXPECT_EQ(fw::Str(sent, "nickname"), "开发者");
    // The server sent the id as the number 42; the persona keeps it as text.
    for (const HVAIPersona& p : store.personas())
        if (p.identifier() == persona.identifier()) EXPECT_EQ(p.hubID(), "42");
    presenter.tap("好");
    HVAIPromptHubUpload(&page, "missing");
    EXPECT_EQ(presenter.topAlert()->title(), "提示词不存在");
}

TEST_F(PromptHub, AnUploadToAnAddressTheUserDeclinesSendsNothing) {
    fw::Defaults::standard().set("Lumbra.PromptHub.BaseURL", base_.toString());
    // Undoes the acceptance made in SetUp, so the flow must ask about the server before it
    // contacts it.
    fw::Defaults::standard().remove(PromptHubConfirmedBaseKey);
    // With a nickname already stored, the first alert is the upload confirmation.
    fw::Defaults::standard().set(PromptHubNicknameKey, "开发者");
    ASSERT_EQ(HVAIPromptHubClient::shared().baseURL(), base_);
    HVAIPersonaStore& store = HVAIPersonaStore::shared();
    ASSERT_TRUE(store.saveName("不要发出", QString("正文"), "append", std::nullopt));
    fw::ui::RecordingPresenter presenter;
    fw::ui::ViewController page;
    HVAIPromptHubUpload(&page, store.personas().last().identifier());
    ASSERT_EQ(presenter.topAlert()->title(), "上传此提示词？");
    presenter.tap("上传");
    ASSERT_TRUE(presenter.topAlert());
    EXPECT_EQ(presenter.topAlert()->title(), "使用其他合集服务器？");
    presenter.tap("取消");
    // Nothing signals that no request is coming, so the loop runs for a while to let a stray one
    // arrive before the list is checked.
    Spin(300);
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(deviceRecord().isEmpty());  // no device secret was even made
    // TearDown does not clear these two defaults, so they are removed here to keep them out of
    // later tests.
    fw::Defaults::standard().remove(PromptHubNicknameKey);
    fw::Defaults::standard().remove("Lumbra.PromptHub.BaseURL");
}
