/*
 * Checks which files of a build record are offered for export, how the newest record folder is
 * picked, and whether a chained series of builds passes and fails in the expected pattern. The
 * first two tests work on temporary folders filled with tiny files. The last one runs the real
 * engine: the callback set as build completion collects results in a state shared with the test,
 * which keeps the event loop turning until ten have arrived. It is skipped when the clang or lld
 * framework is missing.
 */
#include "App/Build/SelfTest.h"

#include "App/Build/ToolRunner.h"
#include "EngineSupport.h"
#include "Platform/Foundation/AppPaths.h"

using namespace fw::build;
using namespace buildtest;

TEST(SelfTestExport, OffersRecordFilesAndDropsNamesLeavingTheRecord) {
    QTemporaryDir tmp;
    const QString rec = tmp.path() + "/Build-X";
    // This file really exists beside the record, so its absence from the export list comes from
    // its location and not from a failed lookup.
    writeFile(tmp.path() + "/outside.deb", "o");
    for (const char* f : {"build.log", "provenance.json", "logos-000.m", "logos-001.mm", "logos-002.h", "T.dylib",
                          "T.deb", "DebugSymbols/rootless-T.dylib"})
        writeFile(rec + "/" + f, "x");
    // The names mix two good files with a parent path, an absolute path and a number, and the
    // second debug file climbs out of the record as well.
    writeFile(rec + "/report.json", fw::JSON::write(QVariantMap{
        {"namedArtifacts", QVariantList{"T.dylib", "../outside.deb", "/etc/hostname", "T.deb", 7}},
        {"symbolProcessing", QVariantList{QVariantMap{{"debugFile", "DebugSymbols/rootless-T.dylib"}},
                                          QVariantMap{{"debugFile", "../../x"}}}}}));
    QStringList names;
    for (const QString& p : FWKExportFiles(rec)) names << QDir(rec).relativeFilePath(p);
    QStringList logos = names.filter("logos-");
    // Three logos- files were written and two are expected; only the count is checked, not which
    // one is left out.
    EXPECT_EQ(logos.size(), 2);
    names.removeIf([](const QString& n) { return n.startsWith("logos-"); });
    // This comparison also fixes the order of the offered files, which is why the logos- names
    // were removed first.
    EXPECT_EQ(names, (QStringList{"build.log", "report.json", "provenance.json", "T.dylib", "T.deb",
                                  "DebugSymbols/rootless-T.dylib"}));

    // Without a readable report the two fixed fallback names are offered.
    QFile::remove(rec + "/report.json");
    writeFile(rec + "/DorozaDavir.deb", "d");
    EXPECT_TRUE(FWKExportFiles(rec).contains(rec + "/DorozaDavir.deb"));
    // T.dylib is still on disk, but only the report had named it.
    EXPECT_FALSE(FWKExportFiles(rec).contains(rec + "/T.dylib"));
    EXPECT_TRUE(FWKExportFiles("").isEmpty());
}

TEST(SelfTestExport, NewestRecordByModificationDate) {
    QTemporaryDir tmp;
    for (const char* n : {"Build-A", "Build-B", "Other"}) QDir().mkpath(tmp.path() + "/" + n);
    const QDateTime t = QDateTime::currentDateTime().addDays(-2);
    auto touch = [](const QString& p, const QDateTime& when) {
        // A failed ASSERT leaves just this lambda; the test itself goes on.
        ASSERT_EQ(run("touch", {"-m", "-d", "@" + QString::number(when.toSecsSinceEpoch()), p}).exit, 0);
    };
    touch(tmp.path() + "/Build-A", t.addSecs(10));
    touch(tmp.path() + "/Build-B", t);
    // The newest folder of all must lose because its name does not start with Build-.
    touch(tmp.path() + "/Other", t.addDays(1));
    EXPECT_EQ(FWKNewestBuildRecord(tmp.path()), tmp.path() + "/Build-A");
    touch(tmp.path() + "/Build-B", t.addSecs(10));
    EXPECT_EQ(FWKNewestBuildRecord(tmp.path()), tmp.path() + "/Build-A") << "ties keep the first in name order";
}

TEST(SelfTestRepeat, SeriesFollowsTheExpectedPattern) {
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE")) qputenv("FERNWICK_BUNDLE", FERNWICK_BINARY_DIR "/bin/bundle");
    for (const char* tool : {"clang", "lld"})
        if (!QFileInfo::exists(FWKToolFrameworkPath(tool))) GTEST_SKIP() << "tool framework missing: " << tool;
    QTemporaryDir tmp;
    writeFile(tmp.path() + "/base/base.c", "int base(void) { return 0; }\n");
    writeFile(tmp.path() + "/base/Quillfold.json", R"({"name":"Base","package":false})");
    CompilerController engine;
    engine.importedProject = tmp.path() + "/base";
    engine.checkpointCacheDirectory = tmp.path() + "/cache";
    auto state = std::make_shared<RepeatBuilds>();
    auto series = FWKRepeatBuildsCallback(&engine, state);
    engine.buildCompletion = series;
    engine.runProof();
    // One limit of 240 seconds covers both the series and the final wait for a running build.
    QDeadlineTimer deadline(240000);
    while (state->results.size() < 10 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        fw::drainMainQueue();
    }
    QList<bool> outcomes;
    for (const QVariant& r : state->results) outcomes << r.toMap()["success"].toBool();
    EXPECT_EQ(outcomes, (QList<bool>{true, false, true, false, true, true, true, true, true, true}));
    const QVariantList saved = fw::JSON::read(readFile(fw::AppPaths::documents() + "/repeat-builds.json")).toList();
    EXPECT_EQ(saved.size(), 10);
    // The fourth build compiled but failed to link against the missing framework.
    const QString fourth = state->results[3].toMap()["build"].toString();
    EXPECT_TRUE(readFile(fourth + "/build.log").contains("MissingFixtureFramework"));
    while (FWKBuildIsRunning() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}
