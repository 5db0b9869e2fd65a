// The Mach-O reader, the Objective-C metadata reader and the class dump:
// any bytes give headers or an error, never a crash.
#include "App/MachO/bridge/ClassDump.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
int count(const uint8_t*, size_t, void* context) {
    ++*static_cast<int*>(context);
    return 1;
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
    return 0;
}
