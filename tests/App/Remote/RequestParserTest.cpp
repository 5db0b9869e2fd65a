/*
 * Feeds raw HTTP/1.1 bytes to the request parser and checks the record it builds, or the flag and
 * status it reports in place of one. Each call gets the entire buffer received so far, and the
 * answer comes back through two out parameters next to the returned map. Complete with status 0
 * means a parsed request, incomplete with status 0 means that more bytes are needed, and a
 * non-zero status is the HTTP error for a refusal. The last test covers the opposite direction,
 * building a JSON reply record.
 */
#include "App/Remote/LBRemoteRequest.h"

#include "Platform/Foundation/JSON.h"

#include <gtest/gtest.h>

using namespace lb;

namespace {

// What one table row expects from the two out parameters: {false, 0} waits for more bytes, {true,
// 0} is a parsed request, and {false, 4xx} is a refusal.
struct Outcome {
    bool complete;
    unsigned status;
};

// Each line in headers must bring its own CRLF, because only the closing blank line is added here.
// Bytes appended to the result therefore count as body, or as a second request.
QByteArray head(const QByteArray& requestLine, const QByteArray& headers = "Host: 127.0.0.1:8787\r\n") {
    return requestLine + "\r\n" + headers + "\r\n";
}

}  // namespace

TEST(RequestParser, CompleteRequestRecord) {
    bool complete = false;
    // Starts at 1 so that the 0 expected below must have been written by the parser.
    unsigned status = 1;
    const auto r = LBRemoteParseRequest(head("GET / HTTP/1.1"), &complete, &status);
    ASSERT_TRUE(complete);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(r.value("method").toString(), "GET");
    EXPECT_EQ(r.value("path").toString(), "/");
    // Compares the whole map, so an extra header entry would fail too. Names come back in lower
    // case, while the value keeps its port.
    EXPECT_EQ(r.value("headers").toMap(), (QVariantMap{{"host", "127.0.0.1:8787"}}));
    EXPECT_TRUE(r.value("body").toByteArray().isEmpty());

    // The two spaces before the content type and the one after it are deliberate: the value has to
    // come back trimmed.
    const auto post = LBRemoteParseRequest(
        "POST /api/v1/pair?x=%2F HTTP/1.1\r\nHost: h\r\nContent-Type:  application/json \r\nContent-Length: 2\r\n\r\n{}",
        &complete, &status);
    ASSERT_TRUE(complete);
    EXPECT_EQ(post.value("path").toString(), "/api/v1/pair?x=%2F");  // not decoded
    EXPECT_EQ(post.value("headers").toMap().value("content-type").toString(), "application/json");
    EXPECT_EQ(post.value("body").toByteArray(), "{}");
}

TEST(RequestParser, RefusalsAndWaits) {
    // The 37 bytes are the rest of the head: 16 for the request line, 9 for Host, 8 for "X-Fill: "
    // and 4 for the two closing CRLFs. The total is then exactly 16384.
    const QByteArray filler(16384 - 37, 'a');
    const QByteArray exact = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + filler + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 16384);
    QByteArray over = exact;
    // Offset 30 falls inside the name X-Fill, giving X-Filal. The head stays well formed, so its
    // length of 16385 is the one thing left to refuse.
    over.insert(30, 'a');
    // Limits are tested in pairs, such as 8192 and 8193 bytes for the status path. Rows that
    // announce too large a length carry no body, so the 413 has to come from the header alone. The
    // NUL row passes its length of 19 explicitly, since a plain C string would end at the NUL.
    const struct {
        const char* name;
        QByteArray bytes;
        Outcome expected;
    } cases[] = {
        {"head without final CRLF waits", "GET / HTTP/1.1\r\nHost: h\r\n", {false, 0}},
        {"16384-byte head is parsed", exact, {true, 0}},
        {"16385-byte head", over, {false, 431}},
        {"16384 bytes without blank line wait", QByteArray(16384, 'a'), {false, 0}},
        {"16385 bytes without blank line", QByteArray(16385, 'a'), {false, 431}},
        {"two spaces", head("GET  / HTTP/1.1"), {false, 400}},
        {"HTTP/1.0", head("GET / HTTP/1.0"), {false, 400}},
        {"asterisk target", head("OPTIONS * HTTP/1.1"), {false, 400}},
        {"absolute URL target", head("GET http://x/ HTTP/1.1"), {false, 400}},
        {"target over 2048", head("GET /" + QByteArray(2048, 'a') + " HTTP/1.1"), {false, 400}},
        {"PATCH", head("PATCH / HTTP/1.1"), {false, 405}},
        {"lower-case get", head("get / HTTP/1.1"), {false, 405}},
        {"repeated name differing in case", head("GET / HTTP/1.1", "Host: h\r\nContent-Type: a\r\ncontent-type: b\r\n"), {false, 400}},
        {"repeated cookie", head("GET / HTTP/1.1", "Host: h\r\nCookie: a\r\nCookie: b\r\n"), {false, 400}},
        {"underscore in name", head("GET / HTTP/1.1", "Host: h\r\nX_A: 1\r\n"), {false, 400}},
        {"empty name", head("GET / HTTP/1.1", "Host: h\r\n: 1\r\n"), {false, 400}},
        {"tab in value", head("GET / HTTP/1.1", "Host: h\r\nX-A: a\tb\r\n"), {false, 400}},
        {"empty host", head("GET / HTTP/1.1", "Host: \r\n"), {false, 400}},
        {"no host", head("GET / HTTP/1.1", "X-A: 1\r\n"), {false, 400}},
        {"chunked", head("POST / HTTP/1.1", "Host: h\r\nTransfer-Encoding: chunked\r\n"), {false, 400}},
        {"expect continue waits", head("PUT /a HTTP/1.1", "Host: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n"), {false, 0}},
        {"expect continue with its body", head("PUT /a HTTP/1.1", "Host: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n") + "x", {true, 0}},
        {"other expectation", head("PUT /a HTTP/1.1", "Host: h\r\nExpect: 200-ok\r\nContent-Length: 1\r\n"), {false, 417}},
        {"upgrade", head("GET / HTTP/1.1", "Host: h\r\nUpgrade: websocket\r\n"), {false, 400}},
        {"nine-digit length", head("PUT /a HTTP/1.1", "Host: h\r\nContent-Length: 000000001\r\n"), {false, 400}},
        {"plus sign length", head("POST / HTTP/1.1", "Host: h\r\nContent-Length: +1\r\n"), {false, 400}},
        {"empty length", head("POST / HTTP/1.1", "Host: h\r\nContent-Length:\r\n"), {false, 400}},
        {"eight-digit length over limit", head("POST / HTTP/1.1", "Host: h\r\nContent-Length: 99999999\r\n"), {false, 413}},
        {"GET with length 0", head("GET / HTTP/1.1", "Host: h\r\nContent-Length: 0\r\n"), {true, 0}},
        {"DELETE with a body", head("DELETE /a HTTP/1.1", "Host: h\r\nContent-Length: 3\r\n") + "abc", {false, 400}},
        {"8193 bytes to status", head("POST /api/v1/status HTTP/1.1", "Host: h\r\nContent-Length: 8193\r\n"), {false, 413}},
        {"8192 bytes to status waits", head("POST /api/v1/status HTTP/1.1", "Host: h\r\nContent-Length: 8192\r\n"), {false, 0}},
        {"PUT 8 MiB waits", head("PUT /a HTTP/1.1", "Host: h\r\nContent-Length: 8388608\r\n"), {false, 0}},
        {"PUT over 8 MiB", head("PUT /a HTTP/1.1", "Host: h\r\nContent-Length: 8388609\r\n"), {false, 413}},
        {"PUT to workspace held to 2 MiB", head("PUT /api/v1/workspace HTTP/1.1", "Host: h\r\nContent-Length: 2097153\r\n"), {false, 413}},
        {"vuze reply 4 MiB waits", head("POST /api/v1/vuze/reply HTTP/1.1", "Host: h\r\nContent-Length: 4194304\r\n"), {false, 0}},
        {"pipelined second request", head("GET / HTTP/1.1") + head("GET / HTTP/1.1"), {false, 400}},
        {"byte above 127", head("GET /\xc3\xa9 HTTP/1.1"), {false, 400}},
        {"NUL in head", head("GET / HTTP/1.1", QByteArray("Host: h\r\nX-A: a\0b\r\n", 19)), {false, 400}},
        {"bare LF line end", "GET / HTTP/1.1\nHost: h\r\n\r\n", {false, 400}},
    };
    for (const auto& c : cases) {
        // Both start at values that no row expects together, so a parser that left either one
        // unwritten would fail the row.
        bool complete = true;
        unsigned status = 99;
        LBRemoteParseRequest(c.bytes, &complete, &status);
        EXPECT_EQ(complete, c.expected.complete) << c.name;
        EXPECT_EQ(status, c.expected.status) << c.name;
    }
}

TEST(RequestParser, BodyArrivesInPieces) {
    const QByteArray whole = head("PUT /a HTTP/1.1", "Host: h\r\nContent-Length: 5\r\n") + "hello";
    bool complete = false;
    unsigned status = 0;
    // Cutting two bytes leaves "hel", three of the five announced. The second call passes the full
    // buffer again and not just the missing "lo".
    LBRemoteParseRequest(whole.left(whole.size() - 2), &complete, &status);
    EXPECT_FALSE(complete);
    EXPECT_EQ(status, 0u);
    const auto r = LBRemoteParseRequest(whole, &complete, &status);
    EXPECT_TRUE(complete);
    EXPECT_EQ(r.value("body").toByteArray(), "hello");
}

TEST(RequestParser, JsonReplyRecord) {
    const auto reply = LBRemoteResponse(200, {{"a", 1}});
    EXPECT_EQ(reply.value("status").toInt(), 200);
    EXPECT_EQ(reply.value("type").toString(), "application/json; charset=utf-8");
    EXPECT_EQ(reply.value("body").toByteArray(), "{\"a\":1}");
}
