#pragma once
// Silent-audio keep-alive: while at least one owner holds a lease and the
// user allows it, a one-second silent clip loops at a very low volume so
// the system keeps the app running in the background. The audio session
// and player are reached through HVAudioHost so the state machine runs
// (and is tested) without a sound device.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class HVAudioPlayer {
public:
    struct Delegate {
        std::function<void(HVAudioPlayer*, const fw::Error*)> decodeError;
        std::function<void(HVAudioPlayer*, bool successfully)> didFinish;
    };
    virtual ~HVAudioPlayer() = default;
    virtual void setDelegate(Delegate delegate) = 0;
    virtual void setNumberOfLoops(int loops) = 0;  // -1: endless
    virtual void setVolume(float volume) = 0;
    virtual bool prepareToPlay() = 0;
    virtual bool play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
};

class HVAudioHost {
public:
    virtual ~HVAudioHost() = default;
    // Category playback, mode default, option mix-with-others.
    virtual bool setPlaybackCategory(fw::Error* error) = 0;
    virtual bool activateSession(fw::Error* error) = 0;
    // Deactivates, notifying other apps; errors are ignored by the caller.
    virtual void deactivateSession() = 0;
    // A player made from the clip's bytes, or null with the error filled
    // (an absent error means the platform gave none).
    virtual std::unique_ptr<HVAudioPlayer> makePlayer(const QByteArray& data, fw::Error* error, bool* hasError) = 0;
};

// Replaces the audio host (tests). The default host keeps a session flag
// and players that "play" silently: on this platform nothing needs sound
// to stay alive, but the leases, retries and announcements behave as on a
// device.
void HVAudioSetHost(std::shared_ptr<HVAudioHost> host);

class HVAIAudioBackground {
public:
    static HVAIAudioBackground& shared();
    // Drops the shared instance (tests only).
    static void resetForTesting();

    bool start();
    void stop();
    void notify();
    static QByteArray silence();
    void releaseSession();
    void scheduleRetry();
    bool acquire(const QString& owner);
    void release(const QString& owner);
    void setEnabled(bool enabled);

    // System notifications (delivered from any thread; hop to main).
    void interruption(bool began, bool shouldResume);
    void mediaLost();
    void reset();
    void foreground();
    void audioPlayerDecodeErrorDidOccur(HVAudioPlayer* player, const fw::Error* error);
    void audioPlayerDidFinishPlaying(HVAudioPlayer* player, bool successfully);

    bool playing() const { return player_ && player_->isPlaying(); }
    QVariantMap diagnostics() const;
    void observe(std::function<void()> changed) { changed_ = std::move(changed); }

    bool wanted() const { return wanted_; }
    bool interrupted() const { return interrupted_; }
    bool interruptionEnded() const { return interruptionEnded_; }
    bool sessionActive() const { return sessionActive_; }
    bool retryPending() const { return retryPending_; }
    const QSet<QString>& owners() const { return owners_; }
    const QString& failure() const { return failure_; }
    quint64 retryCount() const { return retryCount_; }
    quint64 retryGeneration() const { return retryGeneration_; }
    HVAudioPlayer* player() const { return player_.get(); }

    HVAIAudioBackground();
    ~HVAIAudioBackground();

private:
    void dropPlayer();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool wanted_ = false;
    bool interrupted_ = false;
    bool interruptionEnded_ = false;
    bool sessionActive_ = false;
    bool retryPending_ = false;
    std::unique_ptr<HVAudioPlayer> player_;
    QSet<QString> owners_;
    QString failure_;
    quint64 retryGeneration_ = 0;
    quint64 retryCount_ = 0;
    std::function<void()> changed_;
    std::unique_ptr<QObject> sessionContext_;  // scope of the session connections
};

// The posted notification of every change (object: the keep-alive).
inline const QString HVAIAudioBackgroundStateChanged = QStringLiteral("HVAIAudioBackgroundStateChanged");
inline const QString kHVAIAudioEnabledKey = QStringLiteral("HVAI.Background.AudioEnabled");

bool HVAIAudioBackgroundEnabled();
void HVAIAudioBackgroundSetEnabled(bool enabled);
bool HVAIAudioBackgroundAcquire(const QString& owner);
void HVAIAudioBackgroundRelease(const QString& owner);
bool HVAIAudioBackgroundStart();
void HVAIAudioBackgroundStop();
bool HVAIAudioBackgroundPlaying();
QVariantMap HVAIAudioBackgroundDiagnostics();
void HVAIAudioBackgroundObserve(std::function<void()> callback);
