#pragma once
// A model provider of our own for tests: a loopback HTTP or HTTPS server
// that answers model requests in the streaming format of the wire the
// request came in on (chat completions, DeepSeek, Responses, Anthropic
// Messages, Gemini) and plays a script of replies, one per request, in
// order. Each reply is a list of parts (thinking, text, tool calls) plus how
// the stream behaves (cut into small writes, truncated, stalled, an HTTP
// error with headers, an over-long answer).
//
//   fwtest::ScriptedModelServer server;              // or (true) for HTTPS
//   server.play(fwtest::ModelReply().say("Hello"));
//   server.play(fwtest::ModelReply().call("call_0", "read_file", R"({"path":"a.c"})"));
//   QVariantMap connection = server.connection(fwtest::ModelWire::Anthropic);
//
// HTTPS servers carry a certificate for 127.0.0.1 signed by a test CA made
// on the spot (`caFile()`); trust it with
// fw::HttpClient::shared().setDefaultExtraCAFile(server.caFile()).

#include "Platform/Foundation/HttpClient.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QDir>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace fwtest {

enum class ModelWire { Chat, DeepSeek, Responses, Anthropic, Gemini };

// Every wire, for tables of cases.
const QList<ModelWire>& AllModelWires();
// "chat", "deepseek", "responses", "anthropic", "gemini": the connection's
// protocol id.
QString ModelWireProtocol(ModelWire wire);

// A private certificate authority and a server certificate for 127.0.0.1
// signed by it (the loopback certificates, made once per program).
class TestCertificates {
public:
    TestCertificates();
    bool valid() const { return valid_; }
    QString caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }
    QString certFile() const { return dir_.filePath(QStringLiteral("server.pem")); }
    QString keyFile() const { return dir_.filePath(QStringLiteral("server.key")); }
    QString error() const { return error_; }

private:
    QDir dir_;
    bool valid_ = false;
    QString error_;
};

struct ModelPart {
    enum Kind { Thinking, Text, ToolCall };
    Kind kind = Text;
    QString text;           // Thinking, Text
    QString id, name;       // ToolCall
    QByteArray arguments;   // ToolCall: JSON object text
    // ToolCall: arguments made from the request's body when it arrives (an
    // id an earlier tool result handed the client).
    std::function<QByteArray(const QByteArray& requestBody)> argumentsFrom;
};

// One scripted reply.
struct ModelReply {
    QList<ModelPart> parts;
    // Not 200: an error reply with `errorBody` (a JSON error object when
    // empty) and `headers`.
    int status = 200;
    QByteArray errorBody;
    fw::HttpHeaders headers;
    // Bytes per socket write; 0 writes each event in one piece. Small values
    // cut events (and the tool calls inside them) across chunks.
    int chunkSize = 0;
    // Tool-call arguments streamed as this many fragments (wires that
    // stream arguments; Gemini sends whole calls).
    int argumentFragments = 3;
    // Ends the stream after the parts without the end marker and hangs up.
    bool truncate = false;
    // Stops after this many parts (-1: never) and holds the connection open
    // until the client hangs up or `releaseStalls()`; then goes on.
    int stallAfter = -1;
    // Pause between parts, milliseconds.
    int partDelayMs = 0;
    // Usage reported with the end of the stream (none when empty).
    QVariantMap usage;

    ModelReply& think(const QString& text);
    ModelReply& say(const QString& text);
    ModelReply& call(const QString& id, const QString& name, const QByteArray& argumentsJSON = "{}");
    ModelReply& callWith(const QString& id, const QString& name, std::function<QByteArray(const QByteArray& requestBody)> arguments);
    ModelReply& chunked(int bytes);
    ModelReply& truncated();
    ModelReply& stallingAfter(int partCount);
    ModelReply& withUsage(int input, int output);

    // An answer of about `bytes` UTF-8 bytes of text, streamed in pieces.
    static ModelReply longText(qint64 bytes, int piece = 8192);
    // An HTTP error; `retryAfter` adds a Retry-After header.
    static ModelReply httpError(int status, const QByteArray& message = "scripted failure", const QByteArray& retryAfter = {});
};

struct ModelRequest {
    ModelWire wire = ModelWire::Chat;
    QByteArray method, path;
    fw::HttpHeaders headers;
    QByteArray rawBody;
    QVariantMap body;  // the JSON request body
    QByteArray header(const char* name) const { return fw::HttpHeaderValue(headers, name); }
};

class ScriptedModelServer {
public:
    explicit ScriptedModelServer(bool tls = false);
    ~ScriptedModelServer();
    ScriptedModelServer(const ScriptedModelServer&) = delete;
    ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

    // Appends replies to the script. A request that finds the script empty
    // gets HTTP 500 "script exhausted".
    void play(const ModelReply& reply);
    void play(const QList<ModelReply>& replies);
    // A reply kept for the first request whose body contains `marker` (a
    // child task's goal, say), ahead of the script; runs that race each
    // other then still get their own replies.
    void playFor(const QByteArray& marker, const ModelReply& reply);
    // Replies of the script not yet played.
    int pending() const;

    int port() const;
    bool tls() const;
    // Empty for plain HTTP.
    QString caFile() const;
    // The API prefix a connection of that wire uses (DeepSeek's has no
    // version path).
    QString baseURL(ModelWire wire) const;
    // A connection record for the wire: {id, name, protocol, baseURL, model,
    // allowHTTP}; save it with HVAIConnections to give it a key.
    QVariantMap connection(ModelWire wire, const QString& id = QStringLiteral("scripted"),
                           const QString& model = QStringLiteral("scripted-model")) const;

    std::vector<ModelRequest> requests() const;
    int requestCount() const;
    // Lets every stalled reply (now and later) go on.
    void releaseStalls();
    // Connections whose client hung up before the reply was complete.
    int abandoned() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fwtest
