/*
 * Browses the folders of a session's sandbox as a table and starts the file work offered there,
 * from opening and creating to search, batch operations and directory write-back. Listing and
 * search fill items_ and status_, from which the rows and the footer are drawn on redraw().
 * Operations go to the runtime and answer later through callbacks that check a QPointer to the
 * page. While busy_ is set, reload() and parent() do nothing, so a callback has to clear it before
 * it reloads. Selection mode swaps the right-hand buttons and turns row taps into marks for
 * batch().
 */
#include "App/AI/Sandbox/Screens/LumbraLinuxFiles.h"

#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Runtime/HVAIRuntimePolicy.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/Screens/LumbraFileExchange.h"
#include "App/AI/Sandbox/Screens/LumbraLinuxEditor.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"

#include <QPointer>

namespace hvai {

using fw::ui::AlertAction;
using fw::ui::AlertController;

namespace {

// Start folder of the browser and the suggested target of copy and move.
const QString kWorkspace = QStringLiteral("/workspace");

// Avoids a double slash at the root: "/" and "etc" give "/etc", while "/workspace" and "a" give
// "/workspace/a".
QString Join(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Gives an empty string for "/", which is why updateTitle() treats the root as a case of its own.
QString LastComponent(const QString& path) { return path.section(QLatin1Char('/'), -1); }

// A new name is one path component, never "." or "..".
bool PlainName(const QString& name) {
    // A slash would let the name reach into another folder once Join() has added it to a path, and
    // the dot names would mean the folder itself or its parent.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") && name != QLatin1String("..");
}

// An alert with one text field whose confirm action gets the field's text.
AlertController* Prompt(const QString& title, const QString& message, const QString& text, const QString& placeholder,
                        const QString& confirm, std::function<void(const QString&)> done) {
    auto* alert = new AlertController(title, message);
    alert->addTextField([&](fw::ui::TextField* f) {
        f->setText(text);
        f->setPlaceholderText(placeholder);
    });
    alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    // The field is read when the action fires, not when the alert is built, so the action needs
    // the alert but must cope with it being gone.
    QPointer<AlertController> weak(alert);
    alert->addAction({confirm, AlertAction::Style::Default, [weak, done] {
                          if (weak && done) done(weak->textFields().value(0)->text());
                      }});
    return alert;
}

}  // namespace

// The session and root are handed on to child pages and editors. An empty root means there is no
// project, and add() then leaves out the write-back entry.
LumbraLinuxFiles::LumbraLinuxFiles(QString session, QString root, QString path)
    : fw::ui::TableViewController(fw::ui::TableStyle::InsetGrouped),
      session_(std::move(session)),
      root_(std::move(root)),
      path_(std::move(path)) {}

LumbraLinuxFiles::~LumbraLinuxFiles() = default;

// Has to be called after each change of path_, because redraw() does not touch the title.
void LumbraLinuxFiles::updateTitle() {
    setTitle(path_ == QLatin1String("/") ? QStringLiteral("Linux 文件") : LastComponent(path_));
}

void LumbraLinuxFiles::viewDidLoad() {
    fw::ui::TableViewController::viewDidLoad();
    updateTitle();
    // Set before reload(), whose first redraw already shows the reading message through
    // titleForFooter().
    tableView()->setDataSource(this);
    QPointer<LumbraLinuxFiles> self(this);
    navigationItem()->setLeftBarButtonItems({AIBar(QStringLiteral("arrow.up"), QStringLiteral("上一级目录"), [self] {
        if (self) self->parent();
    })});
    restoreButtons();
    reload();
}

// Also used by finishSelection() to bring the normal buttons back. add() anchors its sheet to the
// button at index 1, so the plus button must stay second.
void LumbraLinuxFiles::restoreButtons() {
    QPointer<LumbraLinuxFiles> self(this);
    navigationItem()->setRightBarButtonItems(
        {AIBar(QStringLiteral("arrow.clockwise"), QStringLiteral("刷新"), [self] { if (self) self->reload(); }),
         AIBar(QStringLiteral("plus"), QStringLiteral("新建与导入"), [self] { if (self) self->add(); })});
}

void LumbraLinuxFiles::redraw() { tableView()->reloadData(); }

// Lists path_ anew. A call during a running operation is dropped, not queued, so callers that need
// a fresh list must clear busy_ first.
void LumbraLinuxFiles::reload() {
    if (busy_) return;
    busy_ = true;
    // Drawn at once, so the footer shows the wait while the old rows stay until the answer.
    status_ = QStringLiteral("正在读取 Linux 目录…");
    redraw();
    QPointer<LumbraLinuxFiles> self(this);
    // The footer names the folder that was asked for, even if path_ has changed by the time the
    // answer comes.
    const QString folder = path_;
    HVAIZIVRuntime::shared().fileOperation(
        QStringLiteral("list"), folder, {}, session_, [self, folder](const std::optional<QVariantMap>& result, const fw::Error& error) {
            if (!self) return;
            self->busy_ = false;
            // A failed listing empties the table, and its error text takes the footer. A success
            // with 3 entries in /workspace reads "/workspace · 3 项".
            self->items_ = result ? fw::Arr(*result, "items") : QVariantList();
            self->status_ = result ? QStringLiteral("%1 · %2 项%3")
                                         .arg(folder)
                                         .arg(self->items_.size())
                                         .arg(fw::Flag(*result, "truncated") ? QStringLiteral("（已截断，请缩小目录）") : QString())
                                   : error.message;
            self->redraw();
        });
}

// Moves this same page up one level, whereas opening a folder pushes a new page.
void LumbraLinuxFiles::parent() {
    if (busy_ || path_ == QLatin1String("/")) return;
    const qsizetype cut = path_.lastIndexOf(QLatin1Char('/'));
    // "/workspace/imports" is cut at 10 and becomes "/workspace". "/workspace" is cut at 0 and
    // becomes "/", as does a path without a slash, where cut is -1.
    path_ = cut <= 0 ? QStringLiteral("/") : path_.left(cut);
    updateTitle();
    reload();
}

QString LumbraLinuxFiles::titleForFooter(fw::ui::TableView*, int) {
    // A finished listing sets a count even for zero entries, so the fallback text appears only
    // when status_ is empty, as after an error without a message.
    return status_.isEmpty() ? QStringLiteral("此目录为空") : status_;
}

fw::ui::TableCell LumbraLinuxFiles::cellForRow(fw::ui::TableView*, fw::ui::IndexPath ip) {
    const QVariantMap item = fw::Dict(items_.value(ip.row));
    const QString kind = fw::Str(item, "kind");
    const QString name = fw::Str(item, "name").isEmpty() ? LastComponent(fw::Str(item, "path")) : fw::Str(item, "name");
    // An entry that is neither kind is shown as a link or device. It cannot be selected, and
    // didSelectRow() has no branch for it.
    const bool folder = kind == QLatin1String("directory"), file = kind == QLatin1String("file");
    fw::ui::TableCell cell =
        AICell(name,
               folder ? QStringLiteral("目录")
               : file ? fw::FormatByteCount(item.value(QStringLiteral("bytes")).toLongLong())
                      : QStringLiteral("链接或设备，不跟随"),
               folder ? QStringLiteral("folder") : file ? QStringLiteral("doc") : QStringLiteral("link"));
    cell.style = fw::ui::CellStyle::Subtitle;
    if (folder) cell.accessory = fw::ui::Accessory::DisclosureIndicator;
    cell.selectable = folder || file;
    cell.accessibilityIdentifier = QStringLiteral("linux-file-") + name;
    return cell;
}

void LumbraLinuxFiles::didSelectRow(fw::ui::TableView* table, fw::ui::IndexPath ip) {
    // Rows must stay marked in selection mode; deselecting here would empty the list that
    // batchMenu() reads.
    if (selecting_) return;
    table->deselectRow(ip);
    const QVariantMap item = fw::Dict(items_.value(ip.row));
    const QString kind = fw::Str(item, "kind");
    if (kind == QLatin1String("directory")) {
        // The child page gets the entry's own path instead of a joined name, so folders that a
        // search found deeper down open as well.
        if (auto* nav = navigationController())
            nav->pushViewController(new LumbraLinuxFiles(session_, root_, fw::Str(item, "path")), true);
    } else if (kind == QLatin1String("file")) {
        openFile(item, table->cellWidget(ip));
    }
}

// Offers the actions for one file, with the sheet anchored to the tapped row. The actions copy
// filePath, because items_ may have been replaced by the time one is chosen.
void LumbraLinuxFiles::openFile(const QVariantMap& item, QWidget* anchor) {
    const QString filePath = fw::Str(item, "path");
    auto* sheet = new AlertController(LastComponent(filePath), QString(), AlertController::Style::ActionSheet);
    QPointer<LumbraLinuxFiles> self(this);
    sheet->addAction({QStringLiteral("打开 UTF-8 文本"), AlertAction::Style::Default, [self, filePath] {
                          if (!self) return;
                          // Read when the action is chosen, so the editor gets its text and its
                          // hash from one fresh answer.
                          HVAIZIVRuntime::shared().fileOperation(
                              QStringLiteral("read"), filePath, {}, self->session_,
                              [self, filePath](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                  if (!self) return;
                                  if (!result) {
                                      AIAlert(self, QStringLiteral("无法打开"), error.message);
                                      return;
                                  }
                                  auto* editor = new LumbraLinuxEditor();
                                  // These fields must be filled before the push, because the
                                  // editor's viewDidLoad() reads root, path and file.
                                  editor->session = self->session_;
                                  editor->root = self->root_;
                                  editor->path = filePath;
                                  editor->file = *result;
                                  if (auto* nav = self->navigationController()) nav->pushViewController(editor, true);
                              });
                      }});
    sheet->addAction({QStringLiteral("导出与分享"), AlertAction::Style::Default, [self, filePath] {
                          if (!self) return;
                          LumbraExportGuestFile(filePath, self->session_,
                                                [self](const std::optional<QUrl>& url, const QVariantMap&, const fw::Error& error) {
                                                    if (!self) return;
                                                    // The URL can be missing with an empty error, when
                                                    // the export succeeded but its record gave no URL.
                                                    // The fixed text then stands in for the message.
                                                    if (!url) {
                                                        AIAlert(self, QStringLiteral("导出失败"),
                                                                error ? error.message : QStringLiteral("导出副本无效"));
                                                        return;
                                                    }
                                                    fw::ui::ViewController* share = LumbraShareSheet(*url);
                                                    const QRect r = self->view()->rect();
                                                    share->popover().sourceView = self->view();
                                                    // A one-pixel anchor in the middle of the page. For
                                                    // a 400 by 800 view the point is (199, 399), since
                                                    // QRect counts to the last pixel, 399 and 799, and
                                                    // center() rounds down.
                                                    share->popover().sourceRect = QRect(r.center(), QSize(1, 1));
                                                    self->present(share, true);
                                                });
                      }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    sheet->popover().sourceView = anchor;
    present(sheet, true);
}

// Builds the menu behind the plus button. Each entry only calls one method of the page, and only
// if the page still exists when it is tapped.
void LumbraLinuxFiles::add() {
    auto* sheet = new AlertController(QStringLiteral("新建与导入"), QStringLiteral("导入副本进入 /workspace/imports，不修改原文件。"),
                                      AlertController::Style::ActionSheet);
    QPointer<LumbraLinuxFiles> self(this);
    // The action copies self and f, because it runs after add() has returned and its locals are
    // gone.
    auto act = [&](const QString& title, std::function<void(LumbraLinuxFiles*)> f) {
        sheet->addAction({title, AlertAction::Style::Default, [self, f] { if (self) f(self); }});
    };
    act(QStringLiteral("选择多项 / 复制 / 移动"), [](LumbraLinuxFiles* p) { p->selectFiles(); });
    act(QStringLiteral("搜索此目录及子目录"), [](LumbraLinuxFiles* p) { p->searchFiles(); });
    if (!root_.isEmpty()) act(QStringLiteral("审核目录并写回项目"), [](LumbraLinuxFiles* p) { p->reviewDirectory(); });
    // The kind text is part of the title and also the value that create() compares, so both places
    // must change together.
    for (const QString& kind : {QStringLiteral("目录"), QStringLiteral("文本文件")})
        act(QStringLiteral("新建") + kind, [kind](LumbraLinuxFiles* p) { p->create(kind); });
    act(QStringLiteral("导入文件副本"), [](LumbraLinuxFiles* p) { p->importFile(); });
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    if (auto* b = navigationItem()->rightBarButtonItems().value(1)) sheet->popover().barButtonItem = b;
    present(sheet, true);
}

// Makes an empty folder or text file in path_. A name that fails PlainName() ends the action
// without a call to the runtime, and the list is read again only after a success.
void LumbraLinuxFiles::create(const QString& kind) {
    QPointer<LumbraLinuxFiles> self(this);
    const bool folder = kind == QLatin1String("目录");
    present(Prompt(QStringLiteral("新建") + kind, QString(), QString(), QString(), QStringLiteral("创建"),
                   [self, folder](const QString& name) {
                       if (!self || !PlainName(name)) return;
                       // Both kinds share one argument map. A new file is a write of empty
                       // content, with the word "missing" where the editor's save() sends a hash.
                       HVAIZIVRuntime::shared().fileOperation(
                           folder ? QStringLiteral("mkdir") : QStringLiteral("write"), Join(self->path_, name),
                           {{QStringLiteral("content"), QString()}, {QStringLiteral("sha256"), QStringLiteral("missing")}},
                           self->session_, [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
                               if (!self) return;
                               if (!result) AIAlert(self, QStringLiteral("未创建"), error.message);
                               else self->reload();
                           });
                   }),
            true);
}

void LumbraLinuxFiles::importFile() {
    QPointer<LumbraLinuxFiles> self(this);
    // The page shows nothing between pick and answer, so it passes an empty started function,
    // which the helper tests before calling.
    LumbraImportPickedFile(this, session_, {}, [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
        if (!self) return;
        if (!result) {
            AIAlert(self, QStringLiteral("导入失败"), error.message);
            return;
        }
        // The page jumps to the import folder wherever it was before, so the new copy is in view.
        // path_ must change before the title and the list are renewed.
        self->path_ = QStringLiteral("/workspace/imports");
        self->updateTitle();
        self->reload();
    });
}

// The flag and the table setting belong together: selecting_ stops didSelectRow() from opening
// entries, and the table setting lets several rows stay marked. finishSelection() reverses both.
void LumbraLinuxFiles::selectFiles() {
    selecting_ = true;
    tableView()->allowsMultipleSelection = true;
    QPointer<LumbraLinuxFiles> self(this);
    navigationItem()->setRightBarButtonItems(
        {AIBar(QStringLiteral("checkmark"), QStringLiteral("完成选择"), [self] { if (self) self->finishSelection(); }),
         AIBar(QStringLiteral("folder.badge.plus"), QStringLiteral("操作所选文件"), [self] { if (self) self->batchMenu(); })});
}

void LumbraLinuxFiles::finishSelection() {
    selecting_ = false;
    // The marks are removed while multiple selection is still on, so no row stays marked once taps
    // open entries again.
    for (const fw::ui::IndexPath& ip : tableView()->indexPathsForSelectedRows()) tableView()->deselectRow(ip);
    tableView()->allowsMultipleSelection = false;
    restoreButtons();
}

void LumbraLinuxFiles::batchMenu() {
    // Collected when the menu opens and copied into the actions, so the batch works on what was
    // marked at that moment. A marked row past the end of items_ is skipped.
    QStringList paths;
    for (const fw::ui::IndexPath& ip : tableView()->indexPathsForSelectedRows())
        if (ip.row < items_.size()) paths << fw::Str(fw::Dict(items_.value(ip.row)), "path");
    // Leaving here also guards batch(), which reads the first path without a test.
    if (paths.isEmpty()) {
        AIAlert(this, QStringLiteral("尚未选择"), QStringLiteral("点选需要处理的文件或目录"));
        return;
    }
    auto* sheet = new AlertController(QStringLiteral("已选 %1 项").arg(paths.size()),
                                      QStringLiteral("仅操作当前 Linux 副本；目标已存在时整批停止，不覆盖。"),
                                      AlertController::Style::ActionSheet);
    QPointer<LumbraLinuxFiles> self(this);
    // The first text of each pair is the operation sent to the runtime, the second its label,
    // which is not ASCII and is therefore decoded as UTF-8.
    const std::pair<const char*, const char*> operations[] = {{"copy", "复制到目录"}, {"move", "移动到目录"}, {"rename", "重命名"}};
    for (const auto& [op, label] : operations) {
        const QString operation = QString::fromLatin1(op);
        // Rename takes one new name, so it is offered only for a single path.
        if (operation == QLatin1String("rename") && paths.size() != 1) continue;
        sheet->addAction({QString::fromUtf8(label), AlertAction::Style::Default, [self, operation, paths] {
                              if (self) self->batch(operation, paths);
                          }});
    }
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    if (auto* b = navigationItem()->rightBarButtonItems().value(1)) sheet->popover().barButtonItem = b;
    present(sheet, true);
}

// Asks for the target and runs one operation on all paths, which must not be empty. For copy and
// move the text is the destination folder as typed; for rename it is a new name in the file's own
// folder.
void LumbraLinuxFiles::batch(const QString& operation, const QStringList& paths) {
    const bool rename = operation == QLatin1String("rename");
    const QString label = rename ? QStringLiteral("重命名")
                          : operation == QLatin1String("copy") ? QStringLiteral("复制到目录")
                                                               : QStringLiteral("移动到目录");
    QPointer<LumbraLinuxFiles> self(this);
    present(Prompt(label, rename ? QStringLiteral("输入新名称") : QStringLiteral("输入 /workspace 内目标目录的完整路径"),
                   rename ? LastComponent(paths.first()) : kWorkspace, QString(), QStringLiteral("确认操作"),
                   [self, operation, paths, rename](const QString& text) {
                       if (!self) return;
                       if (rename && !PlainName(text)) return;
                       const QString first = paths.first();
                       // Renaming "/workspace/a.txt" to "b.txt" keeps the first 10 characters and
                       // gives "/workspace/b.txt". For "/a.txt" the slash is at 0, so max() keeps
                       // one character, "/", and Join() gives "/b.txt".
                       const QString destination =
                           rename ? Join(first.left(std::max<qsizetype>(1, first.lastIndexOf(QLatin1Char('/')))), text) : text;
                       self->busy_ = true;
                       // Rename is addressed to the file itself, copy and move to the open folder.
                       // The paths list is sent in all three cases.
                       HVAIZIVRuntime::shared().fileOperation(
                           operation, rename ? first : self->path_,
                           {{QStringLiteral("paths"), QVariant(paths).toList()}, {QStringLiteral("destination"), destination}},
                           self->session_,
                           [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
                               if (!self) return;
                               // Cleared first, or the reload() below would return at once. The
                               // selection ends before the new list arrives, because the marks are
                               // row numbers of the old one.
                               self->busy_ = false;
                               self->finishSelection();
                               if (!result) AIAlert(self, QStringLiteral("操作未完成"), error.message);
                               // Runs after a failure too, so the table shows what the folder
                               // holds now.
                               self->reload();
                           });
                   }),
            true);
}

// Searches from path_ downward and shows the hits in place of the listing. Hits are drawn and
// opened like listed entries, because those steps use each item's own path.
void LumbraLinuxFiles::searchFiles() {
    QPointer<LumbraLinuxFiles> self(this);
    present(Prompt(QStringLiteral("搜索文件名与路径"), QStringLiteral("搜索当前目录及子目录，不跟随链接；最多 1000 项、24 层。"),
                   QString(), QString(), QStringLiteral("搜索"),
                   [self](const QString& query) {
                       if (!self) return;
                       self->busy_ = true;
                       HVAIZIVRuntime::shared().fileOperation(
                           QStringLiteral("search"), self->path_, {{QStringLiteral("query"), query}}, self->session_,
                           [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
                               if (!self) return;
                               self->busy_ = false;
                               // After a failure the former rows and footer stay as they were.
                               if (!result) {
                                   AIAlert(self, QStringLiteral("搜索未完成"), error.message);
                                   return;
                               }
                               // path_ is left alone, so a refresh lists the folder again, as the
                               // footer says.
                               self->items_ = fw::Arr(*result, "items");
                               self->status_ = QStringLiteral("搜索结果 %1 项%2；刷新返回原目录")
                                                   .arg(self->items_.size())
                                                   .arg(fw::Flag(*result, "truncated") ? QStringLiteral("（已截断）") : QString());
                               self->redraw();
                           });
                   }),
            true);
}

// Reads the text files below path_, asks for a project folder and has the toolbox turn them into
// one plan, which a LumbraLinuxEditor then takes through review. The editor serves only as the
// carrier of that review and is not pushed as a page.
void LumbraLinuxFiles::reviewDirectory() {
    // Holds off reload() and parent() while the tree is read.
    busy_ = true;
    QPointer<LumbraLinuxFiles> self(this);
    HVAIZIVRuntime::shared().fileOperation(
        QStringLiteral("tree"), path_, {}, session_, [self](const std::optional<QVariantMap>& result, const fw::Error& error) {
            if (!self) return;
            self->busy_ = false;
            if (!result) {
                AIAlert(self, QStringLiteral("无法审核目录"), error.message);
                return;
            }
            // Kept in a member, because the prompt's action needs the files after this result is
            // gone.
            self->directoryFiles_ = fw::Arr(*result, "items");
            const QString message =
                QStringLiteral("可审核 %1 个 UTF-8 文件，跳过 %2 项（二进制、过大或超限）。逐文件核对差异并沿用项目审批；不会删除项目文件。"
                               "目标父目录须已存在；输入项目内目标目录，留空表示项目根目录。")
                    .arg(self->directoryFiles_.size())
                    .arg(fw::Arr(*result, "skipped").size());
            self->present(Prompt(QStringLiteral("目录写回审核"), message, QString(), QStringLiteral("项目内相对目录"),
                                 QStringLiteral("查看文件差异"),
                                 [self](const QString& destination) {
                                     if (!self) return;
                                     auto reviewer = std::make_unique<LumbraLinuxEditor>();
                                     reviewer->root = self->root_;
                                     reviewer->session = self->session_;
                                     // The reviewer is not on screen, so its alerts and the
                                     // approval page have to appear on this page.
                                     reviewer->reviewHost = self.data();
                                     const QString id = LumbraProjectID(self->root_);
                                     auto toolbox = std::make_shared<HVAIToolbox>(self->root_, id, self->session_);
                                     // The reviewer must hold the toolbox that prepares the plan.
                                     // Without this call review() would make a second toolbox and
                                     // run the plan there.
                                     reviewer->useToolbox(toolbox, std::make_shared<HVAIRuntimePolicy>(self->root_, id, self->session_));
                                     // The page owns the reviewer until the next review replaces
                                     // it. The pointer below is then null, and a late answer for
                                     // the old one is dropped.
                                     self->reviewer_ = std::move(reviewer);
                                     QPointer<LumbraLinuxEditor> carrier(self->reviewer_.get());
                                     toolbox->prepareImportedTexts(
                                         self->directoryFiles_, destination,
                                         [self, carrier](std::optional<QVariantMap> plan, fw::Error error) {
                                             if (!self || !carrier) return;
                                             if (!plan) AIAlert(self, QStringLiteral("目录未准备写回"), error.message);
                                             else carrier->review(*plan);
                                         });
                                 }),
                          true);
        });
}

// Opens the browser at /workspace; parent() can still go up from there to "/". With an empty
// projectRoot the page works without its project entries.
fw::ui::ViewController* HVAIZIVFilesController(const QString& session, const QString& projectRoot) {
    return new LumbraLinuxFiles(session, projectRoot, kWorkspace);
}

}  // namespace hvai
