// The public-address guard: its refusal table, refusals where the
// connection is made (a name resolving to loopback, a redirect to a private
// address), redirect limits, the response check's wording and the limits.
#include "WebTestSupport.h"

#include "Platform/Foundation/Dispatch.h"

#include <QHostInfo>

#include <netdb.h>
#include <thread>

using namespace hvai;

class WebGuardTest : public WebFixture {};

TEST_F(WebGuardTest, RefusalTable) {
    HVAISetWebNetworkForTesting(std::nullopt);  // the rules users get
    const QString form = "请输入公开 HTTPS 地址，不携带登录信息";
    const QString host = "网页工具仅访问公开 HTTPS 地址，不携带网址中的账号密码或访问本机服务";
    const QString padded = "https://example.com/" + QString(4096 - 20, 'a');
    const struct {
        QString url;
        QString message;  // empty: accepted
    } cases[] = {
        {"https://example.com/docs", ""},
        {"https://example.com:443/docs", ""},
        {padded, ""},
        {padded + "a", form},
        {"https://example.com:8443/", form},
        {"http://example.com/", form},
        {"https://user@example.com/", form},
        {"https://user:pw@example.com/", form},
        {"ftp://example.com/", form},
        {"https://10.1.2.3/", host},
        {"https://127.0.0.1/", host},
        {"https://127.1.2.3/", host},
        {"https://0.0.0.0/", host},
        {"https://169.254.169.254/latest/meta-data", host},
        {"https://172.16.0.1/", host},
        {"https://192.168.1.1/", host},
        {"https://100.64.0.1/", host},    // shared address space
        {"https://198.18.0.1/", host},    // benchmarking
        {"https://192.0.2.1/", host},     // documentation
        {"https://224.0.0.1/", host},     // multicast
        {"https://255.255.255.255/", host},
        {"https://[::1]/", host},
        {"https://[::]/", host},
        {"https://[fe80::1]/", host},
        {"https://[fd00::1]/", host},
        {"https://[ff02::1]/", host},
        {"https://[::ffff:192.168.1.1]/", host},
        {"https://[::ffff:127.0.0.1]/", host},
        {"https://[::ffff:7f00:1]/", host},
        {"https://[64:ff9b::a00:1]/", host},     // NAT64 form of 10.0.0.1
        {"https://[2002:a00:1::1]/", host},      // 6to4 form of 10.0.0.1
        {"https://[2001:db8::1]/", host},        // documentation
        {"https://LocalHost/", host},
        {"https://localhost./", host},
        {"https://printer.local/", host},
        {"https://a.b.localhost/", host},
        {"https://8.8.8.8/", ""},
        {"https://[2606:4700::1111]/", ""},
        {"https://[::ffff:8.8.8.8]/", ""},
        {"https://[2002:808:808::1]/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.left(80).toStdString());
        fw::Error e;
        const bool ok = HVAIWebTools::validURL(QUrl(c.url), &e);
        EXPECT_EQ(ok, c.message.isEmpty()) << e.message.toStdString();
        if (!c.message.isEmpty()) {
            EXPECT_TRUE(e.is(kWebErrorDomain, 1));
            EXPECT_EQ(e.message, c.message);
        }
    }
    for (const char* a : {"10.0.0.1", "127.0.0.1", "100.127.255.255", "::1", "::ffff:10.0.0.1", "fc00::1", "ff00::1", "192.88.99.1"})
        EXPECT_FALSE(PublicAddressText(QString::fromLatin1(a))) << a;
    for (const char* a : {"100.128.0.1", "1.1.1.1", "2a00:1450::1", "::ffff:1.1.1.1"})
        EXPECT_TRUE(PublicAddressText(QString::fromLatin1(a))) << a;
}

TEST_F(WebGuardTest, RefusedWhereTheConnectionIsMade) {
    Site site;
    site.page("/", "<p>secret internal page</p>");
    PublicOnly();
    // A literal loopback address is refused by its form.
    fw::Error e;
    EXPECT_FALSE(Call("web_read", {{"url", site.url("/")}}, &e));
    EXPECT_EQ(e.message, "网页工具仅访问公开 HTTPS 地址，不携带网址中的账号密码或访问本机服务");
    // A name that looks public but resolves to 127.0.0.1 is refused when the
    // client is about to connect: the resolved address is the checked one.
    const QString name = QHostInfo::localHostName();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    bool loopback = false;
    if (!name.isEmpty() && ::getaddrinfo(name.toUtf8().constData(), nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a; a = a->ai_next)
            loopback = loopback || (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
        ::freeaddrinfo(found);
    }
    if (loopback) {
        EXPECT_FALSE(Call("web_read", {{"url", QStringLiteral("https://%1:%2/").arg(name).arg(site.port())}}, &e));
        EXPECT_EQ(e.message, "域名解析失败或指向本机/内部地址");
    }
    EXPECT_EQ(site.connections(), 0);  // nothing ever reached the server
    // The same name with loopback allowed (as tests do) does reach it.
    AllowLoopback();
    EXPECT_TRUE(Call("web_read", {{"url", site.url("/")}}, &e)) << e.describe().toStdString();
    EXPECT_EQ(site.connections(), 1);
    if (!loopback) GTEST_SKIP() << "no host name resolving to 127.0.0.1 on this machine";
}

TEST_F(WebGuardTest, RedirectsAreCheckedHopByHop) {
    Site site;
    site.on("/to-private", [](Connection& c, const ServerRequest&) {
        c.respond(302, "", {{"Location", "https://10.0.0.1/admin"}});
    });
    for (int i = 0; i < 7; ++i)
        site.on(QStringLiteral("/hop%1").arg(i).toUtf8(), [i, &site](Connection& c, const ServerRequest&) {
            c.respond(302, "", {{"Location", site.url(QStringLiteral("/hop%1").arg(i + 1)).toUtf8()}});
        });
    site.page("/hop5-end", "<p>end</p>");
    site.on("/hop-final", [](Connection& c, const ServerRequest&) { c.respond(200, "<p>five hops</p>", "text/html"); });
    fw::Error e;
    EXPECT_FALSE(Call("web_read", {{"url", site.url("/to-private")}}, &e));
    EXPECT_EQ(e.message, "网页工具仅访问公开 HTTPS 地址，不携带网址中的账号密码或访问本机服务");
    EXPECT_EQ(site.requests().size(), 1u);

    // Five redirects are followed, the sixth is not.
    site.on("/hop5", [&site](Connection& c, const ServerRequest&) { c.respond(302, "", {{"Location", site.url("/hop-final").toUtf8()}}); });
    auto r = Call("web_read", {{"url", site.url("/hop1")}}, &e);  // hop1..hop5 then final: 5 redirects
    ASSERT_TRUE(r) << e.describe().toStdString();
    EXPECT_EQ(fw::Str(*r, "content"), "five hops");
    EXPECT_EQ(fw::Str(*r, "url"), site.url("/hop-final"));
    EXPECT_FALSE(Call("web_read", {{"url", site.url("/hop0")}}, &e));  // six
    EXPECT_EQ(e.message, "重定向超出限制或认证请求转向其他域名");

    // A keyed request follows no redirect at all.
    HVAIWebTools tools;
    EXPECT_FALSE(tools.get(QUrl(site.url("/hop5")), {{"x-api-key", "k"}}, &e));
    EXPECT_EQ(e.message, "重定向超出限制或认证请求转向其他域名");
}

TEST_F(WebGuardTest, ResponseCheckWordingAndLimits) {
    Site site, github;
    HVAIWebTools::setEndpoint(HVAIWebTools::Service::GitHub, github.base());
    HVAIWebTools::setEndpoint(HVAIWebTools::Service::Exa, site.base());
    site.on("/404", [](Connection& c, const ServerRequest&) { c.respond(404, "nope", "text/html"); });
    site.on("/429", [](Connection& c, const ServerRequest&) { c.respond(429, "", "text/html", {{"Retry-After", "120"}}); });
    site.on("/402", [](Connection& c, const ServerRequest&) { c.respond(402, "", "application/json"); });
    site.on("/401", [](Connection& c, const ServerRequest&) { c.respond(401, "", "application/json"); });
    github.on("/limited", [](Connection& c, const ServerRequest&) {
        c.respond(403, "{}", "application/json", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1767225600"}});
    });
    github.on("/denied", [](Connection& c, const ServerRequest&) { c.respond(403, "{}", "application/json"); });
    site.page("/exact", QByteArray(2097152, 'a'), "text/plain");
    site.page("/over", QByteArray(2097153, 'a'), "text/plain");
    site.on("/stream", [](Connection& c, const ServerRequest&) {
        // 10 MiB without a length: cut when the body passes 2 MiB.
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
        const QByteArray chunk(65536, 'x');
        for (int i = 0; i < 160 && c.write(chunk); ++i) {}
    });
    site.on("/slow", [](Connection& c, const ServerRequest&) {
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n");
        c.hungUp(10000);
    });
    const QString advice = "。请停止重复同类请求，向用户说明当前阻碍；等待额度恢复或更正认证后再尝试。公开内容可尝试其网页链接。";
    HVAIWebTools tools;
    fw::Error e;
    auto fetch = [&](const QString& url) {
        HVAIWebTools t;
        e = fw::Error();
        return t.get(QUrl(url), {}, &e);
    };
    EXPECT_FALSE(fetch(site.url("/404")));
    EXPECT_EQ(e.message, "HTTP 404：目标页面请求失败");
    EXPECT_FALSE(fetch(site.url("/429")));
    EXPECT_EQ(e.message, "HTTP 429：服务触发请求限流，Retry-After：120" + advice);
    EXPECT_FALSE(fetch(site.url("/402")));
    EXPECT_EQ(e.message, "HTTP 402：Exa 额度或余额不足，请检查 Exa 控制台");
    EXPECT_FALSE(fetch(site.url("/401")));
    EXPECT_EQ(e.message, "HTTP 401：服务认证未通过，请检查对应服务令牌");
    EXPECT_FALSE(fetch(github.url("/limited")));
    EXPECT_EQ(e.message, "HTTP 403：GitHub API 匿名访问额度已用完；可在 AI 设置 → 联网检索配置专用 GitHub 令牌。额度预计恢复：" +
                             QDateTime::fromSecsSinceEpoch(1767225600).toString("MM-dd HH:mm:ss") + advice);
    EXPECT_FALSE(tools.get(QUrl(github.url("/limited")), {{"Authorization", "Bearer t"}}, &e));
    EXPECT_TRUE(e.message.startsWith("HTTP 403：GitHub API 当前认证额度已用完。额度预计恢复："));
    EXPECT_FALSE(fetch(github.url("/denied")));
    EXPECT_EQ(e.message, "HTTP 403：GitHub 拒绝访问，可能涉及令牌权限、仓库访问权限或请求限流；本次响应未提供明确的额度耗尽标记" + advice);

    EXPECT_EQ(fetch(site.url("/exact"))->size(), 2097152);
    EXPECT_FALSE(fetch(site.url("/over")));
    EXPECT_EQ(e.message, "响应超过 2 MB，请选择更具体的页面或文件");
    EXPECT_FALSE(fetch(site.url("/stream")));
    EXPECT_EQ(e.message, "响应超出限制或任务已停止");

    // Cancel while the request waits; the object refuses everything after.
    HVAIWebTools slow;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slow.cancel();
    });
    EXPECT_FALSE(slow.get(QUrl(site.url("/slow")), {}, &e));
    stopper.join();
    EXPECT_EQ(e.message, "联网检索已停止");
    const size_t before = site.requests().size();
    EXPECT_FALSE(slow.get(QUrl(site.url("/404")), {}, &e));
    EXPECT_EQ(e.message, "联网检索已停止");
    EXPECT_EQ(site.requests().size(), before);

    // Every request carries the research User-Agent.
    EXPECT_EQ(site.requests().front().header("User-Agent"), "Lumbra/1.0.3 (read-only research)");
}

TEST_F(WebGuardTest, SwitchAndTokens) {
    EXPECT_TRUE(HVAIWebTools::enabled());
    fw::Defaults::standard().set(kWebEnabledKey, false);
    fw::Error e;
    EXPECT_FALSE(Call("web_read", {{"url", "https://example.com/"}}, &e));
    EXPECT_EQ(e.message, "已在 AI 设置中关闭联网检索");
    fw::Defaults::standard().set(kWebEnabledKey, true);

    EXPECT_EQ(HVAIWebTools::secret("exa"), "");
    EXPECT_TRUE(HVAIWebTools::setSecret("k1", "exa"));
    EXPECT_TRUE(HVAIWebTools::setSecret("k2", "exa"));
    EXPECT_EQ(HVAIWebTools::secret("exa"), "k2");
    EXPECT_TRUE(HVAIWebTools::setSecret("", "exa"));
    EXPECT_EQ(HVAIWebTools::secret("exa"), "");
    EXPECT_TRUE(HVAIWebTools::setSecret("", "exa"));  // deleting a missing item succeeds

    // Argument checks before any request.
    EXPECT_FALSE(Call("web_read", {{"url", "https://example.com/"}, {"extra", "x"}}, &e));
    EXPECT_EQ(e.message, "联网工具参数格式不符或过长");
    EXPECT_FALSE(Call("web_read", {{"url", 5}}, &e));
    EXPECT_EQ(e.message, "联网工具参数格式不符或过长");
    EXPECT_FALSE(Call("web_read", {{"url", ""}}, &e));
    EXPECT_EQ(e.message, "联网工具缺少必要参数");
    EXPECT_FALSE(Call("web_search", {{"query", "token ghp_abcdefghijklmnopqrstuvwxyz0123"}}, &e));
    EXPECT_EQ(e.message, "检索参数含疑似密钥，请移除后再搜索；认证仅使用设置中的专用字段");
    EXPECT_FALSE(Call("web_fetch", {}, &e));
    EXPECT_EQ(e.message, "未注册联网工具");
    EXPECT_FALSE(Call("web_read", {{"url", "not a url"}}, &e));
    EXPECT_EQ(e.message, "请输入公开 HTTPS 地址，不携带登录信息");
}
