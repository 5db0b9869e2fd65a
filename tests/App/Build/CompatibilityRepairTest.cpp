// Writing repair plans into project folders whole or not at all, undoing
// the last one byte for byte, and the repair history.
#include "App/Build/CompatibilityPlan.h"
#include "App/Build/CompatibilityRepair.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"

#include "RepairTestSupport.h"

#include <sys/time.h>
#include <utime.h>

using namespace fw::build;
using namespace buildtest;

namespace {

// Builds a plan entry by hand, so the tests of writing and undoing can use any text without a
// matching rule or diagnostic. The edit carries only an ID, and by default the entry depends on no
// other file.
QVariantMap entry(const QString& file, const QString& before, const QString& after, const QVariantMap& pre = {}) {
    return {{"file", file}, {"before", before}, {"after", after}, {"edits", QVariantList{QVariantMap{{"id", "X:" + file + ":0"}}}},
            {"preconditions", pre}};
}

// Follows the marker to the record: .tessary-repair-last holds the ID that names the JSON file in
// the history folder. An absent or empty record gives an empty map, so checks on its fields fail
// instead of crashing.
QVariantMap history(const QString& root) {
    const QString id = QString::fromUtf8(readFile(root + "/.tessary-repair-last"));
    return readFile(root + "/.tessary-repair-history/" + id + ".json").isEmpty()
               ? QVariantMap()
               : fw::JSON::read(readFile(root + "/.tessary-repair-history/" + id + ".json")).toMap();
}

// Sets access and modification time alike and cuts fractions of a second, so callers should stay
// well clear of the moment they compare with.
void setModified(const QString& path, double seconds) {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(seconds);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(utimes(path.toUtf8().constData(), times), 0);
}

// The hook is global to the process. Clearing it in a destructor also covers a test that an ASSERT
// ends early; otherwise the writes of later tests would go on failing.
struct HookGuard {
    ~HookGuard() { fw::Files::setAtomicWriteHookForTesting(nullptr); }
};

}  // namespace

TEST(CompatibilityRepair, ApplyThenUndoRestoresEveryByte) {
    RepairProject p;
    // The CRLF and the three-byte character would reveal any newline conversion or re-encoding on
    // the way to disk and back.
    const QByteArray a = "__weak typeof(a) x = a;\r\n\xe4\xb8\xad\n", b = "  int x = 1\n";
    p.write("A.mm", a);
    p.write("Sub/B.m", b);
    const QVariantMap fix = p.fixit("Sub/B.m", 1, 12, 12, ";", "B.m:1:12: error: expected ';' at end of declaration");
    const QVariantList diagnostics = {p.diagnostic("A.mm", 1, "expected unqualified-id"),
                                      p.diagnostic("Sub/B.m", 1, "x", 12, {fix})};
    const QVariantList plan = FWKCompatibilityPlan(p.root, diagnostics);
    ASSERT_EQ(plan.size(), 2);
    fw::Error error;
    // The context has to be recorded before the plan is applied, since applying creates the
    // history record that takes in these diagnostics and the log.
    ASSERT_TRUE(FWKRecordRepairContext(p.root, diagnostics, "the log", &error)) << error.describe().toStdString();
    ASSERT_TRUE(FWKApplyCompatibilityPlan(p.root, plan, &error)) << error.describe().toStdString();
    EXPECT_EQ(p.read("A.mm"), "__weak __typeof__(a) x = a;\r\n\xe4\xb8\xad\n");
    EXPECT_EQ(p.read("Sub/B.m"), "  int x = 1;\n");

    const QString id = QString::fromUtf8(p.read(".tessary-repair-last"));
    // Both markers hold the same ID, an uppercase UUID of 36 characters. The pending one goes away
    // after a rebuild, while the other keeps pointing to the latest record.
    EXPECT_EQ(p.read(".tessary-repair-pending"), id.toUtf8());
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    QVariantMap record = history(p.root);
    EXPECT_EQ(record["id"], id);
    EXPECT_EQ(record["state"], "awaiting-rebuild");
    EXPECT_EQ(record["changes"].toList().size(), 2);
    EXPECT_EQ(record["beforeDiagnostics"].toMap()["log"], "the log");
    EXPECT_EQ(record["beforeDiagnostics"].toMap()["diagnostics"].toList().size(), 2);

    ASSERT_TRUE(FWKUndoCompatibilityRepair(p.root, &error)) << error.describe().toStdString();
    EXPECT_EQ(p.read("A.mm"), a);
    EXPECT_EQ(p.read("Sub/B.m"), b);
    // A successful undo uses up the backup, which is why the second attempt below finds nothing to
    // undo. The history record stays and only changes its state.
    EXPECT_FALSE(QFile::exists(p.root + "/.tessary-repair-backup.json"));
    record = history(p.root);
    EXPECT_EQ(record["state"], "undone");
    EXPECT_GT(record["undoneAt"].toDouble(), 0);
    EXPECT_TRUE(QFile::exists(p.root + "/.tessary-repair-pending")) << "the markers stay";

    EXPECT_FALSE(FWKUndoCompatibilityRepair(p.root, &error));
    EXPECT_EQ(error.domain, "CompatibilityRepair");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.message, "暂无上次修复备份。");
}

// All checks have to pass before the first write. That includes the backup, because overwriting it
// for a plan that is then refused would cost the user the undo of the previous repair.
TEST(CompatibilityRepair, RefusalsWriteNothing) {
    RepairProject p;
    p.write("a.m", "one\n");
    p.write("b.m", "two\n");
    p.write("h.h", "header\n");
    const QByteArray oldBackup = "[{\"file\":\"a.m\",\"before\":\"x\",\"after\":\"one\\n\"}]";
    p.write(".tessary-repair-backup.json", oldBackup, false);
    struct Case { const char* name; QVariantList plan; const char* message; };
    // In the two-file cases the first entry is valid and the second is not, so code that wrote
    // each file as soon as it was checked would leave "ONE" in a.m. The last case has a valid
    // entry whose dependency h.h reads "header" on disk instead of "old header".
    const Case cases[] = {
        {"empty plan", {}, "没有可应用的修复。"},
        {"second file edited after planning", {entry("a.m", "one\n", "ONE\n"), entry("b.m", "two (old)\n", "TWO\n")},
         "文件已改变或路径无效，请重新构建后生成修复预览。"},
        {"file outside the project", {entry("a.m", "one\n", "ONE\n"), entry("../b.m", "two\n", "TWO\n")},
         "文件已改变或路径无效，请重新构建后生成修复预览。"},
        {"dependency changed", {entry("a.m", "one\n", "ONE\n", {{"h.h", "old header\n"}})},
         "相关源码或依赖已改变，请重新构建后生成修复。"},
    };
    for (const Case& c : cases) {
        fw::Error error;
        EXPECT_FALSE(FWKApplyCompatibilityPlan(p.root, c.plan, &error)) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
        EXPECT_EQ(p.read("a.m"), "one\n") << c.name;
        EXPECT_EQ(p.read("b.m"), "two\n") << c.name;
        EXPECT_EQ(p.read(".tessary-repair-backup.json"), oldBackup) << c.name << ": the earlier backup is intact";
        EXPECT_FALSE(QFile::exists(p.root + "/.tessary-repair-history")) << c.name;
    }
}

// By the time the third write fails, two files already hold their new text, so they must be put
// back and the backup made for this attempt removed.
TEST(CompatibilityRepair, AFailedWriteTakesBackTheFilesAlreadyWritten) {
    RepairProject p;
    p.write("a/1.m", "one\n");
    p.write("b/2.m", "two\n");
    p.write("c/3.m", "three\n");
    HookGuard guard;
    // The third file's temporary copy vanishes before its rename.
    fw::Files::setAtomicWriteHookForTesting([](const QString& temp) {
        // The temporary copy lies in its target's folder, so the path tells which file is being
        // written. This is why each file has a folder of its own.
        if (temp.contains("/c/")) QFile::remove(temp);
    });
    fw::Error error;
    EXPECT_FALSE(FWKApplyCompatibilityPlan(
        p.root, {entry("a/1.m", "one\n", "ONE\n"), entry("b/2.m", "two\n", "TWO\n"), entry("c/3.m", "three\n", "THREE\n")},
        &error));
    EXPECT_FALSE(error.isNull());
    EXPECT_EQ(p.read("a/1.m"), "one\n");
    EXPECT_EQ(p.read("b/2.m"), "two\n");
    EXPECT_EQ(p.read("c/3.m"), "three\n");
    EXPECT_FALSE(QFile::exists(p.root + "/.tessary-repair-backup.json")) << "there was no backup before";
}

// When the put-back of a failed apply or undo fails too, the project is no
// longer as it was: the error names every file left changed.
TEST(CompatibilityRepair, APutBackThatFailsNamesTheFilesLeftChanged) {
    struct Case {
        const char* what;
        // For an undo, the state to return to is the repaired one, so the put-back writes the
        // "after" texts again.
        bool undo;                  // the failure comes in the undo of an applied repair
        bool historyBlocked;        // the history folder cannot be made
        QByteArray failing;         // the text whose write fails
        QList<QByteArray> refused;  // texts whose write-back fails
        QMap<QString, QByteArray> after;
        QString named;
    };
    // In the first case ONE and TWO are written and THREE fails; "two" can be put back but "one"
    // is refused, so a/1.m keeps ONE and is named. In the second all three writes succeed and the
    // history record fails. In the third the undo restores "one", fails on "two" and then can't
    // write ONE back, leaving a/1.m undone beside two repaired files.
    const Case cases[] = {
        {"apply, third write", false, false, "THREE\n", {"one\n"},
         {{"a/1.m", "ONE\n"}, {"b/2.m", "two\n"}, {"c/3.m", "three\n"}}, "a/1.m"},
        {"apply, history record", false, true, {}, {"two\n", "three\n"},
         {{"a/1.m", "one\n"}, {"b/2.m", "TWO\n"}, {"c/3.m", "THREE\n"}}, "b/2.m、c/3.m"},
        {"undo, second write", true, false, "two\n", {"ONE\n"},
         {{"a/1.m", "one\n"}, {"b/2.m", "TWO\n"}, {"c/3.m", "THREE\n"}}, "a/1.m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RepairProject p;
        p.write("a/1.m", "one\n");
        p.write("b/2.m", "two\n");
        p.write("c/3.m", "three\n");
        const QVariantList plan{entry("a/1.m", "one\n", "ONE\n"), entry("b/2.m", "two\n", "TWO\n"),
                                entry("c/3.m", "three\n", "THREE\n")};
        fw::Error error;
        // The repair is applied before the hook is set, because the hook would also refuse the
        // "ONE" this first apply has to write.
        if (c.undo) ASSERT_TRUE(FWKApplyCompatibilityPlan(p.root, plan, &error)) << error.describe().toStdString();
        // A plain file under the folder's name keeps the folder from being created.
        if (c.historyBlocked) p.write(".tessary-repair-history", "not a folder", false);
        HookGuard guard;
        // A write whose temporary copy vanishes before its rename fails.
        fw::Files::setAtomicWriteHookForTesting([&c](const QString& temp) {
            // The temporary copy already holds the complete new text at this point, so a write can
            // be picked by its content. That tells a put-back apart from the first write to the
            // same file.
            const QByteArray text = fw::Files::readFile(temp);
            if ((!c.failing.isEmpty() && text == c.failing) || c.refused.contains(text)) QFile::remove(temp);
        });
        EXPECT_FALSE(c.undo ? FWKUndoCompatibilityRepair(p.root, &error) : FWKApplyCompatibilityPlan(p.root, plan, &error));
        fw::Files::setAtomicWriteHookForTesting(nullptr);
        EXPECT_TRUE(error.message.contains("回滚未完成，以下文件未能恢复原状：" + c.named + "。"))
            << error.message.toStdString();
        for (auto it = c.after.begin(); it != c.after.end(); ++it) EXPECT_EQ(p.read(it.key()), it.value()) << it.key().toStdString();
    }
}

// The undo checks every file before it writes any, so a.m stays repaired although it could have
// been restored by itself. The backup survives the refusal, and once b.m holds the repaired text
// again the undo goes through.
TEST(CompatibilityRepair, UndoKeepsTheUsersLaterEdit) {
    RepairProject p;
    p.write("a.m", "one\n");
    p.write("b.m", "two\n");
    fw::Error error;
    ASSERT_TRUE(FWKApplyCompatibilityPlan(p.root, {entry("a.m", "one\n", "ONE\n"), entry("b.m", "two\n", "TWO\n")}, &error));
    writeFile(p.root + "/b.m", "TWO and more\n");
    EXPECT_FALSE(FWKUndoCompatibilityRepair(p.root, &error));
    EXPECT_EQ(error.message, "文件已改变或路径无效，请重新构建后生成修复预览。");
    EXPECT_EQ(p.read("a.m"), "ONE\n");
    EXPECT_EQ(p.read("b.m"), "TWO and more\n");
    EXPECT_TRUE(QFile::exists(p.root + "/.tessary-repair-backup.json"));
    writeFile(p.root + "/b.m", "TWO\n");
    EXPECT_TRUE(FWKUndoCompatibilityRepair(p.root, &error)) << "a later attempt still works";
    EXPECT_EQ(p.read("a.m"), "one\n");
}

// Anything but a non-empty array counts as having no backup, while an array with unusable elements
// is reported as malformed. In the fourth case "after" matches the file on disk, leaving the
// numeric "before" as the only reason to refuse.
TEST(CompatibilityRepair, MalformedBackups) {
    struct Case { const char* bytes; const char* message; };
    const Case cases[] = {
        {"[]", "暂无上次修复备份。"},
        {"{\"a\":1}", "暂无上次修复备份。"},
        {"garbage", "暂无上次修复备份。"},
        {"[{\"file\":\"a.m\",\"before\":1,\"after\":\"x\"}]", "备份格式有误。"},
        {"[\"a.m\"]", "备份格式有误。"},
    };
    for (const Case& c : cases) {
        RepairProject p;
        p.write("a.m", "x");
        p.write(".tessary-repair-backup.json", c.bytes, false);
        fw::Error error;
        EXPECT_FALSE(FWKUndoCompatibilityRepair(p.root, &error)) << c.bytes;
        EXPECT_EQ(error.message, c.message) << c.bytes;
        EXPECT_EQ(p.read("a.m"), "x");
    }
}

TEST(CompatibilityRepair, RebuildCompletesWaitingRecords) {
    RepairProject p;
    p.write("a.m", "one\n");
    fw::Error error;
    ASSERT_TRUE(FWKApplyCompatibilityPlan(p.root, {entry("a.m", "one\n", "ONE\n")}, &error));
    QVariantMap record = history(p.root);
    EXPECT_EQ(record["beforeDiagnostics"], QVariantMap()) << "no context was recorded";
    const double created = record["created"].toDouble();

    const QString older = p.tmp.path() + "/Build-OLD";
    writeFile(older + "/report.json", "{\"success\":false}");
    writeFile(older + "/build.log", "old log");
    // The age of a build is taken from the modification time of its report, so the time is set
    // after the file is written; writing later would reset it. A build 100 seconds older than the
    // repair says nothing about its effect and must leave the record waiting.
    setModified(older + "/report.json", created - 100);
    FWKRecordRebuildDiagnostics(p.root, older, {});
    EXPECT_EQ(history(p.root)["state"], "awaiting-rebuild") << "a build from before the repair";
    EXPECT_TRUE(QFile::exists(p.root + "/.tessary-repair-pending"));

    const QString newer = p.tmp.path() + "/Build-NEW";
    writeFile(newer + "/report.json", "{\"success\":true,\"sourceCount\":1}");
    writeFile(newer + "/build.log", "new log");
    setModified(newer + "/report.json", created + 100);
    const QVariantList diagnostics = {QVariantMap{{"message", "warning: w"}}};
    // A build newer than the repair completes the record: the folder's name, report, log and
    // diagnostics are stored as the "after" side, and the pending marker is removed.
    FWKRecordRebuildDiagnostics(p.root, newer, diagnostics);
    record = history(p.root);
    EXPECT_EQ(record["state"], "rebuilt");
    const QVariantMap after = record["afterDiagnostics"].toMap();
    EXPECT_EQ(after["build"], "Build-NEW");
    EXPECT_EQ(after["log"], "new log");
    EXPECT_EQ(after["report"].toMap()["sourceCount"].toLongLong(), 1);
    EXPECT_EQ(after["diagnostics"], diagnostics);
    EXPECT_FALSE(QFile::exists(p.root + "/.tessary-repair-pending"));

    // A rebuilt record is not touched again, and undo marks it undone.
    writeFile(p.root + "/.tessary-repair-pending", "x");
    FWKRecordRebuildDiagnostics(p.root, older, {});
    EXPECT_EQ(history(p.root)["afterDiagnostics"].toMap()["build"], "Build-NEW");
    // The backup outlives the rebuild, so a repair can still be undone once its result is known.
    ASSERT_TRUE(FWKUndoCompatibilityRepair(p.root, &error));
    EXPECT_EQ(history(p.root)["state"], "undone");
    EXPECT_EQ(p.read("a.m"), "one\n");
}
