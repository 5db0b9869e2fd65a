#pragma once
// Helpers of the repair tests: a project folder with a snapshot copy as the
// compiler saw it, diagnostics read from a build log the way the editor
// reads them, and rule libraries written for one test.

#include "App/Build/CompatibilityRules.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>

#include "BuildTestSupport.h"

namespace buildtest {

// A project root and its snapshot copy with the same files.
struct RepairProject {
    QTemporaryDir tmp;
    QString root, snapshot;
    RepairProject() {
        root = tmp.path() + "/Project";
        snapshot = tmp.path() + "/Snapshot-1";
        QDir().mkpath(root);
        QDir().mkpath(snapshot);
    }
    void write(const QString& rel, const QByteArray& bytes, bool toSnapshot = true) {
        writeFile(root + "/" + rel, bytes);
        if (toSnapshot) writeFile(snapshot + "/" + rel, bytes);
    }
    QByteArray read(const QString& rel) const { return readFile(root + "/" + rel); }
    // A diagnostic of a file of this project as the editor makes it.
    QVariantMap diagnostic(const QString& rel, qint64 line, const QString& message, qint64 column = 1,
                           const QVariantList& fixits = {}) const {
        QVariantMap d{{"file", rel}, {"path", snapshot + "/" + rel}, {"line", line}, {"column", column},
                      {"severity", "error"}, {"message", message}};
        if (!fixits.isEmpty()) d["fixits"] = fixits;
        return d;
    }
    QVariantMap fixit(const QString& rel, qint64 line, qint64 column, qint64 endColumn, const QString& replacement,
                      const QString& message) const {
        return {{"file", rel}, {"path", snapshot + "/" + rel}, {"line", line}, {"column", column},
                {"endLine", line}, {"endColumn", endColumn}, {"replacement", replacement},
                {"message", message}, {"severity", "fix-it"}, {"compilerFixIt", true}};
    }
};

// The diagnostics of a build log: one record per "file:line:col: severity:"
// line of a file under snapshotRoot, with the fix-its that follow it.
inline QVariantList diagnosticsFromLog(const QString& log, const QString& projectRoot, const QString& snapshotRoot) {
    static const QRegularExpression re("^(/[^:]+):([0-9]+):([0-9]+): (fatal error|error|warning|note): (.*)$");
    QVariantList out;
    const QVariantList fixits = fw::build::FWKParseFixIts(log, projectRoot, snapshotRoot);
    for (const QString& line : log.split('\n')) {
        const QRegularExpressionMatch m = re.match(line);
        if (!m.hasMatch()) continue;
        const QString path = m.captured(1);
        QVariantMap d{{"path", path}, {"line", m.captured(2).toLongLong()}, {"column", m.captured(3).toLongLong()},
                      {"severity", m.captured(4)}, {"message", m.captured(5)}};
        if (path.startsWith(snapshotRoot + "/")) d["file"] = path.mid(snapshotRoot.size() + 1);
        QVariantList own;
        for (const QVariant& f : fixits)
            if (f.toMap()["message"].toString() == line) own << f;
        if (!own.isEmpty()) d["fixits"] = own;
        out << d;
    }
    return out;
}

// A rule record for libraries made in tests.
inline QVariantMap testRule(const QString& id, const QVariantMap& conditions, const QString& category = "advice",
                            bool enabled = true, const QString& status = "verified") {
    return {{"id", id}, {"name", id + " name"}, {"handling", QVariantMap{{"category", category}, {"automaticEnabled", enabled}}},
            {"validation", QVariantMap{{"status", status}}}, {"diagnosticConditions", conditions},
            {"explanation", id + " explanation"}, {"sources", QVariantList{"src-" + id}}};
}

// Restores the shipped library when a test that replaced it ends.
struct RulesOverride {
    explicit RulesOverride(const QVariantList& rules) { fw::build::FWKSetCompatibilityRulesForTesting(rules); }
    ~RulesOverride() { fw::build::FWKSetCompatibilityRulesForTesting(std::nullopt); }
};

}  // namespace buildtest
