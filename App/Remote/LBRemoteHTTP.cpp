/*
 * Accepts connections on one IPv4 address, gathers bytes until a request is whole, hands it to a
 * callback, writes one reply and closes. A connection passes through accept(), read(), dispatch()
 * and send(), and for file replies through sendFileChunk(), until close(). Its state lives in a
 * peer record, and peers_ holds the occupied slots. Timers and callbacks may outlive what they
 * refer to, so they check weak pointers, generation_ or the peer's finished flag before they act.
 */
#include "App/Remote/LBRemoteHTTP.h"

#include "Platform/Foundation/Files.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lb {

// The peers_ list and a pending receive or send callback share ownership, so finished can still be
// read after close() has taken the record off the list.
struct LBRemotePeer {
    std::shared_ptr<fw::net::Connection> connection;
    QString address;
    double acceptedAt = 0;  // monotonic seconds
    QByteArray bytes;
    bool finished = false;
    bool responding = false;
    bool headDone = false;
    bool continued = false;  // "100 Continue" sent
    int file = -1;
    quint64 remaining = 0;
    quint64 sendArming = 0;  // the send time-out fires only for its latest arming
};

bool LBRemoteIPv4(const QVariant& value, quint32* address) {
    if (value.typeId() != QMetaType::QString) return false;
    in_addr parsed{};
    if (::inet_pton(AF_INET, value.toString().toLatin1().constData(), &parsed) != 1) return false;
    if (address) *address = ntohl(parsed.s_addr);
    return true;
}

bool LBRemotePrivateIPv4(const QString& text) {
    quint32 a = 0;
    if (!LBRemoteIPv4(text, &a)) return false;
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
           (a >> 16) == ((169u << 8) | 254u);
}

bool LBRemotePeerAllowed(const QString& peer, const QString& bound) {
    quint32 p = 0, b = 0;
    if (!LBRemoteIPv4(peer, &p) || !LBRemoteIPv4(bound, &b)) return false;
    const bool peerLoopback = (p >> 24) == 127;
    if ((b >> 24) == 127) return peerLoopback;
    return LBRemotePrivateIPv4(bound) && (LBRemotePrivateIPv4(peer) || peerLoopback);
}

namespace {

LBRemoteReply invalidHTTP(unsigned status) {
    return LBRemoteResponse(int(status), {{"error", QVariantMap{{"code", "invalid_http"},
                                                                {"message", QStringLiteral("请求格式或大小超出允许范围")}}}});
}

double monotonic() {
    // The clock starts at the first call, so only the difference between two readings has a
    // meaning.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

}  // namespace

// The callbacks rely on shared_from_this(), so a shared_ptr has to own the instance from the
// start; std::make_shared cannot reach the private constructor.
std::shared_ptr<LBRemoteHTTP> LBRemoteHTTP::create(fw::DispatchQueue& queue) {
    return std::shared_ptr<LBRemoteHTTP>(new LBRemoteHTTP(queue));
}

LBRemoteHTTP::~LBRemoteHTTP() {
    // By now the weak pointers held in callbacks no longer lock, so a state change caused by these
    // cancels finds no server to act on.
    if (listener_) listener_->cancel();
    for (auto& peer : peers_) {
        if (peer->file >= 0) ::close(peer->file);
        if (peer->connection) peer->connection->cancel();
    }
}

bool LBRemoteHTTP::startAddress(const QString& address, unsigned port, fw::Error* error) {
    stop();
    if (port < 1024 || port > 65535 || !LBRemoteIPv4(address)) {
        if (error) *error = fw::Error{kRemoteErrorDomain, 1, QStringLiteral("请使用有效的局域网 IPv4 和 1024–65535 端口"), {}};
        return false;
    }
    fw::net::Parameters parameters;
    parameters.host = address;
    parameters.port = quint16(port);
    if (tlsIdentity) {
        parameters.tls = tlsIdentity;
        parameters.minimumTlsVersion = QStringLiteral("1.2");
        parameters.applicationProtocols = {QStringLiteral("http/1.1")};
    }
    auto listener = fw::net::Listener::create(parameters);
    if (!listener) {
        if (error) *error = fw::Error{kRemoteErrorDomain, 2, QStringLiteral("创建网络监听失败"), {}};
        return false;
    }
    listener_ = listener;
    origin_ = QStringLiteral("%1://%2:%3").arg(tlsIdentity ? "https" : "http", address).arg(port);
    // Handlers of this run keep g; the next stop() or start raises generation_ and turns them into
    // no-ops.
    const quint64 g = ++generation_;
    std::weak_ptr<LBRemoteHTTP> weak = shared_from_this();
    listener->setQueue(queue_);
    // A true result of startAddress() means that the start was asked for; the outcome arrives here
    // later as "running" or "failed".
    listener->setStateChangedHandler([weak, g](fw::net::State state, const fw::Error*) {
        auto self = weak.lock();
        if (!self || self->generation_ != g) return;
        if (state == fw::net::State::Ready) {
            if (self->stateChanged) self->stateChanged(QStringLiteral("running"));
        } else if (state == fw::net::State::Failed) {
            self->stop();
            if (self->stateChanged) self->stateChanged(QStringLiteral("failed"));
        }
    });
    listener->setNewConnectionHandler([weak, g, address](std::shared_ptr<fw::net::Connection> connection) {
        auto self = weak.lock();
        if (!self || self->generation_ != g) {
            connection->cancel();
            return;
        }
        self->accept(connection, g, address);
    });
    listener->start();
    return true;
}

void LBRemoteHTTP::note(const QString& event) {
    if (refused) refused(event);
}

// Whether a connection from host may be admitted now; on a full listener
// the oldest peer still without a whole head gives up its slot.
bool LBRemoteHTTP::makeRoom(const QString& host) {
    int mine = 0;
    for (const auto& p : peers_) mine += p->address == host ? 1 : 0;
    // Tested before eviction, so an address that already has 8 peers cannot push out another
    // client's.
    if (mine >= kMaxPeersPerAddress) return false;
    if (int(peers_.size()) < kMaxPeers) return true;
    const double now = monotonic();
    std::shared_ptr<LBRemotePeer> oldest;
    for (const auto& p : peers_)
        if (!p->headDone && !p->responding && now - p->acceptedAt >= evictAfterSeconds &&
            (!oldest || p->acceptedAt < oldest->acceptedAt))
            oldest = p;
    // With every slot held by a peer that has its head, is being answered or is still too young,
    // the newcomer is refused.
    if (!oldest) return false;
    close(oldest);
    note(QStringLiteral("refused_slow"));
    return true;
}

void LBRemoteHTTP::accept(const std::shared_ptr<fw::net::Connection>& connection, quint64, const QString& bound) {
    const QString host = connection->remoteHost();
    // The address test precedes makeRoom(), so a host that is refused anyway cannot cost a waiting
    // peer its slot.
    if (host.isEmpty() || !LBRemotePeerAllowed(host, bound)) {
        connection->cancel();
        note(QStringLiteral("refused_peer"));
        return;
    }
    if (!makeRoom(host)) {
        connection->cancel();
        note(QStringLiteral("refused_busy"));
        return;
    }
    auto peer = std::make_shared<LBRemotePeer>();
    peer->connection = connection;
    peer->address = host;
    peer->acceptedAt = monotonic();
    peers_.push_back(peer);
    std::weak_ptr<LBRemoteHTTP> weak = shared_from_this();
    // The peer owns the connection and the connection owns this handler, so a strong pointer in
    // the handler would form a cycle.
    std::weak_ptr<LBRemotePeer> weakPeer = peer;
    connection->setQueue(queue_);
    connection->setStateChangedHandler([weak, weakPeer](fw::net::State state, const fw::Error*) {
        if (state != fw::net::State::Failed && state != fw::net::State::Cancelled) return;
        auto self = weak.lock();
        auto p = weakPeer.lock();
        if (self && p) self->close(p);
    });
    connection->start();
    read(peer, host);
    queue_.after(headSeconds, [weak, weakPeer] {
        auto self = weak.lock();
        auto p = weakPeer.lock();
        if (self && p && !p->finished && !p->headDone && !p->responding) {
            self->close(p);
            self->note(QStringLiteral("refused_slow"));
        }
    });
    queue_.after(admissionSeconds, [weak, weakPeer] {
        auto self = weak.lock();
        auto p = weakPeer.lock();
        if (self && p && !p->finished && !p->responding) {
            self->close(p);
            self->note(QStringLiteral("refused_slow"));
        }
    });
}

// Parses everything gathered so far from the beginning and arms itself again while the request is
// incomplete. Once a reply is due it does not re-arm, which limits a connection to one request.
void LBRemoteHTTP::read(const std::shared_ptr<LBRemotePeer>& peer, const QString& address) {
    std::weak_ptr<LBRemoteHTTP> weak = shared_from_this();
    peer->connection->receive(kReadSize, [weak, peer, address](const QByteArray& data, bool complete,
                                                               const fw::Error* error) {
        auto self = weak.lock();
        if (!self || peer->finished) return;
        peer->bytes.append(data);
        bool whole = false, awaitsContinue = false;
        unsigned status = 0;
        LBRemoteRequest request = LBRemoteParseRequest(peer->bytes, &whole, &status, &awaitsContinue);
        if (status != 0) {
            self->note(QStringLiteral("refused_http"));
            self->send(invalidHTTP(status), peer, false);
            return;
        }
        if (!peer->headDone && peer->bytes.contains("\r\n\r\n")) peer->headDone = true;
        if (awaitsContinue && !peer->continued) {
            // The client holds its body back until it hears from us.
            peer->continued = true;
            peer->connection->send(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"), [weak, peer](const fw::Error* error) {
                auto server = weak.lock();
                if (server && error && !peer->finished) server->close(peer);
            });
        }
        if (whole) {
            // Host has to name the served origin exactly, so a request under another host name is
            // turned away even if that name resolves here. Origin is compared only when sent,
            // because curl and a plain page load omit it.
            const QVariantMap headers = request.value("headers").toMap();
            const QString scheme = self->origin_.startsWith("https://") ? "https://" : "http://";
            const QString expected = scheme + headers.value("host").toString();
            if (expected != self->origin_ ||
                (headers.contains("origin") && headers.value("origin").toString() != self->origin_)) {
                self->note(QStringLiteral("refused_origin"));
                self->send(LBRemoteResponse(403, {{"error", QVariantMap{{"code", "origin_rejected"},
                                                                        {"message", QStringLiteral("请使用电脑显示的访问地址")}}}}),
                           peer, false);
                return;
            }
            self->dispatch(peer, request, address);
            return;
        }
        // Checked after parsing, so a client that closes its sending side together with its last
        // bytes still gets its answer.
        if (complete || error) {
            self->close(peer);
            return;
        }
        self->read(peer, address);
    });
}

void LBRemoteHTTP::dispatch(const std::shared_ptr<LBRemotePeer>& peer, LBRemoteRequest request,
                            const QString& address) {
    request.insert("peer", address);
    const bool head = request.value("method").toString() == QLatin1String("HEAD");
    if (asyncHandler) {
        // The reply may come later and from another thread. post brings it back to the queue,
        // where peer state may be touched, and comparing g drops a reply meant for a run that has
        // since been stopped.
        const quint64 g = generation_;
        auto self = shared_from_this();
        auto post = queue_.poster();
        asyncHandler(request, [self, peer, g, head, post](const LBRemoteReply& reply) {
            post([self, peer, g, head, reply] {
                if (self->generation_ == g && !peer->finished) self->send(reply, peer, head);
            });
        });
    } else if (handler) {
        send(handler(request), peer, head);
    } else {
        send(LBRemoteResponse(503, {{"error", QVariantMap{{"code", "unavailable"}, {"message", QStringLiteral("服务未就绪")}}}}),
             peer, head);
    }
}

// Sends the head, with the body attached when the reply is held in memory. For a file the head
// goes alone and sendFileChunk() follows once it is out. HEAD gets the same Content-Length but no
// content.
void LBRemoteHTTP::send(const LBRemoteReply& reply, const std::shared_ptr<LBRemotePeer>& peer, bool headOnly) {
    if (peer->finished) return;
    const QByteArray body = reply.value("body").toByteArray();
    quint64 length = quint64(body.size());
    const bool isFile = reply.contains("filePath");
    if (isFile) {
        // The checks run on the opened descriptor, not on the path, so the file examined is the
        // one sent. A directory or a failed open becomes a 404, whose record has no filePath and
        // so ends the recursion.
        const int fd = fw::Files::openNoFollow(reply.value("filePath").toString(), O_RDONLY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
            if (fd >= 0) ::close(fd);
            send(LBRemoteResponse(404, {{"error", QStringLiteral("文件已不存在或暂不可读取")}}), peer, headOnly);
            return;
        }
        peer->file = fd;
        peer->remaining = quint64(st.st_size);
        length = peer->remaining;
    }
    peer->responding = true;
    armSendTimeout(peer);

    QString head = QStringLiteral("HTTP/1.1 %1 Response\r\n").arg(reply.value("status").toInt());
    const QString type = reply.value("type").toString();
    head += QStringLiteral("Content-Type: %1\r\n").arg(type.isEmpty() ? QStringLiteral("application/octet-stream") : type);
    head += QStringLiteral("Content-Length: %1\r\n").arg(length);
    head += QStringLiteral(
        "Connection: close\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "X-Frame-Options: DENY\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Permissions-Policy: camera=(), microphone=(), geolocation=()\r\n"
        "Content-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-eval'; worker-src 'self' blob:; "
        "font-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
        "frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n");
    const QVariantMap extra = reply.value("headers").toMap();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        // A value may not start a new header line.
        QString value = it.value().toString();
        // Both characters go, so "a\r\nX: b" becomes "aX: b" on the same line. Header names are
        // written as given.
        value.remove(QLatin1Char('\r'));
        value.remove(QLatin1Char('\n'));
        head += QStringLiteral("%1: %2\r\n").arg(it.key(), value);
    }
    head += QStringLiteral("\r\n");
    QByteArray message = head.toUtf8();
    if (!headOnly && !isFile) message += body;

    std::weak_ptr<LBRemoteHTTP> weak = shared_from_this();
    peer->connection->send(message, [weak, peer, headOnly, isFile](const fw::Error* error) {
        auto self = weak.lock();
        if (!self || peer->finished) return;
        if (error || headOnly || !isFile)
            self->close(peer);
        else
            self->sendFileChunk(peer);
    });
}

// Continues from its own completion callback, so one chunk is read at a time. A 600000-byte file
// goes out as 262144, 262144 and 75712 bytes; then remaining is 0 and the connection closes.
void LBRemoteHTTP::sendFileChunk(const std::shared_ptr<LBRemotePeer>& peer) {
    if (peer->finished) return;
    if (peer->remaining == 0) {
        close(peer);
        return;
    }
    const qint64 want = qint64(std::min<quint64>(peer->remaining, quint64(kChunkSize)));
    QByteArray chunk(want, Qt::Uninitialized);
    ssize_t got;
    do {
        got = ::read(peer->file, chunk.data(), size_t(want));
    } while (got < 0 && errno == EINTR);
    // The file became shorter or could not be read. Content-Length is already out, so the early
    // close tells the client that the content is incomplete.
    if (got <= 0) {
        close(peer);
        return;
    }
    chunk.truncate(got);
    peer->remaining -= quint64(got);
    armSendTimeout(peer);
    std::weak_ptr<LBRemoteHTTP> weak = shared_from_this();
    peer->connection->send(chunk, [weak, peer](const fw::Error* error) {
        auto self = weak.lock();
        if (!self || peer->finished) return;
        if (error)
            self->close(peer);
        else
            self->sendFileChunk(peer);
    });
}

void LBRemoteHTTP::armSendTimeout(const std::shared_ptr<LBRemotePeer>& peer) {
    // An older timer finds a different number and does nothing. The limit thus applies to each
    // single send, not to a whole download.
    const quint64 arming = ++peer->sendArming;
    std::weak_ptr<LBRemoteHTTP> weak = shared_from_this();
    std::weak_ptr<LBRemotePeer> weakPeer = peer;
    queue_.after(sendTimeoutSeconds, [weak, weakPeer, arming] {
        auto self = weak.lock();
        auto p = weakPeer.lock();
        if (self && p && p->sendArming == arming) self->close(p);
    });
}

// Ends a connection once; later calls return at the finished test. peer must not refer to an
// element of peers_ itself, because the erase moves those elements; makeRoom() and stop() pass
// copies.
void LBRemoteHTTP::close(const std::shared_ptr<LBRemotePeer>& peer) {
    if (peer->finished) return;
    peer->finished = true;
    ++peer->sendArming;
    if (peer->file >= 0) ::close(peer->file);
    peer->file = -1;
    // Cleared before cancel(), so that the cancellation does not come back here through the state
    // handler.
    peer->connection->setStateChangedHandler(nullptr);
    peer->connection->cancel();
    std::erase(peers_, peer);
}

void LBRemoteHTTP::stop() {
    // Callbacks and async replies of this run no longer match after this. stateChanged is not
    // called, so the caller records the stop itself.
    ++generation_;
    if (listener_) {
        listener_->setNewConnectionHandler(nullptr);
        listener_->setStateChangedHandler(nullptr);
        listener_->cancel();
        listener_.reset();
    }
    auto copy = peers_;
    for (auto& peer : copy) close(peer);
}

}  // namespace lb
