/*
 * Shows one received file and carries out what the user picks for it: start a project, copy it
 * into an existing one, analyse it, or attach it to a session. The receipt's kind decides which
 * actions appear and how the file is prepared. Slow steps go through work or expand, which share
 * the busy flag so that one runs at a time, and which come back to the main queue before touching
 * the page. An unpacked archive is remembered, so later actions reuse the folder. Closing the
 * sheet drains the intake queue, which brings up the next waiting file.
 */
#include "App/Home/HVReceiveController.h"

#include "App/Home/HVBinaryView.h"
#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/MachO/bridge/HVAIBinaryStage.h"
#include "App/MachO/bridge/HVAIClassDumpTools.h"

#include "App/Editor/AIWorkspaceTool.h"
#include "App/Home/HVIncoming.h"
#include "App/Home/HVReceivePicker.h"
#include "App/Projects/DocumentStore.h"
#include "App/Projects/FWKExtractArchive.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Projects/ProjectManifest.h"
#include "App/Shell/FWKNavigationController.h"
#include "App/Shell/ReceivedItems.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/ProgressOverlay.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QUrl>

#include <sys/stat.h>

using namespace fw::ui;

namespace {

QString storedPath(const QVariantMap& record) { return fw::Str(record, QStringLiteral("path")); }

// Recreates the directories and copies the regular files; links and other special entries are
// skipped without an error. It relies on the walk giving a directory before its contents. On
// failure the part already copied stays behind, and the caller has to remove it.
bool copyTree(const QString& from, const QString& to, fw::Error* error) {
    if (!fw::Files::createDirectories(to, error)) return false;
    bool ok = true;
    fw::Error walkError;
    const bool walked = fw::Files::walk(from, [&](const fw::Files::WalkEntry& e) {
        // The empty relative path is the root itself, already created above.
        if (e.relativePath.isEmpty()) return fw::Files::WalkAction::Continue;
        const QString target = QDir(to).filePath(e.relativePath);
        if (e.isDirectory) ok = fw::Files::createDirectories(target, error);
        else if (e.isRegularFile) ok = QFile::copy(e.path, target) || fw::fail(error, fw::Files::kErrorDomain, EIO,
                                                                                 QStringLiteral("无法复制“%1”。").arg(e.relativePath));
        return ok ? fw::Files::WalkAction::Continue : fw::Files::WalkAction::Stop;
    }, &walkError);
    // When ok is false the callback has already filled error; the walk's own error is reported
    // only if no single entry failed.
    if (ok && !walked) return fw::fail(error, walkError);
    return ok;
}

}  // namespace

// Returned by reference so that other code can install a factory. While it is empty,
// prepareEntries attaches the whole unpacked folder instead of offering a choice.
HVReceiveAttachmentBrowserFactory& HVReceiveAttachmentBrowser() {
    static HVReceiveAttachmentBrowserFactory factory;
    return factory;
}

// Climbs to the outermost parent, because the sheet that was presented is the container and not
// the page inside it. Null means the page was not presented and there is nothing to dismiss.
ViewController* HVIncomingImportPresentation(ViewController* controller) {
    ViewController* outer = controller;
    while (outer && outer->parentViewController()) outer = outer->parentViewController();
    return outer && outer->presentingViewController() ? outer : nullptr;
}

// Gives a controller that is still there once the sheet has gone: the sheet's presenter, else the
// navigation controller, else the page itself. The argument must not be null.
ViewController* HVIncomingImportAnchor(ViewController* controller) {
    if (ViewController* sheet = HVIncomingImportPresentation(controller)) return sheet->presentingViewController();
    if (NavigationController* nav = controller->navigationController()) return nav;
    return controller;
}

HVReceiveController::HVReceiveController(TableStyle style) : TableViewController(style) {}

// Expects record to be set already. Each row added here is symbol, title, detail and action id;
// the id at index 3 is what perform compares. A binary gets four rows (project, binary, newchat,
// chat), an ipa three (headers, newchat, chat).
void HVReceiveController::viewDidLoad() {
    TableViewController::viewDidLoad();
    setTitle(QStringLiteral("接收文件"));
    navigationItem()->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::System::Done, [this] { close(); }));
    const QString kind = fw::Str(record, QStringLiteral("kind"));
    static const QStringList sourceExtensions{"x", "xm", "m", "mm", "c", "cpp"};
    if (kind == QLatin1String("project") || kind == QLatin1String("archive"))
        actions << QStringList{"folder.badge.plus", "导入为新项目", "识别源码、Makefile 和打包配置", "newproject"};
    // A lone source file can also start a project. The suffix decides here, since the content was
    // identified as nothing more than a file.
    if (kind == QLatin1String("file") && sourceExtensions.contains(QFileInfo(storedPath(record)).suffix().toLower()))
        actions << QStringList{"folder.badge.plus", "用此文件新建项目", "加入源码后检查基础配置", "newproject"};
    // The one kind that cannot be copied into a project.
    if (kind != QLatin1String("ipa"))
        actions << QStringList{"folder", "添加到已有项目", "保存到新目录，不覆盖原有文件", "project"};
    if (kind == QLatin1String("binary"))
        actions << QStringList{"waveform.path", "打开分析工作台", "LLVM 反汇编 · 符号 · 字符串 · 加密范围", "binary"};
    if (kind == QLatin1String("ipa"))
        actions << QStringList{"doc.text.magnifyingglass", "导出 Objective-C 头文件", "进入本机会话，通过工具解析后导出 ZIP", "headers"};
    actions << QStringList{"sparkles", "新建分析会话", "作为待发送附件，不自动请求模型", "newchat"};
    actions << QStringList{"bubble.left", "添加到已有会话", "选择目标会话，再添加到附件草稿", "chat"};
    // Set after the rows are complete, as the table reads them from actions.
    tableView()->setDataSource(this);
    tableView()->reloadData();
}

QString HVReceiveController::titleForFooter(TableView*, int section) {
    if (section == 0) return {};
    return QStringLiteral("文件副本已按原文件名和时间保存到“接收文件”。附件不自动发送；AI 只按需读取工具返回结果。原文件不被修改。");
}

// Section 0 is the summary of the file and cannot be selected; the other rows come from actions.
TableCell HVReceiveController::cellForRow(TableView*, IndexPath ip) {
    TableCell cell;
    cell.style = CellStyle::Subtitle;
    cell.textLines = 2;
    cell.detailLines = 0;
    if (ip.section == 0) {
        cell.text = fw::Str(record, QStringLiteral("name"));
        cell.detail = QStringLiteral("%1\n%2 · 已存入本机")
                          .arg(fw::Str(record, QStringLiteral("detail")),
                               QLocale::system().formattedDataSize(qint64(fw::Num(record, QStringLiteral("bytes")))));
        cell.symbol = QStringLiteral("doc.zipper");
        cell.selectable = false;
        return cell;
    }
    const QStringList& a = actions.at(ip.row);
    cell.symbol = a.value(0);
    cell.text = a.value(1);
    cell.detail = a.value(2);
    cell.accessory = Accessory::DisclosureIndicator;
    // Built from the action id and not from the title, so it stays stable when the wording
    // changes, for example receive-newchat.
    cell.accessibilityIdentifier = QStringLiteral("receive-") + a.value(3);
    return cell;
}

void HVReceiveController::didSelectRow(TableView* table, IndexPath ip) {
    table->deselectRow(ip, true);
    // Taps are dropped while work is under way, so no second action starts on the same file.
    if (ip.section == 0 || busy || ip.row >= actions.size()) return;
    perform(actions.at(ip.row).value(3));
}

// A new project leaves this page, so it is handled first and returns. The other actions keep the
// page and reach it through a weak pointer once their preparation is done.
void HVReceiveController::perform(const QString& action) {
    if (action == QLatin1String("newproject")) {
        const QString path = storedPath(record);
        if (path.isEmpty()) {
            HVIncomingAlert(this, QStringLiteral("导入未开始"), QStringLiteral("接收记录已失效，请重新选择项目文件。"));
            return;
        }
        const QString kind = fw::Str(record, QStringLiteral("kind"));
        const bool archive = kind == QLatin1String("archive") || kind == QLatin1String("project");
        // Found before the dismissal, while the link from the sheet to its presenter still exists.
        QPointer<ViewController> anchor = HVIncomingImportAnchor(this);
        // Captures values and a weak anchor but never the page, which may be destroyed by the time
        // the sheet has gone. The top screen is looked up only then, so the import opens on what
        // lies under the sheet.
        auto start = [anchor, path, archive] {
            if (anchor) HVTessaryImportReceived(HVIncomingTop(anchor), QUrl::fromLocalFile(path).toString(), archive);
        };
        // The import runs as the completion of the dismissal; started earlier, it would try to
        // present from a screen that is still covered.
        if (ViewController* sheet = HVIncomingImportPresentation(this)) sheet->dismiss(true, start);
        else start();
        return;
    }
    QPointer<HVReceiveController> self(this);
    // Needs no entries: the file itself is copied once a project has been chosen.
    if (action == QLatin1String("project")) target(true, {});
    if (action == QLatin1String("binary"))
        prepareEntries([self](const QVariantList& entries) {
            // The list from the binary branch of prepareEntries holds a single map, which is the
            // workbench's input.
            if (self && !entries.isEmpty() && self->navigationController())
                self->navigationController()->pushViewController(HVBinaryWorkbench(entries.first().toMap()), true);
        });
    if (action == QLatin1String("chat"))
        prepareEntries([self](const QVariantList& entries) {
            if (self) self->target(false, entries);
        });
    // Both open the attachments without a chosen session. They differ in the kind that offers
    // them, and for an ipa prepareEntries has already staged the archive for the header tools.
    if (action == QLatin1String("newchat") || action == QLatin1String("headers"))
        prepareEntries([self](const QVariantList& entries) {
            if (self) HVTessaryReceiveAttachments(self, entries, std::nullopt);
        });
}

// Turns the file into attachment entries in the way its kind needs. completion is called on
// success only; a failure shows an alert here or in work, and leaving the chooser ends the action
// silently.
void HVReceiveController::prepareEntries(std::function<void(const QVariantList&)> completion) {
    const QString kind = fw::Str(record, QStringLiteral("kind"));
    const QString path = storedPath(record);
    // work passes on a single QVariant, so the list is wrapped for the trip and unwrapped here.
    auto pass = [completion](const QVariant& entries) { completion(entries.toList()); };
    if (kind == QLatin1String("ipa")) {
        work(
            [path](fw::Error* error) -> std::optional<QVariant> {
                const auto staged = HVAIClassDumpStage(path, error);
                if (!staged) return std::nullopt;
                return QVariantList{*staged};
            },
            pass);
        return;
    }
    if (kind == QLatin1String("binary")) {
        work(
            [path](fw::Error* error) -> std::optional<QVariant> {
                const QString name = QFileInfo(path).fileName();
                // The limit is 64 MiB (64 × 1024 × 1024), the same bound the identification text
                // announces. An empty result ends the action, and work shows a general message if
                // no error was set.
                const QByteArray data = fw::Files::readFile(path, error, 67108864);
                if (data.isEmpty()) return std::nullopt;
                const auto staged = HVAIBinaryStage(data, name, error);
                if (!staged) return std::nullopt;
                const QString content = QStringLiteral("本机二进制附件，使用 binary_inspect 按需分析，未上传二进制。");
                // The entry carries a short text in place of the binary: bytes is the UTF-8 length
                // of that text, path is the bare file name, and binaryInputID is what leads back
                // to the staged data.
                return QVariantList{QVariantMap{{"kind", "text"},
                                                {"path", name},
                                                {"content", content},
                                                {"bytes", qint64(content.toUtf8().size())},
                                                {"binaryInputID", staged->value("binaryInputID")},
                                                {"sourceName", QStringLiteral("本机二进制")}}};
            },
            pass);
        return;
    }
    QPointer<HVReceiveController> self(this);
    auto importPaths = [self, completion](const QStringList& paths) {
        hvai::HVAIImportAttachmentURLs(paths, [self, completion](const QVariantList& items, const fw::Error& error) {
            if (!self) return;
            if (!error.isNull()) HVIncomingAlert(self, QStringLiteral("附件未添加"), error.message);
            else completion(items);
        });
    };
    // Archives are unpacked first, and then the user picks files from the folder. Other kinds are
    // attached directly as they are.
    if (kind == QLatin1String("headers") || kind == QLatin1String("project") || kind == QLatin1String("archive")) {
        const QString name = fw::Str(record, QStringLiteral("name"));
        expand([self, name, completion, importPaths](const QString& folder) {
            if (!self) return;
            const HVReceiveAttachmentBrowserFactory& browser = HVReceiveAttachmentBrowser();
            if (!browser) {
                importPaths({folder});
                return;
            }
            const QVariantList sources{QVariantMap{{QStringLiteral("root"), folder}, {QStringLiteral("name"), name}}};
            // The factory may return null, in which case nothing is shown and completion is not
            // called from here.
            if (ViewController* chooser = browser(sources, completion))
                self->present(new FWKNavigationController(chooser), true);
        });
        return;
    }
    importPaths({path});
}

// Runs block in the background and then done on the main queue. block must not touch the page,
// which may be destroyed meanwhile; it returns its result, or nothing with error filled in. A call
// made while busy is dropped without calling done.
void HVReceiveController::work(std::function<std::optional<QVariant>(fw::Error*)> block, std::function<void(const QVariant&)> done) {
    if (busy) return;
    busy = true;
    QPointer<ProgressOverlay> overlay = ProgressOverlay::showIn(view(), QStringLiteral("正在准备…"));
    QPointer<HVReceiveController> self(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([self, overlay, block, done] {
        fw::Error error;
        const std::optional<QVariant> result = block(&error);
        fw::DispatchQueue::main().async([self, overlay, result, error, done] {
            if (overlay) overlay->hide(true);
            if (!self) return;
            // Cleared before done runs, so that done can itself start another piece of work.
            self->busy = false;
            if (result) done(*result);
            else HVIncomingAlert(self, QStringLiteral("操作未完成"),
                                 error.message.isEmpty() ? QStringLiteral("请检查文件类型和大小后重试。") : error.message);
        });
    });
}

// Gives completion the folder with the unpacked content. After the first success it answers at
// once from expanded, without a password or a second extraction. Like work, it drops the call
// while busy.
void HVReceiveController::expand(std::function<void(const QString&)> completion, const std::optional<QString>& password) {
    if (expanded) {
        completion(*expanded);
        return;
    }
    if (busy) return;
    busy = true;
    const QString source = storedPath(record);
    // Placed beside the stored file, inside the same received item. The fresh UUID gives each
    // attempt a folder of its own, so a retry does not meet the remains of a failed one.
    const QString destination = QDir(QFileInfo(source).path()).filePath(QStringLiteral("Expanded-") + fw::UUID::string());
    QPointer<ProgressOverlay> overlay = ProgressOverlay::showIn(view(), QStringLiteral("正在解压…"));
    QPointer<HVReceiveController> self(this);
    const QString name = fw::Str(record, QStringLiteral("name"));
    // Members must be reached through self here: a bare member name would make the default capture
    // take the raw this pointer, which may dangle when the block comes back.
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([=] {
        fw::Error error;
        const bool ok = fwk::FWKExtractArchive(source, destination, password.value_or(QString()), nullptr, {}, &error);
        fw::DispatchQueue::main().async([=] {
            if (overlay) overlay->hide(true);
            if (!self) return;
            // Must precede completion and the password prompt. Copying into a project calls work
            // from the completion, and a typed password calls expand again; both return at once
            // while busy is set.
            self->busy = false;
            if (ok) {
                self->expanded = destination;
                // The folder is called Expanded- plus an identifier, so the name the user knows is
                // stored inside it.
                fw::Files::writeAtomically(QDir(destination).filePath(QStringLiteral(".holvane-display-name.json")),
                                           fw::JSON::write(QVariantMap{{QStringLiteral("name"),
                                                                        name.isEmpty() ? QStringLiteral("分享文件") : name}}));
                completion(destination);
                return;
            }
            // Code 2 is treated as a missing or wrong password. A retry that fails the same way
            // comes back here and asks again, until the user cancels.
            if (error.code == 2) {
                auto* prompt = new AlertController(QStringLiteral("压缩包密码"), QStringLiteral("密码仅用于本次本机解压。"));
                prompt->addTextField([](TextField* f) {
                    f->setPlaceholderText(QStringLiteral("输入密码"));
                    f->setSecureTextEntry(true);
                });
                prompt->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
                // The prompt holds its own actions, so the handler keeps only a weak pointer to it
                // and reads the text at the moment of the tap.
                QPointer<AlertController> weakPrompt(prompt);
                prompt->addAction(AlertAction(QStringLiteral("解压"), AlertAction::Style::Default, [self, weakPrompt, completion] {
                    const QString typed = weakPrompt && !weakPrompt->textFields().isEmpty() ? weakPrompt->textFields()[0]->text() : QString();
                    if (self) self->expand(completion, typed);
                }));
                self->present(prompt, true);
                return;
            }
            HVIncomingAlert(self, QStringLiteral("解压未完成"), error.message);
        });
    });
}

// One picker serves both uses. With project true it lists projects and entries is unused;
// otherwise it lists sessions and the prepared entries go to the chosen one.
void HVReceiveController::target(bool project, const QVariantList& entries) {
    const QVariantList candidates = project ? fwk::HVAIInternalProjects() : hvai::HVAISessions::summaries(std::nullopt);
    if (candidates.isEmpty()) {
        HVIncomingAlert(this, QStringLiteral("暂无目标"),
                        project ? QStringLiteral("请先创建项目。") : QStringLiteral("请先新建会话。可以返回选择“新建分析会话”。"));
        return;
    }
    auto* picker = new HVReceivePicker(TableStyle::InsetGrouped);
    picker->items = candidates;
    QPointer<HVReceiveController> self(this);
    // Set before the picker is pushed. The weak pointer is tested because the choice comes later,
    // when the page may have gone.
    picker->select = [self, project, entries](const QVariantMap& chosen) {
        if (!self) return;
        if (project) self->confirmCopy(chosen);
        else HVTessaryReceiveAttachments(self, entries, chosen);
    };
    if (NavigationController* nav = navigationController()) nav->pushViewController(picker, true);
}

void HVReceiveController::confirmCopy(const QVariantMap& project) {
    // Chosen once, before the question is asked, so the folder named in the alert is the one that
    // is created: Imported- and the first eight characters of a UUID.
    const QString folder = QStringLiteral("Imported-") + fw::UUID::string().left(8);
    const QString name = fw::Str(record, QStringLiteral("name"));
    auto* alert = new AlertController(
        QStringLiteral("确认添加到项目？"),
        QStringLiteral("%1\n目标：%2/\n%3\n保留两份，不覆盖原文件。构建 sources 和 include 路径不会自动更改，请在项目配置中检查。")
            .arg(fw::Str(project, QStringLiteral("name")), folder, name));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<HVReceiveController> self(this);
    const QString root = fw::Str(project, QStringLiteral("root"));
    alert->addAction(AlertAction(QStringLiteral("确认导入"), AlertAction::Style::Default, [self, root, folder] {
        if (!self) return;
        // Used for a single file and for an unpacked tree. The tests run inside the background
        // block, at the time of the copy, because a build may have started since the alert
        // appeared.
        auto copy = [self, root, folder](const QString& source, bool tree) {
            if (!self) return;
            self->work(
                [root, folder, source, tree](fw::Error* error) -> std::optional<QVariant> {
                    // The lease is a local of the block, so it is held until the copy has ended or
                    // failed. Without it a Git operation could run over half-copied files.
                    fwk::Lease lease = fwk::FWKGitLease::tryWrite();
                    if (!lease || fwk::FWKGitLease::isBuilding(root)) {
                        fw::fail(error, QStringLiteral("Incoming"), 1, QStringLiteral("项目正在构建或处理 Git 操作，请稍后重试。"));
                        return std::nullopt;
                    }
                    const QString resolvedRoot = fw::Files::resolvingSymlinksInPath(root);
                    const QString documents = fw::Files::resolvingSymlinksInPath(fw::AppPaths::documents());
                    // After links are resolved, the project has to lie below Documents. The added
                    // slash refuses Documents itself and a sibling such as Documents2. No error is
                    // set, so work shows its general message.
                    if (!resolvedRoot.startsWith(documents + QLatin1Char('/'))) return std::nullopt;
                    const QString target = QDir(resolvedRoot).filePath(folder);
                    if (tree) {
                        // Tested here because copyTree can start in a folder that already exists
                        // and would mix its files with those.
                        if (fw::Files::exists(target)) return std::nullopt;
                        if (!copyTree(source, target, error)) {
                            // A half-made copy is not left in the project.
                            fw::Files::removeRecursively(target);
                            return std::nullopt;
                        }
                    } else {
                        // mkdir fails if the folder exists, so creation and test are one step. It
                        // also means the removal below can only hit a folder made by this block.
                        if (::mkdir(QFile::encodeName(target).constData(), 0755) != 0) {
                            fw::fail(error, fw::Files::kErrorDomain, errno, QStringLiteral("无法创建“%1”。").arg(folder));
                            return std::nullopt;
                        }
                        if (!QFile::copy(source, QDir(target).filePath(QFileInfo(source).fileName()))) {
                            fw::fail(error, fw::Files::kErrorDomain, EIO, QStringLiteral("无法复制文件。"));
                            fw::Files::removeRecursively(target);
                            return std::nullopt;
                        }
                    }
                    return target;
                },
                [self, folder](const QVariant&) {
                    if (self)
                        HVIncomingAlert(self, QStringLiteral("已导入"),
                                        QStringLiteral("已保存至 %1/。请检查项目 sources 和头文件搜索路径。").arg(folder));
                });
        };
        const QString kind = fw::Str(self->record, QStringLiteral("kind"));
        // These kinds are unpacked first and copied as a tree, asking for a password where needed.
        // The rest are copied as the single stored file.
        if (kind == QLatin1String("project") || kind == QLatin1String("archive") || kind == QLatin1String("headers"))
            self->expand([copy](const QString& expandedFolder) { copy(expandedFolder, true); });
        else
            copy(storedPath(self->record), false);
    }));
    // Presented from the top of the stack because the picker was pushed over this page and is what
    // the user is looking at.
    if (NavigationController* nav = navigationController()) nav->topViewController()->present(alert, true);
    else present(alert, true);
}

// A page pushed onto a longer stack is just popped, and nothing is drained. When it is the first
// page, the whole sheet goes and intake continues with the next file.
void HVReceiveController::close() {
    NavigationController* nav = navigationController();
    if (nav && nav->viewControllers().value(0) != this) {
        nav->popViewController(true);
        return;
    }
    // Read before dismissing, while the link to the presenter still exists.
    ViewController* presenter = nav && nav->presentingViewController() ? nav->presentingViewController() : presentingViewController();
    QPointer<ViewController> weak(presenter);
    (nav ? static_cast<ViewController*>(nav) : this)->dismiss(true, [weak] {
        // Waits for the dismissal to finish: process refuses to start while a received-file page
        // or another presented screen is still on top.
        if (weak) HVIncomingDrain(weak);
    });
}
