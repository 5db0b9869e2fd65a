/*
 * Runs the service's branch, merge, conflict, backup and remote operations on real repositories,
 * with plain git commands to prepare histories and check outcomes. The conflict tests share a
 * path: conflictOn builds two diverging branches, mergeBranch leaves the merge open, and
 * conflicts() hands out a fingerprint that resolve() compares with the file before it writes. From
 * there a test commits, undoes or aborts. Tests with unreadable files take permissions away
 * briefly and restore them before checking the results.
 */
#include "GitTestSupport.h"

#include "App/Git/GitSupport.h"
#include "App/Projects/ProjectFiles.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <unistd.h>

using namespace fwk;
using namespace gittest;

namespace {

class BranchesTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        FWKGitService::setLocalRemotesAllowedForTesting(true);
        // Three lines, so that two branches can rewrite the middle one and share the other two.
        initWith({{"a.m", "line1\nline2\nline3\n"}});
    }
    QString head() { return GitOut(root, {"rev-parse", "HEAD"}); }
    QString current() { return GitOut(root, {"symbolic-ref", "--short", "HEAD"}); }
    // Two branches that change the same line of a.m differently.
    void conflictOn(const QByteArray& ours, const QByteArray& theirs) {
        // "other" starts from main's current commit, which becomes the merge base. The helper ends
        // on main, so a test that merges "other" has ours on the HEAD side.
        ASSERT_EQ(RunGit(root, {"checkout", "-q", "-b", "other"}).code, 0);
        // A null array means that the other branch deletes the file. An empty but non-null one
        // would write an empty file instead.
        if (theirs.isNull()) {
            ASSERT_EQ(RunGit(root, {"rm", "-q", "a.m"}).code, 0);
        } else {
            write("a.m", theirs);
        }
        commitAll("theirs");
        ASSERT_EQ(RunGit(root, {"checkout", "-q", "main"}).code, 0);
        write("a.m", ours);
        commitAll("ours");
    }
};

TEST_F(BranchesTest, CreateSwitchDeleteRules) {
    fw::Error e;
    // Git does not allow two dots in a row in a ref name, since they denote a range.
    EXPECT_FALSE(service.branch("bad..name", "create", &e));
    EXPECT_EQ(e.message, "分支名称格式无效。");
    ASSERT_TRUE(service.branch("feature", "create", &e)) << e.describe().toStdString();
    // Creating a branch does not switch to it.
    EXPECT_EQ(current(), "main");
    EXPECT_FALSE(service.branch("feature", "create", &e));  // no overwrite

    // Even an untracked file counts as a modification and blocks the switch.
    write("untracked.m", "u");
    EXPECT_FALSE(service.branch("feature", "switch", &e));
    EXPECT_EQ(e.message, "工作区或暂存区有修改，请先提交后再切换、拉取或合并。");
    ASSERT_TRUE(QFile::remove(path("untracked.m")));
    // This file is untracked too, yet the switch goes ahead: the .tessary state file does not
    // count as the user's change.
    write(".tessary-state.json", "{}");
    ASSERT_TRUE(service.branch("feature", "switch", &e)) << e.describe().toStdString();
    EXPECT_EQ(current(), "feature");

    EXPECT_FALSE(service.branch("feature", "delete", &e));
    EXPECT_EQ(e.message, "当前分支正在使用，请切换后再删除。");
    write("f.m", "f");
    // Gives feature a commit that main lacks, which is the reason for the refused deletion below.
    commitAll("feature work");
    ASSERT_TRUE(service.branch("main", "switch", &e)) << e.describe().toStdString();
    // The switch updates the work tree too: f.m exists on feature alone.
    EXPECT_FALSE(QFile::exists(path("f.m")));
    EXPECT_FALSE(service.branch("feature", "delete", &e));
    EXPECT_EQ(e.message, "分支包含尚未合入当前分支的提交，请先合并并保留历史。");

    // A branch that is only behind HEAD goes.
    ASSERT_TRUE(service.branch("old", "create", &e));
    // The commit goes on main, so "old" stays one behind and holds nothing that HEAD cannot reach.
    write("m.m", "m");
    commitAll("main moves on");
    ASSERT_TRUE(service.branch("old", "delete", &e)) << e.describe().toStdString();
    // With --verify -q, rev-parse fails quietly when the ref does not exist.
    EXPECT_NE(RunGit(root, {"rev-parse", "--verify", "-q", "refs/heads/old"}).code, 0);
}

TEST_F(BranchesTest, MergesUpToDateFastForwardAndUnrelated) {
    fw::Error e;
    const QString start = head();
    ASSERT_TRUE(service.branch("ahead", "create", &e));
    // Both branches point at the same commit, so the merge succeeds without doing anything.
    ASSERT_TRUE(service.mergeBranch("ahead", &e));  // contained
    EXPECT_EQ(head(), start);
    ASSERT_EQ(RunGit(root, {"checkout", "-q", "ahead"}).code, 0);
    write("n.m", "n");
    const QString tip = commitAll("ahead");
    ASSERT_EQ(RunGit(root, {"checkout", "-q", "main"}).code, 0);
    ASSERT_TRUE(service.mergeBranch("ahead", &e)) << e.describe().toStdString();
    // HEAD is the very commit made on "ahead". A real merge would have given a new id, and the
    // count of merge commits below would be 1.
    EXPECT_EQ(head(), tip);
    EXPECT_EQ(read("n.m"), "n");
    EXPECT_EQ(GitOut(root, {"reflog", "-1", "--format=%gs", "refs/heads/main"}), "Lumbra fast-forward");
    EXPECT_EQ(GitOut(root, {"rev-list", "--count", "--merges", "HEAD"}), "0");

    // An orphan branch starts without a parent. Clearing the index and work tree keeps main's
    // files out of it, so the two histories share nothing and have no merge base.
    ASSERT_EQ(RunGit(root, {"checkout", "-q", "--orphan", "lonely"}).code, 0);
    ASSERT_EQ(RunGit(root, {"rm", "-rfq", "."}).code, 0);
    write("z.m", "z");
    commitAll("unrelated");
    ASSERT_EQ(RunGit(root, {"checkout", "-q", "main"}).code, 0);
    EXPECT_FALSE(service.mergeBranch("lonely", &e));
    EXPECT_TRUE(e.message.startsWith("两边分别创建了 Git 历史，没有共同版本。")) << e.message.toStdString();
}

TEST_F(BranchesTest, EmptyMergeResultOnlyWhenChosen) {
    conflictOn("line1\nOURS\nline3\n", "line1\nTHEIRS\nline3\n");
    fw::Error e;
    // A merge that stops at conflicts still returns true: it has been started, and the conflicts
    // are reported separately.
    ASSERT_TRUE(service.mergeBranch("other", &e)) << e.describe().toStdString();
    const QVariantMap c = service.conflicts(&e)->first().toMap();
    // "empty" states the wish for an empty file outright. The same result through "manual" with an
    // empty text is refused, as the next test shows.
    ASSERT_TRUE(service.resolve("a.m", "empty", {}, fw::Str(c, "fingerprint"), &e)) << e.describe().toStdString();
    EXPECT_EQ(read("a.m"), "");
    // Writing the file is not enough; the path's conflict entries must leave the index as well.
    EXPECT_TRUE(service.conflicts(&e)->isEmpty());
}

TEST_F(BranchesTest, ConflictListResolveCommitAndUndo) {
    conflictOn("line1\nOURS\nline3\n", "line1\nTHEIRS\nline3\n");
    fw::Error e;
    ASSERT_TRUE(service.mergeBranch("other", &e)) << e.describe().toStdString();
    auto st = service.status(&e);
    ASSERT_TRUE(st);
    EXPECT_TRUE(fw::Flag(*st, "merging"));
    EXPECT_TRUE(fw::Flag(fw::Arr(*st, "files")[0].toMap(), "conflict"));
    // An archive must not conclude a merge, even though its identity and message are valid here.
    EXPECT_FALSE(service.archive("x", false, "n", "n@x", &e));

    auto list = service.conflicts(&e);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1);
    const QVariantMap c = list->first().toMap();
    EXPECT_EQ(fw::Str(c, "path"), "a.m");
    // The three texts are the clean versions from each side and the common ancestor, while the
    // file on disk holds the markers.
    EXPECT_EQ(fw::Str(c, "ours"), "line1\nOURS\nline3\n");
    EXPECT_EQ(fw::Str(c, "theirs"), "line1\nTHEIRS\nline3\n");
    EXPECT_EQ(fw::Str(c, "base"), "line1\nline2\nline3\n");
    EXPECT_TRUE(read("a.m").contains("<<<<<<<"));
    // The fingerprint covers the work file with its markers, not either side, so an edit made
    // after the preview changes it.
    EXPECT_EQ(fw::Str(c, "fingerprint"), git::FileDigest(path("a.m")));

    // commit() reports failure as an empty id.
    EXPECT_TRUE(service.commit("merge", "A", "a@x", &e).isEmpty());
    EXPECT_EQ(e.message, "请先解决全部冲突。");
    // A null string stands for a text that was not given at all.
    EXPECT_FALSE(service.resolve("a.m", "manual", QString(), fw::Str(c, "fingerprint"), &e));
    EXPECT_EQ(e.message, "请填写合并后的源码。");
    // An empty text is refused like a missing one: it would wipe the file.
    EXPECT_FALSE(service.resolve("a.m", "manual", QStringLiteral(""), fw::Str(c, "fingerprint"), &e));
    EXPECT_EQ(e.message, "请填写合并后的源码。");
    EXPECT_TRUE(read("a.m").contains("<<<<<<<"));
    // The fingerprint is the valid one for a.m, so it is the path leading out of the project that
    // gets refused.
    EXPECT_FALSE(service.resolve("../a.m", "ours", {}, fw::Str(c, "fingerprint"), &e));
    EXPECT_EQ(e.message, "无效冲突文件路径。");

    const QByteArray withMarkers = read("a.m");
    // One more line changes the digest, and resolving now would overwrite an edit that the preview
    // never showed.
    write("a.m", withMarkers + "edit\n");
    EXPECT_FALSE(service.resolve("a.m", "ours", {}, fw::Str(c, "fingerprint"), &e));
    EXPECT_EQ(e.message, "文件在打开冲突预览后已变化，请重新查看冲突。");
    // With the original bytes back, the old fingerprint matches again, so the next resolve can
    // reuse it.
    write("a.m", withMarkers);

    ASSERT_TRUE(service.resolve("a.m", "ours", {}, fw::Str(c, "fingerprint"), &e)) << e.describe().toStdString();
    EXPECT_EQ(read("a.m"), "line1\nOURS\nline3\n");
    // The resolution can be undone: the markers come back.
    ASSERT_TRUE(service.undoRestore(&e)) << e.describe().toStdString();
    EXPECT_EQ(read("a.m"), withMarkers);
    write("a.m", "line1\nBOTH\nline3\n");
    // Editing the file and staging it is the other way to settle a conflict, without resolve().
    ASSERT_TRUE(service.stage({"a.m"}, false, &e));

    const QString id = service.commit("merge other", "A", "a@x", &e);
    ASSERT_FALSE(id.isEmpty()) << e.describe().toStdString();
    // rev-list --parents prints the commit followed by its parents, so three fields mean two
    // parents: a true merge commit.
    EXPECT_EQ(GitOut(root, {"rev-list", "--parents", "-n1", "HEAD"}).split(' ').size(), 3);
    EXPECT_EQ(GitOut(root, {"rev-parse", "HEAD^2"}), GitOut(root, {"rev-parse", "other"}));
    st = service.status(&e);
    EXPECT_FALSE(fw::Flag(*st, "merging"));
    EXPECT_FALSE(QFile::exists(path(".git/MERGE_HEAD")));
}

// A merge whose other side cannot be read is not concluded as a plain
// commit: that would drop the merged branch from the history and end the
// merge.
TEST_F(BranchesTest, ACommitThatCannotReadTheMergedSideFails) {
    conflictOn("line1\nOURS\nline3\n", "line1\nTHEIRS\nline3\n");
    fw::Error e;
    ASSERT_TRUE(service.mergeBranch("other", &e)) << e.describe().toStdString();
    write("a.m", "line1\nBOTH\nline3\n");
    ASSERT_TRUE(service.stage({"a.m"}, false, &e)) << e.describe().toStdString();
    const QString before = head();
    const QString mergeHead = path(".git/MERGE_HEAD");
    // Mode 0 leaves MERGE_HEAD in place but unreadable, so the merge is still visible while its
    // other parent cannot be learned.
    ASSERT_EQ(::chmod(mergeHead.toUtf8().constData(), 0), 0);
    // Declared outside the block so that it can be checked once the permissions are back.
    QString id;
    {
        FolderPermissionsHold hold;
        id = service.commit("merge other", "A", "a@x", &e);
    }
    ::chmod(mergeHead.toUtf8().constData(), 0644);
    EXPECT_TRUE(id.isEmpty()) << id.toStdString();
    EXPECT_TRUE(e.message.startsWith("无法读取合并信息")) << e.message.toStdString();
    // Neither HEAD nor the merge state has changed, which is what makes the second attempt
    // possible.
    EXPECT_EQ(head(), before);
    EXPECT_TRUE(fw::Flag(*service.status(&e), "merging"));
    // Readable again, the merge concludes with both parents.
    id = service.commit("merge other", "A", "a@x", &e);
    ASSERT_FALSE(id.isEmpty()) << e.describe().toStdString();
    EXPECT_EQ(GitOut(root, {"rev-parse", "HEAD^2"}), GitOut(root, {"rev-parse", "other"}));
}

// A conflicted file whose bytes cannot be read cannot be kept for undo:
// the resolution stops before it writes, instead of recording it empty.
TEST_F(BranchesTest, AResolutionThatCannotKeepTheFileFails) {
    conflictOn("line1\nOURS\nline3\n", "line1\nTHEIRS\nline3\n");
    fw::Error e;
    ASSERT_TRUE(service.mergeBranch("other", &e)) << e.describe().toStdString();
    // Taken while the file is still readable, to compare with after the refused resolution.
    const QByteArray withMarkers = read("a.m");
    ASSERT_EQ(::chmod(path("a.m").toUtf8().constData(), 0), 0);
    // Starts as true, so the check below passes only when resolve() itself has returned false.
    bool resolved = true;
    {
        FolderPermissionsHold hold;
        // The conflict is still listed although the file cannot be read. Passing on the
        // fingerprint given here means the refusal comes from keeping the content and not from a
        // stale preview.
        const auto list = service.conflicts(&e);
        ASSERT_TRUE(list && list->size() == 1) << e.describe().toStdString();
        resolved = service.resolve("a.m", "ours", {}, fw::Str(list->first().toMap(), "fingerprint"), &e);
    }
    ::chmod(path("a.m").toUtf8().constData(), 0644);
    EXPECT_FALSE(resolved);
    EXPECT_EQ(e.message, "无法读取“a.m”的当前内容，未处理冲突。");
    EXPECT_EQ(read("a.m"), withMarkers);
    // No undo record may remain, as a later undo would otherwise put back a wrong content.
    EXPECT_FALSE(QFile::exists(path(".tessary-git-restore.json")));
    EXPECT_EQ(service.conflicts(&e)->size(), 1);
}

TEST_F(BranchesTest, ResolveWithTheirDeletionAndAbort) {
    conflictOn("line1\nOURS\nline3\n", QByteArray());
    fw::Error e;
    ASSERT_TRUE(service.mergeBranch("other", &e)) << e.describe().toStdString();
    auto list = service.conflicts(&e);
    ASSERT_TRUE(list && list->size() == 1);
    const QVariantMap c = list->first().toMap();
    // The flag is needed because the text alone is ambiguous: a deleted side and an empty file
    // both give "".
    EXPECT_TRUE(fw::Flag(c, "theirsDeleted"));
    EXPECT_FALSE(fw::Flag(c, "oursDeleted"));
    EXPECT_EQ(fw::Str(c, "theirs"), "");
    // The content at this point is what both the undo and the abort's backup have to reproduce.
    const QByteArray before = read("a.m");
    ASSERT_TRUE(service.resolve("a.m", "theirs", {}, fw::Str(c, "fingerprint"), &e)) << e.describe().toStdString();
    EXPECT_FALSE(QFile::exists(path("a.m")));
    // Taking their side means a deletion, so the path must leave the index as well as the disk.
    EXPECT_EQ(GitOut(root, {"ls-files", "a.m"}), "");
    ASSERT_TRUE(service.undoRestore(&e));
    EXPECT_EQ(read("a.m"), before);

    // Abort keeps a copy of every work file, then returns to HEAD.
    write("notes.txt", "untracked notes");
    ASSERT_TRUE(service.abortMerge(&e)) << e.describe().toStdString();
    // main's own commit, "ours", is HEAD, so the abort gives back its text.
    EXPECT_EQ(read("a.m"), "line1\nOURS\nline3\n");
    EXPECT_EQ(read("notes.txt"), "untracked notes");
    // The backup's name starts with a dot, so QDir lists it only with the Hidden filter.
    const QStringList backups = QDir(root).entryList({".tessary-git-merge-backup-*"}, QDir::Dirs | QDir::Hidden);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(Read(path(backups[0] + "/a.m")), before);
    EXPECT_EQ(Read(path(backups[0] + "/notes.txt")), "untracked notes");
    EXPECT_FALSE(QFile::exists(path(backups[0] + "/.git")));
    EXPECT_FALSE(fw::Flag(*service.status(&e), "merging"));
    // With the merge gone there is nothing left to abort, and a second call must not reset the
    // work tree again.
    EXPECT_FALSE(service.abortMerge(&e));
    EXPECT_EQ(e.message, "当前没有进行中的合并。");
}

TEST_F(BranchesTest, AbortRefusesMoreThan200MB) {
    conflictOn("line1\nOURS\nline3\n", "line1\nTHEIRS\nline3\n");
    fw::Error e;
    ASSERT_TRUE(service.mergeBranch("other", &e));
    QFile big(path("big.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // 250 x 1024 x 1024 is 262,144,000 bytes, above 200 MB whether that is counted as 200,000,000
    // or as 209,715,200. Being sparse, the file takes up hardly any disk space.
    ASSERT_TRUE(big.resize(250LL * 1024 * 1024));  // sparse
    big.close();
    EXPECT_FALSE(service.abortMerge(&e));
    EXPECT_EQ(e.message, "中止前备份超过 200 MB，请先整理项目文件。");
    // The size is refused before a backup folder is left behind, and the merge stays open for
    // another try.
    EXPECT_TRUE(QDir(root).entryList({".tessary-git-merge-backup-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    EXPECT_TRUE(fw::Flag(*service.status(&e), "merging"));
}

// A folder the walk cannot list has files the backup would miss, and the
// reset would overwrite them: the abort stops before it copies anything.
TEST_F(BranchesTest, AbortStopsWhenAFolderCannotBeListed) {
    // Committed before the branches part, so both sides have the file and it plays no role in the
    // conflict.
    write("sub/b.m", "kept\n");
    commitAll("sub");
    conflictOn("line1\nOURS\nline3\n", "line1\nTHEIRS\nline3\n");
    fw::Error e;
    ASSERT_TRUE(service.mergeBranch("other", &e));
    // An uncommitted edit exists nowhere but in the work tree, so a reset without a backup would
    // lose it.
    write("sub/b.m", "edited during the merge\n");
    // Mode 0300 grants write and search but not read: sub/b.m can be opened by its name while a
    // listing of the folder fails.
    ASSERT_EQ(::chmod(path("sub").toUtf8().constData(), 0300), 0);  // reachable, not listable
    bool aborted = true;
    {
        FolderPermissionsHold hold;
        aborted = service.abortMerge(&e);
    }
    ::chmod(path("sub").toUtf8().constData(), 0755);
    EXPECT_FALSE(aborted);
    EXPECT_TRUE(e.message.startsWith("无法读取文件夹“sub”")) << e.message.toStdString();
    // The edit has survived and no partial backup was made, so the abort stopped before either
    // step.
    EXPECT_EQ(read("sub/b.m"), "edited during the merge\n");
    EXPECT_TRUE(QDir(root).entryList({".tessary-git-merge-backup-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    EXPECT_TRUE(fw::Flag(*service.status(&e), "merging"));
}

TEST_F(BranchesTest, RemoteTrackAndUpstream) {
    QTemporaryDir remoteDir;
    const QString bare = remoteDir.path() + "/r.git";
    ASSERT_EQ(RunGit(remoteDir.path(), {"init", "-q", "--bare", bare}).code, 0);
    fw::Error e;
    EXPECT_FALSE(service.setRemote("ftp://example.com/x", &e));
    EXPECT_TRUE(e.message.startsWith("请填写 HTTPS 仓库地址"));
    const QString url = "file://" + bare;
    ASSERT_TRUE(service.setRemote(url, &e)) << e.describe().toStdString();
    ASSERT_TRUE(service.network("push", "A", "a@x", &e)) << e.describe().toStdString();
    // Puts a second branch on the remote with plain git, so that there is one without a local
    // counterpart to track.
    ASSERT_EQ(RunGit(root, {"push", "-q", "origin", "main:feature"}).code, 0);
    ASSERT_TRUE(service.network("fetch", "A", "a@x", &e)) << e.describe().toStdString();

    // The name must carry its remote: "feature" alone is refused, although origin has a branch of
    // that name.
    EXPECT_FALSE(service.setUpstream("feature", &e));
    EXPECT_EQ(e.message, "请选择 origin 下的远端分支。");
    ASSERT_TRUE(service.branch("origin/feature", "track", &e)) << e.describe().toStdString();
    // Tracking creates the local branch and its upstream setting but leaves main checked out.
    EXPECT_EQ(current(), "main");
    EXPECT_EQ(GitOut(root, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
    // The local branch exists by now, and tracking does not overwrite it.
    EXPECT_FALSE(service.branch("origin/feature", "track", &e));
    auto bs = service.branches(&e);
    ASSERT_TRUE(bs);
    QStringList names;
    // Packs the flags into the name, "*" for remote and "!" for current, so that one comparison
    // covers them all; "main!" is the checked-out local branch.
    for (const QVariant& v : *bs) names << fw::Str(v.toMap(), "name") + (fw::Flag(v.toMap(), "remote") ? "*" : "") +
                                            (fw::Flag(v.toMap(), "current") ? "!" : "");
    // Sorted, so the test does not depend on the order in which branches are listed.
    names.sort();
    EXPECT_EQ(names, (QStringList{"feature", "main!", "origin/feature*", "origin/main*"}));

    // The same URL again keeps upstreams, forgets the fetch time and push URL.
    ASSERT_EQ(RunGit(root, {"config", "remote.origin.pushurl", "file:///elsewhere"}).code, 0);
    // A push URL left over from before would keep sending pushes to a place other than the address
    // just set.
    ASSERT_TRUE(service.setRemote(url, &e));
    EXPECT_EQ(GitOut(root, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
    // git config exits with an error when the key is not set, so a non-zero code means it has been
    // removed.
    EXPECT_NE(RunGit(root, {"config", "holvane.lastfetch"}).code, 0);
    EXPECT_NE(RunGit(root, {"config", "remote.origin.pushurl"}).code, 0);
    // Another URL forgets the old remote's state.
    ASSERT_TRUE(service.setRemote("file://" + remoteDir.path() + "/other.git", &e));
    EXPECT_NE(RunGit(root, {"rev-parse", "--abbrev-ref", "main@{upstream}"}).code, 0);
    // The remote-tracking refs described the old repository; kept, they would pass for branches of
    // the new one.
    EXPECT_EQ(GitOut(root, {"for-each-ref", "refs/remotes/origin/"}), "");
}

}  // namespace

// An aborted merge's backup is kept for seven days. Older ones go when a
// later merge ends (finished or aborted), never while a merge is under way;
// folders that only look like backups stay.
TEST_F(BranchesTest, MergeBackupsGoAfterSevenDaysButNeverDuringAMerge) {
    auto backups = [&] { return QDir(root).entryList({".tessary-git-merge-backup-*"}, QDir::Dirs | QDir::Hidden | QDir::System); };
    auto age = [&](const QString& name, const char* when) {
        // -h sets the time of a link itself and not of its target, which the linked look-alike
        // below depends on.
        ASSERT_EQ(QProcess::execute("touch", {"-h", "-d", when, path(name)}), 0);
    };
    conflictOn("line1\nOURS\nline3\n", "line1\nTHEIRS\nline3\n");
    fw::Error e;
    ASSERT_TRUE(service.mergeBranch("other", &e)) << e.describe().toStdString();
    ASSERT_TRUE(service.abortMerge(&e)) << e.describe().toStdString();
    ASSERT_EQ(backups().size(), 1);
    const QString first = backups()[0];
    // One day past the limit of seven, so this folder is due for removal as soon as no merge is
    // open.
    age(first, "8 days ago");
    // Look-alikes: not a UUID, and a link to a folder outside.
    QDir().mkpath(path(".tessary-git-merge-backup-notes"));
    age(".tessary-git-merge-backup-notes", "30 days ago");
    QTemporaryDir outside;
    fw::Files::writeAtomically(outside.filePath("keep.txt"), "outside");
    // The name has the full form of a real backup, with an upper-case UUID, so being a link is all
    // that sets it apart.
    const QString linked = ".tessary-git-merge-backup-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    ASSERT_TRUE(QFile::link(outside.path(), path(linked)));
    age(linked, "30 days ago");

    // A merge under way keeps every backup.
    ASSERT_EQ(RunGit(root, {"checkout", "-q", "other"}).code, 0);
    // Changes the same line again. The first merge was aborted, so main still lacks the other
    // branch and a new conflict arises.
    write("a.m", "line1\nTHEIRS AGAIN\nline3\n");
    commitAll("theirs again");
    ASSERT_EQ(RunGit(root, {"checkout", "-q", "main"}).code, 0);
    ASSERT_TRUE(service.mergeBranch("other", &e)) << e.describe().toStdString();
    ASSERT_TRUE(fw::Flag(*service.status(&e), "merging"));
    // Called directly and with the current time, it reports no removals although the first backup
    // is already old enough.
    EXPECT_EQ(fwk::FWKPruneMergeBackups(root, QDateTime::currentDateTimeUtc()), 0u);
    EXPECT_TRUE(backups().contains(first));

    // Finishing that merge removes the old backup and keeps the rest.
    write("a.m", "line1\nBOTH\nline3\n");
    // Staged with plain git; this clears the conflict entries that would make commit() refuse.
    ASSERT_EQ(RunGit(root, {"add", "a.m"}).code, 0);
    ASSERT_FALSE(service.commit("merged", "T", "t@example.com", &e).isEmpty()) << e.describe().toStdString();
    // Only an abort makes a backup, so this finished merge adds none and just the two look-alikes
    // are expected.
    QStringList left = backups(), kept{".tessary-git-merge-backup-notes", linked};
    left.sort();
    kept.sort();
    EXPECT_EQ(left, kept);
    // The file behind the link must survive: pruning neither follows the link nor empties its
    // target.
    EXPECT_TRUE(QFile::exists(outside.filePath("keep.txt")));
    // GitOut returns the text without its final newline, so the expected text has none although
    // the file was written with one.
    EXPECT_EQ(GitOut(root, {"show", "HEAD:a.m"}), "line1\nBOTH\nline3");
}
