/*
 * Serves plain or TLS connections over IPv4 with blocking I/O on its own threads. The listener's
 * thread accepts clients and offers each one, not yet started, to the connection handler. Once
 * started, a connection has one worker that takes operations from a FIFO: the handshake first,
 * then receives and sends in the order they were queued. Results go as tasks to the poster of the
 * queue given to setQueue and are dropped while none is set, so set the queue and handlers before
 * start. Cancelling shuts a connection's socket down to wake a blocked worker, and the shared
 * state closes it when its last holder goes.
 */
#include "Platform/Network/Network.h"

#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace fw::net {
namespace {

Error netError(int code, const QString& message) { return Error{kErrorDomain, code, message, {}}; }

// Call directly after the failing call: errno is saved before the message is built, because that
// work may overwrite it.
Error posixError(const QString& what) {
    const int code = errno;
    return netError(code, what + QStringLiteral("：") + fw::ErrnoText(code));
}

// A peer that goes away while we write must give an error, not end the
// process; OpenSSL writes through plain write() where MSG_NOSIGNAL is not
// available to us.
void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

using SslContext = std::shared_ptr<SSL_CTX>;

struct AlpnList {
    QByteArray wire;  // length-prefixed protocol names
};

// Runs during the handshake when the client offers protocols. Our list is passed first, so our
// order decides: with ours "http/1.1, h2" and the client's "h2, http/1.1", the choice is http/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* arg) {
    const auto* ours = static_cast<const AlpnList*>(arg);
    unsigned char* chosen = nullptr;
    // Without a common protocol OpenSSL still sets a fallback pointer, so the return value must be
    // checked. The fatal alert ends the handshake.
    if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>(ours->wire.constData()),
                              unsigned(ours->wire.size()), in, inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    // The chosen name points into our wire list, which therefore has to outlive the handshake.
    return SSL_TLSEXT_ERR_OK;
}

// Returns an empty pointer and fills error on failure. The caller must keep alpn alive as long as
// the context, because the callback holds only a raw pointer to it.
SslContext makeContext(const Parameters& p, std::shared_ptr<AlpnList>& alpn, Error* error) {
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) {
        if (error) *error = netError(-1, QStringLiteral("无法建立 TLS 连接环境"));
        return {};
    }
    // From here the early return below frees the context by itself.
    SslContext ctx(raw, SSL_CTX_free);
    // Anything other than "1.3" means at least TLS 1.2.
    const int minimum = p.minimumTlsVersion == QLatin1String("1.3") ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(raw, minimum);
    const auto& der = p.tls->certificateDer;
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(p.tls->privateKeyDer.constData());
    // Works out the key type from the DER bytes and gives null if it cannot parse them. It moves
    // keyBytes forward, so that pointer no longer marks the start.
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &keyBytes, long(p.tls->privateKeyDer.size()));
    // The order matters: the certificate goes in before the key, and the last check confirms that
    // the two belong together. A null key stops the chain at once.
    const bool ok = key &&
                    SSL_CTX_use_certificate_ASN1(raw, int(der.size()),
                                                 reinterpret_cast<const unsigned char*>(der.constData())) == 1 &&
                    SSL_CTX_use_PrivateKey(raw, key) == 1 && SSL_CTX_check_private_key(raw) == 1;
    // The context took its own reference, so ours is released in either case; null is allowed
    // here.
    EVP_PKEY_free(key);
    // OpenSSL's error queue is per thread, and leftovers would confuse a later SSL_get_error on
    // it.
    ERR_clear_error();
    if (!ok) {
        if (error) *error = netError(-2, QStringLiteral("TLS 证书或私钥无效"));
        return {};
    }
    if (!p.applicationProtocols.isEmpty()) {
        alpn = std::make_shared<AlpnList>();
        for (const auto& name : p.applicationProtocols) {
            const QByteArray bytes = name.toUtf8();
            // One length byte, then the name: "h2" becomes 02 68 32. A name must be 1 to 255 UTF-8
            // bytes long for its length to fit.
            alpn->wire.append(char(bytes.size()));
            alpn->wire.append(bytes);
        }
        SSL_CTX_set_alpn_select_cb(raw, selectAlpn, alpn.get());
    }
    return ctx;
}

}  // namespace

// ------------------------------------------------------------------ Connection

struct Connection::State_ : std::enable_shared_from_this<Connection::State_> {
    // One of the two runs for each operation: run on the worker, or abort if cancellation came
    // first. This is how each receive and send gets a single answer. abort may be empty, as it is
    // for the handshake.
    struct Op {
        std::function<void()> run;
        std::function<void()> abort;
    };

    int fd = -1;
    SSL* ssl = nullptr;
    SslContext context;
    std::shared_ptr<AlpnList> alpn;  // kept alive with the context
    QString host;
    quint16 port = 0;

    // Guards the flags, the FIFO and the two callbacks. deliver and report take it themselves, so
    // never call them while holding it.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Op> ops;
    // Goes from false to true once and is never reset; a failed handshake sets it as well as
    // cancel().
    bool cancelled = false;
    bool started = false;
    bool finalReported = false;
    std::function<void(Task)> post;
    std::function<void(State, const Error*)> stateHandler;

    // The worker holds a reference to the state, so neither handle disappears under a blocked
    // call. SSL_set_fd leaves closing the descriptor to us, hence the separate close.
    ~State_() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    void deliver(Task task) {
        std::function<void(Task)> poster;
        {
            std::lock_guard<std::mutex> g(lock);
            // Copied so that the poster runs without the lock and may call back into the
            // connection.
            poster = post;
        }
        if (poster) poster(std::move(task));
    }

    void report(State state, std::optional<Error> error) {
        {
            std::lock_guard<std::mutex> g(lock);
            // The first final state wins: after Failed, a later Cancelled is swallowed, and the
            // other way round.
            if (state == State::Failed || state == State::Cancelled) {
                if (finalReported) return;
                finalReported = true;
            }
        }
        auto self = shared_from_this();
        deliver([self, state, error] {
            std::function<void(State, const Error*)> handler;
            {
                std::lock_guard<std::mutex> g(self->lock);
                // Looked up when the task runs, not when it is posted, so a handler replaced in
                // between is the one called.
                handler = self->stateHandler;
            }
            // The error pointer refers to the task's own copy and is valid only during the call.
            if (handler) handler(state, error ? &*error : nullptr);
        });
    }

    bool isCancelled() {
        std::lock_guard<std::mutex> g(lock);
        return cancelled;
    }

    void run() {
        for (;;) {
            Op op;
            {
                std::unique_lock<std::mutex> g(lock);
                // The predicate covers spurious wakeups and operations queued before the worker
                // began to wait.
                wake.wait(g, [&] { return cancelled || !ops.empty(); });
                // Tested before the FIFO, so operations still queued at cancellation are aborted,
                // not run.
                if (cancelled) {
                    auto rest = std::move(ops);
                    ops.clear();
                    // The abort callbacks go through deliver, which takes this same lock.
                    g.unlock();
                    for (auto& o : rest)
                        if (o.abort) o.abort();
                    return;
                }
                op = std::move(ops.front());
                ops.pop_front();
            }
            // Runs unlocked: it may block for long, and push and cancel must still get through.
            op.run();
        }
    }

    void push(Op op) {
        bool abortNow = false;
        {
            std::lock_guard<std::mutex> g(lock);
            // Tested under the lock that the worker drains with, so no operation can slip into the
            // FIFO after the drain and stay unanswered.
            if (cancelled)
                abortNow = true;
            else
                ops.push_back(op);
        }
        if (abortNow) {
            if (op.abort) op.abort();
            return;
        }
        wake.notify_one();
    }

    // Blocking I/O on the worker thread. Returns bytes, 0 at the end of the
    // stream, -1 on failure.
    ssize_t readSome(char* buffer, size_t maximum) {
        if (ssl) {
            const int n = SSL_read(ssl, buffer, int(maximum));
            if (n > 0) return n;
            // Under TLS only the peer's close_notify counts as the end of the stream; a bare TCP
            // close gives -1. The reason must be read before the error queue is cleared, since
            // SSL_get_error looks at that queue.
            const int reason = SSL_get_error(ssl, n);
            ERR_clear_error();
            return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, maximum, 0);
            // A signal interrupted the call before any data came, so it is simply repeated.
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // Returns true once all bytes are handed to the socket, at once for empty data. After false,
    // part of the data may already have gone out.
    bool writeAll(const QByteArray& data) {
        qsizetype offset = 0;
        while (offset < data.size()) {
            if (isCancelled()) return false;
            const size_t chunk = size_t(data.size() - offset);
            ssize_t n;
            if (ssl) {
                // SSL_write takes an int length, so one call gets at most 1 GiB and the loop sends
                // the rest.
                n = SSL_write(ssl, data.constData() + offset, int(std::min<size_t>(chunk, 1 << 30)));
                if (n <= 0) {
                    ERR_clear_error();
                    return false;
                }
            } else {
                n = ::send(fd, data.constData() + offset, chunk, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            // A write may be partial: if 600 of 1000 bytes are taken, the next round sends 400
            // from offset 600.
            offset += n;
        }
        return true;
    }
};

Connection::Connection(std::shared_ptr<State_> state) : d_(std::move(state)) {}

// The worker holds the state, not the Connection, so dropping the last handle ends up here and
// stops the worker.
Connection::~Connection() { cancel(); }

QString Connection::remoteHost() const { return d_->host; }
quint16 Connection::remotePort() const { return d_->port; }

void Connection::setQueue(DispatchQueue& queue) {
    std::lock_guard<std::mutex> g(d_->lock);
    // Keeps only the poster, not a reference to the queue.
    d_->post = queue.poster();
}

void Connection::setStateChangedHandler(std::function<void(State, const Error*)> handler) {
    std::lock_guard<std::mutex> g(d_->lock);
    d_->stateHandler = std::move(handler);
}

void Connection::start() {
    auto state = d_;
    {
        std::lock_guard<std::mutex> g(state->lock);
        // A second start, or a start after cancel, does nothing.
        if (state->started || state->cancelled) return;
        state->started = true;
    }
    // The handshake goes first in the FIFO, so no receive runs before it.
    {
        std::lock_guard<std::mutex> g(state->lock);
        // push_front puts the handshake ahead of operations queued before start.
        state->ops.push_front({[state] {
                                   if (state->ssl && SSL_accept(state->ssl) != 1) {
                                       ERR_clear_error();
                                       // Reported before the lock is taken, because report locks
                                       // it too.
                                       state->report(State::Failed, netError(-3, QStringLiteral("TLS 握手失败")));
                                       std::lock_guard<std::mutex> g2(state->lock);
                                       // Makes the worker loop abort everything still queued; a
                                       // later cancel() then returns early.
                                       state->cancelled = true;
                                       ::shutdown(state->fd, SHUT_RDWR);
                                       return;
                                   }
                                   // Reached at once on a plain connection, and after a completed
                                   // handshake under TLS.
                                   state->report(State::Ready, std::nullopt);
                               },
                               {}});
    }
    // Nobody joins this thread; its captured reference keeps the state alive until run returns.
    std::thread([state] { state->run(); }).detach();
    state->wake.notify_one();
}

void Connection::receive(size_t maximum, std::function<void(const QByteArray&, bool, const Error*)> done) {
    auto state = d_;
    auto finish = [state, done](QByteArray data, bool complete, std::optional<Error> error) {
        state->deliver([done, data, complete, error] { done(data, complete, error ? &*error : nullptr); });
    };
    // A read of 0 bytes would return 0 and look like the end of the stream.
    maximum = std::max<size_t>(1, maximum);
    state->push({[state, maximum, finish] {
                     QByteArray buffer(qsizetype(maximum), Qt::Uninitialized);
                     const ssize_t n = state->readSome(buffer.data(), maximum);
                     if (n > 0) {
                         // One read delivers what is there: with a maximum of 4096 and 100 bytes
                         // waiting, done gets 100. Callers needing more must call receive again.
                         buffer.truncate(n);
                         finish(buffer, false, std::nullopt);
                     } else if (n == 0 && !state->isCancelled()) {
                         // Our own shutdown can make the read return 0 as well; the cancelled test
                         // keeps that from passing as a normal end.
                         finish({}, true, std::nullopt);
                     } else {
                         finish({}, true, netError(ECONNRESET, QStringLiteral("接收数据失败")));
                     }
                 },
                 [finish] { finish({}, true, netError(ECANCELED, QStringLiteral("已取消"))); }});
}

// A null error in done means the bytes were handed to the socket, not that the peer has read them.
void Connection::send(const QByteArray& data, std::function<void(const Error*)> done) {
    auto state = d_;
    auto finish = [state, done](std::optional<Error> error) {
        state->deliver([done, error] { done(error ? &*error : nullptr); });
    };
    state->push({[state, data, finish] {
                     if (state->writeAll(data))
                         finish(std::nullopt);
                     else
                         finish(netError(EPIPE, QStringLiteral("发送数据失败")));
                 },
                 [finish] { finish(netError(ECANCELED, QStringLiteral("已取消"))); }});
}

void Connection::cancel() {
    auto state = d_;
    bool wasStarted;
    {
        std::lock_guard<std::mutex> g(state->lock);
        if (state->cancelled) {
            return;
        }
        state->cancelled = true;
        wasStarted = state->started;
        // shutdown wakes a blocked read or write. Closing here could let the descriptor number be
        // reused while the worker still uses it.
        if (state->fd >= 0) ::shutdown(state->fd, SHUT_RDWR);
    }
    state->wake.notify_all();
    if (!wasStarted) {
        // No worker will drain the FIFO: abort its operations here.
        std::deque<State_::Op> rest;
        {
            std::lock_guard<std::mutex> g(state->lock);
            // The FIFO cannot grow again: with cancelled set, push aborts new operations itself
            // and start refuses to run.
            rest = std::move(state->ops);
            state->ops.clear();
        }
        for (auto& o : rest)
            if (o.abort) o.abort();
    }
    // On a started connection the worker aborts its FIFO in parallel, so this report and those
    // callbacks come in no fixed order.
    state->report(State::Cancelled, std::nullopt);
}

// ------------------------------------------------------------------ Listener

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    static constexpr int kDescriptorRetryMs = 100;
    Parameters params;
    SslContext context;
    std::shared_ptr<AlpnList> alpn;
    int fd = -1;
    // stop() writes one byte that is never read, so the read end stays ready and ends whichever
    // poll sees it next.
    int wakePipe[2] = {-1, -1};
    std::thread acceptor;
    std::mutex lock;
    bool cancelled = false;
    bool started = false;
    // Stays 0 until start has bound the socket.
    quint16 boundPort = 0;
    std::function<void(Task)> post;
    std::function<void(State, const Error*)> stateHandler;
    std::function<void(std::shared_ptr<Connection>)> connectionHandler;

    void deliver(Task task) {
        std::function<void(Task)> poster;
        {
            std::lock_guard<std::mutex> g(lock);
            poster = post;
        }
        if (poster) poster(std::move(task));
    }

    void reportState(State state, std::optional<Error> error) {
        auto self = shared_from_this();
        deliver([self, state, error] {
            std::function<void(State, const Error*)> handler;
            {
                std::lock_guard<std::mutex> g(self->lock);
                // Tested when the task runs, so a state posted before stop() but run after it is
                // dropped.
                if (self->cancelled) return;
                handler = self->stateHandler;
            }
            if (handler) handler(state, error ? &*error : nullptr);
        });
    }

    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                reportState(State::Failed, posixError(QStringLiteral("等待连接失败")));
                return;
            }
            // Checked before the listening socket, so cancellation wins over a waiting client.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    reportState(State::Failed, netError(EIO, QStringLiteral("监听端口出错")));
                    return;
                }
                continue;
            }
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (client < 0) {
                // None of these concerns the listening socket itself; ECONNABORTED, for one, means
                // the client left before it was accepted.
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors, the pending connection stays queued and poll reports it at
                    // once, so retrying straight away burns a core until some descriptor is closed.
                    // The kernel tells nobody when one frees up: wait a little (still waking for
                    // cancel) and try again, so the server resumes once descriptors come back.
                    pollfd wake = {wakePipe[0], POLLIN, 0};
                    // A positive result means that stop() wrote its byte; on timeout the loop
                    // tries to accept again.
                    if (::poll(&wake, 1, kDescriptorRetryMs) > 0) return;
                    continue;
                }
                reportState(State::Failed, posixError(QStringLiteral("接受连接失败")));
                return;
            }
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto state = std::make_shared<Connection::State_>();
            // From here the state owns the socket and closes it on every way out.
            state->fd = client;
            if (peer.sin_family == AF_INET) {
                char text[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) state->host = QString::fromLatin1(text);
                state->port = ntohs(peer.sin_port);
            }
            if (context) {
                // Sharing the context and the protocol list lets a connection outlive its
                // listener.
                state->context = context;
                state->alpn = alpn;
                // Only prepares the session. The handshake runs on the connection's worker, so a
                // slow client does not hold up accepting.
                state->ssl = SSL_new(context.get());
                if (!state->ssl) continue;  // the state closes the socket
                SSL_set_fd(state->ssl, client);
            }
            auto connection = std::make_shared<Connection>(state);
            auto self = shared_from_this();
            deliver([self, connection] {
                std::function<void(std::shared_ptr<Connection>)> handler;
                {
                    std::lock_guard<std::mutex> g(self->lock);
                    // After stop() the handler stays empty, and the connection goes with this
                    // task.
                    if (!self->cancelled) handler = self->connectionHandler;
                }
                if (handler) handler(connection);
                // Unclaimed, the connection is cancelled when it goes.
            });
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> g(lock);
            cancelled = true;
            // Dropping the handlers also releases whatever they captured.
            stateHandler = nullptr;
            connectionHandler = nullptr;
        }
        // Must come before the join: the thread waits in poll without a timeout and would not
        // return by itself.
        if (wakePipe[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] auto n = ::write(wakePipe[1], &byte, 1);
        }
        if (acceptor.joinable()) {
            if (acceptor.get_id() == std::this_thread::get_id())
                acceptor.detach();
            else
                acceptor.join();
        }
        // Resetting to -1 lets stop() run twice, as when cancel() is followed by the destructor.
        for (int* f : {&fd, &wakePipe[0], &wakePipe[1]}) {
            if (*f >= 0) ::close(*f);
            *f = -1;
        }
    }
};

Listener::Listener(std::shared_ptr<Impl> impl) : d_(std::move(impl)) {}

Listener::~Listener() { d_->stop(); }

std::shared_ptr<Listener> Listener::create(const Parameters& parameters, Error* error) {
    ignoreBrokenPipes();
    in_addr probe{};
    // Accepts dotted IPv4 only, so "localhost" is refused. Checking here means start can convert
    // the same text without testing again.
    if (::inet_pton(AF_INET, parameters.host.toLatin1().constData(), &probe) != 1) {
        if (error) *error = netError(EINVAL, QStringLiteral("不是有效的 IPv4 地址"));
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    impl->params = parameters;
    if (parameters.tls) {
        impl->context = makeContext(parameters, impl->alpn, error);
        // makeContext has already filled error.
        if (!impl->context) return nullptr;
    }
    return std::shared_ptr<Listener>(new Listener(impl));
}

void Listener::setQueue(DispatchQueue& queue) {
    std::lock_guard<std::mutex> g(d_->lock);
    d_->post = queue.poster();
}

void Listener::setStateChangedHandler(std::function<void(State, const Error*)> handler) {
    std::lock_guard<std::mutex> g(d_->lock);
    d_->stateHandler = std::move(handler);
}

void Listener::setNewConnectionHandler(std::function<void(std::shared_ptr<Connection>)> handler) {
    std::lock_guard<std::mutex> g(d_->lock);
    d_->connectionHandler = std::move(handler);
}

quint16 Listener::port() const { return d_->boundPort; }

// Failures from here on reach the caller only through the state handler, not as a return value.
void Listener::start() {
    Impl& d = *d_;
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (d.started || d.cancelled) return;
        d.started = true;
    }
    d.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.fd < 0) {
        d.reportState(State::Failed, posixError(QStringLiteral("无法创建网络连接")));
        return;
    }
    // Allows binding again while connections of an earlier run linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(d.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(d.params.port);
    ::inet_pton(AF_INET, d.params.host.toLatin1().constData(), &address.sin_addr);
    // The pipe comes last, so when any step fails only the socket needs closing.
    if (::bind(d.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(d.fd, 64) != 0 ||
        ::pipe2(d.wakePipe, O_CLOEXEC) != 0) {
        // Built before close, which may change errno.
        const Error e = posixError(QStringLiteral("无法使用此端口"));
        ::close(d.fd);
        d.fd = -1;
        d.reportState(State::Failed, e);
        return;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(d.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // Asking for port 0 lets the kernel choose, and getsockname tells which port it took. It is
    // stored before Ready is reported, so the handler can read it.
    d.boundPort = ntohs(bound.sin_port);
    // Posted before the accept thread exists, so it goes ahead of the first connection.
    d.reportState(State::Ready, std::nullopt);
    d.acceptor = std::thread([&d] { d.acceptLoop(); });
}

void Listener::cancel() { d_->stop(); }

}  // namespace fw::net
