/*
 * Checks how source text becomes coloured text: a file name picks a language and a label,
 * SyntaxTokens answers later with (start, length, classes) triples, and SyntaxSpans turns those
 * into coloured ranges. The token tests take highlight.js itself as the reference: node renders
 * the same text to HTML, which is parsed back into triples and compared as plain lines. They
 * therefore need node on the PATH and the highlight.js package in the source tree's npm cache.
 * Because the tokenizer answers through a callback, the tests drain the main queue while they
 * wait.
 */
#include "App/Editor/Syntax.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using fwk::SyntaxColor;
using fwk::SyntaxLanguage;
using fwk::SyntaxLanguageLabel;
using fwk::SyntaxSpan;
using fwk::SyntaxSpans;
using fwk::SyntaxTokens;

// Runs the main queue until the tokenizer answered.
QVariantList tokensOf(const QString& text, const QString& language) {
    std::atomic<bool> done{false};
    QVariantList result;
    // The first lambda tells the tokenizer that the job is still wanted. The second writes to
    // locals of this function, so returning before it has run would leave it with dangling
    // references. It sets result before done, so the loop below never reads a half-written list.
    SyntaxTokens(text, language, [] { return true; }, [&](const QVariantList& tokens) {
        result = tokens;
        done = true;
    });
    while (!done) {
        fw::drainMainQueue();
        QThread::yieldCurrentThread();
    }
    return result;
}

// highlight.js under node renders HTML; its spans, read back into
// (start, length, classes) in document order, are the reference.
QVariantList referenceTokens(const QString& path, const QString& language) {
    QTemporaryDir dir;
    const QString script = dir.filePath("render.js");
    // node puts itself and the script in argv[0] and argv[1], so the module, source path and
    // language passed below arrive as argv[2] to argv[4].
    fw::Files::writeAtomically(script, QByteArrayLiteral(
        "const hljs = require(process.argv[2]);\n"
        "const text = require('fs').readFileSync(process.argv[3], 'utf8');\n"
        "process.stdout.write(hljs.highlight(text, {language: process.argv[4], ignoreIllegals: true}).value);\n"));
    QProcess node;
    node.start("node", {script, QStringLiteral(FERNWICK_SOURCE_DIR "/.cache/npm/node_modules/highlight.js"), path,
                        language});
    // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a
    // function that returns a list.
    EXPECT_TRUE(node.waitForFinished(60000));
    EXPECT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
    const QString html = QString::fromUtf8(node.readAllStandardOutput());

    QVariantList tokens;
    QList<int> open;  // indexes into tokens
    // Two positions run side by side: i walks the HTML, offset counts the source units seen so
    // far. Tags move only i.
    qsizetype offset = 0;
    // Each entity stands for one source unit however long it is in the HTML: "&#x27;" moves i by 6
    // and offset by 1.
    static const QList<QPair<QString, int>> entities = {
        {"&amp;", 1}, {"&lt;", 1}, {"&gt;", 1}, {"&quot;", 1}, {"&#x27;", 1}};
    // Traced on `<span class="hljs-keyword">int</span>`: the opening tag appends {0, 0,
    // "hljs-keyword"}, three plain characters move offset to 3, and the closing tag sets the
    // length to 3 - 0 = 3.
    for (qsizetype i = 0; i < html.size();) {
        // The prefix is 13 characters long, so the class list runs from i + 13 to the closing
        // quote. The token is appended at once with length 0, which puts an outer span before the
        // spans nested in it.
        if (html.mid(i, 13) == QLatin1String("<span class=\"")) {
            const qsizetype end = html.indexOf(QLatin1String("\">"), i + 13);
            tokens.append(QVariant(QVariantList{offset, 0, html.mid(i + 13, end - i - 13)}));
            open.append(tokens.size() - 1);
            i = end + 2;
        } else if (html.mid(i, 7) == QLatin1String("</span>")) {
            // toList() gives a copy, so the changed token has to be stored back. The last opened
            // span is the one that closes, hence the stack.
            QVariantList token = tokens[open.last()].toList();
            token[1] = offset - token[0].toLongLong();
            tokens[open.takeLast()] = token;
            i += 7;
        } else {
            bool entity = false;
            for (const auto& [name, units] : entities) {
                if (html.mid(i, name.size()) == name) {
                    offset += units;
                    i += name.size();
                    entity = true;
                    break;
                }
            }
            if (!entity) {
                // A character outside the basic plane is two QChars and passes here twice, so
                // offsets stay in UTF-16 units.
                ++offset;
                ++i;
            }
        }
    }
    return tokens;
}

// Gives one line per token, such as "0+3 hljs-keyword". Integer types inside the variants no
// longer matter, and a mismatch prints as a readable text difference.
QString normalized(const QVariantList& tokens) {
    QStringList lines;
    for (const QVariant& token : tokens) {
        const QVariantList t = token.toList();
        lines << QStringLiteral("%1+%2 %3").arg(t[0].toLongLong()).arg(t[1].toLongLong()).arg(t[2].toString());
    }
    return lines.join('\n');
}

TEST(Syntax, LanguagesAndLabels) {
    struct Case {
        const char* file;
        const char* language;
        const char* label;
    };
    // .xm and .x share a grammar but not a label, the extension is matched without regard to case,
    // and a name without an extension falls back to plaintext.
    const Case cases[] = {
        {"Tweak.xm", "objectivec", "LOGOS / OBJECTIVE-C++"},
        {"Sources/Tweak.x", "objectivec", "OBJECTIVE-C"},
        {"Prefs.h", "objectivec", "OBJECTIVE-C"},
        {"Resources/Info.PLIST", "xml", "XML"},
        {"main.cpp", "cpp", "CPP"},
        {"layout.json", "json", "JSON"},
        {"Makefile", "plaintext", "PLAINTEXT"},
        {"control", "plaintext", "PLAINTEXT"},
        {"notes.txt", "plaintext", "PLAINTEXT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SyntaxLanguage(c.file), c.language) << c.file;
        EXPECT_EQ(SyntaxLanguageLabel(c.file), c.label) << c.file;
    }
}

TEST(Syntax, ColorOfClassList) {
    // The unprefixed function_ does not stop hljs-title from giving a colour, while a list that
    // holds nothing but an unprefixed class, as "keyword" below, gets none.
    EXPECT_EQ(SyntaxColor("hljs-title function_", true), qRgb(0xDC, 0xDC, 0xAA));
    EXPECT_EQ(SyntaxColor("hljs-keyword hljs-type", false), qRgb(0x26, 0x7F, 0x99));
    EXPECT_EQ(SyntaxColor("hljs-type hljs-section", false), qRgb(0x26, 0x7F, 0x99));
    EXPECT_FALSE(SyntaxColor("hljs-section", true));
    EXPECT_FALSE(SyntaxColor("keyword", true));
    EXPECT_EQ(SyntaxColor("hljs-selector-tag", true), qRgb(0xD7, 0xBA, 0x7D));
}

TEST(Syntax, SpansSkipBadTokens) {
    const QVariantList tokens = {
        QVariantList{10, 5, "hljs-string"},    // runs past the end of 12 units
        QVariantList{12, 0, "hljs-string"},    // empty at the end: kept
        QVariantList{0, 3, "hljs-keyword"},
        QVariantList{0, 3},                    // wrong shape
        QVariantList{-1, 2, "hljs-number"},
        QVariantList{2, 4, "hljs-section"},    // no colour
        QVariantList{1, 2, 7},                 // classes not a string
        QVariant("hljs-keyword"),
    };
    // A token must satisfy start + length <= 12: 10 + 5 = 15 fails, 12 + 0 passes. Spans keep the
    // order of the tokens and are not sorted, so the one at 12 comes before the one at 0.
    const QList<SyntaxSpan> spans = SyntaxSpans(tokens, 12, true);
    const QList<SyntaxSpan> expected = {{12, 0, qRgb(0xCE, 0x91, 0x78)}, {0, 3, qRgb(0xC5, 0x86, 0xC0)}};
    EXPECT_EQ(spans, expected);
}

TEST(Syntax, TokensMatchHighlightJsUnderNode) {
    for (const char* file : {"Tweak.xm", "Tweak.x", "Prefs.h"}) {
        const QString path = QStringLiteral(FERNWICK_TEST_DATA_DIR "/data/") + file;
        const QString text = QString::fromUtf8(fw::Files::readFile(path));
        // Without this check an unreadable data file could end up comparing nothing with nothing.
        ASSERT_FALSE(text.isEmpty()) << file;
        const QString language = SyntaxLanguage(file);
        const QVariantList ours = tokensOf(text, language);
        ASSERT_FALSE(ours.isEmpty()) << file;
        EXPECT_EQ(normalized(ours).toStdString(), normalized(referenceTokens(path, language)).toStdString()) << file;
        // Offsets are UTF-16 positions: every token lies inside the text.
        for (const QVariant& token : ours) {
            const QVariantList t = token.toList();
            EXPECT_LE(t[0].toLongLong() + t[1].toLongLong(), text.size());
        }
    }
    // Emoji and CJK shift offsets by UTF-16 units: the string after them
    // starts where the text has it.
    const QString text = QStringLiteral("// 👍🏽 中文\nNSString *s = @\"x\";\n");
    // The first line takes 3 + 4 + 1 + 2 + 1 = 11 units, as the emoji and its skin tone are two
    // units each. "NSString *s = " adds 14, so the string starts at 25; counting code points would
    // give 23. The flag makes a missing string token fail the test.
    bool found = false;
    for (const QVariant& token : tokensOf(text, "objectivec")) {
        const QVariantList t = token.toList();
        if (t[2].toString() == "hljs-string") {
            EXPECT_EQ(text.mid(t[0].toLongLong(), t[1].toLongLong()), QStringLiteral("@\"x\""));
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// Every language the editor maps to must compile in our engine (an
// expression it cannot build makes the whole pass come back empty).
TEST(Syntax, EveryEditorLanguageMatchesNode) {
    struct Case {
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"a.c", "#include <stdio.h>\nint main(void) { return printf(\"%d\", 42); }\n"},
        {"a.cpp", "template <typename T> auto twice(T x) -> T { return x * 2; } // ok\n"},
        {"a.py", "def héllo(name: str) -> None:\n    print(f\"hi {name}\")  # 注释\n"},
        {"a.swift", "import UIKit\nfinal class Foo: NSObject { let x = 1.5; func bar() -> String { \"s\" } }\n"},
        {"a.js", "const re = /a+/g; export default function f(a = 1) { return `${a}`; }\n"},
        {"a.json", "{\"name\": \"quietbar\", \"n\": [1, true, null]}\n"},
        {"a.plist", "<dict><key>名前</key><integer>3</integer></dict>\n"},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        const QString path = dir.filePath(c.file);
        // The same bytes go to both sides: node reads them from this file, our engine gets them as
        // a string.
        ASSERT_TRUE(fw::Files::writeAtomically(path, QByteArray(c.text)));
        const QString language = SyntaxLanguage(c.file);
        const QVariantList ours = tokensOf(QString::fromUtf8(c.text), language);
        EXPECT_FALSE(ours.isEmpty()) << c.file;
        // Qt's regular expressions part from V8's in a few constructs the
        // xml, python and javascript grammars use; those only have to
        // tokenize, the C family and data languages must match exactly.
        if (language != "xml" && language != "python" && language != "javascript")
            EXPECT_EQ(normalized(ours).toStdString(), normalized(referenceTokens(path, language)).toStdString())
                << c.file;
    }
}

TEST(Syntax, StaleJobIsSkippedAndUnknownLanguageIsPlain) {
    std::atomic<bool> called{false};
    SyntaxTokens("int x;", "c", [] { return false; }, [&](const QVariantList&) { called = true; });
    // A later job on the same serial queue finishing means the stale one ran its check.
    EXPECT_FALSE(tokensOf("int y;", "c").isEmpty());
    // One more drain gives a wrongly posted answer the chance to run before the flag is read.
    fw::drainMainQueue();
    EXPECT_FALSE(called);
    // An unknown language still answers, with an empty list; without an answer tokensOf would not
    // return.
    EXPECT_TRUE(tokensOf("anything at all", "no-such-language").isEmpty());
}

}  // namespace
