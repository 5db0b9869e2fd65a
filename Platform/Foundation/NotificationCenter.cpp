/*
 * Keeps observers ordered by ascending token and delivers each post to a snapshot of the matching
 * ones. Blocks run without the lock held, so they may add or remove observers or post again. The
 * map, running posts and queued main-thread deliveries share each observer, and its removed flag
 * stops deliveries that have not started.
 */
#include "Platform/Foundation/NotificationCenter.h"

#include "Platform/Foundation/Dispatch.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace fw {

namespace {
struct Observer {
    QString name;
    QVariant object;
    NotificationCenter::Delivery delivery;
    NotificationCenter::Block block;
    std::atomic<bool> removed{false};
};
}  // namespace

struct NotificationCenter::Impl {
    std::mutex m;
    std::map<ObserverToken, std::shared_ptr<Observer>> observers;  // registration order
    ObserverToken next = 1;
};

NotificationCenter::NotificationCenter() : d_(std::make_unique<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed, so observers released during static destruction still find a live center.
    static NotificationCenter* c = new NotificationCenter;  // used until the process ends
    return *c;
}

ObserverToken NotificationCenter::addObserver(const QString& name, const QVariant& object, Delivery delivery,
                                              Block block) {
    auto o = std::make_shared<Observer>();
    o->name = name;
    o->object = object;
    o->delivery = delivery;
    o->block = std::move(block);
    std::lock_guard l(d_->m);
    const ObserverToken t = d_->next++;
    d_->observers.emplace(t, std::move(o));
    return t;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard l(d_->m);
    auto it = d_->observers.find(token);
    if (it == d_->observers.end()) return;
    // Posts that already copied the pointer no longer consult the map and learn of the removal
    // only through this flag.
    it->second->removed.store(true);
    d_->observers.erase(it);
}

void NotificationCenter::post(const Notification& n) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard l(d_->m);
        for (const auto& [token, o] : d_->observers) {
            if (!o->name.isEmpty() && o->name != n.name) continue;
            if (o->object.isValid() && !(o->object == n.object)) continue;
            targets.push_back(o);
        }
    }
    const bool onMain = IsMainThread();
    for (const auto& o : targets) {
        if (o->removed.load()) continue;  // removed by an earlier observer of this post
        if (o->delivery == Delivery::Main && !onMain) {
            // Captures copies because post() may have returned before this runs, and checks the
            // flag again because the observer may have been removed while queued.
            DispatchQueue::main().async([o, n] {
                if (!o->removed.load()) o->block(n);
            });
        } else {
            o->block(n);
        }
    }
}

}  // namespace fw
