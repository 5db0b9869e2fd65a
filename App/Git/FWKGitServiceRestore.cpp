// Restoring working files from an older commit: preview, apply and undo.
//
// A preview carries the digest of each current file; apply writes only when
// every file is still exactly as previewed, and first saves the previous
// bytes in ".tessary-git-restore.json" so that the last restore (or
// conflict resolution) can be undone as long as the restored files were
// not changed since.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/GitSupport.h"
#include "App/Projects/FWKGitLease.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"

#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fwk {

using namespace git;

namespace {

const QString kRecordFile = QStringLiteral(".tessary-git-restore.json");

bool PosixFail(fw::Error* error, const QString& path) {
    // errno is copied first, since the Qt calls that build the message may change it.
    const int code = errno;
    return fw::fail(error, fw::Files::kErrorDomain, code,
                    QStringLiteral("%1: %2").arg(QFileInfo(path).fileName(), fw::ErrnoText(code)));
}

QByteArray LinkText(const QString& full) {
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlink(full.toUtf8().constData(), buffer.data(), size_t(buffer.size()));
    // readlink does not end the text with a zero byte, so the length comes from n. On failure n is
    // -1 and the result is empty, which PutBack treats as an entry without a link.
    return n > 0 ? buffer.left(int(n)) : QByteArray();
}

// The backup entry of the current file at full (relative path rel).
QVariantMap BackupEntry(const QString& rel, const QString& full, const QString& afterDigest) {
    QVariantMap entry{{"path", rel}, {"after", afterDigest}};
    // Zeroed so that a failed lstat leaves st_mode at 0. The S_ISLNK test below then is false for
    // a missing file instead of reading an undefined value.
    struct stat st {};
    // A link is not followed: its target may lie outside the project, and its
    // bytes must not be copied into the record nor written back over the link.
    const bool exists = ::lstat(full.toUtf8().constData(), &st) == 0 && S_ISREG(st.st_mode);
    QByteArray data;
    if (exists) {
        fw::Error e;
        data = fw::Files::readFile(full, &e, -1, true);
    }
    if (!exists && S_ISLNK(st.st_mode)) {
        // Undo puts the link itself back.
        entry.insert("link", QString::fromUtf8(LinkText(full)));
    }
    // Despite its name this is 1 only for a regular file. A link is stored as 0 with a "link"
    // text, which is why PutBack must look at "link" first; otherwise undo would remove the path
    // and not recreate the link.
    entry.insert("exists", exists ? 1 : 0);
    entry.insert("data", exists ? QString::fromLatin1(data.toBase64()) : QString());
    // 420 is 0644 in octal, the same default that PutBack uses for an entry without a mode.
    entry.insert("mode", exists ? int(st.st_mode & 07777) : 420);
    return entry;
}

// A file that is already gone counts as success. ENOENT is accepted from unlink too, because the
// file can vanish between the test and the call.
bool RemoveIfExists(const QString& full, fw::Error* error) {
    if (!fw::Files::exists(full)) return true;
    if (::unlink(full.toUtf8().constData()) != 0 && errno != ENOENT) return PosixFail(error, full);
    return true;
}

// The mode is cut to the permission bits, so both kinds of caller fit: a Git mode of 33188
// (0100644) becomes 0644, 33261 (0100755) becomes 0755, and a saved file mode loses its special
// bits. It is set after the atomic write, since that write is given no mode.
bool WriteFileWithMode(const QString& full, const QByteArray& bytes, int mode, bool createParents,
                       fw::Error* error) {
    if (createParents && !fw::Files::createDirectories(QFileInfo(full).absolutePath(), error)) return false;
    if (!fw::Files::writeAtomically(full, bytes, error)) return false;
    ::chmod(full.toUtf8().constData(), mode_t(mode & 0777));
    return true;
}

// Puts a backup entry's file back; used by rollback and undo.
bool PutBack(const QString& full, const QVariantMap& entry, bool createParents, fw::Error* error) {
    if (!fw::Str(entry, "link").isEmpty()) {
        // symlink fails when the path exists, so whatever the restore wrote there has to go first.
        if (::unlink(full.toUtf8().constData()) != 0 && errno != ENOENT) return PosixFail(error, full);
        if (createParents && !fw::Files::createDirectories(QFileInfo(full).absolutePath(), error)) return false;
        if (::symlink(fw::Str(entry, "link").toUtf8().constData(), full.toUtf8().constData()) != 0)
            return PosixFail(error, full);
        return true;
    }
    if (fw::Int(entry, "exists") == 1)
        return WriteFileWithMode(full, QByteArray::fromBase64(fw::Str(entry, "data").toLatin1()),
                                 int(fw::Int(entry, "mode", 420)), createParents, error);
    return RemoveIfExists(full, error);
}

// Uses lstat, so a link counts with the length of its target text and not with the size of the
// target. A missing file counts as 0.
qint64 FileSize(const QString& full) {
    struct stat st {};
    return ::lstat(full.toUtf8().constData(), &st) == 0 ? qint64(st.st_size) : 0;
}

}  // namespace

// Builds the record that applyRestore later takes: "before" is the digest of the current file,
// "after" the old content in base64, and "exists" tells whether the revision has the file at all.
// Nothing in the working tree is changed.
std::optional<FWKGitRestorePreview> FWKGitService::restorePreview(const QString& path, const QString& revision,
                                                                  fw::Error* error) {
    const QString full = Safe(root_, path);
    if (full.isEmpty()) {
        Fail(error, QStringLiteral("无效源码路径。"));
        return std::nullopt;
    }
    FWKGitRestorePreview out;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            Object treeObj;
            // The ^{tree} suffix peels a commit or tag to its tree, which makes the cast to
            // git_tree below valid.
            if (!Check(git_revparse_single(treeObj.out(), repo, (revision + QStringLiteral("^{tree}")).toUtf8().constData()),
                       err))
                return false;
            TreeEntry entry;
            const int rc = git_tree_entry_bypath(entry.out(), reinterpret_cast<git_tree*>(treeObj.get()),
                                                 path.toUtf8().constData());
            // These defaults describe a path that the revision does not contain. GIT_ENOTFOUND
            // keeps them, and applying such a preview removes the file; other lookup errors end
            // the preview.
            bool exists = false;
            QString after;
            int mode = 33188;
            if (rc == 0) {
                const int m = int(git_tree_entry_filemode(entry));
                // The two modes are 0100644 and 0100755, plain and executable files. Links,
                // directories and submodules are refused, as WriteFileWithMode could not recreate
                // them.
                if (m != 33188 && m != 33261) return Fail(err, QStringLiteral("此恢复入口只处理普通源码文件。"));
                Blob blob;
                if (!Check(git_blob_lookup(blob.out(), repo, git_tree_entry_id(entry)), err)) return false;
                const QByteArray bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                                       qsizetype(git_blob_rawsize(blob)));
                exists = true;
                after = QString::fromLatin1(bytes.toBase64());
                mode = m;
            } else if (rc != GIT_ENOTFOUND) {
                return Check(rc, err);
            }
            // Asked for in reverse, so the text shows what the restore will do to the working
            // file. Lines that the old revision has and the current file lacks appear as added.
            const std::optional<QString> diff = patch(path, revision, false, true, err);
            if (!diff) return false;
            out = {{"path", path},       {"revision", revision}, {"before", FileDigest(full)},
                   {"after", after},     {"exists", exists},     {"mode", mode},
                   {"diff", *diff}};
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return out;
}

// Diffs the whole working tree against the revision and calls restorePreview for the paths found.
// One path that cannot be previewed, such as a link in the revision, makes the whole preview fail,
// so a partial restore is not offered.
std::optional<FWKGitRevisionRestorePreview> FWKGitService::revisionRestorePreview(const QString& revision,
                                                                                  fw::Error* error) {
    FWKGitRevisionRestorePreview out;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            Object treeObj;
            if (!Check(git_revparse_single(treeObj.out(), repo, (revision + QStringLiteral("^{tree}")).toUtf8().constData()),
                       err))
                return false;
            git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
            // Untracked files belong to the difference as well. The revision does not have them,
            // so their previews carry "exists" false and the restore would remove them.
            opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
            opts.context_lines = 3;
            Diff diff;
            if (!Check(git_diff_tree_to_workdir_with_index(diff.out(), repo, reinterpret_cast<git_tree*>(treeObj.get()),
                                                           &opts),
                       err))
                return false;
            QStringList paths;
            QSet<QString> seen;
            const size_t n = git_diff_num_deltas(diff);
            for (size_t i = 0; i < n; ++i) {
                const git_diff_delta* d = git_diff_get_delta(diff, i);
                // A delta normally names the same path on both sides, and seen keeps it from being
                // listed twice. Paths that Safe refuses are left out instead of failing the
                // preview.
                for (const char* p : {d->old_file.path, d->new_file.path}) {
                    if (!p) continue;
                    const QString rel = QString::fromUtf8(p);
                    if (seen.contains(rel) || Safe(root_, rel).isEmpty()) continue;
                    seen.insert(rel);
                    paths.append(rel);
                }
            }
            QVariantList files;
            qint64 total = 0;
            for (const QString& rel : paths) {
                const std::optional<FWKGitRestorePreview> file = restorePreview(rel, revision, err);
                if (!file) return false;
                // "after" is base64, so it counts four characters for three bytes: a 3 MB blob
                // adds 4 MB. The current file is added because its bytes go into the backup record
                // when the restore is applied. The limit of 104857600 is 100 times 1048576.
                total += fw::Str(*file, "after").size() + FileSize(root_ + '/' + rel);
                if (total > 104857600) return Fail(err, QStringLiteral("版本恢复数据超过 100 MB，请按文件恢复。"));
                files.append(*file);
            }
            // An empty path makes patch cover the whole tree, so the view shows one text for the
            // complete restore.
            const std::optional<QString> whole = patch(QString(), revision, false, true, err);
            if (!whole) return false;
            out = {{"revision", revision}, {"files", files}, {"diff", *whole}};
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return out;
}

// Applies a preview in a fixed order: check the digest, make the checkpoint, save the backup,
// write the file. An error in one of the first three leaves the working file as it was. A preview
// with "files" goes to applyRevisionRestore under the same lease.
bool FWKGitService::applyRestore(const QVariantMap& preview, fw::Error* error) {
    Lease lease = FWKGitLease::acquire();
    if (FWKGitLease::isBuilding(root_)) return Fail(error, QStringLiteral("构建进行中，请稍后恢复文件。"));
    if (preview.contains("files")) return applyRevisionRestore(preview, error);
    const QString rel = fw::Str(preview, "path");
    const QString full = Safe(root_, rel);
    if (full.isEmpty()) return Fail(error, QStringLiteral("无效源码路径。"));
    // The preview may have been open for a while. Without this test, edits made since then would
    // be overwritten although the shown diff did not contain them.
    if (FileDigest(full) != fw::Str(preview, "before"))
        return Fail(error, QStringLiteral("源码在预览后已变化，请重新预览。"));
    if (fw::Flag(FWKGitPreferences::effective(root_), "protect") && !checkpoint(QStringLiteral("Before file restore"), error))
        return false;
    const bool exists = fw::Flag(preview, "exists");
    const QByteArray content = QByteArray::fromBase64(fw::Str(preview, "after").toLatin1());
    // "after" is the digest the file will have once the restore is done, or "missing" when it will
    // be removed. undoRestore compares it with the file it finds to notice later edits.
    const QVariantMap entry = BackupEntry(rel, full, exists ? Digest(&content) : QStringLiteral("missing"));
    // Must be on disk before the file is touched, because it holds the previous bytes that undo
    // needs. It replaces the record of the restore before.
    if (!WriteSideFile(entry, root_, kRecordFile, error)) return false;
    if (exists) return WriteFileWithMode(full, content, int(fw::Int(preview, "mode", 33188)), true, error);
    return RemoveIfExists(full, error);
}

// Works in two passes. The first checks the digests and collects the backups without writing, so
// one changed file stops the restore while the project is still untouched; the second writes.
// applyRestore calls it with the lease already held.
bool FWKGitService::applyRevisionRestore(const QVariantMap& preview, fw::Error* error) {
    const QVariantList files = fw::Arr(preview, "files");
    QVariantList entries;
    QStringList fulls;
    for (const QVariant& v : files) {
        const QVariantMap file = v.toMap();
        const QString rel = fw::Str(file, "path");
        const QString full = Safe(root_, rel);
        if (full.isEmpty()) return Fail(error, QStringLiteral("版本恢复包含无效路径。"));
        if (FileDigest(full) != fw::Str(file, "before"))
            return Fail(error, QStringLiteral("项目在预览后已变化，请重新预览。"));
        const QByteArray content = QByteArray::fromBase64(fw::Str(file, "after").toLatin1());
        // One entry and one full path are added per file, or the method returns. The three lists
        // therefore share their indexes, which the write loop and the rollback depend on.
        entries.append(BackupEntry(rel, full, fw::Flag(file, "exists") ? Digest(&content) : QStringLiteral("missing")));
        fulls.append(full);
    }
    // Stands in the record when the "protect" preference is off and no checkpoint was made.
    QString checkpointID = QStringLiteral("disabled");
    if (fw::Flag(FWKGitPreferences::effective(root_), "protect")) {
        const std::optional<QString> id = checkpoint(QStringLiteral("Before revision restore"), error);
        if (!id) return false;
        checkpointID = *id;
    }
    if (!WriteSideFile(QVariantMap{{"files", entries}, {"checkpoint", checkpointID}}, root_, kRecordFile, error))
        return false;
    for (int i = 0; i < files.size(); ++i) {
        const QVariantMap file = files[i].toMap();
        fw::Error stepError;
        const bool ok =
            fw::Flag(file, "exists")
                ? WriteFileWithMode(fulls[i], QByteArray::fromBase64(fw::Str(file, "after").toLatin1()),
                                    int(fw::Int(file, "mode", 33188)), true, &stepError)
                : RemoveIfExists(fulls[i], &stepError);
        if (!ok) {
            // Puts back every entry, including files the loop had not reached; for those the
            // backup equals the current content. Errors are dropped here so that the caller gets
            // the one that stopped the restore.
            for (int j = 0; j < entries.size(); ++j) PutBack(fulls[j], entries[j].toMap(), true, nullptr);
            return fw::fail(error, stepError);
        }
    }
    return true;
}

// Reverses the last recorded restore, in the form for several files or for one. The files must
// still have the digest stored in "after", so edits made after the restore are not lost.
bool FWKGitService::undoRestore(fw::Error* error) {
    Lease lease = FWKGitLease::acquire();
    if (FWKGitLease::isBuilding(root_)) return Fail(error, QStringLiteral("构建进行中，请稍后恢复文件。"));
    const QString recordPath = root_ + '/' + kRecordFile;
    const QVariantMap record = fw::Dict(ReadJSON(recordPath));
    if (record.contains("files")) {
        const QVariantList entries = fw::Arr(record, "files");
        QStringList fulls;
        // Goes through the complete list before the first write, so one edited file stops the undo
        // while nothing has been changed yet.
        for (const QVariant& v : entries) {
            const QVariantMap entry = v.toMap();
            const QString full = Safe(root_, fw::Str(entry, "path"));
            if (full.isEmpty() || FileDigest(full) != fw::Str(entry, "after"))
                return Fail(error, QStringLiteral("恢复后项目有新修改，请先保存提交。"));
            fulls.append(full);
        }
        for (int i = 0; i < entries.size(); ++i)
            if (!PutBack(fulls[i], entries[i].toMap(), true, error)) return false;
        // Removed only after the files are back. Without the record a second undo finds nothing to
        // do.
        return RemoveIfExists(recordPath, error);
    }
    // An empty record gives an empty path, so a missing record and an unusable path end in the
    // same message.
    const QString full = record.isEmpty() ? QString() : Safe(root_, fw::Str(record, "path"));
    if (full.isEmpty()) return Fail(error, QStringLiteral("暂无可撤回的 Git 文件恢复。"));
    if (FileDigest(full) != fw::Str(record, "after"))
        return Fail(error, QStringLiteral("文件在恢复后有新修改，请先保存提交或备份后再处理。"));
    // Parent directories are not created here, unlike for a whole revision. The single restore
    // removes just the file and leaves its directory in place.
    if (!PutBack(full, record, false, error)) return false;
    return RemoveIfExists(recordPath, error);
}

}  // namespace fwk
