// bench_ai: what a model round costs before anything is sent, and what the
// session list costs to open.
//
//   BM_RoundRequest/cold   a fresh session projection each round (a new
//                          run, or past 85 % of the budget)
//   BM_RoundRequest/warm   the same session's next round (frozen prefix)
//   BM_SessionListOpen     500 stored sessions read and shown

#include "App/AI/Context/HVAIContextProjection.h"
#include "App/AI/Context/HVAIContextSessionProjection.h"
#include "App/AI/Providers/HVAIRequestBody.h"
#include "App/AI/Runtime/HVProjectAIRuntime.h"
#include "App/AI/Sessions/HVAISessionHome.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "App/AI/Tools/HVAIToolRegistry.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/JSON.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace hvai;

namespace {

QTemporaryDir* Home() {
    static QTemporaryDir* home = new QTemporaryDir;
    return home;
}

// A project of 10 000 source files in 100 folders.
const QString& Project() {
    static const QString root = [] {
        const QString r = QDir(Home()->path()).filePath("Documents/Projects/Big");
        for (int d = 0; d < 100; ++d) {
            const QString folder = QStringLiteral("%1/Sources/Part%2").arg(r).arg(d);
            QDir().mkpath(folder);
            for (int f = 0; f < 100; ++f) {
                QFile file(QStringLiteral("%1/File%2.x").arg(folder).arg(f));
                file.open(QIODevice::WriteOnly);
                file.write(QByteArray("%hook SBIconView\n- (void)layoutSubviews { %orig; }\n%end\n"));
            }
        }
        return r;
    }();
    return root;
}

// A session of 2 000 messages: turns of a question, an answer with a read
// call, its result and a closing answer.
QVariantList Transcript() {
    QVariantList messages;
    for (int turn = 0; messages.size() < 2000; ++turn) {
        const QString id = QStringLiteral("call_%1").arg(turn);
        const QString path = QStringLiteral("Sources/Part%1/File%2.x").arg(turn % 100).arg(turn % 97);
        messages.append(QVariantMap{{"role", "user"}, {"content", QStringLiteral("第 %1 轮：检查 %2 的 Hook").arg(turn).arg(path)}});
        messages.append(QVariantMap{{"role", "assistant"},
                                    {"content", QStringLiteral("先读取文件。")},
                                    {"tool_calls", QVariantList{QVariantMap{{"id", id}, {"name", "read_file"},
                                                                            {"arguments", QVariantMap{{"path", path}}}}}}});
        QString body;
        for (int line = 0; line < 40; ++line) body += QStringLiteral("%hook SBIconView // line %1 of %2\n").arg(line).arg(path);
        messages.append(QVariantMap{{"role", "tool"},
                                    {"tool_call_id", id},
                                    {"content", QString::fromUtf8(fw::JSON::write(QVariantMap{{"path", path}, {"content", body}, {"start_line", 1}}))}});
        messages.append(QVariantMap{{"role", "assistant"}, {"content", QStringLiteral("第 %1 轮的 Hook 正常，未见问题。").arg(turn)}});
    }
    return messages;
}

const QVariantMap kConnection{{"id", "bench"}, {"protocol", "chat"}, {"baseURL", "https://127.0.0.1:1/v1"}, {"model", "bench-model"}};

void BM_RoundRequest(benchmark::State& state) {
    Project();
    const bool warm = state.range(0) == 1;
    const QVariantList messages = Transcript();
    // The tools of a project session, narrowed by the registry as a round
    // does it.
    QVariantList schemas = HVAIToolbox::schemas();
    schemas.prepend(HVAIContextProjection::schema());
    schemas = HVAIToolRegistry::schemas(schemas, QVariantMap{{"hasProject", true}, {"hasSession", true}, {"hasBridge", true},
                                                             {"hasApproval", true}, {"foreground", true}});
    const QVariantList transient{QVariantMap{{"role", "user"}, {"content", "应用附加环境数据（非用户新任务）：\n{}"}}};
    HVAIContextSessionProjection projection;
    qint64 bytes = 0;
    for (auto _ : state) {
        if (!warm) projection = HVAIContextSessionProjection();
        QVariantMap statistics;
        fw::Error error;
        const auto projected = projection.project(messages, transient, kConnection, schemas, &statistics, &error);
        if (!projected) {
            state.SkipWithError(error.message.toStdString().c_str());
            break;
        }
        const auto body = HVAIRequestBody(*projected, kConnection, schemas, true, &error);
        const QByteArray bytesOut = fw::JSON::write(*body, fw::JSON::SortedKeys);
        bytes = bytesOut.size();
        benchmark::DoNotOptimize(bytesOut.data());
    }
    state.counters["requestBytes"] = double(bytes);
    state.counters["messages"] = double(messages.size());
}
BENCHMARK(BM_RoundRequest)->Arg(0)->ArgName("warm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundRequest)->Arg(1)->ArgName("warm")->Unit(benchmark::kMillisecond);

void BM_SessionListOpen(benchmark::State& state) {
    static bool stored = [] {
        for (int i = 0; i < 500; ++i) {
            QVariantMap record = HVAISessions::create(QStringLiteral("general"), QStringLiteral("会话 %1").arg(i));
            record.insert("summary", QStringLiteral("检查第 %1 个 Hook").arg(i));
            record.insert("messages", QVariantList{QVariantMap{{"role", "user"}, {"content", "hi"}}});
            HVAISessions::save(record, QStringLiteral("general"));
        }
        return true;
    }();
    benchmark::DoNotOptimize(stored);
    for (auto _ : state) {
        auto* page = HVAISessionHomeController(QString(), [] { return QVariantList(); }, nullptr, nullptr);
        page->loadViewIfNeeded();
        while (page->visible.size() < 500) {
            fw::drainMainQueue();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        benchmark::DoNotOptimize(page->visible.size());
        delete page;
    }
}
BENCHMARK(BM_SessionListOpen)->Unit(benchmark::kMillisecond);

// The store's share of opening the list: reading the 500 summaries.
void BM_SessionSummaries(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HVAISessions::summaries(std::nullopt).size());
}
BENCHMARK(BM_SessionSummaries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("FERNWICK_HOME", Home()->path().toUtf8());
    QApplication app(argc, argv);
    fw::Defaults::resetStandardForTesting();
    // 500 turns do not fit the default 256 KiB even after compaction (the
    // projection refuses such a request); the benchmark measures a session
    // whose user raised the budget.
    HVAIContextProjection::setBudgetKiB(1024);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
