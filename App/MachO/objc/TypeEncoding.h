#pragma once
// Objective-C runtime type encodings rendered as header text. Never fails:
// what cannot be read is passed through or replaced by a fixed fallback.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::objc {

class Parser {
public:
    explicit Parser(std::string_view text) : bytes_(text) {}
    std::optional<std::string> parse_type_d(int depth);
    std::string take(const char* fixed);
    std::string read_number();
    std::string read_quoted();
    std::string read_balanced(char open, char close);
    bool at_end() const { return pos_ >= bytes_.size(); }
    size_t pos() const { return pos_; }

private:
    std::string parse_object();
    std::string_view bytes_;
    size_t pos_ = 0;
};

std::string named_aggregate(std::string_view content, const char* keyword);
std::string decode_type(std::string_view encoding);
std::string method_signature(std::string_view selector, std::string_view encoding);

}  // namespace tarvik::objc
