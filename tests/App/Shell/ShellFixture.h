/*
 * Gives the shell's background tests a clean set of services on top of fakes. SetUp points the app
 * at a temporary home, installs the hand-driven runtime and an audio host that plays nothing, and
 * then resets the shared services. TearDown resets those services before it takes the fakes away.
 * Tests steer failures through the fakes' public fields and read the coordinator's diagnostic
 * events by name.
 */
#pragma once

#include "App/Shell/HVAIAudioBackground.h"
#include "App/Shell/HVAIBackgroundCoordinator.h"
#include "App/Shell/HVAINotifications.h"
#include "App/Shell/HVScreenAwake.h"
#include "App/Shell/ShellSupport.h"
#include "FakeRuntime.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

// An audio host whose session and player can be told to fail.
class FakeAudioHost final : public HVAudioHost {
public:
    bool failCategory = false;
    bool failPlay = false;
    int players = 0;
    bool active = false;

    class Player final : public HVAudioPlayer {
    public:
        explicit Player(FakeAudioHost* h) : host(h) {}
        void setDelegate(Delegate d) override { delegate = std::move(d); }
        void setNumberOfLoops(int l) override { loops = l; }
        void setVolume(float v) override { volume = v; }
        bool prepareToPlay() override { return true; }
        // The host's flag is read at each call, so a test can make a later play fail on a player
        // that already exists.
        bool play() override { playing = !host->failPlay; return playing; }
        void pause() override { playing = false; }
        void stop() override { playing = false; }
        bool isPlaying() const override { return playing; }
        FakeAudioHost* host;
        Delegate delegate;
        int loops = 0;
        float volume = 1;
        bool playing = false;
    };

    bool setPlaybackCategory(fw::Error* e) override {
        // The error is filled in only when the caller passed a place for it. The false return
        // reports the failure either way.
        if (failCategory && e) *e = fw::Error(QStringLiteral("AVAudioSessionErrorDomain"), 561017449, QStringLiteral("busy"));
        return !failCategory;
    }
    bool activateSession(fw::Error*) override { active = true; return true; }
    void deactivateSession() override { active = false; }
    std::unique_ptr<HVAudioPlayer> makePlayer(const QByteArray& data, fw::Error*, bool* hasError) override {
        *hasError = false;
        lastClipSize = data.size();
        ++players;
        auto p = std::make_unique<Player>(this);
        // The caller owns the player. This plain pointer lets a test reach the newest one and is
        // valid only as long as that owner keeps it.
        last = p.get();
        return p;
    }
    Player* last = nullptr;
    qsizetype lastClipSize = 0;
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
        // own home directory.
        ASSERT_TRUE(home.isValid());
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        ShellResetDefaultsForTesting();
        runtime = std::make_shared<FakeRuntime>();
        // The fakes go in before the services are reset below, so anything a reset touches meets
        // the fakes and not the platform.
        SetShellRuntime(runtime);
        audio = std::make_shared<FakeAudioHost>();
        HVAudioSetHost(audio);
        HVBackgroundSetScheduler(nullptr);
        HVAIBackgroundCoordinator::resetForTesting();
        HVAIAudioBackground::resetForTesting();
        HVScreenAwake::resetForTesting();
        HVAILiveResetForTesting();
    }
    void TearDown() override {
        // The services are reset while the fake host and runtime are still installed, so their
        // cleanup does not reach the real ones.
        HVAIBackgroundCoordinator::resetForTesting();
        HVAIAudioBackground::resetForTesting();
        HVScreenAwake::resetForTesting();
        HVAudioSetHost(nullptr);
        SetShellRuntime(nullptr);
        ShellResetDefaultsForTesting();
        qunsetenv("FERNWICK_HOME");
    }
    // Reduces the coordinator's diagnostic records to their event names, in the order they are
    // kept, so a test can compare a whole sequence.
    QStringList events() const {
        QStringList names;
        for (const QVariant& r : HVAIBackgroundCoordinator::shared().diagnosticEvents())
            names << r.toMap().value(QStringLiteral("event")).toString();
        return names;
    }

    QTemporaryDir home;
    std::shared_ptr<FakeRuntime> runtime;
    std::shared_ptr<FakeAudioHost> audio;
};
