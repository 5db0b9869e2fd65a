// The editor's ways out (project list, file page, source control, Linux
// terminal), the project menu with its file dialog and project settings,
// and the search dialog and snippet sheet.

#include "App/Editor/EditorSupport.h"
#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Editor/TessaryFiles.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QDir>
#include <QFileInfo>

namespace fwk {

namespace {

// Paths are compared as a whole against this list in fileDialogSave, so a rename of "control" in
// the project root is refused, while "sub/control" does not match.
const QStringList kFixedNames = {QStringLiteral("Quillfold.json"), QStringLiteral("control")};
// Suffixes that count as source when a new file is added to the manifest, or when a missing source
// list is built from the project root. Both uses lower the suffix first, so the entries have to
// stay in lower case.
const QStringList kSourceExtensions = {"x", "m", "mm", "xm", "c", "cpp"};

}  // namespace

// ------------------------------------------------------------ ways out

void TessaryEditor::home() {
    // A failed save keeps the user on this screen. The save comes before the busy check, so the
    // text is stored even when leaving is then refused because a build runs.
    if (!save()) return;
    ++saveGeneration_;
    if (busy) {
        alert(QStringLiteral("构建进行中"), QStringLiteral("请等待当前构建结束后返回，避免中断产物记录。"));
        return;
    }
    // The workspace is stored before the pop, while the open tabs and the current file are still
    // in place; chooseFirstFile reads it back when the project is opened again.
    persistWorkspace();
    if (fw::ui::NavigationController* nav = ownNavigation()) nav->popToRootViewController(true);
}

// Text is saved before the file page opens, so the page works on what is on disk. readOnly takes
// the value of busy at this moment; it is a plain copy and does not follow a build that starts or
// ends while the page is shown.
void TessaryEditor::files() {
    if (editor) editor->clearFocus();
    if (!save()) return;
    auto* page = new TessaryFiles;
    page->root = root_;
    page->readOnly = busy;
    QPointer<TessaryEditor> self(this);
    page->selection = [self](const QString& path) {
        if (self) self->openFile(path);
    };
    // Called with the old path and either the new path (a rename) or no value (a deletion). The
    // tab list is corrected first and the current file second, because the deletion branch below
    // picks its next file from the corrected list.
    page->changed = [self](const QString& old, const std::optional<QString>& renamed) {
        if (!self) return;
        TessaryEditor* e = self;
        const qsizetype index = e->opened_.indexOf(old);
        if (index >= 0) {
            // Overwriting the entry keeps the tab where it was. With tabs A.m, B.m, C.m, renaming
            // B.m to D.m gives A.m, D.m, C.m, and deleting it gives A.m, C.m.
            if (renamed) e->opened_[index] = *renamed;
            else e->opened_.removeAt(index);
        }
        if (old == e->filename_) {
            if (renamed) {
                // The text in the view stays as it is on a rename. What depends on the name is
                // redone: the language label, the diagnostics for the file and the highlighting.
                e->filename_ = *renamed;
                e->languageLabel_ = SyntaxLanguageLabel(e->filename_);
                if (e->language) e->language->setText(e->languageLabel_);
                e->loadFileDiagnostics();
                e->highlight();
            } else {
                // The file behind the text is gone, so there is nothing left to save to; the flag
                // is dropped before another file is opened. The next file is the first remaining
                // tab, then "control" if it exists, and otherwise the empty editor stays.
                e->dirty_ = false;
                e->showEmptyEditor();
                const std::optional<QString> control = Child(e->root_, QStringLiteral("control"));
                if (!e->opened_.isEmpty()) e->openFile(e->opened_.first());
                else if (control && fw::Files::exists(*control)) e->openFile(QStringLiteral("control"));
            }
        }
        e->updateTabs();
        e->persistWorkspace();
        e->title_ = ProjectName(e->root_);
        e->setTitle(e->title_);
    };
    // Without a navigation controller nobody takes over the page, so it is deleted here.
    if (fw::ui::NavigationController* nav = ownNavigation()) nav->pushViewController(page, true);
    else delete page;
}

// The busy check comes before the save here, so during a build nothing is written and the Git page
// is not opened. Once past it, the text is saved first so that Git sees the current content.
void TessaryEditor::sourceControl() {
    if (busy) {
        alert(QStringLiteral("构建进行中"), QStringLiteral("请等待构建结束后再执行 Git 操作。"));
        return;
    }
    if (editor) editor->clearFocus();
    if (!save()) return;
    const auto& git = TessaryServices().gitController;
    if (!git) return;
    QPointer<TessaryEditor> self(this);
    // Git work can replace or remove files under the editor, so the cached diagnostics are dropped
    // whether or not the editor is on screen. When it is hidden the rest is skipped, since
    // viewDidAppear calls recheckDisk and sets the title on return.
    fw::ui::ViewController* page = git(root_, [self] {
        if (!self) return;
        self->diagnosticsStamp.clear();
        self->cachedDiagnostics.clear();
        if (!self->editorVisible) return;
        const std::optional<QString> shown = self->shownPath();
        // After a branch change, say, the open file may no longer exist. Its path is looked up
        // again, and an unresolved or missing path leads to the empty editor instead of a
        // comparison with the disk.
        if (!self->filename_.isEmpty() && (!shown || !fw::Files::exists(*shown))) self->showEmptyEditor();
        else self->recheckDisk();
        self->setTitle(ProjectName(self->root_));
    });
    if (page && ownNavigation()) ownNavigation()->pushViewController(page, true);
}

fw::ui::BarButtonItem* TessaryEditor::makeTerminalButton() {
    QPointer<TessaryEditor> self(this);
    auto* item = fw::ui::BarButtonItem::withSymbol(QStringLiteral("terminal"), [self] {
        if (self) self->openLinuxTerminal();
    });
    item->setAccessibilityLabel(QStringLiteral("项目 Linux 终端"));
    item->setAccessibilityIdentifier(QStringLiteral("project-linux-terminal"));
    return item;
}

void TessaryEditor::openLinuxTerminal() {
    // endEditing saves too but drops the result. The second save call is there for its return
    // value, which stops the terminal from opening while the text could not be written.
    endEditing();
    if (!save()) return;
    OpenLinuxProjectTerminal(this, root_);
}

// Opens a terminal for the project depending on how many sessions it has: with none, one is
// created and stored; with one, it opens directly; with more, a sheet asks. Missing required
// services or a project without an ID end the call silently.
void OpenLinuxProjectTerminal(fw::ui::ViewController* screen, const QString& root) {
    const TessaryEditorServices& services = TessaryServices();
    if (!screen || !services.projectID || !services.sessions || !services.terminalController) return;
    const std::optional<QString> projectID = services.projectID(root);
    if (!projectID) return;
    QPointer<fw::ui::ViewController> host(screen);
    // The same step serves all three cases. From the sheet it runs later, after this function has
    // returned, so the screen is held weakly, the root is copied, and the services are fetched
    // again instead of using the reference above.
    auto open = [host, root](const QVariantMap& session) {
        const TessaryEditorServices& s = TessaryServices();
        if (!host || !host->navigationController()) return;
        if (s.configureSessionTitle)
            s.configureSessionTitle(fw::Str(session, QStringLiteral("title")), fw::Str(session, QStringLiteral("id")));
        if (fw::ui::ViewController* page = s.terminalController(fw::Str(session, QStringLiteral("id")), root))
            host->navigationController()->pushViewController(page, true);
    };
    const QVariantList sessions = services.sessions(*projectID);
    if (sessions.isEmpty()) {
        if (!services.createSession || !services.saveSession) return;
        QVariantMap record = services.createSession(*projectID, QStringLiteral("项目开发"));
        // The project's name, root and ID are added before saveSession, so the stored record and
        // the one passed to open are the same. A record that cannot be saved is not opened.
        record.insert(QStringLiteral("projectName"), ProjectName(root));
        record.insert(QStringLiteral("projectRoot"), root);
        record.insert(QStringLiteral("storageProjectID"), *projectID);
        fw::Error error;
        if (!services.saveSession(record, *projectID, &error)) {
            TessaryMessage(screen, QStringLiteral("会话未创建"), error.message);
            return;
        }
        open(record);
        return;
    }
    if (sessions.size() == 1) {
        open(sessions.first().toMap());
        return;
    }
    auto* sheet = new fw::ui::AlertController(QStringLiteral("选择项目终端会话"),
                                              QStringLiteral("与该 AI 会话共用 Linux 文件和进程。项目原文件仍通过副本导入和审核写回。"),
                                              fw::ui::AlertController::Style::ActionSheet);
    for (const QVariant& value : sessions) {
        const QVariantMap session = value.toMap();
        const QString title = fw::Str(session, QStringLiteral("title"));
        sheet->addAction({title.isEmpty() ? QStringLiteral("未命名会话") : title, fw::ui::AlertAction::Style::Default,
                          [open, session] { open(session); }});
    }
    sheet->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    sheet->popover().sourceView = screen->view();
    // The popover points at a 1 by 1 spot near the top right corner. In a view 390 wide, that is x
    // = 340, y = 0.
    sheet->popover().sourceRect = QRect(screen->view()->width() - 50, 0, 1, 1);
    screen->present(sheet, true);
}

// ------------------------------------------------------------ menu

void TessaryEditor::menu() {
    // Ends editing before the sheet appears, which also saves, so the chosen action starts from
    // stored text. The result is not checked here; actions that depend on it, such as
    // sourceControl, save again themselves.
    endEditing();
    auto* sheet = new fw::ui::AlertController(QStringLiteral("工程操作"), filename_, fw::ui::AlertController::Style::ActionSheet);
    QPointer<TessaryEditor> self(this);
    // The outer lambda may capture by reference because it is used only inside menu(). The inner
    // one runs after menu() has returned, so it copies run and holds the editor weakly.
    auto entry = [&](const QString& titleText, std::function<void(TessaryEditor*)> run) {
        sheet->addAction({titleText, fw::ui::AlertAction::Style::Default, [self, run] {
                              if (self) run(self);
                          }});
    };
    entry(QStringLiteral("新建文件"), [](TessaryEditor* e) { e->fileDialog(false); });
    entry(QStringLiteral("重命名当前文件"), [](TessaryEditor* e) { e->fileDialog(true); });
    entry(QStringLiteral("项目设置"), [](TessaryEditor* e) { e->projectSettings(); });
    entry(QStringLiteral("构建诊断"), [](TessaryEditor* e) { e->diagnostics(); });
    entry(QStringLiteral("查找与替换"), [](TessaryEditor* e) { e->search(); });
    entry(QStringLiteral("分享当前源码"), [](TessaryEditor* e) { e->shareSource(); });
    entry(QStringLiteral("分享构建结果"), [](TessaryEditor* e) { e->shareBuild(); });
    entry(QStringLiteral("AI 开发助手"), [](TessaryEditor* e) { e->aiAssistant(); });
    entry(QStringLiteral("源代码管理 Git"), [](TessaryEditor* e) { e->sourceControl(); });
    sheet->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    sheet->popover().barButtonItem = menuButton();
    present(sheet, true);
}

void TessaryEditor::projectSettings() {
    if (busy) {
        alert(QStringLiteral("构建进行中"), QStringLiteral("构建结束后可调整工程元数据。"));
        return;
    }
    endEditing();
    const auto& settings = TessaryServices().projectSettings;
    if (!settings) return;
    QPointer<TessaryEditor> self(this);
    // The callback empties both the stamp and the cached list, so diagnostics gathered under the
    // former project settings are not reused.
    fw::ui::ViewController* page = settings(root_, [self] {
        if (!self) return;
        self->diagnosticsStamp.clear();
        self->cachedDiagnostics.clear();
    });
    if (page && ownNavigation()) ownNavigation()->pushViewController(page, true);
}

// One dialog serves both creating and renaming. For a rename the field shows only the last path
// component: "src/Main.m" is offered as "Main.m", and fileDialogSave puts the folder back.
void TessaryEditor::fileDialog(bool rename) {
    if (busy) {
        alert(QStringLiteral("构建进行中"), QStringLiteral("请在构建完成后修改文件结构。"));
        return;
    }
    auto* dialog = new fw::ui::AlertController(
        rename ? QStringLiteral("重命名文件") : QStringLiteral("新建文件"),
        QStringLiteral("新建源码会加入编译列表；重命名会同步明确的配置路径。源码内 include 引用请自行检查。"));
    const QString initial = rename ? QFileInfo(filename_).fileName() : QStringLiteral("Helper.m");
    dialog->addTextField([initial](fw::ui::TextField* field) { field->setText(initial); });
    QPointer<TessaryEditor> self(this);
    QPointer<fw::ui::AlertController> weakDialog(dialog);
    // The action runs after this method has returned, and either object may be gone by then, so
    // both are held weakly. Index 0 is the single text field added above.
    dialog->addAction({QStringLiteral("保存"), fw::ui::AlertAction::Style::Default, [self, weakDialog, rename] {
                           if (!self || !weakDialog) return;
                           self->fileDialogSave(rename, weakDialog->textFields().value(0)->text());
                       }});
    dialog->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    present(dialog, true);
}

// Validates, changes the file, then updates the manifest, all while holding the write lease so
// that Git work and file changes do not mix. The checks come before the first write, so a refused
// name leaves the project untouched.
void TessaryEditor::fileDialogSave(bool rename, const QString& name) {
    Lease lease = FWKGitLease::tryWrite();
    if (!lease) {
        alert(QStringLiteral("Git 正在处理"), QStringLiteral("请稍后修改文件。"));
        return;
    }
    if (!NameOK(name)) {
        alert(QStringLiteral("名称有误"), QStringLiteral("请使用单个文件名，避免斜线与特殊路径。"));
        return;
    }
    if (rename && filename_.isEmpty()) {
        alert(QStringLiteral("没有打开的文件"), QStringLiteral("请先打开要重命名的文件。"));
        return;
    }
    const QString folder = rename ? QFileInfo(filename_).path() : QString();
    // QFileInfo gives "." as the path of a bare file name, which must not end up in the target.
    // Renaming "src/Main.m" to "App.m" gives "src/App.m"; renaming "Main.m" gives plain "App.m". A
    // new file has an empty folder and lands in the project root.
    const QString target = folder.isEmpty() || folder == QLatin1String(".") ? name : folder + QLatin1Char('/') + name;
    const std::optional<QString> resolved = Child(root_, target);
    // A target that cannot be resolved inside the project is refused like an existing one.
    // Confirming a rename without changing the name also ends here, since the file itself exists.
    if (!resolved || fw::Files::exists(*resolved)) {
        alert(QStringLiteral("文件已存在"), QStringLiteral("请选择其他名称。"));
        return;
    }
    if (rename && kFixedNames.contains(filename_)) {
        alert(QStringLiteral("固定配置名称"), QStringLiteral("编译器依赖此文件名，请保留名称并编辑内容。"));
        return;
    }
    const QVariantMap manifest = Config(root_);
    QVariantList base;
    // Without a "sources" key, the list is taken from the root folder. This has to happen before
    // the new file is written: with A.m and B.c on disk, base is those two and Helper.m is
    // appended later. Listing afterwards would enter Helper.m twice.
    if (!manifest.contains(QStringLiteral("sources"))) {
        for (const QString& entry : QDir(root_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted))
            if (kSourceExtensions.contains(QFileInfo(entry).suffix().toLower())) base << entry;
    } else if (manifest.value(QStringLiteral("sources")).typeId() == QMetaType::QVariantList) {
        base = manifest.value(QStringLiteral("sources")).toList();
    }
    fw::Error error;
    if (rename) {
        if (!ChangeProjectFile(root_, filename_, target, &error)) {
            alert(QStringLiteral("文件操作失败"), error.message);
            return;
        }
    } else if (!fw::Files::writeAtomically(*resolved, QByteArray(), &error)) {
        alert(QStringLiteral("文件操作失败"), error.message);
        return;
    }
    // Only new source files touch the manifest here; a new "Notes.txt" is created and left out of
    // the list. For a rename, this method writes no manifest itself and relies on
    // ChangeProjectFile.
    if (!rename && kSourceExtensions.contains(QFileInfo(target).suffix().toLower())) {
        const QString manifestPath = root_ + QLatin1Char('/') + kManifestFileName;
        QVariantMap updated = manifest;
        bool written = false;
        fw::Error writeError;
        // The manifest is read from disk once more so that its other keys are carried over
        // unchanged. A missing file counts as an empty map and is created by the write; content
        // that is not a JSON object is reported and left as it is.
        const QVariant onDisk = fw::Files::exists(manifestPath) ? fw::JSON::read(fw::Files::readFile(manifestPath)) : QVariant(QVariantMap());
        if (onDisk.typeId() != QMetaType::QVariantMap) {
            writeError = fw::Error(QStringLiteral("Holvane.Files"), 2, QStringLiteral("请先修正 Quillfold.json 的 JSON 格式。"));
        } else {
            updated = onDisk.toMap();
            base.append(target);
            updated.insert(QStringLiteral("sources"), base);
            written = JSONWrite(updated, manifestPath, &writeError);
        }
        if (!written) {
            // Undoes the creation, so a failed manifest write does not leave a source file that
            // the list does not mention. The name is then free for another try.
            QFile::remove(*resolved);
            alert(QStringLiteral("配置保存失败"), writeError.message);
            return;
        }
    }
    // The lease has covered both the file change and the manifest write; it is given up before the
    // editor moves on to show the file.
    lease.reset();
    MarkSaved(root_);
    if (rename) {
        // The shown text now belongs to the new name: saves go there.
        opened_.removeAll(filename_);
        // filename_ has to change before openFile runs. Otherwise the editor would still hold the
        // old path, which no longer exists, as its current file.
        filename_ = target;
    }
    openFile(target);
}

// ------------------------------------------------------------ search and snippets

void TessaryEditor::search() {
    if (editor) editor->clearFocus();
    auto* dialog = new fw::ui::AlertController(QStringLiteral("查找与替换"),
                                               QStringLiteral("区分大小写、按字面匹配；查找下一个会循环到文件开头。替换操作支持编辑器撤销。"));
    // The last search and replacement strings are copied into the fields, so reopening the dialog
    // continues where the previous search stopped.
    const QString query = searchQuery;
    const QString replacementText = replacement;
    dialog->addTextField([query](fw::ui::TextField* field) {
        field->setPlaceholderText(QStringLiteral("查找"));
        field->setText(query);
    });
    dialog->addTextField([replacementText](fw::ui::TextField* field) {
        field->setPlaceholderText(QStringLiteral("替换为（可留空）"));
        field->setText(replacementText);
    });
    QPointer<TessaryEditor> self(this);
    QPointer<fw::ui::AlertController> weak(dialog);
    // Wraps a member function taking the two strings as a button. The strings are read when the
    // button is tapped, by position: 0 is the search text and 1 the replacement, so the order of
    // the addTextField calls above matters.
    auto button = [&](const QString& titleText, void (TessaryEditor::*run)(const QString&, const QString&)) {
        dialog->addAction({titleText, fw::ui::AlertAction::Style::Default, [self, weak, run] {
                               if (!self || !weak) return;
                               ((*self).*run)(weak->textFields().value(0)->text(), weak->textFields().value(1)->text());
                           }});
    };
    button(QStringLiteral("查找下一个"), &TessaryEditor::findNext);
    button(QStringLiteral("替换并查找下一个"), &TessaryEditor::replaceAndFindNext);
    button(QStringLiteral("全部替换"), &TessaryEditor::replaceAll);
    dialog->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    present(dialog, true);
}

void TessaryEditor::suggestions() {
    // Snippets and undo need a file to act on, so nothing is shown for the empty editor.
    if (filename_.isEmpty()) return;
    if (editor) editor->clearFocus();
    auto* sheet = new fw::ui::AlertController(QStringLiteral("代码片段与编辑"),
                                              QStringLiteral("插入常用语法模板；保留选区，可通过撤销恢复。"),
                                              fw::ui::AlertController::Style::ActionSheet);
    QPointer<TessaryEditor> self(this);
    sheet->addAction({QStringLiteral("撤销"), fw::ui::AlertAction::Style::Default, [self] {
                          if (self) self->snippetUndo();
                      }});
    sheet->addAction({QStringLiteral("重做"), fw::ui::AlertAction::Style::Default, [self] {
                          if (self) self->snippetRedo();
                      }});
    for (const auto& snippet : SnippetTemplates()) {
        // The name is copied for the action, which looks the snippet up by name when tapped and so
        // does not depend on the loop's reference.
        const QString name = snippet.first;
        sheet->addAction({name, fw::ui::AlertAction::Style::Default, [self, name] {
                              if (self) self->insertSnippet(name);
                          }});
    }
    sheet->addAction({QStringLiteral("取消"), fw::ui::AlertAction::Style::Cancel});
    sheet->popover().sourceView = view();
    sheet->popover().sourceRect = QRect(view()->width() / 2, view()->height() - 110, 1, 1);
    present(sheet, true);
}

}  // namespace fwk
