#pragma once
// The git engine of one project folder, over libgit2.
//
// Every repository operation is synchronous and runs on the caller's
// thread; callers submit them to the one serial git queue (queue()) and hop
// back to the main queue themselves. Each operation takes the project
// transaction lease (FWKGitLease) for its duration, refuses to work while
// the project is being built, opens the repository afresh and frees every
// library object before it returns: no handle survives a call.
//
// Failures are fw::Error values of the domain "Holvane.Git", code 1, whose
// message is a complete sentence for the user. Failures of file writes the
// operations perform themselves keep the platform's own error.

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

struct git_repository;
struct git_reference;

namespace fwk {

inline const QString kGitErrorDomain = QStringLiteral("Holvane.Git");
// The git queue's label, which is also the keychain service of credentials.
inline const QString kGitKeychainService = QStringLiteral("com.brantlow.holvane.git");

// Records, as the git pages read them (see FWKGitService.cpp for the keys).
using FWKGitStatus = QVariantMap;
using FWKGitRestorePreview = QVariantMap;
using FWKGitRevisionRestorePreview = QVariantMap;
using FWKGitArchiveResult = QVariantMap;
using FWKGitBranch = QVariantMap;
using FWKGitConflict = QVariantMap;

class FWKGitService {
public:
    using ProgressBlock = std::function<void(const QString& text, double fraction)>;
    using RepoBlock = std::function<bool(git_repository* repo, fw::Error* error)>;

    // Binds to a copy of root (which need not exist yet, as for a clone).
    // The first service of the process initialises the library.
    explicit FWKGitService(const QString& root);

    // The one serial queue of all repository work in the app.
    static fw::DispatchQueue& queue();

    const QString& root() const { return root_; }

    bool cancelled() const { return cancelled_.load(); }
    void setCancelled(bool value) { cancelled_.store(value); }
    ProgressBlock progress() const;
    void setProgress(ProgressBlock block);
    QString pushRejection() const;
    void setPushRejection(const QString& value);
    QString transportOrigin() const;
    void setTransportOrigin(const QString& value);
    unsigned authAttempts() const { return authAttempts_.load(); }
    void setAuthAttempts(unsigned value) { authAttempts_.store(value); }
    double lastProgress() const { return lastProgress_; }
    void setLastProgress(double value) { lastProgress_ = value; }

    // Opens the project's repository under the lease and runs block with it.
    bool withRepo(const RepoBlock& block, fw::Error* error);

    // ---- creating a repository
    bool initialize(fw::Error* error);

    // ---- status, staging, commits, history, diffs
    std::optional<FWKGitStatus> status(fw::Error* error);
    bool stage(const QStringList& paths, bool remove, fw::Error* error);
    // The new commit's id, or empty with the error.
    QString commit(const QString& message, const QString& name, const QString& email, fw::Error* error);
    std::optional<QVariantList> history(fw::Error* error);
    // path empty: the whole project; revision empty: HEAD.
    std::optional<QString> patch(const QString& path, const QString& revision, bool staged, bool reverse,
                                 fw::Error* error);
    std::optional<QString> diff(const QString& path, const QString& revision, bool staged, fw::Error* error);

    // ---- restore preview, apply, undo
    std::optional<FWKGitRestorePreview> restorePreview(const QString& path, const QString& revision,
                                                       fw::Error* error);
    std::optional<FWKGitRevisionRestorePreview> revisionRestorePreview(const QString& revision, fw::Error* error);
    bool applyRestore(const QVariantMap& preview, fw::Error* error);
    bool applyRevisionRestore(const QVariantMap& preview, fw::Error* error);
    bool undoRestore(fw::Error* error);

    // ---- archive and checkpoint commits
    std::optional<FWKGitArchiveResult> archive(const QString& message, bool protection, const QString& name,
                                               const QString& email, fw::Error* error);
    std::optional<QString> checkpoint(const QString& message, fw::Error* error);

    // ---- automatic upload of an archive commit: {"push": outcome text,
    // "detail": error text (failures only)}; never fails as a call.
    QVariantMap pushArchive(const QString& commitID, bool foreground);

    // ---- network operations and clone ("fetch", "pull", "push", "sync")
    bool network(const QString& operation, const QString& name, const QString& email, fw::Error* error);
    bool cloneURL(const QString& url, fw::Error* error);

    // ---- branches, remotes, merges, conflicts
    std::optional<QVariantList> branches(fw::Error* error);
    bool clean(git_repository* repo, fw::Error* error);
    // action: "create", "track", "delete", anything else switches.
    bool branch(const QString& name, const QString& action, fw::Error* error);
    bool setUpstream(const QString& name, fw::Error* error);
    bool setRemote(const QString& url, fw::Error* error);
    bool mergeBranch(const QString& name, fw::Error* error);
    bool mergeRef(git_reference* ref, git_repository* repo, fw::Error* error);
    bool performMerge(git_reference* ref, git_reference* head, git_repository* repo, fw::Error* error);
    std::optional<QVariantList> conflicts(fw::Error* error);
    // choice: "ours", "manual", anything else takes their side.
    bool resolve(const QString& path, const QString& choice, const QString& text, const QString& expected,
                 fw::Error* error);
    bool abortMerge(fw::Error* error);

    // ---- repository credentials in the keychain
    static QVariantMap credentialForURL(const QString& url);
    static bool saveCredentialForURL(const QString& url, const QString& username, const QString& token,
                                     fw::Error* error);
    static void deleteCredentialForURL(const QString& url);

    // Remotes are HTTPS only. Tests of the transfer code open this to
    // file:// remotes and to git:// and http:// remotes on the loopback
    // address; only test programs link it (tests/support).
    static void setLocalRemotesAllowedForTesting(bool allowed);
    static bool localRemotesAllowed();

private:
    // keepOutside: also list paths that leave the project through a link
    // (the archive refuses those instead of silently leaving them out).
    std::optional<FWKGitStatus> statusRecord(bool keepOutside, fw::Error* error);
    bool networkStep(const QString& operation, fw::Error* error);
    bool push(git_repository* repo, fw::Error* error);
    bool fetchAndPull(git_repository* repo, bool pull, fw::Error* error);

    QString root_;
    std::atomic<bool> cancelled_{false};
    std::atomic<unsigned> authAttempts_{0};
    double lastProgress_ = 0;
    mutable std::mutex mu_;  // guards the atomic string properties and the block
    ProgressBlock progress_;
    QString pushRejection_;
    QString transportOrigin_;
};

}  // namespace fwk
