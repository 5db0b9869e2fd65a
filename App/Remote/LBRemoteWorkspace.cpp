/*
 * Keeps browser jobs as maps in one table and moves them from running, through an optional wait
 * for approval, to completed, failed or cancelled. A submission is checked and recorded, hops to
 * the main queue for the project list, then returns to the workspace queue to start. A step that
 * needs approval is parked as a closure beside its job until the device confirms, declines or lets
 * it lapse. The tables have no lock, so callers must already be on the workspace queue, and
 * callbacks from other threads hop back to it before touching a job.
 */
#include "App/Remote/LBRemoteWorkspace.h"

#include "App/Remote/LBRemoteAccess.h"
#include "App/Remote/LBRemoteSafePath.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cmath>

#include <sys/stat.h>

namespace lb {
namespace {


// Any other state counts as active, so a job waiting for confirmation still uses up its device's
// quota.
bool finished(const QString& state) { return state == "completed" || state == "failed" || state == "cancelled"; }

}  // namespace

// Walks lists and maps recursively and builds a new value, leaving the input untouched. A string
// list comes back as a general list, because its entries are cleaned one by one.
QVariant Clean(const QVariant& value) {
    static const QSet<QString> secretKeys{"root", "projectroot", "secret", "secrets", "token", "accesstoken",
                                          "refreshtoken", "idtoken", "apikey", "xapikey", "baseurl", "authorization",
                                          "proxyauthorization", "cookie", "setcookie", "password", "passwd",
                                          "privatekey", "clientsecret"};
    if (!value.isValid()) return QVariant::fromValue(nullptr);
    switch (value.typeId()) {
        case QMetaType::QString:
            return RemoteContainsSecret(value.toString()) ? QVariant(QStringLiteral("[已隐藏疑似凭据]")) : value;
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            QVariantList out;
            for (const QVariant& v : value.toList()) out.append(Clean(v));
            return out;
        }
        case QMetaType::QVariantMap: {
            const QVariantMap in = value.toMap();
            QVariantMap out;
            for (auto it = in.begin(); it != in.end(); ++it) {
                // Case, underscores and hyphens are ignored when matching: "X-Api-Key" becomes
                // "xapikey" and the entry is dropped with everything below it. Keys that pass keep
                // their original spelling.
                QString key = it.key().toLower();
                key.remove('_');
                key.remove('-');
                if (!secretKeys.contains(key)) out.insert(it.key(), Clean(it.value()));
            }
            return out;
        }
        default:
            return value;
    }
}

// The queue is held by reference and must outlive the workspace.
LBRemoteWorkspace::LBRemoteWorkspace(fw::DispatchQueue& queue) : now(fw::TimeIntervalSince1970), queue_(queue) {}

// The nonce stays in the view, since the browser has to send it back to confirm().
QVariantMap LBRemoteWorkspace::view(const LBRemoteJob& job) const {
    QVariantMap v = job;
    v.remove("device");
    v.remove("request");
    return v;
}

std::optional<LBRemoteJob> LBRemoteWorkspace::record(const QString& id) const {
    if (!jobs_.contains(id)) return std::nullopt;
    return jobs_.value(id).toMap();
}

// The job counts as running from this moment, before any work starts, so it weighs on the limits
// at once. The limits themselves are checked by submit(), not here.
QString LBRemoteWorkspace::add(const QString& action, const QString& projectID, const QVariantMap& request,
                               const QString& device) {
    const QString id = fw::UUID::string();
    jobs_.insert(id, LBRemoteJob{{"id", id},
                                 {"device", device},
                                 {"action", action},
                                 {"projectID", projectID},
                                 {"state", "running"},
                                 {"startedAt", now()},
                                 {"request", request}});
    return id;
}

QVariantMap LBRemoteWorkspace::submit(const QVariantMap& body, const QString& device) {
    // A submitter takes over completely: none of the checks below run and no job is recorded here.
    if (submitter) return submitter(body, device);
    // Old results are dropped in bulk: at 100 jobs, finished ones go until 59 remain. Active jobs
    // are skipped, so with 30 finished out of 100 the table shrinks to 70. The loop walks a copy
    // of the keys, which makes removal inside it possible; the order is by id, not by age.
    if (jobs_.size() >= 100) {
        for (const QString& id : jobs_.keys()) {
            if (jobs_.size() < 60) break;
            if (finished(jobs_.value(id).toMap().value("state").toString())) jobs_.remove(id);
        }
    }
    // Eight running jobs per device, and a bound for the listener as a
    // whole, so one browser cannot starve the others.
    int active = 0, mine = 0;
    for (const QVariant& j : jobs_) {
        if (finished(j.toMap().value("state").toString())) continue;
        ++active;
        mine += j.toMap().value("device").toString() == device ? 1 : 0;
    }
    if (mine >= kMaxJobsPerDevice) return {{"error", QStringLiteral("已有 8 个任务，请等待完成")}};
    if (active >= kMaxJobs) return {{"error", QStringLiteral("其他设备的任务较多，请稍后再试")}};
    // A missing project or argument map gets a default of the right type and passes; a missing
    // action stays invalid and is refused below.
    const QVariant action = body.value("action"), project = body.value("projectID", QString()),
                   arguments = body.value("arguments", QVariantMap());
    if (action.typeId() != QMetaType::QString || project.typeId() != QMetaType::QString ||
        arguments.typeId() != QMetaType::QVariantMap)
        return {{"error", QStringLiteral("操作参数错误")}};
    static const QStringList texts{"path", "destination", "name", "sha256", "text", "data", "query", "operation",
                                   "message", "sdkVersion", "deploymentTarget", "cxxStandard", "symbolPolicy",
                                   "sessionID", "connectionID", "model", "reasoningEffort", "mode", "buildID",
                                   "inputID", "backupID", "template"};
    const QVariantMap args = arguments.toMap();
    // Absent keys pass, so the handler of an action still has to deal with a missing argument. A
    // present one must already be a string; numbers are not converted.
    for (const QString& key : texts)
        if (args.contains(key) && args.value(key).typeId() != QMetaType::QString)
            return {{"error", QStringLiteral("字段类型应为字符串")}};
    for (const char* key : {"paths", "build_ids"})
        if (args.contains(key) && args.value(key).typeId() != QMetaType::QVariantList)
            return {{"error", QStringLiteral("字段类型应为数组")}};
    if (action.toString() == "input_chunk") {
        const QVariant offset = args.value("offset");
        const bool number = offset.typeId() == QMetaType::Int || offset.typeId() == QMetaType::LongLong ||
                            offset.typeId() == QMetaType::UInt || offset.typeId() == QMetaType::ULongLong ||
                            offset.typeId() == QMetaType::Double;
        const double value = offset.toDouble();
        // The upper bound is 2^64, the first value that no longer fits an unsigned 64-bit offset.
        // 4096.0 passes, 1.5 fails the floor comparison, and NaN fails it too because it never
        // equals itself. Booleans and numeric strings are stopped by the type test.
        if (!number || value < 0 || value >= 18446744073709551616.0 || value != std::floor(value))
            return {{"error", QStringLiteral("上传偏移需为有效的非负整数")}};
    }
    if (args.contains("options") && args.value("options").typeId() != QMetaType::QVariantMap)
        return {{"error", QStringLiteral("分析选项应为对象")}};
    const QString id = add(action.toString(), project.toString(), body, device);
    // Remembered so that a stop() during the two queue hops keeps this job from starting.
    const quint64 generation = generation_;
    auto list = projectList;
    fw::DispatchQueue::main().async([this, list, id, generation] {
        const QVariantList projects = list ? list() : QVariantList();
        queue_.async([this, id, generation, projects] {
            // The job may have been removed or cancelled while the project list was being read, so
            // its record is looked up afresh.
            if (generation != generation_ || !jobs_.contains(id)) return;
            if (jobs_.value(id).toMap().value("state").toString() == "cancelled") return;
            startJob(id, projects);
        });
    });
    return job(id, device);
}

QVariantMap LBRemoteWorkspace::job(const QString& id, const QString& device) {
    // Another device's job gets the same answer as an unknown id, which does not reveal that it
    // exists.
    if (!jobs_.contains(id) || jobs_.value(id).toMap().value("device").toString() != device)
        return {{"error", QStringLiteral("任务不存在")}};
    LBRemoteJob j = jobs_.value(id).toMap();
    // No timer ends a waiting job; it lapses when its device next asks for it.
    if (j.value("state").toString() == "awaiting_confirmation" && j.value("expiresAt").toDouble() < now()) {
        cancel(id, device);
        // cancel() stored its own copy, so the record is read again; writing back the earlier one
        // would restore the waiting state.
        j = jobs_.value(id).toMap();
        j["error"] = QStringLiteral("确认已过期，未执行");
        jobs_[id] = j;
    }
    return view(j);
}

// Parks the step and returns at once; confirm() runs it later. A job may wait several times, and
// each wait replaces the nonce, so an earlier approval cannot release a later step. A cancelled
// job is not revived.
void LBRemoteWorkspace::await(const QString& id, const QVariantMap& summary, Step execute) {
    if (!jobs_.contains(id)) return;
    LBRemoteJob j = jobs_.value(id).toMap();
    if (j.value("state").toString() == "cancelled") return;
    j["state"] = "awaiting_confirmation";
    j["confirmation"] = Clean(summary);
    if (const auto nonce = LBRemoteRandom())
        j["nonce"] = *nonce;
    else
        j.remove("nonce");  // cannot be confirmed; it lapses
    // Asked at 1000, the step can be confirmed up to and including 1120; job() treats it as lapsed
    // only after that.
    j["expiresAt"] = now() + 120;
    jobs_[id] = j;
    decisions_[id] = std::move(execute);
}

// Every refusal gives the same reply, whether the job, device, state, nonce or time was wrong.
QVariantMap LBRemoteWorkspace::confirm(const QString& id, const QString& nonce, bool accepted, const QString& device) {
    const QVariantMap invalid{{"error", QStringLiteral("确认无效或已过期")}};
    if (!jobs_.contains(id)) return invalid;
    LBRemoteJob j = jobs_.value(id).toMap();
    if (j.value("device").toString() != device || j.value("state").toString() != "awaiting_confirmation" ||
        !j.contains("nonce") || j.value("nonce").toString() != nonce || now() > j.value("expiresAt").toDouble())
        return invalid;
    // The step leaves the table and the nonce is dropped before anything runs, so a repeated
    // confirmation cannot run it twice.
    const Step step = decisions_.take(id);
    j.remove("nonce");
    if (!accepted) {
        jobs_[id] = j;
        return cancel(id, device);
    }
    j["state"] = "running";
    // Stored before the step runs, because the step may itself finish the job or ask for another
    // confirmation. The reply therefore reads the table again instead of using j.
    jobs_[id] = j;
    if (step) step();
    return view(jobs_.value(id).toMap());
}

// Cancelling a finished job changes nothing and returns it as it is. A running build is merely
// asked to stop, while other active jobs, including a build still awaiting confirmation, end here.
QVariantMap LBRemoteWorkspace::cancel(const QString& id, const QString& device) {
    if (!jobs_.contains(id) || jobs_.value(id).toMap().value("device").toString() != device)
        return {{"error", QStringLiteral("任务不存在")}};
    LBRemoteJob j = jobs_.value(id).toMap();
    if (finished(j.value("state").toString())) return view(j);
    const QString ownerKey = device + "/" + j.value("projectID").toString();
    if (j.value("action").toString() == "build" && j.value("state").toString() == "running") {
        j["cancelRequested"] = true;
        jobs_[id] = j;
        // The owner's editor is asked to stop its build (its workspace
        // adapter's "cancel_build"); the job itself ends when the build does,
        // as cancelled only when the build queue stopped it.
        if (auto adapter = services.adapter) {
            fw::DispatchQueue* queue = &queue_;
            fw::DispatchQueue::main().async([this, adapter, ownerKey, queue, id] {
                adapter(ownerKey, "cancel_build", {},
                        [this, queue, id](const std::optional<QVariant>& result, const std::optional<fw::Error>& error) {
                            const QVariantMap reply =
                                error ? QVariantMap{{"error", error->message}} : result.value_or(QVariant()).toMap();
                            queue->async([this, id, reply] {
                                // The adapter's answer may arrive after the job was pruned. Its
                                // reply is added to the current record without changing the state.
                                if (!jobs_.contains(id)) return;
                                LBRemoteJob k = jobs_.value(id).toMap();
                                k["cancellation"] = reply;
                                jobs_[id] = k;
                            });
                        });
            });
        }
        return view(j);
    }
    // Dropping the parked step also releases whatever its closure holds.
    decisions_.remove(id);
    if (stopRun) {
        auto stop = stopRun;
        fw::DispatchQueue::main().async([stop, id] { stop(id); });
    }
    // This state is what makes a later finish() or await() for the job do nothing.
    j["state"] = "cancelled";
    j["finishedAt"] = now();
    jobs_[id] = j;
    return view(j);
}

// A result that arrives after cancellation is discarded. Without a result, an empty map is stored,
// so a finished job has a "result" entry even when it failed.
void LBRemoteWorkspace::finish(const QString& id, const std::optional<QVariant>& result,
                               const std::optional<QString>& error) {
    if (!jobs_.contains(id)) return;
    LBRemoteJob j = jobs_.value(id).toMap();
    if (j.value("state").toString() == "cancelled") return;
    j["state"] = error ? "failed" : "completed";
    j["finishedAt"] = now();
    j["result"] = Clean(result.value_or(QVariant(QVariantMap())));
    if (error) j["error"] = *error;
    jobs_[id] = j;
    decisions_.remove(id);
}

void LBRemoteWorkspace::revoke(const std::optional<QString>& device) {
    if (revokeDevice) revokeDevice(device);
    for (auto it = owners_.begin(); it != owners_.end(); ++it) {
        // Owner keys are device and project joined by a slash. Including the slash in the prefix
        // keeps device "ab" from matching "abc/p1".
        if (device && !it.key().startsWith(*device + "/")) continue;
        QVariantMap owner = it.value().toMap();
        owner.remove("remoteAutosaveGrant");
        owner.remove("vuzeSessionGrants");
        it.value() = owner;
    }
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        const QVariantMap upload = it.value().toMap();
        if (device && upload.value("device").toString() != *device) {
            ++it;
            continue;
        }
        QFile::remove(upload.value("path").toString());
        it = uploads_.erase(it);
    }
    // Iterates over a copy of the keys because cancel() writes to the table. Each job's own device
    // is passed on, as cancel() refuses any other.
    for (const QString& id : jobs_.keys()) {
        const QString owner = jobs_.value(id).toMap().value("device").toString();
        if (!device || owner == *device) cancel(id, owner);
    }
    pruneDownloads(true, device);
}

// Expired links go whichever device they belong to; "all" additionally drops unexpired ones,
// limited to the device if one is given.
void LBRemoteWorkspace::pruneDownloads(bool all, const std::optional<QString>& device) {
    const double t = now();
    QStringList folders;
    for (auto it = downloads_.begin(); it != downloads_.end();) {
        const QVariantMap record = it.value().toMap();
        const bool mine = !device || record.value("device").toString() == *device;
        if ((all && mine) || record.value("expires").toDouble() < t) {
            // Only the temporary folder is deleted from disk. A link to an ordinary file
            // disappears without touching that file.
            if (!record.value("temporary").toString().isEmpty()) folders << record.value("temporary").toString();
            it = downloads_.erase(it);
        } else {
            ++it;
        }
    }
    for (const QString& folder : folders) fw::Files::removeRecursively(folder);
}

void LBRemoteWorkspace::stop() {
    // Raised first, so submissions still travelling between the queues find a different number and
    // give up.
    ++generation_;
    revoke(std::nullopt);
    for (const QVariant& upload : uploads_) QFile::remove(upload.toMap().value("path").toString());
    uploads_.clear();
}

// Takes over the temporary folder from the call on. If no random id can be made, the folder is
// removed at once and the empty reply has no "url".
QVariantMap LBRemoteWorkspace::registerDownload(const QString& path, const std::optional<QString>& name,
                                                const QString& device, const QString& temporary) {
    pruneDownloads();
    const auto id = LBRemoteRandom();
    if (!id) {
        if (!temporary.isEmpty()) fw::Files::removeRecursively(temporary);
        return {};
    }
    downloads_.insert(*id, QVariantMap{{"path", path}, {"device", device}, {"expires", now() + kDownloadSeconds},
                                       {"temporary", temporary}});
    if (!temporary.isEmpty()) {
        std::weak_ptr<int> alive = alive_;
        // One second past the lifetime, because pruning needs the expiry to lie strictly in the
        // past: a link made at 1000 expires at 1300 and is pruned at about 1301. The weak pointer
        // turns the timer into a no-op once the workspace is gone.
        queue_.after(kDownloadSeconds + 1, [this, alive] {
            if (alive.lock()) pruneDownloads();
        });
    }
    return {{"name", name.value_or(QFileInfo(path).fileName())}, {"url", "/api/v1/download/" + *id}};
}

// The link is not used up by a download; the same device can fetch it again until it expires.
LBRemoteReply LBRemoteWorkspace::download(const QString& id, const QString& device) {
    pruneDownloads();
    const QVariantMap record = downloads_.value(id).toMap();
    if (record.isEmpty() || record.value("device").toString() != device || record.value("expires").toDouble() < now())
        return LBRemoteResponse(404, {{"error", QStringLiteral("下载链接已过期")}});
    const QString path = record.value("path").toString();
    struct stat st {};
    // The path is checked again at fetch time, since the file may have changed after registration.
    // lstat does not follow links, so a symbolic link now in its place is refused, as is a folder.
    if (::lstat(path.toLocal8Bit().constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return LBRemoteResponse(404, {{"error", QStringLiteral("文件已不存在或类型已变化")}});
    return {{"status", 200},
            {"type", "application/octet-stream"},
            {"filePath", path},
            {"headers", QVariantMap{{"Content-Disposition", "attachment"}}}};
}

}  // namespace lb
