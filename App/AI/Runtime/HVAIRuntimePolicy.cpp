/*
 * Judges tool plans for one session on one project and answers allowed, needsApproval or denied,
 * with a reason. A plan first passes shape, ownership, expiry and path checks, then its tool name,
 * edits and the preset settle the answer. Approval of a reviewed preview takes two calls: the
 * grant is stored under the plan's fingerprint, and consuming it removes it and judges the plan
 * again. The preset, scope, session, revoked flag and grants sit behind one lock, which must be
 * recursive because locked methods call each other.
 */
#include "App/AI/Runtime/HVAIRuntimePolicy.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace hvai {

using fw::Str;

namespace {

// Tables the run loop reads from worker threads are never destroyed: those
// threads may still run while the process exits.
const QSet<QString>& kReadTools = *new QSet<QString>{"list_files",          "read_file",          "search_text",           "list_symbols",
                               "propose_patch",       "read_project_config", "propose_config_change", "propose_build_settings",
                               "list_builds",         "read_diagnostics",   "list_artifacts",        "git_status",
                               "git_diff",            "git_history"};
// Together with kReadTools this is what KnownTool accepts. Each name here is also in
// kSeparateTools or kReviewedTools; one added only here would ask for approval that
// grantReviewedPlan then refuses to store.
const QSet<QString>& kChangingTools = *new QSet<QString>{"create_directory", "git_stage",      "prepare_project", "clean_builds",
                                   "apply_approved_patch", "create_file", "request_delete", "build_project",
                                   "cancel_build",     "git_save_version", "git_download_updates", "git_upload",
                                   "download_file",    "extract_archive"};
// The name alone makes separate() true, even for a plan without edits, so no stored grant can
// cover these tools.
const QSet<QString>& kSeparateTools = *new QSet<QString>{"create_directory", "git_stage",        "prepare_project",      "clean_builds",
                                   "request_delete",   "git_save_version", "git_download_updates", "git_upload",
                                   "download_file",    "extract_archive",  "cancel_build"};
// The only tools for which grantReviewedPlan stores a grant.
const QSet<QString>& kReviewedTools = *new QSet<QString>{"apply_approved_patch", "create_file", "build_project"};
// A full preset still asks for these unless it is full_download or full_network. git_upload is
// absent because the push presets govern it.
const QSet<QString>& kNetworkTools = *new QSet<QString>{"download_file", "extract_archive", "git_download_updates"};
// The path arguments of these tools may name a directory, and may name a new target whose parent
// does not exist yet.
const QSet<QString>& kDirectoryTools = *new QSet<QString>{"create_directory", "list_files", "search_text", "extract_archive"};
// For these a path of "." means the project root. safePath would refuse that dot, so invalidPlan
// lets it through before the check.
const QSet<QString>& kWholeProjectTools = *new QSet<QString>{"list_files", "search_text"};

bool Fail(fw::Error* error, const QString& message) {
    fw::fail(error, fw::Error(kRuntimePolicyErrorDomain, 1, message));
    return false;
}

// An edit to such a file needs separate confirmation even when its kind is plain source. Only the
// last path component counts: app/Info.PLIST yields the extension plist after lower-casing and
// matches.
bool ControlFile(const QString& path) {
    const QString last = path.section(QLatin1Char('/'), -1);
    static const QSet<QString>& names = *new QSet<QString>{"Quillfold.json", "control", "Makefile", "makefile", "GNUmakefile"};
    if (names.contains(last)) return true;
    static const QSet<QString>& extensions = *new QSet<QString>{"plist", "json", "yaml", "yml", "entitlements"};
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && extensions.contains(last.mid(dot + 1).toLower());
}

// grantReviewedPlan and consumeReviewedPlan read this map back by key, so the key names and the
// decision words must stay in step with them.
QVariantMap Decision(const QString& decision, const QString& reason, const QString& preset, bool readOnly, bool separate) {
    return {{"decision", decision}, {"reason", reason}, {"preset", preset}, {"readOnly", readOnly}, {"separateConfirmation", separate}};
}

// canonicalFilePath is empty for a path that does not exist. The fallback then only tidies the
// text, which lets a file still to be created pass through safePath.
QString Resolved(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

}  // namespace

// configurePreset accepts nothing outside this list. ask and assisted have no branch of their own
// in decisionForPlan, so under both a valid plan that changes something ends at needsApproval.
const QStringList& HVAIPermissionPresets() {
    static const QStringList& presets = *new QStringList{"ask", "assisted", "scoped", "full", "full_push", "full_download", "full_network"};
    return presets;
}

// A new full preset has to be added here as well as to the list above, or it would be treated like
// ask.
bool FullPreset(const QString& preset) {
    return preset == QLatin1String("full") || preset == QLatin1String("full_push") || preset == QLatin1String("full_download") ||
           preset == QLatin1String("full_network");
}

bool ReadTool(const QString& name) { return kReadTools.contains(name); }
bool KnownTool(const QString& name) { return kReadTools.contains(name) || kChangingTools.contains(name); }

// The hash covers the whole plan, so a grant stored under it fits only that exact content:
// changing one character of an edit gives another key.
std::optional<QString> Fingerprint(const QVariant& plan) {
    if (plan.typeId() != QMetaType::QVariantMap) return std::nullopt;
    fw::Error error;
    const QByteArray bytes = fw::JSON::write(plan, fw::JSON::SortedKeys, &error);
    // A map always writes at least a pair of braces, so empty output means the write failed.
    // invalidPlan turns the missing fingerprint into a denial.
    if (bytes.isEmpty() || bytes.size() > 4194304) return std::nullopt;
    return fw::Sha256Hex(bytes);
}

// The root is stored in resolved form because rootIntact and safePath compare it as text with
// canonical paths.
HVAIRuntimePolicy::HVAIRuntimePolicy(const QString& root, const QString& projectID, const QString& sessionID)
    : root_(root.isEmpty() ? QString() : Resolved(root)), projectID_(projectID), sessionID_(sessionID) {}

QString HVAIRuntimePolicy::preset() const {
    QMutexLocker lock(&lock_);
    return preset_;
}
QStringList HVAIRuntimePolicy::paths() const {
    QMutexLocker lock(&lock_);
    return paths_;
}
QString HVAIRuntimePolicy::sessionID() const {
    QMutexLocker lock(&lock_);
    return sessionID_;
}
bool HVAIRuntimePolicy::revoked() const {
    QMutexLocker lock(&lock_);
    return revoked_;
}

// Takes no lock itself: it reads only root_ and projectID_, which no method changes after
// construction. The disk is asked on each call, so the answer can change during a session.
bool HVAIRuntimePolicy::rootIntact() const {
    if (projectID_.isEmpty() || root_.isEmpty() || root_ == QLatin1String("/")) return false;
    const QFileInfo info(root_);
    // isSymLink looks at the last component only. The comparison with the canonical path also
    // catches a parent folder that was replaced by a link.
    return info.isDir() && !info.isSymLink() && info.canonicalFilePath() == root_;
}

// Tests the text of the path first and the disk second. requireExisting refuses a missing target,
// allowDirectory accepts a directory; the answer holds only for the moment of the call.
bool HVAIRuntimePolicy::safePath(const QVariant& value, bool requireExisting, bool allowDirectory, fw::Error* error) const {
    if (!HVAIAllowedRelativePath(value)) return Fail(error, QStringLiteral("凭据、缓存、隐藏控制文件及项目外路径不在工具权限范围"));
    const QString path = value.toString();
    bool control = false;
    for (QChar c : path) control = control || c.unicode() < 32 || c.unicode() == 127;
    if (path.isEmpty() || path.size() > 1024 || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')) || control)
        return Fail(error, QStringLiteral("请选择项目内的具体相对文件路径"));
    const QStringList parts = path.split(QLatin1Char('/'));
    // Splitting on the slash leaves an empty part for a doubled or trailing slash, so src//a.c and
    // src/ are refused here too.
    for (const QString& part : parts) {
        bool wildcard = false;
        for (QChar c : part) wildcard = wildcard || QStringLiteral("*?[]{}").contains(c);
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || wildcard)
            return Fail(error, QStringLiteral("权限范围不接受通配符或路径跳转"));
    }
    QString walk = root_;
    for (const QString& part : parts) {
        walk += QLatin1Char('/') + part;
        struct stat st;
        if (::lstat(QFile::encodeName(walk).constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return Fail(error, QStringLiteral("权限范围不接受符号链接"));
    }
    const QString full = root_ + QLatin1Char('/') + path;
    // The slash after the root matters: without it a root of /work/app would also accept
    // /work/app2/x.
    if (!Resolved(full).startsWith(root_ + QLatin1Char('/'))) return Fail(error, QStringLiteral("路径超出当前项目"));
    const QFileInfo info(full);
    const bool exists = info.exists();
    if ((exists && info.isDir() && !allowDirectory) || (!exists && requireExisting))
        return Fail(error, QStringLiteral("权限范围须选择已存在的具体文件，目录不作为递归授权"));
    // Directory tools are exempt, so create_directory may name several missing levels at once.
    if (!exists && !allowDirectory && !QFileInfo(info.absolutePath()).isDir())
        return Fail(error, QStringLiteral("新文件的父目录不存在"));
    return true;
}

// Everything is checked before the first member is assigned, so a refused call leaves the old
// preset, scope and grants in force.
bool HVAIRuntimePolicy::configurePreset(const QString& preset, const QVariant& paths, const QString& sessionID, fw::Error* error) {
    QMutexLocker lock(&lock_);
    const bool list = paths.typeId() == QMetaType::QVariantList || paths.typeId() == QMetaType::QStringList;
    if (!HVAIPermissionPresets().contains(preset) || sessionID.isEmpty() || !list)
        return Fail(error, QStringLiteral("权限配置格式有误"));
    // A full preset is accepted without a root, but invalidPlan then denies each plan because
    // rootIntact fails.
    if (FullPreset(preset) && !root_.isEmpty() && !rootIntact())
        return Fail(error, QStringLiteral("请先关联本机项目；完全访问仅授予该项目"));
    QStringList kept;
    // For the other presets the given paths are ignored and the stored scope becomes empty.
    if (preset == QLatin1String("scoped")) {
        const QVariantList list = paths.toList();
        if (list.isEmpty() || list.size() > 64) return Fail(error, QStringLiteral("自动构建模式需明确选择 1–64 个文件作为本会话范围"));
        for (const QVariant& p : list) {
            if (!safePath(p, true, false, error)) return false;
            // Duplicates are dropped only after the size check, so 65 entries are refused even if
            // some repeat.
            if (!kept.contains(p.toString())) kept.append(p.toString());
        }
    }
    preset_ = preset;
    paths_ = kept;
    sessionID_ = sessionID;
    // The only place that lifts a revocation. Grants go at the same time, so none given under the
    // earlier preset or session survives.
    revoked_ = false;
    grants_.clear();
    return true;
}

// Returns the reason for refusal, or nothing for a valid plan. The state of the policy is tested
// before the plan, so a revoked session gets that reason whatever it sends.
std::optional<QString> HVAIRuntimePolicy::invalidPlan(const QVariant& planValue) const {
    QMutexLocker lock(&lock_);
    if (revoked_) return QStringLiteral("本会话权限已撤销，请重新选择权限后继续");
    if (FullPreset(preset_) && !rootIntact()) return QStringLiteral("项目目录发生变化，请重新关联并确认权限");
    if (planValue.typeId() != QMetaType::QVariantMap || !Fingerprint(planValue)) return QStringLiteral("工具预览格式无效或超过大小限制");
    const QVariantMap plan = planValue.toMap();
    // The fields must be real strings besides matching, so a missing or differently typed field
    // cannot pass by comparing equal to an empty ID.
    if (Str(plan, QStringLiteral("project")) != projectID_ || Str(plan, QStringLiteral("session")) != sessionID_ ||
        !fw::IsString(plan.value(QStringLiteral("project"))) || !fw::IsString(plan.value(QStringLiteral("session"))))
        return QStringLiteral("预览不属于当前项目或会话");
    const QVariantMap request = fw::Dict(plan, QStringLiteral("request"));
    const QString name = Str(request, QStringLiteral("name"));
    if (Str(plan, QStringLiteral("id")).isEmpty() || plan.value(QStringLiteral("request")).typeId() != QMetaType::QVariantMap ||
        !KnownTool(name) || request.value(QStringLiteral("arguments")).typeId() != QMetaType::QVariantMap)
        return QStringLiteral("仅接受本地注册工具的完整预览");
    // A plan is already expired in the second it names, since equality is refused.
    if (!fw::IsNumber(plan.value(QStringLiteral("expires"))) || plan.value(QStringLiteral("expires")).toDouble() <= fw::TimeIntervalSince1970())
        return QStringLiteral("工具预览已过期，请重新生成");
    if (plan.contains(QStringLiteral("edits")) && plan.value(QStringLiteral("edits")).typeId() != QMetaType::QVariantList)
        return QStringLiteral("修改预览格式有误");
    fw::Error error;
    // destructiveReplacement later measures before against after, so both must be strings. The
    // target may be missing, as with a newly created file, but may not be a directory.
    for (const QVariant& e : fw::Arr(plan, QStringLiteral("edits"))) {
        const QVariantMap edit = e.toMap();
        if (e.typeId() != QMetaType::QVariantMap || !fw::IsString(edit.value(QStringLiteral("before"))) ||
            !fw::IsString(edit.value(QStringLiteral("after"))))
            return QStringLiteral("修改预览缺少原文和修改后内容");
        if (!safePath(edit.value(QStringLiteral("path")), false, false, &error)) return error.message;
    }
    const QVariantMap arguments = request.value(QStringLiteral("arguments")).toMap();
    // Both arguments are optional here: a missing, empty or non-string value is skipped.
    for (const char* key : {"path", "destination"}) {
        const QVariant value = arguments.value(QLatin1String(key));
        if (!fw::IsString(value) || value.toString().isEmpty()) continue;
        if (QLatin1String(key) == QLatin1String("path") && value.toString() == QLatin1String(".") && kWholeProjectTools.contains(name))
            continue;
        if (!safePath(value, false, kDirectoryTools.contains(name), &error)) return error.message;
    }
    return std::nullopt;
}

// Tells whether an edit throws away nearly all of the old text, by counting the characters kept at
// its start and end. Filling an empty text loses nothing; emptying a text always counts.
bool HVAIRuntimePolicy::destructiveReplacement(const QVariantMap& edit) {
    const QString before = Str(edit, QStringLiteral("before"));
    const QString after = Str(edit, QStringLiteral("after"));
    if (before.isEmpty()) return false;
    if (after.isEmpty()) return true;
    const qsizetype m = std::min(before.size(), after.size());
    qsizetype p = 0;
    while (p < m && before[p] == after[p]) ++p;
    // The limit m - p keeps prefix and suffix from counting a character twice: for aaa cut to aa
    // the prefix takes 2 and the suffix adds 0.
    qsizetype s = 0;
    while (s < m - p && before[before.size() - 1 - s] == after[after.size() - 1 - s]) ++s;
    // The threshold is half the old length, at least 1 and at most 24. Of 100 old characters 24
    // must survive; of 4 only 2, so abcd changed to abxd keeps 2 + 1 = 3 and is not destructive.
    return p + s < std::min<qsizetype>(24, std::max<qsizetype>(1, before.size() / 2));
}

// One edit is enough to mark the whole plan. A kind other than source or create, a missing one
// included, counts as needing its own confirmation.
bool HVAIRuntimePolicy::separate(const QVariantMap& plan) const {
    if (kSeparateTools.contains(Str(fw::Dict(plan, QStringLiteral("request")), QStringLiteral("name")))) return true;
    for (const QVariant& e : fw::Arr(plan, QStringLiteral("edits"))) {
        const QVariantMap edit = e.toMap();
        const QString kind = Str(edit, QStringLiteral("kind"));
        if ((kind != QLatin1String("source") && kind != QLatin1String("create")) || ControlFile(Str(edit, QStringLiteral("path"))) ||
            destructiveReplacement(edit))
            return true;
    }
    return false;
}

QVariantMap HVAIRuntimePolicy::decisionForPlan(const QVariant& planValue) {
    QMutexLocker lock(&lock_);
    // A denial carries separateConfirmation false, so callers have to look at the decision before
    // that flag.
    if (const auto invalid = invalidPlan(planValue)) return Decision("denied", *invalid, preset_, false, false);
    const QVariantMap plan = planValue.toMap();
    const QString name = Str(fw::Dict(plan, QStringLiteral("request")), QStringLiteral("name"));
    // Answered before the preset is looked at, so reading tools need no approval and are not held
    // to the scoped file list.
    if (ReadTool(name)) return Decision("allowed", QStringLiteral("仅读取或生成提案，不修改项目"), preset_, true, false);
    const bool sep = separate(plan);
    // The separate flag is not consulted in this branch; only upload and download are held back.
    // With full_push, git_upload is allowed while download_file still asks.
    if (FullPreset(preset_)) {
        const bool push = preset_ == QLatin1String("full_push") || preset_ == QLatin1String("full_network");
        const bool download = preset_ == QLatin1String("full_download") || preset_ == QLatin1String("full_network");
        if (name == QLatin1String("git_upload") && !push)
            return Decision("needsApproval", QStringLiteral("当前会话未允许自动上传，请核对远端后批准本次推送"), preset_, false, true);
        if (kNetworkTools.contains(name) && !download)
            return Decision("needsApproval", QStringLiteral("当前会话未允许自动下载或解压，请核对具体来源与目标"), preset_, false, true);
        return Decision("allowed", QStringLiteral("用户已授予当前项目本会话权限；仍校验工具预览、路径、源文件与备份"), preset_, false, false);
    }
    if (preset_ == QLatin1String("scoped")) {
        for (const QVariant& e : fw::Arr(plan, QStringLiteral("edits")))
            if (!paths_.contains(Str(e.toMap(), QStringLiteral("path"))))
                return Decision("denied", QStringLiteral("修改目标不在用户选择的会话范围内，请重新选择范围"), preset_, false, sep);
        // The whole scope is checked again, not just the files of this plan: one chosen file that
        // was deleted or became a link denies further changing plans until the scope is set again.
        for (const QString& p : paths_)
            if (!safePath(p, true, false)) return Decision("denied", QStringLiteral("已选择的权限范围发生变化，请重新确认"), preset_, false, false);
        if (name == QLatin1String("build_project"))
            return Decision("allowed", QStringLiteral("用户已允许本会话在当前项目中自动构建；源码修改仍须预览"), preset_, false, false);
    }
    return Decision("needsApproval",
                    sep ? QStringLiteral("此操作须独立明确确认，不接受会话宽泛授权") : QStringLiteral("请先核对具体操作及红绿差异，再批准本次请求"),
                    preset_, false, sep);
}

// Stores an approval for later use and runs nothing. The session passed in must still be the
// current one, so an answer to an older session's question is refused.
bool HVAIRuntimePolicy::grantReviewedPlan(const QVariant& planValue, const QString& sessionID, fw::Error* error) {
    QMutexLocker lock(&lock_);
    if (sessionID != sessionID_) return Fail(error, QStringLiteral("批准会话已变化"));
    const QVariantMap decision = decisionForPlan(planValue);
    if (Str(decision, QStringLiteral("decision")) == QLatin1String("denied")) return Fail(error, Str(decision, QStringLiteral("reason")));
    if (fw::Flag(decision, QStringLiteral("separateConfirmation")))
        return Fail(error, QStringLiteral("此操作需要独立操作确认，不可使用源码预览授权"));
    const QVariantMap plan = planValue.toMap();
    const QString name = Str(fw::Dict(plan, QStringLiteral("request")), QStringLiteral("name"));
    if (!kReviewedTools.contains(name)) return Fail(error, QStringLiteral("此工具不使用源码预览授权"));
    // A build has no diff to show, so it is the one reviewed tool that may come without edits.
    if (name != QLatin1String("build_project") && fw::Arr(plan, QStringLiteral("edits")).isEmpty())
        return Fail(error, QStringLiteral("源码预览为空"));
    // The fingerprint exists at this point because invalidPlan denies plans without one. The grant
    // ends after 300 seconds or with the plan, whichever is first: a plan with 60 seconds left
    // gives a grant of 60.
    grants_.insert(*Fingerprint(planValue),
                   std::min(fw::TimeIntervalSince1970() + 300, plan.value(QStringLiteral("expires")).toDouble()));
    return true;
}

bool HVAIRuntimePolicy::consumeReviewedPlan(const QVariant& planValue, fw::Error* error) {
    QMutexLocker lock(&lock_);
    const auto fingerprint = Fingerprint(planValue);
    // take removes the grant before any test, so it works once at most, even when the checks below
    // refuse the plan.
    const QVariant grant = fingerprint ? grants_.take(*fingerprint) : QVariant();
    if (!grant.isValid() || fw::TimeIntervalSince1970() >= grant.toDouble())
        return Fail(error, QStringLiteral("批准不存在、已使用或已过期，请重新预览"));
    // Files, links or the root may have changed since the approval, so the plan is judged afresh.
    // needsApproval is no obstacle here, because the grant is that approval.
    const QVariantMap decision = decisionForPlan(planValue);
    if (Str(decision, QStringLiteral("decision")) == QLatin1String("denied") || fw::Flag(decision, QStringLiteral("separateConfirmation")))
        return Fail(error, Str(decision, QStringLiteral("reason")));
    return true;
}

void HVAIRuntimePolicy::clearReviewedPlans() {
    QMutexLocker lock(&lock_);
    grants_.clear();
}

// From here invalidPlan denies each plan, reading tools included, until configurePreset succeeds.
void HVAIRuntimePolicy::revoke() {
    QMutexLocker lock(&lock_);
    revoked_ = true;
    grants_.clear();
}

bool HVAIRuntimePolicy::allowsSessionTerminalAutomation() {
    QMutexLocker lock(&lock_);
    // Unattended terminal work is granted together with a project: a full
    // preset chosen in a session without project grants no terminal
    // automation (there is no project folder the grant could be bound to).
    return !revoked_ && FullPreset(preset_) && !sessionID_.isEmpty() && rootIntact();
}

}  // namespace hvai
