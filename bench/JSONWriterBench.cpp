// Our JSON writer (Apple serialiser bytes) against QJsonDocument on a record
// shaped like a chat request body: nested messages with mixed text, numbers
// and flags. Both write compact JSON.
#include "Platform/Foundation/JSON.h"

#include <QJsonDocument>
#include <QVariantList>
#include <QVariantMap>

#include <benchmark/benchmark.h>

namespace {

// The argument sets how many messages the record holds, and the fields vary with the index:
// message 0 is a user message with score 0.1 and final true, message 1 an assistant message with
// score 0.35 and final false.
QVariantMap sampleRecord(int messages) {
    QVariantList list;
    for (int i = 0; i < messages; ++i) {
        list.append(QVariantMap{
            {"role", i % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
            {"content", QStringLiteral("请读取 src/Tweak.x 并修复第 %1 行的编译错误 — \"quoted\" and path/with/slashes").arg(i)},
            {"index", i},
            {"score", 0.25 * i + 0.1},
            {"final", i % 3 == 0},
            {"tool_calls", QVariantList{QVariantMap{{"id", QStringLiteral("call_%1").arg(i)},
                                                    {"arguments", QStringLiteral("{\"path\":\"Makefile\"}")}}}},
        });
    }
    return QVariantMap{{"model", QStringLiteral("gpt-test")}, {"stream", true}, {"messages", list},
                       {"max_tokens", 4096}, {"temperature", 0.2}};
}

// The record is built before the loop, so only the writing is timed. Throughput uses the bytes
// this writer really produced, summed over the iterations.
void BM_fwJSONWrite(benchmark::State& state) {
    const QVariantMap record = sampleRecord(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        QByteArray out = fw::JSON::write(record, fw::JSON::SortedKeys);
        bytes += size_t(out.size());
        // Keeps the compiler from dropping a result nobody reads.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_QJsonDocumentWrite(benchmark::State& state) {
    const QVariantMap record = sampleRecord(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        // The conversion is part of the cost: callers hold QVariant records.
        QByteArray out = QJsonDocument::fromVariant(record).toJson(QJsonDocument::Compact);
        bytes += size_t(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

// Both read benchmarks parse text written by fw::JSON::write, so they get the same input and their
// byte rates compare directly.
void BM_fwJSONRead(benchmark::State& state) {
    const QByteArray data = fw::JSON::write(sampleRecord(int(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(fw::JSON::read(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}

void BM_QJsonDocumentRead(benchmark::State& state) {
    const QByteArray data = fw::JSON::write(sampleRecord(int(state.range(0))));
    // toVariant is timed too, mirroring the fromVariant step in the write benchmark.
    for (auto _ : state) benchmark::DoNotOptimize(QJsonDocument::fromJson(data).toVariant());
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}

}  // namespace

// Each Arg becomes state.range(0), the message count: one run with 10 messages and one with 200.
BENCHMARK(BM_fwJSONWrite)->Arg(10)->Arg(200);
BENCHMARK(BM_QJsonDocumentWrite)->Arg(10)->Arg(200);
BENCHMARK(BM_fwJSONRead)->Arg(10)->Arg(200);
BENCHMARK(BM_QJsonDocumentRead)->Arg(10)->Arg(200);

BENCHMARK_MAIN();
