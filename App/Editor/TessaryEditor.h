#pragma once
// TessaryEditor: the source editor of one project folder, a full-screen
// view controller (one per opening of a project), pushed on a navigation
// stack or kept off screen with its view loaded as the open editor of the
// agent and of remote access.
//
// Its state lives in plain fields so it also works without a view: the
// shown file and its text, the debounced draft and save, the conflict-
// tested save under the project lease, reloading after changes on disk,
// highlighting passes, diagnostics of the latest build, builds through the
// build queue and the agent's editor operations. Once the view is loaded
// the code text view, the tab row, the labels and the feedback panel follow
// that state, and the text view's edits come back through
// textViewDidChange. Everything runs on the main thread except the draft
// file's writes and removals, which run on the editor's "tessary.draft"
// queue in call order.

#include "App/Build/CompilerController.h"
#include "App/Editor/EditorServices.h"
#include "App/Editor/FWKLineIndex.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/Search.h"
#include "App/Editor/Syntax.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/ViewController.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QTextLayout>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QTimer;
class QWidget;
class QHBoxLayout;

namespace fw::ui {
class BarButtonItem;
class ImageView;
class Label;
class NavigationController;
class TextView;
}  // namespace fw::ui

namespace fwk {

inline const QString kDraftFileName = QStringLiteral(".tessary-draft.json");
inline const QString kWorkspaceFileName = QStringLiteral(".tessary-workspace.json");
inline const QString kBuildCacheFileName = QStringLiteral(".tessary-build-cache.json");
inline const QString kInvalidDraftPrefix = QStringLiteral(".tessary-draft-invalid-");
inline constexpr qint64 kDraftSizeLimit = 16 * 1024 * 1024;
inline constexpr qint64 kEditorFileSizeLimit = 2 * 1024 * 1024;
inline const QString kCacheOwnerFileName = QStringLiteral(".tessary-cache-owner.json");
inline const QString kLastBuildKeyPrefix = QStringLiteral("TessaryBuild-");
inline const QString kBuildQueueErrorDomain = QStringLiteral("AI.BuildQueue");

// Notifications the editor follows (posted by the platform layer; the
// keyboard ones carry "UIKeyboardFrameEndUserInfoKey", a QRect in window
// coordinates).
inline const QString kKeyboardWillChangeFrame = QStringLiteral("UIKeyboardWillChangeFrameNotification");
inline const QString kKeyboardWillHide = QStringLiteral("UIKeyboardWillHideNotification");
inline const QString kKeyboardFrameEndKey = QStringLiteral("UIKeyboardFrameEndUserInfoKey");

// The valid draft of a project ({"file", "text", optional "base"}), or an
// empty map. A draft that is not valid is moved aside (".tessary-draft-
// invalid-" + UUID) so it can still be recovered by hand.
QVariantMap FWKReadDraft(const QString& projectRoot);

// Where the text view stood in a file: its selection and vertical offset.
struct DocumentPosition {
    quint64 location = 0;
    quint64 length = 0;
    double y = 0;
};

// What .tessary-workspace.json gives a new editor: the tabs that still name
// regular files of at most 2 MiB inside the project (in order, without
// repeats), the file to show ("selected" if it survived, else the first
// tab, else empty) and every well-formed position record. Nothing when the
// file is missing or not an object with an "opened" array.
struct WorkspaceState {
    QStringList opened;
    QString selected;
    QHash<QString, DocumentPosition> positions;
};
std::optional<WorkspaceState> FWKReadWorkspace(const QString& projectRoot);

class TessaryText;
class FWKLogTransition;

// The UTF-16 offset of a compiler position (1-based line, 1-based column in
// UTF-8 bytes) in text.
qsizetype DiagnosticOffset(const QString& text, quint64 line, quint64 column);

// Opens the Linux terminal of one of the project's AI sessions on the
// screen's navigation stack (shared with the project home).
void OpenLinuxProjectTerminal(fw::ui::ViewController* screen, const QString& root);

// Opens the project's editor and starts a build there (the build task
// page's rebuild); false when no local project has that root.
bool FWKTessaryResumeBuild(const QString& root, fw::ui::NavigationController* navigation);

class TessaryEditor : public fw::ui::ViewController, public fw::build::CompilerControllerView {
    Q_OBJECT
public:
    enum class StatusColor { Secondary, Red };

    // new, then setRoot: before anything loads the view. A build holds the
    // editor through the screen kit's references until it ends, so an
    // editor that builds is made with new and left to the kit.
    TessaryEditor();
    explicit TessaryEditor(const QString& root);
    ~TessaryEditor() override;
    TessaryEditor(const TessaryEditor&) = delete;
    TessaryEditor& operator=(const TessaryEditor&) = delete;
    void setRoot(const QString& root);
    QString className() const override { return QStringLiteral("TessaryEditor"); }

    // Hooks. message: a one-button alert (the editor presents one itself
    // when the view is loaded and no hook is set). presentConflict: the
    // three-way conflict choice (presented as an alert by default); the
    // answer is keepMyChanges(), saveCopyAndReload() or keepChecking().
    std::function<void(const QString& title, const QString& message)> message;
    std::function<void()> presentConflict;
    // Whether the editor presents another screen (no conflict alert then).
    std::function<bool()> presentingOther;
    // One-shot: the first applied highlighting pass clears and runs it.
    std::function<void()> initialSyntaxReady;
    void setInitialSyntaxReady(std::function<void()> block) { initialSyntaxReady = std::move(block); }

    // ---- files and tabs
    void openFile(const QString& relativePath);
    void showEmptyEditor();
    void closeFile(const QString& relativePath);
    void closeAllFiles();
    void updateTabs();
    // Records the shown file's position and writes .tessary-workspace.json.
    void persistWorkspace();
    // Takes over a workspace state read when the editor loads.
    void restoreWorkspace(const WorkspaceState& state);

    // ---- editing, drafts, saving
    // Text changes from the text view; ignored while a highlighting result
    // is being applied.
    void textViewDidChange(const QString& text);
    void textViewDidChangeSelection();
    void flushDraft();
    bool save();
    void resolveSaveConflict();
    void keepMyChanges();
    void saveCopyAndReload();
    void keepChecking();
    void recheckDisk();
    void background();

    // Typed-text insertion of the text view: replaces the selection, leaves
    // the caret after the inserted text and registers one undo step.
    void insertText(const QString& inserted);
    bool undo();
    bool redo();

    // ---- search and snippets
    void search();
    void suggestions();
    void findNext(const QString& query, const QString& replacementText);
    void replaceAndFindNext(const QString& query, const QString& replacementText);
    void replaceAll(const QString& query, const QString& replacementText);
    void snippetUndo();
    void snippetRedo();
    void insertSnippet(const QString& title);

    // ---- navigation and menu
    void home();
    void files();
    void sourceControl();
    fw::ui::BarButtonItem* makeTerminalButton();
    void openLinuxTerminal();
    void menu();
    void fileDialog(bool rename);
    void fileDialogSave(bool rename, const QString& name);
    void projectSettings();

    // ---- building
    fw::ui::BarButtonItem* makeBuildButton();
    void build();
    void enqueueBuild(HVAIResult completion = {}, const QString& session = {});
    void performQueuedBuild(const QString& session);
    void cancelPreparingBuild();
    void refreshBuild();
    // Build caches: the project key, recording the folders a started build
    // made in Documents, and deleting them all (false when refused or when
    // a deletion failed).
    QString cacheOwner() const;
    void rememberBuildCache();
    bool cleanBuildCache();

    // ---- build log, results and sharing
    void updateLogVisibility();
    void toggleLog();
    void logs();
    void logDiagnostics();
    void logShare();
    void logResults();
    void viewBuildResults();
    void shareSource();
    void shareBuild();
    void shareURLs(const QStringList& paths, fw::ui::BarButtonItem* anchor);

    // ---- diagnostics
    QVariantList diagnosticItems();
    void loadFileDiagnostics();
    void revealDiagnostic(const QVariantMap& item);
    void jumpToDiagnostic(const QVariantMap& item);
    void clearDiagnosticFlash();
    void diagnostics();
    void buildFeedback();
    void copyBuildError();

    // ---- keyboard
    void keyboardChanged(const fw::Notification& notification);
    void updateKeyboardButton(bool expanded);
    void toggleKeyboard();
    void endEditing();
    void symbol(const QString& symbol);

    // ---- agent
    void aiTool(const QString& operation, const QVariantMap& arguments, HVAIResult completion);
    QVariantMap aiBuildResult();
    QVariantMap aiAttachmentContext(const QString& kind);
    void aiAssistant();
    void openAIRecord(const QVariantMap& record);
    fw::ui::NavigationController* aiNavigation() const { return aiNavigation_; }
    void setAiNavigation(fw::ui::NavigationController* navigation);

    void highlight();
    // Applies a finished tokenizer result (the completion of highlight()).
    void applySyntax(const QString& file, const QString& text, std::uint64_t revision, const QVariantList& tokens);

    // ---- state the screens read
    const QString& root() const { return root_; }
    const QString& filename() const { return filename_; }
    const QString& text() const { return text_; }
    bool dirty() const { return dirty_; }
    const std::optional<QByteArray>& loadedData() const { return loadedData_; }
    const QString& status() const { return status_; }
    StatusColor statusColor() const { return statusColor_; }
    const QString& title() const { return title_; }
    bool conflictPending() const { return conflictPending_; }
    const QStringList& opened() const { return opened_; }
    const QString& languageLabel() const { return languageLabel_; }
    const QList<SyntaxSpan>& syntaxSpans() const { return syntaxSpans_; }
    std::uint64_t syntaxRevision() const { return syntaxRevision_->load(); }
    bool syntaxDeferred() const { return syntaxDeferred_; }
    fw::build::CompilerController* engine() const { return compiler; }

    QVariantMap pendingDraft;
    // The build engine of this editor (its own once the view is loaded) and
    // the snapshot folder of its current build.
    fw::build::CompilerController* compiler = nullptr;
    QString snapshot;
    std::shared_ptr<fw::Progress> snapshotProgress;
    QString queuedBuildID;
    TextRange selection;
    double contentOffsetY = 0;
    QHash<QString, DocumentPosition> documentPositions;
    QString searchQuery;
    QString replacement;
    FWKLineIndex lineIndex;
    bool busy = false;
    bool highlighting = false;
    bool editorVisible = true;
    bool darkAppearance = false;
    bool markedText = false;
    bool keyboardVisible = false;
    bool logVisible = false;

    // Diagnostics of the latest build.
    QVariantList fileDiagnostics;
    QVariantList cachedDiagnostics;
    QString diagnosticsStamp;
    std::optional<QString> diagnosticSource;
    QVariantMap pendingDiagnostic;
    std::uint64_t jumpRevision = 0;
    // Gutter marks of the last painting pass (line -> "error"/"warning").
    QHash<quint64, QString> issues;

    // Views (set when the view loads; null before, and again once the
    // window that held them is gone while the editor lives on).
    QPointer<TessaryCodeTextView> editor;
    TessaryGutter* gutter = nullptr;  // owned by the editor (gutterStore_)
    QPointer<fw::ui::Label> diagnosticHint;
    QPointer<QWidget> layout;
    QPointer<QScrollArea> tabScroll;
    QPointer<QWidget> tabRow;
    QPointer<QPushButton> closeAllButton;
    QPointer<QWidget> metadataPanel;
    QPointer<fw::ui::Label> language;
    QPointer<fw::ui::Label> saved;
    QPointer<QWidget> consolePanel;
    QPointer<fw::ui::ImageView> logIcon;
    QPointer<fw::ui::Label> logTitle;
    QPointer<fw::ui::Label> logDetail;
    QPointer<QPushButton> logButton;
    QPointer<QScrollArea> symbolScroll;
    QPointer<QPushButton> logToggleItem;
    QPointer<QPushButton> dismissKeyboardItem;
    QPointer<QWidget> statusPanel;
    QPointer<fw::ui::Label> sdkLabel;
    QPointer<fw::ui::Label> position;
    QPointer<fw::ui::BarButtonItem> buildButton;
    QPointer<fw::ui::TextView> logView;
    QPointer<TessaryText> logController;
    std::shared_ptr<FWKLogTransition> logTransition;
    QPointer<QTimer> timer;

    // CompilerControllerView: the engine's console text.
    void setConsoleText(const QString& text) override { console_ = text; }
    QString consoleText() const override { return console_; }
    void setRunEnabled(bool) override {}
    void setImportEnabled(bool) override {}
    void setExportEnabled(bool) override {}

    // The feedback panel's texts (also without a view).
    QString feedbackTitle() const { return feedbackTitle_; }
    QString feedbackDetail() const { return feedbackDetail_; }
    QString feedbackIcon() const { return feedbackIcon_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;
    void traitCollectionDidChange() override;

private:
    friend class TessaryEditorView;
    void recordPosition();
    QStringList buildCacheItems() const;
    void setStatus(const QString& text, std::optional<StatusColor> color = std::nullopt);
    void alert(const QString& title, const QString& text);
    std::optional<QString> shownPath() const;
    void scheduleHighlight();
    void scheduleDraft();
    void scheduleSave();
    void chooseFirstFile();
    void buildLayout();
    QWidget* buildTabStrip();
    QWidget* buildMetadataPanel();
    QWidget* buildTextArea();
    QWidget* buildConsolePanel();
    QWidget* buildKeyboardBar();
    QWidget* buildStatusPanel();
    void updateSdkLabel();
    void showTextInView();
    void pushSelection();
    void widgetTextChanged();
    void widgetSelectionChanged();
    void paintDiagnostics(QList<QTextLayout::FormatRange>& formats);
    void applyFormats();
    void setFeedback(const QString& title, const QString& detail, const QString& icon, const fw::ui::Color& iconTint,
                     std::optional<fw::ui::Color> titleColor = std::nullopt);
    void setFeedbackDetail(const QString& detail);
    void writeCacheOwner(const QString& session);
    void snapshotFinished(bool copied, const std::shared_ptr<fw::Progress>& progress, const QString& path,
                          const fw::Error& error, const QString& session);
    void buildEnded();
    QString lastBuildKey() const;
    fw::ui::BarButtonItem* menuButton() const;
    fw::ui::NavigationController* ownNavigation() const;
    void presentMessage(const QString& title, const QString& text);

    struct Edit {
        qsizetype location;
        QString removed;
        QString inserted;
    };
    void replaceRange(qsizetype location, qsizetype length, const QString& inserted);
    bool storeQuery(const QString& query, const QString& replacementText);

    QList<Edit> undoStack_;
    QList<Edit> redoStack_;
    QString root_;
    QString filename_;
    QString text_;
    QString title_;
    std::optional<QByteArray> loadedData_;
    bool dirty_ = false;
    bool conflictPending_ = false;
    QString status_;
    StatusColor statusColor_ = StatusColor::Secondary;
    QStringList opened_;
    QString languageLabel_;
    QList<SyntaxSpan> syntaxSpans_;
    // Read by the tokenizer's current-check on its own queue.
    std::shared_ptr<std::atomic<std::uint64_t>> syntaxRevision_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool syntaxDeferred_ = false;
    bool syncing_ = false;
    // The AI session of the build being prepared or run ("" for none).
    QString buildSession_;
    QString console_;
    QString feedbackTitle_ = QStringLiteral("构建日志");
    QString feedbackDetail_ = QStringLiteral("准备就绪，编译反馈会出现在这里。");
    QString feedbackIcon_ = QStringLiteral("terminal");
    QPointer<fw::ui::NavigationController> aiNavigation_;

    // A timer is cancelled by raising its generation: a run that finds a
    // newer generation does nothing.
    std::uint64_t highlightGeneration_ = 0;
    std::uint64_t draftGeneration_ = 0;
    std::uint64_t saveGeneration_ = 0;

    std::unique_ptr<fw::build::CompilerController> engine_;
    std::unique_ptr<TessaryGutter> gutterStore_;
    std::vector<fw::ScopedObserver> observers_;
    std::shared_ptr<TessaryEditor*> self_;
    std::unique_ptr<fw::SerialQueue> draftQueue_;
};

}  // namespace fwk
