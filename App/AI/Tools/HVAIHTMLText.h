#pragma once
// HTML fragments to plain text for the model: script-like elements and
// comments dropped, block tags turned into line breaks, other tags dropped,
// character references decoded, white space collapsed. Stateless.
#include <QString>

namespace hvai {

// Every match of pattern (case-insensitive, dot matches line breaks)
// replaced by the literal template.
QString Replace(const QString& text, const QString& pattern, const QString& templ);
// Capture group 1 of the first match, or "".
QString Capture(const QString& text, const QString& pattern);
// The six named references and numeric references (decimal, "x" hex).
QString Decode(const QString& text);
QString Text(const QString& html);

}  // namespace hvai
