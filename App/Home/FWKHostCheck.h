#pragma once
// Whether a host name resolves on this machine. The settings pages ask it
// before they offer a link or a service on another host: an address that
// cannot be resolved here can only fail, so its row says why instead.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

enum class FWKHostState { Unknown, Resolves, Unresolvable };

// The last answer for the host, Unknown until a look-up has ended; a URL
// without a host (another scheme) always Resolves. Main thread only.
FWKHostState FWKHostStateOf(const QString& host);
// Looks the host up off the main thread and keeps the answer; `done` runs
// on the main thread with it, unless `context` has gone meanwhile. Asks for
// a host whose look-up still runs wait for that one. Main thread only.
void FWKCheckHost(const QString& host, QObject* context, std::function<void(FWKHostState)> done);
// Replaces the resolver the look-ups run (off the main thread); an empty
// one restores getaddrinfo. Linked only into test programs.
void FWKSetHostResolver(std::function<bool(const QByteArray& host)> resolves);
// Whether the environment names a proxy (http_proxy, https_proxy or
// all_proxy, in either case). The system browser then lets the proxy
// resolve names, so a host this machine cannot resolve may still load.
bool FWKBrowserProxyConfigured();
// Why a host that cannot be resolved is not offered.
QString FWKHostUnavailableText(const QString& host);
