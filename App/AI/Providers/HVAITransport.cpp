/*
 * Runs one model-service request at a time per transport: a chat turn, a model-list fetch or a
 * capability probe. The entry points hop to the main thread, reset the shared state, set mode_ and
 * call start, which fetches a token for OAuth connections before startAuthorized builds and
 * launches the HTTP task. Chat and probe replies, streamed or whole, pass through the decoder into
 * decoded, while model lists go to readModelPage. A run ends in endError, endResult or the done
 * branch of decoded, which set terminal_ and queue the owner's callback. requestSerial_ marks the
 * owner's request and taskSerial_ the HTTP task, so late callbacks of a replaced one are dropped.
 */
#include "App/AI/Providers/HVAITransport.h"

#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIOAuth.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIRequestBody.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Providers/HVVisionSample.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QUrlQuery>

#include <cmath>

namespace hvai {

using fw::Str;

namespace {

// Allocated on first use and never deleted, so it has no destruction order to worry about at exit.
// It holds an empty function until setOAuthProvider fills it, and start tests for that.
HVAITransport::OAuthProvider& OAuthProviderSlot() {
    static auto* provider = new HVAITransport::OAuthProvider;
    return *provider;
}

// A connection with no protocol reads as "chat".
QString ProtocolOf(const QVariantMap& connection) {
    const QString p = Str(connection, QStringLiteral("protocol"));
    return p.isEmpty() ? QStringLiteral("chat") : p;
}

bool IsOAuth(const QVariantMap& connection) { return Str(connection, QStringLiteral("authMethod")) == QLatin1String("oauth"); }

// The codes match the NSURLError numbering, such as -1001 for a timeout. An unlisted code gets the
// general text; onComplete still puts the number itself into the diagnostic reason.
QString NetworkMessage(qint64 code) {
    switch (code) {
    case -1001: return QStringLiteral("请求超时");
    case -999: return QStringLiteral("请求已取消");
    case -1009: return QStringLiteral("设备未连接网络，或应用网络访问受限");
    case -1003: return QStringLiteral("找不到服务器，请检查域名或 DNS");
    case -1006: return QStringLiteral("DNS 解析失败");
    case -1004: return QStringLiteral("连接服务器失败，请检查网络或代理");
    case -1005: return QStringLiteral("网络连接在请求期间中断");
    case -1200: return QStringLiteral("TLS 安全连接建立失败");
    case -1202: return QStringLiteral("服务器证书未受信任");
    case -1201: return QStringLiteral("服务器证书日期异常，请检查设备时间");
    case -1020: return QStringLiteral("系统禁止当前网络访问，请检查应用无线数据设置");
    default: return QStringLiteral("网络请求失败");
    }
}

bool PositiveNumber(const QVariant& v) {
    if (fw::IsNumber(v)) return v.toDouble() > 0;
    if (fw::IsString(v)) return v.toString().toDouble() > 0;
    return false;
}

// Nothing here runs this tool. The probe only checks in decoded that a call by this name arrives
// with value "OK".
const QVariantMap& kProbeTool = *new QVariantMap{
    {"name", "probe_ping"},
    {"description", "Capability test. Does not execute any operation."},
    {"parameters", QVariantMap{{"type", "object"},
                               {"properties", QVariantMap{{"value", QVariantMap{{"type", "string"}}}}},
                               {"required", QVariantList{"value"}},
                               {"additionalProperties", false}}}};

}  // namespace

int HVOriginPort(const QUrl& url) {
    if (url.port() >= 0) return url.port();
    return url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ? 80 : 443;
}

// Keeps just domain and code in a chain of one entry; the error's message and userInfo are left
// out.
QVariantMap HVAINetworkFailureDetails(const fw::Error& error) {
    QVariantList chain{QVariantMap{{"domain", error.domain}, {"code", error.code}}};
    return {{"errorChain", chain}};
}

// The object has to be owned by a shared_ptr: the callbacks are built on weak_from_this, which
// gives an empty pointer otherwise, and send, discover and probe would then do nothing.
std::shared_ptr<HVAITransport> HVAITransport::create() { return std::shared_ptr<HVAITransport>(new HVAITransport()); }

// Timer and HTTP callbacks hold weak pointers, so they neither keep the transport alive nor reach
// it afterwards. The owner gets no closing callback from here, though events already queued by
// later still arrive.
HVAITransport::~HVAITransport() {
    if (activityTimer_) activityTimer_->cancel();
    if (task_) task_->cancel();
}

// The slot is shared by every transport in the process, so a change applies to the next OAuth
// start of each. Setting an empty function brings back the HVAIOAuth path.
void HVAITransport::setOAuthProvider(OAuthProvider provider) { OAuthProviderSlot() = std::move(provider); }

// A test program links a shorter idle timeout (tests/support); the app
// links none.
double HVAITransportTestIdleTimeout() __attribute__((weak));

// Runs the task inline when already on the main thread, so a call from there has taken effect on
// return; from another thread it is queued.
void HVAITransport::onMain(fw::Task task) {
    if (fw::IsMainThread()) task();
    else fw::DispatchQueue::main().async(std::move(task));
}

// The tasks carry copies of the callback and its data, so one queued before a reset or a release
// is still delivered to the old owner.
void HVAITransport::later(fw::Task task) {
    // The owner's callbacks never run inside the decoder's or the HTTP
    // client's call stack: an owner may start its next request (which
    // replaces the decoder) from any of them. The main queue keeps their
    // order.
    fw::DispatchQueue::main().async(std::move(task));
}

// Chat uses callback_ and leaves result_ null, so a failure also reaches the owner as an event, of
// type "error". The arguments are captured by value because the work may run after the caller
// returns.
void HVAITransport::send(const QVariantList& messages, const QVariantMap& connection, const QVariantList& tools,
                         EventCallback event) {
    std::weak_ptr<HVAITransport> weak = weak_from_this();
    onMain([weak, messages, connection, tools, event] {
        auto self = weak.lock();
        if (!self) return;
        // reset comes before mode_ changes: it may end the previous run through endError, which
        // reads mode_ to decide whether to attach diagnostics to that run's error.
        self->reset(connection);
        self->mode_ = QStringLiteral("chat");
        self->callback_ = event;
        self->start(self->connection_, messages, tools, true, false);
    });
}

// Walks the service's model list page by page and calls completion once, with the merged list or
// an error.
void HVAITransport::discover(const QVariantMap& connection, ResultCallback completion) {
    std::weak_ptr<HVAITransport> weak = weak_from_this();
    onMain([weak, connection, completion] {
        auto self = weak.lock();
        if (!self) return;
        self->reset(connection);
        self->mode_ = QStringLiteral("models");
        // Paging state is cleared here and not in reset or start, because readModelPage calls
        // start again for each further page and the names, metadata and visited URLs must build up
        // across them. An empty modelURL_ makes startAuthorized begin at the default endpoint.
        self->modelNames_.clear();
        self->modelNameSet_.clear();
        self->modelMetadata_.clear();
        self->modelPages_.clear();
        self->modelURL_ = QUrl();
        self->modelPageCount_ = 0;
        self->result_ = completion;
        self->start(self->connection_, {}, {}, false, true);
    });
}

// Sends one small request and judges the capability by what is observed in the reply. The
// resulting status is "supported" or "unknown"; a missing sign is not reported as "unsupported".
// Transport and HTTP failures come back as errors instead.
void HVAITransport::probe(const QVariantMap& connection, const QString& capability, ResultCallback completion) {
    std::weak_ptr<HVAITransport> weak = weak_from_this();
    onMain([weak, connection, capability, completion] {
        auto self = weak.lock();
        if (!self) return;
        self->reset(connection);
        self->mode_ = QStringLiteral("probe");
        self->capability_ = capability;
        self->result_ = completion;
        static const QStringList& known = *new QStringList{"text", "stream", "image", "tools", "thinking"};
        // result_ is set by now, so an unknown name reaches the owner through the normal error
        // path.
        if (!known.contains(capability)) return self->endError(HVAIError(21, QStringLiteral("未知能力探测项")));
        QVariantMap message{{"role", "user"}, {"content", "Reply with exactly OK."}};
        QVariantList tools;
        if (capability == QLatin1String("tools")) {
            message.insert(QStringLiteral("content"), QStringLiteral("Call the probe_ping tool with value OK. This probe has no side effects."));
            tools = {kProbeTool};
        }
        if (capability == QLatin1String("image")) {
            const auto sample = HVVisionSample();
            if (!sample) return self->endError(HVAIError(31, QStringLiteral("内置测试图片生成失败，请重试")));
            // The expected colours are compared with the answer in probeVerdict; the image data is
            // kept so diagnostics can show what was sent.
            self->visionExpected_ = fw::Dict(*sample, QStringLiteral("expected"));
            self->visionImage_ = Str(*sample, QStringLiteral("data"));
            message.insert(QStringLiteral("content"),
                           QStringLiteral("Look at the attached image. Identify the color of the circle and the color of the square. "
                                          "Return only a JSON object with keys circle and square and English color names as values. "
                                          "Do not guess if no image is available."));
            message.insert(QStringLiteral("images"),
                           QVariantList{QVariantMap{{"mime", "image/png"}, {"data", self->visionImage_}}});
        }
        self->probePrompt_ = Str(message, QStringLiteral("content"));
        QVariantMap probeConnection = self->connection_;
        // The configured effort is taken out so that the other probes run without it; the thinking
        // probe puts a concrete level back below.
        probeConnection.remove(QStringLiteral("reasoningEffort"));
        if (capability == QLatin1String("thinking")) {
            const QVariantList options = HVAIReasoningOptions(self->connection_);
            QString effort = HVAIValidatedReasoningEffort(self->connection_, self->connection_.value(QStringLiteral("reasoningEffort")));
            if (effort == QLatin1String("auto") || effort == QLatin1String("none")) {
                // With no concrete level configured, "high" or "enabled" is taken when offered,
                // otherwise the last concrete level in the list. For auto, low, medium, high,
                // xhigh the loop stops at high; for auto, none, low, medium it runs out and leaves
                // medium.
                for (const QVariant& o : options) {
                    const QString id = Str(o.toMap(), QStringLiteral("id"));
                    if (id == QLatin1String("auto") || id == QLatin1String("none")) continue;
                    effort = id;
                    if (id == QLatin1String("high") || id == QLatin1String("enabled")) break;
                }
            }
            // No concrete level exists, so there is nothing to test and no request is sent. The
            // "unknown" still goes through writeBackProbe, which does not let it replace a stored
            // "supported".
            if (effort == QLatin1String("auto") || effort == QLatin1String("none")) {
                return self->endResult({{"status", "unknown"},
                                        {"detail", QStringLiteral("尚无可调思考接口，请在模型能力与思考适配中配置。未发送测试请求，不代表模型不能思考。")}});
            }
            probeConnection.insert(QStringLiteral("reasoningEffort"), effort);
            message.insert(QStringLiteral("content"),
                           QStringLiteral("Find the smallest positive integer divisible by 12, 18 and 30. Verify your answer and reply briefly."));
            self->probePrompt_ = Str(message, QStringLiteral("content"));
        }
        if (capability == QLatin1String("tools")) {
            // Former overrides and the stored tools verdict are dropped, so they cannot affect a
            // test of that very capability. The edits go to a copy: connection_ must stay as the
            // caller gave it, because writeBackProbe compares stored connections with it.
            probeConnection.insert(QStringLiteral("toolsEnabled"), true);
            // The key is taken out again in onComplete when the service objects to the tool
            // choice.
            probeConnection.insert(QStringLiteral("_probeToolName"), QStringLiteral("probe_ping"));
            probeConnection.remove(QStringLiteral("capabilityOverrides"));
            QVariantMap caps = fw::Dict(probeConnection, QStringLiteral("capabilities"));
            caps.remove(QStringLiteral("tools"));
            probeConnection.insert(QStringLiteral("capabilities"), caps);
        }
        // Marks the tested capability as supported for this request alone, nested as
        // capabilityOverrides, then scope, then capability. An image probe keeps the other
        // overrides, while a tools probe starts from the map emptied above.
        if (capability == QLatin1String("tools") || capability == QLatin1String("image")) {
            QVariantMap overrides = fw::Dict(probeConnection, QStringLiteral("capabilityOverrides"));
            QVariantMap scoped = fw::Dict(overrides, HVAICapabilityScope(probeConnection));
            scoped.insert(capability, QStringLiteral("supported"));
            overrides.insert(HVAICapabilityScope(probeConnection), scoped);
            probeConnection.insert(QStringLiteral("capabilityOverrides"), overrides);
        }
        const QVariantList messages{message};
        // Kept so that onComplete can send the same tools probe a second time with one key
        // removed.
        self->probeRequestConnection_ = {{"connection", probeConnection}, {"messages", messages}, {"tools", tools}};
        // Only the stream probe asks for a stream; the others request one whole JSON reply.
        self->start(probeConnection, messages, tools, capability == QLatin1String("stream"), false);
    });
}

// Does nothing when the run is over or none was started. While an OAuth token is awaited there is
// no task_ yet, but result_ or callback_ is set, so that phase can be cancelled too.
void HVAITransport::cancel() {
    std::weak_ptr<HVAITransport> weak = weak_from_this();
    onMain([weak] {
        auto self = weak.lock();
        if (!self || self->terminal_) return;
        if (self->task_ || self->result_ || self->callback_)
            self->endError(HVAIError(-999, QStringLiteral("请求已停止；已完成的本地操作不会自动撤回")));
    });
}

void HVAITransport::reset(const QVariantMap& connection) {
    stopActivity();
    activity_.reset();
    // The former owner is told first, while connection_, mode_ and the observed data still
    // describe its run; endError builds its diagnostics from them.
    if (!terminal_ && (task_ || result_ || callback_)) endError(HVAIError(-999, QStringLiteral("已停止旧请求")));
    dropTask(true);
    // Invalidates OAuth answers and activity ticks that belong to the former request.
    ++requestSerial_;
    connection_ = connection;
    requestHeaders_.reset();
    body_.clear();
    responseSample_.clear();
    status_ = 0;
    terminal_ = streaming_ = observedThinking_ = probeToolChoiceFallback_ = false;
    observedText_ = observedTool_ = observedStream_ = false;
    probeRequestConnection_.clear();
    probeText_.clear();
    // Wall-clock start of the run, set for every mode; diagnostics uses it for the timestamp and
    // the duration.
    probeStarted_ = fw::TimeIntervalSince1970();
    visionExpected_.clear();
    visionImage_.clear();
    probePrompt_.clear();
    requestEndpoint_.clear();
    reasoningSummary_.clear();
    networkTransactions_.clear();
    oauthCredential_.clear();
    decoder_.reset();
    callback_ = nullptr;
    result_ = nullptr;
}

// Raising taskSerial_ is what silences the old task, cancelled or not: a chunk queued under serial
// 4 is ignored once the counter is 5. It rises even when there is no task.
void HVAITransport::dropTask(bool cancelTask) {
    if (task_ && cancelTask) task_->cancel();
    task_.reset();
    ++taskSerial_;
}

// Re-entered for each model page and for the tools retry, with no reset in between, so the request
// serial, headers and callbacks carry over. OAuth connections continue asynchronously once a token
// arrives.
void HVAITransport::start(const QVariantMap& connection, const QVariantList& messages, const QVariantList& tools, bool stream,
                          bool models) {
    requestBodySent_ = false;
    if (!IsOAuth(connection)) return startAuthorized(connection, messages, tools, stream, models);
    const quint64 serial = requestSerial_;
    std::weak_ptr<HVAITransport> weak = weak_from_this();
    // The credential source may answer on another thread, so the result hops to the main thread
    // before it touches state, and the transport is locked again there because it may have gone
    // meanwhile.
    auto finish = [weak, serial, connection, messages, tools, stream, models](const QString& token, const fw::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([weak, serial, connection, messages, tools, stream, models, token, error] {
            auto self = weak.lock();
            // Compares requestSerial_ because no HTTP task exists yet. A token that arrives after
            // a cancel or a newer request is dropped.
            if (!self || self->terminal_ || self->requestSerial_ != serial) return;
            // An empty token without an error counts as not logged in and ends with code 401.
            if (!error.isNull() || token.isEmpty())
                return self->endError(error.isNull() ? HVAIError(401, QStringLiteral("请先登录此连接。")) : error);
            self->oauthCredential_ = token;
            self->startAuthorized(connection, messages, tools, stream, models);
        });
    };
    if (OAuthProviderSlot()) OAuthProviderSlot()(connection, finish);
    else HVAIOAuth::shared().credential(connection, finish);
}

// Builds URL, headers and body, then starts the HTTP task. Every failure on the way ends the run
// through endError, so a caller needs no return value.
void HVAITransport::startAuthorized(const QVariantMap& connection, const QVariantList& messages, const QVariantList& tools,
                                    bool stream, bool models) {
    const bool oauth = IsOAuth(connection);
    const QString id = Str(connection, QStringLiteral("id"));
    // Loaded once per request and reused for later pages, the tools retry, redirects and
    // redaction. An OAuth connection gets an empty map, so its custom headers are not sent.
    if (!requestHeaders_) {
        if (oauth) {
            requestHeaders_ = QVariantMap();
        } else {
            fw::Error error;
            const auto headers = HVAIConnections::customHeaders(id, &error);
            if (!headers) return endError(error);
            // The connection lists header names but no values came back. The run stops here rather
            // than going out without headers the service may need.
            if (!fw::Strings(connection.value(QStringLiteral("customHeaderNames"))).isEmpty() && headers->isEmpty())
                return endError(HVAIError(5, QStringLiteral("已配置的请求头不可用，请重新保存请求头。")));
            requestHeaders_ = *headers;
        }
    }
    fw::Error error;
    const auto userAgent = HVAIUserAgent(connection, &error);
    if (!userAgent) return endError(error);
    // modelURL_ is valid only from the second model page on.
    QUrl url = models && modelURL_.isValid() ? modelURL_ : HVAIEndpoint(connection, models, &error);
    if (!url.isValid() || url.isEmpty()) return endError(error);
    // Headers, URL form and the reply parser follow what the connection
    // speaks, not what its catalog row is called.
    const QString wire = WireProtocol(ProtocolOf(connection));
    // Gemini streams from a different method name, with events requested by query: a path ending
    // in m:generateContent becomes m:streamGenerateContent with alt=sse. The path is read encoded
    // and set in TolerantMode, as the default mode would encode an existing %2F again to %252F.
    // setQuery replaces any query already there.
    if (wire == QLatin1String("gemini") && stream && !models) {
        url.setPath(url.path(QUrl::FullyEncoded).replace(QLatin1String(":generateContent"), QLatin1String(":streamGenerateContent")),
                    QUrl::TolerantMode);
        url.setQuery(QStringLiteral("alt=sse"));
    }
    requestEndpoint_ = url.toString(QUrl::FullyEncoded);

    fw::HttpRequest request;
    request.url = url;
    request.method = models ? QStringLiteral("GET") : QStringLiteral("POST");
    // The function is a weak symbol, so its address is null unless a test program defines it;
    // calling it without this check would jump to null. A value above zero replaces the idle limit
    // only.
    const double testIdle = HVAITransportTestIdleTimeout ? HVAITransportTestIdleTimeout() : 0;
    request.idleTimeout = testIdle > 0 ? testIdle : stream ? 180 : 60;
    request.totalTimeout = stream ? 1800 : 180;
    fw::HttpSetHeader(request.headers, "Content-Type", "application/json");
    fw::HttpSetHeader(request.headers, "Accept", stream ? "text/event-stream" : "application/json");
    if (!userAgent->isEmpty()) fw::HttpSetHeader(request.headers, "User-Agent", userAgent->toUtf8());
    if (oauth) {
        const QString project = Str(connection, QStringLiteral("oauthProjectID"));
        if (!project.isEmpty()) fw::HttpSetHeader(request.headers, "x-goog-user-project", project.toUtf8());
        if (!oauthCredential_.isEmpty()) fw::HttpSetHeader(request.headers, "Authorization", "Bearer " + oauthCredential_.toUtf8());
    } else {
        const QString key = HVAIConnections::secret(id);
        // With no stored key, no authentication header is sent at all, which lets a service that
        // needs none still work.
        if (!key.isEmpty()) {
            if (wire == QLatin1String("anthropic")) fw::HttpSetHeader(request.headers, "x-api-key", key.toUtf8());
            else if (wire == QLatin1String("gemini")) fw::HttpSetHeader(request.headers, "x-goog-api-key", key.toUtf8());
            else fw::HttpSetHeader(request.headers, "Authorization", "Bearer " + key.toUtf8());
        }
    }
    if (wire == QLatin1String("anthropic")) fw::HttpSetHeader(request.headers, "anthropic-version", "2023-06-01");
    for (auto it = requestHeaders_->cbegin(); it != requestHeaders_->cend(); ++it)
        fw::HttpSetHeader(request.headers, it.key().toUtf8(), it.value().toString().toUtf8());

    if (!models) {
        const auto body = HVAIRequestBody(messages, connection, tools, stream, &error);
        if (!body) return endError(error);
        // Taken from the finished body, so it describes what is really sent; diagnostics adds it
        // to the record.
        reasoningSummary_ = HVAIReasoningRequestSummary(*body, connection);
        const QByteArray bytes = fw::JSON::write(*body, fw::JSON::SortedKeys, &error);
        if (bytes.isEmpty()) return endError(error);
        // Uses the same limit as for replies, measured on the serialized bytes, so images inside
        // the messages count too.
        if (bytes.size() > kStreamReplyLimit) return endError(HVAIError(20, QStringLiteral("上下文超过 16 MB 发送限制，请减少附件")));
        request.body = bytes;
    }
    // onRedirect compares every hop with these two values; they are not updated along a redirect
    // chain.
    requestMethod_ = request.method;
    requestURL_ = request.url;

    std::weak_ptr<HVAITransport> weak = weak_from_this();
    // Each start gets a new decoder, even for a model list whose reply bypasses it. The transport
    // owns the decoder, so the callback holds a weak pointer; a strong one would form a cycle and
    // neither would be freed.
    decoder_ = std::make_unique<HVAIStreamDecoder>(ProtocolOf(connection), [weak](const HVAIStreamEvent& event) {
        if (auto self = weak.lock()) self->decoded(event);
    });
    // Has to come before serial is read: dropTask raises taskSerial_, and callbacks carrying the
    // earlier number would all be ignored.
    dropTask(false);
    const quint64 serial = taskSerial_;
    fw::HttpCallbacks callbacks;
    // Every HTTP callback is delivered on the main queue, so the state is touched by one thread
    // and needs no lock. This also means none of them can run before task_ is assigned below.
    callbacks.deliver = [](fw::Task t) { fw::DispatchQueue::main().async(std::move(t)); };
    callbacks.onResponse = [weak, serial](const fw::HttpResponse& r) {
        auto self = weak.lock();
        return self && self->onResponse(serial, r);
    };
    callbacks.onData = [weak, serial](const QByteArray& chunk) {
        if (auto self = weak.lock()) self->onData(serial, chunk);
    };
    callbacks.onUploadProgress = [weak, serial](qint64 sent, qint64 total) {
        if (auto self = weak.lock()) self->onUpload(serial, sent, total);
    };
    callbacks.onRedirect = [weak, serial](const fw::HttpResponse& r, fw::HttpRequest& next) {
        auto self = weak.lock();
        return self && self->onRedirect(serial, r, next);
    };
    callbacks.completion = [weak, serial](fw::Result<fw::HttpResult> result) {
        if (auto self = weak.lock()) self->onComplete(serial, result);
    };
    task_ = fw::HttpClient::shared().start(std::move(request), std::move(callbacks));
    if (mode_ == QLatin1String("chat")) startActivity();
}

// Checks whether the answer still belongs to the current task, then decides between streaming and
// collecting.
bool HVAITransport::onResponse(quint64 serial, const fw::HttpResponse& response) {
    if (serial != taskSerial_ || terminal_) return false;
    status_ = response.status;
    mime_ = response.mimeType().toLower();
    // One transaction record per answer of the request (redirect hops
    // included), as the URL-loading metrics would list them.
    if (networkTransactions_.size() < 8)
        networkTransactions_.append(QVariantMap{{"usedProxy", false},
                                                {"reusedConnection", response.reusedConnection},
                                                {"protocol", response.protocol.isEmpty() ? QStringLiteral("unknown") : response.protocol},
                                                {"resourceFetchType", 1}});
    // The reply's content type decides, not what was asked for. A service that answers a stream
    // request with plain JSON is collected in body_ and goes through acceptJSON.
    streaming_ = mime_ == QLatin1String("text/event-stream");
    observedStream_ = streaming_;
    // A model list is never an event stream, so such a reply points to a conversation endpoint and
    // the run stops before any of it is read.
    if (mode_ == QLatin1String("models") && streaming_) {
        endError(HVAIError(27, QStringLiteral("模型列表接口返回流式对话内容，请核对 Base URL 或手动填写模型")));
        return false;
    }
    // An error reply is collected in body_ even when sent as an event stream, so onComplete can
    // search its text.
    if (status_ < 200 || status_ >= 300) streaming_ = false;
    return true;
}

// Chunks of an event stream go straight to the decoder; all others are collected until onComplete.
void HVAITransport::onData(quint64 serial, const QByteArray& chunk) {
    if (serial != taskSerial_ || terminal_) return;
    if (mode_ == QLatin1String("chat") && activity_) {
        activity_->packetAt(fw::SystemUptime(), chunk.size());
        publishActivity(false);
        if (terminal_) return;
    }
    // Keeps just the first 16000 bytes for diagnostics: with 15000 held, a chunk of 4000 adds
    // 1000.
    if (responseSample_.size() < 16000) responseSample_.append(chunk.left(16000 - responseSample_.size()));
    if (streaming_) {
        // The decoder can call decoded within this call and end the run, so no work on the request
        // may follow it.
        decoder_->appendData(chunk);
        return;
    }
    // Checked before appending, so body_ never grows past the limit.
    if (body_.size() + chunk.size() > kStreamReplyLimit) return endError(HVAIError(23, QStringLiteral("响应超过 16 MB 限制")));
    body_.append(chunk);
}

// Reports the completed upload once per start, for chat only. A total of 0 is not taken as
// completion.
void HVAITransport::onUpload(quint64 serial, qint64 sent, qint64 total) {
    if (serial != taskSerial_ || terminal_ || mode_ != QLatin1String("chat") || requestBodySent_) return;
    if (total > 0 && sent >= total) {
        requestBodySent_ = true;
        emitEvent({{"type", "request_body_sent"}});
    }
}

bool HVAITransport::onRedirect(quint64 serial, const fw::HttpResponse&, fw::HttpRequest& next) {
    if (serial != taskSerial_ || terminal_) return false;
    const QUrl& from = requestURL_;
    const QUrl& to = next.url;
    const bool sameOrigin = from.scheme().toLower() == to.scheme().toLower() && from.host().toLower() == to.host().toLower() &&
                            HVOriginPort(from) == HVOriginPort(to) && to.userName().isEmpty() && to.password().isEmpty();
    if (!sameOrigin) {
        endError(HVAIError(25, QStringLiteral("已阻止跨域重定向，API 密钥未发送到其他站点；请核对 Base URL")));
        return false;
    }
    // A redirect that turns a POST into a GET would lose the request body, so the run ends with a
    // message instead.
    if (next.method != requestMethod_) {
        endError(HVAIError(26, QStringLiteral("服务重定向改变了请求方法，请直接填写最终 API 地址")));
        return false;
    }
    const auto userAgent = HVAIUserAgent(connection_);
    if (userAgent && !userAgent->isEmpty()) fw::HttpSetHeader(next.headers, "User-Agent", userAgent->toUtf8());
    if (requestHeaders_)
        for (auto it = requestHeaders_->cbegin(); it != requestHeaders_->cend(); ++it)
            fw::HttpSetHeader(next.headers, it.key().toUtf8(), it.value().toString().toUtf8());
    return true;
}

// The order matters: network failure first, then the one tools retry, then the HTTP status, and
// only then is the reply read as a stream, a model page or a JSON answer.
void HVAITransport::onComplete(quint64 serial, const fw::Result<fw::HttpResult>& result) {
    if (serial != taskSerial_ || terminal_) return;
    if (!result) {
        const fw::Error& network = result.error();
        // OAuth failures carry a general text and the code alone, in line with the reduced record
        // that diagnostics gives for them.
        if (IsOAuth(connection_))
            return endError(HVAIError(network.code, QStringLiteral("OAuth网络请求失败，请检查网络或重新登录。")));
        QString message = NetworkMessage(network.code);
        // A chat timeout also tells how long ago the last data arrived, rounded down to whole
        // seconds: 61.8 shows as 61.
        if (network.code == -1001 && mode_ == QLatin1String("chat") && activity_) {
            const double idle = activity_->statusAt(fw::SystemUptime()).value(QStringLiteral("packetIdleSeconds")).toDouble();
            message += QStringLiteral(" · 距最近响应数据 %1 秒；本会话授权保留，已完成的操作未回滚，请核对后手动继续")
                           .arg(QString::number(std::floor(idle), 'f', 0));
        }
        QString reason = QStringLiteral("%1 (%2 %3)").arg(message, network.domain).arg(network.code);
        reason += QStringLiteral("\n%1: %2 · %3").arg(network.domain).arg(network.code).arg(Str(network.userInfo, QStringLiteral("curlMessage")));
        // The key is needed to remove it from both texts. The details are written out as JSON
        // text, passed through the same sanitizer under "reason" and parsed back, so values at any
        // depth are covered by one text pass.
        const QString secret = HVAIConnections::secret(Str(connection_, QStringLiteral("id")));
        const QString sanitizedReason =
            Str(HVAISanitizeProbeDiagnostics(QVariantMap{{"reason", reason}}, secret), QStringLiteral("reason"));
        const QString detailsText = QString::fromUtf8(fw::JSON::write(HVAINetworkFailureDetails(network)));
        const QString sanitizedDetails =
            Str(HVAISanitizeProbeDiagnostics(QVariantMap{{"reason", detailsText}}, secret), QStringLiteral("reason"));
        // The extra fields matter for probes and model lists, where endError puts them into the
        // diagnostics; a chat owner receives just message and code.
        return endError(fw::Error(network.domain, network.code, message,
                                  {{"diagnosticsReason", sanitizedReason.isEmpty() ? message : sanitizedReason},
                                   {"networkDetails", fw::Dict(fw::JSON::read(sanitizedDetails.toUtf8()))}}));
    }
    // The service names the tool choice in its refusal, so the probe is sent once more without
    // _probeToolName. The flag stays set, so a second refusal falls through to the HTTP error
    // below.
    if (mode_ == QLatin1String("probe") && capability_ == QLatin1String("tools") && !probeToolChoiceFallback_ &&
        (status_ == 400 || status_ == 422)) {
        const QString lower = QString::fromUtf8(body_).toLower();
        if (lower.contains(QLatin1String("tool_choice")) || lower.contains(QLatin1String("functioncallingconfig"))) {
            probeToolChoiceFallback_ = true;
            // What the first attempt left behind is cleared so that verdict and diagnostics
            // describe the second. networkTransactions_ is kept and lists both.
            body_.clear();
            responseSample_.clear();
            status_ = 0;
            observedStream_ = observedTool_ = observedText_ = false;
            probeText_.clear();
            dropTask(false);
            QVariantMap connection = fw::Dict(probeRequestConnection_, QStringLiteral("connection"));
            connection.remove(QStringLiteral("_probeToolName"));
            return start(connection, fw::Arr(probeRequestConnection_, QStringLiteral("messages")),
                         fw::Arr(probeRequestConnection_, QStringLiteral("tools")), false, false);
        }
    }
    // The HTTP status itself becomes the error code. The reply body is not part of the message.
    if (status_ < 200 || status_ >= 300) {
        QString text;
        if (status_ == 401 || status_ == 403)
            text = IsOAuth(connection_) ? QStringLiteral("官方授权失效或权限不足，请重新登录") : QStringLiteral("认证失败，请检查 API 密钥和模型访问权限");
        else if (status_ == 429) text = QStringLiteral("服务限流或额度不足，请稍后手动重试");
        else if (status_ >= 500) text = QStringLiteral("模型服务暂时出错");
        else text = QStringLiteral("服务拒绝请求，请核对协议、地址和模型名称");
        return endError(HVAIError(status_, QStringLiteral("HTTP %1 · %2").arg(status_).arg(text)));
    }
    if (streaming_) return decoder_->finish();
    fw::Error parseError;
    // An empty body gives an invalid QVariant, which for a chat or probe ends in error 24 below.
    const QVariant parsed = body_.isEmpty() ? QVariant() : fw::JSON::read(body_, &parseError);
    if (mode_ == QLatin1String("models")) return readModelPage(parsed);
    if (parsed.typeId() != QMetaType::QVariantMap)
        return endError(HVAIError(24, QStringLiteral("服务返回非 JSON 内容，请核对实际请求地址")));
    // A whole JSON reply takes the same way through decoded as a stream, so chat and probes need
    // no second reader. acceptJSON may already end the run, hence the check before finish.
    decoder_->acceptJSON(parsed.toMap());
    if (!terminal_ && decoder_) decoder_->finish();
}

// Receives every decoder event: updates the activity status, records evidence for probes, then
// ends the run or passes the event on to the chat owner.
void HVAITransport::decoded(const HVAIStreamEvent& eventIn) {
    if (terminal_) return;
    HVAIStreamEvent event = eventIn;
    const QString type = Str(event, QStringLiteral("type"));
    QString phase;
    if (type == QLatin1String("analysis_summary")) phase = QStringLiteral("reasoning");
    else if (type == QLatin1String("text")) phase = QStringLiteral("replying");
    else if (type == QLatin1String("tool_call")) phase = QStringLiteral("tool_request");
    if (!phase.isEmpty() && activity_) {
        const double now = fw::SystemUptime();
        // Read before contentAt changes it. The end of waiting or a new phase is published at
        // once, such as the first text after reasoning; further text in the same phase falls under
        // the one-second limit.
        const QVariantMap before = activity_->statusAt(now);
        activity_->contentAt(now, phase);
        publishActivity(fw::Flag(before, QStringLiteral("waiting")) || Str(before, QStringLiteral("phase")) != phase);
    }
    if (type == QLatin1String("done") || type == QLatin1String("error")) stopActivity();
    if (type == QLatin1String("analysis_summary") && !Str(event, QStringLiteral("text")).isEmpty()) observedThinking_ = true;
    // Services report reasoning tokens under different names and depths. A count above zero in any
    // of these places shows that thinking took place, even when no summary was sent.
    if (type == QLatin1String("usage")) {
        const QVariantMap usage = fw::Dict(event, QStringLiteral("usage"));
        if (PositiveNumber(usage.value(QStringLiteral("reasoning_tokens"))) ||
            PositiveNumber(usage.value(QStringLiteral("thoughtsTokenCount"))) ||
            PositiveNumber(fw::Dict(usage, QStringLiteral("completion_tokens_details")).value(QStringLiteral("reasoning_tokens"))) ||
            PositiveNumber(fw::Dict(usage, QStringLiteral("output_tokens_details")).value(QStringLiteral("reasoning_tokens"))))
            observedThinking_ = true;
    }
    // Stamped with their origin, so whoever stores the items can tell which protocol, model and
    // connection they belong to.
    if (type == QLatin1String("provider_items")) {
        event.insert(QStringLiteral("providerProtocol"), ProtocolOf(connection_));
        event.insert(QStringLiteral("providerModel"), Str(connection_, QStringLiteral("model")));
        event.insert(QStringLiteral("providerConnectionID"), Str(connection_, QStringLiteral("id")));
    }
    if (type == QLatin1String("error")) return endError(HVAIError(22, Str(event, QStringLiteral("message"))));
    if (type == QLatin1String("text")) {
        observedText_ = true;
        // The size is tested before the append, so the last piece may pass the mark: 7990
        // characters plus a piece of 50 gives 8040.
        if (probeText_.size() < 8000) probeText_ += Str(event, QStringLiteral("text"));
    }
    // The call has to name probe_ping and carry exactly "OK"; another name or value is no
    // evidence.
    if (type == QLatin1String("tool_call") && Str(event, QStringLiteral("name")) == QLatin1String("probe_ping") &&
        Str(fw::Dict(event, QStringLiteral("arguments")), QStringLiteral("value")) == QLatin1String("OK"))
        observedTool_ = true;
    // A probe's owner sees no single events, just the verdict once the reply is done.
    if (mode_ == QLatin1String("probe")) {
        if (type == QLatin1String("done")) endResult(probeVerdict());
        return;
    }
    // Chat ends here rather than in endResult, since it has no result_. terminal_ is set before
    // the callback is queued, so nothing the decoder still produces can follow the done event.
    if (type == QLatin1String("done")) {
        terminal_ = true;
        oauthCredential_.clear();
        EventCallback callback = std::move(callback_);
        // A moved-from std::function has an unspecified state, so it is cleared explicitly; cancel
        // and reset test it to see whether a request is open.
        callback_ = nullptr;
        dropTask(false);
        if (callback) later([callback, event] { callback(event); });
        return;
    }
    emitEvent(event);
}

// Copies callback_ because it may be cleared before the queued call runs.
void HVAITransport::emitEvent(const HVAIStreamEvent& event) {
    if (!callback_) return;
    EventCallback callback = callback_;
    later([callback, event] { callback(event); });
}

// Judges by the observed flags alone. A stream probe needs both the event-stream type and some
// text: plain JSON with text sets one of the two and gives "unknown".
QVariantMap HVAITransport::probeVerdict() const {
    bool supported = false;
    if (capability_ == QLatin1String("thinking")) supported = observedThinking_;
    else if (capability_ == QLatin1String("tools")) supported = observedTool_;
    else if (capability_ == QLatin1String("stream")) supported = observedStream_ && observedText_;
    else if (capability_ == QLatin1String("text")) supported = observedText_;
    else if (capability_ == QLatin1String("image")) supported = HVVisionMatches(probeText_, visionExpected_);
    QString detail;
    if (supported) detail = QStringLiteral("本次探测观察到预期响应；不同图片和工具仍取决于模型");
    else if (capability_ == QLatin1String("thinking"))
        detail = QStringLiteral("请求已接受思考参数，但未返回可观察的思考摘要或 reasoning token 用量；不能据此断言档位已生效，也不判为不支持。");
    else if (capability_ == QLatin1String("image"))
        detail = QStringLiteral("模型已返回回答，但颜色或 JSON 格式与测试样例不符；这不代表模型不支持图片。请点开查看测试图片、实际回答和判定条件。");
    else detail = QStringLiteral("请求完成，但未观察到足够证据；不据此宣称支持或不支持");
    return {{"capability", capability_}, {"status", supported ? "supported" : "unknown"}, {"detail", detail}};
}

// Stores the verdict on connections that still equal the probed one in every field compared here.
// If the user changed the model or address during the probe, nothing matches and the verdict is
// not stored.
void HVAITransport::writeBackProbe(const QVariantMap& verdict) {
    const QString status = Str(verdict, QStringLiteral("status"));
    const auto same = [this](const QVariantMap& stored) {
        for (const char* key : {"id", "model", "baseURL", "protocol", "userAgent", "customHeadersRevision"})
            if (Str(stored, QLatin1String(key)) != Str(connection_, QLatin1String(key))) return false;
        for (const char* key : {"allowHTTP", "allowLANHTTP"})
            if (fw::Flag(stored, QLatin1String(key)) != fw::Flag(connection_, QLatin1String(key))) return false;
        return true;
    };
    for (const QVariant& r : HVAIConnections::all()) {
        QVariantMap stored = r.toMap();
        if (!same(stored)) continue;
        QVariantMap caps = fw::Dict(stored, QStringLiteral("capabilities"));
        // "supported" always overwrites, while "unknown" does not replace an earlier "supported",
        // so one unclear probe does not undo a good result.
        if (status == QLatin1String("supported") || Str(caps, capability_) != QLatin1String("supported"))
            caps.insert(capability_, status);
        stored.insert(QStringLiteral("capabilities"), caps);
        // The scope is saved with the verdicts to record which configuration they belong to.
        stored.insert(QStringLiteral("capabilitiesScope"), HVAICapabilityScope(stored));
        HVAIConnections::save(stored, std::nullopt);
    }
}

// Adds one page to the collected list, then either starts the next page or ends the run with
// everything gathered.
void HVAITransport::readModelPage(const QVariant& parsed) {
    const QVariantMap page = HVAIModelPage(parsed);
    const bool gemini = WireProtocol(ProtocolOf(connection_)) == QLatin1String("gemini");
    ++modelPageCount_;
    const QUrl defaultEndpoint = HVAIEndpoint(connection_, true);
    const QUrl current = modelURL_.isValid() ? modelURL_ : defaultEndpoint;
    // Remembers the pages already read; a service whose next link points back to one of them would
    // otherwise loop.
    modelPages_.insert(current.toString(QUrl::FullyEncoded));
    QVariantList items;
    if (page.value(QStringLiteral("data")).typeId() == QMetaType::QVariantList) items = page.value(QStringLiteral("data")).toList();
    else if (page.value(QStringLiteral("models")).typeId() == QMetaType::QVariantList) items = page.value(QStringLiteral("models")).toList();
    for (const QVariant& item : items) {
        // Gemini lists models for other uses as well. One is skipped only if it has a method list
        // without generateContent; an entry lacking the list is kept.
        if (gemini && item.typeId() == QMetaType::QVariantMap) {
            const QVariant methods = item.toMap().value(QStringLiteral("supportedGenerationMethods"));
            if (methods.typeId() == QMetaType::QVariantList && !fw::Strings(methods).contains(QStringLiteral("generateContent")))
                continue;
        }
        QVariant idValue;
        if (fw::IsString(item)) idValue = item;
        else if (item.typeId() == QMetaType::QVariantMap) {
            const QVariantMap m = item.toMap();
            // The first key present wins, even if its value is not a string, in which case the
            // entry is skipped.
            for (const char* key : {"id", "name", "model"})
                if (m.contains(QLatin1String(key))) {
                    idValue = m.value(QLatin1String(key));
                    break;
                }
        }
        if (!fw::IsString(idValue)) continue;
        const QString id = idValue.toString().trimmed();
        // Blank ids, ids of 256 characters or more and everything past 10000 names are left out.
        if (id.isEmpty() || id.size() >= 256 || modelNames_.size() >= 10000) continue;
        // The set makes the duplicate test quick; the list is what gets sorted and returned. A
        // repeated id may still replace its metadata.
        if (!modelNameSet_.contains(id)) {
            modelNameSet_.insert(id);
            modelNames_.append(id);
        }
        // Metadata stops at 2000 entries, so later models can be listed by name alone.
        if (modelMetadata_.size() < 2000) {
            const QVariantMap metadata = HVAISanitizeModelMetadata(item);
            if (!metadata.isEmpty()) modelMetadata_.insert(id, metadata);
        }
    }
    bool hasMore = fw::Flag(page, QStringLiteral("has_more")) || fw::Flag(page, QStringLiteral("hasMore"));
    const QString cursor = Str(page, gemini ? QStringLiteral("nextPageToken") : QStringLiteral("next_cursor"));
    QString link = Str(page, QStringLiteral("next"));
    if (link.isEmpty()) link = Str(page, QStringLiteral("next_page"));
    QUrl next;
    if (!link.isEmpty()) {
        const QUrl resolved = current.resolved(QUrl(link));
        if (resolved.scheme() == defaultEndpoint.scheme() && resolved.host() == defaultEndpoint.host() &&
            HVOriginPort(resolved) == HVOriginPort(defaultEndpoint) && resolved.path() == defaultEndpoint.path() &&
            resolved.userName().isEmpty() && resolved.password().isEmpty())
            next = resolved;
        hasMore = true;
    }
    const QString lastID = Str(page, QStringLiteral("last_id"));
    // Without a usable link the query is built from a cursor, which wins over last_id. next_cursor
    // "abc" gives cursor=abc, nextPageToken gives pageToken for Gemini, and has_more with last_id
    // "m-20" gives after=m-20.
    if (!next.isValid() && (!cursor.isEmpty() || (hasMore && fw::IsString(page.value(QStringLiteral("last_id")))))) {
        next = defaultEndpoint;
        QUrlQuery query;
        const QString name = gemini ? QStringLiteral("pageToken") : !cursor.isEmpty() ? QStringLiteral("cursor") : QStringLiteral("after");
        // QUrlQuery expects encoded input; unencoded, an & inside a cursor would split the value
        // in two.
        query.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(cursor.isEmpty() ? lastID : cursor)));
        next.setQuery(query);
        hasMore = true;
    }
    // Three things stop the paging: a page already read, 100 pages, or 10000 names. hasMore then
    // stays true and tells the owner that the list is incomplete.
    if (next.isValid() && !modelPages_.contains(next.toString(QUrl::FullyEncoded)) && modelPageCount_ < 100 &&
        modelNames_.size() < 10000) {
        // start picks up modelURL_ for the next page. body_ has to be empty first, or the two JSON
        // documents would run together.
        modelURL_ = next;
        body_.clear();
        streaming_ = false;
        dropTask(false);
        return start(connection_, {}, {}, false, true);
    }
    QStringList sorted = modelNames_;
    std::sort(sorted.begin(), sorted.end());
    // Ids past the cap were skipped, so the list counts as incomplete even if the service reports
    // no more.
    if (modelNames_.size() >= 10000) hasMore = true;
    // Records carry lists as variant lists: readers take nothing else.
    endResult({{"models", QVariantList(sorted.cbegin(), sorted.cend())},
               {"modelMetadata", modelMetadata_},
               {"modelMetadataScope", HVAIModelMetadataScope(connection_)},
               {"hasMore", hasMore},
               {"pages", modelPageCount_},
               {"endpoint", defaultEndpoint.isValid() ? defaultEndpoint.toString(QUrl::FullyEncoded) : QString()},
               {"returnedCount", qint64(sorted.size())},
               {"detail", hasMore ? QStringLiteral("仍有未取完整的模型：服务分页格式未识别或已达到 100 页 / 10000 个保护上限，可手动填写模型 ID")
                                  : QStringLiteral("已获取接口返回的全部模型；实际调用权限由服务商决定")}});
}

// Describes the current run for the owner's diagnostic view. It reads live state, so endError and
// endResult call it before they clear anything. OAuth connections get four fields without any
// reply content.
QVariantMap HVAITransport::diagnostics(const QString& reason) const {
    if (IsOAuth(connection_))
        return {{"protocol", ProtocolOf(connection_)},
                {"model", Str(connection_, QStringLiteral("model"))},
                {"httpStatus", status_},
                {"reason", QStringLiteral("OAuth请求诊断不保留响应正文、凭据或底层网络错误。")}};
    QString expected = QStringLiteral("返回非空文本");
    if (mode_ == QLatin1String("probe")) {
        if (capability_ == QLatin1String("image")) expected = QString::fromUtf8(fw::JSON::write(visionExpected_, fw::JSON::SortedKeys));
        else if (capability_ == QLatin1String("tools")) expected = QStringLiteral("返回 probe_ping 函数调用，参数 value = OK");
        else if (capability_ == QLatin1String("stream")) expected = QStringLiteral("SSE 流式响应中出现文本");
        else if (capability_ == QLatin1String("thinking"))
            expected = QStringLiteral("接收思考参数，并观察到公开思考摘要或 reasoning token 用量");
    }
    // A sample that does not decode gives an empty responseBody.
    const QString sample = fw::Text::decodeUTF8(responseSample_).value_or(QString());
    QVariantMap record{{"protocol", ProtocolOf(connection_)},
                       {"model", Str(connection_, QStringLiteral("model"))},
                       {"endpoint", requestEndpoint_},
                       {"httpStatus", status_},
                       {"requestSummary", probePrompt_},
                       {"responseText", probeText_},
                       {"responseBody", sample},
                       {"timestamp", probeStarted_},
                       {"duration", std::max(0.0, fw::TimeIntervalSince1970() - probeStarted_)},
                       {"expected", expected},
                       {"reason", reason}};
    if (!reasoningSummary_.isEmpty()) record.insert(QStringLiteral("reasoningSummary"), reasoningSummary_);
    if (!visionImage_.isEmpty()) record.insert(QStringLiteral("testImage"), visionImage_);
    // Two passes: the sanitizer receives the connection's key, then the values of the custom
    // headers are replaced.
    return redactHeaderValues(HVAISanitizeProbeDiagnostics(record, HVAIConnections::secret(Str(connection_, QStringLiteral("id")))));
}

// Replaces each non-empty custom header value in the record's top-level strings, since a service
// may echo request headers in its reply.
QVariantMap HVAITransport::redactHeaderValues(const QVariantMap& record) const {
    if (!requestHeaders_) return record;
    QVariantMap out = record;
    for (auto it = out.begin(); it != out.end(); ++it) {
        // The test image is left as it is: a short header value could occur in its data by chance,
        // and a replacement would ruin the picture.
        if (it.key() == QLatin1String("testImage") || !fw::IsString(it.value())) continue;
        QString text = it.value().toString();
        for (const QVariant& v : *requestHeaders_) {
            const QString value = v.toString();
            if (value.isEmpty()) continue;
            // Inside a raw JSON reply a value appears escaped: a"b is found as a\"b. Writing it as
            // JSON and cutting off the outer quotes gives that form, which is replaced before the
            // plain one.
            QString quoted = QString::fromUtf8(fw::JSON::write(value, fw::JSON::FragmentsAllowed));
            quoted = quoted.mid(1, quoted.size() - 2);
            text.replace(quoted, QStringLiteral("[REDACTED]"));
            text.replace(value, QStringLiteral("[REDACTED]"));
        }
        it.value() = text;
    }
    return out;
}

// Ends the run with a failure. The first ending wins, since later calls see terminal_ and return.
// The record is built before the state is cleared, and the owner is called last, through the
// queue.
void HVAITransport::endError(const fw::Error& errorIn) {
    if (terminal_) return;
    stopActivity();
    fw::Error error = errorIn;
    if (mode_ == QLatin1String("probe") || mode_ == QLatin1String("models")) {
        // Prefers the detailed reason that onComplete prepared over the short message shown to the
        // user.
        const QString reason = Str(error.userInfo, QStringLiteral("diagnosticsReason"));
        QVariantMap record = diagnostics(reason.isEmpty() ? error.message : reason);
        if (error.userInfo.value(QStringLiteral("networkDetails")).typeId() == QMetaType::QVariantMap)
            record.insert(QStringLiteral("networkDetails"), error.userInfo.value(QStringLiteral("networkDetails")));
        if (!networkTransactions_.isEmpty()) record.insert(QStringLiteral("networkTransactions"), networkTransactions_);
        record.insert(QStringLiteral("errorDomain"), error.domain);
        record.insert(QStringLiteral("errorCode"), error.code);
        error.userInfo.insert(QStringLiteral("diagnostics"), record);
    }
    terminal_ = true;
    oauthCredential_.clear();
    dropTask(true);
    ResultCallback result = std::move(result_);
    EventCallback callback = std::move(callback_);
    result_ = nullptr;
    callback_ = nullptr;
    // send sets callback_, while discover and probe set result_, so exactly one of the two forms
    // applies to an open request.
    if (result) later([result, error] { result(std::nullopt, error); });
    else if (callback)
        later([callback, error] { callback({{"type", "error"}, {"message", error.message}, {"code", error.code}}); });
}

// Ends a probe or a model list with a result. A probe's verdict is stored before the owner is
// told, so the owner can already read it from the connections.
void HVAITransport::endResult(QVariantMap result) {
    if (terminal_) return;
    stopActivity();
    if (mode_ == QLatin1String("probe")) {
        result.insert(QStringLiteral("diagnostics"), diagnostics(Str(result, QStringLiteral("detail"))));
        if (result.contains(QStringLiteral("status"))) writeBackProbe(result);
    }
    terminal_ = true;
    oauthCredential_.clear();
    ResultCallback completion = std::move(result_);
    result_ = nullptr;
    callback_ = nullptr;
    dropTask(false);
    // An empty fw::Error next to the result means success.
    if (completion) later([completion, result] { completion(result, fw::Error()); });
}

// Publishes a status at once and then on every two-second tick, so the owner sees the idle time
// grow even when no data arrives.
void HVAITransport::startActivity() {
    stopActivity();
    activity_ = std::make_unique<HVAIStreamActivity>(fw::SystemUptime());
    activityLastEmit_ = 0;
    publishActivity(true);
    const quint64 serial = requestSerial_;
    std::weak_ptr<HVAITransport> weak = weak_from_this();
    activityTimer_ = fw::DispatchTimer::start(
        fw::DispatchQueue::main(), std::chrono::milliseconds(2000),
        [weak, serial] {
            auto self = weak.lock();
            // A tick already queued when the timer is cancelled may still run; the serial keeps it
            // from reporting on a newer request.
            if (self && self->requestSerial_ == serial) self->publishActivity(false);
        },
        std::chrono::milliseconds(2000));
}

// Ends the ticks only. activity_ itself lives on until reset or the next startActivity.
void HVAITransport::stopActivity() {
    if (activityTimer_) activityTimer_->cancel();
    activityTimer_.reset();
}

// Unforced calls are held to one per second: after a status at 10.0, a chunk at 10.6 adds none and
// one at 11.0 does. A forced call ignores the limit but restarts the interval.
void HVAITransport::publishActivity(bool forced) {
    if (terminal_ || mode_ != QLatin1String("chat") || !activity_) return;
    const double now = fw::SystemUptime();
    if (!forced && now - activityLastEmit_ < 1) return;
    activityLastEmit_ = now;
    const QVariantMap status = activity_->statusAt(now);
    emitEvent({{"type", "status"}, {"message", status.value(QStringLiteral("message"))}, {"streamStatus", status}});
}

}  // namespace hvai
