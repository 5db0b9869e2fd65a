#pragma once
// CompilerController: the build engine. runProof accepts one build at a time
// in the whole process, creates its record folder in Documents, runs the
// stages on a background queue and ends on the main thread with one success
// flag. Everything else about a build leaves it through the record folder.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace fw::build {

// The screen side of the engine; an engine without one (the editor's)
// skips every status and button update.
class CompilerControllerView {
public:
    virtual ~CompilerControllerView() = default;
    virtual void setConsoleText(const QString& text) = 0;
    virtual QString consoleText() const = 0;
    virtual void setRunEnabled(bool enabled) = 0;
    virtual void setImportEnabled(bool enabled) = 0;
    virtual void setExportEnabled(bool enabled) = 0;
};

class CompilerController : public QObject {
    Q_OBJECT
public:
    explicit CompilerController(QObject* parent = nullptr);
    ~CompilerController() override;

    // Main thread.
    void runProof();

    QString importedSource;
    QString importedProject;
    QString lastPackage;
    QString lastBuild;
    bool hasBuilt = false;
    // Asks the running build to stop at its next check point. Read from the
    // build's background task, so it is an atomic.
    void setCancelRequested(bool requested) { cancel_->store(requested); }
    bool cancelRequested() const { return cancel_->load(); }
    std::function<void(const QString& text, double fraction)> buildProgress;
    QString checkpointCacheDirectory;
    std::function<void(bool success)> buildCompletion;

    void setView(CompilerControllerView* view) { view_ = view; }
    CompilerControllerView* view() const { return view_; }
    // The status line (skipped without a screen).
    void setConsole(const QString& text);

    std::shared_ptr<std::atomic<bool>> cancelFlag() const { return cancel_; }

private:
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    CompilerControllerView* view_ = nullptr;
};

// Main thread only (asserts "Main-thread build state" elsewhere).
bool FWKBuildIsRunning();

// The screen-awake switch of the app shell (HVScreenAwakeSet), installed by
// the shell at launch; the build holds it under the owner "build".
void FWKSetScreenAwakeHandler(std::function<void(const QString& owner, bool on)> handler);

}  // namespace fw::build
