#pragma once
// tarvik_macho: a strictly bounded reader of one arm64 Mach-O image inside a
// caller-owned byte buffer (thin, FAT or FAT64). Nothing is copied but the
// decoded numbers and texts; every read is checked against its buffer first.

#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvik::macho {

struct Error {
    enum class Kind { UnexpectedEnd, BadMagic, NoArm64Slice, Malformed };
    Kind kind = Kind::Malformed;
    uint64_t offset = 0;   // UnexpectedEnd
    uint32_t magic = 0;    // BadMagic
    std::string message;   // Malformed

    static Error unexpectedEnd(uint64_t at) { Error e; e.kind = Kind::UnexpectedEnd; e.offset = at; return e; }
    static Error badMagic(uint32_t m) { Error e; e.kind = Kind::BadMagic; e.magic = m; return e; }
    static Error noArm64Slice() { Error e; e.kind = Kind::NoArm64Slice; return e; }
    static Error malformed(std::string m) { Error e; e.kind = Kind::Malformed; e.message = std::move(m); return e; }

    // The text that reaches the user.
    std::string display() const;
};

// A value or the reader's error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// A view of bytes owned by someone else.
struct Bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Bounded cursor. A failed read leaves pos unchanged (read_uleb128 excepted:
// it leaves pos at the end of the data).
class Reader {
public:
    Reader(const uint8_t* data, size_t end, size_t pos = 0) : data_(data), end_(end), pos_(pos) {}
    Reader(Bytes b, size_t pos = 0) : Reader(b.data, b.size, pos) {}

    size_t pos() const { return pos_; }
    size_t end() const { return end_; }
    void seek(size_t p) { pos_ = p; }
    bool fits(size_t width) const { return pos_ <= end_ && end_ - pos_ >= width; }

    Result<uint8_t> read_u8();
    Result<uint16_t> read_u16();
    Result<uint32_t> read_u32();
    Result<uint64_t> read_u64();
    Result<std::string> read_fixed_str(size_t n);
    Result<uint64_t> read_uleb128();
    Result<int64_t> read_sleb128();

private:
    const uint8_t* data_;
    size_t end_;
    size_t pos_;
};

// Little-endian reads of a fixed width at an offset; nothing when they do not fit.
std::optional<uint16_t> le16(Bytes b, uint64_t at);
std::optional<uint32_t> le32(Bytes b, uint64_t at);
std::optional<uint64_t> le64(Bytes b, uint64_t at);
// Bytes up to the first zero (or n) decoded as UTF-8 with U+FFFD for bad sequences.
std::string decode_text(const uint8_t* p, size_t n);

struct LoadCommand {
    uint32_t cmd = 0;
    Bytes payload;  // the command after its 8-byte header
};

struct Section {
    std::string sectname;
    std::string segname;
    uint64_t addr = 0;
    uint64_t size = 0;
    uint32_t offset = 0;
    uint32_t flags = 0;
};

struct Segment {
    std::string name;
    std::vector<Section> sections;
    uint64_t vmaddr = 0;
    uint64_t vmsize = 0;
    uint64_t fileoff = 0;
    uint64_t filesize = 0;
};

struct Symbol {
    std::string name;
    uint64_t value = 0;
    uint8_t n_type = 0;
    uint8_t n_sect = 0;
};

struct Bind {
    std::string symbol;
    uint64_t address = 0;
};

struct FixupTarget {
    enum class Kind { Rebase, Bind };
    Kind kind = Kind::Rebase;
    uint64_t target = 0;   // Rebase
    std::string symbol;    // Bind
};

struct ChainedFixup {
    FixupTarget target;
    uint64_t address = 0;
};

struct EncryptionInfo {
    uint32_t cryptoff = 0;
    uint32_t cryptsize = 0;
    uint32_t cryptid = 0;
};

struct Slice {
    Bytes bytes;
    uint32_t cputype = 0;
    uint32_t cpusubtype = 0;
};

constexpr uint32_t kCpuTypeArm64 = 0x0100000C;
constexpr uint32_t kMagic64 = 0xFEEDFACF;

Result<Slice> select_arm64_slice(const uint8_t* bytes, size_t length);
Result<std::vector<LoadCommand>> load_commands(Bytes slice);
Result<Segment> parse_segment(Bytes payload);
Result<std::vector<Symbol>> parse_symtab(Bytes slice, Bytes payload);
Result<std::vector<uint64_t>> parse_function_starts(Bytes slice, Bytes payload, uint64_t base);
Result<EncryptionInfo> parse_encryption(Bytes payload);
std::vector<Bind> parse_dyld_info_binds(Bytes slice, Bytes payload, const std::vector<Segment>& segments);
std::vector<ChainedFixup> parse_chained_fixups(Bytes slice, Bytes payload, const std::vector<Segment>& segments, uint64_t base);

struct MachOImage {
    std::vector<Segment> segments;
    std::vector<Symbol> symbols;
    std::vector<uint64_t> function_starts;
    std::vector<Bind> binds;
    std::vector<ChainedFixup> chained_fixups;
    std::optional<EncryptionInfo> encryption;
    uint32_t cputype = 0;
    uint32_t cpusubtype = 0;
    uint32_t filetype = 0;
    std::optional<std::array<uint8_t, 16>> uuid;
    bool uses_chained_fixups = false;

    static Result<MachOImage> parse_inner(const uint8_t* bytes, size_t length, bool include_symbols);
    static Result<MachOImage> parse_objc_metadata(const uint8_t* bytes, size_t length) {
        return parse_inner(bytes, length, false);
    }
    const Section* section_by_name(const std::string& name) const;
    static std::optional<uint64_t> read_u64_at(Bytes slice, uint64_t offset) { return le64(slice, offset); }
};

}  // namespace tarvik::macho
