/*
 * Talks JSON-RPC, one message per line, with a local process reached through an HVAIMCPStdioHost.
 * start() opens the process; request() queues an envelope, next() writes one at a time, and
 * consume() reads output until the matching answer arrives and finish() moves on to the next. The
 * state is used on the main thread, to which request() moves itself. generation_ changes with each
 * request, finish and close, so a late callback that carries an older number is ignored.
 */
#include "App/AI/MCP/HVAIZIVMCPTransport.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QThread>
#include <QCoreApplication>

namespace hvai {

namespace {

constexpr quint64 kMaxOutput = 8 * 1024 * 1024;
// Counts waiting requests only, not the active one: with one running, 16 more are accepted and the
// next is refused.
constexpr int kMaxWaiting = 16;
constexpr double kReplySeconds = 30.0;
constexpr double kPollSeconds = 0.03;

fw::Error WireError(const QString& message) { return fw::Error(QStringLiteral("Lumbra.LocalMCP"), 1, message); }

std::shared_ptr<HVAIMCPStdioHost>& HostSlot() {
    // Allocated and never freed, so it remains usable while other static objects are destroyed at
    // exit.
    static auto* host = new std::shared_ptr<HVAIMCPStdioHost>;
    return *host;
}

bool OnMain() { return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(); }

}  // namespace

void HVAISetMCPStdioHost(std::shared_ptr<HVAIMCPStdioHost> host) { HostSlot() = std::move(host); }
std::shared_ptr<HVAIMCPStdioHost> HVAIMCPStdioHostShared() { return HostSlot(); }

HVAIZIVMCPTransport::~HVAIZIVMCPTransport() {
    // An empty handle_ means that no process is open or that closeWithError() has already closed
    // it.
    if (host_ && !handle_.isEmpty()) host_->close(handle_, session_);
}

void HVAIZIVMCPTransport::start(const QString& command, const QStringList& arguments, const QVariantMap& environment,
                                const QString& session, std::function<void(const fw::Error&)> completion) {
    // Must come before host_ and session_ are replaced, since the old process is closed through
    // the old values. Requests still pending fail here.
    close();
    host_ = HVAIMCPStdioHostShared();
    session_ = session;
    const quint64 g = generation_;
    if (!host_) return completion(WireError(QStringLiteral("Linux 运行环境尚不能启动本地 MCP 进程")));
    std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
    const std::shared_ptr<HVAIMCPStdioHost> host = host_;
    host_->open(command, arguments, environment, session,
                [weak, g, host, session, completion](const std::optional<QString>& handle, const fw::Error& error) {
                    auto self = weak.lock();
                    // close() or another start() raises generation_, so a mismatch means this
                    // launch is no longer wanted.
                    if (!self || self->generation_ != g) {
                        // Closed or restarted meanwhile: the late process goes.
                        if (handle) host->close(*handle, session);
                        return completion(WireError(QStringLiteral("本地 MCP 启动已取消")));
                    }
                    self->handle_ = handle.value_or(QString());
                    completion(error.isNull() && !handle ? WireError(QStringLiteral("本地 MCP 启动已取消")) : error);
                });
}

// Asks the host each time, so a process that exited by itself is noticed before a request is
// queued.
bool HVAIZIVMCPTransport::ready() const { return host_ && !handle_.isEmpty() && host_->isRunning(handle_, session_); }

void HVAIZIVMCPTransport::request(const QVariantMap& envelope, Completion completion) {
    if (!OnMain()) {
        std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
        fw::DispatchQueue::main().async([weak, envelope, completion] {
            if (auto self = weak.lock()) self->request(envelope, completion);
            else completion(std::nullopt, WireError(QStringLiteral("本地 MCP 未启动或请求队列已满，请重新发现")));
        });
        return;
    }
    if (!ready() || queue_.size() >= kMaxWaiting)
        return completion(std::nullopt, WireError(QStringLiteral("本地 MCP 未启动或请求队列已满，请重新发现")));
    queue_.append(Entry{envelope, std::move(completion)});
    next();
}

void HVAIZIVMCPTransport::next() {
    // One request at a time; called again while one is active, it does nothing, and finish() calls
    // it once that one is done.
    if (active_ || queue_.isEmpty()) return;
    active_ = queue_.takeFirst();
    // The size limit applies per request, so the count starts again. buffer_ is kept, as it may
    // hold the start of a line.
    received_ = 0;
    const quint64 g = ++generation_;
    fw::Error encodeError;
    const QByteArray body = fw::JSON::write(active_->body, fw::JSON::None, &encodeError);
    if (body.isEmpty() || !encodeError.isNull()) return finish(std::nullopt, WireError(QStringLiteral("MCP 请求编码失败")));
    std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
    // The line break ends the message for the process; consume() splits its replies the same way.
    host_->exchange(handle_, body + '\n', session_, [weak, g](const std::optional<QVariantMap>& chunk, const fw::Error& error) {
        if (auto self = weak.lock()) self->consume(chunk, error, g);
    });
    // From the write on, however much unrelated output arrives meanwhile.
    fw::DispatchQueue::main().after(kReplySeconds, [weak, g] {
        auto self = weak.lock();
        if (self && self->generation_ == g && self->active_)
            self->closeWithError(WireError(QStringLiteral("本地 MCP 30 秒内未返回匹配响应，已关闭管道；请重新发现")));
    });
}

void HVAIZIVMCPTransport::consume(const std::optional<QVariantMap>& chunk, const fw::Error& error, quint64 g) {
    // Drops output callbacks of a request that has already been answered, timed out or closed.
    if (generation_ != g || !active_) return;
    if (!error.isNull() || !chunk) return closeWithError(error.isNull() ? WireError(QStringLiteral("本地 MCP 已关闭或配置已变更")) : error);
    const QByteArray out = chunk->value("stdout").toByteArray();
    received_ += quint64(out.size());
    if (fw::Flag(*chunk, "overflow") || received_ > kMaxOutput)
        return closeWithError(WireError(QStringLiteral("本地 MCP 响应超过 8 MiB，已停止服务")));
    buffer_ += out;
    qsizetype end;
    // Handles complete lines only; a partial last line stays in buffer_ until more output arrives.
    while (active_ && (end = buffer_.indexOf('\n')) >= 0) {
        const QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        if (line.isEmpty()) continue;
        const QVariant parsed = fw::JSON::read(line);
        const QVariantMap message = parsed.toMap();
        if (parsed.typeId() != QMetaType::QVariantMap || !fw::IsString(message.value("jsonrpc")) || fw::Str(message, "jsonrpc") != QLatin1String("2.0"))
            return closeWithError(WireError(QStringLiteral("本地 MCP stdout 含非 JSON-RPC 内容；日志应写入 stderr")));
        // The process is speaking on its own account. A notification is skipped, and a request,
        // which has an id, is refused so that it isn't left waiting.
        if (message.contains("method")) {
            if (message.contains("id")) {
                const QVariantMap refusal{{"jsonrpc", "2.0"},
                                          {"id", message.value("id")},
                                          {"error", QVariantMap{{"code", -32601}, {"message", "Client requests are disabled"}}}};
                // Its answer is not checked, but the output it carries is the
                // process's (the runtime hands out each byte once): keep it
                // for the next look at the buffer.
                std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
                host_->exchange(handle_, fw::JSON::write(refusal) + '\n', session_,
                                [weak, g](const std::optional<QVariantMap>& chunk, const fw::Error&) {
                                    auto self = weak.lock();
                                    if (!self || self->generation_ != g || !chunk) return;
                                    const QByteArray more = chunk->value("stdout").toByteArray();
                                    self->received_ += quint64(more.size());
                                    self->buffer_ += more;
                                });
            }
            continue;
        }
        // Answers to other ids, such as one left over from before, are passed over.
        if (!active_->body.contains("id") || message.value("id") != active_->body.value("id")) continue;
        if (!message.contains("error") && message.value("result").typeId() == QMetaType::QVariantMap)
            return finish(message.value("result").toMap(), fw::Error());
        return finish(std::nullopt, WireError(QStringLiteral("本地 MCP 拒绝调用或响应格式无效")));
    }
    if (!active_) return;
    // An envelope without an id is a notification and gets no answer, so it is finished with an
    // empty result once its first output has been read.
    if (!active_->body.contains("id")) return finish(QVariantMap(), fw::Error());
    // Tested after the buffer, so an answer written just before the process exited still counts.
    if (!fw::Flag(*chunk, "running"))
        return closeWithError(WireError(QStringLiteral("本地 MCP 进程已退出，未返回匹配响应；请检查命令和安装依赖")));
    std::weak_ptr<HVAIZIVMCPTransport> weak = weak_from_this();
    fw::DispatchQueue::main().after(kPollSeconds, [weak, g] {
        auto self = weak.lock();
        if (!self || self->generation_ != g || !self->active_) return;
        // Passing nullopt writes nothing and only collects new output. This repeats about every
        // 0.03 seconds until an answer, an error or the 30-second timer ends the request.
        self->host_->exchange(self->handle_, std::nullopt, self->session_, [weak, g](const std::optional<QVariantMap>& chunk, const fw::Error& error) {
            if (auto s = weak.lock()) s->consume(chunk, error, g);
        });
    });
}

void HVAIZIVMCPTransport::finish(const std::optional<QVariantMap>& result, const fw::Error& error) {
    if (!active_) return;
    // The completion is moved out and active_ cleared before it is called, so it may send a new
    // request itself; the next() below then finds that one active and returns.
    Completion completion = std::move(active_->completion);
    active_.reset();
    ++generation_;
    if (completion) completion(result, error);
    next();
}

// Stops the process and fails the active request first, then the waiting ones in order, all with
// the same error. The completions run last, when the queue, buffer and handle are already empty,
// so one that calls start() or request() meets a consistent state.
void HVAIZIVMCPTransport::closeWithError(const fw::Error& error) {
    ++generation_;
    const QString handle = handle_;
    handle_.clear();
    if (host_ && !handle.isEmpty()) host_->close(handle, session_);
    QList<Entry> waiting;
    if (active_) waiting.append(std::move(*active_));
    active_.reset();
    waiting.append(queue_);
    queue_.clear();
    buffer_.clear();
    for (Entry& entry : waiting)
        if (entry.completion) entry.completion(std::nullopt, error);
}

void HVAIZIVMCPTransport::close() { closeWithError(WireError(QStringLiteral("本地 MCP 已关闭或配置已变更"))); }

}  // namespace hvai
