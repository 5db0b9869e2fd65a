// bench_chat: the conversation screen as it grows.
//
//   BM_ChatOpenSession/2000  a stored session of 2 000 messages (markdown,
//                            code, tables, tool calls) loaded and shown
//   BM_ChatStreamAnswer      a 50 000-character answer arriving in 10-byte
//                            text events, the rows refreshed every 10
//                            events (a refresh per 100 bytes, more often
//                            than the 0.1 s render timer allows); counters
//                            give the main-thread time per chunk and in all,
//                            the worst chunk and the chunks over 4 ms
#include "App/AI/Chat/HVAIChat.h"
#include "App/AI/Sessions/HVAISessions.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"
#include "Platform/UIKit/ViewController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>

#include <benchmark/benchmark.h>

using namespace hvai;

namespace {

// The object is never deleted, so its path stays valid even during static destruction at exit.
QTemporaryDir* Home() {
    static QTemporaryDir* home = new QTemporaryDir;
    return home;
}

// Runs main-queue work and Qt events by turns until done() holds. It gives up after 20000 passes
// and returns the same way in both cases, so a caller that depends on the condition has to test it
// again.
void Pump(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
        fw::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// Each pass adds four messages and one process record, so count is rounded up to a multiple of
// four: 2000 gives 500 turns, and 5 would give 8 messages.
QString StoredSession(int count) {
    QVariantMap record = HVAISessions::create("general", "bench");
    QVariantList messages, records;
    for (int i = 0; i < count; i += 4) {
        // All ids of a turn derive from this one. For i = 4 they are u4 for the question, au4 for
        // the calling answer, cu4 for the tool call and bu4 for the closing answer.
        const QString u = QStringLiteral("u%1").arg(i);
        messages << QVariantMap{{"role", "user"}, {"content", QStringLiteral("第 %1 个问题：为什么 hook 没有生效？").arg(i)}, {"messageID", u},
                                {"timestamp", 1766100000.0 + i}};
        messages << QVariantMap{{"role", "assistant"}, {"content", ""}, {"messageID", "a" + u}, {"timestamp", 1766100001.0 + i},
                                {"tool_calls", QVariantList{QVariantMap{{"id", "c" + u}}}}};
        messages << QVariantMap{{"role", "tool"}, {"tool_call_id", "c" + u}, {"content", "{}"}};
        // arg() replaces just the numbered marker %1; %orig, %hook and %end have no digit after
        // the percent sign and pass through unchanged.
        messages << QVariantMap{{"role", "assistant"}, {"messageID", "b" + u}, {"timestamp", 1766100002.0 + i},
                                {"content", QStringLiteral("## 原因\n\n`%orig` 的位置不对，**Tweak.x:12** 需要调整：\n\n```objc\n%hook SpringBoard\n- (void)x {\n    %orig;\n}\n%end\n```\n\n"
                                                           "| 文件 | 行 |\n|---|---|\n| Tweak.x | 12 |\n\nThat is all for round %1.").arg(i)}};
        // The record is tied to the transcript by two ids: the tool call's id and the id of the
        // assistant message that made the call. Change them together with the messages above.
        records << QVariantMap{{"id", "c" + u}, {"name", "read_file"}, {"status", "completed"}, {"duration", 0.3},
                               {"arguments", QVariantMap{{"path", "Tweak.x"}}}, {"assistantMessageID", "a" + u}};
    }
    record["messages"] = messages;
    record["processRecords"] = records;
    HVAISessions::save(record, "general");
    return fw::Str(record, "id");
}

// Opens a stored session on construction and tears the chat down on destruction. A Screen made
// inside a benchmark loop therefore adds both to the timed iteration.
struct Screen {
    fw::ui::Ref<HVAIChat> chat;
    explicit Screen(const QString& id) {
        // The callback given to the runtime answers at once with an error, so it never contacts a
        // model.
        auto runtime = HVAICreateRuntime(QString(), "general", [](const QString&, const QVariantMap&, auto done) {
            done(std::nullopt, fw::Error("bench", 1, "none"));
        });
        chat = static_cast<HVAIChat*>(HVAIConfigureChat(HVAIChatController(QString(), "general", runtime, {}),
                                                        QVariantMap{{"id", id}}, true, {}));
        chat->view()->resize(800, 900);
        chat->view()->show();
        // Loading is asynchronous, so the queues are pumped until the rows are there; an empty
        // display counts as not ready even when isLoading() is false.
        Pump([&] { return !chat->isLoading() && !chat->displayed().isEmpty(); });
        chat->renderNow();
    }
    ~Screen() {
        // The next open makes a new chat rather than finding this one.
        delete chat.get();
        // Deferred deletions normally wait for an event loop to run. Flushing them here keeps
        // objects of this screen from lingering into the next iteration.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

void BM_ChatOpenSession(benchmark::State& state) {
    const QString id = StoredSession(int(state.range(0)));
    for (auto _ : state) {
        Screen screen(id);
        benchmark::DoNotOptimize(screen.chat->displayed().size());
        state.counters["rows"] = double(screen.chat->displayed().size());
        state.counters["cells"] = screen.chat->table()->cellsCreated();
    }
}
BENCHMARK(BM_ChatOpenSession)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The iteration's own time also covers opening the session and building the text; the figures for
// streaming are in the counters, which are measured around the event loop alone.
void BM_ChatStreamAnswer(benchmark::State& state) {
    const QString id = StoredSession(40);
    for (auto _ : state) {
        Screen screen(id);
        HVAIChat* chat = screen.chat;
        chat->setRunningForMeasurement(true);
        chat->handleEvent({{"type", "assistant_start"}, {"messageID", "live"}, {"timestamp", 1766200000.0}});
        QString text;
        for (int i = 0; i < 5000; ++i) {
            QString chunk = QStringLiteral("%1").arg(i % 10) + QStringLiteral("第行 text!");
            if (i % 80 == 79) chunk = QStringLiteral("\n\n段落结束。\n");
            // Later conditions override earlier ones. A code fence opens at i = 200, 600 and so on
            // and closes 60 chunks later, so each opened fence is closed; the paragraph end at i =
            // 239 falls inside the first one.
            if (i % 400 == 200) chunk = QStringLiteral("\n```c\nint\n");
            if (i % 400 == 260) chunk = QStringLiteral("\n```\n\n");
            text += chunk.left(10);
        }
        double mainMs = 0, worstMs = 0;
        int over4 = 0;
        QElapsedTimer total;
        total.start();
        for (int i = 0; i < 5000; ++i) {
            QElapsedTimer t;
            t.start();
            // Events cut the text every 10 characters without regard to the chunks above, so
            // markup can arrive split. The first opening fence starts at character 1798: event 179
            // carries its first backtick and event 180 the other two.
            chat->handleEvent({{"type", "text"}, {"text", text.mid(i * 10, 10)}});
            double ms = t.nsecsElapsed() / 1e6;
            // Every tenth event also pays for a refresh, so 500 of the 5000 samples hold the
            // rebuild and the main-queue work on top of their own event.
            if (i % 10 == 9) {
                QElapsedTimer r;
                r.start();
                chat->rebuildDisplay();
                ms += r.nsecsElapsed() / 1e6;
                QElapsedTimer w;
                w.start();
                // Waits for the row preparation before the main queue is drained, so that whatever
                // it posted there is run and timed in this sample instead of a later one.
                AIMarkdownQueue().sync([] {});
                const double waited = w.nsecsElapsed() / 1e6;  // row preparation: not the main thread's work
                QElapsedTimer m;
                m.start();
                fw::drainMainQueue();
                ms += m.nsecsElapsed() / 1e6;
                (void)waited;
            }
            mainMs += ms;
            worstMs = std::max(worstMs, ms);
            if (ms > 4) ++over4;
        }
        // The refreshes are spread over all events here: 1000 ms in total gives 0.2 ms per chunk.
        // The worst-chunk counter shows the peaks this average hides.
        state.counters["main_ms_per_chunk"] = mainMs / 5000;
        state.counters["main_ms_worst_chunk"] = worstMs;
        state.counters["main_ms_total"] = mainMs;
        state.counters["chunks_over_4ms"] = over4;
        // Unlike the main_ms counters, this includes the time spent waiting for the markdown
        // queue.
        state.counters["wall_ms_total"] = total.nsecsElapsed() / 1e6;
        chat->setRunningForMeasurement(false);
    }
}
BENCHMARK(BM_ChatStreamAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    qputenv("FERNWICK_HOME", Home()->path().toUtf8());
    // Has to be set before QApplication is constructed, which is when Qt chooses its platform
    // plugin; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
