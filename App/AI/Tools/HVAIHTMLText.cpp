#include "App/AI/Tools/HVAIHTMLText.h"

#include <QMutex>
#include <QRegularExpression>

#include <map>

namespace hvai {
namespace {

// Compiled patterns are kept: a page passes through the same few patterns
// every call. The map's nodes never move, so the references stay good.
const QRegularExpression& Pattern(const QString& pattern) {
    static QMutex lock;
    static std::map<QString, QRegularExpression> cache;
    QMutexLocker guard(&lock);
    auto it = cache.find(pattern);
    if (it == cache.end()) {
        it = cache.emplace(pattern, QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                                                    QRegularExpression::DotMatchesEverythingOption))
                 .first;
        it->second.optimize();
    }
    return it->second;
}

bool WordChar(QChar c) { return c == u'_' || (c.unicode() < 128 && c.isLetterOrNumber()); }
bool Space(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

// Script-like elements with their contents, as the pattern
// <(script|style|noscript|svg)\b[^>]*>.*?</\1\s*> drops them, in one pass:
// that pattern takes time quadratic in a page of unclosed openers. An
// element without a closing tag stays, and so does every later one of its
// name (its closing tag cannot come after it either).
QString DropScriptLike(const QString& html) {
    static const QLatin1String names[] = {QLatin1String("script"), QLatin1String("style"), QLatin1String("noscript"),
                                          QLatin1String("svg")};
    bool unclosed[4] = {};
    const QStringView view(html);
    QString out;
    qsizetype copied = 0;
    for (qsizetype i = html.indexOf(u'<'); i >= 0; i = html.indexOf(u'<', i)) {
        int which = -1;
        for (int k = 0; k < 4 && which < 0; ++k) {
            const qsizetype after = i + 1 + names[k].size();
            if (!unclosed[k] && view.mid(i + 1, names[k].size()).compare(names[k], Qt::CaseInsensitive) == 0 &&
                (after >= html.size() || !WordChar(html[after])))
                which = k;
        }
        if (which < 0) {
            ++i;
            continue;
        }
        const QString closer = QStringLiteral("</") + names[which];
        const qsizetype opened = html.indexOf(u'>', i + 1 + names[which].size());
        if (opened < 0) break;  // no opener after this one can end either
        qsizetype end = -1;
        for (qsizetype c = html.indexOf(closer, opened + 1, Qt::CaseInsensitive); c >= 0 && end < 0;
             c = html.indexOf(closer, c + 2, Qt::CaseInsensitive)) {
            qsizetype j = c + closer.size();
            while (j < html.size() && Space(html[j])) ++j;
            if (j < html.size() && html[j] == u'>') end = j + 1;
        }
        if (end < 0) {
            unclosed[which] = true;
            ++i;
            continue;
        }
        out += view.mid(copied, i - copied);
        copied = i = end;
    }
    if (copied == 0) return html;
    out += view.mid(copied);
    return out;
}

}  // namespace

QString Replace(const QString& text, const QString& pattern, const QString& templ) {
    const QRegularExpression& re = Pattern(pattern);
    QString out;
    out.reserve(text.size());
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += templ;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

QString Capture(const QString& text, const QString& pattern) {
    const QRegularExpressionMatch m = Pattern(pattern).match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

QString Decode(const QString& input) {
    // One pass over the references: what a reference decodes to is text, never
    // the start of another reference ("&amp;#60;" stays "&#60;").
    static const QRegularExpression& reference = *new QRegularExpression(QStringLiteral("&(nbsp|quot|lt|gt|amp|#x[0-9a-fA-F]+|#[0-9]+);"));
    QString out;
    out.reserve(input.size());
    qsizetype last = 0;
    for (auto it = reference.globalMatch(input); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QStringView name = m.capturedView(1);
        QString decoded;
        if (name == u"nbsp") decoded = QStringLiteral(" ");
        else if (name == u"quot") decoded = QStringLiteral("\"");
        else if (name == u"lt") decoded = QStringLiteral("<");
        else if (name == u"gt") decoded = QStringLiteral(">");
        else if (name == u"amp") decoded = QStringLiteral("&");
        else {
            bool ok = false;
            const bool hex = name.startsWith(u"#x");
            const qulonglong value = name.mid(hex ? 2 : 1).toULongLong(&ok, hex ? 16 : 10);
            if (!ok || value == 0 || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) continue;
            const char32_t c = char32_t(value);
            decoded = QString::fromUcs4(&c, 1);
        }
        out += QStringView(input).mid(last, m.capturedStart() - last);
        out += decoded;
        last = m.capturedEnd();
    }
    out += QStringView(input).mid(last);
    return out;
}

QString Text(const QString& html) {
    QString t = DropScriptLike(html);
    t = Replace(t, QStringLiteral("<!--.*?-->"), QString());
    t = Replace(t, QStringLiteral("</?(?:p|div|h[1-6]|li|br|section|article|pre|tr|header|footer)\\b[^>]*>"), QStringLiteral("\n"));
    t = Replace(t, QStringLiteral("<[^>]+>"), QString());
    t = Decode(t);
    t = Replace(t, QStringLiteral("[\\t ]+"), QStringLiteral(" "));
    t = Replace(t, QStringLiteral("\\n[ \\n]+"), QStringLiteral("\n\n"));
    return t.trimmed();
}

}  // namespace hvai
