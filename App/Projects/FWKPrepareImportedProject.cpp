/*
 * Finds buildable projects in an unpacked folder tree and gives a chosen one a usable
 * Quillfold.json. Control usually runs in two steps: a breadth-first search returns candidate
 * folders, then one folder is prepared, either by checking the manifest it has or by deriving one
 * from its Makefile, headers and plists. The walks share the same helpers for listing a folder,
 * telling entry kinds apart and skipping build output. Apart from constant lookup tables no state
 * is kept between calls; what persists is the manifest on disk, including the import notes stored
 * in it. Makefile values arrive already parsed as word lists, and nothing here runs a command.
 */
#include "App/Projects/FWKPrepareImportedProject.h"

#include "App/Projects/FWKReadTheosMakefile.h"
#include "App/Projects/PathUtil.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

namespace fwk {

namespace {

// Used for two separate counts: names seen by one SourceFiles call, and folders visited by one
// FWKArchiveProjects call. Exactly 100000 passes; the next one is refused.
constexpr qsizetype kMaxEntries = 100000;

bool Refuse(fw::Error* error, int code, const QString& message) {
    return fw::fail(error, ImportError(code, message));
}

// Other covers whatever is neither folder nor regular file, symbolic links included.
enum class Kind { Missing, Folder, File, Other };

// Uses lstat, so a link is reported as Other and not as its target. The walks below rely on this:
// they don't enter linked folders, so a link cannot make them loop. Any lstat failure, not just an
// absent path, reads as Missing.
Kind KindOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return Kind::Missing;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    if (S_ISREG(st.st_mode)) return Kind::File;
    return Kind::Other;
}

// The names in a folder, or nothing with the file system's error.
std::optional<QStringList> List(const QString& folder, fw::Error* error) {
    DIR* d = ::opendir(QFile::encodeName(folder).constData());
    if (!d) {
        // Saved at once, because building the message may make calls that change errno.
        const int err = errno;
        fw::fail(error, fw::Error(fw::Files::kErrorDomain, err,
                                  QStringLiteral("无法读取文件夹“%1”：%2")
                                      .arg(LastComponent(folder), fw::ErrnoText(err))));
        return std::nullopt;
    }
    QStringList names;
    // Names come in whatever order the file system gives, so callers that show or store them sort
    // first.
    while (struct dirent* e = ::readdir(d)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) names << name;
    }
    ::closedir(d);
    return names;
}

// Depth of a relative path, used for the walk limits: "" is 0, "a" is 1, and "a/b" has one slash
// and so is 2.
int Components(const QString& relative) { return relative.isEmpty() ? 0 : int(relative.count(QLatin1Char('/'))) + 1; }

// Keeps paths below the root free of a leading slash: an empty base means the root itself, so the
// result is just the name.
QString Join(const QString& base, const QString& name) {
    return base.isEmpty() ? name : base + QLatin1Char('/') + name;
}

// Drops repeats but keeps the first occurrence in place, because the order of sources, libraries
// and frameworks carries over into the manifest.
QStringList Unique(const QStringList& words) {
    QStringList out;
    QSet<QString> seen;
    for (const QString& w : words)
        if (!seen.contains(w)) {
            seen.insert(w);
            out << w;
        }
    return out;
}

// Manifest arrays are held as QVariantList, and the type check on an existing manifest accepts no
// other list type.
QVariantList ToList(const QStringList& strings) {
    QVariantList out;
    for (const QString& s : strings) out << s;
    return out;
}

QStringList PlainSorted(QStringList list) {
    std::sort(list.begin(), list.end());
    return list;
}

bool IsHeaderExtension(const QString& ext) { return ext == QLatin1String("h") || ext == QLatin1String("hpp"); }

// The folders (relative, "." for the root) holding headers, up to the cap.
void HeaderFolders(const QString& root, const QString& relative, std::set<QString>& folders) {
    // An unreadable folder is passed over, since include folders are only a convenience. The
    // project listing, by contrast, fails on one.
    const auto names = List(relative.isEmpty() ? root : root + QLatin1Char('/') + relative, nullptr);
    if (!names) return;
    for (const QString& name : *names) {
        const QString rel = Join(relative, name);
        const Kind kind = KindOf(root + QLatin1Char('/') + rel);
        if (kind == Kind::Folder) {
            if (!SkipDirectory(name)) HeaderFolders(root, rel, folders);
        } else if (kind == Kind::File && IsHeaderExtension(LowerExtension(name)) && folders.size() < 512) {
            folders.insert(relative.isEmpty() ? QStringLiteral(".") : relative);
        }
    }
}

}  // namespace

// Matches a single path component, not a path. The name list is case-sensitive, so "build" is
// skipped but "Build" is walked; the second list goes by extension, so "Foo.framework" is skipped
// too.
bool SkipDirectory(const QString& name) {
    static const QSet<QString> kNames{".git", ".svn",         ".theos",   ".build", "build", "DerivedData",
                                      "packages", "node_modules", "__MACOSX", "SDK", "ClangInclude"};
    static const QSet<QString> kExtensions{"framework", "xcframework", "app", "bundle", "xcodeproj", "xcworkspace"};
    return kNames.contains(name) || kExtensions.contains(LowerExtension(name));
}

// A manifest that cannot be read gives the same empty list as one without notes, so callers cannot
// tell the two apart here.
QStringList FWKImportNotes(const QString& root) {
    const auto manifest = ReadManifest(root, nullptr);
    return manifest ? fw::Strings(manifest->value(QStringLiteral("importNotes"))) : QStringList();
}

// Reads the whole manifest, appends to the stored notes and writes it all back, keeping the other
// keys. Repeated notes are not merged. With nothing to add it succeeds without touching the disk,
// even where no manifest exists.
bool FWKAddImportNotes(const QString& root, const QStringList& notes, fw::Error* error) {
    if (notes.isEmpty()) return true;
    auto manifest = ReadManifest(root, error);
    if (!manifest) return false;
    QVariantList all = fw::Arr(*manifest, QStringLiteral("importNotes"));
    for (const QString& n : notes) all << n;
    manifest->insert(QStringLiteral("importNotes"), all);
    return JSONWrite(*manifest, root + QLatin1Char('/') + kManifestFileName, error);
}

// Walks the tree with an explicit stack and returns paths relative to the folder, sorted at the
// end because the stack visits folders in no useful order. An empty list is a success; nothing is
// returned only when the entry limit is passed.
std::optional<QStringList> SourceFiles(const QString& folder, fw::Error* error) {
    QStringList found;
    qsizetype count = 0;
    std::vector<QString> pending{QString()};
    while (!pending.empty()) {
        const QString relative = pending.back();
        pending.pop_back();
        const auto names = List(relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative, nullptr);
        // An unreadable folder contributes no sources but doesn't end the scan.
        if (!names) continue;
        for (const QString& name : *names) {
            // Every name counts, including files that are not sources and folders that are then
            // skipped, so the limit bounds the work and not the size of the result.
            if (++count > kMaxEntries) {
                Refuse(error, kImportLimit, QStringLiteral("工程文件数量超出限制"));
                return std::nullopt;
            }
            const QString rel = Join(relative, name);
            const Kind kind = KindOf(folder + QLatin1Char('/') + rel);
            if (kind == Kind::Folder) {
                // A folder 32 components deep is still scanned, one at 33 is not.
                if (!SkipDirectory(name) && Components(rel) <= 32) pending.push_back(rel);
            } else if (kind == Kind::File && IsSourceExtension(LowerExtension(name))) {
                found << rel;
            }
        }
    }
    fw::Files::sortFinderOrder(found);
    return found;
}

// Passes a read failure on with the file system's own error, while content that is not a JSON
// object becomes kImportUnusable. Values inside the object are not checked here;
// FWKPrepareImportedProject does that.
std::optional<QVariantMap> ReadManifest(const QString& root, fw::Error* error) {
    fw::Error readError;
    const QByteArray data = fw::Files::readFile(root + QLatin1Char('/') + kManifestFileName, &readError);
    if (readError) {
        fw::fail(error, readError);
        return std::nullopt;
    }
    const QVariant parsed = fw::JSON::read(data);
    if (parsed.typeId() != QMetaType::QVariantMap) {
        Refuse(error, kImportUnusable, QStringLiteral("Quillfold.json 应为 JSON 对象"));
        return std::nullopt;
    }
    return parsed.toMap();
}

// Searches breadth first, so projects near the top come first. If no folder qualifies but sources
// exist somewhere, the tree is offered as one project. Success therefore means at least one entry;
// finding nothing is an error.
std::optional<QVariantList> FWKArchiveProjects(const QString& root, fw::Progress* progress, fw::Error* error) {
    QVariantList projects;
    std::deque<QString> queue{QString()};
    qsizetype visited = 0;
    while (!queue.empty()) {
        // Polled once per folder taken from the queue; a SourceFiles scan already under way runs
        // to its end.
        if (progress && progress->isCancelled()) {
            Refuse(error, kImportCancelled, QStringLiteral("已取消工程识别"));
            return std::nullopt;
        }
        const QString relative = queue.front();
        queue.pop_front();
        if (++visited > kMaxEntries) {
            Refuse(error, kImportLimit, QStringLiteral("工程目录数量超出限制"));
            return std::nullopt;
        }
        const QString folder = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
        // This listing reports its error and ends the search, so an unreadable folder is not
        // mistaken for one without projects.
        auto names = List(folder, error);
        if (!names) return std::nullopt;
        const bool marker = names->contains(QStringLiteral("Quillfold.json")) || names->contains(QStringLiteral("control")) ||
                            names->contains(QStringLiteral("Makefile")) || names->contains(QStringLiteral("makefile"));
        if (marker) {
            const auto sources = SourceFiles(folder, error);
            if (!sources) return std::nullopt;
            // A control file or Makefile alone is not enough: without sources below it the search
            // goes on into the subfolders. A manifest counts even without sources, and its
            // problems surface when the project is prepared.
            if (!sources->isEmpty() || names->contains(kManifestFileName)) {
                QString name = LastComponent(folder);
                // A broken manifest does not hide the project from the list; it just keeps its
                // folder name.
                if (const auto manifest = ReadManifest(folder, nullptr)) {
                    const QVariant n = manifest->value(QStringLiteral("name"));
                    if (fw::IsString(n)) name = n.toString();
                }
                projects << QVariantMap{{"root", folder},
                                        {"name", name},
                                        {"relative", relative.isEmpty() ? QStringLiteral("压缩包根目录") : relative},
                                        {"sources", qint64(sources->size())}};
                // Leaves the subfolders unqueued, so anything nested in a project belongs to it
                // and is not listed a second time.
                continue;
            }
        }
        // Sorting before queueing makes the order of sibling projects independent of the file
        // system.
        fw::Files::sortFinderOrder(*names);
        for (const QString& name : *names) {
            const QString rel = Join(relative, name);
            // Folders of up to 31 components are queued, one fewer than SourceFiles allows within
            // a single scan.
            if (!SkipDirectory(name) && KindOf(root + QLatin1Char('/') + rel) == Kind::Folder && Components(rel) <= 31)
                queue.push_back(rel);
        }
    }
    if (!projects.isEmpty()) return projects;

    // Reached when no marked folder qualified: loose sources may still make up a project.
    const auto sources = SourceFiles(root, error);
    if (!sources) return std::nullopt;
    if (sources->isEmpty()) {
        Refuse(error, kImportUnusable, QStringLiteral("压缩包中没有识别到 Objective-C、C/C++ 或 Logos 源码工程"));
        return std::nullopt;
    }
    // Steps down through wrapper folders. If the root holds only "Foo-main" and "__MACOSX", the
    // latter is ignored and relative becomes "Foo-main"; if that holds two files, the loop stops
    // there. A lone file or a skipped folder name such as "build" stops it as well.
    QString relative;
    while (true) {
        const QString folder = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
        const auto names = List(folder, nullptr);
        if (!names) break;
        QStringList meaningful;
        for (const QString& n : *names)
            if (!IgnoreMetadata(n) && !n.startsWith(QLatin1Char('.'))) meaningful << n;
        if (meaningful.size() != 1 || SkipDirectory(meaningful.first()) ||
            KindOf(folder + QLatin1Char('/') + meaningful.first()) != Kind::Folder)
            break;
        relative = Join(relative, meaningful.first());
    }
    const QString projectRoot = relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    return QVariantList{QVariantMap{{"root", projectRoot},
                                    {"name", LastComponent(projectRoot)},
                                    {"relative", relative.isEmpty() ? QStringLiteral("压缩包根目录") : relative},
                                    {"sources", qint64(sources->size())}}};
}

// Works in a fixed order: check an existing manifest, pick the Makefile target, settle and verify
// the source list, fill in a new manifest, then write. The write comes last, so a refused project
// keeps its files as they were.
std::optional<QVariantMap> FWKPrepareImportedProject(const QString& rootPath, const QString& suggestedName,
                                                     fw::Error* error) {
    const QString root = StandardizePath(rootPath);
    const QString folderName = LastComponent(root);
    auto refuse = [&](const QString& message) -> std::optional<QVariantMap> {
        Refuse(error, kImportUnusable, message);
        return std::nullopt;
    };

    // Decides the whole path: with a manifest present, the Makefile is not read and its settings
    // are not merged in.
    const bool existed = fw::Files::exists(root + QLatin1Char('/') + kManifestFileName);
    QVariantMap manifest;
    if (existed) {
        const auto read = ReadManifest(root, error);
        if (!read) return std::nullopt;
        manifest = *read;
    }
    // An absent key is fine, a key of the wrong type is not. Checking here lets the code below
    // read these values without testing them again.
    for (const char* key : {"packageSchemes", "sources", "includeDirectories", "defines", "warningFlags", "frameworks",
                            "libraries", "forcedIncludes"}) {
        const QString k = QString::fromLatin1(key);
        if (!manifest.contains(k)) continue;
        const QVariant v = manifest.value(k);
        if (v.typeId() != QMetaType::QVariantList) return refuse(k + QStringLiteral(" 应为数组"));
        for (const QVariant& e : v.toList())
            if (!fw::IsString(e)) return refuse(k + QStringLiteral(" 应只包含字符串"));
    }
    for (const char* key : {"name", "productName", "prefixHeader", "optimization", "logosGenerator", "sdkVersion",
                            "deploymentTarget", "cxxStandard", "cStandard", "outputPattern-deb", "outputPattern-dylib", "packageVersion"}) {
        const QString k = QString::fromLatin1(key);
        if (manifest.contains(k) && !fw::IsString(manifest.value(k))) return refuse(k + QStringLiteral(" 应为字符串"));
    }
    static const QSet<QString> kSchemes{"rootless", "rootful", "roothide"};
    if (manifest.contains(QStringLiteral("packageSchemes"))) {
        const QStringList schemes = fw::Strings(manifest.value(QStringLiteral("packageSchemes")));
        // Leaving the key out is allowed, but an empty array is refused because it would select no
        // package type at all.
        if (schemes.isEmpty()) return refuse(QStringLiteral("packageSchemes 至少选择一项"));
        for (const QString& s : schemes)
            if (!kSchemes.contains(s)) return refuse(QStringLiteral("packageSchemes 包类型无效"));
    }
    if (manifest.contains(QStringLiteral("packageScheme")) &&
        !kSchemes.contains(fw::Str(manifest, QStringLiteral("packageScheme"))))
        return refuse(QStringLiteral("packageScheme 值不受支持"));
    if (manifest.contains(QStringLiteral("cpuArchitecture"))) {
        const QString arch = fw::Str(manifest, QStringLiteral("cpuArchitecture"));
        if (arch != QLatin1String("arm64") && arch != QLatin1String("arm64e"))
            return refuse(QStringLiteral("cpuArchitecture 值不受支持"));
    }
    for (const char* key : {"package", "exportDylib", "collectErrors", "objcArc"}) {
        const QString k = QString::fromLatin1(key);
        // Numbers pass as well as booleans, because a manifest generated below stores "package" as
        // 1 or 0 and must be accepted when it is imported again.
        if (manifest.contains(k) && !fw::IsBool(manifest.value(k)) && !fw::IsNumber(manifest.value(k)))
            return refuse(k + QStringLiteral(" 应为布尔值"));
    }

    const bool hadSources = existed && manifest.contains(QStringLiteral("sources"));
    // No value means that nobody has named sources yet and a scan may fill them in. An empty list
    // means they were named as none: "sources": [] is not scanned for and ends in the refusal
    // below.
    std::optional<QVariantList> list;
    if (hadSources) list = manifest.value(QStringLiteral("sources")).toList();

    // Empty maps let the lookups below run for an existing manifest too; they find nothing, so
    // target stays empty and the Makefile checks pass.
    QVariantMap makefile{{"settings", QVariantMap()}, {"unresolved", QVariantMap()}, {"notes", QVariantList()}};
    if (!existed) {
        const auto read = FWKReadTheosMakefile(root, error);
        if (!read) return std::nullopt;
        makefile = *read;
    }
    const QVariantMap settings = fw::Dict(makefile, QStringLiteral("settings"));
    const QVariantMap unresolved = fw::Dict(makefile, QStringLiteral("unresolved"));
    auto words = [&](const QString& name) { return fw::Strings(settings.value(name)); };

    const QStringList tweaks = words(QStringLiteral("TWEAK_NAME"));
    const QStringList libraries = words(QStringLiteral("LIBRARY_NAME"));
    // TWEAK_NAME wins as soon as it is set, even to nothing. With exactly one word, say "Foo",
    // target is "Foo" and the sources are looked up under "Foo_FILES".
    const QStringList chosen = settings.contains(QStringLiteral("TWEAK_NAME")) ? tweaks : libraries;
    const QString target = chosen.size() == 1 ? chosen.first() : QString();
    const QString sourcesVariable = target.isEmpty() ? QString() : target + QStringLiteral("_FILES");

    // Must come before the scan fallback: an unresolved list would otherwise be replaced by every
    // source in the folder, and the build would differ from the Makefile without notice.
    if ((!sourcesVariable.isEmpty() && unresolved.contains(sourcesVariable)) ||
        unresolved.contains(QStringLiteral("TWEAK_NAME")) || unresolved.contains(QStringLiteral("LIBRARY_NAME")))
        return refuse(QStringLiteral(
            "Makefile 源列表含尚未支持的表达式，请在 Quillfold.json 中明确配置 sources；未执行 shell 或自定义命令。"));
    if ((!tweaks.isEmpty() && !libraries.isEmpty()) || chosen.size() > 1)
        return refuse(QStringLiteral("Makefile 包含多个构建目标，请分别导入并配置 Quillfold.json。"));

    // The Makefile's list takes precedence over a scan. If it is set but empty, list is empty too
    // and the project is refused, not scanned.
    if (!sourcesVariable.isEmpty() && settings.contains(sourcesVariable)) {
        list = ToList(Unique(words(sourcesVariable)));
    } else if (!list) {
        if (const auto scanned = SourceFiles(root, nullptr)) list = ToList(*scanned);
    }
    if (!list || list->isEmpty()) return refuse(QStringLiteral("工程没有配置可编译的源码文件"));
    // Applies to all origins of the list: manifest, Makefile and scan. Each entry must be a
    // relative path without ".." that names an existing regular file with a source extension. One
    // bad entry refuses the project. The cleaned path serves the check only; the list keeps the
    // text as written.
    for (const QVariant& entry : *list) {
        const QString text = fw::IsString(entry) ? entry.toString() : fw::JSON::writeString(entry, fw::JSON::FragmentsAllowed);
        const std::optional<QString> clean = fw::IsString(entry) ? CleanRelativePath(text) : std::nullopt;
        if (!clean || clean->isEmpty() || KindOf(root + QLatin1Char('/') + *clean) != Kind::File ||
            !IsSourceExtension(LowerExtension(*clean)))
            return refuse(QStringLiteral("工程源码路径无效：%1").arg(text));
    }
    // The only change made to a manifest that already existed.
    if (existed && !hadSources) manifest.insert(QStringLiteral("sources"), *list);

    if (!existed) {
        // Collected apart from the final notes so that they come after those of the Makefile
        // reader.
        QStringList extraNotes;
        manifest.insert(QStringLiteral("name"), suggestedName.isEmpty() ? folderName : suggestedName);
        manifest.insert(QStringLiteral("sources"), *list);
        // The root is an include folder even when it holds no header. The set removes duplicates
        // between walked folders and -I flags.
        std::set<QString> includes{QStringLiteral(".")};
        std::set<QString> walked;
        HeaderFolders(root, QString(), walked);
        includes.insert(walked.begin(), walked.end());
        // The note is about subfolders, so a project with headers only in its root gets none.
        walked.erase(QStringLiteral("."));
        if (!walked.empty())
            extraNotes << QStringLiteral("项目中的头文件目录（%1）在 SDK 之后搜索：#include <…> 先找 SDK 的头文件，"
                                         "不会被同名文件遮盖；#include \"…\" 仍先找项目。")
                              .arg(QStringList(walked.begin(), walked.end()).join(QStringLiteral("、")));
        QStringList frameworks{QStringLiteral("Foundation"), QStringLiteral("UIKit")};
        QStringList libs;
        // Without a single target, flags, libraries and product name are left out, and the
        // manifest gets the two default frameworks only.
        if (!target.isEmpty()) {
            const QString T = target + QLatin1Char('_');
            manifest.insert(QStringLiteral("productName"), target);
            const QStringList extraFrameworks = words(QStringLiteral("ADDITIONAL_FRAMEWORKS")) + words(T + "FRAMEWORKS");
            frameworks += extraFrameworks;
            libs = words(QStringLiteral("ADDITIONAL_LIBRARIES")) + words(T + "LIBRARIES");
            // For each suffix the shared words come before the target's own. Where a key holds one
            // value the later flag replaces the earlier: ADDITIONAL_CFLAGS with -O2 and Foo_CFLAGS
            // with -Os give "-Os". Defines, warnings and includes add up instead.
            QStringList flags;
            for (const char* suffix : {"CFLAGS", "CCFLAGS", "OBJCFLAGS"})
                flags += words(QStringLiteral("ADDITIONAL_") + suffix) + words(T + suffix);
            QStringList defines, warnings, forced;
            auto addInclude = [&](const QString& value) {
                const std::optional<QString> clean = CleanRelativePath(value);
                // The path "." cleans to an empty string and is stored as "."; "./inc" becomes
                // "inc". A path that CleanRelativePath rejects, such as an absolute one, adds no
                // folder.
                if (clean) includes.insert(clean->isEmpty() ? QStringLiteral(".") : *clean);
            };
            static const QSet<QString> kLevels{"-O0", "-O1", "-O2", "-O3", "-Os", "-Oz"};
            // Theos compiles Objective-C with manual retain/release unless the
            // Makefile asks for ARC.
            manifest.insert(QStringLiteral("objcArc"), false);
            QStringList dropped;
            for (int i = 0; i < flags.size(); ++i) {
                const QString& w = flags[i];
                const bool hasNext = i + 1 < flags.size();
                // Two-word form: "-D A=1" takes "A=1" from the next word, and the extra step of i
                // keeps that word from being read as a flag of its own. As the last word, a bare
                // "-D" falls through to the dropped list.
                if ((w == QLatin1String("-D") || w == QLatin1String("-I") || w == QLatin1String("-include")) && hasNext) {
                    const QString value = flags[++i];
                    if (w == QLatin1String("-D")) defines << value;
                    else if (w == QLatin1String("-I")) addInclude(value);
                    else if (const auto clean = CleanRelativePath(value); clean && !clean->isEmpty()) forced << *clean;
                    continue;
                }
                // One-word form: "-DA=1" gives "A=1". The size test keeps a bare "-D" or "-I" from
                // adding an empty value.
                if (w.startsWith(QLatin1String("-D")) && w.size() > 2) defines << w.mid(2);
                else if (w.startsWith(QLatin1String("-I")) && w.size() > 2) addInclude(w.mid(2));
                else if (w.startsWith(QLatin1String("-W")) || w == QLatin1String("-w")) warnings << w;
                else if (kLevels.contains(w)) manifest.insert(QStringLiteral("optimization"), w);
                else if (w == QLatin1String("-fno-objc-arc")) manifest.insert(QStringLiteral("objcArc"), false);
                else if (w == QLatin1String("-fobjc-arc")) manifest.insert(QStringLiteral("objcArc"), true);
                else if (w.startsWith(QLatin1String("-std="))) {
                    // Cuts off "-std=": "c++17" contains "++" and goes to cxxStandard, "gnu11" to
                    // cStandard.
                    const QString standard = w.mid(5);
                    manifest.insert(standard.contains(QLatin1String("++")) ? QStringLiteral("cxxStandard")
                                                                           : QStringLiteral("cStandard"),
                                    standard);
                } else {
                    dropped << w;
                }
            }
            manifest.insert(QStringLiteral("defines"), ToList(Unique(defines)));
            manifest.insert(QStringLiteral("warningFlags"), ToList(Unique(warnings)));
            if (!forced.isEmpty()) manifest.insert(QStringLiteral("forcedIncludes"), ToList(Unique(forced)));
            frameworks += words(T + "PRIVATE_FRAMEWORKS");
            const QStringList ldflags = words(QStringLiteral("ADDITIONAL_LDFLAGS")) + words(T + "LDFLAGS");
            // Only libraries and frameworks are carried over: "-lz" gives "z", and "-framework"
            // takes the word after it. Everything else, including a trailing "-framework", is
            // reported as unused.
            for (int i = 0; i < ldflags.size(); ++i) {
                const QString& w = ldflags[i];
                if (w.startsWith(QLatin1String("-l")) && w.size() > 2) libs << w.mid(2);
                else if (w == QLatin1String("-framework") && i + 1 < ldflags.size()) frameworks << ldflags[++i];
                else dropped << w;
            }
            if (!dropped.isEmpty())
                extraNotes << QStringLiteral("未使用的编译/链接参数：") + Unique(dropped).join(QLatin1Char(' '));
            const QStringList version = words(QStringLiteral("PACKAGE_VERSION"));
            // Just one word counts as a version. The note is for a value that could not be
            // resolved; a variable that was never set needs none.
            if (version.size() == 1) manifest.insert(QStringLiteral("packageVersion"), version.first());
            else if (unresolved.contains(QStringLiteral("PACKAGE_VERSION")))
                extraNotes << QStringLiteral("PACKAGE_VERSION 无法在本机求值，包版本沿用 control 的 Version。");
            // value(0) gives an empty string when the variable is unset, which matches none of the
            // names, so the key stays out.
            const QString generator = words(QStringLiteral("LOGOS_DEFAULT_GENERATOR")).value(0);
            if (generator == QLatin1String("internal") || generator == QLatin1String("MobileSubstrate") ||
                generator == QLatin1String("libhooker"))
                manifest.insert(QStringLiteral("logosGenerator"), generator);
        }
        manifest.insert(QStringLiteral("includeDirectories"),
                        ToList(PlainSorted(QStringList(includes.begin(), includes.end()))));
        manifest.insert(QStringLiteral("frameworks"), ToList(Unique(frameworks)));
        manifest.insert(QStringLiteral("libraries"), ToList(Unique(libs)));
        QStringList plists;
        bool control = false;
        for (const QString& name : List(root, nullptr).value_or(QStringList())) {
            if (name == QLatin1String("control")) control = true;
            if (LowerExtension(name) == QLatin1String("plist")) plists << name;
        }
        plists = PlainSorted(plists);
        // Packaging needs a control file and an unambiguous filter plist directly in the root.
        // With two plists nothing says which is the filter, so package is 0 and a note below
        // explains why.
        const bool package = control && plists.size() == 1;
        manifest.insert(QStringLiteral("package"), package ? 1 : 0);
        QVariantList notes;
        if (fw::Flag(makefile, QStringLiteral("present"))) {
            notes = fw::Arr(makefile, QStringLiteral("notes"));
            notes << QStringLiteral("已在本机解析常用 Make 变量、wildcard 和静态配置；SCHEME 按 rootless 选择。"
                                    "未执行 make、shell、配方或安装命令；未识别的编译/链接参数请核对。");
            // Targets of an aggregate Makefile that this import does not build.
            for (const char* variable : {"SUBPROJECTS", "BUNDLE_NAME", "TOOL_NAME", "APPLICATION_NAME", "FRAMEWORK_NAME"}) {
                const QStringList named = words(QString::fromLatin1(variable));
                if (!named.isEmpty())
                    notes << QStringLiteral("Makefile 的 %1（%2）未构建：只构建 %3。")
                                 .arg(QString::fromLatin1(variable), named.join(QStringLiteral("、")),
                                      target.isEmpty() ? QStringLiteral("本目录的源码") : target);
            }
            // Only variables of the chosen target are listed, such as "Foo_CFLAGS". An unresolved
            // "Foo_FILES" cannot appear, because it was refused earlier.
            if (!target.isEmpty())
                for (auto it = unresolved.constBegin(); it != unresolved.constEnd(); ++it)
                    if (it.key().startsWith(target + QLatin1Char('_')))
                        notes << QStringLiteral("待手动补充的 Make 变量：") + it.key();
        }
        for (const QString& n : extraNotes) notes << n;
        // Both reasons can apply at once, so a missing control file and a plist problem each get
        // their own note.
        if (!package) {
            if (!control) notes << QStringLiteral("缺少 control 文件：构建只生成动态库，不打包。");
            if (plists.isEmpty()) notes << QStringLiteral("缺少过滤 plist：构建只生成动态库，不打包。");
            else if (plists.size() > 1)
                notes << QStringLiteral("找到多个 plist（%1）：无法确定过滤 plist，构建只生成动态库，不打包。")
                             .arg(plists.join(QStringLiteral("、")));
        }
        if (!notes.isEmpty()) manifest.insert(QStringLiteral("importNotes"), notes);
        manifest.insert(QStringLiteral("collectErrors"), true);
    }
    // Writes a new manifest or one that just gained its sources. A manifest that brought its own
    // sources is left untouched on disk.
    if (!hadSources && !JSONWrite(manifest, root + QLatin1Char('/') + kManifestFileName, error)) return std::nullopt;

    // An existing manifest may have no name. The fallback goes to the caller only and is not
    // written to the file.
    const QVariant manifestName = manifest.value(QStringLiteral("name"));
    QString name = fw::IsString(manifestName) ? manifestName.toString()
                                              : (suggestedName.isEmpty() ? folderName : suggestedName);
    // generatedManifest is 1 only when none existed before; an existing manifest completed with
    // sources still gives 0.
    return QVariantMap{{"sources", *list}, {"name", name}, {"generatedManifest", existed ? 0 : 1}};
}

}  // namespace fwk
