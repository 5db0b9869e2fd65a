/*
 * Models an audio session and a player as flags and callbacks, with no sound produced. An error
 * armed with a failNext call is used up by the next matching call, which then leaves the stored
 * state as it was. The simulate calls on the session emit a Qt signal first and post the
 * notification second. A player comes from fromData(), which reads its duration from the WAV
 * header.
 */
#include "Platform/System/Audio.h"

#include "Platform/Foundation/NotificationCenter.h"

#include <QPointer>
#include <QTimer>
#include <QtEndian>

namespace fw::sys {

namespace {
// Shared by the players: whichever calls play() next uses it up and keeps its own flags unchanged.
bool g_failNextPlay = false;
}

AudioSession& AudioSession::shared() {
    static AudioSession* session = new AudioSession;
    return *session;
}

bool AudioSession::setCategory(const QString& category, const QString& mode, int options, Error* error) {
    if (failCategory_) {
        // Copied out first, because reset() destroys the stored error.
        const Error e = *failCategory_;
        failCategory_.reset();
        return fail(error, e);
    }
    category_ = category;
    mode_ = mode;
    options_ = options;
    return true;
}

bool AudioSession::setActive(bool active, bool, Error* error) {
    if (failActive_) {
        const Error e = *failActive_;
        failActive_.reset();
        return fail(error, e);
    }
    active_ = active;
    return true;
}

// The flag drops before the signal, so a slot that reads isActive() sees the interruption. The end
// of an interruption does not set it back; that takes a setActive(true).
void AudioSession::simulateInterruptionBegan() {
    active_ = false;
    emit interruptionBegan();
    NotificationCenter::defaultCenter().post(kAudioInterruptionNotification, {}, {{"type", 1}, {"options", 0}});
}

void AudioSession::simulateInterruptionEnded(bool shouldResume) {
    emit interruptionEnded(shouldResume);
    NotificationCenter::defaultCenter().post(kAudioInterruptionNotification, {}, {{"type", 0}, {"options", shouldResume ? 1 : 0}});
}

void AudioSession::simulateMediaServicesLost() {
    active_ = false;
    emit mediaServicesLost();
    NotificationCenter::defaultCenter().post(kAudioMediaServicesLostNotification);
}

void AudioSession::simulateMediaServicesReset() {
    active_ = false;
    emit mediaServicesReset();
    NotificationCenter::defaultCenter().post(kAudioMediaServicesResetNotification);
}

void AudioSession::resetForTesting() {
    active_ = false;
    category_.clear();
    mode_.clear();
    options_ = 0;
    failCategory_.reset();
    failActive_.reset();
}

AudioPlayer* AudioPlayer::fromData(const QByteArray& wav, Error* error, QObject* parent) {
    // A RIFF/WAVE file with a "fmt " chunk before its "data" chunk.
    if (wav.size() < 44 || !wav.startsWith("RIFF") || wav.mid(8, 4) != "WAVE" || wav.mid(12, 4) != "fmt ") {
        fail(error, QStringLiteral("AudioDecode"), 1954115647, QStringLiteral("The audio data is not a WAV file"));
        return nullptr;
    }
    const auto* p = reinterpret_cast<const uchar*>(wav.constData());
    // Byte 28 is 12 bytes of RIFF header, 8 of chunk header and 8 into the "fmt " body. The
    // 44-byte minimum checked above keeps this read inside the data.
    const quint32 byteRate = qFromLittleEndian<quint32>(p + 28);
    qint64 offset = 12;
    quint32 dataSize = 0;
    bool found = false;
    while (offset + 8 <= wav.size()) {
        const QByteArray id = wav.mid(offset, 4);
        const quint32 size = qFromLittleEndian<quint32>(p + offset + 4);
        if (id == "data") {
            dataSize = size;
            found = true;
            break;
        }
        offset += 8 + size + (size & 1);
    }
    // A zero byte rate is refused because it divides below, and the end of the data is computed in
    // 64 bits. A chunk of 176400 bytes at 88200 bytes per second lasts 2.0 seconds; an empty one
    // lasts 0.
    if (!found || byteRate == 0 || offset + 8 + qint64(dataSize) > wav.size()) {
        fail(error, QStringLiteral("AudioDecode"), 1954115647, QStringLiteral("The WAV file has no complete data chunk"));
        return nullptr;
    }
    auto* player = new AudioPlayer(parent);
    player->duration_ = double(dataSize) / byteRate;
    return player;
}

bool AudioPlayer::prepareToPlay() {
    prepared_ = true;
    return true;
}

bool AudioPlayer::play() {
    if (g_failNextPlay) {
        g_failNextPlay = false;
        return false;
    }
    prepared_ = true;
    playing_ = true;
    return true;
}

void AudioPlayer::pause() { playing_ = false; }

void AudioPlayer::stop() {
    playing_ = false;
    prepared_ = false;
}

void AudioPlayer::failNextPlay(bool failNext) { g_failNextPlay = failNext; }

// playing_ drops at once but the callback waits for the event loop, so the handler that counts is
// the one set by then. A player deleted in between gets no callback.
void AudioPlayer::simulateFinish(bool successfully) {
    playing_ = false;
    QPointer<AudioPlayer> self(this);
    QTimer::singleShot(0, this, [self, successfully] {
        if (self && self->onFinished) self->onFinished(successfully);
    });
}

void AudioPlayer::simulateDecodeError(const Error& e) {
    playing_ = false;
    QPointer<AudioPlayer> self(this);
    QTimer::singleShot(0, this, [self, e] {
        if (self && self->onDecodeError) self->onDecodeError(e);
    });
}

}  // namespace fw::sys
