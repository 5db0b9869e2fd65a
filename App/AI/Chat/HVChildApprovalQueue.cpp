/*
 * Carries approval requests from child runs to a sheet, with pump() as the one place that takes
 * entries off the queue. A request comes in through the installed handler, hops to the main queue,
 * is appended and then pumped. pump() stops when the queue is empty, a sheet is open or a retry is
 * set; the sheet's answer, the retry timer or a new request starts it again. The flags have no
 * lock, so everything after the hop stays on the main queue.
 */
#include "App/AI/Chat/HVChildApprovalQueue.h"

#include "App/AI/Runtime/HVAISubtasks.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/System/Application.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

namespace hvai {

using namespace fw::ui;

namespace {

// A sheet shown from any screen inside the root covers the root, as a
// presentation from the root itself would.
bool ShowsPresentation(ViewController* vc) {
    if (!vc) return false;
    if (vc->presentedViewController()) return true;
    for (ViewController* child : vc->children())
        if (ShowsPresentation(child)) return true;
    return false;
}

}  // namespace

HVChildApprovalQueue& HVChildApprovalQueue::shared() {
    static auto* queue = new HVChildApprovalQueue;
    return *queue;
}

void HVChildApprovalQueue::enqueue(const QVariantMap& plan, Valid valid, Decision decision) {
    // With 16 waiting, the next request is declined at once; one already in the sheet has left the
    // list and does not count.
    if (pending_.size() >= kMaxPending) {
        if (decision) decision(false, std::nullopt);
        return;
    }
    pending_.append({plan, std::move(valid), std::move(decision)});
    pump();
}

void HVChildApprovalQueue::retryLater() {
    if (retryQueued_) return;
    retryQueued_ = true;
    fw::DispatchQueue::main().after(0.5, [] {
        HVChildApprovalQueue& queue = shared();
        // Cleared before pumping, so that pump() can set a new timer if the screen is still taken.
        queue.retryQueued_ = false;
        queue.pump();
    });
}

void HVChildApprovalQueue::pump() {
    while (!presenting_ && !pending_.isEmpty()) {
        const Entry& first = pending_.first();
        if (first.valid && !first.valid()) {
            // Taken off the list before its decision runs, since that callback may enqueue again
            // and change the list.
            const Entry gone = pending_.takeFirst();
            if (gone.decision) gone.decision(false, std::nullopt);
            continue;
        }
        Window* window = Window::key();
        ViewController* presenter = window && window->isVisible() ? window->rootViewController() : nullptr;
        if (!presenter || ShowsPresentation(presenter) ||
            fw::sys::Application::shared().state() != fw::sys::Application::State::Active) {
            retryLater();
            return;
        }
        presenting_ = true;
        const Entry entry = pending_.takeFirst();
        auto* sheet = HVAIApprovalController(entry.plan, [entry](bool approved, const std::optional<QVariantList>& selection) {
            HVChildApprovalQueue& queue = shared();
            // Cleared before the decision, which may enqueue; ShowsPresentation then holds the
            // next sheet back while this one is still up.
            queue.presenting_ = false;
            // A child that ended while its sheet was open gets a refusal.
            const bool answer = approved && (!entry.valid || entry.valid());
            if (entry.decision) entry.decision(answer, selection);
            // The sheet is still closing: the next one follows on the next pass.
            fw::DispatchQueue::main().async([] { shared().pump(); });
        });
        auto* nav = new NavigationController(sheet);
        nav->setModalPresentationStyle(ModalPresentationStyle::PageSheet);
        // Only the decision callback clears presenting_, so a sheet dismissed without an answer
        // would stall the queue.
        nav->setModalInPresentation(true);
        presenter->present(nav, true);
        return;
    }
}

void HVAIChildApproval(const QVariantMap& plan, HVChildApprovalQueue::Valid valid, HVChildApprovalQueue::Decision decision) {
    fw::DispatchQueue::main().async([plan, valid = std::move(valid), decision = std::move(decision)]() mutable {
        HVChildApprovalQueue::shared().enqueue(plan, std::move(valid), std::move(decision));
    });
}

void HVAIInstallChildApprovals() {
    HVAISetChildApprovalHandler([](const QVariantMap& plan, std::function<bool()> valid,
                                   std::function<void(bool, const std::optional<QVariantList>&)> decision) {
        HVAIChildApproval(plan, std::move(valid), std::move(decision));
    });
}

}  // namespace hvai
