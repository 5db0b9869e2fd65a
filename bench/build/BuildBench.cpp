// bench_build: builds the bundle's SampleMultiObjectiveC in process, then
// runs the very same compile and link commands as separate clang-14 -cc1 and
// ld64.lld-14 processes, and reports both as a ratio; then compares a build
// served by the object cache with a cold one. Run from build/<dir>/bin:
//   bin/bench_build [--rounds N]
#include "bench/build/BenchSupport.h"
#include "App/Build/CompilerController.h"
#include "App/Build/BuildFiles.h"
#include "Platform/Foundation/AppPaths.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/Records.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace fw::build;

namespace {

// Set in main before anything builds. It names a copy in the temporary home, so no build touches
// the bundle's own project.
QString gProject;
QString gScratch;
// Grows through the whole run and is never reset, so the ratio rounds and the registered
// benchmarks cannot be handed the same cache folder twice.
int gCaches = 0;

QString buildOnce(const QString& cache) { return fwbench::BuildProject(gProject, cache); }

QString freshCache() { return gScratch + QStringLiteral("/cache-%1").arg(++gCaches); }

// The record's compile and link commands, run as processes of the system tools.
bool runAsProcesses(const QString& record) {
    const QVariantList commands = fw::Arr(ReadJSONObjectFile(record + "/report.json"), "commands");
    for (const QVariant& c : commands) {
        const QVariantMap m = fw::Dict(c);
        const QString stage = fw::Str(m, "stage");
        // Other recorded stages are skipped, so the measured time covers compile and link alone.
        if (stage != "compile" && stage != "link") continue;
        // Splits at every single space and knows no quoting, so a recorded argument must not
        // contain a space itself.
        QStringList args = fw::Str(m, "command").split(' ');
        // takeFirst also removes the tool name, leaving only the arguments in args. The name
        // "clang" selects clang-14 and any other name the linker.
        const QString program = args.takeFirst() == "clang" ? "clang-14" : "ld64.lld-14";
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        // waitForFinished is also false when the program could not start or runs past 120 seconds.
        // Since the channels are merged, readAll then holds the error output too.
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAll().constData());
            return false;
        }
    }
    return true;
}

// Takes a copy, so the caller's samples keep their order. An even count yields the upper middle
// value: four samples give index 2, the third smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_InProcessBuild(benchmark::State& state) {
    for (auto _ : state)
        if (buildOnce(freshCache()).isEmpty()) state.SkipWithError("build failed");
}

void BM_SeparateProcesses(benchmark::State& state) {
    // Built once ahead of the loop, so only the replayed commands are timed.
    const QString record = buildOnce(freshCache());
    for (auto _ : state)
        if (!runAsProcesses(record)) state.SkipWithError("process build failed");
}

void BM_CachedBuild(benchmark::State& state) {
    const QString cache = freshCache();
    // Fills the cache before timing starts; each timed build then runs against a cache that has
    // already seen this project.
    buildOnce(cache);
    for (auto _ : state)
        if (buildOnce(cache).isEmpty()) state.SkipWithError("build failed");
}

}  // namespace

BENCHMARK(BM_InProcessBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed here because the work happens in child processes, whose CPU time is not part
// of this process's own.
BENCHMARK(BM_SeparateProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // Declared first so that it is destroyed last: its destructor deletes the folder holding the
    // project copy and all caches.
    QTemporaryDir home;
    qputenv("FERNWICK_HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    fwbench::UseBundleBesideProgram();
    gScratch = home.path() + "/scratch";
    gProject = home.path() + "/SampleMultiObjectiveC";
    QProcess cp;
    cp.start("cp", {"-R", fw::AppPaths::bundleRoot() + "/SampleMultiObjectiveC", gProject});
    cp.waitForFinished();
    WriteFileAtomically(gProject + "/Quillfold.json", R"({"name":"Multi","package":false})");

    // The ratios, measured in this one run with the same commands.
    int rounds = 5;
    // The bound i + 1 < argc guarantees a value after the flag. "--rounds 0" or a non-number gives
    // 0 from atoi and is raised to 1, so median always has a sample.
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--rounds") rounds = std::max(1, atoi(argv[i + 1]));
    if (buildOnce(freshCache()).isEmpty()) {  // warm-up: SDK unpacked, frameworks loaded
        fprintf(stderr, "warm-up build failed\n");
        return 1;
    }
    std::vector<double> inProcess, processes, cold, cached;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        const QString record = buildOnce(freshCache());
        inProcess.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        if (!runAsProcesses(record)) return 1;
        processes.push_back(double(t.nsecsElapsed()) / 1e6);
        // Both builds below share this cache: the first finds it empty, the second finds what the
        // first stored.
        const QString cache = freshCache();
        t.restart();
        buildOnce(cache);
        cold.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        buildOnce(cache);
        cached.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    printf("SampleMultiObjectiveC, median of %d rounds\n", rounds);
    printf("  in-process build          %8.1f ms\n", median(inProcess));
    printf("  separate cc1/ld processes %8.1f ms  (compile+link commands only)\n", median(processes));
    // A ratio of two medians, not the median of per-round ratios.
    printf("  ratio in-process/processes %7.2f  (target <= 0.6)\n", median(inProcess) / median(processes));
    printf("  cold build                %8.1f ms\n", median(cold));
    printf("  cached second build       %8.1f ms\n", median(cached));
    printf("  ratio cached/cold          %7.2f  (target <= 0.3)\n", median(cached) / median(cold));
    fflush(stdout);

    // Comes after the table, when gProject and gScratch are set, as the registered benchmarks need
    // both.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
