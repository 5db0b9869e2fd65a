#pragma once
// Reads a project's Theos Makefile without running make: the four
// assignment flavours, ifeq/ifneq/ifdef/ifndef with else chains, includes of
// files inside the project, $(...) / ${...} references and nine text
// functions. Nothing is ever executed; whatever cannot be worked out is
// reported as unresolved values and notes instead of being guessed.

#include "Platform/Foundation/Error.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace fwk {

inline const QString kMakefileErrorDomain = QStringLiteral("HolvaneMakefile");

// {"settings": {name: [words]}, "unresolved": {name: stored text},
//  "notes": [text], "present": true}. Without Makefile/makefile the result
// has no "present". Empty (and *error set) when reading fails.
std::optional<QVariantMap> FWKReadTheosMakefile(const QString& projectRoot, fw::Error* error);

// Shell-like word splitting: backslash escapes, single and double quotes.
QStringList FWKMakeWords(const QString& text);

class FWKMakeReader {
public:
    explicit FWKMakeReader(const QString& root);

    void note(const QString& text);
    std::optional<QString> variable(const QString& name, unsigned depth);
    std::optional<QString> expression(const QString& inner, unsigned depth);
    std::optional<QString> expand(const QString& text, unsigned depth);
    struct Condition { bool known = false; bool truth = false; };
    Condition condition(const QString& line);
    void read(const QString& path, unsigned depth);

    const QString& root() const { return root_; }
    const QMap<QString, QString>& values() const { return values_; }
    const QSet<QString>& simple() const { return simple_; }
    const QStringList& notes() const { return notes_; }
    const QSet<QString>& stack() const { return stack_; }
    const std::optional<fw::Error>& failure() const { return failure_; }
    unsigned lines() const { return lines_; }
    void setRoot(const QString& root) { root_ = root; }
    void setValues(const QMap<QString, QString>& values) { values_ = values; }
    void setSimple(const QSet<QString>& simple) { simple_ = simple; }
    void setNotes(const QStringList& notes) { notes_ = notes; }
    void setStack(const QSet<QString>& stack) { stack_ = stack; }
    void setFailure(const std::optional<fw::Error>& failure) { failure_ = failure; }
    void setLines(unsigned lines) { lines_ = lines; }

private:
    std::optional<QString> callFunction(const QString& name, const QStringList& args);
    std::optional<QString> wildcard(const QString& patterns);
    void assign(QString line);
    void fail(const QString& message);

    QString root_;
    QString resolvedRoot_;
    QMap<QString, QString> values_;
    QSet<QString> simple_;
    QStringList notes_;
    QSet<QString> stack_;
    std::optional<fw::Error> failure_;
    unsigned lines_ = 0;
};

fw::Error MakeError(const QString& message);

// Helpers of the reader.
namespace makefile {
QStringList Arguments(const QString& text);           // split at top-level commas
std::optional<QString> Relative(const QString& path);  // safe project-relative path
QString Trim(const QString& text);                     // white space and line ends
}  // namespace makefile

}  // namespace fwk
