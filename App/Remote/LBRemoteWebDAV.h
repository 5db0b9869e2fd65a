#pragma once
// Answers the WebDAV requests for one shared project folder: "/" is the
// folder. Whatever the project's safe-path rules refuse does not exist over
// WebDAV; writes take the project transaction lock without waiting, keep a
// copy of what they replace or delete in ".tessary-remote-backups", and text
// that looks like a credential is neither served nor accepted.
#include "App/Remote/LBRemoteRequest.h"
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <mutex>
#include <optional>

namespace lb {

class LBRemoteWebDAV {
public:
    LBRemoteWebDAV();

    LBRemoteReply respond(const LBRemoteRequest& request, const QString& root, bool readOnly, const QString& origin);
    std::optional<QString> path(const QString& requestPath, const QString& root, fw::Error* error = nullptr) const;
    QString href(const QString& path, const QString& root, bool directory) const;

    QVariantMap locks() const;
    void setLocks(const QVariantMap& locks);

    // Test seam: the clock, seconds since 1970.
    std::function<double()> now;

private:
    mutable std::recursive_mutex mutex_;
    QVariantMap locks_;
};

// The reply of every WebDAV answer but GET and HEAD.
LBRemoteReply Response(int status, const QString& body = {}, const QVariantMap& headers = {});
QString XML(const QString& text);

}  // namespace lb
