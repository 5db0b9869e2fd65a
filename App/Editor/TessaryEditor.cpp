/*
 * Holds one shown project file as text plus the bytes it was loaded from, and carries edits to
 * disk through a debounced draft and then a conflict-tested save. Edits made with or without a
 * view meet in textViewDidChange, which marks the text dirty and starts the highlight, draft and
 * save timers. Opening, closing and cache cleaning call save() first and stop when it fails, so
 * unsaved text stays shown. A shared revision counter, raised by edits, file switches and new
 * highlighting passes, makes late results drop out, and delayed blocks reach the editor through a
 * weak handle that expires on destruction.
 */
#include "App/Editor/TessaryEditor.h"

#include "App/Build/CompilerController.h"
#include "App/Build/ObjectCache.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectFiles.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace fwk {

namespace {

// Each delay runs from the latest edit. The order matters: after a last keystroke at 0, colours
// come at 0.15, the draft at 0.3 and the real save at 0.8, so a recovery copy is queued before the
// project file is touched.
constexpr double kHighlightDelay = 0.15;
constexpr double kDraftDelay = 0.3;
constexpr double kSaveDelay = 0.8;

bool isString(const QVariant& value) { return value.typeId() == QMetaType::QString; }

std::optional<QString> strictUtf8(const QByteArray& bytes) { return fw::Text::decodeUTF8(bytes); }

// An absent "base" counts as "" (empty bytes); one that is not Base64 gives
// no bytes at all, so the first save of the restored text conflicts.
std::optional<QByteArray> draftBase(const QVariantMap& draft) {
    const QString base = draft.value(QStringLiteral("base")).toString();
    auto decoded = QByteArray::fromBase64Encoding(base.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 has no defined result for characters outside Latin-1, so a successful decode alone
    // does not prove that the string was Base64; the characters themselves are tested as well.
    bool latin = true;
    for (QChar c : base) latin = latin && c.unicode() < 0x80;
    if (!decoded || !latin) return std::nullopt;
    return *decoded;
}

// Decides whether a draft may be restored. It must read without error under the size limit and be
// an object whose "file" and "text" are strings. "base" may be missing but must be a string if
// present; its Base64 is not checked here, since draftBase handles a bad one without losing the
// text.
bool draftValid(const QString& root, const QString& path) {
    fw::Error error;
    const QByteArray bytes = fw::Files::readFile(path, &error, kDraftSizeLimit);
    if (error) return false;
    const QVariant parsed = fw::JSON::read(bytes);
    if (parsed.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap draft = parsed.toMap();
    const QVariant file = draft.value(QStringLiteral("file"));
    if (!isString(file) || !isString(draft.value(QStringLiteral("text")))) return false;
    // The draft names the file that a later save will write, so an absolute path, or one that
    // Child does not resolve under the project root, makes the whole draft invalid.
    if (QDir::isAbsolutePath(file.toString()) || !Child(root, file.toString())) return false;
    if (draft.contains(QStringLiteral("base")) && !isString(draft.value(QStringLiteral("base")))) return false;
    return true;
}

}  // namespace

QVariantMap FWKReadDraft(const QString& projectRoot) {
    const QString path = projectRoot + QLatin1Char('/') + kDraftFileName;
    if (!fw::Files::exists(path)) return {};
    if (draftValid(projectRoot, path)) return fw::JSON::read(fw::Files::readFile(path)).toMap();
    // Kept for recovery by hand; a failed move only means it is checked again next time.
    fw::Files::renameNoReplace(path, projectRoot + QLatin1Char('/') + kInvalidDraftPrefix + fw::UUID::string());
    return {};
}

// self_ is a small shared cell holding the raw this pointer. Delayed blocks keep a weak_ptr to it
// and lock it before use, so they neither extend the editor's life nor touch it after the
// destructor has reset the cell.
TessaryEditor::TessaryEditor()
    : self_(std::make_shared<TessaryEditor*>(this)),
      draftQueue_(std::make_unique<fw::SerialQueue>(QStringLiteral("tessary.draft"))) {}

TessaryEditor::TessaryEditor(const QString& root) : TessaryEditor() { setRoot(root); }

void TessaryEditor::setRoot(const QString& root) {
    root_ = root;
    title_ = ProjectName(root_);
    setTitle(title_);
}

// The draft queue finishes what is queued before it goes, so a draft written
// just before the editor closes is on disk afterwards.
TessaryEditor::~TessaryEditor() {
    // Goes first, so that blocks still waiting on the main queue, including a draft failure
    // reported while the queue below drains, find an expired handle and do nothing.
    self_.reset();
    if (editor) editor->lineNumbers = nullptr;
    observers_.clear();
    draftQueue_.reset();
    // compiler may point to an engine owned elsewhere, which is left alone; it is cleared when it
    // is this editor's own engine_, which is destroyed together with the editor.
    if (compiler == engine_.get()) compiler = nullptr;
}

// Without a colour the previous one stays. After a conflict turns the label red, the "saving" text
// of the next edit is still red, until a successful save passes Secondary.
void TessaryEditor::setStatus(const QString& text, std::optional<StatusColor> color) {
    status_ = text;
    if (color) statusColor_ = *color;
    if (saved) {
        saved->setText(status_);
        saved->setTextColor(statusColor_ == StatusColor::Red ? fw::ui::Color::systemRed() : fw::ui::Color::secondaryLabel());
    }
}

// The hook wins over the built-in alert. With neither a hook nor a loaded view the message is
// dropped, so callers also report failure through their status text or result where it matters.
void TessaryEditor::alert(const QString& title, const QString& text) {
    if (message) message(title, text);
    else if (isViewLoaded()) presentMessage(title, text);
}

// Empty both when no file is shown and when Child refuses the name, so callers have to handle a
// missing path even while filename_ is set.
std::optional<QString> TessaryEditor::shownPath() const {
    if (filename_.isEmpty()) return std::nullopt;
    return Child(root_, filename_);
}

// ------------------------------------------------------------ opening

std::optional<WorkspaceState> FWKReadWorkspace(const QString& projectRoot) {
    const QVariant parsed = fw::JSON::read(fw::Files::readFile(projectRoot + QLatin1Char('/') + kWorkspaceFileName));
    if (parsed.typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap object = parsed.toMap();
    const QVariant opened = object.value(QStringLiteral("opened"));
    if (opened.typeId() != QMetaType::QVariantList) return std::nullopt;
    WorkspaceState state;
    const QVariantMap positions = object.value(QStringLiteral("positions")).toMap();
    for (auto it = positions.cbegin(); it != positions.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap record = it.value().toMap();
        // JSON numbers can arrive as integer or floating types, so all four are accepted. A
        // missing key yields an invalid type, which drops this one record and leaves the others.
        bool numbers = true;
        for (const char* key : {"location", "length", "y"}) {
            const int type = record.value(QLatin1String(key)).typeId();
            numbers = numbers && (type == QMetaType::LongLong || type == QMetaType::ULongLong ||
                                  type == QMetaType::Double || type == QMetaType::Int);
        }
        if (!numbers) continue;
        // Negative values are raised to 0 before the cast, because converting a negative double to
        // an unsigned integer is undefined: a location of -3 becomes 0. There is no upper bound
        // here, as the text length is unknown until openFile clamps against it.
        const double location = record.value(QStringLiteral("location")).toDouble();
        const double length = record.value(QStringLiteral("length")).toDouble();
        state.positions.insert(it.key(), {quint64(std::max(location, 0.0)), quint64(std::max(length, 0.0)),
                                          record.value(QStringLiteral("y")).toDouble()});
    }
    for (const QVariant& item : opened.toList()) {
        if (!isString(item)) continue;
        const QString path = item.toString();
        const std::optional<QString> resolved = Child(projectRoot, path);
        if (!resolved || state.opened.contains(path)) continue;
        const QFileInfo info(*resolved);
        if (!info.isFile() || info.size() > kEditorFileSizeLimit) continue;
        state.opened.append(path);
    }
    const QVariant selected = object.value(QStringLiteral("selected"));
    if (isString(selected) && state.opened.contains(selected.toString())) state.selected = selected.toString();
    else if (!state.opened.isEmpty()) state.selected = state.opened.first();
    return state;
}

// Stores the position under the shown file's name and does nothing when that name is empty.
// Callers rely on this: clearing filename_ before another openFile keeps the old file's entry from
// being overwritten.
void TessaryEditor::recordPosition() {
    if (filename_.isEmpty()) return;
    if (editor) contentOffsetY = editor->contentOffsetY();
    documentPositions.insert(filename_, {quint64(std::max<qsizetype>(selection.location, 0)),
                                         quint64(std::max<qsizetype>(selection.length, 0)), contentOffsetY});
}

// Switches the editor to another file, or reloads the shown one. All steps that can fail (saving,
// size, reading, decoding) come before the first change to the shown file's state, so a refused
// open leaves the current file, its text and its undo history in place.
void TessaryEditor::openFile(const QString& relativePath) {
    if (!save()) return;
    recordPosition();
    const std::optional<QString> path = Child(root_, relativePath);
    // A path that Child refuses counts as size 0 and passes this test; it then fails below because
    // no text was read. The limit is inclusive: a file of exactly 2097152 bytes still opens.
    const qint64 size = path ? QFileInfo(*path).size() : 0;
    if (size > kEditorFileSizeLimit) {
        alert(QStringLiteral("文件较大"), QStringLiteral("当前编辑器最多打开 2 MB 文本；源码仍完整保留。"));
        return;
    }
    fw::Error error;
    QByteArray bytes;
    std::optional<QString> text;
    if (path) {
        bytes = fw::Files::readFile(*path, &error, -1, true);
        if (!error) text = strictUtf8(bytes);
    }
    if (!text) {
        alert(QStringLiteral("读取文件出错"), error ? error.message : QStringLiteral("请选择 UTF-8 文本文件"));
        return;
    }
    clearDiagnosticFlash();
    pendingDiagnostic.clear();
    // Makes highlighting passes and deferred blocks of the previously shown file out of date
    // before any state is replaced.
    ++*syntaxRevision_;
    filename_ = relativePath;
    loadedData_ = bytes;
    if (gutter) gutter->setHidden(false);
    if (editor) editor->setReadOnly(false);
    ++jumpRevision;
    text_ = *text;
    if (!opened_.contains(relativePath)) opened_.append(relativePath);
    updateTabs();
    setStatus(QStringLiteral("已保存于本机"));
    // A recovered draft is used once, when its own file is opened. The text comes from the draft
    // and the expected disk bytes from its "base", not from the bytes just read; otherwise a file
    // changed since the draft was written would be overwritten without a conflict. This block
    // starts no save timer, so the text reaches the file with the next edit or the next call to
    // save().
    if (pendingDraft.value(QStringLiteral("file")).toString() == relativePath && !pendingDraft.isEmpty()) {
        const QVariantMap draft = pendingDraft;
        pendingDraft.clear();
        text_ = draft.value(QStringLiteral("text")).toString();
        loadedData_ = draftBase(draft);
        dirty_ = true;
        setStatus(QStringLiteral("已恢复草稿 · 等待保存"));
    }
    // The recorded edits hold offsets into the previous text and would corrupt the new one if
    // replayed.
    undoStack_.clear();
    redoStack_.clear();
    lineIndex.update(text_);
    const DocumentPosition position = documentPositions.value(relativePath);
    // The file may have become shorter since the position was recorded. With 100 characters of
    // text, location 90 and length 20 become 90 and 10, and location 150 becomes 100 with length
    // 0.
    const qsizetype location = qsizetype(std::min<quint64>(position.location, quint64(text_.size())));
    selection = {location, qsizetype(std::min<quint64>(position.length, quint64(text_.size() - location)))};
    contentOffsetY = position.y;
    languageLabel_ = SyntaxLanguageLabel(filename_);
    if (language) language->setText(languageLabel_);
    showTextInView();
    // Diagnostics, highlighting, the scroll position and the workspace
    // record wait for the next turn, and are skipped when an edit or
    // another switch came first.
    const std::uint64_t revision = syntaxRevision_->load();
    auto weak = std::weak_ptr<TessaryEditor*>(self_);
    fw::DispatchQueue::main().async([weak, revision] {
        auto self = weak.lock();
        if (!self || (*self)->syntaxRevision_->load() != revision) return;
        TessaryEditor* editor = *self;
        editor->loadFileDiagnostics();
        editor->highlight();
        if (editor->editor) {
            // The offset is limited to what the laid-out content allows: a content height of 1000
            // in a viewport of 600 gives at most 400, so a saved 700 becomes 400. Content shorter
            // than the viewport gives 0.
            const double highest = std::max(0.0, editor->editor->contentHeight() - editor->editor->viewport()->height());
            editor->editor->setContentOffsetY(std::max(0.0, std::min(editor->contentOffsetY, highest)));
        }
        editor->persistWorkspace();
    });
}

// Saves the shown file even when a different tab is being closed, and keeps the tab if that save
// fails. A path without a tab changes nothing.
void TessaryEditor::closeFile(const QString& relativePath) {
    if (!save()) return;
    const qsizetype index = opened_.indexOf(relativePath);
    if (index < 0) return;
    opened_.removeAt(index);
    if (relativePath != filename_) updateTabs();
    if (relativePath == filename_) {
        if (!opened_.isEmpty()) {
            recordPosition();
            // The closed file is no longer shown: no position is taken from it again.
            filename_.clear();
            // After the removal, index names the right-hand neighbour, or lies one past the end if
            // the last tab was closed. From A, B, C, closing B (index 1) shows C, while closing C
            // (index 2) gives min(2, 1) = 1 and shows B.
            openFile(opened_[std::min<qsizetype>(index, opened_.size() - 1)]);
        } else {
            // Has to run before showEmptyEditor, which clears both the file name and the selection
            // that are recorded here.
            recordPosition();
            showEmptyEditor();
        }
    }
    persistWorkspace();
}

void TessaryEditor::closeAllFiles() {
    if (!save()) return;
    if (editor) editor->clearFocus();
    recordPosition();
    opened_.clear();
    // The editor is emptied before a fallback file is tried, so a project with neither "control"
    // nor "Quillfold.json" ends in the empty state with no tabs.
    showEmptyEditor();
    const std::optional<QString> control = Child(root_, QStringLiteral("control"));
    if (control && QFileInfo(*control).isFile()) {
        openFile(QStringLiteral("control"));
    } else if (QFileInfo::exists(root_ + QStringLiteral("/Quillfold.json"))) {
        openFile(QStringLiteral("Quillfold.json"));
        // Set after openFile because openFile writes its own status and would replace this one.
        setStatus(QStringLiteral("本项目没有 control，已打开项目配置"));
    }
    persistWorkspace();
}

// Positions of closed files are written too, so a file reopened later returns to its old place.
// With no file shown, "selected" is an empty string, which FWKReadWorkspace replaces with the
// first tab if there is one.
void TessaryEditor::persistWorkspace() {
    recordPosition();
    QVariantMap positions;
    for (auto it = documentPositions.cbegin(); it != documentPositions.cend(); ++it)
        positions.insert(it.key(), QVariantMap{{QStringLiteral("location"), qint64(it->location)},
                                               {QStringLiteral("length"), qint64(it->length)},
                                               {QStringLiteral("y"), it->y}});
    const QVariantMap workspace = {
        {QStringLiteral("opened"), QVariantList(opened_.cbegin(), opened_.cend())},
        {QStringLiteral("selected"), filename_},
        {QStringLiteral("positions"), positions},
    };
    JSONWrite(workspace, root_ + QLatin1Char('/') + kWorkspaceFileName);
}

// Takes over the tab list and positions without opening anything; state.selected is left for the
// caller to pass to openFile.
void TessaryEditor::restoreWorkspace(const WorkspaceState& state) {
    opened_ = state.opened;
    for (auto it = state.positions.cbegin(); it != state.positions.cend(); ++it)
        documentPositions.insert(it.key(), it.value());
}

// loadedData stays as it was: only a shown file uses it.
void TessaryEditor::showEmptyEditor() {
    // Drops the shown text without saving it, so callers must have saved or have nothing dirty.
    // With the name empty and dirty_ false, draft and save timers that are still pending find
    // nothing to write.
    filename_.clear();
    dirty_ = false;
    if (gutter) gutter->setHidden(true);
    text_.clear();
    syntaxSpans_.clear();
    selection = {};
    undoStack_.clear();
    redoStack_.clear();
    lineIndex.update(QString());
    if (editor) editor->setReadOnly(true);
    // Cancels a running tokenizer pass and the block openFile left for the next turn, which would
    // otherwise colour or scroll an editor that shows no file.
    ++*syntaxRevision_;
    fileDiagnostics.clear();
    issues.clear();
    if (gutter) {
        gutter->issues.clear();
        gutter->setNeedsDisplay();
    }
    if (diagnosticHint) diagnosticHint->hide();
    languageLabel_ = QStringLiteral("没有打开的文件");
    if (language) language->setText(languageLabel_);
    setStatus(QStringLiteral("点击文件夹选择文件"));
    if (position) position->setText(QStringLiteral("行0·列0"));
    showTextInView();
    updateTabs();
}

// ------------------------------------------------------------ text input, search, snippets

void TessaryEditor::replaceRange(qsizetype location, qsizetype length, const QString& inserted) {
    // Edits a copy and hands it to textViewDidChange, the one path that marks the text dirty and
    // starts the timers. The caret is set before that call because it also runs the selection
    // update. Replacing 3 characters at 1 in "hello" with "a" gives "hao" and caret 2. Nothing is
    // put on the undo stacks here, so undo and redo can use it too.
    QString text = text_;
    text.replace(location, length, inserted);
    selection = {location + inserted.size(), 0};
    textViewDidChange(text);
}

void TessaryEditor::insertText(const QString& inserted) {
    if (filename_.isEmpty()) return;
    if (editor) {
        // The text view's own insertion: one undo step of its undo manager,
        // and its change notification runs the change handling.
        pushSelection();
        editor->insertModelText(inserted);
        return;
    }
    // selection is a public field and may lie outside the text. With 10 characters, location 12
    // and length 5 become 10 and 0, an insertion at the end.
    const qsizetype location = std::clamp<qsizetype>(selection.location, 0, text_.size());
    const qsizetype length = std::clamp<qsizetype>(selection.length, 0, text_.size() - location);
    // Recorded before the replacement, while the removed text can still be read. A new edit also
    // empties the redo stack, whose offsets belong to a text that no longer exists.
    undoStack_.append({location, text_.mid(location, length), inserted});
    redoStack_.clear();
    replaceRange(location, length, inserted);
}

// With a view, the document's own undo history is used; undoStack_ serves the editor without a
// view. The return value tells whether there was anything to undo.
bool TessaryEditor::undo() {
    if (editor) {
        if (!editor->document()->isUndoAvailable()) return false;
        editor->undo();
        return true;
    }
    if (undoStack_.isEmpty()) return false;
    const Edit edit = undoStack_.takeLast();
    redoStack_.append(edit);
    // Reverses the edit by replacing the inserted length with the removed text, then selects what
    // came back. If "ab" at 4 had become "xyz", 3 characters at 4 are replaced and the selection
    // is (4, 2). The selection is set afterwards because replaceRange leaves a caret at the end.
    replaceRange(edit.location, edit.inserted.size(), edit.removed);
    selection = {edit.location, edit.removed.size()};
    return true;
}

bool TessaryEditor::redo() {
    if (editor) {
        if (!editor->document()->isRedoAvailable()) return false;
        editor->redo();
        return true;
    }
    if (redoStack_.isEmpty()) return false;
    const Edit edit = redoStack_.takeLast();
    undoStack_.append(edit);
    replaceRange(edit.location, edit.removed.size(), edit.inserted);
    return true;
}

// An empty query is refused and keeps the last stored query and replacement; the callers then stop
// without an alert.
bool TessaryEditor::storeQuery(const QString& query, const QString& replacementText) {
    if (query.isEmpty()) return false;
    searchQuery = query;
    replacement = replacementText;
    return true;
}

void TessaryEditor::findNext(const QString& query, const QString& replacementText) {
    if (!storeQuery(query, replacementText)) return;
    const std::optional<TextRange> found = SearchFindNext(text_, selection, query);
    if (!found) {
        alert(QStringLiteral("查找结果"), QStringLiteral("没有匹配内容"));
        return;
    }
    selection = *found;
    if (editor) {
        editor->setFocus();
        pushSelection();
        editor->ensureCursorVisible();
    }
}

void TessaryEditor::replaceAndFindNext(const QString& query, const QString& replacementText) {
    if (!storeQuery(query, replacementText)) return;
    // Replaces when the selection is exactly the query, compared case-sensitively, and otherwise
    // just moves on to the next match. A first call from a plain caret therefore selects a match,
    // and a second call replaces it and selects the next. The bounds are tested first because the
    // selection can be set from outside.
    if (selection.location >= 0 && selection.length >= 0 && selection.end() <= text_.size() &&
        QStringView(text_).mid(selection.location, selection.length) == query)
        insertText(replacementText);
    findNext(query, replacementText);
}

void TessaryEditor::replaceAll(const QString& query, const QString& replacementText) {
    if (!storeQuery(query, replacementText)) return;
    const ReplaceAllResult result = SearchReplaceAll(text_, query, replacementText);
    if (result.count == 0) {
        alert(QStringLiteral("查找结果"), QStringLiteral("没有匹配内容"));
        return;
    }
    // Selecting the whole text and inserting the finished result once turns all replacements into
    // a single undo step.
    selection = {0, text_.size()};
    insertText(result.text);
    save();
    alert(QStringLiteral("替换完成"), QStringLiteral("已替换 %1 处，可在编辑工具中撤销。").arg(result.count));
}

// Highlights and saves at once instead of waiting for the timers that the undo started. If there
// was nothing to undo and the text is not dirty, save() returns immediately.
void TessaryEditor::snippetUndo() {
    undo();
    highlight();
    save();
}

void TessaryEditor::snippetRedo() {
    redo();
    highlight();
    save();
}

void TessaryEditor::insertSnippet(const QString& title) {
    for (const auto& [name, body] : SnippetTemplates()) {
        if (name != title) continue;
        if (editor) editor->setFocus();
        insertText(body);
    }
}

// ------------------------------------------------------------ changes, draft, save

void TessaryEditor::textViewDidChange(const QString& text) {
    // Applying formats can make the text view report a change although no character changed.
    // Without this guard each highlighting pass would mark the file dirty and schedule another
    // pass.
    if (highlighting) return;
    pendingDiagnostic.clear();
    clearDiagnosticFlash();
    text_ = text;
    // Pushes the text into the view when the change came from elsewhere. A change typed in the
    // view already matches and is not written back.
    if (editor && !syncing_ && editor->modelText() != text_) showTextInView();
    lineIndex.update(text_);
    textViewDidChangeSelection();
    ++jumpRevision;
    ++*syntaxRevision_;
    scheduleHighlight();
    dirty_ = true;
    setStatus(QStringLiteral("正在保存…"));
    scheduleDraft();
    scheduleSave();
}

void TessaryEditor::scheduleHighlight() {
    // Each call gives its block a new number, and just the block holding the latest one acts.
    // Three quick keystrokes produce 1, 2 and 3; when blocks 1 and 2 run, the counter stands at 3,
    // so a single pass follows the last keystroke. The draft and save timers work the same way.
    const std::uint64_t generation = ++highlightGeneration_;
    auto weak = std::weak_ptr<TessaryEditor*>(self_);
    fw::DispatchQueue::main().after(kHighlightDelay, [weak, generation] {
        if (auto self = weak.lock(); self && (*self)->highlightGeneration_ == generation) (*self)->highlight();
    });
}

void TessaryEditor::scheduleDraft() {
    const std::uint64_t generation = ++draftGeneration_;
    auto weak = std::weak_ptr<TessaryEditor*>(self_);
    fw::DispatchQueue::main().after(kDraftDelay, [weak, generation] {
        if (auto self = weak.lock(); self && (*self)->draftGeneration_ == generation) (*self)->flushDraft();
    });
}

void TessaryEditor::scheduleSave() {
    const std::uint64_t generation = ++saveGeneration_;
    auto weak = std::weak_ptr<TessaryEditor*>(self_);
    fw::DispatchQueue::main().after(kSaveDelay, [weak, generation] {
        if (auto self = weak.lock(); self && (*self)->saveGeneration_ == generation) (*self)->save();
    });
}

// Takes a copy of the name, text and base on the main thread, so the queue touches no editor
// state. "base" holds the loaded bytes in Base64 ("abc" becomes "YWJj"), which lets a restored
// draft be tested against the disk just like a normal save.
void TessaryEditor::flushDraft() {
    if (!dirty_ || filename_.isEmpty()) return;
    const QVariantMap draft = {
        {QStringLiteral("file"), filename_},
        {QStringLiteral("text"), text_},
        {QStringLiteral("base"), loadedData_ ? QString::fromLatin1(loadedData_->toBase64()) : QString()},
    };
    const QString path = root_ + QLatin1Char('/') + kDraftFileName;
    auto weak = std::weak_ptr<TessaryEditor*>(self_);
    draftQueue_->async([draft, path, weak] {
        if (JSONWrite(draft, path)) return;
        // The status has to be set on the main thread. If the text was saved in the meantime, the
        // lost draft no longer matters and no warning is shown.
        fw::DispatchQueue::main().async([weak] {
            auto self = weak.lock();
            if (self && (*self)->dirty_)
                (*self)->setStatus(QStringLiteral("草稿保存失败，请立即导出源码"), StatusColor::Red);
        });
    });
}

// Returns true when nothing is left unsaved. On failure dirty_ stays set and the text is kept, so
// callers that would replace the text must stop on false.
bool TessaryEditor::save() {
    if (!dirty_) return true;
    // The draft is queued right away, so its pending timer is cancelled. It comes before the lease
    // and the write, so that the text can still be recovered if either fails.
    ++draftGeneration_;
    flushDraft();
    // The lease stays in scope until the function returns, covering the write and the bookkeeping
    // after it. When it is refused, the save timer is started again and the text remains dirty.
    Lease lease = FWKGitLease::tryWrite();
    if (!lease) {
        setStatus(QStringLiteral("Git 正在处理，稍后重试保存"));
        scheduleSave();
        return false;
    }
    fw::Error error;
    const std::optional<QString> path = shownPath();
    // loadedData_ is passed as the content the disk is expected to hold; error code 409 means it
    // held something else. Other errors start no timer here, so the next edit or call tries again.
    if (!FWKWriteDocument(path.value_or(QString()), loadedData_, text_, &error)) {
        if (error.code == 409) {
            setStatus(QStringLiteral("外部修改冲突 · 当前编辑已保留"), StatusColor::Red);
            resolveSaveConflict();
        } else {
            setStatus(QStringLiteral("保存失败，请导出源码或重试"), StatusColor::Red);
        }
        return false;
    }
    // The bytes just written become the expected disk content. Without this the next save would be
    // compared with the old bytes and conflict with this one.
    loadedData_ = text_.toUtf8();
    dirty_ = false;
    if (filename_ == QLatin1String("control")) {
        title_ = ProjectName(root_);
        setTitle(title_);
    }
    MarkSaved(root_);
    setStatus(QStringLiteral("已保存于本机"), StatusColor::Secondary);
    // The removal goes through the draft queue so that it runs after the write queued by
    // flushDraft above. Removing the file directly could happen before that write and leave an
    // outdated draft to be restored later.
    const QString draftPath = root_ + QLatin1Char('/') + kDraftFileName;
    draftQueue_->async([draftPath] { QFile::remove(draftPath); });
    return true;
}

// ------------------------------------------------------------ conflicts

void TessaryEditor::resolveSaveConflict() {
    // Later edits keep triggering saves that meet the same conflict, so one open question blocks
    // further ones until an answer clears the flag.
    if (conflictPending_ || (presentingOther && presentingOther())) return;
    if (!presentConflict && isViewLoaded() && presentedViewController()) return;
    conflictPending_ = true;
    if (presentConflict) {
        presentConflict();
        return;
    }
    // Without a hook or a view nobody is asked, but conflictPending_ stays set until one of the
    // three answer methods is called.
    if (!isViewLoaded()) return;
    // The alert's actions may run after the editor has been destroyed; the QPointer is null by
    // then.
    QPointer<TessaryEditor> self(this);
    auto* alert = new fw::ui::AlertController(QStringLiteral("文件出现外部修改"),
                                              QStringLiteral("当前编辑内容和磁盘版本均已保留。重新载入前会另存当前内容，避免丢失修改。"));
    alert->addAction({QStringLiteral("保留我的修改"), fw::ui::AlertAction::Style::Destructive, [self] {
                          if (self) self->keepMyChanges();
                      }});
    alert->addAction({QStringLiteral("另存当前内容并重新载入"), fw::ui::AlertAction::Style::Default, [self] {
                          if (self) self->saveCopyAndReload();
                      }});
    alert->addAction({QStringLiteral("继续检查"), fw::ui::AlertAction::Style::Cancel, [self] {
                          if (self) self->keepChecking();
                      }});
    present(alert, true);
}

// Overwrites the disk version, but first writes it to a backup file. If it cannot be read or
// backed up, nothing is overwritten and the edits remain dirty.
void TessaryEditor::keepMyChanges() {
    conflictPending_ = false;
    fw::Error error;
    const std::optional<QString> path = shownPath();
    QByteArray disk;
    if (path) disk = fw::Files::readFile(*path, &error, -1, true);
    if (!path || error) {
        alert(QStringLiteral("备份失败"), QStringLiteral("磁盘版本已变化，请重新载入"));
        return;
    }
    const QString backup = root_ + QStringLiteral("/.tessary-conflict-%1.bak").arg(fw::UUID::string());
    if (!fw::Files::writeAtomically(backup, disk, &error)) {
        alert(QStringLiteral("备份失败"),
              error.message.isEmpty() ? QStringLiteral("磁盘版本已变化，请重新载入") : error.message);
        return;
    }
    // Taking the bytes just backed up as the expected content lets the save pass its conflict
    // test. If the disk changed again after that read, the test fails once more and the new
    // version is not lost.
    loadedData_ = disk;
    save();
}

void TessaryEditor::saveCopyAndReload() {
    conflictPending_ = false;
    const QString last = QFileInfo(filename_).fileName();
    // Only a dot after the first character separates an extension. "main.cpp" gives
    // "main-conflict-UUID.cpp" and "a.tar.gz" gives "a.tar-conflict-UUID.gz", while ".gitignore"
    // stays whole as the stem. The copy is placed in the project root, whatever folder the file is
    // in.
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // "Makefile" has no extension: its copy's name ends in a dot.
    const QString stem = dot > 0 ? last.left(dot) : last;
    const QString extension = dot > 0 ? last.mid(dot + 1) : QString();
    const QString copyName = QStringLiteral("%1-conflict-%2.%3").arg(stem, fw::UUID::string(), extension);
    fw::Error error;
    if (!fw::Files::writeAtomically(root_ + QLatin1Char('/') + copyName, text_.toUtf8(), &error)) {
        alert(QStringLiteral("另存失败"), error.message);
        return;
    }
    // The edits are in the copy now, so the file is marked clean and its name cleared before
    // openFile. Otherwise openFile would start by saving and run into the same conflict.
    dirty_ = false;
    const QString file = filename_;
    filename_.clear();
    openFile(file);
    setStatus(QStringLiteral("当前编辑已另存：") + copyName);
}

// Keeps the text dirty and the disk untouched; the next save that conflicts asks again.
void TessaryEditor::keepChecking() { conflictPending_ = false; }

void TessaryEditor::recheckDisk() {
    // Unsaved edits are not replaced from disk; for them the conflict test in save() decides.
    // Nothing is reloaded during a build either.
    if (filename_.isEmpty() || dirty_ || busy) return;
    fw::Error error;
    const std::optional<QString> path = shownPath();
    QByteArray disk;
    if (path) disk = fw::Files::readFile(*path, &error, -1, true);
    if (!path || error) {
        showEmptyEditor();
        return;
    }
    if (disk != loadedData_) {
        // Reloading through openFile records the current position first, so the caret and scroll
        // offset survive, clamped to the new text.
        openFile(filename_);
        setStatus(QStringLiteral("已载入磁盘最新版本"));
    }
}

void TessaryEditor::background() {
    flushDraft();
    save();
    persistWorkspace();
}

// ------------------------------------------------------------ build caches

namespace {

// The name of a build folder lying directly in Documents, else nothing.
std::optional<QString> documentsEntry(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    const QFileInfo info(path);
    // Compares the cleaned parent path with Documents itself, so "Build-X" directly inside it is
    // accepted and "a/Build-X" is not.
    if (QDir::cleanPath(info.path()) != QDir::cleanPath(Docs())) return std::nullopt;
    return info.fileName();
}

// The prefix must be followed by a valid UUID. A folder a user named "Build-old" is rejected and
// therefore not deleted by the cleanup.
bool buildFolderName(const QString& name) {
    for (const QString& prefix : {QStringLiteral("Build-"), QStringLiteral("Snapshot-")})
        if (name.startsWith(prefix)) return fw::UUID::isValid(name.mid(prefix.size()));
    return false;
}

}  // namespace

// The key is relative to Documents, so a project at Documents/Demo is "Demo" and keeps that key if
// the Documents folder itself moves. A project elsewhere uses its full path.
QString TessaryEditor::cacheOwner() const {
    const QString prefix = Docs() + QLatin1Char('/');
    return root_.startsWith(prefix) ? root_.mid(prefix.size()) : root_;
}

// A record with a different owner counts as empty. If a project folder is duplicated along with
// its record, the copy does not claim, and later delete, the builds of the original.
QStringList TessaryEditor::buildCacheItems() const {
    const QVariant parsed = fw::JSON::read(fw::Files::readFile(root_ + QLatin1Char('/') + kBuildCacheFileName));
    const QVariantMap record = parsed.toMap();
    if (parsed.typeId() != QMetaType::QVariantMap || !isString(record.value(QStringLiteral("owner"))) ||
        record.value(QStringLiteral("owner")).toString() != cacheOwner() ||
        record.value(QStringLiteral("items")).typeId() != QMetaType::QVariantList)
        return {};
    QStringList items;
    for (const QVariant& item : record.value(QStringLiteral("items")).toList())
        if (isString(item)) items << item.toString();
    return items;
}

void TessaryEditor::rememberBuildCache() {
    // Starts from the names already recorded, so folders of earlier builds stay known until a
    // cleanup. A record of another owner gives an empty list and is replaced by one for this
    // project.
    QStringList items = buildCacheItems();
    for (const QString& path : {snapshot, compiler ? compiler->lastBuild : QString()}) {
        const std::optional<QString> name = documentsEntry(path);
        if (name && !items.contains(*name)) items << *name;
    }
    JSONWrite(QVariantMap{{QStringLiteral("owner"), cacheOwner()},
                          {QStringLiteral("items"), QVariantList(items.cbegin(), items.cend())}},
              root_ + QLatin1Char('/') + kBuildCacheFileName);
}

bool TessaryEditor::cleanBuildCache() {
    if (busy) {
        alert(QStringLiteral("构建进行中"), QStringLiteral("请在当前构建完成后清理。"));
        return false;
    }
    if (!save()) return false;
    // Joins the recorded names with the current snapshot and last build, which may not have been
    // recorded yet; the set drops the duplicates.
    QSet<QString> names;
    for (const QString& item : buildCacheItems()) names.insert(item);
    for (const QString& path : {snapshot, compiler ? compiler->lastBuild : QString()})
        if (const std::optional<QString> name = documentsEntry(path)) names.insert(*name);
    for (const QString& name : names) {
        // Only our own build folders, and only inside Documents, whatever the record says.
        if (!buildFolderName(name)) continue;
        const std::optional<QString> path = Child(Docs(), name);
        if (!path || !fw::Files::exists(*path)) continue;
        fw::Error error;
        // Stops at the first failure and leaves the record in place. A second attempt skips the
        // folders already gone and continues with the rest.
        if (!fw::Files::removeRecursively(*path, &error)) {
            alert(QStringLiteral("部分缓存清理失败"), error.message);
            return false;
        }
    }
    // The object checkpoints go too: a clean build compiles every source.
    QString checkpointError;
    for (const QString& folder : {fw::build::FWKManualCheckpointFolder(),
                                  compiler ? compiler->checkpointCacheDirectory : QString()})
        if (!fw::build::FWKClearCheckpoints(folder, &checkpointError)) {
            alert(QStringLiteral("部分缓存清理失败"), checkpointError);
            return false;
        }
    // Removed after every deletion has succeeded, because the record is what lets a repeated
    // cleanup find older folders.
    QFile::remove(root_ + QLatin1Char('/') + kBuildCacheFileName);
    fw::Defaults::standard().remove(QStringLiteral("TessaryBuild-") + QFileInfo(root_).fileName());
    snapshot.clear();
    if (compiler) {
        compiler->lastBuild.clear();
        compiler->lastPackage.clear();
        compiler->importedProject = root_;
    }
    fileDiagnostics.clear();
    diagnosticSource.reset();
    ++jumpRevision;
    clearDiagnosticFlash();
    feedbackTitle_ = QStringLiteral("构建日志");
    if (logTitle) logTitle->setText(feedbackTitle_);
    setFeedbackDetail(QStringLiteral("已清理本项目构建缓存"));
    setStatus(QStringLiteral("已清理构建缓存"));
    logVisible = false;
    updateLogVisibility();
    highlight();
    return true;
}

// ------------------------------------------------------------ highlighting

void TessaryEditor::highlight() {
    // Also waits while an input method has unfinished marked text, which new formats could
    // disturb.
    if (filename_.isEmpty() || highlighting || markedText) return;
    const QString text = text_;
    const QString file = filename_;
    languageLabel_ = SyntaxLanguageLabel(file);
    // Raising the counter makes this pass the current one and any earlier pass outdated.
    const std::uint64_t revision = ++*syntaxRevision_;
    auto weak = std::weak_ptr<TessaryEditor*>(self_);
    // A shared copy of the counter lets the tokenizer check from its own queue whether its work is
    // still wanted, without touching the editor, which may be gone by then.
    auto counter = syntaxRevision_;
    SyntaxTokens(
        TessaryCodeTextView::withoutLongLines(text), SyntaxLanguage(file), [weak, counter, revision] { return !weak.expired() && counter->load() == revision; },
        [weak, file, text, revision](const QVariantList& tokens) {
            if (auto self = weak.lock()) (*self)->applySyntax(file, text, revision, tokens);
        });
}

void TessaryEditor::applySyntax(const QString& file, const QString& text, std::uint64_t revision,
                                const QVariantList& tokens) {
    // While the editor is off screen the result is dropped and just noted as deferred; no formats
    // are applied.
    if (!editorVisible) {
        syntaxDeferred_ = true;
        return;
    }
    // Token offsets fit exactly one text, so the result is used only if the revision, the file and
    // the text are all unchanged since the pass began.
    if (syntaxRevision_->load() != revision || filename_ != file || text_ != text || markedText) return;
    highlighting = true;
    // The scroll offset is read before the formats are applied and put back afterwards, unless the
    // user is dragging, when restoring it would pull the text away from the finger.
    const double offset = editor ? editor->contentOffsetY() : contentOffsetY;
    if (isViewLoaded()) darkAppearance = effectiveInterfaceStyle() == fw::ui::InterfaceStyle::Dark;
    syntaxSpans_ = SyntaxSpans(tokens, text.size(), darkAppearance);
    applyFormats();
    if (editor && !editor->dragging) editor->setContentOffsetY(offset);
    highlighting = false;
    if (gutter) gutter->setNeedsDisplay();
    textViewDidChangeSelection();
    // A jump that was waiting for highlighting is taken out of the field before it is carried out,
    // so it happens once. It is discarded if another file is shown by now.
    if (!pendingDiagnostic.isEmpty()) {
        const QVariantMap item = pendingDiagnostic;
        pendingDiagnostic.clear();
        if (item.value(QStringLiteral("file")).toString() == filename_) revealDiagnostic(item);
    }
    if (initialSyntaxReady) {
        // Moved out and cleared before the call, so the hook runs once and may install a new one
        // itself. The explicit null is needed because a moved-from std::function has no specified
        // content.
        auto ready = std::move(initialSyntaxReady);
        initialSyntaxReady = nullptr;
        ready();
    }
}

}  // namespace fwk
