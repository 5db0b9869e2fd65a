/*
 * Stores compiled objects under a hash of the build's inputs and the compile arguments, and hands
 * them back when nothing has changed. The fingerprint covers the project tree, the options, the
 * SDK manifests and the app build; Key then mixes in the arguments with folder paths made neutral.
 * Saving also records a digest for each file the compile read, and restoring checks those digests
 * again before it copies the object out. The cache folder is the only state shared between calls,
 * and each save that stores an object ends by trimming it.
 */
#include "App/Build/ObjectCache.h"

#include "App/Build/BuildFiles.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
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

// Once ok turns false the whole fingerprint is given up, so a partly filled list is never hashed.
struct Walk {
    QVariantList inputs;
    bool ok = true;
};

// Recurses with paths relative to root, so the recorded names do not depend on where the project
// lies.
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
        // lstat reports a link itself rather than its target. A link fails the walk because its
        // target could change outside the tree without changing the fingerprint.
        if (::lstat(full.constData(), &st) != 0) { w.ok = false; return; }
        if (S_ISLNK(st.st_mode)) { w.ok = false; return; }
        if (S_ISDIR(st.st_mode)) { walk(root, rel, w); continue; }
        // Sockets, FIFOs and devices are passed over without failing the walk.
        if (!S_ISREG(st.st_mode)) continue;
        auto digest = DigestFile(root + "/" + rel);
        if (!digest) { w.ok = false; return; }
        w.inputs << QVariantMap{{"path", rel}, {"sha256", *digest}};
    }
}

// The digest of a regular file only: a FIFO or device a compile read is no
// content to compare (and reading one again would block).
std::optional<QString> inputDigest(const QString& path) {
    // Unlike the walk, stat follows links here, so a header reached through a link counts by its
    // target's content.
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return DigestFile(path);
}

QString objectFile(const QString& cacheFolder, const QString& key) { return cacheFolder + "/" + key + ".o"; }
QString digestFile(const QString& cacheFolder, const QString& key) { return cacheFolder + "/" + key + ".sha256"; }
QString dependencyFile(const QString& cacheFolder, const QString& key) { return cacheFolder + "/" + key + ".deps.json"; }

// Paths are stored with the project and build folders as placeholders, as
// the key's arguments are: every build compiles a fresh snapshot.
QString normalizedPath(QString path, const QString& projectRoot, const QString& buildFolder) {
    // The added slash keeps sibling folders apart: with the project at /w/app, /w/app/a.h becomes
    // $PROJECT/a.h while /w/app2/a.h stays as it is.
    if (!projectRoot.isEmpty() && (path == projectRoot || path.startsWith(projectRoot + "/")))
        return "$PROJECT" + path.mid(projectRoot.size());
    if (!buildFolder.isEmpty() && (path == buildFolder || path.startsWith(buildFolder + "/")))
        return "$BUILD" + path.mid(buildFolder.size());
    return path;
}
QString concretePath(const QString& stored, const QString& projectRoot, const QString& buildFolder) {
    // 8 and 6 are the lengths of the two placeholders; the rest of the stored path still begins
    // with its slash.
    if (stored.startsWith("$PROJECT")) return projectRoot + stored.mid(8);
    if (stored.startsWith("$BUILD")) return buildFolder + stored.mid(6);
    return stored;
}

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
    // The walk lists a folder's content before the next name, giving a/b before a.c. Sorting by
    // full path puts a.c first, as '.' precedes '/', so the hashed order rests on the paths alone.
    std::sort(w.inputs.begin(), w.inputs.end(), [](const QVariant& a, const QVariant& b) {
        return Str(Dict(a), "path") < Str(Dict(b), "path");
    });
    QVariantList sdks;
    // A manifest that cannot be read still takes its place in the list, so the fingerprint changes
    // once it becomes readable.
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

// Replaces the folders wherever they occur in an argument, so with the project at /w/app,
// -I/w/app/inc becomes -I$PROJECT/inc. The project goes first: a build folder inside it turns into
// $PROJECT/ plus the rest. Saving and restoring both come through here and so agree on the key.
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

// Each check that fails is an ordinary cache miss, and the caller has to compile. The cheap
// lookups come first, then the digests of the dependencies, then that of the object itself.
bool HVAIBuildRestoreObject(const QString& fingerprint, const QStringList& compileArguments,
                            const QString& projectRoot, const QString& buildFolder,
                            const QString& objectPath, const QString& cacheFolder,
                            QStringList* dependencies) {
    auto key = Key(fingerprint, compileArguments, projectRoot, buildFolder);
    if (!key) return false;
    bool ok = false;
    const QString stored = QString::fromUtf8(ReadFileBytes(digestFile(cacheFolder, *key), &ok));
    if (!ok || stored.isEmpty()) return false;
    // An object saved without the list of what its compile read cannot be
    // shown to be current.
    const QVariant deps = JSON::read(ReadFileBytes(dependencyFile(cacheFolder, *key), &ok));
    if (!ok || deps.typeId() != QMetaType::QVariantList || deps.toList().isEmpty()) return false;
    QStringList paths;
    for (const QVariant& entry : deps.toList()) {
        // The placeholder is resolved to this build's folders, so the digest is taken from the
        // current snapshot and not from the one that filled the cache.
        const QString path = concretePath(Str(Dict(entry), "path"), projectRoot, buildFolder);
        const auto digest = inputDigest(path);
        if (!digest || *digest != Str(Dict(entry), "sha256")) return false;
        paths << path;
    }
    // Hashing the stored object again rejects one that was cut short or altered after it was
    // saved.
    auto actual = DigestFile(objectFile(cacheFolder, *key));
    if (!actual || *actual != stored) return false;
    // QFile::copy does not overwrite, so an existing file at objectPath makes the restore fail.
    if (!QFile::copy(objectFile(cacheFolder, *key), objectPath)) return false;
    if (dependencies) *dependencies = paths;
    return true;
}

void HVAIBuildSaveObject(const QString& fingerprint, const QStringList& compileArguments,
                         const QString& projectRoot, const QString& buildFolder,
                         const QString& objectPath, const QString& cacheFolder,
                         const QStringList& dependencies) {
    // Gives up silently on a missing key, an unreadable object or an empty dependency list; the
    // build just goes without a cache entry.
    auto key = Key(fingerprint, compileArguments, projectRoot, buildFolder);
    auto digest = DigestFile(objectPath);
    if (!key || !digest || dependencies.isEmpty()) return;
    QVariantList deps;
    for (const QString& path : dependencies) {
        const auto d = inputDigest(path);
        if (!d) return;
        deps << QVariantMap{{"path", normalizedPath(path, projectRoot, buildFolder)}, {"sha256", *d}};
    }
    Error e;
    // Sorted keys and the caller's file order make this text comparable byte for byte with the
    // stored one.
    const QByteArray depsText = JSON::write(deps, JSON::SortedKeys, &e);
    QDir().mkpath(cacheFolder);
    const QString target = objectFile(cacheFolder, *key);
    // An entry made from the same inputs stays as it is; one whose inputs
    // have changed since (a header edited) gives way to the new object.
    if (QFileInfo::exists(target) && ReadFileBytes(dependencyFile(cacheFolder, *key)) == depsText) return;
    // The digest goes first and is written back last. Restoring requires it, so an entry
    // interrupted halfway reads as a miss.
    QFile::remove(digestFile(cacheFolder, *key));
    QFile::remove(target);
    if (!QFile::copy(objectPath, target)) return;
    WriteFileAtomically(dependencyFile(cacheFolder, *key), depsText);
    WriteFileAtomically(digestFile(cacheFolder, *key), digest->toUtf8());
    TrimCache(cacheFolder);
}

std::optional<QStringList> FWKReadDependencyFile(const QString& path) {
    bool ok = false;
    const QString text = QString::fromUtf8(ReadFileBytes(path, &ok));
    if (!ok) return std::nullopt;
    QStringList words;
    QString current;
    bool targetDone = false;
    auto finish = [&] {
        if (current.isEmpty()) return;
        if (!targetDone && current.endsWith(':')) targetDone = true;
        else if (targetDone) words << current;
        current.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const QChar next = text[i + 1];
            // An escaped line break ends the word. The index skips one character, or two for CRLF,
            // and the loop's own step passes the last one.
            if (next == '\n' || (next == '\r' && i + 2 < text.size() && text[i + 2] == '\n')) {
                finish();
                i += next == '\r' ? 2 : 1;
                continue;
            }
            // A backslash before other characters is kept as part of the name.
            if (next == ' ' || next == '#' || next == '\\') {
                current += next;
                ++i;
                continue;
            }
        }
        // Make writes a literal dollar sign as two.
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            current += '$';
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            finish();
            continue;
        }
        current += c;
    }
    finish();
    // Text with no target word is not a dependency file. A target without files gives an empty
    // list instead, which HVAIBuildSaveObject refuses to store.
    if (!targetDone) return std::nullopt;
    QStringList files;
    // Relative names are resolved against this process's current folder.
    for (const QString& w : words) files << QFileInfo(w).absoluteFilePath();
    files.removeDuplicates();
    return files;
}

QString FWKManualCheckpointFolder() { return QDir(AppPaths::caches()).filePath("LumbraBuildCheckpoints"); }

bool FWKClearCheckpoints(const QString& cacheFolder, QString* error) {
    // A missing folder counts as cleared; links inside are removed, not followed.
    if (cacheFolder.isEmpty() || fw::Files::removeRecursively(cacheFolder)) return true;
    if (error) *error = QStringLiteral("无法清理构建检查点：%1").arg(cacheFolder);
    return false;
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
        // An entry without a usable date sorts as the oldest and is the first to go.
        if (!date.isValid()) date = QDateTime::fromMSecsSinceEpoch(LLONG_MIN / 2);
        total += size;
        entries.push_back({info.filePath(), size, date});
    }
    // Age is the modification time of the stored object. Restoring does not refresh it, so a
    // frequently used entry can still be the oldest.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.date < b.date; });
    const qsizetype count = qsizetype(entries.size());
    for (const Entry& e : entries) {
        if (total <= kTrimAbove && count <= kMaxObjects) return;
        // The size is subtracted only after a real removal, so an object that cannot be deleted
        // still counts. Dropping the two characters of ".o" gives the stem of its companion files.
        if (QFile::remove(e.path)) {
            total -= e.size;
            QFile::remove(e.path.chopped(2) + ".sha256");
            QFile::remove(e.path.chopped(2) + ".deps.json");
        }
        if (total <= kTrimTo) return;
    }
}

}  // namespace fw::build
