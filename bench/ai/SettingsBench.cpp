// bench_ai_settings: the usage store and attachment resolution at scale.
//
//   BM_UsageRecordRounds   1 000 more model rounds recorded (begin, one
//                          usage report, finish) into a store that already
//                          holds 100 000 records; events are synced to the
//                          store's journal (one fdatasync for all the events
//                          queued meanwhile), and the record files are
//                          brought up to date in batches with one file-system
//                          sync (included: waitForIdle ends with it)
//   BM_UsageTotals         reading the 100 000 records back and totalling
//                          them (the usage page's read; the first read
//                          parses every file, later ones only those changed)
//   BM_ResolveAttachments  50 local copies of 2 MiB each (100 MiB) checked
//                          and turned into one request's items

#include "App/AI/Attachments/HVAIAttachments.h"
#include "App/AI/Settings/HVAIUsage.h"
#include "App/AI/Settings/HVAIUsageStore.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UUID.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace hvai;

namespace {

constexpr int kRounds = 100000;
constexpr int kInserted = 1000;

QTemporaryDir& Home() {
    static QTemporaryDir home;
    return home;
}

// 100 000 finished records, written straight into the folder (through the
// store they would take most of an hour of fsyncs).
HVAIUsageStore& FilledStore() {
    static HVAIUsageStore store(QDir(Home().path()).filePath("usage-filled"));
    static bool filled = false;
    if (!filled) {
        QDir().mkpath(store.directory());
        for (int i = 0; i < kRounds; ++i) {
            const QString id = fw::UUID::string();
            const QVariantMap record{{"id", id}, {"project", "P"}, {"session", QStringLiteral("S%1").arg(i % 200)},
                                     {"wire", "chat"}, {"startedAt", 1.7e9 + i}, {"finishedAt", 1.7e9 + i + 1},
                                     {"status", "completed"}, {"connection_id", "C1"}, {"connection_model", "m"},
                                     {"counts", QVariantMap{{"input", 1000 + i % 500}, {"output", 100}, {"cachedInput", 400}}}};
            QFile f(store.file(id));
            if (f.open(QIODevice::WriteOnly)) f.write(fw::JSON::write(record));
        }
        filled = true;
    }
    return store;
}

void BM_UsageRecordRounds(benchmark::State& state) {
    HVAIUsageStore& store = FilledStore();
    const QVariantMap connection{{"id", "C1"}, {"model", "m"}};
    for (auto _ : state) {
        for (int i = 0; i < kInserted; ++i) {
            const QString id = fw::UUID::string();
            store.begin(id, "P", "S", connection, "chat");
            store.update(id, QVariantMap{{"prompt_tokens", 1000}, {"completion_tokens", 100}});
            store.finish(id, "completed");
        }
        store.waitForIdle();
    }
    state.SetItemsProcessed(state.iterations() * kInserted);
}
BENCHMARK(BM_UsageRecordRounds)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UsageTotals(benchmark::State& state) {
    HVAIUsageStore& store = FilledStore();
    for (auto _ : state) {
        QVariantList records;
        store.read([&](const QVariantList& r, const std::optional<QString>&) { records = r; });
        store.waitForIdle();
        const QVariantMap totals = HVAIUsageTotals(records);
        benchmark::DoNotOptimize(totals);
        if (totals.value("requests").toInt() < kRounds) state.SkipWithError("records lost");
    }
}
BENCHMARK(BM_UsageTotals)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ResolveAttachments(benchmark::State& state) {
    QVariantList manifest;
    for (int i = 0; i < 50; ++i) {
        QByteArray text(2 * 1024 * 1024, 'a' + i % 26);
        for (qsizetype at = 80; at < text.size(); at += 81) text[at] = '\n';
        const auto record = Stage(text, QStringLiteral("part%1.txt").arg(i), "bench");
        if (!record) return state.SkipWithError("staging failed");
        manifest.append(*record);
    }
    for (auto _ : state) {
        fw::Error error;
        const auto resolved = HVAIResolveAttachments(manifest, &error);
        if (!resolved) state.SkipWithError(error.message.toUtf8().constData());
        benchmark::DoNotOptimize(resolved);
    }
    state.SetBytesProcessed(state.iterations() * 50 * 2 * 1024 * 1024);
}
BENCHMARK(BM_ResolveAttachments)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("FERNWICK_HOME", Home().path().toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
