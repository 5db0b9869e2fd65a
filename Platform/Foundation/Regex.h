#pragma once
// Regular expressions with the behaviour of the platform's ICU engine that
// callers expect: Unicode properties (\w, \d, \b and [[:alpha:]] over all
// of Unicode, \p{Han}), case-sensitive unless the pattern starts with
// "(?i)", and a match anywhere in the text unless anchored. Compiled
// patterns are cached, so passing the same pattern text repeatedly is cheap.

#include "Platform/Foundation/Error.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace fw::Regex {

inline const QString kErrorDomain = QStringLiteral("NSCocoaErrorDomain");
constexpr qint64 kInvalidPatternCode = 2048;  // NSFormattingError, as NSRegularExpression reports

// A compiled expression; invalid patterns fail with the position of the fault.
QRegularExpression make(const QString& pattern, Error* error = nullptr, bool caseInsensitive = false);
// The cached compiled form of pattern (an invalid one gives an invalid
// expression that matches nothing).
QRegularExpression cached(const QString& pattern);

bool isValid(const QString& pattern, Error* error = nullptr);
// A match anywhere in text.
bool contains(const QString& text, const QString& pattern);
// The whole text matches.
bool matchesWhole(const QString& text, const QString& pattern);
// The first match (check hasMatch()).
QRegularExpressionMatch firstMatch(const QString& text, const QString& pattern, qsizetype offset = 0);
QList<QRegularExpressionMatch> allMatches(const QString& text, const QString& pattern);
// The captured groups of the first match: [whole, group 1, ...], empty when none.
QStringList captures(const QString& text, const QString& pattern);

// Replaces every match using an NSRegularExpression template: "$0"…"$99"
// are groups, "\$" and "\\" are a literal "$" and "\".
QString replace(const QString& text, const QString& pattern, const QString& templ);
// The pattern that matches text literally.
QString escaped(const QString& text);

}  // namespace fw::Regex
