#pragma once
// The answer to one JSON-RPC request in an MCP server's HTTP reply body:
// one JSON message, or an event stream whose events carry messages. Only a
// message whose string id is the request's answers it; other messages
// (notifications, requests of the server, answers to others) are passed
// over. The HTTP exchange reads an event stream with a reader as it arrives
// (an unfinished last event does not count until the body ends) and a single
// message once the body has ended.
#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QVariantMap>

#include <optional>

namespace hvai {

struct HVAIMCPReply {
    bool answered = false;              // a message with the request's id was found
    std::optional<QVariantMap> result;  // its result; none when it is an error or incomplete
};

// An event stream read chunk by chunk: each byte is decoded and looked at
// once, and only the line still being received is kept, so an answer near the
// reply limit costs what the body's size costs. A body that is not UTF-8 up to
// where it has arrived answers nothing (a character cut by a chunk boundary
// waits for its next bytes).
class HVAIMCPReplyReader {
public:
    explicit HVAIMCPReplyReader(QString requestID);
    // The bytes that follow those already received.
    HVAIMCPReply append(const QByteArray& chunk);
    // The body has ended: its last event ends there too.
    HVAIMCPReply finish();

private:
    void line(QStringView text);
    HVAIMCPReply answer() const;

    QString requestID_;
    QStringDecoder decoder_{QStringDecoder::Utf8};
    QString pending_;        // decoded text after the last line break
    qsizetype searched_ = 0;  // how far pending_ is known to hold no line break
    QString event_;          // the data lines of the event being received
    std::optional<HVAIMCPReply> found_;
    QByteArray tail_;        // the last bytes received, for a character still arriving
};

// The whole body at once, or (`ended` false) as much of it as has arrived.
HVAIMCPReply HVAIMCPReadReply(const QByteArray& body, bool eventStream, const QString& requestID, bool ended);

}  // namespace hvai
