// The storage scan of a container holding 200 projects, ten of which carry
// a tree of 20 000 files: the whole scan as the page and the agent run it,
// and the measurement of one large project alone.
//   bin/bench_home --benchmark_min_time=1

#include "App/Home/FWKStorage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Container {
    QTemporaryDir dir;
    QString documents, library, temporary;
    // Counts source files only, not manifests: 10 projects of 20000 and 190 of 40 give 207600.
    quint64 files = 0;

    Container() {
        documents = dir.filePath("Documents");
        library = dir.filePath("Library");
        temporary = dir.filePath("tmp");
        QDir().mkpath(library + "/Caches");
        QDir().mkpath(temporary);
        const QByteArray source = QByteArray("%hook SpringBoard\n- (void)applicationDidFinishLaunching:(id)a { %orig; }\n%end\n");
        for (int p = 0; p < 200; ++p) {
            const QString root = QString("%1/Projects/Project%2").arg(documents).arg(p);
            // True for p = 0, 20, up to 180, which makes ten large projects spread among the small
            // ones.
            const int count = p % 20 == 0 ? 20000 : 40;
            for (int i = 0; i < count; ++i) {
                const QString folder = QString("%1/Sources/d%2").arg(root).arg(i / 200);
                // A new folder starts at every 200th file, so a large project gets d0 to d99 and a
                // small one only d0. This also creates the project root, which the manifest
                // written after the loop relies on.
                if (i % 200 == 0) QDir().mkpath(folder);
                QFile f(QString("%1/f%2.xm").arg(folder).arg(i));
                f.open(QIODevice::WriteOnly);
                f.write(source);
                ++files;
            }
            QFile manifest(root + "/Quillfold.json");
            manifest.open(QIODevice::WriteOnly);
            manifest.write("{\"name\":\"Project\"}");
        }
    }
};

Container& container() {
    // Built on first use and shared by both benchmarks. They call it before their loops, so
    // creating the files is not timed.
    static auto* c = new Container();
    return *c;
}

void BM_StorageScan200Projects(benchmark::State& state) {
    Container& c = container();
    for (auto _ : state) {
        const QVariantMap summary = FWKStorageScan(c.documents, c.library, c.temporary, QString());
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(summary);
    }
    state.counters["files"] = double(c.files);
    // The value is files per iteration; the flag multiplies it by the iteration count and divides
    // by the elapsed time.
    state.counters["files/s"] = benchmark::Counter(double(c.files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StorageScan200Projects)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureOneLargeProject(benchmark::State& state) {
    Container& c = container();
    // Project0 is one of the large ones, since 0 % 20 is 0; the fixed 20000 below must match its
    // count in Container.
    const QString root = c.documents + "/Projects/Project0";
    for (auto _ : state) benchmark::DoNotOptimize(Measure(root));
    state.counters["files"] = 20000;
}
BENCHMARK(BM_MeasureOneLargeProject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
