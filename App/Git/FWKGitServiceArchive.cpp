// Automatic archive commits and protected checkpoints.
//
// An archive builds its tree from HEAD's tree plus every archivable changed
// working file, in an in-memory index. An ordinary archive then writes that
// index and moves the branch (compare-and-swap against the old tip); a
// protected one only adds a reference under refs/holvane/checkpoints/ and
// leaves the index file, the branch and the working files alone.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/GitSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <sys/stat.h>

namespace fwk {

using namespace git;

namespace {
// The placeholder committer of checkpoints without a configured identity.
const QString kCheckpointName = QStringLiteral("Lumbra");
const QString kCheckpointEmail = QStringLiteral("checkpoint@holvane.invalid");
}  // namespace

// Returns std::nullopt on failure, with the reason in error. "Nothing to do" counts as success
// with status "unchanged". The body runs as a withRepo callback that fills result by reference, so
// result is read only after the callback reports success.
std::optional<FWKGitArchiveResult> FWKGitService::archive(const QString& message, bool protection,
                                                          const QString& name, const QString& email,
                                                          fw::Error* error) {
    if (message.isEmpty() || name.isEmpty() || !email.contains('@')) {
        Fail(error, QStringLiteral("请在 Git 设置填写提交者姓名、有效邮箱和提交说明。"));
        return std::nullopt;
    }
    FWKGitArchiveResult result;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            // These two checks hold for checkpoints as well: in the middle of a merge or rebase,
            // or on a detached HEAD, neither kind of archive is made.
            if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE)
                return Fail(err, QStringLiteral("仓库正在合并、变基或其他特殊操作中，自动存档已暂停。"));
            if (git_repository_head_detached(repo) == 1)
                return Fail(err, QStringLiteral("当前是分离 HEAD，自动存档已暂停，请切回本地分支。"));
            const std::optional<FWKGitStatus> st = statusRecord(true, err);
            if (!st) return false;
            const QVariantList files = fw::Arr(*st, "files");
            // The whole list is checked before the index is touched, so one conflicted file
            // anywhere stops the archive. Staged changes stop only an ordinary archive, because
            // that one rebuilds the index from HEAD and writes it, which would lose the user's
            // staging. A checkpoint never writes the index file.
            for (const QVariant& v : files) {
                const QVariantMap f = v.toMap();
                if (fw::Flag(f, "conflict")) return Fail(err, QStringLiteral("存在合并冲突，自动存档已暂停。"));
                if (!protection && fw::Flag(f, "staged"))
                    return Fail(err, QStringLiteral("暂存区已有修改，自动提交已暂停；请先手动提交或取消暂存。你的暂存内容保持原样。"));
            }

            // Rollback state for libraryFailure, which captures it by reference and so sees the
            // values at the moment of the failure. Until indexWritten is set, a failure leaves the
            // index file alone.
            bool indexWritten = false;
            bool hadIndexFile = false;
            QByteArray indexBackup;
            QString indexPath;
            // Common exit for failed libgit2 calls. Once the index write has begun, it puts the
            // saved bytes back, or removes the index file if there was none before. A failed
            // rollback is added to the message, since the index may then not match the branch.
            auto libraryFailure = [&]() {
                QString text = LastMessage();
                if (indexWritten) {
                    const bool restored = hadIndexFile ? fw::Files::writeAtomically(indexPath, indexBackup)
                                                       : fw::Files::removeRecursively(indexPath);
                    if (!restored) text += QStringLiteral("；暂存区回滚失败，请检查仓库状态");
                }
                return Fail(err, QStringLiteral("自动存档失败：") + text);
            };

            Index index;
            if (git_repository_index(index.out(), repo) != 0) return libraryFailure();
            if (git_index_has_conflicts(index)) return Fail(err, QStringLiteral("暂存区有冲突，自动存档已暂停。"));

            Commit headCommit;
            Tree headTree;
            {
                Ref head;
                const int rc = git_repository_head(head.out(), repo);
                // A repository without commits has no HEAD commit. The index then starts empty,
                // and headCommit and headTree stay null, which the later steps use as the sign of
                // a first commit.
                if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) {
                    if (git_index_clear(index) != 0) return libraryFailure();
                } else if (rc != 0 || git_commit_lookup(headCommit.out(), repo, git_reference_target(head)) != 0 ||
                           git_commit_tree(headTree.out(), headCommit) != 0 ||
                           git_index_read_tree(index, headTree) != 0) {
                    return libraryFailure();
                }
            }

            for (const QVariant& v : files) {
                const QVariantMap f = v.toMap();
                const QString path = fw::Str(f, "path");
                if (!AutoPath(path)) continue;
                const QByteArray p = path.toUtf8();
                // git_index_add_bypath adds a path even if an ignore rule covers it, so ignored
                // files have to be dropped here.
                int ignored = 0;
                if (git_ignore_path_is_ignored(&ignored, repo, p.constData()) != 0) return libraryFailure();
                if (ignored) continue;
                const QString full = Safe(root_, path);
                if (full.isEmpty()) return Fail(err, QStringLiteral("自动存档遇到项目外部的符号链接，请手动处理。"));
                // lstat looks at the link itself, so a symlink whose target is gone still counts
                // as existing and is archived as a link. A directory listed here, such as a
                // submodule, stops the archive.
                struct stat sb {};
                const bool exists = ::lstat(full.toUtf8().constData(), &sb) == 0;
                if (exists && !S_ISREG(sb.st_mode) && !S_ISLNK(sb.st_mode))
                    return Fail(err, QStringLiteral("子模块或特殊文件请手动提交，自动存档已暂停。"));
                const QString oldPath = fw::Str(f, "oldPath");
                // For a rename both halves are needed. With a.txt renamed to b.txt, a.txt is taken
                // out here and b.txt is added below; without this step the tree would hold both.
                // An old path that HEAD's tree lacks is fine.
                if (!oldPath.isEmpty() && oldPath != path && AutoPath(oldPath) && !Safe(root_, oldPath).isEmpty()) {
                    const int rc = git_index_remove_bypath(index, oldPath.toUtf8().constData());
                    if (rc != 0 && rc != GIT_ENOTFOUND) return libraryFailure();
                }
                int rc = exists ? git_index_add_bypath(index, p.constData())
                                : git_index_remove_bypath(index, p.constData());
                // A file that is gone from disk and was never in HEAD's tree needs no removal. If
                // the file did exist at lstat, the same code stays an error, for example when it
                // vanished before the add.
                if (rc == GIT_ENOTFOUND && !exists) rc = 0;
                if (rc != 0) return libraryFailure();
            }

            // Stores the tree objects in the repository without writing the index file. The
            // resulting id depends on content alone, so the two comparisons below can tell whether
            // anything differs.
            git_oid treeID;
            if (git_index_write_tree(&treeID, index) != 0) return libraryFailure();
            Tree tree;
            if (git_tree_lookup(tree.out(), repo, &treeID) != 0) return libraryFailure();

            // Without a HEAD commit there is no tree to compare with, so an empty tree counts as
            // unchanged and the result carries an empty id.
            const bool sameAsHead = headCommit ? git_oid_equal(&treeID, git_commit_tree_id(headCommit))
                                               : git_tree_entrycount(tree) == 0;
            if (sameAsHead) {
                result = {{"status", "unchanged"},
                          {"message", QStringLiteral("没有实际文件变化，未创建空提交")},
                          {"id", headCommit ? OID(git_commit_id(headCommit)) : QString()}};
                return true;
            }
            // Looks for a checkpoint with the same tree, whatever its message or parent. Two
            // checkpoints in a row without an edit between them thus share one reference, and the
            // second call returns the first one's id. If the references cannot be listed, the
            // search is skipped and a new checkpoint is made.
            if (protection) {
                RefIter it;
                if (git_reference_iterator_glob_new(it.out(), repo, "refs/holvane/checkpoints/*") == 0) {
                    git_reference* raw = nullptr;
                    while (git_reference_next(&raw, it) == 0) {
                        // Takes ownership of the reference the iterator handed out, so it is freed
                        // on each pass, also on continue and return.
                        Ref ref(raw);
                        Object peeled;
                        if (git_reference_peel(peeled.out(), ref, GIT_OBJECT_COMMIT) != 0) continue;
                        auto* c = reinterpret_cast<git_commit*>(peeled.get());
                        if (git_oid_equal(git_commit_tree_id(c), &treeID)) {
                            result = {{"status", "unchanged"},
                                      {"message", QStringLiteral("已有相同内容的保护存档")},
                                      {"id", OID(git_commit_id(c))}};
                            return true;
                        }
                    }
                }
            }

            Signature sig;
            if (git_signature_now(sig.out(), name.toUtf8().constData(), email.toUtf8().constData()) != 0)
                return libraryFailure();
            const QByteArray msg = message.toUtf8();
            const git_commit* parents[1] = {headCommit.get()};
            git_oid id;
            // The null reference name makes libgit2 create the commit object without moving any
            // branch; the steps below make it reachable. With no HEAD commit the parent count is 0
            // and the null in parents is not read.
            if (git_commit_create(&id, repo, nullptr, sig, sig, nullptr, msg.constData(), tree, headCommit ? 1 : 0,
                                  parents) != 0)
                return libraryFailure();

            if (protection) {
                // A fresh UUID gives each checkpoint its own name, and force 0 refuses to replace
                // a reference that already exists.
                const QByteArray refName = (QStringLiteral("refs/holvane/checkpoints/") + fw::UUID::string()).toUtf8();
                Ref created;
                if (git_reference_create(created.out(), repo, refName.constData(), &id, 0, msg.constData()) != 0)
                    return libraryFailure();
            } else {
                // The index is saved and written before the branch moves. If moving the branch
                // fails, libraryFailure can still restore the old index; no step after the move
                // can fail.
                indexPath = QString::fromUtf8(git_index_path(index));
                hadIndexFile = fw::Files::exists(indexPath);
                if (hadIndexFile) {
                    fw::Error readError;
                    indexBackup = fw::Files::readFile(indexPath, &readError);
                    if (readError) return Fail(err, QStringLiteral("读取暂存区备份失败，自动提交已暂停。"));
                }
                // Set before the write, so a write that fails halfway is rolled back too.
                indexWritten = true;
                if (git_index_write(index) != 0) return libraryFailure();
                Ref headSym;
                if (git_reference_lookup(headSym.out(), repo, "HEAD") != 0) return libraryFailure();
                if (headCommit) {
                    Ref branchRef;
                    if (git_repository_head(branchRef.out(), repo) != 0) return libraryFailure();
                    Ref moved;
                    // Moves the branch only if it still points at the commit the tree was built
                    // on. If another process committed in the meantime, the call fails, that
                    // commit stays the tip and the index is rolled back.
                    if (git_reference_create_matching(moved.out(), repo, git_reference_name(branchRef), &id, 1,
                                                      git_commit_id(headCommit), msg.constData()) != 0)
                        return libraryFailure();
                } else {
                    // HEAD names a branch that does not exist yet, and creating that branch makes
                    // the first commit. The lookup itself succeeded, so libgit2 has no error of
                    // its own and one is set before libraryFailure builds its text.
                    if (git_reference_type(headSym) != GIT_REFERENCE_SYMBOLIC) {
                        git_error_set_str(GIT_ERROR_REFERENCE, "HEAD is not a symbolic reference");
                        return libraryFailure();
                    }
                    Ref created;
                    if (git_reference_create(created.out(), repo, git_reference_symbolic_target(headSym), &id, 0,
                                             msg.constData()) != 0)
                        return libraryFailure();
                }
            }
            result = {{"id", OID(&id)}, {"status", "committed"}, {"message", message}, {"protection", protection}};
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return result;
}

// Fills in a missing name or email so that archive() does not refuse for lack of an identity; an
// empty message is still refused. The returned id may be that of an earlier checkpoint or of HEAD
// when nothing differs, and it is empty in a repository without commits or files to archive.
std::optional<QString> FWKGitService::checkpoint(const QString& message, fw::Error* error) {
    const FWKGitEffectiveSettings settings = FWKGitPreferences::effective(root_);
    QString name = fw::Str(settings, "name");
    QString email = fw::Str(settings, "email");
    if (name.isEmpty()) name = kCheckpointName;
    if (email.isEmpty()) email = kCheckpointEmail;
    const std::optional<FWKGitArchiveResult> result = archive(message, true, name, email, error);
    if (!result) return std::nullopt;
    // An "unchanged" result made no new commit, so it adds no record.
    if (fw::Str(*result, "status") == QLatin1String("committed")) FWKGitPreferences::record(*result, root_);
    return fw::Str(*result, "id");
}

}  // namespace fwk
