#pragma once
// The approvals of child tasks: every child run of every chat hands its
// requests here. They wait in one first-in, first-out queue and are shown
// one at a time in the approval sheet over whatever screen is in front;
// each is answered exactly once. A request whose child run has ended by its
// turn is declined without being shown. Main thread only; the entry
// function may be called from any thread.
#include "App/AI/Chat/HVAIApprovalView.h"

#include <QList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace hvai {

class HVChildApprovalQueue {
public:
    using Valid = std::function<bool()>;
    using Decision = HVAIApprovalView::Decision;
    struct Entry {
        QVariantMap plan;
        Valid valid;
        Decision decision;
    };
    static constexpr int kMaxPending = 16;

    static HVChildApprovalQueue& shared();
    void enqueue(const QVariantMap& plan, Valid valid, Decision decision);
    // Shows the next request when a screen can take it; otherwise tries
    // again after half a second.
    void pump();

    int pendingCount() const { return int(pending_.size()); }
    bool presenting() const { return presenting_; }

private:
    HVChildApprovalQueue() = default;
    void retryLater();

    QList<Entry> pending_;
    bool presenting_ = false;
    bool retryQueued_ = false;
};

// Queues one child run's approval request; the answer comes through the
// decision block, on the main thread.
void HVAIChildApproval(const QVariantMap& plan, HVChildApprovalQueue::Valid valid, HVChildApprovalQueue::Decision decision);
// Sends the approvals of child tasks through the queue (at launch).
void HVAIInstallChildApprovals();

}  // namespace hvai
