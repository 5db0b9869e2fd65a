#pragma once
// The one HTTP(S) client of the app, on libcurl's multi interface driven by
// a single network thread.
//
// Shaped like an ephemeral URL session with a delegate:
// - redirects are never followed by the library: a 3xx answer with a
//   Location is offered to `onRedirect`, which sees the status and the
//   proposed absolute target and may edit the next request; following means
//   this client issues that new request. Without the callback (or when it
//   declines) the 3xx answer is the final response;
// - `onResponse` sees the head (status, headers, announced length, peer
//   address) and allows or cancels the body;
// - `onData` receives body chunks as they arrive (event streams flow chunk
//   by chunk); without it the body is collected for the completion. While
//   more than 8 MiB wait undelivered on the caller's queue the transfer
//   pauses, so a slow consumer slows the server instead of filling memory;
// - idle and total time-outs, cancel, upload progress;
// - no cookies, no cache, no proxy from the environment, no stored
//   credentials;
// - every callback runs on the caller's queue: `HttpCallbacks::deliver`
//   when set, else the queue the request was started on (the main queue on
//   the main thread, the serial or global queue running the caller — so a
//   caller must not block that queue waiting for the reply), else the
//   client's own delivery queue (one thread, FIFO, shared by requests
//   started on threads of no queue: callbacks there must not block). Callbacks of one request never overlap and
//   arrive in order; after cancel() returns no callback starts but the
//   completion (with -999), and every request completes exactly once.
//
// Errors use the URL-loading domain "NSURLErrorDomain" and its codes; the
// user info holds "NSErrorFailingURLStringKey", and where it applies
// "timeout" ("idle" or "total"), "addressRefused" (true when the address
// policy refused every address) and "curlCode"/"curlMessage".

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace fw {

inline const QString kURLErrorDomain = QStringLiteral("NSURLErrorDomain");
enum URLErrorCode : int {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorBadServerResponse = -1011,
    kURLErrorCannotDecodeContentData = -1016,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Header value by case-insensitive name (the first one), else empty.
QByteArray HttpHeaderValue(const HttpHeaders& headers, const QByteArray& name);
// Replaces every header of that name by one (or removes it for a null value).
void HttpSetHeader(HttpHeaders& headers, const QByteArray& name, const QByteArray& value);

// Decides whether the client may connect to a resolved address (numeric
// text such as "127.0.0.1" or "::1", and the port). Applied to every
// address the client connects to and again to the peer of a reused
// connection, so a name that resolves to a refused address is never reached.
// Called on the network thread: it must be thread-safe and quick.
using HttpAddressPolicy = std::function<bool(const QString& address, int port)>;

struct HttpRequest {
    QString method = QStringLiteral("GET");
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Seconds without any bytes moving (connecting included) before the
    // request fails with -1001; 60 like a URL session's request time-out.
    double idleTimeout = 60;
    // Seconds for the whole transfer, redirects included; 0 means none.
    double totalTimeout = 0;
    // PEM file of extra certificate authorities trusted besides the
    // system's (empty: the process default, see HttpClient).
    QString extraCAFile;
    // Refuses addresses before connecting (empty: the process default).
    HttpAddressPolicy addressPolicy;
};

struct HttpResponse {
    int status = 0;
    QUrl url;                  // the URL this answer came from
    HttpHeaders headers;       // in arrival order, names as sent
    qint64 expectedLength = -1;  // Content-Length, -1 when not announced
    QString peerAddress;       // numeric address of the connected peer
    int peerPort = 0;
    QString protocol;          // "http/1.0", "http/1.1", "h2", "h3"
    bool reusedConnection = false;

    QByteArray header(const QByteArray& name) const { return HttpHeaderValue(headers, name); }
    QString mimeType() const;  // Content-Type without parameters, lower-cased
};

struct HttpResult {
    HttpResponse response;
    QByteArray body;  // empty when the request had an onData callback
};

// Runs a callback on the queue it belongs to.
using HttpDeliver = std::function<void(std::function<void()>)>;

struct HttpCallbacks {
    // Return false to cancel: the request then completes with -999.
    std::function<bool(const HttpResponse&)> onResponse;
    std::function<void(const QByteArray& chunk)> onData;
    // `next` is the proposed request (absolute target; method and body as a
    // browser would send them: 303, and 301/302 after POST, become GET
    // without a body; credential headers dropped when the origin changes).
    // Return true to have the client send `next` as the caller left it.
    std::function<bool(const HttpResponse& redirect, HttpRequest& next)> onRedirect;
    std::function<void(qint64 sent, qint64 total)> onUploadProgress;
    std::function<void(Result<HttpResult>)> completion;
    // Where the callbacks run, e.g. `queue.poster()` of a serial queue;
    // empty picks the main queue or the delivery queue (see above). It must
    // run tasks one at a time in order (never a concurrent global queue).
    HttpDeliver deliver;
};

class HttpTask {
public:
    virtual ~HttpTask() = default;
    // Stops the request from any thread; the completion then receives -999
    // (unless it already ran). Idempotent.
    virtual void cancel() = 0;
    // True once the request has ended; its completion is delivered or on
    // its way to the delivery queue.
    virtual bool isFinished() const = 0;
};

class HttpClient {
public:
    HttpClient();
    // Cancels every request still running and stops the network thread.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    static HttpClient& shared();

    std::shared_ptr<HttpTask> start(HttpRequest request, HttpCallbacks callbacks);

    // Test seams, process-wide defaults for requests that set none.
    void setDefaultExtraCAFile(const QString& pemPath);
    void setDefaultAddressPolicy(HttpAddressPolicy policy);

    // The queue a request started here and now would deliver to.
    static HttpDeliver callerQueue();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace fw
