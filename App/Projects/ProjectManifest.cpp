/*
 * Reads and checks the project manifest, writes JSON side files, runs the saved and used hooks,
 * moves projects to the trash, and derives display names and contained paths. Config turns a
 * failed read into an empty map, while ValidateProjectOptions reports the first problem it meets.
 * It relies on Child to keep source paths inside the project and on NameOK for the name. The two
 * hook slots are process-wide and share one mutex; an event arriving before its handler is
 * installed calls nothing and is not kept for later.
 */
#include "App/Projects/ProjectManifest.h"

#include "App/Projects/PathUtil.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace fwk {

namespace {

std::mutex& handlerLock() {
    static std::mutex m;
    return m;
}
ProjectUsedHandler& usedHandler() {
    static ProjectUsedHandler h;
    return h;
}

ProjectSavedHandler& savedHandler() {
    static ProjectSavedHandler h;
    return h;
}

// The handlers are set at launch and called from any thread: each call
// takes a copy under the lock and runs it outside.
void installHandler(std::function<void(const QString&)>& slot, std::function<void(const QString&)> handler) {
    std::lock_guard<std::mutex> guard(handlerLock());
    slot = std::move(handler);
}

// Running outside the lock matters: the mutex is not recursive, so a handler that installed
// another handler or caused a second event would otherwise block itself.
void callHandler(const std::function<void(const QString&)>& slot, const QString& projectRoot) {
    std::function<void(const QString&)> handler;
    {
        std::lock_guard<std::mutex> guard(handlerLock());
        handler = slot;
    }
    if (handler) handler(projectRoot);
}

// Numbers pass as well as true and false, so a manifest with package set to 1 is accepted.
bool IsBoolean(const QVariant& v) { return fw::IsBool(v) || fw::IsNumber(v); }

}  // namespace

bool IsSourceExtension(const QString& ext) {
    return ext == QLatin1String("x") || ext == QLatin1String("xm") || ext == QLatin1String("m") ||
           ext == QLatin1String("mm") || ext == QLatin1String("c") || ext == QLatin1String("cpp");
}

QVariantMap Config(const QString& projectRoot) {
    const QString path = projectRoot + QLatin1Char('/') + kManifestFileName;
    fw::Error error;
    const QByteArray data = fw::Files::readFile(path, &error);
    if (error) return {};
    return fw::Dict(fw::JSON::read(data));
}

// List and string types are checked before the values inside them, and source files come last.
// Later steps rely on this, as fw::Strings then gets lists already known to hold only strings.
std::optional<QString> ValidateProjectOptions(const QString& projectRoot, bool checkSources) {
    const QString path = projectRoot + QLatin1Char('/') + kManifestFileName;
    if (!fw::Files::exists(path)) return std::nullopt;
    const QByteArray data = fw::Files::readFile(path);  // a failed read counts as empty data
    fw::Error parseError;
    const QVariant parsed = fw::JSON::read(data, &parseError);
    // Two cases end here: text that does not parse gives the parser's own message when there is
    // one, while valid JSON of another type, such as [1], gives the general one.
    if (parsed.typeId() != QMetaType::QVariantMap) {
        if (parseError && !parseError.message.isEmpty()) return parseError.message;
        return QStringLiteral("Quillfold.json 应为 JSON 对象");
    }
    const QVariantMap m = parsed.toMap();
    for (const char* key : {"packageSchemes", "sources", "includeDirectories", "defines", "warningFlags", "frameworks",
                            "libraries", "forcedIncludes"}) {
        const QString k = QString::fromLatin1(key);
        if (!m.contains(k)) continue;
        const QVariant v = m.value(k);
        if (v.typeId() != QMetaType::QVariantList) return k + QStringLiteral(" 应为数组");
        for (const QVariant& e : v.toList())
            if (!fw::IsString(e)) return k + QStringLiteral(" 只能包含字符串");
    }
    for (const char* key : {"name", "productName", "prefixHeader", "optimization", "logosGenerator", "sdkVersion",
                            "deploymentTarget", "cxxStandard", "cStandard", "outputPattern-deb",
                            "outputPattern-dylib"}) {
        const QString k = QString::fromLatin1(key);
        if (m.contains(k) && !fw::IsString(m.value(k))) return k + QStringLiteral(" 应为字符串");
    }
    if (m.contains(QStringLiteral("packageSchemes"))) {
        const QStringList schemes = fw::Strings(m.value(QStringLiteral("packageSchemes")));
        if (schemes.isEmpty()) return QStringLiteral("packageSchemes 至少选择一项");
        for (const QString& s : schemes)
            if (s != QLatin1String("rootless") && s != QLatin1String("rootful") && s != QLatin1String("roothide"))
                return QStringLiteral("包类型无效");
    }
    if (m.contains(QStringLiteral("name")) && !NameOK(fw::Str(m, QStringLiteral("name"))))
        return QStringLiteral("项目名称不应包含路径字符");
    for (const char* key : {"package", "exportDylib", "collectErrors", "objcArc"}) {
        const QString k = QString::fromLatin1(key);
        if (m.contains(k) && !IsBoolean(m.value(k))) return k + QStringLiteral(" 应为布尔值");
    }
    if (checkSources) {
        for (const QString& entry : fw::Strings(m.value(QStringLiteral("sources")))) {
            // Child resolves links first, so a source linked to a place outside the project fails
            // just as ../a.c does. A folder is refused even when its name ends in .c.
            const std::optional<QString> path = Child(projectRoot, entry);
            if (!path || !fw::Files::exists(*path) || fw::Files::isDirectory(*path))
                return QStringLiteral("源码路径不存在或超出工程：") + entry;
            if (!IsSourceExtension(LowerExtension(entry))) return QStringLiteral("尚未支持的源码类型：") + entry;
        }
    }
    return std::nullopt;
}

std::optional<QString> ValidateProject(const QString& projectRoot) {
    return ValidateProjectOptions(projectRoot, true);
}

// The text is built in full before the path is touched, so a value that cannot be serialised
// leaves an existing file as it was.
bool JSONWrite(const QVariant& object, const QString& path, fw::Error* error) {
    fw::Error e;
    const QByteArray data = fw::JSON::write(object, fw::JSON::Pretty, &e);
    if (e) return fw::fail(error, e);
    return fw::Files::writeAtomically(path, data, error);
}

void SetProjectUsedHandler(ProjectUsedHandler handler) { installHandler(usedHandler(), std::move(handler)); }

void NoteProjectUsed(const QString& projectRoot) { callHandler(usedHandler(), projectRoot); }

void SetProjectSavedHandler(ProjectSavedHandler handler) { installHandler(savedHandler(), std::move(handler)); }

void MarkSaved(const QString& projectRoot) {
    // The handler runs first, on the calling thread, and so before the new lastSaved is on disk. A
    // failed write is dropped.
    callHandler(savedHandler(), projectRoot);
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    JSONWrite(QVariantMap{{QStringLiteral("lastSaved"), now}}, projectRoot + QLatin1Char('/') + kProjectStateFileName);
}

QString Docs() { return fw::AppPaths::documents(); }

QString Projects() {
    const QString path = Docs() + QStringLiteral("/Projects");
    fw::Files::createDirectories(path);
    return path;
}

// projectRoot needs to come without a trailing slash: QFileInfo takes /d/Projects/A/ to lie in
// /d/Projects/A, and the parent test would refuse it.
bool MoveProjectToTrash(const QString& projectRoot, const QString& documents, fw::Error* error) {
    // Compared resolved: the data folder may be reached through a link.
    const QString parent = fw::Files::resolvingSymlinksInPath(QFileInfo(projectRoot).absolutePath());
    const QString docs = fw::Files::resolvingSymlinksInPath(documents);
    const QString projects = fw::Files::resolvingSymlinksInPath(documents + QStringLiteral("/Projects"));
    if (parent != projects && parent != docs)
        return fw::fail(error, QStringLiteral("Projects"), 1, QStringLiteral("此项目不在项目文件夹中。"));
    const QString trash = documents + QLatin1Char('/') + kTrashFolderName;
    const QString record = projectRoot + QLatin1Char('/') + kTrashRecordName;
    // parent is a label rather than a path, and deletedAt is in seconds, the unit
    // FWKPruneProjectTrash compares with.
    const QVariantMap info{{QStringLiteral("originalName"), QFileInfo(projectRoot).fileName()},
                           {QStringLiteral("parent"), parent == projects ? QStringLiteral("Projects") : QStringLiteral("Documents")},
                           {QStringLiteral("deletedAt"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0}};
    // Each step runs only if the one before succeeded, and the rename comes last so the record
    // travels with the folder. The fresh UUID lets two deleted projects of the same name sit side
    // by side.
    if (fw::Files::createDirectories(trash, error) && JSONWrite(info, record, error) &&
        fw::Files::renameNoReplace(projectRoot, trash + QLatin1Char('/') + fw::UUID::string(), error))
        return true;
    QFile::remove(record);
    return false;
}

QVariantMap ControlFields(const QString& text) {
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    QVariantMap fields;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        // A half-open range, narrowed from both ends. For "Name: Foo " it starts as 5 to 10 and
        // ends as 6 to 9, giving Foo; an all-blank value shrinks to nothing.
        qsizetype from = colon + 1, to = line.size();
        while (from < to && blank(line[from])) ++from;
        while (to > from && blank(line[to - 1])) --to;
        fields.insert(line.left(colon), line.mid(from, to - from));
    }
    return fields;
}

std::optional<QString> ControlName(const QString& projectRoot) {
    fw::Error error;
    const QByteArray data = fw::Files::readFile(projectRoot + QStringLiteral("/control"), &error);
    if (error) return std::nullopt;
    // trimmed also drops the carriage return that a file with CRLF line ends leaves on the value,
    // since ControlFields strips only spaces and tabs.
    const QString name = fw::Str(ControlFields(QString::fromUtf8(data)), QStringLiteral("Name")).trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
}

// The control file wins over the manifest, and the folder name is the last resort. Folders
// starting with Imported- get a general label instead.
QString ProjectName(const QString& projectRoot) {
    if (const auto control = ControlName(projectRoot)) return *control;
    const QVariant name = Config(projectRoot).value(QStringLiteral("name"));
    if (fw::IsString(name)) return name.toString();
    const QString folder = LastComponent(StandardizePath(projectRoot));
    if (folder.startsWith(QLatin1String("Imported-"))) return QStringLiteral("导入工程");
    return folder;
}

std::optional<QString> Child(const QString& root, const QString& relativePath) {
    // Joined to the root, /a.c would become a path inside it, so absolute input is refused before
    // joining.
    if (relativePath.startsWith(QLatin1Char('/'))) return std::nullopt;
    const QString base = ResolvePath(root);
    const QString candidate = ResolvePath(root + QLatin1Char('/') + relativePath);
    if (base.isEmpty() || candidate.isEmpty()) return std::nullopt;
    // The closing slash stops /p/App2/a.c from passing as inside /p/App. A root of / already ends
    // in one, and there the length test below refuses the root itself.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (!candidate.startsWith(prefix) || candidate.size() == prefix.size()) return std::nullopt;
    return candidate;
}

bool NameOK(const QString& name) {
    // Length is counted in UTF-16 units and may be 99 at most.
    if (name.isEmpty() || name.size() >= 100) return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return false;
    if (name == QLatin1String(".") || name == QLatin1String("..")) return false;
    return !HasControlCharacter(name);
}

}  // namespace fwk
