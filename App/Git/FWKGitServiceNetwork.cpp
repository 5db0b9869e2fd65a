// Fetch, pull, push, sync and clone, with the library callbacks:
// credentials (at most two answers per operation, only for the origin the
// operation started with), throttled progress, cancellation and the
// server's refusals of pushed references.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/GitSocketStream.h"
#include "App/Git/GitSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>

namespace fwk {

using namespace git;

namespace {

// The payload is the service pointer itself, stored by Callbacks and, for checkout, by cloneURL. A
// callback registered with a payload of another type would be cast wrongly here without any check.
FWKGitService* Service(void* payload) { return static_cast<FWKGitService*>(payload); }

// Hands progress to the service's block, with a minimum gap of 0.1 between intermediate reports.
// With the last report at 10.00, one at 10.05 is dropped and one at 10.12 goes through. A complete
// report skips the gap, so the final count is not lost.
void Report(FWKGitService* s, bool complete, const QString& text, double fraction) {
    const FWKGitService::ProgressBlock block = s->progress();
    if (!block) return;
    const double now = Now();
    if (!complete && now - s->lastProgress() <= 0.1) return;
    s->setLastProgress(now);
    block(text, fraction);
}

int Credentials(git_credential** out, const char* url, const char* /*userFromURL*/, unsigned int allowed,
                void* payload) {
    FWKGitService* s = Service(payload);
    // Cancellation comes before the counter, so a cancelled request does not use up an attempt.
    // GIT_EUSER makes the library abort the operation.
    if (s->cancelled()) return GIT_EUSER;
    // GIT_PASSTHROUGH tells the library to go on as if no credential callback were set. It is
    // returned before the counter changes, so a request for another credential type costs no
    // attempt.
    if (!(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
    const unsigned n = s->authAttempts();
    s->setAuthAttempts(n + 1);
    // The library asks again when the server refuses an answer. n is the count before this
    // request: 0 and 1 go on to the lookup, and the third request has n = 2 and ends here, which
    // stops a loop over a bad token. networkStep and cloneURL reset the counter, so the steps of a
    // sync count separately.
    if (n >= 2) {
        git_error_set_str(GIT_ERROR_NET, "认证被拒绝，请检查用户名、PAT 权限和仓库访问权限");
        return GIT_EAUTH;
    }
    const QString requested = S(url);
    // A redirect can make the library ask for another host than the one the operation started
    // with. Comparing origins before the lookup keeps the stored token from being sent there.
    if (FWKGitPreferences::origin(requested) != s->transportOrigin()) {
        git_error_set_str(GIT_ERROR_NET, "认证服务地址已变化，请检查仓库 URL");
        return GIT_EAUTH;
    }
    const QVariantMap credential = FWKGitPreferences::credential(requested, s->root());
    const QString token = fw::Str(credential, "token");
    if (token.isEmpty()) {
        git_error_set_str(GIT_ERROR_NET, "请在远程设置保存仓库用户名与访问令牌 (PAT)");
        return GIT_EAUTH;
    }
    // The library copies both strings, so the temporary byte arrays need to live only until this
    // call returns.
    return git_credential_userpass_plaintext_new(out, fw::Str(credential, "username").toUtf8().constData(),
                                                 token.toUtf8().constData());
}

int Transfer(const git_indexer_progress* stats, void* payload) {
    FWKGitService* s = Service(payload);
    if (s->cancelled()) return GIT_EUSER;
    const unsigned received = stats->received_objects, total = stats->total_objects;
    // A total of 0 counts as complete here and gives the fraction 0.0, which avoids a division by
    // zero. The size is in units of 1048576 bytes, so 5242880 received bytes show as 5.0 MB.
    Report(s, received == total,
           QString::asprintf("接收对象 %u / %u · %.1f MB", received, total, double(stats->received_bytes) / 1048576.0),
           total ? double(received) / double(total) : 0.0);
    return 0;
}

// The server may send text for a long time before the first object arrives. Checking here lets a
// cancel take effect during that phase, when Transfer is not yet being called.
int Sideband(const char* /*text*/, int /*length*/, void* payload) { return Service(payload)->cancelled() ? GIT_EUSER : 0; }

int PushTransfer(unsigned int current, unsigned int total, size_t /*bytes*/, void* payload) {
    FWKGitService* s = Service(payload);
    Report(s, current == total, QString::asprintf("推送对象 %u / %u", current, total),
           total ? double(current) / double(total) : 0.0);
    return s->cancelled() ? GIT_EUSER : 0;
}

// A null status means the server accepted the reference. A refusal is stored and 0 is still
// returned, because the push itself can end with rc 0 although the server refused the update; push
// reads the stored text afterwards. One slot is enough, as push sends a single refspec.
int PushResult(const char* ref, const char* status, void* payload) {
    if (status) Service(payload)->setPushRejection(QStringLiteral("%1：%2").arg(S(ref), S(status)));
    return 0;
}

// The progress callback of a checkout returns nothing and so cannot stop it. This notification
// can, which is why cloneURL registers both.
int CheckoutNotify(git_checkout_notify_t, const char*, const git_diff_file*, const git_diff_file*,
                   const git_diff_file*, void* payload) {
    return Service(payload)->cancelled() ? GIT_EUSER : 0;
}

void CheckoutProgress(const char* /*path*/, size_t completed, size_t total, void* payload) {
    Report(Service(payload), completed == total, QString::asprintf("写入文件 %zu / %zu", completed, total),
           total ? double(completed) / double(total) : 0.0);
}

// The struct is returned by value but holds a raw pointer to the service, so the service must
// outlive the network call that uses it.
git_remote_callbacks Callbacks(FWKGitService* service) {
    git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
    cb.credentials = Credentials;
    cb.transfer_progress = Transfer;
    cb.sideband_progress = Sideband;
    cb.push_transfer_progress = PushTransfer;
    cb.push_update_reference = PushResult;
    cb.payload = service;
    return cb;
}

}  // namespace

// Runs one step, or for "sync" the sequence fetch, status, pull, status, push by calling itself
// with the single operations. A failing step ends the sequence, so the push is not reached after a
// failed fetch or pull.
bool FWKGitService::network(const QString& operation, const QString& name, const QString& email,
                            fw::Error* error) {
    Q_UNUSED(name);
    Q_UNUSED(email);
    if (operation != QLatin1String("sync")) return networkStep(operation, error);
    // Held until the whole sequence returns, so the lease is not given up between the steps.
    Lease lease = FWKGitLease::acquire();
    if (!network(QStringLiteral("fetch"), name, email, error)) return false;
    std::optional<FWKGitStatus> st = status(error);
    if (!st) return false;
    // The pull below would refuse a dirty tree too, but stopping here gives a message that tells
    // the user how to go on.
    if (!fw::Arr(*st, "files").isEmpty())
        return Fail(error, QStringLiteral("先保存本机版本：当前有未提交的修改。返回文件列表查看并提交后，再同步。"));
    // Without an upstream, the remote branch of the same name decides: branch "dev" looks for
    // "origin/dev". The fetch above has to come first, since the search reads the fetched remote
    // branches.
    if (fw::Str(*st, "upstream").isEmpty()) {
        const QString target = QStringLiteral("origin/") + fw::Str(*st, "branch");
        const std::optional<QVariantList> list = branches(error);
        if (!list) return false;
        bool found = false;
        for (const QVariant& v : *list) {
            const QVariantMap b = v.toMap();
            if (fw::Flag(b, "remote") && fw::Str(b, "name") == target) found = true;
        }
        // Nothing exists on the remote to merge, so the pull is left out. The push creates the
        // branch and then records it as the upstream.
        if (!found) return network(QStringLiteral("push"), name, email, error);
        if (!setUpstream(target, error)) return false;
    }
    if (!network(QStringLiteral("pull"), name, email, error)) return false;
    // The first status is stale after the pull. A pull can succeed and still leave a merge open,
    // and that must be committed before there is anything complete to push.
    st = status(error);
    if (!st) return false;
    if (fw::Flag(*st, "merging"))
        return Fail(error, QStringLiteral("远端内容已拉取，正在合并。请进入“合并冲突”检查；若没有冲突，点击“提交合并结果”，再同步。远端尚未被更新。"));
    return network(QStringLiteral("push"), name, email, error);
}

bool FWKGitService::networkStep(const QString& operation, fw::Error* error) {
    // Both values are state of the service, not of the call. A refusal left from an earlier push
    // would otherwise make the next successful one fail.
    setPushRejection(QString());
    setAuthAttempts(0);
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE)
                return Fail(err, QStringLiteral("请先完成或中止合并。"));
            Remote origin;
            if (!Check(git_remote_lookup(origin.out(), repo, "origin"), err)) return false;
            const bool isPush = operation == QLatin1String("push");
            // A remote can have a separate push URL, possibly on another host. The origin for the
            // credential check must come from the URL that this operation really uses.
            const QString url = isPush && git_remote_pushurl(origin) ? S(git_remote_pushurl(origin)) : S(git_remote_url(origin));
            if (!TransportURL(url, err)) return false;
            // Must be set before push or fetchAndPull starts, because Credentials compares the
            // requested URL with it.
            setTransportOrigin(FWKGitPreferences::origin(url));
            const NetworkScope scope(this);
            if (isPush) return push(repo, err);
            return fetchAndPull(repo, operation == QLatin1String("pull"), err);
        },
        error);
}

bool FWKGitService::push(git_repository* repo, fw::Error* error) {
    Ref head;
    if (!Check(git_repository_head(head.out(), repo), error)) return false;
    // A detached HEAD has no branch name to push under and no upstream to record.
    if (!git_reference_is_branch(head))
        return Fail(error, QStringLiteral("当前处于分离 HEAD，请先创建并切换到本地分支。"));
    const QString local = QString::fromUtf8(git_reference_name(head));
    // The remote name defaults to the local one, and a tracked branch of origin replaces it. Local
    // "work" tracking "origin/main" gives the refspec refs/heads/work:refs/heads/main; mid(7) cuts
    // the seven characters of "origin/".
    QString remoteRef = local;
    {
        Ref up;
        if (git_branch_upstream(up.out(), head) == 0) {
            const QString shorthand = QString::fromUtf8(git_reference_shorthand(up));
            if (!shorthand.startsWith(QLatin1String("origin/")))
                return Fail(error, QStringLiteral("当前跟踪其他远程，请先选择 origin 的目标分支。"));
            remoteRef = QStringLiteral("refs/heads/") + shorthand.mid(7);
        }
    }
    Remote origin;
    if (!Check(git_remote_lookup(origin.out(), repo, "origin"), error)) return false;
    // The refspec has no leading plus sign, so an update that is not a fast-forward is refused
    // instead of forced. The array must stay alive until the push returns, since specs points into
    // its data.
    QByteArray refspec = (local + ':' + remoteRef).toUtf8();
    char* specs[1] = {refspec.data()};
    const git_strarray refspecs{specs, 1};
    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    opts.pb_parallelism = 1;
    opts.callbacks = Callbacks(this);
    const int rc = git_remote_push(origin, &refspecs, &opts);
    // The upstream is recorded after the push because the tracking branch may not exist before it.
    // Its result is ignored: the commits have already arrived, so the push still counts as done.
    if (rc == 0 && pushRejection().isEmpty()) {
        const QString upstream = QStringLiteral("origin/") + remoteRef.mid(QStringLiteral("refs/heads/").size());
        git_branch_set_upstream(head, upstream.toUtf8().constData());
    }
    // Tested before rc, since a refused reference can come with rc 0.
    const QString rejection = pushRejection();
    if (!rejection.isEmpty()) return Fail(error, QStringLiteral("服务器拒绝推送：") + rejection);
    return Check(rc, error);
}

bool FWKGitService::fetchAndPull(git_repository* repo, bool pull, fw::Error* error) {
    // Checked before the download, so a pull that could not merge stops without touching the
    // network.
    if (pull && !clean(repo, error)) return false;
    Remote origin;
    if (!Check(git_remote_lookup(origin.out(), repo, "origin"), error)) return false;
    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    opts.callbacks = Callbacks(this);
    // Drops tracking branches whose branch is gone on the remote, so that sync does not find a
    // deleted one as its target.
    opts.prune = GIT_FETCH_PRUNE;
    opts.update_fetchhead = 1;
    if (!Check(git_remote_fetch(origin, nullptr, &opts, "Lumbra fetch"), error)) return false;
    {
        Config config;
        // Recorded for the "lastFetch" field of the status. A failure here does not fail the
        // fetch, whose objects are already stored.
        if (git_repository_config(config.out(), repo) == 0)
            git_config_set_int64(config, "holvane.lastfetch", QDateTime::currentSecsSinceEpoch());
    }
    if (!pull) return true;
    Ref head;
    if (!Check(git_repository_head(head.out(), repo), error)) return false;
    Ref up;
    // A branch without an upstream is tied to the origin branch of the same name. If the fetch
    // brought no such branch, setting the upstream fails and the pull ends with that error.
    if (git_branch_upstream(up.out(), head) != 0) {
        const QString upstream = QStringLiteral("origin/") + QString::fromUtf8(git_reference_shorthand(head));
        if (!Check(git_branch_set_upstream(head, upstream.toUtf8().constData()), error)) return false;
        if (!Check(git_branch_upstream(up.out(), head), error)) return false;
    }
    return mergeRef(up, repo, error);
}

bool FWKGitService::cloneURL(const QString& url, fw::Error* error) {
    Lease lease = FWKGitLease::acquire();
    setTransportOrigin(FWKGitPreferences::origin(url));
    setAuthAttempts(0);
    if (!TransportURL(url, error)) return false;
    // The removal at the end relies on this test: since nothing was at root_ before the clone,
    // whatever is there after a failure was put there by the clone.
    if (fw::Files::exists(root_)) return Fail(error, QStringLiteral("克隆目标已存在，请选择新的项目名称。"));
    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    opts.fetch_opts.callbacks = Callbacks(this);
    opts.checkout_opts.checkout_strategy = GIT_CHECKOUT_SAFE;
    opts.checkout_opts.notify_flags = GIT_CHECKOUT_NOTIFY_ALL;
    opts.checkout_opts.notify_cb = CheckoutNotify;
    opts.checkout_opts.notify_payload = this;
    opts.checkout_opts.progress_cb = CheckoutProgress;
    opts.checkout_opts.progress_payload = this;
    Repo repo;
    // Holds the reason of the failure until the cleanup is finished, and only then goes to the
    // caller.
    fw::Error failure;
    {
        const NetworkScope scope(this);
        const int rc = git_clone(repo.out(), url.toUtf8().constData(), root_.toUtf8().constData(), &opts);
        if (rc == 0) return true;
        if (cancelled())
            Fail(&failure, QStringLiteral("克隆已取消，未保留半成品项目。"));
        else
            Check(rc, &failure);
    }
    // The repository handle must be closed before its directory is deleted, as it may still hold
    // files in it open.
    repo.reset();
    if (fw::Files::exists(root_)) fw::Files::removeRecursively(root_);
    return fw::fail(error, failure);
}

}  // namespace fwk
