#pragma once
// Runs what a paired browser asks of the phone as jobs: the job table, the
// confirmation protocol (a fresh nonce and 120 seconds per changing step),
// cancelling, revoking a device, stopping, short-lived download links, and
// Clean, which scrubs suspected credentials from what the browser is shown.
// Every operation runs on the remote service's queue.
#include "App/Remote/LBRemoteRequest.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace lb {

using LBRemoteJob = QVariantMap;

// Folders the workspace makes in the app's temporary folder: a project copy
// being exported, the class dump of an uploaded app, an upload being
// received. The storage page offers what a crash left of them for cleaning.
inline const QString kRemoteExportPrefix = QStringLiteral("RemoteExport-");
inline const QString kRemoteClassDumpPrefix = QStringLiteral("RemoteClassDump-");
inline const QString kRemoteInputPrefix = QStringLiteral("RemoteInput-");

// Domain "Lumbra.Remote.Workspace", code 1: every failure a job reports.
fw::Error LBError(const QString& message);
// The app's Documents folder.
QString LBDocs();
// The absolute path of a Documents-relative path, under the remote path
// rules; links and special files on the way are refused.
std::optional<QString> LBFilePath(const QString& relative, bool allowFolders, fw::Error* error);
// Lower-case hex SHA-256 of the file, "missing" when there is none.
std::optional<QString> LBFileDigest(const QString& path, fw::Error* error);

// A cleaned copy: credential-looking texts replaced, secret-named keys dropped.
QVariant Clean(const QVariant& value);

class LBRemoteWorkspace {
public:
    using Step = std::function<void()>;
    // The build queue's error code for a build that stopped on request.
    static constexpr qint64 kBuildCancelledCode = -999;
    static constexpr int kMaxJobsPerDevice = 8;
    static constexpr int kMaxJobs = 24;
    // Staged uploads: eight per device, a total for the listener, bytes per
    // device and in all, and room that must stay free on the disk.
    static constexpr int kMaxUploadsPerDevice = 8;
    static constexpr int kMaxUploads = 24;
    static constexpr quint64 kMaxUploadBytesPerDevice = 1ull << 30;
    static constexpr quint64 kMaxUploadBytes = 2ull << 30;
    static constexpr quint64 kUploadFreeReserve = 512ull << 20;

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
    // A link of 300 seconds to the file; `temporary` names a folder made
    // for this download alone, removed once the link has expired (or its
    // device was revoked, or the workspace stopped).
    QVariantMap registerDownload(const QString& path, const std::optional<QString>& name, const QString& device,
                                 const QString& temporary = {});
    static constexpr double kDownloadSeconds = 300;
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
    std::function<void(const QString& jobID)> stopRun;       // AI run or toolbox of a job, main queue
    std::function<void(const std::optional<QString>& device)> revokeDevice;  // terminals and plugin bindings
    // The internal projects ({"id", "name", "root"}), read on the main queue.
    std::function<QVariantList()> projectList;
    std::function<double()> now;
    // Where file work runs (the shared git queue when empty).
    fw::DispatchQueue* fileQueue = nullptr;
    // The Documents folder imports and the trash go to (LBDocs() when empty).
    QString documents;

    using Completion = std::function<void(const std::optional<QVariant>& result, const std::optional<fw::Error>& error)>;
    // What other subsystems do for a job; each is called on the main thread
    // and answers on any thread. An empty one fails its actions.
    struct Services {
        // The editor's workspace adapter on the owner context of one device
        // and project ("select_project", "build_project", "create_project", ...).
        std::function<void(const QString& ownerKey, const QString& action, const QVariantMap& arguments,
                            Completion done)>
            adapter;
        // {"busy", "log", "buildID", "result"} of the owner's open editor.
        std::function<QVariantMap(const QString& ownerKey)> adapterState;
        // The AI actions ("ai_…") of a job. A run reports into the job
        // through runEvent(), setValue() and await() on the workspace queue.
        std::function<void(LBRemoteWorkspace& workspace, const LBRemoteJob& job, const QString& action,
                           const QVariantMap& arguments, const QString& root, const QString& ownerKey, Completion done)>
            ai;
        // One project tool of the agent's toolbox for a job; a plan that asks
        // for approval waits for the browser's confirmation (await()).
        std::function<void(LBRemoteWorkspace& workspace, const LBRemoteJob& job, const QString& tool,
                           const QVariantMap& arguments, const QString& root, const QString& ownerKey, Completion done)>
            tool;
        // One Linux terminal operation of a session for a device; the
        // runtime checks the session's grant and the device's processes.
        std::function<void(const QString& operation, const QVariantMap& arguments, const QString& sessionID,
                           const QString& device, Completion done)>
            terminal;
        // Stops the terminal processes of a device (every device when empty).
        std::function<void(const QString& device)> revokeTerminals;
        // Whether the project has the session (main thread).
        std::function<bool(const QString& projectID, const QString& sessionID)> sessionExists;
        // Stops the AI run or the toolbox of a cancelled job (main thread).
        std::function<void(const QString& jobID)> stopRun;
    };
    Services services;

    // An AI run's event, appended to its job (at most 80 kept, numbered);
    // text and reasoning accumulate. Workspace queue.
    void runEvent(const QString& id, const QVariantMap& event);
    void setValue(const QString& id, const QString& key, const QVariant& value);
    fw::DispatchQueue& queue() { return queue_; }

    // Runs a job's action (what starting a submitted job does).
    void perform(const LBRemoteJob& job, const QString& action, const QVariantMap& arguments, const QString& root,
                 const QString& ownerKey);

private:
    QVariantMap view(const LBRemoteJob& job) const;
    // Runs a job the browser submitted (and confirmed where it had to):
    // answers what the workspace knows itself, asks for confirmation where
    // a step changes something, and hands the rest on.
    void startJob(const QString& id, const QVariantList& projects);
    fw::DispatchQueue& files();
    // Finishes the job on the workspace queue from any thread.
    void finishFromAnyThread(const QString& id, const std::optional<QVariant>& result, const std::optional<fw::Error>& error);
    // Actions that change nothing in the project (listing, reading,
    // downloads, exports, analyses), on the file queue; `input` is the
    // device's staged upload the action names, if any.
    void runReadingAction(const LBRemoteJob& job, const QString& action, const QVariantMap& arguments, const QString& root,
                          const QString& input);
    // Confirmed changes of project files (save, copy, move, upload, restore,
    // delete, git init and branch) under the project's write lease.
    void runChangingAction(const LBRemoteJob& job, const QString& action, const QVariantMap& arguments, const QString& root);
    // One chunk of a staged upload ("input_chunk").
    void receiveUploadChunk(const LBRemoteJob& job, const QVariantMap& arguments);
    void importProject(const LBRemoteJob& job, const QVariantMap& arguments);
    // Linux terminal operations of a session ("terminal_…").
    void terminal(const LBRemoteJob& job, const QVariantMap& arguments, const QString& root);
    // The standing VUZE grant of one session ("vuze_tool_permission").
    void vuzePermission(const LBRemoteJob& job, const QVariantMap& arguments, const QVariantList& projects,
                        const QString& ownerKey);
    // The file browser over the whole Documents folder ("sandbox_…").
    void documentsAction(const LBRemoteJob& job, const QVariantMap& arguments, const QVariantList& projects);
    void build(const LBRemoteJob& job, const QString& ownerKey);
    void monitor(const QString& id, const QString& ownerKey);
    // Drops expired links and removes their temporary folders.
    void pruneDownloads(bool all = false, const std::optional<QString>& device = std::nullopt);
    void buildEnded(const QString& id, const std::optional<QVariant>& result, const std::optional<fw::Error>& error);

    fw::DispatchQueue& queue_;
    QVariantMap jobs_;
    QVariantMap owners_;
    QMap<QString, Step> decisions_;
    QVariantMap downloads_;
    QVariantMap uploads_;
    quint64 generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lb
