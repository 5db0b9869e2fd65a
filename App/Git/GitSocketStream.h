#pragma once
// The plain socket stream under every git transport (git://, http:// and,
// beneath the library's TLS layer, https://). It bounds the connection to
// 15 s and every wait for the server to 30 s, and it notices the running
// operation's cancel flag while it waits, so a silent server can neither
// hang the git queue nor outlast a cancel.

#include <QString>

namespace fwk {

class FWKGitService;

namespace git {

// Registers the stream with the library (once per process).
void RegisterSocketStream();

// Time limits in milliseconds; tests shorten them.
void SetNetworkTimeouts(int connectMs, int serverMs);

// Why a stream of this thread's running operation gave up (a time limit or
// a cancel), "" otherwise. The TLS layer replaces the library's message
// with a generic one, so result translation asks here first.
QString StreamFailure();

// Marks the service whose operation runs on this thread, for the cancel
// flag; streams opened outside a scope only obey the time limits.
class NetworkScope {
public:
    explicit NetworkScope(FWKGitService* service);
    ~NetworkScope();
    NetworkScope(const NetworkScope&) = delete;
    NetworkScope& operator=(const NetworkScope&) = delete;

private:
    FWKGitService* previous_;
};

}  // namespace git
}  // namespace fwk
