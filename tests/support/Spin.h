#pragma once
// Runs the main queue and the Qt event loop until a condition holds or the
// time is up (widget and dispatch tests).

#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

// At least a few rounds however busy the machine: what a screen leaves for
// the next turn (its deletion after its last release, which may release
// more) is counted in rounds, not milliseconds.
inline bool SpinUntil(const std::function<bool()>& done, int ms = 5000) {
    constexpr int kMinimumRounds = 10;
    QElapsedTimer t;
    t.start();
    for (int round = 0; round < kMinimumRounds || t.elapsed() < ms; ++round) {
        fw::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done()) return true;
    }
    return done();
}

inline void Spin(int ms) { SpinUntil([] { return false; }, ms); }
