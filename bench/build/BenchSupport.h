#pragma once
// What the build benchmarks share: the bundle beside the program and one
// whole build on a fresh engine.
#include "App/Build/CompilerController.h"
#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <cstdio>

namespace fwbench {

// The build reads the bundle the build tree assembled next to the program.
inline void UseBundleBesideProgram() {
    if (qEnvironmentVariableIsEmpty("FERNWICK_BUNDLE"))
        qputenv("FERNWICK_BUNDLE", (QCoreApplication::applicationDirPath() + "/bundle").toUtf8());
}

// One build of `root` with the object cache `cache`; the record folder, or
// empty on failure. `ms` receives the time from start to end step.
inline QString BuildProject(const QString& root, const QString& cache, double* ms = nullptr) {
    fw::build::CompilerController engine;
    engine.importedProject = root;
    engine.checkpointCacheDirectory = cache;
    bool done = false, ok = false;
    engine.buildCompletion = [&](bool success) { done = true; ok = success; };
    QElapsedTimer t;
    t.start();
    engine.runProof();
    QDeadlineTimer deadline(300000);
    while (!done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        fw::drainMainQueue();
    }
    if (ms) *ms = double(t.nsecsElapsed()) / 1e6;
    if (!ok) fprintf(stderr, "build of %s failed: see %s/build.log\n", qPrintable(root), qPrintable(engine.lastBuild));
    return ok ? engine.lastBuild : QString();
}

}  // namespace fwbench
