#include "App/AI/Runtime/HVProjectAIRuntime.h"

#include "App/AI/Context/HVAIAgentContext.h"
#include "App/AI/Context/HVAIAgentSettings.h"
#include "App/AI/Runtime/HVAISubtaskPage.h"
#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIContextSessionProjection.h"
#include "App/AI/Context/HVAIToolHelpers.h"
#include "App/AI/Context/HVAITranscriptMessages.h"
#include "App/AI/Personas/HVAIPersonaEngine.h"
#include "App/AI/Personas/HVAIPersonaStore.h"
#include "App/AI/Providers/HVAIConnections.h"
#include "App/AI/Providers/HVAIModelCatalog.h"
#include "App/AI/Providers/HVAIProviderRegistry.h"
#include "App/AI/Providers/HVAITransport.h"
#include "App/AI/Runtime/HVAIRunSupport.h"
#include "App/AI/Runtime/HVAIRuntimeServices.h"
#include "App/AI/Runtime/HVAIRuntimeTexts.h"
#include "App/AI/Runtime/HVAISubtasks.h"
#include "App/AI/Runtime/HVAITaskMemory.h"
#include "App/AI/Sandbox/HVAIZIVRuntime.h"
#include "App/AI/Sandbox/HVAIZIVSandboxTools.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "App/AI/Tools/HVAIAppActions.h"
#include "App/AI/Tools/HVAIAppControls.h"
#include "App/AI/Tools/HVAIToolContext.h"
#include "App/AI/Tools/HVAIToolIsolation.h"
#include "App/AI/Attachments/HVAIDirectoryRegistry.h"
#include "App/AI/Tools/HVAIReadOnlyBrowser.h"
#include "App/Build/HVAIBuildQueue.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/AI/Tools/HVAIWebTools.h"
#include "App/Projects/FWKGitLease.h"
#include "App/Shell/HVAIBackgroundCoordinator.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/System/Application.h"

#include <QCoreApplication>
#include <QImage>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSysInfo>

// How the run loop carries out one tool call: the preflight, the user's
// approval where a call needs one, and the families of tools (project
// bindings, child tasks, web, app state and actions, MCP, VUZE, isolation,
// attached inputs, project plans).

namespace hvai {

using fw::Str;

namespace {

using calls::Args;
using calls::ID;
using calls::Name;

QVariantList BuildQueueTasks() { return fw::build::HVAIBuildQueue::shared().tasks(); }

}  // namespace

// MARK: - Dispatch

bool HVProjectAIRuntime::preflightCall(const QVariantMap& call, fw::Error* error) const {
    if (!queuedUsers_.isEmpty()) {
        fw::fail(error, AIError(QStringLiteral("用户补充或修正了要求，旧计划未执行；请按最新消息重新规划。")));
        return false;
    }
    return HVAIToolRegistry::preflight(call, advertisedSchemas_, toolContext(), error);
}

HVProjectAIRuntime::ResultCompletion HVProjectAIRuntime::continuation(const QVariantMap& call, int index, bool markExecuted) {
    const LiveRun live = liveRun();
    return [live, call, index, markExecuted](const std::optional<QVariantMap>& result, const fw::Error& error) {
        auto self = live.lock();
        if (!self) return;
        if (markExecuted) self->completedCalls_.insert(ID(call));
        self->recordCall(call, result, error, index);
    };
}

void HVProjectAIRuntime::startTool(const QVariantMap& call, const QVariantMap& extra) {
    toolStarts_.insert(ID(call), fw::SystemUptime());
    QVariantMap event{{"type", "tool_started"}, {"id", ID(call)}, {"name", Name(call)}, {"arguments", Args(call)}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) event.insert(it.key(), it.value());
    emitEvent(event);
}

std::function<void()> HVProjectAIRuntime::executionStep(const QVariantMap& call, int index, std::function<void(HVProjectAIRuntime&)> work) {
    const LiveRun live = liveRun();
    return [live, call, index, work] {
        auto self = live.lock();
        if (!self) return;
        fw::Error error;
        if (!self->preflightCall(call, &error)) return self->recordCall(call, std::nullopt, error, index);
        self->startTool(call);
        work(*self);
    };
}

std::shared_ptr<HVProjectAIRuntime> HVProjectAIRuntime::LiveRun::lock() const {
    auto self = runtime.lock();
    if (!self || !self->running_ || self->generation_ != generation) return nullptr;
    return self;
}

void HVProjectAIRuntime::awaitApproval(const QVariantMap& request, ApprovalAnswer answer, std::function<void()> stale) {
    if (!approval_) return answer(*this, false, std::nullopt);
    auto answered = std::make_shared<bool>(false);
    const LiveRun live = liveRun();
    emitEvent({{"type", "waiting_approval"}});
    approval_(request, [answered, live, answer, stale](bool approved, const std::optional<QVariantList>& selection) {
        if (*answered) return;
        *answered = true;
        auto self = live.lock();
        if (!self) {
            if (stale) stale();
            return;
        }
        answer(*self, approved, selection);
    });
}

// A call's own request: the call, a summary, no edits.
static QVariantMap CallRequest(const QVariantMap& call, const QString& summary) {
    return {{"id", fw::UUID::string()}, {"request", call}, {"summary", summary}, {"edits", QVariantList()}};
}

void HVProjectAIRuntime::ask(const QVariantMap& call, int index, const QString& summary, const QString& missingApproval,
                             const QString& rejection, std::function<void()> action) {
    if (!approval_) return recordCall(call, std::nullopt, AIError(missingApproval), index);
    awaitApproval(CallRequest(call, summary), [call, index, rejection, action](HVProjectAIRuntime& self, bool approved, const auto&) {
        if (approved) action();
        else self.recordCall(call, std::nullopt, AIError(rejection), index);
    });
}

void HVProjectAIRuntime::runCall(int index) {
    if (!running_) return;
    if (!queuedUsers_.isEmpty()) {
        skipCallsFrom(index);
        return nextRound();
    }
    if (index >= calls_.size()) return nextRound();
    QVariantMap call = calls_[index].toMap();
    ++toolCount_;
    // The scan is checked against its own declaration, then carried out as
    // a binary_inspect call (whose declaration does not list its action).
    const QVariantMap declared = call;
    if (Name(call) == QLatin1String("binary_obfuscation_scan")) {
        QVariantMap args = Args(call);
        args.insert(QStringLiteral("action"), QStringLiteral("obfuscation_scan"));
        call = {{"id", ID(call)}, {"name", "binary_inspect"}, {"arguments", args}};
        calls_[index] = call;
    }
    const QString id = ID(call);
    const QString name = Name(call);
    if (HVAIContextProjection::containsPlaceholder(call.value(QStringLiteral("arguments"))))
        return recordCall(call, std::nullopt,
                          AIError(QStringLiteral("工具参数含有历史上下文占位符，未执行。使用当前可见源码；确实缺失时按字段/行范围补取原文，文件已变化才核对实时版本。不能把占位符当源码。")),
                          index);
    fw::Error error;
    if (!preflightCall(declared, &error)) return recordCall(call, std::nullopt, error, index);
    if (name == QLatin1String("search_tools")) {
        if (!loadedToolNames_) loadedToolNames_ = QSet<QString>();
        const auto result = HVAILoadTools(call.value(QStringLiteral("arguments")), availableSchemas(), *loadedToolNames_, &error);
        completedCalls_.insert(id);
        return recordCall(call, result, error, index);
    }
    if (completedCalls_.contains(id))
        return recordCall(call, std::nullopt, AIError(QStringLiteral("该调用 ID 已执行；为避免重复操作，本次不重放。")), index);
    if (auto cached = cachedReadEvidenceResultForCall(call)) return recordCall(call, cached, {}, index);
    if (auto cached = cachedCoveredReadResultForCall(call)) return recordCall(call, cached, {}, index);

    if (name == QLatin1String("update_plan")) {
        auto result = HVAITaskPlanResult(call.value(QStringLiteral("arguments")), &error);
        for (qsizetype i = messages_.size() - 1; i >= 0; --i) {
            const QVariantMap m = messages_[i].toMap();
            if (Str(m, QStringLiteral("role")) != QLatin1String("user")) continue;
            if (result && m.contains(QStringLiteral("messageID"))) result->insert(QStringLiteral("user_message_id"), m.value(QStringLiteral("messageID")));
            break;
        }
        completedCalls_.insert(id);
        return recordCall(call, result, error, index);
    }
    if (name == QLatin1String("read_context")) {
        QVariantList visible = lastProjectedMessages_;
        if (messages_.size() >= requestTranscriptCount_) visible.append(messages_.mid(requestTranscriptCount_));
        const auto result = HVAIContextProjection::read(Args(call), messages_, visible, &error);
        completedCalls_.insert(id);
        return recordCall(call, result, error, index);
    }
    if (name == QLatin1String("list_projects") || name == QLatin1String("create_project") || name == QLatin1String("clone_project") ||
        name == QLatin1String("select_project"))
        return runProjectBinding(call, index);
    if (name.startsWith(QLatin1String("vuze_"))) return runVuze(call, index);
    if (name == QLatin1String("app_action")) return runAppAction(call, index);
    if (name == QLatin1String("subtask_task")) return runSubtask(call, index);
    if (name == QLatin1String("read_app_state") || name == QLatin1String("set_app_settings")) return runAppState(call, index);
    if (name == QLatin1String("target_app_metadata") || name == QLatin1String("own_plugin_logs")) return runIsolation(call, index);
    if (name == QLatin1String("agent_memory_append")) return runMemoryAppend(call, index);
    if (name == QLatin1String("agent_memory_read")) {
        startTool(call);
        const auto result = HVAIAgentContext::memoryResult(Args(call), root_, &error);
        completedCalls_.insert(id);
        return recordCall(call, result, error, index);
    }
    if (name == QLatin1String("remote_workspace_status")) {
        startTool(call);
        completedCalls_.insert(id);
        return recordCall(call, HVAIToolRemoteStatus(), {}, index);
    }
    if (name == QLatin1String("agent_build_tasks")) {
        startTool(call);
        // Only this project's builds, with the keys a task record carries.
        QVariantList tasks;
        for (const QVariant& t : BuildQueueTasks()) {
            const QVariantMap task = t.toMap();
            if (Str(task, QStringLiteral("root")) != root_) continue;
            QVariantMap copy;
            for (const char* key : {"id", "name", "state", "stage", "progress", "createdAt", "startedAt", "finishedAt"})
                if (task.contains(QLatin1String(key))) copy.insert(QLatin1String(key), task.value(QLatin1String(key)));
            tasks.append(copy);
        }
        completedCalls_.insert(id);
        return recordCall(call, QVariantMap{{"tasks", tasks}}, {}, index);
    }
    if (name == QLatin1String("agent_skill_read")) {
        startTool(call);
        const QVariantMap args = Args(call);
        std::optional<QVariantMap> result;
        if (args.size() != 1 || !fw::IsString(args.value(QStringLiteral("id")))) error = AIError(QStringLiteral("技能参数格式有误。"));
        else result = HVAIAgentContext::readSkill(Str(args, QStringLiteral("id")), root_, &error);
        completedCalls_.insert(id);
        return recordCall(call, result, error, index);
    }
    if (name.startsWith(QLatin1String("mcp_"))) return runMCP(call, index);
    if (name == QLatin1String("web_browse")) return runWebBrowse(call, index);
    if (name == QLatin1String("web_read") || name == QLatin1String("web_search") || name == QLatin1String("github_query"))
        return runWeb(call, index);
    if (name == QLatin1String("binary_inspect") || name == QLatin1String("classdump_export") || name == QLatin1String("classdump_headers") ||
        name == QLatin1String("read_attachment"))
        return runInputs(call, index);
    if (name == QLatin1String("read_development_guide")) {
        startTool(call);
        const auto result = HVAIDevelopmentGuide(Args(call), &error);
        completedCalls_.insert(id);
        return recordCall(call, result, error, index);
    }
    if (name.startsWith(QLatin1String("sandbox_"))) return runSandbox(call, index);
    if (toolbox_) return runProjectTool(call, index);
    recordCall(call, std::nullopt, AIError(QStringLiteral("此工具尚未注册。开发任务可先创建、克隆或选择项目，再使用返回的项目工具。")), index);
}

void HVProjectAIRuntime::runMemoryAppend(const QVariantMap& call, int index) {
    const QString text = Str(Args(call), QStringLiteral("text"));
    if (!approval_ || HVAIContainsSecret(text))
        return recordCall(call, std::nullopt, AIError(QStringLiteral("记忆追加需要人工确认，且不能含疑似秘密内容")), index);
    const QString summary = QStringLiteral("在本机 %1 追加以下笔记？不会修改全局记忆。\n\n%2")
                                .arg(Str(Args(call), QStringLiteral("id")), Str(Args(call), QStringLiteral("text")));
    awaitApproval(CallRequest(call, summary), [call, index, text](HVProjectAIRuntime& self, bool approved, const auto&) {
        bool saved = false;
        fw::Error error;
        if (approved && self.preflightCall(call, &error)) {
            const QVariantMap args = Args(call);
            saved = HVAIAgentContext::appendDaily(text, Str(args, QStringLiteral("id")), Str(args, QStringLiteral("expected_sha256")), &error);
        }
        self.completedCalls_.insert(ID(call));
        if (saved) return self.recordCall(call, QVariantMap{{"saved", true}, {"id", Str(Args(call), QStringLiteral("id"))}, {"local", true}}, {}, index);
        self.recordCall(call, std::nullopt, error.isNull() ? AIError(QStringLiteral("笔记未保存")) : error, index);
    });
}

void HVProjectAIRuntime::runProjectBinding(const QVariantMap& call, int index) {
    const QString name = Name(call);
    const QVariantMap args = Args(call);
    // Arguments: declared, text, at most 2048 characters, the required ones
    // not empty.
    QVariantMap declaration;
    for (const QVariant& d : advertisedSchemas_)
        if (Str(d.toMap(), QStringLiteral("name")) == name) declaration = d.toMap();
    const QVariantMap parameters = fw::Dict(declaration, QStringLiteral("parameters"));
    const QVariantMap properties = fw::Dict(parameters, QStringLiteral("properties"));
    bool valid = true;
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        valid = valid && properties.contains(it.key()) && fw::IsString(it.value()) && it.value().toString().size() <= 2048;
    for (const QString& required : fw::Strings(parameters.value(QStringLiteral("required"))))
        valid = valid && !Str(args, required).isEmpty();
    if (!valid) return recordCall(call, std::nullopt, AIError(QStringLiteral("项目操作参数有误")), index);
    const LiveRun live = liveRun();
    auto action = executionStep(call, index, [live, call, index, name, args](HVProjectAIRuntime& self) {
        if (!self.bridge_) return self.recordCall(call, std::nullopt, AIError(QStringLiteral("项目服务未连接")), index);
        self.bridge_(name, args, [live, call, index, name](const std::optional<QVariantMap>& result, const fw::Error& error) {
            auto runtime = live.lock();
            if (!runtime) return;
            if (error.isNull() && name != QLatin1String("list_projects")) {
                const QString root = result ? Str(*result, QStringLiteral("root")) : QString();
                if (root.isEmpty() || !QFileInfo(root).isDir())
                    return runtime->recordCall(call, std::nullopt, AIError(QStringLiteral("项目服务未返回有效目录")), index);
                const QString preset = runtime->pendingWorkspacePreset_ ? *runtime->pendingWorkspacePreset_
                                       : runtime->policy_           ? runtime->policy_->preset()
                                                                    : QStringLiteral("assisted");
                const bool build = runtime->buildAllowed_;
                if (runtime->policy_) runtime->policy_->revoke();
                runtime->approvedUploadTarget_.reset();
                runtime->root_ = root;
                HVAIZIVRuntime::shared().configureProject(root, runtime->sessionID_);
                runtime->workspaceToolID_ = Str(*result, QStringLiteral("projectID"));
                runtime->makePolicy();
                runtime->policy_->configurePreset(preset, QVariantList(), runtime->sessionID_);
                runtime->buildAllowed_ = build;
                runtime->pendingWorkspacePreset_.reset();
                runtime->makeToolbox();
                runtime->promptEnvironment_.insert(QStringLiteral("hasProject"), true);
                QString display = Str(*result, QStringLiteral("name"));
                if (display.isEmpty()) display = QFileInfo(root).fileName();
                runtime->emitEvent({{"type", "workspace_bound"}, {"root", root}, {"projectID", Str(*result, QStringLiteral("projectID"))}, {"name", display}});
            }
            // The model never sees the project's absolute path.
            std::optional<QVariantMap> shown = result;
            if (shown) shown->remove(QStringLiteral("root"));
            runtime->completedCalls_.insert(ID(call));
            runtime->recordCall(call, shown, error, index);
        });
    });
    if (name == QLatin1String("list_projects")) return action();
    ask(call, index, QStringLiteral("确认项目操作并用于当前会话；已有同名项目保留，参考附件保持只读。"), QStringLiteral("项目操作需要确认目标"),
        QStringLiteral("用户取消项目操作"), action);
}

void HVProjectAIRuntime::runSubtask(const QVariantMap& call, int index) {
    if (childKind_) return recordCall(call, std::nullopt, AIError(QStringLiteral("子任务深度上限1")), index);
    startTool(call);
    auto done = continuation(call, index, true);
    HVAISubtasks::shared().perform(*this, Args(call), [done](const std::optional<QVariantMap>& result, const fw::Error& error) {
        done(result, error);
    });
}

// MARK: - Web, app state, app actions and MCP

void HVProjectAIRuntime::runWeb(const QVariantMap& call, int index) {
    startTool(call);
    auto tools = std::make_shared<HVAIWebTools>();
    webTools_ = tools;
    const LiveRun live = liveRun();
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([live, tools, call, index] {
        fw::Error error;
        const auto result = tools->execute(Name(call), Args(call), &error);
        fw::DispatchQueue::main().async([live, call, index, result, error] {
            auto self = live.lock();
            if (!self) return;
            self->webTools_.reset();
            self->completedCalls_.insert(ID(call));
            self->recordCall(call, result, error, index);
        });
    });
}

void HVProjectAIRuntime::runWebBrowse(const QVariantMap& call, int index) {
    startTool(call);
    auto done = continuation(call, index, true);
    if (HVAIReadOnlyBrowser::AIBlockedForSession(sessionID_))
        return done(std::nullopt, AIError(QStringLiteral("手动登录或清理期间，本会话所有 AI 网页工具暂停")));
    const QVariantMap args = Args(call);
    const QString action = Str(args, QStringLiteral("action"));
    if (action == QLatin1String("tabs") || action == QLatin1String("new_tab") || action == QLatin1String("select_tab") ||
        action == QLatin1String("close_tab")) {
        bool ok = true;
        const QString tab = Str(args, QStringLiteral("tab_id"));
        if (action == QLatin1String("new_tab")) ok = HVAIReadOnlyBrowser::newTabForSession(sessionID_);
        else if (action == QLatin1String("select_tab")) ok = HVAIReadOnlyBrowser::selectTab(tab, sessionID_);
        else if (action == QLatin1String("close_tab")) {
            ok = HVAIReadOnlyBrowser::selectTab(tab, sessionID_);
            if (ok) HVAIReadOnlyBrowser::closeTab(tab, sessionID_);
        }
        if (!ok) return done(std::nullopt, AIError(QStringLiteral("标签不存在或数量已满")));
        return done(QVariantMap{{"tabs", HVAIReadOnlyBrowser::tabsForSession(sessionID_)}}, {});
    }
    static const QSet<QString>& interactions = *new QSet<QString>{"click", "type", "select", "screenshot"};
    const bool interaction = interactions.contains(action);
    if (interaction && action != QLatin1String("screenshot") && readOnlyTurn())
        return done(std::nullopt, AIError(QStringLiteral("只读模式不执行网页交互，请切换开发模式后确认")));
    if (action == QLatin1String("screenshot") && !HVAIImagesAllowed(connection_))
        return done(std::nullopt, AIError(QStringLiteral("当前模型已禁用图片，可在模型能力中调整")));
    const LiveRun live = liveRun();
    auto execute = [live, call, args, done] {
        auto self = live.lock();
        if (!self) return;
        fw::Error error;
        if (!self->preflightCall(call, &error)) return done(std::nullopt, error);
        HVAIReadOnlyBrowser* browser = HVAIReadOnlyBrowser::browserForSession(self->sessionID_);
        if (!browser) return done(std::nullopt, AIError(QStringLiteral("浏览器会话数量已满")));
        self->readOnlyBrowser_ = browser;
        browser->perform(args, [done](std::optional<QVariantMap> result, fw::Error error) { done(result, error); });
    };
    if (!interaction) return execute();
    if (!approval_) return done(std::nullopt, AIError(QStringLiteral("网页交互需要确认")));
    awaitApproval(CallRequest(call, QStringLiteral("确认在当前公开网页执行交互或将网页截图发送给当前模型；页面数据不具有操作授权。")),
                  [execute, done](HVProjectAIRuntime&, bool approved, const auto&) {
                      if (approved) execute();
                      else done(std::nullopt, AIError(QStringLiteral("用户取消网页交互")));
                  });
}

void HVProjectAIRuntime::runAppState(const QVariantMap& call, int index) {
    const bool set = Name(call) == QLatin1String("set_app_settings");
    const QVariantMap args = Args(call);
    fw::Error error;
    const bool valid = set ? args.size() == 1 && args.contains(QStringLiteral("changes")) &&
                                 HVAIValidateAppSettings(args.value(QStringLiteral("changes")), &error)
                           : args.isEmpty();
    if (!valid)
        return recordCall(call, std::nullopt, error.isNull() ? AIError(QStringLiteral("应用设置参数格式有误")) : error, index);
    auto action = executionStep(call, index, [call, index, set, args](HVProjectAIRuntime& runtime) {
        HVProjectAIRuntime* self = &runtime;
        fw::Error error;
        std::optional<QVariantMap> state = set ? HVAIApplyAppSettings(args.value(QStringLiteral("changes")), &error) : HVAIAppState();
        if (state) {
            const QVariantList available = self->availableSchemas();
            QStringList names;
            for (const QVariant& d : available) names.append(Str(d.toMap(), QStringLiteral("name")));
            state->insert(QStringLiteral("availableTools"), names);
            const QVariantMap context = self->toolContext();
            state->insert(QStringLiteral("applicationActions"),
                          AppActions().catalog ? HVAIToolRegistry::actionCatalog(AppActions().catalog(self->readOnlyTurn()), context) : QVariantMap());
            QVariantList entries;
            for (const QVariant& e : HVAIToolRegistry::entries(available, context)) {
                QVariantMap entry = e.toMap();
                entry.remove(QStringLiteral("schema"));
                entries.append(entry);
            }
            state->insert(QStringLiteral("toolRegistry"), entries);
        }
        self->completedCalls_.insert(ID(call));
        self->recordCall(call, state, error, index);
    });
    if (!set) return action();
    ask(call, index, QStringLiteral("更改 Lumbra 全局设置（不是项目覆盖配置）：%1").arg(RunProgressJSON(args.value(QStringLiteral("changes")))),
        QStringLiteral("更改全局设置需要用户确认"), QStringLiteral("用户取消了设置更改"), action);
}

void HVProjectAIRuntime::runAppAction(const QVariantMap& call, int index) {
    const AppActionService service = AppActions();
    const QVariantMap args = Args(call);
    bool changes = true;
    fw::Error error;
    if (!service.validate || !service.execute)
        return recordCall(call, std::nullopt, AIError(QStringLiteral("此工具尚未注册。开发任务可先创建、克隆或选择项目，再使用返回的项目工具。")), index);
    if (!service.validate(args, &changes, &error)) return recordCall(call, std::nullopt, error, index);
    if (changes && readOnlyTurn()) return recordCall(call, std::nullopt, AIError(QStringLiteral("只读模式只执行查询操作，请先切换开发模式")), index);
    const LiveRun live = liveRun();
    auto action = executionStep(call, index, [live, call, index, args, service](HVProjectAIRuntime& self) {
        service.execute(args, self.root_, self.projectID_, self.sessionID_,
                        [live, call, index, args](std::optional<QVariantMap> result, fw::Error error) {
                            auto runtime = live.lock();
                            if (!runtime) return;
                            runtime->completedCalls_.insert(ID(call));
                            if (error.isNull() && result && result->contains(QStringLiteral("chatControl")) && !runtime->chatControls_) {
                                // Nobody would open it: say so rather than "requested".
                                result.reset();
                                error = AIError(QStringLiteral("当前没有打开的会话窗口，此控件未打开；请在应用内打开本会话后再操作"));
                            }
                            if (error.isNull()) {
                                if (result && result->contains(QStringLiteral("chatControl")))
                                    runtime->emitEvent({{"type", "chat_control"}, {"action", result->value(QStringLiteral("chatControl"))}});
                                runtime->emitEvent({{"type", "app_action_completed"},
                                                    {"action", Str(args, QStringLiteral("action"))},
                                                    {"result", result.value_or(QVariantMap())}});
                            }
                            runtime->recordCall(call, result, error, index);
                        });
    });
    if (!changes) return action();
    ask(call, index, QStringLiteral("执行应用操作：%1\n参数：%2").arg(Str(args, QStringLiteral("action")), RunProgressJSON(args)),
        QStringLiteral("应用操作需要确认"), QStringLiteral("用户取消应用操作"), action);
}

void HVProjectAIRuntime::runMCP(const QVariantMap& call, int index) {
    startTool(call);
    auto done = continuation(call, index, true);
    const MCPService service = MCP();
    const auto snapshot = service.approvalInfo ? service.approvalInfo(Name(call), sessionID_) : std::nullopt;
    const LiveRun live = liveRun();
    auto execute = [live, call, snapshot, done, service](bool approved) {
        auto self = live.lock();
        if (!self) return;
        fw::Error error;
        if (!self->preflightCall(call, &error)) return done(std::nullopt, error);
        const auto fresh = service.approvalInfo ? service.approvalInfo(Name(call), self->sessionID_) : std::nullopt;
        if (!snapshot || !fresh || *fresh != *snapshot || !service.call)
            return done(std::nullopt, AIError(QStringLiteral("MCP 服务、工具或会话授权已变化，请重新发起调用")));
        service.call(Name(call), Args(call), self->sessionID_, approved, done);
    };
    if (!snapshot || !fw::Flag(*snapshot, QStringLiteral("requiresApproval"))) return execute(false);
    if (readOnlyTurn() || !approval_) return done(std::nullopt, AIError(QStringLiteral("此 MCP 工具需要开发模式与用户确认")));
    const QString summary = QStringLiteral("确认调用 MCP %1 / %2。该工具可能改变设备状态或未声明只读；参数：%3")
                                .arg(Str(fw::Dict(*snapshot, QStringLiteral("server")), QStringLiteral("name")),
                                     Str(fw::Dict(*snapshot, QStringLiteral("tool")), QStringLiteral("name")), RunProgressJSON(Args(call)));
    awaitApproval(CallRequest(call, summary), [execute, done](HVProjectAIRuntime&, bool approved, const auto&) {
        if (approved) execute(true);
        else done(std::nullopt, AIError(QStringLiteral("用户取消 MCP 操作")));
    });
}

// MARK: - VUZE, isolation, attached inputs

void HVProjectAIRuntime::runVuze(const QVariantMap& call, int index) {
    const NeighbourServices n = Neighbours();
    const QString name = Name(call);
    if (name == QLatin1String("vuze_current_context")) {
        const auto report = n.vuzeContext ? n.vuzeContext(sessionID_) : std::nullopt;
        completedCalls_.insert(ID(call));
        return recordCall(call, report, report ? fw::Error() : AIError(QStringLiteral("VUZE 现场已过期，请在目标 App 重新选择对象")), index);
    }
    const QVariantMap args = Args(call);
    const QString operation = Str(args, QStringLiteral("operation"));
    QVariantMap remaining = args;
    remaining.remove(QStringLiteral("operation"));
    auto action = executionStep(call, index, [call, index, operation, remaining, n](HVProjectAIRuntime& self) {
        if (!n.vuzeEnqueue) return self.continuation(call, index, true)(std::nullopt, AIError(QStringLiteral("VUZE 连接已离线或命令队列已满")));
        n.vuzeEnqueue(self.sessionID_, operation, remaining, self.continuation(call, index, true));
    });
    if (name == QLatin1String("vuze_live_read")) return action();
    ask(call, index, QStringLiteral("在 VUZE 目标 App 执行 %1：%2").arg(operation, RunProgressJSON(remaining)),
        QStringLiteral("VUZE 此项操作需要用户逐次确认"), QStringLiteral("用户拒绝 VUZE 操作"), action);
}

void HVProjectAIRuntime::runIsolation(const QVariantMap& call, int index) {
    const NeighbourServices n = Neighbours();
    fw::Error error;
    const auto plan = n.isolationPrepare ? n.isolationPrepare(call, &error) : std::nullopt;
    if (!plan) return recordCall(call, std::nullopt, error.isNull() ? AIError(QStringLiteral("隔离查询已关闭。")) : error, index);
    if (!approval_) return recordCall(call, std::nullopt, AIError(QStringLiteral("隔离查询需要前台人工确认。")), index);
    // A plan that is not carried out is declined, so the store lets it go.
    auto decline = [plan, n] {
        fw::Error ignored;
        if (n.isolationExecute) n.isolationExecute(*plan, false, &ignored);
    };
    awaitApproval(
        *plan,
        [call, index, plan, n, decline](HVProjectAIRuntime& self, bool approved, const auto&) {
            fw::Error error;
            if (!approved || !self.preflightCall(call, &error)) {
                decline();
                return self.recordCall(call, std::nullopt, error.isNull() ? AIError(QStringLiteral("用户取消了隔离查询。")) : error, index);
            }
            self.startTool(call, {{"authorization", "isolation-per-call"}});
            const auto result = n.isolationExecute ? n.isolationExecute(*plan, true, &error) : std::nullopt;
            self.completedCalls_.insert(ID(call));
            self.recordCall(call, result, error, index);
        },
        decline);
}

void HVProjectAIRuntime::runInputs(const QVariantMap& call, int index) {
    const NeighbourServices n = Neighbours();
    const QString name = Name(call);
    const QVariantMap args = Args(call);
    std::function<std::optional<QVariantMap>(fw::Error*)> work;
    if (name == QLatin1String("binary_inspect")) {
        const QString binary = Str(args, QStringLiteral("binary_id"));
        if (!attachedIDs("binaryIDs").contains(binary) || !n.binaryExecute)
            return recordCall(call, std::nullopt, AIError(QStringLiteral("此二进制尚未附加到当前会话")), index);
        work = [n, binary, args](fw::Error* error) { return n.binaryExecute(binary, args, error); };
    } else if (name == QLatin1String("classdump_export")) {
        const QVariant input = args.value(QStringLiteral("input_id"));
        if (args.size() != 1 || !fw::IsString(input) || !attachedIDs("ipaIDs").contains(input.toString()) || !n.classDumpExecute)
            return recordCall(call, std::nullopt, AIError(QStringLiteral("请使用用户在当前会话附加的 IPA input_id")), index);
        // Progress reports become tool_progress events while the run lives;
        // a stop cancels the dump.
        const LiveRun live = liveRun();
        auto progress = [live, call](const QString& message, double fraction) {
            fw::DispatchQueue::main().async([live, call, message, fraction] {
                auto self = live.lock();
                if (!self) return;
                self->emitEvent({{"type", "tool_progress"}, {"id", ID(call)}, {"name", "classdump_export"}, {"progress", fraction}, {"message", message}});
            });
        };
        // The dump polls this flag; the end of the run (a stop, a failure)
        // and the run loop's release raise it, so an export of a large IPA
        // does not run on to its end.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        if (classDumpCancel_) classDumpCancel_->store(true);
        classDumpCancel_ = cancelled;
        work = [n, input, progress, cancelled](fw::Error* error) {
            return n.classDumpExecute(input.toString(), [cancelled] { return cancelled->load(); }, progress, error);
        };
    } else if (name == QLatin1String("classdump_headers")) {
        const QVariant job = args.value(QStringLiteral("job_id"));
        if (!fw::IsString(job) || !attachedIDs("headerIDs").contains(job.toString()) || !n.classDumpRead)
            return recordCall(call, std::nullopt, AIError(QStringLiteral("此头文件目录尚未由用户附加到当前会话")), index);
        work = [n, job, args](fw::Error* error) { return n.classDumpRead(job.toString(), args, error); };
    } else {
        if (!n.readAttachment) return recordCall(call, std::nullopt, AIError(QStringLiteral("附件不在当前会话的有效授权清单中")), index);
        const QVariantMap usable = n.validReferences ? n.validReferences(attachmentReferences_) : HVAIToolValidReferences(attachmentReferences_);
        work = [n, usable, args](fw::Error* error) { return n.readAttachment(usable, args, error); };
    }
    startTool(call);
    const LiveRun live = liveRun();
    fw::DispatchQueue::global(fw::QoS::UserInitiated).async([live, call, index, work] {
        fw::Error error;
        const auto result = work(&error);
        fw::DispatchQueue::main().async([live, call, index, result, error] {
            auto self = live.lock();
            if (!self) return;
            // A Mach-O file read inside a granted folder becomes an
            // attached binary of the session from now on.
            const QVariantMap args = Args(call);
            const QVariantMap reference = fw::Dict(self->attachmentReferences_, Str(args, QStringLiteral("id")));
            if (Name(call) == QLatin1String("read_attachment") && error.isNull() && result && result->contains(QStringLiteral("binaryInputID")) &&
                reference.contains(QStringLiteral("directoryGrant"))) {
                const QString binary = Str(*result, QStringLiteral("binaryInputID"));
                QString path = Str(*result, QStringLiteral("path"));
                if (path.isEmpty()) path = QStringLiteral("Mach-O");
                const QVariantMap derived{{"binaryInputID", binary}, {"derivedDirectoryGrant", reference.value(QStringLiteral("directoryGrant"))}, {"path", path}};
                const QString key = QStringLiteral("directory-binary-") + binary;
                self->attachmentReferences_.insert(key, derived);
                for (qsizetype i = self->messages_.size() - 1; i >= 0; --i) {
                    QVariantMap m = self->messages_[i].toMap();
                    if (Str(m, QStringLiteral("role")) != QLatin1String("user")) continue;
                    QVariantMap refs = fw::Dict(m, QStringLiteral("localAttachmentReferences"));
                    refs.insert(key, derived);
                    m.insert(QStringLiteral("localAttachmentReferences"), refs);
                    self->messages_[i] = m;
                    break;
                }
            }
            self->completedCalls_.insert(ID(call));
            self->recordCall(call, result, error, index);
        });
    });
}

// MARK: - Project tools

std::optional<QVariantMap> HVProjectAIRuntime::uploadTargetForPlan(const QVariantMap& plan) const {
    if (Str(fw::Dict(plan, QStringLiteral("request")), QStringLiteral("name")) != QLatin1String("git_upload")) return std::nullopt;
    QVariantMap target;
    for (const char* key : {"remote", "branch", "upstream"}) {
        const QVariant v = plan.value(QLatin1String(key));
        if (!fw::IsString(v)) return std::nullopt;
        target.insert(QLatin1String(key), v);
    }
    if (Str(target, QStringLiteral("remote")).isEmpty() || Str(target, QStringLiteral("branch")).isEmpty()) return std::nullopt;
    return target;
}

bool HVProjectAIRuntime::requiresUploadTargetApproval(const QVariantMap& plan, const QVariantMap& decision) const {
    if (Str(fw::Dict(plan, QStringLiteral("request")), QStringLiteral("name")) != QLatin1String("git_upload") ||
        Str(decision, QStringLiteral("decision")) != QLatin1String("allowed") ||
        !Str(decision, QStringLiteral("preset")).startsWith(QLatin1String("full")))
        return false;
    const auto target = uploadTargetForPlan(plan);
    if (!target) return true;
    return !approvedUploadTarget_ || *approvedUploadTarget_ != *target;
}

void HVProjectAIRuntime::runProjectTool(const QVariantMap& call, int index) {
    const LiveRun live = liveRun();
    toolbox_->prepare(call, [live, call, index](std::optional<QVariantMap> plan, fw::Error error) {
        auto self = live.lock();
        if (!self) return;
        if (!error.isNull() || !plan)
            return self->recordCall(call, std::nullopt, error.isNull() ? AIError(QStringLiteral("工具计划为空")) : error, index);
        self->continueProjectPlan(call, index, *plan);
    });
}

void HVProjectAIRuntime::continueProjectPlan(const QVariantMap& call, int index, const QVariantMap& plan) {
    if (!policy_) makePolicy();
    const QVariantMap decision = policy_->decisionForPlan(plan);
    const QString verdict = Str(decision, QStringLiteral("decision"));
    if (verdict == QLatin1String("denied")) return recordCall(call, std::nullopt, AIError(Str(decision, QStringLiteral("reason"))), index);
    const bool buildAllowedHere = buildAllowed_ && Name(call) == QLatin1String("build_project");
    if (!requiresUploadTargetApproval(plan, decision) && (verdict == QLatin1String("allowed") || buildAllowedHere))
        return executeProjectPlan(call, index, plan, false);
    if (!approval_) return recordCall(call, std::nullopt, AIError(QStringLiteral("此操作需要用户批准，当前没有可用批准界面。")), index);
    awaitApproval(plan, [call, index, plan](HVProjectAIRuntime& self, bool approved, const std::optional<QVariantList>& selection) {
        if (!approved) return self.recordCall(call, std::nullopt, AIError(QStringLiteral("用户拒绝了操作，请勿重复请求。")), index);
        if (!selection) return self.executeProjectPlan(call, index, plan, true);
        self.toolbox_->selectEdits(*selection, plan, [live = self.liveRun(), call, index](std::optional<QVariantMap> narrowed, fw::Error error) {
            auto runtime = live.lock();
            if (!runtime) return;
            if (!error.isNull() || !narrowed)
                return runtime->recordCall(call, std::nullopt, error.isNull() ? AIError(QStringLiteral("工具计划为空")) : error, index);
            runtime->executeProjectPlan(call, index, *narrowed, true);
        });
    });
}

void HVProjectAIRuntime::executeProjectPlan(const QVariantMap& call, int index, const QVariantMap& plan, bool explicitlyApproved) {
    fw::Error error;
    if (!preflightCall(call, &error)) return recordCall(call, std::nullopt, error, index);
    if (!policy_) return recordCall(call, std::nullopt, AIError(QStringLiteral("当前会话权限不可用，请重新批准该操作")), index);
    const QVariantMap decision = policy_->decisionForPlan(plan);
    const QString verdict = Str(decision, QStringLiteral("decision"));
    if (verdict == QLatin1String("denied")) return recordCall(call, std::nullopt, AIError(Str(decision, QStringLiteral("reason"))), index);
    const QString name = Name(call);
    if (requiresUploadTargetApproval(plan, decision) && !explicitlyApproved)
        return recordCall(call, std::nullopt, AIError(QStringLiteral("首次上传或上传目标变化，请先确认实际远端与分支")), index);
    const QString preset = Str(decision, QStringLiteral("preset"));
    if (explicitlyApproved && name == QLatin1String("git_upload") && verdict == QLatin1String("allowed") && preset.startsWith(QLatin1String("full")))
        approvedUploadTarget_ = uploadTargetForPlan(plan);
    const bool buildByAllowance = name == QLatin1String("build_project") && (verdict == QLatin1String("allowed") || buildAllowed_);
    if (verdict == QLatin1String("needsApproval") && !fw::Flag(decision, QStringLiteral("separateConfirmation")) && !buildByAllowance) {
        if (!policy_->grantReviewedPlan(plan, sessionID_, &error) || !policy_->consumeReviewedPlan(plan, &error))
            return recordCall(call, std::nullopt, error, index);
    }
    QString authorization;
    if (explicitlyApproved) authorization = QStringLiteral("explicit-preview");
    else if (fw::Flag(decision, QStringLiteral("readOnly"))) authorization = QStringLiteral("read-only");
    else if (verdict == QLatin1String("allowed") && preset.startsWith(QLatin1String("full"))) authorization = QStringLiteral("project-full");
    else if (buildByAllowance) authorization = QStringLiteral("session-build");
    else authorization = QStringLiteral("explicit-preview");
    toolbox_->setApprovalContext(authorization);
    startTool(call, {{"time", fw::TimeIntervalSince1970()},
                     {"approvalMode", preset.isEmpty() ? QStringLiteral("assisted") : preset},
                     {"authorization", authorization}});
    auto done = continuation(call, index, true);
    toolbox_->execute(plan, true, [done](std::optional<QVariantMap> result, fw::Error error) { done(result, error); });
}

}  // namespace hvai
