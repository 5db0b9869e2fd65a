// Plans: the frozen record of what one project tool call will do, checked
// against the project at the moment of preview; and the repository
// fingerprint that git plans carry.
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/Build/SDKPreparation.h"
#include "App/Git/FWKGitService.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QFileInfo>
#include <QSet>
#include <QUrl>

namespace hvai {
namespace {

// IsWrite looks names up here, and that sets "approval" in the plan. A new tool that changes
// something must be added, or its plan will say that no approval is needed. The set is built on
// first use and never destroyed, so it stays usable during shutdown.
const QSet<QString>& WriteTools() {
    static const QSet<QString>& s = *new QSet<QString>{"create_directory", "git_stage",        "prepare_project", "clean_builds",
                                    "apply_approved_patch", "create_file", "request_delete",  "build_project",
                                    "cancel_build",     "git_save_version", "git_download_updates", "git_upload",
                                    "download_file",    "extract_archive"};
    return s;
}
// Each name here is also in WriteTools, and that should stay so: a plan marked critical without
// approval would contradict itself. The write tools left out are apply_approved_patch,
// create_file, build_project and cancel_build.
const QSet<QString>& CriticalTools() {
    static const QSet<QString>& s = *new QSet<QString>{"create_directory", "git_stage",        "prepare_project",      "clean_builds",
                                    "request_delete",   "git_save_version", "git_download_updates", "git_upload",
                                    "download_file",    "extract_archive"};
    return s;
}
// The allow list is held against the complete new configuration, not just the changed keys. An
// unlisted key already in Quillfold.json therefore blocks propose_build_settings as well.
const QSet<QString>& ConfigurationKeys() {
    static const QSet<QString>& s = *new QSet<QString>{
        "name", "productName", "sources", "frameworks", "libraries", "includeDirectories", "defines", "warningFlags",
        "forcedIncludes", "optimization", "symbolPolicy", "minimumOS", "sdkVersion", "deploymentTarget",
        "architecture", "architectures", "package", "packageSchemes", "arc", "languageStandard", "cxxStandard",
        "cStandard", "dylibTemplate", "debTemplate", "prefixHeader", "logosGenerator", "cpuArchitecture",
        "packageScheme", "exportDylib", "collectErrors", "objcArc", "outputPattern-deb", "outputPattern-dylib",
        "importNotes"};
    return s;
}
// Compared exactly, so "C++17" in capitals is refused.
const QStringList& CxxStandards() {
    static const QStringList& s = *new QStringList{"c++98", "gnu++98", "c++11", "gnu++11", "c++14", "gnu++14", "c++17", "gnu++17", "c++20", "gnu++20"};
    return s;
}


// An empty address is shown as this device and an empty upstream as not configured, so the person
// approving never sees a blank field.
QString RepositorySummary(const QString& label, const QString& url, const QString& branch, const QString& upstream) {
    return QStringLiteral("%1\n仓库：%2\n分支：%3\n上游：%4\n仅执行所选操作，不强制覆盖")
        .arg(label, url.isEmpty() ? QStringLiteral("本机") : url, branch,
             upstream.isEmpty() ? QStringLiteral("未配置") : upstream);
}

bool CredentialFreeHTTPS(const QString& text, bool allowQuery) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userName().isEmpty() && url.password().isEmpty() && !url.hasFragment() && (allowQuery || !url.hasQuery());
}

}  // namespace

bool IsWrite(const QString& tool) { return WriteTools().contains(tool); }
bool IsCritical(const QString& tool) { return CriticalTools().contains(tool); }

// Writes the value to JSON and reads it back. The result is a separate copy made only of JSON
// types, so later changes to the source cannot reach it. Failure in either direction gives
// nullopt.
std::optional<QVariant> Immutable(const QVariant& value) {
    const auto bytes = HVAIJSON(value);
    if (!bytes) return std::nullopt;
    const QVariant v = fw::JSON::read(*bytes);
    if (!v.isValid()) return std::nullopt;
    return v;
}

// Delivers the result on the main queue, later rather than inside this call. The callback, result
// and error are captured by value, so the caller's locals may be gone by then. An empty completion
// is ignored.
void Complete(const HVAIToolCompletion& completion, std::optional<QVariantMap> result, fw::Error error) {
    if (!completion) return;
    fw::DispatchQueue::main().async([completion, result = std::move(result), error = std::move(error)] {
        completion(result, error);
    });
}

// Describes the repository at one moment, so that two such maps can be compared for changes in
// between. It joins the chosen status fields, a digest of the index and a digest for each listed
// file.
QVariantMap HVAIToolbox::gitFingerprint(const QVariantMap& status) const {
    QVariantMap out;
    // Only keys present in the status are copied; an absent one stays absent instead of becoming
    // an empty value.
    for (const char* key : {"branch", "head", "remote", "pushURL", "upstream", "state", "pushTarget", "merging", "files"})
        if (status.contains(QString::fromLatin1(key))) out.insert(QString::fromLatin1(key), status.value(QString::fromLatin1(key)));
    const QString index = root_ + QStringLiteral("/.git/index");
    fw::Error readError;
    const QByteArray indexBytes = fw::Files::readFile(index, &readError);
    // Staging other content changes the index even when branch and head stay the same. An
    // unreadable index is recorded as "missing" and does not fail the call.
    out.insert("indexHash", readError ? QStringLiteral("missing") : HVAIDigest(indexBytes));
    QVariantMap hashes;
    for (const QVariant& f : fw::Arr(status, "files")) {
        const QString path = fw::Str(fw::Dict(f), "path");
        const auto safe = HVAISafePath(root_, path, false);
        // A refused path gets no digest, though it still appears in the "files" value copied
        // above. No error is passed on, because one such file should not stop the fingerprint.
        if (!safe) continue;
        fw::Files::WalkEntry attributes;
        const bool present = fw::Files::attributesOfItem(*safe, &attributes);
        const qint64 size = present ? attributes.size : 0;
        // Files above 4 MiB are described by size and modification time to avoid reading them
        // whole. An absent file counts as size 0, takes the first branch and is recorded as
        // "missing", which covers files listed because they were deleted.
        if (size <= 4194304) {
            fw::Error e;
            const QByteArray bytes = fw::Files::readFile(*safe, &e);
            hashes.insert(path, present && !e ? HVAIDigest(bytes) : QStringLiteral("missing"));
        } else {
            hashes.insert(path, QVariantMap{{"size", size}, {"modified", attributes.modified}});
        }
    }
    out.insert("fileHashes", hashes);
    return out;
}

std::optional<HVAIToolPlan> HVAIToolbox::newPlan(const QVariantMap& request, fw::Error* error) {
    return newPlanUnlocked(request, error);
}

// Builds the plan in three stages: common fields, then checks and details for the named tool, then
// the repository checks for git writes. The finished plan is frozen at the end. It describes the
// call and does not carry it out. A tool without a branch of its own gets the common fields, with
// its name as summary.
std::optional<HVAIToolPlan> HVAIToolbox::newPlanUnlocked(const QVariantMap& request, fw::Error* error) {
    const QString name = fw::Str(request, "name");
    const QVariantMap args = fw::Dict(request, "arguments");
    // Approval and critical follow from the tool name alone, so nothing in the arguments can
    // change them.
    HVAIToolPlan plan{{"id", fw::UUID::string()},
                      {"request", request},
                      {"project", projectID_},
                      {"session", sessionID_},
                      {"expires", Now() + 600},
                      {"approval", IsWrite(name)},
                      {"critical", IsCritical(name)},
                      {"summary", name}};
    const QString path = fw::Str(args, "path");
    std::optional<QString> target;
    // The tools whose "path" argument names a file. Branches below dereference target without
    // testing it, so a new branch that uses *target must have its tool listed here.
    // create_directory is left out because it resolves its path itself, with a different flag.
    static const QSet<QString>& fileTools = *new QSet<QString>{"read_file",   "list_symbols",  "git_diff",       "create_file",
                                            "request_delete", "download_file", "extract_archive"};
    if (fileTools.contains(name)) {
        target = HVAISafePath(root_, path, false, error);
        if (!target) return std::nullopt;
    }

    if (name == QLatin1String("create_directory")) {
        const auto dir = HVAISafePath(root_, path, true, error);
        if (!dir) return std::nullopt;
        // The comma form is used throughout: HVAIToolRefuse sets the error first, then nullopt
        // becomes the return value.
        if (fw::Files::exists(*dir)) return HVAIToolRefuse(error, "目标已存在，请使用现有目录或选择新路径"), std::nullopt;
        plan.insert("summary", QStringLiteral("创建项目目录：") + path);
    } else if (name == QLatin1String("git_stage")) {
        const QVariantList paths = fw::Arr(args, "paths");
        if (paths.isEmpty() || paths.size() > 100) return HVAIToolRefuse(error, "请选择 1–100 个实际文件路径"), std::nullopt;
        QStringList names;
        // One bad entry refuses the whole call, so the summary names exactly the files that the
        // request asks for.
        for (const QVariant& p : paths) {
            if (!fw::IsString(p)) return HVAIToolRefuse(error, "请选择 1–100 个实际文件路径"), std::nullopt;
            if (!HVAISafePath(root_, p.toString(), false, error)) return std::nullopt;
            names << p.toString();
        }
        plan.insert("summary", QStringLiteral("%1所选文件：%2")
                                   .arg(fw::Flag(args, "unstage") ? QStringLiteral("取消暂存") : QStringLiteral("暂存"),
                                        names.join(QStringLiteral(", "))));
    } else if (name == QLatin1String("clean_builds")) {
        const QVariantList ids = fw::Arr(args, "build_ids");
        if (ids.isEmpty() || ids.size() > 100) return HVAIToolRefuse(error, "请指定 1–100 个构建编号"), std::nullopt;
        QStringList names;
        for (const QVariant& id : ids) {
            const QString s = fw::Str(id);
            // mid(6) skips the six characters of "Build-", and the remainder must be a valid UUID.
            // This keeps arbitrary names and paths out of a tool that cleans up build results.
            if (!fw::IsString(id) || !s.startsWith(QLatin1String("Build-")) || !fw::UUID::isValid(s.mid(6)))
                return HVAIToolRefuse(error, "构建编号无效，请先 list_builds"), std::nullopt;
            names << s;
        }
        plan.insert("summary", QStringLiteral("清理所选本项目构建结果（保留源码与会话）：%1").arg(names.join(QStringLiteral(", "))));
    } else if (name == QLatin1String("prepare_project")) {
        plan.insert("summary", QStringLiteral("从当前项目 Makefile/源码初始化本机构建配置；保留原源码与 Makefile"));
    } else if (name == QLatin1String("propose_patch")) {
        // patchEdits reports its own error, with the recovery record attached, so it is passed on
        // untouched. The summary remains the tool name.
        const auto edits = patchEdits(args.value("edits"), error);
        if (!edits) return std::nullopt;
        plan.insert("edits", *edits);
    } else if (name == QLatin1String("propose_config_change") || name == QLatin1String("propose_build_settings")) {
        // Both tools end in one candidate that goes through the same checks. propose_config_change
        // supplies the complete configuration, so a key it omits disappears from the file.
        // propose_build_settings lays its arguments over the current file and keeps the rest.
        QVariantMap candidate;
        if (name == QLatin1String("propose_config_change")) {
            candidate = fw::Dict(args, "config");
        } else {
            if (args.isEmpty()) return HVAIToolRefuse(error, "请选择 sdkVersion、deploymentTarget 或 cxxStandard"), std::nullopt;
            const auto current = ReadText(root_ + QStringLiteral("/Quillfold.json"), error);
            if (!current) return std::nullopt;
            fw::Error parseError;
            const QVariant parsed = fw::JSON::read(current->toUtf8(), &parseError);
            // Two cases arrive here. Broken JSON has a parse error to pass on, while a valid
            // document such as [1] has none and needs its own message.
            if (parsed.typeId() != QMetaType::QVariantMap) {
                if (parseError) fw::fail(error, parseError);
                else HVAIToolRefuse(error, "项目配置不是 JSON 对象，请在项目设置中修复");
                return std::nullopt;
            }
            candidate = parsed.toMap();
            // insert replaces existing values, so an argument wins over the setting in the file.
            for (auto it = args.begin(); it != args.end(); ++it) candidate.insert(it.key(), it.value());
        }
        // The key may be absent. Only a value that is present has to be auto or keep.
        if (candidate.contains("symbolPolicy") && fw::Str(candidate, "symbolPolicy") != QLatin1String("auto") &&
            fw::Str(candidate, "symbolPolicy") != QLatin1String("keep"))
            return HVAIToolRefuse(error, "符号处理只支持 auto 或 keep"), std::nullopt;
        // Called only for its verdict; the computed settings are dropped and the candidate is
        // written as given.
        if (!fw::build::FWKSDKBuildSettings(candidate, fw::build::StandardDefaults(), error)) return std::nullopt;
        if (candidate.contains("cxxStandard") && !CxxStandards().contains(fw::Str(candidate, "cxxStandard")))
            return HVAIToolRefuse(error, "不支持该 C++ 标准"), std::nullopt;
        for (auto it = candidate.begin(); it != candidate.end(); ++it)
            if (!ConfigurationKeys().contains(it.key()))
                return HVAIToolRefuse(error, QStringLiteral("当前配置键需在项目设置手动修改：") + it.key()), std::nullopt;
        // These lists hold paths, so each entry goes through the same project path check as a tool
        // argument. A single string in place of a list is refused.
        for (const char* key : {"sources", "includeDirectories", "forcedIncludes"}) {
            if (!candidate.contains(QString::fromLatin1(key))) continue;
            const QVariant v = candidate.value(QString::fromLatin1(key));
            if (v.typeId() != QMetaType::QVariantList) return HVAIToolRefuse(error, "配置路径必须为相对路径数组"), std::nullopt;
            for (const QVariant& element : v.toList()) {
                // "." means the project root, which is useful as an include directory. The
                // exception does not extend to sources or forcedIncludes.
                if (QLatin1String(key) == QLatin1String("includeDirectories") && fw::Str(element) == QLatin1String("."))
                    continue;
                if (!HVAISafePath(root_, fw::Str(element), true, error)) return std::nullopt;
            }
        }
        const auto manifest = HVAISafePath(root_, QStringLiteral("Quillfold.json"), false, error);
        if (!manifest) return std::nullopt;
        // The text and the hash stored in the edit both come from this read, so they describe the
        // same contents.
        const auto current = ReadText(*manifest, error);
        if (!current) return std::nullopt;
        fw::Error encodeError;
        // Sorted keys give the same settings the same text each time, which the comparison below
        // relies on.
        const QByteArray encoded = fw::JSON::write(candidate, fw::JSON::Pretty | fw::JSON::SortedKeys, &encodeError);
        const QString after = QString::fromUtf8(encoded);
        if (encodeError || encoded.isEmpty() || HVAIContainsSecret(after) || encoded.size() > 524288)
            return HVAIToolRefuse(error, "项目配置过大或含疑似密钥"), std::nullopt;
        // Compares text, not settings. A file with equal values but another layout or key order
        // still counts as a change and will be reformatted.
        if (after == *current) return HVAIToolRefuse(error, "项目配置没有实际变化"), std::nullopt;
        plan.insert("edits", QVariantList{HVAIFileEdit{{"path", "Quillfold.json"},
                                                       {"before", *current},
                                                       {"after", after},
                                                       {"hash", HVAIDigest(current->toUtf8())},
                                                       {"kind", "configuration"},
                                                       {"exists", true},
                                                       {"afterExists", true},
                                                       {"line", qint64(1)}}});
    } else if (name == QLatin1String("apply_approved_patch")) {
        // The edits are taken from the stored proposal and never from the arguments. A call can
        // choose among the previewed changes but cannot alter them.
        const QString proposalID = fw::Str(args, "proposal_id");
        if (!proposals_.contains(proposalID))
            return HVAIToolRefuse(error, "提案不存在或已结束，请重新生成补丁预览"), std::nullopt;
        const QVariantList edits = fw::Arr(proposals_.value(proposalID), "edits");
        QVariantList taken;
        // Leaving out "paths" takes the whole proposal, while an empty list is refused. The two
        // must not be treated alike.
        if (!args.contains("paths")) {
            taken = edits;
        } else {
            const QStringList wanted = fw::Strings(args.value("paths"));
            if (fw::Arr(args, "paths").isEmpty()) return HVAIToolRefuse(error, "至少选择一个修改文件"), std::nullopt;
            QSet<QString> takenPaths;
            // Walks the proposal, not the request, so the chosen edits keep the proposal's order.
            for (const QVariant& e : edits)
                if (wanted.contains(fw::Str(e.toMap(), "path"))) {
                    taken.append(e);
                    takenPaths.insert(fw::Str(e.toMap(), "path"));
                }
            // Each distinct wanted path must have been found: asking for a and x when only a was
            // proposed gives 1 against 2 and is refused. Naming a twice still passes and takes its
            // edit once. The second test refuses a list whose length changed on conversion to
            // strings.
            if (takenPaths.size() != QSet<QString>(wanted.begin(), wanted.end()).size() ||
                wanted.size() != fw::Arr(args, "paths").size())
                return HVAIToolRefuse(error, "所选文件不在原提案中"), std::nullopt;
        }
        plan.insert("edits", taken);
        plan.insert("summary", QStringLiteral("应用 %1 个文件修改；核对红绿差异后确认").arg(taken.size()));
    } else if (name == QLatin1String("create_file") || name == QLatin1String("request_delete")) {
        const bool create = name == QLatin1String("create_file");
        if (create && fw::Files::exists(*target)) return HVAIToolRefuse(error, "目标文件已存在；创建工具不覆盖文件"), std::nullopt;
        QString before;
        if (!create) {
            // Deleting needs the full text for the preview and the hash. A file that ReadText
            // refuses, for example one over 512 KB or not in UTF-8, therefore cannot be deleted
            // through this tool.
            const auto text = ReadText(*target, error);
            if (!text) return std::nullopt;
            before = *text;
        }
        const QString after = create ? fw::Str(args, "content") : QString();
        // Matters only for creation, since a deletion has an empty after.
        if (after.toUtf8().size() > 524288 || HVAIContainsSecret(after))
            return HVAIToolRefuse(error, "新文件过大或含疑似密钥"), std::nullopt;
        // Missing folders are not created on the side; that takes a separate create_directory call
        // with its own approval.
        if (!fw::Files::isDirectory(QFileInfo(*target).path()))
            return HVAIToolRefuse(error, "目标父目录不存在，请先用 create_directory 创建目录"), std::nullopt;
        // The flags tell the two operations apart: creation goes from absent to present, deletion
        // from present to absent. For a new file "missing" stands where the digest would be,
        // recording that nothing was there at preview.
        plan.insert("edits", QVariantList{HVAIFileEdit{{"path", path},
                                                       {"before", before},
                                                       {"after", after},
                                                       {"hash", create ? QStringLiteral("missing") : HVAIDigest(before.toUtf8())},
                                                       {"kind", create ? "create" : "delete"},
                                                       {"exists", !create},
                                                       {"afterExists", create},
                                                       {"line", qint64(1)}}});
        plan.insert("summary", QStringLiteral("%1文件 %2").arg(create ? QStringLiteral("创建") : QStringLiteral("删除（单独确认）"), path));
    } else if (name == QLatin1String("download_file")) {
        const QString url = fw::Str(args, "url");
        const QUrl parsed(url, QUrl::StrictMode);
        // Decoding first means "to%6Ben=" is seen as "token=", and lower case catches "Token=".
        // The tests look for substrings, so a harmless "monkey=1" is refused too because it
        // contains "key=".
        const QString query = parsed.query(QUrl::FullyDecoded).toLower();
        if (!CredentialFreeHTTPS(url, true) || query.contains(QLatin1String("token=")) ||
            query.contains(QLatin1String("key=")) || query.contains(QLatin1String("signature=")) || HVAIContainsSecret(url))
            return HVAIToolRefuse(error, "下载只接受不含凭据的 HTTPS 地址"), std::nullopt;
        if (!HVAIWebTools::validURL(parsed, error)) return std::nullopt;
        // Like create_file, this needs a free name in an existing folder.
        if (fw::Files::exists(*target)) return HVAIToolRefuse(error, "下载目标已存在，请选择新文件名"), std::nullopt;
        if (!fw::Files::isDirectory(QFileInfo(*target).path())) return HVAIToolRefuse(error, "请先创建目标父目录"), std::nullopt;
        plan.insert("remote", url);
        plan.insert("summary", QStringLiteral("下载（单独确认）\n来源：%1\n新文件：%2\n上限：20 MB；无认证；重定向需重新批准").arg(url, path));
    } else if (name == QLatin1String("extract_archive")) {
        const QString destination = fw::Str(args, "destination");
        // The archive path was resolved with the file tools above, but the destination is a second
        // path and needs its own check.
        const auto dest = HVAISafePath(root_, destination, true, error);
        if (!dest) return std::nullopt;
        fw::Files::WalkEntry attributes;
        if (!fw::Files::attributesOfItem(*target, &attributes, error)) return std::nullopt;
        // 20 MiB, tested before the digest so that a huge archive is not read through just to be
        // refused.
        if (attributes.size > 20971520) return HVAIToolRefuse(error, "AI 解压入口限制压缩包 20 MB"), std::nullopt;
        if (fw::Files::exists(*dest)) return HVAIToolRefuse(error, "解压目标目录已存在，请选择新目录"), std::nullopt;
        // An empty digest means the file could not be hashed. The value ties the plan to the
        // archive's contents at preview.
        const QString digest = fw::Sha256HexOfFile(*target, error);
        if (digest.isEmpty()) return std::nullopt;
        plan.insert("archiveHash", digest);
        plan.insert("summary", QStringLiteral("解压（单独确认）\n%1 → %2\n新目录，不覆盖；200 MB / 10000 项上限").arg(path, destination));
    } else if (name == QLatin1String("build_project")) {
        plan.insert("summary", QStringLiteral("清理当前项目、本会话的临时构建缓存后，在当前 iPhone 本地重新构建；保留历史产物，构建成功仍需真机验证注入与运行"));
    } else if (name == QLatin1String("cancel_build")) {
        plan.insert("summary", QStringLiteral("停止当前项目构建；已生成的内容可能保留"));
    }

    // Runs after the tool branches, so git_stage arrives here with its summary already set.
    // Reading the status this late also means that bad arguments are refused without asking git.
    static const QSet<QString>& gitWrites = *new QSet<QString>{"git_stage", "git_save_version", "git_download_updates", "git_upload"};
    if (gitWrites.contains(name)) {
        const auto status = git_->status(error);
        if (!status) return std::nullopt;
        if (fw::Int(*status, "state") != 0 || fw::Flag(*status, "merging"))
            return HVAIToolRefuse(error, "仓库处于合并状态，请在源代码管理中处理"), std::nullopt;
        const QVariantList files = fw::Arr(*status, "files");
        for (const QVariant& f : files)
            if (fw::Flag(f.toMap(), "conflict")) return HVAIToolRefuse(error, "仓库有冲突，AI Git 写入已暂停"), std::nullopt;
        // Any entry in the file list blocks the download, staged or not, so an update never meets
        // unsaved work.
        if (name == QLatin1String("git_download_updates") && !files.isEmpty())
            return HVAIToolRefuse(error, "工作区有未提交修改，请先保存本机版本再下载更新"), std::nullopt;
        if (name == QLatin1String("git_save_version")) {
            bool anyStaged = false;
            // Only staged entries are checked, since they make up the saved version. A single
            // disallowed path refuses the save; it is not quietly dropped from it.
            for (const QVariant& f : files) {
                if (!fw::Flag(f.toMap(), "staged")) continue;
                anyStaged = true;
                if (!HVAIAllowedRelativePath(f.toMap().value("path")))
                    return HVAIToolRefuse(error, "暂存区包含敏感或构建文件，请先在源代码管理中检查"), std::nullopt;
            }
            if (!anyStaged)
                return HVAIToolRefuse(error, "暂无已暂存的修改；请先用 git_status 核对，再调用 git_stage 选择要保存的文件"), std::nullopt;
            const QString message = fw::Str(args, "message");
            if (message.isEmpty() || message.size() > 1000 || HVAIContainsSecret(message))
                return HVAIToolRefuse(error, "提交说明为空、过长或含疑似密钥"), std::nullopt;
        }
        // Taken from the same status that just passed the checks, so the plan records the
        // repository state they were made on.
        plan.insert("gitState", gitFingerprint(*status));
        QString url = fw::Str(*status, "remote");
        // An upload goes to the push address if there is one, and the approval text must show that
        // address instead of the fetch one.
        if (name == QLatin1String("git_upload") && !fw::Str(*status, "pushURL").isEmpty()) url = fw::Str(*status, "pushURL");
        const QString branch = fw::Str(*status, "branch"), upstream = fw::Str(*status, "upstream");
        // Staging and saving work without a remote, so only the two network tools need a usable
        // address.
        if (name == QLatin1String("git_download_updates") || name == QLatin1String("git_upload")) {
            if (!CredentialFreeHTTPS(url, false))
                return HVAIToolRefuse(error, "请先在项目源代码管理中配置不含凭据参数的 HTTPS 仓库"), std::nullopt;
            plan.insert("remote", url);
            plan.insert("branch", branch);
            plan.insert("upstream", upstream);
        }
        static const QMap<QString, QString>& labels = *new QMap<QString, QString>{{"git_save_version", "保存当前暂存区为 AI 本机版本"},
                                                      {"git_download_updates", "下载远程更新（单独确认）"},
                                                      {"git_upload", "上传到远程仓库（单独确认）"}};
        // git_stage has no label, which preserves the file list in its summary.
        if (labels.contains(name)) plan.insert("summary", RepositorySummary(labels.value(name), url, branch, upstream));
    }
    // The plan holds the caller's request, so freezing cuts the last tie to it. A request that
    // cannot be written as JSON is refused here.
    const auto frozen = Immutable(plan);
    if (!frozen) return HVAIToolRefuse(error, "工具调用需要有效 id、name 和 arguments 对象"), std::nullopt;
    return frozen->toMap();
}

}  // namespace hvai
