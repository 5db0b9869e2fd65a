// Web pages as the web tools hand them to the model: any markup gives
// plain text without tabs, runs of spaces, more than one blank line or
// white space at its ends, in time (hostile pages of unclosed elements
// must not make it quadratic). On small pages the one-pass removal of
// script-like elements gives what their regular expression gives.
#include "App/AI/Tools/HVAIHTMLText.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

QString regexText(const QString& html) {
    using hvai::Replace;
    QString t = Replace(html, QStringLiteral("<(script|style|noscript|svg)\\b[^>]*>.*?</\\1\\s*>"), QString());
    t = Replace(t, QStringLiteral("<!--.*?-->"), QString());
    t = Replace(t, QStringLiteral("</?(?:p|div|h[1-6]|li|br|section|article|pre|tr|header|footer)\\b[^>]*>"), QStringLiteral("\n"));
    t = Replace(t, QStringLiteral("<[^>]+>"), QString());
    t = hvai::Decode(t);
    t = Replace(t, QStringLiteral("[\\t ]+"), QStringLiteral(" "));
    t = Replace(t, QStringLiteral("\\n[ \\n]+"), QStringLiteral("\n\n"));
    return t.trimmed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString html = QString::fromUtf8(fuzz::bytes(data, size));
    const QString text = hvai::Text(html);
    if (text.contains(QLatin1Char('\t')) || text.contains(QLatin1String("  "))) fuzz::fail("tabs or runs of spaces left");
    if (text.contains(QLatin1String("\n\n\n"))) fuzz::fail("more than one blank line left");
    if (text != text.trimmed()) fuzz::fail("white space at the ends");
    if (html.size() < 4096 && text != regexText(html)) fuzz::fail("script-like elements removed otherwise than by their pattern");
    // The title as the page fetch reads it.
    (void)hvai::Text(hvai::Capture(html, QStringLiteral("<title[^>]*>(.*?)</title>")));
    return 0;
}
