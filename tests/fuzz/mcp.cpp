// An MCP server's reply to one JSON-RPC request, as the HTTP exchange reads
// it: one JSON message, or an event stream received in chunks of any size.
// The answer taken while the stream arrives is the answer of the whole
// body: a chunk boundary never turns part of an event into a whole one.
#include "App/AI/MCP/HVAIMCPReply.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QStringDecoder>

namespace {

bool same(const hvai::HVAIMCPReply& a, const hvai::HVAIMCPReply& b) { return a.answered == b.answered && a.result == b.result; }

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
    // As the exchange receives it: the first answer of a prefix ends it.
    hvai::HVAIMCPReply streamed;
    for (qsizetype end = chunk; end < body.size() && !streamed.answered; end += chunk)
        streamed = hvai::HVAIMCPReadReply(body.left(end), true, id, false);
    if (!streamed.answered) streamed = whole;
    // A body that is not UTF-8 as a whole may still answer in its first chunks.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(body);
    Q_UNUSED(decoded)
    if (!decoder.hasError() && !same(streamed, whole)) fuzz::fail("the streamed answer differs from the whole body's");
    return 0;
}
