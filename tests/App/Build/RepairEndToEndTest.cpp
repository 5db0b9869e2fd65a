// A failed build through the bundle's tools, repaired from its own build
// log, rebuilt through the build queue, symbolicated and undone.
#include "App/Build/CompatibilityPlan.h"
#include "App/Build/CompatibilityRepair.h"
#include "App/Build/CompilerController.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/Build/HVCrashAnalysis.h"
#include "App/Build/ToolRunner.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include "EngineSupport.h"
#include "RepairTestSupport.h"

using namespace fw::build;
using namespace buildtest;

namespace {

const QByteArray kSource =
    "struct Point { int x; int y; };\n"
    "int counter(void) {\n"
    "  int x = 1\n"
    "  return x;\n"
    "}\n"
    "int area(void) {\n"
    "  Point p = {2, 3};\n"
    "  return p.x * p.y;\n"
    "}\n"
    "int twice(int a) {\n"
    "  int y = (a * 2));\n"
    "  return y;\n"
    "}\n";

const QByteArray kRepaired =
    "struct Point { int x; int y; };\n"
    "int counter(void) {\n"
    "  int x = 1;\n"
    "  return x;\n"
    "}\n"
    "int area(void) {\n"
    "  struct Point p = {2, 3};\n"
    "  return p.x * p.y;\n"
    "}\n"
    "int twice(int a) {\n"
    "  int y = (a * 2);\n"
    "  return y;\n"
    "}\n";

QString snapshotOf(const QString& root, const QString& into) {
    ProcResult cp = run("cp", {"-R", root, into});
    EXPECT_EQ(cp.exit, 0) << cp.out.toStdString();
    return into;
}

}  // namespace

TEST(RepairEndToEnd, FixItsFromARealBuildRepairRebuildSymbolicateAndUndo) {
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    for (const char* tool : {"clang", "lld"})
        if (!QFileInfo::exists(FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/Fixer";
    writeFile(root + "/Tweak.c", kSource);
    writeFile(root + "/Quillfold.json", fw::JSON::write(QVariantMap{{"name", "Fixer"}, {"package", false}}));

    // The failing build, of a snapshot copy as the editor makes one.
    const QString snap1 = snapshotOf(root, tmp.path() + "/Snapshot-1");
    CompilerController engine;
    engine.importedProject = snap1;
    engine.checkpointCacheDirectory = tmp.path() + "/cache";
    ASSERT_FALSE(buildAndWait(engine, 300).success);
    const QString log = QString::fromUtf8(readFile(engine.lastBuild + "/build.log"));
    ASSERT_TRUE(log.contains("fix-it:")) << log.toStdString();
    const QVariantList diagnostics = diagnosticsFromLog(log, root, snap1);
    ASSERT_GE(diagnostics.size(), 3) << log.toStdString();

    const QVariantList plan = FWKCompatibilityPlan(root, diagnostics);
    ASSERT_EQ(plan.size(), 1) << log.toStdString();
    QStringList rules;
    for (const QVariant& e : plan.first().toMap()["edits"].toList()) rules << e.toMap()["ruleID"].toString();
    rules.sort();
    EXPECT_EQ(rules, (QStringList{"HV004", "HV028", "HV029"}));
    EXPECT_EQ(plan.first().toMap()["after"].toByteArray(), kRepaired);

    fw::Error error;
    ASSERT_TRUE(FWKRecordRepairContext(root, diagnostics, log, &error));
    ASSERT_TRUE(FWKApplyCompatibilityPlan(root, plan, &error)) << error.describe().toStdString();
    EXPECT_EQ(readFile(root + "/Tweak.c"), kRepaired);

    // The rebuild goes through the queue with an executor that runs the engine.
    HVAIBuildQueue::setServices({});
    QFile::remove(HVAIBuildQueue::queueFilePath());
    const QString snap2 = snapshotOf(root, tmp.path() + "/Snapshot-2");
    std::optional<QVariantMap> delivered;
    {
        HVAIBuildQueue queue;
        const QString id = queue.enqueue(
            root, "", "Fixer",
            [&](HVAIBuildQueue::Progress progress, HVAIBuildQueue::Completion completion) {
                engine.importedProject = snap2;
                engine.buildProgress = [progress](const QString& text, double f) { progress(text, f); };
                engine.buildCompletion = [completion](bool ok) { completion(QVariantMap{{"success", ok}}, std::nullopt); };
                engine.runProof();
            },
            [&] { engine.setCancelRequested(true); }, [&](auto result, auto) { delivered = result; });
        QDeadlineTimer deadline(300000);
        while (!delivered && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            fw::drainMainQueue();
        }
        ASSERT_TRUE(delivered.has_value());
        for (const QVariant& t : queue.tasks())
            if (t.toMap()["id"] == id) EXPECT_EQ(t.toMap()["state"], "completed") << readFile(engine.lastBuild + "/build.log").toStdString();
    }
    QFile::remove(HVAIBuildQueue::queueFilePath());
    ASSERT_EQ(delivered->value("success"), QVariant(true));
    const QString build = engine.lastBuild;

    FWKRecordRebuildDiagnostics(root, build, {});
    const QString id = QString::fromUtf8(readFile(root + "/.tessary-repair-last"));
    const QVariantMap record = readJSON(root + "/.tessary-repair-history/" + id + ".json");
    EXPECT_EQ(record["state"], "rebuilt");
    EXPECT_EQ(record["afterDiagnostics"].toMap()["build"], QFileInfo(build).fileName());
    EXPECT_EQ(fw::Flag(record["afterDiagnostics"].toMap()["report"].toMap(), "success"), true);
    EXPECT_FALSE(QFile::exists(root + "/.tessary-repair-pending"));

    // A crash in the rebuilt image, symbolicated from that build's index.
    const QVariantList images = readJSON(build + "/symbols.json")["images"].toList();
    ASSERT_FALSE(images.isEmpty());
    const QVariantMap image = images.first().toMap();
    QVariantMap symbol;
    for (const QVariant& s : image["symbols"].toList())
        if (s.toMap()["end"].toLongLong() - s.toMap()["offset"].toLongLong() > 4) symbol = s.toMap();
    ASSERT_FALSE(symbol.isEmpty()) << fw::JSON::write(image).toStdString();
    const qint64 offset = symbol["offset"].toLongLong() + 4;
    const QByteArray crash = fw::JSON::write(QVariantMap{
        {"procName", "SpringBoard"},
        {"faultingThread", 0},
        {"usedImages", QVariantList{QVariantMap{{"uuid", image["uuid"].toString().toLower()}, {"name", "Fixer.dylib"}}}},
        {"threads", QVariantList{QVariantMap{{"frames", QVariantList{QVariantMap{{"imageIndex", 0}, {"imageOffset", offset}}}}}}}});
    const QString analysis = HVCrashAnalysis(crash, fw::AppPaths::documents());
    EXPECT_TRUE(analysis.contains(QString("\n#0 Fixer.dylib + 0x%1\n").arg(offset, 0, 16))) << analysis.toStdString();
    EXPECT_TRUE(analysis.contains("已匹配本机构建\n最近符号：" + symbol["name"].toString() + " + 4（非源码行定位）"))
        << analysis.toStdString();

    ASSERT_TRUE(FWKUndoCompatibilityRepair(root, &error)) << error.describe().toStdString();
    EXPECT_EQ(readFile(root + "/Tweak.c"), kSource);
}
