/*
 * Runs one attempt to open the app as a small state machine: opening, then opened or failed.
 * openIncomingJob calls the primary method and arms two timers; a refusal or the first timer
 * starts the fallback, while an acceptance, a refused fallback or the second timer ends the run.
 * Each run has its own generation number as token, so answers and timers of an earlier or ended
 * run are dropped by pending.
 */
#include "Extensions/Share/HVShareLauncher.h"

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UUID.h"

#include <QUrlQuery>

#include <cmath>

QVariantMap HVShareLauncher::snapshot() const {
    return {
        {QStringLiteral("state"), state_.isEmpty() ? QStringLiteral("idle") : state_},
        {QStringLiteral("attempts"), QVariant(attempts_).toList()},
        {QStringLiteral("reason"), reason_},
    };
}

std::pair<double, double> HVShareLauncher::delays(double timeout) {
    // NaN is replaced first because it would pass both comparisons. The default 3.0 gives {0.7,
    // 3.0}, 1.0 gives {0.5, 1.0} and 0 gives {0.005, 0.01}, so the fallback is due before the
    // limit.
    double t = std::isnan(timeout) ? 0.01 : timeout;
    if (t < 0.01) t = 0.01;
    if (t > 10.0) t = 10.0;
    return {std::min(t / 2, 0.7), t};
}

QUrl HVShareLauncher::incomingURL(const QString& job) {
    QUrl url;
    url.setScheme(QStringLiteral("holvane"));
    url.setHost(QStringLiteral("incoming"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("job"), job);
    url.setQuery(query);
    return url;
}

bool HVShareLauncher::openIncomingJob(const QString& job) {
    fw::AssertMainThread("Launcher runs on main thread");
    if (state_ == QLatin1String("opening") || state_ == QLatin1String("opened")) return false;
    if (!fw::UUID::isValid(job)) return false;
    const quint64 token = ++generation_;
    state_ = QStringLiteral("opening");
    reason_.clear();
    fallbackStarted_ = false;
    attempts_.clear();
    url_ = incomingURL(job);
    const auto [fallbackDelay, limit] = delays(timeout);
    // The state is reset before this call because the method may answer before it returns.
    call(primary, QStringLiteral("modernResponder"), token, false);
    // The timers keep the launcher alive until they fire.
    auto self = shared_from_this();
    fw::DispatchQueue::main().after(fallbackDelay, [self, token] { self->tryFallback(token); });
    fw::DispatchQueue::main().after(limit, [self, token] {
        self->finish(false, token, QStringLiteral("openCallbackTimeout"));
    });
    return true;
}

void HVShareLauncher::notify() {
    if (updated) updated(snapshot());
}

bool HVShareLauncher::pending(quint64 token) const {
    return token == generation_ && state_ == QLatin1String("opening");
}

void HVShareLauncher::finish(bool success, quint64 token, const QString& reason) {
    if (!pending(token)) return;
    state_ = success ? QStringLiteral("opened") : QStringLiteral("failed");
    reason_ = reason;
    notify();
}

void HVShareLauncher::call(const OpenMethod& method, const QString& name, quint64 token, bool isFallback) {
    attempts_ << name;
    notify();
    // Weak, so an open method that stores its completion does not keep the launcher alive.
    std::weak_ptr<HVShareLauncher> weak = weak_from_this();
    auto answer = [weak, token, isFallback](bool ok) {
        auto self = weak.lock();
        if (!self || !self->pending(token)) return;
        if (ok) self->finish(true, token, QStringLiteral("systemAcceptedURL"));
        else if (!isFallback) self->tryFallback(token);
        else self->finish(false, token, QStringLiteral("bothOpenMethodsDeclined"));
    };
    std::function<void(bool)> completion = [answer](bool ok) {
        if (!fw::IsMainThread()) fw::DispatchQueue::main().async([answer, ok] { answer(ok); });
        else answer(ok);
    };
    // A missing method counts as a refusal, so with neither set the run fails at once.
    if (method) method(url_, completion);
    else completion(false);
}

void HVShareLauncher::tryFallback(quint64 token) {
    // Both the timer and a refusal lead here; the flag lets the first one through. A late
    // acceptance by the primary method still counts while the fallback is pending.
    if (!pending(token) || fallbackStarted_) return;
    fallbackStarted_ = true;
    call(fallback, QStringLiteral("extensionContext"), token, true);
}
