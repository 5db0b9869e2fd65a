// Web pages as the web tools hand them to the model: any markup gives
// plain text without tabs, runs of spaces, more than one blank line or
// white space at its ends, in time (the patterns must not backtrack
// without bound on hostile pages).
#include "App/AI/Tools/HVAIHTMLText.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString html = QString::fromUtf8(fuzz::bytes(data, size));
    const QString text = hvai::Text(html);
    if (text.contains(QLatin1Char('\t')) || text.contains(QLatin1String("  "))) fuzz::fail("tabs or runs of spaces left");
    if (text.contains(QLatin1String("\n\n\n"))) fuzz::fail("more than one blank line left");
    if (text != text.trimmed()) fuzz::fail("white space at the ends");
    // The title as the page fetch reads it.
    (void)hvai::Text(hvai::Capture(html, QStringLiteral("<title[^>]*>(.*?)</title>")));
    return 0;
}
