#pragma once
// A local MCP server inside the Linux sandbox, spoken to as newline-
// delimited JSON-RPC over the program's raw standard streams. The sandbox
// side is a small process host (the Linux runtime's stdio processes);
// until one is installed no local server can start. Main thread only.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace hvai {

// What the transport needs of the sandbox: start a program with raw
// streams, trade input for the output collected since, ask whether it
// runs, end it. Completions on the main queue.
class HVAIMCPStdioHost {
public:
    virtual ~HVAIMCPStdioHost() = default;
    virtual void open(const QString& path, const QStringList& arguments, const QVariantMap& environment, const QString& session,
                      std::function<void(const std::optional<QString>& processID, const fw::Error& error)> completion) = 0;
    // chunk: {stdout (bytes), running (bool), overflow (bool)}.
    virtual void exchange(const QString& processID, const std::optional<QByteArray>& input, const QString& session,
                          std::function<void(const std::optional<QVariantMap>& chunk, const fw::Error& error)> completion) = 0;
    virtual bool isRunning(const QString& processID, const QString& session) = 0;
    virtual void close(const QString& processID, const QString& session) = 0;
};
void HVAISetMCPStdioHost(std::shared_ptr<HVAIMCPStdioHost> host);
std::shared_ptr<HVAIMCPStdioHost> HVAIMCPStdioHostShared();

// One local server process for one chat session: one message on the wire at
// a time (up to 16 waiting behind it), replies matched by id in the
// process's output lines, requests from the server refused, and the whole
// transport closed at bad output, more than 8 MiB for one message, no reply
// within 30 seconds or a process that ended. A generation counter drops
// every answer and timer of an earlier message or start.
class HVAIZIVMCPTransport : public std::enable_shared_from_this<HVAIZIVMCPTransport> {
public:
    using Completion = std::function<void(const std::optional<QVariantMap>& result, const fw::Error& error)>;
    ~HVAIZIVMCPTransport();

    void start(const QString& command, const QStringList& arguments, const QVariantMap& environment, const QString& session,
               std::function<void(const fw::Error& error)> completion);
    // Sends one envelope; a request waits for the reply with its id, a
    // notification completes once written. Any thread.
    void request(const QVariantMap& envelope, Completion completion);
    bool ready() const;
    void close();
    void closeWithError(const fw::Error& error);
    void fail(const fw::Error& error) { closeWithError(error); }

private:
    struct Entry {
        QVariantMap body;
        Completion completion;
    };
    void next();
    void consume(const std::optional<QVariantMap>& chunk, const fw::Error& error, quint64 generation);
    void finish(const std::optional<QVariantMap>& result, const fw::Error& error);

    std::shared_ptr<HVAIMCPStdioHost> host_;
    QString handle_;
    QString session_;
    QList<Entry> queue_;
    QByteArray buffer_;
    std::optional<Entry> active_;
    quint64 generation_ = 0;
    quint64 received_ = 0;
};

}  // namespace hvai
