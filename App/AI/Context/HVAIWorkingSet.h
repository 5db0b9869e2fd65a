#pragma once
// The working set: the freshest still-valid evidence of a transcript
// (source excerpts as last read, terminal windows, loaded guides, the
// project configuration, pages read back, confirmed file operations and
// build facts, pending proposals, the plan and a continuity checkpoint),
// given back to the model in one message after old tool data was moved out
// of a request. Pure functions over JSON-compatible values.
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace hvai {

// Distinct trimmed lines of 24 to 4096 UTF-16 units of a text's first
// 524288 units, first appearance first, at most 4096: the lines that count
// as evidence the model was shown.
QStringList HVAIEvidenceLines(const QString& text);

// The working-set record of a transcript within a byte share.
QVariantMap HVAIWorkingContextWithBudget(const QVariantList& messages, qint64 shareBytes);

// Up to 24 identifiers named in the latest real user request.
QStringList HVAIWorkingIdentifiers(const QVariantList& messages);
// The most informative not-yet-shown window of a terminal output, or
// nothing; adds the lines it shows to the set.
std::optional<QVariantMap> HVAIWorkingTerminalWindow(const QString& text, QSet<QString>& shownLines);
// One excerpt of a file read, placed at the first identifier when long.
QVariantMap HVAIWorkingSourceExcerpt(const QVariantMap& result, const QStringList& identifiers);
// Two excerpts of one file version joined, or nothing.
std::optional<QVariantMap> HVAIMergeWorkingSource(const QVariantMap& a, const QVariantMap& b);

}  // namespace hvai
