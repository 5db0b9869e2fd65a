// The property-list reader (XML, binary and the old ASCII form): any bytes
// give a value or an error, and a value read writes back, in XML and in
// binary, to bytes that read to the same value. (The binary writer's object
// order may differ from run to run, so values are compared in XML.)
#include "Platform/Foundation/Plist.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fw::Error error;
    const QVariant value = fw::PlistRead(fuzz::bytes(data, size), &error);
    if (!error.isNull()) return 0;
    for (fw::PlistFormat format : {fw::PlistFormat::XML, fw::PlistFormat::Binary}) {
        fw::Error writeError;
        const QByteArray once = fw::PlistWrite(value, format, &writeError);
        if (once.isEmpty()) continue;  // values a plist cannot hold (a NUL in a string)
        fw::Error readError;
        const QVariant again = fw::PlistRead(once, &readError);
        if (!readError.isNull()) fuzz::fail("written plist does not read back");
        if (fw::PlistWrite(again, fw::PlistFormat::XML) != fw::PlistWrite(value, fw::PlistFormat::XML))
            fuzz::fail("a written plist reads back to another value");
    }
    return 0;
}
