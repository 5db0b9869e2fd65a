/*
 * Creates the build engine's screen and ties a project importer and a console tee to it through
 * callbacks. Console text from the engine and the importer passes through the tee to the screen
 * and, in a headless run, to stdout. Headless, two paths on the main queue can end the process: a
 * poll that exits with 1 when an import yields no project, and a wrapper around the build
 * completion that exits with the last build's result.
 */
#include "App/Shell/SelfTestRoot.h"

#include "App/Build/CompilerController.h"
#include "App/Build/CompilerControllerScreen.h"
#include "App/Projects/ImportFlow.h"
#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QPointer>

#include <cstdio>

using namespace fw;

namespace {

// Forwards the engine's console to the screen and, headless, to stdout.
class ConsoleTee final : public build::CompilerControllerView {
public:
    ConsoleTee(build::CompilerControllerScreen* screen, bool print) : screen_(screen), print_(print) {}
    void setConsoleText(const QString& text) override {
        if (screen_) screen_->setConsoleText(text);
        // Each change prints the whole text again, not just the new part; text equal to the last
        // is skipped.
        if (print_ && text != last_) {
            std::fprintf(stdout, "%s\n\n", text.toUtf8().constData());
            std::fflush(stdout);
        }
        // Kept even when nothing is printed, because consoleText() falls back to it after the
        // screen is gone.
        last_ = text;
    }
    QString consoleText() const override { return screen_ ? screen_->consoleText() : last_; }
    void setRunEnabled(bool e) override { if (screen_) screen_->setRunEnabled(e); }
    void setImportEnabled(bool e) override { if (screen_) screen_->setImportEnabled(e); }
    void setExportEnabled(bool e) override { if (screen_) screen_->setExportEnabled(e); }
private:
    QPointer<build::CompilerControllerScreen> screen_;
    bool print_;
    QString last_;
};

}  // namespace

ui::ViewController* HVSelfTestRoot(const QStringList& arguments, bool headless) {
    auto* screen = new build::CompilerControllerScreen(arguments);
    build::CompilerController& engine = screen->engine();
    auto* importer = new fwk::FWKProjectImporter(screen);
    importer->engineScreen = screen;
    importer->buildAfterImport = arguments.contains(QStringLiteral("--self-test-project"));
    auto* tee = new ConsoleTee(screen, headless);
    // The tee is no QObject and has no parent to delete it, so its life is tied to the screen's.
    QObject::connect(screen, &QObject::destroyed, [tee] { delete tee; });
    // Importer callbacks that need the screen hold it weakly; after it is destroyed they do
    // nothing, and hasBuilt answers false.
    QPointer<build::CompilerControllerScreen> weak(screen);
    importer->console = [tee](const QString& text) { tee->setConsoleText(text); };
    importer->setNavigationButtonsEnabled = [tee](bool on) {
        tee->setImportEnabled(on);
        tee->setRunEnabled(on);
    };
    importer->hasBuilt = [weak] { return weak && weak->engine().hasBuilt; };
    importer->imported = [weak](const QString& project, const QString& source) {
        if (!weak) return;
        weak->engine().importedProject = project;
        weak->engine().importedSource = source;
    };
    importer->runProof = [weak] {
        if (weak) weak->engine().runProof();
    };
    screen->importSource = [importer] { importer->importSource(); };
    screen->importURLs = [importer, headless](const QString& folder) {
        importer->importURLs({folder});
        if (!headless) return;
        // A refused import starts no build: nothing would end the run.
        QPointer<fwk::FWKProjectImporter> weakImporter(importer);
        auto check = std::make_shared<std::function<void()>>();
        *check = [weakImporter, check] {
            if (!weakImporter) return;
            // Looks again every 0.2 s while the import runs. If a project came out of it, the
            // polling just stops and the exit is left to the build completion.
            if (weakImporter->importInProgress()) {
                DispatchQueue::main().after(0.2, *check);
                return;
            }
            if (weakImporter->importedProject.isEmpty()) QCoreApplication::exit(1);
        };
        DispatchQueue::main().after(0.2, *check);
    };
    engine.setView(tee);

    if (headless) {
        // Quit once a build ends and no further build of the series started.
        screen->loadViewIfNeeded();
        QPointer<build::CompilerControllerScreen> self(screen);
        // Shared, so an exit posted earlier reads the newest result: if a first build succeeds (0)
        // and the next one fails (1), the process returns 1.
        auto status = std::make_shared<int>(0);
        auto wrap = [self, status](std::function<void(bool)> chained) {
            return [self, status, chained](bool success) {
                *status = success ? 0 : 1;
                // The earlier callback runs before the exit test is queued, so a next build that
                // it starts is already seen as running and keeps the process alive.
                if (chained) chained(success);
                DispatchQueue::main().async([status] {
                    if (!build::FWKBuildIsRunning()) QCoreApplication::exit(*status);
                });
            };
        };
        // The launch may set the series' callback when the screen loads.
        DispatchQueue::main().async([self, wrap] {
            // Wraps whatever callback is set at this moment. One assigned later would replace the
            // wrapper, and the headless run would lose its exit.
            if (self) self->engine().buildCompletion = wrap(self->engine().buildCompletion);
        });
    }
    return screen;
}
