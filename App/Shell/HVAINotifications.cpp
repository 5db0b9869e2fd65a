/*
 * Posts notifications for finished AI sessions and builds, and turns the user's response into an
 * app event that opens the matching conversation or build queue. Requests go through a replaceable
 * centre, by default an adapter around the platform's own. The identifiers put into userInfo when
 * posting are what HVAINotificationResponse() later reads to choose the destination.
 * HVAINotificationsRegister() must have run on the current centre for responses to arrive.
 */
#include "App/Shell/HVAINotifications.h"

#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"

#include "Platform/System/UserNotifications.h"

#include <cstdio>

namespace {

// The platform's notification centre (desktop notifications where a
// session bus exists, else kept for the app).
class PlatformCenter final : public HVNotificationCenter {
public:
    // Only userInfo is passed on, and the platform's done callback is called here right after the
    // delegate returns.
    void setDelegate(std::function<void(const QVariantMap&)> d) override {
        fw::sys::UserNotificationCenter::current().onResponse =
            [d](const fw::sys::NotificationResponse& response, std::function<void()> done) {
                if (d) d(response.request.userInfo);
                if (done) done();
            };
    }
    Authorization authorizationStatus() override {
        switch (fw::sys::UserNotificationCenter::current().authorizationStatus()) {
        case fw::sys::AuthorizationStatus::NotDetermined: return Authorization::NotDetermined;
        case fw::sys::AuthorizationStatus::Denied: return Authorization::Denied;
        case fw::sys::AuthorizationStatus::Authorized: return Authorization::Authorized;
        }
        // Reached only for a value outside the three cases; it is treated as not yet asked.
        return Authorization::NotDetermined;
    }
    void requestAuthorization(bool alert, bool sound) override {
        // Options: alert 4, sound 2 (the platform's bits); the answer is not used.
        fw::sys::UserNotificationCenter::current().requestAuthorization((alert ? 4 : 0) | (sound ? 2 : 0),
                                                                      [](bool, fw::Error) {});
    }
    void add(const HVNotificationRequest& r, std::function<void(const fw::Error*)> completion) override {
        fw::sys::NotificationRequest request;
        request.identifier = r.identifier;
        request.title = r.title;
        request.body = r.body;
        request.sound = r.defaultSound;
        request.threadIdentifier = r.threadIdentifier;
        request.userInfo = r.userInfo;
        fw::sys::UserNotificationCenter::current().add(request, [completion](fw::Error e) {
            // The pointer refers to this lambda's own parameter, so it is valid only during the
            // call; a completion that works later must copy what it needs.
            if (completion) completion(e.isNull() ? nullptr : &e);
        });
    }
};

std::shared_ptr<HVNotificationCenter>& centerSlot() {
    static std::shared_ptr<HVNotificationCenter> center = std::make_shared<PlatformCenter>();
    return center;
}

bool& registeredFlag() {
    static bool registered = false;
    return registered;
}

}  // namespace

// Null brings the platform centre back. Clearing the flag lets the next registration install the
// delegate on the new centre.
void HVNotificationsSetCenter(std::shared_ptr<HVNotificationCenter> center) {
    centerSlot() = center ? std::move(center) : std::make_shared<PlatformCenter>();
    registeredFlag() = false;
}

HVNotificationCenter& HVNotificationsCenter() { return *centerSlot(); }

void HVAINotificationsResetForTesting() { registeredFlag() = false; }

// Installs the response delegate once per centre; repeated calls do nothing.
void HVAINotificationsRegister() {
    if (registeredFlag()) return;
    registeredFlag() = true;
    HVNotificationsCenter().setDelegate([](const QVariantMap& userInfo) {
        // The completion is empty because PlatformCenter calls the platform's done callback
        // itself.
        HVAINotificationResponse(userInfo, [] {});
    });
}

void HVAINotificationsRequest() {
    // The delegate goes in before the permission prompt, so it is already in place for whatever is
    // delivered later.
    HVAINotificationsRegister();
    HVNotificationCenter& center = HVNotificationsCenter();
    // Asks only while the user has not decided; an earlier grant or refusal is left alone.
    if (center.authorizationStatus() == HVNotificationCenter::Authorization::NotDetermined)
        center.requestAuthorization(true, true);
}

void HVAINotifyCompletion(const QString& sessionID, const QString& title, const QString& projectID, bool success) {
    HVShellRuntime& rt = ShellRuntime();
    if (!rt.isMainThread()) {
        // Repeats the call through async() with copies of the arguments, since the caller's
        // references may be gone by then.
        rt.async([=] { HVAINotifyCompletion(sessionID, title, projectID, success); });
        return;
    }
    // A short background task covers the hand-over to the centre; it ends
    // on the completion or after 5 s, whichever comes first.
    auto task = std::make_shared<std::int64_t>(HVShellRuntime::kInvalidTask);
    // Expiry, completion and the timer all share this id through the pointer. The first to run
    // swaps in kInvalidTask, so the task is ended once and the others return early.
    auto endTask = [task] {
        if (*task == HVShellRuntime::kInvalidTask) return;
        const std::int64_t id = *task;
        *task = HVShellRuntime::kInvalidTask;
        ShellRuntime().endBackgroundTask(id);
    };
    *task = rt.beginBackgroundTask(QStringLiteral("Lumbra AI notification"), endTask);

    HVNotificationRequest request;
    request.title = success ? QStringLiteral("AI 处理完成") : QStringLiteral("AI 任务需要查看");
    // Both texts are filled in by one arg() call, so a title that itself contains %2 is not
    // expanded again.
    if (!title.isEmpty())
        request.body = QStringLiteral("%1 · %2").arg(title, success ? QStringLiteral("回复和操作记录已保存")
                                                                      : QStringLiteral("记录已保存，可返回继续分析"));
    else
        request.body = QStringLiteral("返回 Lumbra 查看会话记录");
    // Notifications of one session share a thread; those without a session are grouped under "ai".
    request.threadIdentifier = sessionID.isEmpty() ? QStringLiteral("ai") : sessionID;
    request.userInfo = {{QStringLiteral("sessionID"), sessionID},
                        {QStringLiteral("projectID"), projectID.isEmpty() ? QStringLiteral("general") : projectID}};
    // Session "s1" gives "ai-finished-s1" each time, while a missing session gets a fresh UUID so
    // that unrelated results do not share an identifier.
    request.identifier = QStringLiteral("ai-finished-") + (sessionID.isEmpty() ? ShellUUID() : sessionID);

    HVNotificationsCenter().add(request, [endTask](const fw::Error* error) {
        // The message is copied now because the error pointer does not outlive this callback,
        // while the logging below runs later.
        const QString message = error ? error->message : QString();
        const bool failed = error != nullptr;
        ShellRuntime().async([endTask, message, failed] {
            if (failed) std::fprintf(stderr, "[AI notification] %s\n", message.toUtf8().constData());
            endTask();
        });
    });
    // Limits how long the background task is held if the centre never answers.
    rt.after(5, endTask);
}

// Unlike the session variant, this takes no background task and passes no completion.
void HVAINotifyBuildCompletion(const QString& taskID, const QString& name, bool success) {
    HVShellRuntime& rt = ShellRuntime();
    if (!rt.isMainThread()) {
        rt.async([=] { HVAINotifyBuildCompletion(taskID, name, success); });
        return;
    }
    HVNotificationRequest request;
    request.title = success ? QStringLiteral("本机构建完成") : QStringLiteral("本机构建需要查看");
    request.body = QStringLiteral("%1 · %2").arg(name.isEmpty() ? QStringLiteral("Lumbra项目") : name,
                                                 success ? QStringLiteral("产物与日志已保存，运行待验证")
                                                         : QStringLiteral("查看诊断、取消状态与检查点"));
    request.threadIdentifier = QStringLiteral("lumbra-build-queue");
    request.userInfo = {{QStringLiteral("buildTaskID"), taskID}};
    request.identifier = QStringLiteral("build-finished-") + (taskID.isEmpty() ? ShellUUID() : taskID);
    HVNotificationsCenter().add(request, nullptr);
}

// A build ID wins over a session ID when both are present. Values that are empty or not strings
// count as absent, and with neither nothing is posted, but the completion handler is still called.
void HVAINotificationResponse(const QVariantMap& userInfo, std::function<void()> completionHandler) {
    auto nonEmpty = [&](const char* key) {
        const QVariant v = userInfo.value(QLatin1String(key));
        return v.typeId() == QMetaType::QString && !v.toString().isEmpty();
    };
    QString name;
    if (nonEmpty("buildTaskID")) name = HVAIOpenBuildQueue;
    else if (nonEmpty("sessionID")) name = HVAIOpenConversation;
    // The map is copied into the closure and posted whole, so receivers can read projectID as
    // well.
    if (!name.isEmpty()) ShellRuntime().async([name, userInfo] { ShellPost(name, nullptr, userInfo); });
    if (completionHandler) completionHandler();
}
