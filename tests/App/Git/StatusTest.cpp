/*
 * Exercises status, staging, commit, history and diff on a project repository. Most results are
 * read back through the maps and strings the service returns, while the index and the commits are
 * also checked with the git command line on the same root, so a wrong write cannot hide behind an
 * equally wrong read. Within a test the steps build on each other: a commit made halfway becomes
 * the baseline of the next status or diff, so moving a step changes the values expected after it.
 * Messages are compared word for word, so rewording one in the service means changing it here too.
 */
#include "GitTestSupport.h"

#include "Platform/Foundation/Records.h"

#include <unistd.h>

using namespace fwk;
using namespace gittest;

namespace {

class StatusTest : public ProjectTest {
protected:
    // An absent path gives an empty map, so a file missing from the status shows up as a failed
    // value check in the caller, not as an error here.
    QVariantMap entry(const FWKGitStatus& st, const QString& rel) {
        for (const QVariant& v : fw::Arr(st, "files"))
            if (fw::Str(v.toMap(), "path") == rel) return v.toMap();
        return {};
    }
    // Reads the index against HEAD, one line per path: status letter, tab, path. An empty string
    // means that nothing is staged, which is how the refusal tests see that the index was left
    // alone.
    QString staged() { return GitOut(root, {"diff", "--cached", "--name-status"}); }
};

TEST_F(StatusTest, FreshRepositoryAndSideFiles) {
    // No commit follows, so HEAD names a branch that does not exist yet. That is why the branch is
    // "main" below while the head id is empty.
    ASSERT_TRUE(service.initialize(nullptr));
    // With no patterns in this file, the absence of the state file from the status cannot come
    // from a .gitignore rule.
    write(".gitignore", "");
    write(".tessary-state.json", "{}");
    write("Tweak.x", "%hook");
    QTemporaryDir outside;
    Write(outside.path() + "/x/secret.m", "s");
    // The link leads to a directory outside the project. The prefix check on "linked" further down
    // covers both the link itself and anything reached through it, such as linked/secret.m.
    ASSERT_EQ(::symlink((outside.path() + "/x").toUtf8().constData(), path("linked").toUtf8().constData()), 0);
    fw::Error e;
    const auto st = service.status(&e);
    ASSERT_TRUE(st) << e.describe().toStdString();
    EXPECT_EQ(fw::Str(*st, "branch"), "main");
    EXPECT_EQ(fw::Str(*st, "head"), "");
    EXPECT_EQ(fw::Str(*st, "upstream"), "");
    EXPECT_EQ(fw::Int(*st, "ahead"), 0);
    EXPECT_EQ(fw::Int(*st, "behind"), 0);
    // Without an upstream the two zero counts above carry no information; this flag and the
    // "unknown" relation tell that case apart from a branch that is level with its upstream.
    EXPECT_FALSE(fw::Flag(*st, "comparisonKnown"));
    EXPECT_EQ(fw::Str(*st, "relation"), "unknown");
    EXPECT_EQ(fw::Str(*st, "remote"), "");
    EXPECT_EQ(fw::Str(*st, "pushTarget"), "main");
    EXPECT_EQ(fw::Str(*st, "authUsername"), "");
    EXPECT_FALSE(fw::Flag(*st, "merging"));
    // Pins the number of keys in the status map, so adding or dropping a key has to be matched
    // here.
    EXPECT_EQ(st->size(), 15);
    QStringList paths;
    for (const QVariant& v : fw::Arr(*st, "files")) paths << fw::Str(v.toMap(), "path");
    EXPECT_TRUE(paths.contains("Tweak.x"));
    EXPECT_FALSE(paths.contains(".tessary-state.json"));
    for (const QString& p : paths) EXPECT_FALSE(p.startsWith("linked")) << p.toStdString();
    const QVariantMap tweak = entry(*st, "Tweak.x");
    EXPECT_EQ(fw::Int(tweak, "status"), 128);
    EXPECT_TRUE(fw::Flag(tweak, "unstaged"));
    EXPECT_FALSE(fw::Flag(tweak, "staged"));
}

TEST_F(StatusTest, StagingDeletionsUnstagingAndRenames) {
    initWith({{"a.m", "one\n"}, {"b.m", "two\n"}, {"tool.sh", "#!/bin/sh\n"}});
    ::chmod(path("tool.sh").toUtf8().constData(), 0755);
    fw::Error e;
    // Puts the executable bit into HEAD, so that unstaging later has a 100755 mode to restore.
    ASSERT_TRUE(service.stage({"tool.sh"}, false, &e));
    commitAll("exec");
    ASSERT_TRUE(QFile::remove(path("a.m")));
    write("new.m", "new\n");
    write("b.m", "changed\n");
    ::chmod(path("tool.sh").toUtf8().constData(), 0644);
    write("tool.sh", "#!/bin/sh\necho\n");
    // One call takes a deletion, a new file and two modifications. a.m is no longer on disk, so
    // staging it has to record its removal instead of reading it.
    ASSERT_TRUE(service.stage({"a.m", "new.m", "b.m", "tool.sh"}, false, &e)) << e.describe().toStdString();
    EXPECT_EQ(staged(), "D\ta.m\nM\tb.m\nA\tnew.m\nM\ttool.sh");

    // With true the call unstages, setting each index entry back to what HEAD has: new.m drops out
    // because HEAD lacks it. gone.m exists nowhere and must not make the call fail. a.m is not
    // listed, so its deletion stays staged.
    ASSERT_TRUE(service.stage({"new.m", "b.m", "tool.sh", "gone.m"}, true, &e)) << e.describe().toStdString();
    EXPECT_EQ(staged(), "D\ta.m");
    // Unstaging touches the index only; the edited and new files keep their contents on disk.
    EXPECT_EQ(read("b.m"), "changed\n");
    EXPECT_TRUE(QFile::exists(path("new.m")));
    // The file on disk is 0644 by now, so a mode of 100755 in the index can only have come from
    // HEAD.
    EXPECT_TRUE(GitOut(root, {"ls-files", "-s", "tool.sh"}).startsWith("100755"));

    const auto st = service.status(&e);
    ASSERT_TRUE(st);
    EXPECT_TRUE(fw::Flag(entry(*st, "a.m"), "staged"));
    EXPECT_TRUE(fw::Flag(entry(*st, "b.m"), "unstaged"));

    // A rename the status detects reports the old path.
    commitAll("second");
    ASSERT_TRUE(QFile::rename(path("b.m"), path("c.m")));
    // Both names are staged, the old one as a removal and the new one as an addition; the pair is
    // what lets the status report a single rename, listed under the new path.
    ASSERT_TRUE(service.stage({"b.m", "c.m"}, false, &e));
    const auto renamed = service.status(&e);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(fw::Str(entry(*renamed, "c.m"), "oldPath"), "b.m");
    EXPECT_EQ(fw::Int(entry(*renamed, "c.m"), "status"), 8);
}

TEST_F(StatusTest, StageStopsAtTheFirstBadPathWithoutWriting) {
    initWith({{"a.m", "a"}});
    write("a.m", "changed");
    write("c.m", "c");
    write("build/out.o", "o");
    fw::Error e;
    // a.m is valid and comes before the bad path, yet the index stays empty: the list is staged as
    // a whole or not at all.
    EXPECT_FALSE(service.stage({"a.m", "../escape", "c.m"}, false, &e));
    EXPECT_EQ(e.message, "文件路径超出项目。");
    EXPECT_EQ(staged(), "");
    // The test writes no ignore rule itself, so the one that matches build/ has to be in place
    // once initWith returns.
    EXPECT_FALSE(service.stage({"a.m", "build/out.o"}, false, &e));
    EXPECT_EQ(e.message, "此文件匹配 .gitignore，请先调整忽略规则。");
    EXPECT_EQ(staged(), "");
    // A tracked file that matches the rules can still be staged.
    ASSERT_EQ(RunGit(root, {"add", "-f", "build/out.o"}).code, 0);
    commitAll("forced");
    // The content must differ from the commit just made, "o2" against "o", or there would be
    // nothing to stage.
    write("build/out.o", "o2");
    EXPECT_TRUE(service.stage({"build/out.o"}, false, &e)) << e.describe().toStdString();
}

TEST_F(StatusTest, CommitRules) {
    ASSERT_TRUE(service.initialize(nullptr));
    write("a.m", "a");
    fw::Error e;
    ASSERT_TRUE(service.stage({"a.m"}, false, &e));
    // Each row blanks one of message, name and e-mail. a.m is already staged, so the refusal
    // cannot be due to an empty index, and it must stay staged for the real commit below.
    const std::vector<std::array<QString, 3>> empty = {{"", "n", "e@x"}, {"m", "", "e@x"}, {"m", "n", ""}};
    for (const auto& c : empty) {
        EXPECT_TRUE(service.commit(c[0], c[1], c[2], &e).isEmpty());
        EXPECT_EQ(e.message, "请填写提交说明、作者名称和邮箱。");
    }
    // The trailing spaces and the line starting with # must survive, unlike in git's usual
    // clean-up of an edited message.
    const QString id = service.commit("first  \n\n# kept\n", "Ann", "ann@example.com", &e);
    ASSERT_EQ(id.size(), 40);
    EXPECT_EQ(GitOut(root, {"rev-parse", "refs/heads/main"}), id);
    EXPECT_EQ(GitOut(root, {"log", "-1", "--format=%an <%ae>|%cn"}), "Ann <ann@example.com>|Ann");
    // cat-file prints the headers, a blank line and then the message. Taking everything after the
    // first blank line keeps the one inside the message.
    EXPECT_EQ(GitOut(root, {"cat-file", "-p", "HEAD"}).section("\n\n", 1), "first  \n\n# kept");
    // The index now equals HEAD, so a second commit has nothing to record and is refused.
    EXPECT_TRUE(service.commit("again", "Ann", "ann@example.com", &e).isEmpty());
    EXPECT_EQ(e.message, "暂存区没有待提交的修改。");
}

TEST_F(StatusTest, HistoryIsCappedAndIncludesCheckpoints) {
    ASSERT_TRUE(service.initialize(nullptr));
    // 250 commits through fast-import, one second apart.
    QByteArray stream;
    for (int i = 1; i <= 250; ++i) {
        // No "from" line is needed: within one import each commit continues the branch tip. The
        // newline before EOF belongs to the data, which is why the messages read back as "c250\n".
        stream += "commit refs/heads/main\ncommitter T <t@x> " + QByteArray::number(1600000000 + i) +
                  " +0000\ndata <<EOF\nc" + QByteArray::number(i) + "\nEOF\n";
        stream += "M 644 inline f\ndata <<EOF\n" + QByteArray::number(i) + "\nEOF\n\n";
    }
    QProcess p;
    p.setWorkingDirectory(root);
    p.start("git", {"fast-import", "--quiet"});
    ASSERT_TRUE(p.waitForStarted());
    p.write(stream);
    // Closing the input marks the end of the stream; without it fast-import would keep waiting for
    // more commands.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    fw::Error e;
    const auto history = service.history(&e);
    ASSERT_TRUE(history) << e.describe().toStdString();
    // The newest 200 of 250 commits remain, newest first: c250 down to c51.
    ASSERT_EQ(history->size(), 200);
    EXPECT_EQ(fw::Str(history->first().toMap(), "message"), "c250\n");
    EXPECT_EQ(fw::Str(history->last().toMap(), "message"), "c51\n");
    EXPECT_EQ(fw::Int(history->first().toMap(), "date"), 1600000250);
    // The stream names only a committer, and fast-import then uses it as the author too.
    EXPECT_EQ(fw::Str(history->first().toMap(), "author"), "T");

    QTemporaryDir other;
    FWKGitService fresh(other.path());
    ASSERT_TRUE(fresh.initialize(nullptr));
    // A repository without commits is a success with an empty list, not an error.
    const auto none = fresh.history(&e);
    ASSERT_TRUE(none) << e.describe().toStdString();
    EXPECT_TRUE(none->isEmpty());
    Write(other.path() + "/a.m", "a");
    const auto id = fresh.checkpoint("Before file restore", &e);
    ASSERT_TRUE(id) << e.describe().toStdString();
    const auto withCheckpoint = fresh.history(&e);
    // Nothing was committed before, so the single entry must be the checkpoint.
    ASSERT_EQ(withCheckpoint->size(), 1);
    EXPECT_EQ(fw::Str(withCheckpoint->first().toMap(), "id"), *id);
}

TEST_F(StatusTest, PatchText) {
    ASSERT_TRUE(service.initialize(nullptr));
    write("a.m", "one\ntwo\n");
    fw::Error e;
    ASSERT_TRUE(service.stage({"a.m"}, false, &e));
    // Staged, without any commit: against the empty tree.
    auto text = service.diff("", "", true, &e);
    ASSERT_TRUE(text) << e.describe().toStdString();
    EXPECT_TRUE(text->contains("diff --git a/a.m b/a.m"));
    EXPECT_TRUE(text->contains("+one\n+two\n"));
    ASSERT_FALSE(service.commit("c", "A", "a@x", &e).isEmpty());

    write("untracked.txt", "x\ny\n");
    text = service.diff("untracked.txt", "", false, &e);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->startsWith("diff --git a/untracked.txt b/untracked.txt"));
    // An untracked file is shown as an addition against nothing: zero old lines, two new ones.
    EXPECT_TRUE(text->contains("@@ -0,0 +1,2 @@\n+x\n+y\n"));

    // 3 MiB of plain letters without a NUL byte, yet the diff must come out as binary.
    write("big.txt", QByteArray(3 * 1024 * 1024, 'a'));
    text = service.diff("big.txt", "", false, &e);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->contains("Binary files")) << text->toStdString().substr(0, 200);

    // The byte E9 followed by a newline is not valid UTF-8, so a fixed notice takes the place of
    // the patch.
    write("latin.m", "caf\xe9\n");
    text = service.diff("latin.m", "", false, &e);
    EXPECT_EQ(*text, "二进制文件差异");

    // A revision that does not exist is an error, not a diff against nothing.
    for (const QString& gone : {QString("0123456789abcdef0123456789abcdef01234567"), QString("no-such-branch")}) {
        // A fresh error for each round, so the message of the first cannot satisfy the second. The
        // cases are a well-formed id without an object and a name without a ref.
        fw::Error missing;
        EXPECT_FALSE(service.diff("a.m", gone, false, &missing).has_value()) << gone.toStdString();
        EXPECT_EQ(missing.message, QString("版本“%1”不存在，可能已被删除或改写。").arg(gone));
    }

    // Reverse: what bringing the revision back would change.
    write("a.m", "one\nthree\n");
    // HEAD has "two" and the working file "three"; a forward diff would remove "two", the reversed
    // one removes "three".
    text = service.patch("a.m", "HEAD", false, true, &e);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->contains("-three\n+two\n")) << text->toStdString();

    EXPECT_FALSE(service.diff("../x", "", false, &e));
    EXPECT_EQ(e.message, "无效文件路径。");
}

}  // namespace
