/*
 * Takes pushArchive through its outcomes against a bare repository on disk, reached by a file URL.
 * The set-up commits a file, sets the remote, saves the push settings and confirms the target; the
 * test then upsets one condition at a time and compares the outcome text. All steps share the same
 * repositories and settings, so each starts from the state the one before it left.
 */
#include "GitTestSupport.h"

#include "App/Git/GitSupport.h"
#include "Platform/Foundation/Records.h"

using namespace fwk;
using namespace gittest;

namespace {

class UploadTest : public ProjectTest {
protected:
    void SetUp() override {
        ProjectTest::SetUp();
        FWKGitService::setLocalRemotesAllowedForTesting(true);
        initWith({{"a.m", "a\n"}});
        bare = remoteDir.path() + "/r.git";
        ASSERT_EQ(RunGit(remoteDir.path(), {"init", "-q", "--bare", "-b", "main", bare}).code, 0);
        url = "file://" + bare;
        ASSERT_TRUE(service.setRemote(url, nullptr));
        settings = {{"override", true}, {"push", true}, {"pushURL", url}, {"pushBranch", "main"}};
        ASSERT_TRUE(FWKGitPreferences::saveProject(settings, root, nullptr));
        // The confirmation belongs to this URL and branch together; saving another branch later
        // makes it void.
        FWKGitPreferences::confirmPushURL(url, "main", root);
    }
    QString head() { return GitOut(root, {"rev-parse", "HEAD"}); }
    // Plants a success, a failure of the given age and a failure dated now, in that order. The
    // first failure in the list decides: with 301 the upload goes ahead although the last entry is
    // recent, and with 299 the success in front does not lift the wait.
    void failedEventAgo(double seconds) {
        const QVariantList log{QVariantMap{{"status", "committed"}, {"push", "推送成功"}, {"date", git::Now()}},
                               QVariantMap{{"status", "committed"}, {"push", "failed"}, {"date", git::Now() - seconds}},
                               QVariantMap{{"status", "committed"}, {"push", "failed"}, {"date", git::Now()}}};
        ASSERT_TRUE(git::WriteJSON(log, path(".tessary-git-events.json"), nullptr));
    }
    QTemporaryDir remoteDir;
    QString bare, url;
    QVariantMap settings;
};

TEST_F(UploadTest, OutcomesInRuleOrder) {
    EXPECT_EQ(fw::Str(service.pushArchive(head(), false), "push"), "未推送：已进入后台，请手动推送");
    // A declined upload must not have created the branch in the bare repository.
    EXPECT_EQ(RunGit(bare, {"rev-parse", "-q", "--verify", "refs/heads/main"}).code == 0, false);

    const QString stale = head();
    write("b.m", "b");
    commitAll("moved on");
    EXPECT_EQ(fw::Str(service.pushArchive(stale, true), "push"), "未推送：当前分支已变化，请检查后手动推送");

    // Five minutes are 300 seconds, so 299 still falls inside the wait and 301 is past it.
    failedEventAgo(299);
    EXPECT_EQ(fw::Str(service.pushArchive(head(), true), "push"), "未推送：上次网络失败后冷却 5 分钟，请稍后手动推送");
    failedEventAgo(301);
    // Only the newest failure counts.
    QVariantMap outcome = service.pushArchive(head(), true);
    EXPECT_EQ(fw::Str(outcome, "push"), "推送成功") << fw::Str(outcome, "detail").toStdString();
    EXPECT_EQ(GitOut(bare, {"rev-parse", "main"}), head());

    // A rejected upload is a failure outcome with the reason.
    QTemporaryDir other;
    ASSERT_EQ(RunGit(other.path(), {"clone", "-q", url, "w"}).code, 0);
    Write(other.path() + "/w/c.m", "c");
    ASSERT_EQ(RunGit(other.path() + "/w", {"add", "-A"}).code, 0);
    ASSERT_EQ(RunGit(other.path() + "/w", {"commit", "-q", "-m", "other"}).code, 0);
    // The bare repository now holds a commit the project lacks, so the next upload is not a
    // fast-forward.
    ASSERT_EQ(RunGit(other.path() + "/w", {"push", "-q"}).code, 0);
    write("d.m", "d");
    commitAll("local");
    ASSERT_TRUE(QFile::remove(path(".tessary-git-events.json")));
    outcome = service.pushArchive(head(), true);
    EXPECT_EQ(fw::Str(outcome, "push"), "failed");
    EXPECT_TRUE(fw::Str(outcome, "detail").startsWith("远端有本机尚未合入的提交。"));

    // A changed target turns the upload off until confirmed again.
    QVariantMap moved = settings;
    moved.insert("pushBranch", "release");
    ASSERT_TRUE(FWKGitPreferences::saveProject(moved, root, nullptr));
    EXPECT_EQ(fw::Str(service.pushArchive(head(), true), "push"), "未启用自动推送，仅保留本地提交");
    FWKGitPreferences::confirmPushURL(url, "release", root);
    // Confirming gets past the previous refusal, but another rule still declines, with its own
    // text.
    EXPECT_EQ(fw::Str(service.pushArchive(head(), true), "push"), "未推送：仓库或分支已变化，请重新确认自动推送目标");
}

}  // namespace
