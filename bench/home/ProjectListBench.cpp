// Run: bin/bench_project_list [--benchmark_min_time=...]
//
// Layout: 200 projects in Documents/Projects; 8 of them hold 20 000 files
// (100 folders of 200), the others 12 files each.
//
// Benchmarks:
//  - ScanFirst: a reload with an empty tree-state cache (every tree walked,
//    as every reload did before the cache): wall time until the list is
//    applied; counter main_ms = main-thread time spent (the reload call and
//    applying the result).
//  - ScanCached: the same reload when no tree changed.
//  - ScanOneChanged: cached, after a file was added to one large project.
//  - ShowCachedPage: a new list page (as pushing "全部项目" makes one):
//    main-thread time until its rows are filled from the last result,
//    before its own scan returns.

#include "App/Home/TessaryHome.h"
#include "App/Home/TessaryProjectScan.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Files.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kProjects = 200;
constexpr int kLarge = 8;

void touch(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)::write(fd, "x\n", 2);
        ::close(fd);
    }
}

struct Corpus {
    QTemporaryDir home;
    QString projects;
    Corpus() {
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        projects = home.path() + "/Documents/Projects";
        for (int p = 0; p < kProjects; ++p) {
            const QString root = projects + QString("/Project-%1").arg(p, 3, 10, QChar('0'));
            QDir().mkpath(root);
            touch(root + "/Quillfold.json");
            if (p < kLarge) {
                for (int d = 0; d < 100; ++d) {
                    const QString dir = root + QString("/src/d%1").arg(d);
                    QDir().mkpath(dir);
                    for (int f = 0; f < 200; ++f) touch(dir + QString("/f%1.m").arg(f));
                }
            } else {
                for (int f = 0; f < 11; ++f) touch(root + QString("/f%1.m").arg(f));
            }
        }
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

struct Timing {
    double wallMs = 0;
    double mainMs = 0;
};

// One reload of the page: wall time until applied, main-thread time used.
Timing reload(TessaryHome* page) {
    bool done = false;
    double applyMs = 0;
    QElapsedTimer apply;
    page->onReloaded = [&] { done = true; };
    QElapsedTimer wall;
    wall.start();
    QElapsedTimer call;
    call.start();
    page->reloadProjects();
    double mainMs = double(call.nsecsElapsed()) / 1e6;
    while (!done) {
        apply.start();
        const int ran = fw::drainMainQueue();
        if (ran > 0) applyMs += double(apply.nsecsElapsed()) / 1e6;
        if (!done) QThread::usleep(200);
    }
    return {double(wall.nsecsElapsed()) / 1e6, mainMs + applyMs};
}

TessaryHome* page() {
    static TessaryHome* p = [] {
        corpus();
        auto* home = new TessaryHome(fw::ui::TableStyle::InsetGrouped);
        home->allProjects = true;
        home->loadViewIfNeeded();
        return home;
    }();
    return p;
}

void report(benchmark::State& state, double wall, double main, int n) {
    state.counters["wall_ms"] = wall / n;
    state.counters["main_ms"] = main / n;
}

void ScanFirst(benchmark::State& state) {
    TessaryHome* home = page();
    double wall = 0, main = 0;
    int n = 0;
    for (auto _ : state) {
        fwk::TessaryResetScanCacheForTesting();
        const Timing t = reload(home);
        wall += t.wallMs;
        main += t.mainMs;
        ++n;
    }
    if (home->recent.size() != kProjects) state.SkipWithError("not every project was listed");
    report(state, wall, main, n);
}

void ScanCached(benchmark::State& state) {
    TessaryHome* home = page();
    reload(home);
    const quint64 walks = fwk::TessaryScanWalkCount();
    double wall = 0, main = 0;
    int n = 0;
    for (auto _ : state) {
        const Timing t = reload(home);
        wall += t.wallMs;
        main += t.mainMs;
        ++n;
    }
    if (fwk::TessaryScanWalkCount() != walks) state.SkipWithError("a cached reload walked a tree");
    report(state, wall, main, n);
}

void ScanOneChanged(benchmark::State& state) {
    TessaryHome* home = page();
    reload(home);
    double wall = 0, main = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        touch(corpus().projects + QString("/Project-000/src/d0/new%1.m").arg(n));
        state.ResumeTiming();
        const Timing t = reload(home);
        wall += t.wallMs;
        main += t.mainMs;
        ++n;
    }
    report(state, wall, main, n);
}

void ShowCachedPage(benchmark::State& state) {
    reload(page());
    double main = 0;
    int n = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        auto* fresh = new TessaryHome(fw::ui::TableStyle::InsetGrouped);
        fresh->allProjects = true;
        fresh->loadViewIfNeeded();
        const bool filled = fresh->recent.size() == kProjects && fresh->tableView()->numberOfRows(0) == kProjects;
        main += double(t.nsecsElapsed()) / 1e6;
        ++n;
        state.PauseTiming();
        if (!filled) state.SkipWithError("the page did not show the last result at once");
        delete fresh;
        fw::drainMainQueue();
        state.ResumeTiming();
    }
    state.counters["main_ms"] = main / n;
}

}  // namespace

BENCHMARK(ScanFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ScanCached)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(ScanOneChanged)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ShowCachedPage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
