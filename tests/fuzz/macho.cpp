// The Mach-O reader, the Objective-C metadata reader and the class dump,
// then the binary analysis actions over the same bytes: any bytes give
// results or an error, never a crash.
#include "App/MachO/HVAIBinaryParse.h"
#include "App/MachO/bridge/ClassDump.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
int count(const uint8_t*, size_t, void* context) {
    ++*static_cast<int*>(context);
    return 1;
}

// Each action with arguments drawn from the input's last bytes, so mutations
// reach paging, slices, decode ranges and code addresses too.
void analyse(const QByteArray& data) {
    uint32_t tail = 0;
    for (qsizetype i = std::max<qsizetype>(0, data.size() - 4); i < data.size(); ++i) tail = tail << 8 | uint8_t(data[i]);
    QString address;
    for (const char* action : {"overview", "obfuscation_scan", "symbols", "strings", "functions", "disassemble",
                               "branches", "cfg", "xrefs", "decode"}) {
        QVariantMap args{{"action", action}, {"limit", qint64(1 + tail % 200)}};
        if (tail & 0x100) args.insert("slice", qint64(tail >> 9 & 1));
        if (tail & 0x400) args.insert("offset", qint64(tail >> 11 & 7));
        if (!address.isEmpty()) args.insert("address", address);
        if (QLatin1String(action) == QLatin1String("decode")) {
            args.insert("file_offset", qint64(data.isEmpty() ? 0 : tail % uint32_t(data.size())));
            args.insert("byte_count", qint64(1 + (tail >> 16) % 256));
            args.insert("encoding", QStringList{"base64", "hex", "xor"}.at(tail % 3));
            args.insert("key_hex", "a55a");
        }
        fw::Error error;
        const auto result = HVAIBinaryParse(data, args, &error);
        // Functions found give the code actions a real address to start at.
        if (result && QLatin1String(action) == QLatin1String("functions")) {
            const QVariantList items = result->value("items").toList();
            if (!items.isEmpty()) address = items.at(int(tail % uint32_t(items.size()))).toMap().value("address").toString();
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* error = nullptr;
    char* text = hv_classdump_bytes(data, size, &error);
    hv_classdump_free(text);
    hv_classdump_free(error);
    int visited = 0;
    char* visitError = nullptr;
    (void)hv_classdump_visit_bytes(data, size, &visited, count, &visitError);
    hv_classdump_free(visitError);
    analyse(fuzz::bytes(data, size));
    return 0;
}
