// An MCP server's reply to one JSON-RPC request, as the HTTP exchange reads
// it: one JSON message, or an event stream received in chunks of any size.
// The answer taken while the stream arrives is the answer of the whole
// body: a chunk boundary never turns part of an event into a whole one.
// The reader that keeps its place gives, after every chunk, what reading
// everything received so far from the start gives.
#include "App/AI/MCP/HVAIMCPReply.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QStringDecoder>

namespace {

bool same(const hvai::HVAIMCPReply& a, const hvai::HVAIMCPReply& b) { return a.answered == b.answered && a.result == b.result; }

// The event stream read from the start: decode it all, split it into lines,
// look at every event.
hvai::HVAIMCPReply fromStart(const QByteArray& body, const QString& id, bool ended) {
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(body);
    if (decoder.hasError()) return {};
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList lines = text.split(u'\n');
    if (ended) lines << QString() << QString();
    else lines.removeLast();
    QString event;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("data:"))) {
            event += line.mid(5) + u'\n';
        } else if (line.isEmpty() && !event.isEmpty()) {
            // One message, as a single-message body.
            const hvai::HVAIMCPReply reply = hvai::HVAIMCPReadReply(event.toUtf8(), false, id, true);
            if (reply.answered) return reply;
            event.clear();
        }
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte: event stream or not, and the chunk size.
    const bool stream = data[0] & 1;
    const qsizetype chunk = 1 + (data[0] >> 1);
    const QByteArray body = fuzz::bytes(data + 1, size - 1);
    const QString id = QStringLiteral("REQ-1");
    const hvai::HVAIMCPReply whole = hvai::HVAIMCPReadReply(body, stream, id, true);
    if (!whole.answered && whole.result) fuzz::fail("a result without an answer");
    if (!stream) return 0;
    if (body.size() < 8192 && !same(whole, fromStart(body, id, true))) fuzz::fail("the whole body answers otherwise than read from the start");
    // As the exchange receives it: the first answer of a prefix ends it.
    hvai::HVAIMCPReplyReader reader(id);
    hvai::HVAIMCPReply streamed;
    qsizetype fed = 0;
    for (qsizetype end = chunk; end < body.size() && !streamed.answered; end += chunk) {
        streamed = reader.append(body.mid(fed, end - fed));
        fed = end;
        if (body.size() < 8192 && !same(streamed, fromStart(body.left(end), id, false)))
            fuzz::fail("the reader answers otherwise than the received bytes read from the start");
    }
    if (!streamed.answered) {
        reader.append(body.mid(fed));
        streamed = reader.finish();
        if (!same(streamed, whole)) fuzz::fail("the reader's answer at the end differs from the whole body's");
    }
    // A body that is not UTF-8 as a whole may still answer in its first chunks.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(body);
    Q_UNUSED(decoded)
    if (!decoder.hasError() && !same(streamed, whole)) fuzz::fail("the streamed answer differs from the whole body's");
    return 0;
}
