/*
 * Converts property lists to and from QVariant trees. PlistRead() picks the form from the bytes:
 * binary and XML go through libplist and toVariant(), anything else through OpenStepReader, which
 * parses the ASCII form itself. PlistWrite() builds a libplist tree with fromVariant() and
 * serialises it as binary or XML. Node holds a libplist tree until it is handed on, so an early
 * return frees a half-built one.
 */
#include "Platform/Foundation/Plist.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QTimeZone>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace fw {

namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr qint64 kAppleEpochOffset = 978307200;
const QString kCocoa = QStringLiteral("NSCocoaErrorDomain");

// Frees the whole tree when it goes out of scope, unless take() has handed it over. It must not be
// copied, as both copies would free the same tree.
struct Node {
    plist_t p = nullptr;
    ~Node() { if (p) plist_free(p); }
    plist_t take() { plist_t t = p; p = nullptr; return t; }
};

// Copies a node and, by recursion, everything below it. The nodes are only borrowed; the owner of
// the root frees them afterwards.
QVariant toVariant(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 bits; negative values are
        // stored in two's complement, so the signed reading is the right one.
        uint64_t u = 0;
        // For example, 0xFFFFFFFFFFFFFFFF is returned as -1.
        plist_get_uint_val(node, &u);
        return QVariant(qlonglong(qint64(u)));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return QVariant(QString::fromUtf8(s ? s : "", qsizetype(length)));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* d = plist_get_data_ptr(node, &length);
        return QVariant(QByteArray(d ? d : "", qsizetype(length)));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        // A stored -1.25 arrives as sec -1 and usec 250000, which gives -1 - 0.25 = -1.25 seconds
        // and 978307198750 ms since 1970.
        plist_get_date_val(node, &sec, &usec);
        // libplist splits the stored seconds towards zero and hands out the
        // fraction without its sign, so before the reference date the
        // fraction counts backwards. (Within the second after the reference
        // date the two readings cannot be told apart; the later one wins.)
        const double seconds = sec < 0 ? double(sec) - double(usec) / 1e6 : double(sec) + double(usec) / 1e6;
        const qint64 ms = qint64(std::llround((seconds + double(kAppleEpochOffset)) * 1000.0));
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(qsizetype(n));
        for (uint32_t i = 0; i < n; ++i) list.append(toVariant(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // The end shows as a null value. Each key is a heap copy that must be freed on every
        // round, and the iterator is freed after the loop.
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            map.insert(QString::fromUtf8(key ? key : ""), toVariant(value));
            std::free(key);
        }
        std::free(it);
        return map;
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        // fromVariant() has no matching case, so such a value is written back as an ordinary
        // dictionary with one entry.
        return QVariantMap{{QStringLiteral("CF$UID"), QVariant(qlonglong(u))}};
    }
    default:
        return {};
    }
}

// libplist asserts (ends the process) when a dictionary key of a binary
// property list holds a NUL character, or is not a string at all: those
// documents are refused before it reads them. Anything structurally wrong
// here is left to libplist, which refuses it cleanly.
bool binaryKeysSafe(const QByteArray& bytes) {
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.constData());
    const uint64_t size = uint64_t(bytes.size());
    // 8 bytes of header and 32 of trailer are the least a binary list can have; with fewer, the
    // trailer pointer below would lie outside the data.
    if (size < 8 + 32) return true;
    const uint8_t* trailer = d + size - 32;
    const unsigned offsetSize = trailer[6], refSize = trailer[7];
    // Reads a big-endian number of n bytes: 01 02 gives 258. n must not exceed 8, or the high
    // bytes would be shifted out.
    const auto be = [](const uint8_t* p, unsigned n) {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    };
    const uint64_t count = be(trailer + 8, 8), table = be(trailer + 24, 8);
    // Limiting count to the file size also keeps the product count * offsetSize on the next line
    // from overflowing.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count > size) return true;
    // The table start is tested first so that the subtraction cannot wrap. With 100 bytes the
    // table must end by byte 68: at 60, four offsets of 2 bytes just fit.
    if (table >= size - 32 || count * offsetSize > size - 32 - table) return true;
    // Turns an object number into its byte position. Only positions between header and trailer are
    // accepted, so the marker byte there can be read without another check.
    const auto offsetOf = [&](uint64_t object, uint64_t* at) {
        if (object >= count) return false;
        *at = be(d + table + object * offsetSize, offsetSize);
        return *at >= 8 && *at < size - 32;
    };
    // The length of an object whose marker is at `at`, and where its contents start.
    const auto lengthOf = [&](uint64_t at, uint64_t* length, uint64_t* contents) {
        *length = d[at] & 0x0f;
        *contents = at + 1;
        // A low nibble below 15 is the length itself; 15 means an integer object with the length
        // follows. D3 has 3 entries, while DF 10 14 has n = 1, length 20 and contents starting at
        // + 3.
        if (*length != 0x0f) return true;
        if (*contents >= size || (d[*contents] & 0xf0) != 0x10) return false;
        const unsigned n = 1u << (d[*contents] & 0x0f);
        if (n > 8 || *contents + 1 + n > size) return false;
        *length = be(d + *contents + 1, n);
        *contents += 1 + n;
        return true;
    };
    // Goes through the offset table instead of following references from the root, so objects that
    // refer to each other in a circle cannot trap it.
    for (uint64_t object = 0; object < count; ++object) {
        uint64_t at = 0, length = 0, contents = 0;
        if (!offsetOf(object, &at) || (d[at] & 0xf0) != 0xd0) continue;
        // length is compared with size before it is multiplied, which rules out overflow in the
        // product.
        if (!lengthOf(at, &length, &contents) || length > size || contents + length * refSize > size) continue;
        // A dictionary lists all its key references before its value references, so the first
        // length references are the keys.
        for (uint64_t k = 0; k < length; ++k) {
            uint64_t keyAt = 0, keyLength = 0, keyContents = 0;
            if (!offsetOf(be(d + contents + k * refSize, refSize), &keyAt)) continue;
            const uint8_t type = d[keyAt] & 0xf0;
            // These markers are the string types: ASCII, UTF-16 and UTF-8.
            if (type != 0x50 && type != 0x60 && type != 0x70) return false;
            if (!lengthOf(keyAt, &keyLength, &keyContents)) continue;
            const uint64_t unit = type == 0x60 ? 2 : 1;
            if (keyLength > size || keyContents + keyLength * unit > size) continue;
            for (uint64_t c = 0; c < keyLength; ++c) {
                const uint8_t* u = d + keyContents + c * unit;
                // A UTF-16 unit is NUL only if both bytes are zero; "A" is stored as 00 41 and
                // passes.
                if (u[0] == 0 && (unit == 1 || u[1] == 0)) return false;
            }
        }
    }
    return true;
}

// The steps "items", "2", "name" are shown as items.2.name.
QString describePath(const QStringList& path) {
    return path.isEmpty() ? QStringLiteral("the top level") : path.join(QLatin1Char('.'));
}

// The text is later passed to libplist as a NUL-terminated string, so an embedded NUL would cut it
// short. False means it holds one.
bool utf8Bytes(const QString& s, QByteArray* out) {
    *out = s.toUtf8();
    return !out->contains('\0');
}

// Returns a new tree that the caller owns, or null with error filled. path names the keys and
// indices leading to v and serves only the error message; each level removes what it appended, on
// failure too.
plist_t fromVariant(const QVariant& v, PlistFormat format, QStringList& path, Error* error) {
    auto invalid = [&](const QString& why) -> plist_t {
        fail(error, kCocoa, kPlistWriteInvalidError,
             QStringLiteral("Property list invalid at %1: %2").arg(describePath(path), why));
        return nullptr;
    };
    // Null has no property-list form, and a null return from this function already means failure.
    if (!v.isValid() || v.metaType().id() == QMetaType::Nullptr)
        return invalid(QStringLiteral("null cannot be written"));
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
    case QMetaType::Char:
        // Negative numbers go in as two's complement, the reading toVariant() uses on the way
        // back.
        return plist_new_uint(uint64_t(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar: {
        const qulonglong u = v.toULongLong();
        // Would be written as a negative number otherwise.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return invalid(QStringLiteral("integer above the signed 64-bit range"));
        return plist_new_uint(uint64_t(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString: {
        QByteArray utf8;
        if (!utf8Bytes(v.toString(), &utf8)) return invalid(QStringLiteral("string contains a NUL character"));
        return plist_new_string(utf8.constData());
    }
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        if (!dt.isValid()) return invalid(QStringLiteral("invalid date"));
        const double seconds = double(dt.toMSecsSinceEpoch()) / 1000.0 - double(kAppleEpochOffset);
        // Rounding down keeps the fraction from being negative: 1.25 seconds before the reference
        // date becomes whole -2 and usec 750000.
        const double whole = std::floor(seconds);
        // Must come before the cast, since converting an out-of-range double to int32_t is
        // undefined. The range reaches about 68 years either side of 2001.
        if (whole < double(std::numeric_limits<int32_t>::min()) || whole > double(std::numeric_limits<int32_t>::max()))
            return invalid(QStringLiteral("date out of range"));
        // XML dates carry whole seconds only; cut the fraction here (towards
        // the past, as the system's own writer does) rather than leave the
        // rounding of negative times to the library.
        const int32_t usec = format == PlistFormat::XML ? 0 : int32_t(std::llround((seconds - whole) * 1e6));
        return plist_new_date(int32_t(whole), usec);
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Node array{plist_new_array()};
        const QVariantList list = v.toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            path.append(QString::number(i));
            plist_t item = fromVariant(list[i], format, path, error);
            path.removeLast();
            // The items added so far are freed along with array here.
            if (!item) return nullptr;
            // The array now owns item, so only the array is freed from here on.
            plist_array_append_item(array.p, item);
        }
        return array.take();
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        Node dict{plist_new_dict()};
        // A hash is copied into a map first, so its entries are added in key order and not in hash
        // order.
        const QVariantMap map = v.metaType().id() == QMetaType::QVariantMap ? v.toMap() : [&] {
            QVariantMap m;
            const QVariantHash h = v.toHash();
            for (auto it = h.begin(); it != h.end(); ++it) m.insert(it.key(), it.value());
            return m;
        }();
        for (auto it = map.begin(); it != map.end(); ++it) {
            QByteArray key;
            path.append(it.key());
            if (!utf8Bytes(it.key(), &key)) {
                plist_t none = invalid(QStringLiteral("key contains a NUL character"));
                path.removeLast();
                return none;
            }
            plist_t item = fromVariant(it.value(), format, path, error);
            path.removeLast();
            if (!item) return nullptr;
            plist_dict_set_item(dict.p, key.constData(), item);
        }
        return dict.take();
    }
    default:
        return invalid(QStringLiteral("values of type %1 cannot be written")
                           .arg(QString::fromLatin1(v.metaType().name())));
    }
}

// The old ASCII form: every scalar is a string, quoted ("..." or '...',
// with C escapes, \ooo octal and \Uxxxx) or bare; <hex> is data; ( , ) an
// array; { key = value; } a dictionary; // and /* */ comments anywhere.
// A top level of bare "key = value;" pairs reads as a dictionary, the way
// strings files are read.
class OpenStepReader {
public:
    explicit OpenStepReader(const QByteArray& bytes) : s_(bytes) {
        if (s_.startsWith("\xEF\xBB\xBF")) i_ = 3;
    }

    // Tries a single value first. If that was a bare string followed by "=", it rewinds and reads
    // entries instead: for "a = 1;" the first pass yields "a", the second a dictionary with a =
    // "1".
    QVariant read(QString* why) {
        QVariant v;
        skip();
        if (i_ >= s_.size()) return fail(why, QStringLiteral("The property list holds no value"));
        const qsizetype start = i_;
        if (!value(&v)) return fail(why, error_);
        skip();
        // Reaching the end is not enough, because skip() also moves there when a comment is not
        // closed and reports that only through error_.
        if (i_ >= s_.size() && error_.isEmpty()) return v;
        if (!atTopLevelPair_) {
            error(QStringLiteral("Unexpected text after the value"));
            return fail(why, error_);
        }
        // A bare list of dictionary entries.
        i_ = start;
        QVariantMap map;
        if (!entries(&map, 0) || !error_.isEmpty()) return fail(why, error_);
        return map;
    }

private:
    static constexpr int kMaxDepth = 512;

    QVariant fail(QString* why, const QString& message) {
        *why = QStringLiteral("Old-style property list, line %1: %2.").arg(line()).arg(message);
        return {};
    }
    // Keeps the first message and its position, so later calls cannot hide the original cause. It
    // returns false so that parsing methods can return its result directly.
    bool error(const QString& message) {
        if (error_.isEmpty()) {
            error_ = message;
            errorAt_ = i_;
        }
        return false;
    }
    int line() const {
        const qsizetype at = error_.isEmpty() ? i_ : errorAt_;
        return int(s_.left(at).count('\n')) + 1;
    }
    // A NUL byte in the input looks the same as the end, so code that must tell them apart
    // compares i_ with the size.
    char peek() const { return i_ < s_.size() ? s_.at(i_) : '\0'; }

    void skip() {
        while (i_ < s_.size()) {
            const char c = s_.at(i_);
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_.at(i_ + 1) == '/') {
                while (i_ < s_.size() && s_.at(i_) != '\n') ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_.at(i_ + 1) == '*') {
                const qsizetype end = s_.indexOf("*/", i_ + 2);
                if (end < 0) {
                    error(QStringLiteral("A comment is not closed"));
                    i_ = s_.size();
                    return;
                }
                i_ = end + 2;
            } else {
                return;
            }
        }
    }

    static bool bare(char c) {
        // "/" belongs to the set, so "a//b" is one bare word; comments are recognised only where
        // skip() runs, between tokens. Bytes beyond ASCII are not in it and need quotes.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '/' || c == ':' || c == '.' || c == '-' || c == '+';
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool string(QString* out) {
        const char c = peek();
        if (c == '"' || c == '\'') return quoted(c, out);
        const qsizetype start = i_;
        while (i_ < s_.size() && bare(s_.at(i_))) ++i_;
        // An empty string can therefore only be written with quotes.
        if (i_ == start) return error(QStringLiteral("A string was expected"));
        *out = QString::fromUtf8(s_.constData() + start, i_ - start);
        return true;
    }

    bool quoted(char quote, QString* out) {
        ++i_;
        QByteArray run;  // UTF-8 bytes not yet decoded
        QString text;
        // Bytes are decoded in runs so that a multi-byte character is not split. An escape that
        // adds a QChar directly must flush first, or it would land ahead of the text before it.
        auto flush = [&] {
            text += QString::fromUtf8(run);
            run.clear();
        };
        while (i_ < s_.size()) {
            const char c = s_.at(i_++);
            if (c == quote) {
                flush();
                // \U escapes may name half a surrogate pair; alone it is no
                // character any format can hold.
                for (qsizetype k = 0; k < text.size(); ++k) {
                    const QChar ch = text.at(k);
                    // \Ud83d\Ude00 is a valid pair and is skipped over as one; \Ud83d alone
                    // becomes U+FFFD.
                    if (ch.isHighSurrogate() && k + 1 < text.size() && text.at(k + 1).isLowSurrogate()) ++k;
                    else if (ch.isSurrogate()) text[k] = QChar::ReplacementCharacter;
                }
                *out = text;
                return true;
            }
            if (c != '\\') {
                run.append(c);
                continue;
            }
            if (i_ >= s_.size()) break;
            const char e = s_.at(i_++);
            switch (e) {
            case 'a': run.append('\a'); break;
            case 'b': run.append('\b'); break;
            case 'f': run.append('\f'); break;
            case 'n': run.append('\n'); break;
            case 'r': run.append('\r'); break;
            case 't': run.append('\t'); break;
            case 'v': run.append('\v'); break;
            case 'U': case 'u': {
                char16_t unit = 0;
                int digits = 0;
                // Takes one to four digits and stops at the first other character: \U0041B gives
                // "AB".
                for (; digits < 4 && i_ < s_.size() && hex(s_.at(i_)) >= 0; ++digits, ++i_)
                    unit = char16_t(unit * 16 + hex(s_.at(i_)));
                if (digits == 0) return error(QStringLiteral("\\U needs hexadecimal digits"));
                flush();
                text += QChar(unit);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // Up to three octal digits: \101 is 64 + 1 = 65, "A". The value is cut to 8
                    // bits and taken as a character code, not as a UTF-8 byte.
                    int code = e - '0';
                    for (int k = 0; k < 2 && i_ < s_.size() && s_.at(i_) >= '0' && s_.at(i_) <= '7'; ++k, ++i_)
                        code = code * 8 + (s_.at(i_) - '0');
                    flush();
                    text += QChar(char16_t(code & 0xFF));
                } else {
                    run.append(e);  // \\ \" \' and any other character stand for themselves
                }
            }
        }
        return error(QStringLiteral("A quoted string is not closed"));
    }

    bool data(QVariant* out) {
        ++i_;
        QByteArray bytes;
        // Holds the first digit of a pair, or -1 between pairs. <0fbd> gives the bytes 0F and BD,
        // and white space may fall even inside a pair.
        int high = -1;
        while (i_ < s_.size()) {
            const char c = s_.at(i_++);
            if (c == '>') {
                if (high >= 0) return error(QStringLiteral("Data holds an odd number of hexadecimal digits"));
                *out = bytes;
                return true;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            const int h = hex(c);
            if (h < 0) return error(QStringLiteral("Data may hold only hexadecimal digits"));
            if (high < 0) {
                high = h;
            } else {
                bytes.append(char(high * 16 + h));
                high = -1;
            }
        }
        return error(QStringLiteral("Data is not closed with >"));
    }

    bool value(QVariant* out) {
        // Caps the recursion through arrays and dictionaries so that deeply nested input ends in
        // an error and not in stack exhaustion.
        if (++depth_ > kMaxDepth) return error(QStringLiteral("The values are nested too deeply"));
        const bool ok = valueAt(out);
        --depth_;
        return ok;
    }

    bool valueAt(QVariant* out) {
        skip();
        switch (peek()) {
        case '{': {
            ++i_;
            QVariantMap map;
            if (!entries(&map, '}')) return false;
            *out = map;
            return true;
        }
        case '(': {
            ++i_;
            QVariantList list;
            for (;;) {
                skip();
                // Checked at the start of each round, so both "()" and a trailing comma as in
                // "(a,)" are accepted.
                if (peek() == ')') {
                    ++i_;
                    *out = list;
                    return true;
                }
                QVariant item;
                if (!value(&item)) return false;
                list.append(item);
                skip();
                if (peek() == ',') {
                    ++i_;
                } else if (peek() != ')') {
                    return error(QStringLiteral("An array needs , between its values and ) at its end"));
                }
            }
        }
        case '<':
            return data(out);
        case '\0':
            return error(QStringLiteral("A value was expected"));
        default: {
            QString text;
            if (!string(&text)) return false;
            // A bare key followed by "=" at the top means a list of entries.
            if (depth_ == 1) {
                // Only a look ahead: the position is put back, and read() decides what to do with
                // the flag.
                const qsizetype after = i_;
                skip();
                atTopLevelPair_ = peek() == '=';
                i_ = after;
            }
            *out = text;
            return true;
        }
        }
    }

    // Entries "key = value;" up to `closing` (0: the end of the input).
    bool entries(QVariantMap* map, char closing) {
        for (;;) {
            skip();
            // Without a closing character only the real end of the input finishes the list, so a
            // stray NUL byte falls through to the error below.
            if (closing ? peek() == closing : i_ >= s_.size()) {
                if (closing) ++i_;
                return true;
            }
            if (peek() == '\0') return error(QStringLiteral("A dictionary is not closed with }"));
            QString key;
            if (!string(&key)) return false;
            skip();
            if (peek() != '=') return error(QStringLiteral("A dictionary key needs = and a value"));
            ++i_;
            QVariant item;
            if (!value(&item)) return false;
            skip();
            // The semicolon is required after the last entry as well.
            if (peek() != ';') return error(QStringLiteral("A dictionary entry needs ; at its end"));
            ++i_;
            // A repeated key keeps its last value.
            map->insert(key, item);
        }
    }

    // A reference, so the bytes must outlive the reader.
    const QByteArray& s_;
    qsizetype i_ = 0;
    int depth_ = 0;
    bool atTopLevelPair_ = false;
    QString error_;
    qsizetype errorAt_ = 0;
};

// XML starts with markup; anything else that is not binary is the ASCII form
// (whose data values also start with "<", but never with "<?", "<!" or "<plist").
bool looksLikeXml(const QByteArray& bytes) {
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && QChar::isSpace(uchar(bytes.at(i)))) ++i;
    // Six bytes are enough for the longest prefix, "<plist".
    const QByteArray head = bytes.mid(i, 6);
    return head.startsWith("<?") || head.startsWith("<!") || head.startsWith("<plist");
}

}  // namespace

// Returns an invalid QVariant with error filled when the bytes cannot be parsed. format may be
// null and is set only once parsing has succeeded.
QVariant PlistRead(const QByteArray& bytes, Error* error, PlistFormat* format) {
    auto corrupt = [&](const QString& why) {
        fail(error, kCocoa, kPlistReadCorruptError, why);
        return QVariant();
    };
    if (bytes.isEmpty()) return corrupt(QStringLiteral("The property list is empty."));
    // libplist takes 32-bit lengths; a larger size would wrap in the casts below and only part of
    // the data would be read.
    if (bytes.size() > qsizetype(std::numeric_limits<uint32_t>::max()))
        return corrupt(QStringLiteral("The property list is too large."));
    const bool binary = plist_is_binary(bytes.constData(), uint32_t(bytes.size())) != 0;
    if (!binary && !looksLikeXml(bytes)) {
        QString why;
        QVariant value = OpenStepReader(bytes).read(&why);
        if (!value.isValid()) return corrupt(why);
        if (format) *format = PlistFormat::OpenStep;
        return value;
    }
    if (binary && !binaryKeysSafe(bytes))
        return corrupt(QStringLiteral("The binary property list has a dictionary key that is not a plain string."));
    Node root;
    if (binary)
        plist_from_bin(bytes.constData(), uint32_t(bytes.size()), &root.p);
    else
        plist_from_xml(bytes.constData(), uint32_t(bytes.size()), &root.p);
    if (!root.p)
        return corrupt(binary ? QStringLiteral("The data is not a valid binary property list.")
                              : QStringLiteral("The data is not a valid XML property list."));
    if (format) *format = binary ? PlistFormat::Binary : PlistFormat::XML;
    return toVariant(root.p);
}

QVariant PlistReadFile(const QString& path, Error* error, PlistFormat* format) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // errno can be zero if the failure did not come from a system call; EIO then keeps the
        // code from reading as success.
        const int err = errno ? errno : EIO;
        fail(error, QStringLiteral("NSPOSIXErrorDomain"), err, file.errorString(), {{QStringLiteral("path"), path}});
        return {};
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before a failure, so a partial read shows only in
    // file.error().
    if (file.error() != QFileDevice::NoError) {
        fail(error, QStringLiteral("NSPOSIXErrorDomain"), EIO, file.errorString(), {{QStringLiteral("path"), path}});
        return {};
    }
    return PlistRead(bytes, error, format);
}

QByteArray PlistWrite(const QVariant& value, PlistFormat format, Error* error) {
    if (format == PlistFormat::OpenStep) {
        fail(error, kCocoa, kPlistWriteInvalidError, QStringLiteral("The old ASCII property list form is read only."));
        return {};
    }
    QStringList path;
    Node root{fromVariant(value, format, path, error)};
    // fromVariant() has already filled error with the path to the offending value.
    if (!root.p) return {};
    char* out = nullptr;
    uint32_t length = 0;
    QByteArray bytes;
    if (format == PlistFormat::Binary) {
        plist_to_bin(root.p, &out, &length);
        if (out) bytes = QByteArray(out, qsizetype(length));
        // The bytes were copied just before, as the buffer belongs to libplist and goes back
        // through its own free function.
        plist_to_bin_free(out);
    } else {
        plist_to_xml(root.p, &out, &length);
        if (out) bytes = QByteArray(out, qsizetype(length));
        plist_to_xml_free(out);
    }
    // Even an empty dictionary produces some bytes, so an empty result means that libplist failed.
    if (bytes.isEmpty())
        fail(error, kCocoa, kPlistWriteInvalidError, QStringLiteral("The property list could not be written."));
    return bytes;
}

}  // namespace fw
