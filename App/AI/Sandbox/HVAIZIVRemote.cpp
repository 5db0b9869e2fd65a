#include "App/AI/Sandbox/HVAIZIVRemote.h"

#include "Platform/Foundation/UUID.h"

#include <QHash>
#include <QSet>

#include <mutex>

namespace hvai {

namespace {

struct Owner {
    QString device, session;
};

std::recursive_mutex gLock;
QSet<QString> gGrants;
QHash<QString, QString> gEpochs;
QHash<QString, Owner> gOwners;

fw::Error RemoteError(const QString& message) { return fw::Error(kZIVRemoteErrorDomain, 1, message); }

QString Epoch(const QString& key) {
    QString& value = gEpochs[key];
    if (value.isEmpty()) value = fw::UUID::string();
    return value;
}

QStringList Lease(const QString& session, const QString& device) {
    return {Epoch(QStringLiteral("global")), Epoch(QStringLiteral("s:") + session), Epoch(QStringLiteral("d:") + device)};
}

// The operations a device may ask for and the argument keys each accepts.
const QHash<QString, QStringList>& Accepted() {
    static const QHash<QString, QStringList>& table = *new QHash<QString, QStringList>{
        {QStringLiteral("start"), {QStringLiteral("command"), QStringLiteral("columns"), QStringLiteral("rows")}},
        {QStringLiteral("read"), {QStringLiteral("process_id"), QStringLiteral("offset")}},
        {QStringLiteral("write"), {QStringLiteral("process_id"), QStringLiteral("input")}},
        {QStringLiteral("resize"), {QStringLiteral("process_id"), QStringLiteral("columns"), QStringLiteral("rows")}},
        {QStringLiteral("stop"), {QStringLiteral("process_id")}},
    };
    return table;
}

void Stop(const QString& process, const QString& session) {
    HVAIZIVRuntime::shared().performProcess(QStringLiteral("stop"), {{QStringLiteral("process_id"), process}}, session,
                                            [](const std::optional<QVariantMap>&, const fw::Error&) {});
}

// Takes out every owned process that matches, for stopping after the lock.
QList<std::pair<QString, QString>> TakeOwners(const std::function<bool(const Owner&)>& match) {
    QList<std::pair<QString, QString>> taken;
    for (auto it = gOwners.begin(); it != gOwners.end();) {
        if (match(it.value())) {
            taken.append({it.key(), it.value().session});
            it = gOwners.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

}  // namespace

bool HVAIZIVRemote::allowed(const QString& session) {
    std::lock_guard<std::recursive_mutex> g(gLock);
    return !session.isEmpty() && gGrants.contains(session);
}

void HVAIZIVRemote::setAllowed(bool allowed, const QString& session) {
    if (session.isEmpty()) return;
    QList<std::pair<QString, QString>> stop;
    {
        std::lock_guard<std::recursive_mutex> g(gLock);
        if (allowed) {
            gGrants.insert(session);
            return;
        }
        gGrants.remove(session);
        gEpochs.insert(QStringLiteral("s:") + session, fw::UUID::string());
        stop = TakeOwners([&](const Owner& o) { return o.session == session; });
    }
    for (const auto& [process, s] : stop) Stop(process, s);
}

void HVAIZIVRemote::revokeDevice(const QString& device) {
    QList<std::pair<QString, QString>> stop;
    {
        std::lock_guard<std::recursive_mutex> g(gLock);
        gEpochs.insert(device.isEmpty() ? QStringLiteral("global") : QStringLiteral("d:") + device, fw::UUID::string());
        stop = TakeOwners([&](const Owner& o) { return device.isEmpty() || o.device == device; });
        if (device.isEmpty()) gGrants.clear();
    }
    for (const auto& [process, s] : stop) Stop(process, s);
}

void HVAIZIVRemote::perform(const QString& operation, const QVariantMap& arguments, const QString& session, const QString& device,
                            ZIVResultBlock completion) {
    auto refuse = [&](const QString& message) {
        if (completion) completion(std::nullopt, RemoteError(message));
    };
    if (device.isEmpty() || device.size() > 512) return refuse(QStringLiteral("终端设备、会话或参数无效"));
    QStringList lease;
    {
        std::lock_guard<std::recursive_mutex> g(gLock);
        lease = Lease(session, device);
        if (!gGrants.contains(session))
            return refuse(QStringLiteral("先在电脑对应会话的 Linux 终端菜单开启「局域网终端授权」；重启后须重新授权。"));
        if (operation == QLatin1String("status")) {
            QVariantList own;
            for (const QVariant& v : HVAIZIVRuntime::shared().processes(session)) {
                const Owner o = gOwners.value(v.toMap().value(QStringLiteral("process_id")).toString());
                if (o.device == device && o.session == session) own << v;
            }
            if (completion)
                completion(QVariantMap{{QStringLiteral("allowed"), true},
                                       {QStringLiteral("processes"), own},
                                       {QStringLiteral("background"), QStringLiteral("iOS may suspend; reopen Lumbra to resume transport")}},
                           fw::Error());
            return;
        }
        if (!Accepted().contains(operation)) return refuse(QStringLiteral("未开放此终端操作"));
        if (operation != QLatin1String("start")) {
            const QVariant id = arguments.value(QStringLiteral("process_id"));
            const auto it = gOwners.constFind(id.typeId() == QMetaType::QString ? id.toString() : QString());
            if (it == gOwners.cend() || it->device != device || it->session != session)
                return refuse(QStringLiteral("进程不属于此设备与会话，不能访问本机或其他设备的终端。"));
        } else if (gOwners.size() >= 64) {
            return refuse(QStringLiteral("远程进程记录已达64个，请撤销会话终端授权后重新开启。"));
        }
    }
    QVariantMap forwarded;
    const QStringList keys = Accepted().value(operation);
    for (auto it = arguments.cbegin(); it != arguments.cend(); ++it) {
        if (it.key() == QLatin1String("sessionID")) continue;
        if (!keys.contains(it.key())) return refuse(QStringLiteral("终端参数不在允许范围"));
        forwarded.insert(it.key(), it.value());
    }
    if (operation == QLatin1String("read")) {
        forwarded.insert(QStringLiteral("max_bytes"), 16384);
        forwarded.insert(QStringLiteral("wait_seconds"), 0);
    }
    HVAIZIVRuntime::shared().performProcess(operation, forwarded, session,
                                            [=](const std::optional<QVariantMap>& result, const fw::Error& error) {
                                                const QString started = result ? result->value(QStringLiteral("process_id")).toString() : QString();
                                                bool valid;
                                                {
                                                    std::lock_guard<std::recursive_mutex> g(gLock);
                                                    valid = gGrants.contains(session) && Lease(session, device) == lease;
                                                    if (valid && operation == QLatin1String("start") && !started.isEmpty())
                                                        gOwners.insert(started, {device, session});
                                                }
                                                if (valid) {
                                                    if (completion) completion(result, error);
                                                    return;
                                                }
                                                if (operation == QLatin1String("start") && !started.isEmpty()) Stop(started, session);
                                                if (completion)
                                                    completion(std::nullopt, RemoteError(QStringLiteral("授权已撤销，输出未返回，新进程已请求停止。")));
                                            });
}

}  // namespace hvai
