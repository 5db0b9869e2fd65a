#pragma once
// Audio session and player stand-ins (AVAudioSession / AVAudioPlayer).
// Linux keeps a process running without audio, so nothing is played; what
// stays is the state machine the keep-alive logic is written against.
//
// * AudioSession::shared(): `setCategory(category, mode, options, &error)`,
//   `setActive(active, notifyOthersOnDeactivation, &error)`, `isActive()`.
//   Signals (also posted on the default notification center with the
//   platform's names): interruption began / ended (with "should resume"),
//   media services lost, media services reset. Tests fire them with the
//   `simulate...` calls and make the next calls fail with `failNext...`.
// * AudioPlayer: made from WAV bytes (anything else is a decode error at
//   creation: domain "AudioDecode"), `numberOfLoops` (-1 endless),
//   `volume`, `prepareToPlay()`, `play()`, `pause()`, `stop()`,
//   `isPlaying()`. `onFinished(successfully)` and `onDecodeError(error)` are
//   told from the main thread; a finite loop count "finishes" after
//   `simulateFinish()` (nothing plays, so time never runs out by itself).

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace fw::sys {

inline const QString kAudioInterruptionNotification = QStringLiteral("AVAudioSessionInterruptionNotification");
inline const QString kAudioMediaServicesLostNotification = QStringLiteral("AVAudioSessionMediaServicesWereLostNotification");
inline const QString kAudioMediaServicesResetNotification = QStringLiteral("AVAudioSessionMediaServicesWereResetNotification");
// userInfo of the interruption notification: "type" (1 began, 0 ended) and
// "options" (1: should resume).

class AudioSession : public QObject {
    Q_OBJECT
public:
    static AudioSession& shared();

    bool setCategory(const QString& category, const QString& mode, int options, Error* error = nullptr);
    bool setActive(bool active, bool notifyOthersOnDeactivation = false, Error* error = nullptr);
    bool isActive() const { return active_; }
    QString category() const { return category_; }
    QString mode() const { return mode_; }
    int options() const { return options_; }

    // Tests.
    void failNextSetCategory(const Error& e) { failCategory_ = e; }
    void failNextSetActive(const Error& e) { failActive_ = e; }
    void simulateInterruptionBegan();
    void simulateInterruptionEnded(bool shouldResume);
    void simulateMediaServicesLost();
    void simulateMediaServicesReset();
    void resetForTesting();

signals:
    void interruptionBegan();
    void interruptionEnded(bool shouldResume);
    void mediaServicesLost();
    void mediaServicesReset();

private:
    AudioSession() = default;
    bool active_ = false;
    QString category_;
    QString mode_;
    int options_ = 0;
    std::optional<Error> failCategory_;
    std::optional<Error> failActive_;
};

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    // Null with the error filled when the bytes are not a WAV file.
    static AudioPlayer* fromData(const QByteArray& wav, Error* error = nullptr, QObject* parent = nullptr);

    int numberOfLoops = 0;
    double volume = 1.0;
    bool prepareToPlay();
    bool play();
    void pause();
    void stop();
    bool isPlaying() const { return playing_; }
    double duration() const { return duration_; }

    std::function<void(bool successfully)> onFinished;
    std::function<void(const Error&)> onDecodeError;

    // Tests.
    static void failNextPlay(bool fail);
    void simulateFinish(bool successfully = true);
    void simulateDecodeError(const Error& e);

private:
    explicit AudioPlayer(QObject* parent) : QObject(parent) {}
    bool prepared_ = false;
    bool playing_ = false;
    double duration_ = 0;
};

}  // namespace fw::sys
