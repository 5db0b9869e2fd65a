#pragma once
// Helpers for driving the backup task and pages headless: spinning the
// event loop and holding a running backup at a chosen stage.

#include "App/Backup/LBBackupTask.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <atomic>
#include <functional>
#include <memory>

inline bool SpinUntil(const std::function<bool()>& done, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        fw::drainMainQueue();
    }
    return true;
}

inline void Spin(int ms) {
    SpinUntil([] { return false; }, ms);
}

// Holds the next backup of the shared task on its background thread when
// it first reports the stage, until released; the main thread keeps
// running meanwhile. Armed before the run starts (on its first change
// notification, when its progress exists and the work is not queued yet).
class StageGate {
public:
    explicit StageGate(QString stage) : state_(std::make_shared<State>()) {
        state_->stage = std::move(stage);
        auto state = state_;
        token_ = fw::NotificationCenter::defaultCenter().addObserver(kLBBackupTaskChanged, [state](const fw::Notification&) {
            LBBackupTask& task = LBBackupTask::shared();
            if (!task.busy() || state->armed.exchange(true)) return;
            task.progress()->addObserver([state](const fw::Progress& p) {
                if (p.userInfoObject(kLBBackupStage).toString() != state->stage || state->reached.exchange(true)) return;
                state->release.wait();
            });
        });
    }
    ~StageGate() {
        release();
        fw::NotificationCenter::defaultCenter().removeObserver(token_);
    }
    bool waitReached(int ms = 20000) {
        return SpinUntil([this] { return state_->reached.load(); }, ms);
    }
    void release() {
        if (!state_->released.exchange(true)) state_->release.signal();
    }

private:
    struct State {
        QString stage;
        std::atomic<bool> armed{false}, reached{false}, released{false};
        fw::DispatchSemaphore release;
    };
    std::shared_ptr<State> state_;
    fw::ObserverToken token_ = 0;
};
