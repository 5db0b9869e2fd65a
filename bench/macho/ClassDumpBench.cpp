// Class dump of a large arm64 dylib (about 50 MiB: a few hundred classes and
// a large initialised data blob), linked here with clang-14 and ld64.lld-14:
// the in-memory engine alone, and the whole job (headers, index.json).
#include "App/MachO/bridge/ClassDump.h"
#include "App/MachO/bridge/HVAIClassDumpFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Generates an Objective-C source, compiles and links it once into a temporary folder, and times
// two ways of dumping the result. Large() holds the built image for both benchmarks; they call it
// before their loops, so the build stays out of the timings. One benchmark passes the bytes
// already in memory, the other passes the path and has a folder written. This stub stands in for
// the Objective-C runtime library at link time, so no SDK is needed.
const char* kStub = R"(--- !tapi-tbd
tbd-version: 4
targets: [ arm64-ios ]
install-name: /usr/lib/libobjc.A.dylib
exports:
  - targets: [ arm64-ios ]
    symbols: [ _objc_msgSend, __objc_empty_cache ]
    objc-classes: [ NSObject ]
...
)";

// The folder is deleted with dir, so path names a usable file just as long as the Image lives.
struct Image {
    QTemporaryDir dir;
    QString path;
    QByteArray bytes;
};

Image& Large() {
    static Image image = [] {
        Image i;
        // The source declares its own root class and so includes no headers. The nonzero first
        // element makes blob initialised data: its 50 << 20 = 52428800 bytes take up room in the
        // file, where an all-zero array would be zero-fill.
        std::string source = "@interface NSObject { Class isa; } @end\n"
                             "__attribute__((used)) char blob[50 << 20] = {1};\n";
        for (int c = 0; c < 400; ++c) {
            const std::string n = "BenchClass" + std::to_string(c);
            // Besides _v and run:with:, the property gives each class a synthesised ivar and two
            // accessors for the dump to find.
            source += "@interface " + n + " : NSObject { int _v; }\n@property (nonatomic) int value;\n- (id)run:(int)a with:(double)b;\n@end\n";
            source += "@implementation " + n + "\n- (id)run:(int)a with:(double)b { return 0; }\n@end\n";
        }
        const QString d = i.dir.path();
        QFile m(d + "/a.m");
        m.open(QIODevice::WriteOnly);
        m.write(source.c_str());
        m.close();
        QFile t(d + "/libobjc.tbd");
        t.open(QIODevice::WriteOnly);
        t.write(kStub);
        t.close();
        const std::string dd = d.toStdString();
        const std::string cmd = "clang-14 --target=arm64-apple-ios15.0 -O0 -c " + dd + "/a.m -o " + dd + "/a.o && ld64.lld-14 -arch arm64 "
                                "-platform_version ios 15.0 15.0 -dylib -install_name @rpath/Bench.dylib -o " + dd + "/a.dylib " + dd +
                                "/a.o " + dd + "/libobjc.tbd";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not build the image\n");
        i.path = d + "/a.dylib";
        QFile f(i.path);
        if (f.open(QIODevice::ReadOnly)) i.bytes = f.readAll();
        return i;
    }();
    return image;
}

void BM_EngineBytes(benchmark::State& state) {
    const QByteArray& bytes = Large().bytes;
    for (auto _ : state) {
        char* error = nullptr;
        char* text = hv_classdump_bytes(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), &error);
        benchmark::DoNotOptimize(text);
        // Text and error are both released in every iteration, so the results of many runs do not
        // pile up; the release is part of the measured time.
        hv_classdump_free(text);
        hv_classdump_free(error);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
    state.counters["MiB"] = double(bytes.size()) / 1048576.0;
}

void BM_WholeJob(benchmark::State& state) {
    const QString input = Large().path;
    QTemporaryDir out;
    int n = 0;
    for (auto _ : state) {
        // A new folder name for each run, job0, job1 and so on, means no run meets the output of
        // an earlier one. The removal below happens with the clock paused.
        const QString folder = out.path() + "/job" + QString::number(n++);
        fw::Error error;
        benchmark::DoNotOptimize(HVAIClassDumpFile(input, folder, nullptr, {}, &error));
        state.PauseTiming();
        QDir(folder).removeRecursively();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Large().bytes.size());
}

}  // namespace

BENCHMARK(BM_EngineBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeJob)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
