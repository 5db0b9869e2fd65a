#include "App/Projects/DocumentStore.h"

#include "App/Projects/PathUtil.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>

#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace fwk {

std::recursive_mutex& FWKDocumentPublishingLock() {
    static std::recursive_mutex m;
    return m;
}

namespace {

const QString kDot = QStringLiteral(" \u00B7 ");

std::recursive_mutex& publishingLock() { return FWKDocumentPublishingLock(); }


// Writers of ".hidden" files of this process take turns.
std::mutex& hiddenLock() {
    static std::mutex m;
    return m;
}

QString Parent(const QString& path) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? (slash == 0 ? QStringLiteral("/") : QString()) : path.left(slash);
}

QStringList Listing(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Unsorted);
}

QString NameWithoutExtension(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

bool HasUUIDAfter(const QString& name, const QString& prefix) {
    return name.startsWith(prefix) && name.size() == prefix.size() + 36 && fw::UUID::isValid(name.mid(prefix.size()));
}

// A marker's "name": a single non-empty path component not beginning ".".
std::optional<QString> MarkerName(const QVariant& value) {
    if (!fw::IsString(value)) return std::nullopt;
    const QString name = value.toString();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))) return std::nullopt;
    return name;
}

QString NonEmptyName(const QString& jsonPath) {
    const QVariant v = FWKDocumentJSON(jsonPath).value(QStringLiteral("name"));
    return fw::IsString(v) ? v.toString() : QString();
}

bool WriteCompact(const QString& path, const QVariantMap& object) {
    const QByteArray data = fw::JSON::write(object);
    return !data.isEmpty() && fw::Files::writeAtomically(path, data);
}

const char* kExplanation =
    "Lumbra 文件分类\n"
    "\n"
    "Projects：项目源码。\n"
    "接收文件：收到的原文件，按原文件名、时间归档。\n"
    "构建产物：按项目、时间整理的 deb、dylib 和构建记录。\n"
    "头文件导出：按原应用名称整理的头文件 ZIP。\n"
    "\n"
    "内部编号不是乱码。构建快照、分析副本及历史导入工作目录已从普通浏览隐藏，原始路径和会话引用保持不变；"
    "可在 Lumbra 的项目、会话文件及设置 → 存储空间中访问或清理。历史导入源码仍由项目列表管理。"
    "这里的产物是独立导出副本，不会因自动构建缓存清理而丢失。\n";

}  // namespace

bool FWKRegularDocument(const QString& path, bool wantFolder) {
    if (path.isEmpty()) return false;
    return wantFolder ? fw::Files::isDirectory(path) : fw::Files::isRegularFile(path);
}

bool FWKDocumentUUID(const QVariant& value) { return fw::IsString(value) && fw::UUID::isValid(value.toString()); }

bool FWKDocumentHide(const QString& rawPath) {
    const QString path = StandardizePath(rawPath);
    if (!fw::Files::isDirectory(path) && !fw::Files::isRegularFile(path)) return false;
    const QString name = LastComponent(path);
    const QString hidden = Parent(path) + QStringLiteral("/.hidden");
    std::lock_guard<std::mutex> guard(hiddenLock());
    fw::Error error;
    QByteArray data = fw::Files::readFile(hidden, &error, 4 * 1048576);
    if (error && fw::Files::exists(hidden)) return false;
    const QStringList names = QString::fromUtf8(data).split(QLatin1Char('\n'));
    if (names.contains(name)) return true;
    if (!data.isEmpty() && !data.endsWith('\n')) data += '\n';
    data += name.toUtf8() + '\n';
    return fw::Files::writeAtomically(hidden, data);
}

bool FWKDocumentIsHidden(const QString& rawPath) {
    const QString path = StandardizePath(rawPath);
    const QByteArray data = fw::Files::readFile(Parent(path) + QStringLiteral("/.hidden"), nullptr, 4 * 1048576);
    return QString::fromUtf8(data).split(QLatin1Char('\n')).contains(LastComponent(path));
}

QVariantMap FWKDocumentJSON(const QString& path) {
    if (!fw::Files::isRegularFile(path)) return {};
    fw::Error error;
    const QByteArray data = fw::Files::readFile(path, &error, 1048576);
    if (error) return {};
    return fw::Dict(fw::JSON::read(data));
}

std::optional<QString> FWKDocumentProjectName(const QString& folder) {
    if (!fw::Files::isDirectory(folder)) return std::nullopt;
    const QString manifestName = NonEmptyName(folder + QStringLiteral("/Quillfold.json"));
    if (!manifestName.isEmpty()) return manifestName;
    const QString control = folder + QStringLiteral("/control");
    if (fw::Files::isRegularFile(control)) {
        fw::Error error;
        const QByteArray data = fw::Files::readFile(control, &error, 65535);
        if (!error) {
            for (const QString& line : QString::fromUtf8(data).split(QLatin1Char('\n'))) {
                if (!line.startsWith(QLatin1String("Name:"))) continue;
                QString rest = line.mid(5);
                while (!rest.isEmpty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove(0, 1);
                while (!rest.isEmpty() && (rest.back() == ' ' || rest.back() == '\t')) rest.chop(1);
                return rest;
            }
        }
    }
    const QString name = LastComponent(StandardizePath(folder));
    if (name.startsWith(QLatin1String("Imported-"))) return QStringLiteral("历史导入项目");
    return name;
}

bool FWKDocumentUserDirectory(const QString& rawPath, fw::Error* error) {
    if (fw::Files::exists(rawPath) && !fw::Files::isDirectory(rawPath)) return false;
    const QString path = StandardizePath(rawPath);
    const QString resolved = ResolvePath(path);
    const QString parent = ResolvePath(Parent(path));
    if (resolved.isEmpty() || parent.isEmpty()) return false;
    if (resolved != (parent.endsWith('/') ? parent : parent + QLatin1Char('/')) + LastComponent(path)) return false;
    if (!fw::Files::createDirectories(path, error, 0777)) return false;
    return fw::Files::isDirectory(path);
}

QString FWKDocumentSafeName(const QVariant& value) {
    const QString text = fw::IsString(value) ? value.toString() : QString();
    QString out;
    qsizetype bytes = 0;
    for (const fw::Text::Range& r : fw::Text::graphemeRanges(text)) {
        const QString character = text.mid(r.location, r.length);
        const qsizetype size = fw::Text::utf8Length(character);
        if (bytes + size > 100) break;
        if (HasControlCharacter(character) || character.contains(QLatin1Char('/')) ||
            character.contains(QLatin1Char('\\')) || character.contains(QLatin1Char(':')))
            continue;
        out += character;
        bytes += size;
    }
    auto trimmable = [](QChar c) { return c == ' ' || c == '.' || c == '\n' || c == '\t'; };
    while (!out.isEmpty() && trimmable(out.front())) out.remove(0, 1);
    while (!out.isEmpty() && trimmable(out.back())) out.chop(1);
    return out.isEmpty() ? QStringLiteral("未命名文件") : out;
}

QString FWKDocumentStamp(const QString& path) {
    QDateTime when = QDateTime::currentDateTime();
    struct statx sx {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME))
        when = QDateTime::fromMSecsSinceEpoch(qint64(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000);
    return QLocale(QStringLiteral("en_US_POSIX")).toString(when.toLocalTime(), QStringLiteral("yyyy-MM-dd HHmmss"));
}

bool FWKDocumentCopyOnce(const QString& source, const QString& destination, fw::Error* error) {
    if (!fw::Files::isRegularFile(source)) return false;
    if (fw::Files::exists(destination)) return fw::Files::isRegularFile(destination);
    const QString temporary = Parent(destination) + QStringLiteral("/.lumbra-export-") + fw::UUID::string();
    QFile in(source);
    errno = 0;  // Qt can fail without a system call; an older errno is no reason
    if (!in.copy(temporary)) {
        const int err = errno;
        QFile::remove(temporary);
        return fw::fail(error, fw::Error(fw::Files::kErrorDomain, EIO,
                                         QStringLiteral("无法复制“%1”：%2").arg(LastComponent(source), fw::Files::deviceErrorText(in, err))));
    }
    if (!fw::Files::renameNoReplace(temporary, destination, error)) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

bool FWKDocumentWorkspace(const QString& name) {
    if (name == QLatin1String("AIClassDumpInputs") || name == QLatin1String("Incoming") ||
        name == QLatin1String("ClassDumpExports"))
        return true;
    for (const char* prefix : {"Build-", "Snapshot-", "Imported-", "ClassDump-"})
        if (HasUUIDAfter(name, QString::fromLatin1(prefix))) return true;
    static const QString kClassDump = QStringLiteral("ClassDump-");
    if (name.startsWith(kClassDump) && name.size() == kClassDump.size() + 82) {
        const QString rest = name.mid(kClassDump.size());
        return fw::UUID::isValid(rest.left(36)) && rest.mid(36, 10) == QLatin1String(".previous-") &&
               fw::UUID::isValid(rest.mid(46));
    }
    return false;
}

QString FWKDocumentInputName(const QString& documents, const QString& jobId) {
    const QStringList candidates{
        documents + QStringLiteral("/AIClassDumpInputs/") + jobId + QStringLiteral("/metadata.json"),
        documents + QStringLiteral("/ClassDump-") + jobId + QStringLiteral("/.holvane-display-name.json"),
        fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/Binaries/") + jobId +
            QStringLiteral("/metadata.json"),
    };
    for (const QString& c : candidates) {
        const QString name = NonEmptyName(c);
        if (!name.isEmpty()) return name;
    }
    return QStringLiteral("应用");
}

bool FWKDocumentPublishBuild(const QString& documents, const QString& record, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> guard(publishingLock());
    const QString recordName = LastComponent(record);
    if (Parent(record) != documents || !HasUUIDAfter(recordName, QStringLiteral("Build-")) ||
        !fw::Files::isDirectory(record))
        return false;
    FWKDocumentHide(record);
    if (!fw::Files::isRegularFile(record + QStringLiteral("/report.json"))) return false;
    QStringList products;
    for (const QString& name : Listing(record)) {
        const QString ext = LowerExtension(name);
        if ((ext == QLatin1String("deb") || ext == QLatin1String("dylib")) &&
            fw::Files::isRegularFile(record + QLatin1Char('/') + name))
            products << name;
    }
    if (products.isEmpty()) return true;

    QString projectName;
    const QVariant project = FWKDocumentJSON(record + QStringLiteral("/.tessary-cache-owner.json")).value("project");
    if (fw::IsString(project)) projectName = FWKDocumentProjectName(project.toString()).value_or(QString());
    if (projectName.isEmpty()) projectName = NameWithoutExtension(products.first());

    const QString category = documents + QLatin1Char('/') + kBuildProductsFolderName;
    if (!FWKDocumentUserDirectory(category, error)) return false;
    const QString markerPath = record + QStringLiteral("/.lumbra-published-name.json");
    const std::optional<QString> marked = MarkerName(FWKDocumentJSON(markerPath).value(QStringLiteral("name")));
    const QString folderName = marked ? *marked
                                      : FWKDocumentSafeName(projectName) + kDot + FWKDocumentStamp(record) + kDot +
                                            recordName.mid(6, 8);
    const QString destination = category + QLatin1Char('/') + folderName;
    if (marked && !fw::Files::exists(destination)) return true;  // the user removed it
    if (!FWKDocumentUserDirectory(destination, error)) return false;

    QList<QPair<QString, QString>> copies;
    for (const QString& p : products) copies.append({p, p});
    copies.append({QStringLiteral("build.log"), QStringLiteral("构建日志.txt")});
    copies.append({QStringLiteral("report.json"), QStringLiteral("构建报告.json")});
    for (const auto& [from, to] : copies) {
        const QString source = record + QLatin1Char('/') + from;
        const QString target = destination + QLatin1Char('/') + to;
        if (!fw::Files::isRegularFile(source)) continue;
        if (fw::Files::exists(target)) {
            if (fw::Files::isRegularFile(target)) continue;
            return false;
        }
        if (!FWKDocumentCopyOnce(source, target, error)) return false;
    }
    WriteCompact(markerPath, QVariantMap{{QStringLiteral("name"), folderName}});
    return true;
}

std::optional<QVariantMap> FWKDocumentPresentIncoming(const QString& documents, const QVariantMap& receipt,
                                                      fw::Error* error) {
    std::lock_guard<std::recursive_mutex> guard(publishingLock());
    const QVariant idValue = receipt.value(QStringLiteral("id"));
    const QVariant pathValue = receipt.value(QStringLiteral("path"));
    const QVariant nameValue = receipt.value(QStringLiteral("name"));
    if (!FWKDocumentUUID(idValue) || !fw::IsString(pathValue) || !fw::IsString(nameValue)) return std::nullopt;
    const QString id = idValue.toString();
    const QString path = pathValue.toString();
    const QString name = nameValue.toString();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..") ||
        LastComponent(path) != name)
        return std::nullopt;
    const QString folder = StandardizePath(documents + QStringLiteral("/Incoming/") + id);
    const QString category = documents + QLatin1Char('/') + kReceivedFolderName;

    if (fw::Files::exists(folder)) {
        if (Parent(path) != folder || !fw::Files::isDirectory(folder) || !fw::Files::isRegularFile(path) ||
            ResolvePath(folder) != ResolvePath(documents) + QStringLiteral("/Incoming/") + id)
            return std::nullopt;
        if (!FWKDocumentUserDirectory(category, error)) return std::nullopt;
        const QString destination =
            category + QLatin1Char('/') + FWKDocumentSafeName(name) + kDot + FWKDocumentStamp(folder) + kDot + id.left(8);
        if (fw::Files::exists(destination)) return std::nullopt;
        if (!fw::Files::renameNoReplace(folder, destination, error)) return std::nullopt;
        QVariantMap presented = receipt;
        presented.insert(QStringLiteral("path"), destination + QLatin1Char('/') + name);
        fw::Error writeError;
        const QByteArray data = fw::JSON::write(presented, fw::JSON::Pretty, &writeError);
        const QString receiptPath = destination + QStringLiteral("/receipt.json");
        if (data.isEmpty() || !fw::Files::writeAtomically(receiptPath, data, &writeError)) {
            // Keep the file presentable: it goes back where intake left it.
            fw::Files::renameNoReplace(destination, folder);
            fw::fail(error, writeError);
            return std::nullopt;
        }
        FWKDocumentHide(receiptPath);
        return presented;
    }
    if (!fw::Files::isDirectory(category)) return std::nullopt;
    for (const QString& sub : Listing(category)) {
        const QString subfolder = category + QLatin1Char('/') + sub;
        if (!fw::Files::isDirectory(subfolder)) continue;
        const QVariantMap found = FWKDocumentJSON(subfolder + QStringLiteral("/receipt.json"));
        if (found.value(QStringLiteral("id")) != idValue || found.value(QStringLiteral("name")) != nameValue) continue;
        const QVariant foundPath = found.value(QStringLiteral("path"));
        if (!fw::IsString(foundPath) || foundPath.toString() != subfolder + QLatin1Char('/') + name ||
            !fw::Files::isRegularFile(foundPath.toString()))
            continue;
        return found;
    }
    return std::nullopt;
}

bool FWKDocumentPublishHeaders(const QString& documents, const QString& jobId, const QString& inputName,
                               const QString& zipPath, fw::Error* error) {
    std::lock_guard<std::recursive_mutex> guard(publishingLock());
    if (!fw::UUID::isValid(jobId) || !fw::Files::isRegularFile(zipPath) ||
        Parent(zipPath) != documents + QStringLiteral("/ClassDumpExports"))
        return false;
    FWKDocumentHide(Parent(zipPath));
    FWKDocumentHide(documents + QStringLiteral("/ClassDump-") + jobId);
    const QString category = documents + QLatin1Char('/') + kHeaderExportsFolderName;
    if (!FWKDocumentUserDirectory(category, error)) return false;
    const QString markerPath = zipPath + QStringLiteral(".published.json");
    std::optional<QString> marked = MarkerName(FWKDocumentJSON(markerPath).value(QStringLiteral("name")));
    if (marked && LowerExtension(*marked) != QLatin1String("zip")) marked.reset();
    const QString published = marked ? *marked
                                     : FWKDocumentSafeName(NameWithoutExtension(inputName)) + QStringLiteral(" · 头文件") +
                                           kDot + FWKDocumentStamp(zipPath) + kDot + jobId.left(8) +
                                           QStringLiteral(".zip");
    const QString target = category + QLatin1Char('/') + published;
    if (marked && !fw::Files::exists(target)) return true;  // removed by the user
    const bool copied = FWKDocumentCopyOnce(zipPath, target, error);
    if (copied) WriteCompact(markerPath, QVariantMap{{QStringLiteral("name"), published}});
    return copied;
}

QString FWKDocumentDisplayName(const QString& path) {
    for (const char* file : {"/receipt.json", "/metadata.json"}) {
        const QString name = NonEmptyName(path + QString::fromLatin1(file));
        if (!name.isEmpty()) return name;
    }
    const QString entry = LastComponent(path);
    if (HasUUIDAfter(entry, QStringLiteral("Build-"))) {
        const QVariant project = FWKDocumentJSON(path + QStringLiteral("/.tessary-cache-owner.json")).value("project");
        QString name = QStringLiteral("项目");
        if (fw::IsString(project)) name = FWKDocumentProjectName(project.toString()).value_or(name);
        return name + QStringLiteral(" · 构建") + kDot + FWKDocumentStamp(path);
    }
    if (HasUUIDAfter(entry, QStringLiteral("Snapshot-")))
        return FWKDocumentProjectName(path).value_or(QStringLiteral("项目")) + QStringLiteral(" · 源码快照") + kDot +
               FWKDocumentStamp(path);
    if (HasUUIDAfter(entry, QStringLiteral("Imported-")))
        return FWKDocumentProjectName(path).value_or(QStringLiteral("历史导入项目")) + kDot + FWKDocumentStamp(path);
    if (entry.startsWith(QLatin1String("ClassDump-")) && entry.size() > 45 && fw::UUID::isValid(entry.mid(10, 36)))
        return FWKDocumentInputName(Parent(path), entry.mid(10, 36)) + QStringLiteral(" · 头文件") + kDot +
               FWKDocumentStamp(path);
    const QString base = NameWithoutExtension(entry);
    if (fw::UUID::isValid(base) && LastComponent(Parent(path)) == QLatin1String("ClassDumpExports"))
        return FWKDocumentInputName(Parent(Parent(path)), base) + QStringLiteral(" · 头文件.zip");
    return entry;
}

void FWKPrepareDocumentPresentation(const QString& documents) {
    for (const QString& name : Listing(documents)) {
        if (!FWKDocumentWorkspace(name)) continue;
        const QString path = documents + QLatin1Char('/') + name;
        if (fw::Files::isDirectory(path)) FWKDocumentHide(path);
        if (name.startsWith(QLatin1String("Build-"))) FWKDocumentPublishBuild(documents, path);
    }
    const QString incoming = documents + QStringLiteral("/Incoming");
    if (fw::Files::isDirectory(incoming) && ResolvePath(incoming) == ResolvePath(documents) + QStringLiteral("/Incoming")) {
        for (const QString& id : Listing(incoming)) {
            if (!fw::UUID::isValid(id)) continue;
            const QVariantMap receipt = FWKDocumentJSON(incoming + QLatin1Char('/') + id + QStringLiteral("/receipt.json"));
            if (fw::Str(receipt, QStringLiteral("id")) == id) FWKDocumentPresentIncoming(documents, receipt);
        }
    }
    const QString exports = documents + QStringLiteral("/ClassDumpExports");
    if (fw::Files::isDirectory(exports)) {
        for (const QString& name : Listing(exports)) {
            if (LowerExtension(name) != QLatin1String("zip")) continue;
            const QString id = NameWithoutExtension(name);
            if (!fw::UUID::isValid(id)) continue;
            FWKDocumentPublishHeaders(documents, id, FWKDocumentInputName(documents, id),
                                      exports + QLatin1Char('/') + name);
        }
    }
    const QString explanation = documents + QLatin1Char('/') + kExplanationFileName;
    if (!fw::Files::exists(explanation)) fw::Files::writeAtomically(explanation, QByteArray(kExplanation));
}

}  // namespace fwk
