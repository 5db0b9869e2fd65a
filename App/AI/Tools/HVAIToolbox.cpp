// The toolbox object, its ledger and audit, and the preparation half of a
// call: replay protection, plan storage, narrowing and plan checks.
#include "App/AI/Tools/HVAIToolbox.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIDownload.h"
#include "App/Git/FWKGitService.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

namespace hvai {
namespace {

// Allocated once and not freed, so that work still running on the queue at process exit cannot
// meet a destroyed set.
const QSet<QString>& ApprovalContexts() {
    static const QSet<QString>& s = *new QSet<QString>{"explicit-preview", "read-only", "project-full", "session-build"};
    return s;
}

// Names that prepareOnQueue lets through while the project is being built; any other tool is
// refused until the build ends.
const QSet<QString>& BuildTimeTools() {
    static const QSet<QString>& s = *new QSet<QString>{"cancel_build", "read_diagnostics", "list_artifacts"};
    return s;
}

// The ledger is a ring of the newest 1000 calls: once it holds more, the
// entries of finished non-approval calls (reads and proposals, which are
// harmless to repeat) go first, then the longest-finished approval calls.
// A call that is still "started" (interrupted by the end of a process) is
// never dropped, so it can never be replayed.
constexpr qsizetype kLedgerCapacity = 1000;

// Except in the constructor, callers hold fieldsLock_. The ledger can stay above the capacity when
// too few entries are removable, since started ones are not candidates.
void PruneLedger(QVariantMap& ledger) {
    if (ledger.size() <= kLedgerCapacity) return;
    QList<QPair<double, QString>> candidates;
    for (auto it = ledger.begin(); it != ledger.end(); ++it) {
        const QVariantMap entry = fw::Dict(it.value());
        if (fw::Str(entry, "state") == QLatin1String("started")) continue;
        // finishPlan writes no finished time for calls without approval, so they get -1 and sort
        // before any real time. With 1002 entries, two of them finished reads, both reads go and
        // the 1000 others stay.
        const double when = entry.contains("finished") ? fw::Num(entry, "finished") : -1;
        candidates.append({when, it.key()});
    }
    // Entries with equal times keep the map's key order, so those at -1 are dropped by call ID and
    // not by age.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& c : candidates) {
        if (ledger.size() <= kLedgerCapacity) break;
        ledger.remove(c.second);
    }
}

}  // namespace

// A test program links a clock of its own (tests/support); the app links
// none and reads the wall clock.
std::function<double()> HVAIToolboxTestClock() __attribute__((weak));

HVAIToolbox::HVAIToolbox(const QString& root, const QString& projectID, const QString& sessionID)
    : root_(root), projectID_(projectID), sessionID_(sessionID),
      privateRoot_(HVAIPrivateDirectory(projectID, sessionID)),
      git_(std::make_unique<fwk::FWKGitService>(root)) {
    // The stored ledger carries replay protection over a restart: a call left as started by an
    // earlier process is loaded again, and prepareOnQueue refuses its ID. A stored value that is
    // not a map is ignored and the ledger begins empty.
    const auto stored = HVAIReadJSON(privateRoot_ + QStringLiteral("/ledger.json"));
    if (stored && stored->typeId() == QMetaType::QVariantMap) ledger_ = stored->toMap();
    PruneLedger(ledger_);
}

HVAIToolbox::~HVAIToolbox() = default;

double HVAIToolbox::Now() {
    // The function is a weak symbol, so this tests its address, which is null when no program
    // defines it; calling it untested would crash. An empty clock falls through to the wall clock,
    // given in seconds with millisecond fractions.
    if (HVAIToolboxTestClock)
        if (const auto clock = HVAIToolboxTestClock()) return clock();
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void HVAIToolbox::setBridge(HVAIToolBridge bridge) {
    std::lock_guard<std::mutex> lock(fieldsLock_);
    bridge_ = std::move(bridge);
}

// Returns a copy, so the caller can use the bridge without holding the lock, and a later setBridge
// does not change what it already has.
HVAIToolBridge HVAIToolbox::bridge() const {
    std::lock_guard<std::mutex> lock(fieldsLock_);
    return bridge_;
}

QVariantMap HVAIToolbox::ledger() const {
    std::lock_guard<std::mutex> lock(fieldsLock_);
    return ledger_;
}
QMap<QString, HVAIToolPlan> HVAIToolbox::plans() const {
    std::lock_guard<std::mutex> lock(fieldsLock_);
    return plans_;
}
QMap<QString, QVariantMap> HVAIToolbox::proposals() const {
    std::lock_guard<std::mutex> lock(fieldsLock_);
    return proposals_;
}

// ---- ledger and audit

bool HVAIToolbox::saveLedger(fw::Error* error) {
    // The copy is taken under the lock and written after it is released, so file access does not
    // hold up other threads. The mutex is not recursive: a caller that already holds fieldsLock_
    // would deadlock here.
    QVariantMap copy;
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        PruneLedger(ledger_);
        copy = ledger_;
    }
    return HVAIWriteJSON(copy, privateRoot_ + QStringLiteral("/ledger.json"), error);
}

// Reads the whole audit list, appends one record and writes it back, dropping the oldest records
// beyond 200. The approval context is looked up by plan ID, so this must run before finishPlan
// removes that context.
void HVAIToolbox::audit(const QVariantMap& plan, const QString& status) {
    const QString path = privateRoot_ + QStringLiteral("/audit.json");
    const auto stored = HVAIReadJSON(path);
    QVariantList list = stored && stored->typeId() == QMetaType::QVariantList ? stored->toList() : QVariantList();
    const QVariantMap request = fw::Dict(plan, "request");
    const QString id = fw::Str(request, "id");
    QString approval;
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        approval = approvalContexts_.value(fw::Str(plan, "id"));
    }
    // Without a recorded context the label follows from the plan itself: one that needs approval
    // counts as explicitly previewed, any other as read-only.
    if (approval.isEmpty()) approval = fw::Flag(plan, "approval") ? QStringLiteral("explicit-preview") : QStringLiteral("read-only");
    // The record holds a digest of the call ID and a number of files, but neither arguments nor
    // file contents. A plan whose request has no name is logged as an undo.
    list.append(QVariantMap{{"time", Now()},
                            {"tool", request.contains("name") ? fw::Str(request, "name") : QStringLiteral("undo")},
                            {"callIDHash", request.contains("id") ? HVAIDigest(id.toUtf8()) : QStringLiteral("missing")},
                            {"result", status},
                            {"approval", approval},
                            {"fileCount", qint64(fw::Arr(plan, "edits").size())}});
    while (list.size() > 200) list.removeFirst();
    HVAIWriteJSON(list, path);
}

// Closes a plan in a fixed order: ledger, audit, removal of the plan and its approval context,
// then the completion. The caller is told last, so by then the call ID is already in the ledger
// and the plan can no longer be validated. On an error the result is discarded and just the error
// is passed on.
void HVAIToolbox::finishPlan(const QVariantMap& plan, std::optional<QVariantMap> result, fw::Error error,
                             HVAIToolCompletion completion) {
    const QVariantMap request = fw::Dict(plan, "request");
    const QString callID = fw::Str(request, "id");
    const bool failed = !error.isNull();
    if (fw::Flag(plan, "approval")) {
        {
            std::lock_guard<std::mutex> lock(fieldsLock_);
            // The existing entry is updated and not replaced, so the other fields it holds, such
            // as the hash that prepareOnQueue compares, survive the change of state.
            QVariantMap entry = fw::Dict(ledger_.value(callID));
            entry.insert("state", failed ? "failed-or-interrupted" : "completed");
            entry.insert("finished", Now());
            ledger_.insert(callID, entry);
        }
        // The lock scope above has to end first, because saveLedger takes the same mutex.
        saveLedger();
    } else {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        // Calls without approval change the ledger in memory and do not trigger a save; they reach
        // the disk with the next saveLedger. The missing finished time marks them as first to be
        // pruned.
        ledger_.insert(callID, QVariantMap{{"hash", HVAIRequestDigest(request)}, {"state", failed ? "failed" : "completed"}});
        PruneLedger(ledger_);
    }
    audit(plan, failed ? QStringLiteral("failed-or-interrupted") : QStringLiteral("completed"));
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        plans_.remove(fw::Str(plan, "id"));
        approvalContexts_.remove(fw::Str(plan, "id"));
    }
    Complete(completion, failed ? std::nullopt : std::move(result), error);
}

void HVAIToolbox::setApprovalContext(const QString& context) {
    std::lock_guard<std::mutex> lock(fieldsLock_);
    // An unknown context is not rejected but becomes explicit-preview, so the pending value is one
    // of the four listed names.
    pendingApprovalContext_ = ApprovalContexts().contains(context) ? context : QStringLiteral("explicit-preview");
}

// ---- preparation

void HVAIToolbox::prepare(const QVariant& request, HVAIToolCompletion completion) {
    // The request is frozen on the calling thread before the work is queued, so later changes by
    // the caller cannot alter what is checked and planned.
    const std::optional<QVariant> frozen = Immutable(request);
    // The shared pointer keeps the toolbox alive until the queued block has run. It requires the
    // toolbox itself to be owned by a shared_ptr.
    auto self = shared_from_this();
    fwk::FWKGitService::queue().async([self, frozen, completion] { self->prepareOnQueue(frozen, completion); });
}

// Runs the checks in order and stores the plan and call ID at the end. A request refused on the
// way leaves neither behind, so its ID can be used again with corrected arguments.
void HVAIToolbox::prepareOnQueue(const std::optional<QVariant>& frozen, HVAIToolCompletion completion) {
    fw::Error error;
    auto fail = [&](const fw::Error& e) { Complete(completion, std::nullopt, e); };
    if (cancelled()) return fail(HVAIToolError(QStringLiteral("会话已停止，请开始新的执行轮次")));
    // A request that could not be frozen arrives here as a null QVariant. validRequest has to
    // refuse it, since frozen is dereferenced right after.
    if (!validRequest(frozen.value_or(QVariant()), &error)) return fail(error);
    const QVariantMap request = frozen->toMap();
    // The lease lives until the function returns, so it covers both the build check and the making
    // of the plan.
    auto lease = fwk::FWKGitLease::acquire();
    const QString callID = fw::Str(request, "id");
    const QString hash = HVAIRequestDigest(request);
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        // Any ledger entry blocks its ID, whether the call completed, failed or was interrupted;
        // the hash just picks the message. If c1 is recorded with hash h1, then c1 with h1 is
        // reported as a replay and c1 with h2 as an ID bound to other arguments.
        if (ledger_.contains(callID))
            return fail(HVAIToolError(fw::Str(fw::Dict(ledger_.value(callID)), "hash") == hash
                                          ? QStringLiteral("此工具调用已执行或中断，禁止自动重放；请检查现有结果")
                                          : QStringLiteral("工具调用 ID 已绑定其他参数")));
        // An ID that was prepared but is not in the ledger may be prepared again with the same
        // arguments, for instance after its preview expired. Different arguments under that ID are
        // refused.
        if (seen_.contains(callID) && seen_.value(callID) != hash)
            return fail(HVAIToolError(QStringLiteral("相同工具调用 ID 的参数发生变化")));
    }
    if (fwk::FWKGitLease::isBuilding(root_) && !BuildTimeTools().contains(fw::Str(request, "name")))
        return fail(HVAIToolError(QStringLiteral("构建进行中，请完成后再访问项目文件")));
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        // Exactly 1000 is still accepted and 1001 refused. Pruning brings the ledger back to 1000
        // unless too many entries are still started, so this mainly limits open plans and
        // interrupted calls.
        if (plans_.size() > 1000 || ledger_.size() > 1000)
            return fail(HVAIToolError(QStringLiteral("会话工具数量达到上限，请新建会话")));
    }
    const auto plan = newPlanUnlocked(request, &error);
    if (!plan) return fail(error);
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        plans_.insert(fw::Str(*plan, "id"), *plan);
        seen_.insert(callID, hash);
    }
    Complete(completion, *plan, fw::Error());
}

// A plan passes just when its whole JSON text equals the copy stored under its ID, so a changed
// path, text or expiry is refused as well as an unknown ID. A plan whose expiry equals the current
// time still passes.
bool HVAIToolbox::validatePlan(const QVariant& plan, fw::Error* error) const {
    const QVariantMap p = fw::Dict(plan);
    if (plan.typeId() != QMetaType::QVariantMap || !fw::IsString(p.value("id")))
        return fw::fail(error, HVAIToolError(QStringLiteral("缺少本地工具预览")));
    std::optional<HVAIToolPlan> stored;
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        if (plans_.contains(p.value("id").toString())) stored = plans_.value(p.value("id").toString());
    }
    if (!stored || HVAIJSON(*stored) != HVAIJSON(p))
        return fw::fail(error, HVAIToolError(QStringLiteral("批准范围已变化或并非本地生成，请重新预览")));
    if (fw::Num(p, "expires") < Now()) return fw::fail(error, HVAIToolError(QStringLiteral("预览已过期，请重新生成")));
    return true;
}

// Replaces a stored plan by one that holds the chosen edits, in the order of the selection:
// indexes 2, 0 give edit 2 and then edit 0. The expiry is carried over, so narrowing does not
// prolong a preview.
void HVAIToolbox::selectEdits(const QVariantList& selection, const QVariant& plan, HVAIToolCompletion completion) {
    const auto frozen = Immutable(plan);
    const auto chosen = Immutable(QVariant(selection));
    auto self = shared_from_this();
    fwk::FWKGitService::queue().async([self, frozen, chosen, completion] {
        auto fail = [&](const QString& m) { Complete(completion, std::nullopt, HVAIToolError(m)); };
        if (self->cancelled()) return fail(QStringLiteral("执行已停止"));
        fw::Error error;
        if (!self->validatePlan(frozen.value_or(QVariant()), &error)) return Complete(completion, std::nullopt, error);
        QVariantMap p = frozen->toMap();
        const QVariantList edits = fw::Arr(p, "edits");
        const QVariantList indexes = chosen ? chosen->toList() : QVariantList();
        if (edits.isEmpty() || indexes.isEmpty()) return fail(QStringLiteral("至少选择一项修改"));
        QVariantList kept;
        QSet<qint64> taken;
        for (const QVariant& v : indexes) {
            const double d = fw::Num(v);
            const qint64 i = qint64(d);
            // An index must be a whole number in range and not repeated. With three edits, 2
            // passes, 3 is out of range, and 1.5 is cut to 1 and fails the comparison with its
            // double; a second 2 is caught by taken.
            if (!fw::IsNumber(v) || double(i) != d || i < 0 || i >= edits.size() || taken.contains(i))
                return fail(QStringLiteral("修改选择范围有误"));
            taken.insert(i);
            kept.append(edits[i]);
        }
        const QString oldID = fw::Str(p, "id");
        // The narrowed plan gets an ID of its own and the old one is removed below under the same
        // lock, so the full plan can no longer be validated once a part of it was chosen.
        p.insert("id", fw::UUID::string());
        p.insert("edits", kept);
        p.insert("summary", QStringLiteral("应用已选的 %1 项修改").arg(kept.size()));
        const QVariantMap narrowed = Immutable(p)->toMap();
        {
            std::lock_guard<std::mutex> lock(self->fieldsLock_);
            self->plans_.remove(oldID);
            self->plans_.insert(fw::Str(narrowed, "id"), narrowed);
        }
        Complete(completion, narrowed, fw::Error());
    });
}

// Turns imported texts into a stored proposal and prepares it like a patch call, so the result is
// a plan and no project file is written here. A single bad item ends the batch before the proposal
// is stored.
void HVAIToolbox::prepareImportedTexts(const QVariant& items, const QString& destination, HVAIToolCompletion completion) {
    const auto frozen = Immutable(QVariantMap{{"items", items}});
    auto self = shared_from_this();
    fwk::FWKGitService::queue().async([self, frozen, destination, completion] {
        auto fail = [&](const fw::Error& e) { Complete(completion, std::nullopt, e); };
        QString proposalID;
        {
            // The lease and the later lock end with this block, before prepare queues a request
            // that takes both for itself.
            auto lease = fwk::FWKGitLease::acquire();
            const QVariant list = frozen ? frozen->toMap().value("items") : QVariant();
            if (self->cancelled() || fwk::FWKGitLease::isBuilding(self->root_) ||
                list.typeId() != QMetaType::QVariantList || list.toList().isEmpty() || list.toList().size() > 24)
                return fail(HVAIToolError(QStringLiteral("请在构建结束后选择 1–24 个 UTF-8 文件")));
            QSet<QString> targets;
            qint64 total = 0;
            QVariantList edits;
            for (const QVariant& itemValue : list.toList()) {
                const QVariantMap item = fw::Dict(itemValue);
                if (itemValue.typeId() != QMetaType::QVariantMap || !fw::IsString(item.value("relative")) ||
                    !fw::IsString(item.value("content")))
                    return fail(HVAIToolError(QStringLiteral("目录审核数据无效")));
                const QString relative = item.value("relative").toString();
                const QString content = item.value("content").toString();
                const QString target = destination.isEmpty() ? relative : destination + QLatin1Char('/') + relative;
                fw::Error error;
                const auto path = HVAISafePath(self->root_, target, false, &error);
                if (!path) return fail(error);
                // Sizes are counted in UTF-8 bytes and not in characters: an accented Latin letter
                // such as é takes two bytes, a common Chinese character three.
                const qint64 size = content.toUtf8().size();
                total += size;
                // The limits are inclusive: four files of 262144 bytes make exactly 1048576 and
                // pass, and one more byte in a fifth file fails the batch. Items that turn out
                // unchanged further down count too.
                if (targets.contains(target) || size > 262144 || total > 1048576 || HVAIContainsSecret(content))
                    return fail(HVAIToolError(QStringLiteral("重复路径、内容过大或含疑似密钥，整个批次未写入")));
                targets.insert(target);
                if (!fw::Files::isDirectory(QFileInfo(*path).path())) {
                    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
                    // For docs/a.txt the message names docs; a target without a slash has no
                    // parent to name, so the text stays empty.
                    return fail(HVAIToolError(QStringLiteral("请先在项目中创建父目录：") + (slash > 0 ? target.left(slash) : QString())));
                }
                const bool exists = fw::Files::exists(*path);
                QString old;
                QByteArray oldBytes;
                if (exists) {
                    oldBytes = fw::Files::readFile(*path, &error);
                    if (error) return fail(error);
                    if (oldBytes.size() > 262144) return fail(HVAIToolError(QStringLiteral("项目目标超过 256 KiB，请缩小导入范围")));
                    // `before` keeps a byte-order mark, so an undo restores the very bytes;
                    // the mark alone is no difference from the imported text.
                    const std::optional<QString> decoded = fw::Text::decodeUTF8KeepingMark(oldBytes);
                    if (!decoded) return fail(HVAIToolError(QStringLiteral("项目目标不是 UTF-8，未进行覆盖")));
                    old = *decoded;
                    if (old == content || (old.startsWith(QChar(0xFEFF)) && QStringView(old).mid(1) == content)) continue;
                }
                // The hash is taken over the raw bytes on disk, not the decoded text, and a new
                // file carries the word missing with an empty before. The configuration test comes
                // first, so that file keeps its kind even when it is about to be created.
                edits.append(HVAIFileEdit{{"path", target},
                                          {"before", old},
                                          {"after", content},
                                          {"hash", exists ? HVAIDigest(oldBytes) : QStringLiteral("missing")},
                                          {"exists", exists},
                                          {"afterExists", true},
                                          {"line", qint64(1)},
                                          {"kind", target == QLatin1String("Quillfold.json") ? "configuration"
                                                   : exists                                 ? "source"
                                                                                            : "create"}});
            }
            if (edits.isEmpty()) return fail(HVAIToolError(QStringLiteral("目录文件没有需要写回的差异")));
            proposalID = fw::UUID::string();
            std::lock_guard<std::mutex> lock(self->fieldsLock_);
            // The request below carries just the proposal ID, so the edits must be stored before
            // it is prepared.
            self->proposals_.insert(proposalID, QVariantMap{{"edits", edits}});
        }
        // A fresh UUID as call ID keeps this request from matching an earlier entry in the ledger
        // or in seen_.
        self->prepare(QVariantMap{{"id", fw::UUID::string()},
                                  {"name", "apply_approved_patch"},
                                  {"arguments", QVariantMap{{"proposal_id", proposalID}}}},
                      completion);
    });
}

// ---- cancel

void HVAIToolbox::cancel() {
    // The flag goes first, so blocks still waiting in the queue stop at their opening check. The
    // downloader and extraction are cancelled with fieldsLock_ held, so their cancel must not call
    // back into a method here that takes it.
    cancelled_.store(true);
    git_->setCancelled(true);
    std::lock_guard<std::mutex> lock(fieldsLock_);
    if (downloader_) downloader_->cancel();
    if (extraction_) extraction_->cancel();
}

}  // namespace hvai
