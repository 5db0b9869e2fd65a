/*
 * Checks the silent clip that keeps the app playing in the background and the leases that decide
 * when it plays. Named owners acquire and release one shared player, and observers hear of changes
 * in that state. The user preference, failed starts, interruptions and media loss are then laid
 * over the leases. Most tests work on the fixture's fake audio and hand-driven runtime, while the
 * last one uses the platform session.
 */
#include "ShellFixture.h"

#include "Platform/System/Audio.h"

#include <QtEndian>

using AudioBackgroundTest = ShellTest;

TEST_F(AudioBackgroundTest, SilentClipHasTheWavHeader) {
    const QByteArray wav = HVAIAudioBackground::silence();
    ASSERT_EQ(wav.size(), 16044);
    const char* p = wav.constData();
    EXPECT_EQ(QByteArray(p, 4), "RIFF");
    // The RIFF size leaves out its own tag and length field: 16044 - 8 = 16036.
    EXPECT_EQ(qFromLittleEndian<quint32>(p + 4), 16036u);
    EXPECT_EQ(QByteArray(p + 8, 8), "WAVEfmt ");
    EXPECT_EQ(qFromLittleEndian<quint32>(p + 16), 16u);
    EXPECT_EQ(qFromLittleEndian<quint16>(p + 20), 1u);
    EXPECT_EQ(qFromLittleEndian<quint16>(p + 22), 1u);
    EXPECT_EQ(qFromLittleEndian<quint32>(p + 24), 8000u);
    // One channel of 16 bits makes 2 bytes a frame, so 8000 frames a second need 16000 bytes a
    // second.
    EXPECT_EQ(qFromLittleEndian<quint32>(p + 28), 16000u);
    EXPECT_EQ(qFromLittleEndian<quint16>(p + 32), 2u);
    EXPECT_EQ(qFromLittleEndian<quint16>(p + 34), 16u);
    EXPECT_EQ(QByteArray(p + 36, 4), "data");
    // 16000 bytes are exactly one second of sound; in signed 16-bit samples zero is silence.
    EXPECT_EQ(qFromLittleEndian<quint32>(p + 40), 16000u);
    EXPECT_EQ(wav.mid(44), QByteArray(16000, '\0'));
}

TEST_F(AudioBackgroundTest, LeasesAnnounceOnlyRealChanges) {
    int changes = 0;
    HVAIAudioBackgroundObserve([&] { ++changes; });
    EXPECT_TRUE(HVAIAudioBackgroundAcquire("ai"));
    EXPECT_TRUE(HVAIAudioBackgroundAcquire("ai"));  // still reports that it plays
    EXPECT_EQ(changes, 1);
    // Minus one loops without end, which lets a one-second clip play for as long as a lease is
    // held.
    EXPECT_EQ(audio->last->loops, -1);
    EXPECT_FLOAT_EQ(audio->last->volume, 0.01f);
    EXPECT_EQ(audio->lastClipSize, 16044);

    EXPECT_TRUE(HVAIAudioBackgroundAcquire("remote"));
    HVAIAudioBackgroundRelease("ai");
    EXPECT_TRUE(HVAIAudioBackgroundPlaying());  // "remote" still holds it
    // Releasing an owner that is already gone is not a change. The three counted are the first
    // acquire of each owner and the first release of "ai".
    HVAIAudioBackgroundRelease("ai");
    EXPECT_EQ(changes, 3);
    HVAIAudioBackgroundRelease("remote");
    EXPECT_FALSE(HVAIAudioBackgroundPlaying());
    EXPECT_FALSE(HVAIAudioBackgroundAcquire(""));
}

TEST_F(AudioBackgroundTest, PreferenceGatesPlaybackButKeepsOwners) {
    HVAIAudioBackgroundSetEnabled(false);
    // The acquire is refused, but the owner is remembered, so switching the preference on starts
    // playback without a second acquire.
    EXPECT_FALSE(HVAIAudioBackgroundAcquire("ai"));
    EXPECT_FALSE(HVAIAudioBackgroundPlaying());
    HVAIAudioBackgroundSetEnabled(true);
    EXPECT_TRUE(HVAIAudioBackgroundPlaying());
    HVAIAudioBackgroundSetEnabled(false);
    QVariantMap d = HVAIAudioBackgroundDiagnostics();
    EXPECT_FALSE(d["playing"].toBool());
    // An owner alone does not count as a request while the preference is off.
    EXPECT_FALSE(d["requested"].toBool());
    EXPECT_EQ(d["owners"].toList(), QVariantList{QStringLiteral("ai")});
    EXPECT_FALSE(d["enabled"].toBool());
}

TEST_F(AudioBackgroundTest, FailedStartsRetryAfterHalfOneAndTwoSecondsThenStop) {
    audio->failCategory = true;
    EXPECT_FALSE(HVAIAudioBackgroundAcquire("ai"));
    auto& a = HVAIAudioBackground::shared();
    EXPECT_EQ(a.failure(), "AVAudioSessionErrorDomain:561017449");
    EXPECT_TRUE(a.retryPending());
    const double t0 = runtime->clock;
    std::vector<double> attempts;
    // Added after the first failure, so it records only the retries. Waits of 0.5, 1 and 2 seconds
    // add up to 0.5, 1.5 and 3.5, and the rest of the ten seconds shows that no fourth follows.
    HVAIAudioBackgroundObserve([&] { attempts.push_back(runtime->clock - t0); });
    runtime->advance(10);
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_DOUBLE_EQ(attempts[0], 0.5);
    EXPECT_DOUBLE_EQ(attempts[1], 1.5);
    EXPECT_DOUBLE_EQ(attempts[2], 3.5);
    QVariantMap d = HVAIAudioBackgroundDiagnostics();
    EXPECT_EQ(d["retryCount"].toULongLong(), 3u);
    EXPECT_FALSE(d["retryPending"].toBool());
}

TEST_F(AudioBackgroundTest, InterruptionWithoutResumeWaitsForForeground) {
    ASSERT_TRUE(HVAIAudioBackgroundAcquire("ai"));
    auto& a = HVAIAudioBackground::shared();
    a.interruption(true, false);
    runtime->drain();
    EXPECT_FALSE(HVAIAudioBackgroundPlaying());
    // The interruption ends without leave to resume, so playback stays off and the reason is kept
    // until the app becomes active.
    a.interruption(false, false);
    runtime->drain();
    EXPECT_FALSE(HVAIAudioBackgroundPlaying());
    EXPECT_EQ(a.failure(), "AudioInterruption:resume_not_granted");
    runtime->fire(HVAppEvent::DidBecomeActive);
    EXPECT_TRUE(HVAIAudioBackgroundPlaying());
}

TEST_F(AudioBackgroundTest, MediaLossWhileUnwantedAnnouncesNothing) {
    int changes = 0;
    HVAIAudioBackgroundObserve([&] { ++changes; });
    // No owner holds a lease, so the playing state does not change and observers hear nothing, but
    // the interruption is still noted.
    HVAIAudioBackground::shared().mediaLost();
    runtime->drain();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(HVAIAudioBackground::shared().interrupted());
}

TEST_F(AudioBackgroundTest, PlatformSessionNoticesReachTheKeepAlive) {
    // The host is replaced before the reset, so that the keep-alive starts afresh on the platform
    // session.
    HVAudioSetHost(nullptr);  // the platform's session and player
    fw::sys::AudioSession::shared().resetForTesting();
    HVAIAudioBackground::resetForTesting();
    ASSERT_TRUE(HVAIAudioBackgroundAcquire("ai"));
    EXPECT_TRUE(fw::sys::AudioSession::shared().isActive());
    fw::sys::AudioSession::shared().simulateInterruptionBegan();
    runtime->drain();
    EXPECT_FALSE(HVAIAudioBackgroundPlaying());
    fw::sys::AudioSession::shared().simulateInterruptionEnded(true);
    runtime->drain();
    EXPECT_TRUE(HVAIAudioBackgroundPlaying());
    HVAIAudioBackgroundRelease("ai");
    // Releasing the last owner also deactivates the session.
    EXPECT_FALSE(fw::sys::AudioSession::shared().isActive());
}
