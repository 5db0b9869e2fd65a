#pragma once
// The executor of the agent's project tools for one project and one AI
// session. A call goes through two halves: prepare() turns it into a frozen
// plan under replay protection (what the user previews and approves), and
// execute() re-checks that plan against the project as it is now, records
// the start of an approved change in the session's ledger, carries out the
// tool and closes the plan with an audit entry. File changes are written as
// transactions with a backup record and can be undone.
//
// The tables (plans, proposals, ledger, seen) are touched only on the
// shared serial git queue; public asynchronous operations freeze their
// arguments on the caller's thread and hop there, and every completion
// arrives on the main queue. Asynchronous operations keep the toolbox alive
// while they run, so a toolbox that uses them must be owned by a shared_ptr.
#include "Platform/Foundation/Error.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace fw {
class Progress;
}
namespace fwk {
class FWKGitService;
}

namespace hvai {

class HVAIDownload;

inline const QString kPatchErrorDomain = QStringLiteral("Lumbra.Patch");
inline const QString kPatchRecoveryKey = QStringLiteral("HVAIPatchRecovery");

// {path, before, after, hash, kind, exists, afterExists, line}.
using HVAIFileEdit = QVariantMap;
// The frozen record the user approves (id, request, project, session,
// expires, approval, critical, summary and per tool edits, gitState, ...).
using HVAIToolPlan = QVariantMap;

using HVAIToolCompletion = std::function<void(std::optional<QVariantMap> result, fw::Error error)>;
// The editor's build tools: called on the main queue with the tool name and
// its arguments; the reply may come from any thread, once.
using HVAIToolBridgeReply = std::function<void(std::optional<QVariantMap> result, fw::Error error)>;
using HVAIToolBridge = std::function<void(const QString& tool, const QVariantMap& arguments, HVAIToolBridgeReply reply)>;

// Whether the tool needs the user's approval / is shown as critical.
bool IsWrite(const QString& tool);
bool IsCritical(const QString& tool);
// A deep copy through a JSON round trip; nothing for values JSON cannot hold.
std::optional<QVariant> Immutable(const QVariant& value);
// The toolbox's single reader of project text: at most 512 KiB, UTF-8,
// free of credentials.
std::optional<QString> ReadText(const QString& path, fw::Error* error = nullptr);
// Occurrences (start offsets) of needle in text, overlapping ones counted,
// at most 20; *truncated tells whether more exist.
QList<qsizetype> PatchMatches(const QString& text, const QString& needle, bool* truncated = nullptr);
// Hands (result, error) to the block on the main queue, always later.
void Complete(const HVAIToolCompletion& completion, std::optional<QVariantMap> result, fw::Error error);

class HVAIToolbox : public std::enable_shared_from_this<HVAIToolbox> {
public:
    HVAIToolbox(const QString& root, const QString& projectID, const QString& sessionID);
    virtual ~HVAIToolbox();
    HVAIToolbox(const HVAIToolbox&) = delete;
    HVAIToolbox& operator=(const HVAIToolbox&) = delete;

    // The 28 project tool schemas, built once and shared.
    static const QVariantList& schemas();
    // The eleven project tools that write nothing (offered in ask mode).
    static const QStringList& readOnlyToolNames();

    // ---- requests and listing
    bool validRequest(const QVariant& request, fw::Error* error = nullptr) const;
    std::optional<QStringList> files(const QString& path, fw::Error* error = nullptr) const;

    // ---- patches, fingerprints, plans (git queue, under the project lock)
    std::optional<QVariantList> patchEdits(const QVariant& edits, fw::Error* error = nullptr) const;
    QVariantMap gitFingerprint(const QVariantMap& status) const;
    std::optional<HVAIToolPlan> newPlan(const QVariantMap& request, fw::Error* error = nullptr);

    // ---- preparation
    void prepare(const QVariant& request, HVAIToolCompletion completion);
    void selectEdits(const QVariantList& selection, const QVariant& plan, HVAIToolCompletion completion);
    void prepareImportedTexts(const QVariant& items, const QString& destination, HVAIToolCompletion completion);
    bool validatePlan(const QVariant& plan, fw::Error* error = nullptr) const;

    // ---- ledger and audit
    bool saveLedger(fw::Error* error = nullptr);
    void audit(const QVariantMap& plan, const QString& status);
    void finishPlan(const QVariantMap& plan, std::optional<QVariantMap> result, fw::Error error,
                    HVAIToolCompletion completion);
    // "project-full", "session-build", "read-only"; anything else counts as
    // "explicit-preview". Serves exactly the next execute().
    void setApprovalContext(const QString& context);

    // ---- transactional edits (git queue, under the project lock)
    bool validateEdits(const QVariantList& edits, fw::Error* error = nullptr) const;
    bool writeEdit(const QVariantMap& record, bool restore, fw::Error* error = nullptr) const;
    std::optional<QVariantMap> applyEdits(const QVariantList& edits, fw::Error* error = nullptr);

    // ---- reads, downloads, extraction
    std::optional<QVariantMap> performRead(const QString& tool, const QVariantMap& args, fw::Error* error = nullptr);
    std::optional<QVariantMap> performDownload(const QVariantMap& plan, fw::Error* error = nullptr);
    std::optional<QVariantMap> performExtraction(const QVariantMap& plan, fw::Error* error = nullptr);

    // ---- execution, undo, cancel
    void execute(const QVariant& plan, bool approved, HVAIToolCompletion completion);
    void undo(HVAIToolCompletion completion);
    // Finishes or rolls back a change set (or an undo) that the end of a
    // process cut off; runs at the start of every execution and undo.
    void recoverInterruptedTransactions();
    // One-way: stops listing, preparation, execution, a running download,
    // extraction, push or pull.
    void cancel();

    // ---- fields
    const QString& root() const { return root_; }
    const QString& projectID() const { return projectID_; }
    const QString& sessionID() const { return sessionID_; }
    const QString& privateRoot() const { return privateRoot_; }
    bool cancelled() const { return cancelled_.load(); }
    void setBridge(HVAIToolBridge bridge);
    HVAIToolBridge bridge() const;
    fwk::FWKGitService& git() const { return *git_; }
    // Snapshots of the tables, for owners that show them (and for tests).
    QVariantMap ledger() const;
    QMap<QString, HVAIToolPlan> plans() const;
    QMap<QString, QVariantMap> proposals() const;

    // Test seams: a hook run between the writes of a transaction (step
    // counts up from 0), and the clock used for plan expiry. Only test
    // programs link them (tests/support).
    static void setTransactionHookForTesting(std::function<void(int step)> hook);
    static void setClockForTesting(std::function<double()> now);
    static double Now();

protected:
    std::optional<HVAIToolPlan> newPlanUnlocked(const QVariantMap& request, fw::Error* error);
    std::optional<QVariantMap> runTool(const QVariantMap& plan, fw::Error* error);
    void executeOnQueue(const QVariantMap& plan, bool approved, const QString& context, HVAIToolCompletion completion);
    void undoOnQueue(HVAIToolCompletion completion);
    void prepareOnQueue(const std::optional<QVariant>& request, HVAIToolCompletion completion);
    bool writeBackup(const QVariantMap& record, const QString& path, fw::Error* error) const;
    void restoreWritten(const QVariantList& written, bool* complete) const;
    QString backupsFolder() const;

    QString root_;
    QString projectID_;
    QString sessionID_;
    QString privateRoot_;
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<fwk::FWKGitService> git_;

    mutable std::mutex fieldsLock_;  // bridge, pending context, running download/extraction, snapshots
    HVAIToolBridge bridge_;
    QString pendingApprovalContext_;
    std::shared_ptr<HVAIDownload> downloader_;
    fw::Progress* extraction_ = nullptr;

    QMap<QString, HVAIToolPlan> plans_;
    QMap<QString, QVariantMap> proposals_;
    QVariantMap ledger_;
    QMap<QString, QString> seen_;
    QMap<QString, QString> approvalContexts_;
};

}  // namespace hvai
