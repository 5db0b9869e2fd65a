#pragma once
// The values runProof hands to the background stages, fixed for one build,
// and the main-thread steps the stages queue.

#include "App/Build/CompilerController.h"

#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace fw::build {

struct FWKBuildContext {
    QString buildFolder;
    QPointer<CompilerController> engine;
    std::shared_ptr<std::atomic<bool>> cancel;
    QString debTemplate;
    QString dylibTemplate;
    QString documents;
    double startTime = 0;     // seconds since 1970
    double startUptime = 0;   // monotonic seconds
    // The engine's inputs as runProof saw them.
    QString importedSource;
    QString importedProject;
    QString checkpointCacheDirectory;
    bool cancelRequested() const { return cancel && cancel->load(); }
};

enum class BuildEnd { LogUnavailable, LogosFailed, SDKFailed, NamingFailed, Completed };

double FWKUptime();
double FWKNow();

// Runs every stage of one build; called on the background queue.
void FWKRunBuildStages(const FWKBuildContext& context);

// Queued on the main queue by the stages. The message of a completed build
// is empty, or says why its report could not be stored (a failure then).
void FWKQueueProgress(const FWKBuildContext& context, const QString& text, qsizetype index, qsizetype count);
void FWKQueueLastPackage(const FWKBuildContext& context, const QString& path);
void FWKQueueEnd(const FWKBuildContext& context, BuildEnd end, const QString& message, const QVariantMap& report,
                 qsizetype sourceCount);

}  // namespace fw::build
