// Status, staging, commits, history and patch text.

#include "App/Git/FWKGitPreferences.h"
#include "App/Git/FWKGitService.h"
#include "App/Git/GitSupport.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"

#include <cstring>
#include <vector>

namespace fwk {

using namespace git;

namespace {

// The upstream of a local branch, resolved from the configuration and the
// remote's fetch refspecs as the library does it. The library's own lookup
// leaks a regular-expression match block on every call in this version,
// and the status (which asks for the upstream) is read very often.
int Upstream(git::Ref* out, git_repository* repo, git_config* config, git_reference* branch) {
    const QString name = QString::fromUtf8(git_reference_shorthand(branch));
    // Both pointers will refer to memory owned by config, so config must stay open until the
    // function ends. git_config_get_string also wants a snapshot, not a live configuration, and
    // statusRecord passes one.
    const char* remote = nullptr;
    const char* merge = nullptr;
    const QByteArray remoteKey = ("branch." + name + ".remote").toUtf8();
    const QByteArray mergeKey = ("branch." + name + ".merge").toUtf8();
    // Both keys are needed for an upstream. The tests for empty text come last, since the pointers
    // are set only after both reads have succeeded.
    if (git_config_get_string(&remote, config, remoteKey.constData()) != 0 ||
        git_config_get_string(&merge, config, mergeKey.constData()) != 0 || !*remote || !*merge)
        return GIT_ENOTFOUND;
    // A remote of "." means that the branch tracks another local branch. merge is then already the
    // full reference name and needs no refspec.
    if (std::strcmp(remote, ".") == 0) return git_reference_lookup(out->out(), repo, merge);
    // The callback below is a plain function pointer and cannot capture, so the input and the
    // result travel through this struct.
    struct Search {
        const char* merge;
        QByteArray target;
    } search{merge, {}};
    const QByteArray fetchKey = ("remote." + QString::fromUtf8(remote) + ".fetch").toUtf8();
    git_config_get_multivar_foreach(
        config, fetchKey.constData(), nullptr,
        [](const git_config_entry* entry, void* payload) {
            auto* s = static_cast<Search*>(payload);
            git_refspec* spec = nullptr;
            // A value that cannot be parsed is skipped. Returning 0 continues with the next
            // refspec, while another value would end the search.
            if (git_refspec_parse(&spec, entry->value, 1) != 0) return 0;
            if (s->target.isEmpty() && git_refspec_src_matches(spec, s->merge)) {
                git::Buf buf;
                if (git_refspec_transform(&buf, spec, s->merge) == 0) s->target = buf.bytes();
            }
            git_refspec_free(spec);
            return 0;
        },
        &search);
    if (search.target.isEmpty()) return GIT_ENOTFOUND;
    // Fails too when the branch is configured but has not been fetched yet. The status then shows
    // no upstream.
    return git_reference_lookup(out->out(), repo, search.target.constData());
}

}  // namespace

std::optional<FWKGitStatus> FWKGitService::status(fw::Error* error) { return statusRecord(false, error); }

// Collects the changed files, the branch with its relation to the upstream, the remote settings
// and the repository state in one record. A missing upstream or configuration is not an error and
// leaves defaults; a failing file list is. With keepOutside, paths that Safe refuses stay in the
// list, while status drops them.
std::optional<FWKGitStatus> FWKGitService::statusRecord(bool keepOutside, fw::Error* error) {
    FWKGitStatus out;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            git_status_options opts = GIT_STATUS_OPTIONS_INIT;
            opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
            // With untracked directories walked, a new folder is listed file by file and not as
            // one entry. Renames are detected on both sides, which is what fills "oldPath" below.
            opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                         GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
            StatusList list;
            if (!Check(git_status_list_new(list.out(), repo, &opts), err)) return false;
            QVariantList files;
            const size_t count = git_status_list_entrycount(list);
            for (size_t i = 0; i < count; ++i) {
                const git_status_entry* e = git_status_byindex(list, i);
                // A file can differ both between HEAD and index and between index and working
                // tree. It is listed once, with the working tree side preferred for its name, as
                // that is the name on disk; the status bits still cover both sides.
                const git_diff_delta* change = e->index_to_workdir ? e->index_to_workdir : e->head_to_index;
                if (!change) continue;
                const char* p = change->new_file.path ? change->new_file.path : change->old_file.path;
                const QString path = QString::fromUtf8(p ? p : "");
                if (!keepOutside && Safe(root_, path).isEmpty()) continue;
                QString oldPath;
                if (change->status == GIT_DELTA_RENAMED && change->old_file.path)
                    oldPath = QString::fromUtf8(change->old_file.path);
                // The masks group the library's status flags: 0x1f holds the five index flags,
                // 0xf80 the five working tree flags from new to renamed, and 0x8000 the conflict
                // flag. A file staged and then edited again has 0x002 + 0x100 = 0x102, so it is
                // staged and unstaged at once.
                const unsigned bits = unsigned(e->status);
                files.append(QVariantMap{{"path", path},
                                         {"oldPath", oldPath},
                                         {"status", bits},
                                         {"staged", (bits & 0x1fu) != 0},
                                         {"unstaged", (bits & 0xf80u) != 0},
                                         {"conflict", (bits & 0x8000u) != 0}});
            }
            out.insert("files", files);

            git::Config config;
            // A snapshot gives the reads below one consistent state, and reading strings by
            // pointer requires one.
            const bool haveConfig = git_repository_config_snapshot(config.out(), repo) == 0;
            // These values remain when HEAD cannot be resolved, as in a repository without
            // commits: the branch reads "main" and the head is empty, whatever the unborn branch
            // is called.
            QString branch = QStringLiteral("main"), head, upstream;
            qint64 ahead = 0, behind = 0;
            QString relation = QStringLiteral("unknown");
            Ref headRef;
            if (git_repository_head(headRef.out(), repo) == 0 && git_reference_target(headRef)) {
                head = OID(git_reference_target(headRef));
                branch = QString::fromUtf8(git_reference_shorthand(headRef));
                Ref up;
                // A detached HEAD is not a branch and has no upstream, so the comparison is
                // skipped and the relation stays "unknown".
                if (haveConfig && git_reference_is_branch(headRef) && Upstream(&up, repo, config, headRef) == 0 &&
                    git_reference_target(up)) {
                    upstream = QString::fromUtf8(git_reference_shorthand(up));
                    size_t a = 0, b = 0;
                    // When the count fails, both numbers stay 0.
                    if (git_graph_ahead_behind(&a, &b, repo, git_reference_target(headRef),
                                               git_reference_target(up)) == 0) {
                        ahead = qint64(a);
                        behind = qint64(b);
                    }
                    git_oid base;
                    const int rc =
                        git_merge_base(&base, repo, git_reference_target(headRef), git_reference_target(up));
                    // GIT_ENOTFOUND means that the two histories share no commit. It is kept apart
                    // from other errors, which say nothing about the relation.
                    relation = rc == 0 ? QStringLiteral("related")
                               : rc == GIT_ENOTFOUND ? QStringLiteral("unrelated")
                                                     : QStringLiteral("unknown");
                }
            }
            out.insert("branch", branch);
            out.insert("head", head);
            out.insert("upstream", upstream);
            out.insert("ahead", ahead);
            out.insert("behind", behind);
            // Separates "0 ahead, 0 behind" with an upstream from the same zeros without one. It
            // depends on the upstream name alone.
            out.insert("comparisonKnown", !upstream.isEmpty());
            out.insert("relation", relation);

            // Read from the configuration: looking the remote up leaks a
            // regular-expression match block in this libgit2 on every call,
            // and the status is read very often.
            QString remoteURL, pushURL;
            if (haveConfig) {
                const char* value = nullptr;
                if (git_config_get_string(&value, config, "remote.origin.url") == 0) remoteURL = S(value);
                if (git_config_get_string(&value, config, "remote.origin.pushurl") == 0) pushURL = S(value);
                // Without a push URL of its own, origin is pushed to at its normal URL.
                // networkStep chooses in the same way.
                if (pushURL.isEmpty()) pushURL = remoteURL;
            }
            out.insert("remote", remoteURL);
            out.insert("pushURL", pushURL);
            const QString prefix = QStringLiteral("origin/");
            // The name on the remote that a push goes to: upstream "origin/feature/x" gives
            // "feature/x", and without an upstream it is the branch itself. For an upstream on
            // another remote the branch name is shown too, but push refuses that case.
            out.insert("pushTarget", upstream.startsWith(prefix) ? upstream.mid(prefix.size()) : branch);
            // Just the username goes into the record. The token from the same credential stays out
            // of it.
            out.insert("authUsername",
                       remoteURL.isEmpty() ? QString()
                                           : fw::Str(FWKGitPreferences::credential(remoteURL, root_), "username"));
            int64_t lastFetch = 0;
            // The time is written by fetchAndPull in seconds since the epoch. 0 means that no
            // fetch has been recorded.
            if (haveConfig && git_config_get_int64(&lastFetch, config, "holvane.lastfetch") != 0) lastFetch = 0;
            out.insert("lastFetch", qint64(lastFetch));
            const int state = git_repository_state(repo);
            out.insert("state", state);
            // True for a merge alone. Other unfinished operations, such as a rebase or
            // cherry-pick, can be seen in "state", and networkStep refuses to run during those as
            // well.
            out.insert("merging", state == GIT_REPOSITORY_STATE_MERGE);
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return out;
}

// Stages the paths, or with remove takes them back to what HEAD has. The changes are made in
// memory and written once after the loop, so an error on one path leaves the index file unchanged
// for the paths before it too.
bool FWKGitService::stage(const QStringList& paths, bool remove, fw::Error* error) {
    return withRepo(
        [&](git_repository* repo, fw::Error* err) {
            Index index;
            if (!Check(git_repository_index(index.out(), repo), err)) return false;
            for (const QString& path : paths) {
                const QString full = Safe(root_, path);
                if (full.isEmpty()) return Fail(err, QStringLiteral("文件路径超出项目。"));
                const QByteArray p = path.toUtf8();
                int ignored = 0;
                // An ignore rule matters only for files that Git does not track yet. A path
                // already in the index can be staged although a rule matches it.
                if (git_ignore_path_is_ignored(&ignored, repo, p.constData()) == 0 && ignored &&
                    !git_index_get_bypath(index, p.constData(), 0))
                    return Fail(err, QStringLiteral("此文件匹配 .gitignore，请先调整忽略规则。"));
                int rc = 0;
                if (remove) {
                    Object treeObj;
                    TreeEntry entry;
                    // Unstaging depends on HEAD. If HEAD has no such path, or there is no commit
                    // yet, the file was new and its entry is simply dropped; the file on disk
                    // stays.
                    if (git_revparse_single(treeObj.out(), repo, "HEAD^{tree}") != 0 ||
                        git_tree_entry_bypath(entry.out(), reinterpret_cast<git_tree*>(treeObj.get()),
                                              p.constData()) != 0) {
                        rc = git_index_remove_bypath(index, p.constData());
                    } else {
                        // Puts the HEAD version back as the entry. Its size and time fields stay
                        // zero, so Git does not take it for a match of the working file and
                        // compares the content instead.
                        git_index_entry e{};
                        e.path = p.constData();
                        e.mode = git_tree_entry_filemode(entry);
                        git_oid_cpy(&e.id, git_tree_entry_id(entry));
                        rc = git_index_add(index, &e);
                    }
                } else if (fw::Files::exists(full)) {
                    // Adding the file also clears its conflict entries, so this is how a resolved
                    // file gets marked as such.
                    rc = git_index_add_bypath(index, p.constData());
                } else {
                    // The file is gone from disk, so staging it means recording the deletion.
                    rc = git_index_remove_bypath(index, p.constData());
                }
                // A path that is not in the index already has the wanted state, so removing it
                // again is no error.
                if (rc == GIT_ENOTFOUND) rc = 0;
                if (!Check(rc, err)) return false;
            }
            return Check(git_index_write(index), err);
        },
        error);
}

// Commits the index, not the working tree, and returns the new id, or an empty string after an
// error. The parents are HEAD first and then, during a merge, the commits named in MERGE_HEAD.
QString FWKGitService::commit(const QString& message, const QString& name, const QString& email,
                              fw::Error* error) {
    if (message.isEmpty() || name.isEmpty() || email.isEmpty()) {
        Fail(error, QStringLiteral("请填写提交说明、作者名称和邮箱。"));
        return {};
    }
    QString result;
    withRepo(
        [&](git_repository* repo, fw::Error* err) {
            Index index;
            if (!Check(git_repository_index(index.out(), repo), err)) return false;
            // A tree cannot be written from an index with conflicts. Testing first gives a message
            // the user can act on.
            if (git_index_has_conflicts(index)) return Fail(err, QStringLiteral("请先解决全部冲突。"));
            git_oid treeID;
            if (!Check(git_index_write_tree(&treeID, index), err)) return false;
            Tree tree;
            if (!Check(git_tree_lookup(tree.out(), repo, &treeID), err)) return false;
            std::vector<std::unique_ptr<Commit>> parents;
            Ref head;
            // In a repository without commits there is no head to read. parents stays empty and
            // the result is a root commit.
            if (git_repository_head(head.out(), repo) == 0 && git_reference_target(head)) {
                auto c = std::make_unique<Commit>();
                if (!Check(git_commit_lookup(c->out(), repo, git_reference_target(head)), err)) return false;
                parents.push_back(std::move(c));
            }
            // Kept in a variable because the cleanup after the commit ends the merge state, and
            // the value is needed once more after that.
            const bool merging = git_repository_state(repo) == GIT_REPOSITORY_STATE_MERGE;
            if (merging) {
                const QString mergeHead = QString::fromUtf8(git_repository_path(repo)) + QStringLiteral("MERGE_HEAD");
                // Without the merged side the commit would be a plain one
                // and the cleanup below would end the merge.
                fw::Error readError;
                const QByteArray bytes = fw::Files::readFile(mergeHead, &readError, -1, true);
                if (readError)
                    return Fail(err, QStringLiteral("无法读取合并信息（MERGE_HEAD），未提交：") + readError.message);
                QString text;
                Utf8(bytes, &text);
                // The file has one commit id per line, and a merge of several branches has
                // several. The empty piece after the last line break is skipped.
                for (const QString& line : text.split('\n')) {
                    const QString id = line.trimmed();
                    if (id.isEmpty()) continue;
                    git_oid oid;
                    if (!Check(git_oid_fromstr(&oid, id.toLatin1().constData()), err)) return false;
                    auto c = std::make_unique<Commit>();
                    if (!Check(git_commit_lookup(c->out(), repo, &oid), err)) return false;
                    parents.push_back(std::move(c));
                }
            } else if (!parents.empty() && git_oid_equal(&treeID, git_commit_tree_id(*parents.front()))) {
                // Reached only outside a merge and with a parent. A merge may end with the same
                // tree as HEAD and still has to be committed to join the histories, and the first
                // commit has nothing to compare with.
                return Fail(err, QStringLiteral("暂存区没有待提交的修改。"));
            }
            Signature sig;
            if (!Check(git_signature_now(sig.out(), name.toUtf8().constData(), email.toUtf8().constData()), err))
                return false;
            // raw has 16 slots, so HEAD and up to 15 merged commits fit. The test must stay before
            // the copy loop, which would write past the array otherwise.
            if (parents.size() > 16) return Fail(err, QStringLiteral("合并父提交数量超出当前支持范围。"));
            const git_commit* raw[16];
            for (size_t i = 0; i < parents.size(); ++i) raw[i] = parents[i]->get();
            git_oid id;
            // Passing "HEAD" moves the current branch to the new commit. The library accepts this
            // only if the first parent is the branch's tip, which is why HEAD was added first.
            if (!Check(git_commit_create(&id, repo, "HEAD", sig, sig, nullptr, message.toUtf8().constData(), tree,
                                         parents.size(), raw),
                       err))
                return false;
            // Removes MERGE_HEAD and the related files, which ends the merge. It has to follow the
            // successful commit, as an earlier cleanup would lose the second parent if the commit
            // failed.
            git_repository_state_cleanup(repo);
            result = OID(&id);
            if (merging) FWKPruneMergeBackups(root_, QDateTime::currentDateTimeUtc());
            return true;
        },
        error);
    // result is set only once the commit exists, so it serves as the sign of success here and for
    // the caller.
    if (!result.isEmpty()) NoteProjectUsed(root_);
    return result;
}

// Lists commits reachable from HEAD together with the checkpoint commits, children before their
// parents. The list can therefore contain entries that are not on the current branch.
std::optional<QVariantList> FWKGitService::history(fw::Error* error) {
    QVariantList out;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            Walk walk;
            if (!Check(git_revwalk_new(walk.out(), repo), err)) return false;
            git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
            // An unborn HEAD starts an empty walk (this library reports it
            // as a plain failure from the push).
            const int rc = git_repository_head_unborn(repo) == 1 ? 0 : git_revwalk_push_head(walk);
            // A missing HEAD commit is not an error, because checkpoints may still be listed.
            // Without those either, the result is an empty list and not nullopt.
            if (rc != 0 && rc != GIT_EUNBORNBRANCH && rc != GIT_ENOTFOUND && !Check(rc, err)) return false;
            git_revwalk_push_glob(walk, "refs/holvane/checkpoints/*");
            git_oid oid;
            // The limit counts listed commits. One that cannot be loaded is skipped and takes no
            // place among the 200.
            while (out.size() < 200 && git_revwalk_next(&oid, walk) == 0) {
                Commit c;
                if (git_commit_lookup(c.out(), repo, &oid) != 0) continue;
                const git_signature* author = git_commit_author(c);
                out.append(QVariantMap{{"id", OID(&oid)},
                                       {"message", S(git_commit_message(c))},
                                       {"author", author ? S(author->name) : QString()},
                                       {"date", qint64(git_commit_time(c))}});
            }
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return out;
}

// Produces the text for the diff view and the restore previews. An empty path covers the whole
// tree and an empty revision means HEAD; staged compares with the index instead of the working
// files, and reverse swaps the two sides.
std::optional<QString> FWKGitService::patch(const QString& path, const QString& revision, bool staged,
                                            bool reverse, fw::Error* error) {
    QString out;
    const bool ok = withRepo(
        [&](git_repository* repo, fw::Error* err) {
            git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
            // Without the content flag an untracked file would be named in the patch but its lines
            // would be missing.
            opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
            if (reverse) opts.flags |= GIT_DIFF_REVERSE;
            opts.context_lines = 3;
            // Files above 2097152 bytes (2 MB) are treated as binary by the library, so their
            // lines do not go into the patch text.
            opts.max_size = 2097152;
            // opts only points to these two variables. They are declared outside the block below
            // so that they still exist when the diff is made.
            QByteArray spec;
            char* specs[1] = {nullptr};
            if (!path.isEmpty()) {
                if (Safe(root_, path).isEmpty()) return Fail(err, QStringLiteral("无效文件路径。"));
                spec = path.toUtf8();
                specs[0] = spec.data();
                opts.pathspec.strings = specs;
                opts.pathspec.count = 1;
                // Takes the path literally. Otherwise a name such as "a[1].txt" would be read as a
                // pattern and could match other files or none.
                opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
            }
            const QByteArray rev = ((revision.isEmpty() ? QStringLiteral("HEAD") : revision) +
                                    QStringLiteral("^{tree}"))
                                       .toUtf8();
            Object treeObj;
            const int rc = git_revparse_single(treeObj.out(), repo, rev.constData());
            // Only the HEAD of a repository without commits is the empty
            // tree; a named revision that is gone is an error, not a diff
            // of every file.
            if (rc != 0 && !revision.isEmpty())
                return Fail(err, QStringLiteral("版本“%1”不存在，可能已被删除或改写。").arg(revision));
            if (rc != 0 && rc != GIT_EUNBORNBRANCH && rc != GIT_ENOTFOUND && !Check(rc, err)) return false;
            // The library reads a null tree as an empty one, so before the first commit the files
            // show up as added.
            git_tree* tree = rc == 0 ? reinterpret_cast<git_tree*>(treeObj.get()) : nullptr;
            Diff diff;
            // The null index stands for the repository's own. The working tree variant also takes
            // the index into account, so a file that is staged but not committed appears in the
            // diff as well.
            const int drc = staged ? git_diff_tree_to_index(diff.out(), repo, tree, nullptr, &opts)
                                   : git_diff_tree_to_workdir_with_index(diff.out(), repo, tree, &opts);
            if (!Check(drc, err)) return false;
            Buf buf;
            if (!Check(git_diff_to_buf(&buf, diff, GIT_DIFF_FORMAT_PATCH), err)) return false;
            // The patch is converted as a whole. When Utf8 refuses it, the complete text is
            // replaced by a fixed notice and not just the part that failed.
            if (!Utf8(buf.bytes(), &out)) out = QStringLiteral("二进制文件差异");
            return true;
        },
        error);
    if (!ok) return std::nullopt;
    return out;
}

// The forward direction, from the revision to the current state. The restore previews call patch
// themselves because they need the opposite one.
std::optional<QString> FWKGitService::diff(const QString& path, const QString& revision, bool staged,
                                           fw::Error* error) {
    return patch(path, revision, staged, false, error);
}

}  // namespace fwk
