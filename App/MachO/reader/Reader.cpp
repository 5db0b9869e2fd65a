#include "App/MachO/reader/MachOImage.h"

#include <cstdio>
#include <cstring>

namespace tarvik::macho {

std::string Error::display() const {
    switch (kind) {
    case Kind::UnexpectedEnd:
        return "unexpected end of data at offset " + std::to_string(offset);
    case Kind::BadMagic: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", magic);
        return std::string("bad magic: 0x") + buf;
    }
    case Kind::NoArm64Slice:
        return "no arm64/arm64e slice found";
    case Kind::Malformed:
        break;
    }
    return "malformed structure: " + message;
}

std::optional<uint16_t> le16(Bytes b, uint64_t at) {
    if (at > b.size || b.size - at < 2) return std::nullopt;
    const uint8_t* p = b.data + at;
    return uint16_t(p[0] | (p[1] << 8));
}

std::optional<uint32_t> le32(Bytes b, uint64_t at) {
    if (at > b.size || b.size - at < 4) return std::nullopt;
    const uint8_t* p = b.data + at;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::optional<uint64_t> le64(Bytes b, uint64_t at) {
    if (at > b.size || b.size - at < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.data[at + i];
    return v;
}

// UTF-8 decoding with one U+FFFD per maximal invalid subpart, the usual
// "lossy" rule, so that names with stray bytes stay readable.
std::string decode_text(const uint8_t* p, size_t n) {
    const void* zero = std::memchr(p, 0, n);
    const size_t len = zero ? size_t(static_cast<const uint8_t*>(zero) - p) : n;
    size_t ascii = 0;
    while (ascii < len && p[ascii] < 0x80) ++ascii;
    if (ascii == len) return std::string(reinterpret_cast<const char*>(p), len);
    std::string out;
    out.reserve(len);
    static const char kReplacement[] = "\xEF\xBF\xBD";
    size_t i = 0;
    while (i < len) {
        uint8_t c = p[i];
        if (c < 0x80) { out.push_back(char(c)); ++i; continue; }
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c >= 0xE0 && c <= 0xEF) { need = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
        else if (c >= 0xF0 && c <= 0xF4) { need = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
        else { out += kReplacement; ++i; continue; }
        size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= len) break;
            uint8_t d = p[i + j];
            uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (d < l || d > h) break;
        }
        if (j == need + 1) {
            out.append(reinterpret_cast<const char*>(p + i), need + 1);
            i += need + 1;
        } else {
            out += kReplacement;
            i += j;  // the valid prefix of a broken sequence is one subpart
        }
    }
    return out;
}

Result<uint8_t> Reader::read_u8() {
    if (!fits(1)) return Error::unexpectedEnd(pos_);
    return data_[pos_++];
}

Result<uint16_t> Reader::read_u16() {
    auto v = le16(Bytes{data_, end_}, pos_);
    if (!v) return Error::unexpectedEnd(pos_);
    pos_ += 2;
    return *v;
}

Result<uint32_t> Reader::read_u32() {
    auto v = le32(Bytes{data_, end_}, pos_);
    if (!v) return Error::unexpectedEnd(pos_);
    pos_ += 4;
    return *v;
}

Result<uint64_t> Reader::read_u64() {
    auto v = le64(Bytes{data_, end_}, pos_);
    if (!v) return Error::unexpectedEnd(pos_);
    pos_ += 8;
    return *v;
}

Result<std::string> Reader::read_fixed_str(size_t n) {
    if (!fits(n)) return Error::unexpectedEnd(pos_);
    std::string s = decode_text(data_ + pos_, n);
    pos_ += n;
    return s;
}

Result<uint64_t> Reader::read_uleb128() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= end_) { pos_ = end_; return Error::unexpectedEnd(end_); }
        uint8_t b = data_[pos_++];
        if (i == 9) {
            if (b & 0x80) { pos_ = end_; return Error::malformed("uleb128 too long"); }
            value |= uint64_t(b & 1) << 63;
            return value;
        }
        value |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return value;  // not reached
}

Result<int64_t> Reader::read_sleb128() {
    uint64_t value = 0;
    unsigned shift = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= end_) { pos_ = end_; return Error::unexpectedEnd(end_); }
        uint8_t b = data_[pos_++];
        if (shift < 64) value |= uint64_t(b & 0x7F) << shift;
        shift += 7;
        if (!(b & 0x80)) {
            if (shift < 64 && (b & 0x40)) value |= ~uint64_t(0) << shift;
            return int64_t(value);
        }
    }
    pos_ = end_;
    return Error::malformed("uleb128 too long");
}

}  // namespace tarvik::macho
