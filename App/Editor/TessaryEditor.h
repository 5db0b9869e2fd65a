#pragma once
// The editor of one project folder, without its screens: the shown file and
// its text, the debounced draft and save, the conflict-tested save under the
// project lease, the conflict choices, reloading after changes on disk and
// the highlighting passes. Screens attach through the hooks and mirror the
// public state; everything here runs on the main thread except the draft
// file's writes and removals, which run on the editor's "tessary.draft"
// queue in call order.

#include "App/Editor/FWKLineIndex.h"
#include "App/Editor/Search.h"
#include "App/Editor/Syntax.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace fw::build {
class CompilerController;
}

namespace fwk {

inline const QString kDraftFileName = QStringLiteral(".tessary-draft.json");
inline const QString kWorkspaceFileName = QStringLiteral(".tessary-workspace.json");
inline const QString kBuildCacheFileName = QStringLiteral(".tessary-build-cache.json");
inline const QString kInvalidDraftPrefix = QStringLiteral(".tessary-draft-invalid-");
inline constexpr qint64 kDraftSizeLimit = 16 * 1024 * 1024;
inline constexpr qint64 kEditorFileSizeLimit = 2 * 1024 * 1024;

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

class TessaryEditor {
public:
    enum class StatusColor { Secondary, Red };

    explicit TessaryEditor(const QString& root);
    ~TessaryEditor();
    TessaryEditor(const TessaryEditor&) = delete;
    TessaryEditor& operator=(const TessaryEditor&) = delete;

    // Hooks of the screens. message: a one-button alert. presentConflict:
    // show the three-way conflict choice; the screen answers with
    // keepMyChanges(), saveCopyAndReload() or keepChecking().
    std::function<void(const QString& title, const QString& message)> message;
    std::function<void()> presentConflict;
    // Whether the editor presents another screen (no conflict alert then).
    std::function<bool()> presentingOther;
    // One-shot: the first applied highlighting pass clears and runs it.
    std::function<void()> initialSyntaxReady;

    // Opening and showing.
    void openFile(const QString& relativePath);
    void showEmptyEditor();
    void closeFile(const QString& relativePath);
    void closeAllFiles();
    // Records the shown file's position and writes .tessary-workspace.json.
    void persistWorkspace();
    // Takes over a workspace state read when the editor loads.
    void restoreWorkspace(const WorkspaceState& state);

    // Text changes from the text view; ignored while a highlighting result
    // is being applied.
    void textViewDidChange(const QString& text);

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

    // The search dialog's buttons (query, replacement).
    void findNext(const QString& query, const QString& replacementText);
    void replaceAndFindNext(const QString& query, const QString& replacementText);
    void replaceAll(const QString& query, const QString& replacementText);
    // The snippet sheet: "撤销", "重做" and the templates by title.
    void snippetUndo();
    void snippetRedo();
    void insertSnippet(const QString& title);

    // Build caches: the project key, recording the folders a started build
    // made in Documents, and deleting them all (false when refused or when
    // a deletion failed).
    QString cacheOwner() const;
    void rememberBuildCache();
    bool cleanBuildCache();

    void highlight();
    // Applies a finished tokenizer result (the completion of highlight()).
    void applySyntax(const QString& file, const QString& text, std::uint64_t revision, const QVariantList& tokens);

    // State the screens read.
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

    QVariantMap pendingDraft;
    // The build engine of this editor (not owned) and the snapshot folder of
    // its current build.
    fw::build::CompilerController* compiler = nullptr;
    QString snapshot;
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

private:
    void recordPosition();
    QStringList buildCacheItems() const;
    void setStatus(const QString& text, std::optional<StatusColor> color = std::nullopt);
    void alert(const QString& title, const QString& text);
    std::optional<QString> shownPath() const;
    void scheduleHighlight();
    void scheduleDraft();
    void scheduleSave();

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

    // A timer is cancelled by raising its generation: a run that finds a
    // newer generation does nothing.
    std::uint64_t highlightGeneration_ = 0;
    std::uint64_t draftGeneration_ = 0;
    std::uint64_t saveGeneration_ = 0;

    std::shared_ptr<TessaryEditor*> self_;
    std::unique_ptr<fw::SerialQueue> draftQueue_;
};

}  // namespace fwk
