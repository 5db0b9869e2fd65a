#include "App/AI/MCP/HVAIMCPReply.h"

#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QStringDecoder>

namespace hvai {

namespace {

bool IsMap(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }

HVAIMCPReply Answer(const QVariant& value, const QString& requestID) {
    HVAIMCPReply reply;
    if (!IsMap(value)) return reply;
    const QVariantMap m = value.toMap();
    if (fw::Str(m, "id") != requestID || !fw::IsString(m.value("id"))) return reply;
    reply.answered = true;
    if (fw::Str(m, "jsonrpc") == QLatin1String("2.0") && !m.contains("error") && IsMap(m.value("result")))
        reply.result = m.value("result").toMap();
    return reply;
}

}  // namespace

HVAIMCPReply HVAIMCPReadReply(const QByteArray& body, bool eventStream, const QString& requestID, bool ended) {
    if (!eventStream) return Answer(fw::JSON::read(body), requestID);
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(body);
    if (decoder.hasError()) return {};
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList lines = text.split(u'\n');
    // An event ends at a blank line; at the end of the body the last one
    // ends there too. Before that, what follows the last line break is a
    // line still being received.
    if (ended) lines << QString() << QString();
    else lines.removeLast();
    QString event;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("data:"))) {
            event += line.mid(5) + u'\n';
        } else if (line.isEmpty() && !event.isEmpty()) {
            const HVAIMCPReply reply = Answer(fw::JSON::read(event.toUtf8()), requestID);
            if (reply.answered) return reply;
            event.clear();
        }
    }
    return {};
}

}  // namespace hvai
