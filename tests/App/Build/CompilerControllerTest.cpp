/*
 * Checks what the build engine leaves behind when a build fails early, and that one build at a
 * time may run in the process. The fixture points the bundle variable at a folder that does not
 * exist, so runs end at the SDK check and need no compiler. The running state is shared by the
 * CompilerController objects and may be read on the main thread only.
 */
#include "App/Build/CompilerController.h"

#include "EngineSupport.h"
#include "Platform/Foundation/AppPaths.h"

#include <thread>

using namespace fw::build;
using namespace buildtest;

namespace {

// A bundle with no SDK and no tools: the build stops at SDK preparation.
class EngineWithoutSDK : public ::testing::Test {
protected:
    // The variable belongs to the whole process, so its value is saved before it is overwritten
    // and put back in TearDown for the tests that follow.
    void SetUp() override {
        saved = qgetenv("FERNWICK_BUNDLE");
        qputenv("FERNWICK_BUNDLE", (tmp.path() + "/bundle").toUtf8());
        project = tmp.path() + "/proj";
        writeFile(project + "/main.m", "int x;\n");
    }
    void TearDown() override { qputenv("FERNWICK_BUNDLE", saved); }
    QByteArray saved;
    QTemporaryDir tmp;
    QString project;
};

}  // namespace

// A failed build still leaves a full record: the same message reaches report, log and screen, and
// the three buttons come back on.
TEST_F(EngineWithoutSDK, SDKFailureWritesItsReportAndReenablesButtons) {
    CompilerController engine;
    RecordingView view;
    engine.setView(&view);
    engine.importedProject = project;
    EngineRun r = buildAndWait(engine);
    EXPECT_FALSE(r.success);
    ASSERT_FALSE(engine.lastBuild.isEmpty());
    EXPECT_TRUE(engine.lastBuild.startsWith(fw::AppPaths::documents() + "/Build-"));
    const QVariantMap report = readJSON(engine.lastBuild + "/report.json");
    EXPECT_EQ(report["success"], QVariant(false));
    EXPECT_EQ(report["execution"], "embedded iOS frameworks");
    EXPECT_EQ(report["error"], "内置 SDK 清单损坏，请重新安装软件。");
    EXPECT_EQ(view.text, "内置 SDK 清单损坏，请重新安装软件。");
    EXPECT_TRUE(view.run && view.import && view.exportItem);
    // The failure takes hasBuilt back to false; the next test sees it true while a build is
    // running.
    EXPECT_FALSE(engine.hasBuilt);
    EXPECT_FALSE(FWKBuildIsRunning());
    EXPECT_TRUE(QFileInfo::exists(engine.lastBuild + "/.build-in-progress.json"));
    EXPECT_TRUE(QFileInfo::exists(engine.lastBuild + "/provenance.json"));
    const QString log = QString::fromUtf8(readFile(engine.lastBuild + "/build.log"));
    EXPECT_TRUE(log.contains("BUILD FAILED — SDK: 内置 SDK 清单损坏，请重新安装软件。")) << log.toStdString();
    EXPECT_TRUE(log.contains("CACHE POLICY — manual build checkpoint policy"));
}

// The second engine is turned away before it creates a record folder, and its completion callback
// is not called, so a caller learns of the refusal from the view's text.
TEST_F(EngineWithoutSDK, SecondBuildIsRefusedWhileOneRuns) {
    CompilerController first, second;
    RecordingView v1, v2;
    first.setView(&v1);
    second.setView(&v2);
    first.importedProject = project;
    bool secondCalled = false;
    second.buildCompletion = [&](bool) { secondCalled = true; };
    // The callback shares ownership of the result, so it stays valid even if the build ends after
    // the wait below has given up.
    auto result = std::make_shared<EngineRun>();
    first.buildCompletion = [result](bool ok) { result->done = true; result->success = ok; };
    first.runProof();
    EXPECT_TRUE(FWKBuildIsRunning());
    second.runProof();
    EXPECT_EQ(v2.text, "已有构建正在执行，请等待当前任务完成。");
    EXPECT_TRUE(second.lastBuild.isEmpty());
    EXPECT_FALSE(second.hasBuilt);
    EXPECT_TRUE(first.hasBuilt);
    EXPECT_FALSE(v1.run);
    // The first build is waited for, as the shared running state would otherwise reach into the
    // next test.
    QDeadlineTimer deadline(60000);
    while (!result->done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        fw::drainMainQueue();
    }
    EXPECT_TRUE(result->done);
    EXPECT_FALSE(secondCalled);
}

TEST(BuildState, IsMainThreadOnly) {
    QStringList rules;
    fw::setAssertionHandlerForTesting([&](const QString& rule) { rules << rule; });
    // Starts as true so that the false returned on the wrong thread is visible. The join comes
    // before both values are read, since the other thread writes them.
    bool value = true;
    std::thread([&] { value = FWKBuildIsRunning(); }).join();
    fw::setAssertionHandlerForTesting(nullptr);
    EXPECT_EQ(rules, QStringList{"Main-thread build state"});
    EXPECT_FALSE(value);
    EXPECT_FALSE(FWKBuildIsRunning());
}
