/*
 * Loads a JSON rule library, matches its rules against compiler messages, and turns the fix-it
 * lines of a build log into records that name files by project-relative path. Rule lookup, the
 * enabled check and the findings all draw on FWKCompatibilityRules, so a substitution there
 * changes what each of them sees. FWKRepairPath is the shared gate: the fix-it parser and the
 * header search both drop a path for which it returns an empty string. A damaged library, an
 * undecodable fix-it or an unsafe path gives an empty or shorter result rather than an error, so
 * callers test for emptiness.
 */
#include "App/Build/CompatibilityRules.h"

#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "Platform/Foundation/Regex.h"

#include <QRegularExpression>

#include <mutex>

namespace fw::build {

namespace {

// The static is filled on the first call under the language's initialisation guard, so threads
// arriving together share one load. A failed load is kept too: the empty list then stays for the
// rest of the process.
const QVariantList& shippedRules() {
    static const QVariantList rules = [] {
        const QString path = AppPaths::resourcePath(QStringLiteral("rules"), QStringLiteral("json"),
                                                    QStringLiteral("CompatibilityRules"));
        if (path.isEmpty()) return QVariantList();
        return FWKCompatibilityRulesFromData(Files::readFile(path, nullptr, -1, true));
    }();
    return rules;
}

bool containsText(const QString& haystack, const QString& needle, Qt::CaseSensitivity cs) {
    return haystack.contains(needle, cs);
}

}  // namespace

// Entries of the array are not checked here and may be any JSON value, which is why readers pass
// them through Dict and test the type of the id.
QVariantList FWKCompatibilityRulesFromData(const QByteArray& data) {
    if (data.isEmpty()) return {};
    const QVariant top = JSON::read(data);
    if (top.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap map = top.toMap();
    const QVariant version = map.value(QStringLiteral("schemaVersion"));
    if (!IsNumber(version) || Num(version) != 1) return {};
    const QVariant rules = map.value(QStringLiteral("rules"));
    if (rules.typeId() != QMetaType::QVariantList) return {};
    return rules.toList();
}

// A test program links rules of its own (tests/support); the app links
// none and uses the shipped rules.
std::optional<QVariantList> FWKCompatibilityTestRules() __attribute__((weak));

QVariantList FWKCompatibilityRules() {
    // A weak function that nobody defines has a null address, so this test must come before the
    // call.
    if (FWKCompatibilityTestRules)
        if (auto rules = FWKCompatibilityTestRules()) return *rules;
    return shippedRules();
}

// Scans in library order, so of two rules with the same id the earlier one wins.
QVariantMap FWKCompatibilityRule(const QString& id) {
    for (const QVariant& r : FWKCompatibilityRules()) {
        const QVariantMap rule = Dict(r);
        if (IsString(rule.value(QStringLiteral("id"))) && Str(rule, QStringLiteral("id")) == id) return rule;
    }
    return {};
}

bool FWKCompatibilityRuleEnabled(const QString& id) {
    const QVariantMap rule = FWKCompatibilityRule(id);
    if (rule.isEmpty()) return false;
    const QVariant automatic = Dict(rule, QStringLiteral("handling")).value(QStringLiteral("automaticEnabled"));
    // Both switches must agree, and the first must be a real boolean: a number 1 or the text
    // "true" leaves the rule off.
    return IsBool(automatic) && automatic.toBool() &&
           Str(Dict(rule, QStringLiteral("validation")), QStringLiteral("status")) == QLatin1String("verified");
}

// The lists act in order: every allContains text must occur, no noneContains text may, and then
// one anyContains text or one anyRegex pattern has to hit. A rule with only allContains therefore
// never matches. Case is ignored unless caseSensitive is a boolean true.
bool FWKCompatibilityRuleMatches(const QVariantMap& rule, const QString& message) {
    const QVariantMap c = Dict(rule, QStringLiteral("diagnosticConditions"));
    const QVariant cs = c.value(QStringLiteral("caseSensitive"));
    const bool sensitive = IsBool(cs) && cs.toBool();
    const Qt::CaseSensitivity mode = sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (const QString& s : Strings(c.value(QStringLiteral("allContains"))))
        if (!containsText(message, s, mode)) return false;
    for (const QString& s : Strings(c.value(QStringLiteral("noneContains"))))
        if (containsText(message, s, mode)) return false;
    for (const QString& s : Strings(c.value(QStringLiteral("anyContains"))))
        if (containsText(message, s, mode)) return true;
    for (const QString& p : Strings(c.value(QStringLiteral("anyRegex")))) {
        // A pattern that does not compile is passed over, so the remaining patterns still get
        // their turn.
        const QRegularExpression re = Regex::make(p, nullptr, !sensitive);
        if (re.isValid() && re.match(message).hasMatch()) return true;
    }
    return false;
}

// The brackets turn the quoted text into a one-element array, so the JSON reader does the
// unescaping and the first element is the answer.
std::optional<QString> FWKDecodeClangString(const QString& quoted) {
    Error error;
    const QVariant v = JSON::read((QStringLiteral("[") + quoted + QStringLiteral("]")).toUtf8(), &error);
    if (!error.isNull() || v.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = v.toList();
    if (list.isEmpty() || !IsString(list.first())) return std::nullopt;
    return list.first().toString();
}

// Groups the log by diagnostic and keeps a fix-it only when it is the sole one of its group and no
// macro expansion was reported there. A change that needs two edits is thus dropped whole instead
// of being half applied.
QVariantList FWKParseFixIts(const QString& log, const QString& projectRoot, const QString& snapshotRoot) {
    static const QRegularExpression diagnosticLine(QStringLiteral(": (?:fatal error|error|warning|note):"));
    static const QRegularExpression fixitLine(QStringLiteral(
        "^fix-it:(\"(?:[^\"\\\\]|\\\\.)*\"):\\{([0-9]+):([0-9]+)-([0-9]+):([0-9]+)\\}:(\"(?:[^\"\\\\]|\\\\.)*\")$"));
    QVariantList result;
    QVariantList pending;
    QString message;
    int count = 0;
    bool macro = false;
    auto flush = [&] {
        if (pending.size() == 1 && count == 1 && !macro) result.append(pending.first());
        pending.clear();
        count = 0;
    };
    const QStringList roots = {snapshotRoot, projectRoot};
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        // Skips the diagnostic test below on purpose: such a line is often a note itself, and
        // would otherwise close the group and clear the flag it has to set.
        if (line.contains(QLatin1String("expanded from macro"))) {
            macro = true;
            continue;
        }
        if (diagnosticLine.match(line).hasMatch()) {
            flush();
            message = line;
            macro = false;
        }
        // Counted before parsing, so a fix-it that cannot be decoded or lies outside the roots
        // still spoils its group. One usable and one unusable fix-it give count 2, and flush keeps
        // neither.
        if (line.startsWith(QLatin1String("fix-it:"))) ++count;
        const QRegularExpressionMatch m = fixitLine.match(line);
        if (!m.hasMatch()) continue;
        const std::optional<QString> file = FWKDecodeClangString(m.captured(1));
        const std::optional<QString> replacement = FWKDecodeClangString(m.captured(6));
        if (!file || !replacement) continue;
        QString relative;
        // The snapshot is tried first, which matters when it lies inside the project: with roots
        // "/p/snap" and "/p", the file "/p/snap/A.m" becomes "A.m" and not "snap/A.m".
        for (const QString& root : roots) {
            if (root.isEmpty()) continue;
            const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
            if (file->startsWith(prefix)) {
                relative = file->mid(prefix.size());
                break;
            }
        }
        if (relative.isEmpty() || FWKRepairPath(projectRoot, relative).isEmpty()) continue;
        pending.append(QVariantMap{
            {QStringLiteral("file"), relative},
            {QStringLiteral("path"), *file},
            {QStringLiteral("line"), m.captured(2).toLongLong()},
            {QStringLiteral("column"), m.captured(3).toLongLong()},
            {QStringLiteral("endLine"), m.captured(4).toLongLong()},
            {QStringLiteral("endColumn"), m.captured(5).toLongLong()},
            {QStringLiteral("replacement"), *replacement},
            {QStringLiteral("message"), message},
            {QStringLiteral("severity"), QStringLiteral("fix-it")},
            {QStringLiteral("compilerFixIt"), true},
        });
    }
    // The last group has no following diagnostic to close it.
    flush();
    return result;
}

// Rejects absolute paths and any "." or ".." component before touching the disk, then resolves
// links in both root and candidate and compares the results.
QString FWKRepairPath(const QString& root, const QString& relative) {
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || root.isEmpty()) return {};
    for (const QString& part : relative.split(QLatin1Char('/')))
        if (part == QLatin1String(".") || part == QLatin1String("..")) return {};
    const QString resolvedRoot = Files::resolvingSymlinksInPath(Files::standardizingPath(root));
    if (resolvedRoot.isEmpty()) return {};
    const QString candidate = Files::standardizingPath(resolvedRoot + QLatin1Char('/') + relative);
    const QString resolved = Files::resolvingSymlinksInPath(candidate);
    // The trailing slash stops a sibling from passing as a child: "/p/app2/x" begins with "/p/app"
    // but not with "/p/app/". A root of "/" already ends in one.
    const QString prefix = resolvedRoot == QLatin1String("/") ? resolvedRoot : resolvedRoot + QLatin1Char('/');
    if (!resolved.startsWith(prefix) || resolved.size() == prefix.size()) return {};
    // Returns the path before its own links are resolved, so a link inside the project keeps its
    // place in the name; the resolved form served for the containment test.
    return candidate;
}

QString FWKMissingHeader(const QString& message) {
    static const QRegularExpression re(QStringLiteral("'([^']+)' file not found"));
    const QRegularExpressionMatch m = re.match(message);
    return m.hasMatch() ? m.captured(1) : QString();
}

QStringList FWKHeaderCandidates(const QString& projectRoot, const QString& header) {
    if (header.isEmpty() || header.startsWith(QLatin1Char('/'))) return {};
    if (header.split(QLatin1Char('/')).contains(QStringLiteral(".."))) return {};
    QStringList found;
    int count = 0;
    bool tooMany = false;
    // The leading slash makes the match start at a component: "Foo/Bar.h" finds "inc/Foo/Bar.h"
    // but not "inc/MyFoo/Bar.h".
    const QString suffix = QLatin1Char('/') + header;
    // A root reached through a link is walked where it leads.
    Files::walk(Files::resolvingSymlinksInPath(projectRoot), [&](const Files::WalkEntry& e) {
        // Hidden entries and links count too. Reaching the limit discards what was found so far,
        // since a partial list could make an ambiguous header look unique.
        if (++count >= 10000) {
            tooMany = true;
            return Files::WalkAction::Stop;
        }
        const QString last = e.relativePath.section(QLatin1Char('/'), -1);
        if (last.startsWith(QLatin1Char('.')) || FWKRepairPath(projectRoot, e.relativePath).isEmpty() ||
            e.isSymlink)
            return Files::WalkAction::SkipChildren;
        if (e.isDirectory) return Files::WalkAction::Continue;
        if (e.relativePath == header || e.relativePath.endsWith(suffix)) found << e.relativePath;
        return Files::WalkAction::Continue;
    });
    return tooMany ? QStringList() : found;
}

QString FWKPathExtension(const QString& path) {
    const QString last = path.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // A leading dot is part of the name, so ".profile" has no extension, while "a.tar.gz" gives
    // "gz".
    if (dot <= 0) return {};
    return last.mid(dot + 1);
}

// Pairs each diagnostic with each rule and reports a rule at most once, for the first diagnostic
// that passes every test. Rules in the category "repairable" are left out. A finding is a copy of
// the rule with file and line added.
QVariantList FWKCompatibilityFindings(const QString& projectRoot, const QVariantList& diagnostics) {
    const QVariantList rules = FWKCompatibilityRules();
    QVariantList findings;
    QStringList seen;
    for (const QVariant& d : diagnostics) {
        const QVariantMap diagnostic = Dict(d);
        const QString message = Str(diagnostic, QStringLiteral("message"));
        const bool hasFile = IsString(diagnostic.value(QStringLiteral("file")));
        const QString file = Str(diagnostic, QStringLiteral("file"));
        const QString extension = FWKPathExtension(file);
        for (const QVariant& r : rules) {
            const QVariantMap rule = Dict(r);
            const QString id = Str(rule, QStringLiteral("id"));
            if (!IsString(rule.value(QStringLiteral("id")))) continue;
            if (Str(Dict(rule, QStringLiteral("handling")), QStringLiteral("category")) == QLatin1String("repairable"))
                continue;
            if (!FWKCompatibilityRuleMatches(rule, message)) continue;
            const QStringList extensions =
                Strings(Dict(rule, QStringLiteral("diagnosticConditions")).value(QStringLiteral("fileExtensions")));
            // Extensions are compared with case, and a rule that lists them cannot match a
            // diagnostic without a file.
            if (!extensions.isEmpty() && (!hasFile || !extensions.contains(extension))) continue;
            if (id == QLatin1String("HV012") &&
                (extension == QLatin1String("mm") || extension == QLatin1String("xm") || extension == QLatin1String("cpp")))
                continue;
            // The id is marked as seen only when a finding is appended, so a diagnostic rejected
            // further down leaves the rule open for a later one.
            if (seen.contains(id)) continue;
            QVariantMap finding = rule;
            finding[QStringLiteral("file")] = hasFile ? file : QStringLiteral("构建阶段");
            finding[QStringLiteral("line")] =
                IsNumber(diagnostic.value(QStringLiteral("line"))) ? Int(diagnostic, QStringLiteral("line")) : qint64(0);
            const QString header = FWKMissingHeader(message);
            if (id == QLatin1String("HV007") || id == QLatin1String("HV006")) {
                // Walks the project tree, so it comes after the cheaper tests. An oversized tree
                // returns no candidates: HV007, which needs two or more, is then dropped, and
                // HV006 keeps the rule's own explanation.
                const QStringList candidates = FWKHeaderCandidates(projectRoot, header);
                if (id == QLatin1String("HV007") && candidates.size() < 2) continue;
                if (id == QLatin1String("HV006") && !candidates.isEmpty())
                    finding[QStringLiteral("explanation")] =
                        QStringLiteral("头文件存在于工程内，请核对搜索目录；若快照已变化，请重新构建后生成适配。");
            }
            findings.append(finding);
            seen << id;
        }
    }
    return findings;
}

}  // namespace fw::build
