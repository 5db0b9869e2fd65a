/*
 * Runs HTTP requests over libcurl's multi interface on one network thread per client and hands
 * results back on a delivery queue chosen for each request. start() queues a command; the network
 * loop runs it, and begin() sets up one curl handle per hop. Curl's callbacks fill the request's
 * state, and once the head is in, the caller is asked on its own queue about a redirect or the
 * response while the body is held back; the answer returns as another command. An ending goes
 * through finish(), which lets only the first one count. The command queue, the stop flag and the
 * client's defaults are guarded by one mutex, while curl transfer work belongs to the network
 * thread.
 */
#include "Platform/Foundation/HttpClient.h"

#include "Platform/Foundation/Dispatch.h"

#include <QFile>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace fw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 16;
// Streamed bytes handed to the caller's queue but not yet taken: above the
// high mark the transfer pauses (the server is slowed by TCP) until the
// queue has worked down to the low mark, so a slow consumer of a large
// download does not make us hold the whole body in memory.
constexpr qint64 kHighWater = 8 << 20;
// The gap between the marks keeps a transfer from stopping and starting with each chunk: once
// paused at 8 MiB, it waits until more than 6 MiB have been worked off. The high mark is tested
// before a chunk is added, so the queue can exceed it by one chunk.
constexpr qint64 kLowWater = 2 << 20;
const char* const kUserAgent = "fernwick/1.0";

// Measured on the steady clock, so setting the system time neither fires a timeout early nor holds
// it back.
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Serial FIFO worker: the delivery queue for callers that have none of
// their own, so one request's callbacks keep their order.
class DeliveryThread {
public:
    DeliveryThread() : thread_([this] { run(); }) {}
    // Waits for the functions already queued to run, since run() returns only once the queue is
    // empty. It must not be called from a queued function, because the thread would then join
    // itself.
    ~DeliveryThread() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopping and drained
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so a callback may post more work to this queue without
            // blocking on itself.
            fn();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    // Declared last because members are initialised in this order: the thread starts run() at
    // once, and that needs the mutex, the condition, the queue and the flag to exist.
    std::thread thread_;
};

DeliveryThread& fallbackDelivery() {
    static DeliveryThread* thread = new DeliveryThread;  // lives for the process
    return *thread;
}

QString errorMessage(int code) {
    switch (code) {
    case kURLErrorCancelled: return QStringLiteral("已取消");
    case kURLErrorBadURL: return QStringLiteral("URL 无效。");
    case kURLErrorTimedOut: return QStringLiteral("请求超时。");
    case kURLErrorUnsupportedURL: return QStringLiteral("不支持的 URL。");
    case kURLErrorCannotFindHost: return QStringLiteral("未能找到使用指定主机名的服务器。");
    case kURLErrorCannotConnectToHost: return QStringLiteral("未能连接到服务器。");
    case kURLErrorNetworkConnectionLost: return QStringLiteral("网络连接已中断。");
    case kURLErrorHTTPTooManyRedirects: return QStringLiteral("重定向过多。");
    case kURLErrorBadServerResponse: return QStringLiteral("服务器响应无效。");
    case kURLErrorCannotDecodeContentData: return QStringLiteral("无法解码服务器返回的数据。");
    case kURLErrorSecureConnectionFailed: return QStringLiteral("发生了 SSL 错误，无法建立与该服务器的安全连接。");
    case kURLErrorServerCertificateUntrusted: return QStringLiteral("此服务器的证书无效。");
    default: return QStringLiteral("发生了未知错误。");
    }
}

// Folds curl's many results into the few codes the app has texts for. A failed certificate check
// keeps its own code, apart from the other TLS failures. Results not listed become the unknown
// error, CURLE_OK among them, so completed() handles success before it asks here.
int codeForCurl(CURLcode c) {
    switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST: return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION: return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED: return kURLErrorSecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return kURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return kURLErrorBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING: return kURLErrorCannotDecodeContentData;
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    // Schemes are checked before a transfer starts, so curl reports this
    // only for an answer that is no HTTP at all (such as HTTP/0.9).
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorBadServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return kURLErrorCancelled;
    default: return kURLErrorUnknown;
    }
}

Error urlError(int code, const QUrl& url, QVariantMap info = {}) {
    info.insert(QStringLiteral("NSErrorFailingURLStringKey"), url.toString());
    return Error(kURLErrorDomain, code, errorMessage(code), info);
}

bool isHttpUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// The port written in the URL, or else the scheme's default, so an https URL without a port and
// one with :443 give the same number.
int originPort(const QUrl& url) {
    return url.port(url.scheme().toLower() == QLatin1String("http") ? 80 : 443);
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
           originPort(a) == originPort(b);
}

}  // namespace

// Names match whatever their case, and the first match wins when a header occurs several times. An
// absent name gives a null array.
QByteArray HttpHeaderValue(const HttpHeaders& headers, const QByteArray& name) {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

// Leaves at most one header of that name, at the place where the first one stood. A null value
// removes the header, while an empty value that is not null keeps it, and begin() then sends it
// without a value.
void HttpSetHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value) {
    qsizetype insertAt = -1;
    // Goes from the back so that a removal does not shift the entries still to be looked at. It
    // also leaves insertAt at the first match: with names A, X, B, x and a new X, entries 3 and 1
    // go and the new one is put in at 1.
    for (qsizetype i = headers.size() - 1; i >= 0; --i) {
        if (headers[i].first.compare(name, Qt::CaseInsensitive) == 0) {
            headers.removeAt(i);
            insertAt = i;
        }
    }
    if (value.isNull()) return;
    if (insertAt < 0) headers.append({name, value});
    else headers.insert(insertAt, {name, value});
}

// Drops the parameters after the semicolon and lowers the case: "Text/HTML; charset=utf-8" gives
// "text/html". Without a Content-Type header the result is empty.
QString HttpResponse::mimeType() const {
    QByteArray type = header("Content-Type");
    const qsizetype semi = type.indexOf(';');
    if (semi >= 0) type.truncate(semi);
    return QString::fromLatin1(type.trimmed()).toLower();
}

// --- Request state ------------------------------------------------------------------

namespace {

// One request across all its redirects. The caller's handle and the client's active map share
// ownership, so a running request goes on when the caller drops the handle. It refers to the
// client weakly, and so does not keep it alive.
struct TaskState final : HttpTask, std::enable_shared_from_this<TaskState> {
    std::weak_ptr<HttpClient::Impl> client;
    HttpCallbacks cb;
    HttpDeliver deliver;
    // Set at once by cancel(), on whichever thread calls it. Callbacks already queued look at it
    // when their turn comes and are dropped, even before the network thread has ended the
    // transfer.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};  // the end was decided on the network thread
    bool completionDelivered = false;   // touched only on the delivery queue

    // Network thread only.
    HttpRequest request;      // the current hop
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    QByteArray extraCA;
    HttpAddressPolicy policy;
    HttpResponse response;
    QByteArray body;
    bool headDone = false;
    // True from asking the caller until the answer is back on the network thread. Meanwhile body
    // bytes stay with curl, an ending is stashed and the idle timeout does not count.
    bool awaitingDecision = false;
    bool paused = false;
    bool backpressured = false;
    // Bytes posted to onData whose callback has not yet returned. The network thread adds and the
    // delivery queue subtracts, hence the atomic.
    std::atomic<qint64> undelivered{0};
    std::atomic<bool> wantsWake{false};
    // A short or empty answer can be over before the caller has decided. The ending is then kept
    // here with its curl code until resume() plays it back.
    bool doneWhileAwaiting = false;
    CURLcode stashedCode = CURLE_OK;
    bool policyRefused = false;
    // The error to report in place of curl's own code when a curl callback has to abort the
    // transfer.
    std::optional<Error> forcedError;
    int hops = 0;
    Clock::time_point started = Clock::now();
    Clock::time_point lastActivity = Clock::now();
    // Starts at -1, which no real count equals, so the first report of 0 bytes sent with a known
    // total gets through.
    curl_off_t lastUploadReported = -1;

    void cancel() override;
    bool isFinished() const override { return finished.load(); }

    void touch() { lastActivity = Clock::now(); }

    // Runs fn on the delivery queue unless the request was cancelled (or
    // completed) by then.
    void post(std::function<void(TaskState&)> fn) {
        auto self = shared_from_this();
        deliver([self, fn = std::move(fn)] {
            if (self->cancelled.load() || self->completionDelivered) return;
            fn(*self);
        });
    }

    // Unlike post(), this ignores the cancelled flag, because a cancelled request must still get
    // its completion.
    void postCompletion(Result<HttpResult> result) {
        auto self = shared_from_this();
        deliver([self, result = std::move(result)]() mutable {
            if (self->completionDelivered) return;
            self->completionDelivered = true;
            // Taken out first, since clearing cb would destroy it along with the other callbacks.
            // The captures are thus released before the completion runs, and the completion itself
            // goes when this function ends.
            auto done = std::move(self->cb.completion);
            self->cb = {};  // drop the caller's captures once the request has ended
            if (done) done(std::move(result));
        });
    }
};

}  // namespace

// --- Client implementation ---------------------------------------------------------

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex mu;
    std::deque<std::function<void()>> commands;
    bool stopping = false;
    QString defaultCA;
    HttpAddressPolicy defaultPolicy;
    // Owns each request while its curl handle exists. This matters because curl holds only raw
    // pointers to the request as the user data of its callbacks.
    std::map<CURL*, std::shared_ptr<TaskState>> active;  // network thread only

    // The command is queued before the wake-up, so the loop finds it when it leaves
    // curl_multi_poll. That wake-up is a curl multi call that other threads may make; work on the
    // handles has to be posted through here instead.
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mu);
            commands.push_back(std::move(fn));
        }
        curl_multi_wakeup(multi);
    }

    void run();
    void begin(const std::shared_ptr<TaskState>& t);
    void finish(const std::shared_ptr<TaskState>& t, Result<HttpResult> result);
    void fail(const std::shared_ptr<TaskState>& t, const Error& e) { finish(t, Result<HttpResult>(e)); }
    void detach(TaskState& t);
    void completed(const std::shared_ptr<TaskState>& t, CURLcode code);
    void headComplete(TaskState& t);
    void askHead(const std::shared_ptr<TaskState>& t);
    void resume(const std::shared_ptr<TaskState>& t);
    void unblock(const std::shared_ptr<TaskState>& t);
    void unpauseIfReady(TaskState& t);
    void follow(const std::shared_ptr<TaskState>& t, HttpRequest next);
    void checkTimeouts();
    long pollTimeoutMs();
};

namespace {

// Curl passes one whole header line per call, and a return value other than the line's length
// aborts the transfer. The status line starts a fresh list, the blank line closes the head, and
// lines after that are trailers, which are not kept.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TaskState*>(user);
    const size_t n = size * count;
    t->touch();
    if (t->headDone) return n;  // trailers
    QByteArray line(data, qsizetype(n));
    if (line.startsWith("HTTP/")) {
        t->response.headers.clear();
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // 100 and 103, for example, are followed by another head and must not reach the caller.
        // 101 is let through because it is the final answer to an upgrade.
        if (status >= 100 && status < 200 && status != 101) {
            t->response.headers.clear();  // interim answer: the real head follows
            return n;
        }
        auto client = t->client.lock();
        if (client) client->headComplete(*t);
        // Returning 0 makes curl end the transfer with a write error. completed() then reports
        // forcedError instead of that code.
        return t->forcedError ? 0 : n;
    }
    // Splits at the first colon only, so a value such as a Location URL keeps its own. Lines with
    // no colon, or with nothing before it, are skipped.
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) t->response.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return n;
}

// Takes body bytes in one of two ways: with onData they are posted in chunks and counted against
// the water marks, without it they gather in body for the completion. Returning the pause code
// consumes nothing, and curl offers the same bytes again after the transfer is resumed.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<TaskState*>(user);
    const size_t n = size * count;
    if (t->awaitingDecision) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl keeps the bytes until we resume
    }
    if (t->cb.onData && t->undelivered.load() >= kHighWater) {
        t->wantsWake = true;
        // Re-check after asking for the wake-up: the queue may have drained
        // in between. Whoever clears wantsWake first decides: we go on, or
        // the queue sends the wake-up and we wait for it.
        if (t->undelivered.load() >= kLowWater || !t->wantsWake.exchange(false)) {
            // The wake-up may already be on its way, but it arrives as a command, and commands run
            // on this same thread. unblock() therefore cannot run before these flags are set.
            t->backpressured = true;
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    t->touch();
    if (t->cb.onData) {
        // A deep copy, because curl's buffer is only valid during this call and the chunk is read
        // later on another queue.
        QByteArray chunk(data, qsizetype(n));
        const qint64 size = qint64(n);
        // Counted before posting, or the queue could subtract the chunk first and take the count
        // below zero.
        t->undelivered += size;
        t->post([chunk, size](TaskState& task) {
            if (task.cb.onData) task.cb.onData(chunk);
            // fetch_sub returns the old count, so the size is taken off once more to get the new
            // one: 2100000 less a chunk of 16384 is 2083616, below the mark of 2097152, and a
            // waiting transfer is woken. The exchange makes sure one wait gets one wake-up.
            if (task.undelivered.fetch_sub(size) - size < kLowWater && task.wantsWake.exchange(false)) {
                auto client = task.client.lock();
                auto self = task.shared_from_this();
                if (client) client->post([client, self] {
                    if (!self->finished) client->unblock(self);
                });
            }
        });
    } else {
        t->body.append(data, qsizetype(n));
    }
    return n;
}

// Curl calls this often with unchanged numbers, so only a new upload count is passed on. Growth of
// that count is what keeps a long upload from running into the idle timeout; received bytes are
// noted in onWrite and onHeader.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<TaskState*>(user);
    static_cast<void>(dlnow);
    if (ulnow != t->lastUploadReported && (ulnow > 0 || ultotal > 0)) {
        if (ulnow > t->lastUploadReported) t->touch();
        t->lastUploadReported = ulnow;
        if (t->cb.onUploadProgress) {
            const qint64 sent = qint64(ulnow), total = qint64(ultotal);
            t->post([sent, total](TaskState& task) {
                if (task.cb.onUploadProgress) task.cb.onUploadProgress(sent, total);
            });
        }
    }
    return 0;
}

// Gives the numeric address and the port in host byte order. Any family but IPv4 and IPv6 yields
// false, which the socket check treats as a refusal.
bool addressText(const sockaddr* sa, QString* address, int* port) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        *port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        *port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    *address = QString::fromLatin1(buf);
    return true;
}

// Called for each address curl is about to connect to, after the name has been resolved, so the
// policy judges the real peer and not the host name.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* t = static_cast<TaskState*>(user);
    if (t->policy) {
        QString address;
        int port = 0;
        if (!addressText(&addr->addr, &address, &port) || !t->policy(address, port)) {
            t->policyRefused = true;
            return CURL_SOCKET_BAD;  // curl tries the next address, if any
        }
    }
    t->touch();
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode onSslContext(CURL*, void* sslctx, void* user) {
    auto* t = static_cast<TaskState*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    // The file's certificates are added to those the context's store already holds. If they cannot
    // be loaded the handshake is given up, and the request ends with the secure-connection error.
    if (!store || X509_STORE_load_file(store, t->extraCA.constData()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace

// Only the first call acts. The flag silences queued callbacks at once, and the network thread
// then ends the transfer. If the request finished in the meantime, its own result stands.
void TaskState::cancel() {
    if (cancelled.exchange(true)) return;
    auto c = client.lock();
    if (!c) return;
    auto self = shared_from_this();
    c->post([c, self] {
        if (self->finished) return;
        c->fail(self, urlError(kURLErrorCancelled, self->request.url));
    });
}

// The handle leaves the multi before it is destroyed, and the header list is freed last because
// the handle still points to it. Erasing the map entry can drop a reference to the request, so
// callers must hold one of their own. A request that never got a handle passes through unharmed.
void HttpClient::Impl::detach(TaskState& t) {
    if (t.easy) {
        curl_multi_remove_handle(multi, t.easy);
        active.erase(t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
}

// Timeouts, cancels and normal ends can meet here, and the exchange lets the first through. The
// handle is gone before the completion is posted, so no data chunk can be queued behind it.
void HttpClient::Impl::finish(const std::shared_ptr<TaskState>& t, Result<HttpResult> result) {
    if (t->finished.exchange(true)) return;
    detach(*t);
    t->postCompletion(std::move(result));
}

// Runs once per hop. State belonging to one answer is reset here, while hops and started are left
// alone, so the redirect limit and the total timeout cover the whole chain.
void HttpClient::Impl::begin(const std::shared_ptr<TaskState>& t) {
    HttpRequest& r = t->request;
    if (!r.url.isValid()) return fail(t, urlError(kURLErrorBadURL, r.url));
    if (!isHttpUrl(r.url)) return fail(t, urlError(kURLErrorUnsupportedURL, r.url));

    t->response = HttpResponse();
    t->response.url = r.url;
    t->body.clear();
    t->headDone = false;
    t->awaitingDecision = t->paused = t->doneWhileAwaiting = t->backpressured = false;
    t->wantsWake = false;
    t->policyRefused = false;
    t->lastUploadReported = -1;
    t->touch();
    {
        // The defaults can be changed from other threads. Copies are taken, so a change during a
        // transfer takes effect with the next hop or request.
        std::lock_guard<std::mutex> lock(mu);
        t->extraCA = QFile::encodeName(r.extraCAFile.isEmpty() ? defaultCA : r.extraCAFile);
        t->policy = r.addressPolicy ? r.addressPolicy : defaultPolicy;
    }

    CURL* e = curl_easy_init();
    if (!e) return fail(t, urlError(kURLErrorUnknown, r.url));
    t->easy = e;
    const QByteArray url = r.url.toEncoded();
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
    // Curl must not follow redirects itself, because headComplete() lets the caller decide on each
    // one.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    if (!t->extraCA.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
        // Trust added for this request must not leak to others through a
        // shared certificate store, a kept connection or a resumed session.
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    const QByteArray method = r.method.toUpper().toLatin1();
    // POST, PUT and PATCH count as having a body even when it is empty, so they go out with a
    // length of 0.
    const bool hasBody = !r.body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH";
    // POST needs no branch, since setting the post fields below selects it. For other methods only
    // the word is replaced: a PUT with a body uses curl's POST handling under the name PUT. A body
    // given with GET or HEAD is not sent.
    if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (method == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    else if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.constData());
    const bool sendsBody = hasBody && method != "GET" && method != "HEAD";
    if (sendsBody) {
        // Has to come before the copy: curl takes the length from here, and without it would stop
        // at the first zero byte of a binary body.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.isEmpty() ? "" : r.body.constData());
    }

    bool hasAgent = false, hasType = false, hasExpect = false;
    for (const auto& h : r.headers) {
        // A line break inside a name or value would end the header early and let the rest pass as
        // a further header, so the request fails instead.
        if (h.first.isEmpty() || h.first.contains('\n') || h.first.contains('\r') || h.second.contains('\n') ||
            h.second.contains('\r'))
            return fail(t, urlError(kURLErrorBadURL, r.url, {{QStringLiteral("reason"), QStringLiteral("bad header")}}));
        hasAgent |= h.first.compare("User-Agent", Qt::CaseInsensitive) == 0;
        hasType |= h.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
        hasExpect |= h.first.compare("Expect", Qt::CaseInsensitive) == 0;
        // "Name;" is curl's spelling of a header sent with an empty value.
        const QByteArray line = h.second.isEmpty() ? h.first + ";" : h.first + ": " + h.second;
        t->headerList = curl_slist_append(t->headerList, line.constData());
    }
    if (!hasAgent) curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    // curl would add a form content type to every body and delay large
    // bodies behind "Expect: 100-continue"; a URL session does neither.
    if (sendsBody && !hasType) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    // A name with a colon and nothing after it tells curl to leave out the header it would add by
    // itself.
    if (!hasExpect) t->headerList = curl_slist_append(t->headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    // Entered before the handle is added, so that a failure to add it is cleaned up by the same
    // detach() as any other end.
    active[e] = t;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return fail(t, urlError(kURLErrorUnknown, r.url));
}

// Called from inside onHeader, where the handle must not be removed or destroyed. It therefore
// never ends the request directly: it sets forcedError or posts a question to the caller.
void HttpClient::Impl::headComplete(TaskState& t) {
    t.headDone = true;
    HttpResponse& resp = t.response;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = int(status);
    // Stays at -1 when the server did not state a length.
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    resp.expectedLength = qint64(length);
    char* ip = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
    resp.peerAddress = QString::fromLatin1(ip ? ip : "");
    long port = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
    resp.peerPort = int(port);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
    case CURL_HTTP_VERSION_1_0: resp.protocol = QStringLiteral("http/1.0"); break;
    case CURL_HTTP_VERSION_2_0: resp.protocol = QStringLiteral("h2"); break;
    case CURL_HTTP_VERSION_3: resp.protocol = QStringLiteral("h3"); break;
    default: resp.protocol = QStringLiteral("http/1.1"); break;
    }
    long connects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
    // No new connection was made for this transfer, so it runs on one kept from before.
    resp.reusedConnection = connects == 0;

    // A kept connection skipped the socket check: apply the policy to its peer.
    if (t.policy && resp.reusedConnection && !t.policy(resp.peerAddress, resp.peerPort)) {
        t.forcedError = urlError(kURLErrorCannotConnectToHost, t.request.url,
                                 {{QStringLiteral("addressRefused"), true}});
        return;
    }

    auto self = t.shared_from_this();
    // curl resolves Location only once the transfer is over; the decision
    // is needed now, so resolve it against the request's URL here.
    const QByteArray location = resp.header("Location");
    const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                          !location.isEmpty();
    if (redirect && t.cb.onRedirect) {
        HttpRequest next = t.request;
        // A relative target is taken from the current URL: on /docs/a/b, "../c" leads to /docs/c.
        next.url = t.request.url.resolved(QUrl::fromEncoded(location));
        const QString method = next.method.toUpper();
        // A POST answered with 302 goes on as a GET without its body. 307 and 308 keep method and
        // body, as does a PUT answered with 301, and a HEAD stays a HEAD after 303.
        if ((status == 303 && method != QLatin1String("HEAD")) ||
            ((status == 301 || status == 302) && method == QLatin1String("POST"))) {
            next.method = QStringLiteral("GET");
            next.body.clear();
            HttpSetHeader(next.headers, "Content-Type", QByteArray());
            HttpSetHeader(next.headers, "Content-Length", QByteArray());
        }
        // Scheme and port count too, so going from http to https on the same host also drops these
        // headers.
        if (!sameOrigin(t.request.url, next.url)) {
            // Credentials belong to the origin they were meant for.
            for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"})
                HttpSetHeader(next.headers, name, QByteArray());
        }
        // Set before this callback returns, because curl may hand over the first body bytes right
        // after it and onWrite has to hold them.
        t.awaitingDecision = true;
        const HttpResponse head = resp;
        auto client = shared_from_this();
        t.post([client, head, next](TaskState& task) mutable {
            // If the caller declines, the redirect answer itself is treated as the response and
            // goes on to askHead().
            const bool follow = task.cb.onRedirect && task.cb.onRedirect(head, next);
            auto self = task.shared_from_this();
            client->post([client, self, follow, next = std::move(next)]() mutable {
                // The request may have been cancelled or timed out while the caller was deciding.
                if (self->finished) return;
                if (follow) client->follow(self, std::move(next));
                else client->askHead(self);
            });
        });
        return;
    }
    askHead(self);
}

// Asks whether to accept the response, or goes straight on when the caller has no onResponse.
// After a declined redirect the body may already be paused, and it stays so until this second
// answer.
void HttpClient::Impl::askHead(const std::shared_ptr<TaskState>& t) {
    if (!t->cb.onResponse) return resume(t);
    t->awaitingDecision = true;
    const HttpResponse head = t->response;
    auto client = shared_from_this();
    t->post([client, head](TaskState& task) {
        const bool allow = !task.cb.onResponse || task.cb.onResponse(head);
        auto self = task.shared_from_this();
        if (!allow) {
            // Stop deliveries at once, as a cancel from the caller would.
            self->cancel();
            return;
        }
        client->post([client, self] {
            if (!self->finished) client->resume(self);
        });
    });
}

// A transfer can be held for two separate reasons, an open question and a full queue. Whichever is
// cleared last restarts it.
void HttpClient::Impl::unpauseIfReady(TaskState& t) {
    if (t.paused && !t.awaitingDecision && !t.backpressured) {
        // Cleared before the call because curl may run onWrite inside it, which can pause again.
        // Clearing it afterwards would lose that new pause and leave the transfer stuck.
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may deliver the kept bytes right here
    }
}

void HttpClient::Impl::resume(const std::shared_ptr<TaskState>& t) {
    t->awaitingDecision = false;
    t->touch();
    unpauseIfReady(*t);
    // awaitingDecision is already false here, so completed() handles the stashed ending instead of
    // putting it away again.
    if (t->doneWhileAwaiting && !t->finished) completed(t, t->stashedCode);
}

void HttpClient::Impl::unblock(const std::shared_ptr<TaskState>& t) {
    t->backpressured = false;
    // The idle timeout was suspended while the queue was full. Without this, the time spent
    // waiting would count at once and could end the request.
    t->touch();
    unpauseIfReady(*t);
}

void HttpClient::Impl::follow(const std::shared_ptr<TaskState>& t, HttpRequest next) {
    // Counted before the comparison, so 16 redirects are followed and the 17th fails.
    if (++t->hops > kMaxRedirects) return fail(t, urlError(kURLErrorHTTPTooManyRedirects, next.url));
    detach(*t);
    t->request = std::move(next);
    begin(t);
}

void HttpClient::Impl::completed(const std::shared_ptr<TaskState>& t, CURLcode code) {
    if (t->awaitingDecision) {
        t->doneWhileAwaiting = true;
        t->stashedCode = code;
        return;
    }
    if (t->forcedError) return fail(t, *t->forcedError);
    // Success without a finished head is no usable answer and falls through to the bad-response
    // error.
    if (code == CURLE_OK && t->headDone) {
        // With onData the body is empty here, since its bytes went out in chunks.
        HttpResult result{t->response, std::move(t->body)};
        return finish(t, std::move(result));
    }
    int urlCode = code == CURLE_OK ? kURLErrorBadServerResponse : codeForCurl(code);
    QVariantMap info{{QStringLiteral("curlCode"), int(code)},
                     {QStringLiteral("curlMessage"), QString::fromUtf8(curl_easy_strerror(code))}};
    // Both conditions are needed: after one address was refused, curl may have connected to
    // another and failed there for an unrelated reason.
    if (t->policyRefused && code == CURLE_COULDNT_CONNECT) info.insert(QStringLiteral("addressRefused"), true);
    fail(t, urlError(urlCode, t->request.url, info));
}

// Collects first and fails afterwards, because fail() erases from the map being walked. The total
// limit keeps running during pauses and redirects, while the idle limit is suspended when the wait
// is on the caller. A limit of 0 or less is off.
void HttpClient::Impl::checkTimeouts() {
    std::vector<std::pair<std::shared_ptr<TaskState>, const char*>> expired;
    for (auto& [easy, t] : active) {
        if (t->finished) continue;
        const HttpRequest& r = t->request;
        if (r.totalTimeout > 0 && secondsSince(t->started) >= r.totalTimeout)
            expired.emplace_back(t, "total");
        else if (!t->awaitingDecision && !t->backpressured && r.idleTimeout > 0 &&
                 secondsSince(t->lastActivity) >= r.idleTimeout)
            expired.emplace_back(t, "idle");
    }
    for (auto& [t, which] : expired)
        fail(t, urlError(kURLErrorTimedOut, t->request.url, {{QStringLiteral("timeout"), QString::fromLatin1(which)}}));
}

long HttpClient::Impl::pollTimeoutMs() {
    double wait = 1.0;
    for (auto& [easy, t] : active) {
        const HttpRequest& r = t->request;
        if (r.totalTimeout > 0) wait = std::min(wait, r.totalTimeout - secondsSince(t->started));
        if (!t->awaitingDecision && !t->backpressured && r.idleTimeout > 0)
            wait = std::min(wait, r.idleTimeout - secondsSince(t->lastActivity));
    }
    // One millisecond is added because the conversion cuts off the fraction: 0.2504 s becomes 251
    // ms, so the loop does not wake just short of the deadline. An overdue limit comes out
    // negative and is raised to 1.
    return std::max(1L, long(wait * 1000.0) + 1);
}

void HttpClient::Impl::run() {
    for (;;) {
        std::deque<std::function<void()>> batch;
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Swapped out under the lock and run without it, so a command may post further ones;
            // those wait for the next round.
            batch.swap(commands);
            stop = stopping;
        }
        for (auto& fn : batch) fn();
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active.find(msg->easy_handle);
            if (it == active.end()) continue;
            // A copy, since completed() can remove the map entry and with it the map's reference.
            auto t = it->second;
            completed(t, msg->data.result);
        }
        checkTimeouts();
        curl_multi_poll(multi, nullptr, 0, int(pollTimeoutMs()), nullptr);
    }
    // Shutting down: requests started meanwhile are set up too, so that
    // every request still running ends as cancelled exactly once.
    std::deque<std::function<void()>> late;
    {
        std::lock_guard<std::mutex> lock(mu);
        late.swap(commands);
    }
    for (auto& fn : late) fn();
    std::vector<std::shared_ptr<TaskState>> remaining;
    for (auto& [easy, t] : active) remaining.push_back(t);
    for (auto& t : remaining) {
        // Drops callbacks still waiting in the delivery queue, as a cancel by the caller would, so
        // that only the completion follows.
        t->cancelled = true;
        fail(t, urlError(kURLErrorCancelled, t->request.url));
    }
}

// --- Public API ------------------------------------------------------------------------

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {
    static std::once_flag once;
    // Curl's global set-up has to come before its other calls and is shared by all clients in the
    // process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->multi = curl_multi_init();
    // Lets HTTP/2 requests to the same server share one connection.
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // The raw pointer is enough, as the destructor joins this thread before it gives up impl_.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Requests still running end as cancelled before the join returns. The multi handle is destroyed
// only after that, when no thread polls it and its transfers have been removed. It must not run on
// the network thread, which cannot join itself.
HttpClient::~HttpClient() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
    }
    curl_multi_wakeup(impl_->multi);
    impl_->thread.join();
    curl_multi_cleanup(impl_->multi);
    impl_->multi = nullptr;
}

HttpClient& HttpClient::shared() {
    static HttpClient* client = new HttpClient;  // lives for the process
    return *client;
}

// Used by requests that name no file of their own, from their next hop on.
void HttpClient::setDefaultExtraCAFile(const QString& pemPath) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->defaultCA = pemPath;
}

void HttpClient::setDefaultAddressPolicy(HttpAddressPolicy policy) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->defaultPolicy = std::move(policy);
}

// Main thread first, then the dispatch queue the caller runs on, and otherwise the shared fallback
// thread, so the callbacks have a serial place to go even from a plain thread.
HttpDeliver HttpClient::callerQueue() {
    if (IsMainThread()) return DispatchQueue::main().poster();
    if (DispatchQueue* queue = DispatchQueue::current()) return queue->poster();
    return [](std::function<void()> fn) { fallbackDelivery().post(std::move(fn)); };
}

std::shared_ptr<HttpTask> HttpClient::start(HttpRequest request, HttpCallbacks callbacks) {
    auto t = std::make_shared<TaskState>();
    t->client = impl_;
    // Chosen here, on the caller's thread, because callerQueue() depends on where it is called. It
    // must also precede the move of callbacks on the next line.
    t->deliver = callbacks.deliver ? callbacks.deliver : callerQueue();
    t->cb = std::move(callbacks);
    t->request = std::move(request);
    auto impl = impl_;
    impl_->post([impl, t] {
        // The caller may cancel before the network thread gets here. The request then ends without
        // a connection being opened, and the command posted by cancel() finds it finished.
        if (t->cancelled) return impl->fail(t, urlError(kURLErrorCancelled, t->request.url));
        t->started = Clock::now();
        impl->begin(t);
    });
    return t;
}

}  // namespace fw
