#include "App/Build/ObjectCache.h"

#include "App/Build/BuildFiles.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Plist.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>

namespace fw::build {

namespace {

constexpr qint64 kTrimAbove = 268435456;   // 256 MiB
constexpr qint64 kTrimTo = 201326592;      // 192 MiB
constexpr qsizetype kMaxObjects = 512;

struct Walk {
    QVariantList inputs;
    bool ok = true;
};

void walk(const QString& root, const QString& relFolder, Walk& w) {
    const QDir dir(relFolder.isEmpty() ? root : root + "/" + relFolder);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (!w.ok) return;
        const QString rel = relFolder.isEmpty() ? name : relFolder + "/" + name;
        if (rel == ".git") continue;  // only the top-level repository folder
        const QByteArray full = QFile::encodeName(root + "/" + rel);
        struct stat st {};
        if (::lstat(full.constData(), &st) != 0) { w.ok = false; return; }
        if (S_ISLNK(st.st_mode)) { w.ok = false; return; }
        if (S_ISDIR(st.st_mode)) { walk(root, rel, w); continue; }
        if (!S_ISREG(st.st_mode)) continue;
        auto digest = DigestFile(root + "/" + rel);
        if (!digest) { w.ok = false; return; }
        w.inputs << QVariantMap{{"path", rel}, {"sha256", *digest}};
    }
}

QString objectFile(const QString& cacheFolder, const QString& key) { return cacheFolder + "/" + key + ".o"; }
QString digestFile(const QString& cacheFolder, const QString& key) { return cacheFolder + "/" + key + ".sha256"; }

}  // namespace

QString AppBuildNumber() {
    const QString info = BundleResource("Info.plist");
    const QString version = Str(Dict(PlistReadFile(info)), "CFBundleVersion");
    return version.isEmpty() ? QStringLiteral("test") : version;
}

std::optional<QString> DigestFile(const QString& path) {
    Error e;
    QString hex = Sha256HexOfFile(path, &e);
    if (hex.isEmpty() || !e.isNull()) return std::nullopt;
    return hex;
}

std::optional<QString> HVAIBuildInputFingerprint(const QString& projectRoot,
                                                 const QVariantMap& effectiveOptions) {
    Walk w;
    walk(projectRoot, QString(), w);
    if (!w.ok) return std::nullopt;
    std::sort(w.inputs.begin(), w.inputs.end(), [](const QVariant& a, const QVariant& b) {
        return Str(Dict(a), "path") < Str(Dict(b), "path");
    });
    QVariantList sdks;
    for (const char* manifest : {"SDKResource.plist", "SDK26Resource.plist"}) {
        bool ok = false;
        QByteArray bytes = ReadFileBytes(BundleResource(manifest), &ok);
        sdks << (ok ? SHA256Hex(bytes) : QStringLiteral("unavailable"));
    }
    const QVariantMap object{{"inputs", w.inputs},
                             {"configuration", effectiveOptions},
                             {"sdks", sdks},
                             {"appBuild", AppBuildNumber()}};
    Error e;
    const QByteArray text = JSON::write(object, JSON::SortedKeys, &e);
    if (text.isEmpty()) return std::nullopt;
    return SHA256Hex(text);
}

std::optional<QString> Key(const QString& fingerprint, const QStringList& arguments,
                           const QString& projectRoot, const QString& buildFolder) {
    if (fingerprint.isEmpty()) return std::nullopt;
    QVariantList normalized;
    for (QString a : arguments) {
        if (!projectRoot.isEmpty()) a.replace(projectRoot, "$PROJECT");
        if (!buildFolder.isEmpty()) a.replace(buildFolder, "$BUILD");
        normalized << a;
    }
    // A JSON array keeps argument boundaries and order distinct.
    return SHA256Hex(fingerprint.toUtf8() + "\n" + JSON::write(normalized));
}

bool HVAIBuildRestoreObject(const QString& fingerprint, const QStringList& compileArguments,
                            const QString& projectRoot, const QString& buildFolder,
                            const QString& objectPath, const QString& cacheFolder) {
    auto key = Key(fingerprint, compileArguments, projectRoot, buildFolder);
    if (!key) return false;
    bool ok = false;
    const QString stored = QString::fromUtf8(ReadFileBytes(digestFile(cacheFolder, *key), &ok));
    if (!ok || stored.isEmpty()) return false;
    auto actual = DigestFile(objectFile(cacheFolder, *key));
    if (!actual || *actual != stored) return false;
    return QFile::copy(objectFile(cacheFolder, *key), objectPath);
}

void HVAIBuildSaveObject(const QString& fingerprint, const QStringList& compileArguments,
                         const QString& projectRoot, const QString& buildFolder,
                         const QString& objectPath, const QString& cacheFolder) {
    auto key = Key(fingerprint, compileArguments, projectRoot, buildFolder);
    auto digest = DigestFile(objectPath);
    if (!key || !digest) return;
    QDir().mkpath(cacheFolder);
    const QString target = objectFile(cacheFolder, *key);
    if (QFileInfo::exists(target)) return;
    if (!QFile::copy(objectPath, target)) return;
    WriteFileAtomically(digestFile(cacheFolder, *key), digest->toUtf8());
    TrimCache(cacheFolder);
}

void TrimCache(const QString& cacheFolder) {
    struct Entry { QString path; qint64 size; QDateTime date; };
    std::vector<Entry> entries;
    qint64 total = 0;
    const QDir dir(cacheFolder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (QFileInfo(name).suffix() != "o") continue;
        const QFileInfo info(dir.filePath(name));
        const qint64 size = info.exists() ? info.size() : 0;
        QDateTime date = info.lastModified();
        if (!date.isValid()) date = QDateTime::fromMSecsSinceEpoch(LLONG_MIN / 2);
        total += size;
        entries.push_back({info.filePath(), size, date});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.date < b.date; });
    const qsizetype count = qsizetype(entries.size());
    for (const Entry& e : entries) {
        if (total <= kTrimAbove && count <= kMaxObjects) return;
        if (QFile::remove(e.path)) {
            total -= e.size;
            QFile::remove(e.path.chopped(2) + ".sha256");
        }
        if (total <= kTrimTo) return;
    }
}

}  // namespace fw::build
