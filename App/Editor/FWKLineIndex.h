#pragma once
// The table of line starts of the shown text: the gutter, the cursor line
// and the diagnostics take their line numbers from it. Only U+000A ends a
// line, so a text ending in a line feed has an empty last line whose start
// is the text length. Readable from any thread; rebuilt on the main thread.

#include <QList>
#include <QString>

#include <mutex>

namespace fwk {

class FWKLineIndex {
public:
    // Rebuilds the starts from scratch for text.
    void update(const QString& text);
    // 1-based line of a UTF-16 offset: the count of starts at or before it,
    // at least 1 (also before the first update).
    quint64 lineAt(quint64 offset) const;
    QList<quint64> starts() const;

private:
    mutable std::mutex mutex_;
    QList<quint64> starts_;
};

}  // namespace fwk
