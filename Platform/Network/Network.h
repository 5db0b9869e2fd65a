#pragma once
// Our stand-in for the Network framework's listener and connections: TCP on
// POSIX sockets, optionally wrapped in TLS (OpenSSL). Every event and every
// completion is delivered on the owner's dispatch queue; the blocking socket
// work happens on threads of this layer, so the owner's queue never waits.
//
// - Listener: bound to one IPv4 address and port; reports Ready or Failed
//   and hands each accepted connection to its new-connection handler.
// - Connection: one receive or send at a time in the order they were asked
//   for (like a connection's FIFO); cancel() ends the pending operations
//   and reports Cancelled.
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace fw::net {

inline const QString kErrorDomain = QStringLiteral("Network");

// A server identity: a certificate and its private key, both DER (the key
// as PKCS#8 or as a raw EC private key).
struct TlsIdentity {
    QByteArray certificateDer;
    QByteArray privateKeyDer;
};

struct Parameters {
    QString host;                         // dotted IPv4 address to bind
    quint16 port = 0;                     // 0 picks a free port
    std::optional<TlsIdentity> tls;       // none: plain TCP
    QString minimumTlsVersion = QStringLiteral("1.2");
    QStringList applicationProtocols;     // ALPN, e.g. "http/1.1"
};

enum class State { Setup, Ready, Failed, Cancelled };

class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The peer's address as dotted IPv4 text ("" when it has none) and port.
    QString remoteHost() const;
    quint16 remotePort() const;

    // Queue that receives the state and completion callbacks. Must be set
    // before start().
    void setQueue(DispatchQueue& queue);
    void setStateChangedHandler(std::function<void(State, const Error*)> handler);
    // Runs the TLS handshake when there is one, then reports Ready.
    void start();
    // One receive of 1..maximum bytes. complete is true at the end of the
    // stream; error is set when the connection failed or was cancelled.
    void receive(size_t maximum, std::function<void(const QByteArray& data, bool complete, const Error* error)> done);
    // Sends all of data; the completion tells whether it went out.
    void send(const QByteArray& data, std::function<void(const Error* error)> done);
    // Ends the connection; pending operations complete with an error.
    void cancel();

    struct State_;
    explicit Connection(std::shared_ptr<State_> state);

private:
    std::shared_ptr<State_> d_;
};

class Listener {
public:
    // Checks the parameters (the TLS identity included); nothing is bound yet.
    static std::shared_ptr<Listener> create(const Parameters& parameters, Error* error = nullptr);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setQueue(DispatchQueue& queue);
    void setStateChangedHandler(std::function<void(State, const Error*)> handler);
    void setNewConnectionHandler(std::function<void(std::shared_ptr<Connection>)> handler);
    // Binds and listens; Ready or Failed arrives on the queue.
    void start();
    // Stops accepting; no handler runs after cancel() returns on the queue.
    void cancel();
    // The bound port (after Ready), useful when the parameters asked for 0.
    quint16 port() const;

    struct Impl;
    explicit Listener(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> d_;
};

}  // namespace fw::net
