// Branches, the remote "origin", merges, conflicts and aborting a merge.
//
// The rules are cautious: switching, pulling and merging need a clean work
// tree; a branch is deleted only when HEAD already holds all of it;
// unrelated histories are never merged; a resolution is refused when the
// file changed since the user looked at it; an abort first copies every
// work file into a backup folder.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/GitSupport.h"
#include "App/Projects/ProjectFiles.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UUID.h"

#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace fwk {

using namespace git;

namespace {

// The .tessary- prefix matters: abortMerge skips names that begin with it when it copies the work
// files.
const QString kRecordFile = QStringLiteral(".tessary-git-restore.json");

// Text of one side of a conflict for display. A missing side and an unreadable blob both give an
// empty string, which is why conflicts() reports deletions in flags of their own. Content that
// Utf8 does not accept is shown as a fixed label.
QString SideText(git_repository* repo, const git_index_entry* side) {
    if (!side) return QString();
    Blob blob;
    if (git_blob_lookup(blob.out(), repo, &side->id) != 0) return QString();
    const QByteArray bytes(static_cast<const char*>(git_blob_rawcontent(blob)), qsizetype(git_blob_rawsize(blob)));
    QString text;
    return Utf8(bytes, &text) ? text : QStringLiteral("[二进制文件]");
}

// Updates the index and the work files but not HEAD or any branch; the callers move those once
// this has succeeded. Returns the libgit2 code for Check.
int CheckoutTree(git_repository* repo, const git_object* target, unsigned strategy) {
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = strategy;
    return git_checkout_tree(repo, target, &opts);
}

}  // namespace

// Lists local and remote-tracking branches from the references on disk, without contacting the
// remote.
std::optional<QVariantList> FWKGitService::branches(fw::Error* error) {
    QVariantList out;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            BranchIter it;
            if (!Check(git_branch_iterator_new(it.out(), repo, GIT_BRANCH_ALL), err)) return false;
            git_reference* raw = nullptr;
            git_branch_t type;
            int rc;
            while ((rc = git_branch_next(&raw, &type, it)) == 0) {
                Ref ref(raw);
                const char* name = nullptr;
                git_branch_name(&name, ref);
                out.append(QVariantMap{{"name", S(name)},
                                       {"current", git_branch_is_head(ref) == 1},
                                       {"remote", type == GIT_BRANCH_REMOTE}});
            }
            // GIT_ITEROVER is the normal end of the loop. With any other code the listing broke
            // off, and the partial list is dropped instead of being shown as complete.
            if (rc != GIT_ITEROVER) return Check(rc, err);
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return out;
}

// Fails with a message for the user when the index or the work tree differs from HEAD. branch()
// and mergeBranch() call it before a checkout, so that user edits do not mix with the files the
// checkout writes.
bool FWKGitService::clean(git_repository* repo, fw::Error* error) {
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Untracked files count as changes, since a checkout could collide with them. Ignored files
    // are not asked for, so build output under an ignore rule does not block a switch.
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    StatusList list;
    if (!Check(git_status_list_new(list.out(), repo, &opts), error)) return false;
    if (git_status_list_entrycount(list) > 0)
        return Fail(error, QStringLiteral("工作区或暂存区有修改，请先提交后再切换、拉取或合并。"));
    return true;
}

// Runs one of four actions. "create", "track" and "delete" are matched by name, and any other
// value falls through to switching to the local branch. The name and repository state are checked
// first for all of them.
bool FWKGitService::branch(const QString& name, const QString& action, fw::Error* error) {
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            const QByteArray n = name.toUtf8();
            int valid = 0;
            if (git_branch_name_is_valid(&valid, n.constData()) != 0 || !valid)
                return Fail(err, QStringLiteral("分支名称格式无效。"));
            if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE)
                return Fail(err, QStringLiteral("请先结束当前合并。"));
            if (action == QLatin1String("create")) {
                Object target;
                // Peels HEAD to a commit, so this fails in a repository without commits. The new
                // branch is not checked out, and force 0 makes an existing name an error.
                if (!Check(git_revparse_single(target.out(), repo, "HEAD^{commit}"), err)) return false;
                Ref created;
                return Check(git_branch_create(created.out(), repo, n.constData(),
                                               reinterpret_cast<git_commit*>(target.get()), 0),
                             err);
            }
            if (action == QLatin1String("track")) {
                Ref remote;
                if (!Check(git_branch_lookup(remote.out(), repo, n.constData(), GIT_BRANCH_REMOTE), err)) return false;
                Object target;
                if (!Check(git_reference_peel(target.out(), remote, GIT_OBJECT_COMMIT), err)) return false;
                QString local = name;
                // The prefix has 7 characters, so "origin/feature/x" becomes the local branch
                // "feature/x". A branch of another remote keeps its full name.
                if (local.startsWith(QLatin1String("origin/"))) local = local.mid(7);
                Ref created;
                if (!Check(git_branch_create(created.out(), repo, local.toUtf8().constData(),
                                             reinterpret_cast<git_commit*>(target.get()), 0),
                           err))
                    return false;
                // The upstream is given by its short remote name, n, not by the shortened local
                // one.
                return Check(git_branch_set_upstream(created, n.constData()), err);
            }
            Ref local;
            if (!Check(git_branch_lookup(local.out(), repo, n.constData(), GIT_BRANCH_LOCAL), err)) return false;
            if (action == QLatin1String("delete")) {
                if (git_branch_is_head(local) == 1)
                    return Fail(err, QStringLiteral("当前分支正在使用，请切换后再删除。"));
                Ref head;
                // ahead counts the commits that the branch has and HEAD lacks. With ahead 0 and
                // behind 5 the branch is fully contained in HEAD and may go; with ahead 2 two
                // commits could become unreachable, so it stays. If the comparison cannot be made
                // at all, the deletion is refused as well.
                size_t ahead = 0, behind = 0;
                if (git_repository_head(head.out(), repo) != 0 || !git_reference_target(head) ||
                    !git_reference_target(local) ||
                    git_graph_ahead_behind(&ahead, &behind, repo, git_reference_target(local),
                                           git_reference_target(head)) != 0 ||
                    ahead > 0)
                    return Fail(err, QStringLiteral("分支包含尚未合入当前分支的提交，请先合并并保留历史。"));
                return Check(git_branch_delete(local), err);
            }
            if (!clean(repo, err)) return false;
            Object target;
            if (!Check(git_reference_peel(target.out(), local, GIT_OBJECT_COMMIT), err)) return false;
            // The files change before HEAD does. The safe strategy compares the work tree with the
            // current HEAD, and a refused checkout leaves HEAD on the old branch.
            if (!Check(CheckoutTree(repo, target, GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING), err)) return false;
            // The full name, refs/heads/..., keeps HEAD attached to the branch; pointing it at the
            // commit would detach it.
            return Check(git_repository_set_head(repo, git_reference_name(local)), err);
        },
        error);
}

// Links the current branch to a branch of origin. The size check turns away a bare "origin/",
// which is exactly 7 characters and names no branch.
bool FWKGitService::setUpstream(const QString& name, fw::Error* error) {
    if (!name.startsWith(QLatin1String("origin/")) || name.size() <= 7)
        return Fail(error, QStringLiteral("请选择 origin 下的远端分支。"));
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            Ref head;
            if (!Check(git_repository_head(head.out(), repo), err)) return false;
            // With a detached HEAD the reference is HEAD itself, which cannot have an upstream.
            if (!git_reference_is_branch(head)) return Fail(err, QStringLiteral("请先切换到本地分支。"));
            Ref remote;
            // The remote-tracking reference must already exist locally; nothing is fetched here.
            if (!Check(git_branch_lookup(remote.out(), repo, name.toUtf8().constData(), GIT_BRANCH_REMOTE), err))
                return false;
            return Check(git_branch_set_upstream(head, name.toUtf8().constData()), err);
        },
        error);
}

// Creates origin or changes its URL. The URL is checked before the repository is opened, so a
// refused one changes nothing.
bool FWKGitService::setRemote(const QString& url, fw::Error* error) {
    if (!TransportURL(url, error)) return false;
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            const QByteArray u = url.toUtf8();
            Remote origin;
            const int rc = git_remote_lookup(origin.out(), repo, "origin");
            if (rc == GIT_ENOTFOUND) {
                Remote created;
                if (!Check(git_remote_create(created.out(), repo, "origin", u.constData()), err)) return false;
            } else {
                if (!Check(rc, err)) return false;
                const bool changed = S(git_remote_url(origin)) != url;
                if (!Check(git_remote_set_url(repo, "origin", u.constData()), err)) return false;
                // With another URL, the references under refs/remotes/origin/ describe a different
                // repository. If they stayed, branches() would go on listing them and
                // mergeBranch() could merge them. Saving the same URL again keeps them.
                if (changed) {
                    BranchIter it;
                    if (!Check(git_branch_iterator_new(it.out(), repo, GIT_BRANCH_LOCAL), err)) return false;
                    git_reference* raw = nullptr;
                    git_branch_t type;
                    while (git_branch_next(&raw, &type, it) == 0) {
                        Ref ref(raw);
                        Ref up;
                        // The upstream links have to go before the references do, because
                        // git_branch_upstream fails once the tracking reference is gone and the
                        // link would then be passed over. A branch without an upstream, or with
                        // one on another remote, is left as it is.
                        if (git_branch_upstream(up.out(), ref) == 0 &&
                            QString::fromUtf8(git_reference_shorthand(up)).startsWith(QLatin1String("origin/")))
                            if (!Check(git_branch_set_upstream(ref, nullptr), err)) return false;
                    }
                    // The names are copied first and the references removed afterwards, so the
                    // iterator does not walk a set that is shrinking. The copy is needed because
                    // each Ref frees its name at the end of the pass.
                    std::vector<QByteArray> names;
                    RefIter refs;
                    if (git_reference_iterator_glob_new(refs.out(), repo, "refs/remotes/origin/*") == 0) {
                        git_reference* r = nullptr;
                        while (git_reference_next(&r, refs) == 0) {
                            Ref ref(r);
                            names.push_back(QByteArray(git_reference_name(ref)));
                        }
                    }
                    for (const QByteArray& name : names) {
                        const int drc = git_reference_remove(repo, name.constData());
                        if (drc != 0 && drc != GIT_ENOTFOUND && !Check(drc, err)) return false;
                    }
                }
            }
            Config config;
            if (!Check(git_repository_config(config.out(), repo), err)) return false;
            // Runs for a new origin and an unchanged URL too. An entry that does not exist is no
            // error.
            int drc = git_config_delete_entry(config, "holvane.lastfetch");
            if (drc != 0 && drc != GIT_ENOTFOUND && !Check(drc, err)) return false;
            // A separate push URL takes precedence over the normal one, so if it stayed, pushes
            // would still go to the old address.
            drc = git_config_delete_entry(config, "remote.origin.pushurl");
            if (drc != 0 && drc != GIT_ENOTFOUND && !Check(drc, err)) return false;
            return true;
        },
        error);
}

// Merges a branch into the current one. A local branch wins over a remote-tracking one of the same
// name, and only "not found" leads to the second lookup; other errors are reported.
bool FWKGitService::mergeBranch(const QString& name, fw::Error* error) {
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE)
                return Fail(err, QStringLiteral("请先结束当前合并。"));
            if (!clean(repo, err)) return false;
            const QByteArray n = name.toUtf8();
            Ref ref;
            int rc = git_branch_lookup(ref.out(), repo, n.constData(), GIT_BRANCH_LOCAL);
            if (rc == GIT_ENOTFOUND) rc = git_branch_lookup(ref.out(), repo, n.constData(), GIT_BRANCH_REMOTE);
            if (!Check(rc, err)) return false;
            return mergeRef(ref, repo, err);
        },
        error);
}

// Looks up the current branch and hands both references to performMerge. It does not check for a
// clean work tree itself; mergeBranch does that before calling.
bool FWKGitService::mergeRef(git_reference* ref, git_repository* repo, fw::Error* error) {
    Ref head;
    if (!Check(git_repository_head(head.out(), repo), error)) return false;
    return performMerge(ref, head, repo, error);
}

// Brings ref into head in one of three ways: nothing to do, a fast-forward, or a real merge that
// is left open. True does not mean that the merge is finished or free of conflicts.
bool FWKGitService::performMerge(git_reference* ref, git_reference* head, git_repository* repo, fw::Error* error) {
    Object theirs;
    if (!Check(git_reference_peel(theirs.out(), ref, GIT_OBJECT_COMMIT), error)) return false;
    const git_oid* ours = git_reference_target(head);
    if (!ours) return Check(GIT_EUNBORNBRANCH, error);
    git_oid base;
    // Only the return code matters; base is not used. Unrelated histories stop here, before any
    // checkout, so the message can promise that the work files are unchanged.
    const int brc = git_merge_base(&base, repo, ours, git_object_id(theirs));
    if (brc == GIT_ENOTFOUND)
        return Fail(error, QStringLiteral("两边分别创建了 Git 历史，没有共同版本。建议选择“发布到新分支”，随后可在仓库网站比较两边内容；也可先克隆远端，再把项目源码导入克隆副本。当前工作文件保持原样。"));
    if (!Check(brc, error)) return false;
    Annotated annotated;
    if (!Check(git_annotated_commit_from_ref(annotated.out(), repo, ref), error)) return false;
    git_merge_analysis_t analysis;
    git_merge_preference_t preference;
    const git_annotated_commit* heads[1] = {annotated.get()};
    if (!Check(git_merge_analysis(&analysis, &preference, repo, heads, 1), error)) return false;
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return true;
    // analysis is a set of bits, and libgit2 sets the normal bit along with the fast-forward bit.
    // Testing fast-forward first avoids a merge where moving the branch is enough.
    if (analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) {
        // The branch moves only after the checkout succeeded. If HEAD is at A and the other branch
        // at A-B-C, the files become those of C and the branch then points at C, with no merge
        // commit.
        if (!Check(CheckoutTree(repo, theirs, GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING), error)) return false;
        Ref moved;
        return Check(git_reference_set_target(moved.out(), head, git_object_id(theirs), "Lumbra fast-forward"), error);
    }
    if (analysis & GIT_MERGE_ANALYSIS_NORMAL) {
        git_merge_options mergeOpts = GIT_MERGE_OPTIONS_INIT;
        git_checkout_options checkoutOpts = GIT_CHECKOUT_OPTIONS_INIT;
        // Allowing conflicts lets the checkout write conflicted files to the work tree for the
        // user instead of failing.
        checkoutOpts.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_ALLOW_CONFLICTS;
        // Writes the result to the index and the work files but makes no commit, and it succeeds
        // even with conflicts. The repository stays in the merge state, so branch(), mergeBranch()
        // and archive() refuse until the merge is committed or aborted.
        return Check(git_merge(repo, heads, 1, &mergeOpts, &checkoutOpts), error);
    }
    return Fail(error, QStringLiteral("此仓库状态需要先创建本地分支。"));
}

// Lists each conflicted path with the text of its three versions and a fingerprint of the work
// file. The caller passes that fingerprint back to resolve() as expected.
std::optional<QVariantList> FWKGitService::conflicts(fw::Error* error) {
    QVariantList out;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            Index index;
            if (!Check(git_repository_index(index.out(), repo), err)) return false;
            ConflictIter it;
            if (!Check(git_index_conflict_iterator_new(it.out(), index), err)) return false;
            const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
            while (git_index_conflict_next(&ancestor, &ours, &theirs, it) == 0) {
                // A side that deleted the file, or never had it, is null, so the path comes from
                // the first version that exists. If ours was deleted and theirs was edited, theirs
                // names the path.
                const git_index_entry* named = ours ? ours : theirs ? theirs : ancestor;
                const QString path = QString::fromUtf8(named ? named->path : "");
                const QString full = Safe(root_, path);
                out.append(QVariantMap{{"path", path},
                                       {"ours", SideText(repo, ours)},
                                       {"theirs", SideText(repo, theirs)},
                                       {"base", SideText(repo, ancestor)},
                                       {"oursDeleted", ours == nullptr},
                                       {"theirsDeleted", theirs == nullptr},
                                       {"fingerprint", full.isEmpty() ? QStringLiteral("missing") : FileDigest(full)}});
            }
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return out;
}

// Settles one conflict. choice is "manual" (uses text), "empty" or "ours", and any other value
// takes theirs. The content is worked out first, then the undo record is saved, then the work file
// is changed and the index last. The merge itself stays open, even after the last conflict.
bool FWKGitService::resolve(const QString& path, const QString& choice, const QString& text,
                            const QString& expected, fw::Error* error) {
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            const QString full = Safe(root_, path);
            if (full.isEmpty()) return Fail(err, QStringLiteral("无效冲突文件路径。"));
            // Compares with the fingerprint from conflicts() before anything is written, so an
            // edit made in the meantime is not overwritten.
            if (FileDigest(full) != expected)
                return Fail(err, QStringLiteral("文件在打开冲突预览后已变化，请重新查看冲突。"));
            Index index;
            if (!Check(git_repository_index(index.out(), repo), err)) return false;
            const QByteArray p = path.toUtf8();
            const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
            // Fails for a path that is not in conflict. The entries point into the index, so they
            // are used only before git_index_conflict_remove below.
            if (!Check(git_index_conflict_get(&ancestor, &ours, &theirs, index, p.constData()), err)) return false;
            bool deleting = false;
            QByteArray content;
            int permissions = 0644;
            if (choice == QLatin1String("manual")) {
                // An empty merge result wipes the file: it is written only
                // when the user chose an empty file explicitly ("empty").
                if (text.isEmpty()) return Fail(err, QStringLiteral("请填写合并后的源码。"));
                content = text.toUtf8();
            } else if (choice == QLatin1String("empty")) {
                content.clear();
            } else {
                const git_index_entry* side = choice == QLatin1String("ours") ? ours : theirs;
                if (!side) {
                    // The chosen side deleted the file, so taking that side means deleting it here
                    // too.
                    deleting = true;
                } else {
                    // Only regular files go on. A symlink's blob holds its target path, and
                    // writing that out as a file would replace the link with plain text.
                    if (side->mode != 0100644 && side->mode != 0100755)
                        return Fail(err, QStringLiteral("符号链接或子模块冲突请在其他 Git 客户端处理。"));
                    // Keeps the permission bits of the stored mode: 0100755 & 0777 gives 0755, so
                    // the chosen side's executable bit survives. Manual and empty results use
                    // 0644.
                    permissions = int(side->mode & 0777);
                    Blob blob;
                    if (!Check(git_blob_lookup(blob.out(), repo, &side->id), err)) return false;
                    content = QByteArray(static_cast<const char*>(git_blob_rawcontent(blob)),
                                         qsizetype(git_blob_rawsize(blob)));
                }
            }
            // The undo record of the resolution, in the single-file form.
            QVariantMap entry{{"path", path}, {"after", deleting ? QStringLiteral("missing") : Digest(&content)}};
            struct stat st {};
            const bool exists = ::stat(full.toUtf8().constData(), &st) == 0 && S_ISREG(st.st_mode);
            fw::Error readError;
            const QByteArray old = exists ? fw::Files::readFile(full, &readError, -1, true) : QByteArray();
            // An empty record would make undo write an empty file.
            if (readError)
                return Fail(err, QStringLiteral("无法读取“%1”的当前内容，未处理冲突。").arg(path));
            // exists tells an empty file from a missing one, since data is an empty string for
            // both. Base64 lets the record hold any bytes, also those that are not UTF-8.
            entry.insert("exists", exists ? 1 : 0);
            entry.insert("data", exists ? QString::fromLatin1(old.toBase64()) : QString());
            // 420 is 0644 in decimal, the mode noted when there was no file to read one from.
            entry.insert("mode", exists ? int(st.st_mode & 07777) : 420);
            // Saved before the work file is touched. If the record cannot be written, the file and
            // the conflict stay as they were.
            if (!WriteSideFile(entry, root_, kRecordFile, err)) return false;
            if (deleting) {
                // The file may already be gone from the work tree, which is the wanted result and
                // no error.
                if (fw::Files::exists(full) && ::unlink(full.toUtf8().constData()) != 0)
                    return fw::fail(err, fw::Files::kErrorDomain, errno, fw::ErrnoText(errno));
            } else {
                // The folder can be missing when the file was the last one in it and one side
                // deleted it.
                if (!fw::Files::createDirectories(QFileInfo(full).absolutePath(), err)) return false;
                if (!fw::Files::writeAtomically(full, content, err)) return false;
                ::chmod(full.toUtf8().constData(), mode_t(permissions));
            }
            // Drops the conflict entries for the path, then records the result as a normal entry
            // or as a removal. The work file has to be final by now, because git_index_add_bypath
            // reads its content from disk.
            int rc = git_index_conflict_remove(index, p.constData());
            if (rc != 0 && rc != GIT_ENOTFOUND && !Check(rc, err)) return false;
            rc = deleting ? git_index_remove_bypath(index, p.constData()) : git_index_add_bypath(index, p.constData());
            if (rc != 0 && rc != GIT_ENOTFOUND && !Check(rc, err)) return false;
            // The changes above exist only in memory until this write; without it the path would
            // still be in conflict the next time the index is read.
            return Check(git_index_write(index), err);
        },
        error);
}

// Goes back to HEAD after copying the work files into a new backup folder. The order is the
// protection: list, check the size, copy, and only then reset. Any failure up to the end of the
// copy leaves the work files unchanged.
bool FWKGitService::abortMerge(fw::Error* error) {
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            // Only a merge is accepted; a rebase or cherry-pick in progress is refused.
            if (git_repository_state(repo) != GIT_REPOSITORY_STATE_MERGE)
                return Fail(err, QStringLiteral("当前没有进行中的合并。"));
            std::vector<std::pair<QString, QString>> files;  // full path, relative path
            qint64 total = 0;
            // A folder that cannot be listed would be missing from the
            // backup the reset relies on: nothing is copied or reset then.
            const bool walked = fw::Files::walk(root_, [&](const fw::Files::WalkEntry& e) {
                const QString name = QFileInfo(e.relativePath).fileName();
                // Applies at any depth, so the .git entry of a nested repository and the app's own
                // .tessary- entries are left out of the copy and of the size.
                if (name == QLatin1String(".git") || name.startsWith(QLatin1String(".tessary-")))
                    return fw::Files::WalkAction::SkipChildren;
                if (e.isRegularFile) {
                    files.emplace_back(e.path, e.relativePath);
                    total += e.size;
                }
                return fw::Files::WalkAction::Continue;
            }, err);
            if (!walked) return false;
            // The limit is 200 x 1024 x 1024 bytes, and a total of exactly that still passes. It
            // is checked before the backup folder is created.
            if (total > 209715200) return Fail(err, QStringLiteral("中止前备份超过 200 MB，请先整理项目文件。"));
            // The UUID gives each abort its own folder, so an earlier backup is not overwritten.
            const QString backup = root_ + QLatin1Char('/') + kMergeBackupPrefix + fw::UUID::string();
            // A copy that could not be completed is no backup: it goes, and
            // the work files stay as they are.
            auto incomplete = [&backup] {
                fw::Files::removeRecursively(backup);
                return false;
            };
            if (!fw::Files::createDirectories(backup, err)) return incomplete();
            for (const auto& [full, rel] : files) {
                const QString target = backup + '/' + rel;
                if (!fw::Files::createDirectories(QFileInfo(target).absolutePath(), err)) return incomplete();
                // An empty file also gives empty bytes, so only readError shows that a read
                // failed.
                fw::Error readError;
                const QByteArray bytes = fw::Files::readFile(full, &readError);
                if (readError) {
                    fw::fail(err, readError);
                    return incomplete();
                }
                if (!fw::Files::writeAtomically(target, bytes, err)) return incomplete();
            }
            Object head;
            // From here on a failure returns plain false instead of incomplete(): the backup is
            // whole by now and must stay, as the reset may already have changed files.
            if (!Check(git_revparse_single(head.out(), repo, "HEAD^{commit}"), err)) return false;
            git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
            opts.checkout_strategy = GIT_CHECKOUT_FORCE;
            // Sets the index and the tracked files back to HEAD, which discards the conflicts and
            // the merged content. Untracked files are not removed, so the backup folder inside the
            // project survives.
            if (!Check(git_reset(repo, head, GIT_RESET_HARD, &opts), err)) return false;
            // Clears the merge state, so that git_repository_state reports none again and
            // switching, merging and archiving are no longer refused.
            if (!Check(git_repository_state_cleanup(repo), err)) return false;
            // The merge is over: backups of earlier aborts past their keeping
            // time go now.
            FWKPruneMergeBackups(root_, QDateTime::currentDateTimeUtc());
            return true;
        },
        error);
}

}  // namespace fwk
