// The chat's menus: the session actions, the project's sessions, session
// files, and the long-press actions of a row (copy, code, edit and resend).
#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Chat/HVAIChatShared.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Sessions/HVAISessionFiles.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Settings/HVAISettings.h"
#include "App/AI/Settings/HVUsagePage.h"
#include "App/Editor/AIWorkspaceTool.h"
#include "App/MachO/bridge/ClassDumpPaths.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Pickers.h"
#include "Platform/UIKit/AlertController.h"

#include <QBoxLayout>
#include <QFileInfo>

namespace hvai {

using namespace fw::ui;

// Builds the sheet afresh on each call, so titles and optional rows reflect the session at that
// moment. Handlers run later, when a row is tapped, so those that need the chat idle test running_
// again there instead of relying on what was true when the sheet opened.
void HVAIChat::menu() {
    auto* sheet = new AlertController(QStringLiteral("会话操作"), QStringLiteral("聊天与代码版本分别管理"), AlertController::Style::ActionSheet);
    // Handlers hold a QPointer, which turns null when the chat is destroyed. Each one tests it
    // before touching a member, and asynchronous steps test it again after the hop.
    QPointer<HVAIChat> weak(this);
    // The agent's capabilities for this very chat: its project, its session
    // (browser, child tasks, MCP switches, terminal, tool switches).
    sheet->addAction({QStringLiteral("Agent 能力"), AlertAction::Style::Default, [weak] {
                          if (!weak || !weak->navigationController()) return;
                          // Called with a page's map; its url is appended to the unsent draft, not
                          // sent. A draft "abc" becomes "abc", a newline, then the prompt with the
                          // url, while an empty draft gets no leading newline. The height is
                          // updated and the draft's chat persisted before navigation returns to
                          // it.
                          auto ask = [weak](const QVariantMap& page) {
                              if (!weak) return;
                              const QString current = weak->input_->toPlainText();
                              weak->input_->setPlainText((current.isEmpty() ? QString() : current + QLatin1Char('\n')) +
                                                         QStringLiteral("请查看这个网页并回答我的问题：%1").arg(fw::Str(page, "url")));
                              weak->updateInputHeight();
                              weak->persist();
                              if (weak->navigationController()) weak->navigationController()->popToViewController(weak, true);
                          };
                          weak->navigationController()->pushViewController(
                              HVAIAgentSettingsControllerWithBrowserAction(weak->root, fw::Str(weak->session_, "id"), ask), true);
                      }});
    sheet->addAction({QStringLiteral("本会话用量统计"), AlertAction::Style::Default, [weak] {
                          if (weak && weak->navigationController())
                              weak->navigationController()->pushViewController(HVAIUsageController(weak->projectID, fw::Str(weak->session_, "id")), true);
                      }});
    sheet->addAction({QStringLiteral("上下文用量"), AlertAction::Style::Default, [weak] {
                          if (weak)
                              AIAlert(weak, QStringLiteral("上下文用量"),
                                      HVAIContextProjection::usageReport(fw::Dict(weak->session_, "contextStatistics"),
                                                                         fw::Dict(weak->session_, "lastProviderUsage")));
                      }});
    sheet->addAction({QStringLiteral("展开全部过程"), AlertAction::Style::Default, [weak] { if (weak) weak->setAllFoldsExpanded(true); }});
    sheet->addAction({QStringLiteral("收起全部过程"), AlertAction::Style::Default, [weak] { if (weak) weak->setAllFoldsExpanded(false); }});
    // associate is an optional callback supplied from outside; when it is unset the row is left
    // out, because associateProject() would have nothing to hand the chosen project to.
    if (associate)
        sheet->addAction({standalone ? QStringLiteral("关联项目") : QStringLiteral("切换关联项目"), AlertAction::Style::Default, [weak] {
                              if (!weak) return;
                              if (weak->running_) {
                                  AIAlert(weak, QStringLiteral("请先停止任务"), QStringLiteral("切换工程会创建新的操作上下文。"));
                                  return;
                              }
                              weak->persist();
                              // Queued on the main queue so that this handler returns before
                              // associateProject() presents a second sheet.
                              fw::DispatchQueue::main().async([weak] { if (weak) weak->associateProject(); });
                          }});
    sheet->addAction({QStringLiteral("模型连接与项目继承"), AlertAction::Style::Default, [weak] {
                          if (!weak) return;
                          if (weak->running_) {
                              AIAlert(weak, QStringLiteral("请先停止当前任务"), QStringLiteral("更换连接会影响之后发送的请求。"));
                              return;
                          }
                          if (weak->navigationController())
                              weak->navigationController()->pushViewController(HVAISettingsController(weak->projectID), true);
                      }});
    const QString state = fw::Str(session_, "state");
    // Resuming is offered only when no run is active and the session is interrupted, paused or
    // flagged recoveryAvailable. This is decided while the sheet is built, not on tap. A
    // "completed" session without the flag gets no such row.
    if (!running_ && (state == QLatin1String("interrupted") || state == QLatin1String("paused") || fw::Flag(session_, "recoveryAvailable")))
        sheet->addAction({QStringLiteral("继续处理（保留已有记录）"), AlertAction::Style::Default, [weak] { if (weak) weak->resumeAnalysis(); }});
    // Undo takes two steps: the row opens a confirmation, and only its destructive button calls
    // the runtime.
    sheet->addAction({QStringLiteral("撤回上次 AI 修改"), AlertAction::Style::Destructive, [weak] {
                          if (!weak) return;
                          if (weak->running_) {
                              AIAlert(weak, QStringLiteral("请先停止任务"), QStringLiteral("撤回前需要停止当前任务。"));
                              return;
                          }
                          auto* confirm = new AlertController(QStringLiteral("撤回上次修改？"), QStringLiteral("先核对文件是否被你继续编辑；不会删除聊天记录。"));
                          confirm->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
                          confirm->addAction({QStringLiteral("撤回"), AlertAction::Style::Destructive, [weak] {
                                                  if (!weak) return;
                                                  // An error takes precedence over the result. Without
                                                  // an error the result map is shown as indented JSON,
                                                  // and a missing result is shown as an empty map.
                                                  weak->runtime->undo([weak](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                                      if (!weak) return;
                                                      AIAlert(weak, error ? QStringLiteral("撤回未完成") : QStringLiteral("撤回结果"),
                                                              error ? error.localizedDescription()
                                                                    : QString::fromUtf8(fw::JSON::write(result.value_or(QVariantMap()), fw::JSON::Pretty)));
                                                  });
                                              }});
                          weak->present(confirm, true);
                      }});
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    present(sheet, true);
}

// Resolves a job to its export URL at the time of sharing; when nothing is returned the user is
// told to run the export again and no share sheet appears.
void HVAIChat::shareExport(const QString& job) {
    const std::optional<QString> url = HVAIClassDumpExportURL(job);
    if (!url) {
        AIAlert(this, QStringLiteral("导出文件已不存在"), QStringLiteral("请让 AI 重新执行头文件导出。"));
        return;
    }
    auto* sheet = new fw::sys::ActivityViewController(QVariantList{*url});
    sheet->popover().sourceView = view();
    // The popover points at a 1x1 rectangle, centred horizontally and 80 above the bottom edge. In
    // a 400x800 view that is (200, 720).
    sheet->popover().sourceRect = QRect(view()->width() / 2, view()->height() - 80, 1, 1);
    present(sheet, true);
}

// Brings only the project-related fields of session_ in line with the given session and leaves
// every other field alone, so messages, title and state held here are not overwritten.
void HVAIChat::refreshProjectFields(const QVariantMap& session) {
    for (const char* key : {"projectName", "projectRoot", "associatedProjectID", "workspaceID", "metadataRevision"}) {
        // Presence decides, not content: a key with an empty value is copied as it is, while an
        // absent key is removed so that an old project link cannot linger after the association is
        // gone.
        if (session.contains(QLatin1String(key))) session_[QLatin1String(key)] = session.value(QLatin1String(key));
        else session_.remove(QLatin1String(key));
    }
}

// Offers the internal projects and passes the chosen project's whole map to the associate
// callback. It repeats the running_ test made in menu(), because a run may have begun before the
// queued call arrives here.
void HVAIChat::associateProject() {
    if (running_) {
        AIAlert(this, QStringLiteral("请先停止当前任务"), QStringLiteral("关联项目需要等待当前任务结束。"));
        return;
    }
    const QVariantList projects = fwk::HVAIInternalProjects();
    if (projects.isEmpty()) {
        AIAlert(this, QStringLiteral("暂无本机项目"), QStringLiteral("请先创建或导入项目，然后再关联。您当前的对话会保留。"));
        return;
    }
    auto* sheet = new AlertController(QStringLiteral("关联应用内项目"), QStringLiteral("将为当前会话关联项目，保留聊天、附件及工具记录。"),
                                      AlertController::Style::ActionSheet);
    QPointer<HVAIChat> weak(this);
    for (const QVariant& v : projects) {
        const QVariantMap project = fw::Dict(v);
        // A project without a name is listed by the last component of its root, so "/work/Demo"
        // appears as "Demo".
        const QString name = fw::Str(project, "name").isEmpty() ? QFileInfo(fw::Str(project, "root")).fileName() : fw::Str(project, "name");
        sheet->addAction({name, AlertAction::Style::Default, [weak, project] {
                              if (!weak) return;
                              // The chat is persisted before the callback is queued. Both the chat
                              // and the callback are tested again when the queued block runs.
                              weak->persist();
                              fw::DispatchQueue::main().async([weak, project] {
                                  if (weak && weak->associate) weak->associate(project);
                              });
                          }});
    }
    sheet->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
    sheet->popover().sourceView = permissionButton_;
    present(sheet, true);
}

// folds_ maps a fold key to its open state, with several key forms: "turn-" plus a message id, a
// bare process record id, "summary", and "summary-" plus a summary key. All forms have to be
// written here, since a fold may not have an entry yet.
void HVAIChat::setAllFoldsExpanded(bool expanded) {
    followBottom_ = false;
    // Covers turn keys that already have an entry; the loop over messages_ below adds entries for
    // user turns that have none.
    for (const QString& key : folds_.keys())
        if (key.startsWith(QLatin1String("turn-"))) folds_[key] = expanded;
    for (const QVariant& v : processRecords_)
        if (const QString id = fw::Str(fw::Dict(v), "id"); !id.isEmpty()) folds_[id] = expanded;
    for (const QVariant& v : messages_) {
        const QVariantMap m = fw::Dict(v);
        if (fw::Str(m, "role") != QLatin1String("user")) continue;
        // The turn key falls back from messageID to rowID to the fixed word "legacy". User
        // messages with neither id therefore share the single entry "turn-legacy" and fold
        // together.
        QString id = fw::Str(m, "messageID");
        if (id.isEmpty()) id = fw::Str(m, "rowID");
        if (id.isEmpty()) id = QStringLiteral("legacy");
        folds_[QStringLiteral("turn-") + id] = expanded;
    }
    folds_[QStringLiteral("summary")] = expanded;
    for (const QString& key : analysisSummaries_.keys()) folds_[QStringLiteral("summary-") + key] = expanded;
    // The display is rebuilt only after every entry is set, so one rebuild shows the whole change;
    // persisting comes last.
    rebuildDisplay();
    persist();
}

// Opens the session list. Choosing a session ends in one of three ways: the current one just pops
// the list, a set sessionOpener takes over, and otherwise the record is loaded into this same
// chat.
void HVAIChat::history() {
    if (loading_ || !navigationController()) return;
    persist();
    QPointer<HVAIChat> weak(this);
    auto* list = HVAISessionHomeController(
        projectID, [] { return fwk::HVAIInternalProjects(); },
        [weak](const QVariantMap& summary) {
            if (!weak) return;
            if (fw::Str(summary, "id") == fw::Str(weak->session_, "id")) {
                weak->navigationController()->popViewController(true);
                return;
            }
            // The opener is asked before running_ is tested, so a run in this chat blocks only the
            // in-place load below, which would replace the messages the run is working on.
            if (weak->sessionOpener) {
                weak->sessionOpener(summary);
                return;
            }
            if (weak->running_) return;
            // A summary may name the project it is stored under; an empty storageProjectID means
            // this chat's own project.
            const QString project = fw::Str(summary, "storageProjectID").isEmpty() ? weak->projectID : fw::Str(summary, "storageProjectID");
            const QString id = fw::Str(summary, "id");
            // The record is read on the persistence queue, and members are touched only back on
            // the main queue.
            AIPersistenceQueue().async([weak, id, project] {
                const auto record = HVAISessions::loadSession(id, project);
                fw::DispatchQueue::main().async([weak, record] {
                    if (!weak || !record) return;
                    // Pending attachments are dropped only once a record has been loaded. If
                    // loading yields nothing, the current session and its attachments stay as they
                    // were.
                    weak->attachments_.clear();
                    weak->loadSession(*record);
                    if (weak->navigationController()) weak->navigationController()->popToViewController(weak, true);
                });
            });
        },
        [weak](const QVariantMap&, const QVariantMap& project) {
            if (weak && weak->associate) weak->associate(project);
        });
    navigationController()->pushViewController(list, true);
}

void HVAIChat::sessionFiles() {
    if (!navigationController()) return;
    persist();
    // Works on a copy of session_ whose messages and processRecords are replaced by the live
    // lists, so the files page sees the current state and session_ itself is not altered.
    QVariantMap record = session_;
    record["messages"] = messages_;
    record["processRecords"] = processRecords_;
    QPointer<HVAIChat> weak(this);
    navigationController()->pushViewController(
        HVAISessionFilesControllerWithNavigation(record, root,
                                                 [weak](const QString& messageID) {
                                                     if (!weak || !weak->navigationController()) return;
                                                     // Returns to the chat first, then locates the
                                                     // message in it.
                                                     weak->navigationController()->popToViewController(weak, true);
                                                     weak->locateSessionMessage(messageID);
                                                 }),
        true);
}


// ---- row actions ------------------------------------------------------------

namespace {

// A page that shows one text, not editable, filling it.
ViewController* TextPage(const QString& title, const QString& text, double points, bool wraps) {
    auto* page = new ViewController;
    page->setTitle(title);
    auto* view = new TextView(page->view());
    view->setEditable(false);
    view->setMonospaced(points);
    // Callers choose wrapping: rowMenu() passes true for results, while showCode() passes false so
    // that code keeps its line structure and long lines run sideways.
    view->setWraps(wraps);
    view->setText(text);
    setAccessibilityIdentifier(view, QStringLiteral("textPage"));
    auto* l = new QVBoxLayout(page->view());
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(view);
    return page;
}

}  // namespace

std::vector<MenuAction> HVAIChat::rowMenu(int row) {
    std::vector<MenuAction> actions;
    // value() yields an empty variant for a row out of range, so a stale row number ends in an
    // empty menu.
    const QVariantMap r = fw::Dict(displayed_.value(row));
    if (r.isEmpty()) return actions;
    QPointer<HVAIChat> weak(this);
    // The text is captured by value, so copying still works after the rows have been rebuilt.
    const QString text = HVAIMessageVisibleText(r);
    actions.push_back({QStringLiteral("复制消息"), QStringLiteral("doc.on.doc"), false, true, false, {},
                       [text] { fw::sys::Pasteboard::general().setString(text); }, {}});
    // Only user messages can be edited, and only while nothing runs or loads. resendEdited() tests
    // both flags again, since either may change while the menu or editor is open.
    if (fw::Str(r, "role") == QLatin1String("user") && !running_ && !loading_)
        actions.push_back({QStringLiteral("编辑并重新发送"), QStringLiteral("square.and.pencil"), false, true, false, {},
                           [weak, r] { if (weak) weak->editMessage(r); }, {}});
    // Rows with a foldID get an extra page holding their full content.
    if (!fw::Str(r, "foldID").isEmpty()) {
        const QString content = fw::Str(r, "content");
        actions.push_back({QStringLiteral("查看完整结果"), QStringLiteral("doc.text.magnifyingglass"), false, true, false, {},
                           [weak, content] {
                               if (weak && weak->navigationController())
                                   weak->navigationController()->pushViewController(TextPage(QStringLiteral("执行结果"), content, 13, true), true);
                           },
                           {}});
    }
    return actions;
}

void HVAIChat::showCode(const QString& source, const QString& language) {
    if (!navigationController()) return;
    ViewController* page = TextPage(language.toUpper() + QStringLiteral(" · 左右滑动查看"), source, 14, false);
    // The button copies the complete source, whatever part of it is scrolled into view.
    page->navigationItem()->setRightBarButtonItem(
        new BarButtonItem(QStringLiteral("复制代码"), [source] { fw::sys::Pasteboard::general().setString(source); }));
    navigationController()->pushViewController(page, true);
}

// Opens an editor in its own navigation controller, presented over the chat. A row without a
// messageID is ignored, because resendEdited() finds the message to replace by that id.
void HVAIChat::editMessage(const QVariantMap& row) {
    if (fw::Str(row, "messageID").isEmpty()) return;
    auto* page = new ViewController;
    page->setTitle(QStringLiteral("编辑消息"));
    auto* editor = new QPlainTextEdit(page->view());
    editor->setObjectName(QStringLiteral("editMessageText"));
    editor->setFont(preferredFont(TextStyle::Body));
    // Only the visible text is put up for editing; the rest of the user payload is joined on again
    // in resendEdited().
    editor->setPlainText(HVAIMessageVisibleText(row));
    auto* l = new QVBoxLayout(page->view());
    l->setContentsMargins(12, 12, 12, 12);
    l->addWidget(editor);
    auto* nav = new NavigationController(page);
    QPointer<NavigationController> weakNav(nav);
    QPointer<HVAIChat> weak(this);
    page->navigationItem()->setLeftBarButtonItem(new BarButtonItem(QStringLiteral("取消"), [weakNav] { if (weakNav) weakNav->dismiss(true); }));
    QPointer<ViewController> weakPage(page);
    page->navigationItem()->setRightBarButtonItem(new BarButtonItem(
        QStringLiteral("重新发送"),
        [weak, row, editor, weakPage] {
            // The text is trimmed before it is passed on, so input of nothing but whitespace
            // counts as empty there.
            if (weak && weakPage) weak->resendEdited(row, editor->toPlainText().trimmed(), weakPage);
        },
        BarButtonItem::Style::Done));
    present(nav, true);
}

// Replaces one user message, drops everything after it and starts a new run. Order matters: the
// checks come first, then a backup is saved on the persistence queue, and only after that succeeds
// is the conversation cut on the main queue.
void HVAIChat::resendEdited(const QVariantMap& row, const QString& text, ViewController* page) {
    if (running_ || loading_) return;
    // Empty text is accepted when the row carries attachments or images; with none of them there
    // is nothing to send.
    if (text.isEmpty() && fw::Arr(row, "attachments").isEmpty() && fw::Arr(row, "images").isEmpty()) return;
    qsizetype index = -1;
    // The scan has no early exit, so the last message with the id wins if it occurs more than
    // once; -1 means it is no longer in the list.
    for (qsizetype i = 0; i < messages_.size(); ++i)
        if (fw::Str(fw::Dict(messages_[i]), "messageID") == fw::Str(row, "messageID")) index = i;
    if (index < 0) return;
    fw::Error error;
    // Done before anything is changed, so a failure leaves the conversation intact and the editor
    // open.
    if (!preparePermissionForRun(&error)) {
        AIAlert(page, QStringLiteral("权限设置未生效"), error.localizedDescription());
        return;
    }
    persist();
    // The round trip through JSON builds a separate map for the other queue, sharing no data with
    // session_.
    const QVariantMap snapshot = fw::JSON::read(fw::JSON::write(session_)).toMap();
    // Marks the chat busy while the backup is written: a second resend, history() and the edit
    // action are all held off. The main-queue block clears it on success and failure alike.
    loading_ = true;
    const QString project = projectID;
    QPointer<HVAIChat> weak(this);
    QPointer<ViewController> weakPage(page);
    const QString payload = HVAIMessageUserPayload(fw::Dict(messages_[index]));
    AIPersistenceQueue().async([weak, weakPage, snapshot, project, index, text, payload] {
        // The session as it was is kept as a backup before it is cut back.
        const QString title = QStringLiteral("[编辑前备份] %1").arg(fw::Str(snapshot, "title").isEmpty() ? QStringLiteral("会话") : fw::Str(snapshot, "title"));
        // create() is used here for its fresh id. Its map is then replaced by the snapshot, and id
        // and title are set again, so the backup does not overwrite the session it was taken from.
        QVariantMap backup = HVAISessions::create(project, title);
        const QString backupID = fw::Str(backup, "id");
        backup = snapshot;
        backup["id"] = backupID;
        backup["title"] = title;
        // The backup is marked completed so that its state does not offer resuming, and backupOf
        // records the session it came from.
        backup["state"] = QStringLiteral("completed");
        backup["backupOf"] = fw::Str(snapshot, "id");
        backup.remove("storageProjectID");
        fw::Error saveError;
        const bool saved = HVAISessions::save(backup, project, &saveError);
        fw::DispatchQueue::main().async([weak, weakPage, saved, saveError, index, text, payload] {
            if (!weak) return;
            weak->loading_ = false;
            // Without a saved backup nothing is cut; the editor stays open with the user's text.
            if (!saved) {
                if (weakPage) AIAlert(weakPage, QStringLiteral("原记录备份失败"), saveError.localizedDescription());
                return;
            }
            // Starts from the old message, so fields not set below, such as attachments, carry
            // over. display holds only the edited text, while content also gets the payload. The
            // new messageID separates it from anything tied to the old one.
            QVariantMap edited = fw::Dict(weak->messages_[index]);
            edited["display"] = text;
            edited["content"] = text + payload;
            edited["timestamp"] = fw::TimeIntervalSince1970();
            edited["messageID"] = fw::UUID::string();
            // Keeps the messages before the edited one. With five messages and index 2, messages 0
            // and 1 remain, the edited one follows, and the list ends at three.
            weak->messages_ = weak->messages_.mid(0, index);
            weak->messages_.append(edited);
            weak->beginTurnTiming();
            // Process records and summaries refer to messages by id, so those whose message was
            // cut are removed too. The set is built after the list was shortened and therefore
            // holds the surviving ids and the new one.
            QSet<QString> kept;
            for (const QVariant& m : weak->messages_) kept.insert(fw::Str(fw::Dict(m), "messageID"));
            QVariantList records;
            for (const QVariant& r : weak->processRecords_)
                if (kept.contains(fw::Str(fw::Dict(r), "assistantMessageID"))) records.append(r);
            weak->processRecords_ = records;
            // keys() returns a separate list, so entries can be removed during the loop.
            for (const QString& key : weak->analysisSummaries_.keys())
                if (!kept.contains(key)) weak->analysisSummaries_.remove(key);
            // These still describe the previous answer, which may have just been cut; they are
            // reset before the new run begins.
            weak->activeAssistantMessageID_.clear();
            weak->assistantIndex_ = -1;
            weak->summaryText_.clear();
            weak->setStatus(QStringLiteral("正在响应"));
            // The running state is set before the editor is dismissed and startRun() is called, so
            // actions that test running_ are already blocked by then.
            weak->running_ = true;
            weak->session_["state"] = QStringLiteral("streaming");
            if (weakPage && weakPage->navigationController()) weakPage->navigationController()->dismiss(true);
            weak->startRun();
        });
    });
}

}  // namespace hvai
