// The model, reasoning effort and permission mode a chat runs with, and the
// floating controls that change them.
#include "App/AI/Chat/HVAIChat.h"

#include "App/AI/Chat/HVAIChatShared.h"
#include "App/AI/Chat/HVAIModelControls.h"
#include "App/AI/Chat/HVAIModelPicker.h"
#include "App/AI/Context/HVAIPageHelpers.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIEndpoint.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIThinking.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Settings/HVAISettingsServices.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/UIKit/AlertController.h"

#include <QDir>

namespace hvai {

using namespace fw::ui;

// Keeps the current effort but passes it through validation against the new entry, whereas
// commitConnection resets it to "auto" when the model key changes. The runtime is not told here;
// startRun hands it the selection before the next request.
void HVAIChat::selectModel(const QVariantMap& entry) {
    selectedConnection_ = entry;
    reasoningEffort_ = HVAIValidatedReasoningEffort(entry, reasoningEffort_);
    updateControls();
    persist();
}

// The requested effort is not stored as given. It is validated against the selected connection
// first, so the field, the controls and the saved record agree on the result.
void HVAIChat::setReasoningEffort(const QString& effort) {
    reasoningEffort_ = HVAIValidatedReasoningEffort(selectedConnection_, effort);
    updateControls();
    persist();
}

// Changes the mode alone and passes the current push and download grants along.
// applyPermissionMode drops both grants unless the mode is "full", so going from "full" with push
// to "ask" and back to "full" leaves push off.
void HVAIChat::setPermissionMode(const QString& mode) { applyPermissionMode(mode, allowPush_, allowDownload_); }

namespace {

// Maps the mode and grants to the runtime's preset name. "ask" and "build" both give "assisted",
// and the callers tell them apart with setBuildAllowed. The grants count only under "full":
// ("full", true, false) gives "full_push", while ("build", true, true) still gives "assisted".
QString PresetFor(const QString& mode, bool push, bool download) {
    if (mode != QLatin1String("full")) return QStringLiteral("assisted");
    if (push && download) return QStringLiteral("full_network");
    if (push) return QStringLiteral("full_push");
    if (download) return QStringLiteral("full_download");
    return QStringLiteral("full");
}

bool KnownMode(const QString& mode) {
    return mode == QLatin1String("ask") || mode == QLatin1String("build") || mode == QLatin1String("full");
}

}  // namespace

// Names the project root in a form that can be compared across launches. A root inside the app
// container is stored relative to it, so saved permissions still match if the container's absolute
// path changes. With container /c/A, the root /c/A/Documents/p becomes "Documents/p". A root
// outside the container keeps its full path, and an empty root gives an empty key.
QString HVAIChat::permissionRootKey() const {
    if (root.isEmpty()) return QString();
    // canonicalFilePath is empty for a path that does not exist, so the given path is cleaned and
    // used instead.
    const QString key = QDir::cleanPath(QFileInfo(root).canonicalFilePath().isEmpty() ? root : QFileInfo(root).canonicalFilePath());
    QString home = QFileInfo(fw::AppPaths::containerRoot()).canonicalFilePath();
    if (home.isEmpty()) home = QDir::cleanPath(fw::AppPaths::containerRoot());
    // The trailing slash keeps a sibling from matching: with container /c/A, the path /c/AB/p must
    // not count as lying inside it.
    home += QLatin1Char('/');
    return key.startsWith(home) ? key.mid(home.size()) : key;
}

// Builds the record that persist saves and restorePermissionPreferences checks. The session,
// project and root are stored beside the mode so that a grant counts only where it was given. The
// field names and types must stay in step with the checks in the restore.
QVariantMap HVAIChat::permissionPreferences() const {
    // An unknown or empty mode is saved as "ask", the most restrictive one, and this also turns
    // both grants off.
    const QString mode = KnownMode(permissionMode_) ? permissionMode_ : QStringLiteral("ask");
    const bool full = mode == QLatin1String("full");
    return {{"version", 1},
            {"sessionID", fw::Str(session_, "id")},
            {"projectID", projectID},
            {"root", permissionRootKey()},
            {"mode", mode},
            {"allowPush", full && allowPush_ ? 1 : 0},
            {"allowDownload", full && allowDownload_ ? 1 : 0}};
}

// Starts from the most restrictive state and raises it only if the whole saved record checks out,
// so a missing or mismatched record leaves "ask" with no grants. The runtime is not configured
// here. The activation flag makes preparePermissionForRun do that before the next turn starts.
void HVAIChat::restorePermissionPreferences() {
    permissionNeedsActivation_ = true;
    permissionMode_ = QStringLiteral("ask");
    allowPush_ = allowDownload_ = false;
    const QVariant value = session_.value("permissionPreferences");
    const QVariantMap p = fw::Dict(value);
    // A record copied into another session or project, or saved for a different root, fails this
    // comparison and grants nothing. The version must be the number 1; a string is refused.
    if (value.typeId() != QMetaType::QVariantMap || !fw::IsNumber(p.value("version")) || fw::Int(p, "version") != 1 ||
        fw::Str(p, "sessionID") != fw::Str(session_, "id") || fw::Str(p, "projectID") != projectID ||
        fw::Str(p, "root") != permissionRootKey() || !fw::IsString(p.value("mode")) || !KnownMode(fw::Str(p, "mode")))
        return;
    permissionMode_ = fw::Str(p, "mode");
    const bool full = permissionMode_ == QLatin1String("full");
    // The grants must be stored as numbers, as permissionPreferences writes them, and they are
    // ignored unless the restored mode is "full".
    allowPush_ = full && fw::IsNumber(p.value("allowPush")) && fw::Flag(p, "allowPush");
    allowDownload_ = full && fw::IsNumber(p.value("allowDownload")) && fw::Flag(p, "allowDownload");
}

// Pushes restored permissions to the runtime just before a run and does nothing once they are
// active. On failure the flag stays set, so the next attempt configures again, and the caller must
// not start the run.
bool HVAIChat::preparePermissionForRun(fw::Error* error) {
    if (!permissionNeedsActivation_) return true;
    if (!runtime->configurePermissionPreset(PresetFor(permissionMode_, allowPush_, allowDownload_), {}, error)) return false;
    // The preset cannot carry this difference, because "ask" and "build" share "assisted". It has
    // to be set on every activation so that an earlier "build" does not linger.
    runtime->setBuildAllowed(permissionMode_ == QLatin1String("build"));
    permissionNeedsActivation_ = false;
    return true;
}

// Applies a mode at once and returns whether it took effect. It refuses while a turn runs or
// loads, so permissions do not change under a task. The running check also matters for a
// confirmation dialog that was opened earlier and is answered only now.
bool HVAIChat::applyPermissionMode(const QString& mode, bool push, bool download) {
    if (running_ || loading_ || !KnownMode(mode)) return false;
    fw::Error error;
    // The runtime goes first. If it refuses the preset, the fields, the controls and the saved
    // record still describe the previous mode.
    if (!runtime->configurePermissionPreset(PresetFor(mode, push, download), {}, &error)) {
        AIAlert(this, QStringLiteral("权限设置未完成"),
                error ? error.localizedDescription() : QStringLiteral("当前运行时未接受此权限配置。"));
        return false;
    }
    // The runtime already holds these settings, so the next run need not configure them again.
    permissionNeedsActivation_ = false;
    permissionMode_ = mode;
    allowPush_ = mode == QLatin1String("full") && push;
    allowDownload_ = mode == QLatin1String("full") && download;
    runtime->setBuildAllowed(mode == QLatin1String("build"));
    interactionMode_ = QStringLiteral("develop");
    runtime->setInteractionMode(interactionMode_);
    updateControls();
    persist();
    return true;
}

// Puts a confirmation in front of applyPermissionMode when access widens. Entering "full" asks
// first, and so does turning on push or download while already in "full". Everything else, such as
// going back to "ask" or dropping a grant, applies directly.
void HVAIChat::changePermission(const QString& mode, bool push, bool download) {
    QPointer<HVAIChat> weak(this);
    // The dialog can outlive the chat, so the action holds a weak pointer and does nothing once
    // the chat is gone.
    auto apply = [weak, mode, push, download] {
        if (weak) weak->applyPermissionMode(mode, push, download);
    };
    QString project = fw::Str(session_, "projectName");
    if (project.isEmpty() && !root.isEmpty()) project = QFileInfo(root).fileName();
    if (project.isEmpty()) project = QStringLiteral("会话项目（创建后生效）");
    if (mode == QLatin1String("full") && permissionMode_ != QLatin1String("full")) {
        auto* alert = new AlertController(
            QStringLiteral("允许当前项目完全访问？"),
            QStringLiteral("AI 可直接修改、新建和删除「%1」项目内的文件，并执行本机构建，以及本会话 Linux 沙盒命令、工具安装和进程控制，不再逐条询问；保留项目修改记录与备份撤回。"
                           "Linux 命令可联网并改动沙盒文件，不能访问未授权的 iOS 文件。参考附件保持只读。上传与外部下载默认继续询问，可在权限菜单单独开启。"
                           "设置保存到当前会话，返回列表或重启 App 后仍沿用。停止任务会中断执行；后台在系统允许期间继续处理，不清除选择；可随时切回逐次批准。")
                .arg(project));
        alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
        alert->addAction({QStringLiteral("允许当前会话"), AlertAction::Style::Default, apply});
        present(alert, true);
        return;
    }
    // Only a newly enabled grant asks. With push already on, a request for "full" with push and no
    // download goes straight through.
    if (mode == QLatin1String("full") && ((push && !allowPush_) || (download && !allowDownload_))) {
        auto* alert = new AlertController(QStringLiteral("允许当前会话自动联网操作？"),
                                          push && !allowPush_
                                              ? QStringLiteral("AI 可推送当前项目的提交。首次确认实际远端与分支，随后相同目标自动上传；目标变化后再次确认。下载权限单独控制。")
                                              : QStringLiteral("AI 可通过已注册工具下载外部依赖；仍检查目标路径和下载限制。"));
        alert->addAction({QStringLiteral("取消"), AlertAction::Style::Cancel});
        alert->addAction({QStringLiteral("允许"), AlertAction::Style::Default, apply});
        present(alert, true);
        return;
    }
    apply();
}

// Returns a copy of the selection for one request, with the effort validated again because the
// connection may have changed since it was picked. "auto" and an empty effort are expressed by
// leaving the key out, so a stale value in the stored record is removed too.
QVariantMap HVAIChat::connectionWithEffort() {
    QVariantMap c = selectedConnection_;
    reasoningEffort_ = HVAIValidatedReasoningEffort(c, reasoningEffort_);
    if (!reasoningEffort_.isEmpty() && reasoningEffort_ != QLatin1String("auto")) c["reasoningEffort"] = reasoningEffort_;
    else c.remove("reasoningEffort");
    return c;
}

// Takes ownership of the control. If something is already presented or the chat is loading, the
// control is deleted and false returned, so callers must not touch it afterwards.
bool HVAIChat::presentControl(ViewController* control, QWidget* source) {
    if (presentedViewController() || loading_) {
        delete control;
        return false;
    }
    control->setOverrideUserInterfaceStyle(overrideUserInterfaceStyle());
    control->setModalPresentationStyle(ModalPresentationStyle::Popover);
    control->popover().sourceView = source;
    control->popover().sourceRect = source ? source->rect() : QRect();
    present(control, true);
    return true;
}

void HVAIChat::modelControls() {
    QPointer<HVAIChat> weak(this);
    presentControl(HVAIModelControlsController(
                       selectedConnection_, reasoningEffort_.isEmpty() ? QStringLiteral("auto") : reasoningEffort_,
                       [weak] {
                           // The picker opens from the dismissal's completion, because models()
                           // returns at once while anything is still presented.
                           if (!weak || !weak->presentedViewController()) return;
                           weak->presentedViewController()->dismiss(true, [weak] {
                               if (weak) weak->models();
                           });
                       },
                       [weak](const QString& effort) {
                           if (!weak) return;
                           // The overrides are reloaded before validation, since the effort is
                           // checked against the selected connection that they are part of.
                           weak->refreshThinkingOverride();
                           weak->reasoningEffort_ = HVAIValidatedReasoningEffort(weak->selectedConnection_, effort);
                           weak->updateControls();
                           weak->persist();
                       }),
                   modelButton_);
}

// Copies only the two override maps from the stored connection with the same id; the selected
// model and other fields stay. A key missing from the stored record is removed here as well, so an
// override cleared in settings does not survive in the chat. Without a matching id nothing
// changes.
void HVAIChat::refreshThinkingOverride() {
    // The stored record is the authority for the overrides the model
    // configuration page writes.
    const QString id = fw::Str(selectedConnection_, "id");
    for (const QVariant& v : HVAIConnections::all()) {
        const QVariantMap stored = fw::Dict(v);
        if (fw::Str(stored, "id") != id) continue;
        for (const char* key : {"thinkingOverrides", "capabilityOverrides"}) {
            if (stored.contains(QLatin1String(key))) selectedConnection_[QLatin1String(key)] = stored.value(QLatin1String(key));
            else selectedConnection_.remove(QLatin1String(key));
        }
    }
}

void HVAIChat::models() {
    // Checked before the picker is built, so there is nothing to dispose of on refusal.
    if (presentedViewController() || loading_) return;
    QPointer<HVAIChat> weak(this);
    ViewController* picker = HVAIModelPicker(selectedConnection_, [weak](const QVariantMap& choice) {
        if (weak) weak->pickedModel(choice);
    });
    NavigationController* nav = HVAINavigation(picker);
    nav->setModalPresentationStyle(ModalPresentationStyle::Popover);
    nav->setPreferredContentSize(QSize(350, 460));
    nav->popover().sourceView = modelButton_;
    nav->popover().sourceRect = modelButton_ ? modelButton_->rect() : QRect();
    present(nav, true);
}

// Compares what the transcript already contains with what the chosen model accepts. Without a
// conflict the choice goes straight to chooseConnection. Otherwise the user decides between the
// current model, a new session and, if only images conflict, trying anyway.
void HVAIChat::pickedModel(const QVariantMap& choice) {
    bool images = false, tools = false;
    for (const QVariant& v : messages_) {
        const QVariantMap m = fw::Dict(v);
        images |= !fw::Arr(m, "images").isEmpty();
        // Either half of a tool exchange counts: an assistant message with calls or a "tool"
        // message with a result.
        tools |= !fw::Arr(m, "tool_calls").isEmpty() || fw::Str(m, "role") == QLatin1String("tool");
    }
    const bool imagesBlocked = images && !HVAIImagesAllowed(choice);
    const bool toolsBlocked = tools && !HVAIToolsAllowed(choice);
    if (!imagesBlocked && !toolsBlocked) {
        chooseConnection(choice);
        return;
    }
    auto* alert = new AlertController(
        QStringLiteral("历史内容与模型能力"),
        toolsBlocked ? QStringLiteral("历史包含工具调用，新模型已关闭工具。可新建普通会话使用此模型，原会话保留。")
                     : QStringLiteral("历史包含图片，当前模型被手动禁用图片，或服务明确声明不支持图片。可调整模型能力配置，或新建会话保留原记录。"));
    QPointer<HVAIChat> weak(this);
    alert->addAction({QStringLiteral("保留当前模型"), AlertAction::Style::Cancel});
    // A tool conflict offers no way to keep this history with the new model, so that button
    // appears only for images.
    if (!toolsBlocked)
        alert->addAction({QStringLiteral("保留历史并尝试"), AlertAction::Style::Default, [weak, choice] {
                              if (weak) weak->chooseConnection(choice);
                          }});
    alert->addAction({QStringLiteral("新建会话"), AlertAction::Style::Default, [weak, choice] {
                          if (!weak) return;
                          // Checked when the button is tapped, because a model can be picked
                          // during a turn and loading another session would replace the transcript
                          // that turn is using.
                          if (weak->running_) {
                              AIAlert(weak, QStringLiteral("请先停止当前任务"), QStringLiteral("已有历史保持完整，停止后可新建会话。"));
                              return;
                          }
                          // Queues the old session's save ahead of the creation below, which runs
                          // on the same queue, before loadSession replaces the state in memory.
                          weak->persist();
                          const QString project = weak->projectID;
                          AIPersistenceQueue().async([weak, choice, project] {
                              const QVariantMap record = HVAISessions::create(project, QStringLiteral("新会话"));
                              fw::DispatchQueue::main().async([weak, choice, record] {
                                  if (!weak) return;
                                  // The order matters. loadSession adds the record's attachments
                                  // to those already present, so the old ones must go first. It
                                  // also sets the connection from the record, so the choice has to
                                  // come after it.
                                  weak->attachments_.clear();
                                  weak->loadSession(record);
                                  weak->chooseConnection(choice);
                              });
                          });
                      }});
    present(alert, true);
}

// The gate before a switch: a choice needs a model name and a valid endpoint, or the current
// selection stays and an alert says why. Choosing the model already in use is a silent no-op that
// neither resets the effort nor saves.
void HVAIChat::chooseConnection(const QVariantMap& choice) {
    fw::Error error;
    if (fw::Str(choice, "model").isEmpty() || !HVAIEndpoint(choice, false, &error).isValid()) {
        AIAlert(this, QStringLiteral("模型未切换"), error && !fw::Str(choice, "model").isEmpty() ? error.localizedDescription() : QStringLiteral("请先配置模型"));
        return;
    }
    if (HVAIModelKey(choice) == HVAIModelKey(selectedConnection_)) return;
    commitConnection(choice);
}

// Makes the switch without further checks. A different model starts at "auto", because the old
// effort was picked for another model. The key is therefore compared before selectedConnection_ is
// overwritten.
void HVAIChat::commitConnection(const QVariantMap& choice) {
    if (HVAIModelKey(choice) != HVAIModelKey(selectedConnection_)) reasoningEffort_ = QStringLiteral("auto");
    selectedConnection_ = choice;
    refreshThinkingOverride();
    // Comes after the override refresh so the runtime gets the updated record. startRun sets the
    // connection again with the effort included.
    runtime->setNextConnection(selectedConnection_);
    updateControls();
    persist();
    setStatus(running_ ? QStringLiteral("模型已选择 · 当前任务继续使用原模型") : QStringLiteral("模型已选择 · 下次请求生效"));
}

void HVAIChat::permissions() {
    if (running_ || loading_) {
        AIAlert(this, QStringLiteral("当前任务进行中"), QStringLiteral("停止当前任务后可调整本会话批准权限。"));
        return;
    }
    QString project = fw::Str(session_, "projectName");
    if (project.isEmpty() && !root.isEmpty()) project = QFileInfo(root).fileName();
    if (project.isEmpty()) project = QStringLiteral("会话项目（创建后生效）");
    QPointer<HVAIChat> weak(this);
    presentControl(HVAIPermissionControlsController(permissionMode_.isEmpty() ? QStringLiteral("ask") : permissionMode_, allowPush_,
                                                    allowDownload_, project,
                                                    [weak](const QString& mode, bool push, bool download) {
                                                        if (!weak || !weak->presentedViewController()) return;
                                                        // changePermission may present its own confirmation,
                                                        // so it waits until this popover has been dismissed.
                                                        weak->presentedViewController()->dismiss(true, [weak, mode, push, download] {
                                                            if (weak) weak->changePermission(mode, push, download);
                                                        });
                                                    }),
                   permissionButton_);
}

}  // namespace hvai
