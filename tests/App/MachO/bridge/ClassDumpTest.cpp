#include "App/MachO/bridge/ClassDump.h"
#include "tests/App/MachO/TestImages.h"

TEST(ClassDumpSmoke, DumpsSample) {
    auto b = machotest::buildDylib(machotest::kSampleSource);
    char* err = nullptr;
    char* text = hv_classdump_bytes(b.data(), b.size(), &err);
    ASSERT_TRUE(text) << err;
    EXPECT_NE(std::string(text).find("@interface Foo : NSObject <NSCopying, FWGreeter>\n"), std::string::npos);
    hv_classdump_free(text);
}
