// One key press in the editor screen, from the key event until the text
// view has laid out and painted the change (the events it posted are run
// too): on a minified line of about 1.9 MB and, for comparison, in a file
// of 20 000 short lines. Counter key_ms = the time per key press. On the
// long line also Enter then Backspace, which cut the line in two and join
// it again (enter_ms = the time per pair), open_ms = opening the file and
// stall_ms = the longest the screen is held up by the work typing leaves
// behind (highlighting, draft, save).

#include "App/Editor/TessaryCodeTextView.h"
#include "App/Editor/TessaryEditor.h"
#include "App/Projects/ProjectManifest.h"
#include "Platform/Foundation/Defaults.h"
#include "Platform/Foundation/Files.h"
#include "Platform/UIKit/NavigationController.h"
#include "Platform/UIKit/Window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTextCursor>

#include <benchmark/benchmark.h>

namespace {

struct Project {
    QTemporaryDir home;
    QString root;
    Project() {
        qputenv("FERNWICK_HOME", home.path().toUtf8());
        fw::Defaults::resetStandardForTesting();
        root = fwk::Projects() + "/Typing";
        QDir().mkpath(root);
        fwk::JSONWrite(QVariantMap{{"name", "Typing"}, {"package", false}, {"sources", QVariantList{"Main.m"}}},
                       root + "/Quillfold.json");
        fw::Files::writeAtomically(root + "/Main.m", "int main(void) { return 0; }\n");
        QByteArray line;
        while (line.size() < 1900000) line += "a=b+1;c(d,e);";
        fw::Files::writeAtomically(root + "/min.js", line + "\n");
        QByteArray lines;
        for (int i = 0; i < 20000; ++i) lines += "    value = compute(value, " + QByteArray::number(i) + ");\n";
        fw::Files::writeAtomically(root + "/Many.m", lines);
    }
};

Project& project() {
    static Project p;
    return p;
}

// Runs the event loop for ms; returns the longest single turn of it, the
// longest time the screen would not have answered.
double settle(int ms) {
    QElapsedTimer t;
    t.start();
    double longest = 0;
    while (t.elapsed() < ms) {
        QElapsedTimer turn;
        turn.start();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        longest = std::max(longest, double(turn.nsecsElapsed()) / 1e6);
    }
    return longest;
}

// The editor on screen with file open and the caret at position; open_ms
// gets the time the opening took.
struct Opened {
    fw::ui::Window window;
    fwk::TessaryEditor* editor = new fwk::TessaryEditor;
    double openMs = 0;
    bool open(const char* file, int position) {
        editor->setRoot(project().root);
        window.setRootViewController(new fw::ui::NavigationController(editor));
        window.resize(420, 860);
        window.makeKeyAndVisible();
        settle(200);
        QElapsedTimer t;
        t.start();
        editor->openFile(file);
        editor->editor->viewport()->repaint();
        QApplication::processEvents();
        openMs = double(t.nsecsElapsed()) / 1e6;
        settle(3000);
        if (editor->filename() != file) return false;
        editor->editor->setSelectionRange(position, 0);
        return true;
    }
    // One key press, laid out and painted.
    void press(Qt::Key key, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QApplication::sendEvent(editor->editor, &press);
        editor->editor->viewport()->repaint();
        QApplication::processEvents();
    }
};

// Runs act once per iteration; returns the mean time in ms and the count.
template <typename Act>
std::pair<double, int> Measure(benchmark::State& state, Act act) {
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        act();
        total += double(t.nsecsElapsed()) / 1e6;
        ++n;
    }
    return {n ? total / n : 0, n};
}

void Type(benchmark::State& state, const char* file, int position) {
    Opened screen;
    if (!screen.open(file, position)) {
        state.SkipWithError("the file did not open");
        return;
    }
    const auto [ms, n] = Measure(state, [&] { screen.press(Qt::Key_X, QStringLiteral("x")); });
    state.counters["key_ms"] = ms;
    state.counters["open_ms"] = screen.openMs;
    // The typed text arrived where it was typed.
    const QString text = screen.editor->editor->modelText();
    if (text.mid(position, n) != QString(n, QLatin1Char('x'))) state.SkipWithError("the keys did not land in place");
    // The highlighting, draft and save the typing scheduled.
    state.counters["stall_ms"] = settle(2500);
}

void TypeOnALongLine(benchmark::State& state) { Type(state, "min.js", 900000); }
void TypeAmongShortLines(benchmark::State& state) { Type(state, "Many.m", 400000); }

void EnterAndBackspaceOnALongLine(benchmark::State& state) {
    Opened screen;
    if (!screen.open("min.js", 900000)) {
        state.SkipWithError("the file did not open");
        return;
    }
    const QString before = screen.editor->editor->modelText();
    state.counters["enter_ms"] = Measure(state, [&] {
                                     screen.press(Qt::Key_Return, QStringLiteral("\r"));
                                     screen.press(Qt::Key_Backspace, QString());
                                 }).first;
    if (screen.editor->editor->modelText() != before) state.SkipWithError("the line did not come back as it was");
    settle(1500);
}

}  // namespace

BENCHMARK(TypeOnALongLine)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(TypeAmongShortLines)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(EnterAndBackspaceOnALongLine)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
