/*
 * Walks a session record in a fixed order, messages first, then completed tool calls, then the
 * project root, and gathers one entry map per file, folder or picture. SFPath checks relative
 * paths, SFLocal turns an existing path into an entry and yields nothing for a missing one,
 * Scan::add labels entries and drops repeats, and Sorted orders the final list. Scan carries the
 * current message, source and time, so these must be set before add is called. Given a folder, the
 * index lists that folder's direct children instead. The replaceable lookups are shared
 * process-wide behind a mutex and copied at the start of a run.
 */
#include "App/AI/Context/HVAISessionResourceIndex.h"

#include "App/MachO/bridge/ClassDumpPaths.h"
#include "App/Projects/DocumentStore.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <mutex>

namespace hvai {

namespace {

QString SFText(const QVariant& v) { return fw::Str(v); }

// Ids that pass this test are spliced into directory names below, so a value of another type or
// shape must not get through.
bool IsUUID(const QVariant& v) { return fw::IsString(v) && fw::UUID::isValid(v.toString()); }

// Trailing slashes are cut first: "/a/b//" gives "b". A bare "/" and an empty path both give an
// empty string, so callers that need a label supply their own.
QString LastComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

// Both "/a" and a name without a slash give "/"; "/a/b" gives "/a". A trailing slash is not
// trimmed here.
QString Parent(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Joins a relative path to root, or returns nothing. Whole ".." components are refused, so
// "a/../b" fails while "a..b" passes. Empty input is refused too, which lets callers hand over
// absent fields without testing them. The isInside call then judges the joined path against the
// root, beyond what the text tests cover.
std::optional<QString> SFPath(const QString& root, const QString& relative) {
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.startsWith(QLatin1Char('~')) ||
        relative.contains(QLatin1Char('\\')) || relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return std::nullopt;
    const QString joined = root + QLatin1Char('/') + relative;
    if (!fw::Files::isInside(joined, root)) return std::nullopt;
    return joined;
}

// The prefix is six characters long, and what follows must be a UUID, so an arbitrary recorded
// string cannot name some other folder in documents.
std::optional<QString> SFBuildPath(const QString& documents, const QVariant& buildID) {
    const QString id = SFText(buildID);
    if (!id.startsWith(QLatin1String("Build-")) || !fw::UUID::isValid(id.mid(6))) return std::nullopt;
    return SFPath(documents, id);
}

// Builds the entry for an item on disk. An empty name falls back to the last path component.
// localPath stays as given, while accessBoundary is the parent with symlinks resolved. A missing
// item gives nullopt, which Scan::add ignores, so calls can be nested without a check.
std::optional<QVariantMap> SFLocal(const std::optional<QString>& path, const QString& name) {
    if (!path || path->isEmpty()) return std::nullopt;
    const QString parent = Parent(*path);
    if (!fw::Files::isInside(*path, parent) || !QFileInfo::exists(*path)) return std::nullopt;
    fw::Files::WalkEntry attributes;
    fw::Files::attributesOfItem(*path, &attributes);
    return QVariantMap{{QStringLiteral("name"), name.isEmpty() ? LastComponent(*path) : name},
                       {QStringLiteral("localPath"), *path},
                       {QStringLiteral("accessBoundary"), fw::Files::resolvingSymlinksInPath(parent)},
                       {QStringLiteral("modified"), attributes.modified},
                       {QStringLiteral("folder"), attributes.isDirectory},
                       {QStringLiteral("bytes"), qulonglong(std::max<qint64>(0, attributes.size))}};
}

std::optional<QString> DefaultAttachmentLocalPath(const QVariantMap& snapshot) {
    const QString name = SFText(snapshot.value(QStringLiteral("storageName")));
    // The stem ends at the first dot, so a UUID followed by ".tar.gz" is accepted. With slashes
    // refused as well, the name can only point directly into the attachments folder.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || !fw::UUID::isValid(dot < 0 ? name : name.left(dot)))
        return std::nullopt;
    const QString path = fw::AppPaths::applicationSupport() + QStringLiteral("/HolvaneAI/Attachments/") + name;
    fw::Files::WalkEntry attributes;
    // A copy of exactly 20 MiB still passes; directories and larger files count as not found.
    if (!fw::Files::attributesOfItem(path, &attributes) || !attributes.isRegularFile || attributes.size > 20 * 1024 * 1024)
        return std::nullopt;
    return path;
}

std::mutex& LookupLock() {
    static std::mutex m;
    return m;
}
// Callers must hold LookupLock. The object is allocated once and never deleted, so it stays usable
// while other statics are destroyed at exit.
HVAISessionResourceLookups& Lookups() {
    static auto* lookups = new HVAISessionResourceLookups;
    return *lookups;
}

// The JSON object's non-empty "name" of a small regular file.
QString NameInFile(const QString& path) {
    fw::Files::WalkEntry attributes;
    // The size is tested first and the read is capped at the same 65536 bytes. An oversized file
    // or a read or parse error yields an empty name, which the caller takes as a cue to try its
    // next candidate.
    if (!fw::Files::attributesOfItem(path, &attributes) || !attributes.isRegularFile || attributes.size > 65536) return {};
    fw::Error error;
    const QVariant v = fw::JSON::read(fw::Files::readFile(path, &error, 65536));
    return error ? QString() : fw::Str(fw::Dict(v), QStringLiteral("name"));
}

// Accumulates entries for one index run. messageID, source and time describe the record being
// walked and are copied into entries at the moment of add; changing them later does not affect
// entries already stored.
struct Scan {
    QString messageID;
    QString source = QStringLiteral("附件");
    double time = 0;
    QVariantList entries;
    QSet<QString> keys;

    void add(std::optional<QVariantMap> entry) {
        if (!entry) return;
        QVariantMap e = *entry;
        e.insert(QStringLiteral("messageID"), messageID);
        e.insert(QStringLiteral("source"), source);
        // With no file date, the time of the message or tool call stands in, and timeLabel marks
        // it as a recorded time instead of a modification time.
        if (fw::Num(e, QStringLiteral("modified")) == 0 && time > 0) {
            e.insert(QStringLiteral("modified"), time);
            e.insert(QStringLiteral("timeLabel"), QStringLiteral("记录于"));
        }
        if (!e.contains(QStringLiteral("category"))) e.insert(QStringLiteral("category"), source);
        // Items on disk are identified by path, others by message, name and category. The first
        // entry wins, so a file attached in one message and later edited by a tool stays listed
        // under the attachment.
        const QString key = e.contains(QStringLiteral("localPath"))
                                ? fw::Str(e, QStringLiteral("localPath"))
                                : QStringLiteral("%1/%2/%3").arg(fw::Str(e, QStringLiteral("messageID")),
                                                                 fw::Str(e, QStringLiteral("name")),
                                                                 fw::Str(e, QStringLiteral("category")));
        if (keys.contains(key)) return;
        keys.insert(key);
        entries.append(e);
    }
};

// Folders come first, then newer items, then names in Finder order. Entries equal on all three
// keep the order in which they were added, thanks to the stable sort.
QVariantList Sorted(QVariantList entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const QVariant& x, const QVariant& y) {
        const QVariantMap a = x.toMap(), b = y.toMap();
        const bool af = fw::Flag(a, QStringLiteral("folder")), bf = fw::Flag(b, QStringLiteral("folder"));
        if (af != bf) return af;
        const double am = fw::Num(a, QStringLiteral("modified")), bm = fw::Num(b, QStringLiteral("modified"));
        if (am != bm) return am > bm;
        return fw::Files::finderCompare(fw::Str(a, QStringLiteral("name")), fw::Str(b, QStringLiteral("name"))) < 0;
    });
    return entries;
}

}  // namespace

// Replaces both lookups together. An empty attachmentLocalPath brings back the built-in default,
// and an empty sandboxExport turns that step off. An index run already under way keeps the copy it
// took.
void HVAISetSessionResourceLookups(HVAISessionResourceLookups lookups) {
    std::lock_guard<std::mutex> lock(LookupLock());
    Lookups() = std::move(lookups);
}

// Tries fixed names first, then a name stored inside generated or imported folders, then a label
// made from their contents. Other names go to the document workspace check, and the raw component
// is the last resort.
QString HVAIAttachmentFolderName(const QString& path) {
    const QString name = LastComponent(path);
    if (name == QLatin1String("AIClassDumpInputs")) return QStringLiteral("IPA 原始附件");
    if (name == QLatin1String("ClassDumpExports")) return QStringLiteral("头文件导出压缩包");
    if (name == QLatin1String("Incoming")) return QStringLiteral("外部分享文件");
    if (name == QLatin1String("Projects")) return QStringLiteral("本机项目");
    const bool classDump = name.startsWith(QLatin1String("ClassDump-"));
    if (name.startsWith(QLatin1String("Imported-")) || classDump || name.startsWith(QLatin1String("Expanded-")) ||
        fw::UUID::isValid(name)) {
        const QString suffix = classDump ? QStringLiteral(" · 头文件") : QString();
        // Order is priority: the first file with a non-empty name decides, so a display name file
        // outranks the metadata.
        for (const char* file : {".holvane-display-name.json", "Quillfold.json", "receipt.json", "metadata.json"}) {
            const QString found = NameInFile(path + QLatin1Char('/') + QString::fromLatin1(file));
            if (!found.isEmpty()) return found + suffix;
        }
        if (classDump) {
            // "ClassDump-" is ten characters, so mid(10) leaves the id, which also names the
            // matching input folder. Its metadata is consulted when the dump folder itself holds
            // no name.
            const QString found = NameInFile(fw::AppPaths::documents() + QStringLiteral("/AIClassDumpInputs/") +
                                             name.mid(10) + QStringLiteral("/metadata.json"));
            if (!found.isEmpty()) return found + suffix;
        }
        const QString label = classDump ? QStringLiteral("导出头文件") : QStringLiteral("导入文件");
        QStringList names;
        for (const QString& entry : QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            if (!entry.startsWith(QLatin1Char('.')) && entry != QLatin1String("index.json") &&
                entry != QLatin1String("metadata.json") && entry != QLatin1String("receipt.json"))
                names.append(entry);
        if (names.isEmpty()) return label;
        // Sorting before the cut makes the label independent of directory order. An imported
        // folder with c.txt, a.txt and b.txt becomes "导入文件 · a.txt、b.txt".
        fw::Files::sortFinderOrder(names);
        return QStringLiteral("%1 · %2").arg(label, names.mid(0, 2).join(QStringLiteral("、")));
    }
    if (fwk::FWKDocumentWorkspace(name)) return fwk::FWKDocumentDisplayName(path);
    return name;
}

QVariantList HVAISessionResourceIndex(const QVariantMap& record, const QString& root, const std::optional<QString>& folder,
                                      const std::optional<QString>& boundary, const std::optional<QString>& messageID) {
    HVAISessionResourceLookups lookups;
    {
        // Copying under the lock lets the callbacks run after it is released. The mutex is not
        // recursive, so a callback that installed new lookups while it was held would deadlock.
        std::lock_guard<std::mutex> lock(LookupLock());
        lookups = Lookups();
    }
    const auto attachmentPath = [&](const QVariantMap& snapshot) {
        // An installed lookup replaces the default completely; when it finds nothing, the default
        // is not tried.
        return lookups.attachmentLocalPath ? lookups.attachmentLocalPath(snapshot) : DefaultAttachmentLocalPath(snapshot);
    };
    const QString documents = fw::AppPaths::documents();
    const QString support = fw::AppPaths::applicationSupport();
    Scan scan;

    // Folder mode returns before the record or root is read. Its entries all carry the message id
    // passed in.
    if (folder) {
        const QString limit = boundary.value_or(QString());
        if (!fw::Files::isInside(*folder, limit)) return {};
        scan.messageID = messageID.value_or(QString());
        for (const QString& name : QDir(*folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (name.startsWith(QLatin1Char('.'))) continue;
            const QString joined = *folder + QLatin1Char('/') + name;
            const QString prefix = limit + QLatin1Char('/');
            // Children are checked against the boundary, not the folder: with boundary "/d/p" and
            // folder "/d/p/src", a.c becomes "src/a.c". A path that lacks the boundary prefix
            // becomes empty, which SFPath refuses.
            const QString relative = joined.startsWith(prefix) ? joined.mid(prefix.size()) : QString();
            const auto path = SFPath(limit, relative);
            if (path) scan.add(SFLocal(*path, HVAIAttachmentFolderName(*path)));
        }
        return Sorted(scan.entries);
    }

    for (const QVariant& mv : fw::Arr(record, QStringLiteral("messages"))) {
        const QVariantMap message = fw::Dict(mv);
        scan.messageID = SFText(message.value(QStringLiteral("messageID")));
        scan.source = QStringLiteral("附件");
        scan.time = fw::Num(message, QStringLiteral("timestamp"));
        const QVariantMap references = fw::Dict(message, QStringLiteral("localAttachmentReferences"));
        for (const QVariant& av : fw::Arr(message, QStringLiteral("attachments"))) {
            if (av.typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap attachment = av.toMap();
            // Reset for each attachment, because the header dump branch below may have changed the
            // source for the previous one.
            scan.source = QStringLiteral("附件");
            const QString path = SFText(attachment.value(QStringLiteral("path")));
            QString name = LastComponent(path);
            if (name.isEmpty()) name = QStringLiteral("附件");
            const QVariant grant = attachment.value(QStringLiteral("directoryGrant"));
            QVariantMap entry{{QStringLiteral("name"), name},
                              {QStringLiteral("category"), grant.isValid() && !grant.isNull()
                                                               ? QStringLiteral("目录授权 · 只读按需访问")
                                                               : QStringLiteral("参考附件")},
                              {QStringLiteral("previewItem"), attachment}};
            // References are matched by their path value, not by their map key, and the first
            // match ends the search.
            for (auto it = references.constBegin(); it != references.constEnd(); ++it) {
                const QVariantMap reference = fw::Dict(it.value());
                if (SFText(reference.value(QStringLiteral("path"))) != path) continue;
                QVariantMap preview = attachment;
                QString text = SFText(reference.value(QStringLiteral("content")));
                // A string content is used even when empty; the attachment's own preview fills in
                // only if content is absent or of another type.
                if (!fw::IsString(reference.value(QStringLiteral("content"))))
                    text = SFText(attachment.value(QStringLiteral("preview")));
                preview.insert(QStringLiteral("preview"), text);
                preview.insert(QStringLiteral("previewTruncated"), false);
                entry.insert(QStringLiteral("previewItem"), preview);
                const QVariant snapshot = reference.value(QStringLiteral("localSnapshot"));
                if (snapshot.typeId() == QMetaType::QVariantMap) {
                    const auto local = attachmentPath(snapshot.toMap());
                    // Copying the fields over the entry adds localPath, which also switches its
                    // duplicate key to the path. Category and previewItem survive because SFLocal
                    // does not set them. If the stored copy is gone, the entry remains with its
                    // preview alone.
                    if (local && !local->isEmpty())
                        if (const auto fields = SFLocal(*local, LastComponent(path)))
                            for (auto f = fields->constBegin(); f != fields->constEnd(); ++f) entry.insert(f.key(), f.value());
                }
                break;
            }
            scan.add(entry);
            if (IsUUID(attachment.value(QStringLiteral("classDumpJobID")))) {
                const QString job = attachment.value(QStringLiteral("classDumpJobID")).toString();
                scan.source = QStringLiteral("头文件");
                scan.add(SFLocal(documents + QStringLiteral("/ClassDump-") + job, QStringLiteral("附件头文件")));
                scan.add(SFLocal(HVAIClassDumpExportURL(job), QStringLiteral("附件头文件.zip")));
            }
            // The entry is labelled with the attachment's full recorded path, since the staged
            // file has the same name, input.dylib, for all ids.
            if (IsUUID(attachment.value(QStringLiteral("binaryInputID"))))
                scan.add(SFLocal(support + QStringLiteral("/HolvaneAI/Binaries/%1/input.dylib")
                                               .arg(attachment.value(QStringLiteral("binaryInputID")).toString()),
                                 path));
            if (IsUUID(attachment.value(QStringLiteral("classDumpInputID"))))
                scan.add(SFLocal(documents + QStringLiteral("/AIClassDumpInputs/%1/input.ipa")
                                                 .arg(attachment.value(QStringLiteral("classDumpInputID")).toString()),
                                 path));
        }
        // Numbering restarts at 1 in each message. Pictures have no localPath, so the number is
        // what keeps two of them in one message from being dropped as duplicates.
        qsizetype number = 0;
        for (const QVariant& image : fw::Arr(message, QStringLiteral("images")))
            scan.add(QVariantMap{{QStringLiteral("name"), QStringLiteral("图片 %1").arg(++number)},
                                 {QStringLiteral("category"), QStringLiteral("图片")},
                                 {QStringLiteral("previewItem"),
                                  QVariantMap{{QStringLiteral("kind"), QStringLiteral("image")},
                                              {QStringLiteral("data"), SFText(fw::Dict(image).value(QStringLiteral("data")))}}}});
    }

    // Files named by tools, and the project folder itself, are listed only if the root lies inside
    // documents. Dumps, builds and exports do not depend on this.
    const bool projectInDocuments = fw::Files::isInside(root, documents);
    for (const QVariant& rv : fw::Arr(record, QStringLiteral("processRecords"))) {
        const QVariantMap process = fw::Dict(rv);
        // This is the status that HVAIRecordSessionToolEvent writes for a successful result, so
        // requested, running, failed and interrupted calls add nothing.
        if (SFText(process.value(QStringLiteral("status"))) != QLatin1String("completed")) continue;
        scan.messageID = SFText(process.value(QStringLiteral("assistantMessageID")));
        if (scan.messageID.isEmpty()) scan.messageID = SFText(process.value(QStringLiteral("messageID")));
        scan.source = QStringLiteral("生成");
        scan.time = fw::Num(process, QStringLiteral("startedAt"));
        const QVariantMap result = fw::Dict(process, QStringLiteral("result"));
        const QVariantMap arguments = fw::Dict(process, QStringLiteral("arguments"));
        const QString tool = SFText(process.value(QStringLiteral("name")));
        if (IsUUID(result.value(QStringLiteral("jobID")))) {
            const QString job = result.value(QStringLiteral("jobID")).toString();
            scan.source = QStringLiteral("头文件");
            scan.add(SFLocal(documents + QStringLiteral("/ClassDump-") + job, QStringLiteral("导出的头文件")));
            const QString resultName = SFText(result.value(QStringLiteral("name")));
            scan.add(SFLocal(HVAIClassDumpExportURL(job),
                             resultName.isEmpty() ? QStringLiteral("头文件.zip") : resultName + QStringLiteral(" · 头文件.zip")));
        }
        if (tool == QLatin1String("sandbox_export_file") && lookups.sandboxExport) {
            const auto exported = lookups.sandboxExport(result, SFText(record.value(QStringLiteral("id"))));
            if (exported) {
                // The source must be set before add and put back afterwards, or project files from
                // the same call would be filed under the Linux export.
                scan.source = QStringLiteral("Linux 导出");
                scan.add(SFLocal(*exported, SFText(result.value(QStringLiteral("name")))));
                scan.source = QStringLiteral("生成");
            }
        }
        if (const auto build = SFBuildPath(documents, result.value(QStringLiteral("buildID")))) {
            // Fourteen characters keep "Build-" and the first eight of the UUID, as in
            // "Build-1A2B3C4D". Artifacts are looked at only if the build folder still exists.
            if (const auto folderEntry = SFLocal(*build, QStringLiteral("构建结果 · ") + LastComponent(*build).left(14))) {
                scan.source = QStringLiteral("构建");
                scan.add(folderEntry);
                for (const QVariant& av : fw::Arr(result, QStringLiteral("artifacts"))) {
                    const QString artifact = SFText(fw::Dict(av).value(QStringLiteral("name")));
                    // Without a dot, lastIndexOf gives -1 and the whole name becomes the
                    // extension, so a file called "deb" would match; the contains test rules that
                    // out. The comparison is case-sensitive.
                    const QString extension = artifact.mid(artifact.lastIndexOf(QLatin1Char('.')) + 1);
                    if (!artifact.contains(QLatin1Char('.')) ||
                        (extension != QLatin1String("deb") && extension != QLatin1String("dylib")))
                        continue;
                    if (const auto path = SFPath(*build, artifact)) scan.add(SFLocal(*path, artifact));
                }
                scan.source = QStringLiteral("生成");
            }
        }
        if (projectInDocuments) {
            // An empty or refused path adds nothing, so the callers below pass values without
            // checking them. The empty name makes SFLocal use the file's own.
            const auto addProjectFile = [&](const QString& relative) {
                if (const auto path = SFPath(root, relative)) scan.add(SFLocal(*path, QString()));
            };
            if (tool == QLatin1String("create_file") || tool == QLatin1String("download_file") ||
                tool == QLatin1String("extract_archive")) {
                // The path reported in the result takes precedence over the requested argument,
                // because it says where the tool put the item.
                QString one;
                if (tool == QLatin1String("extract_archive")) {
                    one = SFText(result.value(QStringLiteral("directory")));
                    if (one.isEmpty()) one = SFText(arguments.value(QStringLiteral("destination")));
                } else {
                    one = SFText(result.value(QStringLiteral("path")));
                    if (one.isEmpty()) one = SFText(arguments.value(QStringLiteral("path")));
                }
                addProjectFile(one);
            }
            // Edits are read for any completed tool, whereas the files list counts just for the
            // two tools named below and only when it really is a list.
            for (const QVariant& edit : fw::Arr(result, QStringLiteral("edits")))
                addProjectFile(SFText(fw::Dict(edit).value(QStringLiteral("path"))));
            if ((tool == QLatin1String("apply_approved_patch") || tool == QLatin1String("create_file")) &&
                result.value(QStringLiteral("files")).typeId() == QMetaType::QVariantList)
                for (const QVariant& f : result.value(QStringLiteral("files")).toList()) addProjectFile(SFText(f));
        }
    }

    // The project folder belongs to no message, so the state left by the last tool call is
    // cleared; otherwise the folder would inherit its message id and perhaps its time.
    scan.messageID.clear();
    scan.source = QStringLiteral("项目");
    scan.time = 0;
    if (projectInDocuments) scan.add(SFLocal(root, HVAIAttachmentFolderName(root)));
    // Walking order therefore affects only which duplicate survives and how full ties fall.
    return Sorted(scan.entries);
}

}  // namespace hvai
