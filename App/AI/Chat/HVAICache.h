#pragma once
// A bounded, thread-safe cache keyed by whole source texts: at most a number
// of entries and a total cost; the least recently used entries go first.
// Values are shared and never changed once stored.
#include <QHash>
#include <QString>

#include <list>
#include <memory>
#include <mutex>

namespace hvai {

template <class V>
class AITextCache {
public:
    AITextCache(int countLimit, qint64 costLimit) : countLimit_(countLimit), costLimit_(costLimit) {}

    std::shared_ptr<const V> find(const QString& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it.value());
        return it.value()->value;
    }

    void insert(const QString& key, std::shared_ptr<const V> value, qint64 cost) {
        std::lock_guard lock(mutex_);
        if (cost > costLimit_) return;
        auto it = index_.find(key);
        if (it != index_.end()) {
            total_ -= it.value()->cost;
            order_.erase(it.value());
            index_.erase(it);
        }
        order_.push_front(Entry{key, std::move(value), cost});
        index_.insert(key, order_.begin());
        total_ += cost;
        while (!order_.empty() && (int(order_.size()) > countLimit_ || total_ > costLimit_)) {
            total_ -= order_.back().cost;
            index_.remove(order_.back().key);
            order_.pop_back();
        }
    }

    int count() {
        std::lock_guard lock(mutex_);
        return int(order_.size());
    }
    qint64 totalCost() {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    struct Entry {
        QString key;
        std::shared_ptr<const V> value;
        qint64 cost;
    };
    std::mutex mutex_;
    std::list<Entry> order_;
    QHash<QString, typename std::list<Entry>::iterator> index_;
    int countLimit_;
    qint64 costLimit_;
    qint64 total_ = 0;
};

}  // namespace hvai
