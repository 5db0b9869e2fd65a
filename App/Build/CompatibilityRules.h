#pragma once
// The compatibility rule library and what reads it: rule lookup and
// matching, the compiler's parseable fix-it lines of a build log, advice
// findings for failed builds, and the path and header helpers that the
// repair planner and the repair transaction share.
//
// Records are dictionaries: a diagnostic {file, path, line, column,
// severity, message, fixits}, a fix-it {file, path, line, column, endLine,
// endColumn, replacement, message, severity, compilerFixIt}.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace fw::build {

// The shipped library ("CompatibilityRules/rules.json" in the bundle), read
// once per process; empty when missing or invalid.
QVariantList FWKCompatibilityRules();
// The rules of a library file's bytes: the "rules" array when the top level
// is an object with schemaVersion 1, else empty.
QVariantList FWKCompatibilityRulesFromData(const QByteArray& data);
// Test seam: replaces the process's library (nullopt goes back to the file).
// Only test programs link it (tests/support).
void FWKSetCompatibilityRulesForTesting(std::optional<QVariantList> rules);

// The first rule with that id, or an empty map.
QVariantMap FWKCompatibilityRule(const QString& id);
// The rule exists, is switched on for automatic use and is verified.
bool FWKCompatibilityRuleEnabled(const QString& id);
bool FWKCompatibilityRuleMatches(const QVariantMap& rule, const QString& message);

QVariantList FWKParseFixIts(const QString& log, const QString& projectRoot, const QString& snapshotRoot);
// A quoted, backslash-escaped string as clang prints it, decoded; nullopt
// when JSON's escapes cannot read it (octal escapes, for example).
std::optional<QString> FWKDecodeClangString(const QString& quoted);

QVariantList FWKCompatibilityFindings(const QString& projectRoot, const QVariantList& diagnostics);

// The one gate for repair paths: the absolute, standardised path of a
// relative path inside root (links in it may not lead out), or empty.
QString FWKRepairPath(const QString& root, const QString& relative);
// The header of a "'x.h' file not found" message, or empty.
QString FWKMissingHeader(const QString& message);
// Project-relative files that can be that header (walk order); empty for
// unsafe names and for trees of 10,000 entries or more.
QStringList FWKHeaderCandidates(const QString& projectRoot, const QString& header);

// The extension of a path's last component without the dot ("" for none).
QString FWKPathExtension(const QString& path);

}  // namespace fw::build
