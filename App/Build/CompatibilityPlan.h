#pragma once
// Repair plans: reviewable text changes for the diagnostics of a failed
// build, made only where the project still reads exactly as the snapshot
// the compiler saw. A plan is an array of entries, one per file:
// {file, before, after, edits, preconditions}; edits carry ruleID,
// ruleName, sources, kind, id and, once narrowed, offset and length in
// UTF-16 units of the file text.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace fw::build {

// The plan for these diagnostics, narrowed to all of its edits; empty when
// nothing applies or two edits collide.
QVariantList FWKCompatibilityPlan(const QString& projectRoot, const QVariantList& diagnostics);
// The plan reduced to the edits with these ids, all or nothing: a stale or
// colliding edit gives the empty array.
QVariantList FWKSelectedCompatibilityPlan(const QVariantList& plan, const QSet<QString>& ids);

// The text with every unit of a comment or a string or character literal
// blanked (line feeds and carriage returns kept).
QString FWKCodeOnly(const QString& text, bool keepCarriageReturns = true);
// Whether the position lies in code (no comment or literal open before it).
bool FWKCodePosition(const QString& text, qsizetype position);
// The byte offset of a 1-based line and byte column, or -1.
qsizetype FWKBytePosition(const QByteArray& bytes, qint64 line, qint64 column);

}  // namespace fw::build
