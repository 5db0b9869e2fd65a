/*
 * Decides what belongs to each backup category and measures how much a selection would take. Small
 * predicates hold the rules for paths and preference keys, and the code that creates and inspects
 * backups calls into them, so both ends agree on what a category may hold. The estimate walks the
 * roots of each selected category, leaves out excluded entries, adds the size of matching
 * preferences as JSON and hands running totals to a callback. Failures come back as false or an
 * empty optional, with the message stored in the error argument.
 */
#include "App/Backup/LBBackup.h"

#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <QDir>
#include <QElapsedTimer>

namespace {

// Doubles as the list of valid ids, since Known looks names up here, and as the order in which the
// estimate works through a selection.
const QStringList kOrder = {"settings", "providers", "mcp", "skills", "chats", "projects", "files"};
const QStringList kSkipNames = {".theos", "build", "DerivedData", "node_modules", "Caches"};
// Must stay identical to the DirectoryGrants entry in Roots, because the estimate recognises grant
// records by comparing the two strings.
const QString kGrantsRoot = QStringLiteral("Library/Application Support/HolvaneAI/DirectoryGrants");

QString Join(const QString& a, const QString& b) { return a.endsWith('/') ? a + b : a + QLatin1Char('/') + b; }

// A directory-grant record counts when the folder it grants lies inside
// the backed-up file folders.
bool GrantCounts(const QString& path) {
    // An unreadable or non-dictionary plist ends in false at the type check, so a damaged record
    // is left out rather than failing the estimate.
    const QVariant plist = fw::PlistReadFile(path);
    if (plist.typeId() != QMetaType::QVariantMap) return false;
    const QVariant relative = plist.toMap().value(QStringLiteral("documentsRelative"));
    if (relative.typeId() != QMetaType::QString) return false;
    // Allowed also rejects odd relative paths here: an empty string gives "Documents/", whose last
    // part is empty, and "../x" contains a parent step.
    return lb::Allowed(QStringLiteral("files"), Join(QStringLiteral("Documents"), relative.toString()));
}

// Finds the ClassDump- entries directly under Documents. Their names vary, so they can't be listed
// in Roots and have to be looked up at run time.
QStringList ClassDumpRoots(const QString& home) {
    QStringList roots;
    const QStringList names = QDir(Join(home, QStringLiteral("Documents")))
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names)
        if (name.startsWith(QLatin1String("ClassDump-"))) roots << QStringLiteral("Documents/") + name;
    return roots;
}

}  // namespace

namespace lb {

fw::Error Failure(const QString& message) { return fw::Error(kLBBackupErrorDomain, 1, message); }

// Returns false so that a caller can report and leave in one statement. Functions returning an
// optional write it before a comma and std::nullopt, which discards the false. A null error
// pointer is accepted.
bool Fail(fw::Error* error, const QString& message) {
    if (error) *error = Failure(message);
    return false;
}

bool FailUnreadable(fw::Error* error, const QString& home, const fw::Error& walkError) {
    QString path = walkError.userInfo.value(QStringLiteral("NSFilePath")).toString();
    // The slash is part of the prefix so that a home of /a/b doesn't shorten /a/bc/d. The message
    // then shows a path relative to home.
    const QString prefix = home.endsWith(QLatin1Char('/')) ? home : home + QLatin1Char('/');
    if (path.startsWith(prefix)) path = path.mid(prefix.size());
    if (path.isEmpty()) return Fail(error, QStringLiteral("部分备份目录无法读取，请检查目录权限后刷新。"));
    return Fail(error, QStringLiteral("无法读取文件夹“%1”，备份未完成。请检查目录权限后重试。").arg(path));
}

bool Known(const QVariant& id) { return id.typeId() == QMetaType::QString && kOrder.contains(id.toString()); }

// The paths are relative to home. The providers and settings categories have no entry, so value()
// gives them an empty list and they consist of preferences alone.
const QMap<QString, QStringList>& Roots() {
    static const QMap<QString, QStringList> roots = {
        {"chats", {"Library/Application Support/HolvaneAI/Sessions"}},
        {"files",
         {"Library/Application Support/HolvaneAI/Attachments", "Library/Application Support/HolvaneAI/Binaries",
          "Library/Application Support/HolvaneAI/DirectoryGrants", "Documents/AIClassDumpInputs",
          "Documents/AttachmentArchives", "Documents/ClassDumpExports", "Documents/LumbraLinuxExports",
          QStringLiteral("Documents/接收文件"), QStringLiteral("Documents/构建产物"), QStringLiteral("Documents/头文件导出")}},
        {"mcp", {"Library/Application Support/LumbraAgent/mcp.json"}},
        {"projects", {"Documents/Projects"}},
        {"skills", {"Library/Application Support/Lumbra/Agent", "Library/Application Support/LumbraPersona"}},
    };
    return roots;
}

// True only for an absolute path that is already in standard form and unchanged by resolving
// links. The home directory must therefore be resolved before paths are built on it.
bool Plain(const QString& path) {
    if (!path.startsWith(QLatin1Char('/'))) return false;
    const QString standard = fw::Files::standardizingPath(path);
    if (standard != path) return false;
    return fw::Files::resolvedPath(standard) == path;
}

// Compares whole path components, case included: "app/build/x.o" is skipped while
// "app/builder/x.o" is kept.
bool SkipProject(const QString& relative) {
    for (const QString& part : relative.split(QLatin1Char('/')))
        if (kSkipNames.contains(part)) return true;
    return false;
}

// Takes a QVariant so that values straight from parsed JSON can be checked, type included. Only a
// relative path of at most 4096 UTF-16 units passes; "a//b", "a/" and "a/../b" fail on an empty or
// dotted part.
bool Safe(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return false;
    const QString path = value.toString();
    if (path.isEmpty() || path.size() > 4096 || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    for (const QString& part : path.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    return true;
}

// Ties a path to its category, so a chats entry can't name a file under Documents/Projects. Grant
// records, the estimate's counterpart in backup creation and the manifest check all depend on it.
bool Allowed(const QString& category, const QString& path) {
    if (!Safe(path) || !Known(category)) return false;
    if (path == QStringLiteral("preferences/") + category + QStringLiteral(".json")) return true;
    // The added slash keeps a root from matching a longer sibling name: "Documents/Projects/a"
    // passes, "Documents/ProjectsOld/a" does not.
    for (const QString& root : Roots().value(category))
        if (path == root || path.startsWith(root + QLatin1Char('/'))) return true;
    // Accepts the same names that ClassDumpRoots finds, for example "Documents/ClassDump-x/a.h".
    if (category == QLatin1String("files")) {
        const QStringList parts = path.split(QLatin1Char('/'));
        if (!parts.last().isEmpty() && path.startsWith(QLatin1String("Documents/ClassDump-")) && parts.size() >= 2 &&
            parts[1].startsWith(QLatin1String("ClassDump-")))
            return true;
    }
    return false;
}

// Keys that match no rule give an empty optional and stay out of the backup. The only categories
// returned are providers and settings, so no other category gets a preferences file.
std::optional<QString> PreferenceCategory(const QString& key) {
    if (key == QLatin1String("HVAI.Connections.v1") || key == QLatin1String("HVAI.DefaultConnection.v1") ||
        key == QLatin1String("HVAI.ProjectConnections.v1"))
        return QStringLiteral("providers");
    // Keys with this prefix are left out when they mention accounts, tokens or permissions; the
    // match is case-sensitive.
    if (key.startsWith(QLatin1String("Tessary")) && !key.contains(QLatin1String("Account")) &&
        !key.contains(QLatin1String("Token")) && !key.contains(QLatin1String("Permission")))
        return QStringLiteral("settings");
    if (key.startsWith(QLatin1String("HVAI.Context")) || key.startsWith(QLatin1String("HVAI.Tool")))
        return QStringLiteral("settings");
    if (key.startsWith(QLatin1String("LumbraZIV")) && !key.contains(QLatin1String("Remote"))) return QStringLiteral("settings");
    return std::nullopt;
}

}  // namespace lb

const QVariantList& LBBackupCategories() {
    // Built once, on the first call, so the returned reference stays valid for later callers. The
    // ids must be ones that Known accepts.
    static const QVariantList list = [] {
        const QList<QStringList> rows = {
            {"projects", "项目", "源码、配置、Git 历史与项目技能/记忆"},
            {"chats", "会话", "聊天记录、工具历史与会话索引"},
            {"files", "共享文件与附件", "附件副本、IPA 原文件、解包内容与头文件"},
            {"skills", "技能与记忆", "全局技能、记忆、提示词与人设；项目技能随项目备份"},
            {"providers", "供应商与模型", "连接、模型选择与参数配置"},
            {"mcp", "MCP", "服务器配置；恢复后重新连接并授权工具"},
            {"settings", "软件设置", "外观、编辑器、上下文等偏好；不迁移设备授权"},
        };
        QVariantList out;
        for (const QStringList& r : rows) out << QVariantMap{{"id", r[0]}, {"name", r[1]}, {"detail", r[2]}};
        return out;
    }();
    return list;
}

std::optional<QVariantMap> LBBackupEstimate(const QString& home, const QStringList& categories, fw::Error* error) {
    return LBBackupEstimateProgress(home, categories, {}, {}, error);
}

std::optional<QVariantMap> LBBackupEstimateProgress(const QString& givenHome, const QStringList& categories,
                                                    const LBProgress& progress,
                                                    const std::function<void(const QVariantMap&)>& callback,
                                                    fw::Error* error) {
    // Plain compares a path with its resolved form, so a home reached through a link would make
    // each root fail that test.
    const QString home = fw::Files::resolvingSymlinksInPath(givenHome);
    QVariantMap bytesBy, filesBy;
    quint64 totalBytes = 0, totalFiles = 0, scanned = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    // Starting below zero lets the first report through without waiting: at 0 ms the difference is
    // already 1000, above the 200 needed.
    qint64 lastReport = -1000;
    for (const QString& c : categories)
        if (!lb::Known(c)) return lb::Fail(error, QStringLiteral("未知备份分类。")), std::nullopt;
    // Captures by reference, so each call takes a snapshot of the current totals. bytesBy and the
    // overall sums gain a category only once it is finished, while scanned moves during the walk.
    const auto result = [&](const QString& scanning) {
        return QVariantMap{{"bytesByCategory", bytesBy}, {"filesByCategory", filesBy},  {"bytes", totalBytes},
                           {"files", totalFiles},        {"scannedFiles", scanned},     {"scanningCategory", scanning}};
    };
    const QString unreadable = QStringLiteral("部分备份目录无法读取，请检查目录权限后刷新。");
    const QString cancelled = QStringLiteral("已取消备份。");

    // Going through kOrder rather than the argument means a category passed twice is counted once.
    for (const QString& category : kOrder) {
        if (!categories.contains(category)) continue;
        if (progress && progress->isCancelled()) return lb::Fail(error, cancelled), std::nullopt;
        QStringList roots = lb::Roots().value(category);
        if (category == QLatin1String("files")) roots << ClassDumpRoots(home);
        quint64 bytes = 0, files = 0;
        for (const QString& root : roots) {
            const QString absolute = Join(home, root);
            if (!lb::Plain(absolute)) continue;
            fw::Files::WalkEntry top;
            fw::Error attributesError;
            if (!fw::Files::attributesOfItem(absolute, &top, &attributesError)) {
                // A root that doesn't exist yet is normal and adds nothing. Other errors stop the
                // estimate, as the total would otherwise be too low.
                if (attributesError.code == ENOENT || attributesError.code == ENOTDIR) continue;
                return lb::Fail(error, unreadable), std::nullopt;
            }
            const bool grants = root == kGrantsRoot;
            bool stoppedByCancel = false;
            const auto visit = [&](const fw::Files::WalkEntry& e) {
                if (e.isRegularFile) {
                    ++scanned;
                    // A grant record that doesn't count still raises scanned, but adds neither
                    // bytes nor files.
                    if (!grants || GrantCounts(e.path)) {
                        bytes += quint64(std::max<qint64>(0, e.size));
                        files += 1;
                    }
                    // Both limits must be met: scanned is at a multiple of 256 and more than 200
                    // ms have passed since the last report.
                    if (callback && scanned % 256 == 0 && sinceReport.elapsed() - lastReport > 200) {
                        lastReport = sinceReport.elapsed();
                        callback(result(category));
                    }
                }
            };
            // The mcp root is a single file, for instance, so it goes to visit directly instead of
            // being walked.
            if (!top.isDirectory) {
                visit(top);
                continue;
            }
            fw::Error walkError;
            const bool walked = fw::Files::walk(
                absolute,
                [&](const fw::Files::WalkEntry& e) {
                    if (progress && progress->isCancelled()) {
                        stoppedByCancel = true;
                        return fw::Files::WalkAction::Stop;
                    }
                    if (e.relativePath.isEmpty()) return fw::Files::WalkAction::Continue;
                    // Testing the last component is enough here, because skipping the children of
                    // "app/node_modules" keeps the walk from reaching anything below it.
                    if (category == QLatin1String("projects") && kSkipNames.contains(e.relativePath.section('/', -1)))
                        return fw::Files::WalkAction::SkipChildren;
                    visit(e);
                    return fw::Files::WalkAction::Continue;
                },
                &walkError);
            // Checked before the walk's own result, so that a cancel isn't reported as an
            // unreadable folder.
            if (stoppedByCancel) return lb::Fail(error, cancelled), std::nullopt;
            if (!walked) return lb::FailUnreadable(error, home, walkError), std::nullopt;
        }
        QVariantMap preferences;
        const QVariantMap all = fw::Defaults::standard().dictionaryRepresentation();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (lb::PreferenceCategory(it.key()) == category) preferences.insert(it.key(), it.value());
        if (!preferences.isEmpty()) {
            fw::Error jsonError;
            // Uses the same writer options as WriteJSON, so the size matches the preferences file
            // that a backup would contain.
            const QByteArray json = fw::JSON::write(preferences, fw::JSON::None, &jsonError);
            // Even an empty object serialises to two bytes, so empty output can only mean failure.
            if (json.isEmpty()) return lb::Fail(error, QStringLiteral("备份记录包含无法序列化的数据。")), std::nullopt;
            bytes += quint64(json.size());
            files += 1;
        }
        bytesBy.insert(category, bytes);
        filesBy.insert(category, files);
        totalBytes += bytes;
        totalFiles += files;
        if (callback) callback(result(category));
    }
    // An empty scanning category marks the final result, unlike the interim ones.
    return result(QString());
}
