#pragma once
// Read-only static analysis of one Mach-O file or FAT container: argument
// checks, slice selection, one load-command walk into an image summary, and
// the bounded actions (overview, symbols, strings, functions, disassemble,
// branches, cfg, xrefs, obfuscation_scan, decode). Nothing here runs,
// decrypts or writes the file.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

// One result dictionary for the action the arguments name, or nothing with
// the error set (domain "Holvane.Binary", code 1).
std::optional<QVariantMap> HVAIBinaryParse(const QByteArray& data, const QVariant& arguments, fw::Error* error);

namespace holvane::binary {

inline const QString kErrorDomain = QStringLiteral("Holvane.Binary");

struct View {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

fw::Error Err(const QString& message);
// Stores the error when asked for and returns no result.
std::nullopt_t Fail(fw::Error* error, const QString& message);
bool Range(uint64_t length, uint64_t start, uint64_t count);
struct Span {
    uint64_t offset = 0;
    uint64_t size = 0;
};
bool Intersects(uint64_t start, uint64_t count, const std::vector<Span>& ranges);
QString CStr(View slice, uint64_t start, uint64_t end);
QString Hex(uint64_t value);
bool UUID(const QVariant& value);
bool Validate(const QVariant& arguments, fw::Error* error);
std::optional<View> Slice(View data, uint64_t index, fw::Error* error);

struct SectionRecord {
    QString name, segment;
    uint64_t address = 0, offset = 0, size = 0, flags = 0;
    bool zeroFill = false;
    bool executable = false;
    QVariantMap record() const;
    bool contains(uint64_t a) const { return address <= a && a - address < size; }
};

struct Summary {
    View slice;
    uint32_t cputype = 0, cpusubtype = 0, filetype = 0;
    QString cpu, uuid, installName;
    QStringList dependencies, rpaths;
    uint64_t textBase = 0;
    QList<SectionRecord> sections;
    std::vector<Span> encryption;
    QVariantList encryptionRanges;
    uint32_t symoff = 0, nsyms = 0, stroff = 0, strsize = 0;
    uint32_t fsDataoff = 0, fsDatasize = 0;
    bool arm64() const { return cputype == 0x0100000C; }
    bool inExecutable(uint64_t a) const;
};

struct Paging {
    uint64_t offset = 0;
    uint64_t limit = 80;
    QString query;
};

struct FunctionEntries {
    std::map<uint64_t, QString> names;
    std::vector<uint64_t> starts;  // ascending
};

// Branch facts of one instruction word, or nothing when it is no control
// transfer this decoder knows.
std::optional<QVariantMap> Branch(uint32_t word, uint64_t address);
// The disassembler library, loaded once per process (nullptr when absent).
void* CreateDisasm();

// Shannon entropy of count bytes at offset, in bits per byte (0 when they
// do not lie inside the slice).
double Entropy(View slice, uint64_t offset, uint64_t count);
// Evidence of encryption and disguised code or data, with confidences.
QVariantMap ObfuscationScan(const Summary& s);
// Hexadecimal text (of the file, or the XOR key when key) to bytes.
std::optional<QByteArray> DecodeHex(const std::optional<QString>& text, bool key, fw::Error* error);

// Actions (the argument map is already validated).
std::optional<QVariantMap> Decode(const Summary& s, const QVariantMap& args, fw::Error* error);
std::optional<QVariantMap> Symbols(const Summary& s, const Paging& p, fw::Error* error);
std::optional<QVariantMap> Strings(const Summary& s, const Paging& p, fw::Error* error);
std::optional<FunctionEntries> CollectFunctions(const Summary& s, fw::Error* error);
std::optional<QVariantMap> Functions(const Summary& s, const Paging& p, fw::Error* error);
std::optional<QVariantMap> Disassemble(const Summary& s, const Paging& p, const QVariantMap& args, bool branchesOnly,
                                       fw::Error* error);
std::optional<QVariantMap> Cfg(const Summary& s, const Paging& p, const QVariantMap& args, fw::Error* error);
std::optional<QVariantMap> Xrefs(const Summary& s, const Paging& p, const QVariantMap& args, fw::Error* error);

}  // namespace holvane::binary
