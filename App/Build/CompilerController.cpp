/*
 * Starts a build on the main thread, hands a copy of its settings to a background queue, and
 * brings progress, package path and outcome back to the main thread. runProof sets the
 * process-wide running flag and the screen-awake hold; the end handler releases both, even if the
 * engine has been destroyed meanwhile. The FWKQueue functions may be called from the build's task
 * because they touch the engine only inside blocks on the main queue. When a build fails, the
 * status text is extended with error lines read back from build.log.
 */
#include "App/Build/CompilerController.h"

#include "App/Build/BuildContext.h"
#include "App/Build/BuildFiles.h"
#include "App/Build/OutputNaming.h"
#include "App/Projects/DocumentStore.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QMutex>

#include <time.h>

namespace fw::build {

namespace {

// Main-thread state: at most one build runs in the process.
bool gBuildRunning = false;

// Guards the handler, which may be installed on one thread while another reads it.
QMutex gHookLock;
std::function<void(const QString&, bool)> gScreenAwake;

void screenAwake(bool on) {
    std::function<void(const QString&, bool)> h;
    {
        // The handler is copied under the lock and called after its release, so it may install
        // another handler without deadlocking.
        QMutexLocker lock(&gHookLock);
        h = gScreenAwake;
    }
    if (h) h(QStringLiteral("build"), on);
}

// Without a view this does nothing, so callers need no check of their own.
void setButtons(CompilerController* engine, bool run, bool import, bool exportItem) {
    if (auto* v = engine->view()) {
        v->setRunEnabled(run);
        v->setImportEnabled(import);
        v->setExportEnabled(exportItem);
    }
}

// The errors of a failed build as the compiler, the linker and Logos wrote
// them into build.log, with the project's and the record's folders left out
// of their paths: what the screen shows under the status line, so a failed
// build says why without exporting the log first.
QString errorLines(const QString& buildFolder, const QString& projectRoot) {
    // Caps the lines shown, not the lines read: eleven different errors give eight lines and a
    // closing line that counts 3 more.
    constexpr int kShown = 8;
    QFile file(QDir(buildFolder).filePath("build.log"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Removes a leading time such as "[12:03:04.567] ", so that the "$ " test and the duplicate
    // test see the bare text.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "));
    QStringList shown;
    int more = 0;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        line.remove(stamp);
        // Lines starting with "$ " are left out even when they contain the words "error: ".
        if (!line.contains(QLatin1String("error: ")) || line.startsWith(QLatin1String("$ "))) continue;
        for (const QString& folder : {projectRoot, buildFolder})
            if (!folder.isEmpty()) line.replace(folder + QLatin1Char('/'), QString());
        // Compared after stamp and folders are gone, so the same error logged at two times appears
        // once.
        if (shown.contains(line)) continue;
        if (shown.size() < kShown) shown << line;
        else ++more;
    }
    if (more) shown << QStringLiteral("…另有 %1 条错误，完整内容见 build.log").arg(more);
    return shown.join(QLatin1Char('\n'));
}

QString withErrors(const QString& status, const QString& errors) {
    return errors.isEmpty() ? status : status + QStringLiteral("\n\n") + errors;
}

}  // namespace

void FWKSetScreenAwakeHandler(std::function<void(const QString&, bool)> handler) {
    QMutexLocker lock(&gHookLock);
    gScreenAwake = std::move(handler);
}

// A monotonic clock is not moved when the wall clock is set, which suits measuring durations. Its
// values cannot be compared with those of FWKNow.
double FWKUptime() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double FWKNow() { return fw::TimeIntervalSince1970(); }

bool FWKBuildIsRunning() {
    if (!IsMainThread()) AssertionFailure(QStringLiteral("Main-thread build state"));
    return gBuildRunning;
}

CompilerController::CompilerController(QObject* parent) : QObject(parent) {}
CompilerController::~CompilerController() = default;

void CompilerController::setConsole(const QString& text) {
    if (view_) view_->setConsoleText(text);
}

// A call during a running build changes the console text and returns without calling
// buildCompletion. Otherwise the flags are set before any work starts, and each way out has to
// clear gBuildRunning or no later build could begin.
void CompilerController::runProof() {
    if (gBuildRunning) {
        setConsole(QStringLiteral("已有构建正在执行，请等待当前任务完成。"));
        return;
    }
    // The flag outlives a build, so a cancel request left from the previous one would stop this
    // one at its first check.
    setCancelRequested(false);
    gBuildRunning = true;
    hasBuilt = true;
    lastPackage.clear();
    screenAwake(true);
    setConsole(QStringLiteral("执行 IPA 内嵌编译器…\n"));
    setButtons(this, false, false, false);

    const QString documents = AppPaths::documents();
    const QString folder = QDir(documents).filePath("Build-" + UUID::string());
    lastBuild = folder;
    if (!QDir().mkpath(folder)) {
        hasBuilt = false;
        gBuildRunning = false;
        screenAwake(false);
        setConsole(QStringLiteral("创建构建目录失败：") + QStringLiteral("无法创建文件夹“%1”").arg(folder));
        if (buildCompletion) buildCompletion(false);
        return;
    }
    WriteJSONFile(folder + "/.build-in-progress.json", QVariantMap{{"startedAt", FWKNow()}}, false);
    fwk::FWKDocumentHide(folder);

    // Everything the stages need is copied here on the main thread, so later changes to the
    // engine's source, project or cache path do not reach the running build. The cancel flag is
    // the exception: it is shared, so a request made later is seen.
    FWKBuildContext ctx;
    ctx.buildFolder = folder;
    ctx.engine = this;
    ctx.cancel = cancel_;
    const QVariant deb = StandardUserDefault("TessaryOutputPattern-deb");
    const QVariant dylib = StandardUserDefault("TessaryOutputPattern-dylib");
    // A stored value that is not text counts as unset and gives way to the default pattern.
    ctx.debTemplate = IsString(deb) ? deb.toString() : FWKDefaultOutputPattern("deb");
    ctx.dylibTemplate = IsString(dylib) ? dylib.toString() : FWKDefaultOutputPattern("dylib");
    ctx.documents = documents;
    ctx.startTime = FWKNow();
    ctx.startUptime = FWKUptime();
    ctx.importedSource = importedSource;
    ctx.importedProject = importedProject;
    ctx.checkpointCacheDirectory = checkpointCacheDirectory;
    // Captured by value, because runProof returns while the stages are still running.
    DispatchQueue::global(QoS::UserInitiated).async([ctx] { FWKRunBuildStages(ctx); });
}

// The guarded pointer is tested on the main thread, where the block runs, so an engine destroyed
// in between is skipped. Step 3 of 12 reports 0.25, and a count of 0 is divided as 1.
void FWKQueueProgress(const FWKBuildContext& context, const QString& text, qsizetype index, qsizetype count) {
    QPointer<CompilerController> engine = context.engine;
    DispatchQueue::main().async([engine, text, index, count] {
        if (!engine) return;
        engine->setConsole(text);
        if (engine->buildProgress) engine->buildProgress(text, double(index) / double(std::max<qsizetype>(1, count)));
    });
}

void FWKQueueLastPackage(const FWKBuildContext& context, const QString& path) {
    QPointer<CompilerController> engine = context.engine;
    DispatchQueue::main().async([engine, path] {
        if (engine) engine->lastPackage = path;
    });
}

// Closes a build on the main thread. Success stays false unless the end is Completed and the
// report says so.
void FWKQueueEnd(const FWKBuildContext& context, BuildEnd end, const QString& message, const QVariantMap& report,
                 qsizetype sourceCount) {
    QPointer<CompilerController> engine = context.engine;
    DispatchQueue::main().async([engine, end, message, report, sourceCount] {
        // Cleared before the engine test, since the flag belongs to the process, and before
        // buildCompletion, so that callback may start the next build.
        gBuildRunning = false;
        screenAwake(false);
        if (!engine) return;
        engine->hasBuilt = false;
        bool success = false;
        switch (end) {
        case BuildEnd::LogUnavailable:
            // This end takes its text from the report and not from message.
            engine->setConsole(Str(report, "packageError"));
            break;
        case BuildEnd::LogosFailed:
            // The source is fixed and built again from the same screen.
            engine->setConsole(withErrors(QStringLiteral("Logos 执行失败，请点击导出结果，保存 build.log 以便排查。"),
                                          errorLines(engine->lastBuild, engine->importedProject)));
            setButtons(engine, true, true, true);
            break;
        case BuildEnd::SDKFailed:
        case BuildEnd::NamingFailed:
            engine->setConsole(message);
            setButtons(engine, true, true, true);
            break;
        case BuildEnd::Completed:
            success = Flag(report, "success");
            if (!message.isEmpty()) {
                // The report could not be stored: nothing of this build can
                // be read back, so the screen says so instead of a result.
                engine->setConsole(QStringLiteral("构建失败 · %1 个源码\n%2").arg(sourceCount).arg(message));
                setButtons(engine, true, true, true);
                break;
            }
            // The reason for a skipped package appears on success only, the error lines on failure
            // only.
            engine->setConsole(withErrors(QStringLiteral("%1 · %2 个源码\n%3日志与产物已保存，可导出完整文件。")
                                              .arg(success ? QStringLiteral("构建成功") : QStringLiteral("构建失败"))
                                              .arg(sourceCount)
                                              .arg(success && IsString(report.value("packageSkippedReason"))
                                                       ? Str(report, "packageSkippedReason") + "\n"
                                                       : QString()),
                                          success ? QString() : errorLines(engine->lastBuild, engine->importedProject)));
            setButtons(engine, true, true, true);
            break;
        }
        // Comes last, so the callback finds console, buttons and hasBuilt already settled.
        if (engine->buildCompletion) engine->buildCompletion(success);
    });
}

}  // namespace fw::build
