// The provider stream decoder for each wire protocol: any reply, cut into
// any chunks, ends in exactly one "done" or one "error", after every other
// event.
#include "App/AI/Providers/HVAIStreamDecoder.h"
#include "Platform/Foundation/JSON.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const char* const wires[] = {"chat", "responses", "anthropic", "gemini", "deepseek"};
    const QString wire = QString::fromLatin1(wires[data[0] % 5]);
    const size_t chunk = size_t(data[1] % 64) + 1;
    const QByteArray reply = fuzz::bytes(data + 2, size - 2);
    int ends = 0;
    bool afterEnd = false;
    hvai::HVAIStreamDecoder decoder(wire, [&](const hvai::HVAIStreamEvent& event) {
        if (ends > 0) afterEnd = true;
        const QString type = event.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("done") || type == QLatin1String("error")) ++ends;
    });
    // A reply that is one JSON object (a non-streamed answer) goes in whole
    // when the second byte's high bit asks for it.
    const QVariant whole = (data[1] & 0x80) ? fw::JSON::read(reply) : QVariant();
    if (whole.typeId() == QMetaType::QVariantMap) {
        decoder.acceptJSON(whole.toMap());
    } else {
        for (qsizetype at = 0; at < reply.size() && !decoder.ended(); at += qsizetype(chunk))
            decoder.appendData(reply.mid(at, qsizetype(chunk)));
    }
    decoder.finish();
    if (ends != 1) fuzz::fail("a reply did not end exactly once");
    if (afterEnd) fuzz::fail("an event came after the end");
    return 0;
}
