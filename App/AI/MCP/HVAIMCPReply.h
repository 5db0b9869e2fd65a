#pragma once
// The answer to one JSON-RPC request in an MCP server's HTTP reply body:
// one JSON message, or an event stream whose events carry messages. Only a
// message whose string id is the request's answers it; other messages
// (notifications, requests of the server, answers to others) are passed
// over. Pure: the HTTP exchange calls it on what it has received so far
// (`ended` false: an event stream's last, unfinished event does not count)
// and once more on the whole body.
#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace hvai {

struct HVAIMCPReply {
    bool answered = false;              // a message with the request's id was found
    std::optional<QVariantMap> result;  // its result; none when it is an error or incomplete
};

HVAIMCPReply HVAIMCPReadReply(const QByteArray& body, bool eventStream, const QString& requestID, bool ended);

}  // namespace hvai
