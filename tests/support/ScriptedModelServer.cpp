/*
 * Answers model requests over loopback with scripted replies, rendered as server-sent events in
 * the format the request's path implies. A test builds ModelReply values and queues them with play
 * or playFor; Impl::serve then logs the request, takes one reply, has a builder turn it into a
 * Stream and writes that out part by part, with the reply's stalls, delays and cuts. The queues,
 * the request log and the counters are shared between the test and the handler under one mutex. A
 * reply has to be queued before its request arrives, or the request gets a 500.
 */
#include "tests/support/ScriptedModelServer.h"

#include "tests/support/LoopbackServer.h"

#include "Platform/Foundation/JSON.h"

#include <QFile>

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace fwtest {

namespace {

// Sorted keys make the same reply give the same bytes on every run, so cuts by chunkSize fall in
// the same places too.
QByteArray J(const QVariant& v) { return fw::JSON::write(v, fw::JSON::SortedKeys); }

// Cuts text into `n` nearly equal pieces (at least one).
QList<QByteArray> Fragments(const QByteArray& text, int n) {
    QList<QByteArray> out;
    // Clamps n to between 1 and the byte count, so the division below never sees zero and no piece
    // of a non-empty text is empty.
    n = std::max(1, std::min<int>(n, std::max<qsizetype>(1, text.size())));
    // Rounds up, so the pieces never outnumber n but may be fewer: 14 bytes in 3 give 5, 5 and 4,
    // while 4 bytes in 3 give a step of 2 and just two pieces.
    const qsizetype step = (text.size() + n - 1) / n;
    // Each fragment travels as a JSON string, so it never ends inside a
    // UTF-8 sequence: a cut moves forward to the next character's start.
    for (qsizetype i = 0; i < text.size();) {
        qsizetype end = std::min(text.size(), i + step);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.append(text.mid(i, end - i));
        i = end;
    }
    // Empty text still yields one empty piece, so a tool call without argument text streams one
    // argument delta all the same.
    if (out.isEmpty()) out.append(QByteArray());
    return out;
}

// The blank line ends an SSE event; without it a client would join this frame to the next one.
QByteArray Data(const QVariant& v) { return "data: " + J(v) + "\n\n"; }
QByteArray Named(const char* event, const QVariantMap& v) { return QByteArray("event: ") + event + "\n" + Data(v); }

// The stream of one reply as a list of events, each a list of SSE frames:
// `events[i]` belongs to part i; the last entry is the end of the stream.
struct Stream {
    QList<QByteArray> start;       // before any part
    // Kept apart by part, not joined, because serve stalls and pauses at the borders between
    // parts.
    QList<QByteArray> perPart;     // one block of frames per part
    QByteArray finish;             // end marker(s)
};

// An invalid finish, the default, leaves finish_reason out altogether; the closing chunk is the
// one that passes it.
QVariantMap ChatChunk(const QVariantMap& delta, const QVariant& finish = {}) {
    QVariantMap choice{{"index", 0}, {"delta", delta}};
    if (finish.isValid()) choice.insert("finish_reason", finish);
    return {{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"choices", QVariantList{choice}}};
}

Stream ChatStream(const ModelReply& reply) {
    Stream s;
    // Counts tool calls alone, unlike the index in the Responses and Anthropic builders, which
    // counts every part. Text followed by two calls gives the calls 0 and 1 here, but 1 and 2
    // there.
    int callIndex = 0;
    bool calls = false;
    for (const ModelPart& p : reply.parts) {
        QByteArray block;
        if (p.kind == ModelPart::Thinking) block = Data(ChatChunk({{"reasoning_content", p.text}}));
        else if (p.kind == ModelPart::Text) block = Data(ChatChunk({{"content", p.text}}));
        else {
            calls = true;
            const QList<QByteArray> pieces = Fragments(p.arguments, reply.argumentFragments);
            // The opening frame names the call and has empty arguments. The frames after it carry
            // just the index and a fragment, so the client has to match them by index and append.
            block = Data(ChatChunk({{"tool_calls", QVariantList{QVariantMap{
                                         {"index", callIndex},
                                         {"id", p.id},
                                         {"type", "function"},
                                         {"function", QVariantMap{{"name", p.name}, {"arguments", ""}}}}}}}));
            for (const QByteArray& piece : pieces)
                block += Data(ChatChunk({{"tool_calls", QVariantList{QVariantMap{
                                             {"index", callIndex},
                                             {"function", QVariantMap{{"arguments", QString::fromUtf8(piece)}}}}}}}));
            ++callIndex;
        }
        s.perPart.append(block);
    }
    QVariantMap last = ChatChunk({}, calls ? "tool_calls" : "stop");
    // Usage rides on the closing chunk. The total is computed here, so withUsage(10, 5) reports
    // 15.
    if (!reply.usage.isEmpty())
        last.insert("usage", QVariantMap{{"prompt_tokens", reply.usage.value("input")},
                                         {"completion_tokens", reply.usage.value("output")},
                                         {"total_tokens", reply.usage.value("input").toInt() + reply.usage.value("output").toInt()}});
    // The end marker is plain text rather than JSON, so it is written out here and not passed
    // through Data.
    s.finish = Data(last) + "data: [DONE]\n\n";
    return s;
}

Stream ResponsesStream(const ModelReply& reply) {
    Stream s;
    int seq = 0;
    // Numbers a frame when it is built, not when it is sent. Frames must therefore be built in
    // sending order: a reply with a single text part gives created 0, the text delta 1 and
    // completed 2.
    auto frame = [&seq](const char* type, QVariantMap v) {
        v.insert("type", type);
        v.insert("sequence_number", seq++);
        return Named(type, v);
    };
    s.start.append(frame("response.created", {{"response", QVariantMap{{"id", "resp_scripted"}, {"status", "in_progress"}}}}));
    // Gathers the finished reasoning and function call items, which response.completed repeats
    // whole at the end of the stream.
    QVariantList output;
    int index = 0;
    for (const ModelPart& p : reply.parts) {
        QByteArray block;
        // Ties the frames of one part together; the third part is item_2, with output_index 2.
        const QString item = QStringLiteral("item_%1").arg(index);
        if (p.kind == ModelPart::Thinking) {
            block = frame("response.reasoning_summary_text.delta", {{"item_id", item}, {"output_index", index}, {"delta", p.text}});
            // The same map goes into the item's done event and into the final output, so the two
            // cannot differ. The encrypted content is derived from the item id, enc-item_0 for a
            // first part, and is thus predictable.
            const QVariantMap reasoning{{"type", "reasoning"},
                                        {"id", item},
                                        {"summary", QVariantList{QVariantMap{{"type", "summary_text"}, {"text", p.text}}}},
                                        {"encrypted_content", "enc-" + item}};
            block += frame("response.output_item.done", {{"output_index", index}, {"item", reasoning}});
            output.append(reasoning);
        } else if (p.kind == ModelPart::Text) {
            block = frame("response.output_text.delta", {{"item_id", item}, {"output_index", index}, {"delta", p.text}});
        } else {
            const QVariantMap added{{"type", "function_call"}, {"id", item}, {"call_id", p.id}, {"name", p.name}, {"arguments", ""}};
            block = frame("response.output_item.added", {{"output_index", index}, {"item", added}});
            for (const QByteArray& piece : Fragments(p.arguments, reply.argumentFragments))
                block += frame("response.function_call_arguments.delta",
                               {{"item_id", item}, {"output_index", index}, {"delta", QString::fromUtf8(piece)}});
            // Starts from the added item and overwrites its empty arguments with the full text, so
            // id, call_id and name stay equal in both events.
            QVariantMap done = added;
            done.insert("arguments", QString::fromUtf8(p.arguments));
            block += frame("response.function_call_arguments.done", {{"item_id", item}, {"arguments", QString::fromUtf8(p.arguments)}});
            block += frame("response.output_item.done", {{"output_index", index}, {"item", done}});
            output.append(done);
        }
        ++index;
        s.perPart.append(block);
    }
    QVariantMap response{{"id", "resp_scripted"}, {"status", "completed"}, {"output", output}};
    if (!reply.usage.isEmpty())
        response.insert("usage", QVariantMap{{"input_tokens", reply.usage.value("input")}, {"output_tokens", reply.usage.value("output")}});
    // Has to be built after the loop: it takes the next sequence number and needs the complete
    // output list.
    s.finish = frame("response.completed", {{"response", response}});
    return s;
}

Stream AnthropicStream(const ModelReply& reply) {
    Stream s;
    QVariantMap message{{"id", "msg_scripted"}, {"type", "message"}, {"role", "assistant"}, {"content", QVariantList()}};
    // This wire splits usage: input tokens are told at the start with an output count of 0, and
    // the real output count follows in message_delta.
    if (!reply.usage.isEmpty()) message.insert("usage", QVariantMap{{"input_tokens", reply.usage.value("input")}, {"output_tokens", 0}});
    s.start.append(Named("message_start", {{"type", "message_start"}, {"message", message}}));
    int index = 0;
    bool calls = false;
    for (const ModelPart& p : reply.parts) {
        QByteArray block;
        // Captures index by reference and reads it at the call, so the deltas of a part have to be
        // made before index is raised at the end of the loop body.
        auto delta = [&](const QVariantMap& d) {
            return Named("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
        };
        if (p.kind == ModelPart::Thinking) {
            block = Named("content_block_start", {{"type", "content_block_start"},
                                                  {"index", index},
                                                  {"content_block", QVariantMap{{"type", "thinking"}, {"thinking", ""}}}});
            block += delta({{"type", "thinking_delta"}, {"thinking", p.text}});
        } else if (p.kind == ModelPart::Text) {
            block = Named("content_block_start", {{"type", "content_block_start"},
                                                  {"index", index},
                                                  {"content_block", QVariantMap{{"type", "text"}, {"text", ""}}}});
            block += delta({{"type", "text_delta"}, {"text", p.text}});
        } else {
            calls = true;
            block = Named("content_block_start",
                          {{"type", "content_block_start"},
                           {"index", index},
                           {"content_block", QVariantMap{{"type", "tool_use"}, {"id", p.id}, {"name", p.name}, {"input", QVariantMap()}}}});
            for (const QByteArray& piece : Fragments(p.arguments, reply.argumentFragments))
                block += delta({{"type", "input_json_delta"}, {"partial_json", QString::fromUtf8(piece)}});
        }
        // Closes the block opened above under the same index. Each part is a complete start, delta
        // and stop group, so a stall between parts never leaves a block open.
        block += Named("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
        s.perPart.append(block);
    }
    // One tool call anywhere in the reply makes the stop reason tool_use, even when text follows
    // it.
    QVariantMap messageDelta{{"type", "message_delta"}, {"delta", QVariantMap{{"stop_reason", calls ? "tool_use" : "end_turn"}}}};
    if (!reply.usage.isEmpty()) messageDelta.insert("usage", QVariantMap{{"output_tokens", reply.usage.value("output")}});
    s.finish = Named("message_delta", messageDelta) + Named("message_stop", {{"type", "message_stop"}});
    return s;
}

Stream GeminiStream(const ModelReply& reply) {
    Stream s;
    // Wraps parts in a full response object. An empty finish leaves finishReason out, which marks
    // the chunk as not the last.
    auto candidate = [](const QVariantList& parts, const QString& finish = {}) {
        QVariantMap c{{"index", 0}, {"content", QVariantMap{{"role", "model"}, {"parts", parts}}}};
        if (!finish.isEmpty()) c.insert("finishReason", finish);
        return QVariantMap{{"candidates", QVariantList{c}}};
    };
    for (const ModelPart& p : reply.parts) {
        QVariantMap part;
        if (p.kind == ModelPart::Thinking) part = {{"text", p.text}, {"thought", true}};
        else if (p.kind == ModelPart::Text) part = {{"text", p.text}};
        else {
            // The arguments are parsed and embedded as a JSON value, not as a string, so
            // argumentFragments has no effect on this wire.
            QVariantMap call{{"name", p.name}, {"args", fw::JSON::read(p.arguments)}};
            if (!p.id.isEmpty()) call.insert("id", p.id);
            // The signature is derived from the call id, so call_0 carries sig-call_0 and can be
            // recognised in a later request.
            part = {{"functionCall", call}, {"thoughtSignature", "sig-" + p.id}};
        }
        s.perPart.append(Data(candidate({part})));
    }
    // The end of the stream is a chunk with no parts and the reason STOP, also after tool calls.
    QVariantMap last = candidate({}, "STOP");
    if (!reply.usage.isEmpty())
        last.insert("usageMetadata", QVariantMap{{"promptTokenCount", reply.usage.value("input")},
                                                 {"candidatesTokenCount", reply.usage.value("output")},
                                                 {"totalTokenCount", reply.usage.value("input").toInt() + reply.usage.value("output").toInt()}});
    s.finish = Data(last);
    return s;
}

// Inverse of baseURL, and the order of the tests matters. Messages and Responses paths also start
// with /v1/, so they must be caught before the last line, which would take them for Chat. What is
// left differs by prefix alone: /v1/chat/completions is Chat, /chat/completions is DeepSeek.
ModelWire WireOfPath(const QByteArray& path) {
    if (path.contains(":streamGenerateContent") || path.contains(":generateContent")) return ModelWire::Gemini;
    if (path.contains("/messages")) return ModelWire::Anthropic;
    if (path.contains("/responses")) return ModelWire::Responses;
    return path.startsWith("/v1/") ? ModelWire::Chat : ModelWire::DeepSeek;
}

}  // namespace

const QList<ModelWire>& AllModelWires() {
    static const QList<ModelWire> all{ModelWire::Chat, ModelWire::DeepSeek, ModelWire::Responses, ModelWire::Anthropic,
                                      ModelWire::Gemini};
    return all;
}

QString ModelWireProtocol(ModelWire wire) {
    switch (wire) {
    case ModelWire::Chat: return QStringLiteral("chat");
    case ModelWire::DeepSeek: return QStringLiteral("deepseek");
    case ModelWire::Responses: return QStringLiteral("responses");
    case ModelWire::Anthropic: return QStringLiteral("anthropic");
    case ModelWire::Gemini: return QStringLiteral("gemini");
    }
    // Reached just for a value outside the enum. With no default in the switch, a compiler can
    // warn when a new wire lacks its case.
    return {};
}

TestCertificates::TestCertificates() : dir_(LoopbackCertificates()->path()) {
    // Checks that the three files exist, not what they contain.
    valid_ = QFile::exists(caFile()) && QFile::exists(certFile()) && QFile::exists(keyFile());
    if (!valid_) error_ = QStringLiteral("openssl made no test certificates");
}

ModelReply& ModelReply::think(const QString& text) {
    // The braces fill ModelPart in the order of its fields: kind, text, id, name, arguments,
    // argumentsFrom. Reordering that struct breaks these builder methods. Each returns the reply
    // itself, so calls can be chained.
    parts.append({ModelPart::Thinking, text, {}, {}, {}, {}});
    return *this;
}
ModelReply& ModelReply::say(const QString& text) {
    parts.append({ModelPart::Text, text, {}, {}, {}, {}});
    return *this;
}
ModelReply& ModelReply::call(const QString& id, const QString& name, const QByteArray& argumentsJSON) {
    parts.append({ModelPart::ToolCall, {}, id, name, argumentsJSON, {}});
    return *this;
}
ModelReply& ModelReply::callWith(const QString& id, const QString& name, std::function<QByteArray(const QByteArray&)> arguments) {
    // The empty object is a placeholder; serve replaces it with the function's result once the
    // request body is known.
    parts.append({ModelPart::ToolCall, {}, id, name, "{}", std::move(arguments)});
    return *this;
}
ModelReply& ModelReply::chunked(int bytes) {
    chunkSize = bytes;
    return *this;
}
ModelReply& ModelReply::truncated() {
    truncate = true;
    return *this;
}
ModelReply& ModelReply::stallingAfter(int partCount) {
    stallAfter = partCount;
    return *this;
}
ModelReply& ModelReply::withUsage(int input, int output) {
    // These key names are private to the script. Each stream builder maps them to its wire's own
    // names, such as prompt_tokens or promptTokenCount.
    usage = {{"input", input}, {"output", output}};
    return *this;
}
ModelReply ModelReply::longText(qint64 bytes, int piece) {
    ModelReply r;
    const QString unit = QString(piece, QLatin1Char('x'));
    // Adds whole pieces until the size is reached, so the length rounds up: 20000 bytes in pieces
    // of 8192 become three parts, 24576 bytes. The piece has to be above zero, since it is the
    // loop's step.
    for (qint64 sent = 0; sent < bytes; sent += piece) r.say(unit);
    return r;
}
ModelReply ModelReply::httpError(int status, const QByteArray& message, const QByteArray& retryAfter) {
    ModelReply r;
    r.status = status;
    // Built through the JSON writer so that quotes or line breaks in the message are escaped.
    r.errorBody = J(QVariantMap{{"error", QVariantMap{{"message", QString::fromUtf8(message)}, {"type", "scripted"}}}});
    if (!retryAfter.isEmpty()) r.headers.append({"Retry-After", retryAfter});
    return r;
}

struct ScriptedModelServer::Impl {
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<LoopbackServer> server;
    // Guards everything declared below it. It is not recursive, so no method may call another
    // locking one while holding it.
    mutable std::mutex mu;
    std::condition_variable released;
    std::deque<ModelReply> script;
    std::deque<std::pair<QByteArray, ModelReply>> marked;
    std::vector<ModelRequest> requests;
    bool stallsReleased = false;
    int abandoned = 0;

    // Handles one request on one connection, from reading it to the last byte of the reply.
    void serve(Connection& c) {
        ServerRequest r;
        if (!c.readRequest(&r)) return;
        ModelRequest m;
        m.method = r.method;
        m.path = r.path;
        m.headers = r.headers;
        m.rawBody = r.body;
        m.body = fw::JSON::read(r.body).toMap();
        m.wire = WireOfPath(r.path);
        ModelReply reply;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Logged before a reply is chosen, so a request that ends in the 500 is counted too.
            // Logging and choosing share one lock, so with unmarked replies alone the log's order
            // is the order in which the script was played.
            requests.push_back(m);
            // Marked replies come first, and the earliest added match wins. Each is erased when
            // taken, so a second request with the same marker falls through to the script.
            const auto mine = std::find_if(marked.begin(), marked.end(), [&](const auto& e) { return r.body.contains(e.first); });
            if (mine != marked.end()) {
                reply = mine->second;
                marked.erase(mine);
                scripted = true;
            }
            if (!scripted && !script.empty()) {
                reply = script.front();
                script.pop_front();
                scripted = true;
            }
        }
        if (!scripted) {
            c.respond(500, J(QVariantMap{{"error", QVariantMap{{"message", "script exhausted"}}}}), "application/json");
            return;
        }
        // Runs after the lock is released, so the function may call the server's own accessors
        // without deadlock. It has to come before the stream is built, as the builders copy the
        // arguments into their frames.
        for (ModelPart& p : reply.parts)
            if (p.argumentsFrom) p.arguments = p.argumentsFrom(r.body);
        // An error goes out as one plain response; chunk size, stalls, delays and truncation apply
        // to the streamed replies below.
        if (reply.status != 200) {
            c.respond(reply.status, reply.errorBody, "application/json", reply.headers);
            return;
        }
        Stream s;
        switch (m.wire) {
        case ModelWire::Chat:
        case ModelWire::DeepSeek: s = ChatStream(reply); break;
        case ModelWire::Responses: s = ResponsesStream(reply); break;
        case ModelWire::Anthropic: s = AnthropicStream(reply); break;
        case ModelWire::Gemini: s = GeminiStream(reply); break;
        }
        // No length is announced, so the body ends when the connection closes. That is why
        // truncation needs nothing more than an early return.
        QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
        for (const auto& h : reply.headers) head += h.first + ": " + h.second + "\r\n";
        if (!c.write(head + "\r\n")) return abandon();
        auto send = [&](const QByteArray& bytes) {
            if (reply.chunkSize <= 0) return c.write(bytes);
            // Cuts by bytes, regardless of frame or character borders: 20 bytes at a chunk size of
            // 7 go out as 7, 7 and 6. The pause makes it likelier that the client reads the pieces
            // separately.
            for (qsizetype i = 0; i < bytes.size(); i += reply.chunkSize) {
                if (!c.write(bytes.mid(i, reply.chunkSize))) return false;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            return true;
        };
        for (const QByteArray& frame : s.start)
            if (!send(frame)) return abandon();
        for (int i = 0; i < s.perPart.size(); ++i) {
            // Checked before part i goes out, when exactly i parts have been sent. A stallAfter of
            // 1 sends the first part and then holds; 0 holds right after the opening frames; -1
            // never matches.
            if (i == reply.stallAfter && !stall(c)) return abandon();
            if (reply.partDelayMs > 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.partDelayMs));
            if (!send(s.perPart[i])) return abandon();
        }
        // Covers a stall after the last part, which the loop cannot reach. With two parts, a
        // stallAfter of 2 or more holds here, before the end marker.
        if (reply.stallAfter >= s.perPart.size() && !stall(c)) return abandon();
        // A scripted cut is no hang-up by the client, so it does not count as abandoned.
        if (reply.truncate) return;
        if (!send(s.finish)) return abandon();
    }

    // Holds the reply until released; false when the client hung up first.
    bool stall(Connection& c) {
        // Polls instead of waiting on the lock, since it has to notice two things: the release
        // flag and the client going away.
        for (;;) {
            {
                // The lock covers just the read of the flag; held during the wait below, it would
                // block releaseStalls and every other request.
                std::unique_lock<std::mutex> lock(mu);
                if (stallsReleased) return true;
            }
            if (c.hungUp(20)) return false;
        }
    }

    void abandon() {
        // Takes the mutex itself, so it must be called without it, as serve does.
        std::lock_guard<std::mutex> lock(mu);
        ++abandoned;
    }
};

ScriptedModelServer::ScriptedModelServer(bool tls) : impl_(std::make_unique<Impl>()) {
    QString cert, key;
    if (tls) {
        impl_->certificates = std::make_unique<TestCertificates>();
        // Records a test failure but does not stop the constructor, so the server is still created
        // with these paths.
        EXPECT_TRUE(impl_->certificates->valid()) << impl_->certificates->error().toStdString();
        cert = impl_->certificates->certFile();
        key = impl_->certificates->keyFile();
    }
    // The handler gets the Impl's address, which stays fixed on the heap. The server is created
    // last because requests may come in from then on, when the rest of the state must be ready.
    Impl* impl = impl_.get();
    impl_->server = std::make_unique<LoopbackServer>([impl](Connection& c) { impl->serve(c); }, cert, key);
}

ScriptedModelServer::~ScriptedModelServer() {
    // Comes first, or a held reply would keep looping until its client hung up.
    releaseStalls();
    // Explicit because members are destroyed in reverse order of declaration: the mutex and the
    // queues would otherwise go before the server whose handler uses them.
    impl_->server.reset();
}

void ScriptedModelServer::play(const ModelReply& reply) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->script.push_back(reply);
}

void ScriptedModelServer::playFor(const QByteArray& marker, const ModelReply& reply) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->marked.emplace_back(marker, reply);
}

void ScriptedModelServer::play(const QList<ModelReply>& replies) {
    // Locks once per reply, not once for the list, so a request arriving meanwhile may take an
    // early reply before the later ones are added.
    for (const ModelReply& r : replies) play(r);
}

int ScriptedModelServer::pending() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Includes marked replies whose marker has not turned up yet, so zero means that both queues
    // were used up.
    return int(impl_->script.size() + impl_->marked.size());
}

int ScriptedModelServer::port() const { return impl_->server->port(); }
bool ScriptedModelServer::tls() const { return impl_->certificates != nullptr; }
QString ScriptedModelServer::caFile() const { return impl_->certificates ? impl_->certificates->caFile() : QString(); }

QString ScriptedModelServer::baseURL(ModelWire wire) const {
    const QString origin = QStringLiteral("%1://127.0.0.1:%2").arg(tls() ? "https" : "http").arg(port());
    // These prefixes are what WireOfPath tells the wires apart by, so change the two together.
    switch (wire) {
    case ModelWire::DeepSeek: return origin;
    case ModelWire::Gemini: return origin + QStringLiteral("/v1beta");
    default: return origin + QStringLiteral("/v1");
    }
}

QVariantMap ScriptedModelServer::connection(ModelWire wire, const QString& id, const QString& model) const {
    return {{"id", id},
            {"name", QStringLiteral("Scripted %1").arg(ModelWireProtocol(wire))},
            {"protocol", ModelWireProtocol(wire)},
            {"baseURL", baseURL(wire)},
            {"model", model},
            {"allowHTTP", !tls()}};
}

std::vector<ModelRequest> ScriptedModelServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Returns a copy made under the lock, so the caller can walk it while further requests are
    // logged.
    return impl_->requests;
}

int ScriptedModelServer::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return int(impl_->requests.size());
}

void ScriptedModelServer::releaseStalls() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Nothing sets this back to false: held replies see it on their next poll, and later stalls
    // pass at once.
    impl_->stallsReleased = true;
}

int ScriptedModelServer::abandoned() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->abandoned;
}

}  // namespace fwtest
