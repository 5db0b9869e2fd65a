/*
 * Runs child tasks for chat sessions and keeps their records in a JSON file. Starting and resuming
 * both lead to startAttempt(), which saves the record as running, creates a child runtime and
 * wires its approvals and events back here. Events update the stage and partial output until a
 * done event reaches complete(). Every attempt has its own UUID, and an event changes the record
 * only while that attempt is current and running, so late events from a cancelled or earlier run
 * leave it untouched. records_ is the state, children_ keeps runtimes alive, and parents_ holds
 * weak references for resume().
 */
#include "App/AI/Runtime/HVAISubtasks.h"

#include "App/AI/Runtime/HVAIRunSupport.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>

namespace hvai {

using fw::Str;

namespace {

// All errors built here share code 1, so callers can tell them apart by message only.
fw::Error SubtaskError(const QString& message) { return fw::Error(kSubtaskErrorDomain, 1, message); }

// What every query answers: the record without its goal text and root.
QVariantMap Public(const QVariantMap& record) {
    QVariantMap out = record;
    out.remove(QStringLiteral("prompt"));
    out.remove(QStringLiteral("root"));
    return out;
}

// Never destroyed: child runs may still ask for it while the process exits.
HVAIChildApprovalHandler& ChildApprovalHandler() {
    static auto* handler = new HVAIChildApprovalHandler;
    return *handler;
}

}  // namespace

// Replaces the previous handler. It is looked up at each approval request, so a change also
// reaches children already running; an empty handler sends requests back to the parent's owner.
void HVAISetChildApprovalHandler(HVAIChildApprovalHandler handler) { ChildApprovalHandler() = std::move(handler); }
const HVAIChildApprovalHandler& HVAICurrentChildApprovalHandler() { return ChildApprovalHandler(); }

namespace {
QString StorePath() { return QDir(fw::AppPaths::applicationSupport()).filePath(QStringLiteral("Lumbra/Agent/subtasks.json")); }
}  // namespace

HVAISubtasks& HVAISubtasks::shared() {
    // Built on first use and never deleted. The event callbacks of child runtimes capture the
    // store as a raw pointer and depend on that.
    static HVAISubtasks* store = new HVAISubtasks(StorePath());
    return *store;
}

HVAISubtasks::HVAISubtasks(const QString& path) : path_(path) { load(); }

// Fills records_ from the file; content that is not a list leaves it empty. Entries without a
// valid id, a parent or a root are skipped and do not count towards the 100. The change from
// running to interrupted is made in memory and reaches the disk with the next persist().
void HVAISubtasks::load() {
    records_.clear();
    for (const QVariant& v : fw::JSON::read(fw::Files::readFile(path_)).toList()) {
        if (records_.size() >= 100) break;
        QVariantMap r = v.toMap();
        if (!fw::UUID::isValid(Str(r, QStringLiteral("id"))) || Str(r, QStringLiteral("parent")).isEmpty() ||
            Str(r, QStringLiteral("root")).isEmpty())
            continue;
        // A task that was running when the process ended did not finish.
        if (Str(r, QStringLiteral("state")) == QLatin1String("running")) {
            r.insert(QStringLiteral("state"), QStringLiteral("interrupted"));
            r.insert(QStringLiteral("stage"), QStringLiteral("进程已重启，须明确继续"));
        }
        records_.append(r);
    }
}

// Starts over from the path as it is now. The runtimes and parent references belong to the old
// records, so they are dropped before the new ones are read.
void HVAISubtasks::reload() {
    children_.clear();
    parents_.clear();
    path_ = StorePath();
    load();
}

// Rewrites the whole list each time. The folder is created first because it may not exist at the
// first save, and mode 0600 keeps the goals and outputs readable by the owner alone.
// startAttempt() acts on a false result; the other callers go on with the copy in memory.
bool HVAISubtasks::persist() {
    QDir().mkpath(QFileInfo(path_).absolutePath());
    return fw::Files::writeAtomically(path_, fw::JSON::write(records_, fw::JSON::SortedKeys), nullptr, 0600);
}

// Gives -1 for an unknown id. A position holds only until the next removal, since dropping an old
// record shifts those behind it; keep the id across calls, not the index.
int HVAISubtasks::indexOf(const QString& taskID) const {
    for (int i = 0; i < records_.size(); ++i)
        if (Str(records_[i].toMap(), QStringLiteral("id")) == taskID) return i;
    return -1;
}

// Counts from the records, not from children_, so a cancelled task frees its place at once even if
// its runtime is still stopping.
int HVAISubtasks::running(const QString& parent) const {
    int n = 0;
    for (const QVariant& r : records_)
        n += Str(r.toMap(), QStringLiteral("parent")) == parent && Str(r.toMap(), QStringLiteral("state")) == QLatin1String("running");
    return n;
}

// Oldest first, because new records are appended and a resume updates its record in place.
QVariantList HVAISubtasks::records(const QString& parentSession) const {
    QVariantList out;
    for (const QVariant& r : records_)
        if (Str(r.toMap(), QStringLiteral("parent")) == parentSession) out.append(Public(r.toMap()));
    return out;
}

std::optional<QVariantMap> HVAISubtasks::record(const QString& taskID) const {
    const int i = indexOf(taskID);
    if (i < 0) return std::nullopt;
    return Public(records_[i].toMap());
}

void HVAISubtasks::perform(HVProjectAIRuntime& parent, const QVariantMap& arguments, Completion completion) {
    const QString action = Str(arguments, QStringLiteral("action"));
    const QString parentSession = parent.sessionID();
    const QString id = Str(arguments, QStringLiteral("id"));
    fw::Error error;
    if (action == QLatin1String("start")) {
        const QString kind = Str(arguments, QStringLiteral("kind"));
        const QString prompt = Str(arguments, QStringLiteral("prompt"));
        // The goal's length is counted in UTF-16 units, as QString does. The limit of three
        // applies per parent session, so other sessions' tasks do not use up its places.
        if ((kind != QLatin1String("analysis") && kind != QLatin1String("build")) || prompt.isEmpty() || prompt.size() > 8000 ||
            parentSession.isEmpty() || parent.root().isEmpty() || running(parentSession) >= 3)
            return completion(std::nullopt,
                              SubtaskError(QStringLiteral("子任务需有效项目、analysis/build、1–8000字目标；每父会话最多3个运行中任务。")));
        // Makes room for one more record. The list is in creation order, so the first record that
        // is not running is the oldest that may go: with 100 records and the first two running,
        // the third is dropped, leaving 99 before the append. If all of them run, the start is
        // refused.
        while (records_.size() >= 100) {
            int oldest = -1;
            for (int i = 0; i < records_.size() && oldest < 0; ++i)
                if (Str(records_[i].toMap(), QStringLiteral("state")) != QLatin1String("running")) oldest = i;
            if (oldest < 0) return completion(std::nullopt, SubtaskError(QStringLiteral("任务记录已满，请等待任务完成。")));
            children_.remove(Str(records_[oldest].toMap(), QStringLiteral("id")));
            records_.removeAt(oldest);
        }
        const QString taskID = fw::UUID::string();
        records_.append(QVariantMap{{"id", taskID},
                                    {"parent", parentSession},
                                    {"root", parent.root()},
                                    {"projectID", parent.projectID()},
                                    {"kind", kind},
                                    {"prompt", prompt},
                                    {"depth", 1},
                                    {"createdAt", fw::TimeIntervalSince1970()}});
        if (!startAttempt(taskID, parent.weak_from_this(), &error)) {
            // Nothing was saved: no record is left behind to count as running.
            if (const int added = indexOf(taskID); added >= 0) records_.removeAt(added);
            return completion(std::nullopt, error);
        }
        // Looked up again because startAttempt() has replaced the record since it was appended,
        // adding the attempt, state and start time.
        return completion(Public(records_[indexOf(taskID)].toMap()), {});
    }
    // An unknown, foreign or already ended task is answered with cancelled = false, not with an
    // error.
    if (action == QLatin1String("cancel")) return completion(QVariantMap{{"cancelled", cancel(id, parentSession)}}, {});
    // Any action other than start, cancel and resume, an empty one included, is treated as a
    // status query. An id from another session gives an empty list.
    if (action != QLatin1String("resume")) {
        // Status: the newest ten of the session's tasks (or the one asked
        // for), each bounded so a long partial or result stays small.
        QVariantList tasks;
        for (qsizetype k = records_.size() - 1; k >= 0 && tasks.size() < 10; --k) {
            const QVariantMap r = records_[k].toMap();
            if (Str(r, QStringLiteral("parent")) != parentSession || (!id.isEmpty() && Str(r, QStringLiteral("id")) != id)) continue;
            QVariantMap entry = Public(r);
            if (entry.contains(QStringLiteral("partial"))) entry.insert(QStringLiteral("partial"), Str(entry, QStringLiteral("partial")).left(512));
            if (entry.contains(QStringLiteral("result")))
                entry.insert(QStringLiteral("result"),
                             QVariantMap{{"summary", Str(fw::Dict(entry, QStringLiteral("result")), QStringLiteral("summary")).left(2048)},
                                         {"requiresParentVerification", true}});
            tasks.append(entry);
        }
        return completion(QVariantMap{{"tasks", tasks}}, {});
    }
    // Resumes with the calling runtime as parent, so unlike resume() it needs no entry in
    // parents_. That makes it the way to continue after a restart, when parents_ is empty. An
    // unknown id and another session's id get the same answer.
    const int i = indexOf(id);
    if (i < 0 || Str(records_[i].toMap(), QStringLiteral("parent")) != parentSession)
        return completion(std::nullopt, SubtaskError(QStringLiteral("子任务不属于此会话")));
    if (Str(records_[i].toMap(), QStringLiteral("state")) == QLatin1String("running") || running(parentSession) >= 3)
        return completion(std::nullopt, SubtaskError(QStringLiteral("任务正在运行或并发已满。")));
    // A child works in its parent's project, and its earlier partial output describes the root it
    // was started on, so a parent now at another root may not continue it.
    if (Str(records_[i].toMap(), QStringLiteral("root")) != parent.root())
        return completion(std::nullopt, AIError(QStringLiteral("项目已切换，请回到原项目继续子任务")));
    if (!startAttempt(id, parent.weak_from_this(), &error)) return completion(std::nullopt, error);
    completion(Public(records_[indexOf(id)].toMap()), {});
}

// Shared last step of start and resume; the callers have checked session, root and free places.
// The record is saved as running before any child exists, so a failed save can be undone by
// restoring the old record.
bool HVAISubtasks::startAttempt(const QString& taskID, std::weak_ptr<HVProjectAIRuntime> parentWeak, fw::Error* error) {
    auto parent = parentWeak.lock();
    const int i = indexOf(taskID);
    if (!parent || i < 0) return false;
    const QVariantMap before = records_[i].toMap();
    QVariantMap record = before;
    // A fresh id per attempt lets the callbacks below tell their own run from a later one of the
    // same task.
    const QString attempt = fw::UUID::string();
    record.insert(QStringLiteral("attempt"), attempt);
    record.insert(QStringLiteral("state"), QStringLiteral("running"));
    record.insert(QStringLiteral("stage"), QStringLiteral("启动专用任务"));
    record.insert(QStringLiteral("startedAt"), fw::TimeIntervalSince1970());
    // An end time left from the previous attempt would make the page measure the new run against
    // it.
    record.remove(QStringLiteral("finishedAt"));
    records_[i] = record;
    if (!persist()) {
        // The attempt never started: the record stays as it was.
        records_[i] = before;
        fw::fail(error, SubtaskError(QStringLiteral("子任务记录保存失败。")));
        return false;
    }
    // Held weakly, so a task does not keep its parent alive; once the parent is gone, canResume()
    // answers false.
    parents_.insert(taskID, parentWeak);
    // The child works through the parent's editor or workspace (a build
    // child builds, reads diagnostics and lists artifacts there) and sees
    // the parent's attachments that are still valid.
    auto child = HVProjectAIRuntime::create(parent->root(), parent->projectID(), parent->bridge());
    const QVariantMap references = HVAIToolValidReferences(parent->attachmentReferences());
    child->setChildKind(Str(record, QStringLiteral("kind")));
    child->setNextConnection(parent->connection());
    child->setInteractionMode(QStringLiteral("develop"));
    // The child's approvals go to the parent's owner, each checked again for
    // whether the child still runs when the answer comes.
    std::weak_ptr<HVProjectAIRuntime> childWeak = child;
    // The callbacks stored in the child hold it weakly. A strong reference would make the child
    // own itself and never be freed.
    child->setApproval([parentWeak, childWeak](const QVariantMap& request, HVProjectAIRuntime::ApprovalReply reply) {
        if (ChildApprovalHandler()) {
            ChildApprovalHandler()(
                request,
                [childWeak] {
                    auto c = childWeak.lock();
                    return c && c->running();
                },
                reply);
            return;
        }
        auto owner = parentWeak.lock();
        // With no one left to ask, the request is denied.
        if (!owner || !owner->hasApproval()) return reply(false, std::nullopt);
        owner->forwardApproval(request, [childWeak, reply](bool approved, const std::optional<QVariantList>& selection) {
            auto c = childWeak.lock();
            // An approval that arrives after the child stopped or was freed is passed on as a
            // refusal.
            reply(approved && c && c->running(), selection);
        });
    });
    auto partial = std::make_shared<QString>();
    auto ended = std::make_shared<bool>(false);
    auto written = std::make_shared<double>(0);
    child->setEvent([this, taskID, attempt, partial, ended, written, childWeak, parentWeak](const QVariantMap& event) {
        const QString type = Str(event, QStringLiteral("type"));
        // Searched again for each event, since records removed in the meantime move the positions.
        const int index = indexOf(taskID);
        // Progress of the current attempt only: the stage line and the
        // partial output so far, kept on disk so a cancel or a restart keeps
        // what the child had produced.
        auto stage = [this, index, attempt, partial, written](const QString& text, bool streaming = false) {
            if (index < 0) return;
            QVariantMap r = records_[index].toMap();
            if (Str(r, QStringLiteral("attempt")) != attempt || Str(r, QStringLiteral("state")) != QLatin1String("running")) return;
            r.insert(QStringLiteral("stage"), text.left(160));
            r.insert(QStringLiteral("partial"), partial->right(8192));
            records_[index] = r;
            // Streamed text is written at most once a second; the memory copy
            // is what a cancel writes.
            const double now = fw::SystemUptime();
            // With streamed text at uptime 50.0, 50.4 and 51.1, the first and third are saved and
            // the second stays in memory. Tool, approval and error stages skip this test and are
            // saved at once.
            if (streaming && now - *written < 1.0) return;
            *written = now;
            persist();
        };
        if (type == QLatin1String("text")) {
            *partial += Str(event, QStringLiteral("text"));
            // Keeps the end of the output, where the conclusion is expected: 8000 characters plus
            // 500 new ones lose the first 308.
            if (partial->size() > 8192) *partial = partial->right(8192);
            stage(QStringLiteral("正在整理结果"), true);
        } else if (type == QLatin1String("tool_started")) {
            const QString name = Str(event, QStringLiteral("name"));
            stage(QStringLiteral("调用 ") + (name.isEmpty() ? QStringLiteral("工具") : name));
        } else if (type == QLatin1String("waiting_approval")) {
            stage(QStringLiteral("等待本次独立审批"));
        } else if (type == QLatin1String("error")) {
            const QString message = Str(event, QStringLiteral("message"));
            stage(message.isEmpty() ? QStringLiteral("任务错误") : message);
        } else if (type == QLatin1String("done") && !*ended) {
            *ended = true;
            // The first eight tool messages, cut to 1000 characters each, go along so that the
            // parent can check the summary against real tool output.
            QVariantList evidence;
            for (const QVariant& m : fw::Arr(event, QStringLiteral("messages"))) {
                const QVariantMap message = m.toMap();
                if (Str(message, QStringLiteral("role")) != QLatin1String("tool")) continue;
                if (evidence.size() < 8)
                    evidence.append(QVariantMap{{"tool_call_id", Str(message, QStringLiteral("tool_call_id"))},
                                                {"preview", Str(message, QStringLiteral("content")).left(1000)}});
            }
            const QString state = Str(event, QStringLiteral("state")).isEmpty() ? QStringLiteral("unknown") : Str(event, QStringLiteral("state"));
            const QVariantMap result{{"id", taskID},       {"state", state},  {"summary", *partial},
                                     {"evidence", evidence}, {"depth", 1},    {"requiresParentVerification", true}};
            // Any end state other than completed, a missing one included, is recorded as failed;
            // the result still carries the state the child reported.
            const fw::Error failure = state == QLatin1String("completed") ? fw::Error() : AIError(QStringLiteral("子任务未完成，部分结果已保留"));
            QString parentSession, root;
            if (index >= 0) {
                parentSession = Str(records_[index].toMap(), QStringLiteral("parent"));
                root = Str(records_[index].toMap(), QStringLiteral("root"));
            }
            complete(taskID, attempt, result, failure);
            // The result is handed over only if the parent still lives and is on the same session
            // and root; otherwise it stays in the record alone.
            if (auto owner = parentWeak.lock(); owner && owner->sessionID() == parentSession && owner->root() == root)
                owner->addChildResult(result);
            // This code runs inside a callback of the child. Removing it here could free the
            // runtime in the middle of its own call, so the removal waits for the main queue.
            fw::DispatchQueue::main().async([this, taskID] { children_.remove(taskID); });
        }
    });
    // Stored before send(), because this map is what keeps the child alive after the function
    // returns and what cancel() looks in.
    children_.insert(taskID, child);
    // The child receives this single message and nothing of the parent's conversation, so the goal
    // must carry the rules and any earlier partial output. The three values go into one arg()
    // call, which fills them in a single pass; chained calls would also replace a %2 or %3 typed
    // in the goal.
    const QString goal = QStringLiteral("专用%1子任务。只处理下述目标，不修改文件，不派生任务。构建需独立批准。核对真实工具结果，在最终回复中简述结论、证据、未验证项。\n目标：%2\n此前部分结果（仅参考，须重新核查现场）：%3")
                             .arg(Str(record, QStringLiteral("kind")), Str(record, QStringLiteral("prompt")), Str(record, QStringLiteral("partial")));
    child->send({QVariantMap{{"role", "user"}, {"content", goal}, {"localAttachmentReferences", references}}}, taskID);
    return true;
}

// Closes an attempt. If the record was cancelled or resumed in the meantime, the check below
// returns and leaves it as it is.
void HVAISubtasks::complete(const QString& taskID, const QString& attempt, const QVariantMap& result, const fw::Error& error) {
    const int i = indexOf(taskID);
    if (i < 0) return;
    QVariantMap record = records_[i].toMap();
    if (Str(record, QStringLiteral("attempt")) != attempt || Str(record, QStringLiteral("state")) != QLatin1String("running")) return;
    record.insert(QStringLiteral("state"), error.isNull() ? QStringLiteral("completed") : QStringLiteral("failed"));
    record.insert(QStringLiteral("stage"), error.isNull() ? QStringLiteral("任务已完成，结果供父会话核对") : error.message.left(160));
    record.insert(QStringLiteral("finishedAt"), fw::TimeIntervalSince1970());
    // A result too large for the record keeps its summary only.
    record.insert(QStringLiteral("result"), fw::JSON::write(result).size() > 32768
                                                ? QVariantMap{{"summary", Str(result, QStringLiteral("summary")).left(8192)}, {"truncated", true}}
                                                : result);
    // A later resume quotes this field in its goal, so it gets the final output of this attempt.
    record.insert(QStringLiteral("partial"), Str(result, QStringLiteral("summary")));
    records_[i] = record;
    persist();
}

bool HVAISubtasks::cancel(const QString& taskID, const QString& parentSession) {
    const int i = indexOf(taskID);
    if (i < 0 || Str(records_[i].toMap(), QStringLiteral("parent")) != parentSession) return false;
    QVariantMap record = records_[i].toMap();
    // A task that already ended is not cancelled by asking: the answer
    // says so instead of claiming a stop that did not happen.
    if (Str(record, QStringLiteral("state")) != QLatin1String("running")) return false;
    // The record is changed and saved before stop(). A done event raised while stopping then finds
    // it no longer running and cannot turn cancelled into failed.
    record.insert(QStringLiteral("state"), QStringLiteral("cancelled"));
    record.insert(QStringLiteral("stage"), QStringLiteral("已取消，部分结果保留；已开始的构建按步骤边界停止"));
    record.insert(QStringLiteral("finishedAt"), fw::TimeIntervalSince1970());
    records_[i] = record;
    persist();
    // take() removes the child from the map but holds it until stop() has returned. With no child
    // present, only the record changes.
    if (auto child = children_.take(taskID)) child->stop();
    return true;
}

bool HVAISubtasks::canResume(const QString& taskID, const QString& parentSession) const {
    const int i = indexOf(taskID);
    if (i < 0 || Str(records_[i].toMap(), QStringLiteral("parent")) != parentSession) return false;
    if (Str(records_[i].toMap(), QStringLiteral("state")) == QLatin1String("running")) return false;
    // Needs a parent from this process that is still alive. An id without an entry gives an empty
    // weak pointer, so after a restart the answer is false until the session resumes the task
    // through perform().
    const auto parent = parents_.value(taskID).lock();
    return parent && running(parentSession) < 3;
}

bool HVAISubtasks::resume(const QString& taskID, const QString& parentSession, fw::Error* error) {
    const int i = indexOf(taskID);
    if (i < 0 || Str(records_[i].toMap(), QStringLiteral("parent")) != parentSession) {
        fw::fail(error, SubtaskError(QStringLiteral("子任务不属于当前会话。")));
        return false;
    }
    if (!canResume(taskID, parentSession)) {
        fw::fail(error, SubtaskError(QStringLiteral("任务正在运行或并发已满。")));
        return false;
    }
    // Not null here, because canResume() has just locked the same pointer.
    const auto parent = parents_.value(taskID).lock();
    if (parent->root() != Str(records_[i].toMap(), QStringLiteral("root"))) {
        fw::fail(error, AIError(QStringLiteral("项目已切换，请回到原项目继续子任务")));
        return false;
    }
    return startAttempt(taskID, parent, error);
}

void HVAISubtasks::cancelParent(const QString& parentSession) {
    if (parentSession.isEmpty()) return;
    // The ids are collected first, since cancel() writes to records_ and must not do so while the
    // loop walks it.
    QStringList ids;
    for (const QVariant& r : records_)
        if (Str(r.toMap(), QStringLiteral("parent")) == parentSession && Str(r.toMap(), QStringLiteral("state")) == QLatin1String("running"))
            ids.append(Str(r.toMap(), QStringLiteral("id")));
    for (const QString& id : ids) cancel(id, parentSession);
}

}  // namespace hvai
