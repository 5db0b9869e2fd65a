/*
 * Runs the named operations behind the app_action tool: connections, Git, storage, session data
 * and native pages. The Actions table is the common source of names and required arguments for the
 * schema, the catalog and the validator. HVAIActionExecute validates first, handles the UI actions
 * itself and sends the rest to the Git service's queue, where RunOnQueue picks the handler; the
 * answer returns on the main queue. Two call orders are enforced: a conflict mutation needs the
 * token of an up-to-date git_conflicts call, and storage_clean needs ids from storage_list.
 */
#include "App/AI/Tools/HVAIAppActions.h"

#include "App/MachO/bridge/HVAIClassDumpFile.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Context/HVAISessionResourceIndex.h"
#include "App/AI/Sessions/HVAISessionFiles.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/Home/FWKStorage.h"
#include "App/Home/FWKStoragePage.h"
#include "App/Home/TessarySettings.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/UUID.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include <QPointer>

#include <QMap>
#include <QSet>
#include <QFileInfo>
#include <QUrl>

#include <map>

#include <cmath>

namespace hvai {
namespace {

fw::Error Failure(const QString& m) { return fw::Error(kAppActionErrorDomain, 1, m); }
// Conflict actions fail under their own domain, which lets a caller tell them from other
// app_action failures.
fw::Error GE(const QString& m) { return fw::Error(kGitConflictsErrorDomain, 1, m); }

// Maps each action to its required arguments; HVAIActionValidate adds the optional ones. A new
// action also needs a branch in HVAIActionExecute or RunOnQueue, and an entry in IsRead if it
// changes nothing. The map is allocated once and not freed, so no destructor takes it away while
// the program exits.
const QMap<QString, QStringList>& Actions() {
    static const QMap<QString, QStringList>& a = *new QMap<QString, QStringList>{
        {"list_connections", {}}, {"update_connection", {"connection_id", "changes"}}, {"select_connection", {"connection_id"}},
        {"read_git_preferences", {}}, {"set_git_preferences", {"changes"}}, {"git_initialize", {}}, {"git_branches", {}},
        {"git_branch", {"branch", "operation"}}, {"git_set_remote", {"url"}}, {"git_conflicts", {}},
        {"git_read_conflict", {"path", "side"}}, {"git_resolve_conflict", {"path", "choice", "fingerprint", "state_token"}},
        {"git_finish_merge", {"message", "state_token"}}, {"git_abort_merge", {"state_token"}},
        {"git_merge_branch", {"branch", "state_token"}}, {"storage_summary", {}}, {"storage_list", {"category"}},
        {"storage_clean", {"item_ids"}}, {"session_info", {}}, {"session_rename", {"title"}}, {"session_pin", {"pinned"}},
        {"list_session_files", {}}, {"read_session_file", {"resource_id"}}, {"open_settings", {}}, {"open_ai_settings", {}},
        {"open_storage", {}}, {"open_session_files", {}}, {"open_model_controls", {}}, {"open_permissions", {}},
        {"choose_attachment", {}},
    };
    return a;
}

// The actions left over in read-only mode. An action outside this set is reported as mutating,
// even one that just opens a page, such as open_settings.
const QSet<QString>& IsRead() {
    static const QSet<QString>& s = *new QSet<QString>{"list_connections", "read_git_preferences", "git_branches", "git_conflicts",
                                    "git_read_conflict", "storage_summary", "storage_list", "session_info",
                                    "list_session_files", "read_session_file"};
    return s;
}

QVariantMap StringSchema() { return {{"type", "string"}}; }

// True for a whole number of zero or more, whichever numeric type holds it: 3.0 passes, 2.5 and -1
// do not. Testing the value and not the type matters because a number parsed from JSON may be held
// as a double.
bool Integral(const QVariant& v) {
    return fw::IsNumber(v) && std::floor(v.toDouble()) == v.toDouble() && v.toDouble() >= 0;
}

// Collects what a caller must have seen before it changes a merge: head and state from the status,
// each conflicted path with its fingerprint, and digests of the index and of MERGE_HEAD. Staging a
// file, for instance, rewrites the index and so changes the token.
QVariant StatusToken(const QString& root, const QVariantMap& status, const QVariantList& conflicts) {
    QVariantList pairs;
    for (const QVariant& c : conflicts) pairs.append(QVariantList{fw::Str(c.toMap(), "path"), fw::Str(c.toMap(), "fingerprint")});
    // A file that cannot be read takes the digest of "no value". MERGE_HEAD exists only during a
    // merge, so its absence is a normal state and not an error.
    auto fileDigest = [&](const char* rel) {
        fw::Error e;
        const QByteArray bytes = fw::Files::readFile(root + QLatin1String(rel), &e);
        return e ? HVAIDigest(std::nullopt) : HVAIDigest(bytes);
    };
    return QVariantList{status.contains("head") ? status.value("head") : QVariant(QString()),
                        status.contains("state") ? status.value("state") : QVariant(qint64(0)), pairs,
                        fileDigest("/.git/index"), fileDigest("/.git/MERGE_HEAD")};
}

// Whole lines from start on: at most 120 lines and 16384 UTF-8 bytes (one
// byte per line break counted). Empty when no line fits.
QStringList LinePage(const QStringList& lines, qint64 start) {
    QStringList taken;
    qint64 bytes = 0;
    // start counts from 1 and must not be lower, because i begins at start - 1. A start past the
    // last line gives an empty page, which the callers report as out of range.
    for (qint64 i = start - 1; i < lines.size() && taken.size() < 120; ++i) {
        const qint64 add = lines[i].toUtf8().size() + 1;
        // Tested before the line is taken, so no line is cut in half. A line of 16383 bytes just
        // fits with its break; one of 16384 counts as 16385 and ends the page.
        if (bytes + add > 16384) break;
        bytes += add;
        taken << lines[i];
    }
    return taken;
}

// The topmost screen of the key window while the app is in the foreground.
fw::ui::ViewController* Presenter() {
    fw::ui::Window* window = fw::ui::Window::key();
    fw::ui::ViewController* vc = window ? window->rootViewController() : nullptr;
    while (vc && vc->presentedViewController()) vc = vc->presentedViewController();
    return vc;
}

}  // namespace

// Reduces the state to one digest. Tokens are compared for equality only, so the order of the
// fields and of the conflicts is part of the value.
QString HVAIGitConflictToken(const QString& root, const QVariantMap& status, const QVariantList& conflicts) {
    const auto json = HVAIJSON(StatusToken(root, status, conflicts));
    return HVAIDigest(json ? std::optional<QByteArray>(*json) : std::nullopt);
}

// Defines a single tool whose action argument selects the operation. With readOnly the list of
// names shrinks to the IsRead set, while the properties stay the same. Only action is marked as
// required, since the other arguments differ by action and are enforced by HVAIActionValidate.
QVariantList HVAIActionSchemas(bool readOnly) {
    QVariantList names;
    for (const QString& a : Actions().keys())
        if (!readOnly || IsRead().contains(a)) names.append(a);
    QVariantMap properties{{"action", QVariantMap{{"type", "string"}, {"enum", names}}},
                           {"item_ids", QVariantMap{{"type", "array"}, {"items", StringSchema()}, {"minItems", 1}, {"maxItems", 50}}},
                           {"start_line", QVariantMap{{"type", "integer"}, {"minimum", 1}}},
                           {"offset", QVariantMap{{"type", "integer"}, {"minimum", 0}}},
                           {"changes", QVariantMap{{"type", "object"}}},
                           {"operation", QVariantMap{{"type", "string"}, {"enum", QVariantList{"create", "checkout", "delete"}}}},
                           {"pinned", QVariantMap{{"type", "boolean"}}}};
    for (const char* s : {"path", "side", "choice", "fingerprint", "state_token", "message", "text", "resource_id",
                          "connection_id", "category", "branch", "url", "title"})
        properties.insert(QString::fromLatin1(s), StringSchema());
    return {QVariantMap{
        {"name", "app_action"},
        {"description",
         "Invoke real Lumbra services. Discover action names and parameter requirements in read_app_state. list/update/select "
         "saved connections (no keys); global Git preferences; initialize/list/create/switch/delete Git branches and set HTTPS "
         "remote; inspect storage and clean selected cached items; list/read shared session resources; rename/pin current "
         "session; open native settings, AI settings, storage, session files. Mutations require approval. Changes to "
         "connections apply to the next turn. Native pages require foreground. Project actions require current workspace. This "
         "is NOT arbitrary code/defaults execution."},
        {"parameters", QVariantMap{{"type", "object"}, {"properties", properties}, {"required", QVariantList{"action"}},
                                   {"additionalProperties", false}}}}};
}

// Supplies what the flat schema cannot express: the required arguments of each action, and mutates
// as 1 or 0. The limits quoted in the texts are enforced elsewhere, such as the 256-character cap
// in RunOnQueue and the 120-line page in LinePage, so both places must change together.
QVariantMap HVAIActionCatalog(bool readOnly) {
    QVariantMap actions;
    for (auto it = Actions().begin(); it != Actions().end(); ++it) {
        if (readOnly && !IsRead().contains(it.key())) continue;
        QVariantList required;
        for (const QString& r : it.value()) required.append(r);
        actions.insert(it.key(), QVariantMap{{"required", required}, {"mutates", qint64(IsRead().contains(it.key()) ? 0 : 1)}});
    }
    return {{"actions", actions},
            {"connectionChanges", QVariantMap{{"name", "string <=256"}, {"model", "string <=256"}, {"toolsEnabled", "boolean"},
                                              {"thinkingOverrides", "object: preserve existing keys; see thinkingOverrides documentation"}}},
            {"thinkingOverrides",
             "changes.thinkingOverrides uses the connection editor existing map format: endpoint/protocol/model key -> "
             "{wire:reasoning_effort|reasoning|thinking|enable_thinking|thinking_budget|chat_template_kwargs|anthropic_budget|"
             "anthropic_adaptive|gemini_budget|gemini_level|disabled,levels:[none|minimal|low|medium|high|xhigh|ultra|max|enabled]}. "
             "Read existing values first. Prefer open_model_controls for selecting effort in the current conversation. "
             "open_permissions opens the app approval UI; tools never grant themselves permission. choose_attachment opens the "
             "existing picker after this run finishes."},
            {"gitConflicts",
             "git_conflicts returns state_token and per-file fingerprint. Read base/ours/theirs in pages via git_read_conflict. "
             "Resolve with choice ours|theirs|manual, path, fingerprint, state_token and manual text. Refresh after each mutation. "
             "Finish via git_finish_merge only after zero conflicts; no upload. git_abort_merge uses native backup before abort; "
             "git_merge_branch starts a merge. Every mutation requires explicit confirmation."},
            {"gitChanges", QVariantList{"name", "email", "enabled", "afterSave", "afterBuild", "protect", "delay", "template"}},
            {"storageCleanup",
             "storage_list returns opaque item_id, category and actual size. storage_clean takes selected item_ids and requests "
             "explicit approval. It rechecks item fingerprints. Only cache, temporary, exports and trash are exposed for AI "
             "cleanup; use clean_builds for project builds and native storage UI for attachments/IPA/headers currently usable by "
             "conversations."},
            {"sessionResources",
             "list_session_files returns opaque resource_id values for the SAME files shown by the app, with dates and source. "
             "read_session_file returns bounded text, 120 lines/16KB. Do not invent paths."}};
}

// Checks the shape and the action name, then each given key, then the missing ones, and stops at
// the first failure. Values from a fixed choice (side, choice, operation) are only checked as
// strings here; the handler that uses them tests the choice.
bool HVAIActionValidate(const QVariant& value, bool* mutates, fw::Error* error) {
    const QVariantMap args = fw::Dict(value);
    if (value.typeId() != QMetaType::QVariantMap || !fw::IsString(args.value("action")))
        return fw::fail(error, Failure(QStringLiteral("请提供应用操作名称")));
    const QString action = args.value("action").toString();
    if (!Actions().contains(action)) return fw::fail(error, Failure(QStringLiteral("未知应用操作，请先 read_app_state")));
    // Starts from the required keys, and the lines below add optional ones per action. A key that
    // suits one action is refused for another: offset works with storage_list but not with
    // storage_summary.
    QStringList allowed = Actions().value(action);
    allowed << "action";
    if (action == "storage_list" || action == "list_session_files" || action == "git_conflicts") allowed << "offset";
    if (action == "read_session_file" || action == "git_read_conflict") allowed << "start_line";
    if (action == "git_resolve_conflict") allowed << "text";
    for (auto it = args.begin(); it != args.end(); ++it) {
        const QString& k = it.key();
        const QVariant& v = it.value();
        bool ok = allowed.contains(k);
        if (ok && k == "action") continue;
        if (ok) {
            if (k == "item_ids") {
                const QVariantList ids = v.toList();
                ok = v.typeId() == QMetaType::QVariantList && !ids.isEmpty() && ids.size() <= 50;
                // Once one id is no string, is empty or exceeds 128 characters, ok stays false and
                // the whole list is refused.
                for (const QVariant& id : ids) ok = ok && fw::IsString(id) && !id.toString().isEmpty() && id.toString().size() <= 128;
            } else if (k == "changes") {
                ok = v.typeId() == QMetaType::QVariantMap && !v.toMap().isEmpty();
            } else if (k == "pinned") {
                ok = fw::IsBool(v);
            } else if (k == "offset" || k == "start_line") {
                ok = Integral(v);
            } else if (k == "text") {
                // Unlike the other strings, text may be empty. The size counts UTF-16 units;
                // HVAIGitConflictAction later applies the same number to UTF-8 bytes.
                ok = fw::IsString(v) && v.toString().size() <= 262144;
            } else {
                ok = fw::IsString(v) && !v.toString().isEmpty() && v.toString().size() <= 2048;
            }
        }
        if (!ok) return fw::fail(error, Failure(QStringLiteral("操作参数无效：") + k));
    }
    for (const QString& r : Actions().value(action))
        if (!args.contains(r)) return fw::fail(error, Failure(QStringLiteral("缺少参数：") + r));
    // Integral lets 0 through because it is a valid offset, so the 1-based start_line needs its
    // own test.
    if (args.contains("start_line") && fw::Num(args, "start_line") < 1) return fw::fail(error, Failure(QStringLiteral("起始行应大于零")));
    // Written only on success, and optional: HVAIActionExecute passes null.
    if (mutates) *mutates = !IsRead().contains(action);
    return true;
}

// Runs one conflict action under the Git write lease. It reads status and conflicts first and
// derives the token from them. The two read actions answer from that snapshot; the others must
// present the same token before they touch the repository, and then read the state again for the
// reply.
std::optional<QVariantMap> HVAIGitConflictAction(const QString& root, const QVariantMap& args, fw::Error* error) {
    auto fail = [&](const QString& m) { return fw::fail(error, GE(m)), std::optional<QVariantMap>(); };
    if (root.isEmpty()) return fail(QStringLiteral("请先选择项目"));
    // If the lease is not granted the action is refused, not queued. The lease is a local that
    // lasts until the return, so it spans both the token check and the change that relies on it.
    const auto lease = fwk::FWKGitLease::tryWrite();
    if (!lease || fwk::FWKGitLease::isBuilding(root)) return fail(QStringLiteral("项目正在处理，请稍后操作 Git"));
    fwk::FWKGitService git(root);
    // Fills the two outputs only after both queries have succeeded, so a failure leaves the
    // earlier pair intact.
    const auto state = [&](QVariantMap* status, QVariantList* conflicts) {
        const auto s = git.status(error);
        if (!s) return false;
        const auto c = git.conflicts(error);
        if (!c) return false;
        *status = *s;
        *conflicts = *c;
        return true;
    };
    QVariantMap status;
    QVariantList conflicts;
    if (!state(&status, &conflicts)) return std::nullopt;
    const QString token = HVAIGitConflictToken(root, status, conflicts);
    const QString action = fw::Str(args, "action");
    if (action == QLatin1String("git_conflicts")) {
        // An offset past the end is clamped and gives an empty page. With 120 conflicts, offset 0
        // reports next_offset 50, while offset 100 lists indexes 100 to 119 and reports null,
        // since 150 is not below 120.
        const qsizetype start = std::min<qsizetype>(qsizetype(fw::Num(args, "offset")), conflicts.size());
        QVariantList rows;
        for (qsizetype i = start; i < std::min<qsizetype>(start + 50, conflicts.size()); ++i) {
            const QVariantMap c = conflicts[i].toMap();
            // A path that is not allowed is left out of the rows but still counts in total and
            // next_offset, so a page can hold fewer than 50 rows although more follow.
            if (!HVAIAllowedRelativePath(c.value("path"))) continue;
            rows.append(QVariantMap{{"path", c.value("path")}, {"fingerprint", c.value("fingerprint")},
                                    {"oursDeleted", c.value("oursDeleted")}, {"theirsDeleted", c.value("theirsDeleted")}});
        }
        return QVariantMap{{"conflicts", rows},
                           {"total", qint64(conflicts.size())},
                           {"next_offset", start + 50 < conflicts.size() ? QVariant(qint64(start + 50)) : QVariant::fromValue(nullptr)},
                           {"state_token", token},
                           {"merging", fw::Flag(status, "merging")}};
    }
    if (action == QLatin1String("git_read_conflict")) {
        const QString side = fw::Str(args, "side"), path = fw::Str(args, "path");
        if (side != "base" && side != "ours" && side != "theirs") return fail(QStringLiteral("请选择 base、ours 或 theirs"));
        if (!HVAIAllowedRelativePath(path)) return fail(QStringLiteral("请选择项目源码文件"));
        std::optional<QVariantMap> conflict;
        for (const QVariant& c : conflicts)
            if (fw::Str(c.toMap(), "path") == path) conflict = c.toMap();
        // The path must name a current conflict. The content is then taken from that conflict's
        // record and not read from the path.
        if (!conflict) return fail(QStringLiteral("冲突已变化，请重新查询"));
        const QString text = fw::Str(*conflict, side);
        // The whole side is tested before paging, so a page is refused even if the suspected
        // secret lies on another one.
        if (HVAIContainsSecret(text)) return fail(QStringLiteral("冲突内容包含疑似密钥，请在本机 Git 页面查看"));
        const QStringList lines = text.split(QLatin1Char('\n'));
        const qint64 start = std::max<qint64>(1, args.contains("start_line") ? qint64(fw::Num(args, "start_line")) : 1);
        const QStringList taken = LinePage(lines, start);
        if (taken.isEmpty()) return fail(QStringLiteral("行号超出范围或单行过长"));
        // The number of the first line not returned. For 200 short lines, start 1 returns 120
        // lines and next_line 121; start 121 returns the other 80, and 201 is beyond 200, so
        // next_line is null.
        const qint64 next = start + taken.size();
        return QVariantMap{{"path", path}, {"side", side}, {"content", taken.join(QLatin1Char('\n'))}, {"start_line", start},
                           {"next_line", next <= lines.size() ? QVariant(next) : QVariant::fromValue(nullptr)},
                           {"fingerprint", conflict->value("fingerprint")}, {"state_token", token}};
    }
    // The actions below change the repository. A mismatch means that something moved since the
    // caller looked, so its decision no longer fits. This holds for git_merge_branch as well:
    // git_conflicts must be called first even when nothing is in conflict.
    if (fw::Str(args, "state_token") != token) return fail(QStringLiteral("仓库或冲突已变化，请重新 git_conflicts 后确认"));
    QString commit;
    if (action == QLatin1String("git_resolve_conflict")) {
        const QString path = fw::Str(args, "path"), choice = fw::Str(args, "choice");
        if (!HVAIAllowedRelativePath(path) || (choice != "ours" && choice != "theirs" && choice != "manual"))
            return fail(QStringLiteral("冲突路径或处理方式无效"));
        const QVariant text = args.value("text");
        // 0x40000 is 262144 bytes. A text of 100,000 Chinese characters passes the length test in
        // HVAIActionValidate, but at three UTF-8 bytes each it comes to 300,000 bytes and is
        // refused here.
        if (choice == "manual" && (!fw::IsString(text) || text.toString().toUtf8().size() > 0x40000 || HVAIContainsSecret(text.toString())))
            return fail(QStringLiteral("手动合并内容应为256KB内的源码"));
        // Text sent along with ours or theirs is ignored. The fingerprint ties the resolution to
        // the version of the conflict that the caller read.
        if (!git.resolve(path, choice, choice == "manual" ? text.toString() : QString(), fw::Str(args, "fingerprint"), error))
            return std::nullopt;
    } else if (action == QLatin1String("git_finish_merge")) {
        // Both tests are needed: a repository that is not merging has no conflicts either, and
        // without the first test this would make an ordinary commit.
        if (!fw::Flag(status, "merging") || !conflicts.isEmpty()) return fail(QStringLiteral("请先解决全部冲突，再完成当前合并"));
        const QVariantMap who = fwk::FWKGitPreferences::effective(root);
        commit = git.commit(fw::Str(args, "message"), fw::Str(who, "name"), fw::Str(who, "email"), error);
        if (commit.isEmpty()) return std::nullopt;
    } else if (action == QLatin1String("git_abort_merge")) {
        if (!git.abortMerge(error)) return std::nullopt;
    } else if (action == QLatin1String("git_merge_branch")) {
        if (!git.mergeBranch(fw::Str(args, "branch"), error)) return std::nullopt;
    } else {
        return fail(QStringLiteral("未知冲突操作"));
    }
    // The change has made the old token invalid, so the state is read again and the reply carries
    // a new token for the next mutation. commit stays empty except after git_finish_merge.
    if (!state(&status, &conflicts)) return std::nullopt;
    return QVariantMap{{"success", true}, {"commit", commit}, {"remainingConflicts", qint64(conflicts.size())},
                       {"merging", fw::Flag(status, "merging")}, {"state_token", HVAIGitConflictToken(root, status, conflicts)},
                       {"uploaded", false}};
}

namespace {


// Opaque storage item ids handed out by listings; one cleaning attempt each.
// Only the git queue touches the table.
struct StorageSelection {
    // The scan the item was listed from, handed back to FWKStorageCleanItems together with the
    // item.
    QVariantMap snapshot;
    QVariantMap item;
    // Project and session of the listing; storage_clean refuses the id for a different owner.
    QString owner;
    // Number of the listing. One cleaning passes on a single snapshot, so its items must share
    // this number.
    quint64 scan = 0;
};
// Kept in memory only, so ids from an earlier run of the app are unknown and get refused.
std::map<QString, StorageSelection>& StorageSelections() {
    static auto* table = new std::map<QString, StorageSelection>;
    return *table;
}
quint64& ScanCounter() {
    static quint64 n = 0;
    return n;
}

// storage_list fills the selection table and storage_clean uses it up, so each cleaning must
// follow a listing. The summary and the listing each make a new scan; cleaning works on the stored
// one.
std::optional<QVariantMap> StorageAction(const QVariantMap& args, const QString& owner, fw::Error* error) {
    auto fail = [&](const QString& m) { return fw::fail(error, Failure(m)), std::optional<QVariantMap>(); };
    const QString action = fw::Str(args, "action");
    auto& table = StorageSelections();
    if (action == "storage_clean") {
        const QStringList ids = fw::Strings(args.value("item_ids"));
        QVariantList items;
        std::optional<StorageSelection> first;
        std::optional<QVariantMap> result;
        QString refusal;
        for (const QString& id : ids) {
            auto it = table.find(id);
            // An id is unknown if it was not issued in this run, was used before, or was dropped
            // when the table was cleared. An id of another session gets the same message.
            if (it == table.end() || it->second.owner != owner) {
                refusal = QStringLiteral("清理选择已失效，请重新 storage_list 后确认");
                break;
            }
            if (first && first->scan != it->second.scan) {
                refusal = QStringLiteral("请从同一次目录列表中选择要清理的项目");
                break;
            }
            // The first id fixes the scan that the remaining ids must match and whose snapshot
            // serves the whole batch.
            if (!first) first = it->second;
            items.append(it->second.item);
        }
        // Validation guarantees at least one id, so first is set whenever no refusal was recorded.
        if (refusal.isEmpty()) {
            const auto lease = fwk::FWKGitLease::tryWrite();
            // A class dump writes into Documents while it runs: cleaning
            // then could remove its half-written output.
            if (!lease || fwk::FWKGitLease::hasActiveBuilds() || HVAIClassDumpIsActive()) refusal = QStringLiteral("Git 或构建正在处理，请完成后清理");
            else result = FWKStorageCleanItems(first->snapshot, items, error);
        }
        // This also happens after a refusal, so the caller has to list again even when a running
        // build was the only obstacle.
        for (const QString& id : ids) table.erase(id);  // a selection serves one attempt
        if (!refusal.isEmpty()) return fail(refusal);
        return result;
    }
    const QVariantMap scan = FWKStorageScan(fw::AppPaths::documents(), fw::AppPaths::library(), fw::AppPaths::tmp(),
                                            fw::AppPaths::bundleRoot());
    if (action == "storage_summary")
        return QVariantMap{{"groups", scan.value("groups")}, {"total", scan.value("total")},
                           {"deviceTotal", scan.value("deviceTotal")}, {"deviceFree", scan.value("deviceFree")}};
    const QString category = fw::Str(args, "category");
    const auto children = FWKStorageChildren(scan, category, std::nullopt, error);
    if (!children) return std::nullopt;
    const qsizetype count = children->size();
    const qsizetype offset = qsizetype(fw::Num(args, "offset"));
    // With 60 children, offset 50 lists rows 50 to 59 and next becomes 60, so next_offset is null.
    // Offset 80 is clamped to 60 here, lists nothing and ends with null too.
    const qsizetype start = std::min(offset, count);
    // Only these four categories hand out ids. Rows of other categories carry an empty item_id,
    // which HVAIActionValidate rejects, so they can be viewed but not cleaned through this action.
    const bool cleanable = QStringList{"cache", "temporary", "exports", "trash"}.contains(category);
    // One number for the whole page, so ids from two pages of the same category cannot be cleaned
    // together.
    const quint64 scanID = ++ScanCounter();
    QVariantList rows;
    for (qsizetype i = start; i < std::min<qsizetype>(count, offset + 50); ++i) {
        const QVariantMap item = children->at(i).toMap();
        fw::Files::WalkEntry attributes;
        const bool known = fw::Files::attributesOfItem(fw::Str(item, "path"), &attributes);
        QString id;
        if (cleanable) {
            // Keeps the table at 250 entries or fewer. Clearing drops the ids of all owners, and
            // storage_clean then asks for a new listing.
            if (table.size() >= 250) table.clear();
            id = fw::UUID::string();
            table[id] = StorageSelection{scan, item, owner, scanID};
        }
        rows.append(QVariantMap{{"item_id", id}, {"canClean", cleanable}, {"name", QFileInfo(fw::Str(item, "path")).fileName()},
                                {"bytes", item.contains("bytes") ? item.value("bytes") : QVariant(qint64(0))},
                                {"directory", fw::Flag(item, "directory")}, {"modifiedAt", known ? attributes.modified : 0.0}});
    }
    const qsizetype next = offset + rows.size();
    return QVariantMap{{"items", rows}, {"total", qint64(count)},
                       {"next_offset", next < count ? QVariant(qint64(next)) : QVariant::fromValue(nullptr)}};
}

// Lists the session's resources or returns one page of text. Both build the index anew and compute
// the ids from it, so no table is needed: an id works for as long as its resource is in the index.
std::optional<QVariantMap> SessionFileAction(const QVariantMap& args, const QString& root, const QString& projectID,
                                             const QString& sessionID, fw::Error* error) {
    auto fail = [&](const QString& m) { return fw::fail(error, Failure(m)), std::optional<QVariantMap>(); };
    const QVariantMap record = HVAISessions::loadSession(sessionID, projectID).value_or(QVariantMap());
    const QVariantList resources = HVAISessionResourceIndex(record, root);
    // The key is the local path or, without one, the message id, name and category. The caller
    // sees only the digest, and reading looks for a matching digest in the index, so a path made
    // up by the caller leads nowhere.
    auto idOf = [](const QVariantMap& r) {
        const QString local = fw::Str(r, "localPath");
        const QString key = !local.isEmpty() ? local
                                             : fw::Str(r, "messageID") + QLatin1Char('/') + fw::Str(r, "name") + QLatin1Char('/') +
                                                   fw::Str(r, "category");
        return HVAIDigest(key.toUtf8());
    };
    if (fw::Str(args, "action") == "list_session_files") {
        const qsizetype count = resources.size();
        const qsizetype start = std::min<qsizetype>(qsizetype(fw::Num(args, "offset")), count);
        // start is at most count, so n cannot be negative. With 70 resources and offset 50, n is
        // 20 and next_offset is null.
        const qsizetype n = std::min<qsizetype>(50, count - start);
        QVariantList rows;
        for (qsizetype i = start; i < start + n; ++i) {
            const QVariantMap r = resources[i].toMap();
            rows.append(QVariantMap{{"resource_id", idOf(r)}, {"name", fw::Str(r, "name")}, {"category", fw::Str(r, "category")},
                                    {"modifiedAt", r.contains("modified") ? r.value("modified") : QVariant(0)},
                                    {"bytes", r.contains("bytes") ? r.value("bytes") : QVariant(0)},
                                    {"directory", fw::Flag(r, "folder")}, {"messageID", fw::Str(r, "messageID")}});
        }
        return QVariantMap{{"items", rows}, {"total", qint64(count)},
                           {"next_offset", start + n < count ? QVariant(qint64(start + n)) : QVariant::fromValue(nullptr)}};
    }
    std::optional<QVariantMap> resource;
    for (const QVariant& r : resources)
        if (idOf(r.toMap()) == fw::Str(args, "resource_id")) resource = r.toMap();
    if (!resource) return fail(QStringLiteral("文件已变化，请重新 list_session_files"));
    if (fw::Flag(*resource, "folder")) return fail(QStringLiteral("这是目录；项目目录用 list_files，已授权目录用 read_attachment"));
    QString text;
    const QString local = fw::Str(*resource, "localPath");
    if (!local.isEmpty()) {
        fw::Files::WalkEntry attributes;
        const QString boundary = fw::Files::resolvingSymlinksInPath(fw::Str(*resource, "accessBoundary"));
        // Symlinks are resolved on both sides, so a link inside the boundary that leads outside it
        // is refused. The added slash makes the prefix end at a full directory name: /a/bc/x does
        // not pass for the boundary /a/b. The size limit is 20 MB (20 x 1024 x 1024).
        if (!fw::Files::attributesOfItem(local, &attributes) || !attributes.isRegularFile || attributes.size > 20971520 ||
            !fw::Files::resolvingSymlinksInPath(local).startsWith(boundary + QLatin1Char('/')))
            return fail(QStringLiteral("文件类型、大小或目录范围已变化"));
        fw::Error readError;
        const QByteArray bytes = fw::Files::readFile(local, &readError);
        if (readError) return fw::fail(error, readError), std::nullopt;
        text = QString::fromUtf8(bytes);
    } else {
        // A resource without a local file can still carry text in its preview.
        text = fw::Str(fw::Dict(*resource, "previewItem"), "preview");
    }
    // An empty file and a resource without preview text both end here.
    if (text.isEmpty()) return fail(QStringLiteral("此资源请通过会话文件预览，或对应二进制、IPA 工具处理"));
    // Tested on the full text, so the answer does not depend on which page was asked for.
    if (HVAIContainsSecret(text)) return fail(QStringLiteral("文件含疑似密钥，请在本机查看"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    // LinePage needs a start of at least 1, and a missing start_line means the beginning.
    const qint64 start = std::max<qint64>(1, args.contains("start_line") ? qint64(fw::Num(args, "start_line")) : 1);
    const QStringList taken = LinePage(lines, start);
    if (taken.isEmpty()) return fail(QStringLiteral("起始行超出范围或单行超过16KB，请使用对应文件工具"));
    const qint64 next = start + taken.size();
    return QVariantMap{{"resource_id", fw::Str(args, "resource_id")}, {"content", taken.join(QLatin1Char('\n'))},
                       {"start_line", start}, {"next_line", next <= lines.size() ? QVariant(next) : QVariant::fromValue(nullptr)}};
}

// Picks the handler for a validated action. The order matters: conflict actions share the git_
// prefix and must be matched before the general Git branch. The two preference actions do not
// begin with git_, so they need no project and have a branch of their own.
std::optional<QVariantMap> RunOnQueue(const QVariantMap& args, const QString& root, const QString& projectID,
                                      const QString& sessionID, fw::Error* error) {
    auto fail = [&](const QString& m) { return fw::fail(error, Failure(m)), std::optional<QVariantMap>(); };
    const QString action = fw::Str(args, "action");
    // The connection store is given an empty project where the session code uses "general".
    const QString project = projectID == QLatin1String("general") ? QString() : projectID;
    if (action == "list_connections") {
        QVariantList out;
        for (const QVariant& c : HVAIConnections::all()) {
            QVariantMap copy;
            // Only these fields are copied, so any other content of a connection record stays out
            // of the reply.
            for (const char* k : {"id", "name", "protocol", "model", "models", "toolsEnabled", "capabilities", "thinkingOverrides"})
                if (c.toMap().contains(QString::fromLatin1(k))) copy.insert(QString::fromLatin1(k), c.toMap().value(QString::fromLatin1(k)));
            out.append(copy);
        }
        return QVariantMap{{"connections", out}, {"changesApply", "next_turn"}};
    }
    if (action == "select_connection" || action == "update_connection") {
        const QString id = fw::Str(args, "connection_id");
        std::optional<QVariantMap> record;
        for (const QVariant& c : HVAIConnections::all())
            if (fw::Str(c.toMap(), "id") == id) record = c.toMap();
        if (!record) return fail(QStringLiteral("连接不存在，请先 list_connections"));
        if (action == "select_connection") {
            HVAIConnections::setConnection(id, project);
            return QVariantMap{{"selected", id}, {"effectiveFrom", "next_turn"}};
        }
        // Changes are gathered in a copy and saved after the loop, so one refused key leaves the
        // stored connection as it was.
        QVariantMap changed = *record;
        const QVariantMap changes = fw::Dict(args, "changes");
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            const bool ok = ((it.key() == "name" || it.key() == "model") && fw::IsString(it.value()) && it.value().toString().size() <= 256) ||
                            (it.key() == "toolsEnabled" && fw::IsBool(it.value())) ||
                            (it.key() == "thinkingOverrides" && it.value().typeId() == QMetaType::QVariantMap);
            if (!ok) return fail(QStringLiteral("仅支持连接名称、模型、工具开关和思考参数覆写；密钥及地址请在 AI 设置中编辑"));
            changed.insert(it.key(), it.value());
        }
        if (!HVAIConnections::save(changed, std::nullopt, error)) return std::nullopt;
        return QVariantMap{{"updated", id}, {"effectiveFrom", "next_turn"}};
    }
    if (action == "read_git_preferences" || action == "set_git_preferences") {
        QVariantMap global = fwk::FWKGitPreferences::global();
        if (action == "set_git_preferences") {
            const QVariantMap changes = fw::Dict(args, "changes");
            // All values are checked before saveGlobal runs. A delay of 3, below the range of 5 to
            // 3600, therefore discards the other changes of the same call too.
            for (auto it = changes.begin(); it != changes.end(); ++it) {
                const QString& k = it.key();
                const QVariant& v = it.value();
                bool ok;
                if (k == "enabled" || k == "afterSave" || k == "afterBuild" || k == "protect") ok = fw::IsBool(v);
                else if (k == "name" || k == "email" || k == "template") ok = fw::IsString(v) && v.toString().size() <= 500;
                else if (k == "delay") ok = fw::IsNumber(v) && v.toDouble() >= 5 && v.toDouble() <= 3600;
                else ok = false;
                if (!ok) return fail(QStringLiteral("Git 设置值无效：") + k);
                global.insert(k, v);
            }
            fwk::FWKGitPreferences::saveGlobal(global);
        }
        // Read again after saving, so the reply shows the stored values. Without a project the
        // second map is empty.
        return QVariantMap{{"global", fwk::FWKGitPreferences::global()},
                           {"project", root.isEmpty() ? QVariantMap() : fwk::FWKGitPreferences::effective(root)}};
    }
    static const QSet<QString>& conflictActions = *new QSet<QString>{"git_conflicts", "git_read_conflict", "git_resolve_conflict",
                                                  "git_finish_merge", "git_abort_merge", "git_merge_branch"};
    // These take the write lease and test for a running build themselves.
    if (conflictActions.contains(action)) return HVAIGitConflictAction(root, args, error);
    if (action.startsWith(QLatin1String("git_"))) {
        if (root.isEmpty()) return fail(QStringLiteral("请先选择项目"));
        if (fwk::FWKGitLease::isBuilding(root)) return fail(QStringLiteral("项目正在构建，请完成后操作 Git"));
        fwk::FWKGitService git(root);
        if (action == "git_branches") {
            const auto b = git.branches(error);
            if (!b) return std::nullopt;
            return QVariantMap{{"branches", *b}};
        }
        bool ok = false;
        if (action == "git_initialize") {
            ok = git.initialize(error);
        } else if (action == "git_branch") {
            const QString op = fw::Str(args, "operation");
            if (op != "create" && op != "checkout" && op != "delete") return fail(QStringLiteral("分支操作无效"));
            ok = git.branch(fw::Str(args, "branch"), op, error);
        } else if (action == "git_set_remote") {
            // StrictMode rejects a malformed address instead of repairing it. User name, password,
            // query and fragment are refused because each could carry a credential, and Git keeps
            // remote addresses as plain text in its configuration.
            const QUrl url(fw::Str(args, "url"), QUrl::StrictMode);
            if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty() || !url.userName().isEmpty() ||
                !url.password().isEmpty() || url.hasQuery() || url.hasFragment())
                return fail(QStringLiteral("请填写不含凭据的 HTTPS 仓库地址"));
            ok = git.setRemote(url.toString(), error);
        }
        if (!ok) return std::nullopt;
        // A successful change answers with the new status, so the caller need not ask for it.
        return git.status(error);
    }
    if (action == "session_info" || action == "session_rename" || action == "session_pin") {
        // Even session_info needs a stored record, so a session that has not been saved yet fails
        // here.
        auto record = HVAISessions::loadSession(sessionID, projectID);
        if (!record) return fail(QStringLiteral("当前会话记录尚未保存"));
        QVariantMap changes;
        if (action == "session_rename") changes.insert("title", fw::Str(args, "title"));
        if (action == "session_pin") changes.insert("pinned", fw::Flag(args, "pinned"));
        if (!changes.isEmpty()) {
            if (!HVAISessions::saveMetadata(changes, sessionID, projectID, error)) return std::nullopt;
            // Copies the saved values into the record loaded earlier, so the reply shows them
            // without another load.
            for (auto it = changes.begin(); it != changes.end(); ++it) record->insert(it.key(), it.value());
        }
        return QVariantMap{{"id", sessionID}, {"title", fw::Str(*record, "title")}, {"pinned", fw::Flag(*record, "pinned")}};
    }
    // The owner joins project and session, which limits item ids to the conversation that listed
    // them.
    if (action.startsWith(QLatin1String("storage_"))) return StorageAction(args, projectID + QLatin1Char('/') + sessionID, error);
    if (action == "list_session_files" || action == "read_session_file") return SessionFileAction(args, root, projectID, sessionID, error);
    return fail(QStringLiteral("此应用操作在当前版本尚不可用"));
}

}  // namespace

// Entry point for one action; call it on the main thread, since it may present a page. Argument
// errors reach completion before this function returns, while queued actions complete later on the
// main queue.
void HVAIActionExecute(const QVariantMap& args, const QString& root, const QString& projectID, const QString& sessionID,
                       HVAIActionCompletion completion) {
    fw::Error error;
    // The handlers rely on this check for required keys, value types and a non-empty item_ids, so
    // it must stay in front of them.
    if (!HVAIActionValidate(args, nullptr, &error)) return completion(std::nullopt, error);
    const QString action = fw::Str(args, "action");
    const bool active = fw::sys::Application::shared().state() == fw::sys::Application::State::Active;
    // These three are not carried out here: the reply only names the request in chatControl. The
    // test must precede the open_ branch, which would catch open_model_controls and
    // open_permissions and show the session files page.
    if (action == "open_model_controls" || action == "open_permissions" || action == "choose_attachment") {
        if (!active) return completion(std::nullopt, Failure(QStringLiteral("请返回前台会话进行此操作")));
        return completion(QVariantMap{{"chatControl", action},
                                      {"state", action == "choose_attachment" ? "queued_after_run" : "requested"}},
                          fw::Error());
    }
    if (action.startsWith(QLatin1String("open_"))) {
        // An inactive app and a missing key window both leave presenter null and get the same
        // refusal.
        fw::ui::ViewController* presenter = active ? Presenter() : nullptr;
        if (!presenter) return completion(std::nullopt, Failure(QStringLiteral("请回到软件前台打开此页面")));
        fw::ui::ViewController* page = nullptr;
        // The final else serves open_session_files, so a new page action needs its own branch
        // ahead of it.
        if (action == "open_settings") page = FWKTessarySettingsController();
        else if (action == "open_ai_settings") page = HVAISettingsController(projectID == QLatin1String("general") ? QString() : projectID);
        else if (action == "open_storage") page = FWKStorageController();
        else page = HVAISessionFilesController(HVAISessions::loadSession(sessionID, projectID).value_or(QVariantMap()), root);
        auto* nav = new fw::ui::NavigationController(page);
        // The presenting screen can be destroyed while the page is open; QPointer then reads null
        // and Done does nothing.
        QPointer<fw::ui::ViewController> host(presenter);
        page->navigationItem()->setLeftBarButtonItem(fw::ui::BarButtonItem::system(fw::ui::BarButtonItem::System::Done, [host] {
            if (host) host->dismiss(true);
        }));
        presenter->present(nav, true, [completion, action] { completion(QVariantMap{{"presented", true}, {"page", action}}, fw::Error()); });
        return;
    }
    // Everything is captured by value because this function returns before the queue gets to the
    // work. The storage table has no lock and depends on this queue, so storage actions must not
    // run elsewhere.
    fwk::FWKGitService::queue().async([args, root, projectID, sessionID, completion] {
        fw::Error e;
        auto result = RunOnQueue(args, root, projectID, sessionID, &e);
        // With a result, an error left behind by a step that did not stop the action is dropped,
        // so completion gets one or the other.
        fw::DispatchQueue::main().async([completion, result, e] { completion(result, result ? fw::Error() : e); });
    });
}

}  // namespace hvai
