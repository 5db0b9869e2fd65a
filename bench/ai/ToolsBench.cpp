// Agent tool hot paths: a 200-file change set prepared (patches built and
// the approval plan frozen), executed as one transaction and undone; and
// HTML to text over a 5 MiB page.
#include "App/AI/Tools/HVAIHTMLText.h"
#include "App/AI/Tools/HVAIToolbox.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Records.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

// Reaches the proposal table the way a finished propose_patch does, so one
// approval plan can carry more files than one patch call may name.
class BenchToolbox : public hvai::HVAIToolbox {
public:
    using HVAIToolbox::HVAIToolbox;
    // The id is what prepare later receives as proposal_id.
    void addProposal(const QString& id, const QVariantList& edits) { proposals_.insert(id, QVariantMap{{"edits", edits}}); }
};

// Outcome of one asynchronous call. An empty result means failure, and error then holds the
// message.
struct Done {
    std::optional<QVariantMap> result;
    fw::Error error;
    bool done = false;
};

template <class Start>
Done Wait(Start start) {
    // The callback shares ownership of the outcome, so its storage lives as long as either side
    // needs it.
    auto out = std::make_shared<Done>();
    start([out](std::optional<QVariantMap> r, fw::Error e) {
        out->result = std::move(r);
        out->error = std::move(e);
        out->done = true;
    });
    // Pumps the main queue and Qt events because the completion may depend on them. If start()
    // completes synchronously the loop is skipped; there is no time limit, so a completion that
    // never comes blocks here.
    while (!out->done) {
        fw::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return *out;
}

constexpr int kFiles = 200;

// Each iteration prepares, executes and undoes one change to all the files. The undo is part of
// the contract between rounds: it restores the line with the value 1, which the next round's edits
// look for as their "before" text.
void PlanPrepareExecuteUndo(benchmark::State& state) {
    QTemporaryDir dir;
    const QString root = dir.path() + "/Project";
    // Files are spread over ten groups by i % 10, 20 in each; File37.m lands in Group7. The edits
    // below rebuild the same paths, so both formulas must change together.
    for (int i = 0; i < kFiles; ++i) {
        QDir().mkpath(root + QStringLiteral("/Sources/Group%1").arg(i % 10));
        QFile f(root + QStringLiteral("/Sources/Group%1/File%2.m").arg(i % 10).arg(i));
        f.open(QIODevice::WriteOnly);
        QByteArray body;
        for (int line = 0; line < 120; ++line) body += "    [self step:" + QByteArray::number(line) + "];\n";
        f.write("#import <Foundation/Foundation.h>\n\n@implementation File" + QByteArray::number(i) + "\n- (void)run {\n" + body +
                "    NSLog(@\"value %d\", 1);\n}\n@end\n");
    }
    auto box = std::make_shared<BenchToolbox>(root, "bench-project", "bench-session");
    int round = 0;
    double prepare = 0, execute = 0, undo = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        QVariantList edits;
        // Splits the files into batches of 24: eight full ones and a last one of 8, nine
        // patchEdits calls in all. Their results are joined into one proposal.
        for (int start = 0; start < kFiles; start += 24) {
            QVariantList batch;
            // The new value is round + 2, so it starts at 2 and never equals the 1 in the file;
            // each edit is a real change.
            for (int i = start; i < std::min(kFiles, start + 24); ++i)
                batch << QVariantMap{{"path", QStringLiteral("Sources/Group%1/File%2.m").arg(i % 10).arg(i)},
                                     {"before", "NSLog(@\"value %d\", 1);"},
                                     {"after", QStringLiteral("NSLog(@\"value %d\", %1);").arg(round + 2)}};
            fw::Error e;
            const auto made = box->patchEdits(batch, &e);
            if (!made) return state.SkipWithError(e.message.toStdString().c_str());
            edits += *made;
        }
        const QString proposal = QStringLiteral("proposal-%1").arg(round);
        box->addProposal(proposal, edits);
        // Preparation time runs from t0 to t1 and so includes the patchEdits calls as well as this
        // step.
        const Done plan = Wait([&](hvai::HVAIToolCompletion c) {
            box->prepare(QVariantMap{{"id", QStringLiteral("apply-%1").arg(round)}, {"name", "apply_approved_patch"},
                                     {"arguments", QVariantMap{{"proposal_id", proposal}}}},
                         c);
        });
        if (!plan.result) return state.SkipWithError(plan.error.message.toStdString().c_str());
        const auto t1 = std::chrono::steady_clock::now();
        // Executes the very plan that prepare returned, which is why a failed plan ends the
        // benchmark first.
        const Done applied = Wait([&](hvai::HVAIToolCompletion c) { box->execute(*plan.result, true, c); });
        if (!applied.result) return state.SkipWithError(applied.error.message.toStdString().c_str());
        const auto t2 = std::chrono::steady_clock::now();
        const Done undone = Wait([&](hvai::HVAIToolCompletion c) { box->undo(c); });
        if (!undone.result) return state.SkipWithError(undone.error.message.toStdString().c_str());
        const auto t3 = std::chrono::steady_clock::now();
        prepare += std::chrono::duration<double, std::milli>(t1 - t0).count();
        execute += std::chrono::duration<double, std::milli>(t2 - t1).count();
        undo += std::chrono::duration<double, std::milli>(t3 - t2).count();
        ++round;
    }
    // Averages per round. An error returns before this point, so round counts completed rounds and
    // is at least 1.
    state.counters["prepare_ms"] = prepare / round;
    state.counters["execute_ms"] = execute / round;
    state.counters["undo_ms"] = undo / round;
}
// Wall time is reported because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(PlanPrepareExecuteUndo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends whole sections until the page has at least the requested size, so it overshoots by up to
// one section plus the closing tags. size() counts UTF-16 units, not encoded bytes.
QString Page(qsizetype bytes) {
    QString page = "<!doctype html><html><head><title>Release notes &amp; guide</title>"
                   "<style>body{font:14px sans-serif}</style><script>window.analytics=[];</script></head><body>";
    int n = 0;
    while (page.size() < bytes) {
        // One arg() call puts the same number in every %1 of the section, while %hook stays as it
        // is. Each section mixes entities, a table, a script and a comment.
        page += QStringLiteral("<h2 id=\"s%1\">Section %1</h2><p>Hooking <code>-[SBIconView setIcon:]</code> with "
                               "%hook &lt;SpringBoard&gt; &amp; friends &#8212; see <a href=\"/docs/%1\">the docs</a>.</p>"
                               "<table><tr><th>Key</th><th>Value</th></tr><tr><td>arch</td><td>arm64&nbsp;e</td></tr></table>"
                               "<script>track(%1)</script><!-- generated %1 --><div class=\"note\">Note &#x1F600; %1<br>"
                               "<ul><li>one</li><li>two</li></ul></div>\n")
                    .arg(n++);
    }
    return page + "</body></html>";
}

void HTMLToText5MiB(benchmark::State& state) {
    const QString page = Page(5 * 1024 * 1024);
    qsizetype out = 0;
    for (auto _ : state) {
        const QString text = hvai::Text(page);
        out = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Doubled because QString stores two bytes per unit: a page of 5 Mi units counts as about 10
    // MiB per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * page.size() * 2);
    state.counters["text_units"] = double(out);
}
BENCHMARK(HTMLToText5MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Declared before the application object, so the folder is removed only after app has been
    // destroyed.
    QTemporaryDir home;
    ::setenv("FERNWICK_HOME", home.path().toUtf8().constData(), 1);
    QCoreApplication app(argc, argv);
    fw::Defaults::resetStandardForTesting();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
