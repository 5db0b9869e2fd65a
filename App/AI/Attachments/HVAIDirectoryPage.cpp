/*
 * Shows the registered folders as a table and lets the user browse, mount, remove or pick from
 * them. One class serves both levels: with no `entry` it lists the registry, with an `entry` it
 * lists the folder `relative` inside that grant, and each folder tapped opens a further page.
 * Directory reads, the signing check and the saving of a grant run on global queues and come back
 * to the main queue, where a weak pointer is tested before the page is touched. Mounting runs in a
 * fixed order: signing check, picker, the picker's answer, registry, reload. The flags `busy`,
 * `authorizing`, `checkingSigning` and `pickerWaiting_` keep these steps from overlapping, and
 * `generation` drops outdated listings.
 */
#include "App/AI/Attachments/HVAIDirectoryPage.h"

#include <utility>

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Attachments/HVAIDirectoryRegistry.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"
#include "Platform/UIKit/Controls.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <mutex>

namespace hvai {

using namespace fw::ui;
using fw::Str;

namespace {

// Guards the importer below, which may be installed on one thread while a copy reads it on
// another. A function-local static is built on first use, so an early caller does not depend on
// the order of static initialisation.
std::mutex& ImporterLock() {
    static std::mutex lock;
    return lock;
}
HVAIDirectoryFileImporter& Importer() {
    static HVAIDirectoryFileImporter importer;
    return importer;
}

// The code indexes the table directly, so it must lie between 0 and 3. Callers here pass 1 when
// the registry gives neither a grant nor an error, 2 when the picker vanished without answering,
// and 3 when several folders were picked; 0 only fills the first slot.
fw::Error PickerError(int code) {
    static const char* messages[] = {"", "无法保存文件夹授权，请确认文件提供方已下载该文件夹后重试。",
                                     "系统选择器已关闭，但未返回文件夹。请从右上角“…”尝试独立窗口选择；若仍失败，请查看授权诊断。",
                                     "请一次只勾选一个文件夹，然后点确认。"};
    return fw::Error(kDirectoryPickerDomain, code, QString::fromUtf8(messages[code]));
}

const QString kRootFooter = QStringLiteral(
    "从系统“文件”授权文件夹，供所有会话按需读取。授权会保存；外部目录迁移到其他设备后需重新授权。当前采用只读挂载。\n\n证书签名安装：请确保软件的 Bundle ID "
    "与描述文件允许的应用标识匹配（不含前面的 App ID 前缀）。固定标识的描述文件需使用对应 Bundle ID；通配描述文件只需符合授权范围。标识不一致可能导致点“打开”无反应。"
    "更改前请备份项目和会话。");

}  // namespace

// Replaces the importer for copies started from now on. A copy already under way keeps the
// function object it took in LBImportDirectoryFile.
void HVAISetDirectoryFileImporter(HVAIDirectoryFileImporter importer) {
    std::lock_guard<std::mutex> l(ImporterLock());
    Importer() = std::move(importer);
}

// Leaves `entry` unset, which is what makes the page list the registry. An empty session is
// allowed: copyToLinux then uses "local-terminal".
HVAIDirectoryPage* HVAIDirectoryRegistryController(const QString& session) {
    auto* page = new HVAIDirectoryPage();
    page->session = session;
    return page;
}

// Setting `attachmentSelection` is the whole difference from the settings page: a tapped file is
// handed back instead of offered for copying, and rows cannot be removed.
HVAIDirectoryPage* HVAIMountedAttachmentBrowser(HVAIMountedSelection selection) {
    auto* page = new HVAIDirectoryPage();
    page->attachmentSelection = std::move(selection);
    return page;
}

HVAIDirectoryPage::HVAIDirectoryPage(TableStyle style) : TableViewController(style) {}

void HVAIDirectoryPage::viewDidLoad() {
    TableViewController::viewDidLoad();
    // Deletes the folder-picker diagnostics and the UI log under Documents/LumbraDiagnostics each
    // time a page loads. This is file I/O with no result to wait for, so it runs at utility
    // priority and touches nothing of the page.
    fw::DispatchQueue::global(fw::QoS::Utility).async([] {
        const QDir diagnostics(QDir(fw::AppPaths::documents()).filePath(QStringLiteral("LumbraDiagnostics")));
        fw::Files::removeRecursively(diagnostics.filePath(QStringLiteral("FolderPicker")));
        QFile::remove(diagnostics.filePath(QStringLiteral("file-ui.log")));
    });
    if (entry) setTitle(relative.isEmpty() ? Str(*entry, "path") : QFileInfo(relative).fileName());
    else setTitle(attachmentSelection ? QStringLiteral("从挂载文件夹选择") : QStringLiteral("挂载文件夹"));
    setAccessibilityIdentifier(tableView(), QStringLiteral("authorized-directories"));
    QPointer<HVAIDirectoryPage> weak(this);
    // Adding folders belongs to the registry list only. The + button must stay first in the list
    // of right-hand items, because updateAuthorizationUI disables the first one while a grant is
    // being saved.
    if (!entry) {
        auto* options = AIBar(QStringLiteral("ellipsis.circle"), QStringLiteral("文件夹授权选项"), {});
        MenuAction separate;
        separate.title = QStringLiteral("独立窗口选择文件夹");
        separate.symbol = QStringLiteral("checkmark.circle");
        separate.handler = [weak] {
            if (weak) weak->chooseFolderCompatible(true);
        };
        MenuAction diagnose;
        diagnose.title = QStringLiteral("授权诊断");
        diagnose.symbol = QStringLiteral("doc.text.magnifyingglass");
        diagnose.handler = [weak] {
            if (weak) weak->showFolderDiagnostics();
        };
        MenuAction group;
        group.title = QStringLiteral("文件夹授权");
        group.children = {separate, diagnose};
        options->setMenu({group});
        navigationItem()->setRightBarButtonItems({AIBar(QStringLiteral("plus"), QStringLiteral("添加文件夹"), [weak] {
                                                      if (weak) weak->addFolder();
                                                  }),
                                                  options});
    }
    // In selection mode the registry list gets a cancel button, and the top level of a grant gets
    // a check mark for attaching the whole folder. Deeper levels get neither, since the check mark
    // hands back the grant itself and not the subfolder on screen.
    if (attachmentSelection && !entry) {
        navigationItem()->setLeftBarButtonItem(AIBar(QStringLiteral("xmark"), QStringLiteral("取消选择"), [weak] {
            if (weak) weak->cancelAttachmentSelection();
        }));
    } else if (attachmentSelection && relative.isEmpty()) {
        navigationItem()->setRightBarButtonItem(AIBar(QStringLiteral("checkmark"), QStringLiteral("附加整个挂载目录"), [weak] {
            if (weak) weak->selectMountedDirectory();
        }));
    }
}

void HVAIDirectoryPage::viewWillAppear(bool animated) {
    TableViewController::viewWillAppear(animated);
    reload();
}

void HVAIDirectoryPage::viewDidAppear(bool animated) {
    TableViewController::viewDidAppear(animated);
    presentPendingError();
    // The check runs on the first appearance only, as the page appears again after pickers and
    // pushed pages close. The empty continuation means that a mismatch is reported but no picker
    // follows.
    if (!entry && !signingEntryChecked) {
        signingEntryChecked = true;
        checkSigningForFolderWithCompletion({});
    }
    if (pickerWaiting_) {
        // A picker that went away without answering leaves the page
        // waiting. One that still exists answers once its dismissal ends
        // (late on a busy main thread), so only a picker that is gone counts.
        QPointer<fw::sys::DocumentPickerViewController> picker = folderPicker;
        QPointer<HVAIDirectoryPage> weak(this);
        // The token ties the delayed test to the picker that was open at this appearance. If
        // picker 1 is answered and picker 2 opens within the half second, the token has moved from
        // 1 to 2 and the test does nothing.
        const quint64 token = pickerToken_;
        fw::DispatchQueue::main().after(0.5, [weak, picker, token] {
            if (!weak || !weak->pickerWaiting_ || weak->pickerToken_ != token || weak->authorizing || picker) return;
            weak->pickerWaiting_ = false;
            weak->showError(PickerError(2));
        });
    }
}

// A navigation controller can be the one presenting, so both it and the page are asked. Callers
// use this to avoid presenting over something already on screen.
bool HVAIDirectoryPage::presentsAnything() const {
    return presentedViewController() || (navigationController() && navigationController()->presentedViewController());
}

bool HVAIDirectoryPage::inWindow() const { return isViewLoaded() && window(); }

// Reads the list again from the start, so rows added by loadMore are replaced. `entry` and
// `relative` are copied first because the worker must not read the page's fields off the main
// thread.
void HVAIDirectoryPage::reload() {
    busy = true;
    // Each reload takes a new number and an answer counts only if its number is still current. If
    // reloads 4 and 5 overlap, the answer to 4 is dropped whenever it arrives, and `busy` stays
    // set until 5 answers.
    const qint64 g = ++generation;
    QPointer<HVAIDirectoryPage> weak(this);
    const std::optional<QVariantMap> folder = entry;
    const QString path = relative;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, g, folder, path] {
        fw::Error error;
        QVariantList list;
        if (folder) {
            if (const auto result = HVAIReadDirectoryReference(*folder, {{"action", "list"}, {"path", path}}, &error)) {
                list = fw::Arr(*result, "items");
                // A non-null `next_offset` means the listing goes on, so a pseudo row of kind
                // "more" carries that offset. For example, a `next_offset` of 100 adds {kind:
                // more, offset: 100}, which selectRow passes to loadMore.
                if (!result->value("next_offset").isNull()) list.append(QVariantMap{{"kind", "more"}, {"offset", result->value("next_offset")}});
            }
        } else {
            list = HVAIDirectoryRegistry::entries();
        }
        fw::DispatchQueue::main().async([weak, g, list, error] {
            if (!weak || weak->generation != g) return;
            weak->busy = false;
            weak->rows = list;
            // On failure `rows` has just become empty, so the error text fills the background.
            // showError then rebuilds with a null text, which leaves that background in place.
            weak->rebuild(!error.isNull()                 ? error.message
                          : weak->entry                   ? QStringLiteral("文件夹为空")
                                                          : QStringLiteral("尚未挂载文件夹\n点右上角 + 从“文件”中选择"));
            if (!error.isNull()) weak->showError(error);
        });
    });
}

// `authorizationMessage` is shown only on the registry list outside selection mode; elsewhere a
// fixed hint is returned before it is looked at. The two-argument arg() substitutes in one pass,
// so a percent sign in a message or folder name is not taken for a placeholder.
QString HVAIDirectoryPage::footer() const {
    if (attachmentSelection)
        return entry ? QStringLiteral("点击文件添加到当前会话；在挂载根目录点 ✅ 可附加整个目录引用。单文件在本机导入，整目录不批量上传。")
                     : QStringLiteral("选择已挂载的文件夹，再选择其中的文件。也可点 + 新增授权目录。失效的目录需重新授权。");
    if (entry) return QStringLiteral("浏览原目录实时内容。AI 可按需读取；文件可复制到 Linux 使用，原目录不会被覆盖。");
    return authorizationMessage.isEmpty() ? kRootFooter : QStringLiteral("%1\n\n%2").arg(authorizationMessage, kRootFooter);
}

// Makes the whole section anew from `rows`. A null `emptyText` means "leave the background as it
// is", which callers use when only the footer or the rows changed; a non-null text shows the label
// if there are no rows and clears it otherwise.
void HVAIDirectoryPage::rebuild(const QString& emptyText) {
    if (!emptyText.isNull()) {
        if (rows.isEmpty()) {
            auto* label = new Label(emptyText);
            label->setNumberOfLines(0);
            label->setAlignment(Qt::AlignCenter);
            label->setTextStyle(TextStyle::Body);
            label->setTextColor(Color::secondaryLabel());
            label->setObjectName(QStringLiteral("directory-empty"));
            tableView()->setBackgroundView(label);
        } else {
            tableView()->setBackgroundView(nullptr);
        }
    }
    TableSection section;
    section.footer = footer();
    QPointer<HVAIDirectoryPage> weak(this);
    // Handlers capture the row's index, not its data, so they refer to whatever `rows` holds when
    // tapped. selectRow and removeRow check the range again for that reason.
    for (int i = 0; i < rows.size(); ++i) {
        const QVariantMap row = rows[i].toMap();
        const bool more = Str(row, "kind") == QLatin1String("more");
        QString detail = Str(row, "kind");
        if (!entry)
            detail = fw::Flag(row, "available") ? QStringLiteral("可用 · /mounts/%1").arg(Str(row, "directoryGrant"))
                                                : QStringLiteral("授权失效，左滑移除后重新添加");
        TableRow r;
        r.cell = AICell(more ? QStringLiteral("加载更多") : QFileInfo(Str(row, "path")).fileName(), detail, QStringLiteral("folder"));
        // QFileInfo gives an empty file name for a path that ends in a slash, such as "/", so the
        // full path is shown instead of a blank cell.
        if (!entry && QFileInfo(Str(row, "path")).fileName().isEmpty()) r.cell.text = Str(row, "path");
        r.cell.accessory = Accessory::DisclosureIndicator;
        r.onSelect = [weak, i] {
            if (weak) weak->selectRow(i);
        };
        if (!entry && !attachmentSelection) {
            RowAction remove;
            remove.title = QStringLiteral("删除");
            remove.style = RowAction::Style::Destructive;
            remove.handler = [weak, i](std::function<void(bool)> done) {
                // The swipe action is answered before the removal is tried. A failed removal is
                // reported by showError, and the reload after it brings the row back in line with
                // the registry.
                done(true);
                if (weak) weak->removeRow(i);
            };
            r.trailing.actions.push_back(remove);
        }
        section.rows.push_back(r);
    }
    setSections({section});
}

// Taps are ignored while `busy`, so a row cannot be acted on during a listing or a copy. The order
// of the cases matters: "more" is not a real entry and must be caught first, and past the
// directory case `entry` is known to be set, which copyToLinux relies on.
void HVAIDirectoryPage::selectRow(int index) {
    if (busy || index < 0 || index >= rows.size()) return;
    const QVariantMap row = rows[index].toMap();
    const QString kind = Str(row, "kind");
    if (kind == QLatin1String("more")) return loadMore(fw::Int(row, "offset"));
    if (!entry || kind == QLatin1String("directory")) {
        auto* page = new HVAIDirectoryPage();
        page->session = session;
        page->attachmentSelection = attachmentSelection;
        // From the registry list the tapped row itself becomes the grant and `relative` is empty.
        // Inside a grant the grant stays the same and only the path moves: tapping "docs/a" keeps
        // `entry` and sets `relative` to "docs/a".
        page->entry = entry ? *entry : row;
        page->relative = entry ? Str(row, "path") : QString();
        return openPage(page);
    }
    if (attachmentSelection) return finishAttachmentSelection(Str(row, "path"));
    auto* alert = new AlertController(Str(row, "path"), QStringLiteral("复制文件到当前会话的 Linux，供工具分析。"));
    alert->addAction(AlertAction(QStringLiteral("取消"), AlertAction::Style::Cancel));
    QPointer<HVAIDirectoryPage> weak(this);
    const QString path = Str(row, "path");
    alert->addAction(AlertAction(QStringLiteral("复制到 Linux"), AlertAction::Style::Default, [weak, path] {
        if (weak) weak->copyToLinux(path);
    }));
    present(alert, true);
}

// Works in two steps: stage a private copy, then hand it to the importer. `busy` stays set across
// both and is cleared either on a staging error or by the completion of the import.
void HVAIDirectoryPage::copyToLinux(const QString& path) {
    busy = true;
    QPointer<HVAIDirectoryPage> weak(this);
    HVAIStageSandboxAttachment(*entry, path, [weak](const std::optional<QString>& staged, const fw::Error& error) {
        if (!weak) {
            // The staged file sits in a folder made for it alone, which the receiver has to
            // delete. With the page gone no import follows, so it is removed here, parent folder
            // included.
            if (staged) fw::Files::removeRecursively(QFileInfo(*staged).absolutePath());
            return;
        }
        if (!staged) {
            weak->busy = false;
            return weak->showError(error);
        }
        LBImportDirectoryFile(weak, *staged, weak->session.isEmpty() ? QStringLiteral("local-terminal") : weak->session, [weak] {
            if (weak) weak->busy = false;
        });
    });
}

// Takes over the staged copy: its folder is deleted on success, on failure and when no importer is
// installed. `completion` runs even if the page is gone; only the alerts need the page.
void LBImportDirectoryFile(HVAIDirectoryPage* page, const QString& staged, const QString& session, std::function<void()> completion) {
    QPointer<HVAIDirectoryPage> weak(page);
    auto done = [weak, staged, completion](const std::optional<QVariantMap>& result, const fw::Error& error) {
        fw::Files::removeRecursively(QFileInfo(staged).absolutePath());
        if (completion) completion();
        if (!weak) return;
        if (!error.isNull() || !result) AIAlert(weak, QStringLiteral("复制失败"), error.isNull() ? QStringLiteral("复制失败") : error.message);
        else AIAlert(weak, QStringLiteral("已复制"), Str(*result, "path"));
    };
    HVAIDirectoryFileImporter importer;
    {
        // The importer is copied under the lock and called after its release. The mutex is not
        // recursive, so an importer that led back to HVAISetDirectoryFileImporter on this thread
        // would otherwise deadlock.
        std::lock_guard<std::mutex> l(ImporterLock());
        importer = Importer();
    }
    if (!importer) return done(std::nullopt, fw::Error(kDirectoryDomain, 1, QStringLiteral("Linux 环境不可用，无法导入文件")));
    importer(staged, QFileInfo(staged).fileName(), session, [done](const std::optional<QVariantMap>& result, const fw::Error& error) {
        // The importer may answer on another thread, while `done` clears page state and shows
        // alerts, so its answer is moved to the main queue.
        fw::DispatchQueue::main().async([done, result, error] { done(result, error); });
    });
}

// Reads the next page of the same folder and appends it. It needs `entry`, which holds because
// only listings inside a grant produce a "more" row.
void HVAIDirectoryPage::loadMore(qint64 offset) {
    busy = true;
    QPointer<HVAIDirectoryPage> weak(this);
    const QVariantMap folder = *entry;
    const QString path = relative;
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, folder, path, offset] {
        fw::Error error;
        const auto result = HVAIReadDirectoryReference(folder, {{"action", "list"}, {"path", path}, {"offset", offset}}, &error);
        fw::DispatchQueue::main().async([weak, result, error] {
            if (!weak) return;
            weak->busy = false;
            // On failure the rows are left alone, so the "more" row remains and can be tapped
            // again with the same offset.
            if (!result) return weak->showError(error);
            // The last row is the "more" row just tapped and has to go before the new items are
            // added. With 100 items and that row, 50 further items give 150 rows, plus a new
            // "more" row if the listing still goes on.
            if (!weak->rows.isEmpty()) weak->rows.removeLast();
            weak->rows.append(fw::Arr(*result, "items"));
            if (!result->value("next_offset").isNull())
                weak->rows.append(QVariantMap{{"kind", "more"}, {"offset", result->value("next_offset")}});
            weak->rebuild(QString());
        });
    });
}

// Applies to the registry list only, matching the condition under which rebuild offers the swipe
// action. The reload follows a failure too, so the rows show what the registry really holds.
void HVAIDirectoryPage::removeRow(int index) {
    if (entry || attachmentSelection || index < 0 || index >= rows.size()) return;
    fw::Error error;
    if (!HVAIDirectoryRegistry::remove(Str(rows[index].toMap(), "directoryGrant"), &error)) showError(error);
    reload();
}

void HVAIDirectoryPage::openPage(HVAIDirectoryPage* page) {
    if (navigationController()) return navigationController()->pushViewController(page, true);
    present(new NavigationController(page), true);
}

// Hands the result to the caller: a path for one file, nullopt for the whole grant. The `busy`
// test also means the whole folder cannot be attached until its listing has answered.
void HVAIDirectoryPage::finishAttachmentSelection(const std::optional<QString>& relativePath) {
    if (busy || !attachmentSelection || !entry) return;
    // The callback and the grant are copied because they are used after the dismissal, when this
    // page may no longer exist. The controller to dismiss is the navigation controller if there is
    // one, as that is what was presented.
    const HVAIMountedSelection selection = attachmentSelection;
    const QVariantMap grant = *entry;
    ViewController* top = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    ViewController* presenter = top->presentingViewController();
    // A page that nobody presented has nothing to dismiss, so the callback runs at once.
    if (!presenter) return selection(grant, relativePath);
    presenter->dismiss(true, [selection, grant, relativePath] { selection(grant, relativePath); });
}

void HVAIDirectoryPage::cancelAttachmentSelection() {
    ViewController* top = navigationController() ? static_cast<ViewController*>(navigationController()) : this;
    if (ViewController* presenter = top->presentingViewController()) presenter->dismiss(true);
}

// Keeps one error at a time, so a newer one replaces an error still waiting to be shown. A null
// error is ignored, which lets callers pass the outcome of a successful step unchecked.
void HVAIDirectoryPage::showError(const fw::Error& error) {
    if (error.isNull()) return;
    pendingError = error;
    errorAttempts = 0;
    authorizationMessage = error.message;
    rebuild(QString());
    presentPendingError();
}

void HVAIDirectoryPage::presentPendingError() {
    // Off screen the error simply stays in `pendingError`; viewDidAppear calls this again.
    if (!pendingError || !inWindow()) return;
    NavigationController* nav = navigationController();
    // An alert cannot be put up while something is presented or a transition runs, so this retries
    // every 0.05 seconds. Sixty retries make the three seconds: 60 × 0.05 = 3.
    if (presentsAnything() || transitionCoordinator() || (nav && nav->transitionCoordinator())) {
        // Wait up to about three seconds for the screen to come free; past
        // that the error waits for the next appearance.
        if (errorAttempts++ >= 60) return;
        QPointer<HVAIDirectoryPage> weak(this);
        fw::DispatchQueue::main().after(0.05, [weak] {
            if (weak) weak->presentPendingError();
        });
        return;
    }
    const fw::Error error = *pendingError;
    // Cleared before the alert goes up, so that a later appearance of the page does not show the
    // same error again.
    pendingError.reset();
    AIAlert(this, QStringLiteral("文件夹授权未完成"), error.message);
}

// ------------------------------------------------------------ authorisation

void HVAIDirectoryPage::checkSigningForFolderWithCompletion(std::function<void()> continuation) {
    // A tap on + while the page's own check on appearing still runs (slow
    // on a busy machine) goes on once that check answers, rather than
    // being dropped without a word.
    if (checkingSigning) {
        // Only a real request is stored, so an empty continuation does not erase a tap already
        // waiting. With several taps during one check, the last one counts.
        if (continuation) continuationAfterSigning = std::move(continuation);
        return;
    }
    if (authorizing || folderPicker || presentsAnything() || !inWindow()) return;
    checkingSigning = true;
    QPointer<HVAIDirectoryPage> weak(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, continuation] {
        const QVariantMap diagnostics = HVAIDirectoryPickerDiagnostics();
        const QString warning = HVAIDirectorySigningWarning(diagnostics);
        const QString suggested = Str(diagnostics, "suggestedBundleIdentifier");
        fw::DispatchQueue::main().async([weak, first = continuation, warning, suggested] {
            if (!weak) return;
            weak->checkingSigning = false;
            std::function<void()> continuation = first;
            // The waiting tap is taken out in every case, so it cannot run after some later check,
            // but it is used only if this check had no continuation of its own. If the check on
            // appearing started with an empty one and + was tapped meanwhile, the tap's
            // continuation now opens the picker.
            if (std::function<void()> waiting = std::exchange(weak->continuationAfterSigning, {}); !continuation)
                continuation = std::move(waiting);
            // The check took time, so the conditions tested at its start are tested again before
            // anything is presented.
            if (!weak->inWindow() || weak->presentsAnything() || weak->folderPicker || weak->authorizing) return;
            if (warning.isEmpty()) {
                if (continuation) continuation();
                return;
            }
            auto* alert = new AlertController(QStringLiteral("签名应用标识不一致"), warning);
            alert->setObjectName(QStringLiteral("folder-signing-mismatch"));
            if (!suggested.isEmpty())
                alert->addAction(AlertAction(QStringLiteral("复制描述文件 Bundle ID"), AlertAction::Style::Default,
                                             [suggested] { fw::sys::Pasteboard::general().setString(suggested); }));
            alert->addAction(AlertAction(QStringLiteral("知道了"), AlertAction::Style::Cancel));
            // The "choose anyway" button appears only when a tap asked for a folder. For the check
            // on appearing the alert is purely informative.
            if (continuation)
                alert->addAction(AlertAction(QStringLiteral("仍然选择"), AlertAction::Style::Default, [weak, continuation] {
                    // The continuation waits for a later turn of the main queue, since it leads to
                    // presentFolderPickerCompatible, which gives up without a word while anything,
                    // this alert included, is still presented.
                    fw::DispatchQueue::main().async([weak, continuation] {
                        if (weak) continuation();
                    });
                }));
            weak->present(alert, true);
        });
    });
}

void HVAIDirectoryPage::chooseFolderCompatible(bool separateWindow) {
    QPointer<HVAIDirectoryPage> weak(this);
    checkSigningForFolderWithCompletion([weak, separateWindow] {
        if (weak) weak->presentFolderPickerCompatible(separateWindow);
    });
}

// Opens the picker on this page or, with `separateWindow`, in a full window of its own. The
// inWindow() test also guarantees that window() is not null when its geometry is read below.
void HVAIDirectoryPage::presentFolderPickerCompatible(bool separateWindow) {
    if (authorizing || folderPicker || presentsAnything() || !inWindow()) return;
    fw::sys::PickerRequest request;
    request.mode = fw::sys::PickerRequest::Mode::OpenFolder;
    request.title = QStringLiteral("选择文件夹");
    auto* picker = new fw::sys::DocumentPickerViewController(request);
    picker->setModalPresentationStyle(ModalPresentationStyle::FullScreen);
    QPointer<HVAIDirectoryPage> weak(this);
    QPointer<fw::sys::DocumentPickerViewController> weakPicker(picker);
    // Both callbacks carry the picker they belong to. The handlers compare it with `folderPicker`,
    // so an answer from an earlier picker, or a second answer from the same one, is ignored.
    picker->onPick = [weak, weakPicker](const QStringList& paths) {
        if (weak) weak->didPickFolders(weakPicker, paths);
    };
    picker->onCancel = [weak, weakPicker] {
        if (weak) weak->pickerWasCancelled(weakPicker);
    };
    folderPicker = picker;
    ++pickerToken_;
    pickerWaiting_ = true;
    authorizationMessage = separateWindow ? QStringLiteral("独立窗口模式：进入目标文件夹，再点系统“打开”。此方式仍访问原目录。")
                                          : QStringLiteral("若系统点“打开”无反应，请取消后从右上角“…”尝试独立窗口选择或查看授权诊断。");
    rebuild(QString());
    if (!separateWindow) return present(picker, true);
    // Some file providers answer only a picker shown in a window of its own.
    previousKeyWindow = window();
    auto* host = new Window();
    host->setGeometry(previousKeyWindow->geometry());
    auto* root = new ViewController();
    root->view()->setAutoFillBackground(true);
    host->setRootViewController(root);
    host->makeKeyAndVisible();
    pickerWindow = host;
    QPointer<ViewController> weakRoot(root);
    // Presenting waits one turn of the main queue after the new window is shown. By then the page
    // may be gone or the picker replaced, so all three pointers and the identity of the picker are
    // checked again.
    fw::DispatchQueue::main().async([weak, weakPicker, weakRoot] {
        if (weak && weakRoot && weakPicker && weak->folderPicker == weakPicker) weakRoot->present(weakPicker, true);
    });
}

void HVAIDirectoryPage::afterPickerDismisses(std::function<void()> completion) {
    // The flag is shared by the two timers below, and whichever fires first does the work.
    // Normally that is the one at 0.4 seconds, and the one at 2.0 then returns at once.
    auto once = std::make_shared<bool>(false);
    QPointer<HVAIDirectoryPage> weak(this);
    QPointer<Window> host = pickerWindow;
    auto finishing = [weak, host, once, completion] {
        if (*once) return;
        *once = true;
        // The window is closed only if it is still the page's current one, so a late timer cannot
        // take down the window of a newer picker. Without a separate window `host` is null and
        // only the completion runs.
        if (weak && host && weak->pickerWindow == host) {
            host->hide();
            host->deleteLater();
            weak->pickerWindow.clear();
            QPointer<Window> previous = weak->previousKeyWindow;
            weak->previousKeyWindow.clear();
            if (previous && previous->isVisible()) previous->makeKeyAndVisible();
        }
        if (completion) completion();
    };
    // The platform's picker has dismissed itself before it answers.
    fw::DispatchQueue::main().after(0.4, finishing);
    fw::DispatchQueue::main().after(2.0, finishing);
}

// Turns the picker's answer into a saved grant. `folderPicker` and `pickerWaiting_` are cleared
// first, so the answer is handled once and the test in viewDidAppear does not report the picker as
// lost.
void HVAIDirectoryPage::didPickFolders(fw::sys::DocumentPickerViewController* picker, const QStringList& paths) {
    if (authorizing || !picker || picker != folderPicker) return;
    if (paths.isEmpty()) return pickerWasCancelled(picker);
    folderPicker.clear();
    pickerWaiting_ = false;
    afterPickerDismisses({});
    if (paths.size() > 1) return showError(PickerError(3));
    authorizing = true;
    authorizationMessage = QStringLiteral("正在保存文件夹授权…");
    updateAuthorizationUI();
    QPointer<HVAIDirectoryPage> weak(this);
    // This timer only changes the footer text; the save goes on. Nothing happens if `authorizing`
    // is already false after 15 seconds.
    fw::DispatchQueue::main().after(15.0, [weak] {
        if (!weak || !weak->authorizing) return;
        weak->authorizationMessage = QStringLiteral("正在等待系统文件提供方返回授权。可从右上角“…”查看授权诊断；云端文件夹请先确认已下载到本机。");
        weak->rebuild(QString());
    });
    const QString folder = paths.first();
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, folder] {
        fw::Error error;
        const auto reference = HVAIDirectoryRegistry::add(folder, &error);
        // Makes sure a failure always carries a message, since showError ignores a null error and
        // the user would otherwise see nothing.
        if (!reference && error.isNull()) error = PickerError(1);
        fw::DispatchQueue::main().async([weak, reference, error] {
            if (!weak) return;
            // Must be cleared before updateAuthorizationUI, which reads it to enable + again and
            // to take away the hourglass.
            weak->authorizing = false;
            const QString name = reference ? Str(*reference, "path") : QString();
            weak->authorizationMessage =
                reference ? QStringLiteral("已挂载：") + (name.isEmpty() ? QStringLiteral("文件夹") : name) : error.message;
            weak->updateAuthorizationUI();
            weak->reload();
            weak->showError(error);
        });
    });
}

// Also reached from didPickFolders when the picker answers with an empty list, so both ways of
// choosing nothing end the same.
void HVAIDirectoryPage::pickerWasCancelled(fw::sys::DocumentPickerViewController* picker) {
    if (authorizing || !picker || picker != folderPicker) return;
    folderPicker.clear();
    pickerWaiting_ = false;
    afterPickerDismisses({});
    authorizationMessage = QStringLiteral("已取消选择文件夹");
    updateAuthorizationUI();
}

// Derives the bar buttons from `authorizing` and then rebuilds the footer, so it has to be called
// after either the flag or the message changes. The hourglass takes the left slot during a save,
// and in selection mode the cancel button of viewDidLoad is put back afterwards.
void HVAIDirectoryPage::updateAuthorizationUI() {
    const QList<BarButtonItem*> right = navigationItem()->rightBarButtonItems();
    if (!entry && !right.isEmpty()) right.first()->setEnabled(!authorizing);
    QPointer<HVAIDirectoryPage> weak(this);
    if (authorizing) {
        auto* waiting = AIBar(QStringLiteral("hourglass"), QStringLiteral("正在保存文件夹授权"), {});
        waiting->setEnabled(false);
        navigationItem()->setLeftBarButtonItem(waiting);
    } else if (attachmentSelection && !entry) {
        navigationItem()->setLeftBarButtonItem(AIBar(QStringLiteral("xmark"), QStringLiteral("取消选择"), [weak] {
            if (weak) weak->cancelAttachmentSelection();
        }));
    } else {
        navigationItem()->setLeftBarButtonItem(nullptr);
    }
    rebuild(QString());
}

// The two states are read here on the main thread, and the worker gets copies. The report is
// therefore a snapshot of the moment of the tap, even if a save ends while it is being written.
void HVAIDirectoryPage::showFolderDiagnostics() {
    if (presentsAnything()) return;
    const bool choosing = bool(folderPicker), saving = authorizing;
    QPointer<HVAIDirectoryPage> weak(this);
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([weak, choosing, saving] {
        const QByteArray json = fw::JSON::write(HVAIDirectoryPickerDiagnostics(), fw::JSON::Pretty | fw::JSON::SortedKeys);
        // All six values go into one arg() call, which substitutes in a single pass, so a percent
        // sign followed by a digit inside the JSON stays as it is.
        const QString message = QStringLiteral("Lumbra %1 (%2)\n系统：%3\n正在选择：%4\n正在保存授权：%5\n仅核对当前应用签名标识，不采集或保存授权日志。\n\n%6")
                                    .arg(fw::AppPaths::bundleShortVersion(), fw::AppPaths::bundleBuildVersion(), QSysInfo::prettyProductName(),
                                         choosing ? QStringLiteral("是") : QStringLiteral("否"), saving ? QStringLiteral("是") : QStringLiteral("否"),
                                         json.isEmpty() ? QStringLiteral("无法读取标识关系") : QString::fromUtf8(json));
        fw::DispatchQueue::main().async([weak, message] {
            if (!weak || !weak->inWindow() || weak->presentsAnything()) return;
            auto* alert = new AlertController(QStringLiteral("文件夹授权诊断"), message);
            alert->addAction(AlertAction(QStringLiteral("关闭"), AlertAction::Style::Cancel));
            alert->addAction(AlertAction(QStringLiteral("复制诊断"), AlertAction::Style::Default,
                                         [message] { fw::sys::Pasteboard::general().setString(message); }));
            weak->present(alert, true);
        });
    });
}

}  // namespace hvai
