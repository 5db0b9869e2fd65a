#pragma once
// The mounted folders page: the registered folders with their state, adding
// one through the folder picker (after the signing check) and removing by
// swiping; below the root it pages live through one registered folder with
// the directory tool; a file can be copied into the session's Linux. In
// attachment-selection mode it hands back a whole folder or one file in it.

#include "Platform/Foundation/Error.h"
#include "Platform/UIKit/TableView.h"

#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace fw::sys {
class DocumentPickerViewController;
}
namespace fw::ui {
class Window;
}

namespace hvai {

inline const QString kDirectoryPickerDomain = QStringLiteral("Lumbra.DirectoryPicker");

using HVAIMountedSelection = std::function<void(const QVariantMap& grant, const std::optional<QString>& relativePath)>;

class HVAIDirectoryPage : public fw::ui::TableViewController {
    Q_OBJECT
public:
    explicit HVAIDirectoryPage(fw::ui::TableStyle style = fw::ui::TableStyle::InsetGrouped);
    QString className() const override { return QStringLiteral("HVAIDirectoryPage"); }

    QString session;
    std::optional<QVariantMap> entry;
    QString relative;
    HVAIMountedSelection attachmentSelection;
    QVariantList rows;
    bool busy = false;
    qint64 generation = 0;
    bool authorizing = false, signingEntryChecked = false, checkingSigning = false;
    // What a tap asked for while the check on appearing ran.
    std::function<void()> continuationAfterSigning;
    QPointer<fw::sys::DocumentPickerViewController> folderPicker;
    QPointer<fw::ui::Window> pickerWindow, previousKeyWindow;
    std::optional<fw::Error> pendingError;
    int errorAttempts = 0;
    QString authorizationMessage;

    void reload();
    void openPage(HVAIDirectoryPage* page);
    void showError(const fw::Error& error);
    void presentPendingError();
    void finishAttachmentSelection(const std::optional<QString>& relativePath);
    void selectMountedDirectory() { finishAttachmentSelection(std::nullopt); }
    void cancelAttachmentSelection();
    void addFolder() { chooseFolderCompatible(false); }
    void chooseFolderCompatible(bool separateWindow);
    void checkSigningForFolderWithCompletion(std::function<void()> continuation);
    void presentFolderPickerCompatible(bool separateWindow);
    void didPickFolders(fw::sys::DocumentPickerViewController* picker, const QStringList& paths);
    void pickerWasCancelled(fw::sys::DocumentPickerViewController* picker);
    // Runs once the picker is gone: the separate window goes and the app's
    // window is key again; at the latest two seconds after the answer.
    void afterPickerDismisses(std::function<void()> completion);
    void updateAuthorizationUI();
    void showFolderDiagnostics();
    void selectRow(int index);
    void removeRow(int index);

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

private:
    void rebuild(const QString& emptyText);
    void loadMore(qint64 offset);
    void copyToLinux(const QString& path);
    QString footer() const;
    bool presentsAnything() const;
    // The open picker has not answered yet (it may be gone meanwhile).
    bool pickerWaiting_ = false;
    quint64 pickerToken_ = 0;
    bool inWindow() const;
};

// The page of the settings hub (and of the Linux settings with a session).
HVAIDirectoryPage* HVAIDirectoryRegistryController(const QString& session);
// The chat's chooser of a mounted folder or a file inside one.
HVAIDirectoryPage* HVAIMountedAttachmentBrowser(HVAIMountedSelection selection);

// Copies a staged file into a session's Linux environment ({path} of the
// copy there). The Linux runtime installs it; without one a copy fails.
using HVAIDirectoryFileImporter = std::function<void(const QString& file, const QString& name, const QString& session,
                                                     std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>)>;
void HVAISetDirectoryFileImporter(HVAIDirectoryFileImporter importer);
void LBImportDirectoryFile(HVAIDirectoryPage* page, const QString& staged, const QString& session, std::function<void()> completion);

}  // namespace hvai
