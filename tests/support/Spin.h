#pragma once
// Runs the main queue and the Qt event loop until a condition holds or the
// time is up (widget and dispatch tests).

#include "Platform/Foundation/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

inline bool SpinUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        fw::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done()) return true;
    }
    return done();
}

inline void Spin(int ms) { SpinUntil([] { return false; }, ms); }
