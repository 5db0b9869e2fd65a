#include "App/MachO/objc/TypeEncoding.h"

#include <gtest/gtest.h>

using tarvik::objc::decode_type;
using tarvik::objc::method_signature;

TEST(TypeEncoding, DecodeType) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"i", "int"},
        {"r*", "const char *"},
        {"@", "id"},
        {"@?", "id /* block */"},
        {"^v", "void *"},
        {"^?", "void * *"},
        {"^{__CFString=}", "__CFString *"},
        {"{CGRect={CGPoint=dd}{CGSize=dd}}", "CGRect"},
        {"{?=ii}", "struct"},
        {"{}", "struct"},
        {"(?=iq)", "union"},
        {"(Value=iq)", "Value"},
        {"[4i]", "int[4]"},
        {"[8]", "void[8]"},
        {"[i]", "int[]"},
        {"[2[3^i]]", "int *[3][2]"},
        {"b3", "int : 3"},
        {"b", "int : "},
        {"Vv", "void"},
        {"r", "r"},
        {"nO", "nO"},
        {"", ""},
        {"@\"NSString\"", "NSString *"},
        {"@\"<NSCopying>\"", "id <NSCopying>"},
        {"@\"NSObject<NSCopying>\"", "NSObject<NSCopying> *"},
        {"@\"\"", "id"},
        {"@\"Unterminated", "Unterminated *"},
        {"{Open=ii", "Open"},
        {"Aq", "A"},
        {"jd", "j"},
        {"\xE9", "\xC3\xA9"},
        {"^", "void *"},
        {"Qi", "unsigned long long"},
    };
    for (const auto& [enc, want] : cases) EXPECT_EQ(decode_type(enc), want) << enc;
}

TEST(TypeEncoding, DepthLimitSwallowsTheRest) {
    const std::string carets(66, '^');
    std::string want = "?";
    for (int i = 0; i < 65; ++i) want += " *";
    EXPECT_EQ(decode_type(carets + "i"), want);
    // deep arrays are bounded the same way and never recurse without limit
    std::string arrays;
    for (int i = 0; i < 5000; ++i) arrays += "[1";
    EXPECT_FALSE(decode_type(arrays).empty());
}

TEST(TypeEncoding, MethodSignature) {
    struct Case {
        const char* selector;
        const char* encoding;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"count", "Q16@0:8", "(unsigned long long)count"},
        {"setObject:forKey:", "v32@0:8@16@24", "(void)setObject:(id)arg1 forKey:(id)arg2"},
        {"initWithFrame:", "@48@0:8{CGRect={CGPoint=dd}{CGSize=dd}}16", "(id)initWithFrame:(CGRect)arg1"},
        {"a:b:", "v20@0:8i16", "(void)a:(int)arg1 b:(id)arg2"},
        {"plain", "v24@0:8i16", "(void)plain"},
        {"only:", "r", "(id)only:(id)arg1"},
        {"x:", "v24@0:8Ai16", "(void)x:(A)arg1"},
        {"block:", "v24@0:8@?16", "(void)block:(id /* block */)arg1"},
        {"name:", "@\"NSString\"24@0:8@\"NSString\"16", "(NSString *)name:(NSString *)arg1"},
        {"::", "v24@0:8i16i20", "(void):(int)arg1 :(int)arg2"},
        {"", "", "(id)"},
    };
    for (const Case& c : cases) EXPECT_EQ(method_signature(c.selector, c.encoding), c.want) << c.selector;
}
