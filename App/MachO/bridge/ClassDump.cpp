#include "App/MachO/bridge/ClassDump.h"

#include "App/MachO/objc/TypeEncoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace holvane::classdump {

namespace {
constexpr uint64_t kMaxInput = 4294967296ull;
constexpr uint64_t kMaxDeclarations = 1000000;
constexpr size_t kMaxDeclaration = 4194304;
constexpr size_t kMaxOutput = 268435456;

void protocolsPart(const std::vector<std::string>& protocols, std::string& out) {
    if (protocols.empty()) return;
    out += " <";
    for (size_t i = 0; i < protocols.size(); ++i) {
        if (i) out += ", ";
        out += protocols[i];
    }
    out += ">";
}

void methods(const std::vector<tarvik::objc::ObjcMethod>& list, const char* prefix, std::string& out) {
    for (const auto& m : list) {
        out += prefix;
        out += m.types.empty() ? m.name : tarvik::objc::method_signature(m.name, m.types);
        out += ";\n";
    }
}

// A caller-owned copy with inner zero bytes turned into spaces.
char* handOut(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    for (size_t i = 0; i < s.size(); ++i)
        if (p[i] == 0) p[i] = ' ';
    p[s.size()] = 0;
    return p;
}

// Both entry points: `deliver` gets every finished declaration and returns
// an error text to stop, or nothing to go on.
std::optional<std::string> run(const uint8_t* bytes, size_t length,
                               const std::function<std::optional<std::string>(const std::string&)>& deliver) {
    if (!bytes || length < 32 || uint64_t(length) > kMaxInput) return std::string("Mach-O input must be 32 bytes to 4 GB");
    auto slice = tarvik::macho::select_arm64_slice(bytes, length);
    if (!slice) return "Invalid Mach-O: " + slice.error().display();
    auto cmds = tarvik::macho::load_commands(slice->bytes);
    if (!cmds) return "Invalid Mach-O: " + cmds.error().display();
    for (const auto& lc : cmds.value()) {
        if (lc.cmd != 44) continue;
        auto info = tarvik::macho::parse_encryption(lc.payload);
        if (!info) return info.error().display();
        if (info->cryptid != 0) return std::string("ENCRYPTED: cryptid != 0; provide a decrypted binary. No headers were produced.");
    }
    auto classes = tarvik::objc::parse_objc_classes(bytes, length);
    if (!classes) return classes.error().display();
    auto categories = tarvik::objc::parse_objc_categories(bytes, length);
    if (!categories) return categories.error().display();
    if (uint64_t(classes->size()) + categories->size() > kMaxDeclarations)
        return std::string("Declaration count exceeds 1000000");

    std::string buffer;
    auto finish = [&]() -> std::optional<std::string> {
        if (buffer.size() > kMaxDeclaration) return std::string("Single declaration exceeds 4 MB");
        return deliver(buffer);
    };
    for (const auto& c : classes.value()) {
        buffer.clear();
        render_class(c, buffer);
        if (auto e = finish()) return e;
    }
    for (const auto& c : categories.value()) {
        buffer.clear();
        render_category(c, buffer);
        if (auto e = finish()) return e;
    }
    if (classes->empty() && categories->empty())
        return std::string("NO_OBJC_METADATA: no Objective-C classes or categories were recovered; Swift-only/stripped images may contain none.");
    return std::nullopt;
}

std::optional<std::string> guarded(const uint8_t* bytes, size_t length,
                                   const std::function<std::optional<std::string>(const std::string&)>& deliver) {
    try {
        return run(bytes, length, deliver);
    } catch (const std::bad_alloc&) {
        return std::string("Out of memory while building headers");
    } catch (...) {
        return std::string("Malformed metadata: parser rejected the image");
    }
}

void setError(char** error, const std::string& text) {
    if (error) *error = handOut(text);
}
}  // namespace

void render_class(const tarvik::objc::ObjcClass& c, std::string& out) {
    out += "@interface ";
    out += c.name;
    if (c.superclass) {
        out += " : ";
        out += *c.superclass;
    }
    protocolsPart(c.protocols, out);
    out += "\n";
    if (!c.ivars.empty()) {
        out += "{\n";
        for (const auto& iv : c.ivars) {
            char hex[24];
            std::snprintf(hex, sizeof hex, "%x", iv.offset);
            out += "    ";
            out += tarvik::objc::decode_type(iv.type);
            out += " ";
            out += iv.name;
            out += "; // +0x";
            out += hex;
            out += "\n";
        }
        out += "}\n";
    }
    methods(c.class_methods, "+ ", out);
    methods(c.instance_methods, "- ", out);
    out += "@end\n\n";
}

void render_category(const tarvik::objc::ObjcCategory& c, std::string& out) {
    out += "@interface ";
    out += c.class_name ? *c.class_name : std::string("UnknownClass");
    out += " (";
    out += c.name;
    out += ")";
    protocolsPart(c.protocols, out);
    out += "\n";
    methods(c.class_methods, "+ ", out);
    methods(c.instance_methods, "- ", out);
    out += "@end\n\n";
}

}  // namespace holvane::classdump



extern "C" int hv_classdump_visit_bytes(const uint8_t* bytes, size_t length, void* context,
                                        hv_classdump_callback callback, char** error) {
    if (error) *error = nullptr;
    auto failure = holvane::classdump::guarded(bytes, length, [&](const std::string& decl) -> std::optional<std::string> {
        if (!callback || callback(reinterpret_cast<const uint8_t*>(decl.data()), decl.size(), context) == 0)
            return std::string("Output callback stopped");
        return std::nullopt;
    });
    if (failure) {
        holvane::classdump::setError(error, *failure);
        return 0;
    }
    return 1;
}

extern "C" char* hv_classdump_bytes(const uint8_t* bytes, size_t length, char** error) {
    if (error) *error = nullptr;
    std::string output;
    auto failure = holvane::classdump::guarded(bytes, length, [&](const std::string& decl) -> std::optional<std::string> {
        if (output.size() + decl.size() > holvane::classdump::kMaxOutput) return std::string("Header output exceeds 256 MB");
        output += decl;
        return std::nullopt;
    });
    char* text = nullptr;
    if (!failure) {
        try {
            text = holvane::classdump::handOut(output);
        } catch (...) {
        }
        if (!text) failure = std::string("Out of memory while building headers");
    }
    if (failure) {
        holvane::classdump::setError(error, *failure);
        return nullptr;
    }
    return text;
}

extern "C" void hv_classdump_free(char* text) {
    std::free(text);
}
