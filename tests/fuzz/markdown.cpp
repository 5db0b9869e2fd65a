// An assistant message as the chat shows it: split into text, fenced code
// and table blocks, each text block parsed as markdown and styled. Blocks
// are pieces of the message (tables keep one cell per header column);
// styled runs lie in order inside their text; links keep only the allowed
// schemes.
#include "App/AI/Chat/HVAIMarkdown.h"
#include "App/AI/Chat/HVAIMessageBlocks.h"
#include "Platform/Foundation/Records.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QGuiApplication>
#include <QUrl>

namespace {

// Starts a display-less Qt application once per process, then turns each input into a message,
// splits it into blocks and checks them. Table blocks are checked for shape alone; text blocks go
// on to the markdown parser and the styler, whose runs `checkRuns` walks. Broken properties end in
// `fuzz::fail`, which aborts.
void app() {
    // Static because QGuiApplication keeps a reference to `argc` and uses `argv` for as long as it
    // lives.
    static int argc = 1;
    static char name[] = "fuzz_markdown";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* instance = [] {
        // The platform is chosen while the application is constructed, so this must be set first.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        fuzz::scratch();
        return new QGuiApplication(argc, argv);
    }();
    (void)instance;
}

void checkRuns(const hvai::HVAIRichText& text, bool styled) {
    int at = 0;
    for (const auto& run : text.runs()) {
        // Runs may touch but not overlap: after one covering 0 to 5, the next may start at 5 but
        // not at 4. Gaps are allowed.
        if (run.start < at || run.length < 0 || run.start + run.length > text.length()) fuzz::fail("runs out of order or outside the text");
        at = run.start + run.length;
        // Link schemes are checked only on styled text; parsed runs get the order check alone.
        if (!styled || run.attributes.link.isEmpty()) continue;
        const QString scheme = QUrl(run.attributes.link).scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
            fuzz::fail("a styled link of another scheme");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    app();
    const QString message = QString::fromUtf8(fuzz::bytes(data, size));
    const QVariantList blocks = hvai::HVAIMessageBlocks(message);
    if (hvai::HVAIMessageBlocks(message) != blocks) fuzz::fail("blocks differ between two calls");
    for (const QVariant& b : blocks) {
        const QVariantMap block = b.toMap();
        const QString kind = fw::Str(block, "kind");
        if (kind == QLatin1String("table")) {
            const qsizetype columns = fw::Arr(block, "header").size();
            if (columns < 2) fuzz::fail("a table of fewer than two columns");
            for (const QVariant& row : fw::Arr(block, "rows"))
                if (row.toList().size() != columns) fuzz::fail("a table row with another number of cells");
            continue;
        }
        const QString text = fw::Str(block, "text");
        // A code block may be empty, as an empty fence is still a block; a text block may not.
        if (kind != QLatin1String("code") && (kind != QLatin1String("text") || text.isEmpty())) fuzz::fail("unknown or empty block");
        if (!message.contains(text)) fuzz::fail("a block that is not a piece of the message");
        if (kind != QLatin1String("text")) continue;
        checkRuns(*hvai::HVAIParsedMarkdown(text, true), false);
        const hvai::HVAIRichText styled = hvai::HVAIInlineMarkdown(text, true);
        checkRuns(styled, true);
        if (*hvai::HVAIParsedMarkdown(text, true) != *hvai::HVAIParsedMarkdown(text, true)) fuzz::fail("parse not stable");
    }
    return 0;
}
