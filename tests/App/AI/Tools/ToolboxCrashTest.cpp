// A change set killed (SIGKILL) at every point between and inside its
// writes: each file is left either as before or as after, and once the
// session's toolbox runs again the backup record and the undo pointer agree
// with what is on disk.
#include "ToolboxTestSupport.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "Platform/Foundation/Files.h"

#include <QDirIterator>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace hvai;

class ToolboxCrashTest : public ToolboxFixture {
protected:
    // Runs the change set in a child process that kills itself at the
    // n-th point; true when the child died there (false: it finished).
    bool ApplyAndKill(int killAt, bool insideWrites) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int seen = 0;
            auto maybeDie = [&] {
                if (seen++ == killAt) ::raise(SIGKILL);
            };
            // Between writes: after each durable step. Inside writes: after a
            // file's or a record's new bytes are on disk and before they take
            // the name.
            if (insideWrites) fw::Files::setAtomicWriteHookForTesting([&](const QString&) { maybeDie(); });
            HVAIToolbox::setTransactionHookForTesting([&](int step) {
                if ((step < 0) == insideWrites) maybeDie();
            });
            HVAIToolbox box(root_, "project-1", "session-1");
            auto edits = box.patchEdits(QVariantList{
                QVariantMap{{"path", "Tweak.x"}, {"before", "%orig;"}, {"after", "%orig;\n    [self crashTest];"}},
                QVariantMap{{"path", "Sources/Util.m"}, {"before", "return 1;"}, {"after", "return 2;"}}});
            if (!edits) ::_exit(3);
            edits->append(HVAIFileEdit{{"path", "Sources/Added.m"}, {"before", ""}, {"after", "int added;\n"},
                                       {"hash", "missing"}, {"kind", "create"}, {"exists", false},
                                       {"afterExists", true}, {"line", qint64(1)}});
            ::_exit(box.applyEdits(*edits) ? 0 : 4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) return true;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return false;
    }
};

TEST_F(ToolboxCrashTest, EveryFileIsBeforeOrAfterAndTheRecordAgrees) {
    const QByteArray tweak0 = ReadFile(At("Tweak.x")), util0 = ReadFile(At("Sources/Util.m"));
    const QByteArray tweak1 = QByteArray(tweak0).replace("%orig;", "%orig;\n    [self crashTest];");
    const QByteArray util1 = QByteArray(util0).replace("return 1;", "return 2;");
    int runs = 0;
    for (bool inside : {false, true}) {
        for (int killAt = 0;; ++killAt) {
            SCOPED_TRACE((inside ? "inside write " : "after write ") + std::to_string(killAt));
            const bool killed = ApplyAndKill(killAt, inside);
            ++runs;
            const QByteArray tweak = ReadFile(At("Tweak.x")), util = ReadFile(At("Sources/Util.m")),
                             added = ReadFile(At("Sources/Added.m"));
            EXPECT_TRUE(tweak == tweak0 || tweak == tweak1);
            EXPECT_TRUE(util == util0 || util == util1);
            EXPECT_TRUE(added == "<missing>" || added == "int added;\n");

            // The next toolbox of the session settles the interrupted set.
            box_ = std::make_shared<HVAIToolbox>(root_, "project-1", "session-1");
            Outcome undone = Undo();
            const bool allAfter = ReadFile(At("Tweak.x")) == tweak0 && ReadFile(At("Sources/Util.m")) == util0 &&
                                  !QFile::exists(At("Sources/Added.m"));
            // Either the set had completed (undo then restores it) or it was
            // rolled back (nothing to undo); in both cases the files are back
            // at the start and git sees no change.
            EXPECT_TRUE(allAfter);
            // git sees no change, so no temporary file is left in the project either.
            EXPECT_TRUE(Status().isEmpty()) << Status().join(",").toStdString();
            if (!undone.result)
                EXPECT_TRUE(undone.error.message == "本会话暂无可撤回的代码修改" ||
                            undone.error.message == "上次修改已经撤回或需要检查恢复记录")
                    << undone.error.message.toStdString();
            // Every record is in a final state that matches the disk.
            QDirIterator records(box_->privateRoot() + "/Backups", {"*.json"}, QDir::Files);
            while (records.hasNext()) {
                const QString state = fw::Str(HVAIReadJSON(records.next())->toMap(), "state");
                EXPECT_TRUE(state == "rolledBack" || state == "undone") << state.toStdString();
            }
            // Start each run from a clean record folder.
            QDir(box_->privateRoot()).removeRecursively();
            if (!killed) break;
        }
    }
    // Six points between writes and six inside them, plus one full run each.
    EXPECT_EQ(runs, 14);
}
