#pragma once
// The small HTTP/1.1 server under remote access: one listener on one IPv4
// address and port, one request per connection, replies with a fixed head
// of security headers, file replies streamed in chunks, no keep-alive.
// Everything runs on the serial queue given at creation.
#include "App/Remote/LBRemoteRequest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Network/Network.h"

#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace lb {

inline const QString kRemoteErrorDomain = QStringLiteral("Lumbra.Remote");

bool LBRemoteIPv4(const QVariant& value, quint32* address = nullptr);
bool LBRemotePrivateIPv4(const QString& text);
bool LBRemotePeerAllowed(const QString& peer, const QString& bound);

struct LBRemotePeer;

class LBRemoteHTTP : public std::enable_shared_from_this<LBRemoteHTTP> {
public:
    using Handler = std::function<LBRemoteReply(const LBRemoteRequest&)>;
    using AsyncHandler = std::function<void(const LBRemoteRequest&, std::function<void(const LBRemoteReply&)>)>;

    static constexpr int kMaxPeers = 16;
    // One client address holds at most half of the slots, so one host on
    // the network cannot fill the listener by itself.
    static constexpr int kMaxPeersPerAddress = 8;
    static constexpr int kReadSize = 4096;
    static constexpr qint64 kChunkSize = 262144;

    static std::shared_ptr<LBRemoteHTTP> create(fw::DispatchQueue& queue);
    ~LBRemoteHTTP();

    // Queue only.
    bool startAddress(const QString& address, unsigned port, fw::Error* error = nullptr);
    void stop();

    Handler handler;
    AsyncHandler asyncHandler;
    std::function<void(const QString& state)> stateChanged;
    // What the listener turned away before any callback saw a request:
    // "refused_peer", "refused_busy", "refused_slow", "refused_http",
    // "refused_origin". For the audit log; runs on the queue.
    std::function<void(const QString& event)> refused;
    std::optional<fw::net::TlsIdentity> tlsIdentity;

    QString origin() const { return origin_; }
    quint64 generation() const { return generation_; }
    int peerCount() const { return int(peers_.size()); }

    // Time limits; tests shorten them. A head must be whole within
    // headSeconds, the whole request within admissionSeconds. A new client
    // on a full listener takes the slot of the oldest peer whose head is
    // still missing after evictAfterSeconds, so silent clients cannot keep
    // the slots.
    double headSeconds = 5;
    double admissionSeconds = 10;
    double evictAfterSeconds = 1;
    double sendTimeoutSeconds = 120;

    void close(const std::shared_ptr<LBRemotePeer>& peer);

private:
    explicit LBRemoteHTTP(fw::DispatchQueue& queue) : queue_(queue) {}
    void accept(const std::shared_ptr<fw::net::Connection>& connection, quint64 generation, const QString& bound);
    void read(const std::shared_ptr<LBRemotePeer>& peer, const QString& address);
    void dispatch(const std::shared_ptr<LBRemotePeer>& peer, LBRemoteRequest request, const QString& address);
    void send(const LBRemoteReply& reply, const std::shared_ptr<LBRemotePeer>& peer, bool headOnly);
    void sendFileChunk(const std::shared_ptr<LBRemotePeer>& peer);
    void armSendTimeout(const std::shared_ptr<LBRemotePeer>& peer);
    void note(const QString& event);
    bool makeRoom(const QString& host);

    fw::DispatchQueue& queue_;
    std::shared_ptr<fw::net::Listener> listener_;
    std::vector<std::shared_ptr<LBRemotePeer>> peers_;
    quint64 generation_ = 0;
    QString origin_;
};

}  // namespace lb
