/*
 * Drives a silent looping player through leases, failures and system interruptions. Leases and the
 * user's setting lead to start() or stop(); start() sets the category, activates the session and
 * plays, and a failure on the way leads to scheduleRetry(). Session notices, player callbacks and
 * app activation are queued through ShellRuntime() and check the weak alive_ pointer before
 * touching the object. wanted_ and interrupted_ decide whether playback may resume, while a raised
 * retryGeneration_ makes outstanding retry timers void.
 */
#include "App/Shell/HVAIAudioBackground.h"

#include "App/Shell/ShellRuntime.h"
#include "App/Shell/ShellSupport.h"

#include "Platform/System/Audio.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The platform's player behind the keep-alive's player interface.
class PlatformPlayer final : public HVAudioPlayer {
public:
    // Takes ownership of the raw pointer; the destructor deletes it.
    explicit PlatformPlayer(fw::sys::AudioPlayer* p) : player_(p) {}
    ~PlatformPlayer() override { delete player_; }
    void setDelegate(Delegate d) override {
        delegate_ = std::move(d);
        // Reports pass the wrapper's own address, which lets the receiver compare it with the
        // player it currently holds and ignore others.
        player_->onFinished = [this](bool ok) {
            if (delegate_.didFinish) delegate_.didFinish(this, ok);
        };
        player_->onDecodeError = [this](const fw::Error& e) {
            if (delegate_.decodeError) delegate_.decodeError(this, &e);
        };
    }
    void setNumberOfLoops(int loops) override { player_->numberOfLoops = loops; }
    void setVolume(float v) override { player_->volume = v; }
    bool prepareToPlay() override { return player_->prepareToPlay(); }
    bool play() override { return player_->play(); }
    void pause() override { player_->pause(); }
    void stop() override { player_->stop(); }
    bool isPlaying() const override { return player_->isPlaying(); }
private:
    fw::sys::AudioPlayer* player_;
    Delegate delegate_;
};

// The platform's shared audio session: playback, default mode, mixed with
// others (option 1).
class PlatformHost final : public HVAudioHost {
public:
    bool setPlaybackCategory(fw::Error* e) override {
        return fw::sys::AudioSession::shared().setCategory(QStringLiteral("AVAudioSessionCategoryPlayback"),
                                                          QStringLiteral("AVAudioSessionModeDefault"), 1, e);
    }
    bool activateSession(fw::Error* e) override { return fw::sys::AudioSession::shared().setActive(true, false, e); }
    void deactivateSession() override { fw::sys::AudioSession::shared().setActive(false, true, nullptr); }
    std::unique_ptr<HVAudioPlayer> makePlayer(const QByteArray& data, fw::Error* error, bool* hasError) override {
        fw::Error e;
        fw::sys::AudioPlayer* p = fw::sys::AudioPlayer::fromData(data, &e);
        // True only when creation failed and the platform gave a reason. A failure without one
        // leaves it false, and failureText() then writes the fallback domain with -1.
        if (hasError) *hasError = !p && !e.isNull();
        if (!p) {
            if (error) *error = e;
            return nullptr;
        }
        return std::make_unique<PlatformPlayer>(p);
    }
};

std::shared_ptr<HVAudioHost>& hostSlot() {
    static std::shared_ptr<HVAudioHost> host = std::make_shared<PlatformHost>();
    return host;
}

// Reaching the slot directly lets the activation observer see whether an instance exists without
// creating one, as shared() would.
std::unique_ptr<HVAIAudioBackground>& sharedSlot() {
    static std::unique_ptr<HVAIAudioBackground> instance;
    return instance;
}

// "%@:%ld" of the error's domain and code; the fallback domain stands in
// for a missing one and -1 (or the given code) for a missing error.
QString failureText(const fw::Error* error, bool hasError, const QString& fallback, qint64 missingCode = -1) {
    // With the fallback "AudioPlayback", a missing error gives "AudioPlayback:-1", while an error
    // with code 7 and no domain gives "AudioPlayback:7".
    if (!hasError || !error) return QStringLiteral("%1:%2").arg(fallback).arg(missingCode);
    const QString domain = error->domain.isEmpty() ? fallback : error->domain;
    return QStringLiteral("%1:%2").arg(domain).arg(error->code);
}

}  // namespace

void HVAudioSetHost(std::shared_ptr<HVAudioHost> host) {
    // Null brings the platform host back. A player that already exists is not touched; the new
    // host serves later calls.
    hostSlot() = host ? std::move(host) : std::make_shared<PlatformHost>();
}

HVAIAudioBackground& HVAIAudioBackground::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<HVAIAudioBackground>();
    return *slot;
}

// Destroying the instance stops its player; the next shared() call builds one without leases.
void HVAIAudioBackground::resetForTesting() { sharedSlot().reset(); }

HVAIAudioBackground::HVAIAudioBackground() {
    // The system's interruption, media-service and activation notices reach
    // the object through the hooks below; activation comes from the runtime.
    std::weak_ptr<bool> alive = alive_;
    // expired() turns true once the object and its alive_ member are gone, so the observer of a
    // reset instance stays inert beside that of its successor.
    ShellRuntime().observeApplication([alive](HVAppEvent event) {
        if (event != HVAppEvent::DidBecomeActive || alive.expired()) return;
        if (sharedSlot()) sharedSlot()->foreground();
    });
    // The shared audio session's notices, for the life of this object.
    fw::sys::AudioSession& session = fw::sys::AudioSession::shared();
    // This class is no QObject, so a plain one serves as the connections' context. Destroying it
    // disconnects the lambdas that capture this.
    sessionContext_ = std::make_unique<QObject>();
    QObject::connect(&session, &fw::sys::AudioSession::interruptionBegan, sessionContext_.get(), [this] { interruption(true, false); });
    QObject::connect(&session, &fw::sys::AudioSession::interruptionEnded, sessionContext_.get(),
                     [this](bool resume) { interruption(false, resume); });
    QObject::connect(&session, &fw::sys::AudioSession::mediaServicesLost, sessionContext_.get(), [this] { mediaLost(); });
    QObject::connect(&session, &fw::sys::AudioSession::mediaServicesReset, sessionContext_.get(), [this] { reset(); });
}

HVAIAudioBackground::~HVAIAudioBackground() {
    *alive_ = false;
    if (player_) player_->stop();
}

// Builds a WAV clip in memory: a 44-byte header and 16000 zero bytes, which are silence in signed
// 16-bit PCM. At 8000 samples of 2 bytes each per second, that is one second.
QByteArray HVAIAudioBackground::silence() {
    constexpr int kDataBytes = 16000;
    QByteArray wav(44 + kDataBytes, '\0');
    char* p = wav.data();
    // WAV fields are little-endian, so the helpers convert explicitly and do not rely on the
    // machine's byte order.
    auto put32 = [&](int off, quint32 v) { qToLittleEndian<quint32>(v, p + off); };
    auto put16 = [&](int off, quint16 v) { qToLittleEndian<quint16>(v, p + off); };
    std::memcpy(p, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes: 44 + 16000 - 8 = 16036.
    put32(4, 44 + kDataBytes - 8);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    // Length of the format block's body, which fills offsets 20 to 35. Its values depend on each
    // other: 8000 samples times 2 bytes gives the 16000 bytes per second below.
    put32(16, 16);
    put16(20, 1);        // PCM
    put16(22, 1);        // mono
    put32(24, 8000);     // samples per second
    put32(28, 16000);    // bytes per second
    put16(32, 2);        // block alignment
    put16(34, 16);       // bits per sample
    std::memcpy(p + 36, "data", 4);
    put32(40, kDataBytes);
    return wav;
}

void HVAIAudioBackground::notify() {
    // There is one direct callback, replaced by each observe() call; it runs before the
    // notification is posted.
    if (changed_) changed_();
    ShellPost(HVAIAudioBackgroundStateChanged, this);
}

// With player_ empty or replaced, reports still queued from the old player fail the pointer
// comparison in their handlers. Session and failure text are left to the caller.
void HVAIAudioBackground::dropPlayer() {
    if (player_) player_->stop();
    player_.reset();
}

// Returns true only if the clip is playing on return. It can be called repeatedly: a playing clip
// is left alone and a kept player is reused.
bool HVAIAudioBackground::start() {
    // Recorded before any exit, so that a start refused during an interruption is made good by a
    // later handler.
    wanted_ = true;
    if (player_ && player_->isPlaying()) return true;
    // No retry is scheduled here; the end of the interruption, a media reset or app activation
    // starts playback again.
    if (interrupted_) return false;

    HVAudioHost& host = *hostSlot();
    fw::Error error;
    bool ok = host.setPlaybackCategory(&error);
    // A refused category skips activation and leaves sessionActive_ as it was.
    if (ok) {
        ok = host.activateSession(&error);
        sessionActive_ = ok;
    }
    if (!ok) {
        failure_ = failureText(&error, !error.isNull(), QStringLiteral("AudioSession"));
        scheduleRetry();
        return false;
    }

    fw::Error playerError;
    bool hasPlayerError = false;
    // A player paused by an interruption is still here and is used again. A new one gets its
    // delegate before it plays, so early reports are not lost.
    if (!player_) {
        player_ = host.makePlayer(silence(), &playerError, &hasPlayerError);
        if (player_) {
            HVAudioPlayer::Delegate delegate;
            delegate.decodeError = [this](HVAudioPlayer* pl, const fw::Error* e) { audioPlayerDecodeErrorDidOccur(pl, e); };
            delegate.didFinish = [this](HVAudioPlayer* pl, bool s) { audioPlayerDidFinishPlaying(pl, s); };
            player_->setDelegate(std::move(delegate));
            player_->setNumberOfLoops(-1);
            player_->setVolume(0.01f);
        }
    }
    // Evaluation stops at the first failure, so play() runs only on a prepared player.
    const bool played = player_ && player_->prepareToPlay() && player_->play();
    if (played) {
        failure_.clear();
        // Voids any retry timer still running; clearing the count gives the next failure its full
        // set of attempts.
        retryGeneration_ += 1;
        retryCount_ = 0;
        retryPending_ = false;
        return true;
    }
    failure_ = failureText(&playerError, hasPlayerError, QStringLiteral("AudioPlayback"));
    // Player and session are both given up, so the retry begins from scratch.
    dropPlayer();
    releaseSession();
    scheduleRetry();
    return false;
}

// Leaves owners_ alone, so setEnabled(true) can resume for the same leases, and keeps failure_ for
// diagnostics. It does not notify; its callers do.
void HVAIAudioBackground::stop() {
    retryGeneration_ += 1;
    retryPending_ = false;
    retryCount_ = 0;
    wanted_ = false;
    interrupted_ = false;
    interruptionEnded_ = false;
    dropPlayer();
    releaseSession();
}

// The flag allows one deactivation per activation. Handlers for interruptions and media loss clear
// it themselves, so no deactivation follows for those sessions.
void HVAIAudioBackground::releaseSession() {
    if (!sessionActive_) return;
    sessionActive_ = false;
    hostSlot()->deactivateSession();
}

void HVAIAudioBackground::scheduleRetry() {
    // At most one timer is pending, and at most three attempts follow one another until something
    // resets the count.
    if (!wanted_ || interrupted_ || retryPending_ || retryCount_ >= 3) return;
    retryPending_ = true;
    const quint64 generation = retryGeneration_;
    // The delay doubles with the count: 0.5, 1 and 2 seconds for counts 0, 1 and 2.
    const double delay = 0.5 * std::pow(2.0, static_cast<double>(retryCount_));
    retryCount_ += 1;
    std::weak_ptr<bool> alive = alive_;
    ShellRuntime().after(delay, [this, alive, generation] {
        // The generation has moved on if playback started, stopped or was interrupted meanwhile;
        // this timer then must not act.
        if (alive.expired() || retryGeneration_ != generation) return;
        // Cleared before start(), because a failing start() calls scheduleRetry(), which refuses
        // while a retry is pending.
        retryPending_ = false;
        if (wanted_ && !interrupted_) {
            start();
            notify();
        }
    });
}

bool HVAIAudioBackground::acquire(const QString& owner) {
    ShellAssertMain("Audio leases require main thread");
    if (owner.isEmpty()) return false;
    // Leases are names in a set, not a count: acquiring "a" twice and releasing it once leaves no
    // lease. A repeated acquire still tries to start, but announces nothing.
    const bool added = !owners_.contains(owner);
    owners_.insert(owner);
    bool plays = false;
    // When the setting is off, the lease is still recorded and the result is false; enabling it
    // later starts playback.
    if (HVAIAudioBackgroundEnabled()) plays = start();
    if (added) notify();
    return plays;
}

void HVAIAudioBackground::release(const QString& owner) {
    ShellAssertMain("Audio leases require main thread");
    const bool present = owners_.remove(owner);
    // Playback goes on while another owner remains. Releasing an unknown name announces nothing.
    if (owners_.isEmpty()) stop();
    if (present) notify();
}

void HVAIAudioBackground::setEnabled(bool enabled) {
    // Stored first, so listeners told by notify() already read the new setting.
    ShellSetDefaultsValue(kHVAIAudioEnabledKey, enabled);
    if (enabled) {
        if (!owners_.isEmpty()) start();
    } else {
        stop();
    }
    notify();
}

void HVAIAudioBackground::interruption(bool began, bool shouldResume) {
    std::weak_ptr<bool> alive = alive_;
    ShellRuntime().async([this, alive, began, shouldResume] {
        // The expiry test must come first, since wanted_ belongs to an object that may be gone.
        // Without a wish to play, the notice is dropped.
        if (alive.expired() || !wanted_) return;
        if (began) {
            retryGeneration_ += 1;
            retryPending_ = false;
            interrupted_ = true;
            interruptionEnded_ = false;
            sessionActive_ = false;
            // Paused and not dropped, so start() can take up the same player.
            if (player_) player_->pause();
        } else {
            // Without permission to resume, interrupted_ stays true and blocks start() and
            // retries; this flag lets foreground() lift the block later.
            interruptionEnded_ = true;
            if (shouldResume) {
                interrupted_ = false;
                retryCount_ = 0;
                start();
            } else {
                failure_ = QStringLiteral("AudioInterruption:resume_not_granted");
            }
        }
        notify();
    });
}

void HVAIAudioBackground::mediaLost() {
    std::weak_ptr<bool> alive = alive_;
    ShellRuntime().async([this, alive] {
        if (alive.expired()) return;
        retryGeneration_ += 1;
        retryPending_ = false;
        dropPlayer();
        sessionActive_ = false;
        // Treated as an interruption that has not ended, which holds off start() and foreground()
        // until reset() runs. This is set even when nothing wants playback, so a lease taken
        // meanwhile waits too.
        interrupted_ = true;
        interruptionEnded_ = false;
        if (wanted_) {
            failure_ = QStringLiteral("AudioSession:media_services_lost");
            notify();
        }
    });
}

void HVAIAudioBackground::reset() {
    std::weak_ptr<bool> alive = alive_;
    ShellRuntime().async([this, alive] {
        if (alive.expired()) return;
        // Clears all playback state but keeps wanted_ and the leases, from which playback is
        // rebuilt with a new player and session.
        retryGeneration_ += 1;
        retryPending_ = false;
        retryCount_ = 0;
        dropPlayer();
        sessionActive_ = false;
        interrupted_ = false;
        interruptionEnded_ = false;
        if (wanted_) start();
        notify();
    });
}

void HVAIAudioBackground::foreground() {
    std::weak_ptr<bool> alive = alive_;
    ShellRuntime().async([this, alive] {
        if (alive.expired()) return;
        // An interruption still in progress is respected; one that ended without permission to
        // resume is lifted here, with a fresh set of retries.
        if (wanted_ && (!interrupted_ || interruptionEnded_)) {
            interrupted_ = false;
            retryCount_ = 0;
            start();
            notify();
        }
    });
}

void HVAIAudioBackground::audioPlayerDecodeErrorDidOccur(HVAudioPlayer* player, const fw::Error* error) {
    std::weak_ptr<bool> alive = alive_;
    const bool hasError = error != nullptr;
    // The error is copied because the caller's pointer need not outlive this call. A null pointer
    // ends up as "AudioDecode:0".
    const fw::Error copy = error ? *error : fw::Error();
    ShellRuntime().async([this, alive, player, hasError, copy] {
        // The captured pointer is only compared, never followed, so a late report from a dropped
        // player is harmless.
        if (alive.expired() || player != player_.get() || !player) return;
        failure_ = failureText(&copy, hasError, QStringLiteral("AudioDecode"), 0);
        dropPlayer();
        releaseSession();
        scheduleRetry();
        notify();
    });
}

// The clip loops endlessly, so any finish, successful or not, counts as a failure and goes to the
// retry path.
void HVAIAudioBackground::audioPlayerDidFinishPlaying(HVAudioPlayer* player, bool) {
    std::weak_ptr<bool> alive = alive_;
    ShellRuntime().async([this, alive, player] {
        if (alive.expired() || player != player_.get() || !player || !wanted_) return;
        dropPlayer();
        failure_ = QStringLiteral("AudioPlayback:unexpected_stop");
        releaseSession();
        scheduleRetry();
        notify();
    });
}

QVariantMap HVAIAudioBackground::diagnostics() const {
    QStringList names(owners_.begin(), owners_.end());
    // A QSet has no fixed order; sorting gives the same list for the same owners.
    names.sort();
    QVariantList owners;
    for (const QString& n : names) owners << n;
    return {
        {QStringLiteral("owners"), owners},
        {QStringLiteral("enabled"), HVAIAudioBackgroundEnabled()},
        {QStringLiteral("playing"), playing()},
        {QStringLiteral("requested"), wanted_},
        {QStringLiteral("interrupted"), interrupted_},
        {QStringLiteral("sessionActive"), sessionActive_},
        {QStringLiteral("retryPending"), retryPending_},
        {QStringLiteral("retryCount"), QVariant::fromValue<qulonglong>(retryCount_)},
        {QStringLiteral("error"), failure_},
    };
}

bool HVAIAudioBackgroundEnabled() {
    const QVariant v = ShellDefaultsValue(kHVAIAudioEnabledKey);
    // A setting never stored counts as enabled.
    if (!v.isValid() || v.isNull()) return true;
    return v.toBool();
}

void HVAIAudioBackgroundSetEnabled(bool enabled) { HVAIAudioBackground::shared().setEnabled(enabled); }
bool HVAIAudioBackgroundAcquire(const QString& owner) { return HVAIAudioBackground::shared().acquire(owner); }
void HVAIAudioBackgroundRelease(const QString& owner) { HVAIAudioBackground::shared().release(owner); }
// Start and stop are a lease under the fixed name "ai", so stopping here does not silence other
// owners.
bool HVAIAudioBackgroundStart() { return HVAIAudioBackgroundAcquire(QStringLiteral("ai")); }
void HVAIAudioBackgroundStop() { HVAIAudioBackgroundRelease(QStringLiteral("ai")); }
bool HVAIAudioBackgroundPlaying() { return HVAIAudioBackground::shared().playing(); }
QVariantMap HVAIAudioBackgroundDiagnostics() { return HVAIAudioBackground::shared().diagnostics(); }
void HVAIAudioBackgroundObserve(std::function<void()> callback) {
    HVAIAudioBackground::shared().observe(std::move(callback));
}
