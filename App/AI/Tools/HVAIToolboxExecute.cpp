// The execution half of a project tool call, undo of the last applied
// change set, and the download and extraction steps.
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIDownload.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Projects/FWKExtractArchive.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace hvai {
namespace {

// The set is allocated once and left undeleted, so queue work still running while the process
// exits can read it after static objects are destroyed.
const QSet<QString>& BridgeTools() {
    static const QSet<QString>& s = *new QSet<QString>{"list_builds", "clean_builds", "build_project", "cancel_build", "read_diagnostics", "list_artifacts"};
    return s;
}
// These tools write no project file: runTool stores the whole plan under a new proposal ID and
// returns a summary.
const QSet<QString>& ProposalTools() {
    static const QSet<QString>& s = *new QSet<QString>{"propose_patch", "propose_config_change", "propose_build_settings"};
    return s;
}

fw::Error PosixError(int code, const QString& message) { return fw::Error(fw::Files::kErrorDomain, code, message); }

}  // namespace

// Copies the plan on the caller's thread, so later changes to the caller's map cannot reach the
// queued work. Needs shared ownership, since shared_from_this throws for a toolbox no shared_ptr
// owns.
void HVAIToolbox::execute(const QVariant& plan, bool approved, HVAIToolCompletion completion) {
    const auto frozen = Immutable(plan);
    QString context;
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        // Taken here and not on the queue: with the queue busy, a context set for a later call
        // could otherwise be picked up by this one. It is used up even when the plan turns out to
        // be invalid.
        context = pendingApprovalContext_;
        pendingApprovalContext_.clear();
    }
    auto self = shared_from_this();
    const QVariantMap p = frozen ? frozen->toMap() : QVariantMap();
    const bool valid = frozen.has_value();
    fwk::FWKGitService::queue().async([self, p, valid, approved, context, completion] {
        if (!valid) return Complete(completion, std::nullopt, HVAIToolError(QStringLiteral("缺少本地工具预览")));
        self->executeOnQueue(p, approved, context, completion);
    });
}

// Runs the gates in order: stop flag, plan, approval, replay, build, fresh project state. A call
// refused by one of them leaves no ledger entry, so its call ID is not used up. Once the entry is
// saved, the outcome goes through finishPlan, directly or after the bridge replies.
void HVAIToolbox::executeOnQueue(const QVariantMap& plan, bool approved, const QString& context,
                                 HVAIToolCompletion completion) {
    auto fail = [&](const fw::Error& e) { Complete(completion, std::nullopt, e); };
    const QString planID = fw::Str(plan, "id");
    // Stored before the first gate, so the context is already filed under the plan ID when a
    // denied call is audited below.
    if (!planID.isEmpty() && !context.isEmpty()) {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        approvalContexts_.insert(planID, context);
    }
    if (cancelled()) return fail(HVAIToolError(QStringLiteral("会话已停止")));
    fw::Error error;
    if (!validatePlan(plan, &error)) return fail(error);
    // Denial applies to plans flagged for approval; for the others the value of approved is not
    // looked at. The plan is dropped from plans_ and audited, while the ledger stays untouched.
    if (fw::Flag(plan, "approval") && !approved) {
        {
            std::lock_guard<std::mutex> lock(fieldsLock_);
            plans_.remove(planID);
        }
        audit(plan, QStringLiteral("denied"));
        return fail(HVAIToolError(QStringLiteral("用户未批准，未执行任何修改")));
    }
    const QVariantMap request = fw::Dict(plan, "request");
    const QString callID = fw::Str(request, "id");
    const QString name = fw::Str(request, "name");
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        // An entry blocks the call whatever its state, so one still "started" after an
        // interruption counts like a finished one. Returning under the lock cannot deadlock on the
        // completion, because Complete delivers it later on the main queue.
        if (ledger_.contains(callID)) return fail(HVAIToolError(QStringLiteral("此调用已执行或中断，禁止重复执行")));
    }
    // Held until this function returns or hands over to the bridge, so recovery, the checks below
    // and the tool itself run under one lease.
    auto lease = fwk::FWKGitLease::acquire();
    // Must come before the edit and Git checks: a half-written change set would fail their
    // comparisons, or be taken for the project's real state.
    recoverInterruptedTransactions();
    // Three tools stay usable during a build: stopping it, reading its diagnostics and listing
    // artifacts. The other bridge tools, such as clean_builds, are refused like file changes.
    if (fwk::FWKGitLease::isBuilding(root_) && name != QLatin1String("cancel_build") &&
        name != QLatin1String("read_diagnostics") && name != QLatin1String("list_artifacts"))
        return fail(HVAIToolError(QStringLiteral("构建进行中，项目操作暂时暂停")));
    // applyEdits repeats this check. Doing it here as well refuses a stale preview before the
    // ledger entry exists, so the call ID is not spent on it.
    if (name == QLatin1String("apply_approved_patch") && plan.contains("edits") &&
        !validateEdits(fw::Arr(plan, "edits"), &error))
        return fail(error);
    if (plan.contains("gitState")) {
        const auto status = git_->status(&error);
        if (!status) return fail(error);
        // The whole fingerprint map is compared with the one frozen in the plan, so a difference
        // in a single field is enough to demand a new preview.
        if (gitFingerprint(*status) != fw::Dict(plan, "gitState"))
            return fail(HVAIToolError(QStringLiteral("仓库、分支、暂存区或源码在批准前发生变化，请重新预览")));
    }
    if (fw::Flag(plan, "approval")) {
        {
            std::lock_guard<std::mutex> lock(fieldsLock_);
            // Written before the tool runs. If the process ends midway, the saved "started" entry
            // is what shows that the change may have partly happened. Calls that need no approval
            // get no entry here.
            ledger_.insert(callID, QVariantMap{{"hash", HVAIRequestDigest(request)}, {"state", "started"}, {"time", Now()}});
        }
        if (!saveLedger(&error)) {
            std::lock_guard<std::mutex> lock(fieldsLock_);
            // Nothing has run yet, so the entry is taken back; otherwise the replay check would
            // refuse a retry of a call that did nothing.
            ledger_.remove(callID);
            return fail(error);
        }
    }
    if (BridgeTools().contains(name)) {
        const HVAIToolBridge bridge = this->bridge();
        if (!bridge) return finishPlan(plan, std::nullopt, HVAIToolError(QStringLiteral("当前页面未接入构建服务")), completion);
        // The lease is not carried into the blocks below: the bridge's work and the finishPlan
        // after it run without it, so a long build does not keep other project operations waiting.
        lease.reset();
        auto self = shared_from_this();
        QVariantMap args = fw::Dict(request, "arguments");
        // The arguments of the request are dropped as a whole here; the bridge receives just the
        // session ID.
        if (name == QLatin1String("build_project")) args = QVariantMap{{"_lumbraBuildSession", sessionID_}};
        fw::DispatchQueue::main().async([self, plan, name, args, bridge, completion] {
            // Checked again because a stop can arrive while the block waits on the main queue.
            // finishPlan touches the tables, hence the hop back to the git queue.
            if (self->cancelled()) {
                fwk::FWKGitService::queue().async([self, plan, completion] {
                    self->finishPlan(plan, std::nullopt, HVAIToolError(QStringLiteral("会话已停止")), completion);
                });
                return;
            }
            // The reply may come from any thread, so it too hops to the git queue. Each reply runs
            // finishPlan, so the bridge has to reply exactly once; without a reply the completion
            // is not called from here.
            bridge(name, args, [self, plan, completion](std::optional<QVariantMap> result, fw::Error e) {
                fwk::FWKGitService::queue().async([self, plan, result, e, completion] {
                    self->finishPlan(plan, result, e, completion);
                });
            });
        });
        return;
    }
    fw::Error runError;
    const auto result = runTool(plan, &runError);
    // The error is passed on only when there is no result, so one left behind by a step that was
    // survived does not accompany a success.
    finishPlan(plan, result, result ? fw::Error() : runError, completion);
}

// Chooses the action by tool name and runs it synchronously on the git queue. Tools that change
// files take the frozen edits of the plan, not the request's arguments. A name matched by no
// branch ends in performRead.
std::optional<QVariantMap> HVAIToolbox::runTool(const QVariantMap& plan, fw::Error* error) {
    const QVariantMap request = fw::Dict(plan, "request");
    const QString name = fw::Str(request, "name");
    const QVariantMap args = fw::Dict(request, "arguments");
    if (ProposalTools().contains(name)) {
        const QString proposalID = fw::UUID::string();
        QVariantList summaries;
        for (const QVariant& v : fw::Arr(plan, "edits")) {
            const QVariantMap e = v.toMap();
            summaries.append(QVariantMap{{"path", fw::Str(e, "path")},
                                         {"kind", e.contains("kind") ? fw::Str(e, "kind") : QStringLiteral("source")},
                                         {"line", e.contains("line") ? e.value("line") : QVariant(qint64(1))},
                                         {"before_bytes", qint64(fw::Str(e, "before").toUtf8().size())},
                                         {"after_bytes", qint64(fw::Str(e, "after").toUtf8().size())},
                                         {"hash", fw::Str(e, "hash")}});
        }
        {
            std::lock_guard<std::mutex> lock(fieldsLock_);
            // The full plan, with both sides of the edits, stays in this table; the returned map
            // carries sizes and hashes but no file text.
            proposals_.insert(proposalID, plan);
        }
        return QVariantMap{{"proposal_id", proposalID},
                           {"edits", summaries},
                           {"edit_count", qint64(summaries.size())},
                           {"previewStoredLocally", true},
                           {"message", "提案已生成，完整差异保存在本机，尚未修改文件。请求 apply_approved_patch 后显示完整预览并由用户批准"}};
    }
    // Creating and deleting are edits too, told apart by the exists and afterExists flags, so they
    // get the same backup record, rollback and undo as a patch.
    if (name == QLatin1String("apply_approved_patch") || name == QLatin1String("create_file") ||
        name == QLatin1String("request_delete"))
        return applyEdits(fw::Arr(plan, "edits"), error);
    if (name == QLatin1String("create_directory")) {
        const QString path = fw::Str(args, "path");
        const auto target = HVAISafePath(root_, path, true, error);
        if (!target) return std::nullopt;
        // Stops for a file as well as a folder, so "created" is reported for a target that was
        // absent just before. This step writes no backup record, so undo does not remove the
        // folder.
        if (fw::Files::exists(*target)) return fw::fail(error, HVAIToolError(QStringLiteral("目录目标在批准后发生变化"))), std::nullopt;
        if (!fw::Files::createDirectories(*target, error)) return std::nullopt;
        return QVariantMap{{"path", path}, {"created", true}};
    }
    if (name == QLatin1String("git_stage")) {
        QStringList paths;
        for (const QVariant& p : fw::Arr(args, "paths")) {
            // The whole list is checked before stage() is called, so one refused path means that
            // nothing is staged.
            if (!HVAISafePath(root_, fw::Str(p), false, error)) return std::nullopt;
            paths << fw::Str(p);
        }
        const bool unstage = fw::Flag(args, "unstage");
        if (!git_->stage(paths, unstage, error)) return std::nullopt;
        return QVariantMap{{"paths", args.value("paths")}, {"unstaged", unstage}, {"status", "completed"}};
    }
    const QVariantMap settings = fwk::FWKGitPreferences::effective(root_);
    if (name == QLatin1String("git_save_version")) {
        const QString commit = git_->commit(QStringLiteral("AI: ") + fw::Str(args, "message"), fw::Str(settings, "name"),
                                            fw::Str(settings, "email"), error);
        if (commit.isEmpty()) return std::nullopt;
        return QVariantMap{{"commit", commit}, {"message", "已保存原暂存区的本机版本；未暂存文件保持原样；未上传"}};
    }
    if (name == QLatin1String("git_upload") || name == QLatin1String("git_download_updates")) {
        if (!git_->network(name == QLatin1String("git_upload") ? QStringLiteral("push") : QStringLiteral("pull"),
                           fw::Str(settings, "name"), fw::Str(settings, "email"), error))
            return std::nullopt;
        // A failed status read does not turn the finished push or pull into an error; merging is
        // then reported as false.
        const auto status = git_->status(nullptr);
        const bool merging = status && fw::Flag(*status, "merging");
        return QVariantMap{{"status", "completed"},
                           {"remote", fw::Str(plan, "remote")},
                           {"branch", fw::Str(plan, "branch")},
                           {"merging", merging},
                           {"message", merging ? "更新已获取，需在源代码管理中完成合并；未自动上传" : "所批准的 Git 操作已完成"}};
    }
    if (name == QLatin1String("download_file")) return performDownload(plan, error);
    if (name == QLatin1String("extract_archive")) return performExtraction(plan, error);
    return performRead(name, args, error);
}

// ---- downloads and extraction

std::optional<QVariantMap> HVAIToolbox::performDownload(const QVariantMap& plan, fw::Error* error) {
    // Checks the target, fetches into memory, checks the target again, then writes a temporary
    // file and links it into place. The fetch blocks the git queue until it ends or is cancelled.
    const QVariantMap args = fw::Dict(fw::Dict(plan, "request"), "arguments");
    const QString path = fw::Str(args, "path");
    auto target = HVAISafePath(root_, path, false, error);
    if (!target) return std::nullopt;
    if (fw::Files::exists(*target))
        return fw::fail(error, HVAIToolError(QStringLiteral("下载目标在预览后已出现，已停止覆盖"))), std::nullopt;
    auto download = std::make_shared<HVAIDownload>();
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        downloader_ = download;
    }
    // Covers a cancel that came before the downloader was published above and so had nothing to
    // stop; its flag is still set.
    if (cancelled()) download->cancel();
    fw::Error fetchError;
    const auto data = download->fetch(QUrl(fw::Str(args, "url"), QUrl::StrictMode), &fetchError);
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        downloader_.reset();
    }
    // Tested before the data, so a stop is reported as a stop, and content that had already
    // arrived in full is discarded.
    if (cancelled()) return fw::fail(error, HVAIToolError(QStringLiteral("下载已停止，目标未写入"))), std::nullopt;
    if (!data) return fw::fail(error, fetchError), std::nullopt;
    // The fetch can take long enough for the target or its folders to change, so the path is
    // resolved afresh instead of reusing the earlier result.
    target = HVAISafePath(root_, path, false);
    if (!target || fw::Files::exists(*target))
        return fw::fail(error, HVAIToolError(QStringLiteral("下载目标已变化，目标未写入"))), std::nullopt;
    // Placed in the target's own folder because a hard link cannot cross file systems.
    const QString temp = QFileInfo(*target).path() + QStringLiteral("/.tessary-ai-download-") + fw::UUID::string();
    const int fd = fw::Files::openNoFollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return fw::fail(error, PosixError(errno, fw::ErrnoText(errno))), std::nullopt;
    qsizetype done = 0;
    while (done < data->size()) {
        // A write may take less than offered: of 10000 bytes the first may take 4096, and the next
        // then starts at offset 4096 with 5904 left. An empty download skips the loop and gives an
        // empty file.
        const ssize_t n = ::write(fd, data->constData() + done, size_t(data->size() - done));
        if (n <= 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(QFile::encodeName(temp).constData());
            return fw::fail(error, PosixError(code, fw::ErrnoText(code))), std::nullopt;
        }
        done += n;
    }
    ::fsync(fd);
    ::close(fd);
    // A hard link never replaces what appeared at the target meanwhile.
    const int linked = ::link(QFile::encodeName(temp).constData(), QFile::encodeName(*target).constData());
    // Kept before the unlink, which may overwrite errno. The temporary name goes in both cases;
    // after a successful link the data lives on under the target name.
    const int linkError = errno;
    ::unlink(QFile::encodeName(temp).constData());
    if (linked != 0)
        return fw::fail(error, PosixError(linkError, QStringLiteral("下载文件已准备完成，但目标已存在或写入失败；未覆盖原文件"))),
               std::nullopt;
    return QVariantMap{{"path", path},
                       {"bytes", qint64(data->size())},
                       {"sha256", HVAIDigest(*data)},
                       {"message", "下载已保存为普通文件，未执行任何代码"}};
}

// Unpacks into a temporary folder, inspects the whole tree there and moves it into the project in
// one step, so a refused or stopped archive leaves nothing at the destination.
std::optional<QVariantMap> HVAIToolbox::performExtraction(const QVariantMap& plan, fw::Error* error) {
    const QVariantMap args = fw::Dict(fw::Dict(plan, "request"), "arguments");
    const QString destinationArg = fw::Str(args, "destination");
    const auto archive = HVAISafePath(root_, fw::Str(args, "path"), false, error);
    if (!archive) return std::nullopt;
    auto destination = HVAISafePath(root_, destinationArg, true, error);
    if (!destination) return std::nullopt;
    fw::Error readError;
    const QByteArray bytes = fw::Files::readFile(*archive, &readError, 20971520);
    // Ties the call to the archive that was previewed: the digest must equal the one frozen in the
    // plan. A failed read is reported the same way as a changed file.
    if (readError || HVAIDigest(bytes) != fw::Str(plan, "archiveHash"))
        return fw::fail(error, HVAIToolError(QStringLiteral("压缩包在预览后已变化"))), std::nullopt;
    if (fw::Files::exists(*destination))
        return fw::fail(error, HVAIToolError(QStringLiteral("解压目标已存在，已停止覆盖"))), std::nullopt;

    const QString temp = fw::AppPaths::tmp() + QStringLiteral("/HVAI-Extract-") + fw::UUID::string();
    fw::Progress progress;
    progress.setTotalUnitCount(1);
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        // progress lives on this stack frame, so the pointer must be cleared under the same lock
        // before the function returns.
        extraction_ = &progress;
    }
    if (cancelled()) progress.cancel();
    fw::Error failure;
    bool ok = fwk::FWKExtractArchive(*archive, temp, QString(), &progress,
                                     [this, &progress](quint64 entries, quint64 written) {
                                         // Stops past 10000 entries or 200 MiB (200 × 1024 × 1024
                                         // = 209715200 bytes); exactly 10000 entries still pass.
                                         // Such a stop leaves cancelled() false, so it is not
                                         // reported below as the user's stop.
                                         if (cancelled() || entries > 10000 || written > 209715200) progress.cancel();
                                     },
                                     &failure);
    {
        std::lock_guard<std::mutex> lock(fieldsLock_);
        extraction_ = nullptr;
    }
    if (ok) {
        // Every entry must be a path the project may hold and a real file or
        // folder inside the unpacked tree.
        fw::Files::walk(temp, [&](const fw::Files::WalkEntry& entry) {
            // The path is resolved against the temporary folder, not the project. The first
            // refused entry ends the walk and rejects the whole archive.
            if (!HVAIAllowedRelativePath(entry.relativePath) || !HVAISafePath(temp, entry.relativePath, true)) {
                failure = HVAIToolError(QStringLiteral("压缩包包含敏感、缓存或链接路径，未导入项目"));
                ok = false;
                return fw::Files::WalkAction::Stop;
            }
            return fw::Files::WalkAction::Continue;
        });
    }
    std::optional<QVariantMap> result;
    // Order matters: a stop outranks an unpacking failure, and the destination is resolved and
    // tested again after both. The branch with the empty body needs no message, since HVAISafePath
    // was given the error to fill.
    if (cancelled()) {
        fw::fail(error, HVAIToolError(QStringLiteral("解压已停止，目标未写入")));
    } else if (!ok) {
        fw::fail(error, failure);
    } else if (!(destination = HVAISafePath(root_, destinationArg, true, error))) {
    } else if (fw::Files::exists(*destination)) {
        fw::fail(error, HVAIToolError(QStringLiteral("解压目标已存在，已停止覆盖")));
    } else if (fw::Files::renameNoReplace(temp, *destination, error)) {
        result = QVariantMap{{"directory", destinationArg}, {"message", "解压已完成，未执行下载的程序或脚本"}};
    }
    // After a successful move nothing is left under this name; on the other paths this clears the
    // unpacked tree.
    fw::Files::removeRecursively(temp);
    return result;
}

// ---- undo

void HVAIToolbox::undo(HVAIToolCompletion completion) {
    auto self = shared_from_this();
    fwk::FWKGitService::queue().async([self, completion] { self->undoOnQueue(completion); });
}

// Restores the change set as a whole: it checks all files, marks the record, then writes. The
// record goes from "applied" through "undoing" to "undone", or back to "applied" when a failed
// undo could be reversed. The stop flag is not consulted, so undo also works after cancel().
void HVAIToolbox::undoOnQueue(HVAIToolCompletion completion) {
    auto fail = [&](const fw::Error& e) { Complete(completion, std::nullopt, e); };
    auto lease = fwk::FWKGitLease::acquire();
    if (fwk::FWKGitLease::isBuilding(root_)) return fail(HVAIToolError(QStringLiteral("构建进行中，请稍后撤回")));
    recoverInterruptedTransactions();
    // Read after recovery, which may have moved the pointer to a newer applied record.
    const auto pointer = HVAIReadJSON(privateRoot_ + QStringLiteral("/last-undo.json"));
    const QString path = pointer ? fw::Str(pointer->toMap(), "backup") : QString();
    // The record must lie in this session's backup folder. A missing pointer gives an empty path
    // and fails the prefix test; "/../" is refused because such a path could pass that test and
    // still lead out.
    if (!path.startsWith(backupsFolder() + QLatin1Char('/')) || path.contains(QLatin1String("/../")))
        return fail(HVAIToolError(QStringLiteral("本会话暂无可撤回的代码修改")));
    const auto stored = HVAIReadJSON(path);
    QVariantMap record = stored ? stored->toMap() : QVariantMap();
    // Undo reaches one change set back: the pointer is not moved to an older record, so a second
    // undo in a row finds "undone" and stops here.
    if (fw::Str(record, "state") != QLatin1String("applied"))
        return fail(HVAIToolError(QStringLiteral("上次修改已经撤回或需要检查恢复记录")));
    const QVariantList edits = fw::Arr(record, "edits");
    for (const QVariant& v : edits) {
        fw::Error e;
        const auto target = HVAISafePath(root_, fw::Str(v.toMap(), "path"), false, &e);
        if (!target) return fail(e);
        fw::Error readError;
        const QString now = fw::Files::exists(*target) ? HVAIDigest(fw::Files::readFile(*target, &readError))
                                                       : QStringLiteral("missing");
        // Compared for all files before the first is touched. If the set deleted a file, afterHash
        // is "missing"; when the user has since created it again, the digest differs and the undo
        // stops.
        if (readError || now != fw::Str(v.toMap(), "afterHash"))
            return fail(HVAIToolError(QStringLiteral("应用后文件已有人工修改，已停止撤回以保护新内容")));
    }
    // Marked before the first file moves, so an undo cut off by the end of
    // the process is finished by the next toolbox instead of being lost.
    record.insert("state", "undoing");
    fw::Error markError;
    if (!writeBackup(record, path, &markError)) return fail(markError);
    QVariantList restored;
    fw::Error restoreError;
    for (const QVariant& v : edits) {
        if (!writeEdit(v.toMap(), true, &restoreError)) break;
        restored.append(v);
    }
    // If the second of three files fails, the first gets its new side back and the record returns
    // to "applied", so the undo can be tried again. The failed file is not in the restored list
    // and is not rewritten.
    if (restored.size() != edits.size()) {
        bool forward = true;
        for (qsizetype i = restored.size() - 1; i >= 0; --i)
            if (!writeEdit(restored[i].toMap(), false)) forward = false;
        record.insert("state", forward ? "applied" : "recoveryRequired");
        writeBackup(record, path, nullptr);
        return fail(forward ? restoreError : HVAIToolError(QStringLiteral("撤回中断且恢复未完成，请检查备份")));
    }
    record.insert("state", "undone");
    const QVariantMap result{{"status", "undone"},
                             {"files", qint64(edits.size())},
                             {"message", "已撤回上次 AI 代码修改；聊天记录保持不变"}};
    fw::Error writeError;
    if (!writeBackup(record, path, &writeError)) {
        // The files are already back, so the result goes out together with the error. The stored
        // record was last saved as "undoing"; a later recovery that finds the files at their old
        // hashes marks it "undone".
        Complete(completion, QVariantMap{{"status", "undone"}, {"warning", "文件已恢复，但备份状态保存失败"}}, writeError);
        return;
    }
    audit(QVariantMap(), QStringLiteral("undone"));
    Complete(completion, result, fw::Error());
}

}  // namespace hvai
