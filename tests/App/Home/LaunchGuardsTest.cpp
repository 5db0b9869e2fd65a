// What the list does when its surroundings are not as the app left them:
// a data folder reached through a link, and a git the user runs in a
// terminal on the same project while the app archives it.

#include "HomeLaunchFixture.h"

#include "App/Git/FWKGitAutomation.h"
#include "App/Git/FWKGitPreferences.h"
#include "Platform/Foundation/Records.h"

#include <QDateTime>
#include <QFile>

namespace {

QString Git(const QString& root, const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.setWorkingDirectory(root);
    p.start("git", args);
    p.waitForFinished(30000);
    if (code) *code = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace

// FERNWICK_HOME names a link to the real data folder, as on systems whose
// home lies behind one.
class LinkedHome : public HomeLaunch {
protected:
    void SetUp() override {
        ASSERT_TRUE(linkParent.isValid());
        ASSERT_TRUE(QFile::link(outside.path(), link()));
        HomeLaunch::SetUp();
    }
    QString link() const { return linkParent.path() + "/data"; }
    QString homePath() const override { return link(); }
    QTemporaryDir linkParent;
};

TEST_F(LinkedHome, AProjectIsDeletedAndRestoredThroughALinkedDataFolder) {
    const QString root = projects() + "/Linked";
    QDir().mkpath(root);
    fw::Files::writeAtomically(root + "/Tweak.m", "int x;\n");
    list->reloadProjects();
    ASSERT_TRUE(reloaded(list, [&] { return list->recent.size() == 1; }));
    ASSERT_TRUE(list->tableView()->performRowAction({0, 0}, "删除"));
    ASSERT_TRUE(SpinUntil([&] { return presenter.topAlert(); }));
    ASSERT_TRUE(presenter.tap("删除"));
    ASSERT_TRUE(reloaded(list, [&] { return list->recent.isEmpty(); }));
    EXPECT_FALSE(QFile::exists(outside.path() + "/Documents/Projects/Linked"));
    const QStringList trashed =
        QDir(outside.path() + "/Documents/.TessaryTrash").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(trashed.size(), 1);
    EXPECT_TRUE(QFile::exists(outside.path() + "/Documents/.TessaryTrash/" + trashed[0] + "/Tweak.m"));
}

TEST_F(HomeLaunch, ATerminalCommitWaitingInItsEditorKeepsItsIndexWhileTheAppArchives) {
    const QString root = projects() + "/Shared";
    QDir().mkpath(root);
    fw::Files::writeAtomically(root + "/Tweak.m", "int x;\n");
    int code = -1;
    Git(root, {"init", "-q", "-b", "main"}, &code);
    ASSERT_EQ(code, 0);
    Git(root, {"-c", "user.name=T", "-c", "user.email=t@example.com", "add", "Tweak.m"});
    Git(root, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"}, &code);
    ASSERT_EQ(code, 0);

    // The user commits a change in a terminal ("commit -a" keeps the index
    // locked until the commit is made); the editor waits.
    fw::Files::writeAtomically(root + "/Tweak.m", "int y;\n");
    fw::Files::writeAtomically(root + "/Other.m", "int z;\n");
    const QString editing = outside.path() + "/editing", done = outside.path() + "/done";
    const QString editor = outside.path() + "/editor.sh";
    fw::Files::writeAtomically(editor, QString("#!/bin/sh\ntouch '%1'\nwhile [ ! -e '%2' ]; do sleep 0.05; done\n"
                                               "echo terminal > \"$1\"\n")
                                           .arg(editing, done)
                                           .toUtf8());
    QFile::setPermissions(editor, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess commit;
    commit.setWorkingDirectory(root);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GIT_EDITOR", editor);
    commit.setProcessEnvironment(env);
    commit.start("git", {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-a"});
    ASSERT_TRUE(SpinUntil([&] { return QFile::exists(editing); }, 20000));
    const QString lock = root + "/.git/index.lock";
    ASSERT_TRUE(QFile::exists(lock));
    // The editor has been open a while.
    {
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }

    // A successful build archives the project a second later.
    fwk::FWKGitPreferences::saveGlobal(
        {{"enabled", true}, {"afterBuild", true}, {"name", "Auto"}, {"email", "auto@example.com"}});
    auto& automation = fwk::FWKGitAutomation::shared();
    automation.entered();
    automation.buildStarted(root);
    automation.buildFinished(root, true);
    ASSERT_TRUE(SpinUntil([&] { return !fwk::FWKGitPreferences::records(root).isEmpty(); }, 20000));
    const QVariantMap event = fwk::FWKGitPreferences::records(root).last().toMap();
    EXPECT_NE(fw::Str(event, "status"), "committed") << "the archive must wait for the terminal's commit";
    EXPECT_TRUE(QFile::exists(lock));

    fw::Files::writeAtomically(done, "");
    ASSERT_TRUE(commit.waitForFinished(30000));
    EXPECT_EQ(commit.exitCode(), 0) << commit.readAllStandardError().toStdString();
    EXPECT_EQ(Git(root, {"log", "--format=%s"}), "terminal\nfirst");
    EXPECT_EQ(Git(root, {"show", "HEAD:Tweak.m"}), "int y;");
    Git(root, {"fsck", "--strict"}, &code);
    EXPECT_EQ(code, 0);
    // The index is the commit's, with the untracked file still untracked.
    EXPECT_EQ(Git(root, {"status", "--porcelain", "--untracked-files=no"}), "");
    EXPECT_EQ(Git(root, {"ls-files"}), "Tweak.m");
    EXPECT_FALSE(QFile::exists(lock));
    fwk::FWKGitPreferences::saveGlobal({});
}

// A file rewritten in place (a terminal's ">>", an editor saving over its
// file) touches no folder; the row's "最后保存" still follows it.
TEST_F(HomeLaunch, AFileRewrittenInPlaceMovesTheRowsLastSavedTime) {
    const QString root = projects() + "/InPlace";
    QDir().mkpath(root);
    const QString source = root + "/Tweak.m";
    fw::Files::writeAtomically(source, "int x;\n");
    auto setTime = [&](const QDateTime& when) {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
    };
    auto shown = [&] {
        const fw::ui::TableCell* cell = list->tableView()->lastCell({0, 0});
        return cell ? cell->accessibilityValue : QString();
    };
    const QDateTime first(QDate(2020, 1, 2), QTime(3, 4, 5));
    setTime(first);
    list->reloadProjects();
    ASSERT_TRUE(reloaded(list, [&] { return shown() == "最后保存 2020-01-02 03:04:05"; })) << shown().toStdString();

    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_GT(file.write("int y;\n"), 0);
    }
    const QDateTime later(QDate(2021, 6, 7), QTime(8, 9, 10));
    setTime(later);
    list->reloadProjects();
    EXPECT_TRUE(reloaded(list, [&] { return shown() == "最后保存 2021-06-07 08:09:10"; })) << shown().toStdString();
}

// A list reload removes merge backups older than seven days with the other
// leftovers, except in a project whose merge is still under way.
TEST_F(HomeLaunch, AReloadRemovesOldMergeBackupsButNotDuringAMerge) {
    const QString backupName = ".tessary-git-merge-backup-0D6C4E1A-3B8F-4C9E-9A1D-2F7E5B6C8D90";
    auto project = [&](const QString& name, bool merging) {
        const QString root = projects() + "/" + name;
        QDir().mkpath(root + "/" + backupName);
        fw::Files::writeAtomically(root + "/Tweak.m", "int x;\n");
        fw::Files::writeAtomically(root + "/" + backupName + "/Tweak.m", "int old;\n");
        if (merging) {
            QDir().mkpath(root + "/.git");
            fw::Files::writeAtomically(root + "/.git/MERGE_HEAD", "0123456789012345678901234567890123456789\n");
        }
        EXPECT_EQ(QProcess::execute("touch", {"-d", "8 days ago", root + "/" + backupName}), 0);
        return root;
    };
    const QString done = project("Done", false), merging = project("Merging", true);
    const QString fresh = projects() + "/Fresh";
    QDir().mkpath(fresh + "/" + backupName);
    list->reloadProjects();
    ASSERT_TRUE(reloaded(list, [&] { return !QFile::exists(done + "/" + backupName); }));
    EXPECT_TRUE(QFile::exists(merging + "/" + backupName + "/Tweak.m"));
    EXPECT_TRUE(QFile::exists(fresh + "/" + backupName));
    EXPECT_TRUE(QFile::exists(done + "/Tweak.m"));
}
