#pragma once
// The public-address guard of every request the agent's tools make (web
// tools, downloads, the read-only browser) and the one blocking transfer
// they share.
//
// Addresses are judged where the connection is made: the HTTP client asks
// the guard about each address it is about to connect to (and about the
// peer of a reused connection), so the address that was checked is the one
// that is reached and a name cannot resolve differently a second time.
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/HttpClient.h"

#include <QHostAddress>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace hvai {

// Whether an address is a public unicast address: refuses loopback,
// private, link-local, shared (100.64.0.0/10), multicast, documentation,
// benchmark and other reserved ranges of IPv4 and IPv6, and judges IPv6
// forms that embed an IPv4 address (mapped, compatible, NAT64, 6to4) by the
// embedded address.
bool PublicAddress(const QHostAddress& address);
// The same for numeric text ("127.0.0.1", "::1"); false for anything else.
bool PublicAddressText(const QString& address);

// Tests reach loopback servers by replacing the address rule (also for
// literal hosts in URLs), allowing any port and trusting their own CA. The
// setter exists only in test programs (tests/support): the app cannot
// widen the rule.
struct HVAIWebNetworkForTesting {
    std::function<bool(const QString& address, int port)> allowAddress;
    bool anyPort = false;
    QString extraCAFile;
};
void HVAISetWebNetworkForTesting(std::optional<HVAIWebNetworkForTesting> seam);
std::optional<HVAIWebNetworkForTesting> HVAIWebNetworkSeam();
// The rule applied when connecting.
bool HVAIAddressAllowed(const QString& address, int port);
// A request with the guard's address rule (and the test CA) applied.
void HVAIGuardRequest(fw::HttpRequest& request);

// One blocking request: the caller's thread waits (at most `wait` seconds)
// while the client's callbacks run on a serial queue of their own. The
// rules record the first failure; the transfer keeps it.
class HVAIGuardedTransfer {
public:
    struct Rules {
        double wait = 26;
        qint64 maxBytes = 2097152;
        // Return true to follow `next`; false with *failure set to stop.
        std::function<bool(const fw::HttpResponse& redirect, fw::HttpRequest& next, fw::Error* failure)> redirect;
        // Return true to receive the body; false with *failure set to stop.
        std::function<bool(const fw::HttpResponse& response, fw::Error* failure)> response;
        fw::Error overLimit;     // the body passed maxBytes (or the transfer was cancelled)
        fw::Error timedOut;      // the wait ran out
        fw::Error transport;     // the transfer ended with an error and nothing was recorded
        fw::Error refused;       // every address was refused or the name did not resolve
    };

    HVAIGuardedTransfer();
    ~HVAIGuardedTransfer();
    HVAIGuardedTransfer(const HVAIGuardedTransfer&) = delete;
    HVAIGuardedTransfer& operator=(const HVAIGuardedTransfer&) = delete;

    std::optional<QByteArray> run(fw::HttpRequest request, const Rules& rules, fw::Error* error);
    // From any thread: stops the transfer in flight and every later one.
    void cancel();
    bool cancelled() const { return cancelled_->load(); }
    // The last response head received (the final one after redirects).
    std::optional<fw::HttpResponse> lastResponse() const;

private:
    struct State;
    mutable std::mutex lock_;
    std::shared_ptr<State> state_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace hvai
