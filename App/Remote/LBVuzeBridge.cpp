#include "App/Remote/LBVuzeBridge.h"

#include "App/AI/Context/HVAIToolHelpers.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/UUID.h"

#include <QSet>

namespace lb {
namespace {


const QSet<QString>& longOperations() {
    static const QSet<QString> names{"gesture",       "class_header",   "input_text",       "set_control_value",
                                     "vuze_ui_state", "minimize_chat",  "restore_chat",     "open_tool",
                                     "navigate_back", "dismiss_tool",   "select_row",       "set_search",
                                     "vuze_scroll",   "capture_screen", "network_detail",   "sandbox_read",
                                     "defaults_get",  "keychain_list",  "activate_control", "scroll_view",
                                     "set_view",      "set_network_recording", "undo"};
    return names;
}

const QSet<QString>& shortOperations() {
    static const QSet<QString> names{"gesture_capabilities", "tool_catalog",   "chat_status",   "capabilities",
                                     "current",              "screen_elements", "hit_test",     "view_tree",
                                     "object_info",          "class_search",   "class_info",    "runtime_images",
                                     "network_list",         "cookies_list",   "sandbox_list",  "defaults_keys",
                                     "select_object"};
    return names;
}

}  // namespace

fw::Error LBVuzeError(const QString& message) { return fw::Error{QStringLiteral("Lumbra.VUZE"), 1, message, {}}; }

LBVuzeBridge& LBVuzeBridge::shared() {
    static LBVuzeBridge* bridge = new LBVuzeBridge;
    return *bridge;
}

LBVuzeBridge::LBVuzeBridge() : now(fw::TimeIntervalSince1970) {}

bool LBVuzeBridge::longOperation(const QString& operation) { return longOperations().contains(operation); }
bool LBVuzeBridge::knownOperation(const QString& operation) {
    return longOperations().contains(operation) || shortOperations().contains(operation);
}

std::optional<QVariantMap> LBVuzeBridge::publish(const QVariantMap& body, const QString& device, fw::Error* error) {
    const QVariant report = body.value("report"), bundle = body.value("bundleID"), className = body.value("className");
    const bool texts = report.typeId() == QMetaType::QString && bundle.typeId() == QMetaType::QString &&
                       className.typeId() == QMetaType::QString;
    if (!texts || device.isEmpty() || report.toString().isEmpty() || bundle.toString().isEmpty() ||
        className.toString().isEmpty() || report.toString().toUtf8().size() > 65536 || bundle.toString().size() > 256 ||
        className.toString().size() > 256) {
        if (error) *error = LBVuzeError(QStringLiteral("VUZE 现场报告格式无效或超过 64 KB"));
        return std::nullopt;
    }
    const QVariant capabilities = body.value("capabilities");
    const QVariant touch = capabilities.toMap().value("touchGestures");
    const bool gestures = capabilities.typeId() == QMetaType::QVariantMap &&
                          (fw::IsBool(touch) || fw::IsNumber(touch)) && touch.toBool();
    const double captured = now();
    const LBVuzeReport stored{{"report", report},
                              {"bundleID", bundle},
                              {"className", className},
                              {"capturedAt", captured},
                              {"expiresAt", captured + 900},
                              {"capabilities", QVariantMap{{"touchGestures", gestures}}}};
    queue_.sync([&] { devices_.insert(device, stored); });
    return QVariantMap{{"bundleID", bundle}, {"className", className}, {"expiresAt", captured + 900}};
}

void LBVuzeBridge::bindSession(const QString& session, const QString& device) {
    if (session.isEmpty() || device.isEmpty()) return;
    queue_.sync([&] {
        const QVariantMap report = devices_.value(device).toMap();
        if (!report.isEmpty() && report.value("expiresAt").toDouble() > now())
            sessions_.insert(session, QVariantMap{{"device", device}, {"snapshot", report}});
    });
}

std::optional<LBVuzeReport> LBVuzeBridge::contextForSession(const QString& session) {
    if (session.isEmpty()) return std::nullopt;
    std::optional<LBVuzeReport> context;
    queue_.sync([&] {
        const QVariantMap snapshot = sessions_.value(session).toMap().value("snapshot").toMap();
        if (!snapshot.isEmpty() && snapshot.value("expiresAt").toDouble() > now())
            context = snapshot;
        else
            sessions_.remove(session);
    });
    return context;
}

bool LBVuzeBridge::hasContextForSession(const QString& session) { return contextForSession(session).has_value(); }

bool LBVuzeBridge::live(const QVariantMap& binding) const {
    const QString device = binding.value("device").toString();
    return !device.isEmpty() && binding.value("snapshot").toMap().value("expiresAt").toDouble() > now() &&
           now() - heartbeats_.value(device, 0.0).toDouble() < 5;
}

bool LBVuzeBridge::hasLiveAgentForSession(const QString& session) {
    if (session.isEmpty()) return false;
    bool result = false;
    queue_.sync([&] { result = live(sessions_.value(session).toMap()); });
    return result;
}

void LBVuzeBridge::enqueue(const QString& session, const QString& operation, const QVariant& arguments,
                           Completion completion) {
    if (!completion) return;
    const auto encoded = arguments.typeId() == QMetaType::QVariantMap ? hvai::HVAIJSON(arguments) : std::nullopt;
    if (session.isEmpty() || !knownOperation(operation) || !encoded || encoded->size() > 16384)
        return completion(std::nullopt, LBVuzeError(QStringLiteral("VUZE 操作未注册或参数超过 16 KB")));
    const QVariantMap args = arguments.toMap();
    queue_.async([this, session, operation, args, completion] {
        const QVariantMap binding = sessions_.value(session).toMap();
        int queued = 0;
        for (const Command& c : commands_) queued += c.record.value("device") == binding.value("device") ? 1 : 0;
        // Eight waiting commands per plugin device, so one target app that
        // stops answering cannot block the others.
        if (!live(binding) || queued >= kMaxCommandsPerDevice || commands_.size() >= kMaxCommands) {
            fw::DispatchQueue::main().async([completion] {
                completion(std::nullopt, LBVuzeError(QStringLiteral("VUZE 连接已离线或命令队列已满")));
            });
            return;
        }
        const double wait = longOperation(operation) ? longWait : shortWait;
        const QString id = fw::UUID::string();
        commands_.insert(id, Command{{{"id", id},
                                      {"device", binding.value("device")},
                                      {"sessionID", session},
                                      {"operation", operation},
                                      {"arguments", args},
                                      {"expiresAt", now() + wait}},
                                     completion});
        order_.append(id);
        queue_.after(wait, [this, id] {
            if (commands_.contains(id)) complete(id, std::nullopt, LBVuzeError(QStringLiteral("VUZE 命令已过期")));
        });
    });
}

QVariantMap LBVuzeBridge::next(const QString& device) {
    if (device.isEmpty()) return {};
    QVariantMap command;
    queue_.sync([&] {
        heartbeats_.insert(device, now());
        for (const QString& id : order_) {
            const QVariantMap record = commands_.value(id).record;
            if (record.value("device").toString() != device) continue;
            command = record;
            command.remove("device");
            break;
        }
    });
    return command;
}

bool LBVuzeBridge::reply(const QVariantMap& body, const QString& device, fw::Error* error) {
    const QVariant id = body.value("id"), result = body.value("result"), failure = body.value("error");
    const bool shaped = id.typeId() == QMetaType::QString && (body.contains("result") || body.contains("error")) &&
                        (!body.contains("result") || result.typeId() == QMetaType::QVariantMap) &&
                        (!body.contains("error") || (failure.typeId() == QMetaType::QString && failure.toString().size() <= 1000));
    if (!shaped) {
        if (error) *error = LBVuzeError(QStringLiteral("VUZE 返回格式无效"));
        return false;
    }
    const auto encoded = hvai::HVAIJSON(body);
    if (!encoded || encoded->size() > 4194304) {
        if (error) *error = LBVuzeError(QStringLiteral("VUZE 返回超过 4 MiB"));
        return false;
    }
    bool accepted = false;
    queue_.sync([&] {
        const QString key = id.toString();
        if (!commands_.contains(key)) return;
        const QVariantMap record = commands_.value(key).record;
        if (record.value("device").toString() != device) return;
        if (record.value("operation").toString() != "sandbox_read" && encoded->size() > 262144) return;
        accepted = true;
        complete(key, body.contains("result") ? std::optional<QVariantMap>(result.toMap()) : std::nullopt,
                 body.contains("error") ? std::optional<fw::Error>(LBVuzeError(failure.toString())) : std::nullopt);
    });
    if (!accepted && error) *error = LBVuzeError(QStringLiteral("命令已过期或不属于当前设备"));
    return accepted;
}

void LBVuzeBridge::complete(const QString& id, const std::optional<QVariantMap>& result,
                            const std::optional<fw::Error>& error) {
    if (!commands_.contains(id)) return;
    const Completion completion = commands_.take(id).completion;
    order_.removeAll(id);
    if (completion) fw::DispatchQueue::main().async([completion, result, error] { completion(result, error); });
}

void LBVuzeBridge::revokeDevice(const std::optional<QString>& device) {
    queue_.sync([&] {
        if (device) {
            devices_.remove(*device);
            heartbeats_.remove(*device);
            for (auto it = sessions_.begin(); it != sessions_.end();)
                it = it.value().toMap().value("device").toString() == *device ? sessions_.erase(it) : std::next(it);
        } else {
            devices_.clear();
            sessions_.clear();
            heartbeats_.clear();
        }
        for (const QString& id : QStringList(order_))
            if (!device || commands_.value(id).record.value("device").toString() == *device)
                complete(id, std::nullopt, LBVuzeError(QStringLiteral("VUZE 授权已撤销")));
    });
}

}  // namespace lb
