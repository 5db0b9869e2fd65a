/*
 * Turns QVariant trees into JSON bytes and JSON bytes back into QVariant trees. Writing walks the
 * tree recursively and appends UTF-8 to one buffer; reading is a recursive descent over the raw
 * bytes with a single cursor, whose position at the moment of failure becomes the reported error
 * offset. Both directions report failure by returning false, which unwinds the recursion at once,
 * so the first error text recorded is the one that reaches the caller. The free functions at the
 * end create a fresh worker for each call, fill in the Error, and return an empty value instead of
 * partial results.
 */
#include "Platform/Foundation/JSON.h"

#include <QHash>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace fw::JSON {

namespace {

// Bounds the recursion of both directions, since each nesting level uses stack frames; without it
// a long run of '[' in the input could exhaust the stack.
constexpr int kMaxDepth = 512;

// ---------------------------------------------------------------- writer

class Writer {
public:
    // A writer serves one document: the buffer and the error texts are not reset between calls to
    // top(). After a failure the buffer holds a truncated document, so take() makes sense only
    // when top() returned true.
    explicit Writer(Options o) : opt_(o) { out_.reserve(256); }

    // Without FragmentsAllowed just the four container types pass, so a bare string, a number and
    // a null (invalid) QVariant are all refused before anything is written.
    bool top(const QVariant& v) {
        if (!(opt_ & FragmentsAllowed)) {
            const int t = v.typeId();
            if (t != QMetaType::QVariantMap && t != QMetaType::QVariantList && t != QMetaType::QVariantHash &&
                t != QMetaType::QStringList)
                return failWith(QStringLiteral("Invalid top-level type in JSON write"),
                                QStringLiteral("JSON 的顶层必须是数组或字典。"));
        }
        return value(v, 0);
    }

    // Moves the buffer out rather than copying it, so it is meant to be called once, as the last
    // step.
    QByteArray take() { return std::move(out_); }
    const QString& debug() const { return debug_; }
    const QString& message() const { return message_; }

private:
    // Returns false in every case so that callers can write "return failWith(...)". The first text
    // goes into the error's debug entry, the second is the message shown to the user.
    bool failWith(const QString& debug, const QString& message) {
        debug_ = debug;
        message_ = message;
        return false;
    }

    // Two spaces per level; callers pass depth + 1 for an item and depth for the closing bracket,
    // which lines the bracket up with the line that opened it.
    void newline(int depth) {
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }

    // 24 bytes suffice for any 64-bit value: the longest, -9223372036854775808, takes 20. to_chars
    // writes no terminator, hence the explicit length in the append.
    void integer(qint64 n) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr - buf);
    }
    // Separate from integer() because values above 9223372036854775807 would turn negative if
    // passed through qint64.
    void unsignedInteger(quint64 n) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr - buf);
    }

    // A template so that a float is formatted at its own precision: 0.1f comes out as 0.1, whereas
    // widened to double first it would become 0.10000000149011612.
    template <class F>
    bool floating(F d) {
        // JSON has no notation for NaN or infinity, so one such value anywhere in the tree fails
        // the whole write.
        if (!std::isfinite(d))
            return failWith(QStringLiteral("Invalid number value (%1) in JSON write")
                                .arg(std::isnan(d) ? QStringLiteral("NaN") : QStringLiteral("infinite")),
                            QStringLiteral("JSON 不能保存非有限的数值。"));
        // Whole numbers are written without a fraction, as NSNumber does.
        if (double(d) == std::trunc(double(d)) && std::fabs(double(d)) < 9.2233720368547758e18) {
            // The bound just tested is 2^63, the first double that no longer fits qint64, so this
            // cast stays defined. 3.0 is written as 3 and therefore reads back as an integer,
            // while 1e20 is whole but too large and goes through to_chars below as 1e+20.
            integer(static_cast<qint64>(d));
            return true;
        }
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest form that reads back equal
        out_.append(buf, r.ptr - buf);
        return true;
    }

    // Encodes UTF-16 to UTF-8 by hand in one pass, escaping as it goes. It cannot fail: each code
    // unit, even an unpaired surrogate, has an output form.
    void string(const QString& s) {
        static const char hex[] = "0123456789abcdef";
        out_ += '"';
        const char16_t* p = reinterpret_cast<const char16_t*>(s.utf16());
        const char16_t* end = p + s.size();
        while (p < end) {
            char16_t c = *p++;
            if (c < 0x80) {
                switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                // Slashes are escaped unless the option turns it off; both forms read back as the
                // same string.
                case '/':
                    if (opt_ & WithoutEscapingSlashes) out_ += '/';
                    else out_ += "\\/";
                    break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                default:
                    if (c < 0x20) {
                        const char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                        out_.append(e, 6);
                    } else {
                        out_ += char(c);
                    }
                }
            } else if (c < 0x800) {
                // Two-byte form, 5 + 6 bits: U+00E9 becomes C3 A9.
                out_ += char(0xC0 | (c >> 6));
                out_ += char(0x80 | (c & 0x3F));
            } else if (c >= 0xD800 && c <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
                // Joins a surrogate pair, consuming the second unit through p++. D83D DE00 gives
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80. The p < end
                // test in the condition comes before the look at the next unit, so a high
                // surrogate at the very end falls to the next branch.
                char32_t u = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
                out_ += char(0xF0 | (u >> 18));
                out_ += char(0x80 | ((u >> 12) & 0x3F));
                out_ += char(0x80 | ((u >> 6) & 0x3F));
                out_ += char(0x80 | (u & 0x3F));
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                // A lone surrogate has no UTF-8 form; the escape keeps the
                // text intact and valid JSON.
                const char e[6] = {'\\', 'u', hex[c >> 12], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
                out_.append(e, 6);
            } else {
                // Three-byte form, 4 + 6 + 6 bits: U+20AC becomes E2 82 AC. Surrogates have been
                // taken out by the branches above, so the result is valid UTF-8.
                out_ += char(0xE0 | (c >> 12));
                out_ += char(0x80 | ((c >> 6) & 0x3F));
                out_ += char(0x80 | (c & 0x3F));
            }
        }
        out_ += '"';
    }

    // Takes both QVariantList and QStringList; wrapping each item in a QVariant lets value()
    // handle either. An empty range is written as [] even in Pretty mode, without a line break
    // between the brackets.
    template <class Range>
    bool array(const Range& items, int depth) {
        if (items.isEmpty()) {
            out_ += "[]";
            return true;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_ += ',';
            first = false;
            if (opt_ & Pretty) newline(depth + 1);
            if (!value(QVariant(item), depth + 1)) return false;
        }
        if (opt_ & Pretty) newline(depth);
        out_ += ']';
        return true;
    }

    // Shared by map() and hash(), so separators and layout are the same for both. In Pretty mode
    // the colon has a space on each side, as in "a" : 1. The depth passed in is that of the
    // enclosing container; the member sits one level deeper.
    bool member(const QString& key, const QVariant& v, bool first, int depth) {
        if (!first) out_ += ',';
        if (opt_ & Pretty) newline(depth + 1);
        string(key);
        if (opt_ & Pretty) out_ += " : ";
        else out_ += ':';
        return value(v, depth + 1);
    }

    // QVariantMap iterates in ascending key order by itself, so SortedKeys needs no handling here
    // and the output order is the same with or without it.
    bool map(const QVariantMap& m, int depth) {
        if (m.isEmpty()) {
            out_ += "{}";
            return true;
        }
        out_ += '{';
        bool first = true;
        for (auto it = m.cbegin(); it != m.cend(); ++it) {
            if (!member(it.key(), it.value(), first, depth)) return false;
            first = false;
        }
        if (opt_ & Pretty) newline(depth);
        out_ += '}';
        return true;
    }

    // QHash iteration order is unspecified, so without SortedKeys the same data may be written in
    // a different member order from one run to the next.
    bool hash(const QVariantHash& h, int depth) {
        if (h.isEmpty()) {
            out_ += "{}";
            return true;
        }
        out_ += '{';
        bool first = true;
        if (opt_ & SortedKeys) {
            // Sorts a copy of the keys with QString's operator<, the order a QVariantMap has too,
            // so the container type does not affect the sorted output.
            QStringList keys = h.keys();
            std::sort(keys.begin(), keys.end());
            for (const QString& k : keys) {
                if (!member(k, h.value(k), first, depth)) return false;
                first = false;
            }
        } else {
            for (auto it = h.cbegin(); it != h.cend(); ++it) {
                if (!member(it.key(), it.value(), first, depth)) return false;
                first = false;
            }
        }
        if (opt_ & Pretty) newline(depth);
        out_ += '}';
        return true;
    }

    // Dispatches on the exact stored type and converts nothing implicitly: a type outside the
    // list, such as QByteArray or QDateTime, is an error rather than a string.
    bool value(const QVariant& v, int depth) {
        // The top value has depth 0 and scalars count as well: a number inside 512 nested arrays
        // is at depth 512 and passes, one array more is refused.
        if (depth > kMaxDepth)
            return failWith(QStringLiteral("Too many nested arrays or dictionaries in JSON write"),
                            QStringLiteral("JSON 嵌套层级过深。"));
        switch (v.typeId()) {
        // An invalid QVariant and a stored nullptr both become null, so a map entry without a
        // value keeps its key in the output.
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            out_ += "null";
            return true;
        case QMetaType::Bool:
            out_ += v.toBool() ? "true" : "false";
            return true;
        case QMetaType::Int: case QMetaType::Short: case QMetaType::Long: case QMetaType::LongLong:
        case QMetaType::SChar:
            integer(v.toLongLong());
            return true;
        case QMetaType::UInt: case QMetaType::UShort: case QMetaType::ULong: case QMetaType::ULongLong:
        case QMetaType::UChar:
            unsignedInteger(v.toULongLong());
            return true;
        case QMetaType::Double:
            return floating(v.toDouble());
        case QMetaType::Float:
            return floating(v.toFloat());
        case QMetaType::QString:
            string(v.toString());
            return true;
        case QMetaType::QStringList:
            return array(v.toStringList(), depth);
        case QMetaType::QVariantList:
            // Reads the container in place through constData(). The cast is valid because typeId()
            // has just confirmed the exact type; the same holds for the map and hash cases below.
            return array(*static_cast<const QVariantList*>(v.constData()), depth);
        case QMetaType::QVariantMap:
            return map(*static_cast<const QVariantMap*>(v.constData()), depth);
        case QMetaType::QVariantHash:
            return hash(*static_cast<const QVariantHash*>(v.constData()), depth);
        default:
            return failWith(QStringLiteral("Invalid type in JSON write (%1)").arg(QString::fromLatin1(v.typeName())),
                            QStringLiteral("该类型的值无法写入 JSON：%1。").arg(QString::fromLatin1(v.typeName())));
        }
    }

    Options opt_;
    QByteArray out_;
    QString debug_;
    QString message_;
};

// ---------------------------------------------------------------- reader

class Reader {
public:
    // Keeps raw pointers into the caller's bytes, so the QByteArray must outlive the reader and
    // stay unmodified while it runs. Every read of *p_ must be preceded by a comparison with end_.
    Reader(const QByteArray& data, Options o)
        : begin_(data.constData()), p_(data.constData()), end_(data.constData() + data.size()), opt_(o) {}

    // Parses exactly one value, with optional whitespace around it. Empty or all-whitespace input
    // is an error.
    bool run(QVariant* out) {
        // Skips a UTF-8 byte order mark, but error offsets still count its three bytes because
        // they are measured from begin_.
        if (end_ - p_ >= 3 && uchar(p_[0]) == 0xEF && uchar(p_[1]) == 0xBB && uchar(p_[2]) == 0xBF) p_ += 3;
        skipSpace();
        if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file during JSON parse."));
        if (!(opt_ & FragmentsAllowed) && *p_ != '{' && *p_ != '[')
            return failAt(QStringLiteral("JSON text did not start with array or object and option to allow "
                                         "fragments not set."));
        if (!value(out, 0)) return false;
        skipSpace();
        // Without this check, text such as {} {} would be accepted with its second half silently
        // dropped.
        if (p_ != end_) return failAt(QStringLiteral("Garbage at end."));
        return true;
    }

    // In bytes, not characters. After a failure this is the error position, so the parsing methods
    // leave p_ at or near the offending byte when they return false.
    qint64 offset() const { return p_ - begin_; }
    const QString& debug() const { return debug_; }

private:
    bool failAt(const QString& what) {
        debug_ = what;
        return false;
    }

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Compares the length first so that memcmp stays within the input. What follows the word is
    // left to the caller: in [truex] the word matches and array() then rejects the x.
    bool literal(const char* word, size_t n) {
        if (size_t(end_ - p_) < n || memcmp(p_, word, n) != 0) return failAt(QStringLiteral("Invalid value."));
        p_ += n;
        return true;
    }

    // Expects p_ on the first byte of the value, with whitespace already skipped; on success p_ is
    // just past the value. The first byte alone decides which parser runs.
    bool value(QVariant* out, int depth) {
        if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file during JSON parse."));
        switch (*p_) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"': {
            QString s;
            if (!string(&s)) return false;
            *out = std::move(s);
            return true;
        }
        case 't':
            if (!literal("true", 4)) return false;
            *out = true;
            return true;
        case 'f':
            if (!literal("false", 5)) return false;
            *out = false;
            return true;
        case 'n':
            if (!literal("null", 4)) return false;
            *out = QVariant::fromValue(nullptr);
            return true;
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
            return failAt(QStringLiteral("Invalid value."));
        }
    }

    bool object(QVariant* out, int depth) {
        // The outermost container arrives here with depth 1, so 512 nested containers are accepted
        // and the 513th is refused. Scalars do not count.
        if (depth > kMaxDepth) return failAt(QStringLiteral("Too many nested arrays or dictionaries."));
        ++p_;  // '{'
        QVariantMap m;
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            *out = std::move(m);
            return true;
        }
        // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails
        // with "No string key" at the closing brace.
        for (;;) {
            skipSpace();
            if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file while parsing object."));
            if (*p_ != '"') return failAt(QStringLiteral("No string key for value in object."));
            QString key;
            if (!string(&key)) return false;
            skipSpace();
            if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file while parsing object."));
            if (*p_ != ':') return failAt(QStringLiteral("No value for key in object."));
            ++p_;
            skipSpace();
            QVariant v;
            if (!value(&v, depth)) return false;
            // insert() replaces an existing entry, so for duplicate keys the last one wins:
            // {"a":1,"a":2} yields 2. The source order of members is lost, as the map sorts by
            // key.
            m.insert(key, std::move(v));
            skipSpace();
            if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file while parsing object."));
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                *out = std::move(m);
                return true;
            }
            return failAt(QStringLiteral("Badly formed object."));
        }
    }

    // Works like object(). The empty array is handled before the loop because the loop requires a
    // value after each comma; [1,] therefore fails in value() at the bracket.
    bool array(QVariant* out, int depth) {
        if (depth > kMaxDepth) return failAt(QStringLiteral("Too many nested arrays or dictionaries."));
        ++p_;  // '['
        QVariantList list;
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            *out = std::move(list);
            return true;
        }
        for (;;) {
            skipSpace();
            QVariant v;
            if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file while parsing array."));
            if (!value(&v, depth)) return false;
            list.append(std::move(v));
            skipSpace();
            if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file while parsing array."));
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                *out = std::move(list);
                return true;
            }
            return failAt(QStringLiteral("Badly formed array."));
        }
    }

    // Returns -1 for anything that is not a hex digit; hex4() depends on this to reject the
    // escape.
    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(char16_t* out) {
        if (end_ - p_ < 4) return failAt(QStringLiteral("Unexpected end of file in escape sequence."));
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hexValue(p_[i]);
            if (h < 0) return failAt(QStringLiteral("Invalid hex escape sequence."));
            v = (v << 4) | unsigned(h);
        }
        p_ += 4;
        *out = char16_t(v);
        return true;
    }

    // Expects p_ on the opening quote and leaves it after the closing one. Used for keys and
    // values alike.
    bool string(QString* out) {
        ++p_;  // opening quote
        // Fast path: a run of plain ASCII up to the closing quote.
        const char* q = p_;
        while (q < end_ && *q != '"' && *q != '\\' && uchar(*q) >= 0x20 && uchar(*q) < 0x80) ++q;
        // The common case needs no decoding: the run up to the quote is pure ASCII, so it becomes
        // a QString directly from the input without going through buf_.
        if (q < end_ && *q == '"') {
            *out = QString::fromLatin1(p_, q - p_);
            p_ = q + 1;
            return true;
        }
        // The fast path stopped at an escape, a non-ASCII byte, a control character or the end of
        // input. What it scanned is kept in buf_ and the slow loop resumes at the byte that
        // stopped it. clear() keeps the vector's capacity, so later strings reuse the memory.
        buf_.clear();
        for (const char* a = p_; a < q; ++a) buf_.push_back(char16_t(uchar(*a)));
        p_ = q;
        while (true) {
            if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file while parsing string."));
            const uchar c = uchar(*p_);
            if (c == '"') {
                ++p_;
                break;
            }
            if (c == '\\') {
                ++p_;
                if (p_ == end_) return failAt(QStringLiteral("Unexpected end of file in escape sequence."));
                const char e = *p_++;
                switch (e) {
                case '"': buf_.push_back(u'"'); break;
                case '\\': buf_.push_back(u'\\'); break;
                case '/': buf_.push_back(u'/'); break;
                case 'b': buf_.push_back(u'\b'); break;
                case 'f': buf_.push_back(u'\f'); break;
                case 'n': buf_.push_back(u'\n'); break;
                case 'r': buf_.push_back(u'\r'); break;
                case 't': buf_.push_back(u'\t'); break;
                case 'u': {
                    char16_t u;
                    if (!hex4(&u)) return false;
                    buf_.push_back(u);
                    break;
                }
                default:
                    // Steps back so the error offset is that of the letter after the backslash: in
                    // ["\x"] it is 3.
                    --p_;
                    return failAt(QStringLiteral("Invalid escape sequence."));
                }
                continue;
            }
            if (c < 0x20) return failAt(QStringLiteral("Unescaped control character."));
            if (c < 0x80) {
                buf_.push_back(char16_t(c));
                ++p_;
                continue;
            }
            // A UTF-8 sequence: reject overlong forms, surrogates and values
            // beyond U+10FFFF.
            int len;
            char32_t u;
            // The lead byte gives the length and the top bits of the code point. C0 and C1 could
            // only start overlong forms and F5 upwards would exceed U+10FFFF, so they fall through
            // to the error, as do stray continuation bytes.
            if (c >= 0xC2 && c <= 0xDF) { len = 2; u = c & 0x1F; }
            else if (c >= 0xE0 && c <= 0xEF) { len = 3; u = c & 0x0F; }
            else if (c >= 0xF0 && c <= 0xF4) { len = 4; u = c & 0x07; }
            else return failAt(QStringLiteral("Invalid UTF-8 in string."));
            // Must come before the loop, which reads up to p_[len - 1].
            if (end_ - p_ < len) return failAt(QStringLiteral("Invalid UTF-8 in string."));
            for (int i = 1; i < len; ++i) {
                const uchar k = uchar(p_[i]);
                if ((k & 0xC0) != 0x80) return failAt(QStringLiteral("Invalid UTF-8 in string."));
                u = (u << 6) | (k & 0x3F);
            }
            // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, an overlong form, ED
            // A0 80 to the surrogate D800, and F4 90 80 80 to 0x110000.
            if ((len == 3 && (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF))) || (len == 4 && (u < 0x10000 || u > 0x10FFFF)))
                return failAt(QStringLiteral("Invalid UTF-8 in string."));
            p_ += len;
            // Splits the code point into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
            // D83D and DE00.
            if (u >= 0x10000) {
                u -= 0x10000;
                buf_.push_back(char16_t(0xD800 + (u >> 10)));
                buf_.push_back(char16_t(0xDC00 + (u & 0x3FF)));
            } else {
                buf_.push_back(char16_t(u));
            }
        }
        *out = QString(reinterpret_cast<const QChar*>(buf_.data()), qsizetype(buf_.size()));
        return true;
    }

    // For a number literal that from_chars found out of range: whether it is
    // too small (rather than too large) in magnitude, judged from the
    // position of its first significant digit and its exponent.
    static bool underflows(const char* a, const char* b) {
        // The text must already have passed the grammar checks in number(), since there are no end
        // checks around the exponent sign. With the value seen as 0.ddd times a power of ten,
        // magnitude is that power: 0.001e-400 gives -2 - 400 = -402, an underflow, while 1e400
        // gives 1 + 400 = 401, an overflow.
        if (*a == '-') ++a;
        qint64 magnitude = 0;
        bool seenDigit = false, inFraction = false;
        for (; a < b && *a != 'e' && *a != 'E'; ++a) {
            if (*a == '.') { inFraction = true; continue; }
            if (!seenDigit && *a == '0') { if (inFraction) --magnitude; continue; }
            if (!seenDigit) seenDigit = true;
            if (!inFraction) ++magnitude;
        }
        if (!seenDigit) return true;
        qint64 exponent = 0;
        bool negative = false;
        if (a < b) {
            ++a;
            if (*a == '+' || *a == '-') negative = *a++ == '-';
            // Capped at each step so that an exponent with a great many digits cannot overflow
            // qint64.
            for (; a < b; ++a) exponent = std::min<qint64>(exponent * 10 + (*a - '0'), 1'000'000'000);
        }
        return magnitude + (negative ? -exponent : exponent) <= 0;
    }

    // Checks the JSON grammar by hand first, because from_chars would accept forms JSON forbids,
    // such as 01 or 1. with no digits after the point. The literal is then converted to the
    // narrowest fit: qint64, else quint64, else double.
    bool number(QVariant* out) {
        const char* start = p_;
        const char* q = p_;
        if (*q == '-') ++q;
        if (q == end_ || !(*q >= '0' && *q <= '9')) {
            return failAt(QStringLiteral("Invalid number."));
        }
        if (*q == '0') {
            ++q;
            // A zero may be followed only by a fraction, an exponent or the end of the number; for
            // 01 the error points at the 1.
            if (q < end_ && *q >= '0' && *q <= '9') {
                p_ = q;
                return failAt(QStringLiteral("Leading zeros are not allowed in numbers."));
            }
        } else {
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
        }
        // Decided by notation, not by value: 1.0 and 1e2 become doubles although they are whole.
        bool integral = true;
        if (q < end_ && *q == '.') {
            integral = false;
            ++q;
            if (q == end_ || !(*q >= '0' && *q <= '9')) {
                p_ = q;
                return failAt(QStringLiteral("Invalid number: no digits after the decimal point."));
            }
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            integral = false;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || !(*q >= '0' && *q <= '9')) {
                p_ = q;
                return failAt(QStringLiteral("Invalid number: no digits in the exponent."));
            }
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
        }
        if (integral) {
            qint64 n;
            auto r = std::from_chars(start, q, n);
            if (r.ec == std::errc() && r.ptr == q) {
                *out = n;
                p_ = q;
                return true;
            }
            // Reached when the literal does not fit qint64. 18446744073709551615 still fits
            // quint64 exactly; larger ones, and negative ones below -9223372036854775808, go on to
            // double and may lose digits.
            if (*start != '-') {
                quint64 u;
                auto ru = std::from_chars(start, q, u);
                if (ru.ec == std::errc() && ru.ptr == q) {
                    *out = u;
                    p_ = q;
                    return true;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(start, q, d);
        // from_chars reports the same error for too large and too small, and leaves d untouched,
        // so the text itself has to tell them apart. 1e-400 becomes 0 here; 1e400 fails below.
        if (r.ec == std::errc::result_out_of_range && r.ptr == q && underflows(start, q)) {
            // Too small for a double: reads as zero, as strtod does.
            *out = (*start == '-') ? -0.0 : 0.0;
            p_ = q;
            return true;
        }
        if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d))
            return failAt(QStringLiteral("Number wound up as NaN or infinity."));
        *out = d;
        p_ = q;
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    Options opt_;
    QString debug_;
    // Scratch space for string(), holding UTF-16 units. One buffer serves the whole parse because
    // string() copies it into a QString before it returns and does not call itself.
    std::vector<char16_t> buf_;
};

}  // namespace

// On failure the partial text stays behind in the writer and the caller gets an empty array.
// Success cannot be empty, as even the smallest document has at least one byte.
QByteArray write(const QVariant& value, Options options, Error* error) {
    Writer w(options);
    if (!w.top(value)) {
        fail(error, kErrorDomain, kErrorCode, w.message(), {{kDebugDescriptionKey, w.debug()}});
        return {};
    }
    return w.take();
}

QString writeString(const QVariant& value, Options options, Error* error) {
    // A local Error lets this function see the failure of write() for itself, whatever the caller
    // passed; it is then handed on unchanged.
    Error e;
    QByteArray bytes = write(value, options, &e);
    if (e) {
        fail(error, e);
        return {};
    }
    return QString::fromUtf8(bytes);
}

// Runs the complete serialisation and throws the text away, so it costs as much as write() but
// agrees with it exactly on what is accepted, including depth and non-finite numbers.
bool isValidObject(const QVariant& value, Options options) {
    Writer w(options);
    return w.top(value);
}

QVariant read(const QByteArray& data, Error* error, Options options) {
    Reader r(data, options);
    QVariant out;
    if (!r.run(&out)) {
        // For {"a":tru} the offset is 5, the start of the bad word, and the debug text reads
        // "Invalid value. around character 5." The same number is stored under kErrorIndexKey, so
        // callers need not parse the text.
        const qint64 at = r.offset();
        fail(error, kErrorDomain, kErrorCode,
             QStringLiteral("未能读取数据，因为它的格式不正确（第 %1 字节附近）。").arg(at),
             {{kDebugDescriptionKey, QStringLiteral("%1 around character %2.").arg(r.debug()).arg(at)},
              {kErrorIndexKey, at}});
        return {};
    }
    return out;
}

}  // namespace fw::JSON
