/*
 * Finds out whether host names resolve and remembers the answers by lower-case name for the life
 * of the process. A look-up runs on a shared background queue, while both tables are touched on
 * the main thread and so need no lock. Its result returns to the main queue, is stored, and is
 * then handed to everyone waiting for that host.
 */
#include "App/Home/FWKHostCheck.h"

#include "Platform/Foundation/Dispatch.h"

#include <QHash>
#include <QPointer>

#include <vector>

#include <netdb.h>
#include <sys/socket.h>

namespace {

QHash<QString, FWKHostState>& answers() {
    static QHash<QString, FWKHostState> known;
    return known;
}

struct Waiter {
    QPointer<QObject> guard;
    // Tells a waiter that never had a context from one whose context has been destroyed: the guard
    // is null in both cases, but only the second must not be called.
    bool hadContext = false;
    std::function<void(FWKHostState)> done;
};

// Look-ups still running, by host, with everyone waiting for the answer: a
// second ask for the same host joins the first instead of holding another
// worker of the shared queue on the resolver. Main thread only.
QHash<QString, std::vector<Waiter>>& running() {
    static QHash<QString, std::vector<Waiter>> pending;
    return pending;
}

bool systemResolves(const QByteArray& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.constData(), nullptr, &hints, &list);
    if (list) ::freeaddrinfo(list);
    return status == 0;
}

}  // namespace

// A test program links a resolver of its own (tests/support); the app
// links none and asks getaddrinfo.
std::function<bool(const QByteArray&)> FWKHostTestResolver() __attribute__((weak));

namespace {

std::function<bool(const QByteArray&)> resolver() {
    // A weak symbol has a null address when nothing defines it, so it is tested before the call.
    // An empty function from it falls through to getaddrinfo.
    if (FWKHostTestResolver)
        if (std::function<bool(const QByteArray&)> seam = FWKHostTestResolver()) return seam;
    return systemResolves;
}

}  // namespace

FWKHostState FWKHostStateOf(const QString& host) {
    if (host.isEmpty()) return FWKHostState::Resolves;
    return answers().value(host.toLower(), FWKHostState::Unknown);
}

void FWKCheckHost(const QString& host, QObject* context, std::function<void(FWKHostState)> done) {
    const QString key = host.toLower();
    if (key.isEmpty()) {
        if (done) done(FWKHostState::Resolves);
        return;
    }
    const auto joined = running().find(key);
    if (joined != running().end()) {
        joined->push_back({QPointer<QObject>(context), context != nullptr, std::move(done)});
        return;
    }
    // Only running look-ups are joined. A stored answer does not prevent a new look-up, so asking
    // again refreshes it.
    running()[key].push_back({QPointer<QObject>(context), context != nullptr, std::move(done)});
    const std::function<bool(const QByteArray&)> resolves = resolver();
    fw::DispatchQueue::global(fw::QoS::Utility).async([key, resolves] {
        const FWKHostState state = resolves(key.toUtf8()) ? FWKHostState::Resolves : FWKHostState::Unresolvable;
        fw::DispatchQueue::main().async([key, state] {
            answers().insert(key, state);
            // The waiters leave the table before the first callback runs, so a callback may ask
            // for the same host again without changing the list being walked.
            const std::vector<Waiter> waiters = running().take(key);
            for (const Waiter& w : waiters)
                if (w.done && (!w.hadContext || w.guard)) w.done(state);
        });
    });
}

bool FWKBrowserProxyConfigured() {
    // A variable holding only white space counts as unset.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        if (!qEnvironmentVariable(name).trimmed().isEmpty()) return true;
    return false;
}

QString FWKHostUnavailableText(const QString& host) {
    return QStringLiteral("本机无法解析 %1（未联网或地址无效）").arg(host);
}
