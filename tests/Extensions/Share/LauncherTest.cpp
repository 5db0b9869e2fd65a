#include "Extensions/Share/HVShareLauncher.h"
#include "ShareFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

const QString kJob = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

template <class Pred>
bool Spin(Pred pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return pred();
}

// An open method that keeps its completion for the test to answer (or
// answers at once when told to).
struct Method {
    std::optional<bool> immediate;
    std::function<void(bool)> held;
    QList<QUrl> urls;
    HVShareLauncher::OpenMethod fn() {
        return [this](const QUrl& url, std::function<void(bool)> done) {
            urls << url;
            if (immediate) done(*immediate);
            else held = done;
        };
    }
};

}  // namespace

TEST(ShareLauncher, AnswersDecideTheRunAndEveryChangeIsObserved) {
    struct Case {
        const char* name;
        std::optional<bool> primary, fallback;
        QString state, reason;
        QStringList attempts;
    } cases[] = {
        {"primary accepts", true, false, "opened", "systemAcceptedURL", {"modernResponder"}},
        {"both decline", false, false, "failed", "bothOpenMethodsDeclined", {"modernResponder", "extensionContext"}},
        {"fallback accepts", false, true, "opened", "systemAcceptedURL", {"modernResponder", "extensionContext"}},
    };
    for (const Case& c : cases) {
        Method primary, fallback;
        primary.immediate = c.primary;
        fallback.immediate = c.fallback;
        auto launcher = HVShareLauncher::create();
        launcher->primary = primary.fn();
        launcher->fallback = fallback.fn();
        QList<QVariantMap> seen;
        launcher->updated = [&](const QVariantMap& s) { seen << s; };
        ASSERT_TRUE(launcher->openIncomingJob(kJob)) << c.name;
        // Decided before any timer ran: a decline starts the fallback at once.
        EXPECT_EQ(launcher->state(), c.state) << c.name;
        EXPECT_EQ(launcher->reason(), c.reason) << c.name;
        EXPECT_EQ(launcher->attempts(), c.attempts) << c.name;
        EXPECT_EQ(primary.urls.value(0).toString(), "holvane://incoming?job=" + kJob);
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen.last()["state"].toString(), c.state);
        EXPECT_EQ(seen.size(), c.attempts.size() + 1) << c.name;  // each attempt, then the end
        // Late timers change nothing.
        QElapsedTimer t;
        t.start();
        launcher->timeout = 0.02;
        Spin([&] { return t.elapsed() > 50; });
        EXPECT_EQ(launcher->state(), c.state) << c.name;
        EXPECT_EQ(launcher->openIncomingJob(kJob), c.state != "opened") << c.name;
    }
}

TEST(ShareLauncher, SilenceStartsTheFallbackThenTimesOut) {
    Method primary, fallback;
    auto launcher = HVShareLauncher::create();
    launcher->timeout = 0.2;
    launcher->primary = primary.fn();
    launcher->fallback = fallback.fn();
    ASSERT_TRUE(launcher->openIncomingJob(kJob));
    EXPECT_FALSE(launcher->openIncomingJob(kJob));  // refused while opening
    EXPECT_EQ(launcher->attempts(), QStringList{"modernResponder"});
    ASSERT_TRUE(Spin([&] { return launcher->fallbackStarted(); }));
    EXPECT_EQ(launcher->attempts(), (QStringList{"modernResponder", "extensionContext"}));
    // The primary one declining now does nothing more: the fallback runs.
    primary.held(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(launcher->state(), "opening");
    ASSERT_TRUE(Spin([&] { return launcher->state() != "opening"; }));
    EXPECT_EQ(launcher->state(), "failed");
    EXPECT_EQ(launcher->reason(), "openCallbackTimeout");
    // A success after the time-out is too late; an answer from another
    // thread is moved to main first.
    std::thread([&] { fallback.held(true); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(launcher->state(), "failed");

    // A new run after a failure starts afresh and a late primary success wins.
    Method slow;
    launcher->primary = slow.fn();
    launcher->timeout = 5;
    ASSERT_TRUE(launcher->openIncomingJob(kJob));
    EXPECT_EQ(launcher->generation(), 2u);
    EXPECT_FALSE(launcher->fallbackStarted());
    slow.held(true);
    EXPECT_EQ(launcher->state(), "opened");
}

TEST(ShareLauncher, RefusesNonUUIDsAndBoundsTheDelays) {
    auto launcher = HVShareLauncher::create();
    EXPECT_FALSE(launcher->openIncomingJob("job-1"));
    EXPECT_EQ(launcher->state(), "idle");
    EXPECT_EQ(launcher->snapshot()["attempts"].toList().size(), 0);
    using P = std::pair<double, double>;
    EXPECT_EQ(HVShareLauncher::delays(3.0), P(0.7, 3.0));
    EXPECT_EQ(HVShareLauncher::delays(0.5), P(0.25, 0.5));
    EXPECT_EQ(HVShareLauncher::delays(100), P(0.7, 10.0));
    EXPECT_EQ(HVShareLauncher::delays(0), P(0.005, 0.01));
    EXPECT_EQ(HVShareLauncher::delays(std::nan("")), P(0.005, 0.01));
}
