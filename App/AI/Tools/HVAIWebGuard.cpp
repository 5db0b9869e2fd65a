/*
 * Decides which network addresses a request may connect to and runs one HTTP request as a blocking
 * call under that rule. HVAIGuardRequest installs the address rule on the first request and on
 * each redirect that is followed. run starts the client, then waits on a semaphore while callbacks
 * on a shared serial queue fill a State object under its lock. The callbacks hold State, the rules
 * and the cancel flag by shared pointer, so they stay valid when the wait ends first. cancel may
 * come from another thread and also stops later runs of the same object.
 */
#include "App/AI/Tools/HVAIWebGuard.h"

#include "Platform/Foundation/Dispatch.h"

#include <chrono>

namespace hvai {
namespace {

bool PublicIPv4(quint32 a) {
    struct Range {
        quint32 base;
        int bits;
    };
    static const Range refused[] = {
        {0x00000000u, 8},   // "this network"
        {0x0A000000u, 8},   // private
        {0x64400000u, 10},  // shared address space (carrier-grade NAT)
        {0x7F000000u, 8},   // loopback
        {0xA9FE0000u, 16},  // link-local
        {0xAC100000u, 12},  // private
        {0xC0000000u, 24},  // protocol assignments
        {0xC0000200u, 24},  // documentation
        {0xC0586300u, 24},  // 6to4 relay anycast
        {0xC0A80000u, 16},  // private
        {0xC6120000u, 15},  // benchmarking
        {0xC6336400u, 24},  // documentation
        {0xCB007100u, 24},  // documentation
        {0xE0000000u, 3},   // multicast, reserved, broadcast
    };
    for (const Range& r : refused) {
        // A prefix of 0 bits is handled apart because shifting a 32-bit value by 32 is undefined.
        const quint32 mask = r.bits == 0 ? 0 : ~quint32(0) << (32 - r.bits);
        if ((a & mask) == r.base) return false;
    }
    return true;
}

// Reads four bytes in network order into the host-order number PublicIPv4 expects. The offset may
// be at most 12, as the address has 16 bytes.
quint32 Embedded(const Q_IPV6ADDR& b, int at) {
    return quint32(b[at]) << 24 | quint32(b[at + 1]) << 16 | quint32(b[at + 2]) << 8 | quint32(b[at + 3]);
}

// Compares the first `bits` bits with the given bytes. The list must cover all of those bits,
// because bytes it lacks are not compared.
bool Prefix(const Q_IPV6ADDR& b, std::initializer_list<quint8> bytes, int bits) {
    int i = 0;
    for (quint8 v : bytes) {
        const int remaining = bits - i * 8;
        if (remaining <= 0) break;
        // A partly covered byte is compared by its high bits only. For fe80::/10 the second byte
        // has 2 bits left and mask 0xC0, so 0xBF still matches 0x80 and febf:: is refused too.
        const quint8 mask = remaining >= 8 ? 0xFF : quint8(0xFF << (8 - remaining));
        if ((b[i] & mask) != (v & mask)) return false;
        ++i;
    }
    return true;
}

// Forms that carry an IPv4 address are judged by that address, since traffic to them can end up
// there. A form with no matching rule counts as public.
bool PublicIPv6(const Q_IPV6ADDR& b) {
    bool zero96 = true;
    for (int i = 0; i < 10; ++i) zero96 = zero96 && b[i] == 0;
    if (zero96 && b[10] == 0xFF && b[11] == 0xFF) return PublicIPv4(Embedded(b, 12));  // mapped
    if (zero96 && b[10] == 0 && b[11] == 0) return false;  // ::, ::1 and the old IPv4-compatible form
    if (Prefix(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return PublicIPv4(Embedded(b, 12));  // NAT64
    if (Prefix(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return false;  // local NAT64
    if (Prefix(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;        // discard
    if (Prefix(b, {0x20, 0x01, 0x00}, 23)) return false;                    // protocol assignments, Teredo
    if (Prefix(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;              // documentation
    if (Prefix(b, {0x3F, 0xFF}, 20)) return false;                          // documentation
    if (Prefix(b, {0x20, 0x02}, 16)) return PublicIPv4(Embedded(b, 2));     // 6to4
    if (Prefix(b, {0xFC}, 7)) return false;                                 // unique local
    if (Prefix(b, {0xFE, 0x80}, 10)) return false;                          // link-local
    if (Prefix(b, {0xFE, 0xC0}, 10)) return false;                          // site-local
    if (Prefix(b, {0xFF}, 8)) return false;                                 // multicast
    return true;
}

// One queue serves all transfers, so a slow rule callback delays the others. It is never deleted,
// so callbacks that run during process exit still find it. Calling run from this queue would block
// the very callbacks it waits for.
fw::SerialQueue& DeliveryQueue() {
    static fw::SerialQueue* q = new fw::SerialQueue(QStringLiteral("holvane.web.transfer"));
    return *q;
}

}  // namespace

bool PublicAddress(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) return PublicIPv4(address.toIPv4Address());
    if (address.protocol() == QAbstractSocket::IPv6Protocol) return PublicIPv6(address.toIPv6Address());
    // An unset address, or one of another protocol, is refused.
    return false;
}

bool PublicAddressText(const QString& text) {
    QHostAddress a;
    // Only numeric text parses; a host name is refused here and is never looked up.
    if (!a.setAddress(text)) return false;
    return PublicAddress(a);
}

// A test program links the rule that reaches its loopback servers
// (tests/support); the app links none and keeps the public-address rule.
std::optional<HVAIWebNetworkForTesting> HVAIWebNetworkTestRule() __attribute__((weak));

std::optional<HVAIWebNetworkForTesting> HVAIWebNetworkSeam() {
    // The address of an undefined weak function is null, which is how a program without the test
    // rule is recognised.
    if (!HVAIWebNetworkTestRule) return std::nullopt;
    return HVAIWebNetworkTestRule();
}

bool HVAIAddressAllowed(const QString& address, int port) {
    const auto seam = HVAIWebNetworkSeam();
    // A seam that sets only other fields leaves the public-address rule in force.
    if (seam && seam->allowAddress) return seam->allowAddress(address, port);
    return PublicAddressText(address);
}

void HVAIGuardRequest(fw::HttpRequest& request) {
    // The rule is looked up again at each connection rather than fixed when the request is built.
    request.addressPolicy = [](const QString& address, int port) { return HVAIAddressAllowed(address, port); };
    const auto seam = HVAIWebNetworkSeam();
    if (seam && !seam->extraCAFile.isEmpty()) request.extraCAFile = seam->extraCAFile;
}

// Shared by the thread inside run, the delivery queue and threads calling cancel; lock covers
// failure, response, task and buffer.
struct HVAIGuardedTransfer::State {
    std::mutex lock;
    fw::Error failure;
    std::optional<fw::HttpResponse> response;
    std::shared_ptr<fw::HttpTask> task;
    QByteArray buffer;
    std::atomic<bool>* cancelled = nullptr;
    // With replace false the first cause is kept, so the general error that follows a deliberate
    // stop does not hide the reason for it. Takes the lock, so callers must not hold it.
    void record(const fw::Error& e, bool replace) {
        std::lock_guard<std::mutex> l(lock);
        if (replace || failure.isNull()) failure = e;
    }
    // Copies the pointer and releases the lock before cancelling, so a callback triggered by the
    // cancel can take the lock.
    void cancelTask() {
        std::shared_ptr<fw::HttpTask> t;
        {
            std::lock_guard<std::mutex> l(lock);
            t = task;
        }
        if (t) t->cancel();
    }
};

HVAIGuardedTransfer::HVAIGuardedTransfer() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
HVAIGuardedTransfer::~HVAIGuardedTransfer() = default;

std::optional<fw::HttpResponse> HVAIGuardedTransfer::lastResponse() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (!state_) return std::nullopt;
    std::lock_guard<std::mutex> l(state_->lock);
    return state_->response;
}

void HVAIGuardedTransfer::cancel() {
    // The flag is set before the task is looked up. If the task is not stored yet, run sees the
    // flag right after storing it; either way the cancel takes effect. Nothing resets the flag.
    cancelled_->store(true);
    std::shared_ptr<State> state;
    {
        std::lock_guard<std::mutex> lock(lock_);
        state = state_;
    }
    if (state) state->cancelTask();
}

std::optional<QByteArray> HVAIGuardedTransfer::run(fw::HttpRequest request, const Rules& givenRules, fw::Error* error) {
    auto state = std::make_shared<State>();
    // Copied because a callback can still use the rules after run has returned on a timeout.
    auto rules = std::make_shared<Rules>(givenRules);
    auto cancelled = cancelled_;
    {
        std::lock_guard<std::mutex> lock(lock_);
        state_ = state;
    }
    HVAIGuardRequest(request);
    auto signal = std::make_shared<fw::DispatchSemaphore>(0);

    fw::HttpCallbacks callbacks;
    callbacks.deliver = DeliveryQueue().poster();
    callbacks.onRedirect = [state, rules](const fw::HttpResponse& redirect, fw::HttpRequest& next) {
        fw::Error failure;
        if (!rules->redirect || !rules->redirect(redirect, next, &failure)) {
            // A rule that refuses without giving a reason is reported as a transport error.
            state->record(failure.isNull() ? rules->transport : failure, true);
            return false;
        }
        HVAIGuardRequest(next);  // every hop is judged where it connects
        return true;
    };
    callbacks.onResponse = [state, rules](const fw::HttpResponse& response) {
        {
            std::lock_guard<std::mutex> lock(state->lock);
            // Stored before any verdict, so lastResponse also shows the head of an answer that was
            // refused.
            state->response = response;
            if (!state->failure.isNull()) return false;  // a refused redirect delivered as the final answer
        }
        fw::Error failure;
        if (rules->response && !rules->response(response, &failure)) {
            state->record(failure, false);
            return false;
        }
        return true;
    };
    callbacks.onData = [state, rules, cancelled](const QByteArray& chunk) {
        bool over;
        {
            std::lock_guard<std::mutex> lock(state->lock);
            // The chunk is measured before it is appended, so the buffer never exceeds maxBytes:
            // 2097000 bytes held plus 200 more passes 2097152 and stops the transfer.
            over = cancelled->load() || state->buffer.size() + chunk.size() > rules->maxBytes;
            if (!over) state->buffer.append(chunk);
        }
        if (over) {
            state->record(rules->overLimit, true);
            state->cancelTask();
        }
    };
    callbacks.completion = [state, rules, signal](fw::Result<fw::HttpResult> result) {
        if (!result.ok()) {
            const fw::Error& e = result.error();
            const bool refused = e.userInfo.value(QStringLiteral("addressRefused")).toBool() ||
                                 e.code == fw::kURLErrorCannotFindHost;
            // Keeps an earlier failure, such as overLimit, whose cancel also ends up here as an
            // error.
            state->record(refused ? rules->refused : rules->transport, false);
        }
        signal->signal();
    };
    auto task = fw::HttpClient::shared().start(std::move(request), std::move(callbacks));
    {
        std::lock_guard<std::mutex> lock(state->lock);
        state->task = task;
    }
    // Catches a cancel that arrived before the task was stored and so found nothing to stop.
    if (cancelled->load()) task->cancel();
    // wait is in seconds, so the default 26 becomes 26000 ms. A timeout replaces an earlier
    // failure.
    if (!signal->wait(std::chrono::milliseconds(qint64(rules->wait * 1000)))) {
        state->record(rules->timedOut, true);
        task->cancel();
    }
    std::lock_guard<std::mutex> lock(state->lock);
    state->task.reset();
    // A recorded failure wins even when the client reported success, and a partly filled buffer is
    // not returned.
    if (!state->failure.isNull()) {
        fw::fail(error, state->failure);
        return std::nullopt;
    }
    return state->buffer;
}

}  // namespace hvai
