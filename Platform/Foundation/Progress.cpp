/*
 * Counts and flags live in atomics, while texts, user info, the cancellation handler and the
 * observers sit behind one mutex. A change to a count, a text or user info is stored first, and
 * changed() then runs the observers on the calling thread. Callbacks run after the mutex is
 * released, so an observer or handler may call back into the same object. An observer that sets
 * such a value re-enters changed() and has to end that recursion itself.
 */
#include "Platform/Foundation/Progress.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace fw {

struct Progress::Impl {
    std::atomic<qint64> total{-1};
    std::atomic<qint64> completed{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> cancellable{true};
    mutable std::mutex m;
    QString description;
    QVariantMap userInfo;
    std::function<void()> cancellationHandler;
    // Keyed by rising token, so observers run in the order they were added. The shared pointer
    // keeps a function alive while changed() calls it, even if it is removed meanwhile.
    std::map<quint64, std::shared_ptr<std::function<void(const Progress&)>>> observers;
    quint64 next = 1;
};

Progress::Progress(qint64 totalUnitCount) : d_(std::make_unique<Impl>()) { d_->total = totalUnitCount; }
Progress::~Progress() = default;

// Works on a snapshot: an observer removed during a round may still be called once, and one added
// waits for the next change.
void Progress::changed() {
    std::vector<std::shared_ptr<std::function<void(const Progress&)>>> list;
    {
        std::lock_guard l(d_->m);
        for (const auto& [k, o] : d_->observers) list.push_back(o);
    }
    for (const auto& o : list) (*o)(*this);
}

qint64 Progress::totalUnitCount() const { return d_->total.load(); }
void Progress::setTotalUnitCount(qint64 n) {
    d_->total = n;
    changed();
}
qint64 Progress::completedUnitCount() const { return d_->completed.load(); }
void Progress::setCompletedUnitCount(qint64 n) {
    d_->completed = n;
    changed();
}
void Progress::advance(qint64 n) {
    d_->completed += n;
    changed();
}

// The result is not clamped: 12 completed of 10 gives 1.2.
double Progress::fractionCompleted() const {
    const qint64 t = d_->total.load();
    if (t <= 0) return 0;
    return double(d_->completed.load()) / double(t);
}

bool Progress::isIndeterminate() const { return d_->total.load() < 0; }
bool Progress::isFinished() const {
    const qint64 t = d_->total.load();
    return t > 0 && d_->completed.load() >= t;
}

QString Progress::localizedDescription() const {
    std::lock_guard l(d_->m);
    return d_->description;
}
void Progress::setLocalizedDescription(const QString& text) {
    {
        std::lock_guard l(d_->m);
        d_->description = text;
    }
    changed();
}

QVariantMap Progress::userInfo() const {
    std::lock_guard l(d_->m);
    return d_->userInfo;
}
QVariant Progress::userInfoObject(const QString& key) const {
    std::lock_guard l(d_->m);
    return d_->userInfo.value(key);
}
void Progress::setUserInfoObject(const QVariant& value, const QString& key) {
    {
        std::lock_guard l(d_->m);
        if (value.isValid()) d_->userInfo.insert(key, value);
        else d_->userInfo.remove(key);
    }
    changed();
}

bool Progress::isCancellable() const { return d_->cancellable.load(); }
void Progress::setCancellable(bool on) { d_->cancellable = on; }
bool Progress::isCancelled() const { return d_->cancelled.load(); }

void Progress::cancel() {
    if (d_->cancelled.exchange(true)) return;
    std::function<void()> handler;
    {
        std::lock_guard l(d_->m);
        // Moving the handler out under the lock means it runs at most once; the explicit null is
        // needed because a moved-from std::function has no specified content.
        handler = std::move(d_->cancellationHandler);
        d_->cancellationHandler = nullptr;
    }
    if (handler) handler();
    changed();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard l(d_->m);
        // cancel() sets the flag before it takes this mutex. So either the handler is stored in
        // time for cancel() to pick it up, or the flag is seen here and the handler runs below.
        if (!d_->cancelled.load()) {
            d_->cancellationHandler = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

quint64 Progress::addObserver(std::function<void(const Progress&)> observer) {
    std::lock_guard l(d_->m);
    const quint64 t = d_->next++;
    d_->observers.emplace(t, std::make_shared<std::function<void(const Progress&)>>(std::move(observer)));
    return t;
}

void Progress::removeObserver(quint64 token) {
    std::lock_guard l(d_->m);
    d_->observers.erase(token);
}

}  // namespace fw
