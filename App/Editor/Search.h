#pragma once
// Literal, case-sensitive search and replace of the editor's dialog, and the
// code templates of the snippet sheet. Offsets are UTF-16 units. A match
// must begin and end on grapheme boundaries, so a query never selects or
// replaces half of an emoji or a letter with its combining marks.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace fwk {

struct TextRange {
    qsizetype location = 0;
    qsizetype length = 0;
    qsizetype end() const { return location + length; }
    bool operator==(const TextRange&) const = default;
};

// The next occurrence of query at or after the end of the selection
// (capped at the text's length), else the first one from the start.
std::optional<TextRange> SearchFindNext(const QString& text, TextRange selection, const QString& query);

struct ReplaceAllResult {
    QString text;
    qsizetype count = 0;
};
// Non-overlapping occurrences, scanning from the start.
ReplaceAllResult SearchReplaceAll(const QString& text, const QString& query, const QString& replacement);

// The snippet sheet's templates (title, text), in the sheet's order.
const QList<QPair<QString, QString>>& SnippetTemplates();

}  // namespace fwk
