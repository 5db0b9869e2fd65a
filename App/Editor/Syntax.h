#pragma once
// Syntax highlighting of the editor: highlight.js runs in one JavaScript
// context on the serial queue "tessary.syntax"; results are cached by
// (language, text) and handed back on the main queue. What the text view
// paints is decided here too (SyntaxSpans), so the view only applies
// ranges and colours.

#include <QList>
#include <QRgb>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

namespace fwk {

// highlight.js language for a file name (by its lower-cased extension);
// "plaintext" for anything unknown or without extension.
QString SyntaxLanguage(const QString& fileName);
// The language label of the status bar ("OBJECTIVE-C", "LOGOS / OBJECTIVE-C++", "CPP" ...).
QString SyntaxLanguageLabel(const QString& fileName);

// Colour of one highlight.js class list: the last "hljs-" class that has a
// colour wins; nothing when none has one.
std::optional<QRgb> SyntaxColor(const QString& classList, bool dark);

struct SyntaxSpan {
    qsizetype start = 0;
    qsizetype length = 0;
    QRgb color = 0;
    bool operator==(const SyntaxSpan&) const = default;
};

// The coloured ranges of a token array for a text of textLength UTF-16
// units, in token order (later spans overwrite earlier ones). Tokens of the
// wrong shape, out of bounds or without a coloured class are skipped.
QList<SyntaxSpan> SyntaxSpans(const QVariantList& tokens, qsizetype textLength, bool dark);

// Tokenizes text on the syntax queue. current() runs there first; when it
// answers false nothing more happens. Otherwise completion runs on the main
// queue with the token array (empty on any failure, which is not cached).
void SyntaxTokens(const QString& text, const QString& language, std::function<bool()> current,
                  std::function<void(const QVariantList& tokens)> completion);

}  // namespace fwk
