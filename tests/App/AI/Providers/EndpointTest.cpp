/*
 * Checks the functions that turn a connection record into request data, and those that clean up
 * what comes back: URLs, user agent, custom headers, model lists and probe diagnostics. They are
 * plain functions called directly, with no fixture or network. The larger tests run tables of
 * inputs through one function and print the input on a mismatch, so a new rule usually means a new
 * row. Failures are checked by error code, and where several rules share a code, by the exact
 * message shown to the user.
 */
#include "App/AI/Providers/HVAIEndpoint.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace hvai;

// A base URL may be a bare host, have a version path or already be a full request URL. The
// function first cuts a known request path off the end and then adds the one needed, so
// ".../v1/chat/completions/" gives ".../v1/chat/completions" for a request and ".../v1/models" for
// the model list.
TEST(Endpoint, RequestURLsByProtocolAndPurpose) {
    struct Case {
        const char* connection;
        // True asks for the address that lists models, false for the one that takes requests.
        bool models;
        const char* url;  // empty: fails with `code`
        int code;
    };
    const Case cases[] = {
        {R"({"baseURL":"https://api.x.com/v1/chat/completions/","protocol":"chat"})", false, "https://api.x.com/v1/chat/completions", 0},
        {R"({"baseURL":"https://api.x.com/v1/chat/completions/","protocol":"chat"})", true, "https://api.x.com/v1/models", 0},
        {R"({"baseURL":"  https://api.x.com  "})", false, "https://api.x.com/v1/chat/completions", 0},
        {R"({"baseURL":"https://api.anthropic.com","protocol":"anthropic"})", false, "https://api.anthropic.com/v1/messages", 0},
        {R"({"baseURL":"https://api.x.com/v1/responses","protocol":"responses"})", false, "https://api.x.com/v1/responses", 0},
        {R"({"baseURL":"https://g.example","protocol":"gemini","model":"models/gemini-2.5-pro"})", false,
         "https://g.example/v1beta/models/gemini-2.5-pro:generateContent", 0},
        {R"({"baseURL":"https://g.example","protocol":"gemini"})", false, "https://g.example/v1beta/models/__select_model__:generateContent", 0},
        {R"({"baseURL":"https://g.example","protocol":"gemini"})", true, "https://g.example/v1beta/models", 0},
        {R"({"baseURL":"https://g.example","protocol":"gemini","model":"a/b"})", false, "", 3},
        {R"({"baseURL":"https://g.example","protocol":"gemini","model":"a b"})", false, "", 3},
        {R"({"baseURL":"https://api.deepseek.com","protocol":"deepseek"})", false, "https://api.deepseek.com/chat/completions", 0},
        {R"({"baseURL":"https://h.example:8443/api/","protocol":"openrouter"})", false, "https://h.example:8443/api/chat/completions", 0},
        {R"({"baseURL":"http://192.168.1.20:8080","allowHTTP":true})", false, "http://192.168.1.20:8080/v1/chat/completions", 0},
        {R"({"baseURL":"http://192.168.1.20:8080","allowLANHTTP":true})", false, "http://192.168.1.20:8080/v1/chat/completions", 0},
        {R"({"baseURL":"http://api.x.com","allowLANHTTP":true})", false, "", 1},
        {R"({"baseURL":"http://api.x.com"})", false, "", 1},
        {R"({"baseURL":"https://u:p@api.x.com"})", false, "", 1},
        {R"({"baseURL":"https://api.x.com/v1?key=1"})", false, "", 1},
        {R"({"baseURL":"https://api.x.com/v1#f"})", false, "", 1},
        {R"({"baseURL":"http://127.0.0.1","allowHTTP":true,"authMethod":"oauth"})", false, "", 1},
        {R"({"baseURL":"not a url"})", false, "", 1},
        {R"({"baseURL":"https://api.x.com","protocol":"nosuch"})", false, "", 2},
    };
    for (const Case& c : cases) {
        // A new error for each case, so that a code left from one row cannot satisfy or spoil the
        // next.
        fw::Error error;
        const QUrl url = HVAIEndpoint(PM(c.connection), c.models, &error);
        if (*c.url) {
            EXPECT_EQ(url.toString(QUrl::FullyEncoded), QString::fromUtf8(c.url)) << c.connection;
            EXPECT_TRUE(error.isNull()) << c.connection;
        } else {
            EXPECT_TRUE(url.isEmpty()) << c.connection;
            EXPECT_EQ(error.domain, kAIErrorDomain);
            EXPECT_EQ(error.code, c.code) << c.connection;
        }
    }
}

TEST(Endpoint, LocalHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"[::1]", true},          {"localhost", true},        {"printer.local", true},   {"10.1.2.3", true},
        {"127.0.0.1", true},      {"172.16.0.1", true},       {"172.32.0.1", false},     {"169.254.1.1", true},
        {"192.168.0.9", true},    {"8.8.8.8", false},         {"fd00::1", true},         {"fe80::1", true},
        {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false}, {"0.0.0.0", false},        {"::", false},
        {"example.com", false},   {"10.1.2", false},
    };
    for (const auto& [host, local] : cases) EXPECT_EQ(LocalHost(QString::fromUtf8(host)), local) << host;
}

TEST(Endpoint, UserAgentRules) {
    fw::Error error;
    // A record without a user agent is valid and gives an empty string, which differs from the
    // empty optional returned on failure.
    EXPECT_EQ(HVAIUserAgent({}, &error).value(), QString());
    // 2 + 508 + 2 = 512 characters, which fits the limit even before trimming; the result is the
    // 508 letters. The next check, with 513, goes over by one.
    const QString ua512 = QStringLiteral("  ") + QString(508, QLatin1Char('a')) + QStringLiteral("  ");
    EXPECT_EQ(HVAIUserAgent({{"userAgent", ua512}}).value(), QString(508, QLatin1Char('a')));
    EXPECT_FALSE(HVAIUserAgent({{"userAgent", QString(513, QLatin1Char('a'))}}, &error));
    EXPECT_EQ(error.code, 4);
    EXPECT_EQ(error.message, QStringLiteral("User-Agent 请填写 512 字符以内的单行英文文本。"));
    EXPECT_FALSE(HVAIUserAgent({{"userAgent", QStringLiteral("a\tb")}}, &error));
    EXPECT_EQ(error.message, QStringLiteral("User-Agent 仅接受可打印 ASCII 字符，请去掉换行和特殊字符。"));
    // A number is refused and not turned into the text "5".
    EXPECT_FALSE(HVAIUserAgent({{"userAgent", 5}}, &error));
}

TEST(Endpoint, CustomHeaderValidation) {
    QVariantMap tooMany;
    // 33 headers, one more than allowed.
    for (int i = 0; i < 33; ++i) tooMany.insert(QStringLiteral("X-%1").arg(i), QStringLiteral("v"));
    QVariantMap bigTotal;
    // 5 × 4000 = 20000 characters exceed the 16 KiB total of 16384, although each value stays
    // below its own limit of 4096.
    for (int i = 0; i < 5; ++i) bigTotal.insert(QStringLiteral("X-%1").arg(i), QString(4000, QLatin1Char('v')));
    // All rows fail with code 5, so only the message shows which rule was hit. Names are compared
    // without regard to case: "CONTENT-type" counts as a transport field, and "X-A" with "x-a" as
    // a repeat, even though the map holds them as two keys.
    const std::pair<QVariant, const char*> failing[] = {
        {tooMany, "请求头必须是 JSON 对象，最多 32 项。"},
        {QVariantList{}, "请求头必须是 JSON 对象，最多 32 项。"},
        {QVariantMap{{"X Bad", "v"}}, "请求头名称须为合法 HTTP 字段名，值须为单行字符串。"},
        {QVariantMap{{"X-N", 1}}, "请求头名称须为合法 HTTP 字段名，值须为单行字符串。"},
        {QVariantMap{{"CONTENT-type", "v"}}, "不能重复请求头或覆盖传输字段；User-Agent 请使用专用设置。"},
        {QVariantMap{{"X-A", "1"}, {"x-a", "2"}}, "不能重复请求头或覆盖传输字段；User-Agent 请使用专用设置。"},
        {QVariantMap{{"X-A", "a\nb"}}, "请求头值只接受可打印 ASCII，不能含换行或控制字符。"},
        {QVariantMap{{"X-A", QString(4097, QLatin1Char('v'))}}, "单个请求头值最多 4096 字符，总大小最多 16 KiB。"},
        {bigTotal, "单个请求头值最多 4096 字符，总大小最多 16 KiB。"},
    };
    for (const auto& [input, message] : failing) {
        fw::Error error;
        EXPECT_FALSE(HVAIValidatedCustomHeaders(input, &error)) << J(input).toStdString();
        EXPECT_EQ(error.code, 5);
        EXPECT_EQ(error.message, QString::fromUtf8(message)) << J(input).toStdString();
    }
    // An empty value is allowed, "_" and "!" are legal in a header name, and Authorization may be
    // set by the user.
    const auto ok = HVAIValidatedCustomHeaders(QVariantMap{{"X-Trace_Id!", ""}, {"Authorization", "Bearer t"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(J(*ok), QStringLiteral(R"({"Authorization":"Bearer t","X-Trace_Id!":""})"));
    // No value at all means no headers, while the empty list in the table above fails for being
    // the wrong type.
    EXPECT_TRUE(HVAIValidatedCustomHeaders(QVariant())->isEmpty());
}

// Providers wrap their model lists differently, so each reply is brought to one shape with the
// list under "data". The original keys stay beside it, which keeps has_more available for paging.
// A nested result.models is lifted to the top as well, and a reply that is plain text gives an
// empty page.
TEST(Endpoint, ModelPages) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"id":"a"}])", R"({"data":[{"id":"a"}]})"},
        {R"({"result":{"models":[{"id":"b"}]}})", R"({"data":[{"id":"b"}],"models":[{"id":"b"}],"result":{"models":[{"id":"b"}]}})"},
        {R"({"items":["c"],"has_more":true})", R"({"data":["c"],"has_more":true,"items":["c"]})"},
        {R"("text")", R"({})"},
    };
    for (const auto& [reply, page] : cases) {
        fw::Error e;
        // FragmentsAllowed is needed for the last row, a bare JSON string with no object or array
        // around it.
        EXPECT_EQ(J(HVAIModelPage(fw::JSON::read(reply, &e, fw::JSON::FragmentsAllowed))), QString::fromUtf8(page)) << reply;
    }
}

TEST(Endpoint, ProbeDiagnosticsAreRedactedAndCut) {
    // Only the leading signature is genuine and the rest is filler, so keeping the PNG shows that
    // the image is judged by its first bytes and not decoded.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(20, 'x');
    const QByteArray jpeg = QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(20, 'x');
    // Each entry meets a different fate: unknown names and values of the wrong type are left out,
    // long text is cut from 20000 to 16000 characters, and the endpoint loses its user info, query
    // and fragment but keeps the port.
    const QVariantMap input{
        {"httpStatus", "401"},
        {"duration", 1.5},
        {"endpoint", "https://u:p@api.x.com:8443/v1/models?key=abc#frag"},
        {"responseBody", QString(20000, QLatin1Char('b'))},
        {"responseText", "key MYSECRET here; Authorization: Bearer abc.def-123 and api_key=\"zzzzzzzz\" sk-abcdefghijklmnop"},
        {"testImage", QString::fromLatin1(jpeg.toBase64())},
        {"reason", 42},
        {"other", "dropped"},
    };
    const QVariantMap out = HVAISanitizeProbeDiagnostics(input, QStringLiteral("MYSECRET"));
    EXPECT_FALSE(out.contains("httpStatus"));
    EXPECT_FALSE(out.contains("other"));
    EXPECT_FALSE(out.contains("reason"));
    EXPECT_FALSE(out.contains("testImage"));
    EXPECT_EQ(out.value("duration").toDouble(), 1.5);
    EXPECT_EQ(out.value("endpoint").toString(), QStringLiteral("https://api.x.com:8443/v1/models"));
    EXPECT_EQ(out.value("responseBody").toString().size(), 16000);
    // Four maskings happen in one text: the secret passed in, the Authorization value, the api_key
    // pair and the token recognised by its form. The closing quote after the api_key value lies
    // outside the match and stays.
    EXPECT_EQ(out.value("responseText").toString(),
              QStringLiteral("key [REDACTED] here; Authorization: [REDACTED] and [REDACTED]\" [REDACTED]"));
    const QVariantMap withPNG = HVAISanitizeProbeDiagnostics(QVariantMap{{"testImage", QString::fromLatin1(png.toBase64())}}, {});
    EXPECT_TRUE(withPNG.contains("testImage"));
    EXPECT_TRUE(HVAISanitizeProbeDiagnostics(QVariantList{}, {}).isEmpty());
}

TEST(Endpoint, ErrorConstructor) {
    EXPECT_EQ(HVAIError(7).message, QStringLiteral("AI 请求失败"));
    // Leaving the message out gives the general text, but an empty message passed explicitly is
    // kept empty.
    EXPECT_EQ(HVAIError(7, QString()).message, QString());
    EXPECT_EQ(HVAIError(7, QStringLiteral("x")).domain, QStringLiteral("Holvane.AI"));
}
