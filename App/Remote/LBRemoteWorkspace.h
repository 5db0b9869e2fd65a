#pragma once
// Runs what a paired browser asks of the phone as jobs: the job table, the
// confirmation protocol (a fresh nonce and 120 seconds per changing step),
// cancelling, revoking a device, stopping, short-lived download links, and
// Clean, which scrubs suspected credentials from what the browser is shown.
// Every operation runs on the remote service's queue.
#include "App/Remote/LBRemoteRequest.h"
#include "Platform/Foundation/Dispatch.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace lb {

using LBRemoteJob = QVariantMap;

// A cleaned copy: credential-looking texts replaced, secret-named keys dropped.
QVariant Clean(const QVariant& value);

class LBRemoteWorkspace {
public:
    using Step = std::function<void()>;

    explicit LBRemoteWorkspace(fw::DispatchQueue& queue);

    QVariantMap submit(const QVariantMap& body, const QString& device);
    QVariantMap job(const QString& id, const QString& device);
    QVariantMap confirm(const QString& id, const QString& nonce, bool accepted, const QString& device);
    QVariantMap cancel(const QString& id, const QString& device);
    void await(const QString& id, const QVariantMap& summary, Step execute);
    void finish(const QString& id, const std::optional<QVariant>& result, const std::optional<QString>& error);
    // No device: every device.
    void revoke(const std::optional<QString>& device);
    void stop();
    QVariantMap registerDownload(const QString& path, const std::optional<QString>& name, const QString& device);
    LBRemoteReply download(const QString& id, const QString& device);

    // A job record as stored (tests and handlers); nothing when unknown.
    std::optional<LBRemoteJob> record(const QString& id) const;
    // Adds a job in the "running" state for a device (what submission does).
    QString add(const QString& action, const QString& projectID, const QVariantMap& request, const QString& device);
    quint64 generation() const { return generation_; }
    QVariantMap& owners() { return owners_; }
    QVariantMap& uploads() { return uploads_; }

    // What the rest of the app provides; each may be left empty.
    std::function<QVariantMap(const QVariantMap& body, const QString& device)> submitter;  // browser actions
    std::function<void(const QVariantMap& owner, std::function<void(const QVariantMap&)> done)> cancelBuild;  // main queue
    std::function<void(const QString& jobID)> stopRun;       // AI run or toolbox of a job, main queue
    std::function<void(const std::optional<QString>& device)> revokeDevice;  // terminals and plugin bindings
    // The internal projects ({"id", "name", "root"}), read on the main queue.
    std::function<QVariantList()> projectList;
    std::function<double()> now;

private:
    QVariantMap view(const LBRemoteJob& job) const;
    void start(const QString& id, const QVariantList& projects);

    fw::DispatchQueue& queue_;
    QVariantMap jobs_;
    QVariantMap owners_;
    QMap<QString, Step> decisions_;
    QVariantMap downloads_;
    QVariantMap uploads_;
    quint64 generation_ = 0;
};

}  // namespace lb
