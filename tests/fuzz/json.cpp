// The JSON reader: any bytes give a value or an error, and what it reads
// writes back to bytes that read to the same bytes again (the byte budgets
// and digests depend on that).
#include "Platform/Foundation/JSON.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (fw::JSON::Options options : {fw::JSON::None, fw::JSON::FragmentsAllowed}) {
        fw::Error error;
        const QVariant value = fw::JSON::read(fuzz::bytes(data, size), &error, options);
        if (!error.isNull()) continue;
        fw::Error writeError;
        const QByteArray once = fw::JSON::write(value, fw::JSON::FragmentsAllowed, &writeError);
        if (once.isEmpty()) continue;  // values JSON cannot write (NaN from a huge number, say)
        const QVariant again = fw::JSON::read(once, &error, fw::JSON::FragmentsAllowed);
        if (!error.isNull()) fuzz::fail("written JSON does not read back");
        if (fw::JSON::write(again, fw::JSON::FragmentsAllowed) != once) fuzz::fail("JSON bytes not stable");
    }
    return 0;
}
