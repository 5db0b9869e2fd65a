/*
 * Turns a text into a sorted list of line-start offsets and answers line queries by binary search,
 * with a mutex between the rebuild and its readers.
 */
#include "App/Editor/FWKLineIndex.h"

#include <algorithm>

namespace fwk {

void FWKLineIndex::update(const QString& text) {
    QList<quint64> starts;
    starts.reserve(text.size() / 32 + 1);
    starts.append(0);
    const QChar* data = text.constData();
    for (qsizetype i = 0; i < text.size(); ++i)
        if (data[i] == QLatin1Char('\n')) starts.append(quint64(i + 1));
    // The scan is finished before the lock is taken, so readers wait only for the swap.
    std::lock_guard lock(mutex_);
    starts_ = std::move(starts);
}

quint64 FWKLineIndex::lineAt(quint64 offset) const {
    std::lock_guard lock(mutex_);
    const auto count = std::upper_bound(starts_.cbegin(), starts_.cend(), offset) - starts_.cbegin();
    return std::max<quint64>(quint64(count), 1);
}

QList<quint64> FWKLineIndex::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

}  // namespace fwk
