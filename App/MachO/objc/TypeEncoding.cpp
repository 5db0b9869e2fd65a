/*
 * Turns Objective-C type encodings into readable C-style type names and whole method signatures. A
 * Parser moves one position forward through the encoding; each helper leaves it just behind what
 * it consumed, so parse_type_d can be called again for the next type. Pointers and arrays recurse
 * with a depth count, while structs and unions are reduced to their name without looking at their
 * fields. method_signature drives the same parser over a full method encoding and joins the
 * results with the parts of the selector.
 */
#include "App/MachO/objc/TypeEncoding.h"

#include "App/MachO/reader/MachOImage.h"

#include <vector>

namespace tarvik::objc {

namespace {
// Bounds the recursion through pointers and arrays, so a long run of '^' cannot exhaust the stack.
constexpr int kMaxDepth = 64;

std::string lossy(std::string_view s) {
    // decode_text stops at a zero byte; encodings read from the image have none.
    return macho::decode_text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool isQualifier(char c) {
    return c == 'N' || c == 'O' || c == 'R' || c == 'V' || c == 'n' || c == 'o' || c == 'r';
}

// Trailing Unicode White_Space (ASCII and the multi-byte spaces) removed.
void trimTrailingWhite(std::string& s) {
    static const char* const kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                         "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                         "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                         "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                         "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Starts over after each removal, because ASCII and multi-byte spaces can follow each other in
    // any order.
    for (;;) {
        if (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) { s.pop_back(); continue; }
        bool removed = false;
        for (const char* m : kMulti) {
            const std::string_view mv(m);
            if (s.size() >= mv.size() && std::string_view(s).substr(s.size() - mv.size()) == mv) {
                s.resize(s.size() - mv.size());
                removed = true;
                break;
            }
        }
        if (!removed) return;
    }
}
}  // namespace

std::string Parser::take(const char* fixed) {
    ++pos_;
    return fixed;
}

// Returns an empty string and stays put when no digit follows, so callers can also use it to skip
// an optional number.
std::string Parser::read_number() {
    const size_t start = pos_;
    while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') ++pos_;
    return std::string(bytes_.substr(start, pos_ - start));
}

std::string Parser::read_quoted() {
    ++pos_;  // opening quote
    const size_t start = pos_;
    while (pos_ < bytes_.size() && bytes_[pos_] != '"') ++pos_;
    std::string text = lossy(bytes_.substr(start, pos_ - start));
    // Steps over the closing quote only if there is one; an unclosed name runs to the end.
    if (pos_ < bytes_.size()) ++pos_;
    return text;
}

// Returns the text between the outer brackets and counts nested pairs of the same kind:
// "{A={B=i}f}" gives "A={B=i}f". Without a closing bracket it returns the rest and leaves the
// position at the end.
std::string Parser::read_balanced(char open, char close) {
    ++pos_;  // opening bracket
    const size_t start = pos_;
    int depth = 1;
    while (pos_ < bytes_.size()) {
        const char c = bytes_[pos_];
        if (c == open) {
            ++depth;
        } else if (c == close) {
            if (depth == 1) {
                std::string text(bytes_.substr(start, pos_ - start));
                ++pos_;
                return text;
            }
            --depth;
        }
        ++pos_;
    }
    return std::string(bytes_.substr(start));
}

// The quoted part names a class or protocols: @"NSString" gives "NSString *", @"<NSCopying>" gives
// "id <NSCopying>", and an empty name plain "id". A '?' after the '@' marks a block.
std::string Parser::parse_object() {
    ++pos_;  // '@'
    if (pos_ < bytes_.size() && bytes_[pos_] == '"') {
        std::string name = read_quoted();
        if (name.empty()) return "id";
        if (name[0] == '<') return "id " + name;
        return name + " *";
    }
    if (pos_ < bytes_.size() && bytes_[pos_] == '?') {
        ++pos_;
        return "id /* block */";
    }
    return "id";
}

std::optional<std::string> Parser::parse_type_d(int depth) {
    if (depth > kMaxDepth) {
        // Jumping to the end makes every enclosing level finish, instead of reading the remainder
        // as further types.
        pos_ = bytes_.size();
        return std::string("?");
    }
    if (pos_ >= bytes_.size()) return std::nullopt;
    bool isConst = false;
    // Of the qualifiers only 'r' shows in the result, so "r*" becomes "const char *"; the others
    // are skipped.
    while (pos_ < bytes_.size() && isQualifier(bytes_[pos_])) {
        if (bytes_[pos_] == 'r') isConst = true;
        ++pos_;
    }
    // Qualifiers with no type behind them count as no type, and the caller picks the substitute.
    if (pos_ >= bytes_.size()) return std::nullopt;
    std::string t;
    const unsigned char c = static_cast<unsigned char>(bytes_[pos_]);
    switch (c) {
    case 'c': t = take("char"); break;
    case 'i': t = take("int"); break;
    case 's': t = take("short"); break;
    case 'l': t = take("long"); break;
    case 'q': t = take("long long"); break;
    case 'C': t = take("unsigned char"); break;
    case 'I': t = take("unsigned int"); break;
    case 'S': t = take("unsigned short"); break;
    case 'L': t = take("unsigned long"); break;
    case 'Q': t = take("unsigned long long"); break;
    case 'f': t = take("float"); break;
    case 'd': t = take("double"); break;
    case 'D': t = take("long double"); break;
    case 'B': t = take("BOOL"); break;
    case 'v': t = take("void"); break;
    case '*': t = take("char *"); break;
    case '#': t = take("Class"); break;
    case ':': t = take("SEL"); break;
    case '?': t = take("void *"); break;
    case '@': t = parse_object(); break;
    case '^': {
        ++pos_;
        // A '^' at the very end has no target type and becomes "void *".
        t = parse_type_d(depth + 1).value_or("void") + " *";
        break;
    }
    case '[': {
        const std::string inner = read_balanced('[', ']');
        size_t digits = 0;
        while (digits < inner.size() && inner[digits] >= '0' && inner[digits] <= '9') ++digits;
        // The element type is read by a parser of its own behind the digits, so "[12f]" gives
        // "float[12]".
        Parser element(std::string_view(inner).substr(digits));
        t = element.parse_type_d(depth + 1).value_or("void") + "[" + lossy(inner.substr(0, digits)) + "]";
        break;
    }
    case '{': t = named_aggregate(read_balanced('{', '}'), "struct"); break;
    case '(': t = named_aggregate(read_balanced('(', ')'), "union"); break;
    case 'b': {
        ++pos_;
        t = "int : " + read_number();
        break;
    }
    default:
        // An unknown code still moves on by one byte, which guarantees that the loop in
        // method_signature ends.
        ++pos_;
        if (c < 0x80) {
            t = std::string(1, char(c));
        } else {
            // Writes the byte as the two-byte UTF-8 form of the same code point: 0xE9 becomes C3
            // A9.
            t.push_back(char(0xC0 | (c >> 6)));
            t.push_back(char(0x80 | (c & 0x3F)));
        }
        break;
    }
    return isConst ? "const " + t : t;
}

// The name ends at the first '=': "CGPoint=dd" gives "CGPoint". Anonymous content such as "?=ii"
// leaves only the keyword.
std::string named_aggregate(std::string_view content, const char* keyword) {
    const size_t eq = content.find('=');
    const std::string_view name = eq == std::string_view::npos ? content : content.substr(0, eq);
    if (name.empty() || name == "?") return keyword;
    return lossy(name);
}

// Only the first type is decoded and anything after it is ignored; an encoding without a type
// comes back unchanged.
std::string decode_type(std::string_view encoding) {
    Parser p(encoding);
    if (auto t = p.parse_type_d(0)) return *t;
    return std::string(encoding);
}

std::string method_signature(std::string_view selector, std::string_view encoding) {
    Parser p(encoding);
    const std::string ret = p.parse_type_d(0).value_or("id");
    // Numbers after the types are stack sizes and offsets, which the signature does not need. In
    // "v24@0:8@16" the 24, 0, 8 and 16 are skipped.
    p.read_number();
    std::vector<std::string> types;
    while (!p.at_end()) {
        auto t = p.parse_type_d(0);
        if (!t) break;
        p.read_number();
        types.push_back(std::move(*t));
    }
    std::vector<std::string> args;
    // The first two arguments are the implicit self and _cmd. The example leaves one "id", so with
    // setName: the result is "(void)setName:(id)arg1".
    if (types.size() > 2) args.assign(types.begin() + 2, types.end());

    size_t colons = 0;
    for (char c : selector) colons += c == ':';
    std::string out = "(" + ret + ")";
    if (colons == 0) return out + std::string(selector);
    size_t start = 0;
    for (size_t k = 1; k <= colons; ++k) {
        const size_t colon = selector.find(':', start);
        out += selector.substr(start, colon - start);
        out += ":(";
        // An encoding with fewer arguments than the selector has colons is filled up with "id".
        out += k <= args.size() ? args[k - 1] : "id";
        out += ")arg" + std::to_string(k) + " ";
        start = colon + 1;
    }
    // Each argument adds a space as separator, and the one after the last must go.
    trimTrailingWhite(out);
    return out;
}

}  // namespace tarvik::objc
