#pragma once
// Named notifications with an object and user info, in the shape of
// NSNotificationCenter. An observer chooses where its block runs: on the
// posting thread (synchronously, inside post()) or on the main thread (at
// once when posting on main, otherwise queued on the main queue). An object
// filter, when valid, only lets through posts whose object is equal to it.

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace fw {

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

using ObserverToken = quint64;  // 0 is never a token

class NotificationCenter {
public:
    enum class Delivery { PostingThread, Main };
    using Block = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    static NotificationCenter& defaultCenter();

    // name empty = every name; object invalid = any object.
    ObserverToken addObserver(const QString& name, const QVariant& object, Delivery delivery, Block block);
    ObserverToken addObserver(const QString& name, Block block) {
        return addObserver(name, QVariant(), Delivery::PostingThread, std::move(block));
    }
    // After this returns no delivery to the observer starts (one already
    // running may finish). Unknown tokens are ignored.
    void removeObserver(ObserverToken token);

    void post(const Notification& n);
    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {}) {
        post(Notification{name, object, userInfo});
    }

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

// Removes its observation when it goes (screens hold one per observation).
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(NotificationCenter& center, ObserverToken token) : center_(&center), token_(token) {}
    ScopedObserver(ScopedObserver&& o) noexcept : center_(o.center_), token_(o.token_) { o.token_ = 0; }
    ScopedObserver& operator=(ScopedObserver&& o) noexcept {
        if (this != &o) {
            reset();
            center_ = o.center_;
            token_ = o.token_;
            o.token_ = 0;
        }
        return *this;
    }
    ~ScopedObserver() { reset(); }
    void reset() {
        if (center_ && token_) center_->removeObserver(token_);
        token_ = 0;
    }
    ObserverToken token() const { return token_; }

private:
    NotificationCenter* center_ = nullptr;
    ObserverToken token_ = 0;
};

}  // namespace fw
