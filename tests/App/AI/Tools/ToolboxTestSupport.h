/*
 * Builds a small committed project under the test's temporary home and turns the toolbox's
 * callback calls into plain ones that return an Outcome. A test gets a plan from Prepare, passes
 * it to Execute and may then call Undo; Run chains the first two. All of them go through Wait,
 * which blocks until the completion has run or time is up. They share one toolbox, so later steps
 * see what earlier ones did, and the starting commit is the baseline for Status.
 */
#pragma once
// A real tweak project in a real git repository, and a toolbox driven the
// way the run loop drives it (prepare, approve, execute, undo), each step
// waited for on the main queue.
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"
#include "ToolsTestSupport.h"
#include "tests/support/Spin.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <memory>

// With done false the wait timed out, and result and error still hold their defaults.
struct Outcome {
    std::optional<QVariantMap> result;
    fw::Error error;
    bool done = false;
};

inline QString Git(const QString& root, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(root);
    // The -c options must come before the subcommand; they let commit work on a machine with no
    // git identity set.
    p.start("git", QStringList{"-c", "user.name=Test", "-c", "user.email=test@example.com"} + args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

inline void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    // The marker lets a test tell a file that is gone from one that is empty.
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
}

class ToolboxFixture : public FreshHome {
protected:
    void SetUp() override {
        // Must run first: homePath() reads the folder it creates.
        FreshHome::SetUp();
        root_ = homePath() + "/Documents/Demo";
        WriteFile(root_ + "/Tweak.x", "%hook SpringBoard\n- (void)applicationDidFinishLaunching:(id)app {\n    %orig;\n    NSLog(@\"hello\");\n}\n%end\n");
        WriteFile(root_ + "/Makefile", "include $(THEOS)/makefiles/common.mk\nTWEAK_NAME = Demo\nDemo_FILES = Tweak.x\ninclude $(THEOS_MAKE_PATH)/tweak.mk\n");
        WriteFile(root_ + "/Sources/Util.m", "int util(void) {\n    return 1;\n}\n");
        // Naming the branch keeps it independent of the machine's git settings.
        Git(root_, {"init", "-q", "-b", "main"});
        Git(root_, {"add", "-A"});
        Git(root_, {"commit", "-q", "-m", "start"});
        box_ = std::make_shared<hvai::HVAIToolbox>(root_, "project-1", "session-1");
    }
    void TearDown() override {
        box_.reset();
        // The clock and the hook are static, so without these resets they would carry over into
        // the next test.
        hvai::HVAIToolbox::setClockForTesting(nullptr);
        hvai::HVAIToolbox::setTransactionHookForTesting(nullptr);
        FreshHome::TearDown();
    }

    template <class Start>
    Outcome Wait(Start start) {
        // Shared with the completion, so a callback that arrives after the timeout still writes to
        // live memory.
        auto out = std::make_shared<Outcome>();
        start([out](std::optional<QVariantMap> r, fw::Error e) {
            out->result = std::move(r);
            out->error = std::move(e);
            out->done = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return out->done; }, 20000));
        return *out;
    }
    Outcome Prepare(const QString& id, const QString& name, const QVariantMap& args) {
        return Wait([&](hvai::HVAIToolCompletion c) {
            box_->prepare(QVariantMap{{"id", id}, {"name", name}, {"arguments", args}}, c);
        });
    }
    Outcome Execute(const QVariantMap& plan, bool approved = true) {
        return Wait([&](hvai::HVAIToolCompletion c) { box_->execute(plan, approved, c); });
    }
    // Prepare and execute with approval; the plan must come back.
    Outcome Run(const QString& id, const QString& name, const QVariantMap& args) {
        const Outcome p = Prepare(id, name, args);
        EXPECT_TRUE(p.result) << p.error.describe().toStdString();
        // A failed prepare returns its own outcome and nothing is executed.
        if (!p.result) return p;
        return Execute(*p.result);
    }
    Outcome Undo() {
        return Wait([&](hvai::HVAIToolCompletion c) { box_->undo(c); });
    }
    // Porcelain status lines, sorted.
    QStringList Status() {
        QStringList lines = Git(root_, {"status", "--porcelain", "--untracked-files=all"}).split('\n', Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }
    QString At(const QString& rel) const { return root_ + "/" + rel; }

    QString root_;
    std::shared_ptr<hvai::HVAIToolbox> box_;
};
