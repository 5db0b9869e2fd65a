#pragma once
// Driving the build engine in tests: a recording screen and waiting for the
// main-thread end step.

#include "App/Build/CompilerController.h"
#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QVariantMap>

#include <functional>

#include "BuildTestSupport.h"
#include "Platform/Foundation/JSON.h"

namespace buildtest {

struct RecordingView : fw::build::CompilerControllerView {
    QString text;
    bool run = true, import = true, exportItem = true;
    void setConsoleText(const QString& t) override { text = t; }
    QString consoleText() const override { return text; }
    void setRunEnabled(bool e) override { run = e; }
    void setImportEnabled(bool e) override { import = e; }
    void setExportEnabled(bool e) override { exportItem = e; }
};

struct EngineRun {
    bool done = false;
    bool success = false;
    QList<QPair<QString, double>> progress;
};

// Starts a build on the engine and runs the main queue until it ends;
// onProgress, when given, also sees every progress step on the main thread.
inline EngineRun buildAndWait(fw::build::CompilerController& engine, int seconds = 120,
                              std::function<void(const QString&, double)> onProgress = {}) {
    auto result = std::make_shared<EngineRun>();
    engine.buildCompletion = [result](bool ok) {
        result->done = true;
        result->success = ok;
    };
    engine.buildProgress = [result, onProgress](const QString& text, double f) {
        result->progress << qMakePair(text, f);
        if (onProgress) onProgress(text, f);
    };
    engine.runProof();
    QDeadlineTimer deadline(seconds * 1000);
    while (!result->done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        fw::drainMainQueue();
    }
    EXPECT_TRUE(result->done) << "build did not finish";
    return *result;
}

inline QVariantMap readJSON(const QString& path) {
    return fw::JSON::read(readFile(path)).toMap();
}

}  // namespace buildtest
