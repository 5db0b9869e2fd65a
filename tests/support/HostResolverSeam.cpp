// The host look-up's resolver for tests. Only test programs link this; the
// app always asks getaddrinfo, since nothing in it can set another one.
#include "App/Home/FWKHostCheck.h"

#include <mutex>

namespace {
std::mutex& ResolverLock() {
    static auto* m = new std::mutex;  // never destroyed: queues may still call in at exit
    return *m;
}
std::function<bool(const QByteArray&)>& Resolver() {
    static auto* resolver = new std::function<bool(const QByteArray&)>;
    return *resolver;
}
}  // namespace

void FWKSetHostResolver(std::function<bool(const QByteArray& host)> resolves) {
    std::lock_guard<std::mutex> lock(ResolverLock());
    Resolver() = std::move(resolves);
}

// Read by the look-up (declared weak in App/Home/FWKHostCheck.cpp); empty
// when no test set one.
std::function<bool(const QByteArray&)> FWKHostTestResolver() {
    std::lock_guard<std::mutex> lock(ResolverLock());
    return Resolver();
}
