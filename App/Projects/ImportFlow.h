#pragma once
// The import side of the build engine: turns what the user picks (source
// and configuration files, one project folder, one archive, or a folder in
// the app's Documents) into a new "Imported-<UUID>" project folder in
// Documents with a checked or generated manifest, and hands its path on.
// Every sheet, picker, alert, list and overlay appears on the import host.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/ProgressOverlay.h"
#include "Platform/UIKit/ViewController.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace fwk {

class FWKProjectImporter : public QObject {
    Q_OBJECT
public:
    explicit FWKProjectImporter(QObject* parent = nullptr);
    ~FWKProjectImporter() override;

    // Where the import presents; the engine's own screen when unset.
    QPointer<fw::ui::ViewController> presentationHost;
    QPointer<fw::ui::ViewController> engineScreen;
    std::function<void(const QString& project)> importCompletion;
    // The engine's status line and its two navigation buttons.
    std::function<void(const QString& text)> console;
    std::function<void(bool enabled)> setNavigationButtonsEnabled;
    // The build side: whether a build runs, and starting one.
    std::function<bool()> hasBuilt;
    std::function<void()> runProof;
    // Told of every successful import, before the message and the
    // completion (the engine takes the project for its next build).
    std::function<void(const QString& project, const QString& source)> imported;
    // Start a build right after a successful import ("--self-test-project").
    bool buildAfterImport = false;

    QString importedProject;
    QString importedSource;
    bool importInProgress() const { return importInProgress_; }
    QString consoleText() const { return consoleText_; }

    fw::ui::ViewController* importHost() const;
    void importSource();
    void openArchivePicker();
    void openFilePicker();
    // One project folder, chosen as a folder (the file picker shows files only).
    void openFolderPicker();
    void loadDocumentsProject();
    void importArchiveURL(const QString& path);
    void importURLs(const QStringList& paths);
    void showImportMessage(const QString& text);
    void afterImportPresentation(std::function<void()> block);
    void presentPendingPicker();
    void finishPendingImport();
    void viewDidAppear();

    void expandArchiveWithPassword(const std::optional<QString>& password);
    void requestArchivePassword(bool wrong);
    void importArchiveProject(const QVariantMap& project);
    void showArchiveHUD();
    void hideArchiveHUD();
    void cancelArchive();
    void cleanupArchive();

    fw::sys::DocumentPickerViewController* activePicker() const { return activePicker_.get(); }
    bool pickingArchive() const { return pickingArchive_; }
    fw::ui::ProgressOverlay* archiveHUD() const { return archiveHUD_; }
    QString archiveWorkRoot() const { return archiveWorkRoot_; }
    QString archiveProjectName() const { return archiveProjectName_; }

private:
    // Runs `again` after the running transition, or returns the presented
    // controller (null when the host presents nothing).
    bool waitForTransition(std::function<void()> again);
    void documentsPicked(fw::sys::DocumentPickerViewController* picker, const QStringList& paths);
    enum class PickerKind { Files, Folder, Archive };
    void openPicker(PickerKind kind, const QString& title);

    bool importInProgress_ = false;
    QString consoleText_;
    fw::ui::Ref<fw::sys::DocumentPickerViewController> activePicker_;
    bool pickingArchive_ = false;
    std::shared_ptr<fw::Progress> archiveProgress_;
    QPointer<fw::ui::ProgressOverlay> archiveHUD_;
    QString archiveWorkRoot_;
    QString archiveInputPath_;
    QString archiveProjectName_;
    QStringList archiveSkippedLinks_;  // links the archive held, left out
    QString pendingImportedProject_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

inline const QString kImportErrorDomain = QStringLiteral("HolvaneImport");

// After an import: the project's import notes (what was skipped, not built
// or left to the user) in an alert on `host`, whose one action runs `then`;
// `then` at once when there are none.
void FWKShowImportNotesThen(fw::ui::ViewController* host, const QString& project, std::function<void()> then);

// Wraps the import's lists in the app's navigation controller (installed by
// the shell at launch; a plain one until then).
using NavigationFactory = std::function<fw::ui::NavigationController*(fw::ui::ViewController* root)>;
void FWKSetImportNavigationFactory(NavigationFactory factory);

}  // namespace fwk
