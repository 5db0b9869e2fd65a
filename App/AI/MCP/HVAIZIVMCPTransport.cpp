#include "App/AI/MCP/HVAIZIVMCPTransport.h"

#include "App/AI/MCP/HVAIMCP.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QTimer>

namespace hvai {

namespace {

const QString kLocalDomain = QStringLiteral("Lumbra.LocalMCP");
constexpr qsizetype kMaxLine = 8 * 1024 * 1024;

fw::Error LocalError(const QString& message) { return fw::Error(kLocalDomain, 1, message); }

std::shared_ptr<HVAIMCPStdioHost>& HostSlot() {
    static std::shared_ptr<HVAIMCPStdioHost> host;
    return host;
}

}  // namespace

void HVAISetMCPStdioHost(std::shared_ptr<HVAIMCPStdioHost> host) { HostSlot() = std::move(host); }
std::shared_ptr<HVAIMCPStdioHost> HVAIMCPStdioHostShared() { return HostSlot(); }

HVAIZIVMCPTransport::~HVAIZIVMCPTransport() {
    delete timer_;
    if (host_ && !processID_.isEmpty() && !closed_) host_->close(processID_, session_);
}

void HVAIZIVMCPTransport::start(const QString& command, const QStringList& arguments, const QVariantMap& environment,
                                const QString& session, std::function<void(const fw::Error&)> completion) {
    host_ = HVAIMCPStdioHostShared();
    session_ = session;
    if (!host_) return completion(LocalError(QStringLiteral("Linux 运行环境尚不能启动本地 MCP 进程")));
    std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
    host_->open(command, arguments, environment, session, [weak, completion](const std::optional<QString>& id, const fw::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        if (!id || !error.isNull()) return completion(error.isNull() ? LocalError(QStringLiteral("本地 MCP 启动失败")) : error);
        if (self->closed_) {
            self->host_->close(*id, self->session_);
            return completion(LocalError(QStringLiteral("本地 MCP 已关闭或配置已变更")));
        }
        self->processID_ = *id;
        self->timer_ = new QTimer();
        self->timer_->setInterval(25);
        QObject::connect(self->timer_, &QTimer::timeout, [weak] {
            if (auto s = weak.lock()) s->poll();
        });
        completion(fw::Error());
    });
}

bool HVAIZIVMCPTransport::ready() const {
    return !closed_ && host_ && !processID_.isEmpty() && host_->isRunning(processID_, session_);
}

void HVAIZIVMCPTransport::request(const QVariantMap& envelope, Completion completion) {
    if (!ready()) return completion(std::nullopt, LocalError(QStringLiteral("本地 MCP 已关闭或配置已变更")));
    const QByteArray line = fw::JSON::write(envelope) + "\n";
    const QString id = fw::Str(envelope, "id");
    std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
    if (!id.isEmpty()) waiting_.insert(id, completion);
    host_->exchange(processID_, line, session_, [weak, id, completion](const std::optional<QVariantMap>& chunk, const fw::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error.isNull()) {
            self->waiting_.remove(id);
            return completion(std::nullopt, error);
        }
        if (chunk) self->buffer_ += chunk->value("stdout").toByteArray();
        if (id.isEmpty()) completion(QVariantMap(), fw::Error());
        self->deliverLines();
        if (!self->waiting_.isEmpty() && self->timer_) self->timer_->start();
    });
}

void HVAIZIVMCPTransport::poll() {
    if (polling_ || closed_ || waiting_.isEmpty()) {
        if (waiting_.isEmpty() && timer_) timer_->stop();
        return;
    }
    polling_ = true;
    std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
    host_->exchange(processID_, std::nullopt, session_, [weak](const std::optional<QVariantMap>& chunk, const fw::Error& error) {
        auto self = weak.lock();
        if (!self) return;
        self->polling_ = false;
        if (!error.isNull()) return self->fail(error);
        if (chunk) {
            self->buffer_ += chunk->value("stdout").toByteArray();
            if (fw::Flag(*chunk, "overflow")) return self->fail(LocalError(QStringLiteral("本地 MCP 输出超过 8 MiB")));
        }
        self->deliverLines();
        if (chunk && !fw::Flag(*chunk, "running") && !self->waiting_.isEmpty())
            self->fail(LocalError(QStringLiteral("本地 MCP 进程已退出")));
    });
}

void HVAIZIVMCPTransport::deliverLines() {
    qsizetype end;
    while ((end = buffer_.indexOf('\n')) >= 0) {
        const QByteArray line = buffer_.left(end).trimmed();
        buffer_.remove(0, end + 1);
        const QVariant value = fw::JSON::read(line);
        const QVariantMap message = value.toMap();
        const QString id = fw::Str(message, "id");
        if (id.isEmpty() || !waiting_.contains(id)) continue;  // notifications, server requests, strangers
        Completion completion = waiting_.take(id);
        if (fw::Str(message, "jsonrpc") == QLatin1String("2.0") && !message.contains("error") &&
            message.value("result").typeId() == QMetaType::QVariantMap)
            completion(message.value("result").toMap(), fw::Error());
        else
            completion(std::nullopt, MCPError(QStringLiteral("MCP协议响应不完整或服务拒绝调用。")));
    }
    if (buffer_.size() > kMaxLine) fail(LocalError(QStringLiteral("本地 MCP 输出超过 8 MiB")));
}

void HVAIZIVMCPTransport::fail(const fw::Error& error) {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) it.value()(std::nullopt, error);
}

void HVAIZIVMCPTransport::close() {
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->stop();
    if (host_ && !processID_.isEmpty()) host_->close(processID_, session_);
    fail(LocalError(QStringLiteral("本地 MCP 已关闭或配置已变更")));
}

}  // namespace hvai
