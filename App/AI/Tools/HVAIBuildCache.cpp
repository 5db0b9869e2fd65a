/*
 * Lists and deletes build results of a project and the intermediate files of a single AI session.
 * A build counts as the project's when the record in the project root names it and the owner in
 * that record matches the project; the build id must also resolve to a real folder directly in
 * Documents. Both cleaning functions work in two passes: they collect and check their targets,
 * then delete, so a failed check leaves the disk untouched. If a deletion itself fails, the
 * function stops and what was removed before stays removed.
 */
#include "App/AI/Tools/HVAIBuildCache.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace hvai {
namespace {

bool Fail(fw::Error* error, int code, const QString& message) {
    return fw::fail(error, kBuildCacheErrorDomain, code, message);
}

QString ProjectKey(const QString& root, const QString& documents) {
    // The trailing slash keeps a sibling folder from matching. With Documents at /d, the root
    // /d/App gives App, while /d2/App is outside and keeps its full path. Inside Documents the key
    // stays the same when the Documents folder moves.
    const QString prefix = documents + QLatin1Char('/');
    return root.startsWith(prefix) ? root.mid(prefix.size()) : root;
}

QString Resolved(const QString& path) { return fw::Files::resolvingSymlinksInPath(path); }

QStringList OwnedIDs(const QString& root, const QString& documents) {
    const auto record = HVAIReadJSON(root + QStringLiteral("/.tessary-build-cache.json"));
    if (!record || record->typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap m = record->toMap();
    // The owner must equal this project's own key. If a project folder is copied to a new name,
    // the copied record still names the old project, so the copy owns no builds. A missing or
    // malformed record likewise gives an empty list.
    if (!fw::IsString(m.value("owner")) || m.value("owner").toString() != ProjectKey(root, documents)) return {};
    if (m.value("items").typeId() != QMetaType::QVariantList) return {};
    return fw::Strings(m.value("items"));
}

// The folder of a build id, only when it is a real folder directly in Documents.
std::optional<QString> BuildFolder(const QString& id, const QString& documents) {
    // "Build-" has six characters, so the UUID test sees the rest of the id. An id that is not of
    // this form, such as one containing a path, is refused before it is joined to Documents.
    if (!id.startsWith(QLatin1String("Build-")) || !fw::UUID::isValid(id.mid(6))) return std::nullopt;
    const QString folder = documents + QLatin1Char('/') + id;
    if (fw::Files::isSymlink(folder) || !fw::Files::isDirectory(folder)) return std::nullopt;
    // Documents itself may be reached through a link, so both sides are resolved before they are
    // compared; the build folder may not be one.
    if (Resolved(folder) != Resolved(documents) + QLatin1Char('/') + id) return std::nullopt;
    return folder;
}

// A real folder (no link) directly in folder: the cache removes only such.
bool FolderDirectlyIn(const QString& path, const QString& folder) {
    // Being inside the folder is not enough: the resolved parent has to be the folder itself, so
    // /c/a is accepted for /c and /c/a/b is not.
    return !fw::Files::isSymlink(path) && fw::Files::isDirectory(path) && fw::Files::isInside(path, folder) &&
           QFileInfo(Resolved(path)).path() == Resolved(folder);
}

}  // namespace

QVariantList HVAIProjectBuilds(const QString& root, const QString& documents) {
    QVariantList out;
    for (const QString& id : OwnedIDs(root, documents)) {
        const auto folder = BuildFolder(id, documents);
        // The record can still name builds that have been deleted. They are skipped here, so the
        // record does not have to be rewritten after cleaning.
        if (!folder) continue;
        QVariantList artifacts;
        for (const QString& name : QDir(*folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted)) {
            const QString ext = QFileInfo(name).suffix();
            if (ext == QLatin1String("deb") || ext == QLatin1String("dylib")) artifacts.append(name);
        }
        fw::Files::WalkEntry attributes;
        fw::Files::attributesOfItem(*folder, &attributes);
        out.append(QVariantMap{{"buildID", id}, {"modified", attributes.modified}, {"artifacts", artifacts}});
    }
    // Newest first; builds with the same time keep the order of the record.
    std::stable_sort(out.begin(), out.end(), [](const QVariant& a, const QVariant& b) {
        return fw::Num(a.toMap(), "modified") > fw::Num(b.toMap(), "modified");
    });
    return out;
}

std::optional<QVariantMap> HVAICleanProjectBuilds(const QString& root, const QString& documents,
                                                  const QVariantList& buildIDs, fw::Error* error) {
    if (buildIDs.isEmpty() || buildIDs.size() > 100) {
        Fail(error, 1, QStringLiteral("请指定 1–100 个构建编号，先调用 list_builds"));
        return std::nullopt;
    }
    const QStringList owned = OwnedIDs(root, documents);
    QStringList targets;
    for (const QVariant& v : buildIDs) {
        const QString id = fw::Str(v);
        // A single bad id refuses the entire request, and this loop ends before the first
        // deletion.
        if (!fw::IsString(v) || !owned.contains(id) || !BuildFolder(id, documents)) {
            Fail(error, 2, QStringLiteral("构建不属于当前项目、已移除或路径已变化；未开始清理"));
            return std::nullopt;
        }
        // An id given twice becomes one target, since a second removal would find nothing there.
        if (!targets.contains(id)) targets.append(id);
    }
    QVariantList deleted;
    for (const QString& id : targets) {
        if (!fw::Files::removeRecursively(documents + QLatin1Char('/') + id, error)) return std::nullopt;
        deleted.append(id);
    }
    // The remaining builds are read from disk again after the deletions, so the reply shows the
    // actual result.
    return QVariantMap{{"deletedBuildIDs", deleted},
                       {"count", qint64(deleted.size())},
                       {"remainingBuilds", HVAIProjectBuilds(root, documents)},
                       {"message", "已清理所选构建结果；项目源码和会话记录保留"}};
}

std::optional<QString> HVAISessionCheckpointDirectory(const QString& caches, const QString& root, const QString& sessionID) {
    if (caches.isEmpty() || root.isEmpty() || sessionID.isEmpty()) return std::nullopt;
    // Writing the pair as a JSON array keeps the two parts apart: plain joining would make "a"
    // with "bc" equal to "ab" with "c". Hashing then yields a name of fixed length without path
    // separators.
    const QByteArray key = fw::JSON::write(QVariantList{root, sessionID});
    return caches + QStringLiteral("/LumbraSessionBuildCheckpoints/") + fw::Sha256Hex(key);
}

std::optional<QVariantMap> HVAICleanSessionBuildCache(const QString& root, const QString& documents,
                                                      const QString& sessionID, const QString& caches,
                                                      fw::Error* error) {
    const auto checkpoint = HVAISessionCheckpointDirectory(caches, root, sessionID);
    if (!checkpoint) {
        Fail(error, 4, QStringLiteral("构建会话范围缺失，未开始清理"));
        return std::nullopt;
    }
    QStringList targets;
    const QString parent = QFileInfo(*checkpoint).path();
    // A missing parent is fine and means there are no checkpoints yet. One that exists but is a
    // link, or does not lie directly in the caches folder, stops the cleaning.
    if (fw::Files::exists(parent) && !FolderDirectlyIn(parent, caches)) {
        Fail(error, 5, QStringLiteral("会话缓存路径发生变化，未开始清理"));
        return std::nullopt;
    }
    if (fw::Files::exists(*checkpoint)) {
        if (!FolderDirectlyIn(*checkpoint, parent)) {
            Fail(error, 5, QStringLiteral("会话缓存路径发生变化，未开始清理"));
            return std::nullopt;
        }
        targets.append(*checkpoint);
    }
    const QString key = ProjectKey(root, documents);
    for (const QString& id : OwnedIDs(root, documents)) {
        const auto folder = BuildFolder(id, documents);
        if (!folder) continue;
        const QString ownerFile = *folder + QStringLiteral("/.tessary-cache-owner.json");
        // The owner file ties a build to a session. Builds without a readable one, or with another
        // session's id, are passed over and do not count as errors.
        if (!fw::Files::isRegularFile(ownerFile) || fw::Files::isSymlink(ownerFile)) continue;
        const auto owner = HVAIReadJSON(ownerFile);
        if (!owner || owner->typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap o = owner->toMap();
        if (fw::Str(o, "sessionID") != sessionID || !fw::IsString(o.value("sessionID"))) continue;
        // Either form of the project's identity is enough: the full root path, or the key, which
        // still matches after Documents has moved.
        if (fw::Str(o, "project") != root && fw::Str(o, "projectKey") != key) continue;
        // A build folder without a report is left alone, along with its snapshot.
        if (!fw::Files::exists(*folder + QStringLiteral("/report.json"))) continue;
        const QString resolvedFolder = Resolved(*folder) + QLatin1Char('/');
        // The System flag also lists broken links, so one with a matching name reaches the check
        // below and is not silently missed.
        for (const QString& name : QDir(*folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            const QString ext = QFileInfo(name).suffix();
            // Matches names like source-1.o or logos-1.mm and the package link cache. Finished deb
            // and dylib files match none of these, which is what artifactsPreserved in the reply
            // rests on.
            const bool target = (name.startsWith(QLatin1String("source-")) && ext == QLatin1String("o")) ||
                                (name.startsWith(QLatin1String("logos-")) && (ext == QLatin1String("m") || ext == QLatin1String("mm"))) ||
                                name == QLatin1String(".package-link-cache");
            if (!target) continue;
            const QString path = *folder + QLatin1Char('/') + name;
            // A link, or a path resolving to somewhere outside the build folder, ends the function
            // with an error instead of being skipped. Nothing has been deleted at this point.
            if (fw::Files::isSymlink(path) || !Resolved(path).startsWith(resolvedFolder)) {
                Fail(error, 5, QStringLiteral("构建中间文件路径发生变化，未开始清理"));
                return std::nullopt;
            }
            targets.append(path);
        }
        const QString snapshot = fw::Str(o, "snapshot");
        const QString last = QFileInfo(snapshot).fileName();
        // "Snapshot-" has nine characters and a UUID must follow. The path comes from a file on
        // disk, so it is used only if its name has this form and its parent is Documents; a
        // snapshot already gone is ignored.
        if (fw::IsString(o.value("snapshot")) && last.startsWith(QLatin1String("Snapshot-")) &&
            fw::UUID::isValid(last.mid(9)) && QFileInfo(snapshot).path() == documents && fw::Files::exists(snapshot)) {
            if (!FolderDirectlyIn(snapshot, documents)) {
                Fail(error, 5, QStringLiteral("会话快照路径发生变化，未开始清理"));
                return std::nullopt;
            }
            targets.append(snapshot);
        }
    }
    QVariantList removed;
    QStringList done;
    for (const QString& t : targets) {
        // Several builds can name the same snapshot, which would then be listed more than once; it
        // is removed and reported a single time.
        if (done.contains(t)) continue;
        if (!fw::Files::removeRecursively(t, error)) return std::nullopt;
        done.append(t);
        removed.append(QFileInfo(t).fileName());
    }
    return QVariantMap{{"scope", "current_project_current_session"},
                       {"sessionID", sessionID},
                       {"removed", removed},
                       {"count", qint64(removed.size())},
                       {"artifactsPreserved", true}};
}

}  // namespace hvai
