// The browser's workspace actions: the action table a started job goes
// through, the read-only handlers (tree, reads, backups, downloads, export,
// analysis), the confirmed changes under the project lock with their
// version check and backup, and chunked uploads. File work runs on the file
// queue; every result hops back to the workspace queue before it touches a
// job, the uploads or the downloads.
#include "App/Remote/LBRemoteWorkspace.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/Git/FWKGitService.h"
#include "App/MachO/HVAIBinaryParse.h"
#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/MachO/bridge/HVAIClassDumpFile.h"
#include "App/Projects/FWKExtractArchive.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/FWKPrepareImportedProject.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Remote/LBVuzeBridge.h"
#include "App/Remote/LBRemoteAccess.h"
#include "App/Remote/LBRemoteSafePath.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lb {
namespace {

constexpr qint64 kTextLimit = 1048576;
constexpr qint64 kChunkLimit = 524288;
constexpr qint64 kAnalysisLimit = 33554432;
constexpr int kTreeLimit = 2000;
const QString kBackups = QStringLiteral(".tessary-remote-backups");

std::optional<QByteArray> base64(const QVariant& value) {
    const auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

bool isUUID(const QString& text) { return !QUuid::fromString(text).isNull() && text.size() == 36; }

fw::Error posixError(int code) {
    return fw::Error{fw::Files::kErrorDomain, code, fw::ErrnoText(code), {}};
}

// The current bytes of a regular file; nothing when there is no file.
std::optional<QByteArray> currentBytes(const QString& path, fw::Error* error) {
    if (!fw::Files::exists(path)) return std::nullopt;
    fw::Error e;
    QByteArray bytes = fw::Files::readFile(path, &e);
    if (!e.domain.isEmpty()) {
        if (error) *error = e;
        return std::nullopt;
    }
    return bytes;
}

// Keeps the file's bytes under a new UUID in the project's backup folder,
// with a record of the path the browser named.
std::optional<QString> writeBackup(const QString& root, const QString& relative, const QByteArray& bytes,
                                   fw::Error* error) {
    const QString folder = root + "/" + kBackups;
    if (!fw::Files::createDirectories(folder, error, 0700)) return std::nullopt;
    ::chmod(folder.toLocal8Bit().constData(), 0700);
    const QString id = fw::UUID::string();
    if (!fw::Files::writeAtomically(folder + "/" + id, bytes, error, 0600)) return std::nullopt;
    const double date = fw::TimeIntervalSince1970();
    if (!hvai::HVAIWriteJSON(QVariantMap{{"path", relative}, {"date", date}}, folder + "/" + id + ".json", error)) {
        QFile::remove(folder + "/" + id);
        return std::nullopt;
    }
    return id;
}

// Writes a file that must not exist: the bytes go to a temporary name
// first and are linked in without replacing anything that appeared meanwhile.
bool createOnly(const QString& path, const QByteArray& bytes, fw::Error* error) {
    const QString temp = QFileInfo(path).absolutePath() + "/.remote-" + fw::UUID::string();
    if (!fw::Files::writeAtomically(temp, bytes, error)) return false;
    if (!fw::Files::renameNoReplace(temp, path, error)) {
        QFile::remove(temp);
        return false;
    }
    return true;
}

// A folder that cannot be listed fails the tree (error set): its files
// would be missing from a listing that claims to be whole.
QVariantList treeEntries(const QString& root, bool* limited, fw::Error* error) {
    QVariantList entries;
    *limited = false;
    fw::Files::walk(root, [&](const fw::Files::WalkEntry& e) {
        if (e.relativePath.isEmpty()) return fw::Files::WalkAction::Continue;
        if (entries.size() >= kTreeLimit) {
            *limited = true;
            return fw::Files::WalkAction::Stop;
        }
        if (!RemoteSafePath(root, e.relativePath, true) || e.isSymlink || (!e.isDirectory && !e.isRegularFile))
            return fw::Files::WalkAction::SkipChildren;
        entries.append(QVariantMap{{"path", e.relativePath},
                                   {"folder", e.isDirectory},
                                   {"bytes", e.isDirectory ? 0 : e.size},
                                   {"modified", e.modified}});
        return fw::Files::WalkAction::Continue;
    }, error);
    // A tree of exactly the limit counts as limited too: nothing tells the
    // two apart without reading one entry more.
    if (entries.size() >= kTreeLimit) *limited = true;
    return entries;
}

}  // namespace

fw::Error LBError(const QString& message) {
    return fw::Error{QStringLiteral("Lumbra.Remote.Workspace"), 1, message, {}};
}

QString LBDocs() { return fw::Files::standardizingPath(fw::AppPaths::documents()); }

std::optional<QString> LBFilePath(const QString& relative, bool allowFolders, fw::Error* error) {
    QString check = relative;
    const QString extension = QFileInfo(relative).suffix().toLower();
    if (extension == "dylib" || extension == "deb" || extension == "ipa")
        check = relative.left(relative.size() - extension.size()) + "txt";
    const QString docs = LBDocs();
    if (!RemoteSafePath(docs, check, allowFolders, error)) return std::nullopt;
    const QString full = fw::Files::standardizingPath(docs + "/" + relative);
    QString walked = docs;
    for (const QString& part : relative.split('/', Qt::SkipEmptyParts)) {
        walked += "/" + part;
        if (!fw::Files::exists(walked)) break;
        if (fw::Files::isSymlink(walked) || (!fw::Files::isRegularFile(walked) && !fw::Files::isDirectory(walked))) {
            if (error) *error = LBError(QStringLiteral("文件管理不跟随符号链接或特殊文件"));
            return std::nullopt;
        }
    }
    if (!allowFolders && fw::Files::isDirectory(full)) {
        if (error) *error = LBError(QStringLiteral("目标为文件夹，请更换文件名"));
        return std::nullopt;
    }
    return full;
}

std::optional<QString> LBFileDigest(const QString& path, fw::Error* error) {
    const int fd = fw::Files::openNoFollow(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return QStringLiteral("missing");
        if (error) *error = posixError(errno);
        return std::nullopt;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(65536, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            if (error) *error = posixError(code);
            return std::nullopt;
        }
        if (n == 0) break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    ::close(fd);
    return QString::fromLatin1(hash.result().toHex());
}

fw::DispatchQueue& LBRemoteWorkspace::files() { return fileQueue ? *fileQueue : fwk::FWKGitService::queue(); }

void LBRemoteWorkspace::finishFromAnyThread(const QString& id, const std::optional<QVariant>& result,
                                            const std::optional<fw::Error>& error) {
    queue_.async([this, id, result, error] {
        finish(id, result, error ? std::optional<QString>(error->message) : std::nullopt);
    });
}

void LBRemoteWorkspace::startJob(const QString& id, const QVariantList& projects) {
    const LBRemoteJob j = jobs_.value(id).toMap();
    const QString action = j.value("action").toString(), device = j.value("device").toString(),
                  projectID = j.value("projectID").toString();
    const QVariantMap arguments = j.value("request").toMap().value("arguments").toMap();
    if (action == "projects") {
        QVariantList shown;
        for (const QVariant& p : projects)
            shown.append(QVariantMap{{"id", p.toMap().value("id")}, {"name", p.toMap().value("name")}});
        return finish(id, QVariantMap{{"projects", shown}}, std::nullopt);
    }
    if (action == "tasks") {
        QVariantList tasks;
        for (const QString& other : jobs_.keys()) {
            const QVariantMap o = jobs_.value(other).toMap();
            if (o.value("device").toString() != device || o.value("action").toString() == "tasks") continue;
            QVariantMap v = job(other, device);
            for (const char* key : {"result", "live", "confirmation", "nonce"}) v.remove(key);
            tasks.append(v);
        }
        return finish(id, QVariantMap{{"tasks", tasks}}, std::nullopt);
    }
    if (action == "create_project") {
        return await(id, {{"summary", QStringLiteral("在电脑创建项目")}, {"arguments", arguments}}, [this, id, arguments] {
            auto adapter = services.adapter;
            if (!adapter) return finish(id, std::nullopt, QStringLiteral("该接口尚未开放"));
            fw::DispatchQueue::main().async([this, adapter, id, arguments] {
                adapter("create/" + id, "create_project", arguments,
                        [this, id](const std::optional<QVariant>& r, const std::optional<fw::Error>& e) { finishFromAnyThread(id, r, e); });
            });
        });
    }
    if (action == "input_chunk") return receiveUploadChunk(j, arguments);
    if (action == "input_discard") {
        const QString inputID = arguments.value("inputID").toString();
        const QVariantMap upload = uploads_.value(inputID).toMap();
        if (!upload.isEmpty() && upload.value("device").toString() == device) {
            QFile::remove(upload.value("path").toString());
            uploads_.remove(inputID);
        }
        return finish(id, QVariantMap(), std::nullopt);
    }
    if (action == "import_project") return importProject(j, arguments);
    if (action == "vuze_publish") {
        fw::Error error;
        const auto result = LBVuzeBridge::shared().publish(arguments, device, &error);
        return finish(id, result.value_or(QVariantMap()), result ? std::nullopt : std::optional<QString>(error.message));
    }
    if (action.startsWith("sandbox_")) return documentsAction(j, arguments, projects);
    QString root;
    for (const QVariant& p : projects)
        if (p.toMap().value("id").toString() == projectID) root = p.toMap().value("root").toString();
    if (action.startsWith("terminal_")) return terminal(j, arguments, projectID.isEmpty() ? QString() : root);
    if (root.isEmpty() || projectID.isEmpty())
        return finish(id, std::nullopt, QStringLiteral("请选择现有项目，外部路径须先通过电脑导入"));
    const QString ownerKey = device + "/" + projectID;
    if (!owners_.contains(ownerKey)) owners_.insert(ownerKey, QVariantMap());

    if (action == "vuze_tool_permission") return vuzePermission(j, arguments, projects, ownerKey);
    if (action == "editor_autosave_status") {
        const bool on = !owners_.value(ownerKey).toMap().value("remoteAutosaveGrant").toString().isEmpty();
        return finish(id, QVariantMap{{"enabled", on}}, std::nullopt);
    }
    if (action == "editor_autosave") {
        const QVariant enabled = arguments.value("enabled");
        if (!fw::IsBool(enabled) && !fw::IsNumber(enabled))
            return finish(id, std::nullopt, QStringLiteral("自动保存开关参数无效"));
        if (!enabled.toBool()) {
            QVariantMap owner = owners_.value(ownerKey).toMap();
            owner.remove("remoteAutosaveGrant");
            owners_[ownerKey] = owner;
            return finish(id, QVariantMap{{"enabled", false}}, std::nullopt);
        }
        if (!owners_.value(ownerKey).toMap().value("remoteAutosaveGrant").toString().isEmpty())
            return finish(id, QVariantMap{{"enabled", true}}, std::nullopt);
        QString projectName = projectID;
        for (const QVariant& p : projects)
            if (p.toMap().value("id").toString() == projectID) projectName = p.toMap().value("name").toString();
        return await(id,
                     {{"summary", QStringLiteral("开启当前项目的自动保存")},
                      {"project", projectName},
                      {"details", QStringLiteral("停止输入1.5秒后保存已打开的文本文件；保留版本校验与修改前备份。"
                                                 "关闭开关、撤销设备授权或停止服务后结束授权。")}},
                     [this, id, ownerKey] {
                         const auto grant = LBRemoteRandom();
                         if (!grant) return finish(id, std::nullopt, QStringLiteral("自动保存开关参数无效"));
                         QVariantMap owner = owners_.value(ownerKey).toMap();
                         owner["remoteAutosaveGrant"] = *grant;
                         owners_[ownerKey] = owner;
                         finish(id, QVariantMap{{"enabled", true}}, std::nullopt);
                     });
    }
    perform(j, action, arguments, root, ownerKey);
}

void LBRemoteWorkspace::perform(const LBRemoteJob& job, const QString& action, const QVariantMap& arguments,
                                const QString& root, const QString& ownerKey) {
    const QString id = job.value("id").toString();
    static const QMap<QString, QString> tools{
        {"artifacts", "list_artifacts"}, {"builds", "list_builds"},          {"config", "read_project_config"},
        {"delete_file", "request_delete"}, {"diagnostics", "read_diagnostics"}, {"extract", "extract_archive"},
        {"files", "list_files"},         {"git_commit", "git_save_version"},  {"git_diff", "git_diff"},
        {"git_history", "git_history"},  {"git_pull", "git_download_updates"}, {"git_push", "git_upload"},
        {"git_stage", "git_stage"},      {"git_status", "git_status"},        {"mkdir", "create_directory"},
        {"new_file", "create_file"},     {"search", "search_text"},           {"settings", "propose_build_settings"}};
    if (tools.contains(action)) {
        auto tool = services.tool;
        if (!tool) return finish(id, std::nullopt, QStringLiteral("该接口尚未开放"));
        const QString name = tools.value(action);
        fw::DispatchQueue::main().async([this, tool, job, name, arguments, root, ownerKey, id] {
            tool(*this, job, name, arguments, root, ownerKey,
                 [this, id](const std::optional<QVariant>& r, const std::optional<fw::Error>& e) { finishFromAnyThread(id, r, e); });
        });
        return;
    }
    if (action == "build") return build(job, ownerKey);
    if (action.startsWith("ai_")) {
        auto ai = services.ai;
        if (!ai) return finish(id, std::nullopt, QStringLiteral("AI 操作无效"));
        fw::DispatchQueue::main().async([this, ai, job, action, arguments, root, ownerKey, id] {
            ai(*this, job, action, arguments, root, ownerKey,
               [this, id](const std::optional<QVariant>& r, const std::optional<fw::Error>& e) { finishFromAnyThread(id, r, e); });
        });
        return;
    }
    static const QStringList changing{"save", "copy", "move", "upload", "restore", "project_delete", "git_init",
                                      "git_branch"};
    if (changing.contains(action)) {
        if (action == "save" && arguments.value("automatic").typeId() == QMetaType::Bool &&
            arguments.value("automatic").toBool()) {
            const QString grant = owners_.value(ownerKey).toMap().value("remoteAutosaveGrant").toString();
            if (grant.isEmpty()) return finish(id, std::nullopt, QStringLiteral("自动保存授权已结束，请重新开启开关"));
            LBRemoteJob j = jobs_.value(id).toMap();
            j["autosaveGrant"] = grant;
            jobs_[id] = j;
            return runChangingAction(j, action, arguments, root);
        }
        const QVariantMap summary{{"summary", action},
                                  {"path", arguments.value("path", QString())},
                                  {"destination", arguments.value("destination", QString())},
                                  {"beforeHash", arguments.value("sha256", QStringLiteral("missing"))}};
        return await(id, summary, [this, id, action, arguments, root] {
            if (jobs_.contains(id)) runChangingAction(jobs_.value(id).toMap(), action, arguments, root);
        });
    }
    const QVariantMap upload = uploads_.value(arguments.value("inputID").toString()).toMap();
    const QString input =
        upload.value("device").toString() == job.value("device").toString() ? upload.value("path").toString() : QString();
    files().async([this, job, action, arguments, root, input] { runReadingAction(job, action, arguments, root, input); });
}

void LBRemoteWorkspace::runReadingAction(const LBRemoteJob& job, const QString& action, const QVariantMap& arguments,
                                         const QString& root, const QString& input) {
    const QString id = job.value("id").toString(), device = job.value("device").toString();
    const QString path = arguments.value("path").toString();
    fw::Error error;
    auto fail = [&](const fw::Error& e) { finishFromAnyThread(id, QVariantMap(), e); };
    auto registered = [this, id, device](const QString& file, const QString& name, const QVariantMap& extra = {},
                                         const QString& temporary = {}) {
        queue_.async([this, id, device, file, name, extra, temporary] {
            QVariantMap result = extra;
            const QVariantMap record = registerDownload(file, name, device, temporary);
            if (extra.isEmpty())
                result = record;
            else
                result["download"] = record;
            finish(id, result, std::nullopt);
        });
    };
    if (action == "tree") {
        bool limited = false;
        const QVariantList entries = treeEntries(root, &limited, &error);
        if (error) return fail(error);
        return finishFromAnyThread(id, QVariantMap{{"entries", entries}, {"limited", limited ? 1 : 0}}, std::nullopt);
    }
    if (action == "backups") {
        QVariantList backups;
        const QDir folder(root + "/" + kBackups);
        for (const QString& name : folder.entryList({"*.json"}, QDir::Files | QDir::Hidden)) {
            const QVariantMap record = hvai::HVAIReadJSON(folder.filePath(name)).value_or(QVariant()).toMap();
            if (!arguments.contains("path") || record.value("path").toString() != path) continue;
            backups.append(QVariantMap{{"id", name.chopped(5)}, {"date", record.value("date", 0)}});
        }
        return finishFromAnyThread(id, QVariantMap{{"backups", backups}}, std::nullopt);
    }
    if (action == "backup_read") {
        const QString backupID = arguments.value("backupID").toString();
        if (!isUUID(backupID)) return fail(LBError(QStringLiteral("备份ID无效")));
        const QString file = root + "/" + kBackups + "/" + backupID;
        fw::Error readError;
        const QByteArray bytes = fw::Files::readFile(file, &readError, kTextLimit * 4);
        const auto text = readError.domain.isEmpty() ? fw::Text::decodeUTF8(bytes) : std::nullopt;
        const QVariantMap record = hvai::HVAIReadJSON(file + ".json").value_or(QVariant()).toMap();
        if (!text || record.value("path").toString() != path || RemoteContainsSecret(*text))
            return fail(LBError(QStringLiteral("备份不存在或内容受保护")));
        return finishFromAnyThread(id, QVariantMap{{"text", *text}, {"path", record.value("path")}}, std::nullopt);
    }
    if (action == "read") {
        const auto full = RemoteSafePath(root, path, false, &error);
        if (!full) return fail(error);
        fw::Files::WalkEntry attributes;
        if (!fw::Files::attributesOfItem(*full, &attributes, &error)) return fail(error);
        std::optional<QString> text;
        QByteArray bytes;
        if (attributes.isRegularFile && attributes.size <= kTextLimit) {
            bytes = fw::Files::readFile(*full, &error, kTextLimit);
            if (!error.domain.isEmpty()) return fail(error);
            text = fw::Text::decodeUTF8(bytes);
        }
        if (!text) return fail(LBError(QStringLiteral("仅支持不超过 1MB 的 UTF-8 文本")));
        if (RemoteContainsSecret(*text)) return fail(LBError(QStringLiteral("文件含疑似凭据，已隐藏内容")));
        return finishFromAnyThread(id,
                      QVariantMap{{"path", path},
                                  {"text", *text},
                                  {"sha256", hvai::HVAIDigest(bytes)},
                                  {"modified", attributes.modified}},
                      std::nullopt);
    }
    if (action == "git_branches") {
        fwk::FWKGitService git(root);
        const auto branches = git.branches(&error);
        return finishFromAnyThread(id, QVariantMap{{"branches", branches.value_or(QVariantList())}},
                      branches ? std::nullopt : std::optional<fw::Error>(error));
    }
    if (action == "download") {
        const auto full = root == LBDocs() ? LBFilePath(path, false, &error) : RemoteSafePath(root, path, false, &error);
        if (!full) return fail(error);
        fw::Files::WalkEntry attributes;
        if (!fw::Files::attributesOfItem(*full, &attributes, &error)) return fail(error);
        if (!attributes.isRegularFile) return fail(LBError(QStringLiteral("仅支持不超过 1MB 的 UTF-8 文本")));
        if (attributes.size < kTextLimit) {
            const auto text = fw::Text::decodeUTF8(fw::Files::readFile(*full, nullptr, kTextLimit));
            if (text && RemoteContainsSecret(*text)) return fail(LBError(QStringLiteral("文件含疑似凭据")));
        }
        return registered(*full, path);
    }
    if (action == "artifact_download") {
        const QString buildID = arguments.value("buildID").toString();
        const QVariant name = arguments.value("name");
        const QString documents = this->documents.isEmpty() ? LBDocs() : this->documents;
        // A build record belongs to the project its owner file names.
        const QString folder = documents + "/" + QFileInfo(buildID).fileName();
        const bool belongs = !buildID.isEmpty() && hvai::HVAIReadJSON(folder + "/.tessary-cache-owner.json")
                                                           .value_or(QVariant())
                                                           .toMap()
                                                           .value("project")
                                                           .toString() == root;
        static const QStringList extensions{"dylib", "deb", "json", "log"};
        const QString file = name.toString();
        if (!belongs || !buildID.startsWith("Build-") || !isUUID(buildID.mid(6)) || name.typeId() != QMetaType::QString ||
            file.isEmpty() || file != QFileInfo(file).fileName() || !extensions.contains(QFileInfo(file).suffix()))
            return fail(LBError(QStringLiteral("构建产物不属于当前项目")));
        return registered(folder + "/" + file, file);
    }
    if (action == "export_project") {
        const QString folder = fw::AppPaths::tmp() + "/" + kRemoteExportPrefix + fw::UUID::string();
        fw::Files::createDirectories(folder, nullptr, 0700);
        fw::Progress progress(1);
        if (!fwk::FWKCopyProject(root, folder + "/source", true, &progress, nullptr, &error) ||
            !HVAIClassDumpZip(folder + "/source", folder + "/project.zip", &error)) {
            fw::Files::removeRecursively(folder);
            return fail(error);
        }
        return registered(folder + "/project.zip", QStringLiteral("project.zip"), {}, folder);
    }
    if (action == "analyze" || action == "classdump") {
        const QString limit = action == "analyze" ? QStringLiteral("分析输入限 32MB") : QStringLiteral("IPA 分析输入限 32MB");
        QByteArray bytes;
        if (!input.isEmpty()) {
            QFile file(input);
            if (!file.open(QIODevice::ReadOnly) || file.size() > kAnalysisLimit) return fail(LBError(limit));
            bytes = file.readAll();
        } else {
            const auto decoded = base64(arguments.value("data", QString()));
            if (!decoded) return fail(LBError(limit));
            bytes = *decoded;
        }
        if (bytes.size() > kAnalysisLimit) return fail(LBError(limit));
        if (action == "analyze") {
            const auto result = HVAIBinaryParse(
                bytes, arguments.value("options", QVariantMap{{"action", "overview"}}), &error);
            return finishFromAnyThread(id, result.value_or(QVariantMap()), result ? std::nullopt : std::optional<fw::Error>(error));
        }
        const QString folder = fw::AppPaths::tmp() + "/" + kRemoteClassDumpPrefix + fw::UUID::string();
        QString name = QFileInfo(arguments.value("name").toString()).fileName();
        if (name.isEmpty()) name = QStringLiteral("input.ipa");
        auto dropped = [&](const fw::Error& e) {
            fw::Files::removeRecursively(folder);
            fail(e);
        };
        if (!fw::Files::createDirectories(folder, &error, 0700) ||
            !fw::Files::writeAtomically(folder + "/" + name, bytes, &error))
            return dropped(error);
        const auto analysis = HVAIClassDumpFile(folder + "/" + name, folder + "/headers", nullptr,
                                                [this, id](double fraction, const QString& message) {
                                                    queue_.async([this, id, fraction, message] {
                                                        if (!jobs_.contains(id)) return;
                                                        LBRemoteJob j = jobs_.value(id).toMap();
                                                        j["progress"] = fraction;
                                                        j["log"] = message;
                                                        jobs_[id] = j;
                                                    });
                                                },
                                                &error);
        if (!analysis) return dropped(error);
        // The uploaded IPA is not needed once its headers are written.
        QFile::remove(folder + "/" + name);
        if (!HVAIClassDumpZip(folder + "/headers", folder + "/headers.zip", &error)) {
            fw::Files::removeRecursively(folder);
            return finishFromAnyThread(id, QVariantMap{{"analysis", *analysis}}, error);
        }
        return registered(folder + "/headers.zip", QStringLiteral("headers.zip"), QVariantMap{{"analysis", *analysis}},
                          folder);
    }
    fail(LBError(QStringLiteral("未注册的远程操作")));
}

void LBRemoteWorkspace::runChangingAction(const LBRemoteJob& job, const QString& action, const QVariantMap& arguments,
                                          const QString& root) {
    const QString id = job.value("id").toString();
    const QString ownerKey = job.value("device").toString() + "/" + job.value("projectID").toString();
    const QString documents = this->documents.isEmpty() ? LBDocs() : this->documents;
    files().async([this, id, ownerKey, action, arguments, root, documents] {
        bool live = false, granted = false;
        queue_.sync([&] {
            const LBRemoteJob j = jobs_.value(id).toMap();
            live = !j.isEmpty() && j.value("state").toString() == "running";
            granted = !j.contains("autosaveGrant") ||
                      owners_.value(ownerKey).toMap().value("remoteAutosaveGrant").toString() ==
                          j.value("autosaveGrant").toString();
        });
        if (!live) return;
        std::optional<fw::Error> error;
        QVariantMap result;
        fwk::Lease lease;
        if (!granted) error = LBError(QStringLiteral("自动保存授权已结束，草稿尚未写入"));
        if (!error) {
            lease = fwk::FWKGitLease::tryWrite();
            if (!lease || fwk::FWKGitLease::isBuilding(root))
                error = LBError(QStringLiteral("项目正被构建或 Git 使用，请稍后重试"));
        }
        const QString relative = arguments.contains("path") ? arguments.value("path").toString()
                                                             : QStringLiteral("Quillfold.json");
        std::optional<QString> target;
        if (!error) {
            fw::Error e;
            target = RemoteSafePath(root, relative, false, &e);
            if (!target) error = e;
        }
        fw::Error e;
        if (error) {
        } else if (action == "git_init") {
            fwk::FWKGitService git(root);
            if (!git.initialize(&e)) error = e;
        } else if (action == "git_branch") {
            const QString operation = arguments.value("operation").toString();
            fwk::FWKGitService git(root);
            if (operation != "create" && operation != "checkout" && operation != "delete")
                error = LBError(QStringLiteral("分支操作无效"));
            else if (!git.branch(arguments.value("name").toString(), operation, &e))
                error = e;
        } else if (action == "project_delete") {
            // The same move as the project list's: an entry the restore can put back.
            if (!fwk::MoveProjectToTrash(root, documents, &e)) error = e;
        } else if (action == "copy" || action == "move") {
            const auto destination = RemoteSafePath(root, arguments.value("destination").toString(), false, &e);
            if (!destination) error = e;
            const auto digest = LBFileDigest(*target, nullptr);
            if (!digest || *digest == "missing" || arguments.value("sha256").typeId() != QMetaType::QString ||
                *digest != arguments.value("sha256").toString())
                error = LBError(QStringLiteral("409：源文件已变化"));
            else if (!error && fw::Files::exists(*destination))
                error = LBError(QStringLiteral("目标已存在，未覆盖"));
            if (!error) {
                const bool ok = action == "move" ? fw::Files::renameNoReplace(*target, *destination, &e)
                                                 : QFile::copy(*target, *destination);
                if (!ok) error = e.domain.isEmpty() ? LBError(QStringLiteral("复制失败")) : e;
            }
        } else {  // save, upload, restore
            fw::Error readError;
            const std::optional<QByteArray> current = currentBytes(*target, &readError);
            const QVariant expected = arguments.value("sha256");
            std::optional<QByteArray> bytes;
            if (action == "upload")
                bytes = base64(arguments.value("data", QString()));
            else if (arguments.value("text").typeId() == QMetaType::QString)
                bytes = arguments.value("text").toString().toUtf8();
            const auto text = bytes ? fw::Text::decodeUTF8(*bytes) : std::nullopt;
            if (!text || bytes->size() > kTextLimit || RemoteContainsSecret(*text))
                error = LBError(QStringLiteral("写入限 1MB UTF-8 文本，且不得包含凭据"));
            else if (!readError.domain.isEmpty())
                error = readError;
            else if (expected.typeId() != QMetaType::QString || expected.toString() != hvai::HVAIDigest(current))
                error = LBError(QStringLiteral("409：文件已被电脑或其他客户端修改，请重新读取并对比"));
            QString backupID;
            if (!error && current) {
                if (const auto written = writeBackup(root, relative, *current, &e))
                    backupID = *written;
                else
                    error = e;
            }
            if (!error) {
                const bool ok = current ? fwk::FWKWriteDocument(*target, current, *text, &e) : createOnly(*target, *bytes, &e);
                if (!ok) error = e.code == EEXIST ? LBError(QStringLiteral("409：文件已被电脑或其他客户端修改，请重新读取并对比")) : e;
                else
                    result = QVariantMap{{"sha256", hvai::HVAIDigest(*bytes)}, {"backupID", backupID}, {"path", relative}};
            }
        }
        lease.reset();
        finishFromAnyThread(id, result, error);
    });
}

void LBRemoteWorkspace::receiveUploadChunk(const LBRemoteJob& job, const QVariantMap& arguments) {
    const QString id = job.value("id").toString(), device = job.value("device").toString();
    if (jobs_.contains(id)) {
        LBRemoteJob j = jobs_.value(id).toMap();
        j.remove("request");
        jobs_[id] = j;
    }
    auto fail = [&](const QString& message) { finish(id, std::nullopt, message); };
    QString inputID = arguments.value("inputID").toString();
    const bool fresh = !arguments.contains("inputID");
    if (!fresh && (!uploads_.contains(inputID) || uploads_.value(inputID).toMap().value("device").toString() != device))
        return fail(QStringLiteral("上传标识无效"));
    const auto chunk = base64(arguments.value("data", QString()));
    int mine = 0;
    quint64 myBytes = 0, allBytes = 0;
    for (const QVariant& u : uploads_) {
        const QVariantMap m = u.toMap();
        allBytes += m.value("bytes").toULongLong();
        if (m.value("device").toString() != device) continue;
        ++mine;
        myBytes += m.value("bytes").toULongLong();
    }
    if (!chunk || chunk->size() > kChunkLimit || (fresh && (mine >= kMaxUploadsPerDevice || uploads_.size() >= kMaxUploads)))
        return fail(QStringLiteral("每块最多512KB，同时最多8个临时输入"));
    const quint64 size = quint64(chunk->size());
    if (myBytes + size > kMaxUploadBytesPerDevice || allBytes + size > kMaxUploadBytes)
        return fail(QStringLiteral("临时输入总量已达上限，请先完成或丢弃其他上传"));
    fw::Files::FileSystemSpace room;
    fw::Files::createDirectories(fw::AppPaths::tmp(), nullptr, 0700);
    if (!fw::Files::fileSystemSpace(fw::AppPaths::tmp(), &room) || quint64(room.available) < size + kUploadFreeReserve)
        return fail(QStringLiteral("电脑存储空间不足，已停止接收上传"));
    if (fresh) {
        inputID = fw::UUID::string();
        const QString path = fw::AppPaths::tmp() + "/" + kRemoteInputPrefix + inputID;
        const int fd = fw::Files::openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return fail(QStringLiteral("建立临时输入失败"));
        ::close(fd);
        const QString name = arguments.contains("name") ? arguments.value("name").toString() : QStringLiteral("input");
        uploads_.insert(inputID, QVariantMap{{"device", device}, {"path", path}, {"bytes", quint64(0)}, {"name", name}});
    }
    QVariantMap upload = uploads_.value(inputID).toMap();
    const quint64 bytes = upload.value("bytes").toULongLong();
    const double offset = arguments.value("offset").toDouble();
    const QVariantMap progress{{"inputID", inputID}, {"bytes", bytes}};
    if (offset != double(bytes) || quint64(chunk->size()) > ~quint64(0) - bytes) {
        if (fresh) {
            // The browser never learns this upload's id, so it could never
            // continue or discard it: drop it now rather than let it hold
            // one of the eight slots.
            QFile::remove(upload.value("path").toString());
            uploads_.remove(inputID);
            return fail(QStringLiteral("上传偏移不匹配或数值溢出"));
        }
        return finish(id, progress, QStringLiteral("上传偏移不匹配或数值溢出"));
    }
    const int fd = fw::Files::openNoFollow(upload.value("path").toString(), O_WRONLY);
    if (fd < 0) return finish(id, progress, posixError(errno).message);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    QString failure;
    if (end < 0)
        failure = posixError(errno).message;
    else if (quint64(end) != bytes)
        failure = QStringLiteral("上传暂存文件大小已变化");
    else if (::write(fd, chunk->constData(), size_t(chunk->size())) != chunk->size())
        failure = posixError(errno).message;
    ::close(fd);
    if (!failure.isEmpty()) return finish(id, progress, failure);
    upload["bytes"] = bytes + quint64(chunk->size());
    uploads_[inputID] = upload;
    finish(id, QVariantMap{{"inputID", inputID}, {"bytes", upload.value("bytes")}}, std::nullopt);
}

void LBRemoteWorkspace::importProject(const LBRemoteJob& job, const QVariantMap& arguments) {
    const QString id = job.value("id").toString(), device = job.value("device").toString();
    const QString inputID = arguments.value("inputID").toString();
    const QVariantMap upload = uploads_.value(inputID).toMap();
    if (upload.isEmpty() || upload.value("device").toString() != device)
        return finish(id, std::nullopt, QStringLiteral("上传输入不存在或不属于当前设备"));
    const QVariant nameValue = arguments.value("name");
    const QString name = nameValue.toString();
    if (nameValue.typeId() != QMetaType::QString || name.isEmpty() || name.size() > 80 || name.startsWith('.') ||
        name.contains('/') || name.contains('\\'))
        return finish(id, std::nullopt, QStringLiteral("项目名称无效"));
    const QString documents = this->documents.isEmpty() ? LBDocs() : this->documents;
    await(id, {{"summary", QStringLiteral("导入项目")}, {"name", name}}, [this, id, inputID, name, documents] {
        const QString staged = uploads_.value(inputID).toMap().value("path").toString();
        files().async([this, id, inputID, name, documents, staged] {
            const QString destination = documents + "/Imported-" + fw::UUID::string();
            fw::Error e;
            bool ok = fwk::FWKExtractArchive(staged, destination, QString(), nullptr, nullptr, &e);
            if (ok) {
                const auto found = fwk::FWKArchiveProjects(destination, nullptr, &e);
                ok = found.has_value();
                const QString inner = ok && !found->isEmpty() ? found->first().toMap().value("root").toString() : QString();
                if (ok && !inner.isEmpty() && fw::Files::standardizingPath(inner) != fw::Files::standardizingPath(destination)) {
                    const QString source = destination + "/.source";
                    ok = fw::Files::renameNoReplace(inner, source, &e);
                    for (const QString& item : ok ? QDir(source).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                                                  : QStringList()) {
                        if (!(ok = fw::Files::renameNoReplace(source + "/" + item, destination + "/" + item, &e))) break;
                    }
                    if (ok) ok = fw::Files::removeRecursively(source, &e);
                }
                if (ok) ok = fwk::FWKPrepareImportedProject(destination, name, &e).has_value();
            }
            if (!ok) fw::Files::removeRecursively(destination);
            const std::optional<fw::Error> error = ok ? std::nullopt : std::optional<fw::Error>(e);
            queue_.async([this, id, inputID, destination, error] {
                QFile::remove(uploads_.value(inputID).toMap().value("path").toString());
                uploads_.remove(inputID);
                auto list = projectList;
                fw::DispatchQueue::main().async([this, list, id, destination, error] {
                    QVariantMap entry;
                    for (const QVariant& p : list ? list() : QVariantList())
                        if (p.toMap().value("root").toString() == destination) entry = p.toMap();
                    finishFromAnyThread(id, entry, error);
                });
            });
        });
    });
}

void LBRemoteWorkspace::build(const LBRemoteJob& job, const QString& ownerKey) {
    const QString id = job.value("id").toString(), projectID = job.value("projectID").toString();
    await(id, {{"summary", QStringLiteral("使用本机 Clang / LLD 构建当前项目")}}, [this, id, ownerKey, projectID] {
        auto adapter = services.adapter;
        if (!adapter) return finish(id, std::nullopt, QStringLiteral("该接口尚未开放"));
        fw::DispatchQueue::main().async([this, adapter, id, ownerKey, projectID] {
            adapter(ownerKey, "select_project", {{"project_id", projectID}},
                    [this, adapter, id, ownerKey](const std::optional<QVariant>&, const std::optional<fw::Error>& e) {
                        if (e) return finishFromAnyThread(id, std::nullopt, e);
                        fw::DispatchQueue::main().async([this, adapter, id, ownerKey] {
                            adapter(ownerKey, "build_project", {},
                                    [this, id](const std::optional<QVariant>& r, const std::optional<fw::Error>& e2) {
                                        queue_.async([this, id, r, e2] { buildEnded(id, r, e2); });
                                    });
                            monitor(id, ownerKey);
                        });
                    });
        });
    });
}

// A build the browser asked to cancel is "cancelled" only once the build
// queue reports that it stopped; a build that ran to its end keeps its
// real outcome.
void LBRemoteWorkspace::buildEnded(const QString& id, const std::optional<QVariant>& result,
                                   const std::optional<fw::Error>& error) {
    if (!jobs_.contains(id)) return;
    LBRemoteJob j = jobs_.value(id).toMap();
    if (j.value("cancelRequested").toBool() && error && error->code == kBuildCancelledCode) {
        if (j.value("state").toString() != "running") return;
        j["state"] = "cancelled";
        j["finishedAt"] = now();
        j["error"] = error->message;
        jobs_[id] = j;
        decisions_.remove(id);
        return;
    }
    finish(id, result, error ? std::optional<QString>(error->message) : std::nullopt);
}

namespace {

bool hiddenDocumentsName(const QString& name) {
    return name.startsWith('.') || name.startsWith(QLatin1String("RemoteTest")) || name == "RemoteBrowserFixture.json";
}

}  // namespace

void LBRemoteWorkspace::documentsAction(const LBRemoteJob& job, const QVariantMap& arguments,
                                        const QVariantList& projects) {
    const QString id = job.value("id").toString(), device = job.value("device").toString(),
                  action = job.value("action").toString();
    const QString path = arguments.value("path").toString();
    for (const QString& part : path.split('/', Qt::SkipEmptyParts))
        if (hiddenDocumentsName(part) || part == "Library" || part == "LumbraRemote")
            return finish(id, std::nullopt, QStringLiteral("此目录属于应用私有配置"));
    const QString docs = LBDocs();
    if (action == "sandbox_read" || action == "sandbox_download") {
        const QString as = action == "sandbox_read" ? QStringLiteral("read") : QStringLiteral("download");
        return files().async([this, job, as, arguments, docs] { runReadingAction(job, as, arguments, docs, QString()); });
    }
    if (action == "sandbox_list") {
        return files().async([this, id, path, docs] {
            fw::Error error;
            const auto folder = path.isEmpty() ? std::optional<QString>(docs) : RemoteSafePath(docs, path, true, &error);
            QVariantList entries;
            if (folder && !fw::Files::isDirectory(*folder)) error = posixError(ENOTDIR);
            // The listing below cannot tell an unreadable folder from an
            // empty one: it is opened first, so that one is not shown empty.
            if (folder && error.domain.isEmpty()) {
                if (DIR* opened = ::opendir(QFile::encodeName(*folder).constData())) {
                    ::closedir(opened);
                } else {
                    const int code = errno;
                    error = fw::Error{fw::Files::kErrorDomain, code,
                                      QStringLiteral("无法读取文件夹“%1”：%2").arg(QFileInfo(*folder).fileName(), fw::ErrnoText(code)),
                                      {}};
                }
            }
            if (folder && error.domain.isEmpty()) {
                for (const QString& name : QDir(*folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                                   QDir::NoDotAndDotDot, QDir::Name)) {
                    if (entries.size() >= 4000) break;
                    if (hiddenDocumentsName(name)) continue;
                    const QString entry = path.isEmpty() ? name : path + "/" + name;
                    const auto full = LBFilePath(entry, true, nullptr);
                    fw::Files::WalkEntry attributes;
                    if (!full || !fw::Files::attributesOfItem(*full, &attributes)) continue;
                    entries.append(QVariantMap{{"path", entry},
                                               {"name", name},
                                               {"folder", attributes.isDirectory},
                                               {"bytes", attributes.isDirectory ? 0 : attributes.size},
                                               {"modified", attributes.modified}});
                }
            }
            finishFromAnyThread(id, QVariantMap{{"path", path}, {"entries", entries}, {"limited", entries.size() >= 4000}},
                   error.domain.isEmpty() ? std::nullopt : std::optional<fw::Error>(error));
        });
    }
    if (action == "sandbox_upload_probe") {
        return files().async([this, id, path] {
            fw::Error error;
            const auto target = LBFilePath(path, false, &error);
            QVariantMap result{{"exists", false}, {"sha256", "missing"}, {"bytes", 0}};
            if (target) {
                const QString parent = QFileInfo(*target).absolutePath();
                if (!fw::Files::exists(parent))
                    error = LBError(QStringLiteral("目标文件夹已不存在，请刷新"));
                else if (!fw::Files::isDirectory(parent))
                    error = LBError(QStringLiteral("目标路径不是文件夹"));
                fw::Files::WalkEntry attributes;
                if (fw::Files::attributesOfItem(*target, &attributes)) {
                    result["exists"] = true;
                    result["bytes"] = attributes.size;
                }
                if (error.domain.isEmpty()) {
                    if (const auto digest = LBFileDigest(*target, &error)) result["sha256"] = *digest;
                }
            }
            finishFromAnyThread(id, result, error.domain.isEmpty() ? std::nullopt : std::optional<fw::Error>(error));
        });
    }
    if (action != "sandbox_upload") return finish(id, std::nullopt, QStringLiteral("文件浏览操作无效"));
    const QString inputID = arguments.value("inputID").toString();
    const QVariantMap upload = uploads_.value(inputID).toMap();
    if (upload.isEmpty() || upload.value("device").toString() != device)
        return finish(id, std::nullopt, QStringLiteral("上传输入不存在或不属于当前设备"));
    const QVariant expected = arguments.value("sha256");
    const QVariantMap summary{
        {"summary", expected.toString() == "missing" ? QStringLiteral("上传文件到当前文件夹") : QStringLiteral("覆盖同名文件（原文件会备份）")},
        {"path", path},
        {"bytes", upload.value("bytes")},
        {"beforeHash", expected.toString()}};
    await(id, summary, [this, id, inputID, path, expected, projects, docs] {
        const QVariantMap staged = uploads_.value(inputID).toMap();
        files().async([this, id, inputID, path, expected, projects, docs, staged] {
            std::optional<fw::Error> error;
            fw::Error e;
            QString backupID, temp;
            auto lease = fwk::FWKGitLease::tryWrite();
            if (!lease) error = LBError(QStringLiteral("Git或文件任务正在处理，请稍后上传"));
            std::optional<QString> target;
            if (!error && !(target = LBFilePath(path, false, &e))) error = e;
            for (const QVariant& p : projects) {
                const QString root = p.toMap().value("root").toString();
                if (target && !root.isEmpty() && target->startsWith(root + "/") && fwk::FWKGitLease::isBuilding(root))
                    error = LBError(QStringLiteral("目标项目正在构建，请完成后上传"));
            }
            std::optional<QString> before;
            if (!error) {
                before = LBFileDigest(*target, &e);
                if (!before) error = e;
                else if (expected.typeId() != QMetaType::QString || *before != expected.toString())
                    error = LBError(QStringLiteral("409：文件已被电脑或其他客户端修改，请刷新后重新上传"));
            }
            const bool exists = before && *before != "missing";
            if (!error && exists) {
                const auto current = currentBytes(*target, &e);
                const auto written = current ? writeBackup(docs, path, *current, &e) : std::nullopt;
                if (!written) error = e;
                else backupID = *written;
            }
            const QString stagedPath = staged.value("path").toString();
            if (!error && QFileInfo(stagedPath).size() != staged.value("bytes").toLongLong())
                error = LBError(QStringLiteral("上传暂存内容已变化，请重试"));
            if (!error) {
                temp = QFileInfo(*target).absolutePath() + "/.RemoteIncoming-" + fw::UUID::string();
                if (!QFile::copy(stagedPath, temp)) error = posixError(EIO);
            }
            if (!error && LBFileDigest(*target, nullptr) != before)
                error = LBError(QStringLiteral("409：复制期间目标文件已变化，请刷新后重试"));
            if (!error) {
                const bool ok = exists ? ::rename(temp.toLocal8Bit().constData(), target->toLocal8Bit().constData()) == 0
                                       : fw::Files::renameNoReplace(temp, *target, &e);
                if (!ok) error = exists ? posixError(errno) : e;
            }
            if (!temp.isEmpty()) QFile::remove(temp);
            lease.reset();
            queue_.async([this, id, inputID, path, staged, backupID, error] {
                QFile::remove(staged.value("path").toString());
                uploads_.remove(inputID);
                finish(id, QVariantMap{{"path", path}, {"bytes", staged.value("bytes")}, {"backupID", backupID}},
                       error ? std::optional<QString>(error->message) : std::nullopt);
            });
        });
    });
}

void LBRemoteWorkspace::terminal(const LBRemoteJob& job, const QVariantMap& arguments, const QString& root) {
    const QString id = job.value("id").toString(), device = job.value("device").toString(),
                  projectID = job.value("projectID").toString();
    const QString operation = job.value("action").toString().mid(QStringLiteral("terminal_").size());
    const QString sessionID = arguments.value("sessionID").toString();
    const QString refused = QStringLiteral("请选择当前项目的真实会话后访问终端");
    auto exists = services.sessionExists;
    auto run = services.terminal;
    if (root.isEmpty() || sessionID.isEmpty() || !exists || !run) return finish(id, std::nullopt, refused);
    // The step itself: the runtime answers on the main queue; the job ends here.
    auto step = [this, run, operation, arguments, sessionID, device, id] {
        fw::DispatchQueue::main().async([this, run, operation, arguments, sessionID, device, id] {
            run(operation, arguments, sessionID, device,
                [this, id](const std::optional<QVariant>& r, const std::optional<fw::Error>& e) { finishFromAnyThread(id, r, e); });
        });
    };
    fw::DispatchQueue::main().async([this, exists, projectID, sessionID, operation, step, refused, id] {
        const bool found = exists(projectID, sessionID);
        queue_.async([this, found, operation, step, refused, sessionID, id] {
            if (!found) return finish(id, std::nullopt, refused);
            if (operation == "status" || operation == "read") return step();
            await(id,
                  {{"summary", QStringLiteral("执行已获电脑会话授权的 Linux 终端操作")},
                   {"operation", operation},
                   {"sessionID", sessionID}},
                  step);
        });
    });
}

void LBRemoteWorkspace::vuzePermission(const LBRemoteJob& job, const QVariantMap& arguments,
                                       const QVariantList& projects, const QString& ownerKey) {
    const QString id = job.value("id").toString(), projectID = job.value("projectID").toString();
    const QString sessionID = arguments.value("sessionID").toString();
    QString projectName = projectID;
    for (const QVariant& p : projects)
        if (p.toMap().value("id").toString() == projectID) projectName = p.toMap().value("name").toString();
    auto exists = services.sessionExists;
    auto status = [this, ownerKey, sessionID] {
        const bool on = owners_.value(ownerKey).toMap().value("vuzeSessionGrants").toMap().value(sessionID).toBool();
        return QVariantMap{{"sessionID", sessionID}, {"enabled", on}, {"scope", "conversation"}};
    };
    auto setGrant = [this, ownerKey, sessionID](bool on) {
        QVariantMap owner = owners_.value(ownerKey).toMap();
        QVariantMap grants = owner.value("vuzeSessionGrants").toMap();
        if (on)
            grants[sessionID] = true;
        else
            grants.remove(sessionID);
        owner["vuzeSessionGrants"] = grants;
        owners_[ownerKey] = owner;
    };
    // The session is looked up on the main thread, then the grant changes here.
    auto withSession = [this, exists, projectID, sessionID, id](std::function<void(bool)> then) {
        if (sessionID.isEmpty() || !exists) return then(false);
        fw::DispatchQueue::main().async([this, exists, projectID, sessionID, then] {
            const bool found = exists(projectID, sessionID);
            queue_.async([then, found] { then(found); });
        });
    };
    withSession([=, this](bool found) {
        if (!found) return finish(id, std::nullopt, QStringLiteral("请先创建或选择当前项目的会话"));
        const QVariant enabled = arguments.value("enabled");
        if (!arguments.contains("enabled")) return finish(id, status(), std::nullopt);
        if (!fw::IsBool(enabled) && !fw::IsNumber(enabled))
            return finish(id, std::nullopt, QStringLiteral("VUZE 权限开关无效"));
        if (!enabled.toBool()) {
            setGrant(false);
            return finish(id, status(), std::nullopt);
        }
        if (status().value("enabled").toBool()) return finish(id, status(), std::nullopt);
        await(id,
              {{"summary", QStringLiteral("授权本会话全部 VUZE 工具")},
               {"project", projectName},
               {"details", QStringLiteral("包含 VUZE 敏感读取、截图、触摸、视图和录制控制。本会话有效，无时间限制，可随时撤销；"
                                          "撤销设备授权或停止服务后结束。项目写入、构建和 Git 仍按原流程审批。")}},
              [=, this] {
                  withSession([=, this](bool still) {
                      if (!still) return finish(id, std::nullopt, QStringLiteral("会话已删除"));
                      setGrant(true);
                      finish(id, status(), std::nullopt);
                  });
              });
    });
}

void LBRemoteWorkspace::setValue(const QString& id, const QString& key, const QVariant& value) {
    if (!jobs_.contains(id)) return;
    LBRemoteJob j = jobs_.value(id).toMap();
    j[key] = value;
    jobs_[id] = j;
}

void LBRemoteWorkspace::runEvent(const QString& id, const QVariantMap& event) {
    if (!jobs_.contains(id)) return;
    LBRemoteJob j = jobs_.value(id).toMap();
    const QString type = event.value("type").toString();
    QVariantMap entry = Clean(event).toMap();
    const quint64 sequence = j.value("eventSequence").toULongLong() + 1;
    entry["sequence"] = sequence;
    j["eventSequence"] = sequence;
    QVariantList events = j.value("events").toList();
    events.append(entry);
    while (events.size() > 80) events.removeFirst();
    j["events"] = events;
    if (type == "vuze_capture_status") j["vuzeCaptureStatus"] = entry;
    if (type == "reasoning" || type == "analysis_summary")
        j["reasoning"] = (j.value("reasoning").toString() + event.value("text").toString()).right(128000);
    if (type == "text") j["text"] = (j.value("text").toString() + event.value("text").toString()).right(512000);
    jobs_[id] = j;
}

void LBRemoteWorkspace::monitor(const QString& id, const QString& ownerKey) {
    fw::DispatchQueue::main().after(0.5, [this, id, ownerKey] {
        const QVariantMap state = services.adapterState ? services.adapterState(ownerKey) : QVariantMap();
        queue_.async([this, id, ownerKey, state] {
            if (!jobs_.contains(id) || jobs_.value(id).toMap().value("state").toString() != "running") return;
            LBRemoteJob j = jobs_.value(id).toMap();
            j["live"] = Clean(state);
            jobs_[id] = j;
            fw::DispatchQueue::main().async([this, id, ownerKey] { monitor(id, ownerKey); });
        });
    });
}

}  // namespace lb
