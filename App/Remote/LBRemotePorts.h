#pragma once
// The ports of the remote-access listeners, the browser's and the WebDAV
// one: each a setting with its default. The remote service listens on
// them; the sandbox keeps the guest away from them on the loopback.

#include "Platform/Foundation/Defaults.h"

#include <QString>

namespace lb {

inline constexpr unsigned kRemoteDefaultPort = 8787;
inline constexpr unsigned kRemoteDefaultDAVPort = 8788;

inline QString RemotePortKey() { return QStringLiteral("LumbraRemotePort"); }
inline QString RemoteDAVPortKey() { return QStringLiteral("LumbraRemoteDAVPort"); }

// The port the user set, else the default.
inline unsigned RemoteStoredPort(const QString& key, unsigned fallback) {
    const qint64 v = fw::Defaults::standard().integer(key);
    return v == 0 ? fallback : unsigned(v);
}
inline unsigned RemotePort() { return RemoteStoredPort(RemotePortKey(), kRemoteDefaultPort); }
inline unsigned RemoteDAVPort() { return RemoteStoredPort(RemoteDAVPortKey(), kRemoteDefaultDAVPort); }

}  // namespace lb
