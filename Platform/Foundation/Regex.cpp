/*
 * Compiles patterns with ICU-style escapes into QRegularExpression and offers matching, capturing
 * and template replacement on top. The matching helpers get their expression from cached(), which
 * calls make() on a miss, while isValid() calls make() directly to obtain the error and leaves the
 * cache alone. Invalid patterns are cached too, and the helpers turn them into no match or
 * unchanged text. The cache is the shared state; its mutex covers lookup and compilation, not the
 * matching itself.
 */
#include "Platform/Foundation/Regex.h"

#include <QHash>
#include <QMutex>

namespace fw::Regex {

namespace {

// Makes \w, \d and \b follow Unicode properties instead of ASCII, so \w also matches accented
// letters.
constexpr QRegularExpression::PatternOptions kBase = QRegularExpression::UseUnicodePropertiesOption;

QMutex cacheMutex;
// Allocated once and never deleted, so no destructor runs for it at exit. Callers must hold
// cacheMutex.
QHash<QString, QRegularExpression>& cache() {
    static auto* c = new QHash<QString, QRegularExpression>;
    return *c;
}

bool isHex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// ICU writes code points as \uhhhh and \Uhhhhhhhh; PCRE2 spells them \x{...}.
QString translateICUEscapes(const QString& pattern) {
    if (!pattern.contains(u'\\')) return pattern;
    QString out;
    out.reserve(pattern.size());
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c != u'\\' || i + 1 >= pattern.size()) {
            out += c;
            continue;
        }
        const QChar n = pattern[i + 1];
        const int digits = n == u'u' ? 4 : n == u'U' ? 8 : 0;
        // The last hex digit sits at i + 1 + digits and must lie inside the pattern; a shorter
        // escape is copied unchanged.
        bool hex = digits > 0 && i + 1 + digits < pattern.size();
        for (int k = 0; hex && k < digits; ++k) hex = isHex(pattern[i + 2 + k]);
        if (hex) {
            out += QStringLiteral("\\x{") + pattern.mid(i + 2, digits) + u'}';
            i += 1 + digits;
        } else {
            out += c;
            out += n;  // any other escape, an escaped backslash included, stays as it is
            ++i;
        }
    }
    return out;
}

}  // namespace

QRegularExpression make(const QString& pattern, Error* error, bool caseInsensitive) {
    QRegularExpression re(translateICUEscapes(pattern), caseInsensitive ? kBase | QRegularExpression::CaseInsensitiveOption : kBase);
    if (!re.isValid()) {
        fail(error, kErrorDomain, kInvalidPatternCode,
             QStringLiteral("正则表达式无效（第 %1 个字符附近）：%2").arg(re.patternErrorOffset()).arg(re.errorString()),
             {{QStringLiteral("NSInvalidValue"), pattern}, {QStringLiteral("offset"), re.patternErrorOffset()}});
        return re;
    }
    // Compiles now rather than at the first match, so copies handed out by the cache share the
    // finished work.
    re.optimize();
    return re;
}

QRegularExpression cached(const QString& pattern) {
    // Held through make() as well, so two threads never compile the same missing pattern twice.
    // The returned copy is implicitly shared and survives a later clear().
    QMutexLocker lock(&cacheMutex);
    auto& c = cache();
    auto it = c.constFind(pattern);
    if (it != c.constEnd()) return *it;
    if (c.size() >= 512) c.clear();  // patterns are few; this only bounds a runaway caller
    QRegularExpression re = make(pattern);
    c.insert(pattern, re);
    return re;
}

bool isValid(const QString& pattern, Error* error) { return make(pattern, error).isValid(); }

bool contains(const QString& text, const QString& pattern) {
    const QRegularExpression re = cached(pattern);
    return re.isValid() && re.match(text).hasMatch();
}

bool matchesWhole(const QString& text, const QString& pattern) {
    // The wrapping groups the pattern between both anchors, so a|ab matches all of "ab" instead of
    // stopping at "a". The wrapped text is the cache key, apart from the plain pattern's entry.
    const QRegularExpression re = cached(QRegularExpression::anchoredPattern(pattern));
    return re.isValid() && re.match(text).hasMatch();
}

QRegularExpressionMatch firstMatch(const QString& text, const QString& pattern, qsizetype offset) {
    // Needs no validity check: matching with an invalid expression gives a result whose hasMatch()
    // is false, which captures() relies on.
    return cached(pattern).match(text, offset);
}

QList<QRegularExpressionMatch> allMatches(const QString& text, const QString& pattern) {
    QList<QRegularExpressionMatch> out;
    const QRegularExpression re = cached(pattern);
    if (!re.isValid()) return out;
    auto it = re.globalMatch(text);
    while (it.hasNext()) out.append(it.next());
    return out;
}

QStringList captures(const QString& text, const QString& pattern) {
    const QRegularExpressionMatch m = firstMatch(text, pattern);
    // Element 0 is the whole match and the groups follow from 1.
    return m.hasMatch() ? m.capturedTexts() : QStringList();
}

// Copies the text between matches unchanged and expands the template once per match: $n inserts a
// group, $0 the whole match.
QString replace(const QString& text, const QString& pattern, const QString& templ) {
    const QRegularExpression re = cached(pattern);
    if (!re.isValid()) return text;
    const int groups = re.captureCount();
    auto digitAt = [&](qsizetype i) { return i < templ.size() && templ[i] >= u'0' && templ[i] <= u'9'; };
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        for (qsizetype i = 0; i < templ.size(); ++i) {
            const QChar c = templ[i];
            // A backslash makes the next character literal, so \$1 yields the text $1. A lone
            // backslash at the end is kept.
            if (c == u'\\' && i + 1 < templ.size()) {
                out += templ[++i];
            } else if (c == u'$' && digitAt(i + 1)) {
                // As many digits as still name an existing group.
                int n = templ[++i].digitValue();
                // With 3 groups, $12 stops at 1 because 12 exceeds 3, giving group 1 followed by
                // "2"; with 12 groups it gives group 12.
                while (digitAt(i + 1) && n * 10 + templ[i + 1].digitValue() <= groups)
                    n = n * 10 + templ[++i].digitValue();
                // A first digit beyond the last group, such as $5 with 3 groups, is consumed and
                // inserts nothing.
                if (n <= groups) out += m.captured(n);
            } else {
                out += c;
            }
        }
        last = m.capturedEnd();
    }
    // Adds the text after the last match, or the whole text when nothing matched.
    out += QStringView(text).mid(last);
    return out;
}

QString escaped(const QString& text) { return QRegularExpression::escape(text); }

}  // namespace fw::Regex
